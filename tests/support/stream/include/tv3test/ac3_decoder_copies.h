// AC-3 decoder filters for the decoder choice tests: copies of the installed filter under names
// of their own, one of which cannot be made, and test results already stored for some of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dshow/ac3_decoder_filter.h"
#include "dshow/filter_registry.h"
#include "platform/registry.h"

namespace tv3test {

// Replaces the installed AC-3 decoder filter by four copies named `names`, registered under
// `clsid(0)` to `clsid(3)`; each making of copy i counts in `made[i]` (reset here), and copy 2
// cannot be made. False when no AC-3 decoder filter is installed.
inline bool RegisterAc3DecoderCopies(const char16_t* const (&names)[4], std::atomic<int> (&made)[4],
                                     dshow::CLSID (*clsid)(uint32_t)) {
  dshow::FilterRegistration working;
  for (const dshow::Moniker& m : dshow::EnumMatchingFilters({}))
    if (m.Registration().clsid == dshow::CLSID_Ac3DecoderFilter) working = m.Registration();
  if (!working.create) return false;
  dshow::UnregisterFilter(dshow::CLSID_Ac3DecoderFilter);
  std::atomic<int>* const counts = made;
  for (uint32_t i = 0; i < 4; ++i) {
    dshow::FilterRegistration r = working;
    r.clsid = clsid(i);
    r.friendly_name = names[i];
    auto make = working.create;
    counts[i] = 0;
    r.create = [i, make, counts]() -> dshow::IUnknown* {
      ++counts[i];
      return i == 2 ? nullptr : make();
    };
    dshow::RegisterFilter(r);
  }
  return true;
}

// Stores under the current user's `key` that "Stored Bad" failed its test and "Stored Good"
// passed it. False when the key cannot be made.
inline bool StoreAc3TestResults(const std::string& key) {
  using platform::registry::Root;
  if (!platform::registry::CreateKey(Root::CurrentUser, key)) return false;
  platform::registry::SetDword(Root::CurrentUser, key, "Stored Bad", 0);
  platform::registry::SetDword(Root::CurrentUser, key, "Stored Good", 1);
  return true;
}

}  // namespace tv3test
