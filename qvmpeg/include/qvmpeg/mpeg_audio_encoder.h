// MPEG audio encoding of 16-bit PCM through the codec module: one unit per coded frame, timed
// by the codec. Settings come from an MpegAudioInfo (the DVD audio settings).
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>

#include "qvmpeg/elementary.h"
#include "qvpcm/pcm.h"

namespace qvmpeg {

class MpegAudioEncoder : public MpegAudioSource {
 public:
  virtual void Connect(const qvpcm::PcmSourcePtr& source) = 0;
  virtual void SetParam(const MpegAudioInfoPtr& param) = 0;
  // Binds the codec module at `codec_path` now (qverror::ModuleNotAvailableException).
  static boost::intrusive_ptr<MpegAudioEncoder> CreateInstance(const std::string& codec_path);
};
using MpegAudioEncoderPtr = boost::intrusive_ptr<MpegAudioEncoder>;

}  // namespace qvmpeg
