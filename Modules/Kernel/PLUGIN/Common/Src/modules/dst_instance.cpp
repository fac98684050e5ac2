// The commands every destination shares: target information with the forced-split decision,
// the start time code, and the output names built from folder, base-name template and the
// file type of each output.
#include "tpi/dst_instance.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "framework_strings.h"
#include "platform/resources.h"
#include "tpi/error_message.h"
#include "tpi/plugin.h"
#include "tpi/text.h"

namespace {

// Carries a destination from its settings to delivered files. CDestFileHandler joins the folder,
// the name template and each output's extension into paths, while CTargetNameManager holds the
// names and options passed in by command. CTPIBaseDstInstance keeps the host's functions and, in
// threaded mode, runs a thread that pulls samples through SampleWrapper, which stamps video time
// codes, and hands them to OnWriteSample. GetTargetInfo should precede Start, since it stores the
// number of passes; Stop ends the thread before OnStop. The constant is one minute in 27 MHz
// ticks, 60 times 27,000,000.
constexpr int64_t kMinute = 1620000000;

std::string Extension(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a folder: "a.b/clip" has no extension, while
  // "a.b/clip.tar.gz" gives ".gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return name.substr(dot);  // with the dot
}

}  // namespace

bool JoinPath(const std::string& folder, const std::string& name, std::string* out) {
  std::string path = folder;
  for (char& c : path)
    if (c == '\\') c = '/';
  // An empty folder gets no separator, which would otherwise turn a relative name into one at the
  // root.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  // The limit includes the terminator, so a path of exactly TPI_MAX_PATH characters is refused.
  // The output string is untouched on failure.
  if (path.size() >= TPI_MAX_PATH) return false;
  if (out) *out = path;
  return true;
}

// ---- target-name manager ---------------------------------------------------------------

void CTargetNameManager::Add(const TPIOutputFileRecord& record) {
  Entry e;
  e.value = record.value;
  // The name may fill its field without a terminator, so the length is bounded by the field.
  e.name.assign(record.name, strnlen(record.name, sizeof record.name));
  entries_.push_back(std::move(e));
}

int CTargetNameManager::Select(intptr_t index) {
  // The sign is tested first, because a negative index cast to size_t would become a huge number.
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return 2;
  current_ = static_cast<int>(index);
  return 0;
}

void CTargetNameManager::SetOption(uint32_t value, const char* text) {
  // Null stands for an empty text, and the length is capped at TPI_MAX_PATH. Setting a value that
  // is already present overwrites its text, so a value occurs once in the list.
  std::string t = text ? std::string(text, strnlen(text, TPI_MAX_PATH)) : std::string();
  for (auto& o : options_)
    if (o.first == value) {
      o.second = t;
      return;
    }
  options_.emplace_back(value, t);
}

bool CTargetNameManager::Replace(size_t i, const char* name) {
  if (i >= entries_.size()) return false;
  // Changes the name and keeps the entry's value and position.
  entries_[i].name = name ? std::string(name, strnlen(name, TPI_MAX_PATH)) : std::string();
  return true;
}

// ---- file handler ----------------------------------------------------------------------

CDestFileHandler::CDestFileHandler() {
  StrCopyN(display_, "N/A", sizeof display_);
}

void CDestFileHandler::AddOutput(int key, std::unique_ptr<CDestOutput> output) {
  // Adding under a key already in use replaces the output stored there.
  outputs_[key] = std::move(output);
}

std::string CDestFileHandler::GetTemplate() const {
  std::string t(base_name_, strnlen(base_name_, sizeof base_name_));
  // A base name is a name, not a path: only its last component is taken, so no output lands
  // outside the target folder.
  if (const size_t cut = t.find_last_of("/\\"); cut != std::string::npos) t.erase(0, cut + 1);
  if (t == "." || t == "..") t.clear();
  // Appended after the checks above, so the token can stand alone as the template when the base
  // name is empty.
  if (use_source_) t += kSourceToken;
  return t;
}

// Gives an absolute folder with forward slashes. An empty setting means the current directory; an
// empty result means the lookup failed, and UpdateFileNames then treats the names as invalid.
std::string CDestFileHandler::OutputFolder() const {
  std::string folder(folder_, strnlen(folder_, sizeof folder_));
  for (char& c : folder)
    if (c == '\\') c = '/';
  std::error_code ec;
  const std::filesystem::path full =
      folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder, ec);
  if (ec) return {};
  return full.string();
}

