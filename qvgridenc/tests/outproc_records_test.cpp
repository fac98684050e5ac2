// What the controller and a worker rebuild from each other's records: the extra encode data
// block, the encoder parameters and the source format, and the 486-to-480 crop the worker
// applies when told to.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid_test_util.h"
#include "qvgridenc/graph_builder.h"
#include "qvgridenc/outproc.h"

namespace {

using qvgridenc::detail::ExtraEncodeData;

// The block as a list of its integers and strings, read independently of the reader.
std::vector<std::string> Items(const std::vector<uint8_t>& b) {
  // Walks the block with one shared position that both lambdas advance, so their calls must follow
  // the block's order exactly.
  std::vector<std::string> items;
  size_t pos = 0;
  // An integer fills 128 bytes: the value in the first four, highest byte first, then 124 zeros.
  auto integer = [&] {
    EXPECT_LE(pos + 128, b.size());
    const uint32_t v = uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 |
                       uint32_t(b[pos + 2]) << 8 | b[pos + 3];
    for (size_t i = 4; i < 128; ++i) EXPECT_EQ(b[pos + i], 0);
    pos += 128;
    return v;
  };
  // Start marker, count, pairs, end marker.
  auto text = [&] {
    // A string is a length integer followed by that many bytes, at least 128, and its text ends at
    // the first zero byte or at the full length. "yes" therefore takes 128 + 128 = 256 bytes.
    const uint32_t n = integer();
    EXPECT_GE(n, 128u);
    std::string s(reinterpret_cast<const char*>(&b[pos]),
                  strnlen(reinterpret_cast<const char*>(&b[pos]), n));
    pos += n;
    return s;
  };
  items.push_back(text());
  const uint32_t count = integer();
  items.push_back(std::to_string(count));
  // Each pair is two strings, key then value, hence twice the count.
  for (uint32_t i = 0; i < 2 * count; ++i) items.push_back(text());
  items.push_back(text());
  // Nothing may follow the end marker.
  EXPECT_EQ(pos, b.size());
  return items;
}

TEST(ExtraEncodeDataBlock, WritesSortedPairsAndReadsThemBack) {
  ExtraEncodeData extra;
  extra.Set("skip_frames", "3");
  extra.Set("hd_scaler", "yes");
  extra.Set("skip_frames", "7");  // the first value stays
  const std::vector<uint8_t> block = extra.Serialize();
  // hd_scaler was set second but comes first, since pairs are written in key order and not in the
  // order of the Set() calls.
  EXPECT_EQ(Items(block),
            (std::vector<std::string>{"Start_ExtraEncodeData", "2", "hd_scaler", "yes",
                                      "skip_frames", "3", "End_ExtraEncodeData"}));
  const ExtraEncodeData back = ExtraEncodeData::Deserialize(block.data(), block.size());
  EXPECT_EQ(back.GetMap(), extra.GetMap());

  const std::vector<uint8_t> empty = ExtraEncodeData().Serialize();
  EXPECT_EQ(Items(empty),
            (std::vector<std::string>{"Start_ExtraEncodeData", "0", "End_ExtraEncodeData"}));
  // A long value takes its own length, not the 128-byte minimum.
  ExtraEncodeData wide;
  wide.Set("k", std::string(200, 'x'));
  // The two Serialize() calls make separate vectors with equal contents, so the size of one fits
  // the data of the other. Both live until the end of the full expression, which keeps the pointer
  // valid while it is read.
  EXPECT_EQ(ExtraEncodeData::Deserialize(wide.Serialize().data(), wide.Serialize().size()).Get("k"),
            std::string(200, 'x'));
}

TEST(ExtraEncodeDataBlock, RefusesBlocksOutOfStepOrCutShort) {
  ExtraEncodeData extra;
  extra.Set("vbi_crop", "yes");
  const std::vector<uint8_t> block = extra.Serialize();
  // The end marker where the start belongs.
  const std::vector<uint8_t> end_only(block.end() - 256, block.end());
  EXPECT_THROW(ExtraEncodeData::Deserialize(end_only.data(), end_only.size()), std::logic_error);
  // The whole block is 1152 bytes: 256 for the start, 128 for the count, 512 for the pair and 256
  // for the end. The cuts leave nothing, part of the first integer, 576 bytes ending inside the
  // key's text, and all but the last byte.
  for (size_t cut : {size_t(0), size_t(100), block.size() / 2, block.size() - 1})
    EXPECT_THROW(ExtraEncodeData::Deserialize(block.data(), cut), std::runtime_error) << cut;
  // A count that claims more pairs than the block holds.
  std::vector<uint8_t> greedy = block;
  // Offset 256, just past the start marker, is the highest byte of the count, so 1 becomes
  // 0x7f000001.
  greedy[256 + 0] = 0x7f;
  EXPECT_THROW(ExtraEncodeData::Deserialize(greedy.data(), greedy.size()), std::runtime_error);
}

TEST(OutprocParamRecord, CarriesEveryEncoderValue) {
  boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
  p->frame_mode = 2;
  p->mode_flags = 0x58;
  const auto segment = qvgridenc::detail::MakeSegmentVideoParam(p, 27000000);
  const qvgridenc::detail::MpegParamRecord r = qvgridenc::detail::MakeMpegParamRecord(*segment);
  EXPECT_EQ(r.duration, 27000000);
  EXPECT_EQ(r.time_code, 0);
  const auto back = qvgridenc::detail::MakeOutprocMpegParam(r);
  // The rebuilt parameters give the same record: nothing is lost either way.
  const qvgridenc::detail::MpegParamRecord again = qvgridenc::detail::MakeMpegParamRecord(*back);
  // memcmp covers padding bytes too, if the record has any, so these must also be set alike in
  // both records.
  EXPECT_EQ(std::memcmp(&r, &again, sizeof r), 0);
  EXPECT_EQ(back->GetFrameRate(), segment->GetFrameRate());
  EXPECT_EQ(back->GetEncodeFrameRate(), segment->GetEncodeFrameRate());
  EXPECT_EQ(back->GetVbvStartOccupancy(), segment->GetVbvStartOccupancy());
  // Parameters rebuilt from the record must not offer the user-data interface, as a caller that
  // casts to it would take them to have that part.
  EXPECT_FALSE(dynamic_cast<qvmpeg::MpegVideoEncoderUserDataParam*>(back.get()));

  qvgridenc::detail::MpegParamRecord broken = r;
  // A rate with denominator 0 is no valid fraction, so the record is refused and no parameters are
  // returned.
  broken.frame_rate_den = 0;
  EXPECT_THROW(qvgridenc::detail::MakeOutprocMpegParam(broken), std::runtime_error);
}

TEST(MveParamPacket, RowsInThePacketOrder) {
  boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
  // The duration needs more than 32 bits, so a packet that kept only the low half would fail the
  // check of row 34.
  const auto segment = qvgridenc::detail::MakeSegmentVideoParam(p, 0x123456789LL);
  const std::vector<uint8_t> b = qvgridenc::detail::SerializeMveParam(*segment);
  // Two strings of 128 bytes, 35 integer blocks and one 64-bit block, each with its length.
  ASSERT_EQ(b.size(), size_t(2 * 256 + 36 * 128));
  // Row 1 is the start string and takes 256 bytes, so row 2 begins at 256 and each later row 128
  // further on. Row 34, for example, begins at 256 + 32 * 128 = 4352.
  auto block = [&](int row) { return &b[256 + size_t(row - 2) * 128]; };  // rows count from 1
  auto int_at = [&](int row) {
    const uint8_t* x = block(row);
    return int32_t(uint32_t(x[0]) << 24 | uint32_t(x[1]) << 16 | uint32_t(x[2]) << 8 | x[3]);
  };
  // The text begins after the string's 128-byte length block; the end marker below is read with
  // the same skip.
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[128]), "MveParamStart");
  EXPECT_EQ(int_at(3), segment->GetBitRate());
  EXPECT_EQ(int_at(5), segment->GetFrameRate().numerator());
  EXPECT_EQ(int_at(7), 720);
  EXPECT_EQ(int_at(21), segment->GetEncodeFrameRate().numerator());
  EXPECT_EQ(int_at(22), segment->GetEncodeFrameRate().denominator());
  EXPECT_EQ(int_at(30), segment->GetVbvStartOccupancy());
  EXPECT_EQ(int_at(32), 0);  // time code
  EXPECT_EQ(int_at(33), segment->GetModeFlags());
  // The 64-bit value fills eight bytes, highest first. int_at() would read just the upper four and
  // give 1, so the bytes are compared directly.
  const uint8_t* d = block(34);
  EXPECT_EQ((std::vector<uint8_t>(d, d + 8)),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89}));
  for (int row = 35; row <= 37; ++row) EXPECT_EQ(int_at(row), 0);  // no user-data part
  EXPECT_STREQ(reinterpret_cast<const char*>(block(38) + 128), "MveParamEnd");
}

