// A picture whose bytes lie in a shared memory section of this process, which a worker process
// can map and read where they lie instead of being handed a copy.
#pragma once

#include <cstdint>

namespace qvvideo {

struct SharedPicturePlace {
  uint64_t serial = 0;  // which section of this process
  uint64_t offset = 0;  // of the unit's GetData() in it
  uint64_t size = 0;    // of the section
};

class SharedPicture {
 public:
  // False when the bytes are not (or no longer) in such a section.
  virtual bool GetSharedPlace(SharedPicturePlace& place) const = 0;

 protected:
  ~SharedPicture() = default;
};

}  // namespace qvvideo
