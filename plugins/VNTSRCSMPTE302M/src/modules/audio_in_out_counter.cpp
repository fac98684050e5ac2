// Audio in/out counters: decoder sub-graph, gap detection with silence, skip and out counts.
#include "vntsrc302/audio_in_out_counter.h"

#include <algorithm>

#include "qvaac/aac.h"
#include "qvaes3/smpte302m.h"
#include "qvdolby/ac3_decoder.h"
#include "qvheaac/heaac_decoder.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_audio_decoder.h"
#include "qvmpeg/pes_audio.h"
#include "qvpcm/pcm_to_ilv_pcm.h"

namespace vntsrc302 {

namespace {
// Turns one elementary audio stream into PCM that keeps its place in time. The decoder runs in a
// private sub-graph and reads its input through NextElmUnit, while NextUnit hands the decoded
// sound on. When a unit's PTS jumps well past the running clock, NextElmUnit holds it and lets the
// decoder run dry; NextUnit then fills the gap with silence and starts the decoder again. The held
// unit, end flag and clock link the two, guarded by held_mutex_. Activate has to come before any
// pull, since it builds the decoder and sets the clock.
constexpr int64_t kTicks = 27000000;
constexpr int64_t kGapTolerance = 2700000;  // 0.1 s

// The product is formed in 128 bits, so a long time multiplied by a rate cannot overflow before
// the division. The result is cut towards zero, and a zero divisor gives 0: 2700000 ticks at 48000
// Hz make 4800 samples.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  return c ? static_cast<int64_t>(static_cast<__int128>(a) * b / c) : 0;
}
}  // namespace

SilentPcmUnit::SilentPcmUnit(const qvpcm::PcmInfoPtr& info, int64_t count) : info_(info) {
  channels_ = info ? std::max(0, info->GetChannels()) : 0;
  container_ = info ? std::max(0, info->GetContainerSize()) : 0;
  // A negative count becomes 0 and a huge one is cut, so the narrowing to 32 bits loses nothing.
  count_ = static_cast<int32_t>(std::clamp<int64_t>(count, 0, INT32_MAX / 64));
  buffer_.assign(size_t(channels_) * container_ * count_, 0);
  // Without channels or a container size the buffer is empty, so the count has to drop to 0 too or
  // a reader would run past it.
  if (!channels_ || !container_) count_ = 0;
}

// Samples are interleaved, so channel c begins c containers in: with 3-byte containers, channel 1
// begins at byte 3. The caller keeps c below the channel count.
uint8_t* SilentPcmUnit::GetChannelData(int32_t c) const {
  return buffer_.data() + size_t(c) * container_;
}

AudioInOutCounter::~AudioInOutCounter() {
  if (subgraph_) {
    subgraph_->Inactivate();
    subgraph_->Clear();
  }
}

void AudioInOutCounter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void AudioInOutCounter::GetElmInfo(qvmpeg::MpegElmInfoPtr& info) {
  info.reset();
  if (source_) source_->GetInfo(info);
}

void AudioInOutCounter::GetInfo(qvpcm::PcmInfoPtr& info) {
  info.reset();
  if (decoder_) decoder_->GetInfo(info);
}

// Ticks of missing sound between the wanted start and the first audible sample. With a start of
// 27000000 and first_ at 29700000 this is 2700000, or 0.1 s; sound that begins earlier gives 0.
int64_t AudioInOutCounter::GetLeadIn() const {
  const int64_t start = SoundStart();
  return first_ > start ? first_ - start : 0;
}

