// The main frame's windows and project commands.
#include "tv3app/main_frame.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "sui/sui.h"
#include "tv3app/command_line.h"
#include "tv3app/engine_abi.h"
#include "tv3app/frame_logic.h"
#include "tv3app/message_output.h"
#include "tv3app/registry_key.h"
#include "tv3app/strings.h"
#include "tv3app/vnt_kernel.h"
#include "win/backend.h"
#include "win/dialogs.h"
#include "win/window.h"

// Builds the main window, with its menus, status bar, tool view and page view, and carries out the
// project commands. Buttons and shortcuts post WM_COMMAND to the frame, whose OnCommand switches
// pages, offers the id to command_ and then acts through engine_. Changes reach the views as hints
// sent through the document, so the document must be up to date before a hint goes out. Pages and
// several dialogs come from function slots; the button makers are read in Setup and must be set
// before the window is created. The splash picture and the adding of sources use threads of their
// own, which are joined before the objects they use go away.
extern char** environ;

namespace tv3app {

using namespace win;
using namespace win::mfc;

namespace {

// Bounds the read of the engine's loading text: at most 523 characters are kept, even if no NUL is
// found.
constexpr int kLoadingTextSize = 524;
constexpr int kStatusHeight = 22;
constexpr int SBT_NOBORDERS = 0x100;  // a pane drawn without its border

// "Project file (*.TVP)" and its pattern, as the file dialogs take them.
std::string ProjectFilter() {
  // The NULs are pushed one at a time because appending a C string stops at its first NUL. The
  // result is description, NUL, pattern, NUL, and one more NUL that ends the list.
  std::string f = platform::Format("%s (*.%s)", LoadText(IDS_PROJECT_FILE).c_str(), "TVP");
  f.push_back('\0');
  f += "*.TVP";
  f.push_back('\0');
  f.push_back('\0');
  return f;
}

// The panes' own window class: a static control would let clicks through to the frame.
const char* PaneClass() {
  // The initialiser runs on the first call only, so the class is registered once however many
  // panes are created.
  static const char* name = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &DefWindowProc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = "Transvue3Pane";
    RegisterClass(wc);
    return "Transvue3Pane";
  }();
  return name;
}

void FillRectColor(CDC* dc, const RECT& r, COLORREF c) {
  dc->FillSolidRect(r, c);
}

}  // namespace

// Takes the install folder from the registry, with "c:" as the fallback when the key does not
// open. A path of 260 characters or more comes back empty, which the caller takes as nothing to
// start.
std::string FarmToolPath(const char* file_name) {
  std::string dir = "c:";
  CRegistryKey key;
  if (key.Open(platform::registry::Root::LocalMachine, kCommonKey, CRegistryKey::kRead))
    dir = key.ReadString("DestDir", "c:");
  std::string path = dir + "/" + file_name;
  return path.size() < 260 ? path : std::string();
}

namespace {

// The face every tool view button draws: a shaded plate in the view's colour, lighter while
// pressed, with an optional glyph on the left.
constexpr COLORREF kToolBackground = RGB(48, 56, 72);

enum class Glyph { None, Sources, Targets, Convert, Queue, Monitor, Watch, Help };

// Draws in one ink within box. Text is drawn in the DC's current background mode, so a caller that
// wants the help glyph sets TRANSPARENT first.
void DrawGlyph(CDC* dc, Glyph g, const RECT& box, COLORREF ink) {
  HDC h = dc->m_hDC;
  HPEN pen = CreatePen(PS_SOLID, 2, ink);
  HGDIOBJ old_pen = SelectObject(h, pen);
  HBRUSH brush = CreateSolidBrush(ink);
  const int x = box.left, y = box.top, w = box.right - box.left, hgt = box.bottom - box.top;
  switch (g) {
    case Glyph::Sources: {  // a strip of film
      RECT strip{x + 1, y + 3, x + w - 1, y + hgt - 3};
      dc->FrameRect(strip, brush);
      // Spaces three holes over the strip: for a box 16 wide the offsets i * 10 / 3 are 0, 3 and
      // 6, so the holes start at x + 3, x + 6 and x + 9.
      for (int i = 0; i < 3; ++i) {
        RECT hole{x + 3 + i * (w - 6) / 3, y + 5, x + 5 + i * (w - 6) / 3, y + 7};
        dc->FillSolidRect(hole, ink);
      }
      break;
    }
    // The ink brush is not selected here, so the pen gives the outline and the disc is filled with
    // whatever brush the DC already holds.
    case Glyph::Targets:  // a disc
      Ellipse(h, x + 1, y + 1, x + w - 1, y + hgt - 1);
      dc->FillSolidRect(RECT{x + w / 2 - 1, y + hgt / 2 - 1, x + w / 2 + 2, y + hgt / 2 + 2},
                        RGB(0, 0, 0));
      break;
    case Glyph::Convert:
    case Glyph::Queue: {  // an arrow
      POINT p[3] = {{x + 3, y + 2}, {x + w - 2, y + hgt / 2}, {x + 3, y + hgt - 2}};
      HGDIOBJ old = SelectObject(h, brush);
      Polygon(h, p, 3);
      SelectObject(h, old);
      break;
    }
    case Glyph::Monitor: {  // a screen
      RECT screen{x + 1, y + 2, x + w - 1, y + hgt - 5};
      dc->FrameRect(screen, brush);
      dc->FillSolidRect(RECT{x + w / 2 - 3, y + hgt - 4, x + w / 2 + 3, y + hgt - 2}, ink);
      break;
    }
    case Glyph::Watch: {  // a folder
      RECT folder{x + 1, y + 4, x + w - 1, y + hgt - 2};
      dc->FillSolidRect(folder, ink);
      dc->FillSolidRect(RECT{x + 1, y + 2, x + w / 2, y + 4}, ink);
      break;
    }
    case Glyph::Help: {  // a question mark on a disc
      HGDIOBJ old = SelectObject(h, brush);
      Ellipse(h, x, y, x + w, y + hgt);
      SelectObject(h, old);
      RECT t = box;
      // The question mark takes the view's background colour, so it looks cut out of the disc.
      dc->SetTextColor(kToolBackground);
      dc->DrawText("?", &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      break;
    }
    case Glyph::None:
      break;
  }
  // The old pen goes back first, because a GDI object must not be deleted while it is selected in
  // a DC.
  SelectObject(h, old_pen);
  DeleteObject(pen);
  DeleteObject(brush);
}

// An id without a glyph gives None, for which DrawGlyph draws nothing.
Glyph GlyphOf(UINT id) {
  switch (id) {
    case CToolView::IDC_SOURCES:
      return Glyph::Sources;
    case CToolView::IDC_TARGETS:
      return Glyph::Targets;
    case CToolView::IDC_CONVERT:
      return Glyph::Convert;
    case CToolView::IDC_QUEUE:
      return Glyph::Queue;
    case CToolView::IDC_FARM_MONITOR:
      return Glyph::Monitor;
    case CToolView::IDC_FARM_WATCH:
      return Glyph::Watch;
    case CToolView::IDC_HELP:
      return Glyph::Help;
  }
  return Glyph::None;
}

// Starts a companion tool: the program itself, no shell between.
bool LaunchTool(const std::string& path) {
  // Tests for an executable file first, so a missing tool gives false without a process being
  // started. posix_spawn takes the path as it is and does not search PATH.
  if (path.empty() || access(path.c_str(), X_OK) != 0) return false;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // The exited child must be waited for or it stays behind as a zombie; a detached thread does
  // that, so the window does not block while the tool runs.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

PageBarMaker& BarMaker() {
  // A static inside the function is built on first use, so a maker can be set before other statics
  // of the program are ready. The runner slots further down work the same way.
  static PageBarMaker maker;
  return maker;
}

// A glyph as a page button's picture: a strip of four frames of 20 by 20, the mask (black
// where the glyph is), then the glyph selected, enabled and disabled on black.
HBITMAP GlyphStrip(Glyph g) {
  constexpr int kSide = 20;
  std::vector<uint32_t> px(size_t(4 * kSide * kSide), 0);
  // Whitens frame 0 only: a row is 80 pixels long and x stops at 20. The glyph drawn there in
  // black then forms the mask, while the other three frames keep their black ground.
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) px[size_t(y * 4 * kSide + x)] = 0xFFFFFF;
  HBITMAP strip = CreateBitmap32(4 * kSide, kSide, px.data());
  if (!strip) return nullptr;
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, strip);
  CDC dc(mem);
  const COLORREF inks[4] = {RGB(0, 0, 0), RGB(255, 255, 255), RGB(245, 245, 245),
                            RGB(130, 136, 150)};
  // Each glyph gets a 16 by 16 box, two pixels inside its frame: frame 2 spans 40 to 60, so its
  // box runs from 42 to 58.
  for (int i = 0; i < 4; ++i)
    DrawGlyph(&dc, g, RECT{i * kSide + 2, 2, i * kSide + kSide - 2, kSide - 2}, inks[i]);
  // Takes the strip out of the DC before the DC is deleted, so the caller receives a bitmap that
  // is selected nowhere. The caller owns it and deletes it.
  SelectObject(mem, old);
  DeleteDC(mem);
  return strip;
}

ToolButtonMaker& ButtonMaker() {
  static ToolButtonMaker maker;
  return maker;
}

// The 16 stands for the margins of 8 that Layout leaves on both sides. A pictured button is never
// resized, so the picture itself must have the width that fits the view.
constexpr int kSmallButtonWidth = CSplitter::kToolWidth - 16, kSmallButtonHeight = 28,
              kHelpSide = 32;

// A COLORREF has red in its low byte while the bitmap wants it in bits 16 to 23, so red and blue
// change places: RGB(150, 165, 190) becomes 0x96A5BE.
uint32_t PixelOf(COLORREF c) {
  return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
}

// A plate shaded from its top to its bottom colour; raised, it is edged light above and dark
// below, sunk the other way round.
HBITMAP Plate(COLORREF top, COLORREF bottom, bool sunk) {
  constexpr int w = kSmallButtonWidth, h = kSmallButtonHeight;
  std::vector<uint32_t> px(size_t(w * h));
  for (int y = 0; y < h; ++y) {
    // Dividing by h - 1 makes the last row exactly the bottom colour: with red going from 96 to 62
    // over 28 rows, row 0 gives 96 and row 27 gives 96 - 34 = 62.
    const COLORREF c = RGB(GetRValue(top) + (GetRValue(bottom) - GetRValue(top)) * y / (h - 1),
                           GetGValue(top) + (GetGValue(bottom) - GetGValue(top)) * y / (h - 1),
                           GetBValue(top) + (GetBValue(bottom) - GetBValue(top)) * y / (h - 1));
    for (int x = 0; x < w; ++x) px[size_t(y * w + x)] = PixelOf(c);
  }
  const uint32_t light = PixelOf(RGB(150, 165, 190)), dark = PixelOf(RGB(20, 24, 32));
  // near colours the top and left edges, far the bottom and right ones. The side columns are
  // written last, so they decide the corners: top right is far, bottom left is near.
  const uint32_t near = sunk ? dark : light, far = sunk ? light : dark;
  for (int x = 0; x < w; ++x) px[size_t(x)] = near, px[size_t((h - 1) * w + x)] = far;
  for (int y = 0; y < h; ++y) px[size_t(y * w)] = near, px[size_t(y * w + w - 1)] = far;
  return CreateBitmap32(w, h, px.data());
}

// The help button: a question mark on a disc, on the view's colour; pressed, the disc is
// lit and sits one pixel lower and to the right.
HBITMAP HelpPicture(COLORREF disc, int shift) {
  // Starts from the view's own colour, so the corners around the disc blend into the view. The
  // disc is 20 pixels wide in a 32 pixel square, which leaves 6 on each side and room for the
  // shift.
  std::vector<uint32_t> px(size_t(kHelpSide * kHelpSide), PixelOf(kToolBackground));
  HBITMAP b = CreateBitmap32(kHelpSide, kHelpSide, px.data());
  if (!b) return nullptr;
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, b);
  CDC dc(mem);
  dc.SetBkMode(TRANSPARENT);
  DrawGlyph(&dc, Glyph::Help, RECT{6 + shift, 6 + shift, 26 + shift, 26 + shift}, disc);
  SelectObject(mem, old);
  DeleteDC(mem);
  return b;
}

