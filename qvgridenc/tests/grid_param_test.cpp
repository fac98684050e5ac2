// Grid parameters, the source format the grid reads off its upstream, and the codec locations
// with their exact file-name check.
#include "qvgridenc/grid_param.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "grid_test_util.h"
#include "tv3test/stream_doubles.h"

namespace {
using qvgridenc::DllLocation;
using qvgridenc::detail::SourceVideoInfo;

// One codec path placed alone in slot `index`. `error` is matched as a substring of the exception
// text, so an entry may hold the whole message or just its start.
struct LocationCase {
  int index;
  std::string path;
  const char* error;  // nullptr: accepted
};

// The slot decides which file name is expected: the same xqempeg3.so passes in slot 0 and fails in
// slot 1. Both slash styles separate directories, .dll and .so are both accepted, and letter case
// counts. The message names the .dll form even when the path ends in .so.
TEST(DllLocation, ChecksEachCodecFileNameExactly) {
  const LocationCase cases[] = {
      {0, "/opt/codecs/xqempeg3.dll", nullptr},
      {0, "/opt/codecs/xqempeg3.so", nullptr},
      {0, "C:\\codecs\\xqempeg3.dll", nullptr},
      {0, "/opt/codecs/XQEMPEG3.DLL",
       "Location of xqempeg3.dll may be wrong: /opt/codecs/XQEMPEG3.DLL"},
      {0, "/opt/codecs/xqempeg3-copy.so", "Location of xqempeg3.dll may be wrong"},
      {1, "/opt/codecs/xqedvh.so", nullptr},
      {1, "/opt/codecs/xqempeg3.so", "Location of xqedvh.dll may be wrong"},
      {2, "/opt/codecs/Xqewyec.so", "Location of xqewyec.dll may be wrong"},
      {5, "/opt/jvmpeg2.so", nullptr},
      {5, "/opt/jvmpeg2.dll.bak", "Location of jvmpeg2.dll may be wrong"},
      {4, "/any/path/worker", nullptr},  // the worker program is never checked
      {3, "/unused/name", nullptr},
  };
  for (const LocationCase& c : cases) {
    // A fresh array for each case leaves the other six slots empty, so every accepted case also
    // shows that empty locations pass the check.
    std::string texts[7];
    texts[c.index] = c.path;
    if (!c.error) {
      auto location = DllLocation::CreateInstance(texts, 7);
      EXPECT_EQ(location->GetLocation(c.index), c.path);
      // The neighbouring slot must stay empty: a path given for slot 5 must not turn up in slot 6.
      EXPECT_EQ(location->GetLocation((c.index + 1) % 7), "");
      continue;
    }
    // The check runs while the object is created, so a bad path fails here and not at a later
    // GetLocation.
    try {
      DllLocation::CreateInstance(texts, 7);
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  const std::string one[1] = {"/c/xqempeg3.dll"};
  auto short_list = DllLocation::CreateInstance(one, 1);
  // The bound on the index is the seven slots, not the count passed in: with one path given, index
  // 4 reads as empty while index 7 throws.
  EXPECT_EQ(short_list->GetLocation(4), "");  // beyond the count: empty
  EXPECT_THROW(short_list->GetLocation(7), std::out_of_range);
}

// Adds the aspect facet to an info that already has size, rate and frame mode, so the 4:3 default
// must give way to it.
class AspectInfo : public gridtest::SourceInfo, public qvvideo::HasAspectRatio {
 public:
  using SourceInfo::SourceInfo;
  qvvideo::Rational GetAspectRatio() const override { return {16, 9}; }
};

// Only the facets it is given.
class PartialInfo : public qvvideo::HasFrameSize, public qvvideo::HasFrameRate {
 public:
  PartialInfo(bool size, bool rate) : size_(size), rate_(rate) {}
  qvvideo::FrameSize GetFrameSize() const override { return {720, 480}; }
  qvvideo::Rational GetFrameRate() const override { return {25, 1}; }
  // The class derives from both facets whatever the flags say, so a facet counts as absent only
  // because its query answers null.
  void QueryFrameSize(boost::intrusive_ptr<qvvideo::HasFrameSize>& f) override {
    f.reset(size_ ? this : nullptr);
  }
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& f) override {
    f.reset(rate_ ? this : nullptr);
  }

 private:
  bool size_, rate_;
};

// Serves nothing but its info; the first pull already returns a null unit, which ends the stream.
class InfoSource : public qvvideo::VideoSource {
 public:
  explicit InfoSource(qvvideo::VideoInfoPtr info) : info_(std::move(info)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& u) override { u.reset(); }

 private:
  qvvideo::VideoInfoPtr info_;
};

TEST(SourceVideoInfo, UncompressedSourcesGiveSizeRateAspectAndFrameMode) {
  // Without an aspect facet: 4:3 on the normalised raster; without a frame mode: progressive.
  auto plain = SourceVideoInfo::CreateInstance(new InfoSource(new PartialInfo(true, true)));
  EXPECT_EQ(plain->GetKind(), SourceVideoInfo::kUncompressed);
  EXPECT_EQ(plain->GetFrameSize(), (qvvideo::FrameSize{720, 480}));
  EXPECT_EQ(plain->GetFrameRate(), qvvideo::Rational(25, 1));
  // The aspect record carries the normalised height of 486, while GetFrameSize above still reports
  // the 480 lines of the source.
  EXPECT_EQ(plain->GetAspectRecord(), (qvvideo::FrameAndAspect{720, 486, 4, 3}));
  EXPECT_EQ(plain->GetAspectRatio(), qvvideo::Rational(4, 3));
  EXPECT_EQ(qvgridenc::detail::FrameModeOf(plain), 2);

  auto wide = SourceVideoInfo::CreateInstance(new InfoSource(
      new AspectInfo(qvvideo::FrameSize{1920, 1080}, qvvideo::Rational(30000, 1001), 0)));
  EXPECT_EQ(wide->GetAspectRatio(), qvvideo::Rational(16, 9));
  EXPECT_EQ(qvgridenc::detail::FrameModeOf(wide), 0);

  struct Missing {
    bool size, rate;
    const char* error;
  };
  // With both facets missing the error names the frame size, which pins the order of the checks:
  // size first, then rate.
  for (const Missing& m :
       {Missing{false, true, "[UcSourceVideoInfo::UcSourceVideoInfo] frame size is not available"},
        Missing{true, false, "[UcSourceVideoInfo::UcSourceVideoInfo] frame rate is not available"},
        Missing{false, false,
                "[UcSourceVideoInfo::UcSourceVideoInfo] frame size is not available"}}) {
    try {
      SourceVideoInfo::CreateInstance(new InfoSource(new PartialInfo(m.size, m.rate)));
      ADD_FAILURE() << m.error;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), m.error);
    }
  }
  try {
    // A plain byte source is a media source but none of the accepted video kinds, so it is refused
    // by its type before any info matters.
    SourceVideoInfo::CreateInstance(new tv3test::BytesSource({}, 1));
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "[SourceVideoInfo::CreateInstance] qvgridenc::MpegVideoEncoder can connect only "
                 "to VideoSource, DvVideoSource, YxVideoSource, or their subclass");
  }
}

