// Re-blocking, the cut of a coder's delay, precision relabelling, word swapping and the WAVE
// writer, through their public faces; the WAVE files are read back by soxi.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "qverror/exceptions.h"
#include "qvpcm/coder_delay.h"
#include "qvpcm/pcm.h"
#include "qvpcm/pcm_conversions.h"
#include "qvpcm/unit_size_arranger.h"
#include "qvpcm/wave_file_writer.h"
#include "tv3test/support.h"

namespace {
using qvpcm::BasicPcmInfo;
using qvpcm::PcmInfoPtr;
using qvstream::Ptr;

// Interleaved unit over its own bytes.
struct VecUnit : qvpcm::IlvPcmUnit {
  std::vector<uint8_t> bytes;
  int32_t samples = 0;
  PcmInfoPtr info;
  uint8_t* GetChannelData(int32_t c) const override {
    // Interleaved channels start one container apart, so channel 1 of 16-bit data begins at byte
    // 2. info must be set before this is called.
    return const_cast<uint8_t*>(bytes.data()) + c * info->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return info->GetChannels(); }
  int32_t GetSampleCount() const override { return samples; }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& i) const override { i = info; }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes.size()); }
};

// Planar unit over its own bytes (not interleaved, no byte-buffer face).
struct PlanarUnit : qvpcm::PcmUnit {
  std::vector<uint8_t> bytes;
  int32_t samples = 0;
  PcmInfoPtr info;
  uint8_t* GetChannelData(int32_t c) const override {
    // Planar channels follow one another whole: with 1000 samples of 16 bits, channel 1 begins at
    // byte 2000.
    return const_cast<uint8_t*>(bytes.data()) + c * samples * info->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return 1; }
  int32_t GetSampleCount() const override { return samples; }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& i) const override { i = info; }
};

// Plays back a prepared list and then gives null for good, until Activate rewinds it. Its info is
// kept apart from that of the units, so a test can make the two disagree.
struct ListSource : qvpcm::IlvPcmSource {
  std::vector<qvstream::MediaUnitPtr> units;
  size_t next = 0;
  PcmInfoPtr info;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next = 0; }
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& i) override { i = info; }
  void NextUnit(qvstream::MediaUnitPtr& u) override {
    u = next < units.size() ? units[next++] : nullptr;
  }
};

// 16-bit sample values count up over the whole stream, channel c adding c * 10000, so any
// output sample tells where it came from.
int16_t ValueAt(int64_t index, int channel) {
  // The count repeats after 9000 samples, and the channel offset of 10000 is larger than that, so
  // channels do not overlap: sample 9001 of channel 1 gives 1 + 10000 = 10001. With six channels
  // the top values wrap in the 16-bit cast but remain distinct, as 8999 + 50000 is below 65536.
  return static_cast<int16_t>((index % 9000) + channel * 10000);
}

// Builds one unit per entry in sizes. The index runs on across units, so a lost, repeated or
// swapped sample shows up as a wrong value later.
Ptr<ListSource> CountingStream(int channels, const std::vector<int>& sizes, bool planar,
                               int container = 2) {
  Ptr<ListSource> src(new ListSource);
  // The arguments are sample rate, bits per sample, container size, channels, channel mask and
  // format tag.
  src->info = new BasicPcmInfo(48000, container * 8, container, channels, 3, 1);
  int64_t index = 0;
  for (int n : sizes) {
    std::vector<uint8_t> bytes(static_cast<size_t>(n) * channels * container);
    for (int i = 0; i < n; ++i, ++index)
      for (int c = 0; c < channels; ++c) {
        const int16_t v = ValueAt(index, c);
        // For n = 1000, stereo, 16 bits, sample 5 of channel 1 lands at (1000 + 5) * 2 = 2010 when
        // planar and at (5 * 2 + 1) * 2 = 22 when interleaved.
        const size_t pos = planar ? (static_cast<size_t>(c) * n + i) * container
                                  : (static_cast<size_t>(i) * channels + c) * container;
        // Two bytes are written whatever the container size; in a wider container the rest stays
        // zero.
        std::memcpy(&bytes[pos], &v, 2);
      }
    if (planar) {
      Ptr<PlanarUnit> u(new PlanarUnit);
      u->bytes = std::move(bytes);
      u->samples = n;
      u->info = src->info;
      src->units.push_back(u);
    } else {
      Ptr<VecUnit> u(new VecUnit);
      u->bytes = std::move(bytes);
      u->samples = n;
      u->info = src->info;
      src->units.push_back(u);
    }
  }
  return src;
}

