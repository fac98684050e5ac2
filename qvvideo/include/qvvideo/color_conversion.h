// The colour-format record of decoded pictures (values 0 to 2 the colour coding, value 3 the
// pixel layout) and the conversion of a picture into another layout: the two byte orders of
// packed 4:2:2 into each other, and packed Y0 Cb Y1 Cr into 24-bit BGR.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <vector>

#include "qvvideo/video.h"

namespace qvvideo {

using ColorFormat = Region;

// Layouts: 0 Y0 Cb Y1 Cr, 1 B G R, 2 B G R A, 5 Cb Y0 Cr Y1.
inline constexpr ColorFormat kColorBt601 = {{3, 1, 2, 0}};
inline constexpr ColorFormat kColorBt709 = {{4, 1, 2, 0}};
inline constexpr ColorFormat kColorBgr24 = {{0, 0, 0, 1}};
inline constexpr ColorFormat kColorBgra32 = {{0, 0, 1, 2}};

// A new picture of the source in the target's layout: 0 <-> 5 swap the bytes of every 16-bit
// word of the active lines, 0 -> 1 makes a bottom-up 24-bit BGR picture. Any other pair
// raises std::logic_error "Sorry, qvvideo::ConvertColorFormat is not implemented.".
VideoUnitPtr ConvertColorFormat(const VideoUnitPtr& source, const ColorFormat& target);

namespace detail {

// A general picture on the heap.
class VideoUnit : public qvvideo::VideoUnit {
 public:
  explicit VideoUnit(uint32_t size) : buffer_(size) {}
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return offset_; }
  uint8_t* GetData() const override {
    return buffer_.empty() ? nullptr
                           : const_cast<uint8_t*>(buffer_.data()) + size_t(stride_) * offset_;
  }
  int32_t GetStride() const override { return stride_; }
  Region GetRegion() const override { return colour_; }
  void GetInfo(boost::intrusive_ptr<VideoInfo>& info) const override { info = info_; }
  uint8_t* GetBlock() { return buffer_.data(); }
  uint32_t GetBlockSize() const { return uint32_t(buffer_.size()); }
  void SetLineCount(int32_t n) { lines_ = n; }
  void SetLineOffset(int32_t n) { offset_ = n; }
  void SetStride(int32_t n) { stride_ = n; }
  void SetColorFormat(const ColorFormat& c) { colour_ = c; }
  void SetInfo(const VideoInfoPtr& info) { info_ = info; }

 private:
  std::vector<uint8_t> buffer_;
  int32_t lines_ = 0, offset_ = 0, stride_ = 0;
  ColorFormat colour_;
  VideoInfoPtr info_;
};

// A 24-bit BGR picture, bottom line first, lines padded to four bytes.
class Unit_bgr_SIG_8 : public qvvideo::VideoUnit {
 public:
  Unit_bgr_SIG_8(const VideoInfoPtr& info, int32_t lines, int32_t stride)
      : info_(info), stride_(stride), lines_(lines), pixels_(size_t(stride) * size_t(lines)) {}
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(pixels_.data()); }
  int32_t GetStride() const override { return stride_; }
  Region GetRegion() const override { return kColorBgr24; }
  void GetInfo(boost::intrusive_ptr<VideoInfo>& info) const override { info = info_; }

 private:
  VideoInfoPtr info_;
  int32_t stride_, lines_;
  std::vector<uint8_t> pixels_;
};

}  // namespace detail
}  // namespace qvvideo
