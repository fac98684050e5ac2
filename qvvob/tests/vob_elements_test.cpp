// VOB elements: LPCM payloads to PCM (by hand and against ffmpeg's decode of the authored
// set's 16- and 24-bit streams), the sub-picture source with the program chain's palette,
// the timed video parser over the set's VOB (against ffprobe's times), and the stream unit.
#include "qvvob/vob_elements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "dvd_set.h"
#include "payload_doubles.h"
#include "qverror/exceptions.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"
#include "tv3test/stream_doubles.h"

using namespace qvvob;

namespace {

using vobtest::MakePayload;
using vobtest::Packet;
using vobtest::Payload;

using PayloadList = tv3test::ListSource<qvmpeg::MpegPayloadSource, Payload>;

// The packets of one stream of a program-stream file, through the library's demultiplexer.
struct Demux {
  // Pulls run from the branch back to the reader, which hands the file on in pieces of up to 1
  // MiB. The branch is connected before the splitter is activated, and is itself activated last.
  Demux(const std::string& file, const qvmpeg::CID& cid) {
    reader = tv3test::MakeSource(tv3test::ReadFile(file), 1 << 20);
    program = qvmpeg::MpegProgramParser::CreateInstance();
    program->Connect(reader);
    program->SafeActivate();
    packets = qvmpeg::MpegPackToPacket::CreateInstance();
    packets->Connect(program);
    packets->SafeActivate();
    splitter = qvmpeg::MpegPacketSplitter::CreateInstance();
    splitter->Connect(packets);
    branch = qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid);
    branch->Connect(splitter);
    splitter->SafeActivate();
    branch->SafeActivate();
  }
  // Builds a new converter on the one shared branch at each call. The Demux has to outlive the
  // reading, since its destructor inactivates the branch that the returned source pulls from.
  qvmpeg::MpegPayloadSourcePtr Payloads() {
    auto p = qvmpeg::MpegPacketToPayload::CreateInstance();
    p->Connect(branch);
    p->SafeActivate();
    return p;
  }
  // Shuts the two down in the reverse order of their activation, while the elements behind them
  // still exist.
  ~Demux() {
    branch->SafeInactivate();
    splitter->SafeInactivate();
  }
  // Declared in the order of the data's path, so that they are released from the branch back to
  // the reader.
  boost::intrusive_ptr<tv3test::BytesSource> reader;
  qvmpeg::MpegProgramParserPtr program;
  qvmpeg::MpegPackToPacketPtr packets;
  qvmpeg::MpegPacketSplitterPtr splitter;
  qvmpeg::MpegPacketSplitterBranchPtr branch;
};

// Stays empty when there is no authored set, so callers can test the result with empty(); adding
// the suffix regardless would give a path that looks valid.
std::string VideoTs() {
  const std::string set = dvdset::Set();
  return set.empty() ? set : set + "/VIDEO_TS/";
}

// ---------------------------------------------------------------------------------------
// LPCM.

std::vector<uint8_t> Lpcm(uint8_t format, size_t audio_bytes) {
  // Seven bytes go before the samples. In the format byte the top two bits 0, 1 and 2 select 16,
  // 20 and 24 bits, and the low three hold the channel count less one: 0x45 is 20-bit with 5 + 1 =
  // 6 channels.
  std::vector<uint8_t> b = {0xA0, 0x01, 0x00, 0x04, 0x00, format, 0x80};
  // The step 7 is odd, so 256 bytes in a row are all different and a swapped or misplaced byte
  // shows up in the comparison.
  for (size_t i = 0; i < audio_bytes; ++i) b.push_back(uint8_t(i * 7 + 3));
  return b;
}

qvpcm::PcmUnitPtr Pull(const VOBPayloadToPcmPtr& e) {
  return e->NextTypedUnit();
}

