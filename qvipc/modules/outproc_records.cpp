// Writing and reading the out-of-process records; every read is bounded by the section's size.
#include "qvipc/outproc_records.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qvgridenc::detail {

namespace {

// Pads to eight digits, so 0x1f gives "0000001f": every id takes the same width in a name, and two
// halves put side by side read back as one number.
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Copies the record's raw bytes, so both ends must be built with the same struct layout. The
// section is exactly sizeof(R) long, which is what ReadWhole demands on the other side.
template <typename R>
boost::shared_ptr<qvipc::SharedSection> WriteFresh(const std::string& name, const R& record) {
  return qvipc::SharedSection::CreateFreshInstance(name, &record, sizeof record);
}

template <typename R>
R ReadWhole(qvipc::SharedSection& section, const char* what) {
  // An exact match rather than a minimum: a section of another record type or layout is mostly
  // caught here, before any byte is copied.
  if (section.GetSize() != sizeof(R))
    throw std::runtime_error(std::string("[OutprocRecord] the ") + what +
                             " section has a wrong size: " + std::to_string(section.GetSize()));
  // Returns a private copy, so later writes to the shared memory cannot change what the caller
  // works with.
  R record;
  std::memcpy(&record, section.GetPt(), sizeof record);
  return record;
}

// Whether `path` names a file directly inside `folder` (both absolute).
bool InsideFolder(const std::string& path, std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder[0] != '/') return false;
  // The length test requires at least one character after the separator and keeps the index below
  // in range. The separator test stops a mere common prefix: for the folder "/opt/codec",
  // "/opt/codec2/a.so" has '2' where '/' must stand.
  if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/')
    return false;
  // What remains must be a single plain name, so files in subfolders are refused as well. The
  // check works on the text alone and never looks at the disk.
  const std::string file = path.substr(folder.size() + 1);
  return file != "." && file != ".." && file.find_first_of("/\\") == std::string::npos;
}

std::atomic<uint32_t> g_source_unit_counter{0};

}  // namespace

// Writer and reader both take section names from these functions; a suffix changed for one end
// only would leave the other looking for a name that does not exist.
std::string GridParamSectionName(const std::string& channel) {
  return channel + "_GRID_PARAM_NAME";
}
std::string SourceVideoInfoSectionName(const std::string& channel) {
  return channel + "_SOURCE_VIDEO_INFO_NAME";
}
std::string ExtraDataSectionName(const std::string& channel) {
  return channel + "_EXTRA_DATA_NAME";
}
std::string DllLocationSectionName(const std::string& channel) {
  return channel + "_DLL_LOCATION_NAME";
}
// Unit 1 of process 0x1234 and module 2 is "GRID_SOURCE_UNIT_0x00000001_0x00001234_0x00000002".
// The process is the controller's, also when the worker builds the name.
// RemoveAbandonedGridObjects sweeps by this prefix, so the two must change together.
std::string SourceUnitSectionName(uint32_t unit_id, uint32_t process_id, uint32_t module_id) {
  return "GRID_SOURCE_UNIT_0x" + Hex8(unit_id) + "_0x" + Hex8(process_id) + "_0x" + Hex8(module_id);
}
// The high half comes first, so id 0x100000002 appears as "_0x0000000100000002".
std::string ResultUnitSectionName(const std::string& channel, uint64_t result_id) {
  return channel + "_0x" + Hex8(uint32_t(result_id >> 32)) + Hex8(uint32_t(result_id)) +
         "_RESULT_UNIT_NAME";
}

// The generation gives a slot's replacement section a name of its own; the worker opens a slot
// again only when the generation differs from the one it has mapped.
std::string RingSlotSectionName(const std::string& channel, uint32_t slot, uint64_t generation) {
  return channel + "_RING_" + std::to_string(slot) + "_" + std::to_string(generation);
}

// The worker takes a new generation whenever it needs a larger result section, and its answer word
// carries that number.
std::string ResultSectionName(const std::string& channel, uint32_t generation) {
  return channel + "_RESULTS_" + std::to_string(generation);
}

