// The filter pages: chain editing common to the four pages, then the video pages' pictures
// and the audio pages' sound.
#include "tv3pages/filter_pages.h"

#include <algorithm>
#include <filesystem>

#include "tv3app/message_output.h"
#include "tv3pages/page_services.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;
using tv3app::CFltInfoItem;

namespace tv3pages {

namespace {
constexpr int kAudioPreviewGroup = 1904;

// The filter tree's column: a quarter of the page, and never narrower than the two buttons
// side by side under it.
int TreeWidth(int cx) {
  // OnResize sets two 90-wide buttons 94 apart, 184 in all, which fits in 188. A page 1000 wide
  // gives a tree of 250; one 600 wide would give 150 and is raised to 188.
  return std::max(188, cx / 4);
}

// The runner sits in a function-local static, built on first use, so it can be set at any point of
// start-up. OnAdd and OnSavePreset test it and do nothing while it is empty.
FilterPresetRunner& Runner() {
  static FilterPresetRunner r;
  return r;
}

// The tree calls this with the object pointer that FillFilterTree stored for the item. A null
// object, an item without a filter or a failing GetDescription gives an empty label.
std::string FilterName(void* object) {
  auto* f = static_cast<CFltInfoItem*>(object);
  VNTPresetInfo info{};
  if (f && f->Filter() && f->Filter()->GetDescription(&info) == 0) {
    // The last byte is forced to zero because a name may fill its whole field.
    info.name[sizeof info.name - 1] = 0;
    return info.name;
  }
  return std::string();
}

std::string FileNameOf(CVNTSrcModule* source) {
  char name[260] = {};
  source->GetName(name, sizeof name);
  return std::filesystem::path(name).filename().string();
}

// The help box falls back to this heading when the selection changes, and OnNotify appends the
// selected parameter's text to it.
const char* const kDescription = "Description:\r\n";

// Runs under a wait cursor for its lifetime.
struct WaitCursor {
  WaitCursor() { BeginWaitCursor(); }
  // Ending in the destructor restores the cursor on each early return of the long-running
  // handlers.
  ~WaitCursor() { EndWaitCursor(); }
};
}  // namespace

// One set of values shared by all filter pages: label widths, the saved source index and whether
// the preview window was open. It outlives a page, so the next one opens the way the last was
// left.
FilterPageHooks& FilterHooks() {
  static FilterPageHooks h;
  return h;
}

void SetFilterPresetRunner(FilterPresetRunner runner) {
  Runner() = std::move(runner);
}

// ---- the common part

CFilterPage::CFilterPage(int kind, const PageContext& context, tv3app::CSrcDocModule* source_item,
                         tv3app::CDstDocModule* target_item, CWnd* parent)
    : CBaseDialog(0, parent),
      kind_(kind),
      ctx_(context),
      src_(source_item),
      dst_(target_item),
      label_width_setting_(kind == 0 ? 15 : 11),
      tree_split_setting_(kind == 0 ? 13 : 10),
      list_split_setting_(kind == 0 ? 12 : 9) {
  // The video list is replaced at once for an audio page. Either way properties is set before
  // OnInitDialog creates its window.
  properties = std::make_unique<CVideoCtrlList>();
  if (kind != 0) properties = std::make_unique<CAudioCtrlList>();
  document = context.doc;
  template_.style = WS_CHILD | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 460;
  template_.cy = 300;
  const char* title = kind == 0 ? "Details: video filters" : "Details: audio filters";
  // Positions here are dialog units and hold until the first OnResize. The statics IDC_PROP_AREA
  // and IDC_PICTURE_AREA are placeholders, hidden once the dialog is up. Buttons that need a
  // filter start disabled, and UpdateButtons turns them on.
  template_.items = {
      {CVantirTabCtrl::kClassName, "Setup\nVideo filters\nAudio filters", int(kTabId), 0, 0, 0, 0,
       460, 12},
      {WC_STATIC, title, int(IDC_TITLE), SS_LEFT, 0, 0, 14, 460, 10},
      {WC_STATIC, "", int(IDC_TITLE2), SS_LEFT, 0, 0, 24, 460, 4},
      {WC_STATIC, "Filters", 1, SS_LEFT, 0, 4, 30, 120, 10},
      {WC_TREEVIEW, "", int(IDC_TREE), TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, 4, 40, 120,
       190},
      {WC_BUTTON, "Add...", int(IDC_ADD), BS_PUSHBUTTON | WS_TABSTOP, 0, 4, 234, 58, 14},
      {WC_BUTTON, "Remove", int(IDC_REMOVE), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 66, 234,
       58, 14},
      {WC_BUTTON, "Remove all", int(IDC_REMOVE_ALL), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 4,
       250, 58, 14},
      {WC_BUTTON, "Save preset...", int(IDC_SAVE_PRESET), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED,
       0, 66, 250, 58, 14},
      {WC_BUTTON, "Up", int(IDC_UP), BS_PUSHBUTTON | WS_DISABLED, 0, 4, 266, 20, 20},
      {WC_BUTTON, "Down", int(IDC_DOWN), BS_PUSHBUTTON | WS_DISABLED, 0, 28, 266, 20, 20},
      {WC_BUTTON, "Close", int(kCloseId), BS_PUSHBUTTON | WS_TABSTOP, 0, 396, 282, 60, 14},
      {WC_BUTTON, "x", IDCANCEL, BS_PUSHBUTTON, 0, 446, 14, 12, 12},
      {TRACKBAR_CLASS, "", int(IDC_SLIDER), TBS_AUTOTICKS | WS_TABSTOP, 0, 130, 160, 240, 16},
      {WC_STATIC, kind == 0 ? "Sample video:" : "Sample audio:", kind == 0 ? 1584 : 1918, SS_LEFT,
       0, 130, 180, 60, 10},
      {WC_COMBOBOX, "", int(IDC_SOURCES), CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 192, 178,
       180, 80},
      {WC_STATIC, "", int(IDC_PROP_AREA), SS_LEFT, 0, 130, 196, 326, 44},
      {WC_EDIT, kDescription, int(IDC_HELP_BOX), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 130,
       244, 326, 34},
  };
  if (kind == 0) {
    template_.items.push_back({WC_STATIC, "Unfiltered", 1560, SS_LEFT, 0, 130, 30, 100, 10});
    template_.items.push_back({WC_STATIC, "Filtered", 1570, SS_LEFT, 0, 250, 30, 100, 10});
    template_.items.push_back(
        {WC_STATIC, "", int(CFilterVideo::IDC_PICTURE_AREA), SS_LEFT, 0, 130, 40, 326, 116});
    template_.items.push_back({WC_BUTTON, "Preview window", int(CFilterVideo::IDC_PREVIEW_WINDOW),
                               BS_AUTOCHECKBOX | BS_PUSHLIKE | WS_TABSTOP, 0, 376, 160, 80, 14});
    template_.items.push_back(
        {WC_STATIC, "", int(CFilterVideo::IDC_ZOOM_BAR), SS_LEFT, 0, 300, 160, 72, 14});
  } else {
    template_.items.push_back(
        {WC_BUTTON, "Preview", kAudioPreviewGroup, BS_GROUPBOX, 0, 130, 30, 326, 124});
    template_.items.push_back({WC_STATIC, "Position", 1905, SS_LEFT, 0, 136, 146, 60, 10});
    template_.items.push_back({WC_STATIC, "Play time", 1906, SS_LEFT, 0, 136, 44, 60, 10});
    template_.items.push_back({WC_COMBOBOX, "", int(CFilterAudio::IDC_PLAY_TIME),
                               CBS_DROPDOWNLIST | WS_TABSTOP, 0, 200, 42, 80, 60});
    template_.items.push_back({WC_BUTTON, "Play unfiltered", int(CFilterAudio::IDC_PLAY_UNFILTERED),
                               BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 136, 62, 80, 14});
    template_.items.push_back({WC_BUTTON, "Play filtered", int(CFilterAudio::IDC_PLAY_FILTERED),
                               BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 220, 62, 80, 14});
  }
}

CFilterPage::~CFilterPage() {
  if (m_hWnd) DestroyWindow();
}

BOOL CFilterPage::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

BOOL CFilterPage::OnInitDialog() {
  CBaseDialog::OnInitDialog();
  // The tree is the one template control the page cannot do without: its failure ends the dialog,
  // and the derived OnInitDialog stops when this returns FALSE.
  if (!tree.SubclassDlgItem(IDC_TREE, this)) {
    EndDialog(-1);
    return FALSE;
  }
  helpBox.SubclassDlgItem(IDC_HELP_BOX, this);
  tree.objectName = &FilterName;
  tree.dropHost = this;
  tree.emptyText = IsVideo() ? "No video filter chosen. Add chooses one."
                             : "No audio filter chosen. Add chooses one.";
  // The property list takes the rectangle of the hidden placeholder, converted from screen to
  // client coordinates. The 10 by 10 default applies if the placeholder is absent.
  RECT area{0, 0, 10, 10};
  if (CWnd* group = GetDlgItem(IDC_PROP_AREA)) {
    group->GetWindowRect(&area);
    ScreenToClient(&area);
    group->ShowWindow(SW_HIDE);
  }
  if (!properties->Create(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_BORDER | WS_TABSTOP, area,
                          this, IDC_PROPERTIES)) {
    EndDialog(-1);
    return FALSE;
  }
  properties->emptyText = "No parameters.";
  slider.SubclassDlgItem(IDC_SLIDER, this);
  sources.SubclassDlgItem(IDC_SOURCES, this);
  helpBox.SetText(kDescription);
  return TRUE;
}

// Row 0 is the built-in sample with null data, and the document's sources follow. Callers
// therefore read the item data as a source entry from row 1 on. The rows hold addresses of the
// document's own entries, which must stay in place while the list is in use.
void CFilterPage::FillSources(unsigned empty_text, bool need_video) {
  sources.ResetContent();
  const int first = sources.AddString(empty_text == 61237 ? "Sample image" : "Sample sound");
  sources.SetItemData(first, 0);
  if (!ctx_.doc) return;
  for (const auto& item : ctx_.doc->Sources()) {
    CVNTSrcModule* s = item.source;
    // Stream 0 is video and stream 1 audio; a source that cannot play or lacks the needed stream
    // gets no row.
    if (!s || !s->CanPlay() || !s->HasStream(need_video ? 0 : 1)) continue;
    const int row = sources.AddString(FileNameOf(s).c_str());
    sources.SetItemData(row, reinterpret_cast<DWORD_PTR>(&item));
  }
}

// A filter's record belongs to its top-level item, so a selected child is first traced up to its
// root. Null comes back for no item or for an item without a record.
CFltInfoItem* CFilterPage::RecordOf(HTREEITEM item) const {
  if (!item) return nullptr;
  // Climb to the filter's own item.
  for (HTREEITEM parent = tree.GetParentItem(item); parent; parent = tree.GetParentItem(item))
    item = parent;
  CTreeItem* r = tree.FindRecord(item);
  return r ? static_cast<CFltInfoItem*>(r->object) : nullptr;
}

CVNTFltModule* CFilterPage::SelectedFilter() const {
  CFltInfoItem* r = RecordOf(tree.m_hWnd ? tree.GetSelectedItem() : nullptr);
  if (!r) return nullptr;
  return IsVideo() ? r->video : r->audio;
}

bool CFilterPage::Enabled(UINT id) const {
  CWnd* w = GetDlgItem(int(id));
  return w && w->IsWindowEnabled();
}

// Made for the form "if (Failed(status)) return;". Status 0 gives false and does nothing else; any
// other value is reported, the page is set to close, and the caller must leave off.
bool CFilterPage::Failed(int status) {
  if (status == 0) return false;
  Services().report_status(status);
  return CloseSoon();
}

// The close is posted, not carried out, because callers are still running inside the page's
// methods. The closing flag keeps a run of failures to one IDCANCEL. The constant true lets a
// caller chain it in a condition, as ShowPosition does.
bool CFilterPage::CloseSoon() {
  if (!closing) PostMessage(WM_COMMAND, IDCANCEL, 0);
  closing = true;
  return true;
}

// This can be called again at any time: a filter already in the tree is skipped, so after an add
// just the new one is appended, and after tree.Clear the whole chain is rebuilt in list order. The
// items store addresses of the std::list elements, which stay valid while other elements come and
// go.
void CFilterPage::FillFilterTree() {
  std::list<CFltInfoItem>* filters = src_ ? &src_->filters : dst_ ? &dst_->filters : nullptr;
  if (!filters) return;
  for (CFltInfoItem& f : *filters) {
    if ((IsVideo() ? f.video : f.audio) == nullptr) continue;
    if (!tree.FindObjectItem(&f)) tree.AddPath("", "", &f);
  }
  if (IsVideo() && dst_ && FilterCount() > 0) sources.EnableWindow(TRUE);
}

void CFilterPage::UpdateButtons() {
  const int n = FilterCount();
  auto enable = [&](UINT id, bool on) {
    if (CWnd* w = GetDlgItem(int(id))) w->EnableWindow(on);
  };
  enable(IDC_REMOVE, n > 0);
  enable(IDC_REMOVE_ALL, n > 0);
  enable(IDC_SAVE_PRESET, n > 0);
  if (!IsVideo()) enable(CFilterAudio::IDC_PLAY_FILTERED, n > 0);
  HTREEITEM sel = tree.GetSelectedItem();
  // With nothing selected these buttons go off even if the chain has filters, overriding the lines
  // above.
  if (!sel) {
    for (UINT id : {IDC_UP, IDC_DOWN, IDC_REMOVE, IDC_REMOVE_ALL, IDC_SAVE_PRESET})
      enable(id, false);
    return;
  }
  // In a chain of three, index 0 allows only Down, index 1 both and index 2 only Up. An index of
  // -1 allows neither.
  const int i = tree.IndexOfObjectItem(sel);
  enable(IDC_UP, i > 0);
  enable(IDC_DOWN, i >= 0 && i < n - 1);
}

// The order matters: OnSelectionStep first reopens the preview objects where the page needs that,
// then the properties load, and OnPictures draws last from both. A target page without a selected
// filter has nothing to load and just updates its buttons.
void CFilterPage::OnSelChanged() {
  WaitCursor wait;
  CFltInfoItem* record = RecordOf(tree.GetSelectedItem());
  CVNTFltModule* filter = record ? (IsVideo() ? record->video : record->audio) : nullptr;
  if (IsVideo() && src_ && !filter && !src_->source) return;
  if (dst_ && !filter) {
    UpdateButtons();
    return;
  }
  OnSelectionStep();
  // The step may have failed and set the page to close; the preview objects may then be missing,
  // so nothing more is loaded.
  if (closing) return;
  ShowFilterProperties(filter);
  UpdateButtons();
  OnPictures();
  helpBox.SetText(kDescription);
}

void CFilterPage::ShowFilterProperties(CVNTFltModule* filter) {
  properties->Load(filter, 2, nullptr);
  // The width the user last left is put back after each load; ClearFilterProperties is what stores
  // it. Video and audio pages use separate slots, 15 and 11.
  properties->SetLabelWidth(FilterHooks().viewSettings[label_width_setting_]);
}

void CFilterPage::ClearFilterProperties() {
  properties->ScrollToPosition(POINT{0, 0});
  // The width has to be read before the list is cleared. A negative value is not stored, so the
  // last good width survives.
  const int width = properties->GetLabelWidth();
  if (width >= 0) FilterHooks().viewSettings[label_width_setting_] = width;
  properties->Clear();
  Invalidate(TRUE);
  properties->Invalidate(TRUE);
}

void CFilterPage::OnAdd() {
  if (!Runner() || !ctx_.doc) return;
  FilterPresetRun run;
  run.kind = kind_;
  run.doc = ctx_.doc;
  run.source = src_ ? src_->source : nullptr;
  run.target = dst_ ? dst_->target : nullptr;
  run.registryName = IsVideo() ? "FltVideoDlg" : "FltAudioDlg";
  // On an audio page the cast gives null and the steps for live pictures are skipped.
  auto* video = dynamic_cast<CFilterVideo*>(this);
  const bool live = video && video->previewLive;
  // With previewLive off, ShowPosition returns at once, so no pictures are fetched while the
  // preset runner works. The old value is put back whatever the result.
  if (video) video->previewLive = false;
  const int result = Runner()(run);
  if (video) video->previewLive = live;
  if (result != IDOK) return;
  FillFilterTree();
  if (FilterCount() > 0) {
    // FillFilterTree appends new filters, so the last item is the one just added.
    tree.SelectItem(tree.GetObjectItemAt(FilterCount() - 1));
    tree.Invalidate(TRUE);
  }
  AfterAdd();
}

// The properties are cleared while the filter still exists. Then the engine drops the filter, and
// only if it agrees does the document follow. A failure closes the page before AfterChainChanged
// could reopen a preview.
void CFilterPage::RemoveSelected() {
  WaitCursor wait;
  HTREEITEM sel = tree.GetSelectedItem();
  CFltInfoItem* record = RecordOf(sel);
  if (!record) return;
  ClearFilterProperties();
  CVNTFltModule* filter = IsVideo() ? record->video : record->audio;
  int status = 0;
  if (ctx_.jm && filter && (IsVideo() || src_ || dst_)) {
    if (src_) {
      status = ctx_.jm->RemoveSourceFilter(src_->source, filter);
      if (status == 0) {
        // The tree goes before the document, because the record lives in the document's list and
        // may be freed by the next call. Setting record to null tells the code below that its item
        // is already gone.
        tree.RemoveObject(record);
        ctx_.doc->RemoveSource(src_->source, filter);
        record = nullptr;
      }
    } else if (dst_) {
      status = ctx_.jm->RemoveTargetFilter(dst_->target, filter);
      if (status == 0) {
        tree.RemoveObject(record);
        ctx_.doc->RemoveTarget(dst_->target, filter);
        record = nullptr;
      }
    }
  }
  // The tree item goes whatever the engine said; the page then closes on a failure.
  if (record) tree.RemoveObject(record);
  if (Failed(status)) return;
  if (FilterCount() == 0) {
    for (UINT id : {IDC_REMOVE_ALL, IDC_REMOVE, IDC_SAVE_PRESET})
      if (CWnd* w = GetDlgItem(int(id))) w->EnableWindow(FALSE);
    AfterRemoveEmptied();
    helpBox.SetText(kDescription);
    properties->ScrollToPosition(POINT{0, 0});
    // The repaint is posted, so it comes after this removal has finished.
    PostMessage(WM_COMMAND, ID_REPAINT, 0);
  } else {
    UpdateButtons();
  }
  AfterChainChanged();
}

void CFilterPage::OnRemove() {
  if (ctx_.confirm && tv3app::Messages().ShowMessage("Remove the selected item?",
                                                     MB_YESNO | MB_ICONQUESTION, m_hWnd) != IDYES)
    return;
  RemoveSelected();
}

void CFilterPage::OnRemoveAll() {
  auto* video = dynamic_cast<CFilterVideo*>(this);
  // While busy is set, ShowPosition, OpenPreview and OnSourceChanged return at once. Removing five
  // filters thus rebuilds the preview once at the end and not five times, and nothing is drawn
  // behind the question.
  if (video) video->busy = true;
  const bool yes =
      !ctx_.confirm || tv3app::Messages().ShowMessage("Remove all items?",
                                                      MB_YESNO | MB_ICONQUESTION, m_hWnd) == IDYES;
  if (yes) {
    WaitCursor wait;
    while (FilterCount() > 0 && !closing) {
      // RemoveSelected works on the selection, which may be empty after a removal, so the first
      // filter is then chosen.
      if (!tree.GetSelectedItem()) tree.SelectItem(tree.GetObjectItemAt(0));
      RemoveSelected();
    }
  }
  if (video) {
    video->busy = false;
    // The pictures come back whatever the answer was.
    AfterChainChanged();
  }
}

namespace {
// Gives the chain position of the filter that an item belongs to, also when the item is one of its
// children; -1 means no item.
int TopIndex(const COptionTree& tree, HTREEITEM item) {
  if (!item) return -1;
  for (HTREEITEM p = tree.GetParentItem(item); p; p = tree.GetParentItem(item)) item = p;
  return tree.IndexOfObjectItem(item);
}
}  // namespace

void CFilterPage::OnMoveUp() {
  const int i = TopIndex(tree, tree.GetSelectedItem());
  // Both the first filter (0) and no selection (-1) stop here, so i - 1 below is at least 0.
  if (i <= 0) return;
  MoveFilterTo(tree.GetObjectItemAt(i), tree.GetObjectItemAt(i - 1));
}

void CFilterPage::OnMoveDown() {
  const int i = TopIndex(tree, tree.GetSelectedItem());
  if (i < 0 || i + 1 >= FilterCount()) return;
  MoveFilterTo(tree.GetObjectItemAt(i), tree.GetObjectItemAt(i + 1));
}

// Serves the Up and Down buttons, which pass the neighbouring item as target. The engine moves the
// filter first and the document follows on success, so the two stay in the same order. One of src_
// and dst_ must be set.
void CFilterPage::MoveFilterTo(HTREEITEM dragged, HTREEITEM target) {
  WaitCursor wait;
  CFltInfoItem* record = RecordOf(dragged);
  // The record and the index are taken now, since the item handles are void after tree.Clear.
  const int to = TopIndex(tree, target);
  if (!record || to < 0 || !ctx_.jm) return;
  CVNTFltModule* filter = IsVideo() ? record->video : record->audio;
  const int status = src_ ? ctx_.jm->MoveSourceFilter(src_->source, filter, to)
                          : ctx_.jm->MoveTargetFilter(dst_->target, filter, to);
  if (Failed(status)) return;
  if (src_)
    ctx_.doc->MoveSourceFilter(src_->source, filter, to);
  else
    ctx_.doc->MoveTargetFilter(dst_->target, filter, to);
  // The tree is rebuilt from the document's reordered list. Reselecting at index to relies on the
  // moved filter ending up there: dragging A onto C in A, B, C has to give B, C, A.
  tree.Clear();
  FillFilterTree();
  if (HTREEITEM at = tree.GetObjectItemAt(to)) {
    tree.SelectItem(at);
    tree.Expand(at, TVE_EXPAND);
  }
  OnSelChanged();
}

void CFilterPage::OnSavePreset() {
  CVNTFltModule* filter = SelectedFilter();
  if (!filter || !Runner()) return;
  FilterPresetRun run;
  run.kind = kind_;
  run.save = true;
  run.doc = ctx_.doc;
  run.filter = filter;
  run.target = dst_ ? dst_->target : nullptr;
  run.registryName = IsVideo() ? "FltVideoDlg" : "FltAudioDlg";
  VNTPresetInfo info{};
  filter->GetDescription(&info);
  // Both fields are used as C strings below, so their last bytes are set to zero. As info starts
  // zeroed, a description call that writes nothing yields empty texts.
  info.name[sizeof info.name - 1] = 0;
  info.description[sizeof info.description - 1] = 0;
  run.title = std::string(info.name) + " New preset";
  run.basedOn = std::string("Preset based on") + " " + info.description;
  Runner()(run);
}

// The derived pages take their own ids first and pass the rest here. ID_START_PREVIEW and
// ID_REPAINT are posted by the pages themselves, to run after the current handler is done.
BOOL CFilterPage::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam);
  switch (id) {
    case IDC_ADD:
      OnAdd();
      return TRUE;
    case IDC_REMOVE:
      OnRemove();
      return TRUE;
    case IDC_REMOVE_ALL:
      OnRemoveAll();
      return TRUE;
    case IDC_UP:
      OnMoveUp();
      return TRUE;
    case IDC_DOWN:
      OnMoveDown();
      return TRUE;
    case IDC_SAVE_PRESET:
      OnSavePreset();
      return TRUE;
    case ID_START_PREVIEW:
      OnStart();
      return TRUE;
    case ID_REPAINT:
      Invalidate(TRUE);
      return TRUE;
    default:
      break;
  }
  return CBaseDialog::OnCommand(wParam, lParam);
}

