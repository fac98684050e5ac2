// Conversion control through the engine's notifications.
#include "tv3app/conversion_control.h"

#include <cstring>

#include "platform/strings.h"
#include "tv3app/command_line.h"
#include "tv3app/registry_key.h"
#include "tv3app/strings.h"
#include "vntkrnl/records.h"

namespace tv3app {

namespace {
const char* kNoTime = "--:--:--";
}

// Durations are in ticks of 27 MHz: 250 frames over 270000000 ticks (10 s) give "25.00fps". A
// single frame without duration is a still and shows its size only; any other item without
// duration shows a rate of 0.00 instead of dividing by zero.
std::string OutputItemDescription(const OutputItem& it) {
  if (it.width == 0 || it.height == 0) return " ";
  if (it.duration_ticks == 0 && it.frames == 1)
    return platform::Format("%ldx%ld", long(it.width), long(it.height));
  double fps =
      it.duration_ticks == 0 ? 0.0 : double(it.frames) * 27000000.0 / double(it.duration_ticks);
  return platform::Format("%ldx%ld, %3.2ffps", long(it.width), long(it.height), fps);
}

ConversionControl::ConversionControl(ConversionEngine& engine, MessageOutput& out,
                                     ConversionEvents events)
    : engine_(engine), out_(out), events_(std::move(events)) {}

// The shutdown request is copied into power_off_ here, and Stop goes by that copy. The copy is not
// refreshed when the flag changes later.
void ConversionControl::Initialise() {
  job_length_ = engine_.GetJobLength();
  bar_ = 0;
  convert_enabled_ = true;
  pause_enabled_ = stop_enabled_ = false;
  power_off_ = (out_.flags & AF_SHUTDOWN) != 0;
  message_ = LoadText(IDS_PRESS_START);
}

// With fallback set, an error the engine has no text for still brings up a general message;
// without it, such an error shows nothing.
void ConversionControl::ShowEngineError(int status, bool fallback) {
  VNTErrorInfo info;
  ClearErrorInfo(&info);
  if (engine_.GetErrorInfo(status, &info))
    out_.ShowMessage(MessageOutput::ErrorInfoText(info));
  else if (fallback)
    out_.MessageBoxRes(IDS_UNKNOWN_ERROR);
}

// Outputs are matched to the engine's items by path. One the engine no longer lists keeps the
// state it had.
void ConversionControl::RefreshOutputStates() {
  for (const ConversionEngine::ItemState& item : engine_.ConvertItems())
    for (Output& o : outputs_)
      if (o.item.path == item.path) o.complete = item.complete;
  // Once the run is over no file is written any more, whole or not.
  if (!converting_)
    for (Output& o : outputs_) o.ended = true;
}

// Serves both the first start and the way out of a pause: converting_ tells them apart. The
// buttons and the event change before the engine is asked, and a failed start undoes both through
// Stop.
void ConversionControl::Start(uint64_t now) {
  finished_normally_ = false;
  estimator_.Reset(job_length_, now);
  message_.clear();
  convert_enabled_ = false;
  pause_enabled_ = stop_enabled_ = true;
  if (events_.converting_changed) events_.converting_changed(true);
  if (!converting_) {
    // The job may have changed since the program started: its length is read for this run.
    job_length_ = engine_.GetJobLength();
    // The reset above used the length of the previous run; the estimator needs the one just read.
    estimator_.Reset(job_length_, now);
    if (events_.autosave) events_.autosave();
    int status = engine_.StartConversion((out_.flags & AF_START) != 0);
    bar_ = 0;
    if (status != 0) {
      // A silent status shows no message but still counts as an error. Stop finds converting_
      // false here, so it does not ask the engine to stop a run that never began.
      if (status != kStatusSilent) ShowEngineError(status, false);
      out_.NoteError();
      Stop();
      return;
    }
    converting_ = true;
    started_ = true;
    outputs_.clear();
  } else if (paused_) {
    engine_.ResumeConversion();
    paused_ = false;
  }
}

// Toggles between pause and resume. The state flips only after the engine agrees, so a refusal
// leaves paused_ and the buttons as they were. While paused, the stop button is disabled.
void ConversionControl::Pause() {
  int status = paused_ ? engine_.ResumeConversion() : engine_.PauseConversion();
  if (status != 0) {
    out_.MessageBoxRes(IDS_PAUSE_FAILED);
    return;
  }
  paused_ = !paused_;
  convert_enabled_ = false;
  stop_enabled_ = !paused_;
}

// The common end of every run: the user's stop, a failed start, a normal finish and an engine
// error all pass here. The callers set converting_ and finished_normally_ beforehand, and those
// two decide which steps below apply.
void ConversionControl::Stop() {
  total_ = elapsed_;
  elapsed_ = remaining_ = kNoTime;
  speed_.clear();
  // A paused engine is resumed before it is told to stop. If that fails, the method leaves here
  // with the run still marked as paused.
  if (paused_) {
    if (engine_.ResumeConversion() != 0) {
      out_.MessageBoxRes(IDS_PAUSE_FAILED);
      return;
    }
    paused_ = false;
  }
  // The finish and error notifications clear converting_ first, so the engine is not told to stop
  // a run it has already ended itself.
  if (converting_) {
    out_.ReportStatus(engine_.StopConversion(2));
    converting_ = false;
  }
  if (started_ && !finished_normally_) {
    // The files being written when the run ended are not whole: the log says which.
    ended_early_ = true;
    // Must come after converting_ is cleared, since only then does the refresh mark every output
    // as ended.
    RefreshOutputStates();
    if (out_.flags & AF_LOG)
      for (const Output& o : outputs_)
        if (!o.complete)
          out_.WriteLog(platform::Format(LoadText(IDS_ENDED_EARLY).c_str(), o.item.path.c_str()));
  }
  started_ = false;
  convert_enabled_ = true;
  pause_enabled_ = stop_enabled_ = false;
  if (events_.converting_changed) events_.converting_changed(false);
  bar_ = 0;
  if ((out_.flags & AF_CLOSEAPP) && events_.post_exit) events_.post_exit();
  // Power goes off only after a normal finish; a run that was stopped or failed leaves the machine
  // on.
  if (power_off_ && finished_normally_) {
    out_.flags |= AF_SHUTDOWN;
    if (events_.power_off) events_.power_off();
  }
}

intptr_t ConversionControl::OnNotify(uint32_t code, intptr_t lparam, uint64_t now) {
  switch (code) {
    case VNT_MSG_CNV_FINISHED:
      converting_ = false;
      // Set before Stop, which would otherwise log the outputs as ended early and skip the
      // power-off.
      finished_normally_ = true;
      if (out_.flags & AF_LOG) out_.WriteLog("Conversion Finished");
      Stop();
      if (!(out_.flags & AF_NOUSER) &&
          CVantiroCfgMgr::GetValue(CVantiroCfgMgr::kNoSoundAtEnd, 0) == 0 &&
          events_.play_finished_sound)
        events_.play_finished_sound();
      break;
    case VNT_MSG_CNV_PROGRESS: {
      // Progress that arrives after the end is dropped, so it cannot overwrite the times Stop has
      // just put in place.
      if (!converting_) return 0;
      ProgressTexts t = ProgressUpdate(&estimator_, uint32_t(lparam), now);
      // Speed and total are filled only when a new estimate was made; otherwise the last ones stay
      // on display while elapsed and remaining move on.
      if (t.estimated) {
        speed_ = t.speed;
        total_ = t.total;
      }
      elapsed_ = t.elapsed;
      remaining_ = t.remaining;
      bar_ = t.bar;
      break;
    }
    case VNT_MSG_CNV_INFOTEXT:
      message_ = lparam ? reinterpret_cast<const char*>(lparam) : "";
      break;
    case VNT_MSG_CNV_STOPWITHERROR:
      converting_ = false;
      out_.NoteError();
      Stop();
      // lparam is the engine's status. The message comes after Stop, so the controls are already
      // back in their idle state while it is shown.
      ShowEngineError(int(lparam), true);
      break;
    case VNT_MSG_CNV_APPCALLSTOPNOW:
      Stop();
      break;
    case VNT_MSG_CONVERSION_WARNING: {
      VNTErrorInfo info;
      ClearErrorInfo(&info);
      if (engine_.GetErrorInfo(int(lparam), &info)) {
        message_ = info.message;
        if (out_.flags & AF_LOG) out_.WriteLog("Warning: " + message_);
      }
      break;
    }
    case VNT_MSG_CONVERTLIST_ADDED:
      if (lparam) {
        const auto* item = reinterpret_cast<const ::VNTConvertItem*>(lparam);
        // The path field has a fixed size and may be full without a terminator, so the length is
        // bounded by the field.
        std::string path(item->path, strnlen(item->path, sizeof(item->path)));
        if (out_.flags & AF_LOG) out_.WriteLog("Converting: " + path);
        OutputItem o{item->duration_ticks, item->frames, path,
                     item->width,          item->height, item->state == 0 ? item->target : nullptr};
        // A nonzero state means the item is already complete; it is stored without a target. Later
        // changes reach it through RefreshOutputStates, by path.
        outputs_.push_back({o, OutputItemDescription(o), item->state != 0});
      }
      break;
    case VNT_MSG_CONVERTLIST_CHANGED:
      RefreshOutputStates();
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace tv3app
