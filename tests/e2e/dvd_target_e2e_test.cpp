// The DVD target as a user meets it: the program run headless on projects with changed settings,
// each on a short source made by ffmpeg. Failures must not look finished, sound must stay with
// its pictures, and every setting the target accepts must give a set within DVD-Video's limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "platform/registry.h"
#include "tv3test/support.h"
#if defined(E2E_DVDREAD)
#include "dvd_probe.h"
#endif
#if defined(E2E_VBV)
#include "venc_test_util.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kVobSet = 0;
constexpr int kProgramStream = 1;
constexpr int kElementary = 2;

struct Setting {
  std::string key;
  int value;
};

// A source of `seconds` with a white flash in the picture and a beep in the sound at the same
// moment, 1.5 s in; the sound starts `audio_lag` seconds after the picture (before it when
// negative).
std::string SyncSource(double audio_lag, const std::string& rate = "30000/1001",
                       const std::string& size = "720x480", int seconds = 4) {
  const double vshift = audio_lag < 0 ? -audio_lag : 0, ashift = audio_lag > 0 ? audio_lag : 0;
  const double flash = 1.5 - vshift, beep = 1.5 - ashift;
  std::ostringstream name;
  name << "dvd_sync2_" << static_cast<int>(std::lround(audio_lag * 1000)) << "_"
       << rate.substr(0, rate.find('/')) << "_" << size << "_" << seconds << "s.ts";
  const std::string d = std::to_string(seconds);
  auto text = [](double x) { return std::to_string(x); };
  return tv3test::EnsureMedia(
      name.str(), {"-itsoffset",
                   text(vshift),
                   "-f",
                   "lavfi",
                   "-i",
                   "color=c=0x202020:s=" + size + ":r=" + rate + ":d=" + d +
                       ",drawbox=c=white:t=fill:enable='between(t," + text(flash) + "," +
                       text(flash + 0.03) + ")'",
                   "-itsoffset",
                   text(ashift),
                   "-f",
                   "lavfi",
                   "-i",
                   "aevalsrc='0.03*sin(2*PI*440*t)+0.8*sin(2*PI*1000*t)*between(t," + text(beep) +
                       "," + text(beep + 0.1) + ")':s=48000:d=" + d,
                   "-c:v",
                   "mpeg2video",
                   "-b:v",
                   "6M",
                   "-g",
                   "12",
                   "-c:a",
                   "mp2",
                   "-ar",
                   "48000",
                   "-ac",
                   "2",
                   "-b:a",
                   "192k",
                   "-f",
                   "mpegts"});
}

std::string VideoOnlySource() {
  return tv3test::EnsureMedia("dvd_video_only_2s.ts",
                              {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:d=2",
                               "-c:v", "mpeg2video", "-b:v", "6M", "-f", "mpegts"});
}

// Times (s) of each stream's first packet, and of the first bright picture and the first loud
// sound, as ffmpeg reads the file.
struct Timing {
  double video_start = NAN, audio_start = NAN, flash = NAN, beep = NAN, sound = NAN;
};

double FirstPts(const std::string& path, const char* stream) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                "packet=pts_time", "-read_intervals", "%+#8", "-of", "csv=p=0", path},
               &out);
  double first = NAN;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "N/A") {
      const double t = std::atof(line.c_str());
      if (std::isnan(first) || t < first) first = t;
    }
  return first;
}

// The first frame (by time) whose measure passes the threshold.
double FirstAbove(const std::string& graph, const std::string& tag, double threshold) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
                "frame=pts_time:frame_tags=" + tag, "-of", "csv=p=0"},
               &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double t = std::atof(line.substr(0, comma).c_str());
    const std::string v = line.substr(comma + 1);
    if (v != "-inf" && std::atof(v.c_str()) > threshold) return t;
  }
  return NAN;
}

Timing Measure(const std::string& path) {
  Timing t;
  t.video_start = FirstPts(path, "v:0");
  t.audio_start = FirstPts(path, "a:0");
  t.flash = FirstAbove("movie=" + path + ",signalstats", "lavfi.signalstats.YAVG", 128);
  const std::string levels = "amovie=" + path + ",asetnsamples=n=240,astats=metadata=1:reset=1";
  t.beep = FirstAbove(levels, "lavfi.astats.Overall.Peak_level", -20);
  t.sound = FirstAbove(levels, "lavfi.astats.Overall.Peak_level", -45);
  return t;
}

// GOPs of a coded video stream: displayed fields of each, whether closed, and picture types.
struct Gops {
  std::vector<int> fields;
  int closed = 0, open = 0;
  int i = 0, p = 0, b = 0;
};

Gops ReadGops(const std::string& file) {
  tv3test::TempDir dir;
  const std::string m2v = dir.File("video.m2v");
  Gops g;
  if (tv3test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:v:0", "-c", "copy",
                    "-f", "mpeg2video", m2v}) != 0)
    return g;
  const std::vector<uint8_t> b = tv3test::ReadFile(m2v);
  bool frame_picture = true;
  for (size_t k = 0; k + 8 < b.size(); ++k) {
    if (b[k] != 0 || b[k + 1] != 0 || b[k + 2] != 1) continue;
    const uint8_t code = b[k + 3];
    const uint8_t* x = &b[k + 4];
    if (code == 0xB8) {
      g.fields.push_back(0);
      (x[3] & 0x40) ? ++g.closed : ++g.open;
    } else if (code == 0x00) {
      const int type = (x[1] >> 3) & 7;
      type == 1 ? ++g.i : type == 2 ? ++g.p : ++g.b;
    } else if (code == 0xB5 && (x[0] >> 4) == 8 && !g.fields.empty()) {
      // Picture coding extension: structure, then repeat_first_field.
      frame_picture = (x[2] & 3) == 3;
      g.fields.back() += frame_picture ? 2 + ((x[3] & 0x02) ? 1 : 0) : 1;
    }
  }
  return g;
}

class DvdTarget : public e2e::ProgramTest {
 protected:
  // A project holding the DVD target in the format with the settings changed; its path.
  std::string Project(int format, const std::vector<Setting>& settings,
                      const std::string& base_name = "") {
    const std::string path = dir_.File("p" + std::to_string(++projects_) + ".TVP");
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    EXPECT_EQ(job.AddDvdTarget(format, &target), 0);
    if (!target) return path;
    for (const Setting& s : settings) {
      EXPECT_EQ(job.SetTargetValue(target, s.key, s.value), 0) << s.key << "=" << s.value;
    }
    if (!base_name.empty()) {
      EXPECT_EQ(job.SetTargetString(target, "VNT_P_BaseFileName", base_name), 0);
    }
    EXPECT_EQ(job->SaveProject(path.c_str()), 0);
    return path;
  }

  // The program on one source into folder, optionally inside a namespace with a small tmpfs
  // mounted on the folder; its exit status. The log is read into log_.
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
  int projects_ = 0, runs_ = 0;
};

