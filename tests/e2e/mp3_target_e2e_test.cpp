// The MP3 target as a user meets it: the program run headless on a project holding the MP3
// target, on sources made by ffmpeg. The files must decode in other players to the source's
// length, and a full disk must fail the run with the file writer's words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dvd_media.h"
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

// 3 s of pictures with 302M stereo sound at 48 kHz that is silent but for one click at 1 s.
std::string ClickStream() {
  std::vector<std::string> args = {
      "-f",   "lavfi",
      "-i",   "testsrc2=size=720x480:rate=30000/1001:duration=3",
      "-f",   "lavfi",
      "-i",   "aevalsrc=if(eq(n\\,48000)\\,0.9\\,0)|if(eq(n\\,48000)\\,0.9\\,0):s=48000:d=3",
      "-c:v", "mpeg2video",
      "-b:v", "2M"};
  const std::vector<std::string> sound = e2e::Smpte302mSoundArgs();
  args.insert(args.end(), sound.begin(), sound.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return tv3test::EnsureMedia("e2e_mp3_click.ts", args);
}

// The decoded left channel (16-bit) of a decoder's output.
std::vector<int16_t> LeftChannel(const std::vector<std::string>& decode) {
  std::string raw;
  std::vector<int16_t> left;
  if (tv3test::Run(decode, &raw) != 0) return left;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    int16_t v;
    std::memcpy(&v, raw.data() + i, 2);
    left.push_back(v);
  }
  return left;
}

// Seconds from the start to the loudest sample; -1 when there is no sound.
double ClickAt(const std::vector<int16_t>& pcm, int rate) {
  size_t at = 0;
  for (size_t i = 1; i < pcm.size(); ++i)
    if (std::abs(pcm[i]) > std::abs(pcm[at])) at = i;
  return pcm.empty() || pcm[at] == 0 ? -1 : double(at) / rate;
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
  std::string Project(const std::string& name, int bit_rate, int sample_rate = 48000,
                      bool vbr = false) {
    const std::string path = dir_.File(name + ".TVP");
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    EXPECT_EQ(job.AddTarget("MP3", &target), 0);
    if (!target) return path;
    EXPECT_EQ(job.SetTargetValue(target, "Samplerate", sample_rate), 0);
    EXPECT_EQ(job.SetTargetValue(target, "bitrate", bit_rate), 0);
    if (vbr) {
      EXPECT_EQ(job.SetTargetValue(target, "bitrate_mode", 0), 0);
      EXPECT_EQ(job.SetTargetValue(target, "max_bitrate", 320), 0);
    }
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

// The click of the source comes out where it was, within a millisecond, as ffmpeg and
// mpg123 (gapless by default) decode the file, at constant and variable bit rate and every
// MPEG-1 sample rate; a variable-bit-rate file states its own length.
TEST_F(Mp3Target, SoundIsOnTimeAndVariableRateFilesKnowTheirLength) {
  const std::string source = ClickStream();
  ASSERT_FALSE(source.empty());
  const double want = ClickAt(LeftChannel({"ffmpeg", "-v", "error", "-i", source, "-map", "0:a:0",
                                           "-ac", "2", "-f", "s16le", "-"}),
                              48000);
  ASSERT_NEAR(want, 1.0, 0.001);
  const double length = AudioDuration(source);
  for (int rate : {32000, 44100, 48000}) {
    for (bool vbr : {false, true}) {
      const std::string name = std::to_string(rate) + (vbr ? "vbr" : "cbr");
      SCOPED_TRACE(name);
      const std::string folder = Folder(name);
      ASSERT_EQ(Convert(Project(name, 128000, rate, vbr), source, folder), 0) << log_;
      const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
      ASSERT_EQ(mp3.size(), 1u) << log_;
      const auto by_ffmpeg =
          LeftChannel({"ffmpeg", "-v", "error", "-i", mp3[0], "-ac", "2", "-f", "s16le", "-"});
      const auto by_mpg123 = LeftChannel({"mpg123", "-q", "-s", mp3[0]});
      EXPECT_NEAR(ClickAt(by_ffmpeg, rate), want, 0.001);
      EXPECT_NEAR(ClickAt(by_mpg123, rate), want, 0.001);
      if (vbr) {
        std::string out;
        ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                "default=nw=1:nk=1", mp3[0]},
                               &out),
                  0);
        // The header counts whole frames, the coder's delay and the last frame's padding among
        // them (up to two frames more); what both decoders hand out is cut to the source's
        // length.
        EXPECT_NEAR(std::atof(out.c_str()), length + 1152.0 / rate, 1152.0 / rate) << out;
        EXPECT_NEAR(double(by_mpg123.size()) / rate, length, 0.001);
        EXPECT_NEAR(double(by_ffmpeg.size()) / rate, length, 0.001);
      }
      EXPECT_EQ(e2e::DecodeErrors(mp3[0]), "");
    }
  }
}

