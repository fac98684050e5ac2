// The MP3 target's settings: the record with its defaults, the nine config items, and the
// bit-rate list, which the encoder gives for the chosen sample rate, channels and quality.
#include <algorithm>
#include <string>

#include "dst_mp3.h"

namespace {

// Item state bits: greyed out and hidden.
constexpr uint32_t kGreyed = TPI_STATE_DISABLED;
constexpr uint32_t kHidden = TPI_STATE_LIST_PANE;
constexpr uint32_t kAddFlags = 1;

// Sets or clears just the two bits and leaves the rest of the item's state alone. A null item is
// skipped, so the result of a lookup or an add can be passed straight in.
void FollowRecord(TPIConfigItem* item, bool enabled, bool hidden) {
  if (!item) return;
  item->state = enabled ? (item->state & ~kGreyed) : (item->state | kGreyed);
  item->state = hidden ? (item->state | kHidden) : (item->state & ~kHidden);
}

// Puts a line break between labels and none after the last, so {"32", "40"} becomes "32\n40" and
// an empty list gives an empty string. The order must stay that of the values, since the two are
// paired by position.
std::string Joined(const std::vector<std::string>& labels) {
  std::string s;
  for (size_t i = 0; i < labels.size(); ++i) s += (i ? "\n" : "") + labels[i];
  return s;
}

// The item is bound to the address of o.value. That address is also how the item is found again
// and recognised when it changes, so the record must stay where it is while the list is in use.
TPIConfigItem* AddList(TPIConfigList& list, uint32_t cat, uint32_t label, uint32_t help,
                       const char* key, CDstMP3Options::OptionList& o) {
  TPIConfigItem* item =
      list.AddListBox(cat, label, help, key, &o.value, Joined(o.labels).c_str(), o.values.data(),
                      static_cast<int>(o.values.size()), o.def, 1, kAddFlags);
  FollowRecord(item, o.enabled, o.hidden);
  return item;
}

}  // namespace

CDstMP3Options::CDstMP3Options() {
  channel_mode.Add(2, "Stereo");
  channel_mode.Add(0, "Dual Channel");
  channel_mode.Add(1, "Single Channel");
  channel_mode.value = channel_mode.def = 2;
  quality.Add(2, "Highest Quality");
  quality.Add(1, "High Quality");
  quality.Add(0, "High Speed");
  quality.value = quality.def = 2;
  const std::pair<int32_t, const char*> rates[] = {{16000, "16.000"}, {22050, "22.050"},
                                                   {24000, "24.000"}, {32000, "32.000"},
                                                   {44100, "44.100"}, {48000, "48.000"}};
  for (const auto& [v, label] : rates) sample_rate.Add(v, label);
  sample_rate.value = sample_rate.def = 48000;
  // Values are in bit/s and labels in kbit/s. This full list serves until RebuildBitRates puts the
  // encoder's own rates in its place.
  for (int k : {16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320})
    bit_rate.Add(k * 1000, std::to_string(k));
  bit_rate.value = bit_rate.def = 128000;
  // In the order value, maximum, minimum, default, enabled, hidden. It starts hidden because the
  // default mode is CBR, where bit_rate applies instead.
  max_bit_rate = {128, 320, 32, 128, true, true};
  bit_rate_mode.Add(1, "CBR (Constant Bitrate)");
  bit_rate_mode.Add(0, "VBR (Variable Bitrate)");
  bit_rate_mode.value = bit_rate_mode.def = 1;
  // Not enabled but not hidden either: under CBR the quality stays in view, greyed.
  audio_quality = {50.0f, 100.0f, 1.0f, 50.0f, false, false};
}

// Gives bit/s in both modes. The VBR limit is held in kbit/s, so 256 becomes 256000.
uint32_t CDstMP3Config::GetBitRate() const {
  if (options_->bit_rate_mode.value) return static_cast<uint32_t>(options_->bit_rate.value);
  return static_cast<uint32_t>(options_->max_bit_rate.value) * 1000u;
}

// CBR reports 0; in VBR the fraction is cut off, so 50.9 gives 50.
int32_t CDstMP3Config::GetVbrQuality() const {
  if (options_->bit_rate_mode.value) return 0;
  return static_cast<int32_t>(options_->audio_quality.value);
}

// Keeps both pointers without owning them, and a null one is refused before anything is changed.
// The items must exist before OnConfigChanged(nullptr) runs, as it looks them up to fit them to
// the settings.
int CDstMP3Config::Attach(CDstMP3Options* options, TPIConfigList* list) {
  if (!options || !list) return static_cast<int>(vntdstfhmp3::kErrParameter);
  options_ = options;
  list_ = list;
  BuildConfigItems();
  OnConfigChanged(nullptr);
  return 0;
}

