// The worker's command loop. Every command gets one answer: 0 when it was carried out, another
// value when it failed; RESULT_UNIT is answered with a result id or the end-of-results word.
#include "qvipc/outproc_worker.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace qvgridenc::detail {

namespace {
// The answer to a command that failed; the controller takes any non-zero answer as failure.
constexpr int64_t kFailed = 1;
// The answer to SOURCE_SLOT or WAIT_SLOT that failed: never a mask.
constexpr int64_t kSlotFailed = -1;
// The least a result section holds.
constexpr size_t kResultRoom = size_t{512} << 10;
}  // namespace

struct OutprocWorker::Ring {
  std::mutex mutex;
  std::condition_variable returned;
  uint64_t let_go = 0;  // slots no unit holds any more, not yet told
  uint64_t held = 0;    // slots a unit holds

  // A slot handed over by word: told in the next answer. One handed over through the picture
  // ring: told there first, so that a slot is never seen free before it is let go of.
  void LetGo(uint32_t slot, PictureRing* pictures) {
    if (pictures) pictures->LetGo(slot);
    {
      std::lock_guard lock(mutex);
      held &= ~(uint64_t(1) << slot);
      if (!pictures) let_go |= uint64_t(1) << slot;
    }
    returned.notify_all();
  }
  int64_t Tell() {
    std::lock_guard lock(mutex);
    const uint64_t mask = let_go;
    let_go = 0;
    return int64_t(mask);
  }
};

// The encode's side of the picture ring.
class OutprocWorker::RingIntake : public OutprocIntake {
 public:
  RingIntake(OutprocWorker& worker, std::shared_ptr<PictureRing> pictures)
      : worker_(worker), pictures_(std::move(pictures)) {}
  bool Pull() override {
    bool any = false;
    int64_t word = 0;
    while (pictures_->TakeWord(word)) {
      worker_.Intake(word, true);
      any = true;
    }
    return any;
  }
  bool Pending() const override { return pictures_->HasWord(); }
  void Wait(std::chrono::milliseconds limit, const std::function<bool()>& done) override {
    pictures_->WaitForWord(limit, done);
  }
  void Wake() override { pictures_->Wake(); }

 private:
  OutprocWorker& worker_;
  std::shared_ptr<PictureRing> pictures_;
};

OutprocWorker::OutprocWorker(const std::string& channel_name, pid_t controller_pid,
                             uint32_t module_id, const std::string& codec_folder,
                             OutprocSegmentHandler& handler)
    : channel_name_(channel_name),
      controller_pid_(controller_pid),
      module_id_(module_id),
      codec_folder_(codec_folder),
      handler_(handler),
      channel_(new OutprocWorkerChannel(channel_name)),
      ring_(std::make_shared<Ring>()) {
  watch_.reset(new qvipc::ProcessWatch(controller_pid, [this] { channel_->Deactivate(); }));
}

OutprocWorker::~OutprocWorker() {
  watch_.reset();
  results_.clear();
}

int64_t OutprocWorker::Follow() {
  int64_t value = 0;
  if (!channel_->ReceiveCommand(value)) {
    channel_ended_ = true;
    return 0;
  }
  return value;
}

bool OutprocWorker::Run() {
  for (;;) {
    int64_t command = 0;
    if (!channel_->ReceiveCommand(command)) return false;
    int64_t answer = Serve(command);
    if (channel_ended_) return false;
    if (!channel_->Reply(answer)) return false;
    if (command == QUIT) return true;
  }
}

