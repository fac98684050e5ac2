// Timestamp continuity for the readers: one per-stream adjuster behind each stream's timed
// parser, all tied to one reconciler per file. The reconciler stamps every unit of every
// stream on one continuous output timeline; it tells a gap in one stream (that stream's clock
// skips) from a discontinuity of the whole source (every clock shifts by one amount). A
// backward jump, such as the wrap of the 33-bit clock, is just another discontinuity: no
// wrap-around arithmetic is done anywhere.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qvaac/aac.h"
#include "qvaes3/smpte302m.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/timed_parser_picture.h"

namespace qvmpegrd {
namespace detail {

class TSAdjuster;

// Unit time: DTS when the unit has one, else PTS.
int64_t GetUnitTime(const qvmpeg::MpegElmUnit& unit);

class StreamTSAdjuster : public virtual qvmpeg::MpegElmSource {
 public:
  explicit StreamTSAdjuster(const qvmpeg::CID& cid) : cid_(cid) {}
  ~StreamTSAdjuster() override;

  virtual qvmpeg::CID GetCID() { return cid_; }
  // False when the reconciler already holds a stream with this identifier.
  virtual bool ConnectTSAdjuster(const boost::intrusive_ptr<TSAdjuster>& reconciler);
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegElmSource>& source) {
    source_ = source;
  }
  // Only the reconciler pulls the upstream; null at its end.
  virtual void PullSourceUnit(boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit);
  virtual boost::intrusive_ptr<qvmpeg::MpegElmUnit> CreateAdjustedUnit(
      const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit, int64_t output_time) = 0;
  // 27 MHz ticks; 0 when the stream's info gives no rate to divide by.
  virtual int64_t GetUnitDuration(const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit) = 0;

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override;

 private:
  boost::intrusive_ptr<TSAdjuster> reconciler_;
  boost::intrusive_ptr<qvmpeg::MpegElmSource> source_;
  const qvmpeg::CID cid_;
};

class TSAdjuster : public virtual qvstream::Element {
 public:
  static constexpr int64_t kJumpTolerance = 5400000;    // 200 ms
  static constexpr int64_t kMaxReadAhead = 1620000000;  // 60 s

  static boost::intrusive_ptr<TSAdjuster> CreateInstance();
  TSAdjuster();
  ~TSAdjuster() override;

  bool RegisterStream(StreamTSAdjuster* adjuster);
  bool SetStreamActive(const qvmpeg::CID& cid, bool active);
  // Next unit of the stream on the output timeline; null at its end or for an unknown stream.
  // Every failure of the upstream reaches the caller: a read error is never an end of stream.
  boost::intrusive_ptr<qvmpeg::MpegElmUnit> PullAdjustedUnit(const qvmpeg::CID& cid);
  // A dying adjuster leaves its record as an ended stream instead of a dangling pointer.
  void ForgetAdjuster(StreamTSAdjuster* adjuster);

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override;
  void Inactivate() override {}

 private:
  struct Record;
  Record* Find(const qvmpeg::CID& cid);
  boost::intrusive_ptr<qvmpeg::MpegElmUnit> PullSource(Record& r);
  boost::intrusive_ptr<qvmpeg::MpegElmUnit> Stamp(Record& r);

  std::vector<std::unique_ptr<Record>> streams_;
  const int64_t tolerance_ = kJumpTolerance;
  std::recursive_mutex mutex_;
};

// ---------------------------------------------------------------------------------------
// The per-kind adjusters: the source interface of the kind, the kind's unit wrapper and its
// duration rule.

template <class Iface>
class AdjustedUnitBase : public Iface {
 public:
  AdjustedUnitBase(boost::intrusive_ptr<Iface> unit, int64_t t) : unit_(std::move(unit)), t_(t) {}
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  uint32_t GetSize() const override { return unit_->GetSize(); }
  int GetTimeFlags() const override { return unit_->GetTimeFlags() | qvmpeg::kTimePTS; }
  int64_t GetPTS() const override { return t_; }
  int64_t GetDTS() const override { return t_; }
  int64_t GetPTT() const override { return unit_->GetPTT(); }
  const boost::intrusive_ptr<Iface>& GetWrappedUnit() const { return unit_; }
  int64_t GetOutputTime() const { return t_; }

 protected:
  boost::intrusive_ptr<Iface> unit_;
  int64_t t_;
};

template <class Kind>
class KindStreamTSAdjuster : public StreamTSAdjuster, public Kind::Source {
 public:
  using StreamTSAdjusterUnit = typename Kind::AdjustedUnit;
  explicit KindStreamTSAdjuster(const qvmpeg::CID& cid) : StreamTSAdjuster(cid) {}
  using Kind::Source::NextTypedUnit;
  using StreamTSAdjuster::Connect;

  boost::intrusive_ptr<qvmpeg::MpegElmUnit> CreateAdjustedUnit(
      const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit, int64_t output_time) override {
    boost::intrusive_ptr<typename Kind::Unit> typed(dynamic_cast<typename Kind::Unit*>(unit.get()));
    if (!typed) return {};
    return new StreamTSAdjusterUnit(typed, output_time);
  }
  int64_t GetUnitDuration(const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit) override {
    auto* typed = dynamic_cast<typename Kind::Unit*>(unit.get());
    if (!typed) return 0;
    return Kind::Duration(
        *typed,
        qvmpeg::InfoAs<typename Kind::Info>(static_cast<qvmpeg::MpegElmSource&>(*this)).get());
  }
};

struct MpegVideoKind {
  using Source = qvmpeg::MpegVideoSource;
  using Unit = qvmpeg::MpegVideoUnit;
  using Info = qvmpeg::MpegVideoInfo;
  class AdjustedUnit : public PictureFieldsForward<AdjustedUnitBase<Unit>> {
   public:
    using PictureFieldsForward<AdjustedUnitBase<Unit>>::PictureFieldsForward;
    int GetTimeFlags() const override {
      return qvmpeg::kTimePTS | qvmpeg::kTimeDTS | qvmpeg::kTimePTT;
    }
    int64_t GetPTS() const override { return t_ + (unit_->GetPTS() - Decode()); }
    int64_t GetPTT() const override { return t_ + (unit_->GetPTT() - Decode()); }

