// The job server link: the local server process reached over this user's Unix socket, started
// when it is not running, and the farm's machine list it keeps.
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/registry.h"
#include "tv3farm/farm_link.h"

// Talks to a job server over a Unix stream socket, with one request and one reply per connection,
// and starts the server program when nothing answers. COrbiqInterfaceImp guards the server object
// and the machine list with one mutex, and its entry points reach the server through
// ConnectLocked. SocketJobServer packs the arguments of a call into a payload, and Call exchanges
// it using the two frame functions. A frame is four magic bytes, a 32-bit word, a 32-bit length
// and the payload; the word is the method in a request and the result in a reply.
extern char** environ;

namespace tv3farm {

namespace {

constexpr char kFrameMagic[4] = {'T', 'V', 'J', 'S'};
// The companion files the server needs beside it.
const char* const kCompanions[] = {"TXQPROXY.so", "M7NPROXY.so", "TXQKERNL"};

bool WriteFull(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // send may accept part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE, which by default would end the process.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// End of stream, an error or the receive timeout before the last byte counts as failure. A size of
// 0 succeeds without touching the socket, as an empty payload needs.
bool ReadFull(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Opens a connection to the job server, whose peer must run as this user.
int OpenServerSocket() {
  const std::string path = JobServerSocketPath();
  sockaddr_un addr{};
  // A path that does not fit together with its terminator is refused, since a shortened one would
  // name a different socket.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The five seconds bound each single send or receive, not the whole exchange, so a server that
  // keeps trickling bytes can take longer.
  const timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ucred peer{};
  socklen_t len = sizeof peer;
  // SO_PEERCRED gives the kernel's record of the peer, so a socket served by another account is
  // closed before any request is sent.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

// One call on the server: a request and its reply on a fresh connection.
std::optional<JobServerFrame> Call(uint32_t method, std::vector<uint8_t> payload) {
  const int fd = OpenServerSocket();
  if (fd < 0) return std::nullopt;
  std::optional<JobServerFrame> reply;
  if (WriteJobServerFrame(fd, {method, std::move(payload)})) reply = ReadJobServerFrame(fd);
  close(fd);
  return reply;
}

void Append(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// The job server's interface as a client of its socket. A failed call answers as a failed
// COM call would (a non-zero result).
class SocketJobServer : public IOrbiqJobServer {
 public:
  static constexpr int32_t kCallFailed = int32_t(0x80004005);

  // The payload is the raw FarmJobInfo, four bytes of length and the text without its terminator,
  // so both ends must agree on the struct's layout. job_number is written only when the reply
  // carries at least four bytes.
  int32_t Submit(const FarmJobInfo& info, int32_t length, const char* text,
                 int32_t* job_number) override {
    // The sign is tested before the cast, which would turn a negative length into a huge one. The
    // struct and the length field also count towards the limit in WriteJobServerFrame, so a text
    // just below it can still fail there.
    if (length < 0 || (length > 0 && !text) || size_t(length) > kMaxMessageLength)
      return kCallFailed;
    std::vector<uint8_t> p;
    Append(&p, &info, sizeof info);
    Append(&p, &length, 4);
    Append(&p, text, size_t(length));
    auto reply = Call(kJobServerSubmit, std::move(p));
    if (!reply) return kCallFailed;
    if (job_number && reply->payload.size() >= 4) std::memcpy(job_number, reply->payload.data(), 4);
    return int32_t(reply->word);
  }
  int32_t GetProperty(const char* name, int32_t* value) override {
    std::vector<uint8_t> p;
    Append(&p, name, strlen(name) + 1);
    auto reply = Call(kJobServerGetProperty, std::move(p));
    if (!reply) return kCallFailed;
    // Cleared once a reply exists, so a short payload reads as 0, while a call without a reply
    // leaves the value alone.
    if (value) *value = 0;
    if (value && reply->payload.size() >= 4) std::memcpy(value, reply->payload.data(), 4);
    return int32_t(reply->word);
  }
  int32_t Refresh() override {
    auto reply = Call(kJobServerRefresh, {});
    return reply ? int32_t(reply->word) : kCallFailed;
  }
  int32_t Enumerate(int32_t kind, int32_t index, FarmMachineInfo* out) override {
    std::vector<uint8_t> p;
    Append(&p, &kind, 4);
    Append(&p, &index, 4);
    auto reply = Call(kJobServerEnumerate, std::move(p));
    if (!reply) return kCallFailed;
    // Success must come with exactly one record; another size is treated as a failed call rather
    // than copied in part.
    if (reply->word == 0) {
      if (reply->payload.size() != sizeof(FarmMachineInfo) || !out) return kCallFailed;
      std::memcpy(out, reply->payload.data(), sizeof *out);
      out->host[sizeof out->host - 1] = 0;
    }
    return int32_t(reply->word);
  }
};

// Connects and closes without sending a frame, so the server must tolerate connections that carry
// no request.
bool ServerAnswers() {
  const int fd = OpenServerSocket();
  if (fd < 0) return false;
  close(fd);
  return true;
}

// O_NOFOLLOW refuses a link as the source and O_EXCL refuses an existing target. A failed copy is
// deleted, because RestoreCompanionFiles would otherwise take the partial file for a present one
// next time.
bool CopyRegularFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  // The mask keeps the execute bits a program needs and drops write access for group and others as
  // well as the set-id bits.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0755);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, buffer, size_t(n)) == n;
  }
  close(in);
  // close stands first so that it runs even after a failed copy; its result counts because a write
  // error may surface only there.
  ok = close(out) == 0 && ok;
  if (!ok) unlink(to.c_str());
  return ok;
}

}  // namespace

// A relative or missing runtime folder leads to a path with the user's number in it: user 1000
// gets /tmp/transvue3-1000/jobserver.
std::string JobServerSocketPath() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::string(runtime) + "/transvue3-jobserver";
  return "/tmp/transvue3-" + std::to_string(getuid()) + "/jobserver";
}

// Word and length go out in the machine's own byte order, which both ends share on one host. A
// payload of 5 bytes makes a frame of 17.
bool WriteJobServerFrame(int fd, const JobServerFrame& frame) {
  if (frame.payload.size() > kMaxMessageLength) return false;
  uint8_t header[12];
  std::memcpy(header, kFrameMagic, 4);
  const uint32_t length = uint32_t(frame.payload.size());
  std::memcpy(header + 4, &frame.word, 4);
  std::memcpy(header + 8, &length, 4);
  return WriteFull(fd, header, sizeof header) &&
         WriteFull(fd, frame.payload.data(), frame.payload.size());
}

std::optional<JobServerFrame> ReadJobServerFrame(int fd) {
  uint8_t header[12];
  if (!ReadFull(fd, header, sizeof header) || std::memcmp(header, kFrameMagic, 4) != 0)
    return std::nullopt;
  JobServerFrame frame;
  uint32_t length;
  std::memcpy(&frame.word, header + 4, 4);
  std::memcpy(&length, header + 8, 4);
  // Checked before the resize, so a header cannot demand a buffer beyond the limit.
  if (length > kMaxMessageLength) return std::nullopt;
  frame.payload.resize(length);
  if (!ReadFull(fd, frame.payload.data(), length)) return std::nullopt;
  return frame;
}

// For /opt/x/server, a missing file is copied from /opt/x/cache, the server program itself
// included. The result names the files copied; one that could not be copied is left out without an
// error.
std::vector<std::string> RestoreCompanionFiles(const std::string& server_path) {
  std::vector<std::string> copied;
  const size_t slash = server_path.rfind('/');
  if (slash == std::string::npos) return copied;
  const std::string folder = server_path.substr(0, slash);
  std::vector<std::string> names = {server_path.substr(slash + 1)};
  names.insert(names.end(), std::begin(kCompanions), std::end(kCompanions));
  for (const std::string& name : names) {
    const std::string target = folder + "/" + name;
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) continue;  // present (even as a link): left alone
    if (CopyRegularFile(folder + "/cache/" + name, target)) copied.push_back(name);
  }
  return copied;
}

COrbiqInterfaceImp::COrbiqInterfaceImp() = default;
COrbiqInterfaceImp::~COrbiqInterfaceImp() = default;

bool COrbiqInterfaceImp::Connect() {
  std::lock_guard<std::mutex> hold(lock_);
  return ConnectLocked();
}

// The caller must hold lock_. True means that this call made the connection; when server_ is
// already set the result is false, so the other methods test server_ instead.
bool COrbiqInterfaceImp::ConnectLocked() {
  if (server_) return false;
  if (!ServerAnswers()) {
    auto path = platform::registry::GetString(platform::registry::Root::LocalMachine, kCommonKey,
                                              "OrbiqServer");
    // Only a bounded, absolute program path is started, and never through a shell.
    if (!path || path->empty() || path->size() >= 260 || (*path)[0] != '/') return false;
    // Must come before the spawn, as the program itself may be one of the files restored.
    RestoreCompanionFiles(*path);
    std::string program = *path;
    std::string flag = "-SelfLaunch";
    char* argv[] = {program.data(), flag.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    // In a session of its own the server does not receive signals meant for this program's
    // terminal or process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    // Closes everything above standard error in the child, which would otherwise inherit any
    // descriptor not marked close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    bool up = ServerAnswers();
    // Waits about ten seconds, 100 pauses of 100 ms, plus the time of the probes. lock_ stays
    // held, so other callers wait as well.
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up = ServerAnswers();
    }
    if (!up) return false;
  }
  // The object keeps no socket, so a server restarted later is reached without connecting anew.
  server_ = std::make_shared<SocketJobServer>();
  return true;
}

JobServerPtr COrbiqInterfaceImp::GetServer() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!server_) ConnectLocked();
  return server_;
}

