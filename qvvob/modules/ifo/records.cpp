// The records of an IFO image: search tables, program chains, address maps, attribute,
// parental and text tables. Each table checks, before it builds a child, that the child's
// bytes (from the counts and offsets it read) lie inside the loaded file; a table that does
// not fit is refused with an InvalidStreamException, so no record is ever built over bytes
// the file does not have.
#include <cstddef>
#include <cstring>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvob/ifo.h"

namespace qvvob {
namespace detail {
namespace {
// Turns the raw bytes of a loaded IFO image into a tree of records. A table's constructor checks
// its header and its entries with Need, then builds children over views of the same bytes, and an
// entry that stores an offset builds the table it points to at once. Getters decode fields from
// the view when asked, so the image must stay in memory until Detach has emptied the views down
// the tree. SetContext walks the same tree to hand navigation registers to the commands.
const char kModule[] = "qvvob\\modules\\ifo\\records";

// The byte layouts of the fixed-size records as the disc stores them (fields big-endian), held
// against the offsets the accessors read.
struct Be16 {
  // Byte arrays have an alignment of 1, so the compiler puts no padding into the layouts below and
  // their sizes match the disc's.
  uint8_t b[2];
};
struct Be32 {
  uint8_t b[4];
};
struct PbtmLayout {
  uint8_t hours, minutes, seconds, frames;
};
struct TtSrpLayout {
  uint8_t playback_type, angles;
  Be16 parts, parental_mask;
  uint8_t title_set, title_set_title;
  Be32 start_sector;
};
struct PttSrpLayout {
  Be16 program_chain;
  uint8_t reserved, program;
};
struct PgciSrpLayout {
  uint8_t category0, category1;
  Be16 parental_mask;
  Be32 offset;
};
struct CpbiLayout {
  uint8_t category0, category1, still_time, command;
  PbtmLayout time;
  Be32 first_sector, first_ilvu_end_sector, last_vobu_start_sector, last_sector;
};
struct CposLayout {
  Be16 vob_id;
  uint8_t reserved, cell_id;
};
struct CpiLayout {
  Be16 vob_id;
  uint8_t cell_id, reserved;
  Be32 start_sector, last_sector;
};
// The fields add up to 236 bytes: 12 before the audio words, 16 of audio, 128 of sub-picture, 8 of
// links and playback bytes, 64 of palette and 8 of table offsets.
struct PgciLayout {
  Be16 reserved;
  uint8_t programs, cells;
  PbtmLayout time;
  Be32 prohibited;
  Be16 audio[8];
  Be32 subpicture[32];
  Be16 next, previous, go_up;
  uint8_t playback_mode, still_time;
  Be32 palette[16];
  Be16 commands, program_map, cell_playback, cell_position;
};
// The accessors read by plain numeric offset and not through these structs, so a changed kSize or
// layout stops the build here instead of shifting reads at run time.
static_assert(sizeof(PbtmLayout) == PBTM::kSize);
static_assert(sizeof(TtSrpLayout) == TT_SRP::kSize && offsetof(TtSrpLayout, parts) == 2 &&
              offsetof(TtSrpLayout, parental_mask) == 4 && offsetof(TtSrpLayout, title_set) == 6 &&
              offsetof(TtSrpLayout, start_sector) == 8);
static_assert(sizeof(PttSrpLayout) == PTT_SRP::kSize && offsetof(PttSrpLayout, program) == 3);
static_assert(sizeof(PgciSrpLayout) == VTS_PGCI_SRP::kSize &&
              sizeof(PgciSrpLayout) == VM_PGCI_SRP::kSize &&
              sizeof(PgciSrpLayout) == LU_SRP::kSize &&
              offsetof(PgciSrpLayout, parental_mask) == 2 && offsetof(PgciSrpLayout, offset) == 4);
static_assert(sizeof(CpbiLayout) == C_PBI::kSize && offsetof(CpbiLayout, time) == 4 &&
              offsetof(CpbiLayout, first_sector) == 8 &&
              offsetof(CpbiLayout, first_ilvu_end_sector) == 12 &&
              offsetof(CpbiLayout, last_vobu_start_sector) == 16 &&
              offsetof(CpbiLayout, last_sector) == 20);
static_assert(sizeof(CposLayout) == 4 && offsetof(CposLayout, cell_id) == 3);
static_assert(sizeof(CpiLayout) == CPI::kSize && offsetof(CpiLayout, cell_id) == 2 &&
              offsetof(CpiLayout, start_sector) == 4 && offsetof(CpiLayout, last_sector) == 8);
static_assert(sizeof(PgciLayout) == PGCI::kHeaderSize && offsetof(PgciLayout, time) == 4 &&
              offsetof(PgciLayout, prohibited) == 8 && offsetof(PgciLayout, audio) == 12 &&
              offsetof(PgciLayout, subpicture) == 28 && offsetof(PgciLayout, next) == 156 &&
              offsetof(PgciLayout, go_up) == 160 && offsetof(PgciLayout, playback_mode) == 162 &&
              offsetof(PgciLayout, still_time) == 163 && offsetof(PgciLayout, palette) == 164 &&
              offsetof(PgciLayout, commands) == 228 && offsetof(PgciLayout, cell_position) == 234);

}  // namespace

bool IfoBytes::Copy(size_t offset, void* out, size_t length) const {
  // A null out is refused even for a length of 0, and on refusal out is left untouched.
  if (!out || !Has(offset, length)) return false;
  if (length) std::memcpy(out, data_ + offset, length);
  return true;
}

IfoBytes IfoBytes::Need(size_t offset, size_t length, const char* table) const {
  if (!Has(offset, length))
    throw qverror::InvalidStreamException(
        platform::Format("The IFO table %s reaches beyond the end of the file "
                         "(%zu bytes at offset %zu of %zu).",
                         table, length, offset, size_),
        kModule, __LINE__);
  // The returned view starts at offset but is not cut to length, so a child can check more of its
  // own bytes later. PGCI relies on this when it asks for 0 bytes of C_PBIT and leaves the size
  // check to that constructor.
  return From(offset);
}

namespace {
// Holds the innermost limit of the current thread, so files loaded on different threads do not use
// up each other's allowance.
thread_local RecordLimit* active_limit = nullptr;
}

RecordLimit::RecordLimit(size_t records) : left_(records), outer_(active_limit) {
  // Limits nest like scopes: the new one takes over until its destructor puts outer_ back, so they
  // must be destroyed in reverse order on the thread that made them.
  active_limit = this;
}

RecordLimit::~RecordLimit() {
  active_limit = outer_;
}

void RecordLimit::Take(size_t n) {
  RecordLimit* limit = active_limit;
  // Without an active limit nothing is counted. Only the innermost limit is charged, not the ones
  // around it.
  if (!limit) return;
  // Testing before subtracting keeps the unsigned left_ from wrapping to a huge allowance. The
  // bounds checks alone do not cap the number of records, because several entries may store the
  // same offset and each builds its own copy.
  if (n > limit->left_)
    throw qverror::InvalidStreamException(
        platform::Format("The IFO file's tables make more than %zu records.", kPerFile), kModule,
        __LINE__);
  limit->left_ -= n;
}

void IfoRecord::Detach() {
  // The view points into memory the record does not own, so it is dropped here for the sake of
  // holders that outlive the image.
  data_ = IfoBytes();
  for (const auto& child : children_) child->Detach();
}

bool IfoRecord::SetContext(const NavigationRegistersPtr& context) {
  // A record that is no longer valid keeps its old context and passes nothing on. The results of
  // the children are not reported.
  if (!IsValid()) return false;
  context_ = context;
  for (const auto& child : children_) child->SetContext(context);
  return true;
}

// ---------------------------------------------------------------------------------------
// Attribute blocks.

bool AttributeBlock::IsMpeg2() const {
  // The first byte packs four fields. For example 0x4C is 01 00 11 00 in binary: MPEG-2, NTSC,
  // wide, and display modes 0.
  return b_.Has(base_, 1) && (b_.U8(base_) >> 6) == 1;
}
bool AttributeBlock::IsNtsc() const {
  // The code for NTSC is 0, so a missing byte must be ruled out explicitly and not be left to what
  // a read would return.
  return b_.Has(base_, 1) && ((b_.U8(base_) >> 4) & 3) == 0;
}
bool AttributeBlock::IsWide() const {
  return ((b_.U8(base_) >> 2) & 3) == 3;
}
int AttributeBlock::GetDisplayModes() const {
  return b_.U8(base_) & 3;
}
bool AttributeBlock::HasLine21Field1() const {
  return b_.U8(base_ + 1) & 0x80;
}
bool AttributeBlock::HasLine21Field2() const {
  return b_.U8(base_ + 1) & 0x40;
}
Resolution AttributeBlock::GetResolution() const {
  if (!b_.Has(base_, 2)) return {};
  const bool ntsc = IsNtsc();
  // Bits 3 to 5 select the size. For example 0x10 gives code 2, which is 352x480 for NTSC and
  // 352x576 otherwise; codes 4 to 7 give a default Resolution.
  switch ((b_.U8(base_ + 1) >> 3) & 7) {
    case 0:
      return {720, ntsc ? 480 : 576};
    case 1:
      return {704, ntsc ? 480 : 576};
    case 2:
      return {352, ntsc ? 480 : 576};
    case 3:
      return {352, ntsc ? 240 : 288};
    default:
      return {};
  }
}
bool AttributeBlock::IsLetterboxed() const {
  return b_.U8(base_ + 1) & 0x04;
}
int AttributeBlock::GetAudioCount() const {
  return b_.U8(base_ + 3) & 0xF;
}
// The block has room for 8 audio and 32 sub-picture records whatever the count claims.
bool AttributeBlock::Audio(int i) const {
  return i >= 0 && i < GetAudioCount() && i < 8;
}
bool AttributeBlock::Subpicture(int i) const {
  return i >= 0 && i < GetSubpictureCount() && i < 32;
}
// Byte k of record i, with no index check, so callers test Audio(i) or Subpicture(i) first. Byte 1
// of audio stream 2 is at base_ + 4 + 16 + 1 = base_ + 21. The first sub-picture record ends at
// base_ + 92, which for a block at 264 gives the 356 bytes VTS_ATR demands.
#define QVVOB_AUDIO(i, k) b_.U8(base_ + 4 + 8 * size_t(i) + (k))
#define QVVOB_SUBP(i, k) b_.U8(base_ + 0x56 + 6 * size_t(i) + (k))
int AttributeBlock::GetAudioCoding(int i) const {
  // The result 0 stands both for an index out of range and for a record whose code is 0, so
  // compare the index with GetAudioCount to tell them apart.
  return Audio(i) ? QVVOB_AUDIO(i, 0) >> 5 : 0;
}
bool AttributeBlock::HasAudioMultichannelExtension(int i) const {
  return Audio(i) && (QVVOB_AUDIO(i, 0) & 0x10);
}
bool AttributeBlock::HasAudioLanguage(int i) const {
  return Audio(i) && (QVVOB_AUDIO(i, 0) & 0x0C) == 4;
}
int AttributeBlock::GetAudioApplicationMode(int i) const {
  return Audio(i) ? QVVOB_AUDIO(i, 0) & 3 : 0;
}
int AttributeBlock::GetAudioQuantization(int i) const {
  return Audio(i) ? QVVOB_AUDIO(i, 1) >> 6 : 0;
}
int AttributeBlock::GetAudioSampleRate(int i) const {
  return Audio(i) ? (QVVOB_AUDIO(i, 1) >> 4) & 3 : 0;
}
int AttributeBlock::GetAudioChannels(int i) const {
  // This is the raw field, not a count. The multichannel getters below take it as the highest
  // channel index, so a value of 5 admits channels 0 to 5.
  return Audio(i) ? QVVOB_AUDIO(i, 1) & 7 : 0;
}
bool AttributeBlock::GetAudioLanguage(int i, char* out) const {
  if (!Audio(i) || !out) return false;
  // Writes exactly two characters and no terminator, and does not look at HasAudioLanguage, so the
  // caller has to ask that first.
  out[0] = char(QVVOB_AUDIO(i, 2));
  out[1] = char(QVVOB_AUDIO(i, 3));
  return true;
}
int AttributeBlock::GetAudioCodeExtension(int i) const {
  return Audio(i) ? QVVOB_AUDIO(i, 5) : 0;
}
int AttributeBlock::GetAudioApplicationInfo(int i) const {
  return Audio(i) ? QVVOB_AUDIO(i, 7) : 0;
}
int AttributeBlock::GetSubpictureCount() const {
  // The field can claim up to 63 streams, which is why Subpicture also caps the index at 32.
  return b_.U8(base_ + 0x55) & 0x3F;
}
int AttributeBlock::GetSubpictureCoding(int i) const {
  return Subpicture(i) ? QVVOB_SUBP(i, 0) >> 5 : 0;
}
bool AttributeBlock::HasSubpictureLanguage(int i) const {
  return Subpicture(i) && (QVVOB_SUBP(i, 0) & 3) == 1;
}
bool AttributeBlock::GetSubpictureLanguage(int i, char* out) const {
  if (!Subpicture(i) || !out) return false;
  out[0] = char(QVVOB_SUBP(i, 2));
  out[1] = char(QVVOB_SUBP(i, 3));
  return true;
}
int AttributeBlock::GetSubpictureCodeExtension(int i) const {
  return Subpicture(i) ? QVVOB_SUBP(i, 5) : 0;
}
#undef QVVOB_AUDIO
#undef QVVOB_SUBP
int AttributeBlock::ExtByte(int i, int c) const {
  // An ext_ of 0 means the block has no multichannel extension. Otherwise the offset counts from
  // the start of the view, not from base_, with 24 bytes a stream: with ext_ at 544, channel 2 of
  // stream 1 is byte 544 + 24 + 2 = 570.
  return ext_ && Audio(i) ? b_.U8(ext_ + 24 * size_t(i) + size_t(c)) : 0;
}
int AttributeBlock::GetMultichannelField1(int i, int c) const {
  return c >= 0 && c <= GetAudioChannels(i) ? ExtByte(i, c) >> 6 : 0;
}
int AttributeBlock::GetMultichannelField2(int i, int c) const {
  return c >= 0 && c <= GetAudioChannels(i) ? (ExtByte(i, c) >> 4) & 3 : 0;
}
int AttributeBlock::GetMultichannelField3(int i, int c) const {
  return c >= 0 && c <= GetAudioChannels(i) ? ExtByte(i, c) & 0xF : 0;
}
int AttributeBlock::GetMultichannelPairByte1(int i, int k) const {
  // The pairs follow the 8 channel bytes, so k = 7 reads bytes 22 and 23, the last of the stream's
  // 24. A larger k would run into the next stream.
  return k >= 0 && k <= 7 ? ExtByte(i, 8 + 2 * k) : 0;
}
int AttributeBlock::GetMultichannelPairByte2(int i, int k) const {
  return k >= 0 && k <= 7 ? ExtByte(i, 9 + 2 * k) : 0;
}

// ---------------------------------------------------------------------------------------
// Search tables and program chains.

TT_SRPT::TT_SRPT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "TT_SRPT");
  ReadEntries("TT_SRPT", 8, data_.U16(0), TT_SRP::kSize,
              [](IfoBytes entry) { return new TT_SRP(entry); });
}

