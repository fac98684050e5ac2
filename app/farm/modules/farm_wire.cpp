// The farm service's framing and body scrambling.
#include "tv3farm/farm_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/descriptor_wait.h"
#include "platform/registry.h"

namespace tv3farm {

namespace {

// A xorshift generator fills the table from a fixed seed, taking bits 11 to 18 of each state. Both
// ends must hold the same table, so a change to the seed, the shifts or their order breaks the
// exchange.
constexpr ScrambleTable MakeDefaultTable() {
  ScrambleTable t{};
  uint32_t x = 0x9E3779B9u;
  for (uint8_t& b : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 11);
  }
  return t;
}

constexpr ScrambleTable kDefaultTable = MakeDefaultTable();

// The prefix bits that form the start index, lowest index bit first.
constexpr int kIndexBits[10] = {1, 3, 4, 6, 7, 9, 10, 12, 13, 15};

// A single send must take the whole block; a partial one counts as failure, and the peer may then
// hold part of a frame. MSG_NOSIGNAL turns a closed connection into an error instead of a signal
// that ends the process.
bool SendAll(int fd, const void* data, size_t size, std::chrono::milliseconds wait) {
  if (!platform::WaitForDescriptor(fd, POLLOUT, wait)) return false;
  ssize_t n;
  do {
    n = send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && size_t(n) == size;
}

// Reads up to `size` bytes after waiting for data; 0 means failure (error, time-out, end).
size_t ReadSome(int fd, void* data, size_t size, std::chrono::milliseconds wait) {
  if (!platform::WaitForDescriptor(fd, POLLIN, wait)) return 0;
  ssize_t n;
  do {
    n = recv(fd, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? size_t(n) : 0;
}

}  // namespace

ScrambleTable DefaultScrambleTable() {
  return kDefaultTable;
}

ScrambleTable LoadScrambleTable() {
  auto v = platform::registry::GetBinary(platform::registry::Root::LocalMachine, kOrbiqKey,
                                         "ScrambleTable");
  // A stored table of any other size is ignored, since indexes run from 0 to 1023.
  if (!v || v->size() != 1024) return kDefaultTable;
  ScrambleTable t;
  std::copy(v->begin(), v->end(), t.begin());
  return t;
}

// Ten scattered bits are packed together: prefix 0x000A has bits 1 and 3 set and gives index 3,
// while 0x8000 has bit 15 and gives 512. The remaining six bits have no effect.
unsigned StartIndex(uint16_t prefix) {
  unsigned index = 0;
  for (int i = 0; i < 10; ++i) index |= unsigned((prefix >> kIndexBits[i]) & 1) << i;
  return index < 1024 ? index : 0;
}

// The body is the prefix in clear, low byte first, then the scrambled text and a scrambled zero,
// so it is 3 bytes longer than the text.
std::vector<uint8_t> Scramble(const std::string& text, uint16_t prefix, const ScrambleTable& t) {
  std::vector<uint8_t> body;
  body.reserve(text.size() + 3);
  body.push_back(uint8_t(prefix));
  body.push_back(uint8_t(prefix >> 8));
  unsigned i = StartIndex(prefix);
  auto put = [&](uint8_t p) {
    body.push_back(uint8_t(p ^ t[i]));
    // The step is the plain byte, so the position depends on the text so far: from index 1020, 'A'
    // (65) leads to 1085 & 0x3FF = 61.
    i = (i + p) & 0x3FF;
  };
  for (char c : text) put(uint8_t(c));
  put(0);
  return body;
}

// Repeats the steps of Scramble, recovering each plain byte before it can move the index. With a
// different table the positions drift apart, which the check of the last byte usually reveals.
std::optional<std::string> Unscramble(const std::vector<uint8_t>& body, const ScrambleTable& t) {
  if (body.size() < 3) return std::nullopt;
  const uint16_t prefix = uint16_t(body[0] | body[1] << 8);
  unsigned i = StartIndex(prefix);
  std::string text;
  text.reserve(body.size() - 3);
  for (size_t k = 2; k < body.size(); ++k) {
    const uint8_t p = uint8_t(body[k] ^ t[i]);
    i = (i + p) & 0x3FF;
    if (k + 1 == body.size()) {
      if (p != 0) return std::nullopt;  // the text's own zero byte ends every body
    } else {
      text.push_back(char(p));
    }
  }
  // A text ends at its first zero byte.
  text.resize(strnlen(text.c_str(), text.size()));
  return text;
}

// The generator is shared by all threads, hence the lock. The receiver reads the prefix from the
// body, so the two sides need not agree on it beforehand.
uint16_t NextPrefix() {
  static std::mutex lock;
  static std::minstd_rand generator(uint32_t(time(nullptr)));
  std::lock_guard<std::mutex> hold(lock);
  return uint16_t(generator() >> 8);
}

// The header is the body's length in decimal and a space, not counting itself: "abc" makes a body
// of 6 bytes, sent after "6 ".
bool SendFrame(int fd, const std::vector<uint8_t>& body, std::chrono::milliseconds wait) {
  if (fd < 0 || body.empty()) return false;
  const std::string header = std::to_string(body.size()) + " ";
  return SendAll(fd, header.data(), header.size(), wait) &&
         SendAll(fd, body.data(), body.size(), wait);
}

std::optional<std::vector<uint8_t>> ReceiveFrame(int fd, std::chrono::milliseconds wait) {
  if (fd < 0) return std::nullopt;
  size_t length = 0;
  int digits = 0;
  uint8_t c = 0;
  std::vector<uint8_t> body;
  while (true) {
    // Read byte by byte, because the header's length is unknown and a larger read could swallow
    // part of the body.
    if (ReadSome(fd, &c, 1, wait) != 1) return std::nullopt;
    if (c < '0' || c > '9') break;
    if (++digits > 1023) return std::nullopt;
    length = length * 10 + size_t(c - '0');
    // Tested after each digit, so the length can't overflow and no oversized body is collected.
    if (length > kMaxMessageLength) return std::nullopt;
  }
  if (digits == 0 || length == 0) return std::nullopt;
  if (c != ' ') body.push_back(c);  // no separator: that byte starts the body
  while (body.size() < length) {
    uint8_t piece[1024];
    // Never asks for more than the frame still lacks, which leaves the next frame in the socket.
    // The wait applies to each piece, so a slow frame may take longer in total.
    const size_t want = std::min(sizeof piece, length - body.size());
    const size_t n = ReadSome(fd, piece, want, wait);
    if (n == 0) return std::nullopt;
    body.insert(body.end(), piece, piece + n);
  }
  return body;
}

bool SendText(int fd, const std::string& text, const ScrambleTable& t,
              std::chrono::milliseconds wait) {
  // The 3 bytes are the prefix and the closing zero; ReceiveFrame applies the same limit to the
  // body.
  if (text.size() + 3 > kMaxMessageLength) return false;
  return SendFrame(fd, Scramble(text, NextPrefix(), t), wait);
}

std::optional<std::string> ReceiveText(int fd, const ScrambleTable& t,
                                       std::chrono::milliseconds wait) {
  auto body = ReceiveFrame(fd, wait);
  if (!body) return std::nullopt;
  return Unscramble(*body, t);
}

}  // namespace tv3farm
