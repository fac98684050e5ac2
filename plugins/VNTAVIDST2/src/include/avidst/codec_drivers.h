// The compression-manager drivers of the compressors that have settings of their own (H.264's
// preset and profile, MPEG-4 ASP's quarter-pixel search and quantiser): their dialog, and the
// state that keeps the settings (the compressor's code, a count, then one 32-bit value per
// setting, little-endian).
#pragma once

#include <cstdint>
#include <vector>

namespace avidst {

struct CodecOption {
  const char* label;
  std::vector<const char*> choices;  // empty: a check box (0 or 1)
  int32_t def;
};
struct CodecDriverKind {
  uint32_t fourcc;
  const char* caption;
  std::vector<CodecOption> options;
};

// The drivers this build has; null when the code has none.
const CodecDriverKind* CodecDriverOf(uint32_t fourcc);
// Installs every driver into the compression manager; idempotent.
void InstallCodecDrivers();

// What a compressor filter reads from its driver before it codes (private message
// kIcmGetSettings, first word a CodecSettings*).
struct CodecSettings {
  int32_t values[4];
  uint32_t rate = 0, scale = 0;  // the frames' rate as told before the run (0: not told)
  int32_t frame_count = 0;
};
constexpr uint32_t kIcmGetSettings = 0x4000 + 0x200;

}  // namespace avidst
