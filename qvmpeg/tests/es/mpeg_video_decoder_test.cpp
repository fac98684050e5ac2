// Chroma of the video decoder's packed 4:2:2 frames against conversions made by ffmpeg's own
// filters from the same ffmpeg-made streams. Each line of an interlaced frame takes the 4:2:0
// chroma of its own field, each line of a progressive frame that of the frame, both without
// interpolation: ffmpeg's point-sampled conversion of the fields apart (interlaced) or of the
// frame (progressive) is the same picture, byte for byte. Against ffmpeg's interpolating
// per-field conversion the difference is only where chroma changes between lines.
#include "qvmpeg/mpeg_video_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "es_test_util.h"

namespace {

std::string CodecPath() {
  return TV3_XQEMPEG_PATH;
}

// ffmpeg's decode converted by a filter chain into planar 4:2:2.
std::vector<uint8_t> Ffmpeg422(const std::string& in, const std::string& filters) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("out.yuv");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-y", "-i", in, "-vf", filters, "-pix_fmt", "yuv422p",
                    "-f", "rawvideo", out}) != 0)
    return {};
  return tv3test::ReadFile(out);
}

std::vector<std::vector<uint8_t>> DecodePacked(const std::string& path) {
  std::vector<std::vector<uint8_t>> frames;
  auto decoder = qvmpeg::MpegVideoDecoder::CreateInstance(CodecPath());
  decoder->Connect(estest::MakeSource(tv3test::ReadFile(path), 4096));
  decoder->SafeActivate();
  while (qvvideo::VideoUnitPtr u = decoder->NextTypedUnit()) {
    const uint8_t* p = u->GetData();
    frames.emplace_back(p, p + static_cast<size_t>(u->GetStride()) * u->GetLineCount());
  }
  decoder->SafeInactivate();
  return frames;
}

struct ChromaDiff {
  size_t lines_differing = 0;
  int worst = 0;
  double mean = 0;
};

// Compares the U and V samples of packed YUYV frames with planar 4:2:2 reference frames.
ChromaDiff CompareChroma(const std::vector<std::vector<uint8_t>>& ours,
                         const std::vector<uint8_t>& ref, int width, int height) {
  ChromaDiff d;
  const size_t luma = static_cast<size_t>(width) * height, plane = luma / 2;
  const size_t frame = luma + 2 * plane;
  double sum = 0;
  size_t samples = 0;
  for (size_t f = 0; f < ours.size() && (f + 1) * frame <= ref.size(); ++f) {
    const uint8_t* u = &ref[f * frame + luma];
    const uint8_t* v = u + plane;
    for (int y = 0; y < height; ++y) {
      bool differs = false;
      for (int x = 0; x < width / 2; ++x) {
        const size_t at = (static_cast<size_t>(y) * width + 2 * x) * 2;
        const size_t c = static_cast<size_t>(y) * (width / 2) + x;
        for (int k = 0; k < 2; ++k) {
          const int diff = std::abs(int(ours[f][at + 1 + 2 * k]) - int((k ? v : u)[c]));
          differs |= diff != 0;
          d.worst = std::max(d.worst, diff);
          sum += diff;
          ++samples;
        }
      }
      d.lines_differing += differs;
    }
  }
  d.mean = samples ? sum / samples : 0;
  return d;
}

struct ChromaCase {
  const char* name;
  int width, height;
  bool interlaced;
};

class VideoChromaTest : public ::testing::TestWithParam<ChromaCase> {};

TEST_P(VideoChromaTest, MatchesFfmpegPointSampledConversion) {
  const ChromaCase& c = GetParam();
  std::vector<std::string> args = {"-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + std::to_string(c.width) + "x" +
                                       std::to_string(c.height) + ":rate=30000/1001:duration=0.3",
                                   "-c:v",
                                   "mpeg2video",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-bf",
                                   "2",
                                   "-g",
                                   "6",
                                   "-b:v",
                                   "8M"};
  if (c.interlaced) args.insert(args.end(), {"-flags", "+ilme+ildct", "-top", "1"});
  const std::string path = tv3test::EnsureMedia(c.name, args);
  const std::vector<std::vector<uint8_t>> ours = DecodePacked(path);
  ASSERT_FALSE(ours.empty());
  const size_t frame = static_cast<size_t>(c.width) * c.height * 2;
  ASSERT_EQ(ours[0].size(), frame);

  // Fields apart ("il" deinterleaves luma and chroma), each converted on its own, put back.
  const std::string per_field = "il=l=d:c=d,scale=flags=neighbor,format=yuv422p,il=l=i:c=i";
  const std::string per_frame = "scale=flags=neighbor,format=yuv422p";
  const std::vector<uint8_t> exact = Ffmpeg422(path, c.interlaced ? per_field : per_frame);
  ASSERT_EQ(exact.size(), ours.size() * frame) << "frame count differs from ffmpeg's";
  const ChromaDiff same = CompareChroma(ours, exact, c.width, c.height);
  EXPECT_EQ(same.lines_differing, 0u) << "worst " << same.worst;

  if (c.interlaced) {
    // The same conversion over the whole frame mixes the fields' chroma: it must not match,
    // or this stream would not tell field from frame handling apart.
    const ChromaDiff mixed = CompareChroma(ours, Ffmpeg422(path, per_frame), c.width, c.height);
    EXPECT_GT(mixed.lines_differing, static_cast<size_t>(c.height) / 8);
  }
  // ffmpeg's interpolating conversion, per field: nearest-line chroma is off only at vertical
  // chroma edges, by up to about half the step there (testsrc2: worst 58 to 60, mean 0.5 to
  // 0.8). A bound, not a proof: field mix-ups are caught by the exact comparisons above.
  const ChromaDiff smooth = CompareChroma(
      ours,
      Ffmpeg422(path, c.interlaced ? "il=l=d:c=d,scale=flags=bilinear,format=yuv422p,il=l=i:c=i"
                                   : "scale=flags=bilinear,format=yuv422p"),
      c.width, c.height);
  EXPECT_LT(smooth.mean, 1.0);
  EXPECT_LT(smooth.worst, 72);
}

INSTANTIATE_TEST_SUITE_P(Streams, VideoChromaTest,
                         ::testing::Values(ChromaCase{"mvd_sd_intl.m2v", 720, 480, true},
                                           ChromaCase{"mvd_sd_prog.m2v", 720, 480, false},
                                           ChromaCase{"mvd_hd_intl.m2v", 1920, 1080, true}),
                         [](const auto& i) {
                           std::string n = std::string(i.param.name).substr(4);
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
