// Selection to byte ranges: each selected cell's address entries are mapped onto the title
// set's VOB files (each file's bytes following the previous file's), and reading walks the
// ranges file by file. Handles are held only while the reader is active.
#include "vntsvob/vob_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "qverror/exceptions.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/program_stream.h"
#include "qvstream/graph_manager.h"
#include "qvvob/vob_elements.h"

namespace qvvob {

// Counts in 27 MHz ticks: frame rate code 1 has 1080000 ticks a frame (1/25 s), every other code
// 900900 (1001/30000 s). So 250 frames at code 1 give 270000000 ticks, 10 seconds. The count is
// widened first because a 32-bit product would overflow after 1988 frames. A null time counts as
// 0.
int64_t PlaybackTicks(const detail::PBTMPtr& time) {
  if (!time) return 0;
  return int64_t{time->GetFrameCount()} * (time->GetFrameRateCode() == 1 ? 1080000 : 900900);
}

namespace {

constexpr int64_t kSector = 2048;
// The upper limit of one read: 1 MiB, or 512 sectors.
constexpr uint32_t kMaxUnit = 1 << 20;
constexpr const char* kSource = "qvvob\\modules\\vob_file_reader";

// Half open: `end` is the first byte not in the range. The numbers mean different things by owner:
// offsets in one file in FileData, offsets in all files laid end to end in CellData.
struct Range {
  uint64_t start, end;
};

// One VOB file with its own read cursor (`position`, `range_index`, `data_left`). Reset and Done
// put the three into a matching state; change them together.
struct FileData {
  std::string name;
  int fd = -1;
  uint64_t size = 0;
  std::vector<Range> ranges;  // relative to the file's start
  bool data_left = true;
  uint64_t position = 0;
  size_t range_index = 0;
};

struct VobuData {
  uint64_t position;
  // Only times of 0 or more are stored, so a unit that could not be read is tried again at the
  // next request.
  int64_t time = -1;  // first time stamp, -1 until read
};

struct CellData {
  int number = 0;
  int64_t duration = 0;
  std::vector<Range> ranges;  // in the concatenated file space
  std::vector<VobuData> units;
};

// Two address spaces run through this class. The selected space counts only bytes inside the
// ranges (Seek, SeekSelected, GetSelectedSize); the file space counts every byte of every file
// (SeekFile, GetFileSize, the unit positions). Time seeks choose a VOB unit and go through
// SeekFile.
class Reader : public VOBFileReader {
 public:
  // The cell record exists from the start, since the methods dereference `cells_` without a check
  // even before Open.
  explicit Reader(VMGPtr vmg) : vmg_(std::move(vmg)), cells_(std::make_shared<Cells>()) {}
  // A probe's copy: the same files at positions of its own, the same cell records, so the
  // times it reads serve every copy.
  Reader(const Reader& o)
      : qvstream::Object(),
        vmg_(o.vmg_),
        selection_(o.selection_),
        ignore_(o.ignore_),
        missing_(o.missing_),
        files_(o.files_),
        cells_(o.cells_) {
    for (auto& f : files_) {
      // The copied number is a handle the original still owns. Dropping it here without closing
      // keeps the two readers from closing the same handle twice; Activate opens the copy's own.
      f.fd = -1;
      Reset(f);
    }
  }
  ~Reader() override { CloseAll(); }

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // A file that fails to open keeps -1 and raises nothing here; NextUnit throws once it needs
  // bytes from it. Files already open are left alone.
  void Activate() override {
    for (auto& f : files_)
      if (f.fd < 0) f.fd = ::open(f.name.c_str(), O_RDONLY | O_CLOEXEC);
  }
  void Inactivate() override { CloseAll(); }
  bool QueryCapability() override { return true; }