// Gives every output a path made of the shared folder and template plus the extension of its own
// default name. The return value is the same for success and failure; the outcome is kept in
// names_valid_, which Start and ResetFileEnum consult.
int CDestFileHandler::UpdateFileNames() {
  names_valid_ = false;
  // Stays 2 when the loop does not run, so a handler without outputs never has valid names.
  int result = 2;
  const std::string tmpl = GetTemplate();
  const std::string folder = OutputFolder();
  std::string joined;
  if (!folder.empty() && !tmpl.empty() && tmpl.size() < TPI_MAX_PATH &&
      JoinPath(folder, tmpl, &joined)) {
    for (auto& [key, output] : outputs_) {
      std::string def;
      int r = output->GetDefaultFileName(&def);
      // The first failure ends the loop. Outputs handled before it keep the templates they have
      // just received, but the set as a whole counts as invalid.
      if (r != 0) {
        result = r;
        break;
      }
      const std::string ext = Extension(def);
      // JoinPath checked the length without the extension, so it is tested again with it.
      if (joined.size() + ext.size() >= TPI_MAX_PATH) {
        result = 2;
        break;
      }
      // With folder "/out", base name "clip" and default name "x.mpg", the output receives
      // "/out/clip.mpg".
      r = output->SetPathTemplate(joined + ext);
      if (r != 0) {
        result = r;
        break;
      }
      result = 0;
    }
  }
  names_valid_ = result == 0;
  UpdateDisplayName(names_valid_);
  return TPI_CONFIG_UNCHANGED;
}

// Shows the first output's name without its extension, followed by the extensions of the outputs
// in parentheses. Outputs named clip.m2v and clip.wav, in that order, give "clip(m2v/wav)".
int CDestFileHandler::GetDisplayName(char* buffer, size_t size) {
  if (!buffer || size == 0) return 2;
  // Written first so the buffer holds a usable text when there are no outputs or a later step
  // fails.
  StrCopyN(buffer, "N/A", size);
  if (outputs_.empty()) return 0;
  std::string first;
  if (outputs_.begin()->second->GetDisplayFileName(&first) != 0) return 2;
  std::string list;
  for (auto& [key, output] : outputs_) {
    std::string name;
    if (output->GetDisplayFileName(&name) != 0) continue;
    std::string ext = Extension(name);
    if (ext.empty()) continue;
    if (!list.empty()) list += "/";
    list += ext.substr(1);
  }
  // The 2 stands for the parentheses. The first name is counted with its extension, so the test
  // asks for a little more than the text needs: 8 + 7 + 2 = 17 for clip.m2v and clip.wav, whose
  // text has 13 characters.
  if (first.size() + list.size() + 2 >= std::min<size_t>(size, TPI_MAX_PATH)) return 2;
  std::string shown = first.substr(0, first.size() - Extension(first).size());
  if (!list.empty()) shown += "(" + list + ")";
  StrCopyN(buffer, shown.c_str(), size);
  return 0;
}

void CDestFileHandler::UpdateDisplayName(bool valid) {
  // If the names are valid but cannot be shown, the "N/A" written by GetDisplayName remains.
  if (valid && GetDisplayName(display_, sizeof display_) == 0) return;
  if (!valid) {
    TPIEnsureFrameworkStrings();
    // The same string that GetErrorInfo returns for kErrFileNames, so display and error text
    // agree.
    platform::resources::LoadStringA(TPIModuleHandle(), 7512, display_, sizeof display_);
  }
}

int CDestFileHandler::SetBaseFileName(const char* text) {
  // A name that does not fit is refused whole: the old one stays and the paths are not rebuilt.
  // Otherwise the result is that of UpdateFileNames, which does not tell whether the names are
  // valid.
  if (!text || !StrCopyExact(base_name_, text, sizeof base_name_)) return 2;
  return UpdateFileNames();
}

int CDestFileHandler::SetFolder(const char* text) {
  if (!text || !StrCopyExact(folder_, text, sizeof folder_)) return 2;
  return UpdateFileNames();
}

