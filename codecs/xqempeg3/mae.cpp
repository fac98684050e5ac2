// MPEG-1 Layer II encoding over libtwolame, which codes the header bits the DVD settings ask
// for (CRC, copyright, original, emphasis). One encode call pulls one frame of PCM through the
// caller's supply and hands out one frame; a short last block is padded with silence to a
// whole frame so its samples are not lost.
#include <twolame.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "qvmpeg/xqempeg_abi.h"

using qvmpeg::XqempegEncoderInstance;
using qvmpeg::XqempegMaeParam;

namespace {

constexpr int kFrame = TWOLAME_SAMPLES_PER_FRAME;
constexpr int32_t kFinished = static_cast<int32_t>(qvmpeg::kXqempegEncoderFinished);

// Error codes of the initialiser.
constexpr int32_t kErrorRecord = 1;       // no record, unknown id or no supply
constexpr int32_t kErrorUnsupported = 2;  // a setting Layer II cannot code
constexpr int32_t kErrorEncoder = 3;      // the encoder refused its settings

struct MaeRun {
  XqempegEncoderInstance head;  // first: the run's address is the instance's
  qvmpeg::XqempegPcmSupply supply = nullptr;
  twolame_options* options = nullptr;
  int channels = 2;
  int64_t frames_out = 0;  // sample frames coded so far, for the times
  int32_t sample_rate = 0;
  std::vector<int16_t> pcm;
  std::vector<uint8_t> out;
};

// The MPEG-1 Layer II rate table and the rates each channel count may use.
bool RateAllowed(int32_t bit_rate, int channels) {
  switch (bit_rate / 1000) {
    case 64:
    case 96:
    case 112:
    case 128:
    case 160:
    case 192:
      return bit_rate % 1000 == 0;
    case 32:
    case 48:
    case 56:
    case 80:
      return bit_rate % 1000 == 0 && channels == 1;
    case 224:
    case 256:
    case 320:
    case 384:
      return bit_rate % 1000 == 0 && channels == 2;
    default:
      return false;
  }
}

bool Supported(const XqempegMaeParam& p, int* channels) {
  if (p.bytes_per_sample != 2) return false;
  if (p.sample_rate != 32000 && p.sample_rate != 44100 && p.sample_rate != 48000) return false;
  if (p.mode < 0 || p.mode > 3) return false;
  if (p.emphasis != 0 && p.emphasis != 1 && p.emphasis != 3) return false;
  switch (p.channel_code) {
    case qvmpeg::kXqempegMaeSingleChannel:
      *channels = 1;
      return p.mode == 3 && RateAllowed(p.bit_rate, 1);
    case qvmpeg::kXqempegMaeDualChannel:
    case qvmpeg::kXqempegMaeStereo:
      *channels = 2;
      return p.mode != 3 && RateAllowed(p.bit_rate, 2);
    default:
      return false;
  }
}

twolame_options* OpenEncoder(const XqempegMaeParam& p, int channels) {
  twolame_options* o = twolame_init();
  if (!o) return nullptr;
  static const TWOLAME_MPEG_mode kModes[4] = {TWOLAME_STEREO, TWOLAME_JOINT_STEREO,
                                              TWOLAME_DUAL_CHANNEL, TWOLAME_MONO};
  bool ok =
      twolame_set_version(o, TWOLAME_MPEG1) == 0 && twolame_set_num_channels(o, channels) == 0 &&
      twolame_set_in_samplerate(o, p.sample_rate) == 0 &&
      twolame_set_out_samplerate(o, p.sample_rate) == 0 &&
      twolame_set_bitrate(o, p.bit_rate / 1000) == 0 && twolame_set_mode(o, kModes[p.mode]) == 0 &&
      twolame_set_error_protection(o, p.error_protection ? 1 : 0) == 0 &&
      twolame_set_copyright(o, p.copyright ? 1 : 0) == 0 &&
      twolame_set_original(o, p.original ? 1 : 0) == 0 &&
      twolame_set_emphasis(o, static_cast<TWOLAME_Emphasis>(p.emphasis)) == 0 &&
      twolame_set_padding(o, TWOLAME_PAD_NO) == 0;
  ok = ok && twolame_init_params(o) == 0;
  if (ok) return o;
  // twolame_close frees but does not clear the caller's pointer in every version.
  twolame_close(&o);
  return nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* xqempeg_mae_initialize(void* argument) {
  auto* run = new (std::nothrow) MaeRun;
  if (!run) return nullptr;
  const auto* p = static_cast<const XqempegMaeParam*>(argument);
  int channels = 2;
  if (!p || p->record_id != qvmpeg::kXqempegMaeRecordId || !p->supply) {
    run->head.error_code = kErrorRecord;
  } else if (!Supported(*p, &channels)) {
    run->head.error_code = kErrorUnsupported;
  } else if (!(run->options = OpenEncoder(*p, channels))) {
    run->head.error_code = kErrorEncoder;
  }
  if (run->head.error_code) {
    run->head.status_flags = kFinished;
    return run;
  }
  run->supply = p->supply;
  run->channels = channels;
  run->sample_rate = p->sample_rate;
  run->head.frames_per_call = kFrame;
  run->pcm.resize(size_t{kFrame} * channels);
  // Larger than any Layer II frame (384 kbit/s at 32 kHz is 1728 bytes).
  run->out.resize(16384);
  return run;
}

__attribute__((visibility("default"))) void* xqempeg_mae_encode(void* argument) {
  auto* run = static_cast<MaeRun*>(argument);
  if (!run) return nullptr;
  XqempegEncoderInstance& h = run->head;
  h.output_data = nullptr;
  h.output_size = 0;
  if (h.status_flags < 0 || !run->options) return run;
  h.frames_per_call = kFrame;
  // The supply may throw; nothing of the run changes before it returns.
  const int32_t got = run->supply(&h, run->pcm.data());
  if (got <= 0) {
    h.status_flags |= kFinished;
    return run;
  }
  const int n = got > kFrame ? kFrame : got;
  if (n < kFrame) {
    std::memset(run->pcm.data() + size_t(n) * run->channels, 0,
                size_t(kFrame - n) * run->channels * sizeof(int16_t));
  }
  const int bytes = twolame_encode_buffer_interleaved(
      run->options, run->pcm.data(), kFrame, run->out.data(), static_cast<int>(run->out.size()));
  if (bytes < 0) {
    h.error_code = kErrorEncoder;
    h.status_flags |= kFinished;
    return run;
  }
  h.pts = run->frames_out * 27000000 / run->sample_rate;
  run->frames_out += kFrame;
  h.output_data = run->out.data();
  h.output_size = static_cast<uint32_t>(bytes);
  return run;
}

__attribute__((visibility("default"))) void* xqempeg_mae_deinitialize(void* argument) {
  auto* run = static_cast<MaeRun*>(argument);
  if (!run) return nullptr;
  if (run->options) twolame_close(&run->options);
  run->options = nullptr;
  delete run;
  return nullptr;
}

}  // extern "C"
