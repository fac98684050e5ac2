// The QuickTime import through the test host, on movies made by ffmpeg: opening, the offered
// formats, every delivered picture and the sound against ffmpeg's own decode, and the texts of
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "qt_test_media.h"
#include "tpi/protocol.h"
#include "tpihost/host.h"
#include "tv3test/support.h"
#include "vntiqt3/error_codes.h"
#include "vntiqt3/qt_instance.h"

namespace {

using qttest::Ffmpeg;
using qttest::Psnr;

// Opens short movies made by ffmpeg through a plug-in host and checks what the import offers and
// delivers against ffmpeg's own decode or against fixed numbers. A delivery test opens a movie,
// changes settings if it needs to, takes the default formats, delivers and then reads the samples
// the host recorded. The fixture keeps the current instance in inst_, and tests that need a fresh
// one destroy and replace it there, so teardown has just one to release. The last tests call the
// import's helper functions directly, without a host. MovieCase is one row of the parameterised
// test.
struct MovieCase {
  const char* name;
  std::vector<std::string> codec;  // ffmpeg's video arguments
  const char* audio;               // ffmpeg's audio encoder
  bool pcm;                        // the sound is compared sample for sample
  int max_diff;                    // largest picture byte difference allowed
};

// TEST_F tests share this fixture with the TEST_P test, but only the latter has a parameter:
// GetParam in a TEST_F body would abort the run.
class QtImport : public qttest::HostFixture<::testing::TestWithParam<MovieCase>> {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // setup would go on with a host that is not ready.
    if (HasFatalFailure()) return;
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
  }
  void TearDown() override {
    // The instance goes before the base fixture is torn down; zero means that none was created.
    if (inst_) host_.DestroyInstance(inst_);
    HostFixture::TearDown();
  }
  // The movie opened in a new instance with the host's records cleared: its settings, or null
  // (a failure, with the plug-in's reason) when it does not open.
  TPIConfigList* OpenAfresh(const std::string& path) {
    if (inst_) host_.DestroyInstance(inst_);
    // Cleared between the two instances, so that samples and statuses from an earlier case do not
    // add to the counts of the next one.
    host_.ClearRecords();
    inst_ = host_.CreateInstance();
    const int opened = host_.OpenSource(inst_, path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a pointer. Callers have to check the result for null themselves.
    EXPECT_EQ(opened, 0) << host_.ErrorText(inst_, 2);
    return opened == 0 ? host_.ConfigList(inst_) : nullptr;
  }
  uintptr_t inst_ = 0;
};

TEST_P(QtImport, EveryPictureAndTheSoundAsFfmpegDecodesThem) {
  const MovieCase& c = GetParam();
  std::vector<std::string> args = {
      "-f",       "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1",
      "-f",       "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
      "-threads", "1"};
  // The codec arguments follow both inputs, so ffmpeg applies them to the output and not to the
  // generated sources.
  args.insert(args.end(), c.codec.begin(), c.codec.end());
  args.insert(args.end(), {"-c:a", c.audio, "-ac", "2", "-f", "mov"});
  const std::string path = tv3test::EnsureMedia(std::string("vntiqt3_") + c.name + ".mov", args);
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
  // Times count 27,000,000 units to the second, so a picture at 25 a second lasts 1,080,000. The
  // unary plus makes a copy of the field, because the check takes its arguments by reference and a
  // packed field cannot be bound to one.
  EXPECT_EQ(+info.duration, 27000000);
  TPIStreamFormat v;
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &v), 0);
  EXPECT_EQ(+v.video.width, 320);
  EXPECT_EQ(+v.video.height, 240);
  EXPECT_EQ(+v.video.pixel_type, TPI_PIXEL_YUY2);
  EXPECT_EQ(+v.video.duration.Num(), 1080000);
  EXPECT_EQ(+v.video.duration.Den(), 1);
  TPIStreamFormat a;
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &a), 0);
  EXPECT_EQ(+a.audio.sample_rate, 48000u);
  EXPECT_EQ(+a.audio.channels, 2u);
  host_.UseDefaultFormats(inst_);
  // Asked for before Deliver in the tests that compare picture bytes. The DV test looks only at
  // flags and time codes and does without it.
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const tpihost::StatusEvent& s : host_.Statuses())
    EXPECT_NE(s.type, TPI_STATUS_ERROR) << host_.ErrorText(inst_, s.index);

  const std::vector<uint8_t> ref =
      Ffmpeg(path, {"-map", "0:v", "-pix_fmt", "yuyv422", "-f", "rawvideo"});
  // YUY2 takes two bytes a pixel, so a picture is 153,600 bytes and the 25 pictures are 3,840,000.
  const size_t frame_bytes = 320 * 240 * 2;
  const auto frames = host_.Samples(0);
  ASSERT_EQ(frames.size(), 25u);
  ASSERT_EQ(ref.size(), frames.size() * frame_bytes);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].data.size(), frame_bytes) << i;
    // The largest difference is gathered over the whole picture, so a bad picture reports one
    // number and not thousands of failed bytes.
    int worst = 0;
    for (size_t k = 0; k < frame_bytes; ++k)
      worst = std::max(worst, std::abs(int(frames[i].data[k]) - int(ref[i * frame_bytes + k])));
    EXPECT_LE(worst, c.max_diff) << "picture " << i;
    // Starts are exact multiples without drift: picture 24 begins at 25,920,000.
    EXPECT_EQ(frames[i].start, int64_t(i) * 1080000);
  }
  // The sound blocks are joined before the comparison, so the test does not depend on how the
  // import divides the sound.
  std::vector<uint8_t> pcm;
  for (const tpihost::Delivered& s : host_.Samples(1))
    pcm.insert(pcm.end(), s.data.begin(), s.data.end());
  const std::vector<uint8_t> want = Ffmpeg(path, {"-map", "0:a", "-f", "s16le", "-ac", "2"});
  ASSERT_GT(want.size(), 0u);
  // Uncompressed sound must match byte for byte, also where the movie stores it big-endian and the
  // reference is little-endian. Compressed sound is checked for length alone: the allowance of
  // 8192 bytes is 2048 stereo 16-bit samples, about 43 ms at 48,000 a second.
  if (c.pcm) {
    EXPECT_EQ(pcm, want);
  } else {
    // Decoded sound: as long as ffmpeg's within one block of priming.
    EXPECT_NEAR(double(pcm.size()), double(want.size()), 2048 * 4);
  }
}

