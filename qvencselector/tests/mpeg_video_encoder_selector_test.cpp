// The encoder manager's modes, the selector's choice, and a real encode through the selector
// of a short test pattern checked picture by picture and by ffprobe.
#include "qvencselector/mpeg_video_encoder_selector.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <stdexcept>

#include "platform/registry.h"
#include "qverror/exceptions.h"
#include "qvstream/graph_manager.h"
#include "tv3test/support.h"

namespace {

using qvencselector::EncoderManager;
using qvencselector::MpegVideoEncoderSelector;

// Both messages are compared for equality, so the wording is part of the contract, down to the two
// spaces after "not set.".
const char kNotSet[] =
    "qvencselector::EncoderManager encoding management mode not set.  Call UseStaticNbOfEncoders "
    "or UseDynamicNbOfEncodersByAvailableMem.";
const char kWrongMode[] = "qvencselector::EncoderManager requesting info for the wrong mode.";

// Gives the text of the std::logic_error that f throws. If f returns normally the result matches
// neither expected message, so a missing error shows up as a failed comparison; an exception of
// another kind is not caught here.
template <class F>
std::string LogicText(F f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

TEST(EncoderManager, ModesAndTheirQuestions) {
  auto m = EncoderManager::CreateInstance();
  // A fresh manager has no mode, so the three questions that depend on one throw, while
  // UsesLocalEncoders still answers false.
  EXPECT_EQ(LogicText([&] { m->IsDynamic(); }), kNotSet);
  EXPECT_EQ(LogicText([&] { m->GetStaticNbOfEncoders(); }), kNotSet);
  EXPECT_EQ(LogicText([&] { m->GetAvailableMemThreshold(); }), kNotSet);
  EXPECT_FALSE(m->UsesLocalEncoders());
  m->UseStaticNbOfEncoders(3);
  EXPECT_EQ(m->IsDynamic(), 0);
  EXPECT_EQ(m->GetStaticNbOfEncoders(), 3);
  EXPECT_FALSE(m->UsesLocalEncoders());
  EXPECT_EQ(LogicText([&] { m->GetAvailableMemThreshold(); }), kWrongMode);
  // Local slots are static mode too; a later mode call replaces them.
  m->UseStaticNbOfLocalEncoders(4);
  EXPECT_EQ(m->IsDynamic(), 0);
  EXPECT_EQ(m->GetStaticNbOfEncoders(), 4);
  EXPECT_TRUE(m->UsesLocalEncoders());
  // Slots beside the workers: kept until the next mode call.
  m->UseStaticNbOfEncoders(2);
  m->AddLocalEncoders(3);
  EXPECT_EQ(m->GetAddedLocalEncoders(), 3);
  EXPECT_FALSE(m->UsesLocalEncoders());
  m->UseDynamicNbOfEncodersByAvailableMem(0x18000000);
  EXPECT_EQ(m->GetAddedLocalEncoders(), 0);
  EXPECT_FALSE(m->UsesLocalEncoders());
  EXPECT_EQ(m->IsDynamic(), 1);
  EXPECT_EQ(m->GetAvailableMemThreshold(), 0x18000000u);
  EXPECT_EQ(LogicText([&] { m->GetStaticNbOfEncoders(); }), kWrongMode);
}

// The coding parameters handed to the selector. Only the two rate fields vary, and ChoiceTable
// sets them; frame size and rate are the same as those FrameInfo reports and the test pattern is
// made with, and have to change together with them.
class Param : public qvmpeg::MpegVideoEncoderParam {
 public:
  int32_t rate_control = 2, vbr_mode = 1;
  int GetStreamType() const override { return 2; }
  int GetBitRate() const override { return 6000000; }
  int GetBufferSize() const override { return 229376 + 6144; }
  qvvideo::FrameSize GetFrameSize() const override { return {720, 480}; }
  qvvideo::Rational GetFrameRate() const override { return {30000, 1001}; }
  int GetAspectRatioCode() const override { return 2; }
  int GetVbvBufferSize() const override { return 229376; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 3; }
  int GetFrameMode() const override { return 2; }
  int GetChromaFormat() const override { return 0; }
  int32_t GetEncodeBitRate() const override { return 6000000; }
  int32_t GetMinBitRate() const override { return 0; }
  bool RepeatsSequenceHeader() const override { return true; }
  int32_t GetMaxGopFrames() const override { return 15; }
  int32_t GetMaxIPDistance() const override { return 3; }
  int32_t GetQualityCode() const override { return 0; }
  int32_t GetModeFlags() const override { return 0; }
  qvvideo::Rational GetEncodeFrameRate() const override { return {1, 1}; }
  int32_t GetIntraDcBits() const override { return 9; }
  int32_t GetRateControlMode() const override { return rate_control; }
  int32_t GetVbrMode() const override { return vbr_mode; }
  int32_t GetVbrQuality() const override { return 80; }
  int32_t GetReservoirBufferSize() const override { return 0; }
  int32_t GetExpenseBufferSize() const override { return 0; }
  int32_t GetPictureStructure() const override { return 1; }
  int32_t GetVbvStartOccupancy() const override { return -1; }
  int32_t GetVbvEndOccupancy() const override { return -1; }
  int32_t GetTimeCode() const override { return 0; }
  int64_t GetStartTime() const override { return -1; }
};

// The first row is the base case that wants the grid, and each of the next four changes one value
// that turns it down: rate control 1, VBR mode 0, a single processor, a single static encoder. The
// last two show that 3 static encoders, or rate control 0 with VBR mode 2 on 2 processors, still
// want it.
TEST(MpegVideoEncoderSelector, ChoiceTable) {
  struct Case {
    int rate_control, vbr_mode, processors;
    int static_count;  // 0: dynamic mode
    bool grid;
  } cases[] = {
      {2, 1, 8, 0, true},  {1, 1, 8, 0, false}, {2, 0, 8, 0, false}, {2, 1, 1, 0, false},
      {2, 1, 8, 1, false}, {2, 1, 8, 3, true},  {0, 2, 2, 0, true},
  };
  for (const Case& c : cases) {
    Param p;
    p.rate_control = c.rate_control, p.vbr_mode = c.vbr_mode;
    auto m = EncoderManager::CreateInstance();
    if (c.static_count)
      m->UseStaticNbOfEncoders(c.static_count);
    else
      m->UseDynamicNbOfEncodersByAvailableMem(0x18000000);
    // The processor count is an argument here, so the table does not depend on the machine that
    // runs it.
    EXPECT_EQ(MpegVideoEncoderSelector::WantsGrid(p, *m, c.processors), c.grid)
        << c.rate_control << " " << c.vbr_mode << " " << c.processors << " " << c.static_count;
  }
}

// Runs f with the calling thread pinned to the processors of mask, then restores the mask.
template <class F>
void WithAffinity(uint64_t mask, F f) {
  // The old mask is read before anything changes, since it is what the last call puts back. An id
  // of 0 in these calls means the calling thread, not the whole process.
  cpu_set_t old, set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  CPU_ZERO(&set);
  // Bit i of mask stands for processor i: mask 4 is binary 100 and selects processor 2 alone, mask
  // 3 selects processors 0 and 1.
  for (int i = 0; i < 64; ++i)
    if ((mask >> i) & 1) CPU_SET(i, &set);
  // The kernel refuses a mask without a usable processor. The skip returns from this helper only,
  // before f has run and with the old mask still in force, and the caller goes on after the call.
  if (sched_setaffinity(0, sizeof(set), &set) != 0) GTEST_SKIP() << "processors not available";
  f();
  sched_setaffinity(0, sizeof(old), &old);
}

TEST(MpegVideoEncoderSelector, GridSwitches) {
  tv3test::ScopedRegistry registry;
  using platform::registry::Root;
  EXPECT_FALSE(MpegVideoEncoderSelector::GridDisabled());
  struct Case {
    uint32_t value;
    bool disabled;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  // Of the values tried, only 1 turns the grid off; 0 and 2 leave it on, so the value is not read
  // as a plain nonzero flag.
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::registry::SetDword(Root::LocalMachine, "Software\\Quorvik\\Grid",
                                             "GridDisabled", c.value));
    EXPECT_EQ(MpegVideoEncoderSelector::GridDisabled(), c.disabled) << c.value;
  }
  // A value of another size counts as not set.
  ASSERT_TRUE(platform::registry::SetBinary(Root::LocalMachine, "Software\\Quorvik\\Grid",
                                            "GridDisabled", {1, 0}));
  // The two-byte value stays in the registry for the rest of the test, so a disabled grid below
  // comes from the pinning alone.
  EXPECT_FALSE(MpegVideoEncoderSelector::GridDisabled());
  if (sysconf(_SC_NPROCESSORS_ONLN) >= 3) {
    WithAffinity(4, [] {
      EXPECT_TRUE(MpegVideoEncoderSelector::GridDisabled());
      EXPECT_EQ(MpegVideoEncoderSelector::ProcessorCount(), 1);
    });
    WithAffinity(3, [] { EXPECT_FALSE(MpegVideoEncoderSelector::GridDisabled()); });
  }
}

TEST(MpegVideoEncoderSelector, MissingCodecAndSetParam) {
  auto m = EncoderManager::CreateInstance();
  m->UseDynamicNbOfEncodersByAvailableMem(0x18000000);
  EXPECT_THROW(MpegVideoEncoderSelector::CreateInstance("/nonexistent/xqempeg3.dll",
                                                        "/nonexistent/outproc.exe", new Param, m),
               qverror::ModuleNotAvailableException);
  // One static encoder means no grid, so a bare worker name is enough for this creation to
  // succeed.
  auto in_process = EncoderManager::CreateInstance();
  in_process->UseStaticNbOfEncoders(1);
  auto s = MpegVideoEncoderSelector::CreateInstance(TV3_XQEMPEG_PATH, "outproc.exe", new Param,
                                                    in_process);
  EXPECT_EQ(LogicText([&] { s->SetParam(new Param); }),
            "param is set in the CreateInstance - so don't set them again");
  // On one processor the grid is not chosen even in dynamic mode, so the missing worker is tried
  // only with two or more.
  if (MpegVideoEncoderSelector::ProcessorCount() > 1) {
    // The grid needs its worker program; nothing falls back to encoding in process.
    try {
      MpegVideoEncoderSelector::CreateInstance(TV3_XQEMPEG_PATH, "/nonexistent/outproc.exe",
                                               new Param, m);
      ADD_FAILURE() << "a missing worker program was accepted";
    } catch (const qverror::ModuleNotAvailableException& e) {
      // The file is named with its .exe ending but the quoted path has lost it. A substring is
      // searched because what() goes on with the source path and line.
      EXPECT_NE(std::string(e.what()).find("outproc.exe at '/nonexistent/outproc' is not found."),
                std::string::npos)
          << e.what();
    }
  }
}

// Raw YUYV frames handed out one by one.
class FrameInfo : public qvvideo::HasFrameSize, public qvvideo::HasFrameRate {
 public:
  qvvideo::FrameSize GetFrameSize() const override { return {720, 480}; }
  qvvideo::Rational GetFrameRate() const override { return {30000, 1001}; }
};
// Owns a copy of one frame, 720 pixels of 2 bytes by 480 lines, or 691200 bytes, so a unit does
// not depend on the source's buffer once made.
class Picture : public qvvideo::VideoUnit {
 public:
  Picture(const uint8_t* p, qvvideo::VideoInfoPtr info)
      : bytes_(p, p + 720 * 2 * 480), info_(info) {}
  int32_t GetLineCount() const override { return 480; }
  int32_t GetLineOffset() const override { return 0; }
  // The interface wants a writable pointer from a const method. The cast is well defined as long
  // as the Picture was not created const, which holds for those made in NextUnit.
  uint8_t* GetData() const override { return const_cast<uint8_t*>(bytes_.data()); }
  int32_t GetStride() const override { return 1440; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  std::vector<uint8_t> bytes_;
  qvvideo::VideoInfoPtr info_;
};
// Head of the graph: it has no upstream, so GetSources adds nothing. Activate rewinds to frame 0,
// and each NextUnit call hands out one frame until the bytes run out, then leaves the pointer
// empty.
class YuyvSource : public qvvideo::VideoSource {
 public:
  explicit YuyvSource(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    const size_t frame = 720 * 2 * 480;
    // A whole frame must be left. 30 frames are 20736000 bytes; with next_ at 30 the check needs
    // 31 * 691200 = 21427200, so the call returns with out empty. An incomplete last frame is
    // dropped the same way.
    if ((next_ + 1) * frame > bytes_.size()) return;
    out = new Picture(bytes_.data() + next_ * frame, info_);
    ++next_;
  }

