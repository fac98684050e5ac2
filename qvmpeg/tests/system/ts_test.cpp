// Transport-stream parser, packet splitter, PES reassembly, PSI decoder and descriptors on
// hand-made packets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/psi_decoder.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_program_follower.h"
#include "qvmpeg/ts_to_pes.h"
#include "test_helpers.h"

using namespace qvmpeg;
using qvmpegtest::ChunkedSource;

namespace {

// One 188-byte packet. afc 1 payload only, 2 adaptation only, 3 both (af_len bytes of field).
std::vector<uint8_t> Packet(uint16_t pid, bool pusi, int afc = 1,
                            const std::vector<uint8_t>& payload = {}, int af_len = 0,
                            uint8_t cc = 0, uint8_t fill = 0xEE) {
  // The upper PID bits share this byte with the start flag, so pid has to stay below 0x2000 and cc
  // below 16, or they would spill into the neighbouring fields.
  std::vector<uint8_t> p = {0x47, static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8)),
                            static_cast<uint8_t>(pid), static_cast<uint8_t>((afc << 4) | cc)};
  // The field is written only when bit 2 of afc is set; with afc 1 a caller's af_len has no
  // effect. The length byte does not count itself, so af_len 183 fills the packet: 4 + 1 + 183 =
  // 188.
  if (afc & 2) {
    p.push_back(static_cast<uint8_t>(af_len));
    for (int i = 0; i < af_len; ++i) p.push_back(0xFF);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  // This pads a short packet and cuts a long one. A payload passed along with a 183-byte
  // adaptation field is therefore dropped whole, and a payload above 184 bytes loses its end
  // without any error.
  p.resize(188, fill);
  return p;
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& packets, size_t trailing = 0,
                          bool before = false) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    // The extra bytes go on one side of the packet, before it or after it: 16 behind give a
    // 204-byte step, 4 in front give a 192-byte step. The two fill values differ from the sync
    // byte 0x47.
    if (before) out.insert(out.end(), trailing, 0x11);
    out.insert(out.end(), p.begin(), p.end());
    if (!before) out.insert(out.end(), trailing, 0x22);
  }
  return out;
}

std::vector<std::vector<uint8_t>> Filler(size_t n, uint16_t pid = 0x30) {
  std::vector<std::vector<uint8_t>> v;
  // The continuity counter has 4 bits, so it wraps from 15 to 0. Twenty of these packets are 3760
  // bytes, enough to lift a short hand-made stream over the length below which the parser refuses
  // it.
  for (size_t i = 0; i < n; ++i) v.push_back(Packet(pid, false, 1, {}, 0, i & 15));
  return v;
}

// Connecting comes before activating, since activating an unconnected parser throws. Tests that
// expect a stream error wrap this call together with the first pull, so they hold whichever of the
// two reports it.
MpegTSParserPtr Parser(const std::vector<uint8_t>& bytes, size_t chunk = 1000) {
  MpegTSParserPtr p = MpegTSParser::CreateInstance();
  p->Connect(ChunkedSource(bytes, chunk));
  p->SafeActivate();
  return p;
}

TEST(TSParserTest, ShortStreamAndNoSync) {
  EXPECT_THROW(Parser(std::vector<uint8_t>(3263, 0x47))->NextTypedUnit(),
               qverror::StreamTooShortException);
  // The first sync byte lies too deep for the layout test.
  std::vector<uint8_t> deep(3264 - 1000, 0x00);
  // The lone sync byte lands at offset 2264 of 3764 bytes. The stream is thus longer than the one
  // refused above and has to fail for its content, with the other exception type.
  deep.push_back(0x47);
  deep.resize(3264 + 500, 0x00);
  EXPECT_THROW(Parser(deep)->NextTypedUnit(), qverror::InvalidStreamException);
  MpegTSParserPtr unconnected = MpegTSParser::CreateInstance();
  EXPECT_THROW(unconnected->SafeActivate(), std::logic_error);
}

TEST(TSParserTest, LayoutsGarbageAndLastPacket) {
  struct Case {
    const char* name;
    // The extra bytes per packet and, with before set, their place in front of it; garbage counts
    // the junk bytes ahead of the first packet, so that the parser can't count on a sync byte at
    // offset 0.
    size_t trailing;
    bool before;
    size_t garbage;
  } cases[] = {{"188", 0, false, 0},
               {"188 after junk", 0, false, 10},
               {"204", 16, false, 0},
               {"192", 4, true, 0},
               {"192 after junk", 4, true, 7}};
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 40; ++i)
      packets.push_back(Packet(static_cast<uint16_t>(0x100 + i), i % 3 == 0, 1, {uint8_t(i)}));
    std::vector<uint8_t> bytes(c.garbage, 0x5A);
    const std::vector<uint8_t> body = Join(packets, c.trailing, c.before);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The first size puts the whole stream in one unit, the second cuts packets at shifting
    // places, and the third matches the packet size, so that junk or extra bytes alone move the
    // cuts. The packets handed out must not depend on it.
    for (size_t chunk : {size_t(100000), size_t(333), size_t(188)}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      MpegTSParserPtr parser = Parser(bytes, chunk);
      for (int i = 0; i < 40; ++i) {
        MpegTSPacketUnitPtr u = parser->NextTypedUnit();
        ASSERT_TRUE(u) << i;
        EXPECT_EQ(u->GetSize(), 188u);
        EXPECT_EQ(u->GetPID(), 0x100 + i);
        EXPECT_EQ(u->GetPayloadUnitStartIndicator(), i % 3 == 0);
        // The whole packet is compared, which shows that a packet cut between two input units is
        // put together again and that the 4 or 16 extra bytes of the longer layouts stay out of
        // it.
        EXPECT_EQ(std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + 188), packets[i]);
      }
      // The loop has already received packet 39, the last one, which has no sync byte behind it to
      // confirm it. After that the stream ends with null rather than an exception.
      EXPECT_FALSE(parser->NextTypedUnit());
    }
  }
}

TEST(TSParserTest, HeaderFieldsAndOffsets) {
  struct Case {
    int afc, af_len;
    // An offset of 0 says that the part is absent. Otherwise the adaptation field starts at 4 and
    // the payload at 4 + 1 + af_len: 15 for a length of 10. With 183 the sum is 188, past the last
    // byte, so the payload counts as absent although afc is 3.
    int32_t af_offset, payload_offset;
  } cases[] = {{1, 0, 0, 4}, {2, 183, 4, 0}, {3, 183, 4, 0}, {3, 0, 4, 5}, {3, 10, 4, 15}};
  std::vector<std::vector<uint8_t>> packets;
  for (const Case& c : cases) packets.push_back(Packet(0x44, true, c.afc, {}, c.af_len, 9));
  // A null packet with an adaptation field: the checks below want both offsets at 0 for it, while
  // its bytes stay as they came, so byte 4 still holds the length 20.
  packets.push_back(Packet(0x1FFF, false, 3, {}, 20, 4));
  packets.push_back(Packet(0x45, false, 0));  // reserved control: skipped
  packets.push_back(Packet(0x46, false, 1));
  auto all = Filler(20);
  all.insert(all.begin(), packets.begin(), packets.end());
  MpegTSParserPtr parser = Parser(Join(all));
  for (const Case& c : cases) {
    MpegTSPacketUnitPtr u = parser->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetPID(), 0x44);
    EXPECT_EQ(u->GetContinuityCounter(), 9);
    EXPECT_EQ(u->GetAdaptationFieldOffset(), c.af_offset) << c.afc << " " << c.af_len;
    EXPECT_EQ(u->GetPayloadOffset(), c.payload_offset) << c.afc << " " << c.af_len;
  }
  MpegTSPacketUnitPtr null_packet = parser->NextTypedUnit();
  ASSERT_TRUE(null_packet);
  EXPECT_EQ(null_packet->GetPID(), 8191);
  EXPECT_EQ(null_packet->GetPayloadOffset(), 0);
  EXPECT_EQ(null_packet->GetAdaptationFieldOffset(), 0);
  EXPECT_EQ(null_packet->GetBuffer()[4], 20);
  MpegTSPacketUnitPtr next = parser->NextTypedUnit();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetPID(), 0x46);
}

