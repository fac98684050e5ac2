/*
 * Tests how MpegVideoParser cuts an MPEG-1 or MPEG-2 elementary stream into one unit per picture,
 * and how MpegVideoTimer behind it gives those units times on a 27 MHz clock. Encoded clips are
 * compared with the frames ffprobe reports, while streams put together by Builder cover field
 * pictures, damaged input and activation errors. Bytes flow from the source through the parser to
 * the timer, each stage being connected first and then activated from the source side. The last
 * tests bound how much input the parser keeps queued and compare its two start-code searches,
 * which are chosen by a switch shared by the whole class.
 */
#include "qvmpeg/mpeg_video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "es_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video_headers.h"

namespace {

using estest::MakeSource;

// One decoded frame as ffprobe prints it; repeat counts the extra fields shown beyond the usual
// two.
struct ProbeFrame {
  char type = '?';
  long long ts = 0;  // best-effort timestamp in the stream's time base
  int repeat = 0;
};

// ffprobe's decoded frames, in display order, with their time base.
std::vector<ProbeFrame> ProbeFrames(const std::string& path, double* time_base) {
  std::vector<std::string> lines =
      estest::ProbeText({"-show_frames", "-show_streams", "-show_entries",
                         "frame=pict_type,best_effort_timestamp,repeat_pict:stream=time_base",
                         "-of", "default=nw=1", path});
  std::vector<ProbeFrame> frames;
  // Reads key=value lines. A pict_type line opens a new record and the other frame keys go to the
  // record opened last, so those that come before the first pict_type are dropped. A time base
  // such as 1/25 is stored as 0.04; without that line the caller's value stays as it was.
  for (const std::string& l : lines) {
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "pict_type") {
      frames.emplace_back();
      frames.back().type = v.empty() ? '?' : v[0];
    } else if (k == "best_effort_timestamp" && !frames.empty()) {
      frames.back().ts = v == "N/A" ? -1 : std::stoll(v);
    } else if (k == "repeat_pict" && !frames.empty()) {
      frames.back().repeat = std::stoi(v);
    } else if (k == "time_base") {
      const auto slash = v.find('/');
      *time_base = std::stod(v.substr(0, slash)) / std::stod(v.substr(slash + 1));
    }
  }
  return frames;
}

// Type is 1 for I, 2 for P and 3 for B. The times are in 27 MHz ticks, and ptt is the end of the
// display time, so ptt - pts is how long the picture is shown.
struct Picture {
  int type;
  int64_t pts, dts, ptt;
  int fields;
};

struct Parsed {
  std::vector<Picture> coded;
  std::vector<uint8_t> bytes;  // all unit bytes in order
  qvmpeg::MpegVideoInfoPtr info;
  bool last_ends_sequence = false;
};

