/*
 * Turns filter settings into stages that rework pictures or sound one sample at a time. A
 * FilterModule is created from a class id and its constructor ties the setting variables to a
 * property list; MakeStage later checks those settings against a concrete stream format and
 * returns a StreamConverter. A successful MakeStage leaves the stage's output format in the
 * caller's format, so a chain is built by handing the same format from filter to filter. A stage
 * owns each sample pushed into it and hands its results over through the output list. Settings are
 * taken in when the stage is made, so a later edit needs a new stage.
 */
#include "filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "platform/strings.h"

namespace vntkrnl::detail {

namespace {

// Class ids of the filters: one family, told apart by the last byte.
constexpr TPIGuid kFilterClassBase = {
    0x7E1F0A30, 0x5C2B, 0x4E11, {0x9A, 0x6D, 0x3F, 0x21, 0xB0, 0x44, 0xC7, 0x00}};
// The shipped presets' ids: the class with the high bit of the last byte set.
constexpr uint8_t kFactoryBit = 0x80;

// The enum value becomes the last byte of the id, so Crop (1) ends in 01 and Channels (6) in 06.
// Saved presets carry these ids, so renumbering FilterType would make them name another filter.
TPIGuid ClassOf(FilterType t) {
  TPIGuid g = kFilterClassBase;
  g.Data4[7] = static_cast<uint8_t>(t);
  return g;
}

// The inverse of ClassOf: the last byte is cut out and the rest compared with the base. Only 1 to
// 6 pass, so a new filter type needs this limit raised as well. A shipped preset's id, with its
// high bit set, is refused here.
bool TypeOfClass(const TPIGuid& cls, FilterType* out) {
  TPIGuid base = cls;
  const uint8_t n = base.Data4[7];
  base.Data4[7] = 0;
  if (!SameGuid(base, kFilterClassBase) || n < 1 || n > 6) return false;
  *out = static_cast<FilterType>(n);
  return true;
}

struct Shipped {
  FilterType type;
  const char* name;
  const char* description;
};
// The row order is the order in which the shipped presets are listed. The constructor also takes a
// filter's first name and description from here, so a type without a row would have neither.
constexpr Shipped kShipped[] = {
    {FilterType::Crop, "Crop", "Cuts the given number of pixels off each edge of the picture."},
    {FilterType::Resize, "Resize and letterbox",
     "Scales the picture to a size; into another display aspect with bars (letterbox or "
     "pillarbox)."},
    {FilterType::Deinterlace, "Deinterlace",
     "Makes progressive pictures of interlaced ones by blending or by interpolating one field."},
    {FilterType::Colour, "Colour and levels",
     "Input black and white levels, contrast, brightness and saturation."},
    {FilterType::Gain, "Gain", "Raises or lowers the sound level (dB), clipping at full scale."},
    {FilterType::Channels, "Channel mapping",
     "Builds the output channels from the input channels: \"1,0\" swaps a stereo pair, -1 is "
     "silence."},
};

int KindOf(FilterType t) {
  return t == FilterType::Gain || t == FilterType::Channels ? 1 : 0;
}

// ---- picture stages

uint32_t BytesPerPixel(uint32_t type) {
  return PixelTypeBits(type) / 8;
}

// Field orders 1 and 2 are the interlaced ones; the deinterlacer marks its output with 3.
bool Interlaced(uint32_t field_order) {
  return field_order == 1 || field_order == 2;
}

// A stage that makes one new picture of each picture it is given.
class PictureStage : public StreamConverter {
 public:
  PictureStage(const TPIStreamFormat& from, const TPIStreamFormat& to) : from_(from), to_(to) {}
  // A picture whose size or pixel type differs from the announced format is dropped without an
  // output, because Apply computes its offsets from that format without checks of its own. The
  // input is released on each path, also when no output sample could be allocated.
  void Push(TPISample* in, std::vector<TPISample*>* out) override {
    const TPISampleBuffer* sb = in->GetBuffer();
    TPISample* o = nullptr;
    if (sb && sb->data && sb->width == from_.video.width && sb->height == from_.video.height &&
        sb->pixel_type == from_.video.pixel_type && sb->stride > 0)
      o = PluginRegistry::Get().Allocate(&to_);
    if (o) {
      o->CopyAttributes(*in);
      TPISampleBuffer* db = o->GetBuffer();
      db->caption = sb->caption;
      db->time_code = sb->time_code;
      db->flags = sb->flags;
      // Taken from the output format and not from the input buffer, since a deinterlaced picture
      // has another field order than its source.
      db->field_order = to_.video.field_order & 3;
      Apply(*sb, db);
      out->push_back(o);
    }
    PluginRegistry::Get().Release(in);
  }
  void Flush(std::vector<TPISample*>*) override {}