// The two expected lists run side by side, with one entry for each unit that should come out.
struct ArrangerCase {
  const char* name;
  std::vector<int> input;
  int unit_size;
  bool planar;
  std::vector<int> expected_counts;
  std::vector<bool> expected_window;  // true: a window on an input unit (no copy)
};

class ArrangerTest : public testing::TestWithParam<ArrangerCase> {};

TEST_P(ArrangerTest, ReblocksKeepingEverySampleInOrder) {
  const ArrangerCase& tc = GetParam();
  const int channels = 2;
  Ptr<ListSource> src = CountingStream(channels, tc.input, tc.planar);
  auto arranger = qvpcm::UnitSizeArranger::CreateInstance(tc.unit_size);
  arranger->Connect(src);
  // The arranger hands on the source's own info object, and does so before activation as well.
  EXPECT_EQ(arranger->GetPcmInfo(), src->info);
  src->SafeActivate();
  arranger->SafeActivate();
  int64_t index = 0;
  for (size_t k = 0; k < tc.expected_counts.size(); ++k) {
    qvpcm::PcmUnitPtr u = arranger->NextTypedUnit();
    // A missing unit has to stop the test here, because the next lines use the pointer.
    ASSERT_TRUE(u) << "unit " << k;
    ASSERT_EQ(u->GetSampleCount(), tc.expected_counts[k]) << "unit " << k;
    // The public type does not show whether samples were copied, so the test looks for the window
    // class itself.
    EXPECT_EQ(dynamic_cast<qvpcm::detail::RangeUnit*>(u.get()) != nullptr, tc.expected_window[k])
        << "unit " << k;
    for (int i = 0; i < u->GetSampleCount(); ++i, ++index)
      for (int c = 0; c < channels; ++c) {
        int16_t v;
        // The step counts samples, so multiplying by 2 gives bytes. The same expression reads
        // windows and copies, planar or interleaved.
        std::memcpy(&v, u->GetChannelData(c) + 2 * i * u->GetChannelStep(c), 2);
        ASSERT_EQ(v, ValueAt(index, c)) << "unit " << k << " sample " << i << " channel " << c;
      }
  }
  EXPECT_FALSE(arranger->NextTypedUnit());
  // The second pull shows that the end is remembered and the source is not asked for more.
  EXPECT_FALSE(arranger->NextTypedUnit());  // stays ended
  // The value checks cannot notice a missing tail, but the total can.
  EXPECT_EQ(index, std::accumulate(tc.input.begin(), tc.input.end(), int64_t{0}));
  arranger->SafeInactivate();
}

// In LargeThenMore, two windows use 3072 of the first 4000 samples. The third unit joins the last
// 928 with 608 of the next input, so it is a copy. Two more windows then end at 3680, and the last
// 320 are copied because the source has ended. Planar puts an empty unit in the middle: its fourth
// output takes 164 samples, then none, then 348. In Exact the inputs are multiples of the size, so
// nothing is copied and no short tail follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrangerTest,
    testing::Values(
        ArrangerCase{"Small",
                     {1000, 1000, 1000, 1000},
                     1536,
                     false,
                     {1536, 1536, 928},
                     {false, false, false}},
        ArrangerCase{"Large", {4000}, 1536, false, {1536, 1536, 928}, {true, true, false}},
        ArrangerCase{"LargeThenMore",
                     {4000, 4000},
                     1536,
                     false,
                     {1536, 1536, 1536, 1536, 1536, 320},
                     {true, true, false, true, true, false}},
        ArrangerCase{
            "ShortTail", {5000}, 1536, false, {1536, 1536, 1536, 392}, {true, true, true, false}},
        ArrangerCase{"Exact", {1536, 3072}, 1536, false, {1536, 1536, 1536}, {true, true, true}},
        ArrangerCase{"Planar",
                     {1000, 700, 0, 900},
                     512,
                     true,
                     {512, 512, 512, 512, 512, 40},
                     {true, false, true, false, true, false}},
        ArrangerCase{"EndsAtOnce", {}, 1536, false, {}, {}}),
    [](const testing::TestParamInfo<ArrangerCase>& i) { return std::string(i.param.name); });

