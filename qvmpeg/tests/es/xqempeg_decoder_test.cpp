// The codec module's binding and the decoders over it, checked against ffmpeg's own decode of
// the same ffmpeg-made streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "es_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_audio_decoder.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvmpeg/xqempeg.h"

namespace {

// 4:2:0: the chroma line of the line's own field, or of its frame when progressive.
int WantedChromaRow(bool chroma420, bool progressive, int parity, int y) {
  if (!chroma420) return y;
  return progressive ? y / 2 : (((y - parity) / 2) / 2) * 2 + parity;
}

// The module as the decoders name it ("x.dll" resolves to the "x.so" beside it).
std::string CodecPath() {
  return TV3_XQEMPEG_PATH;
}
std::string PartialCodecPath() {
  return TV3_XQEMPEG_PARTIAL_PATH;
}

std::string ModuleError(const std::string& path) {
  try {
    qvmpeg::XqempegLoader loader(path);
  } catch (const qverror::ModuleNotAvailableException& e) {
    return e.GetMessage();
  }
  return "loaded";
}

TEST(XqempegLoader, BindsOnlyACompleteModuleAtAnAbsolutePath) {
  struct Case {
    std::string path, message;
  } cases[] = {
      {"", "xqempeg3 is not found at "},
      {"xqempeg3.dll", "xqempeg3 is not found at xqempeg3.dll"},
      {"/nonexistent/xqempeg3.dll", "xqempeg3 is not found at /nonexistent/xqempeg3.dll"},
      {PartialCodecPath(), "xqempeg3 is found, but exported functions are not found."},
      {CodecPath(), "loaded"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleError(c.path), c.message) << c.path;
  // The decoders' factories fail with the same text.
  try {
    qvmpeg::MpegVideoDecoder::CreateInstance(PartialCodecPath());
    ADD_FAILURE() << "incomplete module accepted";
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_EQ(e.GetMessage(), "xqempeg3 is found, but exported functions are not found.");
  }
}

TEST(XqempegAccess, WithoutLoaderEveryEntryPointNamesItself) {
  qvmpeg::XqempegAccess access;
  EXPECT_FALSE(access.IsDynamic());
  try {
    access.PaeEncode(nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[XqempegAccess::PaeEncode] static version is not implemented");
  }
  EXPECT_THROW(access.MvdConvert(0, 0, 0, 0, 0, 0, 0, 0), std::logic_error);
  qvmpeg::XqempegAccess loaded(CodecPath());
  EXPECT_TRUE(loaded.IsDynamic());
  // A run without a set-up record does not start: the module answers an error code.
  void* run = loaded.MaeInitialize(nullptr);
  ASSERT_NE(run, nullptr);
  EXPECT_NE(static_cast<qvmpeg::XqempegEncoderInstance*>(run)->error_code, 0);
  loaded.MaeDeinitialize(run);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  return tv3test::ReadFile(path);
}

// Raw output of ffmpeg for a file.
std::vector<uint8_t> FfmpegRaw(const std::string& in, const std::vector<std::string>& args) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("out.raw");
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", in};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-f", "rawvideo", out});
  if (tv3test::Run(argv) != 0) return {};
  return tv3test::ReadFile(out);
}

struct DecodedFrames {
  std::vector<std::vector<uint8_t>> frames;  // packed 4:2:2
  qvvideo::VideoInfoPtr info;
};

DecodedFrames DecodeAll(const std::vector<uint8_t>& bytes, size_t chunk) {
  DecodedFrames d;
  auto decoder = qvmpeg::MpegVideoDecoder::CreateInstance(CodecPath());
  decoder->Connect(estest::MakeSource(bytes, chunk));
  decoder->SafeActivate();
  d.info = decoder->GetVideoInfo();
  while (qvvideo::VideoUnitPtr u = decoder->NextTypedUnit()) {
    const uint8_t* p = u->GetData();
    d.frames.emplace_back(p, p + static_cast<size_t>(u->GetStride()) * u->GetLineCount());
  }
  decoder->SafeInactivate();
  return d;
}

struct VideoCase {
  const char* name;
  int width, height;
  bool interlaced;
};

