// The authoring module's inside: readers that cut the supplied byte streams into pictures and
// audio frames, the pack writer that interleaves them into VOBUs behind navigation packs, and
// the information files that make the VOB files a playable DVD-Video title.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvmpeg/orvex_abi.h"

namespace orvex {

// A build failure carrying the export's result code.
class BuildError : public std::runtime_error {
 public:
  BuildError(uint32_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// Next bytes of a stream; false stops the build. Size 0 is the end of the stream.
using Supply = std::function<bool(const uint8_t** data, uint32_t* size)>;

// Buffered pull over a supply: bytes are appended as needed and dropped once consumed.
class ByteFeed {
 public:
  explicit ByteFeed(Supply supply) : supply_(std::move(supply)) {}
  // Makes at least `n` bytes available from the read position; false at the end.
  bool Need(size_t n);
  const uint8_t* Data() const { return buf_.data() + pos_; }
  size_t Available() const { return buf_.size() - pos_; }
  void Consume(size_t n);
  bool AtEnd() { return !Need(1); }

 private:
  Supply supply_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool end_ = false;
};

// One coded picture (or field pair) with the headers in front of it.
struct Picture {
  std::vector<uint8_t> bytes;
  int type = 0;    // 1 I, 2 P, 3 B
  int tref = 0;    // temporal reference
  int fields = 2;  // displayed fields
  bool gop_start = false;
  bool sequence_header = false;
  bool sequence_end = false;
};

struct SequenceInfo {
  int width = 0, height = 0;
  int aspect_code = 0;
  int frame_rate_code = 0;
  int mpeg_version = 1;  // 1 or 2
  int64_t bit_rate = 0;  // bit/s from the header
};

class VideoReader {
 public:
  explicit VideoReader(Supply supply) : feed_(std::move(supply)) {}
  // Next group of pictures (a GOP header or sequence header starts one); false at the end.
  bool NextGop(std::vector<Picture>& gop);
  const SequenceInfo& Sequence() const { return seq_; }
  bool SawSequence() const { return saw_seq_; }

 private:
  bool NextPicture(Picture& pic);
  ByteFeed feed_;
  SequenceInfo seq_;
  bool saw_seq_ = false;
  std::vector<uint8_t> seq_bytes_;  // last sequence header with its extensions
  Picture pending_;
  bool have_pending_ = false;
  bool ended_ = false;
};

struct AudioFrame {
  std::vector<uint8_t> bytes;
  int samples = 0;
};

class AudioReader {
 public:
  AudioReader(Supply supply, const qvmpeg::OrvexAudioRecord& record);
  // Next frame; false at the end. Malformed streams throw BuildError.
  bool Next(AudioFrame& frame);
  int SampleRate() const { return rate_; }

 private:
  ByteFeed feed_;
  qvmpeg::OrvexAudioRecord rec_;
  int rate_ = 48000;
  size_t lpcm_frame_bytes_ = 0;
};

// Where the set is written and how.
struct BuildOptions {
  std::string folder;               // the project folder (UTF-8); the set goes into VIDEO_TS
  uint32_t repeat_mode = 0;         // 0 once, 1 the title starts over at its end
  double chapter_interval = 300.0;  // seconds between chapter points
  // A VOB file stays under 1 GiB: 1 GiB less one 32 KiB error-correction block, the size
  // players and disc file systems accept.
  uint32_t max_vob_sectors = 524272;
  std::function<bool(const qvmpeg::OrvexProgressRecord&)> progress;
};

// Checks the records, multiplexes the streams and writes the DVD-Video set. Throws BuildError.
void BuildSet(const qvmpeg::OrvexStreamBlock& streams, const BuildOptions& options);

// Removes the set's files from <folder>/VIDEO_TS; returns the number removed.
int DeleteSetFiles(const std::string& folder);

// Result code for a failed file-system call.
uint32_t CodeForErrno(int err);

}  // namespace orvex
