// Drawing checked by pixels on the headless surface: owner-drawn controls, GDI primitives,
// clipping, blits, text and PNG output.
#include <gtest/gtest.h>

#include <cstdio>

#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/imagelist.h"
#include "win/window.h"

using namespace win;

namespace {

// COLORREF keeps red in its low byte while snapshot pixels are 0xRRGGBB, so the two can't be
// compared directly. kIdle is 0xFF8000 as a COLORREF and becomes 0x0080FF here. Values from
// GetPixel are COLORREFs already and need no conversion.
constexpr uint32_t Px(COLORREF c) {
  return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | uint32_t(GetBValue(c));
}

constexpr COLORREF kIdle = RGB(0, 128, 255);
constexpr COLORREF kPressed = RGB(255, 64, 0);
constexpr COLORREF kRow = RGB(10, 200, 10);
constexpr COLORREF kRowSelected = RGB(200, 10, 200);

struct OwnerDrawLog {
  std::vector<DRAWITEMSTRUCT> items;
  int measured = 0;
};
// A window procedure is a plain function without access to the fixture, so the log is reached
// through this pointer. It is null between tests, hence the checks in HostProc.
OwnerDrawLog* g_od = nullptr;

LRESULT HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DRAWITEM) {
    auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
    // The structure is copied because lp is only good during the message, while the tests read the
    // log afterwards.
    if (g_od) g_od->items.push_back(*dis);
    bool sel = dis->itemState & ODS_SELECTED;
    COLORREF c =
        dis->CtlType == ODT_BUTTON ? (sel ? kPressed : kIdle) : (sel ? kRowSelected : kRow);
    HBRUSH b = CreateSolidBrush(c);
    // The fill covers the whole rectangle, edges included, so it has to come before the frame or
    // it would paint over it.
    FillRect(dis->hDC, &dis->rcItem, b);
    DeleteObject(b);
    // A one-pixel black frame marks the item's exact rectangle.
    FrameRect(dis->hDC, &dis->rcItem, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    return TRUE;
  }
  if (msg == WM_MEASUREITEM) {
    if (g_od) ++g_od->measured;
    // The list box test counts on this height: row n starts 12 * n pixels below the top of the
    // list.
    reinterpret_cast<MEASUREITEMSTRUCT*>(lp)->itemHeight = 12;
    return TRUE;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// The static initializer registers the class on the first call only. The window is a popup without
// a border, so client coordinates and snapshot coordinates are the same.
HWND MakeHost(int cx, int cy) {
  static bool reg = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = "DrawTestHost";
    // By Win32 convention a system colour index plus one may stand in for a brush handle; the one
    // keeps colour 0 apart from a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1));
    return RegisterClass(wc) != 0;
  }();
  (void)reg;
  return CreateWindowEx(0, "DrawTestHost", "draw", WS_POPUP | WS_VISIBLE, 0, 0, cx, cy, nullptr,
                        nullptr, nullptr, nullptr);
}

class DrawTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with an empty log.
  void SetUp() override { g_od = &log_; }
  void TearDown() override { g_od = nullptr; }
  OwnerDrawLog log_;
};

