// The splash's status line while the frame is created and the engine loads. The splash runs
// on its own thread; the loading text and the creation flag it reads are synchronised.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace tv3app {

// The engine's current loading text (at most 523 characters) and the frame's creation flag.
class SplashShared {
 public:
  void SetLoadingText(const char* text);  // null empties it
  std::string LoadingText() const;
  void SetCreateDone() { create_done_ = true; }
  bool CreateDone() const { return create_done_; }

 private:
  mutable std::mutex lock_;
  std::string loading_;
  std::atomic<bool> create_done_{false};
};

// The built-in texts shown step by step (one step every 10 ms) until the frame is made.
class SplashSequence {
 public:
  SplashSequence(std::string libraries, std::string plugins, std::string program);
  // The line for the next step; the engine's loading text wins when there is one.
  std::string Step(const std::string& loading);
  // After the frame is made: the loading text, or the program text.
  std::string Final(const std::string& loading) const {
    return loading.empty() ? program_ : loading;
  }

 private:
  std::string libraries_, plugins_, program_, shown_;
  int counter_ = 1;
};

// The splash thread's body: steps until the frame is made, then about one more second.
struct SplashCallbacks {
  std::function<void(const std::string&)> show;  // replaces the line (only when it differs)
  std::function<void()> bring_to_top;
  std::function<void()> hide;
  std::chrono::milliseconds step{10};
};
void RunSplash(const SplashShared& shared, SplashSequence sequence, const SplashCallbacks& cb);

}  // namespace tv3app
