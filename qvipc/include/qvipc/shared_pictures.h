// The controller's shared picture sections as a worker maps them: read only, each checked to
// be this user's, of mode 0600 and of the size the controller names, mapped once and kept
// while recently used within a bound of address space.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qvipc {

class SharedPictureMaps {
 public:
  static constexpr size_t kMostBytes = size_t{192} << 20;

  explicit SharedPictureMaps(pid_t controller, size_t most_bytes = kMostBytes)
      : controller_(controller), most_bytes_(most_bytes) {}
  // The bytes of section `serial` of the controller, which must be `size` long; the pointer
  // lives as long as the holder. std::runtime_error for a section that is not there or not as
  // described.
  std::shared_ptr<const uint8_t> Map(uint64_t serial, uint64_t size);
  size_t MappedBytes() const;

 private:
  struct Mapping;
  pid_t controller_;
  size_t most_bytes_;
  mutable std::mutex mutex_;
  // Most recently used first.
  std::list<std::pair<uint64_t, std::shared_ptr<Mapping>>> used_;
  std::unordered_map<uint64_t, decltype(used_)::iterator> by_serial_;
  size_t bytes_ = 0;
};

}  // namespace qvipc
