// The video encoder element over the real codec module: DVD streams checked with ffprobe, an
// independent decode, a VBV simulation over the coded picture sizes and the pulldown cadence;
// the failures of activation and of the frame supply.
#include "qvmpeg/mpeg_video_encoder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <sstream>

#include "qverror/exceptions.h"
#include "venc_test_util.h"

namespace {

using venctest::Param;
using venctest::YuyvSource;

constexpr double kDvdMaxRate = 9.8e6;
constexpr double kDvdVbvBits = 1835008;
// Luma PSNR floor of the clean test pattern at DVD rates, against the YUYV source.
constexpr double kPsnrFloor = 40.0;

struct Encoded {
  std::vector<uint8_t> stream;
  std::string path;
  int frames_pulled = 0;
};

// Encodes the file through the element; the stream lands in dir.
Encoded Encode(const std::string& yuv, qvvideo::FrameSize size,
               const boost::intrusive_ptr<Param>& param, const tv3test::TempDir& dir,
               const std::string& name = "out.m2v") {
  boost::intrusive_ptr<YuyvSource> source(new YuyvSource(tv3test::ReadFile(yuv), size));
  source->SafeActivate();
  auto encoder = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
  encoder->Connect(source);
  encoder->SetParam(param);
  encoder->SafeActivate();
  Encoded e;
  e.stream = venctest::Drain(*encoder);
  encoder->SafeInactivate();
  e.path = dir.File(name);
  tv3test::WriteFile(e.path, e.stream.data(), e.stream.size());
  e.frames_pulled = source->frames();
  return e;
}

std::string CleanPattern(int width, int height, const std::string& rate, int frames) {
  const std::string name = "venc_clean_" + std::to_string(width) + "x" + std::to_string(height) +
                           "_" + std::to_string(frames) + ".yuv";
  return tv3test::EnsureMedia(
      name,
      {"-f", "lavfi", "-i",
       "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + rate,
       "-frames:v", std::to_string(frames), "-pix_fmt", "yuyv422", "-f", "rawvideo"});
}

std::string DecodeErrors(const std::string& path) {
  std::string out, err;
  tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"}, &out, &err);
  return out + err;
}

struct FormatCase {
  const char* name;
  int width, height;
  const char* rate;
  qvvideo::Rational frame_rate;
  int aspect;  // 2 4:3, 3 16:9
  int frame_mode;
  const char* display_aspect;
  const char* field_order;
};

class MpegVideoEncoderFormat : public ::testing::TestWithParam<FormatCase> {};

// Size, rate, aspect and field order asked come out as ffprobe reads them, Main@Main, the
// stream decodes without a word from ffmpeg and its pictures are close to the source.
TEST_P(MpegVideoEncoderFormat, DvdStreamAsAsked) {
  const FormatCase& c = GetParam();
  const int frames = 30;
  const std::string yuv = CleanPattern(c.width, c.height, c.rate, frames);
  boost::intrusive_ptr<Param> param(new Param);
  param->frame_size = {c.width, c.height};
  param->frame_rate = c.frame_rate;
  param->aspect = c.aspect;
  param->frame_mode = c.frame_mode;
  param->max_gop = c.frame_rate == qvvideo::Rational(25, 1) ? 12 : 15;
  tv3test::TempDir dir;
  Encoded e = Encode(yuv, {c.width, c.height}, param, dir);
  ASSERT_FALSE(e.stream.empty());
  EXPECT_EQ(e.frames_pulled, frames);

  auto keys = venctest::ProbeStream(e.path);
  EXPECT_EQ(keys["codec_name"], "mpeg2video");
  EXPECT_EQ(keys["profile"], "Main");
  EXPECT_EQ(keys["level"], "8");
  EXPECT_EQ(keys["width"], std::to_string(c.width));
  EXPECT_EQ(keys["height"], std::to_string(c.height));
  EXPECT_EQ(keys["r_frame_rate"], c.rate);
  EXPECT_EQ(keys["display_aspect_ratio"], c.display_aspect);
  EXPECT_EQ(keys["field_order"], c.field_order);
  EXPECT_EQ(keys["pix_fmt"], "yuv420p");
  EXPECT_EQ(keys["buffer_size"], "1835008");

  EXPECT_EQ(DecodeErrors(e.path), "");
  int decoded = 0;
  const double psnr =
      venctest::LumaPsnr(tv3test::ReadFile(yuv), e.path, c.width, c.height, &decoded);
  EXPECT_EQ(decoded, frames);
  EXPECT_GT(psnr, kPsnrFloor);
  // The stream ends with a sequence end code.
  ASSERT_GE(e.stream.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(e.stream.end() - 4, e.stream.end()),
            (std::vector<uint8_t>{0, 0, 1, 0xB7}));
}

INSTANTIATE_TEST_SUITE_P(
    Dvd, MpegVideoEncoderFormat,
    ::testing::Values(
        FormatCase{"Ntsc4x3", 720, 480, "30000/1001", {30000, 1001}, 2, 0, "4:3", "progressive"},
        FormatCase{"Ntsc16x9", 720, 480, "30000/1001", {30000, 1001}, 3, 2, "16:9", "tt"},
        FormatCase{"Pal4x3", 720, 576, "25/1", {25, 1}, 2, 2, "4:3", "tt"},
        FormatCase{"Pal16x9", 720, 576, "25/1", {25, 1}, 3, 1, "16:9", "bb"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
  const char* name;
  int rate_control;  // 0 constant, 1 variable
  int bit_rate;
  int quality;
};

class MpegVideoEncoderVbv : public ::testing::TestWithParam<RateCase> {};

// A noisy source that wants more bits than the maximum rate allows: the decoder buffer of a
// DVD player (1,835,008 bits filled at 9.8 Mbit/s, or at the constant rate) never runs dry and,
// at a constant rate, never overflows.
TEST_P(MpegVideoEncoderVbv, NoUnderflowOrOverflow) {
  const RateCase& c = GetParam();
  const std::string yuv =
      venctest::MakeYuyv("venc_noisy_720x480_45.yuv", 720, 480, "30000/1001", 45);
  boost::intrusive_ptr<Param> param(new Param);
  param->rate_control = c.rate_control;
  param->bit_rate = c.bit_rate;
  param->vbr_quality = c.quality;
  tv3test::TempDir dir;
  Encoded e = Encode(yuv, {720, 480}, param, dir);
  const auto packets = venctest::ProbePackets(e.path);
  ASSERT_EQ(packets.size(), 45u);
  long total = 0;
  for (const auto& p : packets) total += p.size;

  double start_delay = -1;  // variable rate: vbv_delay 0xFFFF
  if (c.rate_control == 0) {
    // Constant rate: the first picture's vbv_delay (90 kHz) says when it is decoded.
    const auto& s = e.stream;
    for (size_t i = 0; i + 8 < s.size(); ++i)
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0) {
        const int delay = ((s[i + 5] & 7) << 13) | (s[i + 6] << 5) | (s[i + 7] >> 3);
        ASSERT_NE(delay, 0xFFFF);
        start_delay = delay / 90000.0;
        break;
      }
  }
  const double rate = c.rate_control == 0 ? c.bit_rate : kDvdMaxRate;
  const auto vbv = venctest::SimulateVbv(packets, rate, kDvdVbvBits, start_delay);
  EXPECT_EQ(vbv.underflows, 0);
  EXPECT_EQ(vbv.overflows, 0);
  // The source really pressed on the buffer.
  if (c.rate_control == 1) {
    EXPECT_LT(vbv.min_fullness, kDvdVbvBits * 0.9);
  }
  // No more than the rate brings in over the stream's time, plus one buffer.
  const double seconds = 45 * 1001 / 30000.0;
  EXPECT_LE(total * 8.0, rate * seconds + kDvdVbvBits);
  EXPECT_EQ(DecodeErrors(e.path), "");
}

INSTANTIATE_TEST_SUITE_P(Dvd, MpegVideoEncoderVbv,
                         ::testing::Values(RateCase{"VariableAtMax", 1, 9800000, 100},
                                           RateCase{"Constant6M", 0, 6000000, 80}),
                         [](const auto& info) { return std::string(info.param.name); });

// Film at 23.976 coded with soft pulldown: the sequence says 29.97, the pictures carry
// repeat_first_field and top_field_first in the 3:2 cadence, vbv_delay is 0xFFFF.
TEST(MpegVideoEncoderPulldown, CadenceAndRate) {
  const int frames = 24;
  const std::string yuv = CleanPattern(720, 480, "24000/1001", frames);
  boost::intrusive_ptr<Param> param(new Param);
  param->frame_rate = {30000, 1001};
  param->encode_rate = {24000, 1001};
  param->frame_mode = 2;
  param->max_gop = 12;
  param->time_code = 1800;  // one minute of video frames
  tv3test::TempDir dir;
  Encoded e = Encode(yuv, {720, 480}, param, dir);
  auto keys = venctest::ProbeStream(e.path);
  EXPECT_EQ(keys["avg_frame_rate"], "30000/1001");
  EXPECT_EQ(DecodeErrors(e.path), "");

  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "frame=repeat_pict,top_field_first,interlaced_frame", "-of", "csv=p=0", e.path},
               &out);
  std::vector<std::string> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ',') line.pop_back();  // empty side-data columns
    if (!line.empty()) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), size_t(frames));
  // interlaced_frame, top_field_first, repeat_pict per display frame: T3 B2 B3 T2.
  const char* cadence[4] = {"0,1,1", "0,0,0", "0,0,1", "0,1,0"};
  for (int i = 0; i < frames; ++i) EXPECT_EQ(rows[i], cadence[i % 4]) << "frame " << i;

  // Every picture header: vbv_delay 0xFFFF; every sequence extension: progressive_sequence 0.
  const auto& s = e.stream;
  int pictures = 0, extensions = 0;
  for (size_t i = 0; i + 8 < s.size(); ++i) {
    if (s[i] || s[i + 1] || s[i + 2] != 1) continue;
    if (s[i + 3] == 0) {
      ++pictures;
      EXPECT_EQ(((s[i + 5] & 7) << 13) | (s[i + 6] << 5) | (s[i + 7] >> 3), 0xFFFF);
    } else if (s[i + 3] == 0xB5 && (s[i + 4] >> 4) == 1) {
      ++extensions;
      EXPECT_EQ(s[i + 5] & 0x08, 0);
    }
  }
  EXPECT_EQ(pictures, frames);
  EXPECT_GE(extensions, 2);
  // GOP time codes count video frames from the first picture each GOP shows: film frame n
  // starts after 5n/2 fields (3 + 2 + 3 + 2 per four).
  std::vector<int> gop_frames;
  for (size_t i = 0; i + 8 < s.size(); ++i)
    if (!s[i] && !s[i + 1] && s[i + 2] == 1 && s[i + 3] == 0xB8) {
      const uint32_t bits =
          (uint32_t(s[i + 4]) << 24) | (s[i + 5] << 16) | (s[i + 6] << 8) | s[i + 7];
      const int h = (bits >> 26) & 31, m = (bits >> 20) & 63, sec = (bits >> 13) & 63,
                f = (bits >> 7) & 63;
      EXPECT_LT(f, 30);
      gop_frames.push_back(((h * 60 + m) * 60 + sec) * 30 + f);
    }
  std::string types;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "frame=pict_type", "-of", "csv=p=0", e.path},
               &types);
  std::string order;  // one letter per film frame, in display order
  for (char ch : types)
    if (ch == 'I' || ch == 'P' || ch == 'B') order += ch;
  ASSERT_EQ(order.size(), size_t(frames));
  std::vector<int> expected;
  for (int i = 0; i < frames; ++i) {
    if (order[i] != 'I') continue;
    int first = i;  // the B pictures shown just before an I belong to its GOP
    while (first > 0 && order[first - 1] == 'B') --first;
    static const int kFields[4] = {0, 3, 5, 8};
    expected.push_back(1800 + ((first / 4) * 10 + kFields[first % 4]) / 2);
  }
  EXPECT_EQ(gop_frames, expected) << order;

  // Four film frames fill five video frames: the decoding times step by three fields and two.
  const auto packets = venctest::ProbePackets(e.path);
  ASSERT_EQ(packets.size(), size_t(frames));
  EXPECT_NEAR(packets.back().dts - packets.front().dts, (frames - 1) * 1001 / 24000.0,
              1001 / 60000.0);
  const auto vbv = venctest::SimulateVbv(packets, kDvdMaxRate, kDvdVbvBits, -1);
  EXPECT_EQ(vbv.underflows, 0);
}

