// The conversion page as a person uses it: the real program on its own X server, a job loaded
// from the command line, the page's buttons clicked, and its texts read from the window tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e_support.h"
#include "platform/registry.h"
#include "tv3test/support.h"
#include "tv3test/xdriver.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// How many grey levels the screen shows in the area now: a picture has many, a plain ground
// one or two; -1 when the screen could not be read.
int GreyLevels(tv3test::ProgramUnderX& program, const tv3test::ScreenRect& r,
               const std::string& shot) {
  if (!program.Snapshot(shot)) return -1;
  std::string gray;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", shot, "-vf",
                    "crop=" + std::to_string(r.Width()) + ":" + std::to_string(r.Height()) + ":" +
                        std::to_string(r.left) + ":" + std::to_string(r.top),
                    "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                   &gray) != 0 ||
      gray.size() != size_t(r.Width()) * size_t(r.Height()))
    return -1;
  bool seen[256] = {};
  int levels = 0;
  for (unsigned char c : gray)
    if (!seen[c]) seen[c] = true, ++levels;
  return levels;
}

class ConvertPageE2E : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#else
    media_ = e2e::Ts302m(12);
    ASSERT_FALSE(media_.empty());
    fs::create_directories(dir_.File("out"));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "NO_AT_BRIDGE=1"};
    for (const char* name : {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    program_ = std::make_unique<tv3test::ProgramUnderX>(
        std::vector<std::string>{E2E_PROGRAM, "/Targetdir:" + dir_.File("out"),
                                 std::string(E2E_SOURCE_DIR) + "/examples/dvd-program-stream.TVP",
                                 media_},
        env, dir_.path());
    if (!program_->ok()) GTEST_SKIP() << program_->why();
#endif
  }
  void TearDown() override {
    if (program_) program_->Stop();
    e2e::ProgramTest::TearDown();
  }
  static std::string Caption(const tv3test::WindowDump& d, long id) {
    const tv3test::DumpedWindow* w = d.Visible(id);
    return w ? w->text : "<none>";
  }
  static bool Enabled(const tv3test::WindowDump& d, long id) {
    const tv3test::DumpedWindow* w = d.Visible(id);
    return w && w->enabled;
  }
  void ClickOn(const tv3test::WindowDump& d, long id) {
    const tv3test::DumpedWindow* w = d.Visible(id);
    ASSERT_TRUE(w) << id << "\n" << d.Describe();
    program_->Click(w->rect.CenterX(), w->rect.CenterY());
  }

  int Levels(const tv3test::ScreenRect& r, const std::string& name) {
    return GreyLevels(*program_, r, dir_.File(name));
  }

  static constexpr long kTargetsPage = 1001, kConvertPage = 1004, kConvert = 1549, kStop = 1552,
                        kElapsed = 1028, kRemaining = 1034, kTotal = 1031, kSpeed = 1036,
                        kPreview = 1855, kPicture = 1021, kMessage = 1900;
  tv3test::TempDir home_;
  std::string media_;
  std::unique_ptr<tv3test::ProgramUnderX> program_;
};

TEST_F(ConvertPageE2E, SpeedShowsWhileConvertingAndStopReturnsThePageToIdle) {
  // The status bar counts the job as it is now; it is painted once the window has settled.
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return Enabled(w, kConvertPage) && w.PaintedBy("Sources: 1") && w.PaintedBy("Targets: 1");
      },
      milliseconds(30000));
  ASSERT_TRUE(Enabled(d, kConvertPage)) << d.Describe() << program_->Errors();
  EXPECT_TRUE(d.PaintedBy("Sources: 1")) << d.Describe();
  EXPECT_TRUE(d.PaintedBy("Targets: 1")) << d.Describe();
  ClickOn(d, kConvertPage);
  d = program_->WaitFor([](const tv3test::WindowDump& w) { return Enabled(w, kConvert); },
                        milliseconds(15000));
  ClickOn(d, kConvert);
  // While it converts the speed is an estimate of the engine's progress.
  std::string speed;
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        speed = Caption(w, kSpeed);
        return Enabled(w, kStop) && speed.find(" x Realtime") != std::string::npos;
      },
      milliseconds(60000));
  ASSERT_TRUE(Enabled(d, kStop)) << "the conversion ended before its speed showed\n"
                                 << d.Describe();
  ASSERT_NE(speed.find(" x Realtime"), std::string::npos) << d.Describe();
  EXPECT_NE(speed, "0.00 x Realtime");
  const double factor = std::stod(speed);
  EXPECT_GT(factor, 0.0) << speed;
  // The message field names what the target writes, as the target sums up its names: the name
  // the run writes, not its preview with the placeholder (as it used to).
  const std::string written = dir_.File("out") + "/" + fs::path(media_).stem().string() + "_DVD";
  EXPECT_NE(Caption(d, kMessage).find(written + "(mpg)"), std::string::npos) << written << "\n"
                                                                             << d.Describe();
  EXPECT_EQ(Caption(d, kMessage).find("{Source}"), std::string::npos) << d.Describe();
  ClickOn(d, kStop);
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) { return Enabled(w, kConvert) && !Enabled(w, kStop); },
      milliseconds(30000));
  ASSERT_TRUE(Enabled(d, kConvert)) << d.Describe();
  EXPECT_EQ(Caption(d, kElapsed), "--:--:--");
  EXPECT_EQ(Caption(d, kRemaining), "--:--:--");
  EXPECT_EQ(Caption(d, kSpeed), "");
  EXPECT_NE(Caption(d, kTotal), "--:--:--");  // the time it ran
}

