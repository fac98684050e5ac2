// The source's setup tab: player, scrub and shuttle, in and out points.
#include "tv3pages/setup_src.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/strings.h"
#include "tpi/timecode.h"
#include "tv3pages/page_services.h"
#include "tv3pages/wizard.h"
#include "vntkrnl/vntkrnl.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// Maps a command id to its place on the tool bar. The order must match the list given to
// MakePictureBar in OnInitDialog, and PreTranslateMessage relies on it too when it asks for the
// rectangles of buttons 3 and 4. An id that is not on the bar gives -1, which callers test before
// they index buttons_.
int ButtonIndex(UINT id) {
  switch (id) {
    case CSetupSrc::ID_PLAY:
      return 0;
    case CSetupSrc::ID_STOP:
      return 1;
    case CSetupSrc::ID_JUMP_BACK:
      return 2;
    case CSetupSrc::ID_PREVIOUS:
      return 3;
    case CSetupSrc::ID_NEXT:
      return 4;
    case CSetupSrc::ID_JUMP_FORWARD:
      return 5;
    default:
      return -1;
  }
}
const char* const kNotAvailable = "N/A";

}  // namespace

CSetupSrc::CSetupSrc(const PageContext& context, tv3app::CSrcDocModule* item, CWnd* parent)
    : CBaseDialog(0, parent),
      timeEdit(context.jm && context.jm->GetOption(VNT_OPT_DROPFRAME) ? TRUE : FALSE),
      ctx_(context),
      item_(item) {
  document = context.doc;
  template_.style = WS_CHILD | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 420;
  template_.cy = 280;
  auto text = [](int id, const char* t, int x, int y, int cx, DWORD style = SS_LEFT) {
    return DialogItemTemplate{WC_STATIC, t, id, style, 0, x, y, cx, 10};
  };
  // These rectangles are the starting layout. MeasureArrangement records the gaps between them and
  // OnResize keeps those gaps; for instance the picture ends at 4 + 200 = 204 and "In" starts at
  // 216, so that button stays 12 template units to the right of the picture.
  template_.items = {
      {CVantirTabCtrl::kClassName, "Setup\nVideo filters\nAudio filters", int(kTabId), 0, 0, 0, 0,
       420, 12},
      text(1035, "Details: source", 0, 14, 420),
      text(1898, "", 0, 24, 420),
      {WC_STATIC, "", int(IDC_PICTURE), SS_LEFT, 0, 4, 30, 200, 150},
      {TRACKBAR_CLASS, "", int(IDC_SLIDER), TBS_AUTOTICKS | WS_TABSTOP, 0, 4, 184, 200, 16},
      {WC_STATIC, "", 1877, SS_LEFT, 0, 4, 204, 200, 20},
      {WC_BUTTON, "Trimming", 1856, BS_GROUPBOX, 0, 210, 30, 206, 90},
      {WC_BUTTON, "In", int(IDC_IN), BS_PUSHBUTTON | WS_TABSTOP, 0, 216, 52, 30, 14},
      {WC_BUTTON, "Out", int(IDC_OUT), BS_PUSHBUTTON | WS_TABSTOP, 0, 216, 68, 30, 14},
      text(1858, "Time", 250, 40, 70),
      text(1859, "Frame", 330, 40, 70),
      text(int(IDC_IN_TIME), "", 250, 54, 70),
      text(int(IDC_IN_FRAME), "", 330, 54, 70),
      text(int(IDC_OUT_TIME), "", 250, 70, 70),
      text(int(IDC_OUT_FRAME), "", 330, 70, 70),
      text(int(IDC_SELECTED_LABEL), "Selected", 216, 86, 32),
      text(int(IDC_SELECTED_TIME), "", 250, 86, 70),
      text(int(IDC_SELECTED_FRAMES), "", 330, 86, 70),
      {WC_BUTTON, "Clip", 1928, BS_GROUPBOX, 0, 210, 124, 206, 70},
      text(1922, "Position", 216, 136, 30),
      {WC_EDIT, "", int(IDC_TIME_EDIT), ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 250, 134, 70,
       12},
      {WC_EDIT, "", int(IDC_FRAME_EDIT), ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 330, 134, 60,
       12},
      text(1926, "Total", 216, 152, 30),
      text(int(IDC_TOTAL_TIME), "", 250, 152, 70),
      text(int(IDC_TOTAL_FRAMES), "", 330, 152, 70),
      text(1925, "frames", 392, 136, 24),
      {WC_BUTTON, "", 1929, BS_GROUPBOX, 0, 210, 198, 206, 20},
      {WC_BUTTON, "Go", int(IDC_GO), BS_PUSHBUTTON | WS_TABSTOP, 0, 360, 168, 40, 14},
      {WC_BUTTON, "Close", int(kCloseId), BS_PUSHBUTTON | WS_TABSTOP, 0, 356, 262, 60, 14},
      {WC_BUTTON, "x", IDCANCEL, BS_PUSHBUTTON, 0, 406, 14, 12, 12},
  };
}

// The window is destroyed here, while this class's members and its OnDestroy override still exist.
// Left to a base destructor, the player, timers and bitmap would not get the cleanup in OnDestroy.
CSetupSrc::~CSetupSrc() {
  if (m_hWnd) DestroyWindow();
}

BOOL CSetupSrc::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

bool CSetupSrc::Enabled(UINT id) const {
  CWnd* w = GetDlgItem(int(id));
  return w && w->IsWindowEnabled();
}

bool CSetupSrc::ButtonEnabled(UINT id) const {
  const int i = ButtonIndex(id);
  return i >= 0 && buttons_[i];
}

