// H.264 sources through the program as a user runs it: interlaced transport streams with AC-3
// and with AAC sound, and a recording split into continuation files, converted into the DVD
// target; damaged pictures are concealed and counted, and a stream with nothing decodable left
// ends the run with the import's own words. From a start point saved in the project the sound
// keeps with the pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e_support.h"
#include "platform/text.h"
#include "setup_page.h"
#include "tv3test/support.h"

namespace {

namespace fs = std::filesystem;

const std::string kDemoProject = std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP";

using e2e::H264Ts;

// Frames counted by decoding, and the stream's duration in seconds.
struct Counted {
  long frames = -1;
  double duration = -1;
  double start = 0;
};

Counted CountVideo(const std::string& path) {
  std::string out;
  Counted c;
  if (tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                   &out) == 0)
    c.frames = std::atol(out.c_str());
  return c;
}

double StreamStart(const std::string& path, const std::string& which) {
  std::string out;
  if (tv3test::Run({"ffprobe", "-v", "error", "-select_streams", which, "-show_entries",
                    "stream=start_time", "-of", "csv=p=0", path},
                   &out) != 0)
    return -1;
  return std::atof(out.c_str());
}

// A flash in the picture and a beep in the sound at the start of every second from 0.5 s on,
// and a dim box that moves 16 pixels a frame so that each picture differs from its neighbours:
// 480i H.264 (or MPEG-2 video) with the given sound.
std::string FlashAndBeep(const std::string& audio, int seconds,
                         const std::string& video = "libx264", const std::string& size = "720x480",
                         int gop = 12) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> args = {
      "-f",
      "lavfi",
      "-i",
      "color=c=0x202020:s=" + size + ":r=30000/1001:d=" + d +
          "[bg];color=c=0x404040:s=80x80:r=30000/1001:d=" + d +
          "[box];[bg][box]overlay=x='mod(t*480,640)':y=200" +
          ",drawbox=c=white:t=fill:enable='lt(mod(t-0.5,1),0.03)'[out0]",
      "-f",
      "lavfi",
      "-i",
      "aevalsrc='0.03*sin(2*PI*440*t)+0.8*sin(2*PI*1000*t)*lt(mod(t-0.5,1),0.1)':s=48000:d=" + d,
      "-threads",
      "1",
      "-c:v",
      video,
      "-bf",
      "2",
      "-g",
      std::to_string(gop),
      "-pix_fmt",
      "yuv420p",
      "-flags",
      "+ildct+ilme",
      "-aspect",
      "4:3"};
  if (video == "libx264")
    args.insert(args.end(), {"-preset", "veryfast", "-x264opts", "tff=1"});
  else
    args.insert(args.end(), {"-b:v", "8M", "-top", "1"});
  if (audio == "s302m")  // one sound frame a picture, as the broadcast form has it
    args.insert(args.end(), {"-af", "asetnsamples=n=1602:p=1", "-c:a", "s302m", "-strict", "-2",
                             "-sample_fmt", "s32", "-ac", "2", "-f", "mpegts"});
  else
    args.insert(args.end(), {"-c:a", audio, "-ac", "2", "-b:a", "192k", "-f", "mpegts"});
  const std::string name = "e2e_sync_dimbox_" + video + "_" + audio + "_" + d + "s" +
                           (size == "720x480" ? "" : "_" + size) +
                           (gop == 12 ? "" : "_g" + std::to_string(gop)) + ".ts";
  return tv3test::EnsureMedia(name, args);
}

// The times (s) at which a measure of ffprobe's frames rises above the threshold.
std::vector<double> Onsets(const std::string& graph, const std::string& tag, double threshold) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
                "frame=pts_time:frame_tags=" + tag, "-of", "csv=p=0"},
               &out);
  std::vector<double> onsets;
  bool above = false;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(at, nl - at);
    at = nl + 1;
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string v = line.substr(comma + 1);
    const bool now = v != "-inf" && std::atof(v.c_str()) > threshold;
    if (now && !above) onsets.push_back(std::atof(line.c_str()));
    above = now;
  }
  return onsets;
}

std::vector<double> Flashes(const std::string& path) {
  return Onsets("movie=" + path + ",signalstats", "lavfi.signalstats.YAVG", 128);
}