// What a finished VOB set must be: the IFOs, address maps and NAV packs read back through
// libdvdread and checked against the VOB bytes.
void ExpectGoodSet(const std::string& folder) {
  SCOPED_TRACE(folder);
  const auto vobs = e2e::FindFiles(folder, "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u);
  const fs::path video_ts = fs::path(vobs[0]).parent_path();
  for (const char* f : {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.BUP"})
    EXPECT_TRUE(fs::exists(video_ts / f)) << f;
  EXPECT_EQ(e2e::PackProblem(vobs[0]), "");
#if defined(E2E_DVDREAD)
  const dvdprobe::Title t = dvdprobe::ReadTitle(video_ts.parent_path().string());
  ASSERT_TRUE(t.opened) << t.error;
  EXPECT_EQ(dvdprobe::CheckNavigation(dvdprobe::ReadTitleVobs(video_ts.string()), t), "");
#endif
}

// Nothing in the folder looks like a finished output: no information files, no program stream
// or elementary stream under its final name.
void ExpectNothingFinished(const std::string& folder) {
  for (const char* suffix : {".IFO", ".BUP", ".mpg", ".m2v", ".m2a", ".wav", ".ac3"})
    EXPECT_TRUE(e2e::FindFiles(folder, suffix).empty()) << suffix;
}

// Every output format onto a disk that fills up: the conversion fails with the writer's own
// words, and nothing is left that looks finished.
TEST_F(DvdTarget, FullDiskFailsWithTheWritersTextForEveryFormat) {
  if (tv3test::Run({"unshare", "-Urm", "true"}) != 0)
    GTEST_SKIP() << "no user namespaces to mount a small file system in";
  const std::string source = SyncSource(0, "30000/1001", "720x480", 6);
  for (int format : {kVobSet, kProgramStream, kElementary}) {
    SCOPED_TRACE(format);
    const std::string folder = Folder("full" + std::to_string(format));
    const int rc = Convert(Project(format, {{"video_bitrate", 9000}, {"audio_type", 0}}), source,
                           folder, "2m");
    EXPECT_NE(rc, 0) << log_;
    EXPECT_EQ(log_.find("Conversion Finished"), std::string::npos) << log_;
    EXPECT_NE(log_.find("disk is full"), std::string::npos) << log_;
    ExpectNothingFinished(folder);  // the tmpfs is gone: the folder shows what the run left
  }
}

// Sound that starts half a second after or before the picture keeps its place against the
// picture: the beep comes with the flash, and the first sound where the source has it (sound
// before the first picture is not kept: the set starts with its first picture).
TEST_F(DvdTarget, SoundStaysWithItsPicturesWhenItLeadsOrLags) {
  for (double lag : {0.5, -0.5}) {
    for (int format : {kVobSet, kProgramStream}) {
      SCOPED_TRACE(std::to_string(lag) + " s, format " + std::to_string(format));
      const std::string folder = Folder("sync" + std::to_string(format) + (lag > 0 ? "l" : "e"));
      ASSERT_EQ(Convert(Project(format, {{"audio_type", 0}}), SyncSource(lag), folder), 0) << log_;
      const std::string out = format == kVobSet ? e2e::FindFiles(folder, "VTS_01_1.VOB").at(0)
                                                : e2e::FindFiles(folder, ".mpg").at(0);
      if (format == kVobSet) {
        ExpectGoodSet(folder);
      }
      const Timing t = Measure(out);
      const double frame = 1152.0 / 48000;  // one MPEG audio frame
      EXPECT_NEAR(t.beep - t.flash, 0, frame + 1001.0 / 30000) << "flash " << t.flash;
      // Both streams begin with the set; sound that starts late is preceded by silence, so the
      // source's tone is first heard where it starts against the first picture.
      EXPECT_NEAR(t.audio_start, t.video_start, frame + 0.001);
      const double wanted = lag > 0 ? lag : 0;
      EXPECT_NEAR(t.sound - t.video_start, wanted, frame + 0.001)
          << "video " << t.video_start << " sound " << t.sound;
    }
  }
}

// Seconds from the white picture to the click, both by the file's own times: the picture's time
// stamp against the first decoded sound's stamp plus the click's place in the decoded sound.
// Elementary streams (the pictures in a file apart from the sound) carry no times: both count
// from their starts, the pictures at 29.97 Hz.
double ClickAfterWhite(const std::string& video, const std::string& audio) {
  std::string pictures, times, sound, first;
  tv3test::Run({"ffmpeg", "-v", "error", "-i", video, "-map", "0:v", "-vf",
                "scale=32:24,format=gray", "-f", "rawvideo", "-"},
               &pictures);
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "frame=pts_time", "-of", "csv=p=0", video},
               &times);
  tv3test::Run({"ffmpeg", "-v", "error", "-i", audio, "-map", "0:a", "-ac", "1", "-ar", "48000",
                "-f", "s16le", "-"},
               &sound);
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#1",
                "-show_entries", "frame=pts_time", "-of", "csv=p=0", audio},
               &first);
  size_t white = 0;
  long brightest = -1;
  for (size_t f = 0; (f + 1) * 768 <= pictures.size(); ++f) {
    long sum = 0;
    for (size_t i = 0; i < 768; ++i) sum += static_cast<uint8_t>(pictures[f * 768 + i]);
    if (sum > brightest) brightest = sum, white = f;
  }
  std::vector<double> stamps;
  std::istringstream lines(times);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) stamps.push_back(std::atof(line.c_str()));
  size_t loudest = 0;
  int peak = -1;
  for (size_t i = 0; i + 2 <= sound.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, sound.data() + i, 2);
    if (std::abs(v) > peak) peak = std::abs(v), loudest = i / 2;
  }
  if (brightest < 0 || peak < 0) return NAN;
  if (video != audio) return double(loudest) / 48000 - white * 1001.0 / 30000;
  if (white >= stamps.size() || first.empty()) return NAN;
  return std::atof(first.c_str()) + double(loudest) / 48000 - stamps[white];
}

// Every sound the target codes decodes on its pictures to the millisecond, in the VOB set, the
// program stream and the elementary streams, the shipped program-stream project among them: no
// coder's delay is heard, also when the sound leads the pictures.
TEST_F(DvdTarget, EverySoundIsOnItsPicturesInEveryFormat) {
  constexpr int kExample = -1;  // the shipped program-stream project
  struct Case {
    const char* what;
    int format;
    std::vector<Setting> settings;
    int source_channels;
    double lead;
    const char* codec;
    const char* channels;
  } cases[] = {
      {"program-stream example", kExample, {}, 2, 0.0, "mp2", "2"},
      {"program-stream example, sound leading", kExample, {}, 2, 0.5, "mp2", "2"},
      {"program stream, PCM", kProgramStream, {{"audio_type", 1}}, 2, 0.0, "pcm_dvd", "2"},
      {"VOB set, MPEG audio", kVobSet, {{"audio_type", 0}}, 2, 0.0, "mp2", "2"},
      {"VOB set, MPEG audio, sound leading", kVobSet, {{"audio_type", 0}}, 2, 0.5, "mp2", "2"},
      {"VOB set, single-channel MPEG audio",
       kVobSet,
       {{"audio_type", 0}, {"mpeg_audio_acm", 3}},
       2,
       0.0,
       "mp2",
       "1"},
      {"VOB set, PCM", kVobSet, {{"audio_type", 1}}, 2, 0.0, "pcm_dvd", "2"},
      {"VOB set, AC-3 2.0", kVobSet, {{"audio_type", 2}, {"ac3_acm", 2}}, 2, 0.0, "ac3", "2"},
      {"VOB set, AC-3 5.1", kVobSet, {{"audio_type", 2}, {"ac3_acm", 4}}, 6, 0.0, "ac3", "6"},
      {"elementary streams, MPEG audio", kElementary, {{"audio_type", 0}}, 2, 0.0, "mp2", "2"},
      {"elementary streams, AC-3", kElementary, {{"audio_type", 2}}, 2, 0.0, "ac3", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = e2e::ClickClip("e2e_dvd_click_" + std::to_string(int(c.lead * 10)) +
                                                  "_" + std::to_string(c.source_channels) + "ch.ts",
                                              c.lead, 1.3 + c.lead, {}, c.source_channels);
    ASSERT_FALSE(source.empty());
    const std::string folder = Folder("click" + std::to_string(&c - cases));
    const std::string project =
        c.format == kExample ? std::string(E2E_SOURCE_DIR) + "/examples/dvd-program-stream.TVP"
                             : Project(c.format, c.settings);
    ASSERT_EQ(Convert(project, source, folder), 0) << log_;
    std::string video, audio;
    if (c.format == kVobSet) {
      video = audio = e2e::FindFiles(folder, "VTS_01_1.VOB").at(0);
    } else if (c.format == kElementary) {
      video = e2e::FindFiles(folder, ".m2v").at(0);
      audio = e2e::FindFiles(folder, c.settings[0].value == 2 ? ".ac3" : ".m2a").at(0);
    } else {
      const auto mpg = e2e::FindFiles(folder, ".mpg");
      ASSERT_EQ(mpg.size(), 1u) << log_;
      video = audio = mpg[0];
    }
    const auto streams = e2e::Probe(audio);
    const e2e::ProbedStream* a = e2e::FirstOf(streams, "audio");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->at("codec_name"), c.codec);
    EXPECT_EQ(a->at("channels"), c.channels);
    EXPECT_EQ(e2e::DecodeErrors(audio), "");
    EXPECT_NEAR(ClickAfterWhite(video, audio), 0, 0.001);
  }
}

// Where a bright bar stands in each field of a coded video stream, in the order the fields are
// shown: the mean column of the bright pixels of the field's middle line (-1 where there are
// none).
std::vector<double> BarPlaceByField(const std::string& video, int width, int height) {
  std::string fields;
  tv3test::Run({"ffmpeg", "-v", "error", "-i", video, "-vf", "separatefields,format=gray", "-f",
                "rawvideo", "-"},
               &fields);
  const size_t field = size_t(width) * (height / 2);
  std::vector<double> places;
  for (size_t at = 0; at + field <= fields.size(); at += field) {
    const size_t line = at + size_t(width) * (height / 4);
    double sum = 0;
    int n = 0;
    for (int x = 0; x < width; ++x)
      if (static_cast<uint8_t>(fields[line + x]) > 128) sum += x, ++n;
    places.push_back(n ? sum / n : -1);
  }
  return places;
}

// Interlaced pictures at 25 Hz into the 29.97 Hz set: every sixth picture is shown twice. The
// repeat holds the picture's later field in both fields instead of showing its earlier field
// again after the later one, so a moving bar never steps back from one field to the next.
TEST_F(DvdTarget, PicturesRepeatedForTheRateNeverStepBackBetweenFields) {
  const std::string source =
      tv3test::EnsureMedia("dvd_moving_bar_25i_2s.ts",
                           {"-f", "lavfi", "-i",
                            "color=c=black:s=720x576:r=50:d=2[b];color=c=white:s=16x160:r=50[w];"
                            "[b][w]overlay=x='40+t*300':y=200:shortest=1",
                            "-vf", "interlace=scan=tff:lowpass=0", "-c:v", "mpeg2video", "-flags",
                            "+ilme+ildct", "-top", "1", "-q:v", "2", "-f", "mpegts"});
  const std::string folder = Folder("moving bar");
  ASSERT_EQ(Convert(Project(kElementary, {{"audio_type", 0}}), source, folder), 0) << log_;
  const auto m2v = e2e::FindFiles(folder, ".m2v");
  ASSERT_EQ(m2v.size(), 1u);
  const std::vector<double> places = BarPlaceByField(m2v[0], 720, 480);
  ASSERT_EQ(places.size(), 120u);
  std::ostringstream steps;
  for (size_t i = 1; i < places.size(); ++i) {
    ASSERT_GE(places[i], 0) << "no bar in field " << i;
    // A field's motion is 6 columns; the coding moves the bar's middle by a column or so.
    if (places[i] < places[i - 1] - 2.5)
      steps << " field " << i << ": " << places[i] << " after " << places[i - 1] << ";";
  }
  EXPECT_EQ(steps.str(), "");
  EXPECT_GT(places.back() - places.front(), 400);
}

