// The record a host passes with the preview-open command. The plug-in writes its window-message
// function and context into it; the host then hands that function the preview window's paint
// (15) and timer (275, the timer id in wparam) messages. The host fills `host` with the calls
// the plug-in draws and times through, so no plug-in needs a window layer of its own; null
// `host` leaves the preview without a picture.
#pragma once

#include <cstdint>

// The host's side of a preview window. redraw may be called from a plug-in's own thread; the
// host only asks for a paint message there and never paints inside the call.
struct TPIPreviewHostCalls {
  uintptr_t context;
  void (*redraw)(uintptr_t context, uintptr_t window);
  void (*set_timer)(uintptr_t context, uintptr_t window, uint32_t id, uint32_t period_ms);
  void (*kill_timer)(uintptr_t context, uintptr_t window, uint32_t id);
  // Called while painting: a picture of 24-bit pixels (bytes red, green, blue; top line
  // first) starting at `time` (27 MHz), shown with its pixel aspect in the window with black
  // bars. Null pixels: the window is black.
  void (*draw)(uintptr_t context, uintptr_t window, const uint8_t* pixels, int32_t width,
               int32_t height, int32_t stride, int32_t aspect_num, int32_t aspect_den,
               int64_t time);
};

struct TPIPreviewHook {
  intptr_t (*proc)(uint32_t message, uintptr_t wparam, intptr_t lparam, uintptr_t context);
  uintptr_t context;
  const TPIPreviewHostCalls* host;
};

constexpr uint32_t TPI_PREVIEW_WM_PAINT = 15;
constexpr uint32_t TPI_PREVIEW_WM_TIMER = 275;