TEST(UnitSizeArranger, RefusesANonPositiveSizeAndAFormatChangeInsideACopy) {
  // The constructor goes through SetUnitSize, so a bad size is refused at creation just as it is
  // later.
  EXPECT_THROW(qvpcm::UnitSizeArranger::CreateInstance(0), std::invalid_argument);
  auto arranger = qvpcm::UnitSizeArranger::CreateInstance(16);
  EXPECT_THROW(arranger->SetUnitSize(-1), std::invalid_argument);

  Ptr<ListSource> src = CountingStream(2, {10}, false);
  Ptr<ListSource> mono = CountingStream(1, {10}, false);
  // The first unit has 10 samples and 16 are wanted, so the mono unit is pulled as well and the
  // two must be joined. The copy takes the 10 stereo samples and then meets the other channel
  // count.
  src->units.push_back(mono->units[0]);  // a mono unit in a stereo stream
  arranger->Connect(src);
  src->SafeActivate();
  arranger->SafeActivate();
  EXPECT_THROW(arranger->NextTypedUnit(), qverror::InvalidStreamParamException);
}

// The cut leaves out exactly its samples, wherever they end against the source's units, and
// the rest keeps every sample in order through both faces of the unit.
TEST(LeadingSampleCutter, LeavesOutItsSamplesAndPassesTheRestInOrder) {
  // In the case across units, 481 samples use up the first two units and 281 of the third, which
  // leaves 19 and then 40. The cut longer than the sound must give the end of the stream at once,
  // not an empty unit.
  struct Case {
    const char* name;
    int channels;
    std::vector<int> input;
    int cut;
    std::vector<int> expected_counts;
  } cases[] = {
      {"no cut", 2, {100, 50}, 0, {100, 50}},
      {"inside the first unit", 2, {1152, 1152}, 481, {671, 1152}},
      {"across units", 6, {100, 100, 300, 40}, 481, {19, 40}},
      {"on a unit boundary", 1, {256, 256, 10}, 256, {256, 10}},
      {"longer than the sound", 2, {100, 100}, 481, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ptr<ListSource> src = CountingStream(c.channels, c.input, false);
    Ptr<qvpcm::LeadingSampleCutter> cutter(new qvpcm::LeadingSampleCutter(c.cut));
    cutter->Connect(src);
    src->SafeActivate();
    cutter->SafeActivate();
    EXPECT_EQ(cutter->GetPcmInfo(), src->info);
    std::vector<int> counts;
    // Counting starts at the cut, so ValueAt gives the value that the sample had at its place in
    // the source.
    int64_t index = c.cut;
    while (qvpcm::IlvPcmUnitPtr u = cutter->NextTypedUnit()) {
      const int n = u->GetSampleCount();
      counts.push_back(n);
      // The byte size must shrink with the sample count, or a reader of the buffer would run past
      // the cut unit.
      ASSERT_EQ(u->GetSize(), static_cast<uint32_t>(n * c.channels * 2));
      for (int i = 0; i < n; ++i, ++index)
        for (int ch = 0; ch < c.channels; ++ch) {
          // One value is read by its place in the interleaved buffer and the other by channel
          // pointer and step. A cut that moved just one of them would fail here.
          int16_t by_buffer, by_channel;
          std::memcpy(&by_buffer, u->GetBuffer() + (i * c.channels + ch) * 2, 2);
          std::memcpy(&by_channel, u->GetChannelData(ch) + i * u->GetChannelStep(ch) * 2, 2);
          ASSERT_EQ(by_buffer, ValueAt(index, ch)) << "sample " << index;
          ASSERT_EQ(by_channel, ValueAt(index, ch)) << "sample " << index;
        }
    }
    EXPECT_EQ(counts, c.expected_counts);
  }
}

TEST(SamplePrecisionChanger, ReportsThePrecisionAndLeavesTheSamples) {
  Ptr<ListSource> src(new ListSource);
  // 24-bit samples in 3-byte containers are relabelled as 20-bit. The container must stay at 3,
  // since the bytes do not change.
  src->info = new BasicPcmInfo(48000, 24, 3, 2, 3, 1);
  Ptr<VecUnit> u(new VecUnit);
  // Two samples of two channels at 3 bytes each make these 12 bytes.
  u->bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  u->samples = 2;
  u->info = src->info;
  src->units = {u};
  Ptr<qvpcm::SamplePrecisionChanger> changer(new qvpcm::SamplePrecisionChanger(20));
  changer->Connect(src);
  std::vector<qvstream::ElementPtr> up;
  changer->GetSources(up);
  ASSERT_EQ(up.size(), 1u);
  src->SafeActivate();
  changer->SafeActivate();
  PcmInfoPtr info = changer->GetPcmInfo();
  ASSERT_TRUE(info);
  // This is the one field that should differ from the source's info; the checks below cover those
  // that must come through unchanged.
  EXPECT_EQ(info->GetBitsPerSample(), 20);
  EXPECT_EQ(info->GetContainerSize(), 3);
  EXPECT_EQ(info->GetChannels(), 2);
  EXPECT_EQ(info->GetSampleRate(), 48000);
  EXPECT_EQ(info->GetChannelMask(), 3);
  EXPECT_EQ(info->GetFormatTag(), 1);
  qvpcm::IlvPcmUnitPtr out = changer->NextTypedUnit();
  ASSERT_TRUE(out);
  // Equal pointers prove that the unit wraps its input and does not copy it.
  EXPECT_EQ(out->GetBuffer(), u->GetBuffer());  // no copy
  EXPECT_EQ(out->GetSize(), 12u);
  EXPECT_EQ(out->GetSampleCount(), 2);
  PcmInfoPtr unit_info;
  out->GetInfo(unit_info);
  // Activate builds one info object, and the units share it with the element, so the pointers
  // themselves can be compared.
  EXPECT_EQ(unit_info, info);
  EXPECT_FALSE(changer->NextTypedUnit());
}

// Gives out one block per pull and then null. Unlike ListSource it does not rewind on Activate, so
// it serves a single run.
struct BytesSource : qvstream::ContinuousBufferSource {
  std::vector<std::vector<uint8_t>> blocks;
  size_t next = 0;
  struct Unit : qvstream::ContinuousBufferUnit {
    std::vector<uint8_t> b;
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b.data()); }
    uint32_t GetSize() const override { return static_cast<uint32_t>(b.size()); }
  };
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& u) override {
    if (next >= blocks.size()) {
      u.reset();
      return;
    }
    Ptr<Unit> x(new Unit);
    x->b = blocks[next++];
    u = x;
  }
};

