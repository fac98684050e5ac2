// The tab bar and the button bar: items from the window text, layout, clicks and their
// notifications, and what they draw.
#include <gtest/gtest.h>

#include "fakes.h"
#include "tv3pages/tab_bar.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// Members are destroyed in reverse order, so the tab control goes before the page that is its
// parent. The start value -99 is no tab index, so a handler that did not run can be told from one
// that saw tab 0.
struct TabFixture {
  QuietServices services;
  Page page{400, 100};
  CVantirTabCtrl tabs{"MS Sans Serif"};
  int selected_at_notice = -99;
  TabFixture() {
    // The window text carries the items, one per line, so the three names become tabs 0 to 2. The
    // last argument is the control id that comes back as the id of a notice.
    tabs.Create("Setup\nVideo filters\nAudio filters", WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 30},
                &page, 1542);
    // The handler runs inside the notice and stores the selection as it stands at that moment. It
    // captures this, so a fixture must stay where it was built and not be copied.
    page.on_notice = [this](const Notice&) { selected_at_notice = tabs.selected; };
  }
};

TEST(TabBar, ItemsComeFromTheWindowTextAndOverlap) {
  TabFixture f;
  ASSERT_EQ(f.tabs.ItemCount(), 3);
  EXPECT_EQ(f.tabs.GetItemText(1)->text, "Video filters");
  // One past the last index gives a null pointer, so callers that walk the items can test the
  // result.
  EXPECT_EQ(f.tabs.GetItemText(3), nullptr);
  EXPECT_EQ(f.tabs.GetItemText(0)->rect.left, 10);
  for (int i = 1; i < 3; ++i) {
    const RECT& prev = f.tabs.GetItemText(i - 1)->rect;
    const RECT& r = f.tabs.GetItemText(i)->rect;
    // Neighbours share 7 pixels, so a point near a tab's left edge lies in two rectangles.
    EXPECT_EQ(r.left, prev.right - 7);
    EXPECT_EQ(r.Height(), 20);
  }
  // The width is the right edge of the last tab and not the sum of the widths. With the 10 pixel
  // margin and two overlaps of 7 it is the sum plus 10 minus 14, so 4 less than the sum.
  EXPECT_EQ(f.tabs.stripWidth, f.tabs.GetItemText(2)->rect.right);
  // Empty text does not empty the bar: it leaves a single tab with an empty name.
  f.tabs.SetItems("");
  EXPECT_EQ(f.tabs.ItemCount(), 1);
  EXPECT_EQ(f.tabs.GetItemText(0)->text, "");
}

TEST(TabBar, ClicksNotifyBeforeTheSelectionChanges) {
  TabFixture f;
  // This is a reference into the item and not a copy, and both clicks read it. It relies on a
  // change of selection leaving the items in place.
  const RECT& second = f.tabs.GetItemText(1)->rect;
  // 8 pixels in is just past the 7 that tab 1 shares with tab 0, so the click can mean tab 1
  // alone.
  f.tabs.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(unsigned(second.left + 8), 10));
  ASSERT_EQ(f.page.notices.size(), 1u);
  EXPECT_EQ(f.page.notices[0].id, 1542u);
  EXPECT_EQ(f.page.notices[0].code, 0u);
  EXPECT_EQ(f.page.notices[0].value, 1);
  // Inside the handler the old tab 0 is still selected. A handler that needs the new tab has to
  // take it from the notice's value.
  EXPECT_EQ(f.selected_at_notice, 0);
  EXPECT_EQ(f.tabs.selected, 1);
  // The selected tab again: nothing.
  f.tabs.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(unsigned(second.left + 8), 10));
  EXPECT_EQ(f.page.notices.size(), 1u);
  // An index outside 0 to 2 gives -1 and leaves both the selection and the count of notices as
  // they were.
  EXPECT_EQ(f.tabs.SelectTab(3, TRUE), -1);
  EXPECT_EQ(f.tabs.SelectTab(-1, TRUE), -1);
  EXPECT_EQ(f.tabs.selected, 1);
  EXPECT_EQ(f.page.notices.size(), 1u);
}

