// Engine binding: loading by name, entry lookup, soft failures, the start-up's engine load.
#include <gtest/gtest.h>

#include "tv3app/application.h"
#include "tv3app/message_output.h"
#include "tv3app/registry_key.h"
#include "tv3app/vnt_kernel.h"
#include "tv3test/support.h"
#include "win/backend.h"

namespace tv3app {
namespace {

namespace reg = platform::registry;
// Both paths end in the same module name and differ only in the folder, so the path passed to Load
// decides which engine a test gets.
const std::string kFull = std::string(TV3APP_FAKE_ENGINE_DIR) + "/full/VNTKRNL.DLL";
const std::string kPartial = std::string(TV3APP_FAKE_ENGINE_DIR) + "/partial/VNTKRNL.DLL";

TEST(AppKernel, LoadsOnceAndFindsEveryEntry) {
  VNTKernel k;
  ASSERT_EQ(k.Load(kFull), 0) << k.LoadError();
  EXPECT_EQ(k.Load(kFull), 2);  // a second load is refused
  for (const char* e : {"CreateJobMgr", "CreateClientJobMgr", "CreateCustomJobMgr",
                        "GetVNTErrorInfo", "CompileConfigList", "DoKernelPropDialog",
                        "Sample2Bitmap", "ReleaseSampleMFC", "AllocateSampleMFC"})
    EXPECT_TRUE(k.HasEntry(e)) << e;
  JobManager* jm = nullptr;
  EXPECT_EQ(k.CreateJobMgr(&jm, nullptr, kNotifyMessageName, kClientCodeMainProgram), 0);
  EXPECT_NE(jm, nullptr);
  VNTErrorInfo info;
  ClearErrorInfo(&info);
  EXPECT_EQ(k.GetErrorInfo(12, &info), 0);
  EXPECT_STREQ(info.message, "fake engine error 12");
  // The answers 43, 17 and 10 differ from one another, so a wrapper bound to the wrong entry shows
  // up as a wrong number.
  EXPECT_EQ(k.CompileConfigList(nullptr, 3), 43);
  EXPECT_EQ(k.DoKernelPropDialog(nullptr, 0), 17);
  EXPECT_EQ(k.Sample2Bitmap(nullptr, 1, 2, 3, 4, 0, nullptr, nullptr), 10);
  EXPECT_EQ(k.ReleaseSample(&info), 0);
  k.Unload();
  EXPECT_FALSE(k.IsLoaded());
  // Entry addresses point into the module, so Unload has to forget them along with it.
  EXPECT_FALSE(k.HasEntry("CreateJobMgr"));
  EXPECT_EQ(k.Load(kFull), 0);  // loadable again after unloading
}

TEST(AppKernel, MissingEntriesFailSoftly) {
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {{"never loaded", ""}, {"module without them", kPartial}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VNTKernel k;
    if (!c.path.empty()) {
      ASSERT_EQ(k.Load(c.path), 0);
    }
    JobManager* jm = nullptr;
    VNTErrorInfo info;
    EXPECT_EQ(k.CreateJobMgr(&jm, nullptr, kNotifyMessageName, 851), 2);
    EXPECT_EQ(jm, nullptr);
    EXPECT_EQ(k.GetErrorInfo(1, &info), 2);
    // This entry tells the two cases apart: the partial module does export it and answers 17,
    // while with nothing loaded the call gives 0 rather than the 2 of the calls above.
    EXPECT_EQ(k.DoKernelPropDialog(nullptr, 0), c.path.empty() ? 0 : 17);
  }
  VNTKernel k;
  // 2 is also the answer to a second load, but k is fresh here, so it can only mean that the
  // module did not open; LoadError then holds a text.
  EXPECT_EQ(k.Load("/nowhere/VNTKRNL.DLL"), 2);
  EXPECT_FALSE(k.LoadError().empty());
}

// A bare name is joined to the program's folder; an absolute path is kept and the folder ignored.
TEST(AppKernel, RelativeNamesAreLookedForBesideTheProgram) {
  EXPECT_EQ(VNTKernel::ResolveModulePath("VNTKRNL.DLL", "/opt/tv3/bin"),
            "/opt/tv3/bin/VNTKRNL.DLL");
  EXPECT_EQ(VNTKernel::ResolveModulePath("/x/y.so", "/opt"), "/x/y.so");
}

// Kernel() and Messages() outlive a single test, so both are reset before and after each one.
class AppLoadEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::UseHeadless();
    Kernel().Unload();
    // The reset comes first; done later, it would wipe the flags and the log file set below.
    Messages() = MessageOutput();
    Messages().flags = AF_NOUSER | AF_LOG;
    Messages().SetLogFile(dir_.File("engine.log"));
  }
  void TearDown() override {
    Kernel().Unload();
    Messages() = MessageOutput();
  }
  std::string Log() {
    auto b = tv3test::ReadFile(dir_.File("engine.log"));
    return std::string(b.begin(), b.end());
  }
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
};

TEST_F(AppLoadEngineTest, WithoutTheCommonKeyThereIsNoEngine) {
  // A non-null start value shows that LoadEngine itself clears the pointer. A missing key counts
  // as success without an engine, not as a failure.
  JobManager* jm = reinterpret_cast<JobManager*>(1);
  EXPECT_TRUE(LoadEngine(nullptr, AF_NOUSER, &jm));
  EXPECT_EQ(jm, nullptr);
  EXPECT_FALSE(Kernel().IsLoaded());
}

TEST_F(AppLoadEngineTest, KernelValueChoosesTheModule) {
  struct Case {
    const char* what;
    std::string module;
    bool ok;
    const char* log_has;
  };
  const Case cases[] = {
      {"full engine", kFull, true, ""},
      {"no CreateJobMgr and no error record", kPartial, false, "conversion engine is missing"},
      {"module missing", "/nowhere/VNTKRNL.DLL", false, "conversion engine is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A loaded kernel refuses another Load, so the engine of the previous case has to go first.
    Kernel().Unload();
    ASSERT_TRUE(reg::SetString(reg::Root::LocalMachine, kCommonKey, "KernelDLL", c.module));
    JobManager* jm = nullptr;
    EXPECT_EQ(LoadEngine(nullptr, AF_NOUSER, &jm), c.ok);
    EXPECT_EQ(jm != nullptr, c.ok);
    if (*c.log_has) {
      EXPECT_NE(Log().find(c.log_has), std::string::npos) << Log();
    }
  }
}

}  // namespace
}  // namespace tv3app