// Pulls one unit ahead to learn where the stream begins. That unit goes into held_ before the
// sub-graph is activated, so the decoder's first read finds it and nothing is lost.
void AudioInOutCounter::Activate() {
  end_flag_ = false;
  skip_ = 0;
  first_ = 0;
  BuildDecoder();
  qvmpeg::MpegElmUnitPtr unit = source_ ? source_->NextTypedUnit() : nullptr;
  rate_ = GetSampleRate();
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    held_ = unit;
    if (!unit) {
      end_flag_ = true;
    } else {
      // The decoder's first sample comes after those it hides: that is where the sound
      // starts. The clock follows the packets.
      clock_ = unit->GetPTS();
      first_ = clock_ + (rate_ ? int64_t{HiddenSamples(rate_)} * kTicks / rate_ : 0);
      // Ticks per sample need not be whole (27000000 / 44100), hence the double. An in point one
      // second after first_ gives 48000 at 48 kHz; one before it gives a negative count, which the
      // in/out filter treats as nothing to skip.
      skip_ = rate_ ? static_cast<int64_t>(double(in_ - first_) / (double(kTicks) / rate_)) : 0;
    }
  }
  try {
    subgraph_->Activate();
    sub_active_ = true;
    // Kept because silence is made while the decoder is stopped, and it must have the decoder's
    // own format.
    pcm_info_ = decoder_ ? decoder_->GetPcmInfo() : nullptr;
  } catch (...) {
    subgraph_->Inactivate();
    sub_active_ = false;
    throw;
  }
}

void AudioInOutCounter::Inactivate() {
  if (subgraph_) subgraph_->Inactivate();
  sub_active_ = false;
}

qvmpeg::MpegElmUnitPtr AudioInOutCounter::NextElmUnit() {
  std::unique_lock<std::mutex> lock(held_mutex_);
  // The end is reported once more and the flag cleared, so the call after this one asks the source
  // again.
  if (end_flag_) {
    end_flag_ = false;
    return nullptr;
  }
  qvmpeg::MpegElmUnitPtr unit;
  if (held_) {
    unit.swap(held_);
  } else {
    // The lock is released around the pull, so NextUnit is not blocked while the source works.
    lock.unlock();
    unit = source_ ? source_->NextTypedUnit() : nullptr;
    lock.lock();
    if (!unit) {
      end_flag_ = true;
      return nullptr;
    }
    // Counted when freshly pulled, so a unit held over a gap is not counted again on its way out.
    if (auto* s = dynamic_cast<const qvaes3::Smpte302mUnit*>(unit.get()); s && s->IsConcealed()) {
      if (concealed_++ == 0) first_concealed_ = s->GetPTS();
    }
  }
  // Free-run timing ignores PTS: units pass straight through, the clock stands still and no
  // silence is added.
  if (settings_ && settings_->GetTimingMode() == tpiimport::kTimingFreeRun) return unit;
  if (!rate_) return unit;
  // Null ends the decoder's input while the unit waits in held_. With the clock at 27000000, a
  // unit at 30000000 is held, while one at 29000000 passes and the clock keeps its own count
  // instead of jumping to that PTS.
  if (unit->GetPTS() > clock_ + kGapTolerance) {
    held_ = unit;
    return nullptr;
  }
  // The clock moves by the samples delivered, not by PTS: 1152 samples at 48000 Hz add 648000
  // ticks.
  clock_ += static_cast<int64_t>(uint64_t{GetSampleCount(*unit)} * uint64_t{kTicks} / rate_);
  return unit;
}

