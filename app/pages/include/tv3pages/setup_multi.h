// The source's setup tab in capture mode: a list of segments of the source, each an in and an
// out point kept on the engine, and a working pair edited with the player before it is added;
// and the dialog in which a segment is typed as text. Capture mode is application flag 0x800;
// no switch or setting of the program sets it.
#pragma once

#include <string>

#include "tv3pages/ctrl_pos_handler.h"
#include "tv3pages/setup_src.h"

namespace tv3pages {

inline constexpr uint32_t kCaptureModeFlag = 0x800;

// A typed segment: "in - out", "in + length" or "in out"; -1 for a part not given.
struct SegmentText {
  int64_t in = -1, out = -1;
};
SegmentText ParseSegment(const std::string& text, const VNTTimeBase& base, bool drop_frame);
// "in\t-\tout\t:\tlength" with "--:--:--:--" for what is unknown; the length only when in < out.
std::string SegmentLine(int64_t in, int64_t out, const VNTTimeBase& base, bool drop_frame);

class CCaptureSegmentDlg : public sui::CSUIDialog {
 public:
  enum : win::UINT { IDC_TEXT = 1996, IDC_LINE = 1993 };
  CCaptureSegmentDlg(win::mfc::CWnd* parent, int64_t in, int64_t out, const VNTTimeBase& base,
                     bool drop_frame);
  static const win::DialogTemplate& Template();
  win::BOOL OnInitDialog() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  void OnTextChanged();
  int64_t in = -1, out = -1;

 private:
  int64_t start_in_, start_out_;
  VNTTimeBase base_;
  bool drop_;
};

class CSetupMultiIOSrc : public CSetupSrc {
 public:
  enum : win::UINT {
    IDC_SEGMENTS = 1986,
    IDC_TOTAL = 1987,
    IDC_WORKING = 1993,
    IDC_ADD_SEGMENT = 1988,
    IDC_ENTER_SEGMENT = 1995,
    IDC_DELETE = 1989,
    IDC_UPDATE = 1990,
    IDC_SEGMENT_UP = 1991,
    IDC_SEGMENT_DOWN = 1992,
  };
  CSetupMultiIOSrc(const PageContext& context, tv3app::CSrcDocModule* item, win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;
  void OnResize(int cx, int cy) override;
  void SetPosition(int frame) override;
  void OnSetIn() override;
  void OnSetOut() override;

  // The line of the engine's selected pair; open when its in point is unknown.
  std::string FormatPair(bool* open = nullptr, int64_t* length = nullptr);
  void RebuildSegmentList();
  void ShowWorkingPair();
  void OnSegmentSelChange();
  void OnAddSegment();
  void OnEnterSegment();
  void OnUpdateSegment();
  void OnDeleteSegment();
  void OnSegmentMove(int by);
  void OnSegmentDblClk();
  // A key released with Shift, Ctrl and Alt held: true when it was one of the page's.
  bool OnKeyCommand(unsigned key);
  // The segment dialog; tests put their own in.
  std::function<bool(int64_t* in, int64_t* out)> enterSegment;

  win::mfc::CListBox segments, total, working;

 private:
  void SetPoint(bool in_point, int frame, bool clear_value);
  CVNTSrcModule* Source() const;
  bool drop_;
  // The page's arrangement, kept as it is resized: one handler per laid-out control; group one
  // (slider, tool bar, time edit, Go, In, Out) goes under the picture, group two (Update,
  // Delete, Up, Down) beside it.
  enum Placed {
    kPicture,
    kSlider,
    kBar,
    kTime,
    kGo,
    kIn,
    kOut,
    kSegments,
    kTotalLine,
    kWorking,
    kAdd,
    kEnter,
    kDelete,
    kUpdate,
    kUp,
    kDown,
    kPlacedCount
  };
  CCtrlPosHandler placed_[kPlacedCount];
  CCtrlPosHandlerGroup under_, beside_;
  bool arranged_ = false;
};

// The setup tab for a source: the segment page in capture mode, else the in/out page.
std::unique_ptr<CSetupSrc> MakeSetupPage(uint32_t application_flags, const PageContext& context,
                                         tv3app::CSrcDocModule* item, win::mfc::CWnd* parent);

}  // namespace tv3pages
