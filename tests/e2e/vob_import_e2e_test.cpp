// The installed program converts a DVD-Video folder (two titles, chapters, two audio
// streams) into the DVD target's VOB set and program stream; a folder with a damaged IFO file
// ends with the import's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dvd_media.h"
#include "e2e_support.h"
#include "setup_page.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/page_services.h"
#include "tv3test/support.h"
#include "tv3test/xdriver.h"
#include "win/backend.h"

namespace {

namespace fs = std::filesystem;

class VobImport : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
    if (!e2e::HaveDvd()) GTEST_SKIP() << "the DVD target is not built";
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#endif
  }
  std::string Project(int format) {
    const std::string path = dir_.File("p" + std::to_string(format) + ".TVP");
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    EXPECT_EQ(job.AddDvdTarget(format, &target), 0);
    EXPECT_EQ(job->SaveProject(path.c_str()), 0);
    return path;
  }
  int Convert(const std::string& project, const std::string& source, const std::string& folder) {
#ifdef E2E_PROGRAM
    const std::string log = dir_.File("run" + std::to_string(++runs_) + ".log");
    std::string out, err;
    const int rc = tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + folder,
                                 "/Start", "/Closeapp", project, source},
                                &out, &err);
    log_ = e2e::ReadText(log);
    return rc;
#else
    (void)project, (void)source, (void)folder;
    return -1;
#endif
  }
  std::string log_;
  int runs_ = 0;
};

// ffprobe's count of decoded pictures and the duration of the first stream of a type.
std::pair<int, double> Counted(const std::string& file, const char* type) {
  std::string out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", std::string(type) + ":0",
       "-show_entries", "stream=nb_read_frames,duration", "-of", "csv=p=0", file},
      &out);
  const size_t comma = out.find(',');
  if (comma == std::string::npos) return {-1, -1};
  // The fields come in the order ffprobe keeps them: duration, then the count.
  return {std::atoi(out.c_str() + comma + 1), std::atof(out.c_str())};
}

// The first presentation time of the first stream of a type, in seconds.
double StartTime(const std::string& file, const char* type) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", std::string(type) + ":0",
                "-show_entries", "stream=start_time", "-of", "csv=p=0", file},
               &out);
  return std::atof(out.c_str());
}