 protected:
  virtual void Apply(const TPISampleBuffer& in, TPISampleBuffer* out) = 0;
  TPIStreamFormat from_, to_;
};

class CropStage : public PictureStage {
 public:
  CropStage(const TPIStreamFormat& from, const TPIStreamFormat& to, int32_t left, int32_t top)
      : PictureStage(from, to), left_(left), top_(top) {}

 private:
  // Copies row by row because the two buffers may have different strides. With left 8, top 2 and
  // two bytes per pixel, the first output row starts 2 strides and 16 bytes into the input.
  // MakeStage has made sure that the cropped area lies inside the picture.
  void Apply(const TPISampleBuffer& in, TPISampleBuffer* out) override {
    const size_t bpp = BytesPerPixel(in.pixel_type);
    for (int32_t y = 0; y < out->height; ++y)
      std::memcpy(out->data + size_t(y) * out->stride,
                  in.data + size_t(y + top_) * in.stride + size_t(left_) * bpp,
                  size_t(out->width) * bpp);
  }
  int32_t left_, top_;
};

class DeinterlaceStage : public PictureStage {
 public:
  DeinterlaceStage(const TPIStreamFormat& from, const TPIStreamFormat& to, int mode)
      : PictureStage(from, to), mode_(mode) {}

 private:
  // Byte-wise averages are right for every packed type: equal offsets hold equal components.
  void Apply(const TPISampleBuffer& in, TPISampleBuffer* out) override {
    const size_t n = size_t(in.width) * BytesPerPixel(in.pixel_type);
    const int32_t h = in.height;
    // Line numbers are clamped, so asking for the line above the first or below the last gives the
    // edge line instead of memory outside the picture.
    auto line = [&](int32_t y) { return in.data + size_t(std::clamp(y, 0, h - 1)) * in.stride; };
    // The field kept by interpolation: the one shown first.
    const int32_t kept = from_.video.field_order == 1 ? 1 : 0;
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* d = out->data + size_t(y) * out->stride;
      // When interpolating, lines of the kept field pass unchanged and only the other field's
      // lines are computed below.
      if (mode_ == 1 && (y & 1) == kept) {
        std::memcpy(d, line(y), n);
        continue;
      }
      const uint8_t* a = mode_ == 1 ? line(y - 1) : line(y);
      const uint8_t* b = line(y + 1);
      // A first or last line of the dropped field has only one neighbour of the kept field. That
      // neighbour is used for both inputs; otherwise the clamped line would mix the dropped field
      // back in.
      if (mode_ == 1 && (y == 0 || y == h - 1)) a = b = line(y == 0 ? 1 : h - 2);
      // The added 1 rounds halves up: 10 and 13 give 12. When blending, each line is averaged with
      // the one below it, and the last line with itself.
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((a[i] + b[i] + 1) / 2);
    }
  }
  int mode_;
};

class ColourStage : public PictureStage {
 public:
  ColourStage(const TPIStreamFormat& from, int32_t black, int32_t white, int32_t contrast,
              int32_t brightness, int32_t saturation)
      : PictureStage(from, from) {
    // All arithmetic is done once for the 256 possible bytes, so a picture costs only table
    // lookups. With black 0 and white 255, input 255 becomes 16 + 219 = 235. Contrast then scales
    // the distance from 126: at 150 per cent, 235 becomes 289.5, which is clamped to 255.
    for (int v = 0; v < 256; ++v) {
      // Levels: the input's black and white become studio black and white.
      double y = 16.0 + (v - black) * 219.0 / std::max(1, white - black);
      y = 126.0 + (y - 126.0) * contrast / 100.0 + brightness;
      luma_[v] = static_cast<uint8_t>(std::clamp(std::lround(y), 0L, 255L));
      // Saturation scales the distance from 128, the value without colour: at 200 per cent, 100
      // becomes 72, and at 0 each value becomes 128.
      const double c = 128.0 + (v - 128.0) * saturation / 100.0;
      chroma_[v] = static_cast<uint8_t>(std::clamp(std::lround(c), 0L, 255L));
    }
  }

