// The shared-memory queue and the outproc channel, across threads and processes.
#include "qvipc/queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>

#include "peer_process.h"
#include "qvipc/exception.h"
#include "qvipc/outproc_channel.h"
#include "qvipc/shared_section.h"

using namespace qvipctest;
using Queue = qvipc::Queue<int64_t>;

namespace {

int32_t Shared32(const std::string& name) {
  auto s = qvipc::SharedSection::OpenInstance(name, qvipc::SharedSection::READ);
  int32_t v;
  std::memcpy(&v, s->GetPt(), 4);
  return v;
}

// Whether a thread or process is blocked in the queue's Pop (or Push).
bool PopBlocked(const std::string& queue) {
  return Shared32(queue + "_waitForElementCondition_blockedCount") > 0;
}
bool PushBlocked(const std::string& queue) {
  return Shared32(queue + "_waitForSlotCondition_blockedCount") > 0;
}

}  // namespace

TEST(QueueTest, KeepsOrderAcrossTheRingAndItsSharedLayout) {
  const std::string name = UniqueName("q");
  Queue q(name, 3);
  int64_t v = 0;
  for (int64_t round = 0; round < 4; ++round) {
    ASSERT_TRUE(q.Push(round * 10 + 1));
    ASSERT_TRUE(q.Push(-(round * 10 + 2)));
    ASSERT_TRUE(q.Pop(v));
    EXPECT_EQ(v, round * 10 + 1);
    ASSERT_TRUE(q.Pop(v));
    EXPECT_EQ(v, -(round * 10 + 2));
  }
  // Eight elements went through a ring of three: positions wrapped to 8 mod 3.
  EXPECT_EQ(Shared32(name + "_readPos"), 2);
  EXPECT_EQ(Shared32(name + "_writePos"), 2);
  EXPECT_EQ(Shared32(name + "_elementCount"), 0);
  ASSERT_TRUE(q.Push(0x0102030405060708));
  auto area = qvipc::SharedSection::OpenInstance(name + "_dataarea", qvipc::SharedSection::READ);
  ASSERT_EQ(area->GetSize(), 24u);
  const uint8_t low_first[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(area->GetPt() + 16, low_first, 8));
  EXPECT_THROW(Queue(UniqueName("q"), 0), std::invalid_argument);
}

TEST(QueueTest, ProcessesRacingToCreateOneQueueShareIt) {
  for (int round = 0; round < 3; ++round) {
    const std::string name = UniqueName("race");
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) peers.emplace_back(new Peer);
    for (auto& p : peers) p->Send("queue " + name + " 8");
    for (auto& p : peers) ASSERT_EQ(p->Read(), "ok");
    for (size_t i = 0; i < peers.size(); ++i)
      ASSERT_EQ(peers[i]->Ask("push " + std::to_string(100 + i)), "push 1");
    // A late joiner sees what the racers stored.
    Queue q(name, 8);
    std::set<int64_t> got;
    int64_t v;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(q.Pop(v));
      got.insert(v);
    }
    EXPECT_EQ(got, (std::set<int64_t>{100, 101, 102, 103}));
    EXPECT_EQ(Shared32(name + "_elementCount"), 0);
  }
}