// The first row has B-pictures, so its decode order differs from its display order; the second has
// none, and the third is uncompressed with its bytes in U Y V Y order. All three allow no picture
// difference at all. The row's name becomes part of the test name, where only letters, digits and
// underscores are allowed, and also of the movie's file name.
INSTANTIATE_TEST_SUITE_P(
    Movies, QtImport,
    ::testing::Values(MovieCase{"h264_aac",
                                {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "12",
                                 "-pix_fmt", "yuv420p"},
                                "aac",
                                false,
                                0},
                      MovieCase{"h264_pcm",
                                {"-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-pix_fmt",
                                 "yuv420p"},
                                "pcm_s16le",
                                true,
                                0},
                      MovieCase{"raw_pcm",
                                {"-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-tag:v", "2vuy"},
                                "pcm_s16be",
                                true,
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QtImport, MissingAndDamagedFilesGetTheImportsTexts) {
  tv3test::TempDir dir;
  const std::string junk = dir.File("junk.mov");
  const std::string bytes(2048, 'q');
  ASSERT_TRUE(tv3test::WriteFile(junk, bytes.data(), bytes.size()));
  // The first path is never written, so it does not exist; the second holds 2048 equal letters and
  // no movie structure. The exact code is left open, but the host must find a text for it.
  for (const std::string& path : {dir.File("none.mov"), junk}) {
    SCOPED_TRACE(path);
    const int code = host_.OpenSource(inst_, path);
    EXPECT_NE(code, 0);
    EXPECT_NE(host_.ErrorText(inst_, code), "") << std::hex << code;
  }
}

// A time code of the movie's time-code track as a time from the movie's start; a movie
// without one answers 2.
TEST_F(QtImport, TimeCodesBecomeTimesOfTheMovie) {
  // The track starts at one hour, which is why each query below sets hours to 1: the answer is the
  // distance from that start, not from zero.
  const std::string with = tv3test::EnsureMedia(
      "vntiqt3_timecode.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-threads", "1", "-c:v",
       "mjpeg", "-timecode", "01:00:00:00", "-f", "mov"});
  ASSERT_FALSE(with.empty());
  ASSERT_EQ(host_.OpenSource(inst_, with), 0) << host_.ErrorText(inst_, 2);
  struct Case {
    uint16_t seconds, frames;
    // Ten pictures are 10 x 1,080,000 = 10,800,000 units; one second and five pictures are
    // 27,000,000 + 5,400,000.
    int64_t offset;
  } cases[] = {{0, 0, 0}, {0, 10, 10800000}, {1, 5, 27000000 + 5400000}};
  for (const Case& c : cases) {
    TPITimeCodeOffset q{};
    q.time_code.hours = 1;
    q.time_code.seconds = c.seconds;
    q.time_code.frames = c.frames;
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_PROPERTY, TPI_PROP_TIMECODE_OFFSET,
                            tpihost::Host::Arg(&q)),
              0);
    const int64_t offset = q.offset;  // a packed field, read by value
    EXPECT_EQ(offset, c.offset) << c.seconds << ":" << c.frames;
  }
  host_.DestroyInstance(inst_);
  inst_ = host_.CreateInstance();
  const std::string without = tv3test::EnsureMedia(
      "vntiqt3_no_timecode.mov", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1",
                                  "-threads", "1", "-c:v", "mjpeg", "-f", "mov"});
  ASSERT_EQ(host_.OpenSource(inst_, without), 0) << host_.ErrorText(inst_, 2);
  TPITimeCodeOffset q{};
  EXPECT_EQ(
      host_.Execute(inst_, TPI_CMD_GET_PROPERTY, TPI_PROP_TIMECODE_OFFSET, tpihost::Host::Arg(&q)),
      2);
}

