// The time-code edit field: texts for frame numbers at the source's rate, parsing, limits,
// separators while typing and the delayed change notification.
#include "tv3pages/time_edit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// The duration of one frame in ticks, as a fraction: 2702700 / 3 is 900,900 for 29.97 frames a
// second, 1080000 / 1 is 25 a second.
VNTTimeBase Rate(int64_t num, int64_t den) {
  VNTTimeBase tb{};
  tb.duration.Set(num, den);
  return tb;
}

struct EditFixture {
  QuietServices services;
  Page page;
  CTimeEditCtrl edit;
  explicit EditFixture(BOOL drop) : edit(drop) {
    edit.Create(WC_EDIT, "", WS_CHILD | WS_VISIBLE, RECT{10, 10, 150, 30}, &page, 1200);
  }
  // The comparisons add up as 0 or 1. The delayed notice is told from an ordinary EN_CHANGE by its
  // lParam, which holds the page's window where the ordinary one holds the edit's.
  int ChangeNotices() const {
    int n = 0;
    for (auto& [w, l] : page.commands)
      n += LOWORD(w) == 1200 && HIWORD(w) == EN_CHANGE && l == LPARAM(page.m_hWnd);
    return n;
  }
  // Waits for the delayed notification without assuming how fast the machine is.
  bool WaitForNotices(int count) {
    // The 20 seconds are only an upper bound; the loop ends as soon as the count is reached.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ChangeNotices() < count && std::chrono::steady_clock::now() < until) {
      PumpMessages();
      WaitMessage(50);
    }
    return ChangeNotices() >= count;
  }
};

TEST(TimecodeText, ParsesFieldsIntoFrameCounts) {
  // With drop frame, one minute and 2 frames is 60 * 30 + 2 less the 2 dropped numbers, 1800; ten
  // minutes are 18000 less 9 * 2, 17982. Mode 0 goes by the semicolon, yet at 25 a second nothing
  // is dropped: 1502. Missing fields count from the left, so "12:34" is hours and minutes, and the
  // hours stop at 999,999,999.
  struct Case {
    const char* text;
    unsigned rate, scale;
    int mode;
    int64_t frames;
  } cases[] = {
      {"00:00:01:00", 25, 1, 1, 25},
      {"01:00:00:00", 25, 1, 1, 90000},
      {"00:01:00;02", 30000, 1001, 3, 1800},
      {"00:10:00;00", 30000, 1001, 3, 17982},
      {"00:01:00:00", 30000, 1001, 1, 1800},
      {"00:01:00;02", 30000, 1001, 0, 1800},
      {"00:01:00;02", 25, 1, 0, 1502},
      {"12:34", 25, 1, 1, (12 * 3600 + 34 * 60) * 25},
      {"", 25, 1, 1, 0},
      {"99999999999999:00:00:00", 25, 1, 1, 999999999ll * 3600 * 25},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TimecodeToFrames(c.text, c.rate, c.scale, c.mode), c.frames);
  }
}

TEST(TimeEdit, ShowsFramesAtTheSourceRateWithinTheLimit) {
  EditFixture f(TRUE);
  VNTTimeBase ntsc = Rate(2702700, 3);
  f.edit.timeBase = &ntsc;
  f.edit.maxFrames = 100000;
  f.edit.SetFrames(1800);
  EXPECT_EQ(f.edit.GetWindowText(), "00:01:00;02");
  int frames = -1;
  EXPECT_TRUE(f.edit.GetFrames(&frames));
  EXPECT_EQ(frames, 1800);
  f.edit.SetFrames(200000);
  // 200000 is above maxFrames, so the field shows the limit instead.
  EXPECT_TRUE(f.edit.ShowsFrames(100000));
  EXPECT_FALSE(f.edit.ShowsFrames(99999));
  // At 25 frames per second the drop-frame form goes for good.
  VNTTimeBase pal = Rate(1080000, 1);
  f.edit.timeBase = &pal;
  f.edit.SetFrames(26);
  EXPECT_EQ(f.edit.GetWindowText(), "00:00:01:01");
  f.edit.timeBase = &ntsc;
  f.edit.SetFrames(1800);
  // Counted without drops, 1800 / 30 is exactly one minute, where the same frame read 00:01:00;02
  // above.
  EXPECT_EQ(f.edit.GetWindowText(), "00:01:00:00");
}

