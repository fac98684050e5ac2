// Pack, PES packet and payload units and the PES header fields they answer from.
#include "qvmpeg/system_units.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvmpeg {
namespace pes {

// Reads pack and PES headers and presents packets and payloads as windows onto bytes that were
// copied once. MpegPackUnit owns that copy, MpegPacketUnit points into it and MpegPayloadUnit
// points past the packet's header, so each depends on the buffer of the one before. The pes
// functions handle both MPEG-1 and MPEG-2 layouts and first rule out ids whose payload starts
// straight after byte 5. PESinTSPacket stands apart: it owns a growable array, reads the MPEG-2
// layout alone and recycles arrays through a mutex-guarded list. Times are in 27 MHz units, and 0
// also stands for a missing time.
bool HasNoHeaderExtension(uint8_t id) {
  return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
         id == 0xF8 || id == 0xFF;
}

namespace {

bool IsMpeg2Header(const uint8_t* p, uint32_t size) {
  return size > 6 && (p[6] & 0xC0) == 0x80;
}

// Position of the MPEG-1 time fields (or the 0x0F byte) after stuffing and STD_buffer.
uint32_t Mpeg1FieldStart(const uint8_t* p, uint32_t size) {
  uint32_t i = 6;
  while (i < size && p[i] == 0xFF) ++i;
  // The step of two can carry i past size, so a caller must compare it with size before reading
  // p[i]. With 0xFF 0x60 0x2E 0x21 from byte 6 on, i goes to 7 and then 9.
  if (i < size && (p[i] & 0xC0) == 0x40) i += 2;
  return i;
}

}  // namespace

int32_t HeaderLength(const uint8_t* p, uint32_t size) {
  if (size < 4) return static_cast<int32_t>(size);
  uint32_t len;
  if (HasNoHeaderExtension(p[3])) {
    len = 6;
  } else if (IsMpeg2Header(p, size)) {
    // Byte 8 counts the header bytes that follow it: a value of 5, room for one time field, gives
    // 14.
    len = size < 9 ? size : 9u + p[8];
  } else {
    const uint32_t i = Mpeg1FieldStart(p, size);
    if (i >= size) {
      len = i;
    } else {
      const int nibble = p[i] >> 4;
      // Nibble 2 means one five-byte time field and nibble 3 means two; anything else is taken as
      // a single byte.
      len = nibble == 2 ? i + 5 : nibble == 3 ? i + 10 : i + 1;
    }
  }
  // A header that claims more than the buffer holds is cut to size, so skipping it lands at the
  // end at most.
  return static_cast<int32_t>(len < size ? len : size);
}

int32_t PtsDtsFlags(const uint8_t* p, uint32_t size) {
  if (size < 7 || HasNoHeaderExtension(p[3])) return 0;
  if (IsMpeg2Header(p, size)) return size < 8 ? 0 : p[7] >> 6;
  const uint32_t i = Mpeg1FieldStart(p, size);
  if (i >= size) return 0;
  const int nibble = p[i] >> 4;
  // MPEG-1 nibbles are turned into the MPEG-2 flag values, so bit 2 means a PTS and bit 1 a DTS
  // for either layout.
  return nibble == 2 ? 2 : nibble == 3 ? 3 : 0;
}

int64_t TimeField(const uint8_t* b) {
  // The 33 bits lie as 3, 8, 7, 8 and 7 with marker bits between, which the shifts drop. Bytes 21
  // 00 05 BF 21 (hex) give 2<<15 | 191<<7 | 16 = 90000, one second at 90 kHz, and 27000000 after
  // the factor 300.
  const int64_t v = (static_cast<int64_t>((b[0] >> 1) & 7) << 30) |
                    (static_cast<int64_t>(b[1]) << 22) | (static_cast<int64_t>(b[2] >> 1) << 15) |
                    (static_cast<int64_t>(b[3]) << 7) | (b[4] >> 1);
  return v * 300;
}

int64_t Pts(const uint8_t* p, uint32_t size) {
  if (!(PtsDtsFlags(p, size) & 2)) return 0;
  const uint32_t at = IsMpeg2Header(p, size) ? 9 : Mpeg1FieldStart(p, size);
  return at + 5 <= size ? TimeField(p + at) : 0;
}

int64_t Dts(const uint8_t* p, uint32_t size) {
  if (!(PtsDtsFlags(p, size) & 1)) return 0;
  // The DTS follows the five bytes of the PTS in both layouts, hence 14 = 9 + 5.
  const uint32_t at = IsMpeg2Header(p, size) ? 14 : Mpeg1FieldStart(p, size) + 5;
  return at + 5 <= size ? TimeField(p + at) : 0;
}

}  // namespace pes

