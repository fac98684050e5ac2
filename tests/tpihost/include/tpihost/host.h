// A stand-in engine for tests: loads a plug-in module at run time, answers every host service
// (samples allocated, cloned and released with reference counts; notifications recorded;
// configuration values and strings from a table) and drives the commands.
//
//   tpihost::Host host;
//   ASSERT_TRUE(host.Load(path));
//   ASSERT_EQ(host.Initialize(), 0);
//   uintptr_t inst = host.CreateInstance();
//   host.Execute(inst, TPI_CMD_OPEN_SOURCE, host.Arg("clip.mpg"));
//   host.SetCallbacks(inst);
//   host.Start(inst);
//   host.WaitFinished();
//   for (const tpihost::Delivered& s : host.Samples()) ...
//
// One host answers the services at a time (the plug-in's GetService call carries no context);
// the last one initialised is it. A module is mapped once per process, so two hosts that load
// the same module share its plug-in object: the last Initialize wins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "tpi/config_list.h"
#include "tpi/formats.h"
#include "tpi/protocol.h"

namespace tpihost {

// A sample as the engine's sample function received it.
struct Delivered {
  int stream = 0;
  int64_t start = 0;
  int64_t end = 0;
  uint32_t flags = 0;
  uint32_t buffer_flags = 0;
  TPITimeCode time_code{};
  uint32_t caption = 0;       // video: the caption word, bytes in memory order
  uint32_t sample_count = 0;  // audio
  std::string marker;         // "vntMarkerName" annotation, UTF-8
  std::vector<uint8_t> data;  // audio bytes; video bytes when KeepVideoData
  int refs = 0;               // references when it arrived
};

struct StatusEvent {
  int type;
  int index;
};

struct Notification {
  int id;
  uintptr_t argument;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the module (absolute path) and finds TPIExecute. Unloading (also by the destructor)
  // first destroys the instances CreateInstance made that are still alive, so no delivery
  // thread runs on in an unmapped module.
  bool Load(const std::string& path, std::string* error = nullptr);
  void Unload();
  TPIExecuteFn Entry() const { return execute_; }

  int Execute(uintptr_t instance, uint32_t command, uintptr_t p1 = 0, uintptr_t p2 = 0);
  template <class T>
  static uintptr_t Arg(T* p) {
    return reinterpret_cast<uintptr_t>(p);
  }
  static uintptr_t Arg(const char* s) { return reinterpret_cast<uintptr_t>(s); }

  // Makes this host the one whose services GetService hands out (Initialize does it too).
  void MakeCurrent();

  // Module commands.
  TPIHostInit HostInit(uint32_t version = TPI_HOST_VERSION);
  int Initialize(uint32_t version = TPI_HOST_VERSION);
  int GetPluginInfo(TPIPluginInfo* info, uintptr_t index = 1);
  // The three names; ext_size is the extension buffer the engine offers.
  int GetPluginNames(std::string* name, std::string* extensions, std::string* description,
                     uint32_t ext_size = 1024, uintptr_t index = 1);
  // A new instance (0 on failure; *result gets the command's result).
  uintptr_t CreateInstance(uint32_t command = TPI_CMD_CREATE_SOURCE_INSTANCE,
                           int* result = nullptr);
  int DestroyInstance(uintptr_t instance);

