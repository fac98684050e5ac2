// The process-shared synchronisation objects behind the named mutexes and conditions: each is a
// named object holding one robust mutex or one counting semaphore.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <memory>
#include <string>

#include "named_object.h"

namespace qvipc::detail {

// Counting semaphore with a maximum; null from Create when the object cannot be made or joined.
class IpcSemaphore {
 public:
  static std::unique_ptr<IpcSemaphore> Create(const std::string& name, int initial, int maximum);
  ~IpcSemaphore();
  void Wait();
  // Takes one without sleeping; false when there is none.
  bool TryWait();
  // Waits at most `limit`; false when it ran out.
  bool WaitFor(std::chrono::milliseconds limit);
  // Raises the count by n, never beyond the maximum.
  void Release(int n);

 private:
  struct Shared;
  IpcSemaphore(std::unique_ptr<NamedObject> object, Shared* shared)
      : object_(std::move(object)), shared_(shared) {}
  std::unique_ptr<NamedObject> object_;
  Shared* shared_;
};

// Tests only: called with a point's name ("gate", "woken", "leaving", "posting") where a process
// killed inside a condition leaves the others to recover from it.
using ConditionHook = void (*)(const char* point);
void SetConditionHook(ConditionHook hook);

}  // namespace qvipc::detail
