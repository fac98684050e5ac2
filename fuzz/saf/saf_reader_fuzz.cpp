// Server archive reader over arbitrary bytes: the block chain, the VIX header and stream
// record, then frame lookups; failures must be the reader's own exceptions.
#include <cstdint>
#include <vector>

#include "memory_file.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/saf.h"

namespace {
volatile uint64_t g_sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto graph = qvstream::GraphManager::CreateInstance();
    boost::intrusive_ptr<safuzz::MemoryFile> file(
        new safuzz::MemoryFile(std::vector<uint8_t>(data, data + size)));
    auto archive_ptr = qvstream::AdoptNew(new qvmpegrd::detail::SeaChangeAnalyser(graph, file));
    auto& archive = *archive_ptr;
    uint64_t sink = archive.GetStreamType() + archive.HasIndex() + archive.GetCID().GetKey();
    int32_t audio = 0;
    sink += archive.GetAudioStreamCount(audio) + audio;
    uint64_t mpeg_size = 0;
    sink += archive.GetMpegDataRange(mpeg_size) + mpeg_size;
    // Frames named by the input's last bytes, and a few fixed ones.
    std::vector<uint32_t> frames = {0, 1, 2, 25, 1000, 0xFFFFFFFF};
    if (size >= 4) frames.push_back(uint32_t(data[size - 1]) | uint32_t(data[size - 2]) << 8);
    sink += safuzz::FindFrames(archive, frames);
    g_sink = sink;
  } catch (const qverror::InvalidStreamException&) {
  }
  return 0;
}
