// Position handlers, the editing controls, the bitmap button, the progress bar, the splitter
// and the picture window.
#include <gtest/gtest.h>

#include "fakes.h"
#include "sui/sui.h"
#include "tv3pages/ctrl_pos_handler.h"
#include "tv3pages/edit_controls.h"
#include "tv3pages/misc_controls.h"

using namespace win;
using namespace win::mfc;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// GetWindowRect answers in screen coordinates. Converting to the parent's client area gives the
// units that Create and MoveWindow take, so results compare directly with the numbers in the
// tests.
RECT RectIn(CWnd& parent, CWnd& w) {
  RECT r;
  w.GetWindowRect(&r);
  parent.ScreenToClient(&r);
  return r;
}

// The window is made in the constructor, so a test can place several controls in one declaration.
// The parent must already have its window, which is why the page is declared first.
struct Child : CWnd {
  Child(CWnd* parent, RECT r, UINT id = 0) {
    Create(WC_STATIC, "", WS_CHILD | WS_VISIBLE, r, parent, id);
  }
};

TEST(PositionHandlers, GroupCentresItsBoxUnderTheAnchor) {
  QuietServices services;
  Page page(800, 600);
  Child picture(&page, RECT{10, 10, 210, 110});
  Child b1(&page, RECT{20, 130, 60, 150}), b2(&page, RECT{70, 130, 110, 150}),
      b3(&page, RECT{150, 130, 190, 150});
  CCtrlPosHandler anchor, h1, h2, h3;
  // The handlers are attached while the controls are still at their first places. Later moves are
  // measured against those rectangles, so attaching after MoveWindow would lose the distances to
  // keep.
  anchor.Attach(&page, &picture);
  h1.Attach(&page, &b1);
  h2.Attach(&page, &b2);
  h3.Attach(&page, &b3);
  CCtrlPosHandlerGroup group;
  group.Add(&h1);
  group.Add(&h2);
  group.Add(&h3);
  // The group's saved rectangle spans its members, from the left of b1 at 20 to the right of b3 at
  // 190, which makes the box of 170.
  EXPECT_EQ(group.GetSavedRect().left, 20);
  EXPECT_EQ(group.GetSavedRect().right, 190);
  picture.MoveWindow(10, 10, 600, 300);
  // The anchor reads the picture's new place here, so this call has to follow the move. The
  // expected left is 10 + 430 / 2 = 225, which puts the three at 225, 275 and 355.
  group.Anchor(anchor, 1);
  // The box of 170 pixels is centred across the 600 of the picture, the gaps kept.
  const int left = 10 + (600 - 170) / 2;
  EXPECT_EQ(RectIn(page, b1).left, left);
  EXPECT_EQ(RectIn(page, b2).left, left + 50);
  EXPECT_EQ(RectIn(page, b3).left, left + 130);
  // Below the anchor by the distance they had: the anchor's bottom moved by 200.
  EXPECT_EQ(RectIn(page, b1).top, 130 + 200);
  // The members are shifted and not stretched: b3 is still 190 - 150 = 40 wide.
  EXPECT_EQ(RectIn(page, b3).Width(), 40);
  CCtrlPosHandlerGroup empty;
  empty.Anchor(anchor, 1);
  // An empty group accepts the anchor call and has an empty rectangle. The assignment into the
  // temporary merely gives IsRectEmpty something with an address; the rectangle of b1 is
  // overwritten unread.
  EXPECT_TRUE(IsRectEmpty(&(RectIn(page, b1) = empty.GetRect())));
}