// MPEG-1 (profile-and-level 13) and 4:2:2 come out as the codec family and chroma asked.
TEST(MpegVideoEncoderStream, Mpeg1And422) {
  const std::string yuv = CleanPattern(720, 480, "30000/1001", 30);
  struct Case {
    int profile_level, chroma;
    const char* codec;
    const char* pix_fmt;
  } cases[] = {{13, 0, "mpeg1video", "yuv420p"}, {11, 1, "mpeg2video", "yuv422p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    boost::intrusive_ptr<Param> param(new Param);
    param->profile_level = c.profile_level;
    param->chroma = c.chroma;
    if (c.profile_level == 11) param->bit_rate = 15000000;
    tv3test::TempDir dir;
    Encoded e = Encode(yuv, {720, 480}, param, dir);
    auto keys = venctest::ProbeStream(e.path);
    EXPECT_EQ(keys["codec_name"], c.codec);
    EXPECT_EQ(keys["pix_fmt"], c.pix_fmt);
    EXPECT_EQ(DecodeErrors(e.path), "");
  }
}

// User data of the sizes the parameter asks, all 0xFF, after the sequence header and after
// every picture header; a size of 0 inserts nothing.
TEST(MpegVideoEncoderStream, UserDataOfTheSizesAsked) {
  const std::string yuv = CleanPattern(720, 480, "30000/1001", 30);
  boost::intrusive_ptr<venctest::UserDataParam> param(new venctest::UserDataParam);
  param->sizes[0] = 6;
  param->sizes[1] = 0;
  param->sizes[2] = 10;
  tv3test::TempDir dir;
  Encoded e = Encode(yuv, {720, 480}, param, dir);
  const auto& s = e.stream;
  int sequences = 0, pictures = 0, after_sequence = 0, after_picture = 0, other = 0;
  int last = -1;  // start code of the last header seen
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] || s[i + 1] || s[i + 2] != 1) continue;
    const int code = s[i + 3];
    if (code == 0xB3) ++sequences;
    if (code == 0x00) ++pictures;
    if (code == 0xB2) {
      size_t n = 0;
      while (i + 4 + n < s.size() && s[i + 4 + n] == 0xFF) ++n;
      if (n == 6 && (last == 0xB3 || last == 0xB5))
        ++after_sequence;
      else if (n == 10 && (last == 0x00 || last == 0xB5))
        ++after_picture;
      else
        ++other;
      continue;
    }
    if (code <= 0xAF && code >= 1) continue;
    last = code;
  }
  EXPECT_GE(sequences, 2);
  EXPECT_EQ(after_sequence, sequences);
  EXPECT_EQ(after_picture, pictures);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(DecodeErrors(e.path), "");
}

