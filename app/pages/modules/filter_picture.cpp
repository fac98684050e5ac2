// The timeline of a previewed source and the picture window the previews draw into.
#include <algorithm>
#include <cmath>

#include "tv3pages/filter_pages.h"
#include "tv3pages/page_services.h"
#include "win/controls.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

// Converts a source's duration and its in and out points into slider steps, and shows one fetched
// picture in a zoomable child window. ShowTime fetches a sample, Bitmap renders its visible part
// when OnPaint first needs it, and zooming, scrolling or resizing drops that bitmap while the
// sample stays. Positions are clamped against the size from Shown, so the picture size and zoom
// must be set before a scroll position. Dragging reports the new position to the parent.
CSrcTimeline::CSrcTimeline() {
  timeBase.duration.Clear();
}

namespace {
// (value x d + n / 2) / n, 0 without a numerator.
int64_t Steps(int64_t value, int64_t n, int64_t d) {
  if (n == 0) return 0;
  // Adding n / 2 rounds to the nearest step and undoes the truncation in TimeOf: with n = 1000 and
  // d = 3, step 1 lies at 333, and (999 + 500) / 1000 gives 1 again.
  return (value * d + n / 2) / n;
}
}  // namespace

void CSrcTimeline::Load(CVNTSrcModule* source) {
  valid = 1;
  if (!source) return;
  duration = source->HasDuration() ? source->GetDuration() : 0;
  if (duration <= 1) duration = kUnknownDuration;
  timeBase.duration.Clear();
  if (source->HasStream(0)) {
    source->GetTimeBase(&timeBase);
  } else {
    timeBase.duration.f[0].num = 0;
    timeBase.duration.f[0].den = 1;
  }
  hasTimeBase = !(Numerator() == 0 && Denominator() == 1);
  inPoint = source->GetInPoint();
  outPoint = source->GetOutPoint();
  if (!hasTimeBase) {
    // Steps of 1/100 second.
    timeBase.duration.f[0].num = 27000000;
    timeBase.duration.f[0].den = 100;
  }
  const int64_t n = Numerator(), d = Denominator();
  stepCount = static_cast<int>(Steps(duration, n, d));
  inIndex = static_cast<int>(Steps(inPoint, n, d));
  // The out point is exclusive, hence the - 1: at 27000000 / 100, an out point of 2700000 is step
  // 10, so the last step is 9.
  outLastIndex = static_cast<int>(Steps(outPoint, n, d) - 1);
}

int64_t CSrcTimeline::TimeOf(int position) const {
  if (Denominator() == 0) return 0;
  return int64_t{position} * Numerator() / Denominator();
}

void SetSliderSteps(CSliderCtrl* slider, int steps, bool redraw) {
  if (!slider || !slider->m_hWnd) return;
  slider->SendMessage(TBM_SETRANGEMIN, FALSE, 0);
  // Positions count from 0: 250 steps give 0 to 249, a tick every 25 and a page of 27, while 0
  // steps leave only position 0.
  slider->SendMessage(TBM_SETRANGEMAX, WPARAM(redraw), LPARAM(std::max(0, steps - 1)));
  slider->SetTicFreq(int(unsigned(std::max(0, steps)) / 10u));
  slider->SetLineSize(1);
  slider->SetPageSize(int(unsigned(std::max(0, steps)) / 9u));
}

// ---- picture window

namespace {
LRESULT PictureProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return win::DefWindowProc(h, msg, wp, lp);
}
// pt must directly follow hdr, because CFilterPreview::OnNotify reads it at hdr + 1.
struct ScrollNotify {
  NMHDR hdr;
  POINT pt;
};
constexpr double kMaxZoom = 11, kMinZoom = -11;
}  // namespace

BOOL CScrWindow::RegisterClass() {
  WNDCLASS existing;
  if (GetClassInfo(nullptr, kClassName, &existing)) return TRUE;
  WNDCLASS wc;
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &PictureProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = HBRUSH(GetStockObject(LTGRAY_BRUSH));
  wc.lpszClassName = kClassName;
  return win::RegisterClass(wc) != 0;
}

CScrWindow::~CScrWindow() {
  DropBitmap();
  ReleaseSample();
}

BOOL CScrWindow::Create(CWnd* parent, UINT id) {
  if (!RegisterClass()) return FALSE;
  return CWnd::Create(kClassName, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_BORDER,
                      RECT{0, 0, 0, 0}, parent, id);
}