void RegisterToolPictures() {
  // LoadToolPicture comes through here on every load; the flag makes sure the four pictures are
  // drawn and registered once in the process.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBitmapResource(ThisModule(), int(CToolView::kButtonPicture),
                           Plate(RGB(96, 110, 140), RGB(62, 72, 94), false));
    RegisterBitmapResource(ThisModule(), int(CToolView::kButtonPressedPicture),
                           Plate(RGB(120, 150, 200), RGB(70, 100, 150), true));
    RegisterBitmapResource(ThisModule(), int(CToolView::kHelpPicture),
                           HelpPicture(RGB(245, 245, 245), 0));
    RegisterBitmapResource(ThisModule(), int(CToolView::kHelpPressedPicture),
                           HelpPicture(RGB(120, 150, 200), 1));
  });
}

// A picture of the view in the skin's colour; the caller deletes it.
HBITMAP LoadToolPicture(UINT id) {
  RegisterToolPictures();
  HBITMAP b = LoadBitmap(ThisModule(), MAKEINTRESOURCE(id));
  if (!b) return nullptr;
  // A tint that yields a new bitmap replaces the loaded one, which is deleted here. When tinting
  // gives null or the same handle, the plain picture is returned and must not be deleted.
  if (HBITMAP tinted = _SUITintBitmap(b, SUIGetColor(32, 4)); tinted && tinted != b) {
    DeleteObject(b);
    b = tinted;
  }
  return b;
}

}  // namespace

// Setup asks for the maker once, while the frame is being created; a maker set after that does not
// change the buttons already made.
void SetPageBarMaker(PageBarMaker maker) {
  BarMaker() = std::move(maker);
}

void SetToolButtonMaker(ToolButtonMaker maker) {
  ButtonMaker() = std::move(maker);
}

void CToolButton::DrawItem(DRAWITEMSTRUCT* dis) {
  // The view pointer is filled in by Setup before the button's window is made; without it the
  // button stays undrawn.
  if (view && dis) view->OnDrawItem(int(dis->CtlID), dis);
}

// Makes the seven buttons in the order of items: 0 to 2 are the pages, 3 the queue, 4 and 5 the
// farm tools, 6 the help. Layout and Apply address buttons by these positions, so a change of
// order must be made in all three.
void CToolView::Setup(CWnd* frame, bool plugin_mode, std::function<JobFacts()> facts) {
  frame_ = frame;
  facts_ = std::move(facts);
  // A launcher that was set earlier is kept; LaunchTool is only the default.
  if (!launch_) launch_ = &LaunchTool;
  state_ = InitialToolView(plugin_mode);
  // Must agree with the page that the frame opens at the end of OnCreate: Targets for a plug-in,
  // Sources otherwise.
  page_ = plugin_mode ? 1 : 0;
  const struct {
    UINT id;
    std::string text;
  } items[kButtonCount] = {
      {IDC_SOURCES, LoadText(IDS_PAGE_SOURCES)},
      {IDC_TARGETS, LoadText(IDS_PAGE_TARGETS)},
      {IDC_CONVERT, LoadText(IDS_PAGE_CONVERT)},
      {IDC_QUEUE, LoadText(state_.queue_caption)},
      {IDC_FARM_MONITOR, LoadText(IDS_FARM_MONITOR)},
      {IDC_FARM_WATCH, LoadText(IDS_FARM_WATCH_FOLDER)},
      {IDC_HELP, ""},
  };
  // A placeholder size; the call to Layout below gives the buttons their real places.
  RECT none{0, 0, 10, 10};
  // The page buttons are one column of picture buttons when the program has it.
  if (BarMaker())
    bar_ =
        BarMaker()(this, IDC_PAGE_BAR, items[0].text + "\n" + items[1].text + "\n" + items[2].text,
                   {long(IDC_SOURCES), long(IDC_TARGETS), long(IDC_CONVERT)});
  for (int i = 0; bar_ && i < 3; ++i) {
    if (HBITMAP strip = GlyphStrip(GlyphOf(items[i].id))) {
      // The strip is deleted right after this call, so the bar must not go on using the handle
      // itself.
      bar_->SetImage(i, strip);
      DeleteObject(strip);
    }
  }
  // Set before any button window exists, because drawing a button goes through this pointer.
  for (int i = 0; i < kButtonCount; ++i) buttons_[i].view = this;
  // The queue, farm and help buttons are drawn from their pictures when the program has them.
  for (int i = 3; ButtonMaker() && i < kButtonCount; ++i) {
    const bool help = items[i].id == IDC_HELP;
    HBITMAP normal = LoadToolPicture(help ? kHelpPicture : kButtonPicture);
    HBITMAP pressed = LoadToolPicture(help ? kHelpPressedPicture : kButtonPressedPicture);
    // Without a normal picture the slot stays empty and the loop below makes an owner-drawn button
    // instead. A missing pressed picture is passed on as null.
    if (normal) pictured_[i] = ButtonMaker()(this, items[i].id, items[i].text, normal, pressed);
    for (HBITMAP b : {normal, pressed})
      if (b) DeleteObject(b);
  }
  // Begins after the page buttons when the bar supplies them, and skips each button that already
  // has a picture, so no command gets two controls.
  for (int i = bar_ ? 3 : 0; i < kButtonCount; ++i)
    if (!pictured_[i])
      buttons_[i].Create(WC_BUTTON, items[i].text.c_str(), WS_CHILD | WS_VISIBLE | BS_OWNERDRAW,
                         none, this, items[i].id);
  // Placing and enabling both work on existing windows, so they follow the creation of the
  // buttons.
  RECT cr;
  GetClientRect(&cr);
  Layout(cr.right, cr.bottom);
  Apply();
  if (bar_) bar_->Select(page_);
}

void CToolView::Layout(int cx, int cy) {
  // A size message can arrive while the view is being created, before Setup has made the buttons.
  // The queue button is the one tested because it is made with or without the page bar.
  if (!Button(3)->m_hWnd) return;
  // The page items across the top, the queue button below them, the farm tools under it,
  // the help button at the foot.
  const int width = cx - 16 > 40 ? cx - 16 : 40;
  // Without the bar, three rows of 32 start at 8 and a gap of 8 follows, so the next button is at
  // 112. With the bar, its own height decides instead.
  int y = 8 + 32 * 3 + 8;
  if (bar_) {
    bar_->Window()->MoveWindow(0, 4, cx, bar_->Height(), TRUE);
    y = 4 + bar_->Height() + 4;
  } else {
    for (int i = 0; i < 3; ++i) buttons_[i].MoveWindow(8, 8 + 32 * i, width, 28);
  }
  // A pictured button keeps the size of its picture.
  auto place = [this](int i, int x, int y, int w, int h) {
    if (pictured_[i])
      pictured_[i]->SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    else
      buttons_[i].MoveWindow(x, y, w, h);
  };
  // Three buttons, 34 pixels apart: starting from 112 they sit at 112, 146 and 180, and the counts
  // begin at 214.
  for (int i = 3; i < 6; ++i, y += 34) place(i, 8, y, width, 28);
  counts_top_ = y;
  // Keeps the help button 40 pixels above the foot but never over the buttons above it. With y at
  // 214, a view 500 high puts it at 460, and one 240 high at 214 instead of 200.
  int help_y = cy - 40 > y ? cy - 40 : y;
  place(6, (cx - 32) / 2, help_y, 32, 32);
}

RECT CToolView::PictureRect() const {
  RECT cr;
  GetClientRect(&cr);
  // Under the counts, centred.
  const int top = CountsTop() + 76;
  return RECT{cr.right / 2 - 24, top, cr.right / 2 + 24, top + 48};
}

void CToolView::OnSize(UINT type, int cx, int cy) {
  CView::OnSize(type, cx, cy);
  Layout(cx, cy);
}

