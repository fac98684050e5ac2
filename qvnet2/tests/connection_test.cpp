// Connections over loopback with real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvnet2/framing.h"
#include "qvnet2/net.h"
#include "qvstream/media_unit.h"

using namespace qvnet2;

namespace {

// Gives each test a connected loopback pair: client_ is the end that connected, server_ the end
// the acceptor handed out. The fatal assertions in SetUp matter because gtest then skips the test
// body, which uses both pointers without checking them.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the first socket call. As the first member declared it is also destroyed last,
    // after both connections and the acceptor.
    init_ = Initializer::TryCreateInstance();
    ErrorChecker l;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; GetPort then
    // supplies the real number.
    acceptor_ = PassiveConnector::CreateInstance(0, l);
    acceptor_->Listen(l);
    ASSERT_FALSE(l.HasError()) << l.GetMessage();
    // One thread is enough here: the listening socket queues the finished handshake, so Connect
    // can return before Accept is called.
    client_ =
        ActiveConnector::CreateInstance(l)->Connect("127.0.0.1", acceptor_->GetPort(), 10000, l);
    ASSERT_TRUE(client_) << l.GetMessage();
    server_ = acceptor_->Accept(10000, l);
    ASSERT_TRUE(server_) << l.GetMessage();
    ASSERT_FALSE(l.HasError()) << l.GetMessage();
  }
  std::shared_ptr<Initializer> init_;
  std::shared_ptr<PassiveConnector> acceptor_;
  ConnectionPtr client_, server_;
};

}  // namespace

TEST_F(Pair, ListenerIsOnLoopbackAndStringsTravel) {
  EXPECT_EQ(server_->GetPeerAddress(), "127.0.0.1");
  ErrorChecker l;
  // Both strings are sent before either is read. That works on one thread because the socket
  // buffers hold these few kilobytes.
  SerializeString(*client_, std::string(3000, 'q'), 10000, l);
  SerializeString(*client_, "hello", 10000, l);
  EXPECT_EQ(DeserializeString(*server_, 10000, l), std::string(3000, 'q'));
  EXPECT_EQ(DeserializeString(*server_, 10000, l), "hello");
  EXPECT_FALSE(l.HasError()) << l.GetMessage();
}

TEST_F(Pair, SilentPeerTimesOut) {
  ErrorChecker l;
  char c;
  EXPECT_EQ(server_->Read(&c, 1, 200, l), -1);
  EXPECT_EQ(l.GetLastErrorCode(), kErrorTimeout);
  EXPECT_EQ(l.GetMessage(), "[Connection::Read] timeout after 200 ms. WSAError: 0");
}

TEST_F(Pair, CloseInterruptsAWaitingReadAndEveryLaterOne) {
  ErrorChecker in_thread;
  int32_t result = 0;
  // The lambda writes result and in_thread by reference; they may be read only after join.
  std::thread reader([&] {
    char c;
    result = server_->Read(&c, 1, -1, in_thread);
  });
  // Close may run before or after the reader has entered Read. Both orders must give the same
  // result, as the second Read below on the closed connection confirms.
  server_->Close();
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(in_thread.GetLastErrorCode(), kErrorInterrupted);
  ErrorChecker later;
  char c;
  EXPECT_EQ(server_->Read(&c, 1, -1, later), -1);
  EXPECT_EQ(later.GetLastErrorCode(), kErrorInterrupted);
  EXPECT_EQ(server_->GetPeerAddress(), "");
}

TEST_F(Pair, HugeLengthIsCutOffBeforeAllocation) {
  // The unnamed elements are zero, so this is a full block announcing 4294967295 bytes. No payload
  // follows: a reader that believed the length would wait for data and not report kErrorLimit.
  const uint8_t header[kBlockSize] = {0xFF, 0xFF, 0xFF, 0xFF};
  ErrorChecker l;
  SerializeBuffer(*client_, header, kBlockSize, 10000, l);
  EXPECT_EQ(DeserializeString(*server_, 10000, l), "");
  EXPECT_EQ(l.GetLastErrorCode(), kErrorLimit);
}

TEST_F(Pair, NeverEndingLineIsCutOffAtItsCap) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(512, 'a');
    ErrorChecker w;
    while (!stop && !w.HasError()) client_->Write(chunk.data(), chunk.size(), 10000, w);
  });
  ErrorChecker l;
  // Eight chunks of 512 bytes already fill the cap of 4096, and no newline is ever among them.
  EXPECT_EQ(ReadLine(*server_, 4096, 10000, 60000, l), "");
  EXPECT_EQ(l.GetLastErrorCode(), kErrorLimit);
  // The flag alone may not end the thread: with nobody reading, it can sit in a Write on full
  // buffers. Closing both ends breaks that wait so that join returns.
  stop = true;
  server_->Close();
  client_->Close();
  flood.join();
}

TEST_F(Pair, SlowLineRunsOutOfItsTotalTime) {
  ErrorChecker l;
  const char part = 'x';
  // One byte does arrive, so the line has begun. The 300 ms total then runs out long before the
  // 10000 ms allowed for a single read.
  client_->Write(&part, 1, 1000, l);
  // No newline ever comes: the line ends with a time-out, not a hang.
  EXPECT_EQ(ReadLine(*server_, 4096, 10000, 300, l), "");
  EXPECT_EQ(l.GetLastErrorCode(), kErrorTimeout);
}

