// The source page: the job's sources with add, remove, order, sort and stitch, and the
// selected source's properties.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sui/sui.h"
#include "tv3app/frame_logic.h"
#include "tv3app/main_frame.h"
#include "tv3app/message_output.h"
#include "tv3pages/list_look.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/page_services.h"
#include "tv3pages/popup_help.h"
#include "tv3pages/setup_multi.h"
#include "tv3pages/setup_src.h"
#include "vntkrnl/job_manager.h"
#include "vntkrnl/objects.h"
#include "win/controls.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// Heads the page alone when no row is on show. OnSelChange and OnAdvanced append " - " and the
// row's name to it.
constexpr const char* kSourceWord = "Source";
constexpr UINT kContextHelp = 9;  // the menu's Help: the pop-up help of the control under the point
constexpr const char* kDescriptionHeading = "Description:";
constexpr const char* kRemoveOne = "Do you want to remove the selected item?";
constexpr const char* kRemoveAllQuestion = "Do you want to remove all items?";
constexpr const char* kCannotReorder = "The item cannot be moved.";
constexpr const char* kCannotRead = "The file could not be read.";
// Given for each path that ReadDrop puts in the refused list, so the number in this text has to
// agree with kMaxSourcePath.
constexpr const char* kPathTooLong = "The path is longer than 259 characters.";
constexpr const char* kDragFailed = "An error occurred in drag and drop.";
// Offered beside CF_HDROP in StartFileDrag, for drop targets that read a list of URIs and not a
// list of file names.
constexpr const char* kUriListFormat = "text/uri-list";

// Hands a non-zero engine status to the reporting service, if one is installed, and returns the
// service's answer. Zero, or any status without a service, comes back unchanged.
int Report(int status) {
  return status && Services().report_status ? Services().report_status(status) : status;
}

// Compares only the last strlen(tail) bytes: for "show.tvp" and "TVP" that is the text from offset
// 5. A string shorter than the tail never matches, which also keeps the offset from going below
// zero.
bool EndsWithNoCase(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, tail, n) == 0;
}

// The buffer starts zeroed, so a null source, or one that writes nothing, gives an empty name.
std::string SourceName(CVNTSrcModule* source) {
  char name[260] = {};
  if (source) source->GetName(name, int(sizeof(name)));
  return name;
}
}  // namespace

// ---- the source list

int CFileListBox::RowOf(const void* item) const {
  // Compares addresses only and never looks into an item, so it may be asked about an item that no
  // longer exists. Gives -1 when no row holds the address.
  for (int i = 0; i < GetCount(); ++i)
    if (reinterpret_cast<const void*>(GetItemData(i)) == item) return i;
  return -1;
}

CFileListBox::~CFileListBox() {
  // registered_ keeps the handle that was registered, because m_hWnd may already be cleared when
  // the destructor runs.
  if (registered_) RevokeDragDrop(registered_);
  for (auto& [item, picture] : cache_) DeleteObject(picture);
  if (ground_) DeleteObject(ground_);
}

// May be called again at any time: nothing happens while the same window is registered, and a new
// window handle moves the drop registration over. A failed registration leaves registered_ null,
// so the next call tries again.
void CFileListBox::SetUp() {
  if (!m_hWnd || registered_ == m_hWnd) return;
  if (registered_) RevokeDragDrop(registered_);
  registered_ = RegisterDragDrop(m_hWnd, &dropTarget) ? m_hWnd : nullptr;
  fonts_.MakeAt(8, 8);
  ResetCache();
}

// The pointer belongs to the item's own name string and is good only while that item lives and
// keeps its name. Null means no such row or a row without an item.
const char* CFileListBox::GetItemPath(int row) const {
  if (row < 0 || row >= GetCount()) return nullptr;
  tv3app::CSrcDocModule* item = Item(row);
  return item ? item->row.name.c_str() : nullptr;
}

int CFileListBox::RowAt(POINT client) const {
  RECT rc;
  GetClientRect(&rc);
  if (!PtInRect(&rc, client)) return -1;
  // LB_ITEMFROMPOINT answers with the nearest row in the low word even for a miss, and marks the
  // miss in the high word. Both halves are needed, or a point off the rows would be taken for a
  // row.
  const LRESULT hit =
      SendMessage(LB_ITEMFROMPOINT, 0, MAKELPARAM(unsigned(client.x), unsigned(client.y)));
  return HIWORD(uintptr_t(hit)) == 0 ? int(LOWORD(uintptr_t(hit))) : -1;
}

// Drops the pictures and the list of their order together, since DrawItem relies on both holding
// the same items. It then notes the size and enabled state the next pictures are made for, and
// WindowProc compares against these to see whether the pictures still fit.
void CFileListBox::ResetCache() {
  for (auto& [item, picture] : cache_) DeleteObject(picture);
  cache_.clear();
  drawn_.clear();
  if (!m_hWnd) return;
  RECT rc;
  GetClientRect(&rc);
  cacheWidth_ = int(rc.right - rc.left);
  cacheHeight_ = int(rc.bottom - rc.top);
  cacheEnabled_ = IsWindowEnabled();
}

void CFileListBox::MeasureItem(MEASUREITEMSTRUCT* mis) {
  mis->itemHeight = kListRowHeight;
}

