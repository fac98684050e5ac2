// Two pass-through elements on the packets of a cell: PacketCIDChecker keeps the watched
// streams' demultiplexer branches from waiting for ever on a stream that carries no packet
// for a while, and PacketPTSGetter finds a branch's first presentation time.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "qvmpeg/cid.h"
#include "qvmpeg/system_units.h"

namespace vntsvob {

class PacketCIDChecker : public qvmpeg::MpegPacketSource {
 public:
  struct ST_STREAM {
    qvmpeg::CID cid;
    int64_t time = 0;
    std::deque<qvmpeg::MpegPacketUnitPtr> queue;
    bool watched = false;
  };

  // An empty sub-picture packet at a time, handed out for a watched sub-picture stream that
  // lags, so its branch has something to read.
  class FakeSubPicUnit : public qvmpeg::MpegPacketUnit {
   public:
    FakeSubPicUnit(const qvmpeg::CID& cid, int64_t time) : cid_(cid), time_(time) {}
    qvmpeg::CID GetCID() const override { return cid_; }
    int32_t GetHeaderLength() const override { return 0; }
    int32_t GetPtsDtsFlags() const override { return 3; }
    int64_t GetPTS() const override { return time_; }
    int64_t GetDTS() const override { return time_; }
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(&byte_); }
    uint32_t GetSize() const override { return 1; }

   private:
    qvmpeg::CID cid_;
    int64_t time_;
    uint8_t byte_ = 0;
  };

  static boost::intrusive_ptr<PacketCIDChecker> CreateInstance() { return new PacketCIDChecker; }

  void Connect(const qvmpeg::MpegPacketSourcePtr& source) { source_ = source; }
  void AddStream(const qvmpeg::CID& cid);

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  PacketCIDChecker() = default;
  ST_STREAM* Find(const qvmpeg::CID& cid);
  void QueueUnit(const qvmpeg::MpegPacketUnitPtr& packet);

  qvmpeg::MpegPacketSourcePtr source_;
  std::vector<std::shared_ptr<ST_STREAM>> streams_;
};
using PacketCIDCheckerPtr = boost::intrusive_ptr<PacketCIDChecker>;

class PacketPTSGetter : public qvmpeg::MpegPacketSource {
 public:
  static boost::intrusive_ptr<PacketPTSGetter> CreateInstance() { return new PacketPTSGetter; }

  void Connect(const qvmpeg::MpegPacketSourcePtr& source) { source_ = source; }
  // The time of the branch's start when its first packets carry none (the presentation start
  // of the VOB unit they open); negative: packets before the first timed one are dropped.
  void SetLeadTime(int64_t time) { lead_time_ = time; }
  // The first PTS found by the last activation; 0 when the branch had none.
  int64_t GetPTS() const { return pts_; }
  // Whether the last activation took its time from `SetLeadTime` for untimed first packets.
  bool UsedLeadTime() const { return used_lead_; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override { ended_ = true; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  PacketPTSGetter() = default;

  qvmpeg::MpegPacketSourcePtr source_;
  qvmpeg::MpegPacketUnitPtr held_;
  int64_t pts_ = 0;
  int64_t lead_time_ = -1;
  bool used_lead_ = false;
  bool ended_ = true;
};
using PacketPTSGetterPtr = boost::intrusive_ptr<PacketPTSGetter>;

// The presentation start time (27 MHz) of the VOB unit whose navigation pack opens `data`;
// -1 when the data does not begin with a pack holding one.
int64_t NavigationStartTime(const uint8_t* data, size_t size);

// Hands out the packets it is given before its upstream's and keeps the last upstream packet
// it passed: a sound frame that one cell's data begins and the next cell's data ends is
// decoded whole when the next cell's decoder gets that packet first.
class PacketCarry : public qvmpeg::MpegPacketSource {
 public:
  static boost::intrusive_ptr<PacketCarry> CreateInstance() { return new PacketCarry; }

  void Connect(const qvmpeg::MpegPacketSourcePtr& source) { source_ = source; }
  // The packet to give first from the next activation on (null: none).
  void SetCarried(qvmpeg::MpegPacketUnitPtr packet) { carried_ = std::move(packet); }
  const qvmpeg::MpegPacketUnitPtr& GetCarried() const { return carried_; }
  qvmpeg::MpegPacketUnitPtr GetLast() const { return last_; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  PacketCarry() = default;

  qvmpeg::MpegPacketSourcePtr source_;
  qvmpeg::MpegPacketUnitPtr carried_, pending_, last_;
};
using PacketCarryPtr = boost::intrusive_ptr<PacketCarry>;

}  // namespace vntsvob
