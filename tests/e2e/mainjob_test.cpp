// The main job: the program run headless on the shipped project and a broadcast sample, as the
// demo runs it, and the same on a broken source. Also the shipped project itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "e2e_support.h"
#include "platform/guid.h"
#include "tv3test/support.h"

namespace {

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

class MainJob : public e2e::ProgramTest {
 protected:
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
  // The job on source, which must finish without an error; the one title set's VOB it wrote,
  // empty when there is not exactly one.
  std::string CleanRun(const std::string& source) {
    EXPECT_EQ(RunJob(source), 0);
    const std::string log = e2e::ReadText(log_);
    EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    const auto vobs = e2e::FindFiles(target_, "VTS_01_1.VOB");
    EXPECT_EQ(vobs.size(), 1u) << log;
    return vobs.size() == 1 ? vobs[0] : "";
  }

  std::string log_ = dir_.File("demo.log");
  std::string target_ = dir_.path();
};

TEST_F(MainJob, ConvertsTheSampleIntoAVobSet) {
  const std::string media = e2e::Ts302m(3);
  ASSERT_FALSE(media.empty());
  const std::string vob = CleanRun(media);
  const std::string log = e2e::ReadText(log_);
  EXPECT_EQ(log.rfind("Starting Veltrane Transvue 3 ", 0), 0u) << log;
  EXPECT_NE(log.find("Converting: "), std::string::npos) << log;
  ASSERT_FALSE(vob.empty());
  EXPECT_EQ(e2e::PackProblem(vob), "");
  const auto streams = e2e::Probe(vob);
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

// Sound damaged as broadcast reception damages it: lost packets, flipped bits, a lost run of
// the file. The sound's parser passes over what the damage leaves and the job converts, as
// ffmpeg decodes such a file with a warning.
struct Damage {
  const char* name;
  uint32_t seed;
  int lost_audio_packets;
  int flipped_audio_bits;
  int cut_bytes;  // a run of the file, anywhere after its first second
  // A lost sound packet followed by bytes that read as a 44.1 kHz header just where the
  // search for the next frame resumes, as the sound's own data now and then holds.
  bool loss_then_false_header;
};

std::vector<uint8_t> Damaged(std::vector<uint8_t> ts, const Damage& d) {
  constexpr size_t kPacket = 188;
  // The sound's packets: the PID whose first packet starts an MPEG audio PES packet.
  int audio_pid = -1;
  std::vector<size_t> audio;  // offsets of the sound's packets
  auto payload = [&](size_t at) {
    const uint8_t* p = &ts[at];
    size_t offset = 4;
    if (p[3] & 0x20) offset += 1 + p[4];
    return offset;
  };
  for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
    const uint8_t* p = &ts[at];
    if (p[0] != 0x47) continue;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const size_t o = payload(at);
    if (audio_pid < 0 && (p[1] & 0x40) && o + 4 <= kPacket && p[o] == 0 && p[o + 1] == 0 &&
        p[o + 2] == 1 && (p[o + 3] & 0xE0) == 0xC0)
      audio_pid = pid;
    if (pid == audio_pid) audio.push_back(at);
  }
  if (d.loss_then_false_header) {
    // Where each sound byte lies in the file; the frames are 576 bytes from the first on.
    std::vector<size_t> es;
    for (size_t at : audio) {
      size_t o = payload(at);
      const uint8_t* p = &ts[at];
      if ((p[1] & 0x40) && o + 9 <= kPacket) o += 9 + p[o + 8];
      for (size_t k = o; k < kPacket; ++k) es.push_back(at + k);
    }
    // A packet in the middle whose first sound byte is not a frame's first.
    size_t lost_packet = audio.size() / 2, a = 0, n = 0;
    for (;; ++lost_packet) {
      a = 0;
      while (a < es.size() && es[a] < audio[lost_packet]) ++a;
      if (a % 576 != 0) break;
    }
    while (a + n < es.size() && es[a + n] < audio[lost_packet] + kPacket) ++n;  // bytes it held
    // The frame the loss falls in runs on 576 bytes into what follows the loss: the search for
    // the next frame resumes there, and meets the false header 8 bytes on.
    const size_t at = (a / 576 + 1) * 576 + n + 8;  // in the sound as it was
    const uint8_t header[4] = {0xFF, 0xFD, 0xA0, 0x00};
    for (int k = 0; k < 4; ++k) ts[es[at + k]] = header[k];
    ts.erase(ts.begin() + audio[lost_packet], ts.begin() + audio[lost_packet] + kPacket);
    audio.erase(audio.begin() + lost_packet, audio.end());
  }
  std::mt19937 random(d.seed);
  for (int i = 0; i < d.flipped_audio_bits && !audio.empty(); ++i) {
    const size_t at = audio[10 + random() % (audio.size() - 10)];
    const size_t o = payload(at);
    if (o >= kPacket) continue;
    ts[at + o + random() % (kPacket - o)] ^= uint8_t(1u << (random() % 8));
  }
  // Lost packets leave the file from its end backwards, so earlier offsets stay right.
  std::vector<size_t> lost;
  for (int i = 0; i < d.lost_audio_packets && audio.size() > 10; ++i)
    lost.push_back(audio[10 + random() % (audio.size() - 10)]);
  std::sort(lost.rbegin(), lost.rend());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  for (size_t at : lost) ts.erase(ts.begin() + at, ts.begin() + at + kPacket);
  if (d.cut_bytes) {
    const size_t from = ts.size() / 3 + random() % (ts.size() / 2);
    ts.erase(ts.begin() + from, ts.begin() + std::min(ts.size(), from + d.cut_bytes));
  }
  return ts;
}

TEST_F(MainJob, DamagedSoundIsPassedOverNotFatal) {
  const std::string media = e2e::TsMp2At48k(2);
  ASSERT_FALSE(media.empty());
  const std::vector<uint8_t> whole = tv3test::ReadFile(media);
  const Damage cases[] = {
      {"lost audio packets", 1, 12, 0, 0, false},      {"lost audio packets", 2, 12, 0, 0, false},
      {"flipped audio bits", 3, 0, 30, 0, false},      {"flipped audio bits", 4, 0, 30, 0, false},
      {"cut of 60 KB", 5, 0, 0, 60000, false},         {"cut and losses", 6, 6, 10, 20000, false},
      {"loss, then a false header", 7, 0, 0, 0, true},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(testing::Message() << d.name << ", seed " << d.seed);
    const std::string damaged = dir_.File("damaged.ts");
    const std::vector<uint8_t> bytes = Damaged(whole, d);
    ASSERT_TRUE(tv3test::WriteFile(damaged, bytes.data(), bytes.size()));
    std::filesystem::remove_all(dir_.File("VIDEO_TS"));
    EXPECT_EQ(RunJob(damaged), 0);
    const std::string log = e2e::ReadText(log_);
    EXPECT_EQ(log.find("sample rate is changed"), std::string::npos) << log;
    EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
    const auto vobs = e2e::FindFiles(target_, "VTS_01_1.VOB");
    ASSERT_EQ(vobs.size(), 1u) << log;
    const std::vector<e2e::ProbedStream> probed = e2e::Probe(vobs[0]);
    const e2e::ProbedStream* a = e2e::FirstOf(probed, "audio");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->at("sample_rate"), "48000");
    std::filesystem::remove(vobs[0]);
  }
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

// SMPTE 302M sound across a join of two clips with a clock jump, and across a wrap of the
// 33-bit clock, through the demo's command: the set is as long as the content, picture and
// sound end together and start together, and the sound has no hole at the event.
// `cut`: the pictures and sound blocks of 1.0 .. 1.3 s are left out, the rest keep their times.
std::string SpliceClip(const std::string& offset, int seconds, bool cut = false) {
  const std::string d = std::to_string(seconds);
  const std::string keep = "'not(between(t\\,1\\,1.3))'";
  std::vector<std::string> args = {
      "-f",   "lavfi",
      "-i",   "testsrc2=size=720x480:rate=30000/1001:duration=" + d,
      "-f",   "lavfi",
      "-i",   "aevalsrc=0.5*sin(2*PI*(200+150*t)*t)|0.4*sin(2*PI*(500-60*t)*t):s=48000:d=" + d,
      "-map", "0:v",
      "-map", "1:a"};
  if (cut) args.insert(args.end(), {"-vf", "select=" + keep, "-fps_mode", "passthrough"});
  args.insert(args.end(), {"-c:v",
                           "mpeg2video",
                           "-flags",
                           "+ilme+ildct",
                           "-top",
                           "1",
                           "-b:v",
                           "6M",
                           "-g",
                           "15",
                           "-bf",
                           "2",
                           "-af",
                           "asetnsamples=n=1602:p=1" + (cut ? ",aselect=" + keep : std::string()),
                           "-c:a",
                           "s302m",
                           "-strict",
                           "-2",
                           "-sample_fmt",
                           "s32",
                           "-output_ts_offset",
                           offset,
                           "-f",
                           "mpegts"});
  return tv3test::EnsureMedia(
      "e2e_splice_302m_" + offset + "_" + d + "s" + (cut ? "_cut" : "") + ".ts", args);
}

// Mono 16-bit samples of the file's sound at 48 kHz, decoded by ffmpeg.
std::vector<int16_t> DecodeSound(const std::string& path) {
  tv3test::TempDir tmp;
  const std::string raw = tmp.File("sound.raw");
  std::vector<int16_t> pcm;
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                    "48000", "-f", "s16le", raw}) != 0)
    return pcm;
  const std::vector<uint8_t> b = tv3test::ReadFile(raw);
  pcm.resize(b.size() / 2);
  if (!pcm.empty()) std::memcpy(pcm.data(), b.data(), pcm.size() * 2);
  return pcm;
}

