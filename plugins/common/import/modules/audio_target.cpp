// Audio sink: one host sample per PCM unit, channels mapped one to one (extra host channels
// silent, extra source channels dropped), 32-bit containers cut to 16 bits when asked.
#include "tpiimport/audio_target.h"

#include <cstring>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "tpi/plugin.h"

namespace tpiimport {

namespace {
constexpr const char* kSource = "src\\audio_target";
}

// Both arguments may be null: without a lead-in the sample times count from 0, and without timing
// settings no free-run delay is added.
boost::intrusive_ptr<AudioTarget> AudioTarget::CreateInstance(const ImportTiming* timing,
                                                              const AudioLeadInPtr& lead) {
  return qvstream::AdoptNew(new detail::AudioTarget(timing, lead));
}

namespace detail {

void AudioTarget::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

// The settings are read at activation, so a change made while samples flow takes effect at the
// next one. The start is in 27 MHz ticks: no lead-in and a free-run offset of 40 ms give 40 *
// 27000 = 1080000.
void AudioTarget::Activate() {
  start_time_ = lead_ ? lead_->GetLeadIn() : 0;
  total_ = 0;
  ended_ = false;
  // A positive free-run offset delays the audio; a negative one delays the video instead.
  if (timing_ && timing_->GetTimingMode() == kTimingFreeRun && timing_->GetTimingOffset() > 0)
    start_time_ += int64_t{timing_->GetTimingOffset()} * kTicksPerMs;
}

bool AudioTarget::NextSample(TPISample** sample, bool allocate) {
  if (ended_ || !source_) return false;
  qvpcm::IlvPcmUnitPtr unit;
  // An empty unit does not mean the end of the stream; it is passed over, and a null unit alone
  // ends the branch.
  do {
    unit = source_->NextTypedUnit();
  } while (unit && unit->GetSampleCount() == 0);
  if (!unit) {
    // Latched, so later calls return false without asking the source again until the next
    // activation.
    ended_ = true;
    return false;
  }
  qvpcm::PcmInfoPtr info;
  unit->GetInfo(info);
  if (!info)
    throw qverror::InvalidStreamException("[AudioTarget::NextSample] PCM unit without format.",
                                          kSource, 60);
  const int64_t n = unit->GetSampleCount();
  // The allocation below is made from this record, so the count must be raised first. This step
  // does not lower it again: after units of 1920 and 1024 samples it is still at least 1920.
  if (format_ && n > int64_t{format_->audio.sample_count}) {
    format_->audio.sample_count = static_cast<uint32_t>(n);
    format_->audio.flags |= TPI_AF_SAMPLE_COUNT;
  }
  if (allocate) {
    *sample = nullptr;
    CTPIPlugin* plugin = CTPIPlugin::Get();
    if (!format_ || !plugin || !plugin->AllocateSample(format_, sample) || !*sample) return false;
  }
  TPISample* s = sample ? *sample : nullptr;
  TPISampleBuffer* b = s ? s->GetBuffer() : nullptr;
  if (!b || !b->audio_data) return false;

  const int32_t rate = info->GetSampleRate();
  const int64_t c = info->GetChannels();
  const int64_t h = b->channels;
  const int64_t bits = b->bits_per_sample;
  const int64_t container = info->GetContainerSize();
  // A host buffer that does not match the stream is an error of the conversion, not its end.
  if (rate <= 0 || int64_t{b->capacity} < n || int64_t{b->sample_rate} != rate)
    throw qverror::InvalidStreamParamException(
        "sample_rate", platform::Format("%d", rate), platform::Format("%u", b->sample_rate),
        platform::Format("[AudioTarget::NextSample] the host buffer (%u samples at %u Hz) does "
                         "not take %lld samples at %d Hz.",
                         b->capacity, b->sample_rate, static_cast<long long>(n), rate),
        kSource, 85);
  int64_t out_size = 0;
  // Host samples of 20 and 24 bits take over the whole 4-byte container; narrowing happens just
  // for 16 bits from 4 bytes.
  if (bits == 16 && (container == 2 || container == 4))
    out_size = 2;
  else if ((bits == 20 || bits == 24) && container == 4)
    out_size = 4;
  else
    throw qverror::InvalidStreamParamException(
        "bits_per_sample", platform::Format("%lld", static_cast<long long>(bits)),
        "16 bits from 2- or 4-byte containers, 20 or 24 bits from 4-byte containers",
        platform::Format("[AudioTarget::NextSample] %lld-bit host samples cannot be made from "
                         "%lld-byte PCM containers.",
                         static_cast<long long>(bits), static_cast<long long>(container)),
        kSource, 97);
  // Bytes of one frame on each side: six channels in 4-byte containers read 24, a stereo 16-bit
  // host writes 4. Both totals are checked before the copy, because the loop advances by these
  // steps without further tests.
  const int64_t in_frame = c * container;
  const int64_t out_frame = h * out_size;
  if (h <= 0 || c <= 0 || int64_t{unit->GetSize()} < n * in_frame ||
      static_cast<int64_t>(b->audio_bytes) < n * out_frame)
    throw qverror::InvalidStreamException(
        platform::Format("[AudioTarget::NextSample] %lld samples of %lld channels do not fit the "
                         "host buffer of %lld channels.",
                         static_cast<long long>(n), static_cast<long long>(c),
                         static_cast<long long>(h)),
        kSource, 108);

  b->sample_count = static_cast<uint32_t>(n);
  // Counted from the running total and multiplied before dividing, so rounding does not add up
  // from unit to unit. At 48000 Hz, 1920 samples last 1920 * 27000000 / 48000 = 1080000 ticks, and
  // the next unit starts there.
  s->start = start_time_ + total_ * 27000000 / rate;
  s->end = s->start + n * 27000000 / rate;
  total_ += n;

  const int64_t k = c < h ? c : h;
  const uint8_t* src = unit->GetBuffer();
  uint8_t* dst = b->audio_data;
  for (int64_t f = 0; f < n; ++f, src += in_frame, dst += out_frame) {
    if (out_size == 2 && container == 2) {
      std::memcpy(dst, src, k * 2);
    } else if (out_size == 2) {
      // Keeps the upper two bytes of each little-endian container: 0x12345678 becomes 0x1234, cut
      // off rather than rounded.
      for (int64_t ch = 0; ch < k; ++ch) std::memcpy(dst + ch * 2, src + ch * 4 + 2, 2);
    } else {
      std::memcpy(dst, src, k * 4);
    }
    // With a mono source and a 16-bit stereo host, bytes 0 and 1 of each frame are copied and
    // bytes 2 and 3 cleared.
    if (h > k) std::memset(dst + k * out_size, 0, (h - k) * out_size);
  }
  return true;
}

}  // namespace detail
}  // namespace tpiimport