int64_t MpegPackUnit::ComposeScr(const uint8_t* p, uint32_t size) {
  if (size < 5) return -1;
  // Top bits 01 mark the MPEG-2 form, which needs ten bytes because of its 9-bit extension; the
  // MPEG-1 form ends at byte 8. A result of -1 means too few bytes.
  if ((p[4] & 0xC0) == 0x40) {
    if (size < 10) return -1;
    const int64_t base =
        (static_cast<int64_t>((p[4] >> 3) & 7) << 30) | (static_cast<int64_t>(p[4] & 3) << 28) |
        (static_cast<int64_t>(p[5]) << 20) | (static_cast<int64_t>(p[6] >> 3) << 15) |
        (static_cast<int64_t>(p[6] & 3) << 13) | (static_cast<int64_t>(p[7]) << 5) | (p[8] >> 3);
    const int64_t ext = (static_cast<int64_t>(p[8] & 3) << 7) | (p[9] >> 1);
    return base * 300 + ext;
  }
  if (size < 9) return -1;
  const int64_t base =
      (static_cast<int64_t>((p[4] >> 1) & 7) << 30) | (static_cast<int64_t>(p[5]) << 22) |
      (static_cast<int64_t>(p[6] >> 1) << 15) | (static_cast<int64_t>(p[7]) << 7) | (p[8] >> 1);
  return base * 300;
}

