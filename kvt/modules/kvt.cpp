// Level selection at load time, the configuration override and the image API.
#include "kvt/kvt.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "kernels.h"
#include "kvt/routines.h"
#include "platform/registry.h"

namespace {

// Keeps one live table of image routines, which starts with the portable kernels and is replaced
// during loading by the set chosen from the processor's level, its table set and a configured
// override. The image functions check pointers, formats and sizes, then call through that table,
// because the portable kernels take bare pointers and strides and check nothing themselves. The
// table and the two recorded choices are plain shared variables, so initialisation must not run
// while another thread is using them.
constexpr const char* kKey = "Software\\Stelmar\\KVT";

// Until initialisation replaces it, the live table holds the portable routines.
constinit KvtRoutines g_live = {
    kvt::detail::portable::Copy,           kvt::detail::portable::Bgra32ToYuy2,
    kvt::detail::portable::Yuy2ToBgra32,   kvt::detail::portable::Bgr24ToYuy2,
    kvt::detail::portable::Yuy2ToBgr24,    kvt::detail::portable::Bgr24ToBgra32,
    kvt::detail::portable::Bgra32ToBgr24,  kvt::detail::portable::Bgra32ToYuva32,
    kvt::detail::portable::Yuva32ToBgra32, kvt::detail::portable::Bgr24ToYuva32,
    kvt::detail::portable::Yuva32ToBgr24,  kvt::detail::portable::Yuy2ToYuva32,
    kvt::detail::portable::Yuva32ToYuy2,   kvt::detail::portable::Fill32,
    kvt::detail::portable::Fill32,         kvt::detail::portable::FillYuy2,
    kvt::detail::portable::Fill24,         kvt::detail::portable::Resize32,
    kvt::detail::portable::Resize32,       kvt::detail::portable::ResizeYuy2,
    kvt::detail::portable::Resize24,       kvt::detail::portable::Mix,
    kvt::detail::portable::MixAlpha,       kvt::detail::portable::Blend,
};
// The level left after the override and the range check; 0 until KvtInitialize has run.
int g_level = 0;
int g_tableSet = 0;

// Indexes without a range check, so callers first refuse formats above KVT_BGR24.
int BitsPerPixel(uint32_t format) {
  // Ordered by format code: YUY2, BGRA32, YUVA32, BGR24, as are the rows and columns in
  // ConversionFor.
  static constexpr int kBits[4] = {16, 32, 32, 24};
  return kBits[format];
}

// YUY2 rows are copied in whole pairs: an odd last pixel's V sits in the last byte of its pair.
int64_t RowBytes(uint32_t format, int width) {
  // Five YUY2 pixels need three pairs, 4 * 3 = 12 bytes; two bytes a pixel would give 10 and lose
  // the last V.
  if (format == KVT_YUY2) return 4 * ((static_cast<int64_t>(width) + 1) / 2);
  return static_cast<int64_t>(width) * (BitsPerPixel(format) / 8);
}

// The conversion entries by [source][target]; null on the diagonal (a plain copy).
KvtConvertFn ConversionFor(const KvtRoutines& t, uint32_t from, uint32_t to) {
  const KvtConvertFn table[4][4] = {
      {nullptr, t.yuy2ToBgra32, t.yuy2ToYuva32, t.yuy2ToBgr24},
      {t.bgra32ToYuy2, nullptr, t.bgra32ToYuva32, t.bgra32ToBgr24},
      {t.yuva32ToYuy2, t.yuva32ToBgra32, nullptr, t.yuva32ToBgr24},
      {t.bgr24ToYuy2, t.bgr24ToBgra32, t.bgr24ToYuva32, nullptr},
  };
  return table[from][to];
}

// Every module selects its routines once while it loads.
struct Initializer {
  // The variables this writes are constant-initialised, which happens before any constructor runs,
  // so their starting values cannot overwrite the choice made here.
  Initializer() { KvtInitialize(); }
};
const Initializer g_initializer;

}  // namespace

// On entry *size is the buffer's capacity, and a default must supply that many bytes. Returns 1
// only when a value of the wanted type was copied; on 0 after the argument check, the buffer holds
// the default if one was given. A value that is too long still sets *size to its length, while a
// missing or mistyped one leaves *size alone.
int KvtReadRegistryValue(uint32_t type, const char* name, void* buffer, uint32_t* size,
                         const void* defaultValue) {
  if (!buffer || !size || !name) return 0;
  const uint32_t capacity = *size;
  if (defaultValue) std::memcpy(buffer, defaultValue, capacity);
  namespace reg = platform::registry;
  // A missing key and a missing value both leave the default.
  const auto value = reg::QueryValue(reg::Root::LocalMachine, kKey, name);
  if (!value) return 0;
  if (static_cast<uint32_t>(value->type) != type) {
    if (defaultValue) std::memcpy(buffer, defaultValue, capacity);
    return 0;
  }
  // A value longer than the buffer is not read, as the store would answer "more data".
  *size = static_cast<uint32_t>(value->data.size());
  if (value->data.size() > capacity) return 0;
  std::memcpy(buffer, value->data.data(), value->data.size());
  return 1;
}

