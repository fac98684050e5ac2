// The preset dialog over the window layer's tree view and the main window's preset list.
#include "tv3presets/preset_dialog.h"

#include <strings.h>

#include <algorithm>

#include "win/controls.h"
#include "win/window.h"

namespace tv3presets {

namespace {

using namespace win;
using tv3farm::IsProtected;

constexpr unsigned kCaptionSave = 61289, kCaptionApply = 61290;
constexpr unsigned kAskOverwrite = 61272, kReadOnlyPreset = 61316;
constexpr unsigned kAskDeletePreset = 61317, kAskDeleteCategory = 61300, kNotDeleted = 61301;
constexpr int kPresetExists = 0x2000D, kPresetReadOnly = 0x20017;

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
      TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER, 7, 7, 150,
      120);
  Add(t, "ListBox", "", CPresetDialog::kList, LBS_NOTIFY | WS_BORDER | WS_VSCROLL, 165, 7, 158,
      120);
  Add(t, "Button", "New", CPresetDialog::kNewCategory, 0, 7, 131, 36, 14);
  Add(t, "Button", "Sub", CPresetDialog::kNewSubCategory, 0, 45, 131, 36, 14);
  Add(t, "Button", "Rename", CPresetDialog::kRenameCategory, 0, 83, 131, 36, 14);
  Add(t, "Button", "Delete", CPresetDialog::kDeleteCategory, 0, 121, 131, 36, 14);
  Add(t, "Button", "Modify", CPresetDialog::kModifyPreset, 0, 165, 131, 50, 14);
  Add(t, "Button", "Delete", CPresetDialog::kDeletePreset, 0, 219, 131, 50, 14);
  Add(t, "Static", "Name:", IDC_STATIC, 0, 7, 153, 50, 8);
  Add(t, "Edit", "", CPresetDialog::kName, ES_AUTOHSCROLL | WS_BORDER, 60, 151, 263, 12);
  Add(t, "Static", "Description:", IDC_STATIC, 0, 7, 169, 50, 8);
  Add(t, "Edit", "", CPresetDialog::kDescription, ES_AUTOHSCROLL | WS_BORDER, 60, 167, 263, 12);
  Add(t, "Button", "OK", IDOK, BS_DEFPUSHBUTTON, 219, 189, 50, 14);
  Add(t, "Button", "Cancel", IDCANCEL, 0, 273, 189, 50, 14);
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

std::string ItemText(HWND tree, HTREEITEM item) {
  char text[300] = {};
  TVITEM it;
  it.mask = TVIF_TEXT;
  it.hItem = item;
  it.pszText = text;
  it.cchTextMax = sizeof text;
  SendMessage(tree, TVM_GETITEM, 0, reinterpret_cast<LPARAM>(&it));
  return text;
}

std::string PathOf(HWND tree, HTREEITEM item) {
  std::string path;
  for (; item; item = Next(tree, TVGN_PARENT, item))
    path = path.empty() ? ItemText(tree, item) : ItemText(tree, item) + "\\" + path;
  return path;
}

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

}  // namespace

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

INT_PTR CPresetDialog::DoModal(HWND parent) {
  return DialogBoxIndirectParam(nullptr, &Template(), parent, &CPresetDialog::DialogProc,
                                reinterpret_cast<LPARAM>(this));
}

INT_PTR CPresetDialog::DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) SetWindowLongPtr(h, DWLP_USER, lp);
  auto* self = reinterpret_cast<CPresetDialog*>(GetWindowLongPtr(h, DWLP_USER));
  if (!self) return FALSE;
  switch (msg) {
    case WM_INITDIALOG:
      self->OnInitDialog(h);
      return TRUE;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr && hdr->idFrom == UINT_PTR(kTree) && hdr->code == TVN_SELCHANGED)
        self->OnCategoryChanged();
      return TRUE;
    }
    case WM_DESTROY:
      self->list_.Clear();
      self->list_.UnsubclassWindow();
      return FALSE;
    case WM_COMMAND:
      break;
    default:
      return FALSE;
  }
  const int id = LOWORD(wp);
  if (id == kList && HIWORD(wp) == LBN_SELCHANGE) {
    self->OnPresetSelection();
  } else if (id == kList && HIWORD(wp) == LBN_DBLCLK) {
    self->OnOk();
  } else if (id == kName && HIWORD(wp) == EN_CHANGE) {
    self->UpdateOk();
  } else if (id == IDOK) {
    self->OnOk();
  } else if (id == IDCANCEL) {
    EndDialog(h, IDCANCEL);
  } else if (id == kNewCategory || id == kNewSubCategory) {
    self->OnNewCategory(id == kNewSubCategory);
  } else if (id == kDeletePreset) {
    self->OnDeletePreset();
  } else if (id == kDeleteCategory) {
    self->OnDeleteCategory();
  } else {
    return FALSE;
  }
  return TRUE;
}

