// Sockets are non-blocking; every wait is a poll on the socket and, for connections and the
// listener, an event descriptor that Close or Cancel signals.
#include "qvnet2/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "format.h"

namespace qvnet2 {
namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// Reports a platform failure with its mapped code; the number goes into the text.
void ReportErrno(ErrorListener& listener, const char* format, int err) {
  // The err argument is a copy of errno taken at the call, so nothing Format or the listener does
  // can change the number reported. The format must take exactly one int.
  listener.Report(MapSocketError(err), Format(format, err));
}

// kReady also covers an error or hang-up on the socket, so the caller has to repeat its system
// call to learn which it is. kWoken can come only when an event descriptor was passed in.
enum class WaitResult { kReady, kWoken, kTimeout, kFailed };

// Waits until fd shows one of events, wake_fd (when >= 0) is signalled, or the time runs out.
WaitResult Wait(int fd, short events, int wake_fd, int32_t timeout_ms, int* err) {
  // A negative limit means no limit: the deadline is then not used and poll gets -1. A limit of 0
  // looks at the descriptors once without waiting.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int wait = -1;
    if (timeout_ms >= 0) {
      // The time left is worked out again in each round, so signals that interrupt poll cannot
      // stretch the wait. With a limit of 1000 ms and an interruption after 300 ms, the next poll
      // gets at most 700.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<int64_t>(left, 0));
    }
    // The event entry is counted only when there is one. A caller that passes -1 can be released
    // only by its socket, the time limit or a failure of poll.
    const int r = poll(fds, wake_fd >= 0 ? 2 : 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return WaitResult::kFailed;
    }
    if (r == 0) return WaitResult::kTimeout;
    // The event is looked at before the socket, so when data and a signal arrive together the
    // caller learns of the Close or Cancel.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return WaitResult::kWoken;
    if (fds[0].revents) return WaitResult::kReady;
  }
}

// Adds 1 to the event's counter. The event stays readable until the counter is read, so a signal
// sent before the other thread starts to wait is not lost.
void Signal(int event_fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(event_fd, &one, sizeof one);
}

// One read sets the counter back to 0 and so takes all pending signals together: two calls of
// Signal leave 2, and a single read clears both. The events are created non-blocking, so a read
// with nothing pending returns at once.
void ResetEvent(int event_fd) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = read(event_fd, &value, sizeof value);
}

// Takes only what inet_pton accepts as an IPv4 address and returns false otherwise; host names are
// not looked up. The port comes in host order and is stored in network order.
bool ToSockaddr(const std::string& address, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

std::string DottedText(uint32_t network_order) {
  const uint32_t a = ntohl(network_order);
  return Format("%d.%d.%d.%d", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 255),
                static_cast<int>((a >> 8) & 255), static_cast<int>(a & 255));
}

// The texts of one kind of transfer, in the order: reset, transfer, result, interruption,
// time-out, wait.
struct IoTexts {
  // The tables below fill these fields by position, so their order must match. The timeout text
  // takes two numbers, the limit in milliseconds and a code; the other three take one.
  const char* transfer;
  const char* interrupted;
  const char* timeout;
  const char* wait;
};

constexpr IoTexts kReadTexts = {
    "[Connection::Read] failed to read. WSAError: %d",
    "[Connection::Read] interruption event happens. WSAError: %d",
    "[Connection::Read] timeout after %d ms. WSAError: %d",
    "[Connection::Read] failed to WSAWaitForMultipleEvents. WSAError: %d"};
constexpr IoTexts kWriteTexts = {
    "[Connection::Write] failed to send. WSAError: %d",
    "[Connection::Write] interruption event happens. WSAError: %d",
    "[Connection::Write] timeout after %d ms. WSAError: %d",
    "[Connection::Write] failed to WSAWaitForMultipleEvents. WSAError: %d"};