// With host value 4171 at 1 a movie is taken only when it has reordered pictures (or
// many-channel sound, or an MPEG-family track).
TEST_F(QtImport, HostValue4171KeepsOnlyMoviesThatNeedTheImport) {
  // The two movies differ only in the number of B-pictures, and their sound has two channels, so
  // the reordering alone decides the outcome.
  auto movie = [](const char* name, const std::string& bframes) {
    return tv3test::EnsureMedia(
        name, {"-f",       "lavfi",     "-i",       "testsrc2=size=160x120:rate=25:duration=0.4",
               "-f",       "lavfi",     "-i",       "sine=sample_rate=48000:duration=0.4",
               "-threads", "1",         "-c:v",     "libx264",
               "-bf",      bframes,     "-pix_fmt", "yuv420p",
               "-c:a",     "pcm_s16le", "-ac",      "2",
               "-f",       "mov"});
  };
  const std::string plain = movie("vntiqt3_4171_plain.mov", "0");
  const std::string reordered = movie("vntiqt3_4171_bframes.mov", "2");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(reordered.empty());
  // Set before the open, because the movie is accepted or refused there. All three opens use the
  // same instance, so it must still work after a refusal.
  host_.SetConfigValue(TPI_CFGVAL_4171, 1);
  EXPECT_EQ(host_.OpenSource(inst_, plain), 2);
  EXPECT_EQ(host_.OpenSource(inst_, reordered), 0);
  host_.SetConfigValue(TPI_CFGVAL_4171, 0);
  EXPECT_EQ(host_.OpenSource(inst_, plain), 0);
}

// Without a time-code track DV pictures carry the DV frames' own time code (ffmpeg counts from
// zero) and their caption words; every picture of the movie arrives.
TEST_F(QtImport, DvPicturesCarryTheirTimeCodeAndCaptions) {
  // The option -write_tmcd 0 keeps ffmpeg from adding a time-code track, which leaves the DV data
  // as the only source of the code.
  const std::string path = tv3test::EnsureMedia(
      "vntiqt3_dv_subcode.mov",
      {"-f",       "lavfi",     "-i",          "testsrc2=size=720x480:rate=30000/1001:duration=0.3",
       "-f",       "lavfi",     "-i",          "sine=sample_rate=48000:duration=0.3",
       "-threads", "1",         "-c:v",        "dvvideo",
       "-pix_fmt", "yuv411p",   "-write_tmcd", "0",
       "-c:a",     "pcm_s16le", "-f",          "mov"});
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const tpihost::StatusEvent& s : host_.Statuses())
    EXPECT_NE(s.type, TPI_STATUS_ERROR) << host_.ErrorText(inst_, s.index);
  const auto frames = host_.Samples(0);
  // At 30000/1001 pictures a second, picture 8 starts at 0.267 s and picture 9 would start at
  // 0.3003 s, past the 0.3 s asked for, so there are nine. The codes run from frame 0 to 8 and the
  // seconds stay 0.
  ASSERT_EQ(frames.size(), 9u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(frames[i].buffer_flags & TPISampleBuffer::kTimeCodePresent, 0u);
    EXPECT_EQ(+frames[i].time_code.seconds, 0);
    EXPECT_EQ(+frames[i].time_code.frames, i);
    EXPECT_NE(frames[i].buffer_flags & TPISampleBuffer::kCaptionValid, 0u);
  }
}

