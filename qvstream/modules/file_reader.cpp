// File reader. Reads go straight into the unit's page-aligned block, always whole sectors from
// a sector-aligned position, so nothing is copied; an unaligned seek only costs the skipped
// head of the next block (the unit's data offset).
#include "qvstream/file_reader.h"

#include <linux/aio_abi.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvstream {

namespace {
const char kSourceFile[] = "qvstream\\modules\\file_reader.cpp";
std::atomic<uint32_t> g_sector_override{0};
std::atomic<uint64_t> g_read_ahead_contexts{0};
std::atomic<uint64_t> g_read_ahead_blocks{0};
std::atomic<uint64_t> g_copy_workers{0};
std::atomic<uint64_t> g_copied_blocks{0};
std::atomic<bool> g_force_copy_ahead{false};
std::atomic<bool> g_reject_copy_ahead{false};
// Whole blocks read one after another before the caller's pace is weighed against the copy's
// (index scans read a few blocks, then seek), and blocks over which it is weighed.
constexpr uint32_t kStartAfter = 16;
constexpr uint32_t kCopyWindow = 8;
// Whole blocks read one after another before copies ahead go on after the caller has moved.
constexpr uint32_t kResumeAfter = 4;
// Blocks taken from the workers before their copies are weighed against plain reads (the
// first ones wait for the queue to fill, and for fresh blocks), and blocks over which they are.
constexpr uint32_t kJudgeAfter = 16;
constexpr uint32_t kJudgeWindow = 16;
// Plain blocks after a judge's "no" before the workers are tried again, the wait doubling after
// each "no" up to the last: a few milliseconds of timing decide it, and a long read outlives
// the load the machine had then.
constexpr uint32_t kFirstRetry = 32;
constexpr uint32_t kLastRetry = 1024;

// Files in memory are read by a copy inside the read call; queueing reads there only adds a
// round trip through the kernel's AIO workers.
bool InMemory(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Drained AIO contexts, kept for the next reader: tearing one down waits for the kernel's
// grace period (tens of milliseconds each), which a job paid once for every file it opened, on
// the thread that ends the job. The kernel frees those left when the process ends.
class ContextPool {
 public:
  static ContextPool& Get() {
    static ContextPool* pool = new ContextPool;  // outlives every reader, even static ones
    return *pool;
  }
  bool Take(int depth, aio_context_t& ctx) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        ctx = idle_.back();
        idle_.pop_back();
        return true;
      }
    }
    ctx = 0;
    return syscall(SYS_io_setup, depth, &ctx) == 0;
  }
  // Only a context with nothing queued and every event collected comes back.
  void Give(aio_context_t ctx) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kKept) {
      idle_.push_back(ctx);
      return;
    }
    syscall(SYS_io_destroy, ctx);
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mutex_;
  std::vector<aio_context_t> idle_;
};

// A block on its way ahead of the caller: the unit read into, where from, and how it went.
struct BlockAhead {
  boost::intrusive_ptr<detail::StreamUnit> unit;
  uint64_t offset = 0;
  uint32_t length = 0;
  int64_t result = 0;  // bytes read or -errno
  bool done = false;
};

std::string Dec(uint64_t v) {
  return platform::Format("%llu", static_cast<unsigned long long>(v));
}
std::string Dec(int64_t v) {
  return platform::Format("%lld", static_cast<long long>(v));
}
}  // namespace

void FileReader::SetSectorSizeForTesting(uint32_t bytes) {
  g_sector_override = bytes;
}

void FileReader::ForceCopyAheadForTesting(bool on) {
  g_force_copy_ahead = on;
}

void FileReader::RejectCopyAheadForTesting(bool on) {
  g_reject_copy_ahead = on;
}

FileReader::ReadAheadCounts FileReader::ReadAheadCountsForTesting() {
  return {g_read_ahead_contexts.load(), g_read_ahead_blocks.load(), g_copy_workers.load(),
          g_copied_blocks.load()};
}

// Direct reads do not get the kernel's read-ahead, so the reader keeps a few of the following
// blocks queued itself (Linux native AIO): the disk streams while the consumer cuts and parses.
struct FileReaderImpl::ReadAhead {
  static constexpr int kDepth = 4;
  struct Slot : BlockAhead {
    iocb cb{};
  };
  aio_context_t ctx = 0;
  bool usable = false;
  Slot slots[kDepth];
  std::deque<int> queued;  // slots in file order
  std::vector<int> idle{3, 2, 1, 0};

