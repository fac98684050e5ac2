// Tab sheets and wizards made at run time: page walking, refusals, the remembered page, and
// the skinned buttons without a skin.
#include "sui/dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/registry.h"
#include "sui/skinned.h"
#include "sui/sui.h"
#include "win/backend.h"

using namespace win;
using namespace win::mfc;
using namespace sui;

namespace {

// A small child page with a single edit field, enough for the sheet to create a real window.
DialogTemplate PageTemplate() {
  DialogTemplate t;
  t.style = WS_CHILD;
  t.cx = 120;
  t.cy = 60;
  DialogItemTemplate edit;
  edit.class_name = "Edit";
  edit.id = 300;
  edit.cx = 60;
  edit.cy = 12;
  t.items.push_back(edit);
  return t;
}

// A page that carries its own template. The base holds a pointer to tmpl, so a test can still
// change the caption before the sheet runs, but a copied page would point at the original's
// template.
class TestPage : public CSUITabPage {
 public:
  TestPage() { pageTemplate = &tmpl; }
  DialogTemplate tmpl = PageTemplate();
  bool refuse_show = false;
  int shown = 0;
  // FALSE tells the sheet that the page won't be shown; only accepted activations are counted.
  BOOL OnSetActive() override {
    if (refuse_show) return FALSE;
    ++shown;
    return TRUE;
  }
};

// Runs the sheet; the script runs once the sheet is up, from its own message loop.
struct Run {
  // The timer takes a plain function pointer, so its lambda can't capture the steps and finds them
  // here instead.
  static std::function<void()>* script;
  // Blocks until the sheet closes, so the steps must end by pressing a button that closes it, or
  // the test hangs. The steps are a by-value parameter and outlive the pointer to them.
  static INT_PTR Sheet(CSUITabDialog& sheet, UINT flags, std::function<void()> steps) {
    script = &steps;
    SetTimer(nullptr, 91, 1, [](HWND, UINT, UINT_PTR id, DWORD) {
      // Stops the timer before the steps run, so another tick can't start them a second time. The
      // id comes from the callback because a timer without a window gets an id chosen by the
      // system.
      KillTimer(nullptr, id);
      (*script)();
    });
    INT_PTR r = sheet.RunSheet(flags);
    script = nullptr;
    return r;
  }
};
std::function<void()>* Run::script = nullptr;

// Sends the click notice straight to the sheet, which handles it before this returns, so the next
// line can check the outcome. The button must have been added, as its handle is read without a
// test.
void Press(CSUITabDialog& sheet, UINT id) {
  sheet.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                    reinterpret_cast<LPARAM>(sheet.SheetControl(id)->m_hWnd));
}

// A button that was never added counts as disabled.
bool Enabled(CSUITabDialog& sheet, UINT id) {
  return sheet.SheetControl(id) && sheet.SheetControl(id)->IsWindowEnabled();
}

