// A process killed inside a condition, wherever it is in it, never makes the others hang: the
// next notify returns, and waiters that come later (or were already there) are still woken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "../modules/sync_objects.h"
#include "peer_process.h"
#include "qvipc/condition.h"
#include "qvipc/shared_section.h"

using namespace qvipctest;

namespace {

// Well above the condition's own recovery steps; only reached when something hangs.
constexpr auto kBound = std::chrono::seconds(10);

int32_t CounterOf(const std::string& name) {
  auto s = qvipc::SharedSection::OpenInstance(name, qvipc::SharedSection::READ);
  int32_t v;
  std::memcpy(&v, s->GetPt(), 4);
  return v;
}

// Ends the test program: a hung thread can be neither joined nor left behind.
[[noreturn]] void Hangs(const std::string& what) {
  std::fprintf(stderr, "%s within %lld s: the condition hangs\n", what.c_str(),
               static_cast<long long>(kBound.count()));
  std::fflush(nullptr);
  std::_Exit(1);
}

// Runs `step` on its own thread, which must end within the bound.
void WithinBound(const std::string& what, const std::function<void()>& step) {
  std::packaged_task<void()> task(step);
  auto done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(kBound) != std::future_status::ready) Hangs(what + " did not return");
  thread.join();
  done.get();
}

const char* g_stop_at = nullptr;
int g_report_fd = -1;

// A child process that waits on condition `name` (or notifies it once) and stops for good at
// `point`, telling the parent once it is there.
class StoppedWaiter {
 public:
  StoppedWaiter(const std::string& name, const char* point, bool notifier = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      g_stop_at = point;
      g_report_fd = fds[1];
      qvipc::detail::SetConditionHook([](const char* at) {
        if (std::strcmp(at, g_stop_at) != 0) return;
        const char c = '!';
        if (write(g_report_fd, &c, 1) != 1) _exit(3);
        for (;;) pause();
      });
      auto c = qvipc::Condition::CreateInstance(name);
      if (notifier) {
        c->NotifyOne();
      } else {
        c->EnterWait();
        c->DoWait();
      }
      _exit(0);
    }
    close(fds[1]);
    from_ = fds[0];
  }
  ~StoppedWaiter() {
    Kill();
    if (from_ >= 0) close(from_);
  }

  bool Started() const { return pid_ > 0 && from_ >= 0; }
  pid_t pid() const { return pid_; }
  // Whether the child reached its point within the bound.
  bool Stopped() {
    pollfd p = {from_, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, int(std::chrono::milliseconds(kBound).count())) == 1 &&
           read(from_, &c, 1) == 1 && c == '!';
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
};

// A waiter thread of this process that enters, sleeps until notified, and tells when it woke.
class LiveWaiter {
 public:
  explicit LiveWaiter(const std::string& name)
      : woken_future_(woken_.get_future()), thread_([this, name] {
          auto c = qvipc::Condition::CreateInstance(name);
          c->EnterWait();
          entered_ = true;
          c->DoWait();
          woken_.set_value();
        }) {}
  ~LiveWaiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool EnteredWithinBound() const {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!entered_) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool WokenWithinBound() { return woken_future_.wait_for(kBound) == std::future_status::ready; }

 private:
  std::atomic<bool> entered_{false};
  std::promise<void> woken_;
  std::future<void> woken_future_;
  std::thread thread_;
};

// A fresh waiter gets in and is woken by the next notify, and the condition is left at rest.
void ExpectStillWorks(const std::string& name, qvipc::Condition& c) {
  LiveWaiter fresh(name);
  if (!fresh.EnteredWithinBound()) Hangs("a fresh waiter did not get in");
  WithinBound("NotifyOne for a fresh waiter", [&] { c.NotifyOne(); });
  if (!fresh.WokenWithinBound()) Hangs("a fresh waiter was not woken");
  EXPECT_EQ(CounterOf(name + "_blockedCount"), 0);
  EXPECT_EQ(CounterOf(name + "_waitingCount"), 0);
}

struct KillCase {
  const char* point;  // where the waiter is killed
  bool all;           // notified with NotifyAll rather than NotifyOne
};

class ConditionKilledWaiterTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(ConditionKilledWaiterTest, NextNotifyReturnsAndAFreshWaiterIsWoken) {
  const KillCase k = GetParam();
  const std::string name = UniqueName("cond");
  auto c = qvipc::Condition::CreateInstance(name);
  StoppedWaiter victim(name, k.point);
  ASSERT_TRUE(victim.Started());
  const bool in_enter = std::strcmp(k.point, "gate") == 0;
  if (!in_enter) {
    // Signalled once it sleeps; it stops on its way out, after taking its signal.
    ASSERT_TRUE(Eventually([&] { return CounterOf(name + "_blockedCount") == 1; }));
    WithinBound("the first notify", [&] { k.all ? c->NotifyAll() : c->NotifyOne(); });
  }
  ASSERT_TRUE(victim.Stopped()) << "the waiter never reached " << k.point;
  victim.Kill();
  // The gate is still shut by the dead process.
  WithinBound("NotifyOne after the kill", [&] { c->NotifyOne(); });
  WithinBound("NotifyAll after the kill", [&] { c->NotifyAll(); });
  ExpectStillWorks(name, *c);
}