// Keeps the state in buttons_ as well as on the tool bar, so ButtonEnabled can answer without
// asking the control. Change a button through this method, or the two will disagree.
void CSetupSrc::EnableButton(UINT id, bool on) {
  const int i = ButtonIndex(id);
  if (i < 0) return;
  buttons_[i] = on;
  if (toolBar.m_hWnd) toolBar.SendMessage(TB_ENABLEBUTTON, WPARAM(id), MAKELPARAM(on ? 1 : 0, 0));
}

bool CSetupSrc::Typing() const {
  const HWND focus = GetFocus();
  return focus &&
         (focus == timeEdit.m_hWnd || focus == win::GetDlgItem(m_hWnd, int(IDC_FRAME_EDIT)));
}

// Rounds to the nearest frame, one frame lasting n/d time units. With n = 1001 and d = 30, time
// 100 gives (3000 + 500) / 1001 = 3, where plain division would give 2. A zero numerator gives
// frame 0 instead of a division by zero.
int CSetupSrc::FrameOf(int64_t time) const {
  const int64_t n = timeline.Numerator(), d = timeline.Denominator();
  return n ? int((time * d + n / 2) / n) : 0;
}

// Reads the drop-frame option at each call, so the labels follow the current setting. A time that
// cannot be formatted is shown as "N/A".
std::string CSetupSrc::Code(int64_t time) const {
  char buf[64] = {};
  const bool drop = ctx_.jm && ctx_.jm->GetOption(VNT_OPT_DROPFRAME);
  if (!FormatTimeCode(buf, time, timeline.timeBase.duration, drop)) return kNotAvailable;
  return buf;
}

BOOL CSetupSrc::OnInitDialog() {
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  info_ = VNTModuleInfo{};
  if (s) s->GetInfo(&info_, 0);
  // Has to be known before the tool bar is made and the timeline loaded, because both choose
  // pictures, ranges or positions by it.
  shuttleMode = (info_.flags & VNT_MI_PLAYER_ONLY) != 0;
  // Measured while the controls still stand where the template put them. After a move the recorded
  // margins and gaps would be wrong, and they are taken once only.
  MeasureArrangement();
  CBaseDialog::OnInitDialog();
  tabs.SelectTab(0, FALSE);
  slider.SubclassDlgItem(IDC_SLIDER, this);
  picture.SubclassDlgItem(IDC_PICTURE, this);
  // The area shows the thumbnails it is handed.
  picture.ModifyStyle(SS_TYPEMASK, SS_BITMAP);
  picture.ShowWindow(SW_HIDE);
  timeEdit.SubclassDlgItem(IDC_TIME_EDIT, this);
  // The tool bar is made on its placeholder's rectangle.
  MakePictureBar(toolBar, this, IDC_TOOL_BAR,
                 {{ID_PLAY, kPlayPicture},
                  {ID_STOP, kStopPicture},
                  {ID_JUMP_BACK, shuttleMode ? kShuttleBackPicture : kJumpBackPicture},
                  {ID_PREVIOUS, kPreviousPicture},
                  {ID_NEXT, kNextPicture},
                  {ID_JUMP_FORWARD, shuttleMode ? kShuttleForwardPicture : kJumpForwardPicture}});
  if (!shuttleMode)
    for (UINT id : {ID_STOP, ID_JUMP_BACK, ID_PREVIOUS}) EnableButton(id, false);
  LoadTimeline();
  // Stream 0 carries the picture and stream 1 the sound, so a source that lacks one loses that
  // filter tab.
  if (s && !s->HasStream(1))
    tabs.SetItems("Setup\nVideo filters");
  else if (s && !s->HasStream(0))
    tabs.SetItems("Setup\nAudio filters");
  if (!(info_.controls & VNT_MI_PLAY_STOP))
    for (UINT id : {ID_PLAY, ID_STOP}) EnableButton(id, false);
  // Outside shuttle mode SetPosition leaves these four alone while the flag is clear, so they stay
  // off whatever the frame.
  if (!(info_.controls & VNT_MI_POSITION_BUTTONS))
    for (UINT id : {ID_JUMP_BACK, ID_PREVIOUS, ID_NEXT, ID_JUMP_FORWARD}) EnableButton(id, false);
  // Kept as a member because SetPosition combines it with the current frame every time it updates
  // the two buttons.
  inOutAllowed = (info_.flags & VNT_MI_INOUT_POINTS) != 0;
  if (CWnd* b = GetDlgItem(IDC_IN)) b->EnableWindow(inOutAllowed);
  if (CWnd* b = GetDlgItem(IDC_OUT)) b->EnableWindow(inOutAllowed);
  if (shuttleMode) {
    for (int id : {1818, 1923, 1926, 1929}) {
      if (CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_HIDE);
    }
    if (CWnd* w = GetDlgItem(IDC_GO)) w->ShowWindow(SW_SHOW);
  } else {
    for (int id : {1929, int(IDC_GO)}) {
      if (CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_HIDE);
    }
  }
  // Posted, not called, so that the player is opened after this handler has returned. Until
  // OnStartPage sets pageReady, SetPosition moves controls without seeking and changes in the edit
  // fields are ignored.
  PostMessage(WM_COMMAND, ID_START_PAGE, 0);
  SetTimer(kStatusTimer, 250);
  return TRUE;
}

