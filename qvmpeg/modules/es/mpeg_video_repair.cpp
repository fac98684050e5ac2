// Two pass-through repairs of coded-order MPEG video: the profile/level patcher, which
// relabels streams of an unknown profile and level as 4:2:2 at High level, and the
// sequence-header inserter, which gives a first I or P picture without a sequence header the
// stored one.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qvmpeg/mpeg_video.h"
#include "qvutil/virtual_buffer.h"

namespace qvmpeg {
namespace detail {

// Both elements pull units from a connected source and hand them on in coded order. The patcher
// decides in Activate() whether to relabel; if so, it serves a substitute info object and a
// patched copy of units that carry a sequence extension. The inserter pulls the first unit in
// Activate(), swaps it for a copy with the stored header in front where that is needed, and
// NextUnit() releases this held unit before reading on. Connect() therefore has to precede
// Activate(), and so does setting the stored header.
class MpegVideoPLPatcher : public qvmpeg::MpegVideoPLPatcher {
 public:
  // VBV buffer of 4:2:2 at High level: 5,898,240 bytes, 2880 units of 16384 bits.
  static constexpr int kVbvBytes = 0x5A0000;
  // The division drops a remainder, so a new kVbvBytes should be a multiple of 2048; otherwise the
  // stream would carry less than the info reports.
  static constexpr int kVbvUnits = kVbvBytes * 8 / 16384;

  // Forwards every query to the source's info except profile/level and VBV size, which have to
  // agree with what NewUnit writes into the bytes.
  class NewInfo : public qvmpeg::MpegVideoInfo {
   public:
    explicit NewInfo(boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info) : info_(std::move(info)) {}
    int GetStreamType() const override { return info_->GetStreamType(); }
    int GetBitRate() const override { return info_->GetBitRate(); }
    int GetBufferSize() const override { return info_->GetBufferSize(); }
    qvvideo::FrameSize GetFrameSize() const override { return info_->GetFrameSize(); }
    qvvideo::Rational GetFrameRate() const override { return info_->GetFrameRate(); }
    int GetAspectRatioCode() const override { return info_->GetAspectRatioCode(); }
    int GetVbvBufferSize() const override { return vbv_; }
    bool IsVariableBitRate() const override { return info_->IsVariableBitRate(); }
    int GetProfileAndLevel() const override { return profile_level_; }
    int GetFrameMode() const override { return info_->GetFrameMode(); }
    int GetChromaFormat() const override { return info_->GetChromaFormat(); }

   private:
    boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info_;
    int32_t profile_level_ = 12;
    int32_t vbv_ = kVbvBytes;
  };

  // Owns a copy of the bytes and of the source unit's answers, so the source unit stays unmodified
  // and need not be kept. The patch overwrites bits in place without changing the length, which
  // keeps the copied offsets valid.
  class NewUnit : public qvmpeg::MpegVideoUnit {
   public:
    NewUnit(const qvmpeg::MpegVideoUnit& u, int profile_level)
        : bytes_(u.GetSize()),
          flags_(u.GetTimeFlags()),
          pts_(u.GetPTS()),
          dts_(u.GetDTS()),
          ptt_(u.GetPTT()),
          frame_start_(u.IsFrameStart()),
          frame_end_(u.IsFrameEnd()),
          sequence_end_(u.HasSequenceEndCode()),
          sequence_header_(u.GetSequenceHeaderOffset()),
          sequence_extension_(u.GetSequenceExtensionOffset()),
          gop_(u.GetGopHeaderOffset()),
          picture_(u.GetPictureHeaderOffset()),
          coding_extension_(u.GetPictureCodingExtensionOffset()),
          coding_type_(u.GetPictureCodingType()),
          fields_(u.GetDisplayFieldCount()),
          structure_(u.GetPictureStructure()) {
      const uint32_t size = u.GetSize();
      uint8_t* d = bytes_.Map();
      std::memcpy(d, u.GetBuffer(), size);
      const uint8_t pl = ProfileAndLevelIndication(profile_level);
      // As signed 64-bit values, a missing offset of -1 stays negative and e + 10 compares with
      // the unsigned size without wrapping.
      const int64_t e = sequence_extension_;
      const int64_t h = sequence_header_;
      // Only the fields this element answers for change: the indication in the extension
      // and the VBV buffer size (header value and extension byte) that the info announces.
      // Everything else, quantiser-matrix flags included, stays as it was.
      if (e >= 0 && e + 10 <= size && d[e] == 0 && d[e + 1] == 0 && d[e + 2] == 1 &&
          d[e + 3] == 0xB5) {
        // The eight-bit indication straddles two bytes: 0xAB would put A into the low half of byte
        // 4 and B into the high half of byte 5. The masks keep the extension id before it and the
        // progressive, chroma and size bits after it.
        d[e + 4] = static_cast<uint8_t>((d[e + 4] & 0xF0) | (pl >> 4));
        d[e + 5] = static_cast<uint8_t>((d[e + 5] & 0x0F) | ((pl << 4) & 0xF0));
        // The VBV size is split between header and extension, so it is written only when both lie
        // inside the unit; without a header just the indication changes.
        if (h >= 0 && h + 12 <= size && d[h] == 0 && d[h + 1] == 0 && d[h + 2] == 1 &&
            d[h + 3] == 0xB3) {
          // The low ten bits of 2880 are 832: the upper five, 26, end byte 10 and the lower five,
          // 0, begin byte 11. The extension byte gets 2, and 2 * 1024 + 832 is 2880 again. The
          // masks preserve the neighbouring bit-rate, marker and matrix-flag bits.
          const int value = kVbvUnits & 0x3FF;
          d[h + 10] = static_cast<uint8_t>((d[h + 10] & 0xE0) | (value >> 5));
          d[h + 11] = static_cast<uint8_t>((d[h + 11] & 0x07) | ((value & 0x1F) << 3));
          d[e + 8] = static_cast<uint8_t>(kVbvUnits >> 10);
        }
      }
      bytes_.Unmap();
      size_ = size;
    }
    uint8_t* GetBuffer() const override { return bytes_.Map(); }
    uint32_t GetSize() const override { return size_; }
    int GetTimeFlags() const override { return flags_; }
    int64_t GetPTS() const override { return pts_; }
    int64_t GetDTS() const override { return dts_; }
    int64_t GetPTT() const override { return ptt_; }
    bool IsFrameStart() const override { return frame_start_; }
    bool IsFrameEnd() const override { return frame_end_; }
    bool HasSequenceEndCode() const override { return sequence_end_; }
    int GetSequenceHeaderOffset() const override { return sequence_header_; }
    int GetSequenceExtensionOffset() const override { return sequence_extension_; }
    int GetGopHeaderOffset() const override { return gop_; }
    int GetPictureHeaderOffset() const override { return picture_; }
    int GetPictureCodingExtensionOffset() const override { return coding_extension_; }
    int GetPictureCodingType() const override { return coding_type_; }
    int GetDisplayFieldCount() const override { return fields_; }
    int GetPictureStructure() const override { return structure_; }

