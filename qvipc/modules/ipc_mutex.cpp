// Named mutexes and semaphores over named shared objects.
#include "qvipc/ipc_mutex.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "qvipc/exception.h"
#include "sync_objects.h"

namespace qvipc {

namespace detail {

namespace {
constexpr uint32_t kMutexMagic = 0x4d565451;      // "QTVM"
constexpr uint32_t kSemaphoreMagic = 0x53565451;  // "QTVS"
}  // namespace

// Lies in shared memory, so every process must agree on this layout. CreateOrJoin refuses an
// object of any other size; the magic tells apart one of the same size with other contents.
struct MutexShared {
  uint32_t magic;
  pthread_mutex_t mutex;
};

class IpcMutex : public ::qvipc::IpcMutex {
 public:
  explicit IpcMutex(const std::string& name) {
    bool created = false;
    object_ = NamedObject::CreateOrJoin(
        name, sizeof(MutexShared),
        [](uint8_t* p) {
          auto* s = reinterpret_cast<MutexShared*>(p);
          pthread_mutexattr_t attr;
          pthread_mutexattr_init(&attr);
          pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
          // Robust, so a holder's death makes the next lock return EOWNERDEAD instead of blocking
          // for good.
          pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
          // The owning thread may lock again, and must then release as many times.
          pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
          pthread_mutex_init(&s->mutex, &attr);
          pthread_mutexattr_destroy(&attr);
          // A joiner cannot see this half done: the object gets its public name only after this
          // function returns.
          s->magic = kMutexMagic;
        },
        &created);
    if (object_) {
      uint8_t* p = object_->Map(true);
      shared_ = reinterpret_cast<MutexShared*>(p);
      if (shared_ && shared_->magic != kMutexMagic) {
        munmap(p, object_->size());
        shared_ = nullptr;
      }
    }
    if (!shared_)
      throw Exception("[IpcMutex::IpcMutex] failed to CreateIpcMutexA with name: " + name, 0);
  }

  // Drops only this process's view. The mutex itself is not destroyed, as others may still be
  // using it.
  ~IpcMutex() override { munmap(shared_, object_->size()); }

  // When this throws, the caller does not hold the mutex, even after an owner's death; Condition's
  // LockInternal therefore locks a second time.
  void Lock() override {
    int r = pthread_mutex_lock(&shared_->mutex);
    if (r == 0) return;
    if (r == EOWNERDEAD) {
      // The system made us the owner of an abandoned mutex: give it back, so that the other
      // processes do not block on it, and report the failure.
      pthread_mutex_consistent(&shared_->mutex);
      // Unlocked without being marked consistent first, the mutex would be unusable for everyone
      // from then on.
      pthread_mutex_unlock(&shared_->mutex);
    }
    throw Exception("[IpcMutex::IpcMutex] failed to acquire mutex. ", 0);
  }

  void Release() override {
    if (pthread_mutex_unlock(&shared_->mutex) != 0)
      throw std::logic_error(
          "[IpcMutex::Release] releasing mutex which is not owned by the thread.");
  }

 private:
  std::unique_ptr<NamedObject> object_;
  MutexShared* shared_ = nullptr;
};

struct IpcSemaphore::Shared {
  uint32_t magic;
  int32_t maximum;
  sem_t sem;
};

// `initial` and `maximum` count only for whoever makes the object; a joiner gets the stored
// maximum and the current count. Null on failure, with errno telling why.
std::unique_ptr<IpcSemaphore> IpcSemaphore::Create(const std::string& name, int initial,
                                                   int maximum) {
  bool created = false;
  auto object = NamedObject::CreateOrJoin(
      name, sizeof(Shared),
      [&](uint8_t* p) {
        auto* s = reinterpret_cast<Shared*>(p);
        sem_init(&s->sem, 1, unsigned(initial));
        s->maximum = maximum;
        s->magic = kSemaphoreMagic;
      },
      &created);
  if (!object) return nullptr;
  auto* shared = reinterpret_cast<Shared*>(object->Map(true));
  if (!shared) return nullptr;
  if (shared->magic != kSemaphoreMagic) {
    munmap(shared, object->size());
    errno = EINVAL;
    return nullptr;
  }
  return std::unique_ptr<IpcSemaphore>(new IpcSemaphore(std::move(object), shared));
}

IpcSemaphore::~IpcSemaphore() {
  munmap(shared_, object_->size());
}

void IpcSemaphore::Wait() {
  while (sem_wait(&shared_->sem) != 0 && errno == EINTR) {
  }
}

bool IpcSemaphore::TryWait() {
  while (sem_trywait(&shared_->sem) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool IpcSemaphore::WaitFor(std::chrono::milliseconds limit) {
  // An open semaphore is taken without reading the clock.
  if (TryWait()) return true;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The deadline is absolute, so a retry after a signal does not lengthen the wait. The
  // nanoseconds may pass a full second: 50 ms from 980000000 gives 1030000000, carried as one
  // second and 30000000.
  const auto ns = std::chrono::nanoseconds(limit).count() + end.tv_nsec;
  end.tv_sec += time_t(ns / 1000000000);
  end.tv_nsec = long(ns % 1000000000);
  while (sem_clockwait(&shared_->sem, CLOCK_MONOTONIC, &end) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Posts one at a time and silently drops what would pass the maximum: with a maximum of 1,
// releasing an already open semaphore changes nothing.
void IpcSemaphore::Release(int n) {
  for (int i = 0; i < n; ++i) {
    int value = 0;
    sem_getvalue(&shared_->sem, &value);
    if (value >= shared_->maximum) return;
    sem_post(&shared_->sem);
  }
}

}  // namespace detail

// Failure arrives as an Exception from the constructor, not as a null pointer.
boost::shared_ptr<IpcMutex> IpcMutex::CreateInstance(const std::string& name) {
  return boost::shared_ptr<IpcMutex>(new detail::IpcMutex(name));
}

}  // namespace qvipc
