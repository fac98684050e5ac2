// The agent program over loopback: discovery, the shared-secret check, control commands and
// peers that send what they should not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent_spawn.h"
#include "qvgridenc/agent_access.h"
#include "qvnet2/auth.h"
#include "qvnet2/framing.h"
#include "qvnet2/net.h"

// Runs the built agent as a child process and drives it over real sockets, both through the
// controller classes and with raw connections that send broken input. AgentProcess starts the
// program, takes the ports it printed and turns them into the AgentSettings that ScanAgent and
// MakeAgentAccess work from. Port 0 therefore means that the agent never came up, and the tests
// check it before they go on. Three tests use no such process: two call the discovery helpers
// directly, and one plays the agent itself on a thread to test the controller's side.
extern char** environ;

using namespace qvgridenc;

namespace {

// The process id keeps test programs running at the same time from overwriting each other's files;
// within one run the caller must pass a different name for each file.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/gridagent_" + std::to_string(getpid()) + "_" + name;
}

// The stream is a temporary, so the file is flushed and closed before chmod runs. The explicit
// chmod makes the mode exact whatever the umask is, which matters because the agent refuses a
// secret file whose mode is too open.
std::string WriteSecret(const std::string& name, const std::string& secret, mode_t mode = 0600) {
  const std::string path = TempPath(name);
  std::ofstream(path) << secret << "\n";
  chmod(path.c_str(), mode);
  return path;
}

// A running agent; its ports come from the line it prints on start.
class AgentProcess {
 public:
  // SpawnAgent takes the program path from the first element, so it is put in front of the options
  // here. The call returns once the first output line or the end of output is seen, so the ports
  // are final when construction ends.
  explicit AgentProcess(std::vector<std::string> args) {
    args.insert(args.begin(), TV3_GRIDAGENT);
    agenttest::SpawnAgent(std::move(args), pid_, control_port, discovery_port);
  }
  // SIGTERM lets the agent leave its loops and end its own encoders; waiting for it afterwards
  // leaves no child process behind for the next test.
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends no signal, so it returns only when the program ends by itself. Clearing pid_ keeps the
  // destructor from signalling a process id that has already been collected. A death by signal
  // gives -1, which cannot be mistaken for an exit code.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The secret is a parameter so that a test can address a running agent with a wrong or empty
  // one.
  AgentSettings Settings(const std::string& secret) const {
    AgentSettings s;
    s.secret = secret;
    s.scan_address = "127.0.0.1";
    s.discovery_port = discovery_port;
    s.control_port = control_port;
    s.reply_timeout_ms = 2000;
    return s;
  }
  // Both stay 0 when the program ends without printing its port line.
  uint16_t control_port = 0, discovery_port = 0;

 private:
  pid_t pid_ = 0;
};

// Port 0 lets the system pick free ports, so several agents can run side by side. With no --allow
// given, the agent accepts loopback only.
std::vector<std::string> AgentArgs(const std::string& secret_file) {
  return {"--secret-file", secret_file, "--control-port", "0", "--discovery-port", "0",
          "--encoder",     "/bin/true", "--max-encoders", "2"};
}

// Returns -1 when the call succeeds, so a missing failure shows up as a wrong code. Exceptions of
// other types pass through and fail the test.
int32_t NetworkCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const NetworkException& e) {
    return e.GetErrorCode();
  }
  return -1;
}

}  // namespace

