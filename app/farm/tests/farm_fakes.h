// Stand-ins for the render farm in tests: a job server on this user's socket and a farm
// service on loopback TCP. The farm service decodes what it receives on its own, from the
// framing and scrambling rules (digits, a space, a 2-byte prefix, bytes XORed with the table
// and the index advanced by each plain byte), so both ends are checked against the rules.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dacontainer/dacontainer.h"
#include "platform/registry.h"
#include "tv3farm/farm_link.h"

namespace tv3farm::testing {

// The start index of a prefix as the farm service forms it.
inline unsigned ServiceStartIndex(uint16_t prefix) {
  // Only these ten prefix bits count, each moved down to bit i, so the index is 0 to 1023. Prefix
  // 0x1234 has bits 2, 4, 5, 9 and 12 set; 4, 9 and 12 are in the list and give 4 + 32 + 128 =
  // 164, while bits 2 and 5 change nothing.
  static const int bits[10] = {1, 3, 4, 6, 7, 9, 10, 12, 13, 15};
  unsigned index = 0;
  for (int i = 0; i < 10; ++i) index |= unsigned((prefix >> bits[i]) & 1) << i;
  return index;
}

// Errors come back as marker texts in angle brackets, so a failed comparison in a test shows why
// the body did not decode. The smallest valid body has 3 bytes: the prefix and the scrambled zero
// byte of an empty text.
inline std::string ServiceDecode(const std::vector<uint8_t>& body) {
  const ScrambleTable t = DefaultScrambleTable();
  if (body.size() < 3) return "<short body>";
  unsigned i = ServiceStartIndex(uint16_t(body[0] | body[1] << 8));
  std::string text;
  for (size_t k = 2; k < body.size(); ++k) {
    const uint8_t p = uint8_t(body[k] ^ t[i]);
    // The step depends on the decoded byte, so one wrong byte can shift the table position for the
    // rest of the body. The mask wraps inside the table: at index 1020 a plain 'A' (65) leads to
    // 1085 & 0x3FF = 61.
    i = (i + p) & 0x3FF;
    text.push_back(char(p));
  }
  if (text.empty() || text.back() != 0) return "<no zero byte>";
  text.pop_back();
  return text;
}

// The inverse of ServiceDecode. It takes the prefix from the caller so that a test can choose the
// start index; the result is 3 bytes longer than the text.
inline std::vector<uint8_t> ServiceEncode(const std::string& text, uint16_t prefix) {
  const ScrambleTable t = DefaultScrambleTable();
  std::vector<uint8_t> body = {uint8_t(prefix), uint8_t(prefix >> 8)};
  unsigned i = ServiceStartIndex(prefix);
  // Runs one step past the text, since the closing zero byte is scrambled like the others.
  for (size_t k = 0; k <= text.size(); ++k) {
    const uint8_t p = k < text.size() ? uint8_t(text[k]) : 0;
    body.push_back(uint8_t(p ^ t[i]));
    i = (i + p) & 0x3FF;
  }
  return body;
}

// Reads exactly one frame: digits, a space, the body.
inline bool ServiceReadFrame(int fd, std::vector<uint8_t>* body) {
  // The header is read one byte at a time so that nothing of the body is taken with it. A closed
  // peer, or 20 seconds of silence in any one wait, ends the read with false.
  std::string digits;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1 || recv(fd, &c, 1, 0) != 1) return false;
    if (c == ' ') break;
    // The size is tested before the digit is added, so ten digits pass and an eleventh refuses the
    // frame.
    if (c < '0' || c > '9' || digits.size() > 9) return false;
    digits.push_back(c);
  }
  if (digits.empty()) return false;
  body->resize(std::stoul(digits));
  size_t got = 0;
  while (got < body->size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    // Asks for no more than the rest of this body, because the next frame may already be waiting
    // in the socket when two messages are sent back to back.
    const ssize_t n = recv(fd, body->data() + got, body->size() - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

inline void ServiceSend(int fd, const std::string& text) {
  // The prefix follows from the length, so equal texts give equal bytes. A reply of 22 characters
  // gets 0xA55A ^ 0x16 = 0xA54C and a body of 25 bytes, announced as "25 ".
  const std::vector<uint8_t> body = ServiceEncode(text, uint16_t(0xA55A ^ text.size()));
  const std::string header = std::to_string(body.size()) + " ";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would
  // end the whole test program.
  send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  send(fd, body.data(), body.size(), MSG_NOSIGNAL);
}

// The value of the attribute `Name` of the first `Command` element, read as a document.
inline std::string CommandName(const std::string& text) {
  dacontainer::CDAContainer c;
  if (!c.Open(text.c_str(), dacontainer::CDA_CONTAINER_XML, nullptr)) return {};
  dacontainer::CDAKeyPtr root(c.GetRootKey(), false);
  dacontainer::CDAKeyPtr command(root ? root->OpenChild("Command") : nullptr, false);
  // The zeroed buffer makes a missing Command element read as an empty name, the same result as a
  // text that does not parse.
  char name[260] = {};
  if (command) command->GetString("Name", name, sizeof name, "");
  return name;
}

// A farm service on 127.0.0.1 whose port becomes the program's "PortNr". Every message it
// receives is decoded and kept; queries are answered from `replies` (by command name), and a
// WatchCommand document with `watch_reply`.
class FakeFarmService {
 public:
  // The port in `sin` stays 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the port is published, so a client that connects early waits in the
  // backlog until Serve accepts it. A test that must not touch the real settings needs its scoped
  // registry in place before this runs.
  FakeFarmService() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    listen(listen_, 8);
    platform::registry::SetString(platform::registry::Root::LocalMachine, kOrbiqKey, "PortNr",
                                  std::to_string(port_));
    thread_ = std::thread([this] { Serve(); });
  }
  // The socket is closed only after the join, since Serve still polls its descriptor until then. A
  // client that stays connected and silent can hold the join up for the 20-second read limit.
  ~FakeFarmService() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }

  int port() const { return port_; }
  void SetReply(const std::string& command, const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock_);
    replies_[command] = reply;
  }
  void SetWatchReply(const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock_);
    watch_reply_ = reply;
  }
  // The decoded messages, per connection, once `connections` connections have ended.
  std::vector<std::vector<std::string>> WaitForConnections(size_t connections) {
    std::unique_lock<std::mutex> hold(lock_);
    // The count covers the whole life of the service, not just new connections. After 60 seconds
    // the wait gives up and returns what there is, so callers check the size themselves.
    done_.wait_for(hold, std::chrono::seconds(60), [&] { return finished_.size() >= connections; });
    return finished_;
  }
  size_t ConnectionCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return finished_.size();
  }

 private:
  // Serves one connection at a time. Its messages stay in a local list and reach `finished_` only
  // when the connection ends, so a waiting test never sees half a conversation.
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short timeout lets the loop look at `stop_` again even when no client comes.
      if (poll(&p, 1, 100) != 1) continue;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      std::vector<std::string> messages;
      std::vector<uint8_t> body;
      while (ServiceReadFrame(fd, &body)) {
        const std::string text = ServiceDecode(body);
        messages.push_back(text);
        std::string reply;
        {
          // The lock covers only the choice of the reply. It is released before the send, so a
          // slow client does not block SetReply or the waiting test.
          std::lock_guard<std::mutex> hold(lock_);
          // This test comes first, so a text containing WatchCommand gets `watch_reply_` even if
          // it is a query too. Other texts need "<Query" as well as a known name; a Connect
          // message therefore gets no answer.
          if (text.find("WatchCommand") != std::string::npos) {
            reply = watch_reply_;
          } else {
            auto it = replies_.find(CommandName(text));
            if (it != replies_.end() && text.find("<Query") != std::string::npos)
              reply = it->second;
          }
        }
        if (!reply.empty()) ServiceSend(fd, reply);
        // The message is already stored, so Disconnect shows up as the last entry of its
        // connection. Leaving here avoids waiting for the client to close its end.
        if (CommandName(text) == "Disconnect") break;
      }
      close(fd);
      std::lock_guard<std::mutex> hold(lock_);
      finished_.push_back(messages);
      done_.notify_all();
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable done_;
  std::map<std::string, std::string> replies_;
  std::string watch_reply_ = "<stlmXML Result=\"OK\"/>";
  std::vector<std::vector<std::string>> finished_;
};

