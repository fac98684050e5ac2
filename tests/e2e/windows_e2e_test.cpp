// The main window as a person uses it: the real program on an X server of its own, driven only
// by pointer and key events sent through the server at screen coordinates, and read back from
// the window tree it writes when asked and from screen snapshots (kept under the build's
// windows_e2e folder for a person to look at).
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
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

// The left tool view's page buttons are the buttons of one bar, each named in the dump.
constexpr const char* kPageButton = "Stlm.VantiroBtn.1.item";

bool IsClass(const DumpedWindow& w, const char* cls) {
  return strcasecmp(w.cls.c_str(), cls) == 0;
}

// The visible controls a person finds without their text: buttons, check boxes, radio buttons
// and group boxes that neither have a caption nor drew one (picture buttons draw their own
// picture), and labels with no id of their own that drew nothing.
std::string BlankControls(const WindowDump& d) {
  std::string out;
  for (const DumpedWindow& w : d.windows) {
    if (!w.visible || !w.text.empty() || !w.painted.empty()) continue;
    const unsigned long type = w.style & 0xF;
    if (IsClass(w, "Button") && type != 0xB /* owner-drawn */ && !(w.style & 0x80 /* bitmap */) &&
        w.rect.Width() > 2 && w.rect.Height() > 2)
      out += w.Describe() + "\n";
    else if (IsClass(w, "Static") && w.id == -1 && ((w.style & 0x1F) <= 2 || type == 0xB))
      out += w.Describe() + "\n";
  }
  return out;
}

// The visible buttons, check boxes, group boxes and labels that the screen cuts off: a text
// drawn past what the control and the windows holding it show, or a group box's frame
// reaching past them. Rows a list has scrolled out of view are not cut.
std::string CutControls(const WindowDump& d) {
  std::string out;
  for (const DumpedWindow& w : d.windows) {
    if (!w.visible || w.depth == 0 || w.text.empty() ||
        !(IsClass(w, "Button") || IsClass(w, "Static")))
      continue;
    tv3test::ScreenRect shown = w.rect;
    for (const DumpedWindow* p = d.Parent(w); p; p = d.Parent(*p)) {
      shown.left = std::max(shown.left, p->rect.left);
      shown.top = std::max(shown.top, p->rect.top);
      shown.right = std::min(shown.right, p->rect.right);
      shown.bottom = std::min(shown.bottom, p->rect.bottom);
    }
    if (shown.Empty()) continue;
    if (IsClass(w, "Button") && (w.style & 0xF) == 7 /* group box */ && w.rect.right > shown.right)
      out += w.Describe() + " has its frame cut at " + std::to_string(shown.right) + "\n";
    for (const tv3test::PaintedText& t : w.painted)
      if (!t.text.empty() && t.rect.CenterY() >= shown.top && t.rect.CenterY() < shown.bottom &&
          (t.rect.right > shown.right + 1 || t.rect.left < shown.left - 1))
        out +=
            w.Describe() + " shows \"" + t.text + "\" cut at " + std::to_string(shown.right) + "\n";
  }
  return out;
}

class ProgramWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  // Drawing that the graphics library refuses (a rectangle upside down) says so on the
  // program's error output; none is expected.
  void TearDown() override {
    if (app_) {
      EXPECT_EQ(app_->Errors().find("pixman"), std::string::npos) << app_->Errors();
    }
  }

  // The program on these arguments, shown on the screen; false when it could not be.
  // With frame, once the main window shows; else once any window does.
  // extra_env: further variables of its environment.
  bool Start(const std::vector<std::string>& args, bool frame = true,
             const std::vector<std::string>& extra_env = {}) {
#ifdef E2E_PROGRAM
    std::vector<std::string> argv = {program_.empty() ? std::string(E2E_PROGRAM) : program_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(),
                                    "XDG_CONFIG_HOME=" + home_.File("config"),
                                    "TMPDIR=" + home_.path()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    // A further variable of a name already set takes its place.
    for (const std::string& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      auto same = std::find_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.starts_with(name); });
      if (same != env.end())
        *same = extra;
      else
        env.push_back(extra);
    }
    app_ = std::make_unique<tv3test::ProgramUnderX>(argv, env, home_.path());
    if (!app_->ok()) return false;
    const WindowDump d = app_->WaitFor(
        [frame](const WindowDump& d) {
          return d.Find([frame](const DumpedWindow& w) {
            return w.depth == 0 && w.visible && (!frame || IsClass(w, "TV3FrameWnd"));
          });
        },
        20s);
    return d.Find([](const DumpedWindow& w) { return w.depth == 0 && w.visible; }) != nullptr;
#else
    (void)args, (void)frame;
    return false;
#endif
  }

  // Clicks the middle of a window or of a painted text.
  void WalkTabs(const std::string& setup_title, const std::string& prefix);
  // The demo project's DVD target, its settings page open.
  void OpenDemoTargetSettings();
  // From the target page, the first target's advanced settings.
  void OpenFirstTargetSettings();
  void OpenNewAviTargetSettings(const std::string& source);
  bool ChooseAviCompressor(const std::string& compressor);
  const DumpedWindow* AviRowInView(const std::string& label, const char* key = "Down");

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
  // Add on the target page opens the target templates dialog: its list of templates, once it
  // shows them.
  // A dialog's OK is a button of id 1; the main window has a pane of that id too.
  static constexpr long kTemplateList = 1946, kOk = 1;
  const DumpedWindow* OpenTemplates() {
    const DumpedWindow* add = AwaitText("Add", "Button");
    if (!add) return nullptr;
    ClickOn(*add);
    return Await([](const DumpedWindow& w) { return w.id == kTemplateList && !w.painted.empty(); },
                 "the target templates");
  }
  // In the open templates dialog, chooses the template whose text holds `text` and closes the
  // dialog with its default button, OK.
  void ChooseTemplate(const std::string& text) {
    dump_ = app_->Dump();
    const DumpedWindow* list = dump_.Visible(kTemplateList);
    ASSERT_TRUE(list) << Why();
    const tv3test::PaintedText* item = nullptr;
    for (const tv3test::PaintedText& t : list->painted)
      if (!item && t.text.find(text) != std::string::npos) item = &t;
    ASSERT_TRUE(item) << list->Describe();
    ClickOn(*item);
    dump_ = app_->WaitFor([](const WindowDump& d) {
      const DumpedWindow* ok = d.Visible(kOk, "Button");
      return ok && ok->enabled;
    });
    const DumpedWindow* ok = dump_.Visible(kOk, "Button");
    ASSERT_TRUE(ok && ok->enabled) << "the choice left OK disabled:\n" << Why();
    ClickOn(*ok);
    dump_ = app_->WaitFor([](const WindowDump& d) { return !d.Visible(kTemplateList); });
    ASSERT_FALSE(dump_.Visible(kTemplateList)) << "the templates dialog stayed:\n" << Why();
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
  std::string program_;  // another build of the program; empty for the program itself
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
    dump_ = app_->Dump();
    EXPECT_EQ(BlankControls(dump_), "");
    EXPECT_EQ(CutControls(dump_), "");
    Shot(shot);
  }
  AnswerMessageBox("OK");
}

TEST_F(ProgramWindows, EachTabOfTheSourceAndTargetSettingsShowsItsPage) {
  const std::string source = e2e::TsMp2At48k();
  ASSERT_TRUE(Start({source})) << Why();
  dump_ = app_->Dump();
  EXPECT_EQ(BlankControls(dump_), "") << "the source page";
  EXPECT_EQ(CutControls(dump_), "") << "the source page";
  Shot("source_page");
  // The source's settings page opens from Advanced....
  const DumpedWindow* advanced = AwaitText("Advanced...", "Button");
  ASSERT_TRUE(advanced);
  ClickOn(*advanced);
  ASSERT_TRUE(AwaitText("Details: source", "Static"));
  dump_ = app_->Dump();
  EXPECT_EQ(BlankControls(dump_), "") << "the source's settings";
  EXPECT_EQ(CutControls(dump_), "") << "the source's settings";
  Shot("source_settings");
  WalkTabs("Details: source", "source");
  if (HasFatalFailure()) return;

  // A target added from the Add button's menu of templates, then its settings page.
  const DumpedWindow* targets = AwaitText("Targets", kPageButton);
  ASSERT_TRUE(targets);
  ClickOn(*targets);
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.text == "Add" && IsClass(w, "Button"); },
                    "the target page's Add"));
  EXPECT_EQ(BlankControls(dump_), "") << "the target page";
  EXPECT_EQ(CutControls(dump_), "") << "the target page";
  Shot("target_page");
  ASSERT_TRUE(OpenTemplates());
  EXPECT_EQ(BlankControls(dump_), "") << "the target templates";
  Shot("target_templates");
  ChooseTemplate("DVD");
  if (HasFatalFailure()) return;
  const DumpedWindow* target_advanced = AwaitText("Advanced...", "Button");
  ASSERT_TRUE(target_advanced);
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.text == "Advanced..." && w.enabled; },
                    "an enabled Advanced..."));
  ClickOn(*dump_.VisibleText("Advanced...", "Button"));
  ASSERT_TRUE(AwaitText("Advanced settings", "Static"));
  EXPECT_EQ(BlankControls(dump_), "") << "the target's settings";
  EXPECT_EQ(CutControls(dump_), "") << "the target's settings";
  Shot("target_settings");
  // The DVD target's rows are labelled.
  const DumpedWindow* rows =
      dump_.Find([](const DumpedWindow& w) { return w.visible && w.cls == "VantiroScrCtrlList"; });
  ASSERT_TRUE(rows);
  for (const char* label : {"Output format", "File name", "Frame rate (fps)"})
    EXPECT_TRUE(rows->Painted(label)) << label << "\n" << rows->Describe();
  WalkTabs("Advanced settings", "target");
  if (HasFatalFailure()) return;
  // The conversion page.
  const DumpedWindow* convert = AwaitText("Conversion", kPageButton);
  ASSERT_TRUE(convert);
  ClickOn(*convert);
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.id == 1549 && IsClass(w, "Button"); },
                    "the conversion page's start button"));
  dump_ = app_->Dump();
  EXPECT_EQ(BlankControls(dump_), "") << "the conversion page";
  // The main window is at its smallest: nothing of the page or the tool buttons is cut.
  const DumpedWindow* frame =
      dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
  ASSERT_TRUE(frame);
  EXPECT_LE(frame->rect.Width(), 800) << frame->Describe();
  EXPECT_EQ(CutControls(dump_), "") << "the conversion page";
  Shot("conversion_page");
}

// The attributes of the first target's settings in a project file.
std::map<std::string, std::string> TargetSettings(const std::string& project) {
  std::map<std::string, std::string> out;
  const std::string text = e2e::ReadText(project);
  // The examples name the element Settings; the program writes ModuleData, for the sources
  // too: the target's comes after "Destinations".
  const size_t targets = text.find("<Destinations");
  if (targets == std::string::npos) return out;
  size_t at = text.find("<Settings ", targets);
  if (at == std::string::npos) at = text.find("<ModuleData ", targets);
  if (at == std::string::npos) return out;
  at = text.find(' ', at);
  const size_t end = text.find('>', at);
  std::string attrs = text.substr(at, end - at);
  size_t i = 0;
  while ((i = attrs.find("=\"", i)) != std::string::npos) {
    size_t k = attrs.rfind(' ', i);
    std::string key =
        attrs.substr(k == std::string::npos ? 0 : k + 1, i - (k == std::string::npos ? 0 : k + 1));
    size_t close = attrs.find('"', i + 2);
    out[key] = attrs.substr(i + 2, close - i - 2);
    i = close + 1;
  }
  return out;
}

void ProgramWindows::OpenDemoTargetSettings() {
  ASSERT_TRUE(Start({std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP", e2e::TsMp2At48k()}))
      << Why();
  OpenFirstTargetSettings();
}

void ProgramWindows::OpenFirstTargetSettings() {
  ClickOn(*AwaitText("Targets", kPageButton));
  const DumpedWindow* list = Await(
      [](const DumpedWindow& w) {
        return IsClass(w, "ListBox") && w.id == 1007 && !w.painted.empty();
      },
      "the target list");
  ASSERT_TRUE(list);
  ClickOn(list->painted.front());
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.text == "Advanced..." && w.enabled; },
                    "an enabled Advanced..."));
  ClickOn(*dump_.VisibleText("Advanced...", "Button"));
  ASSERT_TRUE(AwaitText("Advanced settings", "Static"));
}

