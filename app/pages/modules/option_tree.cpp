// The option tree: objects and category paths with a record per item, and the move of a
// filter by dragging it onto another one.
#include "tv3pages/option_tree.h"

#include <cstring>

#include "sui/sui.h"
#include "win/imagelist.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {

constexpr int kIconLeaf = 142, kIconParent = 143, kIconSelected = 144;
// A path level longer than this is cut: the record keeps at most 255 bytes of a segment.
constexpr size_t kMaxSegment = 255;

// The program's icon, or a plain picture of the same size when the program carries none.
HBITMAP TreeIcon(int id) {
  // The fallback picture is a 10 by 10 square, pixels 3 to 12 each way, on a magenta ground. SetUp
  // passes the same 0xFF00FF as the mask colour, so the 3-pixel margin becomes transparent. The
  // caller has to delete the returned bitmap.
  if (HBITMAP b = LoadBitmap(ThisModule(), MAKEINTRESOURCE(id))) return b;
  uint32_t colour = id == kIconLeaf ? 0x607080 : id == kIconParent ? 0xC0A040 : 0x3060C0;
  std::vector<uint32_t> px(16 * 16, 0xFF00FF);
  for (int y = 3; y < 13; ++y)
    for (int x = 3; x < 13; ++x) px[size_t(y * 16 + x)] = colour;
  return CreateBitmap32(16, 16, px.data());
}

}  // namespace

// ---- Drag source and drop target ----------------------------------------------------------

HRESULT CDropSource::GiveFeedback(DWORD) {
  // Called again and again while DoDragDrop runs. The cursor and the window rectangle are both in
  // screen coordinates, and so is the drag image, because OnStartDrag entered the drag on the
  // desktop window. Outside the tree the image is not moved.
  if (owner_ && owner_->m_hWnd) {
    POINT p;
    GetCursorPos(&p);
    RECT r;
    owner_->GetWindowRect(&r);
    if (PtInRect(&r, p)) ImageList_DragMove(p.x, p.y);
  }
  return DRAGDROP_S_USEDEFAULTCURSORS;
}

CDropTarget::CDropTarget() : format(RegisterClipboardFormat(COptionTree::kFormatName)) {}

DWORD CDropTarget::OnDragOver(HWND hwnd, const DataObject&, DWORD, POINT pt) {
  auto* tree = dynamic_cast<COptionTree*>(CWnd::FromHandlePermanent(hwnd));
  // Only a drag that started in this same tree is taken.
  if (!tree || !tree->dragging_) return DROPEFFECT_NONE;
  POINT client = pt;
  win::ScreenToClient(hwnd, &client);
  HTREEITEM hit = tree->HitTest(client);
  // Over empty space the previous highlight is left alone. Since OnDrop takes its target from the
  // highlight and not from the point, a drop there goes to the item highlighted last.
  if (hit) {
    // Climbs to the top-level item, so hovering over a category or a leaf highlights the filter
    // that holds it. This matches OnBeginDrag, which lets only top-level items be dragged.
    for (HTREEITEM up = tree->GetParentItem(hit); up; up = tree->GetParentItem(hit)) hit = up;
    tree->SelectDropTarget(hit);
  }
  ImageList_DragShowNolock(TRUE);
  return DROPEFFECT_MOVE;
}

void CDropTarget::OnDragLeave(HWND) {
  ImageList_DragShowNolock(FALSE);
}

DWORD CDropTarget::OnDrop(HWND hwnd, const DataObject& data, DWORD, POINT) {
  auto* tree = dynamic_cast<COptionTree*>(CWnd::FromHandlePermanent(hwnd));
  if (!tree) return DROPEFFECT_NONE;
  // The target must be read before SelectDropTarget(nullptr) clears the highlight, which is the
  // one place where it is kept.
  HTREEITEM target = tree->GetNextItem(nullptr, TVGN_DROPHILITE);
  if (target) tree->SelectItem(target);
  tree->SelectDropTarget(nullptr);
  // The format only marks the drag; its bytes carry nothing.
  (void)data.Get(format);
  if (target) tree->DropOnItem(target);
  tree->Invalidate(TRUE);
  return DROPEFFECT_MOVE;
}

// ---- Tree ---------------------------------------------------------------------------------

COptionTree::COptionTree() : format_(RegisterClipboardFormat(kFormatName)) {}

// A tree control does not free an image list assigned with TVM_SETIMAGELIST, nor one it made for
// TVM_CREATEDRAGIMAGE, so both are destroyed here.
COptionTree::~COptionTree() {
  if (drag_image_) ImageList_Destroy(drag_image_);
  if (images_) ImageList_Destroy(images_);
}

