// The tab bar and the button bar.
#include "tv3pages/tab_bar.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "sui/sui.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {

// One index for the colour lookups here, so that both bars and the button tint draw on the same
// set of colours.
constexpr DWORD kSkin = 4;

// The class has no behaviour of its own. The handlers below are reached only once a CWnd object is
// attached to the window, by Create or by subclassing.
LRESULT BarClassProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return win::DefWindowProc(h, msg, wp, lp);
}

// Looks the name up first and returns TRUE when the class exists, so it can be called before each
// window or page is made. The brush is a function static, hence both bar classes share the one
// made by the first call.
BOOL RegisterBarClass(const char* name, UINT style) {
  WNDCLASS existing;
  if (GetClassInfo(nullptr, name, &existing)) return TRUE;
  // Kept for the life of the process, as the class is.
  static HBRUSH face = CreateSolidBrush(SUIGetSysColor(COLOR_BTNFACE, kSkin));
  WNDCLASS wc;
  // A global class can be found by windows that another module creates, such as the controls of a
  // dialog template.
  wc.style = CS_GLOBALCLASS | style;
  wc.lpfnWndProc = &BarClassProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = face;
  wc.lpszClassName = name;
  return win::RegisterClass(wc) != 0;
}

// Takes the stock GUI font's description and changes only the weight. The caller owns the result;
// the bars delete theirs in their destructors.
HFONT MakeFont(int weight) {
  LOGFONT lf;
  GetObject(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
  lf.lfWeight = weight;
  return CreateFontIndirect(lf);
}

// Splits at line feeds and drops a carriage return before each. "A\r\nB" gives "A" and "B"; "A\n"
// gives "A" and an empty piece. Null or empty text still gives one empty piece, so SetItems then
// makes one blank item.
std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> out;
  std::string s = text ? text : "";
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string piece = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    out.push_back(piece);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The list needs at least one point, because the first is read without a check. LineTo leaves out
// its end pixel, so a horizontal line from 2 to 10 colours 2 to 9. The old pen goes back before
// the delete, since a pen still selected into a DC must not be deleted.
void Line(HDC dc, COLORREF c, std::initializer_list<POINT> pts) {
  HPEN pen = CreatePen(PS_SOLID, 1, c);
  HGDIOBJ old = SelectObject(dc, pen);
  auto it = pts.begin();
  MoveToEx(dc, it->x, it->y, nullptr);
  for (++it; it != pts.end(); ++it) LineTo(dc, it->x, it->y);
  SelectObject(dc, old);
  DeleteObject(pen);
}

// Sends the index straight after the notification header, with code 0; CWizCate::OnNotify reads it
// from there. Without a chosen receiver the parent gets it, and without a parent nothing is sent.
// SendMessage returns only after the handler has run, so the structure may live on the stack.
void SendBarNotify(CWnd* self, CWnd* notify_window, int index) {
  HWND to = notify_window ? notify_window->m_hWnd : win::GetParent(self->m_hWnd);
  if (!to) return;
  CtrlNotify n;
  n.hdr.hwndFrom = self->m_hWnd;
  n.hdr.idFrom = UINT_PTR(self->GetDlgCtrlID());
  n.hdr.code = 0;
  n.value = index;
  win::SendMessage(to, WM_NOTIFY, WPARAM(self->GetDlgCtrlID()), reinterpret_cast<LPARAM>(&n));
}

}  // namespace

// Builds the region one pixel row at a time, inside being judged by the even-odd rule. The caller
// owns the result. Fewer than three points or a null array give an empty region, not null. As with
// GDI rectangles, the bottom row is left out.
HRGN CreatePolygonRegion(const POINT* pts, int count) {
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  if (!pts || count < 3) return region;
  int top = pts[0].y, bottom = pts[0].y;
  for (int i = 1; i < count; ++i)
    top = std::min<int>(top, pts[i].y), bottom = std::max<int>(bottom, pts[i].y);
  for (int y = top; y < bottom; ++y) {
    // The pixel row's centre line against every edge; the spans between pairs are inside.
    double cy = y + 0.5;
    // The centre line lies half way between whole coordinates, so it never meets a corner and a
    // closed outline gives an even number of crossings. For the button shape with corners (17,4)
    // and (0,21), row 4 is tested at 4.5: the slant is crossed at 16.5, which rounds to 17, and
    // the row runs from 17 to the right edge.
    std::vector<double> xs;
    for (int i = 0; i < count; ++i) {
      POINT a = pts[i], b = pts[(i + 1) % count];
      // A level edge never crosses a centre line, and would divide by zero below.
      if (a.y == b.y) continue;
      if ((cy < std::min(a.y, b.y)) || (cy >= std::max(a.y, b.y))) continue;
      xs.push_back(a.x + (cy - a.y) * double(b.x - a.x) / double(b.y - a.y));
    }
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      int x0 = int(std::lround(xs[i])), x1 = int(std::lround(xs[i + 1]));
      // A span narrower than a pixel can round to nothing and adds no row.
      if (x1 <= x0) continue;
      HRGN row = CreateRectRgn(x0, y, x1, y + 1);
      CombineRgn(region, region, row, RGN_OR);
      DeleteObject(row);
    }
  }
  return region;
}

