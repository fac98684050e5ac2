// The preset list box and the option tree with its filter drag and drop.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"
#include "sui/sui.h"
#include "tv3pages/filter_list_box.h"
#include "tv3pages/option_tree.h"
#include "win/imagelist.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// The record is zeroed first, so copying at most size minus one bytes leaves a closing zero even
// when the name is too long. The tag goes into Data1 so that a test can tell which record came
// back without relying on its name.
VNTPresetInfo Preset(const char* name, uint8_t tag) {
  VNTPresetInfo p;
  std::memset(&p, 0, sizeof(p));
  std::strncpy(p.name, name, sizeof(p.name) - 1);
  p.template_id.Data1 = tag;
  return p;
}

// A box built with 0 drops LBS_EXTENDEDSEL even though Create is given it, so at most one record
// can be chosen.
TEST(PresetListBox, SingleSelectionGivesOneRecordOrNone) {
  QuietServices services;
  Page page;
  CFilterListBox box(0);
  ASSERT_TRUE(box.Create(WS_CHILD | WS_VISIBLE | LBS_EXTENDEDSEL, RECT{0, 0, 200, 200}, &page, 1));
  EXPECT_FALSE(box.GetStyle() & LBS_EXTENDEDSEL);
  EXPECT_FALSE(box.AddPreset(nullptr));
  for (uint8_t i = 0; i < 3; ++i) {
    std::string name = "Preset " + std::to_string(i);
    VNTPresetInfo p = Preset(name.c_str(), i);
    ASSERT_TRUE(box.AddPreset(&p));
  }
  EXPECT_EQ(box.GetText(1), "Preset 1");
  VNTPresetInfo out = Preset("untouched", 99);
  // With no row selected the result is 0 and the caller's record keeps what it held, so callers
  // must go by the count and not by the buffer.
  EXPECT_EQ(box.GetSelectedPresets(&out), 0);
  EXPECT_STREQ(out.name, "untouched");
  box.SelectItem(2);
  // A null buffer asks for the count alone; the same call with a buffer also copies the record.
  EXPECT_EQ(box.GetSelectedPresets(nullptr), 1);
  EXPECT_EQ(box.GetSelectedPresets(&out), 1);
  EXPECT_STREQ(out.name, "Preset 2");
  EXPECT_EQ(out.template_id.Data1, 2u);
}

// A box built with 1 adds LBS_EXTENDEDSEL by itself, the reverse of the single selection case. The
// caller is expected to ask for the count first and then pass an array with room for that many
// records.
TEST(PresetListBox, ExtendedSelectionCopiesEveryChosenRecord) {
  QuietServices services;
  Page page;
  CFilterListBox box(1);
  ASSERT_TRUE(box.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 200, 200}, &page, 1));
  EXPECT_TRUE(box.GetStyle() & LBS_EXTENDEDSEL);
  // A name that fills its whole field is cut there, not read past it.
  VNTPresetInfo full = Preset("", 7);
  // Filling the whole field leaves no closing zero, so the row text has to be bounded by the
  // field's size, which the length check on row 0 confirms.
  std::memset(full.name, 'N', sizeof(full.name));
  ASSERT_TRUE(box.AddPreset(&full));
  VNTPresetInfo b = Preset("B", 8), c = Preset("C", 9);
  ASSERT_TRUE(box.AddPreset(&b));
  ASSERT_TRUE(box.AddPreset(&c));
  EXPECT_EQ(box.GetText(0).size(), sizeof(full.name));
  // In this mode a second SelectItem adds to the selection: rows 0 and 2 are both chosen and row 1
  // is left out.
  box.SelectItem(0);
  box.SelectItem(2);
  ASSERT_EQ(box.GetSelectedPresets(nullptr), 2);
  // Records come back in row order without gaps: tag 7 from row 0 lands in out[0] and "C" from row
  // 2 in out[1].
  VNTPresetInfo out[2];
  EXPECT_EQ(box.GetSelectedPresets(out), 2);
  EXPECT_EQ(out[0].template_id.Data1, 7u);
  EXPECT_STREQ(out[1].name, "C");
  box.Clear();
  EXPECT_EQ(box.GetCount(), 0);
  box.Clear();  // nothing left to free
  box.AddPreset(&b);
  box.DestroyWindow();  // frees what it holds
}

// Only records each requested move and leaves the tree as it is, so a test can compare the handles
// afterwards.
struct Host : public CFilterDropHost {
  std::vector<std::pair<HTREEITEM, HTREEITEM>> moves;
  void MoveFilterTo(HTREEITEM dragged, HTREEITEM target) override {
    moves.emplace_back(dragged, target);
  }
};

// The object pointer is itself the text here, so a test can pass a plain char array: its address
// is the object's identity and its content the row's name.
std::string NameOf(void* object) {
  return static_cast<const char*>(object);
}

