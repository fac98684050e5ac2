// The scheduler. Segments leave the splitter one at a time under the pull lock and are
// numbered there, in stream order; the wait for a processor and the reading of the segment
// happen outside it, on the slot that will run the job, so several segments fill at once.
#include "qvgridenc/scheduler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvgridenc/logger.h"
#include "qvgridenc/outproc.h"
#include "qvgridenc/remote.h"

namespace qvgridenc {
namespace detail {
namespace {

[[maybe_unused]] const char kModule[] = "qvgridenc\\modules\\ctrl\\scheduler";
constexpr int32_t kMaxRetries = 10;
// A retried segment waits this long for an encoder when none is left in the pool.
constexpr std::chrono::seconds kEmptyPoolWait{60};

class SchedulerImpl : public Scheduler {
 public:
  SchedulerImpl(ProcessorPoolPtr pool, boost::shared_ptr<GraphBuilder> builder)
      : pool_(std::move(pool)), builder_(std::move(builder)) {}

  void Connect(const SplitterPtr& splitter) override { splitter_ = splitter; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (splitter_) sources.push_back(splitter_);
  }
  void Activate() override {
    if (!splitter_) throw std::logic_error("[Scheduler::Activate] splitter is not connected.");
    std::lock_guard pull(pull_mutex_);
    std::lock_guard state(state_mutex_);
    next_ = 0;
    eos_ = false;
    running_ = 0;
  }
  void Inactivate() override {}

  Job NextJob() override {
    for (;;) {
      {
        std::lock_guard state(state_mutex_);
        if (eos_)
          return Job{qvstream::GraphManager::CreateNamedInstance("untitled", ""),
                     new EndOfStreamTD(next_)};
      }
      Job job = IsActive() ? NextUnit() : Job{};
      if (job.transaction) return job;
      std::lock_guard state(state_mutex_);
      eos_ = true;
    }
  }

  // A job counts from the moment it leaves NextUnit's pull loop (see there).
  void OnJobStarted(const Job&) override {}

  void OnJobFinished(const Job& job) override {
    if (const TransactionDataPtr& td = job.transaction) {
      if (td->IsSuccess())
        pool_->ReleaseProcessor(td->GetProcessorName());
      else
        pool_->RemoveProcessor(td->GetProcessorName());
    }
    {
      // Queued in the same step as the count falls, so no slot sees neither.
      std::lock_guard state(state_mutex_);
      --running_;
      auto* encode = dynamic_cast<EncodeTD*>(job.transaction.get());
      if (encode && !encode->IsSuccess()) {
        encode->IncrementRetryCount();
        if (encode->IsRetryable()) retries_.push_back(encode);
      } else if (encode && encode->IsRetryable()) {
        // Done: its kept units go at once. The source's pictures are lent by the host, which
        // lends only so many at a time.
        static_cast<RetrySourceDam*>(encode->GetRetryDam().get())->Forget();
        encode->SetRetryDam({});
      }
    }
    std::lock_guard pull(pull_mutex_);
    job_done_.notify_all();
  }