TEST(PositionHandlers, AnchorAndPlaceKinds) {
  QuietServices services;
  Page page(800, 600);
  Child a(&page, RECT{100, 100, 300, 200}), c(&page, RECT{320, 150, 360, 180});
  Child f(&page, RECT{10, 10, 50, 30}), s(&page, RECT{200, 400, 260, 420});
  CCtrlPosHandler ha, hc, hf, hs;
  ha.Attach(&page, &a);
  hc.Attach(&page, &c);
  hf.Attach(&page, &f);
  hs.Attach(&page, &s);
  // The anchor's bottom goes from 200 to 240 while its right edge stays at 300. The expected
  // numbers below come from these two edges.
  a.MoveWindow(100, 100, 200, 140);  // the bottom moves down by 40
  // Kind 4 lines the bottoms up: c keeps its height of 30 and its left of 320 and moves from
  // 150..180 to 210..240.
  hc.Anchor(ha, 4, nullptr);
  RECT r = RectIn(page, c);
  EXPECT_EQ(r.bottom, 240);
  EXPECT_EQ(r.Height(), 30);
  EXPECT_EQ(r.left, 320);
  // Kind 6 puts the top left corner of c at the anchor's bottom right corner, (300, 240), whatever
  // the place the call before had given it.
  hc.Anchor(ha, 6, nullptr);
  r = RectIn(page, c);
  EXPECT_EQ(r.left, 300);
  EXPECT_EQ(r.top, 240);
  // Kind 1 fills the space between the two: the top is the bottom of f at 30 and the bottom is the
  // top of s at 400. The left comes from f at 10 and the right from s at 260, so c is stretched
  // here.
  hc.Place(hf, hs, 1);
  r = RectIn(page, c);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 30);
  EXPECT_EQ(r.right, 260);
  EXPECT_EQ(r.bottom, 400);
  // The handler is its own first reference here. Kind 2 stretches it to the right edge of s at 260
  // and leaves its top at 10.
  hf.Place(hf, hs, 2);
  r = RectIn(page, f);
  EXPECT_EQ(r.right, 260);
  EXPECT_EQ(r.top, 10);
}

TEST(EditControls, SliderLabelsFollowTheDisplay) {
  // With real set, positions count hundredths, so 1234 reads 12.34. The three texts share one
  // format: in the second case 0 and 5000 are whole numbers too, yet they get two decimals along
  // with the value. The value has three spaces on both sides.
  struct Case {
    bool real;
    int min, max, pos;
    const char *lo, *hi, *value;
  } cases[] = {
      {true, 0, 10000, 2500, "Min:0", "Max:100", "   25   "},
      {true, 0, 5000, 1234, "Min:0.00", "Max:50.00", "   12.34   "},
      {false, -5, 5, 3, "Min:-5", "Max:5", "   3   "},
  };
  for (auto& c : cases) {
    std::string lo, hi, value;
    // A static function, so the texts can be checked without a window or a page.
    CSlider::LabelTexts(c.real, c.min, c.max, c.pos, &lo, &hi, &value);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    EXPECT_EQ(value, c.value);
  }
}

TEST(EditControls, ColourQueriesGiveTheControlsBrushes) {
  QuietServices services;
  Page page;
  CSlider slider(FALSE);
  ASSERT_TRUE(
      slider.Create(TRACKBAR_CLASS, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 200, 40}, &page, 5));
  // The query needs some device context to set colours in, and the page's own will do, as only the
  // returned brush is looked at.
  HDC dc = GetDC(page.m_hWnd);
  // As Windows does, the colour query goes to the parent and names the child. The page has to hand
  // it back to the slider for the slider's own brush to be the answer.
  LRESULT r = page.SendMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                               reinterpret_cast<LPARAM>(slider.m_hWnd));
  EXPECT_EQ(reinterpret_cast<HBRUSH>(r), slider.BackBrush());
  // The same query after disabling must give the stock light grey brush, so the state is looked at
  // when the query arrives and not once at creation.
  slider.EnableWindow(FALSE);
  r = page.SendMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                       reinterpret_cast<LPARAM>(slider.m_hWnd));
  EXPECT_EQ(reinterpret_cast<HBRUSH>(r), GetStockObject(LTGRAY_BRUSH));
  ReleaseDC(page.m_hWnd, dc);
}

