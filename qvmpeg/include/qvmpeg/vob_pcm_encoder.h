// DVD LPCM packing of 48 kHz PCM through the codec module. The format comes whole from the
// upstream source; the units carry the LPCM sample bytes, the multiplexer adds the headers.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>

#include "qvmpeg/elementary.h"
#include "qvpcm/pcm.h"

namespace qvmpeg {

class VobPcmEncoder : public VobPcmSource {
 public:
  virtual void Connect(const qvpcm::PcmSourcePtr& source) = 0;
  // Binds the codec module at `codec_path` now (qverror::ModuleNotAvailableException).
  static boost::intrusive_ptr<VobPcmEncoder> CreateInstance(const std::string& codec_path);
};
using VobPcmEncoderPtr = boost::intrusive_ptr<VobPcmEncoder>;

}  // namespace qvmpeg