TEST_F(DrawTest, OwnerDrawnButtonPaintsItsStateExactlyInItsRectangle) {
  HWND host = MakeHost(120, 80);
  // The button covers x 20 to 59 and y 10 to 39 of the host. For a child window the menu argument
  // carries the control ID, which comes back as CtlID 5.
  HWND btn = CreateWindowEx(0, WC_BUTTON, "", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 20, 10, 40, 30,
                            host, reinterpret_cast<HMENU>(5), nullptr, nullptr);
  Snapshot s = TakeSnapshot(host);
  ASSERT_EQ(s.width, 120);
  ASSERT_FALSE(log_.items.empty());
  // This reference holds only until another draw request grows the vector, so the pressed check
  // further down calls back() again.
  const DRAWITEMSTRUCT& d = log_.items.back();
  EXPECT_EQ(d.CtlType, ODT_BUTTON);
  EXPECT_EQ(d.CtlID, 5u);
  EXPECT_EQ(d.hwndItem, btn);
  // rcItem is in the button's own coordinates: its right edge is the width 40, not 60 as seen from
  // the host.
  EXPECT_EQ(d.rcItem.right, 40);
  EXPECT_EQ(d.rcItem.bottom, 30);
  // Frame on the edges, fill inside, the host's background outside.
  EXPECT_EQ(s.At(20, 10), 0u);
  // The last pixel inside is one short of the far corner: 20 + 40 - 1 = 59 and 10 + 30 - 1 = 39.
  EXPECT_EQ(s.At(59, 39), 0u);
  EXPECT_EQ(s.At(30, 20), Px(kIdle));
  EXPECT_EQ(s.At(19, 20), Px(GetSysColor(COLOR_WINDOW)));
  EXPECT_EQ(s.At(60, 20), Px(GetSysColor(COLOR_WINDOW)));

  // Pressed: the owner is asked again with ODS_SELECTED.
  input::MouseDown(btn, 5, 5);
  PumpMessages();
  s = TakeSnapshot(host);
  EXPECT_TRUE(log_.items.back().itemState & ODS_SELECTED);
  EXPECT_EQ(s.At(30, 20), Px(kPressed));
  input::MouseUp(btn, 5, 5);
  PumpMessages();
  s = TakeSnapshot(host);
  EXPECT_EQ(s.At(30, 20), Px(kIdle));
  // The snapshot of the child covers just the child.
  Snapshot c = TakeSnapshot(btn);
  EXPECT_EQ(c.width, 40);
  EXPECT_EQ(c.height, 30);
  // (10, 10) in the button is the same spot as (30, 20) in the host.
  EXPECT_EQ(c.At(10, 10), Px(kIdle));
  DestroyWindow(host);
}

TEST_F(DrawTest, OwnerDrawnListBoxDrawsEachVisibleRow) {
  HWND host = MakeHost(100, 100);
  HWND lb =
      CreateWindowEx(0, WC_LISTBOX, "", WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWFIXED | LBS_NOTIFY, 10,
                     10, 60, 30, host, reinterpret_cast<HMENU>(6), nullptr, nullptr);
  // An owner-drawn list without LBS_HASSTRINGS stores the LPARAM itself as item data and never
  // reads it as a string pointer, so plain numbers from 100 to 104 can be passed.
  for (uintptr_t i = 0; i < 5; ++i) SendMessage(lb, LB_ADDSTRING, 0, LPARAM(i + 100));
  // The selection is set before the first snapshot because the check below wants each visible row
  // drawn exactly once; a repaint in between would add entries to the log.
  SendMessage(lb, LB_SETCURSEL, 1, 0);
  Snapshot s = TakeSnapshot(host);
  // With LBS_OWNERDRAWFIXED one answer sets the height for all rows, so five items still give one
  // request.
  EXPECT_EQ(log_.measured, 1);
  // Rows of 12 pixels: 0 and 1 fully visible, 2 cut by the bottom edge, 3 and 4 not drawn.
  std::vector<UINT> drawn;
  for (auto& d : log_.items) drawn.push_back(d.itemID);
  EXPECT_EQ(drawn, (std::vector<UINT>{0, 1, 2}));
  EXPECT_EQ(log_.items[1].itemData, 101u);
  EXPECT_EQ(s.At(30, 10 + 6), Px(kRow));
  EXPECT_EQ(s.At(30, 10 + 12 + 6), Px(kRowSelected));
  // Row 2 starts at 10 + 24 = 34 and the list ends at 40, so only six of its rows of pixels show;
  // an offset of 3 stays inside them.
  EXPECT_EQ(s.At(30, 10 + 24 + 3), Px(kRow));
  // Uncut, row 2 would reach down to y 45, so finding the host's background at 41 proves the
  // clipping.
  EXPECT_EQ(s.At(30, 41), Px(GetSysColor(COLOR_WINDOW)));  // clipped at the list's bottom
  DestroyWindow(host);
}