void CDstMP3Config::BuildConfigItems() {
  CDstMP3Options& o = *options_;
  TPIConfigList& l = *list_;
  AddList(l, 5003, 5006, 6002, "Channels", o.channel_mode);
  AddList(l, 5005, 4112, 4113, "quality_code", o.quality);
  AddList(l, 5003, 5001, 6001, "Samplerate", o.sample_rate);
  AddList(l, 5003, 5058, 6070, "bitrate", o.bit_rate);
  FollowRecord(
      l.AddNumber(5003, 4122, 4123, "max_bitrate", &o.max_bit_rate.value, o.max_bit_rate.def,
                  o.max_bit_rate.minimum, o.max_bit_rate.maximum, 1, kAddFlags),
      o.max_bit_rate.enabled, o.max_bit_rate.hidden);
  AddList(l, 5003, 4118, 4119, "bitrate_mode", o.bit_rate_mode);
  FollowRecord(l.AddFloat(5003, 4120, 4121, "AudioQuality", &o.audio_quality.value, 50.0f,
                          o.audio_quality.minimum, o.audio_quality.maximum, 1, kAddFlags),
               o.audio_quality.enabled, o.audio_quality.hidden);
  // The check boxes start set.
  FollowRecord(l.AddCheckBox(5005, 5012, 6007, "audio_has_copyright_bit", &o.copyright_bit.value, 1,
                             2, kAddFlags),
               o.copyright_bit.enabled, o.copyright_bit.hidden);
  FollowRecord(l.AddCheckBox(5005, 4124, 4125, "audio_has_original_bit", &o.original_bit.value, 1,
                             2, kAddFlags),
               o.original_bit.enabled, o.original_bit.hidden);
}

void CDstMP3Config::RebuildBitRates() {
  CDstMP3Options& o = *options_;
  std::vector<uint32_t> rates;
  {
    qvmp3::MP3AudioEncoderPtr encoder = qvmp3::MP3AudioEncoder::CreateInstance();
    rates = encoder->GetAllowedBitrates(o.sample_rate.value, o.channel_mode.value == 1 ? 1 : 2,
                                        o.quality.value);
  }
  // With no rates on offer the former list, choice and limits all stay in force.
  if (rates.empty()) return;
  const int32_t old = o.bit_rate.value;
  o.bit_rate.Clear();
  uint32_t largest = 0, smallest = 320000;
  bool kept = false;
  for (uint32_t r : rates) {
    o.bit_rate.Add(static_cast<int32_t>(r), std::to_string(r / 1000));
    largest = std::max(largest, r);
    smallest = std::min(smallest, r);
    if (static_cast<int32_t>(r) == old) kept = true;
  }
  // 128000 moved into the offered range: if the largest rate is 64000, the default is 64000.
  uint32_t def = 128000;
  if (largest < def) def = largest;
  if (smallest > def) def = smallest;
  o.bit_rate.def = static_cast<int32_t>(def);
  if (TPIConfigItem* item = list_->FindItem(&o.bit_rate.value))
    item->SetListItems(Joined(o.bit_rate.labels).c_str(), o.bit_rate.values.data(),
                       static_cast<int>(o.bit_rate.values.size()), o.bit_rate.def);
  // A choice that is still offered survives the rebuild. 256000 chosen at 48 kHz is not offered at
  // 22.05 kHz, so it falls back to 128000.
  o.bit_rate.value = kept ? old : o.bit_rate.def;

  o.max_bit_rate.def = static_cast<int32_t>(def / 1000);
  o.max_bit_rate.minimum = static_cast<int32_t>(smallest / 1000);
  o.max_bit_rate.maximum = static_cast<int32_t>(largest / 1000);
  // The item holds its own default and limits, which have to be brought in line with the record.
  if (TPIConfigItem* item = list_->FindItem(&o.max_bit_rate.value)) {
    item->def.i = o.max_bit_rate.def;
    item->min.i = o.max_bit_rate.minimum;
    item->max.i = o.max_bit_rate.maximum;
  }
  // Pulls the VBR limit into the new range: with a maximum of 160, a former 256 becomes 160.
  o.max_bit_rate.value = std::max(o.max_bit_rate.value, o.max_bit_rate.minimum);
  o.max_bit_rate.value = std::min(o.max_bit_rate.value, o.max_bit_rate.maximum);
}

// A null item means a refresh of everything. Otherwise the bound address tells which setting
// changed, and just channels, quality and sample rate call for new bit rates.
int CDstMP3Config::OnConfigChanged(TPIConfigItem* item) {
  CDstMP3Options& o = *options_;
  const void* bound = item ? item->value : nullptr;
  if (!item || bound == &o.channel_mode.value || bound == &o.quality.value ||
      bound == &o.sample_rate.value)
    RebuildBitRates();
  // Only a mode change or a full refresh goes on to the item states; a rebuilt bit-rate list alone
  // still answers unchanged.
  if (item && bound != &o.bit_rate_mode.value) return TPI_CONFIG_UNCHANGED;
  const bool cbr = o.bit_rate_mode.value != 0;
  // CBR shows bit_rate, VBR shows max_bit_rate, never both. The record is updated first, then
  // copied to the items.
  o.audio_quality.enabled = !cbr;
  o.bit_rate.hidden = !cbr;
  o.max_bit_rate.hidden = cbr;
  FollowRecord(list_->FindItem(&o.audio_quality.value), o.audio_quality.enabled,
               o.audio_quality.hidden);
  FollowRecord(list_->FindItem(&o.bit_rate.value), o.bit_rate.enabled, o.bit_rate.hidden);
  FollowRecord(list_->FindItem(&o.max_bit_rate.value), o.max_bit_rate.enabled,
               o.max_bit_rate.hidden);
  return TPI_CONFIG_CHANGED;
}
