// The AC-3 decoder choice of a DVD-Video title: the installed decoders, the per-user record of
// their tests, the list the operator chooses from, and the sound each choice gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "dshow/ac3_decoder_filter.h"
#include "dshow/filter_registry.h"
#include "dvd_media.h"
#include "platform/registry.h"
#include "qvpcm/pcm.h"
#include "tpi/config_list.h"
#include "tv3test/ac3_decoder_copies.h"
#include "tv3test/support.h"
#include "vntsvob/config.h"

namespace {

using platform::registry::Root;

constexpr const char* kKey = "Software\\Transvue3Test\\DvdImport";
const char16_t* const kNames[4] = {u"Stored Bad", u"Stored Good", u"Untested Broken",
                                   u"Untested Good"};
std::atomic<int> g_made[4];

dshow::CLSID Clsid(uint32_t n) {
  return {0x33A30000u + n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
}

// Four copies of the installed AC-3 decoder filter under names of their own, one of which
// cannot be made; the first two already have a stored test result.
class VobAc3Decoders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vobtest::VideoTs();
    ASSERT_FALSE(dir_.empty());
    std::string error;
    ASSERT_TRUE(dshow::InstallAc3DecoderFilter(VNTSVOB_CODEC_DIR, &error)) << error;
    ASSERT_TRUE(tv3test::RegisterAc3DecoderCopies(kNames, g_made, Clsid));
    ASSERT_TRUE(tv3test::StoreAc3TestResults(kKey));
  }
  void TearDown() override {
    for (uint32_t i = 0; i < 4; ++i) dshow::UnregisterFilter(Clsid(i));
  }
  // A configuration of the folder as the instance makes one.
  std::unique_ptr<vntsvob::CConfig> Open(bool own, const std::string& key = kKey) {
    auto config =
        std::make_unique<vntsvob::CConfig>(qvvob::VMG::CreateInstance(dir_ + "VIDEO_TS.IFO"));
    const std::string codecs = std::string(VNTSVOB_CODEC_DIR) + "/";
    config->SetCodecPaths(codecs + "xqempeg3.dll", codecs + "qvac3d.dll");
    config->SetAc3Options(own, key);
    config->Initialize(&list_);
    return config;
  }
  int32_t& Value(const char* key) { return *static_cast<int32_t*>(list_.FindKey(key)->value); }
  bool Disabled(const char* key) { return list_.FindKey(key)->state & 1; }
  std::string Texts(const char* key) {
    TPIConfigItem* item = list_.FindKey(key);
    return item && item->list_texts ? item->list_texts : "";
  }
  // The sound of the title's first cell through the chosen decoder, as 16-bit samples.
  std::vector<int16_t> DecodeFirstCell(const vntsvob::CConfig& config) {
    const std::vector<vntsvob::CellEntry> cells = config.GetCellList();
    auto graph = qvstream::GraphManager::CreateInstance();
    auto reader = config.CreateReader(*graph, cells.at(0).selection);
    auto splitter = config.BuildUncheckedSplitter(*graph, reader);
    const qvmpeg::CID cid = config.GetAudioStreamId(cells.at(0).selection.program_chain);
    auto audio =
        config.BuildAudioSource(*graph, config.BuildStreamBranch(*graph, splitter, cid), cid);
    std::vector<int16_t> samples;
    if (!audio) return samples;
    graph->Activate();
    while (qvpcm::IlvPcmUnitPtr u = audio->NextTypedUnit()) {
      const auto* p = reinterpret_cast<const int16_t*>(u->GetBuffer());
      samples.insert(samples.end(), p, p + u->GetSize() / 2);
    }
    graph->Inactivate();
    return samples;
  }

  tv3test::ScopedRegistry registry_;
  std::string dir_;
  TPIConfigList list_;
};

// A decoder recorded as failed is left out without being made; an untested one is tried
// once on the title's AC-3 sound and its result kept, so the next open tries nothing.
TEST_F(VobAc3Decoders, StoredResultsAreTrustedAndNewDecodersTestedOnce) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const int made_broken = g_made[2], made_good = g_made[3];
    auto config = Open(false);
    std::vector<std::string> listed;
    for (const auto& f : config->GetAc3DecoderList()) listed.push_back(f->GetFriendlyName());
    EXPECT_EQ(listed, (std::vector<std::string>{"Stored Good", "Untested Good"}));
    EXPECT_EQ(config->GetAc3DecoderIndex(), 0);
    EXPECT_EQ(platform::registry::GetDword(Root::CurrentUser, kKey, "Untested Broken"), 0u);
    EXPECT_EQ(platform::registry::GetDword(Root::CurrentUser, kKey, "Untested Good"), 1u);
    EXPECT_EQ(g_made[2] - made_broken, run == 0 ? 1 : 0);
    EXPECT_EQ(g_made[3] - made_good, run == 0 ? 1 : 0);
  }
  EXPECT_EQ(g_made[0], 0);
}