// Draws one row in its unselected look into a new bitmap, which the caller owns; DrawItem keeps it
// in cache_. The ground must stay pure white, because DrawItem uses white as the transparent
// colour.
HBITMAP CFileListBox::Render(tv3app::CSrcDocModule* item) {
  const int width = std::max(1, cacheWidth_ - 2);
  HDC screen = GetDC(m_hWnd);
  HDC hdc = CreateCompatibleDC(screen);
  // Made from the screen's device context: a fresh memory context holds a monochrome bitmap, and a
  // bitmap compatible with that would lose its colours.
  HBITMAP picture = CreateCompatibleBitmap(screen, width, kListRowHeight);
  ReleaseDC(m_hWnd, screen);
  HGDIOBJ old_bitmap = SelectObject(hdc, picture);
  const RECT all{0, 0, width, kListRowHeight};
  FillSolidRect(hdc, all, RGB(255, 255, 255));
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, RGB(0, 0, 0));
  const int icon = list_look::kIconSize;
  // Half of what is left of the row after one bold and two normal lines. With a row of 60, a bold
  // height of 16 and a normal height of 14 it is (60 - 16 - 28) / 2 = 8. Fonts too tall for the
  // row give 0 and not a negative offset.
  const int margin =
      std::max(0, (kListRowHeight - fonts_.bold_height - 2 * fonts_.normal_height) / 2);
  HGDIOBJ old_font = SelectObject(hdc, fonts_.normal);
  RECT details{icon + 12, fonts_.bold_height + margin, width, kListRowHeight};
  DrawText(hdc, item->row.length + "\n" + item->row.format, &details,
           DT_WORD_ELLIPSIS | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  SelectObject(hdc, fonts_.bold);
  RECT path{icon + 10, 4, width - 4, kListRowHeight};
  DrawText(hdc, item->row.name, &path, DT_PATH_ELLIPSIS | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(hdc, old_font);
  // No desktop shell gives file icons here: the parent's icon, else an empty box.
  const int top = std::max(0, (kListRowHeight - icon) / 2);
  // Asks the parent for an icon by passing the address of a local variable. SendMessage returns
  // only after the parent has handled the notice, so the variable is still there when
  // CMainSrc::OnNotify writes to it.
  CtrlNotify ask;
  HICON given = nullptr;
  ask.hdr.hwndFrom = m_hWnd;
  ask.hdr.idFrom = UINT_PTR(GetDlgCtrlID());
  ask.hdr.code = kNotifyIcon;
  ask.value = reinterpret_cast<intptr_t>(&given);
  if (CWnd* parent = GetParent())
    parent->SendMessage(WM_NOTIFY, ask.hdr.idFrom, reinterpret_cast<LPARAM>(&ask));
  if (given) {
    DrawIcon(hdc, 0, top, given);
    // The icon was handed over with the answer, so it is destroyed here after its one use. A
    // parent must therefore give a fresh icon each time and not a shared one.
    DestroyIcon(given);
  } else {
    const COLORREF shadow = SUIGetSysColor(COLOR_BTNSHADOW, 4);
    Draw3dRect(hdc, RECT{0, top, icon, top + icon}, shadow, shadow);
  }
  const COLORREF shadow = SUIGetSysColor(COLOR_BTNSHADOW, 4);
  Draw3dRect(hdc, all, shadow, shadow);
  // The bitmap has to leave this device context before it is returned, since a bitmap can be
  // selected into only one context at a time and DrawItem selects it into its own.
  SelectObject(hdc, old_bitmap);
  DeleteDC(hdc);
  return picture;
}

// Paints a row from its cached picture and renders the picture on first need. Selection and focus
// are drawn outside the picture, so a change of selection does not call for a new one.
void CFileListBox::DrawItem(DRAWITEMSTRUCT* dis) {
  auto* item = reinterpret_cast<tv3app::CSrcDocModule*>(dis->itemData);
  if (!item) return;
  fonts_.MakeAt(8, 8);
  auto found = cache_.find(item);
  if (found == cache_.end()) {
    // An item joins drawn_ when its picture is rendered, not when it is painted again, so places
    // are given up in the order of rendering. The bitmap, the map entry and the queue entry have
    // to go together.
    if (cache_.size() >= kCachedRows && !drawn_.empty()) {
      // The picture drawn longest ago gives its place.
      DeleteObject(cache_[drawn_.front()]);
      cache_.erase(drawn_.front());
      drawn_.pop_front();
    }
    found = cache_.emplace(item, Render(item)).first;
    drawn_.push_back(item);
  }
  const RECT row = dis->rcItem;
  const bool selected = dis->itemState & ODS_SELECTED;
  FillSolidRect(dis->hDC, row, selected ? list_look::kSelectedFill : RGB(255, 255, 255));
  // The picture's white ground lets the row's fill through.
  HDC mem = CreateCompatibleDC(dis->hDC);
  HGDIOBJ old = SelectObject(mem, found->second);
  BITMAP bm;
  GetObject(found->second, int(sizeof(bm)), &bm);
  // Only pixels of exactly RGB(255, 255, 255) are skipped. On a selected row they show the fill
  // painted just before, while text, icon and frame are copied over it.
  TransparentBlt(dis->hDC, row.left, row.top, bm.bmWidth, bm.bmHeight, mem, 0, 0, bm.bmWidth,
                 bm.bmHeight, RGB(255, 255, 255));
  SelectObject(mem, old);
  DeleteDC(mem);
  list_look::SelectionFrames(dis->hDC, row, dis->itemState, GetFocus() == m_hWnd, 3);
}

BOOL CFileListBox::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // The brush is made through ground_ and stays with the list, whose destructor deletes it; the
  // window system only borrows it for painting.
  if (msg == WM_CTLCOLORLISTBOX) {
    *result = list_look::GroundBrush(&ground_);
    return TRUE;
  }
  return CListBox::OnChildNotify(msg, wParam, lParam, result);
}

LRESULT CFileListBox::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
      const LRESULT row = CListBox::WindowProc(msg, wParam, lParam);
      // A negative result means that the row was not added, so there is nothing to size or select.
      // The first row of an empty list is selected at once, so a caller adding rows must set its
      // own selection afterwards.
      if (row >= 0) {
        SendMessage(LB_SETITEMHEIGHT, WPARAM(row), kListRowHeight);
        if (GetCount() == 1) SetCurSel(0);
      }
      return row;
    }
    case LB_DELETESTRING:
    case LB_RESETCONTENT: {
      // Every removal throws the row pictures away.
      const LRESULT r = CListBox::WindowProc(msg, wParam, lParam);
      // Pictures are found by the item's address. If an item goes and a new one is later made at
      // the same address, an old picture left here would be shown for it.
      ResetCache();
      return r;
    }
    case WM_SIZE:
    case WM_ENABLE: {
      const LRESULT r = CListBox::WindowProc(msg, wParam, lParam);
      RECT rc;
      GetClientRect(&rc);
      // These messages also arrive when nothing has changed, and pictures are costly to draw
      // again, so they are dropped only when the width, height or enabled state differs from what
      // ResetCache noted.
      if (int(rc.right - rc.left) != cacheWidth_ || int(rc.bottom - rc.top) != cacheHeight_ ||
          IsWindowEnabled() != cacheEnabled_)
        ResetCache();
      return r;
    }
    case WM_PAINT: {
      const LRESULT r = CListBox::WindowProc(msg, wParam, lParam);
      list_look::DrawEmptyText(m_hWnd, emptyText);
      return r;
    }
    case WM_LBUTTONDBLCLK: {
      const LRESULT r = CListBox::WindowProc(msg, wParam, lParam);
      list_look::PassDoubleClick(this, wParam, lParam);
      return r;
    }
    case WM_LBUTTONDOWN: {
      // The list handles the press first, so the pressed row is already selected when
      // StartFileDrag later asks for the current selection.
      const LRESULT r = CListBox::WindowProc(msg, wParam, lParam);
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (GetCount() > 0 && RowAt(p) >= 0) {
        dragStart_ = p;
        // With the capture the list goes on receiving moves after the pointer has left it, so a
        // quick pull out of the list still starts a drag.
        SetCapture(m_hWnd);
      }
      return r;
    }
    case WM_MOUSEMOVE: {
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // A dragStart_.x of -1 means that no press is waiting to become a drag; any other state here
      // comes from WM_LBUTTONDOWN on a row.
      if (dragStart_.x >= 0 && !(wParam & MK_LBUTTON)) {
        // The button went up where the list did not hear it.
        dragStart_ = POINT{-1, -1};
        if (GetCapture() == m_hWnd) ReleaseCapture();
      }
      // Going further than kDragSlop along one axis is enough; a smaller shake of the hand stays a
      // plain click.
      if (dragStart_.x >= 0 && (wParam & MK_LBUTTON) &&
          (std::abs(p.x - dragStart_.x) > kDragSlop || std::abs(p.y - dragStart_.y) > kDragSlop)) {
        // The press is cleared and the capture let go before the drag begins, because DoDragDrop
        // runs its own message loop. A start point left in place could let a move inside that loop
        // begin a second drag.
        dragStart_ = POINT{-1, -1};
        if (GetCapture() == m_hWnd) ReleaseCapture();
        StartFileDrag();
        return 0;
      }
      return CListBox::WindowProc(msg, wParam, lParam);
    }
    case WM_LBUTTONUP:
      dragStart_ = POINT{-1, -1};
      if (GetCapture() == m_hWnd) ReleaseCapture();
      return CListBox::WindowProc(msg, wParam, lParam);
    default:
      return CListBox::WindowProc(msg, wParam, lParam);
  }
}

