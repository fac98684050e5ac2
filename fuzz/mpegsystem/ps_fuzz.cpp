// Program stream: analyser, parser, program analyser, pack to packet and payloads, and every
// question a consumer asks of packs and packets.
#include <cstdint>
#include <exception>

#include "fuzzsupport/fuzz_source.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"

using namespace qvmpeg;

namespace {

volatile uint64_t g_sink;

// Pack source that passes packs through and asks each one its questions.
void Run(const uint8_t* data, size_t size) {
  MpegStreamAnalyzerPtr analyzer = MpegStreamAnalyzer::CreateInstance();
  analyzer->Connect(fuzzsupport::MakeSource(data, size, 13));
  analyzer->SafeActivate();
  MpegProgramParserPtr parser = MpegProgramParser::CreateInstance();
  parser->Connect(analyzer);
  parser->SafeActivate();
  uint64_t sink = parser->GetBufferBounds().size() + parser->IsMpeg2();
  MpegProgramAnalyzerPtr program = MpegProgramAnalyzer::CreateInstance();
  program->Connect(parser);
  program->SafeActivate();
  for (const CID& c : program->GetStreams()) sink += c.GetKey() + c.ToString().size();
  MpegPackToPacketPtr packets = MpegPackToPacket::CreateInstance();
  packets->Connect(program);
  packets->SafeActivate();
  MpegPacketToPayloadPtr payload = MpegPacketToPayload::CreateInstance();
  payload->Connect(packets);
  payload->SafeActivate();
  while (MpegPayloadUnitPtr u = payload->NextTypedUnit()) {
    MpegPacketUnitPtr p = u->GetPacket();
    sink += u->GetSize() + p->GetPTS() + p->GetDTS() + p->GetPtsDtsFlags() + p->GetCID().GetKey() +
            p->GetHeaderLength();
    if (u->GetSize()) sink += u->GetBuffer()[u->GetSize() - 1];
  }
  g_sink = sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const std::exception&) {
    // Damaged and short streams are reported with exceptions; only crashes count.
  }
  return 0;
}
