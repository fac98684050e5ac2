// The target page, the target settings page over it, and the main view's page builder.
#include <algorithm>
#include <cstring>

#include "tv3app/frame_logic.h"
#include "tv3app/message_output.h"
#include "tv3app/registry_key.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/page_services.h"
#include "tv3pages/popup_help.h"
#include "vntkrnl/job_manager.h"
#include "vntkrnl/objects.h"
#include "win/controls.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// The header shows this word alone while no target is selected; otherwise " - " and the target's
// name follow it.
constexpr const char* kTargetWord = "Target";
constexpr const char* kDescriptionHeading = "Description:";
constexpr const char* kRemoveOne = "Do you want to remove the selected item?";
constexpr const char* kRemoveAllQuestion = "Do you want to remove all items?";
constexpr const char* kTemplateFailed = "The targets of the template could not be added.";
constexpr const char* kNoTemplates = "No target template is installed.";
constexpr const char* kNoTargets = "No target is loaded. Use the Add button to add one.";
constexpr const char* kNewPreset = "New preset";
constexpr const char* kBasedOn = "Based on:";
constexpr const char* kMultiTarget = "A template of several targets.";

// Zero passes straight through without a call. A failure goes to the report service, whose return
// value replaces the status; without that service the status comes back unchanged.
int Report(int status) {
  return status && Services().report_status ? Services().report_status(status) : status;
}

// strnlen stops at the size of the array, so a fixed field filled to its last byte without a
// terminator is not read past its end. The text itself must not be null.
std::string Bounded(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// Which kinds of stream the target takes.
void TargetStreams(CVNTDstModule* target, bool* video, bool* audio) {
  // The answer is taken from the status alone: zero means the target takes that kind, and the
  // format filled in is dropped. Stream kind 0 is asked for video and 1 for audio. A null target
  // gives false for both.
  TPIStreamFormat f{};
  f.kind = -1;
  *video = target && target->QueryStream(0, 0, &f) == 0;
  // Reset in full, so that nothing the video query wrote is carried into the audio query.
  f = TPIStreamFormat{};
  f.kind = -1;
  *audio = target && target->QueryStream(1, 0, &f) == 0;
}
}  // namespace

// ---- the target settings page

CSetupDest::CSetupDest(const PageContext& context, tv3app::CDstDocModule* item, CMainDst* page)
    : CBaseDialog(0, page), ctx_(context), item_(item), page_(page) {
  // WS_VISIBLE is absent here, unlike in the target page's template, so creation alone does not
  // show the page. The positions below are dialog units and serve until OnResize places the
  // controls in pixels.
  template_.style = WS_CHILD | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 400;
  template_.cy = 260;
  template_.items = {
      {CVantirTabCtrl::kClassName, "Setup\nVideo filters\nAudio filters", int(kTabId), 0, 0, 0, 0,
       400, 12},
      {WC_STATIC, "Advanced settings", int(IDC_HEADER), SS_LEFT, 0, 0, 14, 400, 12},
      {WC_BUTTON, "Apply preset...", int(IDC_APPLY_PRESET), BS_PUSHBUTTON | WS_TABSTOP, 0, 4, 244,
       70, 14},
      {WC_BUTTON, "Save preset...", int(IDC_SAVE_PRESET), BS_PUSHBUTTON | WS_TABSTOP, 0, 80, 244,
       70, 14},
      {WC_BUTTON, "Test encode", int(list_page::kTestEncode), BS_PUSHBUTTON, 0, 160, 244, 50, 14,
       false},
      {WC_BUTTON, "Match source", int(list_page::kMatchSource), BS_PUSHBUTTON, 0, 214, 244, 50, 14,
       false},
      {WC_TREEVIEW, "", int(IDC_TREE),
       TVS_HASLINES | TVS_LINESATROOT | TVS_HASBUTTONS | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
       0, 4, 30, 120, 200},
      {WC_EDIT, "", int(IDC_HELP_BOX), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 130, 200, 266,
       40},
      {WC_BUTTON, "Close...", int(kCloseId), BS_PUSHBUTTON | WS_TABSTOP, 0, 340, 244, 56, 14},
      {WC_BUTTON, "x", IDCANCEL, BS_PUSHBUTTON, 0, 386, 14, 12, 12},
  };
}

// OnInitDialog runs while this call is in progress, so whatever it reads, the target item above
// all, must be set before the page is created.
BOOL CSetupDest::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

BOOL CSetupDest::OnInitDialog() {
  CBaseDialog::OnInitDialog();
  // The tree must be bound to its control before properties.Load receives it further down.
  if (!tree.SubclassDlgItem(IDC_TREE, this)) {
    EndDialog(-1);
    return FALSE;
  }
  RECT r{0, 0, 10, 10};
  if (!properties.Create(WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_BORDER | WS_TABSTOP, r, this,
                         IDC_PROPERTIES)) {
    EndDialog(-1);
    return FALSE;
  }
  properties.emptyText = "No parameters.";
  if (item_ && item_->target) {
    // A target without one kind of stream offers only the other kind's filters; the tab's
    // index then still leads to the right page (the target page gives way to the other kind).
    bool video = false, audio = false;
    TargetStreams(item_->target, &video, &audio);
    // Video is tested first, so a target that takes neither kind also lands here and keeps the
    // audio tab.
    if (!video)
      tabs.SetItems("Setup\nAudio filters");
    else if (!audio)
      tabs.SetItems("Setup\nVideo filters");
    properties.Load(item_->target, TRUE, 3, &tree);
  }
  // This has to follow Load: the saved item is looked up in the tree, and nothing else in this
  // method fills it.
  RestoreSelection();
  return TRUE;
}