// Title 1 into the DVD target's VOB set and into a program stream: three cells of 28, 30 and
// 32 frames as the IFO file gives them, the cells joined without a lost or repeated frame,
// the sound starting with the pictures and lasting as long.
TEST_F(VobImport, ConvertsTheFirstTitleIntoTheDvdTargetsFormats) {
  const std::string dir = vobtest::VideoTs();
  ASSERT_FALSE(dir.empty());
  struct Case {
    int format;
    const char* name;
    const char* file;
  } cases[] = {{0, "vob", "VTS_01_1.VOB"}, {1, "ps", ".mpg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.File(c.name);
    fs::create_directories(folder);
    ASSERT_EQ(Convert(Project(c.format), dir + "VIDEO_TS.IFO", folder), 0) << log_;
    const auto files = e2e::FindFiles(folder, c.file);
    ASSERT_EQ(files.size(), 1u) << log_;
    const auto [frames, video_seconds] = Counted(files[0], "v");
    EXPECT_EQ(frames, 90);
    const auto [audio_frames, audio_seconds] = Counted(files[0], "a");
    EXPECT_GT(audio_frames, 0);
    EXPECT_NEAR(video_seconds, 90 * 1001.0 / 30000, 0.05);
    EXPECT_NEAR(audio_seconds, video_seconds, 0.05);
    EXPECT_NEAR(StartTime(files[0], "a"), StartTime(files[0], "v"), 1001.0 / 30000);
  }
}

// Folders whose titles carry more than pictures and one sound stream, each into a program
// stream: a subtitle stream (not laid over the pictures, not holding up the sound), a DTS
// stream beside the AC-3 one (the AC-3 sound is taken), a block of two angles (the title's
// length counts one), film with soft pulldown (delivered as its 23.976 pictures).
TEST_F(VobImport, ConvertsTitlesWithSubtitlesDtsAnglesAndFilm) {
  struct Case {
    const char* name;
    std::string (*folder)();
    int frames;
    double seconds;
  } cases[] = {
      {"subtitles", vobtest::SubtitleVideoTs, 60, 60 * 1001.0 / 30000},
      {"dts", vobtest::DtsVideoTs, 31, 31 * 1001.0 / 30000},
      {"angles", vobtest::AngleVideoTs, 60, 60 * 1001.0 / 30000},
      // The film pictures are brought back to the program stream's 29.97 by the target.
      {"film", vobtest::FilmVideoTs, 60, 60 * 1001.0 / 30000},
      // 150 film pictures in cells joined inside the cadence are 187.5 frames at 29.97.
      {"film joints", vobtest::OffCadenceFilmVideoTs, 188, 188 * 1001.0 / 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.folder();
    ASSERT_FALSE(dir.empty());
    const std::string folder = dir_.File(c.name);
    fs::create_directories(folder);
    ASSERT_EQ(Convert(Project(1), dir + "VIDEO_TS.IFO", folder), 0) << log_;
    const auto files = e2e::FindFiles(folder, ".mpg");
    ASSERT_EQ(files.size(), 1u) << log_;
    const auto [frames, video_seconds] = Counted(files[0], "v");
    EXPECT_EQ(frames, c.frames);
    EXPECT_NEAR(video_seconds, c.seconds, 0.05);
    const auto [audio_frames, audio_seconds] = Counted(files[0], "a");
    EXPECT_GT(audio_frames, 0);
    EXPECT_NEAR(audio_seconds, video_seconds, 0.1);
  }
}

// Sets a source setting through the engine's property list, as the settings page does.
int SetSourceValue(CVNTSrcModule* source, const std::string& key, int32_t value) {
  CVNTPropertyList* list = nullptr;
  if (source->GetPropertyList(&list) != 0 || !list) return -1;
  int status = -2;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    if (p && p->GetKey() && key == p->GetKey()) {
      status = p->SetLong(value);
      if (status == VNT_PROP_REREAD_ROW || status == VNT_PROP_REREAD_ALL ||
          status == VNT_PROP_REBUILD)
        status = 0;
      break;
    }
  }
  source->ReleasePropertyList(list);
  return status;
}

// Choosing other parts or another title changes the source's length in the engine at once: the
// times shown, the points it accepts and the conversion's length follow the choice, and a
// point past the new end is dropped.
TEST_F(VobImport, ChoosingOtherPartsOrTitlesChangesTheSourcesLength) {
  const std::string dir = vobtest::VideoTs();
  ASSERT_FALSE(dir.empty());
  tv3test::TempDir out;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  ASSERT_EQ(job->SetDefaultTargetDir(out.path().c_str()), 0);
  CVNTSrcModule* source = nullptr;
  const int added = job->AddSourceFile((dir + "VIDEO_TS.IFO").c_str(), &source, nullptr, 0);
  ASSERT_EQ(added, 0) << job.ErrorText(added);
  const int64_t frame = vobtest::kFrame;
  EXPECT_EQ(source->GetDuration(), 90 * frame);
  EXPECT_EQ(source->GetFrameCount(), 90);
  ASSERT_EQ(source->SetOutPoint(80 * frame), 0);
  // The first part alone: 28 pictures.
  ASSERT_EQ(SetSourceValue(source, "dvd_last_part_of_title_number", 0), 0);
  EXPECT_EQ(source->GetDuration(), 28 * frame);
  EXPECT_EQ(source->GetFrameCount(), 28);
  EXPECT_FALSE(source->HasOutPoint());
  EXPECT_NE(source->SetOutPoint(40 * frame), 0);
  // Another title has its own length: title 2 is one cell of all 90 pictures.
  ASSERT_EQ(SetSourceValue(source, "dvd_title_number", 1), 0);
  EXPECT_EQ(source->GetFrameCount(), 90);
  ASSERT_EQ(SetSourceValue(source, "dvd_title_number", 0), 0);
  // Back on title 1 the part chosen before is still its range.
  EXPECT_EQ(source->GetFrameCount(), 28);
  // The second and third parts: 62 pictures, converted whole.
  ASSERT_EQ(SetSourceValue(source, "dvd_last_part_of_title_number", 2), 0);
  ASSERT_EQ(SetSourceValue(source, "dvd_first_part_of_title_number", 1), 0);
  EXPECT_EQ(source->GetDuration(), 62 * frame);
  EXPECT_EQ(source->SetOutPoint(61 * frame), 0);
  ASSERT_EQ(source->SetOutPoint(-1), 0);
  int valid = -1;
  ASSERT_EQ(source->ValidateSettings(&valid), 0);
  EXPECT_EQ(source->GetDuration(), 62 * frame);
  ASSERT_EQ(job.AddDvdTarget(1), 0);
  ASSERT_EQ(job.Run(std::chrono::seconds(60)), VNT_MSG_CNV_FINISHED)
      << job.ErrorText(static_cast<int>(job.recorder().EndStatus()));
  const auto files = e2e::FindFiles(out.path(), ".mpg");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Counted(files[0], "v").first, 62);
  // The last picture's progress, before the end's: the job counts the length of the parts.
  const std::vector<int> progress = job.recorder().Progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_GE(progress[progress.size() - 2], 240);
}

// The tone of the first sound stream (Hz), from its zero crossings.
double ToneOf(const std::string& file) {
  std::string pcm;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-f", "s16le",
                    "-acodec", "pcm_s16le", "-ar", "48000", "-"},
                   &pcm) != 0)
    return 0;
  const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
  const size_t n = pcm.size() / 2;
  // Sign changes of the tone itself, between its first and last loud samples: a coder's quiet
  // lead-in and tail ring about zero and would count as more.
  constexpr int kLoud = 256;
  size_t crossings = 0, first = n, last = 0;
  int sign = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::abs(s[i]) < kLoud) continue;
    const int now = s[i] < 0 ? -1 : 1;
    if (sign != 0 && now != sign) ++crossings, last = i;
    if (sign == 0) first = i;
    sign = now;
  }
  return last > first ? crossings / 2.0 / (double(last - first) / 48000) : 0;
}

