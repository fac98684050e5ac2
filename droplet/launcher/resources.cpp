// The launcher's resources: group icon 101 (a 32x32 8-bit image, which the droplet writer
// replaces with the main program's icon, then a 32x32 4-bit one) in the section the writer
// looks for.
#include <cstddef>
#include <cstdint>

#include "droplet/resource_section.h"

namespace {

using droplet::ResourceEntry;

constexpr size_t kIcon8Size = 40 + 256 * 4 + 32 * 32 + 32 * 4;
constexpr size_t kIcon4Size = 40 + 16 * 4 + 32 * 16 + 32 * 4;
static_assert(kIcon8Size == 2216);

struct LauncherResources {
  char magic[4];
  uint32_t count;
  ResourceEntry entries[2];
  uint8_t icon8[kIcon8Size];
  uint8_t icon4[kIcon4Size];
};

constexpr void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
constexpr void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

constexpr void PutHeader(uint8_t* p, uint16_t bits, uint32_t image_size) {
  Put32(p + 0, 40);
  Put32(p + 4, 32);
  Put32(p + 8, 64);
  Put16(p + 12, 1);
  Put16(p + 14, bits);
  Put32(p + 16, 0);
  Put32(p + 20, image_size);
}

// A round drop: inside the circle opaque, shaded from the top; outside transparent.
constexpr bool Inside(int x, int y) {
  const int dx = 2 * x - 31, dy = 2 * y - 31;
  return dx * dx + dy * dy <= 30 * 30;
}

constexpr LauncherResources Make() {
  LauncherResources r{};
  r.magic[0] = 'R';
  r.magic[1] = 'S';
  r.magic[2] = 'R';
  r.magic[3] = 'C';
  r.count = 2;
  const uint32_t base = uint32_t(offsetof(LauncherResources, icon8));
  r.entries[0] = {droplet::kResourceTypeIcon, 1, 1033, base, uint32_t(kIcon8Size)};
  r.entries[1] = {droplet::kResourceTypeIcon, 2, 1033, uint32_t(base + kIcon8Size),
                  uint32_t(kIcon4Size)};

  uint8_t* p = r.icon8;
  PutHeader(p, 8, 32 * 32 + 32 * 4);
  for (int i = 0; i < 256; ++i) {  // blue ramp, BGRA
    p[40 + 4 * i + 0] = uint8_t(i);
    p[40 + 4 * i + 1] = uint8_t(i / 2);
    p[40 + 4 * i + 2] = uint8_t(i / 4);
  }
  uint8_t* pixels = p + 40 + 1024;
  uint8_t* mask = pixels + 1024;
  for (int y = 0; y < 32; ++y) {  // rows bottom-up
    for (int x = 0; x < 32; ++x) {
      const bool in = Inside(x, y);
      pixels[y * 32 + x] = in ? uint8_t(128 + 4 * y) : 0;
      if (!in) mask[y * 4 + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }

  uint8_t* q = r.icon4;
  PutHeader(q, 4, 32 * 16 + 32 * 4);
  for (int i = 0; i < 16; ++i) q[40 + 4 * i] = uint8_t(i * 17);
  uint8_t* pixels4 = q + 40 + 64;
  uint8_t* mask4 = pixels4 + 512;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool in = Inside(x, y);
      if (in) pixels4[y * 16 + x / 2] |= uint8_t((x % 2) ? 0x0C : 0xC0);
      if (!in) mask4[y * 4 + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return r;
}

// Kept in the image by `used`; the writer finds it by the section's name.
[[gnu::used, gnu::section(".rsrc")]] constinit const LauncherResources kLauncherResources = Make();

}  // namespace
