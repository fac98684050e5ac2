// The plug-in module through the test host, on streams made by ffmpeg: scan, formats, delivery
// of every frame and all PCM, in and out points, refusals and broken files.
#include "tpihost/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "ffmpeg_args.h"
#include "host_fixture.h"
#include "tv3test/support.h"

namespace {

// Times in this file are counted in 27 MHz ticks, so one picture at 25 per second lasts 27000000 /
// 25 = 1080000 ticks, the step used in the tests below.
constexpr int64_t kTicks = 27000000;

// Makes a transport stream of 25 fps 4:2:2 MPEG-2 pictures and an eight-channel sound of steady
// tones. The tone of each channel has its own pitch, so swapped channels do not compare equal. The
// audio arguments come after the inputs and the video coding and before the container, where
// ffmpeg takes them as options of the output.
std::string AvTs(const std::string& name, const std::string& audio_codec_args, int seconds,
                 const std::string& extra = "") {
  std::vector<std::string> args = {
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=176x144:rate=25",
      "-f",
      "lavfi",
      "-i",
      "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t)|0.3*sin(700*2*PI*t)|0.2*sin(900*2*PI*t)|"
      "0.5*sin(310*2*PI*t)|0.4*sin(510*2*PI*t)|0.3*sin(710*2*PI*t)|0.2*sin(910*2*PI*t):s=48000",
      "-t",
      std::to_string(seconds),
      "-map",
      "0:v",
      "-map",
      "1:a",
      "-c:v",
      "mpeg2video",
      "-pix_fmt",
      "yuv422p",
      "-g",
      "12",
      "-bf",
      "2",
      "-b:v",
      "1500k"};
  // The audio arguments are cut at each single space, with no quoting: "-ac 2 -c:a mp2" becomes
  // four arguments. A value with a space in it would be torn apart, and two spaces in a row would
  // give an empty argument. After the last word start lies past the end of the string, which ends
  // the loop.
  size_t start = 0;
  while (start < audio_codec_args.size()) {
    size_t end = audio_codec_args.find(' ', start);
    if (end == std::string::npos) end = audio_codec_args.size();
    args.push_back(audio_codec_args.substr(start, end - start));
    start = end + 1;
  }
  // This one is passed on whole, so unlike the audio arguments it may contain spaces.
  if (!extra.empty()) args.push_back(extra);
  args.insert(args.end(), {"-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

// 1920 samples are 48000 / 25, so one audio block lasts as long as one picture, and p=1 pads the
// last block to full size. The encoder is experimental in ffmpeg and needs -strict -2. A stream of
// another length is made under another file name, as the out point test does with its 7 s.
std::string Smpte302m8ch(const std::string& name = "import_host_302m.ts", int seconds = 3) {
  return AvTs(name, "-af asetnsamples=n=1920:p=1 -c:a s302m -strict -2 -sample_fmt s32", seconds);
}

class ImportHost : public importtest::ImportHostTest {
 protected:
  // Opens, takes the offered formats and delivers; returns the start result.
  int OpenAndDeliver(const std::string& file) {
    int r = host_.OpenSource(inst_, file);
    // A failed open is moved below zero so that it can be told from a result of Deliver: an open
    // that answers 2 comes back as -102. Callers only compare with 0.
    if (r != 0) return -100 - r;
    host_.UseDefaultFormats(inst_);
    return host_.Deliver(inst_);
  }
  // Opens, asks for the pictures as `video` and the sound as offered, and delivers; the
  // pictures delivered (empty with a failure recorded where a step failed).
  std::vector<tpihost::Delivered> DeliverPicturesAs(const std::string& file,
                                                    const TPIStreamFormat& video) {
    // The source must already be open. These are EXPECT checks because the ASSERT macros of gtest
    // need a function that returns void; a failed step is therefore recorded and the rest still
    // runs. `file` only labels the message of the delivery.
    EXPECT_EQ(host_.SetOutputFormat(inst_, video), 0);
    // Stream 1 is the sound. It is set by hand to the format it offers, since UseDefaultFormats
    // would not express the picture format asked for here.
    TPIStreamFormat audio{};
    EXPECT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
    EXPECT_EQ(host_.SetOutputFormat(inst_, audio), 0);
    host_.ClearRecords();  // the samples and end of this delivery only
    EXPECT_EQ(host_.Deliver(inst_), 0) << file;
    return host_.Samples(0);
  }
  // Bytes of a planar 4:2:2 picture of `luma` pixels that differ from the samples of its
  // packed form.
  static size_t Planar422Mismatches(const std::vector<uint8_t>& packed,
                                    const std::vector<uint8_t>& planar, size_t luma) {
    // Packed 4:2:2 holds two pixels in four bytes, Y U Y V; the planar form holds all Y, then all
    // U, then all V, without padding between lines. For 176x144, luma is 25344, U starts at 25344
    // and V at 38016. Both buffers must hold 2 * luma bytes, which is not checked here.
    size_t wrong = 0;
    for (size_t n = 0; n < luma; ++n) wrong += planar[n] != packed[2 * n];
    // Each n is a pair of pixels sharing one U and one V: n = 1 covers pixels 2 and 3, with U at
    // packed byte 5 and V at byte 7.
    for (size_t n = 0; n < luma / 2; ++n) {
      wrong += planar[luma + n] != packed[4 * n + 1];
      wrong += planar[luma + luma / 2 + n] != packed[4 * n + 3];
    }
    return wrong;
  }
  // Joins the sound blocks in the order of delivery and drops their start times, so a comparison
  // of the result shows wrong or lacking samples but not wrong times.
  std::vector<uint8_t> Pcm() const {
    std::vector<uint8_t> all;
    for (const auto& s : host_.Samples(1)) all.insert(all.end(), s.data.begin(), s.data.end());
    return all;
  }
};

TEST_F(ImportHost, NamesAndExtensions) {
  std::string name, ext, desc;
  ASSERT_EQ(host_.GetPluginNames(&name, &ext, &desc), 0);
  EXPECT_EQ(name, "SMPTE 302m Importer");
  EXPECT_EQ(desc, "SMPTE 302m File Importer");
  // Only the first 26 characters, the length of the expected text, are compared; the list may go
  // on after them.
  EXPECT_EQ(ext.substr(0, 26), "mpe|mpg|mpeg|tp|ts|m2t|saf");
}

TEST_F(ImportHost, Smpte302mStreamFormatsAndBitExactPcm) {
  const std::string ts = Smpte302m8ch();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  TPIStreamFormat video{}, audio{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
  EXPECT_EQ(video.video.width, 176);
  EXPECT_EQ(video.video.height, 144);
  EXPECT_EQ(video.video.pixel_type, TPI_PIXEL_YUY2);
  EXPECT_EQ(video.video.duration.Num() / video.video.duration.Den(), 1080000);
  // The braces hand a copy of the member to the macro, which takes its arguments by reference.
  EXPECT_EQ(uint32_t{audio.audio.channels}, 8u);
  // The mask has eight bits set, six in 0x3F and two in 0x600, one for each of the eight channels.
  EXPECT_EQ(uint32_t{audio.audio.speaker_mask}, 0x63Fu);
  EXPECT_EQ(uint32_t{audio.audio.bits_per_sample}, 24u);
  EXPECT_EQ(uint32_t{audio.audio.sample_rate}, 48000u);
  TPIStreamFormat other{};
  EXPECT_EQ(host_.GetOutputFormat(inst_, 1, &other, 1), 2);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
  // The tolerance of 0.1 s is two and a half pictures.
  EXPECT_NEAR(double(info.duration) / kTicks, 3.0, 0.1);

  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto statuses = host_.Statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().type, TPI_STATUS_FINISHED);
  for (const auto& st : statuses) EXPECT_NE(st.type, TPI_STATUS_ERROR) << st.index;

  tv3test::TempDir tmp;
  const std::string ref = tmp.File("ref.raw");
  ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", ts, "-map", "0:a", "-c:a", "pcm_s32le",
                             "-f", "s32le", ref}));
  const std::vector<uint8_t> expected = tv3test::ReadFile(ref);
  const std::vector<uint8_t> got = Pcm();
  // One sample of all channels takes 8 * 4 = 32 bytes: the 24 bits lie in 32-bit containers, as in
  // the s32le reference. The counts are compared first because the check of the bytes below
  // reports only that they differ, not whether sound is lacking.
  EXPECT_EQ(got.size() / 32, expected.size() / 32);
  EXPECT_TRUE(got == expected);
  // 3 s at 25 pictures per second.
  EXPECT_EQ(host_.Samples(0).size(), 75u);
}

TEST_F(ImportHost, ProgramStreamWithMpegAudioIsLeftToTheOtherImporter) {
  const std::string ps = tv3test::EnsureMedia(
      "import_host_mp2.mpg", {"-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "mp2", "-f", "vob"});
  ASSERT_FALSE(ps.empty());
  // The answer 2 is a refusal of a stream that can be read, unlike the codes from TPI_ERROR_FIRST
  // on that broken files get in the next test.
  const int r = host_.OpenSource(inst_, ps);
  EXPECT_EQ(r, 2) << host_.ErrorText(inst_, r);
}

TEST_F(ImportHost, BrokenFilesFailWithoutCrashAndFramesAreBlack) {
  const std::string ts = Smpte302m8ch();
  ASSERT_FALSE(ts.empty());
  tv3test::TempDir tmp;
  std::vector<uint8_t> bytes = tv3test::ReadFile(ts);
  // Three ways to have nothing to open: a file of no bytes, one with the sync byte 0x47 at every
  // position, so that packets seem to start anywhere, and one that is never written.
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty.ts", {}},
      {"noise.ts", std::vector<uint8_t>(100000, 0x47)},
      {"missing.ts", {}},
  };
  for (auto& c : cases) {
    const std::string path = tmp.File(c.name);
    if (c.name != "missing.ts") tv3test::WriteFile(path, c.data.data(), c.data.size());
    const int r = host_.OpenSource(inst_, path);
    EXPECT_GE(r, TPI_ERROR_FIRST) << c.name;
    EXPECT_NE(host_.ErrorText(inst_, r), "") << c.name;
    // Starts as null so that the check after the request shows that a refused request hands out no
    // sample.
    TPISample* frame = nullptr;
    int64_t t = 0;
    // Nothing was opened: no format to make a picture of.
    EXPECT_EQ(
        host_.Execute(inst_, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)),
        2);
    EXPECT_EQ(frame, nullptr);
  }
  // A truncated file opens on what it has and delivers it; a frame past its end is black.
  bytes.resize(bytes.size() / 2 / 188 * 188 + 77);
  // The data now ends inside a packet: half the file, rounded down to whole packets of 188 bytes,
  // plus 77 bytes of the next one.
  const std::string cut = tmp.File("cut.ts");
  tv3test::WriteFile(cut, bytes.data(), bytes.size());
  ASSERT_EQ(OpenAndDeliver(cut), 0);
  EXPECT_EQ(host_.Statuses().back().type, TPI_STATUS_FINISHED);
  // Half of the bytes should hold roughly half of the 75 pictures. The bound is loose because
  // coded pictures differ in size.
  EXPECT_GT(host_.Samples(0).size(), 10u);
  TPISample* frame = nullptr;
  // 100 s, far past the end of a stream of 3 s.
  int64_t t = 100 * kTicks;
  ASSERT_EQ(
      host_.Execute(inst_, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)),
      0);
  ASSERT_NE(frame, nullptr);
  // The black picture carries the time that was asked for, not that of the last picture in the
  // file.
  EXPECT_EQ(frame->start, t);
  const TPISampleBuffer* b = frame->GetBuffer();
  // Lines are reached through the stride, which may be larger than the 2 * width bytes of a line.
  // Black is luma 0x00 with chroma 0x80 here, not the luma 16 of video range.
  for (int y = 0; y < b->height; ++y)
    for (int x = 0; x < b->width; ++x) {
      ASSERT_EQ(b->data[y * b->stride + 2 * x], 0x00);
      ASSERT_EQ(b->data[y * b->stride + 2 * x + 1], 0x80);
    }
  // The frame is given back before the pointer is used again for the next request.
  host_.ReleaseSample(frame);
  // A frame inside the file is a decoded picture.
  t = kTicks / 2;
  ASSERT_EQ(
      host_.Execute(inst_, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)),
      0);
  ASSERT_NE(frame, nullptr);
  bool picture = false;
  // The black frame has luma 0 everywhere, so one other luma value in the top line is enough to
  // tell a decoded picture from it.
  for (int x = 0; x < 176 && !picture; ++x) picture = frame->GetBuffer()->data[2 * x] != 0;
  EXPECT_TRUE(picture);
  host_.ReleaseSample(frame);
}

