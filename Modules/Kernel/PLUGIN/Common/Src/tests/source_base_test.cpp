// The source base in process: clipping, pending samples, still pictures and markers, with the
// test host answering the sample service.
#include <gtest/gtest.h>

#include <cstring>

#include "tpi/marker.h"
#include "tpi/plugin.h"
#include "tpi/src_instance.h"
#include "tpihost/host.h"

namespace {

// Refuses each index with 2, because the tests build their Source objects directly. Only the
// inherited Initialize() matters here: it takes the host's init record.
class InProcessPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t, TPIPluginInfo*) override { return 2; }
  int GetPluginNames(uintptr_t, TPIPluginNames*) override { return 2; }
  int CreateInstance(uintptr_t, CTPIInstance**) override { return 2; }
};
// One object serves the whole run, so SetUp() initializes it again for each test and needs 0 every
// time.
InProcessPlugin g_plugin;

class Source : public CTPIBaseSrcInstance {
 public:
  Source() : CTPIBaseSrcInstance(false) {}
  // Frame duration as a fraction of 27 MHz ticks: 1080000 / 1 is 1/25 second. The clip tests
  // depend on it, since in and out points are moved to whole frames of this length.
  int64_t num = 1080000, den = 1;
  int OnOpenSource(const char*) override { return 0; }
  int OnGetSourceInfo(TPISourceInfo*) override { return 0; }
  int OnGetStreamInfo(int, TPIStreamInfo*) override { return 0; }
  int OnGetFrame(TPISample**, int64_t) override { return 2; }
  int OnSetOutputFormat(TPIStreamFormat*) override { return 0; }
  // Only video (kind 0) has a format, and the index is ignored. The base can therefore learn a
  // frame duration without SetOutputFormat() having been called.
  int OnGetOutputFormat(int kind, int, TPIStreamFormat* f) override {
    if (kind != 0) return 2;
    f->Init(0);
    f->video.duration.Set(num, den);
    f->video.flags = TPI_VF_FRAME_DURATION;
    return 0;
  }
};