// The picture area of the conversion page: with Preview ticked it shows the pictures the
// target is given while it converts; unticked it is its plain ground again.
TEST_F(ConvertPageE2E, PreviewShowsTheTargetsPicturesWhileItConverts) {
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) { return Enabled(w, kConvertPage); }, milliseconds(30000));
  ClickOn(d, kConvertPage);
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return Enabled(w, kConvert) && w.Visible(kPicture) && Enabled(w, kPreview);
      },
      milliseconds(15000));
  ASSERT_TRUE(Enabled(d, kConvert)) << d.Describe() << program_->Errors();
  const tv3test::DumpedWindow* picture = d.Visible(kPicture);
  ASSERT_TRUE(picture) << d.Describe();
  const tv3test::ScreenRect area = picture->rect;
  ASSERT_GT(area.Width(), 16);
  ASSERT_GT(area.Height(), 16);
  EXPECT_LE(Levels(area, "idle.png"), 2) << "the area shows something before converting";
  // The box as the user sets it: clicked until the screen shows it so.
  auto set_preview = [&](const std::string& state) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ClickOn(d, kPreview);
      d = program_->WaitFor(
          [&](const tv3test::WindowDump& w) {
            const tv3test::DumpedWindow* b = w.Visible(kPreview);
            return b && b->sel == state;
          },
          milliseconds(5000));
      const tv3test::DumpedWindow* b = d.Visible(kPreview);
      if (b && b->sel == state) return true;
    }
    return false;
  };
  ASSERT_TRUE(set_preview("1")) << d.Describe();
  ClickOn(d, kConvert);
  // The pictures come a few times a second; the last one stays once the run is over, so a
  // short run on a quick machine is read as well as a long one.
  int levels = 0;
  for (int i = 0; i < 40 && levels <= 16; ++i) {
    std::this_thread::sleep_for(milliseconds(500));
    program_->Dump();
    levels = Levels(area, "converting.png");
  }
  EXPECT_GT(levels, 16) << "the picture area stays blank while the target converts";
  // Unticked, the area lets the picture go.
  d = program_->Dump();
  ASSERT_TRUE(set_preview("0")) << d.Describe();
  int after = 256;
  for (int i = 0; i < 20 && after > 2; ++i) {
    std::this_thread::sleep_for(milliseconds(250));
    program_->Dump();
    after = Levels(area, "unticked.png");
  }
  EXPECT_LE(after, 2) << "the picture stays after Preview was unticked";
}

}  // namespace

namespace {

// The status bar follows a change made on a page, not only the program's own commands.
TEST_F(ConvertPageE2E, StatusBarCountsFollowATargetRemovedOnItsPage) {
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return Enabled(w, kTargetsPage) && w.PaintedBy("Targets: 1");
      },
      milliseconds(30000));
  ASSERT_TRUE(Enabled(d, kTargetsPage)) << d.Describe() << program_->Errors();
  EXPECT_TRUE(d.PaintedBy("Targets: 1")) << d.Describe();
  ClickOn(d, kTargetsPage);
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* b = w.VisibleText("Remove all");
        return b && b->enabled;
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* remove = d.VisibleText("Remove all");
  ASSERT_TRUE(remove && remove->enabled) << d.Describe();
  program_->Click(remove->rect.CenterX(), remove->rect.CenterY());
  // A question may come first; its default answer removes.
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return w.PaintedBy("Targets: 0") != nullptr || w.VisibleText("Yes") != nullptr ||
               w.VisibleText("&Yes") != nullptr;
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* yes = d.VisibleText("Yes");
  if (!yes) yes = d.VisibleText("&Yes");
  if (yes) program_->Click(yes->rect.CenterX(), yes->rect.CenterY());
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) { return w.PaintedBy("Targets: 0") != nullptr; },
      milliseconds(15000));
  EXPECT_TRUE(d.PaintedBy("Targets: 0")) << d.Describe();
}

}  // namespace

