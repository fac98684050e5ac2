// The cross-process condition: a gate semaphore that holds new waiters back while a notify is
// being delivered, a queue semaphore the waiters sleep on, and three shared counters (blocked,
// waiting to leave, gone) guarded by an internal mutex or the gate.
//
// A process may be killed anywhere inside it, also holding the gate (in EnterWait, or as the
// last signalled waiter on its way out) or with a signal it will never use. So every waiter and
// every notifier between taking the gate and handing it on is recorded with its process id and
// start time, the gate is waited for in bounded steps, and when it stays shut while only dead
// processes can be holding it the condition is put right: the counters are set anew and every
// live waiter is woken (a spurious wakeup, which waiters allow for) by a batch that ends as any
// other, reopening the gate.
#include "qvipc/condition.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "named_object.h"
#include "qvipc/exception.h"
#include "qvipc/ipc_mutex.h"
#include "qvipc/process.h"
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

// How long a gate wait sleeps before it looks whether the gate's holders are still alive.
constexpr auto kStep = std::chrono::milliseconds(50);
// Waiters recorded at once; more still work, but one of them killed is not recovered from.
constexpr int kSlots = 64;

enum Phase : int32_t { kFree = 0, kEntering, kAtGate, kIn, kLeaving };

// One waiter from EnterWait until it is out of DoWait. `pid` is written last and cleared
// first, so a slot with pid 0 is one being taken or given back.
struct Slot {
  std::atomic<int32_t> phase;
  std::atomic<int32_t> pid;
  std::atomic<uint64_t> start;
};

struct Owners {
  std::atomic<uint32_t> tickets;  // under the internal mutex
  // The notifier between taking the gate and posting its signals: its ticket, 0 when none.
  std::atomic<uint32_t> notifier;
  std::atomic<int32_t> notifier_pid;
  // Set by a recovery that may have left signals queued for nobody (under the internal mutex).
  uint32_t strays;
  std::atomic<uint64_t> notifier_start;
  Slot slots[kSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::atomic<ConditionHook> g_hook{nullptr};

void At(const char* point) {
  if (ConditionHook hook = g_hook.load(std::memory_order_relaxed)) hook(point);
}

struct Identity {
  int32_t pid;
  uint64_t start;
};

std::atomic<int32_t> g_pid{0};
std::atomic<uint64_t> g_start{0};

// This process, read once (and again in a forked child).
Identity Me() {
  static const int registered =
      pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
  (void)registered;
  int32_t pid = g_pid.load(std::memory_order_acquire);
  if (pid == 0) {
    pid = int32_t(getpid());
    g_start.store(ProcessStartTime(pid).value_or(0), std::memory_order_relaxed);
    g_pid.store(pid, std::memory_order_release);
  }
  return {pid, g_start.load(std::memory_order_relaxed)};
}

// Whether the process recorded as `pid` started at `start` still runs; a zombie does not, and a
// later process given the same id is not it. When it cannot be told, it counts as alive.
bool Alive(int32_t pid, uint64_t start) {
  const Identity me = Me();
  if (pid == me.pid) return start == me.start;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && errno != ESRCH;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return n < 0 && errno != ESRCH;
  buf[n] = 0;
  // The command name (field 2) is in parentheses and may itself hold blanks and parentheses.
  const char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') return true;
  if (p[2] == 'Z' || p[2] == 'X') return false;
  p += 2;
  for (int field = 3; field < 22; ++field) {
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  if (!*p) return true;
  return std::strtoull(p, nullptr, 10) == start;
}

// The slot a thread took in EnterWait, for its DoWait.
struct Taken {
  const void* condition = nullptr;
  int slot = -1;
};
thread_local Taken t_taken;

}  // namespace

void SetConditionHook(ConditionHook hook) {
  g_hook.store(hook);
}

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
    // Its size is its version: a peer built with another layout cannot join it.
    if (mutex_) {
      bool created = false;
      owners_object_ =
          NamedObject::CreateOrJoin(name + "_owners", sizeof(Owners), nullptr, &created);
      if (owners_object_) owners_ = reinterpret_cast<Owners*>(owners_object_->Map(true));
    }
    if (!owners_)
      throw Exception("[Condition::Condition] Failed to create IPC object for condition. Win32: " +
                          std::to_string(errno),
                      0);
  }

