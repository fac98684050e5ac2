// The editing controls of the property rows and pages.
#include "tv3pages/edit_controls.h"

#include <cstdio>

#include "sui/sui.h"
#include "tv3pages/page_services.h"
#include "win/resources.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
constexpr DWORD kSkinStyle = 4;

// fmt must hold exactly one conversion for a long, such as %ld. Text over 63 characters is cut,
// not written past the buffer.
std::string Format(const char* fmt, long v) {
  char b[64];
  std::snprintf(b, sizeof(b), fmt, v);
  return b;
}
std::string FormatReal(const char* fmt, double v) {
  char b[64];
  std::snprintf(b, sizeof(b), fmt, v);
  return b;
}
bool IsCtlColor(UINT msg) {
  // The WM_CTLCOLOR messages have consecutive numbers, so one range test covers them all, from
  // message box to static.
  return msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC;
}
}  // namespace

// ---- CSlider ----------------------------------------------------------------------------

CSlider::~CSlider() {
  if (backBrush_) DeleteObject(backBrush_);
}

// With real_display the three numbers are hundredths: a pos of 250 reads 2.50. A range from 0 or
// 100 up to 10000 is shown in whole units instead, and the division drops the rest, so the same
// 250 reads 2.
void CSlider::LabelTexts(bool real_display, int min, int max, int pos, std::string* min_text,
                         std::string* max_text, std::string* value_text) {
  if (real_display && max == 10000 && (min == 0 || min == 100)) {
    *min_text = Format("Min:%ld", long(min / 100));
    *max_text = Format("Max:%ld", long(max / 100));
    *value_text = Format("   %ld   ", long(pos / 100));
  } else if (real_display) {
    *min_text = FormatReal("Min:%.2f", min * 0.01);
    *max_text = FormatReal("Max:%.2f", max * 0.01);
    *value_text = FormatReal("   %.2f   ", pos * 0.01);
  } else {
    *min_text = Format("Min:%ld", long(min));
    *max_text = Format("Max:%ld", long(max));
    *value_text = Format("   %ld   ", long(pos));
  }
}