std::vector<double> Beeps(const std::string& path) {
  return Onsets("amovie=" + path + ",asetnsamples=n=48,astats=metadata=1:reset=1",
                "lavfi.astats.Overall.Peak_level", -20);
}

class H264Job : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_H264_MODULE
    GTEST_SKIP() << "the H.264 import is not built";
#endif
  }
  int RunJob(const std::string& source, std::string* err = nullptr) {
#ifdef E2E_PROGRAM
    std::string out, own;
    return tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log_, "/Targetdir:" + dir_.File("out"),
                         "/Start", "/Closeapp", kDemoProject, source},
                        &out, err ? err : &own);
#else
    (void)source, (void)err;
    return -1;
#endif
  }
  // The set made from the source: as many pictures, as long, the sound in step.
  void ExpectFaithfulSet(const std::string& source, long source_frames) {
    ASSERT_EQ(RunJob(source), 0) << e2e::ReadText(log_);
    const std::string log = e2e::ReadText(log_);
    EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u) << log;
    const std::string vob = vobs[0];
    EXPECT_EQ(e2e::PackProblem(vob), "");
    EXPECT_EQ(CountVideo(vob).frames, source_frames);
    const double frame = 1001.0 / 30000;
    const double video_len = tv3test::StreamEndByHeaders(vob, "v:0") - StreamStart(vob, "v:0");
    EXPECT_NEAR(video_len, source_frames * frame, frame / 2);
    const double audio_len = tv3test::StreamEndByHeaders(vob, "a:0") - StreamStart(vob, "a:0");
    EXPECT_NEAR(StreamStart(vob, "a:0"), StreamStart(vob, "v:0"), frame);
    EXPECT_NEAR(audio_len, video_len, frame + 0.04);
  }
  std::string log_ = dir_.File("h264.log");
};

TEST_F(H264Job, InterlacedStreamWithAc3Sound) {
  const std::string ts = H264Ts("e2e_h264_ntsc_ac3.ts", "ac3", 2);
  ASSERT_FALSE(ts.empty());
  ExpectFaithfulSet(ts, CountVideo(ts).frames);
}

TEST_F(H264Job, InterlacedStreamWithAacSound) {
  const std::string ts = H264Ts("e2e_h264_ntsc_aac.ts", "aac", 2);
  ASSERT_FALSE(ts.empty());
  ExpectFaithfulSet(ts, CountVideo(ts).frames);
}

// A capture whose sound starts well before its first picture (it began inside a group of
// pictures), and one whose sound starts after it: the sound before that picture is let go and
// a late start is preceded by silence, so the click stays on its white picture and the set's
// sound is as long as its pictures.
TEST_F(H264Job, SoundThatStartsApartFromThePicturesKeepsItsPlace) {
  const double frame = 1001.0 / 30000;
  for (double lead : {1.5, -0.5}) {  // seconds the sound starts before the pictures
    SCOPED_TRACE(lead);
    const int click = static_cast<int>(std::lround((1.001 + lead) * 48000));
    const std::string tone = "if(eq(n\\," + std::to_string(click) + ")\\,0.9\\,0)";
    const std::string offset = lead > 0 ? "1.5" : "0.5";
    std::vector<std::string> args;
    if (lead < 0) args = {"-itsoffset", offset};
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "aevalsrc=" + tone + "|" + tone + ":s=48000:d=" + std::to_string(3 + lead)});
    if (lead > 0) args.insert(args.end(), {"-itsoffset", offset});
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "testsrc2=size=720x480:rate=30000/1001:duration=3,drawbox=c=white:t=fill:"
                 "enable=eq(n\\,30)",
                 "-map", "1:v", "-map", "0:a", "-c:v", "libx264", "-preset", "veryfast", "-g", "30",
                 "-c:a", "mp2", "-f", "mpegts"});
    const std::string ts = tv3test::EnsureMedia(
        std::string("e2e_h264_sound_") + (lead > 0 ? "leads" : "trails") + ".ts", args);
    ASSERT_FALSE(ts.empty());
    std::filesystem::remove_all(dir_.File("out"));
    ASSERT_EQ(RunJob(ts), 0) << e2e::ReadText(log_);
    const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u) << e2e::ReadText(log_);
    std::string pictures, sound;
    tv3test::Run({"ffmpeg", "-v", "error", "-i", vobs[0], "-map", "0:v", "-vf",
                  "scale=32:24,format=gray", "-f", "rawvideo", "-"},
                 &pictures);
    long white = -1;
    for (size_t f = 0; (f + 1) * 768 <= pictures.size() && white < 0; ++f) {
      long sum = 0;
      for (size_t i = 0; i < 768; ++i) sum += uint8_t(pictures[f * 768 + i]);
      if (sum > 200 * 768) white = long(f);
    }
    EXPECT_EQ(white, 30);
    tv3test::Run({"ffmpeg", "-v", "error", "-i", vobs[0], "-map", "0:a", "-ac", "1", "-ar", "48000",
                  "-f", "s16le", "-"},
                 &sound);
    double clicked = -1;
    for (size_t i = 0; i + 2 <= sound.size() && clicked < 0; i += 2) {
      int16_t v;
      std::memcpy(&v, sound.data() + i, 2);
      if (std::abs(v) > 10000) clicked = double(i / 2) / 48000;
    }
    EXPECT_NEAR(clicked, white * frame, 0.004);
    EXPECT_NEAR(double(sound.size() / 2) / 48000, double(pictures.size() / 768) * frame, 0.04);
  }
}

