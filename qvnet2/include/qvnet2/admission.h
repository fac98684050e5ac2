// Bounded admission of incoming connections: each peer's set-up runs on a thread of its own, a
// few at once, and a set-up still running when its time is up has its connection closed, so a
// peer that trickles bytes or says nothing holds neither the accepting thread nor anyone else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "qvnet2/net.h"

namespace qvnet2 {

class AdmissionGate {
 public:
  // Handed to the set-up: Finish ends the time limit. It answers false when the limit has
  // already closed the connection; the set-up must then drop it.
  class Ticket {
   public:
    virtual ~Ticket() = default;
    virtual bool Finish() = 0;
  };
  using SetUp = std::function<void(const ConnectionPtr&, Ticket&)>;

  AdmissionGate(size_t most_at_once, std::chrono::milliseconds limit);
  // Closes the connections of every set-up still running and waits for their threads.
  ~AdmissionGate();
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // Starts the set-up on its own thread; false (the connection closed at once) when the most
  // at once are already running or the gate is stopping.
  bool Admit(const ConnectionPtr& connection, SetUp set_up);
  size_t Running();

 private:
  struct Entry;
  void Watch();

  const size_t most_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace qvnet2