// Copies the pixels into a new 32-bit bitmap that the caller owns, so the source may be deleted
// afterwards. Returns null for a null, unreadable or empty source.
HBITMAP CopyBitmap(HBITMAP source) {
  int cx = 0, cy = 0;
  std::basic_string<uint32_t> px;
  if (!source || !GetBitmapPixels(source, &cx, &cy, &px) || cx <= 0 || cy <= 0) return nullptr;
  return CreateBitmap32(cx, cy, px.data());
}

// ---- Tab item -----------------------------------------------------------------------------

CVantirTabItem::~CVantirTabItem() {
  if (region) DeleteObject(region);
}

// Measures the text with the font already selected into the DC, so the caller must select it
// first. The extra 23 pixels are the margins Draw leaves, 4 on the left and 19 on the right. A
// text 40 wide placed at 10 gives a rectangle from 10 to 73. Returns the width.
int CVantirTabItem::Layout(HDC dc, int left, int height) {
  RECT calc{0, 0, 0, 0};
  win::DrawText(dc, text, &calc, DT_CALCRECT | DT_SINGLELINE);
  rect = RECT{left, 0, left + calc.Width() + 23, height};
  if (region) DeleteObject(region);
  // The slanted right side runs back as far as the tab is high, a 45-degree slope; with right edge
  // 73 and height 16 it starts at 57. The region serves both the fill in Draw and the hit test in
  // OnLButtonDown.
  POINT shape[5] = {{rect.left, rect.top + 1},
                    {rect.left, rect.bottom},
                    {rect.right, rect.bottom},
                    {rect.right - height, rect.top},
                    {rect.left + 1, rect.top}};
  region = CreatePolygonRegion(shape, 5);
  return rect.Width();
}

// Needs a rectangle and region from Layout; without a region the fill is skipped. The colours come
// from the owner at paint time, so changing them needs a repaint but no new layout. Returns the
// tab's right edge.
int CVantirTabItem::Draw(HDC dc, CVantirTabCtrl* owner, HFONT font, BOOL selected) {
  const RECT& r = rect;
  const int h = r.Height();
  HBRUSH fill = CreateSolidBrush(selected ? owner->fillSelected : owner->fillNormal);
  if (region) FillRgn(dc, region, fill);
  DeleteObject(fill);
  Line(dc, 0x727272, {{r.left + 1, r.top + 1}, {r.right - h + 1, r.top + 1}});
  Line(dc, 0x3A3A3A,
       {{r.left - 1, r.bottom - 1},
        {r.left - 1, r.top + 2},
        {r.right - h, r.top + 2},
        {r.right - 1, r.bottom + 1}});
  Line(dc, 0x5C5C5C, {{r.left + 1, r.top + 3}, {r.right - h + 1, r.top + 3}});
  // The outer outline follows the same corners as the region made in Layout. If one shape changes,
  // the other must change with it.
  Line(dc, 0x898989,
       {{r.left, r.bottom},
        {r.left, r.top + 1},
        {r.left + 1, r.top},
        {r.right - h, r.top},
        {r.right, r.bottom}});
  HGDIOBJ of = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, selected ? owner->textSelected : owner->textNormal);
  // These insets are the 23 pixels that Layout added to the text width.
  RECT t{r.left + 4, r.top + 1, r.right - 19, r.bottom};
  win::DrawText(dc, text, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, of);
  return r.right;
}

// ---- Tab bar ------------------------------------------------------------------------------

