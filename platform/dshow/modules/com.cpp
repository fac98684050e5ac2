/*
 * Defines the GUIDs the filters share, converts GUIDs to and from text, and answers interface
 * queries for CUnknown. A query goes to the outer object when there is one, otherwise to
 * NonDelegatingQueryInterface, which derived classes extend and then fall back on. Inner is the
 * face an outer object uses to reach the object itself. CoInitialize and CoUninitialize only keep
 * a count per thread.
 */
#include "dshow/com.h"

#include <cstdio>

#include "dshow/media_type.h"
#include "platform/strings.h"

namespace dshow {

const IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

const GUID MEDIATYPE_Audio{
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID MEDIATYPE_MPEG2_PES{
    0xE06D8020, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
const GUID MEDIASUBTYPE_DOLBY_AC3{
    0xE06D802C, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
const GUID MEDIASUBTYPE_PCM{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID FORMAT_WaveFormatEx{
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
const GUID FORMAT_None{
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The same value as MEDIASUBTYPE_PCM, so the two compare equal.
const GUID KSDATAFORMAT_SUBTYPE_PCM{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

namespace {

// Reads exactly n hex digits at pos.
bool ReadHex(std::string_view s, size_t pos, size_t n, uint64_t* out) {
  // The output is written only when all n digits are good. For "1A" the value goes from 0x1 to
  // 0x1A, four bits per digit.
  if (pos + n > s.size()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = platform::HexDigit(s[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

thread_local int t_co_init = 0;

}  // namespace

std::optional<GUID> GUID::Parse(std::string_view s) {
  // Takes 38 characters with braces or 36 without; after this the positions below count from the
  // first digit.
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    return std::nullopt;
  GUID g;
  uint64_t v = 0;
  if (!ReadHex(s, 0, 8, &v)) return std::nullopt;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(s, 9, 4, &v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(s, 14, 4, &v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  for (int i = 0; i < 8; ++i) {
    // Bytes 0 and 1 stand at 19 and 21, the dash at 23 is skipped, and bytes 2 to 7 stand at 24 to
    // 34.
    size_t pos = i < 2 ? 19 + 2 * i : 24 + 2 * (i - 2);
    if (!ReadHex(s, pos, 2, &v)) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

std::string GUID::ToString() const {
  // The text is 38 characters, 39 with the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2,
                Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6],
                Data4[7]);
  return buf;
}

HRESULT CUnknown::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer_) return outer_->QueryInterface(iid, out);
  return NonDelegatingQueryInterface(iid, out);
}

HRESULT CUnknown::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (iid == IID_IUnknown) {
    // Aggregated, the object's own identity is its non-delegating face.
    *out = outer_ ? static_cast<IUnknown*>(&inner_) : static_cast<IUnknown*>(this);
    // Raises the object's own count, which belongs to the non-delegating face given out when
    // aggregated.
    NonDelegatingAddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Goes straight to the object and never to the outer one; an outer that forwards its queries here
// would otherwise get them back without end.
HRESULT CUnknown::Inner::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return self_->NonDelegatingQueryInterface(iid, out);
}

HRESULT CoInitialize() {
  // S_FALSE on a repeated call is still a success and counts, so it needs its own CoUninitialize.
  return t_co_init++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Surplus calls are ignored, so the count never goes below zero and the next CoInitialize still
  // returns S_OK.
  if (t_co_init > 0) --t_co_init;
}

}  // namespace dshow
