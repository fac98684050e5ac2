// The options dialog: each box shows where its value is kept, Apply waits for a change and
// writes every box back. The configuration dialog: the rows its target shows, the place it
// reopens at and the size it keeps.
#include "tv3pages/option_dialogs.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "tv3app/registry_key.h"
#include "tv3test/support.h"
#include "win/controls.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;
using tv3app::CVantiroCfgMgr;

namespace {

// CheckDlgButton changes the box without notifying the dialog, so the click message has to follow.
// Without it the dialog would not learn of the change and Apply would stay disabled.
void Click(CDlgOption& dlg, UINT id, bool on) {
  dlg.CheckDlgButton(int(id), on ? BST_CHECKED : BST_UNCHECKED);
  dlg.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

TEST(OptionsDialog, ShowsStoredValuesAndApplyWritesThemBack) {
  QuietServices services;
  // The options live in two places, the setup structure and the registry values behind
  // CVantiroCfgMgr, so the test needs a registry of its own next to its own setup.
  tv3test::ScopedRegistry registry;
  tv3app::AppSetup setup = tv3app::DefaultSetup();
  setup.animate_pages = 1;
  setup.ask_save_on_exit = 0;
  setup.no_confirm_delete[0] = 0;
  setup.no_confirm_delete[1] = 1;
  setup.no_confirm_delete[2] = 0;
  // Stored before the dialog is created, since the boxes take their state when it opens.
  ASSERT_TRUE(CVantiroCfgMgr::SetValue(CVantiroCfgMgr::kAdvancedInBasicView, 1));
  Page page;
  CDlgOption dlg(&setup, &page);
  ASSERT_TRUE(dlg.CreateModeless(&page));
  // The three no_confirm_delete entries belong to filters, sources and targets in that order; only
  // entry 1 is set, so only the sources box is checked. The sound option was not stored and shows
  // as unchecked.
  const struct {
    UINT id;
    bool checked;
  } shown[] = {{CDlgOption::IDC_ANIMATE, true},
               {CDlgOption::IDC_ASK_SAVE, false},
               {CDlgOption::IDC_NO_CONFIRM_FILTERS, false},
               {CDlgOption::IDC_NO_CONFIRM_SOURCES, true},
               {CDlgOption::IDC_NO_CONFIRM_TARGETS, false},
               {CDlgOption::IDC_NO_SOUND, false},
               {CDlgOption::IDC_ADVANCED, true}};
  for (const auto& s : shown)
    EXPECT_EQ(dlg.IsDlgButtonChecked(int(s.id)) == BST_CHECKED, s.checked) << s.id;
  mfc::CWnd* apply = dlg.GetDlgItem(CDlgOption::IDC_APPLY);
  ASSERT_TRUE(apply);
  EXPECT_FALSE(apply->IsWindowEnabled());

  Click(dlg, CDlgOption::IDC_ANIMATE, false);
  Click(dlg, CDlgOption::IDC_NO_CONFIRM_TARGETS, true);
  Click(dlg, CDlgOption::IDC_NO_SOUND, true);
  Click(dlg, CDlgOption::IDC_ADVANCED, false);
  EXPECT_TRUE(apply->IsWindowEnabled());
  // Nothing is written before Apply.
  EXPECT_EQ(setup.animate_pages, 1);
  EXPECT_EQ(CVantiroCfgMgr::GetValue(CVantiroCfgMgr::kNoSoundAtEnd, 0), 0u);

  // BN_CLICKED is 0, so the bare id as wParam already is a click on the button.
  dlg.SendMessage(WM_COMMAND, CDlgOption::IDC_APPLY, 0);
  EXPECT_FALSE(apply->IsWindowEnabled());
  EXPECT_EQ(setup.animate_pages, 0);
  // The boxes left alone are written back too and must keep their values: this one stays 0 and the
  // sources entry stays 1.
  EXPECT_EQ(setup.ask_save_on_exit, 0);
  EXPECT_EQ(setup.no_confirm_delete[1], 1);
  EXPECT_EQ(setup.no_confirm_delete[2], 1);
  EXPECT_EQ(CVantiroCfgMgr::GetValue(CVantiroCfgMgr::kNoSoundAtEnd, 0), 1u);
  // The fallback passed here is 1, so reading 0 proves that the value was written and not merely
  // absent.
  EXPECT_EQ(CVantiroCfgMgr::GetValue(CVantiroCfgMgr::kAdvancedInBasicView, 1), 0u);
  dlg.DestroyWindow();
}

// A target with a list of properties: only the list is asked for.
class ListTarget : public CVNTDstModule {
 public:
  // Not owned: ReleasePropertyList does nothing, so the same list on the test's stack serves each
  // case in turn.
  CVNTPropertyList* list = nullptr;
  int QueryStream(int, int, TPIStreamFormat*) override { return 1; }
  int GetStreamFormat(int, TPITargetStreamInfo*) override { return 1; }
  int GetDescription(VNTPresetInfo*) override { return 0; }
  int ValidateSettings(int*) override { return 0; }
  int GetErrorInfo(int, VNTErrorInfo*) override { return 1; }
  int GetIcon(HICON* out) override { return *out = nullptr, 0; }
  int GetUpdatedPropertyList(CVNTPropertyList** out) override { return *out = list, 0; }
  int ReleasePropertyList(CVNTPropertyList*) override { return 0; }
  int GetOutputPath(char* b) override { return b[0] = 0, 0; }
  int SetOutputPath(const char*) override { return 0; }
};

// Each case gets a fresh setup but shares the target and its properties, so what one dialog stores
// on closing cannot affect the next.
TEST(ConfigDialog, ShowsBasicOrAllRowsReopensWhereLeftAndKeepsItsFirstSize) {
  QuietServices services;
  FakeList props;
  props.Add(3, 4, "Basic one");
  props.Add(3, 4, "Basic two");
  FakeProperty* expert = props.Add(3, 4, "Expert");
  expert->basic = false;
  ListTarget target;
  target.list = &props;
  const RECT desk{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  struct Case {
    const char* what;
    bool all;
    // The rectangle stored from an earlier opening; all zeros means that there is none.
    tv3app::SetupRect kept;
    bool moved;
  };
  const Case cases[] = {
      {"basic rows, first opening", false, {0, 0, 0, 0}, false},
      {"all rows, back at its place", true, {40, 50, 700, 560}, true},
      {"a place off the desktop is not taken",
       false,
       {desk.right + 100, desk.bottom + 100, desk.right + 500, desk.bottom + 400},
       false},
  };
  for (const Case& c : cases) {
    tv3app::AppSetup setup = tv3app::DefaultSetup();
    setup.page_rect2 = c.kept;
    Page page;
    // The dialog writes its place to the setup when it is destroyed, so the setup is declared
    // first and outlives it.
    CDlgConfig dlg(&setup, nullptr, &target, c.all, &page);
    ASSERT_TRUE(dlg.CreateModeless(&page)) << c.what;
    // Expert is marked as not basic, so the basic view shows 2 rows and the full view all 3.
    EXPECT_EQ(dlg.properties.Rows().size(), c.all ? 3u : 2u) << c.what;
    RECT r{};
    dlg.GetWindowRect(&r);
    // A stored place is taken with all four edges or not at all. The third case starts 100 pixels
    // beyond the desktop's lower right corner, so the window must open elsewhere.
    if (c.moved)
      EXPECT_TRUE(r.left == c.kept.left && r.top == c.kept.top && r.right == c.kept.right &&
                  r.bottom == c.kept.bottom)
          << c.what;
    else
      EXPECT_FALSE(r.left == c.kept.left && r.top == c.kept.top) << c.what;
    // Never smaller than it first was.
    MINMAXINFO info{};
    // The dialog answers with the least size the user may drag it to, which has to match the size
    // it recorded for itself, also when it opened at a stored place.
    dlg.SendMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_GT(info.ptMinTrackSize.x, 0) << c.what;
    EXPECT_EQ(info.ptMinTrackSize.x, dlg.MinimumSize().cx) << c.what;
    EXPECT_EQ(info.ptMinTrackSize.y, dlg.MinimumSize().cy) << c.what;
    // The rows follow the window when it grows; its place is kept when it goes.
    dlg.MoveWindow(10, 20, 900, 700, TRUE);
    RECT list{};
    // The window is now 900 wide; a list still laid out for a smaller first size could fall short
    // of 600.
    dlg.properties.GetWindowRect(&list);
    EXPECT_GT(list.right - list.left, 600) << c.what;
    dlg.DestroyWindow();
    // The place is stored as edges, not as a size: left 10 plus width 900 gives right 910, and top
    // 20 plus height 700 gives bottom 720.
    EXPECT_EQ(setup.page_rect2.left, 10) << c.what;
    EXPECT_EQ(setup.page_rect2.right, 910) << c.what;
    EXPECT_EQ(setup.page_rect2.bottom, 720) << c.what;
  }
}

}  // namespace