TTU_SRP::TTU_SRP(IfoBytes data, size_t parts) : IfoList(data) {
  // There is no check here because PTT_SRPT has already called Need for 4 bytes a part; any other
  // caller must do the same.
  for (size_t k = 0; k < parts; ++k)
    items_.push_back(Adopt(PTT_SRPPtr(new PTT_SRP(data_.From(PTT_SRP::kSize * k)))));
}

PTT_SRPT::PTT_SRPT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "PTT_SRPT");
  const size_t n = data_.U16(0);
  // The stored end is the offset of the table's last byte, hence the + 1 for the last list. With
  // two lists at 16 and 28 and an end of 35, the first has (28 - 16) / 4 = 3 parts and the second
  // (35 - 28 + 1) / 4 = 2.
  const uint32_t end = data_.U32(4);
  data_.Need(8, 4 * n, "PTT_SRPT");
  for (size_t i = 0; i < n; ++i) {
    const uint32_t offset = data_.U32(8 + 4 * i);
    // Unsigned on purpose: offsets out of order wrap to a size no file can hold.
    const uint32_t parts =
        i + 1 < n ? (data_.U32(8 + 4 * (i + 1)) - offset) / 4 : (end - offset + 1) / 4;
    // This must come before TTU_SRP loops over parts. Offsets 28 then 16 wrap to 0x3FFFFFFD parts,
    // almost 4 GiB, which is refused before a single part is built.
    IfoBytes list = data_.Need(offset, 4 * size_t(parts), "PTT_SRPT");
    items_.push_back(Adopt(TTU_SRPPtr(new TTU_SRP(list, parts))));
  }
}

