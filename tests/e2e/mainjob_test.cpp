// The main job: the program run headless on the shipped project and a broadcast sample, as the
// demo runs it, and the same on a broken source. Also the shipped project itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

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
    const e2e::ProbedStream* a = e2e::FirstOf(e2e::Probe(vobs[0]), "audio");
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

}  // namespace
