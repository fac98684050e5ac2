// The texts the engine sends while it loads its plug-ins, for the program's splash.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_module.h"
#include "platform/module_loader.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace {

struct Texts : CBaseClass {
  int OnMessage(int code, intptr_t param) override {
    if (code != VNT_MSG_LOADING_TEXT) return 1;
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(param ? reinterpret_cast<const char*>(param) : "<end>");
    // A handler may look at the job while the plug-ins load.
    if (jm) jm->GetTemplateCount();
    return 1;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
  JobManager* jm = nullptr;
};

TEST(EngineLoading, EachPluginIsAnnouncedThenTheTextsEnd) {
  tv3test::ScopedRegistry registry;
  std::unique_ptr<platform::LoadedModule> module;
  ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module));
  auto custom = module->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr");
  Texts handler;
  JobManager* jm = nullptr;
  ASSERT_EQ(custom(&jm, &handler, VNT_CLIENT_PROGRAM), 0);
  std::unique_ptr<JobManager> owned(jm);
  if (handler.texts.empty()) GTEST_SKIP() << "the plug-ins were loaded earlier in this process";
  EXPECT_EQ(handler.texts.back(), "<end>");
  bool sink = false;
  for (const std::string& t : handler.texts) sink = sink || t == "Loading vntkrnl_sink_plugin...";
  EXPECT_TRUE(sink);
  // A later job manager gets no texts: the plug-ins stay loaded.
  Texts later;
  JobManager* second = nullptr;
  ASSERT_EQ(custom(&second, &later, VNT_CLIENT_PROGRAM), 0);
  std::unique_ptr<JobManager> owned2(second);
  EXPECT_TRUE(later.texts.empty());
}

}  // namespace
