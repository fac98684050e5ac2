// Properties built from the instances' settings lists, read and written through the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine_module.h"
#include "platform/module_loader.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace {

// These tests take the property lists that the engine builds from a plug-in's settings, find
// properties by key, and read and write them. A write passes the engine's own checks and then the
// plug-in, and either can refuse it, so the tests read the value before and after to see that a
// refusal leaves it alone. The probe plug-in serves as a source whose setting has known limits,
// one refused value and one value that makes its list grow. The last tests cover a target's hidden
// data and a source's disabled settings.
class EngineProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    JobManager* jm = nullptr;
    ASSERT_EQ(module_->Function<VNTCreateJobMgrFn>("CreateJobMgr")(&jm, nullptr, nullptr, 851), 0);
    jm_.reset(jm);
  }
  // The job manager has to go while the engine module it came from is still loaded.
  void TearDown() override { jm_.reset(); }

  // Null entries are passed over and the key must match exactly. Null means the key is not in the
  // list, which some tests expect.
  static CVNTProperty* Find(CVNTPropertyList* list, const char* key) {
    for (int i = 0; i < list->count; ++i)
      if (list->items[i] && std::strcmp(list->items[i]->GetKey(), key) == 0) return list->items[i];
    return nullptr;
  }
  std::string LastText(int status) {
    VNTErrorInfo info{};
    return jm_->GetErrorInfo(status, &info) == 0 ? info.message : "";
  }

  tv3test::ScopedRegistry registry_;
  std::unique_ptr<platform::LoadedModule> module_;
  std::unique_ptr<JobManager> jm_;
};

TEST_F(EngineProperties, SettingsAreReadWrittenAndChecked) {
  CVNTSrcModule* probe = nullptr;
  // The probe plug-in accepts an open without looking at the path, so no such file has to exist.
  ASSERT_EQ(jm_->AddSourceFile("/media/p.probe", &probe, nullptr, 0), 0);
  CVNTPropertyList* list = nullptr;
  ASSERT_EQ(probe->GetPropertyList(&list), 0);
  ASSERT_NE(list, nullptr);
  CVNTProperty* level = Find(list, "ProbeLevel");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->GetValueType(), 4);
  EXPECT_TRUE(level->IsEnabled());
  EXPECT_TRUE(level->IsBasic());
  // They start at -1 so that a minimum of 0 can only come from the call.
  int32_t min = -1, max = -1;
  ASSERT_EQ(level->GetMinLong(&min), 0);
  ASSERT_EQ(level->GetMaxLong(&max), 0);
  EXPECT_EQ(min, 0);
  EXPECT_EQ(max, 10);

  struct Case {
    int32_t value;
    bool accepted;
  };
  // Out of range is refused by the engine, 7 by the instance itself.
  const Case cases[] = {{0, true}, {10, true}, {11, false}, {-1, false}, {7, false}, {5, true}};
  // The order matters, as each refusal is measured against the last accepted value: after 0 and
  // 10, the values 11, -1 and 7 must each leave 10 in place, and then 5 is taken. For 7 the
  // plug-in sees the new value before it refuses, so the old one has to be put back.
  for (const Case& c : cases) {
    int32_t before = 0;
    ASSERT_EQ(level->GetLong(&before), 0);
    int r = level->SetLong(c.value);
    int32_t after = 0;
    ASSERT_EQ(level->GetLong(&after), 0);
    if (c.accepted) {
      // An accepted change answers with a request to read all properties again, not with 0.
      EXPECT_EQ(r, VNT_PROP_REREAD_ALL) << c.value;
      EXPECT_EQ(after, c.value);
    } else {
      EXPECT_EQ(r, VNT_FAILED) << c.value;
      EXPECT_EQ(after, before) << "a refused value must leave the setting as it was";
      EXPECT_NE(LastText(r).find("ProbeLevel"), std::string::npos) << LastText(r);
    }
  }
  char text[260] = {};
  ASSERT_EQ(level->GetString(text), 0);
  EXPECT_STREQ(text, "5");
  EXPECT_EQ(probe->ReleasePropertyList(list), 0);

  auto compile = module_->Function<VNTCompileConfigListFn>("CompileConfigList");
  ASSERT_EQ(probe->GetPropertyList(&list), 0);
  // The second argument is checked: 2 is accepted here and 4 is not, and a null list is refused
  // whatever the number.
  EXPECT_EQ(compile(list, 2), 0);
  EXPECT_NE(compile(list, 4), 0);
  EXPECT_NE(compile(nullptr, 1), 0);
}

