// The main job: the program run headless on the shipped project and a broadcast sample, as the
// demo runs it, and the same on a broken source. Also the shipped project itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "e2e_support.h"
#include "platform/registry.h"
#include "tv3test/support.h"

namespace {

namespace reg = platform::registry;

const std::string kDemoProject = std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP";

TEST(DemoProject, HoldsOnlyTheDvdTargetAsAVobSet) {
  if (!e2e::HaveDvd()) GTEST_SKIP() << "the DVD destination module is not built";
  ASSERT_TRUE(std::filesystem::exists(kDemoProject));
  const std::string text = e2e::ReadText(kDemoProject);
  // Nothing of the machine it was made on.
  for (const char* local : {E2E_SOURCE_DIR, "/home/", "/tmp/", "/work/", "build"})
    EXPECT_EQ(text.find(local), std::string::npos) << local;
  tv3test::ScopedRegistry registry;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  const int status = job->OpenProject(kDemoProject.c_str());
  ASSERT_EQ(status, 0) << job.ErrorText(status);
  EXPECT_EQ(job->GetSourceCount(), 0);
  ASSERT_EQ(job->GetTargetCount(), 1);
  CVNTDstModule* target = job->GetTarget(0);
  CVNTPropertyList* list = nullptr;
  ASSERT_EQ(target->GetUpdatedPropertyList(&list), 0);
  int32_t format = -1;
  for (int i = 0; i < list->count; ++i)
    if (list->items[i] && std::string(list->items[i]->GetKey()) == "format")
      list->items[i]->GetLong(&format);
  target->ReleasePropertyList(list);
  EXPECT_EQ(format, 0);  // VOB set
}

class MainJob : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#else
    if (!e2e::HaveDvd() || !e2e::HaveImport())
      GTEST_SKIP() << "the DVD destination or the transport-stream import is not built";
    e2e::PluginFolder();  // the program's engine reads the same folder
    if (const char* old = getenv("TMPDIR")) old_tmp_ = old, had_tmp_ = true;
    setenv("TMPDIR", dir_.path().c_str(), 1);  // the program's autosave
    ASSERT_TRUE(reg::SetString(reg::Root::LocalMachine, "SOFTWARE\\Veltrane\\Transvue 3\\Common",
                               "KernelDLL", E2E_ENGINE));
#endif
  }
  void TearDown() override {
    if (had_tmp_)
      setenv("TMPDIR", old_tmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // The demo's command on one source; the program's exit status.
  int RunJob(const std::string& source) {
#ifdef E2E_PROGRAM
    std::string out, err;
    const int rc = tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log_, "/Targetdir:" + target_,
                                 "/Start", "/Closeapp", kDemoProject, source},
                                &out, &err);
    if (rc != 0) std::cout << "program output: " << out << err;
    return rc;
#else
    (void)source;
    return -1;
#endif
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  std::string log_ = dir_.File("demo.log");
  std::string target_ = dir_.path();
  std::string old_tmp_;
  bool had_tmp_ = false;
};

TEST_F(MainJob, ConvertsTheSampleIntoAVobSet) {
  const std::string media = e2e::Ts302m(3);
  ASSERT_FALSE(media.empty());
  EXPECT_EQ(RunJob(media), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_EQ(log.rfind("Starting Veltrane Transvue 3 ", 0), 0u) << log;
  EXPECT_NE(log.find("Converting: "), std::string::npos) << log;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const auto vobs = e2e::FindFiles(target_, "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u) << log;
  EXPECT_EQ(e2e::PackProblem(vobs[0]), "");
  const auto streams = e2e::Probe(vobs[0]);
  const e2e::ProbedStream* v = e2e::FirstOf(streams, "video");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->at("codec_name"), "mpeg2video");
  EXPECT_EQ(v->at("width"), "720");
  EXPECT_EQ(v->at("height"), "480");
  EXPECT_EQ(v->at("field_order"), "tt");
  const e2e::ProbedStream* a = e2e::FirstOf(streams, "audio");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->at("sample_rate"), "48000");
}

