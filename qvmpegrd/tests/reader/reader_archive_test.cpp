// A server-archive program stream: ffmpeg-made MPEG-2 video muxed here with two SMPTE 302M
// streams taking turns in private stream 1, and a program stream map listing them as
// uncompressed audio. The reader's archive front end tells the two apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_base.h"
#include "qvmpegrd/reader_branch.h"
#include "reader_test_support.h"

namespace {

constexpr int64_t kFrame90k = 3600;  // 25 frames/s
constexpr int64_t kStart90k = 90000;
constexpr uint32_t kSamplesPerFrame = 1920;

// Keeps the low 8 bits of each value, so callers can pass int expressions without casts.
void Put(std::vector<uint8_t>& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
}

// Packs 33 bits as 3, 15 and 15, with a marker bit of 1 after each group. For prefix 2 and t =
// 3600 the bytes are 21 00 01 1C 21 in hex.
void Time(std::vector<uint8_t>& out, int prefix, int64_t t) {
  Put(out, {int((prefix << 4) | (((t >> 30) & 7) << 1) | 1), int((t >> 22) & 0xFF),
            int((((t >> 15) & 0x7F) << 1) | 1), int((t >> 7) & 0xFF), int(((t & 0x7F) << 1) | 1)});
}

void Pack(std::vector<uint8_t>& out, int64_t scr) {
  Put(out, {0, 0, 1, 0xBA, int(0x44 | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3)),
            int((scr >> 20) & 0xFF), int((((scr >> 15) & 0x1F) << 3) | 4 | ((scr >> 13) & 3)),
            int((scr >> 5) & 0xFF), int(((scr & 0x1F) << 3) | 4), 1, 0x61, 0xA8, 0xFF, 0xF8});
}

// Negative stamps are left out. A packet with both carries 10 stamp bytes even when they are
// equal; audio passes -1 as dts and gets 5.
void Pes(std::vector<uint8_t>& out, int stream_id, const uint8_t* payload, size_t size, int64_t pts,
         int64_t dts) {
  std::vector<uint8_t> h;
  if (pts >= 0 && dts >= 0) {
    Put(h, {0x81, 0xC0, 10});
    Time(h, 3, pts);
    Time(h, 1, dts);
  } else if (pts >= 0) {
    Put(h, {0x81, 0x80, 5});
    Time(h, 2, pts);
  } else {
    Put(h, {0x81, 0, 0});
  }
  const size_t length = h.size() + size;
  Put(out, {0, 0, 1, stream_id, int(length >> 8), int(length & 0xFF)});
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload, payload + size);
}

// Lists two audio types under the one id 0xBD, so a reader has to separate their packets by the
// order in which they arrive.
void StreamMap(std::vector<uint8_t>& out) {
  const std::vector<int> entries = {0x02, 0xE0, 0, 0, 0x90, 0xBD, 0, 0, 0x91, 0xBD, 0, 0};
  std::vector<uint8_t> body;
  Put(body, {0x80, 0x01, 0, 0, 0, int(entries.size())});
  for (int e : entries) body.push_back(static_cast<uint8_t>(e));
  Put(body, {0, 0, 0, 0});
  Put(out, {0, 0, 1, 0xBC, 0, int(body.size())});
  out.insert(out.end(), body.begin(), body.end());
}

// Picture starts of an elementary stream (each with the headers in front of it).
std::vector<size_t> PictureStarts(const std::vector<uint8_t>& es, std::vector<int>& temporal) {
  // Returns where each picture's bytes begin and appends its temporal reference to temporal, so
  // both lists have one entry per picture.
  std::vector<size_t> starts;
  size_t header_start = SIZE_MAX;
  for (size_t i = 0; i + 5 < es.size(); ++i) {
    if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
    const uint8_t code = es[i + 3];
    // Remembers just the first header since the last picture: when a sequence header and a GOP
    // header come together, the picture starts at the sequence header.
    if ((code == 0xB3 || code == 0xB8) && header_start == SIZE_MAX) header_start = i;
    if (code == 0x00) {
      starts.push_back(header_start != SIZE_MAX ? header_start : i);
      temporal.push_back((es[i + 4] << 2) | (es[i + 5] >> 6));
      header_start = SIZE_MAX;
    }
  }
  return starts;
}