// Runs the whole file through parser and timer in source units of the given size. The expectations
// inside apply to each unit of whichever test calls it: a picture header must be present and its
// start code must end in 00.
Parsed ParseAndTime(const std::vector<uint8_t>& file, size_t chunk) {
  Parsed run;
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(MakeSource(file, chunk));
  auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
  timer->Connect(parser);
  parser->SafeActivate();
  timer->SafeActivate();
  run.info = timer->GetVideoInfo();
  while (auto u = timer->NextTypedUnit()) {
    EXPECT_EQ(u->GetTimeFlags(), 7);
    run.coded.push_back({u->GetPictureCodingType(), u->GetPTS(), u->GetDTS(), u->GetPTT(),
                         u->GetDisplayFieldCount()});
    // Collects the bytes so that callers can check that the cuts neither lose nor repeat input.
    run.bytes.insert(run.bytes.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    // Overwritten on each pass, so after the loop it tells about the final unit only.
    run.last_ends_sequence = u->HasSequenceEndCode();
    const int ph = u->GetPictureHeaderOffset();
    EXPECT_GE(ph, 0);
    EXPECT_EQ(u->GetBuffer()[ph + 3], 0x00);
  }
  return run;
}

// What is encoded and what the parser should report. Stream type is 1 for MPEG-1 and 2 for MPEG-2;
// frame mode is 0 for progressive, 1 for bottom field first and 2 for top field first, as the
// cases below pair them with the encoder flags.
struct VideoCase {
  const char* name;
  std::vector<std::string> args;
  int stream_type;
  int frame_mode;
  int rate_num, rate_den;
};

class MpegVideoMedia : public ::testing::TestWithParam<VideoCase> {};

TEST_P(MpegVideoMedia, PicturesMatchProbe) {
  const VideoCase& c = GetParam();
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "testsrc=size=176x144:duration=2:rate=" + std::to_string(c.rate_num) + "/" +
          std::to_string(c.rate_den)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {"-f", c.stream_type == 1 ? "mpeg1video" : "mpeg2video"});
  const std::string path = tv3test::EnsureMedia(c.name, args);
  ASSERT_FALSE(path.empty());
  double tb = 0;
  const std::vector<ProbeFrame> probe = ProbeFrames(path, &tb);
  ASSERT_GT(probe.size(), 20u);
  const std::vector<uint8_t> file = tv3test::ReadFile(path);

  // The small odd size makes start codes and headers straddle source units; the large one leaves
  // many pictures inside a single unit. The result must not depend on it.
  for (size_t chunk : {size_t(97), size_t(65536)}) {
    Parsed run = ParseAndTime(file, chunk);
    ASSERT_TRUE(run.info);
    EXPECT_EQ(run.info->GetStreamType(), c.stream_type);
    EXPECT_EQ(run.info->GetFrameSize(), (qvvideo::FrameSize{176, 144}));
    EXPECT_EQ(run.info->GetFrameRate(), qvvideo::Rational(c.rate_num, c.rate_den));
    EXPECT_EQ(run.info->GetFrameMode(), c.frame_mode);
    EXPECT_EQ(run.info->GetProfileAndLevel(), c.stream_type == 1 ? 13 : 3);
    // Nothing is lost or added: the units together are the file.
    EXPECT_TRUE(run.bytes == file) << "chunk " << chunk;
    const bool has_end = file.size() > 4 && file[file.size() - 4] == 0 &&
                         file[file.size() - 3] == 0 && file[file.size() - 2] == 1 &&
                         file.back() == 0xB7;
    // MPEG-1 is left out because there the end code is not flagged on the picture before it;
    // StreamEdges covers that.
    if (c.stream_type == 2) {
      EXPECT_EQ(run.last_ends_sequence, has_end);
    }

    ASSERT_EQ(run.coded.size(), probe.size());
    std::vector<Picture> display = run.coded;
    // Units arrive in coding order, with B pictures after the anchors they are shown before, while
    // ffprobe lists frames in display order. Sorting by PTS makes the two lists comparable index
    // by index.
    std::stable_sort(display.begin(), display.end(),
                     [](const Picture& a, const Picture& b) { return a.pts < b.pts; });
    // The timer and ffprobe may start from different times, so both sides are measured from their
    // first frame.
    const int64_t base = display.front().pts;
    for (size_t i = 0; i < display.size(); ++i) {
      EXPECT_EQ("?IPB"[display[i].type], probe[i].type) << i;
      if (probe[i].ts >= probe.front().ts) {  // ffprobe guesses the last frame's time
        const double want = (probe[i].ts - probe.front().ts) * tb * 27000000.0;
        EXPECT_NEAR(static_cast<double>(display[i].pts - base), want, 2.0) << i;
      }
      // A field lasts half a frame. At 30000/1001 a picture of two fields takes 2 * 1001 *
      // 27000000 / 60000 = 900900 ticks; the 64-bit factor keeps the product from overflowing.
      EXPECT_EQ(display[i].ptt - display[i].pts,
                display[i].fields * int64_t(c.rate_den) * 27000000 / (2 * c.rate_num));
      if (i + 1 < display.size()) {
        // Each picture ends exactly where the next begins, with no gap and no overlap.
        EXPECT_EQ(display[i].ptt, display[i + 1].pts);
      }
      EXPECT_LE(display[i].dts, display[i].pts);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MpegVideoMedia,
    ::testing::Values(
        VideoCase{"es_v_prog_open.m2v",
                  {"-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-b:v", "800k"},
                  2,
                  0,
                  25,
                  1},
        VideoCase{
            "es_v_interlaced.m2v",
            {"-c:v", "mpeg2video", "-bf", "2", "-g", "15", "-flags", "+ildct+ilme", "-top", "1"},
            2,
            2,
            30000,
            1001},
        VideoCase{
            "es_v_interlaced_bff.m2v",
            {"-c:v", "mpeg2video", "-bf", "1", "-g", "9", "-flags", "+ildct+ilme", "-top", "0"},
            2,
            1,
            25,
            1},
        VideoCase{"es_v_closed_ip.m2v",
                  {"-c:v", "mpeg2video", "-bf", "0", "-g", "6", "-flags", "+cgop", "-sc_threshold",
                   "1000000000"},
                  2,
                  0,
                  24000,
                  1001},
        VideoCase{"es_v_mpeg1.m1v", {"-c:v", "mpeg1video", "-bf", "2", "-g", "10"}, 1, 0, 25, 1},
        VideoCase{"es_v_intra.m2v", {"-c:v", "mpeg2video", "-g", "1"}, 2, 0, 25, 1}),
    [](const auto& i) { return std::to_string(i.index); });

// Soft 3:2 pulldown made from a film-rate stream: the sequence is relabelled 29.97 Hz
// interlaced and repeat_first_field / top_field_first follow the 3:2 cadence in display order.
bool MakePulldown(const std::string& path) {
  tv3test::TempDir tmp;
  const std::string film = tmp.File("film.m2v");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=176x144:rate=24000/1001:duration=2", "-c:v", "mpeg2video", "-bf",
                    "2", "-g", "12", film}) != 0)
    return false;
  std::vector<uint8_t> b = tv3test::ReadFile(film);
  int temporal_reference = 0;
  int gop_base = 0, gop_max = -1;
  // The bound keeps the highest index used below, i + 7, inside the buffer.
  for (size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t code = b[i + 3];
    if (code == 0xB3) {
      // The frame rate code is the low nibble of this byte; the aspect ratio in the high nibble
      // must survive.
      b[i + 7] = static_cast<uint8_t>((b[i + 7] & 0xF0) | 4);  // 30000/1001
    } else if (code == 0xB8) {
      // Temporal references start again at 0 in each GOP, so the highest one plus 1 is the number
      // of pictures in the GOP just ended. If the first GOP runs from 0 to 9, the second starts at
      // display position 10. With gop_max at -1 the first GOP header adds nothing.
      gop_base += gop_max + 1;
      gop_max = -1;
    } else if (code == 0x00) {
      temporal_reference = (b[i + 4] << 2) | (b[i + 5] >> 6);
      gop_max = std::max(gop_max, temporal_reference);
    } else if (code == 0xB5 && (b[i + 4] >> 4) == 1) {
      // In a progressive sequence repeat_first_field repeats whole frames rather than one field,
      // so the flag must be off for the 3:2 cadence to work.
      b[i + 5] &= static_cast<uint8_t>(~0x08);  // progressive_sequence 0
    } else if (code == 0xB5 && (b[i + 4] >> 4) == 8) {
      // Display position n: cadence (tff, rff) = (1,1) (0,0) (0,1) (1,0).
      const int n = (gop_base + temporal_reference) % 4;
      // The fields must keep alternating across pictures. Position 0 shows top, bottom, top;
      // position 1 starts with bottom and shows two; position 2 shows bottom, top, bottom;
      // position 3 starts with top again. That makes 3 + 2 + 3 + 2 = 10 fields.
      const bool tff = n == 0 || n == 3, rff = n == 0 || n == 2;
      // Byte 3 of the extension: top_field_first is bit 7, repeat_first_field bit 1.
      uint8_t& flags = b[i + 7];
      flags = static_cast<uint8_t>((flags & ~0x82) | (tff ? 0x80 : 0) | (rff ? 0x02 : 0));
    }
  }
  return tv3test::WriteFile(path, b.data(), b.size());
}

