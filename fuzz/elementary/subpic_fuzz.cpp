// Fuzzes the DVD sub-picture parser and the AC-3 payload stripper.
#include "fuzz_input.h"
#include "qverror/exceptions.h"
#include "qvvob/vob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parser = qvvob::SubPicParser::CreateInstance();
  parser->Connect(elmfuzz::Activated<elmfuzz::PayloadSource>(elmfuzz::SplitPayloads(data, size)));
  parser->SafeActivate();
  // The catch sits inside the loop, so a rejected unit does not end the run; only a null unit
  // does.
  for (;;) {
    try {
      auto u = parser->NextSubPicUnit();
      if (!u) break;
      elmfuzz::Touch(u->GetBuffer(), u->GetSize());
    } catch (const qverror::InvalidStreamException&) {
    }
  }
  // The input is split afresh because the first source gave its units away as they were read.
  auto ac3 = qvvob::VOBPayloadToAc3::CreateInstance();
  ac3->Connect(elmfuzz::Activated<elmfuzz::PayloadSource>(elmfuzz::SplitPayloads(data, size)));
  ac3->SafeActivate();
  while (auto u = ac3->NextTypedUnit()) elmfuzz::Touch(u->GetBuffer(), u->GetSize());
  return 0;
}
