// AC-3 decoding through the decoder library. The stream head is read at activation for the
// format and kept for replay, so nothing pulled then is lost; afterwards every input unit is
// handed to the library and each decoded block becomes one interleaved PCM unit.
#include "qvdolby/ac3_decoder.h"

#include <atomic>
#include <boost/shared_array.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/module_loader.h"
#include "platform/strings.h"
#include "qvdolby/ac3_library.h"

namespace qvdolby {
namespace detail {

// Decodes an AC-3 byte stream to interleaved 16-bit PCM by driving a loaded library through one
// shared parameter block, params_. Activate loads the entry points, reads the stream head, and
// derives from it the PCM format, the output buffer and the place of each channel in that buffer.
// NextUnit then looks at params_.pending_samples: at zero it feeds input until the library has
// samples, and otherwise it copies the waiting block into a unit and calls xUpdateDecoder to move
// on. A negative count ends the output. NextUnit relies on a completed Activate.
class Ac3PcmInfo : public qvpcm::PcmInfo {
 public:
  Ac3PcmInfo(int32_t rate, int32_t channels, int32_t mask)
      : rate_(rate), channels_(channels), mask_(mask) {}
  int32_t GetSampleRate() const override { return rate_; }
  int32_t GetChannels() const override { return channels_; }
  int32_t GetBitsPerSample() const override { return 16; }
  int32_t GetContainerSize() const override { return 2; }
  int32_t GetChannelMask() const override { return mask_; }
  int32_t GetFormatTag() const override { return 1; }

 private:
  int32_t rate_, channels_, mask_;
};

class Ac3PcmUnit : public qvpcm::IlvPcmUnit {
 public:
  // Copies the data, so the caller may reuse its buffer at once. An empty unit still allocates one
  // byte, which keeps GetBuffer from returning null.
  Ac3PcmUnit(const uint8_t* data, uint32_t size, boost::intrusive_ptr<Ac3PcmInfo> info)
      : data_(new uint8_t[size > 0 ? size : 1]), size_(size), info_(std::move(info)) {
    if (size) std::memcpy(data_.get(), data, size);
  }
  uint8_t* GetBuffer() const override { return data_.get(); }
  uint32_t GetSize() const override { return size_; }
  // The offset is in bytes while GetChannelStep counts samples: with 6 channels, channel 3 starts
  // at byte 6 and its next sample lies 6 samples, or 12 bytes, further on.
  uint8_t* GetChannelData(int32_t channel) const override {
    return data_.get() + channel * info_->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  // Counts samples per channel: 3072 bytes in 6 channels of 2 bytes are 3072 / 12 = 256. The test
  // avoids a division by zero for a format without channels.
  int32_t GetSampleCount() const override {
    const int32_t frame = info_->GetChannels() * info_->GetContainerSize();
    return frame ? static_cast<int32_t>(size_ / frame) : 0;
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }

 private:
  boost::shared_array<uint8_t> data_;
  uint32_t size_;
  boost::intrusive_ptr<Ac3PcmInfo> info_;
};

namespace {

// Upper limit of the bytes gathered for xGetStreamInfo; a shorter stream is examined with what it
// has.
constexpr int kHeadBytes = 11520;
// Kilobits per second, indexed by the library's bit_rate_index; index 14, for instance, gives 384.
constexpr int kBitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                               192, 224, 256, 320, 384, 448, 512, 576, 640};

struct ModeLayout {
  int channels;
  int mask;
};
// Indexed by acmod, without the LFE channel, which Activate adds. The masks use the wave format's
// speaker bits, so mode 7 is 0x37: left, right, centre and the two back speakers. The single
// surround of modes 4 and 5 is given the back left bit.
constexpr ModeLayout kModes[8] = {{2, 0x3},  {1, 0x4},  {2, 0x3},  {3, 0x7},
                                  {3, 0x13}, {4, 0x17}, {4, 0x33}, {5, 0x37}};

// Tells the library a new stream starts on a parameter block it may have seen before.
std::atomic<int32_t> g_session{0};

}  // namespace

// The base needs its namespace, since inside detail the plain name means this class.
class Ac3Decoder : public qvdolby::Ac3Decoder {
 public:
  explicit Ac3Decoder(const std::string& path) : path_(path) {}

  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  int GetBitRate() override { return bit_rate_; }
  // Activate copies the mode into the parameter block once, so a change while active could not
  // reach the library and is refused.
  void SetCompressionMode(int mode) override {
    if (IsActive())
      throw qvdolby::Exception(0, "AC3Decoder: call SetCompressionMode before Activate()");
    compression_mode_ = mode;
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = format_; }

