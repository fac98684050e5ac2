// Helpers of the AAC tests: the shared byte doubles and PCM checks, the codec folder, and
// AAC media made with ffmpeg.
#pragma once

#include <string>
#include <vector>

#include "tv3test/pcm_checks.h"
#include "tv3test/stream_doubles.h"

namespace aactest {

using tv3test::BytesSource;
using tv3test::MakeSource;
using tv3test::MaxDifference;
using tv3test::PullAll;
using tv3test::ReferenceDecode;

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  return tv3test::ReadFile(path);
}

inline std::string CodecPath(const std::string& name) {
  return std::string(TV3_TEST_CODEC_DIR) + "/" + name;
}

// A tone per channel so a swapped channel shows.
inline std::string MakeAac(const std::string& name, int rate, const std::string& layout,
                           int channels) {
  return tv3test::MakeToneMedia(name, rate, layout, channels, "aac", "128k", "adts");
}

}  // namespace aactest
