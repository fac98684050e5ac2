// DV and Yx frames as the grid's source. The frames stay compressed until a segment is encoded:
// in this process they are decoded as the encoder reads them, and a worker gets them as they
// are and decodes them itself. Both give the same stream; a Yx source (lossless here) gives the
// stream of the same pictures uncompressed; DV pictures match ffmpeg's decode of the DV file;
// and each segment is reported started and finished with its processor and frame count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid_test_util.h"
#include "qvcodec/xqewyec_abi.h"
#include "qvcodec/yx_video.h"
#include "qvdv/dv_parser.h"
#include "qverror/exceptions.h"
#include "qvgridenc/decompressors.h"
#include "qvgridenc/exceptions.h"
#include "qvgridenc/outproc.h"
#include "qvgridenc/segment_listener.h"
#include "qvipc/outproc_protocol.h"
#include "tv3test/stream_doubles.h"

namespace {

using qvgridenc::detail::kLocalProcessor;
using qvgridenc::detail::kOutprocProcessor;

constexpr int kFrames = 30;
// Shorter than the clip, so an encode has to join several segments.
constexpr int kSegment = 10;
constexpr qvvideo::FrameSize kSize{720, 480};
const qvvideo::Rational kRate(30000, 1001);

// One second of NTSC DV with a cut, so segments differ.
std::string DvClip() {
  // Fifteen frames of one pattern followed by fifteen of another, which puts the cut at frame 15,
  // away from a multiple of kSegment.
  return tv3test::EnsureMedia(
      "grid_dv_720x480_30.dv",
      {"-threads", "1", "-f", "lavfi", "-i",
       "testsrc2=size=720x480:rate=30000/1001,trim=end_frame=15[a];"
       "smptebars=size=720x480:rate=30000/1001,trim=end_frame=15[b];[a][b]concat=n=2[out0]",
       "-frames:v", "30", "-c:v", "dvvideo", "-pix_fmt", "yuv411p", "-an", "-f", "dv"});
}

const std::vector<uint8_t>& RawClip() {
  // The lambda runs once, on the first call, and later calls return the same bytes. Tests hand the
  // address of this vector to RawSource, so it has to outlive them. It is empty when the clip
  // could not be made, which the tests check first. Otherwise a frame is 720 * 2 * 480 = 691200
  // bytes.
  static const std::vector<uint8_t> bytes = [] {
    const std::string path = tv3test::EnsureMedia(
        "grid_yx_720x480_30.yuv",
        {"-threads", "1", "-f", "lavfi", "-i",
         "testsrc2=size=720x480:rate=30000/1001,trim=end_frame=15[a];"
         "smptebars=size=720x480:rate=30000/1001,trim=end_frame=15[b];[a][b]concat=n=2[out0]",
         "-frames:v", "30", "-pix_fmt", "yuyv422", "-f", "rawvideo"});
    return path.empty() ? std::vector<uint8_t>() : tv3test::ReadFile(path);
  }();
  return bytes;
}

// Yx frames and what they decode to.
class YxInfo : public qvvideo::HasFrameSize, public qvvideo::HasFrameRate {
 public:
  YxInfo(qvvideo::FrameSize size, qvvideo::Rational rate) : size_(size), rate_(rate) {}
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::Rational rate_;
};

class YxFrame : public qvcodec::YxVideoUnit {
 public:
  YxFrame(std::vector<uint8_t> bytes, qvvideo::VideoInfoPtr info)
      : bytes_(std::move(bytes)), info_(std::move(info)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return uint32_t(bytes_.size()); }
  // Each frame carries its own description, so a frame can declare another size than its source
  // does.
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  std::vector<uint8_t> bytes_;
  qvvideo::VideoInfoPtr info_;
};

class YxSource : public qvcodec::YxVideoSource {
 public:
  YxSource(const std::vector<uint8_t>& raw, qvvideo::FrameSize size)
      : info_(new YxInfo(size, kRate)) {
    const size_t frame = size_t(size.width) * 2 * size.height;
    // All frames are compressed up front, and a tail shorter than one frame is dropped. An empty
    // input gives a source that has a description but no frames.
    for (size_t at = 0; at + frame <= raw.size(); at += frame)
      frames_.push_back(qvcodec::EncodeYxTestFrame(raw.data() + at, uint32_t(size.width),
                                                   uint32_t(size.height), size_t(size.width) * 2));
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Rewinding here lets one source be encoded twice, as the comparison with the uncompressed
  // stream does.
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // A unit left null tells the reader that the source has ended; that happens once next_ has
    // passed the last frame.
    unit.reset();
    // The default of -1 converts to the largest size_t, which next_ does not reach, so neither
    // special frame appears unless a test asks for it. The odd frame takes the place of the real
    // one at that index, so the frame count stays the same. GetInfo of the source goes on
    // reporting the full size.
    if (next_ == size_t(odd_frame)) {
      // A frame of a smaller picture, honestly described.
      std::vector<uint8_t> small(704 * 2 * 480, 0x80);
      unit = new YxFrame(qvcodec::EncodeYxTestFrame(small.data(), 704, 480, 704 * 2),
                         new YxInfo({704, 480}, kRate));
      ++next_;
      return;
    }
    if (next_ == size_t(false_frame) && next_ < frames_.size()) {
      // A frame that is not a Yx frame though it claims to be one of the source's: only its
      // decoding, as the encode reads it, tells.
      std::vector<uint8_t> foreign = frames_[next_++];
      foreign[0] = 'X';
      unit = new YxFrame(foreign, info_);
      return;
    }
    if (next_ < frames_.size()) unit = new YxFrame(frames_[next_++], info_);
  }
  int odd_frame = -1;
  int false_frame = -1;

