// The demuxer's extractors: compressed samples of one video track, PCM of the movie's sound,
// decoded frames of the movie's video, and the short-lived time-code and chapter readers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking_queue.h"
#include "platform/quicktime/movie.h"
#include "qvqt2/qt_demuxer.h"
#include "qvqt2/qt_internal_info.h"
#include "qvqt2/units.h"
#include "qvtimestamp/time_stamp.h"
#include "qvutil/exception_store.h"

namespace qvqt2::detail {

namespace qt = platform::quicktime;

// Reads a movie in several forms: compressed samples, PCM sound, decoded frames with time stamps,
// time codes and chapters. Each class takes its source and settings through Configure or Init, and
// its part of the movie through SetRange, which just stores the two times for later calls. The
// first three hand out units one call at a time, while the last two answer single queries. The
// movie information is borrowed through a plain pointer throughout, so it must outlive the
// extractors. The frame extractor alone holds a thread, with queues and atomics beside it.
class QtVideoCompressedContentExtractor : public virtual qvstream::Object {
 public:
  // Configure copies these addresses, not the movie, info, track or media behind them, so the
  // objects must stay alive for as long as the extractor uses them.
  struct Configuration {
    qt::Movie* movie = nullptr;
    const QtMovieInfo* info = nullptr;
    int32_t aspectNumerator = 0, aspectDenominator = 0;
    int32_t fieldMode = 0;
    int32_t videoIndex = 0;
    qt::Track* track = nullptr;
    qt::Media* media = nullptr;
    bool hasDisplayNumbers = false;
  };
  void Configure(const Configuration& configuration) { config_ = configuration; }
  void SetRange(int64_t start, int64_t end) { rangeStart_ = start, rangeEnd_ = end; }
  void Start();
  void Stop();
  // The offset comes with its rate, a fixed 27000000 that does not depend on the time scale of the
  // movie or the media.
  void GetStartOffset(int64_t& offset, int64_t& rate) const {
    offset = startOffset_;
    rate = 27000000;
  }
  QtVideoMediaUnitPtr NextUnit();

 private:
  void Prepare();
  void StartPlain(int64_t t);
  void SkipStraddledPicture(int64_t want, int64_t& n, int64_t& d);
  void StartInEdit(int64_t t, int32_t edit);
  void SetEnd(int64_t t);
  int32_t FindEdit(int64_t t, int32_t kind);
  int64_t DecodeToDisplayTime(int64_t decodeTime);
  // Takes the display time by reference, so the caller's value can come back changed along with
  // the decode time returned.
  int64_t DisplayToDecodeTime(int64_t& displayTime);
  int64_t DisplayDuration(int64_t t, int64_t duration);
  int64_t DecodeEndThrough(int64_t sampleNum, int64_t endDisplay);
  void ReadImageDescription();
  // videoIndex counts from 0 and is not checked here: info must be set and the index must lie
  // inside videoTracks. A negative index would become a huge one through size_t.
  const QtVideoTrackInfo& Entry() const {
    return config_.info->videoTracks[size_t(config_.videoIndex)];
  }

  Configuration config_;
  int64_t decodeCursor_ = 0, startDecode_ = 0, endDecode_ = 0, startOffset_ = 0;
  int64_t startDisplay_ = 0, endDisplay_ = 0;
  bool endInclusive_ = false;
  bool editMode_ = false;
  int64_t editStartDisplay_ = 0, editEndDisplay_ = 0, editEndDecode_ = 0;
  int32_t lastEdit_ = 0, currentEdit_ = 0;
  bool firstOfEdit_ = true;
  // Both stay -1 until SetRange is called.
  int64_t rangeStart_ = -1, rangeEnd_ = -1;
  bool finished_ = false;
  QtVmuInfoPtr vmuInfo_;
  std::map<int64_t, int64_t> displayNumbers_;
  int64_t nextDisplayNumber_ = 0;
  int64_t displayCursor_ = 0;
  int64_t outputTime_ = 0;
  // QuickTime numbers sample descriptions from 1, not 0.
  int32_t currentDescriptionIndex_ = 1;
};

class QtAudioExtractor : public virtual qvstream::Object {
 public:
  ~QtAudioExtractor() override;
  void Init(bool dontAskUnresolved, const std::string& path, const QtMovieInfo* info);
  void DescribeOutput(const std::vector<int32_t>& tracks, bool keepLayout, int32_t& sampleRate,
                      int32_t& bits, int32_t& channels, int32_t& mask);
  void Configure(const std::vector<int32_t>& tracks, bool keepLayout, int32_t channels,
                 int32_t bitsPerSample, int32_t sampleRate, int32_t channelMask);
  void SetRange(int64_t start, int64_t end) { rangeStart_ = start, rangeEnd_ = end; }
  void Reset();
  qvstream::MediaUnitPtr NextUnit();
  void Stop();

 private:
  void SelectTracks(const std::vector<int32_t>& tracks);

