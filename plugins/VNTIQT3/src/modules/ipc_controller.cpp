// The grid-decoding controller. Per worker three threads: distribution (jobs into the job
// section, one at a time, each acknowledged), reassembly (results out of the result section
// into the reorder window) and a watch on the worker's process. Errors on these threads are
// kept in the exception store and raised again on the pulling thread.
#include "vntiqt3/ipc_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "qvipc/queue.h"
#include "qvipc/shared_section.h"
#include "qvutil/exception.h"
#include "qvutil/exception_store.h"
#include "qvutil/ordered_queue.h"
#include "vntiqt3/grid_protocol.h"

extern char** environ;

namespace qvipcapp {
namespace detail {
namespace {

namespace grid = vntiqt3::grid;

constexpr const char* kCrashText =
    "[SegmentThread::BridgeWatchDog] grid decoding crashed for unknown reason";
constexpr const char* kDistributeError =
    "[IpcController::DistributeJob]There is a ipc erorr happened";
constexpr const char* kReassembleError =
    "[IpcController::ReassembleJob]There is a ipc erorr happened";
constexpr const char* kSilentText =
    "[SegmentThread::BridgeWatchDog] a grid decoding process stopped answering";
constexpr int32_t kWindow = 20;
// A worker given work that says nothing for this long is taken for dead (stopped, hung).
constexpr std::chrono::milliseconds kSilence{5000};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void ThrowDistribute() {
  throw Exception(1004, kDistributeError, "{EB62FDFB-BC68-4940-8992-6F6773B6917F}");
}
[[noreturn]] void ThrowReassemble() {
  throw Exception(1004, kReassembleError, "{557E6CA5-3FF6-4420-87A1-C81D3F4062CF}");
}

class RawUnit : public IpcRawUnit {
 public:
  RawUnit(const uint8_t* data, uint32_t size, int64_t id) : id_(id) {
    try {
      data_.assign(data, data + size);
    } catch (const std::bad_alloc&) {
      throw Exception(1001, "[IpcRawUnit::IpcRawUnit] failed to allocate memory",
                      "{CB90DE2D-1BAE-4ce1-9528-EAFB1FF8D0AC}");
    }
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(data_.data()); }
  uint32_t GetSize() const override { return uint32_t(data_.size()); }
  int64_t GetId() const override { return id_; }

 private:
  std::vector<uint8_t> data_;
  int64_t id_;
};

// Two capacity-1 queues of message codes; a closed queue raises 1002.
class IpcChannel {
 public:
  IpcChannel(const std::string& send, const std::string& receive)
      : send_(send, 1), receive_(receive, 1) {}
  void Send(int64_t code) {
    if (!send_.Push(code))
      throw Exception(1002, "[IpcChannel::Send] channel has been closed",
                      "{65704181-0EC1-4d2d-A0FE-E3ECCF8C9DAF}");
  }
  int64_t Receive() {
    int64_t code = 0;
    if (!receive_.Pop(code))
      throw Exception(1002, "[IpcChannel::Receive] channel has been closed",
                      "{A61DEBD6-D453-4db5-B309-24F0C7677ADA}");
    return code;
  }
  void Close() {
    send_.Deactivate();
    receive_.Deactivate();
  }

 private:
  qvipc::Queue<int64_t> send_, receive_;
};

int PidFdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

class IpcController;

struct SegmentThread {
  IpcController* owner = nullptr;
  std::string channel;
  std::unique_ptr<IpcChannel> job, result;
  boost::shared_ptr<qvipc::SharedSection> jobSection, resultSection, statusSection;
  std::thread distribute, reassemble, watch;
  std::atomic<bool> stop{false};
  // The process and the watch's stop, guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  pid_t pid = 0;
  bool watchStop = false;
  // Ids sent to this worker whose results have not come back.
  std::mutex idsMutex;
  std::set<int64_t> outstanding;
  std::atomic<bool> jobsDone{false}, resultsDone{false};
  // When the worker last answered, and whether an answer is owed (a job not yet acknowledged).
  std::atomic<int64_t> heard{0};
  std::atomic<bool> awaitingAck{false};

  bool Owes() {
    if (awaitingAck) return true;
    std::lock_guard<std::mutex> lock(idsMutex);
    return !outstanding.empty();
  }

  // Never throws: it runs on failure paths, and a channel that cannot be closed belongs to a
  // worker that is killed and reaped anyway.
  void CloseChannels() noexcept {
    for (auto* channel : {job.get(), result.get()}) {
      try {
        if (channel) channel->Close();
      } catch (...) {
      }
    }
  }
};

class IpcController : public qvipcapp::IpcController {
 public:
  IpcController(uint32_t size, const std::string& prefix, int32_t workers, const std::string& path)
      : size_(size), prefix_(prefix), workers_(workers < 1 ? 1 : workers), path_(path) {}
  ~IpcController() override {
    Teardown();
    ReapWorkers();
  }