BOOL CFilterPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr && hdr->idFrom == IDC_TREE && hdr->code == TVN_SELCHANGED) {
    OnSelChanged();
    *result = 0;
    return TRUE;
  }
  if (hdr && hdr->idFrom == IDC_PROPERTIES) {
    // The cast is valid only after the id check, since only the property list sends this larger
    // structure.
    auto* n = reinterpret_cast<CTRLLIST_NOTIFY*>(lParam);
    switch (n->hdr.code) {
      case CTRLLIST_NOTIFY_REBUILD:
        // A rebuild reloads the list from the selected filter, while the refresh codes below keep
        // the rows and update their values. The cases that can change a parameter also redraw the
        // pictures.
        ShowFilterProperties(SelectedFilter());
        OnPictures();
        break;
      case CTRLLIST_NOTIFY_REFRESH_ROW:
        properties->CommitRow(UINT(n->value));
        OnPictures();
        break;
      case CTRLLIST_NOTIFY_REFRESH_ALL:
        properties->RefreshAll();
        OnPictures();
        break;
      case CTRLLIST_NOTIFY_CHANGED:
        OnPictures();
        break;
      case CTRLLIST_NOTIFY_SELECTED:
        helpBox.SetText(
            (std::string(kDescription) + (n->value ? reinterpret_cast<const char*>(n->value) : ""))
                .c_str());
        break;
      default:
        break;
    }
    *result = 0;
    return TRUE;
  }
  return CBaseDialog::OnNotify(wParam, lParam, result);
}

