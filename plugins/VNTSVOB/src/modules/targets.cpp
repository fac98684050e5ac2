// The cell sinks: frames counted from the offset, PCM cut to the length, silence where a
// cell's sound ran short.
#include "vntsvob/targets.h"

#include <algorithm>
#include <cstring>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "tpi/plugin.h"

namespace vntsvob {

namespace {

constexpr const char* kSource = "src\\targets";
constexpr int64_t kClock = 27000000;

bool AllocateFor(TPIStreamFormat* format, TPISample** sample) {
  *sample = nullptr;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  return format && plugin && plugin->AllocateSample(format, sample) && *sample;
}

}  // namespace

// --- video

std::shared_ptr<qvmpeg::PictureStore> VideoTarget::MakePictureStore() {
  if (!format_) return nullptr;
  store_ = std::make_shared<tpiimport::HostPictureStore>(*format_);
  return store_;
}

void VideoTarget::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
  if (captions_) sources.push_back(captions_);
}

void VideoTarget::Activate() {
  delivered_ = 0;
  lead_ = 0;
  handed_on_ = nullptr;
  last_.reset();
  caption_.reset();
  ended_ = !source_;
}

void VideoTarget::Inactivate() {
  ended_ = true;
  last_.reset();
}

qvvideo::VideoUnitPtr VideoTarget::Next() {
  if (ended_) return nullptr;
  qvvideo::VideoUnitPtr u = source_->NextTypedUnit();
  if (!u) ended_ = true;
  return u;
}

qveia608::EIA608UnitPtr VideoTarget::NextCaption() {
  if (!captions_) return nullptr;
  qveia608::EIA608UnitPtr u = captions_->NextTypedUnit();
  // Once the captions end, no later frame of the segment carries any.
  if (!u) captions_.reset();
  return u;
}

void VideoTarget::SkipFrames(int64_t k, int64_t uncaptioned) {
  for (; k > 0 && !ended_; --k, --uncaptioned)
    if (qvvideo::VideoUnitPtr u = Next()) {
      last_ = u;
      caption_ = uncaptioned > 0 ? nullptr : NextCaption();
    }
}

bool VideoTarget::NextSample(TPISample** sample, bool allocate) {
  if (delivered_ >= length_ || frame_duration_ <= 0) return false;
  qvvideo::VideoUnitPtr frame;
  // A frame fresh from the source takes a caption unit, and so does the first picture where
  // it stands in for the pictures before it (the captions run in display order, one unit a
  // frame); repeats at the end carry none.
  qveia608::EIA608UnitPtr caption;
  if (lead_ > 0 && !last_) {
    last_ = Next();
    if (last_) caption_ = NextCaption();
  }
  if (lead_ > 0 && last_) {
    --lead_;
    frame = last_;
    caption = caption_ ? std::move(caption_) : NextCaption();
  } else {
    frame = Next();
    if (frame) caption = NextCaption();
  }
  if (frame) {
    last_ = frame;
  } else {
    // Every piece, the last one too, repeats its last frame to its length, so the title
    // gives as many frames as its cells' playback times say; only a cut cell ends early.
    if (end_with_source_) return false;
    frame = last_;
    if (!frame) return false;
  }
  // A frame decoded into one of our samples goes on as that sample (the unit keeps its own
  // reference); a repeat gets a sample of its own, with its own times.
  TPISample* held =
      allocate && store_ && frame.get() != handed_on_ ? store_->HeldSample(*frame) : nullptr;
  if (held) {
    held->AddRef();
    *sample = held;
    handed_on_ = frame.get();
  } else if (allocate && !AllocateFor(format_, sample)) {
    return false;
  }
  TPISample* s = sample ? *sample : nullptr;
  TPISampleBuffer* b = s ? s->GetBuffer() : nullptr;
  if (!b || !b->data) return false;

  // A frame that does not say its size, or says another one, is an error of the stream:
  // repeating the last good frame would hide it.
  qvvideo::VideoInfoPtr info;
  frame->GetInfo(info);
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  if (info) info->QueryFrameSize(size);
  if (!size)
    throw qverror::InvalidStreamException("[VideoTarget::NextSample] a decoded frame has no size.",
                                          kSource, 70);
  const qvvideo::FrameSize fs = size->GetFrameSize();
  if (fs.width != b->width || fs.height != b->height)
    throw qverror::InvalidStreamParamException(
        "frame_size", platform::Format("%dx%d", fs.width, fs.height),
        platform::Format("%dx%d", b->width, b->height),
        platform::Format("[VideoTarget::NextSample] a decoded frame of %dx%d does not fit the "
                         "host frame of %dx%d.",
                         fs.width, fs.height, b->width, b->height),
        kSource, 78);
  const int64_t rows = std::min<int64_t>(b->height, frame->GetLineCount());
  const size_t row_bytes = size_t(2 * int64_t{b->width});
  const uint8_t* src = held ? nullptr : frame->GetData();
  for (int64_t y = 0; y < rows && src; ++y)
    std::memcpy(b->data + y * b->stride, src + y * frame->GetStride(), row_bytes);
  if (caption) {
    uint8_t bytes[4] = {caption->GetField1Byte1(), caption->GetField1Byte2(),
                        caption->GetField2Byte1(), caption->GetField2Byte2()};
    if (adjuster_ && adjuster_->IsShifting()) {
      std::swap(bytes[0], bytes[2]);
      std::swap(bytes[1], bytes[3]);
    }
    std::memcpy(&b->caption, bytes, 4);
    b->flags |= TPISampleBuffer::kCaptionValid;
  } else {
    b->flags &= ~TPISampleBuffer::kCaptionValid;
  }
  s->start = offset_ + delivered_;
  delivered_ += frame_duration_;
  s->end = offset_ + delivered_;
  return true;
}

