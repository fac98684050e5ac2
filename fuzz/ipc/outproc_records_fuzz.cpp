// Fuzzes the readers of the out-of-process records: the input is the data of one section, read
// as each record kind in turn; whatever is accepted is walked to its last payload byte.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qvipc/outproc_records.h"
#include "qvipc/shared_section.h"

using namespace qvgridenc::detail;

namespace {

volatile uint8_t sink;

// A section held in ordinary memory, sized exactly to its data.
class MemorySection : public qvipc::SharedSection {
 public:
  MemorySection(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  uint8_t* GetPt() override { return bytes_.data(); }
  size_t GetSize() const override { return bytes_.size(); }
  void ReleasePt() override {}

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySection section(data, size);
  try {
    const SourceUnitView unit = ReadSourceUnit(section);
    for (size_t i = 0; i < unit.head.payload_size; ++i) sink = unit.payload[i];
  } catch (const std::runtime_error&) {
  }
  try {
    ReadGridParamRecord(section);
  } catch (const std::runtime_error&) {
  }
  try {
    const DllLocationRecord record = ReadDllLocationRecord(section);
    for (int i = 0; i < kDllLocationCount; ++i) {
      try {
        sink = uint8_t(DllLocationPath(record, i, "/opt/tv3/codecs").size());
      } catch (const std::runtime_error&) {
      }
    }
  } catch (const std::runtime_error&) {
  }
  try {
    sink = uint8_t(ReadSourceVideoInfoRecord(section).width);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