  // Hands out the next piece of the selection, at most 1 MiB and never across the end of a range
  // or file. The unit stays null when every file is used up.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    for (auto& f : files_) {
      if (!f.data_left) continue;
      for (; f.range_index < f.ranges.size(); ++f.range_index) {
        const Range& r = f.ranges[f.range_index];
        // Needs the ranges sorted by start, as Build leaves them. With ranges [0, 2048) and [8192,
        // 10240) and a position of 4096, the first is passed over and the position moves up to
        // 8192, so a seek may land between ranges.
        if (f.position >= r.end) continue;
        if (f.position < r.start) f.position = r.start;
        const uint32_t n = uint32_t(std::min<uint64_t>(r.end - f.position, kMaxUnit));
        if (f.fd < 0) throw qverror::FileIOException(f.name, "File not found.", kSource, 769);
        boost::intrusive_ptr<detail::StreamUnit> u(new detail::StreamUnit(n));
        ssize_t got;
        do {
          // The offset is given explicitly, so the handle's own file position plays no part; a
          // read interrupted by a signal is repeated.
          got = ::pread(f.fd, u->GetBuffer(), n, off_t(f.position));
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw qverror::FileIOException(f.name, "Unable to read file.", kSource, 780);
        // A file that shrank since the open ends its data here instead of reading nothing
        // for ever.
        if (got == 0) {
          f.range_index = f.ranges.size();
          break;
        }
        // A read may return less than asked. Advancing by what arrived, with `range_index`
        // unchanged, lets the next call go on in the same range.
        f.position += uint64_t(got);
        u->SetSize(uint32_t(got));
        unit = u;
        return;
      }
      f.data_left = false;
    }
  }

  // Origin 0 counts from the current position, 1 from the end and any other value from the start,
  // which is not the numbering of lseek. The target is clamped: with 4096 selected bytes, origin 1
  // and offset -1024 give 3072, and offset 500 gives 4096.
  uint64_t Seek(int32_t origin, int64_t offset) override {
    const int64_t size = int64_t(GetSelectedSize());
    int64_t base = origin == 0 ? int64_t(GetSelectedPosition()) : origin == 1 ? size : 0;
    const int64_t target = std::clamp<int64_t>(base + offset, 0, size);
    SeekSelected(uint64_t(target));
    return uint64_t(target);
  }
  uint64_t GetSize() override { return GetSelectedSize(); }

  // Returns false when the selection cannot be resolved in the IFO data. Missing files do not make
  // it false if they are to be ignored: the reader then holds what was found and HasMissingFiles
  // tells of the rest.
  bool Open(const CellSelection& selection, bool ignore_missing) override {
    CloseAll();
    files_.clear();
    // A new record instead of a cleared one, because copies made earlier share the old one.
    cells_ = std::make_shared<Cells>();
    missing_ = false;
    selection_ = selection;
    ignore_ = ignore_missing;
    try {
      if (!Build()) {
        CloseAll();
        files_.clear();
        cells_ = std::make_shared<Cells>();
        return false;
      }
    } catch (...) {
      CloseAll();
      files_.clear();
      throw;
    }
    return true;
  }
  bool HasMissingFiles() const override { return missing_; }
  std::vector<std::string> GetFileNames() const override {
    std::vector<std::string> names;
    for (const auto& f : files_) names.push_back(f.name);
    return names;
  }
  int64_t GetDuration() const override {
    int64_t d = 0;
    for (const auto& c : *cells_) d += c.duration;
    return d;
  }
  // Estimates the place by assuming the cell's units are equally long: 2.5 s into a 10 s cell of
  // 100 units gives unit 25. The unsigned comparison also refuses a negative time.
  bool SeekTime(int64_t t) override {
    if (uint64_t(t) > uint64_t(GetDuration())) return false;
    const Cells& cells = *cells_;
    if (cells.empty()) return SeekFile(0);
    int64_t start = 0;
    size_t i = 0;
    // A time exactly on a boundary belongs to the later cell, while the last cell also takes the
    // time equal to the full duration.
    for (; i + 1 < cells.size() && start + cells[i].duration <= t; ++i) start += cells[i].duration;
    const CellData& c = cells[i];
    if (c.units.empty()) return false;
    const double f = c.duration > 0 ? double(t - start) / double(c.duration) : 0.0;
    size_t k = size_t(std::max(0.0, std::floor(f * double(c.units.size()))));
    // At the very end of the cell the share is 1.0, which would index one past the last unit.
    if (k >= c.units.size() - 1) k = c.units.size() - 1;
    return SeekFile(c.units[k].position);
  }
  int64_t GetStartTime() override {
    const Cells& cells = *cells_;
    if (cells.empty() || cells[0].units.empty()) return -2;
    return UnitTime(0, 0);
  }

