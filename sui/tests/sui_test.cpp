// The skin proxy without a skin library (plain fallbacks) and with stand-in ones.
#include "sui/sui.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "win/backend.h"

// C linkage carries no parameter types, so the linker will not notice if one of these signatures
// drifts from its definition.
extern "C" win::DWORD _SUIGetVersion();
extern "C" win::COLORREF _SUIGetColor(int, win::DWORD);
extern "C" int _SUIMessageBoxEx(win::HWND, const char*, const char*, win::UINT);

using namespace win;

namespace {

std::string SkinDir(const char* kind) {
  return std::string(TEST_SKIN_ROOT) + "/" + kind;
}

// Points the proxy at one stand-in skin (or at none) with the version it should report.
void UseSkin(const char* kind, const char* version) {
  // A loaded skin has to go first, otherwise it would keep answering and the new folder and
  // version would not be tried.
  sui::UnloadSkinLibrary();
  if (kind)
    setenv("TRANSVUE_COMMON_FILES", SkinDir(kind).c_str(), 1);
  else
    setenv("TRANSVUE_COMMON_FILES", "/nonexistent", 1);
  setenv("TV3_TEST_SKIN_VERSION", version, 1);
}

// Reads an int-sized global out of the skin already in the process. RTLD_NOLOAD never loads it, so
// -1 means the library is not resident.
int SkinInt(const char* symbol) {
  void* h = dlopen(sui::SkinLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  int v = *static_cast<int*>(dlsym(h, symbol));
  // Gives back the reference dlopen took; a leftover one would keep the skin mapped after the
  // proxy unloads it.
  dlclose(h);
  return v;
}

INT_PTR ShownDialogProc(HWND h, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_INITDIALOG) {
    // Posted, not sent, so the check runs from the modal loop after initialisation has returned.
    PostMessage(h, WM_APP, 0, 0);
    return TRUE;
  }
  if (msg == WM_APP) {
    // Shown, with its controls, while the modal loop runs.
    bool ok = IsWindowVisible(h) && GetDlgItem(h, IDOK) && GetClassName(h) == WC_DIALOG;
    // 33 means the check passed and 34 that it failed; both differ from the -1 of a dialog that
    // could not be created.
    EndDialog(h, ok ? 33 : 34);
    return TRUE;
  }
  return FALSE;
}

class SuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION;
    t.caption = "Skinned";
    t.cx = 100;
    t.cy = 50;
    t.items.push_back({WC_BUTTON, "OK", IDOK, BS_DEFPUSHBUTTON, 0, 10, 10, 40, 14});
    RegisterDialogTemplate(ThisModule(), 300, t);
    SetMessageBoxObserver([this](const MessageBoxRequest& r, int) { boxes_.push_back(r.text); });
  }
  void TearDown() override {
    // The observer captures this, so it must be removed before the fixture is destroyed.
    SetMessageBoxObserver(nullptr);
    UseSkin(nullptr, "0");
  }
  std::vector<std::string> boxes_;
};

TEST_F(SuiTest, WithoutSkinEveryCallFallsBack) {
  UseSkin(nullptr, "0");
  EXPECT_FALSE(sui::LoadSkinLibrary());
  EXPECT_EQ(SUIGetVersion(), 0u);
  EXPECT_EQ(_SUIGetVersion(), 0u);
  EXPECT_EQ(SUIInitControls(4), 1);
  EXPECT_EQ(SUIInitControls(), 1);
  EXPECT_EQ(SUIMessageBox(nullptr, "No skin", "Transvue", MB_OK), IDOK);
  EXPECT_EQ(SUIMessageBoxEx(nullptr, "No skin either", "Transvue", MB_YESNO), IDYES);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"No skin", "No skin either"}));
  EXPECT_EQ(SUIDialogBoxParam(ThisModule(), MAKEINTRESOURCE(300), nullptr, ShownDialogProc, 0), 33);
  // Template 301 is never registered, so creating the dialog fails.
  EXPECT_EQ(SUIDialogBox(ThisModule(), MAKEINTRESOURCE(301), nullptr, ShownDialogProc), -1);
  EXPECT_EQ(SUIGetSysColor(COLOR_BTNFACE, 4), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(SUIGetColor(COLOR_BTNFACE, 4), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(_SUIGetColor(COLOR_WINDOW, 0), GetSysColor(COLOR_WINDOW));
  EXPECT_EQ(SUISystemMetricsEx(SM_CXVSCROLL), GetSystemMetrics(SM_CXVSCROLL));
  EXPECT_EQ(SUIDraw3DFrame(nullptr, RECT{0, 0, 5, 5}, 0), 0);
  EXPECT_EQ(_SUIPatchDialog(nullptr, nullptr, nullptr), 0u);
  // The skin's control classes behave as the standard ones.
  HWND host = SUICreateDialogParam(ThisModule(), MAKEINTRESOURCE(300), nullptr, ShownDialogProc, 0);
  ASSERT_TRUE(host);
  HWND tab = CreateWindowEx(0, "SUITab", "", WS_CHILD | WS_VISIBLE, 0, 0, 80, 40, host, nullptr,
                            ThisModule(), nullptr);
  ASSERT_TRUE(tab);
  TCITEM ti;
  ti.mask = TCIF_TEXT;
  ti.pszText = const_cast<char*>("Page");
  EXPECT_EQ(SendMessage(tab, TCM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ti)), 0);
  HWND bar = CreateWindowEx(0, "SUIProgress", "", WS_CHILD, 0, 0, 80, 8, host, nullptr,
                            ThisModule(), nullptr);
  SendMessage(bar, PBM_SETPOS, 30, 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 30);
  DestroyWindow(host);
}