// --- audio

void AudioTarget::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void AudioTarget::Activate() {
  delivered_ = 0;
  samples_ = 0;
  lead_ = 0;
  pending_.reset();
  pending_skip_ = 0;
  ended_ = !source_;
}

void AudioTarget::SkipSamples(int64_t n) {
  while (n > 0 && !ended_) {
    if (!pending_) {
      pending_ = source_->NextTypedUnit();
      pending_skip_ = 0;
      if (!pending_) {
        ended_ = true;
        return;
      }
    }
    const int64_t left = pending_->GetSampleCount() - pending_skip_;
    if (left > n) {
      pending_skip_ += n;
      return;
    }
    n -= left;
    pending_.reset();
  }
}

bool AudioTarget::Allocate(TPISample** sample, bool allocate, int64_t frames) {
  if (!allocate) return true;
  if (format_ && frames > int64_t{format_->audio.sample_count}) {
    format_->audio.sample_count = uint32_t(frames);
    format_->audio.flags |= TPI_AF_SAMPLE_COUNT;
  }
  return AllocateFor(format_, sample);
}

bool AudioTarget::FillSilence(TPISample** sample, bool allocate, int64_t most) {
  if (!format_) return false;
  const int64_t rate = format_->audio.sample_rate;
  if (rate <= 0) return false;
  const int64_t total = length_ * rate / kClock;
  int64_t k =
      std::min<int64_t>(std::min(most, total - samples_),
                        format_->audio.sample_count ? int64_t{format_->audio.sample_count} : 1536);
  if (k <= 0) return false;
  if (!Allocate(sample, allocate, k)) return false;
  TPISample* s = sample ? *sample : nullptr;
  TPISampleBuffer* b = s ? s->GetBuffer() : nullptr;
  if (!b || !b->audio_data) return false;
  k = std::min<int64_t>(k, b->capacity);
  if (k <= 0 || size_t(k) * b->GetBlockAlign() > b->audio_bytes) return false;
  std::memset(b->audio_data, 0, size_t(k) * b->GetBlockAlign());
  b->sample_count = uint32_t(k);
  s->start = offset_ + samples_ * kClock / rate;
  samples_ += k;
  s->end = offset_ + samples_ * kClock / rate;
  delivered_ = s->end - offset_;
  return true;
}

