// The shared import pieces in process, with the test host answering the sample service.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "doubles.h"
#include "qverror/exceptions.h"
#include "tpihost/host.h"
#include "tpiimport/audio_target.h"
#include "tpiimport/list_maker.h"
#include "tpiimport/puller.h"
#include "tpiimport/video_field_adjuster.h"
#include "tv3test/video_doubles.h"

namespace {

using namespace importtest;
// One plugin object serves all the fixture's tests: SetUp initializes it again for each test
// against that test's own host. Its address also tells the ListMaker test which module to look in
// for strings.
InProcessPlugin g_plugin;

// Fills a record of type 1, the same number the puller tests pass as the audio stream kind. The
// count is the room in a host sample, not the length of a unit: tests pass 100 to make a buffer
// too small, and the client passes 0 so that the 1536 seen later cannot be its own answer.
TPIStreamFormat AudioFormat(int rate, int channels, int bits, uint32_t count = 1536) {
  TPIStreamFormat f;
  f.Init(1);
  f.audio.sample_type = 1;
  f.audio.sample_rate = rate;
  f.audio.channels = channels;
  f.audio.bits_per_sample = bits;
  f.audio.sample_count = count;
  return f;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.MakeCurrent();
    TPIHostInit init = host_.HostInit();
    // A fatal failure here keeps the test body from running, so no test works with a plugin that
    // did not initialize.
    ASSERT_EQ(g_plugin.Initialize(&init), 0);
  }
  // Runs after the test body has returned, when its local pullers and targets are already
  // destroyed. A sample still live at this point has therefore been lost by the code under test or
  // by the test itself.
  void TearDown() override {
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  tpihost::Host host_;
};

TEST(ImportListMaker, JoinsValuesAndSeparators) {
  struct Case {
    std::vector<std::string> texts;
    std::string separator;
    std::string joined;
  } cases[] = {{{}, "|", ""},
               {{"mpg"}, "|", "mpg"},
               {{"a", "b", "c"}, "|", "a|b|c"},
               {{"x", "y"}, "", "x\ny"}};
  for (const Case& c : cases) {
    ListMaker list;
    // An empty separator in the table means that none is set, so the last row shows the default, a
    // line feed.
    if (!c.separator.empty()) list.SetSeparator(c.separator);
    for (size_t i = 0; i < c.texts.size(); ++i) list.Add(c.texts[i], int32_t(i * 10));
    // Both outputs start with old content to show that Join and GetValues replace it. For the
    // empty list the text must become empty and the vector must lose its 99.
    std::string joined = "stale";
    list.Join(joined);
    EXPECT_EQ(joined, c.joined);
    std::vector<int32_t> values = {99};
    list.GetValues(values);
    ASSERT_EQ(values.size(), c.texts.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], int32_t(i * 10));
    EXPECT_EQ(list.GetCount(), c.texts.size());
  }
  // One list is built without a module, the other asks its module for an id it does not find.
  // Neither may add an entry, not even an empty one. The counts are unsigned, so a sum of zero
  // means both are zero.
  ListMaker no_table;
  no_table.AddString(4102, 1);
  ListMaker missing(platform::resources::ModuleOf(&g_plugin));
  missing.AddString(0xFFFF0, 1);
  EXPECT_EQ(no_table.GetCount() + missing.GetCount(), 0u);
}

// A sink that hands out `count` samples of `step` ticks each, or throws at sample `fail_at`.
class FakeTarget : public tpiimport::Target {
 public:
  // The default of -1 never matches given_, which starts at 0 and only grows, so such a sink ends
  // normally.
  FakeTarget(int64_t step, int count, int fail_at = -1)
      : step_(step), count_(count), fail_at_(fail_at) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // Keeps the pointer and copies nothing, so a test can read through format_ what the puller wrote
  // into the record. It must not be read once the owner of the record is gone.
  void SetFormat(TPIStreamFormat* f) override { format_ = f; }
  bool NextSample(TPISample** s, bool allocate) override {
    // Counts the calls that end or throw as well as those that give a sample, so a sink drained
    // once with n samples shows n + 1.
    ++asks;
    if (given_ == fail_at_) {
      // The exception leaves the caller with an allocated sample in *s, which the caller then has
      // to release. given_ does not advance, so a further call would throw again.
      if (allocate) CTPIPlugin::Get()->AllocateSample(format_, s);  // held when it throws
      throw qverror::InvalidStreamException("[FakeTarget::NextSample] broken", "test", 1);
    }
    if (given_ >= count_) return false;
    // Without allocate, *s must already point to a sample. The times come from the running count:
    // with a step of 3 the second sample gets start 3 and end 6, so samples follow each other
    // without gaps.
    if (allocate && !CTPIPlugin::Get()->AllocateSample(format_, s)) return false;
    (*s)->start = given_ * step_;
    (*s)->end = ++given_ * step_;
    return true;
  }
  TPIStreamFormat* format_ = nullptr;
  // A plain int, so the tests read it only after Stop has returned or thrown.
  int asks = 0;

