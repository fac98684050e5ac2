// Bounded admission: one thread per set-up, and a watcher that closes overdue connections and
// joins the threads that are done.
#include "qvnet2/admission.h"

#include <atomic>
#include <vector>

namespace qvnet2 {

struct AdmissionGate::Entry : AdmissionGate::Ticket {
  AdmissionGate* gate = nullptr;
  ConnectionPtr connection;
  std::chrono::steady_clock::time_point deadline;
  bool finished = false;  // the time limit no longer applies
  bool closed = false;    // the time limit closed the connection
  bool done = false;      // the thread has nothing more to do
  std::thread thread;

  bool Finish() override {
    std::lock_guard lock(gate->mutex_);
    if (closed) return false;
    finished = true;
    return true;
  }
};

AdmissionGate::AdmissionGate(size_t most_at_once, std::chrono::milliseconds limit)
    : most_(most_at_once < 1 ? 1 : most_at_once), limit_(limit), watcher_([this] { Watch(); }) {}

AdmissionGate::~AdmissionGate() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // A set-up whose thread is done has let its connection go already.
    for (Entry& e : entries_)
      if (!e.done && !e.finished && !e.closed && e.connection) {
        e.closed = true;
        e.connection->Close();
      }
    changed_.notify_all();
  }
  watcher_.join();
  for (Entry& e : entries_)
    if (e.thread.joinable()) e.thread.join();
}

bool AdmissionGate::Admit(const ConnectionPtr& connection, SetUp set_up) {
  std::lock_guard lock(mutex_);
  size_t running = 0;
  for (const Entry& e : entries_) running += e.done ? 0 : 1;
  if (stop_ || running >= most_) {
    connection->Close();
    return false;
  }
  entries_.emplace_back();
  Entry& e = entries_.back();
  e.gate = this;
  e.connection = connection;
  e.deadline = std::chrono::steady_clock::now() + limit_;
  e.thread = std::thread([this, &e, set_up = std::move(set_up)] {
    try {
      set_up(e.connection, e);
    } catch (...) {
      // A set-up that throws only loses its own peer.
      e.connection->Close();
    }
    std::lock_guard lock(mutex_);
    e.connection.reset();
    e.done = true;
    changed_.notify_all();
  });
  changed_.notify_all();
  return true;
}

size_t AdmissionGate::Running() {
  std::lock_guard lock(mutex_);
  size_t running = 0;
  for (const Entry& e : entries_) running += e.done ? 0 : 1;
  return running;
}

void AdmissionGate::Watch() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::thread> finished;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done) {
        finished.push_back(std::move(it->thread));
        it = entries_.erase(it);
        continue;
      }
      if (!it->finished && !it->closed) {
        if (it->deadline <= now) {
          it->closed = true;
          it->connection->Close();
        } else if (it->deadline < next) {
          next = it->deadline;
        }
      }
      ++it;
    }
    if (!finished.empty()) {
      lock.unlock();
      for (std::thread& t : finished) t.join();
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max())
      changed_.wait(lock);
    else
      changed_.wait_until(lock, next);
  }
}

}  // namespace qvnet2
