// The fuzzer's bytes as a seekable file source, handed out in units of at most 4 KiB, and the
// frame lookups both archive targets make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzzsupport/fuzz_source.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/saf.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace safuzz {

class MemoryFile : public qvstream::SeekableCBSource {
 public:
  explicit MemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (pos_ >= bytes_.size()) return;
    const size_t n = std::min<size_t>(4096, bytes_.size() - pos_);
    unit = new fuzzsupport::Unit(bytes_.data() + pos_, n);
    pos_ += n;
  }
  uint64_t Seek(int32_t origin, int64_t offset) override {
    int64_t base = origin == qvstream::kSeekBegin ? 0
                   : origin == qvstream::kSeekEnd ? int64_t(bytes_.size())
                                                  : int64_t(pos_);
    pos_ = static_cast<uint64_t>(std::max<int64_t>(0, base + offset));
    return pos_;
  }
  uint64_t GetSize() override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// Looks up each frame; a lookup the archive refuses with its own exception adds nothing.
inline uint64_t FindFrames(qvmpegrd::detail::SeaChangeAnalyser& archive,
                           const std::vector<uint32_t>& frames) {
  uint64_t sink = 0;
  for (uint32_t f : frames) {
    try {
      uint32_t frame = f;
      uint64_t position = 0;
      if (archive.FindFrame(frame, position)) sink += frame + position;
    } catch (const qverror::InvalidStreamException&) {
    }
  }
  return sink;
}

}  // namespace safuzz
