// The filter pages: the chain of video or audio filters of one source or one target, laid over
// the list page. The chain is edited on the engine first, then in the document, then the tree
// is rebuilt from the document. Video pages show one frame unfiltered and filtered side by
// side (and in a separate, resizable preview window); audio pages play a stretch of the
// unfiltered or filtered sound.
#pragma once

#include <memory>
#include <string>

#include "tv3app/document.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/misc_controls.h"
#include "tv3pages/option_tree.h"
#include "tv3pages/page_dialogs.h"
#include "vntkrnl/records.h"

namespace tv3pages {

// A duration the source cannot give is taken as one tick short of 24 hours.
inline constexpr int64_t kUnknownDuration = int64_t{27000000} * 86400 - 1;

// Slider positions of a previewed source and the times they stand for.
struct CSrcTimeline {
  CSrcTimeline();
  void Load(CVNTSrcModule* source);
  // The time of a slider position in ticks; 0 without a denominator.
  int64_t TimeOf(int position) const;
  int64_t Numerator() const { return timeBase.duration.f[0].num; }
  int64_t Denominator() const { return timeBase.duration.f[0].den; }

  int valid = 0;
  int64_t duration = 0;
  win::BOOL hasTimeBase = FALSE;
  int stepCount = 0;
  int outLastIndex = 0;
  int inIndex = 0;
  int64_t inPoint = -1;
  int64_t outPoint = -1;
  VNTTimeBase timeBase{};
};

// The slider settings every timeline slider takes: range 0 to steps - 1, ticks every tenth,
// line 1, page a ninth.
void SetSliderSteps(win::mfc::CSliderCtrl* slider, int steps, bool redraw);

// A picture window: shows the picture of an engine source or preview at a time, zoomed and
// scrolled. The operator scrolls it by dragging; the parent hears WM_NOTIFY code 1 with the
// new position.
class CScrWindow : public win::mfc::CWnd {
 public:
  static constexpr const char* kClassName = "Stlm.ScrWindow.1";
  enum : win::UINT { kNotifyScrolled = 1 };
  static win::BOOL RegisterClass();
  ~CScrWindow() override;
  using win::mfc::CWnd::Create;
  win::BOOL Create(win::mfc::CWnd* parent, win::UINT id);
  void SetSource(CVNTSrcModule* source);
  void SetSource(CVNTPreview* preview);
  bool HasSource() const { return source_ || preview_; }
  // Gives back the previous picture and fetches the one at the time; FALSE without a source or
  // when the fetch fails (reported).
  win::BOOL ShowTime(int64_t time);
  // Gives back the picture and shows the empty window.
  void Empty();
  bool HasPicture() const { return sample_ != nullptr; }
  // Zoom steps: n > 1 is n times, -n one n-th, 1 actual size, 0 fits the window.
  void ZoomIn();
  void ZoomOut();
  void SetZoom(double zoom);
  // The zoom step that fits the picture into the window.
  int FitStep() const;
  double Zoom() const { return zoom_; }
  void SetPictureSize(const win::SIZE* size);
  win::SIZE PictureSize() const { return picture_; }
  void ScrollToPoint(win::POINT pt);
  win::POINT ScrollPosition() const { return scroll_; }
  // The picture as the window shows it (made on demand); null when empty.
  win::HBITMAP Bitmap();

  void OnPaint() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnLButtonDown(win::UINT flags, win::POINT pt) override;
  void OnMouseMove(win::UINT flags, win::POINT pt) override;
  void OnLButtonUp(win::UINT flags, win::POINT pt) override;
  void OnDestroy() override;