void CToolView::OnDrawItem(int id, DRAWITEMSTRUCT* dis) {
  if (!dis || !dis->hDC) return;
  CDC dc(dis->hDC);
  RECT r = dis->rcItem;
  const bool pressed = (dis->itemState & ODS_SELECTED) != 0;
  const bool disabled = (dis->itemState & (ODS_DISABLED | ODS_GRAYED)) != 0;
  // The button of the page in view is drawn with the lit plate, just like a pressed one.
  const bool current = (id == int(IDC_SOURCES) && page_ == 0) ||
                       (id == int(IDC_TARGETS) && page_ == 1) ||
                       (id == int(IDC_CONVERT) && page_ == 2);
  // The plate: a vertical shade from a light top to the view's colour.
  COLORREF top = pressed || current ? RGB(120, 150, 200) : RGB(96, 110, 140);
  COLORREF bottom = pressed || current ? RGB(70, 100, 150) : RGB(62, 72, 94);
  const int h = r.bottom - r.top;
  for (int i = 0; i < h; ++i) {
    // Works out one colour channel for row i, with a shift of 0, 8 or 16 for red, green or blue.
    // The divisor is kept at 1 for a button one pixel high, where h - 1 would be zero.
    auto mix = [&](int shift) {
      int a = int((top >> shift) & 0xFF), b = int((bottom >> shift) & 0xFF);
      return a + (b - a) * i / (h > 1 ? h - 1 : 1);
    };
    dc.FillSolidRect(RECT{r.left, r.top + i, r.right, r.top + i + 1}, RGB(mix(0), mix(8), mix(16)));
  }
  dc.Draw3dRect(r, RGB(150, 165, 190), RGB(20, 24, 32));
  const COLORREF ink = disabled ? RGB(130, 136, 150) : RGB(245, 245, 245);
  dc.SetBkMode(TRANSPARENT);
  const Glyph g = GlyphOf(UINT(id));
  // The help button has no caption: its glyph fills the face up to a margin of 6 and the method
  // ends here.
  if (g == Glyph::Help) {
    RECT box{r.left + 6, r.top + 6, r.right - 6, r.bottom - 6};
    DrawGlyph(&dc, g, box, ink);
    return;
  }
  // A 16 pixel glyph box, centred in height: on a button 28 high it starts 6 below the top.
  RECT box{r.left + 6, r.top + (h - 16) / 2, r.left + 22, r.top + (h - 16) / 2 + 16};
  DrawGlyph(&dc, g, box, ink);
  char text[128] = {};
  win::GetWindowText(dis->hwndItem, text, sizeof(text));
  RECT tr{r.left + 28, r.top, r.right - 4, r.bottom};
  dc.SetTextColor(ink);
  // A name longer than the narrow view is wide goes on two lines rather than being cut.
  RECT need = tr;
  // DT_CALCRECT draws nothing and writes the size needed into need, which shows whether one line
  // fits.
  dc.DrawText(text, &need, DT_LEFT | DT_SINGLELINE | DT_CALCRECT);
  if (need.right <= tr.right) {
    dc.DrawText(text, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    return;
  }
  // The first measurement stretched need to the full line, so it is reset to the real width;
  // otherwise the text would not be wrapped where the button ends.
  need = tr;
  dc.DrawText(text, &need, DT_LEFT | DT_WORDBREAK | DT_CALCRECT);
  const int lines_h = int(need.bottom - need.top);
  // DT_VCENTER works for single lines only, so wrapped text is centred by hand. Text taller than
  // the button starts at its top instead of above it.
  tr.top += std::max(0, (h - lines_h) / 2);
  dc.DrawText(text, &tr, DT_LEFT | DT_WORDBREAK);
}

void CToolView::Apply() {
  // Follows the button order of Setup. The farm tools and the help stay enabled in every state.
  const bool on[kButtonCount] = {state_.sources_item,
                                 state_.targets_item,
                                 state_.convert_item,
                                 state_.queue_button,
                                 true,
                                 true,
                                 true};
  for (int i = 0; i < kButtonCount; ++i)
    if (Button(i)->m_hWnd) Button(i)->EnableWindow(on[i]);
  // With the bar in use the first three entries of buttons_ have no window, so their state goes to
  // the bar instead.
  for (int i = 0; bar_ && i < 3; ++i) bar_->Enable(i, on[i]);
}

BOOL CToolView::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // A page button of the bar: {sending window, id, code 0, the button's index}.
  struct Pressed {
    NMHDR hdr;
    intptr_t index;
  };
  // Another sender may pass a bare NMHDR, so the index behind the header is read only after the id
  // and the code have matched.
  const auto* n = reinterpret_cast<const Pressed*>(lParam);
  if (bar_ && n && n->hdr.idFrom == IDC_PAGE_BAR && n->hdr.code == 0) {
    static constexpr UINT kPages[3] = {IDC_SOURCES, IDC_TARGETS, IDC_CONVERT};
    // Takes the same road as a click on a plain page button. An index outside 0 to 2 does nothing,
    // yet the notice still counts as handled.
    if (n->index >= 0 && n->index < 3) OnCommand(kPages[n->index], 0);
    *result = 0;
    return TRUE;
  }
  return CView::OnNotify(wParam, lParam, result);
}

// Turns the view's button ids into the frame's commands. They are posted, not sent, so the button
// finishes its own click handling before the frame starts to act.
BOOL CToolView::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT to = 0;
  switch (UINT(wParam & 0xFFFF)) {
    case IDC_SOURCES:
      to = ID_PAGE_SOURCES;
      break;
    case IDC_TARGETS:
      to = ID_PAGE_TARGETS;
      break;
    case IDC_CONVERT:
      to = ID_PAGE_CONVERT;
      break;
    case IDC_QUEUE:
      to = ID_QUEUE;
      break;
    case IDC_HELP:
      to = ID_CONTEXT_HELP;
      break;
    case IDC_FARM_MONITOR:
    case IDC_FARM_WATCH: {
      // Nothing happens when the tool is not there.
      std::string path = FarmToolPath(
          UINT(wParam & 0xFFFF) == IDC_FARM_MONITOR ? kFarmMonitorTool : kFarmWatchFolderTool);
      if (!path.empty() && launch_) launch_(path);
      return TRUE;
    }
    default:
      return CView::OnCommand(wParam, lParam);
  }
  if (frame_) frame_->PostMessage(WM_COMMAND, to, 0);
  return TRUE;
}

void CToolView::OnDraw(CDC* dc) {
  RECT r;
  GetClientRect(&r);
  FillRectColor(dc, r, kToolBackground);
  // The document is null once the frame has detached it on destruction; then the counts are left
  // out.
  auto* doc = dynamic_cast<CVantiroDoc*>(GetDocument());
  dc->SetBkMode(TRANSPARENT);
  const int y = CountsTop();
  if (doc) {
    dc->SetTextColor(RGB(180, 220, 255));
    dc->TextOut(10, y + 8,
                platform::Format(LoadText(IDS_SOURCE_COUNT).c_str(), int(doc->Sources().size())));
    dc->TextOut(10, y + 28,
                platform::Format(LoadText(IDS_TARGET_COUNT).c_str(), int(doc->Targets().size())));
  }
  // The program's picture: a disc with the film strip across it.
  RECT p = PictureRect();
  // Skips the picture in a low window, where it would run into the help button at the foot.
  if (p.bottom < r.bottom - 44) {
    HBRUSH ring = CreateSolidBrush(RGB(200, 210, 230));
    HGDIOBJ old = dc->SelectObject(ring);
    Ellipse(dc->m_hDC, p.left, p.top, p.right, p.bottom);
    dc->SelectObject(old);
    DeleteObject(ring);
    dc->FillSolidRect(RECT{p.left + 20, p.top + 20, p.right - 20, p.bottom - 20}, kToolBackground);
    dc->FillSolidRect(RECT{p.left - 4, p.top + 18, p.right + 4, p.top + 30}, RGB(230, 120, 40));
  }
}

// Page hints move the highlight, while list and conversion hints recompute state_ from facts asked
// for at that moment. The document must therefore be changed before the hint is sent.
void CToolView::OnUpdate(CView*, LPARAM hint, void*) {
  if (hint == HINT_SHOW_SOURCES) page_ = 0;
  if (hint == HINT_SHOW_TARGETS) page_ = 1;
  if (hint == HINT_SHOW_CONVERT) page_ = 2;
  if (facts_) {
    if (hint == HINT_SOURCES_CHANGED || hint == HINT_TARGETS_CHANGED) {
      OnListsChanged(&state_, facts_());
    } else if (hint == HINT_CONVERSION_STARTED) {
      OnConversionStarted(&state_);
    } else if (hint == HINT_CONVERSION_ENDED) {
      OnConversionEnded(&state_, facts_());
    }
    Apply();
  }
  if (bar_) bar_->Select(page_);
  if (m_hWnd) Invalidate();
  // The owner-drawn buttons are windows of their own and must be repainted too, or the lit plate
  // would stay on the previous page's button.
  for (auto& b : buttons_)
    if (b.m_hWnd) b.Invalidate();
}

void CVantiroView::OnDraw(CDC* dc) {
  RECT r;
  GetClientRect(&r);
  FillRectColor(dc, r, RGB(236, 238, 242));
  RECT band{r.left, r.top, r.right, r.top + 28};
  FillRectColor(dc, band, RGB(90, 110, 150));
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(RGB(255, 255, 255));
  // The id is zero until the frame sends HINT_PAGE_TITLE, and no title is drawn before then.
  if (page_title_) dc->TextOut(10, 6, LoadText(page_title_));
  auto* doc = dynamic_cast<CVantiroDoc*>(GetDocument());
  if (!doc) return;
  dc->SetTextColor(RGB(20, 20, 20));
  int y = 40;
  // Lists sources and then targets, 18 pixels apart in one run: two sources at 40 and 58 put the
  // first target at 76.
  for (const CSrcDocModule& s : doc->Sources()) {
    dc->TextOut(10, y, s.row.name);
    y += 18;
  }
  for (const CDstDocModule& t : doc->Targets()) {
    dc->TextOut(10, y, t.name);
    y += 18;
  }
}

namespace {
PageMaker& Maker() {
  static PageMaker maker;
  return maker;
}
}  // namespace

static OptionsRunner& OptionsRunnerSlot() {
  static OptionsRunner runner;
  return runner;
}

// The maker is asked at each page switch, so a new one takes effect with the next page. With none
// set the view just draws its plain list.
void SetPageMaker(PageMaker maker) {
  Maker() = std::move(maker);
}
// Without a runner the options command is accepted and does nothing.
void SetOptionsRunner(OptionsRunner runner) {
  OptionsRunnerSlot() = std::move(runner);
}

static SourceErrorsRunner& SourceErrorsRunnerSlot() {
  static SourceErrorsRunner runner;
  return runner;
}
// Without a runner ShowSourceErrors puts the errors into one message box.
void SetSourceErrorsRunner(SourceErrorsRunner runner) {
  SourceErrorsRunnerSlot() = std::move(runner);
}

