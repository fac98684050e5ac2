// The scheduler. Segments leave the splitter one at a time under the pull lock and are
// numbered there, in stream order; the wait for a processor and the reading of the segment
// happen outside it, on the slot that will run the job, so several segments fill at once.
#include "qvgridenc/scheduler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "qvgridenc/logger.h"
#include "qvgridenc/outproc.h"

namespace qvgridenc {
namespace detail {
namespace {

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

  void OnJobStarted(const Job&) override {
    std::lock_guard state(state_mutex_);
    ++running_;
  }

  void OnJobFinished(const Job& job) override {
    {
      std::lock_guard state(state_mutex_);
      --running_;
    }
    if (const TransactionDataPtr& td = job.transaction) {
      if (td->IsSuccess())
        pool_->ReleaseProcessor(td->GetProcessorName());
      else
        pool_->RemoveProcessor(td->GetProcessorName());
    }
    std::lock_guard pull(pull_mutex_);
    job_done_.notify_all();
  }

 private:
  Job NextUnit() {
    SegmentGraph segment;
    int32_t number = 0;
    {
      std::unique_lock pull(pull_mutex_);
      for (;;) {
        segment = splitter_->NextSegment();
        if (segment) {
          segment.graph->Activate();  // takes the segment's first unit, in segment order
          if (!segment.source->IsEmpty()) {
            // Numbered here, as it leaves the splitter: slots acquire processors in any order.
            std::lock_guard state(state_mutex_);
            number = next_++;
            break;
          }
          segment.graph->Inactivate();
          continue;
        }
        {
          std::lock_guard state(state_mutex_);
          if (running_ <= 0) return Job{};
        }
        job_done_.wait(pull);
      }
    }
    ProcessorPtr processor = pool_->Acquire();
    if (!processor) {
      segment.graph->Inactivate();
      return Job{};
    }
    const auto start = std::chrono::steady_clock::now();
    SourceDamPtr dam;
    switch (processor->GetKind()) {
      case kLocalProcessor:
        dam = SimpleSourceDam::CreateInstance(segment);
        break;
      case kOutprocProcessor:
        dam = OutprocSourceDam::CreateInstance(segment);
        break;
      default:
        throw std::logic_error("[Scheduler::NextUnit] unknown processor type.");
    }
    EncodeTDPtr transaction(new EncodeTD(number, dam));
    Job job;
    try {
      job = builder_->BuildGraph(processor, transaction);
      job.graph->Activate(transaction->GetActivationElement());
    } catch (...) {
      // The segment is lost and the encode ends; the processor must not stay taken for it.
      segment.graph->Inactivate();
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

  ProcessorPoolPtr pool_;
  boost::shared_ptr<GraphBuilder> builder_;
  SplitterPtr splitter_;
  std::mutex pull_mutex_;
  std::condition_variable job_done_;
  std::mutex state_mutex_;
  int32_t next_ = 0;
  bool eos_ = false;
  int32_t running_ = 0;
};

}  // namespace

boost::intrusive_ptr<Scheduler> Scheduler::CreateInstance(
    const ProcessorPoolPtr& pool, const boost::shared_ptr<GraphBuilder>& builder) {
  return new SchedulerImpl(pool, builder);
}

}  // namespace detail
}  // namespace qvgridenc
