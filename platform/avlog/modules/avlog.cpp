#include "avlog/avlog.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/debug_output.h"

namespace avlog {
namespace {

// A damaged stream can make the decoders complain at every picture: past this many lines the
// log is told once that the rest are left out.
constexpr int kMaxLines = 200;

struct State {
  std::mutex listeners_mutex;
  std::vector<Listener> listeners;
  std::mutex sink_mutex;
  Sink sink = nullptr;
  std::string last;  // the line before: one said again at once is not written again
  int lines = 0;
};

// Never destroyed: a coder's thread may still log while the process ends.
State& TheState() {
  static State* state = new State;
  return *state;
}

void Write(const std::string& line) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.sink_mutex);
  if (line == s.last || s.lines > kMaxLines) return;
  s.last = line;
  const std::string text = ++s.lines > kMaxLines
                               ? "Warning: further messages of the FFmpeg libraries are left out."
                               : line;
  if (s.sink)
    s.sink(text);
  else
    platform::DebugOutput(text + "\n");
}

// One message can come in pieces; the line is written when its end comes.
thread_local std::string t_pending;
thread_local bool t_keep = false;  // whether the pending line goes to the log

void Callback(void* avcl, int level, const char* fmt, va_list args) {
  State& s = TheState();
  {
    std::lock_guard<std::mutex> lock(s.listeners_mutex);
    for (Listener listener : s.listeners) {
      va_list copy;
      va_copy(copy, args);
      const bool taken = listener(avcl, level, fmt, copy);
      va_end(copy);
      if (taken) return;
    }
  }
  if (!fmt) return;
  // The libraries call for every message, the debugging ones too: those are dropped unformatted.
  if (t_pending.empty() && (level & 0xff) > AV_LOG_WARNING) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, args);
  if (t_pending.empty()) {
    // The level's byte: the bits above it carry colours. Offsets (a module's quiet contexts)
    // move levels past the most verbose one.
    const int own = level & 0xff;
    t_keep = own <= AV_LOG_WARNING && own <= av_log_get_level();
    const AVClass* cls = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
    const char* name = cls && cls->item_name ? cls->item_name(avcl) : nullptr;
    t_pending = std::string("Warning: FFmpeg") +
                (name && *name ? std::string(" (") + name + ")" : "") + ": ";
  }
  t_pending += text;
  if (t_pending.empty() || t_pending.back() != '\n') return;
  std::string line;
  line.swap(t_pending);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  if (t_keep) Write(line);
}

struct Owner {
  Owner() { Take(); }
} g_owner;

}  // namespace

void Take() {
  av_log_set_callback(Callback);
}

void AddListener(Listener listener) {
  Take();
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.listeners_mutex);
  if (std::find(s.listeners.begin(), s.listeners.end(), listener) == s.listeners.end())
    s.listeners.push_back(listener);
}

void RemoveListener(Listener listener) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.listeners_mutex);
  s.listeners.erase(std::remove(s.listeners.begin(), s.listeners.end(), listener),
                    s.listeners.end());
}

void SetSink(Sink sink) {
  Take();
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.sink_mutex);
  s.sink = sink;
}

}  // namespace avlog
