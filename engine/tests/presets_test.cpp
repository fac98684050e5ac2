// Templates, target presets and filter presets of the user: stored, listed by kind and
// category, applied, protected when shipped, and found again by id by droplets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "engine_module.h"
#include "platform/registry.h"
#include "tv3test/support.h"

namespace {

// Runs the engine's preset store through job managers: presets are saved from a target, listed,
// applied, renamed and deleted, and refusals are checked by their status. ChangedTarget gives the
// job a target whose settings differ from the defaults, and Values takes a snapshot to compare
// once a preset or template has been applied. The store lies in the user's registry and is shared
// by the job managers of a test, so a second one from Make can stand for a later run of the
// program. The managers must be gone before the engine module is unloaded, which TearDown sees to
// for jm_.
class EnginePresets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    jm_ = Make();
    ASSERT_NE(jm_, nullptr);
  }
  void TearDown() override { jm_.reset(); }
  // EXPECT is used because ASSERT cannot leave a function that returns a value. On failure the
  // result may be null, which SetUp checks for.
  std::unique_ptr<JobManager> Make() {
    JobManager* jm = nullptr;
    EXPECT_EQ(module_->Function<VNTCreateJobMgrFn>("CreateJobMgr")(&jm, nullptr, nullptr, 851), 0);
    return std::unique_ptr<JobManager>(jm);
  }
  // Asks jm_ for the text, also for a status that another job manager returned, as in the droplet
  // test.
  std::string Message(int status) {
    VNTErrorInfo info{};
    return jm_->GetErrorInfo(status, &info) == 0 ? info.message : "<none>";
  }
  // Every editable number of a target's list, by key.
  static std::map<std::string, std::string> Values(CVNTDstModule* t) {
    std::map<std::string, std::string> out;
    CVNTPropertyList* list = nullptr;
    // A target without a list gives an empty map, and two empty maps are equal, so a comparison
    // means something only for a target known to have settings, such as one from ChangedTarget.
    if (t->GetUpdatedPropertyList(&list) != 0 || !list) return out;
    for (int i = 0; i < list->count; ++i) {
      CVNTProperty* p = list->items[i];
      char v[260] = {};
      // Entries without a key, with flag 0x10 or without a readable text are left out. A key that
      // comes twice keeps its last value.
      if (p && p->GetKey()[0] && !(p->GetFlags() & 0x10) && p->GetString(v) == 0)
        out[p->GetKey()] = v;
    }
    return out;
  }
  // A target that has settings to change, with each numeric one moved off its default.
  CVNTDstModule* ChangedTarget(JobManager* jm, VNTPresetInfo* tmpl) {
    for (int i = 0; i < jm->GetTemplateCount(); ++i) {
      EXPECT_EQ(jm->GetTemplate(i, tmpl), 0);
      CVNTDstModule* t = nullptr;
      if (jm->AddTargetsFromTemplate(tmpl, &t) != 0 || !t) continue;
      CVNTPropertyList* list = nullptr;
      int changed = 0;
      if (t->GetUpdatedPropertyList(&list) == 0 && list)
        for (int j = 0; j < list->count; ++j) {
          CVNTProperty* p = list->items[j];
          int32_t min = 0, max = 0, now = 0;
          // Leaves only enabled whole numbers with room to move: where min equals max there is no
          // other value to set.
          if (!p || !p->IsEnabled() || (p->GetFlags() & 0x10) || p->GetValueType() != 4 ||
              p->GetMinLong(&min) != 0 || p->GetMaxLong(&max) != 0 || p->GetLong(&now) != 0 ||
              min == max)
            continue;
          // Goes to the top of the range, or to the bottom when already there: in 0 to 10 a 4
          // becomes 10 and a 10 becomes 0. Only a change the property accepts is counted.
          changed += p->SetLong(now == max ? min : max) == 0;
        }
      if (changed > 0) return t;
      // A target with nothing to change is taken out again, so that it does not end up in a
      // template saved later from the whole job.
      jm->RemoveTarget(t);
    }
    return nullptr;
  }

  // Declared first, so it is set up before the engine loads and outlives the job managers.
  tv3test::ScopedRegistry registry_;
  std::unique_ptr<platform::LoadedModule> module_;
  std::unique_ptr<JobManager> jm_;
};

