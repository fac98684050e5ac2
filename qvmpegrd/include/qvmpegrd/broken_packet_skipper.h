// Filtering elements of the MPEG readers and indexers: the broken-packet skipper hides PES
// packets whose timestamps cannot belong to their pack, and the sequence-end trimmer hands
// out video units without a trailing sequence_end_code. Both wrap units, copying no bytes.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <vector>

#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/system_units.h"
#include "qvmpegrd/timed_parser_picture.h"

namespace qvmpegrd {
namespace detail {

// Sits between the program-stream parser and pack-to-packet.
class BrokenPacketSkipper : public qvmpeg::MpegPackSource {
 public:
  // A pack whose packet list lacks the packets with implausible times.
  class Unit : public qvmpeg::MpegPackUnit {
   public:
    explicit Unit(const boost::intrusive_ptr<qvmpeg::MpegPackUnit>& pack);
    uint8_t* GetBuffer() const override { return pack_->GetBuffer(); }
    uint32_t GetSize() const override { return pack_->GetSize(); }
    int64_t GetSCR() const override { return pack_->GetSCR(); }
    int32_t GetSystemHeaderOffset() const override { return pack_->GetSystemHeaderOffset(); }
    int32_t GetPacketCount() const override { return static_cast<int32_t>(kept_.size()); }
    int32_t GetPacketOffset(int32_t index) const override { return kept_[index]; }
    bool IsMpeg2() const override { return pack_->IsMpeg2(); }
    const boost::intrusive_ptr<qvmpeg::MpegPackUnit>& GetWrappedPack() const { return pack_; }

   private:
    boost::intrusive_ptr<qvmpeg::MpegPackUnit> pack_;
    std::vector<int32_t> kept_;
  };

  // PTS more than 10 s from the pack's SCR, or DTS more than 1 s from the PTS: dropped.
  static constexpr int64_t kMaxPtsFromScr = 270000000;
  static constexpr int64_t kMaxDtsFromPts = 27000000;

  BrokenPacketSkipper() = default;
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPackSource>& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override {}
  void Inactivate() override {}
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  bool IsMpeg2() override { return source_ ? source_->IsMpeg2() : true; }
  const std::vector<qvmpeg::BufferBound>& GetBufferBounds() override;

 private:
  boost::intrusive_ptr<qvmpeg::MpegPackSource> source_;
};

// Sits behind an MPEG video parser.
class SequenceEndCodeTrimmer : public qvmpeg::MpegVideoSource {
 public:
  class TrimmedUnit : public PictureFieldsForward<WrappedPicture> {
   public:
    explicit TrimmedUnit(const boost::intrusive_ptr<qvmpeg::MpegVideoUnit>& unit)
        : PictureFieldsForward(unit) {}
    uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
    uint32_t GetSize() const override {
      const uint32_t size = unit_->GetSize();
      return unit_->HasSequenceEndCode() && size >= 4 ? size - 4 : size;
    }
    bool HasSequenceEndCode() const override { return false; }
    int GetTimeFlags() const override { return unit_->GetTimeFlags(); }
    int64_t GetPTS() const override { return unit_->GetPTS(); }
    int64_t GetDTS() const override { return unit_->GetDTS(); }
    int64_t GetPTT() const override { return unit_->GetPTT(); }
  };

  void Connect(const boost::intrusive_ptr<qvmpeg::MpegVideoSource>& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  using qvmpeg::MpegVideoSource::GetInfo;
  void Activate() override {}
  void Inactivate() override {}
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (!source_) return;  // never connected: nothing to hand out
    if (boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u = source_->NextTypedUnit())
      unit = new TrimmedUnit(u);
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegVideoSource> source_;
};

}  // namespace detail
}  // namespace qvmpegrd