// Each expected entry is x, y and colour. The colour stays a COLORREF because it is compared with
// GetPixel, not with a snapshot.
struct PixelCase {
  const char* name;
  std::function<void(HDC)> draw;
  std::vector<std::tuple<int, int, COLORREF>> expect;
};

TEST_F(DrawTest, PrimitivesLandOnExactPixels) {
  const COLORREF red = RGB(255, 0, 0), blue = RGB(0, 0, 255), white = RGB(255, 255, 255);
  std::vector<PixelCase> cases = {
      {"fill excludes right and bottom",
       [&](HDC dc) {
         // The filled pixels are x 2 to 5 and y 3 to 6, so (5, 6) is the last red one and its
         // neighbours to the right and below stay white.
         RECT r{2, 3, 6, 7};
         HBRUSH b = CreateSolidBrush(red);
         FillRect(dc, &r, b);
         DeleteObject(b);
       },
       {{2, 3, red}, {5, 6, red}, {6, 6, white}, {5, 7, white}, {1, 3, white}}},
      {"line leaves its end point",
       [&](HDC dc) {
         HPEN p = CreatePen(PS_SOLID, 1, blue);
         // The previous pen is kept and selected again before the delete, since a GDI object must
         // not be deleted while a device context still has it selected.
         HGDIOBJ old = SelectObject(dc, p);
         MoveToEx(dc, 1, 1, nullptr);
         // This line paints x 1 to 7 and leaves the current position at (8, 1). That pixel turns
         // blue only because the next line starts there; the next line in turn stops at y 4.
         LineTo(dc, 8, 1);
         LineTo(dc, 8, 5);
         SelectObject(dc, old);
         DeleteObject(p);
       },
       {{1, 1, blue}, {7, 1, blue}, {8, 1, blue}, {8, 4, blue}, {8, 5, white}, {0, 1, white}}},
      {"rectangle frame and fill",
       [&](HDC dc) {
         HBRUSH b = CreateSolidBrush(red);
         HGDIOBJ ob = SelectObject(dc, b);
         // The pen is a stock object, so unlike the brush it is never deleted. The black outline
         // takes the outer pixels 2 and 7, which leaves 3 to 6 for the red fill.
         HGDIOBJ op = SelectObject(dc, GetStockObject(BLACK_PEN));
         Rectangle(dc, 2, 2, 8, 8);
         SelectObject(dc, ob);
         SelectObject(dc, op);
         DeleteObject(b);
       },
       {{2, 2, 0}, {7, 7, 0}, {3, 3, red}, {6, 6, red}, {8, 8, white}}},
      {"clip rectangle limits drawing",
       [&](HDC dc) {
         IntersectClipRect(dc, 0, 0, 4, 4);
         RECT r{0, 0, 10, 10};
         HBRUSH b = CreateSolidBrush(blue);
         FillRect(dc, &r, b);
         DeleteObject(b);
         // The clip is dropped before the pixels are read: in Win32, GetPixel gives CLR_INVALID
         // outside the clip region, so the white checks would fail.
         SelectClipRgn(dc, nullptr);
       },
       {{3, 3, blue}, {4, 3, white}, {3, 4, white}}},
      {"excluded rectangle stays untouched",
       [&](HDC dc) {
         // The hole is x and y 2 to 3. (4, 4) is already outside it and is filled again.
         ExcludeClipRect(dc, 2, 2, 4, 4);
         RECT r{0, 0, 6, 6};
         HBRUSH b = CreateSolidBrush(red);
         FillRect(dc, &r, b);
         DeleteObject(b);
         SelectClipRgn(dc, nullptr);
       },
       {{1, 1, red}, {2, 2, white}, {3, 3, white}, {4, 4, red}}},
      {"blit from a memory bitmap",
       [&](HDC dc) {
         // Values are 0xRRGGBB, row by row from the top: red and green, then blue and black. With
         // swapped channels or a flipped picture the checks at (5, 5) to (6, 6) would fail.
         uint32_t px[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0x000000};
         HBITMAP bmp = CreateBitmap32(2, 2, px);
         HDC mem = CreateCompatibleDC(dc);
         HGDIOBJ old = SelectObject(mem, bmp);
         BitBlt(dc, 5, 5, 2, 2, mem, 0, 0, SRCCOPY);
         // The source is the single pixel at (0, 0), so the whole 4 by 4 target must turn red.
         StretchBlt(dc, 0, 0, 4, 4, mem, 0, 0, 1, 1, SRCCOPY);
         // The bitmap is taken out of the memory context first, so that both can then be deleted.
         SelectObject(mem, old);
         DeleteDC(mem);
         DeleteObject(bmp);
       },
       {{5, 5, red}, {6, 5, RGB(0, 255, 0)}, {5, 6, blue}, {6, 6, 0}, {0, 0, red}, {3, 3, red}}},
      {"viewport origin moves drawing",
       [&](HDC dc) {
         SetViewportOrgEx(dc, 3, 4, nullptr);
         SetPixel(dc, 0, 0, red);
         // GetPixel takes logical coordinates too. With the origin left at (3, 4), the check of
         // (3, 4) would read device pixel (6, 8).
         SetViewportOrgEx(dc, 0, 0, nullptr);
       },
       {{3, 4, red}, {0, 0, white}}},
      {"region fill",
       [&](HDC dc) {
         HRGN a = CreateRectRgn(0, 0, 4, 4);
         HRGN b = CreateRectRgn(2, 2, 6, 6);
         // CombineRgn writes into an existing region, so the target is created empty first.
         HRGN u = CreateRectRgn(0, 0, 0, 0);
         // XOR drops the shared square x and y 2 to 3. What remains is not one rectangle, hence
         // COMPLEXREGION, and (3, 3) stays white.
         EXPECT_EQ(CombineRgn(u, a, b, RGN_XOR), COMPLEXREGION);
         HBRUSH br = CreateSolidBrush(blue);
         FillRgn(dc, u, br);
         DeleteObject(br);
         for (HRGN r : {a, b, u}) DeleteObject(r);
       },
       {{0, 0, blue}, {3, 3, white}, {5, 5, blue}, {1, 5, white}}},
  };
  HWND host = MakeHost(16, 16);
  for (auto& c : cases) {
    // Each case starts on a freshly erased background. UpdateWindow paints at once; a paint left
    // pending could later wipe out what the case drew.
    InvalidateRect(host, nullptr, TRUE);
    UpdateWindow(host);
    HDC dc = GetDC(host);
    c.draw(dc);
    for (auto& [x, y, want] : c.expect)
      EXPECT_EQ(GetPixel(dc, x, y), want) << c.name << " at " << x << "," << y;
    ReleaseDC(host, dc);
  }
  DestroyWindow(host);
}

