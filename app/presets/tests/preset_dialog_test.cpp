// The preset dialog run headless over a stand-in kind of preset, worked as a user would.
#include "tv3presets/preset_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/registry.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3presets {
namespace {

using namespace win;

// Each call fills the whole template_id with the next counter value, so presets made here differ
// by id even when a test renames or moves them. The counter is one byte and shared by all tests in
// the process: after 256 calls the ids start to repeat.
VNTPresetInfo Preset(const char* name, const char* category, uint32_t flags = 0) {
  static uint8_t next_id = 1;
  VNTPresetInfo p{};
  memset(&p.template_id, next_id++, sizeof p.template_id);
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
  // An index below zero or past the last preset gives false and leaves the output untouched.
  bool GetPreset(int index, VNTPresetInfo* out) override {
    if (index < 0 || size_t(index) >= presets.size()) return false;
    *out = presets[size_t(index)];
    return true;
  }
  bool ApplyPreset(const VNTPresetInfo* p, tv3farm::PresetDocument*) override {
    log.push_back(std::string("apply ") + p->name);
    return true;
  }
  // A name already present in any category gives 0x2000D unless overwrite is set; the category is
  // logged but not compared. Nothing is added to the vector, so a save shows in the log alone.
  int SavePreset(const char* category, const char* name, const char*,
                 win::BOOL overwrite) override {
    log.push_back(std::string("save ") + category + "|" + name + (overwrite ? " over" : ""));
    for (const VNTPresetInfo& p : presets)
      if (std::string(p.name) == name && !overwrite) return 0x2000D;
    return 0;
  }
  // Matches by name, not by id, so the presets of a test need distinct names.
  int DeletePreset(const VNTPresetInfo* p) override {
    log.push_back(std::string("delete ") + p->name);
    for (size_t i = 0; i < presets.size(); ++i)
      if (std::string(presets[i].name) == p->name) presets.erase(presets.begin() + long(i));
    return 0;
  }
  // Number 61226 is "Target templates", the text the caption test expects after "Choose from" and
  // "Save to".
  uint32_t GetTitleStr() override { return 61226; }
  // The call is logged before the refusal is checked, so refused moves appear in the log too. A
  // refusal returns 2 and leaves the stored category as it was.
  int UpdatePresetCategory(const VNTPresetInfo* p) override {
    log.push_back(std::string("move ") + p->name + " to " + p->category);
    if (refuse_update == p->name || refuse_update == "*") return 2;
    for (VNTPresetInfo& mine : presets)
      if (Same(mine, *p)) snprintf(mine.category, sizeof mine.category, "%s", p->category);
    return 0;
  }
  // Replaces the whole record, found by id because the name in p is already the new one.
  int UpdatePresetInfo(const VNTPresetInfo* p) override {
    log.push_back(std::string("rename ") + p->name + "|" + p->description);
    for (VNTPresetInfo& mine : presets)
      if (Same(mine, *p)) mine = *p;
    return 0;
  }
  static bool Same(const VNTPresetInfo& a, const VNTPresetInfo& b) {
    return memcmp(&a.template_id, &b.template_id, sizeof a.template_id) == 0;
  }
  std::vector<VNTPresetInfo> presets;
  // One line per call, in call order; the tests compare it whole, so an extra or missing call
  // fails them.
  std::vector<std::string> log;
  std::string refuse_update;  // the preset whose category the engine will not store ("*": all)
};

// Steps run one after another from the dialog's queue, so the keys and clicks of a step have
// arrived before the next one looks. A dialog still open after the last step is cancelled.
using Step = std::function<void(HWND)>;
// One run's steps and the index of the next to run.
struct Script {
  std::vector<Step> steps;
  size_t next = 0;
};
// The dialog procedure is a plain function, and its init parameter already carries the dialog
// object, so the script reaches it through this global. It is set for the length of one RunDialog,
// so runs cannot be nested.
Script* g_script = nullptr;
// Lies in the WM_APP range, which is left to applications, so it does not collide with system or
// control messages.
constexpr UINT kNextStep = WM_APP + 7;

// Stands in front of the dialog's own procedure: it handles kNextStep itself and passes everything
// else on unchanged.
INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kNextStep) {
    if (g_script->next < g_script->steps.size()) {
      g_script->steps[g_script->next++](h);
      // Posted after the step has run, so it queues behind whatever the step itself posted.
      PostMessage(h, kNextStep, 0, 0);
    } else {
      // 99 is neither IDOK nor IDCANCEL, so a result of 99 shows that no step closed the dialog.
      EndDialog(h, 99);
    }
    return TRUE;
  }
  const INT_PTR r = CPresetDialog::DialogProc(h, msg, wp, lp);
  // The first step is posted after the real procedure has handled WM_INITDIALOG, so it finds the
  // controls already filled.
  if (msg == WM_INITDIALOG) PostMessage(h, kNextStep, 0, 0);
  return r;
}

