// The processors one grid encoder encodes its segments on, and the pool the scheduler takes an
// idle one from for each segment. Released processors are kept sorted by how long their last
// segment took, so the fastest idle processor is always handed out first.
#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvgridenc {
namespace detail {

class RemoteEncoderListener;

enum ProcessorKind : int32_t { kLocalProcessor = 0, kRemoteProcessor = 1, kOutprocProcessor = 2 };

class Processor {
 public:
  Processor(int32_t kind, std::string name, double segment_seconds);
  virtual ~Processor() = default;
  virtual void Close() = 0;

  // Busy notes the start time; idle stores the seconds since then.
  void SetBusy(bool busy);
  bool IsBusy() const { return busy_; }
  double GetSegmentSeconds() const { return segment_seconds_; }
  int32_t GetKind() const { return kind_; }
  const std::string& GetName() const { return name_; }
  void SetRetiring(bool retiring) { retiring_ = retiring; }
  bool IsRetiring() const { return retiring_; }

 private:
  std::chrono::steady_clock::time_point start_;
  double segment_seconds_;
  int32_t kind_;
  std::string name_;
  bool busy_ = false;
  bool retiring_ = false;
};
using ProcessorPtr = boost::shared_ptr<Processor>;

// A slot thread inside this process.
class LocalProcessor : public Processor {
 public:
  explicit LocalProcessor(std::string name) : Processor(kLocalProcessor, std::move(name), 0.0) {}
  void Close() override {}
};

// Fastest last segment first; a negative time never sorts before another.
struct ProcessorLess {
  bool operator()(const ProcessorPtr& a, const ProcessorPtr& b) const;
};

class PoolListener {
 public:
  virtual ~PoolListener() = default;
  virtual void OnProcessorRemoved(const std::string& name) = 0;
};

class ProcessorPool {
 public:
  explicit ProcessorPool(int32_t grid_param_type = 0);
  ~ProcessorPool();
  ProcessorPool(const ProcessorPool&) = delete;
  ProcessorPool& operator=(const ProcessorPool&) = delete;

  int32_t GetGridParamType() const { return grid_param_type_; }
  void Start();
  // Closes and drops every processor and wakes every thread waiting in Acquire.
  void Stop();
  void SetListener(const boost::shared_ptr<PoolListener>& listener) { listener_ = listener; }
  bool Contains(const std::string& name);
  void GetProcessors(std::vector<ProcessorPtr>& processors);
  void AddLocalProcessor(const std::string& name);
  // Adds a processor of any kind unless one of that name exists (out-of-process workers are
  // made by their own starter and handed in here).
  void AddProcessor(const ProcessorPtr& processor);
  void RetireProcessor(const std::string& name);
  // The first idle processor, marked busy; waits while all are busy; empty once stopped.
  ProcessorPtr Acquire();
  // The same, but when the pool holds no processor at all for `empty_wait`, empty with
  // *none_left set.
  ProcessorPtr Acquire(std::chrono::milliseconds empty_wait, bool* none_left);
  // Accepts remote encoders that prove the secret, each becoming a processor of the pool;
  // false (and nothing listens) without a secret or when the address cannot be bound.
  bool ListenForRemoteEncoders(const std::string& secret, const std::string& bind_address,
                               uint16_t port, std::string* error = nullptr);
  // The port remote encoders connect to, 0 when none is listened on.
  uint16_t GetRemotePort() const;
  // After a segment succeeded.
  void ReleaseProcessor(const std::string& name);
  // After a segment failed: an out-of-process or remote processor leaves the pool (a remote
  // one is closed); a local one stays busy, so it takes no more segments.
  void RemoveProcessor(const std::string& name);

 private:
  std::deque<ProcessorPtr>::iterator Find(const std::string& name);

  int32_t grid_param_type_;
  bool stop_ = true;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ProcessorPtr> processors_;
  boost::shared_ptr<PoolListener> listener_;
  mutable std::mutex start_mutex_;
  bool started_ = false;
  std::unique_ptr<RemoteEncoderListener> remote_;
};
using ProcessorPoolPtr = boost::shared_ptr<ProcessorPool>;

}  // namespace detail
}  // namespace qvgridenc
