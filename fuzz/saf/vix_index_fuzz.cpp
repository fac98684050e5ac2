// VIX frame index behind a well-formed SAF 1.0 chain: an MPEG block of 64 KiB and a VIX block
// holding the fuzzer's bytes, so every input reaches the VIX parse and the frame lookups.
#include <cstdint>
#include <vector>

#include "memory_file.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/saf.h"

namespace {
volatile uint64_t g_sink;

void Le(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMpeg = 65536;
  const size_t vix_header = 288 + kMpeg;
  std::vector<uint8_t> file(vix_header + 288, 0);
  Le(file, 0, 0x8765ABCD8765ABCDULL, 8);
  Le(file, 8, 1, 2);
  file[12] = 0;
  Le(file, 16, vix_header, 8);
  Le(file, 24, kMpeg, 8);
  file[vix_header + 12] = 2;
  Le(file, vix_header + 24, size, 8);
  file.insert(file.end(), data, data + size);
  try {
    auto graph = qvstream::GraphManager::CreateInstance();
    boost::intrusive_ptr<safuzz::MemoryFile> source(new safuzz::MemoryFile(std::move(file)));
    auto archive_ptr = qvstream::AdoptNew(new qvmpegrd::detail::SeaChangeAnalyser(graph, source));
    auto& archive = *archive_ptr;
    uint64_t sink = archive.GetStreamType() + archive.HasIndex();
    std::vector<uint32_t> frames;
    for (uint32_t f = 0; f < 64; ++f) frames.push_back(f * 7);
    sink += safuzz::FindFrames(archive, frames);
    g_sink = sink;
  } catch (const qverror::InvalidStreamException&) {
  }
  return 0;
}
