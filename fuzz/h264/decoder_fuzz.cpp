// The decoding element over the real decoder library on any input: every run ends with
// pictures, the end, or the element's own exception.
#include <cstddef>
#include <cstdint>

#include "fuzzsupport/fuzz_source.h"
#include "qvh264/h264_decoder.h"
#include "qvstream/graph_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::intrusive_ptr<fuzzsupport::Source> source = fuzzsupport::MakeFixedSource(data, size, 997);
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  try {
    qvh264::H264DecoderPtr decoder = qvh264::H264Decoder::CreateInstance(FUZZ_H264_LIBRARY);
    decoder->Connect(source);
    graph->Register(decoder);
    graph->Activate();
    for (int i = 0; i < 64 && decoder->NextTypedUnit(); ++i) {
    }
  } catch (const std::exception&) {
  }
  graph->Inactivate();
  return 0;
}
