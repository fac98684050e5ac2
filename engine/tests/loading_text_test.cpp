// The texts the engine sends while it loads its plug-ins, for the program's splash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// The checks, in a process of their own; what is wrong goes to stderr and the exit status.
[[noreturn]] void CheckLoadingTexts() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  };
  tv3test::ScopedRegistry registry;
  std::unique_ptr<platform::LoadedModule> module;
  enginetest::LoadEngine(module);
  if (::testing::Test::HasFatalFailure() || !module) fail("the engine did not load");
  auto custom = module->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr");
  Texts handler;
  JobManager* jm = nullptr;
  if (custom(&jm, &handler, VNT_CLIENT_PROGRAM) != 0) fail("no job manager");
  std::unique_ptr<JobManager> owned(jm);
  if (handler.texts.empty()) fail("no loading texts in a fresh process");
  if (handler.texts.back() != "<end>") fail("the texts do not end with the end marker");
  bool sink = false;
  for (const std::string& t : handler.texts) sink = sink || t == "Loading vntkrnl_sink_plugin...";
  if (!sink) fail("the sink plug-in was not announced");
  // A later job manager gets no texts: the plug-ins stay loaded.
  Texts later;
  JobManager* second = nullptr;
  if (custom(&second, &later, VNT_CLIENT_PROGRAM) != 0) fail("no second job manager");
  std::unique_ptr<JobManager> owned2(second);
  if (!later.texts.empty()) fail("a later job manager got loading texts");
  owned2.reset();
  owned.reset();
  std::exit(0);
}

// The engine loads its plug-ins once per process, and other tests of this binary load them
// too: the texts are checked in a fresh process, started for this test alone.
TEST(EngineLoading, EachPluginIsAnnouncedThenTheTextsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckLoadingTexts(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
