// The QuickTime import's source instance: opens a movie through the demuxer, answers the
// source, stream and format questions, and on start builds one graph whose video and audio
// targets fill the host samples the framework's delivery thread asks for.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qvmpeg/mpeg_video_decoder.h"
#include "qvqt2/qt_demuxer.h"
#include "qvstream/graph_manager.h"
#include "qvtimestamp/time_stamp.h"
#include "qvtransvue/pixel_aspect_option.h"
#include "qvtransvue/transvue_audio_target.h"
#include "qvtransvue/transvue_video_target.h"
#include "tpi/error_message.h"
#include "tpi/src_instance.h"
#include "vntiqt3/picture_convert.h"

namespace vntiqt3 {

struct QTImportSettings {
  int32_t videoCombinedMode = 0;  // 0 Mix, 1 Non-Mix
  int32_t audioCombinedMode = 0;
  int32_t videoTrackMode = 0;  // index into the video tracks, or kAllVideo
  int32_t audioTrackMode = 0;  // index into the audio tracks, or kAllAudio
  int32_t frameMode = 0;       // 0 progressive, 1 bottom field first, 2 top field first
  int32_t pixelAspect[2] = {1, 1};
  int32_t outputColorSpace = 0;
  int32_t useGridDecoding = 0;
  int32_t useFixedFrameRate = 1;
  int32_t useGamma = 0;
  double specifyGamma = 2.2;
  bool hasVideo = false, hasAudio = false, hasFlash = false, rawVideo = false;
  int32_t width = 0, height = 0;
  int32_t processCount = 1;
};

constexpr int32_t kAllVideo = 0x100000;
constexpr int32_t kAllAudio = 0x200000;
// OutputColorSpace_7 values.
constexpr int32_t kColourDefault = 0, kColourUyvy = 1, kColourYuyv = 2, kColourRgba = 0x10000;

// The registry sub-key of a codec code (four characters, separators and control bytes as %XX).
std::string CodecSubKey(uint32_t code);

struct DvTrackFormat {
  int32_t width, height, fieldOrder, aspectX, aspectY;
  // Of the first group of pictures (MPEG-family tracks) or the first frame (DV tracks).
  TPITimeCode timeCode{};
  bool hasTimeCode = false;  // DV tracks: the first frame holds one
};

class CQTInstance : public CTPIBaseSrcInstance {
 public:
  CQTInstance();
  ~CQTInstance() override;

  int OnGetOutputFormat(int kind, int index, TPIStreamFormat* format) override;
  int OnSetOutputFormat(TPIStreamFormat* format) override;
  int OnGetCurrentOutputFormat(int kind, TPIStreamFormat* format) override;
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
  int GetTimecodeOffset(int64_t* out, const TPITimeCode* tc) override;
  int OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) override;
  int OnSetSampleCallback(TPIHostSampleFn fn, uintptr_t context) override;
  int FillSample(TPISample* sample, int64_t time) override;
  int PreviewOpen(uintptr_t window, void* record) override;
  int PreviewSetWindow(uintptr_t) override { return 0; }
  int PreviewShowFrame(const int64_t*) override { return 0; }
  int PreviewStop(int64_t* position) override { return PreviewGetPosition(position); }
  int PreviewSeek(const int64_t* time) override;
  int PreviewGetPosition(int64_t* position) override;
  int PreviewClose() override { return 0; }
  void BeforeDestroy() override;

  // Read by the tests.
  const QTImportSettings& Settings() const { return settings_; }
  QTImportSettings& MutableSettings() { return settings_; }
  const std::map<int32_t, DvTrackFormat>& DvTracks() const { return dvTracks_; }
  const std::map<int32_t, DvTrackFormat>& MpegTracks() const { return mpegTracks_; }

  // The code of an exception at the instance's boundary; the text of library failures is kept
  // for the error-information command.
  int Translate(const std::exception& e);

