// Presets and categories: the category tree, the categories kept per registry name, and the
// preset kinds over the engine.
#include "tv3farm/presets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/registry.h"
#include "stub_job_manager.h"
#include "tv3test/support.h"
#include "win/window.h"

namespace tv3farm {
namespace {

// Zeroes the whole record first, so fields a test does not set, such as `engine`, are 0. The id
// goes into the last byte of the template GUID; presets made with the default 0 share one GUID,
// which matters where records are told apart by it.
VNTPresetInfo Preset(const char* name, const char* category, uint32_t flags = 0,
                     uint32_t kind = VNT_PRESET_KIND_TEMPLATE, uint8_t id = 0) {
  VNTPresetInfo p{};
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.category, sizeof p.category, "%s", category);
  p.flags = flags;
  p.kind = kind;
  p.template_id.Data4[7] = id;
  return p;
}

// An engine that answers from plain lists and records what the preset classes ask of it. Tests
// fill the fields directly.
class PresetEngine : public testing::StubJobManager {
 public:
  int GetTemplateCount() override { return int(templates.size()); }
  int GetTemplate(int i, VNTPresetInfo* out) override {
    *out = templates[size_t(i)];
    return 0;
  }
  int GetFilterPresetCount(int) override { return int(filters.size()); }
  int GetFilterPreset(int, int i, VNTPresetInfo* out) override {
    // Position 1 fails whatever it holds, so a listing has to go on past the error to reach the
    // later records.
    if (i == 1) return 2;  // one the engine cannot give
    *out = filters[size_t(i)];
    return 0;
  }
  int GetTargetCount() override { return targets; }
  // The fake reads engine[0] as the number of targets the template adds; callers see the change
  // through GetTargetCount. The pointer handed out is only a non-null mark and must not be
  // followed. The count grows even when `apply_status` reports a failure.
  int AddTargetsFromTemplate(const VNTPresetInfo* info, CVNTDstModule** out) override {
    // Combined with &=, so one call without the wait cursor keeps the flag false for good.
    waited &= win::IsWaitCursorShown();
    targets += info->engine[0];
    *out = reinterpret_cast<CVNTDstModule*>(0x10);
    return apply_status;
  }
  int GetDefaultPresetCategory(char* out, int size) override {
    snprintf(out, size_t(size), "User");
    return 0;
  }
  int SaveTargetPreset(CVNTDstModule*, const char* category, const char*, const char*,
                       win::BOOL) override {
    saved_category = category;
    return 0;
  }