int KvtInitialize() {
  uint32_t options = 0;
  const uint32_t zero = 0;
  uint32_t size = sizeof options;
  KvtReadRegistryValue(static_cast<uint32_t>(platform::registry::Type::Dword), "CPUOptions",
                       &options, &size, &zero);
  // -1 stands for "no level found", since the detection leaves the variable alone when it
  // recognises nothing.
  int level = -1, tableSet = 0;
  KvtGetCpuVendor(&level, &tableSet, nullptr);
  // The low byte is the level plus one, so 0 can mean no override: 1 forces level 0 and 5 forces
  // level 4.
  if (const int forced = options & 0xff; forced != 0) level = forced - 1;
  // Catches both the -1 from detection and a forced level beyond the last one.
  if (level < 0 || level >= kKvtLevels) level = 0;
  if (options & 0x10000) tableSet = 0;
  g_level = level;
  g_tableSet = tableSet;
  // Copied into place, so a pointer obtained earlier from KvtLiveRoutines sees the new routines
  // too.
  g_live = *KvtGetRoutines(tableSet, level);
  return 1;
}

const KvtRoutines* KvtLiveRoutines() {
  return &g_live;
}
int KvtSelectedLevel() {
  return g_level;
}
int KvtSelectedTableSet() {
  return g_tableSet;
}

// Writes to *image only on success. The pixels are then uninitialised, and any earlier bits
// pointer is replaced without being freed.
int KvtCreateImage(KvtImage* image, int width, int height, unsigned format) {
  if (!image) return KVT_ERR_NULL;
  if (width <= 0 || height <= 0) return KVT_ERR_SIZE;
  if (format > KVT_BGR24) return KVT_ERR_FORMAT;
  const int bpp = BitsPerPixel(format);
  // Rounds rows up to 4 bytes: three BGR24 pixels take 9 and get 12. For YUY2 this also makes room
  // for the whole last pair of an odd width: 6 becomes 8.
  const int64_t stride = (static_cast<int64_t>(width) * ((bpp + 7) / 8) + 3) & ~int64_t{3};
  if (stride > std::numeric_limits<int32_t>::max()) return KVT_ERR_MEMORY;
  void* bits = std::malloc(static_cast<size_t>(stride) * static_cast<size_t>(height));
  if (!bits) return KVT_ERR_MEMORY;
  image->format = format;
  image->width = width;
  image->height = height;
  image->stride = static_cast<int32_t>(stride);
  image->bitsPerPixel = bpp;
  image->bits = static_cast<uint8_t*>(bits);
  return KVT_OK;
}

// Clearing the pointer makes a second call return KVT_ERR_NULL instead of freeing twice.
int KvtFreeImage(KvtImage* image) {
  if (!image || !image->bits) return KVT_ERR_NULL;
  std::free(image->bits);
  image->bits = nullptr;
  return KVT_OK;
}

int KvtConvertImage(KvtImage* target, const KvtImage* source) {
  if (!target || !source || !target->bits || !source->bits) return KVT_ERR_NULL;
  if (source->format > KVT_BGR24 || target->format > KVT_BGR24) return KVT_ERR_FORMAT;
  if (source->width <= 0 || source->height <= 0 || target->width <= 0 || target->height <= 0)
    return KVT_ERR_SIZE;
  // The source's size is written, so a smaller target would be overrun.
  if (target->width < source->width || target->height < source->height) return KVT_ERR_SIZE;
  if (source->format == target->format) {
    return g_live.copy(target->bits, target->stride, source->bits, source->stride,
                       static_cast<int>(RowBytes(source->format, source->width)), source->height);
  }
  // The format check and the equal-format branch above keep this lookup inside the table and off
  // its null diagonal.
  return ConversionFor(g_live, source->format, target->format)(
      source->width, source->height, target->bits, target->stride, source->bits, source->stride);
}

int KvtResizeImage(KvtImage* target, const KvtImage* source) {
  if (!target || !source || !target->bits || !source->bits) return KVT_ERR_NULL;
  if (target->format > KVT_BGR24 || source->format > KVT_BGR24) return KVT_ERR_FORMAT;
  // Pixels of another layout would be read with the target's, past the source's rows.
  if (source->format != target->format) return KVT_ERR_FORMAT;
  if (source->width <= 0 || source->height <= 0 || target->width <= 0 || target->height <= 0)
    return KVT_ERR_SIZE;
  KvtResizeFn fn = nullptr;
  switch (target->format) {
    case KVT_YUY2:
      fn = g_live.resizeYuy2;
      break;
    case KVT_BGRA32:
      fn = g_live.resizeBgra32;
      break;
    case KVT_YUVA32:
      fn = g_live.resizeYuva32;
      break;
    // Only KVT_BGR24 can arrive here, as higher codes were refused above.
    default:
      fn = g_live.resizeBgr24;
      break;
  }
  return fn(target->bits, target->width, target->height, target->stride, source->bits,
            source->width, source->height, source->stride);
}
