// Stream formats, sample attributes and frame geometry.
#include "tpi/formats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "platform/text.h"

// Describes streams and samples and works out how a picture is placed in a frame.
// TPIStreamFormat::SetFromSample picks the video or audio side by stream kind, 0 or 1, and that
// side's SetFromBuffer reads the sample's buffer, with the bit depth looked up here. Annotations
// are a linked list that owns copies of its strings, and TPISample::CopyAttributes copies it along
// with the times and flags. The geometry functions at the end keep no state and write their
// results into the caller's arrays.
uint32_t PixelTypeBits(uint32_t pixel_type) {
  switch (pixel_type) {
    case TPI_PIXEL_YUY2:
      return 16;
    case TPI_PIXEL_BGRA32:
    case TPI_PIXEL_YUVA32:
      return 32;
    case TPI_PIXEL_BGR24:
      return 24;
    default:
      return 0;
  }
}

// Each mask has as many bits set as there are channels: 0x63F has eight. Counts without an entry,
// such as 3 or 5, give 0.
uint32_t DefaultSpeakerMask(uint32_t channels) {
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 4:
      return 0x33;
    case 6:
      return 0x3F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}

// flags is overwritten, so marks set earlier, such as the one from SetPixelAspect, are dropped
// although the values they refer to stay in place.
void TPIVideoFormat::SetFromBuffer(const TPISampleBuffer& b) {
  width = b.width;
  height = b.height;
  pixel_type = b.pixel_type;
  bits_per_pixel = PixelTypeBits(b.pixel_type);
  flags = TPI_VF_PIXEL_TYPE | TPI_VF_SIZE;
  if (b.field_order != 0) {
    flags = 0x13;
    // Only the low two bits are kept, so 5 becomes 1. When the buffer's value is 0, the format's
    // old field_order is left alone.
    field_order = b.field_order & 3;
  }
}

void TPIVideoFormat::SetPixelType(uint32_t type) {
  pixel_type = type;
  bits_per_pixel = PixelTypeBits(type);
  flags |= TPI_VF_PIXEL_TYPE;
}

// The ratio is reduced or snapped by RatioToFraction: 10 and 11 give 10/11, and a zero height
// gives 1/1.
void TPIVideoFormat::SetPixelAspect(int32_t width_ratio, int32_t height_ratio) {
  int32_t f[2];
  RatioToFraction(static_cast<float>(width_ratio), static_cast<float>(height_ratio), f);
  aspect_num = f[0];
  aspect_den = f[1];
  flags |= TPI_VF_PIXEL_ASPECT;
}

void TPIAudioFormat::SetFromBuffer(const TPISampleBuffer& b) {
  size = 37;
  sample_type = b.sample_type;
  sample_rate = b.sample_rate;
  bits_per_sample = b.bits_per_sample;
  channels = b.channels;
  speaker_mask = b.speaker_mask;
  // The count is what the buffer can hold, not the number of frames now in it.
  sample_count = b.capacity;
  flags = 0x59 | TPI_AF_CHANNELS;
}

void TPIAudioFormat::SetChannels(uint32_t mask, uint32_t count) {
  speaker_mask = mask;
  channels = count;
  flags |= TPI_AF_CHANNELS;
}

// A kind other than 0 or 1 returns 2 and leaves the object untouched.
int TPIStreamFormat::Init(int32_t stream_kind) {
  if (stream_kind != 0 && stream_kind != 1) return 2;
  std::memset(this, 0, sizeof *this);
  kind = stream_kind;
  // Has to follow the memset, which would wipe whatever Clear sets.
  if (kind == 0) video.duration.Clear();
  return 0;
}

void TPIStreamFormat::SetVideo(const TPIVideoFormat& format) {
  kind = 0;
  std::memcpy(&video, &format, sizeof format);
}

void TPIStreamFormat::SetAudio(const TPIAudioFormat& format, uint8_t flag) {
  kind = 1;
  std::memcpy(&audio, &format, sizeof format);
  audio_flag = flag;
}

// A sample without a buffer, or of another kind, changes nothing. The video side is not zeroed
// first, so fields that SetFromBuffer does not write, such as the duration, survive.
void TPIStreamFormat::SetFromSample(const TPISample& sample) {
  if (!sample.buffer) return;
  if (sample.stream_kind == 0) {
    kind = 0;
    video.SetFromBuffer(*sample.buffer);
  } else if (sample.stream_kind == 1) {
    kind = 1;
    std::memset(&audio, 0, sizeof audio);
    audio.SetFromBuffer(*sample.buffer);
    audio_flag = 0;
  }
}

uint32_t TPISampleBuffer::GetBlockAlign() const {
  uint32_t bits = bits_per_sample;
  // Depths from 17 to 32 bits take a 32-bit slot: 24-bit stereo gives 64 bits, or 8 bytes a frame,
  // and 16-bit stereo gives 4.
  if (bits >= 17 && bits <= 32) bits = 32;
  return (bits * channels + 7) / 8;
}

