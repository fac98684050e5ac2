// What the source and target pages share: their list handling, the settings page records and
// the maker of the filter pages.
#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "tv3app/message_output.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/page_services.h"
#include "vntkrnl/job_manager.h"
#include "vntkrnl/objects.h"
#include "win/controls.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace list_page {

// Works on a page's child controls by id, passing over ids that have no control, and runs its
// menus so that the choice comes back as a return value. ListSplit holds the two bar positions:
// Create loads them, Layout places the panes from them, Notice stores a dragged bar and lays out
// again, and Keep saves them. The settings records and the filter page maker live in statics, and
// MakeFilterPage gives null until a maker is set. Confirm counts as a yes when the context asks
// for no questions.
bool Confirm(const PageContext& ctx, HWND owner, const char* question) {
  if (!ctx.confirm) return true;
  return tv3app::Messages().ShowMessage(question, MB_YESNO | MB_ICONQUESTION, owner) == IDYES;
}

// Expects remove_selected to take out the current row, so a row is selected first whenever the
// list has none.
void RemoveAll(CListBox& list, const std::function<void()>& remove_selected) {
  while (list.GetCount() > 0) {
    const int before = list.GetCount();
    if (list.GetCurSel() < 0) list.SetCurSel(0);
    remove_selected();
    if (list.GetCount() == before) break;  // the row would not go: no endless loop
  }
}

// count is the number of rows left. With 4 left, removing row 2 selects 2 again, the row that
// moved up, and removing row 4 selects 3; an empty list gives -1.
int RowAfterRemoval(int removed, int count) {
  if (count <= 0) return -1;
  return removed < count ? std::max(removed, 0) : count - 1;
}

int RowAtPoint(const CListBox& list, HWND from, POINT screen) {
  if (!list.m_hWnd || from != list.m_hWnd || list.GetCount() <= 0) return -1;
  POINT client = screen;
  win::ScreenToClient(list.m_hWnd, &client);
  const LRESULT hit = win::SendMessage(list.m_hWnd, LB_ITEMFROMPOINT, 0,
                                       MAKELPARAM(unsigned(client.x), unsigned(client.y)));
  // LB_ITEMFROMPOINT gives the nearest row in the low word and a non-zero high word for a point
  // outside the client area, which counts as no row.
  return HIWORD(uintptr_t(hit)) == 0 ? int(LOWORD(uintptr_t(hit))) : -1;
}

POINT ContextMenuPoint(CWnd* page, const CListBox& list, HWND from, POINT screen,
                       const std::function<void(int row)>& select) {
  // Both coordinates are -1 when the menu was asked for from the keyboard; it then opens at the
  // page's corner and the selection stays.
  if (screen.x == -1 && screen.y == -1) {
    POINT corner{0, 0};
    win::ClientToScreen(page->m_hWnd, &corner);
    return corner;
  }
  // The row under the pointer becomes the one the commands work on.
  if (const int row = RowAtPoint(list, from, screen); row >= 0 && row != list.GetCurSel())
    select(row);
  return screen;
}

UINT ButtonMenuState(CWnd* page, UINT id) {
  CWnd* b = page->GetDlgItem(int(id));
  return b && b->IsWindowEnabled() ? MF_ENABLED : MF_GRAYED;
}

// ChildWindowFromPoint also finds disabled controls, so these can have help. It gives the page
// itself where there is no child, and hidden children too, which is why both are ruled out.
HWND HelpControlAt(CWnd* page, POINT screen) {
  POINT client = screen;
  win::ScreenToClient(page->m_hWnd, &client);
  HWND child = ChildWindowFromPoint(page->m_hWnd, client);
  return child && child != page->m_hWnd && win::IsWindowVisible(child) ? child : nullptr;
}

void TrackContextMenu(CWnd* page, HMENU menu, POINT screen, UINT help_id, HWND control,
                      std::span<const HelpTopic> help) {
  // TPM_RETURNCMD hands back the chosen id, or 0 when the menu is dismissed. The menu is destroyed
  // here, so the caller must not use it afterwards.
  const UINT choice =
      UINT(TrackPopupMenu(menu, TPM_RETURNCMD, screen.x, screen.y, 0, page->m_hWnd, nullptr));
  DestroyMenu(menu);
  if (choice == help_id)
    ShowControlPopupHelp(page->m_hWnd, control, screen, help);
  else if (choice)
    page->SendMessage(WM_COMMAND, WPARAM(choice), 0);
}

