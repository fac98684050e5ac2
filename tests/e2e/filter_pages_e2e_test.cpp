// The video filter pages over the real engine and its filters: a filter added on the page
// changes the filtered picture and leaves the unfiltered one; moves and removals reach the
// engine's chain; the preview window shows the same frame and closes cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "e2e_support.h"
#include "pages_fixture.h"
#include "tv3app/document.h"
#include "tv3pages/ctrl_list_item.h"
#include "tv3pages/filter_pages.h"
#include "tv3pages/page_services.h"
#include "win/backend.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace tv3pages;

namespace {

class Host : public mfc::CWnd {
 public:
  Host() { CreateEx(0, "Static", "view", WS_POPUP | WS_VISIBLE, RECT{0, 0, 900, 620}, nullptr, 0); }
  ~Host() override { DestroyWindow(); }
};

using Pixels = std::basic_string<uint32_t>;

Pixels PixelsOf(CScrWindow& w) {
  Pixels px;
  int cx = 0, cy = 0;
  HBITMAP b = w.Bitmap();
  if (!b || !GetBitmapPixels(b, &cx, &cy, &px)) return {};
  return px;
}

// The share of pixels whose colour differs by more than a few levels.
double ChangedShare(const Pixels& a, const Pixels& b) {
  if (a.empty() || a.size() != b.size()) return -1;
  size_t changed = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const int x = int(a[i] >> shift & 0xFF), y = int(b[i] >> shift & 0xFF);
      if (std::abs(x - y) > 4) {
        ++changed;
        break;
      }
    }
  }
  return double(changed) / double(a.size());
}

class FilterPagesE2E : public e2e::PagesTest {
 protected:
  void SetUp() override {
    e2e::PagesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto to_bitmap = engine_->Function<int (*)(uintptr_t, int32_t, int32_t, int32_t, int32_t,
                                               int32_t, uintptr_t, uintptr_t)>("Sample2Bitmap");
    auto release = engine_->Function<int (*)(TPISample*)>("ReleaseSampleMFC");
    ASSERT_TRUE(to_bitmap && release);
    Services().sample_to_bitmap = [to_bitmap](TPISample* s, int x, int y, int cx, int cy, int z,
                                              HBITMAP* out) {
      return to_bitmap(reinterpret_cast<uintptr_t>(s), x, y, cx, cy, z,
                       reinterpret_cast<uintptr_t>(out), 0);
    };
    Services().release_sample = [release](TPISample* s) { return release(s); };
    FilterHooks() = FilterPageHooks();
  }
  void TearDown() override {
    SetFilterPresetRunner(nullptr);
    ResetServices();
    FilterHooks() = FilterPageHooks();
    e2e::ProgramTest::TearDown();
  }
  // Adds the engine's shipped video filter of that name to the page's source, as the preset
  // dialog does when it is chosen.
  void AddFiltersNamed(JobManager* jm, tv3app::CVantiroDoc* doc, std::vector<std::string> names) {
    SetFilterPresetRunner([jm, doc, names](const FilterPresetRun& run) mutable {
      if (names.empty()) return int(IDCANCEL);
      const std::string name = names.front();
      names.erase(names.begin());
      for (int i = 0; i < jm->GetFilterPresetCount(run.kind); ++i) {
        VNTPresetInfo p{};
        if (jm->GetFilterPreset(run.kind, i, &p) != 0 || name != p.name) continue;
        CVNTFltModule* added = nullptr;
        if (jm->ApplySourceFilterPreset(run.source, &p, &added) != 0 || !added)
          return int(IDCANCEL);
        doc->AddFilterItem(run.source, added, run.kind == 0);
        return int(IDOK);
      }
      return int(IDCANCEL);
    });
  }
  // A short stream with sound added to the engine as the document's only source: its item.
  static void AddStreamSource(JobManager* jm, tv3app::CVantiroDoc* doc,
                              tv3app::CSrcDocModule** item) {
    CVNTSrcModule* src = nullptr;
    ASSERT_EQ(jm->AddSourceFile(e2e::TsMp2At48k(1).c_str(), &src, nullptr, 0), 0);
    ASSERT_TRUE(doc->AddSourceItem(src));
    *item = const_cast<tv3app::CSrcDocModule*>(&doc->Sources().front());
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) PumpMessages();
  }
  // The video page on the item over host, at the host's size and settled.
  void OpenVideoPage(tv3app::CVantiroDoc* doc, JobManager* jm, tv3app::CSrcDocModule* item,
                     Host* host, std::unique_ptr<CFilterPage>* page) {
    *page = OpenFilterPage(1, Context(doc, jm), item, nullptr, host);
    ASSERT_TRUE(*page);
    (*page)->MoveWindow(0, 0, 900, 620, TRUE);
    Settle();
  }
};

