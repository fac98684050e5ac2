// Doubles and checks shared by the video encoder tests: a parameter object with plain fields,
// a video source reading raw YUYV frames that ffmpeg made, the encode loop, and the ffprobe
// readings the stream checks compare against.
#pragma once

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvmpeg/mpeg_video_encoder.h"
#include "qvvideo/video.h"
#include "tv3test/support.h"
#include "tv3test/video_doubles.h"

namespace venctest {

inline std::string CodecPath() {
  return TV3_XQEMPEG_PATH;
}

// Every value the encoder reads, with DVD-like defaults (720 x 480 29.97, Main@Main, 4:3).
class Param : public qvmpeg::MpegVideoEncoderParam {
 public:
  int32_t bit_rate = 9800000;
  qvvideo::Rational frame_rate{30000, 1001};
  qvvideo::FrameSize frame_size{720, 480};
  int32_t aspect = 2;
  int32_t vbv_size = 229376;  // 1,835,008 bits
  bool vbr_flag = false;
  int32_t profile_level = 3;
  int32_t frame_mode = 0;
  int32_t chroma = 0;
  int32_t encode_bit_rate = 6000000;
  int32_t min_bit_rate = 0;
  bool repeat_sequence_header = true;
  int32_t max_gop = 15;
  int32_t max_ip = 3;
  int32_t quality = 1;
  int32_t mode_flags = 0;
  qvvideo::Rational encode_rate{1, 1};
  int32_t intra_dc_bits = 9;
  int32_t rate_control = 1;
  int32_t vbr_mode = 1;
  int32_t vbr_quality = 80;
  int32_t reservoir = 0;
  int32_t expense = 0;
  int32_t picture_structure = 1;
  int32_t vbv_start = -1;
  int32_t vbv_end = -1;
  int32_t time_code = 0;
  int64_t start_time = 0;

  int GetStreamType() const override { return profile_level == 13 ? 1 : 2; }
  int GetBitRate() const override { return bit_rate; }
  int GetBufferSize() const override { return vbv_size + 6144; }
  qvvideo::FrameSize GetFrameSize() const override { return frame_size; }
  qvvideo::Rational GetFrameRate() const override { return frame_rate; }
  int GetAspectRatioCode() const override { return aspect; }
  int GetVbvBufferSize() const override { return vbv_size; }
  bool IsVariableBitRate() const override { return vbr_flag; }
  int GetProfileAndLevel() const override { return profile_level; }
  int GetFrameMode() const override { return frame_mode; }
  int GetChromaFormat() const override { return chroma; }
  int32_t GetEncodeBitRate() const override { return encode_bit_rate; }
  int32_t GetMinBitRate() const override { return min_bit_rate; }
  bool RepeatsSequenceHeader() const override { return repeat_sequence_header; }
  int32_t GetMaxGopFrames() const override { return max_gop; }
  int32_t GetMaxIPDistance() const override { return max_ip; }
  int32_t GetQualityCode() const override { return quality; }
  int32_t GetModeFlags() const override { return mode_flags; }
  qvvideo::Rational GetEncodeFrameRate() const override { return encode_rate; }
  int32_t GetIntraDcBits() const override { return intra_dc_bits; }
  int32_t GetRateControlMode() const override { return rate_control; }
  int32_t GetVbrMode() const override { return vbr_mode; }
  int32_t GetVbrQuality() const override { return vbr_quality; }
  int32_t GetReservoirBufferSize() const override { return reservoir; }
  int32_t GetExpenseBufferSize() const override { return expense; }
  int32_t GetPictureStructure() const override { return picture_structure; }
  int32_t GetVbvStartOccupancy() const override { return vbv_start; }
  int32_t GetVbvEndOccupancy() const override { return vbv_end; }
  int32_t GetTimeCode() const override { return time_code; }
  int64_t GetStartTime() const override { return start_time; }
};

class UserDataParam : public Param, public qvmpeg::MpegVideoEncoderUserDataParam {
 public:
  int32_t sizes[3] = {0, 0, 0};
  int32_t GetFirstUserDataSize() const override { return sizes[0]; }
  int32_t GetSecondUserDataSize() const override { return sizes[1]; }
  int32_t GetThirdUserDataSize() const override { return sizes[2]; }
};

class FrameInfo : public qvvideo::HasFrameSize {
 public:
  explicit FrameInfo(qvvideo::FrameSize size) : size_(size) {}
  qvvideo::FrameSize GetFrameSize() const override { return size_; }

 private:
  qvvideo::FrameSize size_;
};

// A copy of one YUYV frame.
class Picture : public tv3test::BytesPicture {
 public:
  Picture(const uint8_t* data, int32_t width, int32_t height, qvvideo::VideoInfoPtr info)
      : BytesPicture(std::vector<uint8_t>(data, data + size_t(width) * 2 * height), height,
                     width * 2, std::move(info)) {}
};

// Hands out the frames of a raw YUYV file. `throw_at` >= 0 makes that pull throw; the info
// answers a frame size only when `with_size` is set; `unit_size` (when set) is the size of
// the pictures it hands out, to show a source that changes size.
class YuyvSource : public qvvideo::VideoSource {
 public:
  YuyvSource(std::vector<uint8_t> bytes, qvvideo::FrameSize size, bool with_size = true)
      : unit_size_(size), bytes_(std::move(bytes)), size_(size) {
    info_ = with_size ? qvvideo::VideoInfoPtr(new FrameInfo(size))
                      : qvvideo::VideoInfoPtr(new qvvideo::VideoInfo);
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  bool QueryCapability() override { return multi_pass; }
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    if (throw_at >= 0 && next_ == throw_at) throw std::runtime_error("source broke");
    const size_t frame = size_t(size_.width) * 2 * size_.height;
    if ((size_t(next_) + 1) * frame > bytes_.size() || (limit >= 0 && next_ >= limit)) return;
    out = new Picture(bytes_.data() + size_t(next_) * frame, unit_size_.width, unit_size_.height,
                      info_);
    ++next_;
  }
  int frames() const { return next_; }