// One video and one sound track: no all-tracks entries in either mode, no sound Mix entry, and
// the lists are rebuilt for the new mode.
TEST_F(QtImport, TrackListsFollowTheModes) {
  const std::string path =
      tv3test::EnsureMedia("vntiqt3_one_track_each.mov",
                           {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.2", "-f",
                            "lavfi", "-i", "sine=sample_rate=44100:duration=0.2", "-threads", "1",
                            "-c:v", "mjpeg", "-c:a", "pcm_s16le", "-f", "mov"});
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  TPIConfigList* list = host_.ConfigList(inst_);
  TPIConfigItem* vmode = list->FindKey("VideoCombinedMode_7");
  TPIConfigItem* vtrack = list->FindKey("VideoTrackMode_7");
  TPIConfigItem* amode = list->FindKey("AudioCombinedMode_7");
  TPIConfigItem* atrack = list->FindKey("AudioTrackMode_7");
  ASSERT_TRUE(vmode && vtrack && amode && atrack);
  auto value = [](TPIConfigItem* item) { return *static_cast<int32_t*>(item->value); };
  // The list of values carries no length of its own, so the count comes from the texts, which are
  // separated by newlines: "a\nb" gives two entries, and an empty or null text gives none.
  auto entries = [](TPIConfigItem* item) {
    std::vector<int32_t> v;
    const std::string texts = item->list_texts ? item->list_texts : "";
    const size_t n = texts.empty() ? 0 : size_t(std::count(texts.begin(), texts.end(), '\n')) + 1;
    for (size_t i = 0; i < n; ++i) v.push_back(item->list_values[i]);
    return v;
  };
  // Writes the value first and then sends the change command, since the plug-in has to find the
  // new value when it handles the command.
  auto change = [&](TPIConfigItem* item, int32_t v) {
    *static_cast<int32_t*>(item->value) = v;
    return host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(item));
  };
  EXPECT_EQ(value(vmode), 1);
  // Entry values count from 0 while the texts count from 1, so value 0 reads "Use Video Track 1".
  EXPECT_EQ(entries(vtrack), std::vector<int32_t>{0});
  EXPECT_EQ(std::string(vtrack->list_texts), "Use Video Track 1");
  change(vmode, 0);
  EXPECT_EQ(entries(vtrack), std::vector<int32_t>{0});
  EXPECT_EQ(std::string(static_cast<char*>(list->FindKey("VideoFrameSize_7")->value)), "160 x 120");
  EXPECT_EQ(entries(amode), std::vector<int32_t>{1});
  EXPECT_EQ(value(amode), 1);
  EXPECT_EQ(entries(atrack), std::vector<int32_t>{0});
  EXPECT_EQ(value(atrack), 0);
  // The rate is shown in thousands with three decimals: 44100 becomes 44.100.
  EXPECT_EQ(std::string(static_cast<char*>(list->FindKey("AudioSRate_7")->value)), "44.100");
}

// Returns a reference, so it serves for reading and for writing. The key must exist, as the result
// of FindKey is used unchecked, and the value must be a 32-bit integer. Writing through it does
// not tell the plug-in; that takes a separate TPI_CMD_CONFIG_CHANGED.
int32_t& IntValue(TPIConfigList* list, const char* key) {
  return *static_cast<int32_t*>(list->FindKey(key)->value);
}

// A 160x120 movie of uncompressed 4:2:2 pictures (2vuy) at 25 a second, `duration` seconds
// long, that states `gamma`.
std::string GammaMovie(const std::string& name, const std::string& duration,
                       const std::string& gamma) {
  // The duration is pasted into the source filter as text. At 25 pictures a second, "0.2" gives
  // five pictures and "0.12" gives three. The option write_gama makes ffmpeg store the gamma that
  // -mov_gamma states.
  return tv3test::EnsureMedia(
      name, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=" + duration, "-threads",
             "1", "-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-tag:v", "2vuy", "-movflags",
             "write_gama", "-mov_gamma", gamma, "-f", "mov"});
}

