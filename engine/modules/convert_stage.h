// The engine's conversion stage between a source and a target whose formats differ: picture
// size and pixel type (libswscale, interlaced pictures field by field), letterbox or pillarbox
// when the display aspects differ, field order, frame rate (frames repeated or dropped by
// time), and sample rate, channels and sample size (libswresample). Converters take a source
// sample's reference and hand out new host samples in the target's format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tpi/formats.h"

namespace vntkrnl::detail {

// The format a target asks for, with the fields it leaves open taken from the source's.
TPIStreamFormat ResolveWanted(const TPIStreamFormat& source, const TPIStreamFormat& wanted);
// Whether two formats of one kind need no conversion between them.
bool SameFormat(const TPIStreamFormat& a, const TPIStreamFormat& b);
// Display aspect of a picture format (its raster's usual pixel aspect when it gives none).
double DisplayAspectOf(const TPIVideoFormat& v);

class StreamConverter {
 public:
  virtual ~StreamConverter() = default;
  // Converts one source sample (its reference is taken over) into zero or more target samples.
  virtual void Push(TPISample* in, std::vector<TPISample*>* out) = 0;
  // What is still held back at the end of the stream.
  virtual void Flush(std::vector<TPISample*>* out) = 0;
  // Null with `why` set when the pair cannot be converted.
  static std::unique_ptr<StreamConverter> Create(const TPIStreamFormat& from,
                                                 const TPIStreamFormat& to, std::string* why);
};

}  // namespace vntkrnl::detail