TEST(TabBar, DrawsTheSelectedTabInItsFill) {
  TabFixture f;
  // Three colours that differ clearly, so that one pixel tells which part of the drawing covered
  // it.
  f.tabs.fillSelected = RGB(20, 120, 220);
  f.tabs.fillNormal = RGB(200, 60, 10);
  f.tabs.background = RGB(0, 90, 0);
  f.tabs.SelectTab(2, FALSE);
  f.tabs.Invalidate(TRUE);
  Snapshot s = TakeSnapshot(f.tabs.m_hWnd);
  ASSERT_GT(s.width, 0);
  const RECT& sel = f.tabs.GetItemText(2)->rect;
  const RECT& first = f.tabs.GetItemText(0)->rect;
  // 3 pixels in still lies within the 7 shared with tab 1, so this also checks that the selected
  // tab is painted over its neighbour.
  EXPECT_EQ(s.At(sel.left + 3, sel.bottom - 4), Px(RGB(20, 120, 220)));
  EXPECT_EQ(s.At(first.left + 3, first.bottom - 4), Px(RGB(200, 60, 10)));
  // Column 395 is expected to lie right of the last tab, where the bar shows its background.
  EXPECT_EQ(s.At(395, 5), Px(RGB(0, 90, 0)));
  // Under the selected tab the base line has its gap: the fill, not the dark line.
  EXPECT_EQ(s.At(sel.left + 5, sel.bottom), Px(RGB(20, 120, 220)));
  // The bottom of a rectangle is exclusive, so this row is the first one below the tab. The column
  // is held to 399, the last one in a bar 400 wide.
  EXPECT_EQ(s.At(sel.right + 5 < 400 ? sel.right + 5 : 399, sel.bottom), Px(RGB(0x5C, 0x5C, 0x5C)));
}

// The same arrangement as for the tabs, but here the handler is used to show that the selection
// has already changed when the notice arrives.
struct ButtonFixture {
  QuietServices services;
  Page page{200, 300};
  CVantirBtnCtrl bar{"MS Sans Serif"};
  int selected_at_notice = -99;
  ButtonFixture() {
    bar.Create("&Source\n&Target\n&Convert", WS_CHILD | WS_VISIBLE, RECT{0, 0, 120, 200}, &page,
               1884);
    page.on_notice = [this](const Notice&) { selected_at_notice = bar.selected; };
  }
};

TEST(ButtonBar, ButtonsStackWithTheirCutCorner) {
  ButtonFixture f;
  ASSERT_EQ(f.bar.ItemCount(), 3);
  for (int i = 0; i < 3; ++i) {
    RECT r = f.bar.GetItem(i)->rect;
    // The step of 54 is a button of 50 and a gap of 4, so the tops are 4, 58 and 112.
    EXPECT_EQ(r.top, 4 + 54 * i);
    EXPECT_EQ(r.Width(), 120);
    EXPECT_EQ(r.Height(), 50);
    // The cut corner is outside the button.
    EXPECT_FALSE(PtInRegion(f.bar.GetItem(i)->region, r.left + 2, r.top + 2));
    // On the same row, 20 pixels in, the point is inside again, so the cut takes away no more than
    // the corner.
    EXPECT_TRUE(PtInRegion(f.bar.GetItem(i)->region, r.left + 20, r.top + 2));
  }
  // The extent is 4 + 162 = 166 while the last button ends at 162, so the gap below the last
  // button is counted.
  EXPECT_EQ(f.bar.extent, 4 + 3 * 54);
}

