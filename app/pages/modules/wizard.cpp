// The wizard's sheet and its four pages.
#include "tv3pages/wizard.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/strings.h"
#include "sui/skinned.h"
#include "tpi/timecode.h"
#include "tv3app/frame_logic.h"
#include "tv3app/message_output.h"
#include "tv3farm/presets.h"
#include "tv3pages/page_services.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

// The function can be replaced through the returned reference. While it is empty, PageNow uses the
// system's steady clock.
std::function<uint64_t()>& PageClock() {
  static std::function<uint64_t()> clock;
  return clock;
}

// Milliseconds from an arbitrary start, so only differences mean anything. The steady clock does
// not jump when the wall clock is set.
uint64_t PageNow() {
  if (PageClock()) return PageClock()();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Exactly -1 means unknown and gives dashes; other negative times count as zero. Parts of a second
// are cut off: 3725999 ms gives "1:02:05".
std::string TimeMsToText(int64_t ms) {
  if (ms == -1) return "--:--:--";
  const int64_t s = std::max<int64_t>(0, ms) / 1000;
  return platform::Format("%d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
}

// Estimates the rest from the average so far. With 10500 ms, 250 of 1000 steps done, 31500 ms
// remain and the rate is 23.810. With no step done the labels stay empty, which also avoids
// dividing by zero.
ProgressLabels MakeProgressLabels(uint64_t elapsed, unsigned done, unsigned total) {
  ProgressLabels l;
  if (done == 0) return l;
  const uint64_t left = total > done ? total - done : 0;
  const uint64_t remaining = elapsed * left / done;
  l.elapsed = TimeMsToText(int64_t(elapsed));
  l.remaining = TimeMsToText(int64_t(remaining));
  // Adds whole seconds, so that the total equals the sum of the two labels shown: 10 and 31 give
  // 41, though the exact sum is 42000 ms.
  l.total = TimeMsToText(int64_t((remaining / 1000 + elapsed / 1000) * 1000));
  l.fps = elapsed ? platform::Format("%.3f fps", double(done) / (double(elapsed) * 0.001))
                  : std::string();
  return l;
}

// Multiplies before dividing to keep the precision, and cuts the result down. A zero denominator
// gives 0.
int64_t FrameTime(int64_t frame, const VNTTimeBase& base) {
  const int64_t d0 = base.duration.f[0].num, d1 = base.duration.f[0].den;
  return d1 ? frame * d0 / d1 : 0;
}

// The reverse of FrameTime, rounded to the nearest frame so that its cut-off is undone. With a
// duration of 100/3, frame 2 lies at 66, and (198 + 50) / 100 gives 2 again.
int64_t TimeFrame(int64_t time, const VNTTimeBase& base) {
  const int64_t d0 = base.duration.f[0].num, d1 = base.duration.f[0].den;
  return d0 ? (time * d1 + d0 / 2) / d0 : 0;
}

std::string WizardTimeCode(int64_t time, const VNTTimeBase& base) {
  char buf[64] = {};
  if (!FormatTimeCode(buf, time, base.duration, false)) return "00:00:00:00";
  return buf;
}

namespace {
const char* const kDescription = "Description:\r\n";

// Passes an engine status to the host's reporter if one is set. Callers test the value that comes
// back, where 0 means success.
int Report(int status) {
  return Services().report_status ? Services().report_status(status) : status;
}

void Tell(const char* text, UINT icon, HWND owner) {
  tv3app::Messages().ShowMessage(text, MB_OK | icon, owner);
}
}  // namespace

// ---- sheet

CWizSheet::CWizSheet(const char* title, CWnd* parent, int first_page, bool no_source_page,
                     JobManager* jobs, tv3app::CVantiroDoc* document)
    : CSUITabDialog(title, parent, first_page),
      noSourcePage(no_source_page),
      jm(jobs),
      doc(document) {
  background = Services().color ? Services().color(8) : 0xFF000000;
}

CWizSheet::~CWizSheet() {
  CleanUp();
}

// Runs once, from OnDestroy or, failing that, from the destructor. The player is closed in either
// case. The target and source are removed from the engine only when the job is not kept, the
// target first.
void CWizSheet::CleanUp() {
  if (cleaned_) return;
  cleaned_ = true;
  if (source) source->ClosePlayer();
  if (keepJob || !jm) return;
  // The document and its views let go first: they may still show what the engine frees.
  if (target && doc && doc->RemoveTarget(target))
    doc->UpdateAllViews(nullptr, tv3app::HINT_REBUILD_TARGETS, nullptr);
  // The pointer is cleared only when the engine has really removed the target; the source below is
  // handled alike.
  if (target && Report(jm->RemoveTarget(target)) == 0) target = nullptr;
  if (source && doc && doc->RemoveSource(source))
    doc->UpdateAllViews(nullptr, tv3app::HINT_REBUILD_SOURCES, nullptr);
  if (source && Report(jm->RemoveSource(source)) == 0) source = nullptr;
}

void CWizSheet::OnDestroy() {
  // Comes before the base call, so the player is closed while the sheet's window is still being
  // torn down.
  CleanUp();
  CSUITabDialog::OnDestroy();
}

BOOL CWizSheet::OnEraseBkgnd(HDC hdc) {
  RECT r;
  GetClientRect(&r);
  HBRUSH b = CreateSolidBrush(Services().color ? Services().color(8) : RGB(255, 255, 255));
  FillRect(hdc, &r, b);
  DeleteObject(b);
  return TRUE;
}

// ---- pages

CWizPage::CWizPage(const DialogTemplate& tmpl) : template_(tmpl) {
  // The pointer leads to the page's own copy of the template, so it stays valid for as long as the
  // page does.
  pageTemplate = &template_;
  CVantirTabCtrl::RegisterClass();  // the template page names the tab bar's class
}

// Command 1 is the dialog's default, sent by the Enter key, and counts as Next. Only the current
// page may hold the sheet back; the others answer TRUE.
BOOL CWizPage::OnSheetCommand(UINT id, BOOL is_current) {
  if ((id == 1 || id == sui::CSUITabDialog::kNext) && is_current) return OnWizardNext();
  return TRUE;
}

namespace {
DialogTemplate PageTemplate(std::vector<DialogItemTemplate> items) {
  DialogTemplate t;
  t.style = WS_CHILD | DS_CONTROL;
  t.caption = "Transvue 3";
  t.cx = 320;
  t.cy = 200;
  t.items = std::move(items);
  return t;
}
}  // namespace

// Source page

CWizSrc::CWizSrc()
    : CWizPage(PageTemplate({
          {WC_STATIC, "Source file:", 1, SS_LEFT, 0, 4, 4, 60, 10},
          {WC_BUTTON, "Browse...", int(IDC_BROWSE), BS_PUSHBUTTON | WS_TABSTOP, 0, 250, 2, 60, 14},
          {WC_STATIC, "", int(IDC_FILE), SS_LEFT, 0, 66, 4, 180, 10},
          {WC_STATIC, "Preview", 2, SS_LEFT, 0, 4, 20, 60, 10},
          {WC_STATIC, "", int(IDC_PICTURE), SS_LEFT, 0, 4, 30, 200, 120},
          {TRACKBAR_CLASS, "", int(IDC_SLIDER), TBS_AUTOTICKS | WS_TABSTOP, 0, 4, 154, 300, 16},
          {WC_STATIC, "Position", 1028, SS_LEFT, 0, 210, 30, 40, 10},
          {WC_STATIC, "00:00:00;00", int(IDC_POSITION), SS_RIGHT, 0, 250, 30, 60, 10},
          {WC_STATIC, "Frame", 1032, SS_LEFT, 0, 210, 42, 40, 10},
          {WC_STATIC, "0", int(IDC_FRAME), SS_RIGHT, 0, 250, 42, 60, 10},
          {WC_STATIC, "Length", 1033, SS_LEFT, 0, 210, 54, 40, 10},
          {WC_STATIC, "00:00:00;00", int(IDC_LENGTH), SS_RIGHT, 0, 250, 54, 60, 10},
          {WC_STATIC, "", int(kToolBarPlace), SS_LEFT, 0, 4, 174, 200, 20},
      })) {}

// Attaches the controls and builds the tool bar before any source is loaded, because LoadSource
// sets the slider, the picture and the button states.
BOOL CWizSrc::OnInitDialog() {
  CWizPage::OnInitDialog();
  slider.SubclassDlgItem(IDC_SLIDER, this);
  picture.SubclassDlgItem(IDC_PICTURE, this);
  // Only a static control of bitmap type accepts the image that ShowThumbnail sends.
  picture.ModifyStyle(SS_TYPEMASK, SS_BITMAP);
  // The order counts: TakeStepPress finds the two step buttons by their positions 5 and 6,
  // separators included.
  MakePictureBar(toolBar, this, kToolBarPlace,
                 {{ID_PLAY, kPlayPicture},
                  {0, 0},
                  {ID_STOP, kStopPicture},
                  {0, 0},
                  {ID_FIRST, kJumpBackPicture},
                  {ID_PREVIOUS, kPreviousPicture},
                  {ID_NEXT, kNextPicture},
                  {ID_LAST, kJumpForwardPicture}});
  if (CWnd* label = GetDlgItem(IDC_FILE)) label->ModifyStyle(0, SS_PATHELLIPSIS | SS_CENTERIMAGE);
  // The sheet's own loop runs the wizard: the presses over the tool bar are caught there.
  if (sheet && sheet->m_hWnd)
    SetDialogMessageFilter(sheet->m_hWnd, [this](MSG* m) { return TakeStepPress(m); });
  for (UINT id : {ID_PLAY, ID_STOP, ID_FIRST, ID_PREVIOUS, ID_NEXT, ID_LAST})
    EnableButton(id, false);
  // A source set by RunWizard is shown at once. Otherwise the file dialog is asked for by a posted
  // message, so that it opens after this initialisation has returned.
  if (GetWizardSource())
    LoadSource();
  else
    PostMessage(WM_COMMAND, IDC_BROWSE, 0);
  return TRUE;
}

// Answers from the page's own flags, which exist even when the tool bar has no window.
bool CWizSrc::ButtonEnabled(UINT id) const {
  switch (id) {
    case ID_PLAY:
      return playEnabled;
    case ID_STOP:
      return stopEnabled;
    case ID_FIRST:
      return firstEnabled;
    case ID_PREVIOUS:
      return previousEnabled;
    case ID_NEXT:
      return nextEnabled;
    case ID_LAST:
      return lastEnabled;
    default:
      return false;
  }
}

// Keeps the flag and the tool bar button in step. Change a button's state through here only, since
// ButtonEnabled never asks the tool bar.
void CWizSrc::EnableButton(UINT id, bool on) {
  switch (id) {
    case ID_PLAY:
      playEnabled = on;
      break;
    case ID_STOP:
      stopEnabled = on;
      break;
    case ID_FIRST:
      firstEnabled = on;
      break;
    case ID_PREVIOUS:
      previousEnabled = on;
      break;
    case ID_NEXT:
      nextEnabled = on;
      break;
    case ID_LAST:
      lastEnabled = on;
      break;
    default:
      return;
  }
  if (toolBar.m_hWnd) toolBar.SendMessage(TB_ENABLEBUTTON, WPARAM(id), MAKELPARAM(on ? 1 : 0, 0));
}

// Shows a still picture only while no player is open, because the player uses the same window. A
// failure leaves the last picture in place.
void CWizSrc::ShowThumbnail(int64_t frame) {
  CVNTSrcModule* s = GetWizardSource();
  if (!s || player_open_ || !picture.m_hWnd) return;
  RECT r{0, 0, 0, 0};
  picture.GetClientRect(&r);
  int64_t at = FrameTime(frame, timeBase);
  HBITMAP bitmap = nullptr;
  if (Report(s->GetThumbnail(std::max<int>(1, r.right), std::max<int>(1, r.bottom), &bitmap,
                             &at)) != 0 ||
      !bitmap)
    return;
  // The control draws the bitmap it holds: it lives until the next one replaces it.
  picture.SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
  // The old bitmap is deleted only after the control has received the new one, and not if the
  // source returned the same handle again.
  if (shown_bitmap_ && shown_bitmap_ != bitmap) DeleteObject(shown_bitmap_);
  shown_bitmap_ = bitmap;
}

// Next needs a source. Back stays off, as this is the first page wherever it is used.
BOOL CWizSrc::OnSetActive() {
  const bool have = GetWizardSource() != nullptr;
  EnableSheetButton(sui::CSUITabDialog::kNext, have);
  EnableSheetButton(sui::CSUITabDialog::kBack, FALSE);
  EnableButton(ID_PLAY, have);
  slider.EnableWindow(have);
  if (CWnd* b = GetDlgItem(IDC_BROWSE)) b->SetFocus();
  return TRUE;
}

// Stops playing before the file dialog opens. Cancelling leaves the current source as it is.
void CWizSrc::OnBrowse() {
  JobManager* jm = Jobs();
  if (!jm) return;
  Stop();
  std::string types, patterns;
  // Builds one filter entry for each type and one pattern list for the first entry. Types avi and
  // mpg give "*.avi;*.mpg".
  for (const std::string& e : jm->GetSourceFileTypes()) {
    types += platform::Format("%s files (*.%s)|*.%s|", e.c_str(), e.c_str(), e.c_str());
    patterns += (patterns.empty() ? "" : ";") + platform::Format("*.%s", e.c_str());
  }
  const std::string filter =
      platform::Format("All Files (%s)|%s|", patterns.c_str(), patterns.c_str()) + types + "|";
  CMultiFileDialog dialog(TRUE, "AVI", "", 0x0088080C, filter.c_str(), m_hWnd);
  if (dialog.DoModal() != 1 || dialog.Paths().empty()) return;
  if (AddSource(dialog.Paths().front()) && GetWizardSource()) LoadSource();
}

// The new file is added to the engine before the old source is removed, so a file that the engine
// refuses leaves the old choice standing. An empty path changes nothing and counts as success.
BOOL CWizSrc::AddSource(const std::string& path) {
  if (path.empty()) return TRUE;
  JobManager* jm = Jobs();
  CWizSheet* sheet = Sheet();
  if (!jm || !sheet) return FALSE;
  BeginWaitCursor();
  CVNTSrcModule* added = nullptr;
  const int status = jm->AddSourceFile(path.c_str(), &added, nullptr, 0);
  EndWaitCursor();
  if (Report(status) != 0) return FALSE;
  if (sheet->source) {
    // The engine never holds two wizard sources.
    picture.SetHook(nullptr, nullptr);
    // The picture's hook was taken off just before, so it is not called for a player that is
    // closing.
    if (player_open_) sheet->source->ClosePlayer();
    player_open_ = false;
    // The document and its views drop the source before the engine removes it, as they may still
    // show it.
    if (sheet->doc && sheet->doc->RemoveSource(sheet->source))
      sheet->doc->UpdateAllViews(nullptr, tv3app::HINT_REBUILD_SOURCES, nullptr);
    if (jm->RemoveSource(sheet->source) != 0)
      Tell("The selected item cannot be removed.", MB_ICONSTOP, m_hWnd);
    sheet->source = nullptr;
  }
  sheet->source = added;
  EnableSheetButton(sui::CSUITabDialog::kNext, TRUE);
  EnableSheetButton(sui::CSUITabDialog::kBack, FALSE);
  EnableButton(ID_PLAY, true);
  slider.EnableWindow(TRUE);
  return TRUE;
}

// Opens the preview if the source has a player, then fills the slider and the labels. It must run
// after each change of source, as the frame count and time base kept here serve all later
// positions.
void CWizSrc::LoadSource() {
  CVNTSrcModule* source = GetWizardSource();
  if (!picture.m_hWnd || !source) return;
  // A source without a player is still chosen: it has no preview here, and that is no error.
  if (source->CanPlay()) {
    VNTPlayerHook hook = nullptr;
    void* context = nullptr;
    if (Report(source->OpenPlayer(picture.m_hWnd, &hook, &context)) != 0) return;
    player_open_ = true;
    int64_t at = 0;
    // The player is started, stopped and moved to time 0 before the picture gets its hook.
    Report(source->Play(&at));
    Report(source->Stop(&at));
    at = 0;
    Report(source->Seek(&at));
    picture.SetHook(hook, context);
  }
  // A source without a known duration counts as having no frames.
  frameCount = source->HasDuration() ? source->GetFrameCount() : 0;
  source->GetTimeBase(&timeBase);
  SetDlgItemText(IDC_LENGTH, WizardTimeCode(FrameTime(frameCount, timeBase), timeBase).c_str());
  slider.SendMessage(TBM_SETRANGEMIN, FALSE, 0);
  // Frames count from 0, so 250 frames give a range of 0 to 249; the maximum never falls below 0.
  slider.SendMessage(TBM_SETRANGEMAX, TRUE, LPARAM(std::max(0, frameCount - 1)));
  // About ten ticks over the whole length: 250 frames give one tick every 25, and the page size
  // below becomes 27.
  slider.SetTicFreq(frameCount / 10);
  slider.SetLineSize(1);
  slider.SetPageSize(frameCount / 9);
  SetPosition(0);
  char name[260] = {};
  if (source->GetName(name, 259) == 0) SetDlgItemText(IDC_FILE, name);
}

// The common way to a frame, keeping slider, labels, buttons and preview together. It wraps at
// both ends: with 250 frames, -1 goes to 249 and 250 goes to 0. With no frames the first line
// gives -1, which the last one sets to 0.
void CWizSrc::SetPosition(int64_t f) {
  if (f < 0) f = frameCount - 1;
  if (f >= frameCount) f = 0;
  if (f < 0) f = 0;  // no frames at all
  EnableButton(ID_FIRST, f != 0);
  EnableButton(ID_PREVIOUS, f != 0);
  EnableButton(ID_NEXT, f != frameCount - 1);
  EnableButton(ID_LAST, f != frameCount - 1);
  if (slider.GetPos() != int(f)) slider.SetPos(int(f));
  SetDlgItemText(IDC_FRAME, platform::Format("%ld", long(f)).c_str());
  SetDlgItemText(IDC_POSITION, WizardTimeCode(FrameTime(f, timeBase), timeBase).c_str());
  // No seek while playing: the play timer calls this with the player's own position, and a seek
  // would throw the player back to it.
  if (!playing() && GetWizardSource() && player_open_) {
    int64_t t = FrameTime(f, timeBase);
    Report(GetWizardSource()->Seek(&t));
  }
  ShowThumbnail(f);
}

// Starts at the slider's frame, so the slider must be in place first. A timer then follows the
// player every 200 ms; playTimer is set only if both the player and the timer started.
void CWizSrc::Play() {
  if (CVNTSrcModule* s = GetWizardSource(); s && player_open_) {
    int64_t t = FrameTime(slider.GetPos(), timeBase);
    if (Report(s->Play(&t)) == 0) playTimer = SetTimer(kPlayTimer, 200) ? UINT_PTR(kPlayTimer) : 0;
  }
  EnableButton(ID_PLAY, false);
  EnableButton(ID_STOP, true);
}

// Kills the timer before stopping, then sets the slider to the frame where the player really
// stopped. Callers that go on from the slider's position rely on this.
void CWizSrc::Stop() {
  if (playTimer) KillTimer(playTimer);
  playTimer = 0;
  if (CVNTSrcModule* s = GetWizardSource()) {
    int64_t t = 0;
    if (player_open_ && Report(s->Stop(&t)) == 0) slider.SetPos(int(TimeFrame(t, timeBase)));
  }
  EnableButton(ID_PLAY, GetWizardSource() != nullptr);
  EnableButton(ID_STOP, false);
}

// Setting a timer with an id in use only changes its period. repeatTimer must already hold the id.
void CWizSrc::StartRepeat(UINT period) {
  SetTimer(repeatTimer, period);
  repeatPeriod = period;
}

// Steps once at the press and then waits a second before repeating. The capture brings the release
// to this page even when the mouse has left the tool bar. A disabled button does nothing.
void CWizSrc::PressStep(UINT_PTR timer) {
  if (repeatTimer) KillTimer(repeatTimer);
  repeatTimer = 0;
  repeatPeriod = 0;
  ReleaseCapture();
  if (!ButtonEnabled(timer == kRepeatPrevious ? ID_PREVIOUS : ID_NEXT)) return;
  pressTick = PageNow();
  SetCapture(m_hWnd);
  StepRepeat(timer);
  // Set only after the first step: StepRepeat would otherwise start the fast repeat at once, and
  // the one-second delay would be lost.
  repeatTimer = timer;
  StartRepeat(1000);
}

// Stops playing first, which moves the slider to the current frame, and then steps from there. At
// the first or last frame the button is off, so holding it does not wrap round.
void CWizSrc::StepRepeat(UINT_PTR timer) {
  if (playing()) Stop();
  if (ButtonEnabled(timer == kRepeatPrevious ? ID_PREVIOUS : ID_NEXT))
    SetPosition(slider.GetPos() + (timer == kRepeatPrevious ? -1 : 1));
  // Repeats every 200 ms for the first five seconds of the hold and every 100 ms after that.
  if (repeatTimer) StartRepeat(PageNow() - pressTick < 5001 ? 200 : 100);
}

// Ends the hold and sets the current position once more without stepping. If no repeat was
// running, only the capture is released.
void CWizSrc::ReleaseStep() {
  ReleaseCapture();
  if (repeatTimer) {
    KillTimer(repeatTimer);
    repeatTimer = 0;
    repeatPeriod = 0;
    SetPosition(slider.GetPos());
  }
}

BOOL CWizSrc::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
    case IDC_BROWSE:
      OnBrowse();
      return TRUE;
    case ID_PLAY:
      Play();
      return TRUE;
    case ID_STOP:
      Stop();
      return TRUE;
    case ID_FIRST:
      // Must come before SetPosition, which moves the player only when it is not playing.
      if (playing()) Stop();
      SetPosition(0);
      return TRUE;
    case ID_LAST:
      if (playing()) Stop();
      SetPosition(frameCount - 1);
      return TRUE;
    case ID_PREVIOUS:
    case ID_NEXT:
      // The press already stepped: the click itself moves no further.
      ReleaseCapture();
      if (repeatTimer) KillTimer(repeatTimer);
      repeatTimer = 0;
      repeatPeriod = 0;
      SetPosition(slider.GetPos());
      return TRUE;
    default:
      break;
  }
  return CWizPage::OnCommand(wParam, lParam);
}

