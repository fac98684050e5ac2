// The Layer III encoder kit over LAME. LAME takes whole sample frames of interleaved 16-bit
// PCM and returns coded bytes; it refuses to write more than the caller's buffer holds, so the
// kit codes a few frames per call into a buffer of its own and hands the bytes out from there.
#include "qvmp3/mp3_kit.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qvmp3::kit {

struct Encoder {
  int32_t in_rate = 0;
  int32_t in_channels = 0;
  int32_t quality = 2;
  OutputFormat output;
  Options options;
  lame_global_flags* lame = nullptr;
  bool ready = false;    // ApplyOptions configured the coder
  bool flushed = false;  // the coder's last frames are out
  std::vector<uint8_t> pending;
  size_t pending_at = 0;
  std::vector<int16_t> pcm;
};

namespace {

// A Layer III decoder's own delay (its synthesis filter bank), in samples per channel. The
// delay the kit reports is the coder's plus this one: skipping that many input samples makes
// a decoded sample line up with the input sample of the same index.
constexpr int kDecoderDelay = 529;

// Frames coded per call: enough to keep the coder busy, few enough that the bytes of one call
// stay far below the 8192 the elements take at a time.
constexpr int kFramesPerCall = 4;

bool IsMpeg1Rate(int32_t rate) {
  return rate == 32000 || rate == 44100 || rate == 48000;
}
bool IsMpeg2Rate(int32_t rate) {
  return rate == 16000 || rate == 22050 || rate == 24000;
}

// The coder's effort for the quality code: 0 fast, 1 high, 2 best.
int LameQuality(int32_t quality) {
  return quality >= 2 ? 2 : quality == 1 ? 5 : 7;
}

// The bit rates offered per MPEG version and channel count, in kbit/s.
const int kMpeg1Mono[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160};
const int kMpeg1Stereo[] = {80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kMpeg2Mono[] = {16, 24, 32, 40, 48, 56, 64, 80, 96};
const int kMpeg2Stereo[] = {40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

lame_global_flags* NewCoder(const Encoder& e) {
  lame_global_flags* gf = lame_init();
  if (!gf) return nullptr;
  lame_set_in_samplerate(gf, e.in_rate);
  lame_set_num_channels(gf, e.in_channels);
  lame_set_quality(gf, LameQuality(e.quality));
  // A plain run of frames: no information frame in front, no tags.
  lame_set_bWriteVbrTag(gf, 0);
  lame_set_write_id3tag_automatic(gf, 0);
  return gf;
}

void Configure(lame_global_flags* gf, const Encoder& e) {
  const OutputFormat& out = e.output;
  const Options& o = e.options;
  lame_set_out_samplerate(gf, out.sample_rate ? out.sample_rate : e.in_rate);
  const int32_t channels = out.channels ? out.channels : e.in_channels;
  MPEG_mode mode = MONO;
  if (channels == 2) mode = o.dual_mono ? DUAL_CHANNEL : o.joint_stereo ? JOINT_STEREO : STEREO;
  lame_set_mode(gf, mode);
  if (o.vbr_quality > 0) {
    lame_set_VBR(gf, vbr_default);
    const int q = std::clamp<int32_t>(o.vbr_quality, 1, 100);
    lame_set_VBR_quality(gf, static_cast<float>((100 - q) * 9.999 / 99.0));
    if (out.bit_rate > 0) lame_set_VBR_max_bitrate_kbps(gf, out.bit_rate / 1000);
  } else {
    lame_set_VBR(gf, vbr_off);
    if (out.bit_rate > 0) lame_set_brate(gf, out.bit_rate / 1000);
  }
  lame_set_extension(gf, o.private_bit ? 1 : 0);
  lame_set_copyright(gf, o.copyright_bit ? 1 : 0);
  lame_set_original(gf, o.original_bit ? 1 : 0);
}

// Bytes LAME may write for n sample frames (its own bound).
size_t WorstCase(size_t n) {
  return n + n / 4 + 7200;
}

}  // namespace

const char* CoderName() {
  static const std::string name = std::string("LAME") + get_lame_short_version();
  return name.c_str();
}

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

Handle Open(int32_t sample_rate, int32_t channels, int32_t quality) {
  if (!IsMpeg1Rate(sample_rate) && !IsMpeg2Rate(sample_rate)) return nullptr;
  if (channels != 1 && channels != 2) return nullptr;
  auto* e = new (std::nothrow) Encoder;
  if (!e) return nullptr;
  e->in_rate = sample_rate;
  e->in_channels = channels;
  e->quality = quality;
  e->lame = NewCoder(*e);
  if (!e->lame) {
    delete e;
    return nullptr;
  }
  return e;
}

void Close(Handle e) {
  if (!e) return;
  if (e->lame) lame_close(e->lame);
  delete e;
}

int SetOutputFormat(Handle e, const OutputFormat& format) {
  if (!e) return -1;
  e->output = format;
  return 0;
}

Options* GetOptions(Handle e) {
  return e ? &e->options : nullptr;
}

int ApplyOptions(Handle e, Options* options) {
  if (!e || !options) return -1;
  e->options = *options;
  if (e->ready) {
    // The coder is configured once; a second call starts over.
    lame_close(e->lame);
    e->lame = NewCoder(*e);
    e->ready = false;
    if (!e->lame) return -1;
  }
  Configure(e->lame, *e);
  int result = 0;
  if (lame_init_params(e->lame) < 0) {
    // Refused: the coder's defaults for the input.
    result = -1;
    lame_close(e->lame);
    e->lame = NewCoder(*e);
    if (!e->lame || lame_init_params(e->lame) < 0) return -1;
  }
  e->ready = true;
  e->flushed = false;
  e->pending.clear();
  e->pending_at = 0;
  options->delay = lame_get_encoder_delay(e->lame) + kDecoderDelay;
  e->options.delay = options->delay;
  return result;
}

int Encode(Handle e, const uint8_t* in, uint32_t in_bytes, uint32_t* consumed, uint8_t* out,
           uint32_t out_size, void*, void*) {
  if (consumed) *consumed = 0;
  if (!e || !e->ready || !consumed || (in_bytes && !in) || (out_size && !out)) return -1;
  if (e->pending_at >= e->pending.size()) {
    e->pending.clear();
    e->pending_at = 0;
    const uint32_t block = 2u * static_cast<uint32_t>(e->in_channels);
    if (in_bytes == 0) {
      if (!e->flushed) {
        e->flushed = true;
        e->pending.resize(WorstCase(0) + 2 * 1152);
        const int n =
            lame_encode_flush(e->lame, e->pending.data(), static_cast<int>(e->pending.size()));
        if (n < 0) return -1;
        e->pending.resize(static_cast<size_t>(n));
      }
    } else if (e->flushed) {
      return -1;  // nothing can follow the flush
    } else if (in_bytes < block) {
      *consumed = in_bytes;  // a cut sample frame at the very end: nothing to code
    } else {
      const int frame = lame_get_framesize(e->lame);
      const uint32_t most = static_cast<uint32_t>(kFramesPerCall * (frame > 0 ? frame : 1152));
      const uint32_t samples = std::min(in_bytes / block, most);
      e->pcm.resize(size_t{samples} * e->in_channels);
      std::memcpy(e->pcm.data(), in, size_t{samples} * block);
      e->pending.resize(WorstCase(samples));
      // LAME's interleaved call always reads sample pairs: one channel goes in on its own.
      const int n =
          e->in_channels == 2
              ? lame_encode_buffer_interleaved(e->lame, e->pcm.data(), static_cast<int>(samples),
                                               e->pending.data(),
                                               static_cast<int>(e->pending.size()))
              : lame_encode_buffer(e->lame, e->pcm.data(), nullptr, static_cast<int>(samples),
                                   e->pending.data(), static_cast<int>(e->pending.size()));
      if (n < 0) {
        e->pending.clear();
        return -1;
      }
      e->pending.resize(static_cast<size_t>(n));
      *consumed = samples * block;
    }
  }
  const size_t n = std::min<size_t>(e->pending.size() - e->pending_at, out_size);
  if (n) std::memcpy(out, e->pending.data() + e->pending_at, n);
  e->pending_at += n;
  return static_cast<int>(n);
}

int ListConfigurations(Handle e, Configuration* out) {
  if (!e || !out) return 0;
  const bool mpeg1 = IsMpeg1Rate(e->in_rate);
  const int* rates;
  size_t count;
  if (mpeg1) {
    rates = e->in_channels == 1 ? kMpeg1Mono : kMpeg1Stereo;
    count = e->in_channels == 1 ? std::size(kMpeg1Mono) : std::size(kMpeg1Stereo);
  } else {
    rates = e->in_channels == 1 ? kMpeg2Mono : kMpeg2Stereo;
    count = e->in_channels == 1 ? std::size(kMpeg2Mono) : std::size(kMpeg2Stereo);
  }
  int n = 0;
  for (size_t i = 0; i < count && n < kMaxConfigurations; ++i)
    out[n++] = {e->in_rate, e->in_channels, rates[i] * 1000};
  return n;
}

}  // namespace qvmp3::kit