int VideoFrames(const std::string& path) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
               &out);
  return out.empty() ? -1 : std::atoi(out.c_str());
}

double StartTime(const std::string& path, const char* stream) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                "stream=start_time", "-of", "csv=p=0", path},
               &out);
  return out.empty() ? -1.0 : std::atof(out.c_str());
}

struct SpliceJob {
  const char* name;
  std::vector<std::string> offsets;  // one 2 s clip each, joined in this order
  double event;                      // seconds into the content where the clock jumps
  bool cut = false;                  // 0.3 s of both streams left out at 1 s
};

class MainJobSplice : public MainJob, public ::testing::WithParamInterface<SpliceJob> {};

TEST_P(MainJobSplice, SetIsAsLongAsTheContentAndInStep) {
  const SpliceJob& c = GetParam();
  std::vector<uint8_t> bytes;
  int content_frames = 0;
  for (const std::string& o : c.offsets) {
    const std::string clip = SpliceClip(o, c.offsets.size() == 1 ? 4 : 2, c.cut);
    ASSERT_FALSE(clip.empty());
    content_frames += VideoFrames(clip);
    const std::vector<uint8_t> b = tv3test::ReadFile(clip);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  const std::string source = dir_.File(std::string(c.name) + ".ts");
  ASSERT_TRUE(tv3test::WriteFile(source, bytes.data(), bytes.size()));
  const double content = content_frames * 1001.0 / 30000.0;

  const std::string vob = CleanRun(source);
  ASSERT_FALSE(vob.empty());
  const std::string log = e2e::ReadText(log_);
  const double frame = 1001.0 / 30000.0;
  const double video = VideoFrames(vob) * frame;
  const std::vector<int16_t> sound = DecodeSound(vob);
  const double audio = double(sound.size()) / 48000.0;
  EXPECT_NEAR(video, content, frame) << log;
  // The target's sound frames are 24 ms at most.
  EXPECT_NEAR(audio, content, frame + 0.024);
  EXPECT_NEAR(StartTime(vob, "v:0"), StartTime(vob, "a:0"), frame);
  // The chirp never stops: every 20 ms around the event carries sound as the source does.
  const size_t window = 960;
  const size_t from = size_t(std::max(0.0, c.event - 0.5) * 48000);
  for (size_t at = from; at + window <= sound.size() && at < size_t((c.event + 0.5) * 48000);
       at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double(sound[i]) * sound[i];
    EXPECT_GT(std::sqrt(sum / window), 3000.0) << "silence at " << double(at) / 48000 << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Events, MainJobSplice,
                         ::testing::Values(SpliceJob{"ForwardJump", {"0", "1000"}, 2.0},
                                           SpliceJob{"BackwardJump70s", {"100", "30"}, 2.0},
                                           // 2^33 / 90 kHz is 95443.7 s: the clock wraps 1 s in.
                                           SpliceJob{"ClockWrap", {"95441.3"}, 1.0},
                                           // Closed up in both: the content is what is left.
                                           SpliceJob{"CutInBothStreams", {"0"}, 1.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sound that jumps 100 s ahead while the pictures run on for over a minute cannot be put on one
// time line: the run fails, and the log carries the time-stamp adjuster's own words.
TEST_F(MainJob, UnreconcilableTimeStampsLogTheirCause) {
  const std::string media = tv3test::EnsureMedia(
      "e2e_302m_one_minute_gap.ts",
      {"-f",          "lavfi",
       "-i",          "testsrc=size=64x64:rate=30000/1001:duration=62",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(2*PI*300*t)|0.4*sin(2*PI*500*t):s=48000:d=2",
       "-map",        "0:v",
       "-map",        "1:a",
       "-c:v",        "mpeg2video",
       "-g",          "15",
       "-bf",         "0",
       "-b:v",        "100k",
       "-af",         "asetnsamples=n=1602:p=1,asetpts='if(gte(T\\,1)\\,PTS+100/TB\\,PTS)'",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s16",
       "-f",          "mpegts"});
  ASSERT_FALSE(media.empty());
  EXPECT_NE(RunJob(media), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("There is at least a 1 minute gap in time stamp values"), std::string::npos)
      << log;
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

    const size_t logged_before = e2e::ReadText(log_).size();
    const std::string vob = CleanRun(source);
    ASSERT_FALSE(vob.empty());
    // What the import replaced by silence, this run's part of the log tells.
    const std::string log = e2e::ReadText(log_).substr(logged_before);
    const std::string warning = "Warning: 1 damaged sound packet was replaced by silence, at ";
    if (c.edit == kDamagedHeader) {
      // The 40th packet of 1602 samples.
      const size_t at = log.find(warning);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_NEAR(std::stod(log.substr(at + warning.size())), 39 * 1602 / 48000.0, 0.1) << log;
    } else
      EXPECT_EQ(log.find("damaged sound packet"), std::string::npos) << log;
    // 3 s at 29.97 frames per second.
    EXPECT_NEAR(VideoFrames(vob), 90, 2);
    const std::vector<int16_t> out = MonoPcm(vob), ref = MonoPcm(made);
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

namespace {

// A droplet's run: the program started with "/Droplet" and the id of a template the user saved
// converts the dropped file with that template's target and settings.
class DropletJob : public e2e::ProgramTest {
 protected:
  int RunDroplet(const std::string& id, const std::string& source) {
#ifdef E2E_PROGRAM
    std::string out, err;
    const int rc =
        tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log_, "/Targetdir:" + dir_.path(),
                      "/Droplet" + id, "/Start", "/Closeapp", source},
                     &out, &err);
    if (rc != 0) std::cout << "program output: " << out << err;
    return rc;
#else
    (void)id, (void)source;
    return -1;
#endif
  }
  static std::string IdText(const TPIGuid& g) {
    platform::Guid p;
    p.data1 = g.Data1, p.data2 = g.Data2, p.data3 = g.Data3;
    std::memcpy(p.data4, g.Data4, sizeof p.data4);
    return platform::GuidToString(p);
  }
  std::string log_ = dir_.File("droplet.log");
};

TEST_F(DropletJob, ConvertsWithTheSavedTemplateAndRefusesAnUnknownOne) {
  const std::string media = e2e::TsMp2At48k(2);
  ASSERT_FALSE(media.empty());
  TPIGuid id{};
  {
    // The user's template: the DVD target as a program stream.
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    ASSERT_EQ(job.AddDvdTarget(1), 0);
    const int status = job->SaveTemplate("Droplets", "Program stream", "", FALSE, 0);
    ASSERT_EQ(status, 0) << job.ErrorText(status);
    VNTPresetInfo t{};
    ASSERT_EQ(job->GetTemplate(job->GetTemplateCount() - 1, &t), 0);
    ASSERT_STREQ(t.name, "Program stream");
    id = t.template_id;
  }
  ASSERT_EQ(RunDroplet(IdText(id), media), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  const auto files = e2e::FindFiles(dir_.path(), ".mpg");
  ASSERT_EQ(files.size(), 1u) << log;
  EXPECT_TRUE(e2e::FindFiles(dir_.path(), ".VOB").empty());
  EXPECT_EQ(e2e::DecodeErrors(files[0]), "");

  // An id no template has: the program says so and converts nothing.
  TPIGuid unknown = id;
  unknown.Data1 ^= 0x5A5A5A5A;
  std::filesystem::remove(files[0]);
  EXPECT_NE(RunDroplet(IdText(unknown), media), 0);
  EXPECT_TRUE(e2e::FindFiles(dir_.path(), ".mpg").empty());
  EXPECT_NE(e2e::ReadText(log_).find("The droplet cannot be read."), std::string::npos)
      << e2e::ReadText(log_);
}

}  // namespace
