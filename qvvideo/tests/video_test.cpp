/*
 * Checks the frame geometry, the frame timing and the facet lookup declared in qvvideo/video.h.
 * The geometry and timing tests run tables of inputs with hand-worked results, and a failing row
 * prints its input or description. The facet tests use small infos that derive from different sets
 * of facets, so presence and absence are both covered. The last test pulls from a stub source
 * holding one picture and one unit of another class.
 */
#include "qvvideo/video.h"

#include <gtest/gtest.h>

#include <boost/rational.hpp>
#include <functional>
#include <stdexcept>
#include <vector>

#include "qverror/exceptions.h"

namespace {
using namespace qvvideo;
using qvstream::Ptr;

struct SizeCase {
  int w, h, want_w, want_h;
};

TEST(NormalizeFrameSize, MapsCodedSizesToTheDisplayRasterAndLeavesOthers) {
  // The first twelve rows are the sizes that get mapped; the other nine must come back unchanged,
  // among them both target rasters and near misses such as 720 x 500.
  const SizeCase cases[] = {
      {720, 480, 720, 486}, {720, 512, 720, 486}, {720, 608, 720, 576},     {711, 480, 720, 486},
      {711, 486, 720, 486}, {711, 512, 720, 486}, {711, 608, 720, 576},     {704, 480, 720, 486},
      {704, 486, 720, 486}, {704, 512, 720, 486}, {704, 608, 720, 576},     {352, 240, 720, 486},
      {720, 486, 720, 486}, {720, 576, 720, 576}, {1920, 1080, 1920, 1080}, {720, 500, 720, 500},
      {704, 576, 704, 576}, {711, 576, 711, 576}, {352, 288, 352, 288},     {480, 480, 480, 480},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeFrameSize({c.w, c.h}), (FrameSize{c.want_w, c.want_h}))
        << c.w << " x " << c.h;
  }
}

TEST(MakeAspectRatio, NormalisesTheSizeAndKeepsTheRatio) {
  EXPECT_EQ(MakeAspectRatio({704, 480}, 4, 3), (FrameAndAspect{720, 486, 4, 3}));
  EXPECT_EQ(MakeAspectRatio({1920, 1080}, 16, 9), (FrameAndAspect{1920, 1080, 16, 9}));
}

// The pixel aspect ratio goes in as par_num over par_den, and the description is printed when a
// row fails.
struct GuessCase {
  const char* what;
  int w, h, par_num, par_den;
  FrameAndAspect want;
};