TEST_F(FilterPagesE2E, FilterAddedOnTheVideoPageShowsInTheFilteredPictureOnly) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  tv3app::CSrcDocModule* item = nullptr;
  ASSERT_NO_FATAL_FAILURE(AddStreamSource(job.operator->(), &doc, &item));
  CVNTSrcModule* src = item->source;
  item->preview_position = 10;
  AddFiltersNamed(job.operator->(), &doc, {"Colour and levels"});

  Host host;
  std::unique_ptr<CFilterPage> page;
  ASSERT_NO_FATAL_FAILURE(OpenVideoPage(&doc, job.operator->(), item, &host, &page));
  auto* video = dynamic_cast<CFilterVideo*>(page.get());
  ASSERT_TRUE(video);
  ASSERT_TRUE(video->previewLive);
  // The page starts where the source's previews were left.
  EXPECT_EQ(video->slider.GetPos(), 10);
  EXPECT_GT(video->timeline.stepCount, 20);
  EXPECT_FALSE(page->Enabled(CFilterPage::IDC_REMOVE));
  const Pixels before = PixelsOf(video->unfiltered);
  ASSERT_FALSE(before.empty());
  // Without a filter the filtered picture is the source's own.
  const Pixels plain = PixelsOf(video->filtered);
  if (!plain.empty()) {
    EXPECT_LT(ChangedShare(before, plain), 0.01);
  }

  page->SendMessage(WM_COMMAND, CFilterPage::IDC_ADD, 0);
  Settle();
  ASSERT_EQ(page->FilterCount(), 1);
  ASSERT_TRUE(job->GetSourceFilter(src, 0));
  EXPECT_TRUE(page->Enabled(CFilterPage::IDC_REMOVE));
  EXPECT_TRUE(page->Enabled(CFilterPage::IDC_SAVE_PRESET));
  EXPECT_EQ(page->properties->Rows().size(), 5u);  // the levels filter's five settings
  // Brightness raised in the filter's row: the list tells the page of the change.
  CVNTProperty* brightness = nullptr;
  for (const auto& row : page->properties->Rows())
    if (std::string(row->property->GetKey()) == "VNT_F_Brightness") brightness = row->property;
  ASSERT_TRUE(brightness);
  ASSERT_EQ(brightness->SetLong(80), 0);
  CTRLLIST_NOTIFY changed{};
  changed.hdr.hwndFrom = page->properties->m_hWnd;
  changed.hdr.idFrom = CFilterPage::IDC_PROPERTIES;
  changed.hdr.code = CTRLLIST_NOTIFY_CHANGED;
  page->SendMessage(WM_NOTIFY, CFilterPage::IDC_PROPERTIES, reinterpret_cast<LPARAM>(&changed));
  const Pixels after = PixelsOf(video->unfiltered);
  const Pixels filtered = PixelsOf(video->filtered);
  EXPECT_LT(ChangedShare(before, after), 0.01);
  // Most of the test picture is brighter; nothing is darker.
  EXPECT_GT(ChangedShare(after, filtered), 0.3);
  size_t darker = 0;
  for (size_t i = 0; i < after.size() && i < filtered.size(); ++i)
    if ((filtered[i] >> 8 & 0xFF) + 8 < (after[i] >> 8 & 0xFF)) ++darker;
  EXPECT_LT(darker, after.size() / 100);

  // Removed again: the engine's chain is empty and the filtered picture shows no change.
  page->SendMessage(WM_COMMAND, CFilterPage::IDC_REMOVE, 0);
  Settle();
  EXPECT_EQ(page->FilterCount(), 0);
  EXPECT_EQ(job->GetSourceFilter(src, 0), nullptr);
  EXPECT_TRUE(doc.Sources().front().filters.empty());
  EXPECT_FALSE(page->Enabled(CFilterPage::IDC_REMOVE_ALL));
  const Pixels cleared = PixelsOf(video->filtered);
  if (!cleared.empty()) {
    EXPECT_LT(ChangedShare(after, cleared), 0.01);
  }
  EXPECT_FALSE(page->closing);
  page->SendMessage(WM_COMMAND, CBaseDialog::kCloseId, 0);
  Settle();
  // The position is kept for the next page.
  EXPECT_EQ(item->preview_position, 10);
}

