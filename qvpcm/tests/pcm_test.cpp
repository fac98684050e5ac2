/*
 * Exercises the conversion of PCM units to interleaved form, both for a single unit and for the
 * graph element that wraps a stream of them. BlockUnit describes a memory block by per-channel
 * offsets and steps and counts requests for its samples, while Reference computes the expected
 * bytes from the same description without touching that counter. Together they let the tests tell
 * lazy, in-place and copying behaviour apart. ListSource plays the upstream for the element tests,
 * where connecting comes before activating and a null unit marks the end.
 */
#include "qvpcm/pcm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qvpcm/pcm_to_ilv_pcm.h"
#include "qvutil/exception.h"

namespace {
using qvpcm::BasicPcmInfo;
using qvpcm::PcmInfoPtr;
using qvstream::Ptr;

// A PCM unit over a block owned by the test: each channel starts at a container offset and
// advances by its own step, so planar, interleaved and sliced layouts can all be described.
struct BlockUnit : qvpcm::PcmUnit {
  std::vector<uint8_t> block;
  std::vector<int> offsets, steps;
  int32_t samples = 0;
  int32_t container = 0;
  PcmInfoPtr info;
  // Mutable because GetChannelData is const, and atomic because several reader threads may reach
  // it at once. A count of zero shows that no samples were requested.
  mutable std::atomic<int> data_calls{0};

  uint8_t* GetChannelData(int32_t c) const override {
    ++data_calls;
    return const_cast<uint8_t*>(block.data()) + offsets[c] * container;
  }
  int32_t GetChannelStep(int32_t c) const override { return steps[c]; }
  int32_t GetSampleCount() const override { return samples; }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& i) const override { i = info; }
};

Ptr<BlockUnit> MakeUnit(int channels, int container, int samples, std::vector<int> offsets,
                        std::vector<int> steps, int block_containers) {
  Ptr<BlockUnit> u(new BlockUnit);
  u->info = new BasicPcmInfo(48000, container * 8, container, channels, 3, 1);
  u->samples = samples;
  u->container = container;
  u->offsets = std::move(offsets);
  u->steps = std::move(steps);
  u->block.resize(static_cast<size_t>(block_containers) * container);
  // Multiplying by 7 gives a byte pattern that repeats only after 256 bytes. The largest block in
  // kLayouts is 18 * 4 = 72 bytes, so each byte there is unique and a misplaced one shows up.
  for (size_t k = 0; k < u->block.size(); ++k) u->block[k] = static_cast<uint8_t>(k * 7 + 1);
  return u;
}

// What an interleaved copy must hold, read straight from the layout description.
std::vector<uint8_t> Reference(const BlockUnit& u, int channels) {
  // Samples run in the outer loop and channels in the inner one, which is the interleaved order.
  // For PlanarStereo16, sample 1 of channel 1 is container 4 + 1 * 1 = 5, so block bytes 10 and 11
  // land at output bytes 6 and 7.
  std::vector<uint8_t> out;
  for (int j = 0; j < u.samples; ++j)
    for (int c = 0; c < channels; ++c)
      for (int b = 0; b < u.container; ++b)
        out.push_back(u.block[(u.offsets[c] + j * u.steps[c]) * u.container + b]);
  return out;
}

struct Layout {
  const char* name;
  int channels, container, samples;
  std::vector<int> offsets, steps;
  int block_containers;
  bool in_place;
};

void PrintTo(const Layout& l, std::ostream* os) {
  *os << l.name;
}

class Interleave : public ::testing::TestWithParam<Layout> {};

TEST_P(Interleave, LaysOutEverySampleAndCopiesOnlyWhenNeeded) {
  const Layout& l = GetParam();
  Ptr<BlockUnit> src =
      MakeUnit(l.channels, l.container, l.samples, l.offsets, l.steps, l.block_containers);
  const std::vector<uint8_t> expected = Reference(*src, l.channels);
  Ptr<qvpcm::detail::PcmToIlvPcmUnit> u(new qvpcm::detail::PcmToIlvPcmUnit(src));
  EXPECT_EQ(u->GetSize(), static_cast<uint32_t>(l.samples * l.channels * l.container));
  // This has to come before the buffer and channel calls below, which may read the source.
  // Reference went straight to the block, so it left the counter at zero.
  EXPECT_EQ(src->data_calls.load(), 0) << "samples touched before anybody read them";
  EXPECT_EQ(u->GetSampleCount(), l.samples);
  EXPECT_EQ(u->UsesSourceInPlace(), l.in_place);
  if (l.samples > 0) {
    ASSERT_NE(u->GetBuffer(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + u->GetSize()), expected);
  }
  for (int c = 0; c < l.channels; ++c) {
    EXPECT_EQ(u->GetChannelStep(c), l.channels);
    if (l.samples > 0) {
      EXPECT_EQ(u->GetChannelData(c), u->GetBuffer() + c * l.container);
    }
  }
  if (l.in_place) {
    EXPECT_EQ(u->GetBuffer(), src->block.data() + l.offsets[0] * l.container);
    // An in-place buffer points into the source's block, so the unit must hold a reference or the
    // block could be freed under its readers.
    EXPECT_GT(src->RefCountForTesting(), 1);
  } else {
    EXPECT_EQ(src->RefCountForTesting(), 1) << "source unit kept after the copy";
  }
}

