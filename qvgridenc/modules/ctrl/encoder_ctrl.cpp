// Encoder control and the out-of-process manager.
#include "qvgridenc/encoder_ctrl.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/cpu.h"
#include "platform/shared_memory.h"
#include "qverror/exceptions.h"
#include "qvgridenc/agent_access.h"
#include "qvgridenc/logger.h"
#include "qvgridenc/outproc.h"
#include "qvgridenc/splitting.h"

namespace qvgridenc {
namespace detail {
namespace {

[[maybe_unused]] const char kModule[] = "qvgridenc\\modules\\ctrl\\encoder_ctrl";
constexpr uint32_t kDefaultThreshold = 0x18000000;  // 384 MiB

class EncoderCtrlImpl : public EncoderCtrl {
 public:
  // The parameter type only says which kind of worker to start; MPEG is the only kind.
  EncoderCtrlImpl(ProcessorPoolPtr pool, DllLocationPtr location, uint32_t mask, int32_t processors,
                  const AgentSettings* agents)
      : pool_(std::move(pool)),
        location_(std::move(location)),
        mask_(mask),
        processors_(processors > 0 ? processors : ProcessorCount()) {
    if (agents) agents_ = *agents;
  }

  void GetEncoderList(std::vector<EncoderInfoPtr>& list) override {
    list.clear();
    const int32_t count = 2 * processors_;
    if (mask_ & kOutprocEncoders)
      for (int32_t i = 0; i < count; ++i)
        Append(list, EncoderInfoPtr(new OutprocEncoderInfo("Outproc-" + std::to_string(i))));
    if (mask_ & kLocalEncoders)
      for (int32_t i = 0; i < count; ++i)
        Append(list, EncoderInfoPtr(new LocalEncoderInfo("Local-" + std::to_string(i))));
    if (!(mask_ & kRemoteEncoders) || agents_.secret.empty()) return;
    try {
      std::vector<AgentAccessPtr> agents;
      ScanAgent(agents, agents_);
      for (const AgentAccessPtr& agent : agents) {
        std::vector<EncoderInfoPtr> remote;
        agent->GetEncoderList(remote, kAgentMpeg);
        list.insert(list.end(), remote.begin(), remote.end());
      }
    } catch (const std::exception& e) {
      // What was reached so far stays listed.
      Logger::GetInstance()->Write(
          1, std::string("[MpegVideoEncoder::GetEncoderList] failed to get remote encoder: ") +
                 e.what());
    }
  }

  void GetAvailableEncoderList(std::vector<EncoderInfoPtr>& list) override {
    std::vector<ProcessorPtr> processors;
    pool_->GetProcessors(processors);
    std::vector<EncoderInfoPtr> all;
    GetEncoderList(all);
    list.clear();
    for (const EncoderInfoPtr& info : all)
      if (std::any_of(processors.begin(), processors.end(),
                      [&](const ProcessorPtr& p) { return p->GetName() == info->name; }))
        list.push_back(info);
    // Remote encoders join the pool by themselves.
    for (const ProcessorPtr& p : processors)
      if (p->GetKind() == kRemoteProcessor) {
        EncoderInfoPtr info(new EncoderInfo(p->GetName(), kRemoteProcessor));
        info->started = 1;
        list.push_back(std::move(info));
      }
  }

  void StartEncoder(const EncoderInfoPtr& info) override {
    switch (info->kind) {
      case kLocalProcessor:
        info->started = 1;
        pool_->AddLocalProcessor(info->name);
        break;
      case kOutprocProcessor: {
        const std::string path =
            location_ ? location_->GetLocation(DllLocation::kWorker) : std::string();
        if (path.empty())
          throw std::logic_error(
              "[EncoderCtrl::StartEncoder] The path to outproc has not been set,");
        pool_->AddProcessor(ProcessorPtr(new OutprocProcessor(info->name, path, Launcher(path))));
        info->started = 1;
        break;
      }
      case kRemoteProcessor: {
        auto* remote = dynamic_cast<RemoteEncoderInfo*>(info.get());
        if (!remote || agents_.secret.empty())
          throw std::logic_error("[EncoderCtrl::StartEncoder] no agent runs this encoder.");
        MakeAgentAccess(remote->agent_address, agents_)->StartEncoder(info, kAgentMpeg);
        break;
      }
      default:
        throw std::logic_error("[EncoderCtrl::StartEncoder] unknown encoder type.");
    }
  }

  void ReleaseEncoder(const EncoderInfoPtr& info) override {
    pool_->RetireProcessor(info->name);
    if (info->kind == kLocalProcessor || info->kind == kOutprocProcessor) info->started = 0;
  }

 private:
  void Append(std::vector<EncoderInfoPtr>& list, EncoderInfoPtr info) {
    info->started = pool_->Contains(info->name) ? 1 : 0;
    list.push_back(std::move(info));
  }

  // The run's pre-loaded worker, started with its first worker. Where it cannot start, each
  // worker starts as a process of its own.
  OutprocLauncherPtr Launcher(const std::string& path) {
    std::lock_guard lock(launcher_mutex_);
    if (!launcher_ && !launcher_failed_) {
      try {
        launcher_ = std::make_shared<OutprocLauncher>(path);
      } catch (const std::exception& e) {
        launcher_failed_ = true;
        Logger::GetInstance()->Write(1, std::string("[EncoderCtrl::StartEncoder] ") + e.what());
      }
    }
    return launcher_;
  }