constexpr IoTexts kScatterTexts = {
    "[Connection::ScatterRead] failed to read. WSAError: %d",
    "[Connection::ScatterRead] interruption event happens. WSAError: %d",
    "[Connection::ScatterRead] timeout after %d ms. WSAError: %d",
    "[Connection::ScatterRead] failed to WSAWaitForMultipleEvents. WSAError: %d"};
constexpr IoTexts kGatherTexts = {
    "[Connection::GatherWrite] failed to send. WSAError: %d",
    "[Connection::GatherWrite] interruption event happens. WSAError: %d",
    "[Connection::GatherWrite] timeout after %d ms. WSAError: %d",
    "[Connection::GatherWrite] failed to WSAWaitForMultipleEvents. WSAError: %d"};

}  // namespace

class Initializer : public qvnet2::Initializer {
 public:
  Initializer() {
    // A peer that goes away must give a write error, not end the process.
    static std::once_flag once;
    // The setting holds for the whole process. Since it is made only once, later instances do not
    // overwrite a handler the program has installed in between.
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
  }
};

class Connection : public qvnet2::Connection {
 public:
  // Takes over fd, which the destructor closes even when a check here fails. A constructor that
  // stops early leaves wake_ at -1, and Transfer then refuses every read and write.
  Connection(int fd, ErrorListener& listener) : fd_(fd) {
    if (fd_ < 0) {
      ReportErrno(listener, "[Connection::Connection] invalid socket handle. WSAError: %d", EBADF);
      return;
    }
    int size = 0;
    socklen_t len = sizeof size;
    // The size itself is not used. The call fails on a descriptor that is not a socket, which is
    // what is being tested.
    if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) {
      ReportErrno(listener, "[Connection::Connection] failed to getsockname. WSAError: %d", errno);
      return;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
      ReportErrno(listener, "[Connection::Connection] failed to create event object. WSAError: %d",
                  errno);
  }
  ~Connection() override {
    // The descriptors are closed only here, so no thread may still be inside a method when the
    // last reference goes away.
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
  }

  int32_t Read(void* buffer, uint32_t length, int32_t timeout_ms,
               ErrorListener& listener) override {
    // The count comes back as int32_t, so a longer request is cut: 3,000,000,000 bytes becomes
    // 2,147,483,647. A result below length is normal, and 0 for a non-empty buffer means the peer
    // has finished sending.
    iovec part = {buffer, std::min<uint32_t>(length, INT32_MAX)};
    return Transfer(&part, 1, false, kReadTexts, timeout_ms, listener);
  }
  int32_t Write(const void* buffer, uint32_t length, int32_t timeout_ms,
                ErrorListener& listener) override {
    // The cast is needed because iovec serves both directions; sendmsg only reads the bytes. Write
    // may send fewer than length, and the caller must then go on from the count returned.
    iovec part = {const_cast<void*>(buffer), std::min<uint32_t>(length, INT32_MAX)};
    return Transfer(&part, 1, true, kWriteTexts, timeout_ms, listener);
  }
  void ShutdownReceive() override {
    // Ends one direction only. closed_ is not set, so Transfer still accepts work in the other
    // direction.
    if (fd_ >= 0) shutdown(fd_, SHUT_RD);
  }
  void ShutdownSend() override {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
  }

