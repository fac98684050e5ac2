// The job as the user asked for it, through the installed program in an empty environment:
// segments and stitching kept by projects, outputs that never share a name, sources no import
// takes, projects that are not ours, stop signals, the host hand-back, the wizard and droplets
// without a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "tv3test/support.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

// The prefix made once for these runs.
const std::string& Prefix() {
  static tv3test::TempDir dir;
  static const std::string prefix = [] {
    std::string out, err;
    if (tv3test::Run({"cmake", "--install", E2E_BUILD_DIR, "--prefix", dir.File("prefix")}, &out,
                     &err) != 0)
      ADD_FAILURE() << "cmake --install failed: " << out << err;
    return dir.File("prefix");
  }();
  return prefix;
}

class JobsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
    program_ = Prefix() + "/bin/Transvue3";
    demo_ = Prefix() + "/share/transvue3/examples/demo.TVP";
    ASSERT_TRUE(fs::exists(program_));
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.File("config"),
            "TMPDIR=" + home_.path()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env_.push_back(std::string(name) + "=" + v);
  }

  pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, dir_.File("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env_) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // Waits at most `limit`; a program still running then is killed and the test fails.
  Outcome Wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
    Outcome r;
    if (pid <= 0) return r;
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the program did not end by itself";
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = e2e::ReadText(dir_.File("stderr.txt"));
    return r;
  }
  Outcome Start(const std::vector<std::string>& args) { return Wait(Spawn(args)); }
  // Headless, logged, started and closed by itself, into out/.
  Outcome Job(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"/Nouser", "/Log:" + log_, "/Targetdir:" + Out(), "/Start",
                                     "/Closeapp"};
    args.insert(args.end(), more.begin(), more.end());
    return Start(args);
  }
  std::string Log() { return e2e::ReadText(log_); }
  std::string Out() { return dir_.File("out"); }
  // A project saved by this build's engine with what `add` puts in the job.
  template <class Add>
  std::string Project(const std::string& name, Add add) {
    tv3test::ScopedRegistry registry;
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    const std::string path = dir_.File(name);
    if (!job.ok()) return path;
    add(job);
    EXPECT_EQ(job->SaveProject(path.c_str()), 0) << job.ErrorText(VNT_FAILED);
    return path;
  }
  // The first file of the VOB set a run of `add`'s sources into the DVD target writes, with
  // PCM sound (no coder's delay); empty, with a failure, when the run gives none.
  template <class Add>
  std::string PcmVob(const std::string& name, Add add) {
    const std::string project = Project(name, [&](e2e::EngineJob& job) {
      add(job);
      CVNTDstModule* target = nullptr;
      ASSERT_EQ(job.AddDvdTarget(0, &target), 0);
      ASSERT_EQ(job.SetTargetValue(target, "audio_type", 1), 0);
    });
    const Outcome r = Job({project});
    const std::string log = Log();
    EXPECT_EQ(r.status, 0) << log << r.err;
    const auto vob = e2e::FindFiles(Out(), "VTS_01_1.VOB");
    EXPECT_EQ(vob.size(), 1u) << log;
    return vob.size() == 1 ? vob[0] : std::string();
  }
  // Seconds of sound in a file, decoded by ffmpeg.
  static double SoundSeconds(const std::string& path) {
    std::string raw;
    if (tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-f", "s16le", "-ac",
                      "1", "-ar", "48000", "-"},
                     &raw) != 0)
      return -1;
    return double(raw.size()) / (2.0 * 48000);
  }
  // A copy of the test's stream under another name.
  std::string Copy(const std::string& media, const std::string& name) {
    fs::create_directories(fs::path(dir_.File(name)).parent_path());
    fs::copy_file(media, dir_.File(name), fs::copy_options::overwrite_existing);
    return dir_.File(name);
  }

  tv3test::TempDir home_, dir_;
  std::string program_, demo_, log_ = dir_.File("run.log");
  std::vector<std::string> env_;
};

constexpr int64_t kSecond = 27000000;

// Where a file's white pictures and the clicks of its first sound channel are (seconds from
// the start of each stream), and how long its sound is.
struct Marks {
  std::vector<double> whites, clicks;
  double sound = 0;
};
Marks MarksOf(const std::string& file) {
  Marks m;
  std::string pictures, sound;
  tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-vf",
                "scale=32:24,format=gray", "-f", "rawvideo", "-"},
               &pictures);
  for (size_t f = 0; (f + 1) * 768 <= pictures.size(); ++f) {
    long sum = 0;
    for (size_t i = 0; i < 768; ++i) sum += static_cast<uint8_t>(pictures[f * 768 + i]);
    if (sum > 200 * 768) m.whites.push_back(f * 1001.0 / 30000);
  }
  tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-ac", "2", "-ar", "48000",
                "-f", "s16le", "-"},
               &sound);
  size_t last = 0;
  for (size_t i = 0; i + 4 <= sound.size(); i += 4) {
    int16_t v;
    std::memcpy(&v, sound.data() + i, 2);
    if (std::abs(v) < 10000) continue;
    if (m.clicks.empty() || i / 4 - last > 4800) m.clicks.push_back(double(i / 4) / 48000);
    last = i / 4;
  }
  m.sound = double(sound.size() / 4) / 48000;
  return m;
}

