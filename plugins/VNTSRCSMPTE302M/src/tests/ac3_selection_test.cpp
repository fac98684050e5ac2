// AC-3 decoder selection: installed decoder filters, the per-user cache of their test results,
// and the probe that decodes one frame of the file with each untested filter.
#include <gtest/gtest.h>

#include <atomic>

#include "config_owner.h"
#include "dshow/ac3_decoder_filter.h"
#include "dshow/filter_registry.h"
#include "inprocess.h"
#include "platform/registry.h"
#include "tpi/plugin.h"
#include "tv3test/ac3_decoder_copies.h"
#include "tv3test/support.h"
#include "vntsrc302/config.h"

namespace {

struct Owner : importtest::ConfigOwnerStub {
  Owner() : ConfigOwnerStub(CTPIPlugin::Get()) {}
};

std::atomic<int> g_made[4];

dshow::CLSID Clsid(uint32_t n) {
  return {0x302A0000u + n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
}

TEST(ImportAc3Selection, CachedResultsAreTrustedAndNewFiltersTestedOnce) {
  tv3test::ScopedRegistry registry;
  const std::string ts = tv3test::EnsureMedia(
      "import_ac3sel.ts",
      {"-f", "lavfi", "-i", "sine=f=440:d=1", "-ac", "2", "-c:a", "ac3", "-f", "mpegts"});
  ASSERT_FALSE(ts.empty());
  std::string error;
  ASSERT_TRUE(dshow::InstallAc3DecoderFilter(VNTSRC302_CODEC_DIR, &error)) << error;
  // Copies of the working filter under names of their own, and one that cannot be made.
  const char16_t* const names[4] = {u"Stored Bad", u"Stored Good", u"Untested Broken",
                                    u"Untested Good"};
  ASSERT_TRUE(tv3test::RegisterAc3DecoderCopies(names, g_made, Clsid));
  const std::string key = "Software\\Transvue3Test\\Import";
  using platform::registry::Root;
  ASSERT_TRUE(tv3test::StoreAc3TestResults(key));

  tpihost::Host& host = importtest::InProcessHost();
  host.SetConfigString(TPI_CFGCHAR_SETTINGSREGKEY, key);
  host.SetConfigValue(TPI_CFGBOOL_OWNAC3DECODER, 0);

  int made_before[2][4];
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    for (int i = 0; i < 4; ++i) made_before[run][i] = g_made[i];
    Owner owner;
    vntsrc302::CConfig config(&owner);
    config.Initialize(nullptr, ts.c_str());
    std::vector<std::string> listed;
    for (const auto& f : config.GetAc3DecoderList()) listed.push_back(f->GetFriendlyName());
    EXPECT_EQ(listed, (std::vector<std::string>{"Stored Good", "Untested Good"}));
    EXPECT_EQ(config.GetAc3DecoderIndex(), 0);
    EXPECT_EQ(platform::registry::GetDword(Root::CurrentUser, key, "Untested Broken"), 0u);
    EXPECT_EQ(platform::registry::GetDword(Root::CurrentUser, key, "Untested Good"), 1u);
  }
  // A filter stored as failed is never made; the broken one was tried once, in the first run.
  EXPECT_EQ(g_made[0], 0);
  EXPECT_EQ(g_made[2], 1);
  // The untested working filter was made once, for its probe in the first run. The stored good
  // one is made only when the pane asks the selected decoder about its property page, the
  // same in both runs: it was never probed.
  EXPECT_EQ(g_made[3], 1);
  EXPECT_EQ(made_before[1][1] - made_before[0][1], g_made[1] - made_before[1][1]);
  for (uint32_t i = 0; i < 4; ++i) dshow::UnregisterFilter(Clsid(i));
  host.SetConfigString(TPI_CFGCHAR_SETTINGSREGKEY, "");
  host.SetConfigValue(TPI_CFGBOOL_OWNAC3DECODER, 1);
}

}  // namespace