// The script lives on this stack frame; that is enough because the modal call returns only once
// the dialog has ended. The dialog object travels as the init parameter, which Scripted forwards
// to DialogProc. The result is the value given to EndDialog.
INT_PTR RunDialog(CPresetDialog& dialog, std::vector<Step> steps) {
  Script s{std::move(steps)};
  g_script = &s;
  const INT_PTR r = DialogBoxIndirectParam(nullptr, &CPresetDialog::Template(), nullptr, Scripted,
                                           reinterpret_cast<LPARAM>(&dialog));
  g_script = nullptr;
  return r;
}

INT_PTR RunDialog(CPresetDialog& dialog, Step act) {
  return RunDialog(dialog, std::vector<Step>{std::move(act)});
}

// The item is the starting point for TVGN_CHILD and TVGN_NEXT. TVGN_ROOT and TVGN_CARET ignore it,
// so callers pass nullptr with them.
HTREEITEM Next(HWND h, WPARAM how, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(
      SendDlgItemMessage(h, CPresetDialog::kTree, TVM_GETNEXTITEM, how, LPARAM(item)));
}

std::string Label(HWND h, HTREEITEM item) {
  return TreeItemText(GetDlgItem(h, CPresetDialog::kTree), item);
}

// Setting the caret item makes the tree notify its parent as a click would, so the dialog's
// reaction has run when this returns.
void SelectItem(HWND h, HTREEITEM item) {
  SendDlgItemMessage(h, CPresetDialog::kTree, TVM_SELECTITEM, TVGN_CARET, LPARAM(item));
}

// Sends the click straight to the dialog, which works even on a disabled button. Whether a user
// could press it has to be checked with IsOn.
void Press(HWND h, int id) {
  SendMessage(h, WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED), LPARAM(GetDlgItem(h, id)));
}

bool IsOn(HWND h, int id) {
  return IsWindowEnabled(GetDlgItem(h, id));
}

// The user's new text for the label being edited: it replaces the selected old one.
void TypeLabel(HWND h, const std::string& text, UINT end = VK_RETURN) {
  // The text and the end key go in as keyboard input, so tests look at the outcome in a later
  // step. VK_RETURN takes the new name, VK_ESCAPE drops it.
  input::Type(h, text);
  input::Key(h, end);
}