  ReadAhead() {
    usable = ContextPool::Get().Take(kDepth, ctx);
    ++g_read_ahead_contexts;
  }
  ~ReadAhead() {
    Drain();
    if (usable) ContextPool::Get().Give(ctx);  // an abandoned context is never reused
  }

  bool Submit(int fd, boost::intrusive_ptr<detail::StreamUnit> unit, uint64_t offset,
              uint32_t length) {
    if (!usable || idle.empty()) return false;
    int i = idle.back();
    Slot& s = slots[i];
    s.cb = iocb{};
    s.cb.aio_data = static_cast<uint64_t>(i);
    s.cb.aio_lio_opcode = IOCB_CMD_PREAD;
    s.cb.aio_fildes = static_cast<uint32_t>(fd);
    s.cb.aio_buf = reinterpret_cast<uint64_t>(unit->GetBlock());
    s.cb.aio_nbytes = length;
    s.cb.aio_offset = static_cast<int64_t>(offset);
    iocb* list[1] = {&s.cb};
    if (syscall(SYS_io_submit, ctx, 1, list) != 1) return false;
    idle.pop_back();
    s.unit = std::move(unit);
    s.offset = offset;
    s.length = length;
    s.done = false;
    queued.push_back(i);
    return true;
  }

  // Waits until slot i has completed (others may complete on the way).
  void Wait(int i) {
    while (!slots[i].done) {
      io_event events[kDepth];
      long n = syscall(SYS_io_getevents, ctx, 1, kDepth, events, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        Abandon();
        return;
      }
      for (long k = 0; k < n; ++k) {
        Slot& s = slots[events[k].data];
        s.result = events[k].res;
        s.done = true;
      }
    }
  }

  // The kernel may still write into the queued blocks: they are given up, never freed.
  void Abandon() {
    for (int i : queued) {
      slots[i].unit.detach();
      slots[i].result = -EIO;
      slots[i].done = true;
    }
    usable = false;
  }

  void Release(int i) {
    slots[i].unit.reset();
    idle.push_back(i);
  }

  void Drain() {
    while (!queued.empty()) {
      int i = queued.front();
      queued.pop_front();
      Wait(i);
      if (slots[i].unit) Release(i);
    }
  }
};

// Reading from the page cache is a copy made inside the read call, on the caller's thread;
// it is most of what reading a file in memory costs. Workers make the copies of the following
// blocks while the consumer cuts and parses the one before. Blocks are taken in file order.
// How many are ahead grows from kFirstDepth to kDepth while the caller keeps reading on (a
// scan that seeks again soon wastes few copies), and the queue is topped up only once it has
// run down to half, so that the workers are woken once for several blocks, not for each.
struct FileReaderImpl::CopyAhead {
  static constexpr size_t kFirstDepth = 2;
  static constexpr size_t kDepth = 8;
  struct Slot : BlockAhead {
    bool started = false;
    bool skipped = false;  // not in the page cache: left to a read of the device
    bool dropped = false;  // no longer wanted while being copied: the worker lets it go
  };

