// The drawing context over Cairo: every window DC draws straight into its top-level window's
// surface, translated to the window's client origin and clipped to what the window shows.
// Shapes are drawn without anti-aliasing so that a one-pixel line is one pixel, as the owner-
// drawn controls expect; text is laid out by Pango.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "internal.h"

namespace win {
namespace detail {

namespace {

// Guards the membership of the set below and nothing more: the fields of a GdiObject are read and
// written without it. Track, ToGdi and DeleteObject each hold it just for their one operation on
// the set.
std::mutex g_gdi_mutex;
// The addresses of the objects that are alive. ToGdi looks a handle up here before anything is
// read through it, so a pointer that isn't in the set is not dereferenced. The set is allocated
// once and not freed, so it can still be used while static objects are destroyed at exit.
std::set<const GdiObject*>& Live() {
  static auto* s = new std::set<const GdiObject*>;
  return *s;
}

// A handle is the object's own address. Each new object has to pass through here, since ToGdi
// answers null for an address that was not entered.
HGDIOBJ Track(GdiObject* o) {
  std::lock_guard lock(g_gdi_mutex);
  Live().insert(o);
  return reinterpret_cast<HGDIOBJ>(o);
}

// The position in this table is the colour's index, which GetSysColor, GetSysColorBrush and class
// backgrounds all rely on. An entry put in or taken out in the middle would shift the meaning of
// those after it.
const COLORREF kSysColors[] = {
    RGB(200, 200, 200),  // scroll bar
    RGB(58, 110, 165),   // background
    RGB(10, 36, 106),    // active caption
    RGB(128, 128, 128),  // inactive caption
    RGB(240, 240, 240),  // menu
    RGB(255, 255, 255),  // window
    RGB(0, 0, 0),        // window frame
    RGB(0, 0, 0),        // menu text
    RGB(0, 0, 0),        // window text
    RGB(255, 255, 255),  // caption text
    RGB(212, 208, 200),  // active border
    RGB(212, 208, 200),  // inactive border
    RGB(128, 128, 128),  // app workspace
    RGB(10, 36, 106),    // highlight
    RGB(255, 255, 255),  // highlight text
    RGB(212, 208, 200),  // button face
    RGB(128, 128, 128),  // button shadow
    RGB(128, 128, 128),  // gray text
    RGB(0, 0, 0),        // button text
    RGB(212, 208, 200),  // inactive caption text
    RGB(255, 255, 255),  // button highlight
    RGB(64, 64, 64),     // 3D dark shadow
    RGB(212, 208, 200),  // 3D light
    RGB(0, 0, 0),        // info text
    RGB(255, 255, 225),  // info background
};
// It is also the bound in ToGdi between a colour number and a pointer: with 25 entries the handle
// values 1 to 25 are colours.
constexpr int kSysColorCount = int(sizeof(kSysColors) / sizeof(kSysColors[0]));

void SetColor(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// A font's size in pixels: a negative height is the characters' own, a positive one the
// cell's.
int PixelSize(const LOGFONT& lf) {
  // For example -13 gives 13, 20 gives 20 * 4 / 5 = 16 and 0 gives the default of 11. A height of
  // 1 divides down to 0, which the next line lifts to 1.
  const int px = lf.lfHeight < 0 ? -lf.lfHeight : (lf.lfHeight > 0 ? lf.lfHeight * 4 / 5 : 11);
  return std::max(1, px);
}

// The caller owns the description; here it is stored in GdiObject::desc and freed by the
// destructor. The absolute size is in device pixels, so Pango does not scale it by the screen's
// resolution as it would a size in points.
PangoFontDescription* MakeDesc(const LOGFONT& lf) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, lf.lfFaceName[0] ? lf.lfFaceName : "Sans");
  pango_font_description_set_absolute_size(d, PixelSize(lf) * double(PANGO_SCALE));
  // A weight of 0 means "not given" and becomes the normal 400; others are held within 100 to
  // 1000, the range Pango works with.
  pango_font_description_set_weight(
      d, PangoWeight(std::clamp<int>(lf.lfWeight ? lf.lfWeight : 400, 100, 1000)));
  pango_font_description_set_style(d, lf.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

// The stock mark makes DeleteObject refuse the object, so programs may delete these handles
// without harm to later users. The same goes for the pens and fonts below.
GdiObject* MakeStockBrush(COLORREF c, bool null_brush = false) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Brush;
  o->stock = true;
  o->color = c;
  o->null_brush = null_brush;
  Track(o);
  return o;
}

GdiObject* MakeStockPen(COLORREF c, int style) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Pen;
  o->stock = true;
  o->color = c;
  o->pen_style = style;
  Track(o);
  return o;
}

// The height is stored negative so that PixelSize takes px as the size of the characters, without
// the 4/5 of a cell height. The description has to be made here, as MakeLayout uses it without a
// check.
GdiObject* MakeStockFont(int px, const char* face) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Font;
  o->stock = true;
  o->lf.lfHeight = -px;
  std::snprintf(o->lf.lfFaceName, sizeof o->lf.lfFaceName, "%s", face);
  o->desc = MakeDesc(o->lf);
  Track(o);
  return o;
}

// Slots that the constructor does not fill stay null, and GetStockObject passes that null on. The
// size of 20 must agree with the range check there.
struct Stock {
  GdiObject* objs[20] = {};
  GdiObject* sys_brushes[kSysColorCount] = {};
  Stock() {
    objs[WHITE_BRUSH] = MakeStockBrush(RGB(255, 255, 255));
    objs[LTGRAY_BRUSH] = MakeStockBrush(RGB(192, 192, 192));
    objs[GRAY_BRUSH] = MakeStockBrush(RGB(128, 128, 128));
    objs[DKGRAY_BRUSH] = MakeStockBrush(RGB(64, 64, 64));
    objs[BLACK_BRUSH] = MakeStockBrush(RGB(0, 0, 0));
    objs[NULL_BRUSH] = MakeStockBrush(0, true);
    objs[WHITE_PEN] = MakeStockPen(RGB(255, 255, 255), PS_SOLID);
    objs[BLACK_PEN] = MakeStockPen(RGB(0, 0, 0), PS_SOLID);
    objs[NULL_PEN] = MakeStockPen(0, PS_NULL);
    objs[ANSI_VAR_FONT] = MakeStockFont(11, "Sans");
    objs[SYSTEM_FONT] = MakeStockFont(13, "Sans");
    objs[DEFAULT_GUI_FONT] = MakeStockFont(11, "Sans");
    for (int i = 0; i < kSysColorCount; ++i) sys_brushes[i] = MakeStockBrush(kSysColors[i]);
  }
};
// Built on first use and kept to the end of the process, so a stock handle stays valid once it is
// given out. The constructor may not call GetStockObject or ToGdi with a colour number, as both
// come back here while the static is still being built.
Stock& S() {
  static Stock* s = new Stock;
  return *s;
}

// One set of options for measuring and for drawing, as both go through MakeLayout; a size measured
// beforehand then fits the text drawn later. With metric hinting off, character advances keep
// their fractions instead of being rounded to whole pixels.
cairo_font_options_t* FontOptions() {
  static cairo_font_options_t* o = [] {
    cairo_font_options_t* f = cairo_font_options_create();
    cairo_font_options_set_antialias(f, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(f, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(f, CAIRO_HINT_METRICS_OFF);
    return f;
  }();
  return o;
}

}  // namespace

// The object owns these three. Cairo surfaces are counted by reference, so a DC whose cairo
// context was made on this bitmap keeps the pixels alive until that context is destroyed.
GdiObject::~GdiObject() {
  if (desc) pango_font_description_free(desc);
  if (bitmap) cairo_surface_destroy(bitmap);
  if (rgn) cairo_region_destroy(rgn);
}

// Gives null for a null handle and for one that is not in the live set. A small number is a system
// colour: 6 stands for index 5, the window colour. The lock is let go before the pointer is
// returned, so the caller must see to it that no other thread deletes the object while it is in
// use.
GdiObject* ToGdi(HGDIOBJ h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (!v) return nullptr;
  // Class backgrounds name a system colour as (index + 1).
  if (v <= uintptr_t(kSysColorCount)) return S().sys_brushes[v - 1];
  auto* o = reinterpret_cast<GdiObject*>(h);
  std::lock_guard lock(g_gdi_mutex);
  return Live().count(o) ? o : nullptr;
}

// Unlike ToGdi this is a plain cast with no lookup. Callers can test for null alone, so an HDC
// must come from one of the functions here that make one and must not be used after DeleteDC or
// ReleaseDC.
Dc* ToDc(HDC hdc) {
  return reinterpret_cast<Dc*>(hdc);
}

// The window keeps only a handle, and its font may have been deleted since; the lookup catches
// that and the default font takes its place.
HFONT WindowFont(HWND hwnd) {
  Window* w = Get(hwnd);
  if (w && w->font && ToGdi(w->font)) return w->font;
  return GetStockObject(DEFAULT_GUI_FONT);
}

// The surface is lent: the bitmap object goes on owning it, so the caller must not destroy it.
// Null for a handle that isn't a live bitmap.
cairo_surface_t* BitmapSurface(HBITMAP bmp) {
  GdiObject* o = ToGdi(bmp);
  return o && o->kind == GdiObject::Bitmap ? o->bitmap : nullptr;
}

// Rebuilds the cairo clip and translation from the Dc's fields. It has to run after each change of
// origin, viewport, base_clip, user_clip or cr, or drawing goes on with the old values. What shows
// is the overlap of the base clip, set by the window, and the user clip, set by the program; with
// neither, drawing is not clipped.
void ApplyClip(Dc* dc) {
  if (!dc->cr) return;
  // A cairo clip can only be made smaller, so the old one is dropped first. The matrix goes back
  // to identity because both regions are in surface coordinates; the translation may only come
  // after the clip is set.
  cairo_reset_clip(dc->cr);
  cairo_identity_matrix(dc->cr);
  cairo_region_t* eff = nullptr;
  if (dc->base_clip) eff = cairo_region_copy(dc->base_clip);
  if (dc->user_clip) {
    if (eff)
      cairo_region_intersect(eff, dc->user_clip);
    else
      eff = cairo_region_copy(dc->user_clip);
  }
  if (eff) {
    int n = cairo_region_num_rectangles(eff);
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(eff, i, &r);
      cairo_rectangle(dc->cr, r.x, r.y, r.width, r.height);
    }
    // An empty region means that nothing may be drawn, which is different from no region at all.
    // The rectangle without area gives a clip that lets nothing through.
    if (n == 0) cairo_rectangle(dc->cr, 0, 0, 0, 0);
    cairo_clip(dc->cr);
    cairo_region_destroy(eff);
  }
  // From here a logical point is moved by origin and viewport: with origin (10, 20) and viewport
  // (5, 0) the point (0, 0) falls on surface pixel (15, 20).
  cairo_translate(dc->cr, dc->origin.x + dc->viewport.x, dc->origin.y + dc->viewport.y);
  cairo_set_antialias(dc->cr, CAIRO_ANTIALIAS_NONE);
}

namespace {
// The surface is borrowed, though the cairo context holds a reference of its own. A null surface
// leaves cr null, which the drawing functions test for. The caller still has to run ApplyClip once
// the other fields are set.
Dc* NewDc(cairo_surface_t* surface) {
  auto* dc = new Dc;
  dc->surface = surface;
  if (surface) dc->cr = cairo_create(surface);
  dc->pen = GetStockObject(BLACK_PEN);
  dc->brush = GetStockObject(WHITE_BRUSH);
  dc->font = GetStockObject(DEFAULT_GUI_FONT);
  return dc;
}
}  // namespace

// The DC draws into the surface of the window's root, so it needs a root with top-level data and
// gives null otherwise. With include_nc it covers the frame too, and clip_client is then not used.
// The clip region is copied, so the caller keeps its own. The DC is to be given back through
// ReleaseDC.
HDC MakeWindowDc(Window* w, cairo_region_t* clip_client, bool include_nc) {
  HWND root = RootOf(w->handle);
  Window* r = Get(root);
  if (!r || !r->top) return nullptr;
  // Must come before the surface pointer is read on the next line.
  EnsureSurface(r);
  Dc* dc = NewDc(r->top->surface);
  dc->hwnd = w->handle;
  dc->window_dc = include_nc;
  POINT o = ClientOriginInTop(w);
  if (include_nc) {
    // Moves the origin from the client corner to the window's corner: with the client at (104,
    // 123) and insets of 4 and 23 it becomes (100, 100).
    RECT in = NcInsets(w);
    o.x -= in.left;
    o.y -= in.top;
    cairo_rectangle_int_t wr{o.x, o.y, std::max(0, int(w->rect.Width())),
                             std::max(0, int(w->rect.Height()))};
    dc->base_clip = cairo_region_create_rectangle(&wr);
    // Only what the ancestors leave visible.
    for (Window* a = w->parent ? Get(w->parent) : nullptr; a;
         a = a->parent ? Get(a->parent) : nullptr) {
      cairo_region_t* ar = VisibleClientRegion(a, false);
      cairo_region_intersect(dc->base_clip, ar);
      cairo_region_destroy(ar);
    }
  } else {
    dc->base_clip = VisibleClientRegion(w);
    if (clip_client) {
      cairo_region_t* c = cairo_region_copy(clip_client);
      // The caller's region is in client coordinates and base_clip in those of the surface, so the
      // copy is moved by the client origin before the two are intersected.
      cairo_region_translate(c, o.x, o.y);
      cairo_region_intersect(dc->base_clip, c);
      cairo_region_destroy(c);
    }
  }
  dc->origin = o;
  dc->font = WindowFont(w->handle);
  ApplyClip(dc);
  return reinterpret_cast<HDC>(dc);
}

// The caller must release the layout with g_object_unref. The DC must have a cairo context, which
// the callers check first. Text is taken as UTF-8 with its length in bytes, so the view needs no
// closing zero.
PangoLayout* MakeLayout(HDC hdc, std::string_view text) {
  Dc* dc = ToDc(hdc);
  PangoLayout* layout = pango_cairo_create_layout(dc->cr);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), FontOptions());
  // The options were set on the context after the layout had been made from it; this call makes
  // the layout take them up.
  pango_layout_context_changed(layout);
  GdiObject* f = ToGdi(dc->font);
  // A font deleted while it is still selected is no longer found, and the default stands in for
  // it.
  if (!f || f->kind != GdiObject::Font) f = ToGdi(GetStockObject(DEFAULT_GUI_FONT));
  pango_layout_set_font_description(layout, f->desc);
  if (f->lf.lfUnderline || f->lf.lfStrikeOut) {
    PangoAttrList* attrs = pango_attr_list_new();
    if (f->lf.lfUnderline)
      pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (f->lf.lfStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout, text.data(), int(text.size()));
  return layout;
}

