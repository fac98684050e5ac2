// The host editing application's timeline as a job source, from its parameter block.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_module.h"
#include "tv3test/support.h"

namespace {

// The 1028-byte block: video format, audio format (kind -1: none), duration halves, title.
std::vector<uint8_t> Block(int64_t duration, const char* title) {
  std::vector<uint8_t> b(1028, 0);
  TPIStreamFormat video;
  video.Init(0);
  video.video.width = 720;
  video.video.height = 480;
  video.video.SetPixelType(TPI_PIXEL_YUY2);
  video.video.flags |= TPI_VF_SIZE;
  std::memcpy(b.data(), &video, sizeof video);
  // The sound format starts at byte 120, and -1 in its first four bytes is what makes HasStream(1)
  // false in SourceFromTheBlock. BlockWithSound writes a real format over it.
  const int32_t none = -1;
  std::memcpy(b.data() + 120, &none, 4);
  // The unsigned cast comes before the shift, so the upper half is plain bits whatever the sign.
  // Ten seconds are 270000000 ticks, which fit the low half and leave the high one 0.
  const uint32_t low = uint32_t(duration), high = uint32_t(uint64_t(duration) >> 32);
  std::memcpy(b.data() + 240, &low, 4);
  std::memcpy(b.data() + 244, &high, 4);
  std::strcpy(reinterpret_cast<char*>(b.data() + 248), title);
  return b;
}

// The export loader's two sinks: the engine's notifications and the source's requests.
struct Loader : CBaseClass, CVNTLoaderMsgHandler {
  int OnMessage(int code, intptr_t param) override {  // the engine's
    // Loading texts are left out of the record, so the first event a test sees is the start of the
    // pass, even when this test is the one that made the engine load its plug-ins.
    if (code == VNT_MSG_LOADING_TEXT) return 1;
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(code, param);
    cv.notify_all();
    return 1;
  }
  // Code 0 asks to begin a pass and code 1 is the poll made at each delivery. Both get the same
  // answer, 1 while accept_pass holds.
  int OnMessage(int code, int arg) override {  // the source's
    std::lock_guard<std::mutex> lock(mutex);
    requests.emplace_back(code, arg);
    if (code == 0) ++passes;
    cv.notify_all();
    return accept_pass ? 1 : 0;
  }
  template <class F>
  bool Wait(F done) {
    // The condition runs with the mutex held, so it may read the members directly but must not
    // lock again: the mutex is not recursive. After 60 seconds the wait gives up, and a hang
    // becomes a failed assertion.
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), done);
  }
  // Reads events without locking, so the caller holds the mutex. A finish, an error and a user's
  // stop all count; the tests look at the last event to tell which it was.
  bool Ended() const {
    for (const auto& e : events)
      if (e.first == VNT_MSG_CNV_FINISHED || e.first == VNT_MSG_CNV_STOPWITHERROR ||
          e.first == VNT_MSG_CNV_USERSTOP)
        return true;
    return false;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, intptr_t>> events;
  std::vector<std::pair<int, int>> requests;
  int passes = 0;
  bool accept_pass = true;
};

// Block's picture format made small and given a frame time, plus 16-bit stereo sound at 48000 Hz.
// A frame of 1080000 ticks at 27000000 a second is 1/25 s, which is 1920 sound frames of 4 bytes.
std::vector<uint8_t> BlockWithSound(int64_t duration) {
  std::vector<uint8_t> b = Block(duration, "Timeline 2");
  TPIStreamFormat& video = *reinterpret_cast<TPIStreamFormat*>(b.data());
  video.video.width = 64;
  video.video.height = 36;
  video.video.SetPixelAspect(1, 1);
  video.video.field_order = 3;
  video.video.duration.Set(1080000, 1);
  video.video.flags |= TPI_VF_FIELD_ORDER | TPI_VF_FRAME_DURATION;
  TPIStreamFormat audio;
  audio.Init(1);
  audio.audio.size = 37;
  audio.audio.sample_type = 1;
  audio.audio.sample_rate = 48000;
  audio.audio.bits_per_sample = 16;
  audio.audio.SetChannels(DefaultSpeakerMask(2), 2);
  audio.audio.flags |= TPI_AF_SAMPLE_TYPE | TPI_AF_SAMPLE_RATE | TPI_AF_BITS | TPI_AF_CHANNELS;
  std::memcpy(b.data() + 120, &audio, sizeof audio);
  return b;
}

class EngineHostTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    allocate_ = module_->Function<VNTAllocateSampleFn>("AllocateSampleMFC");
    // As the export loader does: no window, its client code, silent, a handler.
    JobManager* jm = nullptr;
    ASSERT_EQ(module_->Function<VNTCreateJobMgrFn>("CreateJobMgr")(&jm, nullptr, nullptr,
                                                                   VNT_CLIENT_EXPORT),
              0);
    jm_.reset(jm);
    ASSERT_EQ(jm_->SetSilent(TRUE), 0);
    ASSERT_EQ(jm_->SetMessageHandler(&loader_), 0);
  }
  // The job manager holds a pointer to loader_ and its code lives in module_, so it has to go
  // before both.
  void TearDown() override { jm_.reset(); }
  void AddSink() {
    ASSERT_EQ(jm_->SetDefaultTargetDir(dir_.path().c_str()), 0);
    VNTPresetInfo sink{};
    for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
      ASSERT_EQ(jm_->GetTemplate(i, &sink), 0);
      if (std::string(sink.name) == "Sink") break;
    }
    ASSERT_EQ(jm_->AddTargetsFromTemplate(&sink, nullptr), 0);
  }
  // Makes sample n of either kind from the engine's own allocator, in the format given. Both kinds
  // cover the same 1080000 ticks, so picture n and sound n lie side by side in time: n = 2 gives
  // 2160000 to 3240000.
  TPISample* Frame(const TPIStreamFormat& f, int n) {
    TPISample* s = nullptr;
    EXPECT_EQ(allocate_(&s, &f), 0);
    if (!s) return nullptr;
    TPISampleBuffer* b = s->GetBuffer();
    if (f.kind == 0) {
      std::memset(b->data, 0x80, size_t(b->stride) * b->height);
      // The number rides in the first byte of the picture, so that ReadSink can check the order
      // from what the sink wrote. A byte holds up to 255, and the longest pass here has 70
      // pictures.
      b->data[0] = static_cast<uint8_t>(n);
      s->start = n * 1080000LL;
      s->end = s->start + 1080000;
    } else {
      b->sample_count = 1920;
      std::memset(b->audio_data, 0, size_t(1920) * 4);
      s->start = n * 1080000LL;
      s->end = s->start + 1080000;
    }
    return s;
  }

  // What the sink wrote: the pictures' numbers checked in order, and the sound frames.
  void ReadSink(int* pictures, long* frames) {
    const std::vector<uint8_t> text = tv3test::ReadFile(dir_.File("sink.txt"));
    std::istringstream in(std::string(text.begin(), text.end()));
    *pictures = 0;
    *frames = 0;
    // An entry is a kind, a start and a value: for V the picture's number, for A a count of sound
    // frames. Pictures are compared with a running count, so a lost, repeated or swapped one
    // fails; the start is read but not checked.
    for (std::string kind; in >> kind;) {
      long long start = 0, value = 0;
      in >> start >> value;
      if (kind == "V") {
        EXPECT_EQ(value, (*pictures)++) << "pictures in order";
      } else if (kind == "A") {
        *frames += value;
      }
    }
  }
  // A pass of `count` pictures with sound begun through the host's timeline, into the sink.
  void BeginPass(int count, TPIStreamFormat* video, TPIStreamFormat* audio, CVNTSrcModule** src) {
    // The length is exactly count frames: 10 gives 10800000 ticks, 10 x 1080000. A failed ASSERT
    // leaves only this helper, so its callers wrap it in ASSERT_NO_FATAL_FAILURE.
    std::vector<uint8_t> block = BlockWithSound(27000000LL * count / 25);
    ASSERT_EQ(jm_->AddSourceModule(CLSID_HostTimelineSource, block.data(), nullptr, 0), 0);
    std::memcpy(video, block.data(), sizeof *video);
    std::memcpy(audio, block.data() + 120, sizeof *audio);
    AddSink();
    *src = jm_->GetSource(0);
    ASSERT_NE(*src, nullptr);
    // The parameter travels as an untyped pointer, so the cast to the request base has to be made
    // here: that base sits at another address inside Loader than the object itself.
    ASSERT_EQ(
        (*src)->SetParam(VNT_PARAM_REQUEST_SINK, static_cast<CVNTLoaderMsgHandler*>(&loader_)), 0);
    ASSERT_EQ(jm_->StartConversion(FALSE), 0);
    // Samples are refused outside a pass, so a test may deliver only after the source has asked to
    // begin one.
    ASSERT_TRUE(loader_.Wait([&] { return loader_.passes == 1; }));
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  std::unique_ptr<platform::LoadedModule> module_;
  VNTAllocateSampleFn allocate_ = nullptr;
  Loader loader_;
  std::unique_ptr<JobManager> jm_;
};