// Interlaced pictures take their 4:2:0 chroma from one field per line, progressive ones from
// neighbouring lines: fields of two colours stay apart only in the first case.
TEST(MpegVideoEncoderStream, ChromaFollowsTheFields) {
  const int w = 720, h = 480, frames = 4;
  std::vector<uint8_t> yuyv(size_t(w) * h * 2 * frames);
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = yuyv.data() + ((size_t(f) * h + y) * w + x) * 2;
        p[0] = 128;
        p[1] = y % 2 ? 200 : 60;  // U, then V in the next pixel's second byte
      }
  struct Case {
    int frame_mode;
    int top, bottom;
  } cases[] = {{2, 60, 200}, {0, 130, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_mode);
    tv3test::TempDir dir;
    const std::string yuv = dir.File("fields.yuv");
    tv3test::WriteFile(yuv, yuyv.data(), yuyv.size());
    boost::intrusive_ptr<Param> param(new Param);
    param->frame_mode = c.frame_mode;
    Encoded e = Encode(yuv, {w, h}, param, dir);
    std::string planes;
    tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-i", e.path, "-frames:v", "1", "-f",
                  "rawvideo", "-pix_fmt", "yuv420p", "-"},
                 &planes);
    ASSERT_EQ(planes.size(), size_t(w) * h * 3 / 2);
    const auto* u = reinterpret_cast<const uint8_t*>(planes.data()) + size_t(w) * h;
    double sum[2] = {0, 0};
    for (int row = 0; row < h / 2; ++row)
      for (int x = 0; x < w / 2; ++x) sum[row % 2] += u[row * (w / 2) + x];
    const double n = double(h / 4) * (w / 2);
    EXPECT_NEAR(sum[0] / n, c.top, 12);
    EXPECT_NEAR(sum[1] / n, c.bottom, 12);
  }
}

