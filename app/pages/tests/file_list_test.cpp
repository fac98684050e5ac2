// The source list: a dragged row lands where it was dropped, and rows are drawn once into
// pictures that later paints only copy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "tv3pages/main_pages.h"
#include "win/backend.h"
#include "win/controls.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

struct ThreeRows {
  QuietServices services;
  Page page{300, 200};
  CFileListBox list;
  tv3app::CSrcDocModule items[3];
  ThreeRows() {
    list.Create(WC_LISTBOX, "", WS_CHILD | WS_VISIBLE | kRowListStyle, RECT{0, 0, 260, 180}, &page,
                1007);
    list.SetUp();
    const char* names[] = {"/m/a.ts", "/m/b.ts", "/m/c.ts"};
    for (int i = 0; i < 3; ++i) {
      items[i].row.name = names[i];
      items[i].row.length = "Length: 00:00:01:00";
      const int row = list.AddString(names[i]);
      list.SetItemData(row, reinterpret_cast<uintptr_t>(&items[i]));
    }
  }
  std::string Order() {
    std::string s;
    for (int i = 0; i < list.GetCount(); ++i) s += list.GetItemPath(i)[3];
    return s;
  }
};

TEST(SourceFileList, DraggedRowLandsWhereItIsDropped) {
  struct Case {
    int drag, drop;
    const char* order;
    int selected;
  } cases[] = {
      {1, 1, "abc", 0},   // onto itself: nothing changes
      {0, 2, "bca", 2},   // onto a lower row: after it
      {2, 0, "cab", 0},   // onto an upper row: before it
      {0, -1, "bca", 2},  // below the rows: to the end
      {2, -1, "abc", 0},  // the last below the rows: stays
  };
  for (const Case& c : cases) {
    ThreeRows t;
    ASSERT_EQ(t.list.GetCount(), 3);
    EXPECT_EQ(t.list.GetCurSel(), 0);  // the first row added is selected
    t.list.MoveDragged(c.drag, c.drop);
    EXPECT_EQ(t.Order(), c.order) << c.drag << " onto " << c.drop;
    EXPECT_EQ(t.list.GetCurSel(), c.selected) << c.drag << " onto " << c.drop;
    const bool moved = std::string(c.order) != "abc";
    EXPECT_EQ(t.page.Count(CFileListBox::kNotifyReordered), moved ? 1 : 0);
  }
}

TEST(SourceFileList, RowsAreDrawnOnceUntilARowGoes) {
  ThreeRows t;
  Snapshot s = TakeSnapshot(t.page.m_hWnd);
  ASSERT_GT(s.width, 250);
  // Each row asked its icon once; the selected first row is filled, the second is white.
  EXPECT_EQ(t.page.Count(CFileListBox::kNotifyIcon), 3);
  EXPECT_EQ(s.At(240, 44), 0xB7C9CDu);
  EXPECT_EQ(s.At(240, 50 + 44), 0xFFFFFFu);
  t.list.Invalidate();
  TakeSnapshot(t.page.m_hWnd);
  EXPECT_EQ(t.page.Count(CFileListBox::kNotifyIcon), 3) << "a cached row was drawn again";
  // A removal throws the pictures away: the rows left are drawn afresh.
  t.list.DeleteString(0);
  TakeSnapshot(t.page.m_hWnd);
  EXPECT_EQ(t.page.Count(CFileListBox::kNotifyIcon), 5);
  t.list.SetCurSel(1);
  s = TakeSnapshot(t.page.m_hWnd);
  EXPECT_EQ(s.At(240, 44), 0xFFFFFFu);
  EXPECT_EQ(s.At(240, 50 + 44), 0xB7C9CDu);
}

}  // namespace

namespace {

// During the list's own drag, the pointer near the bottom or the top scrolls one row at a
// time, no faster than a row per pause; in the middle, or when every row shows, nothing moves.
TEST(SourceFileList, OwnDragScrollsNearTheEdges) {
  QuietServices services;
  Page page{300, 420};
  CFileListBox list;
  list.Create(WC_LISTBOX, "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | kRowListStyle,
              RECT{0, 0, 260, 400}, &page, 1007);
  list.SetUp();
  std::vector<tv3app::CSrcDocModule> items(12);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].row.name = "/m/" + std::to_string(i) + ".ts";
    list.SetItemData(list.AddString(items[i].row.name.c_str()),
                     reinterpret_cast<uintptr_t>(&items[i]));
  }
  DataObject data;
  auto over = [&](int y) {
    POINT p{100, y};
    list.ClientToScreen(&p);
    EXPECT_EQ(list.dropTarget.OnDragOver(list.m_hWnd, data, MK_LBUTTON, p), DROPEFFECT_MOVE);
  };
  list.dragging = true;
  over(200);
  EXPECT_EQ(list.GetTopIndex(), 0);  // the middle
  over(380);
  EXPECT_EQ(list.GetTopIndex(), 1);
  over(380);
  EXPECT_EQ(list.GetTopIndex(), 1);  // too soon for the next row
  std::this_thread::sleep_for(std::chrono::milliseconds(CFileListBox::kScrollPauseMs + 50));
  over(390);
  EXPECT_EQ(list.GetTopIndex(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(CFileListBox::kScrollPauseMs + 50));
  over(20);
  EXPECT_EQ(list.GetTopIndex(), 1);
  list.dragging = false;

  // All rows in view: a drag near the edge moves nothing.
  ThreeRows t;
  t.list.dragging = true;
  POINT p{100, 170};
  t.list.ClientToScreen(&p);
  t.list.dropTarget.OnDragOver(t.list.m_hWnd, data, MK_LBUTTON, p);
  EXPECT_EQ(t.list.GetTopIndex(), 0);
}

}  // namespace
