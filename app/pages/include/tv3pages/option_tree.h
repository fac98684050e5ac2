// The option tree of the filter pages and the property lists: objects (one top-level item per
// filter of a chain) and "\"-separated category paths with named leaves, with a record per
// item to find items by object, path or path and name. On the filter pages a filter can be
// dragged onto another one to move it there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vntkrnl/objects.h"
#include "win/dragdrop.h"
#include "win/mfc.h"

namespace tv3pages {

class COptionTree;

// The filter pages' side of a drop: the dragged filter goes where the target's filter is.
class CFilterDropHost {
 public:
  virtual ~CFilterDropHost() = default;
  virtual void MoveFilterTo(win::HTREEITEM dragged, win::HTREEITEM target) = 0;
};

struct CTreeItem {
  win::HTREEITEM item = nullptr;
  std::string path;
  std::string name;
  void* object = nullptr;
};

class CDropSource : public win::DropSource {
 public:
  explicit CDropSource(COptionTree* owner) : owner_(owner) {}
  win::HRESULT GiveFeedback(win::DWORD effect) override;

 private:
  COptionTree* owner_;
};

class CDropTarget : public win::DropTarget {
 public:
  CDropTarget();
  win::DWORD OnDragOver(win::HWND hwnd, const win::DataObject& data, win::DWORD keys,
                        win::POINT pt) override;
  void OnDragLeave(win::HWND hwnd) override;
  win::DWORD OnDrop(win::HWND hwnd, const win::DataObject& data, win::DWORD effect,
                    win::POINT pt) override;
  win::UINT format = 0;
};

class COptionTree : public win::mfc::CTreeCtrl {
 public:
  static constexpr const char* kFormatName = "Veltrane Filter Object";
  static constexpr win::UINT kStartDragCommand = 1824;
  // The name an object item shows: the filter's description name.
  using ObjectName = std::string (*)(void* object);

  COptionTree();
  ~COptionTree() override;

  void Clear();
  win::HTREEITEM AddPath(const char* path, const char* name, void* object);
  void RemoveObject(void* object);
  void ExpandAll();
  win::HTREEITEM FindObjectItem(void* object) const;
  win::HTREEITEM FindPathItem(const char* path, void* object) const;
  win::HTREEITEM FindItem(const char* path, const char* name) const;
  CTreeItem* FindRecord(win::HTREEITEM item) const;
  const char* GetItemTexts(win::HTREEITEM item, std::string* name) const;
  int CountObjectItems() const;
  win::HTREEITEM GetObjectItemAt(int index) const;
  int IndexOfObjectItem(win::HTREEITEM item) const;
  win::BOOL FillFromProperties(CVNTPropertyList* list, int mode);
  void DropOnItem(win::HTREEITEM target);

  std::string emptyText;
  // Where a drop goes; the tree's parent when it is a filter page.
  CFilterDropHost* dropHost = nullptr;
  ObjectName objectName = nullptr;
  bool Dragging() const { return dragging_; }
  win::HTREEITEM DraggedItem() const { return dragged_; }
  int IconLeaf() const { return icon_leaf_; }
  int IconParent() const { return icon_parent_; }
  int IconSelected() const { return icon_selected_; }
  const std::vector<std::unique_ptr<CTreeItem>>& Records() const { return records_; }

  int OnCreate(win::CREATESTRUCT* cs) override;
  void PreSubclassWindow() override;
  void OnDestroy() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  void OnLButtonDblClk(win::UINT flags, win::POINT pt) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;

 private:
  friend class CDropTarget;
  bool SetUp();
  win::HTREEITEM InsertChild(win::HTREEITEM parent, const std::string& text);
  void SetIcons(win::HTREEITEM item, int image);
  CTreeItem* Record(const std::string& path, const std::string& name, void* object) const;
  void OnBeginDrag(win::NMTREEVIEW* nm);
  void OnStartDrag();

  std::vector<std::unique_ptr<CTreeItem>> records_;
  win::HIMAGELIST images_ = nullptr;
  int icon_leaf_ = -1, icon_parent_ = -1, icon_selected_ = -1;
  CDropSource source_{this};
  CDropTarget target_;
  win::UINT format_ = 0;
  win::HTREEITEM dragged_ = nullptr;
  win::HIMAGELIST drag_image_ = nullptr;
  bool dragging_ = false;
  std::unique_ptr<win::DataObject> data_;
  bool registered_ = false;
};

}  // namespace tv3pages
