// Reference black for YUYV lines, shared by the field-order converter and the VBI adder.
#include "qvvfilter/ref_black.h"

#include <cstring>
#include <stdexcept>

namespace qvstream {

void FillRefBlack(const qvvideo::Region& record, uint8_t* first_line, int32_t lines, int32_t stride,
                  int32_t width) {
  if (record.values[3] != 0)
    throw std::invalid_argument("[qvstream::FillRefBlack] Sorry, only support CODE_yuyv_SIG_8.");
  const uint8_t luma = record.values[1] == 1 ? 16 : 0;
  const size_t bytes = size_t(width > 0 ? width : 0) * 2;
  for (int32_t l = 0; l < lines; ++l) {
    uint8_t* line = first_line + ptrdiff_t(l) * stride;
    for (size_t i = 0; i < bytes; i += 2) {
      line[i] = luma;
      line[i + 1] = 128;
    }
  }
}

}  // namespace qvstream
