// The grid encoder end to end on ffmpeg material with two known cuts: the joined stream is the
// same whatever the number of local encoders, holds every frame, decodes cleanly, carries
// continuous GOP time codes and one sequence end code, keeps a DVD player's buffer from
// running dry, and its segments start at the cuts (or, with scene detection off, at multiples
// of the split unit). A failing source or encoder fails the encode instead of ending it early.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid_test_util.h"
#include "qverror/exceptions.h"
#include "qvgridenc/exceptions.h"
#include "qvgridenc/segment.h"
#include "tv3test/stream_doubles.h"

namespace {

constexpr int kFrames = 200;
constexpr qvvideo::FrameSize kSize{720, 480};
const qvvideo::Rational kRate(30000, 1001);

// Three scenes of 67, 67 and 66 frames: cuts the splitter takes, since no unit from 61 on lies
// 9 units before them.
const std::vector<uint8_t>& Clip() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string path =
        tv3test::EnsureMedia("grid_cuts67_720x480_200.yuv",
                             {"-threads", "1", "-f", "lavfi", "-i",
                              "testsrc2=size=720x480:rate=30000/1001,trim=end_frame=67[a];"
                              "smptebars=size=720x480:rate=30000/1001,trim=end_frame=67[b];"
                              "mandelbrot=size=720x480:rate=30000/1001,trim=end_frame=66[c];"
                              "[a][b][c]concat=n=3,noise=alls=8:allf=t[out0]",
                              "-frames:v", "200", "-pix_fmt", "yuyv422", "-f", "rawvideo"});
    return path.empty() ? std::vector<uint8_t>() : tv3test::ReadFile(path);
  }();
  return bytes;
}

boost::intrusive_ptr<venctest::Param> DvdParam(int32_t mode_flags) {
  boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
  p->frame_mode = 2;  // top field first, as the source
  p->mode_flags = mode_flags;
  return p;
}

// Every segment's encoder starts its GOPs afresh: a GOP that does not lie a whole number of
// GOP lengths (the first GOP's) after the last segment start begins a new segment.
std::vector<int> SegmentStarts(const gridtest::StreamReading& r) {
  std::vector<int> starts;
  if (r.gop_positions.size() < 2) return starts;
  const int gop = r.gop_positions[1] - r.gop_positions[0];
  for (int p : r.gop_positions)
    if (starts.empty() || (p - starts.back()) % gop != 0) starts.push_back(p);
  return starts;
}

// Runs `encode` with this thread, and so the slot and codec threads it starts, allowed one
// of its cores only, as on a one-core machine.
template <class F>
std::vector<uint8_t> OnOneCore(F encode) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return encode();
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  sched_setaffinity(0, sizeof one, &one);
  struct Restore {
    cpu_set_t* all;
    ~Restore() { sched_setaffinity(0, sizeof *all, all); }
  } restore{&all};
  return encode();
}

struct GridCase {
  const char* name;
  int32_t mode_flags;
  std::vector<int> segment_starts;
};