  void Activate() override {
    more_input_ = true;
    ended_ = false;
    std::string error;
    module_ = platform::LoadedModule::Load(path_, &error);
    if (!module_)
      throw qvdolby::DLLNotFoundException(1, "AC3Decoder::Activate: dll not found", path_);
    decode_ = module_->Function<Ac3DecodeFn>("xDecode");
    if (!decode_)
      throw qvdolby::DLLNotFoundException(1, "AC3Decoder::Activate: xDecode in dll not found",
                                          path_);
    update_ = module_->Function<Ac3UpdateDecoderFn>("xUpdateDecoder");
    if (!update_)
      throw qvdolby::DLLNotFoundException(
          1, "AC3Decoder::Activate: xUpdateDecoder in dll not found", path_);
    stream_info_ = module_->Function<Ac3GetStreamInfoFn>("xGetStreamInfo");
    if (!stream_info_)
      throw qvdolby::DLLNotFoundException(
          1, "AC3Decoder::Activate: xGetStreamInfo in dll not found", path_);
    if (!source_) throw qvdolby::Exception(0, "AC3Decoder::Activate: no source.  Call Connect");

    replay_.clear();
    std::vector<uint8_t> head;
    head.reserve(kHeadBytes);
    while (head.size() < static_cast<size_t>(kHeadBytes)) {
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> unit = source_->NextTypedUnit();
      // The end marker is queued too. If the stream ends within the head, FeedInput later finds
      // the null entry here and reports the end without pulling the source again.
      replay_.push_back(unit);
      if (!unit) break;
      // Only the part that still fits is examined, but the whole unit stays in replay_, so the
      // bytes beyond the limit are decoded later.
      const size_t take = std::min<size_t>(unit->GetSize(), kHeadBytes - head.size());
      head.insert(head.end(), unit->GetBuffer(), unit->GetBuffer() + take);
    }

    // Cleared first: the library fills only what it finds.
    Ac3StreamInfo info;
    std::memset(&info, 0, sizeof(info));
    stream_info_(head.data(), static_cast<int32_t>(head.size()), &info);
    if (info.fscod < 0 || info.fscod > 2)
      throw qvdolby::InvalidStreamException(
          0, platform::Format("AC3Decoder::Activate: invalid sample rate code %d (allowed 0, 1, 2)",
                              info.fscod));
    if (info.bit_rate_index < 0 || info.bit_rate_index > 18)
      throw qvdolby::InvalidStreamException(
          0, platform::Format("AC3Decoder::Activate: invalid bit rate index %d (allowed 0 to 18)",
                              info.bit_rate_index));
    // Bytes ahead of the first frame, which FeedInput drops; a negative answer counts as none.
    skip_ = info.leading_bytes > 0 ? info.leading_bytes : 0;
    bit_rate_ = kBitRates[info.bit_rate_index] * 1000;
    const int rate = info.fscod == 0 ? 48000 : info.fscod == 1 ? 44100 : 32000;
    // The channel count stays 0 for a mode outside 0 to 7 and is refused below. Mode 7 with LFE
    // gives 5 + 1 = 6 channels and the mask 0x37 | 0x8 = 0x3F.
    int channels = 0, mask = 0;
    if (info.acmod >= 0 && info.acmod <= 7) {
      channels = kModes[info.acmod].channels;
      mask = kModes[info.acmod].mask;
    }
    if (channels > 0 && info.lfeon) {
      ++channels;
      mask |= 8;
    }
    if (channels == 0 || channels > 6)
      throw qvdolby::InvalidFormatException(
          0, "AC3Decoder::Activate: 0 channels or more than 6 channels (not supported)");
    format_ = new Ac3PcmInfo(rate, channels, mask);

    params_ = Ac3DecoderParams();
    params_.output_config = info.acmod;
    params_.bytes_per_sample = 2;
    params_.lfe_out = info.lfeon ? 1 : 0;
    params_.compression_mode = compression_mode_;
    params_.wide_samples = 0;
    // Each activation in the process draws the next number, whichever decoder object it belongs
    // to.
    params_.reserved1 = ++g_session;
    // Channels are interleaved, so the next sample of one channel lies a full set of channels
    // further on, counted in samples and not in bytes.
    for (int16_t& step : params_.channel_step) step = static_cast<int16_t>(channels);
    // Room for 1536 samples of 2 bytes per channel; six channels need 18432 bytes.
    buffer_size_ = static_cast<size_t>(channels) * 3072;
    output_.reset(new uint8_t[buffer_size_]);
    std::memset(output_.get(), 0, buffer_size_);
    // Has to follow the allocation and the setting of bytes_per_sample, because the channel
    // pointers are computed from both.
    SetupChannelLayout(info.acmod, info.lfeon != 0);
  }