TEST(EditControls, FileComboNotifiesOnceForAChosenFile) {
  QuietServices services;
  Page page;
  CFileOpenCombo combo(CFileOpenCombo::kSaveFile, "m2v");
  ASSERT_TRUE(combo.Create(WC_COMBOBOX, "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWN,
                           RECT{0, 0, 200, 100}, &page, 9));
  combo.folder = "/media";
  combo.SetWindowText("clip.m2v");
  // Keeps the request the combo made, so that it can be checked after the dialog has been
  // answered.
  FileDialogRequest seen;
  // An empty list of files is how a cancelled dialog answers.
  SetFileDialogAnswer([&](const FileDialogRequest& r) {
    seen = r;
    return std::vector<std::string>{};
  });
  // Sends the parent what a combo box sends when its list closes: id 9 in the low word and the
  // code in the high word. Commands are cleared first, and the list found empty after a cancel
  // shows that the close-up itself is not recorded.
  auto drop = [&] {
    page.commands.clear();
    page.SendMessage(WM_COMMAND, MAKEWPARAM(9, CBN_CLOSEUP),
                     reinterpret_cast<LPARAM>(combo.m_hWnd));
  };
  drop();
  EXPECT_EQ(seen.kind, FileDialogRequest::Save);
  // Folder and name are joined with a backslash even though the folder is written with slashes.
  EXPECT_EQ(seen.initial, "/media\\clip.m2v");
  // The filter is built from the bare extension given to the constructor.
  EXPECT_EQ(seen.filter, std::string("m2v files (*.m2v)|*.m2v"));
  EXPECT_TRUE(page.commands.empty());  // cancelled: nothing
  // From here on the dialog answers with one file, and the same drop must end in a changed text
  // and a notification.
  SetFileDialogAnswer(
      [](const FileDialogRequest&) { return std::vector<std::string>{"/media/new.m2v"}; });
  drop();
  EXPECT_EQ(combo.GetWindowText(), "/media/new.m2v");
  ASSERT_EQ(page.commands.size(), 1u);
  // The first member holds the WPARAM, whose high word is the notification code. A combo box does
  // not send this code for a text set by the program, so the control has to send it itself for the
  // page to see an edit.
  EXPECT_EQ(HIWORD(page.commands[0].first), CBN_EDITCHANGE);
}

TEST(EditControls, ReadonlyBoxShowsItsScrollBarOnlyWhenNeeded) {
  QuietServices services;
  Page page;
  CReadonlyEdit box;
  // The height of 10 is provisional: the line height can be read only once the box exists, and the
  // real size is worked out from it below.
  ASSERT_TRUE(box.Create(WC_EDIT, "", WS_CHILD | WS_VISIBLE | ES_MULTILINE, RECT{0, 0, 200, 10},
                         &page, 1845));
  ASSERT_GT(box.lineHeight, 0);
  // Room for five lines and 2 pixels more. Ten lines do not fit and two do, which gives the two
  // cases for the scroll bar.
  box.MoveWindow(0, 0, 200, box.lineHeight * 5 + 2);
  box.SetText("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10");
  EXPECT_TRUE(box.ScrollBarShown());
  box.SetText("one\r\ntwo");
  EXPECT_FALSE(box.ScrollBarShown());
  // Typing changes nothing and the parent never hears of the box's changes.
  box.SetFocus();
  input::Type(page.m_hWnd, "x");
  // The typed key waits in the queue until the messages are pumped, so reading the text earlier
  // would prove nothing.
  PumpMessages();
  EXPECT_EQ(box.GetWindowText(), "one\r\ntwo");
  EXPECT_TRUE(page.commands.empty());
}

TEST(EditControls, LabelDrawsInItsWeightAndColours) {
  QuietServices services;
  Page page;
  // The argument is the font weight; 700 is bold in Windows' scale.
  CStaticExSp label(700);
  label.backColour = RGB(10, 20, 30);
  ASSERT_TRUE(label.Create("Header", WS_CHILD | WS_VISIBLE, RECT{0, 0, 200, 20}, &page, 3));
  // The label's font is compared with the default dialog font: the face and height must match, so
  // the weight is the one thing that was changed.
  LOGFONT lf, base;
  GetObject(label.Font(), sizeof(lf), &lf);
  GetObject(GetStockObject(DEFAULT_GUI_FONT), sizeof(base), &base);
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_STREQ(lf.lfFaceName, base.lfFaceName);
  EXPECT_EQ(lf.lfHeight, base.lfHeight);
  Snapshot s = TakeSnapshot(label.m_hWnd);
  // Column 195 of 200 lies beyond the short text, so the pixel is plain background.
  EXPECT_EQ(s.At(195, 10), Px(RGB(10, 20, 30)));
  // Before creation the colour is set through the field; afterwards this call has to change it,
  // and the next snapshot must already show the new one.
  EXPECT_TRUE(label.SetBkColor(RGB(200, 0, 0)));
  s = TakeSnapshot(label.m_hWnd);
  EXPECT_EQ(s.At(195, 10), Px(RGB(200, 0, 0)));
}

// The colour is written as 0xRRGGBB, the form in which snapshots return pixels. The caller owns
// the returned handle and has to delete it. The pixel vector ends with this call, so the bitmap
// cannot lean on it.
HBITMAP Solid(int cx, int cy, uint32_t rgb) {
  std::vector<uint32_t> px(size_t(cx * cy), rgb);
  return CreateBitmap32(cx, cy, px.data());
}

