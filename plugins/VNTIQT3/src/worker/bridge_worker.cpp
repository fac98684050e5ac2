// BridgeWorker: decodes the compressed samples the QuickTime import hands it over shared
// memory and hands back one decoded frame per sample, with the sample's id. Started by the
// import's grid controller as
//   BridgeWorker -ss:<section size> -pi:<import pid> -cn:<channel> -cp:<common prefix>
// and ends when the import ends.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "avlog/avlog.h"
#include "qvipc/process.h"
#include "qvipc/queue.h"
#include "qvipc/shared_section.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_video_decoders.h"
#include "qvstream/graph_manager.h"
#include "vntiqt3/grid_protocol.h"

namespace {

namespace grid = vntiqt3::grid;

// Error codes written into the status section; the import maps them to its own codes.
constexpr int32_t kErrorChannel = 1;    // a queue closed or a message out of turn
constexpr int32_t kErrorParameter = 4;  // the parameter block or a job record is malformed
constexpr int32_t kErrorDecode = 1016;  // the decoder failed or gave too few frames
constexpr int32_t kErrorSize = 1000;    // a frame does not fit the result section

// Thrown on either thread and ended in main, which prints `text` to stderr and, once the worker is
// built, writes `code` into the status section. It does not derive from std::exception, so it
// needs a catch clause of its own.
struct Failure {
  int32_t code;
  std::string text;
};

// Jobs received on the job channel, waiting for the decoder.
class JobQueue {
 public:
  // The queue has no upper bound, so a push does not wait for the decoder and the job can be
  // acknowledged right after it.
  void Push(grid::ParsedJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
  // Ending does not discard queued jobs. The failed flag sticks: a later End(false) cannot clear
  // it.
  void End(bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    failed_ = failed_ || failed;
    changed_.notify_all();
  }
  // The next job; nothing once the channel has ended and every job was taken.
  std::optional<grid::ParsedJob> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || !jobs_.empty(); });
    // Emptiness is tested, not ended_, so jobs queued before the end still come out: with two jobs
    // waiting when End runs, two calls return them and the third returns nothing.
    if (jobs_.empty()) return std::nullopt;
    grid::ParsedJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  // Waits for the first job or the end without taking it.
  bool WaitFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || !jobs_.empty(); });
    return !jobs_.empty();
  }
  // The pointer refers into the deque. Later pushes at the back leave it valid, but popping that
  // job does not, so use it before anything starts to call Pop.
  const grid::ParsedJob* Front() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.empty() ? nullptr : &jobs_.front();
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<grid::ParsedJob> jobs_;
  bool ended_ = false, failed_ = false;
};

// The decoder's upstream: the samples of the received jobs, with the gamma the import asked.
class JobSource : public qvqt2::QtCompressedVideoBranch {
 public:
  // Keeps a reference to the queue, which must outlive the source; the Worker owns it. `info`
  // comes from the first job and is given out for the whole run.
  JobSource(JobQueue& jobs, qvqt2::QtVmuInfoPtr info, double gamma)
      : jobs_(jobs), info_(std::move(info)), gamma_(gamma) {}
  bool IsDecodedStream() override { return false; }
  int32_t GetStreamKind() override { return 1; }
  int32_t GetStreamIndex() override { return 0; }
  bool GetMixFlag() override { return false; }
  bool GetStreamInfo(qvqt2::QtStreamInfo&) override { return false; }
  qvqt2::QtVmuInfoPtr GetVmuInfo() override { return info_; }
  std::pair<int32_t, int32_t> GetAspectRatio() override { return {0, 0}; }
  int32_t GetFieldCode() override { return 0; }
  double GetGamma() override { return gamma_; }
  void SetDemuxer(const qvqt2::QtDemuxerPtr&) override {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // Blocks until a job arrives or the channel ends; a null unit tells the decoder that the stream
  // is over. The job is noted in taken_ before its unit is handed out, so a frame can't appear
  // before its job is on record.
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    std::optional<grid::ParsedJob> job = jobs_.Pop();
    if (!job) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_.push_back(*job);
    }
    unit = job->unit;
  }
  // The jobs in the order the decoder took them.
  std::optional<grid::ParsedJob> TakeOldest() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_.empty()) return std::nullopt;
    grid::ParsedJob job = taken_.front();
    taken_.pop_front();
    return job;
  }

 private:
  JobQueue& jobs_;
  qvqt2::QtVmuInfoPtr info_;
  double gamma_;
  // Guards taken_, which NextUnit fills and Decode's loop empties, so the two may run on different
  // threads.
  std::mutex mutex_;
  std::deque<grid::ParsedJob> taken_;
};

