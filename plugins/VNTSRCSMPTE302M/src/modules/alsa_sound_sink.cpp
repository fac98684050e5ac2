// The ALSA sink: a looping buffer the player writes ahead into, fed to the device by a thread
// that advances the play cursor as the device takes the sound.
#include "vntsrc302/alsa_sound_sink.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace vntsrc302 {

// The few ALSA entry points the sink uses, with their ABI values.
struct AlsaSoundSink::Api {
  int (*open)(void** pcm, const char* name, int stream, int mode);
  int (*set_params)(void* pcm, int format, int access, unsigned channels, unsigned rate,
                    int soft_resample, unsigned latency_us);
  int (*nonblock)(void* pcm, int nonblock);
  long (*writei)(void* pcm, const void* buffer, unsigned long frames);
  int (*recover)(void* pcm, int err, int silent);
  int (*drop)(void* pcm);
  int (*prepare)(void* pcm);
  int (*close)(void* pcm);
};

namespace {

constexpr int kStreamPlayback = 0;
constexpr int kOpenNonBlocking = 1;  // so a busy device fails at once instead of waiting
constexpr int kAccessInterleaved = 3;
constexpr int kFormatU8 = 1, kFormatS16 = 2, kFormatS32 = 10;

template <class F>
bool Resolve(void* module, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(module, name));
  return *out != nullptr;
}

}  // namespace

AlsaSoundSink::AlsaSoundSink(std::string library, std::string device)
    : library_(std::move(library)), device_(std::move(device)) {}

AlsaSoundSink::~AlsaSoundSink() {
  CloseDevice();
  delete api_;
  if (module_) {
    // The library keeps its parsed configuration for the process; it goes with the library.
    void (*free_config)() = nullptr;
    if (Resolve(module_, "snd_config_update_free_global", &free_config)) free_config();
    dlclose(module_);
  }
}

bool AlsaSoundSink::Open(unsigned rate, unsigned channels, unsigned block_align,
                         size_t buffer_bytes) {
  CloseDevice();
  null_.Open(rate, channels, block_align, buffer_bytes);
  if (!channels || !block_align || !rate || buffer_bytes < block_align) return true;
  const unsigned bytes = block_align / channels;
  const int format = bytes == 1 ? kFormatU8 : bytes == 2 ? kFormatS16 : bytes == 4 ? kFormatS32 : 0;
  if (!format || block_align % channels) return true;
  if (!module_) {
    module_ = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) return true;
    auto* api = new Api{};
    if (!Resolve(module_, "snd_pcm_open", &api->open) ||
        !Resolve(module_, "snd_pcm_set_params", &api->set_params) ||
        !Resolve(module_, "snd_pcm_nonblock", &api->nonblock) ||
        !Resolve(module_, "snd_pcm_writei", &api->writei) ||
        !Resolve(module_, "snd_pcm_recover", &api->recover) ||
        !Resolve(module_, "snd_pcm_drop", &api->drop) ||
        !Resolve(module_, "snd_pcm_prepare", &api->prepare) ||
        !Resolve(module_, "snd_pcm_close", &api->close)) {
      delete api;
      return true;
    }
    api_ = api;
  }
  if (!api_) return true;
  void* pcm = nullptr;
  if (api_->open(&pcm, device_.c_str(), kStreamPlayback, kOpenNonBlocking) < 0 || !pcm) return true;
  // Half a second of device latency: the player refills by halves of its one-second buffer.
  if (api_->set_params(pcm, format, kAccessInterleaved, channels, rate, 1, 500000) < 0 ||
      api_->nonblock(pcm, 0) < 0) {
    api_->close(pcm);
    return true;
  }
  pcm_ = pcm;
  block_align_ = block_align;
  // Twenty milliseconds a write, whole sample frames.
  period_bytes_ = std::max<size_t>(block_align, size_t(rate / 50) * block_align);
  ring_.assign(buffer_bytes - buffer_bytes % block_align, 0);
  cursor_ = 0;
  return true;
}

bool AlsaSoundSink::Playing() const {
  return pcm_ ? playing_.load() : null_.Playing();
}

size_t AlsaSoundSink::PlayCursor() const {
  return pcm_ ? cursor_.load() : null_.PlayCursor();
}

void AlsaSoundSink::Write(size_t at, const uint8_t* data, size_t bytes) {
  if (!pcm_) {
    null_.Write(at, data, bytes);
    return;
  }
  std::lock_guard g(ring_lock_);
  if (ring_.empty()) return;
  at %= ring_.size();
  while (bytes) {
    const size_t n = std::min(bytes, ring_.size() - at);
    std::memcpy(ring_.data() + at, data, n);
    data += n;
    bytes -= n;
    at = 0;
  }
}

void AlsaSoundSink::Start(size_t at) {
  if (!pcm_) {
    null_.Start(at);
    return;
  }
  Stop();
  cursor_ = ring_.empty() ? 0 : (at - at % block_align_) % ring_.size();
  playing_ = true;
  feeder_ = std::thread(&AlsaSoundSink::Feed, this);
}

void AlsaSoundSink::Stop() {
  if (!pcm_) {
    null_.Stop();
    return;
  }
  playing_ = false;
  if (feeder_.joinable()) feeder_.join();
  api_->drop(pcm_);
  api_->prepare(pcm_);
}

void AlsaSoundSink::Feed() {
  std::vector<uint8_t> chunk;
  while (playing_) {
    size_t at = cursor_;
    {
      std::lock_guard g(ring_lock_);
      const size_t n = std::min(period_bytes_, ring_.size() - at);
      chunk.assign(ring_.begin() + long(at), ring_.begin() + long(at + n));
    }
    const unsigned long frames = chunk.size() / block_align_;
    long done = api_->writei(pcm_, chunk.data(), frames);
    if (done < 0) {
      // An underrun or a suspended device: recover once, else give up on the device.
      if (api_->recover(pcm_, int(done), 1) < 0) break;
      continue;
    }
    at += size_t(done) * block_align_;
    cursor_ = ring_.empty() ? 0 : at % ring_.size();
  }
  playing_ = false;
}

void AlsaSoundSink::CloseDevice() {
  if (!pcm_) return;
  playing_ = false;
  if (feeder_.joinable()) feeder_.join();
  api_->drop(pcm_);
  api_->close(pcm_);
  pcm_ = nullptr;
}

}  // namespace vntsrc302
