// Mux-rate analysers on streams ffmpeg wrote, and on small hand-made packet lists.
#include "qvmpeg/mux_rate.h"

#include <gtest/gtest.h>

#include <deque>

#include "es_test_util.h"
#include "pes_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/ts_parser.h"

namespace {

const std::string& Ts8M() {
  static const std::string path = tv3test::EnsureMedia(
      "mux_rate_8m.ts",
      {"-f",       "lavfi",      "-i",   "testsrc=size=320x240:rate=25:duration=2",
       "-f",       "lavfi",      "-i",   "sine=frequency=500:duration=2:sample_rate=48000",
       "-c:v",     "mpeg2video", "-b:v", "1500k",
       "-c:a",     "mp2",        "-b:a", "192k",
       "-muxrate", "8000000",    "-f",   "mpegts"});
  return path;
}

struct TsChain {
  boost::intrusive_ptr<estest::BytesSource> bytes;
  qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
  qvmpeg::MpegTSRateAnalyzerPtr rate = qvmpeg::MpegTSRateAnalyzer::CreateInstance();
  explicit TsChain(std::vector<uint8_t> data) : bytes(estest::MakeSource(std::move(data), 65536)) {
    parser->Connect(bytes);
    parser->SafeActivate();
    rate->Connect(parser);
  }
  size_t Drain() {
    size_t n = 0;
    while (rate->NextTypedUnit()) ++n;
    rate->SafeInactivate();
    return n;
  }
};

uint16_t Pid(const uint8_t* p) {
  return uint16_t((p[1] & 0x1F) << 8 | p[2]);
}
bool HasAdaptation(const uint8_t* p) {
  return (p[3] & 0x20) != 0;
}
bool HasPcr(const uint8_t* p) {
  return HasAdaptation(p) && p[4] > 0 && (p[5] & 0x10);
}

// The PID carrying PCRs in the file (ffmpeg puts them on the video PID).
uint16_t PcrPid(const std::vector<uint8_t>& ts) {
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if (HasPcr(&ts[i])) return Pid(&ts[i]);
  return 0x1FFF;
}

TEST(MpegTSRateAnalyzer, MuxRateOfFfmpegStream) {
  ASSERT_FALSE(Ts8M().empty());
  const std::vector<uint8_t> ts = tv3test::ReadFile(Ts8M());
  TsChain c(ts);
  c.rate->SafeActivate();
  EXPECT_NEAR(double(c.rate->GetRate()), 8000000.0, 80000.0);
  // Everything read during the measurement is still delivered, in order.
  EXPECT_EQ(c.Drain(), ts.size() / 188);
}

// The PCRs of the file's first packet carrying one and of its last: the span its bytes take.
std::pair<int64_t, int64_t> PcrSpan(const std::vector<uint8_t>& ts) {
  int64_t first = -1, last = -1;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = &ts[i];
    if (!HasPcr(p)) continue;
    const int64_t base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 |
                         int64_t(p[9]) << 1 | (p[10] >> 7);
    const int64_t pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
    if (first < 0) first = pcr;
    last = pcr;
  }
  return {first, last};
}

// A stream of variable rate whose first pictures are few bytes and whose later ones many: the
// rate is the stream's over a span, not that of its first moments.
TEST(MpegTSRateAnalyzer, VariableRateIsMeasuredOverASpan) {
  const std::string path = tv3test::EnsureMedia(
      "mux_rate_vbr_7s.ts",
      {"-f",
       "lavfi",
       "-i",
       "color=c=gray:s=320x240:r=25:d=2[a];testsrc=s=320x240:r=25:d=5[b];[a][b]concat=n=2:v=1:a=0",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=500:duration=7:sample_rate=48000",
       "-c:v",
       "mpeg2video",
       "-b:v",
       "3000k",
       "-g",
       "12",
       "-c:a",
       "mp2",
       "-b:a",
       "192k",
       "-f",
       "mpegts"});
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> ts = tv3test::ReadFile(path);
  const auto [first, last] = PcrSpan(ts);
  ASSERT_GT(last - first, 27000000 * 5);
  const double whole = double(ts.size()) * 216000000 / double(last - first);
  TsChain c(ts);
  c.rate->SafeActivate();
  EXPECT_NEAR(double(c.rate->GetRate()), whole, whole * 0.25);
  EXPECT_EQ(c.Drain(), ts.size() / 188);
}

// Only three adaptation fields stay on the PCR PID; the later ones move to a PID no program
// lists.
std::vector<uint8_t> WithThreePcrFields(std::vector<uint8_t> ts) {
  const uint16_t pcr_pid = PcrPid(ts);
  int fields = 0;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    uint8_t* p = &ts[i];
    if (Pid(p) != pcr_pid || !HasAdaptation(p)) continue;
    if (++fields > 3) {
      p[1] = uint8_t((p[1] & 0xE0) | 0x1F);
      p[2] = 0xF0;
    }
  }
  return ts;
}

