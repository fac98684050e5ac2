// cc_data from MPEG video: the picture scan, the triplet reader, and MPEG-2 video whose
// pictures carry captions put in by our helper, read back like ffmpeg's subcc output.
#include "qveia708/cc_data.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "picture_doubles.h"
#include "qvmpeg/mpeg_video.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

using cctest::Picture;

struct Triplet {
  bool valid;
  int type;
  uint8_t d1, d2;
};

// Builds a block that starts at the user data start code. The default flags 0xC0 set the top bit
// the scan insists on and the process flag; a negative announced value means the real number of
// triplets.
std::vector<uint8_t> CCData(const std::vector<Triplet>& t, uint8_t flags = 0xC0, uint8_t em = 0xFF,
                            int announced = -1) {
  std::vector<uint8_t> b = {0, 0, 1, 0xB2, 'G', 'A', '9', '4', 3};
  // The count is ORed into the low five bits, so it must not exceed 31 or it would change the
  // flags. Two triplets with the default flags give 0xC2.
  b.push_back(uint8_t(flags | (announced >= 0 ? announced : int(t.size()))));
  b.push_back(em);
  for (const Triplet& x : t)
    b.insert(b.end(), {uint8_t(0xF8 | (x.valid ? 4 : 0) | x.type), x.d1, x.d2});
  b.push_back(0xFF);
  return b;
}

// Lays out a picture header, a coding extension, the user data and one slice. With other_first, a
// user data block with another identifier comes ahead, which the scan has to pass over.
cctest::PicturePtr PictureWith(std::vector<uint8_t> user_data, bool other_first = false) {
  std::vector<uint8_t> b = {0, 0, 1, 0x00, 1, 2, 3, 4, 0, 0, 1, 0xB5, 0x8F, 0xFF};
  if (other_first) b.insert(b.end(), {0, 0, 1, 0xB2, 'D', 'T', 'G', '1', 0x41});
  b.insert(b.end(), user_data.begin(), user_data.end());
  b.insert(b.end(), {0, 0, 1, 0x01, 0x22, 0x33});
  return new Picture(b, false);
}

cctest::PicturePtr Plain() {
  return new Picture({0, 0, 1, 0, 1, 2, 3, 4, 0, 0, 1, 1, 0x22, 0x33}, false);
}

// Runs the pictures through both elements and returns four bytes per unit, field 1 first. The
// picture source is activated before the reader, because the reader pulls its first block during
// activation.
std::vector<std::vector<uint8_t>> Drain(std::deque<cctest::PicturePtr> pictures) {
  auto data = qveia708::MpegVideoCCDataSource::CreateInstance();
  data->Connect(cctest::Activated<cctest::DisplayList>(std::move(pictures)));
  data->SafeActivate();
  auto cc = qveia708::CCDataToEIA608Source::CreateInstance();
  cc->Connect(data);
  cc->SafeActivate();
  std::vector<std::vector<uint8_t>> out;
  while (auto u = cc->NextTypedUnit())
    out.push_back(
        {u->GetField1Byte1(), u->GetField1Byte2(), u->GetField2Byte1(), u->GetField2Byte2()});
  return out;
}

// Each block has 20 triplets, two of them NTSC. After a pair, the next pull steps over the 18
// DTVCC triplets before it reaches the following picture, and after the last picture those
// leftovers must not yield a sixth unit.
TEST(CCDataToEIA608, OnePairPerFieldPerPicture) {
  std::deque<cctest::PicturePtr> pictures;
  for (int k = 0; k < 5; ++k) {
    std::vector<Triplet> t = {{true, 0, uint8_t(k), 0x41}, {k != 2, 1, uint8_t(k), 0x42}};
    for (int d = 0; d < 18; ++d) t.push_back({true, d ? 2 : 3, 0x11, 0x22});
    pictures.push_back(PictureWith(CCData(t), k == 3));
  }
  const auto units = Drain(pictures);
  ASSERT_EQ(units.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(units[k][0], k);
    EXPECT_EQ(units[k][1], 0x41);
    if (k == 2) {
      EXPECT_EQ(units[k][2], 0x80);  // the field-2 triplet is not valid
      EXPECT_EQ(units[k][3], 0x80);
    } else {
      EXPECT_EQ(units[k][2], k);
      EXPECT_EQ(units[k][3], 0x42);
    }
  }
}

