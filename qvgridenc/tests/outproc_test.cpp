// The grid over worker processes: its stream is byte for byte that of the in-process grid; a
// worker killed while it encodes fails the encode as a terminated worker, promptly; and after
// success, stop or crash no worker process and no named object of theirs is left.
#include "qvgridenc/outproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grid_test_util.h"
#include "platform/module_loader.h"
#include "qvgridenc/exceptions.h"
#include "qvipc/outproc_protocol.h"

namespace {

constexpr int kFrames = 90;
constexpr qvvideo::FrameSize kSize{720, 480};
const qvvideo::Rational kRate(30000, 1001);

using gridtest::DvdParam;

qvgridenc::DllLocationPtr Locations() {
  std::string paths[5] = {TV3_XQEMPEG_PATH, "", "", "", TV3_OUTPROC_PATH};
  return qvgridenc::DllLocation::CreateInstance(paths, 5);
}

qvgridenc::MpegVideoEncoderPtr StartOutprocGrid(const qvvideo::VideoSourcePtr& source, int workers,
                                                int32_t segment_length, int32_t read_ahead = 0) {
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->SetDllLocation(Locations());
  grid->SetParam(DvdParam());
  grid->SetFixedSegmentLength(segment_length);
  grid->SetReadAhead(read_ahead);
  qvgridenc::EncoderCtrlPtr ctrl = grid->PrepareActivation();
  std::vector<qvgridenc::EncoderInfoPtr> list;
  ctrl->GetEncoderList(list);
  for (const auto& info : list)
    if (workers > 0 && info->kind == qvgridenc::detail::kOutprocProcessor) {
      ctrl->StartEncoder(info);
      --workers;
    }
  source->SafeActivate();
  grid->Connect(source);
  grid->SafeActivate();
  return grid;
}

// Field `n` (1-based) of /proc/<pid>/stat, fields after the command name only; -1 when the
// process is gone.
long StatField(pid_t pid, int n) {
  const std::vector<std::string> fields = gridtest::StatFields(pid);
  if (n < 3 || size_t(n - 3) >= fields.size()) return -1;
  const std::string& field = fields[n - 3];
  return field == "Z" ? 0 : std::atol(field.c_str());
}

// The children of `parent` (this process by default), zombies included.
std::vector<pid_t> Children(pid_t parent = getpid()) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && StatField(pid, 4) == parent) children.push_back(pid);
  }
  if (dir) closedir(dir);
  return children;
}

// The arguments a process was started with.
std::vector<std::string> Arguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

bool IsLauncher(pid_t pid) {
  const std::vector<std::string> args = Arguments(pid);
  return args.size() == 4 && args[3] == "launcher";
}

// The workers of this process: its children but the pre-loaded worker, and the workers that
// one forked.
std::vector<pid_t> Workers() {
  std::vector<pid_t> workers;
  for (pid_t child : Children()) {
    if (!IsLauncher(child)) {
      workers.push_back(child);
      continue;
    }
    for (pid_t forked : Children(child)) workers.push_back(forked);
  }
  return workers;
}

// Named objects whose names carry the worker's process id.
int SharedObjectsOf(pid_t pid) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", unsigned(pid));
  int n = 0;
  DIR* dir = opendir("/dev/shm");
  while (dirent* e = dir ? readdir(dir) : nullptr)
    if (std::strstr(e->d_name, "GRID_OUTPROC_CHANNEL") && std::strstr(e->d_name, hex)) ++n;
  if (dir) closedir(dir);
  return n;
}

// Source unit sections of this controller, in use or kept for reuse.
std::vector<std::string> SourceUnitObjects() {
  char hex[24];
  std::snprintf(hex, sizeof hex, "_0x%08x_", unsigned(getpid()));
  std::vector<std::string> found;
  DIR* dir = opendir("/dev/shm");
  while (dirent* e = dir ? readdir(dir) : nullptr)
    if (std::strstr(e->d_name, "GRID_SOURCE_UNIT_") && std::strstr(e->d_name, hex))
      found.push_back(e->d_name);
  if (dir) closedir(dir);
  return found;
}

// Whether the process maps the module file at `path`.
bool Maps(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  return false;
}