void CSlider::DrawChannelAndThumb(HDC dc) {
  RECT channel{}, thumb{};
  // The slider reports where its own channel and thumb lie, so the drawing follows its size and
  // position without any layout here.
  SendMessage(TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
  SendMessage(TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
  auto line = [dc](int x0, int y0, int x1, int y1, COLORREF c) {
    HPEN pen = CreatePen(PS_SOLID, 1, c);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
    // The pen must be out of the DC before it is deleted, because GDI does not delete a selected
    // object properly.
    SelectObject(dc, old);
    DeleteObject(pen);
  };
  // A COLORREF holds blue, green and red from the high byte down, so 0xDAD2C1 has red C1 and blue
  // DA. The same order holds for the other colour numbers in this file.
  const COLORREF channel_lines[3] = {0xC0C0C0, 0xE1E1E1, 0xDAD2C1};
  for (int i = 0; i < 3; ++i)
    line(channel.left, channel.top + i, channel.right, channel.top + i, channel_lines[i]);
  // A thumb wider than high is left alone.
  if (thumb.Height() <= thumb.Width()) return;
  // For a thumb from 10,0 to 21,22, r is 12,2 to 19,18 and inner is 13,3 to 18,17. The ring left
  // between them is where the outline goes.
  RECT r{thumb.left + 2, thumb.top + 2, thumb.right - 2, thumb.bottom - 4};
  RECT inner = r;
  InflateRect(&inner, -1, -1);
  FillSolidRect(dc, inner, 0x937952);
  line(inner.left, inner.top, inner.right, inner.top, 0xE1E1E1);
  line(inner.left, inner.top, inner.left, inner.top + inner.Height() - 2, 0xDAD2C1);
  if (!(GetStyle() & (TBS_TOP | TBS_BOTH))) {
    // An outline of a thumb pointing down.
    const int h = r.Width() / 2;
    // For r from 12,2 to 19,18, h is 3: the sides run down to y 15, then slant in to x 14 and x 16
    // at y 17, which makes the blunt tip. The - 1 terms are there because right and bottom lie
    // just outside the rectangle.
    POINT pts[8] = {{r.left, r.top + 1},
                    {r.left, r.bottom - h},
                    {r.left + h - 1, r.bottom - 1},
                    {r.right - h, r.bottom - 1},
                    {r.right - 1, r.bottom - h},
                    {r.right - 1, r.top + 1},
                    {r.right - 2, r.top},
                    {r.left, r.top}};
    HPEN pen = CreatePen(PS_SOLID, 1, SUIGetSysColor(COLOR_WINDOWFRAME, kSkinStyle));
    HGDIOBJ old = SelectObject(dc, pen);
    Polyline(dc, pts, 8);
    SelectObject(dc, old);
    DeleteObject(pen);
  }
}

void CSlider::OnPaint() {
  // Lets the platform paint first, which also validates the update region. The drawing after it
  // therefore uses GetDC, not BeginPaint, and goes over the finished slider.
  Default();
  HDC dc = GetDC(m_hWnd);
  if (!dc) return;
  // The platform's slider asks nobody to draw its parts: they are drawn over its own.
  DrawChannelAndThumb(dc);
  HGDIOBJ old_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  if (!IsWindowEnabled()) {
    SetTextColor(dc, SUIGetSysColor(COLOR_BTNSHADOW, kSkinStyle));
    SetBkColor(dc, SUIGetSysColor(COLOR_BTNFACE, kSkinStyle));
  } else {
    SetTextColor(dc, textColour);
  }
  RECT rc;
  GetClientRect(&rc);
  // The labels share one strip along the bottom, as high as a horizontal scroll bar: minimum at
  // the left, maximum at the right and value in the centre.
  RECT strip{rc.left + 5, rc.bottom - GetSystemMetrics(SM_CYHSCROLL), rc.right - 5, rc.bottom};
  std::string lo, hi, value;
  LabelTexts(realDisplay, GetRangeMin(), GetRangeMax(), GetPos(), &lo, &hi, &value);
  const UINT one_line = DT_SINGLELINE | DT_END_ELLIPSIS;
  RECT r = strip;
  win::DrawText(dc, lo, &r, one_line | DT_LEFT);
  // Starts again from the strip, since DrawText gets a pointer to r and may change it.
  r = strip;
  win::DrawText(dc, hi, &r, one_line | DT_RIGHT);
  r = strip;
  win::DrawText(dc, value, &r, one_line | DT_CENTER);
  SelectObject(dc, old_font);
  ReleaseDC(m_hWnd, dc);
}

void CSlider::OnKillFocus(HWND) {
  Default();
  if (CWnd* parent = GetParent()) parent->Invalidate(TRUE);
}

BOOL CSlider::OnChildNotify(UINT msg, WPARAM wParam, LPARAM, LRESULT* result) {
  if (!IsCtlColor(msg)) return FALSE;
  HDC dc = reinterpret_cast<HDC>(wParam);
  win::SetTextColor(dc, textColour);
  win::SetBkColor(dc, backColour);
  // Without a brush of its own the slider returns FALSE, even when disabled, and the choice of
  // background is left to the caller. The light grey brush is a stock object, so it is never
  // deleted.
  HBRUSH b = !backBrush_          ? nullptr
             : !IsWindowEnabled() ? HBRUSH(GetStockObject(LTGRAY_BRUSH))
                                  : backBrush_;
  *result = reinterpret_cast<LRESULT>(b);
  return b != nullptr;
}

// ---- CCheckBoxEx ------------------------------------------------------------------------

CCheckBoxEx::~CCheckBoxEx() {
  if (backBrush_) DeleteObject(backBrush_);
}
void CCheckBoxEx::MakeBrush() {
  // Frees the old brush first, because creation and subclassing both come here and may both run
  // for one control. The brush is not rebuilt when backColour changes: call this again, or the
  // text background and the brush will differ.
  if (backBrush_) DeleteObject(backBrush_);
  backBrush_ = backColour != kNoColour ? CreateSolidBrush(backColour) : nullptr;
}
int CCheckBoxEx::OnCreate(CREATESTRUCT* cs) {
  int r = CButton::OnCreate(cs);
  MakeBrush();
  return r;
}
void CCheckBoxEx::PreSubclassWindow() {
  MakeBrush();
}
BOOL CCheckBoxEx::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (!IsCtlColor(msg)) return CButton::OnChildNotify(msg, wParam, lParam, result);
  HDC dc = reinterpret_cast<HDC>(wParam);
  if (textColour != kNoColour) win::SetTextColor(dc, textColour);
  // The brush fills the area around the text while this colour fills the cells behind the letters,
  // so both have to come from the same backColour.
  if (backColour != kNoColour) win::SetBkColor(dc, backColour);
  *result = reinterpret_cast<LRESULT>(backBrush_);
  return backBrush_ != nullptr;
}

// ---- CDropDownCombo ---------------------------------------------------------------------

CDropDownCombo::~CDropDownCombo() {
  if (backBrush_) DeleteObject(backBrush_);
}

RECT CDropDownCombo::DropButtonRect() const {
  RECT rc;
  GetClientRect(&rc);
  int border = GetSystemMetrics(SM_CXBORDER);
  RECT b;
  b.right = rc.right - 2 * border;
  b.left = b.right - GetSystemMetrics(SM_CXVSCROLL);
  b.top = rc.top + 2 * GetSystemMetrics(SM_CYBORDER);
  // In a client area 100 by 24 with borders of 1 and scroll bar metrics of 17, the button is 81,2
  // to 98,19. The minimum stops it at the bottom edge of a lower combo.
  b.bottom = std::min<LONG>(b.top + GetSystemMetrics(SM_CYVSCROLL), rc.bottom);
  return b;
}

BOOL CDropDownCombo::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (!IsCtlColor(msg)) return CComboBox::OnChildNotify(msg, wParam, lParam, result);
  HDC dc = reinterpret_cast<HDC>(wParam);
  bool enabled = IsWindowEnabled();
  COLORREF text = enabled ? textEnabled : textDisabled;
  COLORREF back = enabled ? backEnabled : backDisabled;
  COLORREF fill = enabled ? buttonFill : 0xC0C0C0;
  // The drop button is painted over the combo's own, in the pages' colours.
  if (HDC own = GetDC(m_hWnd)) {
    RECT b = DropButtonRect();
    FillSolidRect(own, b, fill);
    // State 0 draws a raised button with the light edge at the top left. Any other state swaps the
    // two colours, so it looks pressed.
    if (dropState == 0)
      Draw3dRect(own, b, 0xFFFFFF, 0x000000);
    else
      Draw3dRect(own, b, 0x000000, 0xFFFFFF);
    int cx = (b.left + b.right) / 2, m = (b.top + b.bottom) / 2;
    // A small triangle pointing down: for a button from 81,2 to 98,19 the tip is at 89,12 and the
    // base runs from 86 to 92 at y 9.
    POINT tri[3] = {{cx, m + 2}, {cx - 3, m - 1}, {cx + 3, m - 1}};
    HGDIOBJ ob = SelectObject(own, GetStockObject(WHITE_BRUSH));
    HGDIOBJ op = SelectObject(own, GetStockObject(WHITE_PEN));
    Polygon(own, tri, 3);
    SelectObject(own, op);
    SelectObject(own, ob);
    ReleaseDC(m_hWnd, own);
  }
  // The low two bits hold the combo type as a number, not as separate flags, so they are masked
  // and compared whole. Only an enabled drop-down list gets colours from here; for the others
  // FALSE leaves them to the caller.
  if (enabled && (GetStyle() & 0x3) == CBS_DROPDOWNLIST) {
    win::SetTextColor(dc, text);
    win::SetBkColor(dc, back);
    *result = reinterpret_cast<LRESULT>(backBrush_);
    return TRUE;
  }
  *result = 0;
  return FALSE;
}

