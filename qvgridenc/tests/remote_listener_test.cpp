// Remote encoders joining the processor pool over loopback.
#include "qvgridenc/remote_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qvnet2/auth.h"
#include "qvnet2/framing.h"

using namespace qvgridenc::detail;

namespace {

// Runs the admission handshake of the encoder pool over real loopback sockets, from both of its
// ends. The pool sends its identity first, the peer answers with its own, a challenge over the
// shared secret follows, and the peer sends its name last. Three tests use the real listener, two
// of them against well-behaved and badly behaved peers; the last one puts a hand-written pool in
// front of the real connecting function. Admitted names reach the test thread through a
// mutex-guarded collector that the listener's callback fills.
class Joined {
 public:
  void Add(const std::string& name, qvnet2::ConnectionPtr c) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    connections_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep, so an Add that came earlier is not missed.
    // After 60 s the names so far are returned, and a missing encoder shows up as a failed
    // comparison in the caller instead of a hang.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return names_.size() >= n; });
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<qvnet2::ConnectionPtr> connections_;
};

}  // namespace

TEST(RemoteEncoderListener, AdmitsOnlyEncodersThatSpeakTheProtocolAndKnowTheSecret) {
  // Declared before the pool, so it is destroyed after it: the callback holds a reference to it.
  Joined joined;
  RemoteEncoderListener pool(
      0, "pool-secret", "127.0.0.1", 0,
      [&](const std::string& n, qvnet2::ConnectionPtr c) { joined.Add(n, std::move(c)); });
  // Short, so that the silent peer is dropped soon. The reads in expect_dropped allow 60 s, so
  // running into their timeout means the pool did not close.
  pool.SetTimeout(2000);
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;

  // Stops right after the pool's identity, so each case decides what the first answer is.
  auto raw = [&] {
    qvnet2::ErrorChecker l;
    auto c =
        qvnet2::ActiveConnector::CreateInstance(l)->Connect("127.0.0.1", pool.GetPort(), 10000, l);
    EXPECT_TRUE(c) << l.GetMessage();
    EXPECT_EQ(qvnet2::DeserializeString(*c, 10000, l), PoolIdentity(0));
    return c;
  };
  // Each bad peer must end with its connection closed by the pool.
  auto expect_dropped = [](qvnet2::Connection& c) {
    qvnet2::ErrorChecker l;
    char byte;
    int32_t n = 0;
    // The pool may still have sent a challenge, which is read and thrown away. The loop ends on 0,
    // an orderly close, or on an error; a reset counts as dropped too, a timeout does not.
    while ((n = c.Read(&byte, 1, 60000, l)) > 0) {
    }
    EXPECT_TRUE(n == 0 || l.GetLastErrorCode() != qvnet2::kErrorTimeout) << l.GetMessage();
  };
  struct Case {
    const char* name;
    std::function<void(qvnet2::Connection&)> act;
  } cases[] = {
      {"other identity",
       [](qvnet2::Connection& c) {
         qvnet2::ErrorChecker l;
         qvnet2::SerializeString(c, PoolIdentity(1), 1000, l);
       }},
      {"4 GiB answer",
       [](qvnet2::Connection& c) {
         qvnet2::ErrorChecker l;
         // Just the length goes out and no text follows it, so the pool can act on nothing but the
         // length or its time limit.
         qvnet2::SerializeLength(c, 0xFFFFFFFFu, 1000, l);
       }},
      {"wrong secret",
       [](qvnet2::Connection& c) {
         qvnet2::ErrorChecker l;
         qvnet2::SerializeString(c, PoolIdentity(0), 1000, l);
         EXPECT_FALSE(qvnet2::AnswerChallenge(c, c, "guess", kPoolPurpose, 10000, l));
       }},
      {"name with a line break",
       [](qvnet2::Connection& c) {
         qvnet2::ErrorChecker l;
         qvnet2::SerializeString(c, PoolIdentity(0), 1000, l);
         // The secret is right here, so the refusal that follows can only concern the name.
         EXPECT_TRUE(qvnet2::AnswerChallenge(c, c, "pool-secret", kPoolPurpose, 10000, l));
         qvnet2::SerializeString(c, "a\nb", 1000, l);
       }},
      {"silent peer", [](qvnet2::Connection&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = raw();
    c.act(*conn);
    expect_dropped(*conn);
  }

  qvnet2::ErrorChecker l;
  auto good =
      ConnectToProcessorPool("127.0.0.1", pool.GetPort(), 0, "pool-secret", "Remote-1", 10000, l);
  ASSERT_TRUE(good) << l.GetMessage();
  // The comparison covers the whole list, so it also shows that none of the five bad peers above
  // reached the callback.
  EXPECT_EQ(joined.WaitFor(1), std::vector<std::string>{"Remote-1"});

  qvnet2::ErrorChecker wrong_kind;
  // The secret is right but the identity is 1 where the pool has 0, and the connecting side
  // reports that as an authentication error.
  EXPECT_FALSE(ConnectToProcessorPool("127.0.0.1", pool.GetPort(), 1, "pool-secret", "Remote-2",
                                      10000, wrong_kind));
  EXPECT_EQ(wrong_kind.GetLastErrorCode(), qvnet2::kErrorAuth);
  pool.Stop();
}

TEST(RemoteEncoderListener, NothingListensWithoutASecret) {
  RemoteEncoderListener pool(0, "", "127.0.0.1", 0,
                             [](const std::string&, qvnet2::ConnectionPtr) {});
  std::string error;
  EXPECT_FALSE(pool.Start(&error));
  EXPECT_NE(error.find("no shared secret"), std::string::npos);
  EXPECT_THROW(PoolIdentity(2), std::logic_error);
}

// A peer that trickles its identity a byte at a time, and two that say nothing, hold no
// admission past the pool's limit and keep no good encoder waiting.
TEST(RemoteEncoderListener, SlowAndSilentPeersHoldNoAdmissionPastItsLimit) {
  Joined joined;
  RemoteEncoderListener pool(
      0, "pool-secret", "127.0.0.1", 0,
      [&](const std::string& n, qvnet2::ConnectionPtr c) { joined.Add(n, std::move(c)); });
  pool.SetTimeout(1000);
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  auto dial = [&] {
    qvnet2::ErrorChecker l;
    return qvnet2::ActiveConnector::CreateInstance(l)->Connect("127.0.0.1", pool.GetPort(), 5000,
                                                               l);
  };
  auto drip = dial();
  ASSERT_TRUE(drip);
  std::atomic<bool> dripping{true};
  std::atomic<double> dropped_after{-1};
  // A byte every 200 ms keeps each single wait well below the 1000 ms limit, so only a limit on
  // the admission as a whole can end this peer.
  std::thread dripper([&] {
    const auto start = std::chrono::steady_clock::now();
    qvnet2::ErrorChecker l;
    char block[qvnet2::kBlockSize] = {};
    for (size_t i = 0; dripping && i < sizeof block; ++i) {
      // TCP may accept one more write after the other end has closed and report the failure on the
      // next, which is why the upper bound below is as wide as 3 s.
      if (drip->Write(&block[i], 1, 1000, l) <= 0 || l.HasError()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    dropped_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  auto silent1 = dial(), silent2 = dial();
  const auto start = std::chrono::steady_clock::now();
  qvnet2::ErrorChecker l;
  auto good =
      ConnectToProcessorPool("127.0.0.1", pool.GetPort(), 0, "pool-secret", "Remote-1", 5000, l);
  ASSERT_TRUE(good) << l.GetMessage();
  EXPECT_EQ(joined.WaitFor(1), std::vector<std::string>{"Remote-1"});
  // 0.8 s is less than the 1 s limit, so the good encoder cannot have waited for a slow peer to
  // time out first.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.8);
  // The silent ones are closed at the limit, as the trickling one is.
  for (auto* c : {&silent1, &silent2}) {
    qvnet2::ErrorChecker rl;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qvnet2::DeserializeString(**c, 5000, rl), PoolIdentity(0));
    char byte;
    while ((*c)->Read(&byte, 1, 5000, rl) > 0) {
    }
    EXPECT_NE(rl.GetLastErrorCode(), qvnet2::kErrorTimeout) << rl.GetMessage();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  }
  dripping = false;
  // The join has to come before dropped_after is read; its initial -1 would fail the lower bound.
  dripper.join();
  EXPECT_GT(dropped_after.load(), 0.5);
  EXPECT_LT(dropped_after.load(), 3.0);
  pool.Stop();
}

// A pool that takes any answer but does not know the secret gets no encoder.
TEST(RemoteEncoderListener, AnEncoderDoesNotJoinAPoolThatCannotProveTheSecret) {
  auto init = qvnet2::Initializer::TryCreateInstance();
  qvnet2::ErrorChecker l;
  auto acceptor = qvnet2::PassiveConnector::CreateInstance(0, l);
  acceptor->Listen(l);
  // Still before the thread starts, so a fatal assertion can return without leaving a joinable
  // thread behind.
  ASSERT_FALSE(l.HasError()) << l.GetMessage();
  std::atomic<bool> named{false};
  std::thread fake([&] {
    qvnet2::ErrorChecker fl;
    auto c = acceptor->Accept(5000, fl);
    if (!c) return;
    qvnet2::SerializeString(*c, PoolIdentity(0), 1000, fl);
    // The answer is read and ignored, and so is the reply to the nonce below: this pool says OK to
    // everything.
    qvnet2::DeserializeString(*c, 5000, fl, kMaxPoolText);
    qvnet2::WriteLine(*c, "CHALLENGE " + qvnet2::MakeNonce(), 1000, fl);
    qvnet2::ReadLine(*c, 256, 5000, 5000, fl);
    qvnet2::WriteLine(*c, "100 OK", 1000, fl);
    // Becomes true only if the encoder goes on to send its name, which it must not do before the
    // pool has proved the secret.
    named = !qvnet2::DeserializeString(*c, 2000, fl, kMaxPoolText).empty();
  });
  qvnet2::ErrorChecker el;
  EXPECT_FALSE(ConnectToProcessorPool("127.0.0.1", acceptor->GetPort(), 0, "pool-secret",
                                      "Remote-1", 5000, el));
  EXPECT_EQ(el.GetLastErrorCode(), qvnet2::kErrorAuth) << el.GetMessage();
  fake.join();
  EXPECT_FALSE(named.load());
}
