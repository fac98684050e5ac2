// A condition variable across processes. A waiter holding its own IpcMutex M runs EnterWait,
// M.Release, DoWait, M.Lock and tests its predicate again; a notifier changes the shared state
// under M, then notifies. There is no timed wait.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

namespace qvipc {

class Condition {
 public:
  virtual ~Condition() = default;
  virtual void NotifyOne() = 0;
  virtual void NotifyAll() = 0;
  virtual void EnterWait() = 0;
  virtual void DoWait() = 0;

  static boost::shared_ptr<Condition> CreateInstance(const std::string& name);
};

}  // namespace qvipc
