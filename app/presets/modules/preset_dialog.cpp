// The preset dialog over the window layer's tree view and the main window's preset list.
#include "tv3presets/preset_dialog.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "tv3farm/queue_dialogs.h"
#include "tv3farm/shell_utils.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3presets {

namespace {

using namespace win;
using tv3farm::IsProtected;

// Runs a modal dialog that shows presets by category and applies, saves, renames or deletes them
// through the modules object. Window messages enter DialogProc, which finds the object stored with
// the window and hands over to its handlers. presets_ caches the full listing and shown_ holds
// those of the selected category; OnCategoryChanged derives the second from the first, so code
// that changes stored presets lists them again before calling it. state_ separates idle use from a
// label edit or a preset modification, and decides what Enter, Cancel and the buttons do.
constexpr unsigned kCaptionSave = 61289, kCaptionApply = 61290, kStoreCaption = 61302;
constexpr unsigned kAskOverwrite = 61272, kReadOnlyPreset = 61316;
constexpr unsigned kAskDeletePreset = 61317, kAskDeleteCategory = 61300, kNotDeleted = 61301;
constexpr unsigned kAskDeleteCount = 61318, kNoMemory = 61248, kApplyFailed = 61251;
constexpr unsigned kBadCategoryName = 61445;
constexpr int kPresetExists = 0x2000D, kPresetReadOnly = 0x20017;
constexpr int kNoneStored = 0x2000F, kSomeStored = 0x20010;
// Posted to start a refused label edit again once the tree has finished with it.
constexpr UINT kRestartLabelEdit = WM_APP + 0x123;

void Add(DialogTemplate& t, const char* cls, const char* text, int id, DWORD style, int x, int y,
         int cx, int cy, bool visible = true) {
  t.items.push_back({cls, text, id, style, 0, x, y, cx, cy, visible});
}

DialogTemplate PresetTemplate() {
  DialogTemplate t;
  t.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.cx = 330;
  t.cy = 210;
  t.caption = "Presets";
  Add(t, WC_TREEVIEW, "", CPresetDialog::kTree,
      TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
      7, 7, 150, 120);
  Add(t, "ListBox", "", CPresetDialog::kList, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 165,
      7, 158, 120);
  Add(t, "Button", "New", CPresetDialog::kNewCategory, WS_TABSTOP, 7, 131, 36, 14);
  Add(t, "Button", "Sub", CPresetDialog::kNewSubCategory, WS_TABSTOP, 45, 131, 36, 14);
  Add(t, "Button", "Rename", CPresetDialog::kRenameCategory, WS_TABSTOP, 83, 131, 36, 14);
  Add(t, "Button", "Delete", CPresetDialog::kDeleteCategory, WS_TABSTOP, 121, 131, 36, 14);
  Add(t, "Button", "Modify", CPresetDialog::kModifyPreset, WS_TABSTOP, 165, 131, 50, 14);
  Add(t, "Button", "Delete", CPresetDialog::kDeletePreset, WS_TABSTOP, 219, 131, 50, 14);
  Add(t, "Static", "Name:", IDC_STATIC, 0, 7, 153, 50, 8);
  Add(t, "Edit", "", CPresetDialog::kName, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 151, 263,
      12);
  Add(t, "Static", "Description:", IDC_STATIC, 0, 7, 169, 50, 8);
  Add(t, "Edit", "", CPresetDialog::kDescription, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 167,
      263, 12);
  Add(t, "Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 219, 189, 50, 14);
  Add(t, "Button", "Cancel", IDCANCEL, WS_TABSTOP, 273, 189, 50, 14);
  // Takes over as default button while a label is edited, so that Enter triggers a command
  // DialogProc ignores instead of OK.
  Add(t, "Button", "", CPresetDialog::kHidden, 0, 0, 0, 1, 1, false);
  return t;
}

HWND Tree(HWND h) {
  return GetDlgItem(h, CPresetDialog::kTree);
}

HTREEITEM Next(HWND tree, WPARAM how, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(
      SendMessage(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

// Climbs from the item to its root and puts each parent's text in front: "C" under "B" under "A"
// gives "A\B\C". A null item gives an empty path.
std::string PathOf(HWND tree, HTREEITEM item) {
  std::string path;
  for (; item; item = Next(tree, TVGN_PARENT, item))
    path = path.empty() ? TreeItemText(tree, item) : TreeItemText(tree, item) + "\\" + path;
  return path;
}

// Collects only the paths of items without children. A parent needs no entry of its own because
// its name is part of its children's paths.
void Leaves(HWND tree, HTREEITEM first, std::vector<std::string>* out) {
  for (HTREEITEM item = first; item; item = Next(tree, TVGN_NEXT, item)) {
    HTREEITEM child = Next(tree, TVGN_CHILD, item);
    if (child)
      Leaves(tree, child, out);
    else
      out->push_back(PathOf(tree, item));
  }
}

void Select(HWND tree, HTREEITEM item) {
  SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
  SendMessage(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item));
}

void Enable(HWND h, int id, bool on) {
  EnableWindow(GetDlgItem(h, id), on ? TRUE : FALSE);
}

bool Enabled(HWND h, int id) {
  HWND c = GetDlgItem(h, id);
  return c && IsWindowEnabled(c);
}

bool Shown(HWND h, int id) {
  HWND c = GetDlgItem(h, id);
  return c && IsWindowVisible(c);
}

// A top-level item has no parent, so its siblings are found from the tree's root. The item itself
// is left out, or its present name would count as a clash.
std::vector<std::string> SiblingNames(HWND tree, HTREEITEM item) {
  std::vector<std::string> names;
  HTREEITEM parent = Next(tree, TVGN_PARENT, item);
  HTREEITEM first = parent ? Next(tree, TVGN_CHILD, parent) : Next(tree, TVGN_ROOT, nullptr);
  for (HTREEITEM s = first; s; s = Next(tree, TVGN_NEXT, s))
    if (s != item) names.push_back(TreeItemText(tree, s));
  return names;
}

// Text too long for the field is cut to size - 1 characters and is still terminated.
void CopyText(char* dst, size_t size, const std::string& text) {
  snprintf(dst, size, "%s", text.c_str());
}

}  // namespace

// doc and modules are kept as plain pointers and not deleted here, so they must outlive the
// dialog. doc may be null, modules may not.
CPresetDialog::CPresetDialog(tv3farm::PresetDocument* doc, std::string registry_name,
                             tv3farm::CPresetModules* modules, bool apply, bool multi_select,
                             PresetPrompts prompts)
    : doc_(doc),
      registry_name_(std::move(registry_name)),
      modules_(modules),
      apply_(apply),
      prompts_(std::move(prompts)),
      list_(multi_select ? 1 : 0) {}

CPresetDialog::~CPresetDialog() = default;

const DialogTemplate& CPresetDialog::Template() {
  static const DialogTemplate t = PresetTemplate();
  return t;
}

// The object travels as the creation parameter, which DialogProc receives with WM_INITDIALOG.
INT_PTR CPresetDialog::DoModal(HWND parent) {
  return DialogBoxIndirectParam(nullptr, &Template(), parent, &CPresetDialog::DialogProc,
                                reinterpret_cast<LPARAM>(this));
}

INT_PTR CPresetDialog::DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages such as WM_SETFONT arrive before WM_INITDIALOG. They find no stored object and are
  // left to the default handling.
  if (msg == WM_INITDIALOG) SetWindowLongPtr(h, DWLP_USER, lp);
  auto* self = reinterpret_cast<CPresetDialog*>(GetWindowLongPtr(h, DWLP_USER));
  if (!self) return FALSE;
  switch (msg) {
    case WM_INITDIALOG:
      self->OnInitDialog(h);
      return TRUE;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (!hdr || hdr->idFrom != UINT_PTR(kTree)) return FALSE;
      if (hdr->code == TVN_SELCHANGED) {
        self->OnCategoryChanged();
        return FALSE;
      }
      // A dialog procedure's return value only says that the message was handled, so the tree's
      // real answer goes through DWLP_MSGRESULT. TRUE to TVN_BEGINLABELEDIT forbids the edit,
      // which keeps a click on a label from opening one while the dialog is idle.
      LRESULT answer;
      if (hdr->code == TVN_BEGINLABELEDIT)  // only the dialog's own edits
        answer = self->state_ == kNaming || self->state_ == kRenaming ? FALSE : TRUE;
      else if (hdr->code == TVN_ENDLABELEDIT)
        answer = self->OnEndLabelEdit(*reinterpret_cast<const NMTVDISPINFO*>(lp));
      else
        return FALSE;
      SetWindowLongPtr(h, DWLP_MSGRESULT, answer);
      return TRUE;
    }
    case kRestartLabelEdit:
      self->OnRestartLabelEdit();
      return TRUE;
    case WM_CONTEXTMENU:
      self->OnContextMenu(reinterpret_cast<HWND>(wp), POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      return TRUE;
    case WM_HELP:
      self->OnHelp();
      return TRUE;
    case WM_DESTROY:
      // The filter holds a pointer to this object and the list is still attached to its window, so
      // both ties are cut while the window exists.
      SetDialogMessageFilter(h, nullptr);
      self->list_.Clear();
      self->list_.UnsubclassWindow();
      return FALSE;
    case WM_COMMAND:
      break;
    default:
      return FALSE;
  }
  // Commands come from the controls and, with a zero lp, from the context menu. The Enabled checks
  // below make both obey the button's current state.
  const int id = LOWORD(wp);
  if (id == kList && HIWORD(wp) == LBN_SELCHANGE) {
    self->OnPresetSelection();
  } else if (id == kList && HIWORD(wp) == LBN_DBLCLK) {
    if (self->state_ == kIdle) self->OnOk();
  } else if (id == kName && HIWORD(wp) == EN_CHANGE) {
    self->UpdateOk();
  } else if (id == IDOK) {
    self->OnOk();
  } else if (id == IDCANCEL) {
    self->OnCancel();
  } else if (HIWORD(wp) != BN_CLICKED && lp) {
    return FALSE;  // other notifications of the controls
  } else if (id == kNewCategory || id == kNewSubCategory) {
    if (Enabled(h, id)) self->OnNewCategory(id == kNewSubCategory);
  } else if (id == kRenameCategory) {
    if (Enabled(h, id)) self->OnRenameCategory();
  } else if (id == kModifyPreset) {
    if (Enabled(h, id)) self->OnModifyPreset();
  } else if (id == kDeletePreset) {
    if (Enabled(h, id)) self->OnDeletePreset();
  } else if (id == kDeleteCategory) {
    if (Enabled(h, id)) self->OnDeleteCategory();
  } else {
    return FALSE;  // the hidden default button does nothing
  }
  return TRUE;
}

void CPresetDialog::OnInitDialog(HWND h) {
  h_ = h;
  list_.SubclassWindow(GetDlgItem(h, kList));
  SetWindowText(h, FormatPresetText(apply_ ? kCaptionApply : kCaptionSave,
                                    PresetText(modules_->GetTitleStr()))
                       .c_str());
  // One character less than the array leaves room for the terminator, so what the user types is
  // not cut when it is copied into a preset.
  SendDlgItemMessage(h, kName, EM_LIMITTEXT, sizeof working_.name - 1, 0);
  SendDlgItemMessage(h, kDescription, EM_LIMITTEXT, sizeof working_.description - 1, 0);
  if (help_folder_.empty()) help_folder_ = tv3farm::DefaultFarmHelp(help_topic_).folder;
  // Enter in the tree is swallowed (it would end the dialog).
  SetDialogMessageFilter(h, [this](MSG* m) { return FilterMessage(m); });
  presets_ = tv3farm::ListPresets(*modules_);
  tv3farm::CCategoryTree categories;
  tv3farm::BuildCategoryTree(registry_name_, presets_, &categories);
  HWND tree = Tree(h);
  categories.Fill(tree);
  if (HTREEITEM first = Next(tree, TVGN_ROOT, nullptr)) Select(tree, first);
  // Apply mode only displays the texts until a preset is being modified; save mode lets them be
  // typed. The modify and delete buttons belong to apply mode alone.
  SendDlgItemMessage(h, kName, EM_SETREADONLY, apply_ ? TRUE : FALSE, 0);
  SendDlgItemMessage(h, kDescription, EM_SETREADONLY, apply_ ? TRUE : FALSE, 0);
  ShowWindow(GetDlgItem(h, kModifyPreset), apply_ ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(h, kDeletePreset), apply_ ? SW_SHOW : SW_HIDE);
  if (!apply_) {
    SetDlgItemText(h, kName, proposed_name_.c_str());
    SetDlgItemText(h, kDescription, proposed_description_.c_str());
  }
  // Follows the remembered path one level at a time and selects the deepest level still present.
  // For "A\B" the first part is "A" with bs = 1, then start = 2 gives "B". If "B" is gone, "A" is
  // selected; if "A" is gone too, the first root item stays selected.
  if (!category_.empty()) {
    HTREEITEM item = Next(tree, TVGN_ROOT, nullptr), found = nullptr;
    size_t start = 0;
    while (item) {
      const size_t bs = category_.find('\\', start);
      const std::string part = category_.substr(start, bs == std::string::npos ? bs : bs - start);
      while (item && TreeItemText(tree, item) != part) item = Next(tree, TVGN_NEXT, item);
      if (!item) break;
      found = item;
      if (bs == std::string::npos) break;
      start = bs + 1;
      item = Next(tree, TVGN_CHILD, item);
    }
    if (found) Select(tree, found);
  }
  // Fills the list and sets the buttons even when the tree is empty and there was no selection to
  // report.
  OnCategoryChanged();
}

std::string CPresetDialog::SelectedPath() const {
  HWND tree = Tree(h_);
  HTREEITEM item = Next(tree, TVGN_CARET, nullptr);
  return item ? PathOf(tree, item) : std::string();
}

// Works from the cached presets_ and does not ask the engine. The selection notification can
// arrive before h_ is set or while another handler is running, so it must be harmless to call
// repeatedly.
void CPresetDialog::OnCategoryChanged() {
  if (!h_) return;
  list_.Clear();
  const std::string path = SelectedPath();
  shown_ = tv3farm::PresetsOfCategory(presets_, path);
  for (const VNTPresetInfo& p : shown_) list_.AddPreset(&p);
  HWND tree = Tree(h_);
  HTREEITEM item = Next(tree, TVGN_CARET, nullptr);
  const bool has_children = item && Next(tree, TVGN_CHILD, item);
  // Requiring kIdle keeps rename and delete disabled during a label edit, even if the selection
  // changes meanwhile.
  const bool changeable =
      item && state_ == kIdle && tv3farm::CanChangeCategory(shown_, has_children);
  Enable(h_, kDeleteCategory, changeable);
  Enable(h_, kRenameCategory, changeable);
  OnPresetSelection();
}

// The extra element gives the call a real buffer even when nothing is shown. The returned count is
// clamped: with 3 presets shown and 2 selected, 4 elements shrink to 2, and a negative result
// gives an empty vector.
std::vector<VNTPresetInfo> CPresetDialog::Selected() {
  std::vector<VNTPresetInfo> out(shown_.size() + 1);
  const int n = list_.GetSelectedPresets(out.data());
  out.resize(size_t(std::clamp(n, 0, int(shown_.size()))));
  return out;
}

void CPresetDialog::OnPresetSelection() {
  const std::vector<VNTPresetInfo> chosen = Selected();
  // While a preset is modified the fields hold the user's typing, which must not be replaced by
  // the list's texts.
  if (state_ == kModifying) return;
  const bool any_protected = std::any_of(chosen.begin(), chosen.end(), IsProtected);
  if (apply_) {
    // With none or several presets selected there is no single text to show, so both fields are
    // blanked.
    SetDlgItemText(h_, kName, chosen.size() == 1 ? chosen[0].name : "");
    SetDlgItemText(h_, kDescription, chosen.size() == 1 ? chosen[0].description : "");
  } else if (chosen.size() == 1) {
    // Saving over a listed preset starts from its texts; the proposal stays otherwise.
    SetDlgItemText(h_, kName, chosen[0].name);
    SetDlgItemText(h_, kDescription, chosen[0].description);
  }
  // Modifying needs exactly one preset, deleting at least one. A single protected preset in the
  // selection disables both.
  Enable(h_, kModifyPreset, chosen.size() == 1 && !any_protected && state_ == kIdle);
  Enable(h_, kDeletePreset, !chosen.empty() && !any_protected && state_ == kIdle);
  UpdateOk();
}

// Called on each change of the name field as well as on selection changes. Modifying checks the
// new name against the presets shown, applying needs a selection, and saving needs a name.
void CPresetDialog::UpdateOk() {
  bool ok;
  if (state_ == kModifying)
    ok = tv3farm::ModifiedNameAcceptable(GetDlgItemText(h_, kName), working_.template_id, shown_);
  else
    ok = apply_ ? !Selected().empty() : !GetDlgItemText(h_, kName).empty();
  Enable(h_, IDOK, ok);
}

// Reads the categories from the tree and not from the presets, so a category that holds no presets
// is stored as well.
void CPresetDialog::SaveTreeCategories() {
  std::vector<std::string> leaves;
  HWND tree = Tree(h_);
  Leaves(tree, Next(tree, TVGN_ROOT, nullptr), &leaves);
  tv3farm::SaveCategories(registry_name_, leaves);
}

// Three meanings by state: stores a running modification, does nothing during a label edit, and
// otherwise applies or saves and closes the dialog.
void CPresetDialog::OnOk() {
  if (state_ == kModifying) return EndModify(true);
  if (state_ != kIdle) return;  // a label edit is running: Enter belongs to it
  const std::string path = SelectedPath();
  if (apply_) {
    const std::vector<VNTPresetInfo> chosen = Selected();
    if (chosen.empty()) return;
    // Each preset in turn; a failure does not stop the others.
    for (const VNTPresetInfo& p : chosen) {
      // The try block sits inside the loop so that an exception from one preset is reported and
      // the next one is still applied.
      try {
        modules_->ApplyPreset(&p, doc_);
      } catch (const std::bad_alloc&) {
        Tell(kNoMemory);
      } catch (...) {
        Tell(kApplyFailed);
      }
      if (doc_) doc_->Repaint();
    }
  } else {
    const std::string name = GetDlgItemText(h_, kName);
    if (name.empty()) return;
    const std::string description = GetDlgItemText(h_, kDescription);
    // The first attempt refuses to overwrite. Only the "exists" status leads to the question, and
    // only a yes repeats the call with TRUE. A missing confirm counts as no here, and the dialog
    // stays open.
    int status = modules_->SavePreset(path.c_str(), name.c_str(), description.c_str(), FALSE);
    if (status == kPresetExists) {
      if (!prompts_.confirm || !prompts_.confirm(kAskOverwrite)) return;
      status = modules_->SavePreset(path.c_str(), name.c_str(), description.c_str(), TRUE);
    }
    if (status == kPresetReadOnly) {
      Tell(kReadOnlyPreset);
      return;
    }
    if (status != 0 && prompts_.report) prompts_.report(status);
  }
  category_ = path;
  SaveTreeCategories();
  EndDialog(h_, IDOK);
}

// The new item lives only in the tree at first. It is stored when SaveTreeCategories next runs,
// after a rename, a category deletion or OK, so Cancel can drop it.
void CPresetDialog::OnNewCategory(bool sub) {
  HWND tree = Tree(h_);
  HTREEITEM selected = Next(tree, TVGN_CARET, nullptr);
  if (sub) {
    if (!selected) return;
    if (unsigned refused = tv3farm::CheckNewSubCategory(PathOf(tree, selected))) {
      Tell(refused);
      return;
    }
  }
  TVINSERTSTRUCT ins;
  // A plain new category becomes a sibling right after the selected one; a sub-category goes last
  // among the selected item's children. With nothing selected it is added at the end of the top
  // level.
  ins.hParent = sub ? selected : (selected ? Next(tree, TVGN_PARENT, selected) : TVI_ROOT);
  if (!ins.hParent) ins.hParent = TVI_ROOT;
  ins.hInsertAfter = sub || !selected ? TVI_LAST : selected;
  ins.item.mask = TVIF_TEXT;
  std::string text = "Category";
  // The new name must differ from its siblings'.
  std::vector<std::string> siblings;
  HTREEITEM first = ins.hParent == TVI_ROOT ? Next(tree, TVGN_ROOT, nullptr)
                                            : Next(tree, TVGN_CHILD, ins.hParent);
  for (HTREEITEM s = first; s; s = Next(tree, TVGN_NEXT, s))
    siblings.push_back(TreeItemText(tree, s));
  // With "Category" and "Category 2" already there, n = 2 yields "Category 2", n = 3 yields
  // "Category 3", and the next check finds that name free.
  for (int n = 2; std::find(siblings.begin(), siblings.end(), text) != siblings.end(); ++n)
    text = "Category " + std::to_string(n);
  ins.item.pszText = text.data();
  auto item = reinterpret_cast<HTREEITEM>(
      SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins)));
  if (!item) return;
  Select(tree, item);
  OnCategoryChanged();
  // Only one new item may be in naming at a time; FinishLabelEdit enables both buttons again.
  Enable(h_, kNewCategory, false);
  Enable(h_, kNewSubCategory, false);
  StartLabelEdit(item, kNaming);
}