// Built first in each test: selects the headless backend and points XDG_CONFIG_HOME at a temporary
// folder before any window or setting is used.
struct Env {
  Env() {
    UseHeadless();
    std::string dir = ::testing::TempDir() + "/sui_dialogs_cfg";
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
};

// Walks three pages forward and back. Button 101 goes on, 100 goes back and 2 cancels.
TEST(TabSheet, WizardWalksItsPagesWithBackAndNext) {
  Env env;
  TestPage p0, p1, p2;
  CSUITabDialog sheet("Wizard", nullptr, 0);
  for (auto* p : {&p0, &p1, &p2}) ASSERT_TRUE(sheet.AddPage(p));
  EXPECT_FALSE(sheet.AddPage(nullptr));
  sheet.AddButton(2, 0, 0);
  sheet.AddButton(101, 0, 0);
  sheet.AddButton(100, 0, 0);
  INT_PTR r = Run::Sheet(sheet, 0x39, [&] {
    EXPECT_EQ(sheet.CurrentPage(), 0);
    // The first page has nothing before it.
    EXPECT_FALSE(Enabled(sheet, 100));
    EXPECT_TRUE(Enabled(sheet, 101));
    EXPECT_TRUE(p0.IsWindowVisible());
    EXPECT_FALSE(p1.IsWindowVisible());
    // Buttons run right to left in the order they were added.
    RECT cancel, next, back;
    sheet.SheetControl(2)->GetWindowRect(&cancel);
    sheet.SheetControl(101)->GetWindowRect(&next);
    sheet.SheetControl(100)->GetWindowRect(&back);
    EXPECT_GT(cancel.left, next.left);
    EXPECT_GT(next.left, back.left);
    Press(sheet, 101);
    EXPECT_EQ(sheet.CurrentPage(), 1);
    EXPECT_TRUE(Enabled(sheet, 100));
    // Going forward filled in the way back: page 1 now returns to page 0.
    EXPECT_EQ(p1.back.index, 0);
    EXPECT_EQ(p1.back.mode, 0);
    Press(sheet, 101);
    EXPECT_EQ(sheet.CurrentPage(), 2);
    // The last page's default next link keeps Next enabled; pressing it changes nothing.
    EXPECT_TRUE(Enabled(sheet, 101));
    Press(sheet, 101);
    EXPECT_EQ(sheet.CurrentPage(), 2);
    Press(sheet, 100);
    EXPECT_EQ(sheet.CurrentPage(), 1);
    // Set while page 1 is showing, and seen when page 2 is entered: Next is now disabled there.
    p2.next.index = kNextDependsOnAnswers;
    Press(sheet, 101);
    EXPECT_FALSE(Enabled(sheet, 101));
    Press(sheet, 2);
  });
  // Button 2 ends the sheet with 0; button 1 ends it with 1 in the next test.
  EXPECT_EQ(r, 0);
}

// Page 1 refuses activation, so pressing Next must leave page 0 both current and visible.
TEST(TabSheet, PageThatRefusesToShowKeepsTheSheetWhereItWas) {
  Env env;
  TestPage p0, p1;
  p1.refuse_show = true;
  CSUITabDialog sheet("Wizard", nullptr, 0);
  sheet.AddPage(&p0);
  sheet.AddPage(&p1);
  sheet.AddButton(1, 0, 0);
  sheet.AddButton(101, 0, 0);
  INT_PTR r = Run::Sheet(sheet, CSUITabDialog::kWizard, [&] {
    Press(sheet, 101);
    EXPECT_EQ(sheet.CurrentPage(), 0);
    EXPECT_TRUE(p0.IsWindowVisible());
    Press(sheet, 1);
  });
  EXPECT_EQ(r, 1);
}

// Runs two sheets over one registry value: the first writes it, the second starts from a value
// that is too large.
TEST(TabSheet, RemembersTheLastPageEvenAfterCancel) {
  Env env;
  const std::string key = "Software\\Veltrane\\Transvue 3\\SheetTest";
  // Clears what an earlier run may have left, as the first sheet has to start with nothing
  // remembered.
  platform::registry::DeleteKey(platform::registry::Root::CurrentUser, key);
  {
    TestPage p0, p1, p2;
    CSUITabDialog sheet("Sheet", nullptr, -1);
    for (auto* p : {&p0, &p1, &p2}) sheet.AddPage(p);
    sheet.SetRegistryPlace(key, "LastPage");
    sheet.AddButton(2, 0, 0);
    INT_PTR r = Run::Sheet(sheet, 0, [&] {
      EXPECT_EQ(sheet.CurrentPage(), 0);  // nothing remembered yet
      EXPECT_TRUE(sheet.SheetControl(CSUITabDialog::kTabId));
      // Moves to page 2 and cancels, so the 2 read back below was stored in spite of the cancel.
      sheet.SelectPage(2, 0);
      Press(sheet, 2);
    });
    EXPECT_EQ(r, 0);
  }
  EXPECT_EQ(platform::registry::GetDword(platform::registry::Root::CurrentUser, key, "LastPage"),
            2u);
  // Remembered beyond the pages there are now: the last one.
  platform::registry::SetDword(platform::registry::Root::CurrentUser, key, "LastPage", 9);
  TestPage q0, q1;
  CSUITabDialog sheet("Sheet", nullptr, -1);
  sheet.AddPage(&q0);
  sheet.AddPage(&q1);
  sheet.SetRegistryPlace(key, "LastPage");
  sheet.AddButton(1, 0, 0);
  Run::Sheet(sheet, 0, [&] {
    // The stored 9 is beyond the two pages, so the sheet opens at index 1, the last one.
    EXPECT_EQ(sheet.CurrentPage(), 1);
    Press(sheet, 1);
  });
  platform::registry::DeleteKey(platform::registry::Root::CurrentUser, key);
}

TEST(SkinnedControls, WithoutTheSkinArePlainControls) {
  Env env;
  // The remembered answer lasts for the whole process, so it is cleared before asking.
  ResetSkinActive();
  EXPECT_FALSE(IsSkinActive());
  CFrameWnd frame;
  ASSERT_TRUE(frame.Create(nullptr, "host", WS_OVERLAPPEDWINDOW));
  CSUIButton button;
  RECT r{0, 0, 40, 20};
  ASSERT_TRUE(CreateSkinnedButton(&button, "...", WS_CHILD | WS_VISIBLE, &r, &frame, 5));
  // The window has the standard class itself, not a copy under the skin's name.
  EXPECT_EQ(GetClassName(button.m_hWnd), "Button");
  CSUIScrollBar bar;
  ASSERT_TRUE(CreateSkinnedScrollBar(&bar, WS_CHILD | SBS_VERT, &r, &frame, 6));
  EXPECT_EQ(GetClassName(bar.m_hWnd), "ScrollBar");
  // A null rectangle is refused before Create is reached, so the button made above is not touched.
  EXPECT_FALSE(CreateSkinnedButton(&button, "x", 0, nullptr, &frame, 7));
  EnableCloseCommand(frame.m_hWnd, FALSE);
  EXPECT_TRUE(GetMenuState(GetSystemMenu(frame.m_hWnd, FALSE), 61536, MF_BYCOMMAND) & MF_GRAYED);
  EnableCloseCommand(frame.m_hWnd, TRUE);
  EXPECT_FALSE(GetMenuState(GetSystemMenu(frame.m_hWnd, FALSE), 61536, MF_BYCOMMAND) & MF_GRAYED);
  frame.DestroyWindow();
}

}  // namespace