// Finds the tree item by the path and name that OnCancel stored. If the target no longer has such
// an item, or none was stored, the root is taken instead.
void CSetupDest::RestoreSelection() {
  HTREEITEM item = tree.FindItem(item_->setup_path.c_str(), item_->setup_name.c_str());
  if (!item) item = tree.GetRootItem();
  if (item) {
    tree.SelectItem(item);
    // Called directly because selecting an item that is already selected raises no TVN_SELCHANGED,
    // and the rows would then not follow the tree.
    OnTreeSelChanged();
  }
  // Scrolling comes last, since showing the selected property can move the rows itself.
  properties.ScrollToPosition(POINT{item_->setup_scroll_x, item_->setup_scroll_y});
}

// The path and name together identify the property. An item without a path is passed on with an
// empty one rather than null.
void CSetupDest::OnTreeSelChanged() {
  HTREEITEM item = tree.GetSelectedItem();
  if (!item) return;
  std::string name;
  const char* path = tree.GetItemTexts(item, &name);
  properties.SelectProperty(path ? path : "", name.c_str(), TRUE);
}

// The tree takes a quarter of the width, and the rest goes to the rows with the help box under
// them. At 800 by 600 the tree is 200 wide and 510 high; the rows start at x 212, 582 wide, and
// run from 50 to 484; the help box covers 490 to 560, and the buttons start at 570. The lower
// limits keep widths and heights positive in a very small window.
void CSetupDest::OnResize(int cx, int cy) {
  if (!m_hWnd) return;
  const int top = 50, tree_w = std::max(100, cx / 4), help_h = 70;
  if (tree.m_hWnd) tree.MoveWindow(6, top, tree_w, std::max(40, cy - top - 40), TRUE);
  const int x = tree_w + 12, w = std::max(80, cx - x - 6);
  if (properties.m_hWnd)
    properties.MoveWindow(x, top, w, std::max(40, cy - top - help_h - 46), TRUE);
  if (CWnd* b = GetDlgItem(IDC_HELP_BOX)) b->MoveWindow(x, cy - help_h - 40, w, help_h, TRUE);
  if (CWnd* b = GetDlgItem(kCloseId)) b->MoveWindow(cx - 90, cy - 30, 84, 24, TRUE);
  if (CWnd* b = GetDlgItem(IDCANCEL)) b->MoveWindow(cx - 24, 26, 18, 18, TRUE);
  if (CWnd* b = GetDlgItem(IDC_APPLY_PRESET)) b->MoveWindow(6, cy - 30, 110, 24, TRUE);
  if (CWnd* b = GetDlgItem(IDC_SAVE_PRESET)) b->MoveWindow(122, cy - 30, 110, 24, TRUE);
}

// Gives 0 both when the preset was applied and when nothing was done, as after a cancelled dialog;
// another value is the engine's failure. The rows are cleared before the engine changes the target
// and loaded again afterwards, so they do not outlast the settings they came from.
int CSetupDest::ApplyPreset() {
  if (!item_ || !item_->target || !ctx_.jm || !Services().target_preset_dialog) return 0;
  TargetPresetRequest request;
  request.jm = ctx_.jm;
  request.target = item_->target;
  request.apply = true;
  request.parent = m_hWnd;
  if (!Services().target_preset_dialog(request)) return 0;
  // Unlike AroundEngineCall, this does not go back to the old place: after a preset the page
  // starts at the top, with the root selected.
  properties.ScrollToPosition(POINT{0, 0});
  properties.Clear();
  if (int status = ctx_.jm->ApplyTargetPreset(item_->target, &request.chosen)) {
    Report(status);
    // The target's settings are not what the page showed: the page closes.
    PostMessage(WM_COMMAND, IDCANCEL);
    // The close is merely queued, so the page still exists here. OnCancel runs once this command
    // handler has returned to the message loop.
    return status;
  }
  properties.Load(item_->target, FALSE, 3, &tree);
  if (HTREEITEM root = tree.GetRootItem()) {
    tree.SelectItem(root);
    OnTreeSelChanged();
  }
  return 0;
}

// Saves this one target's settings through the same dialog service as ApplyPreset, told apart by
// the apply flag. A target named A is proposed as "A New preset". False means that a needed part
// is absent or that the dialog saved nothing.
bool CSetupDest::SavePreset() {
  if (!item_ || !item_->target || !ctx_.jm || !Services().target_preset_dialog) return false;
  // Zero-filled, so that a text GetDescription does not write reads as empty.
  VNTPresetInfo d{};
  item_->target->GetDescription(&d);
  TargetPresetRequest request;
  request.jm = ctx_.jm;
  request.target = item_->target;
  request.apply = false;
  request.proposed_name = Bounded(d.name, sizeof(d.name)) + " " + kNewPreset;
  request.based_on = std::string(kBasedOn) + " " + Bounded(d.description, sizeof(d.description));
  request.parent = m_hWnd;
  // The lambda below captures this by reference, which holds because AroundEngineCall runs its
  // callable before it returns.
  bool saved = false;
  // Saving reads the target's settings, which makes its properties anew.
  AroundEngineCall([&] { saved = Services().target_preset_dialog(request); });
  return saved;
}