// Two segments of one source are saved, reopened as two and converted into two outputs.
TEST_F(JobsRun, SegmentsSurviveTheProjectAndEachGivesAnOutput) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  const std::string media = Copy(e2e::Ts302m(4), "clip.ts");
  const std::string project = Project("segments.TVP", [&](e2e::EngineJob& job) {
    CVNTSrcModule* s = nullptr;
    ASSERT_EQ(job->AddSourceFile(media.c_str(), &s, nullptr, 0), 0);
    ASSERT_EQ(s->SelectSegment(0), 0);
    ASSERT_EQ(s->SetInPoint(0), 0);
    ASSERT_EQ(s->SetOutPoint(kSecond), 0);
    ASSERT_EQ(s->SelectSegment(1), 0);
    ASSERT_EQ(s->SetInPoint(2 * kSecond), 0);
    ASSERT_EQ(s->SetOutPoint(7 * kSecond / 2), 0);
    ASSERT_EQ(job.AddTarget("MP3"), 0);
  });
  {
    tv3test::ScopedRegistry registry;
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok());
    ASSERT_EQ(job->OpenProject(project.c_str()), 0) << job.ErrorText(VNT_E_PROJECT);
    CVNTSrcModule* s = job->GetSource(0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->GetSegmentCount(), 2);
    EXPECT_EQ(s->GetSelectedSegment(), 1);
    ASSERT_EQ(s->SelectSegment(0), 0);
    EXPECT_EQ(s->GetInPoint(), 0);
    EXPECT_EQ(s->GetOutPoint(), kSecond);
  }
  const Outcome r = Job({project});
  const std::string log = Log();
  ASSERT_EQ(r.status, 0) << log << r.err;
  const auto mp3 = e2e::FindFiles(Out(), ".mp3");
  ASSERT_EQ(mp3.size(), 2u) << log;
  EXPECT_NEAR(SoundSeconds(mp3[0]), 1.0, 0.1) << mp3[0];
  EXPECT_NEAR(SoundSeconds(mp3[1]), 1.5, 0.1) << mp3[1];
}

// Points written by hand: counts of ticks are taken, and a point that is none (a text, or no
// number) refuses the project instead of leaving the source whole.
TEST_F(JobsRun, HandWrittenPointsAreTakenOrRefused) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  Copy(e2e::Ts302m(4), "clip.ts");
  std::string mp3 = e2e::ReadText(fs::path(demo_).parent_path().string() + "/mp3.TVP");
  const std::string no_sources = "<Sources></Sources>";
  ASSERT_NE(mp3.find(no_sources), std::string::npos) << mp3;
  struct Case {
    std::string source;
    std::vector<double> seconds;  // of each output; none when refused
    std::string words;
  };
  const Case cases[] = {
      {R"(<Module_0 Filename="clip.ts" InPoint.QWD="27000000" OutPoint.QWD="81000000"/>)",
       {2.0},
       ""},
      {R"(<Module_0 Filename="clip.ts"><Segments><Segment InPoint.QWD="0" OutPoint.QWD="27000000"/>)"
       R"(<Segment InPoint.QWD="54000000" OutPoint.QWD="94500000"/></Segments></Module_0>)",
       {1.0, 1.5},
       ""},
      {R"(<Module_0 Filename="clip.ts" InPoint="27000000" OutPoint="81000000"/>)",
       {},
       "holds InPoint for the source clip.ts, which is not a count of 27 MHz ticks (InPoint.QWD)."},
      {R"(<Module_0 Filename="clip.ts" InPoint.QWD="0" OutPoint.QWD="two seconds"/>)",
       {},
       "holds OutPoint for the source clip.ts, which is not a count of 27 MHz ticks "
       "(OutPoint.QWD)."},
      {R"(<Module_0 Filename="clip.ts"><Segments><Segment InPoint="0" OutPoint.QWD="27000000"/>)"
       R"(</Segments></Module_0>)",
       {},
       "holds InPoint for the source clip.ts, which is not a count of 27 MHz ticks (InPoint.QWD)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string text = mp3;
    text.replace(text.find(no_sources), no_sources.size(), "<Sources>" + c.source + "</Sources>");
    const std::string project = dir_.File("points.TVP");
    ASSERT_TRUE(tv3test::WriteFile(project, text.data(), text.size()));
    fs::remove(log_);
    fs::remove_all(Out());
    const Outcome r = Job({project});
    const std::string log = Log();
    if (c.seconds.empty()) {
      EXPECT_EQ(r.status, 1) << log << r.err;
      EXPECT_NE(log.find(c.words), std::string::npos) << log;
      EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(r.status, 0) << log << r.err;
    std::vector<std::string> outputs = e2e::FindFiles(Out(), ".mp3");
    std::sort(outputs.begin(), outputs.end());
    ASSERT_EQ(outputs.size(), c.seconds.size()) << log;
    for (size_t i = 0; i < outputs.size(); ++i)
      EXPECT_NEAR(SoundSeconds(outputs[i]), c.seconds[i], 0.1) << outputs[i];
  }
}

// Stitched sources into a target of pictures and sound and one of sound only: both outputs,
// each the length of both sources, in the target folder though the joined name holds folders.
TEST_F(JobsRun, StitchedSourcesReachADvdAndAnMp3Target) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  const std::string media = e2e::Ts302m(2);
  const std::string first = Copy(media, "first.ts"), second = Copy(media, "second.ts");
  const std::string project = Project("stitched.TVP", [&](e2e::EngineJob& job) {
    ASSERT_EQ(job->AddSourceFile(first.c_str(), nullptr, nullptr, 0), 0);
    ASSERT_EQ(job->AddSourceFile(second.c_str(), nullptr, nullptr, 0), 0);
    ASSERT_EQ(job->SetStitchSources(TRUE), 0);
    ASSERT_EQ(job->SetStitchedName("../joined"), 0);
    ASSERT_EQ(job.AddDvdTarget(1), 0);
    ASSERT_EQ(job.AddTarget("MP3"), 0);
  });
  const Outcome r = Job({project});
  const std::string log = Log();
  ASSERT_EQ(r.status, 0) << log << r.err;
  EXPECT_EQ(log.find("cannot be joined"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(Out() + "/joined_MP3.mp3")) << log;
  EXPECT_EQ(e2e::FindFiles(dir_.path(), ".mp3").size(), 1u) << log;
  const auto mp3 = e2e::FindFiles(Out(), ".mp3");
  ASSERT_EQ(mp3.size(), 1u) << log;
  EXPECT_NEAR(SoundSeconds(mp3[0]), 4.0, 0.1);
  const auto mpg = e2e::FindFiles(Out(), ".mpg");
  ASSERT_EQ(mpg.size(), 1u) << log;
  EXPECT_NEAR(SoundSeconds(mpg[0]), 4.0, 0.15);
}

// The times (s, on the file's own timeline) of the brightest picture and of the loudest sound.
std::pair<double, double> BrightestAndLoudest(const std::string& path) {
  std::string out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + path + ",signalstats",
       "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"},
      &out);
  double picture = -1, brightest = -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t comma = line.find(','); comma != std::string::npos)
      if (const double y = std::atof(line.c_str() + comma + 1); y > brightest)
        brightest = y, picture = std::atof(line.c_str());
  std::string start, raw;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=start_time", "-of", "csv=p=0", path},
               &start);
  tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-map", "0:a:0", "-f",
                "s16le", "-ac", "1", "-ar", "48000", "-"},
               &raw);
  size_t at = 0;
  int peak = -1;
  for (size_t i = 0; i + 2 <= raw.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, raw.data() + i, 2);
    if (std::abs(v) > peak) peak = std::abs(v), at = i / 2;
  }
  return {picture, std::atof(start.c_str()) + double(at) / 48000};
}