  // Finds the last unit starting at or before `margin` frames ahead of `t`, going by time stamps.
  // `frames` receives the distance from that unit to `t` itself, not to the earlier target. False
  // leaves the caller free to fall back on SeekTime.
  bool SeekTimeByTimestamp(int64_t t, int64_t* frames, int margin) override {
    if (uint64_t(t) > uint64_t(GetDuration())) return false;
    VTSPtr vts = vmg_ ? vmg_->GetTitleSet(selection_.title_set) : nullptr;
    auto pgcit = vts ? vts->GetPGCIT() : nullptr;
    auto srp = pgcit ? pgcit->GetItem(selection_.program_chain - 1) : nullptr;
    auto pgc = srp ? srp->GetPGCI() : nullptr;
    auto pbtm = pgc ? pgc->GetPlaybackTime() : nullptr;
    if (!pbtm) return false;
    const int64_t f = pbtm->GetFrameRateCode() == 1 ? 1080000 : 900900;
    const int64_t target = std::max<int64_t>(0, t - int64_t{margin} * f);
    const Cells& cells = *cells_;
    if (cells.empty()) return false;
    size_t c = 0;
    int64_t start = 0;
    for (; c + 1 < cells.size() && start + cells[c].duration <= target; ++c)
      start += cells[c].duration;
    if (cells[c].units.empty()) return false;
    // The reference: the first unit's time of this cell, or of an earlier one when it cannot
    // be read.
    size_t ref = c;
    int64_t ref_start = start;
    int64_t ref_time = UnitTime(ref, 0);
    // `ref_start` moves back with `ref`, so it remains the summed duration of the cells before the
    // reference.
    while (ref_time < 0 && ref > 0) {
      --ref;
      ref_start -= cells[ref].duration;
      ref_time = cells[ref].units.empty() ? -2 : UnitTime(ref, 0);
    }
    // With no readable reference at all, the first cell is used and its stamps are taken as they
    // are, measured from 0.
    if (ref_time < 0) {
      ref = 0;
      ref_start = 0;
      ref_time = 0;
    }
    const CellData& cell = cells[ref];
    if (cell.units.empty()) return false;
    // May exceed the reference cell's duration when an earlier cell had to serve; the index below
    // is then held at the last unit.
    const int64_t r = target - ref_start;
    const size_t count = cell.units.size();
    // Negative means unusable: the stamp could not be read, or it lies before the reference.
    auto rel = [&](size_t k) -> int64_t {
      const int64_t time = UnitTime(ref, k);
      return time < 0 ? -1 : time - ref_time;
    };
    // Starts from the proportional guess to keep probes few, since each time not yet stored costs
    // UnitTime a whole graph.
    size_t k =
        cell.duration > 0
            ? size_t(std::max(0.0, std::floor(double(r) / double(cell.duration) * double(count))))
            : 0;
    if (k > count - 1) k = count - 1;
    int64_t rk = rel(k);
    while (rk < 0 && k > 0) rk = rel(--k);
    if (rk < 0) rk = 0;
    // Forward to the first unit past r, then back to the last one at or before it.
    while (rk <= r && k + 1 < count) {
      size_t next = k + 1;
      int64_t rn = rel(next);
      while (rn < 0 && next + 1 < count) rn = rel(++next);
      // No later stamp can be read, so the last unit is taken to start at the cell's end; the walk
      // back below then leaves it if `r` is earlier.
      if (rn < 0) rn = cell.duration;
      k = next;
      rk = rn;
    }
    // With units at 0, 0.5, 1.0 and 1.5 s in a 2 s cell and `r` at 1.2 s, the guess is the third
    // unit, the walk forward reaches 1.5 s and this one returns to 1.0 s.
    while (k > 0 && rk > r) {
      size_t prev = k - 1;
      int64_t rp = rel(prev);
      while (rp < 0 && prev > 0) rp = rel(--prev);
      k = prev;
      rk = rp < 0 ? 0 : rp;
    }
    // Rounded to the nearest frame. At 25 frames a second, `t` 1.32 s into the reference cell and
    // a unit at 1.0 s give 8 frames.
    if (frames) *frames = int64_t(std::floor(double(t - ref_start - rk) / double(f) + 0.5));
    return SeekFile(cell.units[k].position);
  }

