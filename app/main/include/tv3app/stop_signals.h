// SIGINT, SIGTERM and SIGHUP as a stop request (one the program was started ignoring stays
// ignored): the handler only writes the signal's number to a pipe;
// a watcher thread reads it and calls the program back there, so the stop runs as the stop
// command does, on the UI thread, once the callback has posted it. Signals within a second of
// the first are the same request; one after that ends the process the default way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace tv3app {

class StopSignals {
 public:
  StopSignals();   // installs the handlers and starts the watcher
  ~StopSignals();  // restores the handlers and joins the watcher
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal received, 0 while none came.
  int Received() const { return received_; }
  // Called on the watcher thread for each signal; may be set or cleared at any time.
  void OnSignal(std::function<void(int)> callback);

  // "SIGINT", "SIGTERM", "SIGHUP".
  static const char* Name(int signal);

 private:
  void Watch();

  static constexpr std::chrono::seconds kGrace{1};

  int pipe_[2] = {-1, -1};
  std::chrono::steady_clock::time_point first_;  // the watcher's own
  std::atomic<int> received_{0};
  std::mutex mutex_;
  std::function<void(int)> callback_;
  std::thread watcher_;
};

}  // namespace tv3app