TEST(BitmapButton, CommandsOnlyForReleasesOverTheButton) {
  QuietServices services;
  Page page;
  CBmpButton button;
  ASSERT_TRUE(button.Create("", WS_CHILD | WS_VISIBLE, RECT{10, 10, 30, 30}, &page, 1942));
  HBITMAP n = Solid(40, 20, 0x0000FF), p = Solid(40, 20, 0xFF0000);
  ASSERT_TRUE(button.LoadBitmaps(n, p));
  // The button was made 20 wide and takes the 40 of its bitmap. Its left edge at 10 stays, so it
  // grows to the right.
  button.SizeToContent();
  EXPECT_EQ(RectIn(page, button).Width(), 40);
  EXPECT_EQ(RectIn(page, button).left, 10);
  auto commands = [&] { return int(page.commands.size()); };
  // Pressed, moved out, released out there: nothing.
  button.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  EXPECT_TRUE(button.Pressed());
  // While pressed, the button shows the second bitmap, which is red here where the first is blue.
  EXPECT_EQ(TakeSnapshot(button.m_hWnd).At(5, 5), 0xFF0000u);
  // Column 80 is outside the 40 wide button. Moving there lifts the pressed state although the
  // mouse button is still down.
  input::MouseMove(button.m_hWnd, 80, 5);
  PumpMessages();
  EXPECT_FALSE(button.Pressed());
  input::MouseUp(button.m_hWnd, 80, 5);
  PumpMessages();
  EXPECT_EQ(commands(), 0);
  // Pressed, out, back and released over it: one.
  button.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  // The press survives the way out and back: both moves are queued and then handled in order with
  // the release, which counts since it ends over the button.
  input::MouseMove(button.m_hWnd, 80, 5);
  input::MouseMove(button.m_hWnd, 5, 5);
  input::MouseUp(button.m_hWnd, 5, 5);
  PumpMessages();
  EXPECT_EQ(commands(), 1);
  // The low word of the WPARAM carries the button's id to the parent.
  EXPECT_EQ(LOWORD(page.commands[0].first), 1942);
  // A release that began elsewhere counts too; Escape releases without a command.
  button.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(commands(), 2);
  button.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  // The message is built by hand because PreTranslateMessage looks at messages before they are
  // dispatched. Sending the key straight to the window would go round it.
  MSG esc;
  esc.hwnd = button.m_hWnd;
  esc.message = WM_KEYDOWN;
  esc.wParam = VK_ESCAPE;
  // A true result means the key was used up here and is not to be dispatched further.
  EXPECT_TRUE(button.PreTranslateMessage(&esc));
  EXPECT_FALSE(button.Pressed());
  EXPECT_EQ(commands(), 2);
  // The test deletes what it made, after the last use by the button.
  DeleteObject(n);
  DeleteObject(p);
}

TEST(BitmapButton, WithoutAPressedBitmapShowsNothingWhilePressed) {
  QuietServices services;
  Page page;
  CBmpButton button;
  ASSERT_TRUE(button.Create("", WS_CHILD | WS_VISIBLE, RECT{0, 0, 20, 20}, &page, 1));
  HBITMAP n = Solid(20, 20, 0x00FF00);
  // A null pressed bitmap is accepted and the call still reports success.
  ASSERT_TRUE(button.LoadBitmaps(n, nullptr));
  EXPECT_EQ(TakeSnapshot(button.m_hWnd).At(10, 10), 0x00FF00u);
  button.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  // This checks only that the normal picture is gone while pressed, not what stands in its place.
  EXPECT_NE(TakeSnapshot(button.m_hWnd).At(10, 10), 0x00FF00u);
  // No release is sent in this test, so a capture taken by the press is given back here and does
  // not reach the tests that follow.
  ReleaseCapture();
  DeleteObject(n);
}

