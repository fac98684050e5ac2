// The property list: rows and their geometry, the modes, ids past the first 251 rows, the
// keyboard, the column splitter, scrolling, loading from engine objects and the drawing.
#include "tv3pages/ctrl_list.h"

#include <gtest/gtest.h>

#include <set>

#include "fakes.h"
#include "sui/sui.h"
#include "tv3pages/option_tree.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// Members are destroyed in reverse order, so the list goes first, while its properties, the page
// and the replaced services still exist. Keep list as the last member.
struct ListFixture {
  QuietServices services;
  Page page{400, 300};
  FakeList props;
  CScrCtrlList list;
  explicit ListFixture(int cx = 400, int cy = 300) {
    page.MoveWindow(0, 0, cx, cy);
    list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, cx, cy}, &page);
  }
  // Builds the message as the message loop would fetch it, aimed at the window that has the focus
  // now. A test has to set the focus before it presses a key.
  MSG Key(UINT vk, bool up = false) {
    MSG m;
    m.hwnd = GetFocus();
    m.message = up ? WM_KEYUP : WM_KEYDOWN;
    m.wParam = vk;
    return m;
  }
  // Hands the key to the list's filter only. TRUE means that the list used it up; a key it leaves
  // alone goes nowhere, as nothing dispatches it here.
  BOOL Press(UINT vk) {
    MSG m = Key(vk);
    return list.PreTranslateMessage(&m);
  }
};

