// Test-only writer of server archives: muxes an ffmpeg-made MPEG-2 video elementary stream
// with two raw (SMPTE 302M) audio streams in private stream 1 into a program stream with a
// program stream map, and wraps it with a VIX frame index into a SAF 0.1 or 1.0 file. The
// frame index takes its positions from this muxing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvmpegrd_test {

struct SafOptions {
  bool saf10 = true;        // SAF 1.0 layout, else SAF 0.1
  bool index_valid = true;  // the stream record's index-valid byte
  uint32_t base_offset = 4096;
  uint8_t container_code = 4;   // MPEG-2 program stream
  uint8_t frame_rate_code = 3;  // 25 frames per second
  uint32_t record_size = 64;
  uint16_t stream_id = 0xE0;                              // the video PID or stream_id
  std::vector<uint8_t> audio_types = {0x90, 0x91, 0x81};  // 0x9X: uncompressed
};

struct SafArchive {
  std::vector<uint8_t> file;
  std::vector<uint8_t> mpeg;           // the program stream alone
  uint64_t mpeg_start = 0;             // in the file
  uint64_t vix_start = 0;              // in the file
  uint32_t frame_table_offset = 0;     // within the VIX data
  std::vector<uint64_t> gop_position;  // per display frame: file offset of its GOP's first pack
  std::vector<uint32_t> gop_frame;     // per display frame: first display frame of its GOP
  std::vector<int64_t> frame_pts;      // per display frame, 90 kHz
};

// elementary: bytes of a closed-GOP MPEG-2 video elementary stream at 25 fps.
SafArchive MakeSaf(const std::vector<uint8_t>& elementary, const SafOptions& options);

// Any multiplex wrapped as it stands: per frame, the offset of its GOP start in the data and
// that GOP's first frame.
SafArchive WrapTransportStream(std::vector<uint8_t> ts, const std::vector<uint64_t>& gop_offsets,
                               const std::vector<uint32_t>& gop_frames, SafOptions options);

// A 2-second closed-GOP 25 fps elementary stream made by ffmpeg, read whole.
std::vector<uint8_t> SafVideo();

}  // namespace qvmpegrd_test
