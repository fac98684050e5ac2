// The separate preview window of the video filter pages: the unfiltered and the filtered
// picture in a larger size, side by side or one above the other.
#include <algorithm>

#include "tv3pages/filter_pages.h"
#include "tv3pages/page_services.h"
#include "win/controls.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

// Shows a source and its filtered result in two picture windows inside a resizable dialog that
// keeps the pictures' proportions. OnInitDialog measures the template once, and every later size
// is derived from those measures. Sizing corrects the frame while it is dragged, OnSize then
// places the controls and posts ID_APPLY_LAYOUT, and that command moves the picture windows and
// sets their zoom and scroll position. Slider moves go to both the pictures here and the owner
// page. OnDestroy saves zoom, scroll position, window rectangle and layout for the next window.
double CFilterPreview::rememberedZoom = 0;
// Static like the zoom, so it outlives the window: OnDestroy writes it and OnApplyLayout sets it
// in both picture windows.
POINT CFilterPreview::rememberedScroll{0, 0};

// side is the edge value of WM_SIZING: 1 left, 2 right, 3 top, 6 bottom, and 4, 5, 7 and 8 the
// corners. W0 x H0 is the measured window, w0 x h0 one picture. Before anything is measured the
// rectangle comes back unchanged.
RECT PreviewGeometry::Sizing(int side, RECT rect, int desktop_cx, int desktop_cy) const {
  if (W0 == 0 && H0 == 0) return rect;
  const int min_w = stacked ? W0 - w0 : W0;
  const int min_h = stacked ? H0 : H0 - h0;
  // What lies outside the pictures, across and down; the pictures' area at the minimum.
  const int NH = H0 - 2 * h0, NW = W0 - 2 * w0;
  // Take a window of 640 x 500 with pictures of 280 x 210, so NW and NH are both 80. Side by side,
  // PW x PH is 560 x 210, and a width of 800 gives a height of 80 + 720 * 210 / 560 = 350.
  // Stacked, it is 280 x 420, and the minimum width of 360 gives 80 + 280 * 420 / 280 = 500, the
  // minimum height.
  const int PW = stacked ? w0 : 2 * w0, PH = stacked ? 2 * h0 : h0;
  if (PW <= 0 || PH <= 0) return rect;
  int width = rect.right - rect.left, height = rect.bottom - rect.top;
  // Dragging the top or bottom edge makes the height lead and the width follow; for the other
  // edges and the corners the width leads.
  if (side == 3 || side == 6) {
    const int L = height;
    width = NW + int(int64_t{L - NH} * PW / PH);
    // When the side that follows would outgrow the desktop, it is capped and the leading side is
    // worked out backwards from it, which keeps the proportions.
    if (width > desktop_cx) {
      width = desktop_cx;
      height = NH + int(int64_t{width - NW} * PH / PW);
    } else if (width < min_w || L < min_h) {
      // If either side falls below its minimum, both take their minimum, since that pair has the
      // right proportions too.
      height = min_h;
      width = min_w;
    } else {
      height = L;
    }
  } else {
    const int L = width;
    height = NH + int(int64_t{L - NW} * PH / PW);
    if (height > desktop_cy) {
      height = desktop_cy;
      width = NW + int(int64_t{height - NH} * PW / PH);
    } else if (L < min_w || height < min_h) {
      height = min_h;
      width = min_w;
    } else {
      width = L;
    }
  }
  // The edge or corner opposite the dragged one stays where it is, otherwise the window would
  // wander during the drag. For side 4, the top left corner, right and bottom are kept.
  switch (side) {
    case 1:
      rect.left = rect.right - width;
      rect.bottom = rect.top + height;
      break;
    case 2:
    case 6:
    case 8:
      rect.right = rect.left + width;
      rect.bottom = rect.top + height;
      break;
    case 3:
    case 5:
      rect.right = rect.left + width;
      rect.top = rect.bottom - height;
      break;
    case 4:
      rect.left = rect.right - width;
      rect.top = rect.bottom - height;
      break;
    case 7:
      rect.bottom = rect.top + height;
      rect.left = rect.right - width;
      break;
    default:
      break;
  }
  return rect;
}

