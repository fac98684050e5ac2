// The end of a source plug-in's audio path: each call pulls one block of PCM and interleaves
// it into the host's sample buffer in the host's sample size, after checking rate, channels
// and capacity.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvpcm/pcm.h"
#include "qvstream/element.h"
#include "tpi/formats.h"

namespace qvtransvue {

class TransvueAudioTarget : public virtual qvstream::Element {
 public:
  static boost::intrusive_ptr<TransvueAudioTarget> CreateInstance();
  virtual void Connect(const qvpcm::PcmSourcePtr& source) = 0;
  // True when PCM was written, false at the end of the audio.
  virtual bool NextSample(TPISample* sample) = 0;
};
using TransvueAudioTargetPtr = boost::intrusive_ptr<TransvueAudioTarget>;

}  // namespace qvtransvue
