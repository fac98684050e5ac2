// The grid MPEG-2 video encoder element and its controller chain.
#include "qvgridenc/mpeg_video_encoder.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "qvcodec/yx_video.h"
#include "qvdv/dv_parser.h"
#include "qvgridenc/graph_builder.h"
#include "qvgridenc/graph_proc.h"
#include "qvgridenc/logger.h"
#include "qvgridenc/scheduler.h"
#include "qvgridenc/segment.h"
#include "qvgridenc/tc_stamper.h"
#include "qvipc/outproc_channel.h"

namespace qvgridenc {
namespace detail {
namespace {

constexpr int32_t kSlots = 16;

// Owns a private chain: scene detector, Prefetcher, Splitter, Scheduler, GraphProc, MPEG parser
// and TCStamper, whose output NextUnit hands out. SetParam, Connect and PrepareActivation must
// come before Activate, and the listeners, network settings and slot count must be set before the
// step that reads them. Inactivate drops the controller, so PrepareActivation is needed again
// before another Activate.
class MpegVideoEncoderImpl : public qvgridenc::MpegVideoEncoder {
 public:
  MpegVideoEncoderImpl()
      : chain_(qvstream::GraphManager::CreateNamedInstance("untitled", "")),
        pool_(new ProcessorPool(GridParam::kMpeg)) {}
  // The pool and the splitter are stopped first, because slots may be waiting in them; the chain
  // could otherwise wait for slots that nobody wakes.
  ~MpegVideoEncoderImpl() override {
    pool_->Stop();
    if (splitter_) splitter_->Stop();
    chain_->Inactivate();
    chain_->Clear();
  }

  void SetDllLocation(const DllLocationPtr& location) override { location_ = location; }
  void SetParam(const qvmpeg::MpegVideoEncoderParamPtr& param) override { param_ = param; }
  void SetEventListener(const boost::shared_ptr<PoolListener>& listener) override {
    listener_ = listener;
    pool_->SetListener(listener);
  }
  void SetSegmentListener(const SegmentListenerPtr& listener) override {
    segment_listener_ = listener;
  }
  void SetNetworkSettings(const GridNetworkSettings& settings) override { network_ = settings; }
  // Starts the pool, opens it to remote encoders if there is a secret, and builds the controller
  // on it. A second call before Inactivate returns the same controller. A pool that cannot listen
  // does not stop the activation: the reason is logged and kept for GetRemoteEncoderProblem.
  EncoderCtrlPtr PrepareActivation() override {
    if (ctrl_) return ctrl_;
    // A controller killed earlier may have left whole segments in shared memory.
    RemoveAbandonedGridObjects();
    pool_->Start();
    std::string problem;
    // Settings given through SetNetworkSettings replace those of the registry as a whole; the two
    // are not merged.
    const GridNetworkSettings network = network_ ? *network_ : ReadGridNetworkSettings(&problem);
    AgentSettings agents = network.agents;
    agents.secret = network.secret;  // one secret for the pool and the agents
    if (!network.secret.empty()) {
      if (!pool_->ListenForRemoteEncoders(network.secret, network.bind_address, network.pool_port,
                                          &problem)) {
        if (problem.empty()) problem = "the pool cannot listen";
        Logger::GetInstance()->Write(
            1, "[MpegVideoEncoder] remote encoders are not accepted: " + problem);
      }
    } else {
      // Logged at level 2, since working without remote encoders may be intended; a pool that has
      // a secret but cannot listen is logged at level 1.
      if (network_ || !problem.empty())
        Logger::GetInstance()->Write(2, "[MpegVideoEncoder] remote encoders are not accepted: " +
                                            (problem.empty() ? "no shared secret" : problem));
      if (problem.empty()) problem = "no shared secret";
    }
    remote_problem_ = problem;
    ctrl_ = CreateEncoderCtrl(
        pool_, GridParam::kMpeg, location_,
        EncoderCtrl::kOutprocEncoders | EncoderCtrl::kLocalEncoders | EncoderCtrl::kRemoteEncoders,
        0, &agents);
    return ctrl_;
  }
  uint16_t GetRemoteEncoderPort() const override { return pool_->GetRemotePort(); }
  std::string GetRemoteEncoderProblem() const override { return remote_problem_; }
  void SetFixedSegmentLength(int32_t units) override { fixed_length_ = units; }
  void SetSlotCount(int32_t slots) override { slots_ = slots < 1 ? 1 : slots; }
  // Clearing read_ahead_encoders_ makes the fixed number count. SetReadAheadForEncoders sets it to
  // at least 1, so whichever of the two is called last decides.
  void SetReadAhead(int32_t units) override {
    read_ahead_ = units < 0 ? 0 : units;
    read_ahead_encoders_ = 0;
  }
  void SetReadAheadForEncoders(int32_t encoders, int32_t processors) override {
    read_ahead_encoders_ = encoders < 1 ? 1 : encoders;
    read_ahead_processors_ = processors;
  }
  // Refuses other kinds of source here, at connection time, rather than when the first unit is
  // read.
  void Connect(const qvstream::MediaSourcePtr& source) override {
    if (!dynamic_cast<qvvideo::VideoSource*>(source.get()) &&
        !dynamic_cast<qvdv::DvSource*>(source.get()) &&
        !dynamic_cast<qvcodec::YxVideoSource*>(source.get()) &&
        !dynamic_cast<qvmpeg::MpegVideoSource*>(source.get()))
      throw std::logic_error(
          "qvgridenc::MpegVideoEncoder can connect only to VideoSource, DvVideoSource, "
          "YxVideoSource, or their subclass");
    upstream_ = source;
  }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  bool QueryCapability() override { return false; }
  // The parameters serve as the stream information too, so info is null until SetParam has been
  // called.
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override { info = param_; }

