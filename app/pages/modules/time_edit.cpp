// The time-code edit field.
#include "tv3pages/time_edit.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tpi/timecode.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// Sent after SetSel, which does not scroll the caret into view by itself.
constexpr UINT kEmScrollCaret = 0x00B7;
}

// Mode 3 counts drop-frame and mode 1 plain; mode 0 picks drop-frame only for text with a
// semicolon at 29.97. Fields fill from the hours down, so "1:30" is one hour and thirty minutes.
// "00:01:00;02" at 30000/1001 gives 60 * 30 + 2 - 2 = 1800.
int64_t TimecodeToFrames(const char* text, unsigned rate, unsigned scale, int mode) {
  if (!text || !rate || !scale) return 0;
  int64_t fields[4] = {0, 0, 0, 0};
  int count = 0;
  bool semicolon = false;
  const char* p = text;
  while (*p && count < 4) {
    while (*p == ' ') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) break;
    int64_t v = 0;
    // Each field is cut at nine digits so that no sum can overflow.
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      if (digits++ < 9) v = v * 10 + (*p - '0');
      ++p;
    }
    fields[count++] = v;
    if (*p == ';') semicolon = true;
    if (*p != ':' && *p != ';') break;
    ++p;
  }
  if (mode == 0) mode = semicolon && uint64_t(rate) * 100 / scale == 2997 ? 3 : 1;
  const int64_t h = fields[0], m = fields[1], s = fields[2], f = fields[3];
  if (mode == 3) {
    const int64_t minutes = h * 60 + m;
    // Two frame numbers are skipped in each minute except every tenth. Ten minutes give 18000 - 2
    // * 9 = 17982.
    return (minutes * 60 + s) * 30 + f - 2 * (minutes - minutes / 10);
  }
  // Rounds the rate up to whole frames: 30000/1001 counts as 30, while 25/1 stays 25.
  const int64_t fps = (int64_t(rate) + scale - 1) / scale;
  return ((h * 60 + m) * 60 + s) * fps + f;
}

// Takes the drop-frame flag away when the time base has another frame duration. It runs before the
// flag is used to choose a counting mode. Without a time base the flag stays.
void CTimeEditCtrl::ApplyDropFrameRule() {
  if (!dropFrame || !timeBase) return;
  FrameDuration ntsc{};
  ntsc.Clear();
  ntsc.Set(2702700, 3);
  FrameDuration mine = timeBase->duration;
  if (!mine.Equals(ntsc)) dropFrame = FALSE;  // for good
}

bool CTimeEditCtrl::Rate(unsigned* rate, unsigned* scale) const {
  uint32_t r = 0, s = 0;
  if (!timeBase || !timeBase->duration.ToFrameRate(&r, &s) || !r || !s) return false;
  *rate = r;
  *scale = s;
  return true;
}

// Without a usable time base it returns the zero text whatever the frame. Otherwise the frame is
// cut to maxFrames, and a failed conversion gives an empty string.
std::string CTimeEditCtrl::TextFor(unsigned frames) {
  unsigned rate = 0, scale = 0;
  if (!timeBase || !Rate(&rate, &scale)) return dropFrame ? "00:00:00;00" : "00:00:00:00";
  if (frames > maxFrames) frames = maxFrames;
  ApplyDropFrameRule();
  char text[32] = {};
  if (!FrameCountToTimeCodeText(frames, text, rate, scale, dropFrame ? 3 : 1)) return {};
  return text;
}

// Replaces the text through the selection, so the control sends its usual update and change
// notices and OnChange sees the new text.
void CTimeEditCtrl::SetFrames(unsigned frames) {
  std::string text = TextFor(frames);
  SetSel(0, -1);
  SendMessage(kEmScrollCaret);
  ReplaceSel(text.c_str());
}

std::string CTimeEditCtrl::FirstLine(size_t max) const {
  std::string t = GetWindowText();
  size_t nl = t.find_first_of("\r\n");
  if (nl != std::string::npos) t.resize(nl);
  if (t.size() > max) t.resize(max);
  return t;
}

