// The admission gate against peers that hold on: a peer trickling bytes and several that say
// nothing lose their connection at the limit, and a good peer is served meanwhile.
#include "qvnet2/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qvnet2/framing.h"

using namespace qvnet2;
using Clock = std::chrono::steady_clock;

namespace {

struct Loopback {
  std::shared_ptr<Initializer> init = Initializer::TryCreateInstance();
  ErrorChecker l;
  std::shared_ptr<PassiveConnector> acceptor = PassiveConnector::CreateInstance(0, l);
  Loopback() { acceptor->Listen(l); }
  ConnectionPtr Dial() {
    ErrorChecker dl;
    return ActiveConnector::CreateInstance(dl)->Connect("127.0.0.1", acceptor->GetPort(), 5000, dl);
  }
  ConnectionPtr Take() {
    ErrorChecker al;
    return acceptor->Accept(5000, al);
  }
};

TEST(AdmissionGate, SlowAndSilentPeersLoseTheirConnectionAtTheLimitWhileAGoodOneIsServed) {
  Loopback net;
  ASSERT_FALSE(net.l.HasError()) << net.l.GetMessage();
  AdmissionGate gate(4, std::chrono::milliseconds(800));
  std::atomic<int> served{0}, cut{0};
  std::vector<double> cut_after;
  std::mutex m;
  // Each set-up reads one line with a generous limit per byte: only the gate's limit ends it.
  auto set_up = [&](const ConnectionPtr& c, AdmissionGate::Ticket& ticket) {
    const auto start = Clock::now();
    ErrorChecker l;
    const std::string line = ReadLine(*c, 64, 10000, 60000, l);
    if (l.HasError() || !ticket.Finish()) {
      std::lock_guard lock(m);
      cut_after.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ++cut;
      return;
    }
    WriteLine(*c, "welcome " + line, 1000, l);
    ++served;
  };
  // One peer sends a byte every 300 ms, never a whole line; two say nothing.
  auto drip = net.Dial();
  ASSERT_TRUE(gate.Admit(net.Take(), set_up));
  std::atomic<bool> dripping{true};
  // From here on a failed check goes on, so that the dripping thread is always joined.
  std::thread dripper([&] {
    ErrorChecker l;
    while (dripping) {
      const char x = 'x';
      drip->Write(&x, 1, 1000, l);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::vector<ConnectionPtr> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(net.Dial());
    EXPECT_TRUE(gate.Admit(net.Take(), set_up));
  }
  // A good peer is served at once, not after the others.
  auto good = net.Dial();
  const auto start = Clock::now();
  EXPECT_TRUE(gate.Admit(net.Take(), set_up));
  ErrorChecker gl;
  WriteLine(*good, "encoder", 1000, gl);
  EXPECT_EQ(ReadLine(*good, 64, 5000, 5000, gl), "welcome encoder");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
  // The good peer's place is free once its set-up has returned.
  for (int i = 0; i < 500 && served < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Past the most at once a peer is turned away at once.
  auto extra = net.Dial();
  auto w1 = net.Dial();
  EXPECT_TRUE(gate.Admit(net.Take(), set_up));  // fills the four
  EXPECT_FALSE(gate.Admit(net.Take(), set_up));
  for (int i = 0; i < 100 && cut < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dripping = false;
  dripper.join();
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(cut.load(), 4);
  std::lock_guard lock(m);
  for (double s : cut_after) {
    EXPECT_GE(s, 0.7);
    EXPECT_LT(s, 2.0);
  }
}

}  // namespace