namespace {
// The windows whose paint runs on this thread, innermost last: what a paint draws into a
// memory DC is counted as that window's.
thread_local std::vector<HWND> t_painting;

// From client coordinates to those of the top-level window's surface, in which the recorded texts
// of a window are kept.
RECT InSurface(const Window* w, RECT r) {
  const POINT o = ClientOriginInTop(w);
  return {r.left + o.x, r.top + o.y, r.right + o.x, r.bottom + o.y};
}
}  // namespace

// Drops the recorded texts that the coming paint will replace and notes the window as the one
// being painted. PaintEnds must follow, or later text without a window of its own would be counted
// as this window's.
void PaintBegins(Window* w, const RECT& client_rect) {
  const RECT r = InSurface(w, client_rect);
  // Two rectangles overlap here only if they share pixels: a text that ends at x = 50 is kept when
  // the painted area starts at 50.
  std::erase_if(w->painted, [&r](const PaintedText& t) {
    return t.rect.left < r.right && r.left < t.rect.right && t.rect.top < r.bottom &&
           r.top < t.rect.bottom;
  });
  t_painting.push_back(w->handle);
}

void PaintEnds(Window* w) {
  if (!w) return;
  // Searches from the back, so that with nested paints of one window the innermost entry goes. The
  // base of a reverse iterator lies one element further on; stepping once before base() gives the
  // found element itself.
  if (auto it = std::find(t_painting.rbegin(), t_painting.rend(), w->handle);
      it != t_painting.rend())
    t_painting.erase(std::next(it).base());
}

// Keeps the text that was drawn and where, next to the pixels. The rectangle comes in logical
// coordinates. A memory DC stores it with its bitmap, from which Blit later carries it to the
// target; a window DC stores it with its window.
void RecordText(Dc* dc, std::string_view text, RECT logical) {
  if (text.empty()) return;
  Window* w = nullptr;
  RECT r{};
  if (dc->memory && dc->bitmap) {
    // Kept with the picture: a copy of it to a window records the text where it lands.
    if (GdiObject* b = ToGdi(dc->bitmap); b && b->kind == GdiObject::Bitmap) {
      const int dx = dc->origin.x + dc->viewport.x, dy = dc->origin.y + dc->viewport.y;
      const RECT at{logical.left + dx, logical.top + dy, logical.right + dx, logical.bottom + dy};
      // New text takes the place of whatever it overlaps in the picture, so the list follows what
      // can still be read there.
      std::erase_if(b->texts, [&at](const PaintedText& t) {
        return t.rect.left < at.right && at.left < t.rect.right && t.rect.top < at.bottom &&
               at.top < t.rect.bottom;
      });
      // At most 256 texts are kept for a picture, and likewise for a window below; the oldest goes
      // first.
      if (b->texts.size() >= 256) b->texts.erase(b->texts.begin());
      b->texts.push_back({std::string(text), at});
      return;
    }
  }
  // This and the branch after it serve DCs that did not store the text with a bitmap. The second
  // is reached by a DC without a window, such as GetDC's scratch one, or by a memory DC whose
  // bitmap has been deleted.
  if (dc->hwnd && !dc->memory) {
    w = Get(dc->hwnd);
    const int dx = dc->origin.x + dc->viewport.x, dy = dc->origin.y + dc->viewport.y;
    r = {logical.left + dx, logical.top + dy, logical.right + dx, logical.bottom + dy};
  } else if (!t_painting.empty()) {
    // Where in the window a memory DC's picture goes is not known here: the whole client.
    w = Get(t_painting.back());
    if (w) {
      RECT c{};
      GetClientRect(w->handle, &c);
      r = InSurface(w, c);
    }
  }
  if (!w) return;
  // The same text at the same corner is already known. Without this, drawing a label again and
  // again would push other texts out of the list.
  for (PaintedText& t : w->painted)
    if (t.text == text && t.rect.left == r.left && t.rect.top == r.top) return;
  if (w->painted.size() >= 256) w->painted.erase(w->painted.begin());
  w->painted.push_back({std::string(text), r});
}

}  // namespace detail

using namespace detail;

COLORREF GetSysColor(int index) {
  return index >= 0 && index < kSysColorCount ? kSysColors[index] : 0;
}

// The brush is a stock object shared by all callers, and DeleteObject leaves it alone.
HBRUSH GetSysColorBrush(int index) {
  return index >= 0 && index < kSysColorCount ? reinterpret_cast<HBRUSH>(S().sys_brushes[index])
                                              : nullptr;
}

HGDIOBJ GetStockObject(int index) {
  if (index < 0 || index >= 20) return nullptr;
  return reinterpret_cast<HGDIOBJ>(S().objs[index]);
}

// A width of 0 or less becomes 1, so a pen can always be used as a line thickness in pixels.
HPEN CreatePen(int style, int width, COLORREF color) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Pen;
  o->pen_style = style;
  o->width = std::max(1, width);
  o->color = color;
  return Track(o);
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Brush;
  o->color = color;
  return Track(o);
}

HFONT CreateFontIndirect(const LOGFONT& lf) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Font;
  o->lf = lf;
  // The caller's structure may hold a name that fills the array with no closing zero, and MakeDesc
  // reads it as a C string.
  o->lf.lfFaceName[sizeof o->lf.lfFaceName - 1] = 0;
  o->desc = MakeDesc(o->lf);
  return Track(o);
}

// Width, escapement, orientation and character set are stored so that GetObject can return them,
// but MakeDesc does not use them: they change nothing in how text looks. The unnamed parameters
// are ignored.
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strike, DWORD charset, DWORD, DWORD, DWORD, DWORD,
                 const char* face) {
  LOGFONT lf;
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight ? weight : FW_NORMAL;
  lf.lfItalic = BYTE(italic != 0);
  lf.lfUnderline = BYTE(underline != 0);
  lf.lfStrikeOut = BYTE(strike != 0);
  lf.lfCharSet = BYTE(charset);
  if (face) std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
  return CreateFontIndirect(lf);
}

