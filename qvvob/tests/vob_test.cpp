// DVD payload elements: AC-3 payload headers cut off in place, and sub-picture units gathered
// over packets, checked by hand and against ffmpeg's copy of spumux-made sub-pictures.
#include "qvvob/vob.h"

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
#include "tv3test/support.h"

namespace {

using vobtest::MakePayload;
using vobtest::Payload;

using PayloadList = tv3test::ListSource<qvmpeg::MpegPayloadSource, Payload>;

boost::intrusive_ptr<PayloadList> List(std::deque<boost::intrusive_ptr<Payload>> units) {
  return tv3test::Activated<PayloadList>(std::move(units));
}

// A sub-picture payload: sub-stream id 0x20, then `n` SPU bytes; the first carries size S.
std::vector<uint8_t> SpuPayload(size_t n, int size_field = -1, uint8_t seed = 0) {
  // The extra byte is the sub-stream id, so n counts unit bytes only. A size of 4000 is written as
  // 0x0F, 0xA0, high byte first; it needs n of at least 2, and a smaller n leaves the pattern as
  // it is.
  std::vector<uint8_t> b(n + 1);
  b[0] = 0x20;
  for (size_t i = 1; i < b.size(); ++i) b[i] = uint8_t(seed + i * 13);
  if (size_field >= 0 && n >= 2) {
    b[1] = uint8_t(size_field >> 8);
    b[2] = uint8_t(size_field);
  }
  return b;
}

// Returns a parser that is ready to pull from; the units stay alive through the list that it is
// connected to.
qvvob::SubPicParserPtr SubPics(std::deque<boost::intrusive_ptr<Payload>> units) {
  auto parser = qvvob::SubPicParser::CreateInstance();
  parser->Connect(List(std::move(units)));
  parser->SafeActivate();
  return parser;
}

// Covers the lengths around the header: well above 4 bytes, exactly 4, below it, and just above.
// The short payload causes no error and no empty unit; the pull moves on to the next one.
TEST(VOBPayloadToAc3, CutsTheFourByteHeader) {
  std::vector<uint8_t> big(1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  auto p1 = MakePayload(big);
  auto p2 = MakePayload({0x80, 1, 0, 1});
  auto p3 = MakePayload({0x80, 1});  // too short for its header: passed over
  auto p4 = MakePayload({0x80, 1, 0, 1, 0x0B, 0x77});
  auto ac3 = qvvob::VOBPayloadToAc3::CreateInstance();
  ac3->Connect(List({p1, p2, p3, p4}));
  ac3->SafeActivate();
  auto u = ac3->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 996u);
  // The unit points into the payload's own memory, 4 bytes further on, so cutting the header
  // copies nothing.
  EXPECT_EQ(u->GetBuffer(), p1->GetBuffer() + 4);
  u = ac3->NextTypedUnit();
  ASSERT_TRUE(u);
  // A payload that is all header still comes out, as an empty unit, so callers must not take size
  // 0 for the end of the stream.
  EXPECT_EQ(u->GetSize(), 0u);
  u = ac3->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 2u);
  EXPECT_EQ(u->GetBuffer()[0], 0x0B);
  EXPECT_FALSE(ac3->NextTypedUnit());
  // An element that was never connected answers with null instead of failing.
  EXPECT_FALSE(qvvob::VOBPayloadToAc3::CreateInstance()->GetNextUnit());
}

