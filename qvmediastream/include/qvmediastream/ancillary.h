// Ancillary data of MediaStream program streams (private_stream_2 payloads): uncompressed
// stereo audio (PS2_ID 1) with its parser, timer and decoder, and single VBI lines (PS2_ID 2
// and 3). Every helper here takes the payload's size, so no read leaves the payload.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/elementary.h"
#include "qvmpeg/system_units.h"
#include "qvpcm/pcm.h"

namespace qvmediastream {

// Past the PS2 header (3 bytes for PS2_ID 1, 1 for 2 and 3) and its 0xFF stuffing: the time
// stamp field. qverror::InvalidStreamException for another PS2_ID and for a payload that ends
// before the time stamp field.
const uint8_t* SkipPs2Header(const uint8_t* payload, uint32_t size);
// The first data byte, 5 bytes after the time stamp field; refuses a field without a time
// stamp (high four bits 0) and a payload that ends inside the field.
const uint8_t* GetPayloadData(const uint8_t* payload, uint32_t size);

class AncillaryAudioElmInfo : public qvmpeg::MpegElmInfo {
 public:
  virtual int GetSampleRate() const = 0;     // 0, 32000, 44100, 48000 or 96000
  virtual int GetBitsPerSample() const = 0;  // 0, 16, 20, 24 or 32
  virtual int GetChannels() const = 0;       // 2
};
using AncillaryAudioElmInfoPtr = boost::intrusive_ptr<AncillaryAudioElmInfo>;

class AncillaryAudioUnit : public qvmpeg::MpegElmUnit {};
using AncillaryAudioUnitPtr = boost::intrusive_ptr<AncillaryAudioUnit>;

class AncillaryAudioSource : public virtual qvmpeg::MpegElmSource {
 public:
  boost::intrusive_ptr<AncillaryAudioUnit> NextTypedUnit() { return PullAs<AncillaryAudioUnit>(); }
};
using AncillaryAudioSourcePtr = boost::intrusive_ptr<AncillaryAudioSource>;

class AncillaryAudioParser : public AncillaryAudioSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) = 0;
  virtual int GetAudioType() = 0;
  static boost::intrusive_ptr<AncillaryAudioParser> CreateInstance();
};
using AncillaryAudioParserPtr = boost::intrusive_ptr<AncillaryAudioParser>;

// Rebases the units' PTS on the first unit's.
class AncillaryAudioTimer : public AncillaryAudioSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<AncillaryAudioSource>& source) = 0;
  static boost::intrusive_ptr<AncillaryAudioTimer> CreateInstance();
};
using AncillaryAudioTimerPtr = boost::intrusive_ptr<AncillaryAudioTimer>;

// Stereo PCM, 16-bit in 2-byte or 20-bit left-justified in 4-byte containers.
class AncillaryAudioDecoder : public qvpcm::IlvPcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<AncillaryAudioSource>& source) = 0;
  static boost::intrusive_ptr<AncillaryAudioDecoder> CreateInstance();
};
using AncillaryAudioDecoderPtr = boost::intrusive_ptr<AncillaryAudioDecoder>;

class VBIUnit : public qvmpeg::MpegElmUnit {
 public:
  virtual int GetTypeCode() const = 0;
  virtual int GetLineFormat() const = 0;  // 0: 720 bytes, 1: 900 bytes
  virtual int GetFieldFlag() const = 0;
  virtual int GetModeFlag() const = 0;
  virtual int GetLineNumber() const = 0;
};
using VBIUnitPtr = boost::intrusive_ptr<VBIUnit>;

class VBISource : public qvmpeg::MpegElmSource {
 public:
  boost::intrusive_ptr<VBIUnit> NextTypedUnit() { return PullAs<VBIUnit>(); }
};
using VBISourcePtr = boost::intrusive_ptr<VBISource>;

class AncillaryVBIParser : public VBISource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<AncillaryVBIParser> CreateInstance();
};
using AncillaryVBIParserPtr = boost::intrusive_ptr<AncillaryVBIParser>;

}  // namespace qvmediastream
