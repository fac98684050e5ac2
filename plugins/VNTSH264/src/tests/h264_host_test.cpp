// The H.264 import through the test host, on transport and byte streams made by ffmpeg:
// opening, formats, every delivered picture against ffmpeg's own decode, the sound against
// ffmpeg's decode, continuation files, the pixel-aspect memory and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tpi/preview.h"
#include "tpi/protocol.h"
#include "tpihost/host.h"
#include "tv3test/support.h"
#include "vntsh264/src_h264.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Video(const std::string& size, const std::string& seconds) {
  std::vector<std::string> a = {"-f", "lavfi", "-i",
                                "testsrc2=size=" + size + ":rate=25:duration=" + seconds};
  return a;
}

// An H.264 transport stream with the given sound (or none).
std::vector<std::string> TsArgs(const std::string& size, int bframes, bool mbaff,
                                const std::string& sar, const std::string& audio,
                                const std::string& seconds = "2", int gop = 12) {
  std::vector<std::string> a = Video(size, seconds);
  if (!audio.empty())
    a.insert(a.end(),
             {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds});
  a.insert(a.end(),
           {"-vf", "setsar=" + sar, "-threads", "1", "-c:v", "libx264", "-preset", "veryfast",
            "-bf", std::to_string(bframes), "-g", std::to_string(gop), "-pix_fmt", "yuv420p"});
  if (mbaff) a.insert(a.end(), {"-flags", "+ildct+ilme", "-x264opts", "tff=1"});
  if (!audio.empty()) a.insert(a.end(), {"-c:a", audio, "-ac", "2", "-b:a", "192k"});
  a.insert(a.end(), {"-f", "mpegts"});
  return a;
}

std::vector<uint8_t> FfmpegFrames(const std::string& path) {
  return tv3test::FfmpegFramesPackedFrom420(path, {"-map", "0:v"});
}

// The index of the 320x240 packed 4:2:2 picture of `ref` (ffmpeg's decode) that `data` is,
// -1 none.
long SourcePictureOf(const std::vector<uint8_t>& ref, const uint8_t* data, size_t stride) {
  const size_t frame_bytes = 320 * 240 * 2;
  for (size_t k = 0; (k + 1) * frame_bytes <= ref.size(); ++k) {
    bool same = true;
    for (int y = 0; y < 240 && same; ++y)
      same = std::memcmp(data + y * stride, ref.data() + k * frame_bytes + y * 640, 640) == 0;
    if (same) return long(k);
  }
  return -1;
}

std::vector<int16_t> FfmpegPcm(const std::string& path) {
  tv3test::TempDir dir;
  const std::string out = dir.File("ref.pcm");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-map", "0:a", "-f",
                    "s16le", "-ac", "2", out}) != 0)
    return {};
  std::vector<uint8_t> b = tv3test::ReadFile(out);
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

class H264Import : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTSH264_MODULE, &error)) << error;
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSH264_CODEC_DIR);
    ASSERT_EQ(host_.Initialize(), 0);
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  // Opens, takes the offered formats and delivers everything.
  void OpenAndDeliver(const std::string& path) {
    ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
    host_.UseDefaultFormats(inst_);
    host_.KeepVideoData(true);
    ASSERT_EQ(host_.Deliver(inst_), 0);
  }
  std::vector<tpihost::Delivered> VideoSamples() { return host_.Samples(0); }

  tv3test::ScopedRegistry registry_;
  tpihost::Host host_;
  uintptr_t inst_ = 0;
};

struct TsCase {
  const char* name;
  const char* size;
  int bframes;
  bool mbaff;
  const char* sar;
  const char* audio;  // ffmpeg encoder, "" none
  uint32_t field_order;
  int32_t pixel_aspect[2];
  bool has_sound;
};

class TransportStreams : public H264Import, public ::testing::WithParamInterface<TsCase> {};

