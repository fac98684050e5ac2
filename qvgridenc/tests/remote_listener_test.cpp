// Remote encoders joining the processor pool over loopback.
#include "qvgridenc/remote_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qvnet2/auth.h"
#include "qvnet2/framing.h"

using namespace qvgridenc::detail;

namespace {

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
  Joined joined;
  RemoteEncoderListener pool(
      0, "pool-secret", "127.0.0.1", 0,
      [&](const std::string& n, qvnet2::ConnectionPtr c) { joined.Add(n, std::move(c)); });
  pool.SetTimeout(2000);
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;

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
  EXPECT_EQ(joined.WaitFor(1), std::vector<std::string>{"Remote-1"});

  qvnet2::ErrorChecker wrong_kind;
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
