// The grid over worker processes: its stream is byte for byte that of the in-process grid; a
// worker killed while it encodes fails the encode as a terminated worker, promptly; and after
// success, stop or crash no worker process and no named object of theirs is left.
#include "qvgridenc/outproc.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// This process's children, zombies included.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && StatField(pid, 4) == getpid()) children.push_back(pid);
  }
  if (dir) closedir(dir);
  return children;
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
    const std::vector<pid_t> workers = Children();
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
  const std::vector<pid_t> workers = Children();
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
  const std::vector<pid_t> workers = Children();
  EXPECT_EQ(workers.size(), 2u);
  EXPECT_TRUE(grid->NextTypedUnit());  // one picture, then the user stops
  grid->SafeInactivate();
  source->SafeInactivate();
  grid.reset();
  ExpectNothingLeft(workers);
}

}  // namespace
