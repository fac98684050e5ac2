// A named block of POSIX shared memory with the lifetime the controller and its workers expect
// of a named kernel object: it exists while some process holds it and goes with its last
// holder, also when the other holders were killed.
//
// Every holder keeps a shared flock on the object; whoever lets it go and can then take the lock
// exclusively is the last one and removes the name. A process that dies drops its lock with its
// descriptors, so the survivor cleans up. A new object is built under a private name and linked
// to its real name only once it is fully initialised, so a joiner never sees a half-made one.
//
// Blocks made for reuse are not given back to the system when their last holder lets go, while
// the process asks for it: it keeps them, mapped and under a private name, and hands them out again
// for a later object of the same size. Fresh memory costs a page fault and a page clearing for
// every page it has; a kept block costs nothing but the writing of its bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qvipc::detail {

// The system's name of object `name`: private to the user, with no path separators.
std::string SystemObjectName(const std::string& name);

// Folder where the system keeps shared-memory objects.
const char* SharedMemoryFolder();

// Removes `system_name` if it still names the object open as `fd` (opened for writing); true
// when it did. Every removal of a name goes through here.
bool RemoveNameIfStill(int fd, const std::string& system_name);

class NamedObject {
 public:
  using Init = std::function<void(uint8_t* data)>;

  // Joins the object, or creates it with `size` bytes and runs `init` on its zero-filled bytes.
  // A joined object must belong to this user, have mode 0600 and exactly `size` bytes.
  // Returns null with errno set on failure.
  static std::unique_ptr<NamedObject> CreateOrJoin(const std::string& name, size_t size,
                                                   const Init& init, bool* created);
  // Creates a new object; one of this user's left under the name is removed first.
  static std::unique_ptr<NamedObject> CreateFresh(const std::string& name, size_t size,
                                                  const Init& init);
  // As CreateFresh, but the block may be one kept for reuse, which still holds an earlier
  // object's bytes: `fill` must write every byte. Kept again when let go of while no other
  // process holds it.
  static std::unique_ptr<NamedObject> CreateFreshReusable(const std::string& name, size_t size,
                                                          const Init& fill);
  // Opens an existing object of this user with mode 0600 and at least `min_size` bytes. The
  // object is opened for writing either way; `writable` is what the caller means to map.
  static std::unique_ptr<NamedObject> Open(const std::string& name, bool writable, size_t min_size);

  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  size_t size() const { return size_; }
  // Maps the whole object; null with errno set on failure. Unmap with munmap(p, size()).
  // `populate` maps every page at once, for a block that is read whole.
  uint8_t* Map(bool writable, bool populate = false) const;
  // Reads `n` bytes at `offset` without mapping the object; false with errno set when they
  // cannot all be read.
  bool Read(size_t offset, void* out, size_t n) const;

 private:
  NamedObject(int fd, std::string system_name, size_t size)
      : fd_(fd), system_name_(std::move(system_name)), size_(size) {}
  static std::unique_ptr<NamedObject> Publish(const std::string& name, size_t size,
                                              const Init& init, bool replace_stale,
                                              bool keep_view = false);
  // Gives the name to a kept block (mapped at `view`, held exclusively); null when it cannot.
  static std::unique_ptr<NamedObject> PublishKept(const std::string& name, int fd, size_t size,
                                                  uint8_t* view, const std::string& kept_name,
                                                  const Init& fill);
  // Moves the name of this object, which nobody else holds, to a private one and keeps the
  // block for reuse; false when it is not kept.
  bool KeepForReuse();
  static std::unique_ptr<NamedObject> Join(const std::string& system_name, int fd, bool writable,
                                           size_t min_size, size_t exact_size);

  int fd_;
  std::string system_name_;
  size_t size_;
  // A reusable object's writable mapping of the whole block, kept with it.
  uint8_t* view_ = nullptr;
};

// Blocks are kept for reuse only while some part of the process means to reuse them; with the
// last one gone every kept block is given back to the system.
void AddKeptBlockUser();
void RemoveKeptBlockUser();

}  // namespace qvipc::detail
