// DVD-Video navigation data: the video manager (VIDEO_TS.IFO) and the title-set IFO files,
// each loaded whole and exposed as a tree of small reference-counted records that decode
// their big-endian fields on demand from the loaded image. Records are views: they are valid
// while the VMG or VTS that built them lives, and report themselves invalid (with neutral
// answers) once it is gone. Only loading raises; accessors never do.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qvstream/object.h"
#include "qvvob/nav_commands.h"

namespace qvvob {

using IfoFileNames = std::vector<std::string>;

namespace detail {

// A bounded view of IFO bytes: every read outside the view answers 0, so a record can never
// read past its part of the image. Loading uses Need to refuse counts and offsets that reach
// outside the file before anything is built on them.
class IfoBytes {
 public:
  IfoBytes() = default;
  IfoBytes(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool Has(size_t offset, size_t length) const {
    return data_ && offset <= size_ && length <= size_ - offset;
  }
  uint8_t U8(size_t offset) const { return Has(offset, 1) ? data_[offset] : 0; }
  uint16_t U16(size_t offset) const {
    return Has(offset, 2) ? uint16_t(data_[offset] << 8 | data_[offset + 1]) : 0;
  }
  uint32_t U32(size_t offset) const {
    return Has(offset, 4) ? uint32_t(U16(offset)) << 16 | U16(offset + 2) : 0;
  }
  uint64_t U64(size_t offset) const {
    return Has(offset, 8) ? uint64_t(U32(offset)) << 32 | U32(offset + 4) : 0;
  }
  // The bytes from offset to the end of this view (empty when offset lies outside).
  IfoBytes From(size_t offset) const {
    return data_ && offset <= size_ ? IfoBytes(data_ + offset, size_ - offset) : IfoBytes();
  }
  // Copies length bytes at offset; false (out untouched) when they are not all inside.
  bool Copy(size_t offset, void* out, size_t length) const;
  // The view from offset on, after checking that length bytes are there; otherwise throws
  // qverror::InvalidStreamException naming the table.
  IfoBytes Need(size_t offset, size_t length, const char* table) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Caps the records one IFO file may make. Tables of a file can point at the same bytes over
// and over (a program chain table of thousands of entries all naming one chain of 255
// cells), so the file's size alone does not bound what building it costs. While a limit is
// in force on a thread, every record and command built there counts against it, and the
// one past the limit is refused with an InvalidStreamException.
class RecordLimit {
 public:
  static constexpr size_t kPerFile = 1000000;
  explicit RecordLimit(size_t records = kPerFile);
  ~RecordLimit();
  RecordLimit(const RecordLimit&) = delete;
  RecordLimit& operator=(const RecordLimit&) = delete;
  // Counts n records against the limit in force (if any).
  static void Take(size_t n = 1);

 private:
  size_t left_;
  RecordLimit* outer_;
};

// Common ground of every record: the view of its bytes, the register context, and the child
// records it built (which Detach and SetContext reach as well).
class IfoRecord : public virtual qvstream::Object {
 public:
  virtual bool IsValid() const { return data_.data() != nullptr; }
  // Forgets the bytes, here and in every record below this one.
  virtual void Detach();
  virtual bool SetContext(const NavigationRegistersPtr& context);
  const NavigationRegistersPtr& GetContext() const { return context_; }

 protected:
  explicit IfoRecord(IfoBytes data) : data_(data) { RecordLimit::Take(); }
  template <class T>
  boost::intrusive_ptr<T> Adopt(boost::intrusive_ptr<T> child) {
    if (child) children_.push_back(child);
    return child;
  }
  template <class T>
  static boost::intrusive_ptr<T> Item(const std::vector<boost::intrusive_ptr<T>>& items, bool valid,
                                      int index) {
    if (!valid || index < 0 || size_t(index) >= items.size()) return nullptr;
    return items[size_t(index)];
  }

  IfoBytes data_;
  NavigationRegistersPtr context_;

 private:
  std::vector<boost::intrusive_ptr<IfoRecord>> children_;
};

// A record that holds a list of records: none while it is not valid.
template <class T>
class IfoList : public IfoRecord {
 public:
  boost::intrusive_ptr<T> GetItem(int index) const { return Item(items_, IsValid(), index); }
  int GetCount() const { return IsValid() ? int(items_.size()) : 0; }

 protected:
  explicit IfoList(IfoBytes data) : IfoRecord(data) {}
  // Adopts the n entries of size bytes from offset at on, each made by make from its bytes;
  // what names the table in the error when they run past its end.
  template <class Make>
  void ReadEntries(const char* what, size_t at, size_t n, size_t size, Make make) {
    data_.Need(at, size * n, what);
    for (size_t i = 0; i < n; ++i)
      items_.push_back(Adopt(boost::intrusive_ptr<T>(make(data_.From(at + size * i)))));
  }

  std::vector<boost::intrusive_ptr<T>> items_;
};

// Width and height of a picture.
struct Resolution {
  int width = 0;
  int height = 0;
  bool operator==(const Resolution&) const = default;
};

// Decoding of one attribute block (video, audio and sub-picture attributes) at base, with the
// multichannel extension at ext (0: none).
class AttributeBlock {
 public:
  AttributeBlock() = default;
  AttributeBlock(IfoBytes bytes, size_t base, size_t ext) : b_(bytes), base_(base), ext_(ext) {}
  bool IsMpeg2() const;
  bool IsNtsc() const;
  bool IsWide() const;
  int GetDisplayModes() const;
  bool HasLine21Field1() const;
  bool HasLine21Field2() const;
  Resolution GetResolution() const;
  bool IsLetterboxed() const;
  int GetAudioCount() const;
  int GetAudioCoding(int i) const;
  bool HasAudioMultichannelExtension(int i) const;
  bool HasAudioLanguage(int i) const;
  int GetAudioApplicationMode(int i) const;
  int GetAudioQuantization(int i) const;
  int GetAudioSampleRate(int i) const;
  int GetAudioChannels(int i) const;
  bool GetAudioLanguage(int i, char* out) const;
  int GetAudioCodeExtension(int i) const;
  int GetAudioApplicationInfo(int i) const;
  int GetSubpictureCount() const;
  int GetSubpictureCoding(int i) const;
  bool HasSubpictureLanguage(int i) const;
  bool GetSubpictureLanguage(int i, char* out) const;
  int GetSubpictureCodeExtension(int i) const;
  int GetMultichannelField1(int i, int c) const;
  int GetMultichannelField2(int i, int c) const;
  int GetMultichannelField3(int i, int c) const;
  int GetMultichannelPairByte1(int i, int k) const;
  int GetMultichannelPairByte2(int i, int k) const;

 private:
  bool Audio(int i) const;
  bool Subpicture(int i) const;
  int ExtByte(int i, int c) const;
  IfoBytes b_;
  size_t base_ = 0, ext_ = 0;
};

// ---------------------------------------------------------------------------------------
// Search tables and program chains.

class PBTM;
class PGCI;
using PBTMPtr = boost::intrusive_ptr<PBTM>;
using PGCIPtr = boost::intrusive_ptr<PGCI>;

// Title search pointer (12 bytes).
class TT_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 12;
  explicit TT_SRP(IfoBytes data) : IfoRecord(data) {}
  bool IsOneSequentialPgcTitle() const { return IsValid() && !(data_.U8(0) & 0x40); }
  bool HasJumpInCellCommands() const { return data_.U8(0) & 0x20; }
  bool HasJumpInPrePostCommands() const { return data_.U8(0) & 0x10; }
  bool HasJumpInButtonCommands() const { return data_.U8(0) & 0x08; }
  bool HasJumpInTitleSearch() const { return data_.U8(0) & 0x04; }
  bool IsChapterSearchProhibited() const { return data_.U8(0) & 0x02; }
  bool IsTitlePlayProhibited() const { return data_.U8(0) & 0x01; }
  int GetAngleCount() const { return data_.U8(1); }
  int GetPartCount() const { return data_.U16(2); }
  int GetParentalMask() const { return data_.U16(4); }
  int GetTitleSetNumber() const { return data_.U8(6); }
  int GetTitleSetTitleNumber() const { return data_.U8(7); }
  uint32_t GetTitleSetStartSector() const { return data_.U32(8); }
};
using TT_SRPPtr = boost::intrusive_ptr<TT_SRP>;

// Title search pointer table of the video manager.
class TT_SRPT : public IfoList<TT_SRP> {
 public:
  explicit TT_SRPT(IfoBytes data);
};
using TT_SRPTPtr = boost::intrusive_ptr<TT_SRPT>;

// One part of a title (4 bytes).
class PTT_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 4;
  explicit PTT_SRP(IfoBytes data) : IfoRecord(data) {}
  int GetProgramChainNumber() const { return data_.U16(0); }
  int GetProgramNumber() const { return data_.U8(3); }
};
using PTT_SRPPtr = boost::intrusive_ptr<PTT_SRP>;

// The parts of one title.
class TTU_SRP : public IfoList<PTT_SRP> {
 public:
  TTU_SRP(IfoBytes data, size_t parts);
};
using TTU_SRPPtr = boost::intrusive_ptr<TTU_SRP>;

// Part-of-title search pointer table of a title set.
class PTT_SRPT : public IfoList<TTU_SRP> {
 public:
  explicit PTT_SRPT(IfoBytes data);
};
using PTT_SRPTPtr = boost::intrusive_ptr<PTT_SRPT>;

// Search pointer of a title-set program chain (8 bytes); owns the chain.
class VTS_PGCI_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 8;
  VTS_PGCI_SRP(IfoBytes entry, IfoBytes table);
  bool IsValid() const override { return IfoRecord::IsValid() && pgci_; }
  PGCIPtr GetPGCI() const { return IsValid() ? pgci_ : nullptr; }
  bool IsEntry() const { return data_.U8(0) & 0x80; }
  int GetBlockMode() const { return data_.U8(1) >> 6; }
  bool IsParentalBlock() const { return ((data_.U8(1) >> 4) & 3) == 1; }
  int GetParentalMask() const { return data_.U16(2); }
  int GetTitleNumber() const { return data_.U8(0) & 0x7F; }