TEST(ProgressBar, FillsInProportionAndKeepsItsTimerState) {
  QuietServices services;
  Page page;
  CProgressCtrlEx bar;
  ASSERT_TRUE(bar.Create(PROGRESS_CLASS, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 200, 20}, &page, 4));
  bar.SetBkColor(RGB(0, 0, 90));
  bar.SetRange32(0, 100);
  // The expected fill is asked from the same colour function rather than written as a number, so
  // the test holds under other colour settings.
  const uint32_t fill = Px(SUIGetSysColor(COLOR_ACTIVECAPTION, 4));
  bar.SetPos(0);
  Snapshot s = TakeSnapshot(bar.m_hWnd);
  // Columns 1 and 198 lie just inside the two ends of a bar 200 wide. Empty, both show the
  // background; full, both show the fill.
  EXPECT_EQ(s.At(1, 10), Px(RGB(0, 0, 90)));
  EXPECT_EQ(s.At(198, 10), Px(RGB(0, 0, 90)));
  bar.SetPos(100);
  s = TakeSnapshot(bar.m_hWnd);
  EXPECT_EQ(s.At(1, 10), fill);
  EXPECT_EQ(s.At(198, 10), fill);
  bar.SetPos(25);
  // 25 of a range of 100 across 200 pixels is 200 * 25 / 100 = 50, so the whole window width
  // counts.
  EXPECT_EQ(bar.FilledWidth(), 50);
  // Without the pattern there is no animation; a new interval is only remembered.
  EXPECT_EQ(bar.animationTimer, 0u);
  // The interval is stored even though no timer is started: the timer id stays 0 and the interval
  // reads 40.
  bar.SetAnimation(40);
  EXPECT_EQ(bar.animationTimer, 0u);
  EXPECT_EQ(bar.interval, 40);
}

// The panes leave 300 to 304 free for the 4 pixel bar. The order of the members matters: the panes
// need the page's window, and the bar's Create is given both panes.
struct SplitFixture {
  QuietServices services;
  Page page{600, 400};
  Child left{&page, RECT{0, 0, 300, 400}};
  Child right{&page, RECT{304, 0, 600, 400}};
  CSplitterCtrl bar{1};
  SplitFixture() { bar.Create(WS_VISIBLE, &page, 1843, &left, &right, 1, -1); }
  // The cast lets this const method call Count on the page. The result is how often that code has
  // come in.
  int Codes(UINT code) const { return const_cast<Page&>(page).Count(code); }
};

TEST(Splitter, SitsBetweenThePanesAndMovesThem) {
  SplitFixture f;
  // No position was set, so 300 is the place between the panes as they were created.
  EXPECT_EQ(f.bar.GetPosition(), 300);
  EXPECT_EQ(RectIn(f.page, f.left).right, 300);
  EXPECT_EQ(RectIn(f.page, f.right).left, 304);
  // Both panes follow the bar: the left one ends at 200 and the right one starts 4 further on, at
  // 204.
  EXPECT_TRUE(f.bar.SetPosition(200));
  EXPECT_EQ(RectIn(f.page, f.left).right, 200);
  EXPECT_EQ(RectIn(f.page, f.right).left, 204);
  // A negative position is refused and reported by the result.
  EXPECT_FALSE(f.bar.SetPosition(-1));
}

TEST(Splitter, DragsStopShortOfTheEdgesAndReleasesInPlaceCancel) {
  SplitFixture f;
  // Mouse coordinates are relative to the bar, so 2 means column 302 of the page. The bar keeps
  // this offset from the pointer while it is dragged.
  f.bar.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 100));
  EXPECT_EQ(f.Codes(CSplitterCtrl::kDragBegin), 1);
  // The pointer goes 292 to the left, which would put the bar at 300 - 292 = 8; it is held at 50.
  // The cast keeps the low 16 bits, which are read back as a signed number.
  f.bar.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(unsigned(-290), 100));
  f.bar.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(unsigned(-290), 100));
  EXPECT_EQ(f.Codes(CSplitterCtrl::kDragEnd), 1);
  EXPECT_EQ(f.bar.GetPosition(), 50);
  EXPECT_EQ(RectIn(f.page, f.left).right, 50);
  EXPECT_EQ(RectIn(f.page, f.right).left, 54);
  // Released where it started: a cancel, nothing moved.
  f.bar.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 100));
  f.bar.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(2, 100));
  EXPECT_EQ(f.Codes(CSplitterCtrl::kDragCancel), 1);
  EXPECT_EQ(f.bar.GetPosition(), 50);
  // Toward the far edge it stops 50 pixels short.
  f.bar.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 100));
  // This drag is under way when Escape comes, so the position must stay at 50 and the cancel count
  // go up to 2.
  f.bar.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(700, 100));
  MSG esc;
  esc.hwnd = f.bar.m_hWnd;
  esc.message = WM_KEYDOWN;
  esc.wParam = VK_ESCAPE;
  EXPECT_TRUE(f.bar.PreTranslateMessage(&esc));
  EXPECT_EQ(f.Codes(CSplitterCtrl::kDragCancel), 2);
  EXPECT_EQ(f.bar.GetPosition(), 50);
  f.bar.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 100));
  // Released without a move before it: the release itself supplies the last position. 50 + 698 =
  // 748 is held to 546, which leaves 4 for the bar and 50 for the right pane.
  f.bar.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(700, 100));
  EXPECT_EQ(f.bar.GetPosition(), 600 - 50 - 4);
}

