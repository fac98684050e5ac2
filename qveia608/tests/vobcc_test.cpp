// Caption pairs from DVD caption user data in GOP-header pictures.
#include <gtest/gtest.h>

#include "picture_doubles.h"
#include "qveia608/eia608.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

using cctest::Picture;

// The lowest bit of flag says whether the pair b1, b2 is used: 0xFF sets it, 0xFE does not.
struct Entry {
  uint8_t flag, b1, b2;
};

// A GOP picture: some leading bytes, optional other user data, then the caption block.
cctest::PicturePtr GopPicture(const std::vector<Entry>& entries, bool other_user_data = false,
                              int announced = -1) {
  std::vector<uint8_t> b = {0, 0, 1, 0xB8, 1, 2, 3, 4, 0, 0, 1, 0x00, 9, 9};
  // This block opens with the same user data start code but lacks the letters CC, so the reader
  // has to search on behind it.
  if (other_user_data) b.insert(b.end(), {0, 0, 1, 0xB2, 'X', 'Y', 'Z', 1, 2});
  b.insert(b.end(), {0, 0, 1, 0xB2, 0x43, 0x43, 0x01, 0xF8});
  // A negative announced means the true count. The reader keeps the low six bits: 31 entries are
  // written as 0x9F and read as 31, and 63 is the most that fits.
  b.push_back(uint8_t(0x80 | (announced >= 0 ? announced : int(entries.size()))));
  for (const Entry& e : entries) b.insert(b.end(), {e.flag, e.b1, e.b2});
  return new Picture(b, true);
}

// Entry i holds base + 2i and base + 2i + 1, so a pair in the output shows which entry it came
// from: with base 0, entry 30 is 60, 61.
std::vector<Entry> Alternating(int n, uint8_t first_flag, uint8_t second_flag, uint8_t base = 0) {
  std::vector<Entry> v;
  for (int i = 0; i < n; ++i)
    v.push_back(
        {i % 2 ? second_flag : first_flag, uint8_t(base + 2 * i), uint8_t(base + 2 * i + 1)});
  return v;
}

// Runs the pictures through a new caption source until it gives null and returns the four bytes of
// each unit, field 1 first.
std::vector<std::vector<uint8_t>> Drain(std::deque<cctest::PicturePtr> pictures) {
  auto cc = qveia608::VobCCToEIA608Source::CreateInstance();
  cc->Connect(cctest::Activated<cctest::CodedList>(std::move(pictures)));
  cc->SafeActivate();
  std::vector<std::vector<uint8_t>> out;
  while (auto u = cc->NextTypedUnit()) {
    out.push_back(
        {u->GetField1Byte1(), u->GetField1Byte2(), u->GetField2Byte1(), u->GetField2Byte2()});
    EXPECT_FALSE(u->GetInfo());
  }
  return out;
}

TEST(VobCCToEIA608, FieldsFollowTheEntryFlags) {
  {
    const auto units = Drain({GopPicture(Alternating(30, 0xFF, 0xFE))});
    ASSERT_EQ(units.size(), 15u);
    // Unit k takes entries 2k and 2k + 1. The first carries 4k and 4k + 1; the second has its flag
    // bit clear, so field 2 stays padding.
    for (size_t k = 0; k < units.size(); ++k)
      EXPECT_EQ(units[k], (std::vector<uint8_t>{uint8_t(4 * k), uint8_t(4 * k + 1), 0x80, 0x80}));
  }
  {
    const auto units = Drain({GopPicture(Alternating(30, 0xFE, 0xFF))});
    ASSERT_EQ(units.size(), 15u);
    for (size_t k = 0; k < units.size(); ++k)
      EXPECT_EQ(units[k],
                (std::vector<uint8_t>{0x80, 0x80, uint8_t(4 * k + 2), uint8_t(4 * k + 3)}));
  }
}

TEST(VobCCToEIA608, OddBlockPairsWithTheNextGop) {
  // Pictures without a GOP header in between are passed over.
  const auto units =
      Drain({GopPicture(Alternating(31, 0xFF, 0xFF)), new Picture({0, 0, 1, 0}, false),
             GopPicture(Alternating(2, 0xFF, 0xFF, 200), true)});
  // 31 and 2 entries make 33, which is 16 units with one entry left over. No partner follows for
  // that entry, so no unit comes out for it.
  ASSERT_EQ(units.size(), 16u);
  // Entry 30 of the first block fills field 1, and the first entry of the next block fills field
  // 2.
  EXPECT_EQ(units[15], (std::vector<uint8_t>{60, 61, 200, 201}));
}

