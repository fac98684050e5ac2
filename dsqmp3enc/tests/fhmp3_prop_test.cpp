// The property page on the window layer: what it shows of the filter's block, what a user's
// edits change, and what reaches the filter when the page closes.
#include "dsqmp3enc/fhmp3_prop.h"

#include <gtest/gtest.h>

#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

namespace {

using namespace dsqmp3enc;
using dshow::ComPtr;
using dshow::HRESULT;

// Holds a filter loaded with the start block and a page connected to it and active under a popup
// that is not shown. Members are destroyed in reverse order, so the page's reference goes before
// the filter's.
struct Page {
  explicit Page(const FhMP3Param& start) {
    HRESULT hr = dshow::S_OK;
    flt = new FhMP3Flt(nullptr, &hr);
    flt->SetParam(&start);
    page = FhMP3Prop::CreateInstance(nullptr, &hr);
    // The bits are OR-ed and never cleared, so status tells what was reported at any time since
    // construction. The callback keeps this, so a Page must not be copied or moved.
    page->SetPageSite([this](uint32_t s) { status |= s; });
    parent = win::CreateWindowEx(0, win::WC_STATIC, "", win::WS_POPUP, 0, 0, 400, 300, nullptr,
                                 nullptr, nullptr, nullptr);
    EXPECT_EQ(page->OnConnect(flt.get()), dshow::S_OK);
    EXPECT_EQ(page->Activate(parent), dshow::S_OK);
  }
  // Deactivate comes first because destroying the parent window also destroys its child windows.
  // OnDisconnect is not called here; a test that wants the edits handed over calls it itself.
  ~Page() {
    page->Deactivate();
    win::DestroyWindow(parent);
  }
  win::HWND Item(int id) { return win::GetDlgItem(page->Window(), id); }
  // CB_GETCURSEL answers -1 when nothing is selected, and the cast keeps that value.
  int Selected(int id) {
    return static_cast<int>(win::SendMessage(Item(id), win::CB_GETCURSEL, 0, 0));
  }
  bool Checked(int id) { return win::IsDlgButtonChecked(page->Window(), id) == win::BST_CHECKED; }
  // A user's choice in a list: the selection moves, the owner hears of it.
  void Choose(int id, int index) {
    win::SendMessage(Item(id), win::CB_SETCURSEL, static_cast<win::WPARAM>(index), 0);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so without this message the page would not learn of the
    // choice.
    win::SendMessage(page->Window(), win::WM_COMMAND, win::MAKEWPARAM(id, win::CBN_SELCHANGE),
                     reinterpret_cast<win::LPARAM>(Item(id)));
  }
  // BM_CLICK makes the button notify its parent itself, so no WM_COMMAND is needed as in Choose.
  void Click(int id) { win::SendMessage(Item(id), win::BM_CLICK, 0, 0); }
  FhMP3Param FilterBlock() {
    FhMP3Param p;
    flt->GetParam(&p);
    return p;
  }

  ComPtr<FhMP3Flt> flt;
  ComPtr<FhMP3Prop> page;
  win::HWND parent = nullptr;
  uint32_t status = 0;
};

TEST(FhMP3PropertyPage, ShowsTheBlockAndKeepsWhatItCannotShow) {
  FhMP3Param p = DefaultParam();
  p.bitRate = 144000;   // not in the list: no selection
  p.copyrightFlag = 1;  // shown checked, though the coder only takes -1
  p.paddingMode = 2;
  Page pg(p);
  EXPECT_EQ(pg.Selected(FhMP3Prop::kQuality), 2);
  EXPECT_EQ(pg.Selected(FhMP3Prop::kPadding), 2);
  EXPECT_EQ(pg.Selected(FhMP3Prop::kBitRate), -1);
  // 14 entries give the indexes 0 to 13; the next test picks 13, the last.
  EXPECT_EQ(win::SendMessage(pg.Item(FhMP3Prop::kBitRate), win::CB_GETCOUNT, 0, 0), 14);
  EXPECT_FALSE(pg.Checked(FhMP3Prop::kDualMono));
  EXPECT_TRUE(pg.Checked(FhMP3Prop::kPrivate));
  EXPECT_TRUE(pg.Checked(FhMP3Prop::kCopyright));
  EXPECT_FALSE(pg.Checked(FhMP3Prop::kOriginal));
  EXPECT_EQ(pg.page->IsPageDirty(), dshow::S_FALSE);

  // Unchecking and checking again stores -1; the unshown rate goes back unchanged.
  pg.Click(FhMP3Prop::kCopyright);
  pg.Click(FhMP3Prop::kCopyright);
  EXPECT_EQ(pg.page->IsPageDirty(), dshow::S_OK);
  EXPECT_EQ(pg.status, PROPPAGESTATUS_DIRTY);
  EXPECT_EQ(pg.page->Apply(), dshow::S_OK);
  EXPECT_EQ(pg.page->IsPageDirty(), dshow::S_FALSE);
  EXPECT_EQ(pg.FilterBlock().copyrightFlag, 1);  // nothing reaches the filter before closing
  // Disconnecting hands the applied block over: the flag goes from 1 to -1 only now.
  pg.page->OnDisconnect();
  EXPECT_EQ(pg.FilterBlock().copyrightFlag, -1);
  EXPECT_EQ(pg.FilterBlock().bitRate, 144000);
}

TEST(FhMP3PropertyPage, OnlyAppliedEditsReachTheFilterWhenThePageCloses) {
  struct Case {
    const char* what;
    bool apply_first, edit_after;
    int32_t want_rate;
    int16_t want_dual;
  } cases[] = {
      {"cancelled without applying", false, false, 128000, 0},
      {"applied, then closed", true, false, 320000, -1},
      {"applied, edited again, cancelled", true, true, 320000, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new filter and page for each case, so no edit carries over.
    Page pg(DefaultParam());
    pg.Choose(FhMP3Prop::kBitRate, 13);  // "320"
    pg.Click(FhMP3Prop::kDualMono);
    if (k.apply_first) pg.page->Apply();
    if (k.edit_after) {
      // These edits stay unapplied. In the third case the list moves to entry 0 and dual mono is
      // clicked off again, yet the filter must get 320000 and -1 from the earlier Apply.
      pg.Choose(FhMP3Prop::kBitRate, 0);
      pg.Click(FhMP3Prop::kDualMono);
    }
    pg.page->OnDisconnect();
    EXPECT_EQ(pg.FilterBlock().bitRate, k.want_rate);
    EXPECT_EQ(pg.FilterBlock().dualMono, k.want_dual);
  }
}

TEST(FhMP3PropertyPage, RefusesAnObjectWithoutTheInterface) {
  HRESULT hr = dshow::S_OK;
  ComPtr<FhMP3Prop> page(FhMP3Prop::CreateInstance(nullptr, &hr));
  EXPECT_EQ(page->OnConnect(nullptr), dshow::E_POINTER);
  ComPtr<FhMP3Prop> other(FhMP3Prop::CreateInstance(nullptr, &hr));
  // Another page serves as a valid object that lacks the filter's interface, which is told apart
  // from null by its status.
  EXPECT_EQ(page->OnConnect(other.get()), dshow::E_NOINTERFACE);
  // Disconnecting succeeds even though neither connection was accepted.
  EXPECT_EQ(page->OnDisconnect(), dshow::S_OK);
}

}  // namespace
