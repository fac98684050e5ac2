// Start-code level edits of coded pictures for the video encoder.
#include "mve_bitstream.h"

#include <cstddef>
#include <utility>

namespace xqempeg3 {
namespace {

// Patches coded MPEG-2 pictures at header level, without decoding any slice data. Three entry
// points share one start-code scan, whose callback ends the walk at the first slice. ApplyPulldown
// overwrites header bits in place and keeps the size, while DropSequenceHeader and InsertUserData
// note offsets during the scan and change the vector's length only afterwards.
constexpr uint8_t kPicture = 0x00;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kExtension = 0xB5;
constexpr uint8_t kGop = 0xB8;

bool IsSlice(uint8_t code) {
  return code >= 0x01 && code <= 0xAF;
}

// Calls fn(offset, code) for every start code; stops when fn answers false.
template <class Fn>
void ForEachStartCode(const std::vector<uint8_t>& b, Fn fn) {
  // The size is read once, so a callback may overwrite bytes but must not resize the vector.
  const size_t n = b.size();
  for (size_t i = 0; i + 3 < n; ++i) {
    // A byte above 1 fits nowhere in 00 00 01, so no prefix can start at i, i+1 or i+2; with the
    // loop's ++i the scan moves on three bytes.
    if (b[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (!fn(i, b[i + 3])) return;
      i += 3;
    }
  }
}

}  // namespace

// Four film frames fill ten fields, and the table holds the fields shown before each frame of a
// group; an odd field is rounded down. For n = 6 that is (10 + 5) / 2 = 7. n must not be negative,
// as n % 4 indexes the table.
int64_t PulldownDisplayFrames(int64_t n) {
  static const int kFields[4] = {0, 3, 5, 8};
  return ((n / 4) * 10 + kFields[n % 4]) / 2;
}

namespace {

// Rewrites the time code of the GOP header at b[i] (start code included).
void RetimeGop(std::vector<uint8_t>& b, size_t i, const PulldownTiming& t) {
  // The caller guarantees that b[i + 7] exists. At 24 to 30 fps with a zero start, 00:00:01:03 is
  // film frame 27, display frame 34, and becomes 00:00:01:04. The result replaces its own input,
  // so a second run would convert again.
  uint32_t bits = (uint32_t{b[i + 4]} << 24) | (uint32_t{b[i + 5]} << 16) |
                  (uint32_t{b[i + 6]} << 8) | b[i + 7];
  const int64_t hours = (bits >> 26) & 31, minutes = (bits >> 20) & 63, seconds = (bits >> 13) & 63,
                pictures = (bits >> 7) & 63;
  const int64_t film = ((hours * 60 + minutes) * 60 + seconds) * t.coded_fps + pictures;
  const int64_t shown = PulldownDisplayFrames(film) + t.time_code_start;
  const int64_t total = shown / t.display_fps;
  const uint32_t code = (uint32_t((total / 3600) % 24) << 26) |
                        (uint32_t((total / 60) % 60) << 20) | (1u << 19) |
                        (uint32_t(total % 60) << 13) | (uint32_t(shown % t.display_fps) << 7);
  bits = (bits & 0x7F) | code;  // drop_frame 0; closed_gop and broken_link kept
  b[i + 4] = static_cast<uint8_t>(bits >> 24);
  b[i + 5] = static_cast<uint8_t>(bits >> 16);
  b[i + 6] = static_cast<uint8_t>(bits >> 8);
  b[i + 7] = static_cast<uint8_t>(bits);
}

}  // namespace

void ApplyPulldown(std::vector<uint8_t>& b, int64_t display_index, const PulldownTiming& timing) {
  const int frame_rate_code = timing.frame_rate_code;
  // Adding 4 keeps the phase in 0..3 for a negative index too: -1 gives 3.
  const int phase = static_cast<int>(((display_index % 4) + 4) % 4);
  const bool tff = phase == 0 || phase == 3;
  const bool rff = phase == 0 || phase == 2;
  const size_t n = b.size();
  ForEachStartCode(b, [&](size_t i, uint8_t code) {
    if (code == kSequenceHeader && i + 7 < n) {
      b[i + 7] = static_cast<uint8_t>((b[i + 7] & 0xF0) | (frame_rate_code & 0x0F));
    } else if (code == kExtension && i + 5 < n) {
      const int id = b[i + 4] >> 4;
      if (id == 1) {
        b[i + 5] &= static_cast<uint8_t>(~0x08);  // progressive_sequence
      } else if (id == 8 && i + 8 < n) {
        // Phases 0 to 3 last 3, 2, 3 and 2 fields, the same steps as the table in
        // PulldownDisplayFrames.
        b[i + 7] = static_cast<uint8_t>((b[i + 7] & ~0x82) | (tff ? 0x80 : 0) | (rff ? 0x02 : 0));
        b[i + 8] |= 0x80;  // progressive_frame
      }
    } else if (code == kGop && i + 7 < n) {
      RetimeGop(b, i, timing);
    } else if (code == kPicture && i + 7 < n) {
      b[i + 5] |= 0x07;  // vbv_delay, top three bits
      b[i + 6] = 0xFF;
      b[i + 7] |= 0xF8;
    } else if (IsSlice(code)) {
      return false;  // only slices from here on
    }
    return true;
  });
}

void DropSequenceHeader(std::vector<uint8_t>& b) {
  size_t begin = b.size(), end = b.size();
  ForEachStartCode(b, [&](size_t i, uint8_t code) {
    if (code == kSequenceHeader) {
      // A repeated sequence header moves the start, so only the last one before the end is cut.
      begin = i;
    } else if (begin != b.size() && code != kExtension && code != kUserData) {
      end = i;
      return false;
    }
    return !IsSlice(code);
  });
  // With no start code after the header, end stays at the vector's size and nothing is erased.
  if (begin < end && end < b.size())
    b.erase(b.begin() + static_cast<ptrdiff_t>(begin), b.begin() + static_cast<ptrdiff_t>(end));
}

void InsertUserData(std::vector<uint8_t>& b, const UserDataSupplier& supply) {
  std::vector<std::pair<size_t, int>> places;
  int pending = -1;
  ForEachStartCode(b, [&](size_t i, uint8_t code) {
    // Runs before the new code is classified, because a GOP or picture header both closes the
    // previous place and opens its own.
    if (pending >= 0 && code != kExtension && code != kUserData) {
      places.emplace_back(i, pending);
      pending = -1;
    }
    if (code == kSequenceHeader)
      pending = 0;
    else if (code == kGop)
      pending = 1;
    else if (code == kPicture)
      pending = 2;
    else if (IsSlice(code))
      return false;
    return true;
  });
  if (places.empty()) return;
  std::vector<uint8_t> out;
  out.reserve(b.size() + 64);
  size_t from = 0;
  for (const auto& [offset, place] : places) {
    out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(from),
               b.begin() + static_cast<ptrdiff_t>(offset));
    // The supplier is asked in stream order, and the picture stays untouched until the final swap,
    // even if this call throws.
    std::vector<uint8_t> data = supply(place);
    if (!data.empty()) {
      out.insert(out.end(), {0x00, 0x00, 0x01, kUserData});
      out.insert(out.end(), data.begin(), data.end());
    }
    from = offset;
  }
  out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(from), b.end());
  b.swap(out);
}

}  // namespace xqempeg3