// What the hook returns. It is global so that a test can change it between messages, and its
// address doubles as the context pointer.
int g_hook_answer = 0;
int g_hook_calls = 0;
// Counts its calls and checks that the context is the very pointer that was registered, so a lost
// or swapped context fails the running test.
int Hook(UINT, WPARAM, LPARAM, void* context) {
  ++g_hook_calls;
  EXPECT_EQ(context, &g_hook_answer);
  return g_hook_answer;
}

TEST(PictureWindow, PlayerHookSeesEveryMessageAndRestartsAtTheEnd) {
  QuietServices services;
  Page page;
  CScreenStatic screen;
  ASSERT_TRUE(screen.Create(WC_STATIC, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 100, 80}, &page, 7));
  screen.SetHook(&Hook, &g_hook_answer);
  g_hook_answer = 0;
  // With an answer of 0 the hook is called but nothing is sent to the parent.
  screen.SendMessage(WM_USER + 5);
  EXPECT_GT(g_hook_calls, 0);
  EXPECT_TRUE(page.commands.empty());
  g_hook_answer = 2;
  screen.SendMessage(WM_USER + 5);
  // An answer of 2 makes the window send its parent three commands, and the order matters: stop,
  // go to the start, then play.
  ASSERT_EQ(page.commands.size(), 3u);
  EXPECT_EQ(page.commands[0].first, WPARAM(CScreenStatic::kStop));
  EXPECT_EQ(page.commands[1].first, WPARAM(CScreenStatic::kToStart));
  EXPECT_EQ(page.commands[2].first, WPARAM(CScreenStatic::kPlay));
  // The hook is taken out while its answer is still 2, so a forgotten call would show up both in
  // the count and as commands.
  screen.SetHook(nullptr, nullptr);
  int calls = g_hook_calls;
  screen.SendMessage(WM_USER + 5);
  EXPECT_EQ(g_hook_calls, calls);
}

}  // namespace

namespace {

TEST(DialogToolBar, ButtonsFromBitmapsAndItsIdealSize) {
  QuietServices services;
  Page page;
  // A picture of the program's: black, grey and white take the button colours.
  std::vector<uint32_t> px(16 * 15, 0xC0C0C0);
  px[0] = 0x000000;
  RegisterBitmapResource(ThisModule(), 3101, CreateBitmap32(16, 15, px.data()));
  CDialogToolBarCtrl bar;
  ASSERT_TRUE(bar.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 300, 30}, &page, 1500));
  bar.AddButton(1004, 3101, TBSTATE_ENABLED, TBSTYLE_BUTTON);
  // A separator is added through the same call, with no command and no picture, and it counts as a
  // button in the total of 3.
  bar.AddButton(0, 0, 0, TBSTYLE_SEP);
  bar.AddButton(1005, 3101, TBSTATE_ENABLED, TBSTYLE_BUTTON);
  ASSERT_EQ(bar.ButtonCount(), 3);
  int width = 0, height = 0;
  for (int i = 0; i < 3; ++i) {
    RECT r{};
    bar.SendMessage(TB_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r));
    // The separator's width is summed too, because the ideal width must cover it.
    width += r.right - r.left;
    height = r.bottom - r.top;
  }
  SIZE ideal = bar.GetIdealSize();
  EXPECT_EQ(ideal.cx, width);
  EXPECT_EQ(ideal.cy, height);
  // The window was 300 wide and now takes exactly the summed width, measured on the outer
  // rectangle.
  bar.SizeToButtons();
  RECT wr;
  bar.GetWindowRect(&wr);
  EXPECT_EQ(wr.right - wr.left, width);
}