  uint64_t GetSelectedSize() const override {
    uint64_t n = 0;
    for (const auto& f : files_)
      for (const auto& r : f.ranges) n += r.end - r.start;
    return n;
  }
  // Files before the target are marked read, the one holding it is positioned and later ones
  // rewound. A target equal to the selected size marks all of them read, so NextUnit then delivers
  // nothing.
  bool SeekSelected(uint64_t x) override {
    if (x > GetSelectedSize()) return false;
    uint64_t before = 0;
    bool found = false;
    for (auto& f : files_) {
      if (found) {
        Reset(f);
        continue;
      }
      uint64_t in_file = 0;
      for (const auto& r : f.ranges) in_file += r.end - r.start;
      if (x >= before + in_file) {
        Done(f);
        before += in_file;
        continue;
      }
      Reset(f);
      for (const auto& r : f.ranges) {
        if (x < before + (r.end - r.start)) {
          // With 4096 selected bytes in the first file, position 5000 lands 904 bytes into the
          // second file's first range. `range_index` stays 0, as NextUnit skips the ranges already
          // behind the position.
          f.position = r.start + (x - before);
          break;
        }
        before += r.end - r.start;
      }
      found = true;
    }
    return true;
  }
  // Takes any byte of the files, selected or not; NextUnit moves on to the next selected byte by
  // itself.
  bool SeekFile(uint64_t x) override {
    if (x > GetFileSize()) return false;
    uint64_t offset = 0;
    bool found = false;
    for (auto& f : files_) {
      if (found) {
        Reset(f);
      } else if (x >= offset + f.size) {
        Done(f);
      } else {
        Reset(f);
        f.position = x - offset;
        found = true;
      }
      offset += f.size;
    }
    return true;
  }
  uint64_t GetFileSize() const override {
    uint64_t n = 0;
    for (const auto& f : files_) n += f.size;
    return n;
  }

 private:
  static void Reset(FileData& f) {
    f.position = 0;
    f.data_left = true;
    f.range_index = 0;
  }
  static void Done(FileData& f) {
    f.position = f.size;
    f.data_left = false;
    f.range_index = f.ranges.size();
  }
  // The inverse of SeekSelected. With ranges [0, 2048) and [8192, 10240) and a position of 9216 it
  // gives 2048 + 1024 = 3072.
  uint64_t GetSelectedPosition() const {
    uint64_t n = 0;
    for (const auto& f : files_) {
      for (const auto& r : f.ranges) {
        if (!f.data_left || f.position >= r.end)
          n += r.end - r.start;
        else if (f.position > r.start)
          n += f.position - r.start;
      }
      // The first file with data left is where reading stands; the files after it have not been
      // reached.
      if (f.data_left) break;
    }
    return n;
  }
  // Leaves the cursors alone, so Activate after Inactivate resumes where reading stopped.
  void CloseAll() {
    for (auto& f : files_)
      if (f.fd >= 0) {
        ::close(f.fd);
        f.fd = -1;
      }
  }

  // The time of unit k of cell c, read once through a probe on a copy of the reader: the DTS
  // of the first video packet with a time, else its PTS; -2 when it cannot be read.
  int64_t UnitTime(size_t c, size_t k) {
    CellData& cell = (*cells_)[c];
    if (k >= cell.units.size()) return -2;
    if (cell.units[k].time >= 0) return cell.units[k].time;
    try {
      // Reading through a copy leaves this reader's position and handles untouched.
      boost::intrusive_ptr<Reader> copy(new Reader(*this));
      qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
      graph->Register(copy);
      auto parser = qvmpeg::MpegProgramParser::CreateInstance();
      parser->Connect(copy);
      graph->Register(parser);
      auto packets = qvmpeg::MpegPackToPacket::CreateInstance();
      packets->Connect(parser);
      graph->Register(packets);
      auto splitter = qvmpeg::MpegPacketSplitter::CreateInstance();
      splitter->Connect(packets);
      graph->Register(splitter);
      auto branch = qvmpeg::MpegPacketSplitterBranch::CreateInstance(qvmpeg::CID(0, 0xE0, 0));
      branch->Connect(splitter);
      graph->Register(branch);
      // Works before activation because SeekFile needs only the sizes and cursors, not open
      // handles.
      if (!copy->SeekFile(cell.units[k].position)) return -2;
      graph->Activate();
      int64_t time = -2;
      while (qvmpeg::MpegPacketUnitPtr p = branch->NextTypedUnit()) {
        const int flags = p->GetPtsDtsFlags();
        // The MPEG header flags: 2 means a PTS alone, 3 a PTS and a DTS. Packets with neither are
        // passed over.
        if (flags != 2 && flags != 3) continue;
        time = flags == 3 ? p->GetDTS() : p->GetPTS();
        break;
      }
      graph->Inactivate();
      if (time >= 0) cell.units[k].time = time;
      return time;
    } catch (...) {
      // Any failure becomes -2, so the seeks can turn to another unit or cell instead of ending
      // with an exception.
      return -2;
    }
  }