TEST(GuessAspectRatio, ChoosesTheDisplayRatio) {
  // The rows reach each way out of the function: square pixels, exact 4:3, exact 16:9 and the
  // normalised raster. PAL shows the exact match: 720/576 is 5/4, and 5/4 x 16/15 is 4/3. In the
  // last row 1920 x 2000001 passes 32 bits, and the ratio fits again once reduced.
  const GuessCase cases[] = {
      {"square pixels give the frame's ratio", 720, 480, 1, 1, {720, 480, 3, 2}},
      {"square HD", 1920, 1080, 1, 1, {1920, 1080, 16, 9}},
      {"NTSC 10/11 falls to the raster rule", 720, 480, 10, 11, {720, 486, 400, 297}},
      {"anamorphic HD comes out at 16:9", 1440, 1080, 4, 3, {1440, 1080, 16, 9}},
      {"PAL 16/15 is 4:3", 720, 576, 16, 15, {720, 576, 4, 3}},
      {"PAL 64/45 is 16:9", 720, 576, 64, 45, {720, 576, 16, 9}},
      {"704 wide NTSC is 4:3 as coded", 704, 480, 10, 11, {704, 480, 4, 3}},
      {"SIF keeps its size at 4:3", 352, 240, 10, 11, {352, 240, 4, 3}},
      {"608 lines go to the PAL raster", 720, 608, 59, 54, {720, 576, 295, 216}},
      {"a fine pixel ratio does not overflow",
       1920,
       1080,
       2000001,
       2000000,
       {1920, 1080, 666667, 375000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GuessAspectRatio({c.w, c.h}, Rational(c.par_num, c.par_den)), c.want) << c.what;
  }
  // Even the square-pixel case throws, because the frame's ratio is formed first.
  EXPECT_THROW(GuessAspectRatio({720, 0}, Rational(1, 1)), boost::bad_rational);
}

TEST(FrameCountToTime, TruncatesEachFrameToWholeTicks) {
  struct Case {
    int64_t frames;
    int num, den;
    uint64_t ticks;
  };
  // The 7 frames per second row pins the truncation, as 27000000 does not divide evenly by 7. The
  // last row needs a product far beyond 32 bits.
  const Case cases[] = {
      {3, 30000, 1001, 2702700},
      {1, 25, 1, 1080000},
      {0, 25, 1, 0},
      {1, 24000, 1001, 1126125},
      {1, 60000, 1001, 450450},
      {7, 7, 1, 26999994},
      {1000000000, 25, 1, 1080000000000000ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrameCountToTime(c.frames, Rational(c.num, c.den)), c.ticks)
        << c.frames << " @ " << c.num << "/" << c.den;
  }
  // Caught by hand instead of with EXPECT_THROW, so that the parameter name and the value text can
  // be checked too.
  try {
    FrameCountToTime(10, Rational(0, 1));
    FAIL() << "a zero frame rate was accepted";
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_EQ(e.GetParameterName(), "frame rate");
    EXPECT_EQ(e.GetValue(), "0/1");
  }
  EXPECT_THROW(FrameCountToTime(10, Rational(-25, 1)), qverror::InvalidParameterException);
}

// Infos answer only the facets they derive from.
struct SizeRateInfo : HasFrameSize, HasFrameRate {
  FrameSize GetFrameSize() const override { return {1920, 1080}; }
  Rational GetFrameRate() const override { return Rational(30000, 1001); }
};
// Has all four facets; virtual inheritance gives them one shared VideoInfo, so the object converts
// to VideoInfoPtr without ambiguity.
struct FullInfo : HasFrameSize, HasFrameRate, HasFrameMode, HasAspectRatio {
  FrameSize GetFrameSize() const override { return {720, 576}; }
  Rational GetFrameRate() const override { return Rational(25, 1); }
  int32_t GetFrameMode() const override { return 1; }
  Rational GetAspectRatio() const override { return Rational(16, 9); }
};
// Derives from no facet, so every query on it yields null.
struct BareInfo : VideoInfo {};

TEST(VideoInfo, FacetQueriesYieldTheInfoItselfOrNull) {
  Ptr<SizeRateInfo> info(new SizeRateInfo);
  boost::intrusive_ptr<HasFrameSize> size;
  boost::intrusive_ptr<HasFrameRate> rate;
  // Both pointers start out holding another info, which shows that a failed query overwrites its
  // argument and does not leave it alone.
  boost::intrusive_ptr<HasFrameMode> mode(new FullInfo);  // must be cleared
  boost::intrusive_ptr<HasAspectRatio> aspect(new FullInfo);
  info->QueryFrameSize(size);
  info->QueryFrameRate(rate);
  info->QueryFrameMode(mode);
  info->QueryAspectRatio(aspect);
  // Comparing addresses proves that the query hands out the object itself and not a copy.
  EXPECT_EQ(size.get(), static_cast<HasFrameSize*>(info.get()));
  EXPECT_EQ(rate.get(), static_cast<HasFrameRate*>(info.get()));
  EXPECT_FALSE(mode);
  EXPECT_FALSE(aspect);
}

TEST(VideoInfoAccess, AbsentFacetsThrowOnlyFromTheirOwnGetter) {
  VideoInfoAccess partial(new SizeRateInfo);
  EXPECT_EQ(partial.GetFrameSize(), (FrameSize{1920, 1080}));
  EXPECT_EQ(partial.GetFrameRate(), Rational(30000, 1001));
  EXPECT_TRUE(partial.IsFrameSizeKnown());
  EXPECT_FALSE(partial.IsFrameModeKnown());
  // Pairs each getter with the exact message it must throw, so a getter reporting another facet's
  // text would fail.
  struct Getter {
    const char* text;
    std::function<void(const VideoInfoAccess&)> call;
  };
  const Getter getters[] = {
      {"[VideoInfoAccess::GetFrameSize] frame size is not available.",
       [](const VideoInfoAccess& a) { a.GetFrameSize(); }},
      {"[VideoInfoAccess::GetFrameRate] frame rate is not available.",
       [](const VideoInfoAccess& a) { a.GetFrameRate(); }},
      {"[VideoInfoAccess::GetFrameMode] frame mode is not available.",
       [](const VideoInfoAccess& a) { a.GetFrameMode(); }},
      {"[VideoInfoAccess::GetAspectRatio] aspect ratio is not available.",
       [](const VideoInfoAccess& a) { a.GetAspectRatio(); }},
  };
  // An info without facets and a null info must behave alike, so both go through the same loop.
  const VideoInfoAccess full(new FullInfo), bare(new BareInfo), none{VideoInfoPtr()};
  for (const auto& g : getters) {
    EXPECT_NO_THROW(g.call(full)) << g.text;
    for (const VideoInfoAccess* a : {&bare, &none}) {
      try {
        g.call(*a);
        ADD_FAILURE() << "no error for: " << g.text;
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), g.text);
      }
    }
  }
  // The same object answered for size and rate above, so a missing facet affects its own getter
  // only.
  EXPECT_THROW(partial.GetFrameMode(), std::logic_error);
  EXPECT_THROW(partial.GetAspectRatio(), std::logic_error);
  EXPECT_EQ(full.GetFrameMode(), 1);
  EXPECT_EQ(full.GetAspectRatio(), Rational(16, 9));
}

// Stands in for a decoded picture; the test reads only its class and region, so it can do without
// pixel data.
struct Picture : VideoUnit {
  int32_t GetLineCount() const override { return 1080; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return nullptr; }
  int32_t GetStride() const override { return 3840; }
  Region GetRegion() const override { return kMpegDecodedRegion; }
  void GetInfo(boost::intrusive_ptr<VideoInfo>& i) const override { i.reset(); }
};
struct NotAPicture : qvstream::MediaUnit {};

// Hands out its units in order and then null, the sign for the end.
struct Frames : VideoSource {
  std::vector<qvstream::MediaUnitPtr> units;
  size_t next = 0;
  VideoInfoPtr info{new FullInfo};
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<VideoInfo>& i) override { i = info; }
  void NextUnit(qvstream::MediaUnitPtr& u) override {
    u = next < units.size() ? units[next++] : nullptr;
  }
};

TEST(VideoSource, TypedPullYieldsPicturesAndReadsOtherUnitsAsTheEnd) {
  Ptr<Frames> src(new Frames);
  src->units = {new Picture, new NotAPicture};
  // Activation comes before the first pull, because an inactive source yields null and the picture
  // check would fail.
  src->SafeActivate();
  VideoUnitPtr p = src->NextTypedUnit();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetRegion(), (Region{{3, 1, 2, 0}}));
  // The second unit is there but is no VideoUnit, so the typed pull reports null just as it does
  // at the end.
  EXPECT_FALSE(src->NextTypedUnit());
  EXPECT_EQ(src->GetVideoInfo(), src->info);
  src->SafeInactivate();
}

}  // namespace