// ---- CFileOpenCombo ---------------------------------------------------------------------

void CFileOpenCombo::OnPaint() {
  // As in CSlider, the platform paints first and the button is then drawn over its right end.
  Default();
  HDC dc = GetDC(m_hWnd);
  if (!dc) return;
  RECT rc;
  GetClientRect(&rc);
  RECT b{rc.right - GetSystemMetrics(SM_CXVSCROLL), rc.top, rc.right, rc.bottom};
  FillSolidRect(dc, b, 0x937952);
  HGDIOBJ of = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, 0x00EADFCB);
  RECT t = b;
  win::DrawText(dc, "...", &t, DT_CENTER | DT_BOTTOM | DT_SINGLELINE);
  Draw3dRect(dc, b, 0xFFFFFF, 0x000000);
  RECT inner = b;
  InflateRect(&inner, -1, -1);
  // This inner ring has the colour of the fill, so it wipes away any part of the dots that reaches
  // the edge.
  Draw3dRect(dc, inner, 0x937952, 0x937952);
  SelectObject(dc, of);
  ReleaseDC(m_hWnd, dc);
}

BOOL CFileOpenCombo::OnEraseBkgnd(HDC hdc) {
  RECT rc;
  GetClientRect(&rc);
  FillSolidRect(hdc, rc,
                SUIGetSysColor(IsWindowEnabled() ? COLOR_WINDOW : COLOR_BTNFACE, kSkinStyle));
  return TRUE;
}

