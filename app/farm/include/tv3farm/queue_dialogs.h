// The queue dialogs over the window layer's standard controls: the job-queue dialog hands the
// job to the farm's job server, the drop-box dialog hands its sources to a drop box of one
// farm machine. What did not go is told through the caller's `tell`.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tv3farm/queue.h"
#include "vntkrnl/job_manager.h"
#include "win/dialogs.h"

namespace tv3farm {

using FarmTell = std::function<void(const std::string& text)>;

// Help of the queue dialogs: the Help button opens the queue topic; F1 and the context menu's
// Help show the page of the control asked about (the dialog's own topic for the others).
inline constexpr int kQueueHelpTopic = 520;
inline constexpr int kQueueDialogTopic = 609;
struct FarmHelp {
  std::string folder;  // default: the installed program's help pages
  int dialog_topic = kQueueDialogTopic;
  std::vector<std::pair<int, int>> controls;  // control id, topic
};
// The installed program's help pages, with the dialog's topic.
FarmHelp DefaultFarmHelp(int dialog_topic);

// The main window's keyboard shortcuts: every message of a queue dialog is offered to them
// first; true when they took it.
using FarmShortcuts = std::function<bool(const win::MSG* msg)>;

class CMainQueue {
 public:
  enum : int {
    kName = 1944,
    kDescription = 1945,
    kPriority = 1946,
    kSplit = 1955,
    kVirtualSource = 1947,
    kPolicy = 1971,
    kDevice = 1972,
    kDeviceLabel = 1998,
    kGrid = 1956,
    kGridLabel = 2000,
    kSegments = 1948,
    kQueue = 1549,
    kMonitor = 1551,
    kHelp = 9,
  };
  CMainQueue(JobManager* jm, QueueRunOptions options, FarmTell tell);
  // 1 when the dialog closed after a submission attempt, 2 when cancelled.
  win::INT_PTR DoModal(win::HWND parent);
  FarmOutcome Outcome() const { return outcome_; }
  void SetHelp(FarmHelp help) { help_ = std::move(help); }
  void SetShortcuts(FarmShortcuts shortcuts) { shortcuts_ = std::move(shortcuts); }
  // Queue saves the main window's autosave copy of the project first.
  void SetAutosave(std::function<void()> autosave) { autosave_ = std::move(autosave); }

  static const win::DialogTemplate& Template();
  static win::INT_PTR DialogProc(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp);

 private:
  void OnInitDialog(win::HWND h);
  void OnQueue();
  void OnRunMonitor();
  JobManager* jm_;
  QueueRunOptions options_;
  FarmTell tell_;
  FarmHelp help_;
  FarmShortcuts shortcuts_;
  std::function<void()> autosave_;
  win::HWND h_ = nullptr;
  QueueJobForm form_;
  FarmOutcome outcome_ = FarmOutcome::NotExported;
};

class CMainQueueDrop {
 public:
  enum : int {
    kName = 1944,
    kDescription = 1945,
    kVirtualSource = 1947,
    kMachine = 1972,
    kMachineLabel = 1998,
    kDropBox = 1999,
    kQueue = 1549,
    kHelp = 9,
  };
  CMainQueueDrop(JobManager* jm, FarmTell tell);
  win::INT_PTR DoModal(win::HWND parent);
  FarmOutcome Outcome() const { return outcome_; }
  void SetHelp(FarmHelp help) { help_ = std::move(help); }
  void SetShortcuts(FarmShortcuts shortcuts) { shortcuts_ = std::move(shortcuts); }
  // Queue saves the main window's autosave copy of the project first.
  void SetAutosave(std::function<void()> autosave) { autosave_ = std::move(autosave); }

  static const win::DialogTemplate& Template();
  static win::INT_PTR DialogProc(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp);

 private:
  void OnInitDialog(win::HWND h);
  void FillDropBoxes(int machine);
  void OnQueue();
  JobManager* jm_;
  FarmTell tell_;
  FarmHelp help_;
  FarmShortcuts shortcuts_;
  std::function<void()> autosave_;
  win::HWND h_ = nullptr;
  DropBoxForm form_;
  CFarmMachineList machines_;
  std::vector<CRemoteDropBox> boxes_;
  FarmOutcome outcome_ = FarmOutcome::NotExported;
};

}  // namespace tv3farm
