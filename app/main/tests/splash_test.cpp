// Splash status line: built-in texts by step, the engine's texts first, the closing second.
#include "tv3app/splash.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tv3app {
namespace {

// Checks the splash screen's status line, first as a plain sequence of texts and then on a real
// thread. SplashSequence steps through three built-in texts with growing dots unless the engine
// supplies its own text. SplashShared carries that text and the signal that the frame is made from
// the UI thread to RunSplash.
TEST(AppSplash, StepsThroughTheBuiltInTexts) {
  SplashSequence s("lib", "plug", "prog");
  std::vector<std::string> lines;
  for (int i = 1; i <= 300; ++i) lines.push_back(s.Step(""));
  struct Case {
    int step;
    std::string text;
  };
  // The first two texts gain a dot at each step. From step 80 a dot is added every ten steps: step
  // 90 gives 10 / 10 + 1 = 2 dots and step 279 gives 19 + 1 = 20, where the line stops growing.
  const Case cases[] = {
      {1, "lib."},
      {39, "lib" + std::string(39, '.')},
      {40, "plug."},
      {79, "plug" + std::string(40, '.')},
      {80, "prog."},
      {89, "prog."},
      {90, "prog.."},
      {279, "prog" + std::string(20, '.')},
      {300, "prog" + std::string(20, '.')},  // the line stays
  };
  for (const Case& c : cases) EXPECT_EQ(lines[size_t(c.step - 1)], c.text) << c.step;
}

TEST(AppSplash, EngineTextsWinAndStay) {
  SplashSequence s("lib", "plug", "prog");
  EXPECT_EQ(s.Step(""), "lib.");
  EXPECT_EQ(s.Step("Loading VNTDSTDVD"), "Loading VNTDSTDVD");
  EXPECT_EQ(s.Step("Loading VNTDSTDVD"), "Loading VNTDSTDVD");
  EXPECT_EQ(s.Final(""), "prog");
  EXPECT_EQ(s.Final("x"), "x");

  SplashShared shared;
  shared.SetLoadingText(std::string(600, 'a').c_str());
  EXPECT_EQ(shared.LoadingText().size(), 523u);
  shared.SetLoadingText(nullptr);
  EXPECT_EQ(shared.LoadingText(), "");
}

TEST(AppSplash, ThreadEndsAfterTheFrameIsMade) {
  SplashShared shared;
  std::vector<std::string> shown;
  bool topped = false, hidden = false;
  SplashCallbacks cb;
  cb.step = std::chrono::milliseconds(0);
  cb.show = [&](const std::string& t) { shown.push_back(t); };
  cb.bring_to_top = [&] { topped = true; };
  cb.hide = [&] { hidden = true; };
  std::thread splash([&] { RunSplash(shared, SplashSequence("l", "p", "g"), cb); });
  // The UI thread writes the engine's text while the splash reads it.
  for (int i = 0; i < 200; ++i) shared.SetLoadingText(i % 2 ? "Loading plug-ins" : nullptr);
  shared.SetLoadingText("Ready soon");
  // The last text has to be set before this signal, because the splash closes with it.
  shared.SetCreateDone();
  // The splash thread writes shown, topped and hidden without a lock; they may be read only after
  // the join.
  splash.join();
  EXPECT_TRUE(topped);
  EXPECT_TRUE(hidden);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "Ready soon");
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_NE(shown[i], shown[i - 1]);  // only changes
}

}  // namespace
}  // namespace tv3app