// Stitched sources whose sound runs on past their pictures or stops short of them: the next
// source's sound stays on its own pictures in every output, though the outputs write each
// stream one sample after another.
TEST_F(JobsRun, StitchedSourcesKeepEachOnesSoundOnItsPictures) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  // Half a second in: a white picture and a click.
  const std::string flash = tv3test::EnsureMedia(
      "jobs_join_flash_click.ts",
      {"-f", "lavfi", "-i",
       "color=c=0x202020:s=720x480:r=30000/1001:d=1.5,drawbox=c=white:t=fill:enable=eq(n\\,15)",
       "-f", "lavfi", "-i", "aevalsrc=0.9*between(n\\,24024\\,24024+240):s=48000:d=1.5", "-c:v",
       "mpeg2video", "-b:v", "4M", "-c:a", "mp2", "-b:a", "192k", "-f", "mpegts"});
  ASSERT_FALSE(flash.empty());
  for (const char* sound : {"1.5", "0.5"}) {
    SCOPED_TRACE(std::string("a first source of 1 s of pictures and ") + sound + " s of sound");
    const std::string first = tv3test::EnsureMedia(
        std::string("jobs_join_sound_") + sound + ".ts",
        {"-f",   "lavfi",      "-i",   "color=c=0x202020:s=720x480:r=30000/1001:d=1",
         "-f",   "lavfi",      "-i",   std::string("sine=f=500:sample_rate=48000:d=") + sound,
         "-af",  "volume=0.1", "-c:v", "mpeg2video",
         "-b:v", "4M",         "-c:a", "mp2",
         "-b:a", "192k",       "-f",   "mpegts"});
    ASSERT_FALSE(first.empty());
    fs::remove_all(Out());
    const std::string project = Project(std::string("joined_") + sound + ".TVP", [&](auto& job) {
      ASSERT_EQ(job->AddSourceFile(first.c_str(), nullptr, nullptr, 0), 0);
      ASSERT_EQ(job->AddSourceFile(flash.c_str(), nullptr, nullptr, 0), 0);
      ASSERT_EQ(job->SetStitchSources(TRUE), 0);
      ASSERT_EQ(job->SetStitchedName("joined"), 0);
      ASSERT_EQ(job.AddDvdTarget(0), 0);
      CVNTDstModule* avi = nullptr;
      ASSERT_EQ(job.AddTarget("AVI", &avi), 0);
      ASSERT_EQ(job.SetTargetValue(avi, "video_frame_rate_code", 14), 0);
      ASSERT_EQ(job.SetTargetValue(avi, "audio_encoder_type", 0), 0);
    });
    const Outcome r = Job({project});
    const std::string log = Log();
    ASSERT_EQ(r.status, 0) << log << r.err;
    std::vector<std::string> outputs = e2e::FindFiles(Out(), ".avi");
    for (const std::string& vob : e2e::FindFiles(Out(), ".VOB"))
      if (vob.find("VTS_01_1") != std::string::npos) outputs.push_back(vob);
    ASSERT_EQ(outputs.size(), 2u) << log;
    for (const std::string& output : outputs) {
      const auto [picture, click] = BrightestAndLoudest(output);
      EXPECT_NEAR(click - picture, 0, 0.03) << output;
    }
  }
}

