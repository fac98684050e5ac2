// The value classes the QuickTime import's elements hand to each other: the description of a
// track's compressed video, one compressed sample with its timing, the video format of
// decoded QuickTime frames, decoded frames copied out of the decoder's buffer, and the PCM
// format and interleaved units of the sound extraction.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/quicktime/movie.h"
#include "qvpcm/pcm.h"
#include "qvstream/media_unit.h"
#include "qvvideo/color_conversion.h"
#include "qvvideo/video.h"

namespace qvqt2 {

// Defines abstract interfaces for compressed video samples and their track description, and in the
// detail namespace the concrete classes behind them, next to the units for decoded frames and
// sound. A producer fills a detail object through setters or public fields and hands it on as the
// interface, which offers getters; nothing here locks, so the filling belongs before the
// hand-over. A compressed sample carries a shared pointer to its description, and frames and sound
// units carry one to their format object. Optional description values are stored as zeros and
// reported as null pointers.
class QtVmuInfo : public virtual qvstream::Object {
 public:
  struct FrameSize {
    int32_t width = 0, height = 0;
  };
  // The default 0/1 marks an unset rate and still has a denominator that can be divided by.
  struct FrameRate {
    int32_t numerator = 0, denominator = 1;
  };
  // yuv doubles as the presence mark: while it is zero, the detail class reports null from
  // GetOutputSupport, whatever pixelFormats holds.
  struct OutputSupport {
    int8_t yuv = 0;
    uint32_t pixelFormats = 0;
  };
  virtual FrameSize GetFrameSize() const = 0;
  virtual int32_t GetDepth() const = 0;
  virtual uint32_t GetCodecType() const = 0;
  virtual uint32_t GetVendor() const = 0;
  virtual const char* GetCodecName() const = 0;
  virtual FrameRate GetFrameRate() const = 0;
  // The track's first sample description as the file stores it.
  virtual const std::vector<uint8_t>& GetImageDescription() const = 0;
  // Null when the value is absent.
  virtual const int32_t* GetPixelAspect() const = 0;
  virtual const int32_t* GetFieldMode() const = 0;
  virtual const int32_t* GetCleanAperture() const = 0;
  virtual const int16_t* GetColorParameters() const = 0;
  virtual const OutputSupport* GetOutputSupport() const = 0;
};
using QtVmuInfoPtr = boost::shared_ptr<QtVmuInfo>;

// One compressed video sample; the bytes are the unit's buffer.
class QtVideoMediaUnit : public virtual qvstream::ContinuousBufferUnit {
 public:
  virtual int64_t GetDecodeDuration() const = 0;
  virtual int64_t GetDisplayOffset() const = 0;
  virtual uint32_t GetSampleFlags() const = 0;
  virtual bool IsDisplayed() const = 0;
  // To be asked before GetDisplayNumber: the detail class starts the number at 0, so without this
  // flag an unset number looks like a stored 0.
  virtual bool HasDisplayNumber() const = 0;
  virtual int64_t GetDisplayNumber() const = 0;
  virtual int64_t GetDisplayTime() const = 0;
  virtual int64_t GetDisplayDuration() const = 0;
  // The units per second of the sample's times: at a scale of 30000, a display duration of 1001 is
  // 1001/30000 of a second.
  virtual int32_t GetTimeScale() const = 0;
  // Can be null, since a detail unit starts without a description; a reader has to check before
  // using it.
  virtual QtVmuInfoPtr GetVmuInfo() const = 0;
};
using QtVideoMediaUnitPtr = boost::intrusive_ptr<QtVideoMediaUnit>;

namespace detail {

// The optional getters return pointers into this object, not copies. They stay valid as long as
// the description lives, and a later setter call changes what they show.
class QtVmuInfo : public qvqt2::QtVmuInfo {
 public:
  FrameSize GetFrameSize() const override { return size_; }
  int32_t GetDepth() const override { return depth_; }
  uint32_t GetCodecType() const override { return codecType_; }
  uint32_t GetVendor() const override { return vendor_; }
  const char* GetCodecName() const override { return codecName_; }
  FrameRate GetFrameRate() const override { return rate_; }
  const std::vector<uint8_t>& GetImageDescription() const override { return description_; }
  const int32_t* GetPixelAspect() const override {
    // Both parts must be nonzero, so 10:0 counts as absent and a reader can divide by either part.
    return aspect_[0] && aspect_[1] ? aspect_ : nullptr;
  }
  const int32_t* GetFieldMode() const override { return fieldMode_ ? &fieldMode_ : nullptr; }
  const int32_t* GetCleanAperture() const override {
    // The first and third of the eight values decide; if either is zero the whole aperture counts
    // as absent, even where the others are set.
    return clap_[0] && clap_[2] ? clap_ : nullptr;
  }
  const int16_t* GetColorParameters() const override {
    // One zero hides the whole set: 1, 1, 0 gives null. Whoever gets a pointer can rely on three
    // nonzero values.
    return colour_[0] && colour_[1] && colour_[2] ? colour_ : nullptr;
  }
  const OutputSupport* GetOutputSupport() const override {
    return output_.yuv ? &output_ : nullptr;
  }

