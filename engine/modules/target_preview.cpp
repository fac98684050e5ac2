// Target pictures in the program's window: the hand-over between the conversion's thread and
// the window's thread, and the drawing on the window's thread.
#include "target_preview.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sample_bitmap.h"
#include "win/gdi.h"
#include "win/window.h"

namespace vntkrnl::detail {

namespace {
// A picture now and then is enough to judge the output, and keeps the conversion's cost low.
constexpr std::chrono::milliseconds kPictureInterval(200);
constexpr const char* kHookProperty = "VNTTargetPreview";
}  // namespace

struct TargetPreview::Shared {
  std::mutex m;
  win::HWND window = nullptr;
  int area_w = 0, area_h = 0;  // the window's client size, as last painted
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  uint64_t stamp = 0;  // which of the window's targets gave the latest picture
  bool posted = false;
  std::chrono::steady_clock::time_point last{};
};

namespace {

// Each window shows one picture: the latest of the targets pointed at it.
std::atomic<uint64_t> g_stamps{0};

win::UINT PictureMessage() {
  static const win::UINT message = win::RegisterWindowMessage("VNTTargetPicture");
  return message;
}

// The window's procedure before ours and the targets that show in it; reached only on the
// window's thread.
struct Hook {
  win::WNDPROC previous = nullptr;
  std::vector<std::shared_ptr<TargetPreview::Shared>> targets;
};

win::LRESULT HookProc(win::HWND hwnd, win::UINT msg, win::WPARAM wp, win::LPARAM lp);

Hook* HookOf(win::HWND hwnd) {
  return static_cast<Hook*>(win::GetProp(hwnd, kHookProperty));
}

void Unhook(win::HWND hwnd, Hook* hook) {
  // Another procedure put after ours keeps calling it: it then only passes messages on.
  if (win::GetWindowLongPtr(hwnd, win::GWLP_WNDPROC) != reinterpret_cast<win::LONG_PTR>(&HookProc))
    return;
  win::SetWindowLongPtr(hwnd, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(hook->previous));
  win::RemoveProp(hwnd, kHookProperty);
  delete hook;
}

void DrawPicture(win::HWND hwnd, Hook& hook) {
  win::RECT rc{};
  win::GetClientRect(hwnd, &rc);
  const int area_w = rc.right - rc.left, area_h = rc.bottom - rc.top;
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  uint64_t newest = 0;
  for (const auto& t : hook.targets) {
    std::lock_guard<std::mutex> lock(t->m);
    t->area_w = area_w;
    t->area_h = area_h;
    t->posted = false;
    if (!t->pixels.empty() && t->stamp >= newest) {
      newest = t->stamp;
      pixels = t->pixels;
      w = t->w;
      h = t->h;
    }
  }
  if (pixels.empty() || w > area_w || h > area_h) return;
  win::HBITMAP bitmap = win::CreateBitmap32(w, h, pixels.data());
  if (!bitmap) return;
  win::HDC dc = win::GetDC(hwnd);
  win::HDC memory = win::CreateCompatibleDC(dc);
  win::HGDIOBJ old = win::SelectObject(memory, bitmap);
  win::BitBlt(dc, (area_w - w) / 2, (area_h - h) / 2, w, h, memory, 0, 0, win::SRCCOPY);
  win::SelectObject(memory, old);
  win::DeleteDC(memory);
  win::ReleaseDC(hwnd, dc);
  win::DeleteObject(bitmap);
}

win::LRESULT HookProc(win::HWND hwnd, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
  Hook* hook = HookOf(hwnd);
  if (!hook) return win::DefWindowProc(hwnd, msg, wp, lp);
  const win::WNDPROC previous = hook->previous;
  if (msg == PictureMessage()) {
    win::InvalidateRect(hwnd, nullptr, FALSE);
    return 0;
  }
  if (msg == win::WM_PAINT) {
    // The window paints its ground as always; the picture goes over it.
    win::LRESULT r = win::CallWindowProc(previous, hwnd, msg, wp, lp);
    if ((hook = HookOf(hwnd)) != nullptr) DrawPicture(hwnd, *hook);
    return r;
  }
  if (msg == win::WM_NCDESTROY) {
    for (const auto& t : hook->targets) {
      std::lock_guard<std::mutex> lock(t->m);
      t->window = nullptr;
    }
    hook->targets.clear();
    Unhook(hwnd, hook);
  }
  return win::CallWindowProc(previous, hwnd, msg, wp, lp);
}

}  // namespace

TargetPreview::TargetPreview() : shared_(std::make_shared<Shared>()) {}

TargetPreview::~TargetPreview() {
  SetWindow(nullptr);
}

void TargetPreview::SetWindow(win::HWND window) {
  if (window && !win::IsWindow(window)) window = nullptr;
  if (window == window_) return;
  if (window_ && win::IsWindow(window_)) {
    if (Hook* hook = HookOf(window_)) {
      auto& ts = hook->targets;
      ts.erase(std::remove(ts.begin(), ts.end(), shared_), ts.end());
      if (ts.empty()) Unhook(window_, hook);
    }
    win::InvalidateRect(window_, nullptr, TRUE);
  }
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->window = window;
    shared_->pixels.clear();
    shared_->posted = false;
    shared_->last = {};
    shared_->area_w = shared_->area_h = 0;
    if (window) {
      win::RECT rc{};
      win::GetClientRect(window, &rc);
      shared_->area_w = rc.right - rc.left;
      shared_->area_h = rc.bottom - rc.top;
    }
  }
  window_ = window;
  if (!window) return;
  PictureMessage();  // registered on this thread, before the conversion's thread posts it
  Hook* hook = HookOf(window);
  if (!hook) {
    hook = new Hook;
    hook->previous =
        reinterpret_cast<win::WNDPROC>(win::GetWindowLongPtr(window, win::GWLP_WNDPROC));
    win::SetProp(window, kHookProperty, hook);
    win::SetWindowLongPtr(window, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&HookProc));
  }
  hook->targets.push_back(shared_);
}

void TargetPreview::Offer(const TPISample* sample) {
  const auto now = std::chrono::steady_clock::now();
  int area_w = 0, area_h = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (!shared_->window || shared_->posted || now - shared_->last < kPictureInterval) return;
    area_w = shared_->area_w;
    area_h = shared_->area_h;
    shared_->last = now;
  }
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  if (!FitPicture(sample, area_w, area_h, &w, &h, &pixels)) return;
  win::HWND window = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (!shared_->window) return;
    shared_->pixels.swap(pixels);
    shared_->w = w;
    shared_->h = h;
    shared_->stamp = ++g_stamps;
    shared_->posted = true;
    window = shared_->window;
  }
  // Posting is safe from any thread; a window gone meanwhile refuses it.
  if (!win::PostMessage(window, PictureMessage(), 0, 0)) {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->posted = false;
  }
}

}  // namespace vntkrnl::detail