BOOL CFilterPage::PreTranslateMessage(MSG* msg) {
  // Delete acts only when the tree itself has the focus, so it keeps its usual meaning in an edit
  // field. It is posted as the Remove command and thus passes the same confirmation, and a
  // disabled button blocks it too.
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_DELETE && tree.m_hWnd &&
      win::GetFocus() == tree.m_hWnd && Enabled(IDC_REMOVE)) {
    PostMessage(WM_COMMAND, IDC_REMOVE, 0);
    return TRUE;
  }
  return CBaseDialog::PreTranslateMessage(msg);
}

void CFilterPage::OnLButtonDblClk(UINT, POINT pt) {
  // On no filter, or with an empty chain, a double click adds.
  POINT at = pt;
  // The point arrives in the page's client coordinates and HitTest wants the tree's, so it goes
  // through screen coordinates.
  ClientToScreen(&at);
  tree.ScreenToClient(&at);
  UINT flags = 0;
  if (FilterCount() == 0 || !tree.HitTest(at, &flags)) SendMessage(WM_COMMAND, IDC_ADD, 0);
}

void CFilterPage::OnResize(int cx, int cy) {
  if (!m_hWnd || cx <= 0 || cy <= 0) return;
  // On a page of 1000 by 700 the tree is 250 wide and 568 high, and the buttons start at y 614.
  // The right column starts at x 262 and is 732 wide. There the property list runs from 380 to 600
  // and the help box from 606 to 666, just above Close at 672.
  const int top = 40, tree_w = TreeWidth(cx), buttons = 92;
  if (tree.m_hWnd) tree.MoveWindow(4, top, tree_w, std::max(40, cy - top - buttons), TRUE);
  const int bx = 4, by = cy - buttons + 6;
  auto place = [&](UINT id, int x, int y, int w, int h) {
    if (CWnd* c = GetDlgItem(int(id))) c->MoveWindow(x, y, w, h, TRUE);
  };
  place(IDC_ADD, bx, by, 90, 22);
  place(IDC_REMOVE, bx + 94, by, 90, 22);
  place(IDC_REMOVE_ALL, bx, by + 26, 90, 22);
  place(IDC_SAVE_PRESET, bx + 94, by + 26, 90, 22);
  place(IDC_UP, bx, by + 52, 44, 32);
  place(IDC_DOWN, bx + 48, by + 52, 44, 32);
  place(kCloseId, cx - 94, cy - 28, 88, 24);
  place(IDCANCEL, cx - 22, 18, 18, 18);
  place(IDC_TITLE, 0, 18, cx - 24, 16);
  place(IDC_TITLE2, 0, 34, cx + 1, 4);
  const int x = tree_w + 12, w = std::max(120, cx - x - 6);
  const int help_h = 60, list_top = cy / 2 + 30;
  // The lower limits keep sizes positive on a very small page, where the controls may overlap
  // instead.
  if (properties->m_hWnd)
    properties->MoveWindow(x, list_top, w, std::max(30, cy - list_top - help_h - 40), TRUE);
  place(IDC_HELP_BOX, x, cy - help_h - 34, w, help_h);
  // The audio page's preview box reaches to the page's right edge, whatever its width.
  if (CWnd* group = GetDlgItem(kAudioPreviewGroup)) {
    RECT r;
    group->GetWindowRect(&r);
    ScreenToClient(&r);
    group->MoveWindow(int(r.left), int(r.top), std::max(40, cx - 6 - int(r.left)),
                      int(r.bottom - r.top), TRUE);
  }
}