// Each row feeds its own payload and then a small 16-bit stereo one, so that a change of format
// inside one stream is covered too.
TEST(VOBPayloadToPcm, ConvertsEachQuantization) {
  struct Case {
    const char* name;
    uint8_t format;
    size_t audio;
    int rate, bits, container, channels, mask;
    uint32_t out_bytes;
  };
  // 20- and 24-bit samples go out in 4-byte containers. Sixty bytes of 20-bit audio are 60 / 2.5 =
  // 24 samples, so 96 bytes; 24 bytes of 24-bit audio are 8 samples, so 32 bytes. Quantization 3
  // is described as 16-bit but gives an empty unit, not an error or the end of the stream.
  const Case cases[] = {
      {"stereo 16-bit", 0x01, 2000, 48000, 16, 2, 2, 0x3, 2000},
      {"6-channel 20-bit", 0x45, 60, 48000, 20, 4, 6, 0x3F, 96},
      {"stereo 24-bit", 0x81, 24, 48000, 24, 4, 2, 0x3, 32},
      {"6-channel 16-bit 96 kHz", 0x25, 24, 96000, 16, 2, 6, 0x3F, 24},
      {"mono 16-bit", 0x00, 10, 48000, 16, 2, 1, 0x4, 10},
      {"5 channels", 0x04, 20, 48000, 16, 2, 5, 0x607, 20},
      {"quantization 3", 0xC1, 40, 48000, 16, 2, 2, 0x3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> in = Lpcm(c.format, c.audio);
    auto e = VOBPayloadToPcm::CreateInstance();
    e->Connect(tv3test::Activated<PayloadList>(
        std::deque<boost::intrusive_ptr<Payload>>{MakePayload(in), MakePayload(Lpcm(0x01, 4))}));
    e->SafeActivate();
    // Asked for before a unit is pulled: activation has to look at the first payload's header
    // already, and that payload still has to come out as the first unit below.
    qvpcm::PcmInfoPtr info = e->GetPcmInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetSampleRate(), c.rate);
    EXPECT_EQ(info->GetBitsPerSample(), c.bits);
    EXPECT_EQ(info->GetContainerSize(), c.container);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetChannelMask(), c.mask);
    EXPECT_EQ(info->GetFormatTag(), 1);
    auto u = boost::dynamic_pointer_cast<qvpcm::IlvPcmUnit>(Pull(e));
    ASSERT_TRUE(u);
    ASSERT_EQ(u->GetSize(), c.out_bytes);
    // The count is per channel, not over all of them: the 20-bit row gives 96 / (6 x 4) = 4.
    EXPECT_EQ(u->GetSampleCount(), int(c.out_bytes) / (c.channels * c.container));
    // The step from one sample of a channel to its next counts samples, not bytes, so it is the
    // channel count in an interleaved unit.
    EXPECT_EQ(u->GetChannelStep(0), c.channels);
    if (c.out_bytes) {
      EXPECT_EQ(u->GetChannelData(1), u->GetBuffer() + c.container);
    } else {
      EXPECT_EQ(u->GetChannelData(1), nullptr);
    }
    const uint8_t* o = u->GetBuffer();
    const uint8_t* p = in.data();
    if (c.bits == 16 && c.out_bytes) {
      for (uint32_t i = 0; i < c.out_bytes; i += 2) {
        // The stream has the high byte first and the output the low byte first, so each pair of
        // bytes changes places; 7 skips the payload header.
        ASSERT_EQ(o[i], p[7 + i + 1]) << i;
        ASSERT_EQ(o[i + 1], p[7 + i]) << i;
      }
    }
    if (c.bits == 20) {
      // first frame, channel 0: 0, high nibble of the low-bits area, then the high part
      EXPECT_EQ(o[0], 0);
      // Samples are stored in groups of two frames. Here 12 samples have their upper 16 bits in
      // the first 24 bytes, followed by 6 bytes of nibbles, one nibble per sample, so that area
      // starts at 7 + 24 = 31.
      EXPECT_EQ(o[1], p[31] & 0xF0);
      EXPECT_EQ(o[2], p[8]);
      EXPECT_EQ(o[3], p[7]);
      // first frame, channel 1: the low nibble of the same byte
      EXPECT_EQ(o[5], uint8_t(p[31] << 4));
      // second frame, channel 0: nibble 6, the high four bits of area byte 3
      EXPECT_EQ(o[24 + 1], p[34] & 0xF0);
      // The second frame's high parts follow the six of the first, 6 x 2 = 12 bytes in; its output
      // starts at 6 x 4 = 24.
      EXPECT_EQ(o[24 + 3], p[7 + 12]);
    }
    if (c.bits == 24) {
      // pair layout: high parts of frame 1, of frame 2, low bytes of frame 1, of frame 2
      EXPECT_EQ(0, o[0]);
      // For stereo a pair is 4 samples: 8 bytes of high parts, then 4 low bytes. The first low
      // byte is thus at offset 8 after the header, and it lands just above the zero byte that
      // fills the container.
      EXPECT_EQ(o[1], p[7 + 8]);
      EXPECT_EQ(o[2], p[8]);
      EXPECT_EQ(o[3], p[7]);
      EXPECT_EQ(o[8 + 1], p[7 + 10]);  // frame 2, channel 0
      EXPECT_EQ(o[8 + 3], p[7 + 4]);
    }
    // Each payload keeps its own format; the element's info stays the first one's.
    qvpcm::PcmUnitPtr second = Pull(e);
    ASSERT_TRUE(second);
    qvpcm::PcmInfoPtr si;
    second->GetInfo(si);
    EXPECT_EQ(si->GetChannels(), 2);
    EXPECT_EQ(e->GetPcmInfo()->GetChannels(), c.channels);
    // The two payloads give exactly two units, with no empty one added at the end.
    EXPECT_FALSE(Pull(e));
  }
}