TEST_F(H264Job, SplitRecordingConvertsAsOne) {
  const std::string ts = H264Ts("e2e_h264_ntsc_split.ts", "ac3", 3);
  ASSERT_FALSE(ts.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(ts);
  const size_t cut = (bytes.size() / 2) / 188 * 188;
  const std::string first = dir_.File("clip.ts");
  ASSERT_TRUE(tv3test::WriteFile(first, bytes.data(), cut));
  ASSERT_TRUE(tv3test::WriteFile(dir_.File("clip+001.ts"), bytes.data() + cut, bytes.size() - cut));
  ExpectFaithfulSet(first, CountVideo(ts).frames);
}

// 1080i whose two fields differ (even lines bright, odd lines dark) into the DVD set: each
// field is reduced from its own lines, as the decoder wrote them, so the set's pictures still
// alternate line by line between the two.
TEST_F(H264Job, HdInterlacedPicturesKeepTheirFieldsApart) {
  const std::string ts = tv3test::EnsureMedia(
      "e2e_h264_1080i_fields_aac.ts",
      {"-f",
       "lavfi",
       "-i",
       "color=c=gray:s=1920x1080:r=30000/1001:d=1,format=gray,geq=lum='if(mod(Y,2),60,200)'",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=1000:sample_rate=48000:duration=1",
       "-c:a",
       "aac",
       "-ac",
       "2",
       "-threads",
       "1",
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-crf",
       "12",
       "-bf",
       "2",
       "-g",
       "12",
       "-pix_fmt",
       "yuv420p",
       "-flags",
       "+ildct+ilme",
       "-x264opts",
       "tff=1",
       "-f",
       "mpegts"});
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(RunJob(ts), 0) << e2e::ReadText(log_);
  const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u) << e2e::ReadText(log_);
  std::string gray;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", vobs[0], "-vf", "select=eq(n\\,15)",
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                         &gray),
            0);
  ASSERT_EQ(gray.size(), 720u * 480u);
  const auto row = [&](int y) {
    double sum = 0;
    for (int x = 16; x < 704; ++x) sum += uint8_t(gray[size_t(y) * 720 + x]);
    return sum / 688;
  };
  // 16:9 in 4:3: the picture on lines 60 to 419. Whichever field the set shows first, every
  // line of the picture's inside keeps its own field's value.
  const double even = row(100), odd = row(101);
  EXPECT_GT(std::abs(even - odd), 100) << even << " " << odd;
  for (int y = 64; y < 416; y += 2) {
    ASSERT_NEAR(row(y), even, 8) << y;
    ASSERT_NEAR(row(y + 1), odd, 8) << y + 1;
  }
}

