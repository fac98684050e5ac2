// The grid encoder's "vbi_add" and "vbi_crop": 32 lines of vertical blanking on top of
// standard-definition frames, added as black or taken away. Each element picks a converter
// from the upstream frame size at activation; sizes it does not know pass through untouched.
#include "qvvfilter/vbi.h"

#include <boost/shared_ptr.hpp>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "frame_size_info.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvfilter/ref_black.h"

namespace qvvfilter {
namespace detail {

namespace {
// Puts 32 lines on top of a 720-wide frame or takes them off again. On activation an element reads
// the upstream info, lets its picker match the frame size, and stores the chosen converter with
// the info it will report. Each pull then sends one upstream frame through that converter: adding
// copies into a new buffer, cropping makes a view of the source's buffer. The choice is made once
// per activation, so the unit classes check the geometry of each frame again. Activation must come
// before the first pull.
const char kModule[] = "qvvfilter\\modules\\vbi.cpp";
constexpr int32_t kVbiLines = 32;

// A null info and an info without a frame size end the same way: known is false and the returned
// size means nothing, so callers test known first.
qvvideo::FrameSize FrameSizeOf(const qvvideo::VideoInfoPtr& info, bool* known) {
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  if (info) info->QueryFrameSize(size);
  *known = static_cast<bool>(size);
  return size ? size->GetFrameSize() : qvvideo::FrameSize{};
}

qvvideo::VideoInfoPtr InfoOf(const qvvideo::VideoUnit& unit) {
  qvvideo::VideoInfoPtr info;
  unit.GetInfo(info);
  return info;
}
}  // namespace

using FrameSizeVI = FrameSizeInfo;

// A new frame of w x h: black above line y, the source picture from line y, column x on.
class AddUnit : public qvvideo::VideoUnit {
 public:
  // Here x and y are positions in the new frame: with x 0, y 32, w 720 and h 512 the source must
  // be exactly 720 x 480. A frame that reports no size is refused.
  AddUnit(const qvvideo::VideoUnitPtr& s, int32_t x, int32_t y, int32_t w, int32_t h) {
    const qvvideo::Region record = s->GetRegion();
    if (record.values[3] != 0)
      throw std::logic_error("[qvvfilter::AddUnit] non YCbCr is not supported.");
    bool known;
    const qvvideo::VideoInfoPtr source_info = InfoOf(*s);
    const qvvideo::FrameSize size = FrameSizeOf(source_info, &known);
    if (!known)
      throw std::logic_error("[qvvfilter::AddUnit] source video unit does not have frame size.");
    // The copy is as wide and as tall as the frames the converter was chosen for; a frame of
    // another size, or a buffer too small for it, would be read or written out of bounds.
    const int32_t copy_width = w - x, copy_lines = h - y;
    const int32_t offset = s->GetLineOffset(), count = s->GetLineCount();
    if (size.width != copy_width || size.height != copy_lines)
      throw qverror::InvalidStreamException(
          platform::Format("[qvvfilter::AddUnit] frame size %d x %d differs from the stream's "
                           "%d x %d.",
                           size.width, size.height, copy_width, copy_lines),
          kModule, __LINE__);
    // The order of these tests matters: count - offset is reached only when offset is not negative
    // and count is no smaller, so it cannot overflow. A 720 x 480 picture needs 480 lines after
    // the offset and 1440 bytes a line.
    if (offset < 0 || count < offset || count - offset < copy_lines ||
        s->GetStride() < copy_width * 2 || !s->GetData())
      throw qverror::InvalidStreamException(
          platform::Format("[qvvfilter::AddUnit] a %d x %d picture does not fit its buffer of %d "
                           "lines from line %d, %d bytes each.",
                           size.width, size.height, count, offset, s->GetStride()),
          kModule, __LINE__);
    stride_ = w * 2;
    lines_ = h;
    buffer_.reset(new uint8_t[size_t(h) * size_t(stride_)]);
    // The fill is given the full height, so it has to run before the copy; run afterwards, it
    // would wipe out the picture.
    qvstream::FillRefBlack(record, buffer_.get(), h, stride_, w);
    // GetData already points at the picture's first line, so the line offset is not added again.
    // The copy goes line by line because the source's stride may be wider than the picture.
    const uint8_t* in = s->GetData();
    const ptrdiff_t in_stride = s->GetStride();
    for (int32_t l = 0; l < copy_lines; ++l)
      std::memcpy(buffer_.get() + ptrdiff_t(y + l) * stride_ + 2 * x, in + l * in_stride,
                  size_t(copy_width) * 2);
    info_ = new FrameSizeVI(source_info, w, h);
  }
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return buffer_.get(); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return {{3, 1, 2, 0}}; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  qvvideo::VideoInfoPtr info_;
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t lines_ = 0, stride_ = 0;
};

// A view of the source frame from line y, column x on.
class CropUnit : public qvvideo::VideoUnit {
 public:
  CropUnit(const qvvideo::VideoUnitPtr& s, int32_t x, int32_t y, int32_t w, int32_t h)
      : source_(s), line_offset_(s->GetLineOffset() + y) {
    if (s->GetRegion().values[3] != 0)
      throw std::logic_error("[CropUnit::GetBytesPerPixel] non-422 color is not supported.");
    bool known;
    const qvvideo::VideoInfoPtr source_info = InfoOf(*s);
    const qvvideo::FrameSize size = FrameSizeOf(source_info, &known);
    const int32_t offset = s->GetLineOffset(), count = s->GetLineCount();
    if ((known && (size.width != w + x || size.height != h + y)) || offset < 0 || count < offset ||
        count - offset < h + y || s->GetStride() < (w + x) * 2 || !s->GetData())
      throw qverror::InvalidStreamException(
          platform::Format("[CropUnit::CropUnit] a buffer of %d lines from line %d, %d bytes "
                           "each, does not hold a %d x %d frame.",
                           count, offset, s->GetStride(), w + x, h + y),
          kModule, __LINE__);
    data_ = s->GetData() + ptrdiff_t(y) * s->GetStride() + ptrdiff_t(x) * 2;
    info_ = new FrameSizeVI(source_info, w, h);
  }
  int32_t GetLineCount() const override { return source_->GetLineCount(); }
  int32_t GetLineOffset() const override { return line_offset_; }
  uint8_t* GetData() const override { return data_; }
  int32_t GetStride() const override { return source_->GetStride(); }
  qvvideo::Region GetRegion() const override { return source_->GetRegion(); }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  // Holding the source keeps alive the buffer that data_ points into. The pixels are shared, so a
  // write through this view changes the source frame too.
  qvvideo::VideoUnitPtr source_;
  int32_t line_offset_;
  uint8_t* data_ = nullptr;
  qvvideo::VideoInfoPtr info_;
};

// ConvertInfo runs at activation and ConvertUnit once per pulled frame, so an implementation has
// to announce the same size that its units later carry.
class Converter {
 public:
  virtual ~Converter() = default;
  virtual qvvideo::VideoInfoPtr ConvertInfo(const qvvideo::VideoInfoPtr& info) = 0;
  virtual qvvideo::VideoUnitPtr ConvertUnit(const qvvideo::VideoUnitPtr& unit) = 0;
};

class NullConverter : public Converter {
 public:
  qvvideo::VideoInfoPtr ConvertInfo(const qvvideo::VideoInfoPtr& info) override { return info; }
  qvvideo::VideoUnitPtr ConvertUnit(const qvvideo::VideoUnitPtr& unit) override { return unit; }
};

// The four sized converters differ only in the unit they make and the target height.
template <class Unit, int32_t TargetHeight>
class SizedConverter : public Converter {
 public:
  qvvideo::VideoInfoPtr ConvertInfo(const qvvideo::VideoInfoPtr& info) override {
    return new FrameSizeVI(info, 720, TargetHeight);
  }
  qvvideo::VideoUnitPtr ConvertUnit(const qvvideo::VideoUnitPtr& unit) override {
    return new Unit(unit, 0, kVbiLines, 720, TargetHeight);
  }
};

// These heights must agree with the picker's sizes, 480 + 32 = 512 and 576 + 32 = 608, or the
// units refuse the frames.
class AddVBI60SystemConverter : public SizedConverter<AddUnit, 512> {};
class AddVBI50SystemConverter : public SizedConverter<AddUnit, 608> {};
class CropVBI60SystemConverter : public SizedConverter<CropUnit, 480> {};
class CropVBI50SystemConverter : public SizedConverter<CropUnit, 576> {};

// The element: Pick chooses the converter for an upstream frame size.
template <class Public, class Picker>
class VbiElement : public Public {
 public:
  void Connect(const qvvideo::VideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void Activate() override {
    if (!upstream_)
      throw std::logic_error("[VBI::Activate] Source element has not been connected.");
    const qvvideo::VideoInfoPtr info = upstream_->GetVideoInfo();
    bool known;
    const qvvideo::FrameSize size = FrameSizeOf(info, &known);
    boost::shared_ptr<Converter> converter;
    if (known) converter = Picker::Pick(size);
    if (!converter) converter.reset(new NullConverter);
    // The conversion finishes before either member changes, so a throw here leaves the previous
    // info and converter as a pair.
    info_ = converter->ConvertInfo(info);
    converter_ = converter;
  }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // Cleared first, so the caller sees null at the end of the stream and keeps no older unit if
    // something below throws.
    unit.reset();
    if (!converter_) throw std::logic_error("[VBI::NextUnit] The element is not active.");
    qvvideo::VideoUnitPtr source = upstream_->NextTypedUnit();
    if (!source) return;
    unit = converter_->ConvertUnit(source);
  }