boost::shared_ptr<qvipc::SharedSection> WriteGridParamRecord(const std::string& channel,
                                                             const GridParamRecord& record) {
  const std::string name = GridParamSectionName(channel);
  // Only the record held by the variant is written, without the variant's own index. The reader
  // tells the types apart by the first four bytes, so each record type must begin with its 32-bit
  // type.
  return std::visit([&](const auto& r) { return WriteFresh(name, r); }, record);
}

boost::shared_ptr<qvipc::SharedSection> WriteSourceVideoInfoRecord(
    const std::string& channel, const SourceVideoInfoRecord& record) {
  return WriteFresh(SourceVideoInfoSectionName(channel), record);
}

// The bytes go in without a header; the section's size is the only record of their length.
boost::shared_ptr<qvipc::SharedSection> WriteExtraDataRecord(const std::string& channel,
                                                             const std::vector<uint8_t>& bytes) {
  return qvipc::SharedSection::CreateFreshInstance(ExtraDataSectionName(channel), bytes.data(),
                                                   bytes.size());
}

DllLocationRecord MakeDllLocationRecord(const std::array<std::string, kDllLocationCount>& paths,
                                        const std::string& codec_folder) {
  DllLocationRecord record;  // all zero
  for (int i = 0; i < kDllLocationCount; ++i) {
    const std::string& path = paths[size_t(i)];
    // The entry stays all zero and reads back as an empty path, so positions are kept when some
    // modules are not given.
    if (path.empty()) continue;
    // The longest path accepted is kDllPathBytes - 1, which leaves a zero from the cleared record
    // as its terminator.
    if (path.size() >= kDllPathBytes)
      throw std::invalid_argument("[OutprocDllLocation] codec module path is too long: " + path);
    // A zero inside the path would make the reader stop early and see another path than the one
    // checked here.
    if (path.find('\0') != std::string::npos || !InsideFolder(path, codec_folder))
      throw std::invalid_argument(
          "[OutprocDllLocation] codec module path is outside the codec folder: " + path);
    std::memcpy(record.entries[i], path.data(), path.size());
  }
  return record;
}

boost::shared_ptr<qvipc::SharedSection> WriteDllLocationRecord(const std::string& channel,
                                                               const DllLocationRecord& record) {
  return WriteFresh(DllLocationSectionName(channel), record);
}

GridParamRecord ReadGridParamRecord(qvipc::SharedSection& section) {
  uint32_t type = ~0u;
  // Only peeks at the type; ReadWhole then copies the record from its start and checks the size
  // for that type. A section under four bytes leaves ~0u in place.
  if (section.GetSize() >= 4) std::memcpy(&type, section.GetPt(), 4);
  switch (type) {
    case kMpeg2Param:
      return ReadWhole<MpegParamRecord>(section, "grid parameter");
    case kD10Param:
      return ReadWhole<D10ParamRecord>(section, "grid parameter");
    case kFlvParam:
      return ReadWhole<FlvParamRecord>(section, "grid parameter");
    default:
      throw std::runtime_error("[OutprocGridParam] unsupported grid parameter type: " +
                               std::to_string(type));
  }
}

SourceVideoInfoRecord ReadSourceVideoInfoRecord(qvipc::SharedSection& section) {
  return ReadWhole<SourceVideoInfoRecord>(section, "source video information");
}

std::vector<uint8_t> ReadExtraDataRecord(qvipc::SharedSection& section) {
  if (section.GetSize() == 0) return {};
  const uint8_t* p = section.GetPt();
  return std::vector<uint8_t>(p, p + section.GetSize());
}

DllLocationRecord ReadDllLocationRecord(qvipc::SharedSection& section) {
  return ReadWhole<DllLocationRecord>(section, "codec module location");
}

std::string DllLocationPath(const DllLocationRecord& record, int index,
                            const std::string& codec_folder) {
  // A bad index gives the same empty string as an entry that was never set, so callers cannot tell
  // the two apart.
  if (index < 0 || index >= kDllLocationCount) return std::string();
  const char* entry = record.entries[index];
  // An entry without a terminator yields exactly kDllPathBytes characters, which the length test
  // below refuses.
  const std::string path(entry, strnlen(entry, kDllPathBytes));
  if (path.empty()) return path;
  // Repeats the writer's check against the reader's own codec folder, since the bytes come from
  // shared memory.
  if (path.size() >= kDllPathBytes || !InsideFolder(path, codec_folder))
    throw std::runtime_error(
        "[OutprocDllLocation] codec module path is outside the codec folder: " + path);
  return path;
}