// GOPs hold at most 36 displayed fields at 29.97 Hz (30 at 25 Hz), with and without pulldown
// and whatever longest GOP the settings allow; "I frames only" and closed GOPs do what they say.
TEST_F(DvdTarget, GopsKeepDvdLimitsAndTheirSettings) {
  struct Case {
    const char* what;
    std::string rate, size;
    std::vector<Setting> settings;
    int max_fields;
    bool intra_only = false, closed = false;
  } cases[] = {
      {"29.97",
       "30000/1001",
       "720x480",
       {{"frame_rate", 2}, {"max_gop_size", 18}},
       36,
       false,
       false},
      {"23.976 with pulldown",
       "24000/1001",
       "720x480",
       {{"frame_rate", 0}, {"max_gop_size", 18}},
       36,
       false,
       false},
      {"25",
       "25",
       "720x576",
       {{"frame_size", 1}, {"frame_rate", 1}, {"max_gop_size", 15}},
       30,
       false,
       false},
      {"I frames only", "30000/1001", "720x480", {{"max_ip_distance", 0}}, 36, true, false},
      {"closed GOPs", "30000/1001", "720x480", {{"is_closed_gop", 1}}, 36, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = Folder(std::string("gop_") + std::to_string(&c - cases));
    std::vector<Setting> settings = c.settings;
    settings.push_back({"audio_type", 0});
    ASSERT_EQ(Convert(Project(kProgramStream, settings), SyncSource(0, c.rate, c.size), folder), 0)
        << log_;
    const std::string out = e2e::FindFiles(folder, ".mpg").at(0);
    const Gops g = ReadGops(out);
    ASSERT_GT(g.fields.size(), 1u);
    // The last GOP may be cut by the end of the stream; every one stays within the limit.
    for (int f : g.fields) EXPECT_LE(f, c.max_fields);
    EXPECT_GT(g.fields.front(), c.intra_only ? 0 : 12);
    if (c.intra_only) {
      std::string types;
      tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                    "frame=pict_type", "-of", "csv=p=0", out},
                   &types);
      EXPECT_NE(types.find('I'), std::string::npos);
      EXPECT_EQ(types.find('P'), std::string::npos) << types;
      EXPECT_EQ(types.find('B'), std::string::npos) << types;
    }
    if (c.closed) {
      EXPECT_EQ(g.open, 0) << g.closed << " closed";
    }
  }
}

// Each sound at the top of what the settings accept, with the highest video rate they accept
// with it: the set converts and its multiplex stays within 10.08 Mbit/s. Above it the run is
// refused at once with a text that says what to lower.
TEST_F(DvdTarget, EveryAcceptedRateCombinationFitsTheMultiplex) {
  // Many short runs: slots in this process spare each the wait for the first worker process.
  platform::registry::SetDword(platform::registry::Root::LocalMachine,
                               "SOFTWARE\\Veltrane\\Transvue 3\\Grid", "local_encoders", 2);
  struct Case {
    const char* what;
    std::vector<Setting> sound;
    int sound_kbps;
    std::vector<int> formats = {kVobSet, kProgramStream};
  } cases[] = {
      {"MPEG audio 384 kbit/s", {{"audio_type", 0}, {"mpeg_audio_bitrate", 384}}, 384},
      {"MPEG audio 224 kbit/s", {{"audio_type", 0}, {"mpeg_audio_bitrate", 224}}, 224},
      {"LPCM stereo 16 bits", {{"audio_type", 1}, {"pcm_channels", 2}}, 1536},
      {"LPCM 6 channels 16 bits", {{"audio_type", 1}, {"pcm_channels", 6}}, 4608},
      {"LPCM 8 channels 16 bits", {{"audio_type", 1}, {"pcm_channels", 8}}, 6144},
      {"LPCM stereo 24 bits",
       {{"audio_type", 1}, {"pcm_channels", 2}, {"pcm_sample_bits", 24}},
       2304},
      {"single-channel MPEG audio 192 kbit/s",
       {{"audio_type", 0}, {"mpeg_audio_acm", 3}, {"mpeg_audio_bitrate", 192}},
       192},
      {"AC-3 stereo 384 kbit/s",
       {{"audio_type", 2}, {"ac3_acm", 2}, {"ac3_data_rate", 384}},
       384,
       {kVobSet}},
      {"AC-3 5.1 448 kbit/s",
       {{"audio_type", 2}, {"ac3_acm", 4}, {"ac3_data_rate", 448}},
       448,
       {kVobSet}},
  };
  const std::string source = SyncSource(0, "30000/1001", "720x480", 3);
  for (const Case& c : cases) {
    for (int format : c.formats) {
      SCOPED_TRACE(std::string(c.what) + ", format " + std::to_string(format));
      std::vector<Setting> top = c.sound;
      top.push_back({"video_bitrate", 9800 - c.sound_kbps});
      const std::string folder =
          Folder("rate" + std::to_string(&c - cases) + "_" + std::to_string(format));
      ASSERT_EQ(Convert(Project(format, top), source, folder), 0) << log_;
      const std::string out = format == kVobSet ? e2e::FindFiles(folder, "VTS_01_1.VOB").at(0)
                                                : e2e::FindFiles(folder, ".mpg").at(0);
      if (format == kVobSet) {
        ExpectGoodSet(folder);
      }
      EXPECT_EQ(e2e::DecodeErrors(out), "");
      // The multiplex rate each pack header names, and the bytes over the whole run.
      const std::vector<uint8_t> b = tv3test::ReadFile(out);
      // The bytes against the clock the packs carry: the decoder's buffers fill before the
      // first picture, so the run spans a little more than the pictures' 3 s.
      uint32_t highest = 0;
      int64_t first_scr = -1, last_scr = 0;
      for (size_t k = 0; k + 14 <= b.size(); k += 2048) {
        highest = std::max<uint32_t>(
            highest, (uint32_t{b[k + 10]} << 14) | (uint32_t{b[k + 11]} << 6) | (b[k + 12] >> 2));
        const int64_t base = (int64_t{(b[k + 4] >> 3) & 7} << 30) | (int64_t{b[k + 4] & 3} << 28) |
                             (int64_t{b[k + 5]} << 20) | (int64_t{(b[k + 6] >> 3) & 0x1F} << 15) |
                             (int64_t{b[k + 6] & 3} << 13) | (int64_t{b[k + 7]} << 5) |
                             (b[k + 8] >> 3);
        last_scr = base * 300 + ((b[k + 8] & 3) << 7 | b[k + 9] >> 1);
        if (first_scr < 0) first_scr = last_scr;
      }
      EXPECT_LE(highest, 25200u);
      const double seconds = (last_scr - first_scr) / 27e6 + 2048 * 8 / 10080000.0;
      EXPECT_GE(seconds, 3.0);
      EXPECT_LE(b.size() * 8 / seconds, 10080000.0);

      std::vector<Setting> over = c.sound;
      over.push_back({"video_bitrate", 9800 - c.sound_kbps + 1});
      const std::string refused =
          Folder("over" + std::to_string(&c - cases) + "_" + std::to_string(format));
      EXPECT_NE(Convert(Project(format, over), source, refused), 0) << log_;
      EXPECT_NE(log_.find("10.08 Mbit/s"), std::string::npos) << log_;
      EXPECT_NE(log_.find("lower the video bitrate"), std::string::npos) << log_;
      ExpectNothingFinished(refused);
    }
  }
}