// A 4:2:2 movie with a stated gamma of 2.2, delivered in each colour format the settings
// offer: the 4:2:2 choices byte-equal to ffmpeg's decode in the host's Y0 U Y1 V layout (the
// only 4:2:2 layout the host has), RGBA as 32-bit B, G, R, A close to ffmpeg's own conversion.
TEST_F(QtImport, EachColourFormatIsDeliveredAsChosen) {
  const std::string path = GammaMovie("vntiqt3_colours.mov", "0.2", "2.2");
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> yuyv =
      Ffmpeg(path, {"-map", "0:v", "-pix_fmt", "yuyv422", "-f", "rawvideo"});
  const std::vector<uint8_t> bgra =
      Ffmpeg(path, {"-map", "0:v", "-pix_fmt", "bgra", "-f", "rawvideo"});
  struct Case {
    const char* name;
    int32_t colour;
    uint32_t pixel_type;
    size_t bytes_per_pixel;
  } const cases[] = {{"default", vntiqt3::kColourDefault, TPI_PIXEL_YUY2, 2},
                     {"YUYV", vntiqt3::kColourYuyv, TPI_PIXEL_YUY2, 2},
                     {"UYVY", vntiqt3::kColourUyvy, TPI_PIXEL_YUY2, 2},
                     {"RGBA", vntiqt3::kColourRgba, TPI_PIXEL_BGRA32, 4}};
  // Each colour format gets a fresh instance, so the choice made in one case cannot carry over
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPIConfigList* list = OpenAfresh(path);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->FindKey("OutputColorSpace_7"), nullptr);
    EXPECT_EQ(IntValue(list, "UseGamma_7"), 0) << "the movie's gamma is the usual one";
    EXPECT_EQ(std::string(static_cast<char*>(list->FindKey("FileGammaInfo_7")->value)), "2.20");
    IntValue(list, "OutputColorSpace_7") = c.colour;
    host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0,
                  tpihost::Host::Arg(list->FindKey("OutputColorSpace_7")));
    TPIStreamFormat v;
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &v), 0);
    EXPECT_EQ(+v.video.pixel_type, c.pixel_type);
    // 16 bits for the 4:2:2 layout and 32 for BGRA.
    EXPECT_EQ(+v.video.bits_per_pixel, 8 * c.bytes_per_pixel);
    host_.UseDefaultFormats(inst_);
    host_.KeepVideoData(true);
    ASSERT_EQ(host_.Deliver(inst_), 0);
    for (const tpihost::StatusEvent& s : host_.Statuses())
      EXPECT_NE(s.type, TPI_STATUS_ERROR) << host_.ErrorText(inst_, s.index);
    const auto frames = host_.Samples(0);
    const size_t frame_bytes = 160 * 120 * c.bytes_per_pixel;
    const std::vector<uint8_t>& ref = c.bytes_per_pixel == 2 ? yuyv : bgra;
    ASSERT_EQ(frames.size(), 5u);
    ASSERT_EQ(ref.size(), frames.size() * frame_bytes);
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].data.size(), frame_bytes) << i;
      const uint8_t* want = ref.data() + i * frame_bytes;
      // The 4:2:2 choices only move bytes about, so they must be equal. RGBA goes through a colour
      // conversion whose rounding may differ from ffmpeg's, so it has to reach 40 dB, which for a
      // peak of 255 is a root-mean-square error of about 2.5 levels.
      if (c.bytes_per_pixel == 2) {
        EXPECT_TRUE(std::equal(frames[i].data.begin(), frames[i].data.end(), want)) << i;
      } else {
        EXPECT_GE(Psnr(frames[i].data.data(), want, frame_bytes), 40.0) << i;
        // Alpha is the fourth byte of each pixel and is checked exactly, as a few wrong values
        // could be lost in the average over the picture.
        for (size_t k = 3; k < frame_bytes; k += 4) ASSERT_EQ(frames[i].data[k], 255) << k;
      }
    }
  }
}

// The MPEG-family decoders give 4:2:2 only and take no gamma: read on their own, such a track
// fixes the colour format at YUYV and the gamma change off; mixed, both are free again.
TEST_F(QtImport, AnMpegTrackFixesTheColourFormatAndTheGamma) {
  // The stated gamma of 1.2 matters: for an uncompressed movie it turns UseGamma_7 on, so finding
  // it off here shows that the MPEG rule wins.
  const std::string path =
      tv3test::EnsureMedia("vntiqt3_xdv7_gamma.mov",
                           {"-f", "lavfi", "-i", "testsrc2=size=1440x1080:rate=25:duration=0.2",
                            "-threads", "1", "-c:v", "mpeg2video", "-b:v", "8M", "-tag:v", "xdv7",
                            "-movflags", "write_gama", "-mov_gamma", "1.2", "-f", "mov"});
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  TPIConfigList* list = host_.ConfigList(inst_);
  TPIConfigItem* mode = list->FindKey("VideoCombinedMode_7");
  TPIConfigItem* colour = list->FindKey("OutputColorSpace_7");
  TPIConfigItem* use = list->FindKey("UseGamma_7");
  ASSERT_TRUE(mode && colour && use);
  // Mode 1 reads the track on its own, the state in which the three settings are locked.
  ASSERT_EQ(IntValue(list, "VideoCombinedMode_7"), 1);
  EXPECT_EQ(IntValue(list, "OutputColorSpace_7"), vntiqt3::kColourYuyv);
  EXPECT_EQ(IntValue(list, "UseGamma_7"), 0);
  EXPECT_NE(colour->state & TPI_STATE_DISABLED, 0u);
  EXPECT_NE(use->state & TPI_STATE_DISABLED, 0u);
  EXPECT_NE(list->FindKey("SpecifyGamma_7")->state & TPI_STATE_DISABLED, 0u);
  // A list with a single entry holds no newline. The test then ends here, having checked the
  // locked state only.
  if (std::string(mode->list_texts).find('\n') == std::string::npos) return;  // no Mix entry
  IntValue(list, "VideoCombinedMode_7") = 0;
  host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(mode));
  // The item pointers taken before the mode change are read again, so the plug-in has to update
  // these items in place.
  EXPECT_EQ(colour->state & TPI_STATE_DISABLED, 0u);
  EXPECT_EQ(use->state & TPI_STATE_DISABLED, 0u);
}

