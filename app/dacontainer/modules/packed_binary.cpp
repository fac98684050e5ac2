// Packed binary values: an 8-byte header ("CadC" and the unpacked length) followed by a zlib
// stream, stored as a plain binary value. The stored length comes from a document, so it is
// checked against a limit and against what the stream really holds before it is trusted.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "dacontainer/dakey.h"

namespace dacontainer {

namespace {

constexpr unsigned char kMagic[4] = {0x43, 0x61, 0x64, 0x43};  // "CadC"
constexpr size_t kHeaderSize = 8;
// No value in our documents comes near this; a larger header is a lie, not a value.
constexpr uint32_t kMaxUnpackedLength = 256u << 20;
// Deflate never packs better than about 1032:1.
constexpr uint64_t kMaxRatio = 1032;

uint32_t ReadLe32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void WriteLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Reads the header; false for a plain value.
bool ReadHeader(CDAKey* key, const char* name, uint32_t* length) {
  unsigned char header[kHeaderSize];
  if (key->GetBinary(name, header, sizeof header, nullptr) != static_cast<int>(kHeaderSize))
    return false;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  *length = ReadLe32(header + 4);
  return true;
}

// Inflates a whole zlib stream that must hold exactly `expected` bytes; the first `room` of
// them go to `out`, the rest is checked and dropped. False for a bad or truncated stream and
// for one whose length differs from `expected`.
bool Inflate(const unsigned char* src, size_t src_size, unsigned char* out, size_t room,
             uint64_t expected) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  unsigned char scratch[16384];
  zs.next_in = const_cast<unsigned char*>(src);
  zs.avail_in = static_cast<uInt>(src_size);
  uint64_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    unsigned char* dst = scratch;
    size_t avail = sizeof scratch;
    if (produced < room) {
      dst = out + produced;
      avail = room - produced;
    }
    if (avail > UINT32_MAX) avail = UINT32_MAX;
    zs.next_out = dst;
    zs.avail_out = static_cast<uInt>(avail);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += avail - zs.avail_out;
    if (produced > expected) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the stream ends too early
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && produced == expected;
}

}  // namespace

int CDAKey::SetPackedBinary(const char* name, const void* data, int size) {
  if (!name || size < 0 || (!data && size > 0)) return 0;
  const auto n = static_cast<uLong>(size);
  uLong room = n / 1000 + n + 12;
  if (room < compressBound(n)) room = compressBound(n);
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[room + kHeaderSize]);
  if (!block) return 0;
  static const unsigned char kNothing = 0;
  if (compress(block.get() + kHeaderSize, &room, data ? static_cast<const Bytef*>(data) : &kNothing,
               n) != Z_OK)
    return 0;
  if (room + kHeaderSize > static_cast<uLong>(INT32_MAX)) return 0;
  std::memcpy(block.get(), kMagic, sizeof kMagic);
  WriteLe32(block.get() + 4, static_cast<uint32_t>(size));
  return SetBinary(name, block.get(), static_cast<int>(room + kHeaderSize));
}

int CDAKey::GetPackedBinary(const char* name, void* buffer, int size, const void* defaultValue) {
  if (!name) return -1;
  uint32_t length;
  if (!ReadHeader(this, name, &length)) return GetBinary(name, buffer, size, defaultValue);

  int result = -1;
  const int n = GetValueSize(name);
  if (buffer && size > 0 && n > static_cast<int>(kHeaderSize) && length <= kMaxUnpackedLength &&
      length <= (static_cast<uint64_t>(n) - kHeaderSize) * kMaxRatio) {
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[n]);
    if (block && GetBinary(name, block.get(), n, nullptr) == n) {
      const unsigned char* stream = block.get() + kHeaderSize;
      const size_t stream_size = static_cast<size_t>(n) - kHeaderSize;
      if (static_cast<uint32_t>(size) < length) {
        // Only the head is wanted: it is kept aside until the whole stream has been checked.
        std::unique_ptr<unsigned char[]> head(new (std::nothrow) unsigned char[size]);
        if (head && Inflate(stream, stream_size, head.get(), size, length)) {
          std::memcpy(buffer, head.get(), size);
          result = size;
        }
      } else if (Inflate(stream, stream_size, static_cast<unsigned char*>(buffer), length,
                         length)) {
        result = static_cast<int>(length);
      }
    }
  }
  if (result == -1 && defaultValue && buffer && size > 0) std::memcpy(buffer, defaultValue, size);
  return result;
}

int CDAKey::GetPackedBinarySize(const char* name) {
  if (!name) return 0;
  uint32_t length;
  if (ReadHeader(this, name, &length)) return length > INT32_MAX ? -1 : static_cast<int>(length);
  return GetValueSize(name);
}

int CDAKey::IsPackedBinary(const char* name) {
  uint32_t length;
  return name && ReadHeader(this, name, &length) ? 1 : 0;
}

}  // namespace dacontainer