// `offset` (90 kHz) is added to every time stamp; `join` more from the first GOP of the second
// half on, as where two recordings were joined.
std::vector<uint8_t> MakeArchive(size_t* frames, int64_t offset = 0, int64_t join = 0) {
  const std::string m2v = tv3test::EnsureMedia(
      "rd_archive.m2v",
      {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-t", "2", "-c:v", "mpeg2video", "-g",
       "12", "-bf", "2", "-flags", "+cgop", "-sc_threshold", "1000000000", "-f", "mpeg2video"});
  const std::vector<uint8_t> es = tv3test::ReadFile(m2v);
  std::vector<int> temporal;
  std::vector<size_t> starts = PictureStarts(es, temporal);
  // The end of the stream serves as one more start, so starts[i + 1] bounds the last picture too.
  // From here on, starts is one longer than the number of pictures.
  starts.push_back(es.size());
  *frames = temporal.size();
  // 16-bit stereo AES3: 5 bytes per sample pair behind a 4-byte header.
  std::vector<uint8_t> audio(4 + kSamplesPerFrame * 5, 0x11);
  // The size field leaves out the 4-byte header: 1920 * 5 = 9600, stored as 25 80 in hex.
  const uint32_t audio_size = kSamplesPerFrame * 5;
  audio[0] = static_cast<uint8_t>(audio_size >> 8);
  audio[1] = static_cast<uint8_t>(audio_size);
  audio[2] = 0;
  audio[3] = 0;
  std::vector<uint8_t> ps;
  int64_t gop_first = 0, gop_count = 0;
  int64_t start = kStart90k + offset;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    // A picture with no header in front starts at its own start code, whose fourth byte is 0, so
    // it is not taken for a GOP start.
    const bool gop = es[starts[i] + 3] == 0xB3 || es[starts[i] + 3] == 0xB8;
    if (gop && i > 0) {
      gop_first += gop_count;
      gop_count = 0;
    }
    // Joins once, at a GOP start: the comparison fails as soon as start has moved, and a join of 0
    // changes nothing. With 50 pictures in GOPs of 12, the first GOP start at or past picture 25
    // is picture 36.
    if (gop && i >= (starts.size() - 1) / 2 && start == kStart90k + offset) start += join;
    ++gop_count;
    const int64_t dts = start + (int64_t(i) - 1) * kFrame90k;
    const int64_t pts = start + (gop_first + temporal[i]) * kFrame90k;
    // The clock leads the DTS by 3000 ticks, and the audio packs below follow at 2000 and 1000. It
    // moves with start, so a join shifts the SCR along with the time stamps.
    Pack(ps, dts - 3000);
    if (i == 0) StreamMap(ps);
    for (size_t at = starts[i]; at < starts[i + 1];) {
      const size_t n = std::min<size_t>(2000, starts[i + 1] - at);
      // Later pieces of a picture get a pack of their own but no time stamps; the first piece uses
      // the pack written before the loop.
      if (at != starts[i]) Pack(ps, dts - 3000);
      Pes(ps, 0xE0, es.data() + at, n, at == starts[i] ? pts : -1, at == starts[i] ? dts : -1);
      at += n;
    }
    for (int stream = 0; stream < 2; ++stream) {
      Pack(ps, dts - 2000 + stream * 1000);
      // Both streams get the same bytes, id and PTS, so nothing but their turn tells the packets
      // apart.
      Pes(ps, 0xBD, audio.data(), audio.size(), start + int64_t(i) * kFrame90k, -1);
    }
  }
  Put(ps, {0, 0, 1, 0xB9});
  return ps;
}