// A button shows its picture, at the bitmap size in the middle of the button size; disabled,
// the picture's dark parts turn grey.
TEST(DialogToolBar, ButtonsShowTheirPicturesGreyedWhenDisabled) {
  QuietServices services;
  Page page;
  std::vector<uint32_t> px(10 * 8, 0xC0C0C0);
  for (int x = 0; x < 10; ++x) px[size_t(4 * 10 + x)] = 0x000000;  // a black line across
  RegisterBitmapResource(ThisModule(), 3102, CreateBitmap32(10, 8, px.data()));
  CDialogToolBarCtrl bar;
  ASSERT_TRUE(bar.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 200, 40}, &page, 1501));
  // A tool bar needs its bitmap size before pictures are added, so the two size messages come
  // ahead of the buttons.
  bar.SendMessage(TB_SETBITMAPSIZE, 0, MAKELPARAM(10, 8));
  bar.SendMessage(TB_SETBUTTONSIZE, 0, MAKELPARAM(30, 20));
  bar.AddButton(1004, 3102, TBSTATE_ENABLED, TBSTYLE_BUTTON);
  bar.AddButton(1005, 3102, TBSTATE_ENABLED, TBSTYLE_BUTTON);
  bar.AddButton(1006, 9999, TBSTATE_ENABLED, TBSTYLE_BUTTON);  // no such picture: no picture
  RECT r0{}, r1{};
  bar.SendMessage(TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r0));
  bar.SendMessage(TB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r1));
  EXPECT_EQ(r0.right - r0.left, 30);
  EXPECT_EQ(r0.bottom - r0.top, 20);
  // This message names the button by its command id, not by its index, and a low word of 0
  // disables it.
  bar.SendMessage(TB_ENABLEBUTTON, 1005, MAKELPARAM(0, 0));
  // The snapshot is of the page. The bar sits at its origin, so item rectangles can be used as
  // page coordinates without converting.
  Snapshot s = TakeSnapshot(page.m_hWnd);
  // The line lies 4 rows into the picture, which is centred in the button.
  const int y = r0.top + (20 - 8) / 2 + 4, x0 = r0.left + (30 - 10) / 2 + 5,
            x1 = r1.left + (30 - 10) / 2 + 5;
  const COLORREF f = GetSysColor(COLOR_BTNFACE);
  // A COLORREF keeps red in the lowest byte while a snapshot pixel keeps it in the highest, so the
  // channels are put in the other order.
  const uint32_t face = uint32_t(GetRValue(f)) << 16 | uint32_t(GetGValue(f)) << 8 | GetBValue(f);
  EXPECT_EQ(s.At(x0, y), 0x000000u);
  EXPECT_EQ(s.At(x0, y - 2), face);  // the picture's grey is the button face
  const uint32_t grey = s.At(x1, y);
  EXPECT_NE(grey, 0x000000u);
  EXPECT_NE(grey, face);  // still drawn, in grey on the face
  EXPECT_EQ(s.At(x1, y - 2), face);
}

}  // namespace

namespace {

TEST(EditControls, SliderDrawsItsThumbOnlyWhenItIsTallerThanWide) {
  QuietServices services;
  Page page;
  // Runs once for a horizontal slider and once for a vertical one, with the sides of the window
  // swapped.
  for (DWORD orientation : {DWORD(0), TBS_VERT}) {
    SCOPED_TRACE(orientation);
    CSlider slider(FALSE);
    RECT place = orientation ? RECT{0, 0, 40, 200} : RECT{0, 0, 200, 40};
    ASSERT_TRUE(
        slider.Create(TRACKBAR_CLASS, "", WS_CHILD | WS_VISIBLE | orientation, place, &page, 5));
    slider.SetRange(0, 100);
    slider.SetPos(50);
    Snapshot s = TakeSnapshot(slider.m_hWnd);
    RECT thumb{}, channel{};
    // The control is asked where its thumb and channel are, so the samples follow its layout
    // instead of fixed positions.
    slider.SendMessage(TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    slider.SendMessage(TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
    const int cx = (thumb.left + thumb.right) / 2, cy = (thumb.top + thumb.bottom) / 2;
    // Both sides are truth values: the thumb's colour must be found at its middle when horizontal
    // and must be absent when vertical.
    EXPECT_EQ(s.At(cx, cy) == Px(0x937952), orientation == 0);
    EXPECT_EQ(s.At(channel.left + 1, channel.top), Px(0xC0C0C0));
    EXPECT_EQ(s.At(channel.left + 1, channel.top + 1), Px(0xE1E1E1));
    // The slider goes before the next pass makes another one on the same page with the same id.
    slider.DestroyWindow();
  }
}

}  // namespace