TEST_F(Pair, ScatterReadFillsBuffersInOrder) {
  ErrorChecker l;
  const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The writes split the data 5 and 7, the buffers split it 4 and 8. Byte 5 of the first write
  // therefore belongs at c[0], and the second write continues at c[1].
  client_->Write(data, 5, 1000, l);
  client_->Write(data + 5, 7, 1000, l);
  uint8_t a[4] = {}, c[8] = {};
  // The empty entry with a null pointer must be passed over without ending the read or shifting
  // the bytes for c.
  server_->ScatterRead({{a, 4}, {nullptr, 0}, {c, 8}}, 10000, l);
  ASSERT_FALSE(l.HasError()) << l.GetMessage();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], i + 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c[i], i + 5);
}

TEST_F(Pair, ScatterReadReportsAPeerThatClosesEarly) {
  ErrorChecker l;
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  client_->Write(data, 6, 1000, l);
  // Ends the stream after six of the twelve bytes asked for, so the reader sees an end and not a
  // time-out.
  client_->ShutdownSend();
  uint8_t a[4] = {}, c[8] = {};
  server_->ScatterRead({{a, 4}, {nullptr, 0}, {c, 8}}, 10000, l);
  EXPECT_EQ(l.GetLastErrorCode(), kErrorInterrupted);
  // What came before the end stays in the buffers despite the error: four bytes in a, two in c,
  // and c[2] still holds its initial zero.
  EXPECT_EQ(a[3], 4);
  EXPECT_EQ(c[0], 5);
  EXPECT_EQ(c[1], 6);
  EXPECT_EQ(c[2], 0);
}

TEST_F(Pair, GatherWriteSendsMoreUnitsThanOneSystemCallTakes) {
  std::vector<qvstream::ContinuousBufferUnitPtr> units;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 2500; ++i) {
    // Sizes run from 1 to 7 in turn, so unit borders fall at uneven offsets. The total is 357 x 28
    // + 1 = 9997 bytes.
    auto u = boost::intrusive_ptr<qvstream::detail::StreamUnit>(
        new qvstream::detail::StreamUnit(static_cast<uint32_t>(1 + i % 7)));
    for (uint32_t k = 0; k < u->GetSize(); ++k) {
      u->GetBuffer()[k] = static_cast<uint8_t>(i + k);
      expected.push_back(static_cast<uint8_t>(i + k));
    }
    units.push_back(u);
  }
  std::vector<uint8_t> got(expected.size());
  ErrorChecker rl;
  // Reads alongside the write so that GatherWrite need not rely on socket buffers holding
  // everything. The thread has its own ErrorChecker because both sides may report at the same
  // time.
  std::thread reader([&] { DeserializeBuffer(*server_, got.data(), got.size(), 10000, rl); });
  ErrorChecker l;
  client_->GatherWrite(units, 10000, l);
  reader.join();
  EXPECT_FALSE(l.HasError()) << l.GetMessage();
  EXPECT_FALSE(rl.HasError()) << rl.GetMessage();
  EXPECT_EQ(got, expected);
}

TEST(Connector, RefusedConnectIsReportedAtOnce) {
  auto init = Initializer::TryCreateInstance();
  ErrorChecker l;
  uint16_t port;
  {
    // A port that was free a moment ago and has no listener now.
    auto probe = PassiveConnector::CreateInstance(0, l);
    port = probe->GetPort();
  }
  // The time-out is ten minutes, so a refusal that went unnoticed would show as a stalled test.
  auto c = ActiveConnector::CreateInstance(l)->Connect("127.0.0.1", port, 600000, l);
  EXPECT_FALSE(c);
  EXPECT_EQ(l.GetLastErrorCode(), kErrorRefused) << l.GetMessage();
}

TEST(Connector, BadAddressTextIsRefused) {
  ErrorChecker l;
  EXPECT_FALSE(ActiveConnector::CreateInstance(l)->Connect("not.an.address", 1, 1000, l));
  EXPECT_EQ(l.GetLastErrorCode(), kErrorBadAddress);
}

TEST(Connector, AcceptEndsOnCancelThenWaitsNormally) {
  auto init = Initializer::TryCreateInstance();
  ErrorChecker l;
  auto acceptor = PassiveConnector::CreateInstance(0, l);
  acceptor->Listen(l);
  // A Cancel with no Accept waiting is remembered: the next Accept ends at once even with -1. That
  // Accept also uses it up, since the one after it runs to its own time-out.
  acceptor->Cancel();
  EXPECT_FALSE(acceptor->Accept(-1, l));
  EXPECT_EQ(l.GetLastErrorCode(), kErrorCancelled);
  ErrorChecker l2;
  EXPECT_FALSE(acceptor->Accept(100, l2));
  EXPECT_EQ(l2.GetLastErrorCode(), kErrorTimeout);
  ErrorChecker l3;
  std::thread connector([&] {
    ErrorChecker lc;
    auto c =
        ActiveConnector::CreateInstance(lc)->Connect("127.0.0.1", acceptor->GetPort(), 10000, lc);
    EXPECT_TRUE(c);
  });
  EXPECT_TRUE(acceptor->Accept(-1, l3));
  EXPECT_FALSE(l3.HasError()) << l3.GetMessage();
  connector.join();
}

TEST(Connector, UnboundListenerFailsToListen) {
  ErrorChecker l;
  // A failed bind still yields an object, so Listen can be called on it. The fresh l2 shows that
  // Listen reports an error of its own.
  auto acceptor = PassiveConnector::CreateInstance(0, l, "999.1.1.1");
  EXPECT_EQ(l.GetLastErrorCode(), kErrorBadAddress);
  ErrorChecker l2;
  acceptor->Listen(l2);
  EXPECT_TRUE(l2.HasError());
}