namespace {
// The drag of a row's file ends as the buttons are let go, or with Esc.
class CFileDropSource : public DropSource {
 public:
  HRESULT QueryContinueDrag(BOOL escape, DWORD keys) override {
    // Esc is looked at first, so it cancels even if the buttons are released in the same step.
    // While either button is down the drag goes on.
    if (escape) return DRAGDROP_S_CANCEL;
    if (!(keys & (MK_LBUTTON | MK_RBUTTON))) return DRAGDROP_S_DROP;
    return S_OK;
  }
};
}  // namespace

// Offers the selected row's file to drop targets, this list included. DoDragDrop returns only when
// the drag has ended, so `dragging` is true for exactly that time and tells CFileDropTarget that
// the drop comes from this list.
void CFileListBox::StartFileDrag() {
  const int sel = GetCurSel();
  const char* path = GetItemPath(sel);
  if (!dragEnabled || !path || !*path) return;
  // Noted before the drag begins, since OnDropEx reads it while DoDragDrop is still running.
  dragIndex = sel;
  DataObject data;
  data.Set(CF_HDROP, FileListBytes({path}));
  data.Set(RegisterClipboardFormat(kUriListFormat), UriListOfPaths({path}));
  CFileDropSource source;
  DWORD effect = DROPEFFECT_NONE;
  dragging = true;
  // Move is for the list's own drop (the row moves); other programs are offered copy and link.
  const HRESULT r =
      DoDragDrop(data, &source, DROPEFFECT_COPY | DROPEFFECT_LINK | DROPEFFECT_MOVE, &effect);
  dragging = false;
  // A drop, a cancelled drag and S_OK are ordinary ends; every other result is shown to the user.
  if (r != DRAGDROP_S_DROP && r != DRAGDROP_S_CANCEL && r != S_OK)
    tv3app::Messages().ShowMessage(kDragFailed, MB_OK | MB_ICONEXCLAMATION, m_hWnd);
}

// Sorts the dropped paths by length: those of kMaxSourcePath bytes or more go to `refused`, the
// others to `paths`, each in drop order. The handle is only read here; OnDropFiles frees it.
CFileListBox::Dropped CFileListBox::ReadDrop(HDROP drop) {
  Dropped d;
  // The index 0xFFFFFFFF asks for the number of files and not for a name.
  const UINT n = DragQueryFile(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < n; ++i) {
    // One byte more than a field holds, so that a longer path is seen and refused.
    std::string p(4096, '\0');
    // DragQueryFile returns the length it copied without the closing zero, so a path of 25 bytes
    // shrinks the 4096-byte buffer to 25. A file that cannot be read gives 0 and is skipped below
    // as empty.
    p.resize(DragQueryFile(drop, i, p.data(), UINT(p.size())));
    // Paths are taken as they stand: ':' and '\' are ordinary characters of a file name here.
    if (p.empty()) continue;
    (p.size() >= kMaxSourcePath ? d.refused : d.paths).push_back(p);
  }
  return d;
}

// Takes over the drop handle. The parent reads it while SendMessage runs, and DragFinish then
// frees it, so the parent must not keep the handle for later.
void CFileListBox::OnDropFiles(HDROP drop) {
  CtrlNotify n;
  n.hdr.hwndFrom = m_hWnd;
  n.hdr.idFrom = UINT_PTR(GetDlgCtrlID());
  n.hdr.code = kNotifyDropped;
  n.value = reinterpret_cast<intptr_t>(drop);
  if (CWnd* parent = GetParent())
    parent->SendMessage(WM_NOTIFY, n.hdr.idFrom, reinterpret_cast<LPARAM>(&n));
  DragFinish(drop);
}

void CFileListBox::DropPaths(const std::vector<std::string>& paths) {
  // Packs the paths into a drop handle so that they take the same way as a system file drop.
  // OnDropFiles frees the handle.
  OnDropFiles(CreateDropHandle(paths, POINT{0, 0}));
}

// Scrolls one line when the pointer is near the top or bottom edge and there are rows to reach on
// that side. Returns whether it scrolled.
bool CFileListBox::DragScroll(POINT client) {
  RECT rc;
  GetClientRect(&rc);
  // The number of whole rows that fit, at least one: a height of 300 with rows of 60 gives 5, so a
  // list of 5 rows or fewer never scrolls.
  const int visible = std::max(1, int(rc.bottom - rc.top) / kListRowHeight);
  if (GetCount() <= visible) return false;  // nothing to scroll to
  UINT code;
  if (client.y < rc.top + kScrollZone && GetTopIndex() > 0)
    code = SB_LINEUP;
  else if (client.y > rc.bottom - kScrollZone && GetTopIndex() + visible < GetCount())
    code = SB_LINEDOWN;
  else
    return false;
  // Unsigned difference: the tick count wraps around.
  const DWORD now = GetTickCount();
  // Zero stands for no scroll so far, so the first one is not held back. From 0xFFFFFFF0 to 0x10
  // the difference is 0x20, or 32 ms, in spite of the wrap.
  if (lastScroll_ && now - lastScroll_ < kScrollPauseMs) return false;
  lastScroll_ = now;
  SendMessage(WM_VSCROLL, code, 0);
  SendMessage(WM_VSCROLL, SB_ENDSCROLL, 0);
  // Paints at once, so the user sees the new rows while the drag is still going on.
  UpdateWindow();
  return true;
}

