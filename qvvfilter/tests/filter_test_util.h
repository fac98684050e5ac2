// Doubles shared by the video filter tests: an info answering only the facets it is given,
// frames with any buffer geometry and format record, a source handing out a list of frames,
// and raw YUYV frames made by ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "qvvideo/video.h"
#include "tv3test/support.h"

namespace filtertest {

class Info : public qvvideo::HasFrameSize,
             public qvvideo::HasFrameMode,
             public qvvideo::HasFrameRate,
             public qvvideo::HasAspectRatio {
 public:
  std::optional<qvvideo::FrameSize> size;
  std::optional<int32_t> mode;
  std::optional<qvvideo::Rational> rate;
  std::optional<qvvideo::Rational> aspect;

  static boost::intrusive_ptr<Info> Sized(int32_t w, int32_t h) {
    boost::intrusive_ptr<Info> info(new Info);
    info->size = qvvideo::FrameSize{w, h};
    return info;
  }

  qvvideo::FrameSize GetFrameSize() const override { return *size; }
  int32_t GetFrameMode() const override { return *mode; }
  qvvideo::Rational GetFrameRate() const override { return *rate; }
  qvvideo::Rational GetAspectRatio() const override { return *aspect; }
  void QueryFrameSize(boost::intrusive_ptr<qvvideo::HasFrameSize>& f) override {
    f.reset(size ? this : nullptr);
  }
  void QueryFrameMode(boost::intrusive_ptr<qvvideo::HasFrameMode>& f) override {
    f.reset(mode ? this : nullptr);
  }
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& f) override {
    f.reset(rate ? this : nullptr);
  }
  void QueryAspectRatio(boost::intrusive_ptr<qvvideo::HasAspectRatio>& f) override {
    f.reset(aspect ? this : nullptr);
  }
};
using InfoPtr = boost::intrusive_ptr<Info>;

// A frame whose picture starts `offset` lines into a buffer of `lines` lines of `stride` bytes.
class Frame : public qvvideo::VideoUnit {
 public:
  Frame(qvvideo::VideoInfoPtr info, int32_t lines, int32_t offset, int32_t stride,
        qvvideo::Region region = qvvideo::kMpegDecodedRegion)
      : info_(std::move(info)),
        lines_(lines),
        offset_(offset),
        stride_(stride),
        region_(region),
        bytes_(size_t(lines) * size_t(stride)) {}
  // A frame of exactly one picture, copied from packed YUYV bytes of width w.
  static boost::intrusive_ptr<Frame> Of(qvvideo::VideoInfoPtr info, const uint8_t* picture,
                                        int32_t w, int32_t h) {
    boost::intrusive_ptr<Frame> f(new Frame(std::move(info), h, 0, w * 2));
    std::copy(picture, picture + size_t(w) * 2 * h, f->bytes().begin());
    return f;
  }

  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return offset_; }
  uint8_t* GetData() const override {
    return const_cast<uint8_t*>(bytes_.data()) + size_t(offset_) * stride_;
  }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return region_; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

  std::vector<uint8_t>& bytes() { return bytes_; }
  uint8_t* Line(int32_t buffer_line) { return bytes_.data() + size_t(buffer_line) * stride_; }

 private:
  qvvideo::VideoInfoPtr info_;
  int32_t lines_, offset_, stride_;
  qvvideo::Region region_;
  std::vector<uint8_t> bytes_;
};
using FramePtr = boost::intrusive_ptr<Frame>;

class Frames : public qvvideo::VideoSource {
 public:
  explicit Frames(qvvideo::VideoInfoPtr info, std::deque<qvvideo::VideoUnitPtr> units = {})
      : info_(std::move(info)), units_(std::move(units)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    ++pulls;
    if (units_.empty()) return;
    out = units_.front();
    units_.pop_front();
  }
  void Add(qvvideo::VideoUnitPtr u) { units_.push_back(std::move(u)); }
  int pulls = 0;

 private:
  qvvideo::VideoInfoPtr info_;
  std::deque<qvvideo::VideoUnitPtr> units_;
};
using FramesPtr = boost::intrusive_ptr<Frames>;

inline FramesPtr ActiveFrames(qvvideo::VideoInfoPtr info,
                              std::deque<qvvideo::VideoUnitPtr> units = {}) {
  FramesPtr f(new Frames(std::move(info), std::move(units)));
  f->SafeActivate();
  return f;
}

// `count` raw YUYV frames of the lavfi source `graph` (a filter graph with one output),
// made once per build; each element one packed w x h picture.
inline std::vector<std::vector<uint8_t>> MakeFrames(const std::string& name,
                                                    const std::string& graph, int32_t w, int32_t h,
                                                    int count) {
  const std::string path =
      tv3test::EnsureMedia(name, {"-f", "lavfi", "-i", graph, "-frames:v", std::to_string(count),
                                  "-pix_fmt", "yuyv422", "-f", "rawvideo"});
  std::vector<std::vector<uint8_t>> frames;
  if (path.empty()) return frames;
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  const size_t frame = size_t(w) * 2 * h;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame)
    frames.emplace_back(bytes.begin() + at, bytes.begin() + at + frame);
  EXPECT_EQ(frames.size(), size_t(count)) << path;
  return frames;
}

// The frames ffmpeg makes of raw YUYV frames in `source` (w x h) through the filter graph
// `filters`; each element one packed out_w x out_h picture.
inline std::vector<std::vector<uint8_t>> MakeFramesFrom(const std::string& name,
                                                        const std::string& source, int32_t w,
                                                        int32_t h, const std::string& filters,
                                                        int32_t out_w, int32_t out_h, int count) {
  const std::string path =
      tv3test::EnsureMedia(name, {"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s",
                                  std::to_string(w) + "x" + std::to_string(h), "-i", source, "-vf",
                                  filters, "-pix_fmt", "yuyv422", "-f", "rawvideo"});
  std::vector<std::vector<uint8_t>> frames;
  if (path.empty()) return frames;
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  const size_t frame = size_t(out_w) * 2 * out_h;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame)
    frames.emplace_back(bytes.begin() + at, bytes.begin() + at + frame);
  EXPECT_EQ(frames.size(), size_t(count)) << path;
  return frames;
}

// The picture lines of a unit, packed (width w, `lines` lines from GetData).
inline std::vector<uint8_t> Picture(const qvvideo::VideoUnit& u, int32_t w, int32_t lines) {
  std::vector<uint8_t> out;
  out.reserve(size_t(w) * 2 * lines);
  const uint8_t* data = u.GetData();
  for (int32_t l = 0; l < lines; ++l) {
    const uint8_t* line = data + ptrdiff_t(l) * u.GetStride();
    out.insert(out.end(), line, line + size_t(w) * 2);
  }
  return out;
}

}  // namespace filtertest
