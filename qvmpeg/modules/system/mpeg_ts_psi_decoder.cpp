// PSI decoder: assembles PAT and PMT sections from packet payloads while the packets pass
// through, and reports programs only once their PMT is parsed and every stream was seen.
#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>

#include "qverror/exceptions.h"
#include "qvmpeg/bit_reader.h"
#include "qvmpeg/psi_decoder.h"
#include "ts_packet_run.h"

namespace qvmpeg {
namespace detail {

// Activate reads ahead through AnalysePacket until GetProgramTable yields a table, and parks the
// packets in replay_ so that consumers still get them in order. Meanwhile PID 0 goes to PatParser,
// whose programs decide which PIDs go to PmtParser; both write into table_. FeedSection joins
// payloads and TakeSection cuts sections out of them. If the input or the packet limit ends first,
// FinishAnalysis prunes what was announced but not seen. Connect has to come before Activate.
class MpegTSPsiDecoder : public qvmpeg::MpegTSPsiDecoder, public TSPacketRunSource {
 public:
  class Stream : public qvmpeg::MpegTSPsiDecoder::Stream {
   public:
    Stream(uint16_t pid, uint32_t type) : pid_(pid), type_(type) {}
    uint16_t GetElementaryPid() const override { return pid_; }
    uint32_t GetStreamType() const override { return type_; }
    const DescriptorList& GetDescriptors() const override { return descriptors_; }
    uint16_t pid_;
    uint32_t type_;
    DescriptorList descriptors_;
  };
  class Program : public qvmpeg::MpegTSPsiDecoder::Program {
   public:
    Program(uint16_t number, uint16_t pmt_pid) : number_(number), pmt_pid_(pmt_pid) {}
    uint16_t GetProgramNumber() const override { return number_; }
    uint16_t GetPmtPid() const override { return pmt_pid_; }
    uint16_t GetPcrPid() const override { return pcr_pid_; }
    const std::vector<boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::Stream>>& GetStreams()
        const override {
      return streams_;
    }
    const DescriptorList& GetDescriptors() const override { return descriptors_; }
    // A PMT that comes again is parsed again, so a PID already listed is ignored and its first
    // type and descriptors stay.
    void AddStream(const boost::shared_ptr<Stream>& s) {
      for (const auto& have : streams_)
        if (have->GetElementaryPid() == s->GetElementaryPid()) return;
      streams_.push_back(s);
    }
    uint16_t number_;
    uint16_t pmt_pid_;
    uint16_t pcr_pid_ = 0;
    std::vector<boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::Stream>> streams_;
    DescriptorList descriptors_;
  };
  class ProgramTable : public qvmpeg::MpegTSPsiDecoder::ProgramTable {
   public:
    const std::vector<boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::Program>>& GetPrograms()
        const override {
      return programs_;
    }
    uint16_t GetTransportStreamId() const override { return transport_stream_id_; }
    uint8_t GetVersionNumber() const override { return version_number_; }
    boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::Program> FindProgram(
        uint16_t number) const override {
      for (const auto& p : programs_)
        if (p->GetProgramNumber() == number) return p;
      return {};
    }
    void AddProgram(const boost::shared_ptr<Program>& p) { programs_.push_back(p); }
    uint16_t transport_stream_id_ = 0;
    uint8_t version_number_ = 0xFF;
    std::vector<boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::Program>> programs_;
  };

  struct SectionBuffer {
    int32_t count = 0;
    uint8_t bytes[1208];
  };
  struct PmtSectionBuffer {
    uint16_t pid = 0;
    SectionBuffer buffer;
  };

  class PsiParser {
   public:
    explicit PsiParser(ProgramTable* table) : table_(table) {}
    virtual ~PsiParser() = default;
    virtual void ParseSection(const uint8_t* first, const uint8_t* last) = 0;
    // Cuts at most one section off the front. True means it was the last of its table, even if
    // ParseSection ignored its content; false also stands for a section still incomplete.
    bool TakeSection(SectionBuffer& buffer) {
      if (buffer.count < 3) return false;
      // section_length counts what follows the first 3 bytes: B0 0D in bytes 1 and 2 gives 13 + 3
      // = 16 bytes in all.
      const int32_t section = (((buffer.bytes[1] << 8) | buffer.bytes[2]) & 0xFFF) + 3;
      if (buffer.count < section) return false;
      ParseSection(buffer.bytes, buffer.bytes + section);
      // section_number and last_section_number must be compared before the memmove overwrites
      // them.
      const bool complete = section > 7 && buffer.bytes[6] == buffer.bytes[7];
      // 0xFF after a section is stuffing. Removing it can bring count to 0, and only then does
      // FeedSection follow the next pointer.
      int32_t end = section;
      while (end < buffer.count && buffer.bytes[end] == 0xFF) ++end;
      std::memmove(buffer.bytes, buffer.bytes + end, static_cast<size_t>(buffer.count - end));
      buffer.count -= end;
      return complete;
    }