 private:
  std::vector<uint8_t> bytes_;
  qvvideo::VideoInfoPtr info_ = new FrameInfo;
  size_t next_ = 0;
};

// Encodes 30 frames through a selector made with `manager`; the stream is checked by ffprobe.
void EncodeThirtyFrames(const qvencselector::EncoderManagerPtr& manager, const std::string& worker,
                        const std::string& info_text) {
  const std::string yuyv = tv3test::EnsureMedia(
      "selector_720x480_30.yuyv", {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001",
                                   "-frames:v", "30", "-pix_fmt", "yuyv422", "-f", "rawvideo"});
  auto selector =
      MpegVideoEncoderSelector::CreateInstance(TV3_XQEMPEG_PATH, worker, new Param, manager);
  // The text tells which way was chosen, so a run that encodes correctly but by the wrong path
  // still fails.
  EXPECT_EQ(selector->GetInfoText(), info_text);
  auto source = new YuyvSource(tv3test::ReadFile(yuyv));
  selector->Connect(source);
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(selector);
  graph->Activate();
  std::vector<uint8_t> stream;
  int pictures = 0;
  // Pulling from the selector drives the source, and an empty unit ends the loop. Each unit must
  // carry a picture header, so counting units counts pictures.
  while (auto u = selector->NextTypedUnit()) {
    ++pictures;
    EXPECT_NE(u->GetPictureHeaderOffset(), -1);
    stream.insert(stream.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  }
  auto info = selector->GetVideoInfo();
  graph->Inactivate();
  EXPECT_EQ(pictures, 30);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetStreamType(), 2);
  tv3test::TempDir dir;
  const std::string path = dir.File("out.m2v");
  ASSERT_TRUE(tv3test::WriteFile(path, stream.data(), stream.size()));
  std::string out;
  // An elementary stream stores no frame count, so -count_frames makes ffprobe read the whole file
  // and count what it decodes.
  ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path},
                         &out),
            0);
  // The first line holds the fields; side data may follow as lines of their own.
  std::string first = out.substr(0, out.find('\n'));
  while (!first.empty() && first.back() == ',') first.pop_back();
  EXPECT_EQ(first, "mpeg2video,720,480,30");
}