// A drag of the list's own row always answers with a move and scrolls the list on the way.
// Anything from elsewhere is taken as a copy, and only if it carries files.
DWORD CFileDropTarget::OnDragOver(HWND, const DataObject& data, DWORD, POINT pt) {
  if (list_->dragging) {
    POINT client = pt;
    list_->ScreenToClient(&client);
    list_->DragScroll(client);
    return DROPEFFECT_MOVE;
  }
  return data.Has(CF_HDROP) ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

DWORD CFileDropTarget::OnDrop(HWND hwnd, const DataObject& data, DWORD effect, POINT pt) {
  // Move is left out of the allowed effects. An outside drop that offers only a move gives 2 & (1
  // | 4) = 0 and is turned down in OnDropEx, so no source is told that it may delete its file.
  return OnDropEx(hwnd, data, effect, DROPEFFECT_COPY | DROPEFFECT_LINK, pt);
}

DWORD CFileDropTarget::OnDropEx(HWND, const DataObject& data, DWORD effect, DWORD allowed,
                                POINT pt) {
  // The list's own row is moved whatever effects were offered, and its file data is not read, or
  // the same file would be added a second time. The point comes in screen coordinates.
  if (list_->dragging) {
    POINT client = pt;
    list_->ScreenToClient(&client);
    list_->dropIndex = list_->RowAt(client);
    list_->MoveDragged(list_->dragIndex, list_->dropIndex);
    return DROPEFFECT_MOVE;
  }
  // Only effects that both sides accept are left; with none, or without a file list, the drop is
  // refused before anything is added.
  const DWORD answer = effect & allowed;
  const std::string* files = data.Get(CF_HDROP);
  if (answer == DROPEFFECT_NONE || !files) return DROPEFFECT_NONE;
  list_->DropPaths(FileListPaths(*files));
  return answer;
}

// A dropIndex of -1, from a point off the rows, means the end: with 4 rows, dragging row 1 there
// moves it to row 3. Dropping a row on itself does nothing.
void CFileListBox::MoveDragged(int drag, int drop) {
  const int count = GetCount();
  if (drag < 0 || drag >= count || drag == drop) return;
  // Onto a row: the dragged row takes its place; below the rows: it goes to the end.
  MoveRow(drag, drop < 0 || drop >= count ? count - 1 : drop);
}

// `to` is the row's final place, counted after it has been taken out: with A B C D, moving 0 to 2
// gives B C A D. Only the list changes here; the parent brings the engine and the document into
// line on kNotifyReordered.
bool CFileListBox::MoveRow(int from, int to) {
  const int count = GetCount();
  if (from < 0 || to < 0 || from >= count || to >= count) return false;
  if (from == to) return true;
  // Text and item address are saved first, because deleting the row loses both.
  const std::string text = GetText(from);
  const uintptr_t data = GetItemData(from);
  DeleteString(from);
  InsertString(to, text.c_str());
  SetItemData(to, data);
  SetCurSel(to);
  CtrlNotify n;
  n.hdr.hwndFrom = m_hWnd;
  n.hdr.idFrom = UINT_PTR(GetDlgCtrlID());
  n.hdr.code = kNotifyReordered;
  if (CWnd* parent = GetParent())
    parent->SendMessage(WM_NOTIFY, n.hdr.idFrom, reinterpret_cast<LPARAM>(&n));
  return true;
}

// ---- the page

CMainSrc::CMainSrc(const PageContext& context, CWnd* parent)
    : CMainDialog(0, parent), ctx_(context) {
  template_.style = WS_CHILD | WS_VISIBLE | DS_CONTROL | WS_CLIPCHILDREN;
  template_.cx = 420;
  template_.cy = 280;
  // Buttons that act on a selected source start disabled, and UpdateButtons enables them once a
  // row is selected. The properties control is not among these items; OnInitDialog creates it.
  template_.items = {
      {WC_STATIC, kSourceWord, int(IDC_HEADER), SS_LEFT | SS_NOTIFY, 0, 0, 0, 420, 14},
      {WC_BUTTON, "Add", int(IDC_ADD), BS_PUSHBUTTON | WS_TABSTOP, 0, 8, 20, 50, 14},
      {WC_BUTTON, "Remove", int(IDC_REMOVE), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 62, 20,
       50, 14},
      {WC_BUTTON, "Remove all", int(IDC_REMOVE_ALL), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0,
       116, 20, 50, 14},
      {WC_BUTTON, "Advanced...", int(IDC_ADVANCED), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0,
       170, 20, 56, 14},
      {WC_BUTTON, "Up", int(IDC_UP), BS_PUSHBUTTON | WS_DISABLED, 0, 232, 20, 24, 14},
      {WC_BUTTON, "Down", int(IDC_DOWN), BS_PUSHBUTTON | WS_DISABLED, 0, 260, 20, 28, 14},
      {WC_BUTTON, "Stitch", int(IDC_STITCH), BS_AUTOCHECKBOX | WS_TABSTOP, 0, 296, 20, 50, 14},
      {WC_STATIC, "Total time", int(IDC_TOTAL_LABEL), SS_LEFT | WS_DISABLED, 0, 350, 20, 40, 10},
      {WC_STATIC, "", int(IDC_TOTAL), SS_LEFT, 0, 350, 30, 60, 10, false},
      {WC_LISTBOX, "", int(IDC_LIST), kRowListStyle | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 8, 40,
       200, 232},
      {WC_EDIT, "", int(IDC_HELP_BOX), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 214, 220, 198,
       52},
  };
}

BOOL CMainSrc::CreatePage(CWnd* parent) {
  return CreateIndirect(&template_, parent);
}

// Sets up the parts in the order they need each other: the list gets its window before SetUp, and
// the splitter comes last since it is given all three panes. If any part fails, the dialog ends
// with -1.
BOOL CMainSrc::OnInitDialog() {
  CMainDialog::OnInitDialog();
  if (!list.SubclassDlgItem(IDC_LIST, this)) {
    EndDialog(-1);
    return FALSE;
  }
  list.SetUp();
  list.emptyText = "No source is loaded. Use the Add button to add one.";
  // Only a starting size; the splitter's layout in OnResize gives the control its real place.
  RECT r{0, 0, 10, 10};
  if (!properties.Create(WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_BORDER | WS_TABSTOP, r, this,
                         IDC_PROPERTIES)) {
    EndDialog(-1);
    return FALSE;
  }
  properties.emptyText = "No parameters.";
  if (!helpBox.SubclassDlgItem(IDC_HELP_BOX, this) ||
      !split.Create(this, &list, &properties, &helpBox, ctx_.frame ? ctx_.frame->Setup() : nullptr,
                    0)) {
    EndDialog(-1);
    return FALSE;
  }
  if (ctx_.jm) CheckDlgButton(IDC_STITCH, ctx_.jm->GetStitchSources() ? BST_CHECKED : 0);
  // Starts on the first source if the document already has some, else with no selection.
  RebuildList(ctx_.doc && !ctx_.doc->Sources().empty() ? 0 : -1);
  UpdateLength();
  return TRUE;
}

// Fits the page to the given size from the top down: header, button row, total time, panes. An
// open settings page is sized as well, since it covers the area of the panes.
void CMainSrc::OnResize(int cx, int cy) {
  if (!m_hWnd) return;
  MoveWindow(0, 0, cx, cy, TRUE);
  if (CWnd* h = GetDlgItem(IDC_HEADER)) h->MoveWindow(0, 0, cx, 22, TRUE);
  list_page::FitRowToTexts(this, {IDC_ADD, IDC_REMOVE, IDC_REMOVE_ALL, IDC_ADVANCED, IDC_UP,
                                  IDC_DOWN, IDC_STITCH, IDC_TOTAL_LABEL});
  // The stitched length under its label.
  if (CWnd* label = GetDlgItem(IDC_TOTAL_LABEL); label && GetDlgItem(IDC_TOTAL)) {
    RECT l, t;
    label->GetWindowRect(&l);
    GetDlgItem(IDC_TOTAL)->GetWindowRect(&t);
    // GetWindowRect gives screen coordinates while MoveWindow wants them relative to the page, so
    // both rectangles are converted first.
    ScreenToClient(&l);
    ScreenToClient(&t);
    // The field runs to 4 pixels from the right edge but is never narrower than 60: with cx 700
    // and left 560 it is 136 wide, with cx 600 it would be 36 and becomes 60.
    GetDlgItem(IDC_TOTAL)->MoveWindow(int(l.left), int(t.top), std::max(60, cx - int(l.left) - 4),
                                      int(t.bottom - t.top), TRUE);
  }
  split.Layout(cx, cy, list_page::kPanesTop);
  if (settings_ && settings_->m_hWnd) {
    const RECT area = list_page::SettingsArea(this, IDC_HEADER);
    settings_->MoveWindow(area.left, area.top, area.right - area.left, area.bottom - area.top,
                          TRUE);
    settings_->OnResize(area.right - area.left, area.bottom - area.top);
  }
}

std::string CMainSrc::HeaderText() const {
  return GetDlgItemText(IDC_HEADER);
}

// Reads the row count from the list, so call it after rows were added or removed. Of 3 rows, row 0
// has only Down, row 2 only Up and row 1 both; -1 disables all of these buttons.
void CMainSrc::UpdateButtons(int select) {
  const int count = list.GetCount();
  list_page::EnableButtons(this, {IDC_UP}, select > 0);
  list_page::EnableButtons(this, {IDC_DOWN}, select >= 0 && select < count - 1);
  list_page::EnableButtons(this, {IDC_ADVANCED, IDC_REMOVE, IDC_REMOVE_ALL}, select >= 0);
}

void CMainSrc::UpdateLength() {
  if (!ctx_.doc) return;
  const int64_t ticks = ctx_.doc->GetJobLength();
  // 27000 ticks make a millisecond. 100,575,000,000 ticks are 3,725,000 ms and show as 1:02:05; a
  // negative length becomes the largest unsigned value, which stands for unknown and shows dashes.
  const unsigned ms = ticks < 0 ? unsigned(-1) : unsigned(ticks / 27000);
  char text[32];
  if (ms == unsigned(-1))
    snprintf(text, sizeof(text), "--:--:--");
  else
    snprintf(text, sizeof(text), "%d:%02d:%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
  SetDlgItemText(IDC_TOTAL, text);
}

// Brings the rows into line with the document: rows without an item go, and missing items are
// added at the end. Rows that stay keep their order, so a reordering must already have been made
// in the list. During a sort it does nothing; SortSources calls it once at the end.
void CMainSrc::RebuildList(int select) {
  if (sorting_ || !ctx_.doc) return;
  // Rows whose item the document no longer holds go (the item is gone: only its address is
  // compared); the properties of a source that went are let go.
  for (int row = list.GetCount() - 1; row >= 0; --row) {
    const void* data = reinterpret_cast<const void*>(list.GetItemData(row));
    const auto& sources = ctx_.doc->Sources();
    if (std::any_of(sources.begin(), sources.end(),
                    [&](const tv3app::CSrcDocModule& s) { return &s == data; }))
      continue;
    list.DeleteString(row);
    if (row == shown_) {
      properties.Clear();
      shown_ = -1;
    } else if (row < shown_) {
      --shown_;
    }
    // Keeps the selection on the same source: with A B C and C selected, losing B turns 2 into 1.
    // If the selected row itself goes, the number stays and so means the row that follows.
    if (row < select) --select;
  }
  if (!ctx_.doc->Sources().empty()) {
    for (const tv3app::CSrcDocModule& s : ctx_.doc->Sources()) {
      // RowOf keeps an item from being listed twice, so the function can be called after any
      // change.
      if (list.RowOf(&s) >= 0) continue;
      const int row = list.AddString(s.row.name.c_str());
      list.SetItemData(row, reinterpret_cast<uintptr_t>(&s));
    }
    select = std::max(select, 0);
  } else {
    list.ResetContent();
    select = -1;
  }
  if (select >= list.GetCount()) select = list.GetCount() - 1;
  list.SetCurSel(select);
  UpdateButtons(select);
  // The box is loaded from the engine just before OnStitch, which writes the box back to the
  // engine. In the other order an outdated box would overwrite the job's setting.
  if (ctx_.jm) CheckDlgButton(IDC_STITCH, ctx_.jm->GetStitchSources() ? BST_CHECKED : 0);
  OnStitch();
  helpBox.SetText(kDescriptionHeading);
  OnSelChange();
}

// Puts the selected source on show: header, buttons, properties and the other views. shown_ is a
// row number, so code that moves or removes rows must correct it or set it to -1 before coming
// here.
void CMainSrc::OnSelChange() {
  const int sel = list.GetCurSel();
  if (sorting_ || sel < 0) return;
  if (sel != shown_ && shown_ >= 0 && shown_ < list.GetCount()) {
    // The source on show may refuse to be left while its settings do not fit.
    if (tv3app::CSrcDocModule* shown = list.Item(shown_); shown && shown->source) {
      int value = 0;
      if (int status = shown->source->ValidateSettings(&value)) {
        Report(status);
        // The selection goes back to the row whose settings were refused, and nothing else on the
        // page changes.
        list.SetCurSel(shown_);
        return;
      }
    }
  }
  tv3app::CSrcDocModule* item = list.Item(sel);
  shown_ = sel;
  helpBox.SetText(kDescriptionHeading);
  SetDlgItemText(IDC_HEADER, item ? std::string(kSourceWord) + " - " + item->row.name
                                  : std::string(kSourceWord));
  UpdateButtons(sel);
  // Under a settings page the list side's properties stay cleared.
  if (ListSideShown()) ShowProperties(false);
  // Passing no sender lets the update reach this page too, where it would rebuild the list and
  // come back here. notifying_ makes OnDocumentUpdate ignore it and so ends the circle.
  if (ctx_.doc && !notifying_) {
    notifying_ = true;
    ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_SOURCES_CHANGED,
                             reinterpret_cast<void*>(intptr_t(sel)));
    notifying_ = false;
  }
}

// Without a selected row or its source nothing is loaded and the control keeps what it shows, so
// callers that need it empty clear it themselves.
void CMainSrc::ShowProperties(bool force) {
  const int sel = list.GetCurSel();
  tv3app::CSrcDocModule* item = sel >= 0 ? list.Item(sel) : nullptr;
  if (item && item->source)
    properties.Load(item->source, ctx_.all_properties ? -1 : 1, nullptr, force ? TRUE : FALSE);
}

// Removes the source from the list, the properties, the document and the engine, in that order, so
// that neither a row nor the properties refer to something already gone.
void CMainSrc::RemoveSelected() {
  const int sel = list.GetCurSel();
  tv3app::CSrcDocModule* item = sel >= 0 ? list.Item(sel) : nullptr;
  if (!item || !item->source || !ctx_.doc || !ctx_.jm) return;
  // Copied out of the item first, since the item belongs to the document and must not be used once
  // the document has removed it.
  CVNTSrcModule* source = item->source;
  list.DeleteString(sel);
  properties.Clear();
  shown_ = -1;
  ctx_.doc->RemoveSource(source);
  Report(ctx_.jm->RemoveSource(source));
  shown_ = -1;
  const int count = list.GetCount();
  list.SetCurSel(list_page::RowAfterRemoval(sel, count));
  if (count == 0) helpBox.SetText(kDescriptionHeading);
  SetDlgItemText(IDC_HEADER, kSourceWord);
  UpdateButtons(list.GetCurSel());
  UpdateLength();
  ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_SOURCE_ADDED, nullptr);
  // With shown_ at -1 the settings check is skipped, so the next source is shown without asking
  // the removed one.
  if (!sorting_) OnSelChange();
}