// Joins the bytes of all units up to the first null; an empty unit does not stop it. The counter
// is added to and not reset, so the caller has to start it at zero.
std::vector<uint8_t> Drain(const VOBPayloadToPcmPtr& e, size_t* units = nullptr) {
  std::vector<uint8_t> all;
  while (auto u = boost::dynamic_pointer_cast<qvpcm::IlvPcmUnit>(Pull(e))) {
    all.insert(all.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    if (units) ++*units;
  }
  return all;
}

TEST(VOBPayloadToPcm, PairsSplitOverPayloadsAndTheStreamsEnd) {
  // Two 24-bit stereo pairs, whole in one payload or split inside the second pair.
  const std::vector<uint8_t> whole = Lpcm(0x81, 24);
  auto one = VOBPayloadToPcm::CreateInstance();
  one->Connect(tv3test::Activated<PayloadList>(
      std::deque<boost::intrusive_ptr<Payload>>{MakePayload(whole)}));
  one->SafeActivate();
  const std::vector<uint8_t> want = Drain(one);
  ASSERT_EQ(want.size(), 32u);
  // A stereo 24-bit pair takes 12 bytes, so a cut after 18 leaves 6 bytes of the second pair:
  // three of its four high parts. The converter has to hold them until the next payload brings the
  // last high part and the four low bytes.
  std::vector<uint8_t> first(whole.begin(), whole.begin() + 7 + 18);
  // The second payload needs a header of its own; without the copy its first 7 audio bytes would
  // be taken for one.
  std::vector<uint8_t> second(whole.begin(), whole.begin() + 7);
  second.insert(second.end(), whole.begin() + 7 + 18, whole.end());
  auto split = VOBPayloadToPcm::CreateInstance();
  split->Connect(tv3test::Activated<PayloadList>(
      std::deque<boost::intrusive_ptr<Payload>>{MakePayload(first), MakePayload(second)}));
  split->SafeActivate();
  size_t units = 0;
  EXPECT_EQ(Drain(split, &units), want);
  // Two payloads, two units: the bytes carried over are joined to the second unit and do not come
  // out as a third.
  EXPECT_EQ(units, 2u);

  // Three frames and the end: the last frame keeps its high parts, its low bits are zero.
  const std::vector<uint8_t> odd = Lpcm(0x81, 18);
  auto e = VOBPayloadToPcm::CreateInstance();
  e->Connect(
      tv3test::Activated<PayloadList>(std::deque<boost::intrusive_ptr<Payload>>{MakePayload(odd)}));
  e->SafeActivate();
  const std::vector<uint8_t> got = Drain(e);
  ASSERT_EQ(got.size(), 3u * 2 * 4);
  // After the 12 bytes of the first pair, offsets 12 to 15 hold the third frame's high parts.
  // Offsets 16 and 17 would start a fourth frame, which is incomplete, so they do not appear in
  // the output.
  const std::vector<uint8_t> last = {0, 0, odd[7 + 12 + 1], odd[7 + 12],
                                     0, 0, odd[7 + 15],     odd[7 + 14]};
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.end()), last);

  // A payload shorter than its header is a stream error; the stream goes on after it.
  auto bad = VOBPayloadToPcm::CreateInstance();
  bad->Connect(tv3test::Activated<PayloadList>(std::deque<boost::intrusive_ptr<Payload>>{
      MakePayload(Lpcm(0x01, 4)), MakePayload({0xA0, 1, 2}), MakePayload(Lpcm(0x01, 4))}));
  bad->SafeActivate();
  ASSERT_TRUE(Pull(bad));
  EXPECT_THROW(Pull(bad), qverror::InvalidStreamException);
  // Works only if the pull that threw had already taken the bad payload off the source; otherwise
  // the same error would come again.
  ASSERT_TRUE(Pull(bad));
  EXPECT_FALSE(Pull(bad));

  // No payload at all: activation succeeds, nothing is described, the stream is empty.
  auto empty = VOBPayloadToPcm::CreateInstance();
  empty->Connect(tv3test::Activated<PayloadList>(std::deque<boost::intrusive_ptr<Payload>>{}));
  empty->SafeActivate();
  EXPECT_FALSE(empty->GetPcmInfo());
  EXPECT_FALSE(Pull(empty));
}