TEST(VobCCToEIA608, TwoGopsWithoutCaptionsEndTheStream) {
  // A GOP picture long enough to be searched but holding no caption marker.
  std::vector<uint8_t> plain = {0, 0, 1, 0xB8, 1, 2, 3, 4, 0, 0, 1, 0, 5, 5, 5, 5};
  // The third picture does hold captions, yet the search gives up after the second miss and never
  // reaches it.
  EXPECT_TRUE(Drain({new Picture(plain, true), new Picture(plain, true),
                     GopPicture(Alternating(2, 0xFF, 0xFF))})
                  .empty());
  // One GOP without a block is tolerated.
  EXPECT_EQ(Drain({new Picture(plain, true), GopPicture(Alternating(2, 0xFF, 0xFF))}).size(), 1u);
}

TEST(VobCCToEIA608, CountBeyondThePictureIsNotRead) {
  // 20 entries announced, 4 held: only the 4 are used, then the stream ends.
  const auto units = Drain({GopPicture(Alternating(4, 0xFF, 0xFF), false, 20)});
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1], (std::vector<uint8_t>{4, 5, 6, 7}));
  // A marker at the very end of a picture, without its count byte.
  std::vector<uint8_t> cut = {0, 0, 1, 0xB2, 0x43, 0x43, 0x01, 0xF8};
  EXPECT_TRUE(Drain({new Picture(cut, true)}).empty());
  EXPECT_TRUE(Drain({new Picture({}, true)}).empty());
}

// ---------------------------------------------------------------------------------------
// Real MPEG-2 video with a DVD caption block after every GOP header, read through the video
// parser: GOP g gives 15 units with field 1 (g, k) and field 2 left as padding.

std::vector<uint8_t> InsertDvdCaptions(const std::vector<uint8_t>& es, int* gops) {
  std::vector<uint8_t> out;
  int g = 0;
  for (size_t i = 0; i < es.size(); ++i) {
    out.push_back(es[i]);
    // True once the 4 bytes behind the GOP start code have been copied, so the block lands right
    // after the 8-byte header. The scan runs over the input, which means inserted bytes are never
    // matched.
    if (i >= 7 && es[i - 7] == 0 && es[i - 6] == 0 && es[i - 5] == 1 && es[i - 4] == 0xB8) {
      out.insert(out.end(), {0, 0, 1, 0xB2, 0x43, 0x43, 0x01, 0xF8, 0x80 | 30});
      // Two entries make one unit: the even ones give the pair (g, k / 2) and the odd ones have
      // their flag bit clear. Entries 28 and 29 thus become unit 14 of the GOP.
      for (int k = 0; k < 30; ++k)
        out.insert(out.end(), {uint8_t(k % 2 ? 0xFE : 0xFF), uint8_t(g), uint8_t(k / 2)});
      ++g;
    }
  }
  *gops = g;
  return out;
}

TEST(VobCCMedia, CaptionBlocksBehindTheVideoParser) {
  // Two seconds are about 60 frames, and a GOP length of 15 gives the test several GOPs to number.
  const std::string es = tv3test::EnsureMedia(
      "vobcc_plain.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=30000/1001:duration=2",
                          "-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-f", "mpeg2video"});
  ASSERT_FALSE(es.empty());
  int gops = 0;
  // The call also fills gops, so the count may be checked only after this line.
  auto reader = tv3test::MakeSource(InsertDvdCaptions(tv3test::ReadFile(es), &gops), 4096);
  ASSERT_GE(gops, 3);
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(reader);
  parser->SafeActivate();
  auto cc = qveia608::VobCCToEIA608Source::CreateInstance();
  cc->Connect(parser);
  cc->SafeActivate();
  std::vector<std::vector<uint8_t>> got;
  while (auto u = cc->NextTypedUnit())
    got.push_back(
        {u->GetField1Byte1(), u->GetField1Byte2(), u->GetField2Byte1(), u->GetField2Byte2()});
  ASSERT_EQ(got.size(), size_t(15 * gops));
  // Unit n comes from GOP n / 15 and is pair n % 15 there: unit 31 must be (2, 1).
  for (size_t n = 0; n < got.size(); ++n)
    EXPECT_EQ(got[n], (std::vector<uint8_t>{uint8_t(n / 15), uint8_t(n % 15), 0x80, 0x80})) << n;
}

}  // namespace
