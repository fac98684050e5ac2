// The video compressors of the AVI target over libavcodec, published in the layer's filter
// list as the installed video compressors, and the compression settings they take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avidst/interfaces.h"

namespace avidst {

// Capability bits of IAMVideoCompression::GetInfo.
constexpr int32_t CompressionCaps_CanQuality = 0x01;
constexpr int32_t CompressionCaps_CanCrunch = 0x02;
constexpr int32_t CompressionCaps_CanKeyFrame = 0x04;
constexpr int32_t CompressionCaps_CanBFrame = 0x08;
constexpr int32_t CompressionCaps_CanWindow = 0x10;

extern const IID IID_IAMVideoCompression;

// The compression settings of a compressor's output pin.
class IAMVideoCompression : public virtual dshow::IUnknown {
 public:
  virtual HRESULT put_KeyFrameRate(int32_t rate) = 0;
  virtual HRESULT put_PFramesPerKeyFrame(int32_t frames) = 0;
  virtual HRESULT put_Quality(double quality) = 0;
  virtual HRESULT put_WindowSize(uint64_t size) = 0;
  virtual HRESULT GetInfo(std::string* version, std::string* description,
                          int32_t* default_key_frame_rate, int32_t* default_p_frames,
                          double* default_quality, int32_t* capabilities) = 0;
};

extern const IID IID_IKeyFrameTimes;

// Where a split file begins the compressor makes a key frame: at the first picture at or after
// each multiple of the length (100 ns units; 0 none), less half a frame.
class IKeyFrameTimes : public virtual dshow::IUnknown {
 public:
  virtual HRESULT SetKeyFrameEvery(int64_t length) = 0;
};

struct VideoCompressor {
  GUID clsid;
  std::string name;
  uint32_t fourcc;      // the output's four-character code; 0 for raw RGB32
  std::string encoder;  // libavcodec encoder name
  int pix_fmt;          // AVPixelFormat the encoder takes
  uint16_t bit_count;   // biBitCount of the output
  bool takes_yuy2;      // accepts YUY2 input (all take RGB24)
  int32_t caps;
  int32_t default_key_frame;
  double default_quality;
  int width = 0, height = 0;  // the only frame size the encoder takes (0: any)
};

// The compressors this build has (those whose libavcodec encoder exists).
const std::vector<VideoCompressor>& VideoCompressors();
// Puts every compressor into the layer's filter list; idempotent.
void RegisterVideoCompressors();
// Puts the DirectShow audio encoders into the layer's filter list; idempotent.
void RegisterAudioEncoders();

// The libavcodec id of a video subtype (four-character code or raw RGB); 0 when unknown.
int VideoCodecIdOf(const GUID& subtype);
int AudioCodecIdOf(uint16_t tag, uint16_t bits);

}  // namespace avidst

namespace avidst {
// The time base of one frame for a frame duration in 100 ns units, standard rates exact
// (333666 gives 1001/30000).
void FrameTimeBase(int64_t avg_time_per_frame, int* num, int* den);
}  // namespace avidst