TEST(MpegTSRateAnalyzer, TooFewPcrsGiveUnknownRate) {
  std::vector<uint8_t> ts = WithThreePcrFields(tv3test::ReadFile(Ts8M()));
  ASSERT_FALSE(ts.empty());
  TsChain c(ts);
  c.rate->SafeActivate();
  EXPECT_EQ(c.rate->GetRate(), -1);
  EXPECT_EQ(c.Drain(), ts.size() / 188);
}

TEST(MpegTSRateAnalyzer, BackwardPcrIsRefused) {
  std::vector<uint8_t> ts = tv3test::ReadFile(Ts8M());
  ASSERT_FALSE(ts.empty());
  const uint16_t pcr_pid = PcrPid(ts);
  // Every PCR earlier than the one before it, as after a discontinuity.
  uint64_t base = uint64_t(1) << 32;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    uint8_t* p = &ts[i];
    if (Pid(p) != pcr_pid || !HasPcr(p)) continue;
    base -= 90000;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | 0x7E);
    p[11] = 0;
  }
  TsChain c(ts);
  try {
    c.rate->SafeActivate();
    FAIL();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[MpegTSRateAnalyzer::RateFinder::Activate] invalid PCR, or discontinuity happend in "
              "the analyze period.");
  }
}

TEST(MpegTSRateAnalyzer, NoProgramIsRefused) {
  // Only packets of one PID and no PAT.
  std::vector<uint8_t> ts;
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x23;
    p[3] = uint8_t(0x10 | (i & 15));
    ts.insert(ts.end(), p.begin(), p.end());
  }
  TsChain c(ts);
  try {
    c.rate->SafeActivate();
    FAIL();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[MpegTSRateAnalyzer::Activate] no program is found, so PCR_PID is not available.");
  }
}

// Program streams. The rule counts every PES byte from the first packet but times them
// from the reference stream's first PTS, so it reads high by the bytes in front of that
// PTS; the test computes both and records the excess.
struct RuleResult {
  int64_t rate = 0;
  int64_t unbiased = 0;
};
RuleResult RuleRate(const std::vector<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>>& packets,
                    int64_t length) {
  auto video = [](uint16_t id) { return id >= 0xE0 && id <= 0xEF; };
  int64_t bytes = 0, start = 0, max_pts = 0, end = 0, bytes_at_start = 0;
  qvmpeg::CID ref;
  bool found = false;
  size_t i = 0;
  for (; i < packets.size(); ++i) {
    bytes += packets[i]->GetSize();
    if (packets[i]->GetPtsDtsFlags() & 2) {
      found = true;
      ref = packets[i]->GetCID();
      start = max_pts = packets[i]->GetPTS();
      bytes_at_start = bytes - packets[i]->GetSize();
      ++i;
      break;
    }
  }
  if (!found) return {};
  end = -1;
  for (; i < packets.size(); ++i) {
    const auto& p = packets[i];
    bytes += p->GetSize();
    if (!(p->GetPtsDtsFlags() & 2)) continue;
    const int64_t pts = p->GetPTS();
    max_pts = std::max(max_pts, pts);
    if (!video(p->GetCID().GetStreamId()) && video(ref.GetStreamId())) {
      ref = p->GetCID();
      start = pts;
      bytes_at_start = bytes - p->GetSize();
    }
    if (p->GetCID() == ref && pts - start > length) {
      end = pts;
      break;
    }
  }
  if (end < 0) end = max_pts;
  return {bytes * 216000000 / (end - start), (bytes - bytes_at_start) * 216000000 / (end - start)};
}

TEST(MpegPSRateAnalyzer, RuleRateOfFfmpegProgramStream) {
  const std::string vob = tv3test::EnsureMedia(
      "mux_rate_ps.mpg", {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=3", "-f",
                          "lavfi", "-i", "sine=frequency=700:duration=3:sample_rate=48000", "-c:v",
                          "mpeg2video", "-b:v", "2M", "-c:a", "mp2", "-b:a", "192k", "-f", "vob"});
  ASSERT_FALSE(vob.empty());
  const std::vector<uint8_t> data = tv3test::ReadFile(vob);
  auto chain = [&data]() {
    auto bytes = estest::MakeSource(data, 4096);
    auto program = qvmpeg::MpegProgramParser::CreateInstance();
    program->Connect(bytes);
    program->SafeActivate();
    auto packets = qvmpeg::MpegPackToPacket::CreateInstance();
    packets->Connect(program);
    packets->SafeActivate();
    return std::make_pair(bytes, packets);
  };
  auto [b1, independent] = chain();
  std::vector<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>> all;
  while (auto p = independent->NextTypedUnit()) all.push_back(p);
  ASSERT_GT(all.size(), 50u);
  const RuleResult expected = RuleRate(all, 27000000);

  auto [b2, packets] = chain();
  auto rate = qvmpeg::MpegPSRateAnalyzer::CreateInstance(27000000);
  rate->Connect(packets);
  rate->SafeActivate();
  EXPECT_EQ(rate->GetRate(), expected.rate);
  EXPECT_GT(expected.rate, expected.unbiased);
  RecordProperty("rule_rate", std::to_string(expected.rate));
  RecordProperty("rate_from_reference_start", std::to_string(expected.unbiased));
  std::printf("rule %lld bit/s, from the reference start %lld bit/s (+%.2f%%)\n",
              static_cast<long long>(expected.rate), static_cast<long long>(expected.unbiased),
              100.0 * double(expected.rate - expected.unbiased) / double(expected.unbiased));
  size_t n = 0;
  while (rate->NextTypedUnit()) ++n;
  EXPECT_EQ(n, all.size());
}

