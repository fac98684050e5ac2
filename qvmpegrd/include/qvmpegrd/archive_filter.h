// In program streams of server archives the uncompressed audio streams share private stream 1
// and take turns packet by packet. The raw-data analyser counts them from the program stream
// map (keeping what it read ahead); the filter labels the packets with sub-streams 1..n in
// turn so the normal demultiplexing graph can tell them apart.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <deque>
#include <vector>

#include "qvmpeg/system_units.h"

namespace qvmpegrd {

class SeaChangeFilter : public qvmpeg::MpegPacketSource {
 public:
  static constexpr uint16_t kMaxStreams = 4;
  // Throws qverror::InvalidParameterException for more than four streams.
  static boost::intrusive_ptr<SeaChangeFilter> CreateInstance(uint16_t stream_count);
  virtual void Connect(const qvmpeg::MpegPacketSourcePtr& source) = 0;
};
using SeaChangeFilterPtr = boost::intrusive_ptr<SeaChangeFilter>;

class SeaChangePSRawdataAnalyser : public qvmpeg::MpegPacketSource {
 public:
  // Packets read ahead at most while looking for the program stream map; beyond it the
  // analysis ends with the count unchanged and what was read is handed out in order.
  static constexpr size_t kMaxReadAhead = 4096;
  static boost::intrusive_ptr<SeaChangePSRawdataAnalyser> CreateInstance();
  virtual bool GetAudioStreamCount(uint16_t& count) = 0;
  virtual void Connect(const qvmpeg::MpegPacketSourcePtr& source) = 0;
};
using SeaChangePSRawdataAnalyserPtr = boost::intrusive_ptr<SeaChangePSRawdataAnalyser>;

namespace detail {

class SeaChangeFilter : public qvmpegrd::SeaChangeFilter {
 public:
  class Unit : public qvmpeg::MpegPacketUnit {
   public:
    Unit(const qvmpeg::MpegPacketUnitPtr& unit, uint16_t sub_stream, bool relabel)
        : unit_(unit), sub_stream_(sub_stream), relabel_(relabel) {}
    qvmpeg::CID GetCID() const override {
      return relabel_ ? qvmpeg::CID(0, 0xBD, sub_stream_) : unit_->GetCID();
    }
    int32_t GetHeaderLength() const override;
    int32_t GetPtsDtsFlags() const override { return unit_->GetPtsDtsFlags(); }
    int64_t GetPTS() const override { return unit_->GetPTS(); }
    int64_t GetDTS() const override { return unit_->GetDTS(); }
    uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
    uint32_t GetSize() const override { return unit_->GetSize(); }
    bool IsRelabelled() const { return relabel_; }

   private:
    qvmpeg::MpegPacketUnitPtr unit_;
    uint16_t sub_stream_;
    bool relabel_;
  };
  explicit SeaChangeFilter(uint16_t stream_count) : count_(stream_count) {}
  void Connect(const qvmpeg::MpegPacketSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override { counter_ = 0; }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override;

 private:
  qvmpeg::MpegPacketSourcePtr source_;
  uint16_t count_;
  uint64_t counter_ = 0;
};

class SeaChangePSRawdataAnalyser : public qvmpegrd::SeaChangePSRawdataAnalyser {
 public:
  bool GetAudioStreamCount(uint16_t& count) override {
    count = count_;
    return count_ != 0;
  }
  void Connect(const qvmpeg::MpegPacketSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(qvstream::MediaUnitPtr& unit) override;
  // Count of uncompressed audio streams a program_stream_map packet announces (at most 4).
  static uint16_t CountRawStreams(const uint8_t* packet, uint32_t size);

 private:
  qvmpeg::MpegPacketSourcePtr source_;
  uint16_t count_ = 0;
  std::deque<qvmpeg::MpegPacketUnitPtr> queue_;
  boost::mutex mutex_;
};

}  // namespace detail
}  // namespace qvmpegrd