// ffmpeg's own decode of the video as packed 4:2:2, frame by frame.
std::vector<std::vector<uint8_t>> FfmpegFrames(const std::string& file, size_t frame_size) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("ref.yuyv");
  // If ffmpeg fails the list comes back empty, which the tests that check the number of frames
  // report as a wrong count.
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-vf",
                    "scale=interl=1,format=yuyv422", "-f", "rawvideo", out}) != 0)
    return {};
  const std::vector<uint8_t> all = tv3test::ReadFile(out);
  std::vector<std::vector<uint8_t>> frames;
  // Cuts the raw output into pictures of frame_size bytes, 176 * 144 * 2 = 50688 for the streams
  // here, with no padding in the lines. An incomplete picture at the end is dropped.
  for (size_t at = 0; at + frame_size <= all.size(); at += frame_size)
    frames.emplace_back(all.begin() + long(at), all.begin() + long(at + frame_size));
  return frames;
}

TEST_F(ImportHost, EveryFrameEqualsFfmpegsDecode) {
  const std::string ts = Smpte302m8ch();
  ASSERT_FALSE(ts.empty());
  // Has to be set before the delivery, since the comparison reads the bytes of the recorded
  // pictures. Tests that only count pictures do without it.
  host_.KeepVideoData(true);
  ASSERT_EQ(OpenAndDeliver(ts), 0);
  const auto frames = FfmpegFrames(ts, 176 * 144 * 2);
  const auto got = host_.Samples(0);
  // Equal counts are a precondition of the loop, which uses one index for both lists.
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].data.size(), frames[i].size()) << i;
    EXPECT_TRUE(got[i].data == frames[i]) << "frame " << i;
    EXPECT_EQ(got[i].start, int64_t(i) * 1080000) << i;
  }
}