  void OnInactivate() override {
    // Wakes every slot that waits for a processor or for its turn to read.
    pool_->Stop();
    if (splitter_) splitter_->Stop();
  }

  // Builds the whole chain afresh and starts it. If a step throws, what was built is taken down
  // again and the error goes on to the caller.
  void Activate() override {
    if (!param_)
      throw std::logic_error(
          "[MpegVideoEncoder::Activate] SetParam is not called. Programmer's error");
    if (!ctrl_)
      throw std::logic_error(
          "[MpegVideoEncoder::Activate] PrepareActivation is not called. Programmer's error");
    try {
      chain_->Clear();
      endpoint_.reset();
      const SourceVideoInfoPtr info = SourceVideoInfo::CreateInstance(upstream_);
      // MPEG video is read a whole segment at a time, whatever the read-ahead.
      if (read_ahead_encoders_ > 0 && info->GetKind() != SourceVideoInfo::kMpeg)
        SizeReadAhead(*info);
      const GridParamPtr grid = GridParam::CreateInstance(param_);
      auto builder =
          boost::shared_ptr<GraphBuilder>(new MpegGraphBuilder(info, grid, location_, listener_));
      builder->SetSegmentListener(segment_listener_);
      // Bit 3 of the mode flags (value 8) turns scene detection off: flags 8 or 12 give the
      // NullSceneDetector, 0 or 4 the GenericSceneDetector.
      BuildControllerChain(info, grid, builder, (param_->GetModeFlags() & 8) == 0);
      chain_->Activate();
    } catch (const std::exception&) {
      // Some elements may already run when a later one throws. Their waiting slots are woken
      // before the chain is inactivated, in the same order as in the destructor.
      pool_->Stop();
      if (splitter_) splitter_->Stop();
      chain_->Inactivate();
      chain_->Clear();
      endpoint_.reset();
      splitter_.reset();
      throw;
    }
  }

  void Inactivate() override {
    chain_->Inactivate();
    chain_->Clear();
    // From here NextUnit throws until the next Activate.
    endpoint_.reset();
    splitter_.reset();
    ctrl_.reset();
  }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (!endpoint_)
      throw std::logic_error(
          "[MpegVideoEncoder::NextUnit] Grid Graph Endpoint has not been initialized");
    try {
      endpoint_->GetNextUnit(unit);
    } catch (const std::exception& e) {
      Logger::GetInstance()->Write(1, e.what());
      throw;
    }
  }