// Settings the target cannot honour within DVD-Video are refused at start, in its own words,
// before anything is written.
TEST_F(DvdTarget, SettingsOutsideDvdLimitsAreRefusedAtStart) {
  struct Case {
    const char* what;
    std::vector<Setting> settings;
    const char* text;
  } cases[] = {
      {"AC-3 at 640 kbit/s",
       {{"audio_type", 2}, {"ac3_acm", 4}, {"ac3_data_rate", 640}},
       "448 kbit/s"},
      {"rate control per GOP",
       {{"audio_type", 0}, {"is_constant_gop_rate", 1}},
       "constant GOP rate"},
      {"9.8 Mbit/s video with MP2 at 224 kbit/s",
       {{"audio_type", 0}, {"mpeg_audio_bitrate", 224}, {"video_bitrate", 9800}},
       "lower the video bitrate to 9576 kbit/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = Folder("refused" + std::to_string(&c - cases));
    EXPECT_NE(Convert(Project(kVobSet, c.settings), SyncSource(0), folder), 0);
    EXPECT_NE(log_.find("These DVD settings cannot be converted"), std::string::npos) << log_;
    EXPECT_NE(log_.find(c.text), std::string::npos) << log_;
    EXPECT_TRUE(e2e::FindFiles(folder, "").empty());
  }
}

// Single-channel MPEG audio and AC-3 sound, both offered by the settings, convert to what they
// say.
TEST_F(DvdTarget, SingleChannelAndAc3SoundConvert) {
  struct Case {
    const char* what;
    std::vector<Setting> settings;
    const char* codec;
    const char* channels;
  } cases[] = {
      {"single channel", {{"audio_type", 0}, {"mpeg_audio_acm", 3}}, "mp2", "1"},
      {"AC-3 stereo", {{"audio_type", 2}}, "ac3", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = Folder(std::string("snd") + std::to_string(&c - cases));
    ASSERT_EQ(Convert(Project(kVobSet, c.settings), SyncSource(0), folder), 0) << log_;
    ExpectGoodSet(folder);
    const auto streams = e2e::Probe(e2e::FindFiles(folder, "VTS_01_1.VOB").at(0));
    const e2e::ProbedStream* a = e2e::FirstOf(streams, "audio");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->at("codec_name"), c.codec);
    EXPECT_EQ(a->at("channels"), c.channels);
  }
}

// A source without sound: a program stream of pictures only; a VOB set, which needs sound, is
// refused with the target's own words.
TEST_F(DvdTarget, VideoOnlySource) {
  const std::string ps = Folder("vo_ps");
  ASSERT_EQ(Convert(Project(kProgramStream, {{"audio_type", 0}}), VideoOnlySource(), ps), 0)
      << log_;
  const auto streams = e2e::Probe(e2e::FindFiles(ps, ".mpg").at(0));
  EXPECT_NE(e2e::FirstOf(streams, "video"), nullptr);
  EXPECT_EQ(e2e::FirstOf(streams, "audio"), nullptr);

  const std::string vob = Folder("vo_vob");
  EXPECT_NE(Convert(Project(kVobSet, {{"audio_type", 0}}), VideoOnlySource(), vob), 0);
  EXPECT_NE(log_.find("needs a sound track"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("error 0x"), std::string::npos) << log_;
  ExpectNothingFinished(vob);
}

// A base name that climbs out of the target folder is cut to its last part.
TEST_F(DvdTarget, BaseNameStaysInsideTheTargetFolder) {
  const std::string folder = Folder("inside/target");
  ASSERT_EQ(Convert(Project(kProgramStream, {{"audio_type", 0}}, "../escaped/%s_DVD"),
                    SyncSource(0), folder),
            0)
      << log_;
  EXPECT_FALSE(fs::exists(dir_.File("inside/escaped")));
  EXPECT_EQ(e2e::FindFiles(folder, ".mpg").size(), 1u);
  EXPECT_EQ(e2e::FindFiles(dir_.File("inside"), ".mpg").size(), 1u);
}

// A second run over a good set that fails half way (its disk fills up) keeps the good set as it
// was, and leaves nothing of its own beside it.
TEST_F(DvdTarget, FailedRerunKeepsTheEarlierSet) {
#ifdef E2E_PROGRAM
  if (tv3test::Run({"unshare", "-Urm", "true"}) != 0)
    GTEST_SKIP() << "no user namespaces to mount a small file system in";
  const std::string folder = Folder("rerun"), kept = dir_.File("kept");
  const std::string project = Project(kVobSet, {{"video_bitrate", 9000}, {"audio_type", 0}});
  // The same source name both times: the long one comes from another folder.
  const std::string short_source = SyncSource(0, "30000/1001", "720x480", 2);
  const std::string long_dir = Folder("long");
  const std::string long_source = long_dir + "/" + fs::path(short_source).filename().string();
  fs::copy_file(SyncSource(0, "30000/1001", "720x480", 8), long_source);
  const std::string log1 = dir_.File("rerun1.log"), log2 = dir_.File("rerun2.log");
  auto run = [&](const std::string& log, const std::string& source) {
    return std::string("\"") + E2E_PROGRAM + "\" /Nouser /Log:" + log + " /Targetdir:" + folder +
           " /Start /Closeapp " + project + " " + source;
  };
  const std::string script = "mount -t tmpfs -o size=6m tmpfs " + folder + " && " +
                             run(log1, short_source) + "; echo first=$?; cp -r " + folder + " " +
                             kept + ".before; " + run(log2, long_source) +
                             "; echo second=$?; cp -r " + folder + " " + kept;
  std::string out;
  ASSERT_EQ(tv3test::Run({"unshare", "-Urm", "sh", "-c", script}, &out), 0) << out;
  EXPECT_NE(out.find("first=0"), std::string::npos) << out << e2e::ReadText(log1);
  EXPECT_EQ(out.find("second=0"), std::string::npos) << out << e2e::ReadText(log2);
  EXPECT_NE(e2e::ReadText(log2).find("disk is full"), std::string::npos) << e2e::ReadText(log2);
  ExpectGoodSet(kept);
  const auto before = e2e::FindFiles(kept + ".before", ".VOB");
  const auto after = e2e::FindFiles(kept, ".VOB");
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(tv3test::Sha256File(after[i]), tv3test::Sha256File(before[i])) << after[i];
  EXPECT_EQ(e2e::FindFiles(kept, ".IFO").size(), 2u);  // no second set beside it
  EXPECT_TRUE(e2e::FindFiles(kept, ".partial").empty());
#endif
}

// A run into outputs that another run is writing is refused as in use and leaves the set there
// as it was; once the other run lets go, the same run goes through. The other run is this test
// holding the lock a run holds while it writes, so nothing depends on how fast either starts.
TEST_F(DvdTarget, SecondRunIntoTheSameOutputsIsRefusedAsInUse) {
  const std::string folder = Folder("twice");
  const std::string project = Project(kVobSet, {{"audio_type", 0}});
  const std::string source = SyncSource(0, "30000/1001", "720x480", 2);
  ASSERT_EQ(Convert(project, source, folder), 0) << log_;
  std::string set;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_directory() && e.path().filename().string()[0] != '.')
      set = e.path().filename().string();
  ASSERT_FALSE(set.empty());
  const auto vobs = e2e::FindFiles(folder, "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u);
  const std::string kept = tv3test::Sha256File(vobs[0]);
  {
    const std::string lock = folder + "/." + set + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << lock;
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(Convert(project, source, folder), 0) << log_;
    EXPECT_NE(log_.find("in use"), std::string::npos) << log_;
    ::close(fd);
  }
  ExpectGoodSet(folder);
  EXPECT_EQ(tv3test::Sha256File(vobs[0]), kept);
  EXPECT_EQ(Convert(project, source, folder), 0) << log_;
  ExpectGoodSet(folder);
  EXPECT_TRUE(e2e::FindFiles(folder, ".lock").empty());
}

}  // namespace

namespace {

// What an elementary video stream says of its own joins: the picture count before each GOP
// header (coded order), each GOP's time code as a frame number, the closed GOPs and where
// sequence end codes stand.
struct Joins {
  std::vector<int> gop_positions, gop_time_codes, closed;
  std::vector<size_t> end_codes;
  int pictures = 0;
};

Joins ReadJoins(const std::vector<uint8_t>& s) {
  Joins j;
  for (size_t i = 0; i + 7 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const uint8_t code = s[i + 3];
    const uint8_t* t = &s[i + 4];
    if (code == 0x00) {
      ++j.pictures;
    } else if (code == 0xB7) {
      j.end_codes.push_back(i);
    } else if (code == 0xB8) {
      const int hours = (t[0] >> 2) & 0x1f, minutes = ((t[0] & 3) << 4) | (t[1] >> 4);
      const int seconds = ((t[1] & 7) << 3) | (t[2] >> 5),
                frames = ((t[2] & 0x1f) << 1) | (t[3] >> 7);
      j.gop_positions.push_back(j.pictures);
      if (t[3] & 0x40) j.closed.push_back(j.pictures);
      j.gop_time_codes.push_back(((hours * 60 + minutes) * 60 + seconds) * 30 + frames);
    }
  }
  if (s.size() >= 4 && s[s.size() - 4] == 0 && s[s.size() - 3] == 0 && s[s.size() - 2] == 1 &&
      s[s.size() - 1] == 0xB7)
    j.end_codes.push_back(s.size() - 4);
  std::sort(j.end_codes.begin(), j.end_codes.end());
  j.end_codes.erase(std::unique(j.end_codes.begin(), j.end_codes.end()), j.end_codes.end());
  return j;
}

int CountFrames(const std::string& path) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
               &out);
  return std::atoi(out.c_str());
}

// Sound that runs 2.5 s past the last picture: every picture is taken and the run ends at once
// (the sound left over is read to its end, not left for the engine to wait on). A VOB set keeps
// a second of sound past its pictures, a program stream keeps all of it.
TEST_F(DvdTarget, SoundRunningPastThePicturesConverts) {
  const std::string source = tv3test::EnsureMedia(
      "dvd_sound_past_pictures.ts",
      {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:d=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:d=4.5", "-c:v", "mpeg2video", "-b:v", "6M", "-c:a",
       "mp2", "-b:a", "192k", "-f", "mpegts"});
  struct Case {
    const char* what;
    int format, audio_type;
    double sound;  // seconds of sound from the first picture
  } cases[] = {
      {"VOB set, MPEG audio", kVobSet, 0, 3.0},
      {"VOB set, LPCM", kVobSet, 1, 3.0},
      {"VOB set, AC-3", kVobSet, 2, 3.0},
      {"program stream, MPEG audio", kProgramStream, 0, 4.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = Folder("past" + std::to_string(&c - cases));
    ASSERT_EQ(Convert(Project(c.format, {{"audio_type", c.audio_type}}), source, folder), 0)
        << log_;
    EXPECT_NE(log_.find("Conversion Finished"), std::string::npos) << log_;
    if (c.format == kVobSet) ExpectGoodSet(folder);
    const std::string out = c.format == kVobSet ? e2e::FindFiles(folder, "VTS_01_1.VOB").at(0)
                                                : e2e::FindFiles(folder, ".mpg").at(0);
    EXPECT_EQ(CountFrames(out), 60);
    const double start = FirstPts(out, "v:0");
    EXPECT_NEAR(FirstPts(out, "a:0"), start, 0.03);
    EXPECT_NEAR(tv3test::StreamEndByHeaders(out, "a:0") - start, c.sound, 0.03);
  }
}

const char kGridKey[] = "SOFTWARE\\Veltrane\\Transvue 3\\Grid";

// The grid's own switches for one run: in-process slots, worker processes, both, "dynamic_encoders"
// (1 the worker processes the free memory allows, 0 slots for the cores), or (none of them) the
// default, the worker processes where /dev/shm has room.
void SetGridEncoders(int local, int workers, int dynamic = -1) {
  using platform::registry::Root;
  platform::registry::DeleteValue(Root::LocalMachine, kGridKey, "local_encoders");
  platform::registry::DeleteValue(Root::LocalMachine, kGridKey, "worker_encoders");
  platform::registry::DeleteValue(Root::LocalMachine, kGridKey, "dynamic_encoders");
  if (dynamic >= 0)
    platform::registry::SetDword(Root::LocalMachine, kGridKey, "dynamic_encoders", dynamic);
  if (local >= 0)
    platform::registry::SetDword(Root::LocalMachine, kGridKey, "local_encoders", local);
  if (workers >= 0)
    platform::registry::SetDword(Root::LocalMachine, kGridKey, "worker_encoders", workers);
}

// The first `count` cores this process may use, as taskset takes them.
std::string FirstCores(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::string list;
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < count; ++cpu)
    if (CPU_ISSET(cpu, &set)) list += (n++ ? "," : "") + std::to_string(cpu);
  return list;
}