// Planar 4:2:2 or 4:2:0, asked by a host that scales the pictures: for interlaced streams the
// samples of the packed frames in planes (4:2:0 as decoded, each chroma line serving the lines
// the packed frame gives it); progressive streams only as packed.
TEST_F(ImportHost, PlanarPicturesOnlyForInterlacedStreamsWithThePackedSamples) {
  // At 30000/1001 pictures per second one picture lasts 1601.6 samples of sound, so the blocks are
  // rounded up to 1602.
  const std::string interlaced = tv3test::EnsureMedia(
      "import_host_420i.ts",
      {"-f",          "lavfi",
       "-i",          "testsrc2=size=176x144:rate=30000/1001",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000",
       "-t",          "1",
       "-map",        "0:v",
       "-map",        "1:a",
       "-threads",    "1",
       "-c:v",        "mpeg2video",
       "-pix_fmt",    "yuv420p",
       "-flags",      "+ilme+ildct",
       "-top",        "1",
       "-g",          "12",
       "-bf",         "2",
       "-b:v",        "1500k",
       "-af",         "asetnsamples=n=1602:p=1",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s32",
       "-f",          "mpegts"});
  ASSERT_FALSE(interlaced.empty());
  const std::string progressive = Smpte302m8ch();
  ASSERT_FALSE(progressive.empty());
  host_.KeepVideoData(true);
  std::vector<std::vector<uint8_t>> packed;
  enum { kProgressive, kProgressive420, kPacked, kPlanar, kPlanar420 };
  // The order matters: the kPacked run fills `packed`, the reference that both planar runs after
  // it are compared with. The two progressive runs only check the refusal and deliver nothing.
  for (const int run : {kProgressive, kProgressive420, kPacked, kPlanar, kPlanar420}) {
    SCOPED_TRACE(run);
    const bool progressive_run = run == kProgressive || run == kProgressive420;
    // Opened anew for each run, so that each format is asked for on a freshly opened source.
    ASSERT_EQ(host_.OpenSource(inst_, progressive_run ? progressive : interlaced), 0);
    TPIStreamFormat video{};
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
    if (run == kPlanar || run == kProgressive) video.video.SetPixelType(TPI_PIXEL_I422);
    if (run == kPlanar420 || run == kProgressive420) video.video.SetPixelType(TPI_PIXEL_I420);
    if (progressive_run) {
      // The format is refused when it is set, before any delivery.
      EXPECT_EQ(host_.SetOutputFormat(inst_, video), 2);
      continue;
    }
    const auto got = DeliverPicturesAs(interlaced, video);
    if (run == kPacked) {
      for (const auto& sample : got) packed.push_back(sample.data);
      // 1 s at 29.97 pictures per second. A fixed number here keeps the planar comparisons from
      // passing on empty lists.
      ASSERT_EQ(packed.size(), 30u);
      continue;
    }
    ASSERT_EQ(got.size(), packed.size());
    constexpr size_t kW = 176, kH = 144, kLuma = kW * kH;
    if (run == kPlanar420) {
      // Every picture of this stream is whole (two fields of one picture): each goes on in
      // the sample it was decoded into.
      const size_t stride = size_t(TPIPlanar420Stride(kW)), lines = size_t(TPIPlanar420Lines(kH));
      for (size_t i = 0; i < packed.size(); ++i) {
        const std::vector<uint8_t>& p = packed[i];
        const std::vector<uint8_t>& q = got[i].data;
        ASSERT_EQ(q.size(), TPIPlanar420Size(int32_t(stride), kH)) << i;
        // In interlaced 4:2:0 neighbouring chroma lines belong to different fields. The flag would
        // tell a reader to pair them with the wrong luma lines.
        EXPECT_FALSE(got[i].buffer_flags & TPISampleBuffer::kProgressiveChroma) << i;
        // The U plane follows the full luma plane, padding included; V follows U, whose lines have
        // half the stride and are half as many.
        const uint8_t* u = q.data() + stride * lines;
        const uint8_t* v = u + stride / 2 * (lines / 2);
        size_t wrong = 0;
        for (size_t y = 0; y < kH; ++y) {
          const size_t cy = (y >> 2) * 2 + (y & 1);  // the chroma line of its own field
          // Only the kW visible pixels are compared; whatever lies between kW and the stride is
          // ignored.
          for (size_t x = 0; x < kW; ++x) wrong += q[y * stride + x] != p[2 * (y * kW + x)];
          for (size_t x = 0; x < kW / 2; ++x) {
            wrong += u[cy * stride / 2 + x] != p[4 * (y * kW / 2 + x) + 1];
            wrong += v[cy * stride / 2 + x] != p[4 * (y * kW / 2 + x) + 3];
          }
        }
        EXPECT_EQ(wrong, 0u) << "frame " << i;
      }
      continue;
    }
    for (size_t i = 0; i < packed.size(); ++i) {
      const std::vector<uint8_t>& p = packed[i];
      const std::vector<uint8_t>& q = got[i].data;
      ASSERT_EQ(p.size(), 2 * kLuma);
      ASSERT_EQ(q.size(), 2 * kLuma) << i;
      EXPECT_EQ(Planar422Mismatches(p, q, kLuma), 0u) << "frame " << i;
    }
  }
}

