// The decoding element over the real decoder library, on streams made by ffmpeg: every
// picture against ffmpeg's own decode into packed 4:2:2, the stream facets, and damaged input.
#include "qvh264/h264_decoder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>

#include "qvh264/mc_video_source.h"
#include "qvstream/file_reader.h"
#include "qvstream/graph_manager.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

const std::string kLibrary = std::string(TV3_TEST_CODEC_DIR) + "/mch264dec.dll";

std::vector<std::string> X264(const std::string& size, const std::string& rate, int bframes,
                              bool mbaff, const std::string& sar = "1/1") {
  std::vector<std::string> a = {
      "-f",       "lavfi",
      "-i",       "testsrc2=size=" + size + ":rate=" + rate + ":duration=1.2",
      "-vf",      "setsar=" + sar,
      "-threads", "1",
      "-c:v",     "libx264",
      "-preset",  "veryfast",
      "-bf",      std::to_string(bframes),
      "-g",       "12",
      "-pix_fmt", "yuv420p"};
  if (mbaff) a.insert(a.end(), {"-flags", "+ildct+ilme", "-x264opts", "tff=1"});
  a.insert(a.end(), {"-f", "h264"});
  return a;
}

// ffmpeg's decode of every picture, packed as the library packs it.
std::vector<uint8_t> ReferenceFrames(const std::string& path) {
  return tv3test::FfmpegFramesPackedFrom420(path, {});
}

struct Decoded {
  std::vector<std::vector<uint8_t>> frames;
  qvvideo::FrameSize size;
  qvvideo::Rational rate, aspect;
  int32_t mode = -1, profile = -1, level = -1;
};

Decoded DecodeAll(const qvstream::ContinuousBufferSourcePtr& source) {
  Decoded d;
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  qvh264::H264DecoderPtr decoder = qvh264::H264Decoder::CreateInstance(kLibrary);
  decoder->Connect(source);
  graph->Register(source);
  graph->Register(decoder);
  graph->Activate();
  qvvideo::VideoInfoAccess info(decoder->GetVideoInfo());
  d.size = info.GetFrameSize();
  d.rate = info.GetFrameRate();
  d.aspect = info.GetAspectRatio();
  d.mode = info.GetFrameMode();
  d.profile = decoder->GetProfile();
  d.level = decoder->GetLevel();
  while (qvvideo::VideoUnitPtr unit = decoder->NextTypedUnit()) {
    std::vector<uint8_t> frame;
    for (int32_t y = 0; y < unit->GetLineCount(); ++y) {
      const uint8_t* row = unit->GetData() + int64_t(y) * unit->GetStride();
      frame.insert(frame.end(), row, row + 2 * d.size.width);
    }
    d.frames.push_back(std::move(frame));
  }
  EXPECT_FALSE(decoder->NextTypedUnit()) << "pulls after the end stay empty";
  graph->Inactivate();
  return d;
}

// The bytes in units of a transport packet's payload: most pulls of the decoder then find no
// picture waiting, and take the consumer's memory.
qvstream::ContinuousBufferSourcePtr SmallUnits(const std::vector<uint8_t>& bytes) {
  std::deque<boost::intrusive_ptr<tv3test::BytesUnit>> units;
  for (size_t at = 0; at < bytes.size(); at += 184)
    units.push_back(
        new tv3test::BytesUnit(bytes.data() + at, std::min<size_t>(184, bytes.size() - at)));
  using Source = tv3test::ListSource<qvstream::ContinuousBufferSource, tv3test::BytesUnit>;
  return new Source(units);
}

Decoded DecodeFile(const std::string& path) {
  qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
  reader->SetFilename(path);
  return DecodeAll(reader);
}

struct StreamCase {
  const char* name;
  const char* size;
  const char* rate;
  int bframes;
  bool mbaff;
  const char* sar;
  qvvideo::Rational expected_rate;
  int32_t expected_mode;
  qvvideo::Rational expected_aspect;
};