// The words that run a command (after the size, say "12m") with a tmpfs of that size on
// /dev/shm, in a mount namespace of its own; none where no such namespace can be made here, and
// `why` then says why.
std::vector<std::string> InSmallShm(std::string* why) {
  const std::vector<std::string> words = {
      "unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=$0 tmpfs /dev/shm && exec \"$@\""};
  std::vector<std::string> probe = words;
  probe.insert(probe.end(), {"1m", "true"});
  std::string out;
  if (tv3test::Run(probe, &out, why) != 0) return {};
  return words;
}

// A port nobody listens on now, as the system hands one out.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// What the grid log says the run read ahead: pictures, encoders, processors and free memory
// in MB; all -1 when it says nothing.
struct ReadAhead {
  long long units = -1, encoders = -1, processors = -1, free_mb = -1;
};
ReadAhead ReadAheadIn(const std::string& log) {
  static const std::regex line(
      R"(\[MpegVideoEncoder\] (\d+) pictures read ahead for (\d+) encoders on (\d+) processors \((\d+) MB free\))");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return {};
  return {std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
}

// What the workers' lines say of the pictures they were handed: read where the engine made them,
// or copied for them.
struct HandedOver {
  long long shared = 0, copied = 0, workers = 0;
};
HandedOver HandedOverIn(const std::string& log) {
  static const std::regex line(
      R"(\[OutprocProcessor\] Outproc-\d+ read (\d+) pictures where they lie and (\d+) copied)");
  HandedOver h;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    h.shared += std::stoll((*it)[1]);
    h.copied += std::stoll((*it)[2]);
    ++h.workers;
  }
  return h;
}

// How often `what` occurs in `text`.
long long Count(const std::string& text, const std::string& what) {
  long long n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// This machine's memory in MB (MemTotal).
long long TotalMemoryMb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long kib = 0;
  while (in >> key >> kib)
    if (key == "MemTotal:") return kib / 1024;
  return 0;
}

std::string GridLog(const std::string& path) {
  using platform::registry::Root;
  platform::registry::SetString(Root::LocalMachine, "SOFTWARE\\Debug\\qvgridenc", "log_filename",
                                path);
  platform::registry::SetDword(Root::LocalMachine, "SOFTWARE\\Debug\\qvgridenc", "level", 2);
  return path;
}

#if defined(E2E_PROGRAM) && defined(E2E_REMOTE_ENCODER)
// Whether this test may make user and network namespaces with veth links between them.
bool NamespacesWithVeth() {
  return tv3test::Run({"unshare", "-Urn", "ip", "link", "add", "name", "a", "type", "veth", "peer",
                       "name", "b"}) == 0;
}

// The program on one source, coding on one remote encoder only: the program runs in a network
// namespace of its own and the encoder in another, linked by one veth pair, and the encoder
// joins the pool on port 34002 at the program's address on that link. The program's exit
// status; its standard error and run log in `err`. Scratch files go into `scratch`.
int ConvertWithRemoteInItsOwnNamespace(const std::string& project, const std::string& source,
                                       const std::string& folder, const std::string& scratch,
                                       std::string& err) {
  using platform::registry::Root;
  const std::string secret = scratch + "/grid-ns.secret";
  const std::string run_log = scratch + "/netns-run.log";
  if (!tv3test::WriteFile(secret, "e2e-ns-secret\n", 14) || chmod(secret.c_str(), 0600) != 0)
    return -1;
  platform::registry::SetString(Root::LocalMachine, kGridKey, "secret_file", secret);
  platform::registry::SetString(Root::LocalMachine, kGridKey, "bind_address", "10.231.70.1");
  platform::registry::SetDword(Root::LocalMachine, kGridKey, "pool_port", 34002);
  SetGridEncoders(0, 0);  // only the remote encoder codes
  // $1 program, $2 remote encoder, $3 secret, $4 run log, $5 folder, $6 project, $7 source.
  const std::string script =
      "ip link set lo up || exit 90\n"
      "unshare -n sleep 900 & holder=$!\n"
      "mine=$(readlink /proc/self/ns/net)\n"
      "for i in $(seq 100); do\n"
      "  [ \"$(readlink /proc/$holder/ns/net 2>/dev/null)\" != \"$mine\" ] && break; sleep 0.05\n"
      "done\n"
      "ip link add tvg0 type veth peer name tvg1 netns $holder || exit 91\n"
      "ip addr add 10.231.70.1/30 dev tvg0 && ip link set tvg0 up || exit 92\n"
      "nsenter -t $holder -n sh -c 'ip link set lo up && ip addr add 10.231.70.2/30 dev tvg1 && "
      "ip link set tvg1 up' || exit 93\n"
      "(for i in $(seq 3000); do\n"
      "   nsenter -t $holder -n \"$2\" --controller 10.231.70.1 --port 34002 --name Remote-ns \\\n"
      "     --secret-file \"$3\" && break; sleep 0.1\n"
      " done) & remote=$!\n"
      "timeout 600 \"$1\" /Nouser \"/Log:$4\" \"/Targetdir:$5\" /Start /Closeapp \"$6\" \"$7\"\n"
      "rc=$?\n"
      "kill $remote $holder 2>/dev/null; wait\n"
      "exit $rc\n";
  std::string out;
  const int rc = tv3test::Run({"unshare", "-Urn", "--fork", "sh", "-c", script, "sh", E2E_PROGRAM,
                               E2E_REMOTE_ENCODER, secret, run_log, folder, project, source},
                              &out, &err);
  platform::registry::DeleteValue(Root::LocalMachine, kGridKey, "bind_address");
  err += "\n" + e2e::ReadText(run_log);
  return rc;
}
#endif

}  // namespace