// Sets the result to 0 before anything can fail, and returns FALSE for an empty field or a missing
// rate. Large values are cut to the range of int.
BOOL CTimeEditCtrl::GetFrames(int* out) {
  if (!out) return FALSE;
  *out = 0;
  std::string text = FirstLine(64);
  unsigned rate = 0, scale = 0;
  if (!timeBase || text.empty() || !Rate(&rate, &scale)) return FALSE;
  ApplyDropFrameRule();
  int64_t frames = TimecodeToFrames(text.c_str(), rate, scale, dropFrame ? 3 : 1);
  *out = int(std::clamp<int64_t>(frames, INT32_MIN, INT32_MAX));
  return TRUE;
}

// Compares text, not frame numbers, so the same time written differently does not match. An empty
// field matches any frame.
BOOL CTimeEditCtrl::ShowsFrames(unsigned frames) {
  std::string text = FirstLine(64);
  if (text.empty()) return TRUE;
  return text == TextFor(frames);
}

// Puts in separators while the user types: once the last three characters are digits, one goes
// before the last. "001" becomes "00:1"; with drop-frame "00:00:001" becomes "00:00:00;1".
void CTimeEditCtrl::OnUpdate() {
  std::string text = FirstLine(1024);
  if (text.size() < 3) return;
  for (size_t i = text.size() - 3; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return;
  int colons = 0;
  for (char c : text) colons += c == ':';
  const char* separator = nullptr;
  if (colons < (dropFrame ? 2 : 3)) {
    separator = ":";
  } else {
    if (!dropFrame || text.find(';') != std::string::npos) return;
    separator = ";";
  }
  std::string with = std::string(separator) + text.back();
  int n = int(text.size());
  // The replacement causes another update notice. That call stops at once, because the last three
  // characters now include the separator.
  SetSel(n - 1, n);
  SendMessage(kEmScrollCaret);
  ReplaceSel(with.c_str());
}

// Each new text restarts the timer, so the parent hears of a change only after a pause in typing.
void CTimeEditCtrl::OnChange() {
  std::string text = FirstLine(1024);
  if (text.empty() || text == lastText) return;
  lastText = text;
  if (changeTimer) KillTimer(changeTimer);
  changeTimer = SetTimer(kChangeTimer, kChangeDelayMs);
}

void CTimeEditCtrl::OnTimer(UINT_PTR id) {
  if (id != kChangeTimer) {
    CEdit::OnTimer(id);
    return;
  }
  // Timers repeat until killed; this one is meant to fire once for each pause.
  KillTimer(kChangeTimer);
  changeTimer = 0;
  if (HWND parent = win::GetParent(m_hWnd))
    win::SendMessage(parent, WM_COMMAND, MAKEWPARAM(unsigned(GetDlgCtrlID()), EN_CHANGE),
                     reinterpret_cast<LPARAM>(parent));
}

void CTimeEditCtrl::OnDestroy() {
  if (changeTimer) KillTimer(kChangeTimer);
  changeTimer = 0;
  CEdit::OnDestroy();
}

// Takes the control's own notices and reports them as handled. The parent's change notice comes
// later from OnTimer, which sends the parent's handle and so does not match the test here.
BOOL CTimeEditCtrl::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (msg != WM_COMMAND || reinterpret_cast<HWND>(lParam) != m_hWnd)
    return CEdit::OnChildNotify(msg, wParam, lParam, result);
  switch (HIWORD(wParam)) {
    case EN_UPDATE:
      OnUpdate();
      break;
    case EN_CHANGE:
      OnChange();
      break;
    // On leaving, the field is rewritten in full form and kept between 0 and maxFrames.
    case EN_KILLFOCUS: {
      int frames = 0;
      if (GetFrames(&frames)) SetFrames(unsigned(std::max(frames, 0)));
      break;
    }
    default:
      return CEdit::OnChildNotify(msg, wParam, lParam, result);
  }
  *result = 0;
  return TRUE;
}

}  // namespace tv3pages
