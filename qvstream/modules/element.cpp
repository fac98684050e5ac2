// Activation protocol of graph elements. The flag mutex guards the activation flag and the
// hooks; the element mutex serialises Activate, Inactivate and every pull. The flag mutex is
// never held while waiting for the element mutex.
#include "qvstream/element.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/thread/lock_types.hpp>
#include <exception>

#include "qvstream/media_source.h"

namespace qvstream {

void ElementLock::LockContended() {
  // Pulls are short: spin a little before going to sleep.
  for (int i = 0; i < 100; ++i) {
    int32_t free = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Marked as waited for from here on, so the unlock that frees it wakes a sleeper.
  while (state_.exchange(2, std::memory_order_acquire) != 0)
    ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&state_), FUTEX_WAIT_PRIVATE, 2, nullptr,
              nullptr, 0);
}

void ElementLock::WakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

void Element::SafeActivate() {
  {
    boost::mutex::scoped_lock flag(flag_mutex_);
    if (activating_) return;
    OnActivate();
    activating_ = true;
  }
  boost::unique_lock<ElementLock> lock(element_mutex_);
  while (state_.load() != 0) state_changed_.wait(lock);
  try {
    Activate();
  } catch (const std::exception&) {
    {
      boost::mutex::scoped_lock flag(flag_mutex_);
      activating_ = false;
    }
    state_.exchange(0);
    state_changed_.notify_all();
    throw;
  } catch (...) {
    // Not a std::exception: restore the inactive state all the same before it travels on.
    {
      boost::mutex::scoped_lock flag(flag_mutex_);
      activating_ = false;
    }
    state_.exchange(0);
    state_changed_.notify_all();
    throw;
  }
  state_.exchange(1);
  state_changed_.notify_all();
}

void Element::SafeInactivate() {
  {
    boost::mutex::scoped_lock flag(flag_mutex_);
    if (!activating_) return;
    try {
      OnInactivate();
    } catch (const std::exception&) {
    }
  }
  try {
    boost::unique_lock<ElementLock> lock(element_mutex_);
    while (state_.load() != 1) {
      bool still_activating;
      {
        boost::mutex::scoped_lock flag(flag_mutex_);
        still_activating = activating_;
      }
      if (!still_activating) break;
      state_changed_.wait(lock);
    }
    bool call;
    {
      boost::mutex::scoped_lock flag(flag_mutex_);
      call = activating_ && state_.load() == 1;
    }
    if (call) {
      try {
        Inactivate();
      } catch (...) {
        // An element that fails to let go is inactive all the same.
      }
      state_.exchange(0);
      state_changed_.notify_all();
    }
  } catch (...) {
    state_.exchange(0);
    state_changed_.notify_all();
  }
  boost::mutex::scoped_lock flag(flag_mutex_);
  activating_ = false;
}

void Element::SetName(const std::string& name) {
  boost::mutex::scoped_lock lock(text_mutex_);
  name_ = name;
}
void Element::SetDescription(const std::string& description) {
  boost::mutex::scoped_lock lock(text_mutex_);
  description_ = description;
}
void Element::SetInfoText(const std::string& text) {
  boost::mutex::scoped_lock lock(text_mutex_);
  info_text_ = text;
}
std::string Element::GetName() const {
  boost::mutex::scoped_lock lock(text_mutex_);
  return name_;
}
std::string Element::GetDescription() const {
  boost::mutex::scoped_lock lock(text_mutex_);
  return description_;
}
std::string Element::GetInfoText() const {
  boost::mutex::scoped_lock lock(text_mutex_);
  return info_text_;
}

boost::intrusive_ptr<MediaUnit>& MediaSource::GetNextUnit(boost::intrusive_ptr<MediaUnit>& unit) {
  boost::unique_lock<ElementLock> lock(element_mutex_);
  if (state_.load(std::memory_order_acquire) != 0)
    NextUnit(unit);
  else
    unit.reset();
  return unit;
}

size_t MediaSource::GetNextUnits(boost::intrusive_ptr<MediaUnit>* units, size_t n,
                                 std::exception_ptr& error) {
  if (n == 0) return 0;
  boost::unique_lock<ElementLock> lock(element_mutex_);
  if (state_.load(std::memory_order_acquire) == 0) {
    units[0].reset();
    return 1;
  }
  size_t filled = 0;
  try {
    NextUnits(units, n, filled);
  } catch (...) {
    units[filled].reset();
    error = std::current_exception();
  }
  return filled;
}

void MediaSource::NextUnits(boost::intrusive_ptr<MediaUnit>* units, size_t n, size_t& filled) {
  while (filled < n) {
    NextUnit(units[filled]);
    if (!units[filled++]) break;
  }
}

}  // namespace qvstream