TEST_P(TransportStreams, EveryPictureAndTheSoundAsFfmpegDecodesThem) {
  const TsCase& c = GetParam();
  const std::string seconds = std::string(c.size) == "1440x1080" ? "1" : "2";
  const std::string path =
      tv3test::EnsureMedia(std::string("vntsh264_") + c.name + ".ts",
                           TsArgs(c.size, c.bframes, c.mbaff, c.sar, c.audio, seconds));
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
  TPIStreamFormat v;
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &v), 0);
  int w = 0, h = 0;
  std::sscanf(c.size, "%dx%d", &w, &h);
  EXPECT_EQ(+v.video.width, w);
  EXPECT_EQ(+v.video.height, h);
  EXPECT_EQ(+v.video.pixel_type, TPI_PIXEL_YUY2);
  EXPECT_EQ(+v.video.field_order, c.field_order);
  EXPECT_EQ(+v.video.aspect_num, c.pixel_aspect[0]);
  EXPECT_EQ(+v.video.aspect_den, c.pixel_aspect[1]);
  EXPECT_EQ(+v.video.duration.Num(), 1080000);
  EXPECT_EQ(+v.video.duration.Den(), 1);
  TPIStreamFormat a;
  EXPECT_EQ(host_.GetOutputFormat(inst_, 1, &a) == 0, c.has_sound);
  if (c.has_sound) {
    EXPECT_EQ(+a.audio.sample_rate, 48000u);
    EXPECT_EQ(+a.audio.channels, 2u);
    EXPECT_EQ(+a.audio.speaker_mask, 3u);
  }
  host_.UseDefaultFormats(inst_);
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  for (const tpihost::StatusEvent& s : host_.Statuses())
    EXPECT_NE(s.type, TPI_STATUS_ERROR) << host_.ErrorText(inst_, s.index);

  const std::vector<uint8_t> ref = FfmpegFrames(path);
  const size_t frame_bytes = size_t(w) * h * 2;
  ASSERT_GT(ref.size(), 0u);
  const auto frames = VideoSamples();
  ASSERT_EQ(frames.size(), ref.size() / frame_bytes);
  // The measured length runs from the first picture's time stamp to the last one's.
  EXPECT_EQ(+info.duration, int64_t(frames.size() - 1) * 1080000);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].data.size(), frame_bytes) << i;
    ASSERT_EQ(std::memcmp(frames[i].data.data(), ref.data() + i * frame_bytes, frame_bytes), 0)
        << "picture " << i;
    EXPECT_EQ(frames[i].start, int64_t(i) * 1080000);
  }
  if (!c.has_sound) return;
  std::vector<int16_t> pcm;
  for (const tpihost::Delivered& s : host_.Samples(1)) {
    const size_t n = s.data.size() / 2;
    const size_t at = pcm.size();
    pcm.resize(at + n);
    std::memcpy(pcm.data() + at, s.data.data(), n * 2);
  }
  const std::vector<int16_t> want = FfmpegPcm(path);
  ASSERT_GT(want.size(), 20000u);
  ASSERT_GT(pcm.size(), 20000u);
  // The decoders' start-up delays may differ: the best alignment within a few frames counts.
  int best = INT32_MAX;
  for (int shift = -4096; shift <= 4096; shift += 2) {
    int worst = 0;
    for (size_t i = 8192; i < 8192 + 16384 && worst < best; ++i) {
      const long j = long(i) + shift;
      if (j < 0 || size_t(j) >= want.size() || i >= pcm.size()) {
        worst = INT32_MAX;
        break;
      }
      worst = std::max(worst, std::abs(int(pcm[i]) - int(want[size_t(j)])));
    }
    best = std::min(best, worst);
  }
  EXPECT_LE(best, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TransportStreams,
    ::testing::Values(
        TsCase{"ac3_progressive", "320x240", 2, false, "1/1", "ac3", 3, {1, 1}, true},
        TsCase{"aac_mbaff", "320x256", 2, true, "1/1", "aac", 1, {1, 1}, true},
        TsCase{"mp2_nobframes", "320x240", 0, false, "1/1", "mp2", 3, {1, 1}, true},
        TsCase{"hd_sar43", "1440x1080", 1, false, "4/3", "", 3, {4, 3}, false},
        TsCase{"mp3_dropped", "320x240", 1, false, "1/1", "libmp3lame", 3, {1, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Interlaced pictures asked for planar 4:2:0 come as decoded, in the host samples the decoder
// decoded them into: each sample's planes are the packed delivery's pictures before their
// chroma lines were doubled. A progressive stream, and
// an interlaced one decoded as 4:2:2, refuse that form.
TEST_F(H264Import, InterlacedPicturesComeAsDecodedWhenAskedForPlanarFourTwoZero) {
  const std::string mbaff =
      tv3test::EnsureMedia("vntsh264_aac_mbaff.ts", TsArgs("320x256", 2, true, "1/1", "aac"));
  const std::string progressive =
      tv3test::EnsureMedia("vntsh264_mp2_nobframes.ts", TsArgs("320x240", 0, false, "1/1", "mp2"));
  std::vector<std::string> args = TsArgs("320x256", 2, true, "1/1", "");
  *std::find(args.begin(), args.end(), "yuv420p") = "yuv422p";
  const std::string mbaff422 = tv3test::EnsureMedia("vntsh264_mbaff_422.ts", args);
  ASSERT_FALSE(mbaff.empty());
  ASSERT_FALSE(progressive.empty());
  ASSERT_FALSE(mbaff422.empty());
  host_.KeepVideoData(true);

  TPIStreamFormat v;
  for (const std::string& refusing : {progressive, mbaff422}) {
    SCOPED_TRACE(refusing);
    ASSERT_EQ(host_.OpenSource(inst_, refusing), 0);
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &v), 0);
    v.video.SetPixelType(TPI_PIXEL_I420);
    EXPECT_NE(host_.SetOutputFormat(inst_, v), 0);
  }

  const int w = 320, h = 256;
  std::vector<std::vector<uint8_t>> packed;
  int packed_refs = 0;
  for (const uint32_t type : {TPI_PIXEL_YUY2, TPI_PIXEL_I420}) {
    SCOPED_TRACE(type);
    host_.ClearRecords();
    ASSERT_EQ(host_.OpenSource(inst_, mbaff), 0);
    ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &v), 0);
    EXPECT_EQ(+v.video.pixel_type, TPI_PIXEL_YUY2);  // what it offers stays packed
    v.video.SetPixelType(type);
    ASSERT_EQ(host_.SetOutputFormat(inst_, v), 0);
    TPIStreamFormat a;
    ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &a), 0);
    ASSERT_EQ(host_.SetOutputFormat(inst_, a), 0);
    ASSERT_EQ(host_.Deliver(inst_), 0);
    const auto frames = VideoSamples();
    ASSERT_GT(frames.size(), 40u);
    if (type == TPI_PIXEL_YUY2) {
      for (const auto& f : frames) {
        packed.push_back(f.data);
        packed_refs = std::max(packed_refs, f.refs);
      }
      continue;
    }
    ASSERT_EQ(frames.size(), packed.size());
    // Decoded into host samples: a picture that later ones are predicted from comes while the
    // decoder still holds it, with one more reference than any copied picture had.
    EXPECT_GT(std::count_if(frames.begin(), frames.end(),
                            [&](const auto& f) { return f.refs > packed_refs; }),
              frames.size() / 4);
    const int32_t stride = TPIPlanar420Stride(w);
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].data.size(), TPIPlanar420Size(stride, h)) << i;
      EXPECT_FALSE(frames[i].buffer_flags & TPISampleBuffer::kProgressiveChroma) << i;
      const uint8_t* planes[3];
      TPIPlanar420Planes<const uint8_t>(frames[i].data.data(), stride, h, planes);
      // Line r of the packed picture took chroma line ((r >> 2) << 1) | (r & 1): its field's.
      std::vector<uint8_t> expanded(size_t(w) * h * 2);
      for (int r = 0; r < h; ++r) {
        const int c = ((r >> 2) << 1) | (r & 1);
        for (int x = 0; x < w; x += 2) {
          uint8_t* o = &expanded[(size_t(r) * w + x) * 2];
          o[0] = planes[0][size_t(r) * stride + x];
          o[1] = planes[1][size_t(c) * (stride / 2) + x / 2];
          o[2] = planes[0][size_t(r) * stride + x + 1];
          o[3] = planes[2][size_t(c) * (stride / 2) + x / 2];
        }
      }
      ASSERT_EQ(expanded, packed[i]) << "picture " << i;
    }
  }
}