  // Throws std::system_error when no thread can be had.
  CopyAhead(platform::UnbufferedFile* file, int workers) : file_(file) {
    try {
      for (int i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { Run(); });
        ++g_copy_workers;
      }
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~CopyAhead() { Stop(); }

  bool WantsMore() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size() <= depth_ / 2;
  }
  bool Full() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size() >= depth_;
  }
  // Where the block after the last one queued starts, or `from` when none is.
  uint64_t NextOffset(uint64_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.empty() ? from : slots_.back()->offset + slots_.back()->length;
  }
  // Queues a block; the workers see it at the next Start.
  void Submit(boost::intrusive_ptr<detail::StreamUnit> unit, uint64_t offset, uint32_t length) {
    auto s = std::make_unique<Slot>();
    s->unit = std::move(unit);
    s->offset = offset;
    s->length = length;
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(std::move(s));
  }
  void Start() {
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = idle_workers_ > 0;
    }
    if (idle) work_.notify_all();
  }
  enum Take { kTaken, kNothing, kDropped };
  // The first block when it is the one at offset with that length in a unit of unit_size
  // bytes, once copied; otherwise everything queued is dropped (the caller has moved, or the
  // data is not in the page cache).
  Take TakeFront(uint64_t offset, uint32_t length, uint32_t unit_size, BlockAhead& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (slots_.empty()) return kNothing;
    Slot& s = *slots_.front();
    if (s.offset != offset || s.length != length || s.unit->GetTotalLength() != unit_size) {
      DropAllLocked();
      return kDropped;
    }
    while (!s.done) {
      reader_waits_ = true;
      copied_.wait(lock);
    }
    reader_waits_ = false;
    if (s.skipped) {
      DropAllLocked();
      return kDropped;
    }
    out = std::move(static_cast<BlockAhead&>(s));
    slots_.pop_front();
    depth_ = std::min(depth_ + 1, kDepth);
    return kTaken;
  }
  void Drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    DropAllLocked();
  }

 private:
  // Blocks being copied stay with their workers until the copy is over; the caller does not
  // wait for them.
  void DropAllLocked() {
    for (auto& s : slots_)
      if (s->started && !s->done) {
        s->dropped = true;
        orphans_.push_back(std::move(s));
      }
    slots_.clear();
    depth_ = kFirstDepth;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();  // copies under way end first
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stop_) return;
      Slot* next = nullptr;
      for (auto& s : slots_)
        if (!s->started) {
          next = s.get();
          break;
        }
      if (!next) {
        ++idle_workers_;
        work_.wait(lock);
        --idle_workers_;
        continue;
      }
      next->started = true;
      uint8_t* block = next->unit->GetBlock();
      const uint32_t length = next->length;
      const uint64_t offset = next->offset;
      lock.unlock();
      // Data the page cache does not hold is read from the device with reads queued ahead
      // (TopUp), once the plain read gets there.
      const bool skip = file_->IsDirect() && !file_->IsCached(offset, length);
      const int64_t got = skip ? 0 : file_->CopyAt(block, length, offset);
      if (!skip) ++g_copied_blocks;
      lock.lock();
      if (next->dropped) {
        for (auto it = orphans_.begin(); it != orphans_.end(); ++it)
          if (it->get() == next) {
            orphans_.erase(it);
            break;
          }
        continue;
      }
      next->skipped = skip;
      next->result = got;
      next->done = true;
      if (reader_waits_) copied_.notify_one();
    }
  }

  platform::UnbufferedFile* file_;
  std::mutex mutex_;
  std::condition_variable work_, copied_;
  // In file order. Each slot lives on its own, so that a worker's slot stays where it is while
  // others are added, taken or dropped.
  std::deque<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Slot>> orphans_;  // dropped while being copied
  size_t depth_ = kFirstDepth;
  int idle_workers_ = 0;
  bool stop_ = false;
  bool reader_waits_ = false;
  std::vector<std::thread> workers_;
};

FileReaderImpl::FileReaderImpl() = default;
FileReaderImpl::~FileReaderImpl() {
  Close();
}

void FileReaderImpl::Open(const std::string& path) {
  Close();
  file_name_ = path;
  logical_ = physical_ = 0;
  int error = file_.Open(path);
  if (error != 0)
    throw qverror::FileIOException(
        path, platform::Format("failed to load file: %s. Win32 error: %d", path.c_str(), error),
        kSourceFile, __LINE__);
  uint32_t forced = g_sector_override.load();
  sector_size_ = forced ? forced : file_.SectorSize();
  int64_t size = file_.Size();
  if (size < 0) {
    file_.Close();
    throw qverror::FileIOException(
        path, platform::Format("failed to get file size. Win32 error: %d", static_cast<int>(-size)),
        kSourceFile, __LINE__);
  }
  size_at_open_ = static_cast<uint64_t>(size);
  // The queue and its kernel context come with the first block that has to be read ahead: a
  // process that has set up a context waits a grace period of the kernel's when it ends.
  may_read_ahead_ = file_.IsDirect() && !InMemory(file_.Descriptor());
  // The workers need a core beside the caller's and one for the rest of the job: on two
  // cores a job's stages keep both busy, and a copy moved to another thread only competes.
  // Up to three copy side by side.
  copy_workers_ = std::clamp(platform::AllowedCores() - 2, 0, 3);
  may_copy_ahead_ = copy_workers_ > 0;
  copied_in_a_row_ = 0;
  window_ = Window{};
  judged_ = false;
  retry_in_ = retry_wait_ = 0;
}

