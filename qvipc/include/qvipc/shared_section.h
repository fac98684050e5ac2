// A named block of shared memory that starts with its own size: a u32 data size at offset 0,
// then the data. Two processes that use one name reach the same block.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // A new section as CreateFreshInstance makes, whose `size` data bytes `fill` writes in place,
  // every one of them: the memory may be that of an earlier reusable section of the same size
  // which this process kept once nobody held it any more (see KeepReusableSections).
  static boost::shared_ptr<SharedSection> CreateReusableInstance(
      const std::string& name, size_t size, const std::function<void(uint8_t* data)>& fill);
  // Opens a section that must already exist, with READ, WRITE or both.
  static boost::shared_ptr<SharedSection> OpenInstance(const std::string& name,
                                                       uint32_t access_flags);
};

// While one of these lives in the process, the memory of reusable sections let go of by
// everyone is kept for later ones; with the last one gone the kept memory is given back and
// none is kept.
class KeepReusableSections {
 public:
  KeepReusableSections();
  ~KeepReusableSections();
  KeepReusableSections(const KeepReusableSections&) = delete;
  KeepReusableSections& operator=(const KeepReusableSections&) = delete;
};

}  // namespace qvipc