namespace {

class TargetPageE2E : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#else
    media_ = e2e::Ts302m(2);
    ASSERT_FALSE(media_.empty());
    Start();
    if (!program_->ok()) GTEST_SKIP() << program_->why();
#endif
  }
  void TearDown() override {
    if (program_) program_->Stop();
    e2e::ProgramTest::TearDown();
  }
  // The program on the job's source, with the same home each time.
  void Start() {
#ifdef E2E_PROGRAM
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "NO_AT_BRIDGE=1"};
    for (const char* name : {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    program_ = std::make_unique<tv3test::ProgramUnderX>(
        std::vector<std::string>{E2E_PROGRAM, media_}, env, dir_.path());
#endif
  }
  // Clicks the target page's button, then its Add; the dump once the templates dialog's list
  // has painted.
  tv3test::WindowDump OpenTemplates() {
    tv3test::WindowDump d = program_->WaitFor(
        [](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* b = w.Visible(kTargetsPage);
          return b && b->enabled && w.PaintedBy("Sources: 1");
        },
        milliseconds(30000));
    const tv3test::DumpedWindow* page = d.Visible(kTargetsPage);
    if (!page) {
      ADD_FAILURE() << d.Describe() << program_->Errors();
      return d;
    }
    program_->Click(page->rect.CenterX(), page->rect.CenterY());
    d = program_->WaitFor(
        [](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* add = w.VisibleText("Add");
          return add && add->enabled && w.Visible(1895) != nullptr;
        },
        milliseconds(15000));
    const tv3test::DumpedWindow* add = d.VisibleText("Add");
    if (!add) {
      ADD_FAILURE() << d.Describe();
      return d;
    }
    program_->Click(add->rect.CenterX(), add->rect.CenterY());
    return program_->WaitFor(
        [](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* l = w.Visible(kTemplateList);
          return l && !l->painted.empty();
        },
        milliseconds(15000));
  }
  // The pop-up menu on the screen, once it has drawn its entries.
  static const tv3test::DumpedWindow* PopupMenu(const tv3test::WindowDump& d) {
    return d.Find([](const tv3test::DumpedWindow& w) {
      return w.visible && w.depth == 0 && w.cls == "#tv3popup" && !w.painted.empty();
    });
  }
  // Clicks a row of the dialog's list; the dump once that has enabled OK.
  tv3test::WindowDump PickRow(const tv3test::PaintedText& row) {
    program_->Click(row.rect.CenterX(), row.rect.CenterY());
    return program_->WaitFor(
        [](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* ok = w.Visible(kOk, "Button");
          return ok && ok->enabled;
        },
        milliseconds(5000));
  }
  // Clicks the template's row in the dialog's list, then OK.
  void Choose(const tv3test::WindowDump& dialog, const std::string& name) {
    const tv3test::DumpedWindow* list = dialog.Visible(kTemplateList);
    const tv3test::PaintedText* row = list ? list->Painted(name, true) : nullptr;
    if (!row) {
      ADD_FAILURE() << name << "\n" << dialog.Describe();
      return;
    }
    tv3test::WindowDump d = PickRow(*row);
    const tv3test::DumpedWindow* ok = d.Visible(kOk, "Button");
    if (!ok || !ok->enabled) {
      ADD_FAILURE() << d.Describe();
      return;
    }
    program_->Click(ok->rect.CenterX(), ok->rect.CenterY());
  }
  // The dialog's OK and Cancel are buttons of ids 1 and 2; the main window has panes of those ids
  // too.
  static constexpr long kTargetsPage = 1001, kTargetList = 1007, kTemplateList = 1946,
                        kTemplateTree = 1945, kOk = 1, kCancel = 2, kHeader = 1543;
  std::string media_;
  tv3test::TempDir home_;
  std::unique_ptr<tv3test::ProgramUnderX> program_;
};

// Add on the target page opens the templates dialog; the template chosen there becomes the
// job's target.
TEST_F(TargetPageE2E, AddOpensTheTemplatesDialogAndItsChoiceIsAdded) {
  tv3test::WindowDump d = OpenTemplates();
  const tv3test::DumpedWindow* templates = d.Visible(kTemplateList);
  ASSERT_TRUE(templates) << "no templates dialog\n" << d.Describe();
  ASSERT_FALSE(templates->painted.empty()) << d.Describe();
  const tv3test::PaintedText first = templates->painted.front();
  d = PickRow(first);
  const tv3test::DumpedWindow* ok = d.Visible(kOk, "Button");
  ASSERT_TRUE(ok && ok->enabled) << d.Describe();
  program_->Click(ok->rect.CenterX(), ok->rect.CenterY());
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return w.Visible(kTemplateList) == nullptr && w.PaintedBy("Targets: 0") == nullptr;
      },
      milliseconds(15000));
  EXPECT_EQ(d.Visible(kTemplateList), nullptr) << d.Describe();
  EXPECT_EQ(d.PaintedBy("Targets: 0"), nullptr) << d.Describe();
  const tv3test::DumpedWindow* list = d.Visible(kTargetList);
  ASSERT_TRUE(list) << d.Describe();
  EXPECT_TRUE(list->Painted(first.text, true)) << first.text << "\n" << d.Describe();
  EXPECT_TRUE(d.PaintedBy("Targets: 1")) << d.Describe();
}

// Cancel closes the templates dialog and adds nothing, though a template was chosen.
TEST_F(TargetPageE2E, CancelInTheTemplatesDialogAddsNothing) {
  tv3test::WindowDump d = OpenTemplates();
  const tv3test::DumpedWindow* list = d.Visible(kTemplateList);
  ASSERT_TRUE(list && !list->painted.empty()) << "no templates dialog\n" << d.Describe();
  const tv3test::PaintedText row = list->painted.front();
  d = PickRow(row);
  const tv3test::DumpedWindow* cancel = d.Visible(kCancel, "Button");
  ASSERT_TRUE(cancel && cancel->enabled) << d.Describe();
  program_->Click(cancel->rect.CenterX(), cancel->rect.CenterY());
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) { return w.Visible(kTemplateList) == nullptr; },
      milliseconds(5000));
  ASSERT_EQ(d.Visible(kTemplateList), nullptr) << d.Describe();
  EXPECT_TRUE(d.PaintedBy("Targets: 0")) << d.Describe();
  const tv3test::DumpedWindow* targets = d.Visible(kTargetList);
  ASSERT_TRUE(targets) << d.Describe();
  EXPECT_FALSE(targets->Painted(row.text, true)) << targets->Describe();
}

