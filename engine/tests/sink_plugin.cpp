// A destination plug-in for the engine tests: takes whatever formats the engine sets and
// writes one line per sample it pulls ("V <start> <first byte>" or "A <start> <frames>") to
// "sink.txt" in the folder the engine gives it. With VNT_SINK_WANT="<w> <h> <field order>
// <frame ticks> <rate> <channels> <bits> <pixel aspect num> <den> [bgr]" it takes only that
// format (pictures in YUY2, or BGR24 with "bgr") and also writes the pictures to "sink.yuv" and the
// sound to "sink.pcm". With VNT_SINK_ONLY="0" (pictures) or "1" (sound) it pulls that stream
// alone on a thread of its own and never asks for the other, as a target whose multiplexer
// waits on the wrong stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tpi/dst_instance.h"
#include "tpi/plugin.h"

namespace {

class SinkOutput : public CDestOutput {
 public:
  int GetDefaultFileName(std::string* name) override { return *name = "sink.txt", 0; }
  int GetCurrentFileName(std::string* name) override { return *name = "sink.txt", 0; }
  int SetPathTemplate(const std::string&) override { return 0; }
};

// The one stream pulled, or -1 for both in time order.
int OnlyStream() {
  const char* e = std::getenv("VNT_SINK_ONLY");
  return e && (e[0] == '0' || e[0] == '1') ? e[0] - '0' : -1;
}

class Sink : public CTPIBaseDstInstance {
 public:
  Sink() : CTPIBaseDstInstance(OnlyStream() < 0) {
    files_.AddOutput(0, std::make_unique<SinkOutput>());
  }
  // Two settings of its own, so presets and templates have something to keep.
  int Initialize() override {
    Config().AddSpinLong(0, 0, 0, "SinkLevel", &level_, 3, 0, 10, 1, 0);
    Config().AddSpinLong(0, 0, 0, "SinkPasses", &passes_, 1, 1, 4, 1, 0);
    return CTPIBaseDstInstance::Initialize();
  }
  ~Sink() override {
    if (puller_.joinable()) puller_.join();
    for (std::FILE* f : {out_, yuv_, pcm_})
      if (f) std::fclose(f);
  }
  int OnGetInputFormat(int kind, int index, TPIStreamFormat* f) override {
    Want w;
    if (!w.set || index != 0 || !f || (kind != 0 && kind != 1)) return 2;
    f->Init(kind);
    if (kind == 0) {
      f->video.SetPixelType(w.pixel_type);
      f->video.width = w.width, f->video.height = w.height;
      f->video.field_order = w.order;
      f->video.duration.Set(w.ticks, 1);
      f->video.SetPixelAspect(w.par_num, w.par_den);
      f->video.aspect_num = w.par_num, f->video.aspect_den = w.par_den;
      f->video.flags |= TPI_VF_SIZE | TPI_VF_FIELD_ORDER | TPI_VF_FRAME_DURATION;
    } else {
      f->audio.size = 37;
      f->audio.sample_type = 1;
      f->audio.sample_rate = w.rate;
      f->audio.SetChannels(DefaultSpeakerMask(w.channels), w.channels);
      f->audio.bits_per_sample = w.bits;
      f->audio.flags |= TPI_AF_SAMPLE_TYPE | TPI_AF_SAMPLE_RATE | TPI_AF_BITS | TPI_AF_CHANNELS;
    }
    return 0;
  }
  int OnSetInputFormat(TPIStreamFormat* f) override {
    if (!f || (f->kind != 0 && f->kind != 1)) return 2;
    Want w;
    if (w.set && f->kind == 0 &&
        (f->video.width != w.width || f->video.height != w.height ||
         f->video.pixel_type != w.pixel_type || f->video.field_order != w.order ||
         f->video.duration.Num() != w.ticks * f->video.duration.Den()))
      return 2;
    if (w.set && f->kind == 1 &&
        (f->audio.sample_rate != w.rate || f->audio.channels != w.channels ||
         f->audio.bits_per_sample != w.bits))
      return 2;
    formats_[f->kind] = *f;
    have_[f->kind] = true;
    return 0;
  }
  int OnGetCurrentInputFormat(int kind, TPIStreamFormat* f) override {
    if ((kind != 0 && kind != 1) || !have_[kind] || !f) return 2;
    *f = formats_[kind];
    return 0;
  }
  int OnGetTargetStreamInfo(int stream, TPITargetStreamInfo*) override {
    return stream == 0 || stream == 1 ? 0 : 2;
  }
  int OnStart(uint32_t* record) override {
    std::string path = std::string(files_.Folder()) + "/sink.txt";
    if (out_) std::fclose(out_);
    out_ = std::fopen(path.c_str(), "w");
    if (!out_) return 2;
    if (Want().set && !std::getenv("VNT_SINK_HOLD")) {
      yuv_ = std::fopen((std::string(files_.Folder()) + "/sink.yuv").c_str(), "wb");
      pcm_ = std::fopen((std::string(files_.Folder()) + "/sink.pcm").c_str(), "wb");
    }
    const int r = CTPIBaseDstInstance::OnStart(record);
    if (const int only = OnlyStream(); r == 0 && only >= 0 && pull_)
      puller_ = std::thread([this, only] {
        TPISample* s = nullptr;
        while (pull_(only, &s, pull_ctx_) == 0 && s) {
          OnWriteSample(reinterpret_cast<uintptr_t>(s), 0);
          CTPIPlugin::Get()->ReleaseSample(&s);
          s = nullptr;
        }
        if (s) CTPIPlugin::Get()->ReleaseSample(&s);
      });
    return r;
  }
  int OnSetSampleCallback(TPIDstSampleFn fn, uintptr_t context) override {
    pull_ = fn;
    pull_ctx_ = context;
    return 0;
  }
  int OnStop(int mode) override {
    if (puller_.joinable()) puller_.join();
    // VNT_SINK_ABORT_FAILS: cut short, the sink reports the stream too short, as an encoder
    // stopped before its pipeline is up does.
    if (mode == 2 && std::getenv("VNT_SINK_ABORT_FAILS") && host_status_)
      host_status_(TPI_STATUS_ERROR, 0x40009, host_status_ctx_);
    for (TPISample*& s : held_)
      if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(&s);
    held_.clear();
    for (std::FILE** f : {&out_, &yuv_, &pcm_}) {
      if (*f) std::fclose(*f);
      *f = nullptr;
    }
    return 0;
  }
  int OnWriteSample(uintptr_t p, uintptr_t) override {
    auto* s = reinterpret_cast<TPISample*>(p);
    if (!s || !out_) return 2;
    const TPISampleBuffer* b = s->GetBuffer();
    if (s->stream_kind == 0)
      std::fprintf(out_, "V %lld %d\n", static_cast<long long>(s->start),
                   b && b->data ? b->data[0] : -1);
    else
      std::fprintf(out_, "A %lld %u\n", static_cast<long long>(s->start), b ? b->sample_count : 0);
    if (yuv_ && b && s->stream_kind == 0 && b->data)
      for (int32_t y = 0; y < b->height; ++y)
        std::fwrite(b->data + size_t(y) * b->stride, 1,
                    size_t(b->width) * (b->pixel_type == TPI_PIXEL_BGR24 ? 3 : 2), yuv_);
    if (pcm_ && b && s->stream_kind == 1 && b->audio_data)
      std::fwrite(b->audio_data, b->GetBlockAlign(), b->sample_count, pcm_);
    // VNT_SINK_HOLD keeps every picture to the end, as an encoder that is slow to give its
    // lent pictures back.
    if (s->stream_kind == 0 && std::getenv("VNT_SINK_HOLD")) {
      s->AddRef();
      held_.push_back(s);
    }
    return 0;
  }