// Fills the record that precedes the picture in the result section. Each has flag is set when the
// frame's info supplies that property; otherwise its values stay as RawStruct initializes them.
grid::RawStruct Describe(const qvvideo::VideoUnit& frame) {
  grid::RawStruct r;
  qvvideo::VideoInfoPtr info;
  frame.GetInfo(info);
  if (info) {
    boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
    boost::intrusive_ptr<qvvideo::HasFrameRate> rate;
    boost::intrusive_ptr<qvvideo::HasFrameSize> size;
    boost::intrusive_ptr<qvvideo::HasAspectRatio> aspect;
    info->QueryFrameMode(mode);
    info->QueryFrameRate(rate);
    info->QueryFrameSize(size);
    info->QueryAspectRatio(aspect);
    if (mode) r.hasMode = 1, r.mode = mode->GetFrameMode();
    if (rate) {
      r.hasRate = 1;
      r.rateNum = rate->GetFrameRate().numerator();
      r.rateDen = rate->GetFrameRate().denominator();
    }
    if (size) {
      r.hasSize = 1;
      r.width = size->GetFrameSize().width;
      r.height = size->GetFrameSize().height;
    }
    // This info type carries an aspect record whose width and height are its own and need not
    // equal the frame size. For other types the record is put together from the frame size and the
    // aspect ratio, so both must be present.
    if (auto* fixed = dynamic_cast<qvqt2::detail::VideoInfo_1*>(info.get())) {
      const qvvideo::FrameAndAspect& a = fixed->GetAspectRecord();
      r.hasAspect = 1;
      r.aspect[0] = a.width, r.aspect[1] = a.height;
      r.aspect[2] = a.aspect_numerator, r.aspect[3] = a.aspect_denominator;
    } else if (aspect && size) {
      r.hasAspect = 1;
      r.aspect[0] = r.width, r.aspect[1] = r.height;
      r.aspect[2] = aspect->GetAspectRatio().numerator();
      r.aspect[3] = aspect->GetAspectRatio().denominator();
    }
  }
  // The offset is taken off the count and reported as 0: a count of 488 with an offset of 8
  // becomes 480 lines. SendResult sizes the copied picture by this number.
  r.lineCount = frame.GetLineCount() - frame.GetLineOffset();
  r.lineOffset = 0;
  r.stride = frame.GetStride();
  std::memcpy(r.colour, frame.GetRegion().values, 16);
  return r;
}

class Worker {
 public:
  // Opens the sections and queues by name; the parameter block lies under the common prefix, the
  // rest under the channel. A throw here leaves no Worker, so main can't report it through the
  // status section.
  Worker(uint32_t size, const std::string& channel, const std::string& prefix) : size_(size) {
    using qvipc::SharedSection;
    parameters_ =
        SharedSection::OpenInstance(prefix + grid::kParameterSection, SharedSection::READ);
    jobSection_ = SharedSection::OpenInstance(channel + grid::kJobSection, SharedSection::READ);
    resultSection_ = SharedSection::OpenInstance(channel + grid::kResultSection,
                                                 SharedSection::READ | SharedSection::WRITE);
    status_ = SharedSection::OpenInstance(channel + grid::kStatusSection,
                                          SharedSection::READ | SharedSection::WRITE);
    if (jobSection_->GetSize() != size || resultSection_->GetSize() != size ||
        status_->GetSize() != grid::kStatusSize)
      throw Failure{kErrorParameter, "the shared sections do not have the announced size"};
    jobIn_ = std::make_unique<qvipc::Queue<int64_t>>(channel + grid::kJobSend, 1);
    jobAck_ = std::make_unique<qvipc::Queue<int64_t>>(channel + grid::kJobReceive, 1);
    resultAck_ = std::make_unique<qvipc::Queue<int64_t>>(channel + grid::kResultSend, 1);
    resultOut_ = std::make_unique<qvipc::Queue<int64_t>>(channel + grid::kResultReceive, 1);
  }

  void WriteStatus(uint8_t status, int32_t code) {
    // Byte 0 holds the status and bytes 1 to 4 the code. The code is not aligned there, hence the
    // memcpy.
    uint8_t* p = status_->GetPt();
    std::memcpy(p + 1, &code, 4);
    p[0] = status;
  }

  // Closes the queues so that the job thread returns.
  void Abort() {
    jobIn_->Deactivate();
    jobAck_->Deactivate();
  }