// The target page's context menu: Add opens the templates dialog, a right click on a row
// selects that row before Remove takes it out of the job, and Details opens the settings of
// the row under the pointer.
TEST_F(TargetPageE2E, TheContextMenuAddsRemovesAndOpensTheRowUnderThePointer) {
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* b = w.Visible(kTargetsPage);
        return b && b->enabled && w.PaintedBy("Sources: 1");
      },
      milliseconds(30000));
  const tv3test::DumpedWindow* page = d.Visible(kTargetsPage);
  ASSERT_TRUE(page) << d.Describe() << program_->Errors();
  program_->Click(page->rect.CenterX(), page->rect.CenterY());
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) { return w.Visible(kTargetList) && w.Visible(1895); },
      milliseconds(15000));
  // Right button at a point; the entry's place on the menu that opens there.
  auto choose = [&](int x, int y, const std::string& entry) {
    program_->Click(x, y, 3);
    d = program_->WaitFor(
        [&](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* m = PopupMenu(w);
          return m && m->Painted(entry);
        },
        milliseconds(10000));
    const tv3test::DumpedWindow* menu = PopupMenu(d);
    ASSERT_TRUE(menu && menu->Painted(entry)) << "no menu with " << entry << "\n" << d.Describe();
    for (const char* e : {"Add", "Remove", "Help", "Details..."})
      EXPECT_TRUE(menu->Painted(e)) << e << "\n" << menu->Describe();
    const tv3test::PaintedText* where = menu->Painted(entry);
    program_->Click(where->rect.CenterX(), where->rect.CenterY());
  };
  auto add = [&](const std::string& name, const std::string& count) {
    const tv3test::DumpedWindow* list = d.Visible(kTargetList);
    ASSERT_TRUE(list) << d.Describe();
    choose(list->rect.CenterX(), list->rect.bottom - 20, "Add");
    d = program_->WaitFor(
        [](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* l = w.Visible(kTemplateList);
          return l && !l->painted.empty();
        },
        milliseconds(15000));
    ASSERT_TRUE(d.Visible(kTemplateList)) << "Add opened no templates dialog\n" << d.Describe();
    Choose(d, name);
    d = program_->WaitFor(
        [&](const tv3test::WindowDump& w) {
          return !w.Visible(kTemplateList) && w.PaintedBy(count) != nullptr;
        },
        milliseconds(15000));
    ASSERT_TRUE(d.PaintedBy(count)) << d.Describe() << program_->Errors();
  };
  add("MP3 audio exporter", "Targets: 1");
  add("AVI file output", "Targets: 2");
  auto row_of = [&](const std::string& name) -> const tv3test::PaintedText* {
    const tv3test::DumpedWindow* list = d.Visible(kTargetList);
    return list ? list->Painted(name, true) : nullptr;
  };
  // The new row is the selected one; a right click on the other makes that one the selection.
  const tv3test::PaintedText* mp3 = row_of("MP3 audio exporter");
  ASSERT_TRUE(mp3) << d.Describe();
  choose(mp3->rect.CenterX(), mp3->rect.CenterY(), "Remove");
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return w.PaintedBy("Targets: 1") != nullptr || w.VisibleText("Yes") != nullptr ||
               w.VisibleText("&Yes") != nullptr;
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* yes = d.VisibleText("Yes");
  if (!yes) yes = d.VisibleText("&Yes");
  if (yes) program_->Click(yes->rect.CenterX(), yes->rect.CenterY());
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* l = w.Visible(kTargetList);
        return w.PaintedBy("Targets: 1") && l && !l->Painted("MP3 audio exporter", true);
      },
      milliseconds(15000));
  ASSERT_TRUE(d.PaintedBy("Targets: 1")) << d.Describe();
  ASSERT_FALSE(row_of("MP3 audio exporter")) << "the row under the pointer stayed\n"
                                             << d.Describe();
  const tv3test::PaintedText* avi = row_of("AVI file output");
  ASSERT_TRUE(avi) << "the selected row went instead\n" << d.Describe();
  // Details on the remaining row: its settings over the list.
  choose(avi->rect.CenterX(), avi->rect.CenterY(), "Details...");
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* h = w.Visible(kHeader);
        return h && h->text.find(" - ") != std::string::npos && !w.Visible(kTargetList);
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* header = d.Visible(kHeader);
  ASSERT_TRUE(header) << d.Describe();
  EXPECT_NE(header->text.find("AVI"), std::string::npos) << header->text;
  EXPECT_FALSE(d.Visible(kTargetList)) << "the settings did not open\n" << d.Describe();
}

// The dialog Add opens is the templates dialog of its own registry name: the categories kept
// under that name show in its tree.
TEST_F(TargetPageE2E, TheTemplatesDialogShowsTheCategoriesKeptUnderItsName) {
  constexpr long kTree = 1945;
  const std::string key = "SOFTWARE\\Veltrane\\Transvue 3\\App\\DstPresetDlg";
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::CurrentUser, key, "Cat001",
                                            "Standard"));
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::CurrentUser, key, "Cat002",
                                            "Kept for later"));
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* b = w.Visible(kTargetsPage);
        return b && b->enabled && w.PaintedBy("Sources: 1");
      },
      milliseconds(30000));
  const tv3test::DumpedWindow* page = d.Visible(kTargetsPage);
  ASSERT_TRUE(page) << d.Describe() << program_->Errors();
  program_->Click(page->rect.CenterX(), page->rect.CenterY());
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* add = w.VisibleText("Add");
        return add && add->enabled && w.Visible(1895) != nullptr;
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* add = d.VisibleText("Add");
  ASSERT_TRUE(add) << d.Describe();
  program_->Click(add->rect.CenterX(), add->rect.CenterY());
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* t = w.Visible(kTree, "SysTreeView32");
        return t && t->Painted("Kept for later");
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* tree = d.Visible(kTree, "SysTreeView32");
  ASSERT_TRUE(tree) << "no templates dialog\n" << d.Describe();
  EXPECT_TRUE(tree->Painted("Kept for later")) << tree->Describe();
  EXPECT_TRUE(tree->Painted("Standard")) << tree->Describe();
}

