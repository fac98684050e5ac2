// A source plug-in's own player, drawing into a window of the program's. The plug-in times and
// draws through the host calls of its preview-open command; its threads only post the window
// messages, and the window's thread sets timers, paints and shows the pictures.
#pragma once

#include <cstdint>

#include "tpi/preview.h"
#include "vntkrnl/objects.h"
#include "win/types.h"

namespace vntkrnl {
struct Plugin;
}

namespace vntkrnl::detail {

class SourcePlayer {
 public:
  SourcePlayer(const Plugin* plugin, uintptr_t instance) : plugin_(plugin), instance_(instance) {}
  ~SourcePlayer();  // closes the plug-in's player and lets the window go
  SourcePlayer(const SourcePlayer&) = delete;
  SourcePlayer& operator=(const SourcePlayer&) = delete;

  // The plug-in's answer; on 0 the window's hook and its context for the page.
  int Open(win::HWND window, VNTPlayerHook* hook, void** context);
  int SetWindow(win::HWND window);
  int Play(int64_t time);
  int Stop(int64_t* position);
  int Seek(int64_t time);
  int GetPosition(int64_t* position);
  bool Playing() const { return playing_; }

 private:
  static int Hook(win::UINT message, win::WPARAM wparam, win::LPARAM lparam, void* context);
  static void Redraw(uintptr_t context, uintptr_t window);
  static void SetTimer(uintptr_t context, uintptr_t window, uint32_t id, uint32_t period_ms);
  static void KillTimer(uintptr_t context, uintptr_t window, uint32_t id);
  static void Draw(uintptr_t context, uintptr_t window, const uint8_t* pixels, int32_t width,
                   int32_t height, int32_t stride, int32_t aspect_num, int32_t aspect_den,
                   int64_t time);
  void Show(win::HBITMAP bitmap);
  int Execute(uint32_t command, uintptr_t p1, const void* p2);

  const Plugin* plugin_;
  uintptr_t instance_;
  win::HWND window_ = nullptr;
  TPIPreviewHostCalls calls_{};
  TPIPreviewHook record_{};
  bool open_ = false;
  bool playing_ = false;
  // The picture the window shows, and what it was made of.
  win::HBITMAP shown_ = nullptr;
  int64_t shown_time_ = -2;
  int shown_w_ = 0, shown_h_ = 0;
};

}  // namespace vntkrnl::detail
