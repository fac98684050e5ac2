// The cross-process condition: a gate semaphore that holds new waiters back while a notify is
// being delivered, a queue semaphore the waiters sleep on, and three shared counters (blocked,
// waiting to leave, gone) guarded by an internal mutex or the gate.
#include "qvipc/condition.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "qvipc/exception.h"
#include "qvipc/ipc_mutex.h"
#include "qvipc/shared_section.h"
#include "sync_objects.h"

namespace qvipc {

namespace detail {

namespace {

class Counter {
 public:
  explicit Counter(const std::string& name)
      : section_(::qvipc::SharedSection::CreateInstance(name, 4)), p_(section_->GetPt()) {}
  int32_t Get() const {
    int32_t v;
    std::memcpy(&v, p_, 4);
    return v;
  }
  void Set(int32_t v) { std::memcpy(p_, &v, 4); }

 private:
  boost::shared_ptr<::qvipc::SharedSection> section_;
  uint8_t* p_;
};

}  // namespace

class Condition : public ::qvipc::Condition {
 public:
  explicit Condition(const std::string& name)
      : blocked_(name + "_blockedCount"),
        waiting_(name + "_waitingCount"),
        gone_(name + "_goneCount") {
    gate_ = IpcSemaphore::Create(name + "_gate", 1, 1);
    if (gate_) queue_ = IpcSemaphore::Create(name + "_queue", 0, INT_MAX);
    if (queue_) {
      try {
        mutex_ = ::qvipc::IpcMutex::CreateInstance(name + "_mutex");
      } catch (const Exception&) {
      }
    }
    if (!mutex_)
      throw Exception("[Condition::Condition] Failed to create IPC object for condition. Win32: " +
                          std::to_string(errno),
                      0);
  }

  void EnterWait() override {
    gate_->Wait();
    blocked_.Set(blocked_.Get() + 1);
    gate_->Release(1);
  }

  void NotifyOne() override {
    int signals = 0;
    mutex_->Lock();
    if (waiting_.Get() != 0) {
      if (blocked_.Get() == 0) {
        mutex_->Release();
        return;
      }
      waiting_.Set(waiting_.Get() + 1);
      blocked_.Set(blocked_.Get() - 1);
      signals = 1;
    } else {
      gate_->Wait();
      if (blocked_.Get() - gone_.Get() > 0) {
        if (gone_.Get() != 0) {
          blocked_.Set(blocked_.Get() - gone_.Get());
          gone_.Set(0);
        }
        waiting_.Set(1);
        blocked_.Set(blocked_.Get() - 1);
        signals = 1;
      } else {
        gate_->Release(1);
      }
    }
    mutex_->Release();
    if (signals) queue_->Release(signals);
  }

  void NotifyAll() override {
    int signals = 0;
    mutex_->Lock();
    if (waiting_.Get() != 0) {
      if (blocked_.Get() == 0) {
        mutex_->Release();
        return;
      }
      signals = blocked_.Get();
      waiting_.Set(waiting_.Get() + signals);
      blocked_.Set(0);
    } else {
      gate_->Wait();
      const int32_t d = blocked_.Get() - gone_.Get();
      if (d > 0) {
        if (gone_.Get() != 0) {
          blocked_.Set(d);
          gone_.Set(0);
        }
        signals = d;
        waiting_.Set(d);
        blocked_.Set(0);
      } else {
        gate_->Release(1);
      }
    }
    mutex_->Release();
    if (signals) queue_->Release(signals);
  }

  void DoWait() override {
    queue_->Wait();
    mutex_->Lock();
    int32_t w = waiting_.Get();
    const int32_t g = gone_.Get();
    if (w != 0) {
      waiting_.Set(waiting_.Get() - 1);
      if (waiting_.Get() == 0) {
        if (blocked_.Get() != 0) {
          gate_->Release(1);
          w = 0;
        } else if (gone_.Get() != 0) {
          gone_.Set(0);
        }
      }
    }
    mutex_->Release();
    if (w == 1) {
      for (int32_t i = 0; i < g; ++i) queue_->Wait();
      gate_->Release(1);
    }
  }

 private:
  Counter blocked_, waiting_, gone_;
  std::unique_ptr<IpcSemaphore> gate_, queue_;
  boost::shared_ptr<::qvipc::IpcMutex> mutex_;
};

}  // namespace detail

boost::shared_ptr<Condition> Condition::CreateInstance(const std::string& name) {
  return boost::shared_ptr<Condition>(new detail::Condition(name));
}

}  // namespace qvipc