TEST(CCDataToEIA608, TwoFieldOneTripletsInARow) {
  // Both triplets count towards the pair, so the second overwrites field 1 and field 2 keeps its
  // default 0x80 bytes.
  const auto units = Drain({PictureWith(CCData({{true, 0, 1, 2}, {true, 0, 3, 4}}))});
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], (std::vector<uint8_t>{3, 4, 0x80, 0x80}));
}

TEST(MpegVideoCCDataSource, WhereTheCaptionsEnd) {
  const std::vector<Triplet> pair = {{true, 0, 1, 2}, {true, 1, 3, 4}};
  struct Case {
    const char* name;
    std::deque<cctest::PicturePtr> pictures;
    size_t units;
  };
  std::deque<cctest::PicturePtr> late;
  // Forty plain pictures use up kMaxPictures in a single pull, so the captioned picture behind
  // them is not reached. Dropping one plain picture makes it the 40th, the last one looked at.
  for (int i = 0; i < 40; ++i) late.push_back(Plain());
  late.push_back(PictureWith(CCData(pair)));
  std::deque<cctest::PicturePtr> early = late;
  early.pop_front();
  std::vector<Case> cases = {
      {"no captions at all", {Plain(), Plain(), Plain()}, 0},
      {"captions from picture 41 on", late, 0},
      {"captions at picture 40", early, 1},
      {"em_data not 0xFF",
       {PictureWith(CCData(pair)), PictureWith(CCData(pair, 0xC0, 0x00)),
        PictureWith(CCData(pair))},
       1},
      {"first flag bit clear", {PictureWith(CCData(pair, 0x40))}, 0},
  };
  // In the em_data case the second picture gives a null unit. The reader takes that as the end, so
  // the good third picture adds nothing and one unit remains.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Drain(c.pictures).size(), c.units);
  }
}

TEST(MpegVideoCCDataSource, CountBeyondThePictureIsNotRead) {
  // 31 triplets announced, 2 held: the unit keeps the 2 (the closing marker byte is no triplet).
  auto data = qveia708::MpegVideoCCDataSource::CreateInstance();
  auto bytes = CCData({{true, 0, 1, 2}, {true, 1, 3, 4}}, 0xC0, 0xFF, 31);
  data->Connect(cctest::Activated<cctest::DisplayList>({new Picture(bytes, false)}));
  data->SafeActivate();
  auto unit = data->NextTypedUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->GetCCCount(), 2);
  EXPECT_TRUE(unit->GetProcessCCDataFlag());
  EXPECT_FALSE(unit->GetAdditionalDataFlag());
  EXPECT_EQ(unit->GetCCData2(1), 4);
  // A GA94 block cut right after its identifier.
  bytes.resize(12);
  data = qveia708::MpegVideoCCDataSource::CreateInstance();
  data->Connect(cctest::Activated<cctest::DisplayList>({new Picture(bytes, false)}));
  data->SafeActivate();
  unit = data->NextTypedUnit();
  ASSERT_TRUE(unit);
  // Twelve bytes hold the nine identifier bytes, flags, em_data and one byte of a triplet. That
  // leaves 3 available, and (3 - 2) / 3 = 0, so a unit is still made but has no triplets.
  EXPECT_EQ(unit->GetCCCount(), 0);
}

// ---------------------------------------------------------------------------------------
// Real MPEG-2 video with captions inserted in every picture after its coding extension.

struct Inserted {
  std::vector<uint8_t> stream;
};