TEST(ReaderArchive, UncompressedStreamsAreToldApart) {
  size_t frames = 0;
  const std::vector<uint8_t> bytes = MakeArchive(&frames);
  // Guards against a short or empty source, with which the size comparisons below would prove
  // little.
  ASSERT_GT(frames, 40u);
  // Declared before the indexer and the reader, so it is destroyed after them.
  tv3test::TempDir dir;
  const std::string path = dir.File("archive.mpg");
  ASSERT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
  for (bool adjust : {true, false}) {
    SCOPED_TRACE(adjust ? "adjusted" : "not adjusted");
    auto indexer = readertest::MakeIndexer(path);
    qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
    reader->SetUseTSAdjuster(adjust);
    auto video =
        readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
    // The two sound branches differ only in the last number of the CID, 1 or 2, which picks the
    // stream within 0xBD.
    auto first =
        readertest::Attach<qvmpegrd::MpegReaderSmpte302mBranch>(reader, qvmpeg::CID(0, 0xBD, 1));
    auto second =
        readertest::Attach<qvmpegrd::MpegReaderSmpte302mBranch>(reader, qvmpeg::CID(0, 0xBD, 2));
    reader->SafeActivate();
    video->SafeActivate();
    first->SafeActivate();
    second->SafeActivate();
    // Read before any unit is pulled, so the format has to be known once the branches are active.
    auto info = qvmpeg::InfoAs<qvaes3::Smpte302mInfo>(*first);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetChannels(), 2);
    EXPECT_EQ(info->GetBitsPerSample(), 16);
    // Drains the video before any sound is pulled, so the sound branches must still deliver all
    // their units afterwards.
    EXPECT_EQ(readertest::PullAll(*video).size(), frames);
    for (auto* b : {first.get(), second.get()}) {
      std::vector<readertest::Pulled> units = readertest::PullAll(*b);
      // Mixing the two streams into one branch would give twice as many units as there are frames.
      // The sample bytes are the same in both, so the counts and time stamps carry this check.
      ASSERT_EQ(units.size(), frames);
      // Reader time stamps run at 27 MHz, 300 times the 90 kHz clock, so consecutive units lie
      // exactly 3600 * 300 = 1080000 apart.
      for (size_t i = 0; i < units.size(); ++i)
        ASSERT_EQ(units[i].pts - units[0].pts, int64_t(i) * kFrame90k * 300) << i;
    }
    // 50 frames of 1920 samples: the audio ends last, at 2 s.
    EXPECT_NEAR(double(reader->GetDuration()), double(frames) * kFrame90k * 300, 27000.0);
    reader->SafeInactivate();
  }
}

// The archive's sound is timed by its sample count from the stream's first time stamp, as the
// pictures are: a clock that starts late or jumps at a join leaves picture and sound on one
// continuous time line, with nothing dropped or repeated.
TEST(ReaderArchive, SoundAndPicturesRunOnThroughClockJumps) {
  struct Case {
    const char* name;
    int64_t offset, join;  // 90 kHz
  };
  // The backward case starts at 100 s so that stepping back 2 s leaves its stamps positive; Pes
  // would omit negative ones. The other cases move the clock by 1000 s, far more than the 2 s of
  // material.
  const Case cases[] = {{"late clock", 1000 * 90000, 0},
                        {"forward join", 0, 1000 * 90000},
                        {"backward join", 100 * 90000, -2 * 90000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t frames = 0;
    const std::vector<uint8_t> bytes = MakeArchive(&frames, c.offset, c.join);
    tv3test::TempDir dir;
    const std::string path = dir.File("archive.mpg");
    ASSERT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
    auto indexer = readertest::MakeIndexer(path);
    qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
    auto video =
        readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
    auto sound =
        readertest::Attach<qvmpegrd::MpegReaderSmpte302mBranch>(reader, qvmpeg::CID(0, 0xBD, 1));
    reader->SafeActivate();
    video->SafeActivate();
    sound->SafeActivate();
    const std::vector<readertest::Pulled> pictures = readertest::PullAll(*video);
    const std::vector<readertest::Pulled> units = readertest::PullAll(*sound);
    EXPECT_EQ(pictures.size(), frames);
    ASSERT_EQ(units.size(), frames);
    ASSERT_FALSE(pictures.empty());
    // Takes the smallest stamp instead of the first one pulled, so the result does not depend on
    // the order in which pictures are delivered.
    int64_t first_picture = INT64_MAX;
    for (const auto& p : pictures) first_picture = std::min(first_picture, p.pts);
    // Sound and picture may start at most one frame apart, 1080000 ticks or 40 ms.
    EXPECT_LE(std::abs(units[0].pts - first_picture), kFrame90k * 300);
    // Requires exact spacing across the join as well: a clock jump passed through, or a unit
    // dropped or repeated, would break the sequence at that index.
    for (size_t i = 0; i < units.size(); ++i)
      ASSERT_EQ(units[i].pts - units[0].pts, int64_t(i) * kFrame90k * 300) << i;
    reader->SafeInactivate();
  }
}

}  // namespace