void CWizSrc::OnTimer(UINT_PTR id) {
  if (id == kPlayTimer) {
    CVNTSrcModule* s = GetWizardSource();
    int64_t t = 0;
    // The status is tested without Report, so a failing player does not raise a message at every
    // tick.
    if (s && s->GetPosition(&t) == 0) SetPosition(TimeFrame(t, timeBase));
    return;
  }
  // A tick of a repeat that has already ended no longer matches repeatTimer and is ignored.
  if ((id == kRepeatNext || id == kRepeatPrevious) && id == repeatTimer) StepRepeat(id);
}

// Follows the user's drag. The slider already stands at the new frame, so the player is moved to
// it and, if it was playing, goes on from there.
void CWizSrc::OnHScroll(UINT, UINT, HWND bar) {
  if (bar != slider.m_hWnd) return;
  const int f = slider.GetPos();
  CVNTSrcModule* s = GetWizardSource();
  if (s && player_open_) {
    int64_t t = FrameTime(f, timeBase);
    if (playing()) {
      int64_t at = 0;
      // Calls the player directly and not the page's Stop, which would set the slider back to the
      // player's position and lose the place the user chose.
      if (Report(s->Stop(&at)) == 0) {
        Report(s->Seek(&t));
        if (playTimer) KillTimer(playTimer);
        playTimer = 0;
        Play();
      }
    } else {
      Report(s->Seek(&t));
    }
  }
  SetPosition(f);
}

