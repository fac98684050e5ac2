// The DVD destination: the plug-in object that describes it to the engine and the instance
// that negotiates formats, owns the settings and outputs, and runs the encode job on a thread
// of its own, pulling frames and PCM from the engine through the frame bridge.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvpcm/coder_delay.h"
#include "qvstream/graph_manager.h"
#include "qvstream/media_source.h"
#include "qvutil/thread_throwable.h"
#include "tpi/dst_instance.h"
#include "tpi/error_message.h"
#include "tpi/plugin.h"
#include "tpidst/file_naming.h"
#include "tpidst/frame_bridge.h"
#include "vntdstdvd/dst_dvd_ui.h"
#include "vntdstdvd/dvd_params.h"

namespace vntdstdvd {

// Codes of this destination's own failures.
constexpr uint32_t kErrCodecFolder = 0x2E00000;
constexpr uint32_t kErrInitialize = 0x2E00001;
constexpr uint32_t kErrOutputName = 0x2E00002;
constexpr uint32_t kErrSettings = 0x2E00003;  // settings refused at start; parameter: why
constexpr uint32_t kErrInUse = 0x2E00004;     // another run writes the outputs; parameter: name
constexpr uint32_t kErrNoSound = 0x2E00005;   // a VOB set from a source without sound
constexpr uint32_t kErrJob = 0x2E00006;       // the job failed; parameter: the failure's text
// Video and sound together, in bit/s, that fit DVD-Video's 10.08 Mbit/s multiplex.
constexpr int64_t kMaxStreamRate = 9800000;

class PluginException : public std::runtime_error, public qvutil::ThreadThrowable {
 public:
  explicit PluginException(uint32_t code) : std::runtime_error("PluginException"), code_(code) {}
  uint32_t GetCode() const { return code_; }
  QVUTIL_THREAD_THROWABLE(PluginException, ::qvutil::ThreadThrowable)

 private:
  uint32_t code_;
};

}  // namespace vntdstdvd

class OutputPlacement;

class CDstDVD : public CTPIBaseDstInstance, public qvtransvue::TvuQvsInterface {
 public:
  CDstDVD();
  ~CDstDVD() override;

  int OnInitialize() override;
  int OnGetInputFormat(int kind, int index, TPIStreamFormat* format) override;
  int OnSetInputFormat(TPIStreamFormat* format) override;
  int OnGetCurrentInputFormat(int kind, TPIStreamFormat* format) override;
  int OnSetInputStream(int index, void* descriptor) override;
  int OnGetErrorInfo(int code, TPIErrorInfo* record) override;
  int GetIcon(void** icon) override;
  int OnConfigChanged(TPIConfigItem* item) override;
  int OnStart(uint32_t* start_record) override;
  int OnStop(int mode) override;
  int OnGetTargetInfo(TPITargetInfo* record) override;
  int OnGetTargetStreamInfo(int index, TPITargetStreamInfo* record) override;
  int OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) override;
  int OnSetSampleCallback(TPIDstSampleFn fn, uintptr_t context) override;
  void BeforeDestroy() override;

  // The frame-request side the bridge's sources call, from the job's element threads.
  int RequestFrame(int kind, TPISample** sample) override;
  void ReleaseSample(TPISample** sample) override;

  // Used by the encode job.
  std::string GetCodecPath(const std::string& file_name);
  std::string GetMainOutputName();
  std::string GetOutputName(int which);  // 0 video, 1 audio

  // The wanted formats (also what an offer is compared with).
  void BuildWantedVideoFormat(TPIVideoFormat& f) const;
  void BuildWantedAudioFormat(TPIAudioFormat& f) const;

  // What a job's coded pictures came to; written by the element before the output, read after
  // its pullers have ended.
  struct VideoCount {
    uint64_t bytes = 0, fields = 0;
  };

 private:
  void UpdateOutputs();
  void EncodeJobProc();
  void JoinJob();
  void ReportError(uint32_t code);

  qvstream::ElementPtr BuildVideoBranch(qvstream::GraphManagerPtr& graph);
  qvstream::ElementPtr BuildMpegAudioBranch(qvstream::GraphManagerPtr& graph);
  qvstream::ElementPtr BuildVobPcmBranch(qvstream::GraphManagerPtr& graph);
  qvstream::ElementPtr BuildAc3Branch(qvstream::GraphManagerPtr& graph);
  qvstream::ElementPtr BuildPcmSourceBranch(qvstream::GraphManagerPtr& graph);
  qvtransvue::TransvueAudioSourcePtr AudioSource();
  // The engine's sound for a sound coder, registered in the graph: without its first samples,
  // as many as the coder's delay, unless cut is false (the frames are stamped earlier instead).
  qvpcm::IlvPcmSourcePtr CoderInput(qvstream::GraphManagerPtr& graph, qvpcm::SoundCoder coder,
                                    bool cut = true);
  void CheckRateBudget(int audio);
  void LockOutputs(OutputPlacement& outputs, const std::string& main);
  // Makes the folders of the outputs and proves they take files, before any source is read;
  // a folder that does not raises the file writer's error naming it.
  void CheckOutputFolders();
  // The result code of a failure, with its own words kept where the generic texts would
  // lose them.
  uint32_t ErrorCodeOf(const std::exception& e);
  // Keeps text as the first error parameter and throws code.
  [[noreturn]] void Fail(uint32_t code, const std::string& text);
  // How each of the job's engine streams ended (see qvtransvue::IsQuietEnd).
  std::vector<std::function<int()>> bridge_ends_;
  // The job's video bytes and displayed fields, counted as they go to the output.
  std::shared_ptr<VideoCount> video_count_;
  // Tells the engine when the video came out clearly above the set rate.
  void WarnOfVideoOverRate();

  GlobalConfig global_;
  TPIVideoFormat video_format_{};
  TPIAudioFormat audio_format_{};
  uint8_t audio_flag_ = 0;
  bool video_accepted_ = false;
  TPIHostStatusFn status_fn_ = nullptr;
  uintptr_t status_ctx_ = 0;
  TPIDstSampleFn frame_fn_ = nullptr;
  uintptr_t frame_ctx_ = 0;

  std::mutex job_mutex_;
  std::thread job_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};

  std::unique_ptr<DstDVDUIManager> ui_;
  DVDParamsPtr params_;
  std::unique_ptr<DVDVideoConfig> video_config_;
  std::unique_ptr<DVDAudioConfig> audio_config_;
  std::unique_ptr<DVDPcmConfig> pcm_config_;
  std::shared_ptr<DVDAc3Config> ac3_config_;
  std::unique_ptr<DVDMuxConfig> mux_config_;
  std::unique_ptr<CDestFileNaming> naming_;
  int video_output_ = -1;
  int audio_output_ = -1;
  std::mutex error_mutex_;
  std::string error_params_[8];
  TPIErrorMessage error_message_;
};

class CMyPlugin : public CTPIPlugin {
 public:
  CMyPlugin();
  int Query(TPIQuery* query) override;
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override;
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override;
  int CreateInstance(uintptr_t index, CTPIInstance** out) override;
};
