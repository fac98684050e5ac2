// The conversion page over the program's conversion control.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "tv3app/command_line.h"
#include "tv3app/conversion_control.h"
#include "tv3app/convert_estimator.h"
#include "tv3app/frame_logic.h"
#include "tv3app/message_output.h"
#include "tv3app/strings.h"
#include "tv3farm/shell_utils.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/page_services.h"
#include "tv3pages/popup_help.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;
namespace fs = std::filesystem;

namespace tv3pages {

namespace {
// Lets the user run a conversion and follow its progress, its messages and the files it writes.
// Buttons and menu entries both arrive in OnCommand, which calls the ConversionControl and then
// Refresh; engine notices and the start or end of a run lead to Refresh as well. Refresh copies
// the control's state to the page and merges its outputs into the list by path. CompleteSelection
// then decides whether the file commands may act on the selected row. The preview follows its
// check box, whose state is remembered after the page is gone.
constexpr const char* kPressStart = "Press Start to convert.";
constexpr const char* kConverting = "Converting...";
constexpr const char* kNotComplete = "Not complete: the conversion ended first";
constexpr const char* kNoOutputs = "The files of the conversion are listed here.";
}  // namespace

CMainConvert::CMainConvert(const PageContext& context, CWnd* parent)
    : CMainDialog(0, parent), ctx_(context) {
  // WS_CHILD puts the page inside its parent, and DS_CONTROL lets the Tab key move on through its
  // controls.
  template_.style = WS_CHILD | WS_VISIBLE | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 420;
  template_.cy = 280;
  const DWORD text = SS_LEFT;
  // Positions are in dialog units; OnResize later moves some of the controls in pixels. The order
  // of the entries is also the Tab order, and labels that are never looked up share the id -1.
  template_.items = {
      {WC_STATIC, "Convert", int(IDC_TITLE), SS_LEFT, 0, 0, 0, 420, 14},
      {WC_BUTTON, "Start", int(IDC_CONVERT), BS_PUSHBUTTON | WS_TABSTOP, 0, 8, 20, 50, 14},
      {WC_BUTTON, "Pause", int(IDC_PAUSE), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 62, 20, 50,
       14},
      {WC_BUTTON, "Stop", int(IDC_STOP), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 116, 20, 50,
       14},
      {PROGRESS_CLASS, "", int(IDC_BAR), 0, 0, 8, 40, 404, 10},
      {WC_STATIC, "Elapsed", -1, text, 0, 8, 54, 50, 10},
      {WC_STATIC, "--:--:--", int(IDC_ELAPSED), text, 0, 60, 54, 50, 10},
      {WC_STATIC, "Remaining", -1, text, 0, 114, 54, 50, 10},
      {WC_STATIC, "--:--:--", int(IDC_REMAINING), text, 0, 166, 54, 50, 10},
      {WC_STATIC, "Total", -1, text, 0, 220, 54, 40, 10},
      {WC_STATIC, "--:--:--", int(IDC_TOTAL), text, 0, 262, 54, 50, 10},
      {WC_STATIC, "", int(IDC_SPEED), text, 0, 316, 54, 96, 10},
      {WC_LISTBOX, "", int(IDC_OUTPUTS), kRowListStyle | WS_VSCROLL | WS_BORDER, 0, 8, 70, 404,
       170},
      {WC_EDIT, "", int(IDC_MESSAGE), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 8, 246, 404, 28},
      {WC_BUTTON, "Play", int(IDC_PLAY), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 250, 20, 50,
       14},
      {WC_BUTTON, "Open folder", int(IDC_OPEN_FOLDER), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0,
       304, 20, 60, 14},
      {WC_BUTTON, "Power off when finished", int(IDC_POWER_OFF), BS_AUTOCHECKBOX | WS_TABSTOP, 0,
       170, 20, 76, 14},
      {WC_BUTTON, "Preview", int(IDC_PREVIEW), BS_AUTOCHECKBOX | WS_TABSTOP, 0, 368, 20, 44, 14},
      {WC_STATIC, "", int(IDC_PICTURE), SS_LEFT, 0, 316, 70, 96, 72},
  };
}

BOOL CMainConvert::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

// The frame's conversion goes before the context's own. Either may be null, so callers test the
// result.
tv3app::ConversionControl* CMainConvert::Conversion() const {
  // Asked each time: the program's conversion may go before the page does.
  return ctx_.frame ? ctx_.frame->Conversion() : ctx_.conversion;
}

BOOL CMainConvert::OnInitDialog() {
  CMainDialog::OnInitDialog();
  // The list has to be attached before Refresh can add rows to it; without it the page gives up
  // with -1.
  if (!outputs.SubclassDlgItem(IDC_OUTPUTS, this)) {
    EndDialog(-1);
    return FALSE;
  }
  outputs.emptyText = kNoOutputs;
  win::SendDlgItemMessage(m_hWnd, int(IDC_BAR), PBM_SETRANGE32, 0, 255);
  // The plug-in host shows the files itself.
  if (tv3app::Messages().flags & tv3app::AF_PLUGIN)
    list_page::ShowControls(this, {int(IDC_OPEN_FOLDER)}, false);
  if (Conversion() && Conversion()->PowerOff()) CheckDlgButton(IDC_POWER_OFF, BST_CHECKED);
  if (RememberedPreview() && !(tv3app::Messages().flags & tv3app::AF_NOUSER)) {
    // Setting the check mark from code sends no click, so OnPreview is called by hand, and only
    // after it, because it reads the box.
    CheckDlgButton(IDC_PREVIEW, BST_CHECKED);
    OnPreview();
  }
  Refresh();
  // Comes after Refresh and only when there is neither a run nor a message, so it can't cover a
  // real one.
  if (Conversion() && !Conversion()->Converting() && Conversion()->Message().empty())
    SetDlgItemText(IDC_MESSAGE, kPressStart);
  return TRUE;
}

// Can be called again and again: outputs already listed are found by path and not added twice.
// Without a conversion the three buttons are disabled and the rest of the page stays as it was.
void CMainConvert::Refresh() {
  tv3app::ConversionControl* c = Conversion();
  list_page::EnableButtons(this, {IDC_CONVERT}, c && c->ConvertEnabled());
  list_page::EnableButtons(this, {IDC_PAUSE}, c && c->PauseEnabled());
  list_page::EnableButtons(this, {IDC_STOP}, c && c->StopEnabled());
  if (!c) return;
  auto or_dashes = [](const std::string& t) { return t.empty() ? std::string("--:--:--") : t; };
  SetDlgItemText(IDC_ELAPSED, or_dashes(c->ElapsedText()));
  SetDlgItemText(IDC_REMAINING, or_dashes(c->RemainingText()));
  SetDlgItemText(IDC_TOTAL, or_dashes(c->TotalText()));
  SetDlgItemText(IDC_SPEED, c->SpeedText());
  win::SendDlgItemMessage(m_hWnd, int(IDC_BAR), PBM_SETPOS, WPARAM(std::clamp(c->Bar(), 0, 255)),
                          0);
  // An empty message leaves the last text standing, such as the hint set at the start.
  if (!c->Message().empty()) SetDlgItemText(IDC_MESSAGE, c->Message());
  // A new run lists its files afresh.
  if (c->Outputs().empty() && c->Converting()) outputs.Clear();
  for (const tv3app::ConversionControl::Output& o : c->Outputs()) {
    // A file the run left unfinished says so, and is no output to play or show.
    const bool cut_short = o.Done() && !o.complete;
    const std::string detail = cut_short ? o.description + "\n" + kNotComplete : o.description;
    if (CProgListItem* row = outputs.FindItem(o.item.path.c_str())) {
      // Only a row whose state changed is rebuilt; otherwise the list is left alone.
      if (row->done != int(o.Done()) || row->cut_short != cut_short) {
        row->done = o.Done() ? 1 : 0;
        row->cut_short = cut_short;
        row->detail = detail;
        // With no target, the row no longer leads OnPreview or the selection handler to the old
        // module.
        row->target = nullptr;
        // The row's text follows: the file's format once it is written.
        for (int i = 0; i < outputs.GetCount(); ++i) {
          if (outputs.GetItemData(i) != reinterpret_cast<uintptr_t>(row)) continue;
          // A list box can't change a row's text in place, so the row is deleted and inserted
          // again. That loses its selection and its item data, which are both put back.
          const int sel = outputs.GetCurSel();
          outputs.DeleteString(i);
          const std::string& below = row->done ? row->detail : row->status;
          outputs.InsertString(i,
                               (below.empty() ? row->title : row->title + " - " + below).c_str());
          outputs.SetItemData(i, reinterpret_cast<uintptr_t>(row));
          outputs.SetCurSel(sel);
        }
        outputs.Invalidate(FALSE);
      }
      continue;
    }
    CVNTDstModule* target = o.Done() ? nullptr : o.item.target;
    const int row =
        outputs.AddItem(target, o.item.path.c_str(), detail.c_str(), kConverting, o.Done() ? 1 : 0);
    if (row >= 0) {
      // AddItem takes no such flag, so it is set on the new row afterwards.
      if (auto* added = reinterpret_cast<CProgListItem*>(outputs.GetItemData(row)))
        added->cut_short = cut_short;
      outputs.SetCurSel(row);
    }
    if (target && IsDlgButtonChecked(IDC_PREVIEW) == BST_CHECKED) PreviewTarget(target);
  }
  UpdateFileButtons();
}

// Play, Open folder, Properties and the double click all depend on this one test: the selected row
// must be finished and not cut short. The pointer leads to the list's own item, so it shouldn't be
// kept past a change of the list.
const CProgListItem* CMainConvert::CompleteSelection() const {
  if (!outputs.m_hWnd) return nullptr;
  const int sel = outputs.GetCurSel();
  if (sel < 0) return nullptr;
  const auto* row = reinterpret_cast<const CProgListItem*>(outputs.GetItemData(sel));
  return row && row->done && !row->cut_short ? row : nullptr;
}

CMainConvert::~CMainConvert() {
  DropBrushes();
}

void CMainConvert::DropBrushes() {
  // Null pointers make OnCtlColor create the brushes again with the current colours.
  for (HBRUSH* b : {&title_brush_, &preview_brush_})
    if (*b) {
      DeleteObject(*b);
      *b = nullptr;
    }
}

HBRUSH CMainConvert::OnCtlColor(HDC hdc, HWND control, UINT ctlcolor) {
  CWnd* title = GetDlgItem(IDC_TITLE);
  CWnd* picture = GetDlgItem(IDC_PICTURE);
  if (title && control == title->m_hWnd && Services().color) {
    // The brush is used after this method has returned, so it is kept in a member and not deleted
    // here.
    if (!title_brush_) title_brush_ = CreateSolidBrush(Services().color(2));
    SetTextColor(hdc, Services().color(1));
    SetBkColor(hdc, Services().color(2));
    return title_brush_;
  }
  if (picture && control == picture->m_hWnd) {
    if (!preview_brush_) preview_brush_ = CreateSolidBrush(kPreviewColour);
    // Text and ground share one colour, so the picture control shows as a plain area.
    SetTextColor(hdc, kPreviewColour);
    SetBkColor(hdc, kPreviewColour);
    return preview_brush_;
  }
  return CMainDialog::OnCtlColor(hdc, control, ctlcolor);
}

// One value serves all instances of the page: it outlives a page that is closed, but not the
// program.
bool& CMainConvert::RememberedPreview() {
  static bool remembered = false;
  return remembered;
}

// Reads the check box itself, so the same call serves for both states: with the box clear the
// target gets a null window.
void CMainConvert::PreviewTarget(CVNTDstModule* target) {
  if (!ctx_.jm || !target) return;
  const bool on = IsDlgButtonChecked(IDC_PREVIEW) == BST_CHECKED;
  CWnd* picture = GetDlgItem(IDC_PICTURE);
  ctx_.jm->SetTargetPreviewWindow(target, on && picture ? picture->m_hWnd : nullptr, 1);
  if (picture) picture->Invalidate(TRUE);
}

// A selected output still being written is the only one switched. With none selected, or a
// finished one, the call goes to each of the job manager's targets.
void CMainConvert::OnPreview() {
  RememberedPreview() = IsDlgButtonChecked(IDC_PREVIEW) == BST_CHECKED;
  const int sel = outputs.m_hWnd ? outputs.GetCurSel() : -1;
  const auto* row =
      sel >= 0 ? reinterpret_cast<const CProgListItem*>(outputs.GetItemData(sel)) : nullptr;
  if (row && !row->done && row->target) {
    PreviewTarget(row->target);
  } else if (ctx_.jm) {
    for (int i = 0; i < ctx_.jm->GetTargetCount(); ++i) PreviewTarget(ctx_.jm->GetTarget(i));
  }
}

void CMainConvert::UpdateFileButtons() {
  const bool on = CompleteSelection() != nullptr;
  list_page::EnableButtons(this, {IDC_PLAY, IDC_OPEN_FOLDER}, on);
}

namespace {
// False also when no start_program service is set, so the callers' error message covers that case
// too.
bool Start(const std::vector<std::string>& argv) {
  return Services().start_program && Services().start_program(argv);
}
}  // namespace

// Reached by double click as well as by the button, so the selection is tested here and doesn't
// rely on the button being disabled.
void CMainConvert::OnPlay() {
  const CProgListItem* row = CompleteSelection();
  if (!row) return;
  if (!tv3farm::FileExists(row->title)) {
    tv3app::Messages().MessageBoxRes(tv3app::IDS_TARGET_FILE_FAILED, MB_ICONERROR, m_hWnd);
    return;
  }
  if (!Start(tv3farm::OpenerCommand(row->title)))
    tv3app::Messages().MessageBoxRes(tv3app::IDS_CANNOT_START_APP, MB_ICONERROR, m_hWnd);
}

void CMainConvert::OnOpenFolder() {
  const CProgListItem* row = CompleteSelection();
  if (!row) return;
  const std::string folder = fs::path(row->title).parent_path().string();
  // A title without a folder part gives an empty path and ends in the error message. The program
  // is started only if the first two tests pass.
  if (folder.empty() || !tv3farm::IsFolderAccessible(folder) ||
      !Start(tv3farm::OpenerCommand(folder)))
    tv3app::Messages().MessageBoxRes(tv3app::IDS_OPEN_FOLDER_FAILED, MB_ICONERROR, m_hWnd);
}

void CMainConvert::OnFileProperties() {
  const CProgListItem* row = CompleteSelection();
  if (!row) return;
  std::error_code ec;
  const fs::path path(row->title);
  // With an error code a missing file doesn't throw. The size is also needed for the text below.
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    tv3app::Messages().MessageBoxRes(tv3app::IDS_TARGET_FILE_FAILED, MB_ICONERROR, m_hWnd);
    return;
  }
  // The desktop's file manager shows the file's properties; without one, its main facts.
  if (tv3farm::ShowShellProperties(m_hWnd, row->title)) return;
  std::string text = "Name: " + path.filename().string() +
                     "\nFolder: " + path.parent_path().string() +
                     "\nSize: " + std::to_string(size) + " bytes";
  if (!row->detail.empty() && row->detail != " ") text += "\nFormat: " + row->detail;
  struct stat st {};
  if (::stat(row->title.c_str(), &st) == 0) {
    char when[64];
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm))
      text += std::string("\nModified: ") + when;
  }
  if (Services().show_text) Services().show_text(text);
}

