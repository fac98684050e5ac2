// The drawing context: pens, brushes, fonts, text, bitmaps, regions and blits, drawn with Cairo
// (text laid out with Pango). Coordinates are whole pixels; shapes are drawn without
// anti-aliasing so that lines and fills land on exact pixels.
#pragma once

#include <string>
#include <string_view>

#include "win/types.h"

namespace win {

// BeginPaint fills this record and EndPaint takes the same one back, so it has to stay alive and
// unchanged for the whole paint. rcPaint has no initializer here, so its starting value is
// whatever RECT gives itself.
struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = FALSE;
  RECT rcPaint;
};

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
HDC GetDC(HWND hwnd);
HDC GetWindowDC(HWND hwnd);
// Undoes GetDC and GetWindowDC and needs the window as well as the context. A context from
// BeginPaint goes back through EndPaint instead, and one from CreateCompatibleDC through DeleteDC.
int ReleaseDC(HWND hwnd, HDC hdc);
HWND WindowFromDC(HDC hdc);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
int SaveDC(HDC hdc);
// Takes the number that an earlier SaveDC returned, so keep that number when saves are nested.
BOOL RestoreDC(HDC hdc, int saved);

// System colours.
inline constexpr int COLOR_SCROLLBAR = 0;
// The COLOR_ values are indexes for GetSysColor and GetSysColorBrush, not colours. The numbering
// has gaps: 10, 11 and 19 have no name here, so a loop from 0 to 24 meets indexes without a
// constant.
inline constexpr int COLOR_BACKGROUND = 1;
inline constexpr int COLOR_ACTIVECAPTION = 2;
inline constexpr int COLOR_INACTIVECAPTION = 3;
inline constexpr int COLOR_MENU = 4;
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWFRAME = 6;
inline constexpr int COLOR_MENUTEXT = 7;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_CAPTIONTEXT = 9;
inline constexpr int COLOR_APPWORKSPACE = 12;
inline constexpr int COLOR_HIGHLIGHT = 13;
inline constexpr int COLOR_HIGHLIGHTTEXT = 14;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_BTNSHADOW = 16;
inline constexpr int COLOR_GRAYTEXT = 17;
inline constexpr int COLOR_BTNTEXT = 18;
inline constexpr int COLOR_BTNHIGHLIGHT = 20;
inline constexpr int COLOR_3DDKSHADOW = 21;
inline constexpr int COLOR_3DLIGHT = 22;
inline constexpr int COLOR_INFOTEXT = 23;
inline constexpr int COLOR_INFOBK = 24;
// Same index as COLOR_BTNFACE (15); a switch that lists both as cases will not compile.
inline constexpr int COLOR_3DFACE = COLOR_BTNFACE;
COLORREF GetSysColor(int index);
// Takes the same index as GetSysColor. By GDI convention the system owns this brush, so callers do
// not delete it.
HBRUSH GetSysColorBrush(int index);

// Stock objects.
inline constexpr int WHITE_BRUSH = 0;
inline constexpr int LTGRAY_BRUSH = 1;
inline constexpr int GRAY_BRUSH = 2;
inline constexpr int DKGRAY_BRUSH = 3;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int HOLLOW_BRUSH = NULL_BRUSH;
// Brushes, pens and fonts share one run of numbers, so the index alone decides which kind of
// object GetStockObject returns: 0 to 5 are brushes, 6 to 8 pens, and 12, 13 and 17 fonts.
inline constexpr int WHITE_PEN = 6;
inline constexpr int BLACK_PEN = 7;
inline constexpr int NULL_PEN = 8;
inline constexpr int ANSI_VAR_FONT = 12;
inline constexpr int SYSTEM_FONT = 13;
inline constexpr int DEFAULT_GUI_FONT = 17;
HGDIOBJ GetStockObject(int index);

inline constexpr int PS_SOLID = 0;
inline constexpr int PS_DASH = 1;
inline constexpr int PS_DOT = 2;
inline constexpr int PS_NULL = 5;
// The caller owns the new pen and frees it with DeleteObject, after selecting another pen into any
// context that still holds it. The same goes for brushes, fonts and bitmaps made by the Create
// functions.
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);

inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;
struct LOGFONT {
  LONG lfHeight = 0;  // negative: character height in pixels
  LONG lfWidth = 0;
  LONG lfEscapement = 0;
  LONG lfOrientation = 0;
  // The one field whose default is not zero. Clearing the record with memset would replace 400 by
  // 0 and lose the normal weight.
  LONG lfWeight = FW_NORMAL;
  BYTE lfItalic = 0;
  BYTE lfUnderline = 0;
  BYTE lfStrikeOut = 0;
  BYTE lfCharSet = 0;
  BYTE lfOutPrecision = 0;
  BYTE lfClipPrecision = 0;
  BYTE lfQuality = 0;
  BYTE lfPitchAndFamily = 0;
  // Room for 31 characters and the closing NUL. The array starts zeroed, so copying at most 31
  // characters leaves it terminated.
  char lfFaceName[32] = {};
};
HFONT CreateFontIndirect(const LOGFONT& lf);
// The arguments come in the same order as the fields of LOGFONT, from height to face name. The
// flags are DWORD here but BYTE in the record.
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strike, DWORD charset, DWORD out_precision,
                 DWORD clip_precision, DWORD quality, DWORD pitch_family, const char* face);
// The output is untyped, so size must be that of the record matching the object, such as
// sizeof(BITMAP) for a bitmap or sizeof(LOGFONT) for a font.
int GetObject(HGDIOBJ obj, int size, void* out);

HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// 32-bit top-down bitmap; pixels are 0x00RRGGBB words, the row stride cx*4 bytes.
HBITMAP CreateBitmap32(int cx, int cy, const uint32_t* pixels);
// Bitmap read from a PNG file; null when it cannot be read.
HBITMAP LoadBitmapFromPng(const std::string& path);
// Resource bitmaps by number, per module.
void RegisterBitmapResource(HINSTANCE instance, int id, HBITMAP bitmap);
// RegisterBitmapResource files bitmaps under an int, so by the Win32 habit name carries that
// number cast to a pointer. Do not treat it as readable text without checking.
HBITMAP LoadBitmap(HINSTANCE instance, const char* name);
// The defaults describe one plane of 32 bits per pixel. At that depth a row takes four bytes per
// pixel, so a bitmap 10 wide has rows of 40 bytes.
struct BITMAP {
  LONG bmType = 0;
  LONG bmWidth = 0;
  LONG bmHeight = 0;
  LONG bmWidthBytes = 0;
  WORD bmPlanes = 1;
  WORD bmBitsPixel = 32;
  void* bmBits = nullptr;
};

// Returns the object that was selected before. Keep it and select it back before deleting the new
// one, since an object should not be deleted while a context still uses it.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
BOOL DeleteObject(HGDIOBJ obj);
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
inline constexpr UINT OBJ_PEN = 1;
inline constexpr UINT OBJ_BRUSH = 2;
inline constexpr UINT OBJ_FONT = 6;
inline constexpr UINT OBJ_BITMAP = 7;

// Returns the former colour, which lets a drawing routine put it back when done. SetBkColor and
// SetBkMode work the same way.
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF GetBkColor(HDC hdc);
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
int SetBkMode(HDC hdc, int mode);

BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* old);
BOOL GetViewportOrgEx(HDC hdc, POINT* out);
// Moves the origin relative to where it is, while SetViewportOrgEx replaces it. From (10, 5), an
// offset of (3, -2) gives (13, 3).
BOOL OffsetViewportOrgEx(HDC hdc, int dx, int dy, POINT* old);

BOOL MoveToEx(HDC hdc, int x, int y, POINT* old);
// Starts at the context's current position, set by MoveToEx or by the previous LineTo, so
// consecutive calls draw a connected path.
BOOL LineTo(HDC hdc, int x, int y);
// No colours are passed: the outline comes from the pen selected in the context and the inside
// from its brush. FillRect and FrameRect take their brush as an argument instead.
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int w, int h);
BOOL Polygon(HDC hdc, const POINT* points, int count);
BOOL Polyline(HDC hdc, const POINT* points, int count);
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush);
BOOL InvertRect(HDC hdc, const RECT* rect);
void FillSolidRect(HDC hdc, const RECT& rect, COLORREF color);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hdc, int x, int y);

