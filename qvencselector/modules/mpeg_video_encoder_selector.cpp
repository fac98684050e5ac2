// The video encoder selector and the encoder manager. The choice between grid and in-process
// encoding is made once, in the constructor; the grid spreads segments over worker processes.
#include "qvencselector/mpeg_video_encoder_selector.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/cpu.h"
#include "platform/module_loader.h"
#include "platform/registry.h"
#include "qverror/exceptions.h"
#include "qvgridenc/encoder_ctrl.h"
#include "qvgridenc/mpeg_video_encoder.h"
#include "qvgridenc/segment.h"
#include "qvstream/graph_manager.h"

namespace qvencselector {
namespace detail {
namespace {
const char kModule[] = "qvencselector\\modules\\mpeg_video_encoder_selector";

// A registry value that reads as four bytes equal to 1; anything else counts as not set.
bool SwitchIsOne(const std::string& key, const std::string& name) {
  const auto v = platform::registry::QueryValue(platform::registry::Root::LocalMachine, key, name);
  if (!v || v->data.size() != 4) return false;
  const uint32_t x = v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) |
                     (static_cast<uint32_t>(v->data[3]) << 24);
  return x == 1;
}
}  // namespace

class EncoderManager : public qvencselector::EncoderManager {
 public:
  void UseStaticNbOfEncoders(int32_t count) override {
    mode_set_ = true, mode_ = 0, count_ = count, local_ = false, added_ = 0;
  }
  void UseStaticNbOfLocalEncoders(int32_t count) override {
    mode_set_ = true, mode_ = 0, count_ = count, local_ = true, added_ = 0;
  }
  bool UsesLocalEncoders() const override { return mode_set_ && mode_ == 0 && local_; }
  void AddLocalEncoders(int32_t count) override { added_ = count < 0 ? 0 : count; }
  int32_t GetAddedLocalEncoders() const override { return added_; }
  void UseDynamicNbOfEncodersByAvailableMem(uint32_t bytes) override {
    mode_set_ = true, mode_ = 1, threshold_ = bytes, local_ = false, added_ = 0;
  }
  int IsDynamic() const override {
    CheckSet();
    return mode_;
  }
  int32_t GetStaticNbOfEncoders() const override {
    CheckMode(0);
    return count_;
  }
  uint32_t GetAvailableMemThreshold() const override {
    CheckMode(1);
    return threshold_;
  }

 private:
  void CheckSet() const {
    if (!mode_set_)
      throw std::logic_error(
          "qvencselector::EncoderManager encoding management mode not set.  Call "
          "UseStaticNbOfEncoders or UseDynamicNbOfEncodersByAvailableMem.");
  }
  void CheckMode(int mode) const {
    CheckSet();
    if (mode_ != mode)
      throw std::logic_error("qvencselector::EncoderManager requesting info for the wrong mode.");
  }
  bool mode_set_ = false;
  int mode_ = 0;
  int32_t count_ = 0;
  uint32_t threshold_ = 0;
  bool local_ = false;
  int32_t added_ = 0;
};

class EncoderSelectorBase {
 public:
  static bool GridDisabled() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) == 1)
      for (int cpu = 0; cpu < 5; ++cpu)
        if (CPU_ISSET(cpu, &set)) return true;
    return SwitchIsOne("Software\\Quorvik\\Grid", "GridDisabled");
  }

 protected:
  // Dynamic mode: a manager that grows and shrinks the workers by free memory; static mode:
  // the first n idle out-of-process encoders of the list (local slots when the manager asks).
  void SetupEncoders(const qvencselector::EncoderManager& manager,
                     const qvgridenc::EncoderCtrlPtr& ctrl) {
    StartIdle(ctrl, qvgridenc::detail::kLocalProcessor, manager.GetAddedLocalEncoders());
    if (manager.IsDynamic()) {
      outproc_manager_ = qvgridenc::OutprocManager::CreateInstance(ctrl);
      outproc_manager_->SetMemoryThreshold(manager.GetAvailableMemThreshold());
      outproc_manager_->Start();
      return;
    }
    StartIdle(ctrl,
              manager.UsesLocalEncoders() ? qvgridenc::detail::kLocalProcessor
                                          : qvgridenc::detail::kOutprocProcessor,
              manager.GetStaticNbOfEncoders());
  }

  // The first n idle encoders of the kind, in list order.
  static void StartIdle(const qvgridenc::EncoderCtrlPtr& ctrl, int32_t kind, int32_t n) {
    if (n <= 0) return;
    std::vector<qvgridenc::EncoderInfoPtr> list;
    ctrl->GetEncoderList(list);
    for (const auto& info : list)
      if (n > 0 && info->kind == kind && !info->started) {
        ctrl->StartEncoder(info);
        --n;
      }
  }

  qvgridenc::OutprocManagerPtr outproc_manager_;
};

