// Byte-stream cutting and parameter-set / slice-header parsing of any input.
#include <cstddef>
#include <cstdint>

#include "fuzzsupport/fuzz_source.h"
#include "qvh264/parameter_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Units of 61 bytes: start codes and syntax straddle unit boundaries.
  boost::intrusive_ptr<fuzzsupport::Source> source = fuzzsupport::MakeFixedSource(data, size, 61);
  qvh264::ByteStreamParserPtr parser = qvh264::ByteStreamParser::CreateInstance();
  parser->Connect(source);
  parser->SafeActivate();
  // These keep the latest sets across units. When creating a new one throws, the assignment never
  // happens and the previous set stays in use.
  qvh264::SpsNalUnitPtr sps;
  qvh264::PpsNalUnitPtr pps;
  try {
    // The inner try drops one bad NAL unit and goes on, while an exception from the parser itself
    // ends the run.
    while (qvh264::NalUnitPtr nal = parser->NextTypedUnit()) {
      try {
        const int type = nal->GetNalUnitType();
        if (type == 7) sps = qvh264::SpsNalUnit::CreateInstance(nal);
        if (type == 8) pps = qvh264::PpsNalUnit::CreateInstance(nal);
        // Slices (types 1 and 5) are parsed against the latest sets, whichever ids they carry, and
        // are skipped until both exist.
        if ((type == 1 || type == 5) && sps && pps)
          qvh264::SliceNalUnit::CreateInstance(nal, sps, pps);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