TEST(SubPicParser, GathersUnits) {
  struct Case {
    const char* name;
    std::vector<size_t> payloads;  // SPU bytes per payload
    int spu_size;
    size_t units;          // units handed out
    uint32_t filled_from;  // first 0xFF-filled byte of the first unit, or its size
  };
  // In the second row the unit of 4000 takes 2024 bytes and then 1976 of the next 2024, and the
  // third payload opens a unit of 90 bytes. In the third row 1999 of 3000 bytes arrive, so the
  // last 1001 are fill.
  const Case cases[] = {
      {"one payload", {52}, 52, 1, 52},
      {"over three payloads, third starts the next", {2024, 2024, 99}, 4000, 2, 4000},
      {"cut by the end of the stream", {1999}, 3000, 1, 1999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<boost::intrusive_ptr<Payload>> list;
    std::vector<uint8_t> spu;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      auto b = SpuPayload(c.payloads[i], i == 0 ? c.spu_size : (i == 2 ? 90 : -1), uint8_t(i));
      spu.insert(spu.end(), b.begin() + 1, b.end());
      // Only the first payload is flagged as having a time, though all carry the same value.
      list.push_back(MakePayload(b, i == 0 ? 2 : 0, 4500));
    }
    auto parser = SubPics(list);
    // The new pointer takes its own reference before the temporary returned by GetNextUnit goes
    // away at the end of the statement, so the unit survives the cast.
    auto u = boost::intrusive_ptr<qvvob::SubPicUnit>(
        dynamic_cast<qvvob::SubPicUnit*>(parser->GetNextUnit().get()));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetSize(), uint32_t(c.spu_size));
    EXPECT_TRUE(std::equal(u->GetBuffer(), u->GetBuffer() + c.filled_from, spu.begin()));
    EXPECT_TRUE(std::all_of(u->GetBuffer() + c.filled_from, u->GetBuffer() + u->GetSize(),
                            [](uint8_t b) { return b == 0xFF; }));
    // The packet was flagged 2, presentation time only, yet the unit reports both times, with the
    // decoding time equal to the presentation time.
    EXPECT_EQ(u->GetTimeFlags(), 3);
    EXPECT_EQ(u->GetPTS(), 4500);
    EXPECT_EQ(u->GetDTS(), 4500);
    EXPECT_EQ(u->GetPTT(), 0);
    // Starts at 1 for the unit already taken above.
    size_t units = 1;
    while (parser->GetNextUnit()) ++units;
    EXPECT_EQ(units, c.units);
  }
}

// A missing time becomes 0 and the flags stay at 3, so the flags of a unit do not show whether its
// packet was stamped.
TEST(SubPicParser, FirstPacketWithoutPts) {
  auto parser = SubPics({MakePayload(SpuPayload(10, 10))});
  auto u = parser->NextSubPicUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetPTS(), 0);
  EXPECT_EQ(u->GetDTS(), 0);
  EXPECT_EQ(u->GetTimeFlags(), 3);
}

// The id and the two size bytes make 3, so 0, 1 and 2 are all the lengths that cannot give a size.
TEST(SubPicParser, ShortFirstPayloadRefused) {
  for (size_t n : {0u, 1u, 2u}) {
    std::vector<uint8_t> b(n, 0x20);
    auto parser = SubPics({MakePayload(b), MakePayload(SpuPayload(10, 10))});
    EXPECT_THROW(parser->GetNextUnit(), qverror::InvalidStreamException) << n;
    // The short payload is consumed; the next SPU is read normally.
    auto u = parser->NextSubPicUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetSize(), 10u);
  }
}

// The parser is neither connected nor activated here, so the info and its built-in palette have to
// exist from creation on.
TEST(SubPicParser, InfoAndPalette) {
  auto parser = qvvob::SubPicParser::CreateInstance();
  auto info = parser->GetSubPicInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(parser->GetElmInfo().get(), static_cast<qvmpeg::MpegElmInfo*>(info.get()));
  EXPECT_EQ(info->GetStreamType(), 0x802);
  EXPECT_EQ(info->GetBitRate(), 0);
  EXPECT_EQ(info->GetBufferSize(), 0);
  const uint8_t* p = info->GetPalette();
  // In entries 0 to 7 the index bits 4, 2 and 1 switch the three components on: 5 is 4 + 1, so
  // 255, 0, 255. Entries 8 to 14 repeat this with 128 in place of 0. Entry 15 would be white again
  // and is a light grey instead.
  const uint8_t expected[16][3] = {
      {0, 0, 0},       {0, 0, 255},     {0, 255, 0},     {0, 255, 255},
      {255, 0, 0},     {255, 0, 255},   {255, 255, 0},   {255, 255, 255},
      {128, 128, 128}, {128, 128, 255}, {128, 255, 128}, {128, 255, 255},
      {255, 128, 128}, {255, 128, 255}, {255, 255, 128}, {192, 192, 192}};
  EXPECT_EQ(0, std::memcmp(p, expected, 48));
}

// ---------------------------------------------------------------------------------------
// spumux-made sub-pictures, compared with ffmpeg's copy of the same stream.