void CFilterPage::OnDestroy() {
  // The property list must still have its window here, because its label width is read and stored.
  ClearFilterProperties();
  CBaseDialog::OnDestroy();
}

// ---- video pages

double CFilterVideo::rememberedZoom = 0;
// Zoom and scroll are static, so they pass from one video page to the next: OnDestroy stores them
// and StartPreview applies them.
POINT CFilterVideo::rememberedScroll{0, 0};

CFilterVideo::CFilterVideo(const PageContext& context, tv3app::CSrcDocModule* source_item,
                           tv3app::CDstDocModule* target_item, CWnd* parent)
    : CFilterPage(0, context, source_item, target_item, parent) {}

CFilterVideo::~CFilterVideo() {
  // The windows that show the preview and the sample go first, then the objects themselves are
  // released.
  previewWindow.reset();
  retired_.reset();
  GiveBackPreview();
  GiveBackSample();
  if (sample_picture_) DeleteObject(sample_picture_);
}

void CFilterVideo::GiveBackPreview() {
  // The picture window is detached before Release, so it cannot draw from an object that is gone.
  // With no preview held the call has no effect beyond the detaching.
  filtered.SetSource(static_cast<CVNTPreview*>(nullptr));
  if (preview_) preview_->Release();
  preview_ = nullptr;
}

void CFilterVideo::GiveBackSample() {
  if (sample_ && unfiltered.m_hWnd) unfiltered.SetSource(static_cast<CVNTSrcModule*>(nullptr));
  if (sample_) sample_->Release();
  sample_ = nullptr;
}

