// The host export modules end to end: the test host loads each module as the host editor
// would, the module runs the real main program for the settings (through a stand-in "DestDir"
// whose Transvue3 adds the user's answers: no user, queue the job) and pushes the host's
// timeline through the engine into the DVD target's program stream.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include "e2e_support.h"
#include "hostexport/compile.h"
#include "platform/registry.h"
#include "test_host.h"
#include "tv3test/support.h"

namespace {

constexpr int kProgramStream = 1;

uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string Text(const std::vector<uint8_t>& b, size_t at, size_t size) {
  if (at >= b.size()) return "";
  const char* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, strnlen(p, std::min(size, b.size() - at)));
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class HostExport : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
#if !defined(TVEX_STD_MODULE) || !defined(E2E_PROGRAM)
    GTEST_SKIP() << "the export modules are not built";
#endif
    if (!e2e::HaveDvd()) GTEST_SKIP() << "the DVD target is not built";
  }

  // The settings the operator "chose": the DVD target as a program stream with LPCM sound,
  // writing into out.
  std::string Project(const std::string& out) {
    const std::string path = dir_.File("settings.TVP");
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    EXPECT_EQ(job->SetDefaultTargetDir(out.c_str()), 0);
    CVNTDstModule* target = nullptr;
    EXPECT_EQ(job.AddDvdTarget(kProgramStream, &target), 0);
    if (target) {
      EXPECT_EQ(job.SetTargetValue(target, "audio_type", 1), 0);
      EXPECT_EQ(job.SetTargetValue(target, "pcm_channels", 2), 0);
    }
    EXPECT_EQ(job->SaveProject(path.c_str()), 0);
    return path;
  }

  // DestDir: a Transvue3 that notes its arguments and the shared block it was given, runs the
  // real program with the answers added, and notes the block it leaves; and the launcher.
  std::string DestDir(const std::string& project, const std::string& out) {
#ifdef E2E_PROGRAM
    const std::string program = E2E_PROGRAM;
#else
    const std::string program;
#endif
    const std::string dest = dir_.File("dest");
    std::filesystem::create_directories(dest);
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \"" +
        dir_.File("args.txt") +
        "\"\n"
        "for a; do case \"$a\" in /ParamExMMF:*) n=\"${a#/ParamExMMF:}\";; esac; done\n"
        "obj=\"/dev/shm/tv3-$(id -u)-$n\"\n"
        "cp \"$obj\" \"" +
        dir_.File("sent.bin") +
        "\"\n"
        "\"" +
        program + "\" /Nouser /Queue \"" + project + "\" \"/Targetdir:" + out +
        "\" \"$@\"\nrc=$?\n"
        "cp \"$obj\" \"" +
        dir_.File("back.bin") +
        "\"\n"
        "exit $rc\n";
    const std::string wrapper = dest + "/Transvue3";
    EXPECT_TRUE(tv3test::WriteFile(wrapper, script.data(), script.size()));
    chmod(wrapper.c_str(), 0755);
#ifdef TVEX_WIZARD_LAUNCHER
    std::filesystem::copy_file(TVEX_WIZARD_LAUNCHER, dest + "/Transvue3Wizard",
                               std::filesystem::copy_options::overwrite_existing);
#endif
    EXPECT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                              "SOFTWARE\\Veltrane\\Transvue 3\\Common", "DestDir",
                                              dest));
    return dest;
  }
};

