// AAC and HE-AAC decoding element: ADTS bytes in, interleaved PCM out, through the AAC
// decoder library "McAacADec.dll" loaded from the caller's path.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>

#include "qverror/exceptions.h"
#include "qvpcm/pcm.h"
#include "qvstream/media_source.h"

namespace qvheaac {

class HEAACDecoder : public virtual qvpcm::IlvPcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  // Loads the library; throws qverror::ModuleNotAvailableException when it cannot.
  static boost::intrusive_ptr<HEAACDecoder> CreateInstance(const std::string& library_path);
};
using HEAACDecoderPtr = boost::intrusive_ptr<HEAACDecoder>;

class HEAACHeaderNotFoundException : public qverror::InvalidStreamException {
 public:
  using qverror::InvalidStreamException::InvalidStreamException;
  QVUTIL_THREAD_THROWABLE(HEAACHeaderNotFoundException, qverror::InvalidStreamException)
};

class HEAACDecodingException : public qverror::RuntimeException {
 public:
  using qverror::RuntimeException::RuntimeException;
  QVUTIL_THREAD_THROWABLE(HEAACDecodingException, qverror::RuntimeException)
};

}  // namespace qvheaac
