// Fuzzes the ADTS parser, its info and the AAC timer.
#include "fuzz_input.h"
#include "qvaac/aac.h"
#include "qverror/exceptions.h"
#include "qvutil/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto parser = qvaac::AACParser::CreateInstance();
    parser->Connect(elmfuzz::MakeByteSource(data, size));
    parser->SafeActivate();
    auto timer = qvaac::AACTimer::CreateInstance();
    timer->Connect(parser);
    timer->SafeActivate();
    while (auto u = timer->NextTypedUnit()) {
      elmfuzz::Touch(u->GetBuffer(), u->GetSize());
      auto info = u->GetInfo();
      volatile int sink = info->GetBufferSize() + info->GetBitRate() + u->GetBufferFullness();
      (void)sink;
    }
    parser->SafeInactivate();
  } catch (const qverror::InvalidStreamException&) {
  } catch (const qvutil::Exception&) {
    // A frame_length of exactly the header size asks the arranger for nothing.
  }
  return 0;
}