 private:
  qvvideo::VideoSourcePtr upstream_;
  qvvideo::VideoInfoPtr info_;
  boost::shared_ptr<Converter> converter_;
};

// Sizes must match exactly; an empty result makes Activate fall back to NullConverter, so 720 x
// 486 frames, for one, pass through.
struct AddPicker {
  static boost::shared_ptr<Converter> Pick(qvvideo::FrameSize s) {
    if (s == qvvideo::FrameSize{720, 480})
      return boost::shared_ptr<Converter>(new AddVBI60SystemConverter);
    if (s == qvvideo::FrameSize{720, 576})
      return boost::shared_ptr<Converter>(new AddVBI50SystemConverter);
    return {};
  }
};

struct CropPicker {
  static boost::shared_ptr<Converter> Pick(qvvideo::FrameSize s) {
    if (s == qvvideo::FrameSize{720, 512})
      return boost::shared_ptr<Converter>(new CropVBI60SystemConverter);
    if (s == qvvideo::FrameSize{720, 608})
      return boost::shared_ptr<Converter>(new CropVBI50SystemConverter);
    return {};
  }
};

class AddVBI : public VbiElement<qvvfilter::AddVBI, AddPicker> {};
class CropVBI : public VbiElement<qvvfilter::CropVBI, CropPicker> {};

}  // namespace detail

boost::intrusive_ptr<AddVBI> AddVBI::CreateInstance() {
  return qvstream::AdoptNew<AddVBI>(new detail::AddVBI());
}

boost::intrusive_ptr<CropVBI> CropVBI::CreateInstance() {
  return qvstream::AdoptNew<CropVBI>(new detail::CropVBI());
}

}  // namespace qvvfilter