 private:
  win::SIZE Shown() const;
  void DropBitmap();
  void ReleaseSample();
  CVNTSrcModule* source_ = nullptr;
  CVNTPreview* preview_ = nullptr;
  TPISample* sample_ = nullptr;
  win::HBITMAP bitmap_ = nullptr;
  double zoom_ = 0;
  win::SIZE picture_{0, 0};
  win::POINT scroll_{0, 0};
  bool dragging_ = false;
  win::POINT drag_from_{0, 0};
};

class CFilterVideo;

// The preview window's sizing rules, apart from its controls.
struct PreviewGeometry {
  int W0 = 0, H0 = 0;   // the window's size right after creation
  int w0 = 0, h0 = 0;   // one picture's size at that size
  bool stacked = true;  // pictures one above the other
  // The window rectangle after the operator dragged `side` (1 to 8) to `rect`.
  win::RECT Sizing(int side, win::RECT rect, int desktop_cx, int desktop_cy) const;
  win::SIZE MinTrack() const;
  // The two picture rectangles in the picture area, and whether they are stacked.
  bool PlacePictures(const win::RECT& area, win::RECT* first, win::RECT* second) const;
};

class CFilterPreview : public sui::CSUIDialog {
 public:
  enum : win::UINT {
    IDC_SLIDER = 1022,
    IDC_AREA = 1567,
    IDC_STACK_AREA = 1548,
    IDC_ONE_PICTURE = 1547,
    IDC_ZOOM_BAR = 1877,
    IDC_LAYOUT_BAR = 1878,
    IDC_LABEL_FILTERED = 1819,
    IDC_CORNER = 1835,
    ID_APPLY_LAYOUT = 1003,
    ID_TOGGLE_LAYOUT = 1883,
  };
  CFilterPreview(CFilterVideo* owner, win::mfc::CWnd* parent);
  ~CFilterPreview() override;
  win::BOOL CreateWindowFor(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { OnClose(); }
  void SetSources(CVNTSrcModule* source, CVNTPreview* preview);
  void SetPosition(int position, win::BOOL refresh_result);
  void ShowPosition(int position, win::BOOL refresh_result);
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnGetMinMaxInfo(win::MINMAXINFO* info) override;
  void OnHScroll(win::UINT code, win::UINT pos, win::HWND bar) override;
  void OnClose() override;
  void OnDestroy() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
  void OnToggleLayout();
  void OnApplyLayout();

  CScrWindow unfiltered, filtered;
  win::mfc::CSliderCtrl slider;
  PreviewGeometry geometry;
  int frameCount = 0;
  win::SIZE pictureSize{0, 0};
  win::RECT firstRect{}, secondRect{};
  CDialogToolBarCtrl zoomBar, layoutBar;

  // Remembered across windows: the unfiltered picture's zoom and scroll position.
  static double rememberedZoom;
  static win::POINT rememberedScroll;

 private:
  void Zoom(win::UINT command);
  // Zoom in, out and reset are enabled as far as the unfiltered picture can go.
  void UpdateZoomButtons();
  CFilterVideo* owner_;
  CVNTSrcModule* source_ = nullptr;
  CVNTPreview* preview_ = nullptr;
  win::DialogTemplate template_;
  // Distances of the slider and the areas to the right and bottom edges.
  int area_right_ = 0, stack_bottom_ = 0, slider_bottom_ = 0, zoom_bottom_ = 0, layout_right_ = 0,
      layout_bottom_ = 0;
  bool measured_ = false;
};

// What the filter pages need of the program besides the engine.
struct FilterPageHooks {
  // The settings record's flag: the preview window is open.
  bool previewWindowOpen = false;
  win::RECT previewWindowRect{};
  // The preview window's stored layout: 1 one above the other.
  int previewLayout = 0;
  // The row last selected on the source page.
  int savedSourceIndex = -1;
  int viewSettings[17] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};
FilterPageHooks& FilterHooks();

// A run of the preset dialog for filters: open (apply with multiple selection) or save.
struct FilterPresetRun {
  int kind = 0;  // 0 video, 1 audio
  bool save = false;
  tv3app::CVantiroDoc* doc = nullptr;
  CVNTSrcModule* source = nullptr;
  CVNTDstModule* target = nullptr;
  CVNTFltModule* filter = nullptr;  // the filter saved
  std::string registryName, title, basedOn;
};
// IDOK when presets were applied or saved. Without one the pages add nothing.
using FilterPresetRunner = std::function<int(const FilterPresetRun&)>;
void SetFilterPresetRunner(FilterPresetRunner runner);

// The common part of the four pages: the chain in the tree, its editing and the property list.
class CFilterPage : public CBaseDialog, public CFilterDropHost {
 public:
  enum : win::UINT {
    IDC_TITLE = 1035,
    IDC_TITLE2 = 1898,
    IDC_ADD = 1024,
    IDC_REMOVE = 1025,
    IDC_REMOVE_ALL = 1026,
    IDC_SAVE_PRESET = 1895,
    IDC_UP = 1009,
    IDC_DOWN = 1010,
    IDC_TREE = 1546,
    IDC_SLIDER = 1022,
    IDC_SOURCES = 1888,
    IDC_PROP_AREA = 1018,
    IDC_HELP_BOX = 1845,
    IDC_PROPERTIES = 1842,
    ID_START_PREVIEW = 1893,
    ID_REPAINT = 1937,
  };
  // kind 0 video, 1 audio; exactly one of the items is set.
  CFilterPage(int kind, const PageContext& context, tv3app::CSrcDocModule* source_item,
              tv3app::CDstDocModule* target_item, win::mfc::CWnd* parent);
  ~CFilterPage() override;
  // The template the page is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
  win::BOOL CreatePage(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;
  void OnLButtonDblClk(win::UINT flags, win::POINT pt) override;
  void OnResize(int cx, int cy) override;
  void OnDestroy() override;

  void FillFilterTree();
  void OnAdd();
  void OnRemove();
  void OnRemoveAll();
  void RemoveSelected();
  void OnMoveUp();
  void OnMoveDown();
  void MoveFilterTo(win::HTREEITEM dragged, win::HTREEITEM target) override;
  void OnSelChanged();
  void OnSavePreset();
  void ShowFilterProperties(CVNTFltModule* filter);
  void ClearFilterProperties();
  // The filter of the page's kind of a tree item's record; null for none.
  tv3app::CFltInfoItem* RecordOf(win::HTREEITEM item) const;
  CVNTFltModule* SelectedFilter() const;
  int FilterCount() const { return tree.CountObjectItems(); }
  bool Enabled(win::UINT id) const;

  COptionTree tree;
  CReadonlyEdit helpBox;
  std::unique_ptr<CVideoCtrlList> properties;
  win::mfc::CSliderCtrl slider;
  win::mfc::CComboBox sources;
  // Set when an engine call failed and the page asked to close.
  bool closing = false;

 protected:
  bool IsVideo() const { return kind_ == 0; }
  bool IsSource() const { return src_ != nullptr; }
  // Reports a failed status and closes the page; true when it failed.
  bool Failed(int status);
  // Closes the page once the current message is done (the failure was shown already).
  bool CloseSoon();
  // What the kind's pages do around the chain editing.
  virtual void AfterAdd() {}
  virtual void AfterRemoveEmptied() {}
  virtual void AfterChainChanged() {}
  virtual void OnSelectionStep() {}
  virtual void OnPictures() {}
  virtual void OnStart() = 0;
  void FillSources(unsigned empty_text, bool need_video);
  void UpdateButtons();

  int kind_;
  PageContext ctx_;
  tv3app::CSrcDocModule* src_;
  tv3app::CDstDocModule* dst_;
  win::DialogTemplate template_;
  int label_width_setting_, tree_split_setting_, list_split_setting_;
};

class CFilterVideo : public CFilterPage {
 public:
  enum : win::UINT {
    IDC_PREVIEW_WINDOW = 1021,
    IDC_UNFILTERED = 1821,
    IDC_FILTERED = 1823,
    IDC_PICTURE_AREA = 1547,
    ID_ZOOM_IN = 1815,
    ID_ZOOM_OUT = 1817,
    ID_ZOOM_RESET = 1882,
    ID_ZOOM_ONE = 1822,
    IDC_ZOOM_BAR = 1877,
  };
  static constexpr int kZoomButton = 23;
  CFilterVideo(const PageContext& context, tv3app::CSrcDocModule* source_item,
               tv3app::CDstDocModule* target_item, win::mfc::CWnd* parent);
  ~CFilterVideo() override;
  win::BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnDestroy() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void OnHScroll(win::UINT code, win::UINT pos, win::HWND bar) override;
  win::BOOL OnMouseWheel(win::UINT flags, short delta, win::POINT pt) override;
  void OnResize(int cx, int cy) override;

