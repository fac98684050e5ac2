// The out-of-process encoder worker. Arguments: the controller's process id and its module
// identifier. It serves the channel named after its own process until QUIT or until the
// controller ends, and encodes each segment with the same graph an in-process slot builds:
//   units -> [MPEG decoder, lead-in frames dropped | DV or Yx frames decoded as read]
//   -> [filters] -> MPEG-2 encoder -> parser -> end-code remover
// so its output is byte for byte that of the in-process grid.
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "avlog/avlog.h"
#include "platform/module_loader.h"
#include "qvgridenc/decompressors.h"
#include "qvgridenc/graph_builder.h"
#include "qvgridenc/outproc.h"
#include "qvipc/outproc_worker.h"
#include "qvipc/shared_pictures.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvmpeg/mpeg_video_encoder.h"

namespace {

using namespace qvgridenc::detail;

// A picture read where it lies, in its source unit section or in the controller's own picture
// section: no copy, and no fresh memory to fault in. Holding the slot's section keeps the
// controller from reusing the slot, and the picture with it, until the encoder is done.
class Picture : public qvvideo::VideoUnit {
 public:
  Picture(const SourceUnitView& v, boost::shared_ptr<qvipc::SharedSection> section,
          qvvideo::VideoInfoPtr info)
      : section_(std::move(section)),
        bytes_(const_cast<uint8_t*>(v.payload)),
        lines_(int32_t(v.uncompressed.line_count)),
        offset_(int32_t(v.uncompressed.line_offset)),
        stride_(int32_t(v.uncompressed.stride)),
        info_(std::move(info)) {
    std::memcpy(&region_, v.uncompressed.region, sizeof region_);
  }
  // The lines are only read: the encoder converts them into its own picture.
  Picture(const SharedPictureUnitHeader& h, std::shared_ptr<const uint8_t> mapping,
          boost::shared_ptr<qvipc::SharedSection> section, qvvideo::VideoInfoPtr info)
      : section_(std::move(section)),
        mapping_(std::move(mapping)),
        bytes_(const_cast<uint8_t*>(mapping_.get()) + h.offset),
        lines_(int32_t(h.line_count)),
        offset_(int32_t(h.line_offset)),
        stride_(int32_t(h.stride)),
        info_(std::move(info)) {
    std::memcpy(&region_, h.region, sizeof region_);
  }
  int32_t GetLineCount() const override { return lines_; }
  int32_t GetLineOffset() const override { return offset_; }
  uint8_t* GetData() const override { return bytes_ + size_t(offset_) * size_t(stride_); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return region_; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  boost::shared_ptr<qvipc::SharedSection> section_;
  std::shared_ptr<const uint8_t> mapping_;
  uint8_t* bytes_;
  int32_t lines_, offset_, stride_;
  qvvideo::Region region_;
  qvvideo::VideoInfoPtr info_;
};

class Bytes : public qvstream::ContinuousBufferUnit {
 public:
  Bytes(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return uint32_t(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// The size and rate a Yx frame's record names; the rate only when it gives one.
class YxFrameInfo : public qvvideo::HasFrameSize, public qvvideo::HasFrameRate {
 public:
  YxFrameInfo(qvvideo::FrameSize size, qvvideo::Rational rate) : size_(size), rate_(rate) {}
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& f) override {
    f = rate_.numerator() > 0 ? this : nullptr;
  }
  qvvideo::FrameSize GetFrameSize() const override { return size_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }

 private:
  qvvideo::FrameSize size_;
  qvvideo::Rational rate_;
};

bool FrameSizeFits(int32_t width, int32_t height) {
  return width > 0 && height > 0 && width <= 8192 && height <= 8192;
}

// One segment at a time. Its encode runs on a thread of its own from the first unit on, taking
// each unit as the controller hands it over and leaving each coded unit for the controller to
// fetch, so the handing over and the fetching overlap the encoding.
class Segment : public OutprocSegmentHandler {
 public:
  explicit Segment(pid_t controller) : pictures_(controller) {}
  ~Segment() override { Reset(); }
  void OnStartSegment() override { Reset(); }
  void OnEncodeParam(const GridParamRecord& param) override {
    const auto* mpeg = std::get_if<MpegParamRecord>(&param);
    if (!mpeg) throw std::runtime_error("only MPEG-2 video is encoded here");
    param_ = MakeOutprocMpegParam(*mpeg);
  }
  void OnSourceInfo(const SourceVideoInfoRecord& info) override {
    info_record_ = info;
    info_ = MakeOutprocSourceVideoInfo(info);
  }
  void OnExtraData(const std::vector<uint8_t>& bytes) override {
    extra_ = ExtraEncodeData::Deserialize(bytes.data(), bytes.size());
    skip_ = SkipFramesFromExtraData(extra_);
  }
  void OnDllLocation(const std::array<std::string, kDllLocationCount>& paths) override {
    paths_ = paths;
    KeepLoaded(paths[qvgridenc::DllLocation::kMpegCodec]);
  }
  void OnSourceType(SourceUnitKind type) override {
    if (type != kUncompressedUnit && type != kDvUnit && type != kYxUnit && type != kBufferUnit)
      throw std::runtime_error("unknown source type");
    type_ = type;
    // Each segment binds its codec module afresh, from the locations it was given.
    if (type == kDvUnit) {
      KeepLoaded(paths_[qvgridenc::DllLocation::kDvCodec]);
      dv_.reset(new DvDecompressor(paths_[qvgridenc::DllLocation::kDvCodec]));
    }
    if (type == kYxUnit) {
      KeepLoaded(paths_[qvgridenc::DllLocation::kYxCodec]);
      yx_.reset(new YxDecompressor(paths_[qvgridenc::DllLocation::kYxCodec]));
    }
  }
  // The encode starts at once and takes its units from the ring itself as it needs them, so
  // that handing a picture over costs neither side a system call while the other is busy.
  void OnIntake(const std::shared_ptr<OutprocIntake>& intake) override {
    intake_ = intake;
    StartEncode();
  }
  void OnSourceUnit(const SourceUnitView& unit,
                    const boost::shared_ptr<qvipc::SharedSection>& section) override {
    const bool shared = unit.head.kind == kSharedPictureUnit && type_ == kUncompressedUnit;
    if (unit.head.kind != type_ && !shared)
      throw std::runtime_error("a source unit of another kind");
    if (shared) {
      const SharedPictureUnitHeader& h = unit.shared;
      if (!info_record_.has_frame_size || int64_t(h.stride) != 2 * int64_t(info_record_.width) ||
          int64_t(h.line_count) - h.line_offset < info_record_.height)
        throw std::runtime_error("a picture of another size than the source's");
      Feed(new Picture(h, pictures_.Map(h.serial, h.section_size), section, info_));
    } else if (type_ == kUncompressedUnit) {
      if (!info_record_.has_frame_size ||
          int64_t(unit.uncompressed.stride) != 2 * int64_t(info_record_.width) ||
          int64_t(unit.uncompressed.line_count) - unit.uncompressed.line_offset <
              info_record_.height)
        throw std::runtime_error("a picture of another size than the source's");
      Feed(new Picture(unit, section, info_));
    } else if (type_ == kDvUnit) {
      if (!FrameSizeFits(unit.dv.width, unit.dv.height) || !info_record_.has_frame_size ||
          unit.dv.width != info_record_.width || unit.dv.height != info_record_.height)
        throw std::runtime_error("a DV frame of another size than the source's");
      if (!info_record_.has_frame_rate) throw std::runtime_error("the DV source has no frame rate");
      const qvstream::ContinuousBufferUnitPtr bytes(
          new Bytes(unit.payload, unit.head.payload_size));
      Feed(new DvCompressedVideoUnit(
          bytes, {unit.dv.width, unit.dv.height},
          qvvideo::Rational(info_record_.frame_rate_num, info_record_.frame_rate_den), dv_));
    } else if (type_ == kYxUnit) {
      if (!FrameSizeFits(unit.yx.width, unit.yx.height) || !info_record_.has_frame_size ||
          unit.yx.width != info_record_.width || unit.yx.height != info_record_.height)
        throw std::runtime_error("a Yx frame of another size than the source's");
      const bool rate = unit.yx.frame_rate_num > 0 && unit.yx.frame_rate_den > 0;
      const qvvideo::VideoInfoPtr info(
          new YxFrameInfo({unit.yx.width, unit.yx.height},
                          rate ? qvvideo::Rational(unit.yx.frame_rate_num, unit.yx.frame_rate_den)
                               : qvvideo::Rational(0, 1)));
      const qvstream::ContinuousBufferUnitPtr bytes(
          new Bytes(unit.payload, unit.head.payload_size));
      Feed(new YxCompressedVideoUnit(bytes, info, yx_));
    } else {
      const bool end_code = unit.head.payload_size == 4 && unit.payload[0] == 0 &&
                            unit.payload[1] == 0 && unit.payload[2] == 1 && unit.payload[3] == 0xB7;
      if (end_code) ++end_codes_;
      Feed(new Bytes(unit.payload, unit.head.payload_size));
    }
  }
  void OnEndUnit() override {
    StartEncode();
    feed_->Close();
  }
  bool WaitsForUnits() const override {
    std::lock_guard lock(mutex_);
    return !feed_ || done_ || feed_->Drained();
  }
  bool NextResult(std::vector<uint8_t>& bytes) override {
    std::unique_lock lock(mutex_);
    coded_.wait(lock, [&] { return !results_.empty() || done_; });
    if (results_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    bytes = std::move(results_.front());
    results_.pop_front();
    return true;
  }
  bool TakeResult(std::vector<uint8_t>& bytes) override {
    std::lock_guard lock(mutex_);
    if (results_.empty()) return false;
    bytes = std::move(results_.front());
    results_.pop_front();
    return true;
  }
  void OnEndSegment() override { Reset(); }

 private:
  void Feed(qvstream::MediaUnitPtr unit) {
    // Units from the intake arrive on the encode's own thread, which is running.
    if (!intake_) StartEncode();
    feed_->Push(std::move(unit));
  }

  void StartEncode() {
    if (encoder_.joinable()) return;
    if (!param_ || !info_ || type_ == 0) throw std::runtime_error("the segment is not described");
    feed_ = std::make_shared<WorkerFeed>();
    if (intake_) {
      // The intake lives as long as the encode: Reset ends the encode before it lets go.
      OutprocIntake* intake = intake_.get();
      feed_->SetIntake({[intake] { return intake->Pull(); }, [intake] { return intake->Pending(); },
                        [intake](const std::function<bool()>& done) {
                          intake->Wait(std::chrono::milliseconds(50), done);
                        },
                        [intake] { intake->Wake(); }});
    }
    encoder_ = std::thread([this, feed = feed_, pictures = type_ != kBufferUnit, info = info_,
                            skip = skip_, extra = extra_,
                            from = qvvideo::FrameSize{info_record_.width, info_record_.height},
                            param = param_, codec = paths_[qvgridenc::DllLocation::kMpegCodec]] {
      std::exception_ptr error;
      try {
        EncodeWorkerStream(feed, pictures, info, skip, extra, from, param, codec,
                           [this](const uint8_t* p, size_t n) {
                             std::vector<uint8_t> bytes(p, p + n);
                             {
                               std::lock_guard lock(mutex_);
                               results_.push_back(std::move(bytes));
                             }
                             coded_.notify_all();
                           });
      } catch (const std::exception& e) {
        // The controller only learns that the step failed; the reason goes to the log
        // stream, unless the segment was given up anyway.
        if (!feed->GivenUp()) std::fprintf(stderr, "outproc: the segment failed: %s\n", e.what());
        error = std::current_exception();
      } catch (...) {
        error = std::current_exception();
      }
      // The pictures not coded go, and with them their ring slots.
      feed->GiveUp();
      {
        std::lock_guard lock(mutex_);
        error_ = error;
        done_ = true;
      }
      coded_.notify_all();
    });
  }

  // Ends the segment's encode, given up where it has not run to its end, and forgets the
  // segment.
  void Reset() {
    if (feed_) feed_->GiveUp();
    if (encoder_.joinable()) encoder_.join();
    feed_.reset();
    intake_.reset();
    param_.reset();
    info_record_ = SourceVideoInfoRecord();
    info_.reset();
    extra_ = ExtraEncodeData();
    skip_ = 0;
    paths_ = {};
    type_ = 0;
    dv_.reset();
    yx_.reset();
    end_codes_ = 0;
    results_.clear();
    error_ = nullptr;
    done_ = false;
  }

  // A codec module stays loaded from its first segment to the worker's end, as in the
  // controller's process: loading it again for every segment, with the libraries it needs,
  // cost more than the segment's hand-over. A module that does not load is left to the
  // segment's own load to report.
  void KeepLoaded(const std::string& path) {
    if (path.empty() || loaded_.count(path)) return;
    std::string error;
    if (auto module = platform::LoadedModule::Load(path, &error))
      loaded_.emplace(path, std::move(module));
  }

  std::map<std::string, std::unique_ptr<platform::LoadedModule>> loaded_;
  // Kept from segment to segment, as the controller's pictures are.
  qvipc::SharedPictureMaps pictures_;
  qvmpeg::MpegVideoEncoderParamPtr param_;
  SourceVideoInfoRecord info_record_;
  qvvideo::VideoInfoPtr info_;
  ExtraEncodeData extra_;
  int32_t skip_ = 0;
  std::array<std::string, kDllLocationCount> paths_;
  uint32_t type_ = 0;
  DvDecompressorPtr dv_;
  YxDecompressorPtr yx_;
  int32_t end_codes_ = 0;
  std::shared_ptr<OutprocIntake> intake_;
  std::shared_ptr<WorkerFeed> feed_;
  std::thread encoder_;
  mutable std::mutex mutex_;
  std::condition_variable coded_;
  // Under mutex_ while the encode runs.
  std::deque<std::vector<uint8_t>> results_;
  std::exception_ptr error_;
  bool done_ = false;
};

bool ParseNumber(const char* text, uint64_t limit, uint64_t& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-' || v > limit) return false;
  value = v;
  return true;
}

// Serves the channel named after this process for `controller`. `codec` is the MPEG codec,
// already loaded where the pre-loaded worker forked this one; otherwise it loads here, while the
// controller hands over the first segment instead of when that segment names it: most of a
// worker's start. A module that does not load is left to the segment's own load to report.
int ServeController(pid_t controller, uint32_t module, const std::string& folder,
                    std::unique_ptr<platform::LoadedModule> codec) {
  const std::string channel = OutprocChannelName(getpid());
  if (channel.empty()) {
    std::fprintf(stderr, "outproc: cannot tell its own process\n");
    return 1;
  }
  std::thread preload;
  if (!codec)
    preload = std::thread([&] {
      std::string error;
      codec = platform::LoadedModule::Load(folder + "/xqempeg3.dll", &error);
    });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{preload};
  try {
    Segment segment{controller};
    OutprocWorker worker(channel, controller, module, folder, segment);
    // A segment still encoding (its controller ended) takes its units through the worker:
    // it ends before the worker goes, however the worker's run ends.
    struct EndsFirst {
      Segment& segment;
      ~EndsFirst() { segment.OnEndSegment(); }
    } ends_first{segment};
    return worker.Run() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "outproc: %s\n", e.what());
    return 1;
  }
}

// The pre-loaded worker: loads the codec with its libraries, then forks a worker for each
// request on the socket at descriptor 3 and answers with its id and a pidfd of it. It starts no
// thread, so that each child starts whole. Only its controller may ask: the socket must be a
// pair made by that process of this user. Ends when the controller closes its end or ends.
// Returns in each child, with the codec loaded, to serve as a worker, with `role` (its
// argument that made it the launcher) blanked so that it is told apart; exits in the launcher.
int Launch(pid_t controller, uint32_t module, const std::string& folder, char* role) {
  constexpr int kSocket = 3;
  ucred peer{};
  socklen_t size = sizeof peer;
  struct stat st {};
  if (fstat(kSocket, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(kSocket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != controller ||
      peer.uid != getuid() || getppid() != controller) {
    std::fprintf(stderr, "outproc: the launcher's socket is not its controller's\n");
    return 1;
  }
  std::string error;
  std::unique_ptr<platform::LoadedModule> codec =
      platform::LoadedModule::Load(folder + "/xqempeg3.dll", &error);
  // Each worker that ends is reaped at once (whatever its controller did with the signal).
  signal(SIGCHLD, SIG_DFL);
  sigset_t child_ended, before;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, &before);
  const int ended = signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    signalfd_siginfo info;
    while (ended >= 0 && read(ended, &info, sizeof info) > 0) {
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Once a second, whether the controller still runs.
    pollfd p[2] = {{kSocket, POLLIN, 0}, {ended, POLLIN, 0}};
    const int ready = poll(p, ended >= 0 ? 2 : 1, 1000);
    if (getppid() != controller) return 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 1;
    if (!p[0].revents) continue;
    char request = 0;
    const ssize_t n = recv(kSocket, &request, 1, 0);
    if (n <= 0 || request != 'F') return 0;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(kSocket);
      if (ended >= 0) close(ended);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      std::memset(role, 0, std::strlen(role));
      return ServeController(controller, module, folder, std::move(codec));
    }
    struct {
      int32_t pid, error;
    } answer{child > 0 ? child : 0, child > 0 ? 0 : errno};
    const int fd = child > 0 ? int(syscall(SYS_pidfd_open, child, 0)) : -1;
    if (fd < 0 && child > 0) {
      answer = {0, errno};
      kill(child, SIGKILL);
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&answer, sizeof answer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    const ssize_t sent = sendmsg(kSocket, &msg, MSG_NOSIGNAL);
    if (fd >= 0) close(fd);
    if (sent != ssize_t(sizeof answer)) {
      if (child > 0) kill(child, SIGKILL);
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The coders' libraries log through the one owner; a worker has no log of its own.
  avlog::Take();
  // Each segment builds its encoder afresh: its buffers are to come from memory the last one
  // gave back, not from fresh mappings to fault in and trim away again every segment.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  uint64_t controller = 0, module = 0;
  const bool launcher = argc == 4 && std::strcmp(argv[3], "launcher") == 0;
  if ((argc != 3 && !launcher) || !ParseNumber(argv[1], INT32_MAX, controller) || controller == 0 ||
      !ParseNumber(argv[2], UINT32_MAX, module)) {
    std::fprintf(stderr, "usage: outproc <controller process id> <module identifier> [launcher]\n");
    return 2;
  }
  const std::string folder = OwnProgramFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "outproc: cannot tell its own folder\n");
    return 1;
  }
  if (launcher) return Launch(pid_t(controller), uint32_t(module), folder, argv[3]);
  return ServeController(pid_t(controller), uint32_t(module), folder, nullptr);
}