// The LPCM of the authored set, against ffmpeg's own decode of the same VOB.
TEST(VOBPayloadToPcm, SetStreamsEqualFfmpegDecode) {
  const std::string dir = VideoTs();
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* vob;
    const char* format;
    int bits;
  };
  // The 24-bit stream is compared with 32-bit samples because the element puts the 24 bits in the
  // upper three bytes of a 4-byte container and leaves the lowest zero.
  for (const Case& c : {Case{"VTS_01_1.VOB", "s16le", 16}, Case{"VTS_02_1.VOB", "s32le", 24}}) {
    SCOPED_TRACE(c.vob);
    tv3test::TempDir tmp;
    // Picks the stream by its id 0xA0, the same sub-stream the Demux below selects, so both sides
    // decode the same audio.
    ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", dir + c.vob, "-map",
                               "0:i:0xa0", "-f", c.format, tmp.File("ref.pcm")}));
    const std::vector<uint8_t> ref = tv3test::ReadFile(tmp.File("ref.pcm"));
    // Without a lower bound, an empty reference and an empty result would compare as equal.
    ASSERT_GT(ref.size(), 48000u);
    Demux d(dir + c.vob, qvmpeg::CID(0, 0xBD, 0xA0));
    auto e = VOBPayloadToPcm::CreateInstance();
    e->Connect(d.Payloads());
    e->SafeActivate();
    EXPECT_EQ(e->GetPcmInfo()->GetBitsPerSample(), c.bits);
    std::vector<uint8_t> got;
    while (auto u = boost::dynamic_pointer_cast<qvpcm::IlvPcmUnit>(Pull(e)))
      got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    EXPECT_EQ(got.size(), ref.size());
    // The form with two end iterators stops at the shorter range, so differing lengths are no
    // danger. Reaching the end of got only proves it to be a prefix of the reference; together
    // with the size check above it means equality.
    const auto diff = std::mismatch(got.begin(), got.end(), ref.begin(), ref.end());
    size_t frames_differ = 0;
    // Steps of 8 bytes are one stereo frame of 4-byte samples or two of 2-byte ones. The count
    // only serves the message: it tells a single bad spot from a shift that spoils all that
    // follows.
    for (size_t i = 0; i + 8 <= got.size() && i + 8 <= ref.size(); i += 8)
      frames_differ += std::memcmp(&got[i], &ref[i], 8) != 0;
    EXPECT_TRUE(diff.first == got.end())
        << "first difference at byte " << (diff.first - got.begin()) << ", frames differing "
        << frames_differ;
  }
}

// ---------------------------------------------------------------------------------------
// Sub-pictures.

std::vector<uint8_t> Spu(size_t bytes, int size_field, uint8_t seed) {
  std::vector<uint8_t> b(bytes + 1);
  b[0] = 0x20;
  for (size_t i = 1; i < b.size(); ++i) b[i] = uint8_t(seed + i * 13);
  if (size_field >= 0) {
    b[1] = uint8_t(size_field >> 8);
    b[2] = uint8_t(size_field);
  }
  return b;
}

// The null title set means that units from this source carry no palette.
VOBSubPicSourcePtr Source(std::deque<boost::intrusive_ptr<Payload>> units) {
  auto s = VOBSubPicSource::CreateInstance(nullptr);
  s->Connect(tv3test::Activated<PayloadList>(std::move(units)));
  s->SafeActivate();
  return s;
}