  bool multi_pass = false;
  int throw_at = -1;
  int limit = -1;
  qvvideo::FrameSize unit_size_;

 private:
  std::vector<uint8_t> bytes_;
  qvvideo::FrameSize size_;
  qvvideo::VideoInfoPtr info_;
  int next_ = 0;
};

// Pulls the encoder to its end (it must be active) and returns the stream.
inline std::vector<uint8_t> Drain(qvmpeg::MpegVideoEncoder& encoder) {
  std::vector<uint8_t> out;
  for (int guard = 0; guard < 100000; ++guard) {
    qvstream::ContinuousBufferUnitPtr unit = encoder.NextTypedUnit();
    if (!unit) break;
    out.insert(out.end(), unit->GetBuffer(), unit->GetBuffer() + unit->GetSize());
  }
  return out;
}

// Raw YUYV test pattern made by ffmpeg, with noise so rate control has work to do.
inline std::string MakeYuyv(const std::string& name, int width, int height, const std::string& rate,
                            int frames) {
  const std::string source = "testsrc2=size=" + std::to_string(width) + "x" +
                             std::to_string(height) + ":rate=" + rate + ",noise=alls=12:allf=t";
  return tv3test::EnsureMedia(
      name, {"-f", "lavfi", "-i", source, "-frames:v", std::to_string(frames), "-pix_fmt",
             "yuyv422", "-f", "rawvideo"});
}

// key=value lines of `ffprobe -show_streams` for the first video stream.
inline std::map<std::string, std::string> ProbeStream(const std::string& path) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams", "-of",
                "default=nw=1", path},
               &out);
  std::map<std::string, std::string> keys;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// One row per packet (size in bytes, DTS in seconds), in stream order.
struct Packet {
  long size = 0;
  double dts = 0;
};
inline std::vector<Packet> ProbePackets(const std::string& path) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "packet=size,dts_time", "-of", "csv=p=0", path},
               &out);
  std::vector<Packet> packets;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // csv order follows the section's own field order: dts_time,size
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    Packet p;
    p.dts = std::atof(line.substr(0, comma).c_str());
    p.size = std::atol(line.substr(comma + 1).c_str());
    packets.push_back(p);
  }
  return packets;
}

// What a VBV simulation over the packets found.
struct VbvResult {
  int underflows = 0;
  int overflows = 0;
  double min_fullness = 1e30;  // bits, just before a removal
};

// The decoder buffer of `buffer_bits`, filled at `rate` bit/s. With `start_delay` < 0 the
// stream is variable-rate (vbv_delay 0xFFFF): filling stops while the buffer is full and the
// first picture is removed once it is full; otherwise the first removal is `start_delay`
// seconds after the first bit and a full buffer that keeps filling is an overflow.
inline VbvResult SimulateVbv(const std::vector<Packet>& packets, double rate, double buffer_bits,
                             double start_delay) {
  VbvResult r;
  if (packets.empty()) return r;
  const bool vbr = start_delay < 0;
  double fullness = vbr ? buffer_bits : rate * start_delay;
  if (!vbr && fullness > buffer_bits) ++r.overflows;
  double last = packets.front().dts;
  for (size_t i = 0; i < packets.size(); ++i) {
    const double t = packets[i].dts;
    if (i > 0) {
      fullness += rate * (t - last);
      if (fullness > buffer_bits) {
        if (!vbr) ++r.overflows;
        fullness = buffer_bits;
      }
    }
    last = t;
    const double bits = double(packets[i].size) * 8;
    r.min_fullness = std::min(r.min_fullness, fullness);
    if (bits > fullness) ++r.underflows;
    fullness -= bits;
    if (fullness < 0) fullness = 0;
  }
  return r;
}

// Luma PSNR of the decoded stream against the YUYV source, over the frames both have.
inline double LumaPsnr(const std::vector<uint8_t>& yuyv, const std::string& coded, int width,
                       int height, int* frames = nullptr) {
  // Planar 4:2:0 keeps the decoder's own luma; a gray conversion would change its range.
  std::string planes;
  tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-i", coded, "-f", "rawvideo", "-pix_fmt",
                "yuv420p", "-"},
               &planes);
  const size_t luma = size_t(width) * height;
  const size_t picture = luma * 3 / 2;
  const size_t n = std::min(planes.size() / picture, yuyv.size() / (luma * 2));
  if (frames) *frames = int(n);
  if (n == 0) return 0;
  double sum = 0;
  for (size_t f = 0; f < n; ++f) {
    const uint8_t* src = yuyv.data() + f * luma * 2;
    const auto* dec = reinterpret_cast<const uint8_t*>(planes.data()) + f * picture;
    for (size_t i = 0; i < luma; ++i) {
      const double d = double(src[2 * i]) - dec[i];
      sum += d * d;
    }
  }
  const double mse = sum / double(n * luma);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace venctest
