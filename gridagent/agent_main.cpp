// tvgridagent: the agent a controller finds by a UDP scan and controls over TCP.
// Options:
//   --secret-file PATH   shared secret (required: without one the agent does not listen)
//   --bind ADDRESS       address of both listeners (default 127.0.0.1)
//   --allow ADDRESS      a controller allowed to scan and command (repeatable; default 127.0.0.1)
//   --control-port N     TCP control port (default 34000; 0 picks a free one)
//   --discovery-port N   UDP discovery port (default 34009; 0 picks a free one)
//   --encoder PATH       remote encoder program to start
//   --pool-port N        processor-pool port the started encoders connect to (default 34002)
//   --max-encoders N     encoders the agent may run (default 2, at most 64)
// On start it prints "control port N, discovery port M" on one line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvgridenc/agent_access.h"
#include "qvgridenc/grid_settings.h"
#include "qvnet2/admission.h"
#include "qvnet2/auth.h"
#include "qvnet2/framing.h"
#include "qvnet2/net.h"

extern char** environ;

namespace {

constexpr int32_t kMaxEncoderLimit = 64;
constexpr uint32_t kMaxCommandLine = 64;
// A controller gets this long per command line, and its whole connection (challenge, command
// and answer) at most kConnectionLimitMs; kServedAtOnce are served side by side, so slow or
// silent peers cannot hold the agent.
constexpr int32_t kLineTimeoutMs = 10000;
constexpr int32_t kConnectionLimitMs = 15000;
constexpr size_t kServedAtOnce = 8;
constexpr const char* kVersion = "tvgridagent 3.0";

std::atomic<bool> g_stop{false};
void OnSignal(int) {
  g_stop = true;
}

struct Options {
  std::string secret, secret_file;
  std::string bind = qvnet2::kLoopbackAddress;
  std::set<std::string> allowed;
  uint16_t control_port = 34000, discovery_port = 34009, pool_port = 34002;
  std::string encoder;
  int32_t max_encoders = 2;
};

struct Encoder {
  std::string name;
  pid_t pid = 0;
  bool exited = false;
};

class Agent {
 public:
  explicit Agent(Options options) : options_(std::move(options)) { Resize(options_.max_encoders); }
  ~Agent() {
    for (auto& e : encoders_)
      if (e.pid > 0 && !e.exited) {
        kill(e.pid, SIGTERM);
        waitpid(e.pid, nullptr, 0);
      }
  }

  int Run() {
    qvnet2::ErrorChecker l;
    auto init = qvnet2::Initializer::TryCreateInstance();
    auto acceptor =
        qvnet2::PassiveConnector::CreateInstance(options_.control_port, l, options_.bind);
    acceptor->Listen(l);
    auto udp = qvnet2::UdpSocket::CreateInstance(l);
    if (udp) udp->Bind(options_.bind, options_.discovery_port, l);
    if (l.HasError()) {
      std::fprintf(stderr, "tvgridagent: %s\n", l.GetMessage().c_str());
      return 1;
    }
    std::printf("control port %u, discovery port %u\n", acceptor->GetPort(), udp->GetPort());
    std::fflush(stdout);
    std::thread discovery([&] { AnswerScans(*udp); });
    {
      // Controllers are served side by side, each connection within one limit as a whole.
      qvnet2::AdmissionGate gate(kServedAtOnce, std::chrono::milliseconds(kConnectionLimitMs));
      while (!g_stop) {
        qvnet2::ErrorChecker al;
        auto connection = acceptor->Accept(250, al);
        if (!connection || al.HasError()) continue;
        const std::string peer = connection->GetPeerAddress();
        if (!gate.Admit(connection, [this](const qvnet2::ConnectionPtr& c,
                                           qvnet2::AdmissionGate::Ticket&) { Serve(*c); }))
          std::fprintf(stderr, "tvgridagent: refused controller %s: too many at once\n",
                       peer.c_str());
      }
    }
    discovery.join();
    return 0;
  }

 private:
  bool Allowed(const std::string& address) const { return options_.allowed.count(address) > 0; }

  void AnswerScans(qvnet2::UdpSocket& udp) {
    while (!g_stop) {
      uint8_t request[qvgridenc::detail::kDiscoveryRequestSize];
      std::string from;
      uint16_t port = 0;
      qvnet2::ErrorChecker l;
      const int32_t n = udp.ReceiveFrom(request, sizeof request, &from, &port, 250, l);
      if (n <= 0 || !Allowed(from)) continue;
      const auto reply =
          qvgridenc::detail::MakeDiscoveryReply(request, static_cast<size_t>(n), options_.secret);
      if (!reply.empty())
        udp.SendTo(reply.data(), static_cast<uint32_t>(reply.size()), from, port, l);
    }
  }

