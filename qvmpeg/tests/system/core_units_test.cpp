// Byte queue, bit reader, stream identifier and the pack/packet/payload units.
#include <gtest/gtest.h>

#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/bit_reader.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/stream_deque.h"
#include "qvmpeg/system_units.h"
#include "test_helpers.h"

using namespace qvmpeg;
using qvmpegtest::Unit;

namespace {

// Byte k holds start + k, reduced to eight bits, so a value read back from a queue tells its own
// offset: Seq(20, 10) gives 10 to 29.
std::vector<uint8_t> Seq(int n, int start = 0) {
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

TEST(StreamDequeTest, SizesEraseAndLookup) {
  StreamDeque q;
  EXPECT_EQ(q.GetSize(), 0);
  EXPECT_THROW(q.AddUnit(nullptr), std::logic_error);
  q.AddUnit(Unit(Seq(10)));
  q.AddUnit(Unit(Seq(20, 10)));
  // The units hold 0..9 and 10..29, so offset 15 lies 5 bytes into the second one. The first unit
  // can go entirely, and 30 - 15 = 15 bytes stay readable.
  q.EraseUntil(q.Begin() + 15);
  EXPECT_EQ(q.GetSize(), 15);
  EXPECT_EQ(*q.Begin(), 15);
  int32_t s, e;
  // End() is one past the last byte, so no unit covers it and the lookup yields null.
  EXPECT_EQ(q.FindUnit((q.End()).GetPosition(), s, e), nullptr);
  ASSERT_NE(q.FindUnit(q.Begin().GetPosition(), s, e), nullptr);
  // The bounds cover the whole unit, including its 5 bytes already erased: 20, not 15.
  EXPECT_EQ(e - s, 20);
}

TEST(StreamDequeTest, EraseInsideThirdUnitKeepsOneUnit) {
  StreamDeque q;
  q.AddUnit(Unit(Seq(5)));
  q.AddUnit(Unit(Seq(7, 5)));
  q.AddUnit(Unit(Seq(9, 12)));
  // The units start at offsets 0, 5 and 12, so offset 14 is 2 bytes into the third. Those 2 bytes
  // count as consumed, and 9 - 2 = 7 remain.
  StreamDeque::Iterator it = q.Begin() + 14;
  // The value is taken before the erase, so the later comparison does not need the iterator to
  // survive EraseUntil.
  const uint8_t before = *it;
  q.EraseUntil(it);
  EXPECT_EQ(q.GetUnitCount(), 1);
  EXPECT_EQ(q.GetConsumed(), 14 - 12);
  EXPECT_EQ(*q.Begin(), before);
  EXPECT_EQ(q.GetSize(), 7);
}

TEST(StreamDequeTest, FindStartCodeAcrossUnitsAndAtEveryPosition) {
  // The code placed at every offset of a three-unit queue must be found exactly there.
  for (int at = 0; at < 30; ++at) {
    std::vector<uint8_t> bytes(34, 0);
    // Lone zeros in the filler bait the search. With at = 1 the bytes run 0 0 0 1 BA, and the hit
    // must be offset 1, not 0. The last code starts at 29 and ends at 32, inside the 34 bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (i % 3 == 0) ? 0 : 0x11;
    bytes[at] = 0;
    bytes[at + 1] = 0;
    bytes[at + 2] = 1;
    bytes[at + 3] = 0xBA;
    StreamDeque q;
    q.AddUnit(Unit(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11)));
    // This unit is shorter than the four-byte code, so with at = 10 the code touches all three
    // units: byte 10 in the first, 11 and 12 here, 13 in the third.
    q.AddUnit(Unit(std::vector<uint8_t>(bytes.begin() + 11, bytes.begin() + 13)));
    q.AddUnit(Unit(std::vector<uint8_t>(bytes.begin() + 13, bytes.end())));
    StreamDeque::Iterator hit = q.FindStartCode(q.Begin(), q.End(), 0x1BA);
    EXPECT_EQ(hit - q.Begin(), at) << at;
  }
  StreamDeque q;
  // A prefix with no fourth byte is not a match; the search must give up at the end of the queue.
  q.AddUnit(Unit({0, 0, 1}));
  EXPECT_EQ(q.FindStartCode(q.Begin(), q.End(), 0x1BA), q.End());
}

TEST(StreamDequeTest, FindByteAndCopyBytes) {
  StreamDeque q;
  q.AddUnit(Unit(Seq(4)));
  q.AddUnit(Unit(Seq(4, 4)));
  EXPECT_EQ(q.FindByte(q.Begin(), q.End(), 6) - q.Begin(), 6);
  EXPECT_EQ(q.FindByte(q.Begin(), q.End(), 9), q.End());
  uint8_t out[8] = {};
  // The return value is the output position after the last byte written. Offsets 2 to 7 make 6
  // bytes, taken from both units.
  EXPECT_EQ(q.CopyBytes(q.Begin() + 2, q.End(), out) - out, 6);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[5], 7);
}

