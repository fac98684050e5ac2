// The positions-only bit-rate indexer's last point on short ffmpeg-made files: it lies where a
// reader still finds the start of a packet of a registered stream after it (and, in a
// transport stream, enough bytes for the packet parser to lock on), yet near the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvmpeg/cid.h"
#include "qvmpegrd/index_info.h"
#include "qvmpegrd/indexer.h"
#include "tv3test/support.h"

namespace {

// The test takes cids[0] as the video stream and cids[1] as the audio stream, so a case lists them
// in that order. The audio strings are ffmpeg output options.
struct LastPointCase {
  const char* name;
  const char* format;  // ffmpeg muxer
  std::vector<std::string> audio;
  std::vector<qvmpeg::CID> cids;
};

// Walks the 188-byte packet grid from offset 0 rather than from the given position, which need not
// be a multiple of 188. A packet counts when its payload_unit_start_indicator (0x40) is set and
// its 13-bit PID matches: bytes 0x41 0x00 give (1 << 8) | 0 = 0x100.
bool TransportStartAfter(const std::vector<uint8_t>& b, size_t from, int pid_a, int pid_b) {
  for (size_t at = 0; at + 188 <= b.size(); at += 188) {
    if (at < from || !(b[at + 1] & 0x40)) continue;
    const int pid = ((b[at + 1] & 0x1F) << 8) | b[at + 2];
    if (pid == pid_a || pid == pid_b) return true;
  }
  return false;
}

// Start codes have no fixed grid here, so each offset is tried for 00 00 01 followed by E0 or C0.
// The bound i + 4 <= size keeps b[i + 3] inside and, unlike size - 4, cannot wrap for a buffer
// shorter than four bytes.
bool ProgramStartAfter(const std::vector<uint8_t>& b, size_t from) {
  for (size_t i = from; i + 4 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] == 0xE0 || b[i + 3] == 0xC0))
      return true;
  return false;
}

class BitrateLastPoint : public ::testing::TestWithParam<LastPointCase> {};

TEST_P(BitrateLastPoint, ReaderFindsAPacketStartAfterIt) {
  const LastPointCase& c = GetParam();
  std::vector<std::string> args = {"-f",   "lavfi", "-i",   "testsrc=size=176x144:rate=25",
                                   "-f",   "lavfi", "-i",   "sine=f=440:r=48000",
                                   "-t",   "2",     "-c:v", "mpeg2video",
                                   "-g",   "12",    "-bf",  "2",
                                   "-b:v", "800k"};
  args.insert(args.end(), c.audio.begin(), c.audio.end());
  args.insert(args.end(), {"-f", c.format});
  const std::string path = tv3test::EnsureMedia(c.name, args);
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateBitrateInstanceForFile(path, 0);
  for (const qvmpeg::CID& cid : c.cids) indexer->AddIndex(cid);
  indexer->Start();
  qvmpegrd::IndexInfoPtr last = indexer->GetLastIndex();
  ASSERT_TRUE(last);
  const int64_t at = last->GetPosition();
  const int64_t size = int64_t(bytes.size());
  // For a file of 256000 bytes the point must lie past 128000 and at least 2000 bytes before the
  // end.
  EXPECT_GT(at, size / 2);
  EXPECT_LE(at, size - size / 128);
  if (std::string(c.format) == "mpegts") {
    // These 3264 bytes hold at least 16 whole 188-byte packets even when the position falls inside
    // a packet.
    EXPECT_GE(size - at, 204 * 16);
    EXPECT_TRUE(TransportStartAfter(bytes, size_t(at), c.cids[0].GetPID(), c.cids[1].GetPID()));
  } else {
    EXPECT_TRUE(ProgramStartAfter(bytes, size_t(at)));
  }
  // Its clocks still follow from its position alone.
  EXPECT_GT(last->GetClock(c.cids[0]), 0);
  indexer->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Short, BitrateLastPoint,
    ::testing::Values(LastPointCase{"idx_last_ts_mp2.ts",
                                    "mpegts",
                                    {"-c:a", "mp2", "-b:a", "128k"},
                                    {qvmpeg::CID(0x100, 0xE0, 0), qvmpeg::CID(0x101, 0xC0, 0)}},
                      LastPointCase{"idx_last_ts_302m.ts",
                                    "mpegts",
                                    {"-af", "asetnsamples=n=1920:p=1", "-ac", "2", "-c:a", "s302m",
                                     "-strict", "-2", "-sample_fmt", "s32"},
                                    {qvmpeg::CID(0x100, 0xE0, 0), qvmpeg::CID(0x101, 0xBD, 0)}},
                      LastPointCase{"idx_last_ps_mp2.mpg",
                                    "vob",
                                    {"-c:a", "mp2", "-b:a", "128k"},
                                    {qvmpeg::CID(0, 0xE0, 0), qvmpeg::CID(0, 0xC0, 0)}}),
    [](const auto& info) {
      // gtest allows no dot in a parameter name, so the nine characters of "idx_last_" and the
      // extension are cut: "idx_last_ts_mp2.ts" becomes "ts_mp2".
      std::string n = info.param.name;
      return n.substr(9, n.find('.') - 9);
    });

}  // namespace