 private:
  PGCIPtr pgci_;
};
using VTS_PGCI_SRPPtr = boost::intrusive_ptr<VTS_PGCI_SRP>;

// Program chain information table of a title set.
class PGCIT : public IfoList<VTS_PGCI_SRP> {
 public:
  explicit PGCIT(IfoBytes data);
};
using PGCITPtr = boost::intrusive_ptr<PGCIT>;

// Search pointer of a menu program chain (8 bytes); owns the chain.
class VM_PGCI_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 8;
  VM_PGCI_SRP(IfoBytes entry, IfoBytes unit);
  bool IsValid() const override { return IfoRecord::IsValid() && pgci_; }
  PGCIPtr GetPGCI() const { return IsValid() ? pgci_ : nullptr; }
  bool IsEntry() const { return data_.U8(0) & 0x80; }
  int GetBlockMode() const { return data_.U8(1) >> 6; }
  bool IsParentalBlock() const { return ((data_.U8(1) >> 4) & 3) == 1; }
  int GetParentalMask() const { return data_.U16(2); }
  bool IsMenu(int menu) const { return IsEntry() && (data_.U8(0) & 0xF) == (menu & 0xFF); }

 private:
  PGCIPtr pgci_;
};
using VM_PGCI_SRPPtr = boost::intrusive_ptr<VM_PGCI_SRP>;

