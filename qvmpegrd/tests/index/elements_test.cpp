// Index points and their builders, the clock getters, the byte limiter, the payload buffer and
// the GOP time code, on hand-made units where the case needs exact bytes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "doubles.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/clock_getter.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/indexer_base.h"
#include "qvmpegrd/payload_buffer.h"

namespace {

using qvmpeg::CID;
using qvmpegrd::kUnsetClock;
using qvmpegrd::detail::IndexInfo;
using namespace qvmpegrd_test;

// ---------------------------------------------------------------------------------------
struct InfoCase {
  // Entry i becomes the clock of stream 0xC0 + i.
  std::vector<int64_t> entries;
  // The maximum is never below 0, even for negative clocks, while the minimum is INT64_MAX when no
  // stream has a clock.
  int64_t average, max, min;
};

class IndexInfoQueries : public ::testing::TestWithParam<InfoCase> {};

// Unset clocks count neither in the sum nor in the divisor: {100, unset, 300} averages 400 / 2 =
// 200. The division truncates toward zero, so {1, 2} gives 1 and {-1, -2} gives -1, not -2.
TEST_P(IndexInfoQueries, AverageMaxMin) {
  IndexInfo::ClockMap clocks;
  for (size_t i = 0; i < GetParam().entries.size(); ++i)
    clocks[CID(0, 0xC0 + i)] = GetParam().entries[i];
  // The arguments after the map are the base clock (5) and the byte position (100), in that order.
  IndexInfo info(clocks, 5, 100);
  EXPECT_EQ(info.GetAverageClock(), GetParam().average);
  EXPECT_EQ(info.GetMaxClock(), GetParam().max);
  EXPECT_EQ(info.GetMinClock(), GetParam().min);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexInfoQueries,
                         ::testing::Values(InfoCase{{100, kUnsetClock, 300}, 200, 300, 100},
                                           InfoCase{{kUnsetClock}, 0, 0, INT64_MAX},
                                           InfoCase{{-50, -10}, -30, 0, -50},
                                           InfoCase{{1, 2}, 1, 2, 1}, InfoCase{{-1, -2}, -1, 0, -2},
                                           InfoCase{{}, 0, 0, INT64_MAX}));

TEST(IndexInfo, IsBeforeAndUnknownStream) {
  IndexInfo info({{CID(0, 0xE0), 100}, {CID(0, 0xC0), 300}}, 7, 42);
  // The comparison is inclusive and uses the largest clock of the point: 300 passes, while 299
  // fails although the other stream stands at 100.
  EXPECT_TRUE(info.IsBefore(300));
  EXPECT_FALSE(info.IsBefore(299));
  EXPECT_EQ(info.GetPosition(), 42);
  EXPECT_EQ(info.GetBaseClock(), 7);
  try {
    // Asking for a stream the point does not hold throws instead of answering kUnsetClock, which
    // is kept for known streams without a clock.
    info.GetClock(CID(0, 0xE1));
    FAIL();
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_EQ(e.GetMessage(), "[IndexInfoBase::GetClock] The requested CID: " +
                                  CID(0, 0xE1).ToString() + " is not found");
    EXPECT_EQ(e.GetParameterName(), "CID");
  }
}

// A getter with preset answers.
class FixedGetter : public qvmpegrd::ClockGetter {
 public:
  FixedGetter(int64_t start, int64_t base, bool enough)
      : start_(start), base_(base), enough_(enough) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  int64_t GetStartClock() override { return start_; }
  int64_t GetBaseClock() override { return base_; }
  bool HasEnoughDuration() override {
    ++duration_asked;
    return enough_;
  }
  int duration_asked = 0;