// A 1080i capture with 20 picture packets scattered through it replaced by noise: the damaged
// pictures are concealed, every picture is there, and the log says how many were damaged.
TEST_F(H264Job, DamagedCaptureConvertsWithAWarning) {
  const std::string ts = H264Ts("e2e_h264_1080i_ac3.ts", "ac3", 2, "1920x1080");
  ASSERT_FALSE(ts.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(ts);
  // Payload-only picture packets that open no PES packet: slice data, not headers.
  std::vector<size_t> inner;
  for (size_t p = 0; p + 188 <= bytes.size(); p += 188)
    if ((((bytes[p + 1] & 0x1F) << 8) | bytes[p + 2]) == 0x100 && !(bytes[p + 1] & 0x40) &&
        (bytes[p + 3] & 0x30) == 0x10)
      inner.push_back(p);
  ASSERT_GT(inner.size(), 400u);
  for (int i = 0; i < 20; ++i) {
    const size_t p = inner[inner.size() / 10 + i * (inner.size() * 8 / 10 / 20)];
    for (size_t j = 4; j < 188; ++j) bytes[p + j] = uint8_t((p * 7 + j * 131) & 0xFF);
  }
  const std::string damaged = dir_.File("capture.ts");
  ASSERT_TRUE(tv3test::WriteFile(damaged, bytes.data(), bytes.size()));
  std::string err;
  ASSERT_EQ(RunJob(damaged, &err), 0) << e2e::ReadText(log_);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  // The decoder library's own complaints stay off the program's standard error.
  EXPECT_EQ(err.find("h264"), std::string::npos) << err;
  // How many of the damaged packets' pictures the decoder flags depends on its frame threads.
  int count = 0;
  const size_t said = log.find(" damaged pictures were concealed, the first at ");
  if (said != std::string::npos) {
    const size_t from = log.find_last_not_of("0123456789", said - 1);
    count = std::atoi(log.c_str() + from + 1);
  } else if (log.find("1 damaged picture was concealed, at ") != std::string::npos) {
    count = 1;
  }
  ASSERT_NE(count, 0) << log;
  EXPECT_GE(count, 1) << log;
  // A damaged packet spoils its own picture, and at times the next one that leans on it.
  EXPECT_LE(count, 40) << log;
  const auto vobs = e2e::FindFiles(dir_.File("out"), "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u) << log;
  EXPECT_EQ(CountVideo(vobs[0]).frames, CountVideo(ts).frames);
}

// Picture packets replaced by noise from the first picture on, and from the middle on: with
// nothing decodable left the run fails in the import's words (the sound would run on alone).
TEST_F(H264Job, DamagedStreamEndsWithTheImportsText) {
  const std::string ts = H264Ts("e2e_h264_ntsc_ac3.ts", "ac3", 2);
  ASSERT_FALSE(ts.empty());
  const std::vector<uint8_t> clean = tv3test::ReadFile(ts);
  auto is_video = [&clean](size_t p) {
    return (((clean[p + 1] & 0x1F) << 8) | clean[p + 2]) == 0x100;
  };
  int video_packets = 0;
  for (size_t p = 0; p + 188 <= clean.size(); p += 188) video_packets += is_video(p);
  struct Case {
    const char* name;
    int from;  // first damaged picture packet
    const char* words;
  };
  const Case cases[] = {{"from the start", 40, "error decoding start of h264 stream"},
                        {"from the middle", video_packets / 2, "error decoding h264 stream"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    int seen = 0;
    for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
      if (!is_video(p) || ++seen < c.from) continue;
      for (size_t i = 8; i < 188; ++i) bytes[p + i] = uint8_t((p * 7 + i * 131) & 0xFF);
    }
    const std::string damaged = dir_.File("damaged.ts");
    ASSERT_TRUE(tv3test::WriteFile(damaged, bytes.data(), bytes.size()));
    fs::remove(log_);
    EXPECT_NE(RunJob(damaged), 0);
    const std::string log = e2e::ReadText(log_);
    EXPECT_NE(log.find(c.words), std::string::npos) << log;
  }
}

// A source whose path is longer than the import's field, in a folder of two-byte characters:
// the log names the file in whole characters, even where the message is cut to its field.
TEST_F(H264Job, OverlongNameIsCutOnACharacter) {
  std::string folder = dir_.File("");
  for (int i = 0; i < 3; ++i) {
    folder += "/";
    for (int j = 0; j < 40; ++j) folder += "\xc3\xa9";  // é
    fs::create_directory(folder);
  }
  const std::string source = folder + "/clip.ts";
  ASSERT_GT(source.size(), 260u);
  std::vector<uint8_t> noise(188 * 50);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 131 + 7);
  ASSERT_TRUE(tv3test::WriteFile(source, noise.data(), noise.size()));
  EXPECT_NE(RunJob(source), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("File name: "), std::string::npos) << log;
  EXPECT_TRUE(platform::text::Utf8ToUtf16(log).has_value()) << log;
}

constexpr double kFrame = 1001.0 / 30000;

// The luma PSNR (dB) of the first picture of `output` against ffmpeg's decode of picture `n`
// of `source`, brought to the output's size. The top and bottom 8 lines are left out: the
// H.264 route's pictures come with a black first line, which on a flash alone costs 17 dB.
double FirstPicturePsnr(const std::string& output, const std::string& source, long n) {
  std::string err;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-i", output, "-i", source, "-filter_complex",
                    "[0:v]trim=end_frame=1,setpts=PTS-STARTPTS,format=yuv420p,"
                    "crop=720:464:0:8[o];[1:v]select='eq(n\\," +
                        std::to_string(n) +
                        ")',setpts=PTS-STARTPTS,scale=720:480,format=yuv420p,crop=720:464:0:8[r];"
                        "[o][r]psnr",
                    "-f", "null", "-"},
                   nullptr, &err) != 0)
    return 0;
  const size_t found = err.rfind("PSNR y:");
  return found == std::string::npos ? 0 : std::strtod(err.c_str() + found + 7, nullptr);
}