void ExpectNothingLeft(const std::vector<pid_t>& workers) {
  EXPECT_TRUE(Children().empty());
  // The picture memory kept for reuse goes with the last worker.
  EXPECT_EQ(SourceUnitObjects(), std::vector<std::string>());
  for (pid_t pid : workers) {
    // A worker the pre-loaded worker forked is reaped by that one, or by whoever inherits it
    // once that one has ended: a moment after its end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(kill(pid, 0), 0) << "worker " << pid << " is still there";
    EXPECT_EQ(SharedObjectsOf(pid), 0) << "worker " << pid << " left named objects";
  }
}

TEST(OutprocGrid, FourWorkersGiveTheInProcessStreamAndLeaveNothing) {
  ASSERT_EQ(gridtest::TwoSceneClip().size(), size_t(kFrames) * 720 * 2 * 480);
  ASSERT_TRUE(Children().empty());
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&gridtest::TwoSceneClip(), kSize, kRate));

  qvgridenc::MpegVideoEncoderPtr local = qvgridenc::MpegVideoEncoder::CreateInstance();
  local->SetDllLocation(Locations());
  local->SetParam(DvdParam());
  local->SetFixedSegmentLength(20);
  auto ctrl = local->PrepareActivation();
  for (const char* name : {"Local-0", "Local-1"})
    ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo(name)));
  source->SafeActivate();
  local->Connect(source);
  local->SafeActivate();
  const std::vector<uint8_t> in_process = gridtest::Drain(*local);
  local->SafeInactivate();
  source->SafeInactivate();

  // Whole segments, and segments that stream to the workers through a read-ahead shorter
  // than a segment.
  for (const int32_t read_ahead : {0, 8}) {
    SCOPED_TRACE("read-ahead " + std::to_string(read_ahead));
    qvgridenc::MpegVideoEncoderPtr grid = StartOutprocGrid(source, 4, 20, read_ahead);
    const std::vector<pid_t> workers = Workers();
    EXPECT_EQ(workers.size(), 4u);
    int pictures = 0;
    const std::vector<uint8_t> outproc = gridtest::Drain(*grid, &pictures);
    // Every worker has coded a segment; each keeps the codec module loaded for the next one.
    const std::string codec = platform::ModuleFileName(TV3_XQEMPEG_PATH);
    for (pid_t pid : workers) EXPECT_TRUE(Maps(pid, codec)) << "worker " << pid;
    grid->SafeInactivate();
    source->SafeInactivate();
    grid.reset();

    EXPECT_EQ(pictures, kFrames);
    EXPECT_TRUE(outproc == in_process) << outproc.size() << " and " << in_process.size();
    const gridtest::StreamReading r = gridtest::Read(outproc, 30);
    EXPECT_EQ(r.pictures, kFrames);
    EXPECT_EQ(r.end_codes.size(), 1u);
    ExpectNothingLeft(workers);
  }
}

