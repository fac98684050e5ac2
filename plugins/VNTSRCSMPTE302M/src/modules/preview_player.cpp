// The preview player's graph hooks.
#include "vntsrc302/preview_player.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "tpi/plugin.h"

namespace vntsrc302 {

// Drives a graph of reader, counters and targets on behalf of HostSamplePlayer: the hooks start,
// stop and reposition it, and ReadSample pulls from its video or audio target. The position
// travels through offset_, which SeekGraph sets and ReadSample hands to ReadFrom. The three graph
// hooks swallow any std::exception, so their callers get no sign of a failure.
CPlayer::CPlayer(PreviewGraph& graph, const TPIStreamFormat* video, const TPIStreamFormat* audio,
                 std::unique_ptr<SoundSink> sink)
    : HostSamplePlayer(video, audio, std::move(sink)), graph_(graph) {}

CPlayer::~CPlayer() {
  Close();
}

void CPlayer::ActivateGraph() {
  try {
    if (graph_.graph) graph_.graph->Activate();
  } catch (const std::exception&) {
  }
}

void CPlayer::InactivateGraph() {
  try {
    if (graph_.graph) graph_.graph->Inactivate();
  } catch (const std::exception&) {
  }
}

void CPlayer::SeekGraph(int64_t p) {
  if (!graph_.graph) return;
  try {
    // The in points change only while the graph is stopped, and the counters have to move together
    // with the reader.
    graph_.graph->Inactivate();
    offset_ = p;
    if (graph_.reader) {
      graph_.reader->SetInPoint(p);
      graph_.reader->SetOutPoint(-1);
    }
    if (graph_.video_counter) {
      graph_.video_counter->SetInPoint(p);
      graph_.video_counter->SetOutPoint(-1);
    }
    for (auto& c : graph_.audio_counters) {
      c->SetInPoint(p);
      c->SetOutPoint(-1);
    }
    graph_.graph->Activate();
  } catch (const std::exception&) {
  }
}

bool CPlayer::ReadSample(PlayerSample* sample, int kind) {
  tpiimport::Target* target = kind == 0 ? static_cast<tpiimport::Target*>(graph_.video_target.get())
                              : kind == 1
                                  ? static_cast<tpiimport::Target*>(graph_.audio_target.get())
                                  : nullptr;
  return ReadFrom(target, kind, offset_, sample);
}

}  // namespace vntsrc302
