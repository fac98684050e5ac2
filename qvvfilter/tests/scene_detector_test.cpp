// The scene detector: exactly the cuts of a clip joined from three ffmpeg sources, the
// threshold of 30 per block at its edge, every frame handed on once and in order, and frames
// whose size breaks the comparison refused.
#include "qvvfilter/scene_detector.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "qverror/exceptions.h"

namespace {

using filtertest::Frame;
using filtertest::FramePtr;
using filtertest::Info;
using filtertest::InfoPtr;

struct Out {
  std::vector<qvvideo::VideoUnit*> frames;
  std::vector<bool> marked;
};

Out Drain(qvvfilter::SceneDetector& detector) {
  Out out;
  for (int guard = 0; guard < 1000; ++guard) {
    qvvfilter::AnnotatedVideoUnitPtr u = detector.NextTypedUnit();
    if (!u) break;
    qvvideo::VideoUnitPtr frame = u->GetUnit();
    out.frames.push_back(frame.get());
    const auto marks = u->GetAnnotations();
    const auto it = marks.find("new_scene");
    out.marked.push_back(it != marks.end() && it->second == "yes");
    EXPECT_EQ(u->GetAnnotation("new_scene"), out.marked.back() ? "yes" : "");
  }
  return out;
}

qvvfilter::SceneDetectorPtr Detector(qvvideo::VideoSourcePtr source) {
  auto d = qvvfilter::SceneDetector::CreateInstance();
  d->Connect(source);
  d->SafeActivate();
  return d;
}

FramePtr Flat(InfoPtr info, int32_t w, int32_t h, uint8_t luma) {
  FramePtr f(new Frame(info, h, 0, w * 2));
  for (size_t i = 0; i < f->bytes().size(); i += 2) {
    f->bytes()[i] = luma;
    f->bytes()[i + 1] = 128;
  }
  return f;
}

TEST(SceneDetector, MarksExactlyTheCutsOfAJoinedClip) {
  // Five frames each of three sources, joined.
  const char* graph =
      "testsrc2=size=720x480:rate=25,trim=end_frame=5[a];"
      "smptebars=size=720x480:rate=25,trim=end_frame=5[b];"
      "mandelbrot=size=720x480:rate=25,trim=end_frame=5[c];"
      "[a][b][c]concat=n=3[out0]";
  const auto pictures = filtertest::MakeFrames("vfilter-cuts-720x480.yuyv", graph, 720, 480, 15);
  ASSERT_EQ(pictures.size(), 15u);
  InfoPtr info = Info::Sized(720, 480);
  filtertest::FramesPtr source = filtertest::ActiveFrames(info);
  std::vector<qvvideo::VideoUnit*> sent;
  for (const auto& p : pictures) {
    FramePtr f = Frame::Of(info, p.data(), 720, 480);
    sent.push_back(f.get());
    source->Add(f);
  }
  auto detector = Detector(source);
  qvvideo::VideoInfoPtr seen;
  detector->GetInfo(seen);
  EXPECT_EQ(seen, qvvideo::VideoInfoPtr(info));
  const Out out = Drain(*detector);
  EXPECT_EQ(out.frames, sent);  // every frame once, in order, unchanged
  std::vector<bool> cuts(15, false);
  cuts[5] = cuts[10] = true;
  EXPECT_EQ(out.marked, cuts);
}

TEST(SceneDetector, ThresholdIsThirtyPerBlock) {
  struct Case {
    uint8_t from, to;
    bool marked;
  };
  const Case cases[] = {
      {16, 235, true},   // black to white: every block differs by 219
      {100, 130, true},  // a step of 30 on every block
      {100, 129, false}, {200, 170, true}, {200, 171, false}, {77, 77, false},  // identical frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    // 40 x 40: two whole blocks each way; the partial blocks do not count.
    InfoPtr info = Info::Sized(40, 40);
    FramePtr a = Flat(info, 40, 40, c.from), b = Flat(info, 40, 40, c.to);
    auto detector = Detector(filtertest::ActiveFrames(info, {a, b}));
    const Out out = Drain(*detector);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_FALSE(out.marked[0]);  // the first frame is never a cut
    EXPECT_EQ(out.marked[1], c.marked);
    EXPECT_EQ(out.frames[1], b.get());
  }
}

TEST(SceneDetector, OnlyEverySecondLineAndWholeBlocksCount) {
  InfoPtr info = Info::Sized(40, 40);
  FramePtr a = Flat(info, 40, 40, 16), b = Flat(info, 40, 40, 16);
  // White on the odd lines and right of / below the last whole block, and any chroma: unseen.
  for (int32_t l = 0; l < 40; ++l)
    for (int32_t x = 0; x < 40; ++x) {
      if (l % 2 == 1 || l >= 32 || x >= 32) b->Line(l)[2 * x] = 235;
      b->Line(l)[2 * x + 1] = static_cast<uint8_t>(x % 2 ? 255 : 0);
    }
  auto detector = Detector(filtertest::ActiveFrames(info, {a, b}));
  EXPECT_EQ(Drain(*detector).marked, (std::vector<bool>{false, false}));
}

TEST(SceneDetector, ShortStreams) {
  InfoPtr info = Info::Sized(32, 32);
  auto empty = Detector(filtertest::ActiveFrames(info));
  EXPECT_FALSE(empty->NextTypedUnit());
  FramePtr only = Flat(info, 32, 32, 50);
  auto one = Detector(filtertest::ActiveFrames(info, {only}));
  const Out out = Drain(*one);
  EXPECT_EQ(out.frames, std::vector<qvvideo::VideoUnit*>{only.get()});
  EXPECT_EQ(out.marked, std::vector<bool>{false});
  // A frame too small for one block has nothing to compare and is never a cut.
  InfoPtr tiny = Info::Sized(8, 8);
  auto small =
      Detector(filtertest::ActiveFrames(tiny, {Flat(tiny, 8, 8, 16), Flat(tiny, 8, 8, 235)}));
  EXPECT_EQ(Drain(*small).marked, (std::vector<bool>{false, false}));
}

TEST(SceneDetector, RefusesFramesItCannotCompare) {
  InfoPtr info = Info::Sized(64, 64);
  {
    // The size changes inside the stream: the block counts differ.
    InfoPtr other = Info::Sized(32, 64);
    auto d =
        Detector(filtertest::ActiveFrames(info, {Flat(info, 64, 64, 16), Flat(other, 32, 64, 16)}));
    EXPECT_THROW(d->NextTypedUnit(), qverror::InvalidStreamException);
  }
  {
    // The buffer holds fewer lines than the frame size names.
    FramePtr short_frame(new Frame(info, 40, 0, 128));
    auto d = Detector(filtertest::ActiveFrames(info, {short_frame}));
    EXPECT_THROW(d->NextTypedUnit(), qverror::InvalidStreamException);
  }
  {
    FramePtr narrow(new Frame(info, 64, 0, 64));
    auto d = Detector(filtertest::ActiveFrames(info, {narrow}));
    EXPECT_THROW(d->NextTypedUnit(), qverror::InvalidStreamException);
  }
  {
    qvvideo::VideoInfoPtr bare(new qvvideo::VideoInfo);
    FramePtr unsized(new Frame(bare, 64, 0, 128));
    auto d = Detector(filtertest::ActiveFrames(info, {unsized}));
    try {
      d->NextTypedUnit();
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "[VideoInfoAccess::GetFrameSize] frame size is not available.");
    }
  }
}