void EnableButtons(CWnd* page, std::initializer_list<int> ids, bool on) {
  for (int id : ids)
    if (CWnd* w = page->GetDlgItem(id)) w->EnableWindow(on);
}

void ShowControls(CWnd* page, std::initializer_list<int> ids, bool show) {
  for (int id : ids)
    if (CWnd* w = page->GetDlgItem(id)) w->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

void FitRowToTexts(CWnd* page, std::initializer_list<int> ids) {
  HDC dc = win::GetDC(page->m_hWnd);
  HGDIOBJ old = nullptr;
  int x = -1;
  for (int id : ids) {
    CWnd* c = page->GetDlgItem(id);
    if (!c) continue;
    // The control's own style bit is read, as IsWindowVisible would also be false while only the
    // page is hidden.
    const DWORD style = DWORD(GetWindowLongPtr(c->m_hWnd, GWL_STYLE));
    // A control the page never shows takes no room.
    if (!(style & WS_VISIBLE)) continue;
    RECT r;
    c->GetWindowRect(&r);
    page->ScreenToClient(&r);
    if (x < 0) x = int(r.left);
    if (HGDIOBJ font = c->GetFont()) {
      HGDIOBJ was = SelectObject(dc, font);
      if (!old) old = was;
    }
    SIZE text{0, 0};
    GetTextExtentPoint32(dc, c->GetWindowText(), &text);
    const DWORD type = style & BS_TYPEMASK;
    // BS_PUSHBUTTON is 0, so the type bits alone would take a static text for a push button.
    const bool button = strcasecmp(GetClassName(c->m_hWnd).c_str(), WC_BUTTON) == 0;
    const bool push = button && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON);
    // Push buttons keep a common least width; a check box's text follows its box.
    const int width = push ? std::max(48, int(text.cx) + 24) : int(text.cx) + (button ? 24 : 4);
    c->MoveWindow(x, int(r.top), width, int(r.bottom - r.top), TRUE);
    // A push button at 8 with a text 20 wide gets max(48, 44) = 48, so the next control starts at
    // 62.
    x += width + 6;
  }
  if (old) SelectObject(dc, old);
  win::ReleaseDC(page->m_hWnd, dc);
}

int HeaderMenu(CWnd* page, int header_id, const std::vector<std::string>& names, int current) {
  if (names.empty()) return -1;
  HMENU menu = CreatePopupMenu();
  // Ids up to 1800: 201 rows at most.
  const int n = std::min(int(names.size()), 201);
  for (int i = 0; i < n; ++i) {
    const UINT flags = MF_STRING | (i == current ? MF_CHECKED | MF_GRAYED : 0);
    AppendMenu(menu, flags, kFirstRowCommand + UINT(i), names[size_t(i)].c_str());
  }
  RECT r{};
  if (CWnd* h = page->GetDlgItem(header_id)) h->GetWindowRect(&r);
  const int choice =
      int(TrackPopupMenu(menu, TPM_RETURNCMD, r.left, r.bottom + 1, 0, page->m_hWnd, nullptr));
  DestroyMenu(menu);
  if (choice < int(kFirstRowCommand) || choice >= int(kFirstRowCommand) + n) return -1;
  return choice - int(kFirstRowCommand);
}

RECT SettingsArea(CWnd* page, int header_id) {
  RECT rc{};
  page->GetClientRect(&rc);
  int header = 22;
  if (CWnd* h = page->GetDlgItem(header_id)) {
    RECT hr{};
    h->GetWindowRect(&hr);
    header = std::max(1, int(hr.bottom - hr.top));
  }
  // With a header of 22 and a client area of 400 x 300 this is (15, 37, 385, 280). On a small page
  // the minimums keep it 60 x 60.
  RECT area{15, header + 15, std::max(75, int(rc.right) - 15),
            std::max(header + 75, int(rc.bottom) - 20)};
  return area;
}