// The HD source of the usual job, coded on the grid's in-process slots, on worker processes,
// on both at once, on the workers the free memory allows, on slots for the cores and by
// default: the same bytes every
// time, every picture, a clean decode, GOP time codes that run on across the joins and one
// sequence end code at the end. The grid log names the kinds of encoder each run used.
TEST_F(DvdTarget, GridEncodersOfEveryKindGiveTheSameStream) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  const std::string source = e2e::Ts302m(4);
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  struct Case {
    const char* name;
    int local, workers;
    std::vector<std::string> kinds;  // processor names the log must show
    bool two_cores = false;          // the run pinned to two of this machine's cores
    int dynamic = -1;                // "dynamic_encoders", -1 unset
  } cases[] = {{"in-process slots", 2, -1, {"Local-"}},
               {"worker processes", -1, 2, {"Outproc-"}},
               {"both", 1, 1, {"Local-", "Outproc-"}},
               {"as the free memory allows", -1, -1, {"Outproc-"}, false, 1},
               {"as the free memory allows on two cores", -1, -1, {"Outproc-"}, true, 1},
               {"slots for the cores", -1, -1, {"Local-"}, false, 0},
               {"slots for the cores on two cores", -1, -1, {"Local-"}, true, 0},
               {"by default", -1, -1, {"Outproc-"}},
               {"by default on two cores", -1, -1, {"Outproc-"}, true}};
  std::vector<uint8_t> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGridEncoders(c.local, c.workers, c.dynamic);
    const std::string log = GridLog(dir_.File(std::string("grid-") + c.name + ".log"));
    const std::string folder = Folder(std::string("grid ") + c.name);
    if (c.two_cores) {
#if defined(E2E_PROGRAM)
      std::string out, err;
      ASSERT_EQ(tv3test::Run({"taskset", "-c", FirstCores(2), E2E_PROGRAM, "/Nouser",
                              "/Log:" + dir_.File("two-cores.log"), "/Targetdir:" + folder,
                              "/Start", "/Closeapp", project, source},
                             &out, &err),
                0)
          << err;
#endif
    } else {
      ASSERT_EQ(Convert(project, source, folder), 0) << log_;
    }
    const auto m2v = e2e::FindFiles(folder, ".m2v");
    ASSERT_EQ(m2v.size(), 1u);
    const std::vector<uint8_t> bytes = tv3test::ReadFile(m2v[0]);
    const std::string grid_log = e2e::ReadText(log);
    for (const std::string& kind : c.kinds)
      EXPECT_NE(grid_log.find(" on " + kind), std::string::npos) << kind << "\n" << grid_log;
    if (c.kinds.size() == 1) {
      EXPECT_EQ(grid_log.find(c.kinds[0] == "Local-" ? " on Outproc-" : " on Local-"),
                std::string::npos)
          << grid_log;
    }
    // The workers read every picture they code where the engine made it, none from a copy.
    const HandedOver handed = HandedOverIn(grid_log);
    EXPECT_EQ(handed.copied, 0) << grid_log;
    // Every worker is forked by the run's one pre-loaded worker, which has loaded the codec.
    const long long launched = Count(grid_log, " started from the pre-loaded worker.");
    EXPECT_EQ(launched > 0, c.kinds.back() == "Outproc-") << grid_log;
    EXPECT_GE(launched, handed.workers) << grid_log;
    EXPECT_EQ(Count(grid_log, " started as a process of its own."), 0) << grid_log;
    if (c.kinds.size() == 1 && c.kinds[0] == "Outproc-") {
      EXPECT_EQ(handed.shared, 120) << grid_log;
    } else if (c.kinds.size() == 2) {
      EXPECT_GT(handed.shared, 0) << grid_log;
    } else {
      EXPECT_EQ(handed.workers, 0) << grid_log;
    }
    // Every run sizes its read-ahead for its encoders. Slots for the cores on two cores: that
    // of two slots, as ever: the decode takes one of them. On five or more with ample free
    // memory, the four slots get more than their 16 pictures each, so that all four stay busy.
    const ReadAhead ahead = ReadAheadIn(grid_log);
    EXPECT_GE(ahead.units, 32) << grid_log;
    if (c.dynamic == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      const int cores = c.two_cores ? 2 : CPU_COUNT(&set);
      EXPECT_EQ(ahead.processors, cores) << grid_log;
      EXPECT_EQ(ahead.encoders, std::clamp(cores - 1, 2, 4)) << grid_log;
      if (cores == 2) {
        EXPECT_EQ(ahead.units, 32) << grid_log;
      }
      // Free memory past half the machine and a GiB is well clear of the short-memory mark.
      if (cores >= 5 && ahead.free_mb > TotalMemoryMb() / 2 + 1024) {
        EXPECT_GT(ahead.units, 64) << grid_log;
      }
    }
    if (first.empty()) {
      first = bytes;
      const Joins j = ReadJoins(bytes);
      EXPECT_EQ(j.pictures, 120);
      EXPECT_EQ(CountFrames(m2v[0]), 120);
      EXPECT_EQ(e2e::DecodeErrors(m2v[0]), "");
      EXPECT_EQ(j.gop_time_codes, j.gop_positions);
      ASSERT_EQ(j.end_codes.size(), 1u);
      EXPECT_EQ(j.end_codes[0], bytes.size() - 4);
      EXPECT_EQ(j.closed, (std::vector<int>{0, 61}));  // two segments, each from a closed GOP
#if defined(E2E_VBV)
      // A DVD player's buffer, filled at the maximum rate, never runs dry across the join.
      const auto vbv = venctest::SimulateVbv(venctest::ProbePackets(m2v[0]), 9800000, 1835008, -1);
      EXPECT_EQ(vbv.underflows, 0);
      EXPECT_EQ(vbv.overflows, 0);
#endif
    } else {
      EXPECT_TRUE(bytes == first) << bytes.size() << " against " << first.size() << " bytes";
    }
  }
}

namespace {
// The bytes of a file's video packets and how many packets there are, as ffprobe reads them.
std::pair<long long, long long> VideoPackets(const std::string& file) {
  std::string sizes;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size",
                "-of", "csv=p=0", file},
               &sizes);
  std::istringstream in(sizes);
  long long bytes = 0, pictures = 0;
  for (long long size; in >> size; ++pictures) bytes += size;
  return {bytes, pictures};
}
}  // namespace

// Busy pictures (a pattern under heavy grain) coded on the grid: every segment leaves the
// decoder buffer as full as it found it, so the joined stream keeps the average the disc was
// planned with instead of a surplus per segment, and a decoder fed at the constant rate finds
// every picture whole in its buffer across the joins (the last pictures of a segment are the
// ones that would overrun it).
TEST_F(DvdTarget, GridKeepsTheSetAverageRateOnBusyPictures) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  const std::string source = tv3test::EnsureMedia(
      "dvd_grain_5s.ts",
      {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:d=5,noise=alls=30:allf=t+u",
       "-c:v", "mpeg2video", "-q:v", "2", "-g", "12", "-f", "mpegts"});
  SetGridEncoders(2, -1);
  for (const int kbps : {6000, 8000}) {
    SCOPED_TRACE(kbps);
    const std::string log = GridLog(dir_.File("grid-grain-" + std::to_string(kbps) + ".log"));
    const std::string folder = Folder("grain-" + std::to_string(kbps));
    ASSERT_EQ(
        Convert(Project(kElementary, {{"video_bitrate", kbps}, {"audio_type", 0}}), source, folder),
        0)
        << log_;
    EXPECT_GE(Count(e2e::ReadText(log), "encodes segment "), 3) << e2e::ReadText(log);
    // Held within the rate: no warning that it was not.
    EXPECT_EQ(log_.find("too busy"), std::string::npos) << log_;
    const auto m2v = e2e::FindFiles(folder, ".m2v");
    ASSERT_EQ(m2v.size(), 1u);
    const auto [bytes, pictures] = VideoPackets(m2v[0]);
    ASSERT_EQ(pictures, 150);
    const double rate = bytes * 8.0 / (pictures * 1001.0 / 30000.0);
    EXPECT_NEAR(rate, kbps * 1000.0, kbps * 10.0);
    EXPECT_EQ(e2e::VbvProblem(m2v[0], kbps * 1000.0, 229376 * 8.0, 1001.0 / 30000.0), "");
    EXPECT_EQ(e2e::DecodeErrors(m2v[0]), "");
  }
}

// Every picture random noise: even the coarsest quantiser cannot bring the pictures down to the
// set rate. The output is written (the run is whole), but the log says that the video came out
// far above its rate and may not play on a DVD player, with the rate it came out at.
TEST_F(DvdTarget, PicturesTooBusyForTheRateAreReportedInTheLog) {
  const std::string source = tv3test::EnsureMedia(
      "dvd_random_noise_1s.ts",
      {"-f", "lavfi", "-i",
       "nullsrc=s=720x480:r=30000/1001:d=1,geq=random(1)*255:random(2)*255:random(3)*255", "-f",
       "lavfi", "-i", "sine=f=440:sample_rate=48000:d=1", "-c:v", "mpeg2video", "-q:v", "2", "-c:a",
       "mp2", "-f", "mpegts"});
  for (const int format : {kProgramStream, kElementary}) {
    SCOPED_TRACE(format);
    const std::string folder = Folder("noise" + std::to_string(format));
    ASSERT_EQ(
        Convert(Project(format, {{"video_bitrate", 6000}, {"audio_type", 0}}), source, folder), 0)
        << log_;
    const auto out = e2e::FindFiles(folder, format == kElementary ? ".m2v" : ".mpg");
    ASSERT_EQ(out.size(), 1u);
    const auto [bytes, pictures] = VideoPackets(out[0]);
    ASSERT_EQ(pictures, 30);
    const long long kbps = bytes * 8 * 30000 / (pictures * 1001) / 1000;
    ASSERT_GT(kbps, 6600) << "the noise no longer overruns the rate: the test shows nothing";
    const std::string said =
        "\nWarning: The pictures were too busy to hold the set video bit rate of 6000 kbit/s: "
        "the video came out at ([0-9]+) kbit/s, and the stream may not play on DVD players.\n";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log_, m, std::regex(said))) << log_;
    EXPECT_NEAR(std::atoll(m[1].str().c_str()), kbps, 2);
    EXPECT_NE(log_.find("Conversion Finished"), std::string::npos) << log_;
    EXPECT_EQ(e2e::DecodeErrors(out[0]), "");
  }
}