TEST_F(ProgramWindows, ADropDownRowShowsTheChoiceClosesAndTheProjectKeepsIt) {
  const std::string demo = std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP";
  const auto before = TargetSettings(demo);
  ASSERT_FALSE(before.empty());
  OpenDemoTargetSettings();
  if (HasFatalFailure()) return;

  // The first drop-down row of the property list: closed, it is one field high.
  auto first_combo = [](const WindowDump& d) -> const DumpedWindow* {
    const DumpedWindow* rows =
        d.Find([](const DumpedWindow& w) { return w.visible && w.cls == "VantiroScrCtrlList"; });
    if (!rows) return nullptr;
    return d.Find([rows](const DumpedWindow& w) {
      return w.visible && w.enabled && IsClass(w, "ComboBox") && w.parent == rows->hwnd &&
             !w.seltext.empty() && w.rect.bottom < rows->rect.bottom - 30;
    });
  };
  dump_ = app_->WaitFor([&](const WindowDump& d) { return first_combo(d) != nullptr; });
  const DumpedWindow* combo = first_combo(dump_);
  ASSERT_TRUE(combo) << Why();
  const unsigned long combo_hwnd = combo->hwnd;
  const tv3test::ScreenRect field = combo->rect;
  EXPECT_LE(field.Height(), 26) << combo->Describe();
  const std::string old_choice = combo->seltext;
  Shot("dropdown_closed");

  ClickOn(*combo);
  auto dropped_list = [](const WindowDump& d) {
    return d.Find([](const DumpedWindow& w) {
      return w.visible && IsClass(w, "ListBox") && w.depth == 1 && w.painted.size() >= 2;
    });
  };
  dump_ = app_->WaitFor([&](const WindowDump& d) { return dropped_list(d) != nullptr; });
  const DumpedWindow* drop = dropped_list(dump_);
  ASSERT_TRUE(drop) << Why();
  EXPECT_GE(drop->rect.top, field.bottom - 1);
  Shot("dropdown_open");
  const tv3test::PaintedText* other = nullptr;
  for (const tv3test::PaintedText& t : drop->painted)
    if (t.text != old_choice && t.rect.top >= drop->rect.top &&
        t.rect.bottom <= drop->rect.bottom) {
      other = &t;
      break;
    }
  ASSERT_TRUE(other) << drop->Describe();
  const std::string choice = other->text;
  ClickOn(*other);
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    const DumpedWindow* c = d.Find([&](const DumpedWindow& w) { return w.hwnd == combo_hwnd; });
    return c && c->seltext == choice && !dropped_list(d);
  });
  combo = dump_.Find([&](const DumpedWindow& w) { return w.hwnd == combo_hwnd; });
  ASSERT_TRUE(combo);
  EXPECT_EQ(combo->seltext, choice);
  EXPECT_EQ(combo->sel.find("dropped"), std::string::npos) << combo->Describe();
  EXPECT_FALSE(dropped_list(dump_)) << "the list stays open";
  // The row shows the choice inside its field.
  const tv3test::PaintedText* shown = combo->Painted(choice);
  ASSERT_TRUE(shown) << combo->Describe();
  EXPECT_GE(shown->rect.top, field.top);
  EXPECT_LE(shown->rect.bottom, field.bottom + 1);
  Shot("dropdown_chosen");

  // Escape closes the list, and so does a click elsewhere; neither changes the choice.
  auto closed_with = [&](const std::function<void()>& close) {
    ClickOn(*combo);
    dump_ = app_->WaitFor([&](const WindowDump& d) { return dropped_list(d) != nullptr; });
    ASSERT_TRUE(dropped_list(dump_)) << Why();
    close();
    dump_ = app_->WaitFor([&](const WindowDump& d) { return !dropped_list(d); });
    EXPECT_FALSE(dropped_list(dump_)) << "the list stays open";
    combo = dump_.Find([&](const DumpedWindow& w) { return w.hwnd == combo_hwnd; });
    ASSERT_TRUE(combo);
    EXPECT_EQ(combo->seltext, choice);
  };
  closed_with([this] { app_->Key("Escape"); });
  if (HasFatalFailure()) return;
  closed_with([this] {
    const DumpedWindow* help = dump_.Visible(1845);
    ASSERT_TRUE(help);
    ClickOn(*help);
  });
  if (HasFatalFailure()) return;

  // Just below the closed field lies the next row's control, and the click reaches it.
  const int below_x = field.CenterX(), below_y = field.bottom + 4;
  const DumpedWindow* under = nullptr;
  for (const DumpedWindow& w : dump_.windows)
    if (w.visible && w.hwnd != combo_hwnd && w.depth > combo->depth - 1 && below_x >= w.rect.left &&
        below_x < w.rect.right && below_y >= w.rect.top && below_y < w.rect.bottom &&
        w.parent == combo->parent)
      under = &w;
  ASSERT_TRUE(under) << dump_.Describe();
  const unsigned long under_hwnd = under->hwnd;
  app_->Click(below_x, below_y);
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    return d.Find([&](const DumpedWindow& w) {
      return w.focus && (w.hwnd == under_hwnd || w.parent == under_hwnd);
    });
  });
  EXPECT_TRUE(dump_.Find([&](const DumpedWindow& w) {
    return w.focus && (w.hwnd == under_hwnd || w.parent == under_hwnd);
  })) << "the click below the combo did not reach the control under it:\n"
      << dump_.Describe();

  // The program keeps the job on its way out; the target's settings hold the choice.
  EXPECT_EQ(app_->Stop(10s), 128 + SIGTERM);
  const auto after = TargetSettings(home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP"));
  ASSERT_FALSE(after.empty()) << app_->Errors()
                              << e2e::ReadText(
                                     home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP"));
  int changed = 0;
  for (const auto& [key, value] : before)
    if (after.count(key) && after.at(key) != value) ++changed;
  EXPECT_EQ(changed, 1) << e2e::ReadText(
      home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP"));
}

TEST_F(ProgramWindows, EditFieldsTakeTheKeysAPersonUses) {
  OpenDemoTargetSettings();
  if (HasFatalFailure()) return;
  // Two text rows of the target's property list: the output folder, empty, and the video bit
  // rate.
  auto field = [this](long id, unsigned long* hwnd) {
    const DumpedWindow* e = dump_.Find([id](const DumpedWindow& w) {
      return w.visible && w.enabled && IsClass(w, "Edit") && w.id == id;
    });
    if (e) *hwnd = e->hwnd;
    return e;
  };
  unsigned long folder = 0, rate = 0;
  ASSERT_TRUE(field(1041, &folder) && field(1055, &rate)) << Why();
  auto text_of = [this](unsigned long hwnd) -> const DumpedWindow* {
    return dump_.Find([hwnd](const DumpedWindow& w) { return w.hwnd == hwnd; });
  };
  // Keys, then what the field holds and shows.
  auto expect = [&](unsigned long hwnd, const std::string& text, const std::string& sel = "") {
    dump_ = app_->WaitFor([&](const WindowDump& d) {
      const DumpedWindow* w = d.Find([hwnd](const DumpedWindow& w) { return w.hwnd == hwnd; });
      return w && w->text == text && (sel.empty() || w->sel == sel);
    });
    const DumpedWindow* w = text_of(hwnd);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->text, text) << w->Describe();
    if (!sel.empty()) {
      EXPECT_EQ(w->sel, sel) << w->Describe();
    }
    if (!text.empty()) {
      EXPECT_TRUE(w->Painted(text)) << w->Describe();
    }
  };
  // A click gives a field the focus; keys wait for it.
  auto focus = [&](unsigned long hwnd) {
    ClickOn(*text_of(hwnd));
    dump_ = app_->WaitFor([hwnd](const WindowDump& d) {
      return d.Find([hwnd](const DumpedWindow& w) { return w.hwnd == hwnd && w.focus; });
    });
    ASSERT_TRUE(text_of(hwnd) && text_of(hwnd)->focus) << Why();
  };
  focus(folder);
  app_->Type("abc");
  expect(folder, "abc");
  app_->Key("BackSpace");
  expect(folder, "ab", "2,2");
  app_->Key("Home");
  app_->Key("shift+End");
  expect(folder, "ab", "0,2");
  app_->Type("x");
  expect(folder, "x", "1,1");
  app_->Key("ctrl+a");
  expect(folder, "x", "0,1");
  app_->Key("Delete");
  expect(folder, "", "0,0");
  app_->Type("abcdef");
  app_->Key("Left");
  app_->Key("shift+Left");
  app_->Key("shift+Left");
  expect(folder, "abcdef", "3,5");
  // The mouse places the caret and, dragged, selects.
  // Copies: each wait below replaces the dump these point into.
  const DumpedWindow* f = text_of(folder);
  const tv3test::PaintedText* drawn = f->Painted("abcdef");
  ASSERT_TRUE(drawn);
  const auto text_rect = drawn->rect;
  const auto middle = f->rect.CenterY();
  app_->Click(text_rect.left + 1, middle);
  expect(folder, "abcdef", "0,0");
  app_->Drag(text_rect.left + 1, middle, text_rect.right + 8, middle);
  expect(folder, "abcdef", "0,6");
  Shot("edit_selected");

  // Copy from one field, paste into the other, through the display's clipboard.
  auto clipboard = [this] {
    std::string out;
    tv3test::Run({"env", "DISPLAY=" + app_->display(), "xclip", "-o", "-selection", "clipboard"},
                 &out);
    return out;
  };
  focus(rate);
  app_->Key("ctrl+a");
  app_->Key("ctrl+c");
  expect(rate, "6000", "0,4");
  EXPECT_EQ(clipboard(), "6000");
  focus(folder);
  app_->Key("ctrl+a");
  app_->Key("ctrl+v");
  expect(folder, "6000");
  // Cut takes the text away and leaves it on the clipboard.
  app_->Key("ctrl+a");
  app_->Key("ctrl+x");
  expect(folder, "");
  // What another program puts there comes in with Ctrl+V.
  ASSERT_EQ(tv3test::Run({"sh", "-c",
                          "printf 'from outside' | DISPLAY=" + app_->display() +
                              " xclip -selection clipboard -i >/dev/null 2>&1"}),
            0);
  for (int i = 0; i < 100 && clipboard() != "from outside"; ++i) std::this_thread::sleep_for(20ms);
  app_->Key("ctrl+v");
  expect(folder, "from outside");
  Shot("edit_pasted");
}

// A row made current, by a click on its label or on its control, shows its own help text in
// the description box under the list.
TEST_F(ProgramWindows, TheCurrentRowsHelpShowsInTheDescriptionBox) {
  OpenDemoTargetSettings();
  if (HasFatalFailure()) return;
  const DumpedWindow* rows =
      dump_.Find([](const DumpedWindow& w) { return w.visible && w.cls == "VantiroScrCtrlList"; });
  ASSERT_TRUE(rows);
  const unsigned long rows_hwnd = rows->hwnd;
  auto help_shows = [](const WindowDump& d, const std::string& text) {
    const DumpedWindow* help = d.Visible(1845);
    return help && help->text.find(text) != std::string::npos && help->Painted(text, true);
  };
  struct Row {
    const char* label;
    const char* help;
    bool on_control;
  };
  for (const Row& r :
       {Row{"Frame rate (fps)", "Frames per second of the output.", false},
        Row{"Aspect ratio", "The display aspect ratio written into the video stream.", true},
        Row{"Output format",
            "A DVD VOB set, an MPEG-2 program stream, or separate video and audio "
            "streams.",
            false},
        Row{"Video bit rate (kbit/s)", "Average bit rate of the video stream.", true}}) {
    SCOPED_TRACE(r.label);
    dump_ = app_->Dump();
    rows = dump_.Find([rows_hwnd](const DumpedWindow& w) { return w.hwnd == rows_hwnd; });
    ASSERT_TRUE(rows);
    const tv3test::PaintedText* label = rows->Painted(r.label);
    ASSERT_TRUE(label) << rows->Describe();
    const int y = label->rect.CenterY();
    if (!r.on_control) {
      ClickOn(*label);
    } else {
      // The row's control: the child of the list level with the label, right of it (the
      // list's scroll bar aside).
      const DumpedWindow* control = nullptr;
      for (const DumpedWindow& w : dump_.windows)
        if (w.visible && w.parent == rows_hwnd && !IsClass(w, "ScrollBar") &&
            w.rect.left >= label->rect.right && y >= w.rect.top && y < w.rect.bottom &&
            (!control || w.rect.left < control->rect.left))
          control = &w;
      ASSERT_TRUE(control) << dump_.Describe();
      ClickOn(*control);
    }
    dump_ = app_->WaitFor([&](const WindowDump& d) { return help_shows(d, r.help); });
    const DumpedWindow* help = dump_.Visible(1845);
    ASSERT_TRUE(help) << Why();
    EXPECT_TRUE(help_shows(dump_, r.help)) << help->Describe();
    app_->Key("Escape");
  }
  // A leaf of the option tree beside the list makes its row current too.
  const DumpedWindow* tree = dump_.Visible(1038);
  ASSERT_TRUE(tree) << Why();
  const tv3test::PaintedText* leaf = tree->Painted("Encoding quality");
  ASSERT_TRUE(leaf) << tree->Describe();
  ClickOn(*leaf);
  dump_ = app_->WaitFor(
      [&](const WindowDump& d) { return help_shows(d, "Higher quality encodes more slowly."); });
  EXPECT_TRUE(help_shows(dump_, "Higher quality encodes more slowly.")) << Why();
  Shot("target_settings_help");
}

// Every row control of a shown property list has its label drawn beside it; the rows
// without one, described.
std::string UnlabelledRows(const WindowDump& d) {
  std::string out;
  for (const DumpedWindow& list : d.windows) {
    if (!list.visible || list.cls != "VantiroScrCtrlList") continue;
    for (const DumpedWindow& c : d.windows) {
      if (c.parent != list.hwnd || !c.visible || IsClass(c, "ScrollBar") ||
          IsClass(c, "msctls_updown32") || c.rect.top >= list.rect.bottom - 2 ||
          c.rect.bottom <= list.rect.top + 2)
        continue;
      bool labelled = false;
      for (const tv3test::PaintedText& t : list.painted)
        labelled = labelled || (t.rect.right <= c.rect.left + 2 && t.rect.CenterY() >= c.rect.top &&
                                t.rect.CenterY() < c.rect.bottom && !t.text.empty());
      if (!labelled) out += c.Describe() + "\n";
    }
  }
  return out;
}

TEST_F(ProgramWindows, EveryPropertyRowOfTheSourceAndOfEachTargetIsLabelled) {
  ASSERT_TRUE(Start({e2e::TsMp2At48k()})) << Why();
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.cls == "VantiroScrCtrlList"; },
                    "the source's properties"));
  EXPECT_EQ(UnlabelledRows(dump_), "") << "source";
  ClickOn(*AwaitText("Targets", kPageButton));
  ASSERT_TRUE(AwaitText("Add", "Button"));
  // The templates dialog names every template; each is added and its settings shown.
  const DumpedWindow* list = OpenTemplates();
  ASSERT_TRUE(list) << Why();
  std::vector<std::string> templates;
  for (const tv3test::PaintedText& t : list->painted) templates.push_back(t.text);
  EXPECT_GE(templates.size(), 3u);
  app_->Key("Escape");
  for (size_t i = 0; i < templates.size(); ++i) {
    SCOPED_TRACE(templates[i]);
    app_->WaitFor([](const WindowDump& d) { return !d.Visible(kTemplateList); });
    ASSERT_TRUE(OpenTemplates());
    ChooseTemplate(templates[i]);
    if (HasFatalFailure()) return;
    const DumpedWindow* advanced =
        Await([](const DumpedWindow& w) { return w.text == "Advanced..." && w.enabled; },
              "an enabled Advanced...");
    ASSERT_TRUE(advanced);
    ClickOn(*advanced);
    ASSERT_TRUE(AwaitText("Advanced settings", "Static"));
    dump_ = app_->Dump();
    EXPECT_EQ(UnlabelledRows(dump_), "");
    Shot("target_settings_" + std::to_string(i));
    // Close goes back to the list.
    const DumpedWindow* close = dump_.Find([](const DumpedWindow& w) {
      return w.visible && IsClass(w, "Button") && (w.text == "Close..." || w.text == "Close");
    });
    ASSERT_TRUE(close);
    ClickOn(*close);
    ASSERT_TRUE(AwaitText("Add", "Button"));
  }
}