  // Unlike Read, this returns without an error only when every buffer is full. After an error some
  // of the buffers may already have been written, and the count is not returned.
  void ScatterRead(const std::vector<ScatterBuffer>& buffers, int32_t timeout_ms,
                   ErrorListener& listener) override {
    std::vector<iovec> parts;
    for (const auto& b : buffers) parts.push_back({b.first, b.second});
    TransferAll(parts, false, kScatterTexts, timeout_ms, listener);
  }
  void GatherWrite(const std::vector<qvstream::ContinuousBufferUnitPtr>& units, int32_t timeout_ms,
                   ErrorListener& listener) override {
    std::vector<iovec> parts;
    // Null units are left out. The parts point straight into the units' memory without a copy, so
    // the caller must keep the units alive and unchanged until the call returns.
    for (const auto& u : units)
      if (u) parts.push_back({u->GetBuffer(), u->GetSize()});
    TransferAll(parts, true, kGatherTexts, timeout_ms, listener);
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(close_mutex_);
    // Only the first call does the work; a repeated Close returns here. The flag is set before the
    // signal, so a thread that wakes and tries again is refused at the start of Transfer.
    if (closed_.exchange(true)) return;
    if (wake_ >= 0) Signal(wake_);
    // The descriptor stays open until destruction, so a thread still waiting on it never
    // sees a number the system has handed out again.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

  std::string GetPeerAddress() override {
    // Gives an empty string once the connection is closed or when the system knows no peer, and
    // reports no error for it.
    if (closed_ || fd_ < 0) return {};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
    return DottedText(peer.sin_addr.s_addr);
  }

 private:
  // One receive or send over the given parts, waiting while it would block.
  int32_t Transfer(iovec* parts, int count, bool send, const IoTexts& texts, int32_t timeout_ms,
                   ErrorListener& listener) {
    // Checked before any system call, so work begun after Close fails at once even if data is
    // still queued. A connection whose constructor failed ends here too, since a wait on it could
    // not be interrupted.
    if (closed_ || wake_ < 0) {
      listener.Report(kErrorInterrupted, Format(texts.interrupted, 0));
      return -1;
    }
    // The system call is tried first and the wait follows only if it would block, so ready data
    // costs no poll. Each wait gets the full timeout_ms again, which makes it a limit on silence
    // and not on the whole operation.
    for (;;) {
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<size_t>(count);
      // MSG_NOSIGNAL turns a send to a peer that has gone into an EPIPE error for this call,
      // whatever the process does with SIGPIPE.
      const ssize_t n = send ? sendmsg(fd_, &msg, MSG_NOSIGNAL) : recvmsg(fd_, &msg, 0);
      if (n >= 0) return static_cast<int32_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        ReportErrno(listener, texts.transfer, err);
        return -1;
      }
      int wait_err = 0;
      switch (Wait(fd_, send ? POLLOUT : POLLIN, wake_, timeout_ms, &wait_err)) {
        case WaitResult::kReady:
          // This leaves the switch only, and the loop tries the call again. An error that made the
          // socket ready is then picked up from errno, and another EAGAIN simply leads to a new
          // wait.
          break;
        case WaitResult::kWoken:
          listener.Report(kErrorInterrupted, Format(texts.interrupted, 0));
          return -1;
        case WaitResult::kTimeout:
          listener.Report(kErrorTimeout, Format(texts.timeout, timeout_ms, 0));
          return -1;
        case WaitResult::kFailed:
          ReportErrno(listener, texts.wait, wait_err);
          return -1;
      }
    }
  }