   protected:
    ProgramTable* table_;
  };

  class PatParser : public PsiParser {
   public:
    using PsiParser::PsiParser;
    void ParseSection(const uint8_t* first, const uint8_t* last) override {
      BitReader<const uint8_t*> r(first, last);
      if (r.Read8(8) != 0x00 || r.Read8(1) != 1 || r.Read8(1) != 0) return;
      r.Skip(2);
      const int32_t section_length = static_cast<int32_t>(r.Read16(12));
      const uint16_t tsid = static_cast<uint16_t>(r.Read16(16));
      r.Skip(2);
      const uint8_t version = static_cast<uint8_t>(r.Read8(5));
      const uint32_t current = r.Read8(1);
      const uint32_t section_number = r.Read8(8);
      r.Skip(8);
      // A repeated PAT of the version already held changes nothing, so programs keep the streams
      // their PMTs filled in.
      if (current == 0 || version == table_->version_number_) return;
      if (section_number == 0) table_->programs_.clear();
      table_->transport_stream_id_ = tsid;
      table_->version_number_ = version;
      // The length includes 5 header bytes and 4 CRC bytes; the rest is 4 bytes per program. A
      // length of 17 gives (17 - 9) / 4 = 2 entries.
      const int32_t entries = section_length < 9 ? 0 : (section_length - 9) / 4;
      for (int32_t i = 0; i < entries; ++i) {
        const uint16_t number = static_cast<uint16_t>(r.Read16(16));
        r.Skip(3);
        const uint16_t pid = static_cast<uint16_t>(r.Read16(13));
        // Number 0 announces the network PID, not a program with a PMT.
        if (number != 0) table_->AddProgram(boost::shared_ptr<Program>(new Program(number, pid)));
      }
    }
  };

  class PmtParser : public PsiParser {
   public:
    using PsiParser::PsiParser;
    void ParseSection(const uint8_t* first, const uint8_t* last) override {
      BitReader<const uint8_t*> r(first, last);
      if (last - first < 16) return;  // header and CRC at least
      if (r.Read8(8) != 0x02 || r.Read8(1) != 1 || r.Read8(1) != 0) return;
      r.Skip(2 + 12);
      const uint16_t number = static_cast<uint16_t>(r.Read16(16));
      r.Skip(2 + 5);
      if (r.Read8(1) == 0) return;
      r.Skip(16);
      r.Skip(3);
      const uint16_t pcr_pid = static_cast<uint16_t>(r.Read16(13));
      r.Skip(4);
      const int32_t info_length = static_cast<int32_t>(r.Read16(12));
      // The PAT decides which programs exist: a PMT for a number not in the table is dropped. The
      // cast below holds because AddProgram takes only this class's Program.
      Program* program = nullptr;
      for (const auto& p : table_->programs_)
        if (p->GetProgramNumber() == number) {
          program = static_cast<Program*>(p.get());
          break;
        }
      if (!program) return;
      program->pcr_pid_ = pcr_pid;
      const uint8_t* end = last - 4;  // CRC_32, never checked
      const uint8_t* p = first + 12;
      // A length that claims more than the section holds is cut at the CRC, so that the CRC is not
      // read as descriptors.
      const uint8_t* info_end = p + info_length < end ? p + info_length : end;
      ParseDescriptors(p, info_end, program->descriptors_);
      p = info_end;
      // An entry has 5 fixed bytes, then its descriptors. 1B E1 00 F0 06 is type 0x1B, PID 0x100
      // (the top 3 bits of E1 are masked off) and 6 descriptor bytes, so the next entry starts 11
      // bytes on.
      while (end - p >= 5) {
        const uint32_t type = p[0];
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const int32_t es_length = ((p[3] & 0x0F) << 8) | p[4];
        boost::shared_ptr<Stream> s(new Stream(pid, type));
        const uint8_t* es_end = p + 5 + es_length < end ? p + 5 + es_length : end;
        ParseDescriptors(p + 5, es_end, s->descriptors_);
        program->AddStream(s);
        p = es_end;
      }
    }
  };

