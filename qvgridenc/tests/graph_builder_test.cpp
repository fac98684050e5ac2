// The per-segment encode graphs: segment parameters (duration, one VBV fullness at both ends,
// time code 0), the filters chosen between source and target format, and a local graph that
// encodes a real segment into pictures without its sequence end code, checked for the frame
// count it was given.
#include "qvgridenc/graph_builder.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "grid_test_util.h"
#include "qverror/exceptions.h"
#include "qvvfilter/field_order_converter.h"
#include "qvvfilter/vbi.h"

namespace {
using namespace qvgridenc::detail;

// Durations are in ticks of a 27 MHz clock.
TEST(SegmentParam, DurationAndVbvOccupancy) {
  // This makes 54954900 ticks. The product before the division is about 1.6e12, so 32 bits would
  // not hold it.
  EXPECT_EQ(SegmentDuration(61, {30000, 1001}), int64_t{61} * 1001 * 27000000 / 30000);
  EXPECT_EQ(SegmentDuration(25, {25, 1}), 27000000);
  EXPECT_THROW(SegmentDuration(25, {0, 1}), std::logic_error);
  // An encode rate of 1/1 follows the frame rate (25 and 29.97 settings); film keeps its own.
  venctest::Param p;
  p.frame_rate = {25, 1};
  EXPECT_EQ(SegmentDuration(50, p), int64_t{2} * 27000000);
  p.frame_rate = {30000, 1001};
  EXPECT_EQ(SegmentDuration(61, p), int64_t{61} * 1001 * 27000000 / 30000);
  p.encode_rate = {24000, 1001};
  // The frame rate is still 30000/1001 here, so only the encode rate can give the expected
  // 27027000 ticks.
  EXPECT_EQ(SegmentDuration(24, p), int64_t{24} * 1001 * 27000000 / 24000);

  struct Case {
    // vbv_bytes is in bytes while the occupancies are in bits, hence the factor 8 in the expected
    // values.
    int32_t start, end, vbv_bytes, bit_rate, expected;
  };
  // The buffer term is 1596456 bits. At 2000000 bit/s the rate term of 1260000 is lower and wins;
  // the same share of 6000000 would be 3780000, so there the buffer decides. Given values count
  // only if start and end agree, since one fullness has to serve both ends of a segment; 500000
  // and 400000 fall back to the computed one.
  const Case cases[] = {
      {-1, -1, 229376, 6000000, static_cast<int32_t>(8.0 * 229376 * 0.87)},  // buffer term
      {-1, -1, 229376, 2000000, 1260000},                                    // rate term
      {500000, 500000, 229376, 6000000, 500000},                             // both given
      {500000, 400000, 229376, 6000000, static_cast<int32_t>(8.0 * 229376 * 0.87)},
  };
  for (const Case& c : cases) {
    venctest::Param p;
    p.vbv_start = c.start;
    p.vbv_end = c.end;
    p.vbv_size = c.vbv_bytes;
    p.bit_rate = c.bit_rate;
    EXPECT_EQ(SegmentVbvOccupancy(p), c.expected) << c.start << " " << c.bit_rate;
  }
}

TEST(SegmentParam, AdaptsTheJobParametersToOneSegment) {
  boost::intrusive_ptr<venctest::UserDataParam> job(new venctest::UserDataParam);
  job->time_code = 1234;
  // Differs from the 5000 passed below, so a start time copied from the job would be noticed.
  job->start_time = -1;
  job->sizes[0] = 7;
  job->sizes[2] = 9;
  auto segment = MakeSegmentVideoParam(job, 5000);
  EXPECT_EQ(segment->GetTimeCode(), 0);
  EXPECT_EQ(segment->GetStartTime(), 5000);
  // Both ends get the same fullness, so that one segment can follow another without a jump in the
  // buffer level.
  EXPECT_EQ(segment->GetVbvStartOccupancy(), SegmentVbvOccupancy(*job));
  EXPECT_EQ(segment->GetVbvEndOccupancy(), SegmentVbvOccupancy(*job));
  EXPECT_EQ(segment->GetBitRate(), job->bit_rate);
  EXPECT_EQ(segment->GetFrameSize(), job->frame_size);
  EXPECT_EQ(segment->GetMaxGopFrames(), job->max_gop);
  EXPECT_EQ(segment->GetEncodeFrameRate(), job->encode_rate);
  auto* sizes = dynamic_cast<qvmpeg::MpegVideoEncoderUserDataParam*>(segment.get());
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->GetFirstUserDataSize(), 7);
  // sizes[1] was never set on the job, so 0 is expected, while 7 and 9 show that the sizes do not
  // change places.
  EXPECT_EQ(sizes->GetSecondUserDataSize(), 0);
  EXPECT_EQ(sizes->GetThirdUserDataSize(), 9);
  // Parameters without user data give a segment without it.
  auto plain = MakeSegmentVideoParam(new venctest::Param, 1);
  EXPECT_FALSE(dynamic_cast<qvmpeg::MpegVideoEncoderUserDataParam*>(plain.get()));
}

