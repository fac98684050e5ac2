// A source plug-in for the engine's conversion-stage tests, taking ".pat" files that need not
// exist: the name "<w>-<h>-<field order>-<frame ticks>-<audio rate>.pat" gives the picture
// size, field order (1 bottom first, 2 top first, 3 progressive), frame duration and sound rate
// of two seconds of pattern. Pictures are YUY2 with luma 200 on even lines and 100 on odd lines
// (so a scaler that mixes the fields shows) and grey chroma, or the Cb and Cr of an optional
// "-<cb>-<cr>" before ".pat"; sound a 1 kHz stereo tone at half scale. With "-ramp" before
// ".pat" the pictures are a ramp instead (luma 16 + (x + 2y) % 220, chroma y % 256), so every
// pixel tells where it came from; with "-wide" the pixels are 32:27 (a 16:9 picture in
// 720 x 480). With "-sound<ms>" (a signed number) every sound block is timed that many
// milliseconds later than its place, as a source whose sound starts apart from its pictures.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tpi/plugin.h"
#include "tpi/src_instance.h"

namespace {

constexpr int64_t kTicks = 27000000;
constexpr int64_t kLength = 2 * kTicks;

class PatternSource : public CTPIBaseSrcInstance {
 public:
  PatternSource() : CTPIBaseSrcInstance(true) {
    width_ = &w_;
    height_ = &h_;
    channels_ = &channels_value_;
    sample_rate_ = &rate_;
  }
  ~PatternSource() override { JoinDelivery(); }

  int OnOpenSource(const char* path) override {
    std::string p = path;
    p = p.substr(p.rfind('/') + 1);
    long long ticks = 0;
    if (std::sscanf(p.c_str(), "%d-%d-%u-%lld-%d-%d-%d.pat", &w_, &h_, &order_, &ticks, &rate_,
                    &cb_, &cr_) != 7)
      cb_ = cr_ = 128;
    if (std::sscanf(p.c_str(), "%d-%d-%u-%lld-%d", &w_, &h_, &order_, &ticks, &rate_) != 5 ||
        w_ <= 0 || h_ <= 0 || ticks <= 0 || rate_ <= 0)
      return 2;
    frame_ticks_ = ticks;
    ramp_ = p.find("-ramp") != std::string::npos;
    wide_ = p.find("-wide") != std::string::npos;
    if (const size_t at = p.find("-sound"); at != std::string::npos)
      sound_shift_ = std::atoll(p.c_str() + at + 6) * (kTicks / 1000);
    return 0;
  }
  int OnGetSourceInfo(TPISourceInfo* info) override {
    info->duration = kLength;
    info->flags = TPISourceInfo::kHasVideo | TPISourceInfo::kHasAudio;
    return 0;
  }
  int OnGetStreamInfo(int index, TPIStreamInfo* info) override {
    info->duration = kLength;
    return index == 0 || index == 1 ? 0 : 2;
  }
  // The picture at a time: the pattern, with the frame number in the first byte.
  int OnGetFrame(TPISample** out, int64_t time) override {
    if (!out || time < 0 || time >= kLength) return 2;
    TPIStreamFormat f;
    Describe(0, &f);
    TPISample* s = nullptr;
    if (!CTPIPlugin::Get() || !CTPIPlugin::Get()->AllocateSample(&f, &s) || !s) return 2;
    const int64_t n = time / frame_ticks_;
    FillPicture(s->GetBuffer());
    s->GetBuffer()->data[0] = static_cast<uint8_t>(n);
    s->start = n * frame_ticks_;
    s->end = s->start + frame_ticks_;
    *out = s;
    return 0;
  }
  int OnGetOutputFormat(int kind, int index, TPIStreamFormat* f) override {
    return index == 0 ? Describe(kind, f) : 2;
  }
  int OnGetCurrentOutputFormat(int kind, TPIStreamFormat* f) override { return Describe(kind, f); }
  // As the imports: only pictures of its own pixel type.
  int OnSetOutputFormat(TPIStreamFormat* f) override {
    return f && f->kind == 0 && f->video.pixel_type != TPI_PIXEL_YUY2 ? 2 : 0;
  }
  int OnStart(uint32_t* record) override {
    // From the in point, with times counted from it, as the imports do.
    const int64_t in = InPoint() > 0 ? InPoint() : 0;
    frame_ = first_frame_ = in / frame_ticks_;
    audio_done_ = first_audio_ = in * rate_ / kTicks;
    return CTPIBaseSrcInstance::OnStart(record);
  }
  int OnSetStatusCallback(TPIHostStatusFn, uintptr_t) override { return 0; }
  int OnSetSampleCallback(TPIHostSampleFn, uintptr_t) override { return 0; }