 private:
  Job NextUnit() {
    SegmentGraph segment;
    EncodeTDPtr retry;
    int32_t number = 0;
    {
      std::unique_lock pull(pull_mutex_);
      for (;;) {
        {
          std::lock_guard state(state_mutex_);
          if (!retries_.empty()) {
            retry = retries_.front();
            retries_.pop_front();
            // Counted while it waits for a processor too, so no slot ends the stream
            // before it has run again.
            ++running_;
          }
        }
        if (retry) {
          if (retry->GetRetryCount() > kMaxRetries) {
            {
              std::lock_guard state(state_mutex_);
              --running_;
            }
            job_done_.notify_all();
            throw qverror::RuntimeException("Failed to encode the segment after 10 times.", kModule,
                                            __LINE__);
          }
          break;
        }
        segment = splitter_->NextSegment();
        if (segment) {
          segment.graph->Activate();  // takes the segment's first unit, in segment order
          if (!segment.source->IsEmpty()) {
            // Numbered here, as it leaves the splitter: slots acquire processors in any order.
            std::lock_guard state(state_mutex_);
            number = next_++;
            ++running_;
            break;
          }
          segment.graph->Inactivate();
          continue;
        }
        {
          std::lock_guard state(state_mutex_);
          if (running_ <= 0 && retries_.empty()) return Job{};
        }
        job_done_.wait_for(pull, std::chrono::milliseconds(200));
      }
    }
    bool none_left = false;
    ProcessorPtr processor = pool_->Acquire(kEmptyPoolWait, &none_left);
    if (!processor) {
      Uncount();
      if (segment) segment.graph->Inactivate();
      if (none_left)
        throw qverror::RuntimeException(
            "[Scheduler::NextUnit] no encoder is left to encode the segment.", kModule, __LINE__);
      return Job{};
    }
    const auto start = std::chrono::steady_clock::now();
    EncodeTDPtr transaction = retry;
    // A retried segment comes from its kept units; a remote processor replays them itself.
    const SegmentGraph from =
        retry ? static_cast<RetrySourceDam*>(retry->GetRetryDam().get())->Replay() : segment;
    SourceDamPtr dam;
    switch (processor->GetKind()) {
      case kLocalProcessor:
      case kOutprocProcessor:
        // A segment read from the shared input streams to its encoder (a worker through its
        // ring) within the encode's read-ahead, so encoders neither wait for a segment's end
        // nor hold it whole.
        if (from.limit)
          dam = StreamingSourceDam::CreateInstance(from);
        else
          dam = SimpleSourceDam::CreateInstance(from);
        break;
      case kRemoteProcessor:
        dam = retry ? retry->GetRetryDam() : SourceDamPtr(RetrySourceDam::CreateInstance(from));
        break;
      default:
        throw std::logic_error("[Scheduler::NextUnit] unknown processor type.");
    }
    if (transaction) {
      transaction->SetDam(dam);
    } else {
      transaction = new EncodeTD(number, dam);
      if (processor->GetKind() == kRemoteProcessor) transaction->SetRetryDam(dam);
    }
    Job job;
    try {
      job = builder_->BuildGraph(processor, transaction);
      job.graph->Activate(transaction->GetActivationElement());
    } catch (...) {
      // The segment is lost and the encode ends; the processor must not stay taken for it.
      Uncount();
      if (segment) segment.graph->Inactivate();
      pool_->ReleaseProcessor(processor->GetName());
      throw;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 1.0) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "[Scheduler::NextUnit] thread 0x%08x used %f seconds for segment reading.",
                    static_cast<unsigned>(syscall(SYS_gettid)), seconds);
      Logger::GetInstance()->Write(2, line);
    }
    return job;
  }

  // A taken job that will not run after all. The pull lock is not taken: its holder may be
  // waiting for this very segment to be read. Waiters look again now and then instead.
  void Uncount() {
    {
      std::lock_guard state(state_mutex_);
      --running_;
    }
    job_done_.notify_all();
  }

  ProcessorPoolPtr pool_;
  boost::shared_ptr<GraphBuilder> builder_;
  SplitterPtr splitter_;
  std::mutex pull_mutex_;
  std::condition_variable job_done_;
  std::mutex state_mutex_;
  int32_t next_ = 0;
  bool eos_ = false;
  int32_t running_ = 0;  // jobs taken and not yet finished
  std::deque<EncodeTDPtr> retries_;
};

}  // namespace

boost::intrusive_ptr<Scheduler> Scheduler::CreateInstance(
    const ProcessorPoolPtr& pool, const boost::shared_ptr<GraphBuilder>& builder) {
  return new SchedulerImpl(pool, builder);
}

}  // namespace detail
}  // namespace qvgridenc