// Returns the number of frames written, which may be fewer than asked for. It returns 0 and
// changes nothing when there is no buffer or data, the frame size is 0, or frames is not positive.
uint32_t TPIFillSilence(TPISample* sample, int64_t frames) {
  TPISampleBuffer* b = sample ? sample->GetBuffer() : nullptr;
  const uint32_t align = b && b->audio_data ? b->GetBlockAlign() : 0;
  if (!align || frames <= 0) return 0;
  const int64_t capacity = b->capacity, room = static_cast<int64_t>(b->audio_bytes / align);
  // With 2000 frames asked for, a capacity of 1600 and 6400 bytes at 4 bytes a frame, n is 1600.
  const uint32_t n = static_cast<uint32_t>(std::min({frames, capacity, room}));
  std::memset(b->audio_data, 0, size_t{n} * align);
  b->sample_count = n;
  // Times run at 27000000 units a second: 1600 frames at 48000 Hz add 900000. The division
  // truncates, and a zero rate makes end equal to start.
  sample->end = sample->start + (b->sample_rate ? int64_t{n} * 27000000 / b->sample_rate : 0);
  return n;
}

namespace {

// A null string becomes an empty one, so the list's nodes always hold real strings. The caller
// owns the result and frees it with delete[].
char16_t* CopyWide(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  char16_t* c = new char16_t[n + 1];
  if (n) std::memcpy(c, s, n * sizeof(char16_t));
  c[n] = 0;
  return c;
}

bool WideEqual(const char16_t* a, const char16_t* b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) ++a, ++b;
  // The loop stops at the first difference or at the end of a: "ab" against "abc" compares the
  // terminator with c and gives false.
  return *a == *b;
}

}  // namespace

void TPIAnnotationList::Clear() {
  while (first) {
    TPIAnnotationNode* next = first->next;
    delete[] first->key;
    delete[] first->value;
    delete first;
    first = next;
  }
}

void TPIAnnotationList::CopyFrom(const TPIAnnotationList* other) {
  // Without this test, Clear would destroy the source before it is copied.
  if (other == this) return;
  Clear();
  if (!other) return;
  // tail points at the link to fill next, so the order is kept and the first node needs no special
  // case.
  TPIAnnotationNode** tail = &first;
  for (const TPIAnnotationNode* n = other->first; n; n = n->next) {
    *tail = new TPIAnnotationNode{CopyWide(n->key), CopyWide(n->value), nullptr};
    tail = &(*tail)->next;
  }
}

// A null argument or a failed conversion leaves the list unchanged. SetWideText differs: it stores
// a null value as an empty string.
void TPIAnnotationList::SetText(const char* key, const char* value) {
  if (!key || !value) return;
  auto k = platform::text::AnsiToUtf16(key);
  auto v = platform::text::AnsiToUtf16(value);
  if (!k || !v) return;
  SetWideText(k->c_str(), v->c_str());
}

// Keys stay unique: an existing key keeps its place and gets a new value, and a new key goes to
// the end.
void TPIAnnotationList::SetWideText(const char16_t* key, const char16_t* value) {
  if (!key) return;
  TPIAnnotationNode** tail = &first;
  for (TPIAnnotationNode* n = first; n; n = n->next) {
    if (WideEqual(n->key, key)) {
      delete[] n->value;
      n->value = CopyWide(value);
      return;
    }
    tail = &n->next;
  }
  *tail = new TPIAnnotationNode{CopyWide(key), CopyWide(value), nullptr};
}

// The pointer belongs to the list and is valid until that key is set again or the list is cleared.
const char16_t* TPIAnnotationList::Find(const char16_t* key) const {
  for (const TPIAnnotationNode* n = first; n; n = n->next)
    if (WideEqual(n->key, key)) return n->value;
  return nullptr;
}

void TPISample::CopyAttributes(const TPISample& other) {
  if (&other == this) return;
  start = other.start;
  end = other.end;
  flags = other.flags;
  annotations.CopyFrom(&other.annotations);
  // Times, flags and annotations are copied in any case; buffer attributes need the same stream
  // kind and a buffer on both sides.
  if (stream_kind != other.stream_kind || !buffer || !other.buffer) return;
  if (stream_kind == 0) {
    buffer->flags = other.buffer->flags;
    buffer->field_order = other.buffer->field_order;
    buffer->caption = other.buffer->caption;
    buffer->time_code = other.buffer->time_code;
  } else if (stream_kind == 1) {
    buffer->capacity = other.buffer->capacity;
  }
}