TEST(EndianConverter, SwapsEveryWordAndKeepsTheSize) {
  Ptr<BytesSource> src(new BytesSource);
  // The blocks cover an even size, an odd size and an empty one. In {9, 8, 7} the first pair turns
  // into 8, 9 and the lone 7 stays in place.
  src->blocks = {{1, 2, 3, 4}, {9, 8, 7}, {}};
  Ptr<qvpcm::EndianConverter> conv(new qvpcm::EndianConverter);
  conv->Connect(src);
  src->SafeActivate();
  conv->SafeActivate();
  const std::vector<std::vector<uint8_t>> expected = {{2, 1, 4, 3}, {8, 9, 7}, {}};
  for (const auto& e : expected) {
    auto u = conv->NextTypedUnit();
    // The empty block must still arrive as a unit of size 0, because a null here would mean the
    // end of the stream.
    ASSERT_TRUE(u);
    ASSERT_EQ(u->GetSize(), e.size());
    EXPECT_EQ(std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + u->GetSize()), e);
  }
  EXPECT_FALSE(conv->NextTypedUnit());
}

// The top byte is made unsigned before the shift, so a value of 0x80 or more does not run into the
// sign bit of int. Bytes 24 00 00 00 in hex read as 36.
uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint16_t>(f[at] | f[at + 1] << 8);
}

// riff_size is 8 less than file_size in each case. A null soxi_bits leaves out the soxi part and
// keeps the byte checks.
struct WaveCase {
  const char* name;
  int extensible;
  int channels, bits, container, mask, format_tag;
  std::vector<int> units;  // samples per unit
  uint32_t riff_size, file_size;
  const char* soxi_bits;
};

class WaveTest : public testing::TestWithParam<WaveCase> {};