// The controller's side of a worker's ring: slots are taken until none is free and come back
// as the worker's answers name them; a slot is made afresh, under a new generation, only for a
// unit that does not fit it; the ring grows one slot at a time up to its largest.
TEST(OutprocRing, SlotsAreReusedUntilAUnitDoesNotFit) {
  using qvgridenc::detail::OutprocRing;
  using qvgridenc::detail::SourceUnitImage;
  const std::string channel = "GRID_OUTPROC_CHANNEL_0x7e57" + std::to_string(getpid());
  OutprocRing ring(channel, 2);
  auto image = [](size_t bytes, uint8_t value) {
    SourceUnitImage i;
    i.header.assign(sizeof(qvgridenc::detail::SourceUnitHeader), 0);
    i.header[0] = qvgridenc::detail::kBufferUnit;
    i.payload_size = bytes;
    i.fill = [bytes, value](uint8_t* p) { std::memset(p, value, bytes); };
    return i;
  };
  EXPECT_EQ(ring.Take(), 0);
  EXPECT_EQ(ring.Take(), 1);
  EXPECT_EQ(ring.Take(), -1);
  const int64_t first = ring.Fill(0, image(1000, 1));
  EXPECT_EQ(qvgridenc::detail::SlotOfWord(first), 0u);
  EXPECT_EQ(ring.Fill(0, image(900, 2)), first) << "a smaller unit fits the slot as it is";
  const int64_t larger = ring.Fill(0, image(5000, 3));
  EXPECT_NE(larger, first);
  EXPECT_EQ(qvgridenc::detail::GenerationOfWord(larger),
            qvgridenc::detail::GenerationOfWord(first) + 1);
  // What the worker opens under the word's name is the unit just written.
  auto section = qvipc::SharedSection::OpenInstance(
      qvgridenc::detail::RingSlotSectionName(channel, 0,
                                             qvgridenc::detail::GenerationOfWord(larger)),
      qvipc::SharedSection::READ);
  const qvgridenc::detail::SourceUnitView view = qvgridenc::detail::ReadRingSourceUnit(*section);
  EXPECT_EQ(view.head.payload_size, 5000u);
  EXPECT_EQ(view.payload[4999], 3);
  section.reset();
  // Bits past the ring's slots name nothing.
  ring.Return(0b1110);
  EXPECT_EQ(ring.Take(), 1);
  EXPECT_EQ(ring.Take(), -1);
  ring.ReturnAll();
  EXPECT_EQ(ring.Take(), 0);
  int grown = 0;
  while (ring.Grow() >= 0) ++grown;
  EXPECT_EQ(ring.GetSize(), qvgridenc::detail::kMostRingSlots);
  EXPECT_EQ(grown, qvgridenc::detail::kMostRingSlots - 2);
}

TEST(OutprocGrid, AKilledWorkerFailsTheEncodeAsTerminated) {
  ASSERT_FALSE(gridtest::TwoSceneClip().empty());
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&gridtest::TwoSceneClip(), kSize, kRate));
  // One worker for five segments: once it works, segments remain that it was to encode.
  qvgridenc::MpegVideoEncoderPtr grid = StartOutprocGrid(source, 1, 20);
  const std::vector<pid_t> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t busy = -1;
  while (busy < 0 && std::chrono::steady_clock::now() < until) {
    for (pid_t pid : workers)
      if (StatField(pid, 14) + StatField(pid, 15) > 2) busy = pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(busy, 0) << "no worker started encoding";
  ASSERT_EQ(kill(busy, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_THROW(gridtest::Drain(*grid), qvgridenc::OutprocTerminatedException);
  // Noticed as the process ends, not after some time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(30));
  grid->SafeInactivate();
  source->SafeInactivate();
  grid.reset();
  ExpectNothingLeft(workers);
}

TEST(OutprocGrid, StoppedBeforeTheEndLeavesNothing) {
  ASSERT_FALSE(gridtest::TwoSceneClip().empty());
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&gridtest::TwoSceneClip(), kSize, kRate));
  qvgridenc::MpegVideoEncoderPtr grid = StartOutprocGrid(source, 2, 20);
  const std::vector<pid_t> workers = Workers();
  EXPECT_EQ(workers.size(), 2u);
  EXPECT_TRUE(grid->NextTypedUnit());  // one picture, then the user stops
  grid->SafeInactivate();
  source->SafeInactivate();
  grid.reset();
  ExpectNothingLeft(workers);
}

}  // namespace

namespace {

// Workers come from one pre-loaded worker, which has loaded the codec module once: the
// launcher is this process's only child, every worker its child, and it goes with the grid.
TEST(OutprocGrid, OnePreloadedWorkerForksTheWorkers) {
  ASSERT_FALSE(gridtest::TwoSceneClip().empty());
  ASSERT_TRUE(Children().empty());
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&gridtest::TwoSceneClip(), kSize, kRate));
  qvgridenc::MpegVideoEncoderPtr grid = StartOutprocGrid(source, 3, 20);
  const std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);
  const pid_t launcher = children[0];
  EXPECT_TRUE(IsLauncher(launcher));
  const std::string codec = platform::ModuleFileName(TV3_XQEMPEG_PATH);
  EXPECT_TRUE(Maps(launcher, codec));
  const std::vector<pid_t> workers = Workers();
  ASSERT_EQ(workers.size(), 3u);
  for (pid_t pid : workers) {
    EXPECT_EQ(StatField(pid, 4), launcher) << "worker " << pid;
    EXPECT_FALSE(IsLauncher(pid)) << "worker " << pid << " is told apart from the launcher";
    EXPECT_TRUE(Maps(pid, codec)) << "worker " << pid;
  }
  int pictures = 0;
  gridtest::Drain(*grid, &pictures);
  EXPECT_EQ(pictures, kFrames);
  grid->SafeInactivate();
  source->SafeInactivate();
  grid.reset();
  EXPECT_NE(kill(launcher, 0), 0) << "the launcher is still there";
  ExpectNothingLeft(workers);
}

