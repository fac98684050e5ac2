// The field adjuster behind the title's MPEG video decoder and the caption source of a
// cell's graph.
#pragma once

#include "qveia608/eia608.h"
#include "qvmpeg/mpeg_video.h"
#include "qvutil/tee.h"
#include "qvvideo/video.h"
#include "tpiimport/video_field_adjuster.h"

namespace vntsvob {

// The common adjuster; a cell's graph makes it hand out the last frame as it is.
using VideoFieldAdjuster = tpiimport::VideoFieldAdjuster;
using VideoFieldAdjusterPtr = tpiimport::VideoFieldAdjusterPtr;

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