// Language unit of a menu PGCI unit table.
class LU : public IfoList<VM_PGCI_SRP> {
 public:
  explicit LU(IfoBytes data);
};
using LUPtr = boost::intrusive_ptr<LU>;

// Language unit search pointer (8 bytes); owns its unit.
class LU_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 8;
  LU_SRP(IfoBytes entry, IfoBytes table);
  bool IsValid() const override { return IfoRecord::IsValid() && lu_; }
  LUPtr GetLU() const { return IsValid() ? lu_ : nullptr; }
  bool GetLanguage(char* out) const;
  bool HasMenu(int menu_type) const;

 private:
  LUPtr lu_;
};
using LU_SRPPtr = boost::intrusive_ptr<LU_SRP>;

// Menu program chain information unit table.
class PGCI_UT : public IfoList<LU_SRP> {
 public:
  explicit PGCI_UT(IfoBytes data);
};
using PGCI_UTPtr = boost::intrusive_ptr<PGCI_UT>;

// Playback time (4 BCD bytes).
class PBTM : public IfoRecord {
 public:
  static constexpr size_t kSize = 4;
  explicit PBTM(IfoBytes data) : IfoRecord(data) {}
  int GetHours() const { return Bcd(data_.U8(0)); }
  int GetMinutes() const { return Bcd(data_.U8(1)); }
  int GetSeconds() const { return Bcd(data_.U8(2)); }
  int GetFrames() const { return 10 * ((data_.U8(3) >> 4) & 3) + (data_.U8(3) & 0xF); }
  int GetFrameCount() const;
  int GetFrameRateCode() const { return data_.U8(3) >> 6; }

 private:
  static int Bcd(uint8_t b) { return 10 * (b >> 4) + (b & 0xF); }
};

// Pre, post and cell commands of a program chain.
class PGC_CMDT : public IfoRecord {
 public:
  explicit PGC_CMDT(IfoBytes data);
  void Detach() override;
  bool SetContext(const NavigationRegistersPtr& context) override;
  CMDPtr GetPreCommand(int i) const { return Cmd(pre_, i); }
  CMDPtr GetPostCommand(int i) const { return Cmd(post_, i); }
  CMDPtr GetCellCommand(int i) const { return Cmd(cell_, i); }
  int GetPreCommandCount() const { return IsValid() ? int(pre_.size()) : 0; }
  int GetPostCommandCount() const { return IsValid() ? int(post_.size()) : 0; }
  int GetCellCommandCount() const { return IsValid() ? int(cell_.size()) : 0; }

 private:
  CMDPtr Cmd(const std::vector<CMDPtr>& list, int i) const {
    return IsValid() && i >= 0 && size_t(i) < list.size() ? list[size_t(i)] : nullptr;
  }
  std::vector<CMDPtr> pre_, post_, cell_;
};
using PGC_CMDTPtr = boost::intrusive_ptr<PGC_CMDT>;

// Program map: the entry cell of each program.
class PGC_PGMAP : public IfoRecord {
 public:
  PGC_PGMAP(IfoBytes data, int programs) : IfoRecord(data), programs_(programs) {}
  int GetEntryCell(int program) const {
    return program >= 1 && program <= programs_ ? data_.U8(size_t(program - 1)) : 0;
  }