void FileReaderImpl::Close() {
  // Queued reads must land before their blocks or the descriptor go.
  if (ahead_) ahead_->Drain();
  copy_.reset();
  file_.Close();
}

bool FileReaderImpl::CutToSizeNow(uint64_t offset, int64_t& got) {
  const int64_t now = file_.Size();
  if (got > 0 && now >= 0 && static_cast<uint64_t>(now) < offset + static_cast<uint64_t>(got)) {
    got = static_cast<uint64_t>(now) > offset ? now - static_cast<int64_t>(offset) : 0;
    return true;
  }
  return false;
}

void FileReaderImpl::Plan(uint32_t request_size, uint32_t& head, uint32_t& length) {
  const uint32_t s = sector_size_;
  if (request_size < s)
    throw std::invalid_argument(platform::Format(
        "[FileReaderImpl::Read] request size must be equal or larger than disk sector size. "
        "Requested Size: %d, Sector Size: %d",
        static_cast<int>(request_size), static_cast<int>(s)));
  // Re-derived on every read: after a short read at the end of the file the position is no
  // longer on a sector, and a direct read from there would fail.
  physical_ = logical_ / s * s;
  head = static_cast<uint32_t>(logical_ - physical_);
  uint64_t d = static_cast<uint64_t>(head) + request_size;
  if (d < s) d = s;
  uint64_t n = d / s * s;
  while (n > request_size) n -= s;
  length = static_cast<uint32_t>(n);
}

uint32_t FileReaderImpl::Finish(int64_t got, uint32_t length, uint32_t head) {
  if (got < 0)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to read file. Win32 error: %d, actual_request_size: %d",
                         static_cast<int>(-got), static_cast<int>(length)),
        kSourceFile, __LINE__);
  const uint64_t end = physical_ + static_cast<uint64_t>(got);
  if (static_cast<uint64_t>(got) < length && end < size_at_open_)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to read file. The file became shorter while it was read: %s. "
                         "Size at open: %s, data ends at: %s",
                         file_name_.c_str(), Dec(size_at_open_).c_str(), Dec(end).c_str()),
        kSourceFile, __LINE__);
  physical_ = end;
  logical_ = end;
  return static_cast<uint64_t>(got) > head ? static_cast<uint32_t>(got) - head : 0;
}

uint32_t FileReaderImpl::Read(uint8_t* buffer, uint32_t request_size, uint32_t& data_offset) {
  data_offset = 0;
  if (!file_.IsOpen()) return 0;
  uint32_t head = 0, length = 0;
  Plan(request_size, head, length);
  int64_t got = file_.ReadAt(buffer, length, physical_);
  uint32_t valid = Finish(got, length, head);
  data_offset = head;
  return valid;
}

boost::intrusive_ptr<detail::StreamUnit> FileReaderImpl::ReadUnit(uint32_t unit_size) {
  boost::intrusive_ptr<detail::StreamUnit> unit;
  if (!file_.IsOpen()) return unit;
  uint32_t head = 0, length = 0;
  Plan(unit_size, head, length);
  int64_t got = 0;
  if (ahead_ && !ahead_->queued.empty()) {
    int i = ahead_->queued.front();
    ReadAhead::Slot& slot = ahead_->slots[i];
    if (slot.offset == physical_ && slot.length == length &&
        slot.unit->GetTotalLength() == unit_size) {
      ahead_->queued.pop_front();
      ahead_->Wait(i);
      if (slot.unit) {
        unit = slot.unit;
        got = slot.result;
        const uint64_t offset = slot.offset;
        ahead_->Release(i);
        if (CutToSizeNow(offset, got)) ahead_->Drain();
      }
    } else {
      ahead_->Drain();  // the caller has moved: what was queued is not wanted
    }
  }
  // Data the page cache holds is not queued to the device (a copy from there is quicker) but
  // copied ahead by the workers.
  bool cached = false, taken = false;
  if (!unit && copy_) {
    BlockAhead slot;
    const CopyAhead::Take take = copy_->TakeFront(physical_, length, unit_size, slot);
    if (take == CopyAhead::kTaken) {
      unit = std::move(slot.unit);
      got = slot.result;
      cached = taken = true;
      if (CutToSizeNow(slot.offset, got)) copy_->Drain();
    } else if (take == CopyAhead::kDropped) {
      copied_in_a_row_ = 0;  // a new stream has to show itself again
      window_ = Window{};
    }
  }
  // The caller's pace is timed only where the workers may come into it.
  using Clock = std::chrono::steady_clock;
  const bool timed = copy_ || may_copy_ahead_;
  const Clock::time_point asked = timed ? Clock::now() : Clock::time_point{};
  if (!unit) {
    unit.reset(new detail::StreamUnit(unit_size));
    got = file_.ReadAt(unit->GetBlock(), length, physical_, &cached);
  }
  int64_t caller_ns = 0, read_ns = 0;
  if (timed) {
    const Clock::time_point read = Clock::now();
    caller_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(asked - handed_out_).count();
    read_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(read - asked).count();
    handed_out_ = read;
  }
  const uint32_t valid = Finish(got, length, head);
  if (valid == 0) return boost::intrusive_ptr<detail::StreamUnit>();
  unit->SetDataOffset(head);
  unit->SetValidSize(valid);
  const bool whole = static_cast<uint64_t>(got) == length && head == 0;
  const bool copied = cached || !file_.IsDirect();
  copied_in_a_row_ = whole && copied ? copied_in_a_row_ + 1 : 0;
  if (whole && !copied && may_read_ahead_) TopUp(unit_size);
  Pace(unit_size, taken, caller_ns, read_ns);
  return unit;
}