namespace {

// Compares pixels of the header with its background colour, then follows the progress bar across
// two pages.
TEST(TabSheet, HeaderShowsTheCurrentPagesTitle) {
  Env env;
  TestPage p0, p1;
  p0.tmpl.caption = "Choose a source";
  p1.tmpl.caption = "Choose a target";
  CSUITabDialog sheet("Wizard", nullptr, 0);
  sheet.AddPage(&p0);
  sheet.AddPage(&p1);
  sheet.AddButton(101, 0, 0);
  sheet.AddButton(1, 0, 0);
  Run::Sheet(sheet,
             CSUITabDialog::kWizard | CSUITabDialog::kHeader | CSUITabDialog::kSeparator |
                 CSUITabDialog::kProgress,
             [&] {
               CWnd* header = sheet.SheetControl(CSUITabDialog::kHeaderId);
               ASSERT_TRUE(header);
               Snapshot s = TakeSnapshot(header->m_hWnd);
               ASSERT_GT(s.width, 4);
               const COLORREF back = SUIGetColor(0, 4);
               // A COLORREF keeps red in the low byte and a snapshot pixel keeps it in the high
               // one, so the channels are swapped before comparing.
               const uint32_t px = (uint32_t(GetRValue(back)) << 16) |
                                   (uint32_t(GetGValue(back)) << 8) | uint32_t(GetBValue(back));
               // Sampled near the right edge, clear of the title on the left.
               EXPECT_EQ(s.At(s.width - 2, 1), px);
               // The title is written over the background.
               int written = 0;
               for (int x = 0; x < s.width / 2; ++x)
                 for (int y = 0; y < s.height - 2; ++y) written += s.At(x, y) != px;
               // A loose threshold: it proves that text was drawn without depending on the font.
               EXPECT_GT(written, 10);
               auto* bar = sheet.SheetControl(CSUITabDialog::kProgressId);
               ASSERT_TRUE(bar);
               EXPECT_EQ(bar->SendMessage(PBM_GETPOS), 0);
               Press(sheet, 101);
               // With two pages the bar goes from 0 on the first straight to 100 on the last.
               EXPECT_EQ(bar->SendMessage(PBM_GETPOS), 100);
               Press(sheet, 1);
             });
}

}  // namespace

