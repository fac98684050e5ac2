// The plug-in's player in the program's window: the host calls it times and draws through,
// carried to the window's thread, and the pictures it draws shown by the window.
#include "source_player.h"

#include <algorithm>
#include <vector>

#include "engine_internal.h"
#include "tpi/protocol.h"
#include "win/controls.h"
#include "win/gdi.h"
#include "win/window.h"

namespace vntkrnl::detail {

namespace {

win::UINT RedrawMessage() {
  static const win::UINT message = win::RegisterWindowMessage("VNTPlayerRedraw");
  return message;
}

// wparam the timer's id, lparam its period (0: killed).
win::UINT TimerMessage() {
  static const win::UINT message = win::RegisterWindowMessage("VNTPlayerTimer");
  return message;
}

// For each of `to` cells, the source cells it covers and how much of each, so that each output
// pixel is the mean of the picture area it stands for.
struct Span {
  int first = 0;
  std::vector<float> weights;
};
std::vector<Span> Spans(int from, int to) {
  std::vector<Span> spans(static_cast<size_t>(to));
  const double scale = double(from) / to;
  for (int i = 0; i < to; ++i) {
    const double a = i * scale, b = std::min<double>(from, (i + 1) * scale);
    Span& s = spans[size_t(i)];
    s.first = std::min(from - 1, int(a));
    for (int k = s.first; k < from && k < b; ++k)
      s.weights.push_back(float((std::min<double>(k + 1, b) - std::max<double>(k, a)) / scale));
  }
  return spans;
}

// The whole picture squeezed into the window, as its thumbnails are.
std::vector<uint32_t> Squeeze(const uint8_t* px, int w, int h, int stride, int to_w, int to_h) {
  const std::vector<Span> xs = Spans(w, to_w), ys = Spans(h, to_h);
  std::vector<float> rows(size_t(h) * size_t(to_w) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < to_w; ++x) {
      const Span& s = xs[size_t(x)];
      float sum[3] = {0, 0, 0};
      const uint8_t* p = px + size_t(y) * size_t(stride) + size_t(s.first) * 3;
      for (size_t k = 0; k < s.weights.size(); ++k, p += 3)
        for (int c = 0; c < 3; ++c) sum[c] += s.weights[k] * p[c];
      float* o = &rows[(size_t(y) * size_t(to_w) + size_t(x)) * 3];
      for (int c = 0; c < 3; ++c) o[c] = sum[c];
    }
  std::vector<uint32_t> out(size_t(to_w) * size_t(to_h));
  for (int y = 0; y < to_h; ++y) {
    const Span& s = ys[size_t(y)];
    for (int x = 0; x < to_w; ++x) {
      float sum[3] = {0, 0, 0};
      for (size_t k = 0; k < s.weights.size(); ++k) {
        const float* r = &rows[((size_t(s.first) + k) * size_t(to_w) + size_t(x)) * 3];
        for (int c = 0; c < 3; ++c) sum[c] += s.weights[k] * r[c];
      }
      uint32_t v[3];
      for (int c = 0; c < 3; ++c) v[c] = uint32_t(std::clamp(sum[c] + 0.5f, 0.0f, 255.0f));
      out[size_t(y) * size_t(to_w) + size_t(x)] = v[0] << 16 | v[1] << 8 | v[2];
    }
  }
  return out;
}

}  // namespace

SourcePlayer::~SourcePlayer() {
  if (open_) Execute(TPI_CMD_PREVIEW_CLOSE, 0, nullptr);
  Show(nullptr);
}

int SourcePlayer::Execute(uint32_t command, uintptr_t p1, const void* p2) {
  return plugin_ ? plugin_->Execute(instance_, command, p1, reinterpret_cast<uintptr_t>(p2)) : 2;
}

int SourcePlayer::Open(win::HWND window, VNTPlayerHook* hook, void** context) {
  RedrawMessage();  // registered on the window's thread, before the player's threads post it
  TimerMessage();
  window_ = window;
  calls_.context = reinterpret_cast<uintptr_t>(this);
  calls_.redraw = &SourcePlayer::Redraw;
  calls_.set_timer = &SourcePlayer::SetTimer;
  calls_.kill_timer = &SourcePlayer::KillTimer;
  calls_.draw = &SourcePlayer::Draw;
  record_ = TPIPreviewHook{};
  record_.host = &calls_;
  const int r = Execute(TPI_CMD_PREVIEW_OPEN, reinterpret_cast<uintptr_t>(window), &record_);
  if (r != 0) return r;
  open_ = true;
  if (hook) *hook = &SourcePlayer::Hook;
  if (context) *context = this;
  return 0;
}

int SourcePlayer::SetWindow(win::HWND window) {
  if (window != window_) Show(nullptr);
  window_ = window;
  return Execute(TPI_CMD_PREVIEW_SET_WINDOW, reinterpret_cast<uintptr_t>(window), nullptr);
}

int SourcePlayer::Play(int64_t time) {
  const int r = Execute(TPI_CMD_PREVIEW_SHOW_FRAME, 0, &time);
  if (r == 0) playing_ = true;
  return r;
}

int SourcePlayer::Stop(int64_t* position) {
  int64_t at = 0;
  const int r = Execute(TPI_CMD_PREVIEW_STOP, 0, &at);
  if (r == 0) playing_ = false;
  if (r == 0 && position) *position = at;
  return r;
}

int SourcePlayer::Seek(int64_t time) {
  return Execute(TPI_CMD_PREVIEW_SEEK, 0, &time);
}

int SourcePlayer::GetPosition(int64_t* position) {
  int64_t at = 0;
  const int r = Execute(TPI_CMD_PREVIEW_GET_POSITION, 0, &at);
  if (r == 0 && position) *position = at;
  return r;
}

// On the window's thread, for each of its messages.
int SourcePlayer::Hook(win::UINT message, win::WPARAM wparam, win::LPARAM lparam, void* context) {
  auto* self = static_cast<SourcePlayer*>(context);
  if (!self || !self->open_ || !self->record_.proc) return 0;
  if (message == RedrawMessage()) {
    win::InvalidateRect(self->window_, nullptr, FALSE);
    return 0;
  }
  if (message == TimerMessage()) {
    if (lparam > 0)
      win::SetTimer(self->window_, wparam, win::UINT(lparam), nullptr);
    else
      win::KillTimer(self->window_, wparam);
    return 0;
  }
  // The player paints before the window does: the picture it draws is the window's image.
  // Its 2 (playing reached the end) goes on to the window.
  intptr_t r = 0;
  if (message == win::WM_PAINT)
    r = self->record_.proc(TPI_PREVIEW_WM_PAINT, 0, 0, self->record_.context);
  else if (message == win::WM_TIMER)
    r = self->record_.proc(TPI_PREVIEW_WM_TIMER, wparam, intptr_t(lparam), self->record_.context);
  return r == 2 ? 2 : 0;
}

// The player's threads may call these: they only post to the window.
void SourcePlayer::Redraw(uintptr_t, uintptr_t window) {
  win::PostMessage(reinterpret_cast<win::HWND>(window), RedrawMessage(), 0, 0);
}

void SourcePlayer::SetTimer(uintptr_t, uintptr_t window, uint32_t id, uint32_t period_ms) {
  win::PostMessage(reinterpret_cast<win::HWND>(window), TimerMessage(), id,
                   win::LPARAM(std::max<uint32_t>(period_ms, 1)));
}

void SourcePlayer::KillTimer(uintptr_t, uintptr_t window, uint32_t id) {
  win::PostMessage(reinterpret_cast<win::HWND>(window), TimerMessage(), id, 0);
}

// While the window paints.
void SourcePlayer::Draw(uintptr_t context, uintptr_t window, const uint8_t* pixels, int32_t width,
                        int32_t height, int32_t stride, int32_t, int32_t, int64_t time) {
  auto* self = reinterpret_cast<SourcePlayer*>(context);
  if (!self || reinterpret_cast<win::HWND>(window) != self->window_) return;
  win::RECT rc{};
  win::GetClientRect(self->window_, &rc);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  if (!pixels || width <= 0 || height <= 0 || w <= 0 || h <= 0) {
    self->Show(nullptr);
    return;
  }
  // The same picture at the same size is shown already.
  if (self->shown_ && time == self->shown_time_ && w == self->shown_w_ && h == self->shown_h_)
    return;
  const std::vector<uint32_t> squeezed = Squeeze(pixels, width, height, stride, w, h);
  self->Show(win::CreateBitmap32(w, h, squeezed.data()));
  self->shown_time_ = time;
  self->shown_w_ = w;
  self->shown_h_ = h;
}

void SourcePlayer::Show(win::HBITMAP bitmap) {
  if (!bitmap && !shown_) return;
  if (window_ && win::IsWindow(window_))
    win::SendMessage(window_, win::STM_SETIMAGE, win::IMAGE_BITMAP,
                     reinterpret_cast<win::LPARAM>(bitmap));
  if (shown_) win::DeleteObject(shown_);
  shown_ = bitmap;
  if (!bitmap) shown_time_ = -2;
}

}  // namespace vntkrnl::detail