BOOL CVantirTabCtrl::RegisterClass() {
  // The redraw styles repaint the whole bar on a resize. That is needed because the base lines run
  // to the right edge and the width decides which tabs are drawn.
  return RegisterBarClass(kClassName, CS_HREDRAW | CS_VREDRAW);
}

// Gives the bar button colours until the owner sets others, as CWizCate does. The fonts wait for
// InitFonts, which runs once there is a window.
CVantirTabCtrl::CVantirTabCtrl(const char* face_name) : faceName(face_name ? face_name : "") {
  fillNormal = fillSelected = background = SUIGetSysColor(COLOR_BTNFACE, kSkin);
  textNormal = textSelected = SUIGetSysColor(COLOR_BTNTEXT, kSkin);
}

CVantirTabCtrl::~CVantirTabCtrl() {
  if (normalFont) DeleteObject(normalFont);
  if (boldFont) DeleteObject(boldFont);
}

// The window text doubles as the list of tabs: OnCreate passes it through InitFonts to SetItems,
// one tab for each line.
BOOL CVantirTabCtrl::Create(const char* text, DWORD style, const RECT& rect, CWnd* parent,
                            UINT id) {
  if (!RegisterClass()) return FALSE;
  return CWnd::Create(kClassName, text, style, rect, parent, id);
}

// Called both for windows created here and for subclassed ones, so fonts that exist are kept. The
// fonts must come before SetItems, because its layout measures with the bold one. An empty window
// text leaves the items alone.
void CVantirTabCtrl::InitFonts() {
  if (!normalFont) normalFont = MakeFont(FW_NORMAL);
  if (!boldFont) boldFont = MakeFont(FW_BOLD);
  std::string text = GetWindowText();
  if (!text.empty()) SetItems(text.c_str());
}

int CVantirTabCtrl::OnCreate(CREATESTRUCT* cs) {
  if (CWnd::OnCreate(cs) < 0) return -1;
  InitFonts();
  return 0;
}

// A control made by a dialog template had its WM_CREATE before this object was attached, so
// OnCreate does not run for it and the set-up is done here.
void CVantirTabCtrl::PreSubclassWindow() {
  InitFonts();
}

// Frees the old items with their regions, so pointers taken from GetItemText end here. The
// selected index is not touched; a caller that changes the list picks a tab afterwards.
void CVantirTabCtrl::SetItems(const char* text) {
  items.clear();
  for (auto& line : Lines(text)) {
    auto item = std::make_unique<CVantirTabItem>();
    item->text = line;
    items.push_back(std::move(item));
  }
  Layout();
}

// Does nothing without a window, since measuring needs its DC. Tabs start at 10 and overlap: a
// first tab 60 wide ends at 70 and the second starts at 63. Their height is two less than the
// bar's, which leaves room for the base lines.
void CVantirTabCtrl::Layout() {
  if (!m_hWnd) return;
  HDC dc = GetDC(m_hWnd);
  // The bold font is measured for every tab because the selected one is drawn in it. Widths
  // therefore stay the same when the selection moves.
  HGDIOBJ of = SelectObject(dc, boldFont ? boldFont : GetStockObject(DEFAULT_GUI_FONT));
  int x = 10;
  for (auto& item : items) {
    int w = item->Layout(dc, x, extent - 2);
    x += w - 7;  // neighbours overlap by 7 pixels
    stripWidth = item->rect.right;
  }
  SelectObject(dc, of);
  ReleaseDC(m_hWnd, dc);
}

// Changes the height used for layout and rebuilds the tab regions; the window itself is not
// resized.
void CVantirTabCtrl::SetItemHeight(int height) {
  extent = height;
  Layout();
  Invalidate(TRUE);
}

// Returns the item itself, still owned by the bar, or null for an index out of range. SelectTab
// relies on the null when nothing was selected before.
CVantirTabItem* CVantirTabCtrl::GetItemText(int index) const {
  return index >= 0 && index < int(items.size()) ? items[size_t(index)].get() : nullptr;
}

void CVantirTabCtrl::Notify(int index) {
  SendBarNotify(this, notifyWindow, index);
}