// With the grid switched off the video is coded in process, and the stream does not follow
// the cores the run may use: one, two and all of them give the same bytes.
TEST_F(DvdTarget, InProcessEncoderGivesTheSameStreamOnAnyNumberOfCores) {
#if defined(E2E_PROGRAM)
  using platform::registry::Root;
  const std::string source = e2e::Ts302m(4);
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  SetGridEncoders(-1, -1);
  platform::registry::SetDword(Root::LocalMachine, "Software\\Quorvik\\Grid", "GridDisabled", 1);
  const long all = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<uint8_t> first;
  for (const int cores : {1, 2, int(all)}) {
    SCOPED_TRACE(cores);
    const std::string folder = Folder("in process " + std::to_string(cores));
    std::string out, err;
    ASSERT_EQ(tv3test::Run({"taskset", "-c", FirstCores(cores), E2E_PROGRAM, "/Nouser",
                            "/Log:" + dir_.File("in-process.log"), "/Targetdir:" + folder, "/Start",
                            "/Closeapp", project, source},
                           &out, &err),
              0)
        << err;
    const auto m2v = e2e::FindFiles(folder, ".m2v");
    ASSERT_EQ(m2v.size(), 1u);
    const std::vector<uint8_t> bytes = tv3test::ReadFile(m2v[0]);
    if (first.empty()) {
      first = bytes;
      EXPECT_EQ(CountFrames(m2v[0]), 120);
      EXPECT_EQ(e2e::DecodeErrors(m2v[0]), "");
    } else {
      EXPECT_TRUE(bytes == first) << bytes.size() << " against " << first.size() << " bytes";
    }
  }
  platform::registry::DeleteValue(Root::LocalMachine, "Software\\Quorvik\\Grid", "GridDisabled");
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// Worker processes on a machine whose shared-memory folder is full (a small /dev/shm, as in a
// container): the run fails with the grid's error instead of dying of a bus error on the first
// write into a mapping the folder had no room for. For pictures alone the engine keeps to its
// own memory; a worker that cannot make its sections fails its segment.
TEST_F(DvdTarget, WorkersWithoutRoomInSharedMemoryFailTheRunWithAnError) {
#if defined(E2E_PROGRAM)
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  std::string why;
  const std::vector<std::string> in_small_shm = InSmallShm(&why);
  if (in_small_shm.empty()) GTEST_SKIP() << "no mount namespace of our own here: " << why;
  const std::string source = e2e::Ts302m(2);
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  SetGridEncoders(-1, 2);
  for (const char* size : {"1m", "3m"}) {
    SCOPED_TRACE(size);
    const std::string folder = Folder(std::string("small shm ") + size);
    std::vector<std::string> argv = in_small_shm;
    argv.insert(argv.end(), {size, "taskset", "-c", FirstCores(2), E2E_PROGRAM, "/Nouser",
                             "/Log:" + dir_.File("small-shm.log"), "/Targetdir:" + folder, "/Start",
                             "/Closeapp", project, source});
    std::string out, err;
    EXPECT_EQ(tv3test::Run(argv, &out, &err), 1) << err;  // -1: killed by a signal
    const std::string log = e2e::ReadText(dir_.File("small-shm.log"));
    EXPECT_NE(log.find("The DVD output failed"), std::string::npos) << log << err;
    EXPECT_TRUE(e2e::FindFiles(folder, ".m2v").empty());
  }
  SetGridEncoders(-1, -1);
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// A /dev/shm with little room (a container's 64 MB, say): by default the run codes its
// segments on slots in this process and says so in the grid log. Workers asked for whatever the
// room (12 MB) are only as many as it holds, one, and the engine's pictures leave their room to
// its sections: it is handed copies. Every run gives the bytes the workers give where the room is.
TEST_F(DvdTarget, ASmallSharedMemoryFolderLimitsTheWorkersAndByDefaultCodesOnSlots) {
#if defined(E2E_PROGRAM)
  if (sysconf(_SC_NPROCESSORS_ONLN) < 4) GTEST_SKIP() << "fewer than four processors";
  std::string why;
  const std::vector<std::string> in_small_shm = InSmallShm(&why);
  if (in_small_shm.empty()) GTEST_SKIP() << "no mount namespace of our own here: " << why;
  const std::string source = e2e::Ts302m(4);
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  struct Case {
    const char* name;
    const char* shm;  // the size of /dev/shm, null for this machine's
    int dynamic;      // "dynamic_encoders", -1 unset
    const char* kind;
    long long workers;  // worker processes that coded, -1 any number past none
    bool copied;        // whether the workers were handed copies of the pictures
  } cases[] = {{"by default", nullptr, -1, " on Outproc-", -1, false},
               {"by default in 64 MB", "64m", -1, " on Local-", 0, false},
               {"workers asked for in 12 MB", "12m", 1, " on Outproc-", 1, true}};
  std::vector<uint8_t> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGridEncoders(-1, -1, c.dynamic);
    const std::string log = GridLog(dir_.File(std::string("grid ") + c.name + ".log"));
    const std::string folder = Folder(std::string("shm ") + c.name);
    std::vector<std::string> argv = {"taskset",
                                     "-c",
                                     FirstCores(4),
                                     E2E_PROGRAM,
                                     "/Nouser",
                                     "/Log:" + dir_.File("shm.log"),
                                     "/Targetdir:" + folder,
                                     "/Start",
                                     "/Closeapp",
                                     project,
                                     source};
    if (c.shm) {
      argv.insert(argv.begin(), in_small_shm.begin(), in_small_shm.end());
      argv.insert(argv.begin() + long(in_small_shm.size()), c.shm);
    }
    std::string out, err;
    ASSERT_EQ(tv3test::Run(argv, &out, &err), 0) << err;
    const std::string grid_log = e2e::ReadText(log);
    EXPECT_NE(grid_log.find(c.kind), std::string::npos) << grid_log;
    EXPECT_EQ(grid_log.find(c.workers ? " on Local-" : " on Outproc-"), std::string::npos)
        << grid_log;
    EXPECT_EQ(grid_log.find("less than the worker processes need") != std::string::npos,
              c.workers == 0)
        << grid_log;
    const HandedOver handed = HandedOverIn(grid_log);
    if (c.workers < 0) {
      EXPECT_GT(handed.workers, 0) << grid_log;
    } else {
      EXPECT_EQ(handed.workers, c.workers) << grid_log;
    }
    EXPECT_EQ(handed.copied > 0, c.copied) << grid_log;
    const auto m2v = e2e::FindFiles(folder, ".m2v");
    ASSERT_EQ(m2v.size(), 1u);
    const std::vector<uint8_t> bytes = tv3test::ReadFile(m2v[0]);
    if (first.empty()) {
      first = bytes;
      EXPECT_EQ(CountFrames(m2v[0]), 120);
    } else {
      EXPECT_TRUE(bytes == first) << bytes.size() << " against " << first.size() << " bytes";
    }
  }
  SetGridEncoders(-1, -1);
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// Hard cuts 65 and 63 pictures after the previous segment start end the first segments there;
// a cut 37 pictures into a segment is too early to end it, which then ends 61 pictures in.
TEST_F(DvdTarget, GridSegmentsStartAtTheSceneCutsTheRuleAccepts) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  const std::string source =
      tv3test::EnsureMedia("dvd_grid_cuts_65_63_37_75.ts",
                           {"-f", "lavfi", "-i",
                            "testsrc2=size=720x480:rate=30000/1001,trim=end_frame=65[a];"
                            "smptebars=size=720x480:rate=30000/1001,trim=end_frame=63[b];"
                            "mandelbrot=size=720x480:rate=30000/1001,trim=end_frame=37[c];"
                            "rgbtestsrc=size=720x480:rate=30000/1001,trim=end_frame=75[d];"
                            "[a][b][c][d]concat=n=4,noise=alls=8:allf=t,setfield=tff[out0]",
                            "-frames:v", "240", "-c:v", "mpeg2video", "-q:v", "2", "-g", "1",
                            "-flags", "+ilme+ildct", "-f", "mpegts"});
  ASSERT_FALSE(source.empty());
  SetGridEncoders(2, 1);
  const std::string folder = Folder("grid cuts");
  ASSERT_EQ(Convert(Project(kElementary, {{"audio_type", 0}}), source, folder), 0) << log_;
  const auto m2v = e2e::FindFiles(folder, ".m2v");
  ASSERT_EQ(m2v.size(), 1u);
  const Joins j = ReadJoins(tv3test::ReadFile(m2v[0]));
  EXPECT_EQ(j.pictures, 240);
  // With the target's open GOPs only a segment's first GOP is closed; the encoder's own GOP at
  // the cut inside a segment stays open.
  EXPECT_EQ(j.closed, (std::vector<int>{0, 65, 128, 189}));
  EXPECT_EQ(j.gop_time_codes, j.gop_positions);
  EXPECT_EQ(j.end_codes.size(), 1u);
}

// A remote encoder that joins the run's processor pool by hand, over loopback with the shared
// secret, takes the segments of a run that starts no encoder of its own: the stream is the one
// the grid gives on this machine's encoders.
TEST_F(DvdTarget, GridRemoteEncoderThatJoinsByHandGivesTheSameStream) {
#if defined(E2E_PROGRAM) && defined(E2E_REMOTE_ENCODER)
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  using platform::registry::Root;
  const std::string source = e2e::Ts302m(4);
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  SetGridEncoders(2, -1);
  const std::string local = Folder("grid remote reference");
  ASSERT_EQ(Convert(project, source, local), 0) << log_;
  const auto reference = e2e::FindFiles(local, ".m2v");
  ASSERT_EQ(reference.size(), 1u);

  const std::string secret = dir_.File("grid.secret");
  ASSERT_TRUE(tv3test::WriteFile(secret, "e2e-secret\n", 11));
  chmod(secret.c_str(), 0600);
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  platform::registry::SetString(Root::LocalMachine, kGridKey, "secret_file", secret);
  platform::registry::SetDword(Root::LocalMachine, kGridKey, "pool_port", port);
  SetGridEncoders(0, 0);  // no encoder of the run's own: the segments wait for the remote one
  const std::string log = GridLog(dir_.File("grid-remote.log"));
  // The encoder tries until the pool listens; the run has a limit should it never join.
  std::atomic<bool> running{true};
  std::string remote_err;
  std::thread remote([&] {
    while (running) {
      std::string out, err;
      if (tv3test::Run({E2E_REMOTE_ENCODER, "--controller", "127.0.0.1", "--port",
                        std::to_string(port), "--name", "Remote-e2e", "--secret-file", secret},
                       &out, &err) == 0)
        return;
      remote_err = err;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const std::string folder = Folder("grid remote");
  std::string out, err;
  const int rc =
      tv3test::Run({"timeout", "120", E2E_PROGRAM, "/Nouser", "/Log:" + dir_.File("remote-run.log"),
                    "/Targetdir:" + folder, "/Start", "/Closeapp", project, source},
                   &out, &err);
  running = false;
  remote.join();
  ASSERT_EQ(rc, 0) << err << "\n" << e2e::ReadText(dir_.File("remote-run.log")) << remote_err;
  const auto m2v = e2e::FindFiles(folder, ".m2v");
  ASSERT_EQ(m2v.size(), 1u);
  EXPECT_TRUE(tv3test::ReadFile(m2v[0]) == tv3test::ReadFile(reference[0]));
  const std::string grid_log = e2e::ReadText(log);
  EXPECT_NE(grid_log.find("remote encoder Remote-e2e joined"), std::string::npos) << grid_log;
  EXPECT_NE(grid_log.find(" on Remote-e2e"), std::string::npos) << grid_log;
#else
  GTEST_SKIP() << "the program or the remote encoder is not built";
#endif
}

// A run set to start no encoder of its own, where no remote encoder can join either (the
// pool's port held by another program, or no shared secret), ends at once saying why instead of
// waiting for an encoder that never comes.
TEST_F(DvdTarget, GridWithNoEncoderThatCanJoinFailsAtOnceSayingWhy) {
#ifdef E2E_PROGRAM
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  using platform::registry::Root;
  const std::string source = e2e::Ts302m(4);
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  const std::string secret = dir_.File("grid.secret");
  ASSERT_TRUE(tv3test::WriteFile(secret, "e2e-secret\n", 11));
  chmod(secret.c_str(), 0600);
  // Another program listens on the pool's port.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n), 0);
  struct Case {
    const char* name;
    bool secret;
    const char* why;
  } cases[] = {{"port in use", true, "failed to bind"}, {"no secret", false, "no secret file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.secret)
      platform::registry::SetString(Root::LocalMachine, kGridKey, "secret_file", secret);
    else
      platform::registry::DeleteValue(Root::LocalMachine, kGridKey, "secret_file");
    platform::registry::SetDword(Root::LocalMachine, kGridKey, "pool_port", ntohs(a.sin_port));
    SetGridEncoders(0, 0);
    const std::string folder = Folder(std::string("no encoder ") + c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Convert(project, source, folder), 1) << log_;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(log_.find("The grid has no encoder for the video"), std::string::npos) << log_;
    EXPECT_NE(log_.find(c.why), std::string::npos) << log_;
    EXPECT_TRUE(e2e::FindFiles(folder, ".m2v").empty());
  }
  close(holder);
#else
  GTEST_SKIP() << "the program is not built";
#endif
}

// The same remote encoder, now on another host as far as the network goes: it runs in a network
// namespace of its own, linked to the program's (another namespace of this test's own) by one
// veth pair, and joins the pool at the program's address on that link. The stream is still the
// one this machine's encoders give, all of its 30 s: the remote encoder alone takes more
// pictures than the host lends at a time, so each segment's kept pictures must go when it is
// done.
TEST_F(DvdTarget, GridRemoteEncoderFromItsOwnNetworkNamespaceGivesTheSameStream) {
#if defined(E2E_PROGRAM) && defined(E2E_REMOTE_ENCODER)
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  if (!NamespacesWithVeth()) GTEST_SKIP() << "no user and network namespaces with veth links here";
  const std::string source = e2e::Ts302m(30);
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  SetGridEncoders(2, -1);
  const std::string local = Folder("grid netns reference");
  ASSERT_EQ(Convert(project, source, local), 0) << log_;
  const auto reference = e2e::FindFiles(local, ".m2v");
  ASSERT_EQ(reference.size(), 1u);

  const std::string log = GridLog(dir_.File("grid-netns.log"));
  const std::string folder = Folder("grid netns");
  std::string err;
  const int rc = ConvertWithRemoteInItsOwnNamespace(project, source, folder, dir_.path(), err);
  ASSERT_EQ(rc, 0) << err;
  const auto m2v = e2e::FindFiles(folder, ".m2v");
  ASSERT_EQ(m2v.size(), 1u);
  EXPECT_EQ(CountFrames(m2v[0]), 900);
  EXPECT_TRUE(tv3test::ReadFile(m2v[0]) == tv3test::ReadFile(reference[0]));
  const std::string grid_log = e2e::ReadText(log);
  EXPECT_NE(grid_log.find("remote encoder Remote-ns joined"), std::string::npos) << grid_log;
  EXPECT_NE(grid_log.find(" on Remote-ns"), std::string::npos) << grid_log;
  EXPECT_EQ(grid_log.find(" on Local-"), std::string::npos) << grid_log;
  EXPECT_EQ(grid_log.find(" on Outproc-"), std::string::npos) << grid_log;
#else
  GTEST_SKIP() << "the program or the remote encoder is not built";
#endif
}

// The long form of the grid checks (run with TV3_GRID_LONG=1): 60 s of 1080i whose scene
// starts lie 61 to 69 pictures after the previous segment start for the first eight segments
// and 181 to 189 after it later, with one 30 pictures in that does not cut. On in-process
// slots only, on worker processes only, on the workers the free memory allows on two and on
// eight cores, by default, and on one
// remote encoder in a network namespace of its own: the same bytes every time, every picture,
// a clean decode, GOP time codes that run on, one sequence end code, a DVD player's buffer
// never empty nor over full, and each segment starting at its scene.
TEST_F(DvdTarget, GridSegmentsOfALongSourceFollowTheRuleOnEveryKindOfEncoder) {
#if defined(E2E_PROGRAM)
  if (!std::getenv("TV3_GRID_LONG")) GTEST_SKIP() << "long form: set TV3_GRID_LONG=1";
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: no grid";
  const std::vector<int> scenes = {65,  63,  67,  62,  68,  61, 69,  66,
                                   185, 183, 187, 181, 189, 30, 154, 170};
  const char* patterns[] = {"testsrc2",   "smptebars",   "mandelbrot",
                            "rgbtestsrc", "smptehdbars", "testsrc"};
  std::string graph, inputs;
  int total = 0;
  for (size_t i = 0; i < scenes.size(); ++i) {
    graph += std::string(patterns[i % 6]) +
             "=size=1920x1080:rate=30000/1001,trim=end_frame=" + std::to_string(scenes[i]) +
             ",setpts=PTS-STARTPTS[s" + std::to_string(i) + "];";
    inputs += "[s" + std::to_string(i) + "]";
    total += scenes[i];
  }
  graph += inputs + "concat=n=" + std::to_string(scenes.size()) + ",setfield=tff[out0]";
  const std::string source = tv3test::EnsureMedia(
      "dvd_grid_long_cuts_1080i.ts",
      {"-f",       "lavfi",      "-i",   graph,   "-frames:v", std::to_string(total),
       "-c:v",     "mpeg2video", "-b:v", "15M",   "-maxrate",  "20M",
       "-bufsize", "9781248",    "-g",   "15",    "-flags",    "+ilme+ildct",
       "-top",     "1",          "-f",   "mpegts"});
  ASSERT_FALSE(source.empty());
  const std::string project = Project(kElementary, {{"audio_type", 0}});
  // Segment starts: every scene start but the one 30 pictures in, and none in the last scene.
  std::vector<int> starts = {0};
  for (size_t i = 0, at = 0; i + 1 < scenes.size(); ++i) {
    at += size_t(scenes[i]);
    if (scenes[i] != 30) starts.push_back(int(at));
  }
  struct Case {
    const char* name;
    int local, workers, cores;  // cores 0: all; local and workers -1: the default
    bool remote = false;
    int dynamic = -1;  // "dynamic_encoders" 1: the workers the free memory allows
  } cases[] = {{"in-process slots", 4, -1, 0},
               {"worker processes", -1, 4, 0},
               {"as the free memory allows on two cores", -1, -1, 2, false, 1},
               {"as the free memory allows on eight cores", -1, -1, 8, false, 1},
               {"by default", -1, -1, 0},
               {"remote encoder", -1, -1, 0, true}};
  const long all = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<uint8_t> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cores > all) continue;
    const std::string folder = Folder(std::string("long ") + c.name);
    std::string out, err;
    if (c.remote) {
#if defined(E2E_PROGRAM) && defined(E2E_REMOTE_ENCODER)
      if (!NamespacesWithVeth()) continue;
      ASSERT_EQ(ConvertWithRemoteInItsOwnNamespace(project, source, folder, dir_.path(), err), 0)
          << err;
#else
      continue;
#endif
    } else {
      SetGridEncoders(c.local, c.workers, c.dynamic);
      std::vector<std::string> argv = {E2E_PROGRAM,
                                       "/Nouser",
                                       "/Log:" + dir_.File("long.log"),
                                       "/Targetdir:" + folder,
                                       "/Start",
                                       "/Closeapp",
                                       project,
                                       source};
      if (c.cores) argv.insert(argv.begin(), {"taskset", "-c", FirstCores(c.cores)});
      ASSERT_EQ(tv3test::Run(argv, &out, &err), 0) << err;
    }
    const auto m2v = e2e::FindFiles(folder, ".m2v");
    ASSERT_EQ(m2v.size(), 1u);
    const std::vector<uint8_t> bytes = tv3test::ReadFile(m2v[0]);
    if (!first.empty()) {
      EXPECT_TRUE(bytes == first) << bytes.size() << " against " << first.size() << " bytes";
      continue;
    }
    first = bytes;
    const Joins j = ReadJoins(bytes);
    EXPECT_EQ(j.pictures, total);
    EXPECT_EQ(CountFrames(m2v[0]), total);
    EXPECT_EQ(e2e::DecodeErrors(m2v[0]), "");
    EXPECT_EQ(j.closed, starts);
    EXPECT_EQ(j.gop_time_codes, j.gop_positions);
    ASSERT_EQ(j.end_codes.size(), 1u);
    EXPECT_EQ(j.end_codes[0], bytes.size() - 4);
#if defined(E2E_VBV)
    const auto vbv = venctest::SimulateVbv(venctest::ProbePackets(m2v[0]), 9800000, 1835008, -1);
    EXPECT_EQ(vbv.underflows, 0);
    EXPECT_EQ(vbv.overflows, 0);
#endif
  }
#else
  GTEST_SKIP() << "the program is not built";
#endif
}