 private:
  int64_t step_;
  int count_, fail_at_, given_ = 0;
};

class Client : public tpiimport::PullerClient {
 public:
  bool IsStopRequested() const override { return stop.load(); }
  // Returning true means the sample has been taken over and released here. Returning false leaves
  // it untouched, and the puller still has to give it back to the host.
  bool DeliverUnit(TPISample* s) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop.load()) return false;
    // The kind and start have to be read before the release, after which the sample belongs to the
    // host again.
    order.push_back({s->stream_kind, s->start});
    CTPIPlugin::Get()->ReleaseSample(&s);
    // Setting the flag under the lock makes the next delivery fail, so order stops at exactly
    // stop_after entries. The default of 0 never sets it.
    if (stop_after && order.size() >= stop_after) stop = true;
    return true;
  }
  void StreamEnded(int kind) override {
    std::lock_guard<std::mutex> lock(mutex);
    ended.push_back(kind);
  }
  // Gives the puller the record for each stream: kind 1 is 48 kHz stereo with a sample count of 0,
  // and any other kind is a 4 x 2 YUY2 picture.
  int GetCurrentOutputFormat(int kind, TPIStreamFormat* f) override {
    if (kind == 1) {
      *f = AudioFormat(48000, 2, 16, 0);
      return 0;
    }
    f->Init(0);
    f->video.width = 4;
    f->video.height = 2;
    f->video.SetPixelType(TPI_PIXEL_YUY2);
    return 0;
  }
  // Atomic because IsStopRequested reads it without taking the mutex.
  std::atomic<bool> stop{false};
  size_t stop_after = 0;
  std::mutex mutex;
  std::vector<std::pair<int, int64_t>> order;
  std::vector<int> ended;
};

using ImportPuller = ImportTest;

// The next sample comes from the sink whose last sample ended earliest, and video goes first on a
// tie. Video 0..2 and audio 0..3 start; video at 2 is behind and gives 2..4, then audio at 3 gives
// 3..6 and video 4..6. Both now stand at 6, so video gives 6..8 before audio gives 6..9. Video, at
// 8, is then the first to report its end.
TEST_F(ImportPuller, LaggingSinkFirstVideoOnTiesAndEndsReportedOnce) {
  Client client;
  boost::intrusive_ptr<FakeTarget> audio(new FakeTarget(3, 3)), video(new FakeTarget(2, 4));
  {
    tpiimport::Puller puller(&client);
    puller.AddTarget(audio, 1);
    puller.AddTarget(video, 0);
    // The audio record asks the host for 1536 samples per host sample.
    EXPECT_EQ(uint32_t{audio->format_->audio.sample_count}, 1536u);
    EXPECT_TRUE(audio->format_->audio.flags & TPI_AF_SAMPLE_COUNT);
    puller.Start();
    // Stop follows Start directly and yet all seven samples are expected, so it has to wait for
    // the sinks to run out. An early end is requested through the client instead.
    puller.Stop();
  }
  // Times: a0..3 v0..2 a3..6 v2..4 v4..6 a6..9 v6..8
  const std::vector<std::pair<int, int64_t>> expected = {{0, 0}, {1, 0}, {0, 2}, {1, 3},
                                                         {0, 4}, {0, 6}, {1, 6}};
  EXPECT_EQ(client.order, expected);
  EXPECT_EQ(client.ended, (std::vector<int>{0, 1}));
}

TEST_F(ImportPuller, NoTargetsEndsAtOnceWithoutCalls) {
  Client client;
  // The puller holds the client's address. Declaring the client first means it is destroyed last
  // and outlives the puller.
  tpiimport::Puller puller(&client);
  puller.Start();
  puller.Stop();
  EXPECT_TRUE(client.order.empty());
  EXPECT_TRUE(client.ended.empty());
}