 private:
  int programs_;
};
using PGC_PGMAPPtr = boost::intrusive_ptr<PGC_PGMAP>;

// Cell playback information (24 bytes).
class C_PBI : public IfoRecord {
 public:
  static constexpr size_t kSize = 24;
  explicit C_PBI(IfoBytes data);
  bool IsValid() const override { return IfoRecord::IsValid() && pbtm_; }
  PBTMPtr GetPlaybackTime() const;
  int GetAngleBlockPosition() const { return IsAngleBlock() ? data_.U8(0) >> 6 : 0; }
  bool IsAngleBlock() const { return ((data_.U8(0) >> 4) & 3) == 1; }
  bool IsSeamless() const { return data_.U8(0) & 0x08; }
  bool IsInterleaved() const { return data_.U8(0) & 0x04; }
  bool HasClockDiscontinuity() const { return data_.U8(0) & 0x02; }
  bool IsSeamlessAngle() const { return data_.U8(0) & 0x01; }
  bool IsVobuStill() const { return data_.U8(1) & 0x40; }
  bool IsRestricted() const { return data_.U8(1) & 0x20; }
  int GetCellType() const { return data_.U8(1) & 0x1F; }
  int GetStillTime() const { return data_.U8(2); }
  int GetCommandNumber() const { return data_.U8(3); }
  uint32_t GetFirstSector() const { return data_.U32(8); }
  uint32_t GetFirstIlvuEndSector() const { return data_.U32(12); }
  uint32_t GetLastVobuStartSector() const { return data_.U32(16); }
  uint32_t GetLastSector() const { return data_.U32(20); }

 private:
  PBTMPtr pbtm_;
};
using C_PBIPtr = boost::intrusive_ptr<C_PBI>;

// Cell playback table; cells are numbered from 1.
class C_PBIT : public IfoRecord {
 public:
  C_PBIT(IfoBytes data, int cells);
  C_PBIPtr GetItem(int cell) const { return Item(items_, IsValid(), cell - 1); }

 private:
  std::vector<C_PBIPtr> items_;
};
using C_PBITPtr = boost::intrusive_ptr<C_PBIT>;

// Cell position table; cells are numbered from 1.
class C_POSIT : public IfoRecord {
 public:
  C_POSIT(IfoBytes data, int cells) : IfoRecord(data), cells_(cells) {}
  int GetVobId(int cell) const { return In(cell) ? data_.U16(size_t(4 * (cell - 1))) : 0; }
  int GetCellId(int cell) const { return In(cell) ? data_.U8(size_t(4 * cell - 1)) : 0; }

 private:
  bool In(int cell) const { return cell >= 1 && cell <= cells_; }
  int cells_;
};
using C_POSITPtr = boost::intrusive_ptr<C_POSIT>;

// A program chain.
class PGCI : public IfoRecord {
 public:
  static constexpr size_t kHeaderSize = 236;
  explicit PGCI(IfoBytes data);
  bool IsValid() const override { return IfoRecord::IsValid() && pbtm_; }
  PGC_CMDTPtr GetCommandTable() const { return IsValid() ? cmdt_ : nullptr; }
  PGC_PGMAPPtr GetProgramMap() const { return IsValid() ? pgmap_ : nullptr; }
  C_PBITPtr GetCellPlaybackTable() const { return IsValid() ? cpbit_ : nullptr; }
  C_POSITPtr GetCellPositionTable() const { return IsValid() ? cposit_ : nullptr; }
  PBTMPtr GetPlaybackTime() const;
  int GetProgramCount() const { return data_.U8(2) & 0x7F; }
  int GetCellCount() const { return data_.U8(3); }
  bool IsUserOperationPermitted(int n) const;
  bool IsAudioStreamAvailable(int i) const {
    return i >= 0 && i < 8 && (data_.U8(size_t(12 + 2 * i)) & 0x80);
  }
  int GetAudioStreamNumber(int i) const {
    return IsAudioStreamAvailable(i) ? data_.U8(size_t(12 + 2 * i)) & 7 : 0;
  }
  bool IsSubpictureStreamAvailable(int i) const {
    return i >= 0 && i < 32 && (data_.U8(size_t(28 + 4 * i)) & 0x80);
  }
  int GetSubpictureStreamNumber4x3(int i) const { return Sp(i, 0); }
  int GetSubpictureStreamNumberWide(int i) const { return Sp(i, 1); }
  int GetSubpictureStreamNumberLetterbox(int i) const { return Sp(i, 2); }
  int GetSubpictureStreamNumberPanScan(int i) const { return Sp(i, 3); }
  int GetNextProgramChain() const { return data_.U16(156) & 0x7FFF; }
  int GetPreviousProgramChain() const { return data_.U16(158) & 0x7FFF; }
  int GetGoUpProgramChain() const { return data_.U16(160); }
  // Playback mode before still time, as discs and other readers have them.
  int GetStillTime() const { return data_.U8(163); }
  int GetPlaybackMode() const { return data_.U8(162); }
  int GetPaletteY(int i) const { return Pal(i, 1); }
  int GetPaletteCr(int i) const { return Pal(i, 2); }
  int GetPaletteCb(int i) const { return Pal(i, 3); }