TEST(TSParserTest, DamageCostsOnlyTheTouchedPackets) {
  auto packets = Filler(30);
  for (size_t i = 0; i < packets.size(); ++i) {
    std::vector<uint8_t> payload(184, 0x00);
    // The two offsets move on by 37 and 53 from one packet to the next, so neither series keeps
    // the 188-byte step of the real sync bytes. A parser that took any 0x47 for a packet start
    // would go wrong here.
    payload[(i * 37) % 184] = payload[(i * 53 + 11) % 184] = 0x47;  // sync-like payload bytes
    packets[i] = Packet(static_cast<uint16_t>(0x200 + i), false, 1, payload);
  }
  std::vector<uint8_t> bytes = Join(packets);
  // Cut 100 bytes out of packet 20.
  bytes.erase(bytes.begin() + 188 * 20 + 50, bytes.begin() + 188 * 20 + 150);
  MpegTSParserPtr parser = Parser(bytes, 500);
  std::vector<int> pids;
  while (MpegTSPacketUnitPtr u = parser->NextTypedUnit()) pids.push_back(u->GetPID() - 0x200);
  // Packet 20 keeps 88 of its 188 bytes, so the sync byte of packet 21 comes 100 bytes early. The
  // parser has to drop packet 20 and find the new step at once, which leaves 29 PIDs in order.
  std::vector<int> want;
  for (int i = 0; i < 30; ++i)
    if (i != 20) want.push_back(i);
  EXPECT_EQ(pids, want);
}

// ---------------------------------------------------------------------------------------

struct SplitGraph {
  MpegTSParserPtr parser;
  MpegTSPacketSplitterPtr splitter;
  std::vector<MpegTSPacketSplitterBranchPtr> branches;
  // The graph is wired from the source down, and every branch is connected before the splitter is
  // activated. The branches are activated last, so that what they pull from is already running.
  SplitGraph(const std::vector<uint8_t>& bytes, const std::vector<uint16_t>& pids) {
    parser = Parser(bytes);
    splitter = MpegTSPacketSplitter::CreateInstance();
    splitter->Connect(parser);
    for (uint16_t pid : pids) {
      branches.push_back(MpegTSPacketSplitterBranch::CreateInstance(pid));
      branches.back()->Connect(splitter);
    }
    splitter->SafeActivate();
    for (auto& b : branches) b->SafeActivate();
  }
  // The splitter fills in the pointer passed to it. A PID without a branch makes the call throw
  // std::logic_error, so it is asked for registered PIDs except where that error is the point of
  // the test.
  boost::shared_ptr<qvstream::SplitterBufferStatus> Status(uint16_t pid) {
    boost::shared_ptr<qvstream::SplitterBufferStatus> s;
    splitter->GetCurrentBufferStatus(s, pid);
    return s;
  }
};

// Builds n rounds of 0x100, 0x101 and a null packet, with the round number in byte 4 so that a
// test can check the order. The 20 packets of PID 0x300 at the end bring even small n to a length
// the parser accepts.
std::vector<uint8_t> Interleaved(int n) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < n; ++i) {
    packets.push_back(Packet(0x100, false, 1, {uint8_t(i)}));
    packets.push_back(Packet(0x101, false, 1, {uint8_t(i)}));
    packets.push_back(Packet(0x1FFF, false));
  }
  auto tail = Filler(20, 0x300);
  packets.insert(packets.end(), tail.begin(), tail.end());
  return Join(packets);
}

TEST(TSPacketSplitterTest, QueuesOtherPidsInOrderWithEndMarker) {
  SplitGraph g(Interleaved(3), {0x100, 0x101});
  EXPECT_EQ(g.Status(0x101)->queued_units, 0);
  EXPECT_EQ(g.branches[0]->GetName(), "MpegTSPacketSplitterBranch(0x0100)");
  for (int i = 0; i < 3; ++i) {
    MpegTSPacketUnitPtr u = g.branches[0]->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetBuffer()[4], i);
  }
  EXPECT_FALSE(g.branches[0]->NextTypedUnit());
  // Reading branch 0 to its end has passed by the three packets of 0x101, 3 * 188 = 564 bytes. The
  // fourth queued unit is the end marker, which counts as a unit but adds no bytes.
  EXPECT_EQ(g.Status(0x101)->queued_bytes, 564);
  EXPECT_EQ(g.Status(0x101)->queued_units, 4);
  for (int i = 0; i < 3; ++i) {
    MpegTSPacketUnitPtr u = g.branches[1]->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetBuffer()[4], i);
  }
  EXPECT_FALSE(g.branches[1]->NextTypedUnit());
  // The message gives the PID in decimal, 85 for 0x55, unlike the branch name, which shows four
  // hex digits.
  try {
    g.Status(0x55);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("pid: 85 is not registered"), std::string::npos);
  }
}

// A splitter fed by our parser has it leave out, unbuilt, the packets of every PID it has no
// branch for: the parser then hands out only the branches' packets, in order, and still ends.
TEST(TSPacketSplitterTest, TheParserLeavesOutPidsWithoutABranch) {
  const struct {
    std::vector<uint16_t> branches;
    std::vector<uint16_t> handed_out;  // the PIDs the parser gives, in order
  } cases[] = {
      {{0x101}, {0x101, 0x101, 0x101}},
      {{0x100, 0x101}, {0x100, 0x101, 0x100, 0x101, 0x100, 0x101}},
      {{0x1FFF}, {0x1FFF, 0x1FFF, 0x1FFF}},
      {{0x777}, {}},
  };
  for (const auto& c : cases) {
    // The loop pulls from the parser itself, past the splitter, once the graph is active. By then
    // the parser must know which PIDs have a branch. The null PID is treated like any other when a
    // branch asks for it, and 0x777, which does not occur, leaves nothing but the end.
    SplitGraph g(Interleaved(3), c.branches);
    std::vector<uint16_t> pids;
    while (MpegTSPacketUnitPtr u = g.parser->NextTypedUnit()) pids.push_back(u->GetPID());
    EXPECT_EQ(pids, c.handed_out) << c.branches.size() << " " << c.branches[0];
  }
}

TEST(TSPacketSplitterTest, SharedQueueActivateAndAbsentPid) {
  // Two branches for one PID draw from the same queue, so a packet goes to one of them and not to
  // both: the pulls 0, 1, 0 below receive packets 0, 1, 2.
  SplitGraph g(Interleaved(3), {0x100, 0x100, 0x777});
  EXPECT_EQ(g.branches[2]->GetName(), "MpegTSPacketSplitterBranch(0x0777)");
  ASSERT_TRUE(g.branches[0]->NextTypedUnit());
  ASSERT_TRUE(g.branches[1]->NextTypedUnit());  // the second packet of the shared queue
  MpegTSPacketUnitPtr third = g.branches[0]->NextTypedUnit();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->GetBuffer()[4], 2);
  // A PID that never occurs: its pull reads to the end and queues the others.
  EXPECT_FALSE(g.branches[2]->NextTypedUnit());
  // The pull for 0x777 ran to the end of the stream, which leaves an end marker queued for the
  // other PIDs. A restart has to clear that too, or the next reader of 0x100 would be told at once
  // that the stream is over.
  g.splitter->SafeInactivate();
  g.splitter->SafeActivate();
  EXPECT_EQ(g.Status(0x100)->queued_units, 0);
}

TEST(TSPacketSplitterTest, ReadAheadLimitEndsAnAbsentPid) {
  // The limit is a static setting, put back right after the graph is built, so that later tests
  // are not affected. The splitter under test must therefore take the value over while it is being
  // set up.
  MpegTSPacketSplitter::SetReadAheadLimitForTesting(188 * 10);
  SplitGraph g(Interleaved(20), {0x100, 0x777});
  MpegTSPacketSplitter::SetReadAheadLimitForTesting(0);
  EXPECT_FALSE(g.branches[1]->NextTypedUnit());
  // Ten packets are exactly the 1880 bytes of the limit; the eleventh goes over it and makes the
  // pull for 0x777 give up. What was read is kept, with no end marker behind it, because the
  // stream has not ended for 0x100.
  EXPECT_EQ(g.Status(0x100)->queued_units, 11);
  // While 0x777 is given up, reading for 0x100 does not queue for it.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(g.branches[0]->NextTypedUnit()) << i;
  // The 20 packets above were the 11 queued ones followed by 9 read later, so giving up on 0x777
  // cost 0x100 nothing.
  EXPECT_FALSE(g.branches[0]->NextTypedUnit());
  EXPECT_EQ(g.Status(0x777)->queued_units, 1);  // the end marker only
}