TEST_F(ImportPuller, StopEndsBothStreamsAndReleasesTheRefusedSample) {
  Client client;
  client.stop_after = 2;
  boost::intrusive_ptr<FakeTarget> audio(new FakeTarget(1, 1000)), video(new FakeTarget(1, 1000));
  tpiimport::Puller puller(&client);
  puller.AddTarget(audio, 1);
  puller.AddTarget(video, 0);
  puller.Start();
  puller.Stop();
  EXPECT_EQ(client.order.size(), 2u);
  // After a requested stop the ends come in the order in which the targets were added, audio
  // before video. In the tie test above they come in the order in which the sinks run dry.
  EXPECT_EQ(client.ended, (std::vector<int>{1, 0}));
}

// Video gives 0..1, audio 0..5 and video 1..2. Video is still behind, so it is asked a third time
// and throws with given_ at 2. That makes three asks for video and one for audio. The error must
// wait for Stop, not escape from Start, and no stream is reported as ended.
TEST_F(ImportPuller, ThrowingSinkRaisesOnStopAndKeepsNoSample) {
  Client client;
  boost::intrusive_ptr<FakeTarget> audio(new FakeTarget(5, 10)), video(new FakeTarget(1, 10, 2));
  tpiimport::Puller puller(&client);
  puller.AddTarget(audio, 1);
  puller.AddTarget(video, 0);
  puller.Start();
  EXPECT_THROW(puller.Stop(), qverror::InvalidStreamException);
  EXPECT_TRUE(client.ended.empty());
  const int audio_asks = audio->asks;
  EXPECT_EQ(video->asks, 3);
  EXPECT_EQ(audio_asks, 1);
  // The held sample went back to the host (TearDown checks no sample is left).
}

TEST_F(ImportPuller, SecondStartJoinsTheFirstLoop) {
  Client client;
  boost::intrusive_ptr<FakeTarget> video(new FakeTarget(1, 50));
  tpiimport::Puller puller(&client);
  puller.AddTarget(video, 0);
  puller.Start();
  puller.Start();
  puller.Stop();
  // Both loops together never deliver more than the sink had. The second loop asks once past
  // the end; so did the first when it reached the end before the second start.
  EXPECT_LE(client.order.size(), 50u);
  // Fifty samples and the one call that returns false make 51 asks. A first loop that had already
  // seen the end adds at most one more.
  EXPECT_GE(video->asks, 51);
  EXPECT_LE(video->asks, 52);
}

using ImportAudioTarget = ImportTest;

// container is the source's bytes per sample. The host's size follows from host_bits: two bytes
// for 16 bits and four for the larger depths used here.
struct CopyCase {
  int channels, container, bits, host_channels, host_bits;
};

TEST_F(ImportAudioTarget, CopiesChannelsAndContainers) {
  const CopyCase cases[] = {
      {6, 2, 16, 2, 16},  // extra source channels dropped
      {2, 2, 16, 8, 16},  // extra host channels silent
      {2, 4, 24, 2, 16},  // upper halves of 32-bit containers
      {8, 4, 24, 8, 24},  // whole words
      {4, 4, 20, 6, 20},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "ch/" << c.container << "B -> "
                                    << c.host_channels << "ch/" << c.host_bits << "b");
    Timing timing;
    boost::intrusive_ptr<LeadIn> lead(new LeadIn);
    // The audio tests share this order: connect the source, set the host format, activate, then
    // pull. The target works on the caller's format record, so the record has to stay alive while
    // samples are pulled.
    auto target = tpiimport::AudioTarget::CreateInstance(&timing, lead);
    std::deque<qvpcm::IlvPcmUnitPtr> units = {MakePcm(48000, c.channels, c.container, 24, 10)};
    target->Connect(Active(new PcmList(units)));
    TPIStreamFormat format = AudioFormat(48000, c.host_channels, c.host_bits);
    target->SetFormat(&format);
    target->SafeActivate();
    TPISample* s = nullptr;
    ASSERT_TRUE(target->NextSample(&s, true));
    const int out = c.host_bits == 16 ? 2 : 4;
    // The sample must carry the ten frames of the unit, not the 1536 the format leaves room for.
    ASSERT_EQ(s->buffer->sample_count, 10u);
    for (int f = 0; f < 10; ++f)
      for (int ch = 0; ch < c.host_channels; ++ch)
        for (int k = 0; k < out; ++k) {
          const uint8_t got = s->buffer->audio_data[(f * c.host_channels + ch) * out + k];
          // Each source byte is expected to hold frame x 16 + channel x 4 + its place in the
          // container. Going from 4 bytes to 2, the copy keeps bytes 2 and 3, the upper half in
          // little-endian order. Frame 1, channel 1, output byte 0 is therefore 16 + 4 + 2 = 22.
          // The largest value, 9 x 16 + 7 x 4 + 3 = 175, still fits a byte.
          const int from = c.container == 4 && out == 2 ? k + 2 : k;
          const uint8_t want = ch < c.channels ? uint8_t(f * 16 + ch * 4 + from) : 0;
          ASSERT_EQ(got, want) << "frame " << f << " channel " << ch << " byte " << k;
        }
    // At the end of the source the call must leave s alone, since it still points to the first
    // sample, which is released next.
    EXPECT_FALSE(target->NextSample(&s, false));
    host_.ReleaseSample(s);
    target->SafeInactivate();
  }
}

