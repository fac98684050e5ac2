// The MP3 target as a user meets it: the program run headless on a project holding the MP3
// target, on sources made by ffmpeg. The files must decode in other players to the source's
// length, and a full disk must fail the run with the file writer's words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "e2e_support.h"
#include "tv3test/support.h"

namespace {

namespace fs = std::filesystem;

// 1.5 s of pictures with AC-3 stereo sound. A transport stream: the import plug-in of this
// build leaves program streams to another importer.
std::string Ac3Stream() {
  return tv3test::EnsureMedia(
      "e2e_mp3_ac3.ts",
      {"-f",   "lavfi",      "-i",   "testsrc2=size=720x480:rate=30000/1001:duration=1.5",
       "-f",   "lavfi",      "-i",   "sine=f=660:r=48000:d=1.5",
       "-c:v", "mpeg2video", "-b:v", "4M",
       "-c:a", "ac3",        "-ac",  "2",
       "-b:a", "192k",       "-f",   "mpegts"});
}

// Seconds of sound in a file as ffmpeg decodes it.
double DecodedSeconds(const std::vector<std::string>& decode, int rate, int channels) {
  std::string raw;
  if (tv3test::Run(decode, &raw) != 0) return -1;
  return double(raw.size()) / (2.0 * channels * rate);
}

// Seconds of the source's first sound stream, decoded by ffmpeg at 48 kHz stereo.
double AudioDuration(const std::string& path) {
  return DecodedSeconds({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "2", "-ar",
                         "48000", "-f", "s16le", "-"},
                        48000, 2);
}

class Mp3Target : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
    if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  }
  std::string Project(const std::string& name, int bit_rate) {
    const std::string path = dir_.File(name + ".TVP");
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    EXPECT_EQ(job.AddTarget("MP3", &target), 0);
    if (!target) return path;
    EXPECT_EQ(job.SetTargetValue(target, "bitrate", bit_rate), 0);
    EXPECT_EQ(job->SaveProject(path.c_str()), 0);
    return path;
  }
  // The program on one source; with a tmpfs size, inside a namespace with a small tmpfs on
  // the folder. Its exit status; the log goes to log_.
  int Convert(const std::string& project, const std::string& source, const std::string& folder,
              const std::string& tmpfs_size = "") {
    return e2e::RunProgram(project, source, folder,
                           dir_.File("run" + std::to_string(++runs_) + ".log"), log_, tmpfs_size);
  }
  std::string Folder(const std::string& name) {
    const std::string f = dir_.File(name);
    fs::create_directories(f);
    return f;
  }
  std::string log_;
  int runs_ = 0;
};

// A 302M transport stream and an AC-3 stream become MP3 files that mpg123 and ffmpeg
// decode to the length of the source's sound.
TEST_F(Mp3Target, ConvertsSourcesToFilesOfTheirLength) {
  struct Case {
    const char* what;
    std::string source;
  } cases[] = {{"302M transport stream", e2e::Ts302m(2)}, {"AC-3 stream", Ac3Stream()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.source.empty());
    const std::string folder = Folder(std::string("out_") + std::to_string(&c - cases));
    ASSERT_EQ(
        Convert(Project(std::string("p") + std::to_string(&c - cases), 192000), c.source, folder),
        0)
        << log_;
    const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
    ASSERT_EQ(mp3.size(), 1u) << log_;
    const double want = AudioDuration(c.source);
    ASSERT_GT(want, 0);
    // The output holds whole frames of 1152 samples at 48 kHz: up to one frame more.
    const double frame = 1152.0 / 48000;
    const double by_mpg123 = DecodedSeconds({"mpg123", "-q", "-s", mp3[0]}, 48000, 2);
    const double by_ffmpeg =
        DecodedSeconds({"ffmpeg", "-v", "error", "-i", mp3[0], "-f", "s16le", "-"}, 48000, 2);
    EXPECT_NEAR(by_mpg123, want + frame / 2, frame / 2 + 0.001) << log_;
    EXPECT_NEAR(by_ffmpeg, want + frame / 2, frame / 2 + 0.001) << log_;
    EXPECT_EQ(e2e::DecodeErrors(mp3[0]), "");
  }
}

// A disk that fills up: the run ends with a failure status and the writer's text, and no
// file that looks finished is left.
TEST_F(Mp3Target, FullDiskFailsWithTheWritersText) {
  if (tv3test::Run({"unshare", "-Urm", "true"}) != 0)
    GTEST_SKIP() << "no user namespaces to mount a small file system in";
  const std::string folder = Folder("full");
  const int rc = Convert(Project("full", 320000), e2e::Ts302m(3), folder, "32k");
  EXPECT_NE(rc, 0) << log_;
  EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;
  EXPECT_NE(log_.find("disk is full"), std::string::npos) << log_;
  EXPECT_TRUE(e2e::FindFiles(folder, ".mp3").empty());
}

}  // namespace
