// Pictures of video samples for the program's preview window: the visible part of a sample at
// a zoom step, with the pixel aspect applied, as a 32-bit bitmap.
#include "sample_bitmap.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine_internal.h"
#include "win/gdi.h"

namespace vntkrnl::detail {

namespace {

// The colour conversion can overshoot at both ends; without the limits an excess would wrap to a
// wrong shade.
uint8_t Clamp(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Studio-range BT.601 to 0x00RRGGBB.
uint32_t Rgb(int y, int u, int v) {
  // The factors are scaled by 256, and adding 128 before the shift rounds to nearest. White, y =
  // 235 with neutral u and v, gives 298 * 219 + 128 = 65390, and shifted right by 8 that is 255.
  const int c = 298 * (y - 16), d = u - 128, e = v - 128;
  const int r = (c + 409 * e + 128) >> 8;
  const int g = (c - 100 * d - 208 * e + 128) >> 8;
  const int b = (c + 516 * d + 128) >> 8;
  return uint32_t(Clamp(r)) << 16 | uint32_t(Clamp(g)) << 8 | Clamp(b);
}

// Does no bounds check: callers keep x and y inside the picture and have checked the pointer, size
// and stride. Alpha is dropped.
uint32_t Pixel(const TPISampleBuffer& b, int x, int y) {
  const uint8_t* line = b.data + size_t(y) * b.stride;
  switch (b.pixel_type) {
    case TPI_PIXEL_YUY2: {
      // Two neighbouring pixels share four bytes, with one u and one v for both. For x = 5 the
      // pair starts at byte 8 and the brightness is its third byte.
      const uint8_t* pair = line + size_t(x / 2) * 4;
      return Rgb(pair[(x & 1) * 2], pair[1], pair[3]);
    }
    case TPI_PIXEL_YUVA32: {
      const uint8_t* p = line + size_t(x) * 4;
      return Rgb(p[0], p[1], p[2]);
    }
    case TPI_PIXEL_BGRA32: {
      const uint8_t* p = line + size_t(x) * 4;
      return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    default: {
      const uint8_t* p = line + size_t(x) * 3;
      return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
  }
}

}  // namespace

int SampleToBitmap(const TPISample* sample, int32_t scroll_x, int32_t scroll_y, int32_t width,
                   int32_t height, int32_t zoom, win::HBITMAP* out, const int32_t* aspect) {
  // Cleared first, so each failure below leaves the caller with a null handle.
  if (out) *out = nullptr;
  const TPISampleBuffer* b = sample && sample->stream_kind == 0 ? sample->GetBuffer() : nullptr;
  const uint32_t bits = b ? PixelTypeBits(b->pixel_type) : 0;
  if (!out || !b || !b->data || bits == 0 || b->width <= 0 || b->height <= 0 ||
      b->stride < int64_t{b->width} * bits / 8)
    return SetError(VNT_E_BAD_ARGUMENT, "The sample holds no picture that can be shown.");
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || scroll_x < 0 || scroll_y < 0)
    return SetError(VNT_E_BAD_ARGUMENT, "The picture area to show is not valid.");
  // Shown width of a picture pixel relative to its height.
  double par = 1.0;
  // Without a usable aspect, pixels count as square.
  if (aspect && aspect[0] > 0 && aspect[1] > 0) par = double(aspect[0]) / aspect[1];
  const double shown_w = b->width * par, shown_h = b->height;
  // Zoom steps: n > 1 is n times, -n is one n-th, 0 the largest step that fits.
  double factor = 1.0;
  int32_t step = zoom;
  if (step == 0) {
    // Both directions round towards the smaller picture, so it still fits. A 320x240 picture in
    // 800x600 fits 2.5 times and gets step 2; 1920x1080 fits 0.417 times, -2.4 rounds down to -3,
    // and it is shown at 640x360.
    const double fit = std::min(width / shown_w, height / shown_h);
    step = fit >= 1 ? static_cast<int32_t>(std::floor(fit))
                    : static_cast<int32_t>(std::floor(-1.0 / fit));
  }
  // Steps 1 and -1 both leave the factor at 1.
  if (step > 1) factor = step;
  if (step < -1) factor = 1.0 / -double(step);
  // A strong reduction still leaves one pixel each way.
  const int64_t total_w = std::max<int64_t>(1, std::llround(shown_w * factor));
  const int64_t total_h = std::max<int64_t>(1, std::llround(shown_h * factor));
  // The bitmap may be smaller than the area asked for: with 640 columns in total, a scroll of 600
  // and a width of 100, it is 40 wide.
  const int64_t cx = std::min<int64_t>(width, total_w - scroll_x);
  const int64_t cy = std::min<int64_t>(height, total_h - scroll_y);
  if (cx <= 0 || cy <= 0)
    return SetError(VNT_E_BAD_ARGUMENT, "The picture area to show lies outside the picture.");
  std::vector<uint32_t> pixels(static_cast<size_t>(cx * cy));
  // Source columns are the same for each row, so the division is done once per column.
  std::vector<int> columns(static_cast<size_t>(cx));
  for (int64_t i = 0; i < cx; ++i)
    columns[size_t(i)] = static_cast<int>(
        std::min<int64_t>(b->width - 1, static_cast<int64_t>((scroll_x + i) / (factor * par))));
  for (int64_t j = 0; j < cy; ++j) {
    // Only the zoom is undone here, since the pixel aspect stretches the width alone. The limit
    // keeps rounding at the bottom edge inside the picture.
    const int y = static_cast<int>(
        std::min<int64_t>(b->height - 1, static_cast<int64_t>((scroll_y + j) / factor)));
    uint32_t* row = pixels.data() + size_t(j) * size_t(cx);
    for (int64_t i = 0; i < cx; ++i) row[i] = Pixel(*b, columns[size_t(i)], y);
  }
  *out = win::CreateBitmap32(static_cast<int>(cx), static_cast<int>(cy), pixels.data());
  return *out ? 0 : SetError(VNT_FAILED, "The picture could not be made.");
}

// Scales by any fraction, not in zoom steps, and ignores the pixel aspect. The outputs are written
// only once the checks have passed.
bool FitPicture(const TPISample* sample, int max_w, int max_h, int* w, int* h,
                std::vector<uint32_t>* pixels) {
  const TPISampleBuffer* b = sample && sample->stream_kind == 0 ? sample->GetBuffer() : nullptr;
  const uint32_t bits = b ? PixelTypeBits(b->pixel_type) : 0;
  if (!b || !b->data || bits == 0 || b->width <= 0 || b->height <= 0 ||
      b->stride < int64_t{b->width} * bits / 8 || max_w <= 0 || max_h <= 0)
    return false;
  // The tighter side decides: 720x576 into 160x120 scales by 0.208 and gives 150x120.
  const double scale = std::min(double(max_w) / b->width, double(max_h) / b->height);
  // A very flat or narrow picture could round to zero on one side; it keeps at least one pixel.
  const int cx = std::clamp(static_cast<int>(std::lround(b->width * scale)), 1, max_w);
  const int cy = std::clamp(static_cast<int>(std::lround(b->height * scale)), 1, max_h);
  pixels->assign(size_t(cx) * size_t(cy), 0);
  for (int j = 0; j < cy; ++j) {
    // Multiplied in 64 bits before dividing, which avoids overflow and spreads the source rows
    // evenly: row 119 of 120 reads row 571 of 576.
    const int y = std::min(b->height - 1, static_cast<int>(int64_t{j} * b->height / cy));
    uint32_t* row = pixels->data() + size_t(j) * size_t(cx);
    for (int i = 0; i < cx; ++i)
      row[i] = Pixel(*b, std::min(b->width - 1, static_cast<int>(int64_t{i} * b->width / cx)), y);
  }
  *w = cx;
  *h = cy;
  return true;
}

}  // namespace vntkrnl::detail