  ~Condition() override { munmap(owners_, owners_object_->size()); }

  void EnterWait() override {
    const int slot = Claim();
    t_taken = {this, slot};
    TakeGate();
    Mark(slot, kAtGate);
    blocked_.Set(blocked_.Get() + 1);
    At("gate");
    Mark(slot, kIn);
    gate_->Release(1);
  }

  void NotifyOne() override { Notify(false); }
  void NotifyAll() override { Notify(true); }

  void DoWait() override {
    const int slot = t_taken.condition == this ? t_taken.slot : -1;
    t_taken = {};
    queue_->Wait();
    At("woken");
    LockInternal();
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
    const bool strays = w == 1 && owners_->strays != 0;
    if (w == 1) {
      owners_->strays = 0;
      Mark(slot, kLeaving);
    } else {
      Free(slot);
    }
    mutex_->Release();
    if (w == 1) {
      At("leaving");
      for (int32_t i = 0; i < g; ++i) queue_->Wait();
      // Nobody is left to wait: what is still queued was meant for waiters that died.
      if (strays)
        while (queue_->TryWait()) {
        }
      gate_->Release(1);
      Free(slot);
    }
  }

 private:
  enum class Outcome { kWait, kGate, kReset };

  void Notify(bool all) {
    int signals = 0;
    const bool died = LockInternal();
    if (waiting_.Get() != 0) {
      // The gate belongs to the signalled waiters; only a notifier killed before posting its
      // signals can keep them from leaving.
      if (died || owners_->notifier.load(std::memory_order_acquire) != 0) {
        const Outcome o = Recover(died);
        if (o == Outcome::kReset) {
          mutex_->Release();
          return;
        }
        if (o == Outcome::kGate) gate_->Release(1);
      }
      if (blocked_.Get() == 0) {
        mutex_->Release();
        return;
      }
      signals = all ? blocked_.Get() : 1;
      waiting_.Set(waiting_.Get() + signals);
      blocked_.Set(blocked_.Get() - signals);
      mutex_->Release();
      queue_->Release(signals);
      return;
    }
    if (!TakeGateLocked(died)) {
      mutex_->Release();
      return;
    }
    uint32_t ticket = 0;
    const int32_t d = blocked_.Get() - gone_.Get();
    if (d > 0) {
      // Dying before this is dying with the mutex held, which the next locker is told of.
      ticket = RecordNotifier();
      signals = all ? d : 1;
      gone_.Set(0);
      waiting_.Set(signals);
      blocked_.Set(d - signals);
    } else {
      gate_->Release(1);
    }
    mutex_->Release();
    if (signals) {
      At("posting");
      queue_->Release(signals);
      uint32_t mine = ticket;
      owners_->notifier.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
    }
  }

  // True when the last holder of the internal mutex died holding it: what it guarded may be
  // half changed.
  bool LockInternal() {
    try {
      mutex_->Lock();
      return false;
    } catch (const Exception&) {
    }
    mutex_->Lock();
    return true;
  }

  // EnterWait's gate wait, without the internal mutex.
  void TakeGate() {
    while (!gate_->WaitFor(kStep)) {
      const bool died = LockInternal();
      const Outcome o = Recover(died);
      mutex_->Release();
      if (o == Outcome::kGate) return;
    }
  }

  // A notifier's gate wait, under the internal mutex; false when the gate was lost and every
  // waiter has been woken instead.
  bool TakeGateLocked(bool died) {
    while (!gate_->WaitFor(kStep)) {
      const Outcome o = Recover(died);
      if (o == Outcome::kGate) return true;
      if (o == Outcome::kReset) return false;
    }
    return true;
  }

