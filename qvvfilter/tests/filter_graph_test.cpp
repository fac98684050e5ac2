// Filters chained in one graph as a segment graph chains them, activated by the graph manager,
// with the result checked against ffmpeg's own pad and crop of the same frames: a top-first
// 720 x 480 clip made bottom-first and given its VBI lines, then scaled HD frames through the
// scene detector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_test_util.h"
#include "qvstream/graph_manager.h"
#include "qvvfilter/field_order_converter.h"
#include "qvvfilter/scalers.h"
#include "qvvfilter/scene_detector.h"
#include "qvvfilter/vbi.h"

namespace {

using filtertest::Frame;
using filtertest::InfoPtr;

TEST(FilterGraph, FieldOrderAndVbiMatchFfmpegPadAndCrop) {
  const int32_t frames = 3;
  const std::string source_path = tv3test::EnsureMedia(
      "vfilter-graph-720x480.yuyv",
      {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001", "-frames:v",
       std::to_string(frames), "-pix_fmt", "yuyv422", "-f", "rawvideo"});
  ASSERT_FALSE(source_path.empty());
  // The picture one line down under a black line, then 32 black lines on top.
  const auto expected = filtertest::MakeFramesFrom(
      "vfilter-graph-720x512-expected.yuyv", source_path, 720, 480,
      "format=yuv422p,pad=720:481:0:1:black,crop=720:480:0:0,pad=720:512:0:32:black", 720, 512,
      frames);
  const std::vector<uint8_t> bytes = tv3test::ReadFile(source_path);
  ASSERT_EQ(bytes.size(), size_t(720) * 2 * 480 * frames);
  ASSERT_EQ(expected.size(), size_t(frames));

  InfoPtr info = filtertest::Info::Sized(720, 480);
  info->mode = 0;
  filtertest::FramesPtr source(new filtertest::Frames(info));
  for (int32_t f = 0; f < frames; ++f)
    source->Add(Frame::Of(info, bytes.data() + size_t(f) * 720 * 2 * 480, 720, 480));
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  auto converter = qvvfilter::FieldOrderConverter::CreateInstance();
  auto add = qvvfilter::AddVBI::CreateInstance();
  converter->Connect(source);
  add->Connect(converter);
  graph->Register(source);
  graph->Register(converter);
  graph->Register(add);
  graph->Activate();
  qvvideo::VideoInfoAccess access(add->GetVideoInfo());
  EXPECT_EQ(access.GetFrameMode(), 1);
  EXPECT_EQ(access.GetFrameSize(), (qvvideo::FrameSize{720, 512}));
  for (int32_t f = 0; f < frames; ++f) {
    qvvideo::VideoUnitPtr u = add->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(filtertest::Picture(*u, 720, 512), expected[size_t(f)]) << "frame " << f;
  }
  EXPECT_FALSE(add->NextTypedUnit());
  graph->Inactivate();
  graph->Clear();
}

TEST(FilterGraph, ScaledFramesKeepTheirScenes) {
  // Three frames of one pattern, then three of another, at 1920 wide, scaled to 1440.
  const char* pattern =
      "testsrc2=size=1920x64:rate=25,trim=end_frame=3[a];"
      "smptebars=size=1920x64:rate=25,trim=end_frame=3[b];[a][b]concat=n=2[out0]";
  const auto pictures = filtertest::MakeFrames("vfilter-cut-1920x64.yuyv", pattern, 1920, 64, 6);
  ASSERT_EQ(pictures.size(), 6u);
  InfoPtr info = filtertest::Info::Sized(1920, 64);
  filtertest::FramesPtr source(new filtertest::Frames(info));
  for (const auto& p : pictures) source->Add(Frame::Of(info, p.data(), 1920, 64));
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  auto scaler = qvvfilter::Scale1920to1440::CreateInstance();
  auto detector = qvvfilter::SceneDetector::CreateInstance();
  scaler->Connect(source);
  detector->Connect(scaler);
  graph->Register(source);
  graph->Register(scaler);
  graph->Register(detector);
  graph->Activate(detector);
  std::vector<bool> marks;
  while (qvvfilter::AnnotatedVideoUnitPtr u = detector->NextTypedUnit()) {
    qvvideo::VideoInfoPtr unit_info;
    u->GetUnit()->GetInfo(unit_info);
    EXPECT_EQ(qvvideo::VideoInfoAccess(unit_info).GetFrameSize(), (qvvideo::FrameSize{1440, 64}));
    marks.push_back(u->GetAnnotation("new_scene") == "yes");
  }
  EXPECT_EQ(marks, (std::vector<bool>{false, false, false, true, false, false}));
  graph->Inactivate();
  graph->Clear();
}

}  // namespace
