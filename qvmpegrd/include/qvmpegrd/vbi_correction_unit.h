// A decoded picture of a server archive with its VBI lines corrected: every line moved up by
// two, the two lines freed at the bottom filled with copies of the last line.
#pragma once

#include <cstdint>
#include <memory>

#include "qvvideo/video.h"

namespace qvmpegrd {
namespace detail {

class SeaChangeVbiCorrectionVideoUnit : public qvvideo::VideoUnit {
 public:
  // Throws qverror::LogicException for an info without frame size or an unknown pixel format,
  // qverror::RuntimeException when the buffer cannot be had.
  explicit SeaChangeVbiCorrectionVideoUnit(const qvvideo::VideoUnitPtr& source);
  int32_t GetLineCount() const override { return line_count_; }
  int32_t GetLineOffset() const override { return line_offset_; }
  uint8_t* GetData() const override { return buffer_.get() + size_t(row_size_) * line_offset_; }
  int32_t GetStride() const override { return row_size_; }
  qvvideo::Region GetRegion() const override { return region_; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }
  // Bits per pixel of a pixel-format code, 0 for an unknown code.
  static int BitsPerPixel(int32_t code);

 private:
  qvvideo::VideoInfoPtr info_;
  qvvideo::Region region_;
  int32_t line_count_ = 0;
  int32_t line_offset_ = 0;
  int32_t row_size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace detail
}  // namespace qvmpegrd