 private:
  qvvideo::VideoInfoPtr info_;
  std::vector<std::vector<uint8_t>> frames_;
  size_t next_ = 0;
};

// Records every call, per segment, in order.
class Recorder : public qvgridenc::SegmentListener {
 public:
  struct Segment {
    std::vector<std::string> calls;
    std::string processor;
    // Stays at -1 until the segment finishes, so a segment that never finishes fails the check for
    // a positive count.
    int32_t units = -1;
  };
  // The send and result calls go into the same list as the start and finish. The listener test
  // expects exactly "started", "finished", so one of these calls arriving there would fail it.
  void OnSourceSendStarted(const std::string&, int32_t s) override { Add(s, "send started"); }
  void OnSourceSendFinished(const std::string&, int32_t s, int64_t, int32_t, int32_t) override {
    Add(s, "send finished");
  }
  void OnResultStarted(const std::string&, int32_t s) override { Add(s, "result started"); }
  void OnResultFinished(const std::string&, int32_t s, int64_t, int32_t) override {
    Add(s, "result finished");
  }
  void OnSegmentStarted(const std::string& processor, int32_t s) override {
    std::lock_guard lock(mutex_);
    segments_[s].calls.push_back("started");
    segments_[s].processor = processor;
  }
  void OnSegmentFinished(const std::string& processor, int32_t s, int32_t units) override {
    std::lock_guard lock(mutex_);
    segments_[s].calls.push_back("finished");
    // A change of processor between start and finish adds an extra entry, which breaks the
    // comparison of the call list without a check of its own.
    if (segments_[s].processor != processor) segments_[s].calls.push_back("by another processor");
    segments_[s].units = units;
  }
  std::map<int32_t, Segment> Segments() {
    // Returns a copy made under the lock, so the caller can walk it while callbacks could still
    // add to the original.
    std::lock_guard lock(mutex_);
    return segments_;
  }

