// The droplet dialog over the window layer's standard controls.
#include "tv3farm/droplet_dialog.h"

#include <cstring>

#include "tv3farm/shell_utils.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3farm {

namespace {

using namespace win;

// The right-hand controls end at x = 313 (134 + 179, 186 + 127, 263 + 50), which leaves the same
// margin of 7 as on the left. Keep the sums equal when a width changes.
DialogTemplate MakeTemplate() {
  DialogTemplate t;
  t.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.cx = 320;
  t.cy = 200;
  t.caption = "Create Droplet";
  auto add = [&t](const char* cls, const char* text, int id, DWORD style, int x, int y, int cx,
                  int cy, bool visible = true) {
    t.items.push_back({cls, text, id, style, 0, x, y, cx, cy, visible});
  };
  add("Static", "Template category:", IDC_STATIC, 0, 7, 7, 100, 8);
  add(WC_TREEVIEW, "", CDropletDialog::kTree,
      TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
      7, 18, 120, 110);
  add("Static", "Templates:", IDC_STATIC, 0, 134, 7, 100, 8);
  add("ListBox", "", CDropletDialog::kList, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 134,
      18, 179, 110);
  add("Static", "Folder:", IDC_STATIC, 0, 7, 136, 40, 8);
  add("Static", "", CDropletDialog::kFolder, SS_PATHELLIPSIS, 50, 136, 210, 8);
  add("Button", "Browse...", CDropletDialog::kBrowse, WS_TABSTOP, 263, 133, 50, 14);
  add("Static", "Name:", IDC_STATIC, 0, 7, 154, 40, 8);
  // The action list is as wide as its longest choice.
  add("Edit", "", CDropletDialog::kName, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 50, 152, 100, 12);
  add("Static", "Action:", IDC_STATIC, 0, 156, 154, 28, 8);
  // The list has no sort style, because a row's position is used as the action number.
  add("ComboBox", "", CDropletDialog::kAction, CBS_DROPDOWNLIST | WS_TABSTOP, 186, 152, 127, 60);
  add("Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 153, 179, 50, 14);
  add("Button", "Cancel", IDCANCEL, WS_TABSTOP, 208, 179, 50, 14);
  add("Button", "Help", CDropletDialog::kHelp, WS_TABSTOP, 263, 179, 50, 14);
  add("Button", "", CDropletDialog::kHidden, 0, 0, 0, 1, 1, false);
  return t;
}

// For the root and the caret the item argument has no meaning, so callers pass null there.
HTREEITEM Next(HWND tree, WPARAM how, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(
      SendMessage(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

// The item of a path, matched level by level by exact text; null when missing.
HTREEITEM FindPath(HWND tree, const std::string& path) {
  HTREEITEM item = Next(tree, TVGN_ROOT, nullptr);
  size_t start = 0;
  while (item) {
    // For "Video\HD" the first round takes "Video" and sets start to 6; the second finds no
    // backslash, takes "HD" as the last part and returns its item.
    const size_t bs = path.find('\\', start);
    const std::string part = path.substr(start, bs == std::string::npos ? bs : bs - start);
    while (item && TreeItemText(tree, item) != part) item = Next(tree, TVGN_NEXT, item);
    if (!item || bs == std::string::npos) return item;
    item = Next(tree, TVGN_CHILD, item);
    start = bs + 1;
  }
  return nullptr;
}

// The loop walks the siblings and the recursion walks the children, so the depth of the calls is
// the depth of the tree. A null item ends it, which also covers an empty tree.
void ExpandAll(HWND tree, HTREEITEM item) {
  for (; item; item = Next(tree, TVGN_NEXT, item)) {
    SendMessage(tree, TVM_EXPAND, 2 /* expand */, reinterpret_cast<LPARAM>(item));
    ExpandAll(tree, Next(tree, TVGN_CHILD, item));
  }
}

}  // namespace

// The job manager may be null; OnInitDialog then finds no templates and the OK button stays
// disabled.
CDropletDialog::CDropletDialog(JobManager* jm, std::string program, std::string help_folder,
                               DropletPrompts prompts)
    : jm_(jm),
      program_(std::move(program)),
      help_folder_(std::move(help_folder)),
      prompts_(std::move(prompts)) {}

const DialogTemplate& CDropletDialog::Template() {
  static const DialogTemplate t = MakeTemplate();
  return t;
}

// The object travels as the creation parameter and its address is kept in the window, so it must
// stay alive until this returns. The result is the value given to EndDialog, IDOK or IDCANCEL.
INT_PTR CDropletDialog::DoModal(HWND parent) {
  return DialogBoxIndirectParam(nullptr, &Template(), parent, &CDropletDialog::DialogProc,
                                reinterpret_cast<LPARAM>(this));
}

INT_PTR CDropletDialog::DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until WM_INITDIALOG has stored the object, hence the tests of self in the other cases.
  auto* self = reinterpret_cast<CDropletDialog*>(GetWindowLongPtr(h, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      self = reinterpret_cast<CDropletDialog*>(lp);
      // Stored before OnInitDialog runs, because filling the controls can send notifications back
      // here that need the object.
      SetWindowLongPtr(h, DWLP_USER, lp);
      self->OnInitDialog(h);
      return TRUE;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (self && hdr && hdr->idFrom == UINT_PTR(kTree) && hdr->code == TVN_SELCHANGED)
        self->OnCategoryChanged();
      return FALSE;
    }
    case WM_HELP:  // F1 on a control: the dialog's page
      if (self) {
        std::string error;
        if (!ShowHelpTopic(self->help_folder_, 515, &error)) self->prompts_.tell(error);
      }
      return TRUE;
    case WM_COMMAND: {
      if (!self) return FALSE;
      const int id = LOWORD(wp);
      const UINT code = HIWORD(wp);
      if (id == kList && code == LBN_SELCHANGE) self->OnTemplateSelChanged();
      if (id == kName && code == EN_CHANGE) self->OnNameChanged();
      if (id == kBrowse && code == BN_CLICKED) self->OnBrowse();
      // OK and Cancel are taken whatever the notification code, so Enter and Escape work like a
      // click. Cancel itself saves no choices; saving happens in CreateDroplet.
      if (id == IDOK) self->OnOK();
      if (id == IDCANCEL) EndDialog(h, IDCANCEL);
      if (id == kHelp) {
        std::string error;
        if (!ShowHelpTopic(self->help_folder_, 515, &error)) self->prompts_.tell(error);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void CDropletDialog::OnInitDialog(HWND h) {
  h_ = h;
  // Enter in the tree is swallowed (it would write the droplet).
  SetDialogMessageFilter(h, [h](MSG* m) {
    return m->message == WM_KEYDOWN && m->wParam == VK_RETURN && m->hwnd == GetDlgItem(h, kTree);
  });
  const DropletChoices choices = LoadDropletChoices();
  // The order is fixed: row 0 opens, row 1 converts and row 2 queues, the same numbers that
  // DropletCommandLine turns into switches and the registry stores.
  for (uint32_t id :
       {IDS_DROPLET_ACTION_OPEN, IDS_DROPLET_ACTION_CONVERT, IDS_DROPLET_ACTION_QUEUE})
    SendDlgItemMessage(h, kAction, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(DropletText(id).c_str()));
  SendDlgItemMessage(h, kAction, CB_SETCURSEL, choices.action, 0);

  templates_.clear();
  const int count = jm_ ? jm_->GetTemplateCount() : 0;
  for (int i = 0; i < count && i < 100000; ++i) {
    VNTPresetInfo info;
    // A template that can't be read is skipped, so positions in templates_ may differ from the job
    // manager's indexes.
    if (jm_->GetTemplate(i, &info) != 0) continue;
    // Both fields are used as C strings from here on, so their last byte is forced to zero
    // whatever the job manager filled in.
    info.name[sizeof info.name - 1] = info.category[sizeof info.category - 1] = 0;
    templates_.push_back(info);
    tree_.Add(info.category);
  }
  HWND tree = GetDlgItem(h, kTree);
  tree_.Fill(tree);
  ExpandAll(tree, Next(tree, TVGN_ROOT, nullptr));
  HTREEITEM first = Next(tree, TVGN_ROOT, nullptr);
  // A remembered category that no longer exists gives null, and the first root item is selected
  // instead.
  HTREEITEM remembered = choices.category.empty() ? nullptr : FindPath(tree, choices.category);
  if (HTREEITEM select = remembered ? remembered : first) {
    SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(select));
    SendMessage(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(select));
  }
  std::string folder = choices.folder;
  if (folder.empty()) {
    char desktop[260];
    // If the desktop can't be found either, the folder stays empty and CreateDroplet asks for one
    // on OK.
    if (GetShellFolderPath(CSIDL_DESKTOPDIRECTORY, desktop)) folder = desktop;
  }
  SetFolder(folder);
  // Called directly as well, since an empty tree has no selection to send a change. The list, the
  // name and the OK button then still get their first state.
  OnCategoryChanged();
}

void CDropletDialog::SetFolder(const std::string& folder) {
  folder_ = folder;
  SetDlgItemText(h_, kFolder, folder.c_str());
  const int limit = DropletNameLimit(folder);
  // A limit of 0 would mean the edit control's largest size, not none, so a folder too long for
  // any name still sets 1.
  SendDlgItemMessage(h_, kName, EM_LIMITTEXT, WPARAM(limit > 0 ? limit : 1), 0);
}

// Climbs from the selected item to its root and puts each parent in front: "HD" becomes
// "Video\HD". The result has the form that FindPath reads and that templates store as their
// category; without a selection it is empty.
std::string CDropletDialog::SelectedPath() const {
  HWND tree = GetDlgItem(h_, kTree);
  std::string path;
  for (HTREEITEM item = Next(tree, TVGN_CARET, nullptr); item; item = Next(tree, TVGN_PARENT, item))
    path = path.empty() ? TreeItemText(tree, item) : TreeItemText(tree, item) + "\\" + path;
  return path;
}

// The pointer goes into templates_ and holds until that vector changes. Null means that no row is
// selected.
const VNTPresetInfo* CDropletDialog::SelectedTemplate() const {
  const LRESULT sel = SendDlgItemMessage(h_, kList, LB_GETCURSEL, 0, 0);
  if (sel < 0) return nullptr;
  const LRESULT index = SendDlgItemMessage(h_, kList, LB_GETITEMDATA, WPARAM(sel), 0);
  return index >= 0 && size_t(index) < templates_.size() ? &templates_[size_t(index)] : nullptr;
}

// The match is exact, so templates of subcategories are not listed. With categories A, B, A and
// path A, the rows 0 and 1 carry the item data 0 and 2; that number, not the row, leads back to
// the template.
void CDropletDialog::OnCategoryChanged() {
  const std::string path = SelectedPath();
  SendDlgItemMessage(h_, kList, LB_RESETCONTENT, 0, 0);
  for (size_t i = 0; i < templates_.size(); ++i) {
    if (path != templates_[i].category) continue;
    const LRESULT at = SendDlgItemMessage(h_, kList, LB_ADDSTRING, 0,
                                          reinterpret_cast<LPARAM>(templates_[i].name));
    SendDlgItemMessage(h_, kList, LB_SETITEMDATA, WPARAM(at), LPARAM(i));
  }
  // The refill has cleared the selection, so this disables OK until a template is picked.
  OnTemplateSelChanged();
}

// Picking a template replaces the name with the template's own, even one the user has typed.
// Without a selection the name is left alone.
void CDropletDialog::OnTemplateSelChanged() {
  if (const VNTPresetInfo* t = SelectedTemplate()) SetDlgItemText(h_, kName, t->name);
  OnNameChanged();
}

void CDropletDialog::OnNameChanged() {
  EnableWindow(GetDlgItem(h_, IDOK), SelectedTemplate() && !GetDlgItemText(h_, kName).empty());
}

void CDropletDialog::OnBrowse() {
  const std::string chosen = BrowseForFolder(h_, folder_);
  // An empty answer keeps the current folder.
  if (!chosen.empty()) SetFolder(chosen);
}

// CreateDroplet shows its own messages, so nothing is reported here. A missing action selection
// counts as 0.
void CDropletDialog::OnOK() {
  const LRESULT action = SendDlgItemMessage(h_, kAction, CB_GETCURSEL, 0, 0);
  const DropletResult r =
      CreateDroplet(SelectedPath(), folder_, GetDlgItemText(h_, kName), SelectedTemplate(),
                    action < 0 ? 0 : uint32_t(action), program_, prompts_);
  if (r != DropletResult::StayOpen) EndDialog(h_, IDOK);
}

}  // namespace tv3farm