class VideoDecodeTest : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoDecodeTest, LumaAndChromaMatchFfmpeg) {
  const VideoCase& c = GetParam();
  std::vector<std::string> args = {"-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + std::to_string(c.width) + "x" +
                                       std::to_string(c.height) + ":rate=30000/1001:duration=0.4",
                                   "-c:v",
                                   "mpeg2video",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-bf",
                                   "2",
                                   "-g",
                                   "6",
                                   "-b:v",
                                   "8M"};
  if (c.interlaced) args.insert(args.end(), {"-flags", "+ilme+ildct", "-top", "1"});
  const std::string path = tv3test::EnsureMedia(c.name, args);
  const DecodedFrames d = DecodeAll(ReadAll(path), 4096);
  const std::vector<uint8_t> yuv = FfmpegRaw(path, {"-pix_fmt", "yuv420p"});
  const std::vector<uint8_t> packed = FfmpegRaw(path, {"-pix_fmt", "yuyv422"});
  const size_t luma = static_cast<size_t>(c.width) * c.height;
  const size_t yuv_frame = luma * 3 / 2, packed_frame = luma * 2;
  ASSERT_GT(yuv.size(), 0u);
  ASSERT_EQ(d.frames.size(), yuv.size() / yuv_frame);
  ASSERT_EQ(packed.size() / packed_frame, d.frames.size());
  for (size_t f = 0; f < d.frames.size(); ++f) {
    const std::vector<uint8_t>& ours = d.frames[f];
    ASSERT_EQ(ours.size(), packed_frame);
    size_t luma_diff = 0, chroma_diff = 0;
    for (size_t i = 0; i < luma; ++i) luma_diff += ours[2 * i] != yuv[f * yuv_frame + i];
    // Stated reference for chroma: each output line takes the 4:2:0 chroma line of its own
    // field (interlaced) or frame (progressive), without interpolation.
    const uint8_t* u = &yuv[f * yuv_frame + luma];
    for (int y = 0; y < c.height; ++y) {
      const int p = y & 1;
      const int cy = c.interlaced ? (((y - p) / 2) / 2) * 2 + p : y / 2;
      for (int x = 0; x < c.width; x += 2)
        chroma_diff += ours[(static_cast<size_t>(y) * c.width + x) * 2 + 1] !=
                       u[static_cast<size_t>(cy) * (c.width / 2) + x / 2];
    }
    (void)packed;
    EXPECT_EQ(luma_diff, 0u) << "frame " << f;
    EXPECT_EQ(chroma_diff, 0u) << "frame " << f;
  }
  qvvideo::VideoInfoAccess info(d.info);
  EXPECT_EQ(info.GetFrameSize(), (qvvideo::FrameSize{c.width, c.height}));
  EXPECT_EQ(info.GetFrameRate(), qvvideo::Rational(30000, 1001));
  EXPECT_EQ(info.GetFrameMode(), c.interlaced ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Streams, VideoDecodeTest,
                         ::testing::Values(VideoCase{"xq_sd_prog.m2v", 720, 480, false},
                                           VideoCase{"xq_sd_intl.m2v", 720, 480, true},
                                           VideoCase{"xq_hd_intl.m2v", 1920, 1080, true},
                                           VideoCase{"xq_hd_prog.m2v", 1920, 1080, false}),
                         [](const auto& i) {
                           std::string n = std::string(i.param.name).substr(3);
                           return n.substr(0, n.find('.'));
                         });

// The module's picture conversion called directly: one field (or, with the progressive
// option, the field lines of a frame) into packed 4:2:2, for the full width, an odd one and a
// narrower one, checked against ffmpeg's planar decode. Lines of the other field and bytes
// past the width keep what the buffer held.
struct ConvertCase {
  const char* name;
  const char* pix_fmt;  // of the stream and of the reference decode
};

struct ConvertCheck {
  qvmpeg::XqempegAccess* access;
  const std::vector<uint8_t>* planes;
  int width, height;
  bool chroma420;
  int pictures = 0;
  std::vector<std::string> problems;
};

int32_t CheckConversions(qvmpeg::XqempegContext* context, void* picture) {
  auto& k = *reinterpret_cast<ConvertCheck*>(context->user_data);
  const int W = k.width, H = k.height;
  const size_t luma = size_t(W) * H, chroma = k.chroma420 ? luma / 4 : luma / 2;
  const size_t at = size_t(k.pictures) * (luma + 2 * chroma);
  if (at + luma + 2 * chroma > k.planes->size()) {
    k.problems.push_back("more pictures than ffmpeg decoded");
    return 1;
  }
  const uint8_t* Y = k.planes->data() + at;
  const uint8_t* U = Y + luma;
  const uint8_t* V = U + chroma;
  const size_t stride = size_t(W) * 2 + 32;
  // Parity 2: both fields in one call, each line as its own field's call writes it.
  auto options_of = [](int parity) -> uintptr_t {
    return parity == 2 ? qvmpeg::kXqempegBothFields : parity ? qvmpeg::kXqempegBottomField : 0;
  };
  for (int w : {W, W - 1, W - 16})
    for (int parity : {0, 1, 2})
      for (bool progressive : {false, true}) {
        std::vector<uint8_t> out(stride * H, 0xA5), want(out);
        const uintptr_t options =
            options_of(parity) | (progressive ? qvmpeg::kXqempegProgressiveFrame : 0);
        k.access->MvdConvert(
            reinterpret_cast<uintptr_t>(context), reinterpret_cast<uintptr_t>(picture), options,
            reinterpret_cast<uintptr_t>(out.data()), stride, uintptr_t(w), uintptr_t(H), 0);
        for (int y = parity % 2; y < H; y += parity == 2 ? 1 : 2) {
          const int cy = WantedChromaRow(k.chroma420, progressive, parity == 2 ? y % 2 : parity, y);
          const size_t cw = size_t(W) / 2;
          uint8_t* d = want.data() + size_t(y) * stride;
          for (int x = 0; x < w; ++x) {
            d[2 * x] = Y[size_t(y) * W + x];
            d[2 * x + 1] = (x % 2 ? V : U)[size_t(cy) * cw + size_t(x) / 2];
          }
        }
        if (out != want)
          k.problems.push_back("picture " + std::to_string(k.pictures) + ", width " +
                               std::to_string(w) + ", parity " + std::to_string(parity) +
                               (progressive ? ", progressive" : ""));
      }
  // Planar 4:2:2: the field writes its luma lines and the same rows of both chroma planes,
  // each within the width (rounded up for chroma), with the chroma line the packed form takes.
  const size_t pstride = size_t(W) + 32;
  for (int w : {W, W - 1, W - 16})
    for (int parity : {0, 1, 2})
      for (bool progressive : {false, true}) {
        std::vector<uint8_t> out(2 * pstride * H, 0xA5), want(out);
        const uintptr_t options = qvmpeg::kXqempegPlanar422 | options_of(parity) |
                                  (progressive ? qvmpeg::kXqempegProgressiveFrame : 0);
        k.access->MvdConvert(reinterpret_cast<uintptr_t>(context),
                             reinterpret_cast<uintptr_t>(picture), options,
                             reinterpret_cast<uintptr_t>(out.data()), pstride, uintptr_t(w),
                             uintptr_t(H), uintptr_t(H));
        const size_t cw = size_t(W) / 2, cs = pstride / 2;
        for (int y = parity % 2; y < H; y += parity == 2 ? 1 : 2) {
          const int cy = WantedChromaRow(k.chroma420, progressive, parity == 2 ? y % 2 : parity, y);
          std::copy_n(Y + size_t(y) * W, w, want.begin() + ptrdiff_t(size_t(y) * pstride));
          for (int c = 0; c < 2; ++c)
            std::copy_n(
                (c ? V : U) + size_t(cy) * cw, (size_t(w) + 1) / 2,
                want.begin() + ptrdiff_t(pstride * H + size_t(c) * cs * H + size_t(y) * cs));
        }
        if (out != want)
          k.problems.push_back("planar picture " + std::to_string(k.pictures) + ", width " +
                               std::to_string(w) + ", parity " + std::to_string(parity) +
                               (progressive ? ", progressive" : ""));
      }
  ++k.pictures;
  return 0;
}

class DecoderConversion : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(DecoderConversion, WritesItsFieldLinesWithinTheWidthOnly) {
  const ConvertCase& c = GetParam();
  constexpr int kW = 352, kH = 240;
  const std::string path =
      tv3test::EnsureMedia(c.name, {"-threads", "1", "-f", "lavfi", "-i",
                                    "testsrc2=size=352x240:rate=30000/1001,noise=alls=20:allf=t",
                                    "-frames:v", "3", "-c:v", "mpeg2video", "-pix_fmt", c.pix_fmt,
                                    "-flags", "+ilme+ildct", "-top", "1", "-b:v", "8M"});
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> planes = FfmpegRaw(path, {"-pix_fmt", c.pix_fmt});
  const std::vector<uint8_t> bytes = ReadAll(path);
  qvmpeg::XqempegAccess access(CodecPath());
  ConvertCheck k;
  k.access = &access;
  k.planes = &planes;
  k.width = kW;
  k.height = kH;
  k.chroma420 = std::string(c.pix_fmt) == "yuv420p";
  qvmpeg::XqempegInitParam init;
  init.callback = &CheckConversions;
  auto* context = static_cast<qvmpeg::XqempegContext*>(access.MvdInitialize(&init));
  ASSERT_NE(context, nullptr);
  context->user_data = reinterpret_cast<uintptr_t>(&k);
  context->input_data = bytes.data();
  context->input_size = static_cast<uint32_t>(bytes.size());
  access.MvdDecode(context);
  context->input_data = nullptr;
  context->input_size = 0;
  access.MvdDecode(context);  // the delayed pictures
  access.MvdDeinitialize(context);
  EXPECT_EQ(k.pictures, 3);
  EXPECT_EQ(k.problems, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Chroma, DecoderConversion,
                         ::testing::Values(ConvertCase{"xq_conv_420i.m2v", "yuv420p"},
                                           ConvertCase{"xq_conv_422i.m2v", "yuv422p"}),
                         [](const auto& i) { return std::string(i.param.pix_fmt); });

// Decoded pictures' buffers come back once their units are dropped, and never while a unit is
// held: each held picture keeps the bytes it had when it was pulled.
TEST(MpegVideoDecoder, DroppedPictureBuffersAreReusedHeldOnesAreNot) {
  const std::string path = tv3test::EnsureMedia(
      "xq_reuse.m2v", {"-f", "lavfi", "-i", "testsrc2=size=352x240:rate=30000/1001:duration=0.5",
                       "-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-g", "6"});
  const std::vector<uint8_t> bytes = ReadAll(path);
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "every unit held" : "every unit dropped");
    auto decoder = qvmpeg::MpegVideoDecoder::CreateInstance(CodecPath());
    decoder->Connect(estest::MakeSource(bytes, 4096));
    decoder->SafeActivate();
    std::vector<qvvideo::VideoUnitPtr> held;
    std::vector<std::vector<uint8_t>> copies;
    std::set<const uint8_t*> addresses;
    size_t count = 0;
    while (qvvideo::VideoUnitPtr u = decoder->NextTypedUnit()) {
      ++count;
      const uint8_t* p = u->GetData();
      addresses.insert(p);
      if (hold) {
        copies.emplace_back(p, p + static_cast<size_t>(u->GetStride()) * u->GetLineCount());
        held.push_back(u);
      }
    }
    decoder->SafeInactivate();
    ASSERT_GE(count, 12u);
    if (hold) {
      EXPECT_EQ(addresses.size(), count);
      for (size_t i = 0; i < held.size(); ++i) {
        const uint8_t* p = held[i]->GetData();
        EXPECT_TRUE(std::equal(copies[i].begin(), copies[i].end(), p)) << "picture " << i;
      }
    } else {
      EXPECT_LT(addresses.size(), count / 2);
    }
  }
}