// A one-byte unit that counts how often its size is asked for: the work of a lookup.
class CountingUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit CountingUnit(uint8_t b) : byte_(b) {}
  // The counter is static and so shared by all units, which lets the test reset it and read one
  // total for the whole queue.
  static int64_t& Calls() {
    static int64_t calls = 0;
    return calls;
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(&byte_); }
  uint32_t GetSize() const override {
    ++Calls();
    return 1;
  }

 private:
  uint8_t byte_;
};

TEST(StreamDequeTest, LookupInTinyUnitsDoesNotWalkTheQueue) {
  // A parser fed byte by byte reads each position through a fresh lookup; walking the list
  // for each would make parsing quadratic.
  constexpr int kUnits = 4000;
  StreamDeque q;
  // Multiplying by 7 repeats a value only after 256 units, so a lookup that lands on a
  // neighbouring unit returns a different byte and is noticed.
  for (int i = 0; i < kUnits; ++i) q.AddUnit(new CountingUnit(static_cast<uint8_t>(i * 7)));
  // Reset after filling, so that size queries made while adding units are not charged to the
  // lookups.
  CountingUnit::Calls() = 0;
  struct Pass {
    const char* name;
    int erase_to;  // bytes consumed before the pass
    bool backward;
  };
  for (const Pass& pass : {Pass{"forward", 0, false}, Pass{"backward", 0, true},
                           Pass{"after erase", kUnits / 2, false}}) {
    if (pass.erase_to) q.EraseUntil(q.Begin() + (pass.erase_to - q.GetConsumed()));
    // The number of units already erased turns a queue offset back into the index the unit was
    // built with. After the erase it is 2000, so offset 0 must read 2000 * 7 modulo 256, which is
    // 176.
    const int first = kUnits - q.GetSize();
    for (int k = 0; k < q.GetSize(); ++k) {
      const int n = pass.backward ? q.GetSize() - 1 - k : k;
      const StreamDeque::Iterator it = q.Begin() + n;
      ASSERT_EQ(*it, static_cast<uint8_t>((first + n) * 7)) << pass.name << " " << n;
    }
  }
  // The passes read 4000 + 4000 + 2000 = 10000 positions, and the limit is 16000 size queries.
  // Walking from the front would take about 8 million for the first pass alone.
  EXPECT_LE(CountingUnit::Calls(), 4 * kUnits);
}

TEST(BitReaderTest, DequeReadsMatchFlatReads) {
  const std::vector<uint8_t> bytes = {0xA5, 0x3C, 0xF0, 0x0F, 0x81, 0x7E};
  StreamDeque q;
  // Cutting after bytes 1 and 3 makes fields straddle units: in {4, 12, 8} the 12-bit read starts
  // in this unit and ends in the next.
  q.AddUnit(Unit({bytes[0]}));
  q.AddUnit(Unit({bytes[1], bytes[2]}));
  q.AddUnit(Unit({bytes[3], bytes[4], bytes[5]}));
  struct Case {
    std::vector<int> widths;
  } cases[] = {{{4, 12, 8}}, {{3, 16, 5}}, {{22, 10}}, {{1, 1, 1, 1, 12, 16}}};
  for (const Case& c : cases) {
    BitReader<const uint8_t*> flat(bytes.data(), bytes.data() + bytes.size());
    DequeBitReader dq(q.Begin(), q.End());
    for (int w : c.widths) {
      // The flat reader uses the narrowest call that fits the width while the deque reader always
      // uses Read32, so the narrow and wide reads are checked against each other too.
      const uint32_t a = w <= 8 ? flat.Read8(w) : w <= 16 ? flat.Read16(w) : flat.Read32(w);
      const uint32_t b = dq.Read32(w);
      EXPECT_EQ(a, b) << w;
    }
  }
  // 22 bits = two 8-bit reads and a 6-bit read.
  BitReader<const uint8_t*> r(bytes.data(), bytes.data() + 6);
  EXPECT_EQ(r.Read32(22), (0xA5u << 14) | (0x3Cu << 6) | (0xF0u >> 2));
}

