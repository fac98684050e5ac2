// A named block of shared memory that starts with its own size: a u32 data size at offset 0,
// then the data. Two processes that use one name reach the same block.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvipc {

class SharedSection {
 public:
  enum AccessFlags : uint32_t { READ = 1, WRITE = 2 };

  // Address of the data (offset 4 of the block), mapping a view on first use.
  virtual uint8_t* GetPt() = 0;
  // Data size in bytes.
  virtual size_t GetSize() const = 0;
  // Unmaps the view GetPt mapped; the next GetPt maps a new one.
  virtual void ReleasePt() = 0;
  virtual ~SharedSection() = default;

  // Create or join: a new section is zero-filled, then its size word (and initial bytes) is
  // written. A section joined must be this user's, mode 0600, and exactly data size + 4 long.
  static boost::shared_ptr<SharedSection> CreateInstance(const std::string& name, size_t size);
  static boost::shared_ptr<SharedSection> CreateInstanceWithData(const std::string& name,
                                                                 const void* data, size_t size);
  // Always a new section: one of this user's left under the name by a dead run is removed
  // first, so a reader never gets stale data.
  static boost::shared_ptr<SharedSection> CreateFreshInstance(const std::string& name,
                                                              const void* data, size_t size);
  // Opens a section that must already exist, with READ, WRITE or both.
  static boost::shared_ptr<SharedSection> OpenInstance(const std::string& name,
                                                       uint32_t access_flags);
};

}  // namespace qvipc