int64_t OutprocWorker::Serve(int64_t command) {
  // Follow-up words are read before anything can fail, so the words never get out of step.
  int64_t follow = 0;
  if (IsSourceSlotWord(command)) return TakeSourceSlot(command);
  if (command == WAIT_SLOT) return WaitForSlot();
  if (command == RESULT_COPY) return CopyResult();
  if (command == SOURCE_TYPE || command == SOURCE_UNIT || command == ACK_RESULT_UNIT) {
    follow = Follow();
    if (channel_ended_) return kFailed;
  }
  try {
    switch (command) {
      case START_SEGMENT:
      case END_SEGMENT: {
        results_.clear();
        pending_result_.clear();
        pending_empty_ = false;
        if (command == START_SEGMENT)
          handler_.OnStartSegment();
        else
          handler_.OnEndSegment();
        // The segment's units are gone: the controller takes every slot as free from here.
        std::lock_guard lock(ring_->mutex);
        if (ring_->held) return kFailed;
        ring_->let_go = 0;
        if (pictures_) {
          pictures_->Drop();
          pictures_->TakeLetGo();
        }
        return 0;
      }
      case ENCODE_PARAM:
        handler_.OnEncodeParam(
            ReadGridParamRecord(*OpenRecordSection(GridParamSectionName(channel_name_))));
        return 0;
      case SOURCE_INFO:
        handler_.OnSourceInfo(ReadSourceVideoInfoRecord(
            *OpenRecordSection(SourceVideoInfoSectionName(channel_name_))));
        return 0;
      case EXTRA_DATA:
        handler_.OnExtraData(
            ReadExtraDataRecord(*OpenRecordSection(ExtraDataSectionName(channel_name_))));
        return 0;
      case DLL_LOCATION: {
        const DllLocationRecord record =
            ReadDllLocationRecord(*OpenRecordSection(DllLocationSectionName(channel_name_)));
        std::array<std::string, kDllLocationCount> paths;
        for (int i = 0; i < kDllLocationCount; ++i)
          paths[size_t(i)] = DllLocationPath(record, i, codec_folder_);
        handler_.OnDllLocation(paths);
        return 0;
      }
      case SOURCE_TYPE:
        if (follow < kUncompressedUnit || follow > kBufferUnit) return kFailed;
        handler_.OnSourceType(SourceUnitKind(follow));
        // Our controller makes the ring with the channel; it is opened once. Without one, the
        // units come by the channel's words (a controller that then posts to a ring of its own
        // finds the worker holding nothing and fails).
        if (!pictures_) {
          try {
            pictures_ = PictureRing::Open(channel_name_);
          } catch (const std::exception&) {
          }
        }
        if (pictures_) handler_.OnIntake(std::make_shared<RingIntake>(*this, pictures_));
        return 0;
      case SOURCE_UNIT: {
        // The id travels sign-extended; the name uses its 32 bits.
        auto section = OpenRecordSection(
            SourceUnitSectionName(uint32_t(follow), uint32_t(controller_pid_), module_id_));
        handler_.OnSourceUnit(ReadSourceUnit(*section), section);
        return 0;
      }
      case END_UNIT:
        handler_.OnEndUnit();
        return 0;
      case RESULT_UNIT: {
        std::vector<uint8_t> bytes;
        if (!handler_.NextResult(bytes)) return kNoMoreResults;
        const int64_t id = result_ids_.Next();
        // Kept until the controller acknowledges it.
        results_[id] = WriteResultUnit(channel_name_, uint64_t(id), bytes.data(), bytes.size());
        return id;
      }
      case ACK_RESULT_UNIT:
        return results_.erase(follow) ? 0 : kFailed;
      case QUIT:
        return 0;
      default:
        return kFailed;
    }
  } catch (...) {
    return command == RESULT_UNIT ? kResultFailed : kFailed;
  }
}

int64_t OutprocWorker::TakeSourceSlot(int64_t word) {
  try {
    Intake(word, false);
  } catch (...) {
    return kSlotFailed;
  }
  return ring_->Tell();
}

void OutprocWorker::Intake(int64_t word, bool from_ring) {
  const uint32_t slot = SlotOfWord(word);
  const uint64_t generation = GenerationOfWord(word);
  if (!IsSourceSlotWord(word) || slot >= uint32_t(kMostRingSlots))
    throw std::runtime_error("not a slot of the ring");
  {
    std::lock_guard lock(ring_->mutex);
    // A slot a unit still holds is not the controller's to fill.
    if (ring_->held & uint64_t(1) << slot) throw std::runtime_error("a slot still held");
  }
  MappedSlot& mapped = slots_[slot];
  if (!mapped.section || mapped.generation != generation) {
    mapped.section.reset();
    mapped.section = OpenRecordSection(RingSlotSectionName(channel_name_, slot, generation));
    mapped.generation = generation;
  }
  const SourceUnitView view = ReadRingSourceUnit(*mapped.section);
  {
    std::lock_guard lock(ring_->mutex);
    ring_->held |= uint64_t(1) << slot;
  }
  // The handler's hold on the section is the unit's hold on the slot.
  std::shared_ptr<Ring> ring = ring_;
  std::shared_ptr<PictureRing> pictures = from_ring ? pictures_ : nullptr;
  boost::shared_ptr<qvipc::SharedSection> section = mapped.section;
  boost::shared_ptr<qvipc::SharedSection> lease(
      section.get(), [ring, pictures, slot, section](qvipc::SharedSection*) {
        ring->LetGo(slot, pictures.get());
      });
  handler_.OnSourceUnit(view, lease);
}