TEST_F(HostExport, EachModuleExportsTheHostsFramesAndSamplesIntoTheDvdTarget) {
#if defined(TVEX_STD_MODULE) && defined(E2E_PROGRAM)
  struct Case {
    const char* module;
    bool wizard;
    const char* folder;
  } cases[] = {{TVEX_STD_MODULE, false, "C:\\Transvue 3"},
               {TVEX_WIZ_MODULE, true, "C:\\Transvue 3 Wizard"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string out = dir_.File("out" + std::to_string(++round));
    std::filesystem::create_directories(out);
    DestDir(Project(out), out);

    tvexhost::Timeline t;
    t.width = 720;
    t.height = 480;
    t.fields = 1;  // upper field first
    t.frames = 30;
    tvexhost::TestHost host(t);
    std::string why;
    ASSERT_TRUE(host.Load(c.module, &why)) << why;
    hostexport::HostStartupRecord startup{};
    ASSERT_EQ(host.Startup(&startup), 0);
    ASSERT_EQ(host.Compile(), 0);
    EXPECT_EQ(host.FolderText(), c.folder);

    // The program was given the two switches as arguments of their own.
    const std::vector<std::string> args = Lines(dir_.File("args.txt"));
    const size_t first = c.wizard ? 1 : 0;
    ASSERT_EQ(args.size(), first + 2);
    if (c.wizard) {
      EXPECT_EQ(args[0], "/Wiz");
    }
    EXPECT_EQ(args[first], "/Plugin{1ACACAB9-8A75-474d-AC00-097C2814E1C1}");
    ASSERT_EQ(args[first + 1].rfind("/ParamExMMF:VNTExpApp{", 0), 0u) << args[first + 1];
    const std::string name = args[first + 1].substr(12);
    EXPECT_EQ(name.size(), 9u + 38u);

    // The block as it went out: the size, then the parameter block.
    const std::vector<uint8_t> sent = tv3test::ReadFile(dir_.File("sent.bin"));
    ASSERT_EQ(sent.size(), 1048576u);
    EXPECT_EQ(Word(sent, 0), 1048576u);
    EXPECT_EQ(int32_t(Word(sent, 32 + 0)), 0);
    EXPECT_EQ(Word(sent, 32 + 4 + 4), 720u) << "video width";
    EXPECT_EQ(int32_t(Word(sent, 32 + 120)), 1);
    const uint64_t duration = Word(sent, 32 + 240) | uint64_t(Word(sent, 32 + 244)) << 32;
    EXPECT_EQ(duration, 30u * 900900u);
    EXPECT_EQ(Text(sent, 32 + 248, 260), "Premiere Timeline (untitled)");
    EXPECT_EQ(Text(sent, 32 + 508, 260), "TVUExpPropEvent" + std::to_string(getpid()));
    EXPECT_EQ(Text(sent, 32 + 768, 260), name);
    // And as it came back: the job text, nothing asked at 24 and 28.
    const std::vector<uint8_t> back = tv3test::ReadFile(dir_.File("back.bin"));
    EXPECT_EQ(Word(back, 0), 1u);
    EXPECT_EQ(Word(back, 24), 0u);
    EXPECT_EQ(Word(back, 28), 0u);
    EXPECT_NE(Text(back, 32, back.size()).find("stlmXML"), std::string::npos);
    // The exchange's objects are gone.
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/tv3-" + std::to_string(getuid()) + "-" + name));

    // Every frame and every sample of the timeline, in order.
    const auto files = e2e::FindFiles(out, ".mpg");
    ASSERT_EQ(files.size(), 1u);
    const std::string file = files[0];
    EXPECT_EQ(e2e::PackProblem(file), "");
    EXPECT_EQ(e2e::DecodeErrors(file), "");
    std::string count;
    ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames,width,height,field_order",
                            "-of", "default=nw=1", file},
                           &count),
              0);
    EXPECT_NE(count.find("nb_read_frames=30"), std::string::npos) << count;
    EXPECT_NE(count.find("width=720"), std::string::npos) << count;
    for (int n : {0, 17, 29}) {
      const std::vector<uint8_t> y = e2e::DecodeLuma(file, n, 720, 480);
      ASSERT_EQ(y.size(), 720u * 480u);
      const double mean =
          std::accumulate(y.begin() + 720 * 8, y.end(), 0.0) / double(y.size() - 720 * 8);
      EXPECT_NEAR(mean, 16 + 219.0 * tvexhost::FrameLevel(n) / 255, 4) << "frame " << n;
    }
    const std::string pcm = dir_.File("sound" + std::to_string(round) + ".raw");
    ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-y", "-i", file, "-vn", "-f",
                            "s16le", "-acodec", "pcm_s16le", pcm}),
              0);
    const std::vector<uint8_t> raw = tv3test::ReadFile(pcm);
    const int64_t frames = tvexhost::SoundStart(t, 30);
    ASSERT_EQ(int64_t(raw.size()), frames * 4);
    int wrong = 0;
    for (int64_t i = 0; i < frames; ++i)
      for (int ch = 0; ch < 2; ++ch) {
        int16_t v;
        std::memcpy(&v, raw.data() + (i * 2 + ch) * 2, 2);
        wrong += v != tvexhost::SoundValue(i, ch);
      }
    EXPECT_EQ(wrong, 0);
  }
