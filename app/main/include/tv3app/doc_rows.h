// The texts of a source's row in the document, from what the engine tells of the source.
#pragma once

#include <cstdint>
#include <string>

#include "tpi/timecode.h"

class CVNTSrcModule;

namespace tv3app {

struct SourceFacts {
  std::string name;
  bool has_duration = false;
  int64_t duration = 0;  // 27 MHz ticks
  bool has_video = false;
  FrameDuration frame_duration;  // first fraction: ticks per frame, N / D
  bool video_format_ok = false;
  long width = 0, height = 0;
  long frame_count = 0;
};

struct SourceRow {
  std::string name, length, format, extra;
};

SourceRow MakeSourceRow(const SourceFacts& facts, bool drop_frame);
// Reads the facts from the engine's source.
SourceFacts ReadSourceFacts(CVNTSrcModule* source);

}  // namespace tv3app