// The encoder cuts each picture into as many slices on one core as on many, so a job pinned to
// one core writes the bytes it writes everywhere else: interlaced with B pictures and the
// quality that searches fields and counts bits, at the element's own thread count.
TEST(MpegVideoEncoderStream, OneCoreGivesTheBytesOfAllCores) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two cores to compare with";
  const std::string yuv = CleanPattern(720, 480, "30000/1001", 30);
  boost::intrusive_ptr<Param> param(new Param);
  param->frame_mode = 2;
  param->quality = 2;
  tv3test::TempDir dir;
  const Encoded many = Encode(yuv, {720, 480}, param, dir, "many.m2v");
  ASSERT_TRUE(tv3test::PinToFirstCore(all));
  const Encoded single = Encode(yuv, {720, 480}, param, dir, "one.m2v");
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_FALSE(many.stream.empty());
  EXPECT_TRUE(single.stream == many.stream)
      << "one core " << single.stream.size() << " bytes, all cores " << many.stream.size();
}

// A stream asked not to repeat its sequence header carries it once, and still decodes.
TEST(MpegVideoEncoderStream, SequenceHeaderOnceOrPerGop) {
  const std::string yuv = CleanPattern(720, 480, "30000/1001", 30);
  for (bool repeat : {true, false}) {
    SCOPED_TRACE(repeat);
    boost::intrusive_ptr<Param> param(new Param);
    param->repeat_sequence_header = repeat;
    param->max_gop = 6;
    tv3test::TempDir dir;
    Encoded e = Encode(yuv, {720, 480}, param, dir);
    int sequences = 0, gops = 0;
    const auto& s = e.stream;
    for (size_t i = 0; i + 3 < s.size(); ++i)
      if (!s[i] && !s[i + 1] && s[i + 2] == 1) {
        sequences += s[i + 3] == 0xB3;
        gops += s[i + 3] == 0xB8;
      }
    EXPECT_GE(gops, 4);
    EXPECT_EQ(sequences, repeat ? gops : 1);
    EXPECT_EQ(DecodeErrors(e.path), "");
    int decoded = 0;
    venctest::LumaPsnr(tv3test::ReadFile(yuv), e.path, 720, 480, &decoded);
    EXPECT_EQ(decoded, 30);
  }
}

