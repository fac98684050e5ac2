// The shared machinery of the width scalers. Every scaler is a fixed-phase linear resampler:
// a group of In samples of one kind (luma, or U, or V) becomes Out samples, each output the
// weighted sum of at most two neighbouring inputs with constant weights. A line is split into
// its three sample planes, each plane resampled group by group with the weights known at
// compile time, and the planes packed again; each step is a plain loop the compiler vectorises.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "frame_size_info.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvfilter/scalers.h"
#include "qvvideo/video.h"

namespace qvvfilter {
namespace detail {

// One output sample of a group: (wa * in[a] + wb * in[a + 1] + bias) / div, where in[] counts
// from the group's first input sample; in[a + 1] may be the next group's first sample.
struct Tap {
  int a, wa, wb, div, bias;
};
constexpr Tap Copy(int a) {
  return {a, 1, 0, 1, 0};
}
constexpr Tap Rounded(int a, int wa, int wb, int div) {
  return {a, wa, wb, div, div / 2};
}
constexpr Tap Truncated(int a, int wa, int wb, int div) {
  return {a, wa, wb, div, 0};
}

template <Tap T>
inline uint8_t ApplyTap(const uint8_t* in) {
  if constexpr (T.wb == 0 && T.wa == T.div) {
    return in[T.a];
  } else {
    const unsigned n = unsigned(T.wa) * in[T.a] + unsigned(T.wb) * in[T.a + 1] + unsigned(T.bias);
    return static_cast<uint8_t>(n / unsigned(T.div));
  }
}

// Resamples `groups` groups of a plane. Shape has kIn, kOut and kTaps[kOut].
template <class Shape, size_t... P>
inline void ScaleGroups(const uint8_t* __restrict in, uint8_t* __restrict out, int groups,
                        std::index_sequence<P...>) {
  for (int g = 0; g < groups; ++g) {
    const uint8_t* i = in + g * Shape::kIn;
    uint8_t* o = out + g * Shape::kOut;
    ((o[P] = ApplyTap<Shape::kTaps[P]>(i)), ...);
  }
}

template <class Shape>
inline void ScalePlane(const uint8_t* __restrict in, uint8_t* __restrict out, int groups) {
  ScaleGroups<Shape>(in, out, groups, std::make_index_sequence<Shape::kOut>{});
}

// Splits one YUYV line of `width` pixels into planes; each plane gets one more sample after
// its end, a repeat of its last one, which the groups at the line end read as their next
// sample.
inline void SplitLine(const uint8_t* __restrict line, int width, uint8_t* __restrict y,
                      uint8_t* __restrict u, uint8_t* __restrict v) {
  const int pairs = width / 2;
  for (int k = 0; k < pairs; ++k) {
    y[2 * k] = line[4 * k];
    u[k] = line[4 * k + 1];
    y[2 * k + 1] = line[4 * k + 2];
    v[k] = line[4 * k + 3];
  }
  y[width] = y[width - 1];
  u[pairs] = u[pairs - 1];
  v[pairs] = v[pairs - 1];
}

inline void PackLine(const uint8_t* __restrict y, const uint8_t* __restrict u,
                     const uint8_t* __restrict v, int width, uint8_t* __restrict line) {
  const int pairs = width / 2;
  for (int k = 0; k < pairs; ++k) {
    line[4 * k] = y[2 * k];
    line[4 * k + 1] = u[k];
    line[4 * k + 2] = y[2 * k + 1];
    line[4 * k + 3] = v[k];
  }
}

// The info of a scaler's output: the upstream info with the target frame size.
using ScaleVideoInfo = FrameSizeInfo;

// A scaled frame in a buffer of its own.
class ScaledUnit : public qvvideo::VideoUnit {
 public:
  ScaledUnit(boost::intrusive_ptr<ScaleVideoInfo> info, const qvvideo::Region& region,
             int32_t lines, int32_t stride)
      : info_(std::move(info)),
        region_(region),
        lines_(lines),
        stride_(stride),
        buffer_(new uint8_t[size_t(lines) * size_t(stride)]) {}
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return buffer_.get(); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return region_; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  boost::intrusive_ptr<ScaleVideoInfo> info_;
  qvvideo::Region region_;
  int32_t lines_, stride_;
  std::unique_ptr<uint8_t[]> buffer_;
};

inline const char kScaleModule[] = "qvvfilter\\modules\\scale";

// The checks every upstream frame passes before a byte of it is read: the layout the scaler
// relies on, and enough lines and bytes per line for the size seen at activation.
void CheckScaleSource(const char* name, const qvvideo::VideoUnit& unit, int32_t width,
                      int32_t height);

// The scaler element: Luma and Chroma are the shapes of the two sample kinds; Unit is the
// scaler's own unit class (a ScaledUnit).
template <class Public, class Unit, int SourceWidth, int TargetWidth, class Luma, class Chroma>
class Scaler : public Public {
  static_assert(SourceWidth % Luma::kIn == 0 && (SourceWidth / 2) % Chroma::kIn == 0);
  static_assert(SourceWidth / Luma::kIn * Luma::kOut == TargetWidth);
  static_assert(SourceWidth / 2 / Chroma::kIn * Chroma::kOut == TargetWidth / 2);

