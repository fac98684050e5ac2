// The main job: the program run headless on the shipped project and a broadcast sample, as the
// demo runs it, and the same on a broken source. Also the shipped project itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "e2e_support.h"
#include "platform/registry.h"
#include "tv3test/support.h"

namespace {

namespace reg = platform::registry;

const std::string kDemoProject = std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP";

TEST(DemoProject, HoldsOnlyTheDvdTargetAsAVobSet) {
  if (!e2e::HaveDvd()) GTEST_SKIP() << "the DVD destination module is not built";
  ASSERT_TRUE(std::filesystem::exists(kDemoProject));
  const std::string text = e2e::ReadText(kDemoProject);
  // Nothing of the machine it was made on.
  for (const char* local : {E2E_SOURCE_DIR, "/home/", "/tmp/", "/work/", "build"})
    EXPECT_EQ(text.find(local), std::string::npos) << local;
  tv3test::ScopedRegistry registry;
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  const int status = job->OpenProject(kDemoProject.c_str());
  ASSERT_EQ(status, 0) << job.ErrorText(status);
  EXPECT_EQ(job->GetSourceCount(), 0);
  ASSERT_EQ(job->GetTargetCount(), 1);
  CVNTDstModule* target = job->GetTarget(0);
  CVNTPropertyList* list = nullptr;
  ASSERT_EQ(target->GetUpdatedPropertyList(&list), 0);
  int32_t format = -1;
  for (int i = 0; i < list->count; ++i)
    if (list->items[i] && std::string(list->items[i]->GetKey()) == "format")
      list->items[i]->GetLong(&format);
  target->ReleasePropertyList(list);
  EXPECT_EQ(format, 0);  // VOB set
}

class MainJob : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#else
    if (!e2e::HaveDvd() || !e2e::HaveImport())
      GTEST_SKIP() << "the DVD destination or the transport-stream import is not built";
    e2e::PluginFolder();  // the program's engine reads the same folder
    if (const char* old = getenv("TMPDIR")) old_tmp_ = old, had_tmp_ = true;
    setenv("TMPDIR", dir_.path().c_str(), 1);  // the program's autosave
    ASSERT_TRUE(reg::SetString(reg::Root::LocalMachine, "SOFTWARE\\Veltrane\\Transvue 3\\Common",
                               "KernelDLL", E2E_ENGINE));
#endif
  }
  void TearDown() override {
    if (had_tmp_)
      setenv("TMPDIR", old_tmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // The demo's command on one source; the program's exit status.
  int RunJob(const std::string& source) {
#ifdef E2E_PROGRAM
    std::string out, err;
    const int rc = tv3test::Run({E2E_PROGRAM, "/Nouser", "/Log:" + log_, "/Targetdir:" + target_,
                                 "/Start", "/Closeapp", kDemoProject, source},
                                &out, &err);
    if (rc != 0) std::cout << "program output: " << out << err;
    return rc;
#else
    (void)source;
    return -1;
#endif
  }

  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  std::string log_ = dir_.File("demo.log");
  std::string target_ = dir_.path();
  std::string old_tmp_;
  bool had_tmp_ = false;
};

TEST_F(MainJob, ConvertsTheSampleIntoAVobSet) {
  const std::string media = e2e::Ts302m(3);
  ASSERT_FALSE(media.empty());
  EXPECT_EQ(RunJob(media), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_EQ(log.rfind("Starting Veltrane Transvue 3 ", 0), 0u) << log;
  EXPECT_NE(log.find("Converting: "), std::string::npos) << log;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const auto vobs = e2e::FindFiles(target_, "VTS_01_1.VOB");
  ASSERT_EQ(vobs.size(), 1u) << log;
  EXPECT_EQ(e2e::PackProblem(vobs[0]), "");
  const auto streams = e2e::Probe(vobs[0]);
  const e2e::ProbedStream* v = e2e::FirstOf(streams, "video");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->at("codec_name"), "mpeg2video");
  EXPECT_EQ(v->at("width"), "720");
  EXPECT_EQ(v->at("height"), "480");
  EXPECT_EQ(v->at("field_order"), "tt");
  const e2e::ProbedStream* a = e2e::FirstOf(streams, "audio");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->at("sample_rate"), "48000");
}

// The same command on a source the engine cannot convert: the engine's own text reaches the
// log and the program ends with a failure status.
TEST_F(MainJob, BrokenSourceLogsTheEnginesTextAndFails) {
  const std::string media = e2e::Ts302m(3);
  ASSERT_FALSE(media.empty());
  std::vector<uint8_t> bytes = tv3test::ReadFile(media);
  // The head keeps the stream recognisable; everything after it is noise.
  uint32_t x = 12345;
  for (size_t i = 64 * 188; i < bytes.size(); ++i)
    bytes[i] = uint8_t((x = x * 1103515245 + 12345) >> 16);
  const std::string broken = dir_.File("broken.ts");
  ASSERT_TRUE(tv3test::WriteFile(broken, bytes.data(), bytes.size()));
  // The engine's own words for this file, asked in process.
  std::string engine_text;
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTSrcModule* src = nullptr;
    const int status = job->AddSourceFile(broken.c_str(), &src, nullptr, 0);
    ASSERT_NE(status, 0);
    engine_text = job.ErrorText(status);
    ASSERT_FALSE(engine_text.empty());
  }
  EXPECT_NE(RunJob(broken), 0);
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("Error: " + engine_text), std::string::npos) << log;
  EXPECT_EQ(log.find("Conversion Finished"), std::string::npos) << log;
}

}  // namespace
