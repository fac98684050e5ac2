#include "qvgridenc/graph_proc.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qverror/exceptions.h"
#include "qvgridenc/exceptions.h"
#include "qvgridenc/graph_builder.h"
#include "qvgridenc/logger.h"
#include "qvutil/ordered_queue.h"

namespace qvgridenc {
namespace detail {

namespace {
const char kModule[] = "qvgridenc\\modules\\ctrl\\graph_proc.cpp";
constexpr int32_t kWindow = 128;

// One segment's result in the window; the end marker is told apart from a segment that
// encoded to nothing, which must not stop the stream nor leave a gap in the numbering.
struct Result {
  UnitList units;
  bool end = false;
};

class GraphProcImpl;

// A level-2 line of the slot's own, formatted only when the log keeps it.
template <typename... Args>
void SlotLog(const char* format, Args... args) {
  const auto log = Logger::GetInstance();
  if (log->GetLevel() < 2) return;
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  log->Write(2, line);
}

unsigned ThreadId() {
  return static_cast<unsigned>(syscall(SYS_gettid));
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One worker thread: takes jobs until there are none, runs each job's graph and hands the
// encoded units back.
class GraphProcSlot {
 public:
  GraphProcSlot(GraphProcImpl* proc, JobSourcePtr scheduler)
      : proc_(proc), scheduler_(std::move(scheduler)), thread_([this] { Run(); }) {}
  ~GraphProcSlot() {
    Stop();
    thread_.join();
  }
  void Stop() { stop_ = true; }

 private:
  void Run();
  bool RunJob(const Job& job, bool* completed);
  // Called inside the handler of the job's failure.
  void FailJob(const Job& job, const std::exception& error);

  GraphProcImpl* proc_;  // owns this slot
  JobSourcePtr scheduler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class GraphProcImpl : public GraphProc {
 public:
  explicit GraphProcImpl(int32_t slot_count) : slot_count_(slot_count), queue_(kWindow) {}
  ~GraphProcImpl() override { StopSlots(); }

  void Connect(const JobSourcePtr& scheduler) override { scheduler_ = scheduler; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (auto* e = dynamic_cast<qvstream::Element*>(scheduler_.get())) sources.push_back(e);
  }
  void Activate() override {
    if (!scheduler_) throw std::logic_error("[GraphProc::Activate] scheduler is not connected.");
    queue_.Reset();
    {
      std::lock_guard lock(mutex_);
      eos_pushed_ = false;
    }
    {
      std::lock_guard lock(error_mutex_);
      error_.reset();
    }
    current_.clear();
    while (static_cast<int32_t>(slots_.size()) < slot_count_)
      slots_.emplace_back(new GraphProcSlot(this, scheduler_));
    while (static_cast<int32_t>(slots_.size()) > slot_count_) slots_.pop_back();
  }
  void Inactivate() override { StopSlots(); }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    while (current_.empty()) {
      std::optional<Result> taken = queue_.Pop();
      if (!taken) {
        std::lock_guard lock(error_mutex_);
        if (error_) error_->Rethrow();
        return;
      }
      if (taken->end) {
        queue_.Close();
        return;
      }
      current_ = std::move(taken->units);
    }
    unit = std::move(current_.front());
    current_.pop_front();
  }

  bool PushResult(int32_t sequence, const UnitList& units) override {
    const auto start = std::chrono::steady_clock::now();
    const bool pushed = queue_.Push(sequence, Result{units, false});
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited > 0.5) {
      char line[96];
      std::snprintf(line, sizeof line, "[GraphProc::PushResult] result queue was full for %f sec",
                    waited);
      Logger::GetInstance()->Write(2, line);
    }
    return pushed;
  }

  void PushEndOfStream(int32_t sequence) override {
    {
      std::lock_guard lock(mutex_);
      if (eos_pushed_) return;
      eos_pushed_ = true;
    }
    queue_.Push(sequence, Result{UnitList{qvstream::MediaUnitPtr(new SECUnit)}, false});
    queue_.Push(sequence + 1, Result{UnitList{}, true});
  }

  void SetException(const qvutil::ThreadThrowable& error) override {
    {
      std::lock_guard lock(error_mutex_);
      if (!error_) error_ = error.Clone();  // the first failure is the one reported
    }
    queue_.Close();
  }

  void Close() override { queue_.Close(); }

 private:
  void StopSlots() {
    queue_.Close();
    for (auto& slot : slots_) slot->Stop();
    slots_.clear();  // each slot joins its thread
  }

  const int32_t slot_count_;
  JobSourcePtr scheduler_;
  std::vector<std::unique_ptr<GraphProcSlot>> slots_;
  qvutil::OrderedQueue<Result> queue_;
  UnitList current_;
  std::mutex mutex_;
  bool eos_pushed_ = false;
  std::mutex error_mutex_;
  boost::shared_ptr<qvutil::ThreadThrowable> error_;
};

bool IsRetryable(const TransactionData& td) {
  auto* encode = dynamic_cast<const EncodeTD*>(&td);
  return encode && encode->IsRetryable();
}

int32_t RetryCount(const TransactionData& td) {
  auto* encode = dynamic_cast<const EncodeTD*>(&td);
  return encode ? encode->GetRetryCount() : 0;
}

void StoreCurrentException(GraphProc* proc) {
  try {
    throw;
  } catch (const qvutil::ThreadThrowable& e) {
    proc->SetException(e);
  } catch (const std::exception& e) {
    proc->SetException(qverror::RuntimeException(e.what(), kModule, __LINE__));
  } catch (...) {
    proc->SetException(qverror::RuntimeException("unknown error", kModule, __LINE__));
  }
}

void GraphProcSlot::Run() {
  const unsigned self = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
  try {
    while (!stop_) {
      Job job;
      try {
        job = scheduler_->NextJob();
      } catch (...) {
        StoreCurrentException(proc_);
        return;
      }
      if (!job.transaction) {
        proc_->Close();
        return;
      }
      SlotLog("[GraphProcSlot::Proc] slot 0x%08x received a job.", self);
      if (job.transaction->IsEndOfStream()) {
        proc_->PushEndOfStream(job.transaction->GetSequence());
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      bool go_on = true;
      try {
        scheduler_->OnJobStarted(job);
        // Which encoder took the segment: the log then shows every kind a run used.
        SlotLog("[GraphProcSlot::Proc] slot 0x%08x encodes segment %d on %s.", self,
                job.transaction->GetSequence(), job.transaction->GetProcessorName().c_str());
        bool completed = false;
        go_on = RunJob(job, &completed);
        if (completed)
          SlotLog("[GraphProcSlot::Proc] slot 0x%08x finished job successfully. Elapsed time: %f",
                  self, Seconds(start));
        scheduler_->OnJobFinished(job);
      } catch (...) {
        StoreCurrentException(proc_);
        return;
      }
      if (!go_on) return;
    }
  } catch (const std::exception& e) {
    Logger::GetInstance()->Write(
        1, std::string("[GraphProcSlot::Proc] unexpected exception: ") + e.what());
  } catch (...) {
    Logger::GetInstance()->Write(1, "[GraphProcSlot::Proc] fatal error");
  }
}

bool GraphProcSlot::RunJob(const Job& job, bool* completed) {
  TransactionData& td = *job.transaction;
  try {
    if (job.graph) job.graph->Activate();
    const auto start = std::chrono::steady_clock::now();
    const qvstream::MediaSourcePtr& result = td.GetResultElement();
    if (!result) throw std::logic_error("[GraphProcSlot] job has no result element.");
    while (qvstream::MediaUnitPtr unit = result->GetNextUnit()) td.GetResults().push_back(unit);
    SlotLog("[GraphProcSlot::Proc] thread 0x%08x encodes the segment in %f sec", ThreadId(),
            Seconds(start));
  } catch (const std::exception& e) {
    Logger::GetInstance()->Write(
        1, std::string("[GraphProcSlot::Proc] error while encoding: ") + e.what());
    if (!IsRetryable(td)) {
      FailJob(job, e);
      return true;
    }
    // The segment's units are kept: the scheduler runs it again, on another processor.
    if (job.graph) job.graph->Inactivate();
    td.SetSuccess(false);
    td.GetResults().clear();
    return true;
  }
  try {
    if (job.graph) job.graph->Inactivate();
  } catch (const std::exception& e) {
    // The units are whole: the segment still counts as done.
    Logger::GetInstance()->Write(
        1, std::string("[GraphProcSlot::Proc] error while inactivating: ") + e.what());
  }
  td.SetSuccess(true);
  UnitList units = std::move(td.GetResults());
  td.GetResults().clear();
  *completed = true;
  return proc_->PushResult(td.GetSequence(), units);
}

void GraphProcSlot::FailJob(const Job& job, const std::exception& error) {
  TransactionData& td = *job.transaction;
  try {
    throw;
  } catch (const OutprocTerminatedException& e) {
    // A worker that died or broke off: said as such, not as a failed segment of ours.
    if (job.graph) job.graph->Inactivate();
    td.SetSuccess(false);
    td.GetResults().clear();
    proc_->SetException(e);
  } catch (const std::exception& e) {
    if (job.graph) job.graph->Inactivate();
    td.SetSuccess(false);
    td.GetResults().clear();
    // Said as what stopped the job: no segment or processor of ours is at fault.
    if (const std::string limit = StorageLimitText(e); !limit.empty()) {
      proc_->SetException(ProcessorException(limit, kModule, __LINE__));
      return;
    }
    char message[512];
    std::snprintf(message, sizeof message,
                  "Failed to encode a segment. SegmentID: %d, ProcessrId: %s, RetryCount: %d",
                  td.GetSequence(), td.GetProcessorName().c_str(), RetryCount(td));
    // The cause goes with it, so the user learns why the segment failed.
    proc_->SetException(
        ProcessorException(std::string(message) + " (" + e.what() + ")", kModule, __LINE__));
  }
  (void)error;  // the handler's own exception is the one rethrown above
}

}  // namespace

boost::intrusive_ptr<GraphProc> GraphProc::CreateInstance(int32_t slot_count) {
  return new GraphProcImpl(slot_count < 1 ? 1 : slot_count);
}

}  // namespace detail
}  // namespace qvgridenc