// A few blocks (a probe of the start or the end, an index scan) are not worth the workers; a
// stream of them may be, where the copy is not a small part of a block's round (the workers
// copy side by side, so a caller quicker than one copy gains too). Blocks the workers copy
// land in another core's cache, which the caller pays for as it reads them: the copies go on
// only where the blocks then come clearly quicker than they did before.
void FileReaderImpl::Pace(uint32_t unit_size, bool taken, int64_t caller_ns, int64_t read_ns) {
  if (copied_in_a_row_ == 0) {
    window_ = Window{};
    return;
  }
  const bool forced = g_force_copy_ahead.load(std::memory_order_relaxed);
  if (copy_) {
    // After a seek the copies go on only where the reading does: a scan that seeks again
    // within a few blocks is read plainly.
    if (copied_in_a_row_ >= (forced ? 2 : kResumeAfter)) CopyTopUp(unit_size);
    if (!taken || judged_ || forced) return;
    if (++window_.skipped <= kJudgeAfter) return;
    window_.cycle_ns += caller_ns + read_ns;
    if (++window_.blocks < kJudgeWindow) return;
    judged_ = true;
    const int64_t cycle = window_.cycle_ns / kJudgeWindow;
    window_ = Window{};
    if (cycle * 10 > plain_cycle_ns_ * 9 || g_reject_copy_ahead.load(std::memory_order_relaxed)) {
      copy_.reset();
      may_copy_ahead_ = false;
      retry_wait_ = retry_wait_ ? std::min(retry_wait_ * 2, kLastRetry) : kFirstRetry;
      retry_in_ = retry_wait_;
    }
    return;
  }
  if (!may_copy_ahead_) {
    if (retry_in_ > 0 && --retry_in_ == 0) {
      may_copy_ahead_ = true;
      judged_ = false;
      window_ = Window{};
    }
    return;
  }
  if (forced && copied_in_a_row_ >= 2) {
    CopyTopUp(unit_size);
    return;
  }
  if (copied_in_a_row_ <= kStartAfter) return;
  window_.caller_ns += caller_ns;
  window_.copy_ns += read_ns;
  if (++window_.blocks < kCopyWindow) return;
  // The copy is a quarter of a block's round or more.
  const bool pays = window_.caller_ns <= window_.copy_ns * 3 ||
                    g_reject_copy_ahead.load(std::memory_order_relaxed);
  plain_cycle_ns_ = (window_.caller_ns + window_.copy_ns) / kCopyWindow;
  window_ = Window{};
  if (pays) CopyTopUp(unit_size);
}

void FileReaderImpl::CopyTopUp(uint32_t unit_size) {
  const uint32_t full = unit_size / sector_size_ * sector_size_;
  if (copy_ && !copy_->WantsMore()) return;
  uint64_t next = copy_ ? copy_->NextOffset(physical_) : physical_;
  while (next < size_at_open_ && !(copy_ && copy_->Full())) {
    if (!copy_) {
      try {
        copy_.reset(new CopyAhead(&file_, copy_workers_));
      } catch (const std::system_error&) {
        may_copy_ahead_ = false;  // no thread to be had: every read is a plain one
        return;
      }
    }
    copy_->Submit(new detail::StreamUnit(unit_size), next, full);
    next += full;
  }
  if (copy_) copy_->Start();
}