 private:
  struct Want {
    Want() {
      const char* e = std::getenv("VNT_SINK_WANT");
      long long t = 0;
      char colour[8] = {};
      const int n = e ? std::sscanf(e, "%d %d %u %lld %u %u %u %d %d %7s", &width, &height, &order,
                                    &t, &rate, &channels, &bits, &par_num, &par_den, colour)
                      : 0;
      set = n >= 9;
      if (n == 10 && std::strcmp(colour, "bgr") == 0) pixel_type = TPI_PIXEL_BGR24;
      ticks = t;
    }
    bool set = false;
    int32_t width = 0, height = 0, par_num = 1, par_den = 1;
    uint32_t order = 0, rate = 0, channels = 0, bits = 0, pixel_type = TPI_PIXEL_YUY2;
    int64_t ticks = 0;
  };
  int32_t level_ = 3, passes_ = 1;
  TPIDstSampleFn pull_ = nullptr;
  uintptr_t pull_ctx_ = 0;
  std::thread puller_;
  TPIStreamFormat formats_[2]{};
  std::FILE* yuv_ = nullptr;
  std::FILE* pcm_ = nullptr;
  bool have_[2] = {false, false};
  std::FILE* out_ = nullptr;
  std::vector<TPISample*> held_;
};

class SinkPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_DESTINATION;
    info->guid = {0x5A1C0DE8, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 11}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    std::snprintf(names->name, names->name_size, "Sink");
    std::snprintf(names->description, names->description_size, "Writes what it is given");
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new Sink;
    return 0;
  }
};

SinkPlugin g_plugin;

}  // namespace
