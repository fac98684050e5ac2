/*
 * Checks the dotted address parser and real datagrams between two sockets on loopback, along with
 * the error codes and messages of failed calls. An ErrorChecker that already holds an error makes
 * the socket factory return null, so the sockets are created before any failure is provoked.
 */
#include <gtest/gtest.h>

#include "qvnet2/net.h"

using namespace qvnet2;

TEST(Udp, DottedAddressCheck) {
  // An empty part counts as 0, and 256 in the last place also comes out as 0. Too few or too many
  // parts, letters and an overlong number are refused.
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"1..2.3", true, 0x01000203},
      {"127.0.0.1", true, 0x7F000001},
      {"1.2.3.256", true, 0x01020300},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1234567890.1.1.1", false, 0},
      {"", false, 0},
      {"a.b.c.d", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 0;
    EXPECT_EQ(ParseDottedAddress(c.text, &v), c.ok);
    // The value is compared only for accepted texts; nothing is required of it after a refusal.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Udp, DatagramsOverLoopback) {
  ErrorChecker l;
  auto receiver = UdpSocket::CreateInstance(l);
  receiver->Bind("127.0.0.1", 0, l);
  auto sender = UdpSocket::CreateInstance(l);
  ASSERT_FALSE(l.HasError()) << l.GetMessage();
  const uint8_t request[2] = {0x01, 7};
  EXPECT_EQ(sender->SendTo(request, 2, "127.0.0.1", receiver->GetPort(), l), 2);
  uint8_t got[2] = {};
  std::string from;
  uint16_t from_port = 0;
  EXPECT_EQ(receiver->ReceiveFrom(got, 2, &from, &from_port, 10000, l), 2);
  EXPECT_EQ(got[1], 7);
  EXPECT_EQ(from, "127.0.0.1");
  // The sender was never bound, so the system chose its port and only a nonzero number can be
  // expected.
  EXPECT_NE(from_port, 0);
  ASSERT_FALSE(l.HasError()) << l.GetMessage();

  // A datagram longer than the buffer is refused, not taken as its first bytes.
  const uint8_t longer[3] = {0x81, 7, 0};
  sender->SendTo(longer, 3, "127.0.0.1", receiver->GetPort(), l);
  // Address and port may be null when the caller does not want them. The refused datagram is used
  // up as well: the next Receive finds nothing and times out.
  EXPECT_EQ(receiver->ReceiveFrom(got, 2, nullptr, nullptr, 10000, l), -1);
  EXPECT_EQ(l.GetLastErrorCode(), kErrorLimit);

  ErrorChecker t;
  EXPECT_EQ(receiver->Receive(got, 2, 100, t), -1);
  EXPECT_EQ(t.GetLastErrorCode(), kErrorTimeout);
  EXPECT_EQ(t.GetMessage(), "[UdpSocket::Receive] timeout. WSAError: 0");
}

TEST(Udp, BadAddressTextsAreRefused) {
  ErrorChecker l;
  auto s = UdpSocket::CreateInstance(l);
  const uint8_t b = 0;
  EXPECT_EQ(s->SendTo(&b, 1, "1.2.3", 34009, l), -1);
  EXPECT_EQ(l.GetLastErrorCode(), kErrorBadAddress);
  EXPECT_EQ(l.GetMessage(), "[UdpSocket::SendTo] ip addres format is invalid: 1.2.3");
}

TEST(Udp, FactoryHonoursAnEarlierFailure) {
  ErrorChecker l;
  l.Report(kErrorOther, "earlier");
  EXPECT_FALSE(UdpSocket::CreateInstance(l));
}