// Times run at 27000 ticks per millisecond. The lead-in is added in ticks in both modes, while the
// offset is in milliseconds and counts only in mode 2 and only when positive: 500 gives 13500000
// ticks, and -500 leaves the start at the lead-in.
TEST_F(ImportAudioTarget, TimesFromLeadInTotalAndFreeRunOffset) {
  struct Case {
    int32_t mode, offset;
    int64_t lead, first_start;
  } cases[] = {{0, 500, 1000, 1000},
               {2, 500, 1000, 1000 + 13500000},
               {2, -500, 1000, 1000},
               // The pane's whole range, beyond 16 bits of milliseconds.
               {2, 60000, 0, 60000LL * 27000}};
  for (const Case& c : cases) {
    Timing timing;
    timing.mode = c.mode;
    timing.offset = c.offset;
    boost::intrusive_ptr<LeadIn> lead(new LeadIn);
    lead->value = c.lead;
    auto target = tpiimport::AudioTarget::CreateInstance(&timing, lead);
    std::deque<qvpcm::IlvPcmUnitPtr> units;
    // Fifty units of 960 samples make 48000, exactly one second or 27000000 ticks. The unit after
    // them must start that far from the first, and its 1152 samples last 1152 x 562.5 = 648000
    // ticks.
    for (int i = 0; i < 50; ++i) units.push_back(MakePcm(48000, 2, 2, 16, 960));
    units.push_back(MakePcm(48000, 2, 2, 16, 0));  // skipped without a host sample
    units.push_back(MakePcm(48000, 2, 2, 16, 1152));
    target->Connect(Active(new PcmList(units)));
    TPIStreamFormat format = AudioFormat(48000, 2, 16);
    target->SetFormat(&format);
    target->SafeActivate();
    TPISample* s = nullptr;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(target->NextSample(&s, true));
      if (i == 0) {
        EXPECT_EQ(s->start, c.first_start);
      }
      host_.ReleaseSample(s);
    }
    ASSERT_TRUE(target->NextSample(&s, true));
    EXPECT_EQ(s->start, c.first_start + 27000000);
    EXPECT_EQ(s->end, s->start + 648000);
    host_.ReleaseSample(s);
    EXPECT_FALSE(target->NextSample(&s, true));
    // The total counts source samples alone; neither the lead-in nor the offset enters it.
    EXPECT_EQ(target->GetSampleTotal(), 48000 + 1152);
  }
}

// When the target allocates the sample itself, a unit of 2002 samples raises the 1536 in the
// caller's record first, so the new buffer is large enough. A buffer supplied by the caller cannot
// grow, and the next test expects an error for it.
TEST_F(ImportAudioTarget, LargeUnitRaisesHostSampleSize) {
  Timing timing;
  auto target = tpiimport::AudioTarget::CreateInstance(&timing, nullptr);
  std::deque<qvpcm::IlvPcmUnitPtr> units = {MakePcm(48000, 2, 2, 16, 2002)};
  target->Connect(Active(new PcmList(units)));
  TPIStreamFormat format = AudioFormat(48000, 2, 16, 1536);
  target->SetFormat(&format);
  target->SafeActivate();
  TPISample* s = nullptr;
  ASSERT_TRUE(target->NextSample(&s, true));
  EXPECT_EQ(uint32_t{format.audio.sample_count}, 2002u);
  EXPECT_EQ(s->buffer->sample_count, 2002u);
  host_.ReleaseSample(s);
}