 public:
  explicit Scaler(const char* name) : name_(name) {}

  void Activate() override {
    if (!this->upstream_) throw std::logic_error("Connect to a upstream video source");
    qvvideo::VideoInfoPtr upstream_info = this->upstream_->GetVideoInfo();
    boost::intrusive_ptr<qvvideo::HasFrameSize> size;
    if (upstream_info) upstream_info->QueryFrameSize(size);
    if (!size)
      throw std::logic_error(
          platform::Format("[%s::Activate] frame size is not available.", name_));
    const qvvideo::FrameSize s = size->GetFrameSize();
    if (s.width != SourceWidth)
      throw qverror::InvalidStreamParamException(
          "frame width", platform::Format("%d", s.width), platform::Format("%d", SourceWidth),
          platform::Format("Connect to a upstream source with width %d only", SourceWidth),
          kScaleModule, __LINE__);
    if (s.height < 0)
      throw qverror::InvalidStreamParamException(
          "frame height", platform::Format("%d", s.height), "0 or more",
          platform::Format("[%s::Activate] frame height is negative.", name_), kScaleModule,
          __LINE__);
    scale_info_ = new ScaleVideoInfo(upstream_info, TargetWidth, s.height);
    this->info_ = scale_info_;
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (!scale_info_)
      throw std::logic_error(platform::Format("[%s::NextUnit] not activated.", name_));
    qvvideo::VideoUnitPtr source = this->upstream_->NextTypedUnit();
    if (!source) return;
    const int32_t height = scale_info_->GetFrameSize().height;
    CheckScaleSource(name_, *source, SourceWidth, height);
    boost::intrusive_ptr<Unit> out(
        new Unit(scale_info_, source->GetRegion(), height, TargetWidth * 2));
    const uint8_t* in = source->GetData();
    const ptrdiff_t in_stride = source->GetStride();
    uint8_t* dst = out->GetData();
    // Planes of one line, each with room for the repeated last sample.
    alignas(64) uint8_t y[SourceWidth + 64], u[SourceWidth / 2 + 64], v[SourceWidth / 2 + 64];
    alignas(64) uint8_t oy[TargetWidth], ou[TargetWidth / 2], ov[TargetWidth / 2];
    for (int32_t l = 0; l < height; ++l) {
      SplitLine(in + l * in_stride, SourceWidth, y, u, v);
      ScalePlane<Luma>(y, oy, SourceWidth / Luma::kIn);
      ScalePlane<Chroma>(u, ou, SourceWidth / 2 / Chroma::kIn);
      ScalePlane<Chroma>(v, ov, SourceWidth / 2 / Chroma::kIn);
      PackLine(oy, ou, ov, TargetWidth, dst + ptrdiff_t(l) * TargetWidth * 2);
    }
    unit = std::move(out);
  }