// Add opens the templates dialog on the category last chosen in it, in the same run and in the
// next one.
TEST_F(TargetPageE2E, TheTemplatesDialogOpensOnTheCategoryLastUsed) {
  {
    // A template of the user's own in a second category.
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job.AddTarget("MP3"), 0);
    ASSERT_EQ(job->SaveTemplate("Travel", "Holiday sound", "For the road", TRUE, 0), 0);
  }
  auto on_travel = [](const tv3test::WindowDump& w) {
    const tv3test::DumpedWindow* t = w.Visible(kTemplateTree, "SysTreeView32");
    const tv3test::DumpedWindow* l = w.Visible(kTemplateList);
    return t && t->seltext == "Travel" && l && l->Painted("Holiday sound", true);
  };
  tv3test::WindowDump d = OpenTemplates();
  const tv3test::DumpedWindow* tree = d.Visible(kTemplateTree, "SysTreeView32");
  ASSERT_TRUE(tree) << "no templates dialog\n" << d.Describe();
  // The first run opens on the first category, not on the user's.
  EXPECT_EQ(tree->seltext, "Standard") << tree->Describe();
  const tv3test::PaintedText* travel = tree->Painted("Travel");
  ASSERT_TRUE(travel) << tree->Describe();
  program_->Click(travel->rect.CenterX(), travel->rect.CenterY());
  d = program_->WaitFor(on_travel, milliseconds(10000));
  ASSERT_TRUE(on_travel(d)) << d.Describe();
  Choose(d, "Holiday sound");
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return w.Visible(kTemplateList) == nullptr && w.PaintedBy("Targets: 1") != nullptr;
      },
      milliseconds(15000));
  ASSERT_EQ(d.Visible(kTemplateList), nullptr) << d.Describe() << program_->Errors();
  EXPECT_TRUE(d.PaintedBy("Targets: 1")) << d.Describe();

  // Again in the same run: on Travel, its template listed; chosen once more.
  d = OpenTemplates();
  d = program_->WaitFor(on_travel, milliseconds(5000));
  ASSERT_TRUE(on_travel(d)) << d.Describe();
  Choose(d, "Holiday sound");
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        return w.Visible(kTemplateList) == nullptr && w.PaintedBy("Targets: 2") != nullptr;
      },
      milliseconds(15000));
  ASSERT_EQ(d.Visible(kTemplateList), nullptr) << d.Describe() << program_->Errors();
  EXPECT_TRUE(d.PaintedBy("Targets: 2")) << d.Describe();

  // The next run with the same home keeps it.
  // It ends by itself (not killed), so its settings are written.
  EXPECT_NE(program_->Stop(std::chrono::milliseconds(15000)), 128 + SIGKILL) << program_->Errors();
  Start();
  ASSERT_TRUE(program_->ok()) << program_->why();
  d = OpenTemplates();
  d = program_->WaitFor(on_travel, milliseconds(5000));
  EXPECT_TRUE(on_travel(d)) << d.Describe();
}

}  // namespace

namespace {

// The source page's menu sorts the job's sources: the list shows the new order and the engine
// converts in it (read back from the copy the program keeps when it ends).
class SourceMenuE2E : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#else
    const std::string media = e2e::Ts302m(2);
    ASSERT_FALSE(media.empty());
    fs::create_directories(dir_.File("clips"));
    std::vector<std::string> argv = {E2E_PROGRAM};
    // Written at different times: b first, then c, then a.
    const auto now = fs::file_time_type::clock::now();
    const std::pair<const char*, int> ages[] = {
        {"c_take.ts", 200}, {"a_take.ts", 100}, {"b_take.ts", 300}};
    for (const auto& [name, age] : ages) {
      const std::string path = dir_.File(std::string("clips/") + name);
      fs::copy_file(media, path);
      fs::last_write_time(path, now - std::chrono::seconds(age));
      argv.push_back(path);
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "NO_AT_BRIDGE=1"};
    for (const char* name : {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    program_ = std::make_unique<tv3test::ProgramUnderX>(argv, env, dir_.path());
    if (!program_->ok()) GTEST_SKIP() << program_->why();
#endif
  }
  void TearDown() override {
    if (program_) program_->Stop();
    e2e::ProgramTest::TearDown();
  }
  // The names the source list drew, top to bottom.
  static std::vector<std::string> Shown(const tv3test::WindowDump& d) {
    std::vector<std::pair<int, std::string>> rows;
    if (const tv3test::DumpedWindow* list = d.Visible(kSourceList))
      for (const char* name : {"a_take.ts", "b_take.ts", "c_take.ts"})
        if (const tv3test::PaintedText* p = list->Painted(name, true))
          rows.emplace_back(p->rect.top, name);
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> names;
    for (auto& r : rows) names.push_back(r.second);
    return names;
  }
  static constexpr long kSourceList = 1007;
  tv3test::TempDir home_;
  std::unique_ptr<tv3test::ProgramUnderX> program_;
};

TEST_F(SourceMenuE2E, SortByNameFromTheListsMenuReordersTheJob) {
  const std::vector<std::string> given = {"c_take.ts", "a_take.ts", "b_take.ts"},
                                 sorted = {"a_take.ts", "b_take.ts", "c_take.ts"};
  tv3test::WindowDump d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return Shown(w) == given; }, milliseconds(30000));
  ASSERT_EQ(Shown(d), given) << d.Describe() << program_->Errors();
  const tv3test::DumpedWindow* list = d.Visible(kSourceList);
  program_->Click(list->rect.CenterX(), list->rect.bottom - 10, 3);
  const tv3test::DumpedWindow* item = nullptr;
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return w.PaintedBy("Sort by name") != nullptr; },
      milliseconds(10000));
  const tv3test::PaintedText* where = nullptr;
  item = d.PaintedBy("Sort by name", &where);
  ASSERT_TRUE(item && where) << "no menu\n" << d.Describe();
  EXPECT_TRUE(d.PaintedBy("Random order")) << d.Describe();
  program_->Click(where->rect.CenterX(), where->rect.CenterY());
  d = program_->WaitFor([&](const tv3test::WindowDump& w) { return Shown(w) == sorted; },
                        milliseconds(15000));
  EXPECT_EQ(Shown(d), sorted) << d.Describe();
  // The engine holds the new order: the copy the program writes as it ends lists it so.
  program_->Stop();
  const std::string copy = home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP");
  ASSERT_TRUE(fs::exists(copy));
  const std::string project = e2e::ReadText(copy);
  const size_t a = project.find("a_take.ts"), b = project.find("b_take.ts"),
               c = project.find("c_take.ts");
  ASSERT_NE(a, std::string::npos) << project;
  EXPECT_LT(a, b) << project;
  EXPECT_LT(b, c) << project;
}

