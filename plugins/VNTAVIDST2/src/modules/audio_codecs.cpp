// The audio encoder catalogue and the PCM-to-anything transform filter.
#include "avidst/audio_codecs.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "avidst/encoder_pins.h"
#include "qvpcm/coder_delay.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace avidst {

using namespace dshow;

// Maps a wave format tag to the libavcodec encoder name that Open looks up. A tag outside the list
// gives an empty name.
std::string EncoderNameOfTag(uint16_t tag) {
  switch (tag) {
    case kTagMsAdpcm:
      return "adpcm_ms";
    case kTagALaw:
      return "pcm_alaw";
    case kTagMuLaw:
      return "pcm_mulaw";
    case kTagImaAdpcm:
      return "adpcm_ima_wav";
    case kTagGsm610:
      return "libgsm_ms";
    case kTagMpegLayer2:
      return "mp2";
    case kTagAc3:
      return "ac3";
  }
  return {};
}

namespace {

// Lists the rates crossed with the channel counts, channels varying fastest. The resulting
// position is the index SetAcmFormat takes: with four rates and mono/stereo, index 5 is the third
// rate in stereo (22050 Hz here). Reordering either list changes what a given index means.
std::vector<AcmFormat> FormatsOf(uint16_t tag, uint16_t bits, std::vector<uint32_t> rates,
                                 std::vector<uint16_t> channels) {
  std::vector<AcmFormat> out;
  for (uint32_t rate : rates)
    for (uint16_t ch : channels) {
      char name[80];
      std::snprintf(name, sizeof name, "%u Hz, %u Bit, %s", rate, bits,
                    ch == 1 ? "Mono" : "Stereo");
      out.push_back({tag, rate, ch, bits, name});
    }
  return out;
}

std::vector<AcmDriver> MakeDrivers() {
  const std::vector<uint32_t> rates = {8000, 11025, 22050, 44100};
  std::vector<AcmDriver> d;
  d.push_back({1,
               "IMA ADPCM",
               "IMA ADPCM Audio CODEC",
               {{kTagPcm, "PCM"}, {kTagImaAdpcm, "IMA ADPCM"}},
               FormatsOf(kTagImaAdpcm, 4, rates, {1, 2})});
  d.push_back({2,
               "MS-ADPCM",
               "Microsoft ADPCM Audio CODEC",
               {{kTagPcm, "PCM"}, {kTagMsAdpcm, "Microsoft ADPCM"}},
               FormatsOf(kTagMsAdpcm, 4, rates, {1, 2})});
  AcmDriver g711{3,
                 "CCITT G.711",
                 "CCITT G.711 A-Law and u-Law CODEC",
                 {{kTagPcm, "PCM"}, {kTagALaw, "CCITT A-Law"}, {kTagMuLaw, "CCITT u-Law"}},
                 FormatsOf(kTagALaw, 8, rates, {1, 2})};
  // The mu-law formats follow the eight A-law ones (four rates, two channel counts), so indexes 0
  // to 7 are A-law and 8 to 15 mu-law. That is why SetAcmFormat compares the tag as well as the
  // index.
  for (AcmFormat& f : FormatsOf(kTagMuLaw, 8, rates, {1, 2})) g711.formats.push_back(f);
  d.push_back(std::move(g711));
  // GSM depends on how libavcodec was built. It comes last with its own id, so the other drivers
  // keep their ids and positions when it is absent.
  if (avcodec_find_encoder_by_name("libgsm_ms"))
    d.push_back({4,
                 "GSM 6.10",
                 "GSM 6.10 Audio CODEC",
                 {{kTagPcm, "PCM"}, {kTagGsm610, "GSM 6.10"}},
                 FormatsOf(kTagGsm610, 0, {8000}, {1})});
  return d;
}

}  // namespace

const std::vector<AcmDriver>& AcmDrivers() {
  // Built on first use and never changed afterwards, so the pointers AcmDriverById returns into
  // this vector stay valid.
  static const std::vector<AcmDriver> drivers = MakeDrivers();
  return drivers;
}