namespace detail {

MpegPackUnit::MpegPackUnit(const uint8_t* bytes, uint32_t size, bool mpeg2,
                           int32_t system_header_offset, std::vector<int32_t> packet_offsets)
    : size_(size),
      mpeg2_(mpeg2),
      system_header_offset_(system_header_offset),
      offsets_(std::move(packet_offsets)) {
  uint32_t code = 0;
  // Absent bytes count as zero, so a short buffer can still be quoted in the exception. The check
  // comes before the allocation, because a throwing constructor would not run the destructor that
  // frees bytes_.
  for (uint32_t i = 0; i < 4; ++i) code = (code << 8) | (i < size ? bytes[i] : 0u);
  if (size < 4 || code != 0x000001BA)
    throw qverror::InvalidStreamParamException(
        "start code", platform::Format("0x%08x", code), "0x000001BA",
        "[MpegPackUnit::MpegPackUnit] start code is not 0x000001BA",
        "qvmpeg\\modules\\mpeg_pack_unit", __LINE__);
  bytes_ = new uint8_t[size];
  std::memcpy(bytes_, bytes, size);
  const int64_t scr = ComposeScr(bytes_, size_);
  scr_ = scr < 0 ? 0 : scr;
}

MpegPackUnit::~MpegPackUnit() {
  delete[] bytes_;
}

MpegPacketUnit::MpegPacketUnit(const boost::intrusive_ptr<qvmpeg::MpegPackUnit>& pack,
                               int32_t index)
    : pack_(pack), index_(index) {
  const uint32_t pack_size = pack->GetSize();
  int32_t offset = pack->GetPacketOffset(index);
  // A bad offset becomes the end of the pack, which leaves an empty packet.
  if (offset < 0 || static_cast<uint32_t>(offset) > pack_size) offset = pack_size;
  data_ = pack->GetBuffer() + offset;
  const uint32_t left = pack_size - static_cast<uint32_t>(offset);
  // The parser only records whole packets; a hand-built pack may not, so stay inside it.
  uint32_t size = left >= 6 ? ((uint32_t(data_[4]) << 8) | data_[5]) + 6u : left;
  size_ = size < left ? size : left;
  cid_ = CID::FromPesPacket(data_, size_);
}

int32_t MpegPacketUnit::GetHeaderLength() const {
  // A negative value means not computed yet; an empty packet's length of 0 is cached like any
  // other.
  if (header_length_ < 0) header_length_ = pes::HeaderLength(data_, size_);
  return header_length_;
}

namespace {
// Arrays of packets gone, for the next ones: a PES packet is a large block, and one fresh from
// the allocator per packet is faulted in and given back each time.
constexpr size_t kKeptPesArrays = 8;
// With eight arrays of at most 1 MiB, the list holds no more than 8 MiB.
constexpr size_t kKeptPesCapacity = size_t{1} << 20;
struct KeptArray {
  uint8_t* bytes;
  size_t capacity;
};
std::mutex g_pes_arrays_mutex;
std::vector<KeptArray>& PesArrays() {
  static auto* arrays = new std::vector<KeptArray>();  // lives past static teardown
  return *arrays;
}
}  // namespace

PESinTSPacket::PESinTSPacket(size_t reserve) {
  if (reserve > 0) {
    std::lock_guard<std::mutex> lock(g_pes_arrays_mutex);
    std::vector<KeptArray>& kept = PesArrays();
    if (!kept.empty()) {
      bytes_ = kept.back().bytes;
      capacity_ = kept.back().capacity;
      kept.pop_back();
    }
  }
  // Runs after the lock is released. A kept array that is too small is replaced here: 64 KiB kept
  // and 100 KiB asked for gives 128 KiB.
  if (reserve > capacity_) Grow(reserve);
}

PESinTSPacket::~PESinTSPacket() {
  if (capacity_ >= kReserve && capacity_ <= kKeptPesCapacity) {
    std::lock_guard<std::mutex> lock(g_pes_arrays_mutex);
    std::vector<KeptArray>& kept = PesArrays();
    if (kept.size() < kKeptPesArrays) {
      // The list now owns the array, so the return must skip the delete below.
      kept.push_back({bytes_, capacity_});
      return;
    }
  }
  ::operator delete(bytes_);
}

void PESinTSPacket::Grow(size_t need) {
  // Doubling, as a vector grows: a long packet is copied a few times, not once per payload.
  const size_t capacity = std::max(need, capacity_ * 2);
  // Allocated before the old array is released, so a failed allocation leaves the packet as it
  // was.
  auto* bytes = static_cast<uint8_t*>(::operator new(capacity));
  if (size_) std::memcpy(bytes, bytes_, size_);
  ::operator delete(bytes_);
  bytes_ = bytes;
  capacity_ = capacity;
}

CID PESinTSPacket::GetCID() const {
  return CID(0, size_ > 3 ? bytes_[3] : 0, 0);
}

int32_t PESinTSPacket::GetHeaderLength() const {
  const uint32_t size = GetSize();
  if (size < 4) return static_cast<int32_t>(size);
  uint32_t len = pes::HasNoHeaderExtension(bytes_[3]) ? 6 : size < 9 ? size : 9u + bytes_[8];
  return static_cast<int32_t>(len < size ? len : size);
}

int32_t PESinTSPacket::GetPtsDtsFlags() const {
  if (size_ < 8 || pes::HasNoHeaderExtension(bytes_[3])) return 0;
  return bytes_[7] >> 6;
}

int64_t PESinTSPacket::GetPTS() const {
  if (!(GetPtsDtsFlags() & 2) || size_ < 14) return 0;
  return pes::TimeField(bytes_ + 9);
}

int64_t PESinTSPacket::GetDTS() const {
  if (!(GetPtsDtsFlags() & 1) || size_ < 19) return 0;
  return pes::TimeField(bytes_ + 14);
}

MpegPayloadUnit::MpegPayloadUnit(const boost::intrusive_ptr<qvmpeg::MpegPacketUnit>& packet)
    : packet_(packet) {
  const int32_t header = packet->GetHeaderLength();
  const uint32_t size = packet->GetSize();
  // A header as long as the packet gives an empty payload whose pointer sits at the packet's end.
  const uint32_t skip = header < 0 ? 0u : static_cast<uint32_t>(header);
  data_ = packet->GetBuffer() + (skip < size ? skip : size);
  size_ = skip < size ? size - skip : 0;
}

}  // namespace detail
}  // namespace qvmpeg