// A row takes two ids, its own and the next one for an up-down control, so neither may meet the
// ids of the list itself. Ids start at 1039 and go up in twos: row 250 has 1039 + 500 = 1539.
// Steps of two put row 29999 at 61037, still within the 16 bits WM_COMMAND has for an id.
TEST(PropertyList, RowIdsLeaveOutTheListsOwnIds) {
  std::set<UINT> seen;
  for (int n = 0; n < 30000; ++n) {
    UINT id = CScrCtrlList::RowId(n);
    ASSERT_NE(id, CScrCtrlList::kPendingCommand);
    ASSERT_NE(id + 1, CScrCtrlList::kPendingCommand);
    ASSERT_NE(id, CScrCtrlList::kScrollBarId);
    ASSERT_NE(id + 1, CScrCtrlList::kScrollBarId);
    ASSERT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(CScrCtrlList::RowId(0), 1039u);
  EXPECT_EQ(CScrCtrlList::RowId(250), 1539u);
}

// Sends a command to rows beyond the plain run of ids. The value must arrive at the property with
// the same index, which shows that the way from id back to row agrees with RowId.
TEST(PropertyList, RowsPastTheFirst251AreReachable) {
  ListFixture f;
  for (int i = 0; i < 600; ++i) f.props.Add(3, 4, "Row " + std::to_string(i));
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  ASSERT_EQ(f.list.Rows().size(), 600u);
  for (int n : {251, 434, 599}) {
    SCOPED_TRACE(n);
    CCtrlListItem& row = *f.list.Rows()[size_t(n)];
    EXPECT_NE(row.id, CScrCtrlList::kPendingCommand);
    row.control->SetWindowText("9");
    f.list.SendMessage(WM_COMMAND, MAKEWPARAM(row.id, EN_KILLFOCUS),
                       reinterpret_cast<LPARAM>(row.control->m_hWnd));
    EXPECT_EQ(f.props.owned[size_t(n)]->last_set, "long:9");
  }
}

// With a unit of 16 an edit is 22 high, a slider 48, a list box four edits or 88, and a check box
// 16, so the second row starts at 23. A unit of -1 takes the heights from the system metrics
// instead.
TEST(PropertyList, RowGeometryFollowsTheRowUnit) {
  for (int unit : {-1, 16}) {
    SCOPED_TRACE(unit);
    // The window is tall enough for all rows, so no scroll bar takes width from the controls.
    ListFixture f(400, 2000);
    // The unit has to be set before Build, which lays out the rows.
    SetRowUnit(unit);
    f.props.Add(3, 4);
    f.props.Add(1, 4);
    f.props.Add(8, 4);
    f.props.Add(2, 1);
    ASSERT_TRUE(f.list.Build(&f.props, 3));
    const int row_unit = unit > 0 ? unit : GetSystemMetrics(SM_CYHSCROLL);
    const int edit_h = unit > 0
                           ? unit + 6
                           : GetSystemMetrics(SM_CYVSCROLL) + 2 * GetSystemMetrics(SM_CYBORDER) + 6;
    const int slider_h = unit > 0 ? 3 * unit : GetSystemMetrics(SM_CYVSCROLL) * 5 / 2;
    auto& rows = f.list.Rows();
    EXPECT_EQ(rows[0]->rect.top, 0);
    EXPECT_EQ(rows[0]->rect.bottom, edit_h);
    EXPECT_EQ(rows[1]->rect.top, edit_h + 1);  // rows are one pixel apart
    EXPECT_EQ(rows[1]->rect.Height(), slider_h);
    EXPECT_EQ(rows[2]->rect.Height(), 4 * edit_h);
    EXPECT_EQ(rows[3]->rect.Height(), row_unit);
    RECT c;
    rows[0]->control->GetWindowRect(&c);
    // The label column starts out 200 wide, and the control takes the rest of the row.
    EXPECT_EQ(c.Width(), 400 - 200);
    // Every row uses up two ids, whether or not it has an up-down control.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]->id, 1039u + 2 * i);
    // After Build the second row is current, not the first; the keyboard and drawing tests count
    // on this.
    EXPECT_EQ(f.list.CurrentIndex(), 1);
  }
}

// Mode 1 takes the basic properties, 2 the advanced ones, and 3 and -1 both. A property that
// belongs to a group gets no row in any of these modes, and a null entry is passed over.
TEST(PropertyList, ModesAndGroupsChooseTheRows) {
  ListFixture f;
  FakeProperty* basic = f.props.Add(3, 4, "basic");
  basic->advanced = false;
  FakeProperty* advanced = f.props.Add(3, 4, "advanced");
  advanced->basic = false;
  FakeProperty* grouped = f.props.Add(3, 4, "grouped");
  grouped->group = basic;
  f.props.items.push_back(nullptr);
  // Adding to the vector by hand may move its storage, so the count and the pointer that the list
  // hands out both have to be set again.
  f.props.list.count = int(f.props.items.size());
  f.props.list.items = f.props.items.data();
  struct Case {
    int mode;
    std::vector<std::string> names;
  } cases[] = {
      {1, {"basic"}}, {2, {"advanced"}}, {3, {"basic", "advanced"}}, {-1, {"basic", "advanced"}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Empties the list so that the names come from this mode alone.
    f.list.Clear();
    ASSERT_TRUE(f.list.Build(&f.props, c.mode));
    std::vector<std::string> names;
    for (auto& r : f.list.Rows()) names.push_back(r->property->GetName());
    EXPECT_EQ(names, c.names);
  }
}

// When compile_config_list fails, Build gives FALSE, makes no rows and passes the status to
// report_status once.
TEST(PropertyList, FailedPreparationLeavesTheListEmpty) {
  ListFixture f;
  f.props.Add(3, 4);
  int reported = 0;
  // Set after the fixture was made, so that this replaces the service the fixture put in place.
  Services().compile_config_list = [](CVNTPropertyList*, int) { return 0x40010; };
  Services().report_status = [&](int s) {
    // Only statuses other than 0 are counted, so a success passed through here doesn't disturb the
    // count.
    if (s) ++reported;
    return s;
  };
  EXPECT_FALSE(f.list.Build(&f.props, 3));
  EXPECT_TRUE(f.list.Rows().empty());
  EXPECT_EQ(reported, 1);
}

// Row 0 is a heading, rows 1 to 30 are edits. Arrows move by one row and the page keys by ten,
// stopping at the last row: 2, 12, 22, then 30 instead of 32, and back to 20.
TEST(PropertyList, KeyboardMovesTheCurrentRow) {
  ListFixture f(400, 2000);
  FakeProperty* heading = f.props.Add(12, 4, "Heading", "");
  (void)heading;
  for (int i = 0; i < 30; ++i) f.props.Add(3, 4);
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  f.list.SetFocus();
  EXPECT_EQ(f.list.CurrentIndex(), 1);
  // Up from row 1: to the top, and the first row that is no heading.
  EXPECT_TRUE(f.Press(VK_UP));
  EXPECT_EQ(f.list.CurrentIndex(), 1);
  EXPECT_TRUE(f.Press(VK_DOWN));
  EXPECT_EQ(f.list.CurrentIndex(), 2);
  // The focus moves along with the current row, so the next key press is aimed at that row's
  // control.
  EXPECT_EQ(GetFocus(), f.list.Rows()[2]->control->m_hWnd);
  EXPECT_TRUE(f.Press(VK_NEXT));
  EXPECT_EQ(f.list.CurrentIndex(), 12);
  EXPECT_TRUE(f.Press(VK_NEXT));
  EXPECT_TRUE(f.Press(VK_NEXT));
  EXPECT_EQ(f.list.CurrentIndex(), 30);
  EXPECT_TRUE(f.Press(VK_PRIOR));
  EXPECT_EQ(f.list.CurrentIndex(), 20);
  // Tab on the last row leaves the list to the dialog.
  f.list.SelectRow(30, TRUE);
  EXPECT_FALSE(f.Press(VK_TAB));
  EXPECT_TRUE(f.Press(VK_UP));
  EXPECT_EQ(f.list.CurrentIndex(), 29);
  // The release of an arrow key is used up as well as the press, so the edit doesn't see half a
  // keystroke.
  MSG up = f.Key(VK_UP, true);
  EXPECT_TRUE(f.list.PreTranslateMessage(&up));
  // From row 29 there is still a next row, so Tab moves within the list and is used up.
  EXPECT_TRUE(f.Press(VK_TAB));
  EXPECT_EQ(f.list.CurrentIndex(), 30);
}

// Making another row current first commits what was typed in the old one, without waiting for
// EN_KILLFOCUS, and tells the parent the help text of the new row.
TEST(PropertyList, EveryNewCurrentRowReportsItsHelpAndCommitsTheOldOne) {
  ListFixture f(400, 2000);
  FakeProperty* a = f.props.Add(3, 4, "a");
  FakeProperty* b = f.props.Add(3, 4, "b");
  FakeProperty* c = f.props.Add(3, 4, "c");
  b->help = "help of b";
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  f.list.SelectRow(1, TRUE);
  // Only changes the window text; nothing is written to b until the selection moves on.
  f.list.Rows()[1]->control->SetWindowText("5");
  f.page.notices.clear();
  // A click into the last row's control makes it current and commits row 1.
  RECT r = f.list.Rows()[2]->rect;
  // x = 300 lies right of the 200 wide label column, over the control.
  f.list.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(300, unsigned(r.top + 2)));
  EXPECT_EQ(f.list.CurrentIndex(), 2);
  EXPECT_EQ(b->last_set, "long:5");
  EXPECT_EQ(GetFocus(), f.list.Rows()[2]->control->m_hWnd);
  ASSERT_FALSE(f.page.notices.empty());
  // The selection notice comes first, ahead of any notice the commit of row 1 gives.
  EXPECT_EQ(f.page.notices.front().code, CTRLLIST_NOTIFY_SELECTED);
  // The notice carries a pointer to the help text, so the texts are compared and not the
  // addresses.
  EXPECT_STREQ(reinterpret_cast<const char*>(f.page.notices.front().value), c->help.c_str());
  (void)a;
}

// The boundary is caught a few pixels to its left and follows the mouse while the button is down.
// Positions too near an edge are ignored, and Escape brings back the width from before the drag.
TEST(PropertyList, ColumnSplitterDragsWithinTheWindow) {
  ListFixture f;
  f.props.Add(3, 4);
  f.props.Add(3, 4);
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  // The control's left edge in the list's client coordinates, which equals the label width once
  // the row has been laid out.
  auto control_left = [&] {
    RECT r;
    f.list.Rows()[0]->control->GetWindowRect(&r);
    POINT p{r.left, r.top};
    ScreenToClient(f.list.m_hWnd, &p);
    return int(p.x);
  };
  // Press, move and release at a height of 3. Without the release the drag stays open, which the
  // Escape case needs.
  auto drag = [&](int from, int to, bool release_at = true) {
    f.list.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(unsigned(from), 3));
    f.list.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(unsigned(to), 3));
    if (release_at) f.list.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(unsigned(to), 3));
  };
  // The cursor changes over the zone left of the boundary.
  f.list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(197, 3));
  // 32644 is IDC_SIZEWE and 32512 is IDC_ARROW. With the boundary at 200, 197 is within the zone
  // and 100 is not.
  EXPECT_EQ(CursorId(GetCursor()), 32644);
  f.list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(100, 3));
  EXPECT_EQ(CursorId(GetCursor()), 32512);
  drag(198, 150);
  // The new width is the mouse position itself: a press at 198 and a move to 150 give 150, not 200
  // - 48 = 152.
  EXPECT_EQ(f.list.GetLabelWidth(), 150);
  EXPECT_EQ(control_left(), 150);
  EXPECT_EQ(f.list.Rows()[1]->labelWidth, 150);
  // Closer than 15 pixels to an edge: nothing.
  drag(148, 10);
  // A move to 10, or to 390 in a window 400 wide, is dropped as a whole; the width isn't set to
  // the nearest allowed one.
  EXPECT_EQ(f.list.GetLabelWidth(), 150);
  drag(148, 390);
  EXPECT_EQ(f.list.GetLabelWidth(), 150);
  // Escape during the drag returns the width to where it began.
  drag(148, 250, false);
  // The width already changes during the move, before the button is released.
  EXPECT_EQ(f.list.GetLabelWidth(), 250);
  // Press aims at the focus window, so the list takes the focus before Escape is sent.
  f.list.SetFocus();
  EXPECT_TRUE(f.Press(VK_ESCAPE));
  EXPECT_FALSE(f.list.Dragging());
  EXPECT_EQ(f.list.GetLabelWidth(), 150);
  EXPECT_EQ(control_left(), 150);
  // Released where it started: the old width.
  drag(148, 148);
  // A press and release at 148 without movement must not pull the boundary from 150 to the mouse.
  EXPECT_EQ(f.list.GetLabelWidth(), 150);
}