// Edges, focus rectangles and the parts of standard controls.
inline constexpr UINT BDR_RAISEDOUTER = 0x0001;
inline constexpr UINT BDR_SUNKENOUTER = 0x0002;
inline constexpr UINT BDR_RAISEDINNER = 0x0004;
inline constexpr UINT BDR_SUNKENINNER = 0x0008;
// Each edge joins one outer and one inner bit: raised is 0x1 | 0x4 = 0x5, sunken 0x2 | 0x8 = 0xA,
// etched 0x2 | 0x4 = 0x6 and bump 0x1 | 0x8 = 0x9.
inline constexpr UINT EDGE_RAISED = BDR_RAISEDOUTER | BDR_RAISEDINNER;
inline constexpr UINT EDGE_SUNKEN = BDR_SUNKENOUTER | BDR_SUNKENINNER;
inline constexpr UINT EDGE_ETCHED = BDR_SUNKENOUTER | BDR_RAISEDINNER;
inline constexpr UINT EDGE_BUMP = BDR_RAISEDOUTER | BDR_SUNKENINNER;
inline constexpr UINT BF_LEFT = 0x0001;
inline constexpr UINT BF_TOP = 0x0002;
inline constexpr UINT BF_RIGHT = 0x0004;
inline constexpr UINT BF_BOTTOM = 0x0008;
inline constexpr UINT BF_RECT = 0x000F;
inline constexpr UINT BF_ADJUST = 0x2000;
// The rectangle is not const because BF_ADJUST asks for it to be shrunk to the area inside the
// edge.
BOOL DrawEdge(HDC hdc, RECT* rect, UINT edge, UINT flags);
BOOL DrawFocusRect(HDC hdc, const RECT* rect);
void Draw3dRect(HDC hdc, const RECT& rect, COLORREF top_left, COLORREF bottom_right);
inline constexpr UINT DFC_CAPTION = 1;
inline constexpr UINT DFC_MENU = 2;
inline constexpr UINT DFC_SCROLL = 3;
inline constexpr UINT DFC_BUTTON = 4;
// The low DFCS_ values mean something only together with the DFC_ type: 0 is a check box, an up
// arrow or a close button. Compare them as numbers, because 0 cannot be tested as a bit and
// SCROLLCOMBOBOX (5) contains the bit of SCROLLDOWN (1).
inline constexpr UINT DFCS_BUTTONCHECK = 0x0000;
inline constexpr UINT DFCS_BUTTONRADIO = 0x0004;
inline constexpr UINT DFCS_BUTTONPUSH = 0x0010;
inline constexpr UINT DFCS_SCROLLUP = 0x0000;
inline constexpr UINT DFCS_SCROLLDOWN = 0x0001;
inline constexpr UINT DFCS_SCROLLLEFT = 0x0002;
inline constexpr UINT DFCS_SCROLLRIGHT = 0x0003;
inline constexpr UINT DFCS_SCROLLCOMBOBOX = 0x0005;
inline constexpr UINT DFCS_CAPTIONCLOSE = 0x0000;
// From here on the values are separate bits added to the part. A pressed, checked radio button is
// 0x4 | 0x200 | 0x400 = 0x604.
inline constexpr UINT DFCS_INACTIVE = 0x0100;
inline constexpr UINT DFCS_PUSHED = 0x0200;
inline constexpr UINT DFCS_CHECKED = 0x0400;
inline constexpr UINT DFCS_FLAT = 0x4000;
BOOL DrawFrameControl(HDC hdc, RECT* rect, UINT type, UINT state);

// Text.
BOOL TextOut(HDC hdc, int x, int y, std::string_view text);
BOOL GetTextExtentPoint32(HDC hdc, std::string_view text, SIZE* size);
// By GDI convention the height is ascent plus descent, so an ascent of 11 and a descent of 2 give
// 13.
struct TEXTMETRIC {
  LONG tmHeight = 0;
  LONG tmAscent = 0;
  LONG tmDescent = 0;
  LONG tmInternalLeading = 0;
  LONG tmExternalLeading = 0;
  LONG tmAveCharWidth = 0;
  LONG tmMaxCharWidth = 0;
};
BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* tm);
inline constexpr UINT DT_TOP = 0x0000;
// Left and top are zero, so they cannot be tested with &; they apply when no centre, right or
// bottom bit is set.
inline constexpr UINT DT_LEFT = 0x0000;
inline constexpr UINT DT_CENTER = 0x0001;
inline constexpr UINT DT_RIGHT = 0x0002;
// By Win32 rules vertical placement works only with DT_SINGLELINE. Text centred both ways is 0x1 |
// 0x4 | 0x20 = 0x25.
inline constexpr UINT DT_VCENTER = 0x0004;
inline constexpr UINT DT_BOTTOM = 0x0008;
inline constexpr UINT DT_WORDBREAK = 0x0010;
inline constexpr UINT DT_SINGLELINE = 0x0020;
inline constexpr UINT DT_EXPANDTABS = 0x0040;
inline constexpr UINT DT_NOCLIP = 0x0100;
inline constexpr UINT DT_CALCRECT = 0x0400;
inline constexpr UINT DT_NOPREFIX = 0x0800;
inline constexpr UINT DT_EDITCONTROL = 0x2000;
inline constexpr UINT DT_PATH_ELLIPSIS = 0x4000;
inline constexpr UINT DT_END_ELLIPSIS = 0x8000;
inline constexpr UINT DT_WORD_ELLIPSIS = 0x40000;
// Draws text in a rectangle; returns the text height. With DT_CALCRECT only measures and
// sets the rectangle's right and bottom.
int DrawText(HDC hdc, std::string_view text, RECT* rect, UINT format);