// The set-up's time code is the first GOP's time code, as a frame count at the coded rate.
TEST(MpegVideoEncoderStream, FirstGopTimeCode) {
  const std::string yuv = CleanPattern(720, 576, "25/1", 30);
  struct Case {
    int time_code;
    int h, m, s, f;
  } cases[] = {{0, 0, 0, 0, 0}, {1500, 0, 1, 0, 0}, {90061, 1, 0, 2, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time_code);
    boost::intrusive_ptr<Param> param(new Param);
    param->frame_size = {720, 576};
    param->frame_rate = {25, 1};
    param->time_code = c.time_code;
    tv3test::TempDir dir;
    Encoded e = Encode(yuv, {720, 576}, param, dir);
    const auto& s = e.stream;
    size_t i = 0;
    while (i + 8 < s.size() && !(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB8))
      ++i;
    ASSERT_LT(i + 8, s.size());
    const uint32_t bits =
        (uint32_t(s[i + 4]) << 24) | (s[i + 5] << 16) | (s[i + 6] << 8) | s[i + 7];
    EXPECT_EQ((bits >> 26) & 31, uint32_t(c.h));
    EXPECT_EQ((bits >> 20) & 63, uint32_t(c.m));
    EXPECT_EQ((bits >> 13) & 63, uint32_t(c.s));
    EXPECT_EQ((bits >> 7) & 63, uint32_t(c.f));
  }
}

