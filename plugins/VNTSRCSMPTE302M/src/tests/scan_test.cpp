// The stream scan on ffmpeg-made files: programs, PIDs and types as ffprobe reports them.
#include <gtest/gtest.h>

#include <sstream>

#include "ffmpeg_args.h"
#include "tv3test/support.h"
#include "vntsrc302/program_stream.h"

namespace {

using vntsrc302::ProgramStream;

// Scans `file`; a refused file fails the test with the scan's own words.
::testing::AssertionResult Scan(const std::string& file,
                                boost::intrusive_ptr<ProgramStream>* scan) {
  // The whole scan runs in the constructor, which throws when it refuses a file. In that case
  // `*scan` is not assigned, so callers must assert on the result before they use the pointer.
  try {
    *scan = new ProgramStream(nullptr, file);
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
}

// One stream as ffprobe lists it within a program. A stream that belongs to two programs would
// give two entries.
struct Probed {
  int program = 0;
  int pid = 0;
  std::string codec;
};

std::vector<Probed> FfprobePrograms(const std::string& file) {
  std::string out;
  // The compact writer puts a section on a line of its own with fields parted by bars, which is
  // what the parsing below expects. If ffprobe gives no output the result is empty, and the
  // callers assert on its size.
  tv3test::Run({"ffprobe", "-v", "error", "-show_entries",
                "program=program_num:program_stream=id,codec_name", "-of", "compact", file},
               &out);
  auto field = [](const std::string& line, const std::string& key) -> std::string {
    // The leading bar keeps a short key such as "id" from matching the end of a longer one. The
    // value starts two characters past the key's length, for the bar and the equals sign: in
    // "|id=0x100" found at 0, that is index 4.
    const size_t at = line.find("|" + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    // For the last field no bar follows; find then gives npos, and the large length left after the
    // subtraction makes substr take the rest of the line.
    return line.substr(from, line.find('|', from) - from);
  };
  std::vector<Probed> v;
  std::istringstream in(out);
  std::string line;
  int program = -1;
  while (std::getline(in, line)) {
    const std::string number = field(line, "program_num");
    // The program number is kept for the lines that follow, since a stream's own line need not
    // repeat it.
    if (!number.empty()) program = std::stoi(number);
    const std::string codec = field(line, "codec_name"), id = field(line, "id");
    // Skips lines before the first program and lines that lack a codec or an id, so stoi below
    // never gets an empty string.
    if (program < 0 || codec.empty() || id.empty()) continue;
    // Base 16 accepts the 0x prefix, so "0x100" becomes PID 256.
    v.push_back({program, std::stoi(id, nullptr, 16), codec});
  }
  return v;
}

// The expected program number and PIDs come from ffprobe, not from constants, so the test holds
// whatever numbers the muxer picks. The sound is cut into blocks of 1920 samples, 40 ms at 48 kHz,
// which is one picture at 25 a second.
TEST(ImportScan, TransportStreamProgramsPidsAndTypes) {
  const std::string ts = tv3test::EnsureMedia(
      "import_scan_302m.ts",
      {"-f",          "lavfi",
       "-i",          "testsrc=size=176x144:rate=25",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000",
       "-t",          "2",
       "-map",        "0:v",
       "-map",        "1:a",
       "-c:v",        "mpeg2video",
       "-af",         "asetnsamples=n=1920:p=1",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s16",
       "-f",          "mpegts"});
  ASSERT_FALSE(ts.empty());
  boost::intrusive_ptr<ProgramStream> scan;
  ASSERT_TRUE(Scan(ts, &scan));
  EXPECT_EQ(scan->GetStreamKind(), 2);
  const auto probed = FfprobePrograms(ts);
  ASSERT_FALSE(probed.empty());
  const auto numbers = scan->GetProgramNumbers();
  ASSERT_EQ(numbers.size(), 1u);
  EXPECT_EQ(numbers[0], probed[0].program);
  for (const Probed& p : probed) {
    if (p.codec == "mpeg2video") {
      // The CID joins the PID with the PES stream id: 0xE0 is the first video stream, and 0xBD
      // below is private stream 1, which carries SMPTE 302M in a transport stream.
      EXPECT_EQ(scan->GetVideoStreamCID(numbers[0], 0), qvmpeg::CID(p.pid, 0xE0, 0));
    } else if (p.codec == "s302m") {
      EXPECT_EQ(scan->GetAudioStreamCID(numbers[0], 0), qvmpeg::CID(p.pid, 0xBD, 0));
      EXPECT_EQ(scan->GetAudioTypeByPid(numbers[0], p.pid), vntsrc302::kAudioTs302m);
    }
  }
  auto pcm = scan->GetAudioPcmInfo(numbers[0], scan->GetAudioStreamCID(numbers[0], 0));
  // The two expressions of aevalsrc make the two channels, and s16 makes the 16 bits checked here.
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->GetChannels(), 2);
  EXPECT_EQ(pcm->GetBitsPerSample(), 16);
  auto info = scan->GetVideoInfo(numbers[0], scan->GetVideoStreamCID(numbers[0], 0));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetFrameSize().width, 176);
  // The duration is in 27 MHz ticks. The tolerance of 0.1 s is 2.5 pictures, room for sound and
  // pictures that don't end at the same instant.
  EXPECT_NEAR(double(scan->duration) / 27000000, 2.0, 0.1);
  EXPECT_EQ(scan->GetTimingMode(), 0);
}

// The rows feed bare numbers to the rule. A first duration of 100 against 300 gives way to the
// longer one and sets mode 1, while 200 against 300 is kept with mode 0. All zeros give mode 2,
// and 0 against 50 sets mode 1 although the duration stays 0.
TEST(ImportScan, DurationRulesAndArchiveNames) {
  struct Case {
    int64_t d0, d1, d2;
    int32_t mode_in, duration_s, mode_out;
  } cases[] = {{100, 300, 300, 0, 300, 1},
               {200, 300, 300, 0, 200, 0},
               {0, 0, 0, 0, 0, 2},
               {0, 50, 50, 0, 0, 1}};
  for (const Case& c : cases) {
    int64_t d = 0, av = 0, br = 0;
    int32_t mode = c.mode_in;
    ProgramStream::ChooseDurations(c.d0, c.d1, c.d2, &d, &av, &br, &mode);
    EXPECT_EQ(d, c.duration_s);
    EXPECT_EQ(mode, c.mode_out);
  }
  // The extension is matched without regard to case, but a name that is nothing except the
  // extension is refused.
  EXPECT_TRUE(ProgramStream::IsServerArchiveName("clip.SAF"));
  EXPECT_FALSE(ProgramStream::IsServerArchiveName(".saf"));
  EXPECT_FALSE(ProgramStream::IsServerArchiveName("clip.ts"));
}

}  // namespace

