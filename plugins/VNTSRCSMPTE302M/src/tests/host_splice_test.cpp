// SMPTE 302M sound across clock jumps, 33-bit clock wraps and cuts, through the test host on
// transport streams ffmpeg made: the pictures and the sound both come out whole, on one time
// line, and in step with each other after the event, in every timing mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ffmpeg_args.h"
#include "host_fixture.h"
#include "media.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

constexpr int64_t kFrame = 1080000;  // 25 frames per second
constexpr int64_t kRate = 48000;
constexpr int64_t kSamplesPerFrame = 1920;
constexpr size_t kBytesPerSample = 8;  // two channels of 32-bit containers

// Chirps: a sound that never repeats itself, so a misplaced block cannot compare equal.
const char kChirps[] = "aevalsrc=0.5*sin(2*PI*(200+150*t)*t)|0.4*sin(2*PI*(500-60*t)*t):s=48000:d=";

// 3 s of 25 fps video and 302M sound; the clock begins at `offset` seconds (plus ffmpeg's own
// 1.44 s). `cut_video` and `cut_audio` leave out the pictures or sound blocks whose time lies in
// 1.0 s .. `cut_to`, keeping the times of the rest.
std::string Segment(const std::string& offset, bool cut_video = false, bool cut_audio = false,
                    const std::string& cut_to = "1.28") {
  const std::string name = "splice_302m_" + offset + (cut_video ? "_cv" : "") +
                           (cut_audio ? "_ca" : "") + "_" + cut_to + ".ts";
  const std::string kCut = "'not(between(t\\,1\\," + cut_to + "))'";
  std::vector<std::string> args = {
      "-f",   "lavfi", "-i",   "testsrc=size=176x144:rate=25:duration=3",
      "-f",   "lavfi", "-i",   std::string(kChirps) + "3",
      "-map", "0:v",   "-map", "1:a"};
  if (cut_video) args.insert(args.end(), {"-vf", std::string("select=") + kCut});
  args.insert(args.end(), {"-fps_mode", "passthrough", "-c:v", "mpeg2video", "-g", "12", "-bf", "2",
                           "-b:v", "800k"});
  const std::vector<std::string> coding =
      importtest::Smpte302mCoding(32, cut_audio ? "aselect=" + kCut : "");
  args.insert(args.end(), coding.begin(), coding.end());
  args.insert(args.end(), {"-output_ts_offset", offset, "-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

// Files of segments joined end to end, written once per build.
std::string Join(const std::string& name, const std::vector<std::string>& parts) {
  const std::string path = tv3test::MediaDir() + "/" + name;
  std::vector<uint8_t> all;
  for (const std::string& p : parts) {
    const std::vector<uint8_t> b = tv3test::ReadFile(p);
    if (b.empty()) return "";
    all.insert(all.end(), b.begin(), b.end());
  }
  return tv3test::WriteFile(path, all.data(), all.size()) ? path : "";
}

struct SpliceCase {
  const char* name;
  std::vector<std::string> offsets;  // one segment each, joined in this order
  bool cut_video = false;
  bool cut_audio = false;
  const char* cut_to = "1.28";  // seconds; the blocks of 40 ms from 1.0 s up to here are left out
  bool check_duration = false;  // the reported length is that of the delivered time line
};

// What the run should come out as, from the content: the pictures there are, and ffmpeg's
// sound placed on the time line (silence where only the sound is missing).
struct Content {
  std::string file;
  int frames = 0;
  std::vector<size_t> repeated;  // pictures that stand in for left-out ones
  std::vector<uint8_t> pcm;
};

Content MakeContent(const SpliceCase& c) {
  Content content;
  std::vector<std::string> parts;
  for (const std::string& o : c.offsets)
    parts.push_back(Segment(o, c.cut_video, c.cut_audio, c.cut_to));
  const size_t left_out = size_t(std::lround((std::stod(c.cut_to) - 1.0) / 0.04)) + 1;
  for (const std::string& p : parts) {
    if (p.empty()) return content;
    content.frames += importtest::ProbeFrames(p);
    if (c.cut_video && !c.cut_audio) {
      // The picture before the cut is shown on while the sound runs on.
      content.frames += int(left_out);
      for (size_t i = 0; i < left_out; ++i) content.repeated.push_back(25 + i);
    }
    std::vector<uint8_t> pcm = importtest::FfmpegPcm(p, 32, "0:a");
    if (c.cut_audio && !c.cut_video) {
      // The sound of the blocks left out is silence.
      const size_t at = size_t(kRate) * kBytesPerSample;
      pcm.insert(pcm.begin() + long(at), left_out * kSamplesPerFrame * kBytesPerSample, 0);
    }
    content.pcm.insert(content.pcm.end(), pcm.begin(), pcm.end());
  }
  content.file = parts.size() == 1 ? parts[0] : Join(std::string(c.name) + ".ts", parts);
  return content;
}

class ImportSplice : public importtest::ImportHostTest,
                     public ::testing::WithParamInterface<SpliceCase> {
 protected:
  void OpenAndDeliver(const std::string& file, int32_t mode) {
    host_.SetConfigValue(TPI_CFGVAL_4148, mode);
    const int r = host_.OpenSource(inst_, file);
    ASSERT_EQ(r, 0) << host_.ErrorText(inst_, r);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    duration_ = info.duration;
    host_.UseDefaultFormats(inst_);
    ASSERT_EQ(host_.Deliver(inst_), 0);
    for (const auto& st : host_.Statuses())
      ASSERT_NE(st.type, TPI_STATUS_ERROR) << host_.ErrorText(inst_, st.index);
  }
  int64_t duration_ = 0;
};

std::vector<size_t> RepeatedPictures(const std::vector<tpihost::Delivered>& frames) {
  std::vector<size_t> at;
  for (size_t i = 1; i < frames.size(); ++i)
    if (frames[i].data == frames[i - 1].data) at.push_back(i);
  return at;
}

TEST_P(ImportSplice, PicturesAndSoundStayWholeAndInStep) {
  const SpliceCase& c = GetParam();
  const Content content = MakeContent(c);
  ASSERT_FALSE(content.file.empty());
  ASSERT_GT(content.frames, 0);
  ASSERT_FALSE(content.pcm.empty());
  const int64_t content_samples = int64_t(content.pcm.size() / kBytesPerSample);
  for (int32_t mode : {0, 1, 2}) {
    // Free run times each stream by its count: a gap in one stream alone cannot be kept there.
    if (mode == 2 && c.cut_audio != c.cut_video) continue;
    SCOPED_TRACE("timing mode " + std::to_string(mode));
    host_.ClearRecords();
    host_.KeepVideoData(true);
    ASSERT_NO_FATAL_FAILURE(OpenAndDeliver(content.file, mode));
    const auto video = host_.Samples(0);
    const auto audio = host_.Samples(1);
    // One time line, frame after frame, and no picture twice but where pictures are missing.
    EXPECT_EQ(int(video.size()), content.frames);
    for (size_t i = 0; i < video.size(); ++i) ASSERT_EQ(video[i].start, int64_t(i) * kFrame) << i;
    EXPECT_EQ(RepeatedPictures(video), content.repeated);
    // The sound: as long as the content, and ffmpeg's decode of it sample for sample.
    std::vector<uint8_t> pcm;
    for (const auto& s : audio) pcm.insert(pcm.end(), s.data.begin(), s.data.end());
    const int64_t samples = int64_t(pcm.size() / kBytesPerSample);
    EXPECT_EQ(samples, content_samples);
    const int64_t video_ticks = int64_t(video.size()) * kFrame;
    const int64_t audio_ticks = samples * 27000000 / kRate;
    EXPECT_LE(std::abs(video_ticks - audio_ticks), kFrame);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front().start, 0);
    size_t first_diff = 0;
    while (first_diff < std::min(pcm.size(), content.pcm.size()) &&
           pcm[first_diff] == content.pcm[first_diff])
      ++first_diff;
    EXPECT_TRUE(pcm == content.pcm) << "first difference at sample " << first_diff / kBytesPerSample
                                    << " of " << content.pcm.size() / kBytesPerSample;
    // The source's length is that of the time line delivery makes, also across joins; the
    // other modes estimate it from the bit rate, which a join leaves alone too.
    if (c.check_duration && mode == 0) {
      EXPECT_NEAR(double(duration_), double(video_ticks), double(kFrame) * 2);
    } else if (c.check_duration && c.offsets.size() > 1) {
      EXPECT_NEAR(double(duration_), double(video_ticks), double(video_ticks) * 0.1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ImportSplice,
    ::testing::Values(SpliceCase{"ForwardJump", {"0", "1000"}, false, false, "1.28", true},
                      SpliceCase{"BackwardJump2s", {"1000", "1001"}, false, false, "1.28", true},
                      SpliceCase{"BackwardJump70s", {"100", "33"}, false, false, "1.28", true},
                      SpliceCase{"BackwardJump12h", {"43300", "100"}, false, false, "1.28", true},
                      SpliceCase{"ClockWrap", {"95441"}, false, false, "1.28", true},
                      SpliceCase{"CutInBothStreams", {"0"}, true, true},
                      SpliceCase{"CutInTheSound", {"0"}, false, true, "1.96", true},
                      SpliceCase{"ShortCutInTheSound", {"0"}, false, true, "1.28", true},
                      SpliceCase{"ShortCutInThePictures", {"0"}, true, false, "1.28", true}),
    [](const ::testing::TestParamInfo<SpliceCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using ImportStreamFailure = importtest::ImportHostTest;

// Sound that jumps 100 s ahead after 1 s while the pictures run on for over a minute: no
// stream follows the jump within a minute, so the time stamps cannot be reconciled. The run
// fails, and its error text says why in the adjuster's own words.
TEST_F(ImportStreamFailure, AdjusterRefusalReachesTheErrorText) {
  const std::string ts = tv3test::EnsureMedia(
      "splice_302m_one_minute_gap.ts",
      {"-f",          "lavfi",
       "-i",          "testsrc=size=64x64:rate=25:duration=62",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(2*PI*300*t)|0.4*sin(2*PI*500*t):s=48000:d=2",
       "-map",        "0:v",
       "-map",        "1:a",
       "-c:v",        "mpeg2video",
       "-g",          "12",
       "-bf",         "0",
       "-b:v",        "100k",
       "-af",         "asetnsamples=n=1920:p=1,asetpts='if(gte(T\\,1)\\,PTS+100/TB\\,PTS)'",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s16",
       "-f",          "mpegts"});
  ASSERT_FALSE(ts.empty());
  host_.SetConfigValue(TPI_CFGVAL_4148, 0);
  const int r = host_.OpenSource(inst_, ts);
  ASSERT_EQ(r, 0) << host_.ErrorText(inst_, r);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  std::string text;
  for (const auto& st : host_.Statuses())
    if (st.type == TPI_STATUS_ERROR) text = host_.ErrorText(inst_, st.index);
  EXPECT_NE(text.find("There is at least a 1 minute gap in time stamp values"), std::string::npos)
      << text;
  EXPECT_NE(text.find("The application failed to handle the stream"), std::string::npos) << text;
  EXPECT_EQ(host_.Statuses().back().type, TPI_STATUS_FINISHED);
}

}  // namespace