// A job server on this user's socket ($XDG_RUNTIME_DIR must name a scratch folder).
class FakeJobServer {
 public:
  struct Submission {
    FarmJobInfo info;
    std::string text;
  };

  // `submit_result` becomes the reply word of each well-formed submission, which lets a test play
  // a server that refuses jobs.
  explicit FakeJobServer(int32_t submit_result = 0) : submit_result_(submit_result) {
    path_ = JobServerSocketPath();
    // A socket file left at this path would make bind fail. The path is kept in `path_`, so the
    // destructor removes the same file even if the environment has changed by then.
    unlink(path_.c_str());
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeJobServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    unlink(path_.c_str());
  }

  // Applies from the next request on. Disabling changes only the property: enumeration still lists
  // the machines, so a client that shows none must have asked for the property.
  void SetFarm(int32_t enabled, std::vector<std::string> machines) {
    std::lock_guard<std::mutex> hold(lock_);
    enabled_ = enabled;
    machines_ = std::move(machines);
  }
  std::vector<Submission> Submissions() {
    std::lock_guard<std::mutex> hold(lock_);
    return submissions_;
  }
  // Waits (generously) until `count` submissions arrived.
  std::vector<Submission> WaitForSubmissions(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait_for(hold, std::chrono::seconds(60), [&] { return submissions_.size() >= count; });
    return submissions_;
  }