// A segment of frames handed to it, ending in a sequence end code as MPEG segments do.
class ListSegment : public SegmentSource {
 public:
  explicit ListSegment(std::deque<qvstream::MediaUnitPtr> units) : units_(std::move(units)) {}
  // Names no sources, so a graph holding this element cannot reach the raw source behind the
  // frames through it.
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  bool IsEmpty() const override { return units_.empty(); }
  int32_t GetFramesToSkip() const override { return skip; }
  void NextUnit(qvstream::MediaUnitPtr& u) override {
    // Cleared first, so an exhausted list hands back null, the sign for the end of the stream.
    u.reset();
    if (units_.empty()) return;
    u = units_.front();
    units_.pop_front();
  }
  int32_t skip = 0;

 private:
  std::deque<qvstream::MediaUnitPtr> units_;
};

// The clip is made once and shared by the tests. The bytes are empty if it could not be made,
// which the tests check before building. RawSource is given a pointer to them, so they have to
// outlive each graph; being static, they do.
const std::vector<uint8_t>& Frames() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string path =
        venctest::MakeYuyv("grid_builder_720x480_20.yuv", 720, 480, "30000/1001", 20);
    return path.empty() ? std::vector<uint8_t>() : tv3test::ReadFile(path);
  }();
  return bytes;
}

// Returns the dam beside the job so that a test can look at its unit count and compare it with the
// activation element.
struct Built {
  Job job;
  SourceDamPtr dam;
};

// Builds a local encode graph over the first frames of the clip, which has 20. skip is only what
// the segment reports as frames to skip; the frames themselves are all handed over. end_code
// appends the sequence end unit.
Built Build(const qvmpeg::MpegVideoEncoderParamPtr& param, int frames, int skip, bool end_code) {
  const qvvideo::FrameSize size{720, 480};
  boost::intrusive_ptr<gridtest::RawSource> raw(
      new gridtest::RawSource(&Frames(), size, {30000, 1001}));
  // Activated by hand because the frames are pulled right here, before there is a graph that could
  // do it.
  raw->SafeActivate();
  std::deque<qvstream::MediaUnitPtr> units;
  for (int i = 0; i < frames; ++i) units.push_back(raw->GetNextUnit());
  if (end_code) units.push_back(new SECUnit);
  boost::intrusive_ptr<ListSegment> source(new ListSegment(std::move(units)));
  source->skip = skip;
  SegmentGraph segment{qvstream::GraphManager::CreateInstance(), source};
  segment.graph->Register(source);
  SourceDamPtr dam = SimpleSourceDam::CreateInstance(segment);
  auto info = SourceVideoInfo::CreateInstance(raw);
  MpegGraphBuilder builder(info, qvgridenc::GridParam::CreateInstance(param), gridtest::Locations(),
                           nullptr);
  ProcessorPtr processor(new LocalProcessor("Local-3"));
  // The sequence number 4 and the name Local-3 have no effect on the pictures; the first test
  // reads them back from the transaction.
  return Built{builder.BuildGraph(processor, new EncodeTD(4, dam)), dam};
}