// ---------------------------------------------------------------------------------------

class PacketList : public MpegTSPacketSource {
 public:
  // The queue is public so that a test can see from its size how far a consumer has read. A pull
  // takes one unit off the front, and an empty queue gives null however often it is asked.
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    u.reset();
    if (!units.empty()) {
      u = units.front();
      units.pop_front();
    }
  }
};

// Builds packet units straight from bytes, without the parser, so that the stages behind it can be
// tested on streams too short for it. The header fields are worked out here, and the list comes
// back activated, since some consumers read during their own activation.
boost::intrusive_ptr<PacketList> Packets(const std::vector<std::vector<uint8_t>>& packets) {
  boost::intrusive_ptr<PacketList> list = new PacketList();
  for (const auto& p : packets) {
    const uint16_t pid = ((p[1] & 0x1F) << 8) | p[2];
    const int afc = (p[3] >> 4) & 3;
    // The payload starts behind the adaptation field, or at 0 if there is none: a field length of
    // 83 gives 88, one of 183 gives 188 and therefore 0. Without a payload flag the offset is 0
    // too.
    const int32_t payload = afc == 1 ? 4 : afc == 3 ? (p[4] + 5 >= 188 ? 0 : p[4] + 5) : 0;
    list->units.push_back(new detail::ParsedMpegTSPacketUnit(
        pid, p.data(), (p[1] & 0x40) != 0, p[3] & 15, (afc & 2) ? 4 : 0, payload));
  }
  list->SafeActivate();
  return list;
}

MpegTStoPESPtr ToPes(const boost::intrusive_ptr<PacketList>& list) {
  MpegTStoPESPtr pes = MpegTStoPES::CreateInstance();
  pes->Connect(list);
  pes->SafeActivate();
  return pes;
}

TEST(TStoPESTest, CutsAtStartIndicator) {
  auto pes = ToPes(Packets({Packet(0x50, false), Packet(0x50, true), Packet(0x50, false),
                            Packet(0x50, true, 3, {}, 83)}));
  MpegPacketUnitPtr a = pes->NextTypedUnit();
  ASSERT_TRUE(a);
  // The leading packet has no start flag and nothing before it to belong to, so it is left out.
  // The unit is the next two payloads, 2 * 184 bytes, closed by the start flag of the fourth
  // packet.
  EXPECT_EQ(a->GetSize(), 368u);
  MpegPacketUnitPtr c = pes->NextTypedUnit();
  ASSERT_TRUE(c);
  // The last unit has no following start to close it and is handed out at the end of the stream:
  // 188 - 4 - 1 - 83 = 100 bytes.
  EXPECT_EQ(c->GetSize(), 100u);
  EXPECT_FALSE(pes->NextTypedUnit());
  EXPECT_FALSE(pes->NextTypedUnit());
  // A stream with no start flag at all is refused while the element is being set up, before a unit
  // is asked for.
  EXPECT_THROW(ToPes(Packets({Packet(0x50, false)})), qverror::InvalidStreamException);
}

TEST(TStoPESTest, EmptyUnitIsSkippedNotEndOfStream) {
  const std::vector<uint8_t> header = qvmpegtest::Pes2(0xE0, {1, 2, 3}, 90000);
  // The first packet sets the start flag but is filled by its adaptation field, so it opens a unit
  // with no bytes. If that empty unit came out as null, the consumer would stop before the real
  // one.
  auto pes = ToPes(Packets({Packet(0x50, true, 2, {}, 183), Packet(0x50, true, 1, header)}));
  MpegPacketUnitPtr u = pes->NextTypedUnit();
  ASSERT_TRUE(u);
  // Times come out in units 300 times finer than the 90 kHz field: 90000 * 300 = 27000000. An
  // absent DTS reads as 0, and the header length is 9 fixed bytes plus the 5 of the PTS.
  EXPECT_EQ(u->GetPTS(), 27000000);
  EXPECT_EQ(u->GetDTS(), 0);
  EXPECT_EQ(u->GetHeaderLength(), 14);
  EXPECT_EQ(u->GetCID(), CID(0, 0xE0));
  EXPECT_FALSE(pes->NextTypedUnit());
}

TEST(TStoPESTest, RunawayPacketIsDropped) {
  std::vector<std::vector<uint8_t>> packets = {Packet(0x50, true)};
  // The start packet and n more payloads of 184 bytes come to more than kMaxPesBytes, whatever the
  // division rounds off. Continuation packets carry no start flag, so the unit can't end before it
  // outgrows the limit.
  const size_t n = MpegTStoPES::kMaxPesBytes / 184 + 2;
  for (size_t i = 0; i < n; ++i) packets.push_back(Packet(0x50, false));
  packets.push_back(Packet(0x50, true, 1, qvmpegtest::Pes2(0xC0, {7})));
  auto pes = ToPes(Packets(packets));
  MpegPacketUnitPtr u = pes->NextTypedUnit();
  // The oversized unit comes out neither in part nor as null; the first thing handed out is the
  // unit after it. Its size is the full 184-byte payload, fill bytes included.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetCID(), CID(0, 0xC0));
  EXPECT_EQ(u->GetSize(), 184u);
  EXPECT_FALSE(pes->NextTypedUnit());
}

TEST(TStoPESTest, HeaderQuestionsOnShortAndPlainUnits) {
  struct Case {
    std::vector<uint8_t> bytes;
    // The expected header length never exceeds the bytes present: 3 and 7 for the two units that
    // are cut short. Stream 0xBE has just the 6 bytes of start code and length, while 0xE0 with a
    // header data length of 5 gives 9 + 5 = 14. The flags are the top two bits of byte 7, so 0x80
    // reads as 2.
    int32_t header, flags;
  } cases[] = {{{0, 0, 1, 0xBE, 0, 0}, 6, 0},
               {{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 1, 1, 1, 1, 1}, 14, 2},
               {{0, 0, 1}, 3, 0},
               {{0, 0, 1, 0xE0, 0, 0, 0x80}, 7, 0}};
  for (const Case& c : cases) {
    boost::intrusive_ptr<detail::PESinTSPacket> p = new detail::PESinTSPacket(16);
    p->AppendBytes(c.bytes.data(), c.bytes.data() + c.bytes.size());
    EXPECT_EQ(p->GetHeaderLength(), c.header);
    EXPECT_EQ(p->GetPtsDtsFlags(), c.flags);
    EXPECT_EQ(p->GetDTS(), 0);
  }
}

// ---------------------------------------------------------------------------------------
// PSI

std::vector<uint8_t> Section(uint8_t table_id, uint16_t id, uint8_t version,
                             const std::vector<uint8_t>& body, uint8_t section_number = 0,
                             uint8_t last = 0, bool current = true) {
  // The 8 bytes common to both table kinds; the two length bytes are filled in once the size is
  // known. version has 5 bits between the fixed top bits and the current flag, so it must stay
  // below 32.
  std::vector<uint8_t> s = {table_id,
                            0,
                            0,
                            static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            static_cast<uint8_t>(0xC0 | (version << 1) | (current ? 1 : 0)),
                            section_number,
                            last};
  s.insert(s.end(), body.begin(), body.end());
  s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // CRC, never checked
  // The length counts from behind its own field to the end, the four CRC bytes included. A PAT
  // with one program has 8 + 4 + 4 = 16 bytes and stores 13. The upper part shares a byte with
  // fixed bits and has room for 4 bits.
  const size_t len = s.size() - 3;
  s[1] = static_cast<uint8_t>(0xB0 | (len >> 8));
  s[2] = static_cast<uint8_t>(len);
  return s;
}

