// Base of every export (destination) instance, with the command handlers every destination
// shares: target information with the forced-split decision, the start time code, and the
// output names. A destination names its files from a folder, a base-name template and the
// file type of each output; CDestFileHandler rebuilds the paths and the one-line summary the
// engine shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tpi/instance.h"
#include "tpi/timecode.h"

// One output file type of a destination.
class CDestOutput {
 public:
  virtual ~CDestOutput() = default;
  // A name whose extension gives the output's type; non-zero is a failure.
  virtual int GetDefaultFileName(std::string* name) = 0;
  // The full file name after the last path template; non-zero is a failure.
  virtual int GetCurrentFileName(std::string* name) = 0;
  // The full path template with the extension; non-zero is a failure.
  virtual int SetPathTemplate(const std::string& path) = 0;
  // The preview shown in the summary; the current name unless the output says otherwise.
  virtual int GetDisplayFileName(std::string* name) { return GetCurrentFileName(name); }
};

// Generator of the names the engine enumerates, per source and per split. A destination that
// installs one gets the engine's sources, split length and current source handed to it;
// without one the handler keeps the engine's entries as a plain table.
class CDestNameSource {
 public:
  virtual ~CDestNameSource() = default;
  virtual int AddSource(const void* record) = 0;  // 268 bytes: name[260], int64 length
  virtual int ClearSources() = 0;
  virtual int SelectSource(intptr_t index) = 0;
  virtual int SetSplitLength(int64_t length) = 0;
  virtual void SetSplitNumber(int32_t number) = 0;
  virtual size_t NameCount() const = 0;
  virtual bool NameAt(size_t index, uint32_t* attribute, std::string* name) const = 0;
  virtual int ReplaceName(size_t index, const char* name) = 0;
};

#pragma pack(push, 1)
// Output entry of TPI_CMD_ADD_OUTPUT_FILE, TPI_CMD_NEXT_OUTPUT_FILE and
// TPI_CMD_SET_OUTPUT_FILE_NAME: an index (ignored on add), the entry's value, the name.
struct TPIOutputFileRecord {
  uint32_t index;
  uint32_t value;
  char name[260];
};
#pragma pack(pop)
static_assert(sizeof(TPIOutputFileRecord) == 268);

// The output-file table and the name options.
class CTargetNameManager {
 public:
  struct Entry {
    uint32_t value = 0;
    std::string name;
  };
  void Add(const TPIOutputFileRecord& record);
  void Clear() { entries_.clear(), current_ = -1; }
  int Select(intptr_t index);
  void SetOption(uint32_t value, const char* text);
  size_t Count() const { return entries_.size(); }
  const Entry* At(size_t i) const { return i < entries_.size() ? &entries_[i] : nullptr; }
  bool Replace(size_t i, const char* name);
  int Current() const { return current_; }
  const std::vector<std::pair<uint32_t, std::string>>& Options() const { return options_; }

 private:
  std::vector<Entry> entries_;
  int current_ = -1;
  std::vector<std::pair<uint32_t, std::string>> options_;
};

class CDestFileHandler {
 public:
  static constexpr char kSourceToken[] = "\x1es";

  CDestFileHandler();
  // The outputs, kept in the order of their keys (one per output file type).
  void AddOutput(int key, std::unique_ptr<CDestOutput> output);
  void RemoveOutputs() { outputs_.clear(); }
  size_t OutputCount() const { return outputs_.size(); }
  // The current file name of output i in map order; non-zero when there is none.
  int GetOutputFileNameByIndex(size_t index, std::string* name);

  std::string GetTemplate() const;
  int UpdateFileNames();                          // TPI_CONFIG_UNCHANGED
  int GetDisplayName(char* buffer, size_t size);  // buffer of 260
  void UpdateDisplayName(bool names_valid);
  int SetBaseFileName(const char* text);
  int SetFolder(const char* text);
  int AddOutputFile(const TPIOutputFileRecord* record);
  int ClearOutputFiles();
  int SelectOutput(intptr_t index);
  int SetFileOption(uint32_t value, const char* text);
  // The two words of TPI_CMD_SET_FILE_OPTION: a split length (low word first) for a name
  // generator, else a (value, text) option.
  int SetFileOptionWords(uintptr_t first, uintptr_t second);
  void SetNameSource(CDestNameSource* source) { name_source_ = source; }
  CDestNameSource* NameSource() const { return name_source_; }
  void SetSplitNumber(int32_t number) {
    if (name_source_) name_source_->SetSplitNumber(number);
  }
  int ResetFileEnum();
  int NextOutputFile(TPIOutputFileRecord* out);
  int SetOutputFileName(const TPIOutputFileRecord* record);
  // True when the item edits one of the handler's settings; the names are then rebuilt.
  bool TakeConfigChange(const TPIConfigItem* item);
  // The current full file names of the outputs, in map order (outputs without one left out).
  std::vector<std::string> CurrentFileNames();