TEST(LocalGraph, EncodesTheSegmentWithoutItsEndCode) {
  ASSERT_FALSE(Frames().empty());
  boost::intrusive_ptr<venctest::Param> param(new venctest::Param);
  Built b = Build(param, 20, 0, true);
  auto* td = dynamic_cast<EncodeTD*>(b.job.transaction.get());
  ASSERT_TRUE(td);
  EXPECT_EQ(td->GetSequence(), 4);
  EXPECT_EQ(td->GetProcessorName(), "Local-3");
  EXPECT_EQ(td->GetActivationElement(), qvstream::ElementPtr(b.dam));
  EXPECT_EQ(b.dam->GetUnitCount(), 20);  // the end code is not counted
  EXPECT_TRUE(dynamic_cast<LocalSink*>(td->GetResultElement().get()));

  // The result element is pulled only between Activate and Inactivate of the graph.
  b.job.graph->Activate();
  std::vector<uint8_t> stream;
  int pictures = 0;
  // A null unit ends the stream. Each picture is checked for an end code, and the joined bytes are
  // then parsed again, so the result does not rest on the units' own flags alone.
  while (auto unit = td->GetResultElement()->GetNextUnit()) {
    auto* picture = dynamic_cast<qvmpeg::MpegVideoUnit*>(unit.get());
    ASSERT_TRUE(picture);
    EXPECT_FALSE(picture->HasSequenceEndCode());
    stream.insert(stream.end(), picture->GetBuffer(), picture->GetBuffer() + picture->GetSize());
    ++pictures;
  }
  b.job.graph->Inactivate();
  EXPECT_EQ(pictures, 20);
  const gridtest::StreamReading r = gridtest::Read(stream, 30);
  EXPECT_EQ(r.pictures, 20);
  EXPECT_TRUE(r.end_codes.empty());
  EXPECT_EQ(r.gop_time_codes.front(), 0);  // every segment starts at time code 0
}

TEST(LocalGraph, ASegmentThatDoesNotAddUpFails) {
  ASSERT_FALSE(Frames().empty());
  // Two frames to skip that this encoder does not skip: 12 pictures where 10 were expected.
  Built b = Build(new venctest::Param, 12, 2, false);
  b.job.graph->Activate();
  const auto& sink = b.job.transaction->GetResultElement();
  try {
    // The count is checked while the sink is being pulled, so the loop drains it until it throws.
    // A normal end of stream falls through to the failure below.
    while (sink->GetNextUnit()) {
    }
    ADD_FAILURE() << "the frame count was not checked";
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_NE(std::string(e.what()).find("encoded to 12 frames of 10"), std::string::npos)
        << e.what();
  }
  // Reached after the expected exception too, so the graph is shut down either way.
  b.job.graph->Inactivate();
}

// The builder's filter choice, seen as the element kinds it registers.
class FilterInfo : public gridtest::SourceInfo {
 public:
  using SourceInfo::SourceInfo;
};

// Runs only AddFilters and lists the kinds found in the graph, in the order GetElements gives
// them. Elements of other kinds are left out, so an empty list means that no filter was added.
std::vector<std::string> Filters(qvvideo::FrameSize from, int32_t from_mode, qvvideo::FrameSize to,
                                 int32_t to_mode) {
  // Supplies nothing but its format: the filters are chosen from the video info, and no unit is
  // ever pulled.
  class Source : public qvvideo::VideoSource {
   public:
    explicit Source(qvvideo::VideoInfoPtr i) : info(std::move(i)) {}
    void GetSources(std::vector<qvstream::ElementPtr>&) override {}
    void Activate() override {}
    void Inactivate() override {}
    void GetInfo(qvvideo::VideoInfoPtr& i) override { i = info; }
    void NextUnit(qvstream::MediaUnitPtr& u) override { u.reset(); }
    qvvideo::VideoInfoPtr info;
  };
  qvvideo::VideoSourcePtr source(new Source(new FilterInfo(from, {25, 1}, from_mode)));
  MpegGraphBuilder builder(SourceVideoInfo::CreateInstance(source),
                           qvgridenc::GridParam::CreateInstance(new venctest::Param), nullptr,
                           nullptr);
  auto graph = qvstream::GraphManager::CreateInstance();
  builder.AddFilters(graph, source, to, to_mode);
  std::vector<qvstream::ElementPtr> elements;
  graph->GetElements(elements);
  std::vector<std::string> kinds;
  for (const auto& e : elements) {
    if (dynamic_cast<qvgridenc::HdScaler*>(e.get())) kinds.push_back("hd_scaler");
    if (dynamic_cast<qvvfilter::CropVBI*>(e.get())) kinds.push_back("vbi_crop");
    if (dynamic_cast<qvvfilter::AddVBI*>(e.get())) kinds.push_back("vbi_add");
    if (dynamic_cast<qvvfilter::FieldOrderConverter*>(e.get()))
      kinds.push_back("field_order_converter");
  }
  return kinds;
}