VTS_PGCI_SRP::VTS_PGCI_SRP(IfoBytes entry, IfoBytes table) : IfoRecord(entry) {
  // The offset counts from the start of the table, not from this entry, so the table's view is
  // passed along. Only the fixed header is checked here; PGCI checks its own sub-tables.
  pgci_ = Adopt(PGCIPtr(new PGCI(table.Need(data_.U32(4), PGCI::kHeaderSize, "PGCI"))));
}

PGCIT::PGCIT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "PGCIT");
  ReadEntries("PGCIT", 8, data_.U16(0), VTS_PGCI_SRP::kSize,
              [&](IfoBytes entry) { return new VTS_PGCI_SRP(entry, data_); });
}

VM_PGCI_SRP::VM_PGCI_SRP(IfoBytes entry, IfoBytes unit) : IfoRecord(entry) {
  pgci_ = Adopt(PGCIPtr(new PGCI(unit.Need(data_.U32(4), PGCI::kHeaderSize, "PGCI"))));
}

LU::LU(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "LU");
  // Offsets in these entries count from this LU, whereas those in LU_SRP count from the enclosing
  // PGCI_UT, so the two views must not be swapped.
  ReadEntries("LU", 8, data_.U16(0), VM_PGCI_SRP::kSize,
              [&](IfoBytes entry) { return new VM_PGCI_SRP(entry, data_); });
}

