// The FFmpeg libraries' log, owned once per process. Their messages never reach standard
// error: those at warning level and above go to the program's log when one is open (else to
// the debugger output, TRANSVUE_DEBUG_OUTPUT); the others are dropped. A module that reads
// the libraries' messages itself (the H.264 decoder counts its concealments) listens here.
#pragma once

#include <cstdarg>
#include <string>

namespace avlog {

// Sees every message first, at its level as the library gives it; true keeps it from the log.
using Listener = bool (*)(void* avcl, int level, const char* fmt, va_list args);
// Writes one line into the log.
using Sink = void (*)(const std::string& line);

// Makes this library the holder of libavutil's callback. Done when it is loaded; the program
// and the workers call it at their start so that they load it.
void Take();
void AddListener(Listener listener);
void RemoveListener(Listener listener);
// The log the lines go to; null when there is none.
void SetSink(Sink sink);

}  // namespace avlog
