// One compile of the host's timeline: the executer that follows the loader's messages, the
// start-up and folder answers, and the pump that hands the host's frames and sound to the
// engine's host-timeline source pass after pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "hostexport/host_api.h"
#include "hostexport/loader.h"

namespace hostexport {

// What the standard and the wizard builds differ in.
struct BuildVariant {
  char code1[4];
  char code2[4];
  const char* module_name;
  const char* folder_text;
  int client_code;
  int program_index;
};
extern const BuildVariant kStandardBuild;
extern const BuildVariant kWizardBuild;

class CTvuExecuter : public CVNTMsgHandler {
 public:
  CTvuExecuter();
  ~CTvuExecuter() override;
  int OnMessage(int type, intptr_t arg) override;

  CVNTLoader* loader = nullptr;  // owned
  HostStdParams* params = nullptr;
  HostCompileRecord* record = nullptr;
  HostRange* range = nullptr;
  TPIStreamFormat video;
  TPIStreamFormat audio;
  std::atomic<int> video_needed{0}, audio_needed{0}, pass_started{0}, finished{0};
  // Set with finished when the job ended on an error.
  std::atomic<int> failed{0};
};

// Selector 0: 9 below host version 3, else fills the record and 0.
int OnStartup(const BuildVariant& build, HostStdParams* params, HostStartupRecord* record);

struct CompileOptions {
  int pass_wait_ms = 120000;
  // Makes the loader; the module's own makes the engine's.
  std::function<int(CVNTLoader**, int client_code)> create_loader = CreateVNTLoader;
};

// Selector 11.
int OnDoCompile(const BuildVariant& build, HostStdParams* params, HostCompileRecord* record,
                HostRange* range, const CompileOptions& options = {});

// The whole entry for one build.
int CompileEntry(const BuildVariant& build, int selector, HostStdParams* params, uintptr_t param1,
                 uintptr_t param2);

// The host's picture (bottom-up, row bytes apart) into a sample's buffer (top-down). Non-zero
// when a description or data is missing, or the rows are shorter than the picture.
int CopyHostFrame(TPISampleBuffer* buffer, const uint8_t* host_data, int row_bytes);

// Replaces a duration near a standard frame rate by that rate's exact duration.
void SnapToStandardFrameRate(FrameDuration* d);

}  // namespace hostexport