std::vector<std::string> Listed(HWND h) {
  std::vector<std::string> out;
  const int n = int(SendDlgItemMessage(h, CPresetDialog::kList, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    // LB_GETTEXT copies without a length limit, so the buffer must be larger than the longest
    // listed name.
    char text[300] = {};
    SendDlgItemMessage(h, CPresetDialog::kList, LB_GETTEXT, WPARAM(i), LPARAM(text));
    out.push_back(text);
  }
  return out;
}

// For the single-selection list. The tests that open the dialog with multiple selection use
// LB_SETSEL instead.
void Choose(HWND h, int index) {
  SendDlgItemMessage(h, CPresetDialog::kList, LB_SETCURSEL, WPARAM(index), 0);
  // A list box sends no LBN_SELCHANGE for a selection set by message, so it is sent by hand;
  // without it the dialog would not learn of the choice.
  SendMessage(h, WM_COMMAND, MAKEWPARAM(CPresetDialog::kList, LBN_SELCHANGE),
              LPARAM(GetDlgItem(h, CPresetDialog::kList)));
}

class PresetDialogTest : public ::testing::Test {
 protected:
  // Puts the presets back to two in DVD\PAL and one factory preset in DVD\NTSC. The rename test
  // calls it again for each case. It does not clear the log or the recorded prompts.
  void SetUp() override {
    UseHeadless();
    modules_.presets = {Preset("Wide", "DVD\\PAL"), Preset("Narrow", "DVD\\PAL"),
                        Preset("Factory", "DVD\\NTSC", VNT_PRESET_FACTORY)};
  }
  // Reads Cat001, Cat002 and so on until a value is missing or empty, keeping their order, which
  // the tests check as well.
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
  // The text numbers of the questions and of the plain notices, in the order they came.
  std::vector<unsigned> asked_, told_;
  // The reply given to every question, with or without a count.
  bool answer_ = true;
  // Records each prompt instead of showing a message box, which would block a headless run. The
  // callbacks hold this fixture's address, so a dialog using them must not outlive the test.
  PresetPrompts Prompts() {
    PresetPrompts p{[this](unsigned id) {
                      asked_.push_back(id);
                      return answer_;
                    },
                    [this](unsigned id) { told_.push_back(id); },
                    [this](int status) { reported_.push_back(status); }};
    // Goes into asked_ like a plain question, so the order of both kinds can be checked; the
    // number is kept apart in counts_.
    p.confirm_count = [this](unsigned id, int n) {
      asked_.push_back(id);
      counts_.push_back(n);
      return answer_;
    };
    p.say = [this](const std::string& text) { said_.push_back(text); };
    return p;
  }
  // Status codes from failed operations, and the counts named in questions.
  std::vector<int> reported_, counts_;
  std::vector<std::string> said_;
};

TEST_F(PresetDialogTest, ApplyListsTheCategoryAndAppliesTheChoice) {
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, false, Prompts());
  dialog.SetCategory("DVD\\NTSC");
  std::vector<std::string> ntsc, pal;
  // These start as the opposite of what is expected, so a step that never ran fails the test
  // instead of passing it by chance.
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
    // PAL is the first child and NTSC its next sibling: here the tree follows the order of the
    // presets, not the alphabet. Other tests rely on this to find their items.
    HTREEITEM pal_item = next(TVGN_CHILD, dvd);
    SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(pal_item));
    pal = Listed(h);
    // Changing the category leaves no preset selected, so OK must be off until the next choice.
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
  // The category in use at OK comes first in the stored list, though the dialog was opened on
  // DVD\NTSC.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"DVD\\PAL", "DVD\\NTSC"}));
}

// The first save goes without overwrite and gets 0x2000D, since "Wide" exists. That leads to
// question 61272, and a yes saves once more with overwrite set.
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
        // Cancelled here because the dialog is still open after a no; otherwise the script would
        // end it with 99 and not the expected IDCANCEL.
        SendMessage(h, WM_COMMAND, IDCANCEL, 0);
      }
    });
    EXPECT_EQ(r, c.result);
    // Exactly one question in both cases: the second, overwriting save asks nothing more.
    EXPECT_EQ(asked_, std::vector<unsigned>{61272});
    EXPECT_EQ(modules_.log, c.log);
  }
}