void CPresetDialog::OnRenameCategory() {
  HWND tree = Tree(h_);
  if (HTREEITEM item = Next(tree, TVGN_CARET, nullptr)) StartLabelEdit(item, kRenaming);
}

void CPresetDialog::StartLabelEdit(HTREEITEM item, State state) {
  // Set before TVM_EDITLABEL is sent, because the tree asks for permission during that call and
  // DialogProc answers by the state.
  state_ = state;
  // Enter ends the label edit, not the dialog.
  SendMessage(h_, DM_SETDEFID, kHidden, 0);
  Enable(h_, kRenameCategory, false);
  Enable(h_, kDeleteCategory, false);
  HWND tree = Tree(h_);
  // If the tree opens no edit, no end notification will follow, so the state and the buttons are
  // restored at once.
  if (!SendMessage(tree, TVM_EDITLABEL, 0, reinterpret_cast<LPARAM>(item))) FinishLabelEdit();
}

LRESULT CPresetDialog::OnEndLabelEdit(const NMTVDISPINFO& info) {
  // Closing the dialog can end a running edit; after Cancel that text must not rename anything.
  if (cancelled_ || (state_ != kNaming && state_ != kRenaming)) return FALSE;
  HWND tree = Tree(h_);
  HTREEITEM item = info.item.hItem;
  if (!info.item.pszText) {  // Escape: the item keeps its text
    FinishLabelEdit();
    return FALSE;
  }
  const std::string text = info.item.pszText;
  const std::string old_text = TreeItemText(tree, item);
  // An unchanged label needs no check and no store. For a new category this accepts the proposed
  // name.
  if (text == old_text) {
    FinishLabelEdit();
    return FALSE;
  }
  // A "\" would split the category into levels when it is read back.
  unsigned refused =
      text.empty() || text.find('\\') != std::string::npos
          ? kBadCategoryName
          : tv3farm::CheckCategoryLabel(PathOf(tree, item), text, SiblingNames(tree, item));
  if (refused) {
    // Said and started again once the tree has let the edit go.
    refused_item_ = item;
    refused_text_ = text;
    refused_message_ = refused;
    // Posted rather than sent, so it is handled after this notification has returned. state_ stays
    // as it is, which lets the second edit pass the TVN_BEGINLABELEDIT check.
    PostMessage(h_, kRestartLabelEdit, 0, 0);
    return FALSE;
  }
  if (state_ == kRenaming) {
    HTREEITEM parent = Next(tree, TVGN_PARENT, item);
    // Renaming "B" in "A\B" to "C" gives "A\C"; a top-level item's path is the new text alone.
    const std::string new_path = parent ? PathOf(tree, parent) + "\\" + text : text;
    std::vector<VNTPresetInfo> stored;
    int failed = 0;
    for (const VNTPresetInfo& p : shown_) {
      // The change is made on a copy. stored keeps the untouched record with its old category,
      // which is what the way back below writes.
      VNTPresetInfo moved = p;
      CopyText(moved.category, sizeof moved.category, new_path);
      if (modules_->UpdatePresetCategory(&moved) == 0)
        stored.push_back(p);
      else
        ++failed;
    }
    if (failed) {
      // The item keeps its name, so the presets already moved go back with it.
      for (const VNTPresetInfo& p : stored) modules_->UpdatePresetCategory(&p);
      if (prompts_.report) prompts_.report(stored.empty() ? kNoneStored : kSomeStored);
      presets_ = tv3farm::ListPresets(*modules_);
      FinishLabelEdit();
      return FALSE;
    }
  }
  // The new text is put into the tree here, before TRUE is returned, because SaveTreeCategories
  // and OnCategoryChanged build their paths from the item texts and would otherwise still see the
  // old name.
  TVITEM it;
  it.mask = TVIF_TEXT;
  it.hItem = item;
  std::string copy = text;
  it.pszText = copy.data();
  SendMessage(tree, TVM_SETITEM, 0, reinterpret_cast<LPARAM>(&it));
  if (state_ == kRenaming) {
    presets_ = tv3farm::ListPresets(*modules_);
    SaveTreeCategories();
  }
  FinishLabelEdit();
  return TRUE;
}