// in_place is true just where channel c starts at container c and each step equals the channel
// count. SwappedChannelsInOneBlock has the right steps but the wrong starts, and
// StereoSliceOfSixChannels steps by 6 with 2 channels, so both need a copy.
const Layout kLayouts[] = {
    {"PlanarStereo16", 2, 2, 4, {0, 4}, {1, 1}, 8, false},
    {"InterleavedStereo16", 2, 2, 4, {0, 1}, {2, 2}, 8, true},
    {"MonoStepOne", 1, 2, 6, {0}, {1}, 6, true},
    {"MonoEveryOtherSample", 1, 2, 3, {0}, {2}, 6, false},
    {"SwappedChannelsInOneBlock", 2, 2, 4, {1, 0}, {2, 2}, 8, false},
    {"Planar24BitThreeChannels", 3, 3, 5, {0, 5, 10}, {1, 1, 1}, 15, false},
    {"StereoSliceOfSixChannels", 2, 4, 3, {2, 3}, {6, 6}, 18, false},
    {"Interleaved51In32Bit", 6, 4, 3, {0, 1, 2, 3, 4, 5}, {6, 6, 6, 6, 6, 6}, 18, true},
    {"Planar8BitGenericWidth", 2, 1, 5, {0, 5}, {1, 1}, 10, false},
    {"Planar64BitContainers", 2, 8, 2, {0, 2}, {1, 1}, 4, false},
    {"NoSamples", 2, 2, 0, {0, 0}, {1, 1}, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Pcm, Interleave, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Interleave, PlanarStereoBecomesLeftRightPairs) {
  Ptr<BlockUnit> src = MakeUnit(2, 2, 4, {0, 4}, {1, 1}, 8);
  const int16_t planar[8] = {10, 11, 12, 13, -20, -21, -22, -23};  // L0..L3 then R0..R3
  std::memcpy(src->block.data(), planar, sizeof planar);
  Ptr<qvpcm::detail::PcmToIlvPcmUnit> u(new qvpcm::detail::PcmToIlvPcmUnit(src));
  ASSERT_EQ(u->GetSize(), 16u);
  int16_t out[8];
  std::memcpy(out, u->GetBuffer(), sizeof out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 8),
            (std::vector<int16_t>{10, -20, 11, -21, 12, -22, 13, -23}));
}

TEST(Interleave, ConcurrentReadersPrepareOnce) {
  Ptr<BlockUnit> src = MakeUnit(4, 2, 4096, {0, 4096, 8192, 12288}, {1, 1, 1, 1}, 16384);
  Ptr<qvpcm::detail::PcmToIlvPcmUnit> u(new qvpcm::detail::PcmToIlvPcmUnit(src));
  std::vector<uint8_t*> seen(8);
  std::vector<std::thread> readers;
  // Odd threads ask for the buffer and even ones for channel 0, whose interleaved data starts at
  // the same address. Each thread writes its own slot of a vector sized beforehand, and the
  // results are read only after the joins.
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] { seen[t] = t % 2 ? u->GetBuffer() : u->GetChannelData(0); });
  for (auto& r : readers) r.join();
  for (uint8_t* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(src->data_calls.load(), 4);  // one look at each channel, by one preparation
  EXPECT_EQ(std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + u->GetSize()),
            Reference(*src, 4));
}

TEST(Interleave, NullUnitIsRefused) {
  try {
    // Braces matter here: with parentheses the line would declare a function and construct
    // nothing.
    qvpcm::detail::PcmToIlvPcmUnit u{qvpcm::PcmUnitPtr()};
    FAIL() << "accepted a null unit";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[PcmToIlvPcmUnit::PcmToIlvPcmUnit] pPcmUnit must not be NULL.");
  }
}