  // The entry points are cleared because they lead into the module just released. The format and
  // bit rate stay readable afterwards.
  void Inactivate() override {
    module_.reset();
    decode_ = nullptr;
    update_ = nullptr;
    stream_info_ = nullptr;
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (params_.pending_samples < 0 || ended_) return;
    if (!more_input_) {
      if (params_.pending_samples <= 0) return;
    } else if (params_.pending_samples == 0) {
      // A call to FeedInput may yield nothing, when a unit is skipped or the library needs more
      // bytes, so feeding goes on until samples wait, the input ends or the count turns negative.
      do {
        more_input_ = FeedInput();
        if (params_.pending_samples < 0) return;
      } while (more_input_ && params_.pending_samples == 0);
    }
    const int32_t pending = params_.pending_samples;
    // For 256 pending samples in 6 channels this is 16 * 6 * 256 / 8 = 3072 bytes.
    const uint32_t bytes =
        static_cast<uint32_t>(16 * format_->GetChannels() * (pending > 0 ? pending : 0) / 8);
    if (bytes == 0) ended_ = true;  // the one empty unit after the input ran out
    out = new Ac3PcmUnit(output_.get(), std::min<uint32_t>(bytes, buffer_size_), format_);
    // Comes after the copy, since the library may change the block and its sample count here.
    update_(&params_);
  }

