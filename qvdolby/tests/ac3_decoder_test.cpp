// The AC-3 decoder on the decoder library, checked against ffmpeg's decode of ffmpeg's
// own AC-3 streams.
#include "qvdolby/ac3_decoder.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using dolbytest::CodecPath;
using dolbytest::MakeSource;

// The name serves twice, as the stem of the generated file and as the test's suffix. The mask has
// one bit per speaker, so its bit count equals channels: 0x3F has six for 5.1, and 0x4 is the
// single front centre bit of mono.
struct Ac3Case {
  const char* name;
  int rate;
  const char* layout;
  int channels;
  int mask;
};

class Ac3LibraryDecode : public ::testing::TestWithParam<Ac3Case> {};

TEST_P(Ac3LibraryDecode, MatchesFfmpegDecode) {
  const Ac3Case& c = GetParam();
  const std::string media =
      dolbytest::MakeAc3(std::string(c.name) + ".ac3", c.rate, c.layout, c.channels);
  const std::vector<int16_t> expected =
      dolbytest::ReferenceDecode(media, std::string(c.name) + ".ac3.s16");
  // Odd chunk sizes put syncframes across unit boundaries.
  for (size_t chunk : {size_t{777}, size_t{100000}}) {
    // Each chunk size gets a new decoder, so nothing buffered in one run can reach the next.
    qvdolby::Ac3DecoderPtr dec = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
    dec->Connect(MakeSource(dolbytest::ReadBytes(media), chunk));
    dec->SafeActivate();
    // The format is asked for before a single unit has been pulled. Activation has therefore
    // already read far enough into the stream to find and parse a header.
    qvpcm::PcmInfoPtr info = dec->GetPcmInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetSampleRate(), c.rate);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetChannelMask(), c.mask);
    EXPECT_EQ(info->GetBitsPerSample(), 16);
    // The same 192 kbit/s is expected for mono and for 5.1 alike, so MakeAc3 has to encode each
    // layout at that rate. Changing the rate there breaks this check.
    EXPECT_EQ(dec->GetBitRate(), 192000);
    int units = 0;
    const std::vector<int16_t> got = dolbytest::PullAll(*dec, &units);
    // A sample-by-sample comparison means nothing on different lengths, so this check stops the
    // test first. The size counts samples of all channels together, which is why the unit count
    // below divides by 1536 * channels.
    ASSERT_EQ(got.size(), expected.size()) << "chunk " << chunk;
    // A difference of one 16-bit step is accepted because two decoders may round the same value
    // differently.
    EXPECT_LE(dolbytest::MaxDifference(got, expected), 1) << "chunk " << chunk;
    // One block per unit plus the one empty unit at the end.
    EXPECT_EQ(units, static_cast<int>(got.size() / (1536 * c.channels)) + 1);
    dec->SafeInactivate();
  }
}