// Returns the number of bytes written, or 0 when the buffer is too small or the object is neither
// a font nor a bitmap. For a bitmap bmBits points at the object's own pixels, not at a copy, and
// is good only while the bitmap lives.
int GetObject(HGDIOBJ obj, int size, void* out) {
  GdiObject* o = ToGdi(obj);
  if (!o || !out) return 0;
  if (o->kind == GdiObject::Font && size >= int(sizeof(LOGFONT))) {
    *static_cast<LOGFONT*>(out) = o->lf;
    return int(sizeof(LOGFONT));
  }
  if (o->kind == GdiObject::Bitmap && size >= int(sizeof(BITMAP))) {
    BITMAP b;
    b.bmWidth = cairo_image_surface_get_width(o->bitmap);
    b.bmHeight = cairo_image_surface_get_height(o->bitmap);
    b.bmWidthBytes = cairo_image_surface_get_stride(o->bitmap);
    b.bmBits = cairo_image_surface_get_data(o->bitmap);
    *static_cast<BITMAP*>(out) = b;
    return int(sizeof(BITMAP));
  }
  return 0;
}

namespace {
// Takes over the caller's reference to the surface, which is then released when the bitmap is
// deleted.
HBITMAP WrapSurface(cairo_surface_t* s) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Bitmap;
  o->bitmap = s;
  return Track(o);
}
std::mutex g_bitmap_res_mutex;
// Bitmaps registered under a module and number. The map holds handles, not copies, so a registered
// bitmap has to stay alive for as long as LoadBitmap may be asked for it.
std::map<std::pair<HINSTANCE, int>, HBITMAP>& BitmapResources() {
  static auto* m = new std::map<std::pair<HINSTANCE, int>, HBITMAP>;
  return *m;
}
}  // namespace

// The DC is ignored, as bitmaps have one format here, 32 bits a pixel without alpha. Sizes below 1
// are raised to 1, and a new cairo image starts out black.
HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy) {
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(1, cx), std::max(1, cy));
  return WrapSurface(s);
}

// The pixels are cx * cy values of the form 0x00RRGGBB, top row first and with no gap between
// rows. They are copied, so the caller keeps the array. Without pixels the bitmap stays black.
HBITMAP CreateBitmap32(int cx, int cy, const uint32_t* pixels) {
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(1, cx), std::max(1, cy));
  if (pixels && cx > 0 && cy > 0) {
    // Cairo has to finish its own drawing before the memory is written directly, and to be told
    // afterwards that it changed. Rows are copied one at a time because the surface's stride may
    // be larger than cx * 4.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < cy; ++y)
      std::memcpy(data + size_t(y) * size_t(stride), pixels + size_t(y) * size_t(cx),
                  size_t(cx) * 4);
    cairo_surface_mark_dirty(s);
  }
  return WrapSurface(s);
}

HBITMAP LoadBitmapFromPng(const std::string& path) {
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports a missing or broken file through the status of the surface it returns, not by a
  // null pointer. That error surface is released like any other.
  if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(png);
    return nullptr;
  }
  int cx = cairo_image_surface_get_width(png), cy = cairo_image_surface_get_height(png);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
  cairo_t* cr = cairo_create(s);
  // The target has no alpha, so the picture is laid on white; clear parts of the PNG come out
  // white instead of black.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, png, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(png);
  return WrapSurface(s);
}

// A second bitmap under the same module and number replaces the first in the map without deleting
// it.
void RegisterBitmapResource(HINSTANCE instance, int id, HBITMAP bitmap) {
  std::lock_guard lock(g_bitmap_res_mutex);
  BitmapResources()[{instance, id}] = bitmap;
}

// The name is either a small number in the form of a pointer, looked up among the registered
// bitmaps, or the path of a PNG file. Null when neither gives a picture, which includes a
// registered bitmap that has been deleted since.
HBITMAP LoadBitmap(HINSTANCE instance, const char* name) {
  if (!IS_INTRESOURCE(name)) return LoadBitmapFromPng(name);
  HBITMAP src;
  {
    std::lock_guard lock(g_bitmap_res_mutex);
    auto it = BitmapResources().find({instance, int(reinterpret_cast<uintptr_t>(name))});
    if (it == BitmapResources().end()) return nullptr;
    src = it->second;
  }
  // Every load hands out its own copy, which the caller deletes.
  cairo_surface_t* s = BitmapSurface(src);
  if (!s) return nullptr;
  int cx = cairo_image_surface_get_width(s), cy = cairo_image_surface_get_height(s);
  cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
  cairo_t* cr = cairo_create(copy);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  return WrapSurface(copy);
}

// Each of the three outputs may be null. The pixels come out without gaps, so row y starts at y *
// width whatever the stride. The top byte is masked off because this surface format leaves it
// undefined.
bool GetBitmapPixels(HBITMAP bitmap, int* cx, int* cy, std::basic_string<uint32_t>* pixels) {
  cairo_surface_t* s = BitmapSurface(bitmap);
  if (!s) return false;
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  if (cx) *cx = w;
  if (cy) *cy = h;
  if (pixels) {
    pixels->resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        (*pixels)[size_t(y) * size_t(w) + size_t(x)] =
            reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride))[x] & 0xFFFFFF;
  }
  return true;
}

// Starts a paint: the frame first if it is due, then a DC clipped to the invalid region, then the
// background. EndPaint has to follow, as it takes the window off the list of those being painted
// and frees the DC.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  Window* w = Get(hwnd);
  if (!w || !ps) return nullptr;
  if (w->nc_dirty) DrawNonClient(w);
  // The region is taken out of the window before any drawing, and the erase flag after it.
  // Whatever is invalidated while the paint runs then gathers in a fresh region and is not lost
  // when this one is destroyed.
  cairo_region_t* inv = w->invalid ? w->invalid : cairo_region_create();
  w->invalid = nullptr;
  bool erase = w->erase;
  w->erase = false;
  cairo_rectangle_int_t e;
  cairo_region_get_extents(inv, &e);
  // The bounding box of the region in client coordinates: x = 10 and width 20 give left 10 and
  // right 30.
  ps->rcPaint = {e.x, e.y, e.x + e.width, e.y + e.height};
  PaintBegins(w, ps->rcPaint);
  ps->hdc = MakeWindowDc(w, inv, false);
  cairo_region_destroy(inv);
  ps->fErase = FALSE;
  // The handler answers nonzero when it has filled the background. Zero leaves fErase TRUE, which
  // tells the painting code that it must erase for itself.
  if (erase && ps->hdc)
    ps->fErase = CallProc(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(ps->hdc), 0) ? FALSE : TRUE;
  return ps->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  // Runs ahead of the DC check, since BeginPaint enters the window in the list even when no DC
  // could be made.
  PaintEnds(Get(hwnd));
  if (!ps || !ps->hdc) return FALSE;
  ReleaseDC(hwnd, ps->hdc);
  return TRUE;
}

HDC GetDC(HWND hwnd) {
  Window* w = Get(hwnd);
  if (!w) {
    // A screen DC: a scratch surface for measuring text.
    static thread_local cairo_surface_t* scratch =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    // This DC has no window, so ReleaseDC marks nothing as changed. The scratch surface belongs to
    // the thread and outlives the DC; only the cairo context is freed with it.
    Dc* dc = new Dc;
    dc->surface = scratch;
    dc->cr = cairo_create(scratch);
    dc->pen = GetStockObject(BLACK_PEN);
    dc->brush = GetStockObject(WHITE_BRUSH);
    dc->font = GetStockObject(DEFAULT_GUI_FONT);
    return reinterpret_cast<HDC>(dc);
  }
  return MakeWindowDc(w, nullptr, false);
}

HDC GetWindowDC(HWND hwnd) {
  Window* w = Get(hwnd);
  return w ? MakeWindowDc(w, nullptr, true) : nullptr;
}

// The drawing functions do not mark a window as changed; that happens here, when the DC is given
// back, whether or not anything was drawn. A DC of a window that is passed straight to DeleteDC
// skips this step.
int ReleaseDC(HWND, HDC hdc) {
  Dc* dc = ToDc(hdc);
  if (!dc) return 0;
  if (dc->hwnd) {
    if (Window* r = Get(RootOf(dc->hwnd)); r && r->top) r->top->dirty = true;
  }
  return DeleteDC(hdc);
}

HWND WindowFromDC(HDC hdc) {
  Dc* dc = ToDc(hdc);
  return dc ? dc->hwnd : nullptr;
}

// The DC starts on a bitmap of one pixel that all memory DCs of the thread share, so a bitmap must
// be selected before drawing is of use. SelectObject hands that shared bitmap back as the old one.
// It is meant to be selected again, not deleted: later memory DCs would be left without a surface.
HDC CreateCompatibleDC(HDC) {
  static thread_local HBITMAP one = nullptr;
  if (!one) one = CreateCompatibleBitmap(nullptr, 1, 1);
  Dc* dc = NewDc(BitmapSurface(one));
  dc->memory = true;
  dc->bitmap = one;
  ApplyClip(dc);
  return reinterpret_cast<HDC>(dc);
}

// Frees the cairo context and the clip regions, those of saved states included. The surface and
// the selected objects belong to others and stay.
BOOL DeleteDC(HDC hdc) {
  Dc* dc = ToDc(hdc);
  if (!dc) return FALSE;
  if (dc->surface) cairo_surface_flush(dc->surface);
  if (dc->cr) cairo_destroy(dc->cr);
  if (dc->base_clip) cairo_region_destroy(dc->base_clip);
  if (dc->user_clip) cairo_region_destroy(dc->user_clip);
  for (auto& s : dc->saved)
    if (s.user_clip) cairo_region_destroy(s.user_clip);
  delete dc;
  return TRUE;
}