TEST_F(EngineHostTimeline, FramesAndSoundPushedByTheHostAreConverted) {
  std::vector<uint8_t> block = BlockWithSound(27000000LL * 10 / 25);
  ASSERT_EQ(jm_->AddSourceModule(CLSID_HostTimelineSource, block.data(), nullptr, 0), 0);
  TPIStreamFormat video, audio;
  std::memcpy(&video, block.data(), sizeof video);
  std::memcpy(&audio, block.data() + 120, sizeof audio);
  std::fill(block.begin(), block.end(), 0xEE);  // the caller unmaps it at once
  AddSink();
  CVNTSrcModule* src = jm_->GetSource(0);
  ASSERT_NE(src, nullptr);
  // Outside a pass nothing is wanted and nothing is taken.
  EXPECT_NE(src->SetParam(VNT_PARAM_STREAM_WANTED, reinterpret_cast<void*>(intptr_t{0})), 0);
  EXPECT_NE(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(video, 0)), 0);
  ASSERT_EQ(src->SetParam(VNT_PARAM_REQUEST_SINK, static_cast<CVNTLoaderMsgHandler*>(&loader_)), 0);

  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_TRUE(loader_.Wait([&] { return loader_.passes == 1; }));
  // The stream kind is passed as the pointer's value itself, not as an address. 0 and 1 are
  // pictures and sound; 2 names no stream and is refused even during the pass.
  EXPECT_EQ(src->SetParam(VNT_PARAM_STREAM_WANTED, reinterpret_cast<void*>(intptr_t{0})), 0);
  EXPECT_EQ(src->SetParam(VNT_PARAM_STREAM_WANTED, reinterpret_cast<void*>(intptr_t{1})), 0);
  EXPECT_NE(src->SetParam(VNT_PARAM_STREAM_WANTED, reinterpret_cast<void*>(intptr_t{2})), 0);
  // A picture of another size is turned away, the pass goes on.
  TPIStreamFormat other = video;
  other.video.width = 32;
  EXPECT_NE(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(other, 0)), 0);
  for (int n = 0; n < 10; ++n) {
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(video, n)), 0) << n;
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(audio, n)), 0) << n;
  }
  // A null sample is the host's way to end the pass; without it the source would go on waiting for
  // more.
  ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, nullptr), 0);
  ASSERT_TRUE(loader_.Wait([&] { return loader_.Ended(); }));
  {
    std::lock_guard<std::mutex> lock(loader_.mutex);
    ASSERT_FALSE(loader_.events.empty());
    EXPECT_EQ(loader_.events.front().first, VNT_MSG_CNV_PASS_START);
    EXPECT_EQ(loader_.events.back().first, VNT_MSG_CNV_FINISHED);
    // The pass began once, and each delivery asked whether to stop.
    int polls = 0;
    // Twenty deliveries, ten of each kind, make at least twenty polls. More are allowed for, as
    // the refused picture may ask too.
    for (const auto& r : loader_.requests) polls += r.first == 1;
    EXPECT_EQ(loader_.passes, 1);
    EXPECT_GE(polls, 20);
  }
  int pictures = 0;
  long frames = 0;
  ReadSink(&pictures, &frames);
  EXPECT_EQ(pictures, 10);
  EXPECT_EQ(frames, 19200);
  // After the pass the source takes nothing more.
  EXPECT_NE(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(video, 10)), 0);
}