LU_SRP::LU_SRP(IfoBytes entry, IfoBytes table) : IfoRecord(entry) {
  lu_ = Adopt(LUPtr(new LU(table.Need(data_.U32(4), 8, "LU"))));
}

bool LU_SRP::GetLanguage(char* out) const {
  if (!IsValid() || !out) return false;
  out[0] = char(data_.U8(0));
  out[1] = char(data_.U8(1));
  return true;
}

bool LU_SRP::HasMenu(int menu_type) const {
  // The bits do not follow the order of the menu types: 4 is 0x20 and 5 is 0x40. A flag byte of
  // 0xA0 therefore means that menus 3 and 4 exist.
  int bit;
  switch (menu_type) {
    case 3:
      bit = 0x80;
      break;
    case 4:
      bit = 0x20;
      break;
    case 5:
      bit = 0x40;
      break;
    case 6:
      bit = 0x10;
      break;
    case 7:
      bit = 0x08;
      break;
    default:
      return false;
  }
  return IsValid() && (data_.U8(3) & bit);
}

PGCI_UT::PGCI_UT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "PGCI_UT");
  ReadEntries("PGCI_UT", 8, data_.U16(0), LU_SRP::kSize,
              [&](IfoBytes entry) { return new LU_SRP(entry, data_); });
}

