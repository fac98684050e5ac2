// What a preview player needs of the host: the window adaptor that draws through the host's
// preview calls (the plug-ins carry no window layer of their own), and a player base whose
// pictures and sound come from an import's targets as host samples.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tpi/formats.h"
#include "tpi/preview.h"
#include "tpiimport/target.h"
#include "vntsrc302/player.h"

namespace vntsrc302 {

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

// The sound format the player sets up for a host audio format (none for null).
PlayerAudioFormat AudioOf(const TPIStreamFormat* audio);

// Holds one host sample per stream, which the targets fill; the pictures are kept packed at the
// format's size.
class HostSamplePlayer : public CPlayerBase {
 public:
  // The formats are the instance's preview formats (null for a stream kind it lacks).
  HostSamplePlayer(const TPIStreamFormat* video, const TPIStreamFormat* audio,
                   std::unique_ptr<SoundSink> sink);
  // A subclass closes the player in its own destructor, before its graph goes.
  ~HostSamplePlayer() override;

  // The window-message function written into the host's hook record.
  static intptr_t OnWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam,
                                  uintptr_t player);

 protected:
  // The next picture (kind 0) or block of sound (1) of `target` into the sample, its times
  // moved by `offset`; false at the end of the target.
  bool ReadFrom(tpiimport::Target* target, int kind, int64_t offset, PlayerSample* sample);

 private:
  TPISample* video_host_ = nullptr;
  TPISample* audio_host_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  unsigned block_align_ = 0;
};

}  // namespace vntsrc302
