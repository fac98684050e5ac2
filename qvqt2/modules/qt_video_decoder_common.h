// What the QuickTime import's video decoders share: the output format worked out from the
// track's media information, the colour records of the three output pixel formats, and the
// unit of a picture decoded into its consumer's memory.
#pragma once

#include <boost/format.hpp>
#include <boost/integer/common_factor.hpp>
#include <cstdint>
#include <utility>

#include "platform/quicktime/movie.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "qvqt2/units.h"

namespace qvqt2::detail {

struct DecoderOutput {
  qvvideo::VideoInfoPtr info;
  qvvideo::ColorFormat output{};  // given to every frame as it leaves the decoder
  qvvideo::ColorFormat yuv{};     // 'yuvs' output, and the target of the '2vuy' conversion
};

// Null when the pixel format is none of 'BGRA', 'yuvs' and '2vuy' (the caller raises).
inline bool SetupOutputFormat(const qvqt2::QtVmuInfo& vmu, uint32_t pixelFormat, DecoderOutput& out,
                              const char* module) {
  namespace qt = platform::quicktime;
  const qvqt2::QtVmuInfo::FrameSize size = vmu.GetFrameSize();
  int32_t an = size.width, ad = size.height;
  if (const int32_t* pasp = vmu.GetPixelAspect()) an = pasp[0], ad = pasp[1];
  if (ad == 0)
    throw QTRunTimeException(1016, "the aspect ratio has a zero denominator",
                             "{9D8C1CB4-B458-4ad6-B630-11D54E51A0FF}", module, __LINE__);
  if (an == 0) {
    ad = 1;
  } else {
    const int32_t g = boost::integer::gcd(an, ad);
    an /= g, ad /= g;
    if (ad < 0) an = -an, ad = -ad;
  }
  const int32_t* field = vmu.GetFieldMode();
  const int32_t mode = field && *field == 2 ? 1 : field && *field == 3 ? 0 : 2;
  const qvqt2::QtVmuInfo::FrameRate rate = vmu.GetFrameRate();
  out.info = new VideoInfo_1(
      {size.width, size.height}, {size.width, size.height, an, ad},
      qvvideo::Rational(rate.numerator, rate.denominator ? rate.denominator : 1), mode);
  if (pixelFormat == qt::FourCC("BGRA")) {
    out.output = qvvideo::kColorBgra32;
    return true;
  }
  if (pixelFormat != qt::FourCC("yuvs") && pixelFormat != qt::FourCC("2vuy")) return false;
  out.yuv = qvvideo::kColorBt601;
  if (const int16_t* c = vmu.GetColorParameters())
    if (c[0] == 1 && c[1] == 1 && c[2] == 1) out.yuv = qvvideo::kColorBt709;
  out.output = out.yuv;
  if (pixelFormat == qt::FourCC("2vuy")) out.output.values[3] = 5;
  return true;
}

// The gamma the upstream asks to apply; -1.0 when none.
inline double UpstreamGamma(QtVmuSource* source) {
  auto* branch = dynamic_cast<QtCompressedVideoBranch*>(source);
  return branch ? branch->GetGamma() : -1.0;
}

// A picture decoded into its consumer's memory: the unit only points at it.
class LentPictureUnit : public qvvideo::VideoUnit {
 public:
  LentPictureUnit(uint8_t* data, int32_t stride, int32_t lines, qvvideo::VideoInfoPtr info,
                  const qvvideo::ColorFormat& colour)
      : data_(data), stride_(stride), lines_(lines), info_(std::move(info)), colour_(colour) {}
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return data_; }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return colour_; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }

 private:
  uint8_t* data_;
  int32_t stride_, lines_;
  qvvideo::VideoInfoPtr info_;
  qvvideo::ColorFormat colour_;
};

}  // namespace qvqt2::detail
