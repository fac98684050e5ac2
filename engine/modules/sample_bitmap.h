// The picture of a video sample for the preview window (the "Sample2Bitmap" entry).
#pragma once

#include <cstdint>
#include <vector>

#include "tpi/formats.h"
#include "win/types.h"

namespace vntkrnl::detail {

// The part of the picture shown at (scroll_x, scroll_y) in a `width` x `height` client area at
// the zoom step (0 fits; n > 1 is n times, -n one n-th), pixels `aspect[0]` wide to `aspect[1]`
// high (null: square). 0 with the bitmap in `out`, or a status with its error record.
int SampleToBitmap(const TPISample* sample, int32_t scroll_x, int32_t scroll_y, int32_t width,
                   int32_t height, int32_t zoom, win::HBITMAP* out, const int32_t* aspect);

// The whole picture of a video sample scaled to fit a `max_w` x `max_h` area with its shape
// kept, as 0x00RRGGBB pixels of `*w` x `*h`; false when the sample holds no packed picture.
bool FitPicture(const TPISample* sample, int max_w, int max_h, int* w, int* h,
                std::vector<uint32_t>* pixels);

}  // namespace vntkrnl::detail