// The title with its 24-bit LPCM track chosen in the project, run after run into both formats
// through the program: no run stalls, and every picture and the whole sound arrive.
TEST_F(VobImport, TheLpcmTrackOfATitleConvertsRunAfterRun) {
  const std::string dir = vobtest::Lpcm24VideoTs();
  ASSERT_FALSE(dir.empty());
  // The projects: the folder's title with its second sound stream, into each format.
  std::string projects[2];
  for (int format = 0; format < 2; ++format) {
    projects[format] = dir_.File("lpcm" + std::to_string(format) + ".TVP");
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* source = nullptr;
    const int added = job->AddSourceFile((dir + "VIDEO_TS.IFO").c_str(), &source, nullptr, 0);
    ASSERT_EQ(added, 0) << job.ErrorText(added);
    ASSERT_EQ(SetSourceValue(source, "audio_stream_id", 1), 0);
    ASSERT_EQ(job.AddDvdTarget(format), 0);
    ASSERT_EQ(job->SaveProject(projects[format].c_str()), 0);
  }
  const char* asked = std::getenv("VOB_LPCM_RUNS");
  const int runs = asked ? std::atoi(asked) : 4;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    const int format = run % 2;
    tv3test::TempDir out;
#ifdef E2E_PROGRAM
    const std::string log = dir_.File("lpcm" + std::to_string(run) + ".log");
    std::string text, err;
    ASSERT_EQ(tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + out.path(),
                            "/Start", "/Closeapp", projects[format]},
                           &text, &err),
              0)
        << e2e::ReadText(log) << err;
    EXPECT_NE(e2e::ReadText(log).find("Conversion Finished"), std::string::npos)
        << e2e::ReadText(log);
#endif
    const auto files = e2e::FindFiles(out.path(), format == 0 ? "VTS_01_1.VOB" : ".mpg");
    ASSERT_EQ(files.size(), 1u);
    const auto [frames, video_seconds] = Counted(files[0], "v");
    EXPECT_EQ(frames, 60);
    const auto [audio_frames, audio_seconds] = Counted(files[0], "a");
    EXPECT_GT(audio_frames, 0);
    EXPECT_NEAR(audio_seconds, video_seconds, 0.05);
    // The LPCM track's tone, not the AC-3 track's 440 Hz.
    EXPECT_NEAR(ToneOf(files[0]), 660, 15);
  }
}

// The share of 10 ms blocks of the first sound stream, from `from` seconds to `to`, that
// carry sound (a peak above -30 dBFS) rather than silence.
double SoundedShare(const std::string& file, double from, double to) {
  std::string pcm;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-f", "s16le",
                    "-acodec", "pcm_s16le", "-ar", "48000", "-"},
                   &pcm) != 0)
    return -1;
  const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
  const size_t n = pcm.size() / 2, block = 480;
  int blocks = 0, sounded = 0;
  for (size_t b = size_t(from * 48000); b + block <= std::min(n, size_t(to * 48000)); b += block) {
    int peak = 0;
    for (size_t i = b; i < b + block; ++i) peak = std::max(peak, std::abs(int(s[i])));
    ++blocks;
    sounded += peak > 1000;
  }
  return blocks ? double(sounded) / blocks : -1;
}

// A range that ends inside the title, by an out point or by its last part, keeps its sound to
// its end: a cell's last moments of sound are multiplexed into the next cell's data, which
// the range does not otherwise reach.
TEST_F(VobImport, ARangeEndingInsideTheTitleKeepsItsSoundToTheEnd) {
  const std::string dir = vobtest::Mp2VideoTs();
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* name;
    int64_t out;    // out point in frames, -1 none
    int last_part;  // -1 the title's last
    int frames;
  } cases[] = {{"out point", 27, -1, 27}, {"first part", -1, 0, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = dir_.File(std::string("range_") + c.name + ".TVP");
    {
      e2e::EngineJob job;
      ASSERT_TRUE(job.ok()) << job.why();
      CVNTSrcModule* source = nullptr;
      const int added = job->AddSourceFile((dir + "VIDEO_TS.IFO").c_str(), &source, nullptr, 0);
      ASSERT_EQ(added, 0) << job.ErrorText(added);
      if (c.last_part >= 0) {
        ASSERT_EQ(SetSourceValue(source, "dvd_last_part_of_title_number", c.last_part), 0);
      }
      if (c.out >= 0) {
        ASSERT_EQ(source->SetOutPoint(c.out * vobtest::kFrame), 0);
      }
      ASSERT_EQ(job.AddDvdTarget(1), 0);
      ASSERT_EQ(job->SaveProject(project.c_str()), 0);
    }
    tv3test::TempDir out;
#ifdef E2E_PROGRAM
    const std::string log = dir_.File(std::string("range_") + c.name + ".log");
    std::string text, err;
    ASSERT_EQ(tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log, "/Targetdir:" + out.path(),
                            "/Start", "/Closeapp", project},
                           &text, &err),
              0)
        << e2e::ReadText(log) << err;
#endif
    const auto files = e2e::FindFiles(out.path(), ".mpg");
    ASSERT_EQ(files.size(), 1u);
    const auto [frames, video_seconds] = Counted(files[0], "v");
    EXPECT_EQ(frames, c.frames);
    const auto [audio_frames, audio_seconds] = Counted(files[0], "a");
    EXPECT_NEAR(audio_seconds, video_seconds, 0.05);
    // The tone runs to the range's end; the encoder's last frame may fade, so the share is
    // taken up to 50 ms before it.
    EXPECT_GT(SoundedShare(files[0], 0.1, video_seconds - 0.05), 0.95);
    EXPECT_GT(SoundedShare(files[0], video_seconds - 0.45, video_seconds - 0.05), 0.95);
  }
}