// A recording cut into clip.ts and clip+001.ts imports as one stream.
TEST_F(H264Import, ContinuationFilesJoinIntoOneStream) {
  const std::string whole =
      tv3test::EnsureMedia("vntsh264_split_src.ts", TsArgs("320x240", 2, false, "1/1", "ac3", "3"));
  ASSERT_FALSE(whole.empty());
  tv3test::TempDir dir;
  std::vector<uint8_t> bytes = tv3test::ReadFile(whole);
  const size_t cut = (bytes.size() / 2) / 188 * 188;
  ASSERT_TRUE(tv3test::WriteFile(dir.File("clip.ts"), bytes.data(), cut));
  ASSERT_TRUE(tv3test::WriteFile(dir.File("clip+001.ts"), bytes.data() + cut, bytes.size() - cut));
  ASSERT_TRUE(tv3test::WriteFile(dir.File("clip+003.ts"), bytes.data(), 188));  // after a gap
  OpenAndDeliver(dir.File("clip.ts"));
  const auto frames = VideoSamples();
  const std::vector<uint8_t> ref = FfmpegFrames(whole);
  const size_t frame_bytes = 320 * 240 * 2;
  ASSERT_EQ(frames.size(), ref.size() / frame_bytes);
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_EQ(std::memcmp(frames[i].data.data(), ref.data() + i * frame_bytes, frame_bytes), 0)
        << i;
  TPIConfigList* list = host_.ConfigList(inst_);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->FindKey("LoadGroup"), nullptr);
  EXPECT_FALSE(host_.Samples(1).empty());
}