 private:
  int Sp(int i, int k) const {
    return IsSubpictureStreamAvailable(i) ? data_.U8(size_t(28 + 4 * i + k)) & 0x1F : 0;
  }
  int Pal(int i, int k) const { return i >= 0 && i < 16 ? data_.U8(size_t(164 + 4 * i + k)) : 0; }
  PBTMPtr pbtm_;
  PGC_CMDTPtr cmdt_;
  PGC_PGMAPPtr pgmap_;
  C_PBITPtr cpbit_;
  C_POSITPtr cposit_;
};

// ---------------------------------------------------------------------------------------
// Address maps, attribute, parental and text tables.

// Cell address entry (12 bytes).
class CPI : public IfoRecord {
 public:
  static constexpr size_t kSize = 12;
  explicit CPI(IfoBytes data) : IfoRecord(data) {}
  int GetVobId() const { return data_.U16(0); }
  int GetCellId() const { return data_.U8(2); }
  uint32_t GetStartSector() const { return data_.U32(4); }
  uint32_t GetLastSector() const { return data_.U32(8); }
};
using CPIPtr = boost::intrusive_ptr<CPI>;

// Cell address table.
class C_ADT : public IfoList<CPI> {
 public:
  explicit C_ADT(IfoBytes data);
  int GetVobCount() const { return data_.U16(0); }
};
using C_ADTPtr = boost::intrusive_ptr<C_ADT>;

// VOBU address map: the start sector of every VOBU.
class VOBU_ADMAP : public IfoRecord {
 public:
  explicit VOBU_ADMAP(IfoBytes data);
  int GetCount() const { return IsValid() ? count_ : 0; }
  uint32_t GetSector(int i) const {
    return i >= 0 && i < GetCount() ? data_.U32(size_t(4 + 4 * i)) : 0;
  }

 private:
  int count_ = 0;
};
using VOBU_ADMAPPtr = boost::intrusive_ptr<VOBU_ADMAP>;

// Time map of one program chain.
class TMAP : public IfoRecord {
 public:
  explicit TMAP(IfoBytes data);
  int GetTimeUnit() const { return data_.U8(0); }
  int GetEntryCount() const { return data_.U16(2); }
  bool IsDiscontinuous(int i) const { return In(i) && (data_.U32(size_t(4 + 4 * i)) >> 31); }
  uint32_t GetSector(int i) const { return In(i) ? data_.U32(size_t(4 + 4 * i)) & 0x7FFFFFFFu : 0; }

 private:
  bool In(int i) const { return i >= 0 && i < GetEntryCount(); }
};
using TMAPPtr = boost::intrusive_ptr<TMAP>;

class TMAP_SRP : public IfoRecord {
 public:
  TMAP_SRP(IfoBytes entry, IfoBytes table);
  bool IsValid() const override { return IfoRecord::IsValid() && tmap_; }
  TMAPPtr GetTMAP() const { return IsValid() ? tmap_ : nullptr; }

 private:
  TMAPPtr tmap_;
};
using TMAP_SRPPtr = boost::intrusive_ptr<TMAP_SRP>;

// Time map table of a title set.
class TMAPT : public IfoList<TMAP_SRP> {
 public:
  explicit TMAPT(IfoBytes data);
};
using TMAPTPtr = boost::intrusive_ptr<TMAPT>;

// Parental masks of one country.
class PTL_MAI : public IfoRecord {
 public:
  PTL_MAI(IfoBytes data, int title_sets) : IfoRecord(data), n_(title_sets) {}
  int GetVmgMask(int level) const;
  int GetTitleSetMask(int title_set, int level) const;

 private:
  int n_;
};
using PTL_MAIPtr = boost::intrusive_ptr<PTL_MAI>;

class PTL_MAI_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 8;
  PTL_MAI_SRP(IfoBytes entry, IfoBytes table, int title_sets);
  bool IsValid() const override { return IfoRecord::IsValid() && mai_; }
  PTL_MAIPtr GetPTL_MAI() const { return IsValid() ? mai_ : nullptr; }
  int GetCountryCode() const { return data_.U16(0); }

 private:
  PTL_MAIPtr mai_;
};
using PTL_MAI_SRPPtr = boost::intrusive_ptr<PTL_MAI_SRP>;

// Parental management table of the video manager.
class PTL_MAIT : public IfoList<PTL_MAI_SRP> {
 public:
  explicit PTL_MAIT(IfoBytes data);
  int GetTitleSetCount() const { return data_.U16(2); }
};
using PTL_MAITPtr = boost::intrusive_ptr<PTL_MAIT>;

