// Timecode text to frames, the bounded copy, file dialogs' selections and help pages.
#include "tv3farm/shell_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tv3test/support.h"
#include "win/backend.h"
#include "win/window.h"

namespace tv3farm {
namespace {

// With a semicolon at 30000/1001, two frame numbers are dropped each minute except every tenth:
// one hour is 108000 - 2 * 54 = 107892 frames. 00:01:00;00 is a dropped number and gives 1799, the
// frame before 00:01:00;02. Short texts fill from the right, so "10:05" at 25 is 10 * 25 + 5 =
// 255. Text without numbers and a zero in the rate give 0.
TEST(ShellUtils, TimecodeToFrames) {
  struct Case {
    const char* text;
    unsigned num, den;
    int mode;
    uint32_t frames;
  };
  const Case cases[] = {
      {"01:00:00;00", 30000, 1001, 0, 107892},
      {"00:01:00;00", 30000, 1001, 0, 1799},
      {"00:00:59;29", 30000, 1001, 0, 1799},
      {"00:01:00;02", 30000, 1001, 0, 1800},
      {"00:10:00;00", 30000, 1001, 0, 17982},
      {"01:00:00:00", 30000, 1001, 0, 108000},
      {"00:00:01;00", 60000, 1001, 0, 60},
      {"10:05", 25, 1, 0, 255},
      {"5", 25, 1, 0, 5},
      {"  00: 00: 02: 03", 25, 1, 0, 53},
      {"00:00:01:00", 30000, 1001, 2, 30},
      {"abc", 25, 1, 0, 0},
      {"00:00:01:00", 0, 1, 0, 0},
      {"00:00:01:00", 25, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TimecodeToFrames(c.text, c.num, c.den, c.mode), c.frames);
  }
  EXPECT_EQ(TimecodeToFrames(nullptr, 25, 1, 0), 0u);
  TimecodeFields f;
  // A missing text is reported as error 6 here, while TimecodeToFrames turns it into 0 frames.
  EXPECT_EQ(ParseTimecode(nullptr, &f), 6);
  ASSERT_EQ(ParseTimecode("1:2:3;4", &f), 0);
  EXPECT_EQ(f.hours, 1);
  EXPECT_EQ(f.frames, 4);
  EXPECT_TRUE(f.drop_frame);
}

TEST(ShellUtils, CopyStringAndFiles) {
  char small[4];
  // A null result reports that the text was cut; the buffer is still terminated, so four bytes
  // hold "abc" and the final zero. When the text fits, the buffer itself is returned.
  EXPECT_EQ(CopyString(small, "abcdef", sizeof small), nullptr);
  EXPECT_STREQ(small, "abc");
  char big[8];
  EXPECT_EQ(CopyString(big, "abc", sizeof big), big);
  EXPECT_STREQ(big, "abc");
  tv3test::TempDir dir;
  EXPECT_TRUE(IsFolderAccessible(dir.path()));
  EXPECT_FALSE(IsFolderAccessible(dir.File("none")));
  EXPECT_FALSE(FileExists(dir.File("none")));
  // The temporary stream closes at the end of the statement, so the file is on disk for the checks
  // below.
  std::ofstream(dir.File("f")) << "x";
  EXPECT_TRUE(FileExists(dir.File("f")));
  EXPECT_FALSE(IsFolderAccessible(dir.File("f")));
}

TEST(ShellUtils, MultiSelection) {
  // A multiple selection is the folder followed by the file names, each ended by a zero, with an
  // empty string at the end. sizeof counts past the inner zeros, where strlen would stop after the
  // folder.
  const char three[] = "/media/in\0a.ts\0b.ts\0c.ts\0";
  EXPECT_EQ(CMultiFileDialog::SplitSelection(three, sizeof three, true),
            (std::vector<std::string>{"/media/in/a.ts", "/media/in/b.ts", "/media/in/c.ts"}));
  // For a single file the first string is already the full path, so nothing is joined.
  const char one[] = "/media/in/a.ts\0";
  EXPECT_EQ(CMultiFileDialog::SplitSelection(one, sizeof one, true),
            (std::vector<std::string>{"/media/in/a.ts"}));
  EXPECT_EQ(CMultiFileDialog::SplitSelection(three, sizeof three, false),
            (std::vector<std::string>{"/media/in"}));
}

TEST(ShellUtils, HelpPagesInTheBrowser) {
  tv3test::TempDir help, bin;
  std::ofstream(help.File("515.htm")) << "<html>droplets</html>";
  // A stand-in browser opener that records the page it was given.
  const std::string opener = bin.File("xdg-open");
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << bin.File("opened") << "\"\n";
  chmod(opener.c_str(), 0755);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  // A failed browser start is remembered for the whole process, so the state is cleared before the
  // test and again at its end.
  ResetHelpState();
  std::string error;
  EXPECT_TRUE(ShowHelpTopic(help.path(), 515, &error)) << error;
  const std::vector<uint8_t> opened = tv3test::ReadFile(bin.File("opened"));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), help.File("515.htm"));
  EXPECT_FALSE(ShowHelpTopic(help.path(), 609, &error));
  EXPECT_EQ(error, "The help page 609 cannot be found in " + help.path() + ".");