// A user's picture memory: buffers with a stride of its choosing, filled with a sentinel so
// writes past a line show, or none at all.
class TestStore : public qvmpeg::PictureStore {
 public:
  TestStore(int32_t extra, bool declines) : extra_(extra), declines_(declines) {}
  void* Acquire(int32_t width, int32_t height, uint8_t** data, int32_t* stride) override {
    if (declines_) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = std::make_unique<Buffer>();
    b->stride = 2 * width + extra_;
    b->bytes.assign(static_cast<size_t>(b->stride) * height, kSentinel);
    *data = b->bytes.data();
    *stride = b->stride;
    void* token = b.get();
    live_[token] = std::move(b);
    ++acquired_;
    return token;
  }
  void Release(void* token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(live_.erase(token), 1u) << "a token released twice or never handed out";
  }
  size_t Live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  size_t Acquired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acquired_;
  }
  static constexpr uint8_t kSentinel = 0xAB;

 private:
  struct Buffer {
    int32_t stride = 0;
    std::vector<uint8_t> bytes;
  };
  const int32_t extra_;
  const bool declines_;
  std::mutex mutex_;
  std::map<void*, std::unique_ptr<Buffer>> live_;
  size_t acquired_ = 0;
};

// Frames decoded into a user's store are the frames the decoder's own buffers get, line for
// line, with the store's stride and its padding untouched; a store that has no memory, or
// memory too narrow for a line, leaves the decoder on its own buffers. Every buffer taken is
// given back once its unit is gone, also the narrow ones at once.
TEST(MpegVideoDecoder, DecodesIntoTheUsersPictureStore) {
  const std::string path = tv3test::EnsureMedia(
      "xq_store.m2v", {"-f", "lavfi", "-i", "testsrc2=size=352x240:rate=30000/1001:duration=0.3",
                       "-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-g", "6"});
  const std::vector<uint8_t> bytes = ReadAll(path);
  const DecodedFrames plain = DecodeAll(bytes, 4096);
  ASSERT_GE(plain.frames.size(), 6u);
  const int32_t w = 352, h = 240;
  struct Case {
    const char* name;
    int32_t extra;
    bool declines, used;
  } cases[] = {
      {"padded lines", 96, false, true},
      {"exact lines", 0, false, true},
      {"no memory", 0, true, false},
      {"lines too narrow", -2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<TestStore>(c.extra, c.declines);
    auto decoder = qvmpeg::MpegVideoDecoder::CreateInstance(CodecPath());
    decoder->Connect(estest::MakeSource(bytes, 4096));
    decoder->SetPictureStore(store);
    decoder->SafeActivate();
    std::vector<qvvideo::VideoUnitPtr> held;
    while (qvvideo::VideoUnitPtr u = decoder->NextTypedUnit()) held.push_back(u);
    decoder->SafeInactivate();
    ASSERT_EQ(held.size(), plain.frames.size());
    for (size_t f = 0; f < held.size(); ++f) {
      const qvvideo::VideoUnit& u = *held[f];
      const auto* stored = dynamic_cast<const qvmpeg::StoredPicture*>(&u);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->GetStore(), c.used ? store.get() : nullptr) << "frame " << f;
      EXPECT_EQ(stored->GetStoreToken() != nullptr, c.used) << "frame " << f;
      ASSERT_EQ(u.GetStride(), c.used ? 2 * w + c.extra : 2 * w);
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* line = u.GetData() + static_cast<size_t>(y) * u.GetStride();
        ASSERT_TRUE(std::equal(line, line + 2 * w, plain.frames[f].data() + size_t(y) * 2 * w))
            << "frame " << f << " line " << y;
        ASSERT_TRUE(std::all_of(line + 2 * w, line + u.GetStride(),
                                [](uint8_t b) { return b == TestStore::kSentinel; }))
            << "frame " << f << " line " << y;
      }
    }
    if (c.extra < 0) {
      EXPECT_GT(store->Acquired(), 0u);  // asked, refused, given back
    }
    held.clear();
    decoder.reset();
    EXPECT_EQ(store->Live(), 0u);
  }
}