// Attributes of one title set, as the video manager keeps a copy of them.
class VTS_ATR : public IfoRecord {
 public:
  explicit VTS_ATR(IfoBytes data);
  bool IsKaraoke() const { return IsValid() && (data_.U8(7) & 0xF) == 1; }
  bool IsMenuMpeg2() const { return IsValid() && menu_.IsMpeg2(); }
  bool IsMenuNtsc() const { return IsValid() && menu_.IsNtsc(); }
  bool IsMenuWide() const { return IsValid() && menu_.IsWide(); }
  bool IsMenuPanScanAllowed() const;
  bool IsMenuLetterboxAllowed() const;
  bool HasMenuLine21Field1() const { return IsValid() && menu_.HasLine21Field1(); }
  bool HasMenuLine21Field2() const { return IsValid() && menu_.HasLine21Field2(); }
  Resolution GetMenuResolution() const { return IsValid() ? menu_.GetResolution() : Resolution(); }
  bool IsMenuLetterboxed() const { return IsValid() && menu_.IsLetterboxed(); }
  int GetMenuAudioCount() const { return IsValid() ? menu_.GetAudioCount() : 0; }
  int GetMenuAudioCoding(int i) const { return IsValid() ? menu_.GetAudioCoding(i) : 0; }
  int GetMenuAudioQuantization(int i) const {
    return IsValid() ? menu_.GetAudioQuantization(i) : 0;
  }
  int GetMenuAudioSampleRate(int i) const { return IsValid() ? menu_.GetAudioSampleRate(i) : 0; }
  int GetMenuAudioChannels(int i) const { return IsValid() ? menu_.GetAudioChannels(i) : 0; }
  int GetMenuSubpictureCount() const { return IsValid() ? menu_.GetSubpictureCount() : 0; }
  int GetMenuSubpictureCoding(int i) const { return IsValid() ? menu_.GetSubpictureCoding(i) : 0; }
  // The title block, with the multichannel extension.
  const AttributeBlock* Title() const { return IsValid() ? &title_ : &empty_; }

 private:
  AttributeBlock menu_, title_, empty_;
};
using VTS_ATRPtr = boost::intrusive_ptr<VTS_ATR>;

class VTS_ATR_SRP : public IfoRecord {
 public:
  VTS_ATR_SRP(IfoBytes entry, IfoBytes table);
  bool IsValid() const override { return IfoRecord::IsValid() && atr_; }
  VTS_ATRPtr GetVTS_ATR() const { return IsValid() ? atr_ : nullptr; }

 private:
  VTS_ATRPtr atr_;
};
using VTS_ATR_SRPPtr = boost::intrusive_ptr<VTS_ATR_SRP>;

// Title-set attribute table of the video manager.
class VTS_ATRT : public IfoList<VTS_ATR_SRP> {
 public:
  explicit VTS_ATRT(IfoBytes data);
};
using VTS_ATRTPtr = boost::intrusive_ptr<VTS_ATRT>;

// One text item; its text is not decoded.
class IT_TXT : public IfoRecord {
 public:
  explicit IT_TXT(IfoBytes data) : IfoRecord(data) {}
  int Reserved2() const { return 0; }
  bool Reserved3(int) const { return false; }
};
using IT_TXTPtr = boost::intrusive_ptr<IT_TXT>;

class IT_TXT_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 4;
  IT_TXT_SRP(IfoBytes entry, IfoBytes table);
  bool IsValid() const override { return IfoRecord::IsValid() && txt_; }
  IT_TXTPtr GetIT_TXT() const { return IsValid() ? txt_ : nullptr; }
  int GetItemCode() const { return data_.U8(0); }

 private:
  IT_TXTPtr txt_;
};
using IT_TXT_SRPPtr = boost::intrusive_ptr<IT_TXT_SRP>;

class TXTDT : public IfoList<IT_TXT_SRP> {
 public:
  explicit TXTDT(IfoBytes data);
};
using TXTDTPtr = boost::intrusive_ptr<TXTDT>;

// A two-byte entry of a text language unit; it owns nothing.
class IT_TXT_SRP_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 2;
  explicit IT_TXT_SRP_SRP(IfoBytes data) : IfoRecord(data) {}
  boost::intrusive_ptr<IfoRecord> GetChild() const { return nullptr; }
};
using IT_TXT_SRP_SRPPtr = boost::intrusive_ptr<IT_TXT_SRP_SRP>;

class TXTDT_LU : public IfoRecord {
 public:
  static constexpr int kEntries = 100;
  explicit TXTDT_LU(IfoBytes data);
  bool IsValid() const override { return IfoRecord::IsValid() && txtdt_; }
  IT_TXT_SRP_SRPPtr GetFirstEntry() const { return Item(entries_, IsValid(), 0); }
  IT_TXT_SRP_SRPPtr GetEntry(int index) const {
    return index >= 1 ? Item(entries_, IsValid(), index) : nullptr;
  }
  TXTDTPtr GetTXTDT() const { return IsValid() ? txtdt_ : nullptr; }

