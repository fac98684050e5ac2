// The source instance of the DVD-Video import: opens the folder of the chosen file, answers
// the source, stream and format questions, and on start runs a worker that delivers the
// title cell by cell, one graph per cell.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "qvvob/ifo.h"
#include "tpi/error_message.h"
#include "tpi/src_instance.h"
#include "tpiimport/puller.h"
#include "vntsvob/config.h"
#include "vntsvob/player.h"

namespace vntsvob {

class CSrcVOBInstance : public CTPIBaseSrcInstance, public tpiimport::PullerClient {
 public:
  CSrcVOBInstance();
  ~CSrcVOBInstance() override;

  int OnGetInputFormat(int, int, TPIStreamFormat*) override { return 1; }
  int OnGetOutputFormat(int kind, int index, TPIStreamFormat* format) override;
  int OnSetInputFormat(TPIStreamFormat*) override { return 1; }
  int OnSetOutputFormat(TPIStreamFormat* format) override;
  int OnGetCurrentInputFormat(int, TPIStreamFormat*) override { return 1; }
  int OnGetCurrentOutputFormat(int kind, TPIStreamFormat* format) override {
    return OnGetOutputFormat(kind, 0, format);
  }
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
  void BeforeDestroy() override;

  // PullerClient.
  bool IsStopRequested() const override { return stopped_.load(); }
  bool DeliverUnit(TPISample* sample) override;
  void StreamEnded(int kind) override;
  int GetCurrentOutputFormat(int kind, TPIStreamFormat* format) override {
    return OnGetCurrentOutputFormat(kind, format);
  }

  void BuildChapterMarkers();

 private:
  friend class CPlayer;
  static intptr_t OnPreviewMessage(uint32_t message, uintptr_t wparam, intptr_t lparam,
                                   uintptr_t instance);
  void WorkerThread();
  void StopWorker();
  void DeliverBlackFrame();
  void SendStatus(int type, int index);
  void SendEnd(int kind);
  int Translate(const std::exception& e);

  std::atomic<bool> stopped_{true};
  std::atomic<bool> last_cell_{false};
  std::atomic<bool> end_sent_[2] = {false, false};
  std::atomic<int64_t> video_delivered_{0};
  // Frame requests and the worker both read the configuration.
  mutable std::mutex config_mutex_;
  std::unique_ptr<CConfig> config_;
  qvvob::VMGPtr vmg_;
  std::string ifo_path_;
  TPIErrorMessage error_;
  std::atomic<TPIHostSampleFn> deliver_fn_{nullptr};
  std::atomic<uintptr_t> deliver_ctx_{0};
  std::atomic<TPIHostStatusFn> notify_fn_{nullptr};
  std::atomic<uintptr_t> notify_ctx_{0};
  TPIStreamFormat preview_video_{};
  std::thread worker_;
  // The preview: the formats it plays (the frame requests have their own), the host's window
  // calls and the position the host last showed, sought, stopped at or asked for.
  TPIStreamFormat player_video_{}, player_audio_{};
  const TPIPreviewHostCalls* preview_host_ = nullptr;
  std::unique_ptr<vntsrc302::HostPreviewWindow> preview_window_;
  std::unique_ptr<CPlayer> player_;
  int64_t preview_position_ = 0;
};

}  // namespace vntsvob