// A movie that states gamma 1.2, with the user's gamma 2.2 asked for: every picture is the
// plain decode corrected through 255 x (v / 255)^(2.2 / 1.2); with the change switched off, or
// with a user gamma equal to the movie's, the pictures stay as decoded.
TEST_F(QtImport, UserGammaCorrectsPicturesAsTheFormulaSays) {
  const std::string path = GammaMovie("vntiqt3_gamma12.mov", "0.12", "1.2");
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> bgra =
      Ffmpeg(path, {"-map", "0:v", "-pix_fmt", "bgra", "-f", "rawvideo"});
  const size_t frame_bytes = 160 * 120 * 4;
  ASSERT_EQ(bgra.size(), 3 * frame_bytes);
  const double e = 2.2 / 1.2;
  std::vector<uint8_t> corrected(bgra);
  // Colour bytes are bent and rounded, and each fourth byte, the alpha, is left alone. With the
  // exponent 2.2 / 1.2 = 1.833, a value of 128 becomes 255 x 0.502^1.833 = 72.07, stored as 72; 0
  // and 255 stay as they are.
  for (size_t k = 0; k < corrected.size(); ++k)
    if (k % 4 != 3)
      corrected[k] = uint8_t(std::clamp(int(255.0 * std::pow(bgra[k] / 255.0, e) + 0.5), 0, 255));
  struct Case {
    const char* name;
    int32_t use;
    double gamma;
    bool changed;
  } const cases[] = {{"user gamma 2.2", 1, 2.2, true},
                     {"switched off", 0, 2.2, false},
                     {"user gamma equal to the movie's", 1, 1.205, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPIConfigList* list = OpenAfresh(path);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(IntValue(list, "UseGamma_7"), 1) << "the movie's gamma is not the usual one";
    EXPECT_EQ(std::string(static_cast<char*>(list->FindKey("FileGammaInfo_7")->value)), "1.20");
    TPIConfigItem* use = list->FindKey("UseGamma_7");
    TPIConfigItem* gamma = list->FindKey("SpecifyGamma_7");
    EXPECT_EQ(gamma->state & TPI_STATE_DISABLED, 0u);
    IntValue(list, "UseGamma_7") = c.use;
    host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(use));
    // The gamma field can be edited only while UseGamma_7 is on, and the change command must
    // switch that at once.
    EXPECT_EQ((gamma->state & TPI_STATE_DISABLED) != 0, c.use == 0);
    // The gamma of a case is written only when the change is on; the 2.2 of the "switched off" row
    // is therefore never set, and the field must show the movie's own value.
    if (c.use) {
      *static_cast<double*>(gamma->value) = c.gamma;
      host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(gamma));
    } else {
      EXPECT_NEAR(*static_cast<double*>(gamma->value), 1.2, 1e-4) << "shows the movie's";
    }
    IntValue(list, "OutputColorSpace_7") = vntiqt3::kColourRgba;
    host_.UseDefaultFormats(inst_);
    host_.KeepVideoData(true);
    ASSERT_EQ(host_.Deliver(inst_), 0);
    const auto frames = host_.Samples(0);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].data.size(), frame_bytes);
      const uint8_t* plain = bgra.data() + i * frame_bytes;
      const uint8_t* bent = corrected.data() + i * frame_bytes;
      // Each picture is measured against both references. It must be close to one and clearly far
      // from the other, so a correction that is missing or applied unasked cannot pass as
      // rounding.
      const double to_plain = Psnr(frames[i].data.data(), plain, frame_bytes);
      const double to_bent = Psnr(frames[i].data.data(), bent, frame_bytes);
      if (c.changed) {
        EXPECT_GE(to_bent, 40.0) << i;
        EXPECT_LT(to_plain, 30.0) << i;
      } else {
        EXPECT_GE(to_plain, 40.0) << i;
        EXPECT_LT(to_bent, 30.0) << i;
      }
    }
  }
}

// The movie-properties button is a read-only trigger; applying the settings replays it without
// a press, so no dialog opens (a modal dialog here would never end) and it reads unpressed.
TEST_F(QtImport, ApplyingTheSettingsPressesNoButton) {
  const std::string path = tv3test::EnsureMedia(
      "vntiqt3_properties.mov", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.2",
                                 "-threads", "1", "-c:v", "mjpeg", "-f", "mov"});
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  TPIConfigList* list = host_.ConfigList(inst_);
  TPIConfigItem* view = list->FindKey("ViewProperties");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->control_type, TPI_CTRL_DIALOG_TRIGGER);
  EXPECT_NE(view->state & TPI_STATE_READ_ONLY, 0u);
  ASSERT_NE(list->FindKey("AspectRatio"), nullptr);
  *static_cast<int32_t*>(view->value) = 1;
  // The value has just been set to 1, as a press would leave it. Applying must neither act on it
  // nor keep it: it has to read 0 afterwards.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_APPLY_CONFIG, 0, 0), 0);
  EXPECT_EQ(*static_cast<int32_t*>(view->value), 0);
}