std::vector<uint8_t> Pat(const std::vector<std::pair<uint16_t, uint16_t>>& programs,
                         uint8_t version = 0) {
  // An entry takes 4 bytes: the program number, then the PID of its PMT with the three reserved
  // bits above it set. The transport stream id is fixed at 1, which a test below reads back.
  std::vector<uint8_t> body;
  for (auto [number, pid] : programs)
    body.insert(body.end(), {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                             static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)});
  return Section(0x00, 1, version, body);
}

struct Es {
  uint8_t type;
  uint16_t pid;
  std::vector<uint8_t> descriptors;
};

std::vector<uint8_t> Pmt(uint16_t number, uint16_t pcr, const std::vector<uint8_t>& info,
                         const std::vector<Es>& streams) {
  // The body opens with the PCR PID and the length of the program's own descriptors. That length
  // and the one per stream have to match the bytes that follow, because a reader finds the next
  // entry by adding them up.
  std::vector<uint8_t> body = {static_cast<uint8_t>(0xE0 | (pcr >> 8)), static_cast<uint8_t>(pcr),
                               static_cast<uint8_t>(0xF0 | (info.size() >> 8)),
                               static_cast<uint8_t>(info.size())};
  body.insert(body.end(), info.begin(), info.end());
  for (const Es& e : streams) {
    body.insert(body.end(),
                {e.type, static_cast<uint8_t>(0xE0 | (e.pid >> 8)), static_cast<uint8_t>(e.pid),
                 static_cast<uint8_t>(0xF0 | (e.descriptors.size() >> 8)),
                 static_cast<uint8_t>(e.descriptors.size())});
    body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return Section(0x02, number, 0, body);
}

// A section in one packet: pointer_field 0, then the section, then stuffing.
std::vector<uint8_t> SectionPacket(uint16_t pid, const std::vector<uint8_t>& section) {
  // The start flag tells the decoder that a pointer byte comes first. One packet holds 188 - 4 - 1
  // = 183 section bytes; Packet would cut a longer section, so such a one has to be split by hand.
  // The 0xFF fill is what ends the table data in a packet.
  std::vector<uint8_t> payload = {0};
  payload.insert(payload.end(), section.begin(), section.end());
  return Packet(pid, true, 1, payload, 0, 0, 0xFF);
}

struct PsiRun {
  MpegTSPsiDecoderPtr psi;
  boost::intrusive_ptr<PacketList> list;
  // Stays null when activation found no complete program, which the tests use as the sign of
  // failure.
  boost::shared_ptr<MpegTSPsiDecoder::ProgramTable> table;
  size_t left_after_activate = 0;
};

PsiRun RunPsi(const std::vector<std::vector<uint8_t>>& packets) {
  PsiRun r;
  r.list = Packets(packets);
  r.psi = MpegTSPsiDecoder::CreateInstance();
  r.psi->Connect(r.list);
  r.psi->SafeActivate();
  // The size is noted before any test pulls, so it shows how many packets the decoder left unread
  // when it was activated.
  r.left_after_activate = r.list->units.size();
  r.psi->GetProgramTable(r.table);
  return r;
}

// A descriptor with tag 5 and 4 data bytes. The letters read as one big-endian number are
// 0x42535344, the value the tests compare with.
const std::vector<uint8_t> kBssd = {0x05, 4, 'B', 'S', 'S', 'D'};

TEST(PsiDecoderTest, StopsWhenEveryStreamWasSeenAndReplaysAll) {
  const std::vector<std::vector<uint8_t>> packets = {
      SectionPacket(0, Pat({{1, 0x100}})),
      SectionPacket(0x100, Pmt(1, 0x101, kBssd, {{0x02, 0x101, {}}, {0x06, 0x102, kBssd}})),
      Packet(0x101, true),
      Packet(0x101, false),
      Packet(0x102, true),
      Packet(0x101, false)};
  PsiRun r = RunPsi(packets);
  ASSERT_TRUE(r.table);
  // Stream 0x101 was seen in the third packet and 0x102 in the fifth, so one of the six packets is
  // still in the list.
  EXPECT_EQ(r.left_after_activate, 1u);  // stopped at the first 0x102 packet
  ASSERT_EQ(r.table->GetPrograms().size(), 1u);
  auto prog = r.table->FindProgram(1);
  ASSERT_TRUE(prog);
  EXPECT_EQ(prog->GetPmtPid(), 0x100);
  EXPECT_EQ(prog->GetPcrPid(), 0x101);
  ASSERT_EQ(prog->GetStreams().size(), 2u);
  EXPECT_EQ(prog->GetStreams()[1]->GetElementaryPid(), 0x102);
  EXPECT_EQ(prog->GetStreams()[1]->GetStreamType(), 6u);
  ASSERT_EQ(prog->GetStreams()[1]->GetDescriptors().size(), 1u);
  auto* reg =
      dynamic_cast<RegistrationDescriptor*>(prog->GetStreams()[1]->GetDescriptors()[0].get());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->GetFormatIdentifier(), 0x42535344u);
  EXPECT_EQ(r.table->GetTransportStreamId(), 1);
  EXPECT_EQ(r.table->GetVersionNumber(), 0);
  // The decoder read five packets ahead to build its table. It must give them out again, tables
  // included, before it goes on with the one left in the list, or the consumer would lose the
  // start of the stream.
  for (size_t i = 0; i < packets.size(); ++i) {
    MpegTSPacketUnitPtr u = r.psi->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + 188), packets[i]);
  }
  EXPECT_FALSE(r.psi->NextTypedUnit());
}

TEST(PsiDecoderTest, RepeatedPmtAndNetworkEntry) {
  const std::vector<uint8_t> pmt = Pmt(1, 0x101, {0x48, 1, 7}, {{0x02, 0x101, {}}});
  std::vector<std::vector<uint8_t>> packets = {SectionPacket(0, Pat({{0, 0x10}, {1, 0x100}}))};
  for (int i = 0; i < 3; ++i) packets.push_back(SectionPacket(0x100, pmt));
  packets.push_back(Packet(0x101, true));
  PsiRun r = RunPsi(packets);
  ASSERT_TRUE(r.table);
  auto prog = r.table->FindProgram(1);
  ASSERT_TRUE(prog);
  EXPECT_EQ(r.table->GetPrograms().size(), 1u);  // program 0 is the network PID
  EXPECT_EQ(prog->GetStreams().size(), 1u);
  // The PMT carries one program descriptor and arrives three times before 0x101 is seen. Streams
  // are matched on a repeat and stay at one, while the program's descriptors pile up to three.
  EXPECT_EQ(prog->GetDescriptors().size(), 3u);  // appended on every parse
}

TEST(PsiDecoderTest, SectionAcrossPackets) {
  std::vector<Es> many;
  for (uint16_t i = 0; i < 40; ++i) many.push_back({0x02, static_cast<uint16_t>(0x200 + i), {}});
  const std::vector<uint8_t> pmt = Pmt(1, 0x200, {}, many);
  ASSERT_GT(pmt.size(), 184u);
  std::vector<uint8_t> head = {0};
  // The PMT has 8 + 4 + 40 * 5 + 4 = 216 bytes. With the pointer byte, 183 of them fill the first
  // packet; the remaining 33 go in a second one without a start flag and with the next counter
  // value.
  head.insert(head.end(), pmt.begin(), pmt.begin() + 183);
  const std::vector<uint8_t> tail(pmt.begin() + 183, pmt.end());
  std::vector<std::vector<uint8_t>> packets = {SectionPacket(0, Pat({{1, 0x100}})),
                                               Packet(0x100, true, 1, head),
                                               Packet(0x100, false, 1, tail, 0, 1, 0xFF)};
  // One packet for each of the 40 streams lets the decoder see them all and finish before the list
  // runs out.
  for (uint16_t i = 0; i < 40; ++i) packets.push_back(Packet(0x200 + i, true));
  PsiRun r = RunPsi(packets);
  ASSERT_TRUE(r.table);
  EXPECT_EQ(r.table->GetPrograms()[0]->GetStreams().size(), 40u);
}