  // Init is given a path instead of a movie, and the handle is held here rather than borrowed as
  // in the compressed extractor.
  qt::MoviePtr movie_;
  const QtMovieInfo* info_ = nullptr;
  int64_t rangeStart_ = -1, rangeEnd_ = -1;
  int64_t totalFrames_ = 0, deliveredFrames_ = 0;
  bool finished_ = false;
  // Declared after movie_, so it is destroyed first: members go in reverse order, and the
  // extraction must not outlive its movie.
  std::unique_ptr<qt::Movie::AudioExtraction> extraction_;
  qvpcm::PcmInfoPtr pcmInfo_;
  int32_t framesPerUnit_ = 0;
  uint32_t channelsPerFrame_ = 0;
  bool keepLayout_ = true;
  int32_t channels_ = 0, bitsPerSample_ = 16, sampleRate_ = 0, channelMask_ = 0;
};

class QtVideoExtractor : public virtual qvstream::Object {
 public:
  struct Configuration {
    std::vector<int32_t> tracks;
    int32_t width = 0, height = 0;
    uint32_t pixelFormat = 0;
    int32_t aspectNumerator = 0, aspectDenominator = 0;
    int32_t fieldMode = 0;
    // -1.0 until a caller sets one, the same mark that QtInternalInfo stores for a track
    // description without a gamma.
    double requestedGamma = -1.0;
    bool variableFrameRate = false;
  };
  ~QtVideoExtractor() override;
  void Init(bool dontAskUnresolved, const std::string& path, const QtMovieInfo* info);
  void Configure(Configuration configuration);
  void EnableTimeStamps() { timeStampsWanted_ = true; }
  void SetRange(int64_t start, int64_t end) { rangeStart_ = start, rangeEnd_ = end; }
  void GetStartOffset(int64_t& offset, int64_t& scale);
  void Start();
  void Stop();
  qvvideo::VideoUnitPtr NextFrame();
  qvtimestamp::TimeStampUnitPtr NextTimeStamp();
  // Reads an atomic, so it can be called while another thread stores a new value; it gives -1.0
  // until one is stored.
  double GetBufferGamma() const { return bufferGamma_.load(); }
  // Refers to the live settings, so a later Configure shows through it; copy the result to keep
  // the old values.
  const Configuration& GetConfiguration() const { return config_; }

 private:
  void BuildVideoInfo();
  void ExtractLoop();
  void OnImageAvailable(int64_t time);

  std::string path_;
  qt::MoviePtr movie_;
  const QtMovieInfo* info_ = nullptr;
  Configuration config_;
  int64_t rangeStart_ = -1, rangeEnd_ = -1;
  // Plain flags, unlike the atomics below, so threads must not share them without other
  // synchronisation. The time stamp side starts as ended, in step with timeStampsWanted_, which is
  // off until EnableTimeStamps.
  bool endOfFrames_ = false, endOfTimeStamps_ = true;
  bool timeStampsWanted_ = false;
  std::atomic<int32_t> frameCount_{0};
  std::shared_ptr<qt::VisualContext> context_;
  qvvideo::VideoInfoPtr videoInfo_;
  qvvideo::ColorFormat unitColour_, sourceColour_;
  BlockingQueue<qvvideo::VideoUnitPtr> frames_{20};
  BlockingQueue<qvtimestamp::TimeStampUnitPtr> timeStamps_{20};
  std::atomic<bool> failed_{false};
  std::atomic<double> bufferGamma_{-1.0};
  qvutil::ExceptionStore error_;
  bool dontAskUnresolved_ = false;
  // Must be joined before the object goes, because destroying a joinable std::thread calls
  // std::terminate. As the last member it is destroyed first, while the queues and atomics above
  // still exist.
  std::thread thread_;
};

class QtTimeCodeExtractor : public virtual qvstream::Object {
 public:
  void Init(qt::Movie* movie, const QtMovieInfo* info, const std::vector<int32_t>& tracks);
  void SetRange(int64_t start, int64_t end) { rangeStart_ = start, rangeEnd_ = end; }
  QtTimeCodeValue GetTimeCodeAtStart();
  void GetStartTimeCode(const QtTimeCodeValue& value, int64_t& time);
  // False before Init, as tracks_ starts empty.
  bool HasTracks() const { return !tracks_.empty(); }

 private:
  qt::Movie* movie_ = nullptr;
  const QtMovieInfo* info_ = nullptr;
  int64_t rangeStart_ = -1, rangeEnd_ = -1;
  // Not owned: the pointers are plain and the class declares no destructor to release them.
  std::vector<qt::Track*> tracks_;
};

class QtChapterPointExtractor : public virtual qvstream::Object {
 public:
  void Init(qt::Movie* movie, const QtMovieInfo* info, const std::vector<int32_t>& tracks);
  void SetRange(int64_t start, int64_t end) { rangeStart_ = start, rangeEnd_ = end; }
  void GetChapters(std::vector<QtChapterMarker>& out);
  void GetChapterMarker(qt::Media* media, int64_t time, QtChapterMarker& marker);

 private:
  // Borrowed, as in the time code reader, so the movie must outlive this object.
  qt::Movie* movie_ = nullptr;
  const QtMovieInfo* info_ = nullptr;
  int64_t rangeStart_ = -1, rangeEnd_ = -1;
  std::vector<qt::Track*> tracks_;
};

}  // namespace qvqt2::detail