 private:
  void Apply(const TPISampleBuffer& in, TPISampleBuffer* out) override {
    // YUY2 alternates luma and chroma bytes, so even offsets go through the luma table and odd
    // ones through the chroma table. In the four-byte layout the alpha byte is copied as it is.
    const bool yuy2 = in.pixel_type == TPI_PIXEL_YUY2;
    for (int32_t y = 0; y < in.height; ++y) {
      const uint8_t* s = in.data + size_t(y) * in.stride;
      uint8_t* d = out->data + size_t(y) * out->stride;
      if (yuy2) {
        for (int32_t x = 0; x < in.width; ++x)
          d[2 * x] = luma_[s[2 * x]], d[2 * x + 1] = chroma_[s[2 * x + 1]];
      } else {  // Y, U, V, A
        for (int32_t x = 0; x < in.width; ++x, s += 4, d += 4)
          d[0] = luma_[s[0]], d[1] = chroma_[s[1]], d[2] = chroma_[s[2]], d[3] = s[3];
      }
    }
  }
  uint8_t luma_[256], chroma_[256];
};

// ---- sound stages

int64_t ReadSample(const uint8_t* p, uint32_t bytes) {
  // Brings each width to a signed value around zero. Eight-bit sound is stored unsigned with
  // silence at 128, so byte 128 reads as 0 and byte 0 as -128. The wider cases use memcpy because
  // the pointer need not be aligned.
  switch (bytes) {
    case 1:
      return int64_t{*p} - 128;
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// Clamps to the range of the width before narrowing, so a gain that overshoots clips instead of
// wrapping round: 40000 is written as 32767 in 16 bits.
void WriteSample(uint8_t* p, uint32_t bytes, int64_t v) {
  switch (bytes) {
    case 1:
      *p = static_cast<uint8_t>(std::clamp<int64_t>(v, -128, 127) + 128);
      break;
    case 2: {
      const auto s = static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
      std::memcpy(p, &s, 2);
      break;
    }
    default: {
      const auto s = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      std::memcpy(p, &s, 4);
    }
  }
}

// Output channel c takes input channel map[c] (-1: silence), times the gain.
class SoundStage : public StreamConverter {
 public:
  SoundStage(const TPIStreamFormat& from, const TPIStreamFormat& to, std::vector<int> map,
             double gain)
      : from_(from), to_(to), map_(std::move(map)), gain_(gain) {}
  // Sound without data or with another channel count than announced is released without an output;
  // the channel check keeps the map's indices inside the input frame.
  void Push(TPISample* in, std::vector<TPISample*>* out) override {
    const TPISampleBuffer* sb = in->GetBuffer();
    const uint32_t bytes = sb ? (sb->bits_per_sample <= 8    ? 1
                                 : sb->bits_per_sample <= 16 ? 2
                                                             : 4)
                              : 0;
    const uint32_t in_align = sb ? sb->GetBlockAlign() : 0;
    if (sb && sb->audio_data && sb->channels == from_.audio.channels && in_align) {
      // Trusts the smaller of the stated count and what the bytes can hold: 1000 stated frames in
      // 3200 bytes of 4-byte frames are read as 800.
      const uint32_t frames =
          static_cast<uint32_t>(std::min<uint64_t>(sb->sample_count, sb->audio_bytes / in_align));
      for (uint32_t done = 0; done < frames;) {
        TPIStreamFormat f = to_;
        f.audio.sample_count = frames - done;
        TPISample* o = PluginRegistry::Get().Allocate(&f);
        if (!o) break;
        o->CopyAttributes(*in);
        TPISampleBuffer* db = o->GetBuffer();
        // An allocated buffer may hold fewer frames than asked for, so one input can leave as
        // several outputs; done marks where the next one starts.
        const uint32_t n = std::min(db->capacity, frames - done);
        const uint32_t out_align = db->GetBlockAlign();
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t* s = sb->audio_data + size_t(done + i) * in_align;
          uint8_t* d = db->audio_data + size_t(i) * out_align;
          for (size_t c = 0; c < map_.size(); ++c) {
            const int64_t v = map_[c] < 0 ? 0 : ReadSample(s + size_t(map_[c]) * bytes, bytes);
            // A gain of exactly 1 skips the trip through floating point, so pure channel mapping
            // leaves the values untouched.
            WriteSample(d + c * bytes, bytes, gain_ == 1.0 ? v : std::llround(double(v) * gain_));
          }
        }
        db->sample_count = n;
        if (sb->sample_rate) {
          // Times are in ticks of 27,000,000 per second. A second part that starts after 480
          // frames at 48000 Hz begins 270000 ticks after the input. Without a sample rate, the
          // copied times stay.
          o->start = in->start + int64_t(done) * 27000000 / sb->sample_rate;
          o->end = o->start + int64_t(n) * 27000000 / sb->sample_rate;
        }
        out->push_back(o);
        done += n;
      }
    }
    PluginRegistry::Get().Release(in);
  }
  void Flush(std::vector<TPISample*>*) override {}

 private:
  TPIStreamFormat from_, to_;
  std::vector<int> map_;
  double gain_;
};

class Chain : public StreamConverter {
 public:
  explicit Chain(std::vector<std::unique_ptr<StreamConverter>> stages)
      : stages_(std::move(stages)) {}
  void Push(TPISample* in, std::vector<TPISample*>* out) override { Run(0, {in}, false, out); }
  void Flush(std::vector<TPISample*>* out) override { Run(0, {}, true, out); }

 private:
  // Each stage's whole output becomes the next stage's input. On a flush, a stage first receives
  // what the stage before it still held and is flushed only then, so nothing is left behind in the
  // middle. With no stages, the samples pass through unchanged.
  void Run(size_t from, std::vector<TPISample*> samples, bool flush, std::vector<TPISample*>* out) {
    for (size_t i = from; i < stages_.size(); ++i) {
      std::vector<TPISample*> next;
      for (TPISample* s : samples) stages_[i]->Push(s, &next);
      if (flush) stages_[i]->Flush(&next);
      samples = std::move(next);
    }
    out->insert(out->end(), samples.begin(), samples.end());
  }
  std::vector<std::unique_ptr<StreamConverter>> stages_;
};

// Pixel aspect (reduced) that shows a width x height raster at a display aspect.
void AspectPixels(double display, int32_t width, int32_t height, int32_t* num, int32_t* den) {
  // The display aspect is scaled by 1000 to become a whole-number ratio. For 4:3 at 720 x 480 that
  // is 640000 to 720000, reduced to 8:9. Terms over 65535 are halved together, which keeps the
  // ratio nearly the same, and neither term ends below 1.
  int64_t n = std::llround(display * height * 1000.0), d = int64_t{width} * 1000;
  const int64_t g = std::gcd(n, d);
  if (g > 0) n /= g, d /= g;
  while (n > 65535 || d > 65535) n = (n + 1) / 2, d = (d + 1) / 2;
  *num = static_cast<int32_t>(std::max<int64_t>(1, n));
  *den = static_cast<int32_t>(std::max<int64_t>(1, d));
}

}  // namespace

std::unique_ptr<FilterModule> FilterModule::Create(const TPIGuid& cls) {
  FilterType t;
  if (!TypeOfClass(cls, &t)) return nullptr;
  return std::unique_ptr<FilterModule>(new FilterModule(t));
}

// The items are given the addresses of this object's members, so an edit through the property list
// changes the settings directly. This is also why the module must not be copied.
FilterModule::FilterModule(FilterType type) : type_(type) {
  for (const Shipped& s : kShipped)
    if (s.type == type) name_ = s.name, description_ = s.description;
  const uint32_t basic = TPI_ATTR_DEFAULT;
  auto texts = [](TPIConfigItem* item, const char* label, const char* help) {
    if (item) item->SetTexts("", label, help);
  };
  switch (type) {
    case FilterType::Crop: {
      const char* keys[4] = {"VNT_F_CropLeft", "VNT_F_CropTop", "VNT_F_CropRight",
                             "VNT_F_CropBottom"};
      const char* labels[4] = {"Left", "Top", "Right", "Bottom"};
      for (int i = 0; i < 4; ++i)
        texts(config_.AddSpinLong(0, 0, 0, keys[i], &crop_[i], 0, 0, 2048, 2, 0, basic), labels[i],
              "Pixels cut off this edge (even counts for 4:2:2 pictures and for the top and "
              "bottom of interlaced ones).");
      break;
    }
    case FilterType::Resize: {
      texts(config_.AddSpinLong(0, 0, 0, "VNT_F_Width", &width_, 0, 0, 2048, 2, 0, basic), "Width",
            "Picture width in pixels (0 keeps the width).");
      texts(config_.AddSpinLong(0, 0, 0, "VNT_F_Height", &height_, 0, 0, 1536, 2, 0, basic),
            "Height", "Picture height in lines (0 keeps the height).");
      const int32_t values[3] = {0, 1, 2};
      texts(config_.AddListBox(0, 0, 0, "VNT_F_Aspect", &aspect_, "Keep\n4:3\n16:9", values, 3, 0,
                               0, basic),
            "Display aspect",
            "Keep shows the picture as it was; 4:3 or 16:9 puts it into a frame of that aspect "
            "with bars where the shapes differ.");
      break;
    }
    case FilterType::Deinterlace: {
      const int32_t values[2] = {0, 1};
      texts(config_.AddListBox(0, 0, 0, "VNT_F_Deinterlace", &deinterlace_,
                               "Blend fields\nInterpolate first field", values, 2, 0, 0, basic),
            "Method", "How the two fields become one progressive picture.");
      break;
    }
    case FilterType::Colour:
      texts(config_.AddSpinLong(0, 0, 0, "VNT_F_BlackLevel", &black_, 16, 0, 254, 1, 0, basic),
            "Input black", "The input level that becomes black (16).");
      texts(config_.AddSpinLong(0, 0, 0, "VNT_F_WhiteLevel", &white_, 235, 1, 255, 1, 0, basic),
            "Input white", "The input level that becomes white (235).");
      texts(config_.AddSpinLong(0, 0, 0, "VNT_F_Contrast", &contrast_, 100, 0, 400, 1, 0, basic),
            "Contrast", "Per cent around mid grey.");
      texts(
          config_.AddSpinLong(0, 0, 0, "VNT_F_Brightness", &brightness_, 0, -255, 255, 1, 0, basic),
          "Brightness", "Added to every luma level.");
      texts(
          config_.AddSpinLong(0, 0, 0, "VNT_F_Saturation", &saturation_, 100, 0, 400, 1, 0, basic),
          "Saturation", "Per cent of the colour difference.");
      break;
    case FilterType::Gain:
      if (TPIConfigItem* item =
              config_.AddSpinDouble(0, 0, 0, "VNT_F_GainDb", &gain_db_, 0, -60, 24, 1, 0, basic))
        texts(item, "Gain (dB)", "Level change in decibels; samples clip at full scale.");
      break;
    case FilterType::Channels:
      texts(config_.AddEditText(0, 0, 0, "VNT_F_ChannelMap", map_, "0,1", sizeof map_, 0, basic),
            "Channel map",
            "For each output channel the input channel it takes, counted from 0, separated by "
            "commas; -1 is silence.");
      break;
  }
  // Built last, when config_ holds the items of the chosen type.
  properties_.BuildFrom(&config_);
}

FilterModule::~FilterModule() = default;

int FilterModule::Kind() const {
  return KindOf(type_);
}
TPIGuid FilterModule::Class() const {
  return ClassOf(type_);
}
CVNTPropertyList* FilterModule::Properties() {
  return properties_.List();
}
void FilterModule::SetTexts(const char* name, const char* description) {
  // An empty name keeps the old one, while an empty description is accepted and clears it.
  if (name && *name) name_ = name;
  if (description) description_ = description;
}
int FilterModule::GetPropertyList(CVNTPropertyList** out) {
  if (!out) return VNT_FAILED;
  *out = properties_.HandOut();
  return 0;
}
int FilterModule::ReleasePropertyList(CVNTPropertyList* list) {
  // Only this module's own list is counted as given back; another pointer is ignored and still
  // answered with 0.
  if (list == properties_.List()) properties_.GiveBack();
  return 0;
}
int FilterModule::GetDescription(VNTPresetInfo* out) {
  if (!out) return VNT_FAILED;
  std::snprintf(out->name, sizeof out->name, "%s", name_.c_str());
  std::snprintf(out->description, sizeof out->description, "%s", description_.c_str());
  out->target_class = Class();
  out->kind = VNT_PRESET_KIND_FILTER;
  // The kind goes into the first engine word, which is what the job manager compares when it lists
  // presets by kind.
  out->engine[0] = static_cast<uint32_t>(Kind());
  return 0;
}

// On a refusal the caller's format is left as it came, because it is overwritten only once a stage
// is certain. The colour filter does not touch it at all, as its pictures leave in the format they
// had.
std::unique_ptr<StreamConverter> FilterModule::MakeStage(TPIStreamFormat* format,
                                                         std::string* why) const {
  const TPIStreamFormat from = *format;
  if (from.kind != Kind()) {
    *why = "the filter is for the other kind of stream";
    return nullptr;
  }
  TPIStreamFormat to = from;
  if (from.kind == 0) {
    const TPIVideoFormat& v = from.video;
    const uint32_t bpp = BytesPerPixel(v.pixel_type);
    if (bpp == 0 || v.width <= 0 || v.height <= 0) {
      *why = "the pictures have no size or an unknown pixel type";
      return nullptr;
    }
    TPIVideoFormat& o = to.video;
    switch (type_) {
      case FilterType::Crop: {
        int32_t l = crop_[0], t = crop_[1], r = crop_[2], b = crop_[3];
        // YUY2 shares one colour pair between two pixels, so an odd left edge would exchange the
        // two colour components. An odd top crop would turn the first field into the second.
        if ((v.pixel_type == TPI_PIXEL_YUY2 && ((l | r) & 1)) ||
            (Interlaced(v.field_order) && ((t | b) & 1))) {
          *why = "a crop of an odd number of pixels would split colour pairs or fields";
          return nullptr;
        }
        // Exactly 16 may remain: a 720 pixel wide picture can lose 704 pixels, but not 705.
        if (l + r > v.width - 16 || t + b > v.height - 16) {
          *why = platform::Format("the crop leaves less than 16 x 16 of a %d x %d picture", v.width,
                                  v.height);
          return nullptr;
        }
        o.width = v.width - l - r;
        o.height = v.height - t - b;
        o.flags |= TPI_VF_SIZE;
        // The picture keeps its pixels' shape.
        if (!(v.flags & TPI_VF_PIXEL_ASPECT)) {
          int32_t area[4], par[2];
          // The pixel shape is worked out from the uncropped size. It has to be fixed before the
          // size changes, since a shape derived from the cropped size could differ.
          GetPixelAspectRatio(v.width, v.height, v.duration, area, par);
          o.SetPixelAspect(par[0], par[1]);
          o.aspect_num = par[0], o.aspect_den = par[1];
        }
        o.area[0] = 0, o.area[1] = 0, o.area[2] = o.width, o.area[3] = o.height;
        o.flags |= TPI_VF_AREA;
        *format = to;
        return std::make_unique<CropStage>(from, to, l, t);
      }
      case FilterType::Resize: {
        o.width = width_ > 0 ? width_ : v.width;
        o.height = height_ > 0 ? height_ : v.height;
        // Rounds down to an even width because of the shared colour pairs: 721 becomes 720.
        if (v.pixel_type == TPI_PIXEL_YUY2) o.width &= ~1;
        if (o.width < 16 || o.height < 16) {
          *why = "the picture would be smaller than 16 x 16";
          return nullptr;
        }
        o.flags |= TPI_VF_SIZE | TPI_VF_AREA;
        o.area[0] = 0, o.area[1] = 0, o.area[2] = o.width, o.area[3] = o.height;
        const double display = aspect_ == 1   ? 4.0 / 3
                               : aspect_ == 2 ? 16.0 / 9
                                              : DisplayAspectOf(v);
        int32_t num, den;
        // The new raster gets the pixel shape that shows it at the wanted display aspect, so
        // changing the width alone does not change the shape of the shown picture.
        AspectPixels(display, o.width, o.height, &num, &den);
        o.SetPixelAspect(num, den);
        o.aspect_num = num, o.aspect_den = den;
        // Nothing to do: an empty chain hands the samples on without a copy.
        if (SameFormat(from, to)) {
          *format = to;
          return ChainStages({});
        }
        auto stage = StreamConverter::Create(from, to, why);
        if (stage) *format = to;
        return stage;
      }
      case FilterType::Deinterlace:
        o.field_order = 3;
        o.flags |= TPI_VF_FIELD_ORDER;
        *format = to;
        return std::make_unique<DeinterlaceStage>(from, to, deinterlace_);
      case FilterType::Colour:
        if (v.pixel_type != TPI_PIXEL_YUY2 && v.pixel_type != TPI_PIXEL_YUVA32) {
          *why = "the colour filter takes Y'CbCr pictures (YUY2 or YUVA), not RGB";
          return nullptr;
        }
        if (white_ <= black_) {
          *why = "the input white level must lie above the input black level";
          return nullptr;
        }
        return std::make_unique<ColourStage>(from, black_, white_, contrast_, brightness_,
                                             saturation_);
      default:
        break;
    }
    *why = "not a picture filter";
    return nullptr;
  }
  const TPIAudioFormat& a = from.audio;
  // Widths of 8, 16 and 17 to 32 bits pass; the last group is handled as four-byte values by
  // ReadSample and WriteSample.
  if (a.sample_type != 1 || a.channels == 0 || a.channels > 32 ||
      (a.bits_per_sample != 8 && a.bits_per_sample != 16 && a.bits_per_sample <= 16) ||
      a.bits_per_sample > 32) {
    *why = "the sound is not integer PCM of 8, 16 or up to 32 bits";
    return nullptr;
  }
  std::vector<int> map;
  double gain = 1.0;
  if (type_ == FilterType::Gain) {
    for (uint32_t c = 0; c < a.channels; ++c) map.push_back(static_cast<int>(c));
    // Decibels of level: 20 dB multiplies by 10, -20 dB by 0.1, and 0 dB gives exactly 1.
    gain = std::pow(10.0, gain_db_ / 20.0);
  } else {
    const char* p = map_;
    while (*p) {
      char* end = nullptr;
      const long c = std::strtol(p, &end, 10);
      // Text that is not a number stops the parser where it stood and is refused, as is a channel
      // the input lacks. For stereo, "1,0" gives the map {1, 0}, while "0,2" is refused.
      // Separators may be commas or blanks, in runs too.
      if (end == p || c < -1 || c >= static_cast<long>(a.channels)) {
        *why = platform::Format(
            "the channel map \"%s\" names a channel the sound (%u channels) "
            "does not have",
            map_, unsigned(a.channels));
        return nullptr;
      }
      map.push_back(static_cast<int>(c));
      p = end;
      while (*p == ',' || *p == ' ') ++p;
    }
    if (map.empty() || map.size() > 12) {
      *why = "the channel map must give 1 to 12 output channels";
      return nullptr;
    }
    // The number of entries decides the output's channel count, whatever the input has: "0,0,-1"
    // makes three channels of a mono sound.
    to.audio.SetChannels(DefaultSpeakerMask(static_cast<uint32_t>(map.size())),
                         static_cast<uint32_t>(map.size()));
    to.audio.flags |= TPI_AF_CHANNELS;
  }
  *format = to;
  return std::make_unique<SoundStage>(from, to, std::move(map), gain);
}

std::vector<VNTPresetInfo> FactoryFilterPresets(int kind) {
  std::vector<VNTPresetInfo> out;
  for (const Shipped& s : kShipped) {
    if (KindOf(s.type) != kind) continue;
    VNTPresetInfo info{};
    std::snprintf(info.name, sizeof info.name, "%s", s.name);
    std::snprintf(info.category, sizeof info.category, "Standard");
    std::snprintf(info.description, sizeof info.description, "%s", s.description);
    info.target_class = ClassOf(s.type);
    info.template_id = info.target_class;
    // Crop's class ends in 01 and its preset in 81, so the two ids can be told apart while the
    // class can still be sent along in target_class.
    info.template_id.Data4[7] |= kFactoryBit;
    info.engine[0] = static_cast<uint32_t>(kind);
    info.flags = VNT_PRESET_FACTORY;
    info.kind = VNT_PRESET_KIND_FILTER;
    out.push_back(info);
  }
  return out;
}

// Looks through both kinds and leaves cls untouched when the id is not a shipped one.
bool IsFactoryFilterPreset(const TPIGuid& id, TPIGuid* cls) {
  for (int kind : {0, 1})
    for (const VNTPresetInfo& f : FactoryFilterPresets(kind))
      if (SameGuid(f.template_id, id)) {
        if (cls) *cls = f.target_class;
        return true;
      }
  return false;
}

std::unique_ptr<StreamConverter> ChainStages(std::vector<std::unique_ptr<StreamConverter>> stages) {
  return std::make_unique<Chain>(std::move(stages));
}

}  // namespace vntkrnl::detail