namespace {

// Turns a COLORREF into a snapshot pixel: RGB(20, 30, 40) is stored as 0x281E14 and becomes
// 0x141E28.
uint32_t Px(COLORREF c) {
  return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | uint32_t(GetBValue(c));
}

// Checks where the panel stands, its colours and the page order it is based on.
TEST(TabSheet, SidePanelListsThePagesInTheirOrder) {
  Env env;
  TestPage p0, p1, p2;
  p0.tmpl.caption = "Source";
  p1.tmpl.caption = "Target";
  p2.tmpl.caption = "Convert";
  CSUITabDialog sheet("Wizard", nullptr, 0);
  for (auto* p : {&p0, &p1, &p2}) sheet.AddPage(p);
  sheet.AddButton(1, 0, 0);
  sheet.AddButton(101, 0, 0);
  sheet.background = RGB(20, 30, 40);
  Run::Sheet(sheet, CSUITabDialog::kWizard | CSUITabDialog::kSidePanel, [&] {
    CWnd* panel = sheet.SheetControl(CSUITabDialog::kPanelId);
    ASSERT_TRUE(panel);
    RECT pr, gr;
    panel->GetWindowRect(&pr);
    p0.GetWindowRect(&gr);
    // The page begins where the panel ends, so the two don't overlap.
    EXPECT_GE(gr.left, pr.right);
    EXPECT_EQ(sheet.PageChain(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sheet.PanelTextColour(), 0xFFFFFFu);  // a dark panel
    Snapshot s = TakeSnapshot(panel->m_hWnd);
    ASSERT_GT(s.width, 10);
    // The lower right corner lies away from the page names and shows the bare background.
    EXPECT_EQ(s.At(s.width - 4, s.height - 4), Px(RGB(20, 30, 40)));
    int light = 0;
    // White pixels in the top 60 rows can only be text, as the background is dark.
    for (int y = 0; y < 60 && y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) light += s.At(x, y) == 0xFFFFFFu;
    EXPECT_GT(light, 10);
    p1.next.index = kNextDependsOnAnswers;
    // The chain follows the next links and stops where the next page is still open, so page 2
    // drops out.
    EXPECT_EQ(sheet.PageChain(), (std::vector<int>{0, 1}));
    Press(sheet, 1);
  });
}

TEST(TabSheet, SidePictureShowsTheGivenBitmap) {
  Env env;
  TestPage p0;
  CSUITabDialog sheet("Sheet", nullptr, 0);
  sheet.AddPage(&p0);
  sheet.AddButton(1, 0, 0);
  // One colour throughout, so the sample in the middle holds even if the picture is scaled or
  // cropped.
  std::vector<uint32_t> px(40 * 60, 0x00C08040);
  sheet.picture = CreateBitmap32(40, 60, px.data());
  Run::Sheet(sheet, CSUITabDialog::kWizard, [&] {
    // Only kWizard was passed; the sheet added this flag itself because a picture was set.
    EXPECT_TRUE(sheet.SheetFlags() & CSUITabDialog::kSidePicture);
    CWnd* picture = sheet.SheetControl(CSUITabDialog::kPictureId);
    ASSERT_TRUE(picture);
    Snapshot s = TakeSnapshot(picture->m_hWnd);
    ASSERT_GT(s.width, 10);
    EXPECT_EQ(s.At(s.width / 2, s.height / 2), 0x00C08040u);
    Press(sheet, 1);
  });
  // The test created the bitmap and frees it, but only after the sheet has finished showing it.
  DeleteObject(sheet.picture);
}

}  // namespace