// An index of 0 or below fetches the whole list for this kind and answers with its first entry;
// higher ones read the stored list, whatever kind they name. A caller therefore starts at 0 and
// counts up until false.
bool COrbiqInterfaceImp::GetFarmItem(int kind, int index, FarmMachineInfo* out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!server_) ConnectLocked();
  if (!server_) return false;
  if (index <= 0) {
    machines_.clear();
    int32_t enabled = 0;
    // The result can be ignored: without a reply, enabled stays 0 and the list stays empty.
    server_->GetProperty(kFarmEnabledProperty, &enabled);
    // The list is bounded, whatever the server answers.
    for (int32_t i = 0; enabled != 0 && i < 4096; ++i) {
      FarmMachineInfo info{};
      if (server_->Enumerate(kind, i, &info) != 0) break;
      machines_.push_back(info);
    }
    index = 0;
  }
  if (size_t(index) >= machines_.size()) return false;
  if (out) *out = machines_[size_t(index)];
  return true;
}

// Gives the name followed by the address in brackets, or the address alone when no name is found.
// A buffer too small for the text and its terminator yields null instead of a shortened name.
char* COrbiqInterfaceImp::FormatMachineName(const char* address, char* buffer, unsigned size) {
  if (!address || !buffer) return nullptr;
  char name[260];
  std::string text = ReverseLookupName(name, address) ? std::string(name) + " (" + address + ")"
                                                      : std::string(address);
  if (text.size() + 1 > size) return nullptr;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

}  // namespace tv3farm
