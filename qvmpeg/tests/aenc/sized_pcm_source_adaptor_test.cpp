// The sized reader and the PCM supply: exact-size interleaved blocks across unit boundaries,
// along any channel step, the end of the source, and units that do not match the stream.
#include "qvmpeg/sized_pcm_source_adaptor.h"

#include <gtest/gtest.h>

#include <numeric>

#include "aenc_test_util.h"
#include "qverror/exceptions.h"

namespace {

using aenctest::Format;
using qvmpeg::detail::SizedPcmSourceAdaptor;

// Frames 0, 1, 2 ... with sample (frame, channel) = frame * 16 + channel, 16-bit.
std::vector<uint8_t> Counting(size_t frames, int channels, int container = 2) {
  std::vector<uint8_t> b(frames * channels * container);
  for (size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      const uint32_t v = static_cast<uint32_t>(f * 16 + c);
      for (int k = 0; k < container; ++k)
        b[(f * channels + c) * container + k] = uint8_t(v >> (8 * k));
    }
  return b;
}

TEST(SizedPcmSourceAdaptor, FillsExactBlocksAcrossUnitsInOrder) {
  struct Case {
    const char* name;
    size_t total, unit;
    int channels, container;
    std::vector<uint32_t> requests, answers;
  } cases[] = {
      // Three units of 400 frames fill one 1152-frame request, the rest comes next.
      {"three 400-frame units", 1200, 400, 2, 2, {1152, 1152, 1152}, {1152, 48, 0}},
      // The source ends inside a request: the short count, then 0.
      {"ends after 1000", 1000, 1000, 2, 2, {1152, 1152}, {1000, 0}},
      {"mono, small units", 1000, 7, 1, 2, {300, 300, 300, 300, 1}, {300, 300, 300, 100, 0}},
      {"six channels of 4 bytes",
       500,
       160,
       6,
       4,
       {80, 80, 80, 80, 80, 80, 80},
       {80, 80, 80, 80, 80, 80, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qvpcm::PcmInfoPtr info = Format(48000, c.channels, c.container * 8, c.container);
    const std::vector<uint8_t> input = Counting(c.total, c.channels, c.container);
    SizedPcmSourceAdaptor reader(aenctest::PlanarSource(input, info, c.unit));
    std::vector<uint8_t> got;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      const size_t frame = size_t(c.channels) * c.container;
      std::vector<uint8_t> block(c.requests[i] * frame + 8, 0xEE);
      EXPECT_EQ(reader.Read(block.data(), c.requests[i]), c.answers[i]) << "request " << i;
      // Nothing is written past the frames answered.
      for (size_t k = c.answers[i] * frame; k < block.size(); ++k)
        ASSERT_EQ(block[k], 0xEE) << "request " << i << " byte " << k;
      got.insert(got.end(), block.begin(), block.begin() + c.answers[i] * frame);
    }
    EXPECT_EQ(got, input);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.FramesRead(), c.total);
  }
}

TEST(SizedPcmSourceAdaptor, ReadsAlongTheChannelStep) {
  // Stereo stored interleaved (step 2) and the same stored planar (step 1) read alike; a
  // slice whose channels start apart with step 4 picks every other frame of a 4-channel block.
  const qvpcm::PcmInfoPtr info = Format(48000, 2, 16, 2);
  const std::vector<uint8_t> input = Counting(333, 2);
  for (bool interleaved : {true, false}) {
    auto source = aenctest::Source(
        info, {interleaved ? aenctest::Interleaved(input, info) : aenctest::Planar(input, info)});
    SizedPcmSourceAdaptor reader(source);
    std::vector<uint8_t> out(input.size());
    EXPECT_EQ(reader.Read(out.data(), 400), 333u);
    EXPECT_EQ(out, input) << (interleaved ? "interleaved" : "planar");
  }
  const std::vector<uint8_t> wide = Counting(100, 4);
  auto source = aenctest::Source(
      info, {new aenctest::BlockUnit(wide, Format(48000, 2, 16, 2), 50, {1, 3}, 8)});
  SizedPcmSourceAdaptor reader(source);
  std::vector<uint8_t> out(50 * 4);
  ASSERT_EQ(reader.Read(out.data(), 50), 50u);
  for (int f = 0; f < 50; ++f) {
    EXPECT_EQ(out[f * 4] | out[f * 4 + 1] << 8, f * 2 * 16 + 1) << f;
    EXPECT_EQ(out[f * 4 + 2] | out[f * 4 + 3] << 8, f * 2 * 16 + 3) << f;
  }
}

TEST(SizedPcmSourceAdaptor, SupplySetsTheFinishedBitOnlyAtTheEnd) {
  const qvpcm::PcmInfoPtr info = Format(48000, 2, 16, 2);
  SizedPcmSourceAdaptor reader(aenctest::PlanarSource(Counting(1000, 2), info, 1000));
  qvmpeg::detail::PcmSupplyState state;
  state.reader = &reader;
  qvmpeg::XqempegEncoderInstance instance;
  instance.user_data = reinterpret_cast<uintptr_t>(&state);
  instance.frames_per_call = 1152;
  instance.status_flags = 0x5;
  std::vector<uint8_t> block(1152 * 4);
  EXPECT_EQ(qvmpeg::detail::SupplyPcm(&instance, block.data()), 1000);
  EXPECT_EQ(instance.status_flags, 0x5);
  EXPECT_EQ(qvmpeg::detail::SupplyPcm(&instance, block.data()), 0);
  EXPECT_EQ(static_cast<uint32_t>(instance.status_flags), 0x80000005u);
  // No reader behind the user word: nothing to read, finished.
  qvmpeg::XqempegEncoderInstance lost;
  lost.frames_per_call = 10;
  EXPECT_EQ(qvmpeg::detail::SupplyPcm(&lost, block.data()), 0);
  EXPECT_LT(lost.status_flags, 0);
}

TEST(SizedPcmSourceAdaptor, RefusesUnitsAndStreamsItCannotReadSafely) {
  const qvpcm::PcmInfoPtr stereo = Format(48000, 2, 16, 2);
  // A mono unit in a stereo stream would be read past its one channel.
  auto source =
      aenctest::Source(stereo, {aenctest::Interleaved(Counting(10, 2), stereo),
                                aenctest::Interleaved(Counting(10, 1), Format(48000, 1, 16, 2))});
  SizedPcmSourceAdaptor reader(source);
  std::vector<uint8_t> out(40 * 4);
  try {
    reader.Read(out.data(), 40);
    ADD_FAILURE() << "mono unit read as stereo";
  } catch (const qverror::InvalidStreamParamException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[SizedPcmSourceAdaptor::Read] PCM unit format changed: 1 channels of 2 bytes, the "
              "stream has 2 channels of 2 bytes.");
  }
  // More channels than the reader keeps steps for.
  auto wide = aenctest::Source(Format(48000, 65, 16, 2), {});
  EXPECT_THROW(SizedPcmSourceAdaptor{wide}, qverror::InvalidStreamParamException);
  auto none = aenctest::Source(nullptr, {});
  EXPECT_THROW(SizedPcmSourceAdaptor{none}, qverror::InvalidStreamException);
  // 64 channels are fine.
  auto most = aenctest::Source(Format(48000, 64, 16, 2),
                               {aenctest::Interleaved(Counting(3, 64), Format(48000, 64, 16, 2))});
  SizedPcmSourceAdaptor reader64(most);
  std::vector<uint8_t> out64(3 * 64 * 2);
  EXPECT_EQ(reader64.Read(out64.data(), 3), 3u);
  EXPECT_EQ(out64, Counting(3, 64));
}

}  // namespace