// Works in two steps: the drop-down notification closes the list at once, and the close-up that
// follows brings control back here to open the chooser. Cancelling it, or a mode not handled
// below, leaves the text as it was.
void CFileOpenCombo::OnDropNotify(UINT code) {
  if (code == CBN_DROPDOWN) {
    // No list to show: the chooser opens when the list closes.
    ShowDropDown(FALSE);
    return;
  }
  if (code != CBN_CLOSEUP) return;
  std::string filter;
  // For the extension txt this gives "txt files (*.txt)|*.txt|". Without an extension the filter
  // stays empty.
  if (!extension.empty()) filter = extension + " files (*." + extension + ")|*." + extension + "|";
  std::string text = GetWindowText().substr(0, 255);
  std::string chosen;
  if (mode == kOpenFile || mode == kSaveFile) {
    std::string initial = folder;
    // Adds a separator only where the folder lacks one: C:\data with the text a.txt becomes
    // C:\data\a.txt. An empty folder leaves the text alone.
    if (!initial.empty() && initial.back() != '\\' && initial.back() != '/') initial += "\\";
    initial += text;
    CMultiFileDialog dlg(mode == kOpenFile, extension.empty() ? nullptr : extension.c_str(),
                         initial.c_str(), 0x0088080C, filter.c_str(), m_hWnd);
    if (dlg.DoModal() != 1) return;
    chosen = dlg.Paths().front();
  } else if (mode == kChooseFolder) {
    std::string title = LoadString(ThisModule(), 61223);
    chosen = BrowseForFolder(m_hWnd, text.c_str(), title.c_str());
    if (chosen.empty()) return;
  } else {
    return;
  }
  // The chosen path is no edit of the user's: the parent hears of it once, below.
  setting_text_ = true;
  SetWindowText(chosen);
  // Cleared before the message below, because OnChildNotify drops edit changes while it is set and
  // would drop this one too if the parent passes it back.
  setting_text_ = false;
  if (HWND parent = win::GetParent(m_hWnd))
    win::SendMessage(parent, WM_COMMAND, MAKEWPARAM(unsigned(GetDlgCtrlID()), CBN_EDITCHANGE),
                     reinterpret_cast<LPARAM>(m_hWnd));
}

BOOL CFileOpenCombo::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (msg == WM_COMMAND && setting_text_ &&
      (HIWORD(wParam) == CBN_EDITCHANGE || HIWORD(wParam) == CBN_EDITUPDATE)) {
    *result = 0;
    return TRUE;
  }
  // By default the combo takes its own drop notifications and the parent's handling is skipped.
  // With ownerForwardsDrops set they go the usual way, and the owner may send them back through
  // OnCommand.
  if (msg == WM_COMMAND && !ownerForwardsDrops &&
      (HIWORD(wParam) == CBN_DROPDOWN || HIWORD(wParam) == CBN_CLOSEUP)) {
    OnDropNotify(HIWORD(wParam));
    *result = 0;
    return TRUE;
  }
  return CComboBox::OnChildNotify(msg, wParam, lParam, result);
}

