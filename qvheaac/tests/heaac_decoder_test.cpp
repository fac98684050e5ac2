// The AAC decoder element against ffmpeg's decode of ffmpeg's own AAC-LC streams.
#include "qvheaac/heaac_decoder.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using aactest::CodecPath;
using aactest::MakeSource;

// The name is used for the media file, the reference file and the test's suffix, so it must be
// unique and keep to letters, digits and underscores.
struct AacCase {
  const char* name;
  int rate;
  const char* layout;
  int channels;
  int mask;
};

class AacDecode : public ::testing::TestWithParam<AacCase> {};

TEST_P(AacDecode, MatchesFfmpegDecodeAfterTheSkip) {
  const AacCase& c = GetParam();
  const std::string media =
      aactest::MakeAac(std::string(c.name) + ".aac", c.rate, c.layout, c.channels);
  const std::vector<int16_t> reference =
      aactest::ReferenceDecode(media, std::string(c.name) + ".aac.s16");
  // The skip hides rate / 45 frames, but only of the first block of 1024.
  const int hidden = std::min(c.rate / 45, 1024);
  // The reference is a flat run of samples, so frames are multiplied by channels: 980 stereo
  // frames are 1960 samples.
  const size_t skip = static_cast<size_t>(hidden) * c.channels;
  // Keeps the iterator below inside the reference and leaves at least one sample to compare.
  ASSERT_GT(reference.size(), skip);
  const std::vector<int16_t> expected(reference.begin() + skip, reference.end());
  // Small odd units put ADTS frames across unit boundaries.
  for (size_t chunk : {size_t{97}, size_t{188}, size_t{1 << 20}}) {
    qvheaac::HEAACDecoderPtr dec =
        qvheaac::HEAACDecoder::CreateInstance(CodecPath("McAacADec.dll"));
    dec->Connect(MakeSource(aactest::ReadBytes(media), chunk));
    dec->SafeActivate();
    qvpcm::PcmInfoPtr info = dec->GetPcmInfo();
    ASSERT_TRUE(info);
    // These streams are AAC-LC, so the output rate equals the coded rate.
    EXPECT_EQ(info->GetSampleRate(), c.rate);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetChannelMask(), c.mask);
    EXPECT_EQ(info->GetBitsPerSample(), 16);
    EXPECT_EQ(info->GetContainerSize(), 2);
    boost::intrusive_ptr<qvpcm::IlvPcmUnit> first = dec->NextTypedUnit();
    // At 48000 Hz the first unit is fully hidden, yet it must still arrive as a unit with no
    // samples, since a null would mean the end of the stream.
    ASSERT_TRUE(first);
    // The hidden frames are gone from every accessor.
    EXPECT_EQ(first->GetSampleCount(), 1024 - hidden);
    EXPECT_EQ(first->GetChannelData(0), first->GetBuffer());
    std::vector<int16_t> got;
    auto append = [&](const qvpcm::IlvPcmUnit& u) {
      const uint8_t* p = u.GetBuffer();
      // Joins two bytes into one little-endian sample.
      for (uint32_t i = 0; i + 1 < u.GetSize(); i += 2)
        got.push_back(static_cast<int16_t>(p[i] | (p[i + 1] << 8)));
    };
    append(*first);
    const std::vector<int16_t> rest = aactest::PullAll(*dec);
    got.insert(got.end(), rest.begin(), rest.end());
    // Every block is there, the last one included.
    ASSERT_EQ(got.size(), expected.size()) << "chunk " << chunk;
    // Allows a difference of one step, as two decoders may round differently.
    EXPECT_LE(aactest::MaxDifference(got, expected), 1) << "chunk " << chunk;
    // Asked twice, because the end must stay the end on later calls.
    EXPECT_FALSE(dec->GetNextUnit());
    EXPECT_FALSE(dec->GetNextUnit());
    dec->SafeInactivate();
  }
}

// The rates cover both sides of the clamp: 48000 / 45 is 1066 and hides the whole first block,
// while 44100 and 32000 hide 980 and 711 of 1024 frames. The 5.1 row checks a frame wider than two
// channels.
INSTANTIATE_TEST_SUITE_P(Layouts, AacDecode,
                         ::testing::Values(AacCase{"aac_10_48k", 48000, "mono", 1, 0x4},
                                           AacCase{"aac_20_44k", 44100, "stereo", 2, 0x3},
                                           AacCase{"aac_20_32k", 32000, "stereo", 2, 0x3},
                                           AacCase{"aac_51_48k", 48000, "5.1", 6, 0x3F}),
                         [](const auto& info) { return std::string(info.param.name); });

// Draining the decoder leaves its end flags set, so the second activation yields a unit only if
// Activate clears them and opens a new library stream.
TEST(AacDecoder, ReactivationStartsAgain) {
  const std::string media = aactest::MakeAac("aac_20_44k.aac", 44100, "stereo", 2);
  boost::intrusive_ptr<aactest::BytesSource> source = MakeSource(aactest::ReadBytes(media), 4096);
  qvheaac::HEAACDecoderPtr dec = qvheaac::HEAACDecoder::CreateInstance(CodecPath("McAacADec.dll"));
  dec->Connect(source);
  dec->SafeActivate();
  const size_t whole = aactest::PullAll(*dec).size();
  EXPECT_GT(whole, 0u);
  dec->Inactivate();
  // The element itself builds a new decoder stream on a second activation.
  source->SafeInactivate();
  // The decoder's Inactivate only closes its own library stream, so the source is restarted
  // separately.
  source->SafeActivate();
  dec->Activate();
  EXPECT_TRUE(dec->NextTypedUnit());
  dec->Inactivate();
}

