// A video source that has an info and no pictures: enough for what the builder checks of the
// stream before it pulls.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <vector>

#include "qvmpeg/mpeg_video.h"

namespace vobtest {

class InfoOnlyVideo : public qvmpeg::MpegVideoSource {
 public:
  explicit InfoOnlyVideo(qvmpeg::MpegElmInfo* info) : info_(info) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override { out.reset(); }

 private:
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> info_;
};

}  // namespace vobtest