void CPresetDialog::FinishLabelEdit() {
  // Must come before OnCategoryChanged, which enables rename, delete and modify only in the idle
  // state.
  state_ = kIdle;
  Enable(h_, kNewCategory, true);
  Enable(h_, kNewSubCategory, true);
  SendMessage(h_, DM_SETDEFID, IDOK, 0);
  OnCategoryChanged();
}

void CPresetDialog::OnRestartLabelEdit() {
  HTREEITEM item = refused_item_;
  // Cleared before anything else, so one refusal restarts the edit at most once.
  refused_item_ = nullptr;
  if (!item || cancelled_ || (state_ != kNaming && state_ != kRenaming)) return;
  Tell(refused_message_);
  HWND tree = Tree(h_);
  auto edit =
      reinterpret_cast<HWND>(SendMessage(tree, TVM_EDITLABEL, 0, reinterpret_cast<LPARAM>(item)));
  if (!edit) return FinishLabelEdit();
  // The new edit opens with the item's old text; the refused text is put back and selected so the
  // user can correct it.
  SetWindowText(edit, refused_text_.c_str());
  SendMessage(edit, EM_SETSEL, 0, -1);
}

void CPresetDialog::OnModifyPreset() {
  const std::vector<VNTPresetInfo> chosen = Selected();
  // Checked again here because the fields and the store step depend on exactly one unprotected
  // preset.
  if (chosen.size() != 1 || IsProtected(chosen[0])) return;
  working_ = chosen[0];
  // Kept so that Cancel can put the fields back as they were.
  before_name_ = GetDlgItemText(h_, kName);
  before_description_ = GetDlgItemText(h_, kDescription);
  SendDlgItemMessage(h_, kName, EM_SETREADONLY, FALSE, 0);
  SendDlgItemMessage(h_, kDescription, EM_SETREADONLY, FALSE, 0);
  // Tree and list are locked as well, so that the selection and shown_ stay those the modified
  // preset came from. OK then becomes the store button.
  for (int id : {int(kRenameCategory), int(kDeleteCategory), int(kModifyPreset), int(kDeletePreset),
                 int(kNewCategory), int(kNewSubCategory), int(kTree), int(kList)})
    Enable(h_, id, false);
  ok_caption_ = GetDlgItemText(h_, IDOK);
  SetDlgItemText(h_, IDOK, PresetText(kStoreCaption).c_str());
  state_ = kModifying;
  HWND name = GetDlgItem(h_, kName);
  SetFocus(name);
  SendMessage(name, EM_SETSEL, 0, -1);
  UpdateOk();
}