int PBTM::GetFrameCount() const {
  // Code 1 counts 25 frames a second and code 3 counts 30, with no frames dropped. At code 3, 1
  // minute 10 seconds and 12 frames make 1800 + 300 + 12 = 2112. Other codes give 0.
  switch (GetFrameRateCode()) {
    case 1:
      return GetFrames() + 25 * GetSeconds() + 1500 * GetMinutes() + 90000 * GetHours();
    case 3:
      return GetFrames() + 30 * GetSeconds() + 1800 * GetMinutes() + 108000 * GetHours();
    default:
      return 0;
  }
}

PGC_CMDT::PGC_CMDT(IfoBytes data) : IfoRecord(data) {
  data_.Need(0, 8, "PGC_CMDT");
  const size_t pre = data_.U16(0), post = data_.U16(2), cell = data_.U16(4);
  // The three lists lie back to back after the header. With 2, 1 and 3 commands, 48 bytes are
  // needed and the cell commands start at 8 + 8 * 3 = 32. The counts are widened to size_t first,
  // so their sum cannot wrap at 16 bits.
  data_.Need(8, 8 * (pre + post + cell), "PGC_CMDT");
  // Charged in one go, so a table over the limit throws before any command is created.
  RecordLimit::Take(pre + post + cell);
  const uint8_t* p = data_.data() + 8;
  // One pointer runs through all three loops, so their order must stay pre, post, cell. A null
  // command is stored too, which keeps list positions equal to the command numbers on the disc.
  for (size_t i = 0; i < pre; ++i, p += 8) pre_.push_back(CreateCommand(p));
  for (size_t i = 0; i < post; ++i, p += 8) post_.push_back(CreateCommand(p));
  for (size_t i = 0; i < cell; ++i, p += 8) cell_.push_back(CreateCommand(p));
}

