// Edits of coded MPEG-2 video that the video encoder makes after libavcodec: the soft 3:2
// pulldown flags and the user-data inserts. They work on one coded picture (with the headers in
// front of it) and read no byte outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace xqempeg3 {

// Marks a progressive film picture for display in the 3:2 cadence of its display index
// (repeat_first_field and top_field_first go T3 B2 B3 T2), clears progressive_sequence, writes
// `frame_rate_code` into the sequence header and 0xFFFF into vbv_delay.
void ApplyPulldown(std::vector<uint8_t>& picture, int64_t display_index, int frame_rate_code);

// Answers the user data for a place: 0 after the sequence header and its extensions, 1 after
// the GOP header, 2 after the picture header and its extensions. Empty: nothing is inserted.
using UserDataSupplier = std::function<std::vector<uint8_t>(int place)>;

// Inserts user data (start code 0x000001B2 and the bytes) at each place the picture has.
void InsertUserData(std::vector<uint8_t>& picture, const UserDataSupplier& supply);

}  // namespace xqempeg3