void PropertyNotice(CScrCtrlList& list, const CTRLLIST_NOTIFY& n,
                    const std::function<void()>& rebuild,
                    const std::function<void(const char* help)>& show_help) {
  // The code decides how value is read: a row number for a row refresh, a pointer to the help text
  // for a selection, where 0 stands for no text.
  switch (n.hdr.code) {
    case CTRLLIST_NOTIFY_REBUILD:
      if (rebuild) rebuild();
      break;
    case CTRLLIST_NOTIFY_REFRESH_ROW:
      list.CommitRow(UINT(n.value));
      break;
    case CTRLLIST_NOTIFY_REFRESH_ALL:
      list.RefreshAll();
      break;
    case CTRLLIST_NOTIFY_SELECTED:
      if (show_help) show_help(n.value ? reinterpret_cast<const char*>(n.value) : "");
      break;
    default:
      break;
  }
}

CVNTSrcModule* ChooseMatchSource(CWnd* page, int header_id, const tv3app::CVantiroDoc* doc) {
  if (!doc || doc->Sources().empty()) return nullptr;
  std::vector<CVNTSrcModule*> sources;
  std::vector<std::string> names;
  for (const tv3app::CSrcDocModule& s : doc->Sources()) {
    sources.push_back(s.source);
    names.push_back(std::filesystem::path(s.row.name).filename().string());
  }
  if (sources.size() == 1) return sources[0];
  HMENU menu = CreatePopupMenu();
  for (size_t i = 0; i < names.size() && i < 201; ++i)
    AppendMenu(menu, MF_STRING | (i == 0 ? MF_CHECKED : 0), kFirstRowCommand + UINT(i),
               names[i].c_str());
  RECT r{};
  if (CWnd* h = page->GetDlgItem(header_id)) h->GetWindowRect(&r);
  const int choice =
      int(TrackPopupMenu(menu, TPM_RETURNCMD, r.left, r.bottom + 1, 0, page->m_hWnd, nullptr));
  DestroyMenu(menu);
  const int index = choice - int(kFirstRowCommand);
  if (index >= 0 && index < int(sources.size()) && index < 201) return sources[size_t(index)];
  // A dismissed menu also comes here, so the caller gets the last source and not null.
  return sources.back();
}

// True means a source was found and the match was tried; a non-zero status goes to report_status
// and doesn't change the result.
bool MatchSource(const PageContext& ctx, CWnd* page, int header_id, CVNTDstModule* target,
                 CScrCtrlList* list) {
  if (!ctx.jm || !target) return false;
  CVNTSrcModule* source = ChooseMatchSource(page, header_id, ctx.doc);
  if (!source) return false;
  if (list) list->Clear();
  const int status = ctx.jm->MatchTargetToSource(target, source);
  if (status && Services().report_status) Services().report_status(status);
  return true;
}

void TestEncode(const PageContext& ctx, CWnd* page) {
  if (Services().test_encode) Services().test_encode(ctx.doc, page->m_hWnd);
}

namespace {
constexpr int kBar = 4, kMargin = 10, kHelpHeight = 80;

// A bar's position kept inside its bounds: below the near pane's minimum it becomes a quarter
// of the extent, beyond the far one three quarters.
int Clamped(int position, int extent, const CSplitterCtrl& bar) {
  if (position < bar.minNear) return extent / 4;
  if (position > extent - bar.minFar - kBar) return extent * 3 / 4;
  return position;
}
}  // namespace

bool ListSplit::Create(CWnd* page, CWnd* list_pane, CWnd* properties_pane, CWnd* help_pane,
                       tv3app::AppSetup* settings, int first) {
  list = list_pane;
  properties = properties_pane;
  help = help_pane;
  setup = settings;
  first_setting = first;
  if (!page || !list || !properties || !help) return false;
  // Two settings in a row hold the positions: the list's width at first and the properties' height
  // after it. With a negative first nothing is loaded or saved.
  if (setup && first >= 0) {
    list_width = tv3app::GetViewSetting(*setup, first);
    properties_height = tv3app::GetViewSetting(*setup, first + 1);
  }
  return across.Create(WS_CHILD | WS_VISIBLE, page, kListSplitter, list, properties, 1,
                       list_width) &&
         down.Create(WS_CHILD | WS_VISIBLE, page, kHelpSplitter, properties, help, 2,
                     properties_height);
}