// The high word must be exactly 1 and the low word at least 0x0B. Thus 00010020 (1.32) is taken,
// while 0002000B (2.11) is refused although it is the larger number.
TEST_F(SuiTest, OnlyVersionOnePointElevenOrLaterIsTaken) {
  struct {
    const char* version;
    bool taken;
  } cases[] = {{"0001000A", false},
               {"0001000B", true},
               {"00010020", true},
               {"0002000B", false},
               {"0", false}};
  for (auto& c : cases) {
    UseSkin("full", c.version);
    EXPECT_EQ(sui::LoadSkinLibrary(), c.taken) << c.version;
    EXPECT_EQ(sui::SkinLoaded(), c.taken) << c.version;
    EXPECT_EQ(SUIGetVersion() != 0, c.taken) << c.version;
    // A refused library is freed again.
    if (!c.taken) {
      EXPECT_EQ(SkinInt("TestSkinInitCalls"), -1) << c.version;
    }
  }
}

TEST_F(SuiTest, SkinTakesWhatItHasAndTheRestFallsBack) {
  UseSkin("full", "0001000B");
  // A refused version at first: the next SUIInitControls tries again.
  setenv("TV3_TEST_SKIN_VERSION", "0001000A", 1);
  EXPECT_EQ(SUIInitControls(4), 1);
  setenv("TV3_TEST_SKIN_VERSION", "0001000B", 1);
  EXPECT_EQ(SUIInitControls(4), 7);  // loaded now, and the call went on to the skin
  EXPECT_EQ(SkinInt("TestSkinLastInit"), 4);
  EXPECT_EQ(SUIInitControls(5), 7);  // straight to the skin from now on
  EXPECT_EQ(SkinInt("TestSkinLastInit"), 5);
  // Only the calls with 4 and 5 after acceptance count; the call made under the refused version
  // never reached the skin.
  EXPECT_EQ(SkinInt("TestSkinInitCalls"), 2);
  EXPECT_EQ(SUIGetVersion(), 0x0001000Bu);
  EXPECT_EQ(SUIMessageBox(nullptr, "skinned", "x", MB_OK), 4242);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(SUIGetColor(2, 4), 0x010205u);
  EXPECT_EQ(SUISystemMetricsEx(0), 99);  // looked up under its skin name
  // Entries the skin lacks keep their fallback.
  EXPECT_EQ(SUIGetSysColor(COLOR_BTNFACE, 4), GetSysColor(COLOR_BTNFACE));
  // Fallback is decided per entry: the skin's SUIMessageBox does not stand in for the
  // SUIMessageBoxEx it lacks.
  EXPECT_EQ(SUIMessageBoxEx(nullptr, "plain", "x", MB_OK), IDOK);
  EXPECT_EQ(_SUIMessageBoxEx(nullptr, "also plain", "x", MB_OK), IDOK);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"plain", "also plain"}));
  EXPECT_EQ(SUIDialogBoxParam(ThisModule(), MAKEINTRESOURCE(300), nullptr, ShownDialogProc, 0), 33);
  // Unloading restores every fallback.
  sui::UnloadSkinLibrary();
  EXPECT_EQ(SUIGetVersion(), 0u);
  EXPECT_EQ(SUISystemMetricsEx(SM_CXVSCROLL), GetSystemMetrics(SM_CXVSCROLL));
}

TEST_F(SuiTest, SkinWithoutControlSetUpAnswersZero) {
  UseSkin("noinit", "0001000B");
  EXPECT_EQ(SUIInitControls(4), 0);
  EXPECT_TRUE(sui::SkinLoaded());
  // Asking again changes nothing: the loaded skin still has no such entry, and the no-skin answer
  // of 1 does not return.
  EXPECT_EQ(SUIInitControls(4), 0);
}

}  // namespace
