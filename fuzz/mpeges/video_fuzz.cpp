// Fuzzes the MPEG video parser with its timer, patcher and display reordering behind it.
#include <stdexcept>

#include "fuzzsupport/fuzz_source.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video.h"

// Each stage is connected to the one before it and activated before the next attaches; units are
// then pulled from the reordering stage at the end of the chain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(fuzzsupport::MakeSource(data, size, 7));
    parser->SafeActivate();
    auto patcher = qvmpeg::MpegVideoPLPatcher::CreateInstance();
    patcher->Connect(parser);
    patcher->SafeActivate();
    auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
    timer->Connect(patcher);
    timer->SafeActivate();
    auto order = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
    order->Connect(timer);
    order->SafeActivate();
    // The cap ends the run even if the chain keeps producing units.
    for (int i = 0; i < 100000; ++i) {
      auto u = order->NextTypedUnit();
      if (!u) break;
      // An empty unit has no last byte, so it yields 0.
      volatile uint8_t sink = u->GetSize() ? u->GetBuffer()[u->GetSize() - 1] : 0;
      (void)sink;
    }
  } catch (const qverror::InvalidStreamException&) {
  }
  return 0;
}
