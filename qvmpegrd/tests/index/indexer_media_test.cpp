// The indexers on ffmpeg-made program streams, transport streams and video elementary streams:
// every answer lies at or before the wanted time and, between the first and the last point,
// within one index interval of it; the clocks at an answer's position are ffprobe's.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "media.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/indexer_base.h"
#include "tv3test/support.h"

namespace {

using qvmpegrd::IndexerPtr;
using qvmpegrd::IndexInfoPtr;
using qvmpegrd_test::ProbedPacket;

constexpr int64_t kSecond = 27000000;

struct MediaCase {
  const char* name;
  std::string (*make)();
  qvmpeg::CID video;
  qvmpeg::CID audio;  // stream_id 0 and PID 0: none
  bool has_audio;
  bool check_probe;  // the clock is the key frame's PTS
  std::vector<int32_t> types;
};

// True when a key frame with this PTS lies at or after pos and every key frame before it in
// the file lies before pos (where ffprobe knows the positions).
bool IsFirstKeyFrom(const std::vector<ProbedPacket>& packets, int64_t pos, int64_t pts) {
  bool earlier_after = false;
  for (const auto& p : packets) {
    if (!p.key) continue;
    if (p.pts == pts) return !earlier_after && (p.pos < 0 || p.pos >= pos);
    if (p.pos >= pos) earlier_after = true;
  }
  return false;
}

// Offset of the first pack header at or after pos.
int64_t NextPack(const std::vector<uint8_t>& b, int64_t pos) {
  for (size_t i = static_cast<size_t>(pos); i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA) return int64_t(i);
  return int64_t(b.size());
}

class IndexerMediaTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(IndexerMediaTest, GridOfRequestsMatchesProbe) {
  const MediaCase& c = GetParam();
  const std::string path = c.make();
  ASSERT_FALSE(path.empty());
  const std::vector<ProbedPacket> probed = qvmpegrd_test::ProbeVideoPackets(path);
  ASSERT_FALSE(probed.empty());
  const std::vector<ProbedPacket> audio = qvmpegrd_test::ProbeAudioPackets(path);
  ASSERT_FALSE(audio.empty());
  const bool program_stream = c.video.GetPID() == 0;
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);

  IndexerPtr indexer = qvmpegrd::Indexer::CreateInstanceForFile(path);
  indexer->AddIndex(c.video);
  if (c.has_audio) indexer->AddIndex(c.audio);
  indexer->Start();
  ASSERT_TRUE(indexer->HasIndex());
  auto* base = dynamic_cast<qvmpegrd::IndexerBase*>(indexer.get());
  ASSERT_TRUE(base);
  EXPECT_EQ(base->GetStreamTypesForTesting(), c.types);
  IndexInfoPtr first = indexer->GetIndex(0);
  IndexInfoPtr last = indexer->GetLastIndex();
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->GetPosition(), 0);
  EXPECT_GT(last->GetPosition(), 0);
  EXPECT_GT(last->GetMaxClock(), 15 * kSecond);

  for (int64_t t = 0; t <= 19 * kSecond; t += kSecond / 2) {
    SCOPED_TRACE(t);
    IndexInfoPtr p = indexer->GetIndex(t);
    ASSERT_TRUE(p);
    if (p != first) {
      EXPECT_TRUE(p->IsBefore(t));
    }
    if (t >= first->GetMaxClock() && t <= last->GetMaxClock()) {
      EXPECT_LT(t - p->GetMaxClock(), qvmpegrd::Indexer::kDefaultIndexInterval);
    }
    // Demultiplexing from the answer's position meets ffprobe's key frame there.
    const int64_t clock = p->GetClock(c.video);
    ASSERT_NE(clock, qvmpegrd::kUnsetClock);
    if (c.check_probe) {
      EXPECT_TRUE(IsFirstKeyFrom(probed, p->GetPosition(), (clock + p->GetBaseClock()) / 300))
          << "position " << p->GetPosition() << " clock " << clock + p->GetBaseClock();
    }
    // The audio entry is the first audio packet with a PTS from the position on; in a program
    // stream reading starts at the next pack, so packets of a pack begun before are not met.
    const int64_t audio_clock = p->GetClock(c.audio);
    ASSERT_NE(audio_clock, qvmpegrd::kUnsetClock);
    const int64_t from = program_stream ? NextPack(bytes, p->GetPosition()) : p->GetPosition();
    auto first_audio = std::find_if(audio.begin(), audio.end(),
                                    [&](const ProbedPacket& a) { return a.pos >= from; });
    ASSERT_NE(first_audio, audio.end());
    EXPECT_EQ(audio_clock + p->GetBaseClock(), first_audio->pts * 300)
        << "position " << p->GetPosition();
  }
  indexer->Stop();
  EXPECT_FALSE(indexer->GetIndex(5 * kSecond));
}

INSTANTIATE_TEST_SUITE_P(Media, IndexerMediaTest,
                         ::testing::Values(MediaCase{"ps",
                                                     &qvmpegrd_test::ProgramStream,
                                                     qvmpeg::CID(0, 0xE0),
                                                     qvmpeg::CID(0, 0xC0),
                                                     true,
                                                     true,
                                                     {2, 3}},
                                           MediaCase{"ts",
                                                     &qvmpegrd_test::TransportStream,
                                                     qvmpeg::CID(0x100, 0),
                                                     qvmpeg::CID(0x101, 0),
                                                     true,
                                                     true,
                                                     {2, 3}},
                                           MediaCase{"ps_ac3",
                                                     &qvmpegrd_test::ProgramStreamAc3,
                                                     qvmpeg::CID(0, 0xE0),
                                                     qvmpeg::CID(0, 0xBD, 0x80),
                                                     true,
                                                     true,
                                                     {2, 0x81}},
                                           MediaCase{"ts_ac3",
                                                     &qvmpegrd_test::TransportStreamAc3,
                                                     qvmpeg::CID(0x100, 0),
                                                     qvmpeg::CID(0x101, 0),
                                                     true,
                                                     true,
                                                     {2, 0x81}},
                                           MediaCase{"ps_lpcm",
                                                     &qvmpegrd_test::ProgramStreamLpcm,
                                                     qvmpeg::CID(0, 0xE0),
                                                     qvmpeg::CID(0, 0xBD, 0xA0),
                                                     true,
                                                     true,
                                                     {2, 0x801}},
                                           MediaCase{"mpeg1",
                                                     &qvmpegrd_test::Mpeg1SystemStream,
                                                     qvmpeg::CID(0, 0xE0),
                                                     qvmpeg::CID(0, 0xC0),
                                                     true,
                                                     true,
                                                     {1, 3}},
                                           MediaCase{"h264",
                                                     &qvmpegrd_test::H264TransportStream,
                                                     qvmpeg::CID(0x100, 0),
                                                     qvmpeg::CID(0x101, 0),
                                                     true,
                                                     true,
                                                     {0x1B, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