// Members are built in the order they are declared, so the services and the page exist before the
// tree is created as the page's child. The control id 1038 is repeated in the drag test's
// notifications.
struct TreeFixture {
  QuietServices services;
  Page page;
  COptionTree tree;
  Host host;
  TreeFixture() {
    tree.Create(WC_TREEVIEW, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 300, 250}, &page, 1038);
    tree.dropHost = &host;
    tree.objectName = &NameOf;
  }
};

TEST(OptionTree, PathsMakeNodesOnceAndLeavesEachTime) {
  TreeFixture f;
  ASSERT_GE(f.tree.IconLeaf(), 0);
  // One node for each part of the path plus the leaf: Video, Size and Width make 3 items.
  HTREEITEM leaf = f.tree.AddPath("Video\\Size", "Width", nullptr);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(f.tree.GetCount(), 3u);
  // Without a leaf name or an object there is no leaf to return, and the existing path nodes are
  // reused, so the count stays at 3.
  EXPECT_EQ(f.tree.AddPath("Video\\Size", nullptr, nullptr), nullptr);
  EXPECT_EQ(f.tree.GetCount(), 3u);
  // Path nodes are shared but leaves are not: a second Width brings the count to 4, and FindItem
  // still returns the first one.
  HTREEITEM again = f.tree.AddPath("Video\\Size", "Width", nullptr);
  EXPECT_NE(again, leaf);
  EXPECT_EQ(f.tree.GetCount(), 4u);
  EXPECT_EQ(f.tree.FindItem("Video\\Size", "Width"), leaf);
  HTREEITEM video = f.tree.FindPathItem("Video", nullptr);
  ASSERT_TRUE(video);
  EXPECT_EQ(f.tree.GetItemText(video), "Video");
  EXPECT_EQ(f.tree.GetParentItem(leaf), f.tree.FindPathItem("Video\\Size", nullptr));
  std::string name = "kept";
  // The path of the parents is the return value and the item's own text goes into the string. A
  // null item gives a null path and leaves the string alone.
  EXPECT_STREQ(f.tree.GetItemTexts(leaf, &name), "Video\\Size");
  EXPECT_EQ(name, "Width");
  name = "kept";
  EXPECT_EQ(f.tree.GetItemTexts(nullptr, &name), nullptr);
  EXPECT_EQ(name, "kept");
  // A node with children shows the parent icon.
  TVITEM it;
  it.mask = TVIF_HANDLE | TVIF_IMAGE;
  it.hItem = video;
  f.tree.SendMessage(TVM_GETITEM, 0, reinterpret_cast<LPARAM>(&it));
  EXPECT_EQ(it.iImage, f.tree.IconParent());
}

TEST(OptionTree, ObjectItemsAreCountedAndIndexed) {
  TreeFixture f;
  char a[] = "Deinterlace", b[] = "Resize", c[] = "Crop";
  // With neither path nor name, the object gets just its own item, with its text taken from
  // objectName.
  f.tree.AddPath(nullptr, nullptr, a);
  // Adding a path for an object not yet in the tree also makes its own item, so b gets Resize with
  // Settings and Mode beneath it and takes index 1 between a and c.
  f.tree.AddPath("Settings", "Mode", b);
  f.tree.AddPath(nullptr, nullptr, c);
  EXPECT_EQ(f.tree.CountObjectItems(), 3);
  HTREEITEM rb = f.tree.FindObjectItem(b);
  EXPECT_EQ(f.tree.GetItemText(rb), "Resize");
  EXPECT_EQ(f.tree.IndexOfObjectItem(rb), 1);
  EXPECT_EQ(f.tree.GetObjectItemAt(2), f.tree.FindObjectItem(c));
  // Settings belongs to b but is not an object's own item, so it has no index.
  EXPECT_EQ(f.tree.IndexOfObjectItem(f.tree.FindPathItem("Settings", b)), -1);
  // Removal takes the whole branch: Resize, Settings and Mode go, which leaves the 2 items of a
  // and c.
  f.tree.RemoveObject(b);
  EXPECT_EQ(f.tree.CountObjectItems(), 2);
  EXPECT_EQ(f.tree.FindPathItem("Settings", b), nullptr);
  EXPECT_EQ(f.tree.GetCount(), 2u);
  f.tree.RemoveObject(b);  // nothing left of it
}