class SourceBase : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.MakeCurrent();
    TPIHostInit init = host_.HostInit();
    ASSERT_EQ(g_plugin.Initialize(&init), 0);
    audio_.Init(1);
    audio_.audio.sample_type = 1;
    audio_.audio.sample_rate = 48000;
    audio_.audio.channels = 2;
    audio_.audio.bits_per_sample = 16;
    // 4800 samples at 48 kHz last 0.1 second, or 2700000 ticks. No test asks Audio() for more than
    // this count, which the template is allocated with.
    audio_.audio.sample_count = 4800;
    video_.Init(0);
    video_.video.width = 16;
    video_.video.height = 4;
    video_.video.SetPixelType(TPI_PIXEL_YUY2);
  }
  // Checks ownership after each test, when the local Source is already destroyed. Samples given to
  // SampleWrapper() are not released by the tests, while those given to ClipToRange() are.
  void TearDown() override {
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  // Writes the sample index into both channels, so a test can read from the first value left after
  // a cut how many samples were removed.
  TPISample* Audio(int64_t start, uint32_t count) {
    TPISample* s = host_.AllocateSample(audio_);
    auto* pcm = reinterpret_cast<int16_t*>(s->buffer->audio_data);
    for (uint32_t i = 0; i < count; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(i);
    s->buffer->sample_count = count;
    s->start = start;
    // One sample lasts 562.5 ticks, so the product is formed before the division. It needs 64
    // bits: 4800 x 27000000 is far beyond 32.
    s->end = start + int64_t{count} * 27000000 / 48000;
    return s;
  }
  TPISample* Video(int64_t start, int64_t end) {
    TPISample* s = host_.AllocateSample(video_);
    s->start = start;
    s->end = end;
    return s;
  }
  // A duration of 0 with the duration flag set is what makes the source treat its video as stills.
  void SetStill(Source& src) {
    TPIStreamFormat f;
    f.Init(0);
    f.video.duration.Set(0, 1);
    f.video.flags = TPI_VF_FRAME_DURATION;
    ASSERT_EQ(src.SetOutputFormat(&f), 0);
  }

  tpihost::Host host_;
  TPIStreamFormat audio_, video_;
};

TEST_F(SourceBase, AudioBlockHoldingTheInPointKeepsItsLastSamples) {
  Source src;
  src.SetInPoint(1500000);  // requested 1080000, effective 0
  TPISample* s = Audio(0, 4800);
  TPISample* original = s;
  ASSERT_EQ(src.ClipToRange(&s), CTPIBaseSrcInstance::kPass);
  ASSERT_NE(s, original);  // a new host sample replaced the block
  // Times are counted from the in point after clipping. The kept part ran from 1080000 to 2700000
  // and becomes 0 to 1620000.
  EXPECT_EQ(s->start, 0);
  EXPECT_EQ(+s->buffer->sample_count, 2880u);  // (2700000 - 1080000) x 48000 / 27 MHz
  EXPECT_EQ(s->end, 1620000);
  auto* pcm = reinterpret_cast<int16_t*>(s->buffer->audio_data);
  EXPECT_EQ(pcm[0], 1920);  // the block's sample 1920 is the first kept
  // Only the replacement is released here. The original block must already have been given back by
  // ClipToRange(), or TearDown() would still count it as live.
  host_.ReleaseSample(s);
}

TEST_F(SourceBase, AudioBlockHoldingTheOutPointKeepsItsFirstSamples) {
  Source src;
  src.SetOutPoint(2000000);  // requested 2160000
  TPISample* s = Audio(2000000, 4800);
  ASSERT_EQ(src.ClipToRange(&s), CTPIBaseSrcInstance::kPass);
  EXPECT_EQ(s->start, 2000000);
  // 160000 ticks remain before the out point at 2160000. That is 160000 x 48000 / 27000000 =
  // 284.4, cut down to whole samples. With no in point set, the start stays at 2000000.
  EXPECT_EQ(+s->buffer->sample_count, 284u);
  auto* pcm = reinterpret_cast<int16_t*>(s->buffer->audio_data);
  EXPECT_EQ(pcm[2 * 283], 283);
  host_.ReleaseSample(s);
}

TEST_F(SourceBase, ClipResultsByPosition) {
  Source src;
  src.SetInPoint(1500000);
  src.SetOutPoint(5000000);  // requested 5400000
  struct Case {
    int kind;
    int64_t start, end;
    int result;
  };
  // The kept range includes its start and excludes its end: 1080000 up to but not including
  // 5400000. A frame ending exactly at 1080000 is before it, and a sample starting exactly at
  // 5400000 is past it.
  const Case cases[] = {
      {1, 0, 1000000, CTPIBaseSrcInstance::kBeforeIn},
      {1, 1080000, 2000000, CTPIBaseSrcInstance::kPass},
      {1, 5400000, 6000000, CTPIBaseSrcInstance::kPastOut},
      {0, 0, 1080000, CTPIBaseSrcInstance::kBeforeIn},
      {0, 1080000, 2160000, CTPIBaseSrcInstance::kPass},
      {0, 5400000, 6480000, CTPIBaseSrcInstance::kPastOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    TPISample* s = c.kind == 1 ? Audio(c.start, uint32_t((c.end - c.start) * 48000 / 27000000))
                               : Video(c.start, c.end);
    // Audio() derives the end from whole samples, so 1000000 ticks become 1777 samples and an end
    // of 999562. The exact end of the case is put back before clipping.
    s->end = c.end;
    EXPECT_EQ(src.ClipToRange(&s), c.result);
    if (c.result == CTPIBaseSrcInstance::kPass) {
      EXPECT_EQ(s->start, c.start - 1080000);
    }
    // The sample still belongs to the caller when the result is not kPass.
    host_.ReleaseSample(s);
  }
}

TEST_F(SourceBase, PcmWithoutARateIsDroppedNotDividedBy) {
  Source src;
  src.SetInPoint(1500000);
  TPISample* s = Audio(0, 4800);
  // The in point at 1080000 lies inside this block, so cutting it would need the rate to turn
  // ticks into samples.
  s->buffer->sample_rate = 0;
  EXPECT_EQ(src.ClipToRange(&s), CTPIBaseSrcInstance::kDrop);
  host_.ReleaseSample(s);
}

// A still's length is known only when the next one arrives, so the base holds one back. The second
// still closes the first at 5 seconds, which goes out as pieces of 2, 2 and 1 seconds.
TEST_F(SourceBase, LongStillsGoAsTwoSecondPiecesAndRepeatsAreDropped) {
  Source src;
  SetStill(src);
  ASSERT_EQ(src.SetSampleCallback(&tpihost::Host::SampleCallback, tpihost::Host::Arg(&host_)), 0);
  ASSERT_EQ(src.SetStatusCallback(&tpihost::Host::StatusCallback, tpihost::Host::Arg(&host_)), 0);
  const int64_t s5 = 5 * 27000000;
  TPISample* a = Video(0, 0);
  ASSERT_EQ(CTPIBaseSrcInstance::SampleWrapper(a, uintptr_t(&src)), 0);
  // Has the same start as the sample being held, so it yields no output, though it still counts as
  // an arrival.
  TPISample* repeat = Video(0, 0);
  ASSERT_EQ(CTPIBaseSrcInstance::SampleWrapper(repeat, uintptr_t(&src)), 0);
  TPISample* b = Video(s5, s5);
  ASSERT_EQ(CTPIBaseSrcInstance::SampleWrapper(b, uintptr_t(&src)), 0);
  ASSERT_EQ(CTPIBaseSrcInstance::StatusWrapper(TPI_STATUS_FINISHED, 0, uintptr_t(&src)), 0);
  auto v = host_.Samples(0);
  ASSERT_EQ(v.size(), 5u);
  const int64_t two = 54000000;
  EXPECT_EQ(v[0].start, 0);
  EXPECT_EQ(v[0].end, two);
  EXPECT_EQ(v[1].start, two);
  EXPECT_EQ(v[1].end, 2 * two);
  EXPECT_EQ(v[2].start, 2 * two);
  EXPECT_EQ(v[2].end, s5);
  // At the end the last still lasts start / (count - 1): three samples arrived (the repeat
  // counts), so 2.5 seconds, again cut at two.
  EXPECT_EQ(v[3].start, s5);
  EXPECT_EQ(v[3].end, s5 + two);
  EXPECT_EQ(v[4].start, s5 + two);
  EXPECT_EQ(v[4].end, s5 + s5 / 2);
  // Five pieces come from two stills. Each still supplies one piece itself, so the clones are 2
  // for the first and 1 for the second.
  EXPECT_EQ(host_.Clones(), 3);
}

TEST_F(SourceBase, EndOfStreamGivesThePendingSampleItsEnd) {
  Source src;
  TPIStreamFormat f;
  f.Init(0);
  f.video.duration.Set(1080000, 1);
  f.video.flags = TPI_VF_FRAME_DURATION;
  src.SetOutputFormat(&f);
  src.SetSampleCallback(&tpihost::Host::SampleCallback, tpihost::Host::Arg(&host_));
  src.SetStatusCallback(&tpihost::Host::StatusCallback, tpihost::Host::Arg(&host_));
  // The frames arrive with an end of 0, so the ends checked below must be worked out by the base.
  CTPIBaseSrcInstance::SampleWrapper(Video(0, 0), uintptr_t(&src));
  CTPIBaseSrcInstance::SampleWrapper(Video(1080000, 0), uintptr_t(&src));
  CTPIBaseSrcInstance::SampleWrapper(Audio(0, 4800), uintptr_t(&src));
  CTPIBaseSrcInstance::SampleWrapper(Audio(2700000, 4800), uintptr_t(&src));
  // One end status is sent for each stream, 0 for video and 1 for audio. Both last samples must be
  // out before the counts below can hold.
  EXPECT_EQ(CTPIBaseSrcInstance::StatusWrapper(TPI_STATUS_STREAM_END, 0, uintptr_t(&src)), 0);
  EXPECT_EQ(CTPIBaseSrcInstance::StatusWrapper(TPI_STATUS_STREAM_END, 1, uintptr_t(&src)), 0);
  auto v = host_.Samples(0);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].end, 2160000);  // start + D
  auto a = host_.Samples(1);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].end, 2700000);
  EXPECT_EQ(a[1].end, 5400000);  // start + 4800 samples
  auto st = host_.Statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].type, TPI_STATUS_STREAM_END);
  EXPECT_EQ(+st[1].index, 1);
}

