// AAC / HE-AAC decoding through the AAC decoder library. Input units are handed to the library
// as they are; each decode request gives one block of interleaved PCM, copied once into its
// unit. The first unit hides the library's start-up delay.
#include "qvheaac/heaac_decoder.h"

#include <boost/shared_array.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/module_loader.h"
#include "qvheaac/aac_library.h"

namespace qvheaac {
namespace detail {

namespace {
constexpr const char* kModule = "qvheaac\\modules\\heaac_decoder.cpp";
// Both the size of the scratch buffer and the limit for a reported block: NextUnit treats a larger
// size from the library as no output.
constexpr uint32_t kOutputCapacity = 65536;
// Requests in a row in which the library neither takes bytes nor gives samples.
constexpr int kMaxIdleRequests = 64;

// Takes any printf-style arguments and drops them, so one function can stand for the four print
// callbacks in Resource.
void Silent(const char*, ...) {}

// The library asks for its memory and logging functions by name. A name not listed here, or a null
// one, gets a null pointer.
void* Resource(const char* name) {
  if (!name) return nullptr;
  if (!std::strcmp(name, "malloc")) return reinterpret_cast<void*>(&std::malloc);
  if (!std::strcmp(name, "free")) return reinterpret_cast<void*>(&std::free);
  if (!std::strcmp(name, "err_printf") || !std::strcmp(name, "prg_printf") ||
      !std::strcmp(name, "wrn_printf") || !std::strcmp(name, "inf_printf"))
    return reinterpret_cast<void*>(&Silent);
  return nullptr;
}

// Reads one 32-bit field at a byte offset in a record owned by the library. A zero address gives
// 0, which Activate later refuses as a channel count or sample size.
int32_t Word(uintptr_t record, size_t offset) {
  int32_t v = 0;
  if (record) std::memcpy(&v, reinterpret_cast<const uint8_t*>(record) + offset, sizeof(v));
  return v;
}

// Each listed mask has as many bits set as there are channels: 6 gives 0x3F, 8 gives 0x63F. A
// count without a case gives 0.
int32_t MaskFor(int32_t channels) {
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 3:
      return 0x7;
    case 4:
      return 0x107;
    case 6:
      return 0x3F;
    case 7:
      return 0x13F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}
}  // namespace

class HEAACPcmInfo : public qvpcm::PcmInfo {
 public:
  HEAACPcmInfo(int32_t rate, int32_t channels, int32_t bits)
      : rate_(rate), channels_(channels), bits_(bits), mask_(MaskFor(channels)) {}
  int32_t GetSampleRate() const override { return rate_; }
  int32_t GetChannels() const override { return channels_; }
  int32_t GetBitsPerSample() const override { return bits_; }
  int32_t GetContainerSize() const override { return bits_ / 8; }
  int32_t GetChannelMask() const override { return mask_; }
  int32_t GetFormatTag() const override { return 1; }

 private:
  int32_t rate_, channels_, bits_, mask_;
};

// Owns a copy of one decoded block, since the decoder's scratch buffer is overwritten by the next
// request. The skip removes nothing from the copy: the accessors move the start forward and
// shorten the size through Hidden().
class HEAACPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  HEAACPcmUnit(boost::intrusive_ptr<qvpcm::PcmInfo> format, const uint8_t* data, uint32_t size)
      : format_(std::move(format)), data_(new uint8_t[size ? size : 1]), size_(size) {
    if (size) std::memcpy(data_.get(), data, size);
  }
  void SetFormat(boost::intrusive_ptr<qvpcm::PcmInfo> format) { format_ = std::move(format); }
  void SetSkip(uint32_t frames) { skip_ = frames; }

  uint8_t* GetBuffer() const override { return data_.get() + Hidden(); }
  uint32_t GetSize() const override { return size_ - Hidden(); }
  // Samples are interleaved, so a channel starts one container further in than the one before:
  // with 16-bit samples channel 1 is at byte 2. The step from GetChannelStep counts samples, not
  // bytes.
  uint8_t* GetChannelData(int32_t channel) const override {
    return GetBuffer() + channel * format_->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return format_->GetChannels(); }
  int32_t GetSampleCount() const override {
    // A provisional format may have zero channels or bits, so the division is guarded.
    const int32_t frame = format_->GetContainerSize() * format_->GetChannels();
    return frame > 0 ? static_cast<int32_t>(GetSize() / frame) : 0;
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = format_; }