TEST_P(WaveTest, HeaderFieldsAreExactAndSoxiReadsThem) {
  const WaveCase& tc = GetParam();
  tv3test::TempDir dir;
  const std::string path = dir.File("out.wav");
  Ptr<ListSource> src = CountingStream(tc.channels, tc.units, false, tc.container);
  // CountingStream sets the bits to the full container, the mask to 3 and the tag to 1, so the
  // case's own format replaces that info.
  src->info = new BasicPcmInfo(48000, tc.bits, tc.container, tc.channels, tc.mask, tc.format_tag);
  // The units get the same info object, so source and units agree on the format. The cast holds
  // because the stream was built as not planar.
  for (auto& u : src->units) dynamic_cast<VecUnit*>(u.get())->info = src->info;
  auto writer = qvpcm::WaveFileWriter::CreateInstance();
  writer->Connect(src);
  writer->SetFilename(path);
  writer->SetExtensible(tc.extensible);
  src->SafeActivate();
  writer->SafeActivate();
  size_t pulled = 0;
  while (writer->NextTypedUnit()) ++pulled;
  // The writer passes on each unit it stores, so the count must match. The null that ended the
  // loop also made it write the header.
  EXPECT_EQ(pulled, tc.units.size());
  writer->SafeInactivate();

  const std::vector<uint8_t> f = tv3test::ReadFile(path);
  // Later lines index into f directly, so a wrong size must stop the test.
  ASSERT_EQ(f.size(), tc.file_size);
  const size_t head = tc.extensible ? 68 : 44;
  // Whatever follows the header is sample data; this figure is compared with the size stored in
  // the header.
  const uint32_t data = static_cast<uint32_t>(f.size() - head);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
  EXPECT_EQ(Le32(f, 4), tc.riff_size);
  EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(Le32(f, 16), tc.extensible ? 40u : 16u);
  EXPECT_EQ(Le16(f, 20), tc.extensible ? 0xFFFE : 1);
  EXPECT_EQ(Le16(f, 22), tc.channels);
  EXPECT_EQ(Le32(f, 24), 48000u);
  // Bytes per second: 48000 * 2 channels * 2 bytes = 192000 for 16-bit stereo.
  EXPECT_EQ(Le32(f, 28), 48000u * tc.channels * tc.container);
  EXPECT_EQ(Le16(f, 32), tc.channels * tc.container);
  // For 24 bits in 4 bytes this reads 32, while the 24 stands at offset 38 of the extensible
  // header.
  EXPECT_EQ(Le16(f, 34), tc.container * 8);
  if (tc.extensible) {
    EXPECT_EQ(Le16(f, 36), 22);
    EXPECT_EQ(Le16(f, 38), tc.bits);
    EXPECT_EQ(Le32(f, 40), static_cast<uint32_t>(tc.mask));
    // The sub-format starts with the format code, 1 for integer and 3 for float, and the other 15
    // bytes are the same for both.
    const uint8_t guid[16] = {static_cast<uint8_t>(tc.format_tag ? 1 : 3),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0x10,
                              0,
                              0x80,
                              0,
                              0,
                              0xAA,
                              0,
                              0x38,
                              0x9B,
                              0x71};
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 44, f.begin() + 60),
              std::vector<uint8_t>(guid, guid + 16));
  }
  // The data tag and its size fill the last 8 header bytes, at offsets 60 and 64 of the extensible
  // header or 36 and 40 of the plain one.
  EXPECT_EQ(std::string(f.begin() + head - 8, f.begin() + head - 4), "data");
  EXPECT_EQ(Le32(f, head - 4), data);

  // soxi reads neither padded containers nor float data stored this way.
  if (!tc.soxi_bits) return;
  // soxi prints one property per flag: channels, rate, bits and samples per channel. For 1000
  // stereo samples of 16 bits the last is 4000 / (2 * 2) = 1000.
  const std::vector<std::pair<const char*, std::string>> fields = {
      {"-c", std::to_string(tc.channels)},
      {"-r", "48000"},
      {"-b", tc.soxi_bits},
      {"-s", std::to_string(data / (tc.channels * tc.container))}};
  for (const auto& [flag, want] : fields) {
    std::string out, err;
    // The exit code comes first, since the output means nothing if soxi could not read the file.
    ASSERT_EQ(tv3test::Run({"soxi", flag, path}, &out, &err), 0) << err;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(out, want) << "soxi " << flag;
  }
}

// StereoExtensible holds 1000 * 2 * 2 = 4000 data bytes, so the file has 4068 and the RIFF size is
// 4060. SixChannels24In4 has 6 * 4 = 24 bytes per sample step and 100 + 250 steps. The empty cases
// leave just a header, whose format comes from the source because no unit was seen. FloatTag uses
// tag 0, which must turn into sub-format 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveTest,
    testing::Values(WaveCase{"StereoExtensible", 1, 2, 16, 2, 3, 1, {1000}, 4060, 4068, "16"},
                    WaveCase{"StereoPlain", 0, 2, 16, 2, 3, 1, {1000}, 4036, 4044, "16"},
                    WaveCase{"Empty", 1, 2, 16, 2, 3, 1, {}, 60, 68, nullptr},
                    WaveCase{"EmptyPlain", 0, 2, 16, 2, 3, 1, {}, 36, 44, nullptr},
                    WaveCase{"SixChannels24In4",
                             1,
                             6,
                             24,
                             4,
                             63,
                             1,
                             {100, 250},
                             60 + 350 * 24,
                             68 + 350 * 24,
                             nullptr},
                    WaveCase{"Mono24", 0, 1, 24, 3, 4, 1, {777}, 36 + 777 * 3, 44 + 777 * 3, "24"},
                    WaveCase{"FloatTag", 1, 2, 32, 4, 3, 0, {10}, 60 + 80, 68 + 80, nullptr}),
    [](const testing::TestParamInfo<WaveCase>& i) { return std::string(i.param.name); });