// An MPEG video source whose stream info is the given parameter object.
class MpegInfoSource : public qvmpeg::MpegVideoSource {
 public:
  explicit MpegInfoSource(qvmpeg::MpegElmInfoPtr info) : info_(std::move(info)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& u) override { u.reset(); }

 private:
  qvmpeg::MpegElmInfoPtr info_;
};

TEST(SourceVideoInfo, MpegSourcesTakeAspectAndFieldOrderFromTheStream) {
  struct Case {
    int aspect_code, stream_mode;
    qvvideo::Rational aspect;
    int frame_mode;
  };
  // Frame modes are numbered in opposite directions: a stream's 0 is progressive and comes back as
  // 2, its 2 is top field first and comes back as 0, and 1 stays 1. Aspect code 1 means square
  // samples in MPEG-2 and names no display ratio, hence 0/1.
  for (const Case& c : {Case{2, 0, {4, 3}, 2}, Case{3, 1, {16, 9}, 1}, Case{1, 2, {0, 1}, 0}}) {
    boost::intrusive_ptr<venctest::Param> stream(new venctest::Param);
    stream->aspect = c.aspect_code;
    stream->frame_mode = c.stream_mode;
    auto info = SourceVideoInfo::CreateInstance(new MpegInfoSource(stream));
    EXPECT_EQ(info->GetKind(), SourceVideoInfo::kMpeg);
    // Size and rate are not set above, so these two values are the defaults of venctest::Param.
    EXPECT_EQ(info->GetFrameSize(), (qvvideo::FrameSize{720, 480}));
    EXPECT_EQ(info->GetFrameRate(), qvvideo::Rational(30000, 1001));
    EXPECT_EQ(info->GetAspectRatio(), c.aspect) << c.aspect_code;
    EXPECT_EQ(qvgridenc::detail::FrameModeOf(info), c.frame_mode) << c.stream_mode;
  }
}

// Any object can be wrapped without an error, so a caller has to test GetMpegParam for null. For
// MPEG parameters it returns the very object passed in, not a copy.
TEST(GridParam, HandsOutMpegParametersOnly) {
  boost::intrusive_ptr<venctest::Param> param(new venctest::Param);
  auto grid = qvgridenc::GridParam::CreateInstance(param);
  EXPECT_EQ(grid->GetType(), qvgridenc::GridParam::kMpeg);
  EXPECT_EQ(grid->GetMpegParam().get(), param.get());
  auto other = qvgridenc::GridParam::CreateInstance(new qvstream::Object);
  EXPECT_FALSE(other->GetMpegParam());
}

}  // namespace
