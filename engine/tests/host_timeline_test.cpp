// The host editing application's timeline as a job source, from its parameter block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_module.h"
#include "tv3test/support.h"

namespace {

struct Quiet : CBaseClass {
  int OnMessage(int, intptr_t) override { return 1; }
};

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
  const int32_t none = -1;
  std::memcpy(b.data() + 120, &none, 4);
  const uint32_t low = uint32_t(duration), high = uint32_t(uint64_t(duration) >> 32);
  std::memcpy(b.data() + 240, &low, 4);
  std::memcpy(b.data() + 244, &high, 4);
  std::strcpy(reinterpret_cast<char*>(b.data() + 248), title);
  return b;
}

TEST(EngineHostTimeline, SourceFromTheBlockThatCannotConvertYet) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  std::unique_ptr<platform::LoadedModule> module;
  enginetest::LoadEngine(module);
  Quiet quiet;
  std::unique_ptr<JobManager> jm;
  enginetest::CreateCustomJobMgr(*module, &quiet, VNT_CLIENT_PROGRAM, jm);

  std::vector<uint8_t> block = Block(27000000LL * 10, "Timeline 1");
  ASSERT_EQ(jm->AddSourceModule(CLSID_HostTimelineSource, block.data(), nullptr, 0), 0);
  std::fill(block.begin(), block.end(), 0xEE);  // the caller unmaps it at once
  ASSERT_EQ(jm->GetSourceCount(), 1);
  CVNTSrcModule* src = jm->GetSource(0);
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(src->HasStream(0));
  EXPECT_FALSE(src->HasStream(1));
  EXPECT_EQ(src->GetDuration(), 27000000LL * 10);
  char name[64] = {};
  ASSERT_EQ(src->GetName(name, sizeof name), 0);
  EXPECT_STREQ(name, "Timeline 1");
  CVNTPropertyList* list = reinterpret_cast<CVNTPropertyList*>(1);
  EXPECT_NE(src->GetPropertyList(&list), 0);
  EXPECT_EQ(list, nullptr);

  // A target in the job: converting the timeline is refused with its reason.
  VNTPresetInfo sink{};
  for (int i = 0; i < jm->GetTemplateCount(); ++i) {
    ASSERT_EQ(jm->GetTemplate(i, &sink), 0);
    if (std::string(sink.name) == "Sink") break;
  }
  ASSERT_EQ(jm->AddTargetsFromTemplate(&sink, nullptr), 0);
  const int r = jm->StartConversion(FALSE);
  EXPECT_NE(r, 0);
  VNTErrorInfo info{};
  ASSERT_EQ(jm->GetErrorInfo(r, &info), 0);
  EXPECT_NE(std::string(info.message).find("not available"), std::string::npos) << info.message;

  // A saved project keeps the target and leaves the timeline out; the source can be removed.
  const std::string project = dir.File("job.TVP");
  ASSERT_EQ(jm->SaveProject(project.c_str()), 0);
  std::vector<uint8_t> text = tv3test::ReadFile(project);
  EXPECT_EQ(std::string(text.begin(), text.end()).find("Timeline 1"), std::string::npos);
  EXPECT_EQ(jm->RemoveSource(src), 0);
  EXPECT_EQ(jm->GetSourceCount(), 0);
  // Other plug-in classes are not offered yet.
  EXPECT_NE(jm->AddSourceModule(TPIGuid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, nullptr, nullptr, 0),
            0);
}

}  // namespace