// Blits.
inline constexpr DWORD SRCCOPY = 0x00CC0020;
// ORs source into destination, while SRCAND ANDs them. For a destination byte 0xF0 and source
// 0x3C, SRCPAINT gives 0xFC and SRCAND 0x30.
inline constexpr DWORD SRCPAINT = 0x00EE0086;
inline constexpr DWORD SRCAND = 0x008800C6;
inline constexpr DWORD PATCOPY = 0x00F00021;
inline constexpr DWORD BLACKNESS = 0x00000042;
inline constexpr DWORD WHITENESS = 0x00FF0062;
BOOL BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, DWORD rop);
BOOL StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int scx, int scy,
                DWORD rop);
// Blit leaving out the pixels of one colour.
BOOL TransparentBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int scx,
                    int scy, COLORREF transparent);
// Bitmap pixels (0x00RRGGBB, top-down) for code that works on them directly.
bool GetBitmapPixels(HBITMAP bitmap, int* cx, int* cy, std::basic_string<uint32_t>* pixels);

// Icons: a picture with a clear ground. The pixels are 0xAARRGGBB words, top-down; alpha 0 is
// clear, any other alpha opaque. An icon is drawn at its own size and destroyed by its owner.
HICON CreateIconFromPixels(int cx, int cy, const uint32_t* pixels);
BOOL DrawIcon(HDC hdc, int x, int y, HICON icon);
BOOL DestroyIcon(HICON icon);

// Regions (unions of rectangles).
HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* rect);
inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_XOR = 3;
inline constexpr int RGN_DIFF = 4;
inline constexpr int RGN_COPY = 5;
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
inline constexpr int COMPLEXREGION = 3;
inline constexpr int RGN_ERROR = 0;
// dst must already exist, as it receives the result. For spans 0 to 10 and 5 to 15, RGN_AND gives
// 5 to 10, RGN_OR 0 to 15, RGN_DIFF 0 to 5, and RGN_XOR both 0 to 5 and 10 to 15.
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode);
int OffsetRgn(HRGN rgn, int dx, int dy);
BOOL PtInRegion(HRGN rgn, int x, int y);
int GetRgnBox(HRGN rgn, RECT* rect);
BOOL FillRgn(HDC hdc, HRGN rgn, HBRUSH brush);
int SelectClipRgn(HDC hdc, HRGN rgn);
// Cuts the rectangle out of the clip area, whereas IntersectClipRect keeps only what lies inside
// it. Both narrow the current clip, so use SaveDC and RestoreDC to get the earlier one back.
int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom);
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
int GetClipBox(HDC hdc, RECT* rect);

// Rectangle helpers.
BOOL SetRect(RECT* rect, int left, int top, int right, int bottom);
BOOL SetRectEmpty(RECT* rect);
BOOL IsRectEmpty(const RECT* rect);
// Moves every side outward, so the size changes by twice the amount: (10, 10, 20, 20) inflated by
// 2 becomes (8, 8, 22, 22). Negative amounts shrink it.
BOOL InflateRect(RECT* rect, int dx, int dy);
BOOL OffsetRect(RECT* rect, int dx, int dy);
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b);
// Gives the smallest rectangle around both, which can cover area that neither has, unlike
// combining regions with RGN_OR.
BOOL UnionRect(RECT* out, const RECT* a, const RECT* b);
BOOL PtInRect(const RECT* rect, POINT pt);
BOOL EqualRect(const RECT* a, const RECT* b);

}  // namespace win