// Returns the new depth of the stack, which is the number to give RestoreDC. The clip is copied
// because the DC destroys its own when a new one is set. The selected bitmap and the current
// position are not part of the saved state.
int SaveDC(HDC hdc) {
  Dc* dc = ToDc(hdc);
  if (!dc) return 0;
  dc->saved.push_back({dc->viewport, dc->user_clip ? cairo_region_copy(dc->user_clip) : nullptr,
                       dc->pen, dc->brush, dc->font, dc->text_color, dc->bk_color, dc->bk_mode});
  return int(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int saved) {
  Dc* dc = ToDc(hdc);
  if (!dc || dc->saved.empty()) return FALSE;
  // A negative number counts back from the top: with three states saved, -1 means level 3 and -2
  // means level 2. A positive number is the level itself. A level outside the stack changes
  // nothing.
  size_t level = saved < 0 ? dc->saved.size() + size_t(saved) + 1 : size_t(saved);
  if (level < 1 || level > dc->saved.size()) return FALSE;
  while (dc->saved.size() > level) {
    if (dc->saved.back().user_clip) cairo_region_destroy(dc->saved.back().user_clip);
    dc->saved.pop_back();
  }
  // The copy takes over the state's clip region, which then passes to the DC. That is why this
  // entry is popped without destroying its region, unlike those above it.
  auto s = dc->saved.back();
  dc->saved.pop_back();
  dc->viewport = s.viewport;
  if (dc->user_clip) cairo_region_destroy(dc->user_clip);
  dc->user_clip = s.user_clip;
  dc->pen = s.pen;
  dc->brush = s.brush;
  dc->font = s.font;
  dc->text_color = s.text_color;
  dc->bk_color = s.bk_color;
  dc->bk_mode = s.bk_mode;
  ApplyClip(dc);
  return TRUE;
}

// Returns the handle selected before, for the caller to put back. The DC stores the handle alone
// and owns nothing, so the functions that draw look it up again each time.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj) {
  Dc* dc = ToDc(hdc);
  GdiObject* o = ToGdi(obj);
  if (!dc || !o) return nullptr;
  HGDIOBJ old = nullptr;
  switch (o->kind) {
    case GdiObject::Pen:
      old = dc->pen;
      dc->pen = obj;
      break;
    case GdiObject::Brush:
      old = dc->brush;
      dc->brush = obj;
      break;
    case GdiObject::Font:
      old = dc->font;
      dc->font = obj;
      break;
    case GdiObject::Bitmap:
      // A window's DC is bound to the surface of its window, so bitmaps can go into memory DCs
      // alone.
      if (!dc->memory) return nullptr;
      old = dc->bitmap;
      dc->bitmap = obj;
      // A cairo context belongs to one surface for life, so a new bitmap needs a new context. That
      // one starts with no clip, no translation and default anti-aliasing, all of which ApplyClip
      // sets again.
      if (dc->cr) cairo_destroy(dc->cr);
      dc->surface = o->bitmap;
      dc->cr = cairo_create(dc->surface);
      ApplyClip(dc);
      break;
    case GdiObject::Region:
      // The region is copied into the clip and not held. What comes back is a status code in the
      // form of a handle, so it is not something to select again.
      SelectClipRgn(hdc, obj);
      return reinterpret_cast<HGDIOBJ>(uintptr_t(SIMPLEREGION));
  }
  return old;
}

// The object leaves the live set before its memory is freed, so ToGdi stops answering for it
// first. Stock objects and system colour brushes are refused with FALSE.
BOOL DeleteObject(HGDIOBJ obj) {
  GdiObject* o = ToGdi(obj);
  if (!o || o->stock) return FALSE;
  {
    std::lock_guard lock(g_gdi_mutex);
    Live().erase(o);
  }
  delete o;
  return TRUE;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  Dc* dc = ToDc(hdc);
  if (!dc) return nullptr;
  switch (type) {
    case OBJ_PEN:
      return dc->pen;
    case OBJ_BRUSH:
      return dc->brush;
    case OBJ_FONT:
      return dc->font;
    case OBJ_BITMAP:
      return dc->bitmap;
  }
  return nullptr;
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
  Dc* dc = ToDc(hdc);
  if (!dc) return 0;
  COLORREF old = dc->text_color;
  dc->text_color = color;
  return old;
}
COLORREF GetTextColor(HDC hdc) {
  return ToDc(hdc) ? ToDc(hdc)->text_color : 0;
}
COLORREF SetBkColor(HDC hdc, COLORREF color) {
  Dc* dc = ToDc(hdc);
  if (!dc) return 0;
  COLORREF old = dc->bk_color;
  dc->bk_color = color;
  return old;
}
COLORREF GetBkColor(HDC hdc) {
  return ToDc(hdc) ? ToDc(hdc)->bk_color : 0;
}
int SetBkMode(HDC hdc, int mode) {
  Dc* dc = ToDc(hdc);
  if (!dc) return 0;
  int old = dc->bk_mode;
  dc->bk_mode = mode;
  return old;
}

BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* old) {
  Dc* dc = ToDc(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->viewport;
  // The user clip is kept in surface coordinates, so it stays where it is when the viewport moves;
  // only later drawing shifts.
  dc->viewport = {x, y};
  ApplyClip(dc);
  return TRUE;
}
BOOL GetViewportOrgEx(HDC hdc, POINT* out) {
  Dc* dc = ToDc(hdc);
  if (!dc || !out) return FALSE;
  *out = dc->viewport;
  return TRUE;
}
BOOL OffsetViewportOrgEx(HDC hdc, int dx, int dy, POINT* old) {
  Dc* dc = ToDc(hdc);
  if (!dc) return FALSE;
  return SetViewportOrgEx(hdc, dc->viewport.x + dx, dc->viewport.y + dy, old);
}

namespace {

// Null means that no outline is drawn: the pen has the null style, or its handle is no longer
// alive. BrushOf does the same for the filling.
GdiObject* PenOf(Dc* dc) {
  GdiObject* p = ToGdi(dc->pen);
  return p && p->kind == GdiObject::Pen && p->pen_style != PS_NULL ? p : nullptr;
}
GdiObject* BrushOf(Dc* dc) {
  GdiObject* b = ToGdi(dc->brush);
  return b && b->kind == GdiObject::Brush && !b->null_brush ? b : nullptr;
}

// The solid fill behind boxes, straight lines, edges and pixels. Coordinates are logical. A width
// or height of zero or less draws nothing, so callers may pass differences without testing them.
void FillBox(Dc* dc, double x, double y, double w, double h, COLORREF c) {
  if (w <= 0 || h <= 0) return;
  if (GdiObject* b = dc->memory && dc->bitmap ? ToGdi(dc->bitmap) : nullptr;
      b && b->kind == GdiObject::Bitmap && !b->texts.empty()) {
    // A fill over a picture's text covers it.
    const double dx = dc->origin.x + dc->viewport.x, dy = dc->origin.y + dc->viewport.y;
    // Only a text that lies wholly inside the fill is forgotten. One from x = 10 to 40 goes when 0
    // to 50 is filled and stays when 0 to 30 is. The recorded rectangles are in bitmap
    // coordinates, hence the added offsets.
    std::erase_if(b->texts, [&](const PaintedText& t) {
      return t.rect.left >= x + dx && t.rect.right <= x + dx + w && t.rect.top >= y + dy &&
             t.rect.bottom <= y + dy + h;
    });
  }
  SetColor(dc->cr, c);
  cairo_rectangle(dc->cr, x, y, w, h);
  cairo_fill(dc->cr);
}

// Sets colour, width and dash pattern for a stroke. The context remembers the pattern of the last
// pen, so a solid pen has to clear it. Styles other than dash and dot are drawn solid.
void ApplyPen(Dc* dc, GdiObject* p) {
  SetColor(dc->cr, p->color);
  cairo_set_line_width(dc->cr, p->width);
  static const double dash[] = {6, 2};
  static const double dot[] = {1, 1};
  if (p->pen_style == PS_DASH)
    cairo_set_dash(dc->cr, dash, 2, 0);
  else if (p->pen_style == PS_DOT)
    cairo_set_dash(dc->cr, dot, 2, 0);
  else
    cairo_set_dash(dc->cr, nullptr, 0, 0);
}

}  // namespace

BOOL MoveToEx(HDC hdc, int x, int y, POINT* old) {
  Dc* dc = ToDc(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->cur;
  dc->cur = {x, y};
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr) return FALSE;
  POINT a = dc->cur;
  // The current position moves even if the pen draws nothing, so a following LineTo starts from
  // the right place.
  dc->cur = {x, y};
  GdiObject* p = PenOf(dc);
  if (!p) return TRUE;
  int w = p->width;
  // The end point is not drawn, as on the platform.
  if (a.y == y && p->pen_style == PS_SOLID) {
    // The start pixel is drawn and the end pixel is not, in either direction. From 4 to 10 the
    // fill covers 4 to 9; from 10 to 4 both bounds shift by one and it covers 5 to 10. The
    // vertical case below works the same way.
    int l = std::min(a.x, x) + (x < a.x ? 1 : 0), r = std::max(a.x, x) + (x < a.x ? 1 : 0);
    // The thickness is spread around the line: width 3 at y = 10 covers rows 9 to 11, width 2
    // covers rows 10 and 11.
    FillBox(dc, l, y - (w - 1) / 2, r - l, w, p->color);
  } else if (a.x == x && p->pen_style == PS_SOLID) {
    int t = std::min(a.y, y) + (y < a.y ? 1 : 0), b = std::max(a.y, y) + (y < a.y ? 1 : 0);
    FillBox(dc, x - (w - 1) / 2, t, w, b - t, p->color);
  } else {
    ApplyPen(dc, p);
    // Whole coordinates lie between pixels in cairo, so half a pixel is added to run through the
    // pixels' centres.
    cairo_move_to(dc->cr, a.x + 0.5, a.y + 0.5);
    cairo_line_to(dc->cr, x + 0.5, y + 0.5);
    cairo_stroke(dc->cr);
  }
  return TRUE;
}

// Right and bottom are exclusive, and the outline lies inside the box over the filling: with r =
// 10 and a pen of 2 the right bar takes columns 8 and 9.
BOOL Rectangle(HDC hdc, int l, int t, int r, int b) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr) return FALSE;
  if (GdiObject* br = BrushOf(dc)) FillBox(dc, l, t, r - l, b - t, br->color);
  if (GdiObject* p = PenOf(dc)) {
    int w = p->width;
    FillBox(dc, l, t, r - l, w, p->color);
    FillBox(dc, l, b - w, r - l, w, p->color);
    FillBox(dc, l, t, w, b - t, p->color);
    FillBox(dc, r - w, t, w, b - t, p->color);
  }
  return TRUE;
}

namespace {
// Adds an ellipse to the path by scaling a unit circle. The scale is undone before the caller
// strokes, so the pen keeps an even width. The lower bound of 0.5 matters for flat boxes: a scale
// of zero would put the cairo context into an error state, and it would draw nothing more.
void EllipsePath(cairo_t* cr, double l, double t, double r, double b) {
  cairo_save(cr);
  cairo_translate(cr, (l + r) / 2, (t + b) / 2);
  cairo_scale(cr, std::max(0.5, (r - l) / 2), std::max(0.5, (b - t) / 2));
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}
}  // namespace

BOOL Ellipse(HDC hdc, int l, int t, int r, int b) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr) return FALSE;
  if (GdiObject* br = BrushOf(dc)) {
    SetColor(dc->cr, br->color);
    EllipsePath(dc->cr, l, t, r, b);
    cairo_fill(dc->cr);
  }
  if (GdiObject* p = PenOf(dc)) {
    ApplyPen(dc, p);
    // Half a pixel inwards on each side, so that a line one pixel wide stays within the box: for 0
    // to 10 the path runs from 0.5 to 9.5.
    EllipsePath(dc->cr, l + 0.5, t + 0.5, r - 0.5, b - 0.5);
    cairo_stroke(dc->cr);
  }
  return TRUE;
}