// The AVI target's key-frame rows show once a compressor that takes a key-frame rate is chosen;
// reached through the option tree, each is drawn with its label, and so is the interval row
// that clearing the default box brings.
// The row control beside a label of a shown property list (the first of that class, when
// given); null when the label is not shown.
const DumpedWindow* RowControl(const WindowDump& d, const std::string& label,
                               const char* cls = nullptr) {
  const DumpedWindow* rows =
      d.Find([](const DumpedWindow& w) { return w.visible && w.cls == "VantiroScrCtrlList"; });
  const tv3test::PaintedText* t = rows ? rows->Painted(label) : nullptr;
  if (!t) return nullptr;
  const DumpedWindow* found = nullptr;
  for (const DumpedWindow& w : d.windows)
    if (w.visible && w.parent == rows->hwnd && !IsClass(w, "ScrollBar") &&
        !IsClass(w, "msctls_updown32") && (!cls || IsClass(w, cls)) &&
        w.rect.left >= t->rect.right && t->rect.CenterY() >= w.rect.top &&
        t->rect.CenterY() < w.rect.bottom && (!found || w.rect.left < found->rect.left))
      found = &w;
  return found;
}

// The program on `source`, an AVI target added from its template and its advanced settings
// shown.
void ProgramWindows::OpenNewAviTargetSettings(const std::string& source) {
  ASSERT_TRUE(Start({source})) << Why();
  ClickOn(*AwaitText("Targets", kPageButton));
  ASSERT_TRUE(OpenTemplates()) << Why();
  ChooseTemplate("AVI");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.text == "Advanced..." && w.enabled; },
                    "an enabled Advanced..."));
  ClickOn(*dump_.VisibleText("Advanced...", "Button"));
  ASSERT_TRUE(AwaitText("Advanced settings", "Static"));
}

// On the shown target's advanced settings, chooses `compressor` in the AVI target's compressor
// row; false when this machine's libraries lack it.
bool ProgramWindows::ChooseAviCompressor(const std::string& compressor) {
  dump_ = app_->WaitFor([&](const WindowDump& d) { return RowControl(d, "Video compressor"); });
  const DumpedWindow* combo = RowControl(dump_, "Video compressor");
  EXPECT_TRUE(combo) << Why();
  if (!combo) return false;
  ClickOn(*combo);
  auto dropped_item = [&](const WindowDump& d) -> const tv3test::PaintedText* {
    const DumpedWindow* drop = d.Find([](const DumpedWindow& w) {
      return w.visible && IsClass(w, "ListBox") && w.depth == 1 && !w.painted.empty();
    });
    return drop ? drop->Painted(compressor) : nullptr;
  };
  dump_ = app_->WaitFor([&](const WindowDump& d) { return dropped_item(d) != nullptr; });
  const tv3test::PaintedText* item = dropped_item(dump_);
  if (!item) return false;
  ClickOn(*item);
  // The list is rebuilt for the compressor once the row holds it.
  dump_ = app_->WaitFor(
      [&](const WindowDump& d) {
        const DumpedWindow* c = RowControl(d, "Video compressor");
        return c && c->seltext == compressor && !dropped_item(d);
      },
      10s);
  return true;
}

// Makes the compressor row current, when it shows, and moves with the arrow key until the row
// labelled `label` shows; its control, or null.
const DumpedWindow* ProgramWindows::AviRowInView(const std::string& label, const char* key) {
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    return RowControl(d, label) || RowControl(d, "Video compressor");
  });
  if (RowControl(dump_, label)) return RowControl(dump_, label);
  if (const DumpedWindow* rows = dump_.Find(
          [](const DumpedWindow& w) { return w.visible && w.cls == "VantiroScrCtrlList"; }))
    if (const tv3test::PaintedText* first = rows->Painted("Video compressor")) ClickOn(*first);
  for (int turn = 0; turn < 60; ++turn) {
    dump_ = app_->Dump();
    if (RowControl(dump_, label)) break;
    app_->Key(key);
  }
  return RowControl(dump_, label);
}

TEST_F(ProgramWindows, TheAviTargetsKeyFrameRowsAreLabelled) {
  OpenNewAviTargetSettings(e2e::TsMp2At48k());
  if (HasFatalFailure()) return;
  // The compressor row's drop-down: the list opens and a compressor is chosen.
  const std::string compressor = "MPEG-4 ASP Video Encoder";
  if (!ChooseAviCompressor(compressor))
    GTEST_SKIP() << "this machine's libraries have no " << compressor;
  // The key-frame box comes with the compressor, further down the list: the arrow keys move the
  // current row to it, and the list follows.
  const std::string box = "Use the default key-frame rate";
  AviRowInView(box);
  Shot("avi_keyframe_rows");
  const DumpedWindow* check = RowControl(dump_, box);
  ASSERT_TRUE(check) << Why();
  EXPECT_EQ(UnlabelledRows(dump_), "");
  Shot("avi_keyframe_rows");
  // Cleared, the box lets the interval be set: that row shows, labelled.
  ClickOn(*check);
  const std::string interval = "Key frame every (frames)";
  dump_ = app_->WaitFor([&](const WindowDump& d) { return RowControl(d, interval) != nullptr; });
  EXPECT_TRUE(RowControl(dump_, interval)) << Why();
  EXPECT_EQ(UnlabelledRows(dump_), "");
  Shot("avi_keyframe_interval");
}

// The AVI target's compressor list, dropped down, holds more entries than it shows: the wheel
// and the arrows of its scroll bar bring the far ones into view without closing it, a click
// chooses one, and the keys open the list and move through it.
TEST_F(ProgramWindows, ADroppedComboListScrollsToItsFarEntries) {
  OpenNewAviTargetSettings(e2e::TsMp2At48k());
  if (HasFatalFailure()) return;
  auto dropped = [](const WindowDump& d) {
    return d.Find([](const DumpedWindow& w) {
      return w.visible && IsClass(w, "ListBox") && w.depth == 1 && !w.painted.empty();
    });
  };
  auto shown_rows = [&](const WindowDump& d) {
    std::vector<std::string> rows;
    if (const DumpedWindow* list = dropped(d))
      for (const tv3test::PaintedText& t : list->painted) rows.push_back(t.text);
    return rows;
  };
  auto combo = [&]() {
    dump_ = app_->WaitFor([&](const WindowDump& d) { return RowControl(d, "Video compressor"); });
    return RowControl(dump_, "Video compressor");
  };
  // Clicks the combo's field and waits for its list.
  auto drop = [&]() -> std::vector<std::string> {
    const DumpedWindow* c = combo();
    EXPECT_TRUE(c) << Why();
    if (!c) return {};
    ClickOn(*c);
    dump_ = app_->WaitFor([&](const WindowDump& d) { return dropped(d) != nullptr; });
    return shown_rows(dump_);
  };
  // The rows shown once they differ from `before`; `before` when they never do.
  auto rows_after = [&](const std::vector<std::string>& before) {
    dump_ =
        app_->WaitFor([&](const WindowDump& d) { return dropped(d) && shown_rows(d) != before; });
    return shown_rows(dump_);
  };
  // Clicks a shown row of the dropped list and waits until the row control holds it.
  auto choose = [&](const std::string& entry) {
    const DumpedWindow* list = dropped(dump_);
    ASSERT_TRUE(list) << Why();
    const tv3test::PaintedText* row = list->Painted(entry);
    ASSERT_TRUE(row) << list->Describe();
    ClickOn(*row);
    dump_ = app_->WaitFor(
        [&](const WindowDump& d) {
          const DumpedWindow* c = RowControl(d, "Video compressor");
          return c && c->seltext == entry && !dropped(d);
        },
        10s);
    const DumpedWindow* c = RowControl(dump_, "Video compressor");
    ASSERT_TRUE(c) << Why();
    EXPECT_EQ(c->seltext, entry) << Why();
    EXPECT_FALSE(dropped(dump_)) << "the list stayed down:\n" << Why();
  };

  const std::vector<std::string> first = drop();
  ASSERT_FALSE(first.empty()) << Why();
  const DumpedWindow* list = dropped(dump_);
  ASSERT_TRUE(list);
  const tv3test::ScreenRect list_rect = list->rect;
  // The wheel over the list scrolls it a row a notch until its end.
  std::vector<std::string> rows = first;
  for (int notch = 0; notch < 40; ++notch) {
    app_->Click(list_rect.CenterX(), list_rect.CenterY(), 5);
    const std::vector<std::string> now = rows_after(rows);
    if (now == rows) break;
    EXPECT_EQ(now.front(), rows[1]) << "a notch moves the list by one row";
    rows = now;
  }
  // FFmpeg's own coders alone give more compressors than the list shows rows.
  ASSERT_NE(rows, first) << "the wheel did not scroll the list:\n" << Why();
  ASSERT_TRUE(dropped(dump_)) << "the wheel closed the list:\n" << Why();
  const std::string last = rows.back();
  EXPECT_EQ(std::find(first.begin(), first.end(), last), first.end()) << last;
  Shot("combo_wheeled_to_the_end");
  // The field's picture before and after the far entry is chosen.
  const DumpedWindow* field = combo();
  ASSERT_TRUE(field);
  const tv3test::ScreenRect field_rect = field->rect;
  const std::string before_png = home_.File("field_before.png");
  ASSERT_TRUE(app_->Snapshot(before_png));
  choose(last);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(300ms);  // the server shows what was drawn
  const std::string after_png = home_.File("field_after.png");
  ASSERT_TRUE(app_->Snapshot(after_png));
  Shot("combo_far_entry_chosen");
  const DumpedWindow* shown_field = combo();
  ASSERT_TRUE(shown_field);
  EXPECT_TRUE(shown_field->Painted(last)) << shown_field->Describe();
  EXPECT_GT(e2e::MeanDifference(e2e::SnapshotRgb(before_png, field_rect.left, field_rect.top,
                                                 field_rect.Width(), field_rect.Height()),
                                e2e::SnapshotRgb(after_png, field_rect.left, field_rect.top,
                                                 field_rect.Width(), field_rect.Height())),
            2.0);

  // Dropped again, the list shows the chosen entry; the up arrow of its scroll bar (at its
  // top right, inside its frame) brings the first entries back and leaves it down.
  rows = drop();
  ASSERT_NE(std::find(rows.begin(), rows.end(), last), rows.end()) << Why();
  list = dropped(dump_);
  ASSERT_TRUE(list);
  const int arrow_x = list->rect.right - 1 - 8, arrow_y = list->rect.top + 1 + 8;
  for (int click = 0; click < 40 && rows.front() != first.front(); ++click) {
    app_->Click(arrow_x, arrow_y);
    const std::vector<std::string> now = rows_after(rows);
    ASSERT_TRUE(dropped(dump_)) << "a click on the arrow closed the list:\n" << Why();
    ASSERT_NE(now, rows) << "the arrow did not scroll:\n" << Why();
    rows = now;
  }
  EXPECT_EQ(rows, first);
  Shot("combo_arrowed_to_the_start");
  choose(first.front());
  if (HasFatalFailure()) return;

  // Keys, on the field a click has made current (and whose list Escape closes again): F4 opens
  // and closes the list, Alt+Down opens it, End goes to the last entry and Return takes it.
  auto down_is = [&](bool want, const char* what) {
    dump_ = app_->WaitFor([&](const WindowDump& d) { return (dropped(d) != nullptr) == want; });
    EXPECT_EQ(dropped(dump_) != nullptr, want) << what << ":\n" << Why();
  };
  ASSERT_FALSE(drop().empty()) << Why();
  app_->Key("Escape");
  down_is(false, "Escape left the list down");
  app_->Key("F4");
  down_is(true, "F4 did not open the list");
  app_->Key("F4");
  down_is(false, "F4 did not close the list");
  app_->Key("alt+Down");
  down_is(true, "Alt+Down did not open the list");
  app_->Key("End");
  app_->Key("Return");
  dump_ = app_->WaitFor(
      [&](const WindowDump& d) {
        const DumpedWindow* c = RowControl(d, "Video compressor");
        return c && c->seltext == last && !dropped(d);
      },
      10s);
  ASSERT_TRUE(RowControl(dump_, "Video compressor")) << Why();
  EXPECT_EQ(RowControl(dump_, "Video compressor")->seltext, last) << Why();
  EXPECT_FALSE(dropped(dump_)) << Why();
}