// A 4:2:2 stream asked for as 4:2:0: its decoder cannot hand its pictures over as they lie,
// so they come as planar 4:2:2 samples, the packed frames' samples in planes.
TEST_F(ImportHost, FourTwoTwoPicturesAskedForAsFourTwoZeroComeInPlanarFourTwoTwo) {
  const std::string path = tv3test::EnsureMedia(
      "import_host_422i.ts",
      {"-f",          "lavfi",
       "-i",          "testsrc2=size=176x144:rate=30000/1001",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000",
       "-t",          "0.5",
       "-map",        "0:v",
       "-map",        "1:a",
       "-threads",    "1",
       "-c:v",        "mpeg2video",
       "-pix_fmt",    "yuv422p",
       "-flags",      "+ilme+ildct",
       "-top",        "1",
       "-g",          "6",
       "-b:v",        "1500k",
       "-af",         "asetnsamples=n=1602:p=1",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s32",
       "-f",          "mpegts"});
  ASSERT_FALSE(path.empty());
  host_.KeepVideoData(true);
  std::vector<std::vector<uint8_t>> packed;
  // The packed run comes first because it supplies the reference for the second one.
  for (const uint32_t type : {TPI_PIXEL_YUY2, TPI_PIXEL_I420}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(host_.OpenSource(inst_, path), 0);
    TPIStreamFormat video{};
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
    video.video.SetPixelType(type);
    const auto got = DeliverPicturesAs(path, video);
    if (type == TPI_PIXEL_YUY2) {
      for (const auto& sample : got) packed.push_back(sample.data);
      // Half a second holds about 15 pictures. The exact number is left open, but the second run
      // must deliver just as many.
      ASSERT_GE(packed.size(), 10u);
      continue;
    }
    ASSERT_EQ(got.size(), packed.size());
    constexpr size_t kW = 176, kH = 144, kLuma = kW * kH;
    for (size_t i = 0; i < packed.size(); ++i) {
      // The size tells the two layouts apart: 4:2:2 takes 2 * 25344 = 50688 bytes, while 4:2:0
      // without padding would take 38016.
      ASSERT_EQ(got[i].data.size(), 2 * kLuma) << i;  // planar 4:2:2 of an even stride
      EXPECT_EQ(Planar422Mismatches(packed[i], got[i].data, kLuma), 0u) << "frame " << i;
    }
  }
}