int64_t OutprocWorker::CopyResult() {
  try {
    std::vector<uint8_t> bytes;
    if (!pending_result_.empty() || pending_empty_) {
      bytes.swap(pending_result_);
      pending_empty_ = false;
    } else if (!handler_.NextResult(bytes)) {
      return 0;
    }
    const size_t first = kResultLengthBytes + bytes.size();
    if (bytes.size() > UINT32_MAX - kResultLengthBytes) return kSlotFailed;
    if (!result_section_ || result_section_->GetSize() < first) {
      // Room for somewhat larger ones, so that a few large pictures do not make it every time,
      // and for a good part of a segment's pictures at once: the controller fetches them once
      // the segment is handed over, and each answer costs both sides a wake-up.
      const size_t room = std::max<size_t>(first + first / 4, kResultRoom);
      result_section_.reset();
      result_generation_ = result_generation_ % 0x7FFFFFFF + 1;
      result_section_ = qvipc::SharedSection::CreateFreshInstance(
          ResultSectionName(channel_name_, result_generation_), nullptr, room);
    }
    uint8_t* out = result_section_->GetPt();
    const size_t room = std::min<size_t>(result_section_->GetSize(), UINT32_MAX);
    size_t used = 0;
    auto put = [&](const std::vector<uint8_t>& b) {
      const auto n = uint32_t(b.size());
      std::memcpy(out + used, &n, kResultLengthBytes);
      if (n) std::memcpy(out + used + kResultLengthBytes, b.data(), n);
      used += kResultLengthBytes + n;
    };
    put(bytes);
    // Every further result already coded goes in the same answer, as long as it fits.
    while (used + kResultLengthBytes <= room && handler_.TakeResult(bytes)) {
      if (used + kResultLengthBytes + bytes.size() > room) {
        pending_result_.swap(bytes);
        pending_empty_ = pending_result_.empty();
        break;
      }
      put(bytes);
    }
    return ResultCopyWord(result_generation_, uint32_t(used));
  } catch (...) {
    return kSlotFailed;
  }
}

int64_t OutprocWorker::WaitForSlot() {
  std::unique_lock lock(ring_->mutex);
  // Slots handed over through the picture ring are told there; the controller asks here only
  // when none came back for a while, and gets them in the answer.
  auto told = [&] {
    uint64_t mask = ring_->let_go;
    ring_->let_go = 0;
    if (pictures_) mask |= pictures_->TakeLetGo();
    return mask;
  };
  for (;;) {
    if (const uint64_t mask = told()) return int64_t(mask);
    // Nothing to wait for: the controller is out of step. (A slot of the picture ring is told
    // there before it stops being held, and one posted but not yet taken is as good as held.)
    if (!ring_->held && !(pictures_ && pictures_->HasWord())) {
      const uint64_t mask = told();
      return mask ? int64_t(mask) : kSlotFailed;
    }
    if (!ring_->returned.wait_for(lock, kStarvedAfter, [&] {
          const bool posted = pictures_ && pictures_->HasWord();
          return ring_->let_go != 0 || (!ring_->held && !posted) ||
                 (pictures_ && pictures_->HasLetGo());
        })) {
      lock.unlock();
      const bool starved = handler_.WaitsForUnits();
      lock.lock();
      if (starved) {
        if (const uint64_t mask = told()) return int64_t(mask);
        return kRingStarved;
      }
    }
  }
}

}  // namespace qvgridenc::detail
