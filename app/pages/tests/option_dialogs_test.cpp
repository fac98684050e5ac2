// The options dialog: each box shows where its value is kept, Apply waits for a change and
// writes every box back.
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

void Click(CDlgOption& dlg, UINT id, bool on) {
  dlg.CheckDlgButton(int(id), on ? BST_CHECKED : BST_UNCHECKED);
  dlg.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

TEST(OptionsDialog, ShowsStoredValuesAndApplyWritesThemBack) {
  QuietServices services;
  tv3test::ScopedRegistry registry;
  tv3app::AppSetup setup = tv3app::DefaultSetup();
  setup.animate_pages = 1;
  setup.ask_save_on_exit = 0;
  setup.no_confirm_delete[0] = 0;
  setup.no_confirm_delete[1] = 1;
  setup.no_confirm_delete[2] = 0;
  ASSERT_TRUE(CVantiroCfgMgr::SetValue(CVantiroCfgMgr::kAdvancedInBasicView, 1));
  Page page;
  CDlgOption dlg(&setup, &page);
  ASSERT_TRUE(dlg.CreateModeless(&page));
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

  dlg.SendMessage(WM_COMMAND, CDlgOption::IDC_APPLY, 0);
  EXPECT_FALSE(apply->IsWindowEnabled());
  EXPECT_EQ(setup.animate_pages, 0);
  EXPECT_EQ(setup.ask_save_on_exit, 0);
  EXPECT_EQ(setup.no_confirm_delete[1], 1);
  EXPECT_EQ(setup.no_confirm_delete[2], 1);
  EXPECT_EQ(CVantiroCfgMgr::GetValue(CVantiroCfgMgr::kNoSoundAtEnd, 0), 1u);
  EXPECT_EQ(CVantiroCfgMgr::GetValue(CVantiroCfgMgr::kAdvancedInBasicView, 1), 0u);
  dlg.DestroyWindow();
}

}  // namespace