 private:
  void Add(int32_t s, const char* what) {
    std::lock_guard lock(mutex_);
    segments_[s].calls.push_back(what);
  }
  std::mutex mutex_;
  std::map<int32_t, Segment> segments_;
};

// Locations reads this on every Encode. A test that sets it has to clear it again, or the later DV
// tests in the same process would run without the module.
bool g_without_dv_module = false;

qvgridenc::DllLocationPtr Locations() {
  // The paths are told apart by position, so their order in the array must not change.
  std::string paths[5] = {TV3_XQEMPEG_PATH, g_without_dv_module ? "" : TV3_XQEDVH_PATH,
                          TV3_XQEWYEC_PATH, "", TV3_OUTPROC_PATH};
  return qvgridenc::DllLocation::CreateInstance(paths, 5);
}

boost::intrusive_ptr<venctest::Param> DvdParam(int frame_mode) {
  boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
  // The DV tests pass 1, the mode that FrameModeOf reports for an NTSC DV source; raw and Yx
  // sources use Encode's default of 2.
  p->frame_mode = frame_mode;
  p->mode_flags = 0x10 | 0x08;  // closed GOPs, no scene detection
  return p;
}

struct Encoded {
  std::vector<uint8_t> stream;
  int pictures = 0;
};

// The whole source through a grid of `count` processors of the kind.
Encoded Encode(const qvstream::MediaSourcePtr& source, int32_t kind, int count,
               const qvgridenc::SegmentListenerPtr& listener = nullptr, int frame_mode = 2) {
  // Locations, parameters, segment length and listener are all set before PrepareActivation, which
  // returns the controller that lists the processors. Processors are started next, and only then
  // is the source connected and the grid activated.
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->SetDllLocation(Locations());
  grid->SetParam(DvdParam(frame_mode));
  grid->SetFixedSegmentLength(kSegment);
  grid->SetSegmentListener(listener);
  qvgridenc::EncoderCtrlPtr ctrl = grid->PrepareActivation();
  std::vector<qvgridenc::EncoderInfoPtr> list;
  ctrl->GetEncoderList(list);
  // Starts the first `count` entries of the wanted kind and leaves the rest alone. If the list
  // holds fewer, fewer are started and nothing is reported here.
  for (const auto& info : list)
    if (count > 0 && info->kind == kind) {
      ctrl->StartEncoder(info);
      --count;
    }
  source->SafeActivate();
  grid->Connect(source);
  grid->SafeActivate();
  Encoded run;
  // The encode is pulled through here, and the number of pictures is stored on the way. An
  // exception from the grid goes straight to the caller, which is how the failure tests see it.
  run.stream = gridtest::Drain(*grid, &run.pictures);
  grid->SafeInactivate();
  source->SafeInactivate();
  return run;
}

// A DV parser over the clip's bytes; the byte source is activated with it.
struct DvInput {
  qvstream::ContinuousBufferSourcePtr bytes;
  qvdv::DvParserPtr parser;
  DvInput() : bytes(new tv3test::BytesSource(tv3test::ReadFile(DvClip()), 50000)) {
    parser = qvdv::DvParser::CreateInstance(TV3_XQEDVH_PATH);
    parser->SetSource(bytes);
    // Only the byte source is activated here. The parser is left to Encode, or to the test itself
    // when it reads units directly.
    bytes->SafeActivate();
  }
  ~DvInput() { bytes->SafeInactivate(); }
};

// Luma of every frame ffmpeg decodes from a file, as the coded levels (no range change).
std::vector<std::vector<uint8_t>> Luma(const std::string& path) {
  // Collects ffmpeg's standard output in memory. In yuyv422 the luma samples are the even bytes,
  // so pixel i of a frame lies at 2 * i. The frame size is fixed at kSize: 345600 luma samples out
  // of 691200 bytes.
  std::string raw;
  tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", path, "-f", "rawvideo",
                "-pix_fmt", "yuyv422", "-"},
               &raw);
  std::vector<std::vector<uint8_t>> frames;
  const size_t n = size_t(kSize.width) * kSize.height;
  for (size_t at = 0; at + 2 * n <= raw.size(); at += 2 * n) {
    std::vector<uint8_t> luma(n);
    // The cast brings back levels of 128 and above where char is signed.
    for (size_t i = 0; i < n; ++i) luma[i] = uint8_t(raw[at + 2 * i]);
    frames.push_back(std::move(luma));
  }
  return frames;
}

// The steps let a packed picture, with luma in every second byte, be compared with a plain luma
// plane. Identical input gives 99, which avoids dividing by zero. A difference of one level
// everywhere gives a mean square error of 1, or about 48.1 dB.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n, size_t step_a = 1, size_t step_b = 1) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i * step_a]) - double(b[i * step_b]);
    sum += d * d;
  }
  const double mse = sum / double(n);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(GridDvSource, WorkersAndSlotsGiveOneStreamOfEveryFrame) {
  ASSERT_FALSE(DvClip().empty());
  Encoded local, workers;
  // The stream keeps DV's bottom field first, so the pictures are compared unchanged.
  {
    // Each encode gets its own DvInput, so both read the clip from its first byte.
    DvInput in;
    local = Encode(in.parser, kLocalProcessor, 2, nullptr, 1);
  }
  {
    DvInput in;
    workers = Encode(in.parser, kOutprocProcessor, 2, nullptr, 1);
  }
  EXPECT_EQ(local.pictures, kFrames);
  EXPECT_EQ(workers.pictures, kFrames);
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole streams.
  EXPECT_TRUE(local.stream == workers.stream)
      << local.stream.size() << " and " << workers.stream.size();
  const gridtest::StreamReading r = gridtest::Read(workers.stream, 30);
  // One end code in the whole stream shows that the segments were joined into a single sequence
  // and not closed one by one.
  EXPECT_EQ(r.end_codes.size(), 1u);

  // Every frame against ffmpeg's own decode of the DV file.
  tv3test::TempDir dir;
  const std::string out = dir.File("dv.m2v");
  ASSERT_TRUE(tv3test::WriteFile(out, workers.stream.data(), workers.stream.size()));
  // The encoded stream goes to a file so that ffmpeg decodes both sides in the same way. The
  // encode is lossy, hence the modest limit below: 30 dB allows a mean square error of about 65,
  // or some 8 levels per sample.
  const auto ours = Luma(out), theirs = Luma(DvClip());
  ASSERT_EQ(ours.size(), size_t(kFrames));
  ASSERT_EQ(theirs.size(), size_t(kFrames));
  for (int f = 0; f < kFrames; ++f)
    EXPECT_GT(Psnr(ours[f].data(), theirs[f].data(), ours[f].size()), 30.0) << "frame " << f;
}

