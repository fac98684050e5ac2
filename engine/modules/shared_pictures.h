// Picture sample bytes in shared memory, while a destination asks for them: its worker
// processes then read each picture where the engine wrote it instead of a copy. Each buffer is
// a section of its own, this user's, mode 0600, named after this process and a serial number
// that is never used twice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vntkrnl::detail {

void SetSharedPictures(bool on);
bool SharedPicturesWanted();
// A fresh section of `size` bytes, mapped for writing with its pages in; null when none can be
// made (the caller then takes ordinary memory).
uint8_t* MakeSharedPicture(size_t size);
// Unmaps and removes the section that starts at `p`; false when `p` is not one.
bool FreeSharedPicture(uint8_t* p);
// The section holding the bytes at `p`: its serial, the offset of `p` in it and its size.
bool LocateSharedPicture(const void* p, uint64_t* serial, uint64_t* offset, uint64_t* size);
// Whether `p` is the start of such a section.
bool IsSharedPicture(const void* p);

}  // namespace vntkrnl::detail
