// The launcher's resource section: the Windows build found its icon in the program's resource
// tree; our launcher carries a small directory of its own in an ELF section named ".rsrc", so
// the droplet writer can find and replace the first icon image in place.
//
// Layout (little-endian): "RSRC", entry count, then per entry type, name, language, offset
// (from the start of the section) and size; then the entries' data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace droplet {

inline constexpr char kResourceSectionName[] = ".rsrc";
inline constexpr char kResourceMagic[4] = {'R', 'S', 'R', 'C'};
inline constexpr uint32_t kResourceTypeIcon = 3;

struct ResourceEntry {
  uint32_t type;
  uint32_t name;
  uint32_t language;
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(ResourceEntry) == 20);

// The bitmap header every icon image starts with.
struct IconBitmapHeader {
  uint32_t size;
  int32_t width;
  int32_t height;  // twice the icon's height: pixels and mask
  uint16_t planes;
  uint16_t bit_count;
  uint32_t compression;
  uint32_t image_size;
  int32_t x_pels_per_meter;
  int32_t y_pels_per_meter;
  uint32_t colours_used;
  uint32_t colours_important;
};
static_assert(sizeof(IconBitmapHeader) == 40);

// True when the header is the one of a 32x32 8-bit icon image with its mask.
inline bool IsSlotIconHeader(const IconBitmapHeader& h) {
  return h.size == 40 && h.width == 32 && h.height == 64 && h.planes == 1 && h.bit_count == 8 &&
         h.compression == 0 && h.image_size == 1152 && h.colours_used == 0 &&
         h.colours_important == 0;
}

}  // namespace droplet