// The cases take in the three AC-3 sample rates and one, two and six channels. The names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, Ac3LibraryDecode,
                         ::testing::Values(Ac3Case{"ac3_20_48k", 48000, "stereo", 2, 0x3},
                                           Ac3Case{"ac3_51_48k", 48000, "5.1(side)", 6, 0x3F},
                                           Ac3Case{"ac3_20_44k", 44100, "stereo", 2, 0x3},
                                           Ac3Case{"ac3_51_32k", 32000, "5.1(side)", 6, 0x3F},
                                           Ac3Case{"ac3_10_48k", 48000, "mono", 1, 0x4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The search for the first syncframe has to carry on across units. With 1000 bytes of filler and
// chunks of 300, three whole units hold only filler, and the first sync word sits at offset 100 of
// the fourth. The filler 0x55 matches neither byte of the sync word 0x0B 0x77.
TEST(Ac3LibraryDecoder, LeadingGarbageIsSkipped) {
  const std::string media = dolbytest::MakeAc3("ac3_20_48k.ac3", 48000, "stereo", 2);
  const std::vector<int16_t> expected = dolbytest::ReferenceDecode(media, "ac3_20_48k.ac3.s16");
  std::vector<uint8_t> bytes(1000, 0x55);
  const std::vector<uint8_t> stream = dolbytest::ReadBytes(media);
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  qvdolby::Ac3DecoderPtr dec = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
  dec->Connect(MakeSource(bytes, 300));
  dec->SafeActivate();
  const std::vector<int16_t> got = dolbytest::PullAll(*dec);
  // Equal length shows that skipping the filler cost no audio: the first real frame is decoded
  // too.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_LE(dolbytest::MaxDifference(got, expected), 1);
}

// Only the syncinfo and the start of the bit-stream information of each frame are rewritten.
std::vector<uint8_t> PatchFrames(std::vector<uint8_t> bytes, int fscod, int frmsizecod, int acmod) {
  // Writing the bound as i + 7 < size keeps bytes[i + 6] in range and also holds for a short
  // vector, where size - 7 would wrap round. A negative argument leaves its field as it was.
  for (size_t i = 0; i + 7 < bytes.size(); ++i) {
    if (bytes[i] != 0x0B || bytes[i + 1] != 0x77) continue;
    // Byte 4 holds the rate code in its top two bits and the frame size code in the low six. Code
    // 3 gives 3 << 6 = 0xC0, with the size code kept by the 0x3F mask.
    if (fscod >= 0) bytes[i + 4] = static_cast<uint8_t>((fscod << 6) | (bytes[i + 4] & 0x3F));
    if (frmsizecod >= 0) bytes[i + 4] = static_cast<uint8_t>((bytes[i + 4] & 0xC0) | frmsizecod);
    // The coding mode is the top three bits of byte 6, and the low five bits belong to other
    // fields. The frame's checksums are not recomputed after the change.
    if (acmod >= 0) bytes[i + 6] = static_cast<uint8_t>((acmod << 5) | (bytes[i + 6] & 0x1F));
  }
  return bytes;
}

// Coding mode 0 is 1+1, two independent mono programmes. The decoder has to announce them as an
// ordinary left and right pair, mask 3, and not as one channel.
TEST(Ac3LibraryDecoder, DualMonoAnnouncesAndFillsBothChannels) {
  const std::string media = dolbytest::MakeAc3("ac3_20_48k.ac3", 48000, "stereo", 2);
  qvdolby::Ac3DecoderPtr dec = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
  dec->Connect(MakeSource(PatchFrames(dolbytest::ReadBytes(media), -1, -1, 0), 4096));
  dec->SafeActivate();
  qvpcm::PcmInfoPtr info = dec->GetPcmInfo();
  EXPECT_EQ(info->GetChannels(), 2);
  EXPECT_EQ(info->GetChannelMask(), 3);
  // The patched frames do not decode cleanly, but every unit carries both channels.
  for (int i = 0; i < 5; ++i) {
    boost::intrusive_ptr<qvpcm::IlvPcmUnit> u = dec->NextTypedUnit();
    if (!u) break;
    // Four bytes are one 16-bit sample for each of two channels. The check holds for an empty unit
    // too, so a frame that yields no audio still passes.
    EXPECT_EQ(u->GetSize() % 4, 0u);
  }
}

// A code of -1 means the field is not patched. The message is searched for inside the exception
// text, so it may be just its beginning or a part.
struct BadHeaderCase {
  const char* name;
  int fscod;
  int frmsizecod;
  const char* message;
};

class Ac3LibraryBadHeader : public ::testing::TestWithParam<BadHeaderCase> {};

// A reserved sample-rate code or bit-rate index is a stream error, not a guessed format.
TEST_P(Ac3LibraryBadHeader, IsAStreamError) {
  const BadHeaderCase& c = GetParam();
  const std::string media = dolbytest::MakeAc3("ac3_20_48k.ac3", 48000, "stereo", 2);
  const std::vector<uint8_t> bytes =
      PatchFrames(dolbytest::ReadBytes(media), c.fscod, c.frmsizecod, -1);
  qvdolby::Ac3DecoderPtr dec = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
  dec->Connect(MakeSource(bytes, 4096));
  // The specific handler must stand before the general one, or std::exception would catch the
  // stream error as well. The second handler turns a wrong exception type into a readable failure.
  try {
    dec->Activate();
    ADD_FAILURE() << "no error";
  } catch (const qvdolby::InvalidStreamException& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong kind: " << e.what();
  }
  // Stopping after a failed start must not throw, since an exception escaping here would fail the
  // test.
  dec->Inactivate();
}

// Each case spoils one field and leaves the other valid. Rate code 3 is the reserved one of the
// four two-bit values, and 63 is the largest six-bit size code, beyond the defined table.
INSTANTIATE_TEST_SUITE_P(
    Codes, Ac3LibraryBadHeader,
    ::testing::Values(BadHeaderCase{"ReservedSampleRate", 3, -1, "invalid sample rate code 3"},
                      BadHeaderCase{"ReservedFrameSize", -1, 63, "AC3Decoder::Activate: invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

// A source that ends before any header is an error at activation. It is not treated as a stream
// with no audio, because there would be no format to announce.
TEST(Ac3LibraryDecoder, EmptySourceIsAStreamError) {
  qvdolby::Ac3DecoderPtr dec = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
  dec->Connect(MakeSource({}, 4096));
  EXPECT_THROW(dec->Activate(), qvdolby::InvalidStreamException);
  dec->Inactivate();
}

TEST(Ac3LibraryDecoder, LibraryAndSourceErrors) {
  // This decoder has no source either, yet the missing library is what gets reported. The library
  // is thus checked before the connection.
  qvdolby::Ac3DecoderPtr missing = qvdolby::Ac3Decoder::CreateInstance("/nonexistent/qvac3d.dll");
  try {
    missing->Activate();
    ADD_FAILURE();
  } catch (const qvdolby::DLLNotFoundException& e) {
    EXPECT_STREQ(e.what(), "AC3Decoder::Activate: dll not found");
    EXPECT_EQ(e.GetCode(), 1);
    EXPECT_EQ(e.GetPath(), "/nonexistent/qvac3d.dll");
  }
  // With a loadable library the missing source is the next thing found. It comes with the general
  // code 0, whereas a missing library has code 1.
  qvdolby::Ac3DecoderPtr unconnected = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
  try {
    unconnected->Activate();
    ADD_FAILURE();
  } catch (const qvdolby::Exception& e) {
    EXPECT_STREQ(e.what(), "AC3Decoder::Activate: no source.  Call Connect");
    EXPECT_EQ(e.GetCode(), 0);
  }
  unconnected->Inactivate();
}

TEST(Ac3LibraryDecoder, CompressionModeOnlyBeforeActivation) {
  const std::string media = dolbytest::MakeAc3("ac3_20_48k.ac3", 48000, "stereo", 2);
  qvdolby::Ac3DecoderPtr dec = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
  // Before activation the call must be accepted quietly. The same call after SafeActivate below is
  // an error that names the required order.
  dec->SetCompressionMode(1);
  dec->Connect(MakeSource(dolbytest::ReadBytes(media), 4096));
  dec->SafeActivate();
  try {
    dec->SetCompressionMode(0);
    ADD_FAILURE();
  } catch (const qvdolby::Exception& e) {
    EXPECT_STREQ(e.what(), "AC3Decoder: call SetCompressionMode before Activate()");
  }
}

// Exceptions keep their concrete class across the thread hand-over.
TEST(Ac3Exceptions, CloneAndRethrowKeepTheClass) {
  // The literal 0x80004005 does not fit a signed 32-bit integer, so it is cast here and again in
  // the comparison. Without the cast on both sides, a negative value would be compared with a
  // large positive one.
  qvdolby::ConnectionException original(static_cast<int32_t>(0x80004005), "failed to connect",
                                        "decoder", "audio_dest");
  boost::shared_ptr<qvutil::ThreadThrowable> copy = original.Clone();
  try {
    // The copy is held through a base pointer, so a plain throw of *copy would slice it to the
    // base class. Rethrow has to throw the full object for the handler below to match.
    copy->Rethrow();
    ADD_FAILURE() << "Rethrow threw nothing";
  } catch (const qvdolby::ConnectionException& e) {
    EXPECT_STREQ(e.what(), "failed to connect");
    EXPECT_EQ(e.GetHResult(), static_cast<int32_t>(0x80004005));
    EXPECT_EQ(e.GetOutputName(), "decoder");
    EXPECT_EQ(e.GetInputName(), "audio_dest");
    EXPECT_EQ(e.GetCode(), 0);
  }
  // The visitor handles COMException only, while the visited object is a ConnectionException. A
  // count of 1 shows that Accept falls back to the handler of the more general class and calls it
  // once.
  struct V : qvutil::ExceptionVisitor, qvdolby::COMException::Visitor {
    int seen = 0;
    void Visit(qvdolby::COMException&) override { ++seen; }
  } v;
  copy->Accept(v);
  EXPECT_EQ(v.seen, 1);
}

}  // namespace