TEST(MpegVideoParser, SoftPulldownFieldCounts) {
  const std::string path = tv3test::EnsureFile("es_v_pulldown32.m2v", MakePulldown);
  ASSERT_FALSE(path.empty());
  double tb = 0;
  const std::vector<ProbeFrame> probe = ProbeFrames(path, &tb);
  ASSERT_GT(probe.size(), 20u);
  Parsed run = ParseAndTime(tv3test::ReadFile(path), 4096);
  ASSERT_TRUE(run.info);
  EXPECT_EQ(run.info->GetFrameRate(), qvvideo::Rational(30000, 1001));
  std::vector<Picture> display = run.coded;
  std::stable_sort(display.begin(), display.end(),
                   [](const Picture& a, const Picture& b) { return a.pts < b.pts; });
  ASSERT_EQ(display.size(), probe.size());
  // Full groups of four count ten fields and the remainder adds 3, 2 and 3 in turn, so 47 pictures
  // would give 110 + 8 = 118.
  int total = 0;
  for (size_t i = 0; i < display.size(); ++i) {
    EXPECT_EQ(display[i].fields, 2 + probe[i].repeat) << i;
    total += display[i].fields;
  }
  // Four film frames fill ten fields.
  EXPECT_EQ(total, int(display.size() / 4) * 10 + (display.size() % 4 >= 1 ? 3 : 0) +
                       (display.size() % 4 >= 2 ? 2 : 0) + (display.size() % 4 >= 3 ? 3 : 0));
}