// Soft 3:2 pulldown made from a film-rate stream: relabelled 29.97 Hz interlaced, with
// repeat_first_field / top_field_first following the 3:2 cadence in display order.
bool MakePulldown(const std::string& path) {
  tv3test::TempDir tmp;
  const std::string film = tmp.File("film.m2v");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=176x144:rate=24000/1001:duration=2", "-c:v", "mpeg2video", "-bf",
                    "2", "-g", "12", film}) != 0)
    return false;
  std::vector<uint8_t> b = tv3test::ReadFile(film);
  int temporal_reference = 0, gop_base = 0, gop_max = -1;
  for (size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t code = b[i + 3];
    if (code == 0xB3) {
      b[i + 7] = static_cast<uint8_t>((b[i + 7] & 0xF0) | 4);
    } else if (code == 0xB8) {
      gop_base += gop_max + 1;
      gop_max = -1;
    } else if (code == 0x00) {
      temporal_reference = (b[i + 4] << 2) | (b[i + 5] >> 6);
      gop_max = std::max(gop_max, temporal_reference);
    } else if (code == 0xB5 && (b[i + 4] >> 4) == 1) {
      b[i + 5] &= static_cast<uint8_t>(~0x08);
    } else if (code == 0xB5 && (b[i + 4] >> 4) == 8) {
      const int n = (gop_base + temporal_reference) % 4;
      const bool tff = n == 0 || n == 3, rff = n == 0 || n == 2;
      uint8_t& flags = b[i + 7];
      flags = static_cast<uint8_t>((flags & ~0x82) | (tff ? 0x80 : 0) | (rff ? 0x02 : 0));
    }
  }
  return tv3test::WriteFile(path, b.data(), b.size());
}