// Twenty rows don't fit into 100 pixels, so the bar appears and the rows give up its width.
// Scrolling moves the child windows themselves, which is why their positions are measured, not
// just the stored offset.
TEST(PropertyList, TallListsScrollWithTheirControls) {
  ListFixture f(400, 100);
  for (int i = 0; i < 20; ++i) f.props.Add(3, 4);
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  EXPECT_TRUE(f.list.ScrollBarShown());
  EXPECT_TRUE(f.list.ScrollBar().IsWindowVisible());
  // The list uses SM_CYVSCROLL as the width of its bar, so the expected widths subtract the same
  // metric.
  const int vscroll = GetSystemMetrics(SM_CYVSCROLL);
  EXPECT_EQ(f.list.GetTotalSize().cx, 400 - vscroll);
  EXPECT_EQ(f.list.Rows()[0]->rect.right, 400 - vscroll);
  auto top_of = [&](int i) {
    RECT r;
    f.list.Rows()[size_t(i)]->control->GetWindowRect(&r);
    POINT p{r.left, r.top};
    ScreenToClient(f.list.m_hWnd, &p);
    return int(p.y);
  };
  int before = top_of(5);
  f.list.ScrollToPosition(POINT{0, 40});
  EXPECT_EQ(f.list.GetScrollPosition().y, 40);
  EXPECT_EQ(top_of(5), before - 40);
  // The handle in lParam has to be that of the list's own bar; this is how the list tells it from
  // other senders.
  f.list.SendMessage(WM_VSCROLL, SB_TOP, reinterpret_cast<LPARAM>(f.list.ScrollBar().m_hWnd));
  EXPECT_EQ(top_of(5), before);
  // A row's up-down control does not scroll the list.
  f.list.SendMessage(WM_VSCROLL, SB_BOTTOM, reinterpret_cast<LPARAM>(f.page.m_hWnd));
  EXPECT_EQ(f.list.GetScrollPosition().y, 0);
}

