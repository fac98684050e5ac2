// Value classes of the QuickTime import.
#include "qvqt2/units.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qvqt2/exceptions.h"

namespace qvqt2::detail {

// Fills the track description's buffers and builds the units for decoded pictures and sound. A
// decoder's image enters through MakeImageUnit, which wraps it when its rows match the frame
// exactly and otherwise copies it into a VideoUnitCopyData. Both ways take the pixel size from
// BytesPerPixel, which throws for a colour format it does not know before frame memory is
// allocated.
void QtVmuInfo::SetCodecName(const char* text, size_t count) {
  std::memset(codecName_, 0, sizeof(codecName_));
  std::memcpy(codecName_, text, std::min(count, sizeof(codecName_)));
  // The copy may fill all 256 bytes, so the last one is given up for the terminator: a longer name
  // keeps its first 255 bytes.
  codecName_[sizeof(codecName_) - 1] = 0;
}

void QtVmuInfo::SetCleanAperture(const int32_t values[8]) {
  // Eight values of four bytes; the array parameter is only a pointer, so the caller must really
  // have eight.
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

namespace {

int32_t BytesPerPixel(const qvvideo::ColorFormat& colour) {
  switch (colour.values[3]) {
    case 0:
    case 5:
      return 2;
    case 2:
      return 4;
    default:
      throw QTNotSupportException(
          "[VideoUnitCopyData::VideoUnitCopyData] Only support RGBA/YUYV/UYVY",
          "qvqt2\\modules\\video_unit_copy_data", 61, "{587F99DA-C34C-4c86-B557-C2F14B55B910}");
  }
}

class VideoUnitOfImage : public qvvideo::VideoUnit {
 public:
  VideoUnitOfImage(std::shared_ptr<const platform::quicktime::VisualContext::Image> image,
                   const qvvideo::VideoInfoPtr& info, const qvvideo::ColorFormat& colour,
                   int32_t lines)
      : image_(std::move(image)), info_(info), colour_(colour), lines_(lines) {}
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(image_->pixels.data()); }
  int32_t GetStride() const override { return image_->bytesPerRow; }
  qvvideo::Region GetRegion() const override { return colour_; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }

 private:
  // Shared ownership keeps the pixels in place as long as the unit lives, even after the decoder
  // lets go of the image.
  std::shared_ptr<const platform::quicktime::VisualContext::Image> image_;
  qvvideo::VideoInfoPtr info_;
  qvvideo::ColorFormat colour_;
  int32_t lines_;
};

}  // namespace

qvvideo::VideoUnitPtr MakeImageUnit(
    std::shared_ptr<const platform::quicktime::VisualContext::Image> image,
    const qvvideo::VideoInfoPtr& info, const qvvideo::ColorFormat& colour) {
  const qvvideo::FrameSize size = qvvideo::VideoInfoAccess(info).GetFrameSize();
  const int64_t stride = int64_t(std::max(0, size.width)) * BytesPerPixel(colour);
  const int32_t lines = std::max(0, size.height);
  // The rows must match exactly, the height need only suffice. At 1920x1080 with 4 bytes per
  // pixel, rows of 7680 bytes are wrapped, while rows padded to 7936 are copied into tight ones.
  if (stride > 0 && lines > 0 && image->bytesPerRow == stride && image->height >= lines &&
      image->pixels.size() >= size_t(stride) * size_t(lines))
    return qvvideo::VideoUnitPtr(new VideoUnitOfImage(std::move(image), info, colour, lines));
  return qvvideo::VideoUnitPtr(new VideoUnitCopyData(*image, info, colour));
}

VideoUnitCopyData::VideoUnitCopyData(const platform::quicktime::VisualContext::Image& image,
                                     const qvvideo::VideoInfoPtr& info,
                                     const qvvideo::ColorFormat& colour)
    : info_(info), colour_(colour) {
  const int32_t bytes = BytesPerPixel(colour);
  qvvideo::FrameSize size = qvvideo::VideoInfoAccess(info).GetFrameSize();
  stride_ = std::max(0, size.width) * bytes;
  lines_ = std::max(0, size.height);
  // An empty frame keeps data_ empty, so GetData returns null.
  if (size_t(stride_) * size_t(lines_) == 0) return;
  data_.assign(size_t(stride_) * size_t(lines_), 0);
  // The copy never reads past the image it comes from.
  int32_t rows = std::min(lines_, image.height);
  // The shorter row counts: with 1440 bytes wanted and 1472 in the image, 1440 are copied and the
  // padding is skipped.
  size_t row = size_t(std::min(stride_, image.bytesPerRow));
  for (int32_t y = 0; y < rows; ++y) {
    size_t at = size_t(y) * size_t(image.bytesPerRow);
    // Later rows lie further on still, so the loop can end here; what was not copied stays zero.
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