  void Connect(const IpcDCBRawSourcePtr& upstream) override { upstream_ = upstream; }
  void SetParameter(const uint8_t* data, uint32_t length) override {
    parameters_.assign(data, data + length);
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }

  void Activate() override {
    Teardown();
    ReapWorkers();
    noMoreJobs_ = false;
    finished_ = 0;
    jobsSent_ = 0;
    firstSize_ = 0;
    ended_ = false;
    store_.Reset();
    stopping_ = false;
    // Job ids start at 0 on every activation, and so does the window.
    queue_.Restart(0);
    try {
      std::vector<uint8_t> block(4 + parameters_.size());
      grid::Store(block.data(), uint32_t(parameters_.size()));
      if (!parameters_.empty())
        std::memcpy(block.data() + 4, parameters_.data(), parameters_.size());
      parameterSection_ = qvipc::SharedSection::CreateFreshInstance(
          prefix_ + grid::kParameterSection, block.data(), block.size());
      for (int32_t i = 0; i < workers_; ++i) segments_.push_back(StartSegment(i));
      for (int32_t i = 0; i < workers_; ++i) {
        const pid_t pid = CreateWorkerProcess(i);
        pids_.push_back(pid);
        std::lock_guard<std::mutex> lock(segments_[size_t(i)]->mutex);
        segments_[size_t(i)]->pid = pid;
        segments_[size_t(i)]->changed.notify_all();
      }
    } catch (...) {
      Teardown();
      ReapWorkers();
      throw;
    }
  }

  void OnInactivate() override { queue_.Close(); }

  void Inactivate() override {
    Teardown();
    ReapWorkers();
  }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (ended_) return;
    std::optional<IpcRawUnitPtr> next = queue_.Pop();
    store_.RethrowIfSet();
    if (!next) return;
    if (!*next) {
      ended_ = true;
      return;
    }
    unit = *next;
  }

  // --- called by the segment threads

  IpcDCBRawUnitPtr NextJob() {
    std::lock_guard<std::mutex> lock(jobMutex_);
    if (noMoreJobs_ || !upstream_) return nullptr;
    IpcDCBRawUnitPtr job = upstream_->PullAs<IpcDCBRawUnit>();
    if (!job) noMoreJobs_ = true;
    return job;
  }

  void PushResult(int64_t id, const IpcRawUnitPtr& unit) { queue_.Push(id, unit); }

  void WorkerEnded() {
    if (++finished_ == workers_) queue_.Push(jobsSent_.load(), IpcRawUnitPtr());
  }

  // The first failure of a run is the one the consumer sees; what follows from it (closed
  // channels on the other threads) is not stored over it.
  void Fail(const std::exception_ptr& error, const char* fatal) {
    {
      std::lock_guard<std::mutex> lock(failMutex_);
      if (!stopping_ && !store_.IsSet())
        store_.Capture([&] { std::rethrow_exception(error); }, fatal);
    }
    queue_.Close();
  }
  void Fail(const boost::shared_ptr<qvutil::ThreadThrowable>& error) {
    {
      std::lock_guard<std::mutex> lock(failMutex_);
      if (!stopping_ && !store_.IsSet()) store_.SetException(error);
    }
    queue_.Close();
  }

  // A thread's failure after its worker ended (a mutex the killed worker held, a queue the
  // watch closed) is left to the watch, which reports the worker's own end.
  void ThreadFailed(SegmentThread& s, const std::exception_ptr& error, const char* fatal) {
    s.stop = true;
    if (!stopping_ && !WorkerExits(s, 300)) Fail(error, fatal);
    s.CloseChannels();
    queue_.Close();
  }

  uint32_t SectionSize() const { return size_; }
  std::atomic<int64_t>& JobsSent() { return jobsSent_; }
  // The payload size every result must have: the first result's.
  bool CheckResultSize(uint32_t size) {
    uint32_t expected = 0;
    return firstSize_.compare_exchange_strong(expected, size) || expected == size;
  }

 private:
  std::unique_ptr<SegmentThread> StartSegment(int32_t i) {
    auto s = std::make_unique<SegmentThread>();
    s->owner = this;
    s->channel = grid::ChannelName(prefix_, i);
    s->job =
        std::make_unique<IpcChannel>(s->channel + grid::kJobSend, s->channel + grid::kJobReceive);
    s->result = std::make_unique<IpcChannel>(s->channel + grid::kResultSend,
                                             s->channel + grid::kResultReceive);
    s->jobSection =
        qvipc::SharedSection::CreateFreshInstance(s->channel + grid::kJobSection, nullptr, size_);
    s->resultSection = qvipc::SharedSection::CreateFreshInstance(s->channel + grid::kResultSection,
                                                                 nullptr, size_);
    s->statusSection = qvipc::SharedSection::CreateFreshInstance(s->channel + grid::kStatusSection,
                                                                 nullptr, grid::kStatusSize);
    SegmentThread* raw = s.get();
    s->distribute = std::thread([raw] { Distribute(*raw); });
    s->reassemble = std::thread([raw] { Reassemble(*raw); });
    s->watch = std::thread([raw] { Watch(*raw); });
    return s;
  }

