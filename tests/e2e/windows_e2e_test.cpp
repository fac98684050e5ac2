// The main window as a person uses it: the real program on an X server of its own, driven only
// by pointer and key events sent through the server at screen coordinates, and read back from
// the window tree it writes when asked and from screen snapshots (kept under the build's
// windows_e2e folder for a person to look at).
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include "e2e_support.h"
#include "tv3test/support.h"
#include "tv3test/xdriver.h"

namespace {

namespace fs = std::filesystem;
using tv3test::DumpedWindow;
using tv3test::WindowDump;
using namespace std::chrono_literals;

std::string ShotDir() {
  const std::string dir = std::string(E2E_BUILD_DIR) + "/windows_e2e";
  fs::create_directories(dir);
  return dir;
}

bool IsClass(const DumpedWindow& w, const char* cls) {
  return strcasecmp(w.cls.c_str(), cls) == 0;
}

class ProgramWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
  }

  // The program on these arguments, shown on the screen; false when it could not be.
  bool Start(const std::vector<std::string>& args) {
#ifdef E2E_PROGRAM
    std::vector<std::string> argv = {E2E_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(),
                                    "XDG_CONFIG_HOME=" + home_.File("config"),
                                    "TMPDIR=" + home_.path()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    app_ = std::make_unique<tv3test::ProgramUnderX>(argv, env, home_.path());
    if (!app_->ok()) return false;
    const WindowDump d = app_->WaitFor(
        [](const WindowDump& d) {
          return d.Find([](const DumpedWindow& w) {
            return w.depth == 0 && w.visible && IsClass(w, "TV3FrameWnd");
          });
        },
        20s);
    return d.Find([](const DumpedWindow& w) { return w.depth == 0 && w.visible; }) != nullptr;
#else
    (void)args;
    return false;
#endif
  }

  // Clicks the middle of a window or of a painted text.
  void WalkTabs(const std::string& setup_title, const std::string& prefix);

  void ClickOn(const DumpedWindow& w) {
    app_->Click(w.rect.CenterX(), w.rect.CenterY());
  }
  void ClickOn(const tv3test::PaintedText& t) {
    app_->Click(t.rect.CenterX(), t.rect.CenterY());
  }

  // Waits for a visible window that match accepts; fails the test with the tree when none came.
  const DumpedWindow* Await(const std::function<bool(const DumpedWindow&)>& match,
                            const std::string& what, std::chrono::milliseconds limit = 5s) {
    dump_ = app_->WaitFor(
        [&match](const WindowDump& d) {
          return d.Find([&match](const DumpedWindow& w) { return w.visible && match(w); });
        },
        limit);
    const DumpedWindow* w =
        dump_.Find([&match](const DumpedWindow& w) { return w.visible && match(w); });
    EXPECT_TRUE(w) << "no " << what << " on the screen:\n" << Why();
    return w;
  }
  const DumpedWindow* AwaitText(const std::string& caption, const std::string& cls = "") {
    return Await(
        [&](const DumpedWindow& w) {
          return w.text == caption && (cls.empty() || IsClass(w, cls.c_str()));
        },
        "\"" + caption + "\"");
  }
  // The visible window that painted the text, after waiting for it.
  const tv3test::PaintedText* AwaitPainted(const std::string& text, bool part = false) {
    const tv3test::PaintedText* where = nullptr;
    dump_ = app_->WaitFor(
        [&](const WindowDump& d) { return d.PaintedBy(text, nullptr, part) != nullptr; });
    if (!dump_.PaintedBy(text, &where, part))
      ADD_FAILURE() << "nothing shows \"" << text << "\":\n" << Why();
    return where;
  }
  // Presses the button of a shown message box, if one is up; its text, or "" when none was.
  std::string AnswerMessageBox(const std::string& button) {
    dump_ = app_->Dump();
    const DumpedWindow* box = dump_.Find(
        [](const DumpedWindow& w) { return w.depth == 0 && w.visible && IsClass(w, "#32770"); });
    if (!box) return "";
    std::string text;
    const DumpedWindow* press = nullptr;
    for (const DumpedWindow& w : dump_.windows) {
      if (w.parent != box->hwnd || !w.visible) continue;
      if (IsClass(w, "Static")) text += w.text;
      if (IsClass(w, "Button") && w.text == button) press = &w;
    }
    if (press) ClickOn(*press);
    app_->WaitFor([box](const WindowDump& d) {
      return !d.Find([box](const DumpedWindow& w) { return w.hwnd == box->hwnd && w.visible; });
    });
    return text.empty() ? "(box)" : text;
  }
  std::string Why() {
    return app_ ? app_->why() + (app_->Running() ? "" : " (the program has ended)") + "\n" +
                      app_->Errors() + "\n" + dump_.Describe()
                : "not started";
  }
  void Shot(const std::string& name) {
    app_->Snapshot(ShotDir() + "/" + name + ".png");
  }

  tv3test::TempDir home_;
  std::unique_ptr<tv3test::ProgramUnderX> app_;
  WindowDump dump_;
};