// Turning the wheel forward goes back one frame and turning it back goes on one. SetPosition wraps
// at the ends.
BOOL CWizSrc::OnMouseWheel(UINT, short delta, POINT) {
  SetPosition(slider.GetPos() + (delta <= 0 ? 1 : -1));
  return TRUE;
}

// Ends playing and any held step before the page is left. The player stays open, and the page
// never refuses.
BOOL CWizSrc::OnWizardNext() {
  Stop();
  if (repeatTimer) KillTimer(repeatTimer);
  repeatTimer = 0;
  repeatPeriod = 0;
  ReleaseCapture();
  return TRUE;
}

void CWizSrc::OnDestroy() {
  if (playTimer) KillTimer(playTimer);
  if (repeatTimer) KillTimer(repeatTimer);
  playTimer = repeatTimer = 0;
  ReleaseCapture();
  // The filter holds a pointer to this page, so it must be gone before the page is.
  if (sheet && sheet->m_hWnd) SetDialogMessageFilter(sheet->m_hWnd, nullptr);
  // The player is closed with the sheet's job; the hook goes first.
  picture.SetHook(nullptr, nullptr);
  // The control gives up its bitmap before the bitmap is deleted below.
  if (picture.m_hWnd) picture.SendMessage(STM_SETIMAGE, IMAGE_BITMAP, 0);
  if (shown_bitmap_) DeleteObject(shown_bitmap_);
  shown_bitmap_ = nullptr;
  CWizPage::OnDestroy();
}