// Moves the selected source to new_index in the engine, the document and the list. The engine
// comes first because it may refuse, and then the other two are still untouched and all three
// orders agree. An index outside the list gives false without a message.
bool CMainSrc::MoveSelected(int new_index) {
  const int sel = list.GetCurSel();
  tv3app::CSrcDocModule* item = sel >= 0 ? list.Item(sel) : nullptr;
  if (!item || !ctx_.jm || new_index < 0 || new_index >= list.GetCount()) return false;
  if (int status = ctx_.jm->MoveSource(item->source, new_index)) {
    Report(status);
    tv3app::Messages().ShowMessage(kCannotReorder, MB_OK | MB_ICONEXCLAMATION, m_hWnd);
    return false;
  }
  ctx_.doc->MoveSource(item->source, new_index);
  const std::string text = list.GetText(sel);
  list.DeleteString(sel);
  list.InsertString(new_index, text.c_str());
  list.SetItemData(new_index, reinterpret_cast<uintptr_t>(item));
  list.SetCurSel(new_index);
  if (!sorting_) {
    // shown_ follows the row before the views are told: the update can lead back to OnSelChange,
    // which would otherwise check the settings of whichever source now stands in the old row.
    shown_ = new_index;
    UpdateButtons(new_index);
    ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_SOURCES_CHANGED, reinterpret_cast<void*>(-1));
  }
  return true;
}