// The pixel aspect chosen for a stream is offered again at the next open of a stream of that
// size, when the host asks for remembered choices.
TEST_F(H264Import, ChosenPixelAspectIsRememberedPerFrameSize) {
  const std::string path = tv3test::EnsureMedia("vntsh264_ac3_progressive.ts",
                                                TsArgs("320x240", 2, false, "1/1", "ac3"));
  ASSERT_FALSE(path.empty());
  host_.SetConfigValue(TPI_CFGVAL_4103, 1);
  ASSERT_EQ(host_.OpenSource(inst_, path), 0);
  TPIConfigList* list = host_.ConfigList(inst_);
  ASSERT_NE(list, nullptr);
  TPIConfigItem* x = list->FindKey("PixelAspect_X");
  TPIConfigItem* y = list->FindKey("PixelAspect_Y");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  *static_cast<int32_t*>(x->value) = 10;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(x)), 0x10F02);
  *static_cast<int32_t*>(y->value) = 11;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(y)), 0x10F02);
  TPIStreamFormat v;
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &v), 0);
  EXPECT_EQ(+v.video.aspect_num, 10);
  EXPECT_EQ(+v.video.aspect_den, 11);

  const uintptr_t second = host_.CreateInstance();
  ASSERT_EQ(host_.OpenSource(second, path), 0);
  ASSERT_EQ(host_.GetOutputFormat(second, 0, &v), 0);
  EXPECT_EQ(+v.video.aspect_num, 10);
  EXPECT_EQ(+v.video.aspect_den, 11);
  host_.DestroyInstance(second);

  // Without the host's word the stream's own aspect holds.
  host_.SetConfigValue(TPI_CFGVAL_4103, 0);
  const uintptr_t third = host_.CreateInstance();
  ASSERT_EQ(host_.OpenSource(third, path), 0);
  ASSERT_EQ(host_.GetOutputFormat(third, 0, &v), 0);
  EXPECT_EQ(+v.video.aspect_num, 1);
  EXPECT_EQ(+v.video.aspect_den, 1);
  host_.DestroyInstance(third);
}

// A second of H.264 as a raw byte stream (no container).
std::string RawByteStream() {
  return tv3test::EnsureMedia(
      "vntsh264_raw.ts",
      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-threads", "1", "-c:v",
       "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-f", "h264"});
}

// A raw byte stream opens with an unknown length and no sound.
TEST_F(H264Import, ByteStreamHasNoSoundAndNoLength) {
  const std::string path = RawByteStream();
  ASSERT_FALSE(path.empty());
  OpenAndDeliver(path);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
  EXPECT_EQ(+info.duration, -1);
  TPIStreamFormat a;
  EXPECT_EQ(host_.GetOutputFormat(inst_, 1, &a), 2);
  EXPECT_EQ(VideoSamples().size(), 25u);
}