class GridEncode : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridEncode, JoinedStreamIsOneValidStream) {
  const GridCase& c = GetParam();
  ASSERT_EQ(Clip().size(), size_t(kFrames) * 720 * 2 * 480);
  const auto param = DvdParam(c.mode_flags);
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&Clip(), kSize, kRate));
  const std::vector<uint8_t> four = gridtest::Encode(param, source, 4);
  const std::vector<uint8_t> one = gridtest::Encode(param, source, 1);
  // Where segments fall does not depend on how many encoders run them.
  EXPECT_TRUE(four == one) << four.size() << " and " << one.size() << " bytes";
  // Nor does what a segment's encoder codes depend on the cores the machine has.
  const std::vector<uint8_t> pinned = OnOneCore([&] { return gridtest::Encode(param, source, 2); });
  EXPECT_TRUE(pinned == four) << pinned.size() << " and " << four.size() << " bytes";

  const gridtest::StreamReading r = gridtest::Read(four, 30);
  EXPECT_EQ(r.pictures, kFrames);
  ASSERT_EQ(r.end_codes.size(), 1u);
  EXPECT_EQ(r.end_codes[0], four.size() - 4);
  EXPECT_EQ(r.gop_time_codes, r.gop_positions);  // each GOP is stamped with its own frame
  EXPECT_EQ(SegmentStarts(r), c.segment_starts);

  tv3test::TempDir dir;
  const std::string path = dir.File("grid.m2v");
  ASSERT_TRUE(tv3test::WriteFile(path, four.data(), four.size()));
  std::string errors;
  EXPECT_EQ(gridtest::DecodedFrames(path, &errors), kFrames);
  EXPECT_EQ(errors, "");
  // A DVD player's buffer, filled at the maximum rate, never runs dry across the joins.
  const auto vbv = venctest::SimulateVbv(venctest::ProbePackets(path), 9800000, 1835008, -1);
  EXPECT_EQ(vbv.underflows, 0);
  EXPECT_EQ(vbv.overflows, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dvd, GridEncode,
    ::testing::Values(
        // Closed GOPs, scene detection on, split unit 1: the segments start at the cuts.
        GridCase{"SceneCuts", 0x10, {0, 67, 134}},
        // Detection off with the DVD split rule: cuts on whole GOPs after 60 frames.
        GridCase{"MultiplesOfTheSplitUnit", 0x10 | 0x48, {0, 75, 150}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GridEncodeFailure, ASourceThatBreaksFailsTheEncode) {
  ASSERT_FALSE(Clip().empty());
  boost::intrusive_ptr<gridtest::RawSource> source(new gridtest::RawSource(&Clip(), kSize, kRate));
  source->throw_at = 100;
  qvgridenc::MpegVideoEncoderPtr grid;
  // Segment 0 may still be coming when the failure is raised: the activation then reports it.
  try {
    grid = gridtest::StartGrid(DvdParam(0x10), source, 2);
    gridtest::Drain(*grid);
    ADD_FAILURE() << "the encode did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("source broke"), std::string::npos) << e.what();
  }
  if (grid) grid->SafeInactivate();
}

TEST(GridEncodeFailure, AMissingCodecFailsTheSegment) {
  ASSERT_FALSE(Clip().empty());
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  const std::string codec[1] = {tv3test::MediaDir() + "/missing/xqempeg3.dll"};
  grid->SetDllLocation(qvgridenc::DllLocation::CreateInstance(codec, 1));
  grid->SetParam(DvdParam(0x10));
  auto ctrl = grid->PrepareActivation();
  ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo("Local-0")));
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&Clip(), kSize, kRate));
  source->SafeActivate();
  grid->Connect(source);
  try {
    grid->SafeActivate();
    gridtest::Drain(*grid);
    FAIL() << "the encode did not fail";
  } catch (const qverror::ModuleNotAvailableException&) {
  } catch (const qvgridenc::ProcessorException&) {
  }
  grid->SafeInactivate();
}

}  // namespace

namespace {

std::vector<int> Marks(const qvstream::MediaSourcePtr& source, bool detection) {
  qvgridenc::detail::AnnotatedMediaSourcePtr stage;
  if (detection) {
    auto d = qvgridenc::detail::GenericSceneDetector::CreateInstance();
    d->Connect(source);
    stage = d;
  } else {
    auto d = qvgridenc::detail::NullSceneDetector::CreateInstance();
    d->Connect(source);
    stage = d;
  }
  stage->SafeActivate();
  std::vector<int> marks;
  int n = 0;
  while (auto u = stage->NextTypedUnit()) {
    EXPECT_TRUE(dynamic_cast<qvvideo::VideoUnit*>(u->GetUnit().get()));
    if (qvgridenc::detail::IsNewScene(u.get())) marks.push_back(n);
    ++n;
  }
  EXPECT_EQ(n, kFrames);
  stage->SafeInactivate();
  return marks;
}

TEST(GridSceneStage, MarksTheCutsOfUncompressedVideoAndNothingWhenOff) {
  ASSERT_FALSE(Clip().empty());
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&Clip(), kSize, kRate));
  source->SafeActivate();
  EXPECT_EQ(Marks(source, true), (std::vector<int>{67, 134}));
  source->SafeInactivate();
  source->SafeActivate();
  EXPECT_EQ(Marks(source, false), std::vector<int>{});
  auto d = qvgridenc::detail::GenericSceneDetector::CreateInstance();
  EXPECT_THROW(d->Connect(qvstream::MediaSourcePtr(new tv3test::BytesSource({}, 1))),
               std::logic_error);
}

}  // namespace