INSTANTIATE_TEST_SUITE_P(Points, ConditionKilledWaiterTest,
                         ::testing::Values(KillCase{"gate", false}, KillCase{"woken", false},
                                           KillCase{"woken", true}, KillCase{"leaving", false},
                                           KillCase{"leaving", true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.point) +
                                  (info.param.all ? "_NotifyAll" : "_NotifyOne");
                         });

TEST(ConditionKilledWaiter, AWaiterAlreadyAsleepIsWokenWhenTheGateHolderDies) {
  // One waiter sleeps; another process is killed holding the gate in EnterWait after it. The
  // next notify must still reach the sleeper.
  const std::string name = UniqueName("cond");
  auto c = qvipc::Condition::CreateInstance(name);
  LiveWaiter sleeper(name);
  ASSERT_TRUE(Eventually([&] { return CounterOf(name + "_blockedCount") == 1; }));
  StoppedWaiter victim(name, "gate");
  ASSERT_TRUE(victim.Stopped());
  EXPECT_EQ(CounterOf(name + "_blockedCount"), 2);
  victim.Kill();
  WithinBound("NotifyOne after the kill", [&] { c->NotifyOne(); });
  if (!sleeper.WokenWithinBound()) Hangs("the waiter already asleep was not woken");
  ExpectStillWorks(name, *c);
}

TEST(ConditionKilledWaiter, ALiveWaiterSignalledBesideADeadOneLeavesAndOthersGetIn) {
  // Both are signalled by one NotifyAll; the other process dies with its signal taken. The
  // live one wakes, and a waiter coming after them still gets in and is woken.
  const std::string name = UniqueName("cond");
  auto c = qvipc::Condition::CreateInstance(name);
  StoppedWaiter victim(name, "woken");
  ASSERT_TRUE(Eventually([&] { return CounterOf(name + "_blockedCount") == 1; }));
  LiveWaiter live(name);
  ASSERT_TRUE(Eventually([&] { return CounterOf(name + "_blockedCount") == 2; }));
  WithinBound("NotifyAll", [&] { c->NotifyAll(); });
  ASSERT_TRUE(victim.Stopped());
  if (!live.WokenWithinBound()) Hangs("the live waiter was not woken");
  victim.Kill();
  ExpectStillWorks(name, *c);
}

TEST(ConditionKilledWaiter, ANotifierKilledBeforePostingItsSignalStillGetsTheWaiterWoken) {
  // The other process took the gate and counted the waiter as signalled, then died before
  // posting: the next notify here must deliver what it did not.
  const std::string name = UniqueName("cond");
  auto c = qvipc::Condition::CreateInstance(name);
  LiveWaiter sleeper(name);
  ASSERT_TRUE(Eventually([&] { return CounterOf(name + "_blockedCount") == 1; }));
  StoppedWaiter notifier(name, "posting", true);
  ASSERT_TRUE(notifier.Stopped());
  EXPECT_EQ(CounterOf(name + "_waitingCount"), 1);
  notifier.Kill();
  WithinBound("NotifyOne after the kill", [&] { c->NotifyOne(); });
  if (!sleeper.WokenWithinBound()) Hangs("the waiter was not woken");
  ExpectStillWorks(name, *c);
}

TEST(ConditionKilledWaiter, AProcessIdTakenByANewProcessIsNotTheDeadHolder) {
  // A live process started earlier than the holder; once the holder is dead its record is given
  // that process's id, as when the id is handed out again. The start times tell them apart.
  pid_t other = fork();
  if (other == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  ASSERT_GT(other, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string name = UniqueName("cond");
  auto c = qvipc::Condition::CreateInstance(name);
  int rewritten = 0;
  {
    StoppedWaiter victim(name, "gate");
    ASSERT_TRUE(victim.Stopped());
    const pid_t dead = victim.pid();
    victim.Kill();
    // The waiters' records: 24 bytes of notifier record, then {phase, pid, start} slots.
    const std::string path = "/dev/shm/tv3-" + std::to_string(geteuid()) + "-" + name + "_owners";
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (off_t at = 24 + 4; at + 4 <= 24 + 64 * 16; at += 16) {
      int32_t pid = 0;
      if (pread(fd, &pid, 4, at) == 4 && pid == dead) {
        pid = other;
        rewritten += pwrite(fd, &pid, 4, at) == 4;
      }
    }
    close(fd);
  }
  EXPECT_EQ(rewritten, 1);
  WithinBound("NotifyOne after the kill", [&] { c->NotifyOne(); });
  ExpectStillWorks(name, *c);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
