// What passes between the QuickTime import and its decoding workers: object names, message
// codes and the byte layouts of the shared records. Every record is read and written with
// memcpy at fixed offsets (the fields are not aligned), little-endian as this machine is.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qvqt2/units.h"

namespace vntiqt3::grid {

// Message codes on the capacity-1 queues.
constexpr int64_t kMsgAck = 0;
constexpr int64_t kMsgReady = 1;
constexpr int64_t kMsgData = 2;
constexpr int64_t kMsgNoMoreJobs = 3;
constexpr int64_t kMsgEnd = 4;

constexpr const char* kPrefixStem = "qt2CommonAreaBridgeWorker";
constexpr const char* kParameterSection = "ParameterSection";
constexpr const char* kJobSection = "ControllerToBridgeSection";
constexpr const char* kResultSection = "BridgeToControllerSection";
constexpr const char* kStatusSection = "ErrorMsgBridgeToControllerSection";
constexpr const char* kJobSend = "Controller_send";
constexpr const char* kJobReceive = "Controller_receive";
constexpr const char* kResultSend = "Bridge_receive";  // import to worker
constexpr const char* kResultReceive = "Bridge_send";  // worker to import

constexpr uint32_t kParameterLength = 24;
constexpr size_t kStatusSize = 1024;
constexpr size_t kRecordHead = 12;     // id and length in front of job and result records
constexpr size_t kSampleHeader = 432;  // fixed part of a job's sample descriptor
constexpr size_t kRawStruct = 112;     // fixed part of a result payload

// Status byte of the worker.
constexpr uint8_t kStatusNone = 0, kStatusDone = 1, kStatusFailed = 2;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from 16 fresh random bytes.
std::string NewGuidText();
// The common prefix of a new grid: the stem and a fresh GUID.
std::string NewCommonPrefix();
inline std::string ChannelName(const std::string& prefix, int32_t worker) {
  return prefix + std::to_string(worker);
}

// Size of the job and result sections for a frame decoded to `pixelFormat` from samples of
// at most `sampleSize` bytes (an uncompressed 10-bit sample is larger than its 8-bit
// picture); nothing when it does not fit 32 bits.
std::optional<uint32_t> SectionSize(int32_t width, int32_t height, uint32_t pixelFormat,
                                    uint32_t sampleSize = 0);

struct DecodeParameters {
  int32_t width = 0, height = 0;
  uint32_t pixelFormat = 0;
  int32_t decoderKind = 1;  // 0 sequence decoder, 1 decompression session
  double gamma = -1.0;
};
// The 28 bytes of the parameter section (length word included).
std::vector<uint8_t> WriteParameters(const DecodeParameters& p);
// Refuses a block shorter than 28 bytes or with another length word.
std::optional<DecodeParameters> ReadParameters(const uint8_t* data, size_t size);

// Codecs whose in-process decoding uses the sequence decoder (kind 0).
bool IsSequenceCodec(uint32_t codecType);

// The sample descriptor of one compressed sample: header and the track's sample description.
std::vector<uint8_t> WriteSampleDescriptor(const qvqt2::QtVideoMediaUnit& unit);

// A compressed sample rebuilt from a job record on the worker side.
struct ParsedJob {
  int64_t id = 0;
  boost::shared_ptr<qvqt2::detail::QtVmuInfo> info;
  boost::intrusive_ptr<qvqt2::detail::QtVideoMediaUnitForDecoding> unit;
};
// Reads a job record of `size` bytes (a section's data); nothing when its fields do not fit.
std::optional<ParsedJob> ReadJob(const uint8_t* data, size_t size);

// The fixed part of a result payload.
struct RawStruct {
  int32_t hasMode = 0, mode = 0;
  int32_t hasRate = 0, rateNum = 0, rateDen = 1;
  int32_t hasSize = 0, width = 0, height = 0;
  int32_t hasAspect = 0, aspect[4] = {0, 0, 0, 0};
  int32_t lineCount = 0, lineOffset = 0, stride = 0;
  int32_t colour[4] = {0, 0, 0, 0};
  int64_t stampStart = 0, stampEnd = 0, stampScale = 0;
};
void WriteRawStruct(const RawStruct& r, uint8_t* out);
RawStruct ReadRawStruct(const uint8_t* in);

inline int64_t LoadI64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline int32_t LoadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
template <class T>
inline void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace vntiqt3::grid