TEST(PsiDecoderTest, AbsentStreamIsPrunedAtTheLimit) {
  std::vector<std::vector<uint8_t>> packets = {
      SectionPacket(0, Pat({{1, 0x100}})),
      SectionPacket(0x100, Pmt(1, 0x101, {}, {{0x02, 0x101, {}}, {0x04, 0x102, {}}}))};
  // The padding packets all belong to 0x101, so the missing 0x102 alone keeps the decoder waiting.
  // The ten extra packets show whether it stops at its limit or reads on to the end.
  const size_t total = MpegTSPsiDecoder::kPacketLimit + 10;
  while (packets.size() < total) packets.push_back(Packet(0x101, false));
  PsiRun r = RunPsi(packets);
  ASSERT_TRUE(r.table);
  // The difference is what the decoder took from the list: the limit and one packet more. It then
  // gives up on 0x102 and removes it from the program instead of failing.
  EXPECT_EQ(total - r.left_after_activate, size_t(MpegTSPsiDecoder::kPacketLimit) + 1);
  ASSERT_EQ(r.table->GetPrograms()[0]->GetStreams().size(), 1u);
  EXPECT_EQ(r.table->GetPrograms()[0]->GetStreams()[0]->GetElementaryPid(), 0x101);
}

TEST(PsiDecoderTest, NoProgramInAShortStreamAndNoPatInALongOne) {
  PsiRun r = RunPsi({SectionPacket(0, Pat({{1, 0x100}})), Packet(0x101, true)});
  EXPECT_FALSE(r.table);
  // The program's PMT does not come, so the decoder read to the end without an error and without a
  // table. The two packets are still handed out below, starting with the PAT on PID 0.
  EXPECT_EQ(r.left_after_activate, 0u);
  MpegTSPacketUnitPtr first = r.psi->NextTypedUnit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetPID(), 0);
  ASSERT_TRUE(r.psi->NextTypedUnit());
  EXPECT_FALSE(r.psi->NextTypedUnit());

  // Without a PAT nothing completes: the decoder stops at its limit instead of queuing the
  // rest of the file, with an error of its own.
  std::vector<std::vector<uint8_t>> packets;
  const size_t total = MpegTSPsiDecoder::kPacketLimit + 1000;
  for (size_t i = 0; i < total; ++i) packets.push_back(Packet(0x101, false));
  boost::intrusive_ptr<PacketList> list = Packets(packets);
  MpegTSPsiDecoderPtr psi = MpegTSPsiDecoder::CreateInstance();
  psi->Connect(list);
  EXPECT_THROW(psi->SafeActivate(), qverror::InvalidStreamException);
  // Of kPacketLimit + 1000 packets more than 900 remain, so the decoder stopped less than 100
  // packets past its limit.
  EXPECT_GT(list->units.size(), 900u);
}