// Sees messages before the tool bar does; true means that the message was taken. A double click
// counts as a press, so quick clicks each move a frame. Presses on other or disabled buttons are
// passed on.
bool CWizSrc::TakeStepPress(MSG* msg) {
  // A press on a frame step steps at once and again while it is held.
  if (toolBar.m_hWnd && msg->hwnd == toolBar.m_hWnd &&
      (msg->message == WM_LBUTTONDOWN || msg->message == WM_LBUTTONDBLCLK)) {
    // The message's point and the item rectangle are both in the tool bar's client coordinates, so
    // nothing needs converting.
    const POINT p{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
    // Play, a separator, Stop, a separator, first, previous, next, last.
    for (auto [index, command] : {std::pair<int, UINT>{5, ID_PREVIOUS}, {6, ID_NEXT}}) {
      RECT r{};
      toolBar.SendMessage(TB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
      if (PtInRect(&r, p) && ButtonEnabled(command)) {
        PressStep(command == ID_PREVIOUS ? kRepeatPrevious : kRepeatNext);
        return true;
      }
    }
  }
  // The release comes to the page, which holds the capture, or to the tool bar when it came
  // before the press took it.
  if (toolBar.m_hWnd && (msg->hwnd == toolBar.m_hWnd || msg->hwnd == m_hWnd) &&
      msg->message == WM_LBUTTONUP && (repeatTimer || GetCapture() == m_hWnd)) {
    ReleaseStep();
    return true;
  }
  return false;
}

// Template page

CWizCate::CWizCate()
    : CWizPage(PageTemplate({
          {WC_STATIC, "Choose a target. Next configures it.", 1, SS_LEFT, 0, 4, 4, 300, 10},
          {CVantirTabCtrl::kClassName, "", int(IDC_TABS), 0, 0, 4, 16, 310, 14},
          {WC_LISTBOX, "", int(IDC_LIST), LBS_SORT | LBS_NOTIFY | WS_VSCROLL | WS_BORDER, 0, 4, 32,
           310, 110},
          {WC_EDIT, kDescription, int(IDC_DESCRIPTION), ES_MULTILINE | ES_READONLY | WS_BORDER, 0,
           4, 146, 310, 48},
      })) {}

// Gathers the top categories of all templates and makes a tab of each. The list of names keeps the
// order of the tabs, so a tab's index in OnNotify is also its index in categories.
BOOL CWizCate::OnInitDialog() {
  CWizPage::OnInitDialog();
  list.SubclassDlgItem(IDC_LIST, this);
  description.SubclassDlgItem(IDC_DESCRIPTION, this);
  if (HWND t = win::GetDlgItem(m_hWnd, int(IDC_TABS))) tabs.SubclassWindow(t);
  tabs.notifyWindow = this;
  JobManager* jm = Jobs();
  tv3farm::CCategoryTree tree;
  if (jm) {
    for (int i = 0; i < jm->GetTemplateCount(); ++i) {
      VNTPresetInfo p{};
      // A template that cannot be read is passed over here without a message; FillTemplates
      // reports it.
      if (jm->GetTemplate(i, &p) != 0) continue;
      // The text is a fixed array, so an end is forced before it is read as a string.
      p.category[sizeof p.category - 1] = 0;
      tree.Add(p.category);
    }
  }
  std::string items;
  categories.clear();
  for (int i = 0; i < tree.GetTopCount(); ++i) {
    categories.push_back(tree.GetTopName(i));
    // Joined by line feeds because SetItems makes one tab of each line.
    items += (items.empty() ? "" : "\n") + categories.back();
  }
  tabs.SetItems(items.c_str());
  tabs.SetItemHeight(18);
  if (Services().color) {
    tabs.fillNormal = tabs.fillSelected = tabs.background = Services().color(6);
    tabs.textNormal = Services().color(7);
    tabs.textSelected = Services().color(5);
  }
  if (!categories.empty()) {
    // Selected without a notification, so the list is filled directly on the next line.
    tabs.SelectTab(0, FALSE);
    FillTemplates(categories.front());
  }
  return TRUE;
}

// Lists the templates whose category equals the given name. Unreadable ones are skipped, and one
// message at the end covers them all. Next is on only when the list has an entry.
void CWizCate::FillTemplates(const std::string& category) {
  list.Clear();
  JobManager* jm = Jobs();
  if (!jm) return;
  bool failed = false;
  for (int i = 0; i < jm->GetTemplateCount(); ++i) {
    VNTPresetInfo p{};
    if (Report(jm->GetTemplate(i, &p)) != 0) {
      failed = true;
      continue;
    }
    p.category[sizeof p.category - 1] = 0;
    if (category == p.category) list.AddPreset(&p);
  }
  if (failed) Tell("The module information cannot be read.", MB_ICONSTOP, m_hWnd);
  const bool back = !(Sheet() && Sheet()->noSourcePage);
  EnableSheetButton(sui::CSUITabDialog::kBack, back);
  if (list.GetCount() > 0) {
    EnableSheetButton(sui::CSUITabDialog::kNext, TRUE);
    list.SelectItem(0);
    // Called by hand, because a list box sends no selection notice when code makes the selection.
    OnSelectionChange();
  } else {
    EnableSheetButton(sui::CSUITabDialog::kNext, FALSE);
  }
}

// Shows the description only when exactly one template is selected; otherwise the heading stands
// alone.
void CWizCate::OnSelectionChange() {
  VNTPresetInfo p[1] = {};
  std::string text = kDescription;
  if (list.GetSelectedPresets(p) == 1) {
    p[0].description[sizeof p[0].description - 1] = 0;
    text += p[0].description;
  }
  description.SetText(text.c_str());
}

BOOL CWizCate::OnSetActive() {
  EnableSheetButton(sui::CSUITabDialog::kNext, TRUE);
  // Without the source page this is the first page, so there is nothing to go back to.
  EnableSheetButton(sui::CSUITabDialog::kBack, !(Sheet() && Sheet()->noSourcePage));
  return TRUE;
}

// The template id and the target are set together and only on success, so the id names the
// template the target came from. The sheet and its job manager must exist; OnWizardNext has
// checked both.
bool CWizCate::ApplyTemplate(const VNTPresetInfo& info) {
  CWizSheet* sheet = Sheet();
  BeginWaitCursor();
  CVNTDstModule* out = nullptr;
  const int status = sheet->jm->AddTargetsFromTemplate(&info, &out);
  EndWaitCursor();
  if (status != 0) {
    Tell("The selected item cannot be added to the targets.", MB_ICONSTOP, m_hWnd);
    return false;
  }
  sheet->templateId = info.template_id;
  sheet->target = out;
  return true;
}

// Turns the chosen template into a target. Exactly one must be selected: none brings a message,
// several just keep the page. The document lets go of an old target before the engine removes it.
BOOL CWizCate::OnWizardNext() {
  CWizSheet* sheet = Sheet();
  if (!sheet || !sheet->jm) return FALSE;
  VNTPresetInfo chosen[1] = {};
  // With several selected only their number is used, as the array has room for one preset.
  const int count = list.GetSelCount() > 1 ? list.GetSelCount() : list.GetSelectedPresets(chosen);
  if (count != 1) {
    if (count == 0) Tell("Choose a target.", MB_ICONINFORMATION, m_hWnd);
    return FALSE;
  }
  // The same template again keeps its target and the settings made on it.
  if (SameGuid(chosen[0].template_id, sheet->templateId)) return TRUE;
  if (sheet->target) {
    if (sheet->doc && sheet->doc->RemoveTarget(sheet->target))
      sheet->doc->UpdateAllViews(nullptr, tv3app::HINT_REBUILD_TARGETS, nullptr);
    if (sheet->jm->RemoveTarget(sheet->target) != 0) {
      Tell("The selected item cannot be removed.", MB_ICONSTOP, m_hWnd);
    } else {
      sheet->target = nullptr;
      // The id is cleared with the target. Otherwise, if adding the next one failed, choosing the
      // old template again would count as already done.
      sheet->templateId = TPIGuid{};
    }
  }
  ApplyTemplate(chosen[0]);
  return TRUE;
}

BOOL CWizCate::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(wParam) == IDC_LIST) {
    if (HIWORD(wParam) == LBN_SELCHANGE) OnSelectionChange();
    // A double click applies the template and then posts Next. The sheet calls OnWizardNext again,
    // which finds the same template and keeps the target just made.
    if (HIWORD(wParam) == LBN_DBLCLK && OnWizardNext() && sheet)
      sheet->PostMessage(WM_COMMAND, MAKEWPARAM(sui::CSUITabDialog::kNext, BN_CLICKED), 0);
    return TRUE;
  }
  return CWizPage::OnCommand(wParam, lParam);
}

