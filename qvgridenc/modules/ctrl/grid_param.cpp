// Grid parameters, the source format and the codec locations.
#include "qvgridenc/grid_param.h"

#include <array>
#include <stdexcept>
#include <string>

#include "qvcodec/yx_video.h"
#include "qvdv/dv_parser.h"
#include "qvmpeg/mpeg_video.h"

namespace qvgridenc {
namespace detail {
namespace {

// Holds one parameter object and works out its kind once, at construction. The typed getters each
// cast that same object, so a getter for a kind the object does not have hands back a null pointer
// instead of throwing.
class GridParamImpl : public GridParam {
 public:
  explicit GridParamImpl(boost::intrusive_ptr<qvstream::Object> param)
      : param_(std::move(param)), type_(TypeOf(param_.get())) {}
  int32_t GetType() const override { return type_; }
  qvmpeg::MpegVideoEncoderParamPtr GetMpegParam() const override {
    return qvmpeg::MpegVideoEncoderParamPtr(
        dynamic_cast<qvmpeg::MpegVideoEncoderParam*>(param_.get()));
  }
  qvh264::H264EncoderParamPtr GetH264Param() const override {
    return qvh264::H264EncoderParamPtr(dynamic_cast<qvh264::H264EncoderParam*>(param_.get()));
  }
  qvmpeg::D10VideoEncoderParamPtr GetD10Param() const override {
    return qvmpeg::D10VideoEncoderParamPtr(
        dynamic_cast<qvmpeg::D10VideoEncoderParam*>(param_.get()));
  }
  qvflash::FLVEncoderParam2Ptr GetFlvParam() const override {
    return qvflash::FLVEncoderParam2Ptr(dynamic_cast<qvflash::FLVEncoderParam2*>(param_.get()));
  }

 private:
  // The answer comes from the object's dynamic type. kMpeg is the fallthrough: a null pointer or
  // an object of some other class gets it too, and GetMpegParam then still returns null.
  static int32_t TypeOf(qvstream::Object* p) {
    if (dynamic_cast<qvh264::H264EncoderParam*>(p)) return kH264;
    if (dynamic_cast<qvmpeg::D10VideoEncoderParam*>(p)) return kD10;
    if (dynamic_cast<qvflash::FLVEncoderParam2*>(p)) return kFlv;
    return kMpeg;
  }
  // Must stay declared ahead of type_: members are initialised in declaration order, and type_ is
  // computed from param_ after the constructor argument has been moved away.
  boost::intrusive_ptr<qvstream::Object> param_;
  int32_t type_;
};

// The checked module file names by index; the loader's own ".so" name and the ".dll" name
// callers store both stand for the same file.
struct CheckedName {
  // Slot in the caller's location list, not the position in the table below; the two differ.
  int32_t index;
  const char* dll;
  const char* so;
};
// Slots 3, 4 and 6 have no entry, so whatever path they hold is accepted unchecked.
constexpr CheckedName kChecked[] = {{0, "xqempeg3.dll", "xqempeg3.so"},
                                    {2, "xqewyec.dll", "xqewyec.so"},
                                    {1, "xqedvh.dll", "xqedvh.so"},
                                    {5, "jvmpeg2.dll", "jvmpeg2.so"}};

// Keeps its own copy of up to seven paths. A shorter list leaves the remaining slots as empty
// strings, which count as not given.
class DllLocationImpl : public DllLocation {
 public:
  DllLocationImpl(const std::string* locations, int32_t count) {
    // Has to come before the copy, since locations_ has exactly seven slots. With a count of 0 the
    // loop never reads the locations pointer.
    if (count < 0 || count > 7)
      throw std::logic_error("[qvgridenc::DllLocation] at most seven locations are kept.");
    for (int32_t i = 0; i < count; ++i) locations_[i] = locations[i];
    for (const CheckedName& c : kChecked) {
      const std::string& path = locations_[c.index];
      if (path.empty()) continue;
      // Either separator may end the directory part, whichever comes last. For "lib/xqedvh.so" the
      // slash is at 3 and the name starts at 4, giving "xqedvh.so"; a path with no separator is
      // taken whole as the name.
      const size_t slash = path.find_last_of("/\\");
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      // The comparison is exact, including case. Only the file name is judged: the path is stored
      // as given, and the file is not looked up on disk.
      if (name != c.dll && name != c.so)
        throw std::logic_error(std::string("[qvgridenc::DllLocation] Location of ") + c.dll +
                               " may be wrong: " + path);
    }
  }
  std::string GetLocation(int32_t index) const override {
    if (index < 0 || index > 6)
      throw std::out_of_range("[qvgridenc::DllLocation::GetLocation] index out of range.");
    return locations_[index];
  }

