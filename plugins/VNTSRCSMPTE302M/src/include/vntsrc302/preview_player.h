// The import's preview player over its preview graph, and the window adaptor that draws through
// the host's preview calls (the plug-in carries no window layer of its own).
#pragma once

#include <memory>
#include <vector>

#include "qvmpegrd/reader.h"
#include "qvstream/graph_manager.h"
#include "tpi/formats.h"
#include "tpi/preview.h"
#include "tpiimport/audio_target.h"
#include "vntsrc302/audio_in_out_counter.h"
#include "vntsrc302/player.h"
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

// Converts the player's 4:2:2 frames to 24-bit pixels and hands them to the host.
class HostPreviewWindow : public PlayerWindow {
 public:
  HostPreviewWindow(uintptr_t window, const TPIPreviewHostCalls* host, const TPIVideoFormat* video);
  void Redraw() override;
  void Draw(const PlayerSample* frame) override;
  void SetTimer(int id, unsigned period_ms) override;
  void KillTimer(int id) override;

 private:
  uintptr_t window_;
  TPIPreviewHostCalls host_{};
  bool has_host_ = false;
  int32_t width_ = 0, height_ = 0, aspect_num_ = 1, aspect_den_ = 1;
  std::vector<uint8_t> rgb_;
};

// Packed 4:2:2 (Y0 U Y1 V) lines of `width` pixels to 24-bit RGB, studio range.
void Yuy2ToRgb(const uint8_t* yuy2, int32_t width, int32_t height, uint8_t* rgb);

class CPlayer : public CPlayerBase {
 public:
  // The formats are the instance's preview formats (null for a stream kind it lacks); the
  // graph record must outlive the player.
  CPlayer(PreviewGraph& graph, const TPIStreamFormat* video, const TPIStreamFormat* audio,
          std::unique_ptr<SoundSink> sink);
  ~CPlayer() override;

  // The window-message function written into the host's hook record.
  static intptr_t OnWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam,
                                  uintptr_t player);

 protected:
  void ActivateGraph() override;
  void InactivateGraph() override;
  void SeekGraph(int64_t position) override;
  bool ReadSample(PlayerSample* sample, int kind) override;

 private:
  PreviewGraph& graph_;
  int64_t offset_ = 0;
  TPISample* video_host_ = nullptr;
  TPISample* audio_host_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  unsigned block_align_ = 0;
};

}  // namespace vntsrc302