// Stitched sources whose sound starts before or after their pictures, or ends before them, as
// clips cut from broadcasts do: each source's click stays on its own white picture, and the
// joined sound is as long as the joined pictures.
TEST_F(JobsRun, StitchedSourcesKeepEachSourcesSoundOnItsPictures) {
  const std::string early = e2e::ClickClip("e2e_join_early.ts", 0.5, 1.8);
  const std::string cut = e2e::ClickClip("e2e_join_short.ts", 0, 1.1);
  const std::string late = e2e::ClickClip("e2e_join_late.ts", -0.5, 0.8);
  const std::string plain = e2e::ClickClip("e2e_join_plain.ts", 0, 1.3);
  const std::vector<std::string> sources = {early, cut, late, plain, early};
  for (const std::string& s : sources) ASSERT_FALSE(s.empty());
  const std::string vob = PcmVob("joined.TVP", [&](e2e::EngineJob& job) {
    for (const std::string& s : sources)
      ASSERT_EQ(job->AddSourceFile(s.c_str(), nullptr, nullptr, 0), 0);
    ASSERT_EQ(job->SetStitchSources(TRUE), 0);
    ASSERT_EQ(job->SetStitchedName("joined"), 0);
  });
  ASSERT_FALSE(vob.empty());
  const Marks m = MarksOf(vob);
  ASSERT_EQ(m.whites.size(), sources.size());
  ASSERT_EQ(m.clicks.size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i)
    EXPECT_NEAR(m.clicks[i], m.whites[i], 0.002) << "source " << i << ": " << sources[i];
  EXPECT_NEAR(m.sound, sources.size() * 39 * 1001.0 / 30000, 0.03);
}

// A selection of a transport stream whose sound starts well before its pictures, as a capture
// that begins inside a GOP: in and out points are pictures' own times, as the in/out page sets
// them, so the output holds the frames between them, with the click on its white picture and
// sound as long as the pictures. An out point alone counts from the first picture too, not
// from the sound's start on the file's clocks.
TEST_F(JobsRun, ASelectionEndsAtItsOutPictureWhenTheSoundLeadsThePictures) {
  const std::string early = e2e::ClickClip("e2e_join_early.ts", 0.5, 1.8);
  ASSERT_FALSE(early.empty());
  constexpr int64_t kFrame = 900900;  // 29.97
  struct Case {
    int in;  // first frame; -1: no in point
    int frames;
  } cases[] = {{15, 22}, {-1, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE("in point at frame " + std::to_string(c.in));
    fs::remove_all(Out());  // each case's output alone
    const std::string vob =
        PcmVob("selection" + std::to_string(c.in) + ".TVP", [&](e2e::EngineJob& job) {
          CVNTSrcModule* s = nullptr;
          ASSERT_EQ(job->AddSourceFile(early.c_str(), &s, nullptr, 0), 0);
          if (c.in >= 0) {
            ASSERT_EQ(s->SetInPoint(c.in * kFrame), 0);
          }
          ASSERT_EQ(s->SetOutPoint(37 * kFrame), 0);  // after frame 36
        });
    ASSERT_FALSE(vob.empty());
    std::string frames;
    tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                  "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", vob},
                 &frames);
    EXPECT_EQ(std::atoi(frames.c_str()), c.frames);
    const Marks m = MarksOf(vob);
    ASSERT_EQ(m.whites.size(), 1u);
    EXPECT_NEAR(m.whites[0], (30 - std::max(c.in, 0)) * 1001.0 / 30000, 0.001);
    ASSERT_EQ(m.clicks.size(), 1u);
    EXPECT_NEAR(m.clicks[0], m.whites[0], 0.002);
    EXPECT_NEAR(m.sound, c.frames * 1001.0 / 30000, 0.03);
  }
}