TEST(WaveFileWriter, Failures) {
  tv3test::TempDir dir;
  Ptr<ListSource> src = CountingStream(2, {10}, false);
  {
    auto writer = qvpcm::WaveFileWriter::CreateInstance();
    writer->Connect(src);
    // No file name was set, which is an error in the calling code and so has a type of its own,
    // apart from file errors.
    EXPECT_THROW(writer->Activate(), std::logic_error);
  }
  {
    auto writer = qvpcm::WaveFileWriter::CreateInstance();
    writer->Connect(src);
    writer->SetFilename(dir.File("no/such/folder/x.wav"));
    try {
      writer->Activate();
      // Without this line the test would pass if Activate did not throw at all.
      FAIL() << "opened a file in a missing folder";
    } catch (const qverror::FileIOException& e) {
      // The exception carries the path as a separate field, so a caller need not cut it out of the
      // message.
      EXPECT_EQ(e.GetFileName(), dir.File("no/such/folder/x.wav"));
      EXPECT_NE(std::string(e.what()).find("[WaveFileWriter] failed to open file: "),
                std::string::npos);
    }
  }
  {
    // A second unit with another container size: its bytes are in, then the error.
    Ptr<ListSource> mixed = CountingStream(2, {10}, false);
    // Same channels but 4-byte containers, so the container size is what trips the check.
    Ptr<ListSource> wide = CountingStream(2, {5}, false, 4);
    mixed->units.push_back(wide->units[0]);
    auto writer = qvpcm::WaveFileWriter::CreateInstance();
    writer->Connect(mixed);
    writer->SetFilename(dir.File("mixed.wav"));
    mixed->SafeActivate();
    writer->SafeActivate();
    // The first unit sets the reference size of 2 bytes.
    ASSERT_TRUE(writer->NextTypedUnit());
    try {
      writer->NextTypedUnit();
      FAIL() << "format change passed";
    } catch (const qverror::InvalidStreamParamException& e) {
      EXPECT_NE(std::string(e.what()).find("Old container size: 2, New Container size: 4"),
                std::string::npos);
    }
    writer->SafeInactivate();  // header written: the file is a valid WAVE file again
    const std::vector<uint8_t> f = tv3test::ReadFile(dir.File("mixed.wav"));
    // SetExtensible was not called, so the 68 shows that the extensible header is the default. The
    // units add 10 * 2 * 2 = 40 and 5 * 2 * 4 = 40 bytes.
    ASSERT_EQ(f.size(), 68u + 40 + 40);
    // The stored data size counts both units, the refused one too, and so agrees with the length
    // of the file.
    EXPECT_EQ(Le32(f, 64), 80u);
  }
}

// /dev/full takes the open and refuses every write: the loss must not pass silently.
TEST(WaveFileWriter, ReportsAShortWrite) {
  // Eight units of 4096 stereo samples make 8 * 16384 = 131072 bytes. That is more than stdio
  // normally buffers, so the refusal appears while units are being pulled.
  Ptr<ListSource> src = CountingStream(2, std::vector<int>(8, 4096), false);
  auto writer = qvpcm::WaveFileWriter::CreateInstance();
  writer->Connect(src);
  writer->SetFilename("/dev/full");
  src->SafeActivate();
  try {
    writer->SafeActivate();
  } catch (const qverror::FileIOException&) {
    // Activate seeks past the header room, and a system where the device refuses that, or lacks
    // it, cannot run this test.
    GTEST_SKIP() << "/dev/full does not seek here";
  }
  bool failed = false;
  try {
    // The error may come from a unit's write or from the header at the end of the stream; both
    // throw the same type and carry the same message.
    while (writer->NextTypedUnit()) {
    }
  } catch (const qverror::FileIOException& e) {
    failed = true;
    EXPECT_NE(std::string(e.what()).find("[WaveFileWriter] failed to write: /dev/full"),
              std::string::npos);
  }
  EXPECT_TRUE(failed);
  writer->SafeInactivate();
}

}  // namespace
