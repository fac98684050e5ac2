// The block framing of the grid byte streams: 128-byte integer blocks, big-endian, and strings
// as a length block followed by the text, its zero byte and padding up to 128 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "qvnet2/error_listener.h"
#include "qvnet2/streams.h"

namespace qvnet2 {

inline constexpr uint32_t kBlockSize = 128;
// Longest string payload a reader accepts unless the caller names another cap.
inline constexpr uint32_t kDefaultMaxStringLength = 1u << 20;

void SerializeBuffer(StreamWriter& writer, const void* bytes, uint32_t count, int32_t timeout_ms,
                     ErrorListener& listener);
void DeserializeBuffer(StreamReader& reader, void* buffer, uint32_t count, int32_t timeout_ms,
                       ErrorListener& listener);

void SerializeLength(StreamWriter& writer, uint32_t value, int32_t timeout_ms,
                     ErrorListener& listener);
void SerializeInt(StreamWriter& writer, int32_t value, int32_t timeout_ms, ErrorListener& listener);
void SerializeInt64(StreamWriter& writer, int64_t value, int32_t timeout_ms,
                    ErrorListener& listener);
void SerializeString(StreamWriter& writer, const std::string& text, int32_t timeout_ms,
                     ErrorListener& listener);

// Each returns 0 or an empty text when the listener records a failure.
uint32_t DeserializeLength(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener);
int32_t DeserializeInt(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener);
int64_t DeserializeInt64(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener);
// A payload longer than max_length is refused with code 8 before anything is allocated.
std::string DeserializeString(StreamReader& reader, int32_t timeout_ms, ErrorListener& listener,
                              uint32_t max_length = kDefaultMaxStringLength);

// Reads one text line ending at "\n" (or the end of the stream), dropping every "\r".
// Each byte waits at most byte_timeout_ms and the whole line at most total_timeout_ms; a line
// longer than max_length is refused with code 8.
std::string ReadLine(StreamReader& reader, uint32_t max_length, int32_t byte_timeout_ms,
                     int32_t total_timeout_ms, ErrorListener& listener);
// Writes the text and "\n".
void WriteLine(StreamWriter& writer, const std::string& text, int32_t timeout_ms,
               ErrorListener& listener);

}  // namespace qvnet2