// MPEG sound takes its channels from the stream: a mono track its title set calls stereo
// converts, its tone in both channels of the VOB set's and the MP3 target's stereo.
TEST_F(VobImport, MonoMpegSoundMarkedStereoConverts) {
  const std::string dir = vobtest::MonoMp2VideoTs();
  ASSERT_FALSE(dir.empty());
  for (const char* target : {"dvd", "mp3"}) {
    SCOPED_TRACE(target);
    const std::string project = std::string(target) == "dvd"
                                    ? Project(0)
                                    : std::string(E2E_SOURCE_DIR) + "/examples/mp3.TVP";
    tv3test::TempDir out;
    ASSERT_EQ(Convert(project, dir + "VIDEO_TS.IFO", out.path()), 0) << log_;
    auto files = e2e::FindFiles(out.path(), std::string(target) == "dvd" ? "_1.VOB" : ".mp3");
    ASSERT_EQ(files.size(), 1u) << log_;
    std::string pcm;
    ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", files[0], "-map", "0:a:0", "-f", "s16le",
                            "-acodec", "pcm_s16le", "-"},
                           &pcm),
              0);
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t frames = pcm.size() / 4;
    EXPECT_NEAR(double(frames) / 48000, 2.0, 0.05);
    double left = 0, right = 0;
    for (size_t i = frames / 4; i < frames * 3 / 4; ++i)
      left += std::abs(s[2 * i]), right += std::abs(s[2 * i + 1]);
    EXPECT_GT(left / double(frames / 2), 1000) << "no tone on the left";
    EXPECT_NEAR(left, right, left * 0.02) << "the channels differ";
  }
}

// A title whose only sound is DTS, which has no decoder here, into the DVD target's VOB set
// (which needs a sound track): the set gets silence as long as the pictures.
TEST_F(VobImport, ADtsOnlyTitleGetsSilentSound) {
  const std::string dir = vobtest::DtsVideoTs();
  ASSERT_FALSE(dir.empty());
  tv3test::TempDir out;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  ASSERT_EQ(job->SetDefaultTargetDir(out.path().c_str()), 0);
  CVNTSrcModule* source = nullptr;
  const int added = job->AddSourceFile((dir + "VIDEO_TS.IFO").c_str(), &source, nullptr, 0);
  ASSERT_EQ(added, 0) << job.ErrorText(added);
  ASSERT_EQ(SetSourceValue(source, "dvd_title_number", 1), 0);
  ASSERT_EQ(job.AddDvdTarget(0), 0);
  ASSERT_EQ(job.Run(std::chrono::seconds(60)), VNT_MSG_CNV_FINISHED)
      << job.ErrorText(static_cast<int>(job.recorder().EndStatus()));
  const auto files = e2e::FindFiles(out.path(), "VTS_01_1.VOB");
  ASSERT_EQ(files.size(), 1u);
  const auto [frames, video_seconds] = Counted(files[0], "v");
  EXPECT_GE(frames, 30);
  const auto [audio_frames, audio_seconds] = Counted(files[0], "a");
  EXPECT_GT(audio_frames, 0);
  EXPECT_NEAR(audio_seconds, video_seconds, 0.05);
  // Silence, not the other title's tone.
  std::string out_text, err_text;
  tv3test::Run({"ffmpeg", "-v", "info", "-i", files[0], "-map", "0:a:0", "-af", "volumedetect",
                "-f", "null", "-"},
               &out_text, &err_text);
  const size_t at = err_text.find("max_volume: ");
  ASSERT_NE(at, std::string::npos) << err_text;
  EXPECT_LT(std::atof(err_text.c_str() + at + 12), -80.0) << err_text.substr(at, 40);
}

// A title whose VOB file is gone: the run fails and says which file and why, rather than
// converting something else; with missing files ignored, what is left is converted and the
// user is warned.
TEST_F(VobImport, AMissingVobIsNamedOrWarnedAbout) {
  const std::string dir = vobtest::CopyOf("vntsvob_e2e_missing");
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(fs::remove(dir + "VTS_01_1.VOB"));
  const std::string folder = dir_.File("missing");
  fs::create_directories(folder);
  EXPECT_EQ(Convert(Project(1), dir + "VIDEO_TS.IFO", folder), 1) << log_;
  EXPECT_NE(log_.find("VTS_01_"), std::string::npos) << log_;
  EXPECT_NE(log_.find("File not found."), std::string::npos) << log_;
  EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;

  {
    // The longest title, the one chosen, lies in the first title set, whose VOB is gone; the
    // second title set is whole, and must not be converted in its place.
    SCOPED_TRACE("two title sets");
    const std::string set = dvdset::Set();
    ASSERT_FALSE(set.empty());
    const std::string two = dir_.File("two/");
    fs::copy(set + "/VIDEO_TS", two, fs::copy_options::recursive);
    ASSERT_TRUE(fs::remove(two + "VTS_01_1.VOB"));
    const std::string into = dir_.File("two_out");
    fs::create_directories(into);
    EXPECT_EQ(Convert(Project(1), two + "VIDEO_TS.IFO", into), 1) << log_;
    EXPECT_NE(log_.find("VTS_01_1.VOB (File not found.)"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;
  }

  tv3test::TempDir out;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  ASSERT_EQ(job->SetDefaultTargetDir(out.path().c_str()), 0);
  CVNTSrcModule* source = nullptr;
  const int added = job->AddSourceFile((dir + "VIDEO_TS.IFO").c_str(), &source, nullptr, 0);
  ASSERT_EQ(added, 0) << job.ErrorText(added);
  ASSERT_EQ(SetSourceValue(source, "basic_ignore_missing_files", 1), 0);
  ASSERT_EQ(job.AddDvdTarget(1), 0);
  // The title's only file is gone: nothing is left to convert, and the run does not say it
  // finished.
  EXPECT_NE(job.Run(std::chrono::seconds(60)), VNT_MSG_CNV_FINISHED);
  const std::vector<int> codes = job.recorder().Codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), VNT_MSG_CONVERSION_WARNING), codes.end());
  EXPECT_NE(job.ErrorText(VNT_W_PLUGIN).find("missing and were skipped"), std::string::npos);
}