void CPresetDialog::OnInitDialog(HWND h) {
  h_ = h;
  list_.SubclassWindow(GetDlgItem(h, kList));
  SetWindowText(h, (apply_ ? "Apply preset" : "Save preset"));
  presets_ = tv3farm::ListPresets(*modules_);
  tv3farm::CCategoryTree categories;
  tv3farm::BuildCategoryTree(registry_name_, presets_, &categories);
  HWND tree = Tree(h);
  categories.Fill(tree);
  if (HTREEITEM first = Next(tree, TVGN_ROOT, nullptr)) Select(tree, first);
  SendDlgItemMessage(h, kName, EM_SETREADONLY, apply_ ? TRUE : FALSE, 0);
  SendDlgItemMessage(h, kDescription, EM_SETREADONLY, apply_ ? TRUE : FALSE, 0);
  // Label editing is not offered by the tree control here: categories are named by the path
  // they are saved under, so renaming is not shown.
  ShowWindow(GetDlgItem(h, kRenameCategory), SW_HIDE);
  ShowWindow(GetDlgItem(h, kModifyPreset), SW_HIDE);
  ShowWindow(GetDlgItem(h, kDeletePreset), apply_ ? SW_SHOW : SW_HIDE);
  if (!apply_) {
    SetDlgItemText(h, kName, proposed_name_.c_str());
    SetDlgItemText(h, kDescription, proposed_description_.c_str());
  }
  if (!category_.empty()) {
    HTREEITEM item = Next(tree, TVGN_ROOT, nullptr), found = nullptr;
    size_t start = 0;
    while (item) {
      const size_t bs = category_.find('\\', start);
      const std::string part = category_.substr(start, bs == std::string::npos ? bs : bs - start);
      while (item && ItemText(tree, item) != part) item = Next(tree, TVGN_NEXT, item);
      if (!item) break;
      found = item;
      if (bs == std::string::npos) break;
      start = bs + 1;
      item = Next(tree, TVGN_CHILD, item);
    }
    if (found) Select(tree, found);
  }
  OnCategoryChanged();
}

std::string CPresetDialog::SelectedPath() const {
  HWND tree = Tree(h_);
  HTREEITEM item = Next(tree, TVGN_CARET, nullptr);
  return item ? PathOf(tree, item) : std::string();
}

void CPresetDialog::OnCategoryChanged() {
  if (!h_) return;
  list_.Clear();
  const std::string path = SelectedPath();
  shown_ = tv3farm::PresetsOfCategory(presets_, path);
  for (const VNTPresetInfo& p : shown_) list_.AddPreset(&p);
  HWND tree = Tree(h_);
  HTREEITEM item = Next(tree, TVGN_CARET, nullptr);
  const bool has_children = item && Next(tree, TVGN_CHILD, item);
  Enable(h_, kDeleteCategory, item && tv3farm::CanChangeCategory(shown_, has_children));
  OnPresetSelection();
}

std::vector<VNTPresetInfo> CPresetDialog::Selected() {
  std::vector<VNTPresetInfo> out(shown_.size() + 1);
  const int n = list_.GetSelectedPresets(out.data());
  out.resize(size_t(std::clamp(n, 0, int(shown_.size()))));
  return out;
}

