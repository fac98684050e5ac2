// Base64 codec of the binary values. Decoding walks a terminated text through one shared
// table; every read stops at the terminator, every write at the room the caller gave.
#include "dacontainer/base64.h"

#include <cstdlib>
#include <cstring>

namespace dacontainer {

namespace {

// The position of each character is its 6-bit value, so the encoder indexes this string directly
// and the decode table is built by inverting it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kEnd = 64;     // "=" and the terminator
constexpr unsigned char kOther = 128;  // not part of the alphabet (bytes from 0x80 up too)

// Values below 64 are sextets and everything from 64 up ends or interrupts a group, so one
// comparison tells data from the rest.
struct DecodeTable {
  unsigned char v[256];
  DecodeTable() {
    for (auto& e : v) e = kOther;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
    v[static_cast<unsigned char>('=')] = kEnd;
    // Classing the terminator as an end lets the decoder look ahead one character at a time: it
    // reads the next one only after the last was a sextet, so it cannot step past the end.
    v[0] = kEnd;
  }
};

const DecodeTable& Table() {
  static const DecodeTable table;
  return table;
}

}  // namespace

CDABase64::CDABase64() {
  Table();
}

CDABase64::~CDABase64() {
  FreeBuffers();
}

void CDABase64::FreeBuffers() {
  std::free(m_encodeBuffer);
  std::free(m_decodeBuffer);
  m_encodeBuffer = nullptr;
  m_decodeBuffer = nullptr;
  m_lastLength = 0;
}

// Four characters for every started group of three bytes, two more per full 76-character line, and
// the terminator. With breaks, 58 bytes give 80 + 2 + 1 = 83.
unsigned CDABase64::EncodedSize(unsigned count, int lineBreaks) {
  unsigned n = 4 * ((count + 2) / 3);
  if (lineBreaks) n += 2 * (n / 76);
  return n + 1;
}

// An upper bound that ignores padding: "TQ==" gives 3 although it holds one byte. With breaks, a
// full line counts 78 characters, 76 of text and two of CR LF.
unsigned CDABase64::DecodedCapacity(unsigned length, int lineBreaks) {
  if (lineBreaks) length -= 2 * (length / 78);
  return (length + 3) / 4 * 3;
}

unsigned CDABase64::DecodedSize(const char* text) {
  if (!text) return 0;
  const auto& t = Table().v;
  unsigned total = 0, run = 0;
  for (const char* p = text;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c != 0 && t[c] < 64) {
      ++run;
      continue;
    }
    // A run left incomplete rounds down to its whole bytes: 2 characters give 1, 3 give 2. "TWFu",
    // a line break and "TQ==" add up to 3 + 1 = 4.
    total += 3 * run / 4;
    run = 0;
    if (c == 0) break;
  }
  return total;
}

char* CDABase64::Encode(const unsigned char* data, unsigned count, int lineBreaks, char* buffer,
                        unsigned bufferSize) {
  // Results of earlier Encode and Decode calls that live in our own buffers end here, so neither
  // may be passed back in as input.
  FreeBuffers();
  m_status = kDone;
  if (!data) {
    m_status = kNoInput;
    return nullptr;
  }
  char* out = buffer;
  unsigned room = bufferSize;
  if (!out || room == 0) {
    room = EncodedSize(count, lineBreaks);
    m_encodeBuffer = static_cast<char*>(std::malloc(room));
    if (!m_encodeBuffer) return nullptr;
    out = m_encodeBuffer;
  }
  // A caller's buffer too small for the whole text gets whole groups (and line breaks) as far
  // as they fit, then the terminator.
  unsigned pos = 0, line = 0;
  for (unsigned i = 0; i < count; i += 3) {
    // The break is written only when another group follows, so a complete text of exactly 76
    // characters has none at its end.
    if (lineBreaks && line == 76) {
      if (pos + 2 + 1 > room) {
        m_status = kCut;
        break;
      }
      out[pos++] = '\r';
      out[pos++] = '\n';
      line = 0;
    }
    // The extra 1 keeps a place for the terminator.
    if (pos + 4 + 1 > room) {
      m_status = kCut;
      break;
    }
    unsigned b0 = data[i];
    unsigned b1 = i + 1 < count ? data[i + 1] : 0;
    unsigned b2 = i + 2 < count ? data[i + 2] : 0;
    // Missing bytes count as zero bits and their characters become "=". The single byte 0x4D gives
    // 19 and 16, so "TQ==".
    out[pos++] = kAlphabet[b0 >> 2];
    out[pos++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[pos++] = i + 1 < count ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    out[pos++] = i + 2 < count ? kAlphabet[b2 & 63] : '=';
    line += 4;
  }
  if (room > 0) out[pos < room ? pos : room - 1] = 0;
  return out;
}

void* CDABase64::Decode(const char* text, void* buffer, unsigned* size) {
  FreeBuffers();
  m_status = kDone;
  if (!text) {
    m_status = kNoInput;
    if (size) *size = 0;
    return nullptr;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  unsigned room = size ? *size : 0;
  if (!out || room == 0) {
    room = DecodedCapacity(static_cast<unsigned>(std::strlen(text)), 0);
    // An empty text still gets a block, so its result differs from the null of a failure.
    m_decodeBuffer = static_cast<unsigned char*>(std::malloc(room ? room : 1));
    if (!m_decodeBuffer) {
      if (size) *size = 0;
      return nullptr;
    }
    out = m_decodeBuffer;
  }
  const auto& t = Table().v;
  auto val = [&](const char* p) { return t[static_cast<unsigned char>(*p)]; };
  const char* p = text;
  unsigned written = 0;
  while (*p && written < room) {
    while (*p && val(p) > 63) ++p;
    if (val(p) >= 64) break;  // the terminator
    unsigned char x0 = val(p), x1 = val(p + 1);
    // A lone sextet holds too few bits for a byte; it is dropped and the scan goes on, but the
    // text counts as bad.
    if (x1 >= 64) {
      m_status = kBadCharacter;
      p += 1;
      continue;
    }
    unsigned char group[3];
    unsigned n;
    unsigned char x2 = val(p + 2);
    group[0] = static_cast<unsigned char>(x0 << 2 | x1 >> 4);
    // Padding and the terminator both close a short group, so "TQ" decodes like "TQ=="; only a
    // foreign character here marks the text as bad.
    if (x2 >= 64) {
      n = 1;
      if (x2 == kOther) m_status = kBadCharacter;
      p += 2;
    } else {
      unsigned char x3 = val(p + 3);
      group[1] = static_cast<unsigned char>((x1 << 4 | x2 >> 2) & 255);
      if (x3 >= 64) {
        n = 2;
        if (x3 == kOther) m_status = kBadCharacter;
        p += 3;
      } else {
        group[2] = static_cast<unsigned char>((x2 << 6 | x3) & 255);
        n = 3;
        p += 4;
      }
    }
    // The last group may be split to fill the caller's room exactly, and kCut is set only in that
    // case.
    unsigned fit = room - written < n ? room - written : n;
    std::memcpy(out + written, group, fit);
    written += fit;
    if (fit < n && m_status == kDone) m_status = kCut;
  }
  m_lastLength = written;
  if (size) *size = written;
  // Bytes decoded around a bad character stay in the buffer and are counted in the size, but the
  // null result tells the caller not to use them.
  if (m_status == kBadCharacter) return nullptr;
  return out;
}

}  // namespace dacontainer