TEST_F(EnginePresets, TargetPresetReproducesEverySettingAndIsDeletedFromTheStore) {
  VNTPresetInfo tmpl{};
  CVNTDstModule* t = ChangedTarget(jm_.get(), &tmpl);
  ASSERT_NE(t, nullptr) << "no installed target has settings";
  const auto saved = Values(t);
  ASSERT_EQ(jm_->SaveTargetPreset(t, "Mine\\Broadcast", "Loud", "for the archive", FALSE), 0);

  // Listed under its class and category, with its own id and kind.
  ASSERT_EQ(jm_->GetTargetPresetCount(&tmpl.target_class), 1);
  VNTPresetInfo p{};
  ASSERT_EQ(jm_->GetTargetPreset(&tmpl.target_class, 0, &p), 0);
  EXPECT_STREQ(p.name, "Loud");
  EXPECT_STREQ(p.category, "Mine\\Broadcast");
  EXPECT_STREQ(p.description, "for the archive");
  EXPECT_EQ(p.kind, VNT_PRESET_KIND_TARGET);
  EXPECT_EQ(p.flags & VNT_PRESET_FACTORY, 0u);
  EXPECT_FALSE(SameGuid(p.template_id, TPIGuid{}));
  TPIGuid other_class = tmpl.target_class;
  other_class.Data1 ^= 1;
  EXPECT_EQ(jm_->GetTargetPresetCount(&other_class), 0);

  // Another job manager (a later run) applies it to a new target of the class.
  auto second = Make();
  CVNTDstModule* fresh = nullptr;
  ASSERT_EQ(second->AddTargetsFromTemplate(&tmpl, &fresh), 0);
  // Without this difference the match after applying the preset would prove nothing.
  ASSERT_NE(Values(fresh), saved);
  ASSERT_EQ(second->ApplyTargetPreset(fresh, &p), 0);
  EXPECT_EQ(Values(fresh), saved);

  // The same name again: refused without overwrite, replaced in place with it.
  EXPECT_EQ(jm_->SaveTargetPreset(t, "Other", "LOUD", "", FALSE), VNT_E_PRESET_EXISTS);
  // LOUD meets Loud although the case and the category differ, so a name is unique within its
  // target class whatever its category. Replacing keeps the id that p was given.
  ASSERT_EQ(jm_->SaveTargetPreset(t, "Other", "LOUD", "again", TRUE), 0);
  ASSERT_EQ(jm_->GetTargetPresetCount(&tmpl.target_class), 1);
  VNTPresetInfo replaced{};
  ASSERT_EQ(jm_->GetTargetPreset(&tmpl.target_class, 0, &replaced), 0);
  EXPECT_TRUE(SameGuid(replaced.template_id, p.template_id));
  EXPECT_STREQ(replaced.category, "Other");

  // Deleting removes it from the store itself.
  ASSERT_EQ(jm_->DeletePreset(&replaced), 0);
  EXPECT_EQ(jm_->GetTargetPresetCount(&tmpl.target_class), 0);
  // The deletion was made through jm_, so the second manager has to see the store as it is now.
  EXPECT_EQ(second->GetTargetPresetCount(&tmpl.target_class), 0);
  EXPECT_TRUE(platform::registry::EnumSubKeys(platform::registry::Root::CurrentUser,
                                              "SOFTWARE\\Veltrane\\Transvue 3\\Presets")
                  .empty());
  EXPECT_NE(second->ApplyTargetPreset(fresh, &replaced), 0);
}