TEST(GridDvSource, WithoutTheDvModuleTheEncodeFailsAndSaysWhy) {
  ASSERT_FALSE(DvClip().empty());
  g_without_dv_module = true;
  {
    DvInput in;
    try {
      Encode(in.parser, kLocalProcessor, 2, nullptr, 1);
      // ADD_FAILURE lets the test go on, whereas FAIL would return at once and leave
      // g_without_dv_module set for the tests that follow.
      ADD_FAILURE() << "encoded DV without its module";
    } catch (const qvgridenc::ProcessorException& e) {
      EXPECT_NE(std::string(e.what()).find("failed to load DV Dll"), std::string::npos) << e.what();
    }
  }
  {
    DvInput in;
    // Here the module is missed in the worker, and the grid sees this as the worker's end, so only
    // the exception type is checked and not the reason.
    EXPECT_THROW(Encode(in.parser, kOutprocProcessor, 2, nullptr, 1),
                 qvgridenc::OutprocTerminatedException);
  }
  g_without_dv_module = false;
}

TEST(GridYxSource, GivesTheStreamOfTheSamePicturesUncompressed) {
  ASSERT_EQ(RawClip().size(), size_t(kFrames) * 720 * 2 * 480);
  qvvideo::VideoSourcePtr raw(new gridtest::RawSource(&RawClip(), kSize, kRate, 2));
  // The reference run. Yx is lossless here, so the encoder must receive the same samples from
  // either source, and the streams have to match byte for byte.
  const Encoded uncompressed = Encode(raw, kLocalProcessor, 2);
  qvstream::MediaSourcePtr yx(new YxSource(RawClip(), kSize));
  const Encoded local = Encode(yx, kLocalProcessor, 2);
  const Encoded workers = Encode(yx, kOutprocProcessor, 2);
  EXPECT_EQ(uncompressed.pictures, kFrames);
  EXPECT_EQ(local.pictures, kFrames);
  EXPECT_EQ(workers.pictures, kFrames);
  EXPECT_TRUE(local.stream == uncompressed.stream);
  EXPECT_TRUE(workers.stream == uncompressed.stream);
}

TEST(GridYxSource, AFrameOfAnotherSizeFailsTheEncode) {
  ASSERT_FALSE(RawClip().empty());
  // Frame 5 lies within the first kSegment frames and frame 13 within the second, so the mismatch
  // is met both early and after other frames have gone through.
  for (int odd : {5, 13}) {
    boost::intrusive_ptr<YxSource> local(new YxSource(RawClip(), kSize));
    local->odd_frame = odd;
    // The same bad frame shows up as a ProcessorException in this process and as an
    // OutprocTerminatedException when a worker meets it.
    EXPECT_THROW(Encode(local, kLocalProcessor, 2), qvgridenc::ProcessorException) << odd;
    boost::intrusive_ptr<YxSource> workers(new YxSource(RawClip(), kSize));
    workers->odd_frame = odd;
    EXPECT_THROW(Encode(workers, kOutprocProcessor, 2), qvgridenc::OutprocTerminatedException)
        << odd;
  }
}

