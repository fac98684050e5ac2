// The sink of the import's video path: copies decoded frames into host samples, attaches the
// frame's caption bytes and time code, stamps times, and repeats the previous frame across
// the gaps the counter found so video stays in step with audio.
#pragma once

#include "qveia608/eia608.h"
#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvtimecode/timecode.h"
#include "qvvideo/video.h"
#include "tpiimport/host_picture_store.h"
#include "tpiimport/target.h"
#include "vntsrc302/video_in_out_counter.h"

namespace vntsrc302 {

class VideoTarget : public tpiimport::Target {
 public:
  VideoTarget(const tpiimport::ImportTiming* timing, VideoInOutCounterPtr counter)
      : counter_(std::move(counter)), timing_(timing) {}

  void Connect(const qvvideo::VideoSourcePtr& source) { video_ = source; }
  void ConnectCaptions(const boost::intrusive_ptr<qveia608::EIA608Source>& s) { captions_ = s; }
  void ConnectTimecode(const boost::intrusive_ptr<qvtimecode::TimeCodeSource>& s) { timecode_ = s; }
  void ConnectSubPic(const qvmpeg::MpegElmSourcePtr& s, int64_t in) {
    subpic_ = s;
    subpic_in_ = in;
  }
  void SetCaptionFieldSwap(bool swap) { caption_swap_ = swap; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override { ended_ = true; }
  void SetFormat(TPIStreamFormat* format) override { format_ = format; }
  bool NextSample(TPISample** sample, bool allocate) override;
  // Host samples of the target's format (as it stands now) for the decoder to decode into;
  // frames decoded there are handed on instead of copied.
  std::shared_ptr<qvmpeg::PictureStore> MakePictureStore();
  const VideoInOutCounterPtr& GetCounter() const { return counter_; }

 private:
  qvvideo::VideoSourcePtr video_;
  qvvideo::VideoUnitPtr previous_;
  VideoInOutCounterPtr counter_;
  boost::intrusive_ptr<qveia608::EIA608Source> captions_;
  qvmpeg::MpegElmSourcePtr subpic_;
  qvmpeg::MpegElmUnitPtr first_subpic_;
  boost::intrusive_ptr<qvtimecode::TimeCodeSource> timecode_;
  qvtimecode::TimeCodeUnitPtr current_tc_;
  const tpiimport::ImportTiming* timing_;
  TPIStreamFormat* format_ = nullptr;
  std::shared_ptr<tpiimport::HostPictureStore> store_;
  int64_t current_ = 0;
  bool ended_ = true;
  bool in_gap_ = false;
  int64_t gap_start_ = 0, gap_end_ = 0;
  int64_t subpic_in_ = 0;
  bool caption_swap_ = false;
};
using VideoTargetPtr = boost::intrusive_ptr<VideoTarget>;

}  // namespace vntsrc302