  std::vector<VNTPresetInfo> templates, filters;
  int targets = 0;
  int apply_status = 0;
  bool waited = true;  // every apply ran under the wait cursor
  std::string saved_category;
};

// Keeps the calls in order as texts, so one comparison checks which calls were made, how often and
// in what sequence.
struct RecordingDocument : PresetDocument {
  void AddTarget(CVNTDstModule*) override { events.push_back("target"); }
  void Rebuild() override { events.push_back("rebuild"); }
  void ReportFailure(int status) override { events.push_back("failed " + std::to_string(status)); }
  std::vector<std::string> events;
};

TEST(Categories, TreeFromRegistryAndPresets) {
  tv3test::ScopedRegistry registry;
  namespace reg = platform::registry;
  const std::string key = "SOFTWARE\\Veltrane\\Transvue 3\\App\\DstPresetDlg";
  reg::SetString(reg::Root::CurrentUser, key, "Cat001", "A\\B");
  CCategoryTree tree;
  BuildCategoryTree("DstPresetDlg", {Preset("p", "A\\C"), Preset("q", "a")}, &tree);
  ASSERT_EQ(tree.GetTopCount(), 2);
  EXPECT_STREQ(tree.GetTopName(0), "A");
  EXPECT_STREQ(tree.GetTopName(1), "a");  // names compare byte for byte
  EXPECT_EQ(tree.GetTopName(2), nullptr);
  // Only paths without children are listed: "A" is missing because B and C lie below it, while the
  // childless "a" stands for itself.
  EXPECT_EQ(tree.LeafPaths(), (std::vector<std::string>{"A\\B", "A\\C", "a"}));
  char joined[4];
  // "A\a" is 3 characters and fits 4 bytes with its terminator. With a size of 3 the result is
  // null, not a cut text.
  EXPECT_STREQ(tree.JoinTop(joined, sizeof joined), "A\\a");
  EXPECT_EQ(tree.JoinTop(joined, 3), nullptr);

  // Saving numbers the leaves from Cat001 in list order, so the single stored value grows to
  // three.
  SaveCategories("DstPresetDlg", tree.LeafPaths());
  EXPECT_EQ(reg::EnumValueNames(reg::Root::CurrentUser, key),
            (std::vector<std::string>{"Cat001", "Cat002", "Cat003"}));
  EXPECT_EQ(reg::GetString(reg::Root::CurrentUser, key, "Cat002").value_or(""), "A\\C");
}

TEST(Categories, ReadingStopsAtAGapAndAfter998) {
  tv3test::ScopedRegistry registry;
  namespace reg = platform::registry;
  const std::string key = "SOFTWARE\\Veltrane\\Transvue 3\\App\\FltVideoDlg";
  // The 999 values go into the store in one write.
  std::string store = "[" + key + "]\n";
  for (int i = 1; i <= 999; ++i) {
    char line[64];
    snprintf(line, sizeof line, "\"Cat%03d\"=sz:\"C%d\"\n", i, i);
    store += line;
  }
  const std::string path = reg::StorePath(reg::Root::CurrentUser);
  // The file is written past the registry calls, so its folder has to be made here.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(tv3test::WriteFile(path, store.data(), store.size()));
  // Proves that the 999th value is in the store, so the 998 below comes from the loader's limit
  // and not from a short file.
  ASSERT_EQ(reg::GetString(reg::Root::CurrentUser, key, "Cat999").value_or(""), "C999");
  CCategoryTree all;
  LoadCategories("FltVideoDlg", &all);
  EXPECT_EQ(all.GetTopCount(), 998);
  // An empty value ends the reading just as a missing one would: Cat001 and Cat002 remain, and the
  // values from Cat004 on are not reached.
  reg::SetString(reg::Root::CurrentUser, key, "Cat003", "");
  CCategoryTree cut;
  LoadCategories("FltVideoDlg", &cut);
  EXPECT_EQ(cut.GetTopCount(), 2);
  CCategoryTree none;
  LoadCategories("NoSuchDlg", &none);
  EXPECT_EQ(none.GetTopCount(), 0);
}

TEST(Presets, DialogRules) {
  const std::vector<VNTPresetInfo> listed = {
      Preset("Broadcast", "TV", 0, VNT_PRESET_KIND_TEMPLATE, 1),
      Preset("Factory", "TV", VNT_PRESET_FACTORY, VNT_PRESET_KIND_TEMPLATE, 2),
      Preset("Web", "TV\\Web", 0, VNT_PRESET_KIND_TEMPLATE, 3)};
  // Only presets filed directly under "TV" count; the one in "TV\Web" is left out, which gives 2.
  const auto tv = PresetsOfCategory(listed, "TV");
  ASSERT_EQ(tv.size(), 2u);
  EXPECT_FALSE(CanChangeCategory(tv, false));  // holds a factory preset
  EXPECT_TRUE(CanChangeCategory(PresetsOfCategory(listed, "TV\\Web"), false));
  // The second argument says that sub-categories exist, and that alone blocks the change even with
  // no presets.
  EXPECT_FALSE(CanChangeCategory({}, true));  // has a sub-category
  // Labels clash only on an exact match, so "web" beside "Web" passes. The next checks pin the
  // length limits: with a 250-character path a label of 9 is refused and one of 8 accepted, and a
  // new sub-category is refused at 229 characters but accepted at 228.
  EXPECT_EQ(CheckCategoryLabel("TV\\Category", "Web", {"Web", "Film"}), 61296u);
  EXPECT_EQ(CheckCategoryLabel("TV\\Category", "web", {"Web"}), 0u);
  EXPECT_EQ(CheckCategoryLabel(std::string(250, 'x'), "123456789", {}), 61295u);
  EXPECT_EQ(CheckCategoryLabel(std::string(250, 'x'), "12345678", {}), 0u);
  EXPECT_EQ(CheckNewSubCategory(std::string(229, 'x')), 61294u);
  EXPECT_EQ(CheckNewSubCategory(std::string(228, 'x')), 0u);
  // Preset names, unlike category labels, are compared without regard to case. The id tells which
  // preset is being edited, so "Broadcast" may keep its own name while another preset may not take
  // it.
  EXPECT_FALSE(ModifiedNameAcceptable("broadcast", listed[2].template_id, listed));
  EXPECT_TRUE(ModifiedNameAcceptable("Broadcast", listed[0].template_id, listed));
  EXPECT_FALSE(ModifiedNameAcceptable("", listed[0].template_id, listed));
}

TEST(Presets, KindsOverTheEngine) {
  PresetEngine engine;
  VNTPresetInfo one = Preset("One", "A");
  one.engine[0] = 1;
  VNTPresetInfo two = Preset("Two", "A");
  two.engine[0] = 2;
  engine.templates = {one, two};
  CDstTemplateModules templates(&engine);
  EXPECT_EQ(ListPresets(templates).size(), 2u);
  RecordingDocument doc;
  // The number of targets gained decides what the document is told. One new target is added on its
  // own, two cause a rebuild, and a failing status is only reported: 0x2000E appears as decimal
  // 131086.
  EXPECT_TRUE(templates.ApplyPreset(&one, &doc));
  EXPECT_TRUE(templates.ApplyPreset(&two, &doc));
  engine.apply_status = 0x2000E;
  EXPECT_FALSE(templates.ApplyPreset(&one, &doc));
  EXPECT_EQ(doc.events, (std::vector<std::string>{"target", "rebuild", "failed 131086"}));
  EXPECT_TRUE(engine.waited);
  // The cursor must be back to normal after the failed apply as well.
  EXPECT_FALSE(win::IsWaitCursorShown());

  // Filter lists take only filter records, and skip what the engine cannot give.
  engine.filters = {Preset("F1", "", 0, VNT_PRESET_KIND_FILTER), Preset("bad", ""),
                    Preset("T", "", 0, VNT_PRESET_KIND_TARGET),
                    Preset("F2", "", 0, VNT_PRESET_KIND_FILTER)};
  // Of the four records, position 1 fails in the engine and "T" is of the wrong kind, so F1 and F2
  // remain.
  CSrcFltPresetModules filters(&engine, 0, nullptr, nullptr);
  const auto f = ListPresets(filters);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_STREQ(f[1].name, "F2");
  EXPECT_EQ(filters.GetTitleStr(), 61303u);

  // A target preset saved without a category goes to the engine's default one.
  CDstPresetModules target(&engine, nullptr, TPIGuid{});
  // An empty category makes the class ask the engine for its default, here "User"; a given
  // category is passed on unchanged.
  EXPECT_EQ(target.SavePreset("", "Mine", "", 0), 0);
  EXPECT_EQ(engine.saved_category, "User");
  EXPECT_EQ(target.SavePreset("Kept", "Mine", "", 0), 0);
  EXPECT_EQ(engine.saved_category, "Kept");
}

}  // namespace
}  // namespace tv3farm