// A byte stream has no index, yet an in point is honoured: the pictures before it are decoded
// and let go, so delivery starts with the picture of that time.
TEST_F(H264Import, ByteStreamStartsAtItsInPoint) {
  const std::string path = RawByteStream();
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  const int64_t start = 10 * int64_t{1080000};  // frame 10 at 25 fps
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&start)), 0);
  host_.UseDefaultFormats(inst_);
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto frames = VideoSamples();
  ASSERT_EQ(frames.size(), 15u);
  const std::vector<uint8_t> ref = FfmpegFrames(path);
  EXPECT_EQ(SourcePictureOf(ref, frames[0].data.data(), 640), 10);
  EXPECT_EQ(SourcePictureOf(ref, frames.back().data.data(), 640), 24);
}

// The import has no player: preview-open fills the host's hook with a function of the hook's
// own type that answers every message as not handled, and the position is only kept.
TEST_F(H264Import, PreviewHookAnswersInTheHostsTerms) {
  const std::string path = RawByteStream();
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
  TPIPreviewHook hook{};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_PREVIEW_OPEN, 77, reinterpret_cast<uintptr_t>(&hook)), 0);
  ASSERT_NE(hook.proc, nullptr);
  EXPECT_NE(hook.context, 0u);
  EXPECT_EQ(hook.proc(TPI_PREVIEW_WM_PAINT, 0, 0, hook.context), 1);
  EXPECT_EQ(hook.proc(TPI_PREVIEW_WM_TIMER, 1, 0, hook.context), 1);
  int64_t at = 12345;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_PREVIEW_SEEK, 0, reinterpret_cast<uintptr_t>(&at)), 0);
  int64_t got = 0;
  EXPECT_EQ(
      host_.Execute(inst_, TPI_CMD_PREVIEW_GET_POSITION, 0, reinterpret_cast<uintptr_t>(&got)), 0);
  EXPECT_EQ(got, at);
}

// Streams the import cannot take: refused, or failed with the system's words.
TEST_F(H264Import, UnusableStreamsAreRefusedWithTheirText) {
  const std::string mpeg2 = tv3test::EnsureMedia(
      "vntsh264_mpeg2.ts", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1",
                            "-threads", "1", "-c:v", "mpeg2video", "-f", "mpegts"});
  ASSERT_FALSE(mpeg2.empty());
  EXPECT_EQ(host_.OpenSource(inst_, mpeg2), 2);
  tv3test::TempDir dir;
  ASSERT_TRUE(tv3test::WriteFile(dir.File("text.ts"), "hello there", 11));
  EXPECT_EQ(host_.OpenSource(inst_, dir.File("text.ts")), 2);
  const std::string good = tv3test::EnsureMedia("vntsh264_ac3_progressive.ts",
                                                TsArgs("320x240", 2, false, "1/1", "ac3"));
  const std::vector<uint8_t> clean = tv3test::ReadFile(good);
  struct Case {
    const char* name;
    int from;  // first picture packet replaced by noise, its header kept
    const char* words;
  };
  const Case cases[] = {{"from the first picture", 12, "error decoding start of h264 stream"},
                        {"from the middle", 100, "error decoding h264 stream"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    int seen = 0;
    for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
      const int pid = ((bytes[p + 1] & 0x1F) << 8) | bytes[p + 2];
      if (pid != 0x100 || ++seen < c.from) continue;
      for (size_t i = 8; i < 188; ++i) bytes[p + i] = uint8_t((p * 7 + i * 131) & 0xFF);
    }
    ASSERT_TRUE(tv3test::WriteFile(dir.File("damaged.ts"), bytes.data(), bytes.size()));
    const uintptr_t inst = host_.CreateInstance();
    host_.ClearRecords();
    const int r = host_.OpenSource(inst, dir.File("damaged.ts"));
    std::string text;
    if (r != 0) {
      text = host_.ErrorText(inst, r);
    } else {
      host_.UseDefaultFormats(inst);
      ASSERT_EQ(host_.Deliver(inst), 0);
      int error = 0;
      for (const tpihost::StatusEvent& s : host_.Statuses())
        if (s.type == TPI_STATUS_ERROR) error = s.index;
      EXPECT_NE(error, 0) << "damaged stream delivered without an error";
      text = host_.ErrorText(inst, error);
    }
    EXPECT_NE(text.find(c.words), std::string::npos) << text;
    host_.DestroyInstance(inst);
  }
}