// Each call takes one step: a decoded unit, a piece of silence, or the restart of the decoder with
// its first unit. Null without a gap pending means the end of the stream.
void AudioInOutCounter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  if (sub_active_ && decoder_) {
    if (qvpcm::IlvPcmUnitPtr u = decoder_->NextTypedUnit()) {
      out = u;
      return;
    }
    std::lock_guard<std::mutex> lock(held_mutex_);
    // Without a held unit nothing can follow: the input has ended (also when the decoder read
    // again after its end and so cleared the end flag).
    if (end_flag_ || !held_ || !rate_) return;
  }
  if (!decoder_) return;
  if (sub_active_) {
    subgraph_->Inactivate();
    sub_active_ = false;
  }
  int64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    if (!held_ || !rate_) return;
    // Whole samples still missing before the held unit, at most one second per call to keep
    // buffers small. A gap of 2.5 s at 48000 Hz goes out as 48000, 48000 and 24000 samples, with
    // the clock moved on each time.
    n = MulDiv(held_->GetPTS() - clock_, rate_, kTicks);
    n = std::min<int64_t>(n, rate_);
    if (n > 0) clock_ += MulDiv(n, kTicks, rate_);
  }
  if (n > 0) {
    out = new SilentPcmUnit(pcm_info_, n);
    return;
  }
  // The decoder started again hides its first samples: silence stands in for them, so the
  // sound after the gap keeps its time.
  const uint32_t rate = pcm_info_ ? uint32_t(std::max(0, pcm_info_->GetSampleRate())) : rate_;
  // hidden_filled_ lets this padding out once per gap. The clock is left alone here, because it
  // follows the packets and has already reached the held unit.
  if (const uint32_t hidden = HiddenSamples(rate); hidden > 0 && !hidden_filled_) {
    hidden_filled_ = true;
    out = new SilentPcmUnit(pcm_info_, hidden);
    return;
  }
  // Cleared for the next gap. The restarted decoder reads the held unit first, and since the clock
  // has caught up with its PTS it now passes the gap test.
  hidden_filled_ = false;
  subgraph_->Activate();
  sub_active_ = true;
  if (qvpcm::IlvPcmUnitPtr u = decoder_->NextTypedUnit()) out = u;
}

// Until the picture time can be had this falls back to in_, so an early call may answer
// differently from a later one.
int64_t AudioInOutCounter::SoundStart() const {
  // From an in or out point the sound starts where the first picture delivered is placed, by
  // that picture's own time.
  int64_t t = 0;
  if (pictures_ && pictures_->FromFirstPicture() && pictures_->GetFirstPictureTime(t))
    return t - pictures_->GetStartTime();
  return in_;
}

// skip_ was worked out against in_, so it holds just for that start. Any other start is measured
// anew: 1350000 ticks past first_ at 48000 Hz are 2400 samples.
int64_t AudioInOutCounter::GetSkipSamples() const {
  const int64_t start = SoundStart();
  if (start == in_) return skip_;
  return rate_ && start > first_
             ? static_cast<int64_t>(double(start - first_) / (double(kTicks) / rate_))
             : 0;
}

// A result of -1 means no limit. Counting begins at the later of the wanted start and the first
// audible sample, and uses the decoder's output rate, because the filter counts decoded samples.
int64_t AudioInOutCounter::GetOutSampleCount() {
  if (out_ < 0) return -1;
  const int64_t start = std::max(SoundStart(), first_);
  int64_t span = out_ - start;
  // The full 32-bit offset: the pane offers up to a minute either way.
  if (settings_ && settings_->GetTimingMode() == tpiimport::kTimingFreeRun &&
      settings_->GetTimingOffset() > 0)
    span -= int64_t{settings_->GetTimingOffset()} * tpiimport::kTicksPerMs;
  qvpcm::PcmInfoPtr info = decoder_ ? decoder_->GetPcmInfo() : nullptr;
  const int64_t rate = info ? info->GetSampleRate() : rate_;
  return MulDiv(span, rate, kTicks);
}

void AudioInOutCounter::Finish(const qvstream::ElementPtr& last,
                               const qvpcm::IlvPcmSourcePtr& output) {
  subgraph_->Register(last);
  decoder_ = output;
}

// --- per type ----------------------------------------------------------------------------

namespace {

// Null when there is no source or its info is of another type; the callers then use the rate from
// the settings.
template <class Info>
boost::intrusive_ptr<Info> InfoOf(AudioInOutCounter& c) {
  qvmpeg::MpegElmInfoPtr info;
  c.GetElmInfo(info);
  return boost::intrusive_ptr<Info>(dynamic_cast<Info*>(info.get()));
}

// A rate of 0 means unknown, and it switches gap detection off.
uint32_t Fallback(const ImportSettings* s) {
  return s ? static_cast<uint32_t>(std::max(0, s->GetAudioSampleRate())) : 0;
}

qvpcm::IlvPcmSourcePtr Interleave(qvstream::GraphManager& graph, const qvpcm::PcmSourcePtr& pcm) {
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  ilv->Connect(pcm);
  graph.Register(ilv);
  return ilv;
}

}  // namespace

