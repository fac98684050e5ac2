// The H.264 import's source instance: opens an H.264 transport stream (with its continuation
// files) or raw byte stream, answers the source, stream and format questions, and fills the
// host samples the framework's delivery thread asks for from its delivery graph.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvh264/h264_decoder.h"
#include "qvmpegrd/indexer.h"
#include "qvpcm/pcm.h"
#include "qvstream/graph_manager.h"
#include "qvtransvue/pixel_aspect_option.h"
#include "qvtransvue/transvue_audio_target.h"
#include "qvtransvue/transvue_video_target.h"
#include "tpi/error_message.h"
#include "tpi/src_instance.h"
#include "vntsh264/readers.h"

namespace vntsh264 {

constexpr int TPI_ERR_H264_BAD_ARGUMENT = 0x9800001;

enum H264AudioKind : int32_t { kAc3 = 0, kMpeg1 = 1, kMpeg2 = 2, kAac = 3, kNoAudio = 4 };

struct H264PidRecord {
  uint16_t audio_pid = 0;
  H264AudioKind audio_kind = kNoAudio;
  uint16_t video_pid = 0;
};

// Snaps a measured frame duration to the nearest standard rate, in place.
void SnapToStandardFrameRate(FrameDuration& d);
// The frame duration of a rate in frames per second (2700000000 / trunc(rate x 100)),
// snapped; false for a rate that gives no duration.
bool FrameDurationOfRate(double rate, FrameDuration* out);
// The speaker mask of a decoded channel count (0 when the count has no layout of its own).
uint32_t SpeakerMaskOf(const qvpcm::PcmInfo& info);
// Largest minus smallest of two 33-bit time stamps in 27 MHz ticks, across one wrap.
int64_t PtsSpan(int64_t first, int64_t last);

class StartIndexerThread {
 public:
  StartIndexerThread(qvmpegrd::IndexerPtr indexer, std::atomic<bool>* usable)
      : indexer_(std::move(indexer)), usable_(usable) {}
  void operator()();

 private:
  qvmpegrd::IndexerPtr indexer_;
  std::atomic<bool>* usable_;
};

class CSrcH264 : public CTPIBaseSrcInstance {
 public:
  CSrcH264();
  ~CSrcH264() override;

  int OnGetOutputFormat(int stream, int index, TPIStreamFormat* format) override;
  int OnSetOutputFormat(TPIStreamFormat* format) override;
  int OnGetCurrentOutputFormat(int stream, TPIStreamFormat* format) override;
  int OnGetErrorInfo(int code, TPIErrorInfo* record) override;
  int OnConfigChanged(TPIConfigItem* item) override;
  int OnApplyConfig() override;
  int OnStart(uint32_t* start_record) override;
  int OnStop(int mode) override;
  int OnClose() override { return OnStop(0); }
  int OnOpenSource(const char* path) override;
  int OnGetSourceInfo(TPISourceInfo* info) override;
  int OnGetStreamInfo(int stream, TPIStreamInfo* info) override;
  int OnGetFrame(TPISample** out, int64_t time) override;
  int OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) override;
  int OnSetSampleCallback(TPIHostSampleFn fn, uintptr_t context) override;
  int FillSample(TPISample* sample, int64_t time) override;
  int FillOrReplacePicture(TPISample** sample, int64_t time) override;
  int PreviewOpen(uintptr_t window, void* record) override;
  int PreviewSetWindow(uintptr_t) override { return 0; }
  int PreviewShowFrame(const int64_t*) override;
  int PreviewStop(int64_t* position) override;
  int PreviewSeek(const int64_t* time) override;
  int PreviewGetPosition(int64_t* position) override;
  int PreviewClose() override { return 0; }
  void BeforeDestroy() override;

  // Read by the tests.
  const std::vector<std::string>& FileList() const { return files_; }
  int64_t Duration() const { return duration_; }
  int64_t MeasureTsDuration(const std::string& name);
  // The first and last presentation times (27 MHz) of a stream of the file; false when it has
  // none.
  bool MeasureTsTimes(const std::string& name, uint16_t pid, int64_t* first, int64_t* last);
  // Where (27 MHz from the first picture) the sound of a single file ends; 0 when unknown.
  int64_t MeasureSoundEnd();

