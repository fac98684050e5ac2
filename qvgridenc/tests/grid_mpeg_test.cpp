// MPEG-2 video as the grid's source: segments start on sequence headers, each carries the
// group of pictures before its cut so that open GOPs decode, and the frames decoded from the
// carried pictures are dropped again: the joined stream holds every source frame once, in
// order (checked picture by picture against ffmpeg's decode of the source).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "grid_test_util.h"
#include "qvmpeg/mpeg_video.h"
#include "tv3test/stream_doubles.h"

namespace {

constexpr int kFrames = 200;

// Luma planes of every frame ffmpeg decodes from the file.
std::vector<std::vector<uint8_t>> Luma(const std::string& path, int w, int h) {
  std::string raw;
  tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", path, "-f", "rawvideo",
                "-pix_fmt", "gray", "-"},
               &raw);
  std::vector<std::vector<uint8_t>> frames;
  const size_t n = size_t(w) * h;
  for (size_t at = 0; at + n <= raw.size(); at += n)
    frames.emplace_back(raw.begin() + at, raw.begin() + at + n);
  return frames;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = sum / double(a.size());
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(GridMpegSource, EveryFrameOnceInOrderAcrossOpenGops) {
  // Open GOPs of 15 with two B pictures, a sequence header before each.
  const std::string source_path = tv3test::EnsureMedia(
      "grid_open_gop_720x480_200.m2v",
      {"-threads",   "1",    "-f",
       "lavfi",      "-i",   "testsrc2=size=720x480:rate=30000/1001,noise=alls=6:allf=t",
       "-frames:v",  "200",  "-c:v",
       "mpeg2video", "-b:v", "8M",
       "-maxrate",   "9.8M", "-bufsize",
       "1835k",      "-g",   "15",
       "-bf",        "2",    "-f",
       "mpeg2video"});
  ASSERT_FALSE(source_path.empty());
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  qvstream::ContinuousBufferSourcePtr bytes(
      new tv3test::BytesSource(tv3test::ReadFile(source_path), 65536));
  bytes->SafeActivate();
  parser->Connect(bytes);

  boost::intrusive_ptr<venctest::Param> param(new venctest::Param);
  param->frame_mode = 0;     // progressive, as the source
  param->mode_flags = 0x10;  // closed GOPs
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->SetDllLocation(gridtest::Locations());
  grid->SetParam(param);
  auto ctrl = grid->PrepareActivation();
  for (const char* name : {"Local-0", "Local-1", "Local-2"})
    ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo(name)));
  parser->SafeActivate();
  grid->Connect(parser);
  grid->SafeActivate();
  const std::vector<uint8_t> stream = gridtest::Drain(*grid);
  grid->SafeInactivate();
  parser->SafeInactivate();

  const gridtest::StreamReading r = gridtest::Read(stream, 30);
  EXPECT_EQ(r.pictures, kFrames);
  EXPECT_EQ(r.gop_time_codes, r.gop_positions);
  ASSERT_EQ(r.end_codes.size(), 1u);
  EXPECT_EQ(r.end_codes[0], stream.size() - 4);
  // Segments start on the source's sequence headers once 60 frames are past: its first GOP
  // holds 13 pictures and the later ones 15, each shown from the two B pictures before its I
  // picture, so the cuts fall at frames 73 and 148.
  std::vector<int> starts;
  const int gop = r.gop_positions.size() > 1 ? r.gop_positions[1] - r.gop_positions[0] : 1;
  for (int p : r.gop_positions)
    if (starts.empty() || (p - starts.back()) % gop != 0) starts.push_back(p);
  EXPECT_EQ(starts, (std::vector<int>{0, 73, 148}));

  tv3test::TempDir dir;
  const std::string out = dir.File("grid.m2v");
  ASSERT_TRUE(tv3test::WriteFile(out, stream.data(), stream.size()));
  const auto ours = Luma(out, 720, 480);
  const auto theirs = Luma(source_path, 720, 480);
  ASSERT_EQ(ours.size(), size_t(kFrames));
  ASSERT_EQ(theirs.size(), size_t(kFrames));
  double worst = 99;
  int worst_frame = -1;
  for (int f = 0; f < kFrames; ++f) {
    const double p = Psnr(ours[f], theirs[f]);
    if (p < worst) worst = p, worst_frame = f;
  }
  // A frame lost or repeated at a cut would pair moving pictures one frame apart.
  EXPECT_GT(worst, 30.0) << "frame " << worst_frame;
}

}  // namespace
