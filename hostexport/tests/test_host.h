// A test host editing application: it loads an export module as the host would, offers the
// compile-module functions over a timeline of its own (flat grey pictures that brighten frame
// by frame, a tone beside them, markers) and records what the module asked of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostexport/host_api.h"
#include "platform/module_loader.h"

namespace tvexhost {

struct Timeline {
  int width = 64, height = 48;
  int fields = 0;  // value of selector 6
  int stereo = 1, sixteen_bit = 1, sample_rate = 48000;
  int ticks_per_frame = 1001, time_base = 30000;  // 29.97
  int aspect_num = 10, aspect_den = 11;
  int frames = 10;           // range 0 .. frames x ticks per frame
  std::vector<int> markers;  // positions in host ticks
  int video_switch = 1;
  int fail_frame = -1, fail_code = 0;  // the frame fetch of fail_frame answers fail_code
  int fail_audio = -1;                 // the audio fetch of that position answers fail_code
  int row_bytes = 0;                   // 0: width x 4
  int extra_audio_bytes = 0;           // claimed beyond what the block holds
  // Flash and click: frame flash_frame is white and the sound is silent but for a click at
  // that frame's first sound frame; frames from gap_from to gap_to (not included) are black.
  int flash_frame = -1;
  int gap_from = -1, gap_to = -1;
};

// The grey level of frame n and the sample value of sound frame i of channel c.
uint8_t FrameLevel(int n);
int16_t SoundValue(int64_t i, int c);
// The picture level and sound value as the timeline gives them (flash and gap included).
uint8_t TimelineLevel(const Timeline& t, int n);
int16_t TimelineSound(const Timeline& t, int64_t i, int c);
// Sound frames of host frame position p.
int64_t SoundStart(const Timeline& t, int p);

class TestHost {
 public:
  explicit TestHost(Timeline timeline);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Loads the module; false (and why) when it cannot.
  bool Load(const std::string& module, std::string* why);
  hostexport::CompileEntryFn entry() const { return entry_; }

  int Startup(hostexport::HostStartupRecord* record, int version = 3);
  int Compile();
  std::string FolderText() const { return record_.folder_text; }

  hostexport::HostStdParams* params() { return &params_; }
  hostexport::HostCompileRecord* record() { return &record_; }
  hostexport::HostRange* range() { return &range_; }
  const Timeline& timeline() const { return timeline_; }

  // What the module asked for.
  std::vector<int> frames_fetched, audio_fetched;
  struct Setup {
    int first, end;
    uint32_t width, height, time_base, per_frame;
  };
  std::vector<Setup> setups;

 private:
  static int Query(int selector);
  static win::HWND MainWindow();
  static int GetAudio(int position, int* count, unsigned* bytes, int zero, char*** handle,
                      uintptr_t ref);
  static int GetFrame(int frame, void** data, int* row_bytes, void* info, int zero, uintptr_t ref);
  static int RenderSetup(void* settings, void* further, int first, int end, uintptr_t ref);
  static int FirstMarker(uintptr_t timeline);
  static int NextMarker(uintptr_t timeline, int marker);
  static int MarkerValue(int marker, int which, int* position);

  Timeline timeline_;
  std::unique_ptr<platform::LoadedModule> module_;
  hostexport::CompileEntryFn entry_ = nullptr;
  hostexport::HostAudioFuncs audio_{};
  hostexport::HostVideoFuncs video_{};
  hostexport::HostRenderTable render_{};
  hostexport::HostWindowFuncs window_{};
  hostexport::HostMarkerFuncs markers_{};
  hostexport::HostUtilTable util_{};
  hostexport::HostStdParams params_{};
  hostexport::HostCompileRecord record_{};
  hostexport::HostRange range_{};
  std::vector<uint8_t> picture_;
  std::vector<uint8_t> sound_;
  char* sound_data_ = nullptr;
};

}  // namespace tvexhost