// Answers the tab bar, whose notices carry code 0. SelectTab sends them before it changes its own
// selection, so the new index must come from the message and not from the bar.
BOOL CWizCate::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr && hdr->idFrom == IDC_TABS && hdr->code == 0) {
    // The description is reset first, since an empty category selects nothing that would replace
    // it.
    description.SetText(kDescription);
    // The index follows directly after the header, as SendBarNotify lays it out.
    const int tab = int(reinterpret_cast<const intptr_t*>(hdr + 1)[0]);
    if (tab >= 0 && tab < int(categories.size())) FillTemplates(categories[size_t(tab)]);
    Invalidate(TRUE);
    *result = 0;
    return TRUE;
  }
  return CWizPage::OnNotify(wParam, lParam, result);
}

// Output page

std::function<void(CVNTDstModule*, HWND)>& CWizDst::ConfigureRunner() {
  // The function that runs the target's settings is set from outside. While it is empty, the
  // Settings button only stores the path and reads it back.
  static std::function<void(CVNTDstModule*, HWND)> r;
  return r;
}

CWizDst::CWizDst()
    : CWizPage(PageTemplate({
          {WC_STATIC, "Enter the folder and file name to save to.", 1, SS_LEFT, 0, 4, 4, 300, 10},
          {WC_BUTTON, "Output file...", int(IDC_SAVE_FILE), BS_PUSHBUTTON | WS_TABSTOP, 0, 4, 40,
           70, 14},
          {WC_BUTTON, "Settings...", int(IDC_CONFIGURE), BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 80, 40,
           70, 14},
          {WC_STATIC, "", int(IDC_PATH), SS_LEFT, 0, 4, 20, 310, 12},
      })) {}

