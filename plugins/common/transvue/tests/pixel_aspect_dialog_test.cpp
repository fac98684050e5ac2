// The aspect dialog run headless and scripted as a user would work it: typed values, presets,
// the "User Defined" entry, the 32000 limit and the Default button.
#include <gtest/gtest.h>

#include <string>

#include "qvtransvue/pixel_aspect_option.h"
#include "win/controls.h"
#include "win/window.h"

namespace {

using namespace win;

// Runs the real PixelAspectDialogProc inside a modal dialog with no user present. Scripted wraps
// that procedure, performs a fixed series of edits from one posted message and stores what the
// controls then show in a Seen, which the test body checks once DialogBoxIndirectParam has
// returned. The two sides meet only through g_seen, so it must be set before the dialog opens. A
// second, separate test replaces ShowDialog with a counter to find out which item changes would
// open the dialog.
struct Seen {
  LPARAM first_data = 0;
  std::string first_text;
  int count_after_typing = 0;
  int count_after_preset = 0;
  int32_t pixel_after_preset[2] = {0, 0};
  UINT clamped = 0;
  int32_t aspect_after_default[2] = {0, 0};
};
// Scripted dereferences this without a check, so it must point to a live Seen for as long as the
// dialog runs.
Seen* g_seen = nullptr;
PixelAspectOption* g_option = nullptr;

// CB_GETLBTEXT is given no buffer size, so an entry must fit in 63 characters plus the terminator.
// The zeroed buffer yields an empty string when nothing is written.
std::string ItemText(HWND h, int list, int i) {
  char text[64] = {};
  SendDlgItemMessage(h, list, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
  return text;
}

INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    PixelAspectOption::PixelAspectDialogProc(h, msg, wp, lp);
    // Posted rather than sent, so the script starts from the message loop after WM_INITDIALOG has
    // finished and the controls are filled.
    PostMessage(h, WM_APP, 0, 0);
    return 1;
  }
  if (msg == WM_APP) {
    Seen& s = *g_seen;
    // No WM_COMMAND is issued by hand here: the edit control's own change notification returns
    // through Scripted to the real procedure, which adds the "User Defined" entry.
    SetDlgItemText(h, 1002, "11");
    SetDlgItemText(h, 1003, "10");
    s.first_text = ItemText(h, 1004, 0);
    s.first_data = SendDlgItemMessage(h, 1004, CB_GETITEMDATA, 0, 0);
    s.count_after_typing = int(SendDlgItemMessage(h, 1004, CB_GETCOUNT, 0, 0));
    SendDlgItemMessage(h, 1004, CB_SETCURSEL, 1, 0);  // "Square Pixel", below "User Defined"
    // CB_SETCURSEL does not notify the parent, so the selection change is delivered by hand.
    PixelAspectOption::PixelAspectDialogProc(h, WM_COMMAND, MAKEWPARAM(1004, CBN_SELCHANGE), 0);
    s.count_after_preset = int(SendDlgItemMessage(h, 1004, CB_GETCOUNT, 0, 0));
    s.pixel_after_preset[0] = int32_t(GetDlgItemInt(h, 1002, nullptr, FALSE));
    s.pixel_after_preset[1] = int32_t(GetDlgItemInt(h, 1003, nullptr, FALSE));
    SetDlgItemText(h, 1002, "40000");
    s.clamped = GetDlgItemInt(h, 1002, nullptr, FALSE);
    PixelAspectOption::PixelAspectDialogProc(h, WM_COMMAND, MAKEWPARAM(3, BN_CLICKED), 0);
    s.aspect_after_default[0] = int32_t(GetDlgItemInt(h, 1008, nullptr, FALSE));
    s.aspect_after_default[1] = int32_t(GetDlgItemInt(h, 1009, nullptr, FALSE));
    // Button 1 closes the dialog; without it the modal loop would not return. The test expects 1
    // as the dialog's result.
    PixelAspectOption::PixelAspectDialogProc(h, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), 0);
    return 1;
  }
  return PixelAspectOption::PixelAspectDialogProc(h, msg, wp, lp);
}

