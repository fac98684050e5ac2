// Grid decoding: movies decoded by 1, 2 and 4 worker processes give the pictures of the
// in-process decoders and of ffmpeg; a killed worker, a failing worker and a missing worker
// program end the run with their own errors; no shared object outlives a run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "qt_test_media.h"
#include "qvipc/queue.h"
#include "qvipc/shared_section.h"
#include "qvstream/graph_manager.h"
#include "qvutil/exception.h"
#include "tpi/protocol.h"
#include "tpihost/host.h"
#include "tv3test/support.h"
#include "vntiqt3/grid_protocol.h"
#include "vntiqt3/ipc_controller.h"

extern char** environ;

namespace {

namespace grid = vntiqt3::grid;

using qttest::Ffmpeg;
using qttest::Psnr;

// Names in /dev/shm that hold `text`.
std::vector<std::string> SharedObjects(const std::string& text) {
  std::vector<std::string> names;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strstr(e->d_name, text.c_str())) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Running children of this process of that name (as /proc gives it, cut to 15 characters),
// each with its state.
std::vector<std::pair<pid_t, char>> Children(const std::string& name) {
  std::vector<std::pair<pid_t, char>> found;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = pid_t(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos || line.find("(" + name + ")") == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent;
      rest >> state >> parent;
      if (parent == getpid() && state != 'Z') found.emplace_back(pid, state);
    }
    closedir(d);
  }
  return found;
}

// Running children of this process with the worker's name.
std::vector<pid_t> Workers() {
  std::vector<pid_t> pids;
  for (const auto& child : Children("BridgeWorker")) pids.push_back(child.first);
  return pids;
}

class GridImport : public qttest::HostFixture<> {
 protected:
  // Opens the movie in Non-Mix mode; workers 0 decodes in process.
  uintptr_t Open(const std::string& path, int32_t workers) {
    const uintptr_t inst = host_.CreateInstance();
    EXPECT_NE(inst, 0u);
    EXPECT_EQ(host_.OpenSource(inst, path), 0) << host_.ErrorText(inst, 2);
    TPIConfigList* list = host_.ConfigList(inst);
    TPIConfigItem* mode = list->FindKey("VideoCombinedMode_7");
    TPIConfigItem* use = list->FindKey("UseGridDecoding_7");
    TPIConfigItem* count = list->FindKey("SpecifyNrOfProcess_7");
    EXPECT_TRUE(mode && use && count);
    if (!mode || !use || !count) return inst;
    EXPECT_EQ(*static_cast<int32_t*>(mode->value), 1);
    EXPECT_EQ(use->state & TPI_STATE_DISABLED, 0u) << "a key-frame track offers the grid";
    *static_cast<int32_t*>(use->value) = workers ? 1 : 0;
    if (workers) *static_cast<int32_t*>(count->value) = workers;
    host_.UseDefaultFormats(inst);
    host_.KeepVideoData(true);
    return inst;
  }
  std::vector<std::vector<uint8_t>> Pictures(const std::string& path, int32_t workers) {
    // The last run's pictures and its final status must not count for this one.
    host_.ClearRecords();
    const uintptr_t inst = Open(path, workers);
    EXPECT_EQ(host_.Deliver(inst), 0);
    for (const tpihost::StatusEvent& s : host_.Statuses())
      EXPECT_NE(s.type, TPI_STATUS_ERROR) << host_.ErrorText(inst, s.index);
    std::vector<std::vector<uint8_t>> out;
    starts_.clear();
    for (const tpihost::Delivered& d : host_.Samples(0)) {
      out.push_back(d.data);
      starts_ += " " + std::to_string(d.start);
    }
    host_.DestroyInstance(inst);
    return out;
  }

  std::string starts_;  // of the last run's pictures
};

struct GridMovie {
  const char* name;
  int width, height;
  std::vector<std::string> codec;
  double min_psnr;  // against ffmpeg's decode; 99 means byte-equal
};