// The code is read from its high byte down. Letters and the space stay, while the backslash,
// slash, percent sign, control bytes and 0x7F become % and two hex digits. A raw backslash would
// split the name into two registry keys, and escaping the percent sign keeps an escaped code apart
// from one that really contains it.
TEST(QtCodecMemory, CodecCodesStayOneSubKey) {
  struct Case {
    uint32_t code;
    const char* key;
  } cases[] = {{0x6A706567, "jpeg"},
               {0x72617720, "raw "},
               {0x615C2F01, "a%5C%2F%01"},
               {0x25000041, "%25%00%00A"},
               {0x7F414243, "%7FABC"}};
  for (const Case& c : cases) EXPECT_EQ(vntiqt3::CodecSubKey(c.code), c.key) << c.key;
}

// With host value 4103 the frame mode and pixel aspect chosen for a codec are kept under its
// four characters and offered again for the next movie of that codec; without it nothing is
// kept.
TEST_F(QtImport, ChoicesForACodecAreRememberedWhileTheHostAsks) {
  const std::string made = tv3test::EnsureMedia(
      "vntiqt3_memory.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=0.2",
                             "-threads", "1", "-c:v", "mjpeg", "-f", "mov"});
  ASSERT_FALSE(made.empty());
  // Without its field box the movie leaves the frame mode to the memory: the box is renamed
  // into one no reader knows.
  std::vector<uint8_t> bytes = tv3test::ReadFile(made);
  const std::string box = "fiel";
  // Finds the first place where the four letters occur. Replacing one letter keeps the length, so
  // the box sizes and the file offsets stay valid.
  auto at = std::search(bytes.begin(), bytes.end(), box.begin(), box.end());
  ASSERT_NE(at, bytes.end());
  *at = 'x';
  tv3test::TempDir dir;
  const std::string path = dir.File("memory.mov");
  ASSERT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
  host_.SetConfigString(TPI_CFGCHAR_PLUGINREGKEY, "Software\\Tests\\Import");
  // The host's key, then the import's identifier, then the codec's four characters; "jpeg" is how
  // ffmpeg tags this video.
  const std::string key = "Software\\Tests\\Import\\{22F62074-03BF-4E71-A6B8-1B68A128E4D4}\\jpeg";
  auto frameMode = [&](uintptr_t inst) {
    return *static_cast<int32_t*>(host_.ConfigList(inst)->FindKey("FrameMode_7")->value);
  };
  // The pass with 0 has to come first: it must find nothing stored, and the pass with 1 leaves a
  // value behind.
  for (int remember : {0, 1}) {
    SCOPED_TRACE(remember);
    host_.SetConfigValue(TPI_CFGVAL_4103, remember);
    if (inst_) host_.DestroyInstance(inst_);
    inst_ = host_.CreateInstance();
    ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
    EXPECT_EQ(frameMode(inst_), 0);
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey("FrameMode_7");
    *static_cast<int32_t*>(item->value) = 2;
    host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(item));
    // Read straight after the change command, so the choice has to be stored at that moment and
    // not when the instance closes.
    const auto stored =
        platform::registry::GetDword(platform::registry::Root::CurrentUser, key, "FrameMode");
    EXPECT_EQ(stored.has_value(), remember == 1);
    // A new instance has no memory of the choice, so a mode of 2 can only come from the registry.
    host_.DestroyInstance(inst_);
    inst_ = host_.CreateInstance();
    ASSERT_EQ(host_.OpenSource(inst_, path), 0);
    EXPECT_EQ(frameMode(inst_), remember ? 2 : 0);
  }
  // A stored value outside the list is not taken.
  ASSERT_TRUE(
      platform::registry::SetDword(platform::registry::Root::CurrentUser, key, "FrameMode", 7));
  // The host value is still 1 from the last pass, so the stored 7 is looked up and has to be
  // passed over in favour of 0.
  host_.DestroyInstance(inst_);
  inst_ = host_.CreateInstance();
  ASSERT_EQ(host_.OpenSource(inst_, path), 0);
  EXPECT_EQ(frameMode(inst_), 0);
}