 private:
  std::array<std::string, 7> locations_;
};

// A plain record that the builder functions below fill through its public fields before it is
// returned as the interface.
class SourceVideoInfoImpl : public SourceVideoInfo, public virtual qvvideo::HasFrameMode {
 public:
  Kind GetKind() const override { return kind_; }
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  qvvideo::Rational GetAspectRatio() const override {
    // A zero denominator is not passed on as a ratio; 0/1 is returned in its place.
    return aspect_.aspect_denominator
               ? qvvideo::Rational(aspect_.aspect_numerator, aspect_.aspect_denominator)
               : qvvideo::Rational(0, 1);
  }
  qvvideo::FrameAndAspect GetAspectRecord() const override { return aspect_; }
  int32_t GetFrameMode() const override { return frame_mode_; }
  // The facet is this object itself, or null when the source says nothing of its field order.
  // GetFrameMode still answers in that case.
  void QueryFrameMode(boost::intrusive_ptr<qvvideo::HasFrameMode>& facet) override {
    facet.reset(has_frame_mode_ ? this : nullptr);
  }

  Kind kind_ = kUncompressed;
  qvvideo::FrameSize size_;
  qvvideo::Rational rate_{0, 1};
  qvvideo::FrameAndAspect aspect_;
  // 0 is top field first, 1 bottom field first, 2 progressive.
  int32_t frame_mode_ = 2;
  bool has_frame_mode_ = true;
};

// Frames described by a video info: uncompressed pictures, or Yx frames (which say nothing
// of their field order).
boost::intrusive_ptr<SourceVideoInfo> FromVideoInfo(const qvvideo::VideoInfoPtr& info,
                                                    SourceVideoInfo::Kind kind) {
  boost::intrusive_ptr<SourceVideoInfoImpl> out(new SourceVideoInfoImpl);
  out->kind_ = kind;
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  boost::intrusive_ptr<qvvideo::HasFrameRate> rate;
  boost::intrusive_ptr<qvvideo::HasAspectRatio> aspect;
  // With a null info the three facets stay null, so the size check below reports it as a missing
  // frame size.
  if (info) {
    info->QueryFrameSize(size);
    info->QueryFrameRate(rate);
    info->QueryAspectRatio(aspect);
  }
  const std::string where = kind == SourceVideoInfo::kYx
                                ? "[YxSourceVideoInfo::YxSourceVideoInfo] "
                                : "[UcSourceVideoInfo::UcSourceVideoInfo] ";
  if (!size) throw std::logic_error(where + "frame size is not available");
  if (!rate) throw std::logic_error(where + "frame rate is not available");
  out->size_ = size->GetFrameSize();
  out->rate_ = rate->GetFrameRate();
  // Unlike size and rate, the aspect ratio is optional: 4:3 is assumed without it, whatever the
  // frame size.
  if (aspect) {
    const qvvideo::Rational a = aspect->GetAspectRatio();
    out->aspect_ = qvvideo::MakeAspectRatio(out->size_, a.numerator(), a.denominator());
  } else {
    out->aspect_ = qvvideo::MakeAspectRatio(out->size_, 4, 3);
  }
  out->frame_mode_ = FrameModeOf(info);
  // Overrides any mode the info reported: the mode reads as progressive and the facet is withheld.
  if (kind == SourceVideoInfo::kYx) {
    out->frame_mode_ = 2;
    out->has_frame_mode_ = false;
  }
  return out;
}

boost::intrusive_ptr<SourceVideoInfo> Dv(qvdv::DvSource& source) {
  const qvdv::DvUnitInfoPtr info = source.GetInfo();
  const qvdv::DvVmuInfoPtr v = info ? info->GetVmuInfo() : nullptr;
  // Zero or negative values count as missing, so no Rational is built on a zero denominator below.
  if (!v || v->GetWidth() <= 0 || v->GetHeight() <= 0)
    throw std::logic_error("[DvSourceVideoInfo::DvSourceVideoInfo] frame size is not available");
  if (v->GetRateNumerator() <= 0 || v->GetRateDenominator() <= 0)
    throw std::logic_error("[DvSourceVideoInfo::DvSourceVideoInfo] frame rate is not available");
  boost::intrusive_ptr<SourceVideoInfoImpl> out(new SourceVideoInfoImpl);
  out->kind_ = SourceVideoInfo::kDv;
  out->size_ = {v->GetWidth(), v->GetHeight()};
  out->rate_ = qvvideo::Rational(v->GetRateNumerator(), v->GetRateDenominator());
  out->aspect_ = v->IsWide() ? qvvideo::MakeAspectRatio(out->size_, 16, 9)
                             : qvvideo::MakeAspectRatio(out->size_, 4, 3);
  // DV counts 0 progressive, 1 bottom field first, 2 top field first.
  const int32_t fields = v->GetFieldStructure();
  // Renumbers to this file's modes: 0 becomes 2, 2 becomes 0, and 1 or any other value becomes 1.
  out->frame_mode_ = fields == 0 ? 2 : fields == 2 ? 0 : 1;
  return out;
}

boost::intrusive_ptr<SourceVideoInfo> Mpeg(qvmpeg::MpegVideoSource& source) {
  const qvmpeg::MpegVideoInfoPtr info = source.GetVideoInfo();
  if (!info)
    throw std::logic_error("[MpegSourceVideoInfo::MpegSourceVideoInfo] the source has no info");
  boost::intrusive_ptr<SourceVideoInfoImpl> out(new SourceVideoInfoImpl);
  out->kind_ = SourceVideoInfo::kMpeg;
  out->size_ = info->GetFrameSize();
  out->rate_ = info->GetFrameRate();
  // Codes other than 2 and 3 leave aspect_ as it was default-constructed.
  if (info->GetAspectRatioCode() == 2) out->aspect_ = qvvideo::MakeAspectRatio(out->size_, 4, 3);
  if (info->GetAspectRatioCode() == 3) out->aspect_ = qvvideo::MakeAspectRatio(out->size_, 16, 9);
  // The stream counts 0 progressive, 1 bottom field first, 2 top field first.
  const int order = info->GetFrameMode();
  // Here the fallback differs from DV: 0 becomes 2, 1 stays 1, and anything else becomes 0, top
  // field first.
  out->frame_mode_ = order == 0 ? 2 : order == 1 ? 1 : 0;
  return out;
}

}  // namespace

// A null info, or one without the facet, counts as progressive.
int32_t FrameModeOf(const qvvideo::VideoInfoPtr& info) {
  boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
  if (info) info->QueryFrameMode(mode);
  return mode ? mode->GetFrameMode() : 2;
}

// The first matching interface wins, so a source that implements several is described by the
// earliest test. A null source fails every cast and ends in the throw. The result holds values
// only and keeps no reference to the source.
boost::intrusive_ptr<SourceVideoInfo> SourceVideoInfo::CreateInstance(
    const qvstream::MediaSourcePtr& source) {
  if (auto* video = dynamic_cast<qvvideo::VideoSource*>(source.get()))
    return FromVideoInfo(video->GetVideoInfo(), kUncompressed);
  if (auto* dv = dynamic_cast<qvdv::DvSource*>(source.get())) return Dv(*dv);
  if (auto* yx = dynamic_cast<qvcodec::YxVideoSource*>(source.get()))
    return FromVideoInfo(yx->GetVideoInfo(), kYx);
  if (auto* mpeg = dynamic_cast<qvmpeg::MpegVideoSource*>(source.get())) return Mpeg(*mpeg);
  throw std::logic_error(
      "[SourceVideoInfo::CreateInstance] qvgridenc::MpegVideoEncoder can connect only to "
      "VideoSource, DvVideoSource, YxVideoSource, or their subclass");
}

}  // namespace detail

boost::intrusive_ptr<GridParam> GridParam::CreateInstance(
    const boost::intrusive_ptr<qvstream::Object>& param) {
  // The parameter object is shared, not copied, so later changes to it show through the getters.
  return new detail::GridParamImpl(param);
}

boost::shared_ptr<DllLocation> DllLocation::CreateInstance(const std::string* locations,
                                                           int32_t count) {
  // The paths are copied, so the caller's array need not outlive this call. A bad count or a
  // mismatched file name throws from the constructor.
  return boost::shared_ptr<DllLocation>(new detail::DllLocationImpl(locations, count));
}

}  // namespace qvgridenc