TEST(PulldownDecoding, PlainDecoderRepeatsFieldsInverseTelecineRestoresPictures) {
  const std::string path = tv3test::EnsureFile("xq_pulldown32.m2v", MakePulldown);
  const std::vector<uint8_t> bytes = ReadAll(path);
  const size_t pictures = estest::ProbeColumn(path, "packet", "size").size();
  ASSERT_EQ(pictures % 4, 0u);

  const DecodedFrames plain = DecodeAll(bytes, 1000);
  EXPECT_EQ(plain.frames.size(), pictures * 5 / 4);
  EXPECT_EQ(qvvideo::VideoInfoAccess(plain.info).GetFrameRate(), qvvideo::Rational(30000, 1001));

  auto pulldown = qvmpeg::PulldownMpegVideoDecoder::CreateInstance(CodecPath());
  pulldown->Connect(estest::MakeSource(bytes, 1000));
  pulldown->SafeActivate();
  auto ivtc = qvmpeg::InverseTelecineFilter::CreateInstance();
  ivtc->Connect(pulldown);
  ivtc->SafeActivate();
  qvvideo::VideoInfoAccess info(ivtc->GetVideoInfo());
  EXPECT_EQ(info.GetFrameRate(), qvvideo::Rational(24000, 1001));
  EXPECT_EQ(info.GetFrameMode(), 2);
  // The coded pictures themselves, in display order: ffmpeg's decode without field repeats.
  const std::vector<uint8_t> yuv =
      FfmpegRaw(path, {"-pix_fmt", "yuv420p", "-vsync", "passthrough"});
  const size_t luma = 176 * 144, frame = luma * 3 / 2;
  size_t n = 0;
  while (qvvideo::VideoUnitPtr u = ivtc->NextTypedUnit()) {
    if ((n + 1) * frame <= yuv.size()) {
      size_t diff = 0;
      for (size_t i = 0; i < luma; ++i) diff += u->GetData()[2 * i] != yuv[n * frame + i];
      EXPECT_EQ(diff, 0u) << "picture " << n;
    }
    ++n;
  }
  EXPECT_EQ(n, pictures);
  ivtc->SafeInactivate();
  pulldown->SafeInactivate();
}