TEST(PixelAspectDialog, PresetsAndTypedValuesStayInStep) {
  TPIConfigList list;
  PixelAspectOption option(0);
  // Plain arithmetic gives 720 * 9 : 480 * 10 = 27:20, yet 4:3 is expected, so this raster cannot
  // be handled by reducing the fraction alone.
  int32_t pair[2] = {9, 10};
  option.AddItems(list, pair, 720, 480);
  EXPECT_EQ(option.DisplayAspect()[0], 4);
  EXPECT_EQ(option.DisplayAspect()[1], 3);
  Seen seen;
  g_seen = &seen;
  g_option = &option;
  const INT_PTR r = DialogBoxIndirectParam(nullptr, &PixelAspectOption::DialogTemplate(), nullptr,
                                           Scripted, reinterpret_cast<LPARAM>(&option));
  g_seen = nullptr;
  EXPECT_EQ(r, 1);
  EXPECT_EQ(seen.first_text, "User Defined");
  // The entry packs the pair into one value, y in the high word and x in the low: 10 * 65536 + 11
  // = 655371.
  EXPECT_EQ(seen.first_data, LPARAM((10 << 16) | 11));
  EXPECT_EQ(seen.count_after_typing, 17);
  EXPECT_EQ(seen.count_after_preset, 16) << "the preset replaces the user's entry";
  EXPECT_EQ(seen.pixel_after_preset[0], 1);
  EXPECT_EQ(seen.pixel_after_preset[1], 1);
  EXPECT_EQ(seen.clamped, 32000u);
  // Default: the raster's own pixel aspect, 720 x 480 showing 4:3.
  EXPECT_EQ(seen.aspect_after_default[0], 4);
  EXPECT_EQ(seen.aspect_after_default[1], 3);
}

}  // namespace

namespace {

// The engine reports a press of the "AspectRatio" button as a change of that item; the state
// word only says whether the trigger can be pressed at all (0x1 disabled), and a change the
// instance replays itself is never a press.
struct CountingOption : PixelAspectOption {
  CountingOption() : PixelAspectOption(1) {}
  // Counting instead of opening keeps the test from blocking in a modal loop.
  void ShowDialog() override { ++shown; }
  int shown = 0;
};

TEST(PixelAspectOptionTrigger, OnlyAPressOfAnEnabledTriggerOpensTheDialog) {
  struct Case {
    const char* name;
    bool replayed;
    uint32_t state;
    int shown;
  } const cases[] = {
      {"pressed, enabled", false, 0, 1},
      {"pressed, disabled", false, TPI_STATE_DISABLED, 0},
      {"replayed, disabled", true, TPI_STATE_DISABLED, 0},
      {"replayed, enabled", true, 0, 0},
      {"pressed, enabled and read-only", false, TPI_STATE_READ_ONLY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPIConfigList list;
    CountingOption option;
    int32_t pair[2] = {6, 5};
    TPIConfigItem* trigger = option.AddItems(list, pair, 720, 480);
    ASSERT_NE(trigger, nullptr);
    trigger->state = c.state;
    const int r =
        c.replayed ? option.OnReplay(trigger, 720, 480) : option.OnChange(trigger, 720, 480);
    // The result is kChanged even when no dialog opens, so only the counter tells the cases apart.
    // The pair stays 6:5 because the replaced ShowDialog edits nothing.
    EXPECT_EQ(r, PixelAspectOption::kChanged);
    EXPECT_EQ(option.shown, c.shown);
    EXPECT_EQ(pair[0], 6);
    EXPECT_EQ(pair[1], 5);
    EXPECT_EQ(option.DisplayAspect()[0], 16) << "the display aspect follows the pair";
    EXPECT_EQ(option.DisplayAspect()[1], 9);
  }
}

}  // namespace