// `order` is 0 for name, 1 for modification time with the oldest first, and 2 for random. The
// selected source is remembered by address, since its row number changes.
void CMainSrc::SortSources(int order) {
  const int count = list.GetCount();
  if (count < 2) return;
  const int sel = list.GetCurSel();
  const void* remembered = sel >= 0 ? list.Item(sel) : nullptr;
  // While this is set, RebuildList and OnSelChange return at once and MoveSelected tells no views,
  // so the many small moves cause no reloads between them.
  sorting_ = true;
  srand(unsigned(time(nullptr)));
  std::vector<std::pair<const void*, int>> keys;
  // Each item gets one random number for the whole sort. Drawing a new one at each comparison
  // would give contradictory answers, and the passes might not come to an end.
  if (order == 2)
    for (int i = 0; i < count; ++i) keys.emplace_back(list.Item(i), rand());
  auto key_of = [&](const void* item) {
    for (auto& k : keys)
      if (k.first == item) return k.second;
    return 0;
  };
  auto after = [&](tv3app::CSrcDocModule* a, tv3app::CSrcDocModule* b) {
    if (order == 0) {
      // Compared over the length of the second name: a name that begins with the whole of
      // its successor counts as equal and the pair stays.
      const std::string na = SourceName(a->source), nb = SourceName(b->source);
      return strncasecmp(na.c_str(), nb.c_str(), nb.size()) > 0;
    }
    if (order == 1) return a->modified_time > b->modified_time;
    return key_of(a) > key_of(b);
  };
  // An exchange sort whose every exchange is one engine move. A refused move ends the sort,
  // so that a pass cannot repeat without end.
  bool exchanged = true, refused = false;
  // Each pass carries larger items down: C A B becomes A C B, then A B C, and a second pass
  // without an exchange ends the loop. Equal items must not count as `after`, or they would change
  // places for ever.
  while (exchanged && !refused) {
    exchanged = false;
    for (int i = 0; i + 1 < list.GetCount() && !refused; ++i) {
      if (!after(list.Item(i), list.Item(i + 1))) continue;
      // MoveSelected works on the selection, so the row to be moved is selected first.
      list.SetCurSel(i);
      if (MoveSelected(i + 1))
        exchanged = true;
      else
        refused = true;
    }
  }
  // Cleared before RebuildList, which would otherwise return without doing anything.
  sorting_ = false;
  const int back = list.RowOf(remembered);
  shown_ = -1;
  RebuildList(back);
}

// Carries the check box over to the label, the total time and the engine. The box is the source
// here, so it must hold the right state before the call.
void CMainSrc::OnStitch() {
  const bool stitch = IsDlgButtonChecked(IDC_STITCH) == BST_CHECKED;
  if (CWnd* w = GetDlgItem(IDC_TOTAL_LABEL)) w->EnableWindow(stitch);
  if (CWnd* w = GetDlgItem(IDC_TOTAL)) w->ShowWindow(stitch ? SW_SHOW : SW_HIDE);
  if (ctx_.jm) ctx_.jm->SetStitchSources(stitch);
}

// Adds the files in drop order and goes on after a failure: good, bad, good adds two sources and
// returns one error. Paths that were too long come first in the errors.
std::vector<tv3app::SourceError> CMainSrc::AddDroppedFiles(const CFileListBox::Dropped& dropped) {
  std::vector<tv3app::SourceError> errors;
  for (const std::string& p : dropped.refused) errors.emplace_back(p, kPathTooLong);
  for (const std::string& path : dropped.paths) {
    if (EndsWithNoCase(path, "TVP")) {
      // A project replaces the job: the files after it in the drop are not added.
      if (ctx_.frame) ctx_.frame->OpenProject(path, TRUE);
      break;
    }
    if (!ctx_.jm || !ctx_.doc) break;
    CVNTSrcModule* source = nullptr;
    const int status = ctx_.jm->AddSourceFile(path.c_str(), &source, nullptr, 0);
    // A zero status without a source also counts as a failure.
    if (status || !source) {
      VNTErrorInfo info{};
      std::string text = kCannotRead;
      // The engine's message replaces the general text only if it can be fetched, is not marked as
      // having no text and is not empty.
      if (ctx_.jm->GetErrorInfo(status, &info) == 0 && !(info.flags & VNT_EI_NOTEXT) &&
          info.message[0])
        text = info.message;
      errors.emplace_back(path, text);
      continue;
    }
    if (ctx_.doc->AddSourceItem(source)) {
      // The first hint makes RebuildList add the new row, the second has the total time worked out
      // again.
      ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_SOURCES_CHANGED, nullptr);
      ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_SOURCE_ADDED, nullptr);
    }
  }
  // The message box depends on ctx_.confirm, but the errors are returned in either case for the
  // caller to use.
  if (!errors.empty() && ctx_.confirm) {
    std::string text;
    for (auto& [file, why] : errors) text += file + ": " + why + "\n";
    tv3app::Messages().ShowMessage(text, MB_OK | MB_ICONEXCLAMATION, m_hWnd);
  }
  return errors;
}