  // Instance conveniences.
  int OpenSource(uintptr_t instance, const std::string& path);
  int GetSourceInfo(uintptr_t instance, TPISourceInfo* info);
  int GetOutputFormat(uintptr_t instance, int kind, TPIStreamFormat* format, int index = 0);
  int SetOutputFormat(uintptr_t instance, TPIStreamFormat format);
  // Chooses the first output format of each stream kind the instance offers.
  void UseDefaultFormats(uintptr_t instance);
  TPIConfigList* ConfigList(uintptr_t instance);
  // The error text of a translated result code ("" when the instance gives none).
  std::string ErrorText(uintptr_t instance, int code);
  // Callbacks, start, wait for the final status, stop: the whole delivery of a source.
  // Returns the start result, or -1 when the final status did not come in time.
  int Deliver(uintptr_t instance, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Source delivery.
  int SetCallbacks(uintptr_t instance);  // status and sample functions of this host
  int Start(uintptr_t instance);
  int Stop(uintptr_t instance, int mode = 0);
  // Waits for the final status (2); false on timeout.
  bool WaitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the sample function answers per stream (non-zero: no more samples of it).
  void SetSampleAnswer(int stream, int answer);
  void KeepVideoData(bool keep) { keep_video_ = keep; }
  // The sample function takes this long per sample (an engine that is slow to accept).
  void SetSampleDelay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // Sample frames per audio buffer; 0 uses the format's own count (capped at one second).
  void SetAudioCapacity(uint32_t frames) { audio_capacity_ = frames; }
  // Makes the next `count` allocations fail.
  void FailAllocations(int count) { fail_allocations_ = count; }

  // Configuration answers.
  void SetConfigValue(int id, int32_t value);
  void SetConfigString(int id, const std::string& value);
  void SetParentWindow(intptr_t window) { parent_window_ = window; }
  // GetService answers null for this selector.
  void DisableService(uint32_t selector);

  // Records.
  std::vector<Delivered> Samples() const;
  std::vector<Delivered> Samples(int stream) const;
  std::vector<StatusEvent> Statuses() const;
  std::vector<Notification> Notifications() const;
  // Notifications of this id carry a NUL-terminated text, copied when it arrives.
  void SetTextNotification(int id) { text_ids_.insert(id); }
  // The texts of notifications of one id, in order.
  std::vector<std::string> NotificationTexts(int id) const;
  std::vector<uint32_t> ServiceRequests() const;
  void ClearRecords();

  // Sample accounting.
  int LiveSamples() const;
  int64_t Allocations() const;
  int64_t Clones() const;
  int64_t Releases() const;
  // Releases of pointers the host never gave out, or of samples already freed.
  int64_t BadReleases() const;

  // The engine's delivery functions; the context is the host.
  static int SampleCallback(TPISample* sample, uintptr_t ctx);
  static int StatusCallback(int type, int index, uintptr_t ctx);

  // The host's own sample calls, for tests that drive an instance's wrappers directly.
  TPISample* AllocateSample(const TPIStreamFormat& format);
  void ReleaseSample(TPISample* sample);

 private:
  // A finish among the status events from index `from` on.
  bool WaitFinishedFrom(size_t from, std::chrono::milliseconds timeout);
  struct HostSample;
  static TPIServiceProc GetService(uint32_t selector);
  static int SampleService(uintptr_t ctx, int code, uintptr_t a, uintptr_t b);
  static intptr_t NotifyService(uintptr_t ctx, int id, uintptr_t argument);
  static int ConfigValueService(uintptr_t ctx, int id, int32_t* value);
  static int ConfigStringService(uintptr_t ctx, int id, char* buffer, uint32_t size);
  static int ReservedService(uintptr_t ctx, int, uintptr_t, uintptr_t);

  TPISample* Allocate(const TPIStreamFormat* format);
  TPISample* Clone(const TPISample* source);
  bool Release(TPISample* sample);

  std::unique_ptr<platform::LoadedModule> module_;
  std::set<uintptr_t> instances_;
  TPIExecuteFn execute_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<TPISample*, std::unique_ptr<HostSample>> samples_;
  // Given-back sample bytes by size, handed out again uncleared; the bytes of live samples
  // are bounded like the engine's.
  std::map<size_t, std::vector<std::vector<uint8_t>>> free_bytes_;
  size_t live_bytes_ = 0, kept_bytes_ = 0;
  int64_t allocations_ = 0, clones_ = 0, releases_ = 0, bad_releases_ = 0;
  int fail_allocations_ = 0;
  uint32_t audio_capacity_ = 0;
  bool keep_video_ = false;
  std::atomic<int64_t> delay_ms_{0};
  int answers_[2] = {0, 0};
  std::vector<Delivered> delivered_;
  std::vector<StatusEvent> statuses_;
  std::vector<Notification> notifications_;
  std::vector<std::pair<int, std::string>> notification_texts_;
  std::vector<uint32_t> requests_;
  std::map<int, int32_t> values_;
  std::map<int, std::string> strings_;
  std::set<uint32_t> disabled_;
  std::set<int> text_ids_;
  intptr_t parent_window_ = 0;
};

}  // namespace tpihost