  // Repeats Transfer over the parts not yet done, at most the system's limit of parts a call.
  void TransferAll(std::vector<iovec>& parts, bool send, const IoTexts& texts, int32_t timeout_ms,
                   ErrorListener& listener) {
    // The index of the first part with bytes still to move. Parts before it are done; the part at
    // the index may be half done, with its base and length already moved on.
    size_t first = 0;
    uint64_t total = 0, done = 0;
    for (const auto& p : parts) total += p.iov_len;
    // Empty parts at the front are skipped before each call, so at least one byte is always asked
    // for and a result of 0 can only mean that the peer has closed. If every part is empty, total
    // is 0 and no call is made.
    while (done < total) {
      while (first < parts.size() && parts[first].iov_len == 0) ++first;
      // The system refuses more than IOV_MAX parts in one call. Where that is 1024, a list of 2500
      // parts needs at least three rounds.
      const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
      const int32_t n = Transfer(&parts[first], count, send, texts, timeout_ms, listener);
      // Transfer has already reported the reason, so nothing is added here.
      if (n < 0) return;
      if (n == 0) {
        // The peer went away before everything arrived: not a success.
        listener.Report(
            kErrorInterrupted,
            Format("[Connection::%s] connection closed after %llu of %llu bytes.",
                   send ? "GatherWrite" : "ScatterRead", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total)));
        return;
      }
      done += static_cast<uint64_t>(n);
      size_t left = static_cast<size_t>(n);
      // Takes n bytes off the front of the list. With parts of 4, 0 and 6 bytes and n = 5, the
      // first is used up, the empty one is passed with a step of 0, and the last moves on by 1
      // with 5 left. Only the local iovec entries change.
      while (left > 0) {
        const size_t step = std::min(left, parts[first].iov_len);
        parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + step;
        parts[first].iov_len -= step;
        left -= step;
        if (parts[first].iov_len == 0) ++first;
      }
    }
  }

  int fd_ = -1;
  // Signalled by Close and never read, so it stays readable and wakes every thread that waits on
  // this connection, not just the first.
  int wake_ = -1;
  // Atomic because Transfer and GetPeerAddress read it without taking close_mutex_.
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
};

class PassiveConnector : public qvnet2::PassiveConnector {
 public:
  // Every failure returns early and leaves bound_ false, which Listen and Accept check. The object
  // exists all the same, and its destructor closes whatever was opened.
  PassiveConnector(uint16_t port, const std::string& address, ErrorListener& listener) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      ReportErrno(listener,
                  "[PassiveConnector::PassiveConnector] failed to WSASocket. WSAGetLastError: %d",
                  errno);
      return;
    }
    cancel_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel_ < 0) {
      ReportErrno(
          listener,
          "[PassiveConnector::PassiveConnector] failed to WSACreateEvent. WSAGetLastError: %d",
          errno);
      return;
    }
    const int on = 1;
    // Has to come before bind to have an effect. It lets a restarted program take its port again
    // while old connections on it are still in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    if (!ToSockaddr(address, port, &where)) {
      listener.Report(kErrorBadAddress,
                      Format("[PassiveConnector::PassiveConnector] ip address format is invalid: "
                             "%s",
                             address.c_str()));
      return;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      ReportErrno(listener,
                  "[PassiveConnector::PassiveConnector] failed to bind. WSAGetLastError: %d",
                  errno);
      return;
    }
    socklen_t len = sizeof where;
    // With port 0 the system picks a free port, so the real number has to be asked for after bind.
    // GetPort returns it from here on.
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &len) == 0)
      port_ = ntohs(where.sin_port);
    bound_ = true;
  }
  ~PassiveConnector() override {
    if (fd_ >= 0) close(fd_);
    if (cancel_ >= 0) close(cancel_);
  }

  void Listen(ErrorListener& listener) override {
    if (!bound_) {
      ReportErrno(listener, "[PassiveConnector::Listen] failed to listen. WSAGetLastError: %d",
                  EBADF);
      return;
    }
    if (listen(fd_, SOMAXCONN) != 0)
      ReportErrno(listener, "[PassiveConnector::Listen] failed to listen. WSAGetLastError: %d",
                  errno);
  }

  ConnectionPtr Accept(int32_t timeout_ms, ErrorListener& listener) override {
    if (!bound_) {
      ReportErrno(listener, "[PassiveConnector::Accept] failed to accept. WSAGetLastError: %d",
                  EBADF);
      return {};
    }
    // A waiting connection is taken before the event is looked at. A Cancel sent earlier therefore
    // stays pending until an Accept finds the queue empty and has to wait.
    for (;;) {
      // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
      // flags are given again. Without them the calls in Transfer would block and neither the time
      // limit nor Close's event would be noticed.
      const int s = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s >= 0) return std::make_shared<Connection>(s, listener);
      const int err = errno;
      // ECONNABORTED means that a peer left while still in the queue. That concerns this one
      // connection and not the listener, so the next one is tried.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        ReportErrno(listener, "[PassiveConnector::Accept] failed to accept. WSAGetLastError: %d",
                    err);
        return {};
      }
      int wait_err = 0;
      switch (Wait(fd_, POLLIN, cancel_, timeout_ms, &wait_err)) {
        case WaitResult::kReady:
          break;
        case WaitResult::kWoken:
          // A Cancel ends one Accept, and clearing the event lets the next one wait normally.
          // Several Cancels that arrive before this point count as one.
          ResetEvent(cancel_);
          listener.Report(kErrorCancelled,
                          "[PassiveConnector::Accept] user cancellation. WSAGetLastError: 0");
          return {};
        case WaitResult::kTimeout:
          listener.Report(kErrorTimeout,
                          "[PassiveConnector::Accept] timeout to accept. WSAGetLastError: 0");
          return {};
        case WaitResult::kFailed:
          ReportErrno(listener, "[PassiveConnector::Accept] failed to accept. WSAGetLastError: %d",
                      wait_err);
          return {};
      }
    }
  }

  void Cancel() override {
    if (cancel_ >= 0) Signal(cancel_);
  }
  uint16_t GetPort() const override { return port_; }

 private:
  int fd_ = -1;
  int cancel_ = -1;
  uint16_t port_ = 0;
  // Set last in the constructor, so true means that the socket, the event and the bind all
  // succeeded.
  bool bound_ = false;
};