// Wraps a call that may replace the target's properties: it notes the place, lets go of the rows,
// runs the call, then loads and restores. The place is kept as path and name, not as a tree
// handle, because a handle does not survive the tree being filled again.
void CSetupDest::AroundEngineCall(const std::function<void()>& call) {
  std::string name, path;
  if (HTREEITEM sel = tree.m_hWnd ? tree.GetSelectedItem() : nullptr) {
    const char* p = tree.GetItemTexts(sel, &name);
    path = p ? p : "";
  }
  const POINT keep = properties.GetScrollPosition();
  properties.Clear();
  call();
  // Checked after the call as well, since a dialog may run inside it and the target or the window
  // can be gone by then. In that case the rows stay cleared.
  if (!item_ || !item_->target || !m_hWnd) return;
  properties.Load(item_->target, FALSE, 3, &tree);
  HTREEITEM again = tree.FindItem(path.c_str(), name.c_str());
  // The call may have changed which properties exist, so the old item can be missing; the root
  // then takes its place.
  if (!again) again = tree.GetRootItem();
  if (again) {
    tree.SelectItem(again);
    OnTreeSelChanged();
  }
  properties.ScrollToPosition(keep);
}

// Handles the page's own buttons. The close commands are not among them and go on to the base
// class, so the default path must stay.
BOOL CSetupDest::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
    case IDC_APPLY_PRESET:
      ApplyPreset();
      return TRUE;
    case IDC_SAVE_PRESET:
      SavePreset();
      return TRUE;
    case list_page::kTestEncode:
      list_page::TestEncode(ctx_, this);
      return TRUE;
    case list_page::kMatchSource:
      // The rows show what the engine made of the match, at the tree item chosen.
      if (item_)
        AroundEngineCall(
            [this] { list_page::MatchSource(ctx_, this, IDC_HEADER, item_->target, &properties); });
      return TRUE;
    default:
      break;
  }
  return CBaseDialog::OnCommand(wParam, lParam);
}

// Answers the tree and the property rows. Notices from the rows count as handled even when
// PropertyNotice does nothing with them, so they do not reach the base class.
BOOL CSetupDest::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr && hdr->idFrom == IDC_TREE && hdr->code == TVN_SELCHANGED) {
    OnTreeSelChanged();
    *result = 0;
    return TRUE;
  }
  if (hdr && hdr->idFrom == IDC_PROPERTIES) {
    list_page::PropertyNotice(
        properties, *reinterpret_cast<CTRLLIST_NOTIFY*>(lParam),
        [this] {
          // Read before the reload and put back after it, so that a change to one property does
          // not throw the user back to another part of the rows.
          const POINT keep = properties.GetScrollPosition();
          properties.Load(item_->target, TRUE, 3, &tree);
          properties.ScrollToPosition(keep);
        },
        [this](const char* help) { SetDlgItemText(IDC_HELP_BOX, help); });
    *result = 0;
    return TRUE;
  }
  return CBaseDialog::OnNotify(wParam, lParam, result);
}

void CSetupDest::OnCancel() {
  // The place is kept in the target item for the next opening.
  if (item_) {
    // The place must be read before properties.Clear below, while there are still rows to have a
    // scroll position.
    const POINT at = properties.GetScrollPosition();
    item_->setup_scroll_x = at.x;
    item_->setup_scroll_y = at.y;
    if (HTREEITEM sel = tree.m_hWnd ? tree.GetSelectedItem() : nullptr) {
      std::string name;
      const char* path = tree.GetItemTexts(sel, &name);
      item_->setup_path = path ? path : "";
      item_->setup_name = name;
    }
  }
  properties.Clear();
  // Copied to a local so that no member is read after the base class has closed the page.
  // PageReturned comes last, when the list side may take the area back.
  CMainDst* page = page_;
  CBaseDialog::OnCancel();
  if (page) page->PageReturned();
}

// ---- the target page

CMainDst::CMainDst(const PageContext& context, CWnd* parent)
    : CMainDialog(0, parent), ctx_(context) {
  // Remove, Remove all, Advanced and Save start disabled and are switched on by RebuildList once a
  // row is selected. SS_NOTIFY on the header is needed, as a static control without it sends no
  // STN_CLICKED.
  template_.style = WS_CHILD | WS_VISIBLE | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 420;
  template_.cy = 280;
  template_.items = {
      {WC_STATIC, kTargetWord, int(IDC_HEADER), SS_LEFT | SS_NOTIFY, 0, 0, 0, 420, 14},
      {WC_BUTTON, "Add", int(IDC_ADD), BS_PUSHBUTTON | WS_TABSTOP, 0, 8, 20, 50, 14},
      {WC_BUTTON, "Remove", int(IDC_REMOVE), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 62, 20,
       50, 14},
      {WC_BUTTON, "Remove all", int(IDC_REMOVE_ALL), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0,
       116, 20, 50, 14},
      {WC_BUTTON, "Advanced...", int(IDC_ADVANCED), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0,
       170, 20, 56, 14},
      {WC_BUTTON, "Save configuration...", int(IDC_SAVE_TEMPLATE),
       BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 340, 20, 76, 14},
      {WC_LISTBOX, "", int(IDC_LIST), kRowListStyle | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 8, 40,
       200, 232},
      {WC_EDIT, "", int(IDC_HELP_BOX), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 214, 220, 198,
       52},
      {WC_BUTTON, "Test encode", int(list_page::kTestEncode), BS_PUSHBUTTON, 0, 232, 20, 50, 14,
       false},
      {WC_BUTTON, "Match source", int(list_page::kMatchSource), BS_PUSHBUTTON, 0, 286, 20, 50, 14,
       false},
  };
}

// The settings page holds a pointer to this page, so its window has to go while this object still
// exists. After OnDestroy has already removed it, the handle test makes this a no-op.
CMainDst::~CMainDst() {
  if (settings_ && settings_->m_hWnd) settings_->DestroyWindow();
}

