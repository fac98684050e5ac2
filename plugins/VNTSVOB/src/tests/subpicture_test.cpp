// The subtitle streams of a DVD-Video title: read cell by cell as whole sub-picture units with
// the program chain's palette, never chosen for delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dvd_media.h"
#include "qvvob/ifo.h"
#include "tpi/config_list.h"
#include "vntsvob/config.h"

namespace {

TEST(VobSubPictures, EachCellGivesItsSubtitleUnitWithThePalette) {
  const std::string dir = vobtest::SubtitleVideoTs();
  ASSERT_FALSE(dir.empty());
  vntsvob::CConfig config(qvvob::VMG::CreateInstance(dir + "VIDEO_TS.IFO"));
  const std::string codecs = std::string(VNTSVOB_CODEC_DIR) + "/";
  config.SetCodecPaths(codecs + "xqempeg3.dll", codecs + "qvac3d.dll");
  TPIConfigList list;
  config.Initialize(&list);
  const std::vector<vntsvob::CellEntry> cells = config.GetCellList();
  ASSERT_EQ(cells.size(), 2u);
  const qvmpeg::CID sub(0, 0xBD, 0x20);
  for (const vntsvob::CellEntry& cell : cells) {
    SCOPED_TRACE(cell.selection.cell);
    // The stream is there, but none is chosen for delivery.
    const std::vector<qvmpeg::CID> streams = config.ListCellStreams(cell.selection);
    EXPECT_NE(std::find(streams.begin(), streams.end(), sub), streams.end());
    EXPECT_EQ(config.GetSubPicStreamId(cell.selection.program_chain), qvmpeg::CID(0, 0, 0));

    auto graph = qvstream::GraphManager::CreateInstance();
    auto reader = config.CreateReader(*graph, cell.selection);
    ASSERT_TRUE(reader);
    auto splitter = config.BuildUncheckedSplitter(*graph, reader);
    qvvob::SubPicSourcePtr source = config.BuildSubPicBranch(*graph, splitter, sub, cell.selection);
    graph->Activate();
    std::vector<qvvob::SubPicUnitPtr> units;
    while (qvvob::SubPicUnitPtr u = source->NextSubPicUnit()) units.push_back(u);
    graph->Inactivate();
    ASSERT_EQ(units.size(), 1u);
    // A whole unit: its size field (the first two bytes) is its length.
    const uint8_t* b = units[0]->GetBuffer();
    ASSERT_GE(units[0]->GetSize(), 4u);
    EXPECT_EQ(uint32_t(b[0] << 8 | b[1]), units[0]->GetSize());
    // The palette is the program chain's colour table, as red, green and blue.
    auto info = units[0]->GetInfo();
    ASSERT_TRUE(info);
    const uint8_t* palette = info->GetPalette();
    EXPECT_TRUE(std::any_of(palette, palette + 48, [](uint8_t v) { return v != 0; }));
    // It is shown inside its own cell.
    EXPECT_TRUE(units[0]->GetTimeFlags() != 0);
  }
}

}  // namespace
