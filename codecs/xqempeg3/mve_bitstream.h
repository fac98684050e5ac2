// Edits of coded MPEG-2 video that the video encoder makes after libavcodec: the soft 3:2
// pulldown flags and the user-data inserts. They work on one coded picture (with the headers in
// front of it) and read no byte outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace xqempeg3 {

// How the film pictures are shown: the display rate's code and its frames per second, and the
// time code of the first display frame (in display frames, non-drop).
struct PulldownTiming {
  int frame_rate_code = 4;
  int coded_fps = 24;
  int display_fps = 30;
  int64_t time_code_start = 0;
};

// Marks a progressive film picture for display in the 3:2 cadence of its display index
// (repeat_first_field and top_field_first go T3 B2 B3 T2), clears progressive_sequence, writes
// the display rate's code into the sequence header, 0xFFFF into vbv_delay, and turns a GOP
// time code counted in film frames into one counted in display frames.
void ApplyPulldown(std::vector<uint8_t>& picture, int64_t display_index,
                   const PulldownTiming& timing);

// Display frames shown before film frame n in the 3:2 cadence.
int64_t PulldownDisplayFrames(int64_t n);

// Drops the sequence header with its extensions from a picture, for streams that carry it only
// once, at their start.
void DropSequenceHeader(std::vector<uint8_t>& picture);

// Answers the user data for a place: 0 after the sequence header and its extensions, 1 after
// the GOP header, 2 after the picture header and its extensions. Empty: nothing is inserted.
using UserDataSupplier = std::function<std::vector<uint8_t>(int place)>;

// Inserts user data (start code 0x000001B2 and the bytes) at each place the picture has.
void InsertUserData(std::vector<uint8_t>& picture, const UserDataSupplier& supply);

}  // namespace xqempeg3