TEST(GridAgent, ScanListStartAndSettings) {
  AgentProcess agent(AgentArgs(WriteSecret("ok", "grid-secret")));
  ASSERT_NE(agent.control_port, 0);
  const auto settings = agent.Settings("grid-secret");
  std::vector<AgentAccessPtr> agents;
  ScanAgent(agents, settings);
  ASSERT_EQ(agents.size(), 1u);
  auto& a = *agents[0];
  EXPECT_EQ(a.GetAddress(), "127.0.0.1");
  EXPECT_EQ(a.GetVersion(), "tvgridagent 3.0");

  std::vector<EncoderInfoPtr> list;
  a.GetEncoderList(list, kAgentMpeg);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name, "Remote-1");
  EXPECT_EQ(list[0]->kind, kRemoteProcessorKind);
  EXPECT_FALSE(static_cast<RemoteEncoderInfo&>(*list[0]).zombie);
  a.GetEncoderList(list, kAgentH264);
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(a.GetEncoderList(list, 7), std::logic_error);

  EXPECT_EQ(a.GetMaxEncoders(), 2);
  // Resize appends a third idle encoder, and GET_MAX_ENCODERS answers with the length of that
  // list, so the new count is visible at once.
  a.SetNumberOfEncoders(3);
  EXPECT_EQ(a.GetMaxEncoders(), 3);
  // 65 has only two digits and so passes the agent's length check, but it exceeds kMaxEncoderLimit
  // and gets a 400 answer. The minus sign of -1 would fail the digits-only check.
  EXPECT_THROW(a.SetNumberOfEncoders(65), AgentException);
  EXPECT_THROW(a.SetNumberOfEncoders(-1), AgentException);

  // The encoder program here ends at once, so the agent reports it as a zombie.
  a.GetEncoderList(list, kAgentMpeg);
  // The H264 request above emptied the list, so it has to be filled again before list[0] is used.
  a.StartEncoder(list[0], kAgentMpeg);
  bool zombie = false;
  // The agent notices an ended encoder only when a list or start command makes it call Reap, so
  // the loop must keep asking. It gives up after 600 rounds of 50 ms, about 30 seconds.
  for (int i = 0; i < 600 && !zombie; ++i) {
    a.GetEncoderList(list, kAgentMpeg);
    zombie = static_cast<RemoteEncoderInfo&>(*list[0]).zombie;
    if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(zombie);
  EXPECT_EQ(static_cast<RemoteEncoderInfo&>(*list[0]).GetStatusText(), "exited");

  // No encoder of the agent has this name, so Start falls through its loop and answers 404.
  EncoderInfoPtr unknown(new RemoteEncoderInfo("NoSuch", false, "127.0.0.1", false, ""));
  EXPECT_THROW(a.StartEncoder(unknown, kAgentMpeg), AgentException);
  // The protocol is line based, so this name would reach the agent as a name followed by a second
  // line. The controller class has to reject it as a caller's error.
  EncoderInfoPtr two_lines(new RemoteEncoderInfo("Remote-1\nGET_VERSION", false, "", false, ""));
  EXPECT_THROW(a.StartEncoder(two_lines, kAgentMpeg), std::logic_error);
}