  int FillSample(TPISample* s, int64_t) override {
    TPISampleBuffer* b = s->GetBuffer();
    if (!b) return 2;
    if (s->stream_kind == 0) {
      if (frame_ * frame_ticks_ >= kLength) return TPI_STREAM_END;
      FillPicture(b);
      s->start = (frame_ - first_frame_) * frame_ticks_;
      s->end = s->start + frame_ticks_;
      ++frame_;
      return 0;
    }
    const int64_t total = kLength * rate_ / kTicks;
    const int64_t n =
        std::min<int64_t>({int64_t{rate_} / 10, int64_t{b->capacity}, total - audio_done_});
    if (n <= 0) {
      b->sample_count = 0;
      return TPI_STREAM_END;
    }
    auto* pcm = reinterpret_cast<int16_t*>(b->audio_data);
    for (int64_t i = 0; i < n; ++i) {
      const double v = 16384.0 * std::sin(2 * M_PI * 1000.0 * double(audio_done_ + i) / rate_);
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(v));
    }
    b->sample_count = static_cast<uint32_t>(n);
    s->start = (audio_done_ - first_audio_) * kTicks / rate_ + sound_shift_;
    s->end = (audio_done_ - first_audio_ + n) * kTicks / rate_ + sound_shift_;
    audio_done_ += n;
    return audio_done_ >= total ? TPI_STREAM_END : 0;
  }

 private:
  void FillPicture(TPISampleBuffer* b) const {
    for (int32_t y = 0; y < b->height; ++y) {
      uint8_t* line = b->data + size_t(y) * b->stride;
      for (int32_t x = 0; x < b->width; ++x) {
        line[2 * x] = ramp_ ? static_cast<uint8_t>(16 + (x + 2 * y) % 220) : (y % 2 ? 100 : 200);
        line[2 * x + 1] =
            ramp_ ? static_cast<uint8_t>(y % 256) : static_cast<uint8_t>(x % 2 ? cr_ : cb_);
      }
    }
  }
  int Describe(int kind, TPIStreamFormat* f) {
    if (kind == 0) {
      f->Init(0);
      f->video.width = w_;
      f->video.height = h_;
      f->video.SetPixelType(TPI_PIXEL_YUY2);
      f->video.SetPixelAspect(wide_ ? 32 : 1, wide_ ? 27 : 1);
      f->video.aspect_num = wide_ ? 32 : 1;
      f->video.aspect_den = wide_ ? 27 : 1;
      f->video.field_order = order_;
      f->video.duration.Set(frame_ticks_, 1);
      f->video.flags |= TPI_VF_SIZE | TPI_VF_FRAME_DURATION | TPI_VF_FIELD_ORDER;
      return 0;
    }
    if (kind == 1) {
      f->Init(1);
      f->audio.size = 37;
      f->audio.sample_type = 1;
      f->audio.sample_rate = static_cast<uint32_t>(rate_);
      f->audio.bits_per_sample = 16;
      f->audio.SetChannels(DefaultSpeakerMask(2), 2);
      f->audio.flags |= TPI_AF_SAMPLE_TYPE | TPI_AF_SAMPLE_RATE | TPI_AF_BITS;
      return 0;
    }
    return 2;
  }

  int32_t w_ = 0, h_ = 0, channels_value_ = 2, rate_ = 48000;
  int cb_ = 128, cr_ = 128;  // chroma of every pixel
  uint32_t order_ = 3;
  bool ramp_ = false, wide_ = false;
  int64_t sound_shift_ = 0;  // 27 MHz ticks
  int64_t frame_ticks_ = 1080000;
  int64_t frame_ = 0, audio_done_ = 0, first_frame_ = 0, first_audio_ = 0;
};

class PatternPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->guid = {0x5A1C0DE9, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 12}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    std::snprintf(names->name, names->name_size, "Pattern");
    std::snprintf(names->description, names->description_size, "Test pattern and tone");
    std::snprintf(names->extensions, names->extensions_size, "pat");
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new PatternSource;
    return 0;
  }
};

PatternPlugin g_plugin;

}  // namespace