// The same command on a source the engine cannot convert: the engine's own text reaches the
// log and the program ends with a failure status.
TEST_F(MainJob, BrokenSourceLogsTheEnginesTextAndFails) {
  const std::string media = e2e::Ts302m(3);
  ASSERT_FALSE(media.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(media);
  // The head keeps the stream recognisable; everything after it is noise.
  uint32_t x = 12345;
  for (size_t i = 64 * 188; i < bytes.size(); ++i)
    bytes[i] = uint8_t((x = x * 1103515245 + 12345) >> 16);
  const std::string broken = dir_.File("broken.ts");
  ASSERT_TRUE(tv3test::WriteFile(broken, bytes.data(), bytes.size()));
  // The engine's own words for this file, asked in process.
  std::string engine_text;
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* src = nullptr;
    const int status = job->AddSourceFile(broken.c_str(), &src, nullptr, 0);
    ASSERT_NE(status, 0);
    engine_text = job.ErrorText(status);
    ASSERT_FALSE(engine_text.empty());
  }
  EXPECT_NE(RunJob(broken), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("Error: " + engine_text), std::string::npos) << log;
  EXPECT_EQ(log.find("Conversion Finished"), std::string::npos) << log;
}

}  // namespace

namespace {

// Files the import must read past or around, converted by the demo's command: padding, junk
// before the first packet, a damaged SMPTE 302M header, a hole in one of two combined 302M
// streams, three programs, AC-3 sound. Each converts without an error, its pictures and sound
// as long as the content, the sound as loud as ffmpeg's decode of the source.
std::vector<std::string> SourceArgs(int programs, const std::string& audio_filter,
                                    const std::vector<std::string>& audio_codec, int streams = 1) {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:duration=3",
      "-f", "lavfi", "-i", "aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=3"};
  for (int p = 0; p < programs; ++p) {
    args.insert(args.end(), {"-map", "0:v"});
    for (int s = 0; s < streams; ++s) args.insert(args.end(), {"-map", "1:a"});
  }
  args.insert(args.end(), {"-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-b:v", "6M",
                           "-g", "15"});
  if (!audio_filter.empty()) args.insert(args.end(), {"-af", audio_filter});
  args.insert(args.end(), audio_codec.begin(), audio_codec.end());
  if (programs > 1)
    for (int p = 0; p < programs; ++p) {
      std::string spec = "program_num=" + std::to_string(p + 1);
      for (int s = 0; s <= streams; ++s) spec += ":st=" + std::to_string(p * (streams + 1) + s);
      args.insert(args.end(), {"-program", spec});
    }
  args.insert(args.end(), {"-f", "mpegts"});
  return args;
}

const std::vector<std::string> kS302m = {"-c:a", "s302m", "-strict", "-2", "-sample_fmt", "s16"};

// Mono 48 kHz decode of the first audio stream.
std::vector<int16_t> MonoPcm(const std::string& path) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("mono.raw");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                    "48000", "-f", "s16le", out}) != 0)
    return {};
  const std::vector<uint8_t> b = tv3test::ReadFile(out);
  std::vector<int16_t> s(b.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
  return s;
}

int VideoFrames(const std::string& path) {
  std::string out;
  if (tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                   &out) != 0)
    return -1;
  return std::atoi(out.c_str());
}