BOOL CMainDst::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

// The order matters: the splitter takes the addresses of the list, the rows and the help box, so
// these three are set up first. RebuildList uses them all and comes last.
BOOL CMainDst::OnInitDialog() {
  CMainDialog::OnInitDialog();
  if (!list.SubclassDlgItem(IDC_LIST, this)) {
    EndDialog(-1);
    return FALSE;
  }
  RECT r{0, 0, 10, 10};
  if (!properties.Create(WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_BORDER | WS_TABSTOP, r, this,
                         IDC_PROPERTIES)) {
    EndDialog(-1);
    return FALSE;
  }
  properties.emptyText = "No parameters.";
  // Without a frame the splitter gets null in place of the frame's setup.
  if (!helpBox.SubclassDlgItem(IDC_HELP_BOX, this) ||
      !split.Create(this, &list, &properties, &helpBox, ctx_.frame ? ctx_.frame->Setup() : nullptr,
                    3)) {
    EndDialog(-1);
    return FALSE;
  }
  list.emptyText = kNoTargets;
  // Asks for the first row; with no targets RebuildList turns this into no selection.
  RebuildList(0);
  return TRUE;
}

// The page places itself over its parent's area, while an open settings page is placed from here
// and told its new size by a direct call.
void CMainDst::OnResize(int cx, int cy) {
  if (!m_hWnd) return;
  MoveWindow(0, 0, cx, cy, TRUE);
  if (CWnd* h = GetDlgItem(IDC_HEADER)) h->MoveWindow(0, 0, cx, 22, TRUE);
  list_page::FitRowToTexts(
      this, {IDC_ADD, IDC_REMOVE, IDC_REMOVE_ALL, IDC_ADVANCED, int(list_page::kTestEncode),
             int(list_page::kMatchSource), IDC_SAVE_TEMPLATE});
  split.Layout(cx, cy, list_page::kPanesTop);
  // The handle is tested as well as the pointer, because the settings object stays in settings_
  // after its window has closed, until OnAdvanced replaces it.
  if (settings_ && settings_->m_hWnd) {
    const RECT area = list_page::SettingsArea(this, IDC_HEADER);
    settings_->MoveWindow(area.left, area.top, area.right - area.left, area.bottom - area.top,
                          TRUE);
    settings_->OnResize(area.right - area.left, area.bottom - area.top);
  }
}

// The row merely borrows this pointer: the item lives in the document's target collection. Once
// the document drops it, the row must go before the pointer is used again. Callers must expect
// null.
tv3app::CDstDocModule* CMainDst::DocItem(int row) const {
  CDestListItem* r = list.GetItem(row);
  return r ? r->item : nullptr;
}

std::string CMainDst::HeaderText() const {
  return GetDlgItemText(IDC_HEADER);
}

// Brings the list in line with the document in two passes, first dropping stale rows, then adding
// new ones, and ends with a selection and its properties. It can be called with nothing changed.
// The argument is the wanted row, which is corrected for deleted rows and for the range.
void CMainDst::RebuildList(int select) {
  if (!ctx_.doc) return;
  // Rows whose item the document no longer holds go (only the item's address is compared);
  // the properties of a target that went are let go.
  for (int row = list.GetCount() - 1; row >= 0; --row) {
    // Going from the last row up means that a deletion does not shift the rows still to be
    // visited.
    const CDestListItem* r = list.GetItem(row);
    const auto& targets = ctx_.doc->Targets();
    if (r && std::any_of(targets.begin(), targets.end(),
                         [&](const tv3app::CDstDocModule& t) { return &t == r->item; }))
      continue;
    list.DeleteRow(row);
    // Both indexes follow the deletion. With rows 0 to 3 and row 3 both shown and wanted, deleting
    // row 1 moves last_selected_ and select to 2. If the shown row itself goes, -1 records that no
    // properties are on display.
    if (row == last_selected_) {
      properties.Clear();
      SetDlgItemText(IDC_HEADER, kTargetWord);
      last_selected_ = -1;
    } else if (row < last_selected_) {
      --last_selected_;
    }
    if (row < select) --select;
  }
  // With no targets select becomes -1, which disables the buttons below and makes OnSelChange
  // return at once.
  if (ctx_.doc->Targets().empty()) {
    list.ResetContent();
    select = -1;
  } else {
    // Items already shown are skipped by the list.
    for (const tv3app::CDstDocModule& t : ctx_.doc->Targets())
      list.AddItem(const_cast<tv3app::CDstDocModule*>(&t), 1);
    // Brings the wanted row into range: -1 becomes 0, and 5 in a list of three rows becomes 2.
    if (select < 0) select = 0;
    if (select >= list.GetCount()) select = list.GetCount() - 1;
  }
  list.SetCurSel(select);
  list_page::EnableButtons(this, {IDC_ADVANCED, IDC_REMOVE, IDC_REMOVE_ALL, IDC_SAVE_TEMPLATE},
                           select >= 0);
  helpBox.SetText(kDescriptionHeading);
  // Needed because setting the selection of a list box from code sends no LBN_SELCHANGE. It loads
  // nothing if the row is the one already shown, so a caller that wants a reload sets
  // last_selected_ to -1 first.
  OnSelChange();
}

// The advanced option chooses between -1 and 1 here, where the settings page passes 3. This page
// has no tree, hence the null.
void CMainDst::LoadProperties(CVNTDstModule* target) {
  properties.Load(target, FALSE, ctx_.all_properties ? -1 : 1, nullptr);
}