// A compressor's own settings, as a person changes them: the AVI target's settings button opens
// the MPEG-4 ASP compressor's dialog, quarter-pixel search ticked there and taken with OK is in
// the project the program keeps; reopened, the dialog shows it again, and the project converts
// with it (the file's pictures are of the advanced simple profile).
TEST_F(ProgramWindows, ACodecOptionSurvivesSavingAndReopeningTheProject) {
#ifdef E2E_PROGRAM
  const std::string compressor = "MPEG-4 ASP Video Encoder";
  const std::string caption = compressor + " settings";
  const std::string source = e2e::TsMp2At48k();
  ASSERT_FALSE(source.empty());
  constexpr long kQuarterPixel = 1000;
  // Opens the dialog from the shown settings; its window, or null.
  auto open_dialog = [&]() -> const DumpedWindow* {
    AviRowInView("Compressor settings");
    const DumpedWindow* button = RowControl(dump_, "Compressor settings", "Button");
    EXPECT_TRUE(button && button->enabled) << Why();
    if (!button || !button->enabled) return nullptr;
    ClickOn(*button);
    return Await([&](const DumpedWindow& w) { return w.depth == 0 && w.text == caption; },
                 "the compressor's dialog");
  };
  auto box_of = [](const WindowDump& d, const DumpedWindow& dialog) {
    return d.Find([&](const DumpedWindow& w) {
      return w.visible && w.parent == dialog.hwnd && w.id == kQuarterPixel && IsClass(w, "Button");
    });
  };
  // The drawn check box's state once it is `want`; its last state when it never came.
  auto ticked = [&](const DumpedWindow& dialog, bool want) {
    dump_ = app_->WaitFor([&](const WindowDump& d) {
      const DumpedWindow* b = box_of(d, dialog);
      return b && !b->painted.empty() && (b->sel == "1") == want;
    });
    const DumpedWindow* b = box_of(dump_, dialog);
    return b && b->sel == "1";
  };
  auto press = [&](const DumpedWindow& dialog, const std::string& text) {
    const unsigned long hwnd = dialog.hwnd;
    dump_ = app_->Dump();
    const DumpedWindow* b = dump_.Find([&](const DumpedWindow& w) {
      return w.visible && w.parent == hwnd && IsClass(w, "Button") && w.text == text;
    });
    ASSERT_TRUE(b) << Why();
    ClickOn(*b);
    dump_ = app_->WaitFor([&](const WindowDump& d) {
      return !d.Find([&](const DumpedWindow& w) { return w.hwnd == hwnd && w.visible; });
    });
    EXPECT_FALSE(dump_.Find([&](const DumpedWindow& w) { return w.hwnd == hwnd && w.visible; }))
        << "the dialog stayed:\n"
        << Why();
  };

  OpenNewAviTargetSettings(source);
  if (HasFatalFailure()) return;
  // Without a compressor there is no dialog to open.
  AviRowInView("Compressor settings");
  const DumpedWindow* button = RowControl(dump_, "Compressor settings", "Button");
  ASSERT_TRUE(button) << Why();
  EXPECT_FALSE(button->enabled) << button->Describe();
  AviRowInView("Video compressor", "Up");
  if (!ChooseAviCompressor(compressor))
    GTEST_SKIP() << "this machine's libraries have no " << compressor;
  const DumpedWindow* dialog = open_dialog();
  ASSERT_TRUE(dialog);
  const DumpedWindow shown = *dialog;
  EXPECT_FALSE(ticked(shown, false));
  EXPECT_EQ(BlankControls(dump_), "");
  Shot("avi_codec_dialog");
  const DumpedWindow* box = box_of(dump_, shown);
  ASSERT_TRUE(box) << Why();
  ClickOn(*box);
  EXPECT_TRUE(ticked(shown, true)) << Why();
  Shot("avi_codec_dialog_ticked");
  press(shown, "OK");
  if (HasFatalFailure()) return;

  // The program keeps the job on its way out.
  EXPECT_EQ(app_->Stop(10s), 128 + SIGTERM);
  const std::string project = home_.File("kept.TVP");
  fs::copy_file(home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP"), project);
  ASSERT_NE(e2e::ReadText(project).find("video_encoder_state"), std::string::npos)
      << e2e::ReadText(project);

  // Reopened: the dialog shows the box ticked; Cancel leaves it.
  ASSERT_TRUE(Start({project})) << Why();
  OpenFirstTargetSettings();
  if (HasFatalFailure()) return;
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    const DumpedWindow* c = RowControl(d, "Video compressor");
    return c && c->seltext == compressor;
  });
  const DumpedWindow* again = open_dialog();
  ASSERT_TRUE(again);
  const DumpedWindow reopened = *again;
  EXPECT_TRUE(ticked(reopened, true)) << Why();
  std::this_thread::sleep_for(300ms);  // the server shows what was drawn
  Shot("avi_codec_dialog_reopened");
  press(reopened, "Cancel");
  app_->Stop(10s);

  // The kept project converts with quarter-pixel search.
  const std::string folder = home_.File("out");
  fs::create_directories(folder);
  const std::string log = home_.File("run.log");
  ASSERT_EQ(tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + folder, "/Start",
                          "/Closeapp", project}),
            0)
      << e2e::ReadText(log);
  const std::vector<std::string> avi = e2e::FindFiles(folder, ".avi");
  ASSERT_EQ(avi.size(), 1u) << e2e::ReadText(log);
  std::string profile;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=profile", "-of", "default=nw=1:nk=1", avi[0]},
               &profile);
  EXPECT_EQ(profile, "Advanced Simple Profile\n");
#endif
}

// The wizard's sheet: its buttons carry their captions at the height of a dialog button
// (twelve eighths of the dialog's vertical base unit, one line of its font and more).
TEST_F(ProgramWindows, TheWizardsButtonsAreLabelled) {
  ASSERT_TRUE(Start({"/Wiz", e2e::TsMp2At48k()})) << Why();
  for (const char* caption : {"<< Back", "Next >>", "Cancel"}) {
    SCOPED_TRACE(caption);
    const DumpedWindow* b = AwaitText(caption, "Button");
    ASSERT_TRUE(b);
    const tv3test::PaintedText* text = b->Painted(caption);
    ASSERT_TRUE(text) << b->Describe();
    EXPECT_GE(b->rect.Height(), text->rect.Height() * 12 / 8) << b->Describe();
  }
  EXPECT_EQ(BlankControls(dump_), "") << "wizard page 1";
  EXPECT_EQ(CutControls(dump_), "") << "wizard page 1";
  // Grown to its pages, the sheet stays centred over the main window (or the screen), on the
  // screen.
  {
    const DumpedWindow* next = dump_.VisibleText("Next >>", "Button");
    ASSERT_TRUE(next);
    const DumpedWindow* sheet = next;
    while (sheet->depth > 0) sheet = dump_.Parent(*sheet);
    const DumpedWindow* frame = dump_.Find([](const DumpedWindow& w) {
      return w.depth == 0 && w.visible && IsClass(w, "TV3FrameWnd");
    });
    const tv3test::ScreenRect over =
        frame ? frame->rect : tv3test::ScreenRect{0, 0, dump_.screen_width, dump_.screen_height};
    EXPECT_NEAR(sheet->rect.CenterX(), over.CenterX(), 2) << sheet->Describe();
    EXPECT_NEAR(sheet->rect.CenterY(), over.CenterY(), 2) << sheet->Describe();
    EXPECT_GE(sheet->rect.left, 0);
    EXPECT_GE(sheet->rect.top, 0);
    EXPECT_LE(sheet->rect.right, dump_.screen_width);
    EXPECT_LE(sheet->rect.bottom, dump_.screen_height);
  }
  Shot("wizard_page_1");
  // The further pages, for a person to look at.
  for (int page = 2; page <= 5; ++page) {
    dump_ = app_->Dump();
    const DumpedWindow* next = dump_.VisibleText("Next >>", "Button");
    if (!next || !next->enabled) break;
    ClickOn(*next);
    dump_ = app_->Dump();
    EXPECT_EQ(BlankControls(dump_), "") << "wizard page " << page;
    EXPECT_EQ(CutControls(dump_), "") << "wizard page " << page;
    Shot("wizard_page_" + std::to_string(page));
  }
}

// The left tool view's page buttons are one column of picture buttons: Sources, Targets and
// Conversion, 50 pixels high with 4 between them, the current page's drawn in its own frame. A
// click on one shows its page and moves the selection there; a disabled one takes no click.
TEST_F(ProgramWindows, ThePageButtonsAreOneColumnThatFollowsThePage) {
  ASSERT_TRUE(Start({e2e::TsMp2At48k()})) << Why();
  constexpr long kBar = 1884, kSources = 1002, kTargets = 1001, kConversion = 1004;
  auto item = [](const WindowDump& d, long id) { return d.Visible(id, kPageButton); };
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    const DumpedWindow* s = item(d, kSources);
    const DumpedWindow* b = d.Visible(kBar, "Stlm.VantiroBtn.1");
    return s && s->sel == "1" && d.Visible(1020) && d.PaintedBy("Sources: 1") && b &&
           b->Painted("Conversion");
  });
  const DumpedWindow* bar = dump_.Visible(kBar, "Stlm.VantiroBtn.1");
  ASSERT_TRUE(bar) << Why();
  const long order[3] = {kSources, kTargets, kConversion};
  for (int i = 0; i < 3; ++i) {
    const DumpedWindow* b = item(dump_, order[i]);
    ASSERT_TRUE(b) << order[i] << "\n" << Why();
    EXPECT_EQ(dump_.Parent(*b), bar) << b->Describe();
    EXPECT_EQ(b->rect.left, bar->rect.left) << b->Describe();
    EXPECT_EQ(b->rect.Width(), 120) << b->Describe();
    EXPECT_EQ(b->rect.Height(), 50) << b->Describe();
    EXPECT_EQ(b->rect.top, bar->rect.top + 4 + 54 * i) << b->Describe();
    EXPECT_TRUE(bar->Painted(b->text)) << b->text << "\n" << bar->Describe();
  }
  // A job without targets cannot be converted.
  EXPECT_TRUE(item(dump_, kSources)->enabled);
  EXPECT_TRUE(item(dump_, kTargets)->enabled);
  EXPECT_FALSE(item(dump_, kConversion)->enabled);
  // A point on each button's frame, right of its caption and picture.
  auto frame_colour = [&](long id, const std::string& shot) {
    const DumpedWindow* b = item(dump_, id);
    if (!b) return std::string();
    return e2e::SnapshotRgb(shot, b->rect.right - 12, b->rect.top + 25, 1, 1);
  };
  const std::string first = ShotDir() + "/page_buttons.png";
  ASSERT_TRUE(app_->Snapshot(first));
  const std::string selected = frame_colour(kSources, first),
                    normal = frame_colour(kTargets, first),
                    disabled = frame_colour(kConversion, first);
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_NE(selected, normal);
  EXPECT_NE(normal, disabled);
  EXPECT_NE(selected, disabled);

  // The disabled button keeps the source page.
  ClickOn(*item(dump_, kConversion));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  dump_ = app_->Dump();
  EXPECT_EQ(item(dump_, kSources)->sel, "1") << Why();
  EXPECT_TRUE(dump_.Visible(1020)) << "the source page went\n" << Why();
  // Targets: its page, its button selected, its frame the selected one.
  ClickOn(*item(dump_, kTargets));
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    const DumpedWindow* t = item(d, kTargets);
    return t && t->sel == "1" && d.Visible(1895);
  });
  ASSERT_TRUE(dump_.Visible(1895)) << "no target page\n" << Why();
  EXPECT_EQ(item(dump_, kTargets)->sel, "1");
  EXPECT_EQ(item(dump_, kSources)->sel, "0");
  const std::string second = ShotDir() + "/page_buttons_targets.png";
  std::string now_targets;
  for (int tries = 0; tries < 20 && now_targets != selected; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app_->Dump();
    if (app_->Snapshot(second)) now_targets = frame_colour(kTargets, second);
  }
  EXPECT_EQ(now_targets, selected);
  EXPECT_EQ(frame_colour(kSources, second), normal);
}

