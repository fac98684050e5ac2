// Transport stream: analyser, parser, PSI decoder, splitter, PES reassembly and payloads, and
// every question a consumer asks of their units.
#include <cstdint>
#include <exception>

#include "fuzzsupport/fuzz_source.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/psi_decoder.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"

using namespace qvmpeg;

namespace {

// Follows the program table through the chain: PSI is decoded first because the table names the
// PIDs that get splitter branches. Each branch then feeds a PES assembler and a payload stage of
// its own, drained before the next branch starts. Values read on the way go into one sum, whose
// store into this volatile keeps the reads from being optimised away.
volatile uint64_t g_sink;

void Run(const uint8_t* data, size_t size) {
  MpegStreamAnalyzerPtr analyzer = MpegStreamAnalyzer::CreateInstance();
  analyzer->Connect(fuzzsupport::MakeSource(data, size, 13));
  analyzer->SafeActivate();
  MpegTSParserPtr parser = MpegTSParser::CreateInstance();
  parser->Connect(analyzer);
  parser->SafeActivate();
  MpegTSPsiDecoderPtr psi = MpegTSPsiDecoder::CreateInstance();
  psi->Connect(parser);
  psi->SafeActivate();
  boost::shared_ptr<MpegTSPsiDecoder::ProgramTable> table;
  psi->GetProgramTable(table);
  MpegTSPacketSplitterPtr splitter = MpegTSPacketSplitter::CreateInstance();
  splitter->Connect(psi);
  std::vector<MpegTSPacketSplitterBranchPtr> branches;
  uint64_t sink = 0;
  // The table pointer may be null; the run then goes on with PID 0 alone.
  if (table) {
    for (const auto& p : table->GetPrograms()) {
      sink += p->GetPcrPid() + p->GetDescriptors().size();
      for (const auto& s : p->GetStreams()) {
        for (const auto& d : s->GetDescriptors()) {
          sink += d->GetSize();
          if (auto* r = dynamic_cast<RegistrationDescriptor*>(d.get()))
            sink += r->GetFormatIdentifier();
          if (auto* l = dynamic_cast<ISO639LanguageDescriptor*>(d.get())) sink += l->entries.size();
        }
        // Caps the branches taken from the table at 8, so with PID 0 there are at most 9.
        if (branches.size() < 8) {
          branches.push_back(MpegTSPacketSplitterBranch::CreateInstance(s->GetElementaryPid()));
          branches.back()->Connect(splitter);
        }
      }
    }
  }
  // Always follow PID 0 too, so streams without a table still reach PES reassembly.
  branches.push_back(MpegTSPacketSplitterBranch::CreateInstance(0));
  branches.back()->Connect(splitter);
  // Activated after the last branch is connected, and before any branch is.
  splitter->SafeActivate();
  for (auto& b : branches) {
    b->SafeActivate();
    MpegTStoPESPtr pes = MpegTStoPES::CreateInstance();
    pes->Connect(b);
    // A PID that cannot start PES reassembly is skipped, so the remaining branches still get their
    // turn.
    try {
      pes->SafeActivate();
    } catch (const std::exception&) {
      continue;
    }
    MpegPacketToPayloadPtr payload = MpegPacketToPayload::CreateInstance();
    payload->Connect(pes);
    payload->SafeActivate();
    while (MpegPayloadUnitPtr u = payload->NextTypedUnit()) {
      MpegPacketUnitPtr p = u->GetPacket();
      sink += u->GetSize() + p->GetPTS() + p->GetDTS() + p->GetPtsDtsFlags() +
              p->GetCID().GetKey() + p->GetHeaderLength();
      // Guards the index: an empty payload has no last byte.
      if (u->GetSize()) sink += u->GetBuffer()[u->GetSize() - 1];
    }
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