// An index out of range returns -1 and sends nothing. The notification is synchronous, so a
// handler that reads the selected field still finds the old tab. Selecting the current tab again
// notifies again; OnLButtonDown filters that case out.
int CVantirTabCtrl::SelectTab(int index, BOOL notify) {
  if (index < 0 || index >= int(items.size())) return -1;
  // The owner hears of the choice before the bar changes.
  if (notify) Notify(index);
  if (CVantirTabItem* old = GetItemText(selected)) InvalidateRect(&old->rect, TRUE);
  InvalidateRect(&items[size_t(index)]->rect, TRUE);
  selected = index;
  return selected;
}

// Paints from both ends towards the selected tab and paints that one last. Where neighbours
// overlap, the tab nearer to the selection lies on top.
void CVantirTabCtrl::PaintTabs(HDC dc) {
  RECT rc;
  GetClientRect(&rc);
  const int n = int(items.size());
  const int sel = selected >= 0 && selected < n ? selected : -1;
  for (int i = 0; i < (sel < 0 ? n : sel); ++i) {
    // Right edges grow with the index, so after the first tab that does not fit none of the later
    // ones would.
    if (items[size_t(i)]->rect.right > rc.right) break;
    items[size_t(i)]->Draw(dc, this, normalFont, FALSE);
  }
  if (sel >= 0)
    for (int i = n - 1; i > sel; --i) {
      if (items[size_t(i)]->rect.right > rc.right) break;
      items[size_t(i)]->Draw(dc, this, normalFont, FALSE);
    }
  RECT S{};
  if (sel >= 0) {
    items[size_t(sel)]->Draw(dc, this, boldFont, TRUE);
    S = items[size_t(sel)]->rect;
  }
  // Paints over the selected tab's lower border, so that it opens into the strip below.
  Line(dc, fillSelected, {{S.left + 2, S.bottom - 1}, {S.right - 2, S.bottom - 1}});
  Line(dc, fillSelected, {{S.left, S.bottom}, {S.right, S.bottom}});
  Line(dc, fillSelected, {{rc.left, S.bottom + 1}, {rc.right, S.bottom + 1}});
  Line(dc, fillSelected, {{rc.left, S.bottom + 2}, {rc.right, S.bottom + 2}});
  // The grey and black lines run only to the left and right of the selected tab, leaving the gap
  // beneath it open.
  Line(dc, 0xB8B8B8, {{S.right, S.bottom - 1}, {rc.right, S.bottom - 1}});
  Line(dc, 0xB8B8B8, {{rc.left, S.bottom - 1}, {S.left, S.bottom - 1}});
  Line(dc, 0x5C5C5C, {{S.right, S.bottom}, {rc.right, S.bottom}});
  Line(dc, 0x5C5C5C, {{rc.left, S.bottom}, {S.left, S.bottom}});
  Line(dc, 0x000000, {{S.right - 1, S.bottom + 1}, {rc.right, S.bottom + 1}});
  Line(dc, 0x000000, {{rc.left, S.bottom + 1}, {S.left, S.bottom + 1}});
}

void CVantirTabCtrl::OnPaint() {
  CPaintDC dc(this);
  PaintTabs(dc);
}

// Fills with the bar's own colour, which the owner can change at run time, unlike the brush of the
// window class. TRUE stops the default erase from covering it.
BOOL CVantirTabCtrl::OnEraseBkgnd(HDC hdc) {
  RECT rc;
  GetClientRect(&rc);
  FillSolidRect(hdc, rc, background);
  return TRUE;
}

LRESULT CVantirTabCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The sender supplies the DC to draw into, so this must bypass OnPaint, which opens a paint DC
  // on the window.
  if (msg == WM_PRINTCLIENT) {
    PaintTabs(reinterpret_cast<HDC>(wParam));
    return 0;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

// Tests the regions, not the rectangles, because neighbouring rectangles overlap and the slanted
// corner belongs to no tab. Where two regions meet, the left tab wins. A click on the current tab
// sends nothing.
void CVantirTabCtrl::OnLButtonDown(UINT, POINT pt) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i]->region && PtInRegion(items[i]->region, pt.x, pt.y)) {
      if (int(i) != selected) SelectTab(int(i), TRUE);
      break;
    }
  }
  Default();
}

// ---- Button item --------------------------------------------------------------------------

CVantirBtnItem::~CVantirBtnItem() {
  // The item owns its bitmaps: LoadFrames and SetItemImage both store copies made for it.
  for (HBITMAP b : {frameNormal, frameSelected, frameDisabled, image})
    if (b) DeleteObject(b);
  if (region) DeleteObject(region);
}