BOOL CMainSrc::OnCommand(WPARAM wParam, LPARAM lParam) {
  CatchUpWithEngine();
  const UINT id = UINT(wParam & 0xFFFF), code = UINT(wParam >> 16);
  switch (id) {
    case IDC_ADD: {
      const int before = list.GetCount();
      if (ctx_.frame) ctx_.frame->SendMessage(WM_COMMAND, tv3app::ID_ADD_SOURCE);
      // SendMessage returns after the frame has handled the command, so a larger count means that
      // something was added. After a cancelled add the selection stays where it was.
      if (list.GetCount() > before) list.SetCurSel(list.GetCount() - 1);
      OnSelChange();
      return TRUE;
    }
    case IDC_REMOVE:
      if (list_page::Confirm(ctx_, m_hWnd, kRemoveOne)) RemoveSelected();
      return TRUE;
    case IDC_REMOVE_ALL:
      if (list_page::Confirm(ctx_, m_hWnd, kRemoveAllQuestion))
        list_page::RemoveAll(list, [this] { RemoveSelected(); });
      return TRUE;
    case IDC_ADVANCED:
      OnAdvanced();
      return TRUE;
    case IDC_HEADER:
      if (code == STN_CLICKED && !ListSideShown()) {
        std::vector<std::string> names;
        for (int i = 0; i < list.GetCount(); ++i)
          names.push_back(list.Item(i) ? list.Item(i)->row.name : std::string());
        const int row = list_page::HeaderMenu(this, IDC_HEADER, names, list.GetCurSel());
        if (row >= 0) {
          list.SetCurSel(row);
          // OnSelChange may put the selection back if the shown source's settings are refused; the
          // posted command then opens whichever row is selected in the end.
          OnSelChange();
          PostMessage(WM_COMMAND, IDC_ADVANCED);
        }
      }
      return TRUE;
    case IDC_UP:
      if (list.GetCurSel() > 0) MoveSelected(list.GetCurSel() - 1);
      return TRUE;
    case IDC_DOWN:
      // On the last row this asks for an index equal to the row count, which MoveSelected turns
      // down.
      if (list.GetCurSel() >= 0) MoveSelected(list.GetCurSel() + 1);
      return TRUE;
    case IDC_STITCH:
      OnStitch();
      UpdateLength();
      return TRUE;
    case ID_SORT_NAME:
    case ID_SORT_DATE:
    case ID_SORT_RANDOM:
      // The distance from ID_SORT_NAME is the order that SortSources takes, so the three ids must
      // stay consecutive as name, date, random.
      SortSources(int(id - ID_SORT_NAME));
      return TRUE;
    case IDC_LIST:
      if (code == LBN_SELCHANGE) OnSelChange();
      // A double click opens the settings of the selected source, or adds a source when nothing is
      // selected.
      if (code == LBN_DBLCLK && list.GetCurSel() >= 0)
        OnAdvanced();
      else if (code == LBN_DBLCLK && ctx_.frame)
        ctx_.frame->SendMessage(WM_COMMAND, tv3app::ID_ADD_SOURCE);
      return TRUE;
    default:
      break;
  }
  return CMainDialog::OnCommand(wParam, lParam);
}

void CMainSrc::OnContextMenu(HWND hwnd, POINT pt) {
  // With a settings page open the list is hidden, so the header's menu of sources is opened
  // instead.
  if (!ListSideShown()) {
    SendMessage(WM_COMMAND, MAKEWPARAM(IDC_HEADER, STN_CLICKED), 0);
    return;
  }
  pt = list_page::ContextMenuPoint(this, list, hwnd, pt, [this](int row) {
    list.SetCurSel(row);
    OnSelChange();
  });
  // The entries take their state from the matching buttons, so the rules in UpdateButtons hold for
  // the menu as well. The entries also use the ids that OnCommand handles.
  auto state = [this](UINT button) { return list_page::ButtonMenuState(this, button); };
  const UINT sortable = list.GetCount() > 1 ? MF_ENABLED : MF_GRAYED;
  HWND child = list_page::HelpControlAt(this, pt);
  HMENU menu = CreatePopupMenu();
  AppendMenu(menu, MF_STRING, IDC_ADD, "Add");
  AppendMenu(menu, MF_STRING | state(IDC_REMOVE), IDC_REMOVE, "Remove");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING | state(IDC_UP), IDC_UP, "Move up");
  AppendMenu(menu, MF_STRING | state(IDC_DOWN), IDC_DOWN, "Move down");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING | sortable, ID_SORT_NAME, "Sort by name");
  AppendMenu(menu, MF_STRING | sortable, ID_SORT_DATE, "Sort by date");
  AppendMenu(menu, MF_STRING | sortable, ID_SORT_RANDOM, "Random order");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING | (child ? MF_ENABLED : MF_GRAYED), kContextHelp, "Help");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING | state(IDC_ADVANCED), IDC_ADVANCED, "Advanced...");
  list_page::TrackContextMenu(this, menu, pt, kContextHelp, child, SourcePageHelp());
}

void CMainSrc::CatchUpWithEngine() {
  // The first page is made with the frame, before the engine has loaded.
  if (!ctx_.jm && ctx_.doc) ctx_.jm = ctx_.doc->JobMgr();
}