// Fills the timeline from the source and sets up the controls that depend on it. In shuttle mode
// the slider is a speed lever from -4 to 4 that rests at 0; otherwise it has one step per frame
// and starts at the position saved by OnDestroy.
void CSetupSrc::LoadTimeline() {
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  timeline = CSrcTimeline();
  timeline.Load(s);
  if (!timeline.hasTimeBase) {
    for (int id : {1802, 1809, 1810, 1818, 1814, 1859, 1925}) {
      if (CWnd* w = GetDlgItem(id)) w->EnableWindow(FALSE);
    }
  }
  if (shuttleMode) {
    slider.SendMessage(TBM_SETRANGEMIN, FALSE, LPARAM(-4));
    slider.SendMessage(TBM_SETRANGEMAX, TRUE, 4);
    slider.SetTicFreq(1);
    slider.SetLineSize(1);
    slider.SetPageSize(1);
    slider.SetPos(0);
  } else {
    // The range comes before the position, since a trackbar clamps a position to the range it has
    // at that moment.
    SetSliderSteps(&slider, timeline.stepCount, true);
    slider.SetPos(item_ ? item_->preview_position : 0);
  }
  // The field holds a pointer into this object's timeline, so timeline must be refilled in place
  // and must outlive the field's use of it.
  timeEdit.timeBase = &timeline.timeBase;
  // A negative count is raised to 0 first; cast straight to unsigned it would become a huge limit.
  timeEdit.maxFrames = unsigned(std::max(0, timeline.stepCount));
  timeEdit.SetFrames(unsigned(std::max(0, CurrentFrame())));
  ShowFrameColumn();
  ShowTimeColumn();
}

void CSetupSrc::ShowTimeColumn() {
  SetDlgItemText(IDC_IN_TIME, Code(std::max<int64_t>(0, timeline.inPoint)).c_str());
  // An out index of -1 means that the end is not known, so the out, selected and total values
  // cannot be worked out. The in time is still shown.
  if (timeline.hasTimeBase && timeline.outLastIndex == -1) {
    for (UINT id : {IDC_OUT_TIME, IDC_SELECTED_TIME, IDC_TOTAL_TIME})
      SetDlgItemText(int(id), kNotAvailable);
    return;
  }
  SetDlgItemText(IDC_OUT_TIME, Code(timeline.outPoint).c_str());
  SetDlgItemText(IDC_SELECTED_TIME,
                 Code(timeline.outPoint - std::max<int64_t>(0, timeline.inPoint)).c_str());
  SetDlgItemText(IDC_TOTAL_TIME, Code(timeline.duration).c_str());
}

void CSetupSrc::ShowFrameColumn() {
  const UINT ids[5] = {IDC_IN_FRAME, IDC_OUT_FRAME, IDC_SELECTED_FRAMES, IDC_TOTAL_FRAMES,
                       IDC_FRAME_EDIT};
  if (!timeline.hasTimeBase) {
    for (UINT id : ids) SetDlgItemText(int(id), kNotAvailable);
    return;
  }
  auto number = [](long v) { return platform::Format("%ld", v); };
  SetDlgItemText(IDC_IN_FRAME, number(timeline.inIndex).c_str());
  if (timeline.outLastIndex == -1) {
    for (UINT id : {IDC_OUT_FRAME, IDC_SELECTED_FRAMES, IDC_TOTAL_FRAMES})
      SetDlgItemText(int(id), kNotAvailable);
  } else {
    SetDlgItemText(IDC_OUT_FRAME, number(timeline.outLastIndex).c_str());
    // Both ends are kept, hence the + 1: in 10 and out 19 select 10 frames.
    SetDlgItemText(IDC_SELECTED_FRAMES,
                   number(timeline.outLastIndex - timeline.inIndex + 1).c_str());
    SetDlgItemText(IDC_TOTAL_FRAMES, number(timeline.stepCount).c_str());
  }
  SetDlgItemText(IDC_FRAME_EDIT, number(CurrentFrame()).c_str());
}

// In shuttle mode the slider holds a speed, so the frame comes from the player, and is 0 until one
// is attached. Otherwise the slider itself is the record of the current frame. May take
// player_lock_.
int CSetupSrc::CurrentFrame() {
  if (!shuttleMode) return slider.m_hWnd ? slider.GetPos() : 0;
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  int64_t at = 0;
  if (s && playerAttached) {
    std::lock_guard guard(player_lock_);
    s->GetPosition(&at);
  }
  return FrameOf(at);
}

// Runs from the message posted by OnInitDialog. It either opens the player in the picture window
// or falls back to thumbnails, then sets pageReady so that later position changes reach the
// source.
void CSetupSrc::OnStartPage() {
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  picture.ShowWindow(SW_SHOW);
  // A player that can neither play nor stop only keeps a position and draws nothing: such a
  // source is shown through its thumbnails.
  playerOpen = s && s->CanPlay() && (shuttleMode || (info_.controls & VNT_MI_PLAY_STOP));
  int64_t start = shuttleMode ? 0 : TimeOf(slider.GetPos());
  if (playerOpen) {
    VNTPlayerHook hook = nullptr;
    void* context = nullptr;
    int status;
    {
      std::lock_guard guard(player_lock_);
      status = s->OpenPlayer(picture.m_hWnd, &hook, &context);
    }
    if (status != 0) {
      VNTErrorInfo info{};
      if (s->GetErrorInfo(status, &info) == 0 && ctx_.jm) ctx_.jm->SetErrorInfo(status, &info);
      Services().report_status(status);
      // Cleared before ShowTime, which looks at playerOpen to choose between the player and a
      // thumbnail. The page thus stays usable with still pictures when the player fails to open.
      playerAttached = playerOpen = false;
      ShowTime(start, false);
    } else {
      playerAttached = true;
      if (shuttleMode) {
        std::lock_guard guard(player_lock_);
        s->GetPosition(&start);
      }
      ShowTime(start, true);
      picture.SetHook(hook, context);
    }
  } else {
    ShowTime(start, false);
  }
  pageReady = true;
}

// Closes the page through a posted cancel command, so the caller can finish its own work on this
// object first. closing_ keeps repeated failures, for example from a timer, from posting more than
// one.
void CSetupSrc::CloseSoon() {
  if (!closing_) PostMessage(WM_COMMAND, IDCANCEL, 0);
  closing_ = true;
}