void Smpte302mAudioInOutCounter::BuildDecoder() {
  auto feeder = StartSubGraph<TFeeder<qvaes3::Smpte302mSource>>();
  auto pcm = qvaes3::Smpte302mToPcm::CreateInstance();
  pcm->Connect(feeder);
  Finish(pcm, pcm);
}
uint32_t Smpte302mAudioInOutCounter::GetSampleRate() {
  auto info = InfoOf<qvaes3::Smpte302mInfo>(*this);
  return info ? info->GetSampleRate() : Fallback(settings_);
}
// A unit of another type counts as 0 samples and leaves the clock where it is.
uint32_t Smpte302mAudioInOutCounter::GetSampleCount(const qvmpeg::MpegElmUnit& unit) {
  auto* u = dynamic_cast<const qvaes3::Smpte302mUnit*>(&unit);
  return u ? u->GetSampleCount() : 0;
}

void MSAncillaryAudioInOutCounter::BuildDecoder() {
  auto feeder = StartSubGraph<TFeeder<qvmediastream::AncillaryAudioSource>>();
  auto dec = qvmediastream::AncillaryAudioDecoder::CreateInstance();
  dec->Connect(feeder);
  Finish(dec, dec);
}
uint32_t MSAncillaryAudioInOutCounter::GetSampleRate() {
  auto info = InfoOf<qvmediastream::AncillaryAudioElmInfo>(*this);
  return info ? info->GetSampleRate() : Fallback(settings_);
}
uint32_t MSAncillaryAudioInOutCounter::GetSampleCount(const qvmpeg::MpegElmUnit&) {
  return 1152;
}

// This decoder's output is not interleaved, so a converter follows it and becomes the element
// NextUnit reads from.
void MpegAudioInOutCounter::BuildDecoder() {
  auto feeder = StartSubGraph<TFeeder<qvmpeg::MpegAudioSource>>();
  auto dec = qvmpeg::MpegAudioDecoder::CreateInstance(settings_ ? settings_->GetMpegCodecPath()
                                                                : std::string());
  dec->Connect(feeder);
  subgraph_->Register(dec);
  auto ilv = Interleave(*subgraph_, dec);
  Finish(ilv, ilv);
}
uint32_t MpegAudioInOutCounter::GetSampleRate() {
  auto info = InfoOf<qvmpeg::MpegAudioInfo>(*this);
  return info ? info->GetSampleRate() : Fallback(settings_);
}
uint32_t MpegAudioInOutCounter::GetSampleCount(const qvmpeg::MpegElmUnit& unit) {
  auto* u = dynamic_cast<const qvmpeg::MpegAudioUnit*>(&unit);
  return u ? u->GetSampleCount() : 0;
}

void Ac3AudioInOutCounter::BuildDecoder() {
  auto feeder = StartSubGraph<TFeeder<qvmpeg::Ac3Source>>();
  const int32_t index = settings_ ? settings_->GetAc3DecoderIndex() : kNoAc3Decoder;
  qvdolby::Ac3DecoderPtr dec;
  // settings_ can be used without a test here, since missing settings give kNoAc3Decoder.
  if (index == kOwnAc3Decoder) {
    dec = qvdolby::Ac3Decoder::CreateInstance(settings_->GetAc3CodecPath());
  } else if (settings_ && index >= 0 && size_t(index) < settings_->GetAc3DecoderList().size()) {
    dec = qvdolby::DShowAc3Decoder::CreateInstance();
    auto* selector = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(dec.get());
    if (selector) selector->SetAc3Decoder(settings_->GetAc3DecoderList()[index]);
  }
  if (!dec) return;  // no decoder: the stream ends at once
  dec->Connect(feeder);
  Finish(dec, dec);
}
uint32_t Ac3AudioInOutCounter::GetSampleRate() {
  auto info = InfoOf<qvmpeg::Ac3Info>(*this);
  if (!info) return Fallback(settings_);
  switch (info->GetFscod()) {
    case 0:
      return 48000;
    case 1:
      return 44100;
    case 2:
      return 32000;
    default:
      return 0;
  }
}
// An AC-3 frame holds six blocks of 256 samples, so each unit moves the clock by 864000 ticks at
// 48000 Hz.
uint32_t Ac3AudioInOutCounter::GetSampleCount(const qvmpeg::MpegElmUnit&) {
  return 1536;
}

