// The ALSA sink without ALSA or without a sound device (as on the build machines): it opens,
// takes the sound and reports playing like the null sink, so the preview plays on silently.
#include "vntsrc302/alsa_sound_sink.h"

#include <gtest/gtest.h>

#include <vector>

namespace vntsrc302 {
namespace {

TEST(AlsaSoundSink, FallsBackToTheNullSinkWithoutLibraryOrDevice) {
  struct Case {
    const char* library;
    const char* device;
  } cases[] = {
      {"libasound-missing.so.0", "default"},
      {"libasound.so.2", "hw:97,0"},  // the library where installed, a card no machine has
      {"libc.so.6", "default"},       // a library without the entry points
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    AlsaSoundSink sink(c.library, c.device);
    const size_t second = 48000 * 8;
    ASSERT_TRUE(sink.Open(48000, 2, 8, second));
    EXPECT_FALSE(sink.UsesDevice());
    std::vector<uint8_t> half(second / 2, 1);
    sink.Write(second - 100, half.data(), half.size());  // wraps
    EXPECT_FALSE(sink.Playing());
    sink.Start(0);
    EXPECT_TRUE(sink.Playing());
    sink.Stop();
    EXPECT_FALSE(sink.Playing());
    // Opening again (a new preview) is the same.
    EXPECT_TRUE(sink.Open(44100, 6, 24, 44100 * 24));
  }
}

TEST(AlsaSoundSink, OddFormatsPlayNowhereInsteadOfFailing) {
  AlsaSoundSink sink;
  EXPECT_TRUE(sink.Open(48000, 3, 7, 48000 * 7));  // 7 bytes do not split into 3 channels
  EXPECT_FALSE(sink.UsesDevice());
  EXPECT_TRUE(sink.Open(0, 0, 0, 0));
  EXPECT_FALSE(sink.UsesDevice());
}

}  // namespace
}  // namespace vntsrc302
