// Program-stream parser, pack to packet, program analyser, stream analyser and the PES
// packet splitter on hand-made streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "qverror/exceptions.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/program_stream.h"
#include "qvutil/exception.h"
#include "test_helpers.h"

using namespace qvmpeg;
using qvmpegtest::Append;
using qvmpegtest::ChunkedSource;
using qvmpegtest::PackHeader2;
using qvmpegtest::Pes2;

namespace {

// Builds an MPEG-2 system header with one three-byte buffer entry per tuple of stream id, scale
// bit and bound. Two entries give 12 + 2 * 3 = 18 bytes, the size the offset checks rely on.
std::vector<uint8_t> SystemHeader(const std::vector<std::tuple<uint8_t, int, int>>& entries) {
  std::vector<uint8_t> h = {0, 0, 1, 0xBB, 0, 0, 0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF};
  for (auto [id, scale, bound] : entries) {
    h.push_back(id);
    // Two marker bits, the scale bit, then the top 5 of the 13 bound bits. The bound must stay
    // below 8192, or its high bits run into the scale. Scale 1 with bound 232 gives the bytes 0xE0
    // 0xE8.
    h.push_back(static_cast<uint8_t>(0xC0 | (scale << 5) | (bound >> 8)));
    h.push_back(static_cast<uint8_t>(bound));
  }
  // The length field counts only what follows it, so the start code and the field itself (6 bytes)
  // are left out. It can be filled in only once the entries are there; 18 bytes in all give 12.
  const size_t len = h.size() - 6;
  h[4] = static_cast<uint8_t>(len >> 8);
  h[5] = static_cast<uint8_t>(len);
  return h;
}

const std::vector<uint8_t> kEnd = {0, 0, 1, 0xB9};

// One pack to be written by Stream. The clock is in 90 kHz units, while GetSCR answers in 27 MHz
// units, hence the factor 300 in the checks.
struct Pack {
  int64_t scr;
  std::vector<std::vector<uint8_t>> packets;
  bool system_header = false;
};

// Builds a stream and notes where each pack starts.
std::vector<uint8_t> Stream(const std::vector<Pack>& packs, std::vector<size_t>* starts = nullptr) {
  std::vector<uint8_t> s;
  for (const Pack& p : packs) {
    if (starts) starts->push_back(s.size());
    Append(s, PackHeader2(p.scr));
    // Video gets scale 1 and bound 232, audio scale 0 and bound 32. The system header must come
    // straight after the pack header and before the packets.
    if (p.system_header) Append(s, SystemHeader({{0xE0, 1, 232}, {0xC0, 0, 32}}));
    for (const auto& pes : p.packets) Append(s, pes);
  }
  return s;
}

// Returns a parser that is already active. Activation reads far enough to know the MPEG version
// and the buffer bounds, so tests may ask for both before pulling a pack. A small chunk makes
// headers and packets straddle input units.
MpegProgramParserPtr Parser(const std::vector<uint8_t>& bytes, size_t chunk = 100000) {
  MpegProgramParserPtr p = MpegProgramParser::CreateInstance();
  p->Connect(ChunkedSource(bytes, chunk));
  p->SafeActivate();
  return p;
}

// Pulls until the parser returns null, its end mark. All packs are held at the same time, so a
// pack's bytes have to stay valid after later ones are parsed.
std::vector<MpegPackUnitPtr> AllPacks(const MpegProgramParserPtr& parser) {
  std::vector<MpegPackUnitPtr> packs;
  while (MpegPackUnitPtr u = parser->NextTypedUnit()) packs.push_back(u);
  return packs;
}

TEST(ProgramParserTest, PacksOffsetsJunkAndTheLastPack) {
  const std::vector<uint8_t> video = Pes2(0xE0, std::vector<uint8_t>(300, 0x11), 9000);
  const std::vector<uint8_t> audio = Pes2(0xC0, std::vector<uint8_t>(50, 0x22), 9100);
  std::vector<size_t> starts;
  const std::vector<uint8_t> body =
      Stream({{90, {video, audio}, true}, {180, {}}, {270, {audio}}, {360, {video}}}, &starts);
  // Each case wraps the same four packs differently, and the checks below hold for all of them.
  // Units of 7 bytes are shorter than the 14-byte pack header, so no header arrives in one piece.
  struct Case {
    const char* name;
    size_t junk;
    bool end_code;
    size_t chunk;
  } cases[] = {{"plain", 0, true, 100000},
               {"junk first", 17, true, 100000},
               {"no end code", 0, false, 100000},
               {"small units", 5, false, 7},
               {"packet split across units", 0, true, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.junk, 0x00);
    Append(bytes, body);
    if (c.end_code) Append(bytes, kEnd);
    MpegProgramParserPtr parser = Parser(bytes, c.chunk);
    EXPECT_TRUE(parser->IsMpeg2());
    ASSERT_EQ(parser->GetBufferBounds().size(), 2u);
    EXPECT_EQ(parser->GetBufferBounds()[0].stream_id, 0xE0);
    // Scale 1 counts in units of 1024 bytes: 232 * 1024 = 237568. Scale 0 counts in units of 128:
    // 32 * 128 = 4096.
    EXPECT_EQ(parser->GetBufferBounds()[0].size_bound, 237568);
    EXPECT_EQ(parser->GetBufferBounds()[1].size_bound, 4096);
    const std::vector<MpegPackUnitPtr> packs = AllPacks(parser);
    // The empty pack at SCR 180 is never delivered; the last one is, end code or not.
    ASSERT_EQ(packs.size(), 3u);
    EXPECT_EQ(packs[0]->GetSCR(), 90 * 300);
    // Offsets count from the pack's own start code, not from the start of the stream, so leading
    // junk does not change them. The MPEG-2 pack header takes 14 bytes and the system header 18.
    EXPECT_EQ(packs[0]->GetSystemHeaderOffset(), 14);
    ASSERT_EQ(packs[0]->GetPacketCount(), 2);
    EXPECT_EQ(packs[0]->GetPacketOffset(0), 14 + 18);
    EXPECT_EQ(packs[0]->GetPacketOffset(1), 14 + 18 + static_cast<int32_t>(video.size()));
    EXPECT_EQ(packs[0]->GetBuffer()[3], 0xBA);
    EXPECT_EQ(packs[1]->GetSCR(), 270 * 300);
    // Zero stands for no system header. It cannot be mistaken for a real offset, because the pack
    // header is always at 0.
    EXPECT_EQ(packs[1]->GetSystemHeaderOffset(), 0);
    EXPECT_EQ(packs[1]->GetPacketOffset(0), 14);
    // An end code that follows the last packet is kept as part of that pack and adds its 4 bytes
    // to the size.
    EXPECT_EQ(packs[2]->GetSize(), 14 + video.size() + (c.end_code ? 4 : 0));
  }
}

// The first pack has a header but no packets, so it must vanish even though end codes follow it.
// Units of 9 bytes split the headers as well.
TEST(ProgramParserTest, EndCodesOutsidePacksAndSecondSystemHeader) {
  const std::vector<uint8_t> audio = Pes2(0xC0, {1, 2, 3}, 10);
  std::vector<uint8_t> bytes = PackHeader2(1);
  Append(bytes, kEnd);  // end code straight after a pack header
  Append(bytes, kEnd);
  Append(bytes, PackHeader2(2));
  Append(bytes, SystemHeader({{0xC0, 0, 10}}));
  Append(bytes, audio);
  Append(bytes, PackHeader2(3));
  Append(bytes, SystemHeader({{0xC0, 1, 99}, {0xE0, 1, 1}}));
  Append(bytes, audio);
  Append(bytes, kEnd);
  MpegProgramParserPtr parser = Parser(bytes, 9);
  ASSERT_EQ(parser->GetBufferBounds().size(), 1u);
  // The bounds come from the first system header, 10 * 128 = 1280. The one in the next pack, with
  // other values and one more stream, must not show here.
  EXPECT_EQ(parser->GetBufferBounds()[0].size_bound, 1280);
  const std::vector<MpegPackUnitPtr> packs = AllPacks(parser);
  ASSERT_EQ(packs.size(), 2u);
  // The clock values 2 and 3 times 300; the pack with clock 1 is the one dropped.
  EXPECT_EQ(packs[0]->GetSCR(), 600);
  EXPECT_EQ(packs[1]->GetSCR(), 900);
  EXPECT_EQ(packs[1]->GetBuffer()[packs[1]->GetSize() - 1], 0xB9);
}

TEST(ProgramParserTest, ActivationErrors) {
  MpegProgramParserPtr unconnected = MpegProgramParser::CreateInstance();
  EXPECT_THROW(unconnected->SafeActivate(), std::logic_error);
  MpegProgramParserPtr empty = MpegProgramParser::CreateInstance();
  // 5000 zero bytes hold no pack header, so activation searches to the end of the input and then
  // reports the stream as too short.
  empty->Connect(ChunkedSource(std::vector<uint8_t>(5000, 0x00), 1000));
  EXPECT_THROW(empty->SafeActivate(), qverror::StreamTooShortException);
  MpegPackToPacketPtr p2p = MpegPackToPacket::CreateInstance();
  EXPECT_THROW(p2p->SafeActivate(), std::logic_error);
}

TEST(ProgramParserTest, Mpeg1Packs) {
  // MPEG-1 pack header: '0010' SCR, mux rate; MPEG-1 packet header with PTS.
  std::vector<uint8_t> bytes = {0, 0, 1, 0xBA};
  // The 4-bit prefix 2 marks an MPEG-1 clock field. With the 4-byte start code and the 3 mux rate
  // bytes the pack header comes to 12 bytes, not 14.
  qvmpegtest::PutTime(bytes, 2, 4500);
  Append(bytes, {0x80, 0x1B, 0x83});
  // The two bytes before the time are the MPEG-1 buffer size field, known by its leading bits 01.
  // The length bytes stay zero until the packet is complete.
  std::vector<uint8_t> pes = {0, 0, 1, 0xC0, 0, 0, 0x40, 0x20};
  qvmpegtest::PutTime(pes, 2, 9000);
  Append(pes, {7, 7, 7});
  // 16 bytes in all less the first 6 give a length of 10. Only the low byte is written, which is
  // enough for a packet this short.
  pes[5] = static_cast<uint8_t>(pes.size() - 6);
  Append(bytes, pes);
  Append(bytes, kEnd);
  MpegProgramParserPtr parser = Parser(bytes);
  EXPECT_FALSE(parser->IsMpeg2());
  MpegPackToPacketPtr p2p = MpegPackToPacket::CreateInstance();
  p2p->Connect(parser);
  p2p->SafeActivate();
  MpegPacketUnitPtr u = p2p->NextTypedUnit();
  ASSERT_TRUE(u);
  // 6 bytes of start code and length, 2 of buffer size and 5 of PTS.
  EXPECT_EQ(u->GetHeaderLength(), 13);
  EXPECT_EQ(u->GetPTS(), 9000 * 300);
  EXPECT_FALSE(p2p->NextTypedUnit());
  // Asking again after the end must give null again, not fail or start over.
  EXPECT_FALSE(p2p->NextTypedUnit());
}

// A stream whose open pack is followed by megabytes without a start code is cut after its
// last whole packet rather than held whole.
TEST(ProgramParserTest, RunawayPackIsCut) {
  std::vector<uint8_t> bytes = PackHeader2(5);
  Append(bytes, Pes2(0xE0, {1, 2, 3}));
  // 0x33 can never form a start code, since that needs two zero bytes. The filler goes 1 MiB past
  // the limit, so the parser has to cut before it meets the next pack header.
  bytes.resize(bytes.size() + MpegProgramParser::kMaxPackBytes + (1 << 20), 0x33);
  Append(bytes, PackHeader2(6));
  Append(bytes, Pes2(0xC0, {4}));
  const std::vector<MpegPackUnitPtr> packs = AllPacks(Parser(bytes, 0x40000));
  ASSERT_EQ(packs.size(), 2u);
  // The 14-byte pack header and one 12-byte packet; none of the filler is delivered.
  EXPECT_EQ(packs[0]->GetSize(), 14u + 12u);
  EXPECT_EQ(packs[1]->GetSCR(), 6 * 300);
}

TEST(PackToPacketTest, PacketsPointIntoTheirPack) {
  const std::vector<uint8_t> bytes =
      Stream({{10, {Pes2(0xE0, {1}), Pes2(0xBD, {0x80, 1, 0, 1, 9}), Pes2(0xBE, {0xFF, 0xFF})}}});
  MpegProgramParserPtr parser = Parser(bytes);
  MpegPackToPacketPtr p2p = MpegPackToPacket::CreateInstance();
  p2p->Connect(parser);
  p2p->SafeActivate();
  std::vector<MpegPacketUnitPtr> units;
  while (MpegPacketUnitPtr u = p2p->NextTypedUnit()) units.push_back(u);
  ASSERT_EQ(units.size(), 3u);
  // The index and the owning pack are reached through the implementation class, so the interface
  // pointer has to be cast down first.
  auto* first = dynamic_cast<detail::MpegPacketUnit*>(units[0].get());
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) {
    auto* d = dynamic_cast<detail::MpegPacketUnit*>(units[i].get());
    EXPECT_EQ(d->GetIndex(), i);
    // Compares addresses, not contents: a packet unit is a view into its pack's buffer, and a copy
    // with equal bytes would fail here.
    EXPECT_EQ(d->GetBuffer(), d->GetPack()->GetBuffer() + d->GetPack()->GetPacketOffset(i));
  }
  // In private stream 1 (0xBD) the first payload byte tells the substreams apart, so it becomes
  // the last part of the CID.
  EXPECT_EQ(units[1]->GetCID(), CID(0, 0xBD, 0x80));
  // A padding packet has no optional header, only the start code, stream id and length.
  EXPECT_EQ(units[2]->GetHeaderLength(), 6);
}

