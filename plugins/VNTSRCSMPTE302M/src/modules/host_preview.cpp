// The host window adaptor, the 4:2:2 to RGB conversion and the player base that reads host
// samples.
#include "vntsrc302/host_preview.h"

#include <algorithm>
#include <cstring>

#include "tpi/plugin.h"

namespace vntsrc302 {

namespace {

uint8_t Clamp(int v) {
  return uint8_t(std::clamp(v, 0, 255));
}

}  // namespace

// Converts packed lines without padding, width * 2 bytes in and width * 3 out, in the order red,
// green, blue. Four input bytes hold two lumas and the one U and V that both pixels share. With
// neutral chroma, luma 16 gives 0 and luma 235 gives (298 * 219 + 128) >> 8 = 255.
void Yuy2ToRgb(const uint8_t* in, int32_t width, int32_t height, uint8_t* rgb) {
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = in + int64_t(y) * width * 2;
    uint8_t* d = rgb + int64_t(y) * width * 3;
    for (int32_t x = 0; x < width; x += 2) {
      const int u = s[1] - 128, v = s[3] - 128;
      const int luma[2] = {s[0], x + 1 < width ? s[2] : s[0]};
      for (int i = 0; i < 2 && x + i < width; ++i) {
        // 8-bit fixed point of the studio-range 601 matrix.
        const int c = 298 * (luma[i] - 16);
        *d++ = Clamp((c + 409 * v + 128) >> 8);
        *d++ = Clamp((c - 100 * u - 208 * v + 128) >> 8);
        *d++ = Clamp((c + 516 * u + 128) >> 8);
      }
      s += 4;
    }
  }
}

// Copies the host's call table and the video size, so neither pointer is used after construction.
// An aspect ratio with a part that is zero or negative is ignored and the member defaults stay.
HostPreviewWindow::HostPreviewWindow(uintptr_t window, const TPIPreviewHostCalls* host,
                                     const TPIVideoFormat* video)
    : window_(window) {
  if (host) {
    host_ = *host;
    has_host_ = true;
  }
  if (video) {
    width_ = video->width;
    height_ = video->height;
    if (video->aspect_num > 0 && video->aspect_den > 0) {
      aspect_num_ = video->aspect_num;
      aspect_den_ = video->aspect_den;
    }
  }
}

void HostPreviewWindow::Redraw() {
  // Each host callback is optional and is tested before the call, here and in the timer methods.
  if (has_host_ && host_.redraw) host_.redraw(host_.context, window_);
}

void HostPreviewWindow::SetTimer(int id, unsigned period_ms) {
  if (has_host_ && host_.set_timer)
    host_.set_timer(host_.context, window_, uint32_t(id), period_ms);
}

void HostPreviewWindow::KillTimer(int id) {
  if (has_host_ && host_.kill_timer) host_.kill_timer(host_.context, window_, uint32_t(id));
}

// Passes a frame to the host as RGB. A missing, empty or too short frame still reaches the host,
// with null pixels and stride 0, so that it can draw the window without a picture.
void HostPreviewWindow::Draw(const PlayerSample* frame) {
  if (!has_host_ || !host_.draw) return;
  // Negative sizes are raised to 0 before the cast, since they would otherwise become huge
  // unsigned values.
  const size_t need = size_t(std::max(width_, 0)) * size_t(std::max(height_, 0)) * 2;
  if (!frame || need == 0 || frame->data.size() < need) {
    host_.draw(host_.context, window_, nullptr, width_, height_, 0, aspect_num_, aspect_den_,
               frame ? frame->start : -1);
    return;
  }
  // The buffer is a member, so its memory is reused from frame to frame.
  rgb_.resize(size_t(width_) * height_ * 3);
  Yuy2ToRgb(frame->data.data(), width_, height_, rgb_.data());
  host_.draw(host_.context, window_, rgb_.data(), width_, height_, width_ * 3, aspect_num_,
             aspect_den_, frame->start);
}

PlayerAudioFormat AudioOf(const TPIStreamFormat* audio) {
  PlayerAudioFormat f;
  if (audio) {
    f.rate = audio->audio.sample_rate;
    f.channels = audio->audio.channels;
    f.bits = audio->audio.bits_per_sample;
  }
  return f;
}

