// The header records the video parser fills and the picture unit and stream info it hands
// out. Consumers normally see only the interfaces; the records fix what each interface
// answer is when an MPEG-2 extension is missing.
#pragma once

#include <boost/rational.hpp>
#include <cstdint>
#include <memory>

#include "qvmpeg/mpeg_video.h"
#include "qvutil/virtual_buffer.h"

namespace qvmpeg {
namespace detail {

// Keeps the sequence header and its extension as separate raw fields and joins them only in the
// getters. While has_extension is false the extension fields are ignored, and the getters answer
// with the values an MPEG-1 stream implies.
class SequenceHeaderInfo : public virtual qvstream::Object {
 public:
  bool HasSequenceExtension() const { return has_extension; }
  int GetHorizontalSize() const {
    // The header field holds the low 12 bits and the extension supplies the bits above them, hence
    // 4096. For example, 3584 with extension 1 gives 7680.
    return horizontal_size_value + (has_extension ? horizontal_size_extension * 4096 : 0);
  }
  int GetVerticalSize() const {
    return vertical_size_value + (has_extension ? vertical_size_extension * 4096 : 0);
  }
  int GetAspectRatioInformation() const { return aspect_ratio_code; }
  int GetFrameRateCode() const { return frame_rate_code; }
  // A rate beyond an int (only a corrupt header gives one) reads as the largest int.
  int GetBitRate() const {
    // Both parts are widened to 64 bits first, because the extension shifted by 18 and then
    // multiplied by 400 can exceed 32 bits.
    const int64_t units = has_extension
                              ? int64_t{bit_rate_value} + (int64_t{bit_rate_extension} << 18)
                              : int64_t{bit_rate_value};
    // The coded unit is 400 bit/s, so 15000 gives 6000000. More than 5368709 units would not fit
    // an int and is clamped.
    return 400 * units > INT32_MAX ? INT32_MAX : static_cast<int>(400 * units);
  }
  int GetVbvBufferSize() const {
    // The extension sits above the ten bits of the header value, and the result is in bytes: 112
    // without an extension gives 229376.
    return has_extension ? (vbv_buffer_size_value | (vbv_buffer_size_extension << 10)) * 2048
                         : vbv_buffer_size_value * 2048;
  }
  int GetProfileAndLevelIndication() const {
    return has_extension ? profile_and_level_indication : 0;
  }
  // 1 is 4:2:0, the only chroma format MPEG-1 has.
  int GetChromaFormat() const { return has_extension ? chroma_format : 1; }
  bool IsProgressiveSequence() const { return has_extension ? progressive_sequence : true; }
  // The standard scales the frame rate by (n + 1) / (d + 1), so 0 for both leaves the rate of the
  // frame rate code unchanged.
  int GetFrameRateExtensionN() const { return has_extension ? frame_rate_extension_n : 0; }
  int GetFrameRateExtensionD() const { return has_extension ? frame_rate_extension_d : 0; }

  uint16_t horizontal_size_value = 0;
  uint16_t vertical_size_value = 0;
  uint8_t aspect_ratio_code = 0;
  uint8_t frame_rate_code = 0;
  uint32_t bit_rate_value = 0;
  uint16_t vbv_buffer_size_value = 0;
  uint8_t constrained_parameters_flag = 0;
  // Must be set along with the extension fields below; until then the getters do not look at them.
  bool has_extension = false;
  uint8_t profile_and_level_indication = 0;
  bool progressive_sequence = false;
  uint8_t chroma_format = 0;
  uint8_t horizontal_size_extension = 0;
  uint8_t vertical_size_extension = 0;
  uint16_t bit_rate_extension = 0;
  uint8_t vbv_buffer_size_extension = 0;
  bool low_delay = false;
  uint8_t frame_rate_extension_n = 0;
  uint8_t frame_rate_extension_d = 0;
};

// Holds one picture's header and coding extension. Without the extension it answers as a
// progressive frame picture shown for two fields.
class PictureHeaderInfo : public virtual qvstream::Object {
 public:
  int GetPictureCodingType() const { return picture_coding_type; }
  int GetVbvDelay() const { return vbv_delay; }
  int GetPictureStructure() const {
    if (!has_coding_extension) return 3;
    // 1 is a top field and 2 a bottom field; any other value, including the default 0, is taken as
    // a whole frame.
    return picture_structure == 1 ? 1 : picture_structure == 2 ? 2 : 3;
  }
  bool IsTopFieldFirst() const { return has_coding_extension ? top_field_first : true; }
  int GetDisplayFieldCount(bool progressive_sequence) const {
    if (!has_coding_extension) return 2;
    if (picture_structure == 1 || picture_structure == 2) return 1;
    // In a progressive sequence whole frames are repeated, so the count stays even: 2, 4 or 6
    // fields for one, two or three frames. Elsewhere a repeat adds a single field, giving 3.
    if (progressive_sequence) return repeat_first_field ? (top_field_first ? 6 : 4) : 2;
    return repeat_first_field ? 3 : 2;
  }