// A false from NextSample means the end of the stream, so a format that cannot be copied has to
// throw or the import would look merely short. The units hold 1000 samples, which fit a capacity
// of 1536, so only the last row fails for lack of room.
TEST_F(ImportAudioTarget, FormatMismatchIsAnErrorNotAnEnd) {
  struct Case {
    int rate, container, host_bits;
    uint32_t capacity;
  } cases[] = {{44100, 2, 16, 1536},  // rate differs
               {48000, 2, 24, 1536},  // 16-bit containers for a 24-bit host
               {48000, 3, 16, 1536},  // 3-byte containers
               {48000, 4, 32, 1536},  // 32-bit host
               {48000, 2, 16, 100}};  // a given buffer too small
  for (const auto& c : cases) {
    Timing timing;
    auto target = tpiimport::AudioTarget::CreateInstance(&timing, nullptr);
    std::deque<qvpcm::IlvPcmUnitPtr> units = {MakePcm(c.rate, 2, c.container, 16, 1000)};
    target->Connect(Active(new PcmList(units)));
    TPIStreamFormat format = AudioFormat(48000, 2, c.host_bits, c.capacity);
    target->SetFormat(&format);
    target->SafeActivate();
    TPISample* s = host_.AllocateSample(format);
    EXPECT_THROW(target->NextSample(&s, false), qverror::RuntimeException)
        << c.rate << " " << c.container << " " << c.host_bits;
    // The caller allocated the sample, so it is still the caller's to release after the throw.
    host_.ReleaseSample(s);
  }
}

// Frames of `lines` lines whose every byte of line y is frame * 16 + y.
// Line y of picture `value` holds value x 16 + y in every byte.
std::vector<uint8_t> FramePattern(int value, int lines, int stride) {
  std::vector<uint8_t> bytes(size_t(lines) * stride);
  for (int y = 0; y < lines; ++y)
    std::memset(bytes.data() + size_t(y) * stride, value * 16 + y, stride);
  return bytes;
}

// Having its own type lets a test find out with dynamic_cast whether a unit is the source's own
// object or one the adjuster made.
class Frame : public tv3test::BytesPicture {
 public:
  Frame(int value, int lines, int stride, qvvideo::VideoInfoPtr info)
      : BytesPicture(FramePattern(value, lines, stride), lines, stride, std::move(info)) {}
};

// Reports a rate of 25 as well, so that a woven stream with an unknown rate shows the adjuster
// withholding it and not the source lacking it.
class ModeInfo : public qvvideo::HasFrameMode,
                 public qvvideo::HasFrameSize,
                 public qvvideo::HasFrameRate {
 public:
  explicit ModeInfo(int mode) : mode_(mode) {}
  int32_t GetFrameMode() const override { return mode_; }
  qvvideo::FrameSize GetFrameSize() const override { return {4, 6}; }
  qvvideo::Rational GetFrameRate() const override { return {25, 1}; }

 private:
  int mode_;
};

// Planar 4:2:2 frames of 6 lines of 8 bytes: luma as FramePattern, then two chroma planes of
// 6 lines of 4 bytes whose line y of plane c holds value x 16 + 8 + c x 4 + y / 2.
class PlanarFrame : public tv3test::BytesPicture {
 public:
  // The line count and stride given to the base describe the luma only. The chroma planes follow
  // in the same buffer, 48 + 24 + 24 = 96 bytes in all.
  PlanarFrame(int value, qvvideo::VideoInfoPtr info)
      : BytesPicture(Bytes(value), 6, 8, std::move(info)) {}
  static std::vector<uint8_t> Bytes(int value) {
    std::vector<uint8_t> b = FramePattern(value, 6, 8);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 6; ++y) b.insert(b.end(), 4, uint8_t(value * 16 + 8 + c * 4 + y / 2));
    return b;
  }
};

// A planar 4:2:0 frame as its decoder wrote it: 6 luma lines in a plane of 32, then chroma
// planes of 16 lines, chroma line r holding value * 16 + 8 + plane * 4 + r.
class Planar420Frame : public tv3test::BytesPicture {
 public:
  Planar420Frame(int value, qvvideo::VideoInfoPtr info, Layout layout)
      : BytesPicture(Bytes(value), 6, 8, std::move(info)), layout_(layout) {}
  static std::vector<uint8_t> Bytes(int value) {
    std::vector<uint8_t> b = FramePattern(value, 6, 8);
    b.resize(8 * 32, 0xEE);
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 16; ++r) b.insert(b.end(), 4, uint8_t(value * 16 + 8 + c * 4 + r));
    return b;
  }
  Layout GetLayout() const override { return layout_; }

 private:
  Layout layout_;
};

