// VBI-corrected copy of a decoded archive picture: lines moved up by two.
#include "qvmpegrd/vbi_correction_unit.h"

#include <cstring>
#include <new>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvmpegrd {
namespace detail {

namespace {
// Builds a private copy of a picture with its content shifted up two lines, all within the
// constructor. The unit's description is taken over first, then checked, and only then is the
// buffer allocated and filled, so a unit with an unsupported layout throws before any pixel is
// read. Rows in the copy are packed at row_size_ bytes, whatever the stride of the source.
const char kModule[] = "qvmpegrd\\modules\\seachange_vbi_coorection_video_unit.cpp";
}

// Returns 0 for an unknown code, which the constructor turns into an exception.
int SeaChangeVbiCorrectionVideoUnit::BitsPerPixel(int32_t code) {
  switch (code) {
    case 0:
    case 3:
    case 4:
    case 5:
      return 16;
    case 1:
      return 24;
    case 2:
    case 6:
      return 32;
    default:
      return 0;
  }
}

SeaChangeVbiCorrectionVideoUnit::SeaChangeVbiCorrectionVideoUnit(
    const qvvideo::VideoUnitPtr& source) {
  source->GetInfo(info_);
  region_ = source->GetRegion();
  line_count_ = source->GetLineCount();
  line_offset_ = source->GetLineOffset();
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  if (info_) info_->QueryFrameSize(size);
  if (!size)
    throw qverror::LogicException("videoInfo do not conatain frame size info", kModule, __LINE__);
  const int32_t code = region_.values[3];
  const int bits = BitsPerPixel(code);
  if (code < 0 || bits == 0)
    throw qverror::LogicException(platform::Format("do not support codec type :%d", code), kModule,
                                  __LINE__);
  // For example, 16 bits at a width of 720 gives 1440 bytes.
  row_size_ = bits * size->GetFrameSize().width / 8;
  // A unit whose line offset lies outside its own lines cannot be copied from.
  if (line_count_ < 0 || row_size_ < 0 || line_offset_ < 0 || line_offset_ > line_count_)
    throw qverror::LogicException(
        platform::Format("[SeaChangeVbiCorrectionVideoUnit] line offset %d outside the %d lines "
                         "of the picture",
                         line_offset_, line_count_),
        kModule, __LINE__);
  const size_t total = size_t(line_count_) * size_t(row_size_);
  // At least one byte is requested, so an empty picture still owns a buffer.
  buffer_.reset(new (std::nothrow) uint8_t[total ? total : 1]);
  if (!buffer_) throw qverror::RuntimeException("Can not allocate memory", kModule, __LINE__);
  if (line_count_ == 0 || row_size_ == 0) return;
  const int32_t stride = source->GetStride();
  const uint8_t* top = source->GetData() - ptrdiff_t(line_offset_) * stride;
  const size_t row = static_cast<size_t>(row_size_);
  auto line = [&](int32_t k) { return top + ptrdiff_t(k) * stride; };
  // Fewer than three lines leave nothing to move: every row is a copy of the last line.
  for (int32_t k = 0; k + 2 < line_count_; ++k)
    std::memcpy(buffer_.get() + k * row, line(k + 2), row);
  for (int32_t k = std::max(0, line_count_ - 2); k < line_count_; ++k)
    std::memcpy(buffer_.get() + k * row, line(line_count_ - 1), row);
}

}  // namespace detail
}  // namespace qvmpegrd