BOOL CWizDst::OnInitDialog() {
  CWizPage::OnInitDialog();
  return TRUE;
}

// Reads the path from the target each time the page is shown, because another template may have
// brought another target.
BOOL CWizDst::OnSetActive() {
  EnableSheetButton(sui::CSUITabDialog::kNext, TRUE);
  EnableSheetButton(sui::CSUITabDialog::kBack, TRUE);
  if (CVNTDstModule* t = GetWizardTarget()) {
    char path[260] = {};
    if (t->GetOutputPath(path) == 0) {
      path[259] = 0;
      SetDlgItemText(IDC_PATH, path);
    }
  }
  return TRUE;
}

BOOL CWizDst::OnCommand(WPARAM wParam, LPARAM lParam) {
  CVNTDstModule* t = GetWizardTarget();
  switch (LOWORD(wParam)) {
    case IDC_SAVE_FILE: {
      if (!t) return TRUE;
      const std::string shown = GetDlgItemText(IDC_PATH);
      // The current file's extension sets the filter: "out.mpg" gives "*.mpg" as the first choice.
      const std::string ext = std::filesystem::path(shown).extension().string();
      const std::string filter =
          platform::Format("Output file (*%s)|*%s|All Files (*.*)|*.*||", ext.c_str(), ext.c_str());
      CMultiFileDialog dialog(FALSE, ext.c_str(), shown.c_str(), 0x0088080C, filter.c_str(),
                              m_hWnd);
      // The label changes only after the target has accepted the path, so the two stay the same.
      if (dialog.DoModal() == 1 && !dialog.Paths().empty() &&
          Report(t->SetOutputPath(dialog.Paths().front().c_str())) == 0)
        SetDlgItemText(IDC_PATH, dialog.Paths().front().c_str());
      return TRUE;
    }
    case IDC_CONFIGURE: {
      const std::string shown = GetDlgItemText(IDC_PATH);
      // The target gets the path shown before its settings run, so they start from what the user
      // sees.
      if (!shown.empty() && t) Report(t->SetOutputPath(shown.c_str()));
      if (ConfigureRunner()) ConfigureRunner()(t, m_hWnd);
      if (Jobs()) Jobs()->SetOwnerWindow(nullptr);
      if (t) {
        char path[260] = {};
        // The path is read back because the settings may have changed it.
        if (t->GetOutputPath(path) == 0) {
          path[259] = 0;
          SetDlgItemText(IDC_PATH, path);
        }
      }
      return TRUE;
    }
    default:
      break;
  }
  return CWizPage::OnCommand(wParam, lParam);
}

// Stays on the page when no name is set or the target refuses the path. The label's text is what
// counts, not the path held by the target.
BOOL CWizDst::OnWizardNext() {
  const std::string shown = GetDlgItemText(IDC_PATH);
  if (shown.empty()) {
    Tell("Enter a file name.", MB_ICONWARNING, m_hWnd);
    return FALSE;
  }
  if (CVNTDstModule* t = GetWizardTarget()) return Report(t->SetOutputPath(shown.c_str())) == 0;
  return TRUE;
}

// Progress page

bool CWizProg::showPreview = false;

// Set from outside and called only when a conversion finishes, not when it is stopped or fails.
// Empty means no sound.
std::function<void()>& CWizProg::FinishedSound() {
  static std::function<void()> f;
  return f;
}

CWizProg::CWizProg()
    : CWizPage(PageTemplate({
          {WC_BUTTON, "Transvue 3", int(IDC_FULL_PROGRAM), BS_PUSHBUTTON | WS_TABSTOP, 0, 4, 4, 80,
           14},
          {WC_BUTTON, "Show preview", int(IDC_PREVIEW), BS_AUTOCHECKBOX | WS_TABSTOP, 0, 90, 4, 80,
           14},
          {WC_BUTTON, "Start", int(IDC_START), BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 200, 4, 50, 14},
          {WC_BUTTON, "Stop", int(IDC_STOP), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 256, 4,
           50, 14},
          {WC_STATIC, "", int(IDC_PICTURE), SS_LEFT, 0, 4, 22, 160, 100},
          {PROGRESS_CLASS, "", int(IDC_PROGRESS), 0, 0, 4, 126, 310, 10},
          {WC_STATIC, "Elapsed time", 1851, SS_LEFT, 0, 170, 22, 70, 10},
          {WC_STATIC, "", int(IDC_ELAPSED), SS_RIGHT, 0, 240, 22, 70, 10},
          {WC_STATIC, "Remaining time", 1850, SS_LEFT, 0, 170, 34, 70, 10},
          {WC_STATIC, "", int(IDC_REMAINING), SS_RIGHT, 0, 240, 34, 70, 10},
          {WC_STATIC, "Total time", 1849, SS_LEFT, 0, 170, 46, 70, 10},
          {WC_STATIC, "", int(IDC_TOTAL), SS_RIGHT, 0, 240, 46, 70, 10},
          {WC_STATIC, "Frames per second", 1848, SS_LEFT, 0, 170, 58, 70, 10},
          {WC_STATIC, "", int(IDC_FPS), SS_RIGHT, 0, 240, 58, 70, 10},
          {WC_STATIC, "Press Start.", 2, SS_LEFT, 0, 170, 72, 140, 10},
          {WC_STATIC, "Information", 3, SS_LEFT, 0, 4, 140, 100, 10},
          {WC_EDIT, "", int(IDC_INFO), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 4, 152, 310, 40},
      })) {}

