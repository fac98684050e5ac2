// The preset dialog run headless over a stand-in kind of preset, worked as a user would.
#include "tv3presets/preset_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "platform/registry.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3presets {
namespace {

using namespace win;

VNTPresetInfo Preset(const char* name, const char* category, uint32_t flags = 0) {
  VNTPresetInfo p{};
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.category, sizeof p.category, "%s", category);
  snprintf(p.description, sizeof p.description, "about %s", name);
  p.flags = flags;
  return p;
}

// A kind of preset kept in a vector; it records what the dialog asked of it.
class FakeModules : public tv3farm::CPresetModules {
 public:
  FakeModules() : CPresetModules(nullptr) {}
  bool GetPreset(int index, VNTPresetInfo* out) override {
    if (index < 0 || size_t(index) >= presets.size()) return false;
    *out = presets[size_t(index)];
    return true;
  }
  bool ApplyPreset(const VNTPresetInfo* p, tv3farm::PresetDocument*) override {
    log.push_back(std::string("apply ") + p->name);
    return true;
  }
  int SavePreset(const char* category, const char* name, const char*,
                 win::BOOL overwrite) override {
    log.push_back(std::string("save ") + category + "|" + name + (overwrite ? " over" : ""));
    for (const VNTPresetInfo& p : presets)
      if (std::string(p.name) == name && !overwrite) return 0x2000D;
    return 0;
  }
  int DeletePreset(const VNTPresetInfo* p) override {
    log.push_back(std::string("delete ") + p->name);
    for (size_t i = 0; i < presets.size(); ++i)
      if (std::string(presets[i].name) == p->name) presets.erase(presets.begin() + long(i));
    return 0;
  }
  uint32_t GetTitleStr() override { return 61226; }
  std::vector<VNTPresetInfo> presets;
  std::vector<std::string> log;
};

struct Script {
  std::function<void(HWND)> act;
};
Script* g_script = nullptr;

INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  const INT_PTR r = CPresetDialog::DialogProc(h, msg, wp, lp);
  if (msg == WM_INITDIALOG) PostMessage(h, WM_APP, 0, 0);
  if (msg == WM_APP) g_script->act(h);
  return r;
}

INT_PTR RunDialog(CPresetDialog& dialog, std::function<void(HWND)> act) {
  Script s{std::move(act)};
  g_script = &s;
  const INT_PTR r = DialogBoxIndirectParam(nullptr, &CPresetDialog::Template(), nullptr, Scripted,
                                           reinterpret_cast<LPARAM>(&dialog));
  g_script = nullptr;
  return r;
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

void Choose(HWND h, int index) {
  SendDlgItemMessage(h, CPresetDialog::kList, LB_SETCURSEL, WPARAM(index), 0);
  SendMessage(h, WM_COMMAND, MAKEWPARAM(CPresetDialog::kList, LBN_SELCHANGE),
              LPARAM(GetDlgItem(h, CPresetDialog::kList)));
}

class PresetDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    modules_.presets = {Preset("Wide", "DVD\\PAL"), Preset("Narrow", "DVD\\PAL"),
                        Preset("Factory", "DVD\\NTSC", VNT_PRESET_FACTORY)};
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (int i = 1;; ++i) {
      char name[16];
      snprintf(name, sizeof name, "Cat%03d", i);
      auto v =
          platform::registry::GetString(platform::registry::Root::CurrentUser,
                                        "SOFTWARE\\Veltrane\\Transvue 3\\App\\DstPresetDlg", name);
      if (!v || v->empty()) return out;
      out.push_back(*v);
    }
  }
  tv3test::ScopedRegistry registry_;
  FakeModules modules_;
  tv3farm::PresetDocument doc_;
  std::vector<unsigned> asked_, told_;
  bool answer_ = true;
  PresetPrompts Prompts() {
    return {[this](unsigned id) {
              asked_.push_back(id);
              return answer_;
            },
            [this](unsigned id) { told_.push_back(id); }, nullptr};
  }
};