// Moves the page to the selected row in two steps: the target being left must accept its settings,
// then the header and the rows change to the new one. If it refuses, the old row is selected again
// and nothing else on the page changes.
void CMainDst::OnSelChange() {
  const int sel = list.GetCurSel();
  if (sel < 0) return;
  auto* item = DocItem(sel);
  // last_selected_ is the row whose properties are on display, or -1 for none. At -1 there is
  // nothing to validate, which is why code that removes a target or clears the rows resets it.
  if (last_selected_ >= 0 && last_selected_ != sel && last_selected_ < list.GetCount()) {
    // A target whose settings do not fit keeps the selection.
    auto* shown = DocItem(last_selected_);
    int value = 0;
    if (shown && shown->target) {
      if (int status = shown->target->ValidateSettings(&value)) {
        VNTErrorInfo info{};
        // The target's own description of the error is handed to the job manager before the status
        // is reported.
        if (shown->target->GetErrorInfo(status, &info) == 0 && ctx_.jm)
          ctx_.jm->SetErrorInfo(status, &info);
        Report(status);
        // This does not lead back into OnSelChange, as selecting from code sends no LBN_SELCHANGE.
        list.SetCurSel(last_selected_);
        return;
      }
    }
  }
  // The rows of this target are already loaded, so loading them again is skipped.
  if (sel == last_selected_ || !item) return;
  last_selected_ = sel;
  SetDlgItemText(IDC_HEADER, std::string(kTargetWord) + " - " + item->name);
  LoadProperties(item->target);
}

// Adds a template's targets to the engine, gives them document items and selects the last row. The
// engine's status is returned even when some targets were added before it failed.
int CMainDst::AddFromTemplate(int index) {
  if (!ctx_.jm || !ctx_.doc) return tv3app::kStatusFailed;
  VNTPresetInfo info{};
  int status = ctx_.jm->GetTemplate(index, &info);
  if (status) return Report(status);
  // New targets are recognised by their index: with 2 targets before and 4 after, indexes 2 and 3
  // get document items.
  const int before = ctx_.jm->GetTargetCount();
  CVNTDstModule* first = nullptr;
  status = ctx_.jm->AddTargetsFromTemplate(&info, &first);
  if (status) {
    // There is no return here, so targets added before the failure still reach the document and
    // the list.
    Report(status);
    if (ctx_.confirm)
      tv3app::Messages().ShowMessage(kTemplateFailed, MB_OK | MB_ICONEXCLAMATION, m_hWnd);
  }
  // Every target the engine holds now beyond the count before is the template's.
  for (int i = before; i < ctx_.jm->GetTargetCount(); ++i) {
    CVNTDstModule* t = ctx_.jm->GetTarget(i);
    VNTPresetInfo d{};
    // A target that cannot describe itself gets no document item, and so no row.
    if (!t || t->GetDescription(&d) != 0) continue;
    ctx_.doc->AddTargetItem(t, Bounded(d.name, sizeof(d.name)),
                            Bounded(d.description, sizeof(d.description)));
  }
  // The null sender leaves no view out, so this page is updated too. Its RebuildList adds the new
  // rows, which is why the last row is selected after this call and not before.
  ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_TARGETS_CHANGED, nullptr);
  if (list.GetCount() > 0) {
    list.SetCurSel(list.GetCount() - 1);
    OnSelChange();
  }
  return status;
}

// Saves the whole set of targets, so request.target is not filled in. False means that a needed
// part is absent or that the dialog saved nothing.
bool CMainDst::SaveTemplate() {
  if (!ctx_.jm || !ctx_.doc || !Services().template_save_dialog) return false;
  TargetPresetRequest request;
  request.jm = ctx_.jm;
  request.apply = false;
  request.parent = m_hWnd;
  // A single target lends its own name and description to the proposal, as in
  // CSetupDest::SavePreset. Otherwise the document's title is proposed.
  if (ctx_.jm->GetTargetCount() == 1 && ctx_.jm->GetTarget(0)) {
    VNTPresetInfo d{};
    ctx_.jm->GetTarget(0)->GetDescription(&d);
    request.proposed_name = Bounded(d.name, sizeof(d.name)) + " " + kNewPreset;
    request.based_on = std::string(kBasedOn) + " " + Bounded(d.description, sizeof(d.description));
  } else {
    request.proposed_name = ctx_.doc->GetTitle();
    request.based_on = kMultiTarget;
  }
  // Saving reads every target's settings, which makes their properties anew: the list lets
  // go of its rows first and loads them again after.
  properties.Clear();
  const bool saved = Services().template_save_dialog(request);
  // Without this OnSelChange would take the row as already shown and leave the cleared rows empty.
  last_selected_ = -1;
  OnSelChange();
  return saved;
}

// Removes from the outside in: the row, the property rows, the document's item and last the
// engine's target. Each layer refers to the next, so another order would leave something pointing
// at an object already gone.
void CMainDst::RemoveSelected() {
  const int sel = list.GetCurSel();
  if (sel < 0 || !ctx_.doc || !ctx_.jm) return;
  auto* item = DocItem(sel);
  if (!item) return;
  // Kept in a local, because the item that holds it goes with doc->RemoveTarget while the engine
  // still needs the pointer.
  CVNTDstModule* target = item->target;
  list.DeleteRow(sel);
  properties.Clear();
  last_selected_ = -1;
  ctx_.doc->RemoveTarget(target);
  Report(ctx_.jm->RemoveTarget(target));
  SetDlgItemText(IDC_HEADER, kTargetWord);
  last_selected_ = -1;
  list.SetCurSel(list_page::RowAfterRemoval(sel, list.GetCount()));
  // This brings the page back to RebuildList, which loads the properties of the row just selected
  // and disables the buttons if none is left.
  ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_TARGETS_CHANGED, nullptr);
}