TEST(PsiDecoderTest, MalformedSectionsAreIgnored) {
  struct Case {
    const char* name;
    // The entry in these sections is program 1 with its PMT on PID 0x100, and a good PMT follows
    // in each run. A decoder that accepted the bad section would therefore build a table and fail
    // the check. The huge length, 0xFFF or 4095 bytes, asks for far more than the packet holds.
    std::vector<uint8_t> pat;
  } cases[] = {
      {"wrong table", Section(0x01, 1, 0, {0, 1, 0xE1, 0})},
      {"not current", Section(0x00, 1, 0, {0, 1, 0xE1, 0}, 0, 0, false)},
      {"huge length", {0x00, 0xBF, 0xFF, 0, 1, 0xC1, 0, 0}},
  };
  for (const Case& c : cases) {
    PsiRun r =
        RunPsi({SectionPacket(0, c.pat),
                SectionPacket(0x100, Pmt(1, 0x101, {}, {{0x02, 0x101, {}}})), Packet(0x101, true)});
    EXPECT_FALSE(r.table) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Program follower

// The section with its CRC_32 computed, as a muxer writes it.
std::vector<uint8_t> Crc(std::vector<uint8_t> s) {
  uint32_t crc = 0xFFFFFFFFu;
  // The sum runs over the section without its last four bytes, the highest bit of each byte first,
  // and then replaces the placeholder that Section put there. Changing a byte afterwards makes the
  // section a damaged one, so this has to be the last step in building it.
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    crc ^= uint32_t(s[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int k = 0; k < 4; ++k) s[s.size() - 4 + k] = uint8_t(crc >> (24 - 8 * k));
  return s;
}

// Parser, follower and splitter with a branch per PID, as the readers build them.
struct FollowGraph {
  MpegTSParserPtr parser;
  MpegTSProgramFollowerPtr follower;
  MpegTSPacketSplitterPtr splitter;
  std::vector<MpegTSPacketSplitterBranchPtr> branches;
  // Filler packets of an unchosen PID follow, for the parser's synchronisation.
  FollowGraph(std::vector<std::vector<uint8_t>> packets, const std::vector<uint16_t>& pids) {
    for (auto& f : Filler(20)) packets.push_back(f);
    parser = Parser(Join(packets));
    follower = MpegTSProgramFollower::CreateInstance();
    follower->Connect(parser);
    splitter = MpegTSPacketSplitter::CreateInstance();
    splitter->Connect(follower);
    for (uint16_t pid : pids) {
      branches.push_back(MpegTSPacketSplitterBranch::CreateInstance(pid));
      branches.back()->Connect(splitter);
    }
    // The parser is already active when Parser returns it, so the remaining stages follow from the
    // source down. The splitter and its branches have been connected before the first of them
    // starts.
    follower->SafeActivate();
    splitter->SafeActivate();
    for (auto& b : branches) b->SafeActivate();
  }
  // The first payload byte of every packet branch i hands out, and the PIDs they carry.
  std::string Marks(size_t i, std::vector<uint16_t>* pids = nullptr) {
    std::string marks;
    // Reads the branch to its end. The packets of the other branches are queued meanwhile, so the
    // branches can be drained one after the other. Packets without a payload would have offset 0
    // and give a mark from the header, so the tests use payload packets.
    while (MpegTSPacketUnitPtr u = branches[i]->NextTypedUnit()) {
      marks += char(u->GetBuffer()[u->GetPayloadOffset()]);
      if (pids) pids->push_back(u->GetPID());
    }
    return marks;
  }
};

// A recording across a programme boundary: the second part's PAT and PMT put the programme's
// pictures and sound on other PIDs; each branch keeps its stream, packets in order, and a
// changed table that is damaged or names another programme moves nothing.
TEST(ProgramFollowerTest, ChosenStreamsKeepTheirPidsAcrossAProgrammeBoundary) {
  const std::vector<uint8_t> first_pmt =
      Crc(Pmt(1, 0x100, {}, {{0x02, 0x100, {}}, {0x06, 0x101, kBssd}, {0x06, 0x102, kBssd}}));
  const auto part = [](const std::vector<uint8_t>& pat, uint16_t pmt_pid,
                       const std::vector<uint8_t>& pmt, uint16_t video, uint16_t sound, char tag) {
    std::vector<std::vector<uint8_t>> p = {SectionPacket(0, pat), SectionPacket(pmt_pid, pmt)};
    // Two rounds with the marks in sequence: tag 'a' gives the pictures "ab" and the sound "cd",
    // and tag 'A' gives "AB" and "CD". A mark thus shows both the stream and the part of the
    // recording that a packet came from.
    for (int i = 0; i < 2; ++i) {
      p.push_back(Packet(video, i == 0, 1, {uint8_t(tag + i)}));
      p.push_back(Packet(sound, i == 0, 1, {uint8_t(tag + 2 + i)}));
    }
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pat;
    uint16_t pmt_pid;
    std::vector<uint8_t> pmt;
    uint16_t video, sound;  // where the second part carries them
    // What the two branches should give over both parts. Capital letters are missing where the
    // second table must be ignored, because its packets then lie on PIDs that no branch has asked
    // for.
    const char *video_marks, *sound_marks;
    // The count goes up once for a table that moves the streams, even when both of them move. It
    // stays 0 when the chosen PIDs are still right, as in the case where just the order of the
    // sounds differs.
    int changes;
  } cases[] = {
      {"new PIDs, new programme and PMT PID", Crc(Pat({{2, 0x1100}})), 0x1100,
       Crc(Pmt(2, 0x200, {}, {{0x02, 0x200, {}}, {0x06, 0x201, kBssd}})), 0x200, 0x201, "abAB",
       "cdCD", 1},
      {"pictures and sound swap PIDs", Crc(Pat({{1, 0x1000}})), 0x1000,
       Crc(Pmt(1, 0x101, {}, {{0x02, 0x101, {}}, {0x06, 0x100, kBssd}})), 0x101, 0x100, "abAB",
       "cdCD", 1},
      {"the sound first in the PMT, MPEG-1 video", Crc(Pat({{1, 0x1000}})), 0x1000,
       Crc(Pmt(1, 0x300, {}, {{0x06, 0x301, kBssd}, {0x01, 0x300, {}}})), 0x300, 0x301, "abAB",
       "cdCD", 1},
      {"the same PIDs, the other sound listed first", Crc(Pat({{1, 0x1000}})), 0x1000,
       Crc(Pmt(1, 0x100, {}, {{0x02, 0x100, {}}, {0x06, 0x102, kBssd}, {0x06, 0x101, kBssd}})),
       0x100, 0x101, "abAB", "cdCD", 0},
      {"a damaged PMT", Crc(Pat({{1, 0x1000}})), 0x1000,
       Pmt(1, 0x200, {}, {{0x02, 0x200, {}}, {0x06, 0x201, kBssd}}), 0x200, 0x201, "ab", "cd", 0},
      {"a PMT of a programme the PAT does not list", Crc(Pat({{1, 0x1000}})), 0x1000,
       Crc(Pmt(3, 0x200, {}, {{0x02, 0x200, {}}, {0x06, 0x201, kBssd}})), 0x200, 0x201, "ab", "cd",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> packets =
        part(Crc(Pat({{1, 0x1000}})), 0x1000, first_pmt, 0x100, 0x101, 'a');
    for (auto& p : part(c.pat, c.pmt_pid, c.pmt, c.video, c.sound, 'A')) packets.push_back(p);
    // The branches ask for the PIDs of the first part and are not changed later. The second sound,
    // 0x102, is not chosen, so it must not take the place of 0x101 when a table lists it first.
    FollowGraph g(packets, {0x100, 0x101});
    std::vector<uint16_t> pids;
    EXPECT_EQ(g.Marks(0, &pids), c.video_marks);
    EXPECT_EQ(g.Marks(1), c.sound_marks);
    // Packets of the second part arrive under the PID the branch was made for, although the stream
    // carried them on another one. Without this the splitter would have no branch to give them to.
    for (uint16_t pid : pids) EXPECT_EQ(pid, 0x100);
    EXPECT_EQ(g.follower->GetChangeCount(), c.changes);
  }
}

// Positioned again (a seek) into either part, the packets of the chosen streams come before
// the next PMT says where they are: neither part's are lost, and the next PMT rules again.
TEST(ProgramFollowerTest, AfterRepositioningBothPartsPassUntilTheNextPmt) {
  const std::vector<uint8_t> pat = Crc(Pat({{1, 0x1000}}));
  std::vector<std::vector<uint8_t>> packets = {
      SectionPacket(0, pat),
      SectionPacket(0x1000, Crc(Pmt(1, 0x100, {}, {{0x02, 0x100, {}}}))),
      Packet(0x100, true, 1, {'a'}),
      SectionPacket(0, pat),
      SectionPacket(0x1000, Crc(Pmt(1, 0x200, {}, {{0x02, 0x200, {}}}))),
      Packet(0x200, true, 1, {'B'}),
      Packet(0x100, true, 1, {'x'}),  // no longer the programme's: left out
  };
  FollowGraph g(packets, {0x100});
  // 'B' came on 0x200 after the second PMT moved the stream there. 'x' on the old PID is dropped,
  // which shows that the move replaces the old PID instead of adding to it.
  EXPECT_EQ(g.Marks(0), "aB");
  // A second pass over the same packets as if sought to them, without their tables.
  std::vector<std::vector<uint8_t>> later = {Packet(0x100, true, 1, {'c'}),
                                             Packet(0x200, true, 1, {'D'})};
  for (auto& f : Filler(20)) later.push_back(f);
  // The new bytes are connected first and the parser is restarted on them before the follower and
  // the splitter, so that no stage starts on data left over from the first pass.
  g.parser->Connect(ChunkedSource(Join(later), 1000));
  g.parser->SafeInactivate();
  g.parser->SafeActivate();
  // The restart must not make the follower forget where the stream has been. With no PMT in the
  // new bytes, it accepts both known PIDs, 0x100 and 0x200, hence "cD" below.
  g.follower->SafeInactivate();
  g.follower->SafeActivate();
  g.splitter->SafeActivate();
  EXPECT_EQ(g.Marks(0), "cD");
}

TEST(DescriptorTest, LoopParsing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> loop;
    // How many descriptors come out before parsing stops. Tag 1 stops it even with more
    // descriptors behind, and so does one whose length goes past the end: 0x0A claims 9 bytes
    // where 1 is left. What was read before that is kept.
    size_t count;
  } cases[] = {
      {"registration and language", {0x05, 4, 'B', 'S', 'S', 'D', 0x0A, 4, 'e', 'n', 'g', 0}, 2},
      {"tag 1 ends the loop", {0x05, 4, 'A', 'C', '-', '3', 0x01, 0, 0x05, 0}, 1},
      {"unknown tag", {0x48, 3, 1, 2, 3}, 1},
      {"runs past the loop", {0x48, 3, 1, 2, 3, 0x0A, 9, 'e'}, 1},
      {"length byte missing", {0x48, 0, 0x0A}, 1},
  };
  for (const Case& c : cases) {
    DescriptorList list;
    ParseDescriptors(c.loop.data(), c.loop.data() + c.loop.size(), list);
    EXPECT_EQ(list.size(), c.count) << c.name;
  }
  DescriptorList list;
  const std::vector<uint8_t> a = cases[0].loop;
  ParseDescriptors(a.data(), a.data() + a.size(), list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(dynamic_cast<RegistrationDescriptor&>(*list[0]).GetFormatIdentifier(), 0x42535344u);
  auto& lang = dynamic_cast<ISO639LanguageDescriptor&>(*list[1]);
  ASSERT_EQ(lang.entries.size(), 1u);
  EXPECT_STREQ(lang.entries[0].ISO_639_language_code, "eng");

  // The largest length a descriptor can state: 255 data bytes and the 2-byte header make 257. The
  // small one at offset 257 is found only if the length is taken as unsigned and the header is
  // added to it.
  std::vector<uint8_t> big = {0x48, 255};
  big.resize(257 + 2, 0x42);
  big[257] = 0x0B;
  big[258] = 0;
  list.clear();
  ParseDescriptors(big.data(), big.data() + big.size(), list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->GetSize(), 257u);
  EXPECT_TRUE(dynamic_cast<SystemClockDescriptor*>(list[1].get()));

  // With the MPEG-1 flag set the descriptor ends after one data byte, so the profile has to be
  // reported as 0 and not read from beyond the vector.
  const std::vector<uint8_t> video1 = {0x02, 1, 0xA4 | 0x04};  // MPEG_1_only_flag set
  // 0x2A is 0010 1010 in binary: the four bits after the first are 5, the frame rate code, and the
  // MPEG-1 flag is clear, so two more bytes follow. 0x48 is the profile, and the top bits of 0x5F,
  // 010, give chroma format 1 and extension flag 0.
  const std::vector<uint8_t> video2 = {0x02, 3, 0x2A, 0x48, 0x5F};
  VideoStreamDescriptor v1(video1.data()), v2(video2.data());
  EXPECT_EQ(v1.MPEG_1_only_flag, 1);
  EXPECT_EQ(v1.profile_and_level_indication, 0);
  EXPECT_EQ(v2.frame_rate_code, 5);
  EXPECT_EQ(v2.profile_and_level_indication, 0x48);
  EXPECT_EQ(v2.chroma_format, 1);
  EXPECT_EQ(v2.frame_rate_extension_flag, 0);
  // An entry takes 4 bytes, three letters and a type. Eight bytes hold two entries; of 6 bytes the
  // incomplete second entry is left out, and 3 bytes hold none.
  for (auto [length, entries] : {std::pair<int, size_t>{8, 2}, {6, 1}, {3, 0}}) {
    std::vector<uint8_t> d = {0x0A, static_cast<uint8_t>(length)};
    d.resize(2 + length, 'x');
    EXPECT_EQ(ISO639LanguageDescriptor(d.data()).entries.size(), entries) << length;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

// Packets of a list; pull number throw_at (1-based) fails once without consuming a packet.
class FailingList : public PacketList {
 public:
  int pulls = 0, throw_at = 0;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    u.reset();
    // The throw comes before the list is touched, and the count has gone up, so the next pull
    // returns the packet this one would have given. The count is at least 1 here, so throw_at 0
    // means no failure.
    if (++pulls == throw_at) throw std::runtime_error("upstream failed");
    PacketList::NextUnit(u);
  }
};

TEST(TSPacketSplitterTest, UpstreamRunsKeepOrderEndsAndErrors) {
  // Whether the splitter reads its upstream directly or through the PSI decoder, a branch sees
  // its packets in order, an upstream failure at the pull where it happened, and the end.
  struct Case {
    const char* name;
    bool through_psi;
    int throw_at;  // counted from the first pull after activation
  } cases[] = {
      {"direct, no failure", false, 0},    {"direct, failure early", false, 3},
      {"direct, failure late", false, 70}, {"psi, no failure", true, 0},
      {"psi, failure early", true, 2},     {"psi, failure late", true, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> packets = {
        SectionPacket(0, Pat({{1, 0x40}})),
        SectionPacket(0x40, Pmt(1, 0x100, {}, {{0x02, 0x100, {}}, {0x04, 0x101, {}}}))};
    for (int i = 0; i < 50; ++i) {
      packets.push_back(Packet(0x100, i == 0, 1, {uint8_t(i)}));
      packets.push_back(Packet(0x101, i == 0, 1, {uint8_t(i)}));
      packets.push_back(Packet(0x1FFF, false));
    }
    boost::intrusive_ptr<FailingList> list = new FailingList();
    list->units = Packets(packets)->units;
    list->SafeActivate();
    MpegTSPsiDecoderPtr psi;
    MpegTSPacketSplitterPtr splitter = MpegTSPacketSplitter::CreateInstance();
    // The decoder reads packets while it is activated and gives them out again afterwards. The
    // splitter therefore gets its first packets from the decoder's store, and a failure of the
    // list has to wait until those are used up.
    if (c.through_psi) {
      psi = MpegTSPsiDecoder::CreateInstance();
      psi->Connect(list);
      psi->SafeActivate();
      splitter->Connect(psi);
    } else {
      splitter->Connect(list);
    }
    MpegTSPacketSplitterBranchPtr video = MpegTSPacketSplitterBranch::CreateInstance(0x100);
    MpegTSPacketSplitterBranchPtr audio = MpegTSPacketSplitterBranch::CreateInstance(0x101);
    video->Connect(splitter);
    audio->Connect(splitter);
    splitter->SafeActivate();
    video->SafeActivate();
    audio->SafeActivate();
    // The failure is placed relative to the pulls made so far. In the PSI cases activation has
    // already used some, and an absolute number could hit the set-up instead of the reading under
    // test.
    list->throw_at = c.throw_at ? list->pulls + c.throw_at : 0;
    int next = 0, failures = 0;
    // A full run takes 50 packets, at most one failure and the end, 52 pulls. The bound keeps the
    // test from hanging if the end does not come.
    for (int guard = 0; guard < 200; ++guard) {
      MpegTSPacketUnitPtr u;
      try {
        u = video->NextTypedUnit();
      } catch (const std::runtime_error&) {
        ++failures;
        // After the failure the same branch is pulled again and next stays as it was, so the order
        // check fails if the error cost a packet.
        continue;
      }
      if (!u) break;
      EXPECT_EQ(u->GetBuffer()[4], next) << "video packet out of order";
      ++next;
    }
    EXPECT_EQ(next, 50);
    EXPECT_EQ(failures, c.throw_at ? 1 : 0);
    // Every audio packet read on the way stays queued, followed by one end marker.
    boost::shared_ptr<qvstream::SplitterBufferStatus> status;
    splitter->GetCurrentBufferStatus(status, 0x101);
    EXPECT_EQ(status->queued_units, 51);
    for (int i = 0; i < 50; ++i) {
      MpegTSPacketUnitPtr u = audio->NextTypedUnit();
      ASSERT_TRUE(u);
      EXPECT_EQ(u->GetBuffer()[4], i);
    }
    EXPECT_FALSE(audio->NextTypedUnit());
  }
}

namespace {

// Forwards its upstream's packets one pull at a time: what a consumer of single pulls sees.
class OneByOne : public MpegTSPacketSource {
 public:
  explicit OneByOne(MpegTSPacketSourcePtr source) : source_(std::move(source)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Activation is not passed on to source_, so whoever wraps an element has to activate that
  // element as well.
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    u = source_->NextTypedUnit();
  }

 private:
  MpegTSPacketSourcePtr source_;
};

struct PesEvent {
  uint16_t pid;
  std::vector<uint8_t> bytes;  // empty: the end; "!": a failure
  // Equality covers the PID and the bytes, so comparing two lists of events checks the data, the
  // turn on which each unit came, and where the failure and the ends fell.
  bool operator==(const PesEvent&) const = default;
};

// Pulls the two PES outputs (PIDs 0x100 and 0x101) in the order pick(turn) names until both
// end or max_turns pass; a failure of a pull is an event of its own.
template <class Pick>
std::vector<PesEvent> PullBoth(const std::vector<MpegTStoPESPtr>& pes, int max_turns, Pick pick) {
  std::vector<PesEvent> seen;
  bool ended[2] = {false, false};
  for (int turn = 0; turn < max_turns && !(ended[0] && ended[1]); ++turn) {
    // Once one output has ended, the other is pulled whatever pick says, so no turns go to a
    // finished one. A failure does not count as an end, and that output is pulled again.
    const int which = ended[0] ? 1 : ended[1] ? 0 : pick(turn);
    PesEvent event{static_cast<uint16_t>(0x100 + which), {}};
    try {
      MpegPacketUnitPtr u = pes[which]->NextTypedUnit();
      if (u)
        event.bytes.assign(u->GetBuffer(), u->GetBuffer() + u->GetSize());
      else
        ended[which] = true;
    } catch (const std::runtime_error&) {
      event.bytes = {'!'};
    }
    seen.push_back(std::move(event));
  }
  // Running out of turns counts as a test failure here; otherwise two runs that both got stuck
  // could still compare as equal.
  EXPECT_TRUE(ended[0] && ended[1]);
  return seen;
}

}  // namespace

TEST(TStoPESTest, BranchRunsGiveWhatSinglePullsGive) {
  // PES reassembly reads its splitter branch in runs. Against the same chain pulled one packet
  // at a time, every PES packet, the failure of the upstream and the ends come in the same
  // order, whatever the interleaving of the PIDs and the order the consumer pulls them in.
  std::vector<std::vector<uint8_t>> packets;
  uint8_t serial = 0;
  for (int i = 0; i < 400; ++i) {
    // Video: a PES packet every 9 packets; audio: runs of 1 to 3 packets, every 5th start
    // without payload; nulls and an unregistered PID in between.
    packets.push_back(Packet(0x100, i % 9 == 0, 1, {serial++}));
    if (i % 4 == 0) packets.push_back(Packet(0x1FFF, false));
    // The remainder of i by 3 sets the run length: 1 packet for 0, none for 1, 3 packets for 2. At
    // i = 0, 15, 30 and so on the single packet holds just an adaptation field, which gives a unit
    // without bytes between full ones.
    if (i % 3 != 1)
      for (int k = 0; k < 1 + i % 3; ++k)
        packets.push_back(Packet(0x101, k == 0, (k == 0 && i % 15 == 0) ? 2 : 1, {serial++}, 183));
    if (i % 7 == 0) packets.push_back(Packet(0x300, true, 1, {serial++}));
  }
  struct Case {
    const char* name;
    int throw_at;     // pull of the upstream that fails once, 0 none
    int video_share;  // the consumer pulls video this many times per audio pull
  } cases[] = {
      {"alternating", 0, 1},
      {"mostly video", 0, 5},
      {"failure early", 2, 1},
      {"failure in the middle", 30, 3},
      {"failure late, mostly video", 200, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 is the chain read in runs, index 1 the same chain with an adapter that passes on
    // single packets. A new list and new elements are built for each, because reading uses them
    // up.
    std::vector<PesEvent> seen[2];
    for (int single = 0; single < 2; ++single) {
      boost::intrusive_ptr<FailingList> list = new FailingList();
      list->units = Packets(packets)->units;
      list->SafeActivate();
      MpegTSPacketSplitterPtr splitter = MpegTSPacketSplitter::CreateInstance();
      splitter->Connect(list);
      std::vector<MpegTStoPESPtr> pes;
      std::vector<qvstream::ElementPtr> keep;
      for (uint16_t pid : {0x100, 0x101}) {
        MpegTSPacketSplitterBranchPtr branch = MpegTSPacketSplitterBranch::CreateInstance(pid);
        branch->Connect(splitter);
        keep.push_back(branch);
        pes.push_back(MpegTStoPES::CreateInstance());
        if (single) {
          boost::intrusive_ptr<OneByOne> one = new OneByOne(branch);
          keep.push_back(one);
          pes.back()->Connect(one);
        } else {
          pes.back()->Connect(branch);
        }
      }
      splitter->SafeActivate();
      for (auto& e : keep) e->SafeActivate();
      // The failure is armed before the PES elements are activated, so that anything they pull
      // while starting counts towards it in both modes.
      list->throw_at = c.throw_at ? list->pulls + c.throw_at : 0;
      for (auto& p : pes) p->SafeActivate();
      // With a share of 5, turn 0 goes to audio, turns 1 to 5 to video and turn 6 to audio again.
      // The uneven order makes one PID's queue grow while the other is being read.
      seen[single] =
          PullBoth(pes, 2000, [&](int turn) { return turn % (c.video_share + 1) != 0 ? 0 : 1; });
    }
    EXPECT_TRUE(seen[0] == seen[1])
        << seen[0].size() << " events in runs, " << seen[1].size() << " one by one";
    size_t failures = 0, units = 0;
    for (const PesEvent& e : seen[0]) {
      failures += e.bytes.size() == 1 && e.bytes[0] == '!';
      units += e.bytes.size() > 1;
    }
    EXPECT_EQ(failures, c.throw_at ? 1u : 0u);
    // The input has 45 video starts and 240 audio starts with a payload, 285 in all. The lower
    // bound makes sure that the two lists did not match just because both broke off early.
    EXPECT_GT(units, 150u);
  }
}

namespace {

// Bytes in chunks; the pull that would be pull number throw_at fails once, reading nothing.
class FailingBytes : public tv3test::BytesSource {
 public:
  FailingBytes(std::vector<uint8_t> bytes, size_t chunk) : BytesSource(std::move(bytes), chunk) {}
  int throw_at = 0;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    u.reset();
    // The base class has not seen this pull, so its count does not move when the pull fails.
    // Without clearing throw_at first, each retry would have the same number and fail again.
    if (throw_at && pulls + 1 == throw_at) {
      throw_at = 0;
      throw std::runtime_error("read failed");
    }
    BytesSource::NextUnit(u);
  }
};

}  // namespace

TEST(TStoPESTest, WholeChainInRunsGivesWhatSinglePullsGive) {
  // Parser, PSI decoder, splitter and PES reassembly each read their upstream in runs. The same
  // chain with every stage pulled one packet at a time gives the same PES packets, the same
  // failure of the file at the same place, and the same ends.
  std::vector<std::vector<uint8_t>> packets = {
      SectionPacket(0, Pat({{1, 0x40}})),
      SectionPacket(0x40, Pmt(1, 0x100, {}, {{0x02, 0x100, {}}, {0x04, 0x101, {}}}))};
  uint8_t serial = 0;
  for (int i = 0; i < 400; ++i) {
    packets.push_back(Packet(0x100, i % 7 == 0, 1, {serial++}));
    if (i % 2 == 0) packets.push_back(Packet(0x101, i % 6 == 0, 1, {serial++}, 100));
    if (i % 5 == 0) packets.push_back(Packet(0x1FFF, false));
  }
  // The 2 tables, 400 video, 200 audio and 80 null packets make 682 packets or 128216 bytes. In
  // chunks of 1000 that is 129 reads, so the latest failure tried below still falls inside the
  // stream.
  const std::vector<uint8_t> bytes = Join(packets);
  for (int throw_at : {0, 1, 3, 40, 80}) {
    SCOPED_TRACE(throw_at);
    std::vector<PesEvent> seen[2];
    for (int single = 0; single < 2; ++single) {
      boost::intrusive_ptr<FailingBytes> file = new FailingBytes(bytes, 1000);
      file->SafeActivate();
      std::vector<qvstream::ElementPtr> keep;
      // In single mode each stage reads its upstream through an adapter that pulls once per call.
      auto link = [&](MpegTSPacketSourcePtr up) -> MpegTSPacketSourcePtr {
        // In run mode the stage is connected to its upstream directly. In single mode the adapter
        // is also put in keep, so that the loops below can activate it.
        if (!single) return up;
        boost::intrusive_ptr<OneByOne> one = new OneByOne(up);
        keep.push_back(one);
        return one;
      };
      MpegTSParserPtr parser = MpegTSParser::CreateInstance();
      parser->Connect(file);
      parser->SafeActivate();
      MpegTSPsiDecoderPtr psi = MpegTSPsiDecoder::CreateInstance();
      psi->Connect(link(parser));
      // The PSI decoder reads the stream during its own activation, so the adapter in front of it
      // has to be active by now. The adapters added further down are activated by the second loop.
      for (auto& e : keep) e->SafeActivate();
      psi->SafeActivate();
      MpegTSPacketSplitterPtr splitter = MpegTSPacketSplitter::CreateInstance();
      splitter->Connect(link(psi));
      std::vector<MpegTSPacketSplitterBranchPtr> branches;
      std::vector<MpegTStoPESPtr> pes;
      for (uint16_t pid : {0x100, 0x101}) {
        branches.push_back(MpegTSPacketSplitterBranch::CreateInstance(pid));
        branches.back()->Connect(splitter);
        pes.push_back(MpegTStoPES::CreateInstance());
        pes.back()->Connect(link(branches.back()));
      }
      splitter->SafeActivate();
      for (auto& b : branches) b->SafeActivate();
      for (auto& e : keep) e->SafeActivate();
      // Set after the decoder has done its reading, so that the failure comes during the pulls
      // that are compared. The count is taken per mode, since the two modes need not have read
      // equally far by this point.
      file->throw_at = throw_at ? file->pulls + throw_at : 0;
      for (auto& p : pes) p->SafeActivate();
      // Two video pulls, then one audio pull, repeated.
      seen[single] = PullBoth(pes, 3000, [](int turn) { return turn % 3 == 2 ? 1 : 0; });
    }
    EXPECT_TRUE(seen[0] == seen[1])
        << seen[0].size() << " events in runs, " << seen[1].size() << " one by one";
    size_t failures = 0;
    for (const PesEvent& e : seen[0]) failures += e.bytes.size() == 1 && e.bytes[0] == '!';
    EXPECT_EQ(failures, throw_at ? 1u : 0u);
    // The input has 58 video and 67 audio starts. With the two ends that is 127 events, and a
    // failure adds one more, so a list of 100 or fewer would mean that units were lost in both
    // modes.
    EXPECT_GT(seen[0].size(), 100u);
  }
}