namespace {

TEST(GridElement, RefusesCallsOutOfOrderAndSourcesOfOtherKinds) {
  ASSERT_FALSE(Clip().empty());
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&Clip(), kSize, kRate));
  grid->Connect(source);
  try {
    grid->Connect(new tv3test::BytesSource({}, 1));
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "qvgridenc::MpegVideoEncoder can connect only to VideoSource, DvVideoSource, "
                 "YxVideoSource, or their subclass");
  }
  std::vector<qvstream::ElementPtr> sources;
  grid->GetSources(sources);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0], qvstream::ElementPtr(source));  // the earlier source stays

  qvstream::MediaUnitPtr unit;
  try {
    grid->NextUnit(unit);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "[MpegVideoEncoder::NextUnit] Grid Graph Endpoint has not been initialized");
  }
  try {
    grid->Activate();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "[MpegVideoEncoder::Activate] SetParam is not called. Programmer's error");
  }
  EXPECT_FALSE(grid->GetElmInfo());
  const auto param = DvdParam(0x10);
  grid->SetParam(param);
  EXPECT_EQ(grid->GetElmInfo().get(), static_cast<qvmpeg::MpegElmInfo*>(param.get()));
  try {
    grid->Activate();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "[MpegVideoEncoder::Activate] PrepareActivation is not called. Programmer's "
                 "error");
  }
  qvgridenc::EncoderCtrlPtr first = grid->PrepareActivation();
  EXPECT_EQ(grid->PrepareActivation(), first);
  first->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo("Local-0")));
  grid->SetDllLocation(gridtest::Locations());
  source->SafeActivate();
  grid->SafeActivate();
  int pictures = 0;
  gridtest::Drain(*grid, &pictures);
  EXPECT_EQ(pictures, kFrames);
  grid->SafeInactivate();
  EXPECT_NE(grid->PrepareActivation(), first);  // a new control for the next activation
}

TEST(GridElement, FixedSegmentLengthCutsAfterThatManyUnits) {
  ASSERT_FALSE(Clip().empty());
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->SetDllLocation(gridtest::Locations());
  grid->SetFixedSegmentLength(100);
  grid->SetParam(DvdParam(0x10 | 0x08));  // no scene detection, split unit 1
  auto ctrl = grid->PrepareActivation();
  for (const char* name : {"Local-0", "Local-1"})
    ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo(name)));
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&Clip(), kSize, kRate));
  source->SafeActivate();
  grid->Connect(source);
  grid->SafeActivate();
  const std::vector<uint8_t> stream = gridtest::Drain(*grid);
  grid->SafeInactivate();
  const gridtest::StreamReading r = gridtest::Read(stream, 30);
  EXPECT_EQ(r.pictures, kFrames);
  EXPECT_EQ(SegmentStarts(r), (std::vector<int>{0, 101}));
}

TEST(GridElement, ASourceWithoutFramesFailsClearly) {
  const std::vector<uint8_t> none;
  qvvideo::VideoSourcePtr source(new gridtest::RawSource(&none, kSize, kRate));
  // Nothing to encode: the joined stream is a lone end code, which has no sequence header.
  EXPECT_THROW(gridtest::Encode(DvdParam(0x10), source, 3), qverror::StreamTooShortException);
}

}  // namespace
