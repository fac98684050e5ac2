// Elementary streams cut from whole PES payloads: DVD LPCM (parser and decoder to
// interleaved little-endian PCM), Vela 8-channel PCM (parser and in-place decoder) and
// ASTRA AN-0073 ancillary data. Their units take their times from the PES packet.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvmpeg/elementary.h"
#include "qvmpeg/system_units.h"
#include "qvpcm/pcm.h"

namespace qvmpeg {

class VobPcmParser : public VobPcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<VobPcmParser> CreateInstance();
};
using VobPcmParserPtr = boost::intrusive_ptr<VobPcmParser>;

class VobPcmDecoder : public qvpcm::IlvPcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<VobPcmSource>& source) = 0;
  static boost::intrusive_ptr<VobPcmDecoder> CreateInstance();
};
using VobPcmDecoderPtr = boost::intrusive_ptr<VobPcmDecoder>;

class Vela8ChPcmParser : public Vela8ChPcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<Vela8ChPcmParser> CreateInstance();
};
using Vela8ChPcmParserPtr = boost::intrusive_ptr<Vela8ChPcmParser>;

class Vela8ChPcmDecoder : public qvpcm::PcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<Vela8ChPcmSource>& source) = 0;
  static boost::intrusive_ptr<Vela8ChPcmDecoder> CreateInstance();
};
using Vela8ChPcmDecoderPtr = boost::intrusive_ptr<Vela8ChPcmDecoder>;

class AstraAn0073Parser : public AstraAn0073Source {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<AstraAn0073Parser> CreateInstance();
  // One video frame at 29.97 Hz in 27 MHz ticks.
  static constexpr int64_t kFramePeriod = 900900;
  // Longest run of missing frames filled with empty units; a longer forward jump is taken
  // as a discontinuity, not as lost packets.
  static constexpr int64_t kMaxFill = 1800;
};
using AstraAn0073ParserPtr = boost::intrusive_ptr<AstraAn0073Parser>;

}  // namespace qvmpeg