  void SetTimeline(CVNTSrcModule* source, int position);
  void ShowPosition(int position, win::BOOL refresh_result);
  void SetPosition(int position, win::BOOL refresh_result);
  void StartPreview();
  bool OpenPreview(CVNTSrcModule* source);
  void UseSamplePicture();
  void OnSourceChanged();
  void SaveSourcePosition();
  void OnTogglePreviewWindow();
  void OnZoom(win::UINT command);
  void UpdateZoomButtons();
  void LayoutPictures(const win::RECT& area);

  CScrWindow unfiltered, filtered;
  CSrcTimeline timeline;
  win::SIZE pictureSize{0, 0};
  std::unique_ptr<CFilterPreview> previewWindow;
  bool previewLive = false;
  bool busy = false;
  CVNTPreview* Preview() const { return preview_; }
  CVNTSrcModule* ChosenSource() const { return chosen_; }
  CVNTSrcModule* SampleSource() const { return sample_; }
  bool zoomInEnabled = true, zoomOutEnabled = true, zoomResetEnabled = false;
  CDialogToolBarCtrl zoomBar;

  // Remembered across pages: the unfiltered picture's zoom and scroll position.
  static double rememberedZoom;
  static win::POINT rememberedScroll;

 protected:
  void AfterAdd() override;
  void AfterRemoveEmptied() override;
  void AfterChainChanged() override;
  void OnSelectionStep() override;
  void OnPictures() override;
  void OnStart() override;