  uint16_t temporal_reference = 0;
  uint16_t vbv_delay = 0;
  uint8_t picture_coding_type = 1;
  bool has_coding_extension = false;
  uint8_t intra_dc_precision = 0;
  uint8_t picture_structure = 0;
  bool top_field_first = false;
  bool repeat_first_field = false;
  bool progressive_frame = false;
};

// Carries no data; whether a pointer to it is null tells the unit if a GOP header came with the
// picture.
class GOPHeaderInfo : public virtual qvstream::Object {};

// One coded picture with its own copy of the bytes and the positions of the headers in it. The
// picture record must not be null, since the getters dereference it unchecked; the GOP record may
// be.
class ParsedMpegVideoUnit : public qvmpeg::MpegVideoUnit {
 public:
  // -1 marks a header that is absent from the unit.
  struct Offsets {
    int sequence_header = -1;
    int sequence_extension = -1;
    int picture_header = -1;
    int picture_coding_extension = -1;
    int gop_header = -1;
  };
  // Copies `size` bytes from `copy` (called with the buffer to fill).
  template <class Fill>
  ParsedMpegVideoUnit(boost::intrusive_ptr<GOPHeaderInfo> gop,
                      boost::intrusive_ptr<PictureHeaderInfo> picture, bool ends_sequence,
                      bool progressive_sequence, const Offsets& offsets, uint32_t size, Fill fill)
      : gop_(std::move(gop)),
        picture_(std::move(picture)),
        ends_sequence_(ends_sequence),
        progressive_sequence_(progressive_sequence),
        offsets_(offsets),
        bytes_(size),
        size_(size) {
    // The buffer is already sized by the initialiser list, so the callable gets writable memory
    // and must not write more than `size` bytes.
    fill(bytes_.Map());
    bytes_.Unmap();
  }
  uint8_t* GetBuffer() const override { return bytes_.Map(); }
  uint32_t GetSize() const override { return size_; }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  bool IsFrameStart() const override {
    const int s = picture_->GetPictureStructure();
    const bool tff = picture_->IsTopFieldFirst();
    // A frame picture both starts and ends its frame, while a field picture does exactly one of
    // the two, decided by the field order. IsFrameEnd mirrors this test with the fields swapped.
    return s == 3 || (tff && s == 1) || (!tff && s == 2);
  }
  bool IsFrameEnd() const override {
    const int s = picture_->GetPictureStructure();
    const bool tff = picture_->IsTopFieldFirst();
    return s == 3 || (tff && s == 2) || (!tff && s == 1);
  }
  bool HasSequenceEndCode() const override { return ends_sequence_; }
  int GetSequenceHeaderOffset() const override { return offsets_.sequence_header; }
  int GetSequenceExtensionOffset() const override {
    // An extension position is reported only together with a sequence header in the same unit.
    return offsets_.sequence_header == -1 ? -1 : offsets_.sequence_extension;
  }
  int GetGopHeaderOffset() const override { return gop_ ? offsets_.gop_header : -1; }
  int GetPictureHeaderOffset() const override { return offsets_.picture_header; }
  int GetPictureCodingExtensionOffset() const override { return offsets_.picture_coding_extension; }
  int GetPictureCodingType() const override { return picture_->GetPictureCodingType(); }
  int GetDisplayFieldCount() const override {
    return picture_->GetDisplayFieldCount(progressive_sequence_);
  }
  int GetPictureStructure() const override { return picture_->GetPictureStructure(); }
  const boost::intrusive_ptr<PictureHeaderInfo>& GetPictureHeader() const { return picture_; }

 private:
  boost::intrusive_ptr<GOPHeaderInfo> gop_;
  boost::intrusive_ptr<PictureHeaderInfo> picture_;
  bool ends_sequence_;
  // Copied from the sequence at construction, because the repeat count depends on it and the
  // picture record does not hold it.
  bool progressive_sequence_;
  Offsets offsets_;
  // Mutable because the const GetBuffer has to map it.
  mutable qvutil::VirtualBuffer bytes_;
  uint32_t size_;
};

// The base needs its qualified name, as the plain name would mean this class here.
class MpegVideoInfo : public qvmpeg::MpegVideoInfo {
 public:
  // Ten adjacent int32_t arguments convert silently into one another, so a swapped pair still
  // compiles; check the order at each call.
  MpegVideoInfo(int32_t bit_rate, int32_t rate_num, int32_t rate_den, int32_t width, int32_t height,
                int32_t aspect_code, int32_t vbv_size, int32_t profile_level, int32_t frame_mode,
                int32_t chroma, bool vbr)
      : bit_rate_(bit_rate),
        rate_num_(rate_num),
        rate_den_(rate_den),
        width_(width),
        height_(height),
        aspect_code_(aspect_code),
        vbv_size_(vbv_size),
        profile_level_(profile_level),
        frame_mode_(frame_mode),
        chroma_(chroma),
        vbr_(vbr) {}
  int GetStreamType() const override { return profile_level_ == 13 ? 1 : 2; }
  int GetBitRate() const override { return bit_rate_; }
  // Adds a fixed 6144 to the VBV size, so 229376 gives 235520.
  int GetBufferSize() const override { return vbv_size_ + 6144; }
  qvvideo::FrameSize GetFrameSize() const override { return {width_, height_}; }
  qvvideo::Rational GetFrameRate() const override { return {rate_num_, rate_den_}; }
  int GetAspectRatioCode() const override { return aspect_code_; }
  int GetVbvBufferSize() const override { return vbv_size_; }
  bool IsVariableBitRate() const override { return vbr_; }
  int GetProfileAndLevel() const override { return profile_level_; }
  int GetFrameMode() const override { return frame_mode_; }
  int GetChromaFormat() const override { return chroma_; }

 private:
  int32_t bit_rate_, rate_num_, rate_den_, width_, height_, aspect_code_, vbv_size_, profile_level_,
      frame_mode_, chroma_;
  bool vbr_;
};

}  // namespace detail
}  // namespace qvmpeg