 private:
  int64_t start_, base_;
  bool enough_;
};

// The start value serves as both start clock and base clock of the getter. Negative values stand
// for a missing clock: the cases below use -1 and -2, which the builder treats differently.
struct GetterSpec {
  int64_t start;
  bool enough;
  bool active;
};

// Builds streams 0xC0, 0xC1 and so on in the order of the specs, so the index of a spec is also
// the index of its expected entry. An inactive spec leaves its getter without SafeActivate, and
// the builder must then ignore the getter's answers.
qvmpegrd::IndexerBase::Streams MakeStreams(const std::vector<GetterSpec>& specs) {
  qvmpegrd::IndexerBase::Streams streams;
  for (size_t i = 0; i < specs.size(); ++i) {
    qvmpegrd::IndexerBase::ST_INDEX_STREAM s;
    s.cid = CID(0, 0xC0 + i);
    auto g = qvstream::AdoptNew(new FixedGetter(specs[i].start, specs[i].start, specs[i].enough));
    if (specs[i].active) g->SafeActivate();
    s.clock_getter = g;
    streams.push_back(s);
  }
  return streams;
}

struct BuilderCase {
  const char* name;
  std::vector<GetterSpec> getters;
  bool made;
  std::vector<int64_t> entries;  // relative to base 100
};

class MakeIndexInfoCases : public ::testing::TestWithParam<BuilderCase> {};

// MakeIndexInfo gets position 5000 and base clock 100, and each entry is the start clock minus
// that base: 1000 becomes 900.
TEST_P(MakeIndexInfoCases, PointOrNone) {
  auto streams = MakeStreams(GetParam().getters);
  qvmpegrd::IndexInfoPtr p = qvmpegrd::detail::MakeIndexInfo(5000, 100, streams);
  ASSERT_EQ(static_cast<bool>(p), GetParam().made);
  // A null result is right for the cases that expect no point, and there is nothing further to
  // read from it.
  if (!p) return;
  EXPECT_EQ(p->GetPosition(), 5000);
  EXPECT_EQ(p->GetBaseClock(), 100);
  for (size_t i = 0; i < streams.size(); ++i)
    EXPECT_EQ(p->GetClock(streams[i].cid), GetParam().entries[i]);
}

// A stream with -1 gets an unset entry if the streams have enough duration and another one has a
// clock; with too little duration, or no clock at all, no point is made. With -2 there is no point
// even though both streams have enough duration. The inactive getter would answer 5, but its
// stream comes out as unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeIndexInfoCases,
    ::testing::Values(
        BuilderCase{"all_clocks", {{1000, false, true}, {2000, false, true}}, true, {900, 1900}},
        BuilderCase{"no_time_stamp_unit", {{1000, true, true}, {-2, true, true}}, false, {}},
        BuilderCase{"short_with_missing", {{1000, false, true}, {-1, true, true}}, false, {}},
        BuilderCase{
            "long_with_missing", {{1000, true, true}, {-1, true, true}}, true, {900, kUnsetClock}},
        BuilderCase{"inactive_counts_missing",
                    {{1000, true, true}, {5, true, false}},
                    true,
                    {900, kUnsetClock}},
        BuilderCase{"no_clock_at_all", {{-1, true, true}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the builders that do not go through MakeIndexInfo: the first point, taken from the
// getters alone, and points computed from a bit rate.
TEST(IndexBuilders, FirstPointAndBitRatePoints) {
  auto streams = MakeStreams({{1000, true, true}, {400, true, true}});
  // The smallest base clock of the streams, 400, becomes the base of the point, so the entries are
  // 1000 - 400 = 600 and 400 - 400 = 0.
  auto first = qvmpegrd::detail::FirstPSIndex::GetClock(streams);
  EXPECT_EQ(first->GetBaseClock(), 400);
  EXPECT_EQ(first->GetClock(CID(0, 0xC0)), 600);
  EXPECT_EQ(first->GetClock(CID(0, 0xC1)), 0);
  EXPECT_EQ(first->GetPosition(), 0);

  // 1000000 bytes are 8000000 bits, which at 8000000 bit/s take one second, or 27000000 ticks of
  // the 27 MHz clock. With the last argument false the getters' clocks play no part and the base
  // stays 0.
  auto rate = qvmpegrd::detail::MakeBitrateIndexInfo(1000000, 8000000, streams, false);
  EXPECT_EQ(rate->GetClock(CID(0, 0xC0)), 27000000);
  EXPECT_EQ(rate->GetClock(CID(0, 0xC1)), 27000000);
  EXPECT_EQ(rate->GetBaseClock(), 0);
  // With the last argument true each stream's start clock is added to the computed time and the
  // common base is subtracted. The second stream starts at the base itself, so its two terms
  // cancel.
  auto clocked = qvmpegrd::detail::MakeBitrateIndexInfo(1000000, 8000000, streams, true);
  EXPECT_EQ(clocked->GetBaseClock(), 400);
  EXPECT_EQ(clocked->GetClock(CID(0, 0xC0)), 1000 + 27000000 - 400);
  EXPECT_EQ(clocked->GetClock(CID(0, 0xC1)), 27000000);

  // The first point has no fallback for a missing clock: it throws, where MakeIndexInfo answers
  // null.
  auto missing = MakeStreams({{-1, true, true}});
  EXPECT_THROW(qvmpegrd::detail::FirstPSIndex::GetClock(missing), qverror::InvalidStreamException);
  // Without streams a purely computed point can still be made, but one that needs the getters'
  // clocks comes back null.
  qvmpegrd::IndexerBase::Streams none;
  EXPECT_TRUE(qvmpegrd::detail::MakeBitrateIndexInfo(10, 8000, none, false));
  EXPECT_FALSE(qvmpegrd::detail::MakeBitrateIndexInfo(10, 8000, none, true));
}

// ---------------------------------------------------------------------------------------
TEST(SizeLimiter, CutsTheUnitThatCrossesTheLimit) {
  // The source hands out three units of 600 bytes.
  auto source = tv3test::MakeSource(std::vector<uint8_t>(1800, 7), 600);
  auto limiter = qvmpegrd::CbSizeLimiter::CreateInstance();
  limiter->Connect(source);
  limiter->SetSizeLimit(1000);
  limiter->SafeActivate();
  std::vector<uint32_t> sizes;
  while (auto u = limiter->NextTypedUnit()) sizes.push_back(u->GetSize());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{600, 400}));
  // A negative limit lifts the bound on the running graph. The source has already given two units,
  // so only the third follows; the 200 bytes cut from the second are not delivered later.
  limiter->SetSizeLimit(-1);
  sizes.clear();
  while (auto u = limiter->NextTypedUnit()) sizes.push_back(u->GetSize());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{600}));  // the rest of the source, unlimited
}