TEST(ButtonBar, ClicksNotifyAfterTheSelectionAndDisabledButtonsIgnoreThem) {
  ButtonFixture f;
  // The click lands at half the width of 120 and 30 below the top, well away from the cut corner.
  auto click = [&](int i) {
    RECT r = f.bar.GetItem(i)->rect;
    f.bar.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(60, unsigned(r.top + 30)));
  };
  click(1);
  ASSERT_EQ(f.page.notices.size(), 1u);
  EXPECT_EQ(f.page.notices[0].value, 1);
  // The reverse of the tab bar: the handler already finds the new button selected.
  EXPECT_EQ(f.selected_at_notice, 1);
  click(1);  // the selected one notifies again
  EXPECT_EQ(f.page.notices.size(), 2u);
  f.bar.EnableItem(2, FALSE);
  click(2);
  EXPECT_EQ(f.page.notices.size(), 2u);
  EXPECT_EQ(f.bar.selected, 1);
  RECT r;
  EXPECT_TRUE(f.bar.GetSelectedItemRect(&r));
  // Button 1 has its top at 4 + 54 = 58, so the rectangle belongs to the button clicked before the
  // disabled one.
  EXPECT_EQ(r.top, 58);
  // Out of range: nothing.
  EXPECT_EQ(f.bar.SelectItem(5, TRUE), -1);
  // This call gives no result to check. What counts is that it returns and that the number of
  // notices below is still 2.
  f.bar.EnableItem(5, FALSE);
  uint32_t px[4 * 4] = {};
  HBITMAP pic = CreateBitmap32(4, 4, px);
  EXPECT_FALSE(f.bar.SetItemImage(7, pic));
  EXPECT_TRUE(f.bar.SetItemImage(0, pic));
  DeleteObject(pic);
  EXPECT_EQ(f.page.notices.size(), 2u);
}

TEST(ButtonBar, DrawsItsPictureThroughTheMask) {
  ButtonFixture f;
  f.bar.background = RGB(30, 30, 30);
  // Four frames of 8 x 8: mask (white keeps the screen), selected, normal, disabled.
  std::vector<uint32_t> px(32 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x) {
      uint32_t v = 0;
      if (x < 8)
        v = (x < 4) ? 0x000000 : 0xFFFFFF;  // the left half is the picture
      else if (x < 16)
        v = (x - 8 < 4) ? 0xFF0000 : 0;
      else if (x < 24)
        v = (x - 16 < 4) ? 0x00FF00 : 0;
      else
        v = (x - 24 < 4) ? 0x0000FF : 0;
      px[size_t(y * 32 + x)] = v;
    }
  HBITMAP pic = CreateBitmap32(32, 8, px.data());
  ASSERT_TRUE(f.bar.SetItemImage(0, pic));
  ASSERT_TRUE(f.bar.SetItemImage(1, pic));
  // The caller's handle is deleted before anything is drawn, so the bar must not depend on it
  // afterwards.
  DeleteObject(pic);
  // One button per state: 0 stays normal, 1 is disabled and 2 is selected, so a single snapshot
  // shows the three.
  f.bar.EnableItem(1, FALSE);
  f.bar.SelectItem(2, FALSE);
  Snapshot s = TakeSnapshot(f.bar.m_hWnd);
  ASSERT_GT(s.width, 0);
  RECT a = f.bar.GetItem(0)->rect, b = f.bar.GetItem(1)->rect;
  EXPECT_EQ(s.At(a.left + 8, a.top + 9), 0x00FF00u);  // normal frame
  EXPECT_EQ(s.At(b.left + 8, b.top + 9), 0x0000FFu);  // disabled frame
  // The mask keeps what lies under the picture: the button's frame, as it is beside it.
  EXPECT_EQ(s.At(a.left + 13, a.top + 9), s.At(a.left + 40, a.top + 9));
  // Each state has its own frame: normal, disabled and selected differ.
  const RECT c = f.bar.GetItem(2)->rect;
  // Column 40 is far right of the 8 pixel picture, so differences here come from the button's own
  // drawing. Button 2 has no picture at all.
  const uint32_t normal = s.At(a.left + 40, a.top + 25), disabled = s.At(b.left + 40, b.top + 25),
                 selected = s.At(c.left + 40, c.top + 25);
  EXPECT_NE(normal, disabled);
  EXPECT_NE(normal, selected);
  EXPECT_NE(disabled, selected);
  // 0x1E is 30, so this value is the bar's background, which would show through if no button were
  // drawn.
  EXPECT_NE(normal, 0x1E1E1Eu) << "no frame drawn";
}

}  // namespace