  void SetFrameSize(int32_t w, int32_t h) { size_ = {w, h}; }
  void SetDepth(int32_t d) { depth_ = d; }
  void SetCodecType(uint32_t t) { codecType_ = t; }
  void SetVendor(uint32_t v) { vendor_ = v; }
  void SetCodecName(const char* text, size_t count);
  void SetFrameRate(int32_t num, int32_t den) { rate_ = {num, den}; }
  void SetPixelAspect(int32_t h, int32_t v) { aspect_[0] = h, aspect_[1] = v; }
  void SetFieldMode(int32_t mode) { fieldMode_ = mode; }
  void SetCleanAperture(const int32_t values[8]);
  void SetColorParameters(int16_t primaries, int16_t transfer, int16_t matrix) {
    colour_[0] = primaries, colour_[1] = transfer, colour_[2] = matrix;
  }
  void SetOutputSupport(int8_t yuv, uint32_t formats) { output_ = {yuv, formats}; }
  // Keeps a copy; an allocation failure raises QTRunTimeException 1000.
  void SetImageDescription(const std::vector<uint8_t>& description);

 private:
  FrameSize size_;
  int32_t depth_ = 0;
  uint32_t codecType_ = 0, vendor_ = 0;
  char codecName_[256] = {};
  int32_t aspect_[2] = {0, 0};
  int32_t fieldMode_ = 0;
  int32_t clap_[8] = {};
  int16_t colour_[3] = {0, 0, 0};
  OutputSupport output_;
  FrameRate rate_;
  std::vector<uint8_t> description_;
};

// The sample as its producer builds it: the size is given at construction, the bytes go in through
// Data or GetBuffer, and timing and flags are plain public fields. Left alone, a sample counts as
// displayed and has no display number.
class QtVideoMediaUnitForDecoding : public qvqt2::QtVideoMediaUnit {
 public:
  explicit QtVideoMediaUnitForDecoding(uint32_t size) : data_(size) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(data_.data()); }
  uint32_t GetSize() const override { return uint32_t(data_.size()); }
  int64_t GetDecodeDuration() const override { return decodeDuration; }
  int64_t GetDisplayOffset() const override { return displayOffset; }
  uint32_t GetSampleFlags() const override { return sampleFlags; }
  bool IsDisplayed() const override { return displayed; }
  bool HasDisplayNumber() const override { return hasDisplayNumber; }
  int64_t GetDisplayNumber() const override { return displayNumber; }
  int64_t GetDisplayTime() const override { return displayTime; }
  int64_t GetDisplayDuration() const override { return displayDuration; }
  int32_t GetTimeScale() const override { return timeScale; }
  QtVmuInfoPtr GetVmuInfo() const override { return vmuInfo; }
  // Gives the vector itself, so the producer may also resize it. GetSize follows at once, but a
  // pointer taken from GetBuffer before the resize may no longer be valid.
  std::vector<uint8_t>& Data() { return data_; }

  int64_t decodeDuration = 0, displayOffset = 0;
  uint32_t sampleFlags = 0;
  int32_t timeScale = 0;
  int64_t displayNumber = 0, displayTime = 0, displayDuration = 0;
  bool displayed = true, hasDisplayNumber = false;
  QtVmuInfoPtr vmuInfo;