// Shows a time in whichever way the page is working. With no open player it draws a thumbnail and
// ignores seek; with one, it moves the player if seek is set and otherwise does nothing. A failed
// thumbnail closes the page.
void CSetupSrc::ShowTime(int64_t time, bool seek) {
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  if (!s) return;
  if (!playerOpen) {
    RECT r{0, 0, 0, 0};
    picture.GetClientRect(&r);
    HBITMAP bitmap = nullptr;
    if (Services().report_status(s->GetThumbnail(
            std::max<int>(1, r.right), std::max<int>(1, r.bottom), &bitmap, &time)) != 0) {
      CloseSoon();
      return;
    }
    if (bitmap) {
      // The control draws the bitmap it holds: it lives until the next one replaces it.
      picture.SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
      if (shown_bitmap_ && shown_bitmap_ != bitmap) DeleteObject(shown_bitmap_);
      shown_bitmap_ = bitmap;
    }
    return;
  }
  if (seek) {
    std::lock_guard guard(player_lock_);
    s->Seek(&time);
  }
}

// The central step for nearly every move: it brings the frame into range, updates buttons, slider
// and fields, then shows the frame if the page is ready and not playing. Frames wrap at the ends:
// with 100 frames, -1 becomes 99 and 100 becomes 0.
void CSetupSrc::SetPosition(int frame) {
  if (frame < 0) frame = timeline.stepCount - 1;
  if (frame >= timeline.stepCount) frame = 0;
  // Still needed for an empty timeline: with a count of 0, frame -1 was turned into 0 - 1 = -1
  // above.
  if (frame < 0) frame = 0;
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  if (s) s->GetInfo(&info_, 0);
  if (!shuttleMode && (info_.controls & VNT_MI_POSITION_BUTTONS)) {
    EnableButton(ID_JUMP_BACK, frame != 0);
    EnableButton(ID_PREVIOUS, frame != 0);
    EnableButton(ID_NEXT, frame != timeline.stepCount - 1);
    EnableButton(ID_JUMP_FORWARD, frame != timeline.stepCount - 1);
  }
  // As unsigned numbers: an out index of -1 lies after every frame.
  if (CWnd* b = GetDlgItem(IDC_OUT))
    b->EnableWindow(inOutAllowed && unsigned(frame) >= unsigned(timeline.inIndex));
  // Together the two tests keep the in point from passing the out point. With in 10 and out 19,
  // frame 5 allows In alone, frame 12 allows both, and frame 25 allows Out alone.
  if (CWnd* b = GetDlgItem(IDC_IN))
    b->EnableWindow(inOutAllowed && unsigned(timeline.outLastIndex) >= unsigned(frame));
  if (!shuttleMode && slider.GetPos() != frame) slider.SetPos(frame);
  const HWND focus = GetFocus();
  const bool typing =
      focus && (focus == timeEdit.m_hWnd || focus == win::GetDlgItem(m_hWnd, int(IDC_FRAME_EDIT)));
  // In shuttle mode a number being typed is left alone until Go is pressed. In the other mode the
  // fields are compared before they are written, because a needless write would disturb the caret
  // and raise another change message.
  if (!(shuttleMode && typing)) {
    const std::string number = platform::Format("%ld", long(frame));
    if (timeline.hasTimeBase && Text(IDC_FRAME_EDIT) != number)
      SetDlgItemText(IDC_FRAME_EDIT, number.c_str());
    if (!timeEdit.ShowsFrames(unsigned(frame))) timeEdit.SetFrames(unsigned(frame));
  }
  // While playing, the player moves by itself and the play timer calls here just to update the
  // controls; a seek at each tick would interrupt it.
  if (!pageReady || playTimer) return;
  const int64_t time = TimeOf(frame);
  if (playerOpen && s) {
    int64_t at = -1;
    {
      std::lock_guard guard(player_lock_);
      s->GetPosition(&at);
    }
    // Skips the seek when the player is already there. In shuttle mode the call passes false and
    // so does nothing, which means that this method never moves a shuttle player.
    if (at != time) ShowTime(time, !shuttleMode);
  } else {
    ShowTime(time, false);
  }
}

// Stores the point in the timeline before calling SetPosition, which judges the In and Out buttons
// by the stored indexes. The source gets the time, while the page keeps both time and frame index.
void CSetupSrc::OnSetIn() {
  const int frame = CurrentFrame();
  timeline.inIndex = frame;
  timeline.inPoint = TimeOf(frame);
  SetDlgItemText(IDC_IN_TIME, Code(timeline.inPoint).c_str());
  SetDlgItemText(IDC_SELECTED_TIME, timeline.hasTimeBase && timeline.outLastIndex == -1
                                        ? kNotAvailable
                                        : Code(timeline.outPoint - timeline.inPoint).c_str());
  ShowFrameColumn();
  if (item_ && item_->source) Services().report_status(item_->source->SetInPoint(timeline.inPoint));
  SetPosition(frame);
}

void CSetupSrc::OnSetOut() {
  const int frame = CurrentFrame();
  timeline.outLastIndex = frame;
  // The engine's out point ends the clip: the time just after the last frame kept, so that
  // the next opening finds the same last frame.
  timeline.outPoint = TimeOf(frame + 1);
  SetDlgItemText(IDC_OUT_TIME, Code(timeline.outPoint).c_str());
  SetDlgItemText(IDC_SELECTED_TIME,
                 Code(timeline.outPoint - std::max<int64_t>(0, timeline.inPoint)).c_str());
  ShowFrameColumn();
  if (item_ && item_->source)
    Services().report_status(item_->source->SetOutPoint(timeline.outPoint));
  SetPosition(frame);
}