class GridMovies : public GridImport, public ::testing::WithParamInterface<GridMovie> {};

TEST_P(GridMovies, WorkersGiveThePicturesOfInProcessDecoding) {
  const GridMovie& m = GetParam();
  const std::string size = std::to_string(m.width) + "x" + std::to_string(m.height);
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=0.24", "-threads", "1"};
  args.insert(args.end(), m.codec.begin(), m.codec.end());
  args.insert(args.end(), {"-movflags", "write_gama", "-mov_gamma", "2.2", "-f", "mov"});
  const std::string path =
      tv3test::EnsureMedia(std::string("vntiqt3_grid_") + m.name + ".mov", args);
  ASSERT_FALSE(path.empty());

  const auto local = Pictures(path, 0);
  ASSERT_EQ(local.size(), 6u);
  const size_t bytes = size_t(m.width) * size_t(m.height) * 2;
  const std::vector<uint8_t> ref =
      Ffmpeg(path, {"-map", "0:v", "-pix_fmt", "yuyv422", "-f", "rawvideo"});
  ASSERT_EQ(ref.size(), local.size() * bytes);
  for (size_t i = 0; i < local.size(); ++i) {
    ASSERT_EQ(local[i].size(), bytes);
    const double psnr = Psnr(local[i].data(), ref.data() + i * bytes, bytes);
    EXPECT_GE(psnr, m.min_psnr) << "picture " << i;
  }
  for (int32_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    const auto pictures = Pictures(path, workers);
    ASSERT_EQ(pictures.size(), local.size()) << "starts" << starts_;
    for (size_t i = 0; i < local.size(); ++i)
      EXPECT_TRUE(pictures[i] == local[i]) << "picture " << i;
    EXPECT_TRUE(Workers().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    KeyFrameCodecs, GridMovies,
    ::testing::Values(
        GridMovie{"dnxhd", 1920, 1080, {"-c:v", "dnxhd", "-b:v", "36M", "-pix_fmt", "yuv422p"}, 99},
        GridMovie{"prores", 320, 240, {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}, 50}),
    [](const auto& info) { return std::string(info.param.name); });

std::string ProresMovie(const char* name, double seconds) {
  return tv3test::EnsureMedia(
      name, {"-f", "lavfi", "-i",
             "testsrc2=size=320x240:rate=25:duration=" + std::to_string(seconds), "-threads", "1",
             "-c:v", "prores_ks", "-movflags", "write_gama", "-mov_gamma", "2.2", "-f", "mov"});
}

TEST_F(GridImport, AKilledWorkerEndsTheRunWithTheCrashText) {
  const std::string path = ProresMovie("vntiqt3_grid_kill2s.mov", 2);
  ASSERT_FALSE(path.empty());
  const uintptr_t inst = Open(path, 2);
  ASSERT_EQ(host_.SetCallbacks(inst), 0);
  // The first worker is killed as soon as it runs, long before it could have delivered all
  // its frames; the run may then fail in its start or in a later sample.
  pid_t killed = 0;
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!killed && std::chrono::steady_clock::now() < deadline) {
      const std::vector<pid_t> pids = Workers();
      if (!pids.empty() && kill(pids[0], SIGKILL) == 0) killed = pids[0];
      if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int start = host_.Start(inst);
  killer.join();
  ASSERT_NE(killed, 0);
  std::vector<int> codes;
  if (start != 0) {
    codes.push_back(start);
  } else {
    ASSERT_TRUE(host_.WaitFinished(std::chrono::seconds(60)));
    for (const tpihost::StatusEvent& s : host_.Statuses())
      if (s.type == TPI_STATUS_ERROR) codes.push_back(s.index);
  }
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(host_.ErrorText(inst, codes[0]),
            "[SegmentThread::BridgeWatchDog] grid decoding crashed for unknown reason");
  EXPECT_LT(host_.Samples(0).size(), 50u);
  host_.Stop(inst);
  host_.DestroyInstance(inst);
  EXPECT_TRUE(Workers().empty());
}

// The grid is offered only for one track of key frames in their own order; the process count
// follows the grid switch.
TEST_F(GridImport, TheSwitchIsOfferedOnlyForKeyFrameTracks) {
  const std::string prores = ProresMovie("vntiqt3_grid_short.mov", 0.2);
  const std::string reordered = tv3test::EnsureMedia(
      "vntiqt3_grid_bframes.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.4", "-threads", "1", "-c:v",
       "libx264", "-bf", "2", "-pix_fmt", "yuv420p", "-f", "mov"});
  ASSERT_FALSE(prores.empty());
  ASSERT_FALSE(reordered.empty());
  auto changed = [&](uintptr_t inst, TPIConfigItem* item, int32_t value) {
    *static_cast<int32_t*>(item->value) = value;
    host_.Execute(inst, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(item));
  };
  {
    const uintptr_t inst = host_.CreateInstance();
    ASSERT_EQ(host_.OpenSource(inst, reordered), 0);
    TPIConfigItem* use = host_.ConfigList(inst)->FindKey("UseGridDecoding_7");
    ASSERT_NE(use, nullptr);
    EXPECT_NE(use->state & TPI_STATE_DISABLED, 0u);
    changed(inst, use, 1);
    EXPECT_EQ(*static_cast<int32_t*>(use->value), 0);
    host_.DestroyInstance(inst);
  }
  const uintptr_t inst = host_.CreateInstance();
  ASSERT_EQ(host_.OpenSource(inst, prores), 0);
  TPIConfigList* list = host_.ConfigList(inst);
  TPIConfigItem* use = list->FindKey("UseGridDecoding_7");
  TPIConfigItem* count = list->FindKey("SpecifyNrOfProcess_7");
  TPIConfigItem* mode = list->FindKey("VideoCombinedMode_7");
  ASSERT_TRUE(use && count && mode);
  // The cores this run may use: a run pinned to some cores offers as many workers.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int32_t cpus = std::min(CPU_COUNT(&set), 64);
  EXPECT_EQ(*static_cast<int32_t*>(count->value), cpus);
  EXPECT_EQ(count->min.i, 1);
  EXPECT_EQ(count->max.i, 2 * cpus);
  EXPECT_EQ(use->state & TPI_STATE_DISABLED, 0u);
  EXPECT_NE(count->state & TPI_STATE_DISABLED, 0u);
  changed(inst, use, 1);
  EXPECT_EQ(count->state & TPI_STATE_DISABLED, 0u);
  // The mixed rendering has no samples of its own to hand out.
  changed(inst, mode, 0);
  EXPECT_EQ(*static_cast<int32_t*>(use->value), 0);
  EXPECT_NE(use->state & TPI_STATE_DISABLED, 0u);
  EXPECT_NE(count->state & TPI_STATE_DISABLED, 0u);
  host_.DestroyInstance(inst);
}

// Apply runs every item through the rules again: a grid switch set directly for a track that
// cannot take it is put back, and the user's frame mode survives the re-derivation.
TEST_F(GridImport, ApplyRevalidatesTheItems) {
  const std::string reordered = tv3test::EnsureMedia(
      "vntiqt3_grid_bframes.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.4", "-threads", "1", "-c:v",
       "libx264", "-bf", "2", "-pix_fmt", "yuv420p", "-f", "mov"});
  ASSERT_FALSE(reordered.empty());
  const uintptr_t inst = host_.CreateInstance();
  ASSERT_EQ(host_.OpenSource(inst, reordered), 0);
  TPIConfigList* list = host_.ConfigList(inst);
  TPIConfigItem* use = list->FindKey("UseGridDecoding_7");
  TPIConfigItem* frame = list->FindKey("FrameMode_7");
  ASSERT_TRUE(use && frame);
  *static_cast<int32_t*>(use->value) = 1;
  *static_cast<int32_t*>(frame->value) = 2;
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_APPLY_CONFIG), 0);
  EXPECT_EQ(*static_cast<int32_t*>(use->value), 0);
  EXPECT_EQ(*static_cast<int32_t*>(frame->value), 2);
  host_.DestroyInstance(inst);
}