TEST_F(PresetDialogTest, NewCategoriesAreNamedAndKept) {
  // Opened with multiple selection in the list, hence LB_SETSEL in the last step.
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, true, Prompts());
  dialog.SetCategory("DVD\\PAL");
  std::vector<std::string> after_delete;
  std::string first_label;
  bool new_during_edit = true, ok_default_during = true;
  const INT_PTR r = RunDialog(
      dialog, {[&](HWND h) {
                 Press(h, CPresetDialog::kNewSubCategory);  // under DVD\PAL, named at once
                 new_during_edit = IsOn(h, CPresetDialog::kNewCategory);
                 // DM_GETDEFID returns the default button's id in the low word and a flag in the
                 // high word, so the low word has to be taken out before comparing.
                 ok_default_during = LOWORD(SendMessage(h, DM_GETDEFID, 0, 0)) == IDOK;
                 // The edit control exists only while a label is being edited; its text is the
                 // name proposed for the new category.
                 first_label = GetWindowText(reinterpret_cast<HWND>(
                     SendDlgItemMessage(h, CPresetDialog::kTree, TVM_GETEDITCONTROL, 0, 0)));
                 TypeLabel(h, "Wide screen");
               },
               [&](HWND h) {
                 EXPECT_TRUE(IsOn(h, CPresetDialog::kNewCategory));
                 EXPECT_EQ(LOWORD(SendMessage(h, DM_GETDEFID, 0, 0)), IDOK);
                 // The selection is now "Wide screen", so the sibling lands beneath DVD\PAL. Its
                 // first name "Category" is free again because the earlier one was renamed.
                 Press(h, CPresetDialog::kNewCategory);  // a sibling; Escape keeps its first name
                 input::Key(h, VK_ESCAPE);
               },
               [&](HWND h) {
                 HTREEITEM pal = Next(h, TVGN_CHILD, Next(h, TVGN_ROOT, nullptr));
                 SelectItem(h, pal);
                 // LB_SETSEL does not notify the dialog either, so LBN_SELCHANGE follows by hand.
                 SendDlgItemMessage(h, CPresetDialog::kList, LB_SETSEL, TRUE, 0);
                 SendMessage(h, WM_COMMAND, MAKEWPARAM(CPresetDialog::kList, LBN_SELCHANGE), 0);
                 Press(h, CPresetDialog::kDeletePreset);
                 after_delete = Listed(h);
                 // Index 0 is Narrow now, since Wide has just been deleted.
                 SendDlgItemMessage(h, CPresetDialog::kList, LB_SETSEL, TRUE, 0);
                 SendMessage(h, WM_COMMAND, MAKEWPARAM(CPresetDialog::kList, LBN_SELCHANGE), 0);
                 Press(h, IDOK);
               }});
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(first_label, "Category");
  EXPECT_FALSE(new_during_edit);
  EXPECT_FALSE(ok_default_during);  // Enter belongs to the label edit
  EXPECT_EQ(after_delete, std::vector<std::string>{"Narrow"});
  EXPECT_EQ(asked_, std::vector<unsigned>{61317});
  EXPECT_EQ(modules_.log, (std::vector<std::string>{"delete Wide", "apply Narrow"}));
  // DVD\PAL has no value of its own here although its presets were used: the two new categories
  // beneath it carry it in their paths.
  EXPECT_EQ(Stored(),
            (std::vector<std::string>{"DVD\\PAL\\Wide screen", "DVD\\PAL\\Category", "DVD\\NTSC"}));
}

