// The droplet dialog: the user picks a target template from its category, the folder and
// name of the droplet and what it does with the files dropped on it.
#pragma once

#include <string>
#include <vector>

#include "tv3farm/droplet_builder.h"
#include "tv3farm/presets.h"
#include "vntkrnl/job_manager.h"
#include "win/dialogs.h"

namespace tv3farm {

class CDropletDialog {
 public:
  enum : int {
    kTree = 1945,
    kList = 1946,
    kFolder = 1901,
    kBrowse = 1902,
    kName = 1903,
    kAction = 1964,
    kHelp = 9,
    kHidden = 1953,
  };

  // `program` is the main program's own path; `help_folder` holds the help pages.
  CDropletDialog(JobManager* jm, std::string program, std::string help_folder,
                 DropletPrompts prompts);
  // 1 when a droplet was written or the dialog closed with OK, 2 when cancelled.
  win::INT_PTR DoModal(win::HWND parent);

  static const win::DialogTemplate& Template();
  static win::INT_PTR DialogProc(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp);

 private:
  void OnInitDialog(win::HWND h);
  void OnCategoryChanged();
  void OnTemplateSelChanged();
  void OnNameChanged();
  void OnBrowse();
  void OnOK();
  void SetFolder(const std::string& folder);
  std::string SelectedPath() const;
  const VNTPresetInfo* SelectedTemplate() const;

  JobManager* jm_;
  std::string program_, help_folder_;
  DropletPrompts prompts_;
  win::HWND h_ = nullptr;
  std::vector<VNTPresetInfo> templates_;
  CCategoryTree tree_;
  std::string folder_;
};

}  // namespace tv3farm
