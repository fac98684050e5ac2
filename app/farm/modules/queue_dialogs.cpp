// The job-queue and drop-box dialogs.
#include "tv3farm/queue_dialogs.h"

#include <spawn.h>
#include <unistd.h>

#include <ctime>

#include "platform/registry.h"
#include "tv3farm/shell_utils.h"
#include "win/controls.h"
#include "win/window.h"

// Builds the two modal dialogs that hand a job to the farm, one for the job queue and one for a
// drop box, from templates put together in memory. DoModal passes the object itself to the dialog,
// and DialogProc picks it up on WM_INITDIALOG and routes later messages to it. OnInitDialog fills
// form_ with defaults and shows it. OnQueue reads the controls back into the same form_, submits
// it and records the result in outcome_. Combo boxes are read by index, so the order in which
// their items are added is part of the contract. Help is handled by free functions that both
// dialogs share.
extern char** environ;

namespace tv3farm {

namespace {

using namespace win;

// Appends one control. A control added with visible set to false still exists in the dialog, so
// code can fill, read and disable it by id.
void Add(DialogTemplate& t, const char* cls, const char* text, int id, DWORD style, int x, int y,
         int cx, int cy, bool visible = true) {
  t.items.push_back({cls, text, id, style, 0, x, y, cx, cy, visible});
}

// Labels that no code addresses share IDC_STATIC. The device and grid labels have ids of their
// own, because their rows start hidden and would have to be reached one by one to be shown.
DialogTemplate QueueTemplate() {
  DialogTemplate t;
  t.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.cx = 280;
  t.cy = 196;
  t.caption = "Queue Job";
  Add(t, "Static", "Job name:", IDC_STATIC, 0, 7, 9, 70, 8);
  Add(t, "Edit", "", CMainQueue::kName, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 80, 7, 193, 12);
  Add(t, "Static", "Description:", IDC_STATIC, 0, 7, 25, 70, 8);
  Add(t, "Edit", "", CMainQueue::kDescription, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 80, 23, 193,
      12);
  Add(t, "Static", "Priority:", IDC_STATIC, 0, 7, 41, 70, 8);
  // For a drop-down list the height covers the opened list as well, hence 120 here against 12 for
  // an edit field.
  Add(t, "ComboBox", "", CMainQueue::kPriority, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 39, 40, 120);
  Add(t, "Button", "One job per target", CMainQueue::kSplit, BS_AUTOCHECKBOX | WS_TABSTOP, 130, 40,
      143, 10);
  Add(t, "Static", "Source name:", IDC_STATIC, 0, 7, 57, 70, 8);
  Add(t, "Edit", "", CMainQueue::kVirtualSource, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 80, 55,
      193, 12);
  Add(t, "Static", "Target files:", IDC_STATIC, 0, 7, 73, 70, 8);
  Add(t, "ComboBox", "", CMainQueue::kPolicy, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 71, 193, 60);
  Add(t, "Static", "Device:", CMainQueue::kDeviceLabel, 0, 7, 89, 70, 8, false);
  Add(t, "ComboBox", "", CMainQueue::kDevice, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 87, 100, 60,
      false);
  Add(t, "Static", "Grid:", CMainQueue::kGridLabel, 0, 7, 105, 70, 8, false);
  Add(t, "Button", "Render through grid encoding", CMainQueue::kGrid, BS_AUTOCHECKBOX | WS_TABSTOP,
      80, 104, 120, 10, false);
  Add(t, "Static", "Segments:", IDC_STATIC, 0, 7, 121, 70, 8);
  Add(t, "ComboBox", "", CMainQueue::kSegments, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 119, 40, 120);
  Add(t, "Button", "Queue", CMainQueue::kQueue, BS_DEFPUSHBUTTON | WS_TABSTOP, 113, 175, 50, 14);
  Add(t, "Button", "Monitor", CMainQueue::kMonitor, WS_TABSTOP, 7, 175, 50, 14);
  Add(t, "Button", "Cancel", IDCANCEL, WS_TABSTOP, 168, 175, 50, 14);
  Add(t, "Button", "Help", CMainQueue::kHelp, WS_TABSTOP, 223, 175, 50, 14);
  return t;
}

// The machine and drop-box lists start empty; OnInitDialog and FillDropBoxes supply their items.
DialogTemplate DropTemplate() {
  DialogTemplate t;
  t.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.cx = 280;
  t.cy = 130;
  t.caption = "Queue to Drop Box";
  Add(t, "Static", "Job name:", IDC_STATIC, 0, 7, 9, 70, 8);
  Add(t, "Edit", "", CMainQueueDrop::kName, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 80, 7, 193,
      12);
  Add(t, "Static", "Description:", IDC_STATIC, 0, 7, 25, 70, 8);
  Add(t, "Edit", "", CMainQueueDrop::kDescription, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 80, 23,
      193, 12);
  Add(t, "Static", "Source name:", IDC_STATIC, 0, 7, 41, 70, 8);
  Add(t, "Edit", "", CMainQueueDrop::kVirtualSource, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 80,
      39, 193, 12);
  Add(t, "Static", "Farm machine:", CMainQueueDrop::kMachineLabel, 0, 7, 57, 70, 8);
  Add(t, "ComboBox", "", CMainQueueDrop::kMachine, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 55, 193, 80);
  Add(t, "Static", "Drop box:", IDC_STATIC, 0, 7, 73, 70, 8);
  Add(t, "ComboBox", "", CMainQueueDrop::kDropBox, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 71, 193, 80);
  Add(t, "Button", "Queue", CMainQueueDrop::kQueue, BS_DEFPUSHBUTTON | WS_TABSTOP, 113, 109, 50,
      14);
  Add(t, "Button", "Cancel", IDCANCEL, WS_TABSTOP, 168, 109, 50, 14);
  Add(t, "Button", "Help", CMainQueueDrop::kHelp, WS_TABSTOP, 223, 109, 50, 14);
  return t;
}

// Adds at the end of the list, since none of the templates asks for a sorted combo box. The index
// of an item therefore equals its position in the vector or loop it came from, and OnQueue relies
// on that.
void AddItem(HWND h, int id, const std::string& text) {
  SendDlgItemMessage(h, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Gives -1 (CB_ERR) when nothing is selected, so callers either clamp the value or test it before
// using it as an index.
int Selected(HWND h, int id) {
  return int(SendDlgItemMessage(h, id, CB_GETCURSEL, 0, 0));
}

// Name, description and source name: the same in both dialogs.
void ShowCommon(HWND h, const std::string& name, const std::string& description,
                const VirtualSource& source) {
  // The literal ids serve both dialogs, so the name, description and source fields of CMainQueue
  // and CMainQueueDrop have to keep these numbers.
  SetDlgItemText(h, 1944, name.c_str());
  SetDlgItemText(h, 1945, description.c_str());
  SetDlgItemText(h, 1947, source.text.c_str());
  // The source name can be edited just when the source is in use; ReadCommon follows the same
  // flag.
  EnableWindow(GetDlgItem(h, 1947), source.used);
}

void ReadCommon(HWND h, std::string* name, std::string* description, VirtualSource* source) {
  *name = GetDlgItemText(h, 1944);
  *description = GetDlgItemText(h, 1945);
  // A source that is not in use keeps the text it had, whatever the disabled field shows.
  if (source->used) source->text = GetDlgItemText(h, 1947);
}

// Opens a help page and passes the reason for a failure to the caller's message function, if one
// was given.
void ShowTopic(const std::string& folder, int topic, const FarmTell& tell) {
  std::string error;
  if (!ShowHelpTopic(folder, topic, &error) && tell) tell(error);
}

// The pop-up help of one control: the page of the dialog's topic for it.
void ShowControlHelp(const FarmHelp& help, int control, const FarmTell& tell) {
  // The first entry for the control wins. A control without an entry gets the topic of the whole
  // dialog.
  for (const auto& [id, topic] : help.controls)
    if (id == control) return ShowTopic(help.folder, topic, tell);
  ShowTopic(help.folder, help.dialog_topic, tell);
}

// Context menu, F1 and the Help button, the same in both dialogs. True when taken.
bool HandleHelp(HWND h, UINT msg, WPARAM wp, LPARAM lp, const FarmHelp& help,
                const FarmTell& tell) {
  if (msg == WM_HELP) {
    const auto* info = reinterpret_cast<const HELPINFO*>(lp);
    // Only help asked for a window carries a control id in iCtrlId. Other requests are taken
    // without showing a page.
    if (info && info->iContextType == HELPINFO_WINDOW) ShowControlHelp(help, info->iCtrlId, tell);
    return true;
  }
  // The ids of CMainQueue are compared for both dialogs, here and in the context menu, so the
  // Queue and Help buttons of the drop-box dialog must share these numbers.
  if (msg == WM_COMMAND && LOWORD(wp) == CMainQueue::kHelp) {  // the button
    ShowTopic(help.folder, kQueueHelpTopic, tell);
    return true;
  }
  if (msg != WM_CONTEXTMENU) return false;
  POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  // Both forms of the point are needed: the child lookup works in client coordinates, while the
  // menu is placed in screen coordinates.
  POINT client = pt;
  ScreenToClient(h, &client);
  HWND under = ChildWindowFromPoint(h, client);
  // ChildWindowFromPoint returns the dialog itself when the point lies on no child, and null when
  // it lies outside.
  const bool on_control = under && under != h;
  const HWND queue = GetDlgItem(h, CMainQueue::kQueue);
  HMENU menu = CreatePopupMenu();
  // The menu entry follows the state of the Queue button, so a disabled button cannot be got round
  // through the menu.
  AppendMenu(menu, MF_STRING | (queue && IsWindowEnabled(queue) ? MF_ENABLED : MF_GRAYED),
             CMainQueue::kQueue, "Queue");
  AppendMenu(menu, MF_STRING | (on_control ? MF_ENABLED : MF_GRAYED), CMainQueue::kHelp, "Help");
  // TPM_RETURNCMD makes the call return the chosen id instead of sending a command, and 0 when the
  // menu is dismissed. That is why the menu can be destroyed before the choice is acted on.
  const UINT chosen =
      UINT(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, h, nullptr));
  DestroyMenu(menu);
  // Help can be chosen only when it was enabled, so "under" is a real child here. Any other choice
  // is sent on as if its button had been pressed.
  if (chosen == UINT(CMainQueue::kHelp))
    ShowControlHelp(help, GetDlgCtrlID(under), tell);
  else if (chosen)
    SendMessage(h, WM_COMMAND, WPARAM(chosen), 0);
  return true;
}

// Ties the window to its C++ object. WM_INITDIALOG brings the pointer given to DoModal, which is
// stored in the window for later messages. Messages that arrive earlier find null, and the dialog
// procedures must return FALSE for them.
template <typename Dialog>
Dialog* Self(HWND h, UINT msg, LPARAM lp) {
  if (msg == WM_INITDIALOG) SetWindowLongPtr(h, DWLP_USER, lp);
  return reinterpret_cast<Dialog*>(GetWindowLongPtr(h, DWLP_USER));
}

}  // namespace

// Sets the folder and the fallback topic but adds no topics for single controls.
FarmHelp DefaultFarmHelp(int dialog_topic) {
  FarmHelp help;
  help.folder = InstalledHelpFolder();
  help.dialog_topic = dialog_topic;
  return help;
}

CMainQueue::CMainQueue(JobManager* jm, QueueRunOptions options, FarmTell tell)
    : jm_(jm),
      options_(std::move(options)),
      tell_(std::move(tell)),
      help_(DefaultFarmHelp(kQueueDialogTopic)) {}

// Built on the first call and kept for the life of the program, so the address passed to the
// dialog call stays valid.
const DialogTemplate& CMainQueue::Template() {
  static const DialogTemplate t = QueueTemplate();
  return t;
}

// Blocks until EndDialog, which keeps the object behind the raw pointer in use alive. IDOK does
// not prove that the job was submitted; outcome_ tells that.
INT_PTR CMainQueue::DoModal(HWND parent) {
  return DialogBoxIndirectParam(nullptr, &Template(), parent, &CMainQueue::DialogProc,
                                reinterpret_cast<LPARAM>(this));
}

INT_PTR CMainQueue::DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  CMainQueue* self = Self<CMainQueue>(h, msg, lp);
  if (!self) return FALSE;
  if (msg == WM_INITDIALOG) {
    self->OnInitDialog(h);
    return TRUE;
  }
  // Help goes first because the Help button also arrives as WM_COMMAND, and the switch below has
  // no case for it.
  if (HandleHelp(h, msg, wp, lp, self->help_, self->tell_)) return TRUE;
  if (msg != WM_COMMAND) return FALSE;
  switch (LOWORD(wp)) {
    case kQueue:
      self->OnQueue();
      return TRUE;
    case kMonitor:
      self->OnRunMonitor();
      return TRUE;
    case IDCANCEL:
      EndDialog(h, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

void CMainQueue::OnInitDialog(HWND h) {
  h_ = h;
  // The filter is installed only if shortcuts_ was set before DoModal. It captures this, so the
  // object must outlive the dialog.
  if (shortcuts_) SetDialogMessageFilter(h, [this](MSG* m) { return shortcuts_(m); });
  form_ = DefaultQueueJobForm(jm_, time(nullptr));
  ShowCommon(h, form_.name, form_.description, form_.source);
  // The form stores the index, not the number shown: index 0 is priority 1, and index 4 is
  // priority 5.
  for (int p = 1; p <= 9; ++p) AddItem(h, kPriority, std::to_string(p));
  SendDlgItemMessage(h, kPriority, CB_SETCURSEL, WPARAM(form_.priority_index), 0);
  // The list starts at 2, so index 0 means 2 segments and index 3 means 5.
  for (int s = 2; s <= 31; ++s) AddItem(h, kSegments, std::to_string(s));
  SendDlgItemMessage(h, kSegments, CB_SETCURSEL, WPARAM(form_.segment_index), 0);
  CheckDlgButton(h, kSplit, 0);
  // The order defines policy_index: 0 renames, 1 overwrites.
  AddItem(h, kPolicy, FarmText(IDS_FARM_TARGET_RENAME));
  AddItem(h, kPolicy, FarmText(IDS_FARM_TARGET_OVERWRITE));
  SendDlgItemMessage(h, kPolicy, CB_SETCURSEL, 0, 0);
  AddItem(h, kDevice, "Local");
  SendDlgItemMessage(h, kDevice, CB_SETCURSEL, 0, 0);
  EnableWindow(GetDlgItem(h, kGrid), FALSE);
  // "/Queue": the job goes at once.
  if (options_.started_with_queue) PostMessage(h, WM_COMMAND, kQueue, 0);
}

void CMainQueue::OnQueue() {
  // Runs before the form is read and submitted, so whatever the callback saves is in place by
  // then.
  if (autosave_) autosave_();
  ReadCommon(h_, &form_.name, &form_.description, &form_.source);
  // With no selection the index would be -1; the clamp turns that into the first item.
  form_.priority_index = std::max(0, Selected(h_, kPriority));
  form_.segment_index = std::max(0, Selected(h_, kSegments));
  form_.policy_index = std::max(0, Selected(h_, kPolicy));
  form_.split_targets = IsDlgButtonChecked(h_, kSplit) == BST_CHECKED;
  form_.grid_checked = IsDlgButtonChecked(h_, kGrid) == BST_CHECKED;
  COrbiqInterfaceImp farm;
  int32_t result = 0;
  outcome_ = SubmitQueueJob(jm_, form_, options_, farm, &result);
  // Without a project text nothing went: the dialog stays.
  if (outcome_ == FarmOutcome::NotExported) return;
  // The message comes before EndDialog, while the dialog is still open. Failures other than
  // NotExported close it too.
  if (outcome_ != FarmOutcome::Submitted && tell_) tell_(OutcomeMessage(outcome_, result));
  EndDialog(h_, IDOK);
}

void CMainQueue::OnRunMonitor() {
  std::string folder =
      platform::registry::GetString(platform::registry::Root::LocalMachine, kCommonKey, "DestDir")
          .value_or("");
  // Without an installation folder, or with one longer than 259 characters, nothing is started and
  // nothing is reported.
  if (folder.empty() || folder.size() > 259) return;
  std::string program = folder + "/TXQGUITV3";
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child keeps standard input, output and error only; files and sockets open in this program
  // are not passed on.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0 && tell_)
    tell_("The farm's job monitor " + program + " cannot be started.");
  posix_spawn_file_actions_destroy(&actions);
}

CMainQueueDrop::CMainQueueDrop(JobManager* jm, FarmTell tell)
    : jm_(jm), tell_(std::move(tell)), help_(DefaultFarmHelp(kQueueDialogTopic)) {}

const DialogTemplate& CMainQueueDrop::Template() {
  static const DialogTemplate t = DropTemplate();
  return t;
}

INT_PTR CMainQueueDrop::DoModal(HWND parent) {
  return DialogBoxIndirectParam(nullptr, &Template(), parent, &CMainQueueDrop::DialogProc,
                                reinterpret_cast<LPARAM>(this));
}

INT_PTR CMainQueueDrop::DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  CMainQueueDrop* self = Self<CMainQueueDrop>(h, msg, lp);
  if (!self) return FALSE;
  if (msg == WM_INITDIALOG) {
    self->OnInitDialog(h);
    return TRUE;
  }
  if (HandleHelp(h, msg, wp, lp, self->help_, self->tell_)) return TRUE;
  if (msg != WM_COMMAND) return FALSE;
  // Each machine has its own drop boxes, so a new choice of machine reloads the second list.
  if (LOWORD(wp) == kMachine && HIWORD(wp) == CBN_SELCHANGE) {
    self->FillDropBoxes(Selected(h, kMachine));
    return TRUE;
  }
  if (LOWORD(wp) == kQueue) {
    self->OnQueue();
    return TRUE;
  }
  if (LOWORD(wp) == IDCANCEL) {
    EndDialog(h, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

void CMainQueueDrop::OnInitDialog(HWND h) {
  h_ = h;
  if (shortcuts_) SetDialogMessageFilter(h, [this](MSG* m) { return shortcuts_(m); });
  form_ = DefaultDropBoxForm(jm_, time(nullptr));
  ShowCommon(h, form_.name, form_.description, form_.source);
  // The last choice is remembered by name, so it is found again even if the list order has
  // changed. A name that is gone leaves the first machine selected.
  const std::string last = LastFarmChoice(7);
  int selection = 0;
  for (size_t i = 0; i < machines_.names.size(); ++i) {
    AddItem(h, kMachine, machines_.names[i]);
    if (machines_.names[i] == last) selection = int(i);
  }
  EnableWindow(GetDlgItem(h, kMachine), !machines_.names.empty());
  // Also selects the machine in its own list, so it has to run after the loop has added the names.
  FillDropBoxes(selection);
}

// Reloads the drop boxes of one machine. The visible list and boxes_ are emptied together and
// refilled in the same order, which keeps a list index valid as an index into boxes_. An index out
// of range leaves both empty and the list disabled.
void CMainQueueDrop::FillDropBoxes(int machine) {
  SendDlgItemMessage(h_, kDropBox, CB_RESETCONTENT, 0, 0);
  boxes_.clear();
  if (machine >= 0 && size_t(machine) < machines_.hosts.size()) {
    // Setting the selection from code sends no CBN_SELCHANGE, so this does not call the function
    // again.
    SendDlgItemMessage(h_, kMachine, CB_SETCURSEL, WPARAM(machine), 0);
    boxes_ = LoadDropBoxesFromFarm(machines_.hosts[size_t(machine)].c_str());
  }
  const std::string last = LastFarmChoice(8);
  int selection = 0;
  for (size_t i = 0; i < boxes_.size(); ++i) {
    AddItem(h_, kDropBox, boxes_[i].display_name);
    if (boxes_[i].display_name == last) selection = int(i);
  }
  if (!boxes_.empty()) SendDlgItemMessage(h_, kDropBox, CB_SETCURSEL, WPARAM(selection), 0);
  EnableWindow(GetDlgItem(h_, kDropBox), !boxes_.empty());
}

void CMainQueueDrop::OnQueue() {
  if (autosave_) autosave_();
  ReadCommon(h_, &form_.name, &form_.description, &form_.source);
  const int machine = Selected(h_, kMachine);
  const int box = Selected(h_, kDropBox);
  // form_ survives a failed attempt that leaves the dialog open, so the box of an earlier try must
  // not count for this one.
  form_.has_box = false;
  if (machine >= 0 && size_t(machine) < machines_.hosts.size()) {
    form_.host = machines_.hosts[size_t(machine)];
    form_.machine_name = machines_.names[size_t(machine)];
  }
  // Without a valid box the form still goes to SubmitToDropBox, with has_box false.
  if (box >= 0 && size_t(box) < boxes_.size()) {
    form_.box = boxes_[size_t(box)];
    form_.has_box = true;
  }
  outcome_ = SubmitToDropBox(jm_, form_);
  // Nothing was exported, so the dialog stays open with the user's entries for another try.
  if (outcome_ == FarmOutcome::NotExported) return;
  if (outcome_ != FarmOutcome::Submitted && tell_) tell_(OutcomeMessage(outcome_, 0));
  EndDialog(h_, IDOK);
}

}  // namespace tv3farm