namespace {

TEST(ImportScan, StreamsWithHolesOpen) {
  // The asetpts filter adds 2.5 s to sound from 1 s on, leaving a hole from 1 s to 3.5 s; dividing
  // by TB turns the seconds into time base units. The commas are escaped because a bare one would
  // end the filter in ffmpeg's syntax.
  const std::string ts = tv3test::EnsureMedia(
      "import_scan_holes2.ts",
      importtest::VideoSmpte302mTsArgs(
          "testsrc=size=176x144:rate=25:duration=5",
          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=4", {"-c:v", "mpeg2video"},
          16, "asetpts='if(gte(T\\,1)\\,PTS+2.5/TB\\,PTS)'"));
  ASSERT_FALSE(ts.empty());
  try {
    boost::intrusive_ptr<ProgramStream> scan(new ProgramStream(nullptr, ts));
    // at(0) throws when the scan found no program, so that case also ends in the handler below and
    // fails with a message.
    EXPECT_EQ(scan->GetAudioStreamCount(scan->GetProgramNumbers().at(0)), 1);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

}  // namespace

namespace {

// Interlaced 29.97 video gets the caption probes; a stream without captions has none.
TEST(ImportScan, CaptionProbesOnInterlacedNtsc) {
  // The ilme and ildct flags make ffmpeg code the pictures as interlaced, and -top 1 puts the top
  // field first.
  const std::string ts = tv3test::EnsureMedia(
      "import_scan_2997i.ts",
      {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=30000/1001:duration=1", "-c:v", "mpeg2video",
       "-flags", "+ilme+ildct", "-top", "1", "-f", "mpegts"});
  ASSERT_FALSE(ts.empty());
  boost::intrusive_ptr<ProgramStream> scan;
  ASSERT_TRUE(Scan(ts, &scan));
  const uint16_t p = scan->GetProgramNumbers().at(0);
  const qvmpeg::CID v = scan->GetVideoStreamCID(p, 0);
  ASSERT_TRUE(scan->GetVideoInfo(p, v));
  EXPECT_EQ(scan->GetVideoInfo(p, v)->GetFrameMode(), 2);
  EXPECT_FALSE(scan->HasVobCaptions(p, v));
  EXPECT_FALSE(scan->HasCcDataCaptions(p, v));
  // Plain interlaced video has no repeated fields, so it must not be taken for film and its rate
  // has to stay 30000/1001, not drop to 24000/1001.
  EXPECT_FALSE(scan->IsPulldown(p, v));
  EXPECT_EQ(scan->GetVideoFrameRate(p, v), qvvideo::Rational(30000, 1001));
}

}  // namespace

namespace {

// Two programs: each program's streams and types, as ffprobe lists them.
TEST(ImportScan, TwoProgramsAsFfprobeListsThem) {
  // The picture is mapped twice so that each program gets a video stream of its own. The st
  // numbers count output streams in map order: 0 and 1 are picture and 302M sound, 2 and 3 picture
  // and AC-3.
  const std::string ts =
      tv3test::EnsureMedia("import_scan_two_programs.ts",
                           {"-f",
                            "lavfi",
                            "-i",
                            "testsrc=size=176x144:rate=25:duration=1",
                            "-f",
                            "lavfi",
                            "-i",
                            "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=1",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=d=1",
                            "-map",
                            "0:v",
                            "-map",
                            "1:a",
                            "-map",
                            "0:v",
                            "-map",
                            "2:a",
                            "-c:v",
                            "mpeg2video",
                            "-c:a:0",
                            "s302m",
                            "-strict",
                            "-2",
                            "-sample_fmt:a:0",
                            "s16",
                            "-af:a:0",
                            "asetnsamples=n=1920:p=1",
                            "-c:a:1",
                            "ac3",
                            "-program",
                            "program_num=1:st=0:st=1",
                            "-program",
                            "program_num=2:st=2:st=3",
                            "-f",
                            "mpegts"});
  ASSERT_FALSE(ts.empty());
  boost::intrusive_ptr<ProgramStream> scan;
  ASSERT_TRUE(Scan(ts, &scan));
  const auto probed = FfprobePrograms(ts);
  // Two programs with two streams each; a smaller count would let the loop below pass without
  // checking every kind.
  ASSERT_EQ(probed.size(), 4u);
  EXPECT_EQ(scan->GetProgramNumbers(), (std::vector<uint16_t>{1, 2}));
  for (const Probed& p : probed) {
    SCOPED_TRACE(p.codec);
    const uint16_t n = uint16_t(p.program);
    if (p.codec == "mpeg2video") {
      EXPECT_EQ(scan->GetVideoStreamCID(n, 0), qvmpeg::CID(uint16_t(p.pid), 0xE0, 0));
    } else if (p.codec == "s302m") {
      EXPECT_EQ(scan->GetAudioTypeByPid(n, uint16_t(p.pid)), vntsrc302::kAudioTs302m);
    } else if (p.codec == "ac3") {
      EXPECT_EQ(scan->GetAudioTypeByPid(n, uint16_t(p.pid)), vntsrc302::kAudioAc3);
      // AC-3 shares stream id 0xBD with 302M, but its CID has 0x80 as the third part where 302M
      // has 0.
      EXPECT_EQ(scan->GetAudioStreamCID(n, 0), qvmpeg::CID(uint16_t(p.pid), 0xBD, 0x80));
    }
    // Runs once per listed stream, so both programs are covered, and a stream credited to the
    // wrong program would upset the sum of 2.
    EXPECT_EQ(scan->GetVideoStreamCount(n) + scan->GetAudioStreamCount(n), 2);
  }
}

}  // namespace
