// Main frame decisions: shortcuts, drops, the recent menu, the length text, closing.
#include "tv3app/frame_logic.h"

#include <gtest/gtest.h>

#include "tv3app/command_line.h"
#include "win/messages.h"

namespace tv3app {
namespace {

TEST(AppFrame, Shortcuts) {
  struct Case {
    win::UINT msg, vk;
    bool shift, ctrl, alt, plugin;
    win::UINT command;
  };
  const win::UINT K = win::WM_KEYDOWN;
  // Command 0 stands for no shortcut. Shift held with Ctrl still gives the targets page, but
  // adding Alt gives 0.
  const Case cases[] = {
      {K, 'E', false, true, false, false, ID_PAGE_CONVERT},
      {K, 'O', false, true, false, false, ID_APP_OPTIONS},
      {K, 'R', false, true, false, false, ID_PAGE_SOURCES},
      {K, 'R', false, true, false, true, 0},  // no source page in plug-in mode
      {K, 'T', true, true, false, false, ID_PAGE_TARGETS},
      {K, 'T', true, true, true, false, 0},     // all three held
      {K, 'E', false, false, false, false, 0},  // no Ctrl
      {K, 'X', false, true, false, false, 0},
      {win::WM_KEYUP, 'E', false, true, false, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ShortcutCommand(c.msg, c.vk, c.shift, c.ctrl, c.alt, c.plugin), c.command)
        << char(c.vk);
}

TEST(AppFrame, DroppedProjects) {
  // The result is an index into the list: clip.ts is passed over, one.tvp matches despite its
  // lower case, and the later projects do not change the answer.
  EXPECT_EQ(FirstDroppedProject({"/a/clip.ts", "/a/one.tvp", "/a/two.TVP", "/a/three.TVP"}), 1);
  // A bare TVP counts, with no dot or name before it.
  EXPECT_EQ(FirstDroppedProject({"/a/clip.ts", "TVP"}), 1);
  EXPECT_EQ(FirstDroppedProject({"/a/clip.ts", "vp"}), -1);
  EXPECT_EQ(FirstDroppedProject({}), -1);
}

TEST(AppFrame, JobLength) {
  // Lengths are in ticks, 27000000 to the second; a negative one gives dashes instead of a time.
  EXPECT_EQ(JobLengthText(-27000), "--:--:--");
  EXPECT_EQ(JobLengthText(0), "0:00:00");
  // 3723 seconds are 3600 + 120 + 3, hence 1:02:03.
  EXPECT_EQ(JobLengthText(int64_t(3723) * 27000000), "1:02:03");
}

TEST(AppFrame, RecentMenu) {
  AppSetup s = DefaultSetup();
  CopyField(s.recent[2], 260, "/p/later.TVP");  // the first is empty: "none" all the same
  auto items = RecentMenu(s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].command, 0u);
  EXPECT_EQ(items[0].text, "none");
  CopyField(s.recent[0], 260, "/p/first.TVP");
  items = RecentMenu(s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "&0 /p/first.TVP");
  // The command is 1836 plus the slot, so slot 2 keeps 1838 and its &2 label although the empty
  // slot 1 is left out.
  EXPECT_EQ(items[0].command, 1836u);
  EXPECT_EQ(items[1].text, "&2 /p/later.TVP");
  EXPECT_EQ(items[1].command, 1838u);
}

TEST(AppFrame, PagesAndClosing) {
  PageSwitch p;
  ASSERT_TRUE(PageSwitchFor(ID_PAGE_TARGETS, &p));
  EXPECT_EQ(p.hint, HINT_SHOW_TARGETS);
  EXPECT_EQ(p.title_id, 61216u);
  EXPECT_FALSE(PageSwitchFor(1015, &p));

  struct Case {
    uint32_t flags;
    bool items, ask, asked;
  };
  // With items present and asking turned on, the flags decide: AF_START still asks, while
  // AF_NOUSER, AF_QUEUE, AF_CLOSEAPP and AF_PLUGIN each suppress the question.
  const Case cases[] = {
      {0, true, true, true},
      {0, false, true, false},
      {0, true, false, false},
      {AF_NOUSER, true, true, false},
      {AF_QUEUE, true, true, false},
      {AF_START, true, true, true},
      {AF_CLOSEAPP, true, true, false},
      {AF_PLUGIN, true, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AskBeforeClose(c.flags, c.items, c.ask), c.asked) << c.flags;
}

}  // namespace
}  // namespace tv3app