// Builds a tiny MPEG-2 stream by hand: sequence header + extension, then pictures.
struct Builder {
  std::vector<uint8_t> b;
  void Code(uint8_t c) { b.insert(b.end(), {0, 0, 1, c}); }
  // The profile/level byte straddles two extension bytes: 0x48 becomes 0x14 and, for a progressive
  // sequence, 0x8A. Bit 3 of the second one is the progressive flag and the 0x02 below it selects
  // 4:2:0. Rate code 3 is 25 Hz.
  void Sequence(bool progressive, uint8_t pl = 0x48, int rate_code = 3) {
    Code(0xB3);
    b.insert(b.end(),
             {0x0B, 0x00, 0x90, static_cast<uint8_t>(0x30 | rate_code), 0xFF, 0xFF, 0xE0, 0x18});
    Code(0xB5);
    b.insert(b.end(), {static_cast<uint8_t>(0x10 | (pl >> 4)),
                       static_cast<uint8_t>((pl << 4) | (progressive ? 0x0A : 0x02)), 0x00, 0x01,
                       0x00, 0x00});
  }
  void Gop() {
    Code(0xB8);
    b.insert(b.end(), {0x00, 0x08, 0x00, 0x00});
  }
  // Structure is 1 for a top field, 2 for a bottom field and 3 for a frame. Passing ext as false
  // leaves out the coding extension, as in MPEG-1, and then structure, tff and rff have no effect.
  // The slice filler contains no start code, so the picture runs on to the next code added.
  void Picture(int type, int structure = 3, bool tff = true, bool rff = false, bool ext = true) {
    Code(0x00);
    b.insert(b.end(), {0x00, static_cast<uint8_t>(type << 3), 0x00, 0x00});
    if (ext) {
      Code(0xB5);
      b.insert(b.end(), {0x8F, 0xFF, static_cast<uint8_t>(0xF0 | structure),
                         static_cast<uint8_t>((tff ? 0x80 : 0) | (rff ? 0x02 : 0)), 0x80});
    }
    Code(0x01);  // a slice
    b.insert(b.end(), 20, 0x55);
  }
};