  // out stays null until there is a program, each program has streams, and a packet of every
  // stream PID has passed. One silent stream holds back the whole table until FinishAnalysis
  // removes it.
  void GetProgramTable(boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::ProgramTable>& out) override {
    out.reset();
    if (table_.programs_.empty()) return;
    for (const auto& p : table_.programs_) {
      if (p->GetStreams().empty()) return;
      for (const auto& s : p->GetStreams())
        if (!Seen(s->GetElementaryPid())) return;
    }
    boost::shared_ptr<ProgramTable> copy(new ProgramTable());
    copy->transport_stream_id_ = table_.transport_stream_id_;
    copy->version_number_ = table_.version_number_;
    // Only the list is copied; the Program objects are shared. A table handed out survives
    // Inactivate, but later changes to a program show in it too.
    copy->programs_ = table_.programs_;
    out = copy;
  }
  void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) override {
    source_ = source;
    stage_.SetSource(source_.get());
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }

  void Activate() override {
    if (!source_)
      throw std::logic_error("[MpegTSPsiDecoder::Activate] source element has not been connected.");
    stage_.Drop();
    replay_.clear();
    table_.programs_.clear();
    // The version field has 5 bits (0 to 31), so 0xFF matches no PAT. With the old version left
    // here, the same PAT would be skipped and the cleared list stay empty.
    table_.version_number_ = 0xFF;
    analysing_ = true;
    counter_ = 0;
    try {
      for (;;) {
        boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::ProgramTable> t;
        GetProgramTable(t);
        if (t) break;
        // Tested after GetProgramTable, since the pruning done at the limit may just have made the
        // table complete.
        if (counter_ > kPacketLimit) {
          // Nothing read after the limit can complete a program: stop instead of queuing the
          // rest of the file.
          replay_.clear();
          throw qverror::InvalidStreamException(
              "[MpegTSPsiDecoder::Activate] no complete program (PAT and PMT) was found in the "
              "first 133861 transport packets.",
              "qvmpeg\\modules\\mpeg_ts_psi_decoder", __LINE__);
        }
        boost::intrusive_ptr<MpegTSPacketUnit> u = AnalysePacket();
        // A null is queued as well, so that consumers meet the end of stream right after the last
        // held packet. Reaching the end is not an error here, even without a program.
        replay_.push_back(u);
        if (!u) break;
      }
    } catch (...) {
      // NextPacket chooses its path by this flag, so it must not stay set after a failed analysis.
      analysing_ = false;
      throw;
    }
    analysing_ = false;
  }
  void Inactivate() override {
    stage_.Drop();
    replay_.clear();
    table_.programs_.clear();
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    boost::intrusive_ptr<MpegTSPacketUnit> packet;
    NextPacket(packet);
    unit = std::move(packet);
  }
  size_t PullPacketRun(boost::intrusive_ptr<MpegTSPacketUnit>* packets, size_t n,
                       std::exception_ptr& error) override {
    qvstream::ElementLock::scoped_lock lock(ElementMutex());
    const bool active = GetActivationState() != 0;
    if (active && !analysing_ && n > 0) {
      // What is held (the packets of the analysis, a run read ahead) is handed out first and no
      // more; then, with the table known, the upstream's runs pass straight through.
      if (!replay_.empty()) {
        n = std::min(n, replay_.size());
      } else {
        const size_t passed = stage_.PassRun(packets, n, error);
        if (passed != PacketStage::kNotPassed) {
          // A null in the last slot without an error is the end of stream, so the pruning that
          // NextPacket does at that point is done here.
          if (passed > 0 && !packets[passed - 1] && !error) FinishAnalysis();
          return passed;
        }
        if (stage_.Buffered() > 0) n = std::min(n, stage_.Buffered());
      }
    }
    return PullRunHeld(
        [active] { return active; }, packets, n, error,
        [this](boost::intrusive_ptr<MpegTSPacketUnit>& packet) { NextPacket(packet); });
  }

 private:
  void NextPacket(boost::intrusive_ptr<MpegTSPacketUnit>& unit) {
    unit.reset();
    if (!analysing_) {
      if (!replay_.empty()) {
        unit = std::move(replay_.front());
        replay_.pop_front();
        return;
      }
      unit = stage_.Next();
      if (!unit) FinishAnalysis();
      return;
    }
    unit = AnalysePacket();
  }