void CPresetDialog::OnPresetSelection() {
  const std::vector<VNTPresetInfo> chosen = Selected();
  const bool any_protected = std::any_of(chosen.begin(), chosen.end(), IsProtected);
  if (apply_) {
    SetDlgItemText(h_, kName, chosen.size() == 1 ? chosen[0].name : "");
    SetDlgItemText(h_, kDescription, chosen.size() == 1 ? chosen[0].description : "");
  }
  Enable(h_, kDeletePreset, !chosen.empty() && !any_protected);
  UpdateOk();
}

void CPresetDialog::UpdateOk() {
  const bool ok = apply_ ? !Selected().empty() : !GetDlgItemText(h_, kName).empty();
  Enable(h_, IDOK, ok);
}

void CPresetDialog::SaveTreeCategories() {
  std::vector<std::string> leaves;
  HWND tree = Tree(h_);
  Leaves(tree, Next(tree, TVGN_ROOT, nullptr), &leaves);
  tv3farm::SaveCategories(registry_name_, leaves);
}

void CPresetDialog::OnOk() {
  const std::string path = SelectedPath();
  if (apply_) {
    const std::vector<VNTPresetInfo> chosen = Selected();
    if (chosen.empty()) return;
    for (const VNTPresetInfo& p : chosen) modules_->ApplyPreset(&p, doc_);
  } else {
    const std::string name = GetDlgItemText(h_, kName);
    if (name.empty()) return;
    const std::string description = GetDlgItemText(h_, kDescription);
    int status = modules_->SavePreset(path.c_str(), name.c_str(), description.c_str(), FALSE);
    if (status == kPresetExists) {
      if (!prompts_.confirm || !prompts_.confirm(kAskOverwrite)) return;
      status = modules_->SavePreset(path.c_str(), name.c_str(), description.c_str(), TRUE);
    }
    if (status == kPresetReadOnly) {
      if (prompts_.tell) prompts_.tell(kReadOnlyPreset);
      return;
    }
    if (status != 0 && prompts_.report) prompts_.report(status);
  }
  category_ = path;
  SaveTreeCategories();
  EndDialog(h_, IDOK);
}

void CPresetDialog::OnNewCategory(bool sub) {
  HWND tree = Tree(h_);
  HTREEITEM selected = Next(tree, TVGN_CARET, nullptr);
  if (sub) {
    if (!selected) return;
    if (unsigned refused = tv3farm::CheckNewSubCategory(PathOf(tree, selected))) {
      if (prompts_.tell) prompts_.tell(refused);
      return;
    }
  }
  TVINSERTSTRUCT ins;
  ins.hParent = sub ? selected : (selected ? Next(tree, TVGN_PARENT, selected) : TVI_ROOT);
  if (!ins.hParent) ins.hParent = TVI_ROOT;
  ins.hInsertAfter = sub || !selected ? TVI_LAST : selected;
  ins.item.mask = TVIF_TEXT;
  std::string text = "Category";
  // The new name must differ from its siblings'.
  std::vector<std::string> siblings;
  HTREEITEM first = ins.hParent == TVI_ROOT ? Next(tree, TVGN_ROOT, nullptr)
                                            : Next(tree, TVGN_CHILD, ins.hParent);
  for (HTREEITEM s = first; s; s = Next(tree, TVGN_NEXT, s)) siblings.push_back(ItemText(tree, s));
  for (int n = 2; std::find(siblings.begin(), siblings.end(), text) != siblings.end(); ++n)
    text = "Category " + std::to_string(n);
  ins.item.pszText = text.data();
  auto item = reinterpret_cast<HTREEITEM>(
      SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins)));
  if (item) Select(tree, item);
  OnCategoryChanged();
}

void CPresetDialog::OnDeletePreset() {
  bool changed = false;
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
    if (prompts_.confirm && !prompts_.confirm(kAskDeleteCategory)) return;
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
    if (deleted == 0 || failed) {
      if (prompts_.tell) prompts_.tell(kNotDeleted);
      OnCategoryChanged();
      return;
    }
  }
  HTREEITEM next = Next(tree, TVGN_PARENT, item);
  if (!next) next = Next(tree, TVGN_NEXT, item);
  if (!next) next = Next(tree, TVGN_PREVIOUS, item);
  SendMessage(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item));
  if (next) Select(tree, next);
  SaveTreeCategories();
  OnCategoryChanged();
}

}  // namespace tv3presets
