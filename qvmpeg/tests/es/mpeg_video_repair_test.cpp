#include <gtest/gtest.h>

#include "es_test_util.h"
#include "qvmpeg/mpeg_video.h"

namespace {

using estest::MakeSource;

// Keeps the parser beside the patcher so that a test can compare the upstream video info with the
// patched one.
struct Chain {
  qvmpeg::MpegVideoParserPtr parser;
  qvmpeg::MpegVideoPLPatcherPtr patcher;
};

// Activates the parser first, because the patcher takes its input from it. The video info can be
// read on return, before any unit has been pulled.
Chain Patch(const std::vector<uint8_t>& file) {
  Chain c;
  c.parser = qvmpeg::MpegVideoParser::CreateInstance();
  c.parser->Connect(MakeSource(file, 5000));
  c.patcher = qvmpeg::MpegVideoPLPatcher::CreateInstance();
  c.patcher->Connect(c.parser);
  c.parser->SafeActivate();
  c.patcher->SafeActivate();
  return c;
}

// Joins the bytes of the remaining units. If patched_units is given, it is raised by one for each
// unit that carries a sequence extension, which is where the profile/level lies; the caller must
// set it to zero first.
std::vector<uint8_t> Drain(qvmpeg::MpegVideoSource& s, int* patched_units = nullptr) {
  std::vector<uint8_t> out;
  while (auto u = s.NextTypedUnit()) {
    if (patched_units && u->GetSequenceExtensionOffset() != -1) ++*patched_units;
    out.insert(out.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  }
  return out;
}

std::string ProbeStream(const std::string& path, const std::string& entry) {
  auto v = estest::ProbeText({"-select_streams", "v", "-show_entries", "stream=" + entry, "-of",
                              "default=nw=1:nk=1", path});
  return v.empty() ? "" : v.front();
}

struct PatchCase {
  const char* name;
  std::vector<std::string> extra;
};

class PLPatcherMedia : public ::testing::TestWithParam<PatchCase> {};

// An out-of-table profile/level (High at Low, 0x1A) is relabelled 4:2:2 at High; only the
// indication and the VBV size change, the output still decodes cleanly.
TEST_P(PLPatcherMedia, PatchedStreamDecodesAndProbesAs422High) {
  // Profile 1 and level 10 form the indication byte (1 << 4) | 10 = 0x1A, which the parser reports
  // as code 14. The patcher must report 12 instead, while frame size and bit rate stay equal to
  // the upstream values.
  const PatchCase& c = GetParam();
  std::vector<std::string> args = {
      "-f",       "lavfi",      "-i",         "testsrc=size=176x144:rate=25:duration=1",
      "-c:v",     "mpeg2video", "-profile:v", "1",
      "-level:v", "10",         "-g",         "6",
      "-bf",      "2"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  args.insert(args.end(), {"-f", "mpeg2video"});
  const std::string path = tv3test::EnsureMedia(c.name, args);
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> original = tv3test::ReadFile(path);
  ASSERT_EQ(ProbeStream(path, "level"), "10");

  Chain chain = Patch(original);
  auto info = chain.patcher->GetVideoInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetProfileAndLevel(), 12);
  EXPECT_EQ(info->GetVbvBufferSize(), 5898240);
  auto upstream = chain.parser->GetVideoInfo();
  EXPECT_EQ(upstream->GetProfileAndLevel(), 14);
  EXPECT_EQ(info->GetFrameSize(), upstream->GetFrameSize());
  EXPECT_EQ(info->GetBitRate(), upstream->GetBitRate());
  int patched = 0;
  const std::vector<uint8_t> out = Drain(*chain.patcher, &patched);
  ASSERT_EQ(out.size(), original.size());
  EXPECT_GT(patched, 0);

  // Bytes that differ lie only in the fields the patcher owns.
  size_t differing = 0;
  // For each changed byte, looks back 4 to 11 bytes for the start code it belongs to. After B3,
  // bytes 10 and 11 hold the VBV size; after B5, bytes 4 and 5 hold the profile/level and byte 8
  // the upper VBV bits. The new size is 5898240 / 2048 = 2880 units, too large for the header's 10
  // bits, so it splits into 832 there and 2 in the extension.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == original[i]) continue;
    ++differing;
    bool owned = false;
    for (size_t back = 4; back <= 11 && back <= i && !owned; ++back) {
      const size_t s = i - back;
      if (original[s] == 0 && original[s + 1] == 0 && original[s + 2] == 1) {
        if (original[s + 3] == 0xB3) owned = back == 10 || back == 11;
        if (original[s + 3] == 0xB5) owned = back == 4 || back == 5 || back == 8;
      }
    }
    EXPECT_TRUE(owned) << "byte " << i << " changed outside the owned fields";
  }
  EXPECT_GT(differing, 0u);

  tv3test::TempDir tmp;
  const std::string patched_path = tmp.File("patched.m2v");
  ASSERT_TRUE(tv3test::WriteFile(patched_path, out.data(), out.size()));
  std::string err;
  // With the log level at error, a full decode that prints nothing to stderr means the decoder had
  // no complaint, which the exit code alone would not show.
  EXPECT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", patched_path, "-f", "null", "-"},
                            nullptr, &err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(ProbeStream(patched_path, "profile"), "4:2:2");
  EXPECT_EQ(ProbeStream(patched_path, "level"), "2");  // the escape code 0x82: High
  // Re-parsing the output: the stream now reads as 4:2:2 at High with the announced VBV.
  Chain again = Patch(out);
  EXPECT_EQ(again.parser->GetVideoInfo()->GetProfileAndLevel(), 12);
  EXPECT_EQ(again.parser->GetVideoInfo()->GetVbvBufferSize(), 5898240);
  // Once the stream reads as a listed profile the patcher has nothing to change and hands on the
  // parser's own info object, hence the pointer comparison.
  EXPECT_EQ(again.patcher->GetVideoInfo().get(), again.parser->GetVideoInfo().get());
}

// The second case sends its own intra matrix, which lengthens the sequence header by 64 bytes and
// moves the extension behind it, so a fixed distance between the two would fail. Tests are named
// by index because gtest names can't contain the dots of the file names.
INSTANTIATE_TEST_SUITE_P(
    Streams, PLPatcherMedia,
    ::testing::Values(PatchCase{"es_v_pl_high_low.m2v", {}},
                      PatchCase{
                          "es_v_pl_matrix.m2v",
                          {"-intra_matrix",
                           "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,"
                           "34,34,38,22,22,26,27,29,34,37,40,22,26,27,29,32,35,40,48,26,27,"
                           "29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,29,35,38,46,56,69,83"}}),
    [](const auto& i) { return std::to_string(i.index); });

TEST(MpegVideoPLPatcher, KnownProfilesPassUntouched) {
  for (const char* codec : {"mpeg2video", "mpeg1video"}) {
    const std::string name = std::string("es_v_pl_") + codec + ".mpv";
    const std::string path = tv3test::EnsureMedia(
        name, {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=0.5", "-c:v", codec,
               "-f", codec});
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> original = tv3test::ReadFile(path);
    Chain chain = Patch(original);
    EXPECT_EQ(chain.patcher->GetVideoInfo().get(), chain.parser->GetVideoInfo().get());
    EXPECT_TRUE(Drain(*chain.patcher) == original) << codec;
  }
}

// Sequence-header inserter --------------------------------------------------------------

std::vector<uint8_t> Header(bool intra, bool non_intra, bool extension) {
  // Describes 176x144 at 25 Hz: 0x0B0 and 0x090 are the 12-bit sizes, and the low nibble of 0x33
  // is the rate code. The two low bits of the last byte are the matrix flags, both off here.
  std::vector<uint8_t> h = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x33, 0xFF, 0xFF, 0xE0, 0x18};
  if (intra) {
    // The 64 matrix bytes start right after this flag, at bit 0 of byte 11, so they sit one bit
    // off the byte grid. The non-intra flag thereby moves to bit 0 of the last matrix byte, which
    // is why the code below sets it through h.back() in either case.
    h[11] |= 0x02;
    h.resize(h.size() + 64, 0x10);
    h.back() &= 0xFE;
  }
  if (non_intra) {
    h.back() |= 0x01;
    h.resize(h.size() + 64, 0x10);
  }
  if (extension) h.insert(h.end(), {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00});
  h.insert(h.end(), {0, 0, 1, 0xB8, 0, 8, 0, 0});  // trailing GOP: never inserted
  return h;
}

