// Elements of the DVD-Video import: the sub-picture source stamped with the program chain's
// palette, DVD LPCM payloads to little-endian PCM, the video parser that times pictures from
// the packets of each continuous run of a VOB, and the byte unit the VOB reader fills.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/system_units.h"
#include "qvpcm/pcm.h"
#include "qvstream/graph_manager.h"
#include "qvvob/ifo.h"
#include "qvvob/vob.h"

namespace qvvob {

// Where in the disc the imported title is: seven 32-bit fields, in this order.
struct ST_TITLE_INFO {
  int32_t domain;  // 3: a title of a title set
  int32_t reserved1;
  int32_t title_set;      // from 1
  int32_t program_chain;  // from 1
  int32_t program;        // from 1
  int32_t reserved2;
  int32_t angle;
};
static_assert(sizeof(ST_TITLE_INFO) == 28);
static_assert(offsetof(ST_TITLE_INFO, title_set) == 8);
static_assert(offsetof(ST_TITLE_INFO, program_chain) == 12);
static_assert(offsetof(ST_TITLE_INFO, angle) == 24);

// Whole sub-picture units of one stream, carrying the palette of the title's program chain.
class VOBSubPicSource : public SubPicSource {
 public:
  virtual void SetTitle(const ST_TITLE_INFO& title) = 0;
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<VOBSubPicSource> CreateInstance(const VMGPtr& vmg);
};
using VOBSubPicSourcePtr = boost::intrusive_ptr<VOBSubPicSource>;

// DVD LPCM payloads (sub-stream id first) to interleaved little-endian PCM, one unit each.
class VOBPayloadToPcm : public qvpcm::PcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<VOBPayloadToPcm> CreateInstance();
};
using VOBPayloadToPcmPtr = boost::intrusive_ptr<VOBPayloadToPcm>;

namespace detail {

// Sub-picture stream information over a given palette (16 entries of red, green, blue).
class PaletteSubPicInfo : public qvvob::SubPicInfo {
 public:
  explicit PaletteSubPicInfo(const uint8_t* palette48);
  int GetStreamType() const override { return qvmpeg::kStreamDvdSubPicture; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  const uint8_t* GetPalette() const override { return palette_; }

 private:
  uint8_t palette_[48];
};

// The palette of a program chain (Y, Cr, Cb entries) as 48 bytes of red, green, blue.
void PaletteToRgb(const PGCI& pgci, uint8_t* rgb48);

// A byte unit of a fixed allocation whose reported size can shrink and grow again.
class StreamUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit StreamUnit(uint32_t size);  // contents undefined; throws std::bad_alloc
  uint8_t* GetBuffer() const override { return buffer_.get(); }
  uint32_t GetSize() const override { return size_; }
  // Shrinking keeps the buffer; growing past the current size moves the bytes to a new one.
  void SetSize(uint32_t size);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t size_;
};

// MPEG video of one VOB stream, each picture stamped with absolute times: the inner parser
// and timer time pictures from the start of what they are fed, and this element adds the
// time of the first stamped packet of each run. A jump in the packet times (backwards, or
// forwards by more than 175 ms) ends a run; the inner graph restarts there.
class VideoTimedParser : public qvmpeg::MpegVideoSource {
 public:
  static constexpr int64_t kMaxStep = 4725000;  // 175 ms of 27 MHz ticks

  VideoTimedParser();
  ~VideoTimedParser() override;
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPacketSource>& source);
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override;
  using qvmpeg::MpegVideoSource::GetInfo;
  // What the inner graph's feeder hands on.
  void NextFeederUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit);

  class Feeder;

 private:
  bool PacketTime(const qvmpeg::MpegPacketUnit& p, int64_t& t) const;

  boost::intrusive_ptr<qvmpeg::MpegPacketSource> upstream_;
  qvstream::GraphManagerPtr graph_;
  boost::intrusive_ptr<Feeder> feeder_;
  qvmpeg::MpegVideoTimerPtr timer_;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>> queue_;
  bool ended_ = true;
  bool inner_active_ = false;
  int64_t base_ = 0, last_ = 0, offset_ = 0;
  // The inner timer's decoding time of the first picture of the run: the inner time line
  // puts the first I picture's presentation at 0, so the run's packets are matched from its
  // first decoding time instead.
  bool have_origin_ = false;
  int64_t origin_ = 0;
};

}  // namespace detail
}  // namespace qvvob