class FrameList : public qvvideo::VideoSource {
 public:
  // The frames are built from info_, because the parameter has already been moved from. Each
  // frame's value is its index, so its first byte is index x 16.
  FrameList(int count, qvvideo::VideoInfoPtr info, bool planar = false) : info_(std::move(info)) {
    for (int i = 0; i < count; ++i)
      frames_.push_back(planar ? qvvideo::VideoUnitPtr(new PlanarFrame(i, info_))
                               : qvvideo::VideoUnitPtr(new Frame(i, 6, 8, info_)));
  }
  explicit FrameList(std::deque<qvvideo::VideoUnitPtr> frames, qvvideo::VideoInfoPtr info)
      : info_(std::move(info)), frames_(std::move(frames)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // A null unit is the sign of the end, so whatever the caller still held in out has to be
    // cleared first.
    out.reset();
    if (frames_.empty()) return;
    out = frames_.front();
    frames_.pop_front();
  }

 private:
  qvvideo::VideoInfoPtr info_;
  std::deque<qvvideo::VideoUnitPtr> frames_;
};

// Nothing is to be changed when mode 2 is requested, when the source already has the requested
// mode, or when its info tells no mode. The adjuster must then pass on the very same info object
// and frames, not copies.
TEST(ImportFieldAdjuster, TransparentCases) {
  struct Case {
    int requested;
    qvvideo::VideoInfoPtr info;
  } cases[] = {{2, new ModeInfo(1)}, {0, new ModeInfo(0)}, {1, new qvvideo::VideoInfo()}};
  for (const Case& c : cases) {
    boost::intrusive_ptr<FrameList> src(new FrameList(3, c.info));
    auto adj = tpiimport::VideoFieldAdjuster::CreateInstance();
    src->SafeActivate();
    adj->Connect(src);
    adj->SetFrameMode(c.requested);
    adj->SafeActivate();
    EXPECT_EQ(adj->GetVideoInfo(), c.info);
    EXPECT_FALSE(adj->IsShifting());
    int n = 0;
    while (auto f = adj->NextTypedUnit()) {
      EXPECT_EQ(f->GetData()[0], n * 16);
      EXPECT_TRUE(dynamic_cast<Frame*>(f.get()));
      ++n;
    }
    EXPECT_EQ(n, 3);
  }
}