TEST(BitReaderTest, EndOfRange) {
  const uint8_t b[2] = {0xFF, 0xAB};
  BitReader<const uint8_t*> r(b, b + 2);
  EXPECT_EQ(r.Read8(4), 0xFu);
  EXPECT_EQ(r.Read16(16), 0xFABu);  // only the 12 bits that were there, right-aligned
  // The count moves by the 16 bits asked for, not the 12 delivered: 4 + 16 = 20, beyond the 16
  // bits of the buffer.
  EXPECT_EQ(r.GetBitCount(), 20u);
  EXPECT_EQ(r.Read8(8), 0u);
  EXPECT_EQ(r.GetBitCount(), 20u);  // a read at the end changes nothing
}

TEST(CidTest, TextOrderAndKeyCollision) {
  // The first number is printed only when it is not zero, and a sub-stream left out of the
  // constructor counts as 0.
  EXPECT_EQ(CID(0x100, 0xE0, 0).ToString(), "0x0100:0xe0:0x00");
  EXPECT_EQ(CID(0, 0xBD, 0x80).ToString(), "0xbd:0x80");
  EXPECT_EQ(CID(0x1011, 0xE0).ToString(), "0x1011:0xe0:0x00");
  EXPECT_EQ(CID(0, 0xE0).ToString(), "0xe0:0x00");
  // Neither of these sorts before the other, yet they are not equal. A std::set or std::map
  // ordered by < would take them for one key, so == is the test that tells them apart.
  const CID a(0, 0xBD, 0xFF), b(0, 0xBE, 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(CID(0, 0xC0) < CID(0, 0xE0));
  EXPECT_TRUE(CID(0, 0xE0) < CID(1, 0));
}

TEST(CidTest, FromPesPacket) {
  // After 0xBF the sub-stream comes from the first payload bytes. 0x00 and 0x01 stand for
  // themselves, 0x25 gives 0x20 and 0x31 gives 0x30, while exactly 0x20 or 0x30 gives 0. 0x13
  // needs the bytes behind it: 0x21 0x07 makes 0x17, but 0x25 0x07 makes 0.
  struct Case {
    std::vector<uint8_t> bytes;
    CID want;
  } cases[] = {
      {qvmpegtest::Pes2(0xBD, {0x80, 1, 0, 1}), CID(0, 0xBD, 0x80)},
      {qvmpegtest::Pes2(0xE0, {0, 0, 1, 0xB3}), CID(0, 0xE0, 0)},
      {{0, 0, 1, 0xBF, 0, 4, 0x00, 9, 9, 9}, CID(0, 0xBF, 0x00)},
      {{0, 0, 1, 0xBF, 0, 4, 0x01, 9, 9, 9}, CID(0, 0xBF, 0x01)},
      {{0, 0, 1, 0xBF, 0, 4, 0x25, 9, 9, 9}, CID(0, 0xBF, 0x20)},
      {{0, 0, 1, 0xBF, 0, 4, 0x31, 9, 9, 9}, CID(0, 0xBF, 0x30)},
      {{0, 0, 1, 0xBF, 0, 4, 0x30, 9, 9, 9}, CID(0, 0xBF, 0)},
      {{0, 0, 1, 0xBF, 0, 4, 0x20, 9, 9, 9}, CID(0, 0xBF, 0)},
      {{0, 0, 1, 0xBF, 0, 4, 0x13, 0x21, 0x07, 9}, CID(0, 0xBF, 0x17)},
      {{0, 0, 1, 0xBF, 0, 4, 0x13, 0x25, 0x07, 9}, CID(0, 0xBF, 0)},
      // Cut short: nothing past the bytes given is read.
      {{0, 0, 1, 0xBD, 0, 3, 0x80, 0, 5}, CID(0, 0xBD, 0)},
      {{0, 0, 1, 0xBF, 0, 1, 0x13}, CID(0, 0xBF, 0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CID::FromPesPacket(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.want)
        << c.want.ToString();
}

TEST(PesHeaderTest, HeaderLengthFlagsAndTimes) {
  using qvmpegtest::Pes2;
  // Flags are 3 for both times, 2 for PTS alone and 0 for neither. Times are in 27 MHz units, so
  // 90000 becomes 90000 * 300 = 27000000, and an absent time reads as 0.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t header, flags;
    int64_t pts, dts;
  };
  // The header is 6 bytes of start code and length, 2 of stuffing, 2 of buffer size and 5 of PTS:
  // 15. The length field says 20, hence the resize to 26.
  std::vector<uint8_t> mpeg1 = {0, 0, 1, 0xC0, 0, 20, 0xFF, 0xFF, 0x40, 0x20};
  qvmpegtest::PutTime(mpeg1, 2, 90000);
  mpeg1.resize(26, 0x55);
  // Two five-byte times follow the 6 fixed bytes, which gives a header of 16.
  std::vector<uint8_t> mpeg1_both = {0, 0, 1, 0xE0, 0, 20};
  qvmpegtest::PutTime(mpeg1_both, 3, 1000);
  qvmpegtest::PutTime(mpeg1_both, 1, 900);
  mpeg1_both.resize(26, 0);
  const Case cases[] = {
      {"padding", {0, 0, 1, 0xBE, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 6, 0, 0, 0},
      {"mpeg2 pts+dts", Pes2(0xE0, {1, 2, 3}, 90000, 87000), 19, 3, 27000000, 87000LL * 300},
      {"mpeg2 pts", Pes2(0xC0, {1}, 90000), 14, 2, 27000000, 0},
      {"mpeg2 none", Pes2(0xE0, {1}), 9, 0, 0, 0},
      {"mpeg1 stuffing std pts", mpeg1, 15, 2, 27000000, 0},
      {"mpeg1 pts dts", mpeg1_both, 16, 3, 300000, 270000},
      {"mpeg1 plain", {0, 0, 1, 0xC0, 0, 3, 0x0F, 7, 7}, 7, 0, 0, 0},
      // A header that claims more than the packet holds stops at the packet's end.
      {"cut", {0, 0, 1, 0xE0, 0, 3, 0x80, 0xC0, 0xF0}, 9, 3, 0, 0},
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.bytes.size());
    // In the "cut" case the length byte 0xF0 would put the end at 9 + 240 = 249. The result is
    // held to the 9 bytes given; the flags still read 3, but both times are 0.
    EXPECT_EQ(pes::HeaderLength(c.bytes.data(), n), c.header) << c.name;
    EXPECT_EQ(pes::PtsDtsFlags(c.bytes.data(), n), c.flags) << c.name;
    EXPECT_EQ(pes::Pts(c.bytes.data(), n), c.pts) << c.name;
    EXPECT_EQ(pes::Dts(c.bytes.data(), n), c.dts) << c.name;
  }
}

TEST(PackUnitTest, ScrOffsetsPacketsAndPayloads) {
  std::vector<uint8_t> pack = qvmpegtest::PackHeader2(1, 1);
  const std::vector<uint8_t> p1 = qvmpegtest::Pes2(0xE0, {9, 8, 7}, 3000);
  const std::vector<uint8_t> p2 = qvmpegtest::Pes2(0xBD, {0x80, 1, 0, 1, 0x0B, 0x77});
  // Each offset is taken just before its packet is appended, so it is the packet's distance from
  // the start of the pack.
  const int32_t o1 = static_cast<int32_t>(pack.size());
  qvmpegtest::Append(pack, p1);
  const int32_t o2 = static_cast<int32_t>(pack.size());
  qvmpegtest::Append(pack, p2);
  boost::intrusive_ptr<qvmpeg::MpegPackUnit> unit =
      new detail::MpegPackUnit(pack.data(), static_cast<uint32_t>(pack.size()), true, 0, {o1, o2});
  // The header was built from base 1 and extension 1: 1 * 300 + 1 = 301.
  EXPECT_EQ(unit->GetSCR(), 301);
  EXPECT_EQ(unit->GetPacketCount(), 2);
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> a = new detail::MpegPacketUnit(unit, 0);
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> b = new detail::MpegPacketUnit(unit, 1);
  // The packet points into the pack's own buffer instead of holding a copy.
  EXPECT_EQ(a->GetBuffer(), unit->GetBuffer() + o1);
  EXPECT_EQ(a->GetSize(), p1.size());
  EXPECT_EQ(a->GetPTS(), 3000 * 300);
  EXPECT_EQ(b->GetCID(), CID(0, 0xBD, 0x80));
  boost::intrusive_ptr<MpegPayloadUnit> pay = new detail::MpegPayloadUnit(b);
  // The payload starts right after the PES header and keeps the sub-stream bytes: all 6, beginning
  // with 0x80. Skipping those is left to the reader of the payload.
  EXPECT_EQ(pay->GetSize(), 6u);
  EXPECT_EQ(pay->GetBuffer()[0], 0x80);
  EXPECT_EQ(pay->GetPacket(), b);

  const std::vector<uint8_t> bad = {0, 0, 1, 0xBB, 0, 0};
  try {
    detail::MpegPackUnit u(bad.data(), 6, true, 0, {});
    FAIL();
  } catch (const qverror::InvalidStreamParamException& e) {
    // Both texts are compared exactly, including the lower-case digits of the value found and the
    // upper-case digits of the one expected.
    EXPECT_EQ(e.GetValue(), "0x000001bb");
    EXPECT_EQ(e.GetExpectedValue(), "0x000001BA");
  }
}

TEST(PackUnitTest, Mpeg1Scr) {
  // '0010' SCR 33 bits: value 90000.
  std::vector<uint8_t> h = {0, 0, 1, 0xBA};
  qvmpegtest::PutTime(h, 2, 90000);
  EXPECT_EQ(MpegPackUnit::ComposeScr(h.data(), static_cast<uint32_t>(h.size())), 27000000);
  // Six bytes hold only two of the five SCR bytes, so the result is -1 and not a time made from
  // part of the field.
  EXPECT_EQ(MpegPackUnit::ComposeScr(h.data(), 6), -1);
}

TEST(PacketToPayloadTest, OnePayloadPerPacketThenEnd) {
  boost::intrusive_ptr<detail::PESinTSPacket> p1 = new detail::PESinTSPacket(64);
  const std::vector<uint8_t> b1 = qvmpegtest::Pes2(0xC0, {1, 2, 3}, 10);
  p1->AppendBytes(b1.data(), b1.data() + b1.size());
  boost::intrusive_ptr<detail::PESinTSPacket> p2 = new detail::PESinTSPacket(64);
  const std::vector<uint8_t> b2 = qvmpegtest::Pes2(0xC0, {});
  p2->AppendBytes(b2.data(), b2.data() + b2.size());

  class PacketList : public MpegPacketSource {
   public:
    std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units;
    void GetSources(std::vector<qvstream::ElementPtr>&) override {}
    void Activate() override {}
    void Inactivate() override {}
    void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
      // Cleared first, so an empty list hands back null, the sign for the end of the stream.
      u.reset();
      if (!units.empty()) {
        u = units.front();
        units.pop_front();
      }
    }
  };
  boost::intrusive_ptr<PacketList> src = new PacketList;
  src->units = {p1, p2};
  src->SafeActivate();
  MpegPacketToPayloadPtr ptp = MpegPacketToPayload::CreateInstance();
  ptp->Connect(src);
  ptp->SafeActivate();
  MpegPayloadUnitPtr u1 = ptp->NextTypedUnit();
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->GetSize(), 3u);
  EXPECT_EQ(u1->GetPacket()->GetPTS(), 3000);
  MpegPayloadUnitPtr u2 = ptp->NextTypedUnit();
  ASSERT_TRUE(u2);
  // A packet without payload bytes still yields a unit of size 0. Only the null after it means the
  // end, so a caller must not stop on an empty unit.
  EXPECT_EQ(u2->GetSize(), 0u);
  EXPECT_FALSE(ptp->NextTypedUnit());
}

}  // namespace
