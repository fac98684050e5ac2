// A decoder library that finds a header but then neither takes bytes nor gives samples: the
// element must end with an error instead of asking for ever.
#include <cstdlib>
#include <cstring>

#include "qvheaac/aac_library.h"

namespace {

using namespace qvheaac;

struct Stuck : AacDecoderStream {
  AacStreamInfoRecord info{};
  AacOutputInfoRecord output{};
};

intptr_t Feed(AacDecoderStream*, const uint8_t*, uintptr_t) {
  return 0;
}

uintptr_t Command(AacDecoderStream* s, uintptr_t, uint32_t command, void* data, uintptr_t size) {
  Stuck* st = static_cast<Stuck*>(s);
  if (command == kAacCmdStatus) return 1;
  if (command == kAacCmdGetInfo && data) {
    *static_cast<uintptr_t*>(data) = reinterpret_cast<uintptr_t>(
        size >= 64 ? static_cast<void*>(&st->output) : static_cast<void*>(&st->info));
  }
  if (command == kAacCmdDecode && data) static_cast<AacOutputRequest*>(data)->size = 0;
  return 0;
}

void Finish(AacDecoderStream*, uintptr_t) {}
void Free(AacDecoderStream* s) {
  delete static_cast<Stuck*>(s);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) AacDecoderStream* open_AACin_Audio_stream_ex(
    AacResourceFn, uintptr_t, uintptr_t) {
  Stuck* st = new Stuck();
  std::memset(static_cast<AacDecoderStream*>(st), 0, sizeof(AacDecoderStream));
  st->feed = Feed;
  st->command = Command;
  st->finish = Finish;
  st->free_stream = Free;
  st->info.words[20] = 48000;
  st->info.words[21] = 16;
  st->info.words[22] = 2;
  st->output.words[1] = 48000;
  return st;
}
