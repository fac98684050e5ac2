// The source list: a dragged row lands where it was dropped, and rows are drawn once into
// pictures that later paints only copy.
#include <gtest/gtest.h>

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
