/*
 * Keeps the list of encoders and lends them out one segment at a time. Acquire marks the first
 * idle entry busy, and ReleaseProcessor records how long it was out and re-sorts the list, so
 * quick encoders are lent first. Remote encoders join through the listener's callback, local ones
 * through AddLocalProcessor. The list and the stop flag are guarded by mutex_, starting, stopping
 * and the listener by start_mutex_; where both are held, start_mutex_ is taken first.
 */
#include "qvgridenc/processor_pool.h"

#include <algorithm>
#include <optional>

#include "qvgridenc/logger.h"
#include "qvgridenc/remote.h"
#include "qvgridenc/remote_listener.h"

namespace qvgridenc {
namespace detail {

Processor::Processor(int32_t kind, std::string name, double segment_seconds)
    : start_(std::chrono::steady_clock::now()),
      segment_seconds_(segment_seconds),
      kind_(kind),
      name_(std::move(name)) {}

// Going busy restarts the clock, going idle stores the time since then. Until the first release
// the constructor's segment_seconds stands.
void Processor::SetBusy(bool busy) {
  const auto now = std::chrono::steady_clock::now();
  if (busy)
    start_ = now;
  else
    segment_seconds_ = std::chrono::duration<double>(now - start_).count();
  busy_ = busy;
}

// A negative time sorts behind the others: 4.2, -1, 3.0 become 3.0, 4.2, -1. Two negative times
// compare as equal, which the sort needs for a consistent order.
bool ProcessorLess::operator()(const ProcessorPtr& a, const ProcessorPtr& b) const {
  const double x = a->GetSegmentSeconds(), y = b->GetSegmentSeconds();
  if (x < 0) return false;
  if (y < 0) return true;
  return x < y;
}

ProcessorPool::ProcessorPool(int32_t grid_param_type) : grid_param_type_(grid_param_type) {}

ProcessorPool::~ProcessorPool() {
  remote_.reset();
  Stop();
}

bool ProcessorPool::ListenForRemoteEncoders(const std::string& secret,
                                            const std::string& bind_address, uint16_t port,
                                            std::string* error) {
  std::lock_guard start(start_mutex_);
  // The old listener goes before the new one starts, so the same port can be bound again. If the
  // start then fails, the pool has no listener.
  remote_.reset();
  // The callback must not take start_mutex_: the listener is torn down with that mutex held, and
  // the teardown joins its thread.
  auto listener = std::make_unique<RemoteEncoderListener>(
      grid_param_type_, secret, bind_address, port,
      [this](const std::string& name, qvnet2::ConnectionPtr connection) {
        // Agents on several machines name their encoders alike: the second of a name is told
        // apart by its address.
        std::string unique = name;
        if (Contains(unique)) unique += "@" + connection->GetPeerAddress();
        if (Contains(unique)) {
          Logger::GetInstance()->Write(1, "[ProcessorPool] refused a second encoder " + unique);
          connection->Close();
          return;
        }
        Logger::GetInstance()->Write(2, "[ProcessorPool] remote encoder " + unique + " joined.");
        AddProcessor(ProcessorPtr(new RemoteProcessor(unique, std::move(connection))));
      });
  if (!listener->Start(error)) return false;
  remote_ = std::move(listener);
  return true;
}

uint16_t ProcessorPool::GetRemotePort() const {
  std::lock_guard start(start_mutex_);
  return remote_ ? remote_->GetPort() : 0;
}

void ProcessorPool::Start() {
  std::lock_guard start(start_mutex_);
  if (started_) return;
  // Acquire reads stop_ under mutex_, so start_mutex_ alone is not enough to change it.
  std::lock_guard lock(mutex_);
  stop_ = false;
  started_ = true;
}

void ProcessorPool::Stop() {
  std::lock_guard start(start_mutex_);
  // No encoder joins a stopped pool; its port is free again.
  remote_.reset();
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    // Encoders out on loan are closed too. When their users release them later, the name is no
    // longer found and nothing is re-added.
    for (const ProcessorPtr& p : processors_) p->Close();
    processors_.clear();
    stop_ = true;
    changed_.notify_all();
  }
  started_ = false;
}

// The caller holds mutex_ and keeps it for as long as it uses the iterator.
std::deque<ProcessorPtr>::iterator ProcessorPool::Find(const std::string& name) {
  return std::find_if(processors_.begin(), processors_.end(),
                      [&](const ProcessorPtr& p) { return p->GetName() == name; });
}

bool ProcessorPool::Contains(const std::string& name) {
  std::lock_guard lock(mutex_);
  return Find(name) != processors_.end();
}

// Appends to the caller's vector without clearing it.
void ProcessorPool::GetProcessors(std::vector<ProcessorPtr>& processors) {
  std::lock_guard lock(mutex_);
  processors.insert(processors.end(), processors_.begin(), processors_.end());
}

void ProcessorPool::AddLocalProcessor(const std::string& name) {
  AddProcessor(ProcessorPtr(new LocalProcessor(name)));
}

// A name already in the list is dropped without a report. New entries go to the back until the
// next release sorts them.
void ProcessorPool::AddProcessor(const ProcessorPtr& processor) {
  std::lock_guard lock(mutex_);
  if (Find(processor->GetName()) != processors_.end()) return;
  processors_.push_back(processor);
  changed_.notify_all();
}

// Only marks the entry; ReleaseProcessor takes it out of the list, so a running segment is not cut
// off.
void ProcessorPool::RetireProcessor(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = Find(name);
  if (it != processors_.end()) (*it)->SetRetiring(true);
}

// With no none_left flag the time limit is not used: an empty pool is waited on until an encoder
// comes or the pool stops.
ProcessorPtr ProcessorPool::Acquire() {
  return Acquire(std::chrono::milliseconds::max(), nullptr);
}

ProcessorPtr ProcessorPool::Acquire(std::chrono::milliseconds empty_wait, bool* none_left) {
  std::unique_lock lock(mutex_);
  if (none_left) *none_left = false;
  std::optional<std::chrono::steady_clock::time_point> empty_since;
  while (!stop_) {
    // The limit counts unbroken time with an empty list; busy encoders do not count as none and
    // reset it. It is tested on each wake-up, so with a limit of 1000 ms and no notification the
    // answer comes after about 1200 ms, at the fourth wait of 300.
    if (processors_.empty() && none_left) {
      const auto now = std::chrono::steady_clock::now();
      if (!empty_since) empty_since = now;
      if (now - *empty_since >= empty_wait) {
        *none_left = true;
        return ProcessorPtr();
      }
    } else {
      empty_since.reset();
    }
    auto it = std::find_if(processors_.begin(), processors_.end(),
                           [](const ProcessorPtr& p) { return !p->IsBusy(); });
    if (it != processors_.end()) {
      (*it)->SetBusy(true);
      return *it;
    }
    // Re-checked now and then as well, so a missed wake-up only costs a little time.
    changed_.wait_for(lock, std::chrono::milliseconds(300));
  }
  return ProcessorPtr();
}

void ProcessorPool::ReleaseProcessor(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = Find(name);
  if (it != processors_.end()) {
    // The copy keeps the encoder alive after erase drops the list's own reference, so it can still
    // be closed.
    ProcessorPtr p = *it;
    // Must come before the sort, which compares the time recorded here.
    p->SetBusy(false);
    if (p->IsRetiring()) {
      processors_.erase(it);
      p->Close();
    }
    std::stable_sort(processors_.begin(), processors_.end(), ProcessorLess());
  }
  changed_.notify_all();
}

// Local encoders stay in the list whatever their name. Closing and the listener's call come after
// the lock is released, so the listener may call back into the pool.
void ProcessorPool::RemoveProcessor(const std::string& name) {
  ProcessorPtr removed;
  {
    std::lock_guard lock(mutex_);
    auto it = Find(name);
    if (it == processors_.end() || (*it)->GetKind() == kLocalProcessor) return;
    removed = *it;
    processors_.erase(it);
  }
  // A failed remote segment leaves its connection out of step: it serves no more segments.
  if (removed->GetKind() == kRemoteProcessor) removed->Close();
  if (listener_) listener_->OnProcessorRemoved(name);
}

}  // namespace detail
}  // namespace qvgridenc
