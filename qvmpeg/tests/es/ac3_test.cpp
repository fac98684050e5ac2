/*
 * Checks the AC-3 parser, which cuts a byte stream into syncframes and decodes their headers, the
 * timer that stamps those frames, and the reader of the PCR in a transport stream's adaptation
 * field. Bytes flow from a memory source through the parser into the timer, and the parser is
 * activated before the timer that pulls from it. Real streams made by ffmpeg are compared with
 * ffprobe's packet sizes, while hand-built frames reach cases an encoder would not produce on
 * demand. Both byte orders of the 16-bit words are covered, and frames must come out in the order
 * they came in.
 */
#include "qvmpeg/ac3.h"

#include <gtest/gtest.h>

#include <memory>

#include "es_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/ts_adaptation_field.h"
#include "tv3test/mpeg_doubles.h"

namespace {

using estest::MakeSource;

// Channels and rate go to ffmpeg; fscod, acmod and lfe are what the header must then say. Six
// channels, for example, become acmod 7, five full-range channels, plus the LFE.
struct Ac3Case {
  const char* name;
  int channels;
  int rate;
  int fscod;
  int acmod;
  bool lfe;
};

class Ac3Media : public ::testing::TestWithParam<Ac3Case> {};

// Exchanges the two bytes of each 16-bit word in its own copy. An odd last byte stays where it is.
std::vector<uint8_t> Swap16(std::vector<uint8_t> v) {
  for (size_t i = 0; i + 1 < v.size(); i += 2) std::swap(v[i], v[i + 1]);
  return v;
}

TEST_P(Ac3Media, FramesMatchProbeInBothByteOrders) {
  const Ac3Case& c = GetParam();
  const std::string path =
      tv3test::EnsureMedia(c.name, {"-f", "lavfi", "-i", "sine=frequency=1000:duration=1", "-ac",
                                    std::to_string(c.channels), "-ar", std::to_string(c.rate),
                                    "-c:a", "ac3", "-f", "ac3"});
  ASSERT_FALSE(path.empty());
  const std::vector<long long> sizes = estest::ProbeColumn(path, "packet", "size");
  // Guards the reference: if ffprobe gave nothing, an empty result from the parser would match it.
  ASSERT_GT(sizes.size(), 10u);
  const std::vector<uint8_t> normal = tv3test::ReadFile(path);
  for (bool swapped : {false, true}) {
    std::vector<uint8_t> bytes = swapped ? Swap16(normal) : normal;
    auto parser = qvmpeg::Ac3Parser::CreateInstance();
    parser->Connect(MakeSource(bytes, 333));
    auto timer = qvmpeg::Ac3Timer::CreateInstance();
    timer->Connect(parser);
    parser->SafeActivate();
    timer->SafeActivate();
    auto info = qvmpeg::InfoAs<qvmpeg::Ac3Info>(*timer);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetStreamType(), 0x81);
    EXPECT_EQ(info->GetFscod(), c.fscod);
    EXPECT_EQ(info->GetSampleRateCode(), c.fscod);
    EXPECT_EQ(info->GetAcmod(), c.acmod);
    EXPECT_EQ(info->GetLfeon(), c.lfe);
    EXPECT_EQ(info->GetBufferSize(), 4096);
    std::vector<long long> got;
    size_t offset = 0;
    int64_t n = 0;
    while (auto u = timer->NextTypedUnit()) {
      got.push_back(u->GetSize());
      EXPECT_EQ(u->GetTimeFlags(), 1);
      // A frame holds 1536 samples, so at 48 kHz the step is 864000 ticks of 27 MHz. Multiplying
      // before dividing keeps the rounding at 44.1 kHz from adding up over the frames.
      EXPECT_EQ(u->GetPTS(), n * 1536 * 27000000 / c.rate);
      EXPECT_EQ(u->GetDTS(), 0);
      // An assertion, because the comparison below would otherwise read past the end of the bytes.
      ASSERT_LE(offset + u->GetSize(), bytes.size());
      // Compared with the bytes as fed in, swapped or not: the frames must follow one another
      // without gaps and keep their byte order.
      EXPECT_EQ(0, memcmp(u->GetBuffer(), bytes.data() + offset, u->GetSize()));
      EXPECT_EQ(u->GetInfo()->GetAcmod(), c.acmod);
      offset += u->GetSize();
      ++n;
    }
    EXPECT_EQ(got, sizes) << (swapped ? "swapped" : "normal");
  }
}