TEST(MpegVideoParser, HeaderRecordsWithoutExtensions) {
  qvmpeg::detail::SequenceHeaderInfo s;
  s.horizontal_size_value = 0x780;
  s.vertical_size_value = 1080;
  s.bit_rate_value = 0x3FFFF;
  s.vbv_buffer_size_value = 112;
  EXPECT_EQ(s.GetHorizontalSize(), 0x780);
  EXPECT_EQ(s.GetBitRate(), 400 * 0x3FFFF);
  EXPECT_EQ(s.GetVbvBufferSize(), 112 * 2048);
  EXPECT_EQ(s.GetChromaFormat(), 1);
  EXPECT_TRUE(s.IsProgressiveSequence());
  EXPECT_EQ(s.GetProfileAndLevelIndication(), 0);
  // The extension supplies the upper bits: bit 12 of the width, giving 0x780 + 0x1000, and bit 18
  // of the rate, giving 0x3FFFF + 0x40000 units of 400 bit/s.
  s.has_extension = true;
  s.horizontal_size_extension = 1;
  s.bit_rate_extension = 1;
  EXPECT_EQ(s.GetHorizontalSize(), 0x1780);
  EXPECT_EQ(s.GetBitRate(), 400 * (0x3FFFF + 0x40000));

  // The extended rate needs more than 32 bits.
  struct RateCase {
    uint32_t value;
    uint16_t extension;
    int64_t expected;
  };
  // The last case comes to 3355443600, which passes the signed 32-bit limit but still fits an
  // unsigned value; the first, 429496729200, fits neither.
  for (const RateCase& c : {RateCase{0x3FFFF, 0xFFF, 400 * int64_t{0x3FFFFFFF}},
                            RateCase{0, 0x800, 400 * (int64_t{0x800} << 18)},
                            RateCase{1, 0x20, 400 * (int64_t{0x20} << 18) + 400}}) {
    s.bit_rate_value = c.value;
    s.bit_rate_extension = c.extension;
    EXPECT_EQ(s.GetBitRate(), c.expected) << c.value << " " << c.extension;
  }

  // Without a coding extension the record must describe an ordinary frame of two fields.
  qvmpeg::detail::PictureHeaderInfo p;
  EXPECT_EQ(p.GetDisplayFieldCount(true), 2);
  EXPECT_EQ(p.GetPictureStructure(), 3);
  p.has_coding_extension = true;
  p.picture_structure = 3;
  p.repeat_first_field = true;
  p.top_field_first = true;
  // In a progressive sequence the two flags together mean three whole frames, so 6 fields, and
  // repeat_first_field alone means two frames, so 4. In an interlaced one a single field is
  // repeated, making 3.
  EXPECT_EQ(p.GetDisplayFieldCount(true), 6);
  EXPECT_EQ(p.GetDisplayFieldCount(false), 3);
  p.top_field_first = false;
  EXPECT_EQ(p.GetDisplayFieldCount(true), 4);
  p.picture_structure = 2;
  EXPECT_EQ(p.GetDisplayFieldCount(false), 1);

  // This info and the next differ only in VBV size and profile code, yet one is stream type 1 and
  // the other 2: the type follows from code 13, which stands for MPEG-1.
  qvmpeg::detail::MpegVideoInfo info(1, 25, 1, 720, 576, 2, 229376, 13, 0, 0, false);
  EXPECT_EQ(info.GetBufferSize(), 235520);
  EXPECT_EQ(info.GetStreamType(), 1);
  EXPECT_EQ(
      qvmpeg::detail::MpegVideoInfo(1, 25, 1, 720, 576, 2, 0, 14, 0, 0, false).GetStreamType(), 2);
  EXPECT_EQ(qvmpeg::ProfileAndLevelCode(0x1A), 14);
  EXPECT_EQ(qvmpeg::ProfileAndLevelCode(0x82), 12);
}

TEST(MpegVideoParser, FieldPicturesAndTimer) {
  // Field-coded I/P anchors with a B field pair between: I(top) P(bottom) P(top) P(bottom) B B.
  Builder s;
  s.Sequence(false);
  s.Gop();
  s.Picture(1, 1, true);
  s.Picture(2, 2, true);
  s.Picture(2, 1, true);
  s.Picture(2, 2, true);
  s.Picture(3, 1, true);
  s.Picture(3, 2, true);
  s.Code(0xB7);
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(MakeSource(s.b, 13));
  auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
  timer->Connect(parser);
  parser->SafeActivate();
  timer->SafeActivate();
  auto info = timer->GetVideoInfo();
  EXPECT_EQ(info->GetFrameMode(), 2);
  EXPECT_EQ(info->GetFrameRate(), qvvideo::Rational(25, 1));
  std::vector<qvmpeg::MpegVideoUnitPtr> units;
  while (auto u = timer->NextTypedUnit()) units.push_back(u);
  ASSERT_EQ(units.size(), 6u);
  // At 25 frames per second a field lasts 27000000 / 50 = 540000 ticks.
  const int64_t field = 540000;
  // Each field is presented one field period after the one before; B fields go first.
  EXPECT_TRUE(units[0]->IsFrameStart());
  EXPECT_TRUE(units[1]->IsFrameEnd());
  EXPECT_EQ(units[1]->GetPTS() - units[0]->GetPTS(), field);
  EXPECT_EQ(units[5]->GetPTS() - units[4]->GetPTS(), field);
  // Units 2 and 3 are coded before the B fields 4 and 5 but shown after them, so the second anchor
  // pair continues from unit 5.
  EXPECT_EQ(units[2]->GetPTS() - units[5]->GetPTS(), field);
  EXPECT_EQ(units[3]->GetPTS() - units[2]->GetPTS(), field);
  EXPECT_TRUE(units[5]->HasSequenceEndCode());
  for (auto& u : units) EXPECT_EQ(u->GetPTT() - u->GetPTS(), field);
}