// The worker encodes while the frames are handed to it: a frame that fails as it is encoded
// fails the encode, at the first segment's start or later, without a wait.
TEST(GridYxSource, AFrameThatFailsToDecodeFailsTheEncode) {
  ASSERT_FALSE(RawClip().empty());
  for (int bad : {0, 13}) {
    boost::intrusive_ptr<YxSource> local(new YxSource(RawClip(), kSize));
    local->false_frame = bad;
    EXPECT_THROW(Encode(local, kLocalProcessor, 2), qvgridenc::ProcessorException) << bad;
    boost::intrusive_ptr<YxSource> workers(new YxSource(RawClip(), kSize));
    workers->false_frame = bad;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Encode(workers, kOutprocProcessor, 2), qvgridenc::OutprocTerminatedException)
        << bad;
    // Rejects a failure that is only noticed after some long timeout has run out; a steady clock
    // keeps changes of the system time out of the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(GridSegmentListener, EachSegmentStartsAndFinishesOnceWithItsFrames) {
  ASSERT_FALSE(RawClip().empty());
  struct Case {
    const char* name;
    int32_t kind;
    const char* processor_prefix;
  };
  for (const Case& c :
       {Case{"slots", kLocalProcessor, "Local"}, Case{"workers", kOutprocProcessor, "Outproc"}}) {
    SCOPED_TRACE(c.name);
    qvvideo::VideoSourcePtr raw(new gridtest::RawSource(&RawClip(), kSize, kRate, 2));
    auto recorder = boost::shared_ptr<Recorder>(new Recorder);
    EXPECT_EQ(Encode(raw, c.kind, 2, recorder).pictures, kFrames);
    const auto segments = recorder->Segments();
    EXPECT_GE(segments.size(), 2u);
    // The map is sorted by segment number, so counting up alongside it proves that the numbers run
    // 0, 1, 2 and so on without a gap. The unit counts must add up to 30, which shows that no
    // frame was lost or reported twice.
    int32_t expected = 0, frames = 0;
    for (const auto& [number, s] : segments) {
      EXPECT_EQ(number, expected++);
      EXPECT_EQ(s.calls, (std::vector<std::string>{"started", "finished"})) << "segment " << number;
      EXPECT_GT(s.units, 0) << "segment " << number;
      frames += s.units;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "Local-2" gives 0 for "Local", and another name gives npos.
      EXPECT_EQ(s.processor.rfind(c.processor_prefix, 0), 0u) << s.processor;
    }
    EXPECT_EQ(frames, kFrames);
  }
}

// ---- the decompressors and their units on single frames ----

std::vector<uint8_t> FirstDvFrame() {
  const std::vector<uint8_t> all = tv3test::ReadFile(DvClip());
  // An NTSC DV frame is 120000 bytes. A shorter or empty file gives what there is, and the callers
  // assert the size before they use it.
  return std::vector<uint8_t>(all.begin(), all.begin() + std::min<size_t>(all.size(), 120000));
}

class Frame : public qvstream::ContinuousBufferUnit {
 public:
  explicit Frame(std::vector<uint8_t> b) : b_(std::move(b)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b_.data()); }
  uint32_t GetSize() const override { return uint32_t(b_.size()); }

 private:
  std::vector<uint8_t> b_;
};

TEST(DvCompressedVideoUnit, DecodesAsReadWithABlackLineBelow) {
  const std::vector<uint8_t> dv = FirstDvFrame();
  ASSERT_EQ(dv.size(), 120000u);
  auto decompressor =
      boost::make_shared<qvgridenc::detail::DvDecompressor>(std::string(TV3_XQEDVH_PATH));
  qvgridenc::detail::DvCompressedVideoUnit unit(new Frame(dv), kSize, kRate, decompressor);
  // One line more than the picture's 480; the checks below show that this last line is black.
  EXPECT_EQ(unit.GetLineCount(), 481);
  EXPECT_EQ(unit.GetLineOffset(), 0);
  EXPECT_EQ(unit.GetStride(), 1440);
  EXPECT_EQ(unit.GetRegion(), (qvvideo::Region{{3, 1, 2, 0}}));
  // The extra line starts right after the picture, at byte 480 * 1440 = 691200. Each byte pair in
  // it is luma 16 and chroma 128, which is black in video range.
  const uint8_t* black = unit.GetData() + 480 * 1440;
  for (int x = 0; x < 1440; x += 2) {
    ASSERT_EQ(black[x], 16) << x;
    ASSERT_EQ(black[x + 1], 128) << x;
  }
  // The picture is ffmpeg's own decode of the frame, near enough.
  const std::vector<std::vector<uint8_t>> theirs = Luma(DvClip());
  ASSERT_FALSE(theirs.empty());
  // The unit is packed, so its luma is read with step 2 against ffmpeg's plane with step 1. No
  // lossy encode lies between the two decodes, so the limit is much tighter than for the stream:
  // 50 dB allows a mean square error of about 0.65.
  EXPECT_GT(Psnr(unit.GetData(), theirs[0].data(), theirs[0].size(), 2, 1), 50.0);
}