// ---------------------------------------------------------------------------------------
struct SpanCase {
  // The time stamp of the third packet, which is compared with the 1000 of the second.
  int64_t later_pts;
  bool enough;
};
class PesGetterSpan : public ::testing::TestWithParam<SpanCase> {};

TEST_P(PesGetterSpan, StrictlyMoreThanOneSpan) {
  const CID a(0, 0xC0);
  // The first packet has flags 0 and is passed over, so the start clock comes from the second.
  // Flags 2 (PTS) and 3 (PTS and DTS) both count as carrying a PTS.
  auto source = Packets({new FakePacket(a, {1, 2}), new FakePacket(a, {3}, 2, 1000),
                         new FakePacket(a, {4}, 3, GetParam().later_pts)});
  auto getter = qvstream::AdoptNew(new qvmpegrd::detail::PesClockGetter(54000000));
  getter->Connect(source);
  getter->SafeActivate();
  EXPECT_EQ(getter->GetStartClock(), 1000);
  EXPECT_EQ(getter->GetBaseClock(), 1000);
  EXPECT_EQ(getter->HasEnoughDuration(), GetParam().enough);
}

// A distance of exactly 54000000 ticks, two seconds, is not enough; one tick more is. A later time
// stamp that lies before the start is not enough either.
INSTANTIATE_TEST_SUITE_P(Cases, PesGetterSpan,
                         ::testing::Values(SpanCase{1000 + 54000000, false},
                                           SpanCase{1000 + 54000001, true}, SpanCase{500, false}));