TEST(QueueTest, BlockedPeersWaitForTheOtherProcess) {
  const std::string name = UniqueName("q");
  Queue q(name, 1);
  Peer peer;
  ASSERT_EQ(peer.Ask("queue " + name + " 1"), "ok");
  // An empty queue holds the peer's Pop until this process pushes.
  peer.Send("pop");
  ASSERT_TRUE(Eventually([&] { return PopBlocked(name); }));
  ASSERT_TRUE(q.Push(-5));
  EXPECT_EQ(peer.Read(), "pop 1 -5");
  // A full queue holds the peer's Push until this process pops.
  ASSERT_TRUE(q.Push(1));
  peer.Send("push 2");
  ASSERT_TRUE(Eventually([&] { return PushBlocked(name); }));
  int64_t v;
  ASSERT_TRUE(q.Pop(v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(peer.Read(), "push 1");
  ASSERT_TRUE(q.Pop(v));
  EXPECT_EQ(v, 2);
}

TEST(QueueTest, DeactivateReleasesBlockedPeersInEveryProcess) {
  const std::string empty = UniqueName("empty"), full = UniqueName("full");
  Queue e(empty, 1), f(full, 1);
  ASSERT_TRUE(f.Push(9));
  Peer consumer, producer;
  ASSERT_EQ(consumer.Ask("queue " + empty + " 1"), "ok");
  ASSERT_EQ(producer.Ask("queue " + full + " 1"), "ok");
  consumer.Send("pop");
  producer.Send("push 10");
  // A thread of this process blocks on the empty queue too.
  auto local = std::async(std::launch::async, [&] {
    Queue mine(empty, 1);
    int64_t v = 77;
    bool ok = mine.Pop(v);
    return std::make_pair(ok, v);
  });
  ASSERT_TRUE(
      Eventually([&] { return Shared32(empty + "_waitForElementCondition_blockedCount") == 2; }));
  ASSERT_TRUE(Eventually([&] { return PushBlocked(full); }));
  e.Deactivate();
  f.Deactivate();
  EXPECT_EQ(consumer.Read(), "pop 0");
  EXPECT_EQ(producer.Read(), "push 0");
  ASSERT_EQ(local.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(local.get(), std::make_pair(false, int64_t(77)));
  // Dead for good, in every process, at once.
  EXPECT_EQ(consumer.Ask("push 1"), "push 0");
  int64_t v;
  EXPECT_FALSE(f.Pop(v));
  EXPECT_FALSE(e.Push(1));
}

TEST(OutprocChannelTest, ChannelNameCarriesTheProcessStartTime) {
  const std::string mine = qvgridenc::detail::OutprocChannelName(getpid());
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "GRID_OUTPROC_CHANNEL_0x%08x_", unsigned(getpid()));
  ASSERT_EQ(mine.compare(0, strlen(prefix), prefix), 0) << mine;
  EXPECT_GT(mine.size(), strlen(prefix));
  // Another process has its own start time; an ended one has no channel name at all.
  Peer peer;
  const pid_t pid = peer.pid();
  const std::string theirs = qvgridenc::detail::OutprocChannelName(pid);
  EXPECT_FALSE(theirs.empty());
  EXPECT_EQ(qvgridenc::detail::OutprocChannelName(pid), theirs);
  peer.Kill();
  EXPECT_EQ(qvgridenc::detail::OutprocChannelName(pid), "");
  EXPECT_EQ(qvgridenc::detail::OutprocChannelName(0), "");
}

TEST(OutprocChannelTest, WordsAlternateAndTheChannelEndReleasesThePeer) {
  const std::string channel = UniqueName("chan");
  const std::string to_worker = "CTRL_TO_OUTPROC_QUEUE_" + channel;
  auto ctrl = qvgridenc::detail::CreateOutprocChannel(channel);
  EXPECT_EQ(ctrl->GetName(), channel);
  Peer worker;
  ASSERT_EQ(worker.Ask("queue " + to_worker + " 1"), "ok");
  bool ok = false;
  EXPECT_TRUE(ctrl->Send(int64_t(-2), ok));
  EXPECT_TRUE(ok);
  // The second word waits until the worker has taken the first.
  auto second = std::async(std::launch::async, [&] {
    bool sent = false;
    ctrl->Send(12, sent);
    return sent;
  });
  ASSERT_TRUE(Eventually([&] { return PushBlocked(to_worker); }));
  EXPECT_EQ(worker.Ask("pop"), "pop 1 -2");
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(worker.Ask("pop"), "pop 1 12");
  // A worker blocked in Pop is released when the controller's channel goes.
  worker.Send("pop");
  ASSERT_TRUE(Eventually([&] { return PopBlocked(to_worker); }));
  ctrl.reset();
  EXPECT_EQ(worker.Read(), "pop 0");
  EXPECT_EQ(worker.Ask("exit"), "bye");
  worker.Wait();
  EXPECT_TRUE(ObjectsNamed(channel).empty());
}

TEST(OutprocChannelTest, ReceiveOnADeactivatedChannelFailsAtOnce) {
  const std::string channel = UniqueName("chan");
  qvgridenc::detail::OutprocChannel ctrl(channel);
  qvgridenc::detail::OutprocWorkerChannel worker(channel);
  ASSERT_TRUE(worker.Reply(0));
  bool ok = false;
  EXPECT_EQ(ctrl.Receive(ok), 0);
  EXPECT_TRUE(ok);
  worker.Deactivate();
  EXPECT_EQ(ctrl.Receive(ok), -1);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ctrl.Send(1, ok));
  EXPECT_FALSE(ok);
}

TEST(OutprocChannelTest, NothingIsLeftWhenAPeerIsKilled) {
  const std::string channel = UniqueName("chan");
  {
    auto ctrl = qvgridenc::detail::CreateOutprocChannel(channel);
    Peer worker;
    ASSERT_EQ(worker.Ask("queue CTRL_TO_OUTPROC_QUEUE_" + channel + " 1"), "ok");
    worker.Send("pop");
    ASSERT_TRUE(Eventually([&] { return PopBlocked("CTRL_TO_OUTPROC_QUEUE_" + channel); }));
    worker.Kill();
    // The watcher of the worker ends the channel; nothing blocks on what the dead peer left.
    ctrl->Deactivate();
    bool ok = true;
    EXPECT_EQ(ctrl->Receive(ok), -1);
    EXPECT_FALSE(ok);
  }
  EXPECT_TRUE(ObjectsNamed(channel).empty());

  // And when the controller is the one killed, the worker's side cleans up.
  const std::string other = UniqueName("chan");
  {
    Peer ctrl_peer;
    ASSERT_EQ(ctrl_peer.Ask("queue OUTPROC_TO_CTRL_QUEUE_" + other + " 1"), "ok");
    ASSERT_EQ(ctrl_peer.Ask("push 3"), "push 1");
    qvgridenc::detail::OutprocWorkerChannel worker(other);
    ctrl_peer.Kill();
  }
  EXPECT_TRUE(ObjectsNamed(other).empty());
}

TEST(QueueTest, WaiterWhoseRelockFindsAnAbandonedMutexFailsCleanly) {
  const std::string name = UniqueName("q");
  Queue q(name, 1);
  auto waiter = std::async(std::launch::async, [&] {
    int64_t v = 0;
    try {
      return std::string(q.Pop(v) ? "popped" : "ended");
    } catch (const qvipc::Exception& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(Eventually([&] { return PopBlocked(name); }));
  // Another process takes the queue mutex and is killed holding it while the waiter is woken.
  Peer peer;
  ASSERT_EQ(peer.Ask("mutex " + name + "_mutex"), "ok");
  ASSERT_EQ(peer.Ask("lock"), "locked");
  qvipc::Condition::CreateInstance(name + "_waitForElementCondition")->NotifyOne();
  peer.Kill();
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "[IpcMutex::IpcMutex] failed to acquire mutex. ");
  // The mutex was given back: the queue goes on working.
  EXPECT_TRUE(q.Push(4));
  int64_t v = 0;
  EXPECT_TRUE(q.Pop(v));
  EXPECT_EQ(v, 4);
}
