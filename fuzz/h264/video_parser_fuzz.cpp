// Pictures and their order counts from any input.
#include <cstddef>
#include <cstdint>

#include "fuzzsupport/fuzz_source.h"
#include "qvh264/video_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Units of 61 bytes: start codes and syntax straddle unit boundaries.
  boost::intrusive_ptr<fuzzsupport::Source> source = fuzzsupport::MakeFixedSource(data, size, 61);
  qvh264::ByteStreamParserPtr bytes = qvh264::ByteStreamParser::CreateInstance();
  bytes->Connect(source);
  bytes->SafeActivate();
  qvh264::H264VideoParserPtr parser = qvh264::H264VideoParser::CreateInstance();
  parser->Connect(bytes);
  try {
    parser->SafeActivate();
    for (int i = 0; i < 100000; ++i) {
      qvh264::H264VideoParserUnitPtr pic = parser->NextTypedUnit();
      if (!pic) break;
      pic->GetPicOrderCnt();
      pic->GetPictureStructure();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