int CDestFileHandler::AddOutputFile(const TPIOutputFileRecord* record) {
  if (!record) return 2;
  // With a name source attached, the source list lives there and names_ is bypassed. The
  // selecting, replacing and enumerating methods make the same choice.
  if (name_source_) return name_source_->AddSource(record);
  names_.Add(*record);
  return 0;
}

int CDestFileHandler::ClearOutputFiles() {
  if (name_source_) name_source_->ClearSources();
  names_.Clear();
  // The old position would point into a list that no longer exists.
  enum_index_ = 0;
  return 0;
}

int CDestFileHandler::SelectOutput(intptr_t index) {
  if (name_source_) return name_source_->SelectSource(index);
  return names_.Select(index);
}

// The two words have two readings. With a name source they are the low and high 32 bits of a split
// length: 1 and 2 give 0x200000001. Without one, the first is an option number and the second the
// address of its text.
int CDestFileHandler::SetFileOptionWords(uintptr_t first, uintptr_t second) {
  if (name_source_) {
    const uint64_t length =
        uint64_t{static_cast<uint32_t>(first)} | uint64_t{static_cast<uint32_t>(second)} << 32;
    return name_source_->SetSplitLength(static_cast<int64_t>(length));
  }
  return SetFileOption(static_cast<uint32_t>(first), reinterpret_cast<const char*>(second));
}

int CDestFileHandler::GetOutputFileNameByIndex(size_t index, std::string* name) {
  if (!name || index >= outputs_.size()) return 2;
  auto it = outputs_.begin();
  // The index is a position in outputs_, not the key under which the output was added.
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return it->second->GetCurrentFileName(name);
}

int CDestFileHandler::SetFileOption(uint32_t value, const char* text) {
  names_.SetOption(value, text);
  return 0;
}

// The position is reset even when the answer is 2.
int CDestFileHandler::ResetFileEnum() {
  enum_index_ = 0;
  return names_valid_ ? 0 : 2;
}

// Reports one entry per call and moves on only after success. At the end it answers 2 and keeps
// its position; ResetFileEnum or ClearOutputFiles starts again.
int CDestFileHandler::NextOutputFile(TPIOutputFileRecord* out) {
  if (!out) return 2;
  if (name_source_) {
    uint32_t attribute = 0;
    std::string name;
    if (!name_source_->NameAt(enum_index_, &attribute, &name)) return 2;
    out->index = static_cast<uint32_t>(enum_index_);
    out->value = attribute;
    StrCopyN(out->name, name.c_str(), sizeof out->name);
    ++enum_index_;
    return 0;
  }
  if (enum_index_ >= names_.Count()) return 2;
  const CTargetNameManager::Entry* e = names_.At(enum_index_);
  out->index = static_cast<uint32_t>(enum_index_);
  out->value = e->value;
  StrCopyN(out->name, e->name.c_str(), sizeof out->name);
  ++enum_index_;
  return 0;
}

int CDestFileHandler::SetOutputFileName(const TPIOutputFileRecord* record) {
  if (!record) return 2;
  std::string name(record->name, strnlen(record->name, sizeof record->name));
  // record->index is the zero-based index that NextOutputFile reports.
  if (name_source_) return name_source_->ReplaceName(record->index, name.c_str());
  return names_.Replace(record->index, name.c_str()) ? 0 : 2;
}

// Recognizes the handler's own settings by the address of the changed variable. False means the
// item belongs to someone else, and ConfigChanged then passes it to the derived class.
bool CDestFileHandler::TakeConfigChange(const TPIConfigItem* item) {
  if (!item) return false;
  const void* v = item->value;
  if (v != base_name_ && v != folder_ && v != &use_source_) return false;
  // The engine wrote straight into the buffer: keep it terminated inside its field.
  if (v == base_name_) base_name_[sizeof base_name_ - 1] = 0;
  if (v == folder_) folder_[sizeof folder_ - 1] = 0;
  UpdateFileNames();
  return true;
}

std::vector<std::string> CDestFileHandler::CurrentFileNames() {
  std::vector<std::string> names;
  for (auto& [key, output] : outputs_) {
    std::string name;
    // Outputs that have no current name, or cannot give one, are left out, so the list may be
    // shorter than the number of outputs.
    if (output->GetCurrentFileName(&name) == 0 && !name.empty()) names.push_back(name);
  }
  return names;
}

