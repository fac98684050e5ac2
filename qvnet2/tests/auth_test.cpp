/*
 * Checks the HMAC and nonce helpers, then runs the challenge handshake over real loopback
 * connections. Each handshake test listens on port 0, dials the port the system chose and accepts
 * on the same thread. The challenging side then runs in a second thread while the main one
 * answers. The cases require proof in both directions: a wrong answer is refused, and so is a
 * challenger that cannot show the secret.
 */
#include "qvnet2/auth.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qvnet2/framing.h"
#include "qvnet2/net.h"

using namespace qvnet2;

TEST(Auth, HmacMatchesTheStandardVector) {
  EXPECT_EQ(HmacHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(MakeNonce().size(), 32u);
  EXPECT_NE(MakeNonce(), MakeNonce());
}

TEST(Auth, ChallengeOverLoopback) {
  struct Case {
    const char* name;
    const char* server_secret;
    const char* client_secret;
    bool ok;
  } cases[] = {{"same secret", "s3cret", "s3cret", true},
               {"other secret", "s3cret", "guess", false},
               {"empty answer key", "s3cret", "", false}};
  auto init = Initializer::TryCreateInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorChecker l;
    auto acceptor = PassiveConnector::CreateInstance(0, l);
    acceptor->Listen(l);
    // The system completes the connection from the listener's queue, so Connect can return before
    // Accept is called on the same thread.
    auto client =
        ActiveConnector::CreateInstance(l)->Connect("127.0.0.1", acceptor->GetPort(), 10000, l);
    auto server = acceptor->Accept(10000, l);
    ASSERT_TRUE(client && server) << l.GetMessage();
    ErrorChecker sl, cl;
    bool server_ok = false;
    // Each side waits for lines from the other, so one thread could not run both. The join comes
    // before server_ok and sl are read.
    std::thread t([&] {
      server_ok = IssueChallenge(*server, *server, c.server_secret, "control", 10000, sl);
    });
    const bool client_ok = AnswerChallenge(*client, *client, c.client_secret, "control", 10000, cl);
    t.join();
    EXPECT_EQ(server_ok, c.ok);
    EXPECT_EQ(client_ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(sl.GetLastErrorCode(), kErrorAuth);
      EXPECT_EQ(cl.GetLastErrorCode(), kErrorAuth) << cl.GetMessage();
    }
  }
}

// A peer that takes any answer but does not know the secret: the connecting side refuses it,
// whatever it replies.
TEST(Auth, APeerThatCannotProveTheSecretIsRefused) {
  auto init = Initializer::TryCreateInstance();
  // The replies carry no proof, a proof of the right length with wrong digits, and a real HMAC
  // made with another secret.
  for (const std::string& reply : std::vector<std::string>{
           "100 OK", "100 OK " + std::string(64, '0'), "100 OK " + HmacHex("guess", "x")}) {
    SCOPED_TRACE(reply);
    ErrorChecker l;
    auto acceptor = PassiveConnector::CreateInstance(0, l);
    acceptor->Listen(l);
    auto client =
        ActiveConnector::CreateInstance(l)->Connect("127.0.0.1", acceptor->GetPort(), 10000, l);
    auto server = acceptor->Accept(10000, l);
    ASSERT_TRUE(client && server) << l.GetMessage();
    std::thread fake([&] {
      ErrorChecker fl;
      WriteLine(*server, "CHALLENGE " + MakeNonce(), 10000, fl);
      ReadLine(*server, 256, 10000, 10000, fl);
      WriteLine(*server, reply, 10000, fl);
    });
    ErrorChecker cl;
    EXPECT_FALSE(AnswerChallenge(*client, *client, "s3cret", "control", 10000, cl));
    EXPECT_EQ(cl.GetLastErrorCode(), kErrorAuth);
    // The text is checked too, because the code alone would not tell this refusal from another
    // authentication error.
    EXPECT_NE(cl.GetMessage().find("could not prove the shared secret"), std::string::npos)
        << cl.GetMessage();
    fake.join();
  }
}