// Streams longer than the part of the file read first: another import's transport stream is
// refused from that part, and an H.264 one is taken even when its program tables come only
// after it.
TEST_F(H264Import, OtherTransportStreamsAreRefusedFromTheirFirstBytes) {
  const std::string mpeg2 =
      tv3test::EnsureMedia("vntsh264_mpeg2_long.ts",
                           {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=25:duration=4", "-vf",
                            "noise=alls=40:allf=t", "-threads", "1", "-c:v", "mpeg2video", "-b:v",
                            "15M", "-maxrate", "15M", "-bufsize", "2M", "-f", "mpegts"});
  const std::string h264 = tv3test::EnsureMedia(
      "vntsh264_long.ts",
      {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=25:duration=3", "-threads", "1", "-c:v",
       "libx264", "-preset", "ultrafast", "-b:v", "8M", "-pix_fmt", "yuv420p", "-f", "mpegts"});
  ASSERT_FALSE(mpeg2.empty());
  ASSERT_FALSE(h264.empty());
  ASSERT_GT(fs::file_size(mpeg2), 6u << 20);  // longer than the whole first block
  ASSERT_GT(fs::file_size(h264), 2u << 20);
  // Null packets before the stream: no program table within the first megabyte and a half.
  tv3test::TempDir dir;
  std::vector<uint8_t> late(188 * 8400, 0xFF);
  for (size_t p = 0; p < late.size(); p += 188) {
    late[p] = 0x47, late[p + 1] = 0x1F, late[p + 2] = 0xFF, late[p + 3] = 0x10;
  }
  const std::vector<uint8_t> clean = tv3test::ReadFile(h264);
  late.insert(late.end(), clean.begin(), clean.end());
  const std::string late_path = dir.File("late_tables.ts");
  ASSERT_TRUE(tv3test::WriteFile(late_path, late.data(), late.size()));
  struct Case {
    const char* name;
    std::string path;
    int result;
    uint64_t most_read;  // by the open alone; 0: not bounded
  };
  const Case cases[] = {{"MPEG-2 video", mpeg2, 2, 2u << 20},
                        {"H.264", h264, 0, 0},
                        {"H.264, tables after the first part", late_path, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uintptr_t inst = host_.CreateInstance();
    const uint64_t before = tv3test::BytesReadSoFar();
    const int r = host_.OpenSource(inst, c.path);
    const uint64_t read = tv3test::BytesReadSoFar() - before;
    EXPECT_EQ(r, c.result) << host_.ErrorText(inst, r) << " read " << read;
    if (c.most_read) {
      EXPECT_LT(read, c.most_read);
    }
    if (r == 0) {
      TPIStreamFormat v;
      ASSERT_EQ(host_.GetOutputFormat(inst, 0, &v), 0);
      EXPECT_EQ(+v.video.width, 720);
      EXPECT_EQ(+v.video.height, 480);
    }
    host_.DestroyInstance(inst);
  }
}

TEST(H264Rules, FrameDurationsSnapToStandardRates) {
  struct Case {
    int64_t num, den, want_num, want_den;
  };
  const Case cases[] = {
      {900900, 1, 2702700, 3},    {1125000, 1, 27000000, 24}, {1126125, 1, 27027000, 24},
      {1080500, 1, 27000000, 25}, {2160000, 1, 2160000, 1},   {450450, 1, 2702700, 6},
      {900000, 1, 27000000, 30},  {540010, 1, 27000000, 50},
  };
  for (const Case& c : cases) {
    FrameDuration d;
    d.Clear();
    d.Set(c.num, c.den);
    vntsh264::SnapToStandardFrameRate(d);
    // The record keeps its fraction reduced.
    EXPECT_EQ(d.Num() * c.want_den, c.want_num * d.Den()) << c.num;
  }
  FrameDuration d;
  EXPECT_TRUE(vntsh264::FrameDurationOfRate(30000.0 / 1001, &d));
  EXPECT_EQ(d.Num() * 3, 2702700 * d.Den());
  EXPECT_FALSE(vntsh264::FrameDurationOfRate(0.0, &d));
  EXPECT_FALSE(vntsh264::FrameDurationOfRate(0.004, &d));
}

TEST(H264Rules, SpanOfTimeStampsAcrossTheWrap) {
  constexpr int64_t kWrap = (int64_t{1} << 33) * 300;
  EXPECT_EQ(vntsh264::PtsSpan(1000, 5000), 4000);
  EXPECT_EQ(vntsh264::PtsSpan(kWrap - 2700000, 2700000), 5400000);
}

TEST(H264Rules, SpeakerMasksFollowTheDecodedLayout) {
  struct Info : qvpcm::PcmInfo {
    Info(int c, int m) : c_(c), m_(m) {}
    int32_t GetSampleRate() const override { return 48000; }
    int32_t GetChannels() const override { return c_; }
    int32_t GetBitsPerSample() const override { return 16; }
    int32_t GetContainerSize() const override { return 2; }
    int32_t GetChannelMask() const override { return m_; }
    int32_t GetFormatTag() const override { return 1; }
    int c_, m_;
  };
  struct Case {
    int channels, mask;
    uint32_t want;
  };
  const Case cases[] = {{1, 0, 0x4},       {2, 0, 0x3},       {6, 0, 0x3F},
                        {8, 0, 0x63F},     {4, 0x107, 0x107}, {4, 0, 0},
                        {7, 0x13F, 0x13F}, {7, 0x63F, 0},     {4, 0x33, 0x33}};
  for (const Case& c : cases) {
    boost::intrusive_ptr<Info> info(new Info(c.channels, c.mask));
    EXPECT_EQ(vntsh264::SpeakerMaskOf(*info), c.want) << c.channels << " " << c.mask;
  }
}

}  // namespace