class ActiveConnector : public qvnet2::ActiveConnector {
 public:
  ConnectionPtr Connect(const std::string& address, uint16_t port, int32_t timeout_ms,
                        ErrorListener& listener) override {
    // Held during the wait as well, so calls on the same connector run one after another. Parallel
    // connects need a connector each.
    std::lock_guard<std::mutex> lock(mutex_);
    sockaddr_in where{};
    if (!ToSockaddr(address, port, &where)) {
      listener.Report(
          kErrorBadAddress,
          Format("[ActiveConnector::Connect] ip addres format is invalid: %s", address.c_str()));
      return {};
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      ReportErrno(listener, "[ActiveConnector::Connect] failed to WSASocket. WSAGetLastError: %d",
                  errno);
      return {};
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      int err = errno;
      // On a non-blocking socket EINPROGRESS is the normal answer. After EINTR the system also
      // carries on connecting in the background, so both go on to the wait.
      if (err != EINPROGRESS && err != EINTR) {
        ReportErrno(listener, "[ActiveConnector::Connect] failed to connect. WSAGetLastError: %d",
                    err);
        close(s);
        return {};
      }
      int wait_err = 0;
      // No event descriptor is passed, so only the outcome or the time limit ends this wait; a
      // negative limit leaves it to the system's own connect time-out.
      const WaitResult r = Wait(s, POLLOUT, -1, timeout_ms, &wait_err);
      if (r == WaitResult::kTimeout) {
        listener.Report(kErrorTimeout,
                        "[ActiveConnector::Connect] user timeout to connect. WSAGetLastError: 0");
        close(s);
        return {};
      }
      // A refused or unreachable peer also makes the socket writable: ask for the outcome.
      socklen_t len = sizeof err;
      // err still holds the errno of connect at this point, and each way through replaces it. A
      // refused peer leaves ECONNREFUSED there, and 0 means connected.
      if (r == WaitResult::kFailed) {
        err = wait_err;
      } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (err != 0) {
        ReportErrno(listener, "[ActiveConnector::Connect] failed to connect. WSAGetLastError: %d",
                    err);
        close(s);
        return {};
      }
    }
    // From here the Connection owns the descriptor; until now each failing path had to close it
    // itself.
    return std::make_shared<Connection>(s, listener);
  }

 private:
  std::mutex mutex_;
};

