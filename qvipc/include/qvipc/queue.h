// A bounded ring buffer of fixed-size values in named shared memory, for any number of threads in
// any number of processes. Push blocks while it is full, Pop while it is empty; Deactivate ends
// it for good and releases everyone blocked on it, in every process.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "qvipc/condition.h"
#include "qvipc/exception.h"
#include "qvipc/ipc_mutex.h"
#include "qvipc/shared_section.h"

namespace qvipc {

template <typename T>
class Queue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Creates or joins the queue's eight named members; both sides must use one capacity.
  Queue(const std::string& name, int capacity) : capacity_(capacity) {
    if (capacity <= 0) throw std::invalid_argument("[Queue::Queue] capacity must be positive.");
    mutex_ = IpcMutex::CreateInstance(name + "_mutex");
    const uint8_t active = 1;
    is_activated_ = SharedSection::CreateInstanceWithData(name + "_isActivated", &active, 1);
    element_count_ = SharedSection::CreateInstance(name + "_elementCount", 4);
    read_pos_ = SharedSection::CreateInstance(name + "_readPos", 4);
    write_pos_ = SharedSection::CreateInstance(name + "_writePos", 4);
    element_condition_ = Condition::CreateInstance(name + "_waitForElementCondition");
    slot_condition_ = Condition::CreateInstance(name + "_waitForSlotCondition");
    data_area_ = SharedSection::CreateInstance(name + "_dataarea", size_t(capacity) * sizeof(T));
    data_ = data_area_->GetPt();
  }

  bool Push(const T& value) {
    Held lock(mutex_);
    if (!IsActive()) return false;
    while (Count() == capacity_) {
      slot_condition_->EnterWait();
      lock.Release();
      slot_condition_->DoWait();
      lock.Lock();
      if (!IsActive()) return false;
    }
    const int32_t i = Position(write_pos_);
    std::memcpy(data_ + size_t(i) * sizeof(T), &value, sizeof(T));
    Set(write_pos_, (i + 1) % capacity_);
    Set(element_count_, Get(element_count_) + 1);
    element_condition_->NotifyOne();
    return true;
  }

  bool Pop(T& value) {
    Held lock(mutex_);
    if (!IsActive()) return false;
    while (Count() == 0) {
      element_condition_->EnterWait();
      lock.Release();
      element_condition_->DoWait();
      lock.Lock();
      if (!IsActive()) return false;
    }
    const int32_t i = Position(read_pos_);
    std::memcpy(&value, data_ + size_t(i) * sizeof(T), sizeof(T));
    Set(read_pos_, (i + 1) % capacity_);
    Set(element_count_, Get(element_count_) - 1);
    slot_condition_->NotifyOne();
    return true;
  }

  void Deactivate() {
    // A peer killed holding the mutex fails one lock and leaves the mutex usable again: the
    // queue must still end.
    try {
      DeactivateLocked();
    } catch (const Exception&) {
      DeactivateLocked();
    }
  }

 private:
  void DeactivateLocked() {
    ScopedLock lock(mutex_);
    is_activated_->GetPt()[0] = 0;
    slot_condition_->NotifyAll();
    element_condition_->NotifyAll();
  }

  // The queue mutex, given back on every exit, also when a wait or a relock fails (a peer that
  // was killed holding a mutex makes the next lock fail).
  class Held {
   public:
    explicit Held(const boost::shared_ptr<IpcMutex>& mutex) : mutex_(mutex) { Lock(); }
    ~Held() {
      if (held_) mutex_->Release();
    }
    void Lock() {
      mutex_->Lock();
      held_ = true;
    }
    void Release() {
      held_ = false;
      mutex_->Release();
    }

   private:
    boost::shared_ptr<IpcMutex> mutex_;
    bool held_ = false;
  };

  bool IsActive() { return is_activated_->GetPt()[0] != 0; }
  static int32_t Get(const boost::shared_ptr<SharedSection>& s) {
    int32_t v;
    std::memcpy(&v, s->GetPt(), 4);
    return v;
  }
  // The shared state is written by other processes too: never index outside the data area.
  int32_t Checked(int32_t v, int32_t limit) const {
    if (v < 0 || v > limit) throw Exception("[Queue] the shared queue state is corrupt.", 0);
    return v;
  }
  int32_t Count() const { return Checked(Get(element_count_), capacity_); }
  int32_t Position(const boost::shared_ptr<SharedSection>& s) const {
    return Checked(Get(s), capacity_ - 1);
  }
  static void Set(const boost::shared_ptr<SharedSection>& s, int32_t v) {
    std::memcpy(s->GetPt(), &v, 4);
  }

  int32_t capacity_;
  boost::shared_ptr<IpcMutex> mutex_;
  boost::shared_ptr<SharedSection> is_activated_, element_count_, read_pos_, write_pos_;
  boost::shared_ptr<Condition> element_condition_, slot_condition_;
  boost::shared_ptr<SharedSection> data_area_;
  uint8_t* data_ = nullptr;
};

}  // namespace qvipc
