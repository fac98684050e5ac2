// The field adjuster behind the title's MPEG video decoder and the caption source of a
// cell's graph.
#pragma once

#include "qveia608/eia608.h"
#include "qvmpeg/mpeg_video.h"
#include "qvutil/tee.h"
#include "qvvideo/video.h"
#include "tpiimport/video_field_adjuster.h"

namespace vntsvob {

// Makes decoded frames report the title's chosen field order (0 top field first, 1 bottom
// field first, 2 progressive). When it differs from the source's, each output frame is woven
// from two neighbouring source frames; the last source frame goes out as it is.
class VideoFieldAdjuster : public qvvideo::VideoSource {
 public:
  static boost::intrusive_ptr<VideoFieldAdjuster> CreateInstance() {
    return new VideoFieldAdjuster;
  }
  void Connect(const qvvideo::VideoSourcePtr& source) { source_ = source; }
  void SetFrameMode(int32_t mode) { mode_ = mode; }
  // True while the output frames are rebuilt one field later than the source's.
  bool IsShifting() const { return static_cast<bool>(own_info_); }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvvideo::VideoInfoPtr& info) override;

 private:
  using Info = tpiimport::detail::VideoFieldAdjuster::VideoInfo;
  using Woven = tpiimport::detail::VideoFieldAdjuster::VideoUnit;

  qvvideo::VideoSourcePtr source_;
  boost::intrusive_ptr<Info> own_info_;
  qvvideo::VideoUnitPtr held_;
  int32_t mode_ = 0;
  bool ended_ = false;
};
using VideoFieldAdjusterPtr = boost::intrusive_ptr<VideoFieldAdjuster>;

using VideoTeeBranch = qvutil::TeeBranch<qvmpeg::MpegVideoSource, qvmpeg::MpegElmInfo>;

// The caption pairs DVD-Video carries in its GOP user data, read on a branch of the coded
// pictures. The branch is handed back to its tee once the captions end, so the tee keeps no
// pictures for a consumer that no longer pulls.
class CaptionSource : public qveia608::EIA608Source {
 public:
  static boost::intrusive_ptr<CaptionSource> CreateInstance() { return new CaptionSource; }
  // `pairs` reads the pictures of `branch`.
  void Connect(const boost::intrusive_ptr<VideoTeeBranch>& branch,
               const qveia608::VobCCToEIA608SourcePtr& pairs) {
    branch_ = branch;
    pairs_ = pairs;
  }

  boost::intrusive_ptr<qvstream::Object> GetInfo() override { return nullptr; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  boost::intrusive_ptr<VideoTeeBranch> branch_;
  qveia608::VobCCToEIA608SourcePtr pairs_;
};
using CaptionSourcePtr = boost::intrusive_ptr<CaptionSource>;

}  // namespace vntsvob