#endif
}

}  // namespace

namespace {

// A host that fails in the middle of the timeline: the job is stopped and the compile answers
// with the host's failure, without waiting for a pass that never comes.
TEST_F(HostExport, AHostFailureStopsTheEngineJob) {
#if defined(TVEX_STD_MODULE) && defined(E2E_PROGRAM)
  struct Case {
    const char* name;
    int fail_frame, fail_audio, code;
  } cases[] = {{"frame fetch answers 2", 5, -1, 2}, {"audio fetch answers 6", -1, 7, 6}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.File("fail" + std::to_string(++round));
    std::filesystem::create_directories(out);
    DestDir(Project(out), out);
    tvexhost::Timeline t;
    t.width = 720;
    t.height = 480;
    t.fields = 1;
    t.frames = 20;
    t.fail_frame = c.fail_frame;
    t.fail_audio = c.fail_audio;
    t.fail_code = c.code;
    tvexhost::TestHost host(t);
    std::string why;
    ASSERT_TRUE(host.Load(TVEX_STD_MODULE, &why)) << why;
    EXPECT_EQ(host.Compile(), c.code);
    EXPECT_EQ(host.FolderText(), "C:\\Transvue 3");
    // Nothing was fetched after the failure.
    const std::vector<int>& fetched = c.fail_frame >= 0 ? host.frames_fetched : host.audio_fetched;
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back(), c.fail_frame >= 0 ? c.fail_frame : c.fail_audio);
  }
#endif
}

// The settings for one target: "vob" (DVD VOB set), "mp3" or "avi" (29.97 progressive).
std::string TargetProject(const std::string& path, const std::string& out,
                          const std::string& target_kind) {
  e2e::EngineJob job;
  EXPECT_TRUE(job.ok()) << job.why();
  EXPECT_EQ(job->SetDefaultTargetDir(out.c_str()), 0);
  CVNTDstModule* target = nullptr;
  if (target_kind == "vob") {
    EXPECT_EQ(job.AddDvdTarget(0, &target), 0);
  } else if (target_kind == "mp3") {
    EXPECT_EQ(job.AddTarget("MP3", &target), 0);
  } else {
    EXPECT_EQ(job.AddTarget("AVI", &target), 0);
    if (target) {
      EXPECT_EQ(job.SetTargetValue(target, "video_frame_rate_code", 14), 0);
      EXPECT_EQ(job.SetTargetValue(target, "video_interlace_mode", 3), 0);
    }
  }
  EXPECT_EQ(job->SaveProject(path.c_str()), 0);
  return path;
}

// Each picture's time and mean luma, as ffmpeg decodes the file's video.
std::vector<std::pair<double, double>> PictureLevels(const std::string& file) {
  std::string text;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-f", "lavfi", "movie=" + file + ",signalstats", "-show_entries",
       "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"},
      &text);
  std::vector<std::pair<double, double>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
  }
  return out;
}

// The time of the first loud sample of the file's sound (-1 when none), and its length.
// With_start: the stream's start time counts (the MP3 decoder already drops the coder's delay
// that its start time gives).
std::pair<double, double> ClickTime(const std::string& file, const std::string& pcm,
                                    bool with_start) {
  std::string start;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=start_time", "-of", "default=nw=1:nk=1", file},
               &start);
  if (tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-y", "-i", file, "-vn", "-ac", "1",
                    "-ar", "48000", "-f", "s16le", "-acodec", "pcm_s16le", pcm}) != 0)
    return {-1, -1};
  const std::vector<uint8_t> raw = tv3test::ReadFile(pcm);
  const double offset = with_start ? std::atof(start.c_str()) : 0;
  double click = -1;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, raw.data() + i, 2);
    if (std::abs(v) > 6000) {
      click = offset + double(i / 2) / 48000;
      break;
    }
  }
  return {click, double(raw.size() / 2) / 48000};
}

