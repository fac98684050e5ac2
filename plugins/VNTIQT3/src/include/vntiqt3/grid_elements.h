// The elements that put the grid controller into an import graph:
//   compressed branch -> GridQtCompressedVideoBranch (numbers the samples) ->
//   GridQtVmuToIpcDCBRawSource (job units) -> IpcController ->
//   TranslateRawToIpcVideoUnitTSSource (video frames and their time stamps) -> video target.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvipcapp/ipc_video_source.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "vntiqt3/ipc_controller.h"

namespace qvqt2 {

// A compressed sample with its job id.
class GridQtVideoMediaUnit : public virtual QtVideoMediaUnit, public virtual qvipcapp::IpcUnit {};

// Hands out the samples of a compressed branch numbered 0, 1, 2, ... in decode order.
class GridQtCompressedVideoBranch : public virtual QtVmuSource {
 public:
  virtual void SetBranch(const boost::intrusive_ptr<QtCompressedVideoBranch>& branch) = 0;
  static boost::intrusive_ptr<GridQtCompressedVideoBranch> CreateInstance();
};

class GridQtVmuToIpcDCBRawSource : public virtual qvipcapp::IpcDCBRawSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<QtVmuSource>& upstream) = 0;
  static boost::intrusive_ptr<GridQtVmuToIpcDCBRawSource> CreateInstance();
};

class TranslateRawToIpcVideoUnitTSSource : public virtual qvipcapp::IpcVideoSource {
 public:
  static boost::intrusive_ptr<TranslateRawToIpcVideoUnitTSSource> CreateInstance(bool restart);
};

}  // namespace qvqt2
