// The preview player of a DVD-Video title: one cell's graph at a time, built for the cell that
// holds the position, its pictures and sound lined up at the seek point and stamped on the
// selection's time line; when a cell's pictures run out the next cell follows at its start.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "vntsrc302/host_preview.h"
#include "vntsvob/config.h"

namespace vntsvob {

class CSrcVOBInstance;

class CPlayer : public vntsrc302::HostSamplePlayer {
 public:
  // The formats are the instance's preview formats (null audio: a title without sound); they
  // and the instance outlive the player.
  CPlayer(CSrcVOBInstance* instance, const TPIStreamFormat* video, const TPIStreamFormat* audio,
          std::unique_ptr<vntsrc302::SoundSink> sink);
  ~CPlayer() override;

 protected:
  void ActivateGraph() override;
  void InactivateGraph() override;
  void SeekGraph(int64_t position) override;
  bool ReadSample(vntsrc302::PlayerSample* sample, int kind) override;

 private:
  struct Cell;
  // With the graph lock held.
  void SeekLocked(int64_t position);
  void DropCell();

  CSrcVOBInstance* instance_;
  TPIStreamFormat* video_format_;
  TPIStreamFormat* audio_format_;
  std::mutex graph_lock_;  // the paint and the sound worker read the same cell's graph
  std::vector<CellEntry> cells_;
  size_t current_ = 0;
  std::unique_ptr<Cell> cell_;
};

}  // namespace vntsvob