namespace {

// A start inside the stream is reached through the index: the first picture delivered is the
// one at the start time, give or take one frame.
TEST_F(H264Import, StartTimeIsReachedWithinOneFrame) {
  const std::string path = tv3test::EnsureMedia("vntsh264_ac3_progressive.ts",
                                                TsArgs("320x240", 2, false, "1/1", "ac3"));
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0);
  const int64_t start = 27000000;  // frame 25
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&start)), 0);
  host_.UseDefaultFormats(inst_);
  host_.KeepVideoData(true);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const auto frames = host_.Samples(0);
  ASSERT_FALSE(frames.empty());
  const std::vector<uint8_t> ref = FfmpegFrames(path);
  const size_t frame_bytes = 320 * 240 * 2;
  long found = -1;
  for (size_t k = 0; k * frame_bytes < ref.size(); ++k)
    if (std::memcmp(frames[0].data.data(), ref.data() + k * frame_bytes, frame_bytes) == 0)
      found = long(k);
  EXPECT_GE(found, 24);
  EXPECT_LE(found, 26);
}

}  // namespace

namespace {

// A frame rate typed for a stream is remembered per frame size; a rate of nothing is neither
// used nor stored.
TEST_F(H264Import, FrameRateOverrideIsRememberedAndZeroIsRefused) {
  const std::string path = tv3test::EnsureMedia("vntsh264_ac3_progressive.ts",
                                                TsArgs("320x240", 2, false, "1/1", "ac3"));
  ASSERT_FALSE(path.empty());
  host_.SetConfigValue(TPI_CFGVAL_4103, 1);
  ASSERT_EQ(host_.OpenSource(inst_, path), 0);
  TPIConfigItem* rate = host_.ConfigList(inst_)->FindKey("m_rFrameRateOverride");
  ASSERT_NE(rate, nullptr);
  auto duration = [this](uintptr_t inst) {
    TPIStreamFormat v;
    EXPECT_EQ(host_.GetOutputFormat(inst, 0, &v), 0);
    return v.video.duration.Den() ? v.video.duration.Num() / v.video.duration.Den() : -1;
  };
  *static_cast<double*>(rate->value) = 0.0;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(rate)), 0);
  EXPECT_EQ(duration(inst_), 1080000);
  *static_cast<double*>(rate->value) = 12.5;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(rate)), 0);
  EXPECT_EQ(duration(inst_), 2160000);
  const uintptr_t again = host_.CreateInstance();
  ASSERT_EQ(host_.OpenSource(again, path), 0);
  EXPECT_EQ(duration(again), 2160000);
  host_.DestroyInstance(again);
}