// A recording across a programme boundary, as two streams one after the other whose second
// puts the pictures and sound on other PIDs (and in another programme): the whole of both is
// converted, each part's click on its own white picture. The reader's first reads may lie in
// the second part (the duration at the end, an in point there).
TEST_F(JobsRun, AProgrammeThatMovesToOtherPidsIsConvertedWhole) {
  const std::string first = e2e::ClickClip("e2e_join_plain.ts", 0, 1.3);
  ASSERT_FALSE(first.empty());
  constexpr int kFrames = 39;  // of each part, the white one at 30
  struct Case {
    const char* name;
    const char* second;  // its media's name
    std::vector<std::string> mux;
    int in;  // first frame
  } cases[] = {
      {"other PIDs", "e2e_moved_pids_0.ts", {"-mpegts_start_pid", "0x200"}, 0},
      {"other PIDs, programme and PMT PID",
       "e2e_moved_pids_1.ts",
       {"-mpegts_start_pid", "0x300", "-mpegts_pmt_start_pid", "0x1100", "-mpegts_service_id", "2"},
       0},
      {"other PIDs, in point in the second part",
       "e2e_moved_pids_0.ts",
       {"-mpegts_start_pid", "0x200"},
       kFrames + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string second = e2e::ClickClip(c.second, 0, 1.3, c.mux);
    ASSERT_FALSE(second.empty());
    std::vector<uint8_t> joined = tv3test::ReadFile(first);
    const std::vector<uint8_t> tail = tv3test::ReadFile(second);
    joined.insert(joined.end(), tail.begin(), tail.end());
    const std::string source = dir_.File("moved.ts");
    ASSERT_TRUE(tv3test::WriteFile(source, joined.data(), joined.size()));
    fs::remove_all(Out());
    const std::string vob = PcmVob("moved.TVP", [&](e2e::EngineJob& job) {
      CVNTSrcModule* s = nullptr;
      ASSERT_EQ(job->AddSourceFile(source.c_str(), &s, nullptr, 0), 0);
      if (c.in > 0) {
        ASSERT_EQ(s->SetInPoint(c.in * int64_t{900900}), 0);
      }
    });
    ASSERT_FALSE(vob.empty());
    std::string frames;
    tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                  "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", vob},
                 &frames);
    EXPECT_EQ(std::atoi(frames.c_str()), 2 * kFrames - c.in);
    std::vector<double> whites;
    for (int part = 0; part < 2; ++part)
      if (part * kFrames + 30 >= c.in)
        whites.push_back((part * kFrames + 30 - c.in) * 1001.0 / 30000);
    const Marks m = MarksOf(vob);
    ASSERT_EQ(m.whites.size(), whites.size());
    ASSERT_EQ(m.clicks.size(), whites.size());
    for (size_t i = 0; i < whites.size(); ++i) {
      EXPECT_NEAR(m.whites[i], whites[i], 0.001) << "white " << i;
      EXPECT_NEAR(m.clicks[i], m.whites[i], 0.002) << "click " << i;
    }
    EXPECT_NEAR(m.sound, (2 * kFrames - c.in) * 1001.0 / 30000, 0.03);
  }
}

// Two sources of one name in different folders: the later output is numbered, neither lost.
TEST_F(JobsRun, SourcesOfOneNameGiveOutputsOfTheirOwn) {
  const std::string media = e2e::Ts302m(2);
  const Outcome r = Job({demo_, Copy(media, "a/x.ts"), Copy(media, "b/x.ts")});
  const std::string log = Log();
  ASSERT_EQ(r.status, 0) << log << r.err;
  EXPECT_TRUE(fs::exists(Out() + "/x_DVD/VIDEO_TS/VTS_01_1.VOB")) << log;
  EXPECT_TRUE(fs::exists(Out() + "/x_2_DVD/VIDEO_TS/VTS_01_1.VOB")) << log;
}