TEST(PropertyList, ShortListsHaveNoScrollBar) {
  ListFixture f(400, 300);
  f.props.Add(3, 4);
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  EXPECT_FALSE(f.list.ScrollBarShown());
  // The content is shorter than the window, so the greatest offset is 0 and the 50 is cut back to
  // it.
  f.list.ScrollToPosition(POINT{0, 50});
  EXPECT_EQ(f.list.GetScrollPosition().y, 0);
}

// An engine target whose property list the test owns.
class FakeTarget : public CVNTDstModule {
 public:
  // Not owned: the test's properties have to outlive every list loaded from this target.
  CVNTPropertyList* list = nullptr;
  // Anything but 0 makes the target refuse: no list is handed out and this status is returned.
  int get_status = 0;
  // Counts the lists given back, so that a test can match them against the loads.
  int released = 0;
  int QueryStream(int, int, TPIStreamFormat*) override { return 1; }
  int GetStreamFormat(int, TPITargetStreamInfo*) override { return 1; }
  int GetDescription(VNTPresetInfo*) override { return 0; }
  int ValidateSettings(int*) override { return 0; }
  int GetErrorInfo(int, VNTErrorInfo*) override { return 1; }
  int GetIcon(HICON* out) override { return *out = nullptr, 0; }
  int GetUpdatedPropertyList(CVNTPropertyList** out) override {
    *out = get_status ? nullptr : list;
    return get_status;
  }
  int ReleasePropertyList(CVNTPropertyList*) override { return ++released, 0; }
  int GetOutputPath(char* b) override { return b[0] = 0, 0; }
  int SetOutputPath(const char*) override { return 0; }
};