// The tool view's queue, farm and help buttons are bitmap buttons: each shows its picture with
// its caption over it, sized to the picture, and its pressed picture exactly while the button
// holds the pointer. A press released after the pointer left sends nothing; out, back and
// released over the button sends one command, as does a press from beside it released over it.
// The farm buttons start their tools from the
// program's folder (stand-ins here that note each start) and Help keeps the program as it is.
// Without a farm to queue to, Queue is disabled: its caption is grey and a click does nothing
// (its command is shown where a farm takes the job).
TEST_F(ProgramWindows, TheToolViewsBitmapButtonsPressReleaseAndRunTheirCommands) {
  // The farm tools' folder: a machine store like the program's, its DestDir a folder of
  // stand-ins that each add a line to a file when they start.
  const std::string store = home_.File("store"), tools = home_.File("tools"),
                    started = home_.File("started.txt");
  fs::create_directories(store);
  fs::create_directories(tools);
  std::string reg = e2e::ReadText(fs::path(E2E_PROGRAM).parent_path().parent_path().string() +
                                  "/etc/transvue3/registry-machine.reg");
  const size_t dest = reg.find("\"DestDir\"=");
  ASSERT_NE(dest, std::string::npos) << reg;
  reg.replace(dest, reg.find('\n', dest) - dest, "\"DestDir\"=sz:\"" + tools + "\"");
  ASSERT_TRUE(tv3test::WriteFile(store + "/registry-machine.reg", reg.data(), reg.size()));
  for (const char* tool : {"TXQGUITV3.exe", "TXQWFGUITV3.exe"}) {
    const std::string script = "#!/bin/sh\necho " + std::string(tool) + " >> " + started + "\n";
    const std::string path = tools + "/" + tool;
    ASSERT_TRUE(tv3test::WriteFile(path, script.data(), script.size()));
    fs::permissions(path, fs::perms::owner_all);
  }
  auto starts = [&] {
    const std::string text = e2e::ReadText(started);
    return int(std::count(text.begin(), text.end(), '\n'));
  };
  // The starts noted once there are `count` of them (or a while has gone), and a little later,
  // so that one more would show.
  auto started_when = [&](int count) {
    for (int tries = 0; tries < 50 && starts() < count; ++tries) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(300ms);
    return e2e::ReadText(started);
  };

  ASSERT_TRUE(Start({std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP", e2e::TsMp2At48k()}, true,
                    {"TRANSVUE_SYSTEM_DIR=" + store}))
      << Why();
  constexpr const char* kBmpButton = "Stlm.VantirBmpBtn.1";
  constexpr long kQueue = 1942, kMonitor = 1944, kWatch = 1945, kHelp = 1886;
  const struct {
    long id;
    const char* caption;
    int width, height;
  } buttons[] = {{kQueue, "Queue", 104, 28},
                 {kMonitor, "Farm monitor", 104, 28},
                 {kWatch, "Watch folders", 104, 28},
                 {kHelp, "", 32, 32}};
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    return d.PaintedBy("Sources: 1") &&
           std::all_of(std::begin(buttons), std::end(buttons), [&](const auto& b) {
             const DumpedWindow* w = d.Visible(b.id, kBmpButton);
             return w && (!*b.caption || w->Painted(b.caption));
           });
  });
  const DumpedWindow* bar = dump_.Visible(1884, "Stlm.VantiroBtn.1");
  ASSERT_TRUE(bar) << Why();
  for (const auto& b : buttons) {
    const DumpedWindow* w = dump_.Visible(b.id, kBmpButton);
    ASSERT_TRUE(w) << b.id << "\n" << Why();
    EXPECT_EQ(w->rect.Width(), b.width) << w->Describe();
    EXPECT_EQ(w->rect.Height(), b.height) << w->Describe();
    EXPECT_GE(w->rect.top, bar->rect.bottom) << w->Describe();
    EXPECT_EQ(w->enabled, b.id != kQueue) << w->Describe();
    if (*b.caption) {
      const tv3test::PaintedText* t = w->Painted(b.caption);
      ASSERT_TRUE(t) << w->Describe();
      EXPECT_NEAR(t->rect.CenterX(), w->rect.CenterX(), 2) << w->Describe();
    }
  }
  const DumpedWindow queue = *dump_.Visible(kQueue, kBmpButton),
                     monitor = *dump_.Visible(kMonitor, kBmpButton),
                     watch = *dump_.Visible(kWatch, kBmpButton),
                     help = *dump_.Visible(kHelp, kBmpButton);
  // The colour a button shows at a point off its caption: near its left edge, or the help
  // disc's edge. The screen is read until it shows `want` (or anything, when want is empty).
  auto spot = [](const DumpedWindow& w) {
    return w.id == kHelp ? std::pair{w.rect.left + 8, w.rect.CenterY()}
                         : std::pair{w.rect.left + 3, w.rect.CenterY()};
  };
  const std::string shot = ShotDir() + "/tool_buttons.png";
  auto colour = [&](const DumpedWindow& w, const std::string& want = "",
                    const std::string& not_want = "") {
    std::string got;
    for (int tries = 0; tries < 30; ++tries) {
      if (app_->Snapshot(shot)) got = e2e::SnapshotRgb(shot, spot(w).first, spot(w).second, 1, 1);
      if (got.size() == 3 && (want.empty() || got == want) && (not_want.empty() || got != not_want))
        break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  };
  const std::string normal = colour(queue), help_normal = colour(help);
  ASSERT_EQ(normal.size(), 3u);
  // The three wide buttons share their picture.
  EXPECT_EQ(colour(monitor), normal);
  EXPECT_EQ(colour(watch), normal);
  Shot("tool_buttons_normal");

  // Pressed over the farm monitor button: its pressed picture. Out of it: the normal picture
  // again, and a release there starts nothing.
  app_->Move(monitor.rect.CenterX(), monitor.rect.CenterY());
  app_->Press(1);
  const std::string pressed = colour(monitor, "", normal);
  EXPECT_NE(pressed, normal);
  EXPECT_EQ(colour(watch), normal) << "only the pressed button changes";
  Shot("tool_buttons_pressed");
  app_->Move(monitor.rect.CenterX(), monitor.rect.bottom + 40);
  EXPECT_EQ(colour(monitor, normal), normal) << "the button kept the pointer after it left";
  app_->Release(1);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(starts(), 0) << "a release away from the button started the tool";
  // Pressed, out, back over it (it stays released) and released there: one start.
  app_->Move(monitor.rect.CenterX(), monitor.rect.CenterY());
  app_->Press(1);
  EXPECT_EQ(colour(monitor, pressed), pressed);
  app_->Move(monitor.rect.right + 30, monitor.rect.CenterY());
  EXPECT_EQ(colour(monitor, normal), normal);
  app_->Move(monitor.rect.CenterX(), monitor.rect.CenterY());
  EXPECT_EQ(colour(monitor, normal), normal) << "coming back does not press the button again";
  app_->Release(1);
  EXPECT_EQ(started_when(1), "TXQGUITV3.exe\n")
      << e2e::ReadText(store + "/registry-machine.reg") << app_->Errors();
  // The right button lets go of a held button; the left one released over it still counts.
  app_->Press(1);
  EXPECT_EQ(colour(monitor, pressed), pressed);
  app_->Press(3);
  EXPECT_EQ(colour(monitor, normal), normal) << "the right button left it pressed";
  app_->Release(3);
  app_->Release(1);
  EXPECT_EQ(started_when(2), "TXQGUITV3.exe\nTXQGUITV3.exe\n");
  // A click on Watch folders starts its own tool, once.
  ClickOn(watch);
  EXPECT_EQ(started_when(3), "TXQGUITV3.exe\nTXQGUITV3.exe\nTXQWFGUITV3.exe\n");
  // A press that began on the view beside it and is released over it counts too.
  app_->Move(watch.rect.CenterX(), watch.rect.bottom + 3);
  app_->Press(1);
  app_->Move(watch.rect.CenterX(), watch.rect.CenterY());
  EXPECT_EQ(colour(watch, normal), normal) << "a press from outside pressed the button";
  app_->Release(1);
  EXPECT_EQ(started_when(4), "TXQGUITV3.exe\nTXQGUITV3.exe\nTXQWFGUITV3.exe\nTXQWFGUITV3.exe\n");

  // Help: its own pressed picture while held. Released, it asks for the source page's help,
  // which the build tree has no folder for: a message says so, and the pages stay as they are.
  app_->Move(help.rect.CenterX(), help.rect.CenterY());
  app_->Press(1);
  EXPECT_NE(colour(help, "", help_normal), help_normal);
  app_->Release(1);
  EXPECT_EQ(colour(help, help_normal), help_normal);
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "#32770"); },
                    "the message of the missing help"));
  EXPECT_NE(AnswerMessageBox("OK").find("The help page 601 cannot be found in "),
            std::string::npos);
  dump_ = app_->Dump();
  EXPECT_TRUE(dump_.Visible(1020)) << "the source page went\n" << Why();
  EXPECT_TRUE(app_->Running());

  // The disabled Queue: its caption grey where the enabled buttons' are white, and a click
  // opens no dialog.
  ASSERT_TRUE(app_->Snapshot(shot));
  // The pixels of a button whose every channel lies in [low, high] (the plates have none
  // this light; the text is smoothed, so its grey is reached only at the strokes' cores).
  auto count = [&](const DumpedWindow& w, int low, int high) {
    const std::string px =
        e2e::SnapshotRgb(shot, w.rect.left, w.rect.top, w.rect.Width(), w.rect.Height());
    int n = 0;
    for (size_t i = 0; i + 2 < px.size(); i += 3)
      n += std::all_of(px.begin() + long(i), px.begin() + long(i) + 3,
                       [&](char c) { return uint8_t(c) >= low && uint8_t(c) <= high; });
    return n;
  };
  EXPECT_GE(count(queue, 0xB0, 0xC0), 10);
  EXPECT_EQ(count(queue, 0xC8, 0xFF), 0);
  EXPECT_GE(count(monitor, 0xF8, 0xFF), 10);
  ClickOn(queue);
  std::this_thread::sleep_for(700ms);
  dump_ = app_->Dump();
  EXPECT_FALSE(dump_.Find([](const DumpedWindow& w) {
    return w.depth == 0 && w.visible && !IsClass(w, "TV3FrameWnd");
  })) << Why();
  EXPECT_EQ(starts(), 4);
}

// The tool view's Help shows the help page of what the main window shows: the source page's,
// its settings pages', the target page's, its settings pages' and the conversion page's. A
// page that is missing is said so in a message box.
TEST_F(ProgramWindows, TheToolViewsHelpOpensTheTopicOfTheShownPage) {
  // The program from a folder of its own beside a help folder of stand-in pages, and an opener
  // first on its path that notes the page it is given.
  const std::string prefix = home_.File("prefix"), stand_ins = home_.File("stand-ins"),
                    opened = home_.File("opened.txt");
  const std::string help = prefix + "/share/transvue3/help";
  fs::create_directories(prefix + "/bin");
  fs::create_directories(help);
  fs::create_directories(stand_ins);
  program_ = prefix + "/bin/Transvue3";
  fs::copy_file(E2E_PROGRAM, program_);
  for (int topic = 601; topic <= 608; ++topic) {
    const std::string page = "<html><body>" + std::to_string(topic) + "</body></html>\n";
    ASSERT_TRUE(
        tv3test::WriteFile(help + "/" + std::to_string(topic) + ".htm", page.data(), page.size()));
  }
  const std::string opener = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n";
  ASSERT_TRUE(tv3test::WriteFile(stand_ins + "/xdg-open", opener.data(), opener.size()));
  fs::permissions(stand_ins + "/xdg-open", fs::perms::owner_all);
  const std::string store =
      fs::path(E2E_PROGRAM).parent_path().parent_path().string() + "/etc/transvue3";
  ASSERT_TRUE(Start({std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP", e2e::TsMp2At48k()}, true,
                    {"TRANSVUE_SYSTEM_DIR=" + store, "PATH=" + stand_ins + ":/usr/bin:/bin"}))
      << Why();
  constexpr long kHelp = 1886;
  std::string want;
  // Clicks a window or text that showed; a missing one has failed the test already.
  auto click = [&](const auto* what) {
    if (what) ClickOn(*what);
    return what != nullptr;
  };
  // A click on Help: the opener is given the topic's page (once), and no message shows.
  auto help_opens = [&](int topic) {
    SCOPED_TRACE(topic);
    const DumpedWindow* button = Await(
        [](const DumpedWindow& w) { return w.id == kHelp && IsClass(w, "Stlm.VantirBmpBtn.1"); },
        "the tool view's Help");
    ASSERT_TRUE(button);
    ClickOn(*button);
    want += prefix + "/bin/../share/transvue3/help/" + std::to_string(topic) + ".htm\n";
    const size_t lines = size_t(std::count(want.begin(), want.end(), '\n'));
    std::string got;
    for (int tries = 0; tries < 50; ++tries) {
      got = e2e::ReadText(opened);
      if (size_t(std::count(got.begin(), got.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e2e::ReadText(opened), want) << app_->Errors();
    EXPECT_EQ(AnswerMessageBox("OK"), "");
  };

  ASSERT_TRUE(AwaitPainted("Sources: 1"));
  help_opens(601);
  ASSERT_TRUE(click(AwaitText("Advanced...", "Button")));
  ASSERT_TRUE(AwaitText("Details: source", "Static"));
  help_opens(602);
  ASSERT_TRUE(click(AwaitPainted("Video filters")));
  ASSERT_TRUE(AwaitText("Details: video filters", "Static"));
  help_opens(603);

  ASSERT_TRUE(click(AwaitText("Targets", kPageButton)));
  ASSERT_TRUE(AwaitText("Add", "Button"));
  help_opens(605);
  OpenFirstTargetSettings();
  if (HasFatalFailure()) return;
  help_opens(606);
  ASSERT_TRUE(click(AwaitPainted("Video filters")));
  ASSERT_TRUE(AwaitText("Details: video filters", "Static"));
  help_opens(607);
  // Closed, the page's own topic again.
  ASSERT_TRUE(click(AwaitText("Close", "Button")));
  ASSERT_TRUE(AwaitText("Add", "Button"));
  help_opens(605);

  // The conversion page's topic is not in the folder: the message names it, and nothing opens.
  ASSERT_TRUE(click(AwaitText("Conversion", kPageButton)));
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.id == 1549 && IsClass(w, "Button"); },
                    "the conversion page's start button"));
  dump_ = app_->Dump();
  ASSERT_TRUE(click(dump_.Visible(kHelp, "Stlm.VantirBmpBtn.1")));
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "#32770"); },
                    "the message of the missing page"));
  Shot("help_missing");
  EXPECT_EQ(AnswerMessageBox("OK"),
            "The help page 609 cannot be found in " + prefix + "/bin/../share/transvue3/help.");
  EXPECT_EQ(e2e::ReadText(opened), want);
  const std::string page = "<html><body>609</body></html>\n";
  ASSERT_TRUE(tv3test::WriteFile(help + "/609.htm", page.data(), page.size()));
  help_opens(609);
  EXPECT_TRUE(app_->Running());
}