  void Run() {
    // Read before the receiver starts, so a malformed block throws with no thread to stop.
    const auto params = grid::ReadParameters(parameters_->GetPt(), parameters_->GetSize());
    if (!params) throw Failure{kErrorParameter, "the parameter block is malformed"};
    std::thread receiver([this] { ReceiveJobs(); });
    struct Join {
      std::thread& t;
      Worker& w;
      ~Join() {
        // When Run leaves by an exception, the receiver may still be blocked on a job queue and
        // the join would hang; closing the queues makes its call fail, and it returns. Being
        // declared after the thread, this guard runs before the thread's destructor, which would
        // terminate the process if it were still joinable.
        if (!w.jobs_.Ended()) w.Abort();
        t.join();
      }
    } join{receiver, *this};

    if (Pop(*resultAck_) != grid::kMsgReady) throw Failure{kErrorChannel, "no ready message"};
    // With no job at all decoding is skipped and Run goes straight to the end message.
    if (jobs_.WaitFirst()) Decode(*params);
    // A receiver failure doesn't interrupt the decoder: the jobs that arrived before it are still
    // decoded and sent, then the failure is raised here in place of the end message.
    if (jobs_.Failed()) throw Failure{failure_.code, failure_.text};
    Push(*resultOut_, grid::kMsgEnd);
    if (Pop(*resultAck_) != grid::kMsgAck)
      throw Failure{kErrorChannel, "the end was not acknowledged"};
  }

 private:
  // Runs on the receiver thread. All jobs pass through the one job section, so each is parsed and
  // queued before its acknowledgement goes out. The closing message gets no acknowledgement.
  void ReceiveJobs() {
    try {
      for (;;) {
        const int64_t code = Pop(*jobIn_);
        if (code == grid::kMsgNoMoreJobs) break;
        if (code != grid::kMsgData) throw Failure{kErrorChannel, "unexpected job message"};
        auto job = grid::ReadJob(jobSection_->GetPt(), jobSection_->GetSize());
        if (!job) throw Failure{kErrorParameter, "a job record is malformed"};
        jobs_.Push(std::move(*job));
        Push(*jobAck_, grid::kMsgAck);
      }
      jobs_.End(false);
    } catch (const Failure& f) {
      // Stored before End(true): Run reads failure_ after Failed() returns true, and the queue's
      // mutex orders the two, so the field needs no lock.
      failure_ = f;
      jobs_.End(true);
    }
  }

  void Decode(const grid::DecodeParameters& p) {
    const grid::ParsedJob* first = jobs_.Front();
    if (!first) return;
    boost::intrusive_ptr<JobSource> source(new JobSource(jobs_, first->info, p.gamma));
    qvqt2::QtVideoDecoderPtr decoder;
    // Kind 0 selects the synchronous decoder, any other value the asynchronous one.
    if (p.decoderKind == 0)
      decoder = qvqt2::QtVideoDecoderSync::CreateInstance(p.width, p.height, p.pixelFormat);
    else
      decoder = qvqt2::QtVideoDecoderAsync::CreateInstance(p.width, p.height, p.pixelFormat);
    auto graph = qvstream::GraphManager::CreateInstance();
    graph->Register(source);
    graph->Register(decoder);
    decoder->SetSource(source);
    // Inactivates the graph on every way out, while the source and decoder are still held.
    // Exceptions are swallowed because one leaving a destructor would end the process.
    struct Stop {
      qvstream::GraphManagerPtr& g;
      ~Stop() {
        try {
          g->Inactivate();
        } catch (...) {
        }
      }
    } stop{graph};
    try {
      graph->Activate();
      for (;;) {
        auto frame = decoder->PullAs<qvvideo::VideoUnit>();
        if (!frame) break;
        std::optional<grid::ParsedJob> job = source->TakeOldest();
        if (!job) throw Failure{kErrorDecode, "the decoder gave more frames than samples"};
        SendResult(*frame, *job);
      }
    } catch (const qvqt2::QTRunTimeException& e) {
      // A QuickTime error keeps its own number in the status section; other standard exceptions
      // become kErrorDecode.
      throw Failure{e.GetNumber(), e.what()};
    } catch (const Failure&) {
      throw;
    } catch (const std::exception& e) {
      throw Failure{kErrorDecode, e.what()};
    }
    // A job left over here was taken without yielding a frame: after five samples and four frames,
    // the fifth is still in the list.
    if (source->TakeOldest())
      throw Failure{kErrorDecode, "the decoder gave fewer frames than samples"};
  }

