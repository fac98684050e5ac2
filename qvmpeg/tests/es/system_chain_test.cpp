// The elementary parsers behind the system layer: a DVD program stream made by ffmpeg is
// demultiplexed by the packet splitter and its payloads feed the video and LPCM chains.
#include <gtest/gtest.h>

#include "es_test_util.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/pes_audio.h"
#include "qvmpeg/program_stream.h"

namespace {

// Pulls one program stream through a shared splitter into two branches, then checks each against
// what ffmpeg reports for the same file: the number of pictures for video, the exact samples for
// audio. Each stage is connected to the one before it and activated before the next stage reads
// from it.
TEST(SystemChain, DvdProgramStreamVideoAndLpcm) {
  const std::string vob = tv3test::EnsureMedia(
      "es_chain_dvd.vob",
      {"-f",   "lavfi",      "-i",   "testsrc=size=352x288:rate=25:duration=1.5",
       "-f",   "lavfi",      "-i",   "sine=frequency=700:duration=1.5:sample_rate=48000",
       "-c:v", "mpeg2video", "-bf",  "2",
       "-g",   "12",         "-c:a", "pcm_dvd",
       "-ac",  "2",          "-f",   "dvd"});
  ASSERT_FALSE(vob.empty());
  tv3test::TempDir tmp;
  const std::string ref = tmp.File("ref.raw");
  ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", vob, "-map", "0:a", "-c:a", "pcm_s16le",
                             "-f", "s16le", ref}));
  const std::vector<uint8_t> expected = tv3test::ReadFile(ref);
  const size_t frames =
      estest::ProbeColumn(vob, "packet", "size", "v").size();  // one packet per picture
  // 1.5 s at 25 Hz is about 37 pictures, so a failed or empty probe cannot pass as a match.
  ASSERT_GT(frames, 20u);

  auto reader = estest::MakeSource(tv3test::ReadFile(vob), 2048);
  auto program = qvmpeg::MpegProgramParser::CreateInstance();
  program->Connect(reader);
  program->SafeActivate();
  auto packets = qvmpeg::MpegPackToPacket::CreateInstance();
  packets->Connect(program);
  packets->SafeActivate();
  auto splitter = qvmpeg::MpegPacketSplitter::CreateInstance();
  splitter->Connect(packets);
  auto vbranch = qvmpeg::MpegPacketSplitterBranch::CreateInstance(qvmpeg::CID(0, 0xE0));
  // LPCM shares stream id 0xBD with other DVD data, so the branch also needs the sub-stream id,
  // 0xA0 for the first LPCM track.
  auto abranch = qvmpeg::MpegPacketSplitterBranch::CreateInstance(qvmpeg::CID(0, 0xBD, 0xA0));
  vbranch->Connect(splitter);
  abranch->Connect(splitter);
  // Both branches are attached by now, before the splitter starts.
  splitter->SafeActivate();
  vbranch->SafeActivate();
  abranch->SafeActivate();

  auto vpay = qvmpeg::MpegPacketToPayload::CreateInstance();
  vpay->Connect(vbranch);
  vpay->SafeActivate();
  auto vparser = qvmpeg::MpegVideoParser::CreateInstance();
  vparser->Connect(vpay);
  vparser->SafeActivate();
  auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
  timer->Connect(vparser);
  timer->SafeActivate();
  EXPECT_EQ(timer->GetVideoInfo()->GetFrameSize(), (qvvideo::FrameSize{352, 288}));
  // Video is drained before the audio chain is even built, so the sample comparison below also
  // shows that pulling one branch loses nothing of the other.
  size_t pictures = 0;
  while (timer->NextTypedUnit()) ++pictures;
  EXPECT_EQ(pictures, frames);

  auto apay = qvmpeg::MpegPacketToPayload::CreateInstance();
  apay->Connect(abranch);
  apay->SafeActivate();
  auto lpcm = qvmpeg::VobPcmParser::CreateInstance();
  lpcm->Connect(apay);
  lpcm->SafeActivate();
  auto decoder = qvmpeg::VobPcmDecoder::CreateInstance();
  decoder->Connect(lpcm);
  decoder->SafeActivate();
  std::vector<uint8_t> got;
  while (auto u = decoder->NextTypedUnit())
    got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  // Sizes are compared first so that a failure shows both byte counts; the content check only
  // tells equal from different.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  splitter->SafeInactivate();
}

}  // namespace