// The video filter page's preview window has its own zoom buttons and layout button: the
// layout button puts the two pictures side by side (and back), zoom in enlarges the pictures
// and the whole-picture button brings them back.
TEST_F(ProgramWindows, ThePreviewWindowsZoomAndLayoutButtonsWork) {
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(Start({source})) << Why();
  const DumpedWindow* advanced = AwaitText("Advanced...", "Button");
  ASSERT_TRUE(advanced);
  ClickOn(*advanced);
  ASSERT_TRUE(AwaitText("Details: source", "Static"));
  const tv3test::PaintedText* tab = AwaitPainted("Video filters");
  ASSERT_TRUE(tab);
  ClickOn(*tab);
  ASSERT_TRUE(AwaitText("Details: video filters", "Static"));
  const DumpedWindow* open = AwaitText("Preview window", "Button");
  ASSERT_TRUE(open);
  ClickOn(*open);
  constexpr long kZoomBar = 1877, kLayoutBar = 1878, kUnfiltered = 1821, kFiltered = 1823;
  // The preview window's own controls: those of a top-level window.
  auto own = [](const WindowDump& d, long id) -> const DumpedWindow* {
    for (const DumpedWindow* w :
         d.All([id](const DumpedWindow& c) { return c.visible && c.id == id && c.depth == 1; }))
      return w;
    return nullptr;
  };
  auto shown = [&](const WindowDump& d) {
    const DumpedWindow* a = own(d, kUnfiltered);
    const DumpedWindow* b = own(d, kFiltered);
    return own(d, kZoomBar) && own(d, kLayoutBar) && a && b && !a->rect.Empty() && !b->rect.Empty();
  };
  dump_ = app_->WaitFor(shown);
  ASSERT_TRUE(shown(dump_)) << "no preview window with its bars\n" << Why();
  const DumpedWindow* zoom = own(dump_, kZoomBar);
  const DumpedWindow* layout = own(dump_, kLayoutBar);
  EXPECT_TRUE(IsClass(*zoom, "ToolbarWindow32")) << zoom->Describe();
  EXPECT_GE(zoom->rect.Width(), 4 * 23) << zoom->Describe();
  EXPECT_GE(layout->rect.Width(), 23) << layout->Describe();
  tv3test::ScreenRect zoom_rect = zoom->rect;
  const tv3test::ScreenRect layout_rect = layout->rect;
  // The first layout is side by side.
  // Either way the two pictures take the window's room: across it side by side, down it one
  // above the other.
  auto fill = [&](const WindowDump& d) {
    const DumpedWindow* a = own(d, kUnfiltered);
    const DumpedWindow* b = own(d, kFiltered);
    const DumpedWindow* w = a ? d.Parent(*a) : nullptr;
    if (!a || !b || !w) return 0.0;
    const double across = double(b->rect.right - a->rect.left) / w->rect.Width(),
                 down = double(b->rect.bottom - a->rect.top) / w->rect.Height();
    return std::max(across, down);
  };
  auto stacked = [&](const WindowDump& d) {
    const DumpedWindow* a = own(d, kUnfiltered);
    const DumpedWindow* b = own(d, kFiltered);
    return a && b && b->rect.top >= a->rect.bottom;
  };
  auto beside = [&](const WindowDump& d) {
    const DumpedWindow* a = own(d, kUnfiltered);
    const DumpedWindow* b = own(d, kFiltered);
    return a && b && b->rect.left >= a->rect.right && b->rect.top < a->rect.bottom;
  };
  dump_ = app_->WaitFor(beside);
  ASSERT_TRUE(beside(dump_)) << Why();
  EXPECT_GT(fill(dump_), 0.8) << Why();
  // The buttons show their pictures: more than the bar's ground.
  const std::string bars = ShotDir() + "/preview_bars.png";
  size_t dark = 0;
  for (int tries = 0; tries < 20 && dark <= 20; ++tries) {
    app_->Dump();
    if (!app_->Snapshot(bars)) continue;
    const std::string px = e2e::SnapshotRgb(bars, zoom_rect.left, zoom_rect.top, zoom_rect.Width(),
                                            zoom_rect.Height());
    dark = 0;
    for (size_t i = 0; i + 2 < px.size(); i += 3)
      if (uint8_t(px[i]) < 64 && uint8_t(px[i + 1]) < 64 && uint8_t(px[i + 2]) < 64) ++dark;
    if (dark <= 20) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(dark, 20u) << "the zoom buttons show no pictures";

  app_->Click(layout_rect.left + 2 + 11, layout_rect.CenterY());
  dump_ = app_->WaitFor(stacked);
  EXPECT_TRUE(stacked(dump_)) << "the layout button left the pictures\n" << Why();
  Shot("preview_stacked");
  EXPECT_GT(fill(dump_), 0.7) << Why();
  ASSERT_TRUE(own(dump_, kZoomBar));
  zoom_rect = own(dump_, kZoomBar)->rect;  // the window took a new size
  // Zoom in: the picture shows a part of the frame, larger.
  const DumpedWindow* pic = own(dump_, kUnfiltered);
  ASSERT_TRUE(pic);
  const tv3test::ScreenRect area = pic->rect;
  auto picture = [&](const std::string& name) {
    const std::string png = ShotDir() + "/" + name + ".png";
    app_->Dump();
    return app_->Snapshot(png)
               ? e2e::SnapshotRgb(png, area.left, area.top, area.Width(), area.Height())
               : std::string();
  };
  std::string whole;
  for (int tries = 0; tries < 20; ++tries) {
    whole = picture("preview_whole");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!whole.empty() && whole == picture("preview_whole")) break;
  }
  ASSERT_FALSE(whole.empty());
  const int zoom_in_x = zoom_rect.left + 2 + 11, reset_x = zoom_rect.left + 2 + 2 * 23 + 11;
  app_->Click(zoom_in_x, zoom_rect.CenterY());
  double moved = 0;
  for (int tries = 0; tries < 30 && moved < 8; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    moved = e2e::MeanDifference(picture("preview_zoomed"), whole);
  }
  EXPECT_GE(moved, 8) << "zoom in left the picture as it was";
  app_->Click(reset_x, zoom_rect.CenterY());
  double back = 255;
  for (int tries = 0; tries < 30 && back > 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    back = e2e::MeanDifference(picture("preview_reset"), whole);
  }
  EXPECT_LE(back, 2) << "the whole-picture button did not bring the picture back";
  // And back side by side; the layout button moved with the window's new size.
  const DumpedWindow* moved_layout = own(dump_, kLayoutBar);
  ASSERT_TRUE(moved_layout);
  app_->Click(moved_layout->rect.left + 2 + 11, moved_layout->rect.CenterY());
  dump_ = app_->WaitFor(beside);
  EXPECT_TRUE(beside(dump_)) << Why();
}

// A page's context menu, opened with the right button on a control: every entry is drawn with
// its text, and Help pops up what the control does at the pointer, in a window that a click
// elsewhere or a key closes.
TEST_F(ProgramWindows, ContextMenuHelpPopsUpTheControlsTextAtThePointer) {
  ASSERT_TRUE(Start({std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP", e2e::TsMp2At48k()}))
      << Why();
  auto menu_of = [](const WindowDump& d) {
    return d.Find([](const DumpedWindow& w) {
      return w.visible && w.depth == 0 && IsClass(w, "#tv3popup") && !w.painted.empty();
    });
  };
  auto popup_of = [](const WindowDump& d) {
    return d.Find([](const DumpedWindow& w) {
      return w.visible && w.depth == 0 && IsClass(w, "Stlm.HelpPopup") && !w.painted.empty();
    });
  };
  struct Case {
    const char* page;  // the tool view's button that shows the page; empty: as it is
    const char* control;
    std::vector<std::string> entries;
    const char* help;
    bool close_with_key;
    const char* shot;
  };
  const std::vector<Case> cases = {
      {"",
       "Add",
       {"Add", "Remove", "Move up", "Move down", "Sort by name", "Sort by date", "Random order",
        "Help", "Advanced..."},
       "Add: adds media files to the job as sources.",
       false,
       "source_context_help"},
      {"",
       "Remove all",
       {"Add", "Remove", "Help", "Advanced..."},
       "Remove all: takes every source out of the job.",
       true,
       "source_context_help_2"},
      {"Targets",
       "Save configuration...",
       {"Add", "Remove", "Help", "Details..."},
       "Save configuration...: keeps all targets of the job as a new target template.",
       true,
       "target_context_help"},
      {"Conversion",
       "Start",
       {"Start", "Stop", "Help"},
       "Start: converts every source to every target.",
       true,
       "conversion_context_help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    if (*c.page) ClickOn(*AwaitText(c.page, kPageButton));
    const DumpedWindow* control = AwaitText(c.control, "Button");
    ASSERT_TRUE(control);
    const int x = control->rect.CenterX(), y = control->rect.CenterY();
    app_->Click(x, y, 3);
    dump_ = app_->WaitFor([&](const WindowDump& d) { return menu_of(d) != nullptr; });
    const DumpedWindow* menu = menu_of(dump_);
    ASSERT_TRUE(menu) << Why();
    for (const std::string& entry : c.entries)
      EXPECT_TRUE(menu->Painted(entry)) << entry << "\n" << menu->Describe();
    for (const tv3test::PaintedText& t : menu->painted) EXPECT_FALSE(t.text.empty());
    const tv3test::PaintedText* help = menu->Painted("Help");
    ASSERT_TRUE(help) << menu->Describe();
    ClickOn(*help);
    dump_ = app_->WaitFor([&](const WindowDump& d) { return popup_of(d) != nullptr; });
    const DumpedWindow* popup = popup_of(dump_);
    ASSERT_TRUE(popup) << Why();
    EXPECT_TRUE(popup->Painted(c.help, true)) << popup->Describe();
    // At the pointer, all of its text inside it.
    EXPECT_NEAR(popup->rect.left, x, 2) << popup->Describe();
    EXPECT_NEAR(popup->rect.top, y, 2) << popup->Describe();
    for (const tv3test::PaintedText& t : popup->painted) {
      EXPECT_GE(t.rect.left, popup->rect.left);
      EXPECT_LE(t.rect.right, popup->rect.right);
      EXPECT_LE(t.rect.bottom, popup->rect.bottom);
    }
    Shot(c.shot);
    const unsigned long popup_hwnd = popup->hwnd;
    if (c.close_with_key) {
      app_->Key("Escape");
    } else {
      const DumpedWindow* list = dump_.Visible(1007);
      ASSERT_TRUE(list);
      app_->Click(list->rect.CenterX(), list->rect.bottom - 10);
    }
    dump_ = app_->WaitFor([&](const WindowDump& d) {
      return !d.Find([&](const DumpedWindow& w) { return w.hwnd == popup_hwnd && w.visible; });
    });
    EXPECT_FALSE(dump_.Find([&](const DumpedWindow& w) {
      return w.hwnd == popup_hwnd && w.visible;
    })) << "the pop-up stays";
  }
}

// The presets dialog, as the target settings page's Save preset... opens it: its controls
// are labelled and none is cut, and the context menu of its category tree shows every entry
// with its text.
#ifdef E2E_CAPTURE_PROGRAM
// The segment page of capture mode as a person resizes the main window: the picture takes the
// room, the transport and In/Out stay centred under it, the segment buttons, list and total
// line keep their place beside it, and nothing is cut.
TEST_F(ProgramWindows, TheSegmentPageKeepsItsArrangementWhenTheWindowGrows) {
  program_ = E2E_CAPTURE_PROGRAM;
  ASSERT_TRUE(Start({e2e::Ts302m(2)})) << Why();
  // The flag reaches the pages made after start-up: to the targets and back.
  ClickOn(*AwaitText("Targets", kPageButton));
  ASSERT_TRUE(AwaitText("Add", "Button"));
  ClickOn(*AwaitText("Sources", kPageButton));
  const DumpedWindow* advanced = AwaitText("Advanced...", "Button");
  ASSERT_TRUE(advanced);
  ClickOn(*advanced);
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.id == 1986; }, "the segment list", 15s));
  std::this_thread::sleep_for(500ms);
  dump_ = app_->Dump();
  EXPECT_EQ(BlankControls(dump_), "") << "the segment page";
  EXPECT_EQ(CutControls(dump_), "") << "the segment page";
  Shot("segment_page");
  constexpr long kPicture = 1021, kTotal = 1987, kSegments = 1986;
  const std::vector<long> under = {1022, 1877, 1805, 1984, 1027, 1026},
                          beside = {1990, 1989, 1991, 1992};
  const WindowDump before = dump_;
  auto rect = [](const WindowDump& d, long id) {
    const DumpedWindow* w = d.Visible(id);
    EXPECT_TRUE(w) << id << " is not shown\n" << d.Describe();
    return w ? w->rect : tv3test::ScreenRect{};
  };
  auto box = [&](const WindowDump& d, const std::vector<long>& ids) {
    tv3test::ScreenRect b = rect(d, ids.front());
    for (long id : ids) {
      const tv3test::ScreenRect r = rect(d, id);
      b = {std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right),
           std::max(b.bottom, r.bottom)};
    }
    return b;
  };
  const DumpedWindow* frame =
      dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
  ASSERT_TRUE(frame) << Why();
  // As large as the screen leaves room for.
  const int dw = std::min(200, dump_.screen_width - frame->rect.right),
            dh = std::min(150, dump_.screen_height - frame->rect.bottom);
  ASSERT_GT(dw, 50);
  ASSERT_GT(dh, 50);
  const tv3test::ScreenRect pic0 = rect(before, kPicture);
  ASSERT_TRUE(app_->Resize(frame->text, frame->rect.Width() + dw, frame->rect.Height() + dh));
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    const DumpedWindow* p = d.Visible(kPicture);
    return p && p->rect.Width() == pic0.Width() + dw && p->rect.Height() == pic0.Height() + dh;
  });
  std::this_thread::sleep_for(500ms);
  dump_ = app_->Dump();
  Shot("segment_page_grown");
  const WindowDump& after = dump_;
  // The picture takes the room, its corner kept.
  const tv3test::ScreenRect pic = rect(after, kPicture);
  EXPECT_EQ(pic.left, pic0.left);
  EXPECT_EQ(pic.top, pic0.top);
  EXPECT_EQ(pic.Width(), pic0.Width() + dw) << Why();
  EXPECT_EQ(pic.Height(), pic0.Height() + dh) << Why();
  // The transport, time and In/Out: centred under it, each as far below it as before, their
  // gaps kept.
  const tv3test::ScreenRect u0 = box(before, under), u = box(after, under);
  EXPECT_LE(std::abs((u.left + u.right) - (pic.left + pic.right)), 2)
      << "under " << pic.left << ".." << pic.right << ": " << u.left << ".." << u.right;
  for (long id : under) {
    const tv3test::ScreenRect r0 = rect(before, id), r = rect(after, id);
    EXPECT_EQ(r.top - pic.bottom, r0.top - pic0.bottom) << id;
    EXPECT_EQ(r.left - u.left, r0.left - u0.left) << id;
    EXPECT_EQ(r.Width(), r0.Width()) << id;
  }
  // The segment buttons and the total line: as far right of the picture as before; the total
  // line ends with the picture; the list fills between them.
  for (long id : beside) {
    const tv3test::ScreenRect r0 = rect(before, id), r = rect(after, id);
    EXPECT_EQ(r.left - pic.right, r0.left - pic0.right) << id;
    EXPECT_EQ(r.top, r0.top) << id;
  }
  const tv3test::ScreenRect total0 = rect(before, kTotal), total = rect(after, kTotal);
  EXPECT_EQ(total.left - pic.right, total0.left - pic0.right);
  EXPECT_EQ(total.bottom, pic.bottom);
  EXPECT_EQ(total.Height(), total0.Height());
  const tv3test::ScreenRect buttons = box(after, beside), list = rect(after, kSegments);
  EXPECT_EQ(list.left, buttons.left);
  EXPECT_EQ(list.top, buttons.bottom);
  EXPECT_EQ(list.right, total.right);
  EXPECT_EQ(list.bottom, total.top);
  // Nothing beside the picture lies over it.
  EXPECT_GE(buttons.left, pic.right);
  EXPECT_GE(list.left, pic.right);
  EXPECT_EQ(BlankControls(after), "") << "the grown segment page";
  EXPECT_EQ(CutControls(after), "") << "the grown segment page";
  // On the screen: the thumbnail stands in the middle of the grown picture window, the
  // window's ground around it.
  const std::string shot = ShotDir() + "/segment_page_grown.png";
  std::string rgb;
  ASSERT_EQ(
      tv3test::Run({"ffmpeg", "-v", "error", "-i", shot, "-vf",
                    "crop=" + std::to_string(pic.Width()) + ":" + std::to_string(pic.Height()) +
                        ":" + std::to_string(pic.left) + ":" + std::to_string(pic.top),
                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                   &rgb),
      0);
  ASSERT_EQ(rgb.size(), size_t(pic.Width()) * size_t(pic.Height()) * 3);
  auto at = [&](int x, int y) {
    const size_t o = (size_t(y) * size_t(pic.Width()) + size_t(x)) * 3;
    return (uint32_t(uint8_t(rgb[o])) << 16) | (uint32_t(uint8_t(rgb[o + 1])) << 8) |
           uint8_t(rgb[o + 2]);
  };
  // A source the engine cannot play shows its thumbnail centred on the ground, the corners
  // all alike; the player of one it can play fills the picture. Either way the middle shows it.
  std::set<uint32_t> middle;
  for (int x = pic.Width() / 2 - pic0.Width() / 3; x < pic.Width() / 2 + pic0.Width() / 3; ++x)
    middle.insert(at(x, pic.Height() / 2));
  EXPECT_GT(middle.size(), 4u) << "no picture in the middle";
}
#endif