void CPresetDialog::EndModify(bool store) {
  // Enter can deliver IDOK although the button is disabled, so an unacceptable name is stopped
  // here and the modification goes on.
  if (store && !Enabled(h_, IDOK)) return;
  // Read before OnCategoryChanged runs, since that refreshes both fields from the list's
  // selection.
  const std::string name = GetDlgItemText(h_, kName);
  const std::string description = GetDlgItemText(h_, kDescription);
  for (int id : {int(kNewCategory), int(kNewSubCategory), int(kTree), int(kList)})
    Enable(h_, id, true);
  SetDlgItemText(h_, IDOK, ok_caption_.c_str());
  SendDlgItemMessage(h_, kName, EM_SETREADONLY, apply_ ? TRUE : FALSE, 0);
  SendDlgItemMessage(h_, kDescription, EM_SETREADONLY, apply_ ? TRUE : FALSE, 0);
  // Back to idle first, as OnPresetSelection returns early while the state is kModifying and would
  // leave the buttons disabled.
  state_ = kIdle;
  if (store) {
    CopyText(working_.name, sizeof working_.name, name);
    CopyText(working_.description, sizeof working_.description, description);
    const int status = modules_->UpdatePresetInfo(&working_);
    if (status != 0 && prompts_.report) prompts_.report(status);
    presets_ = tv3farm::ListPresets(*modules_);
    OnCategoryChanged();
  } else {
    // Refilling the list may blank the fields, so the earlier texts are set after it.
    OnCategoryChanged();
    SetDlgItemText(h_, kName, before_name_.c_str());
    SetDlgItemText(h_, kDescription, before_description_.c_str());
  }
}