void PGC_CMDT::Detach() {
  IfoRecord::Detach();
  // Commands live in these lists and not among children_, so the base call does not reach them.
  for (auto* list : {&pre_, &post_, &cell_})
    for (const auto& c : *list)
      if (c) c->Detach();
}

bool PGC_CMDT::SetContext(const NavigationRegistersPtr& context) {
  // The base call comes first so that an invalid table leaves its commands' context alone as well.
  if (!IfoRecord::SetContext(context)) return false;
  for (auto* list : {&pre_, &post_, &cell_})
    for (const auto& c : *list)
      if (c) c->SetContext(context);
  return true;
}

C_PBI::C_PBI(IfoBytes data) : IfoRecord(data) {
  pbtm_ = Adopt(PBTMPtr(new PBTM(data_.From(4))));
}

PBTMPtr C_PBI::GetPlaybackTime() const {
  return IsValid() ? pbtm_ : nullptr;
}

C_PBIT::C_PBIT(IfoBytes data, int cells) : IfoRecord(data) {
  // One check covers the whole array, so the loop can use From without testing each cell.
  data_.Need(0, C_PBI::kSize * size_t(cells), "C_PBIT");
  for (size_t c = 0; c < size_t(cells); ++c)
    items_.push_back(Adopt(C_PBIPtr(new C_PBI(data_.From(C_PBI::kSize * c)))));
}

PGCI::PGCI(IfoBytes data) : IfoRecord(data) {
  data_.Need(0, kHeaderSize, "PGCI");
  pbtm_ = Adopt(PBTMPtr(new PBTM(data_.From(4))));
  const int programs = GetProgramCount(), cells = GetCellCount();
  // For this and the next three tables, an offset of 0 means the table is absent and its pointer
  // stays null. Other offsets count from the start of this program chain.
  if (const size_t at = data_.U16(228))
    cmdt_ = Adopt(PGC_CMDTPtr(new PGC_CMDT(data_.Need(at, 8, "PGC_CMDT"))));
  if (const size_t at = data_.U16(230))
    pgmap_ =
        Adopt(PGC_PGMAPPtr(new PGC_PGMAP(data_.Need(at, size_t(programs), "PGC_PGMAP"), programs)));
  if (const size_t at = data_.U16(232))
    cpbit_ = Adopt(C_PBITPtr(new C_PBIT(data_.Need(at, 0, "C_PBIT"), cells)));
  if (const size_t at = data_.U16(234))
    cposit_ = Adopt(C_POSITPtr(new C_POSIT(data_.Need(at, 4 * size_t(cells), "C_POSIT"), cells)));
}

PBTMPtr PGCI::GetPlaybackTime() const {
  // Callers must expect null here when the record is not valid.
  return IsValid() ? pbtm_ : nullptr;
}