// An upstream that fails after some bytes, as a truncated or unreadable file does.
class FailingSource : public estest::BytesSource {
 public:
  FailingSource(std::vector<uint8_t> b, size_t chunk, int fail_at)
      : BytesSource(std::move(b), chunk), fail_at_(fail_at) {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    if (pulls >= fail_at_) throw qverror::FileIOException("in.m2v", "read failed", "test", 1);
    BytesSource::NextUnit(out);
  }

 private:
  int fail_at_;
};

// Pictures are handed over in batches: a clip of fewer pictures than a batch, or one more,
// still gives every picture before the end.
TEST(MpegVideoDecoder, ShortClipsGiveEveryPictureBeforeTheEnd) {
  for (const int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    const std::string path =
        tv3test::EnsureMedia("xq_short" + std::to_string(count) + ".m2v",
                             {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-frames:v",
                              std::to_string(count), "-c:v", "mpeg2video", "-g", "5"});
    EXPECT_EQ(DecodeAll(ReadAll(path), 2000).frames.size(), static_cast<size_t>(count));
  }
}

TEST(MpegVideoDecoder, UpstreamFailureIsRaisedNotTakenForTheEnd) {
  const std::string path = tv3test::EnsureMedia(
      "xq_small.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:v",
                       "mpeg2video", "-g", "5"});
  boost::intrusive_ptr<FailingSource> src(new FailingSource(ReadAll(path), 2000, 6));
  src->SafeActivate();
  auto decoder = qvmpeg::MpegVideoDecoder::CreateInstance(CodecPath());
  decoder->Connect(src);
  decoder->SafeActivate();
  bool raised = false;
  try {
    for (int i = 0; i < 1000 && decoder->NextTypedUnit(); ++i) {
    }
  } catch (const qverror::FileIOException&) {
    raised = true;
  }
  EXPECT_TRUE(raised);
  EXPECT_THROW(decoder->NextTypedUnit(), qverror::FileIOException);
  decoder->SafeInactivate();
}

TEST(MpegVideoDecoder, CorruptPictureIsConcealedAndCountKept) {
  const std::string path = tv3test::EnsureMedia(
      "xq_small.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:v",
                       "mpeg2video", "-g", "5"});
  std::vector<uint8_t> bytes = ReadAll(path);
  const size_t expected = DecodeAll(bytes, 4096).frames.size();
  // Garble slice data in the middle of the stream, leaving the start codes alone.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i)
    if (bytes[i] > 1) bytes[i] ^= 0x5A;
  EXPECT_EQ(DecodeAll(bytes, 4096).frames.size(), expected);
}