// Sort by date puts the oldest file first; random order keeps every source, and the engine
// holds the order the list shows.
TEST_F(SourceMenuE2E, SortByDateAndRandomOrderFromTheListsMenu) {
  const std::vector<std::string> given = {"c_take.ts", "a_take.ts", "b_take.ts"},
                                 by_date = {"b_take.ts", "c_take.ts", "a_take.ts"};
  tv3test::WindowDump d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return Shown(w) == given; }, milliseconds(30000));
  ASSERT_EQ(Shown(d), given) << d.Describe() << program_->Errors();
  auto choose = [&](const std::string& entry) {
    const tv3test::DumpedWindow* list = d.Visible(kSourceList);
    ASSERT_TRUE(list);
    program_->Click(list->rect.CenterX(), list->rect.bottom - 10, 3);
    const tv3test::PaintedText* where = nullptr;
    d = program_->WaitFor(
        [&](const tv3test::WindowDump& w) { return w.PaintedBy(entry, &where) != nullptr; },
        milliseconds(10000));
    ASSERT_TRUE(d.PaintedBy(entry, &where) && where) << "no menu\n" << d.Describe();
    program_->Click(where->rect.CenterX(), where->rect.CenterY());
  };
  choose("Sort by date");
  d = program_->WaitFor([&](const tv3test::WindowDump& w) { return Shown(w) == by_date; },
                        milliseconds(15000));
  EXPECT_EQ(Shown(d), by_date) << d.Describe();
  choose("Random order");
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        return w.PaintedBy("Random order") == nullptr && Shown(w).size() == 3;
      },
      milliseconds(15000));
  std::this_thread::sleep_for(milliseconds(500));
  d = program_->Dump();
  const std::vector<std::string> shown = Shown(d);
  ASSERT_EQ(shown.size(), 3u) << d.Describe();
  EXPECT_TRUE(std::is_permutation(shown.begin(), shown.end(), given.begin())) << d.Describe();
  program_->Stop();
  const std::string project =
      e2e::ReadText(home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP"));
  const size_t first = project.find(shown[0]), second = project.find(shown[1]),
               third = project.find(shown[2]);
  ASSERT_NE(first, std::string::npos) << project;
  EXPECT_LT(first, second) << project;
  EXPECT_LT(second, third) << project;
}

}  // namespace

namespace {

// The wizard as a person goes through it: its source from the command line, the first template
// of the first category, an output file name typed in, and the conversion run to its end.
class WizardE2E : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#else
    const std::string media = e2e::Ts302m(12);
    ASSERT_FALSE(media.empty());
    fs::create_directories(dir_.File("out"));
    fs::copy_file(media, dir_.File("clip.ts"));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "NO_AT_BRIDGE=1"};
    for (const char* name : {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    program_ = std::make_unique<tv3test::ProgramUnderX>(
        std::vector<std::string>{E2E_PROGRAM, "/Wiz", "/Targetdir:" + dir_.File("out"),
                                 dir_.File("clip.ts")},
        env, dir_.path());
    if (!program_->ok()) GTEST_SKIP() << program_->why();
#endif
  }
  void TearDown() override {
    if (program_) program_->Stop();
    e2e::ProgramTest::TearDown();
  }
  // Buttons by id: the pages' labels share the sheet buttons' small ids.
  static bool Enabled(const tv3test::WindowDump& d, long id) {
    const tv3test::DumpedWindow* w = d.Visible(id, "Button");
    return w && w->enabled;
  }
  static std::string Caption(const tv3test::WindowDump& d, long id) {
    const tv3test::DumpedWindow* w = d.Visible(id);
    return w ? w->text : "<none>";
  }
  void ClickOn(const tv3test::WindowDump& d, long id) {
    const tv3test::DumpedWindow* w = d.Visible(id, "Button");
    ASSERT_TRUE(w) << id << "\n" << d.Describe();
    program_->Click(w->rect.CenterX(), w->rect.CenterY());
  }
  tv3test::WindowDump Until(const std::function<bool(const tv3test::WindowDump&)>& done,
                            int ms = 15000) {
    return program_->WaitFor(done, milliseconds(ms));
  }
  static constexpr long kNext = 101, kBack = 100, kCancel = 2, kTemplates = 1037, kPath = 1871,
                        kStart = 1549, kStop = 1552, kElapsed = 1028, kRemaining = 1034,
                        kTotal = 1031;
  tv3test::TempDir home_;
  std::unique_ptr<tv3test::ProgramUnderX> program_;
};