TEST_F(GridImport, AMissingWorkerProgramFailsTheStart) {
  const std::string path = ProresMovie("vntiqt3_grid_short.mov", 0.2);
  ASSERT_FALSE(path.empty());
  tv3test::TempDir empty;
  host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, empty.path());
  const uintptr_t inst = Open(path, 2);
  ASSERT_EQ(host_.SetCallbacks(inst), 0);
  EXPECT_EQ(host_.Start(inst), 0x0A20002A);
  host_.Stop(inst);
  host_.DestroyInstance(inst);
  EXPECT_TRUE(Workers().empty());
}

// --- the controller on its own, with hand-made jobs

class FakeJobs : public qvipcapp::IpcDCBRawSource {
 public:
  struct Job : qvipcapp::IpcDCBRawUnit {
    int64_t id;
    std::vector<uint8_t> dcb, raw;
    int64_t GetId() const override { return id; }
    const uint8_t* GetDcbBuffer() const override { return dcb.data(); }
    const uint8_t* GetRawBuffer() const override { return raw.data(); }
    uint32_t GetDcbSize() const override { return uint32_t(dcb.size()); }
    uint32_t GetRawSize() const override { return uint32_t(raw.size()); }
  };
  explicit FakeJobs(std::vector<boost::intrusive_ptr<Job>> jobs) : jobs_(std::move(jobs)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = next_ < jobs_.size() ? jobs_[next_++] : nullptr;
  }