// Draws the three button plates in memory and registers them under their ids, so that LoadFrames
// can load them like ordinary bitmap resources. The size and the 17-pixel corner match the button
// shape in CVantirBtnCtrl::Layout.
void RegisterButtonFrames() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A plate shaded from its top to its bottom colour, edged light above and dark below.
    auto plate = [](UINT id, uint32_t top, uint32_t bottom) {
      constexpr int w = 120, h = 50;
      std::vector<uint32_t> px(size_t(w * h));
      for (int y = 0; y < h; ++y) {
        uint32_t c = 0;
        for (int shift : {0, 8, 16}) {
          const int a = int((top >> shift) & 0xFF), b = int((bottom >> shift) & 0xFF);
          // Blends each colour byte from top to bottom. With 160 at the top and 90 at the bottom,
          // row 0 gives 160, row 24 gives 126 and row 49 gives 90.
          c |= uint32_t(a + (b - a) * y / (h - 1)) << shift;
        }
        for (int x = 0; x < w; ++x) px[size_t(y * w + x)] = c;
      }
      for (int x = 0; x < w; ++x) px[size_t(x)] = 0x96A5BE, px[size_t((h - 1) * w + x)] = 0x141820;
      for (int y = 0; y < h; ++y)
        px[size_t(y * w)] = 0x96A5BE, px[size_t(y * w + w - 1)] = 0x141820;
      // The cut corner's edge.
      for (int i = 0; i < 17; ++i) px[size_t((17 - i) * w + i)] = 0x96A5BE;
      RegisterBitmapResource(ThisModule(), int(id), CreateBitmap32(w, h, px.data()));
    };
    plate(kButtonFrameNormal, 0xA0B4D2, 0x5A6E96);
    plate(kButtonFrameSelected, 0xD2E6FA, 0x7896C8);
    plate(kButtonFrameDisabled, 0x9A9EA6, 0x6E727A);
  });
}

// Runs at the first Draw. The flag is set before the work, so a failed load is not tried again at
// each paint; Draw copes with missing frames.
void CVantirBtnItem::LoadFrames() {
  if (frames_tried_) return;
  frames_tried_ = true;
  RegisterButtonFrames();
  auto load = [](int id, int colour) -> HBITMAP {
    // Each load is a copy of its own.
    HBITMAP own = LoadBitmap(ThisModule(), MAKEINTRESOURCE(id));
    if (!own) return nullptr;
    // The tint may hand back another bitmap, the same one or none. The untinted copy is deleted
    // only when a different one takes its place.
    if (HBITMAP tinted = _SUITintBitmap(own, SUIGetColor(colour, kSkin)); tinted && tinted != own) {
      DeleteObject(own);
      own = tinted;
    }
    return own;
  };
  frameNormal = load(int(kButtonFrameNormal), 10);
  frameSelected = load(int(kButtonFrameSelected), 10);
  frameDisabled = load(int(kButtonFrameDisabled), 0);
}

