// The pixel-aspect items of an import source and the arithmetic between pixel aspect and
// display aspect.
#include "qvtransvue/pixel_aspect_option.h"

#include <cstdio>
#include <cstring>

#include "platform/resources.h"
#include "tpi/formats.h"

namespace {

// Ties the instance's pixel-aspect pair to three configuration items and converts between it and
// the display aspect, which is width times pixel x to height times pixel y. AddItems binds the
// pair and comes first; until then the conversions do nothing and Change returns 0. Change takes
// an edit from the edited_ mirror or the dialog into the pair, then refreshes aspect_ and the
// text. Rasters in the table override the arithmetic in both directions.
struct KnownRaster {
  int32_t width, height;
  int32_t aspect[2];
  int32_t pixel[2];
};
// Rasters whose display aspect is fixed by convention rather than by arithmetic.
constexpr KnownRaster kKnown[] = {
    {720, 480, {4, 3}, {9, 10}}, {720, 480, {16, 9}, {6, 5}},  {720, 512, {4, 3}, {9, 10}},
    {720, 512, {16, 9}, {6, 5}}, {720, 608, {4, 3}, {16, 15}}, {720, 608, {16, 9}, {64, 45}},
};

// A result with a zero or negative part becomes 1:1, so both numbers stay positive for the next
// conversion.
void Fraction(double a, double b, int32_t out[2]) {
  RatioToFraction(float(a), float(b), out);
  if (out[0] <= 0 || out[1] <= 0) out[0] = out[1] = 1;
}

}  // namespace

PixelAspectOption::PixelAspectOption(int mode) : mode_(mode) {}

void PixelAspectOption::FollowPair() {
  if (!pair_) return;
  edited_[0] = pair_[0];
  edited_[1] = pair_[1];
}

TPIConfigItem* PixelAspectOption::AddItems(TPIConfigList& list, int32_t* pair, int32_t width,
                                           int32_t height) {
  pair_ = pair;
  width_ = width;
  height_ = height;
  const int32_t group = group_override_ != -1 ? group_override_ : (mode_ != 0 ? 5046 : 5002);
  int32_t f[2];
  // The pair is normalised in the instance's own storage before the items take their defaults from
  // it.
  Fraction(pair_[0], pair_[1], f);
  pair_[0] = f[0];
  pair_[1] = f[1];
  FollowPair();
  TPIConfigItem* trigger =
      list.AddDialogTrigger(uint32_t(group), 5030, 6023, "AspectRatio", pair_, 8, text_, group);
  if (trigger) trigger->step = mode_ != 0 ? 1 : 3;
  // The number items edit the edited_ mirror, not the pair: pair_ and &pair_[0] are the same
  // address, and Change tells the items apart by address.
  TPIConfigItem* x = list.AddNumber(uint32_t(group), 5027, 6020, "PixelAspect_X", &edited_[0],
                                    pair_[0], 1, 10000, group, 0x1000001);
  TPIConfigItem* y = list.AddNumber(uint32_t(group), 5028, 6021, "PixelAspect_Y", &edited_[1],
                                    pair_[1], 1, 10000, group, 0x1000001);
  (void)x;
  (void)y;
  PixelAspectToAspect();
  UpdateText();
  return trigger;
}

int PixelAspectOption::OnChange(TPIConfigItem* item, int32_t width, int32_t height) {
  return Change(item, width, height, true);
}

int PixelAspectOption::OnReplay(TPIConfigItem* item, int32_t width, int32_t height) {
  return Change(item, width, height, false);
}

int PixelAspectOption::Change(TPIConfigItem* item, int32_t width, int32_t height, bool pressable) {
  width_ = width;
  height_ = height;
  if (!item || !pair_) return 0;
  if (item->value == pair_) {
    // The state word carries no press: the notice itself is the press, and 0x1 marks the
    // trigger disabled, which no user can press.
    if (pressable && !(item->state & TPI_STATE_DISABLED)) ShowDialog();
    FollowPair();
  } else if (item->value == &edited_[0]) {
    // Typed values are held to 1 to 10000: 0 becomes 1 and 20000 becomes 10000.
    if (edited_[0] < 1) edited_[0] = 1;
    if (edited_[0] > 10000) edited_[0] = 10000;
    pair_[0] = edited_[0];
  } else if (item->value == &edited_[1]) {
    if (edited_[1] < 1) edited_[1] = 1;
    if (edited_[1] > 10000) edited_[1] = 10000;
    pair_[1] = edited_[1];
  } else {
    return 0;
  }
  PixelAspectToAspect();
  UpdateText();
  FollowPair();
  return kChanged;
}

void PixelAspectOption::AspectToPixelAspect() {
  if (!pair_) return;
  for (const KnownRaster& k : kKnown)
    if (k.width == width_ && k.height == height_ && k.aspect[0] == aspect_[0] &&
        k.aspect[1] == aspect_[1]) {
      pair_[0] = k.pixel[0];
      pair_[1] = k.pixel[1];
      FollowPair();
      return;
    }
  int32_t f[2];
  // For 640 x 480 at 16:9 this is 7680 to 5760, or 4:3. Doubles keep the products from overflowing
  // 32 bits.
  Fraction(double(aspect_[0]) * height_, double(width_) * aspect_[1], f);
  pair_[0] = f[0];
  pair_[1] = f[1];
  FollowPair();
}

void PixelAspectOption::PixelAspectToAspect() {
  if (!pair_) return;
  // The table goes first because arithmetic would differ: 720 x 480 with 9:10 pixels gives 6480 to
  // 4800, or 27:20, where the table says 4:3.
  for (const KnownRaster& k : kKnown)
    if (k.width == width_ && k.height == height_ && k.pixel[0] == pair_[0] &&
        k.pixel[1] == pair_[1]) {
      aspect_[0] = k.aspect[0];
      aspect_[1] = k.aspect[1];
      return;
    }
  Fraction(double(width_) * pair_[0], double(pair_[1]) * height_, aspect_);
}

void PixelAspectOption::UpdateText() {
  char format[128] = {};
  platform::resources::LoadStringA(
      platform::resources::ModuleOf(reinterpret_cast<const void*>(&Fraction)), 5031, format,
      sizeof format);
  if (!format[0]) std::snprintf(format, sizeof format, "%s", "Video: [%d : %d], Pixel: [%d : %d]");
  // A loaded format has to take four ints in this order: display x and y, then pixel x and y.
  std::snprintf(text_, sizeof text_, format, aspect_[0], aspect_[1], pair_ ? pair_[0] : 0,
                pair_ ? pair_[1] : 0);
}