// A single picture asked for anywhere in the stream is the decoded picture of that time, as
// the pages' thumbnails ask for them right after the file is opened.
TEST_F(H264Import, FramesAskedForAtAnyTimeAreThePicturesOfThatTime) {
  const std::string path = tv3test::EnsureMedia("vntsh264_ac3_progressive.ts",
                                                TsArgs("320x240", 2, false, "1/1", "ac3"));
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(host_.OpenSource(inst_, path), 0);
  const std::vector<uint8_t> ref = FfmpegFrames(path);
  const size_t frame_bytes = 320 * 240 * 2;
  ASSERT_GE(ref.size(), 50 * frame_bytes);
  for (int want : {0, 30, 12, 49}) {
    int64_t t = int64_t{want} * 1080000;
    TPISample* frame = nullptr;
    ASSERT_EQ(
        host_.Execute(inst_, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)),
        0)
        << "frame " << want << ": " << host_.ErrorText(inst_, 2);
    ASSERT_NE(frame, nullptr);
    const TPISampleBuffer* b = frame->GetBuffer();
    ASSERT_EQ(b->width, 320);
    EXPECT_EQ(SourcePictureOf(ref, b->data, size_t(b->stride)), want) << "asked for frame " << want;
    host_.ReleaseSample(frame);
  }
}

// Key pictures far apart (ffmpeg's default of 250 pictures; one in 6 s, two in 12 s): a start
// anywhere, inside the first group, just before or at a later key picture, delivers that
// time's own picture first, and so does a single picture asked for at that time.
struct LongGopCase {
  const char* name;
  const char* seconds;
  const char* audio;
  std::vector<int> starts;  // frames
};

void PrintTo(const LongGopCase& c, std::ostream* os) {
  *os << c.name;
}

class LongGops : public H264Import, public ::testing::WithParamInterface<LongGopCase> {};

TEST_P(LongGops, StartsAnywhereDeliverThatTimesPicture) {
  const LongGopCase& c = GetParam();
  const std::string path =
      tv3test::EnsureMedia(std::string("vntsh264_longgop_") + c.name + ".ts",
                           TsArgs("320x240", 2, false, "1/1", c.audio, c.seconds, 250));
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> ref = FfmpegFrames(path);
  const size_t frame_bytes = 320 * 240 * 2;
  for (int want : c.starts) {
    SCOPED_TRACE("frame " + std::to_string(want));
    host_.ClearRecords();
    ASSERT_EQ(host_.OpenSource(inst_, path), 0) << host_.ErrorText(inst_, 2);
    int64_t t = int64_t{want} * 1080000;
    TPISample* frame = nullptr;
    EXPECT_EQ(
        host_.Execute(inst_, TPI_CMD_GET_FRAME, tpihost::Host::Arg(&t), tpihost::Host::Arg(&frame)),
        0)
        << host_.ErrorText(inst_, 2);
    if (frame) {
      EXPECT_EQ(SourcePictureOf(ref, frame->GetBuffer()->data, size_t(frame->GetBuffer()->stride)),
                want);
      host_.ReleaseSample(frame);
    }
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_IN_POINT, 0, tpihost::Host::Arg(&t)), 0);
    host_.UseDefaultFormats(inst_);
    host_.KeepVideoData(true);
    ASSERT_EQ(host_.Deliver(inst_), 0);
    for (const tpihost::StatusEvent& s : host_.Statuses())
      EXPECT_NE(s.type, TPI_STATUS_ERROR) << host_.ErrorText(inst_, s.index);
    const auto frames = host_.Samples(0);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(SourcePictureOf(ref, frames[0].data.data(), 640), want);
    EXPECT_EQ(frames.size(), ref.size() / frame_bytes - size_t(want));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LongGops,
    ::testing::Values(LongGopCase{"one_key_aac", "6", "aac", {25, 100, 149}},
                      LongGopCase{"two_keys_ac3", "12", "ac3", {25, 200, 249, 250, 251, 280}},
                      LongGopCase{"two_keys_silent", "12", "", {200, 260}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