TEST(ImportFieldAdjuster, WeavesNeighbouringFramesKeepingTheCount) {
  using Last = tpiimport::VideoFieldAdjuster::LastFrame;
  for (auto [requested, last] : {std::pair{0, Last::kWoven}, std::pair{1, Last::kWoven},
                                 std::pair{0, Last::kAsIs}, std::pair{1, Last::kAsIs}}) {
    boost::intrusive_ptr<FrameList> src(new FrameList(3, new ModeInfo(requested == 0 ? 1 : 0)));
    auto adj = tpiimport::VideoFieldAdjuster::CreateInstance(last);
    src->SafeActivate();
    adj->Connect(src);
    adj->SetFrameMode(requested);
    adj->SafeActivate();
    EXPECT_TRUE(adj->IsShifting());
    qvvideo::VideoInfoAccess access(adj->GetVideoInfo());
    EXPECT_EQ(access.GetFrameMode(), requested);
    EXPECT_EQ(access.GetFrameSize(), (qvvideo::FrameSize{4, 6}));
    EXPECT_FALSE(access.IsFrameRateKnown());
    EXPECT_FALSE(access.IsAspectRatioKnown());
    const int pairs[3][2] = {{0, 1}, {1, 2}, {2, 2}};
    int n = 0;
    while (auto f = adj->NextTypedUnit()) {
      ASSERT_LT(n, 3);
      const int a = pairs[n][0], b = pairs[n][1];
      for (int y = 0; y < 6; ++y) {
        const bool from_a = (y % 2 == 0) == (requested == 0);
        EXPECT_EQ(f->GetData()[y * f->GetStride()], (from_a ? a : b) * 16 + y) << n << " " << y;
      }
      // Only the last frame may be the source's own, and only when asked for as it is.
      EXPECT_EQ(dynamic_cast<Frame*>(f.get()) != nullptr, n == 2 && last == Last::kAsIs) << n;
      ++n;
    }
    EXPECT_EQ(n, 3);
  }
  // Planar frames weave their chroma lines by field as their luma lines, and nothing past
  // the chroma planes is read or written.
  for (int requested : {0, 1}) {
    boost::intrusive_ptr<FrameList> src(
        new FrameList(3, new ModeInfo(requested == 0 ? 1 : 0), true));
    auto adj = tpiimport::VideoFieldAdjuster::CreateInstance();
    src->SafeActivate();
    adj->Connect(src);
    adj->SetFrameMode(requested);
    adj->SetPlanar422(true);
    adj->SafeActivate();
    const int pairs[3][2] = {{0, 1}, {1, 2}, {2, 2}};
    int n = 0;
    while (auto f = adj->NextTypedUnit()) {
      ASSERT_LT(n, 3);
      ASSERT_EQ(f->GetStride(), 8);
      ASSERT_EQ(f->GetLineCount(), 6);
      const int a = pairs[n][0], b = pairs[n][1];
      std::vector<uint8_t> want;
      for (int y = 0; y < 6; ++y) {
        const bool from_a = (y % 2 == 0) == (requested == 0);
        want.insert(want.end(), 8, uint8_t((from_a ? a : b) * 16 + y));
      }
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 6; ++y) {
          const bool from_a = (y % 2 == 0) == (requested == 0);
          want.insert(want.end(), 4, uint8_t((from_a ? a : b) * 16 + 8 + c * 4 + y / 2));
        }
      // Compares all 96 bytes, luma and both chroma planes, so a chroma line taken from the wrong
      // field fails as surely as a luma line.
      EXPECT_EQ(std::vector<uint8_t>(f->GetData(), f->GetData() + want.size()), want) << n;
      ++n;
    }
    EXPECT_EQ(n, 3);
  }
  // Frames as decoded (4:2:0, interlaced or progressive chroma) beside ones the decoder made
  // up (4:2:2) weave into 4:2:2, each line taking the chroma line that serves it in its frame.
  {
    qvvideo::VideoInfoPtr info = new ModeInfo(1);
    using Unit = qvvideo::VideoUnit;
    boost::intrusive_ptr<FrameList> src(
        new FrameList({new Planar420Frame(0, info, Unit::kPlanar420), new PlanarFrame(1, info),
                       new Planar420Frame(2, info, Unit::kPlanar420Progressive)},
                      info));
    auto adj = tpiimport::VideoFieldAdjuster::CreateInstance();
    src->SafeActivate();
    adj->Connect(src);
    adj->SetFrameMode(0);
    adj->SetPlanar422(true);
    adj->SafeActivate();
    const int pairs[3][2] = {{0, 1}, {1, 2}, {2, 2}};
    const auto chroma_row = [](int frame, int y) {
      return frame == 0 ? (y / 4) * 2 + y % 2 : frame == 1 ? y / 2 : y / 2;
    };
    int n = 0;
    while (auto f = adj->NextTypedUnit()) {
      ASSERT_LT(n, 3);
      ASSERT_EQ(f->GetStride(), 8);
      // The output is 4:2:2 as set on the adjuster, even for the last frame, where both halves
      // come from a 4:2:0 picture.
      ASSERT_EQ(f->GetLayout(), Unit::kAsConfigured);
      std::vector<uint8_t> want;
      for (int y = 0; y < 6; ++y)
        want.insert(want.end(), 8, uint8_t(pairs[n][y % 2 == 0 ? 0 : 1] * 16 + y));
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 6; ++y) {
          const int from = pairs[n][y % 2 == 0 ? 0 : 1];
          want.insert(want.end(), 4, uint8_t(from * 16 + 8 + c * 4 + chroma_row(from, y)));
        }
      EXPECT_EQ(std::vector<uint8_t>(f->GetData(), f->GetData() + want.size()), want) << n;
      ++n;
    }
    EXPECT_EQ(n, 3);
  }
  // Nothing at all while adjusting: the first pull ends.
  boost::intrusive_ptr<FrameList> empty(new FrameList(0, new ModeInfo(1)));
  auto adj = tpiimport::VideoFieldAdjuster::CreateInstance();
  empty->SafeActivate();
  adj->Connect(empty);
  adj->SafeActivate();
  EXPECT_FALSE(adj->NextTypedUnit());
}

}  // namespace
