// Named sections, mutexes and conditions, within one process and across processes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "peer_process.h"
#include "qvipc/cleanup.h"
#include "qvipc/condition.h"
#include "qvipc/exception.h"
#include "qvipc/ipc_mutex.h"
#include "qvipc/shared_section.h"

using qvipc::SharedSection;
using namespace qvipctest;

namespace {

uint32_t SizeWordOf(const std::string& name) {
  // The raw object as the system holds it: the size word, then the data.
  const std::string path = "/dev/shm/tv3-" + std::to_string(geteuid()) + "-" + name;
  int fd = open(path.c_str(), O_RDONLY);
  uint32_t word = 0;
  if (fd >= 0) {
    if (pread(fd, &word, 4, 0) != 4) word = 0;
    close(fd);
  }
  return word;
}

int32_t CounterOf(const std::string& name) {
  auto s = SharedSection::OpenInstance(name, SharedSection::READ);
  int32_t v;
  std::memcpy(&v, s->GetPt(), 4);
  return v;
}

}  // namespace

TEST(SharedSectionTest, CreatorDecidesContentsAndJoinersShareThem) {
  const std::string name = UniqueName("sec");
  const uint8_t first[3] = {1, 2, 3}, second[3] = {7, 8, 9};
  auto a = SharedSection::CreateInstanceWithData(name, first, 3);
  auto b = SharedSection::CreateInstanceWithData(name, second, 3);
  EXPECT_EQ(SizeWordOf(name), 3u);
  EXPECT_EQ(0, std::memcmp(b->GetPt(), first, 3));
  b->GetPt()[1] = 42;
  EXPECT_EQ(a->GetPt()[1], 42);
  auto opened = SharedSection::OpenInstance(name, SharedSection::READ);
  EXPECT_EQ(opened->GetSize(), 3u);
  EXPECT_EQ(opened->GetPt()[1], 42);
  // A view given back is mapped again on demand, with the same data.
  b->ReleasePt();
  EXPECT_EQ(b->GetPt()[2], 3);
}

TEST(SharedSectionTest, RefusesWhatCouldReachPastTheBlock) {
  const std::string name = UniqueName("sec");
  auto a = SharedSection::CreateInstance(name, 16);
  // Joining with another size would let this side read or write past the shared block.
  try {
    SharedSection::CreateInstance(name, 64);
    FAIL() << "a section of another size was joined";
  } catch (const qvipc::Exception& e) {
    EXPECT_EQ(e.GetKind(), 0);
    EXPECT_STREQ(e.what(),
                 "[SharedSection::SharedSection] failed to CreateFileMapping(). Win32: 22");
  }
  // A block whose size word does not match its length is refused on open.
  a->GetPt();
  const std::string path = "/dev/shm/tv3-" + std::to_string(geteuid()) + "-" + name;
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint32_t lie = 1000;
  ASSERT_EQ(pwrite(fd, &lie, 4, 0), 4);
  close(fd);
  EXPECT_THROW(SharedSection::OpenInstance(name, SharedSection::READ), qvipc::Exception);
}

TEST(SharedSectionTest, OpenAndAccessFailuresSayWhat) {
  const std::string missing = UniqueName("missing");
  try {
    SharedSection::OpenInstance(missing, SharedSection::READ);
    FAIL();
  } catch (const qvipc::Exception& e) {
    EXPECT_EQ(e.GetKind(), 0);
    EXPECT_EQ(
        std::string(e.what()),
        "[SharedSection::SharedSection] failed to OpenFileMappingA(). " + missing + ", Win32: 2");
  }
  const std::string name = UniqueName("sec");
  auto a = SharedSection::CreateInstance(name, 4);
  auto write_only = SharedSection::OpenInstance(name, SharedSection::WRITE);
  try {
    write_only->GetPt();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "[SharedSection::GetPt] accessFlags must be READ|WRITE or READ. The specified "
                 "flags are: 0x00000002");
  }
}

TEST(SharedSectionTest, JoinsOnlyThisUsersPrivateObjects) {
  // An object under the name that others could read or write is not joined.
  const std::string name = UniqueName("loose");
  const std::string path = "/dev/shm/tv3-" + std::to_string(geteuid()) + "-" + name;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8), 0);
  const uint32_t word = 4;
  ASSERT_EQ(pwrite(fd, &word, 4, 0), 4);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  close(fd);
  EXPECT_THROW(SharedSection::CreateInstance(name, 4), qvipc::Exception);
  EXPECT_THROW(SharedSection::OpenInstance(name, SharedSection::READ), qvipc::Exception);
  unlink(path.c_str());
  // What this library creates is private whatever the umask.
  const mode_t old = umask(0);
  auto made = SharedSection::CreateInstance(name, 4);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SharedSectionTest, FreshSectionNeverHandsOnStaleData) {
  const std::string name = UniqueName("record");
  const uint8_t stale[4] = {9, 9, 9, 9}, fresh[2] = {1, 2};
  auto old = SharedSection::CreateInstanceWithData(name, stale, 4);
  auto made = SharedSection::CreateFreshInstance(name, fresh, 2);
  auto opened = SharedSection::OpenInstance(name, SharedSection::READ);
  ASSERT_EQ(opened->GetSize(), 2u);
  EXPECT_EQ(opened->GetPt()[0], 1);
  // The holder of the replaced object goes last but must not remove the new one.
  old.reset();
  EXPECT_EQ(ObjectsNamed(name).size(), 1u);
  made.reset();
  opened.reset();
  EXPECT_TRUE(ObjectsNamed(name).empty());
}

