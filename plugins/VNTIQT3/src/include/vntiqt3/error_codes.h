// The QuickTime import's result codes: the failures of its elements and of grid decoding
// turned into the codes the host asks texts for, and the texts themselves.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace vntiqt3 {

// The plug-in query's answer when the movie services cannot work on this machine.
constexpr int TPI_QUICKTIME_MISSING = 0x10F1C;

constexpr int kCodeFirst = 0x0A200000;
constexpr int kBadParameter = 0x0A200009;
constexpr int kNoMemory = 0x0A200010;

// The code of a run-time failure number; 2 for a number without one.
int QtRunTimeErrorCode(int32_t number);
// The code of a grid-decoding failure by its code and detail text (a worker's error code).
int IpcErrorCode(int32_t code, const std::string& detail);
// The code of one of the import's own failures; 0 for any other exception.
int QtExceptionCode(const std::exception& e);
// String id and flags value of a code of the import's range; false for a code not in the table.
bool LookupCode(int code, uint32_t* string_id, uint32_t* flags);
// The entries joined with a line feed between them.
std::string JoinLines(const std::vector<std::string>& lines);
// 1 bottom field first, 2 top field first, 3 progressive, from the frame size and duration.
int32_t GuessFieldOrder(int32_t width, int32_t height, int64_t num, int64_t den);
// The import's texts, registered once.
void RegisterStrings();

}  // namespace vntiqt3