// Opens the settings page over the list, or replaces the open one when another tab or target is
// chosen. The pointer to the item is handed to the page, so the item must stay in the document
// while the page is open.
bool CMainDst::OnAdvanced() {
  const int sel = list.GetCurSel();
  auto* item = sel >= 0 ? DocItem(sel) : nullptr;
  if (!item) return false;
  SetDlgItemText(IDC_HEADER, std::string(kTargetWord) + " - " + item->name);
  // The rows are cleared before the settings page loads the same target. Resetting last_selected_
  // makes the list side load them again on return.
  properties.Clear();
  last_selected_ = -1;
  // Destroyed rather than cancelled: CSetupDest calls PageReturned from OnCancel, which would
  // bring the list side back between two tabs.
  if (settings_ && settings_->m_hWnd) settings_->DestroyWindow();
  settings_.reset();
  int tab = 0;
  // Tab 0 needs no translation. For another tab the target's streams decide, since a target
  // without one kind of stream has fewer tabs.
  if (tab_ != 0 && item->target) {
    bool video = false, audio = false;
    TargetStreams(item->target, &video, &audio);
    tab = FilterTabFor(tab_, video, audio);
  }
  FilterPageRequest request;
  request.ctx = &ctx_;
  request.target = item;
  request.page = this;
  // The tab goes in by address, so the value used below is the one left after this call. A null
  // result means that the setup page is wanted.
  settings_ = MakeFilterTab(request, &tab);
  if (!settings_) {
    auto setup = std::make_unique<CSetupDest>(ctx_, item, this);
    // Set before CreatePage, because the page's initialisation runs inside that call.
    setup->document = ctx_.doc;
    if (!setup->CreatePage(this)) {
      // The rows were cleared above and last_selected_ is -1, so this selects the same target and
      // loads its properties again.
      RebuildList(sel);
      return false;
    }
    settings_ = std::move(setup);
  }
  ShowSettingsPage(settings_.get(), ctx_, this, IDC_HEADER, tab);
  ShowListSide(false);
  open_tab_ = tab;
  // Kept outside the page object, so that MakeMainPage can open the same tab when the target page
  // is built again.
  TargetSettingsRecord() = {true, tab};
  return true;
}

// Brings the list side back after a settings page closes. It can be reached from the page's
// OnCancel and from a view hint, and the first test makes a second call do nothing. settings_ is
// not reset here, because OnCancel of that very object may still be running.
void CMainDst::PageReturned() {
  if (list_side_) return;
  ShowListSide(true);
  open_tab_ = -1;
  TargetSettingsRecord() = {false, -1};
  const int sel = list.GetCurSel();
  // OnAdvanced cleared the rows, so RebuildList must not take the selected one as already shown.
  last_selected_ = -1;
  RebuildList(sel);
}

// Switches between the list and a settings page over it, and records which is up for the header
// menu, the context menu and PageReturned. The header is left out because it stays in view on both
// sides.
void CMainDst::ShowListSide(bool show) {
  list_side_ = show;
  list_page::ShowControls(this,
                          {IDC_LIST, IDC_ADD, IDC_REMOVE, IDC_REMOVE_ALL, IDC_ADVANCED,
                           IDC_SAVE_TEMPLATE, IDC_HELP_BOX},
                          show);
  if (properties.m_hWnd) properties.ShowWindow(show ? SW_SHOW : SW_HIDE);
  split.Show(show);
}

