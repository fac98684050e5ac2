/*
 * Moves integers, strings and text lines over byte streams that may take or give fewer bytes than
 * asked. Integers and string lengths pass through WriteBlock and ReadBlock, and these, like string
 * payloads, rely on SerializeBuffer and DeserializeBuffer to loop until the full count is through.
 * ReadLine instead reads byte by byte under its own deadline. Failures show only in the listener,
 * whose flag is tested after each transfer, so a listener that already holds a failure makes these
 * calls stop early.
 */
#include "qvnet2/framing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "format.h"

namespace qvnet2 {

using detail::Format;

namespace {

// Largest single call; keeps byte counts inside the signed results of Read and Write.
constexpr uint32_t kMaxChunk = 1u << 30;

// Fills from the last byte backwards, taking the low eight bits each time: 258 in 4 bytes becomes
// 00 01 02 after a leading 00.
void PutBigEndian(uint8_t* block, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    block[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t GetBigEndian(const uint8_t* block, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | block[i];
  return value;
}

void WriteBlock(StreamWriter& writer, uint64_t value, int bytes, int32_t timeout_ms,
                ErrorListener& listener) {
  // Zeroed so that the bytes after the number go out as zeros, not as stack contents.
  uint8_t block[kBlockSize] = {};
  PutBigEndian(block, value, bytes);
  SerializeBuffer(writer, block, kBlockSize, timeout_ms, listener);
}

uint64_t ReadBlock(StreamReader& reader, int bytes, int32_t timeout_ms, ErrorListener& listener) {
  uint8_t block[kBlockSize];
  DeserializeBuffer(reader, block, kBlockSize, timeout_ms, listener);
  // The block may be only partly filled after a failure, so it must not be decoded.
  if (listener.HasError()) return 0;
  return GetBigEndian(block, bytes);
}

}  // namespace

// The time-out applies to each Write, not to the whole buffer, and a failure may leave part of it
// already sent.
void SerializeBuffer(StreamWriter& writer, const void* bytes, uint32_t count, int32_t timeout_ms,
                     ErrorListener& listener) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  while (done < count) {
    const int32_t n =
        writer.Write(p + done, std::min(count - done, kMaxChunk), timeout_ms, listener);
    if (listener.HasError() || n < 0) return;
    // Zero progress counts as a failure; otherwise the loop could spin without end.
    if (n == 0) {
      listener.Report(kErrorInterrupted, "[qvnet2::SerializeBuffer] no data has been written. ");
      return;
    }
    done += static_cast<uint32_t>(n);
  }
}

void DeserializeBuffer(StreamReader& reader, void* buffer, uint32_t count, int32_t timeout_ms,
                       ErrorListener& listener) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const int32_t n =
        reader.Read(p + done, std::min(count - done, kMaxChunk), timeout_ms, listener);
    if (listener.HasError() || n < 0) return;
    // The peer closed before the count was reached, so the buffer holds only the first bytes.
    if (n == 0) {
      listener.Report(kErrorInterrupted, "[qvnet2::DeserializeBuffer] no data has been read.");
      return;
    }
    done += static_cast<uint32_t>(n);
  }
}

void SerializeLength(StreamWriter& writer, uint32_t value, int32_t timeout_ms,
                     ErrorListener& listener) {
  WriteBlock(writer, value, 4, timeout_ms, listener);
}

void SerializeInt(StreamWriter& writer, int32_t value, int32_t timeout_ms,
                  ErrorListener& listener) {
  WriteBlock(writer, static_cast<uint32_t>(value), 4, timeout_ms, listener);
}

void SerializeInt64(StreamWriter& writer, int64_t value, int32_t timeout_ms,
                    ErrorListener& listener) {
  WriteBlock(writer, static_cast<uint64_t>(value), 8, timeout_ms, listener);
}

