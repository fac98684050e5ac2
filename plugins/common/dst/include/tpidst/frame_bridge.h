// Graph sources over the engine's samples: each pull asks the destination instance for the
// next host sample and wraps it, without copying, in a video unit or an interleaved PCM unit.
// A unit gives its sample back to the host when its last holder lets go, on any thread.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <cstdint>

#include "qvpcm/pcm.h"
#include "qvvideo/video.h"
#include "tpi/formats.h"

namespace qvtransvue {

// The engine's answer after a user's stop.
constexpr int kSourceStopped = 0x10F08;

// Implemented by a destination instance; may be called from several threads at once.
class TvuQvsInterface {
 public:
  virtual ~TvuQvsInterface() = default;
  // Kind 0 video (the host stores its own sample), 1 audio; the host's result code.
  virtual int RequestFrame(int kind, TPISample** sample) = 0;
  virtual void ReleaseSample(TPISample** sample) = 0;
};

// Asks the engine to make the pictures of the samples it makes from now on in shared memory
// (on) or in its own (off), for a destination whose worker processes read them where they lie;
// their units then tell where (qvvideo::SharedPicture). False when the host cannot.
bool UseSharedPictures(bool on);

// Wait between two requests answered TPI_RETRY_LATER (100 ms; tests shorten it).
void SetRetryDelayForTesting(std::chrono::milliseconds delay);

class TransvueVideoInfo : public qvvideo::HasFrameSize,
                          public qvvideo::HasFrameRate,
                          public qvvideo::HasAspectRatio,
                          public qvvideo::HasFrameMode {
 public:
  explicit TransvueVideoInfo(const TPIVideoFormat& format);
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  qvvideo::Rational GetAspectRatio() const override { return aspect_; }
  int32_t GetFrameMode() const override { return mode_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::Rational rate_;
  qvvideo::Rational aspect_;
  int32_t mode_;
};

class TransvueVideoSource;
using TransvueVideoSourcePtr = boost::intrusive_ptr<TransvueVideoSource>;

class TransvueVideoSource : public qvvideo::VideoSource {
 public:
  static TransvueVideoSourcePtr CreateInstance(TvuQvsInterface* iface,
                                               const TPIVideoFormat& format);
  TransvueVideoSource(TvuQvsInterface* iface, const TPIVideoFormat& format);
  ~TransvueVideoSource() override;

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }

  // The result that ended the stream (0 while it runs, TPI_NO_MORE_SAMPLES at a normal end,
  // TPI_SOURCE_STOPPED on a user's stop, else the engine's error code).
  int EndResult() const { return end_result_; }

 private:
  void Pull(boost::intrusive_ptr<qvstream::MediaUnit>& unit);

  TvuQvsInterface* iface_;
  boost::intrusive_ptr<TransvueVideoInfo> info_;
  boost::intrusive_ptr<qvstream::MediaUnit> pending_;
  int end_result_ = 0;
};

class TransvueAudioSource;
using TransvueAudioSourcePtr = boost::intrusive_ptr<TransvueAudioSource>;

class TransvueAudioSource : public qvpcm::IlvPcmSource {
 public:
  // A format without a sample rate is refused (std::invalid_argument): nothing could time it.
  static TransvueAudioSourcePtr CreateInstance(TvuQvsInterface* iface, const TPIAudioFormat& format,
                                               uint8_t flag = 0);
  TransvueAudioSource(TvuQvsInterface* iface, const TPIAudioFormat& format);

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = info_; }
  int EndResult() const { return end_result_; }

 private:
  TvuQvsInterface* iface_;
  boost::intrusive_ptr<qvpcm::PcmInfo> info_;
  int end_result_ = 0;
};

// True for the engine results that end a stream without an error: the normal end and a
// user's stop. Every other nonzero result is an engine error that a destination reports.
inline bool IsQuietEnd(int result) {
  return result == 0 || result == TPI_NO_MORE_SAMPLES || result == kSourceStopped;
}

}  // namespace qvtransvue