// A settings list that gained an item after it was handed out is read again before rows are
// built on it, and the properties rows already hold stay the ones the list gives.
TEST_F(EngineProperties, CompilingAListFollowsItsPluginAndKeepsHeldProperties) {
  auto compile = module_->Function<VNTCompileConfigListFn>("CompileConfigList");
  CVNTSrcModule* probe = nullptr;
  ASSERT_EQ(jm_->AddSourceFile("/media/g.probe", &probe, nullptr, 0), 0);
  CVNTPropertyList* list = nullptr;
  ASSERT_EQ(probe->GetPropertyList(&list), 0);
  CVNTProperty* level = Find(list, "ProbeLevel");
  ASSERT_NE(level, nullptr);
  // The probe never removes its extra item, so if it stayed loaded since an earlier run the item
  // is already there, and the count must then not grow.
  const bool had_extra = Find(list, "ProbeExtra") != nullptr;
  const int before = list->count;
  // 9 is the level at which the probe adds ProbeExtra to its own list, after this list was handed
  // out.
  EXPECT_EQ(level->SetLong(9), VNT_PROP_REREAD_ALL);
  ASSERT_EQ(compile(list, 3), 0);
  CVNTProperty* extra = Find(list, "ProbeExtra");
  ASSERT_NE(extra, nullptr) << "the item the plug-in added is not in the compiled list";
  EXPECT_EQ(list->count, had_extra ? before : before + 1);
  // Pointers are compared, not values: a caller holding this property from before the compile must
  // still hold the one in the list.
  EXPECT_EQ(Find(list, "ProbeLevel"), level);
  // A second holder asking for the list, and the engine's own reading of it, leave both
  // properties where they are.
  CVNTPropertyList* again = nullptr;
  ASSERT_EQ(probe->GetPropertyList(&again), 0);
  ASSERT_EQ(compile(again, 1), 0);
  EXPECT_EQ(Find(again, "ProbeLevel"), level);
  EXPECT_EQ(Find(again, "ProbeExtra"), extra);
  int32_t value = 0;
  ASSERT_EQ(level->GetLong(&value), 0);
  EXPECT_EQ(value, 9);
  ASSERT_EQ(extra->GetLong(&value), 0);
  EXPECT_EQ(value, 1);
  // Back to the probe's starting level, so that a later test does not begin at 9.
  EXPECT_EQ(level->SetLong(3), VNT_PROP_REREAD_ALL);
  EXPECT_EQ(probe->ReleasePropertyList(again), 0);
  EXPECT_EQ(probe->ReleasePropertyList(list), 0);
  // A list the engine did not hand out is left alone.
  CVNTPropertyList foreign;
  EXPECT_EQ(compile(&foreign, 3), 0);
  EXPECT_EQ(foreign.count, 0);
}

TEST_F(EngineProperties, HiddenTargetDataStaysOutOfTheList) {
  VNTPresetInfo t{};
  ASSERT_EQ(jm_->GetTemplate(0, &t), 0);
  CVNTDstModule* target = nullptr;
  ASSERT_EQ(jm_->AddTargetsFromTemplate(&t, &target), 0);
  CVNTPropertyList* list = nullptr;
  ASSERT_EQ(target->GetUpdatedPropertyList(&list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Find(list, "VNT_P_ForcedSplitMinutes"), nullptr);
}

TEST_F(EngineProperties, DisabledSourceSettingsRefuseChanges) {
  CVNTSrcModule* src = nullptr;
  ASSERT_EQ(jm_->AddSourceFile("/media/a.mpg", &src, nullptr, 0), 0);
  CVNTPropertyList* list = nullptr;
  ASSERT_EQ(src->GetPropertyList(&list), 0);
  ASSERT_GT(list->count, 0);
  // Counted so that the test cannot pass on a list where every setting is enabled and the loop
  // checks nothing.
  int disabled = 0;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    ASSERT_NE(p, nullptr);
    if (p->IsEnabled()) continue;
    ++disabled;
    int32_t before = 0;
    ASSERT_EQ(p->GetLong(&before), 0) << p->GetKey();
    // One more than the present value, so a write that got through would show in the reading
    // below. Reading a disabled setting still works; only the change is refused.
    EXPECT_NE(p->SetLong(before + 1), 0) << p->GetKey();
    int32_t after = 0;
    ASSERT_EQ(p->GetLong(&after), 0);
    EXPECT_EQ(after, before);
  }
  EXPECT_GT(disabled, 0);
  src->ReleasePropertyList(list);
}

}  // namespace