bool PGCI::IsUserOperationPermitted(int n) const {
  // Operation 4 and numbers above 24 are reported as not permitted, whatever the bits say.
  if (!IsValid() || n < 0 || n > 24 || n == 4) return false;
  // A set bit prohibits, so the bit is inverted: a word of 0x00000008 forbids operation 3 and
  // permits operation 5.
  return !((data_.U32(8) >> n) & 1);
}

// ---------------------------------------------------------------------------------------
// Address maps, attribute, parental and text tables.

C_ADT::C_ADT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "C_ADT");
  const uint32_t end = data_.U32(4);
  // Without this test, end - 7 would wrap to a huge entry count.
  if (end < 7)
    throw qverror::InvalidStreamException(
        platform::Format("The IFO table C_ADT ends at %u, inside its own header.", end), kModule,
        __LINE__);
  // The count comes from the table's end. There are end + 1 bytes, 8 of them header, so an end of
  // 43 leaves 36 bytes, or 3 entries of 12. A partial entry at the end is dropped.
  ReadEntries("C_ADT", 8, (end - 7) / CPI::kSize, CPI::kSize,
              [](IfoBytes entry) { return new CPI(entry); });
}

VOBU_ADMAP::VOBU_ADMAP(IfoBytes data) : IfoRecord(data) {
  data_.Need(0, 4, "VOBU_ADMAP");
  const uint32_t end = data_.U32(0);
  if (end < 3)
    throw qverror::InvalidStreamException(
        platform::Format("The IFO table VOBU_ADMAP ends at %u, inside its own header.", end),
        kModule, __LINE__);
  // An end of 403 means 404 bytes, less 4 of header, giving 100 addresses. They stay in the image;
  // only their count is kept.
  const size_t n = (size_t(end) + 1 - 4) / 4;
  data_.Need(4, 4 * n, "VOBU_ADMAP");
  count_ = int(n);
}

TMAP::TMAP(IfoBytes data) : IfoRecord(data) {
  data_.Need(0, 4, "TMAP");
  data_.Need(4, 4 * size_t(data_.U16(2)), "TMAP");
}

TMAP_SRP::TMAP_SRP(IfoBytes entry, IfoBytes table) : IfoRecord(entry) {
  tmap_ = Adopt(TMAPPtr(new TMAP(table.Need(data_.U32(0), 4, "TMAP"))));
}

TMAPT::TMAPT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "TMAPT");
  ReadEntries("TMAPT", 8, data_.U16(0), 4,
              [&](IfoBytes entry) { return new TMAP_SRP(entry, data_); });
}

int PTL_MAI::GetVmgMask(int level) const {
  if (level < 1 || level > 8) return 0;
  // Rows run from level 8 down to level 1, each holding n_ + 1 masks of 16 bits with the video
  // manager's first.
  return data_.U16(2 * size_t(n_ + 1) * size_t(8 - level));
}

int PTL_MAI::GetTitleSetMask(int title_set, int level) const {
  if (level < 1 || level > 8 || title_set < 1 || title_set > n_) return 0;
  // With 3 title sets, level 6 and title set 2 give 2 * (4 * 2 + 2) = byte 20. The eight rows take
  // 16 * (n_ + 1) bytes, the size PTL_MAI_SRP checks before building this record.
  return data_.U16(2 * (size_t(n_ + 1) * size_t(8 - level) + size_t(title_set)));
}

PTL_MAI_SRP::PTL_MAI_SRP(IfoBytes entry, IfoBytes table, int title_sets) : IfoRecord(entry) {
  mai_ = Adopt(PTL_MAIPtr(
      new PTL_MAI(table.Need(data_.U16(4), 16 * (size_t(title_sets) + 1), "PTL_MAI"), title_sets)));
}

PTL_MAIT::PTL_MAIT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "PTL_MAIT");
  const int title_sets = data_.U16(2);
  ReadEntries("PTL_MAIT", 8, data_.U16(0), PTL_MAI_SRP::kSize,
              [&](IfoBytes entry) { return new PTL_MAI_SRP(entry, data_, title_sets); });
}