void FileReaderImpl::TopUp(uint32_t unit_size) {
  const uint32_t full = unit_size / sector_size_ * sector_size_;
  uint64_t next = physical_;
  if (ahead_ && !ahead_->queued.empty()) {
    const ReadAhead::Slot& last = ahead_->slots[ahead_->queued.back()];
    next = last.offset + last.length;
  }
  // A full queue is left as it is before the page cache is asked about the next block.
  while (next < size_at_open_ && !(ahead_ && ahead_->idle.empty())) {
    // Where the page cache holds what follows (a file read once before, in part), queueing
    // stops: the plain read copies it from there, and reads ahead again past its end.
    if (file_.IsCached(next, full)) break;
    if (!ahead_) ahead_.reset(new ReadAhead);
    if (!ahead_->Submit(file_.Descriptor(), new detail::StreamUnit(unit_size), next, full)) break;
    ++g_read_ahead_blocks;
    next += full;
  }
}

uint64_t FileReaderImpl::Seek(int32_t origin, int64_t offset) {
  if (origin < 0 || origin > 2) return logical_;
  int64_t base = 0;
  if (origin == 0) base = static_cast<int64_t>(logical_);
  if (origin == 1) base = static_cast<int64_t>(GetSize());
  int64_t pos = 0;
  bool overflow = __builtin_add_overflow(base, offset, &pos);
  int error = !file_.IsOpen() ? EBADF : (overflow || pos < 0) ? EINVAL : 0;
  if (error != 0)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to seek. New location: %s, Filename: %s, Win32 error: %d",
                         overflow ? "overflow" : Dec(pos).c_str(), file_name_.c_str(), error),
        kSourceFile, __LINE__);
  const uint32_t s = sector_size_ ? sector_size_ : 1;
  logical_ = static_cast<uint64_t>(pos);
  physical_ = logical_ / s * s;
  return logical_;
}

uint64_t FileReaderImpl::GetSize() {
  int64_t size = file_.Size();
  if (size < 0)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to get file size. Win32 error: %d", static_cast<int>(-size)),
        kSourceFile, __LINE__);
  return static_cast<uint64_t>(size);
}

FileReaderPtr FileReader::CreateInstance() {
  return FileReaderPtr(new detail::FileReader());
}

namespace detail {

FileReader::FileReader() : impl_(new FileReaderImpl) {
  SetName("FileReader");
  SetDescription("Read data stream from the specified file.");
}

FileReader::~FileReader() = default;

void FileReader::SetFilename(const std::string& path) {
  file_name_ = path;
  SetDescription(platform::Format("Read data stream from\n%s", path.c_str()));
}

void FileReader::Activate() {
  if (file_name_.empty())
    throw qverror::FileIOException(std::string(),
                                   "failed to load file. FileReader::SetFilename is not called?",
                                   kSourceFile, __LINE__);
  delivered_ = 0;
  impl_->Open(file_name_);
}

void FileReader::Inactivate() {
  impl_->Close();
  SetDescription(platform::Format("Read data stream from\n%s\ntotal size: %s", file_name_.c_str(),
                                  Dec(delivered_).c_str()));
}

void FileReader::NextUnit(boost::intrusive_ptr<MediaUnit>& unit) {
  boost::intrusive_ptr<StreamUnit> block = impl_->ReadUnit(kUnitSize);
  // A null block is the end of the file and so the end of the stream; no rewind.
  if (block) delivered_ += block->GetSize();
  unit = std::move(block);
}

uint64_t FileReader::Seek(int32_t origin, int64_t offset) {
  // Serialised with pulls, so a seek never lands in the middle of a read.
  ElementLock::scoped_lock lock(ElementMutex());
  return impl_->Seek(origin, offset);
}

uint64_t FileReader::GetSize() {
  ElementLock::scoped_lock lock(ElementMutex());
  return impl_->GetSize();
}

uint64_t FileReader::GetFileSize() {
  return GetSize();
}

}  // namespace detail
}  // namespace qvstream