  char* BaseName() { return base_name_; }
  char* Folder() { return folder_; }
  // The folder the names are built in, absolute: an empty setting stands for the program's
  // current folder, and a relative one is taken from there. Empty only when no current folder
  // can be had.
  std::string OutputFolder() const;
  const char* DisplayText() const { return display_; }
  char* DisplayBuffer() { return display_; }
  int32_t* UseSource() { return &use_source_; }
  bool NamesValid() const { return names_valid_; }
  CTargetNameManager& Names() { return names_; }

 private:
  std::map<int, std::unique_ptr<CDestOutput>> outputs_;
  char base_name_[260] = {};
  char folder_[260] = {};
  char display_[260] = {};
  int32_t use_source_ = 0;
  CTargetNameManager names_;
  size_t enum_index_ = 0;
  bool names_valid_ = false;
  CDestNameSource* name_source_ = nullptr;  // not owned
};

// Joins a folder and a name with "/" (either separator accepted in the folder); false when the
// result would not fit a 260-character field.
bool JoinPath(const std::string& folder, const std::string& name, std::string* out);

class CTPIBaseDstInstance : public CTPIInstance {
 public:
  // Start refused: the named outputs have no valid names (an empty base name, say), so they
  // would land under a name and in a folder nobody chose.
  static constexpr int kErrFileNames = 0x1E00001;

  explicit CTPIBaseDstInstance(bool threaded_delivery);
  // Joins a delivery thread that is still running: it calls into this object.
  ~CTPIBaseDstInstance() override;
  // Tells the host a file of the run is begun: its name with the video input's frame size
  // and duration and the instance's user data.
  void AnnounceOutputFile(const std::string& name);
  void BeforeDestroy() override;
  // A null descriptor disables the stream; an enabled one must be one the target takes.
  int OnSetInputStream(int index, void* descriptor) override;

  int Initialize() override;
  // Announce the planned outputs to the host after OnStart, and the finished ones after OnStop.
  int Start(uint32_t* start_record) override;
  int Stop(int mode) override;
  // The first output's file name goes into the record's path field.
  int GetErrorInfo(int code, TPIErrorInfo* record) override;
  // The file-name handler sees its own settings first.
  int ConfigChanged(TPIConfigItem* item) override;
  int ApplyConfig() override;

  // Operations the destination base adds.
  virtual int SetStatusCallback(TPIHostStatusFn fn, uintptr_t context);
  virtual int SetSampleCallback(TPIDstSampleFn fn, uintptr_t context);
  virtual int OnSetStatusCallback(TPIHostStatusFn, uintptr_t) { return 0; }
  virtual int OnSetSampleCallback(TPIDstSampleFn, uintptr_t) { return 0; }
  virtual int OnGetTargetInfo(TPITargetInfo*) { return 0; }
  virtual int OnGetTargetStreamInfo(int, TPITargetStreamInfo*) { return 2; }
  virtual int OnWriteSample(uintptr_t, uintptr_t) { return 2; }
  virtual int Reserved66(uintptr_t) { return 2; }
  virtual int Reserved22013(uintptr_t) { return 2; }
  virtual int Reserved22014(uintptr_t) { return 2; }
  virtual int SetTargetPath(const char* path);

  // Framework routines reached by the destination commands.
  int GetTargetInfo(TPITargetInfo* record);
  int SetStartTimeCode(const TPITimeCode* tc, bool only_when_unset);
  int SetDuration(int64_t duration);
  void SetReserved22012(uintptr_t v) { reserved_22012_ = v; }

  static int SampleWrapper(int stream, TPISample** sample, uintptr_t instance);
  static int StatusWrapper(int type, int value, uintptr_t instance);

  TPITimeCode StartTimeCode() const;
  // A job that failed: its outputs are not announced as done. Set by an error report through
  // the status wrapper; cleared at each start.
  void MarkFailed() { failed_ = true; }
  bool Failed() const { return failed_; }
  bool StreamEnabled(int index) const {
    return index >= 0 && index < 2 && streams_[index] != nullptr;
  }
  int64_t TotalDuration() const { return total_duration_; }
  uint32_t SegmentCount() const { return segment_count_; }
  CDestFileHandler& Files() { return files_; }

 protected:
  uint32_t segment_count_ = 1;
  int64_t total_duration_ = 0;
  int32_t forced_split_minutes_ = 0;
  bool threaded_;
  mutable std::mutex start_tc_mutex_;
  TPITimeCode start_tc_{};
  CDestFileHandler files_;
  uintptr_t reserved_22012_ = 0;
  TPIHostStatusFn host_status_ = nullptr;
  TPIDstSampleFn host_sample_ = nullptr;
  uintptr_t host_status_ctx_ = 0;
  uintptr_t host_sample_ctx_ = 0;
  std::atomic<int64_t> last_video_time_{0};
  uint32_t current_pass_ = 0;
  FrameDuration frame_duration_{};  // of the video input, taken at start
  TPITimeCodeCounter tc_counter_;   // stamps video samples handed out by the sample wrapper
  // Set at start: the counter is reset from the video format at the first video sample, so a
  // start runs no hooks before OnStart.
  std::atomic<bool> tc_pending_{false};

 private:
  // Pulls host samples in time order and hands each to OnWriteSample.
  int DeliveryThread();
  void JoinDelivery();

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
  void* streams_[2] = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(1)};
};