 private:
  // Turns the skip from frames into bytes, at most the whole block. For 16-bit stereo and a
  // 4096-byte block, 980 frames hide 3920 bytes and leave 176; 1066 frames would be 4264, so all
  // 4096 are hidden and the unit is empty. The product is 64-bit so that it cannot wrap before the
  // comparison.
  uint32_t Hidden() const {
    const uint64_t bytes = uint64_t{skip_} * format_->GetChannels() * format_->GetContainerSize();
    return static_cast<uint32_t>(bytes < size_ ? bytes : size_);
  }
  boost::intrusive_ptr<qvpcm::PcmInfo> format_;
  boost::shared_array<uint8_t> data_;
  uint32_t size_;
  uint32_t skip_ = 0;
};

// Pulls units from the source and pushes their bytes into the library stream, one feed after each
// decode request. Activate opens the stream, finds the header and decodes the first block, because
// the output rate is only known then; NextUnit hands that block out before it decodes more.
class HEAACDecoder : public qvheaac::HEAACDecoder {
 public:
  explicit HEAACDecoder(const std::string& path) {
    std::string error;
    module_ = platform::LoadedModule::Load(path, &error);
    if (!module_)
      throw qverror::ModuleNotAvailableException(path, "aac decoder dll not found", kModule, 88);
    open_ = module_->Function<AacOpenFn>("open_AACin_Audio_stream_ex");
    if (!open_)
      throw qverror::ModuleNotAvailableException(
          path, "aac decoder dll: some functions could not be loaded", kModule, 93);
  }
  // Runs before module_ is destroyed, which matters because finish and free_stream are functions
  // of the loaded library.
  ~HEAACDecoder() override { Close(); }

  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = format_; }

  void Activate() override {
    output_.reset(new uint8_t[kOutputCapacity]);
    input_end_ = false;
    ended_ = false;
    taken_ = 0;
    held_.reset();
    if (!source_) throw std::logic_error("HEAACDecoder::Activate: Connect not called?");
    // A stream left from an earlier activation, even a failed one, is released before a new one is
    // opened.
    Close();
    stream_ = open_(&Resource, 0, 0);
    if (!stream_) throw std::logic_error("HEAACDecoder::Activate: could not create AAC parser");
    Command(kAacCmdReset, nullptr, 0);
    // Offers the first bytes without counting them as taken, so the first decode loop offers them
    // again. Only a source without any bytes fails here.
    if (!FeedStep(false))
      throw HEAACHeaderNotFoundException(
          "HEAACDecoder::Activate: did not find header in AAC stream", kModule, 150);
    if (!(Command(kAacCmdStatus, nullptr, 0) & 1))
      throw HEAACHeaderNotFoundException(
          "HEAACDecoder::Activate: did not find header in AAC stream", kModule, 154);
    uintptr_t r1 = 0;
    Command(kAacCmdGetInfo, &r1, sizeof(r1));
    uint8_t settings[128];
    std::memset(settings, 0xFF, sizeof(settings));
    const int32_t one = 1;
    std::memcpy(settings + 72, &one, sizeof(one));
    Command(kAacCmdOutput, settings, sizeof(settings));
    // Provisional, from the header alone: the first block needs a format before the output rate is
    // known.
    format_ = new HEAACPcmInfo(Word(r1, 80), Word(r1, 88), Word(r1, 84));

    boost::intrusive_ptr<qvstream::MediaUnit> first;
    NextUnit(first);
    // The output rate is known once a block is decoded (twice the core rate with SBR).
    uintptr_t r2 = 0;
    // The size selects the record: 64 asks for the output record, though the slot still receives
    // only one address. If the slot stays zero, the header's rate is used.
    Command(kAacCmdGetInfo, &r2, 64);
    const int32_t rate = r2 ? Word(r2, 4) : Word(r1, 80);
    format_ = new HEAACPcmInfo(rate, Word(r1, 88), Word(r1, 84));
    // Fewer than 8 bits per sample gives a container size of 0. Refusing it here keeps frame sizes
    // above zero for the units handed out.
    if (format_->GetContainerSize() <= 0 || format_->GetChannels() <= 0)
      throw HEAACHeaderNotFoundException(
          "HEAACDecoder::Activate: did not find header in AAC stream", kModule, 172);
    held_ = dynamic_cast<HEAACPcmUnit*>(first.get());
    if (held_) {
      held_->SetFormat(format_);
      // At 44100 Hz this is 980 frames, at 48000 Hz 1066. Only this first unit gets a skip, so
      // what exceeds its length is not carried into the next.
      held_->SetSkip(static_cast<uint32_t>(rate / 45));
    }
    // A header without samples is an empty stream.
    holding_ = true;
  }

