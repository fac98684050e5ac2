/*
 * Checks the DVD target's settings at three levels: the manager that ties the settings to each
 * other, the widget rules beneath it, and the read-only views that turn raw parameter codes into
 * encoder values. The settings tests write a field in the shared DVDParams, pass its address to
 * the manager, then read back both the parameters and the TPIConfigList items. The framework tests
 * use a tiny manager of their own, so ranges, steps and dependency edges can be set freely. Within
 * a test the steps build on each other's state, so their order matters.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tpi/protocol.h"
#include "vntdstdvd/dst_dvd_ui.h"

namespace {

// Fixes both encoder answers at construction, so the expected lists and defaults don't depend on
// what is installed on the machine running the tests.
class FakeGlobal : public GlobalConfig {
 public:
  FakeGlobal(bool ac3, bool pro) : GlobalConfig(nullptr), ac3_(ac3), pro_(pro) {}
  bool IsAc3EncoderAvailable() const override { return ac3_; }
  bool IsProAc3EncoderAvailable() const override { return pro_; }

 private:
  bool ac3_, pro_;
};

// Returns the numbers behind a list item. The item carries no count, so it is taken from the
// texts: entries are separated by newlines, and "a\nb" has one newline and so two values. Empty
// text gives no values, and a missing item or array gives an empty vector.
std::vector<int32_t> Values(const TPIConfigItem* item) {
  std::vector<int32_t> v;
  if (!item || !item->list_texts || !item->list_values) return v;
  size_t n = item->list_texts[0] ? 1 : 0;
  for (const char* c = item->list_texts; *c; ++c) n += *c == '\n';
  return std::vector<int32_t>(item->list_values, item->list_values + n);
}

// One complete set of settings for a test. The manager is built from params, global and list, so
// ui is declared last: members are destroyed in reverse order, and it goes before the objects it
// was given.
struct Dvd {
  explicit Dvd(bool ac3 = true) : global(ac3, false), params(std::make_shared<DVDParams>()) {
    ui = std::make_unique<DstDVDUIManager>(params, global, list);
    ui->CreateWidgets();
  }
  TPIConfigItem* Item(const char* key) { return list.FindKey(key); }
  // Bit 0 of an item's state means disabled. The key must exist, since the item isn't checked for
  // null here.
  bool Enabled(const char* key) { return (Item(key)->state & 1) == 0; }
  // Stores first and notifies second, because the manager reads the new value through the pointer.
  // The address also tells it which setting changed, so value has to be the field inside params
  // and not a copy.
  int32_t Change(int32_t& value, int32_t to) {
    value = to;
    return ui->OnValueChanged(&value);
  }
  FakeGlobal global;
  TPIConfigList list;
  DVDParamsPtr params;
  std::unique_ptr<DstDVDUIManager> ui;
};

TEST(DVDSettings, ItemsDefaultsAndLists) {
  Dvd d;
  // This has to be an ASSERT: the loop below indexes 21 items and would run past a shorter list.
  ASSERT_EQ(d.list.Count(), 21);
  const char* order[] = {"format",
                         "frame_size",
                         "frame_rate",
                         "aspect_ratio_code",
                         "video_bitrate",
                         "quality_code",
                         "max_gop_size",
                         "max_ip_distance",
                         "is_closed_gop",
                         "is_stable_ip_distance",
                         "is_constant_gop_rate",
                         "dc_prevision",
                         "audio_type",
                         "mpeg_audio_acm",
                         "has_mpeg_audio_copyright_bit",
                         "has_mpeg_audio_original_bit",
                         "mpeg_audio_bitrate",
                         "pcm_channels",
                         "pcm_sample_bits",
                         "ac3_acm",
                         "ac3_data_rate"};
  for (int i = 0; i < 21; ++i) EXPECT_STREQ(d.list.Item(i)->key, order[i]);

  struct Case {
    const char* key;
    int32_t value;
    std::vector<int32_t> list;
    bool enabled;
    uint32_t flags;
  };
  // An empty list here means the item's list is not compared, as for edit and check boxes. The
  // table has 18 of the 21 keys; is_stable_ip_distance, is_constant_gop_rate and
  // has_mpeg_audio_original_bit are checked for position only. With audio_type at 2, just the two
  // AC-3 settings of the audio group are enabled.
  const Case cases[] = {
      {"format", 0, {0, 1, 2}, true, 0x1000001},
      {"frame_size", 0, {0, 1}, true, 0},
      {"frame_rate", 2, {0, 2}, true, 0},
      {"aspect_ratio_code", 2, {2, 3}, true, 0},
      {"video_bitrate", 6000, {}, true, 0},
      {"quality_code", 0, {0, 2, 7, 8}, true, 0},
      {"max_gop_size", 15, {}, true, 0},
      {"max_ip_distance", 3, {0, 1, 2, 3}, true, 0},
      {"is_closed_gop", 0, {}, true, 0},
      {"dc_prevision", 9, {8, 9, 10}, true, 0},
      {"audio_type", 2, {0, 1, 2}, true, 0x1000001},
      {"mpeg_audio_acm", 0, {0, 1, 3}, false, 1},
      {"has_mpeg_audio_copyright_bit", 0, {}, false, 1},
      {"mpeg_audio_bitrate", 224, {64, 96, 112, 128, 160, 192, 224, 256, 320, 384}, false, 1},
      {"pcm_channels", 2, {1, 2, 3, 4, 5, 6, 7, 8}, false, 1},
      {"pcm_sample_bits", 16, {16, 20, 24}, false, 1},
      {"ac3_acm", 2, {0, 2, 4}, true, 1},
      {"ac3_data_rate", 384, {128, 192, 256, 384}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TPIConfigItem* item = d.Item(c.key);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(item->value), c.value);
    if (!c.list.empty()) {
      EXPECT_EQ(Values(item), c.list);
    }
    EXPECT_EQ(d.Enabled(c.key), c.enabled);
    EXPECT_EQ(item->attributes, c.flags);
    EXPECT_EQ(item->group, -1);
  }
  EXPECT_EQ(d.Item("video_bitrate")->min.i, 500);
  EXPECT_EQ(d.Item("video_bitrate")->max.i, 9800);
  EXPECT_EQ(d.Item("max_gop_size")->max.i, 18);
  EXPECT_EQ(d.params->pcm_sample_rate, 48000);
  EXPECT_EQ(std::string(d.Item("ac3_data_rate")->list_texts),
            "128 kbps\n192 kbps\n256 kbps\n384 kbps");
}

// With no encoder, value 2 leaves the audio type list and the default moves to 1. The enabled
// state follows that default already at creation, without any change being reported.
TEST(DVDSettings, WithoutAnAc3EncoderPcmIsTheDefault) {
  Dvd d(false);
  EXPECT_EQ(d.params->audio_type, 1);
  EXPECT_EQ(Values(d.Item("audio_type")), (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(d.Enabled("pcm_channels"));
  EXPECT_FALSE(d.Enabled("ac3_acm"));
}

TEST(DVDSettings, ChangesFollowTheDependencies) {
  Dvd d;
  DVDParams& p = *d.params;
  // Format to program stream: AC-3 is no longer offered, MPEG audio takes over.
  EXPECT_EQ(d.Change(p.format, 1), TPI_CONFIG_CHANGED);
  // The format change removed value 2 from the audio list, so the type fell to 0, and that in turn
  // switched which audio settings are enabled: two levels of dependency from one call.
  EXPECT_EQ(p.audio_type, 0);
  EXPECT_TRUE(d.Enabled("mpeg_audio_acm"));
  EXPECT_TRUE(d.Enabled("has_mpeg_audio_original_bit"));
  EXPECT_FALSE(d.Enabled("ac3_data_rate"));
  // Back to VOB with MPEG audio: the value is still offered, nothing flips.
  EXPECT_EQ(d.Change(p.format, 0), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(p.audio_type, 0);

  // Frame size to 625/50: 25 fps alone, GOP maximum 15.
  p.max_gop_size = 18;
  // The result is UNCHANGED although the frame rate goes from 2 to 1 and the GOP limit from 18 to
  // 15. Callers can't use the result to tell whether other values moved.
  EXPECT_EQ(d.Change(p.frame_size, 1), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(p.frame_rate, 1);
  EXPECT_EQ(p.max_gop_size, 15);
  EXPECT_EQ(d.Item("max_gop_size")->max.i, 15);

  // Single channel MPEG audio drops the high rates.
  p.mpeg_audio_bitrate = 384;
  // In mode 3 the rate 384 is not offered and becomes 128, while 160 below is offered and stays.
  // The second call passes the mode already set, which shows that dependents are evaluated again
  // even when the value is the same.
  EXPECT_EQ(d.Change(p.mpeg_audio_acm, 3), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(p.mpeg_audio_bitrate, 128);
  p.mpeg_audio_bitrate = 160;
  EXPECT_EQ(d.Change(p.mpeg_audio_acm, 3), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(p.mpeg_audio_bitrate, 160);

  // PCM channels: 7 leaves 16 bits only, 6 allows 20.
  EXPECT_EQ(d.Change(p.audio_type, 1), TPI_CONFIG_CHANGED);
  // A direct write bypasses the manager, so the 24 stands until the next change makes it look at
  // the setting again.
  p.pcm_sample_bits = 24;
  d.Change(p.pcm_channels, 7);
  EXPECT_EQ(p.pcm_sample_bits, 16);
  EXPECT_EQ(Values(d.Item("pcm_sample_bits")), (std::vector<int32_t>{16}));
  p.pcm_sample_bits = 20;
  d.Change(p.pcm_channels, 6);
  EXPECT_EQ(p.pcm_sample_bits, 20);
  d.Change(p.pcm_channels, -1);  // not offered: back to two channels, 20 bits stay
  EXPECT_EQ(p.pcm_channels, 2);
  EXPECT_EQ(p.pcm_sample_bits, 20);

  // AC-3 mode 2 to 4: 384 stays, 192 becomes 448.
  EXPECT_EQ(d.Change(p.audio_type, 2), TPI_CONFIG_CHANGED);
  p.ac3_data_rate = 384;
  d.Change(p.ac3_acm, 4);
  EXPECT_EQ(p.ac3_data_rate, 384);
  // 192 is valid in mode 2 but not in mode 4, so it falls to that mode's default of 448; 384 is in
  // both lists and survives.
  p.ac3_data_rate = 192;
  d.Change(p.ac3_acm, 4);
  EXPECT_EQ(p.ac3_data_rate, 448);

  // Edit values: out of range becomes the default only when the setting itself changes.
  EXPECT_EQ(d.Change(p.video_bitrate, 100), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(p.video_bitrate, 6000);
  EXPECT_EQ(d.Change(p.video_bitrate, -1), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(p.video_bitrate, 6000);
  EXPECT_EQ(d.Change(p.dc_prevision, 10), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(p.dc_prevision, 10);
  // An address that belongs to no setting is accepted and gives 0.
  int32_t unbound = 0;
  EXPECT_EQ(d.ui->OnValueChanged(&unbound), 0);
}

// A small manager to reach the framework's own rules.
class TinyUI : public TvudUIManager {
 public:
  explicit TinyUI(TPIConfigList& list) : list_(list) {}
  void CreateWidgets() override {}
  // Counts evaluations, so that the cycle test can tell that a refresh ran and also stopped.
  void ReportStatus(int32_t*, bool changed) override {
    ++reports;
    UpdateStatus(changed ? TPI_CONFIG_CHANGED : TPI_CONFIG_UNCHANGED);
  }
  void QueryTexts(int32_t*, WidgetTextsQuery&) override {}
  // The edit field gets a stepped range whose default differs from its minimum, so clamping and
  // defaulting can be told apart. The other fields share 0 to 10 with default 0.
  void QueryEditBox(int32_t* v, EditBoxQuery& q) override {
    if (v == &edit) {
      q.minimum = 1, q.maximum = 100, q.step = 4, q.def = 9;
    } else {
      q.minimum = 0, q.maximum = 10, q.def = 0;
    }
  }
  void QueryCheckBox(int32_t*, CheckBoxQuery& q) override {
    q.def = false;
    q.visible = check_visible;
  }
  void QueryListBox(int32_t*, ListBoxQuery& q) override {
    q.texts = {"a", "b"};
    q.values = {1, 2};
    q.def = 2;
  }
  TPIConfigList& list_;
  int32_t edit = 0, a = 0, b = 0, c = 0, check = 0, list_value = 0;
  bool check_visible = true;
  int reports = 0;
};

TEST(WidgetFramework, EvaluationRules) {
  TPIConfigList list;
  TinyUI ui(list);
  ui.AddWidget(std::make_unique<EditBoxInt>(&ui, &ui.edit, "edit", &list));
  ui.AddWidget(std::make_unique<CheckBox>(&ui, &ui.check, "check", &list));
  ui.AddWidget(std::make_unique<ListBoxInt>(&ui, &ui.list_value, "list", &list));
  struct Case {
    int32_t in, out;
  };
  // In-range values snap down to the grid that starts at the minimum: 7 becomes 1 + 4 = 5, and 100
  // becomes 1 + 24 * 4 = 97. Values outside the range are not clamped but replaced by the default,
  // so both -1 and 101 give 9.
  for (Case c : {Case{7, 5}, Case{-1, 9}, Case{101, 9}, Case{1, 1}, Case{100, 97}}) {
    ui.edit = c.in;
    ui.Refresh(&ui.edit);
    EXPECT_EQ(ui.edit, c.out) << c.in;
  }
  ui.check = 1;
  ui.Refresh(&ui.check);
  EXPECT_EQ(ui.check, 1);  // visible keeps its value
  ui.check_visible = false;
  ui.Refresh(&ui.check);
  EXPECT_EQ(ui.check, 0);  // hidden goes back to its default
  // Bit 2 of the state marks a hidden item.
  EXPECT_EQ(list.FindItem(&ui.check)->state & 4, 4u);
  ui.list_value = 1;
  ui.Refresh(&ui.list_value);
  EXPECT_EQ(ui.list_value, 1);
  // 5 is not among the offered values 1 and 2, so the default 2 replaces it.
  ui.list_value = 5;
  ui.Refresh(&ui.list_value);
  EXPECT_EQ(ui.list_value, 2);
}

TEST(WidgetFramework, ChainsReachTheEndAndCyclesEnd) {
  TPIConfigList list;
  TinyUI ui(list);
  for (int32_t* v : {&ui.a, &ui.b, &ui.c})
    ui.AddWidget(std::make_unique<EditBoxInt>(&ui, v, "v", &list));
  // The first argument depends on the second. The last one forces the dependent back to its
  // default even when its value is valid: c holds 3, within 0 to 10, and still ends at 0.
  ui.AddDependency(&ui.b, &ui.a, false);
  ui.AddDependency(&ui.c, &ui.b, true);
  ui.a = 1;
  ui.b = 20;
  ui.c = 3;
  ui.Refresh(&ui.a);
  EXPECT_EQ(ui.b, 0);  // out of its range of 0 to 10
  EXPECT_EQ(ui.c, 0);  // forced through the edge
  ui.c = 4;
  ui.Refresh(nullptr);  // a full pass never forces
  EXPECT_EQ(ui.c, 4);
  // A cycle a -> b -> c -> a ends.
  ui.AddDependency(&ui.a, &ui.c, false);
  // The earlier refreshes have counted too, so the counter starts again here. The limit of 20 is
  // loose: it proves that the cycle stops, not how many steps it takes.
  ui.reports = 0;
  ui.Refresh(&ui.b);
  EXPECT_GT(ui.reports, 0);
  EXPECT_LT(ui.reports, 20);
}

// The views share the parameter object, so each field written below shows up in the next getter
// call without building the view again.
TEST(DVDParams, Views) {
  auto p = std::make_shared<DVDParams>();
  DVDVideoConfig v(p);
  DVDPcmConfig pcm(p);
  DVDAc3Config ac3(p);
  p->frame_rate = 0;
  EXPECT_EQ(v.GetFrameRate(), (DVDFraction{30000, 1001}));
  EXPECT_EQ(v.GetEncodeFrameRate(), (DVDFraction{24000, 1001}));
  p->frame_rate = 2;
  EXPECT_EQ(v.GetEncodeFrameRate(), (DVDFraction{1, 1}));
  p->aspect_ratio_code = 3;
  EXPECT_EQ(v.GetFrameSize(), (DVDFrameSize{720, 480}));
  EXPECT_EQ(v.GetHostFrameSize(), (DVDFrameSize{720, 486}));
  // The ratio fits 16:9 over the host's 486 lines and not the coded 480: 16/9 * 486/720 = 6/5. For
  // the 625-line size it is 16/9 * 576/720 = 64/45.
  EXPECT_EQ(v.GetPixelAspectRatio(), (DVDFraction{6, 5}));
  p->frame_size = 1;
  EXPECT_EQ(v.GetPixelAspectRatio(), (DVDFraction{64, 45}));
  // Both codes are invalid at once, and the message expected is the one for the aspect ratio.
  p->aspect_ratio_code = 5;
  p->frame_size = 9;
  try {
    v.GetPixelAspectRatio();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[DVDVideoConfig::GetPixelAspectRatio] unknown aspect ratio code");
  }
  EXPECT_EQ(v.GetModeFlags(), 0x400u);
  p->is_closed_gop = p->is_stable_ip_distance = p->is_constant_gop_rate = 1;
  // The three switches add 0x258 to the 0x400 that is there without them. That is four bits, so
  // the switches don't map to one bit each.
  EXPECT_EQ(v.GetModeFlags(), 0x658u);
  EXPECT_EQ(v.GetBufferSize(), 235520);
  p->pcm_sample_bits = 20;
  // 20-bit samples take four bytes, not three.
  EXPECT_EQ(pcm.GetContainerSize(), 4);
  p->pcm_sample_bits = 16;
  EXPECT_EQ(pcm.GetContainerSize(), 2);
  p->ac3_acm = 3;
  EXPECT_EQ(ac3.GetAudioCodingMode(), 7);
  EXPECT_FALSE(ac3.HasLfe());
  p->ac3_acm = 4;
  EXPECT_TRUE(ac3.HasLfe());
  p->ac3_data_rate = 320;
  // 320 is refused although the higher 640 is accepted, so the valid rates are a set and not a
  // range.
  EXPECT_THROW(ac3.GetDataRateCode(), std::logic_error);
  p->ac3_data_rate = 640;
  EXPECT_EQ(ac3.GetDataRateCode(), 18);
}

}  // namespace
