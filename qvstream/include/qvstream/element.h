// A node of a processing graph. Each element class declares its own Connect taking its
// upstream source(s); activation is once-only and thread-safe; every pull, activation and
// inactivation of one element runs under its element mutex.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <string>
#include <vector>

#include "qvstream/object.h"

namespace qvstream {

class GraphManager;
class Element;
using ElementPtr = boost::intrusive_ptr<Element>;

// The element mutex: taken for every pull, so the free case is one inline compare-and-swap
// and an exchange on unlock; a waiter sleeps on a futex after a short spin. Not recursive.
class ElementLock {
 public:
  using scoped_lock = boost::unique_lock<ElementLock>;
  ElementLock() = default;
  ElementLock(const ElementLock&) = delete;
  ElementLock& operator=(const ElementLock&) = delete;

  void lock() {
    int32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      LockContended();
  }
  bool try_lock() {
    int32_t free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) != 1) WakeOne();
  }

 private:
  void LockContended();
  void WakeOne();
  std::atomic<int32_t> state_{0};  // 0 free, 1 held, 2 held and maybe waited for
};

class Element : public virtual Object {
 public:
  Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  ~Element() override = default;

  // Appends the elements this one pulls from, in the element's own order.
  virtual void GetSources(std::vector<ElementPtr>& sources) = 0;
  virtual void OnActivate() {}
  virtual void OnInactivate() {}
  virtual void Activate() = 0;
  virtual void Inactivate() = 0;

  // Activates once; throws what Activate throws (the element is inactive afterwards).
  void SafeActivate();
  // Inactivates once; never throws.
  void SafeInactivate();
  // True while active (readable from any thread without the element mutex).
  bool IsActive() const { return state_.load(std::memory_order_acquire) == 1; }
  int32_t GetActivationState() const { return state_.load(std::memory_order_acquire); }

  void SetGraphManager(GraphManager* manager) { manager_ = manager; }
  GraphManager* GetGraphManager() const { return manager_; }
  void SetName(const std::string& name);
  void SetDescription(const std::string& description);
  std::string GetName() const;
  std::string GetDescription() const;
  std::string GetInfoText() const;

 protected:
  void SetInfoText(const std::string& text);
  // Held for the whole of every pull, Activate and Inactivate of this element.
  ElementLock& ElementMutex() const { return element_mutex_; }

 private:
  friend class MediaSource;
  mutable ElementLock element_mutex_;
  GraphManager* manager_ = nullptr;
  std::atomic<int32_t> state_{0};
  bool activating_ = false;  // the activation flag
  boost::mutex flag_mutex_;
  boost::condition_variable_any state_changed_;
  mutable boost::mutex text_mutex_;
  std::string name_, description_, info_text_;
};

}  // namespace qvstream
