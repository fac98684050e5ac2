// Value classes of the QuickTime import.
#include "qvqt2/units.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qvqt2/exceptions.h"

namespace qvqt2::detail {

void QtVmuInfo::SetCodecName(const char* text, size_t count) {
  std::memset(codecName_, 0, sizeof(codecName_));
  std::memcpy(codecName_, text, std::min(count, sizeof(codecName_)));
  codecName_[sizeof(codecName_) - 1] = 0;
}

void QtVmuInfo::SetCleanAperture(const int32_t values[8]) {
  std::memcpy(clap_, values, 32);
}

void QtVmuInfo::SetImageDescription(const std::vector<uint8_t>& description) {
  try {
    description_ = description;
  } catch (const std::bad_alloc&) {
    throw QTRunTimeException(1000, "[QtVmuInfo::QtVmuInfo] failed to allocate memory",
                             "{3658C820-6B88-4278-86C3-B2E7ADAC73C3}",
                             "qvqt2\\modules\\common\\qt_video_media_unit_info", __LINE__);
  }
}

VideoUnitCopyData::VideoUnitCopyData(const platform::quicktime::VisualContext::Image& image,
                                     const qvvideo::VideoInfoPtr& info,
                                     const qvvideo::ColorFormat& colour)
    : info_(info), colour_(colour) {
  int32_t bytes;
  switch (colour.values[3]) {
    case 0:
    case 5:
      bytes = 2;
      break;
    case 2:
      bytes = 4;
      break;
    default:
      throw QTNotSupportException(
          "[VideoUnitCopyData::VideoUnitCopyData] Only support RGBA/YUYV/UYVY",
          "qvqt2\\modules\\video_unit_copy_data", 61, "{587F99DA-C34C-4c86-B557-C2F14B55B910}");
  }
  qvvideo::FrameSize size = qvvideo::VideoInfoAccess(info).GetFrameSize();
  stride_ = std::max(0, size.width) * bytes;
  lines_ = std::max(0, size.height);
  if (size_t(stride_) * size_t(lines_) == 0) return;
  data_.assign(size_t(stride_) * size_t(lines_), 0);
  // The copy never reads past the image it comes from.
  int32_t rows = std::min(lines_, image.height);
  size_t row = size_t(std::min(stride_, image.bytesPerRow));
  for (int32_t y = 0; y < rows; ++y) {
    size_t at = size_t(y) * size_t(image.bytesPerRow);
    if (at + row > image.pixels.size()) break;
    std::memcpy(data_.data() + size_t(y) * size_t(stride_), image.pixels.data() + at, row);
  }
}

VideoUnitCopyData::VideoUnitCopyData(int32_t stride, int32_t lines,
                                     const qvvideo::VideoInfoPtr& info,
                                     const qvvideo::ColorFormat& colour)
    : info_(info), colour_(colour), lines_(std::max(0, lines)), stride_(std::max(0, stride)) {
  data_.resize(size_t(stride_) * size_t(lines_));
}

IlvPcmUnit::IlvPcmUnit(const qvpcm::PcmInfoPtr& info, uint32_t samples)
    : block_(size_t(std::max(1, info->GetChannels())) *
             size_t(std::max(1, info->GetContainerSize())) * samples),
      size_(uint32_t(block_.size())),
      info_(info) {}

}  // namespace qvqt2::detail