// The base gets the frame duration as whole ticks, or 0 without video or with a zero denominator.
// The audio format passed to it is a temporary that is gone once the base is constructed.
HostSamplePlayer::HostSamplePlayer(const TPIStreamFormat* video, const TPIStreamFormat* audio,
                                   std::unique_ptr<SoundSink> sink)
    : CPlayerBase(video && video->video.duration.Den()
                      ? video->video.duration.Num() / video->video.duration.Den()
                      : 0,
                  audio ? std::make_unique<PlayerAudioFormat>(AudioOf(audio)).get() : nullptr,
                  std::move(sink)) {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (video && plugin) {
    plugin->AllocateSample(video, &video_host_);
    width_ = video->video.width;
    height_ = video->video.height;
  }
  if (audio && plugin) {
    plugin->AllocateSample(audio, &audio_host_);
    // ReadFrom needs the block size to turn a sample count into bytes.
    block_align_ = AudioOf(audio).BlockAlign();
  }
}

// The host samples came from the plugin and go back to it, provided it still exists.
HostSamplePlayer::~HostSamplePlayer() {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (plugin) {
    if (video_host_) plugin->ReleaseSample(&video_host_);
    if (audio_host_) plugin->ReleaseSample(&audio_host_);
  }
}

// The host passes the player back as an integer. The result is 1 for a null player, another
// message or an exception, which must not cross into the host.
intptr_t HostSamplePlayer::OnWindowMessage(uint32_t message, uintptr_t wparam, intptr_t,
                                           uintptr_t player) {
  auto* p = reinterpret_cast<HostSamplePlayer*>(player);
  if (!p) return 1;
  try {
    // 2 tells the host that playing reached the end.
    if (message == TPI_PREVIEW_WM_PAINT) {
      p->OnPaint();
      return p->TakeEnd() ? 2 : 3;
    }
    if (message == TPI_PREVIEW_WM_TIMER) {
      p->OnTimer(int(wparam));
      return p->TakeEnd() ? 2 : 275;
    }
  } catch (...) {
  }
  return 1;
}

// Reads the next host sample of kind 0 (video) or 1 (audio) and copies it into the player's own
// sample, with both times shifted by offset. It returns false when there is no target, no host
// sample of that kind or nothing more to read.
bool HostSamplePlayer::ReadFrom(tpiimport::Target* target, int kind, int64_t offset,
                                PlayerSample* sample) {
  TPISample* host = kind == 0 ? video_host_ : kind == 1 ? audio_host_ : nullptr;
  if (!target || !host) return false;
  if (!target->NextSample(&host, false)) return false;
  sample->start = host->start + offset;
  sample->end = host->end + offset;
  const TPISampleBuffer* b = host->GetBuffer();
  // A sample without a buffer still counts as read and keeps its times, but has no data.
  if (!b) {
    sample->data.clear();
    return true;
  }
  if (kind == 0) {
    // Held packed, line after line, at the format's size.
    const int32_t w = std::min(width_, b->width), h = std::min(height_, b->height);
    // Starts from a black picture, luma 0 and chroma 0x80, so the area that a smaller host buffer
    // does not cover stays black.
    sample->data.assign(size_t(std::max(width_, 0)) * std::max(height_, 0) * 2, 0);
    for (int32_t i = 0; i + 1 < int32_t(sample->data.size()); i += 2) sample->data[i + 1] = 0x80;
    // Lines are copied one by one because the host's stride may differ from the packed width * 2.
    if (b->data && w > 0)
      for (int32_t y = 0; y < h; ++y)
        std::memcpy(sample->data.data() + int64_t(y) * width_ * 2, b->data + int64_t(y) * b->stride,
                    size_t(w) * 2);
  } else {
    // A count of 1600 samples with 4 bytes per block copies 6400 bytes.
    const size_t bytes = size_t(b->sample_count) * block_align_;
    if (b->audio_data)
      sample->data.assign(b->audio_data, b->audio_data + bytes);
    else
      sample->data.clear();
  }
  return true;
}

}  // namespace vntsrc302
