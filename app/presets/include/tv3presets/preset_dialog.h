// The preset dialog: the categories of one kind of preset as a tree, the presets of the chosen
// category in a preset list, and the name and description of the chosen one. In apply mode
// the chosen presets are applied to the job; in save mode the job's settings are saved under
// the chosen category. What a kind lists and what applying, saving and deleting mean is the
// `CPresetModules` object's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tv3farm/presets.h"
#include "tv3pages/filter_list_box.h"
#include "win/controls.h"
#include "win/dialogs.h"

namespace tv3presets {

// The questions and messages of the dialog, by their string ids.
struct PresetPrompts {
  std::function<bool(unsigned id)> confirm;  // Yes: true
  std::function<void(unsigned id)> tell;     // a message
  std::function<void(int status)> report;    // an engine failure
  // A question with a number in it (61318: how many presets a deletion takes); Yes: true.
  // Without it `confirm` is asked.
  std::function<bool(unsigned id, int count)> confirm_count = {};
  std::function<void(const std::string& text)> say = {};  // a text of its own (no help page)
};

// The dialog's texts by id ("" when unknown); the program's own table wins.
std::string PresetText(uint32_t id);
// A text id with a "%s" (and "%d") filled in, without printf's trust in the text.
std::string FormatPresetText(uint32_t id, const std::string& s, int n = 0);

// The dialog's help page.
inline constexpr int kPresetHelpTopic = 211;

class CPresetDialog {
 public:
  enum : int {
    kName = 1944,
    kTree = 1945,
    kList = 1946,
    kDescription = 1556,
    kNewCategory = 1947,
    kDeleteCategory = 1948,
    kDeletePreset = 1949,
    kModifyPreset = 1950,
    kNewSubCategory = 1951,
    kRenameCategory = 1952,
    kHidden = 1953,
  };
  CPresetDialog(tv3farm::PresetDocument* doc, std::string registry_name,
                tv3farm::CPresetModules* modules, bool apply, bool multi_select,
                PresetPrompts prompts);
  ~CPresetDialog();
  void SetTitleText(const std::string& text) { proposed_name_ = text; }
  void SetBasedOnText(const std::string& text) { proposed_description_ = text; }
  // The category path last used: given before, the chosen one after OK.
  void SetCategory(const std::string& path) { category_ = path; }
  const std::string& Category() const { return category_; }
  // Where F1 finds the dialog's page (default: the installed program's help pages).
  void SetHelp(std::string folder, int topic = kPresetHelpTopic) {
    help_folder_ = std::move(folder);
    help_topic_ = topic;
  }
  win::INT_PTR DoModal(win::HWND parent);

  static const win::DialogTemplate& Template();
  static win::INT_PTR DialogProc(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp);

 private:
  // What the dialog is doing: naming a new category, renaming one, modifying a preset.
  enum State { kIdle = 0, kNaming = 1, kRenaming = 2, kModifying = 3 };
  void OnInitDialog(win::HWND h);
  void OnCategoryChanged();
  void OnPresetSelection();
  void UpdateOk();
  void OnOk();
  void OnCancel();
  void OnNewCategory(bool sub);
  void OnRenameCategory();
  void StartLabelEdit(win::HTREEITEM item, State state);
  // The tree's answer to the end of a label edit: TRUE when the item takes the text.
  win::LRESULT OnEndLabelEdit(const win::NMTVDISPINFO& info);
  void FinishLabelEdit();
  void OnRestartLabelEdit();
  void OnModifyPreset();
  void EndModify(bool store);
  void OnDeletePreset();
  void OnDeleteCategory();
  void OnContextMenu(win::HWND from, win::POINT screen);
  void OnHelp();
  bool FilterMessage(win::MSG* msg);
  void Tell(unsigned id);
  std::string SelectedPath() const;
  void SaveTreeCategories();
  std::vector<VNTPresetInfo> Selected();

  tv3farm::PresetDocument* doc_;
  std::string registry_name_;
  tv3farm::CPresetModules* modules_;
  bool apply_;
  PresetPrompts prompts_;
  std::string proposed_name_, proposed_description_, category_;
  win::HWND h_ = nullptr;
  tv3pages::CFilterListBox list_;
  std::vector<VNTPresetInfo> presets_, shown_;
  State state_ = kIdle;
  VNTPresetInfo working_{};  // the preset being modified
  std::string before_name_, before_description_, ok_caption_;
  bool cancelled_ = false;
  // A refused label: said, then the edit starts again with it.
  win::HTREEITEM refused_item_ = nullptr;
  std::string refused_text_;
  unsigned refused_message_ = 0;
  std::string help_folder_;
  int help_topic_ = kPresetHelpTopic;
};

}  // namespace tv3presets
