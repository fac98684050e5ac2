// The root element of every QuickTime import graph: opens the movie, describes its tracks,
// answers the import's questions about streams, codecs, chapters and time code, and serves the
// branches that connect to it by forwarding their pulls to the matching extractor (decoded
// video, compressed samples, PCM). It has no upstream element.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "qvqt2/qt_internal_info.h"
#include "qvstream/element.h"
#include "qvstream/media_unit.h"

namespace qvqt2 {

struct QtVideoStreamFields {
  int32_t width, height;
  int32_t pixelAspectH, pixelAspectV;
  int32_t fieldMode;
  int16_t colorPrimaries, transferFunction, colorMatrix;
  int32_t cleanAperture[4];  // width numerator, denominator, height numerator, denominator
  int32_t frameRateNum, frameRateDen;
  int32_t chapterRefCount;
  int32_t timeCodeRefCount;
  char compressorName[260];
  uint32_t codecType;
  uint8_t hasDisplayOffsets, allSyncSamples;
  double gamma;
  uint32_t maxSampleSize;  // bytes of the largest sample
};

struct QtAudioStreamFields {
  int32_t bitsPerSample;
  int32_t sampleRate;
  int32_t channels;
  int32_t channelMask;
  char compressorName[260];
  uint32_t codecType;
};

// One track, or the whole movie, of one kind; times in 27 MHz ticks.
struct QtStreamInfo {
  int32_t kind;  // 1 video, 0 audio
  int32_t trackNumber;
  int64_t start;
  int64_t end;
  union {
    QtVideoStreamFields video;
    QtAudioStreamFields audio;
  };
  QtStreamInfo();
};

struct QtTimeCodeValue {
  int16_t hours = -1, minutes = -1, seconds = -1, frames = -1;
  bool dropFrame = false;
  boost::rational<int32_t> frameRate{0, 1};
};

struct QtChapterMarker {
  int64_t time = 0;        // decode time of the chapter sample, media time units
  int32_t timeScale = 0;   // of the chapter media
  std::vector<char> text;  // the sample as stored (16-bit big-endian length first), zero-ended
};

class QtDemuxerBranch;
class QtUncompressedAudioBranch;

class QtDemuxer : public virtual qvstream::Element {
 public:
  static boost::intrusive_ptr<QtDemuxer> CreateInstance();

  virtual void Open(const std::string& path, bool dontAsk) = 0;
  virtual void ConnectTimeStampBranch(QtDemuxerBranch* branch) = 0;
  virtual void ConnectAudioBranch(QtDemuxerBranch* branch) = 0;
  virtual void ConnectUncompressedVideoBranch(QtDemuxerBranch* branch) = 0;
  virtual void ConnectCompressedVideoBranch(QtDemuxerBranch* branch) = 0;
  virtual qvstream::MediaUnitPtr PullAudioUnit() = 0;
  virtual qvstream::MediaUnitPtr PullCompressedVideoUnit(int32_t track) = 0;
  virtual qvstream::MediaUnitPtr PullVideoUnit(int32_t track) = 0;
  virtual qvstream::MediaUnitPtr PullTimeStampUnit(int32_t track) = 0;
  virtual double GetDecodedGamma() = 0;
  virtual void GetStreamOffset(int32_t kind, int64_t& offset, int64_t& timeScale) = 0;
  virtual int32_t GetStreamCount(int32_t kind) = 0;
  virtual bool GetStreamInfoAt(int32_t kind, int32_t index, QtStreamInfo& info) = 0;
  virtual bool GetMovieStreamInfo(int32_t kind, QtStreamInfo& info, bool mixed) = 0;
  virtual bool HasFlashTrack() = 0;
  virtual const QtVideoDataBlockProperties* GetVideoDataBlocks(int32_t index, int32_t& count) = 0;
  virtual const QtAudioDataBlockProperties* GetAudioDataBlocks(int32_t index, int32_t& count) = 0;
  virtual bool GetAllStreamInfo(int32_t kind, std::vector<QtStreamInfo>& out) = 0;
  virtual bool GetStreamInfo(int32_t kind, int32_t track, QtStreamInfo& info) = 0;
  virtual bool GetVideoTracksOfCodecClass(int32_t codecClass, std::vector<int32_t>& out) = 0;
  virtual bool GetAudioTracksOfCodec(int32_t codecClass, std::vector<int32_t>& out) = 0;
  virtual bool GetMovieYuvFormat(int32_t& flags) = 0;
  virtual bool GetTrackYuvFormat(int32_t track, int32_t& flags) = 0;
  virtual bool CanConnectCompressedVideo() = 0;
  virtual bool CanConnectUncompressedVideo() = 0;
  virtual bool HasFixedFrameRate() = 0;
  virtual bool HasChapters(int32_t track) = 0;
  virtual void GetChapters(int32_t track, std::vector<QtChapterMarker>& out) = 0;
  virtual bool HasTimeCode(int32_t track) = 0;
  virtual void GetRangeStartTimeCode(int32_t track, QtTimeCodeValue& out) = 0;
  virtual void SetRangeByTimeCode(int32_t track, QtTimeCodeValue in, QtTimeCodeValue out,
                                  int64_t& in27, int64_t& out27) = 0;
  virtual void SetRange(int64_t in, int64_t out) = 0;
  virtual void TimeCodeToTime(int32_t track, QtTimeCodeValue tc, int64_t& time) = 0;
  virtual void GetDetailsText(std::string& out) = 0;
};
using QtDemuxerPtr = boost::intrusive_ptr<QtDemuxer>;

}  // namespace qvqt2