// Starts from the slider's frame, or from the player's own position in shuttle mode. On failure
// the buttons and timer are left as they were. Shuttle mode needs no play timer, as OnStatusTimer
// follows the player there.
void CSetupSrc::OnPlay() {
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  if (!s) return;
  int status;
  {
    std::lock_guard guard(player_lock_);
    int64_t at = 0;
    if (shuttleMode) {
      s->GetPosition(&at);
    } else {
      at = TimeOf(slider.GetPos());
      s->Seek(&at);
    }
    status = s->Play(&at);
  }
  if (status != 0) return;
  if (!shuttleMode) {
    if (playTimer) KillTimer(playTimer);
    // playTimer doubles as the flag for "playing" throughout the page, and it stays 0 if the timer
    // cannot be made.
    playTimer = SetTimer(kPlayTimer, 200) ? UINT_PTR(kPlayTimer) : 0;
    EnableButton(ID_PLAY, false);
    EnableButton(ID_STOP, true);
  }
}

void CSetupSrc::OnStop() {
  if (playTimer) KillTimer(playTimer);
  // Must be cleared before the SetPosition below, which would otherwise return before it aligns
  // the player with the start of the nearest frame.
  playTimer = 0;
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  if (playerOpen && s) {
    int64_t at = 0;
    int status;
    {
      std::lock_guard guard(player_lock_);
      status = s->Stop(&at);
      if (status == 0) s->GetPosition(&at);
    }
    if (status != 0) {
      CloseSoon();
      return;
    }
    // The lock's scope has ended by now, and the position just read brings the slider and fields
    // to where playing stopped.
    SetPosition(FrameOf(at));
  }
  if (!shuttleMode) {
    EnableButton(ID_PLAY, true);
    EnableButton(ID_STOP, false);
  }
}

// Goes back to the nearest mark before the current frame. With in 10 and out 19, presses from
// frame 25 lead to 19, then 10, then 0. Playing is stopped first, so that the slider is up to date
// and SetPosition will seek.
void CSetupSrc::OnJumpBackward() {
  if (playTimer) OnStop();
  if (shuttleMode) {
    std::lock_guard guard(player_lock_);
    // The same speed code that ShuttleSpeed gives for slider position -3, since 7 + 3 = 10.
    if (item_ && item_->source) item_->source->SetPlaySpeed(10);
    return;
  }
  const int at = slider.GetPos();
  int target = 0;
  if (timeline.outLastIndex >= 0 && timeline.outLastIndex < at)
    target = timeline.outLastIndex;
  else if (timeline.inIndex < at)
    target = timeline.inIndex;
  SetPosition(target);
}

// The mirror of OnJumpBackward: with in 10 and out 19, presses from frame 5 lead to 10, then 19,
// then the last frame. An out index of -1 is never ahead, so it is passed over. In shuttle mode
// speed 5 equals slider position 3.
void CSetupSrc::OnJumpForward() {
  if (playTimer) OnStop();
  if (shuttleMode) {
    std::lock_guard guard(player_lock_);
    if (item_ && item_->source) item_->source->SetPlaySpeed(5);
    return;
  }
  const int at = slider.GetPos();
  int target = timeline.stepCount - 1;
  if (timeline.inIndex > at)
    target = timeline.inIndex;
  else if (timeline.outLastIndex > at)
    target = timeline.outLastIndex;
  SetPosition(target);
}

// repeatTimer must already hold the timer's id. Setting a timer that exists replaces its period,
// which is how the repeat changes pace.
void CSetupSrc::StartRepeat(UINT period) {
  SetTimer(repeatTimer, period);
  repeatPeriod = period;
}

void CSetupSrc::StepFrame(UINT_PTR direction) {
  if (playTimer) OnStop();
  // SetPosition turns the step button off at its end of the clip when the source has position
  // buttons, so a held button halts there instead of wrapping round.
  if (!ButtonEnabled(direction == kRepeatPrevious ? ID_PREVIOUS : ID_NEXT)) return;
  SetPosition(CurrentFrame() + (direction == kRepeatPrevious ? -1 : 1));
  // Repeats every 200 ms for the first five seconds of the press and every 100 ms after that. A
  // single step, with no repeat running, starts no timer.
  if (repeatTimer) StartRepeat(PageNow() - pressTick <= 5000 ? 200 : 100);
}

void CSetupSrc::PressStep(UINT_PTR direction) {
  if (!ButtonEnabled(direction == kRepeatPrevious ? ID_PREVIOUS : ID_NEXT)) return;
  pressTick = PageNow();
  // With the capture the page gets the button release even when the mouse has left the tool bar;
  // without it the repeat could run on.
  SetCapture(m_hWnd);
  StepFrame(direction);
  // Set after the first step on purpose: StepFrame would otherwise start the fast repeat at once,
  // and the one-second pause that lets a short click move a single frame would be lost.
  repeatTimer = direction;
  StartRepeat(1000);
}

// Ends a held step, and is harmless without one. The last SetPosition brings controls and picture
// into line with the frame reached.
void CSetupSrc::ReleaseStep() {
  if (shuttleMode && slider.GetPos() != 0) slider.SetPos(0);
  ReleaseCapture();
  if (repeatTimer) {
    KillTimer(repeatTimer);
    repeatTimer = 0;
    repeatPeriod = 0;
    SetPosition(CurrentFrame());
  }
}

// Turns a lever position into the player's speed code: 0 gives 1, positions 1 to 4 give 3 to 6,
// and -1 to -4 give 8 to 11. Anything beyond 4 either way counts as 4.
int CSetupSrc::ShuttleSpeed(int position) {
  if (position == 0) return 1;
  if (position > 0) return 2 + std::min(position, 4);
  return 7 + std::min(-position, 4);
}

