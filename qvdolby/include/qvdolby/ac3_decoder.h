// AC-3 decoding element: an AC-3 byte stream in, interleaved 16-bit PCM in the stream's own
// channel layout out, one decoded block per unit. Decodes through the AC-3 decoder library
// "qvac3d.dll" loaded by path at activation.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>

#include "qvdolby/exceptions.h"
#include "qvpcm/pcm.h"
#include "qvstream/media_source.h"

namespace qvdolby {

class Ac3Decoder : public qvpcm::IlvPcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  // Nominal bit rate in bit/s; 0 before activation.
  virtual int GetBitRate() = 0;
  // Handed to the decoder; only before activation.
  virtual void SetCompressionMode(int mode) = 0;

  static boost::intrusive_ptr<Ac3Decoder> CreateInstance(const std::string& library_path);
};
using Ac3DecoderPtr = boost::intrusive_ptr<Ac3Decoder>;

}  // namespace qvdolby