TEST(VOBSubPicSource, GathersUnits) {
  struct Case {
    const char* name;
    std::vector<size_t> payloads;  // bytes after the sub-stream id
    uint32_t copied;               // then 0xFF up to 3000
  };
  // The unit's size counts its own two size bytes, so 2016 + 984 = 3000 fills it exactly. With
  // 2016 alone, the 984 missing bytes are filled in.
  const Case cases[] = {
      {"two payloads", {2016, 984}, 3000},
      {"stream ends after the first", {2016}, 2016},
      {"second holds more than needed", {2016, 1500}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<boost::intrusive_ptr<Payload>> list;
    std::vector<uint8_t> all;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      auto b = Spu(c.payloads[i], i == 0 ? 3000 : -1, uint8_t(i));
      all.insert(all.end(), b.begin() + 1, b.end());
      // The second payload has a later time, 54000, so the checks below would notice if the unit
      // took its time from any payload but the first.
      list.push_back(MakePayload(b, i == 0 ? 3 : 2, 27000 * (i + 1)));
    }
    auto s = Source(list);
    SubPicUnitPtr u = s->NextSubPicUnit();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->GetSize(), 3000u);
    EXPECT_EQ(0, std::memcmp(u->GetBuffer(), all.data(), c.copied));
    for (uint32_t i = c.copied; i < 3000; ++i) ASSERT_EQ(u->GetBuffer()[i], 0xFF) << i;
    EXPECT_EQ(u->GetPTS(), 27000);
    EXPECT_EQ(u->GetTimeFlags(), 3);
    EXPECT_FALSE(u->GetInfo());  // no title set: no palette
    // In the third row 2016 + 1500 leaves 516 bytes over; they are dropped and do not start
    // another unit.
    EXPECT_FALSE(s->NextSubPicUnit());
  }
  // Without a time in the packet the unit gets time 0, but its flags still say that both times are
  // present.
  auto s = Source({MakePayload(Spu(10, 10, 0), 0)});
  SubPicUnitPtr u = s->NextSubPicUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetPTS(), 0);
  EXPECT_EQ(u->GetTimeFlags(), 3);
}