 private:
  // Places the channels in the order of their speaker bits: left, right, centre, LFE, surrounds.
  // LFE comes before the surrounds and so shifts them by one: in mode 7 the left surround is at
  // position 4 with LFE and at 3 without. Channels the mode lacks keep a null pointer.
  void SetupChannelLayout(int acmod, bool lfe) {
    for (uint8_t*& p : params_.channel_out) p = nullptr;
    auto at = [&](int position) { return output_.get() + position * params_.bytes_per_sample; };
    switch (acmod) {
      case 0:  // 1+1: both mono programmes, first as left, second as right
      case 2:
        params_.channel_out[kAc3L] = at(0);
        params_.channel_out[kAc3R] = at(1);
        if (lfe) params_.channel_out[kAc3Lfe] = at(2);
        break;
      case 1:
        params_.channel_out[kAc3C] = at(0);
        if (lfe) params_.channel_out[kAc3Lfe] = at(1);
        break;
      case 3:
        params_.channel_out[kAc3L] = at(0);
        params_.channel_out[kAc3R] = at(1);
        params_.channel_out[kAc3C] = at(2);
        if (lfe) params_.channel_out[kAc3Lfe] = at(3);
        break;
      case 4:
        params_.channel_out[kAc3L] = at(0);
        params_.channel_out[kAc3R] = at(1);
        if (lfe) params_.channel_out[kAc3Lfe] = at(2);
        params_.channel_out[kAc3Ls] = at(lfe ? 3 : 2);
        break;
      case 5:
        params_.channel_out[kAc3L] = at(0);
        params_.channel_out[kAc3R] = at(1);
        params_.channel_out[kAc3C] = at(2);
        if (lfe) params_.channel_out[kAc3Lfe] = at(3);
        params_.channel_out[kAc3Ls] = at(lfe ? 4 : 3);
        break;
      case 6:
        params_.channel_out[kAc3L] = at(0);
        params_.channel_out[kAc3R] = at(1);
        if (lfe) params_.channel_out[kAc3Lfe] = at(2);
        params_.channel_out[kAc3Ls] = at(lfe ? 3 : 2);
        params_.channel_out[kAc3Rs] = at(lfe ? 4 : 3);
        break;
      case 7:
        params_.channel_out[kAc3L] = at(0);
        params_.channel_out[kAc3R] = at(1);
        params_.channel_out[kAc3C] = at(2);
        if (lfe) params_.channel_out[kAc3Lfe] = at(3);
        params_.channel_out[kAc3Ls] = at(lfe ? 4 : 3);
        params_.channel_out[kAc3Rs] = at(lfe ? 5 : 4);
        break;
      default:
        break;
    }
  }

  bool FeedInput() {
    boost::intrusive_ptr<qvstream::ContinuousBufferUnit> unit;
    // The units read at activation go first, which keeps the stream in order.
    if (!replay_.empty()) {
      unit = replay_.front();
      replay_.pop_front();
    } else {
      unit = source_->NextTypedUnit();
    }
    if (!unit) return false;
    params_.input = unit->GetBuffer();
    params_.input_size = static_cast<int32_t>(unit->GetSize());
    if (skip_ > 0) {
      // Skipping may span units: with 10000 bytes to drop and units of 4096, two units vanish
      // whole and the third starts at byte 1808. An exact fit also ends here, so the library is
      // not called with zero bytes.
      if (skip_ >= params_.input_size) {
        skip_ -= params_.input_size;
        return true;
      }
      params_.input += skip_;
      params_.input_size -= skip_;
      skip_ = 0;
    }
    decode_(&params_);
    // The pointer was borrowed from the unit, which may be freed on return.
    params_.input = nullptr;
    params_.input_size = 0;
    return true;
  }

  std::string path_;
  std::unique_ptr<platform::LoadedModule> module_;
  Ac3DecoderParams params_;
  Ac3DecodeFn decode_ = nullptr;
  Ac3UpdateDecoderFn update_ = nullptr;
  Ac3GetStreamInfoFn stream_info_ = nullptr;
  std::atomic<int> compression_mode_{2};
  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  boost::intrusive_ptr<Ac3PcmInfo> format_;
  std::deque<boost::intrusive_ptr<qvstream::ContinuousBufferUnit>> replay_;
  boost::shared_array<uint8_t> output_;
  size_t buffer_size_ = 0;
  bool more_input_ = true;
  bool ended_ = false;
  int32_t skip_ = 0;
  int bit_rate_ = 0;
};

}  // namespace detail

// Does not touch the library; a wrong path shows up at Activate.
boost::intrusive_ptr<Ac3Decoder> Ac3Decoder::CreateInstance(const std::string& library_path) {
  return new detail::Ac3Decoder(library_path);
}

}  // namespace qvdolby