std::vector<uint8_t> Stream(char first_type) {
  // GOP + P or I picture, no sequence header; then a second picture.
  std::vector<uint8_t> s = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x33, 0xFF, 0xFF, 0xE0, 0x18};
  // The coding type takes three bits above the low three of its byte, so a P picture (2) is
  // written as 2 << 3 = 0x10.
  const uint8_t t = first_type == 'I' ? 1 : first_type == 'P' ? 2 : 3;
  auto pic = [&](uint8_t type) {
    s.insert(s.end(),
             {0, 0, 1, 0x00, 0x00, static_cast<uint8_t>(type << 3), 0xFF, 0xF8, 0, 0, 1, 0x01});
    s.insert(s.end(), 16, 0x55);
  };
  pic(1);  // makes the parser active; skipped below by pulling it first
  pic(t);
  pic(2);
  return s;
}

TEST(SequenceHeaderInserter, RepairsOnlyAFirstIOrPPicture) {
  // The inserted lengths add up as 12 for the bare header, 64 for each matrix and 10 for the
  // extension: 12 + 64 + 64 + 10 = 150, with the extension at 140. In the last case the cut
  // removes the 8-byte GOP and 30 matrix bytes, leaving 34 of the 64.
  struct Case {
    char type;
    bool intra, non_intra, ext;
    int cut;  // bytes of the stored header dropped from its end (0: whole)
    int inserted;
    int ext_offset;
  } cases[] = {
      {'P', false, false, false, 0, 12, -1},
      {'P', false, false, true, 0, 22, 12},
      {'I', true, true, true, 0, 150, 140},
      {'I', true, false, false, 0, 76, -1},
      {'P', false, true, true, 0, 86, 76},
      {'B', false, false, false, 0, 0, -1},
      // Matrix flagged but missing from the stored bytes: nothing is inserted.
      {'P', true, false, false, 8 + 30, 0, -1},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Stream(c.type);
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(bytes, 7));
    parser->SafeActivate();
    // Taking this unit from the parser directly means the inserter first sees a picture that has
    // no header of its own.
    ASSERT_TRUE(parser->NextTypedUnit());  // the unit with the stream's own header
    auto ins = qvmpeg::SequenceHeaderInserter::CreateInstance();
    ins->Connect(parser);
    std::vector<uint8_t> h = Header(c.intra, c.non_intra, c.ext);
    h.resize(h.size() - c.cut);
    ins->SetSequenceHeader(h.data(), static_cast<uint32_t>(h.size()));
    ins->SafeActivate();
    auto u = ins->NextTypedUnit();
    ASSERT_TRUE(u);
    // The picture header was at offset 0 before the insertion, so its new offset equals the number
    // of bytes put in front of it.
    EXPECT_EQ(u->GetPictureHeaderOffset(), c.inserted) << c.type << c.inserted;
    EXPECT_EQ(u->GetSequenceHeaderOffset(), c.inserted ? 0 : -1);
    EXPECT_EQ(u->GetSequenceExtensionOffset(), c.ext_offset);
    EXPECT_EQ(0, memcmp(u->GetBuffer(), h.data(), c.inserted));
    EXPECT_EQ(u->GetBuffer()[c.inserted + 3], 0x00);
    auto next = ins->NextTypedUnit();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetSequenceHeaderOffset(), -1);  // later units never change
    EXPECT_EQ(next->GetPictureHeaderOffset(), 0);
    EXPECT_FALSE(ins->NextTypedUnit());
  }
  // An inserter with neither a source nor a stored header must refuse to activate.
  EXPECT_THROW(qvmpeg::SequenceHeaderInserter::CreateInstance()->SafeActivate(), std::logic_error);
}

}  // namespace
