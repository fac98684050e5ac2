// Named text settings that travel to every grid worker with a segment: the picture filters
// the controller applied and the leading frames the worker drops.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qvnet2/error_listener.h"
#include "qvnet2/streams.h"

namespace qvgridenc::detail {

class ExtraEncodeData {
 public:
  // Caps on what a reader accepts from its peer.
  static constexpr int32_t kMaxEntries = 64;
  static constexpr uint32_t kMaxTextLength = 4096;

  // A key that is present keeps its first value.
  void Set(const std::string& key, const std::string& value) { map_.emplace(key, value); }
  void Clear() { map_.clear(); }
  const std::map<std::string, std::string>& GetMap() const { return map_; }

  // Start marker, entry count, the entries in ascending key order, end marker.
  void Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                 qvnet2::ErrorListener& listener) const;
  // Network failures go to the listener; a block out of step or over a cap throws
  // NetworkException.
  void Deserialize(qvnet2::StreamReader& reader, int32_t timeout_ms,
                   qvnet2::ErrorListener& listener);

 private:
  std::map<std::string, std::string> map_;
};
using ExtraEncodeDataPtr = std::shared_ptr<ExtraEncodeData>;

}  // namespace qvgridenc::detail
