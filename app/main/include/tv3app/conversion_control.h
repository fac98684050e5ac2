// The conversion page's control of a conversion: start, pause, stop, the stop routine run on
// every end, and the engine's notifications. Windows and the job manager are reached through
// the small interfaces below, so the flow runs the same headless.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tv3app/convert_estimator.h"
#include "tv3app/engine_abi.h"
#include "tv3app/message_output.h"

namespace tv3app {

// The job-manager calls a conversion needs.
class ConversionEngine {
 public:
  virtual ~ConversionEngine() = default;
  virtual int StartConversion(bool auto_start) = 0;
  virtual int StopConversion(int mode) = 0;
  virtual int PauseConversion() = 0;
  virtual int ResumeConversion() = 0;
  virtual int64_t GetJobLength() = 0;
  virtual bool GetErrorInfo(int status, VNTErrorInfo* info) = 0;
  // The engine's output files of the run and whether each was written to its end.
  struct ItemState {
    std::string path;
    bool complete;
  };
  virtual std::vector<ItemState> ConvertItems() { return {}; }
};

// What the page does to the frame and the system.
struct ConversionEvents {
  std::function<void()> autosave;
  std::function<void(bool converting)> converting_changed;  // frame flag, view hints
  std::function<void()> post_exit;                          // "/Closeapp"
  std::function<void()> power_off;                          // "/Shutdown" or the page's box
  std::function<void()> play_finished_sound;
};

// The record of one output file as the engine hands it over.
struct OutputItem {
  int64_t duration_ticks = 0;  // A: `frames` frames last this many 27 MHz ticks
  int64_t frames = 0;          // B
  std::string path;
  uint32_t width = 0, height = 0;
  CVNTDstModule* target = nullptr;  // the file's target while it is written
};
// "1920x1080" for A = 0 and B = 1, else "1920x1080, 29.97fps"; " " without a size.
std::string OutputItemDescription(const OutputItem& item);

class ConversionControl {
 public:
  ConversionControl(ConversionEngine& engine, MessageOutput& out, ConversionEvents events);

  // Page initialisation: job length, the power-off box from "/Shutdown", the first text.
  void Initialise();
  void Start(uint64_t now_tick);  // command 1549
  void Pause();                   // command 1551
  void Stop();                    // command 1552: the stop routine
  // One engine notification; returns what the page's handler answers.
  intptr_t OnNotify(uint32_t code, intptr_t lparam, uint64_t now_tick);

  bool Converting() const { return converting_; }
  bool Paused() const { return paused_; }
  bool FinishedNormally() const { return finished_normally_; }
  // A conversion that started ended by a stop or an error, before its end.
  bool EndedEarly() const { return ended_early_; }
  void SetPowerOff(bool on) { power_off_ = on; }
  bool PowerOff() const { return power_off_; }

  // What the page shows.
  const std::string& Message() const { return message_; }
  const std::string& ElapsedText() const { return elapsed_; }
  const std::string& RemainingText() const { return remaining_; }
  const std::string& TotalText() const { return total_; }
  const std::string& SpeedText() const { return speed_; }
  int Bar() const { return bar_; }
  struct Output {
    OutputItem item;
    std::string description;
    bool complete;
    // Written no more: complete, or cut short when the run ended by a stop or an error.
    bool ended = false;
    bool Done() const { return complete || ended; }
  };
  const std::vector<Output>& Outputs() const { return outputs_; }
  bool ConvertEnabled() const { return convert_enabled_; }
  bool PauseEnabled() const { return pause_enabled_; }
  bool StopEnabled() const { return stop_enabled_; }

 private:
  void ShowEngineError(int status, bool fallback);
  void RefreshOutputStates();

  ConversionEngine& engine_;
  MessageOutput& out_;
  ConversionEvents events_;
  CConvertEstimator estimator_;
  int64_t job_length_ = -1;
  bool converting_ = false, paused_ = false, finished_normally_ = false, power_off_ = false;
  bool started_ = false, ended_early_ = false;
  bool convert_enabled_ = true, pause_enabled_ = false, stop_enabled_ = false;
  std::string message_, elapsed_, remaining_, total_, speed_;
  int bar_ = 0;
  std::vector<Output> outputs_;
};

}  // namespace tv3app