// ---- destination base ------------------------------------------------------------------

CTPIBaseDstInstance::CTPIBaseDstInstance(bool threaded_delivery) : threaded_(threaded_delivery) {}

CTPIBaseDstInstance::~CTPIBaseDstInstance() {
  // Covers destruction without BeforeDestroy; after it there is no thread left to join and the
  // call returns at once.
  JoinDelivery();
}

void CTPIBaseDstInstance::BeforeDestroy() {
  JoinDelivery();
}

void CTPIBaseDstInstance::JoinDelivery() {
  // Set before the join, which would otherwise last until the streams ended by themselves. The
  // loop looks at the flag between samples, so a running callback is finished first. The delivery
  // thread must not call this method, as a thread cannot join itself.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Index 0 is video and 1 is audio. A null descriptor detaches the stream, and a new one is kept
// only if the derived class can describe that stream.
int CTPIBaseDstInstance::OnSetInputStream(int index, void* descriptor) {
  if (index < 0 || index > 1) return 2;
  if (!descriptor) {
    streams_[index] = nullptr;
    return 0;
  }
  TPITargetStreamInfo info{};
  info.valid = 1;
  if (OnGetTargetStreamInfo(index, &info) != 0) {
    streams_[index] = nullptr;
    return 2;
  }
  streams_[index] = descriptor;
  return 0;
}

int CTPIBaseDstInstance::DeliveryThread() {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  // Nothing to pull from without the engine's functions.
  if (!plugin || !host_status_ || !host_sample_) return 1;
  auto takes_part = [this](int index) {
    if (!streams_[index]) return false;
    TPITargetStreamInfo info{};
    info.valid = 1;
    if (OnGetTargetStreamInfo(index, &info) != 0) return false;
    // A stream takes part in the last info.valid passes. With two passes and a value of 1, pass 0
    // fails the test 0 >= 1 and pass 1 succeeds; with a value of 2 both succeed. The 64-bit types
    // keep the difference from wrapping when it is negative.
    return int64_t{current_pass_} >= int64_t{segment_count_} - int64_t{info.valid};
  };
  bool video_on = takes_part(0);
  bool audio_on = takes_part(1);
  TPIStreamFormat audio{};
  audio.kind = -1;
  if (GetCurrentInputFormat(1, &audio) != 0) return 1;
  TPIStreamFormat video{};
  video.kind = -1;
  if (GetCurrentInputFormat(0, &video) != 0) return 1;
  const uint32_t rate = audio.audio.sample_rate;
  // Audio is timed by its rate; a format without one cannot be delivered.
  if (audio_on && rate == 0) {
    if (host_status_) StatusWrapper(TPI_STATUS_ERROR, 2, reinterpret_cast<uintptr_t>(this));
    return 1;
  }
  // Asks for one second of audio per buffer, or a quarter when the picture is wider than 1000:
  // 48000 or 12000 samples at 48 kHz.
  audio.audio.sample_count = rate;
  audio.audio.flags |= TPI_AF_SAMPLE_COUNT;
  if (audio_on && video.video.width > 1000) audio.audio.sample_count = rate / 4;
  int64_t frame_ticks = 0;
  if (video_on) {
    const int64_t num = video.video.duration.Num();
    const int64_t den = video.video.duration.f[0].den;
    // Whole ticks per frame: 2702700/3 gives 900900. A cleared duration of 0/0 falls back to
    // 27000, and another zero denominator gives 0 instead of a division by zero.
    frame_ticks = (num == 0 && den == 0) ? 27000 : den == 0 ? 0 : num / den;
  }
  int64_t last_video = 0, audio_time = 0, audio_total = 0;
  // A stream that takes no part counts as ended, so the loop does not wait for it.
  bool audio_end = !audio_on, video_end = !video_on;
  int r = 0;
  const uintptr_t self = reinterpret_cast<uintptr_t>(this);
  while (host_status_ && host_sample_ && threaded_ && !stop_ && !(audio_end && video_end)) {
    // Interleaves by time: audio is pulled until it passes the end of the last video frame. At 25
    // frames per second one second of audio reaches 27,000,000; video then runs up to the frame at
    // 25,920,000, whose end at 27,000,000 lets audio in again.
    if (!audio_end && (audio_time <= last_video + frame_ticks || video_end)) {
      TPISample* sample = nullptr;
      if (!plugin->AllocateSample(&audio, &sample) || !sample) {
        r = 2;
        break;
      }
      r = SampleWrapper(1, &sample, self);
      if (r == TPI_RETRY_LATER) {
        // Nothing yet: ask again shortly instead of failing the job.
        plugin->ReleaseSample(&sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = 0;
        continue;
      }
      if (r == TPI_NO_MORE_SAMPLES) {
        // The end answer does not discard the buffer: if it holds samples, they are still written
        // below.
        audio_end = true;
        r = 0;
      }
      if (r == 0 && sample->buffer && sample->buffer->sample_count > 0) {
        r = OnWriteSample(reinterpret_cast<uintptr_t>(sample), 0);
        if (r == 0) {
          audio_total += sample->buffer->sample_count;
          // Computed from the running total, so the fraction lost in the division does not add up
          // from block to block. At 44100 Hz, 1024 samples give 626938 ticks.
          audio_time = audio_total * 27000000 / rate;
        }
      }
      plugin->ReleaseSample(&sample);
      if (r != 0) break;
    }
    if (!video_end) {
      // Video would move ahead of audio. The audio test at the top of the loop is then true, so
      // going back leads to an audio pull.
      if (last_video + frame_ticks > audio_time && !audio_end) continue;
      TPISample* sample = nullptr;
      r = SampleWrapper(0, &sample, self);
      // Success without a sample is treated like a request to retry; r is cleared so that a stop
      // during the wait is not reported as an error.
      if (r == TPI_RETRY_LATER || (r == 0 && !sample)) {
        if (sample) plugin->ReleaseSample(&sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = 0;
        continue;
      }
      if (r == TPI_NO_MORE_SAMPLES) {
        video_end = true;
        r = 0;
      }
      if (r != 0) {
        if (sample) plugin->ReleaseSample(&sample);
        break;
      }
      if (!sample) continue;
      // Read before the release below, after which the sample must no longer be used.
      last_video = sample->start;
      r = OnWriteSample(reinterpret_cast<uintptr_t>(sample), 0);
      plugin->ReleaseSample(&sample);
      if (r != 0) break;
    }
  }
  // A user's stop ends delivery quietly; every other result is the job's error.
  if (r != 0 && r != 0x10F08) StatusWrapper(TPI_STATUS_ERROR, r, self);
  return 0;
}

int CTPIBaseDstInstance::Initialize() {
  // The forced split comes before the instance's own settings.
  config_.AddHiddenData("VNT_P_ForcedSplitMinutes", &forced_split_minutes_,
                        sizeof forced_split_minutes_);
  return CTPIInstance::Initialize();
}

void CTPIBaseDstInstance::AnnounceOutputFile(const std::string& name) {
  CTPIPlugin* p = CTPIPlugin::Get();
  if (!p || name.empty()) return;
  TPIOutputFileInfo info{};
  // Stays in this cleared form when the input format carries no frame duration.
  info.duration.Clear();
  TPIStreamFormat video{};
  video.kind = -1;
  if (GetCurrentInputFormat(0, &video) == 0 && video.kind == 0) {
    // A negative dimension is reported as 0; cast directly, it would become a huge unsigned
    // number.
    info.width = static_cast<uint32_t>(std::max(0, video.video.width));
    info.height = static_cast<uint32_t>(std::max(0, video.video.height));
    if (video.video.flags & TPI_VF_FRAME_DURATION) info.duration = video.video.duration;
  }
  StrCopyN(info.name, name.c_str(), sizeof info.name);
  info.user_data = UserData();
  // The record lives on this stack frame, so its address is valid only during the call.
  p->Notify(TPI_HOST_OUTPUT_FILE_ADDED, reinterpret_cast<uintptr_t>(&info));
}

// Word 0 of the record is the current pass and word 2 the split number; word 1 is written back as
// 1. Without a record the previous pass number stays in force.
int CTPIBaseDstInstance::Start(uint32_t* start_record) {
  if (start_record) {
    files_.SetSplitNumber(static_cast<int32_t>(start_record[2]));
    current_pass_ = start_record[0];
    start_record[1] = 1;
  }
  failed_ = false;
  // Makes the next video sample set up the time-code counter again from the start time code.
  tc_pending_ = true;
  // Outputs the naming manager names need a valid template; a target naming its own files
  // is not held to it.
  if (files_.NameSource() && files_.OutputCount() > 0 && !files_.NamesValid()) return kErrFileNames;
  // Runs before the thread exists, so the derived class is ready when the first OnWriteSample
  // arrives. An error ends the start with no thread running.
  int r = OnStart(start_record);
  if (r != 0) return r;
  // Later passes work on the same outputs, which are therefore announced once.
  if (current_pass_ == 0)
    for (const std::string& name : files_.CurrentFileNames()) AnnounceOutputFile(name);
  if (threaded_) {
    JoinDelivery();  // a thread of an earlier pass has ended or is told to
    // JoinDelivery has just set the flag; left set, it would make the new thread leave its loop at
    // once.
    stop_ = false;
    try {
      thread_ = std::thread([this] { DeliveryThread(); });
    } catch (const std::system_error&) {
      return 2;
    }
  }
  return 0;
}

int CTPIBaseDstInstance::Stop(int mode) {
  CTPIPlugin* p = CTPIPlugin::Get();
  int32_t value = 0;
  if (p) p->GetConfigValue(TPI_CFGVAL_4060, &value);
  // The delivery thread calls into the derived class: it has ended before OnStop runs.
  if (threaded_) JoinDelivery();
  int r = OnStop(mode);
  // Mode 1 with passes left is not the end of the job: with two passes, pass 0 gives 1 != 2 and
  // holds the notice back, and pass 1 gives 2 == 2 and lets it out.
  const bool between_passes =
      mode == 1 && segment_count_ > 0 && current_pass_ + 1 != segment_count_;
  // Files of a failed job are not finished and are not announced as such.
  if (p && !between_passes && !failed_)
    for (const std::string& name : files_.CurrentFileNames())
      p->Notify(TPI_HOST_OUTPUT_FILE_DONE, reinterpret_cast<uintptr_t>(name.c_str()));
  // Mode 4 reports success whatever OnStop answered, though OnStop has still run.
  return mode == 4 ? 0 : r;
}

int CTPIBaseDstInstance::GetErrorInfo(int code, TPIErrorInfo* record) {
  if (!record) return 2;
  // This code comes from Start in this class, so it is answered here and the derived class is not
  // asked.
  if (code == kErrFileNames) {
    char text[512] = {};
    TPIEnsureFrameworkStrings();
    platform::resources::LoadStringA(TPIModuleHandle(), 7512, text, sizeof text);
    record->flags |= 2;
    TPIErrorMessage::CopyText(record, text);
    return 0;
  }
  int r = OnGetErrorInfo(code, record);
  auto names = files_.CurrentFileNames();
  // Filled in after OnGetErrorInfo, so the first output's name replaces a path set there.
  if (!names.empty()) StrCopyN(record->path, names.front().c_str(), sizeof record->path);
  return r;
}

int CTPIBaseDstInstance::ConfigChanged(TPIConfigItem* item) {
  if (files_.TakeConfigChange(item)) return TPI_CONFIG_UNCHANGED;
  return OnConfigChanged(item);
}

int CTPIBaseDstInstance::ApplyConfig() {
  // Invalid names do not make this step fail; they are recorded in names_valid_, and Start checks
  // that.
  files_.UpdateFileNames();
  int r = OnApplyConfig();
  // "Unchanged" is a normal outcome for the derived class and is reported as 0.
  return r == TPI_CONFIG_UNCHANGED ? 0 : r;
}

int CTPIBaseDstInstance::GetTargetInfo(TPITargetInfo* record) {
  if (!record) return 2;
  int r = OnGetTargetInfo(record);
  // Remembered for DeliveryThread and Stop, which use it to tell the last pass; a failed query
  // counts as one pass.
  segment_count_ = r == 0 ? record->segment_count : 1;
  if (forced_split_minutes_ > 0) {
    const int64_t limit = int64_t{forced_split_minutes_} * kMinute;
    // Adds two seconds and then five percent before comparing. A job of 60 minutes, 97,200,000,000
    // ticks, becomes 102,116,700,000 and so exceeds a limit of 60 minutes, which puts the limit
    // into the record.
    const int64_t padded = (total_duration_ + 54000000) * 105 / 100;
    if (!(padded != 0 && padded <= limit)) record->split_limit = limit;
  }
  if (threaded_) {
    // Applied after OnGetTargetInfo, so in threaded mode these values override those of the
    // derived class.
    record->flags &= ~((1u << 17) | (1u << 18));
    record->word44 = 16;
  }
  std::memset(record->cleared, 0, sizeof record->cleared);
  return r;
}

int CTPIBaseDstInstance::SetStartTimeCode(const TPITimeCode* tc, bool only_when_unset) {
  if (!tc) return 2;
  // The delivery thread reads the time code through StartTimeCode while a command may be setting
  // it, so both sides take the lock.
  std::lock_guard<std::mutex> lock(start_tc_mutex_);
  if (only_when_unset && !start_tc_.IsZero()) return 0;
  start_tc_ = *tc;
  return 0;
}

// Returns a copy made under the lock, so the caller never sees a half-written record.
TPITimeCode CTPIBaseDstInstance::StartTimeCode() const {
  std::lock_guard<std::mutex> lock(start_tc_mutex_);
  return start_tc_;
}

int CTPIBaseDstInstance::SetDuration(int64_t duration) {
  // Enters the split decision, so it has to be set before GetTargetInfo is asked.
  total_duration_ = duration;
  OnSetDuration(duration);
  return 0;
}

int CTPIBaseDstInstance::SetTargetPath(const char* path) {
  return files_.SetFolder(path);
}

// Keeps the host's function and gives the derived class StatusWrapper with this instance as
// context. Its reports therefore pass through here, where errors are noted for Stop.
int CTPIBaseDstInstance::SetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  host_status_ = fn;
  host_status_ctx_ = context;
  return OnSetStatusCallback(&StatusWrapper, reinterpret_cast<uintptr_t>(this));
}

int CTPIBaseDstInstance::SetSampleCallback(TPIDstSampleFn fn, uintptr_t context) {
  host_sample_ = fn;
  host_sample_ctx_ = context;
  // The derived class receives the wrapper too, so samples it pulls itself are stamped like those
  // of the delivery thread.
  return OnSetSampleCallback(&SampleWrapper, reinterpret_cast<uintptr_t>(this));
}

int CTPIBaseDstInstance::SampleWrapper(int stream, TPISample** sample, uintptr_t instance) {
  auto* self = reinterpret_cast<CTPIBaseDstInstance*>(instance);
  if (!self || !self->host_sample_) return 2;
  int r = self->host_sample_(stream, sample, self->host_sample_ctx_);
  if (r == 0 && stream == 0 && sample && *sample) {
    self->last_video_time_ = (*sample)->start;
    // The exchange lets one sample after each Start do the setup, even if samples are pulled from
    // more than one thread.
    if (self->tc_pending_.exchange(false)) {
      TPIStreamFormat video{};
      video.kind = -1;
      self->frame_duration_.Clear();
      if (self->GetCurrentInputFormat(0, &video) == 0 &&
          (video.video.flags & TPI_VF_FRAME_DURATION)) {
        self->frame_duration_ = video.video.duration;
        if (self->frame_duration_.IsSet())
          self->tc_counter_.Reset(self->frame_duration_, self->StartTimeCode());
      }
    }
    if ((*sample)->buffer) self->tc_counter_.Stamp((*sample)->buffer);
  }
  return r;
}

int CTPIBaseDstInstance::StatusWrapper(int type, int value, uintptr_t instance) {
  auto* self = reinterpret_cast<CTPIBaseDstInstance*>(instance);
  if (!self) return 2;
  // Noted before the test for a host function, so Stop holds back the finished notices even when
  // nobody receives the status.
  if (type == TPI_STATUS_ERROR) self->failed_ = true;
  if (!self->host_status_) return 2;
  return self->host_status_(type, value, self->host_status_ctx_);
}