const AcmDriver* AcmDriverById(uint32_t id) {
  for (const AcmDriver& d : AcmDrivers())
    if (d.id == id) return &d;
  return nullptr;
}

const std::vector<DsAudioEncoder>& DsAudioEncoders() {
  static const std::vector<DsAudioEncoder> list = {
      {{0x4F5E1A21, 0x7C3B, 0x4E29, {0x9B, 0x11, 0x5D, 0x2C, 0x3A, 0x8E, 0x60, 0x01}},
       "MPEG Layer-2 Audio Encoder",
       kTagMpegLayer2},
      {{0x4F5E1A21, 0x7C3B, 0x4E29, {0x9B, 0x11, 0x5D, 0x2C, 0x3A, 0x8E, 0x60, 0x02}},
       "AC-3 Audio Encoder",
       kTagAc3},
  };
  return list;
}

namespace {

class EncoderFilter;

// The PCM side of the encoder. Accepting a media type here also opens the encoder, because the
// output pin's type is read from the open codec context.
class EncInPin : public BaseInputPin {
 public:
  EncInPin(EncoderFilter* f, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const MediaType* mt) override;
  HRESULT GetMediaType(int position, MediaType* mt) override;
  HRESULT Receive(MediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  EncoderFilter* flt_;
};

class EncOutPin : public BaseOutputPin {
 public:
  EncOutPin(EncoderFilter* f, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const MediaType* mt) override;
  HRESULT GetMediaType(int position, MediaType* mt) override;
  HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) override;

 private:
  EncoderFilter* flt_;
};

// One class serves two kinds of filter. A plain encoder has its tag from the constructor and takes
// any rate that coder supports; an ACM wrapper accepts no input until SetAcmFormat has fixed tag,
// rate and channels. PCM collects in pending_, is cut into codec frames by Encode, and leaves as
// one media sample per packet from EncodeFrame.
class EncoderFilter : public BaseFilter, public IAcmWrapperConfig {
 public:
  EncoderFilter(uint16_t tag, bool acm) : tag_(tag), acm_(acm) {
    in_ = new EncInPin(this, &lock_);
    out_ = new EncOutPin(this, &lock_);
  }
  ~EncoderFilter() override { Close(); }
  int GetPinCount() override { return 2; }
  BasePin* GetPin(int n) override {
    return n == 0 ? static_cast<BasePin*>(in_.get()) : n == 1 ? out_.get() : nullptr;
  }
  HRESULT SetAcmFormat(uint32_t driver_id, uint32_t format_tag, uint32_t index) override {
    const AcmDriver* d = AcmDriverById(driver_id);
    // All three values must agree: driver 3 with index 8 is accepted with the mu-law tag and
    // refused with the A-law one.
    if (!d || index >= d->formats.size() || d->formats[index].tag != format_tag)
      return E_INVALIDARG;
    std::lock_guard lock(lock_);
    // The connected input was checked against the old format and the encoder opened for it, so the
    // format may change only while the input is unconnected.
    if (in_->IsConnected()) return VFW_E_ALREADY_CONNECTED;
    tag_ = static_cast<uint16_t>(format_tag);
    fixed_rate_ = d->formats[index].rate;
    fixed_channels_ = d->formats[index].channels;
    configured_ = true;
    return S_OK;
  }
  // IAcmWrapperConfig brings IUnknown's methods in as well. Forwarding them to BaseFilter makes a
  // reference taken through either interface count on the same object.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    return BaseFilter::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return BaseFilter::AddRef(); }
  uint32_t Release() override { return BaseFilter::Release(); }

