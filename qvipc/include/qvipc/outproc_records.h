// The records the grid controller and an out-of-process worker exchange in named sections, byte
// for byte: every field little-endian at a fixed offset of the section's data. A section's data
// starts 4 bytes into its mapping, so wide fields are misaligned there: records are copied in
// and out whole with memcpy, never accessed in place.
#pragma once

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qvipc/shared_section.h"

namespace qvgridenc::detail {

// Grid parameter types; the out-of-process path carries MPEG-2, D10 and FLV only.
enum GridParamType : uint32_t { kMpeg2Param = 0, kH264Param = 1, kD10Param = 2, kFlvParam = 3 };

struct MpegParamRecord {
  uint32_t type = kMpeg2Param;
  int32_t frame_rate_num = 0, frame_rate_den = 0;
  int32_t width = 0, height = 0;
  int32_t stream_type = 0, bit_rate = 0, buffer_size = 0;
  int32_t aspect_ratio_code = 0, vbv_buffer_size = 0;
  uint8_t video_flag = 0;
  uint8_t reserved41[3]{};
  int32_t profile_level = 0, frame_mode = 0, chroma_format = 0;
  int32_t encoder_value1 = 0, min_bit_rate = 0;
  uint8_t sequence_header_every_gop = 0;
  uint8_t reserved65[3]{};
  int32_t max_gop_length = 0, max_reference_distance = 0, quality = 0, mode_flags = 0;
  int32_t source_rate_num = 0, source_rate_den = 0;
  int32_t intra_dc_precision = 0, rate_control_mode = 0, vbr_mode = 0, vbr_quality = 0;
  int32_t reservoir_size = 0, expense_size = 0, picture_structure = 0;
  int32_t vbv_start_occupancy = 0, vbv_end_occupancy = 0, time_code = 0;
  uint8_t reserved132[4]{};
  int64_t duration = 0;
  int32_t user_data[3]{};
  uint8_t reserved156[4]{};
};
static_assert(sizeof(MpegParamRecord) == 160);
static_assert(std::has_unique_object_representations_v<MpegParamRecord>, "no padding");
static_assert(offsetof(MpegParamRecord, video_flag) == 40);
static_assert(offsetof(MpegParamRecord, profile_level) == 44);
static_assert(offsetof(MpegParamRecord, encoder_value1) == 56);
static_assert(offsetof(MpegParamRecord, sequence_header_every_gop) == 64);
static_assert(offsetof(MpegParamRecord, max_gop_length) == 68);
static_assert(offsetof(MpegParamRecord, source_rate_num) == 84);
static_assert(offsetof(MpegParamRecord, picture_structure) == 116);
static_assert(offsetof(MpegParamRecord, time_code) == 128);
static_assert(offsetof(MpegParamRecord, duration) == 136);
static_assert(offsetof(MpegParamRecord, user_data) == 144);

struct D10ParamRecord {
  uint32_t type = kD10Param;
  int32_t values[3]{};
};
static_assert(sizeof(D10ParamRecord) == 16);

struct FlvParamRecord {
  uint32_t type = kFlvParam;
  int32_t values[2]{};
};
static_assert(sizeof(FlvParamRecord) == 12);

using GridParamRecord = std::variant<MpegParamRecord, D10ParamRecord, FlvParamRecord>;

struct SourceVideoInfoRecord {
  uint8_t has_frame_mode = 0, has_frame_rate = 0, has_frame_size = 0, has_aspect_ratio = 0;
  int32_t frame_mode = 0;
  int32_t frame_rate_num = 0, frame_rate_den = 0;
  int32_t width = 0, height = 0;
  int32_t aspect_width = 0, aspect_height = 0, aspect_num = 0, aspect_den = 0;
};
static_assert(sizeof(SourceVideoInfoRecord) == 40);
static_assert(offsetof(SourceVideoInfoRecord, frame_mode) == 4);
static_assert(offsetof(SourceVideoInfoRecord, aspect_den) == 36);

constexpr int kDllLocationCount = 7;
constexpr size_t kDllPathBytes = 260;
struct DllLocationRecord {
  char entries[kDllLocationCount][kDllPathBytes]{};
};
static_assert(sizeof(DllLocationRecord) == 1820);

// Source unit kinds and the header that opens every source unit.
enum SourceUnitKind : uint32_t {
  kUncompressedUnit = 1,
  kDvUnit = 2,
  kYxUnit = 3,
  kBufferUnit = 4,
  // Our own: an uncompressed picture left where the controller's engine made it, in a shared
  // section of the controller's that the worker maps read only; no payload.
  kSharedPictureUnit = 5,
};
struct SourceUnitHeader {
  uint32_t kind = 0, header_size = 0, payload_size = 0;
};
static_assert(sizeof(SourceUnitHeader) == 12);
struct UncompressedUnitHeader {
  SourceUnitHeader head{};
  uint32_t line_count = 0, line_offset = 0, stride = 0;
  uint8_t region[16]{};
};
static_assert(sizeof(UncompressedUnitHeader) == 40);
static_assert(offsetof(UncompressedUnitHeader, region) == 24);
struct DvUnitHeader {
  SourceUnitHeader head{};
  int32_t width = 0, height = 0;
};
static_assert(sizeof(DvUnitHeader) == 20);
struct YxUnitHeader {
  SourceUnitHeader head{};
  int32_t width = 0, height = 0, frame_rate_num = 0, frame_rate_den = 0;
};
static_assert(sizeof(YxUnitHeader) == 28);
struct SharedPictureUnitHeader {
  SourceUnitHeader head{};
  uint32_t line_count = 0, line_offset = 0, stride = 0;
  uint8_t region[16]{};
  // The section's serial, where the first line lies in it, and the section's size.
  uint64_t serial = 0, offset = 0, section_size = 0;
};
static_assert(sizeof(SharedPictureUnitHeader) == 64);
// No picture section is larger (8192 lines of 8192 pixels of 8 bytes: 512 MiB).
constexpr uint64_t kMostSharedPictureBytes = uint64_t{1} << 29;

// No record has padding, so every byte written is a byte set on purpose.
static_assert(std::has_unique_object_representations_v<SourceVideoInfoRecord>);
static_assert(std::has_unique_object_representations_v<UncompressedUnitHeader>);
static_assert(std::has_unique_object_representations_v<YxUnitHeader>);
static_assert(std::has_unique_object_representations_v<SharedPictureUnitHeader>);

// Reference black of 4:2:2 YUYV lines, as the uncompressed kind pads its picture with.
constexpr uint32_t kUncompressedLinesAbove = 32, kUncompressedLinesBelow = 2;

// Section names; the channel name is that of the worker's outproc channel.
std::string GridParamSectionName(const std::string& channel);
std::string SourceVideoInfoSectionName(const std::string& channel);
std::string ExtraDataSectionName(const std::string& channel);
std::string DllLocationSectionName(const std::string& channel);
std::string SourceUnitSectionName(uint32_t unit_id, uint32_t process_id, uint32_t module_id);
std::string ResultUnitSectionName(const std::string& channel, uint64_t result_id);
// Slot `slot` of the worker's ring, as made the `generation`th time (a slot is made afresh,
// larger, when a unit does not fit it).
std::string RingSlotSectionName(const std::string& channel, uint32_t slot, uint64_t generation);
// The worker's result section, as made the `generation`th time.
std::string ResultSectionName(const std::string& channel, uint32_t generation);

// Writers (controller side). Each creates its section fresh.
boost::shared_ptr<qvipc::SharedSection> WriteGridParamRecord(const std::string& channel,
                                                             const GridParamRecord& record);
boost::shared_ptr<qvipc::SharedSection> WriteSourceVideoInfoRecord(
    const std::string& channel, const SourceVideoInfoRecord& record);
boost::shared_ptr<qvipc::SharedSection> WriteExtraDataRecord(const std::string& channel,
                                                             const std::vector<uint8_t>& bytes);
// Refuses (std::invalid_argument) a path of 260 bytes or more, or one that does not name a
// module directly inside `codec_folder`; an empty path means none.
DllLocationRecord MakeDllLocationRecord(const std::array<std::string, kDllLocationCount>& paths,
                                        const std::string& codec_folder);
boost::shared_ptr<qvipc::SharedSection> WriteDllLocationRecord(const std::string& channel,
                                                               const DllLocationRecord& record);

// Readers (worker side); each refuses a section whose size does not fit its record.
GridParamRecord ReadGridParamRecord(qvipc::SharedSection& section);
SourceVideoInfoRecord ReadSourceVideoInfoRecord(qvipc::SharedSection& section);
std::vector<uint8_t> ReadExtraDataRecord(qvipc::SharedSection& section);
DllLocationRecord ReadDllLocationRecord(qvipc::SharedSection& section);
// The path of entry `index`, empty when none; a path that is not a module directly inside
// `codec_folder` is refused with std::runtime_error.
std::string DllLocationPath(const DllLocationRecord& record, int index,
                            const std::string& codec_folder);

// Opens the section a command names: read and write for the worker, this user's only.
boost::shared_ptr<qvipc::SharedSection> OpenRecordSection(const std::string& name);

// Source units. The id comes from one counter per process, the first unit getting 1.
uint32_t NextSourceUnitId();
// Creates the unit's section with `header` (its kind's header, whose head fields are set here
// from the sizes) followed by the payload.
boost::shared_ptr<qvipc::SharedSection> WriteSourceUnit(uint32_t unit_id, uint32_t process_id,
                                                        uint32_t module_id, const void* header,
                                                        size_t header_size, const void* payload,
                                                        size_t payload_size);

// The same, with a payload that `fill` writes in place, every byte of it, into a section whose
// memory may be reused (SharedSection::CreateReusableInstance): one copy of a picture instead
// of a copy into fresh pages.
boost::shared_ptr<qvipc::SharedSection> WriteSourceUnitInPlace(
    uint32_t unit_id, uint32_t process_id, uint32_t module_id, const void* header,
    size_t header_size, size_t payload_size, const std::function<void(uint8_t* payload)>& fill);

// Writes the unit's header (sizes set here) and its payload into `data`, a ring slot of
// `capacity` bytes; std::length_error when the unit does not fit.
void WriteSourceUnitInto(uint8_t* data, size_t capacity, const void* header, size_t header_size,
                         size_t payload_size, const std::function<void(uint8_t* payload)>& fill);

// A source unit as the worker reads it, checked against its section.
struct SourceUnitView {
  SourceUnitHeader head{};
  UncompressedUnitHeader uncompressed;  // kind 1
  DvUnitHeader dv;                      // kind 2
  YxUnitHeader yx;                      // kind 3
  SharedPictureUnitHeader shared;       // kind 5
  const uint8_t* payload = nullptr;
};
// Refuses (std::runtime_error) an unknown kind, a header size other than the kind's, sizes
// that do not add up to the section's, and an uncompressed picture whose lines do not fit (in
// its section, for a shared picture).
SourceUnitView ReadSourceUnit(qvipc::SharedSection& section);
// The same for a unit in a ring slot, which may be larger than the unit.
SourceUnitView ReadRingSourceUnit(qvipc::SharedSection& section);

// Result units: the worker creates them, the controller opens them read only.
boost::shared_ptr<qvipc::SharedSection> WriteResultUnit(const std::string& channel,
                                                        uint64_t result_id, const void* data,
                                                        size_t size);
boost::shared_ptr<qvipc::SharedSection> OpenResultUnit(const std::string& channel, uint32_t low,
                                                       uint32_t high);

}  // namespace qvgridenc::detail