  ProcessorPoolPtr pool_;
  DllLocationPtr location_;
  std::mutex launcher_mutex_;
  OutprocLauncherPtr launcher_;
  bool launcher_failed_ = false;
  uint32_t mask_;
  int32_t processors_;
  AgentSettings agents_;
};

class OutprocManagerImpl : public OutprocManager {
 public:
  OutprocManagerImpl(EncoderCtrlPtr ctrl, std::chrono::milliseconds cycle, int32_t processors,
                     std::function<uint64_t()> available)
      : ctrl_(std::move(ctrl)),
        cycle_(cycle),
        processors_(processors > 0 ? processors : ProcessorCount()),
        available_(std::move(available)) {}
  ~OutprocManagerImpl() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  void SetMemoryThreshold(uint32_t bytes) override {
    std::lock_guard lock(mutex_);
    threshold_ = bytes;
  }
  void Start() override {
    {
      std::lock_guard lock(mutex_);
      if (thread_.joinable()) {  // a thread started earlier is ended first
        stop_ = true;
        wake_.notify_all();
      }
    }
    if (thread_.joinable()) thread_.join();
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    int32_t growth = 0;
    while (!stop_) {
      try {
        Cycle(growth);
      } catch (const std::exception& e) {
        // A worker that cannot start is tried again next cycle; the log says why.
        Logger::GetInstance()->Write(1, std::string("[OutprocManager::Run] ") + e.what());
      }
      wake_.wait_for(lock, cycle_, [this] { return stop_; });
    }
  }

  void Cycle(int32_t& growth) {
    std::vector<EncoderInfoPtr> list;
    ctrl_->GetAvailableEncoderList(list);
    const auto current = static_cast<int32_t>(list.size());
    const int32_t target = ComputeTargetCount(current, processors_, available_(), threshold_);
    if (current > target) {
      growth = 0;
      ctrl_->GetEncoderList(list);
      int32_t released = 0;
      for (const EncoderInfoPtr& info : list) {
        if (released >= current - target) break;
        if (info->kind == kOutprocProcessor && info->started) {
          ctrl_->ReleaseEncoder(info);
          ++released;
        }
      }
    } else if (current < target) {
      // A pool without encoders leaves the job waiting, so the first ones start at once: as
      // many as a short job keeps busy when the free memory allows more than one. Further ones
      // come every fourth cycle.
      int32_t wanted = target - current;
      if (current == 0) {
        if (available_() > threshold_) wanted = FirstWorkerCount(processors_);
      } else if (growth++ < 3) {
        return;
      }
      growth = 0;
      ctrl_->GetEncoderList(list);
      int32_t started = 0;
      for (const EncoderInfoPtr& info : list) {
        if (started >= wanted) break;
        if (info->kind == kOutprocProcessor && !info->started) {
          ctrl_->StartEncoder(info);
          ++started;
        }
      }
    }
  }

  EncoderCtrlPtr ctrl_;
  const std::chrono::milliseconds cycle_;
  const int32_t processors_;
  std::function<uint64_t()> available_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint32_t threshold_ = kDefaultThreshold;
  std::thread thread_;
};

}  // namespace

// The processors this process may run on (its affinity), not the machine's: a run pinned to
// two cores grows its workers to three, not to one and a half times the machine.
int32_t ProcessorCount() {
  return platform::AllowedCores();
}

uint64_t AvailableMemory() {
  const MemoryFigures memory = ReadMemoryFigures();
  // A worker's sections live in /dev/shm, which can fill before the machine's memory does: a
  // worker started past its room would fail its segments. A folder that cannot be read has
  // room for none.
  return memory.known ? std::min(memory.available, platform::SharedMemoryRoom().value_or(0)) : 0;
}

EncoderCtrlPtr CreateEncoderCtrl(const ProcessorPoolPtr& pool, int32_t /*grid_param_type*/,
                                 const DllLocationPtr& location, uint32_t mask, int32_t processors,
                                 const AgentSettings* agents) {
  return EncoderCtrlPtr(new EncoderCtrlImpl(pool, location, mask, processors, agents));
}

int32_t ComputeTargetCount(int32_t current, int32_t processors, uint64_t available,
                           uint64_t threshold) {
  const int32_t memory_cap = available > threshold ? current + 1 : current - 1;
  const int32_t room = std::max(3 * processors / 2 - current, 0);
  return std::max(std::min(memory_cap, current + room), 1);
}

int32_t MostWorkerCount(int32_t processors) {
  return std::max(3 * processors / 2, 1);
}

int32_t FirstWorkerCount(int32_t processors) {
  // One core is left to the decode and scale that feed the workers; past four, a short job's
  // segments are done before more would be busy.
  return std::min(std::clamp(processors - 1, 2, 4), MostWorkerCount(processors));
}

OutprocManagerPtr CreateOutprocManager(const EncoderCtrlPtr& ctrl, std::chrono::milliseconds cycle,
                                       int32_t processors, std::function<uint64_t()> available) {
  return OutprocManagerPtr(new OutprocManagerImpl(ctrl, cycle, processors, std::move(available)));
}

}  // namespace detail

boost::shared_ptr<OutprocManager> OutprocManager::CreateInstance(const EncoderCtrlPtr& ctrl) {
  return detail::CreateOutprocManager(ctrl, std::chrono::seconds(1), 0, detail::AvailableMemory);
}

}  // namespace qvgridenc