// A flash-and-click timeline into each target, from another size and rate too, and with the
// host cancelling half way: every picture, sound and picture in step, the timeline's length; a
// cancel leaves no file.
TEST_F(HostExport, EachTargetTakesTheTimelineInStepAndACancelLeavesNoFile) {
#if defined(TVEX_STD_MODULE) && defined(E2E_PROGRAM)
  struct Case {
    const char* name;
    const char* target;
    const char* suffix;
    int width, height, ticks, base, video, cancel_at;
  } cases[] = {
      {"DVD set from 1280x720 at 25", "vob", "VTS_01_1.VOB", 1280, 720, 1, 25, 1, -1},
      {"AVI", "avi", ".avi", 720, 480, 1001, 30000, 1, -1},
      {"MP3 of sound only", "mp3", ".mp3", 720, 480, 1001, 30000, 0, -1},
      {"DVD set cancelled", "vob", "", 720, 480, 1001, 30000, 1, 30},
      {"MP3 cancelled", "mp3", "", 720, 480, 1001, 30000, 1, 30},
      {"AVI cancelled", "avi", "", 720, 480, 1001, 30000, 1, 30},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.File("each" + std::to_string(++round));
    std::filesystem::create_directories(out);
    DestDir(TargetProject(dir_.File("each" + std::to_string(round) + ".TVP"), out, c.target), out);
    tvexhost::Timeline t;
    t.width = c.width;
    t.height = c.height;
    t.ticks_per_frame = c.ticks;
    t.time_base = c.base;
    t.frames = 2 * c.base / c.ticks;  // about two seconds
    t.flash_frame = t.frames / 2 + 1;
    t.gap_from = 5;  // black pictures before the flash
    t.gap_to = 15;
    t.video_switch = c.video;
    t.fail_frame = t.fail_audio = c.cancel_at;
    t.fail_code = 1;
    tvexhost::TestHost host(t);
    std::string why;
    ASSERT_TRUE(host.Load(TVEX_STD_MODULE, &why)) << why;
    if (c.cancel_at >= 0) {
      EXPECT_EQ(host.Compile(), 1);
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::recursive_directory_iterator(out))
        if (e.is_regular_file()) left.push_back(e.path());
      EXPECT_TRUE(left.empty()) << left.front();
      continue;
    }
    ASSERT_EQ(host.Compile(), 0);
    const auto files = e2e::FindFiles(out, c.suffix);
    ASSERT_EQ(files.size(), 1u);
    const double flash_at = double(t.flash_frame) * c.ticks / c.base;
    const auto [click, length] = ClickTime(files[0], dir_.File("each.raw"), c.video != 0);
    // Compressed sound ends on a whole frame of its coder.
    const double seconds = double(t.frames) * c.ticks / c.base;
    EXPECT_NEAR(length, seconds, 0.03);
    if (c.video == 0) {
      EXPECT_NEAR(click, flash_at, 0.002);
      continue;
    }
    const auto levels = PictureLevels(files[0]);
    EXPECT_EQ(int64_t(levels.size()), std::llround(seconds * 30000 / 1001)) << "at 29.97";
    double flash = -1;
    for (const auto& [time, y] : levels)
      if (y > 128 && flash < 0) flash = time;
    // The flash on the first picture that shows that time, the click where the timeline has it.
    EXPECT_GE(flash - click, -0.002);
    EXPECT_LT(flash - click, 1001.0 / 30000);
    const double first = levels.empty() ? 0 : levels[0].first;
    EXPECT_NEAR(click - first, flash_at, 0.002);
  }
#endif
}

}  // namespace