// The list offers the built-in decoder when the host does, then the installed ones; with
// nothing to offer it shows "none" and cannot be changed.
TEST_F(VobAc3Decoders, TheListFollowsWhatIsOffered) {
  struct Case {
    bool own;
    bool installed;
    const char* texts;
    int32_t index;
    bool disabled;
    const char* name;
  } cases[] = {
      {true, true, "Quorvik AC3 解码器\nStored Good\nUntested Good", 30000, false,
       "Quorvik AC3 解码器"},
      {false, true, "Stored Good\nUntested Good", 0, false, "Stored Good"},
      {true, false, "Quorvik AC3 解码器", 30000, false, "Quorvik AC3 解码器"},
      {false, false, "无可用", 30001, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts);
    if (!c.installed)
      for (uint32_t i = 0; i < 4; ++i) dshow::UnregisterFilter(Clsid(i));
    list_.Clear();
    auto config = Open(c.own);
    EXPECT_EQ(Texts("ac3dec_index"), c.texts);
    EXPECT_EQ(Value("ac3dec_index"), c.index);
    EXPECT_EQ(Disabled("ac3dec_index"), c.disabled);
    EXPECT_STREQ(static_cast<const char*>(list_.FindKey("ac3dec_name")->value), c.name);
    // The copies of the installed filter have no settings pages.
    EXPECT_TRUE(Disabled("ac3dec_property_page"));
    // Sound that is not AC-3 leaves the decoder's items out of reach.
    Value("audio_stream_id") = 1;
    config->OnOptionChanged(list_.FindKey("audio_stream_id"));
    EXPECT_TRUE(Disabled("ac3dec_index"));
    EXPECT_TRUE(Disabled("ac3dec_name"));
  }
}

// Choosing by list or by typed name; an unknown name falls back to the first offered.
TEST_F(VobAc3Decoders, ChoosingADecoder) {
  auto config = Open(true);
  Value("ac3dec_index") = 1;
  config->OnOptionChanged(list_.FindKey("ac3dec_index"));
  EXPECT_STREQ(static_cast<const char*>(list_.FindKey("ac3dec_name")->value), "Untested Good");
  EXPECT_EQ(config->GetAc3DecoderName(), "Untested Good");
  // A name typed takes effect when the settings are applied; before, the name shows the
  // decoder in use again.
  char* name = static_cast<char*>(list_.FindKey("ac3dec_name")->value);
  std::snprintf(name, 260, "%s", "Stored Good");
  config->OnOptionChanged(list_.FindKey("ac3dec_name"));
  EXPECT_EQ(config->GetAc3DecoderIndex(), 1);
  EXPECT_STREQ(name, "Untested Good");
  struct Case {
    const char* typed;
    int32_t index;
    const char* shown;
  } cases[] = {
      {"Stored Good", 0, "Stored Good"},
      {"Quorvik AC3 解码器", 30000, "Quorvik AC3 解码器"},
      {"No Such Decoder", 30000, "Quorvik AC3 解码器"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::snprintf(name, 260, "%s", c.typed);
    config->OnOptionChanged(nullptr, vntsvob::kRefreshApply);
    EXPECT_EQ(config->GetAc3DecoderIndex(), c.index);
    EXPECT_STREQ(name, c.shown);
  }
}

// An installed decoder decodes the title's sound as the built-in one does; with no decoder
// the cell has no sound source and the channels come from the title set.
TEST_F(VobAc3Decoders, EachChoiceGivesItsSound) {
  auto own = Open(true);
  const std::vector<int16_t> reference = DecodeFirstCell(*own);
  ASSERT_GT(reference.size(), 10000u);
  list_.Clear();
  auto installed = Open(false);
  ASSERT_EQ(installed->GetAc3DecoderIndex(), 0);
  const std::vector<int16_t> through = DecodeFirstCell(*installed);
  ASSERT_EQ(through.size(), reference.size());
  // Two implementations of one decoder: they may round differently.
  int worst = 0;
  for (size_t i = 0; i < reference.size(); ++i)
    worst = std::max(worst, std::abs(int(through[i]) - int(reference[i])));
  EXPECT_LE(worst, 4);

  for (uint32_t i = 0; i < 4; ++i) dshow::UnregisterFilter(Clsid(i));
  list_.Clear();
  auto none = Open(false);
  ASSERT_EQ(none->GetAc3DecoderIndex(), vntsvob::CConfig::kNoAc3Decoder);
  EXPECT_TRUE(DecodeFirstCell(*none).empty());
  EXPECT_EQ(none->GetAudioChannels(), 2);
  EXPECT_EQ(none->GetAudioBitsPerSample(), 16);
  EXPECT_EQ(none->GetAc3DecoderName(), "");
}

}  // namespace