  // Input: 16-bit PCM (8-bit too, widened) at the format's rate and channels (any for a free
  // encoder).
  bool Accepts(const WAVEFORMATEX& w) const {
    if (w.wFormatTag != WAVE_FORMAT_PCM || (w.wBitsPerSample != 16 && w.wBitsPerSample != 8) ||
        w.nChannels == 0 || w.nChannels > 2 || w.nSamplesPerSec == 0)
      return false;
    // The wrapper does not resample or remix: the input must have exactly the rate and channel
    // count of the chosen format.
    if (acm_ && (!configured_ || w.nSamplesPerSec != fixed_rate_ || w.nChannels != fixed_channels_))
      return false;
    // Layer II takes three full rates and their halves; 11025 Hz, for example, is refused before
    // an encoder is opened.
    if (tag_ == kTagMpegLayer2 &&
        !(w.nSamplesPerSec == 32000 || w.nSamplesPerSec == 44100 || w.nSamplesPerSec == 48000 ||
          w.nSamplesPerSec == 16000 || w.nSamplesPerSec == 22050 || w.nSamplesPerSec == 24000))
      return false;
    if (tag_ == kTagAc3 &&
        !(w.nSamplesPerSec == 32000 || w.nSamplesPerSec == 44100 || w.nSamplesPerSec == 48000))
      return false;
    return true;
  }
  // Opens the encoder for the connected input; the output format comes from it.
  HRESULT Open(const WAVEFORMATEX& w) {
    // Starts from nothing: PCM left from an earlier opening must not run into the new stream.
    Close();
    const AVCodec* codec = avcodec_find_encoder_by_name(EncoderNameOfTag(tag_).c_str());
    if (!codec) return HRESULT_MOD_NOT_FOUND;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return E_OUTOFMEMORY;
    ctx_->sample_rate = static_cast<int>(w.nSamplesPerSec);
    av_channel_layout_default(&ctx_->ch_layout, w.nChannels);
    // Takes the first sample format the encoder lists. EncodeFrame converts to interleaved 16-bit,
    // planar 16-bit and planar float, and fails for others.
    ctx_->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    // The half rates of Layer II go to 160 kbit/s at most.
    const bool half = w.nSamplesPerSec < 32000;
    if (tag_ == kTagMpegLayer2)
      ctx_->bit_rate = w.nChannels == 1 ? (half ? 64000 : 96000) : (half ? 128000 : 192000);
    if (tag_ == kTagAc3) ctx_->bit_rate = w.nChannels == 1 ? 96000 : 192000;
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      // Drops the half-made context, so IsOpen does not report an encoder that never opened.
      Close();
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    in_format_ = w;
    // Encoders without a fixed frame size, such as the G.711 ones, report 0; they are fed 1024
    // sample frames at a time.
    frame_size_ = ctx_->frame_size > 0 ? ctx_->frame_size : 1024;
    // A decoder hands out the coder's delay before the first sample; nothing in the file says
    // so, so those samples are not coded and the sound stays on its pictures.
    lead_ = qvpcm::CoderDelay(tag_ == kTagMpegLayer2 ? qvpcm::SoundCoder::kMpegLayer2
                              : tag_ == kTagAc3      ? qvpcm::SoundCoder::kAc3
                                                     : qvpcm::SoundCoder::kPcm);
    return S_OK;
  }
  // May be called repeatedly: freeing the context also nulls ctx_. Resetting done_ makes
  // timestamps start from zero at the next opening.
  void Close() {
    if (ctx_) avcodec_free_context(&ctx_);
    pending_.clear();
    done_ = 0;
  }
  bool IsOpen() const { return ctx_ != nullptr; }
  // Needs an open encoder, since ctx_ is read without a test; callers ask IsOpen first.
  void OutputType(MediaType* mt) const {
    *mt = MediaType();
    mt->majortype = MEDIATYPE_Audio;
    mt->subtype = tag_ == kTagMpegLayer2 ? MEDIASUBTYPE_MPEG1AudioPayload : FourccSubtype(tag_);
    mt->formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEX w{};
    w.wFormatTag = tag_;
    w.nChannels = static_cast<uint16_t>(ctx_->ch_layout.nb_channels);
    w.nSamplesPerSec = static_cast<uint32_t>(ctx_->sample_rate);
    w.nBlockAlign = static_cast<uint16_t>(ctx_->block_align > 0 ? ctx_->block_align : 1);
    w.wBitsPerSample = static_cast<uint16_t>(ctx_->bits_per_coded_sample);
    // The ADPCM encoders leave the context's default bit rate; readers time the sound by this
    // rate, so it is what the blocks hold: block_align bytes for every frame_size samples.
    const bool adpcm = tag_ == kTagImaAdpcm || tag_ == kTagMsAdpcm;
    // At 44100 Hz, blocks of 1024 bytes holding 2041 samples give 44100 * 1024 / 2041 = 22125
    // bytes a second. Other coders use their bit rate, so 192000 bit/s gives 24000, or else sample
    // rate times block size.
    if (adpcm && ctx_->block_align > 0 && ctx_->frame_size > 0)
      w.nAvgBytesPerSec =
          static_cast<uint32_t>(int64_t{ctx_->sample_rate} * ctx_->block_align / ctx_->frame_size);
    else
      w.nAvgBytesPerSec = ctx_->bit_rate > 0 ? static_cast<uint32_t>(ctx_->bit_rate / 8)
                                             : w.nSamplesPerSec * w.nBlockAlign;
    // The coder's extradata goes straight behind the header and cbSize gives its length.
    // AviMux::OpenFileLocked reads it back from that same place for the stream header.
    w.cbSize = static_cast<uint16_t>(std::max(0, ctx_->extradata_size));
    const auto* b = reinterpret_cast<const uint8_t*>(&w);
    mt->format.assign(b, b + sizeof w);
    if (ctx_->extradata_size > 0)
      mt->format.insert(mt->format.end(), ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
    mt->lSampleSize = 0;
  }
  // Encodes the bytes of PCM (null: flush) and delivers every packet.
  HRESULT Encode(const uint8_t* data, size_t size) {
    if (!ctx_) return VFW_E_NOT_CONNECTED;
    // Two different sizes: block is a sample frame in pending_, always 16-bit, while width is one
    // sample of the input, which may be 8-bit.
    const size_t block = size_t(2) * in_format_.nChannels;
    const size_t width = in_format_.wBitsPerSample == 8 ? 1 : 2;
    // Drops the lead from the front, over several calls if need be. With 481 sample frames to
    // skip, a 4096-byte buffer of 16-bit stereo holds 1024, so 1924 bytes go and 543 sample frames
    // remain.
    if (data && lead_ > 0) {
      const size_t skip = std::min(size / (width * in_format_.nChannels), size_t(lead_));
      lead_ -= int(skip);
      data += skip * width * in_format_.nChannels;
      size -= skip * width * in_format_.nChannels;
    }
    if (data && in_format_.wBitsPerSample == 8) {
      // Unsigned 8-bit samples, widened to the encoder's signed 16 bits.
      const size_t whole = size - size % in_format_.nChannels;
      for (size_t i = 0; i < whole; ++i) {
        // Silence at 128 becomes 0, 255 becomes 32512 and 0 becomes -32768. The low byte is stored
        // first, the order EncodeFrame reads as int16_t on a little-endian machine.
        const auto v = static_cast<uint16_t>((int(data[i]) - 128) * 256);
        pending_.push_back(uint8_t(v & 0xFF));
        pending_.push_back(uint8_t(v >> 8));
      }
    } else if (data) {
      // Bytes short of a whole sample frame are left out, or the channels would swap from there
      // on: 10 bytes of 16-bit stereo keep 8.
      pending_.insert(pending_.end(), data, data + size - size % block);
    }
    const size_t need = size_t(frame_size_) * block;
    HRESULT hr = S_OK;
    // With data, whole codec frames are taken and the remainder waits for the next call; 1152
    // stereo sample frames need 4608 bytes. On a flush the loop goes on until nothing is pending.
    while (SUCCEEDED(hr) && (pending_.size() >= need || (!data && !pending_.empty()))) {
      // The last frame of an encoder with a fixed frame size is padded with silence.
      const bool variable = ctx_->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
      size_t take = std::min(need, pending_.size());
      size_t frames = take / block;
      if (take < need && !variable) {
        pending_.resize(need, 0);
        take = need;
        frames = size_t(frame_size_);
      }
      hr = EncodeFrame(pending_.data(), frames);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(take));
    }
    // A null frame tells the encoder that the input is over and brings out the packets it still
    // holds. It takes no more frames after that, so a new run has to open it again.
    if (!data && SUCCEEDED(hr)) hr = EncodeFrame(nullptr, 0);
    return hr;
  }
  HRESULT EncodeFrame(const uint8_t* data, size_t frames);