void CPresetDialog::OnCancel() {
  // The first Cancel only leaves the modification; the dialog closes on the next one.
  if (state_ == kModifying) return EndModify(false);
  // A label edit still running ends unheard with the dialog.
  cancelled_ = true;
  EndDialog(h_, IDCANCEL);
}

void CPresetDialog::Tell(unsigned id) {
  if (prompts_.tell) prompts_.tell(id);
}

// Matches Enter only when the tree itself has the focus. A label's edit box is a window of its
// own, so its Enter passes through.
bool CPresetDialog::FilterMessage(MSG* msg) {
  return msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN && msg->hwnd == Tree(h_);
}

void CPresetDialog::OnHelp() {
  std::string error;
  if (!tv3farm::ShowHelpTopic(help_folder_, help_topic_, &error) && prompts_.say)
    prompts_.say(error);
}

void CPresetDialog::OnContextMenu(HWND from, POINT screen) {
  HWND tree = Tree(h_), list = GetDlgItem(h_, kList);
  // WM_CONTEXTMENU from the keyboard carries the position (-1, -1), so the menu opens just inside
  // the window it was asked for.
  const bool by_keyboard = screen.x == -1 && screen.y == -1;
  if (by_keyboard) {
    RECT r;
    GetWindowRect(from, &r);
    screen = {r.left + 4, r.top + 4};
  }
  HMENU menu = CreatePopupMenu();
  auto add = [&](int id, const char* text, bool enabled) {
    if (!Shown(h_, id)) return;  // a hidden button's entry is left out
    AppendMenu(menu, MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED), UINT_PTR(id), text);
  };
  if (from == tree) {
    if (!by_keyboard) {
      // The item under the pointer is selected first, so that the menu's commands, which act on
      // the selection, apply to the item clicked.
      TVHITTESTINFO hit;
      hit.pt = screen;
      ScreenToClient(tree, &hit.pt);
      SendMessage(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
      if (hit.hItem) Select(tree, hit.hItem);
    }
    if (Next(tree, TVGN_CARET, nullptr)) {
      add(kNewCategory, "New category", Enabled(h_, kNewCategory));
      add(kNewSubCategory, "New sub-category", Enabled(h_, kNewSubCategory));
      add(kRenameCategory, "Rename", Enabled(h_, kRenameCategory));
      add(kDeleteCategory, "Delete", Enabled(h_, kDeleteCategory));
    }
  } else if (from == list && !Selected().empty()) {
    // In save mode both buttons are hidden, add skips their entries, and the empty menu is not
    // shown.
    add(kModifyPreset, "Modify", Selected().size() == 1 && Enabled(h_, kModifyPreset));
    add(kDeletePreset, "Delete", Enabled(h_, kDeletePreset));
  }
  UINT chosen = 0;
  if (GetMenuItemCount(menu) > 0)
    chosen = UINT(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screen.x, screen.y, 0, h_, nullptr));
  DestroyMenu(menu);
  // TPM_RETURNCMD returns the id instead of sending it, and 0 means dismissed. The command then
  // takes the same path as the button.
  if (chosen) SendMessage(h_, WM_COMMAND, WPARAM(chosen), 0);
}