// A codec the user's Importer key marks with 6 is left to another import: the open refuses
// the movie; any other value opens it.
TEST_F(QtImport, ACodecTheImporterKeyRefusesIsNotOpened) {
  const std::string path = tv3test::EnsureMedia(
      "vntiqt3_memory.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=0.2",
                             "-threads", "1", "-c:v", "mjpeg", "-f", "mov"});
  ASSERT_FALSE(path.empty());
  host_.SetConfigString(TPI_CFGCHAR_PLUGINREGKEY, "Software\\Tests\\Importer");
  const std::string key =
      "Software\\Tests\\Importer\\{22F62074-03BF-4E71-A6B8-1B68A128E4D4}\\Importer";
  // The same value is first 6 and then 1, which shows that the number decides and not the mere
  // presence of the entry.
  for (uint32_t value : {6u, 1u}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(
        platform::registry::SetDword(platform::registry::Root::CurrentUser, key, "jpeg", value));
    if (inst_) host_.DestroyInstance(inst_);
    inst_ = host_.CreateInstance();
    EXPECT_EQ(host_.OpenSource(inst_, path), value == 6 ? 2 : 0);
  }
}

// Failure numbers and grid codes to result codes, where the order is not the obvious one.
TEST(QtErrorCodes, NumbersAndWorkerCodesMapAsTheTableSays) {
  // The results do not simply count up: 1015 and 1016 are swapped, and there is a jump between
  // 1024 and 1025. Numbers just outside the range, 999 and 1028, give the general code 2.
  struct Case {
    int32_t number;
    int code;
  } runtime[] = {{1000, 0x0A200010}, {1001, 0x0A200011}, {1014, 0x0A20001E}, {1015, 0x0A200020},
                 {1016, 0x0A20001F}, {1017, 0x0A200021}, {1024, 0x0A200028}, {1025, 0x0A20002D},
                 {1027, 0x0A20002F}, {999, 2},           {1028, 2}};
  for (const Case& c : runtime)
    EXPECT_EQ(vntiqt3::QtRunTimeErrorCode(c.number), c.code) << c.number;
  // For 1006 the detail text is read as a number: "1016" gives the same result as failure number
  // 1016 above, while "1025" gives 2 although that number has a code of its own there. An empty
  // detail also gives 2.
  struct IpcCase {
    int32_t code;
    const char* detail;
    int result;
  } ipc[] = {{1000, "", 0x0A200027},  {1003, "", 0x0A20002A},  {1004, "", 0x0A20002B},
             {1006, "7", 0x0A20000E}, {1006, "1", 0x0A20002B}, {1006, "1016", 0x0A20001F},
             {1006, "1025", 2},       {1006, "", 2},           {1007, "", 2}};
  for (const IpcCase& c : ipc)
    EXPECT_EQ(vntiqt3::IpcErrorCode(c.code, c.detail), c.result) << c.code << " " << c.detail;
  uint32_t id = 0, flags = 0;
  // A code missing from the table is reported by the return value, so the outputs are looked at
  // only after a successful lookup.
  EXPECT_FALSE(vntiqt3::LookupCode(0x0A20002C, &id, &flags));
  ASSERT_TRUE(vntiqt3::LookupCode(0x0A200007, &id, &flags));
  EXPECT_EQ(flags, 1u);
  ASSERT_TRUE(vntiqt3::LookupCode(0x0A200008, &id, &flags));
  EXPECT_EQ(flags, 2u);
}

// The last two inputs are a picture's duration as a fraction of 27,000,000 units a second: 2702700
// / 3 is 900,900 units, or 29.97 pictures a second, and 27000000 / 25 is 25 a second. The rows
// near a match pin its limits: 720 by 480 gives 1, but 640 by 480 at the same rate gives 3, as
// does one line more at 25 a second. With 576 lines at 25 a second, widths of 352 and 640 both
// give 1.
TEST(QtFieldOrder, GuessFollowsSizeAndRate) {
  struct Case {
    int32_t w, h;
    int64_t num, den;
    int32_t order;
  } cases[] = {{720, 480, 2702700, 3, 1},     {720, 576, 27000000, 24, 3},
               {1920, 1080, 27000000, 25, 2}, {640, 480, 2702700, 3, 3},
               {352, 576, 27000000, 25, 1},   {352, 288, 27000000, 25, 3},
               {720, 481, 27000000, 25, 3},   {640, 576, 27000000, 25, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(vntiqt3::GuessFieldOrder(c.w, c.h, c.num, c.den), c.order) << c.w << "x" << c.h;
  // Newlines go between lines and never after the last, so one line comes back unchanged and no
  // lines give an empty text.
  EXPECT_EQ(vntiqt3::JoinLines({"a", "b", "c"}), "a\nb\nc");
  EXPECT_EQ(vntiqt3::JoinLines({"a"}), "a");
  EXPECT_EQ(vntiqt3::JoinLines({}), "");
}

}  // namespace