// A source picture shows the flash when it starts within 30 ms of a second's half.
bool IsFlash(long n) {
  const double t = n * kFrame - 0.5;
  return t >= 0 && t - std::floor(t) < 0.03 - 1e-9;
}

// Where the moving box of the first picture of `output` starts (source pixels across the
// source's width `width`), read from its middle row; -1 when no box shows (a flash).
double FirstPictureBox(const std::string& output, int width, int height) {
  const int row = 240;
  std::string bytes;
  if (tv3test::Run(
          {"ffmpeg", "-nostdin", "-v", "error", "-i", output, "-vf",
           "trim=end_frame=1,scale=" + std::to_string(width) + ":" + std::to_string(height) +
               ",crop=" + std::to_string(width) + ":1:0:" + std::to_string(row) + ",format=gray",
           "-f", "rawvideo", "-"},
          &bytes) != 0 ||
      bytes.size() < size_t(width))
    return -1;
  // Background 0x20, box 0x40: the box starts where the row first rises past halfway.
  for (int x = 0; x < width; ++x)
    if (uint8_t(bytes[x]) >= 0x30) return x;
  return -1;
}

// The distance (s) of each beep from its flash in a program stream converted from `ts` from
// frame `in` on, beyond the source's own (each beep starts on a whole second and a half, its
// flash on the first picture from then on, which at 29.97 lies a millisecond later every
// second), with the first flash exactly where the source has it after the in point; `psnr`,
// when given, the first picture's against the source's picture `in`.
std::vector<double> BeepsFromStart(const std::string& output, const std::string& ts, long in,
                                   double* psnr) {
  if (psnr) *psnr = FirstPicturePsnr(output, ts, in);
  const std::vector<double> flashes = Flashes(output), beeps = Beeps(output);
  EXPECT_GE(flashes.size(), 1u);
  EXPECT_EQ(flashes.size(), beeps.size());
  const double v0 = StreamStart(output, "v:0");
  long first = in;
  while (!IsFlash(first)) ++first;
  if (!flashes.empty()) {
    EXPECT_NEAR(flashes[0] - v0, (first - in) * kFrame, 0.002);
  }
  // On a flash's own picture the conversion starts inside its beep: neither has an onset.
  std::vector<double> offsets;
  for (size_t i = first == in ? 1 : 0; i < flashes.size() && i < beeps.size(); ++i) {
    const double picture = (in + std::lround((flashes[i] - v0) / kFrame)) * kFrame;
    const double beep = std::floor(picture - 0.5) + 0.5;
    offsets.push_back(beeps[i] - flashes[i] - (beep - picture));
  }
  return offsets;
}