  boost::intrusive_ptr<MpegTSPacketUnit> AnalysePacket() {
    boost::intrusive_ptr<MpegTSPacketUnit> packet = source_->NextTypedUnit();
    if (!packet) {
      FinishAnalysis();
      return packet;
    }
    // With a limit of N, packets 1 to N are analysed. Packet N + 1 is only passed on, but it
    // triggers the pruning and leaves counter_ at N + 1, which makes the test in Activate true.
    if (counter_++ > kPacketLimit - 1) {
      FinishAnalysis();
      return packet;
    }
    const uint16_t pid = packet->GetPID();
    if (pid == 0) {
      PatParser parser(&table_);
      if (FeedSection(*packet, pat_, parser)) {
        // Programs that share a PMT PID share one buffer, since PmtParser tells them apart by
        // program number; a second buffer would assemble the same bytes twice.
        pmts_.clear();
        for (const auto& p : table_.programs_) {
          bool have = false;
          for (const auto& b : pmts_) have = have || b->pid == p->GetPmtPid();
          if (!have) {
            pmts_.emplace_back(new PmtSectionBuffer());
            pmts_.back()->pid = p->GetPmtPid();
          }
        }
      }
    } else {
      for (auto& b : pmts_) {
        if (b->pid != pid) continue;
        PmtParser parser(&table_);
        FeedSection(*packet, b->buffer, parser);
      }
    }
    // PIDs are noted whether or not a PMT has named them yet, so a stream whose packets came
    // before its PMT counts as seen.
    if (!Seen(pid)) seen_.push_back(pid);
    return packet;
  }

  bool Seen(uint16_t pid) const {
    for (uint16_t s : seen_)
      if (s == pid) return true;
    return false;
  }

  bool FeedSection(const MpegTSPacketUnit& packet, SectionBuffer& buffer, PsiParser& parser) {
    int32_t offset = packet.GetPayloadOffset();
    if (offset <= 0 || offset >= static_cast<int32_t>(kTSPacketSize)) return false;
    const uint8_t* b = packet.GetBuffer();
    const bool start = packet.GetPayloadUnitStartIndicator();
    if (start) {
      // With the payload at 4 and a pointer of 10, an empty buffer starts at 5 + 10 = 15. A buffer
      // with a pending section starts at 5, because those 10 bytes are its tail.
      const int32_t pointer = b[offset];
      ++offset;
      // Assembly begins only at a section start, so a PID met in the middle of a section (or
      // after a broken one) does not assemble garbage.
      if (buffer.count == 0) offset += pointer;
    } else if (buffer.count == 0) {
      return false;
    }
    // The pointer can be as large as 255 and lead past the packet; n has to stay positive for the
    // copy.
    if (offset >= static_cast<int32_t>(kTSPacketSize)) return false;
    const int32_t n = static_cast<int32_t>(kTSPacketSize) - offset;
    if (buffer.count + n > static_cast<int32_t>(sizeof(buffer.bytes))) {
      // No PAT or PMT section is this long: drop what was assembled and wait for a new start.
      buffer.count = 0;
      return false;
    }
    std::memcpy(buffer.bytes + buffer.count, b + offset, static_cast<size_t>(n));
    buffer.count += n;
    return parser.TakeSection(buffer);
  }

  // Streams go first, since a program is dropped only when none of its streams is left. On a
  // complete table this changes nothing, so it may run again at the end of stream.
  void FinishAnalysis() {
    for (const auto& p : table_.programs_) {
      auto* prog = static_cast<Program*>(p.get());
      std::vector<boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::Stream>> kept;
      for (const auto& s : prog->streams_)
        if (Seen(s->GetElementaryPid())) kept.push_back(s);
      prog->streams_.swap(kept);
    }
    std::vector<boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::Program>> programs;
    for (const auto& p : table_.programs_)
      if (!p->GetStreams().empty()) programs.push_back(p);
    table_.programs_.swap(programs);
  }

  // Once the table is known packets only pass through, pulled from the upstream a run at a time.
  PacketStage stage_;
  SectionBuffer pat_;
  std::vector<std::unique_ptr<PmtSectionBuffer>> pmts_;
  boost::intrusive_ptr<MpegTSPacketSource> source_;
  ProgramTable table_;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegTSPacketUnit>> replay_;
  bool analysing_ = false;
  int32_t counter_ = 0;
  std::vector<uint16_t> seen_;
};

}  // namespace detail

boost::intrusive_ptr<MpegTSPsiDecoder> MpegTSPsiDecoder::CreateInstance() {
  return new detail::MpegTSPsiDecoder();
}

}  // namespace qvmpeg