TEST_F(ImportHost, OtherAudioCodecsDeliverAllTheirSamples) {
  struct Case {
    const char* name;
    const char* args;
    int bits;
  } cases[] = {
      {"import_host_mp2.ts", "-ac 2 -c:a mp2 -b:a 192k", 16},
      {"import_host_ac3.ts", "-ac 2 -c:a ac3 -b:a 192k", 16},
      {"import_host_aac.ts", "-ac 2 -c:a aac -b:a 128k", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ts = AvTs(c.name, c.args, 2);
    ASSERT_FALSE(ts.empty());
    // One host serves all three codecs, so without this the pictures and samples of the codec
    // before would be counted again.
    host_.ClearRecords();
    ASSERT_EQ(OpenAndDeliver(ts), 0);
    const auto statuses = host_.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().type, TPI_STATUS_FINISHED);
    for (const auto& st : statuses) EXPECT_NE(st.type, TPI_STATUS_ERROR) << st.index;
    tv3test::TempDir tmp;
    const std::string ref = tmp.File("ref.raw");
    ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", ts, "-map", "0:a", "-c:a",
                               "pcm_s16le", "-f", "s16le", ref}));
    // Two channels of 16 bits make 4 bytes per sample.
    const int64_t expected = int64_t(tv3test::ReadFile(ref).size()) / 4;
    int64_t samples = 0;
    for (const auto& s : host_.Samples(1)) samples += s.sample_count;
    // These codecs work in blocks and have a decoding delay, so two decoders may differ at the
    // ends. The count may be off by 2048 samples, about 43 ms, and the sound itself is not
    // compared.
    EXPECT_NEAR(double(samples), double(expected), 2048.0);
    EXPECT_EQ(host_.Samples(0).size(), 50u);
  }
}

