// Program follower: watches PAT and PMT sections as the packets pass and hands the packets of
// a chosen stream that moved to another PID out under the PID that was chosen, so that the
// splitter's branches keep getting their streams across a programme boundary.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_program_follower.h"
#include "ts_packet_run.h"

namespace qvmpeg {
namespace detail {
namespace {

constexpr uint16_t kNoPid = 0xFFFF;
constexpr size_t kPids = 0x2000;
// No PAT or PMT section is longer; assembly that passes it did not start at a section.
constexpr size_t kMaxSection = 1024;

uint32_t Crc32(const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

// One PID's sections, assembled from its payloads.
struct Assembly {
  std::vector<uint8_t> bytes;
  bool open = false;  // the bytes begin at a section start
};

template <class Take>
void Drain(Assembly& a, Take take) {
  while (a.bytes.size() >= 3) {
    if (a.bytes[0] == 0xFF) {  // stuffing up to the next section start
      a.bytes.clear();
      a.open = false;
      return;
    }
    const size_t length = ((static_cast<size_t>(a.bytes[1] & 0x0F) << 8) | a.bytes[2]) + 3;
    if (a.bytes.size() < length) return;
    take(a.bytes.data(), length);
    a.bytes.erase(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

template <class Take>
void Feed(Assembly& a, const MpegTSPacketUnit& packet, Take take) {
  int32_t offset = packet.GetPayloadOffset();
  const int32_t end = static_cast<int32_t>(kTSPacketSize);
  if (offset <= 0 || offset >= end) return;
  const uint8_t* b = packet.GetBuffer();
  if (packet.GetPayloadUnitStartIndicator()) {
    const int32_t pointer = b[offset++];
    if (a.open) {
      const int32_t tail = std::min(pointer, end - offset);
      a.bytes.insert(a.bytes.end(), b + offset, b + offset + tail);
      Drain(a, take);
    }
    a.bytes.clear();
    offset += pointer;
    a.open = offset < end;
    if (!a.open) return;
  } else if (!a.open) {
    return;
  }
  a.bytes.insert(a.bytes.end(), b + offset, b + end);
  if (a.bytes.size() > kMaxSection + kTSPacketSize) {
    a.bytes.clear();
    a.open = false;
    return;
  }
  Drain(a, take);
}

// What a stream is, for finding it again in another PMT: its stream_type (MPEG video and MPEG
// audio of either layer as one), and for private data the registration that names its format.
uint64_t KindOf(uint32_t type, const uint8_t* descriptors, const uint8_t* end) {
  if (type == 1) type = 2;
  if (type == 4) type = 3;
  uint32_t format = 0;
  if (type == 6) {
    for (const uint8_t* d = descriptors; end - d >= 2 && end - d >= 2 + d[1]; d += 2 + d[1])
      if (d[0] == 0x05 && d[1] >= 4) {
        format = (static_cast<uint32_t>(d[2]) << 24) | (d[3] << 16) | (d[4] << 8) | d[5];
        break;
      }
  }
  return (static_cast<uint64_t>(type) << 32) | format;
}

struct PmtStream {
  uint16_t pid;
  uint64_t kind;
  int ordinal;  // among the program's streams of its kind, in PMT order
};

}  // namespace

class MpegTSProgramFollower : public qvmpeg::MpegTSProgramFollower,
                              public TSPacketRunSource,
                              public TSPidFilter {
 public:
  void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) override {
    source_ = source;
    stage_.SetSource(source_.get());
    upstream_filter_ = dynamic_cast<TSPidFilter*>(source_.get());
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  int32_t GetChangeCount() const override { return changes_; }
  bool HasLearnedStreams() const override { return learned_; }

  // The splitter's PIDs are the chosen ones; the upstream keeps every PID until the PMT tells
  // which of them can go.
  void KeepOnlyPids(const std::vector<uint16_t>& pids) override {
    qvstream::ElementLock::scoped_lock lock(ElementMutex());
    chosen_.assign(kPids, false);
    for (uint16_t pid : pids) chosen_[pid & 0x1FFF] = true;
    any_chosen_ = !pids.empty();
    Forget();
    KeepAllUpstream();
  }

  void Activate() override {
    if (!source_)
      throw std::logic_error(
          "[MpegTSProgramFollower::Activate] source element has not been connected.");
    stage_.Drop();
    // Repositioned: until the next PMT of the programme, a packet may belong to either side of
    // a move, so the chosen PIDs pass as well as the moved ones.
    sure_ = false;
    pat_assembly_ = Assembly();
    for (auto& [pid, a] : pmt_assemblies_) a = Assembly();
    KeepAllUpstream();
  }
  void Inactivate() override { stage_.Drop(); }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    boost::intrusive_ptr<MpegTSPacketUnit> packet;
    NextPacket(packet);
    unit = std::move(packet);
  }
  size_t PullPacketRun(boost::intrusive_ptr<MpegTSPacketUnit>* packets, size_t n,
                       std::exception_ptr& error) override {
    return PullRunLocked(
        ElementMutex(), [this] { return GetActivationState() != 0; }, packets, n, error,
        [this](boost::intrusive_ptr<MpegTSPacketUnit>& packet) { NextPacket(packet); });
  }

 private:
  struct Reference {
    uint64_t kind;
    int ordinal;
  };

  void NextPacket(boost::intrusive_ptr<MpegTSPacketUnit>& unit) {
    for (;;) {
      unit = stage_.Next();
      if (!unit || Route(unit)) return;
    }
  }

  // False when the packet is to be left out.
  bool Route(boost::intrusive_ptr<MpegTSPacketUnit>& packet) {
    const uint16_t pid = PidOf(*packet) & 0x1FFF;
    if (!any_chosen_) return true;
    if (pid == 0) {
      Feed(pat_assembly_, *packet, [this](const uint8_t* s, size_t n) { TakePat(s, n); });
      return true;
    }
    if (is_pmt_[pid]) {
      Feed(pmt_assemblies_[pid], *packet,
           [this, pid](const uint8_t* s, size_t n) { TakePmt(pid, s, n); });
      return true;
    }
    if (!learned_) return true;
    const uint16_t to = map_[pid];
    if (to != kNoPid) {
      if (to != pid) packet = Renumbered(*packet, to);
      return true;
    }
    // A chosen PID that carries none of the chosen streams now.
    if (referenced_[pid]) return !sure_;
    return true;
  }

  static boost::intrusive_ptr<MpegTSPacketUnit> Renumbered(const MpegTSPacketUnit& p,
                                                           uint16_t pid) {
    uint8_t bytes[kTSPacketSize];
    std::memcpy(bytes, p.GetBuffer(), kTSPacketSize);
    bytes[1] = static_cast<uint8_t>((bytes[1] & 0xE0) | (pid >> 8));
    bytes[2] = static_cast<uint8_t>(pid & 0xFF);
    return new ParsedMpegTSPacketUnit(pid, bytes, p.GetPayloadUnitStartIndicator(),
                                      p.GetContinuityCounter(), p.GetAdaptationFieldOffset(),
                                      p.GetPayloadOffset());
  }

  static bool Usable(const uint8_t* s, size_t n, uint8_t table_id) {
    // Header, CRC, syntax and current_next_indicator; a damaged table must move nothing.
    return n >= 12 && s[0] == table_id && (s[1] & 0x80) && (s[5] & 1) && Crc32(s, n) == 0;
  }

  void TakePat(const uint8_t* s, size_t n) {
    if (!Usable(s, n, 0x00) || s[6] != 0 || s[7] != 0) return;
    std::vector<std::pair<uint16_t, uint16_t>> programs;  // program_number, PMT PID
    for (const uint8_t* e = s + 8; e + 4 <= s + n - 4; e += 4) {
      const uint16_t number = static_cast<uint16_t>((e[0] << 8) | e[1]);
      if (number != 0)
        programs.emplace_back(number, static_cast<uint16_t>(((e[2] & 0x1F) << 8) | e[3]));
    }
    if (programs == programs_) return;
    for (const auto& [number, pid] : programs_) is_pmt_[pid] = false;
    programs_ = std::move(programs);
    pmt_assemblies_.clear();
    for (const auto& [number, pid] : programs_) is_pmt_[pid] = true;
    ChooseProgram();
  }

  // The programme first followed while the PAT lists it, else the PAT's first one.
  void ChooseProgram() {
    followed_ = -1;
    for (const auto& [number, pid] : programs_)
      if (number == reference_program_) followed_ = number;
    if (followed_ < 0 && !programs_.empty()) followed_ = programs_.front().first;
  }

  void TakePmt(uint16_t pmt_pid, const uint8_t* s, size_t n) {
    if (!Usable(s, n, 0x02) || n < 16) return;
    const uint16_t number = static_cast<uint16_t>((s[3] << 8) | s[4]);
    bool listed = false;
    for (const auto& [program, pid] : programs_)
      listed = listed || (program == number && pid == pmt_pid);
    if (!listed) return;
    const uint8_t* end = s + n - 4;
    const uint8_t* p = s + 12 + (((s[10] & 0x0F) << 8) | s[11]);
    std::vector<PmtStream> streams;
    std::map<uint64_t, int> counts;
    while (end - p >= 5) {
      const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
      const uint8_t* es_end = std::min(end, p + 5 + (((p[3] & 0x0F) << 8) | p[4]));
      const uint64_t kind = KindOf(p[0], p + 5, es_end);
      streams.push_back({pid, kind, counts[kind]++});
      p = es_end;
    }
    if (!learned_) {
      Learn(number, streams);
      return;
    }
    if (number == followed_) Follow(streams);
  }

  // The first PMT that lists a chosen PID tells what each chosen PID carries.
  void Learn(uint16_t number, const std::vector<PmtStream>& streams) {
    for (const PmtStream& s : streams)
      if (chosen_[s.pid]) {
        references_[s.pid] = Reference{s.kind, s.ordinal};
        referenced_[s.pid] = true;
      }
    if (references_.empty()) return;
    learned_ = true;
    reference_program_ = number;
    ChooseProgram();
    Follow(streams);
  }

  void Follow(const std::vector<PmtStream>& streams) {
    std::vector<std::pair<uint16_t, uint16_t>> moves;  // from, to
    // A stream still on its PID stays there, even where the PMT now lists it in another order;
    // the others are found by kind and place, on a PID no other chosen stream has.
    std::vector<uint16_t> placed;
    for (const auto& [chosen, ref] : references_)
      for (const PmtStream& s : streams)
        if (s.pid == chosen && s.kind == ref.kind) {
          moves.emplace_back(chosen, chosen);
          placed.push_back(chosen);
        }
    for (const auto& [chosen, ref] : references_) {
      if (std::find(placed.begin(), placed.end(), chosen) != placed.end()) continue;
      for (const PmtStream& s : streams)
        if (s.kind == ref.kind && s.ordinal == ref.ordinal &&
            std::none_of(moves.begin(), moves.end(),
                         [&](const auto& m) { return m.first == s.pid; })) {
          moves.emplace_back(s.pid, chosen);
          break;
        }
    }
    std::sort(moves.begin(), moves.end());
    sure_ = true;
    if (moves != moves_) {
      if (!moves_.empty()) ++changes_;
      for (const auto& [from, to] : moves_) map_[from] = kNoPid;
      moves_ = std::move(moves);
      for (const auto& [from, to] : moves_) map_[from] = to;
    }
    // The programme's other streams need not be built upstream.
    std::vector<uint16_t> unused;
    for (const PmtStream& s : streams)
      if (map_[s.pid] == kNoPid) unused.push_back(s.pid);
    std::sort(unused.begin(), unused.end());
    if (unused != dropped_upstream_) {
      dropped_upstream_ = unused;
      if (upstream_filter_) {
        std::vector<bool> drop(kPids, false);
        for (uint16_t pid : unused) drop[pid] = true;
        std::vector<uint16_t> keep;
        for (uint16_t pid = 0; pid < kPids; ++pid)
          if (!drop[pid]) keep.push_back(pid);
        upstream_filter_->KeepOnlyPids(keep);
      }
    }
  }

  void Forget() {
    learned_ = false;
    sure_ = false;
    references_.clear();
    referenced_.assign(kPids, false);
    reference_program_ = -1;
    followed_ = -1;
    for (const auto& [from, to] : moves_) map_[from] = kNoPid;
    moves_.clear();
  }

  void KeepAllUpstream() {
    dropped_upstream_.clear();
    if (upstream_filter_) upstream_filter_->KeepOnlyPids({});
  }

  boost::intrusive_ptr<MpegTSPacketSource> source_;
  TSPidFilter* upstream_filter_ = nullptr;
  PacketStage stage_;
  std::vector<bool> chosen_ = std::vector<bool>(kPids, false);
  bool any_chosen_ = false;
  Assembly pat_assembly_;
  std::map<uint16_t, Assembly> pmt_assemblies_;
  std::vector<bool> is_pmt_ = std::vector<bool>(kPids, false);
  std::vector<std::pair<uint16_t, uint16_t>> programs_;  // of the current PAT
  bool learned_ = false;
  bool sure_ = false;  // the current mapping comes from a PMT read since the last positioning
  std::map<uint16_t, Reference> references_;  // chosen PID -> what it carried at first
  std::vector<bool> referenced_ = std::vector<bool>(kPids, false);
  int32_t reference_program_ = -1;
  int32_t followed_ = -1;
  std::vector<std::pair<uint16_t, uint16_t>> moves_;  // current PID -> chosen PID, sorted
  std::vector<uint16_t> map_ = std::vector<uint16_t>(kPids, kNoPid);
  std::vector<uint16_t> dropped_upstream_;
  int32_t changes_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<MpegTSProgramFollower> MpegTSProgramFollower::CreateInstance() {
  return new detail::MpegTSProgramFollower();
}

}  // namespace qvmpeg