TEST(MpegVideoDecoder, ActivationWithoutPicturesFails) {
  auto decoder = qvmpeg::MpegVideoDecoder::CreateInstance(CodecPath());
  EXPECT_THROW(decoder->SafeActivate(), std::logic_error);
  decoder->Connect(estest::MakeSource({0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13}, 16));
  try {
    decoder->SafeActivate();
    ADD_FAILURE();
  } catch (const qverror::StreamTooShortException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[MpegVideoDecoder::Activate] failed to activate. The sequence header is not "
              "found, or the first picture is broken.");
  }
}

// Dropping the last reference to a decoder whose worker is still decoding: the worker is
// stopped and joined before any part of the decoder is gone (it calls back into it for every
// picture). Many times, since the worker's timing varies from run to run.
TEST(MpegVideoDecoder, ReleasedWhileDecoding) {
  const std::string path = tv3test::EnsureMedia(
      "xq_small.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:v",
                       "mpeg2video", "-g", "5"});
  const std::vector<uint8_t> bytes = ReadAll(path);
  ASSERT_FALSE(bytes.empty());
  for (bool pulldown : {false, true}) {
    for (int i = 0; i < 30; ++i) {
      qvvideo::VideoSourcePtr decoder;
      if (pulldown) {
        auto d = qvmpeg::PulldownMpegVideoDecoder::CreateInstance(CodecPath());
        d->Connect(estest::MakeSource(bytes, 700));
        decoder = d;
      } else {
        auto d = qvmpeg::MpegVideoDecoder::CreateInstance(CodecPath());
        d->Connect(estest::MakeSource(bytes, 700));
        decoder = d;
      }
      decoder->SafeActivate();
      ASSERT_TRUE(decoder->NextTypedUnit()) << pulldown << " " << i;
    }
  }
}

// Inverse telecine on hand-made pictures: cadence guesses and drops.
class FakePicture : public qvmpeg::PulldownVideoUnit {
 public:
  explicit FakePicture(int fields) : fields_(fields) {}
  int32_t GetLineCount() const override { return 1; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return nullptr; }
  int32_t GetStride() const override { return 0; }
  qvvideo::Region GetRegion() const override { return {}; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>&) const override {}
  bool IsTopFieldFirst() const override { return true; }
  int32_t GetDisplayFieldCount() const override { return fields_; }

 private:
  int fields_;
};

TEST(InverseTelecineFilter, GuessesTheCodedRateFromTheCadence) {
  using qvvideo::Rational;
  struct Case {
    std::vector<int> fields;
    Rational display, coded;
  } cases[] = {
      {{3, 2, 3, 2}, {30000, 1001}, {24000, 1001}},
      {{3, 2, 2, 2}, {30000, 1001}, {24000, 1001}},
      {{2, 2, 2, 2}, {30000, 1001}, {30000, 1001}},
      {{4, 6, 4, 6}, {60000, 1001}, {24000, 1001}},
      {{3, 3, 3, 3}, {30000, 1001}, {24000, 1001}},
      {{3, 2}, {30000, 1001}, {24000, 1001}},
      {{4, 4, 4, 4}, {50, 1}, {25, 1}},
  };
  for (const Case& c : cases) {
    std::deque<qvmpeg::PulldownVideoUnitPtr> units;
    for (int f : c.fields) units.push_back(new FakePicture(f));
    EXPECT_EQ(qvmpeg::InverseTelecineFilter::GuessCodedFrameRate(units, c.display), c.coded);
  }
  std::deque<qvmpeg::PulldownVideoUnitPtr> units;
  for (int i = 0; i < 4; ++i) units.push_back(new FakePicture(6));
  try {
    qvmpeg::InverseTelecineFilter::GuessCodedFrameRate(units, {30000, 1001});
    ADD_FAILURE();
  } catch (const qverror::InvalidStreamParamException& e) {
    EXPECT_EQ(e.GetValue(), "display_fields / coded_fields = 24 / 8");
  }
  EXPECT_THROW(qvmpeg::InverseTelecineFilter::GuessCodedFrameRate({}, {25, 1}),
               qverror::StreamTooShortException);
}

// Pictures numbered through their line offset, from a source of a given display rate.
class NumberedPicture : public FakePicture {
 public:
  NumberedPicture(int fields, int number) : FakePicture(fields), number_(number) {}
  int32_t GetLineOffset() const override { return number_; }

 private:
  int number_;
};

class DisplayRateInfo : public qvvideo::HasFrameRate {
 public:
  explicit DisplayRateInfo(qvvideo::Rational rate) : rate_(rate) {}
  qvvideo::Rational GetFrameRate() const override { return rate_; }