// A launcher that has gone leaves each worker to start as a process of its own, and is asked
// no more; one that runs forks them.
TEST(OutprocLauncher, WithoutALauncherEachWorkerStartsByItself) {
  using qvgridenc::detail::OutprocLauncher;
  using qvgridenc::detail::OutprocProcessor;
  ASSERT_TRUE(Children().empty());
  {
    const auto good = std::make_shared<OutprocLauncher>(TV3_OUTPROC_PATH);
    const auto gone = std::make_shared<OutprocLauncher>(TV3_OUTPROC_PATH);
    ASSERT_EQ(kill(gone->GetPid(), SIGKILL), 0);
    OutprocProcessor forked("Outproc-0", TV3_OUTPROC_PATH, good);
    EXPECT_TRUE(forked.IsLaunched());
    EXPECT_EQ(StatField(forked.GetPid(), 4), good->GetPid());
    for (const char* name : {"Outproc-1", "Outproc-2"}) {
      OutprocProcessor own(name, TV3_OUTPROC_PATH, gone);
      EXPECT_FALSE(own.IsLaunched()) << name;
      EXPECT_EQ(StatField(own.GetPid(), 4), getpid()) << name;
      EXPECT_TRUE(own.GetChannel()) << name;
    }
    pid_t pid = 0;
    int fd = -1;
    EXPECT_FALSE(gone->Launch(pid, fd));
  }
  EXPECT_TRUE(Children().empty());
}

// The launcher forks only for its controller, over a socket pair that process made: started
// any other way it refuses at once.
TEST(OutprocLauncher, RefusesASocketNotItsControllers) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  struct Case {
    const char* what;
    pid_t controller;
    int fd;  // what the launcher finds at descriptor 3, or -1 for nothing
  } cases[] = {{"no socket", getpid(), -1},
               {"a file, not a socket", getpid(), null},
               {"a socket of another controller", getppid(), pair[1]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (c.fd >= 0) posix_spawn_file_actions_adddup2(&actions, c.fd, 3);
    const std::string controller = std::to_string(c.controller);
    char* argv[] = {const_cast<char*>(TV3_OUTPROC_PATH), const_cast<char*>(controller.c_str()),
                    const_cast<char*>("0"), const_cast<char*>("launcher"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, TV3_OUTPROC_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the launcher did not refuse";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
  close(pair[0]);
  close(pair[1]);
  close(null);
}

}  // namespace

namespace {

// Whether `pid` is gone within `limit` (reaped by whoever its parent now is).
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return kill(pid, 0) != 0;
}

// A controller killed with its launcher running leaves neither the launcher nor the workers it
// forked behind.
TEST(OutprocLauncher, EndsWithAKilledController) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t controller = fork();
  ASSERT_GE(controller, 0);
  if (controller == 0) {
    qvgridenc::detail::OutprocLauncher launcher(TV3_OUTPROC_PATH);
    pid_t pids[2] = {launcher.GetPid(), -1};
    int fd = -1;
    if (!launcher.Launch(pids[1], fd)) _exit(3);
    if (write(report[1], pids, sizeof pids) != ssize_t(sizeof pids)) _exit(4);
    for (;;) pause();
  }
  close(report[1]);
  pid_t pids[2] = {-1, -1};
  const bool told = read(report[0], pids, sizeof pids) == ssize_t(sizeof pids);
  close(report[0]);
  kill(controller, SIGKILL);
  int status = 0;
  waitpid(controller, &status, 0);
  ASSERT_TRUE(told) << "the controller could not start a worker";
  EXPECT_TRUE(GoneWithin(pids[0], std::chrono::seconds(5))) << "the launcher stayed";
  EXPECT_TRUE(GoneWithin(pids[1], std::chrono::seconds(5))) << "the worker stayed";
}

}  // namespace