class PacketList : public qvmpeg::MpegPacketSource {
 public:
  std::deque<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>> units;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    u.reset();
    if (units.empty()) return;
    u = units.front();
    units.pop_front();
  }
};

boost::intrusive_ptr<estest::TestPacket> Packet(uint8_t id, int64_t pts, size_t size = 100) {
  std::vector<uint8_t> b(size, 0);
  b[2] = 1;
  b[3] = id;
  return new estest::TestPacket(b, pts >= 0 ? 2 : 0, pts < 0 ? 0 : pts, 0, 9);
}

TEST(MpegPSRateAnalyzer, HandMadeStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, int64_t>> packets;  // stream_id, PTS (-1 none)
    int64_t rate;                                      // -1: too short
  };
  const std::vector<Case> cases = {
      {"no PTS", {{0xE0, -1}, {0xC0, -1}}, -1},
      {"one PTS", {{0xE0, -1}, {0xC0, 900000}, {0xC0, -1}}, -1},
      // Video first, audio takes over as reference at its first PTS; bytes from the start.
      {"audio replaces video",
       {{0xE0, 0}, {0xC0, 2700000}, {0xE0, 1080000}, {0xC0, 2700000 + 27000000 + 1}},
       400 * 216000000LL / 27000001},
      // Ends before the length: end is the largest PTS of any stream.
      {"short", {{0xC0, 0}, {0xE0, 5400000}, {0xC0, 2700000}}, 300 * 216000000LL / 5400000},
  };
  for (const Case& c : cases) {
    boost::intrusive_ptr<PacketList> src(new PacketList);
    for (auto [id, pts] : c.packets) src->units.push_back(Packet(id, pts));
    src->SafeActivate();
    auto rate = qvmpeg::MpegPSRateAnalyzer::CreateInstance(27000000);
    rate->Connect(src);
    if (c.rate < 0) {
      try {
        rate->SafeActivate();
        ADD_FAILURE() << c.name;
      } catch (const qverror::StreamTooShortException& e) {
        EXPECT_EQ(e.GetMessage(), "[MpegPSRateAnalyzer::Activate] stream too short to analyze!")
            << c.name;
      }
      continue;
    }
    rate->SafeActivate();
    EXPECT_EQ(rate->GetRate(), c.rate) << c.name;
    size_t n = 0;
    while (rate->NextTypedUnit()) ++n;
    EXPECT_EQ(n, c.packets.size()) << c.name;
  }
}

// Letting the packets go measures the same rate as keeping them, hands out none, and holds no
// more packet blocks than a few batches, where keeping them holds the whole measured span.
TEST(MpegTSRateAnalyzer, MeasuringAloneGivesTheRateWithoutHoldingThePackets) {
  const std::string busy = tv3test::EnsureMedia(
      "mux_rate_busy_7s.ts",
      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=7", "-c:v", "mpeg2video", "-b:v",
       "4000k", "-minrate", "4000k", "-maxrate", "4000k", "-bufsize", "1835k", "-f", "mpegts"});
  ASSERT_FALSE(busy.empty());
  ASSERT_FALSE(Ts8M().empty());
  struct Case {
    const char* name;
    std::vector<uint8_t> ts;
  };
  // The busy stream comes first: in a process of its own, as each test runs, the pool holds
  // no blocks yet and keeping its span has to take more.
  const Case cases[] = {
      {"a span of a longer stream", tv3test::ReadFile(busy)},
      {"to the end of a padded stream", tv3test::ReadFile(Ts8M())},
      {"too few PCRs", WithThreePcrFields(tv3test::ReadFile(Ts8M()))},
  };
  const qvmpeg::detail::TSPacketUnitPool& pool = qvmpeg::detail::TSPacketUnitPool::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = pool.GetBlockCount();
    TsChain alone(c.ts);
    alone.rate->SetKeepPackets(false);
    alone.rate->SafeActivate();
    const int64_t measured = alone.rate->GetRate();
    EXPECT_EQ(alone.Drain(), 0u);
    const size_t held_alone = pool.GetBlockCount() - before;

    TsChain kept(c.ts);
    kept.rate->SafeActivate();
    EXPECT_EQ(measured, kept.rate->GetRate());
    const size_t held_kept = pool.GetBlockCount() - before;
    EXPECT_EQ(kept.Drain(), c.ts.size() / 188);
    // A thread keeps up to two chains of 2,048 freed blocks besides the batch it takes from.
    EXPECT_LE(held_alone, 6u * 1025u);
    if (&c == &cases[0]) {
      EXPECT_GT(measured, 0);
      if (before == 0) {
        EXPECT_GT(held_kept, held_alone + 5000u);
      }
    }
  }
}

}  // namespace
