// Fuzzes the AC-3 parser (both byte orders), its header fields and the timer.
#include "fuzzsupport/fuzz_source.h"
#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"

// Connects source, parser and timer, each activated before the next is attached, then pulls units
// until the timer returns null; an InvalidStreamException ends the input normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto parser = qvmpeg::Ac3Parser::CreateInstance();
    parser->Connect(fuzzsupport::MakeSource(data, size, 7));
    parser->SafeActivate();
    auto timer = qvmpeg::Ac3Timer::CreateInstance();
    timer->Connect(parser);
    timer->SafeActivate();
    while (auto u = timer->NextTypedUnit()) {
      auto info = u->GetInfo();
      // Storing into a volatile keeps the compiler from dropping these reads.
      volatile int sink = info->GetAcmod() + info->GetDialnorm() + u->GetBuffer()[u->GetSize() - 1];
      (void)sink;
    }
  } catch (const qverror::InvalidStreamException&) {
  }
  return 0;
}