// The sound starts with the source's first sample and ends with its last, as ffmpeg and mpg123
// decode the file: the header frame states the coder's delay and the padding, at constant and
// variable bit rate, so no part of a tone that starts at once is lost or moved.
TEST_F(Mp3Target, TheFirstSampleIsHeardAndTheFileIsAsLongAsTheSource) {
  std::vector<std::string> args = {
      "-f",   "lavfi", "-i",   "testsrc2=size=720x480:rate=30000/1001:duration=1.3",
      "-f",   "lavfi", "-i",   "sine=f=1000:r=48000:d=1.3",
      "-ac",  "2",     "-c:v", "mpeg2video",
      "-b:v", "2M"};
  const std::vector<std::string> sound = e2e::Smpte302mSoundArgs();
  args.insert(args.end(), sound.begin(), sound.end());
  args.insert(args.end(), {"-f", "mpegts"});
  const std::string source = tv3test::EnsureMedia("e2e_mp3_tone.ts", args);
  ASSERT_FALSE(source.empty());
  const double length = AudioDuration(source);
  struct Case {
    int rate;
    bool vbr;
  } cases[] = {{48000, false}, {44100, false}, {32000, false}, {48000, true}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.rate) + (c.vbr ? "vbr" : "cbr") + "_tone";
    SCOPED_TRACE(name);
    const std::string folder = Folder(name);
    ASSERT_EQ(Convert(Project(name, 128000, c.rate, c.vbr), source, folder), 0) << log_;
    const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
    ASSERT_EQ(mp3.size(), 1u) << log_;
    for (const std::vector<std::string>& decode :
         {std::vector<std::string>{"ffmpeg", "-v", "error", "-i", mp3[0], "-ac", "2", "-f", "s16le",
                                   "-"},
          std::vector<std::string>{"mpg123", "-q", "-s", mp3[0]}}) {
      SCOPED_TRACE(decode[0]);
      const std::vector<int16_t> pcm = LeftChannel(decode);
      size_t first = 0;
      while (first < pcm.size() && std::abs(pcm[first]) < 1000) ++first;
      EXPECT_LT(double(first) / c.rate, 0.001);
      EXPECT_NEAR(double(pcm.size()) / c.rate, length, 0.001);
    }
    EXPECT_EQ(e2e::DecodeErrors(mp3[0]), "");
  }
}