// Tests are named by index because the file names contain dots, which gtest does not accept in a
// test name.
INSTANTIATE_TEST_SUITE_P(Streams, Ac3Media,
                         ::testing::Values(Ac3Case{"es_ac3_20_48k.ac3", 2, 48000, 0, 2, false},
                                           Ac3Case{"es_ac3_51_48k.ac3", 6, 48000, 0, 7, true},
                                           Ac3Case{"es_ac3_20_44k.ac3", 2, 44100, 1, 2, false},
                                           Ac3Case{"es_ac3_51_44k.ac3", 6, 44100, 1, 7, true},
                                           Ac3Case{"es_ac3_20_32k.ac3", 2, 32000, 2, 2, false},
                                           Ac3Case{"es_ac3_51_32k.ac3", 6, 32000, 2, 7, true}),
                         [](const auto& i) { return std::to_string(i.index); });

// A minimal syncframe: sync word, CRC, the rate/size byte, bsid 8, then zeros.
std::vector<uint8_t> Frame(int fscod, int frmsizecod, uint8_t acmod_byte = 0x40) {
  // The size function takes the size code first and the rate code second, the reverse of this
  // helper. Both must be valid: an unknown code gives size 0, and the writes below would then miss
  // the buffer.
  std::vector<uint8_t> f(qvmpeg::GetAc3FrameSize(frmsizecod, fscod), 0);
  f[0] = 0x0B;
  f[1] = 0x77;
  // The rate code takes the top two bits and the size code the low six, so Frame(1, 1) stores
  // 0x41.
  f[4] = static_cast<uint8_t>(fscod << 6 | frmsizecod);
  f[5] = 0x40;  // bsid 8, bsmod 0
  f[6] = acmod_byte;
  return f;
}

// Sizes are in bytes. Code 0 is 32 kbit/s: 32000 * 1536 / 48000 / 8 = 128. At 44.1 kHz the exact
// size is about 139.3, so codes 0 and 1 stand for 138 and 140 at the same bit rate.
TEST(Ac3Parser, FrameSizesAndBitRates) {
  struct Case {
    int fscod, frmsizecod, bytes;
  } cases[] = {{0, 0, 128},   {1, 0, 138},   {2, 0, 192},   {1, 1, 140},  {0, 28, 1536},
               {1, 28, 1670}, {2, 28, 2304}, {1, 37, 2788}, {2, 37, 3840}};
  for (const Case& c : cases) EXPECT_EQ(qvmpeg::GetAc3FrameSize(c.frmsizecod, c.fscod), c.bytes);
  // Size codes end at 37 and rate codes at 2; past them the result is 0.
  EXPECT_EQ(qvmpeg::GetAc3FrameSize(38, 0), 0);
  EXPECT_EQ(qvmpeg::GetAc3FrameSize(0, 3), 0);
  // The bit rate is indexed by half the size code: 28 / 2 = 14 is 384 kbit/s, and 36 and 37 share
  // index 18.
  EXPECT_EQ(qvmpeg::GetAc3BitRate(14), 384000);
  EXPECT_EQ(qvmpeg::GetAc3BitRate(18), 640000);
}

TEST(Ac3Parser, SkipsGarbageAndFalseSyncs) {
  // Two stray bytes, then a sync word whose rate/size byte is 0xFF, that is rate code 3 and size
  // code 63. Neither exists, so the parser has to go on searching.
  std::vector<uint8_t> bytes = {0x01, 0x02, 0x0B, 0x77, 0x00, 0x00, 0xFF, 0x00, 0x33};
  auto f1 = Frame(1, 0), f2 = Frame(1, 1);
  bytes.insert(bytes.end(), f1.begin(), f1.end());
  bytes.insert(bytes.end(), f2.begin(), f2.end());
  bytes.push_back(0x0B);  // a lone sync byte at the end
  auto parser = qvmpeg::Ac3Parser::CreateInstance();
  parser->Connect(MakeSource(bytes, 50));  // the first frame spans three units
  parser->SafeActivate();
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> stream_info;
  // Taken before the first pull, so activation must already have read a header. The first frame
  // then has to carry that very object, not an equal copy.
  parser->GetInfo(stream_info);
  auto a = parser->NextTypedUnit();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetInfo().get(), stream_info.get());
  EXPECT_EQ(a->GetSize(), 138u);
  EXPECT_EQ(0, memcmp(a->GetBuffer(), f1.data(), f1.size()));
  auto b = parser->NextTypedUnit();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetSize(), 140u);
  // The lone sync byte must end the stream quietly rather than come out as a partial frame.
  EXPECT_FALSE(parser->NextTypedUnit());
}

