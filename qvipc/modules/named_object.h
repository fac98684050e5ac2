// A named block of POSIX shared memory with the lifetime the controller and its workers expect
// of a named kernel object: it exists while some process holds it and goes with its last
// holder, also when the other holders were killed.
//
// Every holder keeps a shared flock on the object; whoever lets it go and can then take the lock
// exclusively is the last one and removes the name. A process that dies drops its lock with its
// descriptors, so the survivor cleans up. A new object is built under a private name and linked
// to its real name only once it is fully initialised, so a joiner never sees a half-made one.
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
  // Opens an existing object of this user with mode 0600 and at least `min_size` bytes. The
  // object is opened for writing either way; `writable` is what the caller means to map.
  static std::unique_ptr<NamedObject> Open(const std::string& name, bool writable, size_t min_size);

  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  size_t size() const { return size_; }
  // Maps the whole object; null with errno set on failure. Unmap with munmap(p, size()).
  uint8_t* Map(bool writable) const;

 private:
  NamedObject(int fd, std::string system_name, size_t size)
      : fd_(fd), system_name_(std::move(system_name)), size_(size) {}
  static std::unique_ptr<NamedObject> Publish(const std::string& name, size_t size,
                                              const Init& init, bool replace_stale);
  static std::unique_ptr<NamedObject> Join(const std::string& system_name, int fd, bool writable,
                                           size_t min_size, size_t exact_size);

  int fd_;
  std::string system_name_;
  size_t size_;
};

}  // namespace qvipc::detail