// A coarser limit than the one in Sizing: for a measured window of 640 x 500 with 280 wide
// pictures it allows 320 across when stacked, where Sizing stops at 360.
SIZE PreviewGeometry::MinTrack() const {
  return stacked ? SIZE{W0 / 2, H0} : SIZE{W0, H0 / 2};
}

// Tries both arrangements with a gap of 20 and takes the one with the larger pictures; a tie goes
// side by side. The shape of the area decides, not the stacked flag. An area of 620 x 300 with
// pictures of 280 x 210 gives widths of 300 side by side and 186 stacked, so the result is false.
// Without a picture size both rectangles stay untouched.
bool PreviewGeometry::PlacePictures(const RECT& area, RECT* first, RECT* second) const {
  const int W = area.right - area.left, H = area.bottom - area.top;
  if (w0 <= 0 || h0 <= 0) return false;
  int sw = (W - 20) / 2, sh = h0 * sw / w0;
  if (sh > H) {
    sh = H;
    sw = w0 * H / h0;
  }
  int tw, th = (H - 20) / 2;
  tw = w0 * th / h0;
  if (tw > W) {
    tw = W;
    th = h0 * W / w0;
  }
  const bool on_top = tw > sw;
  if (on_top) {
    *first = RECT{area.left, area.top, area.left + tw, area.top + th};
    *second = RECT{area.left, area.top + th + 20, area.left + tw, area.top + 2 * th + 20};
  } else {
    *first = RECT{area.left, area.top, area.left + sw, area.top + sh};
    *second = RECT{area.left + sw + 20, area.top, area.left + 2 * sw + 20, area.top + sh};
  }
  return on_top;
}

// Builds the dialog template in memory; the window itself comes from CreateWindowFor. Several of
// the empty static controls are only frames, which OnInitDialog measures and then hides.
CFilterPreview::CFilterPreview(CFilterVideo* owner, CWnd* parent)
    : CSUIDialog(win::UINT(0), parent), owner_(owner) {
  template_.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
  template_.caption = "Preview";
  template_.cx = 400;
  template_.cy = 350;
  template_.items = {
      {WC_STATIC, "Unfiltered", 1560, SS_LEFT, 0, 4, 4, 100, 10},
      {WC_STATIC, "Filtered", int(IDC_LABEL_FILTERED), SS_LEFT, 0, 4, 160, 100, 10},
      // The picture area spans the window, so that it keeps its right distance in either
      // layout (the window loses one picture's width when they stand one above the other).
      {WC_STATIC, "", int(IDC_AREA), SS_LEFT, 0, 4, 16, 392, 290},
      {WC_STATIC, "", int(IDC_STACK_AREA), SS_LEFT, 0, 4, 16, 180, 290},
      {WC_STATIC, "", int(IDC_ONE_PICTURE), SS_LEFT, 0, 4, 16, 180, 135},
      {TRACKBAR_CLASS, "", int(IDC_SLIDER), TBS_AUTOTICKS | WS_TABSTOP, 0, 90, 312, 240, 16},
      {WC_STATIC, "", int(IDC_ZOOM_BAR), SS_LEFT, 0, 4, 312, 80, 16},
      {WC_STATIC, "", int(IDC_LAYOUT_BAR), SS_LEFT, 0, 340, 312, 20, 16},
      {WC_STATIC, "", int(IDC_CORNER), SS_LEFT, 0, 384, 334, 16, 16},
  };
}

CFilterPreview::~CFilterPreview() {
  // The window has to go while this is still a CFilterPreview: in a base destructor the call would
  // no longer reach OnDestroy here, and the window's state would not be saved.
  if (m_hWnd) DestroyWindow();
}