// An empty file name, not named after the source, gives no name: the target does not start,
// rather than writing a hidden ".mp3" into the current folder.
TEST_F(JobsRun, AnEmptyFileNameStopsTheTargetsStart) {
  const std::string media = e2e::Ts302m(2);
  const std::string examples = Prefix() + "/share/transvue3/examples/";
  struct Case {
    std::string project, from, to;
  };
  std::vector<Case> cases = {
      {"demo.TVP", "VNT_P_BaseFileName=\"%s_DVD\" VNT_P_Path=\"\" DestFileUseSource=\"1\"",
       "VNT_P_BaseFileName=\"\" VNT_P_Path=\"\" DestFileUseSource=\"0\""},
      {"mp3.TVP", "<ModuleData ", "<ModuleData VNT_P_BaseFileName=\"\" DestFileUseSource=\"0\" "}};
  if (e2e::HaveAvi())
    cases.push_back({"avi.TVP", "<ModuleData ",
                     "<ModuleData VNT_P_BaseFileName=\"\" DestFileUseSource=\"0\" "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    std::string text = e2e::ReadText(examples + c.project);
    ASSERT_NE(text.find(c.from), std::string::npos) << text;
    text.replace(text.find(c.from), c.from.size(), c.to);
    const std::string project = dir_.File("nameless.TVP");
    ASSERT_TRUE(tv3test::WriteFile(project, text.data(), text.size()));
    fs::remove(log_);
    const Outcome r = Job({project, media});
    const std::string log = Log();
    EXPECT_EQ(r.status, 1) << log << r.err;
    EXPECT_NE(log.find("could not be started: The file name template cannot be used. Please "
                       "check the folder and the base name."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    EXPECT_TRUE(!fs::exists(Out()) || fs::is_empty(Out()));
  }
}

// Sources no import takes, or that are not there, fail the run and say so in the system's words.
TEST_F(JobsRun, RefusedSourcesAreNamedAndFailTheRun) {
  const std::string ps = dir_.File("plain.mpg");
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v",    "error", "-y",
                          "-f",     "lavfi", "-i",    "testsrc=size=720x480:rate=30000/1001",
                          "-f",     "lavfi", "-i",    "sine=sample_rate=48000",
                          "-t",     "1",     "-c:v",  "mpeg2video",
                          "-c:a",   "mp2",   "-f",    "vob",
                          ps}),
            0);
  // The same stream named as a DVD file, but with no DVD-Video folder around it.
  const std::string vob = dir_.File("plain.vob");
  fs::copy_file(ps, vob, fs::copy_options::overwrite_existing);
  struct Case {
    std::string source;
    std::string words;
  };
  const Case cases[] = {
      {ps, "No installed import plug-in reads files like " + ps + "."},
      {vob, "No installed import plug-in reads files like " + vob + "."},
      {dir_.File("no/such/clip.ts"),
       "The file " + dir_.File("no/such/clip.ts") + " could not be opened: there is no such file."},
      {"/no-such-clip-at-the-root.ts",
       "The file /no-such-clip-at-the-root.ts could not be opened: there is no such file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove(log_);
    const Outcome r = Job({demo_, c.source});
    const std::string log = Log();
    EXPECT_EQ(r.status, 1) << log << r.err;
    EXPECT_NE(log.find(c.words), std::string::npos) << log;
    EXPECT_EQ(log.find("Error in command line"), std::string::npos) << log;
    EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
    EXPECT_EQ(log.find("VIDEO_TS"), std::string::npos) << log;
  }
}

// SMPTE 302M sound in packets that follow no picture rate (ffmpeg's own 1024 samples) is refused
// in the importer's words, saying what the packets hold and what it takes.
TEST_F(JobsRun, Smpte302mPacketsOfNoPictureAreRefusedSayingWhy) {
  const std::string source = dir_.File("odd302.ts");
  ASSERT_EQ(
      tv3test::Run({"ffmpeg",      "-v",
                    "error",       "-y",
                    "-f",          "lavfi",
                    "-i",          "testsrc2=size=720x480:rate=30000/1001",
                    "-f",          "lavfi",
                    "-i",          "aevalsrc=0.5*sin(300*2*PI*t)|0.5*sin(400*2*PI*t):s=48000:d=1",
                    "-map",        "0:v",
                    "-map",        "1:a",
                    "-t",          "1",
                    "-c:v",        "mpeg2video",
                    "-c:a",        "s302m",
                    "-strict",     "-2",
                    "-sample_fmt", "s32",
                    "-f",          "mpegts",
                    source}),
      0);
  const Outcome r = Job({demo_, source});
  const std::string log = Log();
  EXPECT_EQ(r.status, 1) << log << r.err;
  EXPECT_NE(log.find("The file " + source +
                     " could not be opened: The SMPTE 302M sound of the stream comes in packets "
                     "of 1024 samples per channel (2 channels at 24 bits). This importer takes "
                     "SMPTE 302M sound only in packets of one video picture each"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Parameter name"), std::string::npos) << log;
  EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
}

// Documents that are not our projects, or that hold what no plug-in here takes, are refused by
// A transport stream of one picture ends before its first picture's clock can be read: it is
// refused as too short, by name, not with the indexer's own words.
TEST_F(JobsRun, OnePictureStreamsAreRefusedAsTooShort) {
  const std::string picture = "testsrc2=size=1920x1080:rate=30000/1001";
  std::vector<std::string> with_sound = {
      "-f",   "lavfi",  "-i",   picture,
      "-f",   "lavfi",  "-i",   "aevalsrc=0.5*sin(300*2*PI*t)|0.5*sin(400*2*PI*t):s=48000:d=1",
      "-map", "0:v",    "-map", "1:a",
      "-t",   "0.0334", "-c:v", "mpeg2video"};
  const std::vector<std::string> sound = e2e::Smpte302mSoundArgs();
  with_sound.insert(with_sound.end(), sound.begin(), sound.end());
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"one.ts", {"-f", "lavfi", "-i", picture, "-frames:v", "1", "-c:v", "mpeg2video"}},
      {"one302.ts", with_sound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_.File(c.name);
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-f", "mpegts", source});
    ASSERT_EQ(tv3test::Run(args), 0);
    fs::remove(log_);
    const Outcome r = Job({demo_, source});
    const std::string log = Log();
    EXPECT_EQ(r.status, 1) << log << r.err;
    EXPECT_NE(log.find("The file " + source +
                       " could not be opened: The application failed to handle the project "
                       "because incoming stream is too short"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("IndexerBase"), std::string::npos) << log;
    EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
  }
}

// name before anything converts.
TEST_F(JobsRun, ForeignProjectsAreRefusedSayingWhy) {
  const std::string demo = e2e::ReadText(demo_);
  ASSERT_NE(demo.find("<stlmXML>"), std::string::npos);
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = demo;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // The MP3 target's quality is a number, taken when the bit rate is variable.
  std::string mp3 = e2e::ReadText(fs::path(demo_).parent_path().string() + "/mp3.TVP");
  const std::string cbr = "bitrate_mode=\"1\"";
  ASSERT_NE(mp3.find(cbr), std::string::npos) << mp3;
  mp3.replace(mp3.find(cbr), cbr.size(), "bitrate_mode=\"0\" AudioQuality=\"nan\"");
  std::string other_root = edited("<stlmXML>", "<Playlist>");
  other_root = std::regex_replace(other_root, std::regex("</stlmXML>"), "</Playlist>");
  struct Case {
    std::string what, text, words;
  };
  const Case cases[] = {
      {"another root", other_root, "is not a project: its document is <Playlist>, not <stlmXML>."},
      {"another version", edited("<stlmXML>", "<stlmXML ProjectVersion.DWD=\"7\">"),
       "has project version 7; this version reads version 1."},
      {"an unknown class",
       edited("{26BAAA01-8093-4D3C-A07F-608D23162457}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"),
       "names the target class {01234567-89AB-CDEF-0123-456789ABCDEF}, which no installed "
       "export plug-in has."},
      {"a refused value", edited("video_bitrate=\"6000\"", "video_bitrate=\"99999\""),
       "holds video_bitrate=\"99999\", which the target refuses; it takes a whole number from"},
      {"a value the list does not have",
       edited("aspect_ratio_code=\"2\"", "aspect_ratio_code=\"5\""),
       "holds aspect_ratio_code=\"5\", which the target refuses; it takes one of 2 (4 x 3), 3 (16 "
       "x 9)."},
      {"a number that is not one", edited("max_gop_size=\"15\"", "max_gop_size=\"fifteen\""),
       "holds max_gop_size=\"fifteen\", which the target refuses; it takes a whole number from 1 "
       "to 18."},
      {"a number that is no number", mp3,
       "holds AudioQuality=\"nan\", which the target refuses; it takes a number from 1 to 100."},
  };
  const std::string media = e2e::Ts302m(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string project = dir_.File("foreign.TVP");
    tv3test::WriteFile(project, c.text.data(), c.text.size());
    fs::remove(log_);
    const Outcome r = Job({project, media});
    const std::string log = Log();
    EXPECT_EQ(r.status, 1) << log << r.err;
    EXPECT_NE(log.find(c.words), std::string::npos) << log;
    EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
  }
  // One that is not there says why it cannot be read.
  fs::remove(log_);
  const std::string gone = dir_.File("gone.TVP");
  const Outcome r = Job({gone, media});
  EXPECT_EQ(r.status, 1) << Log() << r.err;
  EXPECT_NE(Log().find("The project " + gone + " cannot be read: No such file or directory."),
            std::string::npos)
      << Log();
}

// Two SIGTERMs at once (a timeout and its process group) are one stop: it is carried out and
// said, and no hidden partial file is left.
TEST_F(JobsRun, TwoSignalsAtOnceAreOneStop) {
  const std::string media = e2e::Ts302m(8);
  const pid_t pid = Spawn(
      {"/Nouser", "/Log:" + log_, "/Targetdir:" + Out(), "/Start", "/Closeapp", demo_, media});
  ASSERT_GT(pid, 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Log().find("Converting: ") == std::string::npos &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, SIGTERM);
  kill(pid, SIGTERM);
  const Outcome r = Wait(pid);
  const std::string log = Log();
  EXPECT_EQ(r.status, 128 + SIGTERM) << log << r.err;
  EXPECT_NE(log.find("Stopped: the program was asked to end (SIGTERM)."), std::string::npos) << log;
  EXPECT_NE(log.find("this output was not written"), std::string::npos) << log;
  for (const auto& entry : fs::recursive_directory_iterator(Out()))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// The queue command in plug-in result mode hands the host the project's targets without the
// source it removed, through a block of the test's own; run after run, with no crash.
TEST_F(JobsRun, HandBackHoldsTheTargetsAndNoSource) {
  const std::string media = e2e::Ts302m(2);
  const std::string name = "jobs-e2e-" + std::to_string(getpid());
  const std::string object = "/tv3-" + std::to_string(getuid()) + "-" + name;
  constexpr size_t kSize = 1 << 20;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    auto* block =
        static_cast<uint8_t*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(block, MAP_FAILED);
    const uint32_t size = kSize;
    std::memcpy(block, &size, 4);
    fs::remove(log_);
    const Outcome r =
        Start({"/Nouser", "/Log:" + log_, "/ParamExMMF:" + name, "/Queue", demo_, media});
    uint32_t present = 0;
    std::memcpy(&present, block, 4);
    const std::string text(reinterpret_cast<const char*>(block) + 32);
    munmap(block, kSize);
    close(fd);
    shm_unlink(object.c_str());
    EXPECT_EQ(r.status, 0) << Log() << r.err;
    EXPECT_EQ(present, 1u) << Log();
    EXPECT_NE(text.find("{26BAAA01-8093-4D3C-A07F-608D23162457}"), std::string::npos) << text;
    EXPECT_EQ(text.find("Filename"), std::string::npos) << text;
    EXPECT_EQ(text.find(media), std::string::npos) << text;
  }
  // A block that is not there is said, and fails the run.
  fs::remove(log_);
  const Outcome r =
      Start({"/Nouser", "/Log:" + log_, "/ParamExMMF:" + name, "/Queue", demo_, media});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(Log().find("the job could not be handed back to the host: there is no shared block"),
            std::string::npos)
      << Log();
}

// The wizard needs someone to answer it.
TEST_F(JobsRun, WizardWithoutAUserSaysWhyAndFails) {
  const std::string media = e2e::Ts302m(2);
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  const Case cases[] = {
      {{"/Wiz", media}, "The wizard needs a user at a display, and there is no display"},
      {{"/Wiz", "/Nouser", media},
       "The wizard needs a user at a display, and /Nouser leaves none."},
  };
  for (const Case& c : cases) {
    const Outcome r = Start(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
}

// A droplet's template: without "/Start" the job only opens; with it, a run without a display
// ends once the conversion has.
TEST_F(JobsRun, DropletsStartOnlyWhenToldAndEndWithoutADisplay) {
  const std::string media = e2e::Ts302m(2);
  TPIGuid id{};
  {
    tv3test::ScopedRegistry registry;
    setenv("XDG_CONFIG_HOME", home_.File("config").c_str(), 1);
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job.AddDvdTarget(1), 0);
    ASSERT_EQ(job->SaveTemplate("Droplets", "Drop", "", FALSE, 0), 0);
    VNTPresetInfo t{};
    ASSERT_EQ(job->GetTemplate(job->GetTemplateCount() - 1, &t), 0);
    ASSERT_STREQ(t.name, "Drop");
    id = t.template_id;
  }
  char droplet[64];
  snprintf(droplet, sizeof droplet, "/Droplet{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
           id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  const Outcome opened = Start({"/Log:" + log_, "/Targetdir:" + Out(), droplet, media});
  EXPECT_EQ(opened.status, 0) << Log() << opened.err;
  EXPECT_EQ(Log().find("Converting:"), std::string::npos) << Log();
  EXPECT_TRUE(e2e::FindFiles(Out(), ".mpg").empty());

  fs::remove(log_);
  const Outcome converted =
      Start({"/Log:" + log_, "/Targetdir:" + Out(), droplet, "/Start", media});
  EXPECT_EQ(converted.status, 0) << Log() << converted.err;
  EXPECT_NE(Log().find("Conversion Finished"), std::string::npos) << Log();
  EXPECT_EQ(e2e::FindFiles(Out(), ".mpg").size(), 1u) << Log();
}

// An export for the farm carries the sources, whatever the target-file policy.
TEST_F(JobsRun, ExportsCarryTheSources) {
  const std::string media = e2e::Ts302m(2);
  tv3test::ScopedRegistry registry;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  ASSERT_EQ(job->AddSourceFile(media.c_str(), nullptr, nullptr, 0), 0);
  for (win::BOOL overwrite : {FALSE, TRUE}) {
    char* text = nullptr;
    ASSERT_EQ(job->ExportProject(&text, 0, overwrite), 0);
    ASSERT_NE(text, nullptr);
    const std::string t = text;
    free(text);
    EXPECT_NE(t.find("Filename=\"" + media + "\""), std::string::npos) << t;
  }
}

// The README's section on projects is what the plug-ins' settings lists give today.
TEST(ProjectReference, ReadmeSectionIsTheGeneratorsOutput) {
#ifdef E2E_PROJECT_REFERENCE
  std::string generated, err;
  ASSERT_EQ(tv3test::Run({E2E_PROJECT_REFERENCE}, &generated, &err), 0) << err;
  // The README describes the whole build's targets: a build without one cannot compare.
  for (const char* cls :
       {"{26BAAA01-8093-4D3C-A07F-608D23162457}", "{AA679FC9-17FF-438F-A715-F9E0451FC3B8}",
        "{4247D9B0-5E89-4397-B2C3-6B2E4771BC4C}"})
    if (generated.find(cls) == std::string::npos) GTEST_SKIP() << "no target " << cls;
  const std::string readme = e2e::ReadText(std::string(E2E_SOURCE_DIR) + "/README.md");
  const size_t from = readme.find("## Projects\n");
  ASSERT_NE(from, std::string::npos);
  const size_t to = readme.find("\n## ", from + 1);
  ASSERT_NE(to, std::string::npos);
  // The section, then the empty line before the next one.
  EXPECT_EQ(readme.substr(from, to + 1 - from), generated + "\n")
      << "write it again with: build/bin/tv3_project_reference";
#else
  GTEST_SKIP() << "the generator is not built";
#endif
}

// Each shipped project converts a stream into its target's kind of file.
TEST_F(JobsRun, ExampleProjectsConvert) {
  const std::string media = Copy(e2e::Ts302m(2), "clip.ts");
  struct Case {
    std::string project, output, video;
  };
  const Case cases[] = {
      {"demo.TVP", "VTS_01_1.VOB", "mpeg2video"},
      {"dvd-program-stream.TVP", "clip_DVD.mpg", "mpeg2video"},
      {"mp3.TVP", "clip_MP3.mp3", ""},
      {"avi.TVP", "clip_AVI.avi", "rawvideo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    if ((c.project == "mp3.TVP" && !e2e::HaveMp3()) || (c.project == "avi.TVP" && !e2e::HaveAvi()))
      continue;
    fs::remove_all(Out());
    fs::remove(log_);
    const Outcome r = Job({Prefix() + "/share/transvue3/examples/" + c.project, media});
    const std::string log = Log();
    ASSERT_EQ(r.status, 0) << log << r.err;
    const auto found = e2e::FindFiles(Out(), c.output);
    ASSERT_EQ(found.size(), 1u) << log;
    const std::vector<e2e::ProbedStream> probed = e2e::Probe(found[0]);
    const e2e::ProbedStream* v = e2e::FirstOf(probed, "video");
    if (c.video.empty()) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->at("codec_name"), c.video);
      EXPECT_EQ(v->at("width"), "720");
      EXPECT_EQ(v->at("height"), "480");
    }
    EXPECT_NEAR(SoundSeconds(found[0]), 2.0, 0.15);
  }
}

}  // namespace
