// The page bases: the row unit the list pages measure, the settings pages' tab bar, buttons
// and closing, and the controls' window classes.
#include "tv3pages/page_dialogs.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "tv3pages/edit_controls.h"
#include "tv3pages/misc_controls.h"

using namespace win;
using namespace win::mfc;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// Registration is asked for twice. The second call must still return true although the classes
// already exist, because other tests in the same process register them again.
TEST(ControlClasses, AreRegisteredOnceAndNamedByTemplates) {
  EXPECT_TRUE(RegisterControlClasses());
  for (const char* name : {CVantirTabCtrl::kClassName, CVantirBtnCtrl::kClassName,
                           CStaticExSp::kClassName, CBmpButton::kClassName}) {
    SCOPED_TRACE(name);
    WNDCLASS wc;
    ASSERT_TRUE(GetClassInfo(nullptr, name, &wc));
    // A global class can be used by windows created from any module, so a dialog template can name
    // it wherever the dialog comes from.
    EXPECT_TRUE(wc.style & CS_GLOBALCLASS);
  }
  EXPECT_TRUE(RegisterControlClasses());
}

class TrackingView : public CView {
 public:
  std::vector<LPARAM> hints;
  void OnUpdate(CView*, LPARAM hint, void*) override { hints.push_back(hint); }
};

// Stands in for the list page. It records the id and value of each notification and returns TRUE,
// which marks the message as handled.
class ListPage : public CMainDialog {
 public:
  explicit ListPage(const DialogTemplate* t) : CMainDialog(0, nullptr) { m_lpTemplate = t; }
  void OnResize(int, int) override {}
  void MeasureLayout() override {}
  void OnDocumentUpdate(int, void*) override {}
  std::vector<std::pair<UINT, intptr_t>> notices;
  BOOL OnNotify(WPARAM, LPARAM lParam, LRESULT*) override {
    // The cast holds only for senders that pass a CtrlNotify, so a control sending a plain NMHDR
    // must not be placed on this page.
    auto* n = reinterpret_cast<CtrlNotify*>(lParam);
    notices.emplace_back(UINT(n->hdr.idFrom), n->value);
    return TRUE;
  }
};

class SettingsPage : public CBaseDialog {
 public:
  explicit SettingsPage(const DialogTemplate* t, CWnd* parent) : CBaseDialog(0, parent) {
    m_lpTemplate = t;
  }
  int measured = 0;
  void MeasureLayout() override { ++measured; }
};