BOOL CFilterPreview::CreateWindowFor(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

BOOL CFilterPreview::OnInitDialog() {
  if (!unfiltered.Create(this, CFilterVideo::IDC_UNFILTERED) ||
      !filtered.Create(this, CFilterVideo::IDC_FILTERED)) {
    EndDialog(-1);
    return FALSE;
  }
  CSUIDialog::OnInitDialog();
  slider.SubclassDlgItem(IDC_SLIDER, this);
  if (owner_ && !owner_->slider.IsWindowVisible()) slider.ShowWindow(SW_HIDE);
  RECT window, client, one;
  GetWindowRect(&window);
  GetClientRect(&client);
  // These are taken from the untouched template, before the toggle below resizes the window. W0
  // and H0 include the caption and borders, as the WM_SIZING rectangle does.
  geometry.W0 = window.right - window.left;
  geometry.H0 = window.bottom - window.top;
  if (CWnd* f = GetDlgItem(IDC_ONE_PICTURE)) {
    f->GetWindowRect(&one);
    geometry.w0 = one.right - one.left;
    geometry.h0 = one.bottom - one.top;
    f->ShowWindow(SW_HIDE);
  }
  // Notes how far a control lies from the right and bottom client edges, so that OnSize can keep
  // that distance at any size. A null pointer skips that edge. The slider is a working control and
  // isn't hidden.
  auto distances = [&](UINT id, int* right, int* bottom) {
    if (CWnd* w = GetDlgItem(int(id))) {
      RECT r;
      w->GetWindowRect(&r);
      ScreenToClient(&r);
      if (right) *right = client.right - r.right;
      if (bottom) *bottom = client.bottom - r.bottom;
      if (id != IDC_SLIDER) w->ShowWindow(SW_HIDE);
    }
  };
  distances(IDC_AREA, &area_right_, nullptr);
  distances(IDC_STACK_AREA, nullptr, &stack_bottom_);
  distances(IDC_SLIDER, nullptr, &slider_bottom_);
  distances(IDC_ZOOM_BAR, nullptr, &zoom_bottom_);
  distances(IDC_LAYOUT_BAR, &layout_right_, &layout_bottom_);
  // The zoom buttons and the layout button on the places of their frames.
  const SIZE picture{kZoomPictureWidth, kZoomPictureHeight},
      button{CFilterVideo::kZoomButton, CFilterVideo::kZoomButton};
  MakePictureBar(zoomBar, this, IDC_ZOOM_BAR,
                 {{CFilterVideo::ID_ZOOM_IN, kZoomInPicture},
                  {CFilterVideo::ID_ZOOM_OUT, kZoomOutPicture},
                  {CFilterVideo::ID_ZOOM_RESET, kZoomFitPicture},
                  {CFilterVideo::ID_ZOOM_ONE, kZoomOnePicture}},
                 picture, button);
  MakePictureBar(layoutBar, this, IDC_LAYOUT_BAR, {{ID_TOGGLE_LAYOUT, kLayoutPicture}}, picture,
                 button);
  UpdateZoomButtons();
  // OnSize does nothing until this is set, because the distances it uses don't exist earlier. It
  // must be set before the toggle, whose resize lays out the controls.
  measured_ = true;
  // The stored layout is set through the toggle, which sizes the window for it.
  geometry.stacked = FilterHooks().previewLayout == 0;
  // The flag was set to the opposite of the stored layout just above, so a stored 1 becomes false
  // there and stacked again here.
  OnToggleLayout();
  const RECT& stored = FilterHooks().previewWindowRect;
  RECT desktop, meet;
  win::GetWindowRect(GetDesktopWindow(), &desktop);
  // An empty rectangle means that none was stored. One that doesn't meet the desktop is ignored,
  // so the window can't open out of sight.
  if (!IsRectEmpty(&stored) && IntersectRect(&meet, &stored, &desktop))
    MoveWindow(stored.left, stored.top, stored.right - stored.left, stored.bottom - stored.top,
               TRUE);
  return TRUE;
}

// Starts from the minimum size of the new layout, not from the current size: a measured 640 x 500
// with pictures of 280 x 210 becomes 360 x 500 stacked or 640 x 290 side by side. Sizing then
// applies the desktop limit.
void CFilterPreview::OnToggleLayout() {
  geometry.stacked = !geometry.stacked;
  RECT r{0, 0, geometry.W0, geometry.H0};
  if (geometry.stacked)
    r.right -= geometry.w0;
  else
    r.bottom -= geometry.h0;
  RECT desktop;
  win::GetWindowRect(GetDesktopWindow(), &desktop);
  r = geometry.Sizing(2, r, desktop.right - desktop.left, desktop.bottom - desktop.top);
  SetWindowPos(nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Both pointers may be null and are kept for later fetches, so they must stay valid until they are
// replaced. Without a source the slider has a single position and the unfiltered picture is
// emptied.
void CFilterPreview::SetSources(CVNTSrcModule* source, CVNTPreview* preview) {
  source_ = source;
  preview_ = preview;
  frameCount = 0;
  pictureSize = SIZE{0, 0};
  if (source) {
    frameCount = source->HasDuration() ? source->GetFrameCount() : 0;
    VNTVideoFormat format{};
    format.stream = -1;
    const int status = source->GetVideoFormat(0, &format);
    if (status == 0)
      pictureSize = SIZE{format.width, format.height};
    else
      Services().report_status(status);
  }
  // The range comes before the position, because a trackbar limits a new position to its current
  // range.
  SetSliderSteps(&slider, frameCount, false);
  if (owner_) slider.SetPos(owner_->slider.GetPos());
  unfiltered.SetPictureSize(&pictureSize);
  filtered.SetPictureSize(&pictureSize);
  if (source) {
    VNTModuleInfo info{};
    if (source->GetInfo(&info, 0) == 0 && (info.flags & VNT_MI_PLAYER_ONLY))
      slider.ShowWindow(SW_HIDE);
  }
  SetPosition(slider.GetPos(), TRUE);
  Invalidate(TRUE);
}

// With refresh_result FALSE the filtered picture stays as it is, which spares running the preview
// for each step of a drag. The source and the preview each turn the position into a time with
// their own time base; a zero denominator gives time 0.
void CFilterPreview::ShowPosition(int position, BOOL refresh_result) {
  if (refresh_result) {
    if (preview_) {
      VNTTimeBase base{};
      preview_->GetTimeBase(&base);
      const int64_t d = base.duration.f[0].den;
      filtered.SetSource(preview_);
      filtered.ShowTime(d ? position * base.duration.f[0].num / d : 0);
    } else {
      filtered.Empty();
    }
  }
  if (!source_) {
    unfiltered.Empty();
    return;
  }
  VNTTimeBase base{};
  source_->GetTimeBase(&base);
  const int64_t d = base.duration.f[0].den;
  unfiltered.SetSource(source_);
  // A failed fetch leaves the picture empty; the window stays.
  unfiltered.ShowTime(d ? position * base.duration.f[0].num / d : 0);
}

// Doesn't call the owner. Setting a trackbar's position by message sends no WM_HSCROLL, so
// OnHScroll isn't triggered either.
void CFilterPreview::SetPosition(int position, BOOL refresh_result) {
  slider.SetPos(position);
  ShowPosition(position, refresh_result);
  unfiltered.Invalidate(TRUE);
  filtered.Invalidate(TRUE);
}

void CFilterPreview::OnHScroll(UINT code, UINT pos, HWND bar) {
  if (bar != slider.m_hWnd) {
    CSUIDialog::OnHScroll(code, pos, bar);
    return;
  }
  if (code == TB_LINEUP || code == TB_LINEDOWN || code == TB_THUMBTRACK) {
    // The unfiltered pictures follow the thumb; the filtered ones wait for its release.
    ShowPosition(slider.GetPos(), FALSE);
    if (owner_) owner_->SetPosition(slider.GetPos(), FALSE);
  } else if (code == TB_ENDTRACK) {
    BeginWaitCursor();
    // The drag is over, so the filtered picture is fetched too, here and on the page.
    ShowPosition(slider.GetPos(), TRUE);
    if (owner_) owner_->SetPosition(slider.GetPos(), TRUE);
    EndWaitCursor();
  } else {
    // Page steps and the like load nothing at this point; the pictures catch up with the
    // TB_ENDTRACK that follows.
    CSUIDialog::OnHScroll(code, pos, bar);
  }
}

void CFilterPreview::OnSize(UINT type, int cx, int cy) {
  CSUIDialog::OnSize(type, cx, cy);
  if (!measured_ || !unfiltered.m_hWnd) return;
  if (CWnd* icon = GetDlgItem(IDC_CORNER)) icon->MoveWindow(cx - 16, cy - 16, 32, 32, TRUE);
  const int bar_h = 24;
  const int zoom_w = 4 * CFilterVideo::kZoomButton + 4, layout_w = CFilterVideo::kZoomButton + 4;
  const int layout_x = cx - layout_right_ - layout_w;
  if (zoomBar.m_hWnd) zoomBar.MoveWindow(4, cy - zoom_bottom_ - bar_h, zoom_w, bar_h, TRUE);
  if (layoutBar.m_hWnd)
    layoutBar.MoveWindow(layout_x, cy - layout_bottom_ - bar_h, layout_w, bar_h, TRUE);
  // The slider takes the room between the zoom bar and the layout button, with 5 to spare on
  // either side and a width of at least 20.
  slider.MoveWindow(4 + zoom_w + 5, cy - slider_bottom_ - bar_h,
                    std::max(20, layout_x - 5 - (4 + zoom_w + 5)), bar_h, TRUE);
  // The lower limits keep the area at least 20 x 20 in a tiny window, as 24 - 4 and 40 - 20.
  const RECT area{4, 20, std::max(24, cx - area_right_), std::max(40, cy - stack_bottom_)};
  geometry.PlacePictures(area, &firstRect, &secondRect);
  if (CWnd* label = GetDlgItem(IDC_LABEL_FILTERED))
    label->MoveWindow(secondRect.left, secondRect.top - 16, 120, 14, TRUE);
  // The picture windows move only when this message is handled, after WM_SIZE is done. If several
  // are queued, each applies the latest rectangles.
  PostMessage(WM_COMMAND, ID_APPLY_LAYOUT, 0);
}

void CFilterPreview::OnApplyLayout() {
  unfiltered.MoveWindow(firstRect.left, firstRect.top, firstRect.right - firstRect.left,
                        firstRect.bottom - firstRect.top, TRUE);
  filtered.MoveWindow(secondRect.left, secondRect.top, secondRect.right - secondRect.left,
                      secondRect.bottom - secondRect.top, TRUE);
  for (CScrWindow* w : {&unfiltered, &filtered}) {
    // The order matters: the scroll limits depend on the window size and the zoom, and SetZoom
    // moves the position itself, so the remembered position is set last.
    w->SetZoom(rememberedZoom);
    w->ScrollToPoint(rememberedScroll);
    w->Invalidate(TRUE);
  }
}

void CFilterPreview::OnGetMinMaxInfo(MINMAXINFO* info) {
  // While both are 0 nothing has been measured, and the system's own limits stay in force.
  if (geometry.W0 || geometry.H0) {
    const SIZE s = geometry.MinTrack();
    info->ptMinTrackSize = POINT{s.cx, s.cy};
  }
}

void CFilterPreview::Zoom(UINT command) {
  for (CScrWindow* w : {&unfiltered, &filtered}) {
    if (command == CFilterVideo::ID_ZOOM_IN) w->ZoomIn();
    if (command == CFilterVideo::ID_ZOOM_OUT) w->ZoomOut();
    if (command == CFilterVideo::ID_ZOOM_RESET) w->SetZoom(0);
    if (command == CFilterVideo::ID_ZOOM_ONE) w->SetZoom(1.0);
  }
  ShowPosition(slider.GetPos(), TRUE);
  UpdateZoomButtons();
}

// Reads the unfiltered window for both, as Zoom gives the two the same command. Zooming in is off
// at 11, zooming out at -11, and fitting is off while it is already active; the button for full
// size is left alone.
void CFilterPreview::UpdateZoomButtons() {
  if (!zoomBar.m_hWnd) return;
  const double z = unfiltered.Zoom();
  for (auto [id, on] : {std::pair<UINT, bool>{CFilterVideo::ID_ZOOM_IN, z <= 10},
                        {CFilterVideo::ID_ZOOM_OUT, z >= -10},
                        {CFilterVideo::ID_ZOOM_RESET, z != 0}})
    zoomBar.SendMessage(TB_ENABLEBUTTON, WPARAM(id), MAKELPARAM(on ? 1 : 0, 0));
}

BOOL CFilterPreview::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
    case ID_APPLY_LAYOUT:
      OnApplyLayout();
      return TRUE;
    case ID_TOGGLE_LAYOUT:
      OnToggleLayout();
      return TRUE;
    case CFilterVideo::ID_ZOOM_IN:
    case CFilterVideo::ID_ZOOM_OUT:
    case CFilterVideo::ID_ZOOM_RESET:
    case CFilterVideo::ID_ZOOM_ONE:
      Zoom(LOWORD(wParam));
      return TRUE;
    default:
      break;
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

BOOL CFilterPreview::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr && hdr->code == CScrWindow::kNotifyScrolled &&
      (hdr->idFrom == CFilterVideo::IDC_UNFILTERED || hdr->idFrom == CFilterVideo::IDC_FILTERED)) {
    // The position lies directly behind the header, as ScrollNotify in filter_picture.cpp lays it
    // out. The other picture window then scrolls to the same place.
    const POINT at = *reinterpret_cast<const POINT*>(hdr + 1);
    (hdr->idFrom == CFilterVideo::IDC_UNFILTERED ? filtered : unfiltered).ScrollToPoint(at);
    *result = 0;
    return TRUE;
  }
  return CSUIDialog::OnNotify(wParam, lParam, result);
}

// WM_SIZING passes the proposed window rectangle in screen coordinates; changing it in place and
// returning TRUE makes the system use the corrected one.
LRESULT CFilterPreview::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SIZING && lParam) {
    auto* r = reinterpret_cast<RECT*>(lParam);
    RECT desktop;
    win::GetWindowRect(GetDesktopWindow(), &desktop);
    *r = geometry.Sizing(int(wParam), *r, desktop.right - desktop.left,
                         desktop.bottom - desktop.top);
    return TRUE;
  }
  return CSUIDialog::WindowProc(msg, wParam, lParam);
}

// The check box is cleared before the toggle call, and nothing may touch this object after that
// call. Without an owner the close request is ignored.
void CFilterPreview::OnClose() {
  CFilterVideo* owner = owner_;
  if (!owner) return;
  owner->CheckDlgButton(CFilterVideo::IDC_PREVIEW_WINDOW, BST_UNCHECKED);
  // The page destroys this window.
  owner->OnTogglePreviewWindow();
}

void CFilterPreview::OnOK() {
  if (owner_) owner_->OnTogglePreviewWindow();
}

void CFilterPreview::OnDestroy() {
  CSUIDialog::OnDestroy();
  RECT r;
  GetWindowRect(&r);
  FilterHooks().previewWindowRect = r;
  // OnInitDialog reads this value back, with 1 for stacked. Zoom and scroll position are taken
  // from the unfiltered window on behalf of both.
  FilterHooks().previewLayout = geometry.stacked ? 1 : 0;
  rememberedZoom = unfiltered.Zoom();
  rememberedScroll = unfiltered.ScrollPosition();
}

}  // namespace tv3pages
