// MPEG audio (Layers I-III) decoded through the codec module into 16-bit planar PCM.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>

#include "qvmpeg/elementary.h"
#include "qvpcm/pcm.h"

namespace qvmpeg {

// A PCM unit whose channels lie one after another in one buffer.
class SepPcmUnit : public virtual qvpcm::PcmUnit, public virtual qvstream::ContinuousBufferUnit {
 public:
  virtual uint8_t* GetData() const = 0;
  virtual int32_t GetBytesPerSample() const = 0;
};

class MpegAudioDecoder : public qvpcm::PcmSource {
 public:
  virtual void Connect(const qvstream::ContinuousBufferSourcePtr& source) = 0;
  // Header values of the first decoded frame; null before one was decoded.
  virtual boost::intrusive_ptr<MpegAudioInfo> GetMpegAudioInfo() = 0;
  // Nothing is loaded here: the decode thread binds the module at its first start.
  static boost::intrusive_ptr<MpegAudioDecoder> CreateInstance(const std::string& codec_path);
};
using MpegAudioDecoderPtr = boost::intrusive_ptr<MpegAudioDecoder>;

}  // namespace qvmpeg