// A title VOB cut short is named as such, not as the next VOB "not found"; where the cut falls
// on a sector's end it could as well be the next VOB that is missing, and both are named.
TEST_F(VobImport, ACutVobIsNamedAsCutShort) {
  struct Case {
    const char* name;
    uint64_t (*keep)(uint64_t size);
    std::string words;
  } cases[] = {
      {"inside a sector", [](uint64_t size) { return size / 2 / 2048 * 2048 + 1000; },
       "VTS_01_1.VOB (The file is cut short: its IFO file places more of the title in it than"},
      {"empty", [](uint64_t) { return uint64_t{0}; },
       "VTS_01_1.VOB (The file is cut short: its IFO file places more of the title in it than "
       "its 0 bytes.)"},
      {"at a sector's end", [](uint64_t size) { return size / 2 / 2048 * 2048; },
       "VTS_01_2.VOB (File not found. The title its IFO file gives goes on past the end of "
       "VTS_01_1.VOB ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = vobtest::CopyOf("vntsvob_e2e_cut");
    ASSERT_FALSE(dir.empty());
    const std::vector<uint8_t> whole = tv3test::ReadFile(dir + "VTS_01_1.VOB");
    ASSERT_GT(whole.size(), 4 * 2048u);
    ASSERT_TRUE(tv3test::WriteFile(dir + "VTS_01_1.VOB", whole.data(), c.keep(whole.size())));
    const std::string folder = dir_.File(std::string("cut ") + c.name);
    fs::create_directories(folder);
    EXPECT_EQ(Convert(Project(1), dir + "VIDEO_TS.IFO", folder), 1) << log_;
    EXPECT_NE(log_.find(dir + c.words), std::string::npos) << log_;
    EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;
  }
}

TEST_F(VobImport, ADamagedIfoEndsWithTheImportsText) {
  const std::string dir = vobtest::CopyOf("vntsvob_e2e_bad");
  ASSERT_FALSE(dir.empty());
  const std::string junk(4096, 'x');
  ASSERT_TRUE(tv3test::WriteFile(dir + "VIDEO_TS.IFO", junk.data(), junk.size()));
  const std::string folder = dir_.File("bad");
  fs::create_directories(folder);
  EXPECT_NE(Convert(Project(1), dir + "VIDEO_TS.IFO", folder), 0) << log_;
  EXPECT_NE(log_.find("DVDVIDEO-VMG"), std::string::npos) << log_;
}

using e2e::kFrameEdit;
using e2e::kPicture;
using e2e::kToolBar;
using e2e::ShownPicturePsnr;
#ifdef E2E_PROGRAM
using e2e::OpenSetupPage;
using e2e::ProgramEnvironment;
using e2e::TypeFrame;
#endif

// The source's setup page of a DVD-Video folder, opened as a person opens it, shows the title's
// picture through the engine's preview: its first picture, then the one of a typed frame.
TEST_F(VobImport, TheSetupPageShowsTheTitlesPicture) {
#ifdef E2E_PROGRAM
  using namespace std::chrono_literals;
  const std::string dir = vobtest::VideoTs();
  ASSERT_FALSE(dir.empty());
  tv3test::TempDir home;
  tv3test::ProgramUnderX program({E2E_PROGRAM, dir + "VIDEO_TS.IFO"}, ProgramEnvironment(home),
                                 dir_.path());
  if (!program.ok()) GTEST_SKIP() << program.why();
  tv3test::WindowDump d = OpenSetupPage(program);
  const tv3test::DumpedWindow* picture = d.Visible(kPicture);
  ASSERT_TRUE(picture) << d.Describe() << program.Errors();
  // The picture fills the control.
  const tv3test::ScreenRect inner = picture->rect;
  const std::string vob = dir + "VTS_01_1.VOB";
  const std::string shot = std::string(E2E_BUILD_DIR) + "/vob_setup_page.png";
  // The picture that shows once the page has painted it.
  auto shown = [&](int frame) {
    double best = 0;
    for (int tries = 0; tries < 20 && best < 35; ++tries) {
      program.Dump();
      if (program.Snapshot(shot)) best = std::max(best, ShownPicturePsnr(shot, inner, vob, frame));
      if (best < 35) std::this_thread::sleep_for(100ms);
    }
    return best;
  };
  const double first = shown(0);
  EXPECT_GE(first, 35.0) << "the first picture";
  // A frame typed in shows that frame.
  const tv3test::DumpedWindow* frame_edit = d.Visible(kFrameEdit);
  ASSERT_TRUE(frame_edit);
  TypeFrame(program, *frame_edit, "45");
  const double typed = shown(45);
  EXPECT_GE(typed, 35.0) << "frame 45";
  program.Snapshot(shot);
  EXPECT_LT(ShownPicturePsnr(shot, inner, vob, 0), 30.0) << "frame 45 is not the first";
  program.Stop();
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// The PSNR of one area of two screen shots ("inf" for the same pixels: a large number).
double SamePlacePsnr(const std::string& a, const std::string& b, const tv3test::ScreenRect& r) {
  const std::string crop = "crop=" + std::to_string(r.Width()) + ":" + std::to_string(r.Height()) +
                           ":" + std::to_string(r.left) + ":" + std::to_string(r.top) +
                           ",format=yuv420p";
  std::string err;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-i", a, "-i", b, "-filter_complex",
                    "[0:v]" + crop + "[a];[1:v]" + crop + "[b];[a][b]psnr", "-frames:v", "1", "-f",
                    "null", "-"},
                   nullptr, &err) != 0)
    return 0;
  const size_t at = err.rfind("PSNR y:");
  if (at == std::string::npos) return 0;
  if (err.compare(at + 7, 3, "inf") == 0) return 1000;
  return std::strtod(err.c_str() + at + 7, nullptr);
}

