// AAC in ADTS framing: the parser cuts a byte stream into one unit per ADTS frame (header
// included) and describes the stream from its first header; the timer stamps each frame
// with the time of the samples before it, counted from 0.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/elementary.h"

namespace qvaac {

class AACInfo : public qvmpeg::MpegElmInfo {
 public:
  virtual int GetId() const = 0;                // 0 MPEG-4, 1 MPEG-2
  virtual int GetProtectionAbsent() const = 0;  // 0: a CRC follows the header
  virtual int GetProfile() const = 0;           // 0 Main, 1 LC, 2 SSR, 3 reserved
  virtual int GetChannels() const = 0;
  virtual int GetSampleRate() const = 0;  // Hz
};
using AACInfoPtr = boost::intrusive_ptr<AACInfo>;

class AACUnit : public qvmpeg::MpegElmUnit {
 public:
  virtual int GetBufferFullness() const = 0;
  virtual int GetRawDataBlockCount() const = 0;  // 1 to 4
  virtual int GetSampleCount() const = 0;        // per channel
  virtual boost::intrusive_ptr<AACInfo> GetInfo() const = 0;
};
using AACUnitPtr = boost::intrusive_ptr<AACUnit>;

class AACSource : public virtual qvmpeg::MpegElmSource {
 public:
  boost::intrusive_ptr<AACUnit> NextTypedUnit() { return PullAs<AACUnit>(); }
};
using AACSourcePtr = boost::intrusive_ptr<AACSource>;

class AACParser : public AACSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  static boost::intrusive_ptr<AACParser> CreateInstance();
};
using AACParserPtr = boost::intrusive_ptr<AACParser>;

class AACTimer : public AACSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<AACSource>& source) = 0;
  static boost::intrusive_ptr<AACTimer> CreateInstance();
};
using AACTimerPtr = boost::intrusive_ptr<AACTimer>;

namespace detail {

// The stream as the first ADTS header describes it; the 7 bytes are kept as read.
class AACParserInfo : public qvaac::AACInfo {
 public:
  explicit AACParserInfo(const uint8_t* header);
  int GetStreamType() const override { return qvmpeg::kStreamAacAdts; }
  int GetBitRate() const override { return GetSampleRate() * GetChannels() * 6; }
  int GetBufferSize() const override;
  int GetId() const override { return (h_[1] >> 3) & 1; }
  int GetProtectionAbsent() const override { return h_[1] & 1; }
  int GetProfile() const override { return h_[2] >> 6; }
  int GetChannels() const override;
  int GetSampleRate() const override;

 private:
  uint8_t h_[7];
};

}  // namespace detail
}  // namespace qvaac