// Reached from OnCreate and from PreSubclassWindow, so it must stand being run more than once: the
// image list is built only if absent, and the drop target is registered only if it is not yet. It
// succeeds only when all three icons were added; OnCreate turns a failure into a failed window
// creation.
bool COptionTree::SetUp() {
  if (!images_) {
    images_ = ImageList_Create(16, 16, ILC_MASK, 3, 1);
    if (!images_) return false;
    auto add = [this](int id) {
      HBITMAP b = TreeIcon(id);
      int at = b ? ImageList_Add(images_, b, 0xFF00FF) : -1;
      // The image list keeps its own copy of the picture, so the bitmap can go at once.
      if (b) DeleteObject(b);
      return at;
    };
    icon_leaf_ = add(kIconLeaf);
    icon_parent_ = add(kIconParent);
    icon_selected_ = add(kIconSelected);
  }
  SendMessage(TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images_));
  if (!registered_) registered_ = RegisterDragDrop(m_hWnd, &target_) != FALSE;
  return icon_leaf_ >= 0 && icon_parent_ >= 0 && icon_selected_ >= 0;
}

int COptionTree::OnCreate(CREATESTRUCT* cs) {
  if (CTreeCtrl::OnCreate(cs) < 0) return -1;
  return SetUp() ? 0 : -1;
}

void COptionTree::PreSubclassWindow() {
  SetUp();
}

void COptionTree::OnDestroy() {
  // The registration belongs to the window handle and has to end while that handle is valid.
  // Resetting the flag lets SetUp register again if the object is later attached to another
  // window.
  if (registered_) RevokeDragDrop(m_hWnd);
  registered_ = false;
  CTreeCtrl::OnDestroy();
  records_.clear();
}

void COptionTree::Clear() {
  // The records go first, so a lookup made while the control deletes its items finds nothing
  // instead of a record for an item that is disappearing.
  records_.clear();
  if (m_hWnd) {
    if (HTREEITEM sel = GetSelectedItem()) {
      TVITEM it;
      it.mask = TVIF_HANDLE | TVIF_STATE;
      it.hItem = sel;
      it.state = 0;
      it.stateMask = TVIS_SELECTED;
      SendMessage(TVM_SETITEM, 0, reinterpret_cast<LPARAM>(&it));
    }
    DeleteAllItems();
  }
}

// Uses one picture for both states, so an item marked as a parent looks the same whether selected
// or not. A leaf from InsertChild, in contrast, switches to icon_selected_.
void COptionTree::SetIcons(HTREEITEM item, int image) {
  TVITEM it;
  it.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  it.hItem = item;
  it.iImage = image;
  it.iSelectedImage = image;
  SendMessage(TVM_SETITEM, 0, reinterpret_cast<LPARAM>(&it));
}

// Appends an item as the last child and gives its parent the parent icon, which replaces the leaf
// icon the parent got when it was inserted itself. A null parent means the top level. The result
// is null if the control refuses the item.
HTREEITEM COptionTree::InsertChild(HTREEITEM parent, const std::string& text) {
  if (parent && parent != TVI_ROOT) SetIcons(parent, icon_parent_);
  TVINSERTSTRUCT ins;
  ins.hParent = parent ? parent : TVI_ROOT;
  ins.hInsertAfter = TVI_LAST;
  ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  std::string copy = text;
  ins.item.pszText = copy.data();
  ins.item.iImage = icon_leaf_;
  ins.item.iSelectedImage = icon_selected_;
  return reinterpret_cast<HTREEITEM>(
      SendMessage(TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins)));
}

// Path, name and object together identify an item. An object's own item has an empty path and
// name, a category has a path but no name, and a leaf has a name plus the path of its category.
CTreeItem* COptionTree::Record(const std::string& path, const std::string& name,
                               void* object) const {
  for (const auto& r : records_)
    if (r->path == path && r->name == name && r->object == object) return r.get();
  return nullptr;
}

