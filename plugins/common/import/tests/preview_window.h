// A host's side of a preview window for the imports' preview tests: what the player asked for
// (redraws, timers) and the last picture it drew; and the host's paint loop over the hook.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tpi/preview.h"
#include "tv3test/support.h"

namespace importtest {

struct FakeWindow {
  std::mutex lock;
  int redraws = 0;
  std::map<uint32_t, uint32_t> timers;  // id -> period while set
  int64_t drawn_time = -2;
  bool drawn_picture = false;
  int32_t width = 0, height = 0;  // of the last picture drawn
  std::vector<uint8_t> pixels;
  uintptr_t seen_window = 0;

  TPIPreviewHostCalls Calls() {
    TPIPreviewHostCalls c{};
    c.context = reinterpret_cast<uintptr_t>(this);
    c.redraw = [](uintptr_t ctx, uintptr_t w) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      ++self->redraws;
      self->seen_window = w;
    };
    c.set_timer = [](uintptr_t ctx, uintptr_t, uint32_t id, uint32_t ms) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      self->timers[id] = ms;
    };
    c.kill_timer = [](uintptr_t ctx, uintptr_t, uint32_t id) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      self->timers.erase(id);
    };
    c.draw = [](uintptr_t ctx, uintptr_t window, const uint8_t* px, int32_t w, int32_t h,
                int32_t stride, int32_t, int32_t, int64_t time) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      self->seen_window = window;
      self->drawn_time = time;
      self->drawn_picture = px != nullptr;
      self->width = px ? w : 0;
      self->height = px ? h : 0;
      self->pixels.clear();
      if (px)
        for (int y = 0; y < h; ++y)
          self->pixels.insert(self->pixels.end(), px + y * stride, px + y * stride + w * 3);
    };
    return c;
  }
  int64_t DrawnTime() {
    std::lock_guard g(lock);
    return drawn_time;
  }
};

// The hook record the host hands the preview-open command, over a fake window.
struct PreviewHook {
  PreviewHook() {
    calls = window.Calls();
    hook.host = &calls;
  }
  intptr_t Message(uint32_t message, uintptr_t wparam = 0) {
    return hook.proc(message, wparam, 0, hook.context);
  }
  // Paints (as the host does on each redraw) until `done` holds; false after a minute.
  template <class F>
  bool PaintUntil(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 3);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  FakeWindow window;
  TPIPreviewHostCalls calls{};
  TPIPreviewHook hook{};
};

// ffmpeg's own RGB decode of picture `index` of the file's first video stream.
inline std::vector<uint8_t> FfmpegRgb(const std::string& file, int index) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("ref.rgb");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", file, "-map", "0:v", "-vf",
                    "select=eq(n\\," + std::to_string(index) + "),scale=interl=1,format=rgb24",
                    "-frames:v", "1", "-f", "rawvideo", out}) != 0)
    return {};
  return tv3test::ReadFile(out);
}

inline double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

}  // namespace importtest
