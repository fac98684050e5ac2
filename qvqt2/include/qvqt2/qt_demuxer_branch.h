// The per-stream sources of a QuickTime import graph. Each branch connects itself to the
// demuxer when it is given one, and forwards every pull to the demuxer, which forwards it to
// the extractor the connection configured. Compressed video, decoded video, time stamps of
// decoded frames, PCM audio, and an element that rebases time stamps to start at zero.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <utility>

#include "qvpcm/pcm.h"
#include "qvqt2/qt_demuxer.h"
#include "qvqt2/units.h"
#include "qvstream/media_source.h"
#include "qvtimestamp/time_stamp.h"
#include "qvvideo/video.h"

namespace qvqt2 {

// What the demuxer sees of a branch: its connect methods take a pointer to this type, and these
// answers tell which tracks and which form of data the branch wants. The virtual base keeps a
// single MediaSource in a branch that inherits it virtually along several paths.
class QtDemuxerBranch : public virtual qvstream::MediaSource {
 public:
  virtual bool IsDecodedStream() = 0;
  virtual int32_t GetStreamKind() = 0;   // 0 audio, 1 video, 5 time stamps
  virtual int32_t GetStreamIndex() = 0;  // track number; -1 every track of the kind
  virtual bool GetMixFlag() = 0;
  // QtStreamInfo keeps its video and audio fields in one union, so check kind before reading
  // either.
  virtual bool GetStreamInfo(QtStreamInfo& info) = 0;
};
using QtDemuxerBranchPtr = boost::intrusive_ptr<QtDemuxerBranch>;

class QtVmuSource : public virtual qvstream::ContinuousBufferSource {
 public:
  virtual QtVmuInfoPtr GetVmuInfo() = 0;
};

class QtCompressedVideoBranch : public virtual QtDemuxerBranch, public virtual QtVmuSource {
 public:
  virtual std::pair<int32_t, int32_t> GetAspectRatio() = 0;
  virtual int32_t GetFieldCode() = 0;
  virtual double GetGamma() = 0;
  // The factory takes no demuxer, so this call has to follow it before units can be pulled. The
  // demuxer is passed as a counted pointer, while its connect methods take a raw branch pointer;
  // counted references held both ways would form a cycle that never frees itself.
  virtual void SetDemuxer(const QtDemuxerPtr& demuxer) = 0;
  static boost::intrusive_ptr<QtCompressedVideoBranch> CreateInstance(int32_t track,
                                                                      int32_t aspectNumerator,
                                                                      int32_t aspectDenominator,
                                                                      int32_t fieldCode,
                                                                      double gamma);
};

class QtUncompressedVideoBranch : public virtual QtDemuxerBranch,
                                  public virtual qvvideo::VideoSource {
 public:
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  virtual uint32_t GetPixelFormat() = 0;
  virtual int32_t GetAspectNumerator() = 0;
  virtual int32_t GetAspectDenominator() = 0;
  virtual int32_t GetFieldCode() = 0;
  virtual double GetGamma() = 0;
  virtual void SetDemuxer(const QtDemuxerPtr& demuxer) = 0;
  // Neighbouring arguments are plain integers, so a swapped width and height or swapped aspect
  // terms still compile.
  static boost::intrusive_ptr<QtUncompressedVideoBranch> CreateInstance(
      int32_t track, int32_t width, int32_t height, uint32_t pixelFormat, int32_t aspectNumerator,
      int32_t aspectDenominator, int32_t fieldCode, double gamma);
};

class QtTimeStampBranch : public virtual QtDemuxerBranch,
                          public virtual qvtimestamp::TimeStampSource {
 public:
  virtual void SetDemuxer(const QtDemuxerPtr& demuxer) = 0;
  static boost::intrusive_ptr<QtTimeStampBranch> CreateInstance(int32_t track);
};

// Not a QtDemuxerBranch, so it cannot be passed to the demuxer's connect methods; it is placed
// behind another time-stamp source through SetSource.
class QtTimeStampModifySource : public virtual qvtimestamp::TimeStampSource {
 public:
  virtual void SetSource(const qvtimestamp::TimeStampSourcePtr& source) = 0;
  static boost::intrusive_ptr<QtTimeStampModifySource> CreateInstance();
};

// PullAudioUnit on the demuxer takes no track number, unlike the video and time-stamp pulls, so
// the choice of track and mix has to be settled when the branch connects.
class QtUncompressedAudioBranch : public virtual QtDemuxerBranch,
                                  public virtual qvpcm::IlvPcmSource {
 public:
  bool IsDecodedStream() override { return true; }
  int32_t GetStreamKind() override { return 0; }
  virtual int32_t GetChannels() = 0;
  virtual int32_t GetBitsPerSample() = 0;
  virtual int32_t GetSampleRate() = 0;
  virtual int32_t GetChannelMask() = 0;
  virtual void SetDemuxer(const QtDemuxerPtr& demuxer) = 0;
  // The mix flag stands before the format integers, and an integer passed in its place converts
  // quietly to bool: a channel count of 2 becomes true.
  static boost::intrusive_ptr<QtUncompressedAudioBranch> CreateInstance(int32_t track, bool mix,
                                                                        int32_t channels,
                                                                        int32_t bitsPerSample,
                                                                        int32_t sampleRate,
                                                                        int32_t channelMask);
};

}  // namespace qvqt2
