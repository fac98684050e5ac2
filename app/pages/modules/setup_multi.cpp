// The capture-mode setup tab with its segment list, and the segment entry dialog.
#include "tv3pages/setup_multi.h"

#include <algorithm>

#include "platform/strings.h"
#include "tpi/timecode.h"
#include "tv3pages/page_services.h"
#include "vntkrnl/vntkrnl.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// Edits the list of in and out pairs of a capture source, with a dialog that reads a pair from
// typed time codes. The source holds numbered segments and, under the index -1, a working pair;
// its points belong to the index last given to SelectSegment. Methods therefore select, read or
// write, and return to -1, while -1 as a point means that the end is missing. After a change the
// lists are rebuilt from the source rather than patched. Times count 27 MHz ticks, and an out
// point is the time just after its last frame.
const char* const kUnknown = "--:--:--:--";

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string Code(int64_t time, const VNTTimeBase& base, bool drop) {
  char buf[64] = {};
  if (time < 0 || !FormatTimeCode(buf, time, base.duration, drop)) return kUnknown;
  return buf;
}
}  // namespace

SegmentText ParseSegment(const std::string& typed, const VNTTimeBase& base, bool drop_frame) {
  SegmentText r;
  // Blanks around the whole text are no separator between two times.
  const std::string text = Trim(typed);
  // A plus wins over a minus, and a blank counts only if neither is present. A leading minus
  // leaves the first half empty, so - 00:00:20:00 sets just the out point.
  size_t at = text.find('+');
  const bool plus = at != std::string::npos;
  if (!plus) at = text.find('-');
  if (at == std::string::npos) at = text.find(' ');
  const std::string first = Trim(at == std::string::npos ? text : text.substr(0, at));
  const std::string second = Trim(at == std::string::npos ? std::string() : text.substr(at + 1));
  uint32_t rate = 0, scale = 0;
  if (!base.duration.ToFrameRate(&rate, &scale)) rate = scale = 0;
  // The duration of one frame in ticks, kept as a fraction. 2702700/3 is 900900 ticks, or
  // 30000/1001 frames per second, and only with that fraction does drop_frame change the counting.
  const int64_t n = base.duration.f[0].num, d = base.duration.f[0].den;
  const bool ntsc = n == 2702700 && d == 3;
  const int mode = drop_frame && ntsc ? 3 : 1;
  auto to_time = [&](const std::string& part) -> int64_t {
    if (part.empty()) return -1;
    const int64_t frames = TimecodeToFrames(part.c_str(), rate, scale, mode);
    // Multiplying first keeps a fractional frame duration from being rounded for each frame; with
    // 2702700/3, 10 frames give 9009000 ticks.
    return d ? frames * n / d : 0;
  };
  r.in = to_time(first);
  r.out = to_time(second);
  // After a plus the second half is a length: 10 seconds plus 5 seconds give an out point at 15
  // seconds.
  if (plus && r.in >= 0 && r.out >= 0) r.out = r.in + r.out;
  return r;
}

std::string SegmentLine(int64_t in, int64_t out, const VNTTimeBase& base, bool drop) {
  const std::string length =
      in >= 0 && out >= 0 && in < out ? Code(out - in, base, drop) : std::string(kUnknown);
  return Code(in, base, drop) + "\t-\t" + Code(out, base, drop) + "\t:\t" + length;
}

// ---- segment entry dialog

