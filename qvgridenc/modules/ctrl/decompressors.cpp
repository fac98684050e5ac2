// The Yx and DV decompressors and their lazily decoded units. The codec modules are bound by
// path on the first call that needs them, so a missing module fails the segment that first
// asks for a picture, not the graph that was built for it. Every call passes the destination
// size, and a frame that does not decode to exactly the unit's picture is an error: a picture
// of another size would shift or tear every line after it.
#include "qvgridenc/decompressors.h"

#include <boost/format.hpp>
#include <stdexcept>

#include "platform/module_loader.h"
#include "qvdv/dv_parser.h"
#include "qverror/exceptions.h"
#include "qvvfilter/ref_black.h"

namespace qvgridenc {
namespace detail {
namespace {

// These names only label the exceptions thrown here; the module that is loaded comes from path_.
const char kDvModule[] = "qvgridenc\\modules\\common\\NT\\dv_decompressor";
const char kYxModule[] = "qvgridenc\\modules\\common\\NT\\yx_decompressor";

// A fixed size and rate, offered through the two interfaces that readers of video information ask
// for.
class DvVideoInfo : public qvvideo::HasFrameSize, public qvvideo::HasFrameRate {
 public:
  DvVideoInfo(qvvideo::FrameSize size, qvvideo::Rational rate) : size_(size), rate_(rate) {}
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::Rational rate_;
};

// Requires a positive numerator and denominator, so a unit without a usable rate is refused when
// it is constructed, before any decoding.
qvvideo::Rational DvRate(const qvdv::DvUnit& unit) {
  const qvdv::DvUnitInfoPtr info = unit.GetInfo();
  const qvdv::DvVmuInfoPtr v = info ? info->GetVmuInfo() : nullptr;
  if (!v || v->GetRateDenominator() <= 0 || v->GetRateNumerator() <= 0)
    throw std::logic_error("[DvCompressedVideoUnit] the DV unit has no video information.");
  return qvvideo::Rational(v->GetRateNumerator(), v->GetRateDenominator());
}

// Checks only that the information exists; the range of the size is checked by the constructor
// that receives it.
qvvideo::FrameSize DvSize(const qvdv::DvUnit& unit) {
  const qvdv::DvUnitInfoPtr info = unit.GetInfo();
  const qvdv::DvVmuInfoPtr v = info ? info->GetVmuInfo() : nullptr;
  if (!v) throw std::logic_error("[DvCompressedVideoUnit] the DV unit has no video information.");
  return {v->GetWidth(), v->GetHeight()};
}

}  // namespace

// ---- Yx ----

YxDecompressor::YxDecompressor(std::string path) : path_(std::move(path)) {}
YxDecompressor::~YxDecompressor() = default;

// The mutex lets units on several threads share one decompressor and bind it once. decode_ marks
// success, not module_: if the module loads but the symbol is missing, the next call repeats just
// the lookup, while a failed load is tried again in full.
void YxDecompressor::Bind() {
  std::lock_guard lock(bind_mutex_);
  if (decode_) return;
  if (!module_) {
    std::string error;
    module_ = platform::LoadedModule::Load(path_, &error);
    if (!module_) throw std::runtime_error("failed to load Yx Dll.");
  }
  // The table maps the decorated export name to the symbol our module exports.
  decode_ = module_->Function<qvcodec::XqewyecDecodeFn>(qvcodec::kXqewyecDecodeSymbol);
  if (!decode_) throw std::runtime_error("failed to get exported funtion from Yx Dll.");
}

// The lock taken in Bind is released before the decoder runs, so units sharing this object do not
// wait for each other's pictures. Addresses travel in the record as integers, each buffer with its
// size beside it.
void YxDecompressor::Decode(const uint8_t* frame, uint32_t size, uint8_t* destination,
                            uint32_t pitch, size_t destination_size) {
  Bind();
  qvcodec::XqewyecDecodeRecord r;
  r.destination = reinterpret_cast<uintptr_t>(destination);
  r.pitch = pitch;
  r.format = qvcodec::kYxOutputYuyv;
  r.source = reinterpret_cast<uintptr_t>(frame);
  r.source_size = size;
  r.destination_size = destination_size;
  const uint32_t status = decode_(&r);
  if (status != qvcodec::kYxOk)
    throw qverror::InvalidStreamException(
        (boost::format("[YxDecompressor::Decode] the Yx frame was not decoded (0x%08x).") % status)
            .str(),
        kYxModule, __LINE__);
}

YxCompressedVideoUnit::YxCompressedVideoUnit(qvstream::ContinuousBufferUnitPtr frame,
                                             qvvideo::VideoInfoPtr info,
                                             YxDecompressorPtr decompressor)
    : frame_(std::move(frame)), info_(std::move(info)), decompressor_(std::move(decompressor)) {}

// Asks the video information each time and throws when there is none or it offers no frame size.
// No decoding is needed.
qvvideo::FrameSize YxCompressedVideoUnit::Size() const {
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  if (info_) info_->QueryFrameSize(size);
  if (!size) throw std::logic_error("[VideoInfoAccess::GetFrameSize] frame size is not available.");
  return size->GetFrameSize();
}

int32_t YxCompressedVideoUnit::GetLineCount() const {
  return Size().height;
}

// Chosen by width alone: 720 gives record 0, 1280 gives record 2.
qvvideo::Region YxCompressedVideoUnit::GetRegion() const {
  return Size().width > 720 ? qvvideo::kRegionRecords[2] : qvvideo::kRegionRecords[0];
}

// Decodes on the first call; later calls, and threads that waited on the mutex, find picture_ set
// and return.
void YxCompressedVideoUnit::DecodeOnce() const {
  std::lock_guard lock(mutex_);
  if (picture_) return;
  const qvvideo::FrameSize fs = Size();
  if (fs.width <= 0 || fs.height <= 0)
    throw std::logic_error("[VideoInfoAccess::GetFrameSize] frame size is not available.");
  // Two bytes per pixel: 720 x 576 gives a stride of 1440 and 829440 bytes. The widening to size_t
  // comes before the multiplication, so the product is not formed in 32-bit int.
  const size_t stride = size_t(fs.width) * 2;
  const size_t bytes = stride * size_t(fs.height);
  boost::shared_array<uint8_t> picture(new uint8_t[bytes]);
  decompressor_->Decode(frame_->GetBuffer(), frame_->GetSize(), picture.get(), uint32_t(stride),
                        bytes);
  // The members are set only after Decode has returned. If it throws, picture_ stays empty and
  // frame_ is still held, so a later call can try again.
  picture_ = picture;
  stride_ = int32_t(stride);
  frame_.reset();  // after decoding the unit holds only the picture
}

// The pointer belongs to the unit and stays valid only while the picture is held. It is read
// outside the lock, which works because picture_ does not change once set.
uint8_t* YxCompressedVideoUnit::GetData() const {
  DecodeOnce();
  return picture_.get();
}

// stride_ has no meaning until DecodeOnce has set it, so asking for the stride can throw the same
// decoding errors as GetData.
int32_t YxCompressedVideoUnit::GetStride() const {
  DecodeOnce();
  return stride_;
}

// ---- DV ----

DvDecompressor::DvDecompressor(std::string path) : path_(std::move(path)) {}
DvDecompressor::~DvDecompressor() = default;

// module_ is set last, after dv_decode has been found, so a set module_ always has the function.
// After a failure it stays null and the next call loads the module again.
void DvDecompressor::Bind() {
  std::lock_guard lock(bind_mutex_);
  if (module_) return;
  std::string error;
  std::unique_ptr<qvdv::XqedvhModule> m = qvdv::XqedvhModule::Load(path_, &error);
  if (!m)
    throw qverror::ModuleNotAvailableException(
        path_, (boost::format("failed to load DV Dll: %s") % path_).str(), kDvModule, 36);
  if (!m->dv_decode)
    throw qverror::ModuleNotAvailableException(
        path_, (boost::format("failed to get exported function of DLL: %s") % path_).str(),
        kDvModule, 41);
  module_ = std::move(m);
}

// Uses the decode entry point in its query mode, where the return value is the format code and not
// a status. What the call may leave in area and value is not used.
uint32_t DvDecompressor::GetFormat(const uint8_t* frame, uint32_t bytes) {
  Bind();
  int32_t area[2] = {0, 0};
  int32_t value = 0;
  uint32_t format = module_->dv_decode(qvdv::kXqedvhFormatQuery, reinterpret_cast<uintptr_t>(frame),
                                       reinterpret_cast<uintptr_t>(area), 0, 0,
                                       reinterpret_cast<uintptr_t>(&value), bytes, sizeof area);
  if (format == qvdv::kXqedvhNotRecognised)
    throw qverror::InvalidStreamException("[DvDecompressor::GetFormat] not a DV frame.", kDvModule,
                                          __LINE__);
  return AdjustDvFormat(format, frame, bytes);
}

// Only the low six bits hold the code; the higher bits are kept. With all four ids equal to 1,
// 0x51 (0x40 plus 17) becomes 0x42. The length test keeps a short frame from being read past its
// end.
uint32_t AdjustDvFormat(uint32_t format, const uint8_t* frame, size_t bytes) {
  // Frames whose four application ids are all 1 carry format 2 under the code 17.
  if ((format & 0x3Fu) == 17 && frame && bytes >= 8 && (frame[4] & 7) == 1 && (frame[5] & 7) == 1 &&
      (frame[6] & 7) == 1 && (frame[7] & 7) == 1)
    return (format & ~0x3Fu) | 2u;
  return format;
}

void DvDecompressor::Decode(const uint8_t* frame, uint32_t bytes, int32_t width, int32_t height,
                            uint8_t* destination, int32_t pitch) {
  // Has to come first: GetFormat binds the module, and module_ is used directly below.
  const uint32_t format = GetFormat(frame, bytes);
  int32_t w = 0, h = 0, frame_size = 0;
  module_->Information(frame, bytes, w, h, frame_size);
  // Compared before decoding, because the caller sized the destination for width x height. The
  // pitch must hold two bytes per pixel, so at least 1440 for a width of 720.
  if (w != width || h != height || pitch < width * 2)
    throw qverror::InvalidStreamException(
        (boost::format("[DvDecompressor::Decode] the DV frame is %d x %d, not %d x %d.") % w % h %
         width % height)
            .str(),
        kDvModule, __LINE__);
  // The last argument is the room the decoder may fill: pitch times height, without the extra
  // black line that DvCompressedVideoUnit allocates.
  const uint32_t status = module_->dv_decode(
      format, reinterpret_cast<uintptr_t>(frame), reinterpret_cast<uintptr_t>(destination),
      uintptr_t(pitch), 2, qvdv::kXqedvhYuv422, bytes, uintptr_t(pitch) * uintptr_t(height));
  if (status != qvdv::kXqedvhOk)
    throw qverror::InvalidStreamException(
        (boost::format("[DvDecompressor::Decode] the DV frame was not decoded (0x%08x).") % status)
            .str(),
        kDvModule, __LINE__);
}

// Reads the size and rate out of the frame, which must not be null, and hands them to the
// constructor below. A unit without video information therefore throws here and not at the first
// picture.
DvCompressedVideoUnit::DvCompressedVideoUnit(const boost::intrusive_ptr<qvdv::DvUnit>& frame,
                                             DvDecompressorPtr decompressor)
    : DvCompressedVideoUnit(frame, DvSize(*frame), DvRate(*frame), std::move(decompressor)) {}

DvCompressedVideoUnit::DvCompressedVideoUnit(qvstream::ContinuousBufferUnitPtr frame,
                                             qvvideo::FrameSize size, qvvideo::Rational rate,
                                             DvDecompressorPtr decompressor)
    : frame_(std::move(frame)),
      size_(size),
      info_(MakeDvVideoInfo(size, rate)),
      decompressor_(std::move(decompressor)) {
  // The upper limit keeps the stride within 16384 and the buffer, with its extra line, within
  // 134234112 bytes, so the int stride in DecodeOnce cannot overflow.
  if (size_.width <= 0 || size_.height <= 0 || size_.width > 8192 || size_.height > 8192)
    throw std::logic_error("[DvCompressedVideoUnit] the DV frame size is not valid.");
}

void DvCompressedVideoUnit::DecodeOnce() const {
  std::lock_guard lock(mutex_);
  if (picture_) return;
  const int32_t stride = size_.width * 2;
  // One line more than the picture: 720 x 480 takes 1440 x 481 = 692640 bytes, and the black line
  // starts at offset 691200.
  boost::shared_array<uint8_t> picture(new uint8_t[size_t(stride) * size_t(size_.height + 1)]);
  // The extra last line is reference black.
  qvstream::FillRefBlack(qvvideo::kRegionRecords[0], picture.get() + size_t(stride) * size_.height,
                         1, stride, size_.width);
  decompressor_->Decode(frame_->GetBuffer(), frame_->GetSize(), size_.width, size_.height,
                        picture.get(), stride);
  // As in the Yx unit, the picture is kept and the frame released only after a successful decode,
  // so a failed one can be repeated.
  picture_ = picture;
  frame_.reset();
}

uint8_t* DvCompressedVideoUnit::GetData() const {
  DecodeOnce();
  return picture_.get();
}

// The value depends on the width alone, but the decode still runs first, so a bad frame can
// already throw here.
int32_t DvCompressedVideoUnit::GetStride() const {
  DecodeOnce();
  return size_.width * 2;
}

// Takes the values as given; the constructor above calls it before its own size check has run. The
// returned pointer owns the new object.
qvvideo::VideoInfoPtr MakeDvVideoInfo(qvvideo::FrameSize size, qvvideo::Rational rate) {
  return new DvVideoInfo(size, rate);
}

}  // namespace detail
}  // namespace qvgridenc
