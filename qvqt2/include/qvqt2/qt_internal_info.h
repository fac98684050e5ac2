// Everything the QuickTime import needs to know about an opened movie, read once after the
// movie is opened: its time scale, duration and box, its tracks by kind, and for every video,
// sound and Flash track its timing, rates and per sample description the coded format. Read
// by the demuxer and every extractor; read-only after Init except for the demuxer's one
// correction of the sound tracks' speaker masks.
#pragma once

#include <boost/rational.hpp>
#include <cstdint>
#include <vector>

#include "platform/quicktime/movie.h"

namespace qvqt2 {

using Rational32 = boost::rational<int32_t>;

struct QtEditInfo {
  int64_t start = 0;
  int64_t duration = 0;
  bool isEmpty = false;
};

struct QtVideoDataBlockProperties {
  int32_t width = 0, height = 0;
  int32_t spatialQuality = 0, temporalQuality = 0;
  int32_t depth = 0;
  Rational32 pixelAspect{0, 1};  // 0 when the description has no 'pasp'
  int32_t fieldMode = 0;  // 0 none, 1 one field, 2 two fields detail 14, 3 two fields detail 9
  Rational32 cleanAperture[4] = {Rational32(0), Rational32(0), Rational32(0), Rational32(0)};
  int16_t colour[3] = {0, 0, 0};  // primaries, transfer function, matrix
  bool canOutputYuv = false;
  uint32_t outputPixelFormats = 0;
  char codecName[260] = {};
  uint32_t codecType = 0;
  double gamma = -1.0;
};

struct QtAudioDataBlockProperties {
  double sampleRate = 0;
  int32_t bytesPerPacket = 0, framesPerPacket = 0, bytesPerFrame = 0, channelsPerFrame = 0;
  int32_t bitsPerChannel = 0;
  int32_t formatId = 0, formatFlags = 0;
  int32_t channelMask = 0;
  char codecName[264] = {};
};

struct QtVideoTrackInfo {
  int32_t descriptionCount = 0;
  int32_t trackNumber = 0;
  int64_t offset = 0;
  int64_t duration = 0;
  Rational32 frameRate{0, 1};
  int64_t dataRate = 0;
  std::vector<QtVideoDataBlockProperties> descriptions;
  int32_t chapterReferenceCount = 0;
  int32_t timecodeReferenceCount = 0;
  int32_t editCount = 0;
  std::vector<QtEditInfo> edits;
  bool hasSeveralEdits = false;
  float editRate = 0;
  bool hasDisplayOffsets = false;
  bool allSyncSamples = false;
  uint32_t maxSampleSize = 0;
};

struct QtAudioTrackInfo {
  int32_t descriptionCount = 0;
  int32_t trackNumber = 0;
  int64_t offset = 0;
  int64_t duration = 0;
  int64_t dataRate = 0;
  std::vector<QtAudioDataBlockProperties> descriptions;
};

struct QtFlashTrackInfo {
  int32_t descriptionCount = 0;
  int32_t trackNumber = 0;
  int64_t offset = 0;
  int64_t duration = 0;
  Rational32 frameRate{0, 1};
  int64_t dataRate = 0;
};

struct QtMovieInfo {
  int64_t duration = 0;
  int32_t width = 0, height = 0;
  int32_t trackCount = 0;
  int32_t videoTrackCount = 0, soundTrackCount = 0, flashTrackCount = 0;
  int32_t textTrackCount = 0, mpegTrackCount = 0;
  int32_t timecodeTrackCount = 0;
  std::vector<int32_t> timecodeTracks;
  std::vector<QtVideoTrackInfo> videoTracks;
  std::vector<QtAudioTrackInfo> soundTracks;
  std::vector<QtFlashTrackInfo> flashTracks;
};

// Speaker mask of a channel layout record; some tags are rewritten to their listed
// equivalent in the record itself.
int32_t ChannelLayoutToMask(platform::quicktime::AudioChannelLayout& layout);

class QtInternalInfo {
 public:
  QtInternalInfo() = default;
  ~QtInternalInfo() = default;
  QtInternalInfo(const QtInternalInfo&) = delete;
  QtInternalInfo& operator=(const QtInternalInfo&) = delete;

  void Init(platform::quicktime::Movie* movie);
  const QtMovieInfo& GetMovieInfo() const { return info_; }
  // The demuxer's correction of the sound descriptions after probing them.
  QtMovieInfo& GetMutableMovieInfo() { return info_; }
  int32_t GetMovieTimeScale() const { return movieTimeScale_; }

  // The frame-rate reduction of a video track: scale x count over duration, scaled down by
  // tens until both terms fit 32 bits. A zero duration raises boost::bad_rational.
  static Rational32 VideoFrameRate(int32_t mediaTimeScale, int64_t sampleCount,
                                   int64_t mediaDuration);

 private:
  void GetMovieTrackInfo();
  void GetMovieProperties();
  void GetVideoDataBlockProperties(platform::quicktime::Media* media, QtVideoTrackInfo& entry);
  void GetAudioDataBlockProperties(platform::quicktime::Media* media, QtAudioTrackInfo& entry);
  void QTGetAudioCodecName(const uint32_t* format, char* out);
  void GetFlashMediaFrameRate(platform::quicktime::Media* media, Rational32& out);

  platform::quicktime::Movie* movie_ = nullptr;
  int32_t movieTimeScale_ = 0;
  QtMovieInfo info_;
};

}  // namespace qvqt2