// Each case starts renaming DVD\PAL, types one or more names, and checks the notices, the status
// codes, the final label and the moves asked of the modules. A name refused with a notice moves no
// preset: the log holds moves for the accepted name alone.
TEST_F(PresetDialogTest, RenamingACategoryMovesItsPresets) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // one label per try
    std::string refuse_update;
    std::vector<unsigned> told;
    // 0x20010 when some presets had been moved before a refusal, 0x2000F when none could be.
    std::vector<int> reported;
    std::string label;  // of the PAL item afterwards
    std::vector<std::string> log;
  };
  // The 7 characters of "DVD\PAL" and these 252 make 259, one more than the limit named in text
  // 61295.
  const std::string long_name(252, 'x');  // with "DVD\\PAL" over 258
  // In the last two cases a refusal does not stop the loop over the presets at once: with "*" Wide
  // is refused and Narrow is still tried. Nothing was stored then, so no move back follows, unlike
  // the case before it.
  const Case cases[] = {
      {"taken",
       {"Wide"},
       "",
       {},
       {},
       "Wide",
       {"move Wide to DVD\\Wide", "move Narrow to DVD\\Wide"}},
      {"a sibling's name, then another",
       {"NTSC", "Wide"},
       "",
       {61296},
       {},
       "Wide",
       {"move Wide to DVD\\Wide", "move Narrow to DVD\\Wide"}},
      {"too long",
       {long_name, "Wide"},
       "",
       {61295},
       {},
       "Wide",
       {"move Wide to DVD\\Wide", "move Narrow to DVD\\Wide"}},
      {"a level mark",
       {"A\\B", "Wide"},
       "",
       {61445},
       {},
       "Wide",
       {"move Wide to DVD\\Wide", "move Narrow to DVD\\Wide"}},
      // The engine stores one and refuses the next: the first goes back, the name stays.
      {"some stored",
       {"Wide"},
       "Narrow",
       {},
       {0x20010},
       "PAL",
       {"move Wide to DVD\\Wide", "move Narrow to DVD\\Wide", "move Wide to DVD\\PAL"}},
      {"none stored",
       {"Wide"},
       "*",
       {},
       {0x2000F},
       "PAL",
       {"move Wide to DVD\\Wide", "move Narrow to DVD\\Wide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tv3test::ScopedRegistry fresh;  // no categories of the case before
    // The case before has moved the presets inside modules_, so they are built again; without this
    // DVD\PAL would be missing or empty.
    SetUp();
    modules_.log.clear();
    modules_.refuse_update = c.refuse_update;
    told_.clear();
    reported_.clear();
    CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, false, Prompts());
    dialog.SetCategory("DVD\\PAL");
    std::string label;
    std::vector<Step> steps{[](HWND h) { Press(h, CPresetDialog::kRenameCategory); }};
    for (const std::string& t : c.typed) {
      steps.push_back([t](HWND h) { TypeLabel(h, t); });
      // Each typed name takes two steps, so a case with one name runs 4 steps in all and a case
      // with two names runs 6.
      steps.push_back([](HWND) {});  // a refusal is said and the edit restarted meanwhile
    }
    steps.push_back([&](HWND h) {
      label = Label(h, Next(h, TVGN_CARET, nullptr));
      // No edit control may be left: the last name was either taken or given up, not still being
      // edited.
      EXPECT_EQ(SendDlgItemMessage(h, CPresetDialog::kTree, TVM_GETEDITCONTROL, 0, 0), 0);
    });
    // The result is not checked. No step closes the dialog, so the script ends it with 99, which
    // shows that the stored rename below did not depend on OK.
    RunDialog(dialog, steps);
    EXPECT_EQ(told_, c.told);
    EXPECT_EQ(reported_, c.reported);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(modules_.log, c.log);
    // Also covers the cases with a notice, since their second name was accepted. A failed move
    // leaves the old name, so those cases are left out.
    if (c.reported.empty()) {  // the rename is kept at once
      EXPECT_EQ(Stored(), (std::vector<std::string>{"DVD\\Wide", "DVD\\NTSC"}));
    }
  }
}

TEST_F(PresetDialogTest, CategoriesWithFactoryPresetsStay) {
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, false, Prompts());
  dialog.SetCategory("DVD\\NTSC");
  // Each starts as the opposite of its expected value, so a skipped check shows up.
  bool rename = true, remove = true, rename_pal = false, rename_dvd = true;
  RunDialog(dialog, [&](HWND h) {
    rename = IsOn(h, CPresetDialog::kRenameCategory);
    remove = IsOn(h, CPresetDialog::kDeleteCategory);
    HTREEITEM dvd = Next(h, TVGN_ROOT, nullptr);
    // The first child is PAL, which holds no factory preset and can be renamed.
    SelectItem(h, Next(h, TVGN_CHILD, dvd));
    rename_pal = IsOn(h, CPresetDialog::kRenameCategory);
    SelectItem(h, dvd);  // it has sub-categories
    rename_dvd = IsOn(h, CPresetDialog::kRenameCategory);
  });
  EXPECT_FALSE(rename);
  EXPECT_FALSE(remove);
  EXPECT_TRUE(rename_pal);
  EXPECT_FALSE(rename_dvd);
}