TEST_F(SourceBase, WithoutAHostStatusFunctionTheWrapperAnswers2) {
  Source src;
  EXPECT_EQ(CTPIBaseSrcInstance::StatusWrapper(1, 0, uintptr_t(&src)), 2);
  EXPECT_EQ(src.Stop(0), 0);  // no thread: only the hook
}

TEST(Markers, ListGrowsByTwentyAndKeepsOrder) {
  CObjectClassList<CMarkerContainer*> list;
  EXPECT_EQ(list.GetCapacity(), 40);
  std::vector<CMarkerContainer*> added;
  // The first 40 markers fit the initial capacity. The 41st forces one growth step of 20, to 60.
  for (int i = 0; i < 41; ++i) {
    auto* m = new CMarkerContainer;
    m->time = i;
    added.push_back(m);
    EXPECT_EQ(list.Add(m), 1);
  }
  EXPECT_EQ(list.GetCapacity(), 60);
  EXPECT_EQ(list.GetCount(), 41);
  for (int i = 0; i < 41; ++i) EXPECT_EQ(list.GetAt(i)->time, i);
  EXPECT_EQ(list.IndexOf(added[7]), 7);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  // Emptying the list keeps its storage. The lookup after it only compares pointer values and does
  // not read the marker.
  EXPECT_EQ(list.GetCapacity(), 60);
  EXPECT_EQ(list.IndexOf(added[0]), -1);
}

TEST_F(SourceBase, MarkerNamesAreBoundedToTheirField) {
  Source src;
  std::string huge(5000, 'm');
  ASSERT_EQ(src.AddMarker(0, huge.c_str()), 0);
  char name[CTPIBaseSrcInstance::kMaxName];
  std::memset(name, 0, sizeof name);
  ASSERT_EQ(src.GetMarkerName(0, name), 0);
  // A 5000 character name is cut so that the terminator still fits in the last byte of the field.
  EXPECT_EQ(std::strlen(name), CTPIBaseSrcInstance::kMaxName - 1);
}

}  // namespace
