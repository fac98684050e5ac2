// The import's preview player over its preview graph, and the window adaptor that draws through
// the host's preview calls (the plug-in carries no window layer of its own).
#pragma once

#include <memory>
#include <vector>

#include "qvmpegrd/reader.h"
#include "qvstream/graph_manager.h"
#include "tpi/formats.h"
#include "tpiimport/audio_target.h"
#include "vntsrc302/audio_in_out_counter.h"
#include "vntsrc302/host_preview.h"
#include "vntsrc302/video_in_out_counter.h"
#include "vntsrc302/video_target.h"

namespace vntsrc302 {

// The instance's preview graph: reader, video counter and target, audio counters and target.
struct PreviewGraph {
  qvstream::GraphManagerPtr graph;
  qvmpegrd::MpegReaderPtr reader;
  VideoInOutCounterPtr video_counter;
  VideoTargetPtr video_target;
  std::vector<AudioInOutCounterPtr> audio_counters;
  tpiimport::AudioTargetPtr audio_target;
};

class CPlayer : public HostSamplePlayer {
 public:
  // The formats are the instance's preview formats (null for a stream kind it lacks); the
  // graph record must outlive the player.
  CPlayer(PreviewGraph& graph, const TPIStreamFormat* video, const TPIStreamFormat* audio,
          std::unique_ptr<SoundSink> sink);
  ~CPlayer() override;

 protected:
  void ActivateGraph() override;
  void InactivateGraph() override;
  void SeekGraph(int64_t position) override;
  bool ReadSample(PlayerSample* sample, int kind) override;

 private:
  PreviewGraph& graph_;
  int64_t offset_ = 0;
};

}  // namespace vntsrc302