TEST_F(PresetDialogTest, ModifyingAPresetStoresItsNewName) {
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, false, Prompts());
  dialog.SetCategory("DVD\\PAL");
  std::string caption, caption_after, name_after_cancel;
  // Again the opposite of the expected values, so an unreached line fails the test.
  bool ok_on_clash = true, ok_on_new = false, tree_during = true, open_after = false;
  std::vector<std::string> listed;
  const INT_PTR r = RunDialog(dialog, {[&](HWND h) {
                                         Choose(h, 0);  // Wide
                                         Press(h, CPresetDialog::kModifyPreset);
                                         caption = GetDlgItemText(h, IDOK);
                                         tree_during = IsOn(h, CPresetDialog::kTree);
                                         // Another listed preset's name in other letters is
                                         // refused.
                                         input::Type(h, "NARROW");
                                       },
                                       [&](HWND h) {
                                         // Read one step later, when the typed keys have arrived.
                                         // "NARROW" differs from the listed "Narrow" in case alone
                                         // and still counts as taken.
                                         ok_on_clash = IsOn(h, IDOK);
                                         // Setting an edit control's text sends the dialog a
                                         // change notice at once, so OK can be checked in the same
                                         // step.
                                         SetDlgItemText(h, CPresetDialog::kName, "Wider");
                                         ok_on_new = IsOn(h, IDOK);
                                         // While a preset is being modified, OK stores the change
                                         // and returns to choosing instead of applying and
                                         // closing.
                                         Press(h, IDOK);  // stored; the dialog stays
                                         open_after = IsWindow(h);
                                         caption_after = GetDlgItemText(h, IDOK);
                                         listed = Listed(h);
                                         // Cancel while modifying gives the texts back and stays.
                                         Choose(h, 1);
                                         Press(h, CPresetDialog::kModifyPreset);
                                         SetDlgItemText(h, CPresetDialog::kName, "Other");
                                         Press(h, IDCANCEL);
                                         name_after_cancel =
                                             GetDlgItemText(h, CPresetDialog::kName);
                                         EXPECT_TRUE(IsOn(h, CPresetDialog::kList));
                                         // Cancel has two levels: the first ended the
                                         // modification, this one ends the dialog. That is why the
                                         // result is IDCANCEL and not the script's 99.
                                         Press(h, IDCANCEL);  // now it closes
                                       }});
  EXPECT_EQ(r, IDCANCEL);
  EXPECT_EQ(caption, "Store");
  EXPECT_FALSE(tree_during);
  EXPECT_FALSE(ok_on_clash);
  EXPECT_TRUE(ok_on_new);
  EXPECT_TRUE(open_after);
  EXPECT_EQ(caption_after, "OK");
  // The description is still "about Wide": the name alone was changed, and the rest of the record
  // goes along as it was.
  EXPECT_EQ(modules_.log, std::vector<std::string>{"rename Wider|about Wide"});
  EXPECT_EQ(listed, (std::vector<std::string>{"Wider", "Narrow"}));
  EXPECT_EQ(name_after_cancel, "Narrow");
}

TEST_F(PresetDialogTest, DeletingACategoryAsksForEachPresetCount) {
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, true, Prompts());
  dialog.SetCategory("DVD\\PAL");
  std::string selected_after;
  RunDialog(dialog, [&](HWND h) {
    Press(h, CPresetDialog::kDeleteCategory);
    selected_after = Label(h, Next(h, TVGN_CARET, nullptr));
  });
  // Two questions in a row: first whether the presets may go with the category, then, with their
  // number, whether to delete all of them. The second alone adds to counts_, giving 2 for Wide and
  // Narrow.
  EXPECT_EQ(asked_, (std::vector<unsigned>{61300, 61318}));
  EXPECT_EQ(counts_, std::vector<int>{2});
  EXPECT_EQ(modules_.log, (std::vector<std::string>{"delete Wide", "delete Narrow"}));
  EXPECT_EQ(selected_after, "DVD");  // the parent
}

