// The installed AC-3 decoder filter: AC-3 frames in, 16-bit PCM out, decoding in a codec
// module bound at run time.
#pragma once

#include <string>

#include "dshow/com.h"

namespace dshow {

extern const CLSID CLSID_Ac3DecoderFilter;
// The name the filter is listed under.
extern const char16_t kAc3DecoderFilterName[];

// Loads "ac3dsfilter" from codec_dir and lists the filter as installed. False with *error
// when the module or one of its entries is missing.
bool InstallAc3DecoderFilter(const std::string& codec_dir, std::string* error);

}  // namespace dshow