TEST(AnnotationUnit, OuterLayersOverrideInnerOnes) {
  using Layer = qvvfilter::AnnotatedVideoUnit;
  InfoPtr info = Info::Sized(16, 16);
  FramePtr frame(new Frame(info, 16, 0, 32));
  boost::intrusive_ptr<Layer> base(new Layer(qvvideo::VideoUnitPtr(frame), "", ""));
  boost::intrusive_ptr<Layer> a(new Layer(base, "split", "no"));
  boost::intrusive_ptr<Layer> b(new Layer(a, "new_scene", "yes"));
  boost::intrusive_ptr<Layer> c(new Layer(b, "split", "yes"));
  EXPECT_EQ(c->GetUnit().get(), frame.get());
  EXPECT_EQ(c->GetAnnotation("split"), "yes");
  EXPECT_EQ(a->GetAnnotation("split"), "no");
  EXPECT_EQ(c->GetAnnotation("other"), "");
  const std::map<std::string, std::string> want = {{"new_scene", "yes"}, {"split", "yes"}};
  EXPECT_EQ(c->GetAnnotations(), want);
  EXPECT_TRUE(base->GetAnnotations().empty());
}

TEST(AnnotationUnit, PlainUnitsAndTheirSources) {
  using Layer = qvstream::AnnotationUnit<qvstream::MediaUnit, std::string, std::string>;
  qvstream::MediaUnitPtr unit(new qvstream::MediaUnit);
  boost::intrusive_ptr<Layer> base(new Layer(unit, "", ""));
  // An annotated unit is itself a media unit; as an inner layer it is not taken for the unit.
  boost::intrusive_ptr<Layer> mark(new Layer(base, "split", "yes"));
  EXPECT_EQ(mark->GetUnit(), unit);
  EXPECT_EQ(mark->GetAnnotation("split"), "yes");

  class Marks : public qvstream::AnnotationSource<qvstream::MediaUnit, qvstream::Object,
                                                  std::string, std::string> {
   public:
    void GetSources(std::vector<qvstream::ElementPtr>&) override {}
    void Activate() override {}
    void Inactivate() override {}
    void NextUnit(qvstream::MediaUnitPtr& u) override { u.reset(); }
  };
  boost::intrusive_ptr<Marks> marks(new Marks);
  boost::intrusive_ptr<qvstream::Object> info;
  try {
    marks->GetInfo(info);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "It should not be called because there is no implementation");
  }
}

}  // namespace
