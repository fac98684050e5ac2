// The tests' other process: the qvipc_peer program, driven one line at a time over pipes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qvipctest {

// Generous bound for anything another process must do; only reached when something hangs.
constexpr auto kPatience = std::chrono::seconds(60);

class Peer {
 public:
  Peer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(QVIPC_PEER), nullptr};
    if (posix_spawn(&pid_, QVIPC_PEER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The peer sees the end of its input and ends normally, giving back what it holds.
  ~Peer() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      const auto end = std::chrono::steady_clock::now() + kPatience;
      int status;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(pid_, SIGKILL);
          Wait();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      pid_ = -1;
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(to_, text.data(), text.size()) != ssize_t(text.size())) {
    }
  }
  // The next answer line; "timeout" or "eof" when none comes.
  std::string Read() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "timeout";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return "eof";
      buffer_.append(buf, size_t(n));
    }
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Read();
  }
  // Waits for the process to end; its exit status, or -1 after a signal.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Wait();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// A name no other test (or test program running at the same time) uses.
inline std::string UniqueName(const std::string& what) {
  static std::atomic<int> counter{0};
  return "QVIPCTEST_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + what;
}

// The shared-memory objects of this user whose names contain `part`.
inline std::vector<std::string> ObjectsNamed(const std::string& part) {
  std::vector<std::string> found;
  const std::string prefix = "tv3-" + std::to_string(geteuid()) + "-";
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.compare(0, prefix.size(), prefix) == 0 && n.find(part) != std::string::npos)
        found.push_back(n);
    }
    closedir(d);
  }
  return found;
}

// Waits, without assuming any speed, until `done` holds; false after kPatience.
inline bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qvipctest
