// Files laid out in ways the scan must read past: padding after the last packets (zeros or
// junk), junk before the first transport-stream sync, several programs. Each opens with the
// content's duration and delivers every picture and the sound of ffmpeg's decode.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "ffmpeg_args.h"
#include "host_fixture.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

// Two seconds at 25 pictures a second give the 50 pictures expected below, and 96000 sound frames
// in packets of 1920. The video is mapped first, so it has PID 0x100 and the sound 0x101, which
// the packet-editing tests rely on.
std::string Clean() {
  return tv3test::EnsureMedia("import_layout_src.ts",
                              importtest::VideoSmpte302mTsArgs(
                                  "testsrc=size=176x144:rate=25:duration=2",
                                  "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=2",
                                  {"-c:v", "mpeg2video"}, 16));
}

// The same two sources are mapped three times, giving streams 0 to 5, and each program takes one
// video and sound pair. All three carry the same content, so the comparison holds whichever
// program is opened.
std::string ThreePrograms() {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2",
      "-f", "lavfi", "-i", "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=2"};
  for (int p = 0; p < 3; ++p) args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
  args.insert(args.end(), {"-c:v", "mpeg2video"});
  const std::vector<std::string> coding = importtest::Smpte302mCoding(16);
  args.insert(args.end(), coding.begin(), coding.end());
  args.insert(args.end(),
              {"-program", "program_num=1:st=0:st=1", "-program", "program_num=2:st=2:st=3",
               "-program", "program_num=3:st=4:st=5", "-f", "mpegts"});
  return tv3test::EnsureMedia("import_layout_three_programs.ts", args);
}

// The seed makes the bytes repeatable. Random data holds the sync value 0x47 by chance, about 390
// times in 100 kB, so a single match does not prove the start of the packets.
std::vector<uint8_t> Junk(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

class ImportHostLayout : public importtest::ImportHostTest {};

TEST_F(ImportHostLayout, OpensAndDeliversTheContent) {
  // A null after function means nothing is appended; it is tested before the call.
  struct Case {
    const char* what;
    std::function<std::string()> source;
    size_t before;                                // junk bytes before the stream
    std::function<std::vector<uint8_t>()> after;  // bytes after it
  } cases[] = {
      {"the stream alone", Clean, 0, nullptr},
      {"8 MB of zeros after the end", Clean, 0, [] { return std::vector<uint8_t>(8u << 20, 0); }},
      {"12 MB of junk after the end", Clean, 0, [] { return Junk(12u << 20, 1); }},
      {"2000 bytes of junk before the first sync", Clean, 2000, nullptr},
      {"100 kB of junk before the first sync", Clean, 100000, nullptr},
      {"three programs", ThreePrograms, 0, nullptr},
  };
  tv3test::TempDir tmp;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = c.source();
    ASSERT_FALSE(src.empty());
    const std::string ref = tmp.File("ref" + std::to_string(round) + ".raw");
    // The reference is decoded from the source as ffmpeg wrote it, not from the padded copy, so
    // the padding cannot influence what is expected.
    ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", src, "-map", "0:a:0", "-c:a",
                               "pcm_s16le", "-f", "s16le", ref}));
    const std::vector<uint8_t> pcm = tv3test::ReadFile(ref);
    std::vector<uint8_t> bytes = Junk(c.before, 2);
    const std::vector<uint8_t> body = tv3test::ReadFile(src);
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (c.after) {
      const std::vector<uint8_t> tail = c.after();
      bytes.insert(bytes.end(), tail.begin(), tail.end());
    }
    const std::string file = tmp.File("layout" + std::to_string(round++) + ".ts");
    ASSERT_TRUE(tv3test::WriteFile(file, bytes.data(), bytes.size()));

    // Each layout gets its own instance beside the fixture's, so no state of an opened file
    // carries over to the next case.
    const uintptr_t inst = host_.CreateInstance();
    const int r = host_.OpenSource(inst, file);
    ASSERT_EQ(r, 0) << host_.ErrorText(inst, r);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst, &info), 0);
    // Durations count 27 MHz units, so 2 s is 54000000. Megabytes of padding must not lengthen the
    // result.
    EXPECT_NEAR(double(info.duration) / 27000000, 2.0, 0.1);

    // The host is shared by all cases, so the previous delivery's samples and statuses have to go
    // before this one is counted.
    host_.ClearRecords();
    host_.UseDefaultFormats(inst);
    ASSERT_EQ(host_.Deliver(inst), 0);
    for (const auto& st : host_.Statuses()) EXPECT_NE(st.type, TPI_STATUS_ERROR) << st.index;
    EXPECT_EQ(host_.Samples(0).size(), 50u);
    std::vector<uint8_t> got;
    // The samples are joined before comparing, so the test does not depend on how the sound is
    // split into blocks.
    for (const auto& s : host_.Samples(1)) got.insert(got.end(), s.data.begin(), s.data.end());
    EXPECT_EQ(got.size(), pcm.size());
    EXPECT_TRUE(got == pcm);
    host_.DestroyInstance(inst);
  }
}

}  // namespace