void CScrWindow::SetSource(CVNTSrcModule* source) {
  source_ = source;
  preview_ = nullptr;
}

void CScrWindow::SetSource(CVNTPreview* preview) {
  preview_ = preview;
  source_ = nullptr;
}

void CScrWindow::DropBitmap() {
  if (bitmap_) DeleteObject(bitmap_);
  bitmap_ = nullptr;
}

void CScrWindow::ReleaseSample() {
  if (sample_ && Services().release_sample) Services().release_sample(sample_);
  sample_ = nullptr;
}

// The old picture goes before the fetch, so a failure leaves the window grey. Status 0 without a
// sample returns FALSE but reports nothing.
BOOL CScrWindow::ShowTime(int64_t time) {
  DropBitmap();
  ReleaseSample();
  BOOL ok = FALSE;
  if (source_ || preview_) {
    TPISample* sample = nullptr;
    const int status =
        source_ ? source_->GetSample(time, &sample) : preview_->GetSample(time, &sample);
    if (status == 0 && sample) {
      sample_ = sample;
      ok = TRUE;
    } else if (status != 0) {
      Services().report_status(status);
    }
  }
  if (m_hWnd) Invalidate(TRUE);
  return ok;
}

void CScrWindow::Empty() {
  DropBitmap();
  ReleaseSample();
  if (m_hWnd) Invalidate(TRUE);
}

SIZE CScrWindow::Shown() const {
  // The picture's size at the current zoom; fitting uses the window.
  RECT r{0, 0, 0, 0};
  if (m_hWnd) GetClientRect(&r);
  double factor = 1;
  int step = static_cast<int>(zoom_);
  if (step == 0 && picture_.cx > 0 && picture_.cy > 0 && r.right > 0 && r.bottom > 0) {
    const double fit = std::min(double(r.right) / picture_.cx, double(r.bottom) / picture_.cy);
    // Both floors round towards the smaller picture, so that it stays inside the window: 720 x 576
    // in 300 x 300 fits at 0.417, -1 / 0.417 is -2.4, which becomes -3, and 240 x 192 is shown.
    step = fit >= 1 ? int(std::floor(fit)) : int(std::floor(-1.0 / fit));
  }
  if (step > 1) factor = step;
  if (step < -1) factor = 1.0 / -step;
  return SIZE{LONG(std::lround(picture_.cx * factor)), LONG(std::lround(picture_.cy * factor))};
}

int CScrWindow::FitStep() const {
  RECT r{0, 0, 0, 0};
  if (m_hWnd) GetClientRect(&r);
  if (picture_.cx <= 0 || picture_.cy <= 0 || r.right <= 0 || r.bottom <= 0) return 1;
  const double fit = std::min(double(r.right) / picture_.cx, double(r.bottom) / picture_.cy);
  return fit >= 1 ? int(std::floor(fit)) : int(std::floor(-1.0 / fit));
}

// The steps run ... 3, 2, 1, -2 (a half), -3 (a third) ...; from fitting they start at the
// fitting step.
void CScrWindow::ZoomIn() {
  if (zoom_ >= kMaxZoom) return;
  double z = zoom_ == 0 ? FitStep() : zoom_;
  // 0 means fitting and -1 is no step, so a half is followed by 1.
  if (z == -2) z = 0;
  SetZoom(z + 1);
}

void CScrWindow::ZoomOut() {
  if (zoom_ <= kMinZoom) return;
  double z = zoom_ == 0 ? FitStep() : zoom_;
  if (z == 1) z = -1;
  SetZoom(z - 1);
}

void CScrWindow::SetZoom(double zoom) {
  // In a 300 wide window scrolled to 100, growing from 720 to 1440 moves the centre from 250 to
  // 500 and the scroll position to 350.
  const SIZE before = Shown();
  RECT r{0, 0, 0, 0};
  if (m_hWnd) GetClientRect(&r);
  zoom_ = std::clamp(std::round(zoom), kMinZoom, kMaxZoom);
  if (zoom_ == -1) zoom_ = 1;
  const SIZE after = Shown();
  // The centre stays where it was.
  POINT centre{scroll_.x + r.right / 2, scroll_.y + r.bottom / 2};
  if (before.cx > 0 && before.cy > 0) {
    centre.x = LONG(int64_t{centre.x} * after.cx / before.cx);
    centre.y = LONG(int64_t{centre.y} * after.cy / before.cy);
  }
  // ScrollToPoint keeps the bitmap when the position doesn't change, so a new zoom has to drop it
  // here.
  DropBitmap();
  ScrollToPoint(POINT{centre.x - r.right / 2, centre.y - r.bottom / 2});
}

