// The authoring module's readers over arbitrary bytes: the first byte picks the chunk size
// and the audio format, the rest is read as video and as audio. Malformed input may fail with
// the module's own error, never crash or read past the bytes supplied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvex_core.h"

namespace {

orvex::Supply Chunks(const uint8_t* data, size_t size, size_t chunk) {
  auto pos = std::make_shared<size_t>(0);
  return [data, size, chunk, pos](const uint8_t** d, uint32_t* n) {
    const size_t k = std::min(chunk, size - *pos);
    // Each chunk is a copy of its own, so a read past it shows under the sanitizers.
    static thread_local std::vector<uint8_t> copy;
    copy.assign(data + *pos, data + *pos + k);
    *d = copy.data();
    *n = static_cast<uint32_t>(k);
    *pos += k;
    return true;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + (data[0] & 0x3F) * 37;
  const int format = (data[0] >> 6) % 3;
  ++data;
  --size;
  try {
    orvex::VideoReader video(Chunks(data, size, chunk));
    std::vector<orvex::Picture> gop;
    for (int i = 0; i < 10000 && video.NextGop(gop); ++i) {
    }
  } catch (const orvex::BuildError&) {
  }
  try {
    qvmpeg::OrvexAudioRecord rec;
    rec.format = format;
    rec.sample_rate = 48000;
    rec.channels = 2;
    rec.bits_per_sample = 16;
    orvex::AudioReader audio(Chunks(data, size, chunk), rec);
    orvex::AudioFrame frame;
    for (int i = 0; i < 100000 && audio.Next(frame); ++i) {
    }
  } catch (const orvex::BuildError&) {
  }
  return 0;
}