BOOL CMainDst::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = UINT(wParam & 0xFFFF), code = UINT(wParam >> 16);
  switch (id) {
    case IDC_ADD: {
      // In the program Add is the frame's own Add target: the templates dialog, on the
      // category last used, which adds the chosen template's targets.
      if (ctx_.frame && ctx_.frame->m_hWnd) {
        const int before = list.GetCount();
        // SendMessage returns after the frame has finished, so comparing the row counts tells
        // whether a target was added. After a cancelled dialog the old selection stays.
        ctx_.frame->SendMessage(WM_COMMAND, tv3app::ID_ADD_TARGET, 0);
        if (list.GetCount() > before) list.SetCurSel(list.GetCount() - 1);
        OnSelChange();
        list.Invalidate(TRUE);
        return TRUE;
      }
      // Without a frame, the engine's templates as a menu under the Add button.
      const int n = ctx_.jm ? ctx_.jm->GetTemplateCount() : 0;
      if (n <= 0) {
        if (ctx_.confirm) tv3app::Messages().ShowMessage(kNoTemplates, MB_OK, m_hWnd);
        return TRUE;
      }
      HMENU menu = CreatePopupMenu();
      // The command id carries the template's index, so a template that cannot be read is left out
      // without shifting the others: index 3 is kFirstTemplateCommand + 3 even if 2 is absent. The
      // menu stops at 200 entries.
      for (int i = 0; i < n && i < 200; ++i) {
        VNTPresetInfo info{};
        if (ctx_.jm->GetTemplate(i, &info) == 0)
          AppendMenu(menu, MF_STRING, kFirstTemplateCommand + UINT(i),
                     Bounded(info.name, sizeof(info.name)).c_str());
      }
      RECT r{};
      if (CWnd* b = GetDlgItem(IDC_ADD)) b->GetWindowRect(&r);
      // TPM_RETURNCMD makes the call return the chosen id instead of posting a command, so the
      // choice is handled right here. Dismissing the menu returns 0.
      const int choice =
          int(TrackPopupMenu(menu, TPM_RETURNCMD, r.left, r.bottom, 0, m_hWnd, nullptr));
      DestroyMenu(menu);
      if (choice >= int(kFirstTemplateCommand) && choice < int(kFirstTemplateCommand) + n)
        AddFromTemplate(choice - int(kFirstTemplateCommand));
      return TRUE;
    }
    case IDC_REMOVE:
      if (list_page::Confirm(ctx_, m_hWnd, kRemoveOne)) RemoveSelected();
      return TRUE;
    case IDC_REMOVE_ALL:
      // The question is asked once for the whole list. RemoveSelected is passed in as the step, so
      // its order of removal applies here too.
      if (list_page::Confirm(ctx_, m_hWnd, kRemoveAllQuestion))
        list_page::RemoveAll(list, [this] { RemoveSelected(); });
      return TRUE;
    case IDC_ADVANCED:
      OnAdvanced();
      return TRUE;
    case IDC_SAVE_TEMPLATE:
      SaveTemplate();
      return TRUE;
    case list_page::kTestEncode:
      list_page::TestEncode(ctx_, this);
      return TRUE;
    case list_page::kMatchSource:
      // The rows are loaded again just when MatchSource reports success.
      if (auto* item = DocItem(list.GetCurSel());
          item && list_page::MatchSource(ctx_, this, IDC_HEADER, item->target, &properties))
        LoadProperties(item->target);
      return TRUE;
    case IDC_HEADER:
      // The header acts as a menu of targets while a settings page covers the list; on the list
      // side a click does nothing.
      if (code == STN_CLICKED && !list_side_) {
        std::vector<std::string> names;
        // A row without an item still adds an empty name, so that the index chosen in the menu
        // equals the row in the list.
        for (int i = 0; i < list.GetCount(); ++i)
          names.push_back(DocItem(i) ? DocItem(i)->name : std::string());
        const int row = list_page::HeaderMenu(this, IDC_HEADER, names, list.GetCurSel());
        if (row >= 0) {
          list.SetCurSel(row);
          OnSelChange();
          // Posted, so this handler ends before OnAdvanced replaces the open page. tab_ is
          // unchanged, so the new target opens on the matching tab if it has one.
          PostMessage(WM_COMMAND, IDC_ADVANCED);
        }
      }
      return TRUE;
    case IDC_LIST:
      if (code == LBN_SELCHANGE) OnSelChange();
      if (code == LBN_DBLCLK) list.GetCurSel() >= 0 ? (void)OnAdvanced() : (void)0;
      return TRUE;
    default:
      break;
  }
  return CMainDialog::OnCommand(wParam, lParam);
}

void CMainDst::OnContextMenu(HWND hwnd, POINT pt) {
  if (!list_side_) {
    // Over a settings page: the menu of the targets under the header.
    SendMessage(WM_COMMAND, MAKEWPARAM(IDC_HEADER, STN_CLICKED), 0);
    return;
  }
  // The callback can change the selection, so this comes before the states of the menu entries are
  // read.
  pt = list_page::ContextMenuPoint(this, list, hwnd, pt, [this](int row) {
    list.SetCurSel(row);
    OnSelChange();
  });
  // The entries take their state from the buttons, so the menu offers what the page offers.
  auto state = [this](UINT button) { return list_page::ButtonMenuState(this, button); };
  HWND child = list_page::HelpControlAt(this, pt);
  HMENU menu = CreatePopupMenu();
  AppendMenu(menu, MF_STRING | state(IDC_ADD), IDC_ADD, "Add");
  AppendMenu(menu, MF_STRING | state(IDC_REMOVE), IDC_REMOVE, "Remove");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING | (child ? MF_ENABLED : MF_GRAYED), ID_CONTEXT_HELP, "Help");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING | state(IDC_ADVANCED), IDC_ADVANCED, "Details...");
  list_page::TrackContextMenu(this, menu, pt, ID_CONTEXT_HELP, child, TargetPageHelp());
}

// The splitter is asked first, then the list's icon requests, the tabs of an open settings page
// and the property rows. Until the sender is known from the header, no field beyond it may be
// read, as other controls send other structures.
BOOL CMainDst::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* n = reinterpret_cast<CTRLLIST_NOTIFY*>(lParam);
  if (n) {
    RECT rc;
    GetClientRect(&rc);
    if (split.Notice(n->hdr, rc.right - rc.left, rc.bottom - rc.top, list_page::kPanesTop)) {
      *result = 0;
      return TRUE;
    }
  }
  if (n && n->hdr.idFrom == IDC_LIST && n->hdr.code == kNotifyRowIcon) {
    // The row's target gives its own icon; without one the page's own stands in.
    auto* ask = reinterpret_cast<ListIconNotify*>(lParam);
    auto* row = static_cast<CDestListItem*>(ask->row);
    HICON icon = nullptr;
    // Each link is tested, since a row may lack its item and an item its target. The icon stays
    // null then, and the page's own is used.
    if (row && row->item && row->item->target) row->item->target->GetIcon(&icon);
    *ask->icon = icon ? icon : list_look::MakeRowIcon(list_look::RowIcon::Target);
    *result = 0;
    return TRUE;
  }
  if (n && n->hdr.idFrom == CBaseDialog::kTabId && n->hdr.code == 0) {
    // A tab of the open page: the page of that tab replaces it.
    tab_ = int(n->value);
    // Posted and not called: the notice comes from a tab control inside the page that OnAdvanced
    // destroys, and that control must finish first.
    PostMessage(WM_COMMAND, IDC_ADVANCED);
    *result = 0;
    return TRUE;
  }
  if (n && n->hdr.idFrom == IDC_PROPERTIES) {
    list_page::PropertyNotice(
        properties, *n,
        [this] {
          // Loads by the current selection, so nothing happens if no row with an item is selected.
          if (auto* item = DocItem(list.GetCurSel())) LoadProperties(item->target);
        },
        [this](const char* help) { helpBox.SetText(help); });
    *result = 0;
    return TRUE;
  }
  return CMainDialog::OnNotify(wParam, lParam, result);
}

