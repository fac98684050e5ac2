// The grid encoder's "field_order_converter": swaps the field order of interlaced frames by
// moving the picture one line. A frame whose buffer already has a spare line on the side the
// picture moves to becomes a view of it; any other frame is copied into a buffer one line
// taller, whose extra line is black, and keeps the line it dropped as a spare line, so a
// second conversion the other way is a view that gives the source picture back.
#include "qvvfilter/field_order_converter.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvutil/virtual_buffer.h"
#include "qvvfilter/ref_black.h"

namespace qvvfilter {
namespace detail {

namespace {
// Activate reads the connected source's frame mode once and picks a factory for that direction;
// NextUnit then pulls a frame, compares its size with the stream's and passes it to the factory.
// The unit built checks the frame's layout, then either holds on to the frame and reports a
// shifted line offset and data pointer, or fills a buffer of its own. Stream and units alike carry
// an info that wraps the source's and reports the opposite mode. Connect must come before
// Activate, and Activate before NextUnit.
const char kModule[] = "qvvfilter\\modules\\field_order_converter.cpp";
}

// Forwards size, rate and aspect ratio to the wrapped info and flips the frame mode between 0 (top
// first) and 1 (bottom first). The wrapped mode is read on each call, so two of these nested give
// the first mode back.
class FieldOrderInfo : public qvvideo::HasFrameMode {
 public:
  explicit FieldOrderInfo(qvvideo::VideoInfoPtr wrapped) : wrapped_(std::move(wrapped)) {}
  int32_t GetFrameMode() const override {
    boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
    if (wrapped_) wrapped_->QueryFrameMode(mode);
    if (!mode)
      throw std::logic_error(
          "[FieldOrderInfo::GetFrameMode] Source information doesn't have frame mode.");
    switch (mode->GetFrameMode()) {
      case 0:
        return 1;
      case 1:
        return 0;
      default:
        throw std::logic_error(
            "[FieldOrderInfo::GetFrameMode] Source frame mode is neither top/bottom first.");
    }
  }
  void QueryFrameMode(boost::intrusive_ptr<qvvideo::HasFrameMode>& facet) override {
    // Answers even when the wrapped info has no mode; the lack shows only as the throw in
    // GetFrameMode.
    facet.reset(this);
  }
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& facet) override {
    facet.reset();
    if (wrapped_) wrapped_->QueryFrameRate(facet);
  }
  void QueryFrameSize(boost::intrusive_ptr<qvvideo::HasFrameSize>& facet) override {
    facet.reset();
    if (wrapped_) wrapped_->QueryFrameSize(facet);
  }
  void QueryAspectRatio(boost::intrusive_ptr<qvvideo::HasAspectRatio>& facet) override {
    facet.reset();
    if (wrapped_) wrapped_->QueryAspectRatio(facet);
  }

