// The source's setup page as a person uses it under X: opening it, typing a frame, and the
// picture it shows against the source's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tv3test/support.h"
#include "tv3test/xdriver.h"

namespace e2e {

// The page's picture, transport tool bar and frame box.
constexpr long kPicture = 1021, kToolBar = 1877, kFrameEdit = 1814;

// The luma PSNR (dB) of the screen's rectangle against picture `frame` of `source` as ffmpeg
// decodes it, squeezed into the rectangle's size.
inline double ShownPicturePsnr(const std::string& shot, const tv3test::ScreenRect& r,
                               const std::string& source, int frame) {
  const std::string size = std::to_string(r.Width()) + ":" + std::to_string(r.Height());
  std::string err;
  if (tv3test::Run(
          {"ffmpeg", "-nostdin", "-i", shot, "-i", source, "-filter_complex",
           "[0:v]crop=" + size + ":" + std::to_string(r.left) + ":" + std::to_string(r.top) +
               ",format=yuv420p[o];[1:v]select='eq(n\\," + std::to_string(frame) +
               ")',setpts=PTS-STARTPTS,scale=" + size + ",format=yuv420p[r];[o][r]psnr",
           "-frames:v", "1", "-f", "null", "-"},
          nullptr, &err) != 0)
    return 0;
  const size_t at = err.rfind("PSNR y:");
  return at == std::string::npos ? 0 : std::strtod(err.c_str() + at + 7, nullptr);
}

// What the program under X is given of the test's environment, with a home of its own.
inline std::vector<std::string> ProgramEnvironment(const tv3test::TempDir& home) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "NO_AT_BRIDGE=1"};
  for (const char* name :
       {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Opens the source's setup page as a person does (Advanced...); the dump once it shows its
// picture, tool bar and frame 0.
inline tv3test::WindowDump OpenSetupPage(tv3test::ProgramUnderX& program) {
  using namespace std::chrono_literals;
  tv3test::WindowDump d = program.WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* b = w.VisibleText("Advanced...");
        return b && b->enabled;
      },
      30s);
  const tv3test::DumpedWindow* advanced = d.VisibleText("Advanced...");
  if (!advanced) {
    ADD_FAILURE() << d.Describe() << program.Errors();
    return d;
  }
  program.Click(advanced->rect.CenterX(), advanced->rect.CenterY());
  return program.WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        return w.Visible(kPicture) && w.Visible(kToolBar) && f && f->text == "0";
      },
      15s);
}

// Types a frame number into the page's frame box in place of what it shows, as a person does.
inline void TypeFrame(tv3test::ProgramUnderX& program, const tv3test::DumpedWindow& frame_edit,
                      const std::string& frame) {
  using namespace std::chrono_literals;
  program.Click(frame_edit.rect.CenterX(), frame_edit.rect.CenterY());
  program.WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        return f && f->focus;
      },
      5s);
  program.Key("End");
  for (int i = 0; i < 4; ++i) program.Key("BackSpace");
  program.Type(frame);
}

}  // namespace e2e