  uint32_t RecordNotifier() {
    uint32_t ticket = owners_->tickets.load(std::memory_order_relaxed) + 1;
    if (ticket == 0) ticket = 1;
    owners_->tickets.store(ticket, std::memory_order_relaxed);
    const Identity me = Me();
    owners_->notifier_pid.store(me.pid, std::memory_order_relaxed);
    owners_->notifier_start.store(me.start, std::memory_order_relaxed);
    owners_->notifier.store(ticket, std::memory_order_release);
    return ticket;
  }

  int Claim() {
    const Identity me = Me();
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = owners_->slots[i];
      int32_t expected = kFree;
      if (s.phase.load(std::memory_order_relaxed) == kFree &&
          s.phase.compare_exchange_strong(expected, kEntering, std::memory_order_acq_rel)) {
        s.start.store(me.start, std::memory_order_relaxed);
        s.pid.store(me.pid, std::memory_order_release);
        return i;
      }
    }
    return -1;
  }

  void Mark(int slot, Phase phase) {
    if (slot >= 0) owners_->slots[slot].phase.store(phase, std::memory_order_release);
  }

  void Free(int slot) {
    if (slot < 0) return;
    owners_->slots[slot].pid.store(0, std::memory_order_release);
    owners_->slots[slot].phase.store(kFree, std::memory_order_release);
  }

  // Under the internal mutex, after the gate stayed shut for a step. kGate: the gate was free
  // after all and is now the caller's. kReset: only dead processes could be holding it; the
  // counters were set anew and every live waiter woken, by a batch holding the gate that its
  // last leaver ends (or, with none, the gate reopened). kWait: a live holder will let it go.
  Outcome Recover(bool owner_died) {
    if (gate_->TryWait()) return Outcome::kGate;
    bool dead_seen = owner_died, live_holder = false;
    bool dead[kSlots] = {};
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = owners_->slots[i];
      const int32_t phase = s.phase.load(std::memory_order_acquire);
      if (phase == kFree) continue;
      const int32_t pid = s.pid.load(std::memory_order_acquire);
      if (pid == 0) continue;
      if (!Alive(pid, s.start.load(std::memory_order_relaxed)))
        dead_seen = dead[i] = true;
      else if (phase == kAtGate || phase == kLeaving)
        live_holder = true;
    }
    const uint32_t ticket = owners_->notifier.load(std::memory_order_acquire);
    bool notifier_dead = false;
    if (ticket != 0) {
      notifier_dead = !Alive(owners_->notifier_pid.load(std::memory_order_relaxed),
                             owners_->notifier_start.load(std::memory_order_relaxed));
      if (notifier_dead)
        dead_seen = true;
      else
        live_holder = true;
    }
    if (!dead_seen || live_holder) return Outcome::kWait;
    if (notifier_dead) {
      uint32_t expected = ticket;
      owners_->notifier.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    int32_t live = 0;
    for (int i = 0; i < kSlots; ++i) {
      if (dead[i])
        Free(i);
      else if (owners_->slots[i].phase.load(std::memory_order_acquire) == kIn)
        ++live;
    }
    blocked_.Set(0);
    gone_.Set(0);
    waiting_.Set(live);
    if (live == 0) {
      while (queue_->TryWait()) {
      }
      gate_->Release(1);
    } else {
      // One each; those already woken leave theirs behind for the last leaver to take back.
      owners_->strays = 1;
      queue_->Release(live);
    }
    return Outcome::kReset;
  }

  Counter blocked_, waiting_, gone_;
  std::unique_ptr<IpcSemaphore> gate_, queue_;
  boost::shared_ptr<::qvipc::IpcMutex> mutex_;
  std::unique_ptr<NamedObject> owners_object_;
  Owners* owners_ = nullptr;
};

}  // namespace detail

boost::shared_ptr<Condition> Condition::CreateInstance(const std::string& name) {
  return boost::shared_ptr<Condition>(new detail::Condition(name));
}

}  // namespace qvipc