TEST(VOBSubPicSource, MalformedPayloadsAreStreamErrors) {
  struct Case {
    const char* name;
    std::deque<boost::intrusive_ptr<Payload>> units;
  };
  // Two bytes hold the id and only half of the size field. A size of 3 is the largest one refused.
  // In the last row the unit claims 40 bytes and has 10 when the empty payload comes, so those 10
  // are given up with it.
  const Case cases[] = {
      {"first payload of 2 bytes", {MakePayload({0x20, 0x00}), MakePayload(Spu(10, 10, 0))}},
      {"empty first payload", {MakePayload({}), MakePayload(Spu(10, 10, 0))}},
      {"size field below 4", {MakePayload(Spu(10, 3, 0)), MakePayload(Spu(10, 10, 0))}},
      {"empty payload inside a unit",
       {MakePayload(Spu(10, 40, 0)), MakePayload({}), MakePayload(Spu(10, 10, 0))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Source(c.units);
    EXPECT_THROW(s->GetNextUnit(), qverror::InvalidStreamException);
    // The bad bytes are consumed; the next unit reads normally.
    SubPicUnitPtr u = s->NextSubPicUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetSize(), 10u);
  }
}

TEST(VOBSubPicSource, PaletteFromTheProgramChain) {
  struct Case {
    uint8_t y, cr, cb;
    uint8_t r, g, b;
  };
  // Grey passes through unchanged, 16 staying 16, so luma is not stretched to the full range. The
  // third row drives red up to 255 and the fourth down to 0, the two ends where a byte would wrap
  // if the result were not clamped.
  const Case cases[] = {{16, 128, 128, 16, 16, 16},
                        {82, 240, 90, 238, 15, 15},
                        {235, 240, 16, 255, 194, 37},
                        {16, 16, 240, 0, 57, 214}};
  std::vector<uint8_t> pgc(qvvob::detail::PGCI::kHeaderSize);
  // Each of the palette's entries takes 4 bytes from offset 164, with luma, Cr and Cb in bytes 1
  // to 3. Entry 3 starts at 164 + 12 = 176, so its luma is byte 177. Cr comes before Cb; swapping
  // them would exchange the red and blue shifts.
  for (size_t i = 0; i < 4; ++i) {
    pgc[164 + 4 * i + 1] = cases[i].y;
    pgc[164 + 4 * i + 2] = cases[i].cr;
    pgc[164 + 4 * i + 3] = cases[i].cb;
  }
  qvvob::detail::PGCI p(qvvob::detail::IfoBytes(pgc.data(), pgc.size()));
  // Sixteen colours of three bytes each; the twelve entries not set above are converted too but
  // not checked.
  uint8_t rgb[48];
  qvvob::detail::PaletteToRgb(p, rgb);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rgb[3 * i], cases[i].r);
    EXPECT_EQ(rgb[3 * i + 1], cases[i].g);
    EXPECT_EQ(rgb[3 * i + 2], cases[i].b);
  }

  // Over the authored set: the palette of title set 1, program chain 1.
  const std::string dir = VideoTs();
  ASSERT_FALSE(dir.empty());
  VMGPtr vmg = VMG::CreateInstance(dir);
  auto s = VOBSubPicSource::CreateInstance(vmg);
  EXPECT_FALSE(s->GetSubPicInfo());
  // The third value is the title set and the fourth the program chain. The set has no title set 9,
  // so the call has to leave the source without a palette and not fail.
  ST_TITLE_INFO bad{3, 0, 9, 1, 1, 0, 0};
  s->SetTitle(bad);
  EXPECT_FALSE(s->GetSubPicInfo());
  ST_TITLE_INFO title{3, 0, 1, 1, 1, 0, 0};
  s->SetTitle(title);
  SubPicInfoPtr info = s->GetSubPicInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetStreamType(), 0x802);
  // The cast makes the comparison about one object: converting to the base may change the
  // pointer's value, so raw addresses could differ.
  EXPECT_EQ(s->GetElmInfo().get(), static_cast<qvmpeg::MpegElmInfo*>(info.get()));
  // Title sets are asked for by number from 1, but the items of the program chain table by index
  // from 0, so program chain 1 is item 0.
  qvvob::detail::PaletteToRgb(*vmg->GetTitleSet(1)->GetPGCIT()->GetItem(0)->GetPGCI(), rgb);
  EXPECT_EQ(0, std::memcmp(info->GetPalette(), rgb, 48));
  // A title naming no program chain leaves the palette as it was.
  ST_TITLE_INFO none{3, 0, 1, 7, 1, 0, 0};
  s->SetTitle(none);
  // Compares pointers, so the old info object itself has to stay in place, not merely an equal
  // palette.
  EXPECT_EQ(s->GetSubPicInfo(), info);

  // The set's sub-picture stream, with the palette on every unit.
  Demux d(dir + "VTS_01_1.VOB", qvmpeg::CID(0, 0xBD, 0x20));
  s->Connect(d.Payloads());
  s->SafeActivate();
  int units = 0;
  std::vector<uint8_t> got;
  while (SubPicUnitPtr u = s->NextSubPicUnit()) {
    ++units;
    EXPECT_EQ(u->GetInfo(), info);
    // The unit has to be as long as its own first two bytes say, which fails if the gathering
    // starts at the wrong payload or leaves the sub-stream id in.
    EXPECT_EQ(u->GetSize(), uint32_t(u->GetBuffer()[0] << 8 | u->GetBuffer()[1]));
    got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  }
  EXPECT_GE(units, 1);
  // The units are the stream's sub-picture units as ffmpeg copies them out.
  tv3test::TempDir tmp;
  ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", dir + "VTS_01_1.VOB", "-map", "0:s",
                             "-c", "copy", "-f", "data", tmp.File("spu.bin")}));
  EXPECT_TRUE(got == tv3test::ReadFile(tmp.File("spu.bin")));
}

// ---------------------------------------------------------------------------------------
// Timed video.

// A packet of another with its times moved.
class Shifted : public qvmpeg::MpegPacketUnit {
 public:
  Shifted(qvmpeg::MpegPacketUnitPtr p, int64_t by) : p_(std::move(p)), by_(by) {}
  uint8_t* GetBuffer() const override { return p_->GetBuffer(); }
  uint32_t GetSize() const override { return p_->GetSize(); }
  qvmpeg::CID GetCID() const override { return p_->GetCID(); }
  int32_t GetHeaderLength() const override { return p_->GetHeaderLength(); }
  int32_t GetPtsDtsFlags() const override { return p_->GetPtsDtsFlags(); }
  // Zero is read as no time and stays zero; shifting it would give an unstamped packet a time that
  // looks real.
  int64_t GetPTS() const override { return p_->GetPTS() ? p_->GetPTS() + by_ : 0; }
  int64_t GetDTS() const override { return p_->GetDTS() ? p_->GetDTS() + by_ : 0; }