BOOL CFilterVideo::OnInitDialog() {
  if (!CFilterPage::OnInitDialog()) return FALSE;
  if (!unfiltered.Create(this, IDC_UNFILTERED) || !filtered.Create(this, IDC_FILTERED)) {
    EndDialog(-1);
    return FALSE;
  }
  if (CWnd* area = GetDlgItem(IDC_PICTURE_AREA)) area->ShowWindow(SW_HIDE);
  MakePictureBar(zoomBar, this, IDC_ZOOM_BAR,
                 {{ID_ZOOM_IN, kZoomInPicture},
                  {ID_ZOOM_OUT, kZoomOutPicture},
                  {ID_ZOOM_RESET, kZoomFitPicture},
                  {ID_ZOOM_ONE, kZoomOnePicture}},
                 SIZE{kZoomPictureWidth, kZoomPictureHeight}, SIZE{kZoomButton, kZoomButton});
  tabs.SelectTab(1, FALSE);
  slider.SetPos(0);
  FillSources(61237, true);
  SetDlgItemText(IDC_TREE, "");
  // A source page has one fixed source: it becomes the selected row, but the box is disabled and
  // hidden. A target page shows the box and starts with the sample picture.
  if (src_) {
    if (src_->source) {
      const int row = sources.AddString(FileNameOf(src_->source).c_str());
      sources.SetItemData(row, reinterpret_cast<DWORD_PTR>(src_));
      sources.SetCurSel(row);
    }
    sources.EnableWindow(FALSE);
    FillFilterTree();
    if (FilterCount() > 0) tree.SelectItem(tree.GetObjectItemAt(0));
    // Without an audio stream there is nothing for the audio tab to edit, so the tab is left out.
    if (src_->source && !src_->source->HasStream(1)) tabs.SetItems("Setup\nVideo filters");
    sources.ShowWindow(SW_HIDE);
    if (CWnd* label = GetDlgItem(1584)) label->ShowWindow(SW_HIDE);
  } else {
    FillFilterTree();
    if (FilterCount() > 0) tree.SelectItem(tree.GetObjectItemAt(0));
    sources.ShowWindow(SW_SHOW);
    UseSamplePicture();
  }
  UpdateButtons();
  // Posted commands run after the dialog is fully set up, and in this order: the preview is opened
  // first, so the separate window finds it ready.
  PostMessage(WM_COMMAND, ID_START_PREVIEW, 0);
  if (FilterHooks().previewWindowOpen) PostMessage(WM_COMMAND, IDC_PREVIEW_WINDOW, 0);
  return TRUE;
}

// Sets everything that depends on the length and size of the shown source. A null source gives an
// empty timeline, a slider of one step and a picture size of 0 by 0. A failing format query closes
// the page before the slider is touched.
void CFilterVideo::SetTimeline(CVNTSrcModule* source, int position) {
  pictureSize = SIZE{0, 0};
  if (source) {
    timeline = CSrcTimeline();
    timeline.Load(source);
    VNTVideoFormat format{};
    format.stream = -1;
    const int status = source->GetVideoFormat(0, &format);
    if (status == 0) {
      pictureSize = SIZE{format.width, format.height};
    } else if (Failed(status)) {
      return;
    }
    SetSliderSteps(&slider, timeline.stepCount, false);
  } else {
    timeline = CSrcTimeline();
    SetSliderSteps(&slider, 1, false);
  }
  slider.SetPos(position);
  unfiltered.SetPictureSize(&pictureSize);
  filtered.SetPictureSize(&pictureSize);
  // The position is read back because the trackbar limits it to its range; a stored position may
  // lie beyond the new source's end.
  ShowPosition(slider.GetPos(), TRUE);
}

void CFilterVideo::ShowPosition(int position, BOOL refresh_result) {
  // Nothing is drawn while the preset runner or a removal is at work, or once the page is closing.
  // Callers can therefore ask for pictures freely.
  if (!previewLive || busy || closing) return;
  const int64_t time = timeline.TimeOf(position);
  // Without refresh_result only the unfiltered side changes and the filtered picture stays as it
  // is.
  if (refresh_result) {
    if (preview_) {
      filtered.SetSource(preview_);
      if (!filtered.ShowTime(time) && CloseSoon()) return;
    } else {
      filtered.Empty();
    }
  }
  if (src_) {
    unfiltered.SetSource(src_->source);
    if (!unfiltered.ShowTime(time)) CloseSoon();
    return;
  }
  if (sample_) {
    VNTTimeBase base{};
    sample_->GetTimeBase(&base);
    // The sample's time is the position times its frame duration, a fraction num/den. A den of 0,
    // as in the zeroed base when GetTimeBase fills nothing, gives time 0 and avoids the division.
    const int64_t d = base.duration.f[0].den;
    unfiltered.SetSource(sample_);
    if (!unfiltered.ShowTime(d ? position * base.duration.f[0].num / d : 0)) CloseSoon();
  } else if (chosen_) {
    timeline.Load(chosen_);
    unfiltered.SetSource(chosen_);
    if (!unfiltered.ShowTime(timeline.TimeOf(position))) CloseSoon();
  } else {
    unfiltered.Empty();
  }
}

void CFilterVideo::SetPosition(int position, BOOL refresh_result) {
  slider.SetPos(position);
  // Moving a trackbar by code sends no scroll message, so the pictures have to be asked for here.
  ShowPosition(position, refresh_result);
  unfiltered.Invalidate(TRUE);
  filtered.Invalidate(TRUE);
}

// Must run after preview_, sample_ or chosen_ has been replaced, since the separate window keeps
// working with what it was last given.
void CFilterVideo::HandToWindow() {
  if (!previewWindow) return;
  if (src_)
    previewWindow->SetSources(src_->source, preview_);
  else if (sample_ || chosen_)
    previewWindow->SetSources(sample_ ? sample_ : chosen_, preview_);
}

void CFilterVideo::OnStart() {
  StartPreview();
}

void CFilterVideo::StartPreview() {
  // Paints the page before the opening of the preview, which may take a while.
  UpdateWindow();
  if (src_) {
    SetTimeline(src_->source, src_->preview_position);
    OpenPreview(src_->source);
  } else {
    const int saved = FilterHooks().savedSourceIndex;
    // The saved index counts sources without the sample row, so it is one less than the box's row:
    // 0 means row 1. A value of -1 stands for the sample, which OnInitDialog has already opened,
    // and is skipped along with rows that no longer exist.
    if (saved + 1 < sources.GetCount() && saved + 1 > 0) {
      sources.SetCurSel(saved + 1);
      OnSourceChanged();
    }
  }
  for (CScrWindow* w : {&unfiltered, &filtered}) {
    w->SetZoom(rememberedZoom);
    w->ScrollToPoint(rememberedScroll);
  }
  UpdateZoomButtons();
  previewLive = true;
  ShowPosition(slider.GetPos(), TRUE);
}

// The old preview is released before a new one is opened, and the separate window gets the new one
// straight away. False means that nothing was done: no source, no engine, or a removal under way.
bool CFilterVideo::OpenPreview(CVNTSrcModule* source) {
  if (!source || busy || !ctx_.jm) return false;
  GiveBackPreview();
  preview_ = ctx_.jm->OpenFilterVideoPreview(source);
  HandToWindow();
  properties->RefreshAll();
  VNTModuleInfo info{};
  if (source->GetInfo(&info, 0) == 0 && (info.flags & VNT_MI_PLAYER_ONLY))
    slider.ShowWindow(SW_HIDE);
  return true;
}

// Shows the built-in picture run through the target's chain. The call fills sample_ as well as
// returning the preview, so both old objects are given back first. The slider is off because the
// position stays at 0.
void CFilterVideo::UseSamplePicture() {
  if (!ctx_.jm || !dst_) return;
  GiveBackPreview();
  GiveBackSample();
  chosen_ = nullptr;
  // Selecting a row by code sends no CBN_SELCHANGE, so this does not lead back into
  // OnSourceChanged.
  sources.SetCurSel(0);
  filtered.Empty();
  preview_ = ctx_.jm->OpenTargetVideoPreviewNew(&sample_, dst_->target, sample_picture_);
  if (previewWindow && (sample_ || preview_)) {
    previewWindow->SetSources(sample_, preview_);
    previewWindow->slider.EnableWindow(FALSE);
  }
  slider.EnableWindow(FALSE);
  SetTimeline(sample_, 0);
}

