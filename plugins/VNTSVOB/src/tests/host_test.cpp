// The DVD-Video import through the test host, on folders authored with dvdauthor.
#include "tpihost/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dvd_media.h"
#include "qvvob/ifo.h"
#include "vntsvob/vob_file_reader.h"

namespace {

class VobHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTSVOB_MODULE, &error)) << error;
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSVOB_CODEC_DIR);
    ASSERT_EQ(host_.Initialize(), 0);
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
    dir_ = vobtest::VideoTs();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  // The cells of title 1 in play order, read from the title set as the reader sees them.
  std::vector<int64_t> CellDurations(const std::string& dir) {
    auto vmg = qvvob::VMG::CreateInstance(dir + "VIDEO_TS.IFO");
    auto pgc = vmg->GetTitleSet(1)->GetPGCIT()->GetItem(0)->GetPGCI();
    std::vector<int64_t> d;
    for (int c = 1; c <= pgc->GetCellCount(); ++c)
      d.push_back(qvvob::PlaybackTicks(pgc->GetCellPlaybackTable()->GetItem(c)->GetPlaybackTime()));
    return d;
  }
  int SetValue(const char* key, int32_t value) {
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey(key);
    if (!item) return -1;
    *static_cast<int32_t*>(item->value) = value;
    return host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, tpihost::Host::Arg(item));
  }
  tpihost::Host host_;
  uintptr_t inst_ = 0;
  std::string dir_;
};

// Whatever file of the folder is chosen, the source is the folder's titles.
TEST_F(VobHostTest, OpensTheFolderOfAnyOfItsFilesAndListsItsTitles) {
  for (const char* file : {"VIDEO_TS.IFO", "VTS_01_1.VOB", "VTS_01_0.BUP"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(host_.OpenSource(inst_, dir_ + file), 0);
    TPIConfigItem* title = host_.ConfigList(inst_)->FindKey("dvd_title_number");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(title->list_texts, nullptr);
    EXPECT_STREQ(title->list_texts, "1\n2");
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    int64_t sum = 0;
    for (int64_t d : CellDurations(dir_)) sum += d;
    EXPECT_EQ(info.duration, sum);
    EXPECT_EQ(std::string(info.file_name), dir_ + "VIDEO_TS.IFO");
    EXPECT_TRUE(info.flags & TPISourceInfo::kHasVideo);
    EXPECT_TRUE(info.flags & TPISourceInfo::kHasAudio);
  }
}

TEST_F(VobHostTest, DeliversEveryCellOfATitleOnOneTimeLine) {
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  const std::vector<int64_t> cells = CellDurations(dir_);
  ASSERT_EQ(cells.size(), 3u);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  int64_t frames = 0;
  for (int64_t d : cells) frames += d / vobtest::kFrame;
  const auto video = host_.Samples(0);
  ASSERT_EQ(int64_t(video.size()), frames);
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].start, int64_t(i) * vobtest::kFrame) << i;
    EXPECT_EQ(video[i].end - video[i].start, vobtest::kFrame) << i;
  }
  // The sound runs on without gaps and as long as the pictures.
  int64_t samples = 0, last_end = 0;
  for (const auto& a : host_.Samples(1)) {
    EXPECT_LE(a.start, last_end + 1);
    EXPECT_GE(a.start, last_end - 1);
    last_end = a.end;
    samples += a.sample_count;
  }
  int64_t total = 0;
  for (int64_t d : cells) total += d;
  EXPECT_NEAR(double(samples), double(total) * 48000 / 27000000, 3);
  int finished = 0, errors = 0;
  for (const auto& s : host_.Statuses()) {
    finished += s.type == TPI_STATUS_FINISHED;
    errors += s.type == TPI_STATUS_ERROR;
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(errors, 0);
}

}  // namespace