BOOL CMainSrc::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  CatchUpWithEngine();
  auto* n = reinterpret_cast<CtrlNotify*>(lParam);
  if (n) {
    RECT rc;
    GetClientRect(&rc);
    // The splitter sees each notice first, and one it accepts goes no further.
    if (split.Notice(n->hdr, rc.right - rc.left, rc.bottom - rc.top, list_page::kPanesTop)) {
      *result = 0;
      return TRUE;
    }
  }
  if (n && n->hdr.idFrom == IDC_LIST) {
    if (n->hdr.code == CFileListBox::kNotifyIcon && n->value)
      *reinterpret_cast<HICON*>(n->value) = list_look::MakeRowIcon(list_look::RowIcon::Source);
    if (n->hdr.code == CFileListBox::kNotifyDropped) {
      dropErrors = AddDroppedFiles(CFileListBox::ReadDrop(reinterpret_cast<HDROP>(n->value)));
      if (ctx_.frame) ctx_.frame->ShowSourceErrors(dropErrors);
    }
    if (n->hdr.code == CFileListBox::kNotifyReordered && ctx_.jm && ctx_.doc) {
      // The list's order is taken as the right one and set row by row from the front. With B C A
      // in the list and A B C in the engine, the steps give B A C, then B C A. The document moves
      // only when the engine did, so those two stay alike.
      for (int i = 0; i < list.GetCount(); ++i) {
        tv3app::CSrcDocModule* item = list.Item(i);
        if (item && ctx_.jm->MoveSource(item->source, i) == 0)
          ctx_.doc->MoveSource(item->source, i);
      }
      shown_ = list.GetCurSel();
      UpdateButtons(shown_);
      ctx_.doc->UpdateAllViews(nullptr, tv3app::HINT_SOURCES_CHANGED, nullptr);
    }
    *result = 0;
    return TRUE;
  }
  if (n && n->hdr.idFrom == CBaseDialog::kTabId && n->hdr.code == 0) {
    // A tab of the open page: the page of that tab replaces it.
    tab_ = int(n->value);
    // Posted and not called directly, because OnAdvanced destroys the open page, and that page is
    // still in the middle of sending this notice.
    PostMessage(WM_COMMAND, IDC_ADVANCED);
    *result = 0;
    return TRUE;
  }
  if (n && n->hdr.idFrom == IDC_PROPERTIES) {
    list_page::PropertyNotice(
        properties, *reinterpret_cast<CTRLLIST_NOTIFY*>(lParam), [this] { ShowProperties(true); },
        [this](const char* help) {
          helpBox.SetText((std::string(kDescriptionHeading) + help).c_str());
        });
    *result = 0;
    return TRUE;
  }
  return CMainDialog::OnNotify(wParam, lParam, result);
}

// What `object` holds depends on the hint; for 4096 it is a row number carried in the pointer, not
// an address.
void CMainSrc::OnDocumentUpdate(int hint, void* object) {
  switch (hint) {
    case 4096: {  // a source to show
      const int row = int(reinterpret_cast<intptr_t>(object));
      if (row >= 0 && row < list.GetCount()) {
        list.SetCurSel(row);
        OnSelChange();
        if (!ListSideShown()) PostMessage(WM_COMMAND, IDC_ADVANCED);
      }
      break;
    }
    case tv3app::HINT_CLOSE_SETUP:
      if (settings_ && settings_->m_hWnd) settings_->SendMessage(WM_COMMAND, IDCANCEL);
      break;
    case VIEWHINT_PAGE_RETURN:
      PageReturned();
      break;
    case tv3app::HINT_HELP:
      ShowPageHelp(m_hWnd, SettingsHelpTopic(kSourceHelpTopic, SettingsPage() ? open_tab_ : -1));
      break;
    case tv3app::HINT_SOURCES_CHANGED:
      // Skipped while this page is the one sending the update from OnSelChange.
      if (!notifying_) RebuildList(list.GetCurSel());
      break;
    case tv3app::HINT_SOURCE_ADDED:
      UpdateLength();
      break;
    case tv3app::HINT_CLEARING:
      properties.Clear();
      helpBox.SetText(kDescriptionHeading);
      break;
    case tv3app::HINT_REBUILD_SOURCES:
      // The items go: a settings page over one of them closes first.
      if (settings_ && settings_->m_hWnd) settings_->SendMessage(WM_COMMAND, IDCANCEL);
      list.ResetContent();
      properties.Clear();
      shown_ = -1;
      // All rows are added anew, and although -1 is passed the first one is selected if the
      // document has sources.
      RebuildList(-1);
      break;
    default:
      break;
  }
}

// Opens the settings page of the selected source over the list side, replacing one that is already
// open. Returns false if there is no source or no page could be made.
bool CMainSrc::OnAdvanced() {
  const int sel = list.GetCurSel();
  tv3app::CSrcDocModule* item = sel >= 0 ? list.Item(sel) : nullptr;
  if (!item || !item->source) return false;
  SetDlgItemText(IDC_HEADER, std::string(kSourceWord) + " - " + item->row.name);
  properties.Clear();
  // The window is destroyed before the object that handles its messages is released.
  if (settings_ && settings_->m_hWnd) settings_->DestroyWindow();
  settings_.reset();
  // The tab wished for is matched against the streams the source has. MakeFilterTab gets the
  // address of the result and may change it, so `tab` is used afterwards and not tab_.
  int tab = FilterTabFor(tab_, item->source->HasStream(0) != 0, item->source->HasStream(1) != 0);
  FilterPageRequest request;
  request.ctx = &ctx_;
  request.source = item;
  request.page = this;
  settings_ = MakeFilterTab(request, &tab);
  // Without a filter page for the tab, the general setup page of the source is used.
  if (!settings_) {
    // Capture mode (a start-up flag) gives the multi-segment page.
    const uint32_t flags = ctx_.frame ? ctx_.frame->Flags() : 0;
    std::unique_ptr<CSetupSrc> setup = MakeSetupPage(flags, ctx_, item, this);
    if (!setup) {
      if (ListSideShown()) ShowProperties(true);
      return false;
    }
    setup->onClosed = [this] { PageReturned(); };
    settings_ = std::move(setup);
  }
  ShowSettingsPage(settings_.get(), ctx_, this, IDC_HEADER, tab);
  ShowListSide(false);
  open_tab_ = tab;
  SourceSettingsRecord() = {true, tab};
  return true;
}

// Both the page's onClosed and the view hint can lead here, so a second call does nothing.
// settings_ is left alone, because the page may still be running its own callback; the next
// OnAdvanced releases it.
void CMainSrc::PageReturned() {
  if (ListSideShown()) return;
  ShowListSide(true);
  open_tab_ = -1;
  SourceSettingsRecord() = {false, -1};
  ShowProperties(true);
}

void CMainSrc::ShowListSide(bool show) {
  list_state_ = show ? 5 : 0;
  list_page::ShowControls(this,
                          {IDC_STITCH, IDC_LIST, IDC_ADVANCED, IDC_ADD, IDC_REMOVE, IDC_REMOVE_ALL,
                           IDC_TOTAL_LABEL, IDC_HELP_BOX, IDC_UP, IDC_DOWN},
                          show);
  if (properties.m_hWnd) properties.ShowWindow(show ? SW_SHOW : SW_HIDE);
  split.Show(show);
  // The total time is kept apart from the other controls, because it comes back only if stitching
  // is on.
  list_page::ShowControls(this, {IDC_TOTAL}, show && IsDlgButtonChecked(IDC_STITCH) == BST_CHECKED);
}

// split.Keep runs first, while the panes still have their windows; the settings page and the
// properties let go of the source before the base class finishes.
void CMainSrc::OnDestroy() {
  split.Keep();
  if (settings_ && settings_->m_hWnd) settings_->DestroyWindow();
  properties.Clear();
  CMainDialog::OnDestroy();
}

}  // namespace tv3pages