bool AudioTarget::NextSample(TPISample** sample, bool allocate) {
  if (delivered_ >= length_) return false;
  if (lead_ > 0) {
    const int64_t before = samples_;
    if (!FillSilence(sample, allocate, lead_)) return false;
    lead_ -= samples_ - before;
    return true;
  }
  if (!ended_ && !pending_) {
    do {
      pending_ = source_->NextTypedUnit();
      pending_skip_ = 0;
    } while (pending_ && pending_->GetSampleCount() == 0);
    if (!pending_) ended_ = true;
  }
  if (ended_ && !pending_) return !last_segment_ && FillSilence(sample, allocate, INT64_MAX);

  qvpcm::IlvPcmUnitPtr unit = pending_;
  qvpcm::PcmInfoPtr info;
  unit->GetInfo(info);
  if (!info || info->GetSampleRate() <= 0)
    throw qverror::InvalidStreamException("[AudioTarget::NextSample] PCM unit without format.",
                                          kSource, 150);
  const int64_t rate = info->GetSampleRate();
  const int64_t total = length_ * rate / kClock;
  const int64_t avail = unit->GetSampleCount() - pending_skip_;
  const int64_t k = std::min(avail, total - samples_);
  if (k <= 0) return false;
  if (!Allocate(sample, allocate, k)) return false;
  TPISample* s = sample ? *sample : nullptr;
  TPISampleBuffer* b = s ? s->GetBuffer() : nullptr;
  if (!b || !b->audio_data) return false;
  // A buffer that does not match the stream is an error of the conversion, not the end of
  // the cell's sound.
  if (int64_t{b->sample_rate} != rate || int64_t{b->channels} != info->GetChannels() ||
      int64_t{b->capacity} < k)
    throw qverror::InvalidStreamParamException(
        "audio_format",
        platform::Format("%lld Hz, %d channels, %lld samples", static_cast<long long>(rate),
                         info->GetChannels(), static_cast<long long>(k)),
        platform::Format("%u Hz, %u channels, %u samples", b->sample_rate, b->channels,
                         b->capacity),
        "[AudioTarget::NextSample] the host buffer does not take the cell's sound.", kSource, 166);
  const int64_t container = info->GetContainerSize();
  const int64_t bits = b->bits_per_sample;
  const int64_t c = info->GetChannels();
  int64_t out_size = 0;
  if (bits == 16 && (container == 2 || container == 4))
    out_size = 2;
  else if ((bits == 20 || bits == 24) && container == 4)
    out_size = 4;
  else
    throw qverror::InvalidStreamParamException(
        "bits_per_sample", platform::Format("%lld", static_cast<long long>(bits)),
        "16 bits from 2- or 4-byte containers, 20 or 24 bits from 4-byte containers",
        "[AudioTarget::NextSample] the host sample width does not fit the sound.", kSource, 180);
  if (b->audio_bytes < size_t(k * c * out_size))
    throw qverror::InvalidStreamException("[AudioTarget::NextSample] the host buffer is too short.",
                                          kSource, 184);
  const uint8_t* src = unit->GetBuffer() + pending_skip_ * c * container;
  uint8_t* dst = b->audio_data;
  for (int64_t i = 0; i < k * c; ++i, src += container, dst += out_size)
    std::memcpy(dst, container == 4 && out_size == 2 ? src + 2 : src, size_t(out_size));
  b->sample_count = uint32_t(k);
  s->start = offset_ + samples_ * kClock / rate;
  samples_ += k;
  s->end = offset_ + samples_ * kClock / rate;
  delivered_ = s->end - offset_;
  pending_skip_ += k;
  if (pending_skip_ >= unit->GetSampleCount()) pending_.reset();
  // The piece ends at its length even when the last unit is cut.
  if (samples_ >= total) delivered_ = length_;
  return true;
}

}  // namespace vntsvob