// Fewer samples than a batch, then the host holds without ending the pass: the target still
// gets them (its progress reaches the last picture), and a stop then ends the job at once.
TEST_F(EngineHostTimeline, AFewSamplesReachTheTargetWhileTheHostHoldsAndAStopEndsAtOnce) {
  TPIStreamFormat video, audio;
  CVNTSrcModule* src = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginPass(10, &video, &audio, &src));
  // Picture 5 stands halfway through a pass of 10, so a progress of 127 out of 255 needs the
  // second pair to have arrived; picture 0 ends at a tenth, about 25.
  for (int n : {0, 5}) {
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(video, n)), 0) << n;
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(audio, n)), 0) << n;
  }
  // The progress is the second lowest byte of the parameter: 0x7F00 gives 127. The result is -1
  // before the first such event, and the caller holds the mutex.
  auto progress = [&] {
    int p = -1;
    for (const auto& e : loader_.events)
      if (e.first == VNT_MSG_CNV_PROGRESS)
        p = std::max(p, static_cast<int>((e.second >> 8) & 0xFF));
    return p;
  };
  {
    std::unique_lock<std::mutex> lock(loader_.mutex);
    EXPECT_TRUE(
        loader_.cv.wait_for(lock, std::chrono::seconds(5), [&] { return progress() >= 127; }))
        << "the second picture did not reach the target; progress " << progress();
    // Shows that the samples got through while the pass was open and were not flushed by its end.
    EXPECT_FALSE(loader_.Ended());
  }
  const auto begin = std::chrono::steady_clock::now();
  // The mutex was released with the block above, so the handler can record the engine's messages
  // during the stop.
  ASSERT_EQ(jm_->StopConversion(2), 0);
  ASSERT_TRUE(loader_.Wait([&] { return loader_.Ended(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  std::lock_guard<std::mutex> lock(loader_.mutex);
  EXPECT_EQ(loader_.events.back().first, VNT_MSG_CNV_USERSTOP);
}

// However few samples the pass has, the last ones reach the target before it finishes.
class EngineHostTimelineEnd : public EngineHostTimeline,
                              public ::testing::WithParamInterface<int> {};

// The null sample comes straight after the last pair, so whatever is still waiting to fill a batch
// has to be sent on before the finish is reported.
TEST_P(EngineHostTimelineEnd, EverySampleArrivesBeforeTheEnd) {
  const int count = GetParam();
  TPIStreamFormat video, audio;
  CVNTSrcModule* src = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginPass(count, &video, &audio, &src));
  for (int n = 0; n < count; ++n) {
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(video, n)), 0) << n;
    ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, Frame(audio, n)), 0) << n;
  }
  ASSERT_EQ(src->SetParam(VNT_PARAM_DELIVER_SAMPLE, nullptr), 0);
  ASSERT_TRUE(loader_.Wait([&] { return loader_.Ended(); }));
  {
    std::lock_guard<std::mutex> lock(loader_.mutex);
    EXPECT_EQ(loader_.events.back().first, VNT_MSG_CNV_FINISHED);
  }
  int pictures = 0;
  long frames = 0;
  ReadSink(&pictures, &frames);
  EXPECT_EQ(pictures, count);
  EXPECT_EQ(frames, 1920L * count);
}