TEST_F(FilterPagesE2E, MovesAndRemoveAllReachTheEngineChain) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  tv3app::CSrcDocModule* item = nullptr;
  ASSERT_NO_FATAL_FAILURE(AddStreamSource(job.operator->(), &doc, &item));
  CVNTSrcModule* src = item->source;
  AddFiltersNamed(job.operator->(), &doc, {"Crop", "Colour and levels", "Deinterlace"});
  Host host;
  std::unique_ptr<CFilterPage> page;
  ASSERT_NO_FATAL_FAILURE(OpenVideoPage(&doc, job.operator->(), item, &host, &page));
  for (int i = 0; i < 3; ++i) page->SendMessage(WM_COMMAND, CFilterPage::IDC_ADD, 0);
  Settle();
  ASSERT_EQ(page->FilterCount(), 3);
  auto engine_names = [&] {
    std::vector<std::string> names;
    for (int i = 0; CVNTFltModule* f = job->GetSourceFilter(src, i); ++i) {
      VNTPresetInfo p{};
      f->GetDescription(&p);
      names.push_back(p.name);
    }
    return names;
  };
  auto tree_names = [&] {
    std::vector<std::string> names;
    for (int i = 0; i < page->FilterCount(); ++i)
      names.push_back(page->tree.GetItemText(page->tree.GetObjectItemAt(i)));
    return names;
  };
  using Names = std::vector<std::string>;
  // The last one added is selected: up moves it before the levels filter.
  EXPECT_FALSE(page->Enabled(CFilterPage::IDC_DOWN));
  page->SendMessage(WM_COMMAND, CFilterPage::IDC_UP, 0);
  Settle();
  EXPECT_EQ(engine_names(), (Names{"Crop", "Deinterlace", "Colour and levels"}));
  EXPECT_EQ(tree_names(), engine_names());
  // Dropping the first filter on the last moves it to the end.
  page->MoveFilterTo(page->tree.GetObjectItemAt(0), page->tree.GetObjectItemAt(2));
  Settle();
  EXPECT_EQ(engine_names(), (Names{"Deinterlace", "Colour and levels", "Crop"}));
  EXPECT_EQ(tree_names(), engine_names());
  // The document keeps the same items, not copies: the tree's records stay valid.
  std::vector<CVNTFltModule*> doc_order;
  for (const auto& f : doc.Sources().front().filters) doc_order.push_back(f.Filter());
  EXPECT_EQ(doc_order[2], job->GetSourceFilter(src, 2));
  EXPECT_FALSE(page->Enabled(CFilterPage::IDC_DOWN));
  EXPECT_TRUE(page->Enabled(CFilterPage::IDC_UP));

  page->SendMessage(WM_COMMAND, CFilterPage::IDC_REMOVE_ALL, 0);
  Settle();
  EXPECT_EQ(page->FilterCount(), 0);
  EXPECT_TRUE(engine_names().empty());
  EXPECT_TRUE(doc.Sources().front().filters.empty());
  // The pictures come back after Remove all.
  auto* video = dynamic_cast<CFilterVideo*>(page.get());
  EXPECT_FALSE(video->busy);
  EXPECT_TRUE(video->unfiltered.HasPicture());
}

TEST_F(FilterPagesE2E, PreviewWindowShowsTheFrameFollowsTheSliderAndClosesFromItsOwnButton) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  tv3app::CSrcDocModule* item = nullptr;
  ASSERT_NO_FATAL_FAILURE(AddStreamSource(job.operator->(), &doc, &item));
  AddFiltersNamed(job.operator->(), &doc, {"Colour and levels"});
  FilterHooks().previewLayout = 1;
  Host host;
  std::unique_ptr<CFilterPage> page;
  ASSERT_NO_FATAL_FAILURE(OpenVideoPage(&doc, job.operator->(), item, &host, &page));
  auto* video = dynamic_cast<CFilterVideo*>(page.get());
  page->SendMessage(WM_COMMAND, CFilterPage::IDC_ADD, 0);
  page->SendMessage(WM_COMMAND, CFilterVideo::IDC_PREVIEW_WINDOW, 0);
  Settle();
  ASSERT_TRUE(video->previewWindow);
  EXPECT_TRUE(FilterHooks().previewWindowOpen);
  CFilterPreview* w = video->previewWindow.get();
  EXPECT_TRUE(w->geometry.stacked);
  EXPECT_GT(w->frameCount, 20);
  EXPECT_TRUE(w->unfiltered.HasPicture());
  EXPECT_TRUE(w->filtered.HasPicture());
  // The window's slider moves the page's.
  w->slider.SetPos(7);
  w->SendMessage(WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0),
                 reinterpret_cast<LPARAM>(w->slider.m_hWnd));
  EXPECT_EQ(video->slider.GetPos(), 7);

  // Closing from the window itself: the page forgets it, the layout is kept.
  w->SendMessage(WM_CLOSE, 0, 0);
  Settle();
  EXPECT_FALSE(video->previewWindow);
  EXPECT_FALSE(FilterHooks().previewWindowOpen);
  EXPECT_EQ(FilterHooks().previewLayout, 1);
  page->SendMessage(WM_COMMAND, CBaseDialog::kCloseId, 0);
  Settle();
  EXPECT_EQ(item->preview_position, 7);
}

}  // namespace
