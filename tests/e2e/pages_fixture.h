// The page tests' common ground over the real engine: the engine loaded, its property list
// compiler serving the pages, statuses passed through unchanged, windows made headless.
#pragma once

#include <memory>
#include <string>

#include "e2e_support.h"
#include "tv3app/document.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/page_services.h"
#include "win/backend.h"

namespace e2e {

class PagesTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    engine_ = platform::LoadedModule::Load(E2E_ENGINE, &why);
    ASSERT_TRUE(engine_) << why;
    auto compile = engine_->Function<VNTCompileConfigListFn>("CompileConfigList");
    ASSERT_TRUE(compile);
    win::UseHeadless();
    tv3pages::Services().compile_config_list = [compile](CVNTPropertyList* l, int mode) {
      return compile(l, mode);
    };
    tv3pages::Services().report_status = [](int s) { return s; };
  }
  // A page's context on the document and its engine, asking nothing.
  static tv3pages::PageContext Context(tv3app::CVantiroDoc* doc, JobManager* jm) {
    tv3pages::PageContext c;
    c.doc = doc;
    c.jm = jm;
    c.confirm = false;
    return c;
  }
  std::unique_ptr<platform::LoadedModule> engine_;
};

}  // namespace e2e
