// Server archive reader: the SAF block chain, the VIX header and stream record, and frame
// lookups in the VIX frame table. Every read is one bounded record at an absolute offset.
#include "qvmpegrd/saf.h"

#include <set>

#include "qverror/exceptions.h"
#include "qvstream/file_reader.h"

namespace qvmpegrd {
namespace detail {

namespace {
// Finds the MPEG data and the VIX index inside a SAF archive and turns frame numbers into byte
// positions. The constructor runs Parse, which walks the block headers and, if the index is not
// empty, calls ParseVix; the offsets and sizes stored there are what FindFrame later works from.
// All bytes come through Read, which drives a private graph holding only the size arranger,
// connected to the caller's source. Read needs the caller's graph active, so Parse and FindFrame
// each hold an Operation while they read.
const char kModule[] = "qvmpegrd\\modules\\seachange_analyser.cpp";

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

// Ends an operation on every way out: the own graph first, then the caller's.
struct Operation {
  // Only the caller's graph is activated here, as Read activates the own graph anew for each
  // record. The destructor also runs when Fail throws, so neither graph is left active.
  Operation(const qvstream::GraphManagerPtr& caller, const qvstream::GraphManagerPtr& own)
      : caller_(caller), own_(own) {
    caller_->Activate();
  }
  ~Operation() {
    own_->Inactivate();
    caller_->Inactivate();
  }
  qvstream::GraphManagerPtr caller_, own_;
};
}  // namespace

SeaChangeAnalyser::SeaChangeAnalyser(const qvstream::GraphManagerPtr& graph,
                                     const qvstream::SeekableCBSourcePtr& source)
    : graph_(graph), source_(source) {
  std::vector<qvstream::ElementPtr> registered;
  graph_->GetElements(registered);
  bool known = false;
  // The source may already be registered in the caller's graph; it is added only if absent, so
  // that it is not registered twice.
  for (const auto& e : registered) known = known || e.get() == source_.get();
  if (!known) graph_->Register(qvstream::ElementPtr(source_.get()));
  own_graph_ = qvstream::GraphManager::CreateInstance();
  arranger_ = qvutil::ContinuousBufferSourceSizeArranger::CreateInstance();
  own_graph_->Register(qvstream::ElementPtr(arranger_.get()));
  arranger_->Connect(source_);
  Parse();
}

SeaChangeAnalyser::~SeaChangeAnalyser() {
  own_graph_->Inactivate();
  own_graph_->Clear();
}

boost::intrusive_ptr<qvmpegrd::SeaChangeAnalyser> SeaChangeAnalyser::CreateInstanceForFile(
    const std::string& file_name) {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
  reader->SetFilename(file_name);
  return qvstream::AdoptNew(new SeaChangeAnalyser(graph, reader));
}

void SeaChangeAnalyser::Fail(const char* message) {
  throw qverror::InvalidStreamException(message, kModule, __LINE__);
}

// Copies exactly n bytes from an absolute offset or throws. The seek is done while the own graph
// is inactive, so each record starts from a new activation at its own offset.
void SeaChangeAnalyser::Read(uint64_t offset, uint32_t n, uint8_t* out) {
  if (arranger_->IsActive()) own_graph_->Inactivate();
  // Seek takes a signed offset; a larger value from a damaged header would turn negative in the
  // cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) Fail("file too short");
  source_->Seek(qvstream::kSeekBegin, static_cast<int64_t>(offset));
  own_graph_->Activate();
  arranger_->SetUnitSize(n);
  qvstream::ContinuousBufferUnitPtr unit = arranger_->NextTypedUnit();
  if (!unit || unit->GetSize() < n) Fail("file too short");
  std::copy(unit->GetBuffer(), unit->GetBuffer() + n, out);
}

SeaChangeAnalyser::Header SeaChangeAnalyser::ReadHeader(uint64_t offset) {
  uint8_t b[kSafHeaderSize];
  Read(offset, kSafHeaderSize, b);
  Header h;
  h.magic = Le64(b);
  h.major = Le16(b + 8);
  h.minor = Le16(b + 10);
  h.type = b[12];
  h.next = Le64(b + 16);
  h.size = Le64(b + 24);
  return h;
}

void SeaChangeAnalyser::Parse() {
  Operation op(graph_, own_graph_);
  const Header first = ReadHeader(0);
  if (first.magic == kSaf01Magic && first.major == 0 && first.minor == 1) {
    minor_version_ = 1;
    if (first.type != 0) Fail("Header type do not match SAF 0.1 standard");
    // In SAF 0.1 the MPEG data directly follows the first header. The index belongs to the third
    // header, reached through two next links, and an index size of 0 leaves vix_start_ at 0.
    mpeg_start_ = kSafHeaderSize;
    mpeg_size_ = first.size;
    const Header second = ReadHeader(first.next);
    const Header third = ReadHeader(second.next);
    if (third.type != 2) Fail("Header type do not match SAF 0.1 standard");
    vix_size_ = third.size;
    vix_start_ = vix_size_ ? second.next + kSafHeaderSize : 0;
  } else if (first.magic == kSaf10Magic && first.major == 1 && first.minor == 0) {
    minor_version_ = 0;
    bool have_mpeg = false, have_vix = false;
    uint64_t offset = 0;
    Header h = first;
    // Offsets already visited: a chain that leads back to one of them is cut off there.
    std::set<uint64_t> visited{0};
    // SAF 1.0 blocks may come in either order, so the walk goes on until both kinds are found. If
    // one kind repeats before the other appears, the later block replaces the earlier.
    while (!(have_mpeg && have_vix)) {
      if (h.type == 4) break;
      if (h.type == 2) {
        have_vix = true;
        vix_size_ = h.size;
        vix_start_ = vix_size_ ? offset + kSaf10DataOffset : 0;
      } else if (h.type == 0) {
        have_mpeg = true;
        mpeg_start_ = offset + kSaf10DataOffset;
        mpeg_size_ = h.size;
      }
      if (have_mpeg && have_vix) break;
      // The set counts the header about to be read as well, so at most kMaxSafBlocks headers are
      // read, the first included.
      if (h.next == 0 || !visited.insert(h.next).second ||
          visited.size() > static_cast<size_t>(kMaxSafBlocks))
        break;
      offset = h.next;
      h = ReadHeader(offset);
    }
    if (!(have_mpeg && have_vix)) Fail("can not find mpeg data or vix data");
  } else {
    Fail("only support SAF 1.0 and SAF 0.1");
  }
  if (vix_size_ != 0) ParseVix();
}

void SeaChangeAnalyser::ParseVix() {
  uint8_t v[kVixHeaderSize];
  Read(vix_start_, kVixHeaderSize, v);
  const uint16_t minor = Le16(v + 10);
  if (Le64(v) != kVixMagic || Le16(v + 8) != 1 || minor < 1 || minor > 3)
    Fail("magic number, major version or minor version do not match vix standard");
  const uint32_t stream_record = Le32(v + 12);
  frame_table_offset_ = Le32(v + 16);
  record_size_ = Le32(v + 20);
  // Records are record_size_ bytes apart but only their first kVixRecordRead bytes are read; a
  // smaller size would make reads overlap the next record.
  if (record_size_ < kVixRecordRead) Fail("vix index size less than 64 byte");
  uint8_t r[kVixRecordRead];
  Read(vix_start_ + stream_record, kVixRecordRead, r);
  switch (r[0]) {
    case 3:
      container_type_ = 0;
      break;
    case 4:
      container_type_ = 1;
      break;
    case 5:
      container_type_ = 2;
      break;
    default:
      break;
  }
  static const float kRates[] = {0.0f, 23.976f, 24.0f, 25.0f, 29.97f, 30.0f};
  // Codes 1 to 5 pick a rate, for example 3 gives 25.0; any other code leaves frame_rate_ as it
  // was.
  if (r[1] >= 1 && r[1] <= 5) frame_rate_ = kRates[r[1]];
  const uint16_t id = Le16(r + 20);
  if (id != 0) {
    if (container_type_ == 0 || container_type_ == 1)
      cid_ = qvmpeg::CID(0, id, 0);
    else if (container_type_ == 2)
      cid_ = qvmpeg::CID(id, 0, 0);
  }
  index_valid_ = r[22] != 0;
  audio_count_ = 0;
  // Four one-byte entries are examined and those with a high half of 9 are counted: 0x90, 0x9A, 0,
  // 0 gives 2.
  for (int i = 0; i < 4; ++i)
    if ((r[32 + i] >> 4) == 9) ++audio_count_;
  base_offset_ = Le32(r + 60);
}

// On success frame is rewritten to the earlier frame whose position is returned, so a caller can
// pass it in again to go further back. When false is returned both arguments are unchanged; a
// failed read throws instead.
bool SeaChangeAnalyser::FindFrame(uint32_t& frame, uint64_t& position) {
  if (!HasIndex()) return false;
  if (frame == 0) {
    position = mpeg_start_;
    return true;
  }
  Operation op(graph_, own_graph_);
  auto record = [&](uint32_t n, uint8_t* out) {
    Read(vix_start_ + frame_table_offset_ + uint64_t(n) * record_size_, kVixRecordRead, out);
  };
  uint8_t rn[kVixRecordRead], rb[kVixRecordRead];
  const uint32_t n = frame;
  record(n, rn);
  int cls = 0;
  switch (rn[10]) {
    case 0x41:
      cls = 1;
      break;
    case 1:
      cls = 2;
      break;
    case 2:
      cls = 3;
      break;
    case 3:
      cls = 4;
      break;
    default:
      cls = 0;
      break;
  }
  const uint32_t b1 = rn[12];
  // A back distance before frame 0 points at no record.
  if (b1 > n) return false;
  uint32_t used = n - b1;
  record(used, rb);
  if (rb[8] & 2) return false;
  // The second step back is taken from the record just reached. For frame 100 with distance 3 the
  // first step lands on 97; if that record holds 12, the second lands on 85.
  if (container_type_ != 0 || (cls == 4 && (rb[8] & 1))) {
    const uint32_t b2 = rb[12];
    if (b2 > used) return false;
    used -= b2;
    record(used, rb);
  }
  const uint64_t frame_position = Le64(rb);
  // A position before the base or past the MPEG data is no frame of this archive.
  if (frame_position < base_offset_) return false;
  // Stored positions count from base_offset_, not from the archive start: 5000 with base 1000 and
  // MPEG data at 512 gives 4512. The check above keeps the unsigned subtraction from wrapping.
  const uint64_t p = frame_position - base_offset_ + mpeg_start_;
  if (p >= mpeg_start_ + mpeg_size_) return false;
  position = p;
  frame = used;
  return true;
}

}  // namespace detail
}  // namespace qvmpegrd