void CMainConvert::OnContextMenu(HWND hwnd, POINT pt) {
  HMENU menu = CreatePopupMenu();
  // Right-clicks on an empty list get the Start and Stop menu.
  const bool on_list = outputs.m_hWnd && hwnd == outputs.m_hWnd && outputs.GetCount() > 0;
  if (on_list) {
    // The entry under the pointer becomes the selection the commands work on.
    if (const int row = list_page::RowAtPoint(outputs, hwnd, pt); row >= 0) {
      outputs.SetCurSel(row);
      // SetCurSel sends no LBN_SELCHANGE, so the buttons are brought up to date by hand. The
      // menu's state is taken after this, from the new selection.
      UpdateFileButtons();
    }
    const UINT state = CompleteSelection() ? MF_ENABLED : MF_GRAYED;
    AppendMenu(menu, MF_STRING | state, IDC_PLAY, "Play");
    AppendMenu(menu, MF_STRING | state, IDC_OPEN_FOLDER, "Open folder");
    AppendMenu(menu, MF_STRING | state, ID_FILE_PROPERTIES, "Properties");
  } else {
    tv3app::ConversionControl* c = Conversion();
    AppendMenu(menu, MF_STRING | (c && c->ConvertEnabled() ? MF_ENABLED : MF_GRAYED), IDC_CONVERT,
               "Start");
    AppendMenu(menu, MF_STRING | (c && c->StopEnabled() ? MF_ENABLED : MF_GRAYED), IDC_STOP,
               "Stop");
  }
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  // Help needs a control under the pointer to tell about.
  HWND child = list_page::HelpControlAt(this, pt);
  AppendMenu(menu, MF_STRING | (child ? MF_ENABLED : MF_GRAYED), ID_CONTEXT_HELP, "Help");
  // The menu is destroyed in there, and a choice other than Help comes back to OnCommand as if a
  // button had been pressed.
  list_page::TrackContextMenu(this, menu, pt, ID_CONTEXT_HELP, child, ConversionPageHelp());
}