// Play on the setup page plays the title through the import's own player: the picture moves on
// by itself and the position follows; Stop holds the picture where it stopped; at the title's
// end the page plays it again from the start.
TEST_F(VobImport, PlayOnTheSetupPagePlaysTheTitleAndStopHoldsIt) {
#ifdef E2E_PROGRAM
  using namespace std::chrono_literals;
  const std::string dir = vobtest::VideoTs();
  ASSERT_FALSE(dir.empty());
  tv3test::TempDir home;
  tv3test::ProgramUnderX program({E2E_PROGRAM, dir + "VIDEO_TS.IFO"}, ProgramEnvironment(home),
                                 dir_.path());
  if (!program.ok()) GTEST_SKIP() << program.why();
  tv3test::WindowDump d = OpenSetupPage(program);
  const tv3test::DumpedWindow* picture = d.Visible(kPicture);
  const tv3test::DumpedWindow* bar = d.Visible(kToolBar);
  ASSERT_TRUE(picture && bar) << d.Describe() << program.Errors();
  const tv3test::ScreenRect inner = picture->rect, bar_rect = bar->rect;
  const std::string vob = dir + "VTS_01_1.VOB";
  const std::string shot = std::string(E2E_BUILD_DIR) + "/vob_play.png";
  const std::string held = dir_.File("held.png"), later = dir_.File("later.png");
  // The first picture, paused.
  double first = 0;
  for (int tries = 0; tries < 20 && first < 35; ++tries) {
    if (program.Snapshot(shot)) first = ShownPicturePsnr(shot, inner, vob, 0);
    if (first < 35) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(first, 35.0) << "the first picture";
  // The transport buttons, 34 pixels each: play, stop, ...
  auto press = [&](int i) { program.Click(bar_rect.left + 4 + i * 34 + 15, bar_rect.top + 18); };
  auto frame = [&] {
    const tv3test::WindowDump w = program.Dump();
    const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
    return f ? std::atoi(f->text.c_str()) : -1;
  };
  press(0);
  // The picture moves away from the first one by itself, and the position with it.
  double moved = 100;
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && (moved >= 30 || frame() < 10)) {
    std::this_thread::sleep_for(100ms);
    if (program.Snapshot(shot)) moved = ShownPicturePsnr(shot, inner, vob, 0);
    seen += std::to_string(frame()) + ":" + std::to_string(int(moved)) + " ";
  }
  EXPECT_LT(moved, 30.0) << "the picture while playing; position:PSNR " << seen;
  const int playing_at = frame();
  EXPECT_GE(playing_at, 10);
  press(1);
  // Stopped: the position and the picture stay.
  std::this_thread::sleep_for(500ms);
  const int stopped_at = frame();
  ASSERT_TRUE(program.Snapshot(held));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program.Snapshot(later));
  EXPECT_EQ(frame(), stopped_at);
  EXPECT_GE(SamePlacePsnr(held, later, inner), 100.0) << "the held picture";
  // The picture held is the title's at the stopped position.
  EXPECT_GE(std::max({ShownPicturePsnr(held, inner, vob, stopped_at),
                      ShownPicturePsnr(held, inner, vob, stopped_at - 1),
                      ShownPicturePsnr(held, inner, vob, stopped_at + 1)}),
            30.0)
      << "frame " << stopped_at;
  // Played from frame 60 to the title's end, the page is told and plays again from its in
  // point, the title's start (a DVD title has no in point of its own), and the position follows.
  const tv3test::WindowDump now = program.Dump();
  const tv3test::DumpedWindow* frame_edit = now.Visible(kFrameEdit);
  ASSERT_TRUE(frame_edit) << now.Describe();
  TypeFrame(program, *frame_edit, "60");
  program.WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        return f && f->text == "60";
      },
      5s);
  press(0);
  std::vector<int> frames;
  bool late = false, again = false;
  const auto until_again = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until_again && !again) {
    std::this_thread::sleep_for(50ms);
    const int f = frame();
    if (f < 0) continue;
    frames.push_back(f);
    late = late || f >= 80;
    again = late && f < 20;
  }
  // Playing on after the restart.
  std::this_thread::sleep_for(600ms);
  frames.push_back(frame());
  std::string after;
  for (int f : frames) after += std::to_string(f) + " ";
  EXPECT_TRUE(again) << "frames seen: " << after;
  EXPECT_GT(frames.back(), 5) << "frames seen: " << after;
  EXPECT_LT(frames.back(), 60) << "frames seen: " << after;
  program.Stop();
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// A picture window that hands its messages to a source's player hook, as the program's does.
class HookedWindow : public win::mfc::CWnd {
 public:
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override {
    if (hook && hook(msg, wParam, lParam, context) == 2) ++ends;
    return win::mfc::CWnd::WindowProc(msg, wParam, lParam);
  }
  VNTPlayerHook hook = nullptr;
  void* context = nullptr;
  int ends = 0;
};