 private:
  void GiveBackPreview();
  void GiveBackSample();
  void HandToWindow();
  CVNTPreview* preview_ = nullptr;
  CVNTSrcModule* chosen_ = nullptr;
  CVNTSrcModule* sample_ = nullptr;
  win::HBITMAP sample_picture_ = nullptr;
  std::unique_ptr<CFilterPreview> retired_;
};

class CFilterVideoSrc : public CFilterVideo {
 public:
  CFilterVideoSrc(tv3app::CVantiroDoc* doc, tv3app::CSrcDocModule* item, win::mfc::CWnd* parent,
                  const PageContext& context)
      : CFilterVideo(WithDoc(context, doc), item, nullptr, parent) {}
  static PageContext WithDoc(PageContext c, tv3app::CVantiroDoc* doc) {
    if (doc) c.doc = doc;
    return c;
  }
};

class CFilterVideoDst : public CFilterVideo {
 public:
  CFilterVideoDst(tv3app::CVantiroDoc* doc, tv3app::CDstDocModule* item, win::mfc::CWnd* parent,
                  const PageContext& context)
      : CFilterVideo(CFilterVideoSrc::WithDoc(context, doc), nullptr, item, parent) {}
};

class CFilterAudio : public CFilterPage {
 public:
  enum : win::UINT {
    IDC_PLAY_TIME = 1891,
    IDC_PLAY_UNFILTERED = 1890,
    IDC_PLAY_FILTERED = 1892,
  };
  CFilterAudio(const PageContext& context, tv3app::CSrcDocModule* source_item,
               tv3app::CDstDocModule* target_item, win::mfc::CWnd* parent);
  ~CFilterAudio() override;
  win::BOOL OnInitDialog() override;
  void OnDestroy() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  void OnHScroll(win::UINT code, win::UINT pos, win::HWND bar) override;

  void SetTimeline(CVNTSrcModule* source, int position);
  void StartPreview();
  void OnSourceChanged();
  void OnPlay(bool filtered);
  // The play length of an entry of the play-time list in ticks; 0 without one.
  static int64_t PlayLength(int entry);
  // The start of playing for a slider position.
  int64_t PlayStart(int position) const;

  int64_t duration = 0;
  int stepCount = 0;
  win::BOOL canPlay = FALSE;
  win::mfc::CComboBox playTimes;
  CVNTPreview* Preview() const { return preview_; }
  CVNTSrcModule* ChosenSource() const { return chosen_; }

 protected:
  void AfterAdd() override;
  void AfterRemoveEmptied() override;
  void OnSelectionStep() override;
  void OnStart() override { StartPreview(); }

 private:
  void CloseObjects();
  void OpenSample();
  CVNTPreview* preview_ = nullptr;
  CVNTSrcModule* chosen_ = nullptr;
  CVNTSrcModule* sample_ = nullptr;
};

class CFilterAudioSrc : public CFilterAudio {
 public:
  CFilterAudioSrc(tv3app::CVantiroDoc* doc, tv3app::CSrcDocModule* item, win::mfc::CWnd* parent,
                  const PageContext& context)
      : CFilterAudio(CFilterVideoSrc::WithDoc(context, doc), item, nullptr, parent) {}
};

class CFilterAudioDst : public CFilterAudio {
 public:
  CFilterAudioDst(tv3app::CVantiroDoc* doc, tv3app::CDstDocModule* item, win::mfc::CWnd* parent,
                  const PageContext& context)
      : CFilterAudio(CFilterVideoSrc::WithDoc(context, doc), nullptr, item, parent) {}
};

// The filter page of a settings tab (1 video filters, 2 audio filters) for a source or a
// target item, created over the list page; null for another tab or when it cannot be made.
std::unique_ptr<CFilterPage> OpenFilterPage(int tab, const PageContext& context,
                                            tv3app::CSrcDocModule* source_item,
                                            tv3app::CDstDocModule* target_item,
                                            win::mfc::CWnd* parent);

}  // namespace tv3pages