// Ends a wait cursor still open, since each begin needs its end. The flag stops it from being
// ended twice.
CWizProg::~CWizProg() {
  if (waitCursor) EndWaitCursor();
  waitCursor = false;
}

std::string CWizProg::Text(UINT id) const {
  return GetDlgItemText(int(id));
}

BOOL CWizProg::OnInitDialog() {
  CWizPage::OnInitDialog();
  progress.SubclassDlgItem(IDC_PROGRESS, this);
  infoText.SubclassDlgItem(IDC_INFO, this);
  if (Jobs()) Jobs()->SetOwnerWindow(m_hWnd);
  // The button that goes on to the full program is hidden when the wizard runs without its source
  // page.
  if (CWnd* b = GetDlgItem(IDC_FULL_PROGRAM))
    b->ShowWindow(Sheet() && Sheet()->noSourcePage ? SW_HIDE : SW_SHOW);
  return TRUE;
}

// Resets the page for a run that has not started. Next stays off, as this is the last page.
BOOL CWizProg::OnSetActive() {
  EnableSheetButton(sui::CSUITabDialog::kBack, TRUE);
  EnableSheetButton(sui::CSUITabDialog::kNext, FALSE);
  CheckDlgButton(IDC_PREVIEW, showPreview ? BST_CHECKED : BST_UNCHECKED);
  // Setting the check box by code sends no click, so the command is sent by hand to switch the
  // preview window to match.
  SendMessage(WM_COMMAND, IDC_PREVIEW, 0);
  progressCount = 0;
  stepsPerPass = Jobs() ? Jobs()->GetProgressStepCount() : 0;
  // Without a count from the engine the bar still gets a usable range, 0 to 999.
  if (stepsPerPass == 0) stepsPerPass = 1000;
  progress.SetRange32(0, stepsPerPass - 1);
  progress.SetPos(0);
  progress.SetAnimation(0);
  if (CWnd* b = GetDlgItem(IDC_START)) b->EnableWindow(TRUE);
  if (CWnd* b = GetDlgItem(IDC_STOP)) b->EnableWindow(FALSE);
  // The engine's messages now come to this page. The name must be the one that WindowProc
  // registers.
  if (Jobs()) Jobs()->SetNotifyWindow(m_hWnd, "TV3STLMWMJN");
  if (CWnd* b = GetDlgItem(IDC_START)) b->SetFocus();
  return TRUE;
}

// Locks the sheet before the engine starts, so that the user can neither leave nor close it during
// a run. The failure paths go through OnStop, which unlocks it.
void CWizProg::OnStart() {
  progressCount = 0;
  startTick = PageNow();
  infoText.SetText("");
  for (UINT id :
       {sui::CSUITabDialog::kNext, sui::CSUITabDialog::kBack, sui::CSUITabDialog::kCancel})
    EnableSheetButton(id, FALSE);
  if (sheet && sheet->m_hWnd) sui::EnableCloseCommand(sheet->m_hWnd, FALSE);
  if (CWnd* b = GetDlgItem(IDC_START)) b->EnableWindow(FALSE);
  if (CWnd* b = GetDlgItem(IDC_STOP)) b->EnableWindow(TRUE);
  if (CWnd* b = GetDlgItem(IDC_FULL_PROGRAM)) b->EnableWindow(FALSE);
  if (converting) return;
  JobManager* jm = Jobs();
  if (!jm) {
    OnStop();
    return;
  }
  const int status = jm->StartConversion(FALSE);
  // Read again after the start. One pass is assumed until the engine's pass message gives the real
  // number.
  stepsPerPass = jm->GetProgressStepCount();
  totalSteps = unsigned(std::max(0, stepsPerPass));
  progress.SetRange32(0, stepsPerPass - 1);
  progress.SetPos(0);
  progress.SetAnimation(0);
  if (status != 0) {
    VNTErrorInfo info{};
    // This one status ends the start without an error message; for others the engine is asked for
    // the text.
    if (status != 0x20005 && jm->GetErrorInfo(status, &info) == 0)
      tv3app::Messages().ShowErrorInfo(info);
    OnStop();
    return;
  }
  // Set only after a successful start. OnStop uses it to decide whether the engine must be told to
  // stop.
  converting = true;
  if (clockTimer) KillTimer(clockTimer);
  clockTimer = SetTimer(kClockTimer, 1000) ? UINT_PTR(kClockTimer) : 0;
  if (CWnd* b = GetDlgItem(IDC_STOP)) b->SetFocus();
}

// Brings the page back to its idle state, both for the Stop button and for the engine's own end.
// The wait cursor begun here is ended in OnEngineMessage or when the page goes.
void CWizProg::OnStop() {
  if (!waitCursor) BeginWaitCursor();
  waitCursor = true;
  // The elapsed time is moved to the total before the next line blanks it, so the length of the
  // run stays readable.
  SetDlgItemText(IDC_TOTAL, Text(IDC_ELAPSED).c_str());
  SetDlgItemText(IDC_ELAPSED, TimeMsToText(-1).c_str());
  SetDlgItemText(IDC_REMAINING, TimeMsToText(-1).c_str());
  SetDlgItemText(IDC_FPS, "");
  // When the engine has ended by itself, OnEngineMessage has already cleared the flag, and no stop
  // is sent to it.
  if (converting) {
    if (Jobs()) Report(Jobs()->StopConversion(2));
    converting = false;
  }
  if (clockTimer) KillTimer(clockTimer);
  clockTimer = 0;
  EnableSheetButton(sui::CSUITabDialog::kBack, TRUE);
  if (sheet && sheet->m_hWnd) sui::EnableCloseCommand(sheet->m_hWnd, TRUE);
  EnableSheetButton(sui::CSUITabDialog::kCancel, TRUE);
  if (CWnd* b = GetDlgItem(IDC_START)) b->EnableWindow(TRUE);
  if (CWnd* b = GetDlgItem(IDC_STOP)) b->EnableWindow(FALSE);
  if (CWnd* b = GetDlgItem(IDC_FULL_PROGRAM)) b->EnableWindow(TRUE);
  if (CWnd* b = GetDlgItem(IDC_START)) b->SetFocus();
  progress.SetPos(0);
}