void RatioToFraction(float a, float b, int32_t out[2]) {
  // The bound is about 1/322, just small enough that 320/321, which is 1/321 away from 1, is not
  // snapped to 1/1 and comes out as 320/321.
  constexpr float kBound = 0.0031055901f;
  const float r = a / b;
  if (std::fabs(1.0f - r) < kBound) {
    out[0] = 1, out[1] = 1;
  } else if (std::fabs(0.9f - r) < kBound) {
    out[0] = 9, out[1] = 10;
  } else if (std::fabs(1.125f - r) < kBound) {
    out[0] = 9, out[1] = 8;
  } else {
    int64_t n = static_cast<int64_t>(a * 100000.0f), d = static_cast<int64_t>(b * 100000.0f);
    // A zero side has no usable fraction, so square pixels are reported.
    if (n == 0 || d == 0) {
      out[0] = 1, out[1] = 1;
      return;
    }
    int64_t g = std::gcd(n, d);
    out[0] = static_cast<int32_t>(n / g);
    out[1] = static_cast<int32_t>(d / g);
  }
}

void GetPixelAspectRatio(int32_t width, int32_t height, const FrameDuration& duration,
                         int32_t area[4], int32_t aspect[2]) {
  area[0] = 0, area[1] = 0, area[2] = width, area[3] = height;
  if (width == 720) {
    // Cross-multiplying tests for a quotient of exactly 900900 without rounding. The Den() > 0
    // test rejects a zero duration, for which both sides would be 0.
    if (height == 480 && duration.Num() * 3 == duration.Den() * 2702700 && duration.Den() > 0) {
      area[1] = -2, area[3] = 486;
    } else if (height == 512) {
      area[1] = 26, area[3] = 486;
    } else if (height == 608) {
      area[1] = 32, area[3] = 576;
    }
  }
  // The rules below use the adjusted area, so 720x512 is judged as 720x486 and gets 9:10. The
  // values are 64-bit so that the products cannot overflow.
  const int64_t w = area[2], h = area[3];
  struct Rule {
    int32_t num, den;
  };
  // Square pixels unless a rule matches, and the first match wins: 352x288 satisfies 44 * 288 = 36
  // * 352 and gets 12:11. The last rule also demands a height of 1080, so 1440x1080 gets 4:3 while
  // 640x480, of the same shape, stays 1:1.
  Rule r{1, 1};
  if (5136 * h == 2880 * w)
    r = {320, 321};
  else if (w == 480 && h == 480)
    r = {4, 3};
  else if (20 * h == 24 * w)
    r = {8, 5};
  else if (w == 720 && (h == 480 || h == 486))
    r = {9, 10};
  else if (w == 720 && h == 576)
    r = {16, 15};
  else if (44 * h == 15 * w)
    r = {5, 11};
  else if (44 * h == 18 * w)
    r = {6, 11};
  else if (144 * h == 72 * w)
    r = {8, 9};
  else if (80 * h == 54 * w)
    r = {6, 5};
  else if (128 * h == 81 * w)
    r = {9, 8};
  else if (44 * h == 30 * w)
    r = {10, 11};
  else if (44 * h == 36 * w)
    r = {12, 11};
  else if (8 * h == 3 * w)
    r = {1, 2};
  else if (height == 1080 && 48 * h == 36 * w)
    r = {4, 3};
  aspect[0] = r.num, aspect[1] = r.den;
}

void CalcLetterboxRect(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                       int32_t rect[4], bool centre) {
  // With c equal to d and enough room, the a by b picture is centred unscaled: 640x480 in
  // 1920x1080 gives 640, 300, 1280, 780.
  if (centre && c == d && e >= a && f >= b) {
    rect[0] = (e - a) / 2;
    rect[1] = (f - b) / 2;
    rect[2] = rect[0] + a;
    rect[3] = rect[1] + b;
    return;
  }
  int64_t l = 0, m = 0;
  // Compares the shapes a * c : b * d and e : f without dividing. If the picture is narrower, the
  // spare width goes to the sides: 1440x1080 in 1920x1080 with c equal to d leaves 480, so the
  // rectangle runs from 240 to 1680.
  const int64_t fac = int64_t{f} * a * c, ebd = int64_t{e} * b * d;
  if (fac <= ebd) {
    const int64_t bd = int64_t{b} * d;
    l = bd ? e - fac / bd : 0;
  } else {
    const int64_t ac = int64_t{a} * c;
    m = ac ? f - ebd / ac : 0;
  }
  if (l < 0) l = 0;
  if (m < 0) m = 0;
  rect[0] = static_cast<int32_t>(l / 2);
  rect[1] = static_cast<int32_t>(m / 2);
  rect[2] = static_cast<int32_t>(e - l / 2);
  // Both edges use the same halved margin, so an odd margin leaves the picture one unit larger: m
  // = 171 takes 85 from each side.
  rect[3] = static_cast<int32_t>(f - m / 2);
}