BOOL RoundRect(HDC hdc, int l, int t, int r, int b, int ew, int eh) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr) return FALSE;
  // ew and eh are the full size of the corner ellipse, so the radius is half of them, and at most
  // half the side: ew = 20 on a box 12 wide gives 6. Both paths below share these radii.
  double rx = std::min(ew / 2.0, (r - l) / 2.0), ry = std::min(eh / 2.0, (b - t) / 2.0);
  auto path = [&](double x0, double y0, double x1, double y1) {
    cairo_new_path(dc->cr);
    cairo_save(dc->cr);
    cairo_move_to(dc->cr, x0 + rx, y0);
    cairo_line_to(dc->cr, x1 - rx, y0);
    // Both control points sit on the corner itself, which draws the curve a little further out
    // than a true quarter ellipse.
    cairo_curve_to(dc->cr, x1, y0, x1, y0, x1, y0 + ry);
    cairo_line_to(dc->cr, x1, y1 - ry);
    cairo_curve_to(dc->cr, x1, y1, x1, y1, x1 - rx, y1);
    cairo_line_to(dc->cr, x0 + rx, y1);
    cairo_curve_to(dc->cr, x0, y1, x0, y1, x0, y1 - ry);
    cairo_line_to(dc->cr, x0, y0 + ry);
    cairo_curve_to(dc->cr, x0, y0, x0, y0, x0 + rx, y0);
    cairo_close_path(dc->cr);
    cairo_restore(dc->cr);
  };
  if (GdiObject* br = BrushOf(dc)) {
    SetColor(dc->cr, br->color);
    path(l, t, r, b);
    cairo_fill(dc->cr);
  }
  if (GdiObject* p = PenOf(dc)) {
    ApplyPen(dc, p);
    path(l + 0.5, t + 0.5, r - 0.5, b - 0.5);
    cairo_stroke(dc->cr);
  }
  return TRUE;
}

// The outline is closed back to the first point, so the caller need not repeat it.
BOOL Polygon(HDC hdc, const POINT* pts, int n) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr || !pts || n < 2) return FALSE;
  auto path = [&](double off) {
    cairo_new_path(dc->cr);
    cairo_move_to(dc->cr, pts[0].x + off, pts[0].y + off);
    for (int i = 1; i < n; ++i) cairo_line_to(dc->cr, pts[i].x + off, pts[i].y + off);
    cairo_close_path(dc->cr);
  };
  if (GdiObject* br = BrushOf(dc)) {
    SetColor(dc->cr, br->color);
    path(0.5);
    cairo_fill(dc->cr);
  }
  if (GdiObject* p = PenOf(dc)) {
    ApplyPen(dc, p);
    path(0.5);
    cairo_stroke(dc->cr);
  }
  return TRUE;
}

// Goes through the current position and leaves it on the last point. As LineTo leaves out its end,
// the very last pixel is not drawn.
BOOL Polyline(HDC hdc, const POINT* pts, int n) {
  if (!pts || n < 2) return FALSE;
  MoveToEx(hdc, pts[0].x, pts[0].y, nullptr);
  for (int i = 1; i < n; ++i) LineTo(hdc, pts[i].x, pts[i].y);
  return TRUE;
}

// Uses the brush it is given, not the one selected, and a system colour as index + 1 will do too.
// A null brush counts as success with nothing drawn.
int FillRect(HDC hdc, const RECT* r, HBRUSH brush) {
  Dc* dc = ToDc(hdc);
  GdiObject* b = ToGdi(brush);
  if (!dc || !dc->cr || !r || !b || b->kind != GdiObject::Brush) return 0;
  if (!b->null_brush)
    FillBox(dc, r->left, r->top, r->right - r->left, r->bottom - r->top, b->color);
  return 1;
}

// The frame is one pixel thick, lies inside the rectangle and takes its colour from the brush; the
// selected pen plays no part.
int FrameRect(HDC hdc, const RECT* r, HBRUSH brush) {
  Dc* dc = ToDc(hdc);
  GdiObject* b = ToGdi(brush);
  if (!dc || !dc->cr || !r || !b || b->null_brush) return 0;
  FillBox(dc, r->left, r->top, r->right - r->left, 1, b->color);
  FillBox(dc, r->left, r->bottom - 1, r->right - r->left, 1, b->color);
  FillBox(dc, r->left, r->top, 1, r->bottom - r->top, b->color);
  FillBox(dc, r->right - 1, r->top, 1, r->bottom - r->top, b->color);
  return 1;
}

BOOL InvertRect(HDC hdc, const RECT* r) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr || !r) return FALSE;
  cairo_save(dc->cr);
  // The difference from white turns each channel v into 255 - v, so 200 becomes 55, and a second
  // call brings 200 back. Save and restore keep the operator from reaching later drawing.
  cairo_set_operator(dc->cr, CAIRO_OPERATOR_DIFFERENCE);
  cairo_set_source_rgb(dc->cr, 1, 1, 1);
  cairo_rectangle(dc->cr, r->left, r->top, r->right - r->left, r->bottom - r->top);
  cairo_fill(dc->cr);
  cairo_restore(dc->cr);
  return TRUE;
}

void FillSolidRect(HDC hdc, const RECT& r, COLORREF color) {
  Dc* dc = ToDc(hdc);
  if (dc && dc->cr) FillBox(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, color);
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr) return COLORREF(-1);
  FillBox(dc, x, y, 1, 1, color);
  return color;
}

// Reads the surface itself, so the clip does not matter and pixels hidden from drawing can still
// be read. A point outside the surface gives COLORREF(-1).
COLORREF GetPixel(HDC hdc, int x, int y) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->surface) return COLORREF(-1);
  int dx = x + dc->origin.x + dc->viewport.x, dy = y + dc->origin.y + dc->viewport.y;
  cairo_surface_flush(dc->surface);
  int w = cairo_image_surface_get_width(dc->surface),
      h = cairo_image_surface_get_height(dc->surface);
  if (dx < 0 || dy < 0 || dx >= w || dy >= h) return COLORREF(-1);
  const unsigned char* data = cairo_image_surface_get_data(dc->surface);
  uint32_t px = reinterpret_cast<const uint32_t*>(
      data + size_t(dy) * size_t(cairo_image_surface_get_stride(dc->surface)))[dx];
  // Cairo's pixel has red in the high byte and COLORREF has it in the low one: 0x00FF8000 is read
  // as red 255, green 128, blue 0.
  return RGB(int((px >> 16) & 0xFF), int((px >> 8) & 0xFF), int(px & 0xFF));
}

void Draw3dRect(HDC hdc, const RECT& r, COLORREF tl, COLORREF br) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr) return;
  int w = r.right - r.left, h = r.bottom - r.top;
  // The top and left lines stop one pixel short, so the top right and bottom left corners belong
  // to the second colour.
  FillBox(dc, r.left, r.top, w - 1, 1, tl);
  FillBox(dc, r.left, r.top, 1, h - 1, tl);
  FillBox(dc, r.left, r.bottom - 1, w, 1, br);
  FillBox(dc, r.right - 1, r.top, 1, h, br);
}

// Draws up to two rings, the outer before the inner. Each ring shrinks r on the sides it drew, so
// the order of the four tests at the end decides which ring lies outside. With BF_ADJUST the
// caller gets what is left: 0, 0, 20, 20 with both rings on all sides becomes 2, 2, 18, 18.
BOOL DrawEdge(HDC hdc, RECT* rect, UINT edge, UINT flags) {
  if (!rect) return FALSE;
  RECT r = *rect;
  auto layer = [&](COLORREF tl, COLORREF br) {
    Dc* dc = ToDc(hdc);
    int w = r.right - r.left, h = r.bottom - r.top;
    if (flags & BF_TOP) FillBox(dc, r.left, r.top, w, 1, tl);
    if (flags & BF_LEFT) FillBox(dc, r.left, r.top, 1, h, tl);
    if (flags & BF_BOTTOM) FillBox(dc, r.left, r.bottom - 1, w, 1, br);
    if (flags & BF_RIGHT) FillBox(dc, r.right - 1, r.top, 1, h, br);
    if (flags & BF_TOP) ++r.top;
    if (flags & BF_LEFT) ++r.left;
    if (flags & BF_BOTTOM) --r.bottom;
    if (flags & BF_RIGHT) --r.right;
  };
  if (edge & BDR_RAISEDOUTER) layer(GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW));
  if (edge & BDR_SUNKENOUTER) layer(GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  if (edge & BDR_RAISEDINNER) layer(GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
  if (edge & BDR_SUNKENINNER) layer(GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
  if (flags & BF_ADJUST) *rect = r;
  return TRUE;
}

BOOL DrawFocusRect(HDC hdc, const RECT* r) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr || !r) return FALSE;
  // Dotted and inverting, so drawing it twice removes it.
  cairo_save(dc->cr);
  cairo_set_operator(dc->cr, CAIRO_OPERATOR_DIFFERENCE);
  cairo_set_source_rgb(dc->cr, 1, 1, 1);
  // Every second pixel, all gathered in one path and filled once. The columns start two rows down
  // and stop before the last row, so they do not repeat the pixels of the top and bottom rows.
  for (int x = r->left; x < r->right; x += 2) {
    cairo_rectangle(dc->cr, x, r->top, 1, 1);
    cairo_rectangle(dc->cr, x, r->bottom - 1, 1, 1);
  }
  for (int y = r->top + 2; y < r->bottom - 1; y += 2) {
    cairo_rectangle(dc->cr, r->left, y, 1, 1);
    cairo_rectangle(dc->cr, r->right - 1, y, 1, 1);
  }
  cairo_fill(dc->cr);
  cairo_restore(dc->cr);
  return TRUE;
}

namespace {
// A triangle built of s lines that grow by two pixels each, beginning at the tip. A box of 16 by
// 16 gives s = 4 and lines of 1, 3, 5 and 7 pixels around the centre. Small boxes still get two
// lines.
void Arrow(Dc* dc, const RECT& r, UINT dir, COLORREF c) {
  int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  int s = std::max(2, std::min(r.right - r.left, r.bottom - r.top) / 4);
  for (int i = 0; i < s; ++i) {
    switch (dir) {
      case DFCS_SCROLLUP:
        FillBox(dc, cx - i, cy - s / 2 + i, 2 * i + 1, 1, c);
        break;
      case DFCS_SCROLLDOWN:
      case DFCS_SCROLLCOMBOBOX:
        FillBox(dc, cx - i, cy + s / 2 - i, 2 * i + 1, 1, c);
        break;
      case DFCS_SCROLLLEFT:
        FillBox(dc, cx - s / 2 + i, cy - i, 1, 2 * i + 1, c);
        break;
      case DFCS_SCROLLRIGHT:
        FillBox(dc, cx + s / 2 - i, cy - i, 1, 2 * i + 1, c);
        break;
    }
  }
}
}  // namespace

