// What the encoder benchmarks share: packed 4:2:2 pictures that point into frames already in
// memory, their video info, and one parameter record whose fields each benchmark sets to its
// own stream (a DVD stream, a high-definition one).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "platform/cpu.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "qvvideo/video.h"

namespace benchenc {

// Size, rate and field order of the pictures (frame mode 0 progressive, 2 top field first).
class FrameInfo : public qvvideo::HasFrameSize,
                  public qvvideo::HasFrameRate,
                  public qvvideo::HasFrameMode {
 public:
  FrameInfo(qvvideo::FrameSize size, qvvideo::Rational rate, int32_t mode)
      : size_(size), rate_(rate), mode_(mode) {}
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  int32_t GetFrameMode() const override { return mode_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::Rational rate_;
  int32_t mode_;
};

// A picture pointing into frames in memory, as the host bridge hands them out: no copy.
class Picture : public qvvideo::VideoUnit {
 public:
  Picture(const uint8_t* p, int32_t lines, int32_t stride, qvvideo::VideoInfoPtr info)
      : p_(p), lines_(lines), stride_(stride), info_(std::move(info)) {}
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(p_); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  const uint8_t* p_;
  int32_t lines_;
  int32_t stride_;
  qvvideo::VideoInfoPtr info_;
};

// One-pass variable rate in frames, sequence header before every GOP; the rest as set.
class Param : public qvmpeg::MpegVideoEncoderParam {
 public:
  int GetStreamType() const override { return 2; }
  int GetBitRate() const override { return bit_rate; }
  int GetBufferSize() const override { return vbv_bytes + 6144; }
  qvvideo::FrameSize GetFrameSize() const override { return size; }
  qvvideo::Rational GetFrameRate() const override { return {30000, 1001}; }
  int GetAspectRatioCode() const override { return aspect_code; }
  int GetVbvBufferSize() const override { return vbv_bytes; }
  bool IsVariableBitRate() const override { return true; }
  int GetProfileAndLevel() const override { return profile_and_level; }
  int GetFrameMode() const override { return frame_mode; }
  int GetChromaFormat() const override { return 0; }
  int32_t GetEncodeBitRate() const override { return encode_bit_rate; }
  int32_t GetMinBitRate() const override { return 0; }
  bool RepeatsSequenceHeader() const override { return true; }
  int32_t GetMaxGopFrames() const override { return 15; }
  int32_t GetMaxIPDistance() const override { return ip_distance; }
  int32_t GetQualityCode() const override { return 0; }
  int32_t GetModeFlags() const override { return mode_flags; }
  qvvideo::Rational GetEncodeFrameRate() const override { return {1, 1}; }
  int32_t GetIntraDcBits() const override { return 9; }
  int32_t GetRateControlMode() const override { return 1; }
  int32_t GetVbrMode() const override { return 1; }
  int32_t GetVbrQuality() const override { return vbr_quality; }
  int32_t GetReservoirBufferSize() const override { return 0; }
  int32_t GetExpenseBufferSize() const override { return 0; }
  int32_t GetPictureStructure() const override { return 1; }
  int32_t GetVbvStartOccupancy() const override { return -1; }
  int32_t GetVbvEndOccupancy() const override { return -1; }
  int32_t GetTimeCode() const override { return 0; }
  int64_t GetStartTime() const override { return 0; }

  qvvideo::FrameSize size{720, 480};
  int bit_rate = 9800000;
  int vbv_bytes = 229376;
  int aspect_code = 2;
  int profile_and_level = 3;
  int frame_mode = 0;
  int32_t encode_bit_rate = 6000000;
  int32_t ip_distance = 1;
  int32_t mode_flags = 0;
  int32_t vbr_quality = 100;
};

// Processor seconds so far of the whole process (or, given RUSAGE_THREAD, of this thread).
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The cores this process may run on, from its affinity.
inline int AllowedCores() {
  return platform::AllowedCores();
}

}  // namespace benchenc