class UdpSocket : public qvnet2::UdpSocket {
 public:
  explicit UdpSocket(ErrorListener& listener) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      ReportErrno(listener, "[UdpSocket::UdpSocket] failed to create socket. WSA Error: %d", errno);
  }
  ~UdpSocket() override {
    if (fd_ >= 0) close(fd_);
  }

  void EnableBroadcast(bool on, ErrorListener& listener) override {
    const int value = on ? 1 : 0;
    // The system refuses to send to a broadcast address with EACCES until this option is on.
    if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0)
      ReportErrno(listener,
                  "[UdpSocket::EnableBroadcast] failed to setsockopt. WSAGetLastError: %d", errno);
  }

  int32_t SendTo(const void* buffer, uint32_t length, const std::string& address, uint16_t port,
                 ErrorListener& listener) override {
    sockaddr_in where{};
    if (!Address(address, port, "[UdpSocket::SendTo] ip addres format is invalid: %s", &where,
                 listener))
      return -1;
    // Sends do not wait: a full send buffer comes back as an error at once, and the caller decides
    // whether to try again.
    const ssize_t n = sendto(fd_, buffer, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&where),
                             sizeof where);
    if (n < 0) {
      ReportErrno(listener, "[UdpSocket::SendTo] failed to send data gram. WSA Error: %d", errno);
      return -1;
    }
    return static_cast<int32_t>(n);
  }

  int32_t ReceiveFrom(void* buffer, uint32_t capacity, std::string* sender_address,
                      uint16_t* sender_port, int32_t timeout_ms, ErrorListener& listener) override {
    return DoReceive(buffer, capacity, sender_address, sender_port, timeout_ms, listener,
                     "ReceiveFrom");
  }

  void Connect(const std::string& address, uint16_t port, ErrorListener& listener) override {
    sockaddr_in where{};
    if (!Address(address, port, "[UdpSocket::Connect] ip addres format is invalid: %s", &where,
                 listener))
      return;
    // There is no handshake in UDP. The call only fixes the peer for Send and makes the system
    // drop datagrams from other senders, so success says nothing about whether the peer exists.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
      ReportErrno(listener, "[UdpSocket::Connect] failed to connect. WSA Error: %d", errno);
  }

  int32_t Send(const void* buffer, uint32_t length, ErrorListener& listener) override {
    const ssize_t n = send(fd_, buffer, length, MSG_NOSIGNAL);
    if (n < 0) {
      ReportErrno(listener, "[UdpSocket::Send] failed to send data gram. WSA Error: %d", errno);
      return -1;
    }
    return static_cast<int32_t>(n);
  }

  int32_t Receive(void* buffer, uint32_t capacity, int32_t timeout_ms,
                  ErrorListener& listener) override {
    return DoReceive(buffer, capacity, nullptr, nullptr, timeout_ms, listener, "Receive");
  }

  void Bind(const std::string& address, uint16_t port, ErrorListener& listener) override {
    sockaddr_in where{};
    if (!ToSockaddr(address, port, &where)) {
      listener.Report(kErrorBadAddress,
                      Format("[UdpSocket::Bind] ip addres format is invalid: %s", address.c_str()));
      return;
    }
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      ReportErrno(listener, "[UdpSocket::Bind] failed to bind. WSA Error: %d", errno);
      return;
    }
    socklen_t len = sizeof where;
    // For port 0 this fetches the number the system chose. Only Bind sets port_, so GetPort gives
    // 0 before it.
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &len) == 0)
      port_ = ntohs(where.sin_port);
  }
  uint16_t GetPort() const override { return port_; }

  bool IsValid() const { return fd_ >= 0; }

 private:
  static bool Address(const std::string& text, uint16_t port, const char* format, sockaddr_in* out,
                      ErrorListener& listener) {
    // ParseDottedAddress yields host order, hence the htonl below. out is written only once the
    // text has been accepted.
    uint32_t host = 0;
    if (!ParseDottedAddress(text, &host)) {
      listener.Report(kErrorBadAddress, Format(format, text.c_str()));
      return false;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = htonl(host);
    return true;
  }

  int32_t DoReceive(void* buffer, uint32_t capacity, std::string* sender_address,
                    uint16_t* sender_port, int32_t timeout_ms, ErrorListener& listener,
                    const char* name) {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_TRUNC gives the datagram's real length, so an oversized one is refused rather
      // than taken as its first bytes.
      const ssize_t n =
          recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
      // A result of 0 is an empty datagram and a success, not a closed peer as on a stream.
      if (n >= 0) {
        // With a capacity of 1200 a datagram of 1500 bytes gives n = 1500 and is refused. It has
        // already left the queue, so calling again brings the next one, and the sender outputs
        // stay as they were.
        if (static_cast<size_t>(n) > capacity) {
          listener.Report(kErrorLimit,
                          Format("[UdpSocket::%s] datagram of %zd bytes is over the limit of %u "
                                 "bytes.",
                                 name, n, capacity));
          return -1;
        }
        if (sender_address) *sender_address = DottedText(from.sin_addr.s_addr);
        if (sender_port) *sender_port = ntohs(from.sin_port);
        return static_cast<int32_t>(n);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        listener.Report(MapSocketError(err),
                        Format("[UdpSocket::%s] failed to recv. WSAError: %d", name, err));
        return -1;
      }
      int wait_err = 0;
      // A ready socket leads back to recvfrom, which may still find nothing and wait again with
      // the full limit. On a connected socket it may also return an error caused by an earlier
      // send.
      const WaitResult r = Wait(fd_, POLLIN, -1, timeout_ms, &wait_err);
      if (r == WaitResult::kTimeout) {
        listener.Report(kErrorTimeout, Format("[UdpSocket::%s] timeout. WSAError: 0", name));
        return -1;
      }
      if (r == WaitResult::kFailed) {
        listener.Report(MapSocketError(wait_err),
                        Format("[UdpSocket::%s] failed to recv. WSAError: %d", name, wait_err));
        return -1;
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace detail

std::shared_ptr<Initializer> Initializer::CreateInstance(ErrorListener&) {
  return std::make_shared<detail::Initializer>();
}

std::shared_ptr<Initializer> Initializer::TryCreateInstance() {
  return std::make_shared<detail::Initializer>();
}

std::shared_ptr<PassiveConnector> PassiveConnector::CreateInstance(uint16_t port,
                                                                   ErrorListener& listener,
                                                                   const std::string& address) {
  // An object comes back even if the constructor reported an error, so the caller must check the
  // listener. Listen and Accept on such an object report EBADF.
  return std::make_shared<detail::PassiveConnector>(port, address, listener);
}

std::shared_ptr<ActiveConnector> ActiveConnector::CreateInstance(ErrorListener&) {
  return std::make_shared<detail::ActiveConnector>();
}

std::shared_ptr<UdpSocket> UdpSocket::CreateInstance(ErrorListener& listener) {
  auto s = std::make_shared<detail::UdpSocket>(listener);
  // Null is returned on failure, unlike the listener's factory above. An error already held by the
  // caller's listener has the same effect, so pass one without an error.
  if (listener.HasError() || !s->IsValid()) return {};
  return s;
}

bool ParseDottedAddress(const std::string& text, uint32_t* host_order) {
  if (text.empty() || text.size() > 15 || std::count(text.begin(), text.end(), '.') != 3)
    return false;
  uint32_t value = 0;
  uint32_t part = 0;
  for (char c : text) {
    if (c == '.') {
      value = (value << 8) | (part & 255);
      part = 0;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<uint32_t>(c - '0');
    } else {
      return false;
    }
  }
  *host_order = (value << 8) | (part & 255);
  return true;
}

}  // namespace qvnet2
