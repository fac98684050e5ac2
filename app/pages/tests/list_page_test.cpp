// What the source and target pages share: the row chosen after a removal, removing every row
// (also when a row will not go), the tab a settings page opens with, and the menus of rows and
// sources under the header.
#include <gtest/gtest.h>

#include "fakes.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/popup_help.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

TEST(ListPage, RowAfterRemovalAndFilterTabs) {
  const struct {
    int removed, count, row;
  } removals[] = {{0, 2, 0}, {1, 2, 1}, {2, 2, 1}, {0, 0, -1}, {5, 1, 0}};
  for (const auto& r : removals)
    EXPECT_EQ(list_page::RowAfterRemoval(r.removed, r.count), r.row)
        << r.removed << " of " << r.count;
  const struct {
    int requested;
    bool video, audio;
    int tab;
  } tabs[] = {
      {0, true, true, 0},   {1, true, true, 1},  {2, true, true, 2},  {1, true, false, 1},
      {2, true, false, 1},  {1, false, true, 2}, {2, false, true, 2}, {1, false, false, 2},
      {0, false, false, 0}, {7, true, true, 0},
  };
  for (const auto& t : tabs)
    EXPECT_EQ(FilterTabFor(t.requested, t.video, t.audio), t.tab)
        << t.requested << " video " << t.video << " audio " << t.audio;
}

// The tool view's Help: the topic of the page, or of the settings tab open over it (the
// audio filter pages close at once where the engine has no sound output, so only here).
TEST(ListPage, HelpTopicFollowsTheOpenSettingsTab) {
  const struct {
    int page, tab, topic;
  } cases[] = {
      {kSourceHelpTopic, -1, 601}, {kSourceHelpTopic, 0, 602},  {kSourceHelpTopic, 1, 603},
      {kSourceHelpTopic, 2, 604},  {kTargetHelpTopic, -1, 605}, {kTargetHelpTopic, 0, 606},
      {kTargetHelpTopic, 1, 607},  {kTargetHelpTopic, 2, 608},  {kTargetHelpTopic, 3, 605}};
  for (const auto& c : cases)
    EXPECT_EQ(SettingsHelpTopic(c.page, c.tab), c.topic) << c.page << " tab " << c.tab;
}

TEST(ListPage, RemoveAllStopsWhenARowWillNotGo) {
  QuietServices services;
  Page page;
  mfc::CListBox list;
  ASSERT_TRUE(
      list.Create(WC_LISTBOX, "", WS_CHILD | LBS_NOTIFY, RECT{0, 0, 100, 100}, &page, 1007));
  for (const char* t : {"a", "b", "c"}) list.AddString(t);
  int calls = 0;
  // The second removal is refused: the loop ends instead of asking again and again.
  list_page::RemoveAll(list, [&] {
    if (++calls != 2) list.DeleteString(list.GetCurSel() < 0 ? 0 : list.GetCurSel());
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(list.GetCount(), 2);
  list_page::RemoveAll(list, [&] { list.DeleteString(0); });
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(ListPage, HeaderMenuOffersTheRowsAndGivesTheChoice) {
  QuietServices services;
  Page page;
  std::vector<std::string> names;
  for (int i = 0; i < 205; ++i) names.push_back("row " + std::to_string(i));
  struct Seen {
    int count = 0;
    UINT current_state = 0;
  } seen;
  const struct {
    UINT answer;
    int row;
  } cases[] = {{list_page::kFirstRowCommand + 3, 3},
               {0, -1},
               {list_page::kFirstRowCommand + 200, 200},
               // Beyond 1800: more rows than the menu can name; nothing is chosen.
               {list_page::kFirstRowCommand + 201, -1}};
  for (const auto& c : cases) {
    SetPopupMenuAnswer([&](HMENU menu) {
      seen.count = GetMenuItemCount(menu);
      seen.current_state = GetMenuState(menu, list_page::kFirstRowCommand + 1, MF_BYCOMMAND);
      return c.answer;
    });
    EXPECT_EQ(list_page::HeaderMenu(&page, 1544, names, 1), c.row) << c.answer;
    EXPECT_EQ(seen.count, 201);
    EXPECT_TRUE(seen.current_state & MF_CHECKED);
    EXPECT_TRUE(seen.current_state & MF_GRAYED);
  }
  SetPopupMenuAnswer(nullptr);
  EXPECT_EQ(list_page::HeaderMenu(&page, 1544, {}, 0), -1);
}

}  // namespace