TEST(DvCompressedVideoUnit, RefusesAFrameOfAnotherSizeAndAMissingModule) {
  const std::vector<uint8_t> dv = FirstDvFrame();
  ASSERT_EQ(dv.size(), 120000u);
  auto decompressor =
      boost::make_shared<qvgridenc::detail::DvDecompressor>(std::string(TV3_XQEDVH_PATH));
  // The data is an NTSC frame but the unit is told 720x576. Construction accepts this, and the
  // mismatch is raised when GetData decodes.
  qvgridenc::detail::DvCompressedVideoUnit pal(new Frame(dv), {720, 576}, {25, 1}, decompressor);
  EXPECT_THROW(pal.GetData(), qverror::InvalidStreamException);
  std::vector<uint8_t> cut(dv.begin(), dv.begin() + 60000);
  qvgridenc::detail::DvCompressedVideoUnit short_frame(new Frame(cut), kSize, kRate, decompressor);
  EXPECT_THROW(short_frame.GetData(), qverror::InvalidStreamException);

  // Made without complaint; the module is missed on the first decode, and named.
  const std::string missing = "/nonexistent/xqedvh.dll";
  auto none = boost::make_shared<qvgridenc::detail::DvDecompressor>(missing);
  qvgridenc::detail::DvCompressedVideoUnit unit(new Frame(dv), kSize, kRate, none);
  try {
    unit.GetData();
    ADD_FAILURE() << "decoded without its module";
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_NE(std::string(e.what()).find("failed to load DV Dll: " + missing), std::string::npos)
        << e.what();
  }
}

TEST(DvDecompressor, FormatSeventeenWithAllIdsOneIsTwo) {
  struct Case {
    uint32_t format;
    uint8_t ids[4];
    uint32_t expected;
  };
  // Only 17 with all four ids equal to 1 is changed, and the bits above the format number are
  // kept: 0x1D1 becomes 0x1C2. The id 0xF9 counts as 1 because 0xF9 & 7 is 1. A single id of 0 is
  // enough to leave 17 as it is, and other formats pass through whatever their ids are.
  const Case cases[] = {
      {17, {1, 1, 1, 1}, 2},    {0x1C0 | 17, {1, 1, 1, 1}, 0x1C0 | 2},
      {17, {0xF9, 1, 1, 1}, 2},  // only the low three bits count
      {17, {1, 1, 0, 1}, 17},   {17, {0, 0, 0, 0}, 17},
      {18, {1, 1, 1, 1}, 18},   {50, {1, 1, 1, 1}, 50},
  };
  for (const Case& c : cases) {
    // The four ids sit in bytes 4 to 7, after a four-byte start that is the same in every case.
    uint8_t frame[8] = {0x1F, 0x07, 0x00, 0x3F, c.ids[0], c.ids[1], c.ids[2], c.ids[3]};
    EXPECT_EQ(qvgridenc::detail::AdjustDvFormat(c.format, frame, sizeof frame), c.expected)
        << c.format;
  }
}

TEST(YxCompressedVideoUnit, DecodesExactlyAndTellsTheRegionByWidth) {
  struct Case {
    qvvideo::FrameSize size;
    qvvideo::Region region;
  };
  // Widths 720 and 722 give different regions although they are only two pixels apart, which pins
  // the switch to just above 720. The small heights keep the other two pictures short.
  for (const Case& c : {Case{{720, 480}, {{3, 1, 2, 0}}}, Case{{1920, 16}, {{4, 1, 2, 0}}},
                        Case{{722, 4}, {{4, 1, 2, 0}}}}) {
    std::vector<uint8_t> picture(size_t(c.size.width) * 2 * c.size.height);
    // The values vary along a line and from line to line, so shifted or swapped data is unlikely
    // to compare equal. Byte 1440, for instance, is 775 ^ 1 = 774, stored as 6.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t((i * 7 / 13) ^ (i / 1440));
    auto decompressor =
        boost::make_shared<qvgridenc::detail::YxDecompressor>(std::string(TV3_XQEWYEC_PATH));
    const qvvideo::VideoInfoPtr info(new YxInfo(c.size, kRate));
    qvgridenc::detail::YxCompressedVideoUnit unit(
        new Frame(qvcodec::EncodeYxTestFrame(picture.data(), uint32_t(c.size.width),
                                             uint32_t(c.size.height), size_t(c.size.width) * 2)),
        info, decompressor);
    EXPECT_EQ(unit.GetRegion(), c.region) << c.size.width;
    EXPECT_EQ(unit.GetLineCount(), c.size.height);
    EXPECT_EQ(unit.GetStride(), c.size.width * 2);
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), unit.GetData())) << c.size.width;
  }
}