boost::shared_ptr<qvipc::SharedSection> OpenRecordSection(const std::string& name) {
  return qvipc::SharedSection::OpenInstance(
      name, qvipc::SharedSection::READ | qvipc::SharedSection::WRITE);
}

uint32_t NextSourceUnitId() {
  // fetch_add returns the old value, so the first id is 1. The counter wraps through 0 after 2^32
  // calls.
  return g_source_unit_counter.fetch_add(1) + 1;
}

namespace {

// The unit's header with its size fields set, as the first bytes of the section's data.
std::vector<uint8_t> SourceUnitHead(const void* header, size_t header_size, size_t payload_size) {
  // Testing by subtraction avoids overflowing the sum: a 64-byte header allows at most 4294967231
  // payload bytes, so the total still fits 32 bits.
  if (header_size < sizeof(SourceUnitHeader) || payload_size > UINT32_MAX - header_size)
    throw std::invalid_argument("[OutprocSourceUnit] invalid source unit size.");
  std::vector<uint8_t> bytes(header_size);
  std::memcpy(bytes.data(), header, header_size);
  // Only the common head is rewritten, in the copy: whatever the caller put in the two size fields
  // is ignored, and the fields specific to the kind stay as given.
  SourceUnitHeader head;
  std::memcpy(&head, bytes.data(), sizeof head);
  head.header_size = uint32_t(header_size);
  head.payload_size = uint32_t(payload_size);
  std::memcpy(bytes.data(), &head, sizeof head);
  return bytes;
}

}  // namespace

boost::shared_ptr<qvipc::SharedSection> WriteSourceUnit(uint32_t unit_id, uint32_t process_id,
                                                        uint32_t module_id, const void* header,
                                                        size_t header_size, const void* payload,
                                                        size_t payload_size) {
  std::vector<uint8_t> bytes = SourceUnitHead(header, header_size, payload_size);
  bytes.resize(header_size + payload_size);
  // With no payload the pointer may be null, which memcpy must not be given.
  if (payload_size) std::memcpy(bytes.data() + header_size, payload, payload_size);
  auto section = qvipc::SharedSection::CreateFreshInstance(
      SourceUnitSectionName(unit_id, process_id, module_id), bytes.data(), bytes.size());
  section->ReleasePt();
  return section;
}

// Saves the intermediate buffer of WriteSourceUnit by letting `fill` write straight into the
// section. It must write all payload_size bytes, as nothing here clears them.
boost::shared_ptr<qvipc::SharedSection> WriteSourceUnitInPlace(
    uint32_t unit_id, uint32_t process_id, uint32_t module_id, const void* header,
    size_t header_size, size_t payload_size, const std::function<void(uint8_t* payload)>& fill) {
  const std::vector<uint8_t> head = SourceUnitHead(header, header_size, payload_size);
  return qvipc::SharedSection::CreateReusableInstance(
      SourceUnitSectionName(unit_id, process_id, module_id), header_size + payload_size,
      [&](uint8_t* data) {
        std::memcpy(data, head.data(), header_size);
        fill(data + header_size);
      });
}

void WriteSourceUnitInto(uint8_t* data, size_t capacity, const void* header, size_t header_size,
                         size_t payload_size, const std::function<void(uint8_t* payload)>& fill) {
  const std::vector<uint8_t> head = SourceUnitHead(header, header_size, payload_size);
  // The sum was bounded by SourceUnitHead, and the test comes before the first write, so a unit
  // that is too large leaves the slot untouched.
  if (header_size + payload_size > capacity)
    throw std::length_error("[OutprocSourceUnit] the unit does not fit its ring slot.");
  std::memcpy(data, head.data(), header_size);
  fill(data + header_size);
}