const DialogTemplate& CCaptureSegmentDlg::Template() {
  static const DialogTemplate t = [] {
    DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    d.caption = "Segment capture";
    d.cx = 220;
    d.cy = 70;
    d.items = {
        {WC_EDIT, "", int(IDC_TEXT), ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 6, 6, 208, 12},
        {WC_LISTBOX, "", int(IDC_LINE), WS_BORDER | WS_DISABLED, 0, 6, 22, 208, 14},
        {WC_BUTTON, "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 94, 50, 56, 14},
        {WC_BUTTON, "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 158, 50, 56, 14},
    };
    return d;
  }();
  return t;
}

CCaptureSegmentDlg::CCaptureSegmentDlg(CWnd* parent, int64_t in_point, int64_t out_point,
                                       const VNTTimeBase& base, bool drop_frame)
    : CSUIDialog(&Template(), parent),
      start_in_(in_point),
      start_out_(out_point),
      base_(base),
      drop_(drop_frame) {}

BOOL CCaptureSegmentDlg::OnInitDialog() {
  CSUIDialog::OnInitDialog();
  std::string text;
  // The starting text uses the forms ParseSegment accepts, so it parses back into the same ends. A
  // lone out point gets the leading minus that leaves the in half empty.
  if (start_in_ >= 0 && start_out_ >= 0)
    text = Code(start_in_, base_, drop_) + " - " + Code(start_out_, base_, drop_);
  else if (start_out_ >= 0)
    text = "- " + Code(start_out_, base_, drop_);
  else if (start_in_ >= 0)
    text = Code(start_in_, base_, drop_);
  SetDlgItemText(IDC_TEXT, text.c_str());
  OnTextChanged();
  if (CWnd* e = GetDlgItem(IDC_TEXT)) {
    e->SetFocus();
    e->SendMessage(EM_SETSEL, 0, -1);
  }
  return FALSE;
}

void CCaptureSegmentDlg::OnTextChanged() {
  const SegmentText r = ParseSegment(GetDlgItemText(IDC_TEXT), base_, drop_);
  in = r.in;
  out = r.out;
  const std::string line = SegmentLine(in, out, base_, drop_);
  if (CWnd* list = GetDlgItem(IDC_LINE)) {
    list->SendMessage(LB_RESETCONTENT);
    list->SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  }
  // A missing end is accepted; OK is blocked when both ends are known and the out point does not
  // come after the in point.
  if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(!(in >= 0 && out >= 0 && in >= out));
}

BOOL CCaptureSegmentDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(wParam) == IDC_TEXT && HIWORD(wParam) == EN_CHANGE) {
    OnTextChanged();
    return TRUE;
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

// ---- the page

CSetupMultiIOSrc::CSetupMultiIOSrc(const PageContext& context, tv3app::CSrcDocModule* item,
                                   CWnd* parent)
    : CSetupSrc(context, item, parent),
      drop_(context.jm && context.jm->GetOption(VNT_OPT_DROPFRAME)) {
  // The in/out page's value fields, frame column and groups are not part of this page.
  std::erase_if(template_.items, [](const DialogItemTemplate& i) {
    for (int id : {1811, 1802, 1813, 1809, 1815, 1810, 1814, 1923, 1818, 1858, 1859, 1856, 1922,
                   1926, 1925, 1929, 1928})
      if (i.id == id) return true;
    return false;
  });
  // Under the picture, with the slider and the tool bar: In and Out, then the position and Go.
  auto place = [this](int id, int x, int y) {
    for (DialogItemTemplate& i : template_.items)
      if (i.id == id) i.x = x, i.y = y;
  };
  place(int(IDC_IN), 30, 228);
  place(int(IDC_OUT), 64, 228);
  place(int(IDC_TIME_EDIT), 30, 246);
  place(int(IDC_GO), 104, 245);
  auto button = [](int id, const char* text, int x, int y, int cx = 48) {
    return DialogItemTemplate{WC_BUTTON, text, id, BS_PUSHBUTTON | WS_TABSTOP, 0, x, y, cx, 14};
  };
  // Beside it: the segment buttons, the segments down to the total line level with the
  // picture's bottom, and at the heights of Out and Go the working pair's commands and line.
  template_.items.push_back(button(int(IDC_UPDATE), "Update", 210, 30));
  template_.items.push_back(button(int(IDC_DELETE), "Delete", 262, 30));
  template_.items.push_back(button(int(IDC_SEGMENT_UP), "Up", 314, 30, 32));
  template_.items.push_back(button(int(IDC_SEGMENT_DOWN), "Down", 350, 30, 40));
  template_.items.push_back({WC_LISTBOX, "", int(IDC_SEGMENTS),
                             LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 210, 44, 206,
                             122});
  // Starts where the segment list ends, at 44 + 122 = 166, with the same left edge and width, so
  // the tab-separated columns line up.
  template_.items.push_back({WC_LISTBOX, "", int(IDC_TOTAL), WS_BORDER, 0, 210, 166, 206, 14});
  template_.items.push_back(button(int(IDC_ADD_SEGMENT), "Add current", 210, 228, 60));
  template_.items.push_back(button(int(IDC_ENTER_SEGMENT), "Enter...", 356, 228, 60));
  template_.items.push_back({WC_LISTBOX, "", int(IDC_WORKING), WS_BORDER, 0, 210, 246, 206, 14});
}

CVNTSrcModule* CSetupMultiIOSrc::Source() const {
  return item_ ? item_->source : nullptr;
}

BOOL CSetupMultiIOSrc::OnInitDialog() {
  if (!CSetupSrc::OnInitDialog()) return FALSE;
  segments.SubclassDlgItem(IDC_SEGMENTS, this);
  total.SubclassDlgItem(IDC_TOTAL, this);
  working.SubclassDlgItem(IDC_WORKING, this);
  for (UINT id : {UINT(IDC_IN), UINT(IDC_OUT), UINT(IDC_ADD_SEGMENT), UINT(IDC_ENTER_SEGMENT)})
    if (CWnd* w = GetDlgItem(int(id))) w->EnableWindow(inOutAllowed);
  const bool positions = (info_.controls & VNT_MI_POSITION_BUTTONS) != 0;
  if (CWnd* go = GetDlgItem(IDC_GO)) {
    go->ShowWindow(SW_SHOW);
    go->EnableWindow(positions);
  }
  slider.EnableWindow(positions);
  // The arrangement as made; every later size keeps it.
  const std::pair<Placed, CWnd*> controls[] = {
      {kPicture, &picture},
      {kSlider, &slider},
      {kBar, &toolBar},
      {kTime, &timeEdit},
      {kGo, GetDlgItem(IDC_GO)},
      {kIn, GetDlgItem(IDC_IN)},
      {kOut, GetDlgItem(IDC_OUT)},
      {kSegments, &segments},
      {kTotalLine, &total},
      {kWorking, &working},
      {kAdd, GetDlgItem(IDC_ADD_SEGMENT)},
      {kEnter, GetDlgItem(IDC_ENTER_SEGMENT)},
      {kDelete, GetDlgItem(IDC_DELETE)},
      {kUpdate, GetDlgItem(IDC_UPDATE)},
      {kUp, GetDlgItem(IDC_SEGMENT_UP)},
      {kDown, GetDlgItem(IDC_SEGMENT_DOWN)},
  };
  // One control without a window clears this for good, and OnResize then leaves the whole layout
  // alone.
  arranged_ = true;
  for (auto [which, control] : controls) {
    if (!control || !control->m_hWnd) arranged_ = false;
    placed_[which].Attach(this, control);
  }
  for (Placed p : {kSlider, kBar, kTime, kGo, kIn, kOut}) under_.Add(&placed_[p]);
  for (Placed p : {kUpdate, kDelete, kUp, kDown}) beside_.Add(&placed_[p]);
  RebuildSegmentList();
  ShowWorkingPair();
  // RebuildSegmentList returns early without a source, before it sets the buttons, so their state
  // is settled here.
  OnSegmentSelChange();
  return TRUE;
}

void CSetupMultiIOSrc::OnResize(int cx, int cy) {
  if (!m_hWnd || cx <= 0 || cy <= 0 || !arranged_) return;
  if (CWnd* h = GetDlgItem(1035)) h->MoveWindow(0, 18, cx, 16, TRUE);
  if (CWnd* h = GetDlgItem(1898)) h->MoveWindow(0, 34, cx + 1, 4, TRUE);
  // The picture stretches with the page, keeping its margins.
  const CCtrlPosHandler& pic = placed_[kPicture];
  const RECT saved = pic.GetSavedRect();
  // The size is what the saved left edge and right margin leave over, with a floor of 16 pixels: a
  // page 800 wide, a margin of 220 and a left edge of 10 give 570.
  picture.MoveWindow(saved.left, saved.top, std::max<int>(16, cx - pic.RightMargin() - saved.left),
                     std::max<int>(16, cy - pic.BottomMargin() - saved.top), TRUE);
  // The order counts from here on: the groups follow the moved picture, the total line follows it
  // too, and the segment list, Add, Enter and the working line are placed against controls already
  // moved.
  under_.Anchor(pic, 1);
  beside_.Anchor(pic, 3);
  placed_[kTotalLine].Anchor(pic, 4, nullptr);
  placed_[kSegments].Place(beside_, placed_[kTotalLine], 1);
  placed_[kAdd].Place(placed_[kOut], placed_[kTotalLine], 0);
  placed_[kEnter].Place(placed_[kAdd], placed_[kTotalLine], 2);
  placed_[kWorking].Place(placed_[kGo], placed_[kTotalLine], 0);
  if (CWnd* b = GetDlgItem(kCloseId)) b->MoveWindow(cx - 90, cy - 30, 84, 24, TRUE);
  if (CWnd* b = GetDlgItem(IDCANCEL)) b->MoveWindow(cx - 24, 18, 18, 18, TRUE);
  // Without a player the thumbnail keeps its size: it stands in the middle of the room.
  if (!playerOpen) picture.ModifyStyle(0, SS_CENTERIMAGE);
  if (playerAttached && pageReady && item_ && item_->source) {
    // player_lock_ is also held around the Seek and SetPlaySpeed calls below, so the window is not
    // swapped during either of them.
    std::lock_guard guard(player_lock_);
    item_->source->SetPlayerWindow(picture.m_hWnd);
  }
}

// Formats the pair of whichever index is selected on the source, so the caller selects first. It
// also reloads timeline while that index is selected, so a caller that needs the working pair
// there has to load it again.
std::string CSetupMultiIOSrc::FormatPair(bool* open_out, int64_t* length_out) {
  CVNTSrcModule* s = Source();
  if (!s) return std::string();
  timeline = CSrcTimeline();
  timeline.Load(s);
  const bool has_duration = s->HasDuration() != FALSE;
  const int64_t duration = has_duration ? s->GetDuration() : -1;
  int64_t in = s->GetInPoint(), out = s->GetOutPoint();
  // True when the start is unknown: there is no in point and no duration to take the bounds from.
  const bool open = !(s->HasInPoint() || has_duration);
  // Missing ends fall back to the bounds of the source: with a duration of 270000000 ticks and no
  // points the pair runs from 0 to 10 seconds.
  if (in < 0) in = 0;
  if (out < 0) out = duration;
  const bool out_known = s->HasOutPoint() || has_duration;
  const VNTTimeBase& base = timeline.timeBase;
  char buf[64] = {};
  auto code = [&](int64_t t, bool known) -> std::string {
    if (!known || !FormatTimeCode(buf, t, base.duration, drop_)) return "--:--:--;--";
    return buf;
  };
  const int64_t length = !open && out_known && out >= 0 ? out - in : -1;
  if (open_out) *open_out = open || !out_known;
  if (length_out) *length_out = length;
  return code(in, !open) + "\t-\t" + code(out, out_known) + "\t:\t" + code(length, length >= 0);
}

void CSetupMultiIOSrc::RebuildSegmentList() {
  CVNTSrcModule* s = Source();
  const int keep = segments.GetCurSel();
  segments.ResetContent();
  if (!s) return;
  int64_t sum = 0;
  for (int i = 0; i < s->GetSegmentCount(); ++i) {
    s->SelectSegment(i);
    bool open = false;
    int64_t length = -1;
    segments.AddString(FormatPair(&open, &length).c_str());
    // Once one segment has no known length the sum stays at -1: lengths of 10, unknown and 5 give
    // 10, -1, -1, and the total shows dashes.
    if (sum >= 0) sum = open || length < 0 ? -1 : sum + length;
  }
  // Other methods expect the working pair to be selected. After the loop timeline still holds the
  // last segment's values and is loaded again for the same reason.
  s->SelectSegment(-1);
  timeline = CSrcTimeline();
  timeline.Load(s);
  total.ResetContent();
  char buf[64] = {};
  const std::string code = sum >= 0 && FormatTimeCode(buf, sum, timeline.timeBase.duration, drop_)
                               ? std::string(buf)
                               : std::string("--:--:--;--");
  // Four tabs match the four in a segment's line, so the total stands in the length column.
  total.AddString(("Total:\t\t\t\t" + code).c_str());
  if (keep >= 0 && keep < segments.GetCount()) segments.SetCurSel(keep);
  OnSegmentSelChange();
}

void CSetupMultiIOSrc::ShowWorkingPair() {
  CVNTSrcModule* s = Source();
  working.ResetContent();
  if (!s) return;
  s->SelectSegment(-1);
  working.AddString(FormatPair().c_str());
}

void CSetupMultiIOSrc::OnSegmentSelChange() {
  const int sel = segments.m_hWnd ? segments.GetCurSel() : -1;
  const int n = segments.m_hWnd ? segments.GetCount() : 0;
  auto enable = [&](UINT id, bool on) {
    if (CWnd* w = GetDlgItem(int(id))) w->EnableWindow(on);
  };
  const bool any = sel >= 0 && n > 0;
  enable(IDC_DELETE, any);
  enable(IDC_UPDATE, any);
  enable(IDC_SEGMENT_UP, any && sel > 0);
  enable(IDC_SEGMENT_DOWN, any && sel < n - 1);
}

void CSetupMultiIOSrc::SetPosition(int frame) {
  OnSegmentSelChange();
  // In and Out keep their state: the position does not decide them here.
  const bool in_on = Enabled(IDC_IN), out_on = Enabled(IDC_OUT);
  CSetupSrc::SetPosition(frame);
  if (CWnd* b = GetDlgItem(IDC_IN)) b->EnableWindow(in_on);
  if (CWnd* b = GetDlgItem(IDC_OUT)) b->EnableWindow(out_on);
}

// Sets one end of the working pair to a frame. With clear_value the frame still goes into
// timeline, but the source gets -1, so that end stays missing; OnSegmentDblClk uses this for the
// ends a segment lacks.
void CSetupMultiIOSrc::SetPoint(bool in_point, int frame, bool clear_value) {
  CVNTSrcModule* s = Source();
  if (!s) return;
  s->SelectSegment(-1);
  // References, not copies: they still name the members after ShowWorkingPair assigns a fresh
  // timeline below, and value is read through point.
  int& index = in_point ? timeline.inIndex : timeline.outLastIndex;
  int64_t& point = in_point ? timeline.inPoint : timeline.outPoint;
  index = frame;
  // The out point ends the clip after its frame, as on the in/out page.
  point = in_point ? TimeOf(frame) : TimeOf(frame + 1);
  // An out index of -1 becomes the largest unsigned number, so a missing out point passes with an
  // in frame of 0 or more. Frame 40 with a last frame of 30 fails, and so do equal indexes.
  if (!(unsigned(timeline.inIndex) < unsigned(timeline.outLastIndex))) {
    // A pair that would end before it starts is cleared first.
    s->SetInPoint(-1);
    s->SetOutPoint(-1);
    ShowWorkingPair();
    // ShowWorkingPair reloaded timeline from the cleared source, so the new end is entered again
    // and the other one reset.
    timeline.inIndex = in_point ? frame : 0;
    timeline.outLastIndex = in_point ? -1 : frame;
    timeline.inPoint = in_point ? TimeOf(frame) : -1;
    timeline.outPoint = in_point ? -1 : TimeOf(frame + 1);
  }
  const int64_t value = clear_value ? -1 : point;
  if (in_point)
    s->SetInPoint(value);
  else
    s->SetOutPoint(value);
  ShowWorkingPair();
}

void CSetupMultiIOSrc::OnSetIn() {
  SetPoint(true, CurrentFrame(), false);
}

void CSetupMultiIOSrc::OnSetOut() {
  SetPoint(false, CurrentFrame(), false);
}

void CSetupMultiIOSrc::OnAddSegment() {
  CVNTSrcModule* s = Source();
  if (!s) return;
  s->SelectSegment(-1);
  const int64_t in = s->HasInPoint() ? s->GetInPoint() : -1;
  const int64_t out = s->HasOutPoint() ? s->GetOutPoint() : -1;
  // Selecting the index equal to the count addresses a new segment at the end: with three segments
  // the points go to index 3.
  s->SelectSegment(s->GetSegmentCount());
  s->SetInPoint(in);
  s->SetOutPoint(out);
  s->SelectSegment(-1);
  RebuildSegmentList();
  // Clearing the pair comes after the copy and with -1 selected again; otherwise it would wipe the
  // new segment.
  s->SetInPoint(-1);
  s->SetOutPoint(-1);
  timeline = CSrcTimeline();
  timeline.Load(s);
  ShowWorkingPair();
}

void CSetupMultiIOSrc::OnEnterSegment() {
  CVNTSrcModule* s = Source();
  if (!s) return;
  const int selected = s->GetSelectedSegment();
  s->SelectSegment(-1);
  int64_t in = s->HasInPoint() ? s->GetInPoint() : -1;
  int64_t out = s->HasOutPoint() ? s->GetOutPoint() : -1;
  s->SelectSegment(selected);
  bool ok = false;
  if (enterSegment) {
    ok = enterSegment(&in, &out);
  } else {
    CCaptureSegmentDlg dialog(this, in, out, timeline.timeBase, drop_);
    ok = dialog.DoModal() == IDOK;
    in = dialog.in;
    out = dialog.out;
  }
  // The pair is appended as a segment and the working pair keeps its values, unlike in
  // OnAddSegment. A cancel adds nothing.
  if (ok) {
    s->SelectSegment(s->GetSegmentCount());
    s->SetInPoint(in);
    s->SetOutPoint(out);
  }
  s->SelectSegment(-1);
  RebuildSegmentList();
}

void CSetupMultiIOSrc::OnUpdateSegment() {
  CVNTSrcModule* s = Source();
  const int sel = segments.GetCurSel();
  if (!s) return;
  s->SelectSegment(-1);
  const int64_t in = s->HasInPoint() ? s->GetInPoint() : -1;
  const int64_t out = s->HasOutPoint() ? s->GetOutPoint() : -1;
  // Without a chosen row nothing is written, though the lists are still rebuilt. A missing end of
  // the working pair overwrites the segment's end with -1.
  if (sel >= 0) {
    s->SelectSegment(sel);
    s->SetInPoint(in);
    s->SetOutPoint(out);
    s->SelectSegment(-1);
  }
  RebuildSegmentList();
}

void CSetupMultiIOSrc::OnDeleteSegment() {
  CVNTSrcModule* s = Source();
  const int sel = segments.GetCurSel();
  if (!s || sel < 0) return;
  s->DeleteSegment(sel);
  s->SelectSegment(-1);
  RebuildSegmentList();
  // The row before the deleted one is chosen: after row 2 it is row 1, after row 0 the new row 0.
  if (segments.GetCount() > 0) segments.SetCurSel(std::max(0, sel - 1));
  OnSegmentSelChange();
}

void CSetupMultiIOSrc::OnSegmentMove(int by) {
  CVNTSrcModule* s = Source();
  const int sel = segments.GetCurSel();
  if (!s || sel < 0 || sel + by < 0 || sel + by >= segments.GetCount()) return;
  s->MoveSegment(sel, sel + by);
  s->SelectSegment(-1);
  RebuildSegmentList();
  // RebuildSegmentList restored the old row number, which now holds the neighbour; the selection
  // follows the moved segment.
  segments.SetCurSel(sel + by);
  OnSegmentSelChange();
}

// Copies the chosen segment into the working pair through SetPoint, in point first. The segment's
// values are read while it is selected, and SetPoint selects -1 itself before it writes.
void CSetupMultiIOSrc::OnSegmentDblClk() {
  CVNTSrcModule* s = Source();
  const int sel = segments.GetCurSel();
  if (!s || sel < 0) return;
  const int selected = s->GetSelectedSegment();
  s->SelectSegment(sel);
  const bool has_in = s->HasInPoint(), has_out = s->HasOutPoint();
  const int64_t in = s->GetInPoint(), out = s->GetOutPoint();
  s->SelectSegment(selected);
  SetPoint(true, has_in ? FrameOf(in) : 0, !has_in);
  s->SelectSegment(-1);
  const int64_t own_out = s->GetOutPoint();
  // The out point is kept as the time after its last frame.
  const int out_frame = has_out ? FrameOf(out) - 1 : (own_out >= 0 ? FrameOf(own_out) - 1 : 0);
  // SetPoint adds one frame to an out point, so the last frame is passed: a time at frame 31
  // becomes 30 and is stored as the time of 31 again. The floor of 0 covers a time at frame 0.
  SetPoint(false, std::max(0, out_frame), !has_out);
  s->SelectSegment(-1);
}

bool CSetupMultiIOSrc::OnKeyCommand(unsigned key) {
  CVNTSrcModule* s = Source();
  auto speed = [&](int mode) {
    if (!s) return;
    std::lock_guard guard(player_lock_);
    s->SetPlaySpeed(mode);
  };
  const int n = segments.GetCount(), sel = segments.GetCurSel();
  switch (key) {
    case 'A':
      OnSetIn();
      break;
    case 'B':
      OnSetOut();
      break;
    case 'C':
      if (n) segments.SetCurSel(sel <= 0 ? n - 1 : sel - 1);
      OnSegmentSelChange();
      break;
    case 'D':
      if (n) segments.SetCurSel(sel < 0 || sel >= n - 1 ? 0 : sel + 1);
      OnSegmentSelChange();
      break;
    case 'E':
      OnAddSegment();
      break;
    case 'F':
      OnUpdateSegment();
      break;
    case 'G':
      OnDeleteSegment();
      break;
    case 'H':
      OnSegmentMove(-1);
      break;
    case 'I':
      OnSegmentMove(1);
      break;
    case 'J':
    case 'K':
    case 'L':
    case 'M':
      // J to M give the modes 8 to 11.
      speed(8 + int(key - 'J'));
      break;
    case 'N':
    case 'O':
    case 'P':
    case 'Q':
      speed(3 + int(key - 'N'));
      // N to Q give the modes 3 to 6.
      break;
    case 'R':
      SendMessage(WM_COMMAND, ID_PREVIOUS, 0);
      break;
    case 'S':
      SendMessage(WM_COMMAND, ID_NEXT, 0);
      break;
    case 'T':
      OnStop();
      break;
    case 'U':
      OnPlay();
      break;
    case 'V':
      OnJumpBackward();
      break;
    case 'W':
      OnJumpForward();
      break;
    default:
      return false;
  }
  return true;
}

BOOL CSetupMultiIOSrc::PreTranslateMessage(MSG* msg) {
  // The letter is looked up last, so it acts on its release and with Shift, Ctrl and Alt all held;
  // unknown letters go on to the base class.
  if (msg->message == WM_KEYUP && (GetKeyState(VK_SHIFT) & 0x8000) &&
      (GetKeyState(VK_CONTROL) & 0x8000) && (GetKeyState(VK_MENU) & 0x8000) &&
      OnKeyCommand(unsigned(msg->wParam)))
    return TRUE;
  return CSetupSrc::PreTranslateMessage(msg);
}

BOOL CSetupMultiIOSrc::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam);
  switch (id) {
    case IDC_ADD_SEGMENT:
      OnAddSegment();
      return TRUE;
    case IDC_ENTER_SEGMENT:
      OnEnterSegment();
      return TRUE;
    case IDC_DELETE:
      OnDeleteSegment();
      return TRUE;
    case IDC_UPDATE:
      OnUpdateSegment();
      return TRUE;
    case IDC_SEGMENT_UP:
      OnSegmentMove(-1);
      return TRUE;
    case IDC_SEGMENT_DOWN:
      OnSegmentMove(1);
      return TRUE;
    case IDC_SEGMENTS:
      if (HIWORD(wParam) == LBN_SELCHANGE) OnSegmentSelChange();
      if (HIWORD(wParam) == LBN_DBLCLK) OnSegmentDblClk();
      return TRUE;
    case IDC_TIME_EDIT:
      return TRUE;  // typing takes effect through Go
    case IDC_GO: {
      int frames = 0;
      if (timeEdit.GetFrames(&frames) && Source()) {
        int64_t t = TimeOf(frames);
        {
          // The lock covers the seek alone and is released before SetPosition. Seek gets the
          // address of t, and the frame shown is taken from t afterwards, so an adjusted time is
          // what the page displays.
          std::lock_guard guard(player_lock_);
          Source()->Seek(&t);
        }
        if (!shuttleMode) SetPosition(FrameOf(t));
      }
      slider.SetFocus();
      return TRUE;
    }
    default:
      break;
  }
  return CSetupSrc::OnCommand(wParam, lParam);
}

std::unique_ptr<CSetupSrc> MakeSetupPage(uint32_t flags, const PageContext& context,
                                         tv3app::CSrcDocModule* item, CWnd* parent) {
  std::unique_ptr<CSetupSrc> page;
  if (flags & kCaptureModeFlag)
    page = std::make_unique<CSetupMultiIOSrc>(context, item, parent);
  else
    page = std::make_unique<CSetupSrc>(context, item, parent);
  // A failed creation returns null, and the unique_ptr destroys the page on the way out.
  if (!page->CreatePage(parent)) return nullptr;
  page->ShowWindow(SW_SHOW);
  return page;
}

}  // namespace tv3pages