TEST(Ac3Parser, HeaderFieldsByAudioCodingMode) {
  // acmod 2 with dsurmod 2; acmod 0 with the dual-mono fields before copyrightb/origbs.
  auto stereo = Frame(0, 10, 0x4C);  // acmod 010, dsurmod 01... then lfeon etc.
  // bits after bsid/bsmod: acmod(3)=010 dsurmod(2)=10 lfeon(1)=0 dialnorm(5)=11111
  stereo[6] = 0b01010011;
  stereo[7] = 0b11100000;  // rest of dialnorm, compre 0, langcode 0, audprodie 0, copyrightb 0
  auto dual = Frame(0, 10, 0);
  // acmod 000, lfeon 1, dialnorm 00001, compre 0, langcode 0, audprodie 0,
  // dialnorm2 00000, compr2e 0, langcod2e 0, audprodi2e 0, copyrightb 1, origbs 1
  dual[6] = 0b00010000;
  // The leading 1 is the last bit of dialnorm, making it 1. The three flags after it are 0, and
  // the second channel's dialnorm starts in the low four bits.
  dual[7] = 0b10000000;
  dual[8] = 0b00001100;
  for (bool swapped : {false, true}) {
    std::vector<uint8_t> bytes = stereo;
    bytes.insert(bytes.end(), dual.begin(), dual.end());
    if (swapped) bytes = Swap16(bytes);
    auto parser = qvmpeg::Ac3Parser::CreateInstance();
    parser->Connect(MakeSource(bytes, 4096));
    parser->SafeActivate();
    // Both frames are held at once, so the second pull must not disturb the header values of the
    // first.
    auto s = parser->NextTypedUnit();
    auto d = parser->NextTypedUnit();
    ASSERT_TRUE(s && d);
    EXPECT_EQ(s->GetInfo()->GetAcmod(), 2);
    EXPECT_EQ(s->GetInfo()->GetDsurmod(), 2);
    // Plain stereo has neither a centre nor a surround mix level in its header, so both read as 0.
    EXPECT_EQ(s->GetInfo()->GetCmixlev(), 0);
    EXPECT_EQ(s->GetInfo()->GetSurmixlev(), 0);
    EXPECT_EQ(s->GetInfo()->GetDialnorm(), 31);
    // Size code 10 halves to index 5, which is 80 kbit/s.
    EXPECT_EQ(s->GetInfo()->GetBitRate(), 80000);
    EXPECT_EQ(d->GetInfo()->GetAcmod(), 0);
    EXPECT_TRUE(d->GetInfo()->GetLfeon());
    EXPECT_EQ(d->GetInfo()->GetDialnorm(), 1);
    EXPECT_TRUE(d->GetInfo()->GetCopyrightb());
    EXPECT_TRUE(d->GetInfo()->GetOrigbs());
    EXPECT_FALSE(d->GetInfo()->Reserved14());
    EXPECT_EQ(d->GetInfo()->Reserved19(), 0);
    if (swapped) {
      // The header was decoded from swapped words, yet the buffer still starts with the second
      // sync byte.
      EXPECT_EQ(s->GetBuffer()[0], 0x77);
    }
  }
}

TEST(Ac3Parser, ActivationFailures) {
  {
    auto parser = qvmpeg::Ac3Parser::CreateInstance();
    // Activating with no source connected is a usage error, unlike the short stream below.
    EXPECT_THROW(parser->SafeActivate(), std::logic_error);
  }
  {
    auto f = Frame(0, 0);
    // 100 of the frame's 128 bytes: the header is complete but the frame is not, so activation has
    // nothing whole to start from.
    f.resize(100);
    auto parser = qvmpeg::Ac3Parser::CreateInstance();
    parser->Connect(MakeSource(f, 10));
    EXPECT_THROW(parser->SafeActivate(), qverror::StreamTooShortException);
  }
}

// Without sync words the parser must let go of what it searched instead of queueing it all.
TEST(Ac3Parser, SyncSearchDropsSearchedBytes) {
  // 0x55 holds no sync byte, and at 1000 bytes a unit the search has to pass 200 units before the
  // frame.
  std::vector<uint8_t> junk(200000, 0x55);
  auto f = Frame(0, 0);
  junk.insert(junk.end(), f.begin(), f.end());
  auto src = MakeSource(junk, 1000);
  auto parser = qvmpeg::Ac3Parser::CreateInstance();
  parser->Connect(src);
  // The count of live units is taken as a baseline, so units held elsewhere do not distort the
  // difference.
  const int before = estest::BytesUnit::Live();
  parser->SafeActivate();
  // The search happens during activation. At most two more units may be alive afterwards, whereas
  // queueing the junk would leave about 200.
  EXPECT_LE(estest::BytesUnit::Live() - before, 2);
  auto u = parser->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 128u);
}