BOOL DrawFrameControl(HDC hdc, RECT* rect, UINT type, UINT state) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr || !rect) return FALSE;
  RECT r = *rect;
  COLORREF fg = GetSysColor((state & DFCS_INACTIVE) ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
  switch (type) {
    case DFC_BUTTON:
      // The low five bits choose the shape. What is neither a push button nor a radio button is
      // drawn as a check box.
      if ((state & 0x1F) == DFCS_BUTTONPUSH) {
        FillBox(dc, r.left, r.top, r.Width(), r.Height(), GetSysColor(COLOR_BTNFACE));
        DrawEdge(hdc, &r, (state & (DFCS_PUSHED | DFCS_CHECKED)) ? EDGE_SUNKEN : EDGE_RAISED,
                 BF_RECT);
      } else if ((state & 0x1F) == DFCS_BUTTONRADIO) {
        // Only the circle is smoothed. The setting goes back to none at the end of this branch, as
        // the other shapes drawn with this DC count on hard pixels.
        cairo_set_antialias(dc->cr, CAIRO_ANTIALIAS_DEFAULT);
        SetColor(dc->cr, GetSysColor(COLOR_WINDOW));
        EllipsePath(dc->cr, r.left, r.top, r.right, r.bottom);
        cairo_fill_preserve(dc->cr);
        SetColor(dc->cr, GetSysColor(COLOR_BTNSHADOW));
        cairo_set_line_width(dc->cr, 1);
        cairo_stroke(dc->cr);
        if (state & DFCS_CHECKED) {
          SetColor(dc->cr, fg);
          double cxm = (r.left + r.right) / 2.0, cym = (r.top + r.bottom) / 2.0;
          cairo_arc(dc->cr, cxm, cym, std::max(1.5, r.Width() / 5.0), 0, 2 * M_PI);
          cairo_fill(dc->cr);
        }
        cairo_set_antialias(dc->cr, CAIRO_ANTIALIAS_NONE);
      } else {
        FillBox(dc, r.left, r.top, r.Width(), r.Height(), GetSysColor(COLOR_WINDOW));
        DrawEdge(hdc, &r, EDGE_SUNKEN, BF_RECT);
        if (state & DFCS_CHECKED) {
          // The check mark is a short stroke down and a longer one up, in columns three pixels
          // high. In a box of 13 by 13 at the origin n is 3: columns 3 to 5 start at rows 5, 6 and
          // 7, then columns 6 to 11 climb from row 6 to row 1.
          int x0 = r.left + 3, y0 = r.top + r.Height() / 2 - 1;
          int n = std::max(2, r.Width() / 4);
          for (int i = 0; i < n; ++i) FillBox(dc, x0 + i, y0 + i, 1, 3, fg);
          for (int i = 0; i < 2 * n; ++i) FillBox(dc, x0 + n + i, y0 + n - 2 - i, 1, 3, fg);
        }
      }
      return TRUE;
    case DFC_SCROLL:
      FillBox(dc, r.left, r.top, r.Width(), r.Height(), GetSysColor(COLOR_BTNFACE));
      DrawEdge(hdc, &r, (state & DFCS_PUSHED) ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
      Arrow(dc, r, state & 0xF, fg);
      return TRUE;
    case DFC_CAPTION:
    case DFC_MENU: {
      if (type == DFC_CAPTION) {
        FillBox(dc, r.left, r.top, r.Width(), r.Height(), GetSysColor(COLOR_BTNFACE));
        DrawEdge(hdc, &r, EDGE_RAISED, BF_RECT);
      }
      SetColor(dc->cr, fg);
      cairo_set_line_width(dc->cr, 1.5);
      cairo_move_to(dc->cr, r.left + 4, r.top + 4);
      cairo_line_to(dc->cr, r.right - 4, r.bottom - 4);
      cairo_move_to(dc->cr, r.right - 4, r.top + 4);
      cairo_line_to(dc->cr, r.left + 4, r.bottom - 4);
      cairo_stroke(dc->cr);
      return TRUE;
    }
  }
  return FALSE;
}

namespace {

// Set in a run nobody sees: text is measured by its font's size alone and not drawn, so the
// font library, which reads every installed font's description when it starts, never starts.
std::atomic<bool> g_fontless{false};

// The pixel size of the DC's font.
int FontPixels(Dc* dc) {
  // The same fallback as in MakeLayout, so that both ways of measuring agree on the font.
  GdiObject* f = ToGdi(dc->font);
  if (!f || f->kind != GdiObject::Font) f = ToGdi(GetStockObject(DEFAULT_GUI_FONT));
  return PixelSize(f->lf);
}

// The size of the text by the font's size: half of it a character, a line 1.2 times it.
SIZE FontlessExtent(Dc* dc, std::string_view text) {
  // At 11 pixels "ab\ncde" has two lines, the widest of 3 characters: 3 * 11 / 2 = 16 wide and 2 *
  // 11 * 6 / 5 = 26 high. Empty text still counts as one line, as it has a height but no width.
  const int px = FontPixels(dc);
  int lines = 1, widest = 0, chars = 0;
  for (char c : text) {
    if (c == '\n') {
      ++lines;
      chars = 0;
    } else if ((c & 0xC0) != 0x80) {  // a character's first byte
      widest = std::max(widest, ++chars);
    }
  }
  return {widest * px / 2, lines * px * 6 / 5};
}

}  // namespace

// Nothing turns this off again, so it is best called before any text is measured: sizes from the
// two ways need not match.
void UseFontlessText() {
  g_fontless = true;
}

// The point is the top left corner of the text, not its baseline. Without fonts the text is
// recorded with its estimated size and no pixel changes.
BOOL TextOut(HDC hdc, int x, int y, std::string_view text) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr) return FALSE;
  if (g_fontless) {
    const SIZE e = FontlessExtent(dc, text);
    RecordText(dc, text, RECT{x, y, x + e.cx, y + e.cy});
    return TRUE;
  }
  PangoLayout* layout = MakeLayout(hdc, text);
  int w, h;
  pango_layout_get_pixel_size(layout, &w, &h);
  if (dc->bk_mode == OPAQUE) FillBox(dc, x, y, w, h, dc->bk_color);
  SetColor(dc->cr, dc->text_color);
  cairo_move_to(dc->cr, x, y);
  pango_cairo_show_layout(dc->cr, layout);
  g_object_unref(layout);
  // Has to come after the background fill: in a memory DC, FillBox forgets the texts it covers and
  // would take this one with it.
  RecordText(dc, text, RECT{x, y, x + w, y + h});
  return TRUE;
}

// Lays the text out just as TextOut does, so the size is the one that would be drawn. An ampersand
// is counted as a character here, while DrawText may leave it out.
BOOL GetTextExtentPoint32(HDC hdc, std::string_view text, SIZE* size) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr || !size) return FALSE;
  if (g_fontless) {
    *size = FontlessExtent(dc, text);
    return TRUE;
  }
  PangoLayout* layout = MakeLayout(hdc, text);
  int w, h;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  *size = {w, h};
  return TRUE;
}

BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* tm) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr || !tm) return FALSE;
  if (g_fontless) {
    // At 11 pixels this gives ascent 11, descent 2 and height 13, the same 13 that FontlessExtent
    // counts for a line.
    const int px = FontPixels(dc);
    tm->tmAscent = px;
    tm->tmDescent = px / 5;
    tm->tmHeight = tm->tmAscent + tm->tmDescent;
    tm->tmAveCharWidth = px / 2;
    tm->tmMaxCharWidth = tm->tmAveCharWidth * 2;
    return TRUE;
  }
  // The layout is needed for its context, which carries the font options; its text has no bearing
  // on the metrics. They arrive in Pango units and are rounded to pixels. The largest width is an
  // estimate, twice the average.
  PangoLayout* layout = MakeLayout(hdc, "Xg");
  PangoContext* ctx = pango_layout_get_context(layout);
  GdiObject* f = ToGdi(dc->font);
  PangoFontMetrics* m = pango_context_get_metrics(ctx, f ? f->desc : nullptr, nullptr);
  tm->tmAscent = PANGO_PIXELS(pango_font_metrics_get_ascent(m));
  tm->tmDescent = PANGO_PIXELS(pango_font_metrics_get_descent(m));
  tm->tmHeight = tm->tmAscent + tm->tmDescent;
  tm->tmAveCharWidth = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
  tm->tmMaxCharWidth = tm->tmAveCharWidth * 2;
  pango_font_metrics_unref(m);
  g_object_unref(layout);
  return TRUE;
}

