// The cell's video sink in process, over the test host: frames decoded into its own samples go
// on as those samples; the repeats of a first or last frame are samples of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "tpi/plugin.h"
#include "tpihost/host.h"
#include "vntsvob/targets.h"

namespace {

class InProcessPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t, TPIPluginInfo*) override { return 2; }
  int GetPluginNames(uintptr_t, TPIPluginNames*) override { return 2; }
  int CreateInstance(uintptr_t, CTPIInstance**) override { return 2; }
};
InProcessPlugin g_plugin;

constexpr int64_t kFrame = 900900;

class Size : public qvvideo::HasFrameSize {
 public:
  qvvideo::FrameSize GetFrameSize() const override { return {4, 2}; }
};

// A frame in a picture store's memory, every byte `value`, holding it until it is gone.
class StoredFrame : public qvvideo::VideoUnit, public qvmpeg::StoredPicture {
 public:
  StoredFrame(std::shared_ptr<qvmpeg::PictureStore> store, int value)
      : store_(std::move(store)), token_(store_->Acquire(4, 2, &data_, &stride_)) {
    if (token_) std::memset(data_, value, size_t(stride_) * 2);
  }
  ~StoredFrame() override {
    if (token_) store_->Release(token_);
  }
  int32_t GetLineCount() const override { return 2; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return data_; }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = new Size; }
  const qvmpeg::PictureStore* GetStore() const override { return store_.get(); }
  void* GetStoreToken() const override { return token_; }

 private:
  std::shared_ptr<qvmpeg::PictureStore> store_;
  uint8_t* data_ = nullptr;
  int32_t stride_ = 0;
  void* token_;
};

class StoredFrames : public qvvideo::VideoSource {
 public:
  StoredFrames(int count, std::shared_ptr<qvmpeg::PictureStore> store)
      : count_(count), store_(std::move(store)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info.reset(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (next_ < count_) out = new StoredFrame(store_, next_++);
  }

 private:
  int count_, next_ = 0;
  std::shared_ptr<qvmpeg::PictureStore> store_;
};

TEST(VobVideoTarget, FramesInItsStoreGoOnWithoutACopyAndRepeatsAreSamplesOfTheirOwn) {
  tpihost::Host host;
  host.MakeCurrent();
  TPIHostInit init = host.HostInit();
  ASSERT_EQ(g_plugin.Initialize(&init), 0);
  TPIStreamFormat format;
  format.Init(0);
  format.video.width = 4;
  format.video.height = 2;
  format.video.SetPixelType(TPI_PIXEL_YUY2);
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the target's store" : "another target's store");
    vntsvob::VideoTargetPtr target(new vntsvob::VideoTarget);
    target->SetFormat(&format);
    std::shared_ptr<qvmpeg::PictureStore> store = target->MakePictureStore();
    ASSERT_NE(store, nullptr);
    vntsvob::VideoTargetPtr other(new vntsvob::VideoTarget);
    other->SetFormat(&format);
    boost::intrusive_ptr<StoredFrames> frames(
        new StoredFrames(3, own ? store : other->MakePictureStore()));
    frames->SafeActivate();
    target->Connect(frames);
    target->SetFrameDuration(kFrame);
    // The first frame twice more, three frames, the last repeated to seven.
    target->SetLength(7 * kFrame);
    target->SafeActivate();
    target->RepeatFirstFrame(2);
    std::vector<TPISample*> samples;
    TPISample* s = nullptr;
    while (target->NextSample(&s, true)) samples.push_back(s);
    ASSERT_EQ(samples.size(), 7u);
    const int values[7] = {0, 0, 0, 1, 2, 2, 2};
    std::set<const uint8_t*> pictures;
    for (size_t i = 0; i < samples.size(); ++i) {
      const TPISampleBuffer* b = samples[i]->GetBuffer();
      EXPECT_EQ(samples[i]->start, int64_t(i) * kFrame) << i;
      EXPECT_EQ(b->data[0], values[i]) << i;
      EXPECT_EQ(b->data[b->stride + 7], values[i]) << i;
      pictures.insert(b->data);
    }
    // Every sample its own picture memory, also the repeats.
    EXPECT_EQ(pictures.size(), samples.size());
    // In place the three decoded frames are three of the samples; copied they are three more.
    EXPECT_EQ(host.LiveSamples(), own ? 7 : 8);
    for (TPISample* p : samples) host.ReleaseSample(p);
    target->SafeInactivate();
    frames.reset();
    EXPECT_EQ(host.LiveSamples(), 0);
  }
  EXPECT_EQ(host.BadReleases(), 0);
}

}  // namespace