void CMainConvert::OnEngineNotice() {
  Refresh();
}

void CMainConvert::OnResize(int cx, int cy) {
  if (!m_hWnd) return;
  MoveWindow(0, 0, cx, cy, TRUE);
  if (CWnd* t = GetDlgItem(IDC_TITLE)) t->MoveWindow(0, 0, cx, 22, TRUE);
  if (CWnd* b = GetDlgItem(IDC_BAR)) b->MoveWindow(10, 60, std::max(40, cx - 20), 14, TRUE);
  list_page::FitRowToTexts(
      this, {IDC_CONVERT, IDC_PAUSE, IDC_STOP, IDC_POWER_OFF, IDC_PLAY, IDC_OPEN_FOLDER});
  const int top = 110, msg_h = 50;
  // The picture area sits beside the output list in the shape of a 4:3 picture, its box under
  // it, so a list of long paths never covers the picture.
  const int picture_w = std::clamp((cx - 30) / 3, 64, 320), picture_h = picture_w * 3 / 4;
  // At a width of 630 the picture is 200 x 150 and starts at 420; the list runs from 10 to 410,
  // which leaves a gap of 10.
  const int picture_x = std::max(60, cx - 10 - picture_w);
  if (outputs.m_hWnd)
    outputs.MoveWindow(10, top, std::max(40, picture_x - 20), std::max(60, cy - top - msg_h - 20),
                       TRUE);
  if (CWnd* p = GetDlgItem(IDC_PICTURE)) p->MoveWindow(picture_x, top, picture_w, picture_h, TRUE);
  if (CWnd* b = GetDlgItem(IDC_PREVIEW))
    b->MoveWindow(picture_x, top + picture_h + 6, std::min(picture_w, 120), 20, TRUE);
  // At a height of 400 the list ends at 330 and the message box fills 340 to 390.
  if (CWnd* m = GetDlgItem(IDC_MESSAGE))
    m->MoveWindow(10, std::max(top + 70, cy - msg_h - 10), std::max(40, cx - 20), msg_h, TRUE);
}

