// The settings block's reader, the used-stream and split options, and the name rules of the
// encoders.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "avidst/dst_avi.h"

namespace avidst {

// The message is built in a lambda because the base class must be constructed before hr_. It reads
// like "a.cpp(12)", and snprintf cuts it to fit the 300-byte buffer; the HRESULT is kept apart
// from the text.
Exception::Exception(HRESULT hr, const char* file, int line)
    : std::runtime_error([&] {
        char text[300];
        std::snprintf(text, sizeof text, "%s(%d)", file, line);
        return std::string(text);
      }()),
      hr_(hr) {}

uint32_t CodeOfHresult(HRESULT hr) {
  // HRESULT is signed, so the cast is needed for failure values with the top bit set to match
  // these unsigned labels.
  switch (static_cast<uint32_t>(hr)) {
    case 0x80040001u:
      return kErrAcmUnspecified;
    case 0x80040008u:
      return kErrAcmUnsupported;
    case 0x80040207u:
      return kErrGraphBuild;
    case 0x80070070u:
      return kErrDiskFull;
    case 0x8007007Eu:
      return kErrModule;
  }
  // Any other value, even 0, ends here, so the result cannot be used to test for success.
  return 2;
}

// The block is borrowed, not copied, and the getters read it without a null check. With reset
// false its present contents are kept.
void Param::Attach(AviParamBlock* block, bool reset) {
  b_ = block;
  if (!reset || !b_) return;
  *b_ = AviParamBlock{};
  b_->use_video_stream = 1;
  b_->use_audio_stream = 1;
  b_->size_x = 320;
  b_->size_y = 200;
  b_->video_frame_rate_code = 10;
  b_->video_interlace_mode = 3;
  b_->pixel_aspect[0] = b_->pixel_aspect[1] = 1;
  b_->video_color_format = 2;
  b_->video_quality = 100.0f;
  b_->video_is_default_keyframe_used = 1;
  b_->video_keyframe_interval = -1;
  b_->video_is_default_pframe_used = 1;
  b_->video_pframe_rate = -1;
  b_->audio_encoder_type = 3;
}

// Frame duration in 27 MHz ticks: code 13 gives 1080000, which is 25 frames per second. A code
// outside 0 to 15 gives 0.
int64_t Param::FrameTicksOf(int32_t code) {
  static const int64_t kTicks[] = {27000000, 13500000, 9000000, 6750000, 5400000, 4500000,
                                   2700000,  2250000,  2160000, 1801800, 1800000, 1126125,
                                   1125000,  1080000,  900900,  900000};
  return code >= 0 && code < 16 ? kTicks[code] : 0;
}

// The result is in 100 ns units. Mode 1 is one frame, so 1080000 ticks become 1080000 * 10 / 27 =
// 400000, or 40 ms; modes 2 to 4 are half a second, one second and two seconds. Multiplying first
// keeps the precision.
int64_t Param::InterleaveTime() const {
  switch (b_->mux_interleave) {
    case 1:
      return FrameTicks() * 10 / 27;
    case 2:
      return 5000000;
    case 3:
      return 10000000;
    case 4:
      return 20000000;
  }
  return 0;
}

// -1 stands for the encoder's default here and in the two getters below.
int32_t Param::KeyFrameRate() const {
  return b_->video_is_default_keyframe_used ? -1 : b_->video_keyframe_interval;
}
int32_t Param::PFramesPerKey() const {
  return b_->video_is_default_pframe_used ? -1 : b_->video_pframe_rate;
}
double Param::Quality() const {
  return b_->video_is_default_quality_used ? -1.0 : double(b_->video_quality);
}

// 0 to 32 gives 0, 33 to 65 gives 1, and everything else, negatives included, gives 2.
int32_t Param::Mp3QualityCode() const {
  const int32_t q = Mp3Quality();
  if (q < 0 || q >= 66) return 2;
  return q >= 33 ? 1 : 0;
}

const std::vector<PcmEntry>& Param::PcmTable() {
  // Built once, on the first call. The loop order fixes the indexes of the 20 entries: 16 bits
  // before 8, stereo before mono, rates falling, so entry 5 is 48000 Hz, 16 bits, mono.
  static const std::vector<PcmEntry> table = [] {
    std::vector<PcmEntry> t;
    for (uint16_t bits : {16, 8})
      for (uint16_t ch : {2, 1})
        for (uint32_t rate : {48000u, 44100u, 32000u, 16000u, 8000u}) {
          char text[64];
          std::snprintf(text, sizeof text, "PCM %d Hz, %d bits, %d ch", int(rate), int(bits),
                        int(ch));
          t.push_back({rate, bits, ch, text});
        }
    return t;
  }();
  return table;
}

// ---- used streams

CDestUsedStreamHandler::CDestUsedStreamHandler(int kind) : kind_(kind) {
  if (kind == 0)
    cat_ = 5002, label_ = 5063, help_ = 6078, key_ = "UsedStreamVideo";
  else
    cat_ = 5003, label_ = 5064, help_ = 6079, key_ = "UsedStreamAudio";
  mode_ = 1;
  AllowAll();
}

void CDestUsedStreamHandler::AllowAll() {
  allowed_ = {0, 1, 2};
}

// Keeps the current mode if it is allowed, then prefers 1. With {0, 2} allowed and mode_ 1 the
// result is 0.
int32_t CDestUsedStreamHandler::DefaultMode() const {
  auto has = [&](int32_t m) {
    for (int32_t a : allowed_)
      if (a == m) return true;
    return false;
  };
  if (has(mode_)) return mode_;
  return has(1) ? 1 : 0;
}

// The mode texts joined as a list text; empty when one cannot be loaded.
std::string CDestUsedStreamHandler::Texts() const {
  // Lines follow the order of allowed_, so text and value pair up by index; {0, 2} loads strings
  // 7005 and 7007.
  std::string texts;
  for (size_t i = 0; i < allowed_.size(); ++i) {
    char t[128] = {};
    if (!list_ || platform::resources::LoadStringA(
                      list_->Module(), static_cast<uint32_t>(7005 + allowed_[i]), t, sizeof t) <= 0)
      return {};
    texts += (i ? "\n" : "") + std::string(t);
  }
  return texts;
}

void CDestUsedStreamHandler::Fill(TPIConfigItem* item) const {
  if (!item || !list_) return;
  // Saved before SetListItems, so the restore below does not depend on what that call leaves in
  // mode_.
  const int32_t mode = mode_;
  item->SetListItems(Texts().c_str(), allowed_.data(), static_cast<int>(allowed_.size()),
                     DefaultMode());
  // The choice stays where it is allowed.
  if (std::find(allowed_.begin(), allowed_.end(), mode) != allowed_.end())
    *const_cast<int32_t*>(&mode_) = mode;
}

void CDestUsedStreamHandler::Register(TPIConfigList& list) {
  // Must be set before Texts(), which loads its strings through list_ and returns nothing without
  // it.
  list_ = &list;
  // The address of mode_ later identifies the item in RefreshItem and IsOwnItem, so this object
  // must stay in place once registered.
  list.AddListBox(cat_, label_, help_, key_, &mode_, Texts().c_str(), allowed_.data(),
                  static_cast<int>(allowed_.size()), DefaultMode(), kind_ == 0 ? 3 : 7,
                  kind_ == 0 ? 0 : 1);
}

int CDestUsedStreamHandler::Allow(bool allow, int32_t mode) {
  auto it = std::find(allowed_.begin(), allowed_.end(), mode);
  // Allowing a mode twice adds no duplicate. A mode removed and allowed again goes to the end: {0,
  // 1, 2} becomes {1, 2, 0}.
  if (allow && it == allowed_.end()) allowed_.push_back(mode);
  if (!allow && it != allowed_.end()) allowed_.erase(it);
  // Before Register this returns 2, yet the change to allowed_ stands and Register will use it.
  return RefreshItem();
}

int CDestUsedStreamHandler::RefreshItem() {
  TPIConfigItem* item = list_ ? list_->FindItem(&mode_) : nullptr;
  if (!item) return 2;
  Fill(item);
  return 0;
}

int CDestUsedStreamHandler::IsOwnItem(const TPIConfigItem* item) const {
  return item && item->value == &mode_ ? TPI_CONFIG_UNCHANGED : 0;
}

// ---- split

void CDestSplitterHandler::Register(TPIConfigList& list) {
  list_ = &list;
  char texts[256] = {};
  platform::resources::LoadStringA(list.Module(), 5051, texts, sizeof texts);
  const int32_t values[] = {0, 1};
  list.AddListBox(5056, 5055, 6064, "VNT_P_SplitSelection", &selection_, texts, values, 2, 0, 2,
                  TPI_ATTR_DEFAULT);
  // A limit of 1 to 359 minutes is used as it is; 0 or anything larger means 360.
  const int32_t max = largest_ >= 1 && largest_ <= 359 ? static_cast<int32_t>(largest_) : 360;
  TPIConfigItem* t =
      list.AddNumber(5056, 5053, 6067, "VNT_P_SplitTime", reinterpret_cast<int32_t*>(&minutes_), 10,
                     3, max, 2, TPI_ATTR_DEFAULT);
  // Splitting is off by default, so the time starts greyed out until OnSelectionChange enables it.
  if (t) t->state |= TPI_STATE_DISABLED;
  (void)option_;
}

// Clamps only while splitting is on: with largest_ at 120, 500 minutes become 120 and 1 becomes 3.
void CDestSplitterHandler::Validate() {
  if (selection_ == 1 && minutes_ < 3) minutes_ = 3;
  const uint32_t max = largest_ >= 1 && largest_ <= 359 ? largest_ : 360;
  if (selection_ == 1 && minutes_ > max) minutes_ = max;
}

int CDestSplitterHandler::OnSelectionChange() {
  if (!list_) return 2;
  TPIConfigItem* t = list_->FindItem(&minutes_);
  if (selection_ == 0) {
    if (t) t->state |= TPI_STATE_DISABLED;
  } else if (selection_ == 1) {
    if (t) t->state &= ~TPI_STATE_DISABLED;
    // Minutes are not clamped while splitting is off, so they are checked when it is turned on.
    Validate();
  }
  return TPI_CONFIG_UNCHANGED;
}

int CDestSplitterHandler::OnChange(TPIConfigItem* item) {
  if (!item) return 0;
  if (item->value == &minutes_) {
    Validate();
    return TPI_CONFIG_UNCHANGED;
  }
  if (item->value == &selection_) return OnSelectionChange();
  return 0;
}

int64_t CDestSplitterHandler::SplitLength() const {
  // Minutes to 27 MHz ticks, 60 * 27000000 each; 0 means no split. Three minutes make 4860000000,
  // beyond 32 bits, hence the widening before the product.
  return selection_ == 0 ? 0 : int64_t(minutes_) * 1620000000LL;
}

// ---- names

namespace {
bool StartsWith(const std::string& name, const char* prefix) {
  // Case is ignored, and a name shorter than the prefix does not match.
  return strncasecmp(name.c_str(), prefix, std::strlen(prefix)) == 0;
}
}  // namespace

bool IsAcceptableName(const std::string& name) {
  return !StartsWith(name, "ACELP.net") && !StartsWith(name, "WM-AUDIO") &&
         !StartsWith(name, "InterVideo MP3 Encoder");
}

NameRules NameRulesOf(const std::string& name) {
  NameRules r;
  // Pins the width to one value and sets the height range; width_step keeps its default. A step of
  // 96 from 480 leaves just 480 and 576.
  auto fixed = [&](int w, int hmax, int hmin, int hdef, int hstep, int fields, int rates) {
    r.width_max = r.width_min = r.width_def = w;
    r.height_max = hmax, r.height_min = hmin, r.height_def = hdef, r.height_step = hstep;
    r.field_flags = fields, r.rate_flags = rates;
  };
  // The first match wins, so a longer prefix must come before a shorter one it contains, as
  // DVCPRO50 does before DVCPRO.
  if (StartsWith(name, "Matrox DVCPRO50"))
    fixed(720, 576, 480, 480, 96, 7, 0x3);
  else if (StartsWith(name, "DV Video Encoder"))
    fixed(720, 480, 480, 480, 96, 0x4, 0x1);
  else if (StartsWith(name, "Matrox DVCPRO") || StartsWith(name, "Matrox DV/DVCAM"))
    fixed(720, 576, 480, 480, 96, 7, 0x3);
  else if (StartsWith(name, "Matrox M-JPEG"))
    fixed(720, 576, 486, 486, 90, 7, 0x3);
  else if (StartsWith(name, "Matrox MPEG-2 I-frame"))
    fixed(720, 576, 480, 480, 96, 0x4, 0x3);
  else if (StartsWith(name, "Stelmar HD"))
    fixed(1280, 1080, 1080, 1080, 1, 7, 0x3);
  else if (StartsWith(name, "Huffyuv"))
    r.width_step = 4;
  // A name that matches no prefix gets the defaults of NameRules.
  return r;
}

}  // namespace avidst