TEST(YxCompressedVideoUnit, RefusesFramesThatDoNotDecodeToItsPicture) {
  std::vector<uint8_t> picture(720 * 2 * 4, 0x80);
  // The one valid frame from which the bad ones are made. Three cases damage its bytes, and the
  // other two keep it whole but declare a width or height that it does not have.
  const std::vector<uint8_t> good = qvcodec::EncodeYxTestFrame(picture.data(), 720, 4, 1440);
  std::vector<uint8_t> cut(good.begin(), good.end() - 3);
  std::vector<uint8_t> foreign(good);
  foreign[0] = 'X';
  std::vector<uint8_t> overlong(good);
  overlong.insert(overlong.end(), {1, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    qvvideo::FrameSize size;
  };
  const Case cases[] = {{"cut short", cut, {720, 4}},
                        {"not a Yx frame", foreign, {720, 4}},
                        {"runs past the picture", overlong, {720, 4}},
                        {"another width", good, {704, 4}},
                        {"another height", good, {720, 6}}};
  auto decompressor =
      boost::make_shared<qvgridenc::detail::YxDecompressor>(std::string(TV3_XQEWYEC_PATH));
  for (const Case& c : cases) {
    qvgridenc::detail::YxCompressedVideoUnit unit(new Frame(c.frame), new YxInfo(c.size, kRate),
                                                  decompressor);
    EXPECT_THROW(unit.GetData(), qverror::InvalidStreamException) << c.name;
  }
  // No frame size at all is the graph's fault.
  qvgridenc::detail::YxCompressedVideoUnit sizeless(new Frame(good), nullptr, decompressor);
  // The line count needs the frame size as well, so it throws even before anything is decoded. A
  // missing description is a logic_error, unlike bad frame data, which is an
  // InvalidStreamException.
  EXPECT_THROW(sizeless.GetLineCount(), std::logic_error);
  EXPECT_THROW(sizeless.GetData(), std::logic_error);
  // A missing module is seen on the first decode.
  auto none =
      boost::make_shared<qvgridenc::detail::YxDecompressor>(std::string("/none/xqewyec.dll"));
  qvgridenc::detail::YxCompressedVideoUnit unbound(new Frame(good), new YxInfo({720, 4}, kRate),
                                                   none);
  EXPECT_THROW(unbound.GetData(), std::runtime_error);
}

}  // namespace