BOOL CMainConvert::OnCommand(WPARAM wParam, LPARAM lParam) {
  tv3app::ConversionControl* c = Conversion();
  switch (LOWORD(wParam)) {
    case IDC_CONVERT:
      // The state is tested again, since a command from the menu or a button may arrive after it
      // has changed.
      if (c && c->ConvertEnabled()) {
        // Start during a run keeps the rows already listed.
        if (!c->Converting()) outputs.Clear();
        c->Start(tv3app::CConvertEstimator::NowTick());
      }
      Refresh();
      return TRUE;
    case IDC_PAUSE:
      if (c && c->PauseEnabled()) c->Pause();
      Refresh();
      return TRUE;
    case IDC_STOP:
      if (c && c->StopEnabled()) c->Stop();
      Refresh();
      return TRUE;
    case IDC_PLAY:
      OnPlay();
      return TRUE;
    case IDC_OPEN_FOLDER:
      OnOpenFolder();
      return TRUE;
    case ID_FILE_PROPERTIES:
      OnFileProperties();
      return TRUE;
    case IDC_PREVIEW:
      OnPreview();
      return TRUE;
    case IDC_POWER_OFF:
      // BS_AUTOCHECKBOX has switched the mark before the command arrives, so the box shows the new
      // choice.
      if (c) c->SetPowerOff(IsDlgButtonChecked(IDC_POWER_OFF) == BST_CHECKED);
      return TRUE;
    case IDC_OUTPUTS:
      if (HIWORD(wParam) == LBN_SELCHANGE) {
        UpdateFileButtons();
        const int sel = outputs.GetCurSel();
        auto* row = sel >= 0 ? reinterpret_cast<CProgListItem*>(outputs.GetItemData(sel)) : nullptr;
        if (row && !row->done && row->target && IsDlgButtonChecked(IDC_PREVIEW) == BST_CHECKED)
          PreviewTarget(row->target);
      }
      if (HIWORD(wParam) == LBN_DBLCLK) OnPlay();
      return TRUE;
    default:
      break;
  }
  return CMainDialog::OnCommand(wParam, lParam);
}

BOOL CMainConvert::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* ask = reinterpret_cast<ListIconNotify*>(lParam);
  // The fields beyond the common header are touched only after the id and the code match, since
  // other notices carry other structures. The answer goes back through the pointer AskIcon put in.
  if (ask && ask->hdr.idFrom == IDC_OUTPUTS && ask->hdr.code == kNotifyRowIcon && ask->icon) {
    *ask->icon = list_look::MakeRowIcon(list_look::RowIcon::Output);
    *result = 0;
    return TRUE;
  }
  return CMainDialog::OnNotify(wParam, lParam, result);
}

void CMainConvert::OnDocumentUpdate(int hint, void* object) {
  (void)object;
  if (hint == tv3app::HINT_COLORS) {
    // New colours: the brushes are made again on the next paint.
    DropBrushes();
    Invalidate(TRUE);
  }
  // Both ends of a run can change which buttons are enabled, so the page is brought up to date
  // without waiting for an engine notice.
  if (hint == tv3app::HINT_CONVERSION_STARTED || hint == tv3app::HINT_CONVERSION_ENDED) Refresh();
  if (hint == tv3app::HINT_HELP) ShowPageHelp(m_hWnd, kConversionHelpTopic);
}

}  // namespace tv3pages