 private:
  // Each connection carries one request and at most one reply; a request that cannot be read is
  // closed without an answer.
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      if (auto request = ReadJobServerFrame(fd)) WriteJobServerFrame(fd, Answer(*request));
      close(fd);
    }
  }

  JobServerFrame Answer(const JobServerFrame& request) {
    std::lock_guard<std::mutex> hold(lock_);
    JobServerFrame reply;
    const std::vector<uint8_t>& p = request.payload;
    switch (request.word) {
      case kJobServerSubmit: {
        Submission s;
        // Stays -1 when the payload is too short to hold the record and the length, so the check
        // below refuses that case too.
        int32_t length = -1;
        if (p.size() >= sizeof(FarmJobInfo) + 4) {
          std::memcpy(&s.info, p.data(), sizeof s.info);
          std::memcpy(&length, p.data() + sizeof s.info, 4);
        }
        // The text must fill the payload exactly: for 5 bytes of text the payload is
        // sizeof(FarmJobInfo) + 9. A refused request is not stored and wakes no waiter.
        if (length < 0 || p.size() != sizeof(FarmJobInfo) + 4 + size_t(length)) {
          reply.word = 0x80070057;
          break;
        }
        s.text.assign(reinterpret_cast<const char*>(p.data()) + sizeof s.info + 4, size_t(length));
        submissions_.push_back(s);
        arrived_.notify_all();
        reply.word = uint32_t(submit_result_);
        // Job numbers are the count so far, starting at 1. A submission answered with a failing
        // `submit_result_` is stored and counted as well.
        const int32_t job = int32_t(submissions_.size());
        reply.payload.assign(reinterpret_cast<const uint8_t*>(&job),
                             reinterpret_cast<const uint8_t*>(&job) + 4);
        break;
      }
      case kJobServerGetProperty: {
        const std::string name(p.begin(), p.end());
        // strcmp stops at the first zero byte, so the name matches whether or not the client sends
        // its terminator. Other properties read as 0.
        const int32_t value = std::strcmp(name.c_str(), kFarmEnabledProperty) == 0 ? enabled_ : 0;
        reply.payload.assign(reinterpret_cast<const uint8_t*>(&value),
                             reinterpret_cast<const uint8_t*>(&value) + 4);
        break;
      }
      case kJobServerEnumerate: {
        int32_t kind = 0, index = 0;
        if (p.size() == 8) {
          std::memcpy(&kind, p.data(), 4);
          std::memcpy(&index, p.data() + 4, 4);
        }
        // A payload that is not 8 bytes leaves `kind` at 0 and is refused here. The client finds
        // the end of the list by counting up: with two machines, indexes 0 and 1 give records and
        // index 2 gives word 1.
        if (kind != 1 || index < 0 || size_t(index) >= machines_.size()) {
          reply.word = 1;
          break;
        }
        // Zeroed first, so the host name keeps its terminator when strncpy cuts it and the reply
        // carries no stray bytes.
        FarmMachineInfo info{};
        std::strncpy(info.host, machines_[size_t(index)].c_str(), sizeof info.host - 1);
        reply.payload.assign(reinterpret_cast<const uint8_t*>(&info),
                             reinterpret_cast<const uint8_t*>(&info) + sizeof info);
        break;
      }
      default:
        break;
    }
    return reply;
  }

  std::string path_;
  int listen_ = -1;
  int32_t submit_result_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  int32_t enabled_ = 1;
  std::vector<std::string> machines_;
  std::vector<Submission> submissions_;
};

}  // namespace tv3farm::testing
