// A picture test double: a video unit owning its lines (the decoder's region, no lines above
// the active picture), for the tests of every element that takes pictures.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "qvvideo/video.h"

namespace tv3test {

class BytesPicture : public qvvideo::VideoUnit {
 public:
  BytesPicture(std::vector<uint8_t> bytes, int32_t lines, int32_t stride,
               qvvideo::VideoInfoPtr info)
      : bytes_(std::move(bytes)), lines_(lines), stride_(stride), info_(std::move(info)) {}
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(bytes_.data()); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  std::vector<uint8_t> bytes_;
  int32_t lines_, stride_;
  qvvideo::VideoInfoPtr info_;
};

}  // namespace tv3test
