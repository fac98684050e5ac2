// The MPEG video encoding element of the DVD destination: chooses once, when it is made,
// where the video is encoded, builds that encoder and then forwards every element and source
// operation to it. Its units are coded pictures with an MPEG video info, ready for the video
// timer. The encoder manager says how many grid encoders would run.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "qvstream/object.h"
#include "qvvideo/video.h"

namespace qvencselector {

class EncoderManager : public virtual qvstream::Object {
 public:
  virtual void UseStaticNbOfEncoders(int32_t count) = 0;
  // Static mode with slots inside this process instead of worker processes: no process to
  // start and no second copy of the codec and its buffers per encoder.
  virtual void UseStaticNbOfLocalEncoders(int32_t count) = 0;
  // Whether the static encoders are slots in this process; false before a mode is set.
  virtual bool UsesLocalEncoders() const = 0;
  // Slots in this process started beside the worker processes the mode gives (0 unless set;
  // a later mode call clears it): one run then encodes on both kinds.
  virtual void AddLocalEncoders(int32_t count) = 0;
  virtual int32_t GetAddedLocalEncoders() const = 0;
  virtual void UseDynamicNbOfEncodersByAvailableMem(uint32_t bytes) = 0;
  // 0 static, 1 dynamic; std::logic_error before a mode is set.
  virtual int IsDynamic() const = 0;
  // std::logic_error before a mode is set or in the other mode.
  virtual int32_t GetStaticNbOfEncoders() const = 0;
  virtual uint32_t GetAvailableMemThreshold() const = 0;
  static boost::intrusive_ptr<EncoderManager> CreateInstance();
};
using EncoderManagerPtr = boost::intrusive_ptr<EncoderManager>;

class MpegVideoEncoderSelector : public qvmpeg::MpegVideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  // Always std::logic_error: the parameters are given to CreateInstance.
  virtual void SetParam(const qvmpeg::MpegVideoEncoderParamPtr& param) = 0;

  // Chooses and builds the encoder; throws what building it throws (a missing codec module:
  // qverror::ModuleNotAvailableException).
  static boost::intrusive_ptr<MpegVideoEncoderSelector> CreateInstance(
      const std::string& codec_path, const std::string& worker_path,
      const qvmpeg::MpegVideoEncoderParamPtr& param, const EncoderManagerPtr& manager);

  // The parts of the choice: the grid is switched off for a process pinned to one of the
  // first five processors or by the machine-wide "GridDisabled" switch; grid encoding is
  // wanted for single-pass-free variable-rate settings on more than one processor.
  static bool GridDisabled();
  static int ProcessorCount();
  static bool WantsGrid(const qvmpeg::MpegVideoEncoderParam& param, const EncoderManager& manager,
                        int processors);
};
using MpegVideoEncoderSelectorPtr = boost::intrusive_ptr<MpegVideoEncoderSelector>;

}  // namespace qvencselector