namespace {

SourceUnitView ReadSourceUnitOf(qvipc::SharedSection& section, bool whole) {
  // Throws every time, so the code after a failed check is not reached.
  auto refuse = [](const char* why) {
    throw std::runtime_error(std::string("[OutprocSourceUnit] invalid source unit: ") + why);
  };
  const size_t size = section.GetSize();
  if (size < sizeof(SourceUnitHeader)) refuse("too short");
  const uint8_t* p = section.GetPt();
  SourceUnitView view{};
  // The header and payload sizes tested below, and the payload's address, come from this copy
  // rather than from a second look at the shared bytes.
  std::memcpy(&view.head, p, sizeof view.head);
  size_t expected = 0;
  switch (view.head.kind) {
    case kUncompressedUnit:
      expected = sizeof(UncompressedUnitHeader);
      break;
    case kDvUnit:
      expected = sizeof(DvUnitHeader);
      break;
    case kYxUnit:
      expected = sizeof(YxUnitHeader);
      break;
    case kBufferUnit:
      expected = sizeof(SourceUnitHeader);
      break;
    case kSharedPictureUnit:
      expected = sizeof(SharedPictureUnitHeader);
      break;
    default:
      refuse("unknown kind");
  }
  if (view.head.header_size != expected) refuse("wrong header size");
  const size_t used = size_t(view.head.header_size) + view.head.payload_size;
  // A 1000-byte unit in a 4096-byte section passes as a ring unit but not as a whole one. Together
  // with the exact header size, this keeps the header copies below inside the section.
  if (whole ? used != size : used > size) refuse("wrong size");
  // A buffer unit needs no case here: its entire header is already in view.head.
  switch (view.head.kind) {
    case kUncompressedUnit: {
      std::memcpy(&view.uncompressed, p, sizeof view.uncompressed);
      const auto& u = view.uncompressed;
      // Widened to 64 bits so that a huge line_offset cannot wrap round and pass. The payload must
      // be exactly all the lines: a stride of 1920 with 1088 lines takes 2088960 bytes.
      const uint64_t lines = uint64_t(u.line_offset) + kUncompressedLinesBelow;
      if (u.stride == 0 || u.stride % 2 || lines > u.line_count ||
          uint64_t(u.stride) * u.line_count != view.head.payload_size)
        refuse("picture lines do not fit");
      break;
    }
    case kSharedPictureUnit: {
      std::memcpy(&view.shared, p, sizeof view.shared);
      const auto& u = view.shared;
      // Overflow-free: each factor is below 2^32.
      const uint64_t bytes = uint64_t(u.stride) * u.line_count;
      // The picture lies in another section, hence no payload. The offset is compared first so
      // that the subtraction cannot go below zero: offset 4096 with 1080 lines of 1920 bytes needs
      // a section_size of at least 2077696. That size is the header's own figure; the other
      // section is not opened here.
      if (view.head.payload_size != 0 || u.stride == 0 || u.stride % 2 ||
          u.section_size > kMostSharedPictureBytes || u.line_offset >= u.line_count ||
          u.offset > u.section_size || bytes > u.section_size - u.offset)
        refuse("picture lines do not fit");
      break;
    }
    case kDvUnit:
      std::memcpy(&view.dv, p, sizeof view.dv);
      break;
    case kYxUnit:
      std::memcpy(&view.yx, p, sizeof view.yx);
      break;
  }
  // Points into the section, not to a copy, so the view is usable only while the section stays
  // mapped; the worker passes the section along with it.
  view.payload = p + view.head.header_size;
  return view;
}

}  // namespace

SourceUnitView ReadSourceUnit(qvipc::SharedSection& section) {
  return ReadSourceUnitOf(section, true);
}

// A slot is often larger than its unit, and the bytes behind the unit are ignored.
SourceUnitView ReadRingSourceUnit(qvipc::SharedSection& section) {
  return ReadSourceUnitOf(section, false);
}

// The worker holds the returned section until the controller acknowledges the id.
boost::shared_ptr<qvipc::SharedSection> WriteResultUnit(const std::string& channel,
                                                        uint64_t result_id, const void* data,
                                                        size_t size) {
  return qvipc::SharedSection::CreateFreshInstance(ResultUnitSectionName(channel, result_id), data,
                                                   size);
}

boost::shared_ptr<qvipc::SharedSection> OpenResultUnit(const std::string& channel, uint32_t low,
                                                       uint32_t high) {
  // The high half is widened before the shift, so low 5 and high 1 give 0x100000005, the id the
  // name was written with.
  return qvipc::SharedSection::OpenInstance(
      ResultUnitSectionName(channel, (uint64_t(high) << 32) | low), qvipc::SharedSection::READ);
}

}  // namespace qvgridenc::detail