  // No browser at all: said once, and later calls give up at once.
  setenv("PATH", help.path().c_str(), 1);
  EXPECT_FALSE(ShowHelpTopic(help.path(), 515, &error));
  EXPECT_EQ(error, "No web browser could be started to show the help.");
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  // The opener is back on the path, but the earlier failure still holds until ResetHelpState.
  EXPECT_FALSE(ShowHelpTopic(help.path(), 515, &error));
  setenv("PATH", old_path.c_str(), 1);
  ResetHelpState();
}

}  // namespace
TEST(ShellUtils, ProgramsStartWithTheirArgumentsAsTheyStand) {
  tv3test::TempDir bin;
  // A stand-in opener that writes each argument on its own line once it has them all.
  const std::string opener = bin.File("xdg-open");
  // The arguments go to a temporary name that is then renamed, so the waiting loop below cannot
  // read a half-written file.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << bin.File("args.tmp")
                        << "\" && mv \"" << bin.File("args.tmp") << "\" \"" << bin.File("args")
                        << "\"\n";
  chmod(opener.c_str(), 0755);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  // A shell would split this name and run parts of it. It has to arrive as one argument,
  // unchanged, which makes exactly one line in the output.
  const std::string file = "/m/a; rm -rf x $(y) `z`.mp3";
  ASSERT_TRUE(StartProgram(OpenerCommand(file)));
  // Generous: the program is not waited for and may be slow to start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!FileExists(bin.File("args")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<uint8_t> args = tv3test::ReadFile(bin.File("args"));
  EXPECT_EQ(std::string(args.begin(), args.end()), file + "\n");
  setenv("PATH", old_path.c_str(), 1);

  // A relative name is made absolute, so that "-x" is never taken for an option.
  const std::vector<std::string> relative = OpenerCommand("-x.mp3");
  ASSERT_EQ(relative.size(), 2u);
  EXPECT_EQ(relative[0], "xdg-open");
  EXPECT_EQ(relative[1].front(), '/');
  EXPECT_FALSE(StartProgram({bin.File("no-such-program")}));
  EXPECT_FALSE(StartProgram({}));
}

TEST(ShellUtils, WindowsSlideIntoAndOutOfPlace) {
  win::UseHeadless();
  // With or without animation, the window must end up visible and exactly in its place.
  for (win::BOOL animate : {FALSE, TRUE}) {
    SCOPED_TRACE(animate);
    win::HWND w = win::CreateWindowEx(0, "#32770", "", win::WS_POPUP, 0, 0, 10, 10, nullptr,
                                      nullptr, nullptr, nullptr);
    const win::RECT place{40, 30, 240, 130};
    EXPECT_TRUE(ShowWindowAnimated(w, place, animate));
    win::RECT r;
    win::GetWindowRect(w, &r);
    EXPECT_EQ(r.left, 40);
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.right - r.left, 200);
    EXPECT_EQ(r.bottom - r.top, 100);
    EXPECT_TRUE(win::IsWindowVisible(w));
    EXPECT_TRUE(SlideWindowDown(w, place));
    win::GetWindowRect(w, &r);
    // Sliding down also shifts the window 25 to the left, from 40 to 15, and leaves its height as
    // it was.
    EXPECT_EQ(r.left, 15);
    EXPECT_GE(r.top, 30);  // on its way down, never up
    EXPECT_EQ(r.bottom - r.top, 100);
    win::DestroyWindow(w);
  }
  EXPECT_FALSE(ShowWindowAnimated(nullptr, {}, TRUE));
  EXPECT_EQ(GetIconTitleFontHeight(), 12);
}

}  // namespace tv3farm