TEST_F(ProgramWindows, ThePresetsDialogAndItsContextMenuAreLabelled) {
  OpenDemoTargetSettings();
  if (HasFatalFailure()) return;
  const DumpedWindow* save = AwaitText("Save preset...", "Button");
  ASSERT_TRUE(save);
  ClickOn(*save);
  ASSERT_TRUE(Await(
      [](const DumpedWindow& w) { return w.depth == 0 && w.text == "Save to Target presets"; },
      "the presets dialog"));
  dump_ = app_->WaitFor([](const WindowDump& d) { return BlankControls(d).empty(); });
  EXPECT_EQ(BlankControls(dump_), "") << "the presets dialog";
  EXPECT_EQ(CutControls(dump_), "") << "the presets dialog";
  Shot("presets");
  // A category to open the tree's menu on: the tree starts empty, and New makes one, its
  // name taken as offered.
  auto categories = [](const DumpedWindow& w) {
    return w.visible && IsClass(w, "SysTreeView32") && w.id == 1945;
  };
  ClickOn(*AwaitText("New", "Button"));
  ASSERT_TRUE(Await([&](const DumpedWindow& w) { return categories(w) && !w.painted.empty(); },
                    "a category in the tree"));
  app_->Key("Return");
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    const DumpedWindow* t = d.Find(categories);
    return t && !t->painted.empty() &&
           !d.Find([&](const DumpedWindow& w) { return w.visible && w.parent == t->hwnd; });
  });
  const DumpedWindow* tree = dump_.Find(categories);
  ASSERT_TRUE(tree && !tree->painted.empty()) << Why();
  const tv3test::ScreenRect category = tree->painted.front().rect;
  app_->Click(category.CenterX(), category.CenterY(), 3);
  auto menu_of = [](const WindowDump& d) {
    return d.Find([](const DumpedWindow& w) {
      return w.visible && w.depth == 0 && IsClass(w, "#tv3popup") && !w.painted.empty();
    });
  };
  dump_ = app_->WaitFor([&](const WindowDump& d) { return menu_of(d) != nullptr; });
  const DumpedWindow* menu = menu_of(dump_);
  ASSERT_TRUE(menu) << Why();
  for (const char* entry : {"New category", "New sub-category", "Rename", "Delete"})
    EXPECT_TRUE(menu->Painted(entry)) << entry << "\n" << menu->Describe();
  for (const tv3test::PaintedText& t : menu->painted) EXPECT_FALSE(t.text.empty());
  Shot("presets_context_menu");
  app_->Key("Escape");
  dump_ = app_->WaitFor([&](const WindowDump& d) { return menu_of(d) == nullptr; });
  EXPECT_FALSE(menu_of(dump_)) << "the menu stays";
  app_->Key("Escape");
  auto rows_back = [](const WindowDump& d) {
    const DumpedWindow* rows =
        d.Find([](const DumpedWindow& w) { return w.visible && w.cls == "VantiroScrCtrlList"; });
    return rows && rows->Painted("Output format");
  };
  // Closed, the dialog leaves the settings page with its rows.
  dump_ = app_->WaitFor(rows_back);
  EXPECT_TRUE(rows_back(dump_)) << Why();
}

// Made smaller than its least size (a desktop that does not hold it there), the main window
// takes that size back: its status bar and the right of its pages stay on the screen. The
// window used to keep the smaller size with its layout cut off.
TEST_F(ProgramWindows, TheMainWindowMadeTooSmallTakesItsLeastSizeBack) {
  ASSERT_TRUE(Start({e2e::TsMp2At48k()})) << Why();
  const DumpedWindow* status = AwaitPainted("Ready") ? dump_.PaintedBy("Ready") : nullptr;
  ASSERT_TRUE(status) << Why();
  const tv3test::ScreenRect bar = status->rect;
  const DumpedWindow* frame =
      dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
  ASSERT_TRUE(frame) << Why();
  const std::string title = frame->text;
  const std::string shot0 = ShotDir() + "/least_size_before.png";
  ASSERT_TRUE(app_->Snapshot(shot0));
  const std::string before = e2e::SnapshotRgb(shot0, bar.left, bar.top, bar.Width(), bar.Height());
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(app_->Resize(title, frame->rect.Width() / 2, frame->rect.Height() / 2));
  std::this_thread::sleep_for(1500ms);
  app_->Dump();
  const std::string shot1 = ShotDir() + "/least_size_after.png";
  ASSERT_TRUE(app_->Snapshot(shot1));
  const std::string after = e2e::SnapshotRgb(shot1, bar.left, bar.top, bar.Width(), bar.Height());
  EXPECT_LT(e2e::MeanDifference(before, after), 2.0) << "the status bar is cut off; see " << shot1;
}

// The target templates dialog by keyboard alone: it takes the keys as it opens, so the space bar
// no longer presses the main window's Add under it (which opened a second dialog), Tab moves to
// the list, an arrow chooses a template and Return adds it; Escape closes it.
TEST_F(ProgramWindows, TheTemplatesDialogTakesTheKeyboardFromTheWindowUnderIt) {
  ASSERT_TRUE(Start({e2e::TsMp2At48k()})) << Why();
  ClickOn(*AwaitText("Targets", kPageButton));
  const DumpedWindow* list = OpenTemplates();
  ASSERT_TRUE(list) << Why();
  auto focus_in = [](unsigned long dialog) {
    return [dialog](const DumpedWindow& w) {
      return w.focus && (w.hwnd == dialog || w.parent == dialog);
    };
  };
  ASSERT_TRUE(Await(focus_in(list->parent), "the focus in the templates dialog"));
  auto dialogs = [](const WindowDump& d) {
    return d
        .All([](const DumpedWindow& w) {
          return w.visible && w.depth == 0 && w.text == "Choose from Target templates";
        })
        .size();
  };
  app_->Key("space");
  dump_ = app_->WaitFor([&](const WindowDump& d) { return dialogs(d) != 1; }, 1500ms);
  ASSERT_EQ(dialogs(dump_), 1u) << Why();
  app_->Key("Tab");
  ASSERT_TRUE(Await([](const DumpedWindow& w) { return w.focus && w.id == kTemplateList; },
                    "the focus on the template list"));
  app_->Key("Down");
  ASSERT_TRUE(Await(
      [](const DumpedWindow& w) { return w.id == kTemplateList && w.seltext == "AVI file output"; },
      "the first template chosen"));
  app_->Key("Return");
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    return dialogs(d) == 0 && d.PaintedBy("AVI file output", nullptr, true);
  });
  ASSERT_EQ(dialogs(dump_), 0u) << Why();
  EXPECT_TRUE(dump_.PaintedBy("AVI file output", nullptr, true)) << "no target added\n" << Why();
  // Again, and Escape leaves it without adding one.
  list = OpenTemplates();
  ASSERT_TRUE(list) << Why();
  ASSERT_TRUE(Await(focus_in(list->parent), "the focus in the templates dialog"));
  app_->Key("Escape");
  dump_ = app_->WaitFor([&](const WindowDump& d) { return dialogs(d) == 0; });
  EXPECT_EQ(dialogs(dump_), 0u) << Why();
  EXPECT_TRUE(AwaitPainted("Targets: 1"));
}