TEST_F(PresetDialogTest, CaptionsContextMenusHelpAndEnter) {
  struct Seen {
    std::vector<std::pair<UINT, bool>> entries;  // id, enabled
  };
  std::vector<Seen> menus;
  UINT choose = 0;
  // Takes the place of the user at a popup menu: it notes each entry and returns the chosen id, 0
  // meaning that the menu was dismissed. It refers to locals of this test, so it has to be taken
  // out again before they are gone.
  SetPopupMenuAnswer([&](HMENU menu) {
    Seen seen;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      const UINT id = GetMenuItemID(menu, i);
      // The 0 is MF_BYCOMMAND, so the entry is looked up by its id and not by position.
      seen.entries.push_back({id, !(GetMenuState(menu, id, 0) & MF_GRAYED)});
    }
    menus.push_back(seen);
    return choose;
  });
  // With no page to open, F1 must end in a message naming this directory, which the test looks for
  // in said_.
  tv3test::TempDir help;  // no pages in it
  // Both halves are needed: Windows asks for the context menu when the right button is released.
  auto right_click = [](HWND control, POINT p) {
    input::MouseDown(control, p.x, p.y, true);
    input::MouseUp(control, p.x, p.y, true);
  };
  for (bool apply : {true, false}) {
    SCOPED_TRACE(apply);
    menus.clear();
    said_.clear();
    modules_.log.clear();
    CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, apply, false, Prompts());
    dialog.SetCategory("DVD\\PAL");
    dialog.SetHelp(help.path());
    std::string caption, selected;
    RunDialog(dialog, {[&](HWND h) {
                         caption = GetWindowText(h);
                         // Over the NTSC item: it becomes the selection; rename and delete are
                         // grey.
                         HWND tree = GetDlgItem(h, CPresetDialog::kTree);
                         HTREEITEM ntsc =
                             Next(h, TVGN_NEXT, Next(h, TVGN_CHILD, Next(h, TVGN_ROOT, nullptr)));
                         RECT r;
                         memcpy(static_cast<void*>(&r), &ntsc,
                                sizeof ntsc);  // the item goes in, its place comes out
                         // TRUE asks for the rectangle of the label text alone, so its centre is
                         // sure to lie on the item and not beside it.
                         SendMessage(tree, TVM_GETITEMRECT, TRUE, LPARAM(&r));
                         right_click(tree, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
                       },
                       [&](HWND h) {
                         // The dialog was opened on PAL, so NTSC here shows that the right click
                         // moved the selection.
                         selected = Label(h, Next(h, TVGN_CARET, nullptr));
                         Choose(h, 0);  // Factory
                         HWND list = GetDlgItem(h, CPresetDialog::kList);
                         right_click(list, POINT{10, 5});
                         SetFocus(list);
                         input::Key(h, VK_F1);
                         // Enter in the tree neither applies nor closes.
                         SetFocus(GetDlgItem(h, CPresetDialog::kTree));
                         input::Key(h, VK_RETURN);
                       },
                       [&](HWND h) { EXPECT_TRUE(IsWindow(h)); }});
    EXPECT_EQ(caption, apply ? "Choose from Target templates" : "Save to Target templates");
    EXPECT_EQ(selected, "NTSC");
    using E = std::vector<std::pair<UINT, bool>>;
    // Applying shows a menu for the tree and one for the list; saving shows the tree's alone.
    ASSERT_EQ(menus.size(), apply ? 2u : 1u);
    // NTSC holds the factory preset, so the entries that would rename or delete the category are
    // grey while the others stay usable.
    EXPECT_EQ(menus[0].entries, (E{{1947, true}, {1951, true}, {1952, false}, {1948, false}}));
    // A factory preset: neither modified nor deleted. Without the buttons, no menu.
    if (apply) {
      EXPECT_EQ(menus[1].entries, (E{{1950, false}, {1949, false}}));
    }
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_NE(said_[0].find(help.path()), std::string::npos) << said_[0];
    // Menus, help and Enter in the tree must not have reached the modules at all.
    EXPECT_TRUE(modules_.log.empty());
  }
  // A chosen entry is carried out as its button's command.
  menus.clear();
  // From here on the menu answers with this entry instead of being dismissed.
  choose = 1951;
  CPresetDialog dialog(&doc_, "DstPresetDlg", &modules_, true, false, Prompts());
  dialog.SetCategory("DVD\\PAL");
  std::string editing;
  RunDialog(dialog, {[&](HWND h) {
                       HWND tree = GetDlgItem(h, CPresetDialog::kTree);
                       // A position of -1 is how Windows reports a context menu asked for by
                       // keyboard, so the dialog has to find a place for the menu itself.
                       SendMessage(h, WM_CONTEXTMENU, WPARAM(tree), LPARAM(-1));
                       editing = GetWindowText(
                           reinterpret_cast<HWND>(SendMessage(tree, TVM_GETEDITCONTROL, 0, 0)));
                       // Ends the label edit first, so that the cancel in the next step meets a
                       // dialog in its normal state.
                       input::Key(h, VK_ESCAPE);
                     },
                     [](HWND h) { Press(h, IDCANCEL); }});
  // Removes the answer function while the locals it refers to still exist.
  SetPopupMenuAnswer(nullptr);
  EXPECT_EQ(editing, "Category");
}

}  // namespace
}  // namespace tv3presets