  static std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // Title set 3 and number 1 give VTS_03_1.VOB. Numbering starts at 1, as number 0 is the menu's
  // file on a DVD. The folder is joined as it stands, so it must end with its separator.
  std::string FileName(int number) const {
    char name[32];
    std::snprintf(name, sizeof name, "VTS_%02d_%d.VOB", selection_.title_set, number);
    return vmg_->GetFolder() + name;
  }

  // A file the title's data runs past the end of: one that is empty or ends inside a sector
  // was cut short, as no authored VOB file does.
  [[noreturn]] static void ThrowCutShort(const FileData& f) {
    throw qverror::FileIOException(
        f.name,
        "The file is cut short: its IFO file places more of the title in it than its " +
            std::to_string(f.size) + " bytes.",
        kSource, 769);
  }
  static bool IsCutShort(const FileData& f) { return f.size == 0 || f.size % kSector != 0; }

  // Learns the file's size; false when it is missing and skipped.
  bool AddFile() {
    FileData f;
    // A file joins `files_` only once its size is known, so index i always holds file number i +
    // 1.
    f.name = FileName(int(files_.size()) + 1);
    struct stat st {};
    const int fd = ::open(f.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      // Saved before close, which may change errno.
      const int e = errno;
      if (fd >= 0) ::close(fd);
      missing_ = true;
      if (ignore_) return false;
      // Asked for because the title runs past the end of the file before: that one may be the
      // fault rather than this one.
      if ((e == ENOENT || e == ENOTDIR) && !files_.empty()) {
        const FileData& before = files_.back();
        if (IsCutShort(before)) ThrowCutShort(before);
        throw qverror::FileIOException(
            f.name,
            "File not found. The title its IFO file gives goes on past the end of " +
                BaseName(before.name) + " (" + std::to_string(before.size) +
                " bytes), which may be cut short.",
            kSource, 769);
      }
      if (e == ENOENT || e == ENOTDIR)
        throw qverror::FileIOException(f.name, "File not found.", kSource, 769);
      if (e == EMFILE || e == ENFILE)
        throw qverror::FileSharingViolationException(f.name, "Too many files are already open.",
                                                     kSource, 771);
      if (e == EACCES || e == EPERM)
        throw qverror::AccessDeniedException(f.name, "Access to this file is denied.", kSource,
                                             773);
      char text[64];
      std::snprintf(text, sizeof text, "Unable to open file. Error code :0x%X", unsigned(e));
      throw qverror::FileIOException(f.name, text, kSource, 777);
    }
    ::close(fd);
    // Only the size is kept from this open; Activate opens the file again for reading.
    f.size = uint64_t(st.st_size);
    files_.push_back(std::move(f));
    return true;
  }

  // Maps [s, e) of the concatenated file space onto the files; false when a file is missing.
  bool Map(uint64_t s, uint64_t e) {
    if (files_.empty() && !AddFile()) return false;
    uint64_t offset = 0;
    for (size_t i = 0; s < e; ++i) {
      // Files are added only as far as the title reaches. When one is missing, the ranges mapped
      // before it stay and can still be read.
      if (i == files_.size() && !AddFile()) return false;
      // Taken after AddFile, which may reallocate the vector and invalidate an earlier reference.
      FileData& f = files_[i];
      const uint64_t end = offset + f.size;
      if (s < end) {
        const uint64_t stop = std::min(e, end);
        // With files of 4096 and 6144 bytes, [2048, 8192) becomes [2048, 4096) of the first and
        // [0, 4096) of the second.
        f.ranges.push_back({s - offset, stop - offset});
        s = stop;
      }
      offset = end;
      // An empty last file would make the walk open files for ever.
      if (f.size == 0 && i + 1 == files_.size() && s < e) {
        missing_ = true;
        if (ignore_) return false;
        ThrowCutShort(f);
      }
    }
    return true;
  }