TEST(SharedSectionTest, HoldersLettingGoAtOnceLeaveNothing) {
  const std::string name = UniqueName("letgo");
  for (int round = 0; round < 50; ++round) {
    std::vector<boost::shared_ptr<SharedSection>> holders;
    holders.push_back(SharedSection::CreateInstance(name, 4));
    for (int i = 0; i < 3; ++i)
      holders.push_back(SharedSection::OpenInstance(name, SharedSection::READ));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (auto& h : holders)
      threads.emplace_back([&ready, &h] {
        ++ready;
        while (ready < 4) std::this_thread::yield();
        h.reset();
      });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(ObjectsNamed(name).empty()) << "round " << round;
  }
}

TEST(SharedSectionTest, FreshSectionOutlivesTheLastHolderOfTheOneItReplaced) {
  // One thread keeps opening and letting go of the record while another writes it afresh time
  // after time: whenever the old one's last holder goes, the name may already be the new one's.
  const std::string name = UniqueName("refresh");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      try {
        auto s = SharedSection::OpenInstance(name, SharedSection::READ);
      } catch (const qvipc::Exception&) {
      }
    }
  });
  int lost = 0;
  for (uint32_t i = 0; i < 1000 && lost == 0; ++i) {
    try {
      auto made = SharedSection::CreateFreshInstance(name, &i, 4);
      auto opened = SharedSection::OpenInstance(name, SharedSection::READ);
      uint32_t v;
      std::memcpy(&v, opened->GetPt(), 4);
      if (v != i) ++lost;
    } catch (const qvipc::Exception&) {
      ++lost;
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(ObjectsNamed(name).empty());
}

TEST(SharedSectionTest, ProcessesRacingToCreateSeeOneCreatorsContents) {
  for (int round = 0; round < 3; ++round) {
    const std::string name = UniqueName("race");
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) peers.emplace_back(new Peer);
    // All requests go out before any answer is read, so the creations overlap.
    for (int i = 0; i < 4; ++i)
      peers[size_t(i)]->Send("section-create " + name + " 64 " + std::to_string(i + 1));
    std::string seen;
    for (auto& p : peers) {
      ASSERT_EQ(p->Read(), "ok 64");
      const std::string dump = p->Ask("dump");
      ASSERT_EQ(dump.size(), 4u + 128u) << dump;
      if (seen.empty()) seen = dump;
      EXPECT_EQ(dump, seen);
    }
    // The data is one creator's bytes, whole.
    const std::string byte = seen.substr(4, 2);
    EXPECT_TRUE(byte >= "01" && byte <= "04") << byte;
    std::string whole;
    for (int i = 0; i < 64; ++i) whole += byte;
    EXPECT_EQ(seen.substr(4), whole);
    for (auto& p : peers) EXPECT_EQ(p->Ask("exit"), "bye");
    for (auto& p : peers) p->Wait();
    EXPECT_TRUE(ObjectsNamed(name).empty());
  }
}