// Sorts failures by kind: misuse such as a missing source is a logic_error, input that ends before
// a header and a picture are found is StreamTooShortException, and a header that is there but cut
// or malformed is InvalidStreamException.
TEST(MpegVideoParser, ActivationEdges) {
  {
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    EXPECT_THROW(parser->SafeActivate(), std::logic_error);
  }
  {  // garbage only
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(std::vector<uint8_t>(1000, 0x47), 100));
    EXPECT_THROW(parser->SafeActivate(), qverror::StreamTooShortException);
  }
  {  // sequence header without any picture
    Builder s;
    s.Sequence(true);
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(s.b, 100));
    EXPECT_THROW(parser->SafeActivate(), qverror::StreamTooShortException);
  }
  {  // sequence header cut short
    // The start code is complete but only two of the eight bytes that must follow it are present.
    std::vector<uint8_t> b = {0, 0, 1, 0xB3, 0x0B, 0x00};
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(b, 100));
    EXPECT_THROW(parser->SafeActivate(), qverror::InvalidStreamException);
  }
  {  // picture_structure 0
    Builder s;
    s.Sequence(false);
    s.Picture(1, 0);
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(s.b, 100));
    EXPECT_THROW(parser->SafeActivate(), qverror::InvalidStreamException);
  }
}

TEST(MpegVideoParser, SuppliedHeaderLetsAStreamStartAtAGop) {
  Builder head;
  // Rate code 1 is 24000/1001, unlike Builder's default, so the rate checked below can only come
  // from this supplied header.
  head.Sequence(true, 0x48, 1);
  Builder body;
  body.b = {0x12, 0x34};  // junk before the GOP
  body.Picture(3);        // a B picture before the first I is skipped
  body.Gop();
  body.Picture(1);
  body.Picture(2);
  {
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(body.b, 100));
    // Without a supplied header the same bytes hold no sequence header to start from, so
    // activation reads to the end and fails.
    EXPECT_THROW(parser->SafeActivate(), qverror::StreamTooShortException);
  }
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(MakeSource(body.b, 100));
  // The header has to be supplied before activation, which needs it to accept the stream.
  parser->SetSequenceHeader(head.b.data(), static_cast<uint32_t>(head.b.size()));
  parser->SafeActivate();
  auto info = parser->GetVideoInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetFrameRate(), qvvideo::Rational(24000, 1001));
  EXPECT_EQ(info->GetStreamType(), 2);
  auto first = parser->NextTypedUnit();
  ASSERT_TRUE(first);
  // The supplied header describes the stream but is not added to the output. The first unit begins
  // right at the GOP, which shows that the junk and the early B picture are gone.
  EXPECT_EQ(first->GetSequenceHeaderOffset(), -1);
  EXPECT_EQ(first->GetGopHeaderOffset(), 0);
  EXPECT_EQ(first->GetPictureCodingType(), 1);
  auto second = parser->NextTypedUnit();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetPictureCodingType(), 2);
  EXPECT_FALSE(parser->NextTypedUnit());
}

TEST(MpegVideoParser, FrameRateCodes) {
  struct Case {
    // Code 9 lies beyond the eight rates MPEG-2 defines; the parser then reports 1/1 instead of
    // failing.
    int code;
    qvvideo::Rational rate;
  } cases[] = {{4, {30000, 1001}}, {9, {1, 1}}, {3, {25, 1}}, {8, {60, 1}}};
  for (const Case& c : cases) {
    Builder s;
    s.Sequence(true, 0x48, c.code);
    s.Picture(1);
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(s.b, 100));
    parser->SafeActivate();
    EXPECT_EQ(parser->GetVideoInfo()->GetFrameRate(), c.rate) << c.code;
  }
}

}  // namespace

#include "qvmpeg/system_units.h"