// As the encoder selector chains it: the parser behind the encoder cuts one unit per picture
// and reads the sequence the parameter asked for; the film pictures show their field counts.
TEST(MpegVideoEncoderStream, ParserBehindTheEncoder) {
  const std::string yuv = CleanPattern(720, 480, "24000/1001", 24);
  boost::intrusive_ptr<YuyvSource> source(new YuyvSource(tv3test::ReadFile(yuv), {720, 480}));
  source->SafeActivate();
  boost::intrusive_ptr<Param> param(new Param);
  param->encode_rate = {24000, 1001};
  param->frame_mode = 2;
  param->aspect = 3;
  auto encoder = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
  encoder->Connect(source);
  encoder->SetParam(param);
  encoder->SafeActivate();
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(encoder);
  parser->SafeActivate();
  auto info = parser->GetVideoInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetFrameSize(), (qvvideo::FrameSize{720, 480}));
  EXPECT_EQ(info->GetFrameRate(), qvvideo::Rational(30000, 1001));
  EXPECT_EQ(info->GetAspectRatioCode(), 3);
  EXPECT_EQ(info->GetProfileAndLevel(), 3);
  EXPECT_EQ(info->GetVbvBufferSize(), 229376);
  int pictures = 0, fields = 0;
  while (qvmpeg::MpegVideoUnitPtr unit = parser->NextTypedUnit()) {
    ++pictures;
    fields += unit->GetDisplayFieldCount();
  }
  EXPECT_EQ(pictures, 24);
  EXPECT_EQ(fields, 24 / 4 * 10);  // 3 + 2 + 3 + 2 fields per four film frames
  parser->SafeInactivate();
  encoder->SafeInactivate();
}

// A source whose info has no frame size: the parameter's size is coded.
TEST(MpegVideoEncoderStream, ParameterSizeWithoutSourceSize) {
  const std::string yuv = CleanPattern(720, 480, "30000/1001", 30);
  boost::intrusive_ptr<YuyvSource> source(
      new YuyvSource(tv3test::ReadFile(yuv), {720, 480}, /*with_size=*/false));
  source->SafeActivate();
  boost::intrusive_ptr<Param> param(new Param);
  auto encoder = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
  encoder->Connect(source);
  encoder->SetParam(param);
  encoder->SafeActivate();
  std::vector<uint8_t> stream = venctest::Drain(*encoder);
  tv3test::TempDir dir;
  tv3test::WriteFile(dir.File("a.m2v"), stream.data(), stream.size());
  auto keys = venctest::ProbeStream(dir.File("a.m2v"));
  EXPECT_EQ(keys["width"], "720");
  EXPECT_EQ(keys["height"], "480");
}

// ---- failures ----

boost::intrusive_ptr<YuyvSource> ActiveSource(int frames = 8) {
  const std::string yuv = CleanPattern(720, 480, "30000/1001", 30);
  boost::intrusive_ptr<YuyvSource> source(new YuyvSource(tv3test::ReadFile(yuv), {720, 480}));
  source->limit = frames;
  source->SafeActivate();
  return source;
}

qvmpeg::MpegVideoEncoderPtr Encoder(const boost::intrusive_ptr<YuyvSource>& source,
                                    const boost::intrusive_ptr<Param>& param) {
  auto encoder = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
  encoder->Connect(source);
  if (param) encoder->SetParam(param);
  return encoder;
}

TEST(MpegVideoEncoderErrors, MissingModule) {
  try {
    qvmpeg::MpegVideoEncoder::CreateInstance("/nonexistent/xqempeg3.dll");
    FAIL() << "no exception";
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_NE(std::string(e.what()).find("xqempeg3 is not found at /nonexistent/xqempeg3.dll"),
              std::string::npos);
  }
  EXPECT_THROW(qvmpeg::MpegVideoEncoder::CreateInstance(TV3_XQEMPEG_PARTIAL_PATH),
               qverror::ModuleNotAvailableException);
}