TEST_F(DrawTest, TextIsMeasuredDrawnAndClipped) {
  HWND host = MakeHost(200, 40);
  // The first paint is handled before anything is drawn by hand, because a later one would erase
  // the text.
  PumpMessages();
  HDC dc = GetDC(host);
  SIZE one{}, two{};
  GetTextExtentPoint32(dc, "Source", &one);
  GetTextExtentPoint32(dc, "Source Source", &two);
  EXPECT_GT(one.cx, 10);
  // Two words and a space must be wider than two single words; the 2 pixels are slack for
  // rounding.
  EXPECT_GT(two.cx, one.cx * 2 - 2);
  RECT calc{0, 0, 60, 0};
  // DT_CALCRECT draws nothing: it fits the rectangle to the text and returns the height.
  int h1 = DrawText(dc, "one two three four five six", &calc, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_LE(calc.right, 60);
  EXPECT_GT(h1, one.cy);  // wrapped onto more than one line
  RECT single{0, 0, 60, 0};
  DrawText(dc, "&Open", &single, DT_CALCRECT | DT_SINGLELINE);
  RECT plain{0, 0, 60, 0};
  DrawText(dc, "Open", &plain, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_EQ(single.right, plain.right);  // the mnemonic marker is not drawn

  SetTextColor(dc, RGB(0, 0, 0));
  // With a transparent background only the glyphs change pixels, so every pixel that isn't white
  // counts as ink.
  SetBkMode(dc, TRANSPARENT);
  RECT box{10, 5, 40, 25};
  // Twenty wide letters are far too long for a box 30 pixels wide, so without clipping the text
  // would leave ink to its right.
  DrawText(dc, "WWWWWWWWWWWWWWWWWWWW", &box, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
  ReleaseDC(host, dc);
  Snapshot s = TakeSnapshot(host);
  int ink_inside = 0, ink_outside = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (s.At(x, y) != 0xFFFFFF)
        (x >= 10 && x < 40 && y >= 5 && y < 25 ? ink_inside : ink_outside)++;
  EXPECT_GT(ink_inside, 20);
  EXPECT_EQ(ink_outside, 0);
  DestroyWindow(host);
}

// A line break in text cut at the end with an ellipsis starts a second line, as the
// conversion list's rows draw their details over their status.
TEST_F(DrawTest, EllipsisTextKeepsItsLineBreaks) {
  HWND host = MakeHost(200, 60);
  PumpMessages();
  HDC dc = GetDC(host);
  SIZE line{};
  GetTextExtentPoint32(dc, "WWWW", &line);
  ASSERT_GT(line.cy, 4);
  SetTextColor(dc, RGB(0, 0, 0));
  SetBkMode(dc, TRANSPARENT);
  // The box is three lines high, so its bottom edge can't be what cuts off the second line.
  RECT box{10, 2, 190, 2 + 3 * line.cy};
  DrawText(dc, "WWWW\nWWWW", &box, DT_END_ELLIPSIS | DT_NOPREFIX);
  ReleaseDC(host, dc);
  Snapshot s = TakeSnapshot(host);
  // Ink in the band of each line; the second starts at the left edge, not after the first.
  int first = 0, second = 0, beside = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      if (s.At(x, y) == 0xFFFFFF) continue;
      // The first band is one line high from y 2. Ink in it more than 2 pixels past the width of
      // one WWWW means the second piece was drawn after the first instead of below it.
      if (y < 2 + line.cy)
        (x < 10 + line.cx + 2 ? first : beside)++;
      else if (y < 2 + 2 * line.cy && x < 10 + line.cx + 2)
        ++second;
    }
  EXPECT_GT(first, 20);
  EXPECT_GT(second, 20);
  EXPECT_EQ(beside, 0);
  DestroyWindow(host);
}

TEST_F(DrawTest, WindowSavesAsPngThatReadsBackTheSame) {
  HWND host = MakeHost(30, 20);
  HWND btn = CreateWindowEx(0, WC_BUTTON, "", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 5, 5, 10, 10,
                            host, nullptr, nullptr, nullptr);
  (void)btn;
  tv3test::TempDir tmp;
  std::string dir = tmp.path();
  std::string path = tmp.File("host.png");
  ASSERT_TRUE(SaveWindowPng(host, path));
  HBITMAP bmp = LoadBitmapFromPng(path);
  ASSERT_TRUE(bmp);
  int cx = 0, cy = 0;
  std::basic_string<uint32_t> px;
  ASSERT_TRUE(GetBitmapPixels(bmp, &cx, &cy, &px));
  Snapshot s = TakeSnapshot(host);
  ASSERT_EQ(cx, s.width);
  ASSERT_EQ(cy, s.height);
  // std::equal reads as many snapshot pixels as px holds, which is why the width and height are
  // asserted first.
  EXPECT_TRUE(std::equal(px.begin(), px.end(), s.pixels.begin()));
  DeleteObject(bmp);
  EXPECT_FALSE(LoadBitmapFromPng(dir + "/missing.png"));
  DestroyWindow(host);
}

TEST_F(DrawTest, DroppedFilesReachTheWindowThatAcceptsThem) {
  std::vector<std::string> got;
  POINT where{};
  struct Ctx {
    std::vector<std::string>* got;
    POINT* where;
  } ctx{&got, &where};
  // A lambda that captures nothing converts to a window procedure pointer, so the locals are
  // reached through this static. They live on the stack, so the window must be destroyed before
  // the test returns.
  static Ctx* c = nullptr;
  c = &ctx;
  WNDCLASS wc;
  wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_DROPFILES) {
      auto drop = reinterpret_cast<HDROP>(wp);
      // The index 0xFFFFFFFF asks for the number of files instead of a name.
      UINT n = DragQueryFile(drop, 0xFFFFFFFF, nullptr, 0);
      for (UINT i = 0; i < n; ++i) {
        // Sixteen bytes hold 15 characters and the terminator, so the longer path ends as
        // "/media/long_nam".
        char buf[16];
        DragQueryFile(drop, i, buf, sizeof buf);
        c->got->push_back(buf);
      }
      DragQueryPoint(drop, c->where);
      // This releases the drop handle, so names and point have to be read before it.
      DragFinish(drop);
      return 0;
    }
    return DefWindowProc(h, msg, wp, lp);
  };
  wc.lpszClassName = "DropTarget";
  RegisterClass(wc);
  HWND top = CreateWindowEx(0, "DropTarget", "", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                            nullptr, nullptr, nullptr);
  HWND inner = CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 10, 10, 50, 50,
                              top, nullptr, nullptr, nullptr);
  input::DropFiles(inner, {"a.mpg"}, 1, 1);
  PumpMessages();
  EXPECT_TRUE(got.empty());  // nobody accepts files yet
  DragAcceptFiles(top, TRUE);
  // The drop is aimed at (1, 2) in the inner control, which sits at (10, 10). The accepting parent
  // gets it in its own coordinates, as (11, 12).
  input::DropFiles(inner, {"/media/long_name_clip.mpg", "b.ts"}, 1, 2);
  PumpMessages();
  // The copy is cut to the caller's buffer.
  EXPECT_EQ(got, (std::vector<std::string>{"/media/long_nam", "b.ts"}));
  EXPECT_EQ(where.x, 11);
  EXPECT_EQ(where.y, 12);
  DestroyWindow(top);
}