namespace {

// A source that does nothing and delivers no unit. Only its base class matters, since the parser
// must turn it down on its type alone.
class MuxSource : public qvmpeg::MpegMuxSource {
 public:
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override { u.reset(); }
};

TEST(MpegVideoParser, RefusesMultiplexedSource) {
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  EXPECT_THROW(parser->Connect(new MuxSource()), std::logic_error);
  // A refused source must not stay attached, so the list of sources remains empty.
  std::vector<qvstream::ElementPtr> sources;
  parser->GetSources(sources);
  EXPECT_TRUE(sources.empty());
}

TEST(MpegVideoParser, StreamEdges) {
  {  // a picture cut before its coding extension ends the sequence
    Builder s;
    s.Sequence(true);
    s.Picture(1);
    s.Code(0x00);
    // The second byte, 0x10, carries type 2 in bits 3 to 5, so the cut picture still reads as a P
    // picture.
    s.b.insert(s.b.end(), {0x00, 0x10, 0xFF, 0xF8});
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(s.b, 5));
    parser->SafeActivate();
    auto a = parser->NextTypedUnit();
    auto b = parser->NextTypedUnit();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->HasSequenceEndCode());
    EXPECT_TRUE(b->HasSequenceEndCode());
    EXPECT_EQ(b->GetPictureCodingExtensionOffset(), -1);
    EXPECT_EQ(b->GetPictureCodingType(), 2);
    EXPECT_FALSE(parser->NextTypedUnit());
  }
  {  // one interlaced picture; the field order comes from a following B picture
    Builder s;
    s.Sequence(false);
    s.Picture(1, 3, false);
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(s.b, 64));
    parser->SafeActivate();
    // The info is read before any unit is pulled, so activation has already looked at the
    // picture's field order.
    EXPECT_EQ(parser->GetVideoInfo()->GetFrameMode(), 1);
    EXPECT_TRUE(parser->NextTypedUnit());
    EXPECT_FALSE(parser->NextTypedUnit());

    Builder t;
    t.Sequence(false);
    t.Picture(1, 3, false);
    t.Picture(3, 3, true);
    auto p2 = qvmpeg::MpegVideoParser::CreateInstance();
    p2->Connect(MakeSource(t.b, 64));
    p2->SafeActivate();
    EXPECT_EQ(p2->GetVideoInfo()->GetFrameMode(), 2);
  }
  {  // MPEG-1: the sequence end code begins a unit of its own that holds no picture
    Builder s;
    // Written out by hand because Builder's Sequence adds an extension, which would make the
    // stream MPEG-2.
    s.Code(0xB3);
    s.b.insert(s.b.end(), {0x0B, 0x00, 0x90, 0x33, 0xFF, 0xFF, 0xE0, 0x18});
    s.Picture(1, 3, true, false, false);
    s.Picture(2, 3, true, false, false);
    s.Code(0xB7);
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(s.b, 9));
    parser->SafeActivate();
    auto info = parser->GetVideoInfo();
    EXPECT_EQ(info->GetStreamType(), 1);
    EXPECT_EQ(info->GetProfileAndLevel(), 13);
    EXPECT_EQ(info->GetChromaFormat(), 0);
    int n = 0;
    while (auto u = parser->NextTypedUnit()) {
      EXPECT_FALSE(u->HasSequenceEndCode());
      EXPECT_TRUE(u->IsFrameStart() && u->IsFrameEnd());
      EXPECT_EQ(u->GetPictureStructure(), 3);
      EXPECT_EQ(u->GetDisplayFieldCount(), 2);
      ++n;
    }
    // Only the two pictures come out; the end code is not delivered as a third unit.
    EXPECT_EQ(n, 2);
  }
}

}  // namespace

namespace {

// Junk before and between pictures is searched once and let go of, not queued whole.
TEST(MpegVideoParser, JunkIsNotQueued) {
  Builder s;
  // 3 MiB in units of 4096 bytes makes 768 units without a start code.
  s.b.assign(3 << 20, 0x47);
  s.Sequence(true);
  s.Picture(1);
  const size_t first_end = s.b.size();
  s.b.resize(s.b.size() + (2 << 20), 0x47);  // slice data of a sort: stays in the picture
  s.Picture(2);
  auto src = MakeSource(s.b, 4096);
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(src);
  // Counted after the source is made, so the difference shows only what activation leaves alive.
  // The limit of 700 still has room for the 512 units of filler in the first picture, but not for
  // the junk ahead of the header.
  const int before = estest::BytesUnit::Live();
  parser->SafeActivate();
  EXPECT_LT(estest::BytesUnit::Live() - before, 700);  // far below the 768 junk units
  auto a = parser->NextTypedUnit();
  ASSERT_TRUE(a);
  // The junk is taken off and the filler added: 22 bytes of sequence header and extension, 41 of
  // picture, then 2 MiB.
  EXPECT_EQ(a->GetSize(), first_end - (3u << 20) + (2u << 20));
  EXPECT_TRUE(parser->NextTypedUnit());
}

// What the cutter makes of a stream: each unit's size, picture type and header offsets, or
// the error that stopped it.
std::vector<std::string> Cuts(const std::vector<uint8_t>& file, size_t chunk) {
  std::vector<std::string> out;
  try {
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(file, chunk));
    parser->SafeActivate();
    while (auto u = parser->NextTypedUnit())
      out.push_back(std::to_string(u->GetSize()) + " " + std::to_string(u->GetPictureCodingType()) +
                    " " + std::to_string(u->GetPictureHeaderOffset()) + " " +
                    std::to_string(u->HasSequenceEndCode()));
  } catch (const std::exception& e) {
    // The error becomes the last entry, so two runs are equal only if they also fail at the same
    // point with the same message.
    out.push_back(std::string("error: ") + e.what());
  }
  return out;
}