TEST_F(ImportHost, OutPointAtFiveSeconds) {
  const std::string ts = Smpte302m8ch("import_host_302m_7s.ts", 7);
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  host_.UseDefaultFormats(inst_);
  // The out point is an address in the call, so the variable has to outlive it. It is set after
  // the formats and before the delivery it limits.
  const int64_t out = 5 * kTicks;
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUT_POINT, 0, tpihost::Host::Arg(&out)), 0);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  int64_t samples = 0;
  for (const auto& s : host_.Samples(1)) samples += s.sample_count;
  // The 7 s stream is cut to 5 * 25 = 125 pictures and 5 * 48000 = 240000 samples, both exact:
  // nothing past the out point may come through.
  EXPECT_EQ(host_.Samples(0).size(), 125u);
  EXPECT_EQ(samples, 240000);
}

TEST_F(ImportHost, AudioHoleBecomesSilence) {
  // The sound from 1 s on is moved 2.5 s later, which leaves a hole from 1.0 s to 3.5 s. The
  // pictures from number 60 on are moved by three frames.
  const std::string ts = tv3test::EnsureMedia(
      "import_host_holes2.ts",
      importtest::VideoSmpte302mTsArgs(
          "testsrc=size=176x144:rate=25:duration=5",
          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=4",
          {"-c:v", "mpeg2video", "-vf", "setpts='if(gte(N\\,60)\\,PTS+3/(25*TB)\\,PTS)'",
           "-fps_mode", "passthrough"},
          16, "asetpts='if(gte(T\\,1)\\,PTS+2.5/TB\\,PTS)'"));
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(OpenAndDeliver(ts), 0);
  // Gathers the sizes of the blocks that are not an ordinary 1920 samples. The hole of 2.5 s is
  // 120000 samples of silence, which arrive as two blocks of one second and a rest of 24000.
  std::vector<uint32_t> odd;
  for (const auto& s : host_.Samples(1))
    if (s.sample_count != 1920) odd.push_back(s.sample_count);
  EXPECT_EQ(odd, (std::vector<uint32_t>{48000, 48000, 24000}));
  // The video runs on without a break: its shift of three frames (120 ms) lies within the
  // 200 ms that the time-stamp adjuster takes for jitter, so no gap reaches the counter. A
  // real hole in the video repeats frames (host_timing_test.cpp).
  const auto video = host_.Samples(0);
  ASSERT_EQ(video.size(), 125u);
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].start, int64_t(i) * 1080000);
}

}  // namespace

