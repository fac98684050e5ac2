// AC-3 decoding through an installed DirectShow decoder filter: the installed decoders are
// listed, one is chosen, and activation builds a private graph of our push source, that
// decoder and our PCM sink.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "qvdolby/ac3_decoder.h"
#include "qvstream/object.h"

namespace qvdolby {

// One installed filter.
class DShowFilter : public virtual qvstream::Object {
 public:
  virtual std::string GetFriendlyName() = 0;
  virtual bool HasPropertyPage() = 0;
  // Shows the filter's pages modally over the owner window; a filter without pages shows none.
  virtual void ShowPropertyPage(uintptr_t owner_window) = 0;
};
using DShowFilterPtr = boost::intrusive_ptr<DShowFilter>;

class DShowAc3DecoderSelector : public virtual qvstream::Object {
 public:
  // Appends the installed AC-3 decoders, best merit first.
  virtual void GetAc3DecoderList(std::vector<DShowFilterPtr>& list) = 0;
  // Takes an entry of such a list; anything else throws and drops the earlier choice.
  virtual void SetAc3Decoder(const DShowFilterPtr& filter) = 0;
};

class DShowAc3Decoder {
 public:
  // Reach the selector by dynamic cast of the result.
  static boost::intrusive_ptr<Ac3Decoder> CreateInstance();
};

}  // namespace qvdolby