   private:
    mutable qvutil::VirtualBuffer bytes_;
    uint32_t size_ = 0;
    int flags_;
    int64_t pts_, dts_, ptt_;
    bool frame_start_, frame_end_, sequence_end_;
    int sequence_header_, sequence_extension_, gop_, picture_, coding_extension_;
    int coding_type_, fields_, structure_;
  };

  void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }
  void Activate() override {
    if (!source_)
      throw std::logic_error("[MpegVideoPLPatcher::Activate] call Connect() before activation!");
    patching_ = false;
    boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info = source_->GetVideoInfo();
    if (!info)
      throw std::logic_error("[MpegVideoPLPatcher::Activate] the source reports no video info.");
    // For any other code the source's own info object is served and patching_ stays false, so
    // units pass through untouched as well.
    if (info->GetProfileAndLevel() == 14) {
      info_ = new NewInfo(info);
      patching_ = true;
    } else {
      info_ = info;
    }
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u = source_->NextTypedUnit();
    if (!u) return;
    // A unit without a sequence extension has no indication to change and is passed on without a
    // copy. While patching_ is set, info_ is the NewInfo, so the code handed over is 12.
    if (patching_ && u->GetSequenceExtensionOffset() != -1) {
      out = new NewUnit(*u, info_->GetProfileAndLevel());
      return;
    }
    out = u;
  }