bool MakeSubtitled(const std::string& path) {
  const std::string dir = tv3test::MediaDir();
  const std::string video = tv3test::EnsureMedia(
      "vob_subpic_video.mpg", {"-f", "lavfi", "-i", "testsrc=size=720x480:rate=25:duration=2",
                               "-c:v", "mpeg2video", "-f", "dvd"});
  // Stripes of two colours: long enough rows to fill many packs, simple enough for spumux.
  const std::string image = tv3test::EnsureMedia(
      "vob_subpic_image.png",
      {"-f", "lavfi", "-i",
       "color=black:s=720x480,format=rgb24,geq=r='if(mod(floor(X/9)+floor(Y/2)\\,3)\\,255\\,0)':"
       "g='if(mod(floor(X/9)+floor(Y/2)\\,3)-1\\,0\\,255)':b=0",
       "-frames:v", "1"});
  if (video.empty() || image.empty()) return false;
  const std::string xml = path + ".xml";
  // The one image is shown twice, at different times, so the test can expect exactly two units.
  const std::string text =
      "<subpictures><stream>"
      "<spu start=\"00:00:00.20\" end=\"00:00:01.00\" image=\"" +
      image +
      "\"/>"
      "<spu start=\"00:00:01.20\" end=\"00:00:01.80\" image=\"" +
      image +
      "\"/>"
      "</stream></subpictures>";
  if (!tv3test::WriteFile(xml, text.data(), text.size())) return false;
  // spumux is a filter from standard input to standard output, so the video and the result are
  // passed as redirections and not as arguments. Its stream 0 is sub-stream 0x20, which the branch
  // below selects.
  return dvdset::RunRedirected({"spumux", "-s", "0", xml}, video, path, dir) == 0;
}

TEST(SubPicMedia, ReassembledUnitsEqualFfmpegCopy) {
  const std::string mpg = tv3test::EnsureFile("vob_subpic.mpg", MakeSubtitled);
  ASSERT_FALSE(mpg.empty());
  tv3test::TempDir tmp;
  const std::string ref = tmp.File("spu.bin");
  ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", mpg, "-map", "0:s", "-c", "copy", "-f",
                             "data", ref}));
  const std::vector<uint8_t> expected = tv3test::ReadFile(ref);
  ASSERT_GT(expected.size(), 4u * 2048u);  // several packs per SPU

  // Hands out the whole file as one unit and then null. The unit only points to the reader's
  // bytes, so the reader has to outlive it.
  struct Reader : qvstream::ContinuousBufferSource {
    explicit Reader(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    void GetSources(std::vector<qvstream::ElementPtr>&) override {}
    void Activate() override {}
    void Inactivate() override {}
    void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
      // Null is the sign for the end, so the caller's pointer is cleared first; otherwise the
      // previous unit would look like a new one.
      out.reset();
      if (done) return;
      done = true;
      struct U : qvstream::ContinuousBufferUnit {
        explicit U(std::vector<uint8_t>* b) : b(b) {}
        uint8_t* GetBuffer() const override { return b->data(); }
        uint32_t GetSize() const override { return uint32_t(b->size()); }
        std::vector<uint8_t>* b;
      };
      out = new U(&bytes);
    }
    std::vector<uint8_t> bytes;
    bool done = false;
  };
  boost::intrusive_ptr<Reader> reader(new Reader(tv3test::ReadFile(mpg)));
  reader->SafeActivate();
  auto program = qvmpeg::MpegProgramParser::CreateInstance();
  program->Connect(reader);
  program->SafeActivate();
  auto packets = qvmpeg::MpegPackToPacket::CreateInstance();
  packets->Connect(program);
  packets->SafeActivate();
  auto splitter = qvmpeg::MpegPacketSplitter::CreateInstance();
  splitter->Connect(packets);
  auto branch = qvmpeg::MpegPacketSplitterBranch::CreateInstance(qvmpeg::CID(0, 0xBD, 0x20));
  // As the splitter's consumer, the branch is connected before the splitter is activated.
  branch->Connect(splitter);
  splitter->SafeActivate();
  branch->SafeActivate();
  auto payloads = qvmpeg::MpegPacketToPayload::CreateInstance();
  payloads->Connect(branch);
  payloads->SafeActivate();
  auto parser = qvvob::SubPicParser::CreateInstance();
  parser->Connect(payloads);
  parser->SafeActivate();

  std::vector<uint8_t> got;
  std::vector<int64_t> pts;
  // The units are joined without separators, the form in which ffmpeg writes its copy.
  while (auto u = parser->NextSubPicUnit()) {
    got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    pts.push_back(u->GetPTS());
  }
  EXPECT_EQ(pts.size(), 2u);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "s", "-show_entries", "packet=pts",
                "-of", "csv=p=0", mpg},
               &out);
  std::vector<int64_t> probe;
  for (size_t i = 0; i < out.size();) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    // Turns 90 kHz ticks into the units' 27 MHz ones: the nominal start at 1.20 s would be 108000
    // x 300 = 32400000. The lines have to be numbers, as stoll throws on N/A.
    if (j > i) probe.push_back(std::stoll(out.substr(i, j - i)) * 300);
    i = j + 1;
  }
  EXPECT_EQ(pts, probe);
  splitter->SafeInactivate();
}

}  // namespace