TEST(PageBases, SettingsPageBindsItsTabsAndReturnsToTheListPage) {
  QuietServices services;
  RegisterControlClasses();
  DialogTemplate list_t;
  list_t.style = WS_POPUP | WS_VISIBLE;
  list_t.cx = 300;
  list_t.cy = 200;
  ListPage list(&list_t);
  // With -1 stored beforehand, the comparison below can pass only if creating the page measured
  // the unit.
  SetRowUnit(-1);
  ASSERT_TRUE(list.Create(0, nullptr));
  // MapDialogRect turns 10 vertical dialog units into pixels, and that height is the row unit.
  RECT unit{0, 0, 10, 10};
  MapDialogRect(list.m_hWnd, &unit);
  EXPECT_EQ(RowUnit(), unit.bottom);
  CDocument doc;
  TrackingView view;
  doc.AddView(&view);
  list.document = &doc;

  DialogTemplate t;
  t.style = WS_CHILD | WS_VISIBLE;
  t.cx = 280;
  t.cy = 180;
  // The tab captions travel in the item's text, separated by line breaks: three captions make the
  // three tabs counted below. Id 1542 comes back in the tab notification.
  t.items = {
      {CVantirTabCtrl::kClassName, "Setup\nVideo filters\nAudio filters", 1542, 0, 0, 0, 0, 100,
       12},
      {WC_BUTTON, "X", IDCANCEL, 0, 0, 250, 2, 20, 12},
      {WC_BUTTON, "Close", 1894, 0, 0, 10, 160, 40, 14},
  };
  SettingsPage page(&t, &list);
  ASSERT_TRUE(page.Create(0, &list));
  EXPECT_EQ(page.measured, 1);
  ASSERT_EQ(page.tabs.ItemCount(), 3);
  RECT client, tab;
  page.GetClientRect(&client);
  page.tabs.GetWindowRect(&tab);
  // The template makes the tab bar 100 units wide, but the page stretches it to its whole client
  // width.
  EXPECT_EQ(tab.right - tab.left, client.right);
  // The page was never given a document of its own and finds it through its parent, the list page.
  EXPECT_EQ(page.GetDocument(), &doc);
  // A chosen tab goes to the list page.
  page.tabs.SelectTab(2, TRUE);
  ASSERT_EQ(list.notices.size(), 1u);
  EXPECT_EQ(list.notices[0].first, 1542u);
  EXPECT_EQ(list.notices[0].second, 2);
  // Resizing keeps the cancel button at its distance from the right edge.
  RECT c0;
  page.GetDlgItem(IDCANCEL)->GetWindowRect(&c0);
  page.ScreenToClient(&c0);
  int from_right = client.right - c0.left;
  page.MoveWindow(0, 0, 400, 300);
  RECT c1, cl;
  page.GetClientRect(&cl);
  page.GetDlgItem(IDCANCEL)->GetWindowRect(&c1);
  page.ScreenToClient(&c1);
  EXPECT_EQ(cl.right - c1.left, from_right);
  EXPECT_EQ(c1.top, c0.top);
  // Close: the window goes and the list page hears it got its area back.
  page.SendMessage(WM_COMMAND, MAKEWPARAM(1894, BN_CLICKED),
                   reinterpret_cast<LPARAM>(page.GetDlgItem(1894)->m_hWnd));
  // The page is a local object and outlives its window, so closing has to clear the handle.
  EXPECT_FALSE(page.m_hWnd);
  // One hint in total: creating the page, choosing a tab and resizing sent the view nothing.
  ASSERT_EQ(view.hints.size(), 1u);
  EXPECT_EQ(view.hints[0], VIEWHINT_PAGE_RETURN);
  // The view is destroyed before the document, so it leaves the document's list first.
  doc.RemoveView(&view);
  list.DestroyWindow();
}

}  // namespace

namespace {

// Records the order of the hook calls and the last size passed for layout. The start value -1, -1
// cannot be mistaken for a real size.
class Panel : public CBaseView {
 public:
  std::vector<std::string> calls;
  std::pair<int, int> laid_out{-1, -1};
  int OnLayout(int cx, int cy) override {
    laid_out = {cx, cy};
    return 0;
  }
  bool OnPreLayout() override {
    calls.push_back("pre-layout");
    return true;
  }
  void OnPostInit() override { calls.push_back("post-init"); }
  void OnRefresh() override { calls.push_back("refresh"); }
};

TEST(PageBases, PanelsLayOutForAtLeastTheirFormAndRefreshOnColourChanges) {
  QuietServices services;
  Page frame(600, 400);
  Panel panel;
  ASSERT_TRUE(panel.Create(WC_STATIC, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 300, 200}, &frame, 1));
  EXPECT_EQ(panel.formRect.right, 300);
  CDocument doc;
  TrackingView other;
  doc.AddView(&panel);
  doc.AddView(&other);
  panel.SetDocument(&doc);
  panel.OnInitialUpdate();
  // The first update runs the two hooks once each, in this order, and no refresh yet.
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"pre-layout", "post-init"}));
  panel.MoveWindow(0, 0, 100, 80);
  // The window is smaller than its 300 x 200 form, so the layout gets the form's right and bottom
  // less one, not 100 x 80. Above that size the window's own measure counts.
  EXPECT_EQ(panel.laid_out, std::make_pair(299, 199));
  panel.MoveWindow(0, 0, 500, 300);
  EXPECT_EQ(panel.laid_out, std::make_pair(500, 300));
  doc.UpdateAllViews(nullptr, VIEWHINT_COLORS_CHANGED);
  EXPECT_EQ(panel.calls.back(), "refresh");
  panel.SetFocus();
  ASSERT_FALSE(other.hints.empty());
  EXPECT_EQ(other.hints.back(), VIEWHINT_VIEW_ACTIVATED);
  // Locals go in reverse order: other before doc, doc before panel. Each link is therefore cut
  // while both ends still exist.
  panel.SetDocument(nullptr);
  doc.RemoveView(&other);
}

}  // namespace