// A reusable section is written in place and, once nobody holds it, kept for the next one of
// its size; one that another process still holds is never reused under it.
TEST(SharedSectionTest, ReusableSectionsReuseOnlyWhatNobodyHolds) {
  const std::string name = UniqueName("reuse");
  constexpr size_t kSize = 3 * 4096 + 10;
  auto fill = [](int byte) { return [byte](uint8_t* data) { std::memset(data, byte, kSize); }; };
  auto all = [](SharedSection& s, int byte) {
    return s.GetSize() == kSize &&
           std::all_of(s.GetPt(), s.GetPt() + kSize, [byte](uint8_t b) { return b == byte; });
  };
  const std::string held = name + "_1", kept = name + "_2", again = name + "_3";
  std::optional<qvipc::KeepReusableSections> keep;
  keep.emplace();
  Peer peer;
  {
    auto first = SharedSection::CreateReusableInstance(held, kSize, fill(1));
    ASSERT_EQ(peer.Ask("section-open " + held + " 1"), "ok " + std::to_string(kSize));
  }
  EXPECT_EQ(ObjectsNamed(name),
            std::vector<std::string>{"tv3-" + std::to_string(geteuid()) + "-" + held})
      << "a block another process holds is not kept";
  {
    auto second = SharedSection::CreateReusableInstance(kept, kSize, fill(2));
    EXPECT_TRUE(all(*SharedSection::OpenInstance(kept, SharedSection::READ), 2));
  }
  // Its name is gone with its last holder; the block stays under a private one.
  EXPECT_THROW(SharedSection::OpenInstance(kept, SharedSection::READ), qvipc::Exception);
  EXPECT_EQ(ObjectsNamed(name).size(), 2u);
  {
    auto third = SharedSection::CreateReusableInstance(again, kSize, fill(3));
    EXPECT_EQ(ObjectsNamed(name).size(), 2u) << "the kept block is used again";
    EXPECT_TRUE(all(*SharedSection::OpenInstance(again, SharedSection::READ), 3));
    // Every byte of the held one is still its own.
    std::string ones;
    for (size_t i = 0; i < kSize; ++i) ones += "01";
    EXPECT_EQ(peer.Ask("dump"), "hex " + ones);
  }
  keep.reset();
  EXPECT_EQ(ObjectsNamed(name).size(), 1u) << "the kept memory goes with the last keeper";
  EXPECT_EQ(peer.Ask("drop-sections"), "ok");
  EXPECT_TRUE(ObjectsNamed(name).empty());
  // Nobody keeps: a section let go of goes at once.
  SharedSection::CreateReusableInstance(kept, kSize, fill(4));
  EXPECT_TRUE(ObjectsNamed(name).empty());
}

TEST(IpcMutexTest, RecursiveForItsOwnerAndRefusedToOthers) {
  auto m = qvipc::IpcMutex::CreateInstance(UniqueName("mutex"));
  m->Lock();
  m->Lock();
  m->Release();
  std::thread([&] {
    try {
      m->Release();
      ADD_FAILURE() << "released by a thread that does not own it";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(),
                   "[IpcMutex::Release] releasing mutex which is not owned by the thread.");
    }
  }).join();
  m->Release();
  EXPECT_THROW(m->Release(), std::logic_error);
}

TEST(IpcMutexTest, AbandonedMutexFailsOnceAndIsGivenBack) {
  const std::string name = UniqueName("mutex");
  auto m = qvipc::IpcMutex::CreateInstance(name);
  std::thread([&] { m->Lock(); }).join();  // ends owning it
  try {
    m->Lock();
    FAIL() << "an abandoned mutex was taken over silently";
  } catch (const qvipc::Exception& e) {
    EXPECT_EQ(e.GetKind(), 0);
    EXPECT_STREQ(e.what(), "[IpcMutex::IpcMutex] failed to acquire mutex. ");
  }
  // Nobody owns it afterwards: another thread of any process can take it.
  std::thread([&] {
    m->Lock();
    m->Release();
  }).join();

  // The same when the owner is another process that is killed.
  Peer peer;
  ASSERT_EQ(peer.Ask("mutex " + name), "ok");
  ASSERT_EQ(peer.Ask("lock"), "locked");
  auto blocked = std::async(std::launch::async, [&] {
    try {
      m->Lock();
      m->Release();
      return std::string("taken");
    } catch (const qvipc::Exception& e) {
      return std::string(e.what());
    }
  });
  peer.Send("crash");
  peer.Wait();
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "[IpcMutex::IpcMutex] failed to acquire mutex. ");
  m->Lock();
  m->Release();
}

TEST(IpcMutexTest, ExcludesOtherThreadsAndProcesses) {
  // Unlocked read-modify-write steps of a shared counter lose no update under the mutex.
  const std::string name = UniqueName("mutex"), counter_name = UniqueName("counter");
  auto m = qvipc::IpcMutex::CreateInstance(name);
  auto counter = SharedSection::CreateInstance(counter_name, 4);
  constexpr int kSteps = 3000;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.emplace_back(new Peer);
    ASSERT_EQ(peers.back()->Ask("mutex " + name), "ok");
  }
  for (auto& p : peers) p->Send("count " + counter_name + " " + std::to_string(kSteps));
  for (int i = 0; i < kSteps; ++i) {
    qvipc::ScopedLock lock(m);
    int32_t v;
    std::memcpy(&v, counter->GetPt(), 4);
    ++v;
    std::memcpy(counter->GetPt(), &v, 4);
  }
  for (auto& p : peers) EXPECT_EQ(p->Read(), "ok");
  int32_t total;
  std::memcpy(&total, counter->GetPt(), 4);
  EXPECT_EQ(total, 3 * kSteps);
}

