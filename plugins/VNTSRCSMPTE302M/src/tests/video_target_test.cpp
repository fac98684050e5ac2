// The video sink in process: repeats across the counter's gaps, times, bounded copies and a
// size mismatch that fails instead of ending the stream.
#include "vntsrc302/video_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include "import/tests/doubles.h"
#include "inprocess.h"
#include "qverror/exceptions.h"
#include "tpi/plugin.h"
#include "tv3test/video_doubles.h"

namespace {

// One frame at the 25 fps that Info reports, in 27 MHz ticks: 27000000 / 25 = 1080000.
constexpr int64_t kFrame = 1080000;

// Describes the same 4x2 picture at 25 fps that SetUp puts into the format, so the coded stream
// and the output agree on size and frame length.
class Info : public qvmpeg::MpegVideoInfo {
 public:
  int GetStreamType() const override { return 2; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  qvvideo::FrameSize GetFrameSize() const override { return {4, 2}; }
  qvvideo::Rational GetFrameRate() const override { return {25, 1}; }
  int GetAspectRatioCode() const override { return 2; }
  int GetVbvBufferSize() const override { return 0; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 0; }
  int GetFrameMode() const override { return 0; }
  int GetChromaFormat() const override { return 1; }
};

// A coded picture without data: only its time matters here. It is both frame start and frame end,
// so one unit stands for one whole frame of two fields.
class Picture : public qvmpeg::MpegVideoUnit {
 public:
  explicit Picture(int64_t t) : t_(t) {}
  uint8_t* GetBuffer() const override { return nullptr; }
  uint32_t GetSize() const override { return 0; }
  // Both flags are set because GetPTS and GetDTS both return a real time, the same one, as if
  // pictures were coded in display order.
  int GetTimeFlags() const override { return qvmpeg::kTimePTS | qvmpeg::kTimeDTS; }
  int64_t GetPTS() const override { return t_; }
  int64_t GetDTS() const override { return t_; }
  int64_t GetPTT() const override { return t_; }
  bool IsFrameStart() const override { return true; }
  bool IsFrameEnd() const override { return true; }
  bool HasSequenceEndCode() const override { return false; }
  int GetSequenceHeaderOffset() const override { return -1; }
  int GetSequenceExtensionOffset() const override { return -1; }
  int GetGopHeaderOffset() const override { return -1; }
  int GetPictureHeaderOffset() const override { return 0; }
  int GetPictureCodingExtensionOffset() const override { return -1; }
  int GetPictureCodingType() const override { return 1; }
  int GetDisplayFieldCount() const override { return 2; }
  int GetPictureStructure() const override { return 3; }

 private:
  int64_t t_;
};

// Plays the coded stream as a list of times. A jump of more than kFrame between two entries is
// what makes a gap for the counter.
class Pictures : public qvmpeg::MpegVideoSource {
 public:
  explicit Pictures(std::deque<int64_t> times) : times_(std::move(times)), info_(new Info) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override { info = info_; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // Resetting first means an exhausted list leaves a null unit, which is the end of the stream
    // that the loop in Counter waits for.
    out.reset();
    if (times_.empty()) return;
    out = new Picture(times_.front());
    times_.pop_front();
  }

 private:
  std::deque<int64_t> times_;
  qvmpeg::MpegElmInfoPtr info_;
};

// A decoded frame whose bytes all hold `value`; `lines` lines of `stride` bytes; a size facet
// only when asked.
class Frame : public tv3test::BytesPicture {
 public:
  Frame(int value, int lines, int stride, qvvideo::VideoInfoPtr info)
      : BytesPicture(std::vector<uint8_t>(size_t(lines) * stride, uint8_t(value)), lines, stride,
                     std::move(info)) {}
};

// The size facet a Frame can carry. The size mismatch test passes one; the other tests leave the
// info null, so their pictures state no size.
class SizeInfo : public qvvideo::HasFrameSize {
 public:
  explicit SizeInfo(qvvideo::FrameSize s) : s_(s) {}
  qvvideo::FrameSize GetFrameSize() const override { return s_; }