void SerializeString(StreamWriter& writer, const std::string& text, int32_t timeout_ms,
                     ErrorListener& listener) {
  // Counts the closing zero byte; the check below keeps the later narrowing to 32 bits from
  // cutting the length.
  const uint64_t n = static_cast<uint64_t>(text.size()) + 1;
  if (n > UINT32_MAX) {
    listener.Report(kErrorLimit, "[qvnet2::SerializeString] text is too long for a length block.");
    return;
  }
  // Texts of up to 126 bytes, the empty one included, announce 128 and are padded to it. A text of
  // 127 bytes makes n 128 and needs no padding, and one of 200 bytes sends 201 with none added.
  if (n < kBlockSize) {
    uint8_t block[kBlockSize] = {};
    std::memcpy(block, text.data(), text.size());
    SerializeLength(writer, kBlockSize, timeout_ms, listener);
    if (!listener.HasError()) SerializeBuffer(writer, block, kBlockSize, timeout_ms, listener);
  } else {
    SerializeLength(writer, static_cast<uint32_t>(n), timeout_ms, listener);
    if (!listener.HasError())
      SerializeBuffer(writer, text.c_str(), static_cast<uint32_t>(n), timeout_ms, listener);
  }
}

uint32_t DeserializeLength(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener) {
  return static_cast<uint32_t>(ReadBlock(reader, 4, timeout_ms, listener));
}

int32_t DeserializeInt(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener) {
  // Going through uint32_t brings negatives back: -2 travels as FF FF FF FE.
  return static_cast<int32_t>(static_cast<uint32_t>(ReadBlock(reader, 4, timeout_ms, listener)));
}

int64_t DeserializeInt64(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener) {
  return static_cast<int64_t>(ReadBlock(reader, 8, timeout_ms, listener));
}

std::string DeserializeString(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener,
                              uint32_t max_length) {
  const uint32_t n = DeserializeLength(reader, timeout_ms, listener);
  if (listener.HasError() || n == 0) return {};
  // The announced length includes the zero byte and padding, so a cap under 128 refuses even short
  // texts from SerializeString. The refused payload stays unread in the stream.
  if (n > max_length) {
    listener.Report(kErrorLimit,
                    Format("[qvnet2::DeserializeString] string length %u is over the limit of "
                           "%u bytes.",
                           n, max_length));
    return {};
  }
  std::string payload(n, '\0');
  DeserializeBuffer(reader, payload.data(), n, timeout_ms, listener);
  if (listener.HasError()) return {};
  // Cuts the zero byte and padding, and with them anything after a zero inside the text; without a
  // zero the whole payload is kept.
  const size_t zero = payload.find('\0');
  if (zero != std::string::npos) payload.resize(zero);
  return payload;
}

std::string ReadLine(StreamReader& reader, uint32_t max_length, int32_t byte_timeout_ms,
                     int32_t total_timeout_ms, ErrorListener& listener) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(total_timeout_ms);
  std::string line;
  for (;;) {
    int32_t wait = byte_timeout_ms;
    // A negative total means no overall limit, and a total of 0 fails before the first read.
    if (total_timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        listener.Report(kErrorTimeout, Format("[qvnet2::ReadLine] no complete line within %d ms.",
                                              total_timeout_ms));
        return {};
      }
      // The last waits shrink to the time left: with 1000 ms per byte and 300 ms left, this read
      // waits 300.
      if (wait < 0 || wait > left) wait = static_cast<int32_t>(left);
    }
    char c = 0;
    // Reading single bytes leaves whatever follows the newline in the stream for the next call.
    const int32_t n = reader.Read(&c, 1, wait, listener);
    if (listener.HasError() || n < 0) return {};
    // The end of the stream yields what has come so far with no failure, so an empty result can be
    // a blank line or a closed peer.
    if (n == 0 || c == '\n') return line;
    if (c == '\r') continue;
    // Tested after the newline and "\r" cases, so a line of exactly max_length passes and "\r"
    // does not count.
    if (line.size() >= max_length) {
      listener.Report(
          kErrorLimit,
          Format("[qvnet2::ReadLine] line is longer than the limit of %u bytes.", max_length));
      return {};
    }
    line.push_back(c);
  }
}

void WriteLine(StreamWriter& writer, const std::string& text, int32_t timeout_ms,
               ErrorListener& listener) {
  // A newline inside the text would reach ReadLine as two lines.
  const std::string line = text + "\n";
  SerializeBuffer(writer, line.data(), static_cast<uint32_t>(line.size()), timeout_ms, listener);
}

}  // namespace qvnet2