// Covers failures in the order an element can meet them: loading the library, finding its entry
// point, a missing source, then input without a header. ADD_FAILURE is reached only when the
// expected exception was not thrown.
TEST(AacDecoder, Failures) {
  try {
    qvheaac::HEAACDecoder::CreateInstance("/nonexistent/McAacADec.dll");
    ADD_FAILURE();
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_EQ(e.GetMessage(), "aac decoder dll not found");
    EXPECT_EQ(e.GetModuleName(), "/nonexistent/McAacADec.dll");
  }
  try {
    // A module without the entry point.
    qvheaac::HEAACDecoder::CreateInstance(CodecPath("qvac3d.dll"));
    ADD_FAILURE() << "a module without the entry point was taken";
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_EQ(e.GetMessage(), "aac decoder dll: some functions could not be loaded");
  }
  qvheaac::HEAACDecoderPtr unconnected =
      qvheaac::HEAACDecoder::CreateInstance(CodecPath("McAacADec.dll"));
  try {
    // The source is checked before a library stream is opened, so nothing has to be closed
    // afterwards.
    unconnected->Activate();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "HEAACDecoder::Activate: Connect not called?");
  }

  struct Input {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Two routes to one message: the empty input fails at the first feed, while the 5000 bytes of
  // 0x47 are fed and must be refused by a later check.
  for (const Input& in : {Input{"empty", {}}, Input{"not aac", std::vector<uint8_t>(5000, 0x47)}}) {
    qvheaac::HEAACDecoderPtr dec =
        qvheaac::HEAACDecoder::CreateInstance(CodecPath("McAacADec.dll"));
    dec->Connect(MakeSource(in.bytes, 1000));
    try {
      dec->Activate();
      ADD_FAILURE() << in.name;
    } catch (const qvheaac::HEAACHeaderNotFoundException& e) {
      EXPECT_EQ(e.GetMessage(), "HEAACDecoder::Activate: did not find header in AAC stream");
    }
    // The failed Activate has already opened a library stream, so Inactivate must cope with a
    // half-activated element and release it.
    dec->Inactivate();
  }
}

// A stream cut inside its last frame still ends, with the whole frames before it.
TEST(AacDecoder, TruncatedStreamEnds) {
  const std::string media = aactest::MakeAac("aac_20_44k.aac", 44100, "stereo", 2);
  std::vector<uint8_t> bytes = aactest::ReadBytes(media);
  // Takes 100 bytes off the end, so the input stops while the library still waits for the rest of
  // a frame.
  bytes.resize(bytes.size() - 100);
  qvheaac::HEAACDecoderPtr dec = qvheaac::HEAACDecoder::CreateInstance(CodecPath("McAacADec.dll"));
  dec->Connect(MakeSource(bytes, 512));
  dec->SafeActivate();
  int units = 0;
  aactest::PullAll(*dec, &units);
  // A loose bound: it shows that decoding went on past the first blocks, and returning from
  // PullAll shows that the stream ended.
  EXPECT_GT(units, 5);
}

// The stuck library reports a header, so Activate gets as far as decoding its first block. There
// each pass takes no bytes and gives no samples until the idle limit throws, which is why the
// error comes from Activate and not from a later NextUnit.
TEST(AacDecoder, LibraryThatTakesNothingEndsWithAnError) {
  const std::string media = aactest::MakeAac("aac_20_44k.aac", 44100, "stereo", 2);
  qvheaac::HEAACDecoderPtr dec = qvheaac::HEAACDecoder::CreateInstance(TV3_TEST_STUCK_LIBRARY);
  dec->Connect(MakeSource(aactest::ReadBytes(media), 4096));
  try {
    dec->Activate();
    ADD_FAILURE() << "no error";
  } catch (const qvheaac::HEAACDecodingException& e) {
    EXPECT_EQ(e.GetMessage(), "error in heaac decoding");
  }
  dec->Inactivate();
}

TEST(AacExceptions, VisitorsInOrder) {
  qvheaac::HEAACHeaderNotFoundException e("no header", "x.cpp", 1);
  // V handles only the base exception, so one visit shows that the derived type falls back to its
  // base's visitor.
  struct V : qvutil::ExceptionVisitor, qverror::InvalidStreamException::Visitor {
    int seen = 0;
    void Visit(qverror::InvalidStreamException&) override { ++seen; }
  } v;
  e.Accept(v);
  EXPECT_EQ(v.seen, 1);
  try {
    // The handler names the derived type: a clone reduced to its base class would not be caught
    // here, and the test would fail.
    e.Clone()->Rethrow();
    ADD_FAILURE() << "Rethrow threw nothing";
  } catch (const qvheaac::HEAACHeaderNotFoundException& copy) {
    EXPECT_EQ(copy.GetMessage(), "no header");
  }
}

}  // namespace