TEST_F(WizardE2E, ProgressPageStopsAfterTheEnginesFinish) {
  // Source page: the command line's clip is the source; Next goes on.
  tv3test::WindowDump d =
      Until([](const tv3test::WindowDump& w) { return Enabled(w, kNext); }, 30000);
  ASSERT_TRUE(Enabled(d, kNext)) << d.Describe() << program_->Errors();
  // The main window is minimized behind the wizard: off the screen, where the bare ground
  // shows.
  const tv3test::DumpedWindow* frame =
      d.Find([](const tv3test::DumpedWindow& w) { return w.depth == 0 && w.cls == "TV3FrameWnd"; });
  ASSERT_TRUE(frame) << d.Describe();
  EXPECT_FALSE(frame->visible) << frame->Describe();
  const tv3test::DumpedWindow* sheet =
      d.Find([](const tv3test::DumpedWindow& w) { return w.depth == 0 && w.visible; });
  ASSERT_TRUE(sheet) << d.Describe();
  tv3test::ScreenRect strip = frame->rect;
  if (sheet->rect.left > strip.left) strip.right = std::min(strip.right, sheet->rect.left);
  if (sheet->rect.top > strip.top) strip.bottom = std::min(strip.bottom, sheet->rect.top);
  ASSERT_GT(strip.Width(), 8);
  ASSERT_GT(strip.Height(), 8);
  EXPECT_EQ(GreyLevels(*program_, strip, dir_.File("behind.png")), 1)
      << "the main window shows beside the wizard";
  ClickOn(d, kNext);
  d = Until([](const tv3test::WindowDump& w) {
    const tv3test::DumpedWindow* l = w.Visible(kTemplates);
    return l && !l->painted.empty();
  });
  const tv3test::DumpedWindow* templates = d.Visible(kTemplates);
  ASSERT_TRUE(templates && !templates->painted.empty()) << d.Describe();
  ClickOn(d, kNext);
  d = Until([](const tv3test::WindowDump& w) {
    const tv3test::DumpedWindow* p = w.Visible(kPath);
    return p && !p->text.empty();
  });
  ASSERT_TRUE(d.Visible(kPath)) << d.Describe();
  EXPECT_EQ(Caption(d, kPath), dir_.File("out"));
  ClickOn(d, kNext);
  d = Until([](const tv3test::WindowDump& w) { return Enabled(w, kStart); });
  ASSERT_TRUE(Enabled(d, kStart)) << d.Describe();
  ClickOn(d, kStart);
  d = Until([](const tv3test::WindowDump& w) { return Enabled(w, kStop); }, 30000);
  ASSERT_TRUE(Enabled(d, kStop)) << "the conversion did not start\n" << d.Describe();
  EXPECT_FALSE(Enabled(d, kStart));
  EXPECT_FALSE(Enabled(d, kBack));
  EXPECT_FALSE(Enabled(d, kCancel));
  // The engine's finish runs the page's Stop; the clock has shown the time by then.
  d = Until([](const tv3test::WindowDump& w) { return Enabled(w, kStart) && !Enabled(w, kStop); },
            180000);
  EXPECT_TRUE(Enabled(d, kStart)) << d.Describe();
  EXPECT_FALSE(Enabled(d, kStop)) << d.Describe();
  EXPECT_TRUE(Enabled(d, kBack)) << d.Describe();
  EXPECT_TRUE(Enabled(d, kCancel)) << d.Describe();
  EXPECT_EQ(Caption(d, kElapsed), "--:--:--");
  EXPECT_EQ(Caption(d, kRemaining), "--:--:--");
  EXPECT_NE(Caption(d, kTotal), "--:--:--");
  EXPECT_NE(Caption(d, kTotal), "");
  const tv3test::DumpedWindow* bar = d.Visible(1550);
  ASSERT_TRUE(bar) << d.Describe();
  EXPECT_EQ(bar->sel, "0") << bar->Describe();  // the bar back at its start
  EXPECT_FALSE(e2e::FindFiles(dir_.File("out"), ".avi").empty());
}

}  // namespace

