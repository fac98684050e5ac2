// The import's source instance: opens one MPEG program or transport stream through its
// configuration, answers the source, stream and format questions, and on start builds the
// delivery graph and runs its own delivery thread that drives the puller.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tpi/error_message.h"
#include "tpi/src_instance.h"
#include "tpiimport/puller.h"
#include "vntsrc302/config.h"
#include "vntsrc302/preview_player.h"

namespace vntsrc302 {

// Serves three callers from one object: the host through the slot overrides, the puller through
// the PullerClient methods, and the configuration through ConfigOwner. Slots with no role in a
// pure source answer with fixed codes right here. The puller's questions are answered from the
// same state the slots use: the stop flag is an atomic, and format queries go straight to the
// matching slot. Preview and delivery keep separate graphs and records, so each has its own
// members below.
class CSrc302Instance : public CTPIBaseSrcInstance,
                        public tpiimport::PullerClient,
                        public ConfigOwner {
 public:
  CSrc302Instance();
  ~CSrc302Instance() override;

  // Slots.
  int OnGetInputFormat(int, int, TPIStreamFormat*) override { return 1; }
  int OnGetOutputFormat(int kind, int index, TPIStreamFormat* format) override;
  int OnSetInputFormat(TPIStreamFormat*) override { return 1; }
  int OnSetOutputFormat(TPIStreamFormat* format) override;
  int OnGetCurrentInputFormat(int, TPIStreamFormat*) override { return 1; }
  int OnGetCurrentOutputFormat(int kind, TPIStreamFormat* format) override;
  int OnGetInputStream(int, void*) override { return 2; }
  int OnGetLabel(char*, uint32_t*) override { return 2; }
  int OnGetErrorInfo(int code, TPIErrorInfo* record) override;
  int GetIcon(void**) override { return 2; }
  int OnSetLabel(const char*) override { return 2; }
  int OnConfigChanged(TPIConfigItem* item) override;
  int GetConfigList(TPIConfigList** out) override;
  int OnApplyConfig() override;
  int OnCancelConfig() override;
  int OnStart(uint32_t* start_record) override;
  int OnStop(int mode) override;
  int OnReset() override;
  int Reserved14(uintptr_t out) override;
  int OnOpenSource(const char* path) override;
  int OnGetSourceInfo(TPISourceInfo* info) override;
  int OnGetStreamInfo(int index, TPIStreamInfo* info) override;
  int OnGetFrame(TPISample** out, int64_t time) override;
  int OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) override;
  int OnSetSampleCallback(TPIHostSampleFn fn, uintptr_t context) override;
  int FillSample(TPISample*, int64_t) override { return 1; }
  int PreviewOpen(uintptr_t window, void* record) override;
  int PreviewSetWindow(uintptr_t window) override;
  int PreviewShowFrame(const int64_t* time) override;
  int PreviewStop(int64_t* position) override;
  int PreviewSeek(const int64_t* time) override;
  int PreviewGetPosition(int64_t* position) override;
  int PreviewClose() override;
  // The preview window's messages, with the instance as context.
  static intptr_t OnPreviewMessage(uint32_t message, uintptr_t wparam, intptr_t lparam,
                                   uintptr_t instance);
  void BeforeDestroy() override;

  // PullerClient.
  bool IsStopRequested() const override { return stopped_.load(); }
  bool DeliverUnit(TPISample* sample) override;
  void StreamEnded(int kind) override;
  // A plain forward, so the puller and the host get the same answer; changing the slot also
  // changes what the puller sees.
  int GetCurrentOutputFormat(int kind, TPIStreamFormat* format) override {
    return OnGetCurrentOutputFormat(kind, format);
  }

  // ConfigOwner.
  const GlobalConfig* GetGlobalConfig() const override { return &global_; }
  // The three codec getters differ only in the module name; the rest of the path comes from
  // CodecPath, so a change there reaches all of them.
  std::string GetMpegCodecPath() const override { return CodecPath("xqempeg3.dll"); }
  std::string GetAc3CodecPath() const override { return CodecPath("qvac3d.dll"); }
  std::string GetAacCodecPath() const override { return CodecPath("McAacADec.dll"); }
  void SendProgress(int) override {}

  bool ReleasePreviewGraph() override;
  // Borrowed pointer: the instance keeps ownership, and the result is null while config_ is empty.
  CConfig* GetConfig() { return config_.get(); }

 private:
  struct DeliveryRecord {
    qvstream::GraphManagerPtr graph;
    // Shared ownership: a copy of the record keeps the same puller alive even after record_ is
    // cleared.
    std::shared_ptr<tpiimport::Puller> puller;
    std::vector<AudioInOutCounterPtr> audio_counters;
  };

  std::string CodecPath(const char* module) const;
  bool VideoFormatMatches(const TPIStreamFormat& f) const;
  bool AudioFormatMatches(const TPIStreamFormat& f) const;
  int BuildDeliveryGraph();
  int BuildPreviewGraph();
  void DeliveryThread();
  // Tells the host's log what the run passed over in the sound.
  void ReportConcealedSound();
  void StopDelivery();
  int Translate(const std::exception& e);

  // Starts true, so IsStopRequested already answers yes on an instance that was never started.
  std::atomic<bool> stopped_{true};
  TPIStreamFormat video_format_{};
  TPIStreamFormat audio_format_{};
  // GetGlobalConfig hands out its address, so it must outlive its users; declared before config_,
  // it is destroyed after it.
  GlobalConfig global_;
  std::unique_ptr<CConfig> config_;
  TPIErrorMessage error_;
  // Null until a function is set; the function and its context are separate atomics, so each is
  // loaded on its own.
  std::atomic<TPIHostSampleFn> deliver_fn_{nullptr};
  std::atomic<uintptr_t> deliver_ctx_{0};
  std::atomic<TPIHostStatusFn> notify_fn_{nullptr};
  std::atomic<uintptr_t> notify_ctx_{0};
  // CPlayer holds a reference to this record. Members are destroyed in reverse order of
  // declaration, so moving it below player_ would leave the player's destructor with a dead graph.
  PreviewGraph preview_;
  // The player plays preview_ and draws through preview_window_; both go before the graph.
  std::unique_ptr<HostPreviewWindow> preview_window_;
  std::unique_ptr<CPlayer> player_;
  // Not owned, unlike the window and the player above.
  const TPIPreviewHostCalls* preview_host_ = nullptr;
  TPIStreamFormat preview_video_{};
  TPIStreamFormat preview_audio_{};
  // Must be joined before destruction or reassignment, since a joinable std::thread ends the
  // process. The members declared after it are destroyed first, so the join has to come before
  // member destruction begins.
  std::thread delivery_;
  DeliveryRecord record_;
  std::string source_path_;
};

}  // namespace vntsrc302