BOOL CFileOpenCombo::OnCommand(WPARAM wParam, LPARAM lParam) {
  // The owner passed a drop notification back to the combo.
  if (reinterpret_cast<HWND>(lParam) == m_hWnd &&
      (HIWORD(wParam) == CBN_DROPDOWN || HIWORD(wParam) == CBN_CLOSEUP)) {
    OnDropNotify(HIWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

BOOL CFileOpenCombo::PreTranslateMessage(MSG* msg) {
  // Up and down never change the combo's text: the parent's handling gets them instead.
  if ((msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) &&
      (msg->wParam == VK_UP || msg->wParam == VK_DOWN)) {
    CWnd* parent = GetParent();
    if (parent) parent->PreTranslateMessage(msg);
    // TRUE whatever the parent answers, and also without a parent, so the key never gets through
    // to the combo.
    return TRUE;
  }
  return FALSE;
}

// ---- CStaticExSp ------------------------------------------------------------------------

namespace {
// The class has no drawing of its own, so what the control shows comes from the handlers of
// CStaticExSp. DefWindowProc keeps the window text but no font, which is why OnPaint selects font_
// itself.
LRESULT StaticClassProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return win::DefWindowProc(h, msg, wp, lp);
}
}  // namespace

BOOL CStaticExSp::RegisterClass() {
  WNDCLASS existing;
  // Makes repeated calls harmless: once the class is known, registering it again would fail.
  if (GetClassInfo(nullptr, kClassName, &existing)) return TRUE;
  // Static because the class goes on using the brush for as long as it is registered. It must not
  // be deleted along with a control.
  static HBRUSH face = CreateSolidBrush(SUIGetSysColor(COLOR_BTNFACE, kSkinStyle));
  WNDCLASS wc;
  // The redraw flags repaint the whole control on a resize, which it needs because its text is
  // centred vertically and shortened to fit the width.
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &StaticClassProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = face;
  wc.lpszClassName = kClassName;
  return win::RegisterClass(wc) != 0;
}

CStaticExSp::~CStaticExSp() {
  if (font_) DeleteObject(font_);
  if (backBrush_) DeleteObject(backBrush_);
}

BOOL CStaticExSp::Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  if (!RegisterClass()) return FALSE;
  return CWnd::Create(kClassName, text, style, rect, parent, id);
}

// Builds the font and brush from weight and backColour, so set those before the window is created
// or attached. False means that the brush failed; a failed font is let through, and OnPaint then
// uses the stock font.
bool CStaticExSp::SetUp() {
  if (font_) DeleteObject(font_);
  LOGFONT lf;
  GetObject(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
  lf.lfWeight = weight;
  font_ = CreateFontIndirect(lf);
  SetFont(font_, TRUE);
  if (backBrush_) DeleteObject(backBrush_);
  backBrush_ = nullptr;
  if (backColour != kNoColour) {
    backBrush_ = CreateSolidBrush(backColour);
    if (!backBrush_) return false;
  }
  return true;
}

int CStaticExSp::OnCreate(CREATESTRUCT* cs) {
  if (CStatic::OnCreate(cs) < 0) return -1;
  // Returning -1 makes the window's creation fail, so a created control has its brush if it asked
  // for one.
  return SetUp() ? 0 : -1;
}
void CStaticExSp::PreSubclassWindow() {
  SetUp();
}

// Replaces the colour and the brush together, so that OnPaint and OnChildNotify agree. This member
// hides the GDI function of the same name, which is why that one is called as win::SetBkColor in
// this class.
BOOL CStaticExSp::SetBkColor(COLORREF colour) {
  backColour = colour;
  if (backBrush_) DeleteObject(backBrush_);
  backBrush_ = nullptr;
  if (colour != kNoColour) {
    backBrush_ = CreateSolidBrush(colour);
    if (!backBrush_) return FALSE;
  }
  Invalidate(TRUE);
  return TRUE;
}

void CStaticExSp::OnPaint() {
  CPaintDC dc(this);
  RECT rc;
  GetClientRect(&rc);
  if (backColour != kNoColour) dc.FillSolidRect(rc, backColour);
  HGDIOBJ of = dc.SelectObject(font_ ? font_ : GetStockObject(DEFAULT_GUI_FONT));
  dc.SetBkMode(TRANSPARENT);
  // A disabled control takes the shadow colour even if it has a textColour. With kNoColour the DC
  // keeps its own text colour.
  COLORREF text = IsWindowEnabled() ? textColour : SUIGetSysColor(COLOR_BTNSHADOW, kSkinStyle);
  if (text != kNoColour) dc.SetTextColor(text);
  dc.DrawText(GetWindowText(), &rc, DT_SINGLELINE | DT_VCENTER | DT_PATH_ELLIPSIS);
  dc.SelectObject(of);
}

BOOL CStaticExSp::OnEraseBkgnd(HDC hdc) {
  RECT rc;
  GetClientRect(&rc);
  if (backColour != kNoColour) FillSolidRect(hdc, rc, backColour);
  // TRUE even when nothing was filled: with kNoColour the class brush is not used either, and what
  // lies under the control stays visible.
  return TRUE;
}

void CStaticExSp::OnDestroy() {
  CStatic::OnDestroy();
  if (font_) DeleteObject(font_);
  // Cleared so that the destructor does not delete the font a second time. The brush stays until
  // then.
  font_ = nullptr;
}

BOOL CStaticExSp::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (!IsCtlColor(msg)) return CStatic::OnChildNotify(msg, wParam, lParam, result);
  HDC dc = reinterpret_cast<HDC>(wParam);
  if (textColour != kNoColour) win::SetTextColor(dc, textColour);
  if (backColour != kNoColour) win::SetBkColor(dc, backColour);
  *result = reinterpret_cast<LRESULT>(backBrush_);
  return backBrush_ != nullptr;
}

// ---- CReadonlyEdit ----------------------------------------------------------------------

CReadonlyEdit::~CReadonlyEdit() {
  if (backBrush_) DeleteObject(backBrush_);
}

void CReadonlyEdit::SetUp(HDC measure_dc) {
  if (backBrush_) DeleteObject(backBrush_);
  backBrush_ = backColour != kNoColour ? CreateSolidBrush(backColour) : nullptr;
  TEXTMETRIC tm;
  HGDIOBJ of = SelectObject(measure_dc, GetStockObject(DEFAULT_GUI_FONT));
  // If the metrics can't be read, lineHeight keeps its old value. It is measured with the default
  // GUI font, so the count in UpdateScrollBar fits only text shown in that font.
  if (GetTextMetrics(measure_dc, &tm)) lineHeight = tm.tmHeight;
  SelectObject(measure_dc, of);
}

int CReadonlyEdit::OnCreate(CREATESTRUCT* cs) {
  int r = CEdit::OnCreate(cs);
  // The client DC needs a window, so it is taken only after the base has handled the creation.
  CClientDC dc(this);
  SetUp(dc);
  return r;
}
void CReadonlyEdit::PreSubclassWindow() {
  CClientDC dc(this);
  SetUp(dc);
}

void CReadonlyEdit::UpdateScrollBar() {
  // Also keeps the division below from running with a zero height before SetUp has measured the
  // font.
  if (lineHeight <= 0 || !m_hWnd) return;
  RECT rc;
  GetClientRect(&rc);
  int lines = int(SendMessage(EM_GETLINECOUNT));
  // Partly visible lines don't count: with a client height of 60 and lines of 13, 4 fit, so the
  // bar appears from the fifth line on.
  bool show = lines > rc.Height() / lineHeight;
  if (show != scrollShown_) {
    // Stored before the call, because showing the bar changes the client area and can come back
    // here through OnSize. The nested call then finds the state already set and stops.
    scrollShown_ = show;
    ShowScrollBar(m_hWnd, SB_VERT, show);
  }
}

// Set the text through here and not with SetWindowText alone, or the scroll bar keeps the state of
// the old text. Null clears the box.
void CReadonlyEdit::SetText(const char* text) {
  SetWindowText(text ? text : "");
  UpdateScrollBar();
}

void CReadonlyEdit::OnSize(UINT type, int cx, int cy) {
  CEdit::OnSize(type, cx, cy);
  UpdateScrollBar();
}

void CReadonlyEdit::OnSetFocus(HWND old) {
  CEdit::OnSetFocus(old);
}

LRESULT CReadonlyEdit::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CHAR:
      return 0;  // nothing typed reaches the text
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
      SetCursor(LoadCursor(nullptr, IDC_ARROW));
      // Since the base never sees the press, a click doesn't give the box the focus either.
      return 0;  // no caret placed, nothing selected
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      SetCursor(LoadCursor(nullptr, IDC_ARROW));
      // Unlike the presses, these go on to the base after the arrow is set.
      break;
  }
  return CEdit::WindowProc(msg, wParam, lParam);
}

BOOL CReadonlyEdit::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (msg == WM_COMMAND) {
    // Codes other than the three below, such as EN_KILLFOCUS, take the usual way through the base.
    UINT code = HIWORD(wParam);
    // The box's own changes are no edits: the parent never hears of them.
    if (code == EN_CHANGE || code == EN_UPDATE || code == EN_SETFOCUS) {
      *result = 0;
      return TRUE;
    }
  }
  if (IsCtlColor(msg)) {
    HDC dc = reinterpret_cast<HDC>(wParam);
    if (textColour != kNoColour) win::SetTextColor(dc, textColour);
    if (backColour != kNoColour) win::SetBkColor(dc, backColour);
    *result = reinterpret_cast<LRESULT>(backBrush_);
    // Without a brush the answer is FALSE, although the colours chosen above are already set in
    // the DC.
    return backBrush_ != nullptr;
  }
  return CEdit::OnChildNotify(msg, wParam, lParam, result);
}

}  // namespace tv3pages