void CFilterVideo::OnSourceChanged() {
  if (busy || !dst_ || !ctx_.jm) return;
  GiveBackPreview();
  GiveBackSample();
  chosen_ = nullptr;
  const int sel = sources.GetCurSel();
  // Row 0, the sample, and -1, no selection, both give null here and lead to UseSamplePicture.
  auto* item =
      sel >= 1 ? reinterpret_cast<tv3app::CSrcDocModule*>(sources.GetItemData(sel)) : nullptr;
  if (item && item->source) {
    // chosen_ and preview_ are still null at this point, so the drawing inside SetTimeline just
    // empties both views. The real pictures come from ShowPosition below, once both are set.
    SetTimeline(item->source, item->preview_position);
    chosen_ = item->source;
    slider.EnableWindow(TRUE);
    preview_ = ctx_.jm->OpenTargetVideoPreview(chosen_, dst_->target);
    if (previewWindow) {
      previewWindow->SetSources(chosen_, preview_);
      previewWindow->slider.EnableWindow(TRUE);
    }
    ShowPosition(slider.GetPos(), TRUE);
  } else {
    UseSamplePicture();
  }
  properties->RefreshAll();
}

void CFilterVideo::SaveSourcePosition() {
  const int sel = sources.GetCurSel();
  auto* item =
      sel >= 1 ? reinterpret_cast<tv3app::CSrcDocModule*>(sources.GetItemData(sel)) : nullptr;
  if (item && item->source) item->preview_position = slider.GetPos();
}

void CFilterVideo::OnTogglePreviewWindow() {
  // The window may be the caller: it is destroyed now and deleted later.
  retired_.reset();
  if (previewWindow) {
    previewWindow->DestroyWindow();
    // The move leaves previewWindow null, so HandToWindow below does nothing and the next toggle
    // creates a new window.
    retired_ = std::move(previewWindow);
    FilterHooks().previewWindowOpen = false;
  } else {
    previewWindow = std::make_unique<CFilterPreview>(this, nullptr);
    if (!previewWindow->CreateWindowFor(nullptr)) {
      previewWindow.reset();
    } else {
      previewWindow->ShowWindow(SW_SHOW);
      FilterHooks().previewWindowOpen = true;
    }
  }
  tree.Invalidate(TRUE);
  HandToWindow();
}

void CFilterVideo::UpdateZoomButtons() {
  const double z = unfiltered.Zoom();
  // The limits are tested before a step: at exactly 10 or -10 one more step is still offered.
  // Reset is off at 0, the value it sets.
  zoomInEnabled = z <= 10;
  zoomOutEnabled = z >= -10;
  zoomResetEnabled = z != 0;
  if (!zoomBar.m_hWnd) return;
  for (auto [id, on] : {std::pair<UINT, bool>{ID_ZOOM_IN, zoomInEnabled},
                        {ID_ZOOM_OUT, zoomOutEnabled},
                        {ID_ZOOM_RESET, zoomResetEnabled}})
    zoomBar.SendMessage(TB_ENABLEBUTTON, WPARAM(id), MAKELPARAM(on ? 1 : 0, 0));
}

void CFilterVideo::OnZoom(UINT command) {
  // Both views get the same command, so the two pictures stay comparable at one scale.
  for (CScrWindow* w : {&unfiltered, &filtered}) {
    if (command == ID_ZOOM_IN) w->ZoomIn();
    if (command == ID_ZOOM_OUT) w->ZoomOut();
    if (command == ID_ZOOM_RESET) w->SetZoom(0);
    if (command == ID_ZOOM_ONE) w->SetZoom(1.0);
  }
  ShowPosition(slider.GetPos(), TRUE);
  UpdateZoomButtons();
}

void CFilterVideo::LayoutPictures(const RECT& area) {
  // The pictures keep the proportions of a 4:3 frame.
  const int w0 = 104, h0 = 78;
  // The two pictures share the width with a gap of 20. An area 732 wide gives 356 by 267. If it is
  // only 200 high, the height rules instead and the width becomes 200 * 104 / 78 = 266.
  int w = (area.right - area.left - 20) / 2;
  int h = w * h0 / w0;
  if (h > area.bottom - area.top) {
    h = area.bottom - area.top;
    w = h * w0 / h0;
  }
  w = std::max(w, 1);
  h = std::max(h, 1);
  unfiltered.MoveWindow(area.left, area.top, w, h, TRUE);
  filtered.MoveWindow(area.left + w + 20, area.top, w, h, TRUE);
  RECT label{};
  if (CWnd* l = GetDlgItem(1560)) {
    l->GetWindowRect(&label);
    ScreenToClient(&label);
    if (CWnd* f = GetDlgItem(1570))
      f->MoveWindow(area.left + w + 20, label.top, label.right - label.left,
                    label.bottom - label.top, TRUE);
  }
  UpdateZoomButtons();
  ShowPosition(slider.GetPos(), TRUE);
}

void CFilterVideo::OnResize(int cx, int cy) {
  CFilterPage::OnResize(cx, cy);
  if (!unfiltered.m_hWnd || cx <= 0 || cy <= 0) return;
  // The same column as in the base class, so the pictures line up with the property list below
  // them.
  const int x = TreeWidth(cx) + 12, w = std::max(120, cx - x - 6);
  const int top = 56, bottom = cy / 2 - 10;
  if (CWnd* l = GetDlgItem(1560)) l->MoveWindow(x, 40, 120, 16, TRUE);
  LayoutPictures(RECT{x, top, x + w, std::max(top + 20, bottom)});
  if (CWnd* b = GetDlgItem(IDC_PREVIEW_WINDOW)) b->MoveWindow(cx - 126, bottom + 4, 120, 22, TRUE);
  // The zoom buttons between the slider and the preview window's button.
  const int bar_w = zoomBar.m_hWnd ? 4 * kZoomButton + 4 : 0;
  if (zoomBar.m_hWnd) zoomBar.MoveWindow(cx - 130 - bar_w, bottom + 3, bar_w, kZoomButton, TRUE);
  // The slider takes what the zoom bar and the window button leave. It ends at cx - 137 - bar_w
  // when w is not held at its minimum, and the bar starts 7 further right.
  slider.MoveWindow(x, bottom + 4, std::max(40, w - 131 - bar_w), 22, TRUE);
  if (CWnd* l = GetDlgItem(1584)) l->MoveWindow(x, bottom + 32, 90, 18, TRUE);
  // A combo box's height includes its dropped list, hence 120 for a one-line control.
  sources.MoveWindow(x + 94, bottom + 30, std::max(60, w - 94), 120, TRUE);
}

void CFilterVideo::AfterAdd() {
  if (src_) {
    OpenPreview(src_->source);
  } else {
    if (FilterCount() > 0) sources.EnableWindow(TRUE);
    OnSourceChanged();
  }
  ShowPosition(slider.GetPos(), TRUE);
}

void CFilterVideo::AfterRemoveEmptied() {
  filtered.Empty();
}

void CFilterVideo::AfterChainChanged() {
  // A closing page opens nothing new. Otherwise the preview is reopened, since it was made for the
  // chain as it stood before.
  if (closing) return;
  if (src_)
    OpenPreview(src_->source);
  else
    OnSourceChanged();
  ShowPosition(slider.GetPos(), TRUE);
}

void CFilterVideo::OnSelectionStep() {
  // A source page keeps its preview when another filter is selected; a target page opens its own
  // anew.
  if (dst_) OnSourceChanged();
}

void CFilterVideo::OnPictures() {
  ShowPosition(slider.GetPos(), TRUE);
  if (previewWindow) previewWindow->ShowPosition(slider.GetPos(), TRUE);
}

BOOL CFilterVideo::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam);
  switch (id) {
    case IDC_PREVIEW_WINDOW:
      OnTogglePreviewWindow();
      return TRUE;
    case ID_ZOOM_IN:
    case ID_ZOOM_OUT:
    case ID_ZOOM_RESET:
    case ID_ZOOM_ONE:
      OnZoom(id);
      return TRUE;
    case IDC_SOURCES:
      // Other notifications of the box, such as dropping down, are taken as handled without any
      // action.
      if (HIWORD(wParam) == CBN_SELCHANGE) OnSourceChanged();
      return TRUE;
    default:
      break;
  }
  return CFilterPage::OnCommand(wParam, lParam);
}