// Each new load gives the earlier property list back to the target. The current row and the scroll
// offset survive it, except that from the last row the list goes back to row 1.
TEST(PropertyList, TargetReloadKeepsRowAndScrollUnlessOnTheLastRow) {
  QuietServices services;
  Page page(400, 100);
  // The list goes first at the end: it gives its properties back to the target then.
  FakeList props;
  for (int i = 0; i < 20; ++i) props.Add(3, 4);
  FakeTarget target;
  target.list = &props;
  COptionTree tree;
  ASSERT_TRUE(tree.Create(WC_TREEVIEW, "", WS_CHILD, RECT{0, 0, 10, 10}, &page, 1038));
  CDstCtrlList list;
  ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 100}, &page));
  ASSERT_TRUE(list.Load(&target, FALSE, 3, &tree));
  EXPECT_EQ(tree.CountObjectItems(), 0);
  // Loading also fills the tree, where a property is found by its category and name.
  EXPECT_TRUE(tree.FindItem("Cat", "P3"));
  list.SelectRow(7, TRUE);
  POINT at = list.GetScrollPosition();
  // Row 7 lies below the 100 pixels of the window, so selecting it must have scrolled; with an
  // offset of 0 the later comparison would show nothing.
  ASSERT_GT(at.y, 0);
  ASSERT_TRUE(list.Load(&target, FALSE, 3, &tree));
  // The first load had nothing to give back, the second returns the list of the first.
  EXPECT_EQ(target.released, 1);
  EXPECT_EQ(list.CurrentIndex(), 7);
  EXPECT_EQ(list.GetScrollPosition().y, at.y);
  list.SelectRow(19, TRUE);
  ASSERT_TRUE(list.Load(&target, TRUE, 3, &tree));
  EXPECT_EQ(list.CurrentIndex(), 1);
  // A refused list: reported, the list stays empty.
  target.get_status = 0x40020;
  EXPECT_FALSE(list.Load(&target, FALSE, 3, &tree));
  EXPECT_TRUE(list.Rows().empty());
  // Load three and the refused load four each returned the list before them, which makes 3. The
  // refused load handed out nothing, so nothing is due for it.
  EXPECT_EQ(target.released, 3);
}