 private:
  std::vector<IT_TXT_SRP_SRPPtr> entries_;
  TXTDTPtr txtdt_;
};
using TXTDT_LUPtr = boost::intrusive_ptr<TXTDT_LU>;

class TXTDT_LU_SRP : public IfoRecord {
 public:
  static constexpr size_t kSize = 8;
  TXTDT_LU_SRP(IfoBytes entry, IfoBytes table);
  bool IsValid() const override { return IfoRecord::IsValid() && lu_; }
  TXTDT_LUPtr GetTXTDT_LU() const { return IsValid() ? lu_ : nullptr; }
  bool GetLanguage(char* out) const;
  int GetCharacterSet() const { return data_.U8(3); }

 private:
  TXTDT_LUPtr lu_;
};
using TXTDT_LU_SRPPtr = boost::intrusive_ptr<TXTDT_LU_SRP>;

// Text data manager of the video manager.
class TXTDT_MG : public IfoRecord {
 public:
  explicit TXTDT_MG(IfoBytes data);
  TXTDT_LU_SRPPtr GetItem(int index) const {
    return index < GetLanguageUnitCount() ? Item(items_, IsValid(), index) : nullptr;
  }
  bool GetIdentifier(char* out) const;
  int GetLanguageUnitCount() const { return data_.U16(14); }

 private:
  std::vector<TXTDT_LU_SRPPtr> items_;
};
using TXTDT_MGPtr = boost::intrusive_ptr<TXTDT_MG>;

}  // namespace detail

// ---------------------------------------------------------------------------------------
// The IFO files.

class VTS;
using VTSPtr = boost::intrusive_ptr<VTS>;

// One video title set information file.
class VTS : public virtual qvstream::Object {
 public:
  virtual bool IsValid() const = 0;
  virtual IfoFileNames GetIfoFileNames() const = 0;
  virtual detail::PTT_SRPTPtr GetPTT_SRPT() const = 0;
  virtual detail::PGCITPtr GetPGCIT() const = 0;
  virtual detail::PGCI_UTPtr GetMenuPGCI_UT() const = 0;
  virtual detail::TMAPTPtr GetTMAPT() const = 0;
  virtual detail::C_ADTPtr GetMenuC_ADT() const = 0;
  virtual detail::VOBU_ADMAPPtr GetMenuVOBU_ADMAP() const = 0;
  virtual detail::C_ADTPtr GetC_ADT() const = 0;
  virtual detail::VOBU_ADMAPPtr GetVOBU_ADMAP() const = 0;
  virtual int GetVersion() const = 0;
  virtual bool IsKaraoke() const = 0;
  virtual bool IsMenuMpeg2() const = 0;
  virtual bool IsMenuNtsc() const = 0;
  virtual bool IsMenuWide() const = 0;
  virtual bool IsMenuPanScanAllowed() const = 0;
  virtual bool IsMenuLetterboxAllowed() const = 0;
  virtual bool HasMenuLine21Field1() const = 0;
  virtual bool HasMenuLine21Field2() const = 0;
  virtual detail::Resolution GetMenuResolution() const = 0;
  virtual bool IsMenuLetterboxed() const = 0;
  virtual int GetMenuAudioCount() const = 0;
  virtual int GetMenuAudioCoding(int i) const = 0;
  virtual int GetMenuAudioQuantization(int i) const = 0;
  virtual int GetMenuAudioSampleRate(int i) const = 0;
  virtual int GetMenuAudioChannels(int i) const = 0;
  virtual int GetMenuSubpictureCount() const = 0;
  virtual int GetMenuSubpictureCoding(int i) const = 0;
  virtual bool IsMpeg2() const = 0;
  virtual bool IsNtsc() const = 0;
  virtual bool IsWide() const = 0;
  virtual bool IsPanScanAllowed() const = 0;
  virtual bool IsLetterboxAllowed() const = 0;
  virtual bool HasLine21Field1() const = 0;
  virtual bool HasLine21Field2() const = 0;
  virtual detail::Resolution GetResolution() const = 0;
  virtual bool IsLetterboxed() const = 0;
  virtual int GetAudioCount() const = 0;
  virtual int GetAudioCoding(int i) const = 0;
  virtual bool HasAudioMultichannelExtension(int i) const = 0;
  virtual bool HasAudioLanguage(int i) const = 0;
  virtual int GetAudioApplicationMode(int i) const = 0;
  virtual int GetAudioQuantization(int i) const = 0;
  virtual int GetAudioSampleRate(int i) const = 0;
  virtual int GetAudioChannels(int i) const = 0;
  virtual bool GetAudioLanguage(int i, char* out) const = 0;
  virtual int GetAudioCodeExtension(int i) const = 0;
  virtual int GetAudioApplicationInfo(int i) const = 0;
  virtual int GetSubpictureCount() const = 0;
  virtual int GetSubpictureCoding(int i) const = 0;
  virtual bool HasSubpictureLanguage(int i) const = 0;
  virtual bool GetSubpictureLanguage(int i, char* out) const = 0;
  virtual int GetSubpictureCodeExtension(int i) const = 0;
  virtual int GetMultichannelField1(int i, int c) const = 0;
  virtual int GetMultichannelField2(int i, int c) const = 0;
  virtual int GetMultichannelField3(int i, int c) const = 0;
  virtual int GetMultichannelPairByte1(int i, int k) const = 0;
  virtual int GetMultichannelPairByte2(int i, int k) const = 0;
};