// One sample, fewer than a batch, a batch and one more, several batches and a part.
INSTANTIATE_TEST_SUITE_P(Counts, EngineHostTimelineEnd, ::testing::Values(1, 2, 4, 9, 70));

TEST_F(EngineHostTimeline, ALoaderThatTurnsThePassDownStopsTheJob) {
  std::vector<uint8_t> block = BlockWithSound(27000000LL);
  ASSERT_EQ(jm_->AddSourceModule(CLSID_HostTimelineSource, block.data(), nullptr, 0), 0);
  AddSink();
  CVNTSrcModule* src = jm_->GetSource(0);
  ASSERT_EQ(src->SetParam(VNT_PARAM_REQUEST_SINK, static_cast<CVNTLoaderMsgHandler*>(&loader_)), 0);
  // As the loader does: the pass turned down, the job stopped from inside the request.
  struct StopOnPass : CVNTLoaderMsgHandler {
    int OnMessage(int code, int) override {
      // The pass cannot go on until this request is answered, so StopConversion must come back
      // without waiting for the job to end.
      if (code == 0) jm->StopConversion(2);
      return code == 0 ? 0 : 1;
    }
    JobManager* jm = nullptr;
  } stopper;
  stopper.jm = jm_.get();
  // Takes the place of loader_ for the source's requests only. The engine's notifications still go
  // to loader_, where the end of the job is awaited.
  ASSERT_EQ(src->SetParam(VNT_PARAM_REQUEST_SINK, static_cast<CVNTLoaderMsgHandler*>(&stopper)), 0);
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_TRUE(loader_.Wait([&] { return loader_.Ended(); }));
  std::lock_guard<std::mutex> lock(loader_.mutex);
  EXPECT_EQ(loader_.events.back().first, VNT_MSG_CNV_USERSTOP);
}

TEST_F(EngineHostTimeline, SourceFromTheBlock) {
  std::vector<uint8_t> block = Block(27000000LL * 10, "Timeline 1");
  ASSERT_EQ(jm_->AddSourceModule(CLSID_HostTimelineSource, block.data(), nullptr, 0), 0);
  std::fill(block.begin(), block.end(), 0xEE);  // the caller unmaps it at once
  ASSERT_EQ(jm_->GetSourceCount(), 1);
  CVNTSrcModule* src = jm_->GetSource(0);
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(src->HasStream(0));
  EXPECT_FALSE(src->HasStream(1));
  EXPECT_EQ(src->GetDuration(), 27000000LL * 10);
  char name[64] = {};
  ASSERT_EQ(src->GetName(name, sizeof name), 0);
  EXPECT_STREQ(name, "Timeline 1");
  // Starts as a non-null value, so that the check for null shows the failing call wrote it.
  CVNTPropertyList* list = reinterpret_cast<CVNTPropertyList*>(1);
  EXPECT_NE(src->GetPropertyList(&list), 0);
  EXPECT_EQ(list, nullptr);

  // A saved project keeps the target and leaves the timeline out; the source can be removed.
  AddSink();
  const std::string project = dir_.File("job.TVP");
  ASSERT_EQ(jm_->SaveProject(project.c_str()), 0);
  std::vector<uint8_t> text = tv3test::ReadFile(project);
  EXPECT_EQ(std::string(text.begin(), text.end()).find("Timeline 1"), std::string::npos);
  EXPECT_EQ(jm_->RemoveSource(src), 0);
  EXPECT_EQ(jm_->GetSourceCount(), 0);
  // A class no installed plug-in has is refused with its reason.
  const int r =
      jm_->AddSourceModule(TPIGuid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, nullptr, nullptr, 0);
  EXPECT_EQ(r, VNT_E_NO_PLUGIN);
}

}  // namespace