TEST(OutprocSourceInfoRecord, AnswersOnlyTheFacetsItCarries) {
  qvvideo::VideoInfoPtr info(new gridtest::SourceInfo({720, 486}, {30000, 1001}, 0));
  const auto r = qvgridenc::detail::MakeSourceVideoInfoRecord(info);
  EXPECT_EQ(r.has_frame_mode + r.has_frame_rate + r.has_frame_size, 3);
  // A facet the source lacks has its flag at 0 and its values zeroed. The rebuilt info must then
  // report the ratio as unknown, not as a ratio of 0.
  EXPECT_EQ(r.has_aspect_ratio, 0);
  EXPECT_EQ(r.aspect_num, 0);
  const qvvideo::VideoInfoPtr back = qvgridenc::detail::MakeOutprocSourceVideoInfo(r);
  qvvideo::VideoInfoAccess a(back);
  EXPECT_EQ(a.GetFrameSize(), (qvvideo::FrameSize{720, 486}));
  EXPECT_EQ(a.GetFrameRate(), qvvideo::Rational(30000, 1001));
  EXPECT_EQ(a.GetFrameMode(), 0);
  EXPECT_FALSE(a.IsAspectRatioKnown());
}

// 720 x 486 frames whose line y holds the byte y.
class LinesSource : public qvvideo::VideoSource {
 public:
  LinesSource(qvvideo::FrameSize size, bool rate) : size_(size) {
    bytes_.resize(size_t(size.width) * 2 * size.height);
    // Lines are width * 2 bytes long, and the first byte of a unit's data tells which source line
    // it starts at. Values repeat after 256 lines, which does not matter for the first lines
    // tested here.
    for (int y = 0; y < size.height; ++y)
      std::memset(bytes_.data() + size_t(y) * size.width * 2, y & 0xff, size_t(size.width) * 2);
    if (rate)
      info_ = new gridtest::SourceInfo(size, {30000, 1001}, 0);
    else
      info_ = new SizeOnly(size);
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Each activation allows one more picture; after it NextUnit() gives null, which marks the end.
  void Activate() override { given_ = false; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    if (given_) return;
    given_ = true;
    out = new venctest::Picture(bytes_.data(), size_.width, size_.height, info_);
  }

 private:
  // Implements the frame size facet alone, so a consumer that asks this info for a frame rate
  // finds none.
  class SizeOnly : public qvvideo::HasFrameSize {
   public:
    explicit SizeOnly(qvvideo::FrameSize s) : s_(s) {}
    qvvideo::FrameSize GetFrameSize() const override { return s_; }

   private:
    qvvideo::FrameSize s_;
  };
  qvvideo::FrameSize size_;
  std::vector<uint8_t> bytes_;
  qvvideo::VideoInfoPtr info_;
  bool given_ = false;
};

TEST(Conv486_480, StartsSixLinesLowerOnlyFor486Lines) {
  struct Case {
    qvvideo::FrameSize size;
    qvvideo::FrameSize out;
    int first_line;
  };
  for (const Case& c : {Case{{720, 486}, {720, 480}, 6}, Case{{720, 480}, {720, 480}, 0},
                        Case{{720, 576}, {720, 576}, 0}}) {
    boost::intrusive_ptr<LinesSource> source(new LinesSource(c.size, true));
    auto crop = qvgridenc::detail::Conv486_480::CreateInstance();
    crop->Connect(source);
    // The source is activated before the crop, which checks the source's video info during its own
    // activation.
    source->SafeActivate();
    crop->SafeActivate();
    EXPECT_EQ(qvvideo::VideoInfoAccess(crop->GetVideoInfo()).GetFrameSize(), c.out);
    EXPECT_EQ(qvvideo::VideoInfoAccess(crop->GetVideoInfo()).GetFrameRate(),
              qvvideo::Rational(30000, 1001));
    qvvideo::VideoUnitPtr u = crop->NextTypedUnit();
    ASSERT_TRUE(u);
    // The line count includes the lines skipped by the offset, so the difference is the visible
    // height: 480 for a 486-line source.
    EXPECT_EQ(u->GetLineCount() - u->GetLineOffset(), c.out.height);
    // Byte 6 means that the data pointer itself has moved down six lines, and 0 that the picture
    // starts at its first line.
    EXPECT_EQ(u->GetData()[0], c.first_line);
    // The stride stays at 720 * 2 = 1440 bytes, as cropping drops whole lines only.
    EXPECT_EQ(u->GetStride(), 1440);
    EXPECT_FALSE(crop->NextTypedUnit());
    crop->SafeInactivate();
  }
  // A size without a rate is refused, whatever the size.
  boost::intrusive_ptr<LinesSource> no_rate(new LinesSource({720, 480}, false));
  auto crop = qvgridenc::detail::Conv486_480::CreateInstance();
  crop->Connect(no_rate);
  no_rate->SafeActivate();
  try {
    // The exception is caught by hand so that its message can be checked as well as its type;
    // returning normally counts as a failure.
    crop->Activate();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("doesn't have frame rate in video info."),
              std::string::npos);
  }
}

TEST(OutprocFilters, TheWorkerBuildsTheFiltersTheControllerNamed) {
  using Plan = qvgridenc::detail::GraphBuilder::FilterPlan;
  for (Plan plan :
       {Plan{Plan::kNone, false}, Plan{Plan::kHdScaler, true}, Plan{Plan::kVbiCrop, false},
        Plan{Plan::kVbiAdd, true}, Plan{Plan::kCrop486, false}}) {
    ExtraEncodeData extra;
    qvgridenc::detail::GraphBuilder::DescribeFilters(plan, extra);
    // The plan travels as text pairs through a serialized block, the form in which a worker
    // receives it. Size filter and field order are compared separately, as either can be set
    // without the other.
    const Plan back = qvgridenc::detail::GraphBuilder::PlanFromExtraData(
        ExtraEncodeData::Deserialize(extra.Serialize().data(), extra.Serialize().size()));
    EXPECT_EQ(back.size, plan.size);
    EXPECT_EQ(back.field_order, plan.field_order);
  }
}

}  // namespace