TEST(MpegVideoEncoderErrors, ActivationRefusals) {
  auto source = ActiveSource();
  {
    auto encoder = Encoder(source, nullptr);
    try {
      encoder->SafeActivate();
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "[MpegVideoEncoder::Activate] parameter is not set. Maybe SetParam is not "
                   "called?");
    }
  }
  {
    auto encoder = qvmpeg::MpegVideoEncoder::CreateInstance(venctest::CodecPath());
    encoder->SetParam(new Param);
    EXPECT_THROW(encoder->SafeActivate(), std::logic_error);
    EXPECT_FALSE(encoder->IsActive());
  }
  {
    // Several passes over a source that can be read once.
    boost::intrusive_ptr<Param> param(new Param);
    param->vbr_mode = 2;
    auto encoder = Encoder(source, param);
    try {
      encoder->SafeActivate();
      FAIL() << "no exception";
    } catch (const qverror::MultiPassNotSupportedException& e) {
      EXPECT_EQ(e.GetMessage(), "[MpegVideoEncoder::Activate] source does not support multi pass");
    }
  }
  struct Case {
    const char* text;
    void (*set)(Param&);
  } cases[] = {
      {"Unknown profile", [](Param& p) { p.profile_level = 14; }},
      {"Unknown chrom_format", [](Param& p) { p.chroma = 3; }},
      {"Unknown picture structure", [](Param& p) { p.picture_structure = 3; }},
  };
  for (const Case& c : cases) {
    boost::intrusive_ptr<Param> param(new Param);
    c.set(*param);
    auto encoder = Encoder(source, param);
    try {
      encoder->SafeActivate();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// A set-up the codec refuses (a frame rate outside the table codes 0) fails activation with
// the codec's error code and status.
TEST(MpegVideoEncoderErrors, CodecRefusesSetup) {
  auto source = ActiveSource();
  boost::intrusive_ptr<Param> param(new Param);
  param->frame_rate = {15, 1};
  auto encoder = Encoder(source, param);
  try {
    encoder->SafeActivate();
    FAIL() << "no exception";
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_EQ(e.GetParameterName(), "MPEG Video Parameter");
    EXPECT_EQ(e.GetValue(), "N/A");
    EXPECT_EQ(e.GetMessage(),
              "xqempeg3 failed to initialize video encoder with error_code: 2, status_flags: "
              "0x80000000. ");
  }
  EXPECT_FALSE(encoder->IsActive());
}

// A negative thread count is refused by the codec like any other setting it cannot take.
TEST(MpegVideoEncoderErrors, NegativeThreadCountRefused) {
  auto source = ActiveSource();
  boost::intrusive_ptr<Param> param(new Param);
  auto encoder = Encoder(source, param);
  encoder->SetThreadCount(-1);
  try {
    encoder->SafeActivate();
    FAIL() << "no exception";
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_NE(e.GetMessage().find("error_code: 2,"), std::string::npos) << e.GetMessage();
  }
  EXPECT_FALSE(encoder->IsActive());
}

// A failing source ends the encode with its own error, never with a short stream that looks
// complete; pulls after it keep raising it.
TEST(MpegVideoEncoderErrors, SupplyFailureEndsTheEncode) {
  auto source = ActiveSource(30);
  source->throw_at = 10;
  boost::intrusive_ptr<Param> param(new Param);
  auto encoder = Encoder(source, param);
  encoder->SafeActivate();
  int units = 0;
  bool raised = false;
  try {
    for (int i = 0; i < 1000; ++i) {
      if (!encoder->NextTypedUnit()) break;
      ++units;
    }
  } catch (const std::runtime_error& e) {
    raised = true;
    EXPECT_STREQ(e.what(), "source broke");
  }
  EXPECT_TRUE(raised);
  EXPECT_LT(units, 12);
  EXPECT_THROW(encoder->NextTypedUnit(), std::runtime_error);
  encoder->SafeInactivate();
}

// A picture smaller than the frame seen at activation is refused with an error, not read past.
TEST(MpegVideoEncoderErrors, SmallerPictureRefused) {
  auto source = ActiveSource(30);
  source->unit_size_ = {352, 240};
  boost::intrusive_ptr<Param> param(new Param);
  auto encoder = Encoder(source, param);
  encoder->SafeActivate();
  EXPECT_THROW(venctest::Drain(*encoder), qverror::InvalidStreamException);
}

// An empty source gives an empty stream, and pulls after the end stay empty; the element can
// be activated again for a second run.
TEST(MpegVideoEncoderStream, EmptySourceAndSecondRun) {
  auto source = ActiveSource(0);
  boost::intrusive_ptr<Param> param(new Param);
  auto encoder = Encoder(source, param);
  encoder->SafeActivate();
  std::vector<uint8_t> first = venctest::Drain(*encoder);
  EXPECT_LE(first.size(), 4u);  // at most the sequence end code
  EXPECT_FALSE(encoder->NextTypedUnit());
  encoder->SafeInactivate();

  source->SafeInactivate();
  source->limit = 5;
  source->SafeActivate();
  encoder->SafeActivate();
  std::vector<uint8_t> second = venctest::Drain(*encoder);
  encoder->SafeInactivate();
  tv3test::TempDir dir;
  tv3test::WriteFile(dir.File("b.m2v"), second.data(), second.size());
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", dir.File("b.m2v")},
               &out);
  EXPECT_EQ(std::atoi(out.c_str()), 5);
}

}  // namespace
