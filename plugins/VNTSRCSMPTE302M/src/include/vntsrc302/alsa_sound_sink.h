// The preview's sound through ALSA, loaded when the sink opens so the import needs no sound
// library to build or load. Without the library or a sound device it is a null sink.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vntsrc302/player.h"

namespace vntsrc302 {

class AlsaSoundSink : public SoundSink {
 public:
  explicit AlsaSoundSink(std::string library = "libasound.so.2", std::string device = "default");
  ~AlsaSoundSink() override;
  AlsaSoundSink(const AlsaSoundSink&) = delete;
  AlsaSoundSink& operator=(const AlsaSoundSink&) = delete;

  bool Open(unsigned rate, unsigned channels, unsigned block_align, size_t buffer_bytes) override;
  bool Playing() const override;
  size_t PlayCursor() const override;
  void Write(size_t at, const uint8_t* data, size_t bytes) override;
  void Start(size_t at) override;
  void Stop() override;

  // False when the sound goes nowhere (no library, no device, or not opened yet).
  bool UsesDevice() const { return pcm_ != nullptr; }

 private:
  struct Api;
  void Feed();
  void CloseDevice();

  const std::string library_, device_;
  NullSoundSink null_;
  void* module_ = nullptr;
  Api* api_ = nullptr;
  void* pcm_ = nullptr;
  unsigned block_align_ = 0;
  size_t period_bytes_ = 0;
  std::vector<uint8_t> ring_;
  std::mutex ring_lock_;
  std::atomic<size_t> cursor_{0};
  std::atomic<bool> playing_{false};
  std::thread feeder_;
};

}  // namespace vntsrc302