// The record must reach at least the first sub-picture attributes of its title block;
// shorter copies of the title set's fields are not a title-set attribute record.
VTS_ATR::VTS_ATR(IfoBytes data)
    : IfoRecord(data.Need(0, 356, "VTS_ATR")), menu_(data_, 8, 0), title_(data_, 264, 544) {}

bool VTS_ATR::IsMenuPanScanAllowed() const {
  if (!IsValid() || menu_.IsWide()) return false;
  return menu_.GetDisplayModes() == 0 || menu_.GetDisplayModes() == 1;
}

bool VTS_ATR::IsMenuLetterboxAllowed() const {
  if (!IsValid() || menu_.IsWide()) return false;
  return menu_.GetDisplayModes() == 0 || menu_.GetDisplayModes() == 2;
}

VTS_ATR_SRP::VTS_ATR_SRP(IfoBytes entry, IfoBytes table) : IfoRecord(entry) {
  // A length of 0 checks the offset alone, as VTS_ATR itself asks for the bytes it needs.
  atr_ = Adopt(VTS_ATRPtr(new VTS_ATR(table.Need(data_.U32(0), 0, "VTS_ATR"))));
}

VTS_ATRT::VTS_ATRT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 8, "VTS_ATRT");
  ReadEntries("VTS_ATRT", 8, data_.U16(0), 4,
              [&](IfoBytes entry) { return new VTS_ATR_SRP(entry, data_); });
}

IT_TXT_SRP::IT_TXT_SRP(IfoBytes entry, IfoBytes table) : IfoRecord(entry) {
  txt_ = Adopt(IT_TXTPtr(new IT_TXT(table.Need(data_.U16(2), 0, "IT_TXT"))));
}

TXTDT::TXTDT(IfoBytes data) : IfoList(data) {
  data_.Need(0, 4, "TXTDT");
  ReadEntries("TXTDT", 4, data_.U16(0), IT_TXT_SRP::kSize,
              [&](IfoBytes entry) { return new IT_TXT_SRP(entry, data_); });
}

TXTDT_LU::TXTDT_LU(IfoBytes data) : IfoRecord(data) {
  data_.Need(0, 4 + 2 * kEntries + 2, "TXTDT_LU");
  for (size_t i = 0; i < size_t(kEntries); ++i)
    entries_.push_back(Adopt(IT_TXT_SRP_SRPPtr(new IT_TXT_SRP_SRP(data_.From(4 + 2 * i)))));
  // The text table sits at a fixed place in the language unit, and offsets in its entries count
  // from there.
  txtdt_ = Adopt(TXTDTPtr(new TXTDT(data_.Need(204, 4, "TXTDT"))));
}

TXTDT_LU_SRP::TXTDT_LU_SRP(IfoBytes entry, IfoBytes table) : IfoRecord(entry) {
  lu_ = Adopt(TXTDT_LUPtr(new TXTDT_LU(table.Need(data_.U32(4), 0, "TXTDT_LU"))));
}

bool TXTDT_LU_SRP::GetLanguage(char* out) const {
  if (!IsValid() || !out) return false;
  out[0] = char(data_.U8(0));
  out[1] = char(data_.U8(1));
  return true;
}

TXTDT_MG::TXTDT_MG(IfoBytes data) : IfoRecord(data) {
  data_.Need(0, 20, "TXTDT_MG");
  // Unlike in the other tables, the count follows an identifier and sits at 14, with entries from
  // 20.
  const size_t n = data_.U16(14);
  data_.Need(20, TXTDT_LU_SRP::kSize * n, "TXTDT_MG");
  for (size_t i = 0; i < n; ++i)
    items_.push_back(
        Adopt(TXTDT_LU_SRPPtr(new TXTDT_LU_SRP(data_.From(20 + TXTDT_LU_SRP::kSize * i), data_))));
}

bool TXTDT_MG::GetIdentifier(char* out) const {
  // Needs room for 12 characters and adds no terminator; Copy turns a null out into false.
  return IsValid() && data_.Copy(0, out, 12);
}

}  // namespace detail
}  // namespace qvvob