// The first pictures and sounds of a conversion of `ts` from each in point: the first picture
// is the source's picture of the in point and each beep comes with its flash.
struct StartCase {
  const char* video;  // the source's picture coding
  const char* size;
  const char* sound;
  std::vector<long> in_frames;  // as the in/out page stores them: a frame's own time
  int seconds = 7;
  int gop = 12;
};

// The program converts a saved project whose source has its in point set, as the in/out page
// stores it, into the DVD target's program stream.
class StartPoint : public e2e::ProgramTest {
 protected:
  // The program stream made from 51 pictures of `ts` from picture `in` on; empty on failure.
  std::string ConvertFrom(const std::string& ts, long in) {
    const std::string project = dir_.File("start.TVP");
    {
      e2e::EngineJob job;
      if (!job.ok()) {
        ADD_FAILURE() << job.why();
        return "";
      }
      CVNTSrcModule* source = nullptr;
      const int added = job->AddSourceFile(ts.c_str(), &source, nullptr, 0);
      if (added != 0) {
        ADD_FAILURE() << job.ErrorText(added);
        return "";
      }
      EXPECT_EQ(source->SetInPoint(in * int64_t{900900}), 0);
      EXPECT_EQ(source->SetOutPoint((in + 51) * int64_t{900900}), 0);
      EXPECT_EQ(job.AddDvdTarget(1), 0);
      EXPECT_EQ(job->SaveProject(project.c_str()), 0);
    }
    const std::string out = dir_.File("out");
    fs::remove_all(out);
    fs::remove(log_);
#ifdef E2E_PROGRAM
    std::string stdout_text, err;
    const int rc = tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log_, "/Targetdir:" + out,
                                 "/Start", "/Closeapp", project},
                                &stdout_text, &err);
#else
    const int rc = -1;
#endif
    const std::string log = e2e::ReadText(log_);
    EXPECT_EQ(rc, 0) << log;
    EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
    const auto files = e2e::FindFiles(out, ".mpg");
    if (files.size() != 1u) {
      ADD_FAILURE() << files.size() << " program streams\n" << log;
      return "";
    }
    return files[0];
  }
  void ExpectStartsTogether(const StartCase& c) {
    const std::string ts = FlashAndBeep(c.sound, c.seconds, c.video, c.size, c.gop);
    ASSERT_FALSE(ts.empty());
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(c.size, "%dx%d", &width, &height), 2);
    for (long in : c.in_frames) {
      SCOPED_TRACE(std::string(c.video) + " " + c.size + " " + c.sound + " from frame " +
                   std::to_string(in));
      const std::string output = ConvertFrom(ts, in);
      ASSERT_FALSE(output.empty());
      double psnr = 0;
      for (double d : BeepsFromStart(output, ts, in, &psnr)) EXPECT_NEAR(d, 0, 0.010);
      EXPECT_GE(psnr, 45.0);
      // The box moves 16.016 source pixels a picture: the one before or after is 16 away.
      if (!IsFlash(in)) {
        EXPECT_NEAR(FirstPictureBox(output, width, height), std::fmod(in * 480 * kFrame, 640), 6.0);
      }
    }
  }
  std::string log_ = dir_.File("start.log");
};

// From an in point the sound and the pictures begin together: the first picture is the
// source's picture of the in point and each beep comes with its flash, whatever the sound.
// Frames 75 and 150 are flashes, 96 a GOP's first picture.
TEST_F(StartPoint, H264SoundAndPicturesStartTogether) {
#ifndef E2E_H264_MODULE
  GTEST_SKIP() << "the H.264 import is not built";
#endif
  for (const char* sound : {"ac3", "aac", "mp2"})
    ExpectStartsTogether({"libx264", "720x480", sound, {75, 90, 96, 150}});
}