// A project whose setting holds a value outside its list or its range is refused when it is
// read, naming the setting, the value and what is allowed; nothing is written.
TEST_F(Mp3Target, AValueOutsideItsListOrRangeIsRefusedAtLoad) {
  struct Case {
    const char* what;
    bool vbr;
    const char* stored;
    const char* odd;
    const char* named;
    const char* allowed;
  } cases[] = {
      {"list", false, "bitrate_mode=\"1\"", "bitrate_mode=\"9\"", "bitrate_mode=\"9\"",
       "1 (CBR (Constant Bitrate)), 0 (VBR (Variable Bitrate))"},
      {"range", true, "max_bitrate=\"320\"", "max_bitrate=\"999\"", "max_bitrate=\"999\"",
       "from 80 to 320"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string project = Project(std::string("odd_") + c.what, 128000, 48000, c.vbr);
    std::string text = e2e::ReadText(project);
    const size_t at = text.find(c.stored);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::strlen(c.stored), c.odd);
    ASSERT_TRUE(tv3test::WriteFile(project, text.data(), text.size()));
    const std::string folder = Folder(std::string("odd_") + c.what);
    EXPECT_NE(Convert(project, e2e::Ts302m(2), folder), 0) << log_;
    EXPECT_NE(log_.find(c.named), std::string::npos) << log_;
    EXPECT_NE(log_.find(c.allowed), std::string::npos) << log_;
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// A SIGTERM at any moment of a run, also right at its end, leaves an earlier file of the same
// name as it was and nothing beside it.
TEST_F(Mp3Target, ATerminatedRunKeepsTheEarlierFile) {
#ifdef E2E_PROGRAM
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  const std::string project = Project("term", 128000);
  const std::string folder = Folder("term");
  // A whole first run gives the earlier file and the run's length.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(Convert(project, source, folder), 0) << log_;
  const double whole =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
  ASSERT_EQ(mp3.size(), 1u) << log_;
  const std::vector<uint8_t> earlier = tv3test::ReadFile(mp3[0]);
  for (double at : {0.4, 0.7, 0.9, 0.97}) {
    SCOPED_TRACE(at);
    const std::string command =
        "\"$1\" /Nouser \"/Log:$2\" \"/Targetdir:$3\" /Start /Closeapp \"$4\" \"$5\" & pid=$!; "
        "sleep $6; kill -TERM $pid; wait $pid";
    tv3test::Run({"sh", "-c", command, "sh", E2E_PROGRAM, dir_.File("term.log"), folder, project,
                  source, std::to_string(whole * at)});
    EXPECT_EQ(tv3test::ReadFile(mp3[0]), earlier);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1u);
  }
#endif
}

// 2 s of interlaced MPEG-2 pictures with 16-bit PCM sound in a QuickTime movie.
std::string Mpeg2Movie() {
  return tv3test::EnsureMedia(
      "e2e_mp3_mpeg2_pcm.mov",
      {"-f",       "lavfi",     "-i",     "testsrc2=size=720x480:rate=30000/1001:duration=2",
       "-f",       "lavfi",     "-i",     "sine=f=440:r=48000:d=2",
       "-threads", "1",         "-c:v",   "mpeg2video",
       "-b:v",     "8M",        "-flags", "+ildct+ilme",
       "-top",     "1",         "-tag:v", "xdv7",
       "-c:a",     "pcm_s16le", "-ac",    "2",
       "-f",       "mov"});
}

// The MP3 target takes no pictures, so none is decoded: the program, run as a user runs it on a
// machine whose codec folder lacks the MPEG video codec, still turns a 302M stream, a
// DVD-Video title and a QuickTime movie of MPEG-2 pictures into MP3 files of their sound's
// length. The DVD target, which needs the pictures, cannot start on that machine.
TEST_F(Mp3Target, NeedsNoVideoCodec) {
#ifdef E2E_PROGRAM
  const std::string codecs = Folder("codecs");
  bool had_video_codec = false;
  for (const auto& e : fs::directory_iterator(E2E_CODEC_DIR)) {
    if (e.path().stem() == "xqempeg3") {
      had_video_codec = true;
      continue;
    }
    fs::create_symlink(e.path(), codecs + "/" + e.path().filename().string());
  }
  ASSERT_TRUE(had_video_codec) << "the MPEG video codec is not built";
  // A machine store like the build's, naming that codec folder.
  const std::string store = Folder("store");
  const std::string engine = E2E_ENGINE;
  const std::string text = "[SOFTWARE\\Veltrane\\Transvue 3\\Common]\n\"KernelDLL\"=sz:\"" +
                           engine + "\"\n\"PluginDir\"=sz:\"" +
                           fs::path(E2E_MP3_MODULE).parent_path().string() +
                           "\"\n\"CodecDir\"=sz:\"" + codecs + "\"\n\"DestDir\"=sz:\"" +
                           fs::path(engine).parent_path().string() + "\"\n";
  ASSERT_TRUE(tv3test::WriteFile(store + "/registry-machine.reg", text.data(), text.size()));
  const std::string dvd = dir_.File("dvd.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job.AddDvdTarget(0), 0);
    ASSERT_EQ(job->SaveProject(dvd.c_str()), 0);
  }
  // The program in an empty environment but for its home and that machine store.
  auto run = [&](const std::string& project, const std::string& source, const std::string& folder) {
    const std::string log = dir_.File("run" + std::to_string(++runs_) + ".log");
    std::vector<std::string> argv = {"env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + Folder("home"),
                                     "TMPDIR=" + dir_.path(),
                                     "TRANSVUE_SYSTEM_DIR=" + store};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) argv.push_back(std::string(name) + "=" + v);
    argv.insert(argv.end(), {E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + folder,
                             "/Start", "/Closeapp", project, source});
    std::string out, err;
    const int rc = tv3test::Run(argv, &out, &err);
    log_ = e2e::ReadText(log) + err;
    return rc;
  };
  const std::string title = vobtest::VideoTs();
  ASSERT_FALSE(title.empty());
  struct Case {
    const char* what;
    std::string source;
    double seconds;  // of its sound
  } cases[] = {
      {"302M transport stream", e2e::Ts302m(2), AudioDuration(e2e::Ts302m(2))},
      // Title 1: 90 pictures and their sound, across three cells.
      {"DVD-Video title", title + "VIDEO_TS.IFO", 90 * 1001.0 / 30000},
      {"QuickTime movie", Mpeg2Movie(), AudioDuration(Mpeg2Movie())},
  };
  const std::string project = Project("novideo", 192000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.source.empty());
    ASSERT_GT(c.seconds, 0);
    const std::string folder = Folder(std::string("novideo") + std::to_string(&c - cases));
    ASSERT_EQ(run(project, c.source, folder), 0) << log_;
    const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
    ASSERT_EQ(mp3.size(), 1u) << log_;
    std::string out;
    ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=nw=1:nk=1", mp3[0]},
                           &out),
              0);
    // Whole frames, the coder's delay and the last frame's padding among them.
    EXPECT_NEAR(std::atof(out.c_str()), c.seconds + 1152.0 / 48000, 1152.0 / 48000) << out;
    EXPECT_EQ(e2e::DecodeErrors(mp3[0]), "");
    // The control: the same machine cannot start the DVD target.
    const std::string dvd_folder = Folder(std::string("dvd") + std::to_string(&c - cases));
    EXPECT_NE(run(dvd, c.source, dvd_folder), 0) << log_;
    EXPECT_TRUE(fs::is_empty(dvd_folder)) << log_;
    EXPECT_NE(log_.find("A required component (module) is missing"), std::string::npos) << log_;
    EXPECT_NE(log_.find(codecs + "/xqempeg3."), std::string::npos) << log_;
  }
