// A controller killed while its segments sat in shared memory leaves them behind; the next
// grid encoder to start removes them, whichever encoders it then uses, and leaves alone what
// a live process holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "peer_process.h"
#include "qvgridenc/mpeg_video_encoder.h"
#include "qvipc/shared_section.h"
#include "tv3test/support.h"

namespace {

bool Exists(const std::string& name) {
  return std::filesystem::exists("/dev/shm/tv3-" + std::to_string(geteuid()) + "-" + name);
}

std::string SourceUnitName(unsigned unit) {
  char name[96];
  std::snprintf(name, sizeof name, "GRID_SOURCE_UNIT_0x%08x_0x%08x_0x%08x", unit,
                unsigned(getpid()), 0xfeedu);
  return name;
}

TEST(GridLeftovers, AStartingGridRemovesWhatAKilledControllerLeft) {
  tv3test::ScopedRegistry registry;
  const std::string left = SourceUnitName(1), held = SourceUnitName(2);
  {
    qvipctest::Peer peer;
    ASSERT_EQ(peer.Ask("section-create " + left + " 65536 7"), "ok 65536");
    peer.Kill();
  }
  ASSERT_TRUE(Exists(left)) << "a killed sole holder leaves its section";
  auto alive = qvipc::SharedSection::CreateInstance(held, 16);
  auto grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->PrepareActivation();
  EXPECT_FALSE(Exists(left));
  EXPECT_TRUE(Exists(held));
  alive.reset();
  EXPECT_FALSE(Exists(held));
}

}  // namespace
