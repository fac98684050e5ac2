// Files dropped on the source list: what cannot be added reaches the frame's list of failures
// with the engine's own text, an over-long path with the program's.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"
#include "stub_job_manager.h"
#include "tv3app/app_setup.h"
#include "tv3app/document.h"
#include "tv3app/main_frame.h"
#include "tv3pages/main_pages.h"
#include "win/backend.h"

using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// Every file is refused as damaged.
struct RefusingJob : tv3farm::testing::StubJobManager {
  // Holds the paths that got as far as the engine, which shows what the page turned away by
  // itself.
  std::vector<std::string> asked;
  // A result other than 0 means refusal; the page then asks GetErrorInfo for the text to list.
  int AddSourceFile(const char* path, CVNTSrcModule**, win::HWND, win::UINT) override {
    asked.emplace_back(path);
    return 2;
  }
  int GetErrorInfo(int, VNTErrorInfo* info) override {
    std::memset(info, 0, sizeof(*info));
    std::strcpy(info->message, "The stream is damaged.");
    return 0;
  }
};

TEST(MainSourcePage, DroppedFilesThatCannotBeAddedAreListed) {
  win::UseHeadless();
  QuietServices services;
  RefusingJob job;
  tv3app::CVantiroDoc doc(&job);
  tv3app::AppSetup setup = tv3app::DefaultSetup();
  tv3app::CMainFrame frame(&doc, &setup, 0);
  std::vector<tv3app::SourceError> listed;
  int lists = 0;
  // The runner stands in for the frame's list of failures. It captures locals by reference, so it
  // is reset before they go out of scope.
  tv3app::SetSourceErrorsRunner(
      [&](tv3app::CMainFrame* f, const std::vector<tv3app::SourceError>& errors) {
        EXPECT_EQ(f, &frame);
        listed = errors;
        ++lists;
      });
  Page parent{500, 400};
  PageContext ctx;
  ctx.doc = &doc;
  ctx.jm = &job;
  ctx.frame = &frame;
  auto page = std::make_unique<CMainSrc>(ctx, &parent);
  ASSERT_TRUE(page->CreatePage(&parent));
  // 3 + 300 + 3 makes 306 characters, over the limit of 259.
  const std::string overlong = "/m/" + std::string(300, 'x') + ".ts";
  page->list.DropPaths({"/m/bad.ts", overlong});
  tv3app::SetSourceErrorsRunner(nullptr);
  // The over-long path is stopped before the engine is asked, so only the other one arrives there.
  EXPECT_EQ(job.asked, std::vector<std::string>{"/m/bad.ts"});
  EXPECT_EQ(lists, 1);
  // One drop gives one list. The over-long path comes first although it was dropped second, as
  // lengths are checked ahead of adding.
  EXPECT_EQ(listed,
            (std::vector<tv3app::SourceError>{{overlong, "The path is longer than 259 characters."},
                                              {"/m/bad.ts", "The stream is damaged."}}));
  page->DestroyWindow();
}

}  // namespace