TEST(GridAgent, PeersWithoutTheSecretOrPermissionGetNothing) {
  AgentProcess agent(AgentArgs(WriteSecret("wrong", "grid-secret")));
  ASSERT_NE(agent.control_port, 0);
  AgentProcess elsewhere([&] {
    auto args = AgentArgs(WriteSecret("other", "grid-secret"));
    args.push_back("--allow");
    args.push_back("10.9.9.9");
    return args;
  }());
  ASSERT_NE(elsewhere.control_port, 0);
  struct Case {
    const char* name;
    AgentSettings settings;
    int32_t code;
  } cases[] = {
      {"other secret", agent.Settings("guess"), qvnet2::kErrorAuth},
      {"no secret", agent.Settings(""), qvnet2::kErrorAuth},
      {"controller not allowed", elsewhere.Settings("grid-secret"), qvnet2::kErrorAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AgentAccessPtr> agents;
    // A discovery request carries no secret, so the agent cannot tell that the scanner has another
    // one; its reply then fails the scanner's own check. The agent that does not allow this
    // address sends no reply.
    ScanAgent(agents, c.settings);
    EXPECT_TRUE(agents.empty());
    // Built without a scan, so the control port's own checks are tested even though discovery
    // found nothing.
    auto a = MakeAgentAccess("127.0.0.1", c.settings);
    EXPECT_EQ(NetworkCode([&] { a->GetVersion(); }), c.code);
  }
}

TEST(GridAgent, MalformedInputClosesTheLinkAndTheAgentCarriesOn) {
  AgentProcess agent(AgentArgs(WriteSecret("bad", "grid-secret")));
  ASSERT_NE(agent.control_port, 0);
  auto init = qvnet2::Initializer::TryCreateInstance();
  const std::string endless(100000, 'A');
  // The endless inputs have no newline and go far past the 64-byte command limit. The truncated
  // start breaks off inside the name, so Start must not run. 4294967296 is 2 to the power 32 and
  // would become 0 if cut to 32 bits; SetMax refuses it by its length before converting it.
  struct Case {
    const char* name;
    bool authenticate;
    std::string bytes;
  } cases[] = {
      {"endless answer to the challenge", false, endless},
      {"endless command", true, endless},
      {"unknown command", true, "REBOOT\n"},
      {"truncated start", true, "START_ENCODER_MPEG\nRemote"},
      {"huge count", true, "SET_MAX_ENCODERS\n4294967296\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvnet2::ErrorChecker l;
    auto conn = qvnet2::ActiveConnector::CreateInstance(l)->Connect("127.0.0.1", agent.control_port,
                                                                    10000, l);
    ASSERT_TRUE(conn) << l.GetMessage();
    // Without authentication only the challenge line is read, so the bytes sent next arrive as the
    // answer to it.
    if (c.authenticate)
      ASSERT_TRUE(
          qvnet2::AnswerChallenge(*conn, *conn, "grid-secret", detail::kControlPurpose, 10000, l))
          << l.GetMessage();
    else
      qvnet2::ReadLine(*conn, 128, 10000, 10000, l);
    // The agent may close while the bytes are still being sent. A separate checker keeps that
    // write error out of l, which would otherwise stop the reading loop before its first round.
    qvnet2::ErrorChecker w;
    conn->Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 10000, w);
    // Ending the sending side lets the agent see the end of the input at once instead of waiting
    // out its line timeout.
    conn->ShutdownSend();
    // The agent answers with at most a refusal and closes: the stream ends, it does not hang.
    std::string rest;
    for (int i = 0; i < 8 && !l.HasError(); ++i)
      rest += qvnet2::ReadLine(*conn, 4096, 30000, 30000, l);
    // The agent's success answers begin with 100, so finding it would mean that a malformed
    // command was carried out.
    EXPECT_EQ(rest.find("100"), std::string::npos) << rest;
  }
  // Stray datagrams of every size are dropped.
  qvnet2::ErrorChecker l;
  auto udp = qvnet2::UdpSocket::CreateInstance(l);
  for (size_t size : {0, 1, 2, 33, 35, 500}) {
    std::vector<uint8_t> junk(size, 0x01);
    udp->SendTo(junk.data(), static_cast<uint32_t>(junk.size()), "127.0.0.1", agent.discovery_port,
                l);
  }
  std::vector<AgentAccessPtr> agents;
  // A successful scan and version request after all this show that both the discovery thread and
  // the control loop are still working.
  ScanAgent(agents, agent.Settings("grid-secret"));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]->GetVersion(), "tvgridagent 3.0");
}

TEST(GridAgent, WithoutASecretNothingListens) {
  AgentProcess agent({"--control-port", "0", "--discovery-port", "0"});
  // The agent returns from main with code 2 before it opens a socket or prints its ports, so
  // SpawnAgent meets the end of output and leaves the port at 0.
  EXPECT_EQ(agent.control_port, 0);
  EXPECT_EQ(agent.Wait(), 2);
  // A secret others may read is no secret: the agent does not listen with it either.
  for (mode_t mode : {0644, 0640, 0660}) {
    AgentProcess open_secret(AgentArgs(WriteSecret("open", "grid-secret", mode)));
    EXPECT_EQ(open_secret.control_port, 0) << std::oct << mode;
    EXPECT_EQ(open_secret.Wait(), 2);
  }
}