  void SendResult(const qvvideo::VideoUnit& frame, const grid::ParsedJob& job) {
    grid::RawStruct r = Describe(frame);
    const auto& unit = *job.unit;
    // The times come from the compressed sample, not from the decoded frame: display time 1001 and
    // duration 1001 at scale 30000 give 1001 to 2002.
    r.stampStart = unit.GetDisplayTime();
    r.stampEnd = unit.GetDisplayTime() + unit.GetDisplayDuration();
    r.stampScale = unit.GetTimeScale();
    const uint64_t picture = uint64_t(r.lineCount > 0 ? r.lineCount : 0) * uint64_t(r.stride);
    const uint64_t length = grid::kRawStruct + picture;
    // The stride is tested by itself because a negative one, converted to unsigned, could wrap the
    // product to a small length. Passing the size test also means the length fits the 32 bits it
    // is stored in.
    if (r.stride <= 0 || length + grid::kRecordHead > size_)
      throw Failure{kErrorSize, "a frame does not fit the result section"};
    uint8_t* out = resultSection_->GetPt();
    grid::Store(out, job.id);
    // The length covers the raw struct and the picture but not the record head. A stride of 3840
    // and 1080 lines give 4147200 picture bytes plus kRawStruct.
    grid::Store(out + 8, uint32_t(length));
    grid::WriteRawStruct(r, out + grid::kRecordHead);
    if (picture) std::memcpy(out + grid::kRecordHead + grid::kRawStruct, frame.GetData(), picture);
    // The record must be complete before this message announces it, and the next frame overwrites
    // the same section, so the acknowledgement is awaited before returning.
    Push(*resultOut_, grid::kMsgData);
    if (Pop(*resultAck_) != grid::kMsgAck)
      throw Failure{kErrorChannel, "a result was not acknowledged"};
  }

  static int64_t Pop(qvipc::Queue<int64_t>& q) {
    int64_t code = 0;
    if (!q.Pop(code)) throw Failure{kErrorChannel, "the import closed the channel"};
    return code;
  }
  static void Push(qvipc::Queue<int64_t>& q, int64_t code) {
    if (!q.Push(code)) throw Failure{kErrorChannel, "the import closed the channel"};
  }

  const uint32_t size_;
  boost::shared_ptr<qvipc::SharedSection> parameters_, jobSection_, resultSection_, status_;
  std::unique_ptr<qvipc::Queue<int64_t>> jobIn_, jobAck_, resultAck_, resultOut_;
  JobQueue jobs_;
  Failure failure_{0, ""};
};

// Matches by prefix: "-ss:4096" with key "-ss:" gives "4096", and a bare "-ss:" matches with an
// empty value. Without a match `value` is left alone; a repeated argument overwrites the earlier
// one.
bool Argument(const char* arg, const char* key, std::string& value) {
  const size_t n = std::strlen(key);
  if (std::strncmp(arg, key, n) != 0) return false;
  value = arg + n;
  return true;
}

}  // namespace

// Exit codes: 0 when all results were delivered, 1 for a failure, 2 for bad arguments, 3 when the
// import has gone.
int main(int argc, char** argv) {
  // The decoders' libraries log through the one owner; a worker has no log of its own.
  avlog::Take();
  std::string ss, pi, cn, cp;
  for (int i = 1; i < argc; ++i) {
    if (!Argument(argv[i], "-ss:", ss) && !Argument(argv[i], "-pi:", pi) &&
        !Argument(argv[i], "-cn:", cn) && !Argument(argv[i], "-cp:", cp)) {
      std::fprintf(stderr, "BridgeWorker: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  char* end = nullptr;
  const long size = ss.empty() ? 0 : std::strtol(ss.c_str(), &end, 10);
  const long parent = pi.empty() ? 0 : std::strtol(pi.c_str(), nullptr, 10);
  // The size must exceed the record head and sample header together, and text after the number is
  // refused: "4096k" stops at the k. An empty size counts as 0 and fails the first test. The
  // channel name must begin with the common prefix.
  if (size <= long(grid::kRecordHead + grid::kSampleHeader) || (end && *end) || parent <= 0 ||
      cn.empty() || cp.empty() || cn.compare(0, cp.size(), cp) != 0) {
    std::fprintf(stderr,
                 "usage: BridgeWorker -ss:<section size> -pi:<import process id> "
                 "-cn:<channel name> -cp:<common prefix>\n");
    return 2;
  }
  // Nobody is left to read the results once the import is gone.
  qvipc::ProcessWatch parentWatch(pid_t(parent), [] { _exit(3); });
  // Declared outside both try blocks so that the handlers of the second can still write the
  // status.
  std::unique_ptr<Worker> worker;
  try {
    worker = std::make_unique<Worker>(uint32_t(size), cn, cp);
  } catch (const Failure& f) {
    std::fprintf(stderr, "BridgeWorker: %s\n", f.text.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BridgeWorker: %s\n", e.what());
    return 1;
  }
  try {
    worker->Run();
    // Reached after the import has acknowledged the end message and the receiver thread has been
    // joined.
    worker->WriteStatus(grid::kStatusDone, 0);
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "BridgeWorker: %s\n", f.text.c_str());
    worker->WriteStatus(grid::kStatusFailed, f.code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BridgeWorker: %s\n", e.what());
    worker->WriteStatus(grid::kStatusFailed, kErrorChannel);
  }
  return 1;
}
