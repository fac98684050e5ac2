// The target list and the conversion list: one row per document item or output path, the
// first row selected, records found again by their key.
#include "tv3pages/dest_lists.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "win/controls.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// Drives both list boxes headlessly as children of a recording page and judges them by what their
// calls return. AddItem gives the new row's index, or -1 when it refuses a null item or one
// already shown. Each list starts with row 0 selected, and later additions leave that selection
// alone. The services object comes first in each test because its constructor picks the backend
// and, being destroyed last, it outlives the windows.
TEST(TargetList, OneRowPerDocumentItemAndTheFirstSelected) {
  QuietServices services;
  Page page;
  CDestListBox box;
  ASSERT_TRUE(box.Create(WC_LISTBOX, "", WS_CHILD | WS_VISIBLE | LBS_NOTIFY, RECT{0, 0, 200, 200},
                         &page, 1007));
  tv3app::CDstDocModule dvd, mp3;
  dvd.name = "DVD-Video";
  mp3.name = "MP3";
  mp3.description = "MPEG-1 Layer III";
  EXPECT_EQ(box.AddItem(nullptr, 1), -1);
  EXPECT_EQ(box.AddItem(&dvd, 1), 0);
  EXPECT_EQ(box.GetCurSel(), 0);
  EXPECT_EQ(box.AddItem(&dvd, 1), -1);  // already shown
  EXPECT_EQ(box.AddItem(&mp3, 1), 1);
  EXPECT_EQ(box.GetCount(), 2);
  EXPECT_EQ(box.GetCurSel(), 0);
  EXPECT_STREQ(box.GetTitle(1), "MP3");
  EXPECT_EQ(box.GetTitle(2), nullptr);
  ASSERT_TRUE(box.GetItem(1));
  EXPECT_EQ(box.GetItem(1)->item, &mp3);
  EXPECT_EQ(box.GetItem(1)->flag, 1);
  box.DeleteRow(0);
  EXPECT_EQ(box.GetCount(), 1);
  // Deleting row 0 moved MP3 up from row 1, so the item added next gets index 1.
  EXPECT_STREQ(box.GetTitle(0), "MP3");
  // A deleted item can have its row again.
  EXPECT_EQ(box.AddItem(&dvd, 1), 1);
  box.Clear();
  EXPECT_EQ(box.GetCount(), 0);
  EXPECT_EQ(box.GetItem(0), nullptr);
}

TEST(ConversionList, OutputsByExactPathWithTheTargetOnlyWhileRunning) {
  QuietServices services;
  Page page;
  CProgListBox box;
  ASSERT_TRUE(box.Create(WC_LISTBOX, "", WS_CHILD | WS_VISIBLE | LBS_NOTIFY, RECT{0, 0, 200, 200},
                         &page, 1007));
  // An invented address: the test only compares this pointer and never reads through it.
  auto* target = reinterpret_cast<CVNTDstModule*>(uintptr_t(0x1000));
  EXPECT_EQ(box.AddItem(target, "/out/news.mpg", "MPEG-2 PS", "Pass 1 of 2", 0), 0);
  EXPECT_EQ(box.GetCurSel(), 0);
  // The path alone decides: a different status text and done value do not make it a new row.
  EXPECT_EQ(box.AddItem(target, "/out/news.mpg", "MPEG-2 PS", "", 1), -1);
  // Only letter case differs: another output.
  EXPECT_EQ(box.AddItem(target, "/out/NEWS.mpg", "MPEG-2 PS", "", 1), 1);
  CProgListItem* running = box.FindItem("/out/news.mpg");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->target, target);
  EXPECT_EQ(running->status, "Pass 1 of 2");
  CProgListItem* done = box.FindItem("/out/NEWS.mpg");
  ASSERT_TRUE(done);
  // The same target was passed in, but the row was added with done 1, so it keeps none.
  EXPECT_EQ(done->target, nullptr);
  EXPECT_EQ(done->done, 1);
  EXPECT_EQ(box.FindItem("/out/other.mpg"), nullptr);
  EXPECT_EQ(box.FindItem(nullptr), nullptr);
  box.Clear();
  EXPECT_EQ(box.FindItem("/out/news.mpg"), nullptr);
}

}  // namespace