// Keeps the page in step with a shuttle player, which may change its mode without a button being
// pressed. The lock is held to the end, across OnStop and SetPosition, which take it again on this
// thread, so player_lock_ has to allow that.
void CSetupSrc::OnStatusTimer() {
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  if (!shuttleMode || !playerAttached || !s) return;
  std::lock_guard guard(player_lock_);
  int mode = 1;
  s->GetPlaySpeed(&mode);
  const HWND focus = GetFocus();
  const bool typing =
      focus && (focus == timeEdit.m_hWnd || focus == win::GetDlgItem(m_hWnd, int(IDC_FRAME_EDIT)));
  if (typing && mode != 1) {
    int64_t at = 0;
    s->Stop(&at);
  }
  // The buttons are touched on a change of mode alone. Mode 0 is treated as playing, 1 as standing
  // still and 2 to 11 as winding; single steps are offered only when standing still.
  if (mode != lastPlayMode) {
    lastPlayMode = mode;
    if (mode == 0) {
      EnableButton(ID_PLAY, false);
      EnableButton(ID_STOP, true);
      for (UINT id : {ID_JUMP_BACK, ID_JUMP_FORWARD}) EnableButton(id, true);
      for (UINT id : {ID_PREVIOUS, ID_NEXT}) EnableButton(id, false);
    } else if (mode == 1) {
      EnableButton(ID_PLAY, true);
      EnableButton(ID_STOP, false);
      for (UINT id : {ID_JUMP_BACK, ID_JUMP_FORWARD, ID_PREVIOUS, ID_NEXT}) EnableButton(id, true);
    } else if (mode >= 2 && mode <= 11) {
      EnableButton(ID_PLAY, true);
      EnableButton(ID_STOP, true);
      for (UINT id : {ID_JUMP_BACK, ID_JUMP_FORWARD}) EnableButton(id, true);
      for (UINT id : {ID_PREVIOUS, ID_NEXT}) EnableButton(id, false);
    }
  }
  // The lever is off centre but nobody is holding it, so the player is stopped and the lever put
  // back to rest.
  if (win::GetCapture() != slider.m_hWnd && slider.GetPos() != 0) {
    OnStop();
    slider.SetPos(0);
  }
  // Go counts as part of the fields because clicking it takes the focus from them; otherwise it
  // could be disabled, and the typed value overwritten, before the click is finished.
  const bool in_fields = typing || focus == win::GetDlgItem(m_hWnd, int(IDC_GO));
  if (CWnd* go = GetDlgItem(IDC_GO)) go->EnableWindow(in_fields);
  if (!in_fields) SetPosition(CurrentFrame());
}

void CSetupSrc::OnTimer(UINT_PTR id) {
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  if (id == kPlayTimer && s) {
    int64_t at = 0;
    {
      std::lock_guard guard(player_lock_);
      s->GetPosition(&at);
    }
    int frame = FrameOf(at);
    // The In button is enabled only while the last shown frame was not past the out point. Playing
    // therefore loops when it crosses the out point, but runs on if it was started beyond it, or
    // if the source takes no in and out points.
    if (timeline.outLastIndex >= 0 && frame > timeline.outLastIndex && Enabled(IDC_IN)) {
      // Playing loops from the out point back to the in point.
      frame = timeline.inIndex;
      int status;
      {
        std::lock_guard guard(player_lock_);
        status = s->Stop(&at);
      }
      if (status != 0) {
        CloseSoon();
        return;
      }
      // OnPlay starts from the slider's frame, so the slider must be moved first or playing would
      // go on from the old place.
      slider.SetPos(frame);
      OnPlay();
    }
    SetPosition(frame);
    return;
  }
  // Comparing with repeatTimer drops a tick that was already queued when the timer was killed.
  if ((id == kRepeatNext || id == kRepeatPrevious) && id == repeatTimer) {
    StepFrame(id);
    return;
  }
  if (id == kStatusTimer) OnStatusTimer();
}

// A drag sets the speed in shuttle mode and the position otherwise. During playing the player is
// stopped, moved and started again, and OnPlay finds the new place because the slider already
// holds it.
void CSetupSrc::OnHScroll(UINT, UINT, HWND bar) {
  if (bar != slider.m_hWnd) return;
  CVNTSrcModule* s = item_ ? item_->source : nullptr;
  const int position = slider.GetPos();
  if (shuttleMode) {
    if (position != lastShuttle && s) {
      lastShuttle = position;
      std::lock_guard guard(player_lock_);
      s->SetPlaySpeed(ShuttleSpeed(position));
    }
    return;
  }
  const int64_t time = TimeOf(position);
  if (!playTimer) {
    ShowTime(time, true);
  } else if (playerOpen && s) {
    int64_t at = 0;
    int status;
    {
      std::lock_guard guard(player_lock_);
      status = s->Stop(&at);
    }
    if (status == 0) {
      ShowTime(time, true);
      OnPlay();
    }
  } else {
    ShowTime(time, false);
  }
  SetPosition(position);
}

BOOL CSetupSrc::OnMouseWheel(UINT, short delta, POINT) {
  if (shuttleMode) return TRUE;
  // One frame per wheel message, whatever the size of delta. Turning the wheel towards the user
  // goes forward, and SetPosition wraps at the ends.
  SetPosition(slider.GetPos() + (delta <= 0 ? 1 : -1));
  return TRUE;
}

void CSetupSrc::OnLButtonUp(UINT, POINT) {
  if (shuttleMode && slider.GetPos() != 0) slider.SetPos(0);
  ReleaseStep();
}

