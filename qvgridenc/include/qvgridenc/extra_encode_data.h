// Named text settings that travel to every grid worker with a segment: the picture filters
// the controller applied and the leading frames the worker drops.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  // Empty when the key is absent.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return map_.count(key) != 0; }

  // Start marker, entry count, the entries in ascending key order, end marker.
  void Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                 qvnet2::ErrorListener& listener) const;
  // Network failures go to the listener; a block out of step or over a cap throws
  // NetworkException.
  void Deserialize(qvnet2::StreamReader& reader, int32_t timeout_ms,
                   qvnet2::ErrorListener& listener);
  // The same block as bytes for a worker on this machine: "Start_ExtraEncodeData", the count,
  // key and value strings in ascending key order, "End_ExtraEncodeData"; integers in 128-byte
  // blocks, strings length-prefixed. Every read is bounded by `size`; a block out of step is a
  // std::logic_error, a short one a std::runtime_error.
  std::vector<uint8_t> Serialize() const;
  static ExtraEncodeData Deserialize(const uint8_t* data, size_t size);

 private:
  std::map<std::string, std::string> map_;
};
using ExtraEncodeDataPtr = boost::shared_ptr<ExtraEncodeData>;

}  // namespace qvgridenc::detail