// A description with the reserved rate code 3.
struct FscodInfo : tv3test::Ac3InfoDouble {
  FscodInfo() {
    fscod = 3;
    stream_type = 0x81;
    acmod = 0;
  }
};
// A source with a description but no frames: the timer's refusal can come from the rate code
// alone.
class FscodSource : public qvmpeg::Ac3Source {
 public:
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& i) override { i = new FscodInfo(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override { u.reset(); }
};

TEST(Ac3Timer, UnknownRateCodeAndRestart) {
  boost::intrusive_ptr<FscodSource> src(new FscodSource());
  src->SafeActivate();
  auto timer = qvmpeg::Ac3Timer::CreateInstance();
  timer->Connect(src);
  try {
    timer->SafeActivate();
    FAIL();
  } catch (const qverror::InvalidStreamParamException& e) {
    EXPECT_EQ(e.GetParameterName(), "FSCOD");
    EXPECT_EQ(e.GetValue(), "3");
    EXPECT_EQ(e.GetExpectedValue(), "0, 1, or 2");
  }
  // 44.1 kHz spacing, from the running total: frame 7 at 6582857, frame 10 at 9404081.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 11; ++i) {
    auto f = Frame(1, 0);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  // The second round builds a new parser and timer, whose times must start from 0 again.
  for (int round = 0; round < 2; ++round) {
    auto parser = qvmpeg::Ac3Parser::CreateInstance();
    parser->Connect(MakeSource(bytes, 500));
    auto t = qvmpeg::Ac3Timer::CreateInstance();
    t->Connect(parser);
    parser->SafeActivate();
    t->SafeActivate();
    std::vector<int64_t> pts;
    while (auto u = t->NextTypedUnit()) pts.push_back(u->GetPTS());
    ASSERT_EQ(pts.size(), 11u);
    EXPECT_EQ(pts[0], 0);
    // The exact step is 940408.16 ticks. Adding up the truncated step would put frame 7 at 6582856
    // and frame 10 at 9404080, one tick early in both cases.
    EXPECT_EQ(pts[1], 940408);
    EXPECT_EQ(pts[7], 6582857);
    EXPECT_EQ(pts[10], 9404081);
  }
}

// The PCR is a 33-bit base times 300 plus a 9-bit extension, with six reserved bits between them
// (0x7E). In the largest case the extension is 256 + 0x2B = 299. Where the base ends in 01 7E, the
// 1 is the base's second lowest bit, which gives 2 * 300.
TEST(MpegTSAdaptationFieldParser, ReadsPcr) {
  struct Case {
    std::vector<uint8_t> field;  // from adaptation_field_length on
    int64_t pcr;
  } cases[] = {
      {{0x00}, -1},
      {{0x01, 0x00}, -1},
      {{0x07, 0x10, 0x00, 0x00, 0x00, 0x00, 0x7E, 0x05}, 5},
      {{0x07, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x2B}, ((int64_t(1) << 33) - 1) * 300 + 299},
      {{0x07, 0x10, 0x00, 0x00, 0x00, 0x01, 0x7E, 0x00}, 2 * 300},
      {{0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7E, 0x00}, -1},  // PCR_flag clear
      {{0x03, 0x10, 0xAA, 0xBB, 0xCC}, -1},                    // too short for a PCR
  };
  std::unique_ptr<qvmpeg::MpegTSAdaptationFieldParser> p(
      qvmpeg::MpegTSAdaptationFieldParser::CreateInstance());
  // Before the first Parse there is no PCR, which reads as -1.
  EXPECT_EQ(p->GetPCR(), -1);
  for (const Case& c : cases) {
    // One parser serves the whole table, so a field without a PCR must also clear the value left
    // by the case before it.
    p->Parse(c.field.data());
    EXPECT_EQ(p->GetPCR(), c.pcr);
  }
  // A real PCR is loaded first, so the -1 after the null field shows that null resets it.
  p->Parse(cases[3].field.data());
  p->Parse(nullptr);
  EXPECT_EQ(p->GetPCR(), -1);
}

}  // namespace