 private:
  std::vector<boost::intrusive_ptr<Job>> jobs_;
  size_t next_ = 0;
};

struct ControllerCase {
  const char* name;
  int jobs;  // jobs of `bytes` descriptor bytes each
  size_t bytes;
  int32_t code;  // of the failure; 0 for an empty stream
  const char* detail;
};

class GridController : public ::testing::TestWithParam<ControllerCase> {};

TEST_P(GridController, EndsWithItsCodeAndLeavesNoSharedObject) {
  const ControllerCase& c = GetParam();
  const std::string prefix = grid::NewCommonPrefix();
  const uint32_t size = *grid::SectionSize(64, 64, 0x79757673);
  std::vector<boost::intrusive_ptr<FakeJobs::Job>> jobs;
  for (int i = 0; i < c.jobs; ++i) {
    boost::intrusive_ptr<FakeJobs::Job> job(new FakeJobs::Job);
    job->id = i;
    job->dcb.assign(c.bytes, 0);  // a descriptor of zeros describes no codec
    jobs.push_back(job);
  }
  boost::intrusive_ptr<FakeJobs> source(new FakeJobs(jobs));
  auto controller = qvipcapp::IpcController::CreateInstance(size, prefix, 2, VNTIQT3_BRIDGE_WORKER);
  grid::DecodeParameters p;
  p.width = 64, p.height = 64, p.pixelFormat = 0x79757673;
  const std::vector<uint8_t> parameters = grid::WriteParameters(p);
  controller->SetParameter(parameters.data() + 4, 24);
  controller->Connect(source);
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(controller);
  graph->Activate();
  int32_t code = 0;
  std::string detail;
  try {
    EXPECT_EQ(controller->GetNextUnit(), nullptr);
  } catch (const qvipcapp::Exception& e) {
    code = e.GetCode();
    detail = e.GetDetail();
  }
  EXPECT_EQ(code, c.code);
  if (c.detail) {
    EXPECT_EQ(detail, c.detail);
  }
  graph->Inactivate();
  EXPECT_TRUE(Workers().empty());
  EXPECT_EQ(SharedObjects(prefix), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GridController,
    ::testing::Values(ControllerCase{"no_samples", 0, 0, 0, nullptr},
                      // The worker cannot read the job and ends with its parameter error.
                      ControllerCase{"malformed_job", 3, 8, 1006, "4"},
                      // A job larger than the section is refused before anything is written.
                      ControllerCase{"oversized_job", 1, 64 * 64 * 2 + 65536, 1004, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A worker answering out of protocol: the controller fails the stream with the message of the
// broken rule instead of handing out a bad frame or waiting for ever.
struct BrokenWorker {
  const char* mode;
  const char* message;
};

// One job for the fake worker, which runs in the way FAKE_BRIDGE_MODE names; the graph is
// active once made.
struct FakeWorkerRun {
  FakeWorkerRun() {
    boost::intrusive_ptr<FakeJobs::Job> job(new FakeJobs::Job);
    job->id = 0;
    job->dcb.assign(grid::kSampleHeader, 0);
    job->raw.assign(100, 1);
    boost::intrusive_ptr<FakeJobs> source(new FakeJobs({job}));
    controller->Connect(source);
    graph->Register(source);
    graph->Register(controller);
    graph->Activate();
  }
  const std::string prefix = grid::NewCommonPrefix();
  boost::intrusive_ptr<qvipcapp::IpcController> controller =
      qvipcapp::IpcController::CreateInstance(*grid::SectionSize(16, 4, 0x79757673), prefix, 1,
                                              VNTIQT3_FAKE_BRIDGE);
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
};

class GridBrokenWorker : public ::testing::TestWithParam<BrokenWorker> {};

TEST_P(GridBrokenWorker, FailsTheStream) {
  const BrokenWorker& c = GetParam();
  ASSERT_EQ(setenv("FAKE_BRIDGE_MODE", c.mode, 1), 0);
  FakeWorkerRun run;
  std::string message;
  try {
    run.controller->GetNextUnit();
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, c.message);
  run.graph->Inactivate();
  unsetenv("FAKE_BRIDGE_MODE");
  EXPECT_EQ(SharedObjects(run.prefix), std::vector<std::string>());
}

constexpr const char* kReassemble = "[IpcController::ReassembleJob]There is a ipc erorr happened";

INSTANTIATE_TEST_SUITE_P(
    Modes, GridBrokenWorker,
    ::testing::Values(
        BrokenWorker{"foreign_id", kReassemble}, BrokenWorker{"too_long", kReassemble},
        BrokenWorker{"bad_lines", kReassemble}, BrokenWorker{"bad_offset", kReassemble},
        BrokenWorker{"early_end", kReassemble}, BrokenWorker{"unknown_code", kReassemble},
        BrokenWorker{"exit_quietly",
                     "[SegmentThread::BridgeWatchDog] grid decoding crashed for unknown reason"},
        // Found silent, it is killed before its channels are closed, or closing them would
        // wait for ever on the lock it holds.
        BrokenWorker{"stopped_holding_a_lock",
                     "[SegmentThread::BridgeWatchDog] a grid decoding process stopped answering"}),
    [](const auto& info) { return std::string(info.param.mode); });

// A run stopped while a worker is stopped holding a lock of its channel (before the silence
// is noticed) ends at once: the worker is killed before the channels are closed.
TEST(GridStoppedWorker, AStoppedRunDoesNotWaitOnTheLockItHolds) {
  ASSERT_EQ(setenv("FAKE_BRIDGE_MODE", "stopped_holding_a_lock", 1), 0);
  FakeWorkerRun run;
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; ++i) {
    for (const auto& child : Children("vntiqt3_fake_br")) stopped = stopped || child.second == 'T';
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  unsetenv("FAKE_BRIDGE_MODE");
  ASSERT_TRUE(stopped) << "the worker did not stop";
  const auto start = std::chrono::steady_clock::now();
  run.graph->Inactivate();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
  EXPECT_TRUE(Children("vntiqt3_fake_br").empty());
  EXPECT_EQ(SharedObjects(run.prefix), std::vector<std::string>());
}

// Starts a program with its arguments; its process id.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

// The exit status of `pid`, waiting at most a minute; -1 when it is still running.
int WaitExit(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(GridWorker, EndsWhenTheProcessNamedAsItsParentEnds) {
  const std::string prefix = grid::NewCommonPrefix();
  const std::string channel = grid::ChannelName(prefix, 0);
  const uint32_t size = *grid::SectionSize(64, 64, 0x79757673);
  {
    grid::DecodeParameters p;
    p.width = 64, p.height = 64, p.pixelFormat = 0x79757673;
    const auto parameters = grid::WriteParameters(p);
    auto params = qvipc::SharedSection::CreateFreshInstance(prefix + grid::kParameterSection,
                                                            parameters.data(), parameters.size());
    auto jobs =
        qvipc::SharedSection::CreateFreshInstance(channel + grid::kJobSection, nullptr, size);
    auto results =
        qvipc::SharedSection::CreateFreshInstance(channel + grid::kResultSection, nullptr, size);
    auto status = qvipc::SharedSection::CreateFreshInstance(channel + grid::kStatusSection, nullptr,
                                                            grid::kStatusSize);
    std::vector<std::unique_ptr<qvipc::Queue<int64_t>>> queues;
    for (const char* q :
         {grid::kJobSend, grid::kJobReceive, grid::kResultSend, grid::kResultReceive})
      queues.push_back(std::make_unique<qvipc::Queue<int64_t>>(channel + q, 1));
    const pid_t parent = Spawn({"/bin/sleep", "60"});
    ASSERT_GT(parent, 0);
    // The worker waits for its first message; the parent's end releases it.
    const pid_t worker =
        Spawn({VNTIQT3_BRIDGE_WORKER, "-ss:" + std::to_string(size),
               "-pi:" + std::to_string(parent), "-cn:" + channel, "-cp:" + prefix});
    ASSERT_GT(worker, 0);
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    EXPECT_EQ(WaitExit(worker), 3);
    // Wrong arguments are refused before anything is opened.
    EXPECT_EQ(WaitExit(Spawn(
                  {VNTIQT3_BRIDGE_WORKER, "-ss:12", "-pi:1", "-cn:" + channel, "-cp:" + prefix})),
              2);
    EXPECT_EQ(WaitExit(Spawn({VNTIQT3_BRIDGE_WORKER, "-ss:" + std::to_string(size), "-pi:1",
                              "-cn:other", "-cp:" + prefix})),
              2);
  }
  EXPECT_EQ(SharedObjects(prefix), std::vector<std::string>());
}

TEST(GridRecords, SectionSizesAndParametersKeepTheirBounds) {
  EXPECT_EQ(grid::SectionSize(1920, 1080, 0x79757673), 1920u * 1080 * 2 + 65536);
  EXPECT_EQ(grid::SectionSize(1920, 1080, 0x42475241), 1920u * 1080 * 4 + 65536);
  EXPECT_FALSE(grid::SectionSize(40000, 40000, 0x42475241));
  EXPECT_FALSE(grid::SectionSize(0, 1080, 0x79757673));
  grid::DecodeParameters p;
  p.width = 720, p.height = 486, p.pixelFormat = 0x32767579, p.decoderKind = 0, p.gamma = 1.8;
  const auto bytes = grid::WriteParameters(p);
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(grid::LoadU32(bytes.data()), 24u);
  const auto back = grid::ReadParameters(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->height, 486);
  EXPECT_EQ(back->pixelFormat, 0x32767579u);
  EXPECT_EQ(back->gamma, 1.8);
  EXPECT_FALSE(grid::ReadParameters(bytes.data(), 27));
  const std::string guid = grid::NewGuidText();
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_NE(guid, grid::NewGuidText());
}

}  // namespace