  void Inactivate() override { Close(); }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    // The held unit may be null for a stream with a header but no samples; that null is then the
    // end of stream.
    if (holding_) {
      holding_ = false;
      out = held_;
      held_.reset();
      return;
    }
    if (ended_ || !stream_) return;
    for (int idle = 0;;) {
      AacOutputRequest request{output_.get(), kOutputCapacity};
      Command(kAacCmdDecode, &request, sizeof(request));
      // The library overwrites the capacity with the number of bytes written.
      const uint32_t bytes = request.size <= kOutputCapacity ? request.size : 0;
      bool progress = false;
      if (!input_end_) {
        // Feeding comes after the decode request, so bytes fed here are first used by the next
        // request. The step that meets the end of input counts as progress, and at least one more
        // request follows to drain the library.
        progress = FeedStep(true);
      } else if (bytes == 0) {
        ended_ = true;  // the library has given out everything it held
        return;
      }
      Command(kAacCmdStatus, nullptr, 0);
      if (bytes) {
        out = new HEAACPcmUnit(format_, output_.get(), bytes);
        return;
      }
      // Counts passes in a row with no samples and no bytes taken; the 65th throws. Without it a
      // stuck library would keep this loop running for ever.
      idle = progress ? 0 : idle + 1;
      if (idle > kMaxIdleRequests)
        throw HEAACDecodingException("error in heaac decoding", kModule, 213);
    }
  }

 private:
  uintptr_t Command(uint32_t command, void* data, uintptr_t size) {
    return stream_->command(stream_, 0, command, data, size);
  }

  // One step of feeding; true when the library took bytes (or was told the input ended).
  bool FeedStep(bool advance) {
    if (input_end_) return false;
    // A loop rather than a single fetch, so that empty units are passed over.
    while (!unit_ || taken_ >= unit_->GetSize()) {
      unit_ = source_->NextTypedUnit();
      taken_ = 0;
      if (!unit_) {
        input_end_ = true;
        // No bytes: the library gives out what it still holds.
        stream_->feed(stream_, nullptr, 0);
        // While decoding, reaching the end is progress; during the header search it means there
        // was nothing to search.
        return advance;
      }
    }
    const intptr_t took =
        stream_->feed(stream_, unit_->GetBuffer() + taken_, unit_->GetSize() - taken_);
    if (took < 0) throw HEAACDecodingException("error in heaac decoding", kModule, 236);
    // The library may take only part of a unit, or nothing; the rest is offered again on the next
    // step.
    if (advance) taken_ += static_cast<uint32_t>(took);
    return !advance || took > 0;
  }

  // Can be called repeatedly: the pointer is cleared after the stream is freed. Inactivate, the
  // destructor and Activate all rely on this.
  void Close() {
    if (!stream_) return;
    stream_->finish(stream_, 0);
    stream_->free_stream(stream_);
    stream_ = nullptr;
  }

  std::unique_ptr<platform::LoadedModule> module_;
  AacOpenFn open_ = nullptr;
  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  boost::intrusive_ptr<qvstream::ContinuousBufferUnit> unit_;
  // Bytes of unit_ the library has already accepted.
  uint32_t taken_ = 0;
  // The source has run dry, but the library may still hold samples; ended_ is set only when those
  // are out too.
  bool input_end_ = false;
  bool ended_ = false;
  // Kept apart from held_ because a null held_ is also a result to hand out once.
  bool holding_ = false;
  AacDecoderStream* stream_ = nullptr;
  boost::intrusive_ptr<HEAACPcmInfo> format_;
  boost::intrusive_ptr<HEAACPcmUnit> held_;
  boost::shared_array<uint8_t> output_;
};

}  // namespace detail

boost::intrusive_ptr<HEAACDecoder> HEAACDecoder::CreateInstance(const std::string& library_path) {
  return new detail::HEAACDecoder(library_path);
}

}  // namespace qvheaac