 private:
  boost::intrusive_ptr<MpegVideoSource> source_;
  boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info_;
  bool patching_ = false;
};

class SequenceHeaderInserter : public qvmpeg::SequenceHeaderInserter {
 public:
  // Joins header and unit in one new buffer. Times and picture properties still come from the
  // wrapped unit, while its offsets move by the inserted length. Without a usable header the
  // result is a plain copy with the old offsets.
  class VideoUnit : public qvmpeg::MpegVideoUnit {
   public:
    VideoUnit(boost::intrusive_ptr<qvmpeg::MpegVideoUnit> wrapped, const uint8_t* header,
              uint32_t header_length)
        : wrapped_(std::move(wrapped)) {
      int32_t l = 0;
      const uint32_t n = header ? header_length : 0;
      if (n >= 12 && header[0] == 0 && header[1] == 0 && header[2] == 1 && header[3] == 0xB3) {
        l = 12;
        // An intra matrix adds 64 bytes and moves the second flag from the last bit of byte 11 to
        // the last bit of byte 75, so header[l - 1] finds it either way. The length becomes 12, 76
        // or 140, and the size test ahead of the read keeps it within the stored bytes.
        if (header[11] & 0x02) l = 76;
        if (n >= static_cast<uint32_t>(l) && (header[l - 1] & 0x01)) l += 64;
        // A header whose matrix flags promise more bytes than were stored is not inserted:
        // half a header would damage the picture instead of repairing it.
        if (n < static_cast<uint32_t>(l)) {
          l = 0;
        } else if (n >= static_cast<uint32_t>(l) + 10 && header[l] == 0 && header[l + 1] == 0 &&
                   header[l + 2] == 1 && header[l + 3] == 0xB5 && (header[l + 4] >> 4) == 1) {
          // The position is recorded before l moves past the extension: a 12-byte header gives
          // extension_ = 12 and 22 inserted bytes. Stored bytes beyond this extension are not
          // copied.
          extension_ = l;
          l += 10;
        }
      }
      inserted_ = l;
      data_.resize(static_cast<size_t>(l) + wrapped_->GetSize());
      // With no stored header the pointer is null and l is 0, so the copy has to be skipped.
      if (l) std::memcpy(data_.data(), header, static_cast<size_t>(l));
      std::memcpy(data_.data() + l, wrapped_->GetBuffer(), wrapped_->GetSize());
    }
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(data_.data()); }
    uint32_t GetSize() const override { return static_cast<uint32_t>(data_.size()); }
    int GetTimeFlags() const override { return wrapped_->GetTimeFlags(); }
    int64_t GetPTS() const override { return wrapped_->GetPTS(); }
    int64_t GetDTS() const override { return wrapped_->GetDTS(); }
    int64_t GetPTT() const override { return wrapped_->GetPTT(); }
    bool IsFrameStart() const override { return wrapped_->IsFrameStart(); }
    bool IsFrameEnd() const override { return wrapped_->IsFrameEnd(); }
    bool HasSequenceEndCode() const override { return wrapped_->HasSequenceEndCode(); }
    int GetSequenceHeaderOffset() const override {
      return inserted_ ? 0 : wrapped_->GetSequenceHeaderOffset();
    }
    // The unit's own extension takes precedence; without one the inserted extension is reported,
    // or -1 if none was copied.
    int GetSequenceExtensionOffset() const override {
      const int o = wrapped_->GetSequenceExtensionOffset();
      return o == -1 ? extension_ : o + inserted_;
    }
    int GetGopHeaderOffset() const override { return Shift(wrapped_->GetGopHeaderOffset()); }
    int GetPictureHeaderOffset() const override {
      return Shift(wrapped_->GetPictureHeaderOffset());
    }
    int GetPictureCodingExtensionOffset() const override {
      return Shift(wrapped_->GetPictureCodingExtensionOffset());
    }
    int GetPictureCodingType() const override { return wrapped_->GetPictureCodingType(); }
    int GetDisplayFieldCount() const override { return wrapped_->GetDisplayFieldCount(); }
    int GetPictureStructure() const override { return wrapped_->GetPictureStructure(); }

   private:
    // Preserves -1 as the mark of a missing part. With 22 bytes inserted, a picture header at 8 is
    // reported at 30.
    int Shift(int o) const { return o == -1 ? -1 : o + inserted_; }

    boost::intrusive_ptr<qvmpeg::MpegVideoUnit> wrapped_;
    std::vector<uint8_t> data_;
    int32_t inserted_ = 0;
    int32_t extension_ = -1;
  };

  void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) override { source_ = source; }
  // Copies the bytes, so the caller's buffer may go afterwards, and replaces an earlier header. A
  // call after Activate() does not alter the unit already held.
  void SetSequenceHeader(const uint8_t* data, uint32_t length) override {
    header_.reset(new std::vector<uint8_t>(data, data + length));
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  void Activate() override {
    if (!source_)
      throw std::logic_error(
          "[SequenceHeaderInserter::Activate] call Connect() before activation!");
    end_ = false;
    held_ = source_->NextTypedUnit();
    if (!held_) {
      end_ = true;
      return;
    }
    const int t = held_->GetPictureCodingType();
    if (t != 1 && t != 2) return;
    if (held_->GetSequenceHeaderOffset() != -1) return;
    held_ = new VideoUnit(held_, header_ ? header_->data() : nullptr,
                          header_ ? static_cast<uint32_t>(header_->size()) : 0);
  }
  // Discards a first unit not yet delivered; end_ then makes NextUnit() return null until the next
  // Activate().
  void Inactivate() override {
    held_.reset();
    end_ = true;
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (held_) {
      out = held_;
      held_.reset();
      return;
    }
    if (end_) return;
    out = source_->NextTypedUnit();
  }

 private:
  boost::intrusive_ptr<MpegVideoSource> source_;
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> held_;
  bool end_ = false;
  std::shared_ptr<std::vector<uint8_t>> header_;
};

}  // namespace detail

// The detail:: qualifier selects the implementation; the bare name would mean the interface it
// derives from.
boost::intrusive_ptr<MpegVideoPLPatcher> MpegVideoPLPatcher::CreateInstance() {
  return new detail::MpegVideoPLPatcher();
}
boost::intrusive_ptr<SequenceHeaderInserter> SequenceHeaderInserter::CreateInstance() {
  return new detail::SequenceHeaderInserter();
}

}  // namespace qvmpeg