TEST(BasicPcmInfo, ConstructorOrderDiffersFromGetterOrder) {
  // The constructor takes rate, bits, container bytes, channels, mask and tag, so 24-bit stereo
  // passes 3 before 2.
  Ptr<BasicPcmInfo> info(new BasicPcmInfo(48000, 24, 3, 2, 3, 1));
  EXPECT_EQ(info->GetSampleRate(), 48000);
  EXPECT_EQ(info->GetChannels(), 2);
  EXPECT_EQ(info->GetBitsPerSample(), 24);
  EXPECT_EQ(info->GetContainerSize(), 3);
  EXPECT_EQ(info->GetChannelMask(), 3);
  EXPECT_EQ(info->GetFormatTag(), 1);
}

// An upstream that hands out prepared units, then the end.
struct ListSource : qvpcm::PcmSource {
  std::vector<qvstream::MediaUnitPtr> units;
  size_t next = 0;
  PcmInfoPtr info{new BasicPcmInfo(44100, 16, 2, 2, 3, 1)};
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& i) override { i = info; }
  void NextUnit(qvstream::MediaUnitPtr& u) override {
    // The index stops at the list's size, so later pulls keep returning null. The list keeps its
    // own references to units already handed out.
    u = next < units.size() ? units[next++] : nullptr;
  }
};

struct OtherUnit : qvstream::MediaUnit {};

TEST(PcmToIlvPcm, WrapsEveryUnitLazilyAndEndsWithTheUpstream) {
  Ptr<ListSource> src(new ListSource);
  Ptr<BlockUnit> a = MakeUnit(2, 2, 4, {0, 4}, {1, 1}, 8);
  Ptr<BlockUnit> b = MakeUnit(2, 2, 4, {0, 1}, {2, 2}, 8);
  src->units = {a, b};
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  ilv->Connect(src);
  EXPECT_TRUE(ilv->QueryCapability());
  std::vector<qvstream::ElementPtr> up;
  ilv->GetSources(up);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].get(), static_cast<qvstream::Element*>(src.get()));
  EXPECT_EQ(ilv->GetPcmInfo(), src->info);  // the upstream's own info object

  src->SafeActivate();
  ilv->SafeActivate();
  qvpcm::IlvPcmUnitPtr u1 = ilv->NextTypedUnit();
  qvpcm::IlvPcmUnitPtr u2 = ilv->NextTypedUnit();
  ASSERT_TRUE(u1 && u2);
  EXPECT_EQ(a->data_calls.load() + b->data_calls.load(), 0);  // nothing read, nothing done
  // The second unit is already interleaved, so its block is used directly, while the planar first
  // one has to be copied.
  EXPECT_EQ(u2->GetBuffer(), b->block.data());
  EXPECT_EQ(std::vector<uint8_t>(u1->GetBuffer(), u1->GetBuffer() + u1->GetSize()),
            Reference(*a, 2));
  EXPECT_FALSE(ilv->NextTypedUnit());
  EXPECT_FALSE(ilv->NextTypedUnit());
  ilv->SafeInactivate();
}

// The upstream unit is not null, yet the typed pull must report the end because it is not a PCM
// unit; no exception is expected.
TEST(PcmToIlvPcm, UnitsOfAnotherTypeReadAsTheEnd) {
  Ptr<ListSource> src(new ListSource);
  src->units = {new OtherUnit};
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  ilv->Connect(src);
  src->SafeActivate();
  ilv->SafeActivate();
  EXPECT_FALSE(ilv->NextTypedUnit());
  ilv->SafeInactivate();
}

TEST(PcmToIlvPcm, ActivationWithoutUpstreamFailsAndNamesTheMethod) {
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  try {
    ilv->SafeActivate();
    FAIL() << "activated without an upstream";
  } catch (const qvutil::Exception& e) {
    EXPECT_STREQ(e.what(), "[PcmToIlvPcm::Activate] no source.....Call Connect");
  }
  // A failed activation must leave the element inactive, and its queries must answer with null or
  // an empty list rather than throw.
  EXPECT_FALSE(ilv->IsActive());
  EXPECT_FALSE(ilv->GetPcmInfo());
  std::vector<qvstream::ElementPtr> up;
  ilv->GetSources(up);
  EXPECT_TRUE(up.empty());
}

}  // namespace