// Builds the missing levels of a path and returns the item created last, or null if nothing new
// was created. For the path "A\B" and the name "c" without an object, it makes A, then B with the
// recorded path "A\B", then leaf c under B. A second call with "A\B" and "d" reuses A and B and
// adds just d.
HTREEITEM COptionTree::AddPath(const char* path, const char* name, void* object) {
  HTREEITEM last = nullptr;
  HTREEITEM parent = nullptr;
  if (object) {
    // The object's top-level item is created on first use and serves as the parent for the first
    // path level. Its text comes from the objectName callback, or is empty when none is set.
    parent = FindObjectItem(object);
    if (!parent) {
      std::string text = objectName ? objectName(object) : std::string();
      parent = InsertChild(nullptr, text);
      if (!parent) return nullptr;
      SetIcons(parent, icon_parent_);
      auto r = std::make_unique<CTreeItem>();
      r->item = parent;
      r->object = object;
      records_.push_back(std::move(r));
      last = parent;
    }
  }
  std::string full = path ? path : "";
  if (path) {
    size_t start = 0;
    for (;;) {
      size_t sep = full.find('\\', start);
      std::string prefix = sep == std::string::npos ? full : full.substr(0, sep);
      std::string segment =
          full.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      // Only the visible text is cut. The record stores the uncut prefix, so later lookups with a
      // long path still match.
      if (segment.size() > kMaxSegment) segment.resize(kMaxSegment);
      CTreeItem* r = Record(prefix, "", object);
      if (!r) {
        HTREEITEM item = InsertChild(parent, segment);
        if (!item) break;
        auto rec = std::make_unique<CTreeItem>();
        rec->item = item;
        rec->path = prefix;
        rec->object = object;
        r = rec.get();
        records_.push_back(std::move(rec));
        last = item;
      }
      parent = r->item;
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
  }
  if (name && *name) {
    // The leaf hangs under the record for the whole path. With a null path, full is empty and the
    // lookup finds the object's own item, so the leaf goes directly below it; without an object
    // there may be no such record, and then no leaf is added.
    if (CTreeItem* r = Record(full, "", object)) {
      if (HTREEITEM leaf = InsertChild(r->item, name)) {
        auto rec = std::make_unique<CTreeItem>();
        rec->item = leaf;
        rec->path = full;
        rec->name = name;
        rec->object = object;
        records_.push_back(std::move(rec));
        last = leaf;
      }
    }
  }
  return last;
}

void COptionTree::RemoveObject(void* object) {
  HTREEITEM item = FindObjectItem(object);
  if (!item) return;
  // The records of the object's categories and leaves go together with its own, because DeleteItem
  // removes the whole branch from the control. Any record left behind would hold a dead item
  // handle.
  std::erase_if(records_, [object](const auto& r) { return r->object == object; });
  DeleteItem(item);
}

void COptionTree::ExpandAll() {
  for (const auto& r : records_) Expand(r->item, TVE_EXPAND);
}

// A null object never has an item, even if a record with an empty path exists.
HTREEITEM COptionTree::FindObjectItem(void* object) const {
  CTreeItem* r = Record("", "", object);
  return r && object ? r->item : nullptr;
}

// Leaves share the path of their category, but the category is recorded before its leaves, so the
// first match is the category itself.
HTREEITEM COptionTree::FindPathItem(const char* path, void* object) const {
  std::string p = path ? path : "";
  for (const auto& r : records_)
    if (r->path == p && r->object == object) return r->item;
  return nullptr;
}

// Ignores the object: if several objects have the same path and name, the item recorded first
// wins.
HTREEITEM COptionTree::FindItem(const char* path, const char* name) const {
  std::string p = path ? path : "", n = name ? name : "";
  for (const auto& r : records_)
    if (r->path == p && r->name == n) return r->item;
  return nullptr;
}

CTreeItem* COptionTree::FindRecord(HTREEITEM item) const {
  for (const auto& r : records_)
    if (r->item == item) return r.get();
  return nullptr;
}

// The returned path points into the record and is valid only until that record is removed by
// Clear, RemoveObject or OnDestroy. For an unknown item the result is null and *name is left as it
// was.
const char* COptionTree::GetItemTexts(HTREEITEM item, std::string* name) const {
  CTreeItem* r = FindRecord(item);
  if (!r) return nullptr;
  if (name) *name = r->name;
  return r->path.c_str();
}

int COptionTree::CountObjectItems() const {
  int n = 0;
  for (const auto& r : records_)
    if (r->path.empty() && r->name.empty()) ++n;
  return n;
}

HTREEITEM COptionTree::GetObjectItemAt(int index) const {
  int n = 0;
  // The counter advances only for top-level records, because && skips n++ for the others. With
  // records for object X, a category of X and object Y, index 1 gives Y. IndexOfObjectItem is the
  // reverse and counts the same way.
  for (const auto& r : records_)
    if (r->path.empty() && r->name.empty() && n++ == index) return r->item;
  return nullptr;
}

int COptionTree::IndexOfObjectItem(HTREEITEM item) const {
  int n = 0;
  for (const auto& r : records_) {
    if (!(r->path.empty() && r->name.empty())) continue;
    if (r->item == item) return n;
    ++n;
  }
  return -1;
}

// Replaces the contents with the properties that fit the mode: 1 takes basic ones, 2 advanced
// ones, 3 and -1 both. Properties with a nonzero group are left out in each mode. The label serves
// as the category path, so a backslash in it opens a further level. A null list returns FALSE and
// leaves the tree untouched.
BOOL COptionTree::FillFromProperties(CVNTPropertyList* list, int mode) {
  if (!list) return FALSE;
  Clear();
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items ? list->items[i] : nullptr;
    if (!p) continue;
    bool keep =
        mode == 3 || mode == -1 || (mode == 1 && p->IsBasic()) || (mode == 2 && p->IsAdvanced());
    if (!keep || p->GetGroup()) continue;
    AddPath(p->GetLabel(), p->GetName(), nullptr);
  }
  ExpandAll();
  return TRUE;
}