BOOL CSetupSrc::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam);
  switch (id) {
    case IDC_IN:
      OnSetIn();
      return TRUE;
    case IDC_OUT:
      OnSetOut();
      return TRUE;
    case ID_PLAY:
      OnPlay();
      return TRUE;
    case ID_STOP:
      OnStop();
      return TRUE;
    case ID_JUMP_BACK:
      OnJumpBackward();
      return TRUE;
    case ID_JUMP_FORWARD:
      OnJumpForward();
      return TRUE;
    case ID_PREVIOUS:
    case ID_NEXT:
      ReleaseCapture();
      // Any held step is ended before the command is carried out, so its timer cannot add further
      // steps.
      if (repeatTimer) KillTimer(repeatTimer);
      repeatTimer = 0;
      repeatPeriod = 0;
      if (shuttleMode) {
        CVNTSrcModule* s = item_ ? item_->source : nullptr;
        if (s) {
          std::lock_guard guard(player_lock_);
          if (id == ID_NEXT)
            s->StepForward();
          else
            s->StepBackward();
        }
        SetPosition(CurrentFrame());
      } else {
        SetPosition(slider.GetPos());
      }
      return TRUE;
    case ID_GO_TO_IN:
      SetPosition(timeline.inIndex);
      return TRUE;
    case ID_START_PAGE:
      OnStartPage();
      return TRUE;
    case IDC_FRAME_EDIT:
      if (HIWORD(wParam) == EN_CHANGE && timeline.hasTimeBase && pageReady) {
        const std::string text = Text(IDC_FRAME_EDIT);
        const int frame = int(std::atol(text.c_str()));
        // Accepts the text only if it reads exactly as the number would be written: "12" passes,
        // while "", "012" and "12a" are ignored as unfinished typing. The comparison with the
        // current frame stops the page from answering its own writes to the field.
        if (platform::Format("%ld", long(frame)) == text && frame != CurrentFrame())
          SetPosition(frame);
      }
      return TRUE;
    case IDC_TIME_EDIT:
      if (HIWORD(wParam) == EN_CHANGE && pageReady) {
        int frames = 0;
        if (timeEdit.GetFrames(&frames) && frames != CurrentFrame()) SetPosition(frames);
      }
      return TRUE;
    // In shuttle mode this is where a typed position reaches the player, since SetPosition does
    // not seek there.
    case IDC_GO:
      if (shuttleMode && item_ && item_->source) {
        int frames = 0;
        if (timeEdit.GetFrames(&frames)) {
          int64_t t = TimeOf(frames);
          std::lock_guard guard(player_lock_);
          item_->source->Seek(&t);
        }
        if (CWnd* go = GetDlgItem(IDC_GO)) go->EnableWindow(FALSE);
      }
      return TRUE;
    default:
      break;
  }
  return CBaseDialog::OnCommand(wParam, lParam);
}

BOOL CSetupSrc::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr && (hdr->idFrom == 1807 || hdr->idFrom == 1816) && hdr->code == UDN_DELTAPOS) {
    const auto* ud = reinterpret_cast<const NMUPDOWN*>(lParam);
    // A negative delta steps forward. No press is being held here, so repeatTimer is normally 0
    // and StepFrame moves once per notification.
    StepFrame(ud->iDelta < 0 ? kRepeatNext : kRepeatPrevious);
    *result = 0;
    return TRUE;
  }
  return CBaseDialog::OnNotify(wParam, lParam, result);
}

namespace {
// Gives a child's rectangle in the parent's client coordinates, as MoveWindow expects, or an empty
// one if there is no such child.
RECT ChildRect(CWnd* parent, int id) {
  RECT r{};
  if (CWnd* c = parent->GetDlgItem(id)) {
    c->GetWindowRect(&r);
    parent->ScreenToClient(&r);
  }
  return r;
}
}  // namespace

// Records once how far things stand from the picture, so that OnResize can rebuild the layout from
// the picture alone. Measuring again after a resize would take the changed layout as the original.
void CSetupSrc::MeasureArrangement() {
  if (measured_ || !GetDlgItem(IDC_PICTURE)) return;
  measured_ = true;
  RECT client;
  GetClientRect(&client);
  picture0_ = ChildRect(this, IDC_PICTURE);
  right_margin_ = int(client.right - picture0_.right);
  bottom_margin_ = int(client.bottom - picture0_.bottom);
  slider_gap_ = int(ChildRect(this, IDC_SLIDER).top - picture0_.bottom);
  bar_gap_ = int(ChildRect(this, IDC_TOOL_BAR).top - picture0_.bottom);
  // The trimming and clip groups with everything in them, and Go.
  for (int id : {1856,
                 int(IDC_IN),
                 int(IDC_OUT),
                 1858,
                 1859,
                 int(IDC_IN_TIME),
                 int(IDC_IN_FRAME),
                 int(IDC_OUT_TIME),
                 int(IDC_OUT_FRAME),
                 int(IDC_SELECTED_LABEL),
                 int(IDC_SELECTED_TIME),
                 int(IDC_SELECTED_FRAMES),
                 1928,
                 1922,
                 int(IDC_TIME_EDIT),
                 1807,
                 int(IDC_FRAME_EDIT),
                 1816,
                 1924,
                 1925,
                 1926,
                 int(IDC_TOTAL_TIME),
                 int(IDC_TOTAL_FRAMES),
                 1929,
                 int(IDC_GO)})
    if (GetDlgItem(id)) beside_.push_back({id, int(ChildRect(this, id).left - picture0_.right)});
}

