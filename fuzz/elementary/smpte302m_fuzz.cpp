// Fuzzes the SMPTE 302M parser (packet and payload inputs) and its PCM converter.
#include "fuzz_input.h"
#include "qvaes3/smpte302m.h"
#include "qverror/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    auto parser = qvaes3::Smpte302mParser::CreateInstance();
    if (data[0] & 1)
      parser->Connect(
          elmfuzz::Activated<elmfuzz::PayloadSource>(elmfuzz::SplitPayloads(data + 1, size - 1)));
    else
      parser->Connect(
          elmfuzz::Activated<elmfuzz::PacketSource>(elmfuzz::SplitPackets(data + 1, size - 1)));
    parser->SafeActivate();
    auto pcm = qvaes3::Smpte302mToPcm::CreateInstance();
    pcm->Connect(parser);
    pcm->SafeActivate();
    for (;;) {
      try {
        auto u = pcm->NextTypedUnit();
        if (!u) break;
        elmfuzz::Touch(u->GetBuffer(), u->GetSize());
      } catch (const qverror::InvalidStreamException&) {
        // A bad packet is consumed; the stream goes on with the next.
      }
    }
  } catch (const qverror::InvalidStreamException&) {
  }
  return 0;
}