  // One command per connection; anything malformed ends the connection.
  void Serve(qvnet2::Connection& c) {
    const std::string peer = c.GetPeerAddress();
    if (!Allowed(peer)) {
      std::fprintf(stderr, "tvgridagent: refused controller %s: not in the allowed list\n",
                   peer.c_str());
      c.Close();
      return;
    }
    qvnet2::ErrorChecker l;
    if (!qvnet2::IssueChallenge(c, c, options_.secret, qvgridenc::detail::kControlPurpose,
                                kLineTimeoutMs, l)) {
      std::fprintf(stderr, "tvgridagent: %s from %s\n", l.GetMessage().c_str(), peer.c_str());
      c.Close();
      return;
    }
    auto line = [&] {
      return qvnet2::ReadLine(c, kMaxCommandLine, kLineTimeoutMs, kLineTimeoutMs, l);
    };
    auto send = [&](const std::string& text) { qvnet2::WriteLine(c, text, kLineTimeoutMs, l); };
    const std::string command = line();
    if (l.HasError()) {
      std::fprintf(stderr, "tvgridagent: %s from %s\n", l.GetMessage().c_str(), peer.c_str());
    } else if (command == "LIST_ENCODERS_MPEG") {
      std::lock_guard<std::mutex> lock(mutex_);
      Reap();
      send(std::to_string(encoders_.size()));
      for (const auto& e : encoders_) {
        send(e.name);
        send(e.pid == 0 ? "IDLE" : e.exited ? "ZOMBIE" : "RUNNING");
        send(e.pid == 0 ? "" : e.exited ? "exited" : "running");
      }
    } else if (command == "LIST_ENCODERS_H264" || command == "LIST_ENCODERS_FLV") {
      send("0");
    } else if (command == "START_ENCODER_MPEG") {
      const std::string name = line();
      if (!l.HasError()) send(Start(name, peer));
    } else if (command == "START_ENCODER_H264" || command == "START_ENCODER_FLV") {
      send("400 encoder type not supported");
    } else if (command == "GET_MAX_ENCODERS") {
      std::lock_guard<std::mutex> lock(mutex_);
      send(std::to_string(encoders_.size()));
    } else if (command == "SET_MAX_ENCODERS") {
      const std::string count = line();
      if (!l.HasError()) send(SetMax(count));
    } else if (command == "GET_VERSION") {
      send(kVersion);
    } else {
      std::fprintf(stderr, "tvgridagent: unknown command from %s\n", peer.c_str());
    }
    c.Close();
  }

  std::string SetMax(const std::string& text) {
    if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), [](char ch) {
          return std::isdigit(static_cast<unsigned char>(ch));
        }))
      return "400 invalid count";
    const int32_t n = std::stoi(text);
    if (n > kMaxEncoderLimit) return "400 invalid count";
    std::lock_guard<std::mutex> lock(mutex_);
    Resize(n);
    return "100 OK";
  }

  // The name only selects one of the agent's own encoders; the program and its arguments
  // come from the agent's settings and the connection, never from the received text.
  std::string Start(const std::string& name, const std::string& controller) {
    std::lock_guard<std::mutex> lock(mutex_);
    Reap();
    for (auto& e : encoders_) {
      if (e.name != name) continue;
      if (e.pid > 0 && !e.exited) return "100 already running";
      if (options_.encoder.empty()) return "500 no encoder program is set";
      const std::string port = std::to_string(options_.pool_port);
      std::vector<std::string> args = {options_.encoder, "--controller", controller, "--port", port,
                                       "--name",         e.name};
      if (!options_.secret_file.empty()) {
        args.push_back("--secret-file");
        args.push_back(options_.secret_file);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, options_.encoder.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return "500 failed to start the encoder program";
      e.pid = pid;
      e.exited = false;
      return "100 OK";
    }
    return "404 no such encoder";
  }

  void Reap() {
    for (auto& e : encoders_)
      if (e.pid > 0 && !e.exited && waitpid(e.pid, nullptr, WNOHANG) == e.pid) e.exited = true;
  }

  void Resize(int32_t n) {
    // Running encoders beyond the new count keep running until they end; only idle ones go.
    while (static_cast<int32_t>(encoders_.size()) > n && encoders_.back().pid == 0)
      encoders_.pop_back();
    while (static_cast<int32_t>(encoders_.size()) < n)
      encoders_.push_back({"Remote-" + std::to_string(encoders_.size() + 1)});
  }

  Options options_;
  std::mutex mutex_;
  std::vector<Encoder> encoders_;
};

bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "tvgridagent: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage("option " + a + " needs a value");
    const char* v = argv[++i];
    if (a == "--secret-file") {
      o.secret_file = v;
    } else if (a == "--bind") {
      o.bind = v;
    } else if (a == "--allow") {
      o.allowed.insert(v);
    } else if (a == "--control-port") {
      if (!ParsePort(v, &o.control_port)) return Usage("invalid control port");
    } else if (a == "--discovery-port") {
      if (!ParsePort(v, &o.discovery_port)) return Usage("invalid discovery port");
    } else if (a == "--pool-port") {
      if (!ParsePort(v, &o.pool_port)) return Usage("invalid pool port");
    } else if (a == "--encoder") {
      o.encoder = v;
    } else if (a == "--max-encoders") {
      o.max_encoders = std::atoi(v);
      if (o.max_encoders < 0 || o.max_encoders > kMaxEncoderLimit)
        return Usage("max encoders must be 0 to 64");
    } else {
      return Usage("unknown option " + a);
    }
  }
  std::string problem;
  // The secret is only taken from a file that is this user's alone.
  if (!o.secret_file.empty()) o.secret = qvgridenc::detail::ReadSecretFile(o.secret_file, &problem);
  if (o.secret.empty())
    return Usage(problem.empty() ? "no shared secret is set (--secret-file); not listening"
                                 : problem + "; not listening");
  if (o.allowed.empty()) o.allowed.insert(qvnet2::kLoopbackAddress);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Agent(std::move(o)).Run();
}
