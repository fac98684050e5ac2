// The owner-drawn lists' shared drawing.
#include "tv3pages/list_look.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sui/sui.h"
#include "tv3farm/shell_utils.h"
#include "win/controls.h"

using namespace win;

namespace tv3pages::list_look {

namespace {
// Draws what the owner-drawn lists have in common, from fonts and selection frames to the text of
// an empty list and small row pictures. Fonts and the ground brush are made on first use and then
// kept, so their owner has to free them before new ones can appear. AskIcon and PassDoubleClick
// reach the list's parent by messages, and MakeRowIcon paints into a Canvas before it makes an
// icon of the pixels.
constexpr LONG kExtraBold = 800;

// A LOGFONT height is negative when it gives the character height and positive for the cell
// height, so the sign is dropped. A handle GetObject can't read gives 0.
int PixelHeight(HFONT font) {
  LOGFONT lf;
  if (!GetObject(font, int(sizeof(lf)), &lf)) return 0;
  return std::abs(int(lf.lfHeight));
}
}  // namespace

// Setting both handles to null makes a second call harmless and lets Make or MakeAt build the
// fonts again.
void Fonts::Free() {
  if (bold) DeleteObject(bold);
  if (normal) DeleteObject(normal);
  bold = normal = nullptr;
}

void Fonts::Make() {
  if (bold && normal) return;
  LOGFONT lf;
  GetObject(GetStockObject(DEFAULT_GUI_FONT), int(sizeof(lf)), &lf);
  // Both fonts come from the same LOGFONT, so the normal one must be made before the weight is
  // raised.
  normal = CreateFontIndirect(lf);
  lf.lfWeight = kExtraBold;
  bold = CreateFontIndirect(lf);
  bold_height = PixelHeight(bold);
  normal_height = PixelHeight(normal);
}

void Fonts::MakeAt(int bold_points, int normal_points) {
  if (bold && normal) return;
  LOGFONT lf;
  GetObject(GetStockObject(DEFAULT_GUI_FONT), int(sizeof(lf)), &lf);
  // Points times the icon titles' height are tenths of a point; a point is 96/72 pixels.
  auto pixels = [](int points) {
    // Adding 360 before dividing by 720 rounds to the nearest pixel: 10 points at a title height
    // of 10 give 9960 / 720 = 13. The minus sign asks for a character height, and the least of 1
    // avoids 0, which would mean a default size.
    return -std::max(1, (points * tv3farm::GetIconTitleFontHeight() * 96 + 360) / 720);
  };
  lf.lfHeight = pixels(normal_points);
  normal = CreateFontIndirect(lf);
  lf.lfHeight = pixels(bold_points);
  lf.lfWeight = kExtraBold;
  bold = CreateFontIndirect(lf);
  bold_height = PixelHeight(bold);
  normal_height = PixelHeight(normal);
}

HICON AskIcon(mfc::CWnd* list, void* row) {
  mfc::CWnd* parent = list ? list->GetParent() : nullptr;
  if (!parent) return nullptr;
  HICON icon = nullptr;
  // The parent writes its answer through n.icon while SendMessage waits, so a local is enough.
  // Left unanswered, it stays null.
  ListIconNotify n;
  n.hdr.hwndFrom = list->m_hWnd;
  n.hdr.idFrom = UINT_PTR(list->GetDlgCtrlID());
  n.hdr.code = kNotifyRowIcon;
  n.icon = &icon;
  n.row = row;
  parent->SendMessage(WM_NOTIFY, n.hdr.idFrom, reinterpret_cast<LPARAM>(&n));
  return icon;
}

void SelectionFrames(HDC hdc, RECT row, unsigned state, bool list_has_focus, int inset) {
  if (state & ODS_SELECTED) {
    const COLORREF c = SUIGetSysColor(list_has_focus ? COLOR_HIGHLIGHT : COLOR_BTNFACE, 4);
    HBRUSH b = CreateSolidBrush(c);
    RECT r = row;
    // The lowest pixel line of the row stays free: a row from 0 to 20 gets frames ending at 19, 18
    // and 17.
    r.bottom -= 1;
    for (int i = 0; i < 3; ++i) {
      FrameRect(hdc, &r, b);
      InflateRect(&r, -1, -1);
    }
    DeleteObject(b);
  }
  if ((state & ODS_FOCUS) && list_has_focus) {
    RECT r = row;
    InflateRect(&r, -inset, -inset);
    r.bottom -= 1;
    DrawFocusRect(hdc, &r);
  }
}

LRESULT GroundBrush(HBRUSH* brush) {
  // The colour is read only when the brush is made, so a colour change shows after the caller has
  // deleted the brush and set it to null.
  if (!*brush) *brush = CreateSolidBrush(SUIGetColor(20, 4));
  return reinterpret_cast<LRESULT>(*brush);
}

void PassDoubleClick(mfc::CWnd* list, WPARAM wParam, LPARAM lParam) {
  mfc::CWnd* parent = list->GetParent();
  if (!parent) return;
  POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  list->ClientToScreen(&p);
  parent->ScreenToClient(&p);
  parent->SendMessage(WM_LBUTTONDBLCLK, wParam, MAKELPARAM(unsigned(p.x), unsigned(p.y)));
}

void DrawEmptyText(HWND list, const std::string& text) {
  if (text.empty() || !IsWindow(list) || SendMessage(list, LB_GETCOUNT, 0, 0) > 0) return;
  HDC hdc = GetDC(list);
  if (!hdc) return;
  RECT rc;
  GetClientRect(list, &rc);
  HGDIOBJ old = SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, SUIGetSysColor(COLOR_WINDOWTEXT, 4));
  DrawText(hdc, text, &rc, DT_WORDBREAK | DT_EDITCONTROL | DT_WORD_ELLIPSIS | DT_NOPREFIX);
  SelectObject(hdc, old);
  ReleaseDC(list, hdc);
}

