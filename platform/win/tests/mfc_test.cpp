// The class-library layer: dialogs with data exchange, reflected owner-draw, documents.
#include "win/mfc.h"

#include <gtest/gtest.h>

#include "win/backend.h"

using namespace win;
using namespace win::mfc;

namespace {

// The ids run on from 200, which puts the radio buttons side by side at 203 and 204.
// DoDataExchange names just the first of them and gets an index into the group.
enum { kName = 200, kCount, kCheck, kRadioA, kRadioB, kCombo, kSwatch };

constexpr COLORREF kSwatchColor = RGB(12, 34, 56);

// Counts its paints and fills itself with one flat colour, so the test can tell both that the
// reflected draw arrived and that it reached the screen.
class Swatch : public CButton {
 public:
  int draws = 0;
  void DrawItem(DRAWITEMSTRUCT* dis) override {
    ++draws;
    FillSolidRect(dis->hDC, dis->rcItem, kSwatchColor);
  }
};

// Plays its own user while DoModal runs: OnInitDialog arms a timer, OnTimer tries a bad number,
// and the WM_APP it posts corrects the fields and presses Return again.
class SettingsDialog : public CDialog {
 public:
  SettingsDialog() : CDialog(700) {}
  std::string name = "Clip";
  int count = 2;
  int check = 0;
  int radio = 0;
  int combo = 1;
  Swatch swatch;
  std::vector<std::string> script_log;
  bool refuse_first_ok = false;
  uint32_t swatch_pixel = 0;

  // The same list serves both directions: members to controls at the start, controls to members on
  // OK. DDX_Control ties swatch to its window, which lets DrawItem run on this member.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, kName, name);
    DDX_Text(dx, kCount, count);
    DDX_Check(dx, kCheck, check);
    DDX_Radio(dx, kRadioA, radio);
    DDX_CBIndex(dx, kCombo, combo);
    DDX_Control(dx, kSwatch, swatch);
  }
  BOOL OnInitDialog() override {
    // The combo box needs its strings before the base call, which moves the members into the
    // controls: index 1 can't be selected in an empty list.
    auto* c = GetDlgItemAs<CComboBox>(kCombo);
    for (const char* s : {"MPEG-2", "AC-3", "PCM"}) c->AddString(s);
    CDialog::OnInitDialog();
    SetTimer(1, 5);
    return TRUE;
  }
  void OnTimer(UINT_PTR) override {
    // A single shot; a second tick would play the script again.
    KillTimer(1);
    swatch_pixel = TakeSnapshot(swatch.m_hWnd).At(2, 2);
    // Bad number first: OK must not close the dialog.
    SetDlgItemText(kCount, "x");
    // ES_NUMBER filters typed keys, not text set by code, so the integer exchange does meet "x"
    // here.
    input::Key(m_hWnd, VK_RETURN);
    // Posted rather than called, so the check runs in a later turn of the message loop, after
    // Return has had its effect.
    PostMessage(WM_APP);
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_APP) {
      script_log.push_back(IsWindowVisible() ? "still open" : "closed");
      SetDlgItemText(kCount, "7");
      SetDlgItemText(kName, "Feature");
      input::ClickWindow(GetDlgItem(kCheck)->m_hWnd);
      input::ClickWindow(GetDlgItem(kRadioB)->m_hWnd);
      // With "7" in the count field the exchange succeeds, and this Return ends DoModal with IDOK.
      input::Key(m_hWnd, VK_RETURN);
      return 0;
    }
    return CDialog::WindowProc(msg, wParam, lParam);
  }
};

DialogTemplate SettingsTemplate() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION;
  t.caption = "Target";
  t.cx = 200;
  t.cy = 120;
  t.items = {
      {WC_EDIT, "", kName, WS_TABSTOP | WS_BORDER, 0, 5, 5, 80, 12},
      {WC_EDIT, "", kCount, WS_TABSTOP | WS_BORDER | ES_NUMBER, 0, 5, 20, 40, 12},
      {WC_BUTTON, "Deinterlace", kCheck, WS_TABSTOP | BS_AUTOCHECKBOX, 0, 5, 35, 80, 10},
      {WC_BUTTON, "PAL", kRadioA, WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0, 5, 48, 40, 10},
      {WC_BUTTON, "NTSC", kRadioB, BS_AUTORADIOBUTTON, 0, 50, 48, 40, 10},
      {WC_COMBOBOX, "", kCombo, WS_TABSTOP | WS_GROUP | CBS_DROPDOWNLIST, 0, 5, 62, 80, 12},
      {WC_BUTTON, "", kSwatch, BS_OWNERDRAW, 0, 100, 5, 30, 20},
      {WC_BUTTON, "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 140, 100, 50, 14},
  };
  return t;
}