// Draws the frame and the picture clipped to the button's shape, then the text without the clip.
// Enabled text is black; the colour passed in is used only for a disabled button.
void CVantirBtnItem::Draw(HDC dc, HFONT font, BOOL selected, COLORREF fill_normal,
                          COLORREF fill_selected, COLORREF text_disabled) {
  LoadFrames();
  SetBkColor(dc, selected ? fill_selected : fill_normal);
  SetTextColor(dc, enabled ? 0x000000 : text_disabled);
  // The text colour is set before the save, so it outlives RestoreDC. The restore only takes off
  // the clip region.
  int saved = SaveDC(dc);
  if (region) SelectClipRgn(dc, region);
  HDC mem = CreateCompatibleDC(dc);
  if (frameNormal && frameSelected) {
    HBITMAP frame = !enabled ? frameDisabled : selected ? frameSelected : frameNormal;
    if (frame) {
      BITMAP bm;
      GetObject(frame, sizeof(bm), &bm);
      HGDIOBJ old = SelectObject(mem, frame);
      BitBlt(dc, rect.left, rect.top, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
      SelectObject(mem, old);
    }
  }
  if (image) {
    BITMAP bm;
    GetObject(image, sizeof(bm), &bm);
    // The picture is a strip of four equal cells: the mask, then selected, normal and disabled. In
    // a strip 128 wide each cell is 32, and the normal picture starts at 64.
    int w = bm.bmWidth / 4, h = bm.bmHeight;
    int frame = !enabled ? 3 : selected ? 1 : 2;
    int x = rect.left + 7, y = rect.top + 7;
    HDC work = CreateCompatibleDC(dc);
    HBITMAP under = CreateCompatibleBitmap(dc, w, h);
    HGDIOBJ ow = SelectObject(work, under);
    HGDIOBJ om = SelectObject(mem, image);
    // Composes off screen, so no half-drawn picture shows. The mask is combined by AND, which
    // keeps the background where it is white and clears it where it is black; OR then puts the
    // picture into the cleared part.
    BitBlt(work, 0, 0, w, h, dc, x, y, SRCCOPY);
    BitBlt(work, 0, 0, w, h, mem, 0, 0, SRCAND);
    BitBlt(work, 0, 0, w, h, mem, frame * w, 0, SRCPAINT);
    BitBlt(dc, x, y, w, h, work, 0, 0, SRCCOPY);
    SelectObject(mem, om);
    SelectObject(work, ow);
    DeleteObject(under);
    DeleteDC(work);
  }
  DeleteDC(mem);
  RestoreDC(dc, saved);
  HGDIOBJ of = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  RECT t{rect.left + 18, rect.top + 1, rect.right - 4, rect.bottom - 5};
  // Leaves one band 15 high near the lower edge. For a button from 4 to 54 the text lies between
  // 34 and 49.
  t.top = t.bottom - 15;
  win::DrawText(dc, text, &t, DT_SINGLELINE);
  SelectObject(dc, of);
}

// ---- Button bar ---------------------------------------------------------------------------

BOOL CVantirBtnCtrl::RegisterClass() {
  // With CS_DBLCLKS the second press of a double click arrives as a message of its own and does
  // not reach OnLButtonDown, so a double click selects once.
  return RegisterBarClass(kClassName, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW);
}

CVantirBtnCtrl::CVantirBtnCtrl(const char* face_name) : faceName(face_name ? face_name : "") {
  fillNormal = fillSelected = SUIGetSysColor(COLOR_BTNFACE, kSkin);
  // OnPaint passes this colour on as the text colour of disabled buttons.
  textNormal = 0xC0C0C0;
  textSelected = 0xFFFFFF;
  background = SUIGetColor(32, kSkin);
}

CVantirBtnCtrl::~CVantirBtnCtrl() {
  if (normalFont) DeleteObject(normalFont);
  if (boldFont) DeleteObject(boldFont);
}

BOOL CVantirBtnCtrl::Create(const char* text, DWORD style, const RECT& rect, CWnd* parent,
                            UINT id) {
  if (!RegisterClass()) return FALSE;
  return CWnd::Create(kClassName, text, style, rect, parent, id);
}

void CVantirBtnCtrl::InitFonts() {
  if (!normalFont) normalFont = MakeFont(FW_NORMAL);
  if (!boldFont) boldFont = MakeFont(FW_NORMAL);
  std::string text = GetWindowText();
  if (!text.empty()) SetItems(text.c_str());
}

int CVantirBtnCtrl::OnCreate(CREATESTRUCT* cs) {
  if (CWnd::OnCreate(cs) < 0) return -1;
  InitFonts();
  return 0;
}

void CVantirBtnCtrl::PreSubclassWindow() {
  InitFonts();
}

void CVantirBtnCtrl::SetItems(const char* text) {
  items.clear();
  for (auto& line : Lines(text)) {
    auto item = std::make_unique<CVantirBtnItem>();
    item->text = line;
    items.push_back(std::move(item));
  }
  Layout();
}

// Stacks buttons of 120 by 50 with gaps of 4: the first lies at 4 to 54, the second at 58 to 108,
// and two buttons give an extent of 112. No DC is needed, since the size does not depend on the
// text.
void CVantirBtnCtrl::Layout() {
  if (items.empty()) return;
  int y = 4;
  for (auto& item : items) {
    item->rect = RECT{0, y, 120, y + 50};
    if (item->region) DeleteObject(item->region);
    const RECT& r = item->rect;
    POINT shape[5] = {{r.left, r.top + 17},
                      {r.left, r.bottom},
                      {r.right, r.bottom},
                      {r.right, r.top},
                      {r.left + 17, r.top}};
    item->region = CreatePolygonRegion(shape, 5);
    y += 50 + 4;
  }
  extent = y;
}

CVantirBtnItem* CVantirBtnCtrl::GetItem(int index) const {
  return index >= 0 && index < int(items.size()) ? items[size_t(index)].get() : nullptr;
}

void CVantirBtnCtrl::Notify(int index) {
  SendBarNotify(this, notifyWindow, index);
}

// Unlike SelectTab this notifies last, so the owner's handler finds the new index in the selected
// field. Choosing the current button again repaints nothing but still notifies. Whether a button
// is enabled is checked by OnLButtonDown, not here.
int CVantirBtnCtrl::SelectItem(int index, BOOL notify) {
  if (index < 0 || index >= int(items.size())) return -1;
  if (index != selected) {
    if (CVantirBtnItem* old = GetItem(selected)) InvalidateRect(&old->rect, FALSE);
    InvalidateRect(&items[size_t(index)]->rect, FALSE);
    selected = index;
  }
  // The owner hears of the choice after the bar changed.
  if (notify) Notify(index);
  return selected;
}

// Changes the look and whether clicks count. A selected button that is disabled stays selected.
void CVantirBtnCtrl::EnableItem(int index, BOOL enable) {
  CVantirBtnItem* item = GetItem(index);
  if (!item) return;
  item->enabled = enable;
  InvalidateRect(&item->rect, TRUE);
}

BOOL CVantirBtnCtrl::GetSelectedItemRect(RECT* out) const {
  CVantirBtnItem* item = GetItem(selected);
  if (!item || !out) return FALSE;
  *out = item->rect;
  return TRUE;
}

// The caller keeps its bitmap. The copy is made before the old picture is deleted, so a failure
// leaves the button as it was.
BOOL CVantirBtnCtrl::SetItemImage(int index, HBITMAP picture) {
  CVantirBtnItem* item = GetItem(index);
  if (!item) return FALSE;
  HBITMAP copy = CopyBitmap(picture);
  if (!copy) return FALSE;
  if (item->image) DeleteObject(item->image);
  item->image = copy;
  InvalidateRect(&item->rect, TRUE);
  return TRUE;
}

void CVantirBtnCtrl::OnPaint() {
  CPaintDC dc(this);
  RECT rc;
  GetClientRect(&rc);
  const int n = int(items.size());
  const int sel = selected >= 0 && selected < n ? selected : -1;
  auto draw = [&](int i, bool is_selected) {
    items[size_t(i)]->Draw(dc, is_selected ? boldFont : normalFont, is_selected, fillNormal,
                           fillSelected, textNormal);
  };
  for (int i = 0; i < (sel < 0 ? n : sel); ++i) {
    if (items[size_t(i)]->rect.right > rc.right) break;
    draw(i, false);
  }
  if (sel >= 0) {
    for (int i = n - 1; i > sel; --i) {
      if (items[size_t(i)]->rect.right > rc.right) break;
      draw(i, false);
    }
    draw(sel, true);
  }
}

BOOL CVantirBtnCtrl::OnEraseBkgnd(HDC hdc) {
  RECT rc;
  GetClientRect(&rc);
  FillSolidRect(hdc, rc, background);
  return TRUE;
}

LRESULT CVantirBtnCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The number is looked up by name, so the sender must register the same name. The message
  // carries a plain pointer to a vector, which only a sender in this process can supply.
  static const UINT dump_items = RegisterWindowMessage(kDumpItemsMessage);
  if (msg == dump_items && lParam) {
    // The buttons are no windows: the dump names each by its command.
    auto* out = reinterpret_cast<std::vector<DumpItem>*>(lParam);
    for (size_t i = 0; i < items.size(); ++i)
      out->push_back({items[i]->command, items[i]->text, items[i]->rect, items[i]->enabled != FALSE,
                      int(i) == selected});
    return TRUE;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

void CVantirBtnCtrl::OnLButtonDown(UINT, POINT pt) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i]->region && PtInRegion(items[i]->region, pt.x, pt.y)) {
      // A disabled button still ends the search; the click just selects nothing.
      if (items[i]->enabled) SelectItem(int(i), TRUE);
      break;
    }
  }
  Default();
}

}  // namespace tv3pages