 private:
  int Translate(const std::exception& e);
  std::string CodecPath(const char* name) const;
  int ProbeStreamType(const qvstream::ContinuousBufferSourcePtr& reader);
  void ScanPsi(const qvstream::ContinuousBufferSourcePtr& reader);
  // Whether the file's first bytes already show a transport stream without H.264 video.
  bool HeadHoldsOtherTransportStream(const BufferedFileReaderPtr& head);
  void FindContinuationFiles();
  void BuildTsAnalysisGraph(const qvstream::ContinuousBufferSourcePtr& reader);
  void BuildEsAnalysisGraph(const qvstream::ContinuousBufferSourcePtr& reader);
  void TakeVideoInfo(const qvh264::H264DecoderPtr& decoder);
  qvpcm::PcmSourcePtr CreateAudioDecoder(H264AudioKind kind,
                                         const qvstream::ContinuousBufferSourcePtr& payload,
                                         qvstream::GraphManager& graph);
  void SetProfileAndLevel(int32_t profile, int32_t level);
  int64_t GetDuration();
  void BuildDeliveryGraph(qvstream::GraphManager& graph, int64_t start,
                          qvtransvue::TransvueVideoTargetPtr* video,
                          qvtransvue::TransvueAudioTargetPtr* audio,
                          qvh264::H264DecoderPtr* decoder = nullptr, int64_t* first_time = nullptr,
                          const std::shared_ptr<qvvideo::PictureStore>& planar420 = {});
  void ReportDamagedPictures();
  // `origin` is the first picture's index clock. `sound_lead` gives, once the decoders are
  // active, how far the sound's first packet lies after the pictures' first (27 MHz), when
  // both are known.
  void SkipToTime(const qvmpegrd::IndexInfoPtr& entry, int64_t start, int64_t origin,
                  const qvvideo::VideoSourcePtr& video, const qvpcm::PcmSourcePtr& audio,
                  const std::function<std::optional<int64_t>()>& sound_lead = nullptr);
  void StopIndexerThread();
  void FillVideoFormat();
  void FillAudioFormat(const qvpcm::PcmInfo& info);
  void SetFrameDurationFromOverride();
  void AddVideoItems();
  void AddAudioItems(const qvpcm::PcmInfo& info);
  std::string MemoryKey() const;
  bool LoadPixelAspect();
  bool LoadFrameRate();
  bool SavePixelAspect();
  bool SaveFrameRate();
  // `replace`: a picture decoded into a host sample replaces *sample (given back).
  int FillVideoSample(TPISample** sample, int64_t time, bool replace);
  int FillAudioSample(TPISample* sample, int64_t time);
  bool PastOutPoint(int64_t time) const;

  TPIStreamFormat formats_[2]{};
  int64_t duration_ = 0;
  std::string source_path_;
  bool has_video_ = true;
  bool has_audio_ = true;
  char frame_size_text_[32] = {};
  char field_mode_text_[64] = {};
  char compression_text_[32] = {};
  char profile_text_[32] = {};
  char level_text_[32] = {};
  char audio_compression_text_[32] = {};
  char sample_size_text_[32] = {};
  char sample_rate_text_[32] = {};
  char tracks_text_[32] = {};
  std::vector<std::string> files_;
  int32_t load_group_ = 1;
  qvstream::GraphManagerPtr graph_;
  qvtransvue::TransvueVideoTargetPtr video_target_;
  // The host samples planar 4:2:0 pictures are decoded into, for the delivery graph (null for a
  // graph of packed pictures).
  std::shared_ptr<qvvideo::PictureStore> picture_store_;
  qvtransvue::TransvueAudioTargetPtr audio_target_;
  // The delivery's decoder, the source time of its first picture, and whether its damage has
  // been reported.
  qvh264::H264DecoderPtr delivery_decoder_;
  int64_t delivery_first_time_ = 0;
  bool damage_reported_ = false;
  int64_t sound_end_ = 0;
  // Sample frames of silence the delivery hands out first: the sound starts after the first
  // picture (found by the graph build, taken by a start).
  int64_t pending_silence_ = 0;
  int64_t silence_left_ = 0;
  static constexpr int64_t kLostPicturesLimit = 13500000;  // half a second
  TPIHostStatusFn status_fn_ = nullptr;
  uintptr_t status_ctx_ = 0;
  TPIHostSampleFn sample_fn_ = nullptr;
  uintptr_t sample_ctx_ = 0;
  uintptr_t preview_window_ = 0;
  int64_t preview_position_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t frame_mode_ = 2;
  // The host takes the pictures planar 4:2:0 as decoded (to scale them field by field).
  bool planar420_ = false;
  bool eight_bit_420_ = false;  // the stream's pictures decode as 8-bit 4:2:0
  int32_t rate_num_ = 0;
  int32_t rate_den_ = 1;
  int32_t aspect_[4] = {0, 0, 0, 1};
  H264PidRecord pids_;
  bool transport_ = false;
  int32_t detected_par_[2] = {1, 1};
  int32_t current_par_[2] = {1, 1};
  PixelAspectOption pixel_aspect_{0};
  bool applying_ = false;  // apply replays the items: no press of the aspect trigger
  double m_rFrameRateOverride = 0.0;
  qvmpegrd::IndexerPtr indexer_;
  std::unique_ptr<boost::thread> indexer_thread_;
  bool indexer_started_ = false;
  std::atomic<bool> index_usable_{false};
  qvpcm::PcmInfoPtr audio_info_;
  qvvideo::VideoInfoPtr video_info_;
  TPIErrorMessage error_;
};

}  // namespace vntsh264
