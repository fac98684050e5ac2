// The base64 text of binary values: standard alphabet with padding, one line or CR LF lines of
// 76 characters. One codec object per conversion, made on the stack.
#pragma once

#include <cstdint>

namespace dacontainer {

class CDABase64 {
 public:
  enum Status : int32_t {
    kDone = 0,
    kBadCharacter = 1,  // a character outside the alphabet inside a four-character group
    kCut = 2,           // output cut to the caller's buffer
    kNoInput = 3,
  };

  CDABase64();
  virtual ~CDABase64();
  CDABase64(const CDABase64&) = delete;
  CDABase64& operator=(const CDABase64&) = delete;

  // The text of `count` bytes, terminated; in `buffer` when one is given (cut to its size),
  // else in the codec's own buffer, valid until the next call on this object.
  char* Encode(const unsigned char* data, unsigned count, int lineBreaks, char* buffer = nullptr,
               unsigned bufferSize = 0);
  // Decoded bytes, in `buffer` (at most *size bytes) or, with no buffer or *size 0, in the
  // codec's own buffer; *size receives the number of bytes written. Null when the text is not
  // base64 (or null).
  void* Decode(const char* text, void* buffer, unsigned* size);

  static unsigned EncodedSize(unsigned count, int lineBreaks);
  static unsigned DecodedCapacity(unsigned length, int lineBreaks);
  static unsigned DecodedSize(const char* text);

  int32_t GetStatus() const { return m_status; }
  uint32_t GetLastLength() const { return m_lastLength; }

 private:
  void FreeBuffers();

  char* m_encodeBuffer = nullptr;
  unsigned char* m_decodeBuffer = nullptr;
  uint32_t m_lastLength = 0;
  int32_t m_status = kDone;
};

}  // namespace dacontainer