// Played through the engine's player into a window, the title's end is told to the window's
// hook once, the player waiting at the title's start; playing again tells it again.
TEST_F(VobImport, PlayingToTheTitlesEndIsToldToThePictureWindow) {
  using namespace win;
  using namespace std::chrono_literals;
  const std::string dir = vobtest::VideoTs();
  ASSERT_FALSE(dir.empty());
  UseHeadless();
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  CVNTSrcModule* source = nullptr;
  const int added = job->AddSourceFile((dir + "VIDEO_TS.IFO").c_str(), &source, nullptr, 0);
  ASSERT_EQ(added, 0) << job.ErrorText(added);
  HookedWindow window;
  ASSERT_TRUE(window.CreateEx(0, "Static", "picture", WS_POPUP | WS_VISIBLE, RECT{0, 0, 360, 240},
                              nullptr, 0));
  ASSERT_EQ(source->OpenPlayer(window.m_hWnd, &window.hook, &window.context), 0);
  ASSERT_TRUE(window.hook);
  // Plays from half a second before the end; the end comes within a few seconds.
  auto play_to_end = [&] {
    int64_t at = source->GetDuration() - 13500000;
    EXPECT_EQ(source->Seek(&at), 0);
    EXPECT_EQ(source->Play(&at), 0);
    const int before = window.ends;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (window.ends == before && std::chrono::steady_clock::now() < until) {
      WaitMessage(20);
      PumpMessages();
    }
    return window.ends - before;
  };
  EXPECT_EQ(play_to_end(), 1);
  // Stopped at the end, ready at the title's start: nothing more is told.
  int64_t stopped = -1;
  EXPECT_EQ(source->Stop(&stopped), 0);
  EXPECT_EQ(stopped, 0);
  for (int i = 0; i < 20; ++i) {
    WaitMessage(20);
    PumpMessages();
  }
  EXPECT_EQ(window.ends, 1);
  EXPECT_EQ(play_to_end(), 1);
  source->Stop(&stopped);
  window.hook = nullptr;
  source->ClosePlayer();
  window.DestroyWindow();
}

// What a row of the settings page shows: the chosen item of a list, a check box's state, the
// text of the others.
std::string Shown(tv3pages::CCtrlListItem& row) {
  using namespace win;
  const int type = row.ControlType();
  if (type == 10 && row.control) {
    const auto sel = row.control->SendMessage(CB_GETCURSEL);
    if (sel < 0) return "";
    char text[512] = {};
    row.control->SendMessage(CB_GETLBTEXT, WPARAM(sel), reinterpret_cast<LPARAM>(text));
    return text;
  }
  if (type == 2) return tv3pages::CCtrlListItem::ReadValue(row.property) ? "on" : "off";
  return tv3pages::CCtrlListItem::GetValueText(row.property);
}