// The main menu as a person opens it: each menu of the bar shows every entry with its text,
// and each dialog its entries open shows every control with its text, nothing cut off.
TEST_F(ProgramWindows, EveryMenuOfTheMainWindowAndTheDialogsItOpensAreLabelled) {
  ASSERT_TRUE(Start({std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP", e2e::TsMp2At48k()}))
      << Why();
  auto menu_of = [](const WindowDump& d) {
    return d.Find([](const DumpedWindow& w) {
      return w.visible && w.depth == 0 && IsClass(w, "#tv3popup") && !w.painted.empty();
    });
  };
  // Opens a menu of the bar by its drawn name; the open menu, or null.
  auto open_menu = [&](const std::string& name) -> const DumpedWindow* {
    dump_ = app_->Dump();
    const DumpedWindow* frame =
        dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
    if (!frame) return nullptr;
    const tv3test::PaintedText* item = frame->Painted(name);
    if (!item) {
      ADD_FAILURE() << "the bar has no " << name << ": " << frame->Describe();
      return nullptr;
    }
    ClickOn(*item);
    dump_ = app_->WaitFor([&](const WindowDump& d) { return menu_of(d) != nullptr; });
    return menu_of(dump_);
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> menus = {
      {"File",
       {"Open project...", "Save project", "Save project as...", "Close project", "Recent projects",
        "Recover autosave", "Add target...", "Create droplet...", "Exit"}},
      {"View", {"Sources", "Targets", "Convert", "Options...", "Conversion settings..."}},
      {"Help", {"About Transvue 3..."}},
  };
  for (const auto& [name, entries] : menus) {
    SCOPED_TRACE(name);
    const DumpedWindow* menu = open_menu(name);
    ASSERT_TRUE(menu) << Why();
    for (const std::string& e : entries)
      EXPECT_TRUE(menu->Painted(e)) << e << "\n" << menu->Describe();
    for (const tv3test::PaintedText& t : menu->painted) EXPECT_FALSE(t.text.empty());
    Shot("menu_" + name);
    app_->Key("Escape");
    app_->WaitFor([&](const WindowDump& d) { return menu_of(d) == nullptr; });
  }
  // The dialogs of the menus, each closed again with Escape.
  struct Dialog {
    std::string menu, entry, title, shot;
  };
  for (const Dialog& dlg : std::vector<Dialog>{
           {"View", "Options...", "Options", "options"},
           {"View", "Conversion settings...", "Conversion settings", "conversion_settings"},
           {"Help", "About Transvue 3...", "About Transvue 3", "about"},
           {"File", "Create droplet...", "Create Droplet", "droplet"}}) {
    SCOPED_TRACE(dlg.entry);
    const DumpedWindow* menu = open_menu(dlg.menu);
    ASSERT_TRUE(menu) << Why();
    const tv3test::PaintedText* entry = menu->Painted(dlg.entry);
    ASSERT_TRUE(entry) << menu->Describe();
    ClickOn(*entry);
    const DumpedWindow* box = Await(
        [&](const DumpedWindow& w) {
          return w.depth == 0 && IsClass(w, "#32770") && w.text == dlg.title;
        },
        dlg.title);
    ASSERT_TRUE(box);
    const unsigned long box_hwnd = box->hwnd;
    // Once its controls have drawn.
    dump_ = app_->WaitFor([&](const WindowDump& d) { return BlankControls(d).empty(); });
    EXPECT_EQ(BlankControls(dump_), "");
    EXPECT_EQ(CutControls(dump_), "");
    Shot(dlg.shot);
    app_->Key("Escape");
    dump_ = app_->WaitFor([&](const WindowDump& d) {
      return !d.Find([&](const DumpedWindow& w) { return w.hwnd == box_hwnd && w.visible; });
    });
    ASSERT_FALSE(dump_.Find([&](const DumpedWindow& w) { return w.hwnd == box_hwnd && w.visible; }))
        << "the dialog stayed:\n"
        << Why();
  }
}

// A refused 260-character path: the message box grows to show the whole reason, with its
// title, centred over the main window, which itself opens at its minimum size or more.
TEST_F(ProgramWindows, ARefusedLongPathIsReadableInItsBox) {
  std::string long_name = home_.path() + "/";
  while (long_name.size() < 256) long_name += "very-long-folder-name/";
  long_name = long_name.substr(0, 256) + ".ts";
  ASSERT_TRUE(Start({long_name}, false)) << Why();
  auto box_of = [](const WindowDump& d) {
    return d.Find(
        [](const DumpedWindow& w) { return w.depth == 0 && w.visible && IsClass(w, "#32770"); });
  };
  // The box once its text has been drawn: it shows before its first paint.
  auto drawn_in = [&](const WindowDump& d) {
    const DumpedWindow* b = box_of(d);
    return b && d.Find([&](const DumpedWindow& w) {
      return w.parent == b->hwnd && IsClass(w, "Static") && w.Painted(long_name, true);
    }) != nullptr;
  };
  dump_ = app_->WaitFor([&](const WindowDump& d) { return drawn_in(d); }, 10s);
  const DumpedWindow* box = box_of(dump_);
  ASSERT_TRUE(box) << Why();
  Shot("long_path_refused");
  EXPECT_EQ(box->text, "Veltrane Transvue 3");
  const DumpedWindow* text = dump_.Find([box](const DumpedWindow& w) {
    return w.parent == box->hwnd && IsClass(w, "Static") && w.text.find(".ts") != std::string::npos;
  });
  ASSERT_TRUE(text) << dump_.Describe();
  EXPECT_NE(text->text.find(long_name), std::string::npos) << text->text;
  const tv3test::PaintedText* drawn = text->Painted(long_name, true);
  ASSERT_TRUE(drawn) << text->Describe();
  // All of it drawn inside the label, the label inside the box.
  EXPECT_GE(drawn->rect.left, text->rect.left);
  EXPECT_LE(drawn->rect.right, text->rect.right);
  EXPECT_LE(drawn->rect.bottom, text->rect.bottom);
  EXPECT_LE(text->rect.bottom, box->rect.bottom);
  EXPECT_LE(text->rect.right, box->rect.right);
  const DumpedWindow* frame =
      dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
  ASSERT_TRUE(frame);
  EXPECT_GE(frame->rect.Width(), 780);
  EXPECT_GE(frame->rect.Height(), 580);
  EXPECT_NEAR(box->rect.CenterX(), frame->rect.CenterX(), 2);
  EXPECT_NEAR(box->rect.CenterY(), frame->rect.CenterY(), 2);
}

// A file that cannot be added through Add: the error list says so, a dialog with its title
// centred over the main window.
TEST_F(ProgramWindows, TheErrorListIsTitledAndCentredOverTheMainWindow) {
  // GTK kept from the display, so that Add asks with the program's own prompt (the desktop's
  // chooser has checks of its own).
  ASSERT_TRUE(Start({}, true, {"GDK_BACKEND=wayland"})) << Why();
  ClickOn(*AwaitText("Add", "Button"));
  // The file prompt: a path typed and confirmed.
  const DumpedWindow* field =
      Await([](const DumpedWindow& w) { return IsClass(w, "Edit") && w.focus && w.depth >= 1; },
            "the file prompt's field");
  ASSERT_TRUE(field);
  const std::string junk = home_.File("not-a-source.ts");
  ASSERT_TRUE(tv3test::WriteFile(junk, "no media here", 13));
  app_->Type(junk);
  app_->Key("Return");
  const DumpedWindow* errors = AwaitText("Errors", "#32770");
  ASSERT_TRUE(errors);
  dump_ = app_->Dump();
  errors = dump_.VisibleText("Errors", "#32770");
  ASSERT_TRUE(errors);
  EXPECT_EQ(BlankControls(dump_), "") << "the error list";
  Shot("error_list");
  const DumpedWindow* frame =
      dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
  ASSERT_TRUE(frame);
  EXPECT_NEAR(errors->rect.CenterX(), frame->rect.CenterX(), 2) << errors->Describe();
  EXPECT_NEAR(errors->rect.CenterY(), frame->rect.CenterY(), 2) << errors->Describe();
}

}  // namespace

// A question of the droplet dialog holds the dialog still until it is answered: a second OK
// under it would stack a second question, and a droplet could be written after the dialog had
// closed.
// Tab walks each dialog's controls by keyboard alone: every visible control a person uses
// takes the focus in turn and the walk comes round to where it began. Their controls used to
// have no tab stops, so Tab left the focus where it was.
TEST_F(ProgramWindows, TabReachesEveryControlOfTheDialogs) {
  ASSERT_TRUE(Start({e2e::TsMp2At48k()})) << Why();
  struct Dialog {
    std::string menu, entry, title;
  };
  auto usable = [](const DumpedWindow& w) {
    if (!w.visible || !w.enabled) return false;
    if (IsClass(w, "Button")) return (w.style & 0xF) != 0x7 /* group box */;
    return IsClass(w, "Edit") || IsClass(w, "ComboBox") || IsClass(w, "ListBox") ||
           IsClass(w, "SysTreeView32");
  };
  for (const Dialog& dlg : std::vector<Dialog>{
           {"File", "Create droplet...", "Create Droplet"},
       }) {
    SCOPED_TRACE(dlg.title);
    dump_ = app_->Dump();
    const DumpedWindow* frame =
        dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
    ASSERT_TRUE(frame) << Why();
    const tv3test::PaintedText* item = frame->Painted(dlg.menu);
    ASSERT_TRUE(item) << frame->Describe();
    ClickOn(*item);
    const tv3test::PaintedText* entry = AwaitPainted(dlg.entry);
    ASSERT_TRUE(entry);
    ClickOn(*entry);
    const DumpedWindow* box = Await(
        [&](const DumpedWindow& w) {
          return w.depth == 0 && IsClass(w, "#32770") && w.text == dlg.title;
        },
        dlg.title);
    ASSERT_TRUE(box);
    const unsigned long box_hwnd = box->hwnd;
    auto focused = [box_hwnd](const WindowDump& d) {
      return d.Find([box_hwnd](const DumpedWindow& w) { return w.focus && w.parent == box_hwnd; });
    };
    dump_ = app_->WaitFor([&](const WindowDump& d) { return focused(d) != nullptr; });
    ASSERT_TRUE(focused(dump_)) << "no control has the focus\n" << Why();
    std::set<long> wanted;
    for (const DumpedWindow* w :
         dump_.All([&](const DumpedWindow& w) { return w.parent == box_hwnd && usable(w); }))
      wanted.insert(w->id);
    ASSERT_GT(wanted.size(), 2u) << Why();
    const long first = focused(dump_)->id;
    std::set<long> reached{first};
    long at = first;
    for (size_t k = 0; k < wanted.size(); ++k) {
      app_->Key("Tab");
      dump_ = app_->WaitFor([&](const WindowDump& d) {
        const DumpedWindow* f = focused(d);
        return f && f->id != at;
      });
      const DumpedWindow* f = focused(dump_);
      ASSERT_TRUE(f && f->id != at) << "Tab left the focus on " << at << "\n" << Why();
      at = f->id;
      reached.insert(at);
    }
    EXPECT_EQ(reached, wanted) << Why();
    EXPECT_EQ(at, first) << "the walk did not come round\n" << Why();
    app_->Key("Escape");
    dump_ = app_->WaitFor([&](const WindowDump& d) {
      return !d.Find([&](const DumpedWindow& w) { return w.hwnd == box_hwnd && w.visible; });
    });
  }
}

TEST_F(ProgramWindows, TheDropletDialogWaitsForTheAnswerToItsQuestion) {
  ASSERT_TRUE(Start({e2e::TsMp2At48k()})) << Why();
  dump_ = app_->Dump();
  const DumpedWindow* frame =
      dump_.Find([](const DumpedWindow& w) { return w.depth == 0 && IsClass(w, "TV3FrameWnd"); });
  ASSERT_TRUE(frame) << Why();
  const tv3test::PaintedText* file = frame->Painted("File");
  ASSERT_TRUE(file) << frame->Describe();
  ClickOn(*file);
  const tv3test::PaintedText* entry = AwaitPainted("Create droplet...");
  ASSERT_TRUE(entry);
  ClickOn(*entry);
  const DumpedWindow* dialog = Await(
      [](const DumpedWindow& w) {
        return w.depth == 0 && IsClass(w, "#32770") && w.text == "Create Droplet";
      },
      "the droplet dialog");
  ASSERT_TRUE(dialog);
  const unsigned long dialog_hwnd = dialog->hwnd;
  // The first template, chosen, names the droplet and enables OK.
  const DumpedWindow* list =
      Await([](const DumpedWindow& w) { return w.id == kTemplateList && !w.painted.empty(); },
            "the droplet's templates");
  ASSERT_TRUE(list);
  ClickOn(list->painted.front());
  auto dialog_ok = [dialog_hwnd](const WindowDump& d) {
    return d.Find([dialog_hwnd](const DumpedWindow& w) {
      return w.parent == dialog_hwnd && w.id == kOk && w.visible && w.enabled;
    });
  };
  dump_ = app_->WaitFor([&](const WindowDump& d) { return dialog_ok(d) != nullptr; });
  const DumpedWindow* ok = dialog_ok(dump_);
  ASSERT_TRUE(ok) << "the choice left OK disabled:\n" << Why();
  const tv3test::ScreenRect ok_rect = ok->rect;
  app_->Click(ok_rect.CenterX(), ok_rect.CenterY());
  auto questions = [](const WindowDump& d) {
    return d.All([](const DumpedWindow& w) {
      return w.depth == 0 && w.visible && IsClass(w, "#32770") && w.text != "Create Droplet";
    });
  };
  dump_ = app_->WaitFor([&](const WindowDump& d) { return !questions(d).empty(); });
  ASSERT_EQ(questions(dump_).size(), 1u) << "no question came:\n" << Why();
  const DumpedWindow* under =
      dump_.Find([&](const DumpedWindow& w) { return w.hwnd == dialog_hwnd; });
  ASSERT_TRUE(under) << Why();
  EXPECT_FALSE(under->enabled) << "the dialog stays usable under its question:\n" << Why();
  Shot("droplet_question");
  // OK under the question again: no second question comes.
  app_->Click(ok_rect.CenterX(), ok_rect.CenterY());
  std::this_thread::sleep_for(500ms);
  dump_ = app_->Dump();
  EXPECT_EQ(questions(dump_).size(), 1u) << Why();
  const unsigned long question = questions(dump_).front()->hwnd;
  const DumpedWindow* no = dump_.Find([&](const DumpedWindow& w) {
    return w.parent == question && IsClass(w, "Button") && w.text == "&No";
  });
  ASSERT_TRUE(no) << Why();
  ClickOn(*no);
  // Answered No, the dialog is back in use, and nothing was written.
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    const DumpedWindow* w = d.Find([&](const DumpedWindow& w) { return w.hwnd == dialog_hwnd; });
    return questions(d).empty() && w && w->enabled;
  });
  EXPECT_TRUE(questions(dump_).empty()) << Why();
  under = dump_.Find([&](const DumpedWindow& w) { return w.hwnd == dialog_hwnd; });
  ASSERT_TRUE(under) << Why();
  EXPECT_TRUE(under->enabled) << Why();
  for (const auto& e : fs::recursive_directory_iterator(home_.path()))
    EXPECT_NE(e.path().extension(), ".EXE") << e.path();
  app_->Key("Escape");
  dump_ = app_->WaitFor([&](const WindowDump& d) {
    return !d.Find([&](const DumpedWindow& w) { return w.hwnd == dialog_hwnd && w.visible; });
  });
  EXPECT_FALSE(dump_.Find([&](const DumpedWindow& w) {
    return w.hwnd == dialog_hwnd && w.visible;
  })) << Why();
}