 private:
  // Two bytes a pixel: 4:2:2, the most any source the grid takes holds.
  void SizeReadAhead(const SourceVideoInfo& info) {
    const qvvideo::FrameSize size = info.GetFrameSize();
    // For 1920 x 1080 this is 2 * 1920 * 1080 = 4,147,200 bytes. The factor is 64 bits wide, so
    // the product is formed in 64 bits.
    const int64_t picture = int64_t{2} * size.width * size.height;
    const MemoryFigures memory = ReadMemoryFigures();
    read_ahead_ =
        Splitter::ReadAheadWithin(read_ahead_encoders_, read_ahead_processors_, picture, memory);
    char line[160];
    std::snprintf(line, sizeof line,
                  "[MpegVideoEncoder] %d pictures read ahead for %d encoders on %d processors "
                  "(%lld MB free)",
                  read_ahead_, read_ahead_encoders_, read_ahead_processors_,
                  static_cast<long long>(memory.available >> 20));
    Logger::GetInstance()->Write(2, line);
  }

  void BuildControllerChain(const SourceVideoInfoPtr& info, const GridParamPtr& grid,
                            const boost::shared_ptr<GraphBuilder>& builder, bool scene_detection) {
    // Either detector fits this pointer, so the rest of the chain is built the same way with or
    // without scene detection.
    AnnotatedMediaSourcePtr detector;
    if (scene_detection) {
      GenericSceneDetectorPtr generic = GenericSceneDetector::CreateInstance();
      generic->Connect(upstream_);
      detector = generic;
    } else {
      NullSceneDetectorPtr null = NullSceneDetector::CreateInstance();
      null->Connect(upstream_);
      detector = null;
    }
    PrefetcherPtr prefetcher = Prefetcher::CreateInstance();
    splitter_ = Splitter::CreateInstance(info, grid, fixed_length_, read_ahead_);
    // Tested before anything is registered or connected; the handler in Activate clears up.
    if (!splitter_)
      throw std::logic_error(
          "[MpegVideoEncoder::Activate] this source kind is not split for the grid.");
    SchedulerPtr scheduler = Scheduler::CreateInstance(pool_, builder);
    GraphProcPtr proc = GraphProc::CreateInstance(slots_);
    // Register puts an element under the control of chain_, which activates and inactivates it;
    // the Connect calls below set the path of the data. An element needs both.
    chain_->Register(detector);
    chain_->Register(prefetcher);
    chain_->Register(splitter_);
    chain_->Register(scheduler);
    chain_->Register(proc);
    prefetcher->Connect(detector);
    splitter_->Connect(prefetcher);
    scheduler->Connect(splitter_);
    proc->Connect(scheduler);
    qvmpeg::MpegVideoParserPtr parser = qvmpeg::MpegVideoParser::CreateInstance();
    TCStamperPtr stamper = TCStamper::CreateInstance();
    chain_->Register(parser);
    chain_->Register(stamper);
    parser->Connect(proc);
    stamper->Connect(parser);
    // NextUnit pulls here, and the pull runs back through the parser to GraphProc, whose slots_
    // decide how many segments can be in work.
    endpoint_ = stamper;
  }

  qvmpeg::MpegVideoEncoderParamPtr param_;
  qvstream::GraphManagerPtr chain_;
  int32_t fixed_length_ = -1;
  int32_t slots_ = kSlots;
  int32_t read_ahead_ = 0;
  int32_t read_ahead_encoders_ = 0;  // 0: read_ahead_ as set
  int32_t read_ahead_processors_ = 1;
  qvstream::MediaSourcePtr upstream_;
  ProcessorPoolPtr pool_;
  boost::shared_ptr<PoolListener> listener_;
  SegmentListenerPtr segment_listener_;
  EncoderCtrlPtr ctrl_;
  std::string remote_problem_;
  // Empty until SetNetworkSettings is called; PrepareActivation then reads the registry instead.
  std::optional<GridNetworkSettings> network_;
  DllLocationPtr location_;
  SplitterPtr splitter_;
  qvmpeg::MpegVideoSourcePtr endpoint_;
};

}  // namespace
}  // namespace detail

boost::intrusive_ptr<MpegVideoEncoder> MpegVideoEncoder::CreateInstance() {
  return new detail::MpegVideoEncoderImpl;
}

}  // namespace qvgridenc