void CPresetDialog::OnDeletePreset() {
  bool changed = false;
  // Works on a copy of the selection and asks for each preset on its own; a no skips only that
  // one. A missing confirm counts as yes here.
  for (const VNTPresetInfo& p : Selected()) {
    if (IsProtected(p)) continue;
    if (prompts_.confirm && !prompts_.confirm(kAskDeletePreset)) continue;
    if (modules_->DeletePreset(&p) == 0) changed = true;
  }
  if (changed) presets_ = tv3farm::ListPresets(*modules_);
  OnCategoryChanged();
}

void CPresetDialog::OnDeleteCategory() {
  HWND tree = Tree(h_);
  HTREEITEM item = Next(tree, TVGN_CARET, nullptr);
  if (!item) return;
  if (!shown_.empty()) {
    // An empty category goes without a question, one preset needs one yes, and several need a
    // second. With 3 presets the second question carries the number 3, or is asked through confirm
    // when confirm_count is not set.
    if (prompts_.confirm && !prompts_.confirm(kAskDeleteCategory)) return;
    if (shown_.size() > 1) {
      const int n = int(shown_.size());
      const bool yes = prompts_.confirm_count
                           ? prompts_.confirm_count(kAskDeleteCount, n)
                           : !prompts_.confirm || prompts_.confirm(kAskDeleteCount);
      if (!yes) return;
    }
    int deleted = 0;
    bool failed = false;
    for (const VNTPresetInfo& p : shown_) {
      if (IsProtected(p)) continue;
      if (modules_->DeletePreset(&p) == 0)
        ++deleted;
      else
        failed = true;
    }
    presets_ = tv3farm::ListPresets(*modules_);
    // The category is removed only if at least one preset was deleted and none failed. Otherwise
    // it stays and shows what is left.
    if (deleted == 0 || failed) {
      Tell(kNotDeleted);
      OnCategoryChanged();
      return;
    }
  }
  // The next selection is looked up while the item still exists: its parent, else the following
  // sibling, else the one before.
  HTREEITEM next = Next(tree, TVGN_PARENT, item);
  if (!next) next = Next(tree, TVGN_NEXT, item);
  if (!next) next = Next(tree, TVGN_PREVIOUS, item);
  SendMessage(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item));
  if (!next) next = Next(tree, TVGN_FIRSTVISIBLE, nullptr);
  if (next) Select(tree, next);
  // Runs after the item is gone, so its path is no longer stored. A parent that lost its only
  // child is now a leaf and is stored itself.
  SaveTreeCategories();
  OnCategoryChanged();
}

}  // namespace tv3presets