  // Whether the worker has ended or ends within `ms` milliseconds.
  static bool WorkerExits(SegmentThread& s, int ms) {
    pid_t pid;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      pid = s.pid;
    }
    if (!pid) return false;
    const int fd = PidFdOpen(pid);
    if (fd < 0) {
      siginfo_t info{};
      return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid;
    }
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, ms) > 0;
    close(fd);
    return ended;
  }

  pid_t CreateWorkerProcess(int32_t i) {
    const std::string channel = grid::ChannelName(prefix_, i);
    std::vector<std::string> args = {path_, "-ss:" + std::to_string(int32_t(size_)),
                                     "-pi:" + std::to_string(unsigned(getpid())), "-cn:" + channel,
                                     "-cp:" + prefix_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (access(path_.c_str(), X_OK) != 0 ||
        posix_spawn(&pid, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      throw Exception(
          1003, "[IpcController::CreateWorkerProcess]Error happened when creat a working process",
          "{323AE10B-8DB3-4b2e-8384-65DC58169F47}");
    return pid;
  }

  static void Distribute(SegmentThread& s) {
    IpcController& c = *s.owner;
    try {
      for (;;) {
        if (s.stop) return;
        IpcDCBRawUnitPtr job = c.NextJob();
        if (!job) {
          s.jobsDone = true;
          s.job->Send(grid::kMsgNoMoreJobs);
          return;
        }
        const uint64_t dcb = job->GetDcbSize(), raw = job->GetRawSize();
        // Refused before anything is written: the record must fit the section.
        if (dcb + raw > uint64_t(c.SectionSize()) - grid::kRecordHead) ThrowDistribute();
        const int64_t id = job->GetId();
        {
          std::lock_guard<std::mutex> lock(s.idsMutex);
          s.outstanding.insert(id);
        }
        uint8_t* p = s.jobSection->GetPt();
        grid::Store(p, id);
        grid::Store(p + 8, uint32_t(dcb + raw));
        if (dcb) std::memcpy(p + grid::kRecordHead, job->GetDcbBuffer(), dcb);
        if (raw) std::memcpy(p + grid::kRecordHead + dcb, job->GetRawBuffer(), raw);
        ++c.JobsSent();
        s.heard = NowMs();
        s.awaitingAck = true;
        s.job->Send(grid::kMsgData);
        if (s.stop) return;
        if (s.job->Receive() != grid::kMsgAck) ThrowDistribute();
        s.awaitingAck = false;
        s.heard = NowMs();
      }
    } catch (...) {
      c.ThreadFailed(s, std::current_exception(),
                     "[SegmentThread::DistributeJob] detect fatal error");
    }
  }

  static void Reassemble(SegmentThread& s) {
    IpcController& c = *s.owner;
    try {
      s.result->Send(grid::kMsgReady);
      while (!s.stop) {
        const int64_t code = s.result->Receive();
        s.heard = NowMs();
        if (code == grid::kMsgData) {
          const uint8_t* p = s.resultSection->GetPt();
          const int64_t id = grid::LoadI64(p);
          const uint32_t length = grid::LoadU32(p + 8);
          if (uint64_t(length) + grid::kRecordHead > c.SectionSize() || length < grid::kRawStruct ||
              !c.CheckResultSize(length))
            ThrowReassemble();
          const grid::RawStruct r = grid::ReadRawStruct(p + grid::kRecordHead);
          if (r.lineCount <= 0 || r.stride <= 0 || r.lineOffset < 0 ||
              r.lineOffset >= r.lineCount ||
              int64_t(r.lineCount) * r.stride > int64_t(length - grid::kRawStruct))
            ThrowReassemble();
          {
            // Only a job this worker was given may come back, and only once.
            std::lock_guard<std::mutex> lock(s.idsMutex);
            if (!s.outstanding.erase(id)) ThrowReassemble();
          }
          IpcRawUnitPtr unit(new RawUnit(p + grid::kRecordHead, length, id));
          c.PushResult(id, unit);
          s.result->Send(grid::kMsgAck);
        } else if (code == grid::kMsgEnd) {
          {
            // An end before every job came back would leave a gap in the stream.
            std::lock_guard<std::mutex> lock(s.idsMutex);
            if (!s.outstanding.empty() || !s.jobsDone) ThrowReassemble();
          }
          s.resultsDone = true;
          s.result->Send(grid::kMsgAck);
          c.WorkerEnded();
          return;
        } else {
          ThrowReassemble();
        }
      }
    } catch (...) {
      c.ThreadFailed(s, std::current_exception(),
                     "[SegmentThread::ReassembleJob] detect fatal error");
    }
  }

  static void Watch(SegmentThread& s) {
    pid_t pid;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] { return s.pid != 0 || s.watchStop; });
      if (s.watchStop) return;
      pid = s.pid;
    }
    const int fd = PidFdOpen(pid);
    for (;;) {
      bool ended = false;
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ended = poll(&p, 1, 100) > 0;
      } else {
        siginfo_t info{};
        ended = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid;
      }
      {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.watchStop) break;
        if (!ended && fd < 0) s.changed.wait_for(lock, std::chrono::milliseconds(100));
        if (s.watchStop) break;
      }
      if (!ended) {
        if (s.Owes() && NowMs() - s.heard > kSilence.count()) {
          // Stopped or hung: it cannot finish the stream, so the run ends in our words.
          s.stop = true;
          s.owner->Fail(boost::shared_ptr<qvutil::ThreadThrowable>(
              new qvutil::AnotherThreadException(kSilentText)));
          // Killed before the channels close: a stopped worker may hold their locks, and only
          // its end gives them back.
          kill(pid, SIGKILL);
          WorkerExits(s, 2000);
          s.CloseChannels();
          break;
        }
        continue;
      }
      const uint8_t* status = s.statusSection->GetPt();
      if (status[0] == grid::kStatusDone && s.resultsDone) break;
      s.stop = true;
      if (status[0] == grid::kStatusFailed) {
        int32_t code;
        std::memcpy(&code, status + 1, 4);
        char text[16];
        std::snprintf(text, sizeof text, "%d", code);
        s.owner->Fail(boost::shared_ptr<qvutil::ThreadThrowable>(
            new Exception(1006, "error from bridge", text)));
      } else {
        // No status, or an end before the last result: the stream cannot be completed.
        s.owner->Fail(boost::shared_ptr<qvutil::ThreadThrowable>(
            new qvutil::AnotherThreadException(kCrashText)));
      }
      s.CloseChannels();
      break;
    }
    if (fd >= 0) close(fd);
  }

  // Ends every segment: its queues are closed (waking both threads and the worker), the
  // watch is stopped and all three threads are joined. A worker stopped by a signal is killed
  // first: it may hold a lock of its queues, which only its end gives back.
  void Teardown() {
    stopping_ = true;
    queue_.Close();
    for (auto& s : segments_) {
      s->stop = true;
      KillIfStopped(*s);
      s->CloseChannels();
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->watchStop = true;
        s->changed.notify_all();
      }
    }
    for (auto& s : segments_) {
      for (std::thread* t : {&s->distribute, &s->reassemble, &s->watch})
        if (t->joinable()) t->join();
    }
  }

  static void KillIfStopped(SegmentThread& s) {
    pid_t pid;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      pid = s.pid;
    }
    if (!pid || !Stopped(pid)) return;
    kill(pid, SIGKILL);
    WorkerExits(s, 2000);
  }

  // Whether the process is stopped (by a signal or a tracer), as /proc tells.
  static bool Stopped(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[512];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // The state follows the name, which may itself hold ')'.
    const char* close = std::strrchr(line, ')');
    return close && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
  }

  // Each worker gets 2 s to end after its queues closed, then it is killed; the shared objects
  // are released only after, so that the last holder removes their names.
  void ReapWorkers() {
    for (pid_t pid : pids_) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    pids_.clear();
    segments_.clear();
    parameterSection_.reset();
  }

  const uint32_t size_;
  const std::string prefix_;
  const int32_t workers_;
  const std::string path_;
  IpcDCBRawSourcePtr upstream_;
  std::vector<uint8_t> parameters_;
  boost::shared_ptr<qvipc::SharedSection> parameterSection_;
  std::vector<std::unique_ptr<SegmentThread>> segments_;
  std::vector<pid_t> pids_;
  qvutil::OrderedQueue<IpcRawUnitPtr> queue_{kWindow};
  qvutil::ExceptionStore store_;
  std::mutex jobMutex_;
  bool noMoreJobs_ = false;
  std::atomic<int32_t> finished_{0};
  std::atomic<int64_t> jobsSent_{0};
  std::atomic<uint32_t> firstSize_{0};
  std::atomic<bool> stopping_{false};
  std::mutex failMutex_;
  bool ended_ = false;
};

}  // namespace detail

boost::intrusive_ptr<IpcController> IpcController::CreateInstance(uint32_t sectionSize,
                                                                  const std::string& prefix,
                                                                  int32_t workers,
                                                                  const std::string& workerPath) {
  return new detail::IpcController(sectionSize, prefix, workers, workerPath);
}

}  // namespace qvipcapp