TEST(TimeEdit, WithoutATimeBaseShowsZero) {
  EditFixture f(TRUE);
  f.edit.SetFrames(50);
  EXPECT_EQ(f.edit.GetWindowText(), "00:00:00;00");
  int frames = -1;
  // A failed reading still writes its output: 0 replaces the -1.
  EXPECT_FALSE(f.edit.GetFrames(&frames));
  EXPECT_EQ(frames, 0);
  f.edit.SetWindowText("");
  // An empty field agrees with whatever frame is asked about.
  EXPECT_TRUE(f.edit.ShowsFrames(1234));
}

TEST(TimeEdit, InsertsSeparatorsWhileDigitsAreTyped) {
  struct Case {
    BOOL drop;
    const char* typed;
    const char* shown;
  } cases[] = {
      {FALSE, "12345678", "12:34:56:78"},
      {TRUE, "12345678", "12:34:56;78"},
      {FALSE, "0000", "00:00"},
      {FALSE, "00000", "00:00:0"},
      {FALSE, "123456789", "12:34:56:789"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EditFixture f(c.drop);
    VNTTimeBase ntsc = Rate(2702700, 3);
    f.edit.timeBase = &ntsc;
    f.edit.SetFocus();
    input::Type(f.page.m_hWnd, c.typed);
    PumpMessages();
    EXPECT_EQ(f.edit.GetWindowText(), c.shown);
  }
  // Typing inside a finished time code inserts nothing.
  EditFixture f(FALSE);
  f.edit.SetWindowText("00:00:00:00");
  f.edit.SetFocus();
  f.edit.SetSel(3, 3);
  input::Type(f.page.m_hWnd, "123");
  PumpMessages();
  // The caret stood behind the first colon, so "123" lands in front of the old "00".
  EXPECT_EQ(f.edit.GetWindowText(), "00:12300:00:00");
}

TEST(TimeEdit, TellsTheOwnerOnceAfterTypingPauses) {
  EditFixture f(FALSE);
  VNTTimeBase pal = Rate(1080000, 1);
  f.edit.timeBase = &pal;
  f.edit.maxFrames = 1000;
  f.edit.SetFocus();
  input::Type(f.page.m_hWnd, "0001");
  PumpMessages();
  // Four keystrokes have changed the text, but no notice may come before the pause is over, and
  // then just one for them together.
  EXPECT_EQ(f.ChangeNotices(), 0);
  ASSERT_TRUE(f.WaitForNotices(1));
  EXPECT_EQ(f.ChangeNotices(), 1);
  // The same text again starts no new wait.
  f.edit.SetWindowText(f.edit.GetWindowText());
  PumpMessages();
  // A timer id of 0 means that no notification is pending.
  EXPECT_EQ(f.edit.changeTimer, 0u);
  EXPECT_EQ(f.ChangeNotices(), 1);
  // A new text does, once.
  input::Type(f.page.m_hWnd, "2");
  PumpMessages();
  EXPECT_NE(f.edit.changeTimer, 0u);
  ASSERT_TRUE(f.WaitForNotices(2));
  EXPECT_EQ(f.ChangeNotices(), 2);
}

TEST(TimeEdit, LeavingTheFieldNormalisesTheText) {
  EditFixture f(FALSE);
  VNTTimeBase pal = Rate(1080000, 1);
  f.edit.timeBase = &pal;
  f.edit.maxFrames = 50;
  f.edit.SetWindowText("0:0:5:3");
  f.page.SendMessage(WM_COMMAND, MAKEWPARAM(1200, EN_KILLFOCUS),
                     reinterpret_cast<LPARAM>(f.edit.m_hWnd));
  // The text means 5 * 25 + 3 = 128 frames, which the limit cuts to 50, two seconds at 25 a
  // second. The short fields come back with two digits each.
  EXPECT_EQ(f.edit.GetWindowText(), "00:00:02:00");
}

}  // namespace