namespace {

// AC-3 sound with no own decoder offered by the host: the import lists the program's own
// decoder filter and decodes through it, every channel as ffmpeg decodes it.
TEST(ImportHostAc3, DecodedThroughTheProgramsOwnFilter) {
  // The 3.1 and 4.0 layouts both have four channels but differ in speakers: one has a
  // low-frequency channel, the other a rear centre.
  struct Case {
    const char* layout;
    uint32_t channels;
  } cases[] = {{"stereo", 2}, {"3.1", 4}, {"4.0", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::string ts = tv3test::EnsureMedia(
        std::string("import_layout_ac3_") + c.layout + ".ts",
        {"-f",   "lavfi",      "-i",   "testsrc=size=176x144:rate=25:duration=2",
         "-f",   "lavfi",      "-i",   "sine=f=440:d=2",
         "-map", "0:v",        "-map", "1:a",
         "-c:v", "mpeg2video", "-af",  std::string("aformat=channel_layouts=") + c.layout,
         "-c:a", "ac3",        "-b:a", "192k",
         "-f",   "mpegts"});
    ASSERT_FALSE(ts.empty());
    tv3test::TempDir tmp;
    const std::string ref = tmp.File("ref.raw");
    ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", ts, "-map", "0:a", "-c:a",
                               "pcm_s16le", "-f", "s16le", ref}));
    const std::vector<uint8_t> pcm = tv3test::ReadFile(ref);
    tpihost::Host host;
    ASSERT_TRUE(importtest::LoadImport(host));
    // Turns off the host's own AC-3 decoder, which leaves the import to find the decoder filter.
    host.SetConfigValue(TPI_CFGBOOL_OWNAC3DECODER, 0);
    ASSERT_EQ(host.Initialize(), 0);
    const uintptr_t inst = host.CreateInstance();
    const int r = host.OpenSource(inst, ts);
    ASSERT_EQ(r, 0) << host.ErrorText(inst, r);
    TPIStreamFormat audio{};
    ASSERT_EQ(host.GetOutputFormat(inst, 1, &audio), 0);
    EXPECT_EQ(uint32_t{audio.audio.channels}, c.channels);
    host.UseDefaultFormats(inst);
    ASSERT_EQ(host.Deliver(inst), 0);
    for (const auto& st : host.Statuses()) EXPECT_NE(st.type, TPI_STATUS_ERROR) << st.index;
    std::vector<uint8_t> got;
    for (const auto& s : host.Samples(1)) got.insert(got.end(), s.data.begin(), s.data.end());
    // This must stop the test on a mismatch, because the loop below indexes pcm by the size of
    // got.
    ASSERT_EQ(got.size(), pcm.size());
    int worst = 0;
    for (size_t i = 0; i + 1 < got.size(); i += 2) {
      // Joins little-endian byte pairs and restores the sign: 0xFF, 0xFF gives 65535, which
      // becomes -1 as a 16-bit value.
      const int a = int16_t(got[i] | got[i + 1] << 8), b = int16_t(pcm[i] | pcm[i + 1] << 8);
      worst = std::max(worst, std::abs(a - b));
    }
    // Two AC-3 decoders may round differently, so one step of 16 bits is allowed, unlike the
    // bit-exact 302M comparison.
    EXPECT_LE(worst, 1);
    host.DestroyInstance(inst);
    EXPECT_EQ(host.LiveSamples(), 0);
  }
}

}  // namespace

