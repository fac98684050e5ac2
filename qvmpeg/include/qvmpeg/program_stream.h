// Program streams (MPEG-2 PS, MPEG-1 system streams): the parser that cuts packs out of a
// byte source, the pack-to-packet element that hands out their PES packets, the program
// analyser that lists the elementary streams of the first second, and the stream analyser
// that tells what kind of MPEG stream a byte source holds.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <vector>

#include "qvmpeg/cid.h"
#include "qvmpeg/system_units.h"

namespace qvmpeg {

class MpegProgramParser : public MpegPackSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  static boost::intrusive_ptr<MpegProgramParser> CreateInstance();

  // An open pack that grows past this without a closing start code is closed after its last
  // whole packet (or dropped when it has none), so damaged input cannot hold the whole file.
  static constexpr int32_t kMaxPackBytes = 4 << 20;
};
using MpegProgramParserPtr = boost::intrusive_ptr<MpegProgramParser>;

class MpegPackToPacket : public MpegPacketSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPackSource>& source) = 0;
  static boost::intrusive_ptr<MpegPackToPacket> CreateInstance();
};
using MpegPackToPacketPtr = boost::intrusive_ptr<MpegPackToPacket>;

class MpegProgramAnalyzer : public MpegPackSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPackSource>& source) = 0;
  // Length of the analysis window in 27 MHz ticks (one second by default).
  virtual void SetDuration(int64_t duration) = 0;
  // The supported streams found, in order of first appearance.
  virtual const std::vector<CID>& GetStreams() = 0;
  static boost::intrusive_ptr<MpegProgramAnalyzer> CreateInstance();

  // Packs read ahead while the SCR does not advance past the window; beyond this many bytes
  // the analysis ends, so a stream with a stuck clock is not queued whole.
  static constexpr int64_t kMaxAnalysisBytes = 64LL << 20;
};
using MpegProgramAnalyzerPtr = boost::intrusive_ptr<MpegProgramAnalyzer>;

class MpegStreamAnalyzer : public qvstream::ContinuousBufferSource {
 public:
  enum StreamType : int32_t {
    kMpeg1System = 0,
    kMpeg2Program = 1,
    kTransport = 2,
    kMpeg1Video = 3,
    kMpeg2Video = 4,
    kMpegAudio = 5,
    kAc3 = 6,
    kH264 = 7,
    kUnsupported = 16,
  };
  virtual int32_t GetStreamType() = 0;
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  static boost::intrusive_ptr<MpegStreamAnalyzer> CreateInstance();
};
using MpegStreamAnalyzerPtr = boost::intrusive_ptr<MpegStreamAnalyzer>;

}  // namespace qvmpeg