// Works from the stored positions and doesn't write the clamped ones back, so a page made small
// and then large again returns to the chosen split.
void ListSplit::Layout(int cx, int cy, int top) {
  if (!list || !properties || !help || !across.m_hWnd || !down.m_hWnd) return;
  const int height = std::max(2 * kBar, cy - top - kMargin);
  const int width = std::max(2 * kBar, cx - 2 * kMargin);
  // Until a bar is dragged its panes take their share of the page.
  const int list_w =
      Clamped(list_width < 0 ? std::max(120, cx * 2 / 5) : list_width, width, across);
  // On a page 800 wide with no stored width the list gets 320, if the bar's minimums allow it; the
  // right column then starts at 334 and is 456 wide.
  const int right_x = kMargin + list_w + kBar, right_w = std::max(0, cx - kMargin - right_x);
  const int props_h = Clamped(
      properties_height < 0 ? height - kHelpHeight - kBar : properties_height, height, down);
  list->MoveWindow(kMargin, top, list_w, height, TRUE);
  across.MoveWindow(kMargin + list_w, top, kBar, height, TRUE);
  across.bounds = RECT{kMargin, top, kMargin + width, top + height};
  properties->MoveWindow(right_x, top, right_w, props_h, TRUE);
  down.MoveWindow(right_x, top + props_h, right_w, kBar, TRUE);
  down.bounds = RECT{right_x, top, right_x + right_w, top + height};
  help->MoveWindow(right_x, top + props_h + kBar, right_w, std::max(0, height - props_h - kBar),
                   TRUE);
}

// True tells the caller the notice came from one of the bars, even when it wasn't the end of a
// drag and nothing moved.
bool ListSplit::Notice(const NMHDR& hdr, int cx, int cy, int top) {
  if (hdr.idFrom != kListSplitter && hdr.idFrom != kHelpSplitter) return false;
  if (hdr.code == CSplitterCtrl::kDragEnd) {
    if (hdr.idFrom == kListSplitter)
      list_width = across.GetPosition();
    else
      properties_height = down.GetPosition();
    // The column right of the first bar follows it, with the second bar and the help box.
    Layout(cx, cy, top);
  }
  return true;
}

void ListSplit::Keep() {
  if (!setup || first_setting < 0) return;
  if (const int at = across.GetPosition(); at >= 0)
    tv3app::SetViewSetting(setup, first_setting, at);
  if (const int at = down.GetPosition(); at >= 0)
    tv3app::SetViewSetting(setup, first_setting + 1, at);
}

void ListSplit::Show(bool show) {
  for (CWnd* bar : {static_cast<CWnd*>(&across), static_cast<CWnd*>(&down)})
    if (bar->m_hWnd) bar->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

}  // namespace list_page

// The same record is returned at each call, so what one caller writes the next one finds.
SettingsPageRecord& SourceSettingsRecord() {
  static SettingsPageRecord record;
  return record;
}

SettingsPageRecord& TargetSettingsRecord() {
  static SettingsPageRecord record;
  return record;
}

namespace {
// A static inside the function is built at its first use, so the maker can be set from other
// start-up code in any order.
FilterPageMaker& FilterMaker() {
  static FilterPageMaker maker;
  return maker;
}
}  // namespace

void SetFilterPageMaker(FilterPageMaker maker) {
  FilterMaker() = std::move(maker);
}

std::unique_ptr<CBaseDialog> MakeFilterPage(const FilterPageRequest& request) {
  return FilterMaker() ? FilterMaker()(request) : nullptr;
}

// A tab whose stream is missing gives way to the other: 1 without video becomes 2, 2 without audio
// becomes 1. With neither the result is 2, and a request other than 1 or 2 gives 0.
int FilterTabFor(int requested, bool has_video, bool has_audio) {
  if (requested <= 0 || requested > 2) return 0;
  if (!has_video) return 2;
  if (!has_audio) return 1;
  return requested;
}

}  // namespace tv3pages
