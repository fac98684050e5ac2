// The sinks of one cell's graph: each turns its branch into a piece of the title's one
// continuous output, placed at an output offset and cut to the cell's length.
#pragma once

#include <cstdint>
#include <memory>

#include "qvpcm/pcm.h"
#include "qvvideo/video.h"
#include "tpiimport/host_picture_store.h"
#include "tpiimport/target.h"
#include "vntsvob/video_elements.h"

namespace vntsvob {

class Target : public tpiimport::Target {
 public:
  virtual void SetBaseTime(int64_t t) { base_time_ = t; }
  virtual void SetOutputOffset(int64_t t) { offset_ = t; }
  virtual void SetLength(int64_t t) { length_ = t; }
  virtual void SetLastSegment(bool last) { last_segment_ = last; }
  void SetFormat(TPIStreamFormat* format) override { format_ = format; }
  int64_t GetDelivered() const { return delivered_; }

 protected:
  TPIStreamFormat* format_ = nullptr;
  int64_t base_time_ = -1;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  int64_t delivered_ = 0;
  bool last_segment_ = false;
};
using TargetPtr = boost::intrusive_ptr<Target>;

// Counts whole frames from the offset; a segment whose source ends early repeats its last
// frame up to its length, so the next cell starts where the time line expects it.
class VideoTarget : public Target {
 public:
  void Connect(const qvvideo::VideoSourcePtr& source) { source_ = source; }
  // One caption unit per decoded frame; with an adjuster that shifts the fields by one, the
  // two fields' pairs change places.
  void ConnectCaptions(const qveia608::EIA608SourcePtr& captions,
                       const VideoFieldAdjusterPtr& adjuster) {
    captions_ = captions;
    adjuster_ = adjuster;
  }
  void SetFrameDuration(int64_t f) { frame_duration_ = f; }
  // A cell whose data is cut short (a missing VOB file) ends with its last picture instead
  // of repeating it to the cell's length.
  void SetEndWithSource(bool end) { end_with_source_ = end; }
  // Drops the first k frames of the source (the frames before a seek's target). The first
  // `uncaptioned` of them are the cell before's, replayed to the decoder: the captions of
  // this cell begin after them.
  void SkipFrames(int64_t k, int64_t uncaptioned = 0);
  // Shows the first frame k more times before the next ones: it stands for the pictures at
  // the start that the decoder could not show.
  void RepeatFirstFrame(int64_t k) { lead_ = k > 0 ? k + 1 : 0; }
  // Host samples of the target's format (as it stands now) for the decoder to decode into;
  // a frame decoded there is handed on as its sample the first time, and copied when repeated.
  std::shared_ptr<qvmpeg::PictureStore> MakePictureStore();

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  bool NextSample(TPISample** sample, bool allocate) override;

 private:
  qvvideo::VideoUnitPtr Next();
  qveia608::EIA608UnitPtr NextCaption();

  qvvideo::VideoSourcePtr source_;
  qveia608::EIA608SourcePtr captions_;
  VideoFieldAdjusterPtr adjuster_;
  qvvideo::VideoUnitPtr last_;
  qveia608::EIA608UnitPtr caption_;  // of the frame in last_
  std::shared_ptr<tpiimport::HostPictureStore> store_;
  const qvvideo::VideoUnit* handed_on_ = nullptr;  // the frame last handed on as its sample
  int64_t frame_duration_ = 0;
  int64_t lead_ = 0;
  bool ended_ = true;
  bool end_with_source_ = false;
};
using VideoTargetPtr = boost::intrusive_ptr<VideoTarget>;

// Pulls interleaved PCM; a piece whose source ends early is filled with silence up to its
// length unless it is the last one, and the unit that crosses the length is cut there.
class AudioTarget : public Target {
 public:
  void Connect(const qvpcm::IlvPcmSourcePtr& source) { source_ = source; }
  void SkipSamples(int64_t n);
  // Silence of n sample frames before the source's first.
  void SetLeadSilence(int64_t n) { lead_ = n; }
  // Sample frames delivered since activation.
  int64_t GetSamples() const { return samples_; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override { ended_ = true; }
  bool NextSample(TPISample** sample, bool allocate) override;

 private:
  bool FillSilence(TPISample** sample, bool allocate, int64_t most);
  bool Allocate(TPISample** sample, bool allocate, int64_t frames);

  qvpcm::IlvPcmSourcePtr source_;
  qvpcm::IlvPcmUnitPtr pending_;
  int64_t pending_skip_ = 0;  // frames of the pending unit already used
  int64_t samples_ = 0;       // frames delivered
  int64_t lead_ = 0;          // silent frames still to come before the source's
  bool ended_ = false;
};
using AudioTargetPtr = boost::intrusive_ptr<AudioTarget>;

}  // namespace vntsvob