 private:
  qvvideo::Rational rate_;
};

class PictureList : public qvmpeg::PulldownVideoSource {
 public:
  PictureList(const std::vector<int>& fields, qvvideo::Rational rate)
      : info_(new DisplayRateInfo(rate)) {
    for (size_t i = 0; i < fields.size(); ++i)
      units_.push_back(new NumberedPicture(fields[i], static_cast<int>(i)));
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    if (units_.empty()) return;
    out = units_.front();
    units_.pop_front();
  }

 private:
  qvvideo::VideoInfoPtr info_;
  std::deque<qvmpeg::PulldownVideoUnitPtr> units_;
};

// A picture is dropped only when the displayed fields fall more than a frame (two fields)
// behind what the coded rate predicts; an exact match starts the count afresh.
TEST(InverseTelecineFilter, DropsAPictureOnlyWhenTheDisplayLagsByMoreThanAFrame) {
  using qvvideo::Rational;
  struct Case {
    const char* name;
    std::vector<int> fields;
    Rational display, coded;
    std::vector<int> kept;
  } cases[] = {
      // R = 5/4: the lag grows by half a field per picture and passes 2 at every fifth.
      {"two fields at 5/4",
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
       {30000, 1001},
       {24000, 1001},
       {0, 1, 2, 3, 5, 6, 7, 8, 10}},
      {"3:2 cadence",
       {3, 2, 3, 2, 3, 2, 3, 2, 3, 2},
       {30000, 1001},
       {24000, 1001},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // One third field holds the lag back: it reaches 2 only at the sixth picture (kept)
      // and passes it at the seventh.
      {"a late third field",
       {2, 2, 2, 3, 2, 2, 2, 3},
       {30000, 1001},
       {24000, 1001},
       {0, 1, 2, 3, 4, 5, 7}},
      // The lag reaches exactly 2 at the fourth picture (not more): kept; the fifth drops.
      {"lag of exactly a frame", {2, 2, 2, 2, 2}, {30000, 1001}, {24000, 1001}, {0, 1, 2, 3}},
      {"same rate", {2, 2, 2, 2, 2, 2}, {25, 1}, {25, 1}, {0, 1, 2, 3, 4, 5}},
      // Displayed ahead of the coded rate never drops.
      {"display ahead", {3, 3, 3, 3, 3, 3}, {25, 1}, {25, 1}, {0, 1, 2, 3, 4, 5}},
      // R = 2: each two-field picture lags a frame; the second of each pair lags more.
      {"double rate", {2, 2, 2, 2, 2, 2}, {50, 1}, {25, 1}, {0, 2, 4}},
  };
  for (const Case& c : cases) {
    boost::intrusive_ptr<PictureList> source(new PictureList(c.fields, c.display));
    source->SafeActivate();
    auto ivtc = qvmpeg::InverseTelecineFilter::CreateInstance();
    ivtc->Connect(source);
    ivtc->SetCodedFrameRate(c.coded);
    ivtc->SafeActivate();
    std::vector<int> kept;
    while (qvvideo::VideoUnitPtr u = ivtc->NextTypedUnit()) kept.push_back(u->GetLineOffset());
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_FALSE(ivtc->NextTypedUnit()) << c.name;
  }
}

// MPEG audio against ffmpeg's decode: mpeg_audio_decoder_test.cpp.

TEST(MpegAudioDecoder, InactivateStopsADecoderThatIsAhead) {
  const std::string path = tv3test::EnsureMedia(
      "xq_l2_long.mp2", {"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:duration=10", "-c:a",
                         "mp2", "-f", "mp2"});
  boost::intrusive_ptr<estest::BytesSource> src = estest::MakeSource(ReadAll(path), 500);
  auto decoder = qvmpeg::MpegAudioDecoder::CreateInstance(CodecPath());
  decoder->Connect(src);
  decoder->SafeActivate();
  ASSERT_TRUE(decoder->NextTypedUnit());
  decoder->SafeInactivate();
  // The run stopped at the full queue instead of reading the whole file.
  EXPECT_LT(src->pulls, 200);
}

TEST(MpegAudioDecoder, MissingModuleIsRaisedByActivate) {
  auto decoder = qvmpeg::MpegAudioDecoder::CreateInstance("/nonexistent/xqempeg3.dll");
  decoder->Connect(estest::MakeSource({1, 2, 3}, 3));
  EXPECT_THROW(decoder->SafeActivate(), qverror::ModuleNotAvailableException);
}

}  // namespace
