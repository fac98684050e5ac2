// A whole build over arbitrary bytes: the input is split into a video and an audio stream
// (the first byte picks the audio format and the split point), authored into a scratch folder
// in memory. The build may fail with the module's own error; it must never crash or hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvex_core.h"

namespace {

struct Feeder {
  const uint8_t* data;
  size_t size, pos = 0;
  std::vector<uint8_t> copy;
};

uint8_t Supply(qvmpeg::OrvexSupplyRecord* r) {
  auto* f = static_cast<Feeder*>(r->context);
  const size_t n = std::min<size_t>(1500, f->size - f->pos);
  f->copy.assign(f->data + f->pos, f->data + f->pos + n);
  r->data = n ? f->copy.data() : nullptr;
  r->size = static_cast<uint32_t>(n);
  f->pos += n;
  return 1;
}

// The scratch folder, removed again when the fuzzer ends.
struct Scratch {
  std::string folder;
  Scratch() {
    char tmpl[] = "/dev/shm/tv3-orvex-fuzz-XXXXXX";
    if (const char* made = ::mkdtemp(tmpl)) folder = made;
  }
  ~Scratch() {
    if (folder.empty()) return;
    orvex::DeleteSetFiles(folder);
    ::rmdir((folder + "/VIDEO_TS").c_str());
    ::rmdir(folder.c_str());
  }
};

const std::string& Folder() {
  static Scratch scratch;
  return scratch.folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int format = data[0] % 3;
  const bool pal = data[0] & 0x80;
  const size_t split = 1 + (size - 1) * data[1] / 256;
  Feeder video{data + 2, split > 2 ? split - 2 : 0, 0, {}};
  Feeder audio{data + std::max<size_t>(split, 2), size - std::max<size_t>(split, 2), 0, {}};
  qvmpeg::OrvexStreamBlock block;
  block.video_supply = block.audio_supply = Supply;
  block.video_context = &video;
  block.audio_context = &audio;
  block.video.format = 2;
  block.video.frame_duration_90k = pal ? 3600 : 3003;
  block.audio.format = format;
  block.audio.sample_rate = 48000;
  block.audio.channels = 2;
  block.audio.bits_per_sample = 16;
  orvex::BuildOptions options;
  options.folder = Folder();
  if (options.folder.empty()) return 0;
  try {
    orvex::BuildSet(block, options);
  } catch (const orvex::BuildError&) {
  }
  return 0;
}