TEST(GraphBuilder, ChoosesTheFiltersBetweenSourceAndTarget) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Filters({720, 480}, 0, {720, 480}, 0), V{});
  // A change of width at 1080 lines calls for the scaler alone.
  EXPECT_EQ(Filters({1920, 1080}, 0, {1440, 1080}, 0), V{"hd_scaler"});
  // The VBI cases differ by 32 lines at equal width, 512 against 480 and 608 against 576. More
  // lines in the source mean cropping and fewer mean adding, under both field order values.
  EXPECT_EQ(Filters({720, 512}, 1, {720, 480}, 1), V{"vbi_crop"});
  EXPECT_EQ(Filters({720, 608}, 0, {720, 576}, 0), V{"vbi_crop"});
  EXPECT_EQ(Filters({720, 480}, 1, {720, 512}, 1), V{"vbi_add"});
  EXPECT_EQ(Filters({720, 576}, 0, {720, 608}, 0), V{"vbi_add"});
  EXPECT_EQ(Filters({720, 480}, 0, {720, 480}, 1), V{"field_order_converter"});
  // Vectors compare in order, so the scaler has to be listed before the converter. The extra
  // parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(Filters({1280, 1080}, 1, {1920, 1080}, 0), (V{"hd_scaler", "field_order_converter"}));
  // Progressive material keeps its pictures whatever order the target names.
  EXPECT_EQ(Filters({720, 480}, 2, {720, 480}, 0), V{});
  try {
    // Neither the 6 lines nor the 16 columns of difference fit a filter, and the message has to
    // name both sizes.
    Filters({720, 486}, 0, {704, 480}, 0);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "[GraphBuilder::AddFilters] (720 x 486) -> (704 x 480) is not supported");
  }
}

TEST(HdScaler, ScalesTheFixedWidthPairsAndRefusesOthers) {
  const std::string path = venctest::MakeYuyv("grid_hd_1920x1080_2.yuv", 1920, 1080, "25", 2);
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  qvvideo::VideoSourcePtr raw(new gridtest::RawSource(&bytes, {1920, 1080}, {25, 1}));
  // There is no graph in this test, so the source and the scaler are activated one by one, the
  // source first.
  raw->SafeActivate();
  auto scaler = qvgridenc::HdScaler::CreateInstance();
  scaler->Connect(raw);
  // Takes the full source size but only a width for the target; the height stays at 1080, as the
  // frame size checked below shows.
  scaler->SetSize({1920, 1080}, 1440);
  scaler->SafeActivate();
  int frames = 0;
  while (qvvideo::VideoUnitPtr u = scaler->NextTypedUnit()) {
    qvvideo::VideoInfoPtr info;
    u->GetInfo(info);
    qvvideo::VideoInfoAccess access(info);
    EXPECT_EQ(access.GetFrameSize(), (qvvideo::FrameSize{1440, 1080}));
    // Two bytes per pixel make 2880 the least stride; rows may be padded beyond that.
    EXPECT_GE(u->GetStride(), 1440 * 2);
    ++frames;
  }
  EXPECT_EQ(frames, 2);
  scaler->SafeInactivate();

  auto wrong = qvgridenc::HdScaler::CreateInstance();
  wrong->Connect(raw);
  // A width of 960 is accepted here, outside the try block, and refused only on activation.
  wrong->SetSize({1920, 1080}, 960);
  try {
    wrong->Activate();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[HdScaler::Activate] (1920 x 1080) -> (960 x 1080) is not supported");
  }
}

}  // namespace