TEST_F(PresetDialogTest, ApplyListsTheCategoryAndAppliesTheChoice) {
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, false, Prompts());
  dialog.SetCategory("DVD\\NTSC");
  std::vector<std::string> ntsc, pal;
  bool delete_factory = true, ok_before = true;
  std::string name;
  const INT_PTR r = RunDialog(dialog, [&](HWND h) {
    ntsc = Listed(h);
    Choose(h, 0);
    delete_factory = IsWindowEnabled(GetDlgItem(h, CPresetDialog::kDeletePreset));
    // The parent category: its child PAL is found by exact text.
    HWND tree = GetDlgItem(h, CPresetDialog::kTree);
    auto next = [tree](WPARAM how, HTREEITEM item) {
      return reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, how, LPARAM(item)));
    };
    HTREEITEM dvd = next(TVGN_ROOT, nullptr);
    HTREEITEM pal_item = next(TVGN_CHILD, dvd);
    SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(pal_item));
    pal = Listed(h);
    ok_before = IsWindowEnabled(GetDlgItem(h, IDOK));
    Choose(h, 1);
    name = GetDlgItemText(h, CPresetDialog::kName);
    SendMessage(h, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(ntsc, std::vector<std::string>{"Factory"});
  EXPECT_FALSE(delete_factory);  // a factory preset may not be deleted
  EXPECT_EQ(pal, (std::vector<std::string>{"Wide", "Narrow"}));
  EXPECT_FALSE(ok_before);  // nothing chosen yet
  EXPECT_EQ(name, "Narrow");
  EXPECT_EQ(modules_.log, std::vector<std::string>{"apply Narrow"});
  EXPECT_EQ(dialog.Category(), "DVD\\PAL");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"DVD\\PAL", "DVD\\NTSC"}));
}

TEST_F(PresetDialogTest, SaveUnderAnExistingNameAsksFirst) {
  struct Case {
    bool yes;
    INT_PTR result;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {false, IDCANCEL, {"save DVD\\PAL|Wide"}},
      {true, IDOK, {"save DVD\\PAL|Wide", "save DVD\\PAL|Wide over"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yes);
    modules_.log.clear();
    asked_.clear();
    answer_ = c.yes;
    CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, false, false, Prompts());
    dialog.SetTitleText("Wide");
    dialog.SetCategory("DVD\\PAL");
    const INT_PTR r = RunDialog(dialog, [&](HWND h) {
      SendMessage(h, WM_COMMAND, IDOK, 0);
      if (IsWindow(h) && !c.yes) {
        // No keeps the dialog open with the texts as they were.
        EXPECT_EQ(GetDlgItemText(h, CPresetDialog::kName), "Wide");
        SendMessage(h, WM_COMMAND, IDCANCEL, 0);
      }
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(asked_, std::vector<unsigned>{61272});
    EXPECT_EQ(modules_.log, c.log);
  }
}

TEST_F(PresetDialogTest, NewCategoriesAndDeletionsAreKept) {
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, true, Prompts());
  dialog.SetCategory("DVD\\PAL");
  std::vector<std::string> after_delete;
  const INT_PTR r = RunDialog(dialog, [&](HWND h) {
    SendMessage(h, WM_COMMAND, CPresetDialog::kNewSubCategory, 0);  // DVD\PAL\Category
    SendMessage(h, WM_COMMAND, CPresetDialog::kNewCategory, 0);     // DVD\PAL\Category 2
    HWND tree = GetDlgItem(h, CPresetDialog::kTree);
    auto next = [tree](WPARAM how, HTREEITEM item) {
      return reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, how, LPARAM(item)));
    };
    HTREEITEM pal = next(TVGN_CHILD, next(TVGN_ROOT, nullptr));
    SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(pal));
    SendDlgItemMessage(h, CPresetDialog::kList, LB_SETSEL, TRUE, 0);
    SendMessage(h, WM_COMMAND, MAKEWPARAM(CPresetDialog::kList, LBN_SELCHANGE), 0);
    SendMessage(h, WM_COMMAND, CPresetDialog::kDeletePreset, 0);
    after_delete = Listed(h);
    SendDlgItemMessage(h, CPresetDialog::kList, LB_SETSEL, TRUE, 0);
    SendMessage(h, WM_COMMAND, MAKEWPARAM(CPresetDialog::kList, LBN_SELCHANGE), 0);
    SendMessage(h, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(after_delete, std::vector<std::string>{"Narrow"});
  EXPECT_EQ(asked_, std::vector<unsigned>{61317});
  EXPECT_EQ(modules_.log, (std::vector<std::string>{"delete Wide", "apply Narrow"}));
  EXPECT_EQ(Stored(),
            (std::vector<std::string>{"DVD\\PAL\\Category", "DVD\\PAL\\Category 2", "DVD\\NTSC"}));
}

}  // namespace
}  // namespace tv3presets