// The video manager information file and, through it, every title set of the disc.
class VMG : public virtual qvstream::Object {
 public:
  // path: a folder ending in a separator (or empty: the current folder), or the IFO file.
  // Throws the loading errors; never returns a partly built object.
  static boost::intrusive_ptr<VMG> CreateInstance(const std::string& path);

  virtual bool IsValid() const = 0;
  virtual std::string GetFolder() const = 0;
  virtual IfoFileNames GetIfoFileNames() const = 0;
  virtual detail::PGCIPtr GetFirstPlayPGCI() const = 0;
  virtual detail::TT_SRPTPtr GetTT_SRPT() const = 0;
  virtual detail::PGCI_UTPtr GetMenuPGCI_UT() const = 0;
  virtual detail::PTL_MAITPtr GetPTL_MAIT() const = 0;
  virtual detail::VTS_ATRTPtr GetVTS_ATRT() const = 0;
  virtual detail::TXTDT_MGPtr GetTXTDT_MG() const = 0;
  virtual detail::C_ADTPtr GetMenuC_ADT() const = 0;
  virtual detail::VOBU_ADMAPPtr GetMenuVOBU_ADMAP() const = 0;
  virtual VTSPtr GetTitleSet(int n) const = 0;
  virtual int GetVersion() const = 0;
  virtual bool IsRegionAllowed(int region) const = 0;
  virtual int GetVolumeCount() const = 0;
  virtual int GetVolumeNumber() const = 0;
  virtual bool IsSideOne() const = 0;
  virtual int GetTitleSetCount() const = 0;
  virtual bool GetProviderId(char* buffer) const = 0;  // 32 bytes
  virtual uint64_t GetPosCode() const = 0;
  virtual bool IsMenuMpeg2() const = 0;
  virtual bool IsMenuNtsc() const = 0;
  virtual bool IsMenuWide() const = 0;
  virtual bool IsMenuPanScanAllowed() const = 0;
  virtual bool IsMenuLetterboxOnly() const = 0;
  virtual bool HasMenuLine21Field1() const = 0;
  virtual bool HasMenuLine21Field2() const = 0;
  virtual detail::Resolution GetMenuResolution() const = 0;
  virtual bool IsMenuLetterboxed() const = 0;
  virtual int GetMenuAudioCount() const = 0;
  virtual int GetMenuAudioCoding(int i) const = 0;
  virtual int GetMenuAudioQuantization(int i) const = 0;
  virtual int GetMenuAudioSampleRate(int i) const = 0;
  virtual int GetMenuAudioChannels(int i) const = 0;
  virtual int GetMenuSubpictureCount() const = 0;
  virtual int GetMenuSubpictureCoding(int i) const = 0;
};
using VMGPtr = boost::intrusive_ptr<VMG>;

namespace detail {

// The loaded file behind a VMG or VTS: path actually opened, open handle, image.
struct IfoFile {
  std::string path;
  int fd = -1;
  std::vector<uint8_t> image;
  IfoFile() = default;
  IfoFile(IfoFile&& other) noexcept;
  IfoFile& operator=(IfoFile&& other) noexcept;
  IfoFile(const IfoFile&) = delete;
  IfoFile& operator=(const IfoFile&) = delete;
  ~IfoFile();
  IfoBytes Bytes() const { return IfoBytes(image.data(), image.size()); }
};

enum class IfoKind { kVmg, kVts };

// Opens path (or its backup copy, names matched without regard to case) and loads it whole
// after checking its identifier and size. Throws the loading errors.
IfoFile LoadIfo(const std::string& path, IfoKind kind);

// Loads the title set at path (or its backup).
VTSPtr CreateVts(const std::string& path);

// Loads and builds from an image already in memory (for tests and fuzzing): the same table
// checks as loading from a file; title sets are not looked for.
boost::intrusive_ptr<VMG> CreateVmgFromImage(std::vector<uint8_t> image, const std::string& path);
VTSPtr CreateVtsFromImage(std::vector<uint8_t> image, const std::string& path);

// Implementation classes, with the operation the public faces leave out.
class VMG : public qvvob::VMG {
 public:
  virtual bool SetContext(const NavigationRegistersPtr& context) = 0;
};
class VTS : public qvvob::VTS {
 public:
  virtual bool SetContext(const NavigationRegistersPtr& context) = 0;
};

}  // namespace detail
}  // namespace qvvob