// Puts a GA94 block in front of the first slice of every picture; picture n (coded order)
// gets field-1 bytes (n, 0x10 | n % 16) and field-2 bytes (0x80 | n % 128, n / 3), with the
// field-2 triplet marked invalid on every fifth picture and one DTVCC triplet after them.
std::vector<uint8_t> InsertCaptions(const std::vector<uint8_t>& es) {
  std::vector<uint8_t> out;
  out.reserve(es.size() + es.size() / 10);
  // Starts at -1 so that the first picture header makes it 0.
  int picture = -1;
  bool pending = false;
  for (size_t i = 0; i < es.size(); ++i) {
    if (i + 3 < es.size() && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      const uint8_t code = es[i + 3];
      if (code == 0x00) {
        ++picture;
        // Armed by the picture header and cleared at the first slice, so further slices of the
        // same picture get no second block.
        pending = true;
      } else if (pending && code >= 0x01 && code <= 0xAF) {
        // As an example, picture 7 gets field-1 bytes 0x07 0x17 and field-2 bytes 0x87 0x02, while
        // picture 4 is the first with an invalid field-2 triplet.
        const int n = picture;
        const std::vector<uint8_t> block =
            CCData({{true, 0, uint8_t(n), uint8_t(0x10 | (n % 16))},
                    {n % 5 != 4, 1, uint8_t(0x80 | (n % 128)), uint8_t(n / 3)},
                    {true, 2, 0xAA, 0xBB}});
        // Written before the current byte is copied, which places the block directly ahead of the
        // slice start code.
        out.insert(out.end(), block.begin(), block.end());
        pending = false;
      }
    }
    out.push_back(es[i]);
  }
  return out;
}

// Encodes with two B-pictures between references, so coded and display order differ. A failed
// encode returns false.
bool MakeCaptioned(const std::string& path) {
  const std::string es = tv3test::EnsureMedia(
      "cc_plain.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=30000/1001:duration=1.2",
                       "-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-f", "mpeg2video"});
  if (es.empty()) return false;
  const std::vector<uint8_t> with = InsertCaptions(tv3test::ReadFile(es));
  return tv3test::WriteFile(path, with.data(), with.size());
}

TEST(CCDataMedia, PairsEqualFfmpegSubcc) {
  const std::string path = tv3test::EnsureFile("cc_ga94.m2v", MakeCaptioned);
  ASSERT_FALSE(path.empty());
  tv3test::TempDir tmp;
  const std::string ref = tmp.File("cc.bin");
  ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "movie=" + path + "[out0+subcc]", "-map", "0:1", "-c", "copy", "-f",
                             "data", ref}));
  const std::vector<uint8_t> raw = tv3test::ReadFile(ref);
  // Three triplets of three bytes make nine bytes per picture; a remainder would mean the slicing
  // below is out of step.
  ASSERT_EQ(raw.size() % 9, 0u);
  // Each displayed picture's three triplets; the expected pairs from the NTSC ones.
  std::vector<std::vector<uint8_t>> expected;
  for (size_t i = 0; i + 9 <= raw.size(); i += 9) {
    // Starts from the same 0x80 filler the reader leaves in a field without a valid triplet, so
    // skipped triplets compare equal.
    std::vector<uint8_t> pair = {0x80, 0x80, 0x80, 0x80};
    for (size_t t = 0; t < 3; ++t) {
      const uint8_t* x = &raw[i + 3 * t];
      const int type = x[0] & 3;
      if (type > 1 || !(x[0] & 4)) continue;
      // Type 0 fills bytes 0 and 1, type 1 fills bytes 2 and 3.
      pair[2 * type] = x[1];
      pair[2 * type + 1] = x[2];
    }
    expected.push_back(pair);
  }
  // Keeps the comparison from passing on an empty or nearly empty reference.
  ASSERT_GT(expected.size(), 20u);

  auto reader = tv3test::MakeSource(tv3test::ReadFile(path), 3000);
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(reader);
  parser->SafeActivate();
  // The captions were numbered in coded order, while the reference lists them as displayed, so the
  // pictures have to be reordered before their captions are read.
  auto display = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
  display->Connect(parser);
  display->SafeActivate();
  auto data = qveia708::MpegVideoCCDataSource::CreateInstance();
  data->Connect(display);
  data->SafeActivate();
  auto cc = qveia708::CCDataToEIA608Source::CreateInstance();
  cc->Connect(data);
  cc->SafeActivate();
  std::vector<std::vector<uint8_t>> got;
  while (auto u = cc->NextTypedUnit())
    got.push_back(
        {u->GetField1Byte1(), u->GetField1Byte2(), u->GetField2Byte1(), u->GetField2Byte2()});
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  // Some pictures carry padding in field 2, so the invalid triplets were really met.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const auto& p) { return p[2] == 0x80 && p[3] == 0x80; }));
}

}  // namespace
