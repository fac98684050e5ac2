// The box reader under the movie services: parses the movie box of a MOV/MP4 file into
// tracks with their edit lists, references and sample tables. Private to the layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/quicktime/movie.h"

namespace platform::quicktime::detail {

// Every read of file bytes goes through this bounded cursor; a short read sets `ok` false
// and yields zeros, so a truncated box can never be over-read.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t U8() { return Have(1) ? p_[pos_++] : Fail(); }
  uint16_t U16() {
    if (!Have(2)) return Fail();
    uint16_t v = uint16_t(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Have(4)) return Fail();
    uint32_t v = uint32_t(p_[pos_]) << 24 | uint32_t(p_[pos_ + 1]) << 16 |
                 uint32_t(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return hi << 32 | U32();
  }
  void Skip(size_t k) {
    if (Have(k))
      pos_ += k;
    else
      Fail();
  }
  size_t Pos() const { return pos_; }
  size_t Left() const { return n_ - pos_; }
  const uint8_t* Here() const { return p_ + pos_; }
  bool ok() const { return ok_; }

 private:
  bool Have(size_t k) const { return ok_ && k <= n_ - pos_; }
  uint8_t Fail() {
    ok_ = false;
    pos_ = n_;
    return 0;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Edit {
  int64_t start = 0;      // movie time
  int64_t duration = 0;   // movie time
  int64_t mediaTime = 0;  // media time; -1 for an empty edit
  int32_t rate = 0x10000;
};

struct Chunk {
  uint64_t offset = 0;
  uint64_t firstSample = 0;  // 0-based
  uint32_t count = 0;
  uint32_t description = 1;
};

struct TimeRun {
  uint64_t firstSample = 0;  // 0-based
  uint32_t count = 0;
  int64_t value = 0;      // delta (stts) or offset (ctts)
  int64_t firstTime = 0;  // decode time of the first sample (stts)
};

struct TrackBoxes {
  int32_t id = 0;
  uint32_t flags = 0;  // tkhd flags: 1 enabled, 2 in movie, 4 in preview, 8 in poster
  int64_t tkhdDuration = 0;
  MatrixRecord matrix;
  uint32_t width = 0, height = 0;  // 16.16
  bool hasElst = false;
  std::vector<Edit> edits;
  std::vector<std::pair<OSType, std::vector<int32_t>>> references;
  OSType handler = 0;
  int32_t mediaTimeScale = 0;
  int64_t mediaDuration = 0;
  std::vector<SampleDescription> descriptions;
  // Sample table.
  uint64_t sampleCount = 0;
  uint32_t constantSize = 0;  // 0: sizes below
  std::vector<uint32_t> sizes;
  std::vector<TimeRun> stts;
  std::vector<TimeRun> ctts;
  std::vector<uint64_t> syncSamples;  // 1-based, sorted; empty with allSync
  bool allSync = true;
  std::vector<Chunk> chunks;
};

struct MovieBoxes {
  int32_t timeScale = 0;
  int64_t duration = 0;
  MatrixRecord matrix;
  std::vector<TrackBoxes> tracks;
};

// Reads the movie box of the file; noErr, or invalidMovie with a reason in `why`.
OSErr ReadMovieBoxes(int fd, uint64_t fileSize, MovieBoxes& out, std::string& why);

// The codec-specific bytes of an 'esds' box and the object type it names.
std::vector<uint8_t> EsdsExtradata(const std::vector<uint8_t>& esds, int& objectType);

// Reads a file without a movie box through libavformat into the same tables.
OSErr ReadWithLibavformat(const std::string& path, uint64_t fileSize, MovieBoxes& out,
                          std::string& why);

// Parses a movie box already in memory (also the entry point of the fuzz target).
OSErr ParseMovieBox(const uint8_t* data, size_t size, uint64_t fileSize, MovieBoxes& out,
                    std::string& why);

}  // namespace platform::quicktime::detail