// Our worker program has no ".exe" ending; the name callers give still finds it.
std::string WorkerProgram(const std::string& path) {
  const std::string ending = ".exe";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && path.size() > ending.size() &&
      path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
    return path.substr(0, path.size() - ending.size());
  return path;
}

bool IsProgram(const std::string& path) {
  struct stat st;
  return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

class MpegVideoEncoderSelector : public qvencselector::MpegVideoEncoderSelector,
                                 public EncoderSelectorBase {
 public:
  MpegVideoEncoderSelector(const std::string& codec_path, const std::string& worker_path,
                           const qvmpeg::MpegVideoEncoderParamPtr& param,
                           const EncoderManagerPtr& manager) {
    if (!param)
      throw std::logic_error("[MpegVideoEncoderSelector::MpegVideoEncoderSelector] param is null.");
    if (!manager)
      throw std::logic_error(
          "[MpegVideoEncoderSelector::MpegVideoEncoderSelector] encoder manager is null.");
    if (WantsGrid(*param, *manager, ProcessorCount())) {
      BuildGrid(codec_path, WorkerProgram(worker_path), param, *manager);
      return;
    }
    encoder_ = qvmpeg::MpegVideoEncoder::CreateInstance(codec_path);
    encoder_->SetParam(param);
    graph_ = qvstream::GraphManager::CreateNamedInstance("untitled", "");
    graph_->Register(encoder_);
    parser_ = qvmpeg::MpegVideoParser::CreateInstance();
    graph_->Register(parser_);
    parser_->Connect(encoder_);
    SetInfoText("The video is encoded in process.");
  }

  ~MpegVideoEncoderSelector() override {
    outproc_manager_.reset();  // no worker is started while the grid goes
    ctrl_.reset();
    grid_.reset();
  }

  void Connect(const qvvideo::VideoSourcePtr& source) override {
    if (grid_)
      grid_->Connect(source);
    else
      encoder_->Connect(source);
  }
  void SetParam(const qvmpeg::MpegVideoEncoderParamPtr&) override {
    throw std::logic_error("param is set in the CreateInstance - so don't set them again");
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (grid_)
      grid_->GetSources(sources);
    else
      encoder_->GetSources(sources);
  }
  void Activate() override {
    if (grid_) {
      grid_->SafeActivate();
      return;
    }
    if (graph_) graph_->Activate();
    encoder_->SafeActivate();
  }
  void Inactivate() override {
    if (grid_) {
      grid_->SafeInactivate();
      return;
    }
    encoder_->SafeInactivate();
    if (graph_) graph_->Inactivate();
  }
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override {
    if (grid_) {
      grid_->GetInfo(info);
      return;
    }
    if (!parser_)
      throw qverror::LogicException(
          "MpegVideoEncoderSelector::GetInfo: when using non-grid mpeg encoder, there must be "
          "an mpeg video parser here",
          kModule, __LINE__);
    parser_->GetInfo(info);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (grid_) {
      grid_->GetNextUnit(unit);
      return;
    }
    if (!parser_)
      throw qverror::LogicException(
          "MpegVideoEncoderSelector::NextUnit: when using non-grid mpeg encoder, there must be "
          "an mpeg video parser here",
          kModule, __LINE__);
    parser_->GetNextUnit(unit);
  }
  bool QueryCapability() override { return false; }

 private:
  void BuildGrid(const std::string& codec_path, const std::string& worker_path,
                 const qvmpeg::MpegVideoEncoderParamPtr& param,
                 const qvencselector::EncoderManager& manager) {
    grid_ = qvgridenc::MpegVideoEncoder::CreateInstance();
    std::string error;
    if (!platform::LoadedModule::Load(codec_path, &error))
      throw qverror::ModuleNotAvailableException(
          codec_path,
          "[MpegVideoEncoderSelector] xqmpeg3.dll at '" + codec_path + "' is not found.", kModule,
          __LINE__);
    if (!IsProgram(worker_path))
      throw qverror::ModuleNotAvailableException(
          worker_path,
          "[MpegVideoEncoderSelector] outproc.exe at '" + worker_path + "' is not found.", kModule,
          __LINE__);
    const std::string locations[6] = {codec_path, "", "", "", worker_path, ""};
    grid_->SetDllLocation(qvgridenc::DllLocation::CreateInstance(locations, 6));
    if (SwitchIsOne("Software\\Quorvik", "GridTestingAutomation")) grid_->SetFixedSegmentLength(90);
    grid_->SetParam(param);
    // The segments stream to their encoders, slots and workers alike, within a read-ahead
    // sized at activation to keep the encoders busy on this process's processors as far as
    // the free memory allows. In-process encoders only: one slot each.
    const int32_t processors = qvencselector::MpegVideoEncoderSelector::ProcessorCount();
    if (!manager.IsDynamic() && manager.UsesLocalEncoders()) {
      grid_->SetSlotCount(manager.GetStaticNbOfEncoders());
      grid_->SetReadAheadForEncoders(manager.GetStaticNbOfEncoders(), processors);
    } else {
      const int32_t encoders =
          manager.IsDynamic() ? qvgridenc::detail::MostWorkerCount(processors)
                              : manager.GetStaticNbOfEncoders() + manager.GetAddedLocalEncoders();
      // A pool the free memory grows past the processors keeps no more of them busy, and the
      // least read-ahead (16 an encoder) is not bounded by the free memory.
      grid_->SetReadAheadForEncoders(std::min(encoders, processors), processors);
    }
    ctrl_ = grid_->PrepareActivation();
    SetupEncoders(manager, ctrl_);
    // Set to start none here, and with no remote encoder able to join, the segments would
    // wait for an encoder that never comes.
    if (!manager.IsDynamic() && manager.GetStaticNbOfEncoders() <= 0 &&
        manager.GetAddedLocalEncoders() <= 0 && grid_->GetRemoteEncoderPort() == 0)
      throw qverror::RuntimeException(
          "The grid has no encoder for the video: its settings start none on this machine and "
          "remote encoders cannot join (" +
              grid_->GetRemoteEncoderProblem() + ").",
          kModule, __LINE__);
    SetInfoText("The video is encoded on the grid.");
  }

  qvmpeg::MpegVideoEncoderPtr encoder_;
  qvgridenc::MpegVideoEncoderPtr grid_;
  qvgridenc::EncoderCtrlPtr ctrl_;
  qvstream::GraphManagerPtr graph_;
  qvmpeg::MpegVideoParserPtr parser_;
};

}  // namespace detail