 private:
  std::vector<uint8_t> data_;
};

// The format of decoded QuickTime video: all four facets, fixed.
class VideoInfo_1 : public qvvideo::HasFrameMode,
                    public qvvideo::HasFrameRate,
                    public qvvideo::HasFrameSize,
                    public qvvideo::HasAspectRatio {
 public:
  VideoInfo_1(qvvideo::FrameSize size, qvvideo::FrameAndAspect aspect, qvvideo::Rational rate,
              int32_t frameMode)
      : size_(size), aspect_(aspect), rate_(rate), mode_(frameMode) {}
  // The four queries hand out this same object under another interface, so holding one facet keeps
  // the whole format alive.
  void QueryFrameMode(boost::intrusive_ptr<qvvideo::HasFrameMode>& f) override { f = this; }
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& f) override { f = this; }
  void QueryFrameSize(boost::intrusive_ptr<qvvideo::HasFrameSize>& f) override { f = this; }
  void QueryAspectRatio(boost::intrusive_ptr<qvvideo::HasAspectRatio>& f) override { f = this; }
  int32_t GetFrameMode() const override { return mode_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetAspectRatio() const override {
    // A zero denominator gives the ratio 0 instead of a division by zero; a record of 720, 480,
    // 16, 9 gives 16/9.
    return aspect_.aspect_denominator
               ? qvvideo::Rational(aspect_.aspect_numerator, aspect_.aspect_denominator)
               : qvvideo::Rational(0);
  }
  const qvvideo::FrameAndAspect& GetAspectRecord() const { return aspect_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::FrameAndAspect aspect_;
  qvvideo::Rational rate_;
  int32_t mode_;
};

// A decoded frame owning a copy of its pixels.
class VideoUnitCopyData : public qvvideo::VideoUnit {
 public:
  // Copies the info's frame size out of the decoder's image; rows and bytes beyond what the
  // image holds are left zero rather than read past its end.
  VideoUnitCopyData(const platform::quicktime::VisualContext::Image& image,
                    const qvvideo::VideoInfoPtr& info, const qvvideo::ColorFormat& colour);
  // An uninitialised frame of that shape, filled by its creator.
  VideoUnitCopyData(int32_t stride, int32_t lines, const qvvideo::VideoInfoPtr& info,
                    const qvvideo::ColorFormat& colour);
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override {
    // A frame without pixels gives null, so an empty frame can be told by its pointer alone.
    return data_.empty() ? nullptr : const_cast<uint8_t*>(data_.data());
  }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return colour_; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }
  int32_t GetSize() const { return int32_t(data_.size()); }

 private:
  qvvideo::VideoInfoPtr info_;
  qvvideo::ColorFormat colour_;
  int32_t lines_ = 0, stride_ = 0;
  std::vector<uint8_t> data_;
};

// A decoder's image shown as a unit without a copy, where its rows are the info's frame size
// (the usual case); other images are copied as VideoUnitCopyData copies them. The image is no
// longer written once handed out.
qvvideo::VideoUnitPtr MakeImageUnit(
    std::shared_ptr<const platform::quicktime::VisualContext::Image> image,
    const qvvideo::VideoInfoPtr& info, const qvvideo::ColorFormat& colour);

class PcmInfo : public qvpcm::PcmInfo {
 public:
  PcmInfo(int32_t rate, int32_t channels, int32_t bits, int32_t mask)
      : rate_(rate), channels_(channels), bits_(bits), mask_(mask) {}
  int32_t GetSampleRate() const override { return rate_; }
  int32_t GetChannels() const override { return channels_; }
  int32_t GetBitsPerSample() const override { return bits_; }
  // Bits are rounded up to whole bytes: 16 bits take 2 bytes, 20 and 24 bits take 3.
  int32_t GetContainerSize() const override { return (bits_ + 7) / 8; }
  int32_t GetChannelMask() const override { return mask_; }
  int32_t GetFormatTag() const override { return 1; }

 private:
  int32_t rate_, channels_, bits_, mask_;
};

// One block with the channels' samples in turn. The block keeps the capacity it was built with,
// and size_ says how much of it holds sound.
class IlvPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  IlvPcmUnit(const qvpcm::PcmInfoPtr& info, uint32_t samples);
  // Clamped to the capacity, so a reader that goes by GetSize stays inside the block. The block
  // itself is not resized, and pointers into it stay valid.
  void SetSize(uint32_t bytes) { size_ = std::min<uint32_t>(bytes, uint32_t(block_.size())); }
  uint32_t GetCapacity() const { return uint32_t(block_.size()); }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(block_.data()); }
  uint32_t GetSize() const override { return size_; }
  uint8_t* GetChannelData(int32_t channel) const override {
    // The first sample of a channel lies that many containers into the block: for 16-bit stereo,
    // channel 1 starts at byte 2. The channel number is not checked.
    return GetBuffer() + size_t(info_->GetContainerSize()) * size_t(channel);
  }
  // Counted in samples, not bytes: in 16-bit stereo the step is 2, which is 4 bytes from one
  // sample of a channel to its next.
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  int32_t GetSampleCount() const override {
    // Samples per channel, with an incomplete last group dropped: in 16-bit stereo 4096 bytes give
    // 1024, and so do 4098.
    return int32_t(size_ / uint32_t(info_->GetContainerSize() * info_->GetChannels()));
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }

 private:
  // Has to stay declared before size_, because the constructor sets size_ from the length of this
  // block and members are initialised in the order of declaration.
  std::vector<uint8_t> block_;
  uint32_t size_ = 0;
  qvpcm::PcmInfoPtr info_;
};

}  // namespace detail
}  // namespace qvqt2
