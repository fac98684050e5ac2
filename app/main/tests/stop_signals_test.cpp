// Stop requests by signal: what arrives within a second of the first is the same request; a
// later signal ends the process the default way.
#include "tv3app/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tv3app {
namespace {

void SettleFor(std::chrono::milliseconds ms) {
  std::this_thread::sleep_for(ms);
}

TEST(StopSignalsDeathTest, SignalsTogetherAreOneRequestAndALaterOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopSignals signals;
        std::atomic<int> calls{0};
        signals.OnSignal([&calls](int) { ++calls; });
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGINT);
        SettleFor(std::chrono::milliseconds(300));
        if (calls != 1 || signals.Received() != SIGTERM) _exit(3);
        SettleFor(std::chrono::milliseconds(900));
        kill(getpid(), SIGTERM);
        SettleFor(std::chrono::seconds(5));
        _exit(4);  // the later signal did not end the process
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tv3app