EncoderManagerPtr EncoderManager::CreateInstance() {
  return new detail::EncoderManager();
}

bool MpegVideoEncoderSelector::GridDisabled() {
  return detail::EncoderSelectorBase::GridDisabled();
}

int MpegVideoEncoderSelector::ProcessorCount() {
  if (GridDisabled()) return 1;
  // The processors this process may run on: a run pinned to a few cores counts only those.
  return platform::AllowedCores();
}

bool MpegVideoEncoderSelector::WantsGrid(const qvmpeg::MpegVideoEncoderParam& param,
                                         const EncoderManager& manager, int processors) {
  if (param.GetVbrMode() < 1) return false;
  if (param.GetRateControlMode() == 1) return false;
  if (processors == 1) return false;
  if (manager.IsDynamic() == 0 && manager.GetStaticNbOfEncoders() == 1 &&
      manager.GetAddedLocalEncoders() == 0)
    return false;
  return true;
}

MpegVideoEncoderSelectorPtr MpegVideoEncoderSelector::CreateInstance(
    const std::string& codec_path, const std::string& worker_path,
    const qvmpeg::MpegVideoEncoderParamPtr& param, const EncoderManagerPtr& manager) {
  return new detail::MpegVideoEncoderSelector(codec_path, worker_path, param, manager);
}

}  // namespace qvencselector
