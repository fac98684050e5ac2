// ASTRA AN0073 ancillary data: one unit per PES payload, stamped with its PTS, and an empty
// five-byte unit for every frame period a packet is missing, so the stream has no holes.
#include <deque>

#include "qverror/exceptions.h"
#include "qvmpeg/pes_audio.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\es\\astra_an0073.cpp";
}

class AstraAn0073Info : public qvmpeg::AstraAn0073Info {
 public:
  int GetStreamType() const override { return kStreamAstraAn0073; }
  int GetBitRate() const override { return 720000; }
  int GetBufferSize() const override { return 6000; }
};

// NextUnit serves from queue_ and calls Refill when it is empty. Refill turns one payload into the
// fillers owed before it plus the unit itself, in time order.
class AstraAn0073Parser : public qvmpeg::AstraAn0073Parser {
 public:
  class Unit : public qvmpeg::AstraAn0073Unit {
   public:
    Unit(boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload,
         boost::intrusive_ptr<AstraAn0073Info> info)
        : payload_(std::move(payload)), info_(std::move(info)) {
      const boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = payload_->GetPacket();
      // The flag of value 2 marks a PTS, so flags 2 and 3 pass while 0 and 1 throw. The throw
      // comes before Refill has touched queue_ or expected_.
      if (!packet || !(packet->GetPtsDtsFlags() & 2))
        throw qverror::StreamComponentNotFoundException(
            "PTS",
            "[AstraAn0073Parser::Unit::Unit] ASTRA Ancially data requires PES Packet with PTS.",
            kModule, __LINE__);
      pts_ = packet->GetPTS();
    }
    uint8_t* GetBuffer() const override { return payload_->GetBuffer(); }
    uint32_t GetSize() const override { return payload_->GetSize(); }
    int GetTimeFlags() const override { return kTimePTS; }
    int64_t GetPTS() const override { return pts_; }
    int64_t GetDTS() const override { return 0; }
    int64_t GetPTT() const override { return 0; }
    boost::intrusive_ptr<qvmpeg::AstraAn0073Info> GetInfo() const override { return info_; }

   private:
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload_;
    boost::intrusive_ptr<AstraAn0073Info> info_;
    int64_t pts_ = 0;
  };

  class EmptyUnit : public qvmpeg::AstraAn0073Unit {
   public:
    EmptyUnit(int64_t pts, boost::intrusive_ptr<AstraAn0073Info> info)
        : pts_(pts), info_(std::move(info)) {}
    // data_ is const inside a const method, while the interface asks for a plain pointer. The
    // bytes are a member, so a unit has its own copy that lasts as long as the unit.
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(data_); }
    uint32_t GetSize() const override { return sizeof(data_); }
    int GetTimeFlags() const override { return kTimePTS; }
    int64_t GetPTS() const override { return pts_; }
    int64_t GetDTS() const override { return 0; }
    int64_t GetPTT() const override { return 0; }
    boost::intrusive_ptr<qvmpeg::AstraAn0073Info> GetInfo() const override { return info_; }

   private:
    uint8_t data_[5] = {0xC0, 0x00, 0x00, 0x00, 0x00};
    int64_t pts_;
    boost::intrusive_ptr<AstraAn0073Info> info_;
  };

  void Connect(const boost::intrusive_ptr<MpegPayloadSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }
  void Activate() override {
    info_ = new AstraAn0073Info();
    // With no expected time, the first packet gets no fillers before it, whatever its PTS.
    expected_ = -1;
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    while (queue_.empty()) Refill();
    // May be null, which is how Refill passes on the end of the source. Refill queues at least one
    // entry whenever it returns, so the loop above ends.
    out = queue_.front();
    queue_.pop_front();
  }

 private:
  void Refill() {
    // A missing source counts as an ended one.
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload =
        source_ ? source_->NextTypedUnit() : nullptr;
    if (!payload) {
      queue_.push_back(nullptr);
      return;
    }
    boost::intrusive_ptr<Unit> unit(new Unit(payload, info_));
    const int64_t pts = unit->GetPTS();
    // A jump longer than the fill bound is a discontinuity (or a corrupt PTS): filling it
    // would queue millions of units, so the time line restarts at the new packet instead.
    if (expected_ != -1 && pts > expected_ && (pts - expected_) / kFramePeriod < kMaxFill) {
      // With packets at 0 and 3 periods, expected_ stands at 1 period when the second arrives.
      // Provided the gap of 2 is below kMaxFill, empty units go out for 1 and 2, then the packet
      // for 3.
      while (expected_ < pts) {
        queue_.push_back(new EmptyUnit(expected_, info_));
        expected_ += kFramePeriod;
      }
    }
    queue_.push_back(unit);
    // Counted from the packet's own PTS, not from the filled times, so small deviations do not add
    // up. A packet earlier than expected gets no fillers and moves the expectation back.
    expected_ = pts + kFramePeriod;
  }

  boost::intrusive_ptr<MpegPayloadSource> source_;
  boost::intrusive_ptr<AstraAn0073Info> info_;
  std::deque<boost::intrusive_ptr<qvmpeg::AstraAn0073Unit>> queue_;
  int64_t expected_ = -1;
};

}  // namespace detail

boost::intrusive_ptr<AstraAn0073Parser> AstraAn0073Parser::CreateInstance() {
  return new detail::AstraAn0073Parser();
}

}  // namespace qvmpeg