namespace {

// The source's settings page shows the source's picture: the picture area on the screen holds
// an image, not a blank ground.
TEST_F(TargetPageE2E, SourceSettingsPageShowsThePicture) {
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* b = w.VisibleText("Advanced...");
        return b && b->enabled;
      },
      milliseconds(30000));
  const tv3test::DumpedWindow* advanced = d.VisibleText("Advanced...");
  ASSERT_TRUE(advanced) << d.Describe() << program_->Errors();
  program_->Click(advanced->rect.CenterX(), advanced->rect.CenterY());
  d = program_->WaitFor([](const tv3test::WindowDump& w) { return w.Visible(1021) != nullptr; },
                        milliseconds(15000));
  const tv3test::DumpedWindow* picture = d.Visible(1021);
  ASSERT_TRUE(picture) << d.Describe();
  const tv3test::ScreenRect r = picture->rect;
  ASSERT_GT(r.Width(), 16);
  ASSERT_GT(r.Height(), 16);
  // Give the page a moment to draw its first picture, then read the area back.
  std::this_thread::sleep_for(milliseconds(1000));
  program_->Dump();
  const std::string shot = dir_.File("settings.png");
  ASSERT_TRUE(program_->Snapshot(shot));
  std::string gray;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", shot, "-vf",
                          "crop=" + std::to_string(r.Width()) + ":" + std::to_string(r.Height()) +
                              ":" + std::to_string(r.left) + ":" + std::to_string(r.top),
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                         &gray),
            0);
  ASSERT_EQ(gray.size(), size_t(r.Width()) * size_t(r.Height()));
  // A picture has many levels; a blank or flat-filled area has one or two.
  bool seen[256] = {};
  int levels = 0;
  for (unsigned char c : gray)
    if (!seen[c]) seen[c] = true, ++levels;
  EXPECT_GT(levels, 16) << "the picture area is blank";
}

}  // namespace

namespace {

// The wizard's source page: the source's picture in its frame, the player buttons under it,
// and a step with the next-frame button moves the picture on to that frame.
TEST_F(WizardE2E, SourcePageShowsThePictureAndItsButtonsStep) {
  constexpr long kPicture = 1021, kToolBar = 1877, kFrame = 1813, kPosition = 1805;
  tv3test::WindowDump d = Until(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrame);
        return w.Visible(kToolBar) && w.Visible(kPicture) && f && f->text == "0" &&
               Enabled(w, kNext);
      },
      30000);
  const tv3test::DumpedWindow* bar = d.Visible(kToolBar);
  const tv3test::DumpedWindow* shown = d.Visible(kPicture);
  ASSERT_TRUE(bar && shown) << d.Describe() << program_->Errors();
  const tv3test::ScreenRect bar_rect = bar->rect, picture = shown->rect;
  // Play, Stop, first, previous, next and last: 34 pixels each, two separators of 8.
  EXPECT_GE(bar_rect.Width(), 6 * 34 + 2 * 8) << bar->Describe();
  EXPECT_GE(bar_rect.top, picture.bottom);
  const int left[6] = {2, 44, 86, 120, 154, 188};
  // A point each button's shape covers: black when the button is enabled.
  const int shape_x[6] = {12, 14, 6, 10, 19, 23};
  auto inked = [&](const std::string& png, int i) {
    const std::string px = e2e::SnapshotRgb(png, bar_rect.left + left[i] + 2 + shape_x[i],
                                            bar_rect.top + 4 + 14, 1, 1);
    return px.size() == 3 && px == std::string(3, '\0');
  };
  const std::string at0 = dir_.File("wizard-source.png");
  std::string before;
  for (int tries = 0; tries < 20; ++tries) {
    program_->Dump();
    if (GreyLevels(*program_, picture, at0) > 16 && inked(at0, 4)) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_GT(GreyLevels(*program_, picture, at0), 16) << "the picture frame is blank";
  EXPECT_TRUE(inked(at0, 0)) << "play";
  EXPECT_FALSE(inked(at0, 1)) << "stop";
  EXPECT_FALSE(inked(at0, 2)) << "first frame at the first";
  EXPECT_FALSE(inked(at0, 3)) << "previous frame at the first";
  EXPECT_TRUE(inked(at0, 4)) << "next frame";
  EXPECT_TRUE(inked(at0, 5)) << "last frame";
  before = e2e::SnapshotRgb(at0, picture.left, picture.top, picture.Width(), picture.Height());
  // The picture is the source's first frame as ffmpeg decodes and scales it.
  const std::string clip = dir_.File("clip.ts");
  const std::string frame0 = e2e::DecodeRgbScaled(clip, 0, picture.Width(), picture.Height());
  EXPECT_LT(e2e::MeanDifference(before, frame0), 12.0);

  program_->Click(bar_rect.left + left[4] + 17, bar_rect.top + 18);
  d = Until([](const tv3test::WindowDump& w) {
    const tv3test::DumpedWindow* f = w.Visible(kFrame);
    return f && f->text == "1";
  });
  ASSERT_TRUE(d.Visible(kFrame)) << d.Describe();
  EXPECT_EQ(d.Visible(kFrame)->text, "1");
  ASSERT_TRUE(d.Visible(kPosition));
  EXPECT_EQ(d.Visible(kPosition)->text, "00:00:00:01");
  const std::string at1 = dir_.File("wizard-source-1.png");
  std::string after;
  for (int tries = 0; tries < 20; ++tries) {
    program_->Dump();
    program_->Snapshot(at1);
    after = e2e::SnapshotRgb(at1, picture.left, picture.top, picture.Width(), picture.Height());
    if (!after.empty() && after != before && inked(at1, 3)) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(after != before) << "the picture stays on the first frame";
  EXPECT_TRUE(inked(at1, 3)) << "previous frame after a step";
  const std::string frame1 = e2e::DecodeRgbScaled(clip, 1, picture.Width(), picture.Height());
  EXPECT_LT(e2e::MeanDifference(after, frame1), e2e::MeanDifference(after, frame0));
}

}  // namespace