static AddTargetRunner& AddTargetRunnerSlot() {
  static AddTargetRunner runner;
  return runner;
}
// The runner's true result tells the frame that the targets changed, and the frame then sends the
// hint to the views.
void SetAddTargetRunner(AddTargetRunner runner) {
  AddTargetRunnerSlot() = std::move(runner);
}
static WizardRunner& WizardRunnerSlot() {
  static WizardRunner runner;
  return runner;
}
// A result of 1000 from the runner means going on in the main window; for other results the frame
// posts its exit command.
void SetWizardRunner(WizardRunner runner) {
  WizardRunnerSlot() = std::move(runner);
}
bool HasWizardRunner() {
  return static_cast<bool>(WizardRunnerSlot());
}

void CVantiroView::OnUpdate(CView*, LPARAM hint, void* object) {
  // The page in place hears each hint first, including the one that is about to replace it.
  if (page_) page_->Update(int(hint), object);
  // The title id travels in the pointer value itself, so this object is never dereferenced.
  if (hint == HINT_PAGE_TITLE) page_title_ = uint32_t(reinterpret_cast<uintptr_t>(object));
  if ((hint == HINT_SHOW_SOURCES || hint == HINT_SHOW_TARGETS || hint == HINT_SHOW_CONVERT) &&
      m_hWnd) {
    // The old page is destroyed before the maker runs, so two pages never share the view. When the
    // maker gives none, page_ stays empty and the other methods skip it.
    page_.reset();
    auto* doc = dynamic_cast<CVantiroDoc*>(GetDocument());
    if (Maker() && doc) page_ = Maker()(int(hint), this, doc, frame);
    if (page_) {
      RECT r;
      GetClientRect(&r);
      page_->Resize(r.right, r.bottom);
    }
  }
  if (m_hWnd) Invalidate();
}

void CVantiroView::OnSize(UINT type, int cx, int cy) {
  CView::OnSize(type, cx, cy);
  if (page_) page_->Resize(cx, cy);
}

void CVantiroView::OnDestroy() {
  // Released before the base class handles the message, while the view's window still exists for
  // the page to clean up in.
  page_.reset();
  CView::OnDestroy();
}

void CSplitter::OnSize(UINT, int cx, int cy) {
  // The tool view keeps its fixed width and the page takes the rest. In a window narrower than
  // that, the tool view gets everything and the page's width is 0, never negative.
  int left = cx < kToolWidth ? cx : kToolWidth;
  if (left_ && left_->m_hWnd) left_->MoveWindow(0, 0, left, cy);
  if (right_ && right_->m_hWnd) right_->MoveWindow(left, 0, cx - left, cy);
}

// Keeps only a pointer to state, which the worker shares, so the state must outlive the dialog.
// The template is filled after its address has gone to the base class and must be complete before
// DoModal is called.
CLoadSourceProgress::CLoadSourceProgress(CWnd* parent, AddSourceState* state,
                                         std::function<void(int)> source_added)
    : CDialog(&template_, parent), state_(state), source_added_(std::move(source_added)) {
  template_.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER;
  template_.caption = "Adding sources";
  template_.cx = 240;
  template_.cy = 76;
  template_.items = {
      {WC_STATIC, "", IDC_COUNTER, SS_LEFT, 0, 8, 6, 224, 10},
      {WC_STATIC, "", IDC_CURRENT, SS_LEFT, 0, 8, 20, 224, 10},
      {PROGRESS_CLASS, "", IDC_PROGRESS, 0, 0, 8, 34, 224, 10},
      {WC_BUTTON, "Cancel", IDCANCEL, BS_PUSHBUTTON, 0, 176, 54, 56, 14},
  };
}

BOOL CLoadSourceProgress::OnInitDialog() {
  CDialog::OnInitDialog();
  if (auto* bar = GetDlgItemAs<CProgressCtrl>(IDC_PROGRESS)) bar->SetRange32(0, 100);
  // The handle is stored before ready is set. The worker waits for ready and then reads the
  // handle, so the reverse order could give it an empty one.
  window = m_hWnd;
  state_->ready = true;
  return TRUE;
}

void CLoadSourceProgress::OnCancel() {
  // The worker stops before its next file and then closes the dialog itself.
  state_->cancel = true;
  // The dialog stays open so the worker still has a window to post to; ID_SOURCES_DONE is what
  // ends it. Greying the button shows that the request was taken.
  if (CWnd* b = GetDlgItem(IDCANCEL)) b->EnableWindow(FALSE);
}

void CLoadSourceProgress::OnDestroy() {
  // Marks the window as gone and asks the worker to stop, whichever way the dialog came to be
  // destroyed.
  state_->ready = false;
  state_->cancel = true;
  CDialog::OnDestroy();
}

BOOL CLoadSourceProgress::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (UINT(wParam & 0xFFFF)) {
    case ID_SOURCE_ADDED:
      // Runs on the dialog's thread, since the worker only posts this command; the callback may
      // therefore change the document and the views.
      if (source_added_) source_added_(int(lParam));
      return TRUE;
    case ID_SOURCE_COUNTER:
      // One value carries both numbers, the current file in the low 16 bits and the total in the
      // high ones: 0x00050002 reads "File 2 of 5".
      SetDlgItemText(IDC_COUNTER, platform::Format("File %d of %d", int(lParam & 0xFFFF),
                                                   int((lParam >> 16) & 0xFFFF)));
      if (auto* bar = GetDlgItemAs<CProgressCtrl>(IDC_PROGRESS)) bar->SetPos(0);
      return TRUE;
    case ID_SOURCE_TEXT:
      // The command carries no text of its own; the current line is fetched from the shared state
      // when the message is handled.
      SetDlgItemText(IDC_CURRENT, state_->Text());
      return TRUE;
    case ID_SOURCES_DONE:
      // Cleared before the dialog ends, so ready does not stay set for a window about to
      // disappear.
      state_->ready = false;
      EndDialog(IDOK);
      return TRUE;
    default:
      return CDialog::OnCommand(wParam, lParam);
  }
}

LRESULT CLoadSourceProgress::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kSourceProgressMessage) {
    int pos = int(lParam);
    // Clamped to the range given to the bar in OnInitDialog, so -5 shows as 0 and 120 as 100.
    if (auto* bar = GetDlgItemAs<CProgressCtrl>(IDC_PROGRESS))
      bar->SetPos(pos < 0 ? 0 : (pos > 100 ? 100 : pos));
    return 0;
  }
  return CDialog::WindowProc(msg, wParam, lParam);
}

CAboutDlg::CAboutDlg(CWnd* parent) : CDialog(&template_, parent) {
  template_.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER;
  template_.caption = std::string("About ") + kProductName;
  template_.cx = 220;
  template_.cy = 150;
  template_.items = {
      {WC_STATIC, "", IDC_PICTURE, SS_OWNERDRAW, 0, 6, 6, 208, 70},
      {WC_EDIT, "", IDC_TEXT, ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 6, 82, 208, 40},
      {WC_BUTTON, "OK", IDOK, BS_DEFPUSHBUTTON, 0, 158, 128, 56, 14},
  };
}

std::string CAboutDlg::VersionLine() {
  return platform::Format(LoadText(IDS_VERSION).c_str(), kVersion);
}

BOOL CAboutDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(IDC_TEXT, LoadText(IDS_ACKNOWLEDGEMENTS));
  return TRUE;
}