BOOL CFilterVideo::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr && (hdr->idFrom == IDC_UNFILTERED || hdr->idFrom == IDC_FILTERED) &&
      hdr->code == CScrWindow::kNotifyScrolled) {
    // The scroll position lies directly behind the notification header. The view that did not send
    // it is moved to the same point, so both show the same part of the picture.
    const POINT at = *reinterpret_cast<const POINT*>(hdr + 1);
    (hdr->idFrom == IDC_UNFILTERED ? filtered : unfiltered).ScrollToPoint(at);
    *result = 0;
    return TRUE;
  }
  return CFilterPage::OnNotify(wParam, lParam, result);
}

void CFilterVideo::OnHScroll(UINT code, UINT, HWND bar) {
  if (bar != slider.m_hWnd) return;
  // On a target page the position belongs to the chosen source's entry and is stored with each
  // move. A source page stores its own in OnDestroy.
  if (dst_) SaveSourcePosition();
  // Pictures are fetched and filtered once, when the thumb is let go.
  if (code != TB_ENDTRACK) return;
  WaitCursor wait;
  ShowPosition(slider.GetPos(), TRUE);
  if (previewWindow) previewWindow->SetPosition(slider.GetPos(), TRUE);
}

BOOL CFilterVideo::OnMouseWheel(UINT, short delta, POINT) {
  if (!src_) return FALSE;
  // Turning the wheel towards the user goes one step forward. With 100 steps the last position is
  // 99, and a further step is swallowed without a change.
  const int next = slider.GetPos() + (delta <= 0 ? 1 : -1);
  if (next < 0 || next > timeline.stepCount - 1) return TRUE;
  slider.SetPos(next);
  ShowPosition(next, TRUE);
  if (previewWindow) previewWindow->slider.SetPos(next);
  return TRUE;
}

void CFilterVideo::OnCancel() {
  // The separate window goes and drawing stops before the base class closes the page.
  previewWindow.reset();
  previewLive = false;
  CFilterPage::OnCancel();
}

void CFilterVideo::OnDestroy() {
  // The view is read first, before the teardown takes its window away.
  rememberedZoom = unfiltered.Zoom();
  rememberedScroll = unfiltered.ScrollPosition();
  CFilterPage::OnDestroy();
  // The separate window holds preview_, so it has to go before the release. Child windows still
  // exist during WM_DESTROY, which is why the slider and the box can be read below.
  previewWindow.reset();
  GiveBackPreview();
  if (src_)
    src_->preview_position = slider.GetPos();
  else
    SaveSourcePosition();
}

// ---- audio pages

CFilterAudio::CFilterAudio(const PageContext& context, tv3app::CSrcDocModule* source_item,
                           tv3app::CDstDocModule* target_item, CWnd* parent)
    : CFilterPage(1, context, source_item, target_item, parent) {}

CFilterAudio::~CFilterAudio() {
  CloseObjects();
}

BOOL CFilterAudio::OnInitDialog() {
  if (!CFilterPage::OnInitDialog()) return FALSE;
  canPlay = FALSE;
  tabs.SelectTab(2, FALSE);
  playTimes.SubclassDlgItem(IDC_PLAY_TIME, this);
  // The order must match the table in PlayLength, which is indexed by the selected row.
  for (const char* t : {"2 seconds", "5 seconds", "10 seconds", "15 seconds"})
    playTimes.AddString(t);
  playTimes.SetCurSel(0);
  FillSources(61241, false);
  if (src_) {
    if (src_->source) {
      const int row = sources.AddString(FileNameOf(src_->source).c_str());
      sources.SetItemData(row, reinterpret_cast<DWORD_PTR>(src_));
      sources.SetCurSel(row);
      // Without a video stream the video tab is dropped, which moves the audio tab from index 2 to
      // 1. The target branch does the same when its stream 0 cannot be queried.
      if (!src_->source->HasStream(0)) {
        tabs.SetItems("Setup\nAudio filters");
        tabs.SelectTab(1, FALSE);
      }
    }
    sources.ShowWindow(SW_HIDE);
    if (CWnd* l = GetDlgItem(1918)) l->ShowWindow(SW_HIDE);
  } else {
    const int saved = FilterHooks().savedSourceIndex;
    if (saved + 1 >= 0 && saved + 1 < sources.GetCount()) sources.SetCurSel(saved + 1);
    FillFilterTree();
    if (FilterCount() > 0) tree.SelectItem(tree.GetObjectItemAt(0));
    TPIStreamFormat out{};
    if (dst_ && dst_->target && dst_->target->QueryStream(0, 0, &out) != 0) {
      tabs.SetItems("Setup\nAudio filters");
      tabs.SelectTab(1, FALSE);
    }
  }
  UpdateButtons();
  PostMessage(WM_COMMAND, ID_START_PREVIEW, 0);
  return TRUE;
}

void CFilterAudio::SetTimeline(CVNTSrcModule* source, int position) {
  if (source) canPlay = source->CanPlay();
  duration = source && source->HasDuration() ? source->GetDuration() : 0;
  if (CWnd* b = GetDlgItem(IDC_PLAY_UNFILTERED)) b->EnableWindow(canPlay);
  // Time runs at 27000000 units a second, as in PlayLength, so the slider has ten steps a second:
  // 5 seconds are 135000000 units and give 50 steps. No duration gives 0 steps.
  stepCount = static_cast<int>(duration * 10 / 27000000);
  SetSliderSteps(&slider, stepCount, false);
  slider.SetPos(position);
}

// preview_ and sample_ are held by this page and released after closing. chosen_ belongs to the
// document and is only closed. The pointers end up null, so a second call from the destructor does
// nothing.
void CFilterAudio::CloseObjects() {
  if (preview_) {
    preview_->CloseAudio();
    preview_->Release();
  }
  preview_ = nullptr;
  if (sample_) {
    sample_->CloseAudio();
    sample_->Release();
  }
  sample_ = nullptr;
  if (chosen_) chosen_->CloseAudio();
  chosen_ = nullptr;
}

// Overwrites preview_ and sample_, so callers must have released the old ones. Audio is opened
// only when both exist, and a failure leaves them for CloseObjects to close.
void CFilterAudio::OpenSample() {
  if (!ctx_.jm || !dst_) return;
  preview_ = ctx_.jm->OpenTargetAudioPreviewNew(&sample_, dst_->target);
  if (preview_ && sample_) {
    if (Failed(preview_->OpenAudio())) return;
    if (Failed(sample_->OpenAudio())) return;
  }
}

void CFilterAudio::StartPreview() {
  UpdateWindow();
  if (src_) {
    SetTimeline(src_->source, src_->preview_position);
    if (src_->source && Failed(src_->source->OpenAudio())) return;
    // The tree is filled only after the source's audio is open, because selecting an item leads
    // through OnSelChanged to OnSelectionStep, which opens the filtered preview on that source.
    FillFilterTree();
    if (FilterCount() > 0) tree.SelectItem(tree.GetObjectItemAt(0));
    UpdateButtons();
  } else {
    const int saved = FilterHooks().savedSourceIndex;
    if (saved + 1 >= 0 && saved + 1 < sources.GetCount()) sources.SetCurSel(saved + 1);
    OnSourceChanged();
  }
  tree.Invalidate(TRUE);
}