// The same where key pictures lie far apart (ffmpeg's default of 250 pictures): from inside
// the first group, from a later group's middle, and from just after its key picture.
TEST_F(StartPoint, H264SoundAndPicturesStartTogetherWithFarApartKeyPictures) {
#ifndef E2E_H264_MODULE
  GTEST_SKIP() << "the H.264 import is not built";
#endif
  ExpectStartsTogether({"libx264", "720x480", "aac", {30, 200, 300}, 14, 250});
  ExpectStartsTogether({"libx264", "720x480", "ac3", {90, 330, 355}, 14, 150});
}

// The same through the MPEG-2 import, whatever the sound, and at 1080i. The sources are of
// variable rate, their first moments far below the rest: the import keeps to their clocks.
TEST_F(StartPoint, MpegTwoSoundAndPicturesStartTogether) {
  for (const char* sound : {"ac3", "aac", "mp2"})
    ExpectStartsTogether({"mpeg2video", "720x480", sound, {75, 90, 96, 150}});
  ExpectStartsTogether({"mpeg2video", "1920x1080", "ac3", {75, 96}});
}

// The same with SMPTE 302M sound, one sound frame a picture.
TEST_F(StartPoint, MpegTwoSoundAndPicturesStartTogetherWithSmpte302mSound) {
  ExpectStartsTogether({"mpeg2video", "720x480", "s302m", {75, 90, 96, 150}});
  ExpectStartsTogether({"mpeg2video", "1920x1080", "s302m", {75, 96}});
}

// The setup page, opened as a person opens it, shows a typed frame's own picture through the
// MPEG-2 import's preview, on a source whose pictures start more than half a frame after its
// sound. (The H.264 import's page keeps the position only and draws no picture.)
TEST_F(StartPoint, TheSetupPageShowsATypedFramesOwnPicture) {
#ifdef E2E_PROGRAM
  using namespace std::chrono_literals;
  const std::string ts = FlashAndBeep("aac", 7, "mpeg2video");
  ASSERT_FALSE(ts.empty());
  tv3test::TempDir home;
  tv3test::ProgramUnderX program({E2E_PROGRAM, ts}, e2e::ProgramEnvironment(home), dir_.path());
  if (!program.ok()) GTEST_SKIP() << program.why();
  tv3test::WindowDump d = e2e::OpenSetupPage(program);
  const tv3test::DumpedWindow* picture = d.Visible(e2e::kPicture);
  const tv3test::DumpedWindow* frame_edit = d.Visible(e2e::kFrameEdit);
  ASSERT_TRUE(picture && frame_edit) << d.Describe() << program.Errors();
  const tv3test::ScreenRect inner = picture->rect;
  e2e::TypeFrame(program, *frame_edit, "90");
  // The box moves 16 pixels a picture: once the page has painted the picture, it is nearer
  // its own than either neighbour.
  const std::string shot = std::string(E2E_BUILD_DIR) + "/start_point_setup_page.png";
  double own = 0, before = 0, after = 0;
  for (int tries = 0; tries < 30; ++tries) {
    std::this_thread::sleep_for(100ms);
    program.Dump();
    if (!program.Snapshot(shot)) continue;
    own = e2e::ShownPicturePsnr(shot, inner, ts, 90);
    before = e2e::ShownPicturePsnr(shot, inner, ts, 89);
    after = e2e::ShownPicturePsnr(shot, inner, ts, 91);
    if (own > before + 3 && own > after + 3) break;
  }
  EXPECT_GT(own, before + 3) << "frame 90 against 89";
  EXPECT_GT(own, after + 3) << "frame 90 against 91";
  program.Stop();
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// The MPEG-2 transport-stream import places AAC, whose decoder hides the first samples it
// gives after each start, where it places AC-3 of the same sound.
TEST_F(StartPoint, MpegTwoImportPlacesAacWhereAc3) {
  const std::string aac = FlashAndBeep("aac", 5, "mpeg2video");
  const std::string ac3 = FlashAndBeep("ac3", 5, "mpeg2video");
  ASSERT_FALSE(aac.empty());
  ASSERT_FALSE(ac3.empty());
  const std::vector<double> a = BeepsFromStart(ConvertFrom(aac, 0), aac, 0, nullptr);
  const std::vector<double> b = BeepsFromStart(ConvertFrom(ac3, 0), ac3, 0, nullptr);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i], b[i], 0.003);
    EXPECT_NEAR(a[i], 0, 0.020);
  }
}

}  // namespace