TEST(PesGetter, StreamWithoutTimeStamps) {
  // Flags 1 announces no PTS, so the value 77 must not be used and the start clock stays at -1.
  auto source = Packets({new FakePacket(CID(0, 0xC0), {1}, 1, 77)});
  auto getter = qvstream::AdoptNew(new qvmpegrd::detail::PesClockGetter(10));
  getter->Connect(source);
  getter->SafeActivate();
  EXPECT_EQ(getter->GetStartClock(), -1);
  EXPECT_FALSE(getter->HasEnoughDuration());
}

// ---------------------------------------------------------------------------------------
TEST(PayloadBuffer, BlocksOffsetsAndTimeStamps) {
  const CID v(0, 0xE0);
  auto source =
      Packets({new FakePacket(v, std::vector<uint8_t>(100, 1), 2, 900), new FakePacket(v, {}, 0, 0),
               new FakePacket(v, std::vector<uint8_t>(50, 2), 1, 5),
               new FakePacket(v, std::vector<uint8_t>(10, 3), 3, 1800)});
  qvmpegrd::detail::PayloadBuffer buffer(source);
  auto b0 = buffer.FindBlock(99);
  ASSERT_TRUE(b0);
  EXPECT_EQ(b0->start_offset, 0u);
  EXPECT_EQ(b0->end_offset, 100u);
  // Offset 100 belongs to the third packet: the empty one covers 100 to 100 and so contains no
  // offset.
  auto b2 = buffer.FindBlock(100);
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->start_offset, 100u);
  EXPECT_EQ(b2->end_offset, 150u);
  EXPECT_EQ(buffer.GetBlockCount(), 3u);  // the empty packet has a block of its own
  EXPECT_EQ(buffer.GetPTS(0), 900);
  EXPECT_EQ(buffer.GetPTS(120), kUnsetClock);  // flags 1: no PTS
  // The fourth packet starts at 150 and was not needed until now; asking for its offset makes the
  // buffer pull it from the source.
  EXPECT_EQ(buffer.GetPTS(150), 1800);         // read on demand
  EXPECT_EQ(buffer.GetPTS(160), kUnsetClock);  // past the end
  int n = 0;
  uint8_t last = 0;
  // Iteration crosses block borders and steps over the empty block: 100 + 0 + 50 + 10 = 160 bytes,
  // the last with value 3.
  for (auto c = buffer.Begin(); c != buffer.End(); ++c, ++n) last = *c;
  EXPECT_EQ(n, 160);
  EXPECT_EQ(last, 3);

  qvmpegrd::detail::PayloadBuffer empty(Packets({}));
  EXPECT_TRUE(empty.Begin() == empty.End());
}

// ---------------------------------------------------------------------------------------
struct LeadCase {
  const char* name;
  std::vector<std::vector<uint8_t>> pictures;  // one packet each, PTS 1000 + 100 x index
  int frame_mode;
  int64_t leading_frames;
};

class VideoGetterLead : public ::testing::TestWithParam<LeadCase> {};

