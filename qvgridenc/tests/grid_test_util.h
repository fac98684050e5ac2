// What the grid encoder tests share: a source of raw YUYV frames with a full video info, the
// grid encode loop over a number of local encoders, and readings of the joined stream taken
// from its bytes (GOP time codes, sequence end codes) and from ffprobe.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qvgridenc/mpeg_video_encoder.h"
#include "qvvideo/video.h"
#include "tv3test/support.h"
#include "venc_test_util.h"

namespace gridtest {

// The fields of /proc/<pid>/stat after the command name (field 3 first), or none when the
// process is gone. Read with plain stdio: a process that ends while it is read makes the read
// fail with ESRCH, which a stream buffer would throw.
inline std::vector<std::string> StatFields(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return {};
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* close = std::strrchr(buf, ')');
  if (!close) return {};
  std::istringstream rest(close + 1);
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

class SourceInfo : public qvvideo::HasFrameSize,
                   public qvvideo::HasFrameRate,
                   public qvvideo::HasFrameMode {
 public:
  SourceInfo(qvvideo::FrameSize size, qvvideo::Rational rate, int32_t mode)
      : size_(size), rate_(rate), mode_(mode) {}
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  int32_t GetFrameMode() const override { return mode_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::Rational rate_;
  int32_t mode_;
};

// The frames of a raw YUYV file; `throw_at` >= 0 makes that pull throw.
class RawSource : public qvvideo::VideoSource {
 public:
  RawSource(const std::vector<uint8_t>* bytes, qvvideo::FrameSize size, qvvideo::Rational rate,
            int32_t mode = 0)
      : bytes_(bytes), size_(size), info_(new SourceInfo(size, rate, mode)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    if (next_ == throw_at) throw std::runtime_error("source broke");
    const size_t frame = size_t(size_.width) * 2 * size_.height;
    if ((size_t(next_) + 1) * frame > bytes_->size()) return;
    out = new venctest::Picture(bytes_->data() + size_t(next_) * frame, size_.width, size_.height,
                                info_);
    ++next_;
  }
  int throw_at = -1;

 private:
  const std::vector<uint8_t>* bytes_;
  qvvideo::FrameSize size_;
  qvvideo::VideoInfoPtr info_;
  int next_ = 0;
};

// 90 frames of 720x480 YUYV in two scenes, so the segments differ and land on different
// processors.
inline const std::vector<uint8_t>& TwoSceneClip() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string path =
        tv3test::EnsureMedia("outproc_cut45_720x480_90.yuv",
                             {"-threads", "1", "-f", "lavfi", "-i",
                              "testsrc2=size=720x480:rate=30000/1001,trim=end_frame=45[a];"
                              "smptebars=size=720x480:rate=30000/1001,trim=end_frame=45[b];"
                              "[a][b]concat=n=2,noise=alls=8:allf=t[out0]",
                              "-frames:v", "90", "-pix_fmt", "yuyv422", "-f", "rawvideo"});
    return path.empty() ? std::vector<uint8_t>() : tv3test::ReadFile(path);
  }();
  return bytes;
}

// The DVD stream's parameters: top field first, closed GOPs, no scene detection, split unit 1.
inline boost::intrusive_ptr<venctest::Param> DvdParam() {
  boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
  p->frame_mode = 2;
  p->mode_flags = 0x10 | 0x08;
  return p;
}

inline qvgridenc::DllLocationPtr Locations() {
  const std::string codec[1] = {TV3_XQEMPEG_PATH};
  return qvgridenc::DllLocation::CreateInstance(codec, 1);
}

// A grid encoder over the source with `locals` local encoders started, prepared and activated.
inline qvgridenc::MpegVideoEncoderPtr StartGrid(const qvmpeg::MpegVideoEncoderParamPtr& param,
                                                const qvvideo::VideoSourcePtr& source, int locals) {
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->SetDllLocation(Locations());
  grid->SetParam(param);
  qvgridenc::EncoderCtrlPtr ctrl = grid->PrepareActivation();
  std::vector<qvgridenc::EncoderInfoPtr> list;
  ctrl->GetEncoderList(list);
  for (const auto& info : list)
    if (locals > 0 && info->kind == qvgridenc::detail::kLocalProcessor) {
      ctrl->StartEncoder(info);
      --locals;
    }
  source->SafeActivate();
  grid->Connect(source);
  grid->SafeActivate();
  return grid;
}

// Every coded picture the grid hands out, joined.
inline std::vector<uint8_t> Drain(qvgridenc::MpegVideoEncoder& grid, int* pictures = nullptr) {
  std::vector<uint8_t> out;
  int n = 0;
  while (qvmpeg::MpegVideoUnitPtr unit = grid.NextTypedUnit()) {
    out.insert(out.end(), unit->GetBuffer(), unit->GetBuffer() + unit->GetSize());
    ++n;
  }
  if (pictures) *pictures = n;
  return out;
}

inline std::vector<uint8_t> Encode(const qvmpeg::MpegVideoEncoderParamPtr& param,
                                   const qvvideo::VideoSourcePtr& source, int locals) {
  qvgridenc::MpegVideoEncoderPtr grid = StartGrid(param, source, locals);
  std::vector<uint8_t> out = Drain(*grid);
  grid->SafeInactivate();
  source->SafeInactivate();
  return out;
}

// The stream as its start codes tell it: for every GOP header the number of pictures before
// it and the frame its time code names (at `fps` nominal frames per second), and where the
// sequence end codes are.
struct StreamReading {
  std::vector<int> gop_positions;
  std::vector<int> gop_time_codes;
  std::vector<size_t> end_codes;
  int pictures = 0;
};

inline StreamReading Read(const std::vector<uint8_t>& s, int fps) {
  StreamReading r;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const uint8_t code = s[i + 3];
    if (code == 0x00) {
      ++r.pictures;
    } else if (code == 0xB7) {
      r.end_codes.push_back(i);
    } else if (code == 0xB8 && i + 7 < s.size()) {
      const uint8_t* t = &s[i + 4];
      const int hours = (t[0] >> 2) & 0x1f;
      const int minutes = ((t[0] & 3) << 4) | (t[1] >> 4);
      const int seconds = ((t[1] & 7) << 3) | (t[2] >> 5);
      const int frames = ((t[2] & 0x1f) << 1) | (t[3] >> 7);
      r.gop_positions.push_back(r.pictures);
      r.gop_time_codes.push_back(((hours * 60 + minutes) * 60 + seconds) * fps + frames);
    }
  }
  return r;
}

// Frames an independent decoder reads, and what it complained about.
inline int DecodedFrames(const std::string& path, std::string* errors) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
               &out, errors);
  return std::atoi(out.c_str());
}

}  // namespace gridtest