namespace {
// A 32 x 32 picture drawn by filling shapes; alpha 0 is clear.
struct Canvas {
  std::vector<uint32_t> px = std::vector<uint32_t>(kIconSize * kIconSize, 0);
  // Right and bottom are exclusive, and parts outside the picture are cut off: Fill(4, 1, 28, 31)
  // covers columns 4 to 27 and rows 1 to 30.
  void Fill(int l, int t, int r, int b, uint32_t c) {
    for (int y = std::max(0, t); y < std::min(kIconSize, b); ++y)
      for (int x = std::max(0, l); x < std::min(kIconSize, r); ++x)
        px[size_t(y * kIconSize + x)] = 0xFF000000u | c;
  }
  void Clear(int l, int t, int r, int b) {
    for (int y = std::max(0, t); y < std::min(kIconSize, b); ++y)
      for (int x = std::max(0, l); x < std::min(kIconSize, r); ++x)
        px[size_t(y * kIconSize + x)] = 0;
  }
  void Frame(int l, int t, int r, int b, uint32_t c) {
    Fill(l, t, r, t + 1, c);
    Fill(l, b - 1, r, b, c);
    Fill(l, t, l + 1, b, c);
    Fill(r - 1, t, r, b, c);
  }
};
}  // namespace

HICON MakeRowIcon(RowIcon kind) {
  Canvas c;
  switch (kind) {
    case RowIcon::Source:
      // A strip of film: dark with holes down both sides and two pictures.
      c.Fill(4, 1, 28, 31, 0x202020);
      for (int y = 3; y < 30; y += 5) {
        c.Fill(6, y, 9, y + 3, 0xF0F0F0);
        c.Fill(23, y, 26, y + 3, 0xF0F0F0);
      }
      c.Fill(11, 3, 21, 15, 0x3C78B4);
      c.Fill(11, 17, 21, 29, 0x50A050);
      break;
    case RowIcon::Target:
      // A box with an arrow into it.
      c.Fill(3, 14, 29, 30, 0xC89650);
      c.Frame(3, 14, 29, 30, 0x64461E);
      c.Fill(3, 14, 29, 17, 0x96642D);
      c.Fill(13, 2, 19, 12, 0x2864C8);
      for (int i = 0; i < 5; ++i) c.Fill(10 + i, 12 + i, 22 - i, 13 + i, 0x2864C8);
      break;
    case RowIcon::Output:
      // A written page with its corner turned down.
      c.Fill(6, 2, 26, 30, 0xFAFAFA);
      c.Frame(6, 2, 26, 30, 0x505050);
      // Each pass clears from one column further right than the pass before, so the dark pixel set
      // at (20 + i, 2 + i) stays and a diagonal edge grows.
      for (int i = 0; i < 6; ++i) {
        c.Clear(20 + i, 2, 26, 3 + i);
        c.Fill(20 + i, 2 + i, 21 + i, 3 + i, 0x505050);
      }
      c.Fill(20, 7, 26, 8, 0x505050);
      c.Fill(20, 2, 21, 8, 0x505050);
      for (int y = 11; y < 27; y += 4) c.Fill(9, y, 23, y + 2, 0x3C78B4);
      break;
  }
  return CreateIconFromPixels(kIconSize, kIconSize, c.px.data());
}

}  // namespace tv3pages::list_look