namespace {

// Frame requests at several times, forwards and back: each answers the picture shown then.
TEST_F(ImportHost, FrameRequestsAnswerThePictureAtTheirTime) {
  const std::string ts = Smpte302m8ch();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  const auto frames = FfmpegFrames(ts, 176 * 144 * 2);
  ASSERT_EQ(frames.size(), 75u);
  // The order makes the requests jump forwards, back and to both ends of the stream, so an answer
  // cannot depend on reading straight on.
  for (int index : {12, 40, 5, 0, 74}) {
    SCOPED_TRACE(index);
    TPISample* frame = nullptr;
    // One tick before the middle of the picture's time: for 12 this is 13499999, between its start
    // at 12960000 and the next at 14040000. The picture is the same whether the time is rounded
    // down or to the nearest start.
    int64_t t = int64_t(index) * 1080000 + 540000 - 1;
    ASSERT_EQ(
        host_.Execute(inst_, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)),
        0);
    ASSERT_NE(frame, nullptr);
    const TPISampleBuffer* b = frame->GetBuffer();
    ASSERT_EQ(b->width, 176);
    ASSERT_EQ(b->height, 144);
    // Copies the 352 visible bytes of each line, leaving out any stride padding, to match the
    // unpadded reference.
    std::vector<uint8_t> got;
    for (int y = 0; y < b->height; ++y)
      got.insert(got.end(), b->data + y * b->stride, b->data + y * b->stride + 176 * 2);
    // All reference pictures are searched, so a failure names the picture that came instead; -1
    // means that none was equal.
    int matched = -1;
    for (size_t i = 0; i < frames.size(); ++i)
      if (got == frames[i]) matched = int(i);
    EXPECT_EQ(matched, index);
    host_.ReleaseSample(frame);
  }
}

}  // namespace

namespace {

// An in point inside a GOP: delivery starts with the picture shown there and the audio of the
// same instant.
TEST_F(ImportHost, InPointInsideAGop) {
  const std::string ts = Smpte302m8ch();
  ASSERT_FALSE(ts.empty());
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  host_.UseDefaultFormats(inst_);
  // Picture 40 starts at 1.6 s and is not at a multiple of the GOP length of 12, so decoding has
  // to begin at an earlier picture.
  const int64_t in = 40 * 1080000;
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&in)), 0);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto frames = FfmpegFrames(ts, 176 * 144 * 2);
  const auto video = host_.Samples(0);
  // Pictures 40 to 74 remain, 75 - 40 = 35.
  ASSERT_EQ(video.size(), 35u);
  EXPECT_TRUE(video.front().data == frames[40]);
  EXPECT_TRUE(video.back().data == frames[74]);
  int64_t samples = 0;
  for (const auto& s : host_.Samples(1)) samples += s.sample_count;
  // The sound loses the same 1.6 s: 144000 - 76800 = 67200 samples.
  EXPECT_EQ(samples, 3 * 48000 - 40 * 1920);
}

}  // namespace

namespace {

// The start time code: the first GOP's, moved on by the in point.
TEST_F(ImportHost, SourceInfoStartTimeCode) {
  const std::string ts = Smpte302m8ch();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  host_.UseDefaultFormats(inst_);
  // With -1 the code stays at that of the first GOP, zero. One second and three pictures, 30240000
  // ticks, give 1 second and 3 frames.
  struct Case {
    int64_t in;
    uint16_t s, f;
  } cases[] = {{-1, 0, 0}, {kTicks, 1, 0}, {kTicks + 3 * 1080000, 1, 3}};
  for (const Case& c : cases) {
    // The source stays open over the cases, so each in point replaces the one before, and the code
    // must follow the new one rather than add up.
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&c.in)), 0);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    TPITimeCode tc = info.start_time_code;
    EXPECT_EQ(uint16_t{tc.hours}, 0);
    EXPECT_EQ(uint16_t{tc.minutes}, 0);
    EXPECT_EQ(uint16_t{tc.seconds}, c.s) << c.in;
    EXPECT_EQ(uint16_t{tc.frames}, c.f) << c.in;
    EXPECT_EQ(std::string(info.file_name), ts);
  }
}

}  // namespace
