// Fuzzes the MPEG audio parser and timer.
#include "fuzzsupport/fuzz_source.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_audio.h"

// Drains a source, parser and timer chain until the timer returns null, touching the last byte of
// each unit through a volatile. An InvalidStreamException counts as a normal end of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto parser = qvmpeg::MpegAudioParser::CreateInstance();
    parser->Connect(fuzzsupport::MakeSource(data, size, 7));
    parser->SafeActivate();
    auto timer = qvmpeg::MpegAudioTimer::CreateInstance();
    timer->Connect(parser);
    timer->SafeActivate();
    while (auto u = timer->NextTypedUnit()) {
      volatile uint8_t sink = u->GetBuffer()[u->GetSize() - 1];
      (void)sink;
    }
  } catch (const qverror::InvalidStreamException&) {
  }
  return 0;
}