#endif
}

// 3 s of H.264 pictures of `size` in groups of 15 as broadcast has them, with AAC sound; padded
// to 20 Mbit/s, so every size gives a file as long.
std::string H264Source(const std::string& size) {
  return tv3test::EnsureMedia(
      "e2e_mp3_h264_20M_" + size + ".ts",
      {"-f",       "lavfi",   "-i",      "testsrc2=size=" + size + ":rate=30000/1001:duration=3",
       "-f",       "lavfi",   "-i",      "sine=f=1000:r=48000:d=3",
       "-c:v",     "libx264", "-preset", "veryfast",
       "-crf",     "20",      "-g",      "15",
       "-c:a",     "aac",     "-ac",     "2",
       "-muxrate", "20M",     "-f",      "mpegts"});
}

// Every run scans every plug-in, but a plug-in's codec and crypto libraries are loaded only
// when the plug-in codes or authenticates something: a run into MP3 loads the AVI and DVD
// targets and the QuickTime import and maps no libavcodec (which brings some fifty libraries
// of its own) and no libcrypto (the grid link's), as the loader's own record of the files it
// opens shows.
TEST_F(Mp3Target, ARunLoadsNoLibraryOnlyTheOtherPluginsUse) {
#ifdef E2E_PROGRAM
  const std::string folder = Folder("lazy");
  const std::string record = dir_.File("loader");
  const std::string log = dir_.File("lazy.log");
  std::vector<std::string> argv = {"env",
                                   "LD_DEBUG=files",
                                   "LD_DEBUG_OUTPUT=" + record,
                                   E2E_PROGRAM,
                                   "/Nouser",
                                   "/Log:" + log,
                                   "/Targetdir:" + folder,
                                   "/Start",
                                   "/Closeapp",
                                   Project("lazy", 192000),
                                   e2e::Ts302m(1)};
  std::string out, err;
  ASSERT_EQ(tv3test::Run(argv, &out, &err), 0) << e2e::ReadText(log) << err;
  ASSERT_EQ(e2e::FindFiles(folder, ".mp3").size(), 1u) << e2e::ReadText(log);
  // One record a process: the program's is the one that loaded the plug-ins.
  std::string loaded;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind("loader.", 0) == 0) {
      const std::string text = e2e::ReadText(e.path().string());
      if (text.find("VNTDSTFHMP3.so") != std::string::npos) loaded = text;
    }
  ASSERT_FALSE(loaded.empty()) << "no record of the program's loading";
  EXPECT_NE(loaded.find("/VNTAVIDST2.so"), std::string::npos);
  EXPECT_NE(loaded.find("/VNTIQT3.so"), std::string::npos);
  EXPECT_NE(loaded.find("/VNTDSTDVD.so"), std::string::npos);
  EXPECT_EQ(loaded.find("libavcodec.so"), std::string::npos);
  EXPECT_EQ(loaded.find("libcrypto.so"), std::string::npos);
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// A run without a user shows nothing, so it starts no font library (which reads every
// installed font's description); a run for a user does, even where no display lets it show
// anything. The font library, given a configuration of its own, writes the cache of its one
// font folder when it starts.
TEST_F(Mp3Target, ARunWithoutAUserStartsNoFontLibrary) {
#ifdef E2E_PROGRAM
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(font)) GTEST_SKIP() << "no font to give the font library";
  const std::string fonts = Folder("fonts");
  fs::copy_file(font, fonts + "/font.ttf");
  const std::string config = dir_.File("fonts.conf");
  const std::string text = "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + fonts +
                           "</dir><cachedir>" + dir_.File("font-cache") +
                           "</cachedir></fontconfig>\n";
  ASSERT_TRUE(tv3test::WriteFile(config, text.data(), text.size()));
  const std::string project = Project("fonts", 192000);
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "for a user, without a display" : "without a user");
    fs::remove_all(dir_.File("font-cache"));
    const std::string folder = Folder(user ? "fonts-user" : "fonts-nouser");
    const std::string log = dir_.File("fonts.log");
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "FONTCONFIG_FILE=" + config,
                                     E2E_PROGRAM};
    if (!user) argv.push_back("/Nouser");
    argv.insert(argv.end(), {"/Log:" + log, "/Targetdir:" + folder, "/Start", "/Closeapp", project,
                             e2e::Ts302m(1)});
    std::string out, err;
    ASSERT_EQ(tv3test::Run(argv, &out, &err), 0) << e2e::ReadText(log) << err;
    EXPECT_EQ(e2e::FindFiles(folder, ".mp3").size(), 1u) << e2e::ReadText(log);
    EXPECT_EQ(fs::exists(dir_.File("font-cache")), user);
  }
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// CPU seconds, user and system, of a command and its children; -1 when it fails.
double CpuSeconds(const std::vector<std::string>& argv) {
  std::vector<std::string> shell = {"bash", "-c", "\"$@\" >/dev/null 2>&1 || exit 1; times",
                                    "bash"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  std::string out;
  if (tv3test::Run(shell, &out) != 0) return -1;
  // The shell's own times, then its children's.
  const size_t line = out.find('\n');
  int um = 0, sm = 0;
  double us = 0, ss = 0;
  if (line == std::string::npos ||
      std::sscanf(out.c_str() + line + 1, "%dm%lfs %dm%lfs", &um, &us, &sm, &ss) != 4)
    return -1;
  return um * 60 + us + sm * 60 + ss;
}

// The H.264 import needs its decoder to open a source, so a machine without it cannot show
// that the MP3 target's run decodes no picture; the CPU time does: a source of large pictures
// costs the program less than half of what decoding them alone costs ffmpeg on one thread more
// than the same sound beside small ones (the difference is their reading and indexing).
TEST_F(Mp3Target, DecodesNoPictureOfAnH264Source) {
#ifdef E2E_PROGRAM
  const std::string large = H264Source("1920x1080");
  const std::string small = H264Source("320x240");
  ASSERT_FALSE(large.empty());
  ASSERT_FALSE(small.empty());
  const double decode = CpuSeconds(
      {"ffmpeg", "-v", "error", "-threads", "1", "-i", large, "-map", "0:v:0", "-f", "null", "-"});
  ASSERT_GT(decode, 0);
  const std::string project = Project("cpu", 192000);
  double ours[2];
  for (int k : {0, 1}) {
    SCOPED_TRACE(k == 0 ? "large" : "small");
    const std::string folder = Folder("cpu" + std::to_string(k));
    const std::string log = dir_.File("cpu" + std::to_string(k) + ".log");
    ours[k] = CpuSeconds({E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + folder, "/Start",
                          "/Closeapp", project, k == 0 ? large : small});
    ASSERT_GT(ours[k], 0) << e2e::ReadText(log);
    const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
    ASSERT_EQ(mp3.size(), 1u);
    std::string out;
    ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=nw=1:nk=1", mp3[0]},
                           &out),
              0);
    EXPECT_NEAR(std::atof(out.c_str()), AudioDuration(large), 1152.0 / 48000) << out;
  }
  EXPECT_LT(ours[0] - ours[1], decode / 2)
      << "ours " << ours[0] << " s with large pictures, " << ours[1]
      << " s with small ones; decoding the large ones " << decode << " s";
#endif
}

// A run into the name another run is writing (its lock held, as a run holds it) is refused at
// its start and leaves the file there alone; once the other lets go, the name is free.
TEST_F(Mp3Target, ARunIntoANameAnotherWritesIsRefused) {
  const std::string source = e2e::Ts302m(2);
  ASSERT_FALSE(source.empty());
  const std::string project = Project("twice", 128000);
  const std::string folder = Folder("twice");
  const std::string name = fs::path(source).stem().string() + "_MP3.mp3";
  ASSERT_TRUE(tv3test::WriteFile(folder + "/" + name, "earlier", 7));
  const int fd = ::open((folder + "/." + name + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(Convert(project, source, folder), 0) << log_;
  EXPECT_NE(log_.find("could not be started: MP3 Exporter Error: the output is being written by "
                      "another conversion."),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;
  EXPECT_EQ(e2e::ReadText(folder + "/" + name), "earlier");
  ::close(fd);
  ASSERT_EQ(Convert(project, source, folder), 0) << log_;
  EXPECT_EQ(e2e::DecodeErrors(folder + "/" + name), "");
  // The run let go of the name: only the file is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{name});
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