class DecodesLikeFfmpeg : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecodesLikeFfmpeg, EveryPictureInOrder) {
  const StreamCase& c = GetParam();
  const std::string path = tv3test::EnsureMedia(std::string("h264dec_") + c.name + ".h264",
                                                X264(c.size, c.rate, c.bframes, c.mbaff, c.sar));
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> ref = ReferenceFrames(path);
  ASSERT_FALSE(ref.empty());
  const Decoded d = DecodeFile(path);
  const size_t frame_bytes = size_t(d.size.width) * d.size.height * 2;
  ASSERT_GT(frame_bytes, 0u);
  ASSERT_EQ(ref.size() % frame_bytes, 0u);
  ASSERT_EQ(d.frames.size(), ref.size() / frame_bytes);
  for (size_t i = 0; i < d.frames.size(); ++i) {
    const std::vector<uint8_t> want(ref.begin() + std::ptrdiff_t(i * frame_bytes),
                                    ref.begin() + std::ptrdiff_t((i + 1) * frame_bytes));
    ASSERT_TRUE(d.frames[i] == want) << "picture " << i;
  }
  EXPECT_EQ(d.rate, c.expected_rate);
  EXPECT_EQ(d.mode, c.expected_mode);
  EXPECT_EQ(d.aspect, c.expected_aspect);
  EXPECT_EQ(d.profile, 3);  // x264 writes High profile for 4:2:0 8-bit
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecodesLikeFfmpeg,
    ::testing::Values(
        StreamCase{"bframes", "320x240", "25", 2, false, "1/1", {25, 1}, 2, {4, 3}},
        StreamCase{"nobframes", "320x240", "30000/1001", 0, false, "1/1", {30000, 1001}, 2, {4, 3}},
        // The decoder (as ffprobe) reports these x264 frames bottom field first.
        StreamCase{"mbaff", "320x256", "25", 2, true, "1/1", {25, 1}, 1, {5, 4}},
        StreamCase{"pal169", "720x576", "25", 1, false, "16/11", {25, 1}, 2, {16, 9}},
        // Lines are packed sixteen pixels a step: here eight are left over at each line's end.
        StreamCase{"tail", "328x240", "25", 2, false, "1/1", {25, 1}, 2, {4, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pull offered the consumer's memory (lines padded past the picture) hands out the same
// pictures in the same order; those decoded there show that memory, so no copy is needed. The
// bytes come in runs of a packet's size, as from a transport stream.
TEST(H264Decoder, PicturesDecodedIntoTheConsumersMemoryAreThoseOfItsOwn) {
  const std::string path =
      tv3test::EnsureMedia("h264dec_bframes.h264", X264("320x240", "25", 2, false));
  ASSERT_FALSE(path.empty());
  const Decoded own = DecodeFile(path);
  ASSERT_EQ(own.frames.size(), 30u);
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  const qvstream::ContinuousBufferSourcePtr reader = SmallUnits(bytes);
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  qvh264::H264DecoderPtr decoder = qvh264::H264Decoder::CreateInstance(kLibrary);
  decoder->Connect(reader);
  graph->Register(reader);
  graph->Register(decoder);
  graph->Activate();
  auto* hint = dynamic_cast<qvvideo::PictureMemoryHint*>(decoder.get());
  ASSERT_NE(hint, nullptr);
  constexpr int32_t kStride = 320 * 2 + 64;
  size_t in_place = 0, n = 0;
  for (;; ++n) {
    std::vector<uint8_t> memory(size_t(kStride) * 240, 0xEE);
    hint->SetNextPictureMemory(memory.data(), kStride, 320, 240);
    qvvideo::VideoUnitPtr unit = decoder->NextTypedUnit();
    if (!unit) break;
    ASSERT_LT(n, own.frames.size());
    if (unit->GetData() == memory.data()) {
      ++in_place;
      EXPECT_EQ(unit->GetStride(), kStride);
    }
    for (int32_t y = 0; y < 240; ++y) {
      const uint8_t* row = unit->GetData() + int64_t(y) * unit->GetStride();
      ASSERT_TRUE(std::equal(row, row + 640, own.frames[n].begin() + y * 640))
          << "picture " << n << " line " << y;
    }
  }
  graph->Inactivate();
  EXPECT_EQ(n, own.frames.size());
  // Pictures the library gives out two at a time leave the second in memory of its own.
  EXPECT_GE(in_place, n / 4);
}

// Planar 4:2:0 memory for pictures of one size, as a host's samples lend it: a multiple of 128
// bytes a line, 64-byte aligned planes and a readable tail. Counts the tokens still held.
class PlanarStore : public qvvideo::PictureStore {
 public:
  PlanarStore(int32_t width, int32_t height) : width_(width), height_(height) {}
  void* Acquire(int32_t, int32_t, uint8_t**, int32_t*) override { return nullptr; }
  bool Planar420() const override { return true; }
  void* Acquire420(int32_t width, int32_t height, uint8_t* planes[3], int32_t strides[3],
                   int32_t* lines) override {
    if (width != width_ || height != height_) return nullptr;
    const int32_t stride = (width + 127) & ~127, rows = (height + 31) & ~31;
    auto* p = new Picture;
    p->bytes.assign(size_t(stride) * rows * 3 / 2 + size_t(stride) + 64, 0xEE);
    uint8_t* at = p->bytes.data() + (64 - reinterpret_cast<uintptr_t>(p->bytes.data()) % 64) % 64;
    planes[0] = at, planes[1] = at + size_t(stride) * rows;
    planes[2] = planes[1] + size_t(stride / 2) * (rows / 2);
    strides[0] = stride, strides[1] = strides[2] = stride / 2;
    *lines = rows;
    ++acquired, ++p->refs, ++live;
    return p;
  }
  void Retain(void* token) override {
    ++static_cast<Picture*>(token)->refs;
    ++live;
  }
  void Release(void* token) override {
    auto* p = static_cast<Picture*>(token);
    --live;
    if (--p->refs == 0) delete p;
  }
  std::atomic<int> acquired{0}, live{0};

 private:
  struct Picture {
    std::vector<uint8_t> bytes;
    std::atomic<int> refs{0};
  };
  int32_t width_, height_;
};

// Interlaced pictures asked for planar 4:2:0, decoded into a store's memory, into the consumer's
// memory of each pull, or into memory of the decoder's own: the same planes everywhere, each
// picture's chroma lines as the packed decode doubled them, and every stored picture given
// back once the units are gone.
TEST(H264Decoder, PlanarPicturesAreTheSameInEveryMemory) {
  const std::string path =
      tv3test::EnsureMedia("h264dec_mbaff.h264", X264("320x256", "25", 2, true));
  ASSERT_FALSE(path.empty());
  const Decoded packed = DecodeFile(path);
  ASSERT_EQ(packed.frames.size(), 30u);
  constexpr int32_t kW = 320, kH = 256;
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  enum { kOwn, kStore, kHint };
  std::vector<std::vector<uint8_t>> first;
  for (const int memory : {kOwn, kStore, kHint}) {
    SCOPED_TRACE(memory);
    auto store = std::make_shared<PlanarStore>(kW, kH);
    const qvstream::ContinuousBufferSourcePtr reader = SmallUnits(bytes);
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    qvh264::H264DecoderPtr decoder = qvh264::H264Decoder::CreateInstance(kLibrary);
    decoder->SetPlanar420Output();
    if (memory == kStore) decoder->SetPictureStore(store);
    decoder->Connect(reader);
    graph->Register(reader);
    graph->Register(decoder);
    graph->Activate();
    EXPECT_TRUE(decoder->DecodesEightBit420());
    auto* hint = dynamic_cast<qvvideo::PictureMemoryHint*>(decoder.get());
    ASSERT_NE(hint, nullptr);
    const int32_t stride = 384, rows = 256;
    size_t n = 0, in_place = 0;
    for (;; ++n) {
      std::vector<uint8_t> lent(size_t(stride) * rows * 3 / 2 + 64, 0xEE);
      if (memory == kHint) hint->SetNextPictureMemory(lent.data(), stride, kW, kH);
      qvvideo::VideoUnitPtr unit = decoder->NextTypedUnit();
      if (!unit) break;
      ASSERT_LT(n, packed.frames.size());
      EXPECT_EQ(unit->GetLayout(), qvvideo::VideoUnit::kPlanar420);
      const auto* stored = dynamic_cast<const qvvideo::StoredPicture*>(unit.get());
      ASSERT_NE(stored, nullptr);
      if (memory == kStore) {
        EXPECT_EQ(stored->GetStore(), store.get());
        EXPECT_NE(stored->GetStoreToken(), nullptr);
      }
      in_place += unit->GetData() == lent.data();
      const int32_t s = unit->GetStride();
      const uint8_t* y = unit->GetData();
      const uint8_t* u = y + size_t(s) * ((unit->GetLineCount() + 31) & ~31);
      const uint8_t* v = u + size_t(s / 2) * (((unit->GetLineCount() + 31) & ~31) / 2);
      std::vector<uint8_t> planes;
      for (int32_t r = 0; r < kH; ++r) {
        planes.insert(planes.end(), y + size_t(r) * s, y + size_t(r) * s + kW);
        // Line r took chroma line ((r >> 2) << 1) | (r & 1) of the picture: its own field's.
        const int32_t c = ((r >> 2) << 1) | (r & 1);
        for (int32_t x = 0; x < kW; x += 2) {
          const uint8_t* o = &packed.frames[n][(size_t(r) * kW + x) * 2];
          ASSERT_EQ(y[size_t(r) * s + x], o[0]) << n << " " << r << " " << x;
          ASSERT_EQ(u[size_t(c) * (s / 2) + x / 2], o[1]) << n << " " << r << " " << x;
          ASSERT_EQ(v[size_t(c) * (s / 2) + x / 2], o[3]) << n << " " << r << " " << x;
        }
      }
      if (memory == kOwn) {
        first.push_back(planes);
      } else {
        ASSERT_EQ(planes, first[n]) << "picture " << n;
      }
    }
    graph->Inactivate();
    EXPECT_EQ(n, packed.frames.size());
    if (memory == kStore) {
      EXPECT_GE(store->acquired, int(n));
    }
    if (memory == kHint) {
      EXPECT_GE(in_place, n / 4);
    }
    decoder.reset();
    graph.reset();
    EXPECT_EQ(store->live, 0);
  }
}

// The first run of bytes is shorter than a start code and the rest comes in small units: the
// pictures are the same as from the whole file.
TEST(H264Decoder, ShortFirstRunIsKeptForTheNext) {
  const std::string path =
      tv3test::EnsureMedia("h264dec_bframes.h264", X264("320x240", "25", 2, false));
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  std::deque<boost::intrusive_ptr<tv3test::BytesUnit>> units;
  units.push_back(new tv3test::BytesUnit(bytes.data(), 3));
  for (size_t at = 3; at < bytes.size(); at += 1000)
    units.push_back(
        new tv3test::BytesUnit(bytes.data() + at, std::min<size_t>(1000, bytes.size() - at)));
  using Source = tv3test::ListSource<qvstream::ContinuousBufferSource, tv3test::BytesUnit>;
  const Decoded pieces = DecodeAll(new Source(units));
  const Decoded whole = DecodeFile(path);
  ASSERT_EQ(pieces.frames.size(), whole.frames.size());
  EXPECT_TRUE(pieces.frames == whole.frames);
}

TEST(H264Decoder, DisplayAspectFromSampleAspect) {
  struct Case {
    int32_t w, h, n, d;
    qvvideo::Rational want;
  };
  const Case cases[] = {
      {720, 576, 16, 11, {16, 9}}, {720, 576, 12, 11, {4, 3}}, {704, 480, 10, 11, {4, 3}},
      {352, 288, 10, 11, {16, 9}}, {1000, 1000, 1, 1, {1, 1}}, {1440, 1080, 4, 3, {16, 9}},
      {1920, 1080, 1, 1, {16, 9}}, {640, 360, 0, 1, {0, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvh264::detail::DisplayAspectFromSar(c.w, c.h, c.n, c.d), c.want)
        << c.w << "x" << c.h << " " << c.n << ":" << c.d;
  EXPECT_THROW(qvh264::detail::DisplayAspectFromSar(100, 100, 1, 0), boost::bad_rational);
  for (int idc : {0, 17, 254})
    EXPECT_EQ(qvh264::detail::SampleAspectFromIdc(idc, 9, 9), qvvideo::Rational(1, 1)) << idc;
  EXPECT_EQ(qvh264::detail::SampleAspectFromIdc(14, 0, 0), qvvideo::Rational(4, 3));
  EXPECT_EQ(qvh264::detail::SampleAspectFromIdc(16, 0, 0), qvvideo::Rational(2, 1));
  EXPECT_EQ(qvh264::detail::SampleAspectFromIdc(255, 64, 45), qvvideo::Rational(64, 45));
  EXPECT_EQ(qvh264::detail::SampleAspectFromIdc(3, 0, 0), qvvideo::Rational(10, 11));
}

TEST(H264Decoder, FrameTargetLayouts) {
  using qvh264::MakeFourCC;
  std::vector<uint8_t> buffer(642 * 480 * 4);
  qvh264::FrameTarget t{};
  qvh264::detail::mc_video_source::DescribeFrame(&t, buffer.data(), 1920, 1080,
                                                 MakeFourCC('Y', 'U', 'Y', 'V'), false);
  EXPECT_EQ(t.planes[0], buffer.data());
  EXPECT_EQ(t.strides[0], 3840);
  EXPECT_EQ(t.planes[1], nullptr);
  t = {};
  qvh264::detail::mc_video_source::DescribeFrame(&t, buffer.data(), 642, 480,
                                                 MakeFourCC('B', 'G', 'R', '3'), false);
  EXPECT_EQ(t.strides[0], -1928);
  EXPECT_EQ(t.planes[0], buffer.data() + 479 * 1928);
  t = {};
  qvh264::detail::mc_video_source::DescribeFrame(&t, buffer.data(), 64, 32,
                                                 MakeFourCC('I', '4', '2', '0'), false);
  EXPECT_EQ(t.planes[1], buffer.data() + 64 * 32);
  EXPECT_EQ(t.planes[2], buffer.data() + 64 * 32 + 32 * 16);
  EXPECT_EQ(t.strides[1], 32);
}

size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A decoder's threads are joined as it closes, but the kernel may list one a little longer:
// the count is taken once it is no more than `settled` and has stayed put for a while.
size_t SettledThreadsOfProcess(size_t settled) {
  size_t n = ThreadsOfProcess();
  for (int i = 0, same = 0; i < 500 && (n > settled || same < 5); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = ThreadsOfProcess();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

// The library decodes on as many frame threads as the processors the process may use: on one
// and on four the pictures come out the same, in the same order. A decoder for the first
// pictures only (an analysis) starts no frame thread on four either, with the same pictures
// and facets.
TEST(H264Decoder, FrameThreadsFollowTheAffinityAndKeepEveryPicture) {
  const std::string path =
      tv3test::EnsureMedia("h264dec_mbaff.h264", X264("320x256", "25", 2, true));
  ASSERT_FALSE(path.empty());
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  if (cpus.size() < 4) GTEST_SKIP() << "fewer than four processors";
  const size_t settled = SettledThreadsOfProcess(SIZE_MAX);
  struct Run {
    std::vector<std::vector<uint8_t>> frames;
    size_t threads = 0;
    int32_t mode = -1;
  };
  auto run_on = [&](size_t count, bool first_pictures_only) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
    EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    Run r;
    const size_t before = SettledThreadsOfProcess(settled);
    qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
    reader->SetFilename(path);
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    qvh264::H264DecoderPtr decoder = qvh264::H264Decoder::CreateInstance(kLibrary);
    if (first_pictures_only) decoder->SetFirstPicturesOnly();
    decoder->Connect(reader);
    graph->Register(reader);
    graph->Register(decoder);
    graph->Activate();
    r.threads = ThreadsOfProcess() - before;
    r.mode = qvvideo::VideoInfoAccess(decoder->GetVideoInfo()).GetFrameMode();
    while (qvvideo::VideoUnitPtr unit = decoder->NextTypedUnit())
      r.frames.emplace_back(unit->GetData(),
                            unit->GetData() + int64_t(unit->GetLineCount()) * unit->GetStride());
    graph->Inactivate();
    return r;
  };
  const Run one = run_on(1, false);
  const Run four = run_on(4, false);
  const Run analysis = run_on(4, true);
  sched_setaffinity(0, sizeof all, &all);
  ASSERT_EQ(one.frames.size(), 30u);
  EXPECT_TRUE(one.frames == four.frames);
  EXPECT_GE(four.threads, one.threads + 3);
  EXPECT_TRUE(analysis.frames == four.frames);
  EXPECT_EQ(analysis.threads, one.threads);
  EXPECT_EQ(analysis.mode, four.mode);
  EXPECT_EQ(analysis.mode, 1);
}

// Bad input ends with the element's words, never a hang or a crash.
TEST(H264Decoder, DamagedInputFailsWithItsText) {
  const std::string path =
      tv3test::EnsureMedia("h264dec_bframes.h264", X264("320x240", "25", 2, false));
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  ASSERT_GT(bytes.size(), 2000u);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  std::vector<uint8_t> garbage = {0, 0, 0, 1};
  for (int i = 0; i < 4000; ++i) garbage.push_back(uint8_t(i * 37 + 11));
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 40);  // parameter sets only
  std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + 1200);
  for (int i = 0; i < 20000; ++i) damaged.push_back(uint8_t(i * 131 + 7));
  const Case cases[] = {
      {"no stream at all", garbage, "error decoding start of h264 stream"},
      {"cut before the first picture", cut, "error decoding start of h264 stream"},
      {"slices replaced by noise", damaged, "error decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      DecodeAll(new tv3test::BytesSource(c.bytes, 4096));
      ADD_FAILURE() << "decoded without an error";
    } catch (const qvh264::H264DecodeException& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(H264Decoder, MissingLibraryIsReported) {
  try {
    qvh264::H264Decoder::CreateInstance(std::string(TV3_TEST_CODEC_DIR) + "/nothing.dll");
    FAIL();
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_NE(std::string(e.what()).find("h264 encoder dll not found"), std::string::npos);
  }
}

}  // namespace