TEST_P(VideoGetterLead, BaseClockSubtractsTheLeadingPictures) {
  const CID v(0, 0xE0);
  std::deque<FakePacketPtr> packets;
  for (size_t i = 0; i < GetParam().pictures.size(); ++i)
    packets.push_back(new FakePacket(v, GetParam().pictures[i], 2, 1000 + 100 * int64_t(i)));
  auto info = qvstream::AdoptNew(new FakeVideoInfo(qvvideo::Rational(25), GetParam().frame_mode));
  auto getter = qvstream::AdoptNew(new qvmpegrd::detail::VideoClockGetter(info, 54000000));
  getter->Connect(Packets(packets));
  getter->SafeActivate();
  EXPECT_EQ(getter->GetStartClock(), 1000);
  EXPECT_EQ(getter->GetBaseClock(), 1000 - GetParam().leading_frames * 1080000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoGetterLead,
    ::testing::Values(
        LeadCase{"closed_gop", {Picture(0, 1), Picture(3, 2), Picture(1, 3), Picture(2, 3)}, 1, 0},
        LeadCase{"open_gop", {Picture(2, 1), Picture(0, 3), Picture(1, 3), Picture(5, 2)}, 1, 2},
        LeadCase{"progressive_rff_tff",
                 {Picture(1, 1, 3), Picture(0, 3, 3, true, true), Picture(4, 2, 3)},
                 0,
                 3},
        LeadCase{"interlaced_rff",
                 {Picture(1, 1, 3), Picture(0, 3, 3, true, true), Picture(4, 2, 3)},
                 1,
                 1},
        LeadCase{"field_pair_i",
                 {Picture(2, 1, 1), Picture(2, 1, 2), Picture(0, 3, 3), Picture(1, 3, 3),
                  Picture(5, 2, 3)},
                 1,
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoGetter, IPictureWithoutTimeStampAndEndOfData) {
  const CID v(0, 0xE0);
  auto info = qvstream::AdoptNew(new FakeVideoInfo(qvvideo::Rational(25), 1));
  auto untimed = qvstream::AdoptNew(new qvmpegrd::detail::VideoClockGetter(info, 10));
  untimed->Connect(
      Packets({new FakePacket(v, Picture(0, 1), 0, 0), new FakePacket(v, Picture(1, 2), 2, 5000)}));
  untimed->SafeActivate();
  // The P picture's 5000 is not taken as a substitute for the missing time stamp.
  EXPECT_EQ(untimed->GetStartClock(), -2);
  EXPECT_EQ(untimed->GetBaseClock(), -2);
  EXPECT_FALSE(untimed->HasEnoughDuration());

  auto cut = qvstream::AdoptNew(new qvmpegrd::detail::VideoClockGetter(info, 10));
  cut->Connect(Packets({new FakePacket(v, Picture(0, 1), 2, 100)}));
  cut->SafeActivate();
  EXPECT_EQ(cut->GetStartClock(), -1);  // the lead never ends
}

// The filler bytes contain no start code, so nothing but the buffer bound can end the search
// before the source's 80 MiB are used up.
TEST(VideoGetter, StreamWithoutIPictureStopsAtTheBufferBound) {
  const CID v(0, 0xE0);
  std::deque<FakePacketPtr> packets;
  for (int i = 0; i < 80; ++i)
    packets.push_back(new FakePacket(v, std::vector<uint8_t>(1 << 20, 0x55), 2, 1000 + i));
  auto source = Packets(packets);
  auto info = qvstream::AdoptNew(new FakeVideoInfo(qvvideo::Rational(25), 1));
  auto getter = qvstream::AdoptNew(new qvmpegrd::detail::VideoClockGetter(info, 10));
  getter->Connect(source);
  getter->SafeActivate();
  EXPECT_EQ(getter->GetStartClock(), -1);
  // Packets of 1 MiB reach the bound after 64 pulls, and one more is allowed for noticing it.
  EXPECT_LE(source->pulls, 65);  // 64 MiB of payload, then the walk ends
}

TEST(VideoGetter, LaterIPictureOneSpanOnIsEnough) {
  const CID v(0, 0xE0);
  auto info = qvstream::AdoptNew(new FakeVideoInfo(qvvideo::Rational(25), 1));
  for (int64_t later : {1000 + 500, 1000 + 499}) {
    auto getter = qvstream::AdoptNew(new qvmpegrd::detail::VideoClockGetter(info, 500));
    getter->Connect(Packets(
        {new FakePacket(v, Picture(0, 1), 2, 1000), new FakePacket(v, Picture(1, 2), 2, 2000),
         new FakePacket(v, Picture(0, 1), 2, later), new FakePacket(v, Picture(1, 2), 2, 9000)}));
    getter->SafeActivate();
    EXPECT_EQ(getter->HasEnoughDuration(), later == 1500) << later;
  }
}

TEST(VideoGetter, IPictureSharingAPacketTakesItsTimeFromItsGop) {
  // The packet's PTS belongs to the B picture of the previous GOP that starts in it first.
  const CID v(0, 0xE0);
  std::vector<uint8_t> shared = Picture(7, 3);
  const auto gop = Picture(2, 1);
  shared.insert(shared.end(), gop.begin(), gop.end());
  auto info = qvstream::AdoptNew(new FakeVideoInfo(qvvideo::Rational(25), 1));
  auto getter = qvstream::AdoptNew(new qvmpegrd::detail::VideoClockGetter(info, 10));
  getter->Connect(Packets({new FakePacket(v, shared, 2, 1000),
                           new FakePacket(v, Picture(0, 3), 2, 1000 + 2 * 1080000),
                           new FakePacket(v, Picture(1, 3), 2, 1000 + 3 * 1080000),
                           new FakePacket(v, Picture(5, 2), 2, 1000 + 1080000)}));
  getter->SafeActivate();
  EXPECT_EQ(getter->GetStartClock(), 1000 + 4 * 1080000);
}

// ---------------------------------------------------------------------------------------
struct TimeCodeCase {
  // The header bytes start with the 00 00 01 B8 start code, and the frame rate is given as num /
  // den.
  std::vector<uint8_t> gop;
  int num, den;
  int frames;
};

std::vector<uint8_t> Gop(bool drop, int h, int m, int s, int p) {
  // From the top, the 25 bits are the drop flag, 5 bits of hours, 6 of minutes, a marker bit that
  // is always 1, 6 of seconds and 6 of pictures.
  const uint32_t tc = (uint32_t(drop) << 24) | (uint32_t(h) << 19) | (uint32_t(m) << 13) |
                      (1u << 12) | (uint32_t(s) << 6) | uint32_t(p);
  // 25 bits of time code, then closed_gop and broken_link.
  const uint32_t bits = tc << 7;
  // The shift by 7 puts the time code at the top of the four bytes, high byte first. One second
  // and 5 pictures give 0x1045, stored as 00 08 22 80.
  return {
      0, 0, 1, 0xB8, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
}

class GopTimeCode : public ::testing::TestWithParam<TimeCodeCase> {};

TEST_P(GopTimeCode, FrameNumber) {
  EXPECT_EQ(
      qvmpegrd::Indexer::GetGOPTimeCode(GetParam().gop.data(), GetParam().num, GetParam().den),
      GetParam().frames);
}

// Fractional rates count with the rounded number of frames per second: 24000/1001 gives 2 x 24 =
// 48. With the drop flag, two numbers are skipped at the first minute, so 00:01:00 plus 2 pictures
// is 1802 - 2 = 1800.
INSTANTIATE_TEST_SUITE_P(Cases, GopTimeCode,
                         ::testing::Values(TimeCodeCase{Gop(false, 1, 0, 0, 0), 25, 1, 90000},
                                           TimeCodeCase{Gop(false, 0, 0, 1, 5), 25, 1, 30},
                                           TimeCodeCase{Gop(false, 0, 1, 0, 0), 30, 1, 1800},
                                           TimeCodeCase{Gop(true, 0, 1, 0, 2), 30000, 1001, 1800},
                                           TimeCodeCase{Gop(false, 0, 0, 2, 0), 60, 1, 120},
                                           TimeCodeCase{Gop(false, 0, 0, 2, 0), 24000, 1001, 48}));

// The time code is valid here; only the rate of 48/1 is refused, with an exception rather than a
// guessed frame number.
TEST(GopTimeCodeRates, UnsupportedRateThrows) {
  const auto gop = Gop(false, 0, 0, 1, 0);
  EXPECT_THROW(qvmpegrd::Indexer::GetGOPTimeCode(gop.data(), 48, 1), std::logic_error);
}

}  // namespace