 private:
  qvvideo::FrameSize s_;
};

// The decoded side. Frame i is filled with byte i, so the first byte of a delivered sample tells
// which source frame it came from; the 60 frames used at most fit in a byte.
class Frames : public qvvideo::VideoSource {
 public:
  Frames(int count, int lines, int stride, qvvideo::VideoInfoPtr info) {
    for (int i = 0; i < count; ++i) frames_.push_back(new Frame(i, lines, stride, info));
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info.reset(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (frames_.empty()) return;
    out = frames_.front();
    frames_.pop_front();
  }

 private:
  std::deque<qvvideo::VideoUnitPtr> frames_;
};

// Tests change the fields before handing out the address, and declare the object ahead of the
// counter and the target, so it outlives both.
struct Timing : tpiimport::ImportTiming {
  int32_t mode = 0, offset = 0;
  int32_t GetTimingMode() const override { return mode; }
  int32_t GetTimingOffset() const override { return offset; }
};

class ImportVideoTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host is reached by reference and may already hold samples, so the count is taken as a
    // baseline and TearDown compares with it instead of with zero.
    live_ = host_.LiveSamples();
    format_.Init(0);
    format_.video.width = 4;
    format_.video.height = 2;
    // YUY2 takes 2 bytes per pixel, so a line of 4 pixels is 8 bytes and the picture 16. The
    // strides and byte offsets in the tests follow from this.
    format_.video.SetPixelType(TPI_PIXEL_YUY2);
    format_.video.duration.Set(kFrame, 1);
  }
  void TearDown() override {
    // The test body's locals are gone by now, so a sample that a target kept for repeats must have
    // been given back too.
    EXPECT_EQ(host_.LiveSamples(), live_);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  // Returns a counter that has already seen the whole coded stream. The source is connected before
  // the counter is activated, and pulling to the null unit makes every gap known before the target
  // asks for its first sample.
  vntsrc302::VideoInOutCounterPtr Counter(std::deque<int64_t> times, const Timing* timing) {
    boost::intrusive_ptr<Pictures> pictures(new Pictures(std::move(times)));
    pictures->SafeActivate();
    vntsrc302::VideoInOutCounterPtr counter(new vntsrc302::VideoInOutCounter(timing));
    counter->Connect(pictures);
    counter->SafeActivate();
    // The tee pulls the coded stream ahead of the sink; here all of it at once.
    while (counter->NextTypedUnit()) {
    }
    return counter;
  }
  tpihost::Host& host_ = importtest::InProcessHost();
  int live_ = 0;
  TPIStreamFormat format_;
};

// Runs 60 decoded frames against coded times with a hole of three frames. Mode 0 fills the hole
// with repeats, 60 + 3 = 63 samples; mode 2 delivers just the 60 frames, and its offset can move
// the start.
TEST_F(ImportVideoTarget, GapsRepeatThePreviousFrame) {
  struct Case {
    int32_t mode, offset;
    size_t samples;
    // An offset of -1000 starts the stream 1000 ms late, 1000 * 27000 = 27000000 ticks or 25
    // frames; an offset of +1000 leaves the start at 0.
    int64_t first_start;
  } cases[] = {{0, 0, 63, 0}, {2, 0, 60, 0}, {2, -1000, 60, 27000000}, {2, 1000, 60, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " offset " << c.offset);
    std::deque<int64_t> times;
    // Picture 29 is at slot 29 and picture 30 at slot 33, so slots 30, 31 and 32 have no picture.
    for (int i = 0; i < 60; ++i) times.push_back((i < 30 ? i : i + 3) * kFrame);
    Timing timing;
    timing.mode = c.mode;
    timing.offset = c.offset;
    auto counter = Counter(times, &timing);
    boost::intrusive_ptr<Frames> frames(new Frames(60, 2, 8, nullptr));
    frames->SafeActivate();
    vntsrc302::VideoTargetPtr target(new vntsrc302::VideoTarget(&timing, counter));
    target->Connect(frames);
    target->SetFormat(&format_);
    // Activation comes last, once the source is connected and the format is set.
    target->SafeActivate();
    std::vector<int> values;
    TPISample* s = nullptr;
    while (target->NextSample(&s, true)) {
      // The size before push_back is the index of this sample, so the check demands times without
      // holes, also across the gap.
      EXPECT_EQ(s->start, c.first_start + int64_t(values.size()) * kFrame);
      EXPECT_EQ(s->end, s->start + kFrame);
      values.push_back(s->GetBuffer()->data[0]);
      // A returned sample belongs to the caller. It is released only after its byte was read, and
      // TearDown would count one left out.
      host_.ReleaseSample(s);
    }
    // An assertion that stops the test, because the loops below index up to values[62].
    ASSERT_EQ(values.size(), c.samples);
    if (c.samples == 63) {
      for (int i = 0; i < 30; ++i) EXPECT_EQ(values[i], i);
      for (int i = 30; i < 33; ++i) EXPECT_EQ(values[i], 29) << "repeat " << i;
      // After three repeats the output runs three slots behind the frame numbers: slot 33 shows
      // frame 30 and slot 62 frame 59.
      for (int i = 33; i < 63; ++i) EXPECT_EQ(values[i], i - 3);
    }
  }
}

// Frames decoded into the target's own store go on as those very samples, with their own
// times; a repeat across a gap is a sample of its own with the same picture; frames from
// another target's store are copied. Every sample comes back to the host in the end.
TEST_F(ImportVideoTarget, FramesInItsStoreGoOnWithoutACopy) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the target's store" : "another target's store");
    Timing timing;
    std::deque<int64_t> times;
    // Ten pictures at slots 0 to 4 and 7 to 11: slots 5 and 6 are the gap, which gives the 12
    // samples expected below.
    for (int i = 0; i < 10; ++i) times.push_back((i < 5 ? i : i + 2) * kFrame);
    auto counter = Counter(times, &timing);
    vntsrc302::VideoTargetPtr target(new vntsrc302::VideoTarget(&timing, counter));
    target->SetFormat(&format_);
    std::shared_ptr<qvmpeg::PictureStore> store = target->MakePictureStore();
    ASSERT_NE(store, nullptr);
    // Serves only to supply a foreign store of the same format; it is never connected or
    // activated.
    vntsrc302::VideoTargetPtr other(new vntsrc302::VideoTarget(&timing, counter));
    other->SetFormat(&format_);
    boost::intrusive_ptr<importtest::StoredFrames> frames(
        new importtest::StoredFrames(10, own ? store : other->MakePictureStore()));
    frames->SafeActivate();
    target->Connect(frames);
    target->SafeActivate();
    std::vector<TPISample*> samples;
    TPISample* s = nullptr;
    while (target->NextSample(&s, true)) samples.push_back(s);
    ASSERT_EQ(samples.size(), 12u);
    std::set<const uint8_t*> pictures;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Slots 5 and 6 repeat frame 4, and later slots lie two ahead of their frame: slot 7 shows
      // 5, slot 11 shows 9.
      const int value = i < 5 ? int(i) : i < 7 ? 4 : int(i) - 2;
      const TPISampleBuffer* b = samples[i]->GetBuffer();
      EXPECT_EQ(samples[i]->start, int64_t(i) * kFrame) << i;
      EXPECT_EQ(b->data[0], value) << i;
      // The last byte of the second line, so a copy that stopped early or used a wrong stride
      // would show.
      EXPECT_EQ(b->data[b->stride + 7], value) << i;
      pictures.insert(b->data);
    }
    // Every sample its own picture memory, also the repeats.
    EXPECT_EQ(pictures.size(), samples.size());
    // Counted while the 12 samples are still held. With the foreign store one more is alive, since
    // the frame kept for repeats is not among the samples delivered: 12 + 1 = 13.
    const int in_store = int(host_.LiveSamples()) - live_;
    for (TPISample* p : samples) host_.ReleaseSample(p);
    // In place, the target's last frame (kept for repeats) shares its sample with the host.
    target->SafeInactivate();
    EXPECT_EQ(in_store, own ? 12 : 13);
  }
}

