// Splash status line.
#include "tv3app/splash.h"

#include <cstring>
#include <thread>

namespace tv3app {

// Carries the loading text under a lock to the splash loop, which polls it once per step. Until
// creation is done, the loop shows that text or, when it is empty, lines that grow by dots; then
// it raises the window, runs 100 closing steps and hides it.
void SplashShared::SetLoadingText(const char* text) {
  std::lock_guard<std::mutex> g(lock_);
  loading_ = text ? std::string(text, strnlen(text, 523)) : std::string();
}

std::string SplashShared::LoadingText() const {
  std::lock_guard<std::mutex> g(lock_);
  return loading_;
}

SplashSequence::SplashSequence(std::string libraries, std::string plugins, std::string program)
    : libraries_(std::move(libraries)),
      plugins_(std::move(plugins)),
      program_(std::move(program)) {}

std::string SplashSequence::Step(const std::string& loading) {
  // Counts on even while a loading text is shown, so the phases follow the number of calls.
  const int n = counter_++;
  if (!loading.empty()) {
    shown_ = loading;
  } else if (n < 40) {
    libraries_ += ".";
    shown_ = libraries_;
  } else if (n < 80) {
    plugins_ += ".";
    shown_ = plugins_;
  } else if (n < 280) {
    // Steps 80 to 279 add 20 dots, one at each multiple of ten.
    if (n % 10 == 0) program_ += ".";
    shown_ = program_;
  }
  return shown_;
}

void RunSplash(const SplashShared& shared, SplashSequence sequence, const SplashCallbacks& cb) {
  std::string last;
  auto show = [&](const std::string& text) {
    if (text != last && cb.show) cb.show(text);
    last = text;
  };
  while (!shared.CreateDone()) {
    show(sequence.Step(shared.LoadingText()));
    std::this_thread::sleep_for(cb.step);
  }
  if (cb.bring_to_top) cb.bring_to_top();
  for (int i = 0; i < 100; ++i) {
    show(sequence.Final(shared.LoadingText()));
    std::this_thread::sleep_for(cb.step);
  }
  if (cb.hide) cb.hide();
}

}  // namespace tv3app