// Takes out the prefix marks, lays the text out, then either reports its size through DT_CALCRECT
// or aligns, clips, draws and records it. The result is the height of the text in both cases.
int DrawText(HDC hdc, std::string_view text, RECT* rect, UINT format) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->cr || !rect) return 0;
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!(format & DT_NOPREFIX) && c == '&') {
      // One ampersand is a mark and vanishes, two stand for one: "&File" becomes "File" and "A&&B"
      // becomes "A&B". A lone one at the end is dropped too.
      if (i + 1 < text.size() && text[i + 1] == '&') shown += '&', ++i;
      continue;
    }
    if ((format & DT_SINGLELINE) && (c == '\r' || c == '\n')) c = ' ';
    shown += c;
  }
  int width = rect->right - rect->left, height = rect->bottom - rect->top;
  bool wrap = (format & DT_WORDBREAK) && !(format & DT_SINGLELINE);
  bool ellipsis = format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS);
  if (g_fontless) {
    SIZE e = FontlessExtent(dc, shown);
    // Wrapping is estimated by rounding up: text 250 wide in a space of 100 takes (250 + 99) / 100
    // = 3 times the height. Text to be cut with an ellipsis keeps its height and is only narrowed.
    if ((wrap || ellipsis) && width > 0 && e.cx > width) {
      if (wrap) e.cy *= (e.cx + width - 1) / width;
      e.cx = width;
    }
    if (format & DT_CALCRECT) {
      rect->right = rect->left + e.cx;
      rect->bottom = rect->top + e.cy;
    } else {
      RecordText(dc, shown, RECT{rect->left, rect->top, rect->left + e.cx, rect->top + e.cy});
    }
    return e.cy;
  }
  PangoLayout* layout = MakeLayout(hdc, shown);
  // Once the layout has a width, Pango aligns the lines within it. Without one the width stays
  // negative, and the code further down does the aligning; the two must not both be applied.
  if ((wrap || ellipsis) && width > 0) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    if (wrap) pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (ellipsis && !(format & DT_CALCRECT)) {
      pango_layout_set_ellipsize(
          layout, (format & DT_PATH_ELLIPSIS) ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_END);
      // Without DT_SINGLELINE a line break starts a new line, each cut to the width on its own;
      // one paragraph would draw the break as a glyph.
      if (!wrap && (format & DT_SINGLELINE)) pango_layout_set_single_paragraph_mode(layout, TRUE);
    }
    pango_layout_set_alignment(layout, (format & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                       : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                             : PANGO_ALIGN_LEFT);
  }
  int tw, th;
  pango_layout_get_pixel_size(layout, &tw, &th);
  if (format & DT_CALCRECT) {
    rect->right = rect->left + tw;
    rect->bottom = rect->top + th;
    g_object_unref(layout);
    return th;
  }
  int x = rect->left, y = rect->top;
  // No width was set, so the text is placed by hand: 40 wide and centred in 100, it moves right by
  // 30.
  if (pango_layout_get_width(layout) < 0) {
    if (format & DT_CENTER)
      x += (width - tw) / 2;
    else if (format & DT_RIGHT)
      x += width - tw;
  }
  // Vertical placing applies to single-line text alone, as on the platform; other text starts at
  // the top.
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER)
      y += (height - th) / 2;
    else if (format & DT_BOTTOM)
      y += height - th;
  }
  cairo_save(dc->cr);
  // The clip is added to the DC's own and goes away with the restore below.
  if (!(format & DT_NOCLIP)) {
    cairo_rectangle(dc->cr, rect->left, rect->top, width, height);
    cairo_clip(dc->cr);
  }
  if (dc->bk_mode == OPAQUE) {
    // A layout with a set width fills the whole width of the rectangle with the background colour,
    // others just the text's own extent.
    int bx = pango_layout_get_width(layout) < 0 ? x : rect->left;
    int bw = pango_layout_get_width(layout) < 0 ? tw : width;
    FillBox(dc, bx, y, bw, th, dc->bk_color);
  }
  SetColor(dc->cr, dc->text_color);
  cairo_move_to(dc->cr, x, y);
  pango_cairo_show_layout(dc->cr, layout);
  cairo_restore(dc->cr);
  g_object_unref(layout);
  RecordText(dc, shown, RECT{x, y, x + tw, y + th});
  return th;
}

namespace {

// Device position of a DC's logical point.
POINT DevicePoint(Dc* dc, int x, int y) {
  return {x + dc->origin.x + dc->viewport.x, y + dc->origin.y + dc->viewport.y};
}

// The common path of the three copy functions. Coordinates are logical in both DCs. A transparent
// value of -1 means none; any other is the colour to leave out, which is why it is wider than a
// COLORREF. Returns FALSE when a needed source is missing or a size is not positive.
BOOL Blit(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int scx, int scy,
          DWORD rop, int64_t transparent) {
  Dc* d = ToDc(dst);
  if (!d || !d->cr) return FALSE;
  // These operations and the brush fill below need no source, so src may be null for them.
  if (rop == BLACKNESS || rop == WHITENESS) {
    FillBox(d, x, y, cx, cy, rop == BLACKNESS ? 0 : RGB(255, 255, 255));
    return TRUE;
  }
  if (rop == PATCOPY) {
    if (GdiObject* b = BrushOf(d)) FillBox(d, x, y, cx, cy, b->color);
    return TRUE;
  }
  Dc* s = ToDc(src);
  if (!s || !s->surface || cx <= 0 || cy <= 0 || scx <= 0 || scy <= 0) return FALSE;
  cairo_surface_flush(s->surface);
  POINT sp = DevicePoint(s, sx, sy);
  // Copy the source piece first: source and target may be the same surface.
  cairo_surface_t* piece = cairo_image_surface_create(
      transparent >= 0 ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, scx, scy);
  {
    cairo_t* pc = cairo_create(piece);
    cairo_set_operator(pc, CAIRO_OPERATOR_SOURCE);
    // The negative offset puts the wanted corner of the source at (0, 0) of the piece.
    cairo_set_source_surface(pc, s->surface, -sp.x, -sp.y);
    cairo_paint(pc);
    cairo_destroy(pc);
  }
  if (transparent >= 0) {
    cairo_surface_flush(piece);
    unsigned char* data = cairo_image_surface_get_data(piece);
    int stride = cairo_image_surface_get_stride(piece);
    COLORREF t = COLORREF(transparent);
    // COLORREF keeps red in its low byte and cairo in the third, so the key is put together anew:
    // RGB(255, 0, 128) becomes 0xFF0080.
    uint32_t key =
        (uint32_t(GetRValue(t)) << 16) | (uint32_t(GetGValue(t)) << 8) | uint32_t(GetBValue(t));
    // Pixels of the key colour become fully clear and all others fully opaque. With those two
    // alpha values alone there is no need to multiply the colours by alpha, as cairo expects for
    // this format.
    for (int yy = 0; yy < scy; ++yy) {
      auto* row = reinterpret_cast<uint32_t*>(data + size_t(yy) * size_t(stride));
      for (int xx = 0; xx < scx; ++xx)
        row[xx] = (row[xx] & 0xFFFFFF) == key ? 0 : (row[xx] | 0xFF000000u);
    }
    cairo_surface_mark_dirty(piece);
  }
  // The clip holds the copy to the target rectangle. It is needed because the source is extended
  // beyond its edges further down and would otherwise cover everything the DC may draw on.
  cairo_save(d->cr);
  cairo_rectangle(d->cr, x, y, cx, cy);
  cairo_clip(d->cr);
  cairo_translate(d->cr, x, y);
  if (cx != scx || cy != scy) cairo_scale(d->cr, double(cx) / scx, double(cy) / scy);
  cairo_set_source_surface(d->cr, piece, 0, 0);
  // The filter and the extension belong to the source pattern just set, so they must come after
  // it. A copy of equal size stays exact; a stretched one is smoothed, and the extension keeps its
  // border from fading into nothing.
  cairo_pattern_set_filter(cairo_get_source(d->cr),
                           (cx == scx && cy == scy) ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(d->cr), CAIRO_EXTEND_PAD);
  switch (rop) {
    // Multiply and lighten stand in for the bitwise operations and match them for masks of pure
    // black and white: white under SRCAND and black under SRCPAINT leave the target as it is. Any
    // operation not named here is a plain copy.
    case SRCAND:
      cairo_set_operator(d->cr, CAIRO_OPERATOR_MULTIPLY);
      break;
    case SRCPAINT:
      cairo_set_operator(d->cr, CAIRO_OPERATOR_LIGHTEN);
      break;
    default:
      cairo_set_operator(d->cr, transparent >= 0 ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_SOURCE);
  }
  cairo_paint(d->cr);
  cairo_restore(d->cr);
  cairo_surface_destroy(piece);
  // The texts of the copied piece are recorded where they land (scaled as the picture).
  if (GdiObject* b = s->memory && s->bitmap ? ToGdi(s->bitmap) : nullptr;
      b && b->kind == GdiObject::Bitmap) {
    // A copy of the list, because RecordText changes the target's list, and that is the same one
    // when a bitmap is copied onto itself.
    const std::vector<PaintedText> texts = b->texts;
    for (const PaintedText& t : texts) {
      // Texts wholly outside the copied piece are passed over. One that is partly inside is
      // recorded with its full rectangle.
      if (t.rect.right <= sp.x || t.rect.left >= sp.x + scx || t.rect.bottom <= sp.y ||
          t.rect.top >= sp.y + scy)
        continue;
      // For a piece that starts at 10 and is stretched from 50 to 100 at x = 0, a text edge at 30
      // lands on (30 - 10) * 100 / 50 = 40.
      auto map_x = [&](LONG v) { return LONG(x + (v - sp.x) * cx / scx); };
      auto map_y = [&](LONG v) { return LONG(y + (v - sp.y) * cy / scy); };
      RecordText(
          d, t.text,
          RECT{map_x(t.rect.left), map_y(t.rect.top), map_x(t.rect.right), map_y(t.rect.bottom)});
    }
  }
  return TRUE;
}

}  // namespace

BOOL BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, DWORD rop) {
  return Blit(dst, x, y, cx, cy, src, sx, sy, cx, cy, rop, -1);
}

BOOL StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int scx, int scy,
                DWORD rop) {
  return Blit(dst, x, y, cx, cy, src, sx, sy, scx, scy, rop, -1);
}

BOOL TransparentBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int scx,
                    int scy, COLORREF transparent) {
  return Blit(dst, x, y, cx, cy, src, sx, sy, scx, scy, SRCCOPY, int64_t(transparent));
}

namespace {
// The colour an icon's clear pixels take in its picture; an opaque pixel of that colour is
// moved one step off it.
constexpr uint32_t kIconClear = 0x00FF00FF;
// Owns its picture, which DestroyIcon deletes along with it. Clear pixels are marked by colour, as
// the bitmap has no alpha.
struct Icon {
  HBITMAP picture = nullptr;
  int cx = 0, cy = 0;
};
std::mutex g_icons_mutex;
// The icons that are alive, kept apart from the GDI objects: an icon's handle is not found by
// ToGdi and cannot be given to DeleteObject.
std::set<const void*>& LiveIcons() {
  static auto* s = new std::set<const void*>;
  return *s;
}
Icon* IconOf(HICON h) {
  std::lock_guard lock(g_icons_mutex);
  return LiveIcons().count(h) ? reinterpret_cast<Icon*>(h) : nullptr;
}
}  // namespace

// The pixels carry alpha in their top byte. Alpha 0 makes a pixel clear; any other value makes it
// fully opaque. An opaque 0xFFFF00FF would be taken for clear, so it is stored as 0xFF00FE.
HICON CreateIconFromPixels(int cx, int cy, const uint32_t* pixels) {
  if (cx <= 0 || cy <= 0 || !pixels) return nullptr;
  std::vector<uint32_t> rgb(size_t(cx) * size_t(cy));
  for (size_t i = 0; i < rgb.size(); ++i) {
    const uint32_t p = pixels[i];
    uint32_t c = p & 0x00FFFFFF;
    if (c == kIconClear) c = kIconClear - 1;
    rgb[i] = (p >> 24) ? c : kIconClear;
  }
  auto* icon = new Icon{CreateBitmap32(cx, cy, rgb.data()), cx, cy};
  std::lock_guard lock(g_icons_mutex);
  LiveIcons().insert(icon);
  return reinterpret_cast<HICON>(icon);
}