  uint16_t tag_;
  bool acm_;
  bool configured_ = false;
  uint32_t fixed_rate_ = 0;
  uint16_t fixed_channels_ = 0;
  ComPtr<EncInPin> in_;
  ComPtr<EncOutPin> out_;
  // Null while no encoder is open; Encode then answers VFW_E_NOT_CONNECTED.
  AVCodecContext* ctx_ = nullptr;
  WAVEFORMATEX in_format_{};
  int frame_size_ = 1024;
  int lead_ = 0;  // sample frames still to skip
  // Interleaved 16-bit PCM not yet encoded; after a successful call with data it holds less than
  // one codec frame.
  std::vector<uint8_t> pending_;
  // Sample frames handed to the encoder since it was opened, which is also the timestamp of the
  // next frame.
  int64_t done_ = 0;
  bool failed_ = false;

 protected:
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    // Only a wrapper shows the configuration interface; a plain encoder passes the request on to
    // BaseFilter, so its format cannot be set this way.
    if (acm_ && iid == IID_IAcmWrapperConfig) {
      *out = static_cast<IAcmWrapperConfig*>(this);
      AddRef();
      return S_OK;
    }
    return BaseFilter::NonDelegatingQueryInterface(iid, out);
  }
};

// Codes one frame of interleaved 16-bit PCM, or drains the encoder when data is null, and delivers
// the packets that come out. The caller ensures that data holds the given number of sample frames.
HRESULT EncoderFilter::EncodeFrame(const uint8_t* data, size_t frames) {
  AVFrame* frame = nullptr;
  if (data) {
    frame = av_frame_alloc();
    if (!frame) return E_OUTOFMEMORY;
    frame->nb_samples = static_cast<int>(frames);
    frame->format = ctx_->sample_fmt;
    frame->sample_rate = ctx_->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &ctx_->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) {
      av_frame_free(&frame);
      return E_OUTOFMEMORY;
    }
    const int ch = ctx_->ch_layout.nb_channels;
    const auto* in = reinterpret_cast<const int16_t*>(data);
    if (ctx_->sample_fmt == AV_SAMPLE_FMT_S16) {
      std::memcpy(frame->data[0], data, frames * 2 * size_t(ch));
    } else if (ctx_->sample_fmt == AV_SAMPLE_FMT_S16P) {
      for (int c = 0; c < ch; ++c)
        for (size_t i = 0; i < frames; ++i)
          reinterpret_cast<int16_t*>(frame->data[c])[i] = in[i * ch + c];
    } else if (ctx_->sample_fmt == AV_SAMPLE_FMT_FLTP) {
      // Planar float wants one array per channel within -1 to 1: -32768 becomes -1.0 and 16384
      // becomes 0.5.
      for (int c = 0; c < ch; ++c)
        for (size_t i = 0; i < frames; ++i)
          reinterpret_cast<float*>(frame->data[c])[i] = in[i * ch + c] / 32768.0f;
    } else {
      av_frame_free(&frame);
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    frame->pts = done_;
    done_ += int64_t(frames);
  }
  int r = avcodec_send_frame(ctx_, frame);
  av_frame_free(&frame);
  // An encoder already drained answers a further flush with end-of-file, which is no failure here.
  if (r < 0 && r != AVERROR_EOF) return E_FAIL;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  const int64_t rate = ctx_->sample_rate;
  // One input frame may give no packet or several, so packets are read until the encoder has none
  // ready.
  while (SUCCEEDED(hr) && (r = avcodec_receive_packet(ctx_, pkt)) >= 0) {
    MediaSample* s = nullptr;
    hr = out_->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (SUCCEEDED(hr) && s) {
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      if (pkt->size > s->GetSize()) {
        hr = E_FAIL;  // never cut a packet short
      } else {
        std::memcpy(p, pkt->data, size_t(pkt->size));
        s->SetActualDataLength(pkt->size);
        // Encoders that count their own delay stamp the first packets before zero; those times are
        // raised to 0.
        const int64_t pts = pkt->pts == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(0, pkt->pts);
        // Converts sample counts to 100 ns units. At 44100 Hz a packet at 1152 lasting 1152 runs
        // from 261224 to 522448.
        s->SetTime(pts * 10000000 / rate, (pts + pkt->duration) * 10000000 / rate);
        s->SetSyncPoint(true);
        hr = out_->Deliver(s);
      }
      s->Release();
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return hr;
}

EncInPin::EncInPin(EncoderFilter* f, std::recursive_mutex* lock)
    : BaseInputPin(f, lock, u"PCM in"), flt_(f) {}

// A check has a side effect: a type that passes Accepts replaces the encoder that was open. A type
// refused earlier leaves it alone.
HRESULT EncInPin::CheckMediaType(const MediaType* mt) {
  if (!mt || !mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_PCM)) return S_FALSE;
  const WAVEFORMATEX* w = WaveFormatOf(*mt);
  if (!w || !flt_->Accepts(*w)) return S_FALSE;
  // The encoder must open with it: the output type follows from the open encoder.
  return flt_->Open(*w) == S_OK ? S_OK : S_FALSE;
}

// Proposes nothing; the upstream pin has to offer a PCM type.
HRESULT EncInPin::GetMediaType(int, MediaType*) {
  return VFW_S_NO_MORE_ITEMS;
}

// Opens the encoder anew for each run, because a flushed one takes no more input and the lead must
// be skipped again. An unconnected pin is no error.
HRESULT EncInPin::Active() {
  flt_->failed_ = false;
  MediaType mt;
  if (ConnectionMediaType(&mt) == S_OK)
    if (const WAVEFORMATEX* w = WaveFormatOf(mt)) return flt_->Open(*w);
  return S_OK;
}

HRESULT EncInPin::Inactive() {
  return BaseInputPin::Inactive();
}

HRESULT EncInPin::Receive(MediaSample* sample) {
  // Samples and the end of the stream take the same lock, so a flush cannot overtake a sample
  // still being encoded.
  std::lock_guard lock(*lock_);
  return EncodeSample(flt_, sample);
}

HRESULT EncInPin::EndOfStream() {
  std::lock_guard lock(*lock_);
  return FlushEncoder(flt_);
}

EncOutPin::EncOutPin(EncoderFilter* f, std::recursive_mutex* lock)
    : BaseOutputPin(f, lock, u"encoded out"), flt_(f) {}

HRESULT EncOutPin::CheckMediaType(const MediaType* mt) {
  return CheckEncodedType(flt_, mt);
}

HRESULT EncOutPin::GetMediaType(int position, MediaType* mt) {
  return EncodedType(flt_, position, mt);
}

HRESULT EncOutPin::DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) {
  if (!a || !request) return E_POINTER;
  request->cBuffers = 8;
  // One buffer must hold a whole packet, since EncodeFrame fails rather than split it; 256 KiB
  // leaves ample room for audio frames.
  request->cbBuffer = 256 * 1024;
  request->cbAlign = 1;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual;
  return a->SetProperties(*request, &actual);
}

}  // namespace

// Null when memory runs out. For a wrapper the tag is provisional, as SetAcmFormat replaces it.
IUnknown* CreateAudioEncoderFilter(uint16_t tag, bool acm_wrapper) {
  auto* f = new (std::nothrow) EncoderFilter(tag, acm_wrapper);
  return f ? static_cast<BaseFilter*>(f) : nullptr;
}

}  // namespace avidst