TEST(MfcTest, DialogExchangesDataAndRefusesBadInput) {
  // 700 is the id the SettingsDialog constructor passes on, so the template must be registered
  // before DoModal looks for it.
  RegisterDialogTemplate(ThisModule(), 700, SettingsTemplate());
  SettingsDialog dlg;
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.script_log, (std::vector<std::string>{"still open"}));
  EXPECT_EQ(dlg.name, "Feature");
  EXPECT_EQ(dlg.count, 7);
  EXPECT_EQ(dlg.check, 1);
  EXPECT_EQ(dlg.radio, 1);
  EXPECT_EQ(dlg.combo, 1);
  // The owner-drawn button drew itself through its own object.
  EXPECT_GT(dlg.swatch.draws, 0);
  // The snapshot holds red in the high byte: 12, 34, 56 is 0C, 22, 38. A COLORREF has red lowest
  // and would read 0x38220C.
  EXPECT_EQ(dlg.swatch_pixel, 0x0C2238u);
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  EXPECT_EQ(dlg.swatch.m_hWnd, nullptr);
}

class RecordingView : public CView {
 public:
  std::vector<LPARAM> hints;
  void OnUpdate(CView*, LPARAM hint, void*) override { hints.push_back(hint); }
};

TEST(MfcTest, DocumentTellsEveryViewButTheSender) {
  CDocument doc;
  RecordingView a, b;
  a.SetDocument(&doc);
  b.SetDocument(&doc);
  doc.UpdateAllViews(nullptr, 4097);
  // The view passed as sender is skipped, so 4100 reaches b alone.
  doc.UpdateAllViews(&a, 4100);
  EXPECT_EQ(a.hints, (std::vector<LPARAM>{4097}));
  EXPECT_EQ(b.hints, (std::vector<LPARAM>{4097, 4100}));
  // A null document takes the view off the list of its old one, which leaves a as the single view.
  b.SetDocument(nullptr);
  doc.UpdateAllViews(nullptr, 4101);
  EXPECT_EQ(b.hints.size(), 2u);
  EXPECT_EQ(doc.Views().size(), 1u);
}

TEST(MfcTest, FrameLaysOutItsBarsAndEndsTheLoopOnClose) {
  struct App : CWinApp {
  } app;
  CFrameWnd frame;
  ASSERT_TRUE(
      frame.Create(nullptr, "Transvue", WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{0, 0, 400, 300}));
  app.m_pMainWnd = &frame;
  HWND status = CreateWindowEx(0, STATUSCLASSNAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                               frame.m_hWnd, nullptr, nullptr, nullptr);
  frame.SetStatusBar(status);
  CWnd view;
  ASSERT_TRUE(view.Create(WC_STATIC, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 10, 10}, &frame, 1));
  frame.SetView(&view);
  // The resize makes the frame lay out its parts again: the status bar goes to the bottom edge at
  // 320, and the view takes the full width down to the top of the bar. With the frame at 0,0 the
  // screen coordinates equal its size.
  frame.MoveWindow(0, 0, 500, 320);
  RECT vr, sr;
  view.GetWindowRect(&vr);
  GetWindowRect(status, &sr);
  EXPECT_EQ(vr.right - vr.left, 500);
  EXPECT_EQ(vr.bottom, sr.top);
  EXPECT_EQ(sr.bottom, 320);
  EXPECT_EQ(CWnd::FromHandle(status)->GetDlgCtrlID(), 0);
  input::CloseBox(frame.m_hWnd);
  // Closing the main window ends the loop with code 0; if it did not, Run would hang here.
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(frame.m_hWnd, nullptr);
  EXPECT_EQ(app.m_pMainWnd, nullptr);
}

}  // namespace