double Rms(const std::vector<int16_t>& s, size_t from, size_t n) {
  double sum = 0;
  for (size_t i = from; i < from + n && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}

class MainJobSources : public MainJob {};

TEST_F(MainJobSources, ConvertsWhatTheImportReadsPastOrAround) {
  enum Edit { kNone, kPadding, kJunkBefore, kDamagedHeader };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Edit edit;
    double hole_from = 0, hole_to = 0;  // where the second of two streams is silent
  } cases[] = {
      {"damaged 302M header", SourceArgs(1, "asetnsamples=n=1602:p=1", kS302m), kDamagedHeader},
      {"8 MB of zero padding", SourceArgs(1, "asetnsamples=n=1602:p=1", kS302m), kPadding},
      {"junk before the first sync", SourceArgs(1, "asetnsamples=n=1602:p=1", kS302m), kJunkBefore},
      {"three programs", SourceArgs(3, "asetnsamples=n=1602:p=1", kS302m), kNone},
      {"two combined 302M streams, the second with a 2.5 s hole",
       SourceArgs(1, "",
                  {"-filter:a:0", "asetnsamples=n=1602:p=1", "-filter:a:1",
                   "asetnsamples=n=1602:p=1,atrim=0:0.5,asetpts='if(gte(T\\,0.3)\\,PTS+2.5/"
                   "TB\\,PTS)'",
                   "-c:a", "s302m", "-strict", "-2", "-sample_fmt", "s16"},
                  2),
       kNone, 0.3, 2.8},
      {"AC-3 sound", SourceArgs(1, "", {"-c:a", "ac3", "-b:a", "192k"}), kNone},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made =
        tv3test::EnsureMedia("e2e_sources_" + std::to_string(n) + ".ts", c.args);
    ASSERT_FALSE(made.empty());
    std::vector<uint8_t> bytes = tv3test::ReadFile(made);
    if (c.edit == kPadding) bytes.resize(bytes.size() + (8u << 20), 0);
    if (c.edit == kJunkBefore) {
      std::vector<uint8_t> junk(2000);
      uint32_t x = 99;
      for (auto& b : junk) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
      bytes.insert(bytes.begin(), junk.begin(), junk.end());
    }
    if (c.edit == kDamagedHeader) {
      // The 40th audio packet's data header says 0xFFFF bytes.
      int seen = 0;
      for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        uint8_t* p = &bytes[at];
        if (p[0] != 0x47 || !(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != 0x101) continue;
        size_t payload = 4;
        if (p[3] & 0x20) payload += 1 + p[4];
        if (payload + 9 >= 188) continue;
        const size_t aes3 = payload + 9 + p[payload + 8];
        if (aes3 + 4 > 188 || ++seen != 40) continue;
        p[aes3] = p[aes3 + 1] = 0xFF;
        break;
      }
      ASSERT_EQ(seen, 40);
    }
    const std::string source = dir_.File("source" + std::to_string(n++) + ".ts");
    ASSERT_TRUE(tv3test::WriteFile(source, bytes.data(), bytes.size()));
    for (const auto& old : e2e::FindFiles(target_, ".VOB")) std::filesystem::remove(old);

    EXPECT_EQ(RunJob(source), 0);
    const std::string log = e2e::ReadText(log_);
    EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    const auto vobs = e2e::FindFiles(target_, "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u) << log;
    // 3 s at 29.97 frames per second.
    EXPECT_NEAR(VideoFrames(vobs[0]), 90, 2);
    const std::vector<int16_t> out = MonoPcm(vobs[0]), ref = MonoPcm(made);
    EXPECT_NEAR(double(out.size()) / 48000, 3.0, 0.1);
    // Loudness in tenths of a second follows the source's first stream (the damaged packet
    // is 33 ms). Where the second of two equal streams has its hole, the mix of the four
    // channels is about half as loud, and only there: its sound is neither early nor lost.
    const size_t w = 4800;
    for (size_t at = w; at + 2 * w < std::min(out.size(), ref.size()); at += w) {
      const double a = Rms(out, at, w), b = Rms(ref, at, w), t = double(at) / 48000;
      if (t >= c.hole_from && t + 0.1 <= c.hole_to + 1e-9) {
        EXPECT_GT(a, 0.4 * b) << "at " << t << " s";
        EXPECT_LT(a, 0.75 * b) << "at " << t << " s";
      } else {
        EXPECT_NEAR(a, b, 0.25 * b + 300) << "at " << t << " s";
      }
    }
  }
}

}  // namespace
