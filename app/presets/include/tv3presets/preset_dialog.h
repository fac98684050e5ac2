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
#include "win/dialogs.h"

namespace tv3presets {

// The questions and messages of the dialog, by their string ids.
struct PresetPrompts {
  std::function<bool(unsigned id)> confirm;  // Yes: true
  std::function<void(unsigned id)> tell;     // a message
  std::function<void(int status)> report;    // an engine failure
};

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
  win::INT_PTR DoModal(win::HWND parent);

  static const win::DialogTemplate& Template();
  static win::INT_PTR DialogProc(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp);

 private:
  void OnInitDialog(win::HWND h);
  void OnCategoryChanged();
  void OnPresetSelection();
  void UpdateOk();
  void OnOk();
  void OnNewCategory(bool sub);
  void OnDeletePreset();
  void OnDeleteCategory();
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
};

}  // namespace tv3presets
