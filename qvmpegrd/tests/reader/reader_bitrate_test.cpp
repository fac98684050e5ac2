// Readers over the positions-only bit-rate indexer, as the free-run timing uses them: every
// branch of an ffmpeg-made transport stream hands out all its units, though the index points
// fall at byte positions that are no packet boundary.
#include <gtest/gtest.h>

#include "qvmpegrd/indexer.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_branch.h"
#include "reader_test_support.h"

namespace {

// The one flag ties together the branch type attached to PID 0x101 and the stream id expected
// there, so it has to agree with the codec named in the audio arguments.
struct BitrateCase {
  const char* name;
  std::vector<std::string> audio;
  bool smpte302m;
};

// The input options and the two-second limit come first and the audio codec and container last,
// because ffmpeg applies output options to the file named after them. At 25 pictures a second the
// video has about 50 units.
std::vector<std::string> TsArgs(const std::vector<std::string>& audio) {
  std::vector<std::string> a = {"-f",   "lavfi", "-i",   "testsrc=size=176x144:rate=25",
                                "-f",   "lavfi", "-i",   "sine=f=440:r=48000",
                                "-t",   "2",     "-c:v", "mpeg2video",
                                "-g",   "12",    "-bf",  "2",
                                "-b:v", "800k"};
  a.insert(a.end(), audio.begin(), audio.end());
  return a;
}

class ReaderBitrate : public ::testing::TestWithParam<BitrateCase> {};

TEST_P(ReaderBitrate, PositionsOnlyIndexDeliversEveryUnit) {
  const BitrateCase& c = GetParam();
  const std::string path = tv3test::EnsureMedia(c.name, TsArgs(c.audio));
  ASSERT_FALSE(path.empty());
  auto probe = readertest::ProbePackets(path);
  const qvmpeg::CID video(0x100, 0xE0, 0);
  // SMPTE 302M travels as private stream 1 (0xBD), MPEG audio under 0xC0; the PID is 0x101 in both
  // cases.
  const qvmpeg::CID audio = c.smpte302m ? qvmpeg::CID(0x101, 0xBD, 0) : qvmpeg::CID(0x101, 0xC0, 0);
  for (bool adjust : {false, true}) {
    SCOPED_TRACE(adjust ? "with adjuster" : "without adjuster");
    // Each pass gets its own indexer and reader, so the second starts with no state left by the
    // first.
    qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateBitrateInstanceForFile(path, 0);
    auto reader = qvmpegrd::MpegReader::CreateInstance(indexer);
    reader->SetUseTSAdjuster(adjust);
    auto v = readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, video);
    // The two branch types differ, so the common element pointer holds either; pulling units later
    // needs the cast to the media source interface.
    qvstream::ElementPtr a;
    if (c.smpte302m) {
      auto b = readertest::Attach<qvmpegrd::MpegReaderSmpte302mBranch>(reader, audio);
      a = b;
    } else {
      auto b = readertest::Attach<qvmpegrd::MpegReaderAudioBranch>(reader, audio);
      a = b;
    }
    ASSERT_NO_THROW(reader->SafeActivate());
    v->SafeActivate();
    a->SafeActivate();
    // ffprobe's packet count for the same PID is the reference, so a unit lost or doubled at an
    // index point shows up as a different size.
    EXPECT_EQ(readertest::PullAll(*v).size(), probe[0x100].size());
    EXPECT_EQ(readertest::PullAll(*dynamic_cast<qvstream::MediaSource*>(a.get())).size(),
              probe[0x101].size());
    // The duration comes from the last point, one step before the end of the file.
    EXPECT_GT(reader->GetDuration(), 0);
    // Shutdown runs from the branches back to the reader, the reverse of the activation above.
    a->SafeInactivate();
    v->SafeInactivate();
    reader->SafeInactivate();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ts, ReaderBitrate,
    ::testing::Values(
        BitrateCase{"rd_ts_mp2.ts", {"-c:a", "mp2", "-b:a", "128k", "-f", "mpegts"}, false},
        BitrateCase{"rd_ts_302m.ts",
                    {"-af", "asetnsamples=n=1920:p=1", "-ac", "2", "-c:a", "s302m", "-strict", "-2",
                     "-sample_fmt", "s32", "-f", "mpegts"},
                    true}),
    [](const auto& info) { return std::string(info.param.smpte302m ? "smpte302m" : "mp2"); });

}  // namespace