BOOL DrawIcon(HDC hdc, int x, int y, HICON h) {
  Icon* icon = IconOf(h);
  if (!icon || !hdc) return FALSE;
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, icon->picture);
  // The colour is kIconClear written as a COLORREF; the two have to change together.
  const BOOL ok = TransparentBlt(hdc, x, y, icon->cx, icon->cy, mem, 0, 0, icon->cx, icon->cy,
                                 COLORREF(RGB(0xFF, 0x00, 0xFF)));
  // The DC's first bitmap goes back before the DC is deleted, so the icon's picture is not left
  // selected anywhere.
  SelectObject(mem, old);
  DeleteDC(mem);
  return ok;
}

BOOL DestroyIcon(HICON h) {
  Icon* icon = IconOf(h);
  if (!icon) return FALSE;
  {
    std::lock_guard lock(g_icons_mutex);
    LiveIcons().erase(icon);
  }
  DeleteObject(icon->picture);
  delete icon;
  return TRUE;
}

namespace {
// Takes over the region, which is freed when the handle is deleted.
HRGN WrapRegion(cairo_region_t* r) {
  auto* o = new GdiObject;
  o->kind = GdiObject::Region;
  o->rgn = r;
  return Track(o);
}
// The region is lent, and only until the object changes: CombineRgn destroys the target's old
// region and puts a new one in its place.
cairo_region_t* RegionOf(HRGN h) {
  GdiObject* o = ToGdi(h);
  return o && o->kind == GdiObject::Region ? o->rgn : nullptr;
}
int Complexity(cairo_region_t* r) {
  int n = cairo_region_num_rectangles(r);
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}
}  // namespace

HRGN CreateRectRgn(int l, int t, int r, int b) {
  // Corners may come in any order: (30, 5) and (10, 25) give a region at (10, 5) of 20 by 20.
  cairo_rectangle_int_t ir{std::min(l, r), std::min(t, b), std::abs(r - l), std::abs(b - t)};
  return WrapRegion(cairo_region_create_rectangle(&ir));
}

HRGN CreateRectRgnIndirect(const RECT* r) {
  return r ? CreateRectRgn(r->left, r->top, r->right, r->bottom) : nullptr;
}

// The target must already be a region, whose contents are replaced. The second source is not
// needed for RGN_COPY.
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
  cairo_region_t* d = RegionOf(dst);
  cairo_region_t* ra = RegionOf(a);
  cairo_region_t* rb = RegionOf(b);
  if (!d || !ra || (mode != RGN_COPY && !rb)) return RGN_ERROR;
  // The result is built in a copy, and the target is touched only once that is done. So the target
  // may also be one of the sources, and an unknown mode leaves it as it was.
  cairo_region_t* res = cairo_region_copy(ra);
  switch (mode) {
    case RGN_AND:
      cairo_region_intersect(res, rb);
      break;
    case RGN_OR:
      cairo_region_union(res, rb);
      break;
    case RGN_XOR:
      cairo_region_xor(res, rb);
      break;
    case RGN_DIFF:
      cairo_region_subtract(res, rb);
      break;
    case RGN_COPY:
      break;
    default:
      cairo_region_destroy(res);
      return RGN_ERROR;
  }
  GdiObject* o = ToGdi(dst);
  cairo_region_destroy(o->rgn);
  o->rgn = res;
  return Complexity(res);
}

int OffsetRgn(HRGN rgn, int dx, int dy) {
  cairo_region_t* r = RegionOf(rgn);
  if (!r) return RGN_ERROR;
  cairo_region_translate(r, dx, dy);
  return Complexity(r);
}

BOOL PtInRegion(HRGN rgn, int x, int y) {
  cairo_region_t* r = RegionOf(rgn);
  return r && cairo_region_contains_point(r, x, y) ? TRUE : FALSE;
}

int GetRgnBox(HRGN rgn, RECT* rect) {
  cairo_region_t* r = RegionOf(rgn);
  if (!r || !rect) return RGN_ERROR;
  cairo_rectangle_int_t e;
  cairo_region_get_extents(r, &e);
  *rect = {e.x, e.y, e.x + e.width, e.y + e.height};
  return Complexity(r);
}

BOOL FillRgn(HDC hdc, HRGN rgn, HBRUSH brush) {
  cairo_region_t* r = RegionOf(rgn);
  if (!r) return FALSE;
  int n = cairo_region_num_rectangles(r);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t ir;
    cairo_region_get_rectangle(r, i, &ir);
    RECT rc{ir.x, ir.y, ir.x + ir.width, ir.y + ir.height};
    FillRect(hdc, &rc, brush);
  }
  return TRUE;
}

namespace {
// Gives a new region in surface coordinates, which the caller must destroy or keep. The user clip
// comes before the base clip, and without either it is the whole surface, so the DC needs a
// surface.
cairo_region_t* CurrentClip(Dc* dc) {
  if (dc->user_clip) return cairo_region_copy(dc->user_clip);
  if (dc->base_clip) return cairo_region_copy(dc->base_clip);
  cairo_rectangle_int_t all{0, 0, cairo_image_surface_get_width(dc->surface),
                            cairo_image_surface_get_height(dc->surface)};
  return cairo_region_create_rectangle(&all);
}
}  // namespace

// Replaces the user clip; a null handle, or one that isn't a region, removes it, and the window's
// base clip remains. The region is copied, so the caller may delete it at once.
int SelectClipRgn(HDC hdc, HRGN rgn) {
  Dc* dc = ToDc(hdc);
  if (!dc) return RGN_ERROR;
  if (dc->user_clip) cairo_region_destroy(dc->user_clip);
  dc->user_clip = nullptr;
  if (cairo_region_t* r = RegionOf(rgn)) {
    dc->user_clip = cairo_region_copy(r);
    // Only the origin is added, not the viewport: a clip region counts from the corner of the DC's
    // area, unlike the rectangles of the two functions below, which are logical.
    cairo_region_translate(dc->user_clip, dc->origin.x, dc->origin.y);
  }
  ApplyClip(dc);
  return dc->user_clip ? Complexity(dc->user_clip) : SIMPLEREGION;
}

int ExcludeClipRect(HDC hdc, int l, int t, int r, int b) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->surface) return RGN_ERROR;
  cairo_region_t* c = CurrentClip(dc);
  POINT p = DevicePoint(dc, l, t);
  // An upside-down rectangle is empty, as it is to the rest of the drawing code.
  cairo_rectangle_int_t ir{p.x, p.y, std::max(0, r - l), std::max(0, b - t)};
  cairo_region_subtract_rectangle(c, &ir);
  if (dc->user_clip) cairo_region_destroy(dc->user_clip);
  // The DC now owns the region, which started as a copy of the clip in force. If there was no user
  // clip before, this one holds the base clip less the rectangle.
  dc->user_clip = c;
  ApplyClip(dc);
  return Complexity(c);
}

// Can only narrow the clip. To widen it again, restore a saved state or set the clip through
// SelectClipRgn.
int IntersectClipRect(HDC hdc, int l, int t, int r, int b) {
  Dc* dc = ToDc(hdc);
  if (!dc || !dc->surface) return RGN_ERROR;
  cairo_region_t* c = CurrentClip(dc);
  POINT p = DevicePoint(dc, l, t);
  // An upside-down rectangle is empty, as it is to the rest of the drawing code.
  cairo_rectangle_int_t ir{p.x, p.y, std::max(0, r - l), std::max(0, b - t)};
  cairo_region_intersect_rectangle(c, &ir);
  if (dc->user_clip) cairo_region_destroy(dc->user_clip);
  dc->user_clip = c;
  ApplyClip(dc);
  return Complexity(c);
}

int GetClipBox(HDC hdc, RECT* rect) {
  Dc* dc = ToDc(hdc);
  if (!dc || !rect || !dc->surface) return RGN_ERROR;
  cairo_region_t* c = CurrentClip(dc);
  // CurrentClip gives the user clip by itself, which may reach past what the window shows; the
  // overlap with the base clip is what can really be drawn on.
  if (dc->user_clip && dc->base_clip) cairo_region_intersect(c, dc->base_clip);
  cairo_rectangle_int_t e;
  cairo_region_get_extents(c, &e);
  int kind = Complexity(c);
  cairo_region_destroy(c);
  // Turns surface coordinates back into logical ones: an extent at 110 with origin 100 and
  // viewport 5 is reported as 5.
  int ox = dc->origin.x + dc->viewport.x, oy = dc->origin.y + dc->viewport.y;
  *rect = {e.x - ox, e.y - oy, e.x + e.width - ox, e.y + e.height - oy};
  return kind;
}

BOOL SetRect(RECT* r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = {l, t, rr, b};
  return TRUE;
}
BOOL SetRectEmpty(RECT* r) {
  return SetRect(r, 0, 0, 0, 0);
}
// A null pointer counts as empty, and so does a rectangle whose sides are reversed.
BOOL IsRectEmpty(const RECT* r) {
  return !r || r->right <= r->left || r->bottom <= r->top;
}
// Grows each side by the amount, so the width changes by twice dx; negative values shrink the
// rectangle and may leave it reversed.
BOOL InflateRect(RECT* r, int dx, int dy) {
  if (!r) return FALSE;
  r->left -= dx, r->right += dx, r->top -= dy, r->bottom += dy;
  return TRUE;
}
BOOL OffsetRect(RECT* r, int dx, int dy) {
  if (!r) return FALSE;
  r->left += dx, r->right += dx, r->top += dy, r->bottom += dy;
  return TRUE;
}
// The overlap is worked out before anything is written, so out may be one of the inputs.
// Rectangles that merely touch, such as 0 to 10 and 10 to 20, have none: out becomes all zero and
// the result is FALSE.
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (r.right <= r.left || r.bottom <= r.top) {
    *out = {};
    return FALSE;
  }
  *out = r;
  return TRUE;
}
// The smallest rectangle around both. An empty one is left out, since its position would otherwise
// stretch the result to a place where nothing is.
BOOL UnionRect(RECT* out, const RECT* a, const RECT* b) {
  if (IsRectEmpty(a)) {
    *out = *b;
  } else if (IsRectEmpty(b)) {
    *out = *a;
  } else {
    *out = {std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
            std::max(a->bottom, b->bottom)};
  }
  return !IsRectEmpty(out);
}
// Left and top belong to the rectangle, right and bottom do not, so a point on the border between
// two neighbours is in just one of them.
BOOL PtInRect(const RECT* r, POINT p) {
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL EqualRect(const RECT* a, const RECT* b) {
  return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

}  // namespace win
