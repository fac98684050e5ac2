// The worker's command loop. Every command gets one answer: 0 when it was carried out, another
// value when it failed; RESULT_UNIT is answered with a result id or the end-of-results word.
#include "qvipc/outproc_worker.h"

#include <stdexcept>

namespace qvgridenc::detail {

namespace {
// The answer to a command that failed; the controller takes any non-zero answer as failure.
constexpr int64_t kFailed = 1;
}  // namespace

OutprocWorker::OutprocWorker(const std::string& channel_name, pid_t controller_pid,
                             uint32_t module_id, const std::string& codec_folder,
                             OutprocSegmentHandler& handler)
    : channel_name_(channel_name),
      controller_pid_(controller_pid),
      module_id_(module_id),
      codec_folder_(codec_folder),
      handler_(handler),
      channel_(new OutprocWorkerChannel(channel_name)) {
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
  if (command == SOURCE_TYPE || command == SOURCE_UNIT || command == ACK_RESULT_UNIT) {
    follow = Follow();
    if (channel_ended_) return kFailed;
  }
  try {
    switch (command) {
      case START_SEGMENT:
        results_.clear();
        handler_.OnStartSegment();
        return 0;
      case END_SEGMENT:
        results_.clear();
        handler_.OnEndSegment();
        return 0;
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

}  // namespace qvgridenc::detail
