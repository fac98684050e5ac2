// The document mirror: items by engine object, removals, moves of items and filters, hints.
#include "tv3app/document.h"

#include <gtest/gtest.h>

#include <vector>

#include "tv3app/frame_logic.h"

namespace tv3app {
namespace {

// Engine objects are only stored and compared here: distinct addresses stand in for them.
template <class T>
T* Fake(int n) {
  return reinterpret_cast<T*>(uintptr_t(0x1000 + 16 * n));
}

class HintView : public win::mfc::CView {
 public:
  std::vector<intptr_t> hints;
  void OnUpdate(win::mfc::CView*, win::LPARAM hint, void*) override { hints.push_back(hint); }
};

std::vector<int> FilterOrder(const std::list<CFltInfoItem>& f) {
  std::vector<int> out;
  for (const auto& x : f)
    out.push_back(int((reinterpret_cast<uintptr_t>(x.Filter()) - 0x1000) / 16));
  return out;
}

TEST(AppDocument, FiltersMoveAmongTheirOwnKind) {
  struct Case {
    int filter;
    int index;
    std::vector<int> order;
  };
  // Video 1, audio 2, audio 3, video 4, video 5.
  const Case cases[] = {
      {5, 1, {1, 5, 2, 3, 4}},  // after the first video filter, audio between
      {5, 0, {5, 1, 2, 3, 4}}, {1, 2, {2, 3, 4, 5, 1}},
      {3, 0, {3, 1, 2, 4, 5}}, {2, 1, {1, 3, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    std::list<CFltInfoItem> f;
    for (int i : {1, 2, 3, 4, 5}) {
      bool video = i == 1 || i >= 4;
      f.push_back(video ? CFltInfoItem{Fake<CVNTFltModule>(i), nullptr}
                        : CFltInfoItem{nullptr, Fake<CVNTFltModule>(i)});
    }
    const CFltInfoItem* before = nullptr;
    for (const auto& x : f)
      if (x.Filter() == Fake<CVNTFltModule>(c.filter)) before = &x;
    ASSERT_TRUE(MoveFilter(&f, Fake<CVNTFltModule>(c.filter), c.index));
    EXPECT_EQ(FilterOrder(f), c.order) << c.filter << " to " << c.index;
    // The filter pages hold the items' addresses: the item moves, it is not copied.
    const CFltInfoItem* after = nullptr;
    for (const auto& x : f)
      if (x.Filter() == Fake<CVNTFltModule>(c.filter)) after = &x;
    EXPECT_EQ(after, before) << c.filter;
  }
  std::list<CFltInfoItem> empty;
  EXPECT_FALSE(MoveFilter(&empty, Fake<CVNTFltModule>(1), 0));
}

TEST(AppDocument, ItemsByEngineObject) {
  CVantiroDoc doc;
  EXPECT_FALSE(doc.AddSourceItem(Fake<CVNTSrcModule>(1)));  // no engine to read it from
  EXPECT_FALSE(doc.AddSourceItem(nullptr, SourceRow{}));
  for (int i : {1, 2, 3}) ASSERT_TRUE(doc.AddSourceItem(Fake<CVNTSrcModule>(i), SourceRow{}));
  EXPECT_TRUE(doc.IsModified());
  const CSrcDocModule* third = &doc.Sources().back();
  ASSERT_TRUE(doc.MoveSource(Fake<CVNTSrcModule>(3), 0));
  ASSERT_TRUE(doc.MoveSource(Fake<CVNTSrcModule>(1), 2));
  std::vector<CVNTSrcModule*> order;
  for (const auto& s : doc.Sources()) order.push_back(s.source);
  EXPECT_EQ(order, (std::vector<CVNTSrcModule*>{Fake<CVNTSrcModule>(3), Fake<CVNTSrcModule>(2),
                                                Fake<CVNTSrcModule>(1)}));
  // A moved item is the same item: the pages' rows keep pointing at it.
  EXPECT_EQ(&doc.Sources().front(), third);
  EXPECT_TRUE(doc.AddFilterItem(Fake<CVNTSrcModule>(2), Fake<CVNTFltModule>(9), true));
  EXPECT_FALSE(doc.AddFilterItem(Fake<CVNTSrcModule>(7), Fake<CVNTFltModule>(9), true));
  EXPECT_FALSE(doc.RemoveSource(Fake<CVNTSrcModule>(2), Fake<CVNTFltModule>(8)));
  EXPECT_TRUE(doc.RemoveSource(Fake<CVNTSrcModule>(2), Fake<CVNTFltModule>(9)));
  EXPECT_EQ(doc.Sources().size(), 3u);
  EXPECT_TRUE(doc.RemoveSource(Fake<CVNTSrcModule>(2)));
  EXPECT_EQ(doc.Sources().size(), 2u);
  EXPECT_FALSE(doc.RemoveSource(Fake<CVNTSrcModule>(2)));

  ASSERT_TRUE(doc.AddTargetItem(Fake<CVNTDstModule>(1), "DVD", "VOB set"));
  EXPECT_TRUE(doc.RemoveTarget(Fake<CVNTDstModule>(1)));
  EXPECT_EQ(doc.GetJobLength(), 0);
  EXPECT_FALSE(doc.RebuildFromEngine());
}

TEST(AppDocument, NewProjectAnnouncesItself) {
  CVantiroDoc doc;
  HintView view;
  doc.AddView(&view);
  doc.AddSourceItem(Fake<CVNTSrcModule>(1), SourceRow{});
  doc.SetProjectPath("/p/a.TVP");
  doc.NewProject();
  EXPECT_TRUE(doc.Sources().empty());
  EXPECT_EQ(doc.ProjectPath(), "");
  EXPECT_EQ(view.hints, (std::vector<intptr_t>{4103, 4114, 4097, 4100, 4118, 4119}));
  doc.RemoveView(&view);
}

}  // namespace
}  // namespace tv3app
