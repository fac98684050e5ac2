/*
 * Writes and reads the entry map as one framed run of stream values: a start marker, the entry
 * count, a key and a value string per entry, then an end marker. The values carry no tags, so
 * Serialize and Deserialize must keep the same order step for step. Stream errors are left in the
 * listener and end either method by a plain return, while a wrong marker or too high a count
 * throws.
 */
#include "qvgridenc/extra_encode_data.h"

#include "qvgridenc/logger.h"
#include "qvgridenc/net_error.h"
#include "qvnet2/framing.h"

namespace qvgridenc::detail {

namespace {

constexpr const char* kStart = "Start_ExtraEncodeData";
constexpr const char* kEnd = "End_ExtraEncodeData";
constexpr const char* kSourceFile = "qvgridenc/modules/common/extra_encode_data";

[[noreturn]] void OutOfStep(int line) {
  throw NetworkException(
      "[ExtraEncodeData::Deserialize] serialization is not sync. programmer's "
      "error.",
      kSourceFile, line, qvnet2::kErrorOther);
}

}  // namespace

void ExtraEncodeData::Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                                qvnet2::ErrorListener& listener) const {
  qvnet2::SerializeString(writer, kStart, timeout_ms, listener);
  if (listener.HasError()) return;
  qvnet2::SerializeInt(writer, static_cast<int32_t>(map_.size()), timeout_ms, listener);
  for (const auto& [key, value] : map_) {
    if (listener.HasError()) return;
    qvnet2::SerializeString(writer, key, timeout_ms, listener);
    if (listener.HasError()) return;
    qvnet2::SerializeString(writer, value, timeout_ms, listener);
  }
  // The closing marker lets the reader notice that it took more or fewer strings than were
  // written.
  if (!listener.HasError()) qvnet2::SerializeString(writer, kEnd, timeout_ms, listener);
}

void ExtraEncodeData::Deserialize(qvnet2::StreamReader& reader, int32_t timeout_ms,
                                  qvnet2::ErrorListener& listener) {
  // Entries of an earlier call must not mix with the new ones. After an early return or a throw
  // the map holds just the pairs read so far.
  map_.clear();
  const std::string start = qvnet2::DeserializeString(reader, timeout_ms, listener, kMaxTextLength);
  if (listener.HasError()) return;
  if (start != kStart) OutOfStep(__LINE__);
  const int32_t count = qvnet2::DeserializeInt(reader, timeout_ms, listener);
  if (listener.HasError()) return;
  // Checked before the loop, so an oversized count is refused before one entry is read.
  if (count > kMaxEntries)
    throw NetworkException("[ExtraEncodeData::Deserialize] " + std::to_string(count) +
                               " entries are over the limit of " + std::to_string(kMaxEntries) +
                               ".",
                           kSourceFile, __LINE__, qvnet2::kErrorLimit);
  for (int32_t i = 0; i < count; ++i) {
    std::string key = qvnet2::DeserializeString(reader, timeout_ms, listener, kMaxTextLength);
    if (listener.HasError()) return;
    std::string value = qvnet2::DeserializeString(reader, timeout_ms, listener, kMaxTextLength);
    if (listener.HasError()) return;
    Logger::GetInstance()->Write(2,
                                 "[ExtraEncodeData::Deserialize] key: " + key + ", val: " + value);
    map_.emplace(std::move(key), std::move(value));
  }
  const std::string end = qvnet2::DeserializeString(reader, timeout_ms, listener, kMaxTextLength);
  if (listener.HasError()) return;
  if (end != kEnd) OutOfStep(__LINE__);
}

}  // namespace qvgridenc::detail