   private:
    // The instant the output time stands for: DTS, or PTS for a picture without one.
    int64_t Decode() const {
      return (unit_->GetTimeFlags() & qvmpeg::kTimeDTS) ? unit_->GetDTS() : unit_->GetPTS();
    }
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

struct MpegAudioKind {
  using Source = qvmpeg::MpegAudioSource;
  using Unit = qvmpeg::MpegAudioUnit;
  using Info = qvmpeg::MpegAudioInfo;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
    boost::intrusive_ptr<qvmpeg::MpegAudioInfo> GetInfo() const override {
      return unit_->GetInfo();
    }
    int GetSamplesPerFrame() const override { return unit_->GetSamplesPerFrame(); }
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

struct Ac3Kind {
  using Source = qvmpeg::Ac3Source;
  using Unit = qvmpeg::Ac3Unit;
  using Info = qvmpeg::Ac3Info;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
    boost::intrusive_ptr<qvmpeg::Ac3Info> GetInfo() const override { return unit_->GetInfo(); }
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

struct VobPcmKind {
  using Source = qvmpeg::VobPcmSource;
  using Unit = qvmpeg::VobPcmUnit;
  using Info = qvmpeg::VobPcmInfo;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
    boost::intrusive_ptr<qvmpeg::VobPcmInfo> GetInfo() const override { return unit_->GetInfo(); }
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

struct Vela8ChPcmKind {
  using Source = qvmpeg::Vela8ChPcmSource;
  using Unit = qvmpeg::Vela8ChPcmUnit;
  using Info = qvmpeg::Vela8ChPcmInfo;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
    boost::intrusive_ptr<qvmpeg::Vela8ChPcmInfo> GetInfo() const override {
      return unit_->GetInfo();
    }
    uint32_t GetSampleCount() const override { return unit_->GetSampleCount(); }
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

struct AstraKind {
  using Source = qvmpeg::AstraAn0073Source;
  using Unit = qvmpeg::AstraAn0073Unit;
  using Info = qvmpeg::AstraAn0073Info;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
    boost::intrusive_ptr<qvmpeg::AstraAn0073Info> GetInfo() const override {
      return unit_->GetInfo();
    }
  };
  static int64_t Duration(const Unit&, const Info*) { return 900900; }
};

struct Smpte302mKind {
  using Source = qvaes3::Smpte302mSource;
  using Unit = qvaes3::Smpte302mUnit;
  using Info = qvaes3::Smpte302mInfo;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
    boost::intrusive_ptr<qvaes3::Smpte302mInfo> GetInfo() const override {
      return unit_->GetInfo();
    }
    uint32_t GetSampleCount() const override { return unit_->GetSampleCount(); }
    bool IsConcealed() const override { return unit_->IsConcealed(); }
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

struct AacKind {
  using Source = qvaac::AACSource;
  using Unit = qvaac::AACUnit;
  using Info = qvaac::AACInfo;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
    int GetBufferFullness() const override { return unit_->GetBufferFullness(); }
    int GetRawDataBlockCount() const override { return unit_->GetRawDataBlockCount(); }
    int GetSampleCount() const override { return unit_->GetSampleCount(); }
    boost::intrusive_ptr<qvaac::AACInfo> GetInfo() const override { return unit_->GetInfo(); }
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

// 1152 samples a unit.
struct AncillaryAudioKind {
  using Source = qvmediastream::AncillaryAudioSource;
  using Unit = qvmediastream::AncillaryAudioUnit;
  using Info = qvmediastream::AncillaryAudioElmInfo;
  class AdjustedUnit : public AdjustedUnitBase<Unit> {
   public:
    using AdjustedUnitBase<Unit>::AdjustedUnitBase;
  };
  static int64_t Duration(const Unit& u, const Info* info);
};

using MpegVideoStreamTSAdjuster = KindStreamTSAdjuster<MpegVideoKind>;
using MpegAudioStreamTSAdjuster = KindStreamTSAdjuster<MpegAudioKind>;
using Ac3AudioStreamTSAdjuster = KindStreamTSAdjuster<Ac3Kind>;
using VobPcmAudioStreamTSAdjuster = KindStreamTSAdjuster<VobPcmKind>;
using Vela8ChPcmStreamTSAdjuster = KindStreamTSAdjuster<Vela8ChPcmKind>;
using AstraStreamTSAdjuster = KindStreamTSAdjuster<AstraKind>;
using Smpte302mAudioStreamTSAdjuster = KindStreamTSAdjuster<Smpte302mKind>;
using AacAudioStreamTSAdjuster = KindStreamTSAdjuster<AacKind>;
using MSAncillaryAudioStreamTSAdjuster = KindStreamTSAdjuster<AncillaryAudioKind>;

}  // namespace detail
}  // namespace qvmpegrd