TEST_F(ImportVideoTarget, CopiesStayInsideFrameAndBuffer) {
  Timing timing;
  struct Case {
    int lines, stride;
  } cases[] = {{1, 8}, {2, 4}, {6, 64}};  // fewer lines, shorter lines, larger frames
  for (const Case& c : cases) {
    auto counter = Counter({0, kFrame}, &timing);
    // With no size facet the odd buffers are accepted, so the copy itself must cope: {1, 8} and
    // {2, 4} hold 8 bytes where the output has 16, and {6, 64} holds 384.
    boost::intrusive_ptr<Frames> frames(new Frames(1, c.lines, c.stride, nullptr));
    frames->SafeActivate();
    vntsrc302::VideoTargetPtr target(new vntsrc302::VideoTarget(&timing, counter));
    target->Connect(frames);
    target->SetFormat(&format_);
    target->SafeActivate();
    TPISample* s = nullptr;
    ASSERT_TRUE(target->NextSample(&s, true));
    host_.ReleaseSample(s);
  }
}

TEST_F(ImportVideoTarget, SizeMismatchIsAnError) {
  Timing timing;
  auto counter = Counter({0, kFrame}, &timing);
  // The facet and the buffer agree with each other, 8 pixels * 2 bytes = 16 per line, so only the
  // difference from the 4x2 format can cause the error.
  boost::intrusive_ptr<Frames> frames(new Frames(1, 8, 16, new SizeInfo(qvvideo::FrameSize{8, 8})));
  frames->SafeActivate();
  vntsrc302::VideoTargetPtr target(new vntsrc302::VideoTarget(&timing, counter));
  target->Connect(frames);
  target->SetFormat(&format_);
  target->SafeActivate();
  TPISample* s = nullptr;
  // A false return would look like the end of the stream to a caller that loops on NextSample, so
  // the mismatch has to arrive as an exception.
  EXPECT_THROW(target->NextSample(&s, true), qverror::InvalidStreamParamException);
  // The call may have set the pointer before it threw; releasing the sample then keeps the count
  // in TearDown balanced.
  if (s) host_.ReleaseSample(s);
}

}  // namespace