// The parent reloads the list from inside the notice. That only works because the notice comes
// through the message queue, after the row that caused it has finished.
TEST(PropertyList, RebuildAnswerReloadsAfterTheHandlerReturned) {
  QuietServices services;
  Page page(400, 300);
  FakeList props;
  FakeProperty* p = props.Add(3, 4);
  p->status = 0x10F04;
  props.Add(3, 4);
  FakeTarget target;
  target.list = &props;
  CDstCtrlList list;
  ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
  ASSERT_TRUE(list.Load(&target, FALSE, 3, nullptr));
  int reloads = 0;
  page.on_notice = [&](const Notice& n) {
    if (n.code == CTRLLIST_NOTIFY_REBUILD) {
      ++reloads;
      list.Load(&target, FALSE, 3, nullptr);
    }
  };
  // This reference is good only until the messages are pumped, as the reload makes new rows.
  CCtrlListItem& row = *list.Rows()[0];
  row.control->SetWindowText("3");
  list.SendMessage(WM_COMMAND, MAKEWPARAM(row.id, EN_KILLFOCUS),
                   reinterpret_cast<LPARAM>(row.control->m_hWnd));
  EXPECT_EQ(reloads, 0);
  PumpMessages();
  EXPECT_EQ(reloads, 1);
  // The reload replaced the two rows; had it added to them there would be four.
  EXPECT_EQ(list.Rows().size(), 2u);
}

// Reads single pixels at places clear of any text. With a label width of 200 the column line is at
// x = 198, and 199 has the list colour again.
TEST(PropertyList, DrawsRowsInTheListColours) {
  ListFixture f(400, 200);
  f.props.Add(12, 4, "Heading", "");
  f.props.Add(3, 4, "Value");
  FakeProperty* text = f.props.Add(13, 2, "Info");
  // Left empty so that no letter can cover the pixel read in the middle of the static text.
  text->s = "";
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  Snapshot s = TakeSnapshot(f.list.m_hWnd);
  ASSERT_GT(s.width, 0);
  const RECT h = f.list.Rows()[0]->rect;
  const RECT v = f.list.Rows()[1]->rect;
  const RECT t = f.list.Rows()[2]->rect;
  EXPECT_EQ(s.At(150, h.top + 2), Px(RGB(132, 168, 190)));
  EXPECT_EQ(s.At(1, v.top + 3), Px(RGB(132, 168, 190)));
  EXPECT_EQ(s.At(198, v.top + 3), Px(RGB(63, 73, 75)));
  EXPECT_EQ(s.At(199, v.top + 3), Px(RGB(132, 168, 190)));
  // The bottom of the rectangle is the first pixel below the row, the one-pixel gap between rows,
  // and is drawn in the line colour; bottom - 1 is the last pixel of the row itself.
  EXPECT_EQ(s.At(50, v.bottom), Px(RGB(63, 73, 75)));
  EXPECT_EQ(s.At(50, v.bottom - 1), Px(RGB(117, 131, 140)));
  // The current row (1) is filled in the caption colour while the list has the focus elsewhere.
  EXPECT_EQ(s.At(190, v.top + 3), Px(SUIGetSysColor(COLOR_APPWORKSPACE, 4)));
  // The static text row shows its own background.
  EXPECT_EQ(s.At(350, (t.top + t.bottom) / 2), Px(RGB(183, 201, 205)));
  EXPECT_EQ(s.At(150, t.top + 3), Px(RGB(80, 91, 97)));
  // Below the last row the list colour goes on.
  EXPECT_EQ(s.At(50, t.bottom + 3), Px(RGB(132, 168, 190)));
}

// A list without properties is no failure: Build gives TRUE, there is no scroll bar, and the text
// is drawn at the top left.
TEST(PropertyList, EmptyListShowsItsTextOnTheBackground) {
  ListFixture f(300, 100);
  f.list.emptyText = "No parameters";
  ASSERT_TRUE(f.list.Build(&f.props, 3));
  EXPECT_FALSE(f.list.ScrollBarShown());
  Snapshot s = TakeSnapshot(f.list.m_hWnd);
  ASSERT_GT(s.width, 0);
  const uint32_t back = Px(SUIGetColor(20, 4));
  EXPECT_EQ(s.At(250, 80), back);
  // Counts the pixels in the top left corner that differ from the background. The low threshold
  // shows only that something was drawn, so the test doesn't depend on a font.
  int text_pixels = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 120; ++x) text_pixels += s.At(x, y) != back;
  EXPECT_GT(text_pixels, 10);
}

}  // namespace