  // Follows the selection to its program chain, picks the cells, then turns each into byte ranges
  // and unit positions. False means a needed table is absent or the selection is not of kind 3; a
  // skipped missing file still gives true.
  bool Build() {
    if (selection_.kind != 3 || !vmg_) return false;
    VTSPtr vts = vmg_->GetTitleSet(selection_.title_set);
    if (!vts) return false;
    auto pgcit = vts->GetPGCIT();
    auto srp = pgcit ? pgcit->GetItem(selection_.program_chain - 1) : nullptr;
    auto pgc = srp ? srp->GetPGCI() : nullptr;
    auto cadt = vts->GetC_ADT();
    auto admap = vts->GetVOBU_ADMAP();
    if (!pgc || !cadt || !admap) return false;
    auto pbit = pgc->GetCellPlaybackTable();
    auto posit = pgc->GetCellPositionTable();
    auto map = pgc->GetProgramMap();
    if (!pbit || !posit) return false;
    int first = 1, last = pgc->GetCellCount();
    if (selection_.program > 0 && map) {
      // A program runs up to the cell before the next program's entry, the last one to the chain's
      // end. With entries 1, 4 and 9 and 12 cells, program 2 is cells 4 to 8 and program 3 is 9 to
      // 12.
      first = map->GetEntryCell(selection_.program);
      if (selection_.program < pgc->GetProgramCount())
        last = map->GetEntryCell(selection_.program + 1) - 1;
    }
    if (selection_.cell > 0) first = last = selection_.cell;
    int block_start = first;
    for (int c = first; c <= last; ++c) {
      auto pbi = pbit->GetItem(c);
      auto time = pbi ? pbi->GetPlaybackTime() : nullptr;
      if (!pbi || !time) continue;
      // The angle is the place counted from here: in a block starting at cell 5, angle 2 keeps
      // cell 6 and skips the others.
      if (pbi->GetAngleBlockPosition() == 1) block_start = c;
      // A cell named alone is kept whatever its place in an angle block.
      if (selection_.cell == 0 && pbi->IsAngleBlock() && selection_.angle != 0 &&
          c - block_start + 1 != selection_.angle)
        continue;
      CellData cell;
      cell.number = c;
      cell.duration = PlaybackTicks(time);
      const int vob = posit->GetVobId(c), id = posit->GetCellId(c);
      bool mapped = true;
      // One cell may have several address entries, each a range of its own. The walk stops at the
      // first that runs into a missing file.
      for (int i = 0; i < cadt->GetCount() && mapped; ++i) {
        auto cpi = cadt->GetItem(i);
        if (!cpi || cpi->GetVobId() != vob || cpi->GetCellId() != id) continue;
        const uint64_t s = uint64_t(cpi->GetStartSector()) * kSector;
        // The last sector is included, hence the + 1: sectors 10 to 19 become [20480, 40960).
        // Widening comes first because 32-bit byte offsets wrap at 4 GiB, sector 2097152.
        const uint64_t e = (uint64_t(cpi->GetLastSector()) + 1) * kSector;
        if (e <= s) continue;
        cell.ranges.push_back({s, e});
        mapped = Map(s, e);
      }
      std::sort(cell.ranges.begin(), cell.ranges.end(),
                [](const Range& a, const Range& b) { return a.start < b.start; });
      // Keeps the units that start inside the cell, in the map's order, which the time seeks take
      // as order of time. The break stops a unit from being listed twice where ranges overlap.
      for (int i = 0; i < admap->GetCount(); ++i) {
        const uint64_t p = uint64_t(admap->GetSector(i)) * kSector;
        for (const auto& r : cell.ranges)
          if (p >= r.start && p < r.end) {
            cell.units.push_back({p});
            break;
          }
      }
      // Added even when its data could not be mapped, so its length still counts in GetDuration.
      cells_->push_back(std::move(cell));
    }
    // Ranges of one file are read in file order.
    for (auto& f : files_)
      std::sort(f.ranges.begin(), f.ranges.end(),
                [](const Range& a, const Range& b) { return a.start < b.start; });
    return true;
  }

  VMGPtr vmg_;
  CellSelection selection_;
  bool ignore_ = false;
  bool missing_ = false;
  std::vector<FileData> files_;
  using Cells = std::vector<CellData>;
  std::shared_ptr<Cells> cells_;
};

}  // namespace

boost::intrusive_ptr<VOBFileReader> VOBFileReader::CreateInstance(const VMGPtr& vmg) {
  return qvstream::AdoptNew<VOBFileReader>(new Reader(vmg));
}

}  // namespace qvvob