BOOL COptionTree::OnEraseBkgnd(HDC hdc) {
  RECT rc;
  GetClientRect(&rc);
  FillSolidRect(hdc, rc, SUIGetColor(20, 4));
  if (GetCount() == 0 && !emptyText.empty()) {
    HGDIOBJ of = SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(hdc, TRANSPARENT);
    win::DrawText(hdc, emptyText, &rc, DT_WORDBREAK | DT_EDITCONTROL | DT_WORD_ELLIPSIS);
    SelectObject(hdc, of);
  }
  return TRUE;
}

void COptionTree::OnLButtonDblClk(UINT flags, POINT pt) {
  if (HWND parent = win::GetParent(m_hWnd)) {
    POINT p = pt;
    // The parent expects its own client coordinates, so the point is converted before the message
    // is passed on. The tree's normal handling still follows through Default.
    MapWindowPoints(m_hWnd, parent, &p, 1);
    win::SendMessage(parent, WM_LBUTTONDBLCLK, flags, MAKELPARAM(unsigned(p.x), unsigned(p.y)));
  }
  Default();
}

BOOL COptionTree::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (msg == WM_NOTIFY) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (hdr->code == TVN_BEGINDRAG) {
      OnBeginDrag(reinterpret_cast<NMTREEVIEW*>(lParam));
      *result = 0;
      return TRUE;
    }
  }
  return CTreeCtrl::OnChildNotify(msg, wParam, lParam, result);
}

void COptionTree::OnBeginDrag(NMTREEVIEW* nm) {
  dragged_ = nm->itemNew.hItem;
  // Only filters move: an item under another one starts no drag.
  if (!dragged_ || GetParentItem(dragged_)) return;
  data_ = std::make_unique<DataObject>();
  data_->Set(format_, std::string(5, '\0'));
  // The drag is posted, not started here, because DoDragDrop runs its own message loop until the
  // drop; this way the tree's notification returns first.
  PostMessage(WM_COMMAND, kStartDragCommand, 0);
}

BOOL COptionTree::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(wParam) == kStartDragCommand && lParam == 0) {
    OnStartDrag();
    return TRUE;
  }
  return FALSE;
}

void COptionTree::OnStartDrag() {
  if (!data_ || !dragged_) return;
  POINT p;
  GetCursorPos(&p);
  if (drag_image_) ImageList_Destroy(drag_image_);
  drag_image_ = reinterpret_cast<HIMAGELIST>(
      SendMessage(TVM_CREATEDRAGIMAGE, 0, reinterpret_cast<LPARAM>(dragged_)));
  ImageList_BeginDrag(drag_image_, 0, 8, 8);
  // With the desktop as the window, the drag image is positioned in screen coordinates. It is
  // hidden right afterwards and appears once OnDragOver accepts the drag.
  ImageList_DragEnter(GetDesktopWindow(), p.x, p.y);
  ImageList_DragShowNolock(FALSE);
  // DoDragDrop returns only when the drag has ended, so dragging_ is set exactly while it runs.
  // OnDragOver relies on that to turn away drags from elsewhere. The data object must live until
  // the call returns.
  dragging_ = true;
  DWORD effect = DROPEFFECT_NONE;
  DoDragDrop(*data_, &source_, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect);
  dragging_ = false;
  data_.reset();
  ImageList_DragLeave(GetDesktopWindow());
  ImageList_EndDrag();
}

void COptionTree::DropOnItem(HTREEITEM target) {
  if (dragged_) {
    TVITEM it;
    it.mask = TVIF_HANDLE | TVIF_STATE;
    it.hItem = dragged_;
    it.state = 0;
    it.stateMask = TVIS_DROPHILITED;
    SendMessage(TVM_SETITEM, 0, reinterpret_cast<LPARAM>(&it));
  }
  // An explicitly set dropHost takes precedence; otherwise the parent window is used if it
  // implements the interface. The tree itself does not reorder anything here, it only hands both
  // items to the host.
  CFilterDropHost* host = dropHost;
  if (!host) host = dynamic_cast<CFilterDropHost*>(GetParent());
  if (host) host->MoveFilterTo(dragged_, target);
}

}  // namespace tv3pages