// The run-at-a-time start-code search cuts every stream exactly as the plain byte steps do:
// real streams, and built ones whose slices are thick with 00 and 01 bytes, near misses and
// codes the cutter passes over, for unit sizes that split prefixes every way.
TEST(MpegVideoParser, RunScanCutsAsThePlainScan) {
  // The switch is static and would outlive this test. The destructor puts it back even when an
  // ASSERT returns early.
  struct Restore {
    ~Restore() { qvmpeg::MpegVideoParser::UsePlainScanForTesting(false); }
  } restore;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;
  for (const char* name : {"es_v_scan_progressive.m2v", "es_v_scan_interlaced.m2v"}) {
    const bool interlaced = std::string(name).find("inter") != std::string::npos;
    std::vector<std::string> args = {
        "-f",   "lavfi",      "-i",   "testsrc2=size=352x288:duration=1:rate=25",
        "-c:v", "mpeg2video", "-bf",  "2",
        "-g",   "12",         "-b:v", "3M"};
    if (interlaced) args.insert(args.end(), {"-flags", "+ildct+ilme", "-top", "1"});
    args.insert(args.end(), {"-f", "mpeg2video"});
    const std::string path = tv3test::EnsureMedia(name, args);
    ASSERT_FALSE(path.empty());
    streams.emplace_back(name, tv3test::ReadFile(path));
  }
  // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(5);
  for (int k = 0; k < 3; ++k) {
    Builder s;
    s.b.assign(k * 1000, 0x47);  // junk before the first sequence header
    s.Sequence(true);
    for (int pic = 0; pic < 12; ++pic) {
      if (pic % 4 == 0) s.Gop();
      s.Picture(pic % 4 == 0 ? 1 : 2);
      for (int n = 0; n < 300; ++n) {
        // Of 16 draws, 6 give 00 and 3 give 01, so partial and full prefixes turn up often; the
        // rest are random bytes.
        const unsigned r = rng() % 16;
        s.b.push_back(r < 6 ? 0 : r < 9 ? 1 : static_cast<uint8_t>(rng()));
      }
      // A zero here adds three 00 bytes and no code, so each picture ends in six zeros. The search
      // must then find the next prefix at the end of a run of zeros rather than at its start.
      for (uint8_t c : {0x01, 0xB2, 0xAF, 0x00, 0x00}) {  // slices, user data, no wanted code
        s.b.insert(s.b.end(), {0, 0, c == 0 ? uint8_t(0) : uint8_t(1)});
        if (c) s.b.push_back(c);
      }
    }
    if (k == 1) s.Code(0xB7);
    if (k == 2) s.b.resize(s.b.size() - 2);  // ends inside a prefix
    streams.emplace_back("built " + std::to_string(k), s.b);
  }
  for (const auto& [name, bytes] : streams) {
    // The reference has the stream in one source unit, so no prefix is split.
    const std::vector<std::string> whole = Cuts(bytes, bytes.size());
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(188), size_t(4096)}) {
      SCOPED_TRACE(name + ", units of " + std::to_string(chunk));
      qvmpeg::MpegVideoParser::UsePlainScanForTesting(true);
      const std::vector<std::string> plain = Cuts(bytes, chunk);
      qvmpeg::MpegVideoParser::UsePlainScanForTesting(false);
      // Two runs that both stopped at once with the same error would compare equal, so a minimum
      // number of cuts is required; the message shows the first entry.
      EXPECT_GT(plain.size(), 10u) << plain.front();
      EXPECT_EQ(Cuts(bytes, chunk), plain);
      // Units shorter than a start code end nothing early.
      EXPECT_EQ(plain, whole);
    }
  }
}

}  // namespace
