// AC-3 syncframes (ATSC A/52) in either byte order: the parser that cuts frames out of a byte
// stream and the timer that stamps them at 1536 samples each.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvmpeg/elementary.h"

namespace qvmpeg {

class Ac3Parser : public Ac3Source {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  static boost::intrusive_ptr<Ac3Parser> CreateInstance();
};
using Ac3ParserPtr = boost::intrusive_ptr<Ac3Parser>;

class Ac3Timer : public Ac3Source {
 public:
  virtual void Connect(const boost::intrusive_ptr<Ac3Source>& source) = 0;
  static boost::intrusive_ptr<Ac3Timer> CreateInstance();
};
using Ac3TimerPtr = boost::intrusive_ptr<Ac3Timer>;

// Bytes of one syncframe for frmsizecod (0 to 37) and fscod (0 to 2); 0 for other codes.
int GetAc3FrameSize(int frmsizecod, int fscod);
// Nominal bit rate in bit/s for a bit-rate code (frmsizecod >> 1) of 0 to 18; 0 otherwise.
int GetAc3BitRate(int bit_rate_code);

}  // namespace qvmpeg