// Through a settings page's tab bar: each tab's drawn name, clicked, shows that tab's page
// (the filter pages' own bars lead back to Setup). The audio page's preview may say that this
// machine has no sound output; the page then closes once the message is answered, as a page
// does on a refused engine call, so it comes last.
void ProgramWindows::WalkTabs(const std::string& setup_title, const std::string& prefix) {
  for (const auto& [tab, title, shot] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Video filters", "Details: video filters", prefix + "_video_filters"},
           {"Setup", setup_title, prefix + "_settings_again"},
           {"Audio filters", "Details: audio filters", prefix + "_audio_filters"}}) {
    SCOPED_TRACE(tab);
    const tv3test::PaintedText* name = AwaitPainted(tab);
    ASSERT_TRUE(name);
    const DumpedWindow* bar = dump_.PaintedBy(tab);
    EXPECT_EQ(bar->cls, "Stlm.VantiroTab.1");
    ClickOn(*name);
    ASSERT_TRUE(AwaitText(title, "Static"));
    Shot(shot);
  }
  AnswerMessageBox("OK");
}

TEST_F(ProgramWindows, EachTabOfTheSourceAndTargetSettingsShowsItsPage) {
  const std::string source = e2e::TsMp2At48k();
  ASSERT_TRUE(Start({source})) << Why();
  Shot("source_page");
  // The source's settings page opens from Advanced....
  const DumpedWindow* advanced = AwaitText("Advanced...", "Button");
  ASSERT_TRUE(advanced);
  ClickOn(*advanced);
  ASSERT_TRUE(AwaitText("Details: source", "Static"));
  Shot("source_settings");
  WalkTabs("Details: source", "source");
  if (HasFatalFailure()) return;

  // A target added from the Add button's menu of templates, then its settings page.
  const DumpedWindow* targets = AwaitText("Targets", "Button");
  ASSERT_TRUE(targets);
  ClickOn(*targets);
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.text == "Add" && IsClass(w, "Button"); },
                    "the target page's Add"));
  Shot("target_page");
  const DumpedWindow* add = dump_.VisibleText("Add", "Button");
  ClickOn(*add);
  const tv3test::PaintedText* mp3 = AwaitPainted("DVD", true);
  ASSERT_TRUE(mp3);
  Shot("target_templates");
  ClickOn(*mp3);
  const DumpedWindow* target_advanced = AwaitText("Advanced...", "Button");
  ASSERT_TRUE(target_advanced);
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.text == "Advanced..." && w.enabled; },
                    "an enabled Advanced..."));
  ClickOn(*dump_.VisibleText("Advanced...", "Button"));
  ASSERT_TRUE(AwaitText("Advanced settings", "Static"));
  Shot("target_settings");
  WalkTabs("Advanced settings", "target");
}

}  // namespace