void CScrWindow::SetPictureSize(const SIZE* size) {
  picture_ = size ? *size : SIZE{0, 0};
  DropBitmap();
  ScrollToPoint(scroll_);
}

// A picture 720 wide in a 300 wide window scrolls from 0 to 420; one smaller than the window stays
// at 0.
void CScrWindow::ScrollToPoint(POINT pt) {
  RECT r{0, 0, 0, 0};
  if (m_hWnd) GetClientRect(&r);
  const SIZE s = Shown();
  const LONG max_x = std::max<LONG>(0, s.cx - r.right), max_y = std::max<LONG>(0, s.cy - r.bottom);
  POINT to{std::clamp<LONG>(pt.x, 0, max_x), std::clamp<LONG>(pt.y, 0, max_y)};
  if (to.x != scroll_.x || to.y != scroll_.y) DropBitmap();
  scroll_ = to;
  if (m_hWnd) Invalidate(FALSE);
}

// The window keeps ownership of the result. After a failed conversion bitmap_ stays null, so the
// next paint tries again.
HBITMAP CScrWindow::Bitmap() {
  if (bitmap_ || !sample_ || !m_hWnd || !Services().sample_to_bitmap) return bitmap_;
  RECT r;
  GetClientRect(&r);
  if (r.right <= 0 || r.bottom <= 0) return nullptr;
  HBITMAP made = nullptr;
  if (Services().sample_to_bitmap(sample_, scroll_.x, scroll_.y, r.right, r.bottom, int(zoom_),
                                  &made) == 0)
    bitmap_ = made;
  return bitmap_;
}

void CScrWindow::OnPaint() {
  CPaintDC dc(this);
  RECT r;
  GetClientRect(&r);
  HBITMAP picture = Bitmap();
  FillRect(dc, &r, HBRUSH(GetStockObject(LTGRAY_BRUSH)));
  if (!picture) return;
  BITMAP bm{};
  GetObject(picture, sizeof bm, &bm);
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, picture);
  BitBlt(dc, 0, 0, bm.bmWidth, bm.bmHeight, memory, 0, 0, SRCCOPY);
  // GDI can't delete a bitmap that is selected into a DC, so it is taken out here for DropBitmap
  // to delete later.
  SelectObject(memory, old);
  DeleteDC(memory);
}

BOOL CScrWindow::OnEraseBkgnd(HDC) {
  // OnPaint fills the whole client area itself; erasing here as well would flicker.
  return TRUE;
}

void CScrWindow::OnSize(UINT type, int cx, int cy) {
  CWnd::OnSize(type, cx, cy);
  DropBitmap();
  // A larger window has a shorter scroll range, so the old position is clamped again.
  ScrollToPoint(scroll_);
}

void CScrWindow::OnLButtonDown(UINT, POINT pt) {
  dragging_ = true;
  drag_from_ = pt;
  SetCapture(m_hWnd);
}

void CScrWindow::OnMouseMove(UINT, POINT pt) {
  if (!dragging_) return;
  const POINT before = scroll_;
  ScrollToPoint(POINT{scroll_.x - (pt.x - drag_from_.x), scroll_.y - (pt.y - drag_from_.y)});
  drag_from_ = pt;
  // Only a drag that really moved the picture notifies. ScrollToPoint sends nothing, so the parent
  // can scroll another window to match without an echo.
  if ((before.x != scroll_.x || before.y != scroll_.y) && GetParent()) {
    ScrollNotify n{};
    n.hdr.hwndFrom = m_hWnd;
    n.hdr.idFrom = UINT_PTR(GetDlgCtrlID());
    n.hdr.code = kNotifyScrolled;
    n.pt = scroll_;
    GetParent()->SendMessage(WM_NOTIFY, WPARAM(n.hdr.idFrom), reinterpret_cast<LPARAM>(&n));
  }
}

void CScrWindow::OnLButtonUp(UINT, POINT) {
  if (dragging_) ReleaseCapture();
  dragging_ = false;
}

void CScrWindow::OnDestroy() {
  DropBitmap();
  ReleaseSample();
  CWnd::OnDestroy();
}

}  // namespace tv3pages