 private:
  void AddItems();
  void DeriveVideoFacts();
  void ProbeDvTrack(int32_t track, DvTrackFormat& record);
  bool DontAsk() const;
  bool ImporterRefuses(int32_t index) const;
  void ProbeMpegTrack(int32_t track, DvTrackFormat& record);
  void RefreshVideoTexts();
  void RefreshAudioTexts();
  // The entries of the track lists for the current modes; their default.
  int32_t VideoTrackEntries(std::string& texts, std::vector<int32_t>& values) const;
  int32_t AudioTrackEntries(std::string& texts, std::vector<int32_t>& values) const;
  bool BuildVideoFormat(TPIVideoFormat* v, uint32_t* fourcc);
  FrameDuration SnappedDuration() const;
  void ConnectTimeStamps(qvstream::GraphManager& g, const qvtimestamp::TimeStampSourcePtr& source);
  int32_t DefaultFixedFrameRate() const;
  void UpdateFrameRateText();
  void BuildAudioFormat(TPIAudioFormat* a, uint8_t* flag);
  const qvqt2::QtStreamInfo* CurrentVideo() const;
  const qvqt2::QtStreamInfo* CurrentAudio() const;
  int32_t ChosenVideoTrack() const;
  int32_t ChosenAudioTrack() const;
  std::string CodecPath(const char* name) const;
  qvtransvue::TransvueVideoTargetPtr BuildVideoChain(qvstream::GraphManager& g,
                                                     const qvqt2::QtDemuxerPtr& demuxer);
  qvtransvue::TransvueVideoTargetPtr BuildGridChain(qvstream::GraphManager& g,
                                                    const qvqt2::QtDemuxerPtr& demuxer,
                                                    int32_t track, double gamma, uint32_t fourcc,
                                                    int32_t fieldCode);
  bool GridEligible() const;
  void UpdateGridItems();
  void UpdateColourAndGammaItems();
  double TrackGamma() const;
  // The next picture into the sample: the chains give packed 4:2:2, converted here once when
  // the sample is 32-bit RGB, then gamma-corrected when a correction applies.
  bool PullPicture(qvtransvue::TransvueVideoTarget& target, TPISample* sample, bool correct);
  static int32_t ProcessorCount();
  static std::string ChannelText(int32_t channels, int32_t mask);
  std::string CodecMemoryKey() const;
  void RememberCodecValue(const char* name, int32_t value) const;
  std::optional<int32_t> RecallCodecValue(const char* name) const;
  void ReleaseGraph();
  int FillVideo(TPISample* sample, int64_t time);
  int FillAudio(TPISample* sample, int64_t time);

  QTImportSettings settings_;
  qvqt2::QtDemuxerPtr demuxer_;
  std::vector<int32_t> videoTrackNumbers_, audioTrackNumbers_;
  std::vector<qvqt2::QtStreamInfo> videoInfos_, audioInfos_;
  qvqt2::QtStreamInfo movieVideo_, mixedAudio_, discreteAudio_;
  bool haveMovieVideo_ = false, haveMixedAudio_ = false, haveDiscreteAudio_ = false;
  std::map<int32_t, DvTrackFormat> dvTracks_, mpegTracks_;
  TPIVideoFormat acceptedVideo_{};
  TPIAudioFormat acceptedAudio_{};
  uint8_t acceptedAudioFlag_ = 0;
  uint32_t outputFourcc_ = 0;
  std::string path_;

  qvstream::GraphManagerPtr graph_;
  qvtransvue::TransvueVideoTargetPtr videoTarget_;
  qvtransvue::TransvueAudioTargetPtr audioTarget_;
  // The movie's own frame times, when the accepted format has no fixed frame duration.
  qvtimestamp::TimeStampSourcePtr timeStamps_;
  bool perFrameTimeStamps_ = false;
  // The MPEG decoder of the running graph, asked at the end how many pictures it concealed.
  boost::intrusive_ptr<qvmpeg::PulldownMpegVideoDecoder> mpegDecoder_;
  bool concealedReported_ = false;
  void ReportConcealedPictures();
  int64_t frameCount_ = 0;
  int64_t videoStartOffset_ = 0;

  PixelAspectOption pixelAspect_{1};
  int32_t modeValues_[2] = {1, 0};
  std::vector<int32_t> videoTrackValues_, audioTrackValues_, audioModeValues_;
  char fileText_[260] = {};
  char frameSizeText_[32] = {};
  char frameRateText_[32] = {};
  char durationText_[32] = {};
  char videoCodecText_[260] = {};
  char audioCodecText_[260] = {};
  char channelsText_[32] = {};
  char sampleRateText_[32] = {};
  int32_t bitsPerSample_ = 0;
  char gammaText_[260] = {};
  int32_t viewProperties_ = 0;  // the movie-properties button: nonzero when pressed
  char propertiesButton_[64] = {};
  PictureConverter converter_;
  std::vector<uint8_t> scratch_;
  double gammaExponent_ = 0;  // of the running graph; 0 for none
  std::array<uint8_t, 256> gammaTable_{};
  int64_t previewPosition_ = 0;
  bool grabbing_ = false;      // the graph being built is a frame grab
  bool revalidating_ = false;  // apply is replaying the items
  TPIErrorMessage error_;
  // The text of the last failure carried from a grid thread, shown for its code.
  static constexpr int kThreadErrorCode = 0x0A20002B;
  std::string threadText_;
};

}  // namespace vntiqt3