// Catches the mouse before the tool bar sees it, since a tool bar button reports a click on
// release and could not repeat while held. A quick second press arrives as a double click, so that
// message is handled too.
BOOL CSetupSrc::PreTranslateMessage(MSG* msg) {
  // A press on a frame step steps at once and again while it is held.
  if (toolBar.m_hWnd && msg->hwnd == toolBar.m_hWnd &&
      (msg->message == WM_LBUTTONDOWN || msg->message == WM_LBUTTONDBLCLK)) {
    const POINT p{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
    for (int index : {3, 4}) {
      RECT r{};
      toolBar.SendMessage(TB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
      const UINT command = index == 3 ? ID_PREVIOUS : ID_NEXT;
      if (PtInRect(&r, p) && ButtonEnabled(command)) {
        PressStep(index == 3 ? kRepeatPrevious : kRepeatNext);
        return TRUE;
      }
    }
  }
  // The release may reach the tool bar when it came before the press took the capture.
  if (toolBar.m_hWnd && msg->hwnd == toolBar.m_hWnd && msg->message == WM_LBUTTONUP &&
      (repeatTimer || win::GetCapture() == m_hWnd)) {
    ReleaseStep();
    return TRUE;
  }
  return CBaseDialog::PreTranslateMessage(msg);
}

void CSetupSrc::OnResize(int cx, int cy) {
  if (!m_hWnd || cx <= 0 || cy <= 0) return;
  if (CWnd* h = GetDlgItem(1035)) h->MoveWindow(0, 18, cx, 16, TRUE);
  if (CWnd* h = GetDlgItem(1898)) h->MoveWindow(0, 34, cx + 1, 4, TRUE);
  // The picture keeps its corner and its proportions in the room its margins leave.
  const int W = std::max<int>(1, picture0_.Width()), H = std::max<int>(1, picture0_.Height());
  // Below the header and its line.
  const int px = int(picture0_.left), py = std::max(44, int(picture0_.top));
  const int room_w = std::max(16, cx - right_margin_ - px);
  const int room_h = std::max(16, cy - bottom_margin_ - py);
  // Fits the original proportions into the room. With a 200 by 150 picture and room for 400 by
  // 200, the full width would need a height of 300, so the height stays 200 and the width becomes
  // 200 * 200 / 150 = 266.
  int pw = room_w, ph = room_h;
  if (room_w < W * room_h / H)
    ph = room_w * H / W;
  else if (room_h < H * room_w / W)
    pw = room_h * W / H;
  picture.MoveWindow(px, py, pw, ph, TRUE);
  // The groups and their fields keep their distance from the picture's right edge.
  for (const Beside& b : beside_) {
    CWnd* c = GetDlgItem(b.id);
    if (!c) continue;
    const RECT r = ChildRect(this, b.id);
    // Only the left edge moves; the top and size are kept.
    c->MoveWindow(px + pw + b.dx, int(r.top), r.Width(), r.Height(), TRUE);
  }
  // The tool bar is centred under the picture; the slider above it spans the same width.
  int bar_x = px, bar_w = pw;
  if (toolBar.m_hWnd) {
    const SIZE ideal = toolBar.GetIdealSize();
    // The bar is no wider than the picture, even when its buttons would like more room.
    bar_w = std::min<int>(pw, std::max<int>(int(ideal.cx) + 4, 1));
    bar_x = px + (pw - bar_w) / 2;
    toolBar.MoveWindow(bar_x, py + ph + bar_gap_, bar_w, int(ideal.cy) + 4, TRUE);
  }
  const RECT sr = ChildRect(this, IDC_SLIDER);
  slider.MoveWindow(bar_x, py + ph + slider_gap_, bar_w, std::max<int>(sr.Height(), 24), TRUE);
  if (CWnd* b = GetDlgItem(kCloseId)) b->MoveWindow(cx - 90, cy - 30, 84, 24, TRUE);
  if (CWnd* b = GetDlgItem(IDCANCEL)) b->MoveWindow(cx - 24, 18, 18, 18, TRUE);
  if (playerAttached && pageReady && item_ && item_->source) {
    std::lock_guard guard(player_lock_);
    item_->source->SetPlayerWindow(picture.m_hWnd);
  }
}

// Takes the hook off the picture before the player behind it is closed, so drawing cannot call
// into a closed player. Clearing playerAttached makes a second call harmless, which matters
// because both OnCancel and OnDestroy come here.
void CSetupSrc::ClosePlayer() {
  picture.SetHook(nullptr, nullptr);
  if (playerOpen && playerAttached && item_ && item_->source) {
    std::lock_guard guard(player_lock_);
    playerAttached = false;
    item_->source->ClosePlayer();
  }
}

void CSetupSrc::OnCancel() {
  picture.ShowWindow(SW_HIDE);
  ClosePlayer();
  if (ctx_.doc) ctx_.doc->UpdateAllViews(nullptr, 4102, nullptr);
  // Copied first so that the callback can run after the base class has closed the dialog without
  // reading this object's members.
  auto closed = onClosed;
  CBaseDialog::OnCancel();
  if (closed) closed();
}

void CSetupSrc::OnDestroy() {
  if (item_ && item_->source) {
    if (ctx_.jm) ctx_.jm->EndSourceSetup();
    ClosePlayer();
  }
  for (UINT_PTR t : {UINT_PTR(kPlayTimer), UINT_PTR(kRepeatNext), UINT_PTR(kRepeatPrevious),
                     UINT_PTR(kStatusTimer)})
    KillTimer(t);
  playTimer = repeatTimer = 0;
  ReleaseCapture();
  // The child windows still exist while the parent handles its destroy message, so the slider can
  // be read here. LoadTimeline uses the saved frame when the page is opened again.
  if (item_) item_->preview_position = CurrentFrame();
  if (shown_bitmap_) {
    // The control lets go of the bitmap before it is deleted, so it never holds a dead handle.
    picture.SendMessage(STM_SETIMAGE, IMAGE_BITMAP, 0);
    DeleteObject(shown_bitmap_);
    shown_bitmap_ = nullptr;
  }
  CBaseDialog::OnDestroy();
}

}  // namespace tv3pages