 private:
  const char* name_;
  boost::intrusive_ptr<ScaleVideoInfo> scale_info_;
};

// The shapes. Each output sample j of a kind sits at input position j x (source / target);
// the two inputs around it are weighted by the fraction.

// 4 -> 3 (1280 -> 960, 1920 -> 1440), luma and chroma alike.
struct Shape4to3 {
  static constexpr int kIn = 4, kOut = 3;
  static constexpr Tap kTaps[kOut] = {Copy(0), Rounded(1, 2, 1, 3), Rounded(2, 1, 2, 3)};
};
// 3 -> 4 (960 -> 1280, 1440 -> 1920): luma in groups of six, whose first midpoint alone is
// rounded; chroma in groups of three, all truncated.
struct Shape3to4Luma {
  static constexpr int kIn = 6, kOut = 8;
  static constexpr Tap kTaps[kOut] = {
      Copy(0), Truncated(0, 1, 3, 4), Rounded(1, 1, 1, 2),   Truncated(2, 3, 1, 4),
      Copy(3), Truncated(3, 1, 3, 4), Truncated(4, 1, 1, 2), Truncated(5, 3, 1, 4)};
};
struct Shape3to4Chroma {
  static constexpr int kIn = 3, kOut = 4;
  static constexpr Tap kTaps[kOut] = {Copy(0), Truncated(0, 1, 3, 4), Truncated(1, 1, 1, 2),
                                      Truncated(2, 3, 1, 4)};
};
// 3 -> 2 (1920 -> 1280): luma averages the two samples after the kept one; chroma averages
// the kept pair with the next and drops the third.
struct Shape3to2Luma {
  static constexpr int kIn = 3, kOut = 2;
  static constexpr Tap kTaps[kOut] = {Copy(0), Truncated(1, 1, 1, 2)};
};
struct Shape3to2Chroma {
  static constexpr int kIn = 3, kOut = 2;
  static constexpr Tap kTaps[kOut] = {Copy(0), Truncated(0, 1, 1, 2)};
};
// 2 -> 3 (1280 -> 1920), luma and chroma alike.
struct Shape2to3 {
  static constexpr int kIn = 2, kOut = 3;
  static constexpr Tap kTaps[kOut] = {Copy(0), Rounded(0, 1, 2, 3), Rounded(1, 2, 1, 3)};
};
// 9 -> 8 (1440 -> 1280), luma and chroma alike.
struct Shape9to8 {
  static constexpr int kIn = 9, kOut = 8;
  static constexpr Tap kTaps[kOut] = {Copy(0),
                                      Rounded(1, 7, 1, 8),
                                      Rounded(2, 6, 2, 8),
                                      Rounded(3, 5, 3, 8),
                                      Rounded(4, 4, 4, 8),
                                      Rounded(5, 3, 5, 8),
                                      Rounded(6, 2, 6, 8),
                                      Rounded(7, 1, 7, 8)};
};
// 8 -> 9 (1280 -> 1440), luma and chroma alike.
struct Shape8to9 {
  static constexpr int kIn = 8, kOut = 9;
  static constexpr Tap kTaps[kOut] = {Copy(0),
                                      Rounded(0, 1, 8, 9),
                                      Rounded(1, 2, 7, 9),
                                      Rounded(2, 3, 6, 9),
                                      Rounded(3, 4, 5, 9),
                                      Rounded(4, 5, 4, 9),
                                      Rounded(5, 6, 3, 9),
                                      Rounded(6, 7, 2, 9),
                                      Rounded(7, 8, 1, 9)};
};

}  // namespace detail
}  // namespace qvvfilter