TEST(OptionTree, FillsFromPropertiesByMode) {
  TreeFixture f;
  FakeList props;
  props.Add(3, 4, "Width", "Video\\Size");
  FakeProperty* adv = props.Add(3, 4, "Gop", "Video\\Encoder");
  adv->basic = false;
  FakeProperty* grouped = props.Add(3, 4, "Hidden", "Video");
  // Hidden is not marked as non-basic itself; it has a group set, and mode 1 leaves it out as
  // well.
  grouped->group = adv;
  EXPECT_FALSE(f.tree.FillFromProperties(nullptr, 3));
  ASSERT_TRUE(f.tree.FillFromProperties(&props, 1));
  EXPECT_TRUE(f.tree.FindItem("Video\\Size", "Width"));
  EXPECT_FALSE(f.tree.FindItem("Video\\Encoder", "Gop"));
  EXPECT_FALSE(f.tree.FindItem("Video", "Hidden"));
  ASSERT_TRUE(f.tree.FillFromProperties(&props, 3));
  EXPECT_TRUE(f.tree.FindItem("Video\\Encoder", "Gop"));
  // Each fill replaces the rows of the one before. Mode 7 matches none of these properties, so the
  // tree ends up empty and the call still succeeds.
  ASSERT_TRUE(f.tree.FillFromProperties(&props, 7));
  EXPECT_EQ(f.tree.GetCount(), 0u);
}

TEST(OptionTree, EmptyTreeShowsItsTextOverTheSkinBackground) {
  TreeFixture f;
  f.tree.emptyText = "No filters. Double-click to add one.";
  Snapshot s = TakeSnapshot(f.tree.m_hWnd);
  ASSERT_GT(s.width, 0);
  EXPECT_EQ(s.At(290, 240), Px(SUIGetColor(20, 4)));
}

TEST(OptionTree, DropsMoveTheDraggedFilterToTheTargetsFilter) {
  TreeFixture f;
  char a[] = "A", b[] = "B";
  HTREEITEM ia = f.tree.AddPath(nullptr, nullptr, a);
  HTREEITEM ib = f.tree.AddPath(nullptr, nullptr, b);
  HTREEITEM child = f.tree.AddPath("Settings", "Level", b);
  // TVM_GETITEMRECT only gives a rectangle for an item that is visible, so the branches have to be
  // open before the child is measured.
  f.tree.ExpandAll();
  CDropTarget target;
  DataObject data;
  // The data has the format the drop target looks for, so the refusal below does not come from a
  // foreign format.
  data.Set(target.format, std::string(5, '\0'));
  RECT child_rect{};
  // The message reads the item handle from the first bytes of the rectangle it is about to fill,
  // hence the raw copy.
  std::memcpy(static_cast<void*>(&child_rect), &child, sizeof(child));
  f.tree.SendMessage(TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&child_rect));
  POINT over{child_rect.left + 2, (child_rect.top + child_rect.bottom) / 2};
  ClientToScreen(f.tree.m_hWnd, &over);
  // No drag of this tree is running: refused.
  EXPECT_EQ(target.OnDragOver(f.tree.m_hWnd, data, MK_LBUTTON, over), DROPEFFECT_NONE);
  // A child item starts no drag.
  NMTREEVIEW nm;
  nm.hdr.hwndFrom = f.tree.m_hWnd;
  nm.hdr.idFrom = 1038;
  nm.hdr.code = TVN_BEGINDRAG;
  nm.itemNew.hItem = child;
  f.page.SendMessage(WM_NOTIFY, 1038, reinterpret_cast<LPARAM>(&nm));
  MSG m;
  // Starting a drag posts a WM_COMMAND to the tree, so an empty queue shows that none was started.
  // PM_NOREMOVE leaves the queue untouched.
  EXPECT_FALSE(PeekMessage(&m, f.tree.m_hWnd, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
  // Dragging A onto B's child: the drag loop runs on the queue, fed by a timer.
  nm.itemNew.hItem = ia;
  f.page.SendMessage(WM_NOTIFY, 1038, reinterpret_cast<LPARAM>(&nm));
  // The timer callback has to be a plain function pointer and so cannot capture; the point and the
  // window reach it through statics.
  static POINT g_over;
  static HWND g_tree;
  g_over = over;
  g_tree = f.tree.m_hWnd;
  // A timer without a window may get another id than the one asked for, so the callback stops it
  // by the id it receives.
  SetTimer(nullptr, 77, 1, [](HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    POINT p = g_over;
    ScreenToClient(g_tree, &p);
    input::MouseMove(g_tree, p.x, p.y);
    input::MouseUp(g_tree, p.x, p.y);
  });
  PumpMessages();
  // The pointer was over Level, yet the host is given ib: a drop on a child counts as a drop on
  // the filter that owns it.
  ASSERT_EQ(f.host.moves.size(), 1u);
  EXPECT_EQ(f.host.moves[0].first, ia);
  EXPECT_EQ(f.host.moves[0].second, ib);
  EXPECT_FALSE(f.tree.Dragging());
  bool shown = true;
  EXPECT_FALSE(ImageList_DragState(&shown, nullptr));
}

}  // namespace
