// Reference black for 8-bit YUYV lines, in the levels the frame's format record names.
#pragma once

#include <cstdint>

#include "qvvideo/video.h"

namespace qvstream {

// Writes black into `lines` lines of `width` pixels: luma 16 when the record's second value is
// 1 (video range), else 0; chroma 128. A record whose pixel code is not 0 (YUYV) throws
// std::invalid_argument.
void FillRefBlack(const qvvideo::Region& record, uint8_t* first_line, int32_t lines, int32_t stride,
                  int32_t width);

}  // namespace qvstream