TEST_F(EnginePresets, ShippedPresetsAreProtected) {
  VNTPresetInfo shipped{};
  ASSERT_EQ(jm_->GetTemplate(0, &shipped), 0);
  EXPECT_EQ(shipped.flags & VNT_PRESET_FACTORY, VNT_PRESET_FACTORY);
  EXPECT_EQ(shipped.kind, VNT_PRESET_KIND_TEMPLATE);
  VNTPresetInfo crop{};
  ASSERT_GT(jm_->GetFilterPresetCount(0), 0);
  ASSERT_EQ(jm_->GetFilterPreset(0, 0, &crop), 0);
  EXPECT_EQ(crop.kind, VNT_PRESET_KIND_FILTER);

  struct Case {
    const char* what;
    int (*call)(JobManager*, VNTPresetInfo*);
  };
  const Case cases[] = {
      {"delete template", [](JobManager* j, VNTPresetInfo* p) { return j->DeletePreset(p); }},
      {"rename",
       [](JobManager* j, VNTPresetInfo* p) {
         std::strcpy(p->name, "Renamed");
         return j->UpdatePresetInfo(p);
       }},
      {"recategorise",
       [](JobManager* j, VNTPresetInfo* p) {
         std::strcpy(p->category, "Elsewhere");
         return j->UpdatePresetCategory(p);
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh copy, because the rename and the move write into the record they
    // pass.
    VNTPresetInfo copy = shipped;
    const int r = c.call(jm_.get(), &copy);
    EXPECT_EQ(r, VNT_E_PRESET_READ_ONLY) << c.what;
    EXPECT_NE(Message(r).find("protected"), std::string::npos) << Message(r);
  }
  EXPECT_EQ(jm_->DeleteFilterPreset(&crop), VNT_E_PRESET_READ_ONLY);
  // A template of the user under a shipped template's name would replace it: refused, also
  // with overwrite.
  VNTPresetInfo tmpl{};
  // Puts a target into the job, so that the template has something to save and the refusal is
  // about its name.
  ASSERT_NE(ChangedTarget(jm_.get(), &tmpl), nullptr);
  EXPECT_EQ(jm_->SaveTemplate("x", shipped.name, "", TRUE, 0), VNT_E_PRESET_READ_ONLY);
  // Everything is still listed.
  VNTPresetInfo again{};
  ASSERT_EQ(jm_->GetTemplate(0, &again), 0);
  EXPECT_STREQ(again.name, shipped.name);
}

TEST_F(EnginePresets, TextsThatDoNotFitAreRefusedNotCut) {
  VNTPresetInfo tmpl{};
  CVNTDstModule* t = ChangedTarget(jm_.get(), &tmpl);
  ASSERT_NE(t, nullptr);
  // A text of 259 characters and its terminating zero fill 260 bytes; one more character would
  // have to be cut.
  const std::string name259(259, 'n'), name260(260, 'n');
  const std::string desc1024(1024, 'd');
  struct Case {
    const char* what;
    std::string category, name, description;
    bool ok;
  };
  const Case cases[] = {
      {"longest name", "", name259, "", true},
      {"name one too long", "", name260, "", false},
      {"category too long", std::string(260, 'c'), "a", "", false},
      {"description too long", "", "b", desc1024, false},
      {"empty name", "", "", "", false},
  };
  for (const Case& c : cases) {
    const int r =
        jm_->SaveTargetPreset(t, c.category.c_str(), c.name.c_str(), c.description.c_str(), FALSE);
    EXPECT_EQ(r == 0, c.ok) << c.what << ": " << Message(r);
    if (!c.ok) {
      EXPECT_EQ(r, VNT_E_BAD_ARGUMENT) << c.what;
    }
  }
  // Only the longest name went in; none of the refused texts left an entry behind.
  ASSERT_EQ(jm_->GetTargetPresetCount(&tmpl.target_class), 1);
  VNTPresetInfo p{};
  ASSERT_EQ(jm_->GetTargetPreset(&tmpl.target_class, 0, &p), 0);
  EXPECT_EQ(std::string(p.name), name259);
}

TEST_F(EnginePresets, TemplatesKeepTheirIdForDroplets) {
  VNTPresetInfo tmpl{};
  CVNTDstModule* t = ChangedTarget(jm_.get(), &tmpl);
  ASSERT_NE(t, nullptr);
  const auto settings = Values(t);
  tv3test::TempDir out;
  ASSERT_EQ(t->SetOutputPath(out.path().c_str()), 0);
  // The new template is expected after all the earlier ones, so the old count is its index.
  const int shipped = jm_->GetTemplateCount();
  ASSERT_EQ(jm_->SaveTemplate("Droplets", "To the archive", "one target", FALSE, 0), 0);
  ASSERT_EQ(jm_->GetTemplateCount(), shipped + 1);
  VNTPresetInfo mine{};
  ASSERT_EQ(jm_->GetTemplate(shipped, &mine), 0);
  EXPECT_STREQ(mine.name, "To the archive");
  EXPECT_EQ(mine.flags, VNT_PRESET_OWN_FOLDER);  // its one target had a folder
  EXPECT_TRUE(SameGuid(mine.target_class, tmpl.target_class));

  // A droplet's program loads it by id: the targets with their settings and folder.
  auto run = Make();
  ASSERT_EQ(run->LoadDroplet(mine.template_id), 0);
  ASSERT_EQ(run->GetTargetCount(), 1);
  EXPECT_EQ(Values(run->GetTarget(0)), settings);
  char path[260] = {};
  ASSERT_EQ(run->GetTarget(0)->GetOutputPath(path), 0);
  EXPECT_EQ(std::string(path), out.path());

  // An unknown id fails and leaves the job as it was.
  TPIGuid unknown = mine.template_id;
  unknown.Data4[0] ^= 0xFF;
  const int r = run->LoadDroplet(unknown);
  EXPECT_NE(r, 0);
  EXPECT_EQ(run->GetTargetCount(), 1);
  EXPECT_NE(Message(r).find("no longer exists"), std::string::npos) << Message(r);

  // Renamed and moved, it keeps its id.
  std::strcpy(mine.name, "Archive copy");
  ASSERT_EQ(jm_->UpdatePresetInfo(&mine), 0);
  std::strcpy(mine.category, "Moved");
  ASSERT_EQ(jm_->UpdatePresetCategory(&mine), 0);
  VNTPresetInfo back{};
  ASSERT_EQ(jm_->GetTemplate(shipped, &back), 0);
  EXPECT_STREQ(back.name, "Archive copy");
  EXPECT_STREQ(back.category, "Moved");
  EXPECT_TRUE(SameGuid(back.template_id, mine.template_id));
  // Starts as a non-null value that is no target, so the comparison below shows the call set it.
  CVNTDstModule* added = reinterpret_cast<CVNTDstModule*>(1);
  auto other = Make();
  ASSERT_EQ(other->AddTargetsFromTemplate(&back, &added), 0);
  EXPECT_EQ(added, other->GetTarget(0));
}

}  // namespace
