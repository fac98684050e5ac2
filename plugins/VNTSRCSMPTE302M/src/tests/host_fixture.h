// The plug-in module loaded into a test host with the codec folder of the build, and the
// fixture that holds one instance of it for a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tpihost/host.h"

namespace importtest {

// Loads the module and points it at the build's codec folder.
inline ::testing::AssertionResult LoadImport(tpihost::Host& host) {
  std::string error;
  if (!host.Load(VNTSRC302_MODULE, &error)) return ::testing::AssertionFailure() << error;
  host.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSRC302_CODEC_DIR);
  return ::testing::AssertionSuccess();
}

// An initialised host with one instance; every sample must be back when the test ends.
class ImportHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadImport(host_));
    ASSERT_EQ(host_.Initialize(), 0);
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  tpihost::Host host_;
  uintptr_t inst_ = 0;
};

}  // namespace importtest
