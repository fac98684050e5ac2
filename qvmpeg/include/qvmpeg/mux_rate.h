// Multiplex rate of a program or transport stream, measured from the stream's own clock
// instead of a header field. Both analysers read ahead while they are activated and then
// hand every unit read, and all later ones, downstream unchanged.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/system_units.h"

namespace qvmpeg {

// Behind pack-to-packet: bytes of the PES packets over the PTS advance of one reference
// stream (the first non-video stream with a PTS, else the first stream with one).
class MpegPSRateAnalyzer : public MpegPacketSource {
 public:
  // Bits per second, 0 before activation.
  virtual int64_t GetRate() = 0;
  virtual void Connect(const boost::intrusive_ptr<MpegPacketSource>& source) = 0;
  // analysis_length in 27 MHz ticks of the reference stream (the indexer passes 5 s).
  static boost::intrusive_ptr<MpegPSRateAnalyzer> CreateInstance(int64_t analysis_length);

  // Read-ahead stops after this many packet bytes, so a stream whose clock never advances
  // far enough is not queued whole; the rate is then taken over what was read.
  static constexpr int64_t kMaxReadAheadBytes = 64LL << 20;
};
using MpegPSRateAnalyzerPtr = boost::intrusive_ptr<MpegPSRateAnalyzer>;

// Behind the transport-stream parser: bytes between PCRs of the first program, 5 s apart
// where the stream has them without a discontinuity.
class MpegTSRateAnalyzer : public MpegTSPacketSource {
 public:
  // Bits per second; -1 when the stream ended before two usable PCRs.
  virtual int64_t GetRate() = 0;
  virtual void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) = 0;
  // Off: the packets read while measuring are let go as they pass, and the analyser hands
  // out no packets at all. For a caller that only wants the rate and reads the stream again
  // from where it started, without the span's packets held in memory meanwhile.
  virtual void SetKeepPackets(bool keep) = 0;
  static boost::intrusive_ptr<MpegTSRateAnalyzer> CreateInstance();

  // Packets read ahead looking for the PCRs; beyond this the rate reads as unknown (-1)
  // rather than the whole stream being held in memory.
  static constexpr int64_t kMaxReadAheadPackets = 350000;  // about 64 MiB
};
using MpegTSRateAnalyzerPtr = boost::intrusive_ptr<MpegTSRateAnalyzer>;

}  // namespace qvmpeg