// Handles what the engine sends to this page. The end messages clear the converting flag first
// where the engine has already stopped, then call OnStop, and end the wait cursor before any error
// box appears.
LRESULT CWizProg::OnEngineMessage(WPARAM code, LPARAM argument) {
  JobManager* jm = Jobs();
  auto end_wait = [this] {
    if (waitCursor) EndWaitCursor();
    waitCursor = false;
  };
  switch (code) {
    case 0x1001:  // finished
      converting = false;
      OnStop();
      Invalidate(TRUE);
      end_wait();
      if (FinishedSound()) FinishedSound()();
      return 1;
    case 0x1003:  // progress
      if (!converting) return 0;
      // Only counts; the labels and the bar are redrawn by OnClock once a second. The count never
      // passes the total, and steps outside a run are ignored.
      if (progressCount < totalSteps) ++progressCount;
      return 1;
    case 0x1004:  // pass start: the high word is the number of passes
      // Two passes of 1000 steps give a total of 2000 and a bar from 0 to 1999.
      totalSteps = unsigned(HIWORD(argument)) * unsigned(stepsPerPass);
      progress.SetRange32(0, int(totalSteps) - 1);
      return 1;
    case 0x1005: {  // information text
      const char* text = reinterpret_cast<const char*>(argument);
      // The same text again is not set, which spares a redraw.
      if (text && *text && Text(IDC_INFO) != text) infoText.SetText(text);
      return 1;
    }
    case 0x1006: {  // stopped with an error
      converting = false;
      OnStop();
      Invalidate(TRUE);
      end_wait();
      VNTErrorInfo info{};
      if (jm && jm->GetErrorInfo(int(argument), &info) == 0) tv3app::Messages().ShowErrorInfo(info);
      return 1;
    }
    case 0x100B:  // stop now
      OnStop();
      Invalidate(TRUE);
      end_wait();
      return 1;
    case 0x100E: {  // warning
      VNTErrorInfo info{};
      if (jm && jm->GetErrorInfo(int(argument), &info) == 0) {
        info.message[sizeof info.message - 1] = 0;
        infoText.SetText(info.message);
      }
      return 1;
    }
    default:
      return 1;
  }
}

// Turns the step count into the labels and the bar. Until the first step arrives there is nothing
// to estimate from, and the labels stay as they are.
void CWizProg::OnClock() {
  if (progressCount == 0) return;
  const uint64_t elapsed = PageNow() - startTick;
  const ProgressLabels l = MakeProgressLabels(elapsed, progressCount, totalSteps);
  SetDlgItemText(IDC_ELAPSED, l.elapsed.c_str());
  SetDlgItemText(IDC_REMAINING, l.remaining.c_str());
  SetDlgItemText(IDC_TOTAL, l.total.c_str());
  SetDlgItemText(IDC_FPS, l.fps.c_str());
  progress.SetPos(int(progressCount));
}

void CWizProg::OnTimer(UINT_PTR id) {
  if (id == kClockTimer) OnClock();
}

BOOL CWizProg::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
    case IDC_START:
      OnStart();
      return TRUE;
    case IDC_STOP:
      OnStop();
      return TRUE;
    case IDC_PREVIEW: {
      // The flag is static, so the choice lasts until the wizard is opened again.
      showPreview = IsDlgButtonChecked(IDC_PREVIEW) == BST_CHECKED;
      if (CVNTDstModule* t = GetWizardTarget(); t && Jobs()) {
        CWnd* pic = GetDlgItem(IDC_PICTURE);
        Report(Jobs()->SetTargetPreviewWindow(t, showPreview && pic ? pic->m_hWnd : nullptr, TRUE));
      }
      if (CWnd* pic = GetDlgItem(IDC_PICTURE)) pic->Invalidate(TRUE);
      return TRUE;
    }
    case IDC_FULL_PROGRAM:
      if (CWizSheet* s = Sheet()) {
        if (s->doc) {
          s->doc->RebuildFromEngine();
          s->doc->UpdateAllViews(nullptr, 4097, nullptr);
          s->doc->UpdateAllViews(nullptr, 4100, nullptr);
        }
        // Must be set before the dialog ends: CleanUp reads it when the sheet goes and would
        // otherwise remove the source and target that the main program is to show.
        s->keepJob = true;
        s->EndDialog(1000);
      }
      return TRUE;
    default:
      break;
  }
  return CWizPage::OnCommand(wParam, lParam);
}

LRESULT CWizProg::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The number of a registered message is known only at run time, so it cannot be a case label and
  // is tested here.
  static const UINT engine_message = RegisterWindowMessage("TV3STLMWMJN");
  if (msg == engine_message) return OnEngineMessage(wParam, lParam);
  return CWizPage::WindowProc(msg, wParam, lParam);
}

void CWizProg::OnDestroy() {
  if (JobManager* jm = Jobs()) {
    jm->SetOwnerWindow(nullptr);
    // The engine outlives this page, so its messages are turned over to the sheet's parent, or to
    // the desktop window if there is none, before this window is gone.
    HWND main = GetDesktopWindow();
    if (Sheet() && Sheet()->GetParent()) main = Sheet()->GetParent()->m_hWnd;
    jm->SetNotifyWindow(main, "TV3STLMWMJN");
  }
  if (waitCursor) EndWaitCursor();
  waitCursor = false;
  if (clockTimer) KillTimer(clockTimer);
  clockTimer = 0;
  CWizPage::OnDestroy();
}

// Runs the wizard as a modal dialog. The pages are declared after the sheet and so are destroyed
// before it, which leaves the sheet's clean-up to the end.
int RunWizard(JobManager* jm, tv3app::CVantiroDoc* doc, CWnd* frame, bool no_source_page) {
  CWizSheet sheet("Transvue 3", frame, 0, no_source_page, jm, doc);
  CWizSrc src;
  CWizCate cate;
  CWizDst dst;
  CWizProg prog;
  if (!no_source_page) sheet.AddPage(&src);
  sheet.AddPage(&cate);
  sheet.AddPage(&dst);
  sheet.AddPage(&prog);
  sheet.AddButton(sui::CSUITabDialog::kCancel, 61247, 0);
  sheet.AddButton(sui::CSUITabDialog::kNext, 61245, 0);
  sheet.AddButton(sui::CSUITabDialog::kBack, 61246, 0);
  // A single source already in the engine becomes the wizard's own, and the source page loads it
  // on opening. Unless the job is kept, the clean-up removes it like one that was browsed for.
  if (jm && jm->GetSourceCount() == 1) sheet.source = jm->GetSource(0);
  const INT_PTR r = sheet.RunSheet(0x39);
  return int(r);
}

}  // namespace tv3pages