TEST(ConditionTest, NotifyWithoutWaitersReleasesNothingAndReopensTheGate) {
  const std::string name = UniqueName("cond");
  auto c = qvipc::Condition::CreateInstance(name);
  c->NotifyOne();
  c->NotifyAll();
  // The gate is open: entering does not block, and the waiter is counted.
  c->EnterWait();
  EXPECT_EQ(CounterOf(name + "_blockedCount"), 1);
  EXPECT_EQ(CounterOf(name + "_waitingCount"), 0);
  c->NotifyOne();
  c->DoWait();  // the notify above was meant for it: returns at once
  EXPECT_EQ(CounterOf(name + "_blockedCount"), 0);
  EXPECT_EQ(CounterOf(name + "_waitingCount"), 0);
}

TEST(ConditionTest, NotifyAllReleasesEveryBlockedWaiterAndHoldsNewOnesAtTheGate) {
  const std::string name = UniqueName("cond");
  auto c = qvipc::Condition::CreateInstance(name);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      auto mine = qvipc::Condition::CreateInstance(name);
      mine->EnterWait();
      mine->DoWait();
      ++woken;
    });
  }
  ASSERT_TRUE(Eventually([&] { return CounterOf(name + "_blockedCount") == 3; }));
  c->NotifyAll();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(CounterOf(name + "_blockedCount"), 0);
  EXPECT_EQ(CounterOf(name + "_waitingCount"), 0);
  // The last leaver reopened the gate.
  c->EnterWait();
  EXPECT_EQ(CounterOf(name + "_blockedCount"), 1);
  c->NotifyOne();
  c->DoWait();
}

TEST(CleanupTest, NamesGoWithTheirLastHolder) {
  const std::string name = UniqueName("gone");
  {
    auto s = SharedSection::CreateInstance(name + "_s", 8);
    auto m = qvipc::IpcMutex::CreateInstance(name + "_m");
    auto c = qvipc::Condition::CreateInstance(name + "_c");
    EXPECT_FALSE(ObjectsNamed(name).empty());
  }
  EXPECT_TRUE(ObjectsNamed(name).empty());
}

// Blocks kept for reuse are left alone while their process lives and removed once it is gone.
TEST(CleanupTest, KeptBlocksGoWithTheirProcess) {
  const std::string prefix = UniqueName("keep");
  std::optional<qvipc::KeepReusableSections> keep;
  keep.emplace();
  SharedSection::CreateReusableInstance(prefix + "_mine", 4096,
                                        [](uint8_t* data) { std::memset(data, 5, 4096); });
  {
    Peer peer;
    ASSERT_EQ(peer.Ask("reusable " + prefix + "_theirs 4096 6"), "ok");
    ASSERT_EQ(ObjectsNamed(prefix).size(), 2u);
    EXPECT_EQ(qvipc::RemoveAbandonedObjects(prefix), 0) << "both makers live";
    peer.Kill();
  }
  EXPECT_EQ(qvipc::RemoveAbandonedObjects(prefix), 1);
  const auto left = ObjectsNamed(prefix);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(prefix + "_mine.new." + std::to_string(getpid()) + "."),
            std::string::npos);
  keep.reset();
  EXPECT_TRUE(ObjectsNamed(prefix).empty());
}

TEST(CleanupTest, LeftoversOfKilledProcessesAreRemovedButObjectsInUseStay) {
  const std::string prefix = UniqueName("left");
  pid_t dead = 0;
  {
    Peer peer;
    ASSERT_EQ(peer.Ask("queue " + prefix + "_dead 1"), "ok");
    ASSERT_EQ(peer.Ask("mutex " + prefix + "_deadmutex"), "ok");
    dead = peer.pid();
    peer.Kill();
  }
  // Objects half made: by this live process (kept), by the killed one (removed).
  const std::string folder = "/dev/shm/tv3-" + std::to_string(geteuid()) + "-";
  for (pid_t maker : {getpid(), dead}) {
    const std::string path = folder + prefix + "_x.new." + std::to_string(maker) + ".0";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto in_use = SharedSection::CreateInstance(prefix + "_alive", 4);
  const size_t left = ObjectsNamed(prefix).size();
  ASSERT_GT(left, 4u) << "a killed sole holder leaves its objects";
  EXPECT_EQ(qvipc::RemoveAbandonedObjects(prefix), int(left) - 2);
  const std::string mine = "tv3-" + std::to_string(geteuid()) + "-" + prefix;
  auto kept = ObjectsNamed(prefix);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{mine + "_alive",
                                            mine + "_x.new." + std::to_string(getpid()) + ".0"}));
  in_use.reset();
  unlink(("/dev/shm/" + mine + "_x.new." + std::to_string(getpid()) + ".0").c_str());
  EXPECT_TRUE(ObjectsNamed(prefix).empty());
}
