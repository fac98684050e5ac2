// Fuzzes the DVD-Video import's payload elements: LPCM to PCM and the sub-picture source.
#include "fuzz_input.h"
#include "qverror/exceptions.h"
#include "qvvob/vob_elements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pcm = qvvob::VOBPayloadToPcm::CreateInstance();
  pcm->Connect(elmfuzz::Activated<elmfuzz::PayloadSource>(elmfuzz::SplitPayloads(data, size)));
  // A failed activation is swallowed and the loop below still pulls, so the element is also
  // exercised in that state.
  try {
    pcm->SafeActivate();
  } catch (const qverror::InvalidStreamException&) {
  }
  // The bound ends the run even if the element keeps throwing without consuming input.
  for (int guard = 0; guard < 100000; ++guard) {
    try {
      // The cast gives null both at the end of the stream and for a unit of another type, and
      // either one stops the loop.
      auto u = boost::dynamic_pointer_cast<qvpcm::IlvPcmUnit>(pcm->NextTypedUnit());
      if (!u) break;
      elmfuzz::Touch(u->GetBuffer(), u->GetSize());
    } catch (const qverror::InvalidStreamException&) {
    }
  }
  auto sp = qvvob::VOBSubPicSource::CreateInstance(nullptr);
  sp->Connect(elmfuzz::Activated<elmfuzz::PayloadSource>(elmfuzz::SplitPayloads(data, size)));
  sp->SafeActivate();
  for (int guard = 0; guard < 100000; ++guard) {
    try {
      auto u = sp->NextSubPicUnit();
      if (!u) break;
      elmfuzz::Touch(u->GetBuffer(), u->GetSize());
    } catch (const qverror::InvalidStreamException&) {
    }
  }
  return 0;
}
