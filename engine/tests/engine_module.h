// The engine module as the test suites open it: the shared plug-in folder first, then the
// module, then job managers of its exports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/module_loader.h"
#include "plugin_folder.h"
#include "vntkrnl/vntkrnl.h"

namespace enginetest {

// A fatal failure of the caller when the module does not load.
inline void LoadEngine(std::unique_ptr<platform::LoadedModule>& module) {
  PluginFolder();
  std::string why;
  module = platform::LoadedModule::Load(VNT_ENGINE_PATH, &why);
  ASSERT_NE(module, nullptr) << why;
}

// A job manager of the custom export reporting to handler.
inline void CreateCustomJobMgr(platform::LoadedModule& module, CBaseClass* handler, int client,
                               std::unique_ptr<JobManager>& jm) {
  auto custom = module.Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr");
  JobManager* created = nullptr;
  ASSERT_EQ(custom(&created, handler, client), 0);
  jm.reset(created);
}

}  // namespace enginetest