 private:
  qvvideo::VideoInfoPtr wrapped_;
};

// Common state of both directions. A finished unit has either source_ or buffer_ set, not both,
// and the derived GetData tests source_ to tell a view from a copy. line_offset_ is the buffer
// line where the picture starts, so the lines before it are spare lines above the picture.
class FieldOrderUnit : public qvvideo::VideoUnit {
 public:
  int32_t GetLineCount() const override { return line_count_; }
  int32_t GetLineOffset() const override { return line_offset_; }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return region_; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 protected:
  struct Geometry {
    int32_t width, height;
  };
  // Reads the source's picture size and checks the source buffer holds that picture.
  Geometry Begin(const qvvideo::VideoUnitPtr& source, const char* size_error,
                 const char* code_error) {
    qvvideo::VideoInfoPtr info;
    source->GetInfo(info);
    boost::intrusive_ptr<qvvideo::HasFrameSize> size;
    if (info) info->QueryFrameSize(size);
    if (!size) throw std::invalid_argument(size_error);
    region_ = source->GetRegion();
    if (region_.values[3] != 0) throw std::invalid_argument(code_error);
    const qvvideo::FrameSize s = size->GetFrameSize();
    const int32_t offset = source->GetLineOffset(), count = source->GetLineCount();
    // The width is widened to 64 bits before doubling so that it cannot wrap. The last test keeps
    // the size of a possible copy, extra line included, within 32 bits: 720 x 480 needs 481 * 1440
    // = 692640 bytes.
    if (s.width <= 0 || s.height <= 0 || offset < 0 || count < offset ||
        count - offset < s.height || source->GetStride() < int64_t(s.width) * 2 ||
        !source->GetData() || (uint64_t(s.height) + 1) * uint64_t(s.width) * 2 > UINT32_MAX)
      throw qverror::InvalidStreamException(
          platform::Format("[FieldOrderUnit] a %d x %d picture does not fit its buffer of %d "
                           "lines from line %d, %d bytes each.",
                           s.width, s.height, count, offset, source->GetStride()),
          kModule, __LINE__);
    info_ = new FieldOrderInfo(info);
    return {s.width, s.height};
  }
  // The copy: the source picture in lines first .. first + height - 1 of a buffer of
  // height + 1 lines, the remaining line black.
  void MakeCopy(const qvvideo::VideoUnitPtr& source, Geometry g, int32_t first,
                int32_t black_line) {
    // The copy is packed at two bytes a pixel whatever padding the source lines carry, so the loop
    // below steps the two buffers by different strides.
    const int32_t stride = g.width * 2;
    buffer_ = std::make_unique<qvutil::VirtualBuffer>(uint32_t(g.height + 1) * uint32_t(stride));
    uint8_t* base = buffer_->Map();
    qvstream::FillRefBlack(region_, base + ptrdiff_t(black_line) * stride, 1, stride, g.width);
    const uint8_t* in = source->GetData();
    const ptrdiff_t in_stride = source->GetStride();
    for (int32_t l = 0; l < g.height; ++l)
      std::memcpy(base + ptrdiff_t(first + l) * stride, in + l * in_stride, size_t(stride));
    buffer_->Unmap();
    line_count_ = g.height + 1;
    stride_ = stride;
  }

  // Holding the frame keeps alive the buffer that the view's data pointer leads into.
  qvvideo::VideoUnitPtr source_;                   // only for a view
  std::unique_ptr<qvutil::VirtualBuffer> buffer_;  // only for a copy
  int32_t line_count_ = 0, line_offset_ = 0, stride_ = 0;
  qvvideo::Region region_;
  boost::intrusive_ptr<FieldOrderInfo> info_;
};

// The picture moves up one line: bottom field first becomes top field first.
class BottomToTopUnit : public FieldOrderUnit {
 public:
  explicit BottomToTopUnit(const qvvideo::VideoUnitPtr& s) {
    const Geometry g = Begin(s, "[BottomToTopUnit::BottomToTopUnit] No frame size information.",
                             "[BottomToTopUnit::BottomToTopUnit] Only YCbCr is supported.");
    if (s->GetLineCount() - g.height - s->GetLineOffset() >= 1) {
      source_ = s;
      line_count_ = s->GetLineCount();
      line_offset_ = s->GetLineOffset() + 1;
      stride_ = s->GetStride();
    } else {
      MakeCopy(s, g, 0, g.height);
      line_offset_ = 1;
    }
  }
  uint8_t* GetData() const override {
    return source_ ? source_->GetData() + source_->GetStride() : buffer_->Map() + stride_;
  }
};

// The picture moves down one line: top field first becomes bottom field first.
class TopToBottomUnit : public FieldOrderUnit {
 public:
  explicit TopToBottomUnit(const qvvideo::VideoUnitPtr& s) {
    const Geometry g = Begin(s, "[TopToBottom::TopToBottom] No frame size information.",
                             "[TopToBottom::TopToBottom] Only YCbCr is supported.");
    if (s->GetLineOffset() >= 1) {
      source_ = s;
      line_count_ = s->GetLineCount();
      line_offset_ = s->GetLineOffset() - 1;
      stride_ = s->GetStride();
    } else {
      MakeCopy(s, g, 1, 0);
      line_offset_ = 0;
    }
  }
  uint8_t* GetData() const override {
    return source_ ? source_->GetData() - source_->GetStride() : buffer_->Map();
  }
};

// Fixes the direction at activation, so NextUnit does not consult the mode of single frames.
class FieldOrderUnitFactory {
 public:
  virtual ~FieldOrderUnitFactory() = default;
  virtual qvvideo::VideoUnitPtr Create(const qvvideo::VideoUnitPtr& source) = 0;
};

class BottomToTopUnitFactory : public FieldOrderUnitFactory {
 public:
  qvvideo::VideoUnitPtr Create(const qvvideo::VideoUnitPtr& source) override {
    return new BottomToTopUnit(source);
  }
};

class TopToBottomUnitFactory : public FieldOrderUnitFactory {
 public:
  qvvideo::VideoUnitPtr Create(const qvvideo::VideoUnitPtr& source) override {
    return new TopToBottomUnit(source);
  }
};

class FieldOrderConverter : public qvvfilter::FieldOrderConverter {
 public:
  void Connect(const qvvideo::VideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }

  void Activate() override {
    if (!upstream_)
      throw std::logic_error(
          "[FieldOrderConverter::Activate] Source element has not been connected.");
    qvvideo::VideoInfoPtr info = upstream_->GetVideoInfo();
    boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
    if (info) info->QueryFrameMode(mode);
    if (!mode)
      throw std::logic_error(
          "[FieldOrderConverter::Activate] Source information doesn't have field order "
          "information.");
    std::unique_ptr<FieldOrderUnitFactory> factory;
    switch (mode->GetFrameMode()) {
      case 1:
        factory = std::make_unique<BottomToTopUnitFactory>();
        break;
      case 0:
        factory = std::make_unique<TopToBottomUnitFactory>();
        break;
      default:
        throw std::logic_error(
            "[FieldOrderConverter::Activate] Source frame mode is not interlaced.");
    }
    boost::intrusive_ptr<qvvideo::HasFrameSize> size;
    info->QueryFrameSize(size);
    // Members change only after the mode is accepted, so a rejected source leaves the earlier
    // factory and info in place.
    factory_ = std::move(factory);
    info_ = new FieldOrderInfo(info);
    has_size_ = static_cast<bool>(size);
    if (size) size_ = size->GetFrameSize();
  }

  // The null factory is what NextUnit takes as inactive; info_ and upstream_ stay, so GetInfo
  // still answers and Activate can run again.
  void Inactivate() override { factory_.reset(); }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // Cleared first, so the caller holds null at the end of the source and after a throw.
    unit.reset();
    if (!factory_)
      throw std::logic_error("[FieldOrderConverter::NextUnit] The element is not active.");
    qvvideo::VideoUnitPtr source = upstream_->NextTypedUnit();
    if (!source) return;
    if (has_size_) {
      // Frames must keep the size the stream announced; the units are built from their own.
      qvvideo::VideoInfoPtr info;
      source->GetInfo(info);
      boost::intrusive_ptr<qvvideo::HasFrameSize> size;
      if (info) info->QueryFrameSize(size);
      // A frame without a size passes here, but Begin throws for it.
      if (size && !(size->GetFrameSize() == size_))
        throw qverror::InvalidStreamException(
            platform::Format("[FieldOrderConverter::NextUnit] frame size %d x %d differs from "
                             "the stream's %d x %d.",
                             size->GetFrameSize().width, size->GetFrameSize().height, size_.width,
                             size_.height),
            kModule, __LINE__);
    }
    unit = factory_->Create(source);
  }

 private:
  qvvideo::VideoSourcePtr upstream_;
  boost::intrusive_ptr<FieldOrderInfo> info_;
  std::unique_ptr<FieldOrderUnitFactory> factory_;
  bool has_size_ = false;
  qvvideo::FrameSize size_;
};

}  // namespace detail

boost::intrusive_ptr<FieldOrderConverter> FieldOrderConverter::CreateInstance() {
  return qvstream::AdoptNew<FieldOrderConverter>(new detail::FieldOrderConverter());
}

}  // namespace qvvfilter