 private:
  qvmpeg::MpegPacketUnitPtr p_;
  int64_t by_;
};

using PacketList = tv3test::ListSource<qvmpeg::MpegPacketSource, qvmpeg::MpegPacketUnit>;

// Returns one entry per picture, in ffprobe's order, so indexes match the parser's units. The 90
// kHz ticks are multiplied by 300 to reach 27 MHz: 90000 becomes 27000000, one second. If ffprobe
// fails the list is empty, and the callers' size checks catch it.
std::vector<int64_t> ProbeVideoPts(const std::string& file) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts",
                "-of", "csv=p=0", file},
               &out);
  std::vector<int64_t> pts;
  for (size_t i = 0; i < out.size();) {
    size_t j = out.find('\n', i);
    // The last line may lack its newline; it then runs to the end of the text.
    if (j == std::string::npos) j = out.size();
    // Pictures whose packet carried no time show as N/A: -1 here, compared with nothing.
    if (j > i)
      pts.push_back(out.compare(i, 3, "N/A") == 0 ? -1 : std::stoll(out.substr(i, j - i)) * 300);
    i = j + 1;
  }
  return pts;
}

// Runs a fresh parser over the packets to the end and returns the time of each unit, checking on
// the way the rules that hold for any input here.
std::vector<int64_t> TimedPts(const qvmpeg::MpegPacketSourcePtr& packets) {
  boost::intrusive_ptr<detail::VideoTimedParser> parser(new detail::VideoTimedParser);
  parser->Connect(packets);
  parser->SafeActivate();
  std::vector<int64_t> pts;
  while (qvmpeg::MpegVideoUnitPtr u = parser->NextTypedUnit()) {
    pts.push_back(u->GetPTS());
    EXPECT_GE(u->GetPTS(), u->GetDTS());
    // A unit whose two times are equal is flagged 1, and one with separate times 3, so the flag
    // follows from the times.
    EXPECT_EQ(u->GetTimeFlags(), u->GetPTS() == u->GetDTS() ? 1 : 3);
  }
  EXPECT_TRUE(parser->GetVideoInfo());
  parser->SafeInactivate();
  return pts;
}

// A failed ASSERT only leaves this function, so the caller goes on with its next check.
void ExpectSameTimes(const std::vector<int64_t>& got, const std::vector<int64_t>& probe) {
  ASSERT_EQ(got.size(), probe.size());
  size_t compared = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (probe[i] < 0) continue;
    EXPECT_EQ(got[i], probe[i]) << i;
    ++compared;
  }
  // Keeps the test from passing on a list that is mostly -1: of 180 pictures at least 91 have to
  // be compared.
  EXPECT_GT(compared, got.size() / 2);
}