// Controllers that connect and say nothing do not hold the agent: another is answered at once,
// and theirs are closed at the agent's limit.
TEST(GridAgent, SilentControllersDoNotHoldTheAgent) {
  AgentProcess agent(AgentArgs(WriteSecret("silent", "grid-secret")));
  ASSERT_NE(agent.control_port, 0);
  auto init = qvnet2::Initializer::TryCreateInstance();
  std::vector<qvnet2::ConnectionPtr> silent;
  // Three is below the agent's kServedAtOnce of 8, so a place is left for the fourth controller.
  // The vector keeps the silent connections open until the test ends.
  for (int i = 0; i < 3; ++i) {
    qvnet2::ErrorChecker l;
    silent.push_back(qvnet2::ActiveConnector::CreateInstance(l)->Connect(
        "127.0.0.1", agent.control_port, 2000, l));
    ASSERT_TRUE(silent.back()) << l.GetMessage();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all three are taken in
  const auto start = std::chrono::steady_clock::now();
  auto a = MakeAgentAccess("127.0.0.1", agent.Settings("grid-secret"));
  EXPECT_FALSE(a->GetVersion().empty());
  // Served one after another, the fourth controller could wait up to the 10-second line timeout of
  // the first, so 2 seconds tells the two cases apart.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

TEST(GridAgent, DiscoveryRepliesAreChecked) {
  const std::string nonce = qvnet2::MakeNonce();
  const auto request = detail::MakeDiscoveryRequest(5, nonce);
  ASSERT_EQ(request.size(), detail::kDiscoveryRequestSize);
  const auto reply = detail::MakeDiscoveryReply(request.data(), request.size(), "k");
  ASSERT_EQ(reply.size(), detail::kDiscoveryReplySize);
  EXPECT_TRUE(detail::CheckDiscoveryReply(reply.data(), reply.size(), 5, nonce, "k"));
  // A reply is valid only for its own sequence number, nonce and secret; these checks change one
  // of them at a time.
  EXPECT_FALSE(detail::CheckDiscoveryReply(reply.data(), reply.size(), 4, nonce, "k"));
  EXPECT_FALSE(detail::CheckDiscoveryReply(reply.data(), reply.size(), 5, nonce, "other"));
  EXPECT_FALSE(
      detail::CheckDiscoveryReply(reply.data(), reply.size(), 5, qvnet2::MakeNonce(), "k"));
  EXPECT_FALSE(detail::CheckDiscoveryReply(reply.data(), 2, 5, nonce, "k"));
  EXPECT_TRUE(detail::MakeDiscoveryReply(request.data(), 2, "k").empty());
  // An empty secret gives an empty reply, which AnswerScans takes as nothing to send.
  EXPECT_TRUE(detail::MakeDiscoveryReply(request.data(), request.size(), "").empty());
}

TEST(GridAgent, ScanSequenceWrapsAt128) {
  // Earlier scans in this process may have moved the counter, so the test counts from wherever it
  // stands. The loop makes 127 more calls, so the last one is 128 steps after the first: starting
  // at 5, it must give 5 again.
  const uint8_t first = detail::NextScanSequence();
  for (int i = 1; i < 128; ++i) detail::NextScanSequence();
  EXPECT_EQ(detail::NextScanSequence(), (first + 128) % 128);
}

// A broadcast scan needs an interface with a broadcast address: the test runs itself again in
// a network namespace of its own with a veth pair, so the fixed ports meet no other test.
TEST(GridAgentBroadcast, FindsTheAgentWithTheSecretOnly) {
  if (!std::getenv("TV3_GRID_NETNS")) {
    // readlink adds no terminating zero; the zeroed buffer and the size reduced by one provide it.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    if (std::system("unshare -rn sh -c 'ip link add va type veth peer name vb' >/dev/null 2>&1") !=
        0)
      GTEST_SKIP() << "no user network namespaces with veth pairs here";
    // The && chain stops at the first failing step, and exec makes the inner test's exit status
    // that of the whole command. TV3_GRID_NETNS is set only for the inner run, which keeps it from
    // starting itself again.
    const std::string command =
        std::string(
            "unshare -rn sh -c 'ip link add va type veth peer name vb && "
            "ip addr add 10.77.0.1/24 broadcast + dev va && "
            "ip addr add 10.77.0.2/24 broadcast + dev vb && "
            "ip link set lo up && ip link set va up && ip link set vb up && "
            "ip route add default dev va && "
            "TV3_GRID_NETNS=1 exec \"") +
        self + "\" --gtest_filter=GridAgentBroadcast.FindsTheAgentWithTheSecretOnly'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  auto args = [](const std::string& secret_file, const char* control_port) {
    return std::vector<std::string>{"--secret-file", secret_file, "--bind",         "0.0.0.0",
                                    "--allow",       "10.77.0.1", "--control-port", control_port};
  };
  AgentSettings settings;
  settings.secret = "grid-secret";
  settings.reply_timeout_ms = 2000;
  AgentProcess stranger(args(WriteSecret("ns_other", "not-the-secret"), "34001"));
  ASSERT_NE(stranger.discovery_port, 0);
  ASSERT_EQ(stranger.discovery_port, 34009);
  std::vector<AgentAccessPtr> agents;
  ScanAgent(agents, settings);
  EXPECT_TRUE(agents.empty());

  // The stranger is still running, so this agent needs a control port of its own.
  AgentProcess agent(args(WriteSecret("ns_ok", "grid-secret"), "34000"));
  ASSERT_EQ(agent.control_port, 34000);
  ScanAgent(agents, settings);
  ASSERT_FALSE(agents.empty());
  for (const auto& a : agents) {
    // rfind with position 0 tests for a prefix, so either address of the pair is accepted.
    EXPECT_EQ(a->GetAddress().rfind("10.77.0.", 0), 0u) << a->GetAddress();
    EXPECT_EQ(a->GetVersion(), "tvgridagent 3.0");
  }
}

// A hostile agent: it proves the secret, then answers with what no agent should send.
TEST(GridAgent, HostileRepliesAreCutOffAtTheirCaps) {
  auto init = qvnet2::Initializer::TryCreateInstance();
  struct Case {
    const char* name;
    std::string reply;
    bool list;
  } cases[] = {
      {"never-ending line", std::string(200000, '7'), false},
      {"huge encoder count", "1000000\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvnet2::ErrorChecker l;
    auto acceptor = qvnet2::PassiveConnector::CreateInstance(0, l);
    // Listening starts before the thread does, so the controller can connect even if Accept has
    // not been reached yet.
    acceptor->Listen(l);
    std::thread agent([&] {
      qvnet2::ErrorChecker al;
      auto conn = acceptor->Accept(60000, al);
      if (!conn || !qvnet2::IssueChallenge(*conn, *conn, "s", detail::kControlPurpose, 60000, al))
        return;
      qvnet2::ReadLine(*conn, 64, 60000, 60000, al);
      conn->Write(c.reply.data(), static_cast<uint32_t>(c.reply.size()), 60000, al);
      // Hold the link open: the controller must give up by itself.
      char byte;
      // Returns when the controller drops the link. Since a outlives the join below, the
      // controller has to close the connection on the error itself, or the join waits out this
      // timeout.
      conn->Read(&byte, 1, 60000, al);
    });
    AgentSettings settings;
    settings.secret = "s";
    settings.control_port = acceptor->GetPort();
    auto a = MakeAgentAccess("127.0.0.1", settings);
    try {
      std::vector<EncoderInfoPtr> list;
      if (c.list)
        a->GetEncoderList(list, kAgentMpeg);
      else
        a->GetVersion();
      ADD_FAILURE() << "no exception";
    } catch (const NetworkException& e) {
      // The error has to name the cap; a timeout on the open link would not count as a pass.
      EXPECT_EQ(e.GetErrorCode(), qvnet2::kErrorLimit);
      EXPECT_NE(std::string(e.what()).find("limit of"), std::string::npos) << e.what();
    }
    agent.join();
  }
}