// The source's settings as its settings page lists them over the engine: each pane's rows
// under its category with their texts. A title chosen in its row refreshes what follows the
// title (its length, its parts, the sound it offers) and keeps what the new title still offers
// (a part range the title has, the angle); the project keeps the choice.
TEST_F(VobImport, TheSettingsPageShowsEachPanesRowsAndFollowsTheTitle) {
  using namespace win;
  const std::string dir = vobtest::VideoTs();
  ASSERT_FALSE(dir.empty());
  std::string why;
  auto engine = platform::LoadedModule::Load(E2E_ENGINE, &why);
  ASSERT_TRUE(engine) << why;
  auto compile = engine->Function<VNTCompileConfigListFn>("CompileConfigList");
  ASSERT_TRUE(compile);
  UseHeadless();
  tv3pages::Services().compile_config_list = [compile](CVNTPropertyList* l, int mode) {
    return compile(l, mode);
  };
  tv3pages::Services().report_status = [](int s) { return s; };
  const std::string project = dir_.File("settings.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* source = nullptr;
    const int added = job->AddSourceFile((dir + "VIDEO_TS.IFO").c_str(), &source, nullptr, 0);
    ASSERT_EQ(added, 0) << job.ErrorText(added);
    mfc::CWnd page;
    page.CreateEx(0, "Static", "page", WS_POPUP | WS_VISIBLE, RECT{0, 0, 600, 900}, nullptr, 0);
    tv3pages::CSrcCtrlList list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 600, 900}, &page));
    ASSERT_TRUE(list.Load(source, 3, nullptr, TRUE));
    auto rows = [&] {
      std::map<std::string, std::string> shown;
      for (auto& row : list.Rows())
        shown[std::string(row->property->GetLabel()) + "|" + row->property->GetName()] =
            Shown(*row);
      return shown;
    };
    auto row = [&](const std::string& key) -> tv3pages::CCtrlListItem* {
      for (auto& r : list.Rows())
        if (key == r->property->GetKey()) return r.get();
      return nullptr;
    };
    const std::map<std::string, std::string> want = {
        {"基本设置|源文件", dir + "VIDEO_TS.IFO"},
        {"基本设置|长度", "00:00:03;00"},
        {"基本设置|字幕", "1 (3 章节, 总长度 00:00:03;00) (默认) "},
        {"基本设置|第一章节", "1"},
        {"基本设置|最后章节", "3"},
        {"基本设置|使用时标", "on"},
        {"基本设置|忽略遗失文件", "off"},
        {"视频|角", "1"},
        {"视频|帧速率(fps)", "29.970"},
        {"视频|视频帧尺寸", "720 x 480"},
        {"视频|长宽比", "4 x 3"},
        {"视频|使用电影解码器", "off"},
        {"音频|流 ID", "流ID: 0xBD80 (English) (2)"},
        {"音频|流类型", "AC3"},
        {"音频|采样率(kHz)", "48.000"},
        {"音频|比特 / 采样", "16"},
        {"音频|通道", "立体声"},
        {"音频|解码器", "Quorvik AC3 解码器"},
        {"音频|解码器性能", ""},
    };
    std::map<std::string, std::string> shown = rows();
    for (const auto& [name, text] : want) EXPECT_EQ(shown[name], text) << name;
    // A progressive title: the order it detects is a default that neither field order carries.
    ASSERT_TRUE(row("video_frame_mode"));
    EXPECT_STREQ(row("video_frame_mode")->property->GetChoices(), "下场优先\n上场优先");
    EXPECT_EQ(tv3pages::CCtrlListItem::ReadValue(row("video_frame_mode")->property), 3);
    // A part range, a field order and the second sound stream chosen in their rows; then the
    // title.
    auto choose = [&](const char* key, int32_t value) {
      tv3pages::CCtrlListItem* r = row(key);
      ASSERT_TRUE(r && r->control) << key;
      int at = -1;
      for (int i = 0; i < int(r->control->SendMessage(CB_GETCOUNT)); ++i)
        if (int32_t(r->control->SendMessage(CB_GETITEMDATA, WPARAM(i))) == value) at = i;
      ASSERT_GE(at, 0) << key << " " << value;
      r->control->SendMessage(CB_SETCURSEL, WPARAM(at));
      list.SendMessage(WM_COMMAND, MAKEWPARAM(r->id, CBN_SELCHANGE),
                       reinterpret_cast<LPARAM>(r->control->m_hWnd));
      PumpMessages();
      list.RefreshAll();
    };
    choose("dvd_last_part_of_title_number", 1);
    EXPECT_EQ(rows()["基本设置|长度"], "00:00:01;28");
    choose("video_frame_mode", 1);
    choose("audio_stream_id", 1);
    shown = rows();
    EXPECT_EQ(shown["音频|流类型"], "PCM");
    // No AC-3 sound: its decoder's rows are out of reach.
    for (const char* key : {"ac3dec_name", "ac3dec_index", "ac3dec_property_page"})
      EXPECT_FALSE(row(key)->property->IsEnabled()) << key;
    choose("dvd_title_number", 1);
    shown = rows();
    // Title 2 has one part: the range falls back to it; its length is the whole clip.
    EXPECT_EQ(shown["基本设置|字幕"], "2 (1 章节, 总长度 00:00:03;00)");
    EXPECT_EQ(shown["基本设置|最后章节"], "1");
    EXPECT_EQ(shown["基本设置|长度"], "00:00:03;00");
    EXPECT_EQ(source->GetFrameCount(), 90);
    // The title's own offer: what it still carries stays chosen.
    EXPECT_EQ(shown["视频|隔行扫描"], "下场优先");
    EXPECT_EQ(shown["音频|流 ID"], "流ID: 0xBDA0 (German) (2)");
    EXPECT_EQ(shown["音频|流类型"], "PCM");
    for (const char* kept : {"视频|角", "视频|使用电影解码器", "基本设置|使用时标"})
      EXPECT_EQ(shown[kept], want.at(kept)) << kept;
    // Back on title 1 the part it has stays chosen: its first part alone.
    choose("dvd_title_number", 0);
    shown = rows();
    EXPECT_EQ(shown["基本设置|第一章节"], "1");
    EXPECT_EQ(shown["基本设置|最后章节"], "1");
    EXPECT_EQ(shown["基本设置|长度"], "00:00:00;28");
    EXPECT_EQ(source->GetFrameCount(), 28);
    choose("dvd_title_number", 1);
    list.Clear();
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  tv3pages::ResetServices();
  const std::string text = e2e::ReadText(project);
  EXPECT_NE(text.find("dvd_title_number=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("dvd_last_part_of_title_number=\"0\""), std::string::npos) << text;
  EXPECT_NE(text.find("audio_stream_id=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("video_frame_mode=\"1\""), std::string::npos) << text;
}

}  // namespace