namespace {

// An audio stream the programme table lists but the file never carries: the file opens with
// its video alone and delivers every picture.
class ImportHostMissing : public importtest::ImportHostTest {};

TEST_F(ImportHostMissing, ListedAudioWithoutPacketsLeavesTheVideo) {
  const std::string src = Clean();
  ASSERT_FALSE(src.empty());
  tv3test::TempDir tmp;
  const std::vector<uint8_t> body = tv3test::ReadFile(src);
  std::vector<uint8_t> bytes;
  // Copies whole 188-byte packets except those of the sound. The PID is the low five bits of byte
  // 1 and all of byte 2, so 0x41, 0x01 gives 0x101. The program tables have other PIDs and stay,
  // so the sound is still listed.
  for (size_t at = 0; at + 188 <= body.size(); at += 188) {
    const uint8_t* p = &body[at];
    if ((((p[1] & 0x1F) << 8) | p[2]) != 0x101) bytes.insert(bytes.end(), p, p + 188);
  }
  const std::string file = tmp.File("no_audio_packets.ts");
  ASSERT_TRUE(tv3test::WriteFile(file, bytes.data(), bytes.size()));
  const int r = host_.OpenSource(inst_, file);
  ASSERT_EQ(r, 0) << host_.ErrorText(inst_, r);
  TPIStreamFormat audio{};
  // 2 is the refusal for a stream that is not offered; 0 would mean a format was given.
  EXPECT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 2);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const auto& st : host_.Statuses()) EXPECT_NE(st.type, TPI_STATUS_ERROR) << st.index;
  EXPECT_EQ(host_.Samples(0).size(), 50u);
  EXPECT_EQ(host_.Samples(1).size(), 0u);
}

}  // namespace

namespace {

// Video whose sequence headers are gone: the open fails with the sequence-header text of the
// MPEG reader, not as a stream that is too short.
TEST_F(ImportHostMissing, VideoWithoutSequenceHeadersIsNamed) {
  const std::string src = Clean();
  ASSERT_FALSE(src.empty());
  tv3test::TempDir tmp;
  std::vector<uint8_t> bytes = tv3test::ReadFile(src);
  size_t removed = 0;
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    uint8_t* p = &bytes[at];
    if ((((p[1] & 0x1F) << 8) | p[2]) != 0x100) continue;
    // Starts behind the four-byte packet header and stays inside the packet: the last i is 184,
    // which reads up to byte 187.
    for (size_t i = 4; i + 4 <= 188; ++i)
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3) {
        // Only the start code's last byte changes, so sizes and packet layout stay as they were
        // and the missing headers are the sole difference.
        p[i + 3] = 0xB2;  // user data in its place
        ++removed;
      }
  }
  // Proves that the edit found something; otherwise an untouched file would be opened and the
  // check below would mislead.
  ASSERT_GT(removed, 0u);
  const std::string file = tmp.File("no_sequence_headers.ts");
  ASSERT_TRUE(tv3test::WriteFile(file, bytes.data(), bytes.size()));
  const int r = host_.OpenSource(inst_, file);
  EXPECT_EQ(r, 0x4000A) << host_.ErrorText(inst_, r);
  EXPECT_NE(host_.ErrorText(inst_, r).find("sequence headers are not found"), std::string::npos)
      << host_.ErrorText(inst_, r);
}

}  // namespace
