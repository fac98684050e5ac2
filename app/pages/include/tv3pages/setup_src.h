// The source's setup tab: its picture through the engine's player (or thumbnails), moving
// frame by frame, playing, and the in and out points that trim it. Scrub mode moves through
// the source with the slider; shuttle mode (sources whose player keeps its own position)
// makes the slider a speed control that springs back to the centre.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tv3app/document.h"
#include "tv3pages/filter_pages.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/misc_controls.h"
#include "tv3pages/page_dialogs.h"
#include "tv3pages/time_edit.h"

namespace tv3pages {

class CSetupSrc : public CBaseDialog {
 public:
  enum : win::UINT {
    IDC_PICTURE = 1021,
    IDC_SLIDER = 1022,
    IDC_IN = 1027,
    IDC_OUT = 1026,
    IDC_IN_TIME = 1811,
    IDC_IN_FRAME = 1802,
    IDC_OUT_TIME = 1813,
    IDC_OUT_FRAME = 1809,
    IDC_SELECTED_TIME = 1815,
    IDC_SELECTED_FRAMES = 1810,
    IDC_SELECTED_LABEL = 1927,  // the row of the selection's length, under In and Out
    IDC_TIME_EDIT = 1805,
    IDC_FRAME_EDIT = 1814,
    IDC_TOTAL_TIME = 1923,
    IDC_TOTAL_FRAMES = 1818,
    IDC_GO = 1984,
    ID_PLAY = 1004,
    ID_STOP = 1005,
    ID_JUMP_BACK = 1878,
    ID_PREVIOUS = 32797,
    ID_NEXT = 1880,
    ID_JUMP_FORWARD = 1881,
    ID_GO_TO_IN = 1919,
    ID_START_PAGE = 1893,
    kPlayTimer = 4096,
    kRepeatNext = 4097,
    kRepeatPrevious = 4098,
    kStatusTimer = 4100,
    // The transport tool bar takes the place (and the number) of its placeholder.
    IDC_TOOL_BAR = 1877,
  };
  CSetupSrc(const PageContext& context, tv3app::CSrcDocModule* item, win::mfc::CWnd* parent);
  // The template the page is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
  ~CSetupSrc() override;
  win::BOOL CreatePage(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnDestroy() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void OnHScroll(win::UINT code, win::UINT pos, win::HWND bar) override;
  void OnTimer(win::UINT_PTR id) override;
  win::BOOL OnMouseWheel(win::UINT flags, short delta, win::POINT pt) override;
  void OnLButtonUp(win::UINT flags, win::POINT pt) override;
  void OnResize(int cx, int cy) override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;

  void LoadTimeline();
  void ShowFrameColumn();
  void OnStartPage();
  void ShowTime(int64_t time, bool seek);
  virtual void SetPosition(int frame);
  virtual void OnSetIn();
  virtual void OnSetOut();
  void OnPlay();
  void OnStop();
  void OnJumpBackward();
  void OnJumpForward();
  void StepFrame(win::UINT_PTR direction);
  void PressStep(win::UINT_PTR direction);
  void ReleaseStep();
  void OnStatusTimer();
  // The frame shown: the player's in shuttle mode, the slider's in scrub mode.
  int CurrentFrame();
  // The play speed for a shuttle position -4 to 4.
  static int ShuttleSpeed(int position);
  int64_t TimeOf(int frame) const { return timeline.TimeOf(frame); }
  int FrameOf(int64_t time) const;
  bool ButtonEnabled(win::UINT id) const;
  std::string Text(win::UINT id) const { return GetDlgItemText(int(id)); }
  bool Enabled(win::UINT id) const;
  tv3app::CSrcDocModule* Item() const { return item_; }
  // Told after the page has closed itself, so the list page can take its area back.
  std::function<void()> onClosed;

  CSrcTimeline timeline;
  win::mfc::CSliderCtrl slider;
  CScreenStatic picture;
  CTimeEditCtrl timeEdit;
  // Play, stop, jump backward, previous frame, next frame, jump forward.
  CDialogToolBarCtrl toolBar;
  bool pageReady = false;
  bool playerOpen = false;
  bool playerAttached = false;
  bool shuttleMode = false;
  bool inOutAllowed = false;
  int lastPlayMode = -1;
  int lastShuttle = -1;
  win::UINT_PTR playTimer = 0, repeatTimer = 0;
  win::UINT repeatPeriod = 0;
  uint64_t pressTick = 0;

 protected:
  void EnableButton(win::UINT id, bool on);
  void StartRepeat(win::UINT period);
  void ShowTimeColumn();
  void CloseSoon();
  void ClosePlayer();
  std::string Code(int64_t time) const;
  bool Typing() const;
  PageContext ctx_;
  tv3app::CSrcDocModule* item_;
  win::DialogTemplate template_;
  // Held around every call on the engine's player.
  std::recursive_mutex player_lock_;
  bool buttons_[6] = {true, true, true, true, true, true};
  bool closing_ = false;
  VNTModuleInfo info_{};
  win::HBITMAP shown_bitmap_ = nullptr;  // the thumbnail the picture shows
  // The arrangement the page was made with: the picture's place and margins, how far below it
  // the slider and the tool bar stand, and where the controls right of it stand from its right
  // edge. A resized page keeps it.
  struct Beside {
    int id;
    int dx;
  };
  void MeasureArrangement();
  bool measured_ = false;
  win::RECT picture0_{};
  int right_margin_ = 0, bottom_margin_ = 0, slider_gap_ = 0, bar_gap_ = 0;
  std::vector<Beside> beside_;
};

}  // namespace tv3pages