// ---------------------------------------------------------------------------------------

MpegProgramAnalyzerPtr Analyse(const std::vector<uint8_t>& bytes, int64_t duration = 0) {
  MpegProgramAnalyzerPtr a = MpegProgramAnalyzer::CreateInstance();
  a->Connect(Parser(bytes));
  // The duration counts 27 MHz ticks and has to be set before activation, which does the analysis.
  // Zero leaves the analyser's default in place.
  if (duration) a->SetDuration(duration);
  a->SafeActivate();
  return a;
}

// The stream list must follow the order of first appearance and leave out navigation and padding
// packets. Looking ahead must not cost the consumer a single pack.
TEST(ProgramAnalyzerTest, WindowJumpsAndReplay) {
  const auto v = Pes2(0xE0, {1}), a = Pes2(0xC0, {2}), ac3 = Pes2(0xBD, {0x80, 1, 0, 1});
  // Written by hand because stream 0xBF carries its payload right after the length field, without
  // the optional PES header.
  const auto nav = std::vector<uint8_t>{0, 0, 1, 0xBF, 0, 2, 0x00, 0};
  const auto pad = Pes2(0xBE, {0xFF});
  // 135000 ticks of 90 kHz are 1.5 s, past the default window but inside one of 54000000 /
  // 27000000 = 2 s. The last two cases break the clock. Going from 0 to 500000 would be 5.6 s, yet
  // the audio is still expected, so a jump like that must not count as time elapsed.
  struct Case {
    const char* name;
    std::vector<Pack> packs;
    int64_t duration;
    std::vector<CID> want;
  } cases[] = {
      {"three kinds in order",
       {{0, {v, nav, pad}}, {9000, {ac3, a}}, {18000, {v}}},
       0,
       {CID(0, 0xE0), CID(0, 0xBD, 0x80), CID(0, 0xC0)}},
      {"audio after 1.5 s", {{0, {v}}, {60000, {v}}, {135000, {a}}}, 0, {CID(0, 0xE0)}},
      {"audio after 1.5 s, 2 s window",
       {{0, {v}}, {60000, {v}}, {135000, {a}}},
       54000000,
       {CID(0, 0xE0), CID(0, 0xC0)}},
      {"clock goes back",
       {{0, {v}}, {80000, {v}}, {1000, {v}}, {85000, {a}}},
       0,
       {CID(0, 0xE0), CID(0, 0xC0)}},
      {"forward jump", {{0, {v}}, {500000, {a}}}, 0, {CID(0, 0xE0), CID(0, 0xC0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Stream(c.packs);
    MpegProgramAnalyzerPtr an = Analyse(bytes, c.duration);
    EXPECT_EQ(an->GetStreams(), c.want);
    size_t n = 0;
    while (MpegPackUnitPtr p = an->NextTypedUnit()) {
      // The packs read during analysis are handed out again first, in stream order, and then the
      // rest follows from the parser without a gap or a repeat.
      EXPECT_EQ(p->GetSCR(), c.packs[n].scr * 300);
      ++n;
    }
    EXPECT_EQ(n, c.packs.size());
  }
}

// With every pack at clock 0 the time window never fills, so only the byte limit can end the
// analysis.
TEST(ProgramAnalyzerTest, StuckClockDoesNotQueueTheWholeStream) {
  std::vector<Pack> packs;
  const auto big = Pes2(0xE0, std::vector<uint8_t>(60000, 0x10));
  // Enough packs of 60000 payload bytes to pass the limit, plus 50 more. Those 3000000 bytes leave
  // a clear gap between stopping at the limit and reading to the end.
  const int64_t count = MpegProgramAnalyzer::kMaxAnalysisBytes / 60000 + 50;
  for (int64_t i = 0; i < count; ++i) packs.push_back({0, {big}});
  const std::vector<uint8_t> bytes = Stream(packs);
  auto source = ChunkedSource(bytes, 1 << 20);
  MpegProgramParserPtr parser = MpegProgramParser::CreateInstance();
  parser->Connect(source);
  parser->SafeActivate();
  MpegProgramAnalyzerPtr an = MpegProgramAnalyzer::CreateInstance();
  an->Connect(parser);
  an->SafeActivate();
  EXPECT_EQ(an->GetStreams().size(), 1u);
  // The limit expressed in source units of 1 MiB, with two more allowed for rounding and for the
  // unit in which the limit is crossed.
  const int64_t limit_units = MpegProgramAnalyzer::kMaxAnalysisBytes / (1 << 20) + 2;
  EXPECT_LE(source->pulls, limit_units);  // stopped at the byte limit, not at the end
  EXPECT_LT(source->pulls, static_cast<int>(bytes.size() >> 20));
  int64_t n = 0;
  while (an->NextTypedUnit()) ++n;
  // The limit ends only the analysis. Queued and unread packs together must still make up the
  // whole stream.
  EXPECT_EQ(n, count);
}

// ---------------------------------------------------------------------------------------

int32_t Classify(const std::vector<uint8_t>& bytes) {
  MpegStreamAnalyzerPtr a = MpegStreamAnalyzer::CreateInstance();
  a->Connect(ChunkedSource(bytes, 4096));
  a->SafeActivate();
  return a->GetStreamType();
}

// Makes packets that are zero but for the sync byte 0x47. With a step of 192 the sync byte sits
// behind a 4-byte prefix; with 204 the additional 16 bytes trail the packet.
std::vector<uint8_t> TsBytes(size_t step, size_t junk, size_t packets = 5) {
  std::vector<uint8_t> b(junk, 0x00);
  for (size_t i = 0; i < packets; ++i) {
    std::vector<uint8_t> p(step, 0x00);
    p[step == 192 ? 4 : 0] = 0x47;
    Append(b, p);
  }
  return b;
}

TEST(StreamAnalyzerTest, Classification) {
  // The bits after the pack start code tell the versions apart: 0x44 begins with 01 for MPEG-2,
  // 0x21 with 0010 for MPEG-1.
  std::vector<uint8_t> ps2 = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1};
  std::vector<uint8_t> ps1 = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1};
  // Both video samples open with a sequence header. A following extension start code (0xB5) makes
  // it MPEG-2; without one it is MPEG-1.
  std::vector<uint8_t> mpv2 = {0, 0, 1, 0xB3, 1, 2, 3, 4, 0, 0, 1, 0xB5, 1, 2, 3, 4};
  std::vector<uint8_t> mpv1 = {0, 0, 1, 0xB3, 1, 2, 3, 4, 0, 0, 1, 0xB8, 1, 2, 3, 4};
  std::vector<uint8_t> junk_sync = {0x47};
  Append(junk_sync, TsBytes(188, 10));
  // Junk holding 0x47 bytes before the first packet: every candidate is tried.
  auto junk_then_ts = [](std::vector<uint8_t> junk, size_t packets = 5) {
    Append(junk, TsBytes(188, 0, packets));
    return junk;
  };
  // MPEG-2 video carried in the packets: taken for video if the packets are missed.
  std::vector<uint8_t> ts_video = TsBytes(188, 0);
  const uint8_t es[] = {0, 0, 1, 0xB3, 1, 2, 3, 4, 0, 0, 1, 0xB5, 1, 2, 3, 4};
  // Offset 8 keeps the sync byte at the start of each packet intact while giving the video start
  // codes a place in every packet.
  for (size_t p = 0; p < 5; ++p) std::copy(std::begin(es), std::end(es), &ts_video[p * 188 + 8]);
  // The 0x47 at index 1 is a false candidate: 188 bytes on, at index 189, lies byte 184 of the
  // first packet, which is zero. The true sync byte is at index 5.
  std::vector<uint8_t> junk_ts_video = {0x00, 0x47, 0x10, 0x00, 0x12};
  Append(junk_ts_video, ts_video);
  // Type 16 is expected where no layout fits. Three transport packets are too few and four are
  // enough. The flv sample holds a pack start code at byte 3, which must not make it a program
  // stream. In the ac3 samples the top two bits of byte 4 are the sample rate code: 0x50 gives 1,
  // 0xD0 gives the reserved 3.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t type;
  } cases[] = {
      {"zeros", std::vector<uint8_t>(16, 0), 16},
      {"flv", {'F', 'L', 'V', 0, 0, 1, 0xBA, 0x44, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
      {"ac3", {0x0B, 0x77, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6},
      {"ac3 fscod 3", {0x0B, 0x77, 0, 0, 0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
      {"ts 188", TsBytes(188, 0), 2},
      {"ts after junk", TsBytes(188, 5), 2},
      {"ts 192", TsBytes(192, 0), 2},
      {"ts 204", TsBytes(204, 0), 2},
      {"ts too short", TsBytes(188, 0, 3), 16},
      {"first 0x47 is junk", junk_then_ts({0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 2},
      {"four junk 0x47", junk_then_ts({0x47, 0x47, 0x47, 0x47}), 2},
      {"five junk 0x47", junk_then_ts({0x47, 0x47, 0x47, 0x47, 0x47}), 2},
      // No later packet to fall back on: the sync byte right after the junk's must be tried.
      {"junk 0x47 before four packets", junk_then_ts({0x47}, 4), 2},
      {"junk 0x47 before ts of video", junk_ts_video, 2},
      {"ts of video", ts_video, 2},
      {"a sync byte in the junk before the packets", junk_sync, 2},
      {"mpeg2 ps", ps2, 1},
      {"mpeg1 system", ps1, 0},
      {"mpeg2 video", mpv2, 4},
      {"mpeg1 video", mpv1, 3},
      {"h264", {0, 0, 0, 1, 0x67, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7},
      {"mpeg audio", {0xFF, 0xFD, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
      {"lsf audio", {0xFF, 0xF5, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
  };
  for (Case& c : cases) {
    // The analyser needs at least 16 bytes, so shorter samples are padded with zeros. The 15-byte
    // input after the loop shows the failure just below that limit.
    c.bytes.resize(std::max<size_t>(c.bytes.size(), 16), 0);
    EXPECT_EQ(Classify(c.bytes), c.type) << c.name;
  }
  MpegStreamAnalyzerPtr a = MpegStreamAnalyzer::CreateInstance();
  a->Connect(ChunkedSource(std::vector<uint8_t>(15, 0), 4));
  EXPECT_THROW(a->SafeActivate(), qverror::StreamTooShortException);
}

// Every byte comes out, whether the answer needed the first unit (a transport stream) or the
// whole analysed length; a transport stream that shows only after the first unit reads that.
TEST(StreamAnalyzerTest, ReplaysEveryByte) {
  std::vector<uint8_t> other(0x200000 + 70000);
  // Neighbouring bytes differ by 13, so 0, 0, 1 never occurs. A value returns only after 256
  // bytes, so 0x47 cannot repeat at a step of 188, 192 or 204 either, and the data matches no
  // layout.
  for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> ts = TsBytes(188, 0, 15000);
  for (size_t i = 0; i < ts.size(); ++i)
    if (i % 188) ts[i] = static_cast<uint8_t>(i * 7 + 1);
  // 60000 zeros fill the first 50000-byte unit and part of the second, so the first unit shows no
  // sync byte at all.
  std::vector<uint8_t> late_ts(60000, 0);
  Append(late_ts, ts);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int32_t type;
    int most_pulls;
  };
  const Case cases[] = {
      {"no layout", &other, MpegStreamAnalyzer::kUnsupported, 100},
      {"transport stream", &ts, MpegStreamAnalyzer::kTransport, 1},
      {"packets after the first unit", &late_ts, MpegStreamAnalyzer::kTransport, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MpegStreamAnalyzerPtr a = MpegStreamAnalyzer::CreateInstance();
    auto source = ChunkedSource(*c.bytes, 50000);
    a->Connect(source);
    a->SafeActivate();
    EXPECT_EQ(a->GetStreamType(), c.type);
    // Checked before the replay starts, so the count covers the analysis alone. One pull is a
    // strict limit for the plain transport stream, while 100 is more than either of the others has
    // units.
    EXPECT_LE(source->pulls, c.most_pulls);
    if (c.most_pulls > 1) {
      EXPECT_GT(source->pulls, 2);
    }
    std::vector<uint8_t> out;
    while (auto u = a->NextTypedUnit())
      out.insert(out.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    EXPECT_TRUE(out == *c.bytes);
  }
}

// ---------------------------------------------------------------------------------------

class ThrowingPackets : public MpegPacketSource {
 public:
  explicit ThrowingPackets(int kind) : kind_(kind) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>&) override {
    if (kind_ == 0) throw qverror::InvalidStreamException("broken", "test", 1);
    throw std::runtime_error("plain failure");
  }

 private:
  int kind_;
};

// The whole chain from bytes to one branch per CID. The splitter is activated only when all its
// branches are connected, and the branches after the splitter.
struct PsGraph {
  MpegPackToPacketPtr p2p;
  MpegPacketSplitterPtr splitter;
  std::vector<MpegPacketSplitterBranchPtr> branches;
  PsGraph(const std::vector<uint8_t>& bytes, const std::vector<CID>& cids) {
    p2p = MpegPackToPacket::CreateInstance();
    p2p->Connect(Parser(bytes, 3000));
    p2p->SafeActivate();
    splitter = MpegPacketSplitter::CreateInstance();
    splitter->Connect(p2p);
    for (const CID& c : cids) {
      branches.push_back(MpegPacketSplitterBranch::CreateInstance(c));
      branches.back()->Connect(splitter);
    }
    splitter->SafeActivate();
    for (auto& b : branches) b->SafeActivate();
  }
  // Stops the splitter, and with it the reading, before the members are released. Threads that use
  // a branch have to be joined by then.
  ~PsGraph() { splitter->SafeInactivate(); }
};

// Each pack holds video, padding and audio. The payload byte is the pack number modulo 256, which
// lets a reader check the order; no branch asks for the padding.
std::vector<uint8_t> Interleaved(int n) {
  std::vector<Pack> packs;
  for (int i = 0; i < n; ++i)
    packs.push_back(
        {i * 100, {Pes2(0xE0, {uint8_t(i)}), Pes2(0xBE, {0xFF}), Pes2(0xC0, {uint8_t(i)})}});
  return Stream(packs);
}

TEST(PacketSplitterTest, EachBranchGetsItsPacketsInOrder) {
  const int n = 3000;  // more than one batch
  PsGraph g(Interleaved(n), {CID(0, 0xE0), CID(0, 0xC0), CID(0, 0xC0)});
  // Counted from both threads, so it has to be atomic.
  std::atomic<int> audio{0};
  std::thread other([&] {
    // Two branches of one CID share a queue.
    for (;;) {
      MpegPacketUnitPtr u = g.branches[2]->NextTypedUnit();
      if (!u) break;
      ++audio;
    }
  });
  int video = 0;
  while (MpegPacketUnitPtr u = g.branches[0]->NextTypedUnit()) {
    ASSERT_EQ(u->GetCID(), CID(0, 0xE0));
    // Both sides wrap at 256: packet 300 carries 44. A lost, doubled or swapped video packet would
    // show here.
    EXPECT_EQ(u->GetBuffer()[u->GetHeaderLength()], static_cast<uint8_t>(video));
    ++video;
  }
  EXPECT_EQ(video, n);
  while (g.branches[1]->NextTypedUnit()) ++audio;
  // The total is final only after the join. Each audio packet goes to just one of the two
  // branches, so their counts add up to n, not 2 * n.
  other.join();
  EXPECT_EQ(audio, n);
  EXPECT_FALSE(g.branches[0]->NextTypedUnit());  // the input cannot be read again
}

TEST(PacketSplitterTest, FailuresReachEveryConsumer) {
  // Kind 0 must keep its exception type, and the second branch must get it too although the first
  // has already taken it. For kind 1 only the message text has to survive, possibly inside a
  // longer one.
  for (int kind : {0, 1}) {
    MpegPacketSplitterPtr splitter = MpegPacketSplitter::CreateInstance();
    boost::intrusive_ptr<ThrowingPackets> src = new ThrowingPackets(kind);
    src->SafeActivate();
    splitter->Connect(src);
    MpegPacketSplitterBranchPtr a = MpegPacketSplitterBranch::CreateInstance(CID(0, 0xE0));
    MpegPacketSplitterBranchPtr b = MpegPacketSplitterBranch::CreateInstance(CID(0, 0xC0));
    a->Connect(splitter);
    b->Connect(splitter);
    splitter->SafeActivate();
    a->SafeActivate();
    b->SafeActivate();
    if (kind == 0) {
      EXPECT_THROW(a->NextTypedUnit(), qverror::InvalidStreamException);
      EXPECT_THROW(b->NextTypedUnit(), qverror::InvalidStreamException);
    } else {
      try {
        b->NextTypedUnit();
        // Reached only if nothing was thrown. It records the failure and leaves the test function,
        // so the handler below does not see it.
        FAIL();
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("plain failure"), std::string::npos);
      }
    }
    splitter->SafeInactivate();
  }
}

TEST(PacketSplitterTest, InactivateReleasesAWaitingConsumer) {
  // A source that holds the reading thread inside NextUnit until released and then reports the end
  // of input. Until then the consumer has nothing to receive.
  class Never : public MpegPacketSource {
   public:
    std::atomic<bool> release{false};
    void GetSources(std::vector<qvstream::ElementPtr>&) override {}
    void Activate() override {}
    void Inactivate() override {}
    void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      u.reset();
    }
  };
  boost::intrusive_ptr<Never> src = new Never();
  src->SafeActivate();
  MpegPacketSplitterPtr splitter = MpegPacketSplitter::CreateInstance();
  splitter->Connect(src);
  MpegPacketSplitterBranchPtr a = MpegPacketSplitterBranch::CreateInstance(CID(0, 0xE0));
  a->Connect(splitter);
  splitter->SafeActivate();
  a->SafeActivate();
  std::atomic<bool> got_null{false};
  std::thread consumer([&] { got_null = !a->NextTypedUnit(); });
  // Gives the consumer time to get into its wait. It is a delay, not a guarantee.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  src->release = true;  // the reading thread must come back to see the stop
  splitter->SafeInactivate();
  // If stopping did not wake the consumer, the test would hang here. The join also comes before
  // the result is read.
  consumer.join();
  EXPECT_TRUE(got_null);
}

}  // namespace
