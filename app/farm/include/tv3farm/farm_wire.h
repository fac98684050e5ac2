// The farm service's wire: one message is its body length in decimal digits, a space, and the
// body. Bodies are scrambled with a 1024-byte table behind a 2-byte prefix. Every wait on the
// socket is bounded (5 seconds by default) and a received length above 16 MiB is refused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv3farm {

inline constexpr const char* kOrbiqKey = "SOFTWARE\\Veltrane\\Transvue 3\\Orbiq";
inline constexpr size_t kMaxMessageLength = 16u << 20;
inline constexpr std::chrono::milliseconds kFarmWait{5000};

using ScrambleTable = std::array<uint8_t, 1024>;

// The table both ends share: the binary value "ScrambleTable" (1024 bytes) under the Orbiq
// key, else the built-in default. A value of another size is not used.
ScrambleTable DefaultScrambleTable();
ScrambleTable LoadScrambleTable();

// The start index a prefix gives (10 of its 16 bits).
unsigned StartIndex(uint16_t prefix);
// Body of a text: the prefix (low byte first), then the text and its zero byte, scrambled.
std::vector<uint8_t> Scramble(const std::string& text, uint16_t prefix, const ScrambleTable& t);
// The text of a body (without its zero byte); nullopt when the body is too short or its
// last byte does not unscramble to the zero byte.
std::optional<std::string> Unscramble(const std::vector<uint8_t>& body, const ScrambleTable& t);
// A fresh prefix from the program's generator (seeded with the time at first use).
uint16_t NextPrefix();

// Framing on a connected socket. Send: header and body each in one send after the socket
// became writable; false on a short send or a time-out. Receive: the body, or nullopt when a
// read fails, times out or ends early, the header is not 1 to 1023 digits or the length is 0
// or above kMaxMessageLength.
bool SendFrame(int fd, const std::vector<uint8_t>& body,
               std::chrono::milliseconds wait = kFarmWait);
std::optional<std::vector<uint8_t>> ReceiveFrame(int fd,
                                                 std::chrono::milliseconds wait = kFarmWait);

// Both: a scrambled text message.
bool SendText(int fd, const std::string& text, const ScrambleTable& t,
              std::chrono::milliseconds wait = kFarmWait);
std::optional<std::string> ReceiveText(int fd, const ScrambleTable& t,
                                       std::chrono::milliseconds wait = kFarmWait);

}  // namespace tv3farm