TEST(CursorTest, WaitCursorIsCounted) {
  SetCursor(LoadCursor(nullptr, IDC_ARROW));
  BeginWaitCursor();
  BeginWaitCursor();
  EXPECT_EQ(CursorId(GetCursor()), CursorId(LoadCursor(nullptr, IDC_WAIT)));
  // Two begins and one end leave one wait open, so the cursor must still show.
  EndWaitCursor();
  EXPECT_TRUE(IsWaitCursorShown());
  EndWaitCursor();
  EXPECT_FALSE(IsWaitCursorShown());
  EXPECT_EQ(CursorId(GetCursor()), CursorId(LoadCursor(nullptr, IDC_ARROW)));
  EndWaitCursor();  // unbalanced: stays off
  EXPECT_FALSE(IsWaitCursorShown());
}

}  // namespace

namespace {

TEST_F(DrawTest, ImageListsDrawByIndexAndTreesShowThem) {
  // Two 4x4 pictures side by side: red with a magenta corner, blue.
  uint32_t px[8 * 4];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) px[y * 8 + x] = x < 4 ? 0xFF0000 : 0x0000FF;
  // Only this corner pixel has the mask colour, so it alone should be left out when picture 0 is
  // drawn.
  px[0] = 0xFF00FF;
  HBITMAP strip = CreateBitmap32(8, 4, px);
  HIMAGELIST list = ImageList_Create(4, 4, ILC_MASK, 2, 2);
  // The strip is 8 pixels wide and the pictures 4, so one call adds two. The result is the index
  // of the first, 0.
  EXPECT_EQ(ImageList_Add(list, strip, RGB(255, 0, 255)), 0);
  EXPECT_EQ(ImageList_GetImageCount(list), 2);
  // The list holds its own copy of the pixels, so the strip can go before anything is drawn.
  DeleteObject(strip);