TEST(VideoTimedParser, TimesEveryRunFromItsPackets) {
  const std::string dir = VideoTs();
  ASSERT_FALSE(dir.empty());
  const std::string vob = dir + "VTS_01_1.VOB";
  const std::vector<int64_t> probe = ProbeVideoPts(vob);
  // The set's VOB holds two clips, each starting again at the same time: a run each.
  ASSERT_EQ(probe.size(), 180u);
  std::deque<qvmpeg::MpegPacketUnitPtr> packets;
  {
    // The Demux is gone after this block, but the collected packets keep themselves alive and are
    // used again for each run below.
    Demux d(vob, qvmpeg::CID(0, 0xE0));
    while (auto p = d.branch->NextTypedUnit()) packets.push_back(p);
  }
  ASSERT_GT(packets.size(), 180u);
  ExpectSameTimes(TimedPts(tv3test::Activated<PacketList>(packets)), probe);

  // Moved 1 s later, the second clip is a forward jump: its pictures follow its packets.
  auto time = [](const qvmpeg::MpegPacketUnitPtr& p) {
    // Gives a packet's decoding time: with flags 3 that is the DTS, otherwise the one time it has.
    // Presentation times go back and forth with reordered pictures and would look like jumps. Only
    // meaningful for packets with time flags.
    return p->GetPtsDtsFlags() == 3 ? p->GetDTS() : p->GetPTS();
  };
  size_t second = 0;
  int64_t last = -1;
  for (size_t i = 0; i < packets.size() && !second; ++i) {
    if (!packets[i]->GetPtsDtsFlags()) continue;
    // The second clip begins at the first packet whose time falls below the one before. Index 0
    // cannot qualify, because last starts at -1, so 0 can stand for not found.
    if (time(packets[i]) < last) second = i;
    last = time(packets[i]);
  }
  ASSERT_GT(second, 0u);
  auto moved = [&](int64_t by) {
    std::deque<qvmpeg::MpegPacketUnitPtr> m = packets;
    // Only the second clip's packets are wrapped, in a copy of the list, so the originals keep
    // their times for the next shift.
    for (size_t i = second; i < m.size(); ++i) m[i] = new Shifted(m[i], by);
    return tv3test::Activated<PacketList>(m);
  };
  auto want = [&](int64_t by) {
    std::vector<int64_t> w = probe;
    // Each clip has 90 of the 180 pictures. Entries of -1 are left alone, since moving them would
    // turn them into times to be compared.
    for (size_t i = 90; i < w.size(); ++i)
      if (w[i] >= 0) w[i] += by;
    return w;
  };
  ExpectSameTimes(TimedPts(moved(27000000)), want(27000000));

  // A step of exactly 175 ms still continues the run; one tick more starts a new one.
  int64_t last_time = 0;
  for (size_t i = 0; i < second; ++i)
    if (packets[i]->GetPtsDtsFlags()) last_time = time(packets[i]);
  const int64_t step = detail::VideoTimedParser::kMaxStep;
  // Solves for the shift that puts the second clip's first stamped packet exactly kMaxStep after
  // the last stamped one of the first clip. At 27 MHz, 175 ms are 4725000 ticks.
  const int64_t by = last_time + step - time(packets[second]);
  ExpectSameTimes(TimedPts(moved(by + 1)), want(by + 1));
  const std::vector<int64_t> continued = TimedPts(moved(by));
  const std::vector<int64_t> packet_times = want(by);
  ASSERT_EQ(continued.size(), probe.size());
  // Continuing, the second clip is timed on the first clip's time line, not from its packets.
  ExpectSameTimes(std::vector<int64_t>(continued.begin(), continued.begin() + 90),
                  std::vector<int64_t>(probe.begin(), probe.begin() + 90));
  EXPECT_NE(std::vector<int64_t>(continued.begin() + 90, continued.end()),
            std::vector<int64_t>(packet_times.begin() + 90, packet_times.end()));
}

TEST(VideoTimedParser, WithoutStampedPacketsEndsAtOnce) {
  std::deque<qvmpeg::MpegPacketUnitPtr> packets;
  // Each packet has a 6-byte header, two zero bytes of payload and time flags 0.
  for (int i = 0; i < 3; ++i) packets.push_back(new Packet({0, 0, 1, 0xE0, 0, 2, 0, 0}, 0, 0));
  boost::intrusive_ptr<detail::VideoTimedParser> parser(new detail::VideoTimedParser);
  parser->Connect(tv3test::Activated<PacketList>(packets));
  parser->SafeActivate();
  // The first pull has to return null after the three packets, with no exception and no unit
  // without a time.
  EXPECT_FALSE(parser->NextTypedUnit());
  parser->SafeInactivate();
}

TEST(StreamUnit, ShrinksInPlaceAndGrowsByCopy) {
  // Starts at 1 MiB, so the change to 2048 bytes is a real shrink and the pointer taken before it
  // has to stay valid.
  detail::StreamUnit u(0x100000);
  uint8_t* first = u.GetBuffer();
  for (int i = 0; i < 2048; ++i) first[i] = uint8_t(i);
  u.SetSize(2048);
  EXPECT_EQ(u.GetBuffer(), first);
  EXPECT_EQ(u.GetSize(), 2048u);
  u.SetSize(4096);
  EXPECT_EQ(u.GetSize(), 4096u);
  // Asks for the buffer again, because growing may have moved the data and left first pointing to
  // released memory.
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(u.GetBuffer()[i], uint8_t(i));
  u.SetSize(0);
  EXPECT_EQ(u.GetSize(), 0u);
  // A size of zero still leaves a pointer that is not null, so an empty unit can be told from one
  // with no buffer.
  EXPECT_NE(u.GetBuffer(), nullptr);
}

}  // namespace
