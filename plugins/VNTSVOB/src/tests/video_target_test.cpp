// The cell's video sink in process, over the test host: frames decoded into its own samples go
// on as those samples; the repeats of a first or last frame are samples of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "import/tests/doubles.h"
#include "tpi/plugin.h"
#include "tpihost/host.h"
#include "vntsvob/targets.h"

namespace {

importtest::InProcessPlugin g_plugin;

constexpr int64_t kFrame = 900900;

class Size : public qvvideo::HasFrameSize {
 public:
  qvvideo::FrameSize GetFrameSize() const override { return {4, 2}; }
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
    boost::intrusive_ptr<importtest::StoredFrames> frames(
        new importtest::StoredFrames(3, own ? store : other->MakePictureStore(), new Size));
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