// Keeps the page in step with the document. The hints that close a settings page send IDCANCEL
// rather than destroy the window, so the page stores its place and the list side returns.
void CMainDst::OnDocumentUpdate(int hint, void* object) {
  (void)object;
  switch (hint) {
    case tv3app::HINT_CLOSE_SETUP:
      if (settings_ && settings_->m_hWnd) settings_->SendMessage(WM_COMMAND, IDCANCEL);
      break;
    case VIEWHINT_PAGE_RETURN:
      PageReturned();
      break;
    case tv3app::HINT_HELP:
      ShowPageHelp(m_hWnd, SettingsHelpTopic(kTargetHelpTopic, SettingsPage() ? open_tab_ : -1));
      break;
    case tv3app::HINT_TARGETS_CHANGED:
      RebuildList(list.GetCurSel());
      break;
    case tv3app::HINT_REBUILD_TARGETS:
      // The items go: a settings page over one of them closes first.
      if (settings_ && settings_->m_hWnd) settings_->SendMessage(WM_COMMAND, IDCANCEL);
      list.Clear();
      last_selected_ = -1;
      properties.Clear();
      // With -1 the first target is selected, if the document has one.
      RebuildList(-1);
      break;
    case tv3app::HINT_CLEARING:
      properties.Clear();
      helpBox.SetText(kDescriptionHeading);
      break;
    default:
      break;
  }
}

// Child windows still exist while WM_DESTROY is handled, so the splitter can keep its layout and
// the rows can be let go before the base class finishes.
void CMainDst::OnDestroy() {
  split.Keep();
  if (settings_ && settings_->m_hWnd) settings_->DestroyWindow();
  properties.Clear();
  CMainDialog::OnDestroy();
}

// ---- the main view's pages

namespace {
// Fits a page dialog to the interface the main view works with and owns it. The dialog must not be
// null, as the methods use it untested.
class PageHost : public tv3app::ViewPage {
 public:
  explicit PageHost(std::unique_ptr<CMainDialog> page) : page_(std::move(page)) {}
  ~PageHost() override {
    // The window is destroyed while the dialog object behind it still exists; the member itself is
    // released after this body.
    if (page_->m_hWnd) page_->DestroyWindow();
  }
  void Resize(int cx, int cy) override { page_->OnResize(cx, cy); }
  void Update(int hint, void* object) override { page_->OnDocumentUpdate(hint, object); }
  CWnd* Window() override { return page_.get(); }
  void EngineNotice(uint32_t, LPARAM) override {
    // The convert page alone acts on engine notices. For the others the cast gives null and the
    // notice is dropped.
    if (auto* convert = dynamic_cast<CMainConvert*>(page_.get()); convert && convert->m_hWnd)
      convert->OnEngineNotice();
  }

 private:
  std::unique_ptr<CMainDialog> page_;
};
}  // namespace

// Builds the page a hint asks for, wrapped in a PageHost. Null means either that the hint names no
// page or that the window could not be created, in which case the dialog is released on return.
std::unique_ptr<tv3app::ViewPage> MakeMainPage(int hint, CWnd* view, tv3app::CVantiroDoc* doc,
                                               tv3app::CMainFrame* frame) {
  PageContext ctx;
  ctx.doc = doc;
  ctx.jm = doc ? doc->JobMgr() : nullptr;
  ctx.frame = frame;
  // The option that shows the advanced settings on the main pages too.
  ctx.all_properties =
      tv3app::CVantiroCfgMgr::GetValue(tv3app::CVantiroCfgMgr::kAdvancedInBasicView, 0) != 0;
  // A page made again opens the settings page that was open when it went, at its tab.
  auto reopen = [](CMainDialog* page, const SettingsPageRecord& record) {
    if (!record.open) return;
    // The options are set before the command is sent, because SendMessage runs the page's handler
    // at once. The same command constant serves the source and the target page, so both must give
    // their Advanced button the same id.
    page->SetOption1(record.tab);
    page->SetOption2(5);
    page->SendMessage(WM_COMMAND, CMainSrc::IDC_ADVANCED);
  };
  if (hint == tv3app::HINT_SHOW_SOURCES) {
    auto page = std::make_unique<CMainSrc>(ctx, view);
    if (!page->CreatePage(view)) return nullptr;
    reopen(page.get(), SourceSettingsRecord());
    return std::make_unique<PageHost>(std::move(page));
  }
  if (hint == tv3app::HINT_SHOW_TARGETS) {
    auto page = std::make_unique<CMainDst>(ctx, view);
    if (!page->CreatePage(view)) return nullptr;
    // The record is filled by OnAdvanced and cleared by PageReturned, so a page that went with its
    // settings closed comes back showing the list.
    reopen(page.get(), TargetSettingsRecord());
    return std::make_unique<PageHost>(std::move(page));
  }
  if (hint == tv3app::HINT_SHOW_CONVERT) {
    // The convert page has no settings record, so nothing is opened again here.
    auto page = std::make_unique<CMainConvert>(ctx, view);
    if (!page->CreatePage(view)) return nullptr;
    return std::make_unique<PageHost>(std::move(page));
  }
  return nullptr;
}

}  // namespace tv3pages