void PcmAudioInOutCounter::BuildDecoder() {
  auto feeder = StartSubGraph<TFeeder<qvmpeg::VobPcmSource>>();
  auto dec = qvmpeg::VobPcmDecoder::CreateInstance();
  dec->Connect(feeder);
  Finish(dec, dec);
}
uint32_t PcmAudioInOutCounter::GetSampleRate() {
  auto info = InfoOf<qvmpeg::VobPcmInfo>(*this);
  return info ? info->GetSampleRate() : Fallback(settings_);
}
uint32_t PcmAudioInOutCounter::GetSampleCount(const qvmpeg::MpegElmUnit& unit) {
  auto* u = dynamic_cast<const qvmpeg::VobPcmUnit*>(&unit);
  auto info = u ? u->GetInfo() : nullptr;
  if (!info || info->GetBitsPerSample() <= 0 || info->GetChannels() <= 0) return 0;
  // Samples per channel: 1920 bytes of 16-bit stereo give 15360 bits, 960 values and 480 samples.
  return uint32_t(unit.GetSize()) * 8u / uint32_t(info->GetBitsPerSample()) /
         uint32_t(info->GetChannels());
}

void VelaAudioInOutCounter::BuildDecoder() {
  auto feeder = StartSubGraph<TFeeder<qvmpeg::Vela8ChPcmSource>>();
  auto dec = qvmpeg::Vela8ChPcmDecoder::CreateInstance();
  dec->Connect(feeder);
  subgraph_->Register(dec);
  auto ilv = Interleave(*subgraph_, dec);
  Finish(ilv, ilv);
}
uint32_t VelaAudioInOutCounter::GetSampleRate() {
  auto info = InfoOf<qvmpeg::Vela8ChPcmInfo>(*this);
  return info ? info->GetSampleRate() : Fallback(settings_);
}
uint32_t VelaAudioInOutCounter::GetSampleCount(const qvmpeg::MpegElmUnit& unit) {
  auto* u = dynamic_cast<const qvmpeg::Vela8ChPcmUnit*>(&unit);
  return u ? u->GetSampleCount() : 0;
}

void AacAudioInOutCounter::BuildDecoder() {
  auto feeder = StartSubGraph<TFeeder<qvaac::AACSource>>();
  auto dec = qvheaac::HEAACDecoder::CreateInstance(settings_ ? settings_->GetAacCodecPath()
                                                             : std::string());
  dec->Connect(feeder);
  Finish(dec, dec);
}
uint32_t AacAudioInOutCounter::GetSampleRate() {
  auto info = InfoOf<qvaac::AACInfo>(*this);
  return info ? info->GetSampleRate() : Fallback(settings_);
}
// Samples the decoder swallows after each start, 1066 at 48000 Hz. Activate moves first_ on by
// this amount and NextUnit pads with it after a gap, so both depend on the same figure.
uint32_t AacAudioInOutCounter::HiddenSamples(uint32_t rate) const {
  return rate / 45;
}
uint32_t AacAudioInOutCounter::GetSampleCount(const qvmpeg::MpegElmUnit& unit) {
  auto* u = dynamic_cast<const qvaac::AACUnit*>(&unit);
  return u ? u->GetSampleCount() : 0;
}

}  // namespace vntsrc302
