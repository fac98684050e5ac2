// The target pages' preset dialog: the presets of the target's own class are offered and the
// chosen one comes back; saving stores the target's settings under the name the user keeps;
// the target page's Save configuration stores a template.
#include "tv3presets/target_preset_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "../../farm/tests/stub_job_manager.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3presets {
namespace {

using namespace win;

// Mp3Target and the "Loud" preset both carry this id, and PresetEngine compares ids byte for byte,
// so the two have to stay identical for the dialog to have anything to offer.
constexpr TPIGuid kMp3Class{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

class Mp3Target : public CVNTDstModule {
 public:
  int QueryStream(int, int, TPIStreamFormat*) override { return 1; }
  int GetStreamFormat(int, TPITargetStreamInfo*) override { return 1; }
  int GetDescription(VNTPresetInfo* out) override {
    *out = VNTPresetInfo{};
    std::snprintf(out->name, sizeof out->name, "MP3");
    out->target_class = kMp3Class;
    return 0;
  }
  int ValidateSettings(int*) override { return 0; }
  int GetErrorInfo(int, VNTErrorInfo*) override { return 1; }
  int GetIcon(HICON* out) override { return *out = nullptr, 0; }
  int GetUpdatedPropertyList(CVNTPropertyList** out) override { return *out = nullptr, 1; }
  int ReleasePropertyList(CVNTPropertyList*) override { return 0; }
  int GetOutputPath(char* b) override { return b[0] = 0, 0; }
  int SetOutputPath(const char*) override { return 0; }
};

// Target presets of two classes; what was saved is noted.
class PresetEngine : public tv3farm::testing::StubJobManager {
 public:
  PresetEngine() {
    // "Other kind" gets a zeroed class id, so a query for kMp3Class finds one preset of the two.
    for (auto [name, cls] : {std::pair{"Loud", kMp3Class}, std::pair{"Other kind", TPIGuid{}}}) {
      VNTPresetInfo p{};
      std::snprintf(p.name, sizeof p.name, "%s", name);
      std::snprintf(p.category, sizeof p.category, "Music");
      p.target_class = cls;
      p.kind = VNT_PRESET_KIND_TARGET;
      presets.push_back(p);
    }
  }
  // The pointers lead into presets, so they hold only until that vector changes; the callers use
  // them at once.
  std::vector<const VNTPresetInfo*> Of(const TPIGuid* cls) {
    std::vector<const VNTPresetInfo*> out;
    for (const VNTPresetInfo& p : presets)
      if (std::memcmp(&p.target_class, cls, sizeof *cls) == 0) out.push_back(&p);
    return out;
  }
  int GetTargetPresetCount(const TPIGuid* cls) override { return int(Of(cls).size()); }
  // The index counts within the class, not within presets. For kMp3Class, 0 gives "Loud" and 1
  // returns 2 with out left untouched.
  int GetTargetPreset(const TPIGuid* cls, int i, VNTPresetInfo* out) override {
    auto of = Of(cls);
    if (i < 0 || i >= int(of.size())) return 2;
    *out = *of[size_t(i)];
    return 0;
  }
  // Notes whether a target came along, as in "target Music|Loud" or "none Music|Loud", so a test
  // can tell that the target was really handed over.
  int SaveTargetPreset(CVNTDstModule* t, const char* category, const char* name, const char*,
                       win::BOOL) override {
    saved.push_back(std::string(t ? "target " : "none ") + category + "|" + name);
    return 0;
  }
  // The different first word keeps template saves apart from target preset saves in the same list.
  int SaveTemplate(const char* category, const char* name, const char*, win::BOOL, int) override {
    saved.push_back(std::string("template ") + category + "|" + name);
    return 0;
  }
  std::vector<VNTPresetInfo> presets;
  std::vector<std::string> saved;
};

// A dialog procedure is a plain function and cannot capture anything, so the running script
// reaches it through this pointer, which is set only while a modal loop runs.
std::function<void(HWND)>* g_act = nullptr;
INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  const INT_PTR r = CPresetDialog::DialogProc(h, msg, wp, lp);
  // Posted rather than sent, so the script runs from the modal loop after initialisation is over,
  // when the dialog can be read and closed.
  if (msg == WM_INITDIALOG) PostMessage(h, WM_APP, 0, 0);
  if (msg == WM_APP && g_act) (*g_act)(h);
  return r;
}

// The dialog's modal loop, worked by act as a user would.
std::function<INT_PTR(CPresetDialog&, HWND)> Worked(std::function<void(HWND)>& act) {
  // The lambda keeps a reference to act, so the caller's function object must outlive the dialog
  // run; the tests pass named locals for that reason.
  return [&act](CPresetDialog& dialog, HWND parent) {
    g_act = &act;
    // Does not return until the script ends the dialog, so each script has to finish with IDOK or
    // IDCANCEL.
    const INT_PTR r = DialogBoxIndirectParam(nullptr, &CPresetDialog::Template(), parent, Scripted,
                                             reinterpret_cast<LPARAM>(&dialog));
    g_act = nullptr;
    return r;
  };
}

std::vector<std::string> Listed(HWND h) {
  std::vector<std::string> out;
  const int n = int(SendDlgItemMessage(h, CPresetDialog::kList, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    char text[300] = {};
    SendDlgItemMessage(h, CPresetDialog::kList, LB_GETTEXT, WPARAM(i), LPARAM(text));
    out.push_back(text);
  }
  return out;
}

TEST(TargetPresetRunner, OffersTheTargetsClassAndGivesBackTheChoiceOrSaves) {
  UseHeadless();
  tv3test::ScopedRegistry registry;
  PresetEngine jm;
  Mp3Target target;
  PresetPrompts prompts;
  std::vector<std::string> listed;

  tv3pages::TargetPresetRequest apply;
  apply.jm = &jm;
  apply.target = &target;
  std::function<void(HWND)> choose = [&](HWND h) {
    // Read before IDOK, while the list box still exists.
    listed = Listed(h);
    SendDlgItemMessage(h, CPresetDialog::kList, LB_SETCURSEL, 0, 0);
    // LB_SETCURSEL raises no notification of its own, so the selection change a click would cause
    // is sent by hand.
    SendMessage(h, WM_COMMAND, MAKEWPARAM(CPresetDialog::kList, LBN_SELCHANGE),
                LPARAM(GetDlgItem(h, CPresetDialog::kList)));
    SendMessage(h, WM_COMMAND, IDOK, 0);
  };
  ASSERT_TRUE(RunTargetPresetDialog(apply, prompts, Worked(choose)));
  EXPECT_EQ(listed, std::vector<std::string>{"Loud"});  // not the other class's preset
  EXPECT_STREQ(apply.chosen.name, "Loud");

  tv3pages::TargetPresetRequest cancelled = apply;
  // The copy brings "Loud" along from the first run; without clearing it, the check after
  // cancelling could not show that nothing was chosen.
  cancelled.chosen = VNTPresetInfo{};
  std::function<void(HWND)> cancel = [](HWND h) { SendMessage(h, WM_COMMAND, IDCANCEL, 0); };
  EXPECT_FALSE(RunTargetPresetDialog(cancelled, prompts, Worked(cancel)));
  EXPECT_EQ(cancelled.chosen.name[0], '\0');

  tv3pages::TargetPresetRequest save = apply;
  save.apply = false;
  save.proposed_name = "MP3 New preset";
  save.based_on = "Based on: MPEG audio";
  std::string shown;
  std::function<void(HWND)> keep = [&](HWND h) {
    // Captures the proposed name as the dialog displays it, before it is accepted unchanged.
    shown = GetDlgItemText(h, CPresetDialog::kName);
    SendMessage(h, WM_COMMAND, IDOK, 0);
  };
  EXPECT_TRUE(RunTargetPresetDialog(save, prompts, Worked(keep)));
  EXPECT_EQ(shown, "MP3 New preset");
  // An assertion that stops the test, because the next lines index the first entry.
  ASSERT_EQ(jm.saved.size(), 1u);
  EXPECT_NE(jm.saved[0].find("target "), std::string::npos);
  EXPECT_NE(jm.saved[0].find("|MP3 New preset"), std::string::npos) << jm.saved[0];

  // The target page's Save configuration stores a template, not a target preset.
  tv3pages::TargetPresetRequest configuration;
  // No target is set here, as the template save takes none.
  configuration.jm = &jm;
  configuration.apply = false;
  configuration.proposed_name = "Two targets";
  EXPECT_TRUE(RunTemplateSaveDialog(configuration, prompts, Worked(keep)));
  EXPECT_EQ(shown, "Two targets");
  // The count is 2 because the engine is shared and still holds the earlier target preset.
  ASSERT_EQ(jm.saved.size(), 2u);
  // A search backwards from position 0 can match only at the very start, so 0 means that the entry
  // begins with "template ".
  EXPECT_EQ(jm.saved[1].rfind("template ", 0), 0u) << jm.saved[1];
  EXPECT_NE(jm.saved[1].find("|Two targets"), std::string::npos) << jm.saved[1];
}

}  // namespace
}  // namespace tv3presets
