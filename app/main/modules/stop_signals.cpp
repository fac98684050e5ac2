// Stop requests by signal, carried out of the handler through a pipe.
#include "tv3app/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

namespace tv3app {

namespace {

// SIGHUP too: the terminal or the remote session the run was started from has gone.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];
constexpr unsigned char kQuit = 0;  // the watcher's own end
volatile sig_atomic_t g_write_end = -1;
struct sigaction g_old[kCount];
bool g_taken[kCount];

void Handler(int signal) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signal);
  if (g_write_end >= 0) (void)!::write(g_write_end, &b, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  g_write_end = pipe_[1];
  watcher_ = std::thread([this] { Watch(); });
  struct sigaction sa {};
  sa.sa_handler = &Handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A signal the program was started ignoring (nohup, a script's job in the background) stays
  // ignored: whoever started it asked for that.
  for (int i = 0; i < kCount; ++i)
    g_taken[i] = sigaction(kSignals[i], nullptr, &g_old[i]) == 0 &&
                 g_old[i].sa_handler != SIG_IGN && sigaction(kSignals[i], &sa, nullptr) == 0;
}

StopSignals::~StopSignals() {
  if (pipe_[1] < 0) return;
  for (int i = 0; i < kCount; ++i)
    if (g_taken[i]) sigaction(kSignals[i], &g_old[i], nullptr);
  g_write_end = -1;
  (void)!::write(pipe_[1], &kQuit, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopSignals::OnSignal(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void StopSignals::Watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kQuit) return;
    const auto now = std::chrono::steady_clock::now();
    int expected = 0;
    if (!received_.compare_exchange_strong(expected, int(b))) {
      // timeout(1) and a terminal signal the program and its process group at once: what
      // comes within the grace is the same request. A later one ends the process at once.
      if (now - first_ < kGrace) continue;
      signal(int(b), SIG_DFL);
      raise(int(b));
      return;
    }
    first_ = now;
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_) callback_(int(b));
  }
}

const char* StopSignals::Name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace tv3app