void CAboutDlg::OnDrawItem(int id, DRAWITEMSTRUCT* dis) {
  // Answers only for the owner-drawn picture control, and only when there is a DC to draw on.
  if (id != int(IDC_PICTURE) || !dis || !dis->hDC) return;
  CDC dc(dis->hDC);
  RECT r = dis->rcItem;
  // The product picture: the program's colours with its name; the version line at its foot.
  dc.FillSolidRect(r, RGB(48, 56, 72));
  dc.FillSolidRect(RECT{r.left, r.top + 14, r.right, r.top + 22}, RGB(230, 120, 40));
  RECT band{r.left, r.bottom - 24, r.right, r.bottom};
  dc.FillSolidRect(band, RGB(236, 238, 242));
  dc.SetBkMode(TRANSPARENT);
  dc.SetTextColor(RGB(255, 255, 255));
  RECT title{r.left, r.top + 22, r.right, r.bottom - 24};
  dc.DrawText(kProductName, &title, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
  dc.SetTextColor(RGB(0, 0, 0));
  dc.DrawText(VersionLine(), &band, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
}

void CAboutDlg::OnPaint() {
  CPaintDC dc(this);
  CWnd* picture = GetDlgItem(IDC_PICTURE);
  if (!picture) return;
  RECT r;
  picture->GetWindowRect(&r);
  // GetWindowRect gives screen coordinates, while the paint DC counts from the dialog's client
  // corner.
  ScreenToClient(&r);
  // The product picture: the program's colours with its name; the version line at its foot.
  dc.FillSolidRect(r, RGB(48, 56, 72));
  RECT band{r.left, r.bottom - 24, r.right, r.bottom};
  dc.FillSolidRect(band, RGB(236, 238, 242));
  dc.SetBkMode(TRANSPARENT);
  dc.SetTextColor(RGB(255, 255, 255));
  RECT title{r.left, r.top + 12, r.right, r.bottom - 24};
  dc.DrawText(kProductName, &title, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
  dc.SetTextColor(RGB(0, 0, 0));
  dc.DrawText(VersionLine(), &band, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
}

namespace {

const char* kSplashClass = "Transvue3Splash";

LRESULT SplashProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The splash object is found through a window property. Messages that arrive before it is set or
  // after it is removed get the default handling.
  auto* self = static_cast<CSplashWnd*>(GetProp(h, "tv3.splash"));
  if (msg != WM_PAINT || !self) return DefWindowProc(h, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(h, &ps);
  CDC dc(hdc);
  RECT r;
  GetClientRect(h, &r);
  // The picture: the program's colours shading down, its name, a band of film.
  for (int y = 0; y < r.bottom; ++y) {
    // k grows from 40 at the top to just under 90 at the foot; halfway down it is 65, which gives
    // RGB(32, 40, 95). The inner test keeps the divisor from being zero.
    int k = 40 + 50 * y / (r.bottom > 0 ? r.bottom : 1);
    dc.FillSolidRect(RECT{0, y, r.right, y + 1}, RGB(k / 2, k / 2 + 8, k + 30));
  }
  dc.FillSolidRect(RECT{0, 70, r.right, 96}, RGB(230, 120, 40));
  dc.SetBkMode(TRANSPARENT);
  dc.SetTextColor(RGB(255, 255, 255));
  RECT title{0, 110, r.right, 150};
  dc.DrawText(kProductName, &title, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  // The status line ends one line height above the picture's foot.
  SIZE line = dc.GetTextExtent("test");
  RECT status{0, 0, r.right, r.bottom - int(line.cy)};
  dc.DrawText(self->Line(), &status, DT_LEFT | DT_BOTTOM | DT_SINGLELINE);
  EndPaint(h, &ps);
  return 0;
}

}  // namespace

std::string CSplashWnd::Line() const {
  // The text is set and read on different threads. A copy is returned so the lock is not held
  // while the caller draws.
  std::lock_guard<std::mutex> g(line_lock_);
  return line_;
}

void CSplashWnd::Start() {
  // A thread not yet joined means the splash was already started, and a second call changes
  // nothing.
  if (thread_.joinable()) return;
  {
    // Set before the thread begins, so even the first paint has a line to show.
    std::lock_guard<std::mutex> g(line_lock_);
    line_ = " Now loading dlls ...";
  }
  // The window is created, pumped and destroyed on this one thread, because a window's messages go
  // to the thread that made it. The frame can thus be built at the same time.
  thread_ = std::thread([this] {
    static const bool registered = [] {
      WNDCLASS wc;
      wc.lpfnWndProc = &SplashProc;
      wc.hInstance = ThisModule();
      wc.lpszClassName = kSplashClass;
      return RegisterClass(wc) != 0;
    }();
    (void)registered;
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    HWND h = CreateWindowEx(WS_EX_TOOLWINDOW, kSplashClass, "", WS_POPUP, (sw - kWidth) / 2,
                            (sh - kHeight) / 2, kWidth, kHeight, nullptr, nullptr, ThisModule(),
                            nullptr);
    if (!h) return;
    // Attached before the window is shown; otherwise the first paint would not find the object and
    // would leave the picture out.
    SetProp(h, "tv3.splash", this);
    win::ShowWindow(h, SW_SHOW);
    PumpMessages();
    window_ = h;
    SplashCallbacks cb;
    cb.show = [this, h](const std::string& text) {
      {
        // The lock ends with this inner block. Pumping below may paint, painting calls Line(), and
        // Line() takes the same non-recursive mutex, so holding it longer would deadlock.
        std::lock_guard<std::mutex> g(line_lock_);
        line_ = text;
      }
      win::InvalidateRect(h, nullptr, TRUE);
      PumpMessages();
    };
    cb.bring_to_top = [h] {
      win::SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      PumpMessages();
    };
    cb.hide = [this, h] {
      // The handle is cleared and the property removed before the window is destroyed, so messages
      // sent during destruction no longer reach this object.
      window_ = nullptr;
      RemoveProp(h, "tv3.splash");
      win::DestroyWindow(h);
      PumpMessages();
    };
    RunSplash(shared_,
              SplashSequence(LoadText(IDS_LOADING_LIBRARIES), LoadText(IDS_LOADING_PLUGINS),
                             platform::Format(LoadText(IDS_LOADING_PROGRAM).c_str(), "Transvue 3")),
              cb);
  });
}

void CSplashWnd::Join() {
  if (!thread_.joinable()) return;
  shared_.SetCreateDone();  // never wait on a frame that is gone
  thread_.join();
}

CMainFrame::CMainFrame(CVantiroDoc* doc, AppSetup* setup, uint32_t flags)
    : doc_(doc), setup_(setup), flags_(flags) {}

CMainFrame::~CMainFrame() {
  // The window goes first, because OnDestroy still uses the engine, the document and the views.
  // The splash thread is joined after it, since destroying a std::thread that is still joinable
  // ends the program.
  if (m_hWnd) DestroyWindow();
  splash_.Join();
}

BOOL CMainFrame::CreateFrame(bool splash) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  int w = setup_->window.right - setup_->window.left;
  int h = setup_->window.bottom - setup_->window.top;
  // Without a usable stored size the frame starts at 720 by 480, before the limit to the screen's
  // size.
  if (w <= 0 || h <= 0) w = 720, h = 480;
  // Never larger than the screen: its status bar must stay in sight.
  if (w > sw) w = sw;
  if (h > sh) h = sh;
  int x = (sw - w) / 2, y = (sh - h) / 2;
  const SetupRect& s = setup_->window;
  // The stored place is used only when a setup was loaded and its rectangle touches the screen;
  // otherwise the frame is centred. On a screen 1920 wide, a frame of 720 stored at 1500 is moved
  // to 1200, and one stored at -30 to 0.
  if (setup_->loaded && s.right > 0 && s.bottom > 0 && s.left < sw && s.top < sh) {
    // The stored place, moved in so the whole frame is on the screen.
    x = s.left + w > sw ? sw - w : (s.left < 0 ? 0 : s.left);
    y = s.top + h > sh ? sh - h : (s.top < 0 ? 0 : s.top);
  }
  if (splash) splash_.Start();
  BOOL made = Create(nullptr, kProductName, WS_OVERLAPPEDWINDOW, RECT{x, y, x + w, y + h});
  // When creation fails the splash is told so here, or it would go on waiting for a frame that
  // never appears.
  if (!made) splash_.CreateDone();
  return made;
}

void CMainFrame::SetCreateDone() {
  splash_.CreateDone();
}

void CMainFrame::ShowJob() {
  if (!doc_ || !engine_) return;
  // The lists are rebuilt first, because the views read them from the document as soon as the
  // hints arrive.
  doc_->RebuildFromEngine();
  doc_->UpdateAllViews(nullptr, HINT_SOURCE_ADDED, nullptr);
  doc_->UpdateAllViews(nullptr, HINT_SOURCES_CHANGED, nullptr);
  doc_->UpdateAllViews(nullptr, HINT_TARGETS_CHANGED, nullptr);
  UpdateStatusBar();
}

// True means the key was used and the message needs no further handling. During a conversion
// shortcuts are off and keys go their normal way.
bool CMainFrame::TranslateShortcut(const MSG* msg) {
  if (!msg || !m_hWnd || converting_) return false;
  if (!msg->hwnd) return false;
  // The frame's own windows and the dialogs it owns (the queue dialogs offer theirs).
  const HWND root = GetAncestor(msg->hwnd, GA_ROOT);
  if (msg->hwnd != m_hWnd && root != m_hWnd && GetWindow(root, GW_OWNER) != m_hWnd) return false;
  // The high bit of GetKeyState says that the key is down; the low bit is the toggle state and
  // must not count.
  auto held = [](UINT vk) { return (GetKeyState(int(vk)) & 0x8000) != 0; };
  UINT command = ShortcutCommand(msg->message, UINT(msg->wParam), held(VK_SHIFT), held(VK_CONTROL),
                                 held(VK_MENU), (flags_ & AF_PLUGIN) != 0);
  if (!command) return false;
  PostMessage(WM_COMMAND, command, 0);
  return true;
}

void CMainFrame::StoreWindowRect() {
  // A maximised or minimised frame is not recorded, so the setup keeps the last normal rectangle
  // to restore.
  if (!m_hWnd || IsZoomed(m_hWnd) || IsIconic(m_hWnd)) return;
  RECT r;
  GetWindowRect(&r);
  setup_->window = SetupRect{r.left, r.top, r.right, r.bottom};
}

void CMainFrame::OnSize(UINT type, int cx, int cy) {
  CFrameWnd::OnSize(type, cx, cy);
  // In wizard mode neither the place nor the maximised state is taken over, so the stored ones
  // survive.
  if (flags_ & AF_WIZARD) return;
  if (type != SIZE_MAXIMIZED) StoreWindowRect();
  setup_->maximized = type == SIZE_MAXIMIZED ? 1 : 0;
}

// True lets the close go on. The stop command is sent, not posted, so its handler has returned
// before the caller continues to the save question.
bool CMainFrame::StopBeforeClose() {
  if (!converting_) return true;
  int answer =
      Messages().ShowMessage(LoadText(IDS_STOP_TO_CLOSE), MB_YESNO | MB_ICONQUESTION, m_hWnd);
  if (answer != IDYES) return false;
  // Stopped as the stop command stops it; the log and the exit status say so.
  SendMessage(WM_COMMAND, ID_STOP_CONVERSION, 0);
  return true;
}

int CMainFrame::OnCreate(CREATESTRUCT* cs) {
  // A return of -1 makes the window's creation fail, which CreateFrame then sees as FALSE.
  if (CFrameWnd::OnCreate(cs) == -1) return -1;
  HWND bar =
      CreateWindowEx(0, STATUSCLASSNAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, m_hWnd,
                     reinterpret_cast<HMENU>(uintptr_t(ID_STATUS_BAR)), ThisModule(), nullptr);
  if (!bar || !status_.Attach(bar)) return -1;
  SetStatusBar(bar);

  // File, View and Help menus.
  HMENU menu = CreateMenu();
  HMENU file = CreatePopupMenu();
  // Kept as a member because RebuildRecentMenu empties and refills it each time a menu is opened.
  recent_menu_ = CreatePopupMenu();
  AppendMenu(file, MF_STRING, ID_FILE_OPEN_PROJECT, "&Open project...");
  AppendMenu(file, MF_STRING, ID_FILE_SAVE_PROJECT, "&Save project");
  AppendMenu(file, MF_STRING, ID_FILE_SAVE_PROJECT_AS, "Save project &as...");
  AppendMenu(file, MF_STRING, ID_FILE_CLOSE_PROJECT, "&Close project");
  AppendMenu(file, MF_SEPARATOR, 0, nullptr);
  AppendMenu(file, MF_POPUP, reinterpret_cast<UINT_PTR>(recent_menu_), "&Recent projects");
  AppendMenu(file, MF_STRING, ID_FILE_RECOVER_AUTOSAVE, "Recover auto&save");
  AppendMenu(file, MF_STRING, ID_ADD_TARGET, "Add &target...");
  AppendMenu(file, MF_STRING, ID_CREATE_DROPLET, "Create &droplet...");
  AppendMenu(file, MF_SEPARATOR, 0, nullptr);
  AppendMenu(file, MF_STRING, ID_APP_EXIT, "E&xit");
  HMENU view = CreatePopupMenu();
  AppendMenu(view, MF_STRING, ID_PAGE_SOURCES, "&Sources\tCtrl+R");
  AppendMenu(view, MF_STRING, ID_PAGE_TARGETS, "&Targets\tCtrl+T");
  AppendMenu(view, MF_STRING, ID_PAGE_CONVERT, "&Convert\tCtrl+E");
  AppendMenu(view, MF_SEPARATOR, 0, nullptr);
  AppendMenu(view, MF_STRING, ID_APP_OPTIONS, "&Options...");
  AppendMenu(view, MF_STRING, ID_KERNEL_OPTIONS, "Conversion &settings...");
  HMENU help = CreatePopupMenu();
  AppendMenu(help, MF_STRING, ID_APP_ABOUT, "&About Transvue 3...");
  AppendMenu(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
  AppendMenu(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(view), "&View");
  AppendMenu(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(help), "&Help");
  // Removing position 0 six times takes away the first six entries, Open project to Recent
  // projects, because the rest move up each time. Changing the top of the File menu means changing
  // this count.
  if (flags_ & AF_PLUGIN) {
    // The host owns the project and the source: no project items, no source page.
    for (int i = 0; i < 6; ++i) RemoveMenu(file, 0, MF_BYPOSITION);
    RemoveMenu(file, ID_CREATE_DROPLET, MF_BYCOMMAND);
    // RemoveMenu only detaches a popup, so it is destroyed here by hand. The null pointer then
    // tells RebuildRecentMenu that there is nothing to fill.
    DestroyMenu(recent_menu_);
    recent_menu_ = nullptr;
    DeleteMenu(view, 0, MF_BYPOSITION);
  }
  SetMenu(m_hWnd, menu);
  RebuildRecentMenu();

  RECT none{0, 0, 10, 10};
  // The splitter is made first because both panes are its children; it becomes the frame's view,
  // and RecalcLayout sizes it above the status bar.
  if (!splitter_.Create(PaneClass(), "", WS_CHILD | WS_VISIBLE, none, this, 1)) return -1;
  if (!tool_view_.Create(PaneClass(), "", WS_CHILD | WS_VISIBLE, none, &splitter_, 2)) return -1;
  if (!main_view_.Create(PaneClass(), "", WS_CHILD | WS_VISIBLE, none, &splitter_, 3)) return -1;
  splitter_.SetPanes(&tool_view_, &main_view_);
  // The tool view calls this back whenever the lists change or a conversion ends, so it reads the
  // state of that moment. The engine may still be missing here, but the document must be set.
  tool_view_.Setup(this, (flags_ & AF_PLUGIN) != 0, [this] {
    JobFacts j;
    j.plugin_mode = (flags_ & AF_PLUGIN) != 0;
    j.has_engine = engine_ != nullptr;
    j.sources = int(doc_->Sources().size());
    j.targets = int(doc_->Targets().size());
    j.can_queue = engine_ && engine_->CanQueueJobs();
    j.drop_boxes = doc_->DropBoxes();
    j.drop_box_blocked = engine_ && engine_->DropBoxSubmitBlocked();
    return j;
  });
  // The document and the frame pointer are given to the views before SwitchPage, whose hints
  // travel through the document and whose new page is handed that frame pointer.
  tool_view_.SetDocument(doc_);
  main_view_.SetDocument(doc_);
  main_view_.frame = this;
  SetView(&splitter_);
  DragAcceptFiles(TRUE);
  SwitchPage(flags_ & AF_PLUGIN ? ID_PAGE_TARGETS : ID_PAGE_SOURCES);
  RecalcLayout();
  UpdateStatusBar();
  return 0;
}

void CMainFrame::RecalcLayout() {
  RECT cr;
  GetClientRect(&cr);
  int bottom = cr.bottom;
  // A hidden status bar takes no space. With it shown, a client area 600 high leaves 578 for the
  // view.
  if (status_.m_hWnd && (status_.GetStyle() & WS_VISIBLE)) {
    bottom -= kStatusHeight;
    status_.MoveWindow(0, bottom, cr.right, kStatusHeight);
  }
  if (m_view && m_view->m_hWnd) m_view->MoveWindow(0, 0, cr.right, bottom > 0 ? bottom : 0);
}

// True lets the frame close. After a Yes the close depends on SaveProjectAs, so cancelling its
// file dialog keeps the frame open.
bool CMainFrame::QueryClose() {
  if (!doc_) return true;
  bool has_items = !doc_->Sources().empty() || !doc_->Targets().empty();
  if (!AskBeforeClose(flags_, has_items, setup_->ask_save_on_exit != 0)) return true;
  int answer =
      Messages().ShowMessage(LoadText(IDS_SAVE_ON_EXIT), MB_YESNOCANCEL | MB_ICONQUESTION, m_hWnd);
  if (answer == IDCANCEL) return false;
  if (answer == IDYES) return SaveProjectAs() != 0;
  return true;
}

void CMainFrame::OnClose() {
  // The running conversion is dealt with first; if the user will not stop it, the save question is
  // not asked at all.
  if (!StopBeforeClose() || !QueryClose()) return;
  DestroyWindow();
}

void CMainFrame::OnDestroy() {
  CFrameWnd::OnDestroy();
  if (quit_on_destroy_) PostQuitMessage(0);
  // Written while the engine is still at hand, and before the views lose their document.
  SaveAutosave();
  tool_view_.SetDocument(nullptr);
  main_view_.SetDocument(nullptr);
}

void CMainFrame::OnGetMinMaxInfo(MINMAXINFO* info) {
  info->ptMinTrackSize = POINT{780, 580};
}

std::string AutosaveFolder() {
  // Follows the XDG order: XDG_STATE_HOME when it is absolute, otherwise .local/state under HOME
  // or under the user's home in the password database. Relative values are ignored, and an empty
  // result means there is no place for the copy.
  const char* state = getenv("XDG_STATE_HOME");
  std::string dir;
  if (state && state[0] == '/') {
    dir = state;
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') {
      const passwd* pw = getpwuid(geteuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return "";
    dir = std::string(home) + "/.local/state";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/transvue3";
}

namespace {

// The user's own folder for the copy: made 0700 where missing, and only a real directory that
// this user owns is taken, so nobody else can place or read anything in it.
bool PrivateFolder(const std::string& dir) {
  if (dir.empty()) return false;
  // Makes the folders from the top down, stopping at each slash and at the end: "/a/b" gives "/a"
  // and then "/a/b". Folders that already exist are passed over.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // lstat looks at the entry itself, so a link in place of the last folder fails the directory
  // test.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // An existing folder open to the group or others is narrowed to 0700; if that fails it is not
  // used.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Only a plain file of this user's is the copy; a link or anything else is not opened.
bool IsOwnPlainFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

std::string CMainFrame::AutosavePath() {
  const std::string dir = AutosaveFolder();
  return dir.empty() ? "" : dir + "/Transvue 3AutoSave.TVP";
}

void CMainFrame::SetConverting(bool converting) {
  // Stored before the hint goes out, so whatever the views do in answer already meets the new
  // state.
  converting_ = converting;
  if (doc_)
    doc_->UpdateAllViews(nullptr, converting ? HINT_CONVERSION_STARTED : HINT_CONVERSION_ENDED,
                         nullptr);
}

// Returns TRUE in every case, because a failed copy must not hold up the caller. When a step
// fails, the earlier copy stays in place.
BOOL CMainFrame::SaveAutosave() {
  const std::string path = AutosavePath();
  if (!engine_ || path.empty() || !PrivateFolder(AutosaveFolder())) return TRUE;
  // The engine writes into a fresh folder of its own, where no link can wait; the copy is
  // made private and then renamed over the old one, which replaces a link instead of
  // following it.
  std::string aside = AutosaveFolder() + "/.autosave-XXXXXX";
  // mkdtemp writes the real name over the X characters in the string itself, so the paths below
  // must be built after this call.
  if (!mkdtemp(aside.data())) return TRUE;
  const std::string written = aside + "/Transvue 3AutoSave.TVP";
  BeginWaitCursor();
  if (Messages().ReportStatus(engine_->SaveProject(written)) == 0) {
    int fd = open(written.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The contents are on disk before the rename, so the old copy is not replaced by a file still
    // waiting to be written. Any failing step skips the rename.
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (ok) rename(written.c_str(), path.c_str());
  }
  // After a successful rename there is nothing left to unlink and the call just fails. After a
  // failure it removes the leftover file, without which rmdir could not remove the folder.
  unlink(written.c_str());
  rmdir(aside.c_str());
  EndWaitCursor();
  return TRUE;
}

void CMainFrame::OnAddSource() {
  if ((flags_ & AF_PLUGIN) || !engine_ || !engine_->Adder()) return;
  std::string filter = "All Files ";
  filter.push_back('\0');
  filter += "*";
  filter.push_back('\0');
  // Each extension adds a pair of description and pattern, which are the same text here, each
  // ended by a NUL. The extra NUL after the loop closes the list.
  for (const std::string& e : engine_->SourceFileTypes()) {
    filter += "*." + e;
    filter.push_back('\0');
    filter += "*." + e;
    filter.push_back('\0');
  }
  filter.push_back('\0');
  // Large, because a multiple selection returns all chosen names in this one buffer.
  std::vector<char> buffer(65536, 0);
  // Read within the array's size, as the stored folder may not end in a NUL.
  std::string last(setup_->last_source, strnlen(setup_->last_source, sizeof(setup_->last_source)));
  OPENFILENAME ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = DWORD(buffer.size());
  ofn.lpstrInitialDir = last.c_str();
  ofn.lpstrDefExt = "AVI";
  ofn.Flags = OFN_ALLOWMULTISELECT | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
  if (!GetOpenFileName(&ofn)) return;
  // One name, or the folder followed by the names, each ending in NUL.
  std::vector<std::string> parts;
  for (const char* p = buffer.data(); *p && p < buffer.data() + buffer.size(); p += strlen(p) + 1)
    parts.emplace_back(p);
  std::vector<std::string> files;
  // One part is already a full path. Otherwise the first is the folder: "/v", "a.avi", "b.avi"
  // become "/v/a.avi" and "/v/b.avi".
  if (parts.size() == 1) {
    files = parts;
  } else {
    for (size_t i = 1; i < parts.size(); ++i) files.push_back(parts[0] + "/" + parts[i]);
  }
  ShowSourceErrors(AddSourcesAsync(files));
}

void CMainFrame::ShowSourceErrors(const std::vector<SourceError>& errors) {
  if (errors.empty()) return;
  if (SourceErrorsRunnerSlot()) {
    SourceErrorsRunnerSlot()(this, errors);
    return;
  }
  std::string text;
  for (const SourceError& e : errors) text += e.first + "\n" + e.second + "\n";
  Messages().ShowMessage(text, MB_OK | MB_ICONWARNING, m_hWnd);
}

// Returns only when all is done: the modal dialog keeps the windows alive while the worker adds
// the files. The errors collected on the way are the result; without an engine, an adder or files
// the list is empty.
std::vector<SourceError> CMainFrame::AddSourcesAsync(const std::vector<std::string>& files) {
  std::vector<SourceError> errors;
  if (!engine_ || !engine_->Adder() || files.empty()) return errors;
  // Lives on this stack frame and is shared with the worker and the dialog by address, which works
  // because the worker is joined before the method returns.
  AddSourceState state;
  // Called from the dialog's command handler on the window thread, so the document and the views
  // are not touched by the worker.
  CLoadSourceProgress dialog(this, &state, [this](int index) {
    if (engine_->AddDocumentSource(doc_, index)) {
      doc_->UpdateAllViews(nullptr, HINT_SOURCES_CHANGED, nullptr);
      doc_->UpdateAllViews(nullptr, HINT_SOURCE_ADDED, nullptr);
    }
    UpdateStatusBar();
  });
  AddSourcesJob job;
  job.files = files;
  AddSourcesResult result;
  // The dialog's window is made by DoModal: the worker learns it once the dialog is ready,
  // and only posts commands to it, never calling into the windows itself.
  SourceAdder* adder = engine_->Adder();
  std::thread worker([&] {
    AddSourcesJob j = job;
    // Gives the dialog at most polls waits of poll each to appear, so the worker cannot hang when
    // it never opens.
    int waited = 0;
    while (!state.ready && waited++ < job.polls) std::this_thread::sleep_for(job.poll);
    j.dialog = dialog.window.load();
    // The waiting has been done above, so AddSourceFiles is left with a single try.
    j.polls = 1;
    result = AddSourceFiles(*adder, state, j, [&dialog](UINT command, LPARAM lp) {
      win::PostMessage(dialog.window.load(), WM_COMMAND, WPARAM(command), lp);
    });
  });
  dialog.DoModal();
  // The worker writes result, so it may be read only after the join.
  worker.join();
  // When no file gave a new folder, the remembered one stays as it was.
  if (!result.last_source.empty())
    snprintf(setup_->last_source, sizeof(setup_->last_source), "%s", result.last_source.c_str());
  return result.errors;
}

void CMainFrame::SwitchPage(UINT command) {
  PageSwitch page;
  // Commands that are not pages are ignored, as is a switch without a document.
  if (!PageSwitchFor(command, &page) || !doc_) return;
  // The page hint goes first and makes the views build the new page; the second hint brings its
  // title, with the string id packed into the pointer.
  doc_->UpdateAllViews(nullptr, page.hint, nullptr);
  doc_->UpdateAllViews(nullptr, HINT_PAGE_TITLE, reinterpret_cast<void*>(uintptr_t(page.title_id)));
  current_page_ = command;
  HMENU menu = GetMenu(m_hWnd);
  if (menu)
    for (UINT id : {UINT(ID_PAGE_SOURCES), UINT(ID_PAGE_TARGETS), UINT(ID_PAGE_CONVERT)})
      CheckMenuItem(menu, id, MF_BYCOMMAND | (id == command ? MF_CHECKED : MF_UNCHECKED));
  Invalidate();
}

void CMainFrame::UpdateTitle() {
  std::string path = doc_ ? doc_->ProjectPath() : std::string();
  // Accepts both kinds of slash: "/a/b/job.TVP" gives the name "job.TVP". Without a path the
  // window shows the product name alone.
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (doc_) doc_->SetTitle(name);
  SetWindowText(name.empty() ? std::string(kProductName) : name + " - " + kProductName);
}

// FALSE tells the caller to report that the file cannot be opened, so a cancelled close returns
// TRUE. With remember off, as for the autosave copy, the path is not kept and the next save asks
// for a name.
BOOL CMainFrame::OpenProject(const std::string& path, BOOL remember) {
  if (!doc_) return FALSE;
  doc_->UpdateAllViews(nullptr, HINT_CLOSE_SETUP, nullptr);
  // A cancelled close keeps the current project; the user was asked, nothing to report.
  if (!CloseProject()) return TRUE;
  doc_->UpdateAllViews(nullptr, HINT_SOURCES_CHANGED, nullptr);
  doc_->UpdateAllViews(nullptr, HINT_TARGETS_CHANGED, nullptr);
  BeginWaitCursor();
  // engine_ needs no test here, because CloseProject returns FALSE when it is missing.
  int status = engine_->OpenProject(path);
  EndWaitCursor();
  if (status != 0) {
    // Asked before the status is reported. Warnings alone let the opening go on, while an error
    // leaves the project closed.
    bool warnings = engine_->OnlyWarnings(status);
    Messages().ReportStatus(status);
    if (!warnings) return FALSE;
  }
  // The path is set before UpdateTitle, which builds the window's title from it.
  if (remember) doc_->SetProjectPath(path);
  UpdateTitle();
  doc_->RebuildFromEngine();
  doc_->UpdateAllViews(nullptr, HINT_SOURCE_ADDED, nullptr);
  doc_->UpdateAllViews(nullptr, HINT_SOURCES_CHANGED, nullptr);
  doc_->UpdateAllViews(nullptr, HINT_TARGETS_CHANGED, nullptr);
  if (remember) AddRecent(setup_, path);
  UpdateStatusBar();
  return TRUE;
}

// FALSE means the current project stays: the user cancelled, the wanted save did not go ahead, or
// there is no engine. The question appears only when there is a source or a target.
BOOL CMainFrame::CloseProject() {
  if (!doc_) return FALSE;
  if (!doc_->Sources().empty() || !doc_->Targets().empty()) {
    int answer = Messages().ShowMessage(LoadText(IDS_SAVE_PROJECT),
                                        MB_YESNOCANCEL | MB_ICONQUESTION, m_hWnd);
    if (answer == IDCANCEL) return FALSE;
    if (answer == IDYES && !SaveProjectAs()) return FALSE;
  }
  if (!engine_) return FALSE;
  // The project goes into the recent list while its path is still known; the lines below clear it.
  if (!doc_->ProjectPath().empty()) AddRecent(setup_, doc_->ProjectPath());
  doc_->NewProject();
  doc_->SetProjectPath("");
  UpdateTitle();
  if (current_page_ == ID_PAGE_CONVERT) SwitchPage(ID_PAGE_SOURCES);
  UpdateStatusBar();
  return TRUE;
}

std::string CMainFrame::AskProjectFile(bool save) {
  std::string filter = ProjectFilter();
  char file[4096] = {};
  // A save starts from the current path, cut to the buffer if need be; an open starts empty. The
  // result is empty when the user cancels.
  if (save && doc_) snprintf(file, sizeof(file), "%s", doc_->ProjectPath().c_str());
  OPENFILENAME ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof(file);
  ofn.lpstrDefExt = "TVP";
  // OFN_NOCHANGEDIR keeps the dialog from changing the process's working folder.
  ofn.Flags = OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
              (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  BOOL ok = save ? GetSaveFileName(&ofn) : GetOpenFileName(&ofn);
  return ok ? std::string(file) : std::string();
}

BOOL CMainFrame::SaveProject() {
  // Moves the focus to the frame, so a field still being edited loses it before the job is
  // written.
  SetFocus();
  Invalidate();
  if (!doc_ || doc_->ProjectPath().empty()) return SaveProjectAs();
  if (!engine_) return FALSE;
  AddRecent(setup_, doc_->ProjectPath());
  BeginWaitCursor();
  int status = Messages().ReportStatus(engine_->SaveProject(doc_->ProjectPath()));
  EndWaitCursor();
  return status == 0;
}

// FALSE means there was no engine or no file was chosen. Closing and exiting rely on that to stay
// where they are.
BOOL CMainFrame::SaveProjectAs() {
  if (!engine_) return FALSE;
  std::string path = AskProjectFile(true);
  if (path.empty()) return FALSE;
  AddRecent(setup_, path);
  BeginWaitCursor();
  Messages().ReportStatus(engine_->SaveProject(path));
  EndWaitCursor();
  // The path is kept even when the save failed: the next save tries it again.
  if (doc_) doc_->SetProjectPath(path);
  UpdateTitle();
  return TRUE;
}

// recent_index is the slot of a recent project, -1 for a file picked in the dialog, or -2 for the
// autosave copy, which must not enter the recent list.
void CMainFrame::OpenFromMenu(const std::string& path, int recent_index) {
  if (OpenProject(path, recent_index != -2)) return;
  Messages().ShowMessage(
      platform::Format("%s\n%s", LoadText(IDS_CANNOT_OPEN_FILE).c_str(), path.c_str()), MB_OK,
      m_hWnd);
  if (recent_index >= 0) {
    // The path is looked up again, since opening first closes the current project, and that can
    // add it to the list and move the slots.
    int at = FindRecent(*setup_, path);
    if (at >= 0) RemoveRecent(setup_, at);
    RebuildRecentMenu();
  }
}

void CMainFrame::RecoverAutosave() {
  const std::string path = AutosavePath();
  // An empty path, when no folder was found, fails this test as well and ends in the message
  // below.
  if (IsOwnPlainFile(path)) {
    OpenFromMenu(path, -2);
    return;
  }
  Messages().ShowMessage(
      platform::Format("%s\n%s", LoadText(IDS_CANNOT_OPEN_FILE).c_str(), path.c_str()), MB_OK,
      m_hWnd);
}

void CMainFrame::RebuildRecentMenu() {
  if (!recent_menu_ || (flags_ & AF_PLUGIN)) return;
  while (GetMenuItemCount(recent_menu_) > 0) DeleteMenu(recent_menu_, 0, MF_BYPOSITION);
  // Command 0 belongs to the "none" placeholder, which is greyed so it cannot be chosen.
  for (const MenuItem& item : RecentMenu(*setup_))
    AppendMenu(recent_menu_, item.command ? MF_STRING : (MF_STRING | MF_GRAYED), item.command,
               item.text.c_str());
}

void CMainFrame::OnDropFiles(HDROP drop) {
  std::vector<std::string> paths;
  // In plug-in mode the names are not read, but the drop handle is still released below.
  if (!(flags_ & AF_PLUGIN)) {
    UINT n = DragQueryFile(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
      char name[4096] = {};
      DragQueryFile(drop, i, name, sizeof(name));
      paths.emplace_back(name);
    }
  }
  DragFinish(drop);
  // Only the first project among the dropped files is opened; other files are ignored.
  int first = FirstDroppedProject(paths);
  if (first >= 0) OpenProject(paths[size_t(first)], TRUE);
}

BOOL CMainFrame::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT id = UINT(wParam & 0xFFFF);
  // The page changes before command_ sees the id, so a handler there already finds the new page in
  // place.
  if (id == ID_PAGE_SOURCES || id == ID_PAGE_TARGETS || id == ID_PAGE_CONVERT) SwitchPage(id);
  // The closing questions come before command_, so a refused exit goes no further.
  if (id == ID_APP_EXIT && (!StopBeforeClose() || !QueryClose())) return TRUE;
  // A handler that takes the command ends it here, before the check for a running conversion; such
  // a handler must do its own checking.
  if (command_ && command_(id)) return TRUE;
  // While converting the job must not change under the engine.
  static constexpr UINT kGated[] = {ID_ADD_TARGET,
                                    ID_APP_OPTIONS,
                                    ID_FILE_OPEN_PROJECT,
                                    ID_FILE_SAVE_PROJECT,
                                    ID_KERNEL_OPTIONS,
                                    ID_FILE_SAVE_PROJECT_AS,
                                    32807,
                                    ID_ADD_SOURCE,
                                    ID_APP_ABOUT,
                                    ID_FILE_CLOSE_PROJECT,
                                    ID_FILE_RECOVER_AUTOSAVE};
  // The recent project entries open projects too, so the whole range is held back together with
  // the listed commands.
  bool gated = id >= ID_FILE_MRU_FIRST && id < ID_FILE_MRU_FIRST + kRecentCount;
  for (UINT g : kGated) gated |= g == id;
  if (gated && !CommandsEnabled()) return TRUE;
  switch (id) {
    case ID_PAGE_SOURCES:
    case ID_PAGE_TARGETS:
    case ID_PAGE_CONVERT:
      return TRUE;
    case ID_WIZARD:
      // The wizard runs instead of the main window; continuing shows its job here.
      if (WizardRunnerSlot()) {
        if (WizardRunnerSlot()(this, doc_, flags_) == 1000) {
          ShowWindow(SW_RESTORE);
          ShowJob();
        } else {
          PostMessage(WM_COMMAND, ID_APP_EXIT, 0);
        }
      }
      return TRUE;
    case ID_FILE_OPEN_PROJECT: {
      // An empty path means the dialog was cancelled, and nothing is opened.
      std::string path = AskProjectFile(false);
      if (!path.empty()) OpenFromMenu(path, -1);
      return TRUE;
    }
    case ID_FILE_SAVE_PROJECT:
      SaveProject();
      return TRUE;
    case ID_FILE_SAVE_PROJECT_AS:
      SaveProjectAs();
      return TRUE;
    case ID_FILE_CLOSE_PROJECT:
      CloseProject();
      return TRUE;
    case ID_FILE_RECOVER_AUTOSAVE:
      RecoverAutosave();
      return TRUE;
    case ID_APP_OPTIONS:
      if (OptionsRunnerSlot()) OptionsRunnerSlot()(this, setup_);
      return TRUE;
    case ID_KERNEL_OPTIONS:
      // The engine's own settings, in its dialog over the frame.
      Kernel().DoKernelPropDialog(m_hWnd, 0);
      return TRUE;
    case ID_APP_ABOUT: {
      CAboutDlg about(this);
      about.DoModal();
      return TRUE;
    }
    case ID_ADD_SOURCE:
      OnAddSource();
      return TRUE;
    case ID_ADD_TARGET:
      if (AddTargetRunnerSlot() && AddTargetRunnerSlot()(this, doc_, setup_) && doc_)
        doc_->UpdateAllViews(nullptr, HINT_TARGETS_CHANGED, nullptr);
      return TRUE;
    case ID_REPAINT:
      Invalidate();
      return TRUE;
    case ID_CONTEXT_HELP:  // the tool view's help button
      if (doc_) doc_->UpdateAllViews(nullptr, HINT_HELP, nullptr);
      return TRUE;
    case ID_APP_EXIT:
      // The questions were settled above. This ends the message loop without destroying the
      // window, which the destructor does if it still exists.
      PostQuitMessage(0);
      return TRUE;
    default:
      break;
  }
  if (id >= ID_FILE_MRU_FIRST && id < ID_FILE_MRU_FIRST + kRecentCount) {
    // The distance from the first id is the slot: ID_FILE_MRU_FIRST + 2 opens slot 2. An empty
    // slot does nothing but still counts as handled.
    std::string path = GetRecent(*setup_, int(id - ID_FILE_MRU_FIRST));
    if (!path.empty()) OpenFromMenu(path, int(id - ID_FILE_MRU_FIRST));
    return TRUE;
  }
  return CFrameWnd::OnCommand(wParam, lParam);
}

LRESULT CMainFrame::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The number is zero until a notify message is set, and zero is itself a valid message
  // (WM_NULL), so it must not match.
  if (notify_message_ != 0 && msg == notify_message_) {
    if (uint32_t(wParam) == uint32_t(VNT_MSG_LOADING_TEXT)) {
      const char* text = reinterpret_cast<const char*>(lParam);
      loading_text_ = text ? std::string(text, strnlen(text, kLoadingTextSize - 1)) : "";
      splash_.SetLoadingText(text);
    } else if (notify_) {
      // The frame's handler runs before the page is told, so the page sees what the handler has
      // already changed. Without a handler the page is not told either.
      notify_(uint32_t(wParam), lParam);
      if (ViewPage* page = main_view_.Page()) page->EngineNotice(uint32_t(wParam), lParam);
    }
    UpdateStatusBar();
    return 1;
  }
  switch (msg) {
    case WM_INITMENU:
      RebuildRecentMenu();
      break;
    case WM_MOVE: {
      // The base class handles the move first, and the new place is recorded afterwards.
      LRESULT r = CFrameWnd::WindowProc(msg, wParam, lParam);
      if (!(flags_ & AF_WIZARD)) StoreWindowRect();
      return r;
    }
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION:
      // Answering 0 to WM_QUERYENDSESSION refuses the end of the session while a conversion runs.
      if (converting_) return 0;
      break;
    case WM_ACTIVATEAPP: {
      LRESULT r = CFrameWnd::WindowProc(msg, wParam, lParam);
      if (doc_)
        doc_->UpdateAllViews(nullptr, HINT_ACTIVATED, reinterpret_cast<void*>(uintptr_t(wParam)));
      return r;
    }
    default:
      break;
  }
  return CFrameWnd::WindowProc(msg, wParam, lParam);
}

std::string CMainFrame::StatusText(int pane) const {
  if (!status_.m_hWnd) return {};
  char text[512] = {};
  // The low 16 bits are the text's length; the rest of the answer is the pane's drawing style and
  // is masked off.
  int n = int(status_.SendMessage(SB_GETTEXTLENGTH, WPARAM(pane))) & 0xFFFF;
  // SB_GETTEXT is given no buffer size, so a text that would not fit with its NUL is refused here
  // and returned as empty.
  if (n <= 0 || n >= int(sizeof(text))) return {};
  status_.SendMessage(SB_GETTEXT, WPARAM(pane), reinterpret_cast<LPARAM>(text));
  return text;
}

void CMainFrame::UpdateStatusBar() {
  if (!status_.m_hWnd || !doc_) return;
  std::string idle = loading_text_.empty() ? LoadText(IDS_IDLE) : loading_text_;
  std::string length;
  // Only stitched sources have one common length to show; otherwise this text stays empty and its
  // pane is nearly closed.
  if (engine_ && engine_->StitchSources())
    length = platform::Format(LoadText(IDS_STITCHED_LENGTH).c_str(),
                              JobLengthText(doc_->GetJobLength()).c_str());
  std::string sources =
      platform::Format(LoadText(IDS_SOURCE_COUNT).c_str(), int(doc_->Sources().size()));
  std::string targets =
      platform::Format(LoadText(IDS_TARGET_COUNT).c_str(), int(doc_->Targets().size()));
  RECT r;
  status_.GetClientRect(&r);
  HFONT font = status_.GetFont();
  StatusLayout layout{length, sources, targets, long(r.right), font, status_.m_hWnd};
  // Measuring is done only when a text, the width, the font or the bar's window has changed since
  // the last call, so frequent engine messages cost little.
  if (!(layout == status_layout_)) {
    // Each pane is as wide as its text; the first takes what is left.
    CClientDC dc(const_cast<CStatusBarCtrl*>(&status_));
    if (font) dc.SelectObject(font);
    // A pane gets its text's width plus 12 pixels, and an empty one just 4.
    auto width = [&dc](const std::string& s) {
      return s.empty() ? 4 : dc.GetTextExtent(s).cx + 12;
    };
    int wl = width(length), ws = width(sources), wt = width(targets);
    int edges[4];
    // Edges are right-hand positions, worked out from the right: with a bar 800 wide and texts
    // needing 120, 90 and 80, they are 800, 720, 630 and 510, and the first pane takes the 510
    // that are left.
    edges[3] = r.right;
    edges[2] = edges[3] - wt;
    edges[1] = edges[2] - ws;
    edges[0] = edges[1] - wl;
    // In a narrow bar the first pane shrinks to nothing, but its edge does not become negative.
    if (edges[0] < 0) edges[0] = 0;
    status_.SetParts(4, edges);
    status_layout_ = std::move(layout);
  }
  status_.SetText(idle.c_str(), 0);
  // An empty length pane is drawn without its border, so no empty box shows between its
  // neighbours.
  status_.SetText(length.c_str(), 1, length.empty() ? SBT_NOBORDERS : 0);
  status_.SetText(sources.c_str(), 2);
  status_.SetText(targets.c_str(), 3);
}

}  // namespace tv3app
