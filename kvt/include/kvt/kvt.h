// KVT: the pixel-kernel library linked into the program and every plug-in. Frames are kept in
// simple image records of four pixel formats; conversions, copies and resizes go through one
// live table of routine pointers, chosen once at load time for the processor at hand and
// overridable through HKLM "Software\Stelmar\KVT" value "CPUOptions".
#pragma once

#include <cstdint>

// Pixel formats.
enum : uint32_t {
  KVT_YUY2 = 0,    // 16 bits: Y0 U Y1 V per pair of pixels
  KVT_BGRA32 = 1,  // 32 bits: B G R A
  KVT_YUVA32 = 2,  // 32 bits: Y U V A (4:4:4)
  KVT_BGR24 = 3,   // 24 bits: B G R
};

// Results of the image functions.
enum : int {
  KVT_OK = 0,
  KVT_ERR_FORMAT = 4,  // format code above 3, or the two images' formats disagree
  KVT_ERR_SIZE = 5,    // width or height not above 0, or the target is too small
  KVT_ERR_NULL = 6,    // null record or null pixel memory
  KVT_ERR_MEMORY = 7,
};

struct KvtImage {
  uint32_t format;
  int32_t width;
  int32_t height;
  int32_t stride;  // bytes from the start of one row to the next
  int32_t bitsPerPixel;
  uint8_t* bits;  // rows top to bottom; owned through KvtCreateImage / KvtFreeImage
};

// Selects the level and table set and fills the live table. Runs once during static
// initialisation of the module; returns 1.
int KvtInitialize();

// Reads value `name` of HKLM "Software\Stelmar\KVT" into buffer (*size bytes in, length out).
// The buffer first receives *size bytes of defaultValue when one is given; a value of another
// registry type puts the default back. Returns 1 when the value was read, else 0. Never writes
// more than *size bytes.
int KvtReadRegistryValue(uint32_t type, const char* name, void* buffer, uint32_t* size,
                         const void* defaultValue);

// Detects the processor. Sets *level and *tableSet when the processor answers CPUID and
// leaves them as they were otherwise; vendor (13 bytes, may be null) receives the vendor text.
void KvtGetCpuVendor(int* level, int* tableSet, char* vendor);

int KvtCreateImage(KvtImage* image, int width, int height, unsigned format);
int KvtFreeImage(KvtImage* image);
// Writes source into target in target's format; target must hold at least source's size.
int KvtConvertImage(KvtImage* target, const KvtImage* source);
// Scales source to target's size; both must have the same format.
int KvtResizeImage(KvtImage* target, const KvtImage* source);