  HWND host = MakeHost(60, 40);
  PumpMessages();
  HDC dc = GetDC(host);
  EXPECT_TRUE(ImageList_Draw(list, 1, dc, 10, 10, ILD_NORMAL));
  EXPECT_TRUE(ImageList_Draw(list, 0, dc, 20, 10, ILD_TRANSPARENT));
  // Valid indexes are 0 and 1; one past the end is refused.
  EXPECT_FALSE(ImageList_Draw(list, 2, dc, 0, 0, ILD_NORMAL));
  EXPECT_EQ(GetPixel(dc, 10, 10), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 13, 13), RGB(0, 0, 255));
  // (21, 11) is pixel (1, 1) of picture 0 drawn at (20, 10), while (20, 10) itself is the masked
  // corner.
  EXPECT_EQ(GetPixel(dc, 21, 11), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 20, 10), GetSysColor(COLOR_WINDOW));  // the mask colour is left out
  ReleaseDC(host, dc);

  HWND tree = CreateWindowEx(0, WC_TREEVIEW, "", WS_CHILD | WS_VISIBLE, 0, 0, 60, 40, host, nullptr,
                             nullptr, nullptr);
  SendMessage(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(list));
  TVINSERTSTRUCT is;
  is.hParent = TVI_ROOT;
  is.hInsertAfter = TVI_LAST;
  is.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  is.item.pszText = const_cast<char*>("Scaler");
  is.item.iImage = 1;
  is.item.iSelectedImage = 1;
  auto item = reinterpret_cast<HTREEITEM>(
      SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&is)));
  Snapshot s = TakeSnapshot(tree);
  // A picture 4 high in a row of 18 starts at (18 - 4) / 2 = 7 and covers y 7 to 10, so y 9 lies
  // inside it.
  EXPECT_EQ(s.At(1, 9), 0x0000FFu);  // the icon at the row's left, centred in its 18 pixels
  // The drag image is a new list that belongs to the caller, which destroys it below once the drag
  // has ended.
  auto drag = reinterpret_cast<HIMAGELIST>(
      SendMessage(tree, TVM_CREATEDRAGIMAGE, 0, reinterpret_cast<LPARAM>(item)));
  ASSERT_TRUE(drag);
  EXPECT_EQ(ImageList_GetImageCount(drag), 1);
  EXPECT_TRUE(ImageList_BeginDrag(drag, 0, 8, 8));
  ImageList_DragEnter(nullptr, 5, 6);
  // Hiding the image doesn't end the drag: the state can still be queried and keeps its position.
  ImageList_DragShowNolock(FALSE);
  bool shown = true;
  POINT at;
  EXPECT_TRUE(ImageList_DragState(&shown, &at));
  EXPECT_FALSE(shown);
  EXPECT_EQ(at.x, 5);
  ImageList_EndDrag();
  EXPECT_FALSE(ImageList_DragState(nullptr, nullptr));
  ImageList_Destroy(drag);
  DestroyWindow(host);
  // A tree view doesn't own the list it was given, so the list is destroyed here, after the window
  // that uses it.
  ImageList_Destroy(list);
}

}  // namespace