namespace {

// The worker's view of a unit written into a ring slot, read back by the name the worker
// builds from the slot's word.
qvgridenc::detail::SourceUnitView ReadBack(qvgridenc::detail::OutprocRing& ring,
                                           const qvstream::MediaUnitPtr& unit,
                                           boost::shared_ptr<qvipc::SharedSection>& section) {
  // Fill returns the slot's word, and the generation taken from it is part of the section's name,
  // so a name built with another generation would not lead to this record. The section is handed
  // back through the parameter because the callers read header words from it after the return, and
  // they must hold on to it for that long.
  const int64_t word = ring.Fill(0, qvgridenc::detail::DescribeSourceUnit(*unit));
  section = qvgridenc::detail::OpenRecordSection(qvgridenc::detail::RingSlotSectionName(
      ring.Name(), 0, qvgridenc::detail::GenerationOfWord(word)));
  return qvgridenc::detail::ReadRingSourceUnit(*section);
}

TEST(OutprocSourceUnit, DvAndYxFramesTravelAsTheyAreWithTheirSize) {
  // The process id in the name keeps test runs at the same time from sharing a ring. Every unit in
  // this test goes through slot 0 of this one ring.
  qvgridenc::detail::OutprocRing ring("GRID_OUTPROC_CHANNEL_0x7e57" + std::to_string(getpid()), 1);
  boost::shared_ptr<qvipc::SharedSection> section;
  {
    DvInput in;
    in.parser->SafeActivate();
    qvdv::DvUnitPtr dv = in.parser->NextTypedUnit();
    ASSERT_TRUE(dv);
    const auto view = ReadBack(ring, dv, section);
    EXPECT_EQ(view.head.kind, 2u);
    // The DV fields begin at offset 12 and are two 32-bit words, width and height: 12 + 8 = 20. A
    // Yx header adds the rate's numerator and denominator: 12 + 16 = 28.
    EXPECT_EQ(view.head.header_size, 20u);
    EXPECT_EQ(view.head.payload_size, dv->GetSize());
    int32_t size[2];
    std::memcpy(size, section->GetPt() + 12, sizeof size);
    EXPECT_EQ(size[0], 720);
    EXPECT_EQ(size[1], 480);
    EXPECT_TRUE(std::equal(dv->GetBuffer(), dv->GetBuffer() + dv->GetSize(), view.payload));
    in.parser->SafeInactivate();
  }
  struct Case {
    const char* name;
    qvvideo::VideoInfoPtr info;
    int32_t words[4];  // width, height, rate numerator, rate denominator at offsets 12 to 24
  };
  // Has a size but does not implement HasFrameRate, so the two rate words must be written as 0.
  class SizeOnly : public qvvideo::HasFrameSize {
   public:
    qvvideo::FrameSize GetFrameSize() const override { return {1920, 1080}; }
  };
  // These seven bytes only have to arrive unchanged; the frame is described and copied without
  // being decoded.
  const std::vector<uint8_t> frame = {'T', 'V', 'Y', 'X', 1, 2, 3};
  for (const Case& c : {Case{"with a rate", new YxInfo({720, 486}, kRate), {720, 486, 30000, 1001}},
                        Case{"without a rate", new SizeOnly, {1920, 1080, 0, 0}}}) {
    const auto view = ReadBack(ring, new YxFrame(frame, c.info), section);
    EXPECT_EQ(view.head.kind, 3u) << c.name;
    EXPECT_EQ(view.head.header_size, 28u) << c.name;
    int32_t words[4];
    std::memcpy(words, section->GetPt() + 12, sizeof words);
    EXPECT_TRUE(std::equal(words, words + 4, c.words)) << c.name;
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), view.payload)) << c.name;
  }
  try {
    qvgridenc::detail::DescribeSourceUnit(*qvstream::MediaUnitPtr(new YxFrame(frame, nullptr)));
    ADD_FAILURE() << "a Yx frame without a size was sent";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[DescribeSourceUnit] frame size is not available. It is logic error.");
  }
}

}  // namespace

namespace {

TEST(SourceVideoInfo, DvAndYxSourcesAreTheirOwnKinds) {
  {
    DvInput in;
    // No Encode runs here, so the test has to activate the parser itself before the source is
    // described, and inactivate it afterwards.
    in.parser->SafeActivate();
    const auto info = qvgridenc::detail::SourceVideoInfo::CreateInstance(in.parser);
    EXPECT_EQ(info->GetKind(), qvgridenc::detail::SourceVideoInfo::kDv);
    EXPECT_EQ(info->GetFrameSize(), kSize);
    EXPECT_EQ(info->GetFrameRate(), kRate);
    EXPECT_EQ(info->GetAspectRatio(), qvvideo::Rational(4, 3));
    EXPECT_EQ(qvgridenc::detail::FrameModeOf(info), 1);  // NTSC DV: bottom field first
    in.parser->SafeInactivate();
  }
  // An empty input is enough, since the kind and size come from the source's own type and
  // description and no frame is read.
  boost::intrusive_ptr<YxSource> yx(new YxSource(std::vector<uint8_t>(), {1920, 1080}));
  const auto info = qvgridenc::detail::SourceVideoInfo::CreateInstance(yx);
  EXPECT_EQ(info->GetKind(), qvgridenc::detail::SourceVideoInfo::kYx);
  EXPECT_EQ(info->GetFrameSize(), (qvvideo::FrameSize{1920, 1080}));
  // Starts out null and must still be null after the query, which is how a source without a known
  // field order shows itself.
  boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
  info->QueryFrameMode(mode);
  EXPECT_FALSE(mode) << "Yx frames say nothing of their field order";
}

}  // namespace