void CFilterAudio::OnSourceChanged() {
  if (!dst_ || !ctx_.jm) return;
  if (preview_) {
    const int status = preview_->CloseAudio();
    preview_->Release();
    // Each pointer is cleared before its status is looked at. A failure then leaves no stale
    // pointer for CloseObjects to release a second time.
    preview_ = nullptr;
    if (Failed(status)) return;
  }
  if (sample_) {
    const int status = sample_->CloseAudio();
    sample_->Release();
    sample_ = nullptr;
    if (Failed(status)) return;
  }
  if (chosen_) {
    CVNTSrcModule* was = chosen_;
    chosen_ = nullptr;
    if (Failed(was->CloseAudio())) return;
  }
  CVNTFltModule* filter = SelectedFilter();
  const int sel = sources.GetCurSel();
  auto* item =
      sel >= 1 ? reinterpret_cast<tv3app::CSrcDocModule*>(sources.GetItemData(sel)) : nullptr;
  if (item && item->source) {
    chosen_ = item->source;
    if (Failed(chosen_->OpenAudio())) return;
    SetTimeline(chosen_, item->preview_position);
    // With a real source the filtered preview is opened only while a filter is selected; without
    // it OnPlay(true) returns early.
    if (filter) {
      preview_ = ctx_.jm->OpenTargetAudioPreview(chosen_, dst_->target);
      if (preview_ && Failed(preview_->OpenAudio())) return;
    }
  } else if (sel == 0) {
    OpenSample();
    // OpenSample returns nothing, so a failure inside it shows in the closing flag.
    if (closing) return;
    SetTimeline(sample_, 0);
  } else {
    SetTimeline(nullptr, 0);
  }
}

int64_t CFilterAudio::PlayLength(int entry) {
  static const int seconds[5] = {2, 5, 10, 15, 60};
  // Entry 1 gives 5 * 27000000 = 135000000. No selection (-1) or an entry past the table gives 0.
  if (entry < 0 || entry > 4) return 0;
  return int64_t{seconds[entry]} * 27000000;
}

int64_t CFilterAudio::PlayStart(int position) const {
  // Scales the slider step back to time: with a duration of 1620000000 and 600 steps, position 50
  // gives 135000000, or 5 seconds. The product needs 64 bits, and 0 steps gives a start of 0.
  return stepCount ? int64_t{position} * duration / stepCount : 0;
}

// Exactly one of source and preview is set by the branches below, and the play call relies on it.
// Each early return comes before any window is disabled, so none is left that way.
void CFilterAudio::OnPlay(bool filtered) {
  const int entry = playTimes.GetCurSel();
  if (entry < 0) return;
  int64_t length = PlayLength(entry);
  int64_t start = PlayStart(slider.GetPos());
  CVNTSrcModule* source = nullptr;
  CVNTPreview* preview = nullptr;
  if (filtered) {
    preview = preview_;
    if (!preview) return;
  } else if (src_) {
    if (!src_->source || !canPlay) return;
    source = src_->source;
  } else {
    source = chosen_ ? chosen_ : sample_;
    if (!source) return;
  }
  WaitCursor wait;
  const UINT used = filtered ? IDC_PLAY_FILTERED : IDC_PLAY_UNFILTERED;
  const UINT other = filtered ? IDC_PLAY_UNFILTERED : IDC_PLAY_FILTERED;
  // The other button may have been off already, for instance with an empty chain, so its state is
  // kept and restored. The used one must have been on.
  const bool other_enabled = Enabled(other);
  for (UINT id : {used, other})
    if (CWnd* b = GetDlgItem(int(id))) b->EnableWindow(FALSE);
  CWnd* frame = ctx_.frame;
  // With the frame disabled the user cannot change or close the page during playing. It is enabled
  // again before Failed reports an error.
  if (frame) frame->EnableWindow(FALSE);
  // Returns when playing has ended.
  const int status =
      source ? source->PlayAudio(&start, &length) : preview->PlayAudio(&start, &length);
  if (frame) frame->EnableWindow(TRUE);
  if (CWnd* b = GetDlgItem(int(used))) b->EnableWindow(TRUE);
  if (CWnd* b = GetDlgItem(int(other))) b->EnableWindow(other_enabled);
  Failed(status);
}

void CFilterAudio::AfterAdd() {
  if (CWnd* b = GetDlgItem(IDC_PLAY_FILTERED)) b->EnableWindow(FilterCount() > 0);
}

void CFilterAudio::AfterRemoveEmptied() {
  if (CWnd* b = GetDlgItem(IDC_PLAY_FILTERED)) b->EnableWindow(FALSE);
  if (src_) {
    // Only the filtered side is closed; the source's own audio stays open for unfiltered playing.
    // A target page goes back to the sample instead.
    if (preview_) {
      preview_->CloseAudio();
      preview_->Release();
    }
    preview_ = nullptr;
  } else {
    sources.SetCurSel(0);
    CloseObjects();
    OpenSample();
  }
}

void CFilterAudio::OnSelectionStep() {
  if (src_) {
    if (preview_) {
      const int status = preview_->CloseAudio();
      preview_->Release();
      preview_ = nullptr;
      if (Failed(status)) return;
    }
    if (!ctx_.jm || !src_->source) return;
    // The preview is opened anew for each selection, after the old one was closed and released
    // above.
    preview_ = ctx_.jm->OpenFilterAudioPreview(src_->source);
    if (preview_ && Failed(preview_->OpenAudio())) return;
    SetTimeline(src_->source, src_->preview_position);
  } else {
    OnSourceChanged();
  }
}

BOOL CFilterAudio::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam);
  switch (id) {
    case IDC_PLAY_UNFILTERED:
      OnPlay(false);
      return TRUE;
    case IDC_PLAY_FILTERED:
      OnPlay(true);
      return TRUE;
    case IDC_SOURCES:
      if (HIWORD(wParam) == CBN_SELCHANGE) OnSourceChanged();
      return TRUE;
    case 1815:
    case 1817:
    case 1882:
      return TRUE;
    default:
      break;
  }
  return CFilterPage::OnCommand(wParam, lParam);
}

void CFilterAudio::OnHScroll(UINT, UINT, HWND bar) {
  // There are no pictures to draw, so moving the slider just stores the position; OnPlay reads the
  // slider when playing starts.
  if (bar != slider.m_hWnd || !dst_) return;
  const int sel = sources.GetCurSel();
  auto* item =
      sel >= 1 ? reinterpret_cast<tv3app::CSrcDocModule*>(sources.GetItemData(sel)) : nullptr;
  if (item && item->source) item->preview_position = slider.GetPos();
}

void CFilterAudio::OnDestroy() {
  CFilterPage::OnDestroy();
  if (src_) {
    // The status goes straight to the report and not through Failed, which would post a close to a
    // page already being destroyed.
    if (src_->source) Services().report_status(src_->source->CloseAudio());
    if (preview_) {
      preview_->CloseAudio();
      preview_->Release();
    }
    preview_ = nullptr;
    src_->preview_position = slider.GetPos();
  } else {
    CloseObjects();
  }
}

// Tab 1 opens a video page and tab 2 an audio page; any other tab, no item at all or a failed
// creation gives null. If both items are passed, the source item wins.
std::unique_ptr<CFilterPage> OpenFilterPage(int tab, const PageContext& context,
                                            tv3app::CSrcDocModule* source_item,
                                            tv3app::CDstDocModule* target_item, CWnd* parent) {
  if (!source_item && !target_item) return nullptr;
  std::unique_ptr<CFilterPage> page;
  if (tab == 1) {
    std::unique_ptr<CFilterVideo> v;
    if (source_item)
      v = std::make_unique<CFilterVideoSrc>(context.doc, source_item, parent, context);
    else
      v = std::make_unique<CFilterVideoDst>(context.doc, target_item, parent, context);
    // Filling the tree in OnInitDialog selects a filter and so asks for pictures. With the flag
    // off these requests are dropped until the page is shown.
    v->previewLive = false;
    page = std::move(v);
  } else if (tab == 2) {
    if (source_item)
      page = std::make_unique<CFilterAudioSrc>(context.doc, source_item, parent, context);
    else
      page = std::make_unique<CFilterAudioDst>(context.doc, target_item, parent, context);
  } else {
    return nullptr;
  }
  if (!page->CreatePage(parent)) return nullptr;
  page->ShowWindow(SW_SHOW);
  if (auto* v = dynamic_cast<CFilterVideo*>(page.get())) v->previewLive = true;
  return page;
}

}  // namespace tv3pages