TEST(MpegVideoEncoderSelector, EncodesPicturesInProcess) {
  auto m = EncoderManager::CreateInstance();
  m->UseStaticNbOfEncoders(1);  // one encoder: in process
  EncodeThirtyFrames(m, "outproc.exe", "The video is encoded in process.");
}

TEST(MpegVideoEncoderSelector, EncodesPicturesOnTheGrid) {
  if (MpegVideoEncoderSelector::ProcessorCount() < 2) GTEST_SKIP() << "one processor: no grid";
  auto fixed = EncoderManager::CreateInstance();
  fixed->UseStaticNbOfEncoders(2);
  // The name callers give the worker program finds ours.
  EncodeThirtyFrames(fixed, std::string(TV3_OUTPROC_PATH) + ".exe",
                     "The video is encoded on the grid.");
  auto dynamic = EncoderManager::CreateInstance();
  dynamic->UseDynamicNbOfEncodersByAvailableMem(0);  // workers as the manager starts them
  EncodeThirtyFrames(dynamic, TV3_OUTPROC_PATH, "The video is encoded on the grid.");
  auto local = EncoderManager::CreateInstance();
  local->UseStaticNbOfLocalEncoders(2);  // slots in this process, no worker
  EncodeThirtyFrames(local, TV3_OUTPROC_PATH, "The video is encoded on the grid.");
  auto both = EncoderManager::CreateInstance();
  both->UseStaticNbOfEncoders(1);  // one worker and one slot: still the grid
  // Added after the mode call, because a mode call sets the added slots back to 0. Without this
  // slot the single static encoder would run in process, as in EncodesPicturesInProcess.
  both->AddLocalEncoders(1);
  EncodeThirtyFrames(both, TV3_OUTPROC_PATH, "The video is encoded on the grid.");
}

}  // namespace
