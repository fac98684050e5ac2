/*
 * Carries 64-bit words from a controller process to a worker through a ring in shared memory, and
 * carries finished slots back as bits of one mask. Post and TakeWord advance head and tail, while
 * LetGo sets bits that TakeLetGo collects. Each side sleeps on a counter that the other raises: it
 * reads the counter, sets its sleep flag and only then looks for work, so a change in between ends
 * the sleep at once. There must be one poster and one taker, since head and tail move by a plain
 * load and store.
 */
#include "qvipc/picture_ring.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace qvgridenc::detail {

namespace {

constexpr uint32_t kMagic = 0x52505451;  // "QTPR"
// A controller that sleeps for a slot is woken once this many have come back: the worker then
// still has pictures to code while the controller fills them.
constexpr int kWakeAt = 2;

// The futexes are shared between processes: no FUTEX_PRIVATE_FLAG.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::milliseconds limit) {
  timespec t;
  t.tv_sec = time_t(limit.count() / 1000);
  t.tv_nsec = long(limit.count() % 1000) * 1000000;
  // The result is dropped: a wake, a timeout, a signal or a word that no longer equals `expected`
  // all just return, so callers look at the ring again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected, &t, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

// Each side's words on cache lines of their own.
struct PictureRing::Shared {
  uint32_t magic;
  alignas(64) std::atomic<uint32_t> head;  // words posted
  std::atomic<uint32_t> worker_signal;     // what the worker sleeps on: posts and local wakes
  std::atomic<uint32_t> worker_sleeps;
  alignas(64) std::atomic<uint32_t> tail;  // words taken
  alignas(64) std::atomic<uint64_t> let_go;
  std::atomic<uint32_t> returns;  // what the controller sleeps on
  std::atomic<uint32_t> ctrl_sleeps;
  std::atomic<uint32_t> starved;
  alignas(64) std::atomic<int64_t> words[kWords];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

size_t PictureRing::SectionSize() {
  return sizeof(Shared) + 64;
}

std::string PictureRingSectionName(const std::string& channel) {
  return channel + "_PICTURES";
}

PictureRing::Shared* PictureRing::Layout(qvipc::SharedSection& section) {
  if (section.GetSize() < SectionSize())
    throw std::runtime_error("[PictureRing] the picture ring's section is too small.");
  auto at = reinterpret_cast<uintptr_t>(section.GetPt());
  // The data starts 4 bytes into a page, so 0x1004 becomes 0x1040. Both processes skip the same 60
  // bytes, which the extra 64 in SectionSize make room for.
  at = (at + 63) & ~uintptr_t(63);
  return reinterpret_cast<Shared*>(at);
}

std::unique_ptr<PictureRing> PictureRing::Create(const std::string& channel) {
  auto section = qvipc::SharedSection::CreateFreshInstance(PictureRingSectionName(channel), nullptr,
                                                           SectionSize());
  Shared* shared = Layout(*section);  // zero-filled: every counter starts at 0
  shared->magic = kMagic;
  return std::unique_ptr<PictureRing>(new PictureRing(std::move(section), shared));
}

std::unique_ptr<PictureRing> PictureRing::Open(const std::string& channel) {
  auto section = qvipc::SharedSection::OpenInstance(
      PictureRingSectionName(channel), qvipc::SharedSection::READ | qvipc::SharedSection::WRITE);
  if (!section) throw std::runtime_error("[PictureRing] the picture ring is not there.");
  Shared* shared = Layout(*section);
  if (shared->magic != kMagic)
    throw std::runtime_error("[PictureRing] the picture ring is of another layout.");
  return std::unique_ptr<PictureRing>(new PictureRing(std::move(section), shared));
}

bool PictureRing::Post(int64_t word) {
  const uint32_t h = shared_->head.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right when the counters wrap: head 1 and tail 0xFFFFFFFF give 2
  // words waiting. A full ring refuses the word at once.
  if (h - shared_->tail.load(std::memory_order_acquire) >= kWords) return false;
  shared_->words[h % kWords].store(word, std::memory_order_relaxed);
  // Comes after the word's store, as the worker reads the slot once it sees the new head, and
  // before the look at worker_sleeps: either this side sees the flag or the worker sees the word.
  shared_->head.store(h + 1, std::memory_order_seq_cst);
  shared_->worker_signal.fetch_add(1, std::memory_order_seq_cst);
  if (shared_->worker_sleeps.load(std::memory_order_seq_cst)) FutexWake(shared_->worker_signal);
  return true;
}

uint64_t PictureRing::TakeLetGo() {
  return shared_->let_go.exchange(0, std::memory_order_acq_rel);
}

bool PictureRing::HasLetGo() const {
  return shared_->let_go.load(std::memory_order_acquire) != 0;
}

bool PictureRing::TakeWorkerStarved() {
  return shared_->starved.exchange(0, std::memory_order_acq_rel) != 0;
}

// Wakes for two slots or a starved worker, yet returns true for a single slot found when the limit
// runs out. It clears nothing: until TakeWorkerStarved is called, a set flag makes the next wait
// return at once.
bool PictureRing::WaitForLetGo(std::chrono::milliseconds limit) {
  const uint32_t r = shared_->returns.load(std::memory_order_seq_cst);
  shared_->ctrl_sleeps.store(1, std::memory_order_seq_cst);
  auto ready = [&] {
    return __builtin_popcountll(shared_->let_go.load(std::memory_order_seq_cst)) >= kWakeAt ||
           shared_->starved.load(std::memory_order_seq_cst) != 0;
  };
  if (!ready()) FutexWait(shared_->returns, r, limit);
  shared_->ctrl_sleeps.store(0, std::memory_order_relaxed);
  return shared_->let_go.load(std::memory_order_acquire) != 0 ||
         shared_->starved.load(std::memory_order_acquire) != 0;
}

bool PictureRing::TakeWord(int64_t& word) {
  const uint32_t t = shared_->tail.load(std::memory_order_relaxed);
  const uint32_t h = shared_->head.load(std::memory_order_acquire);
  if (h == t) return false;
  // The other side writes these words: a count past the ring is a corrupt ring, not a word.
  if (h - t > kWords) throw std::runtime_error("[PictureRing] the picture ring is corrupt.");
  word = shared_->words[t % kWords].load(std::memory_order_relaxed);
  // Hands the slot back to Post, so the word must be copied out first.
  shared_->tail.store(t + 1, std::memory_order_release);
  return true;
}

bool PictureRing::HasWord() const {
  return shared_->head.load(std::memory_order_seq_cst) !=
         shared_->tail.load(std::memory_order_relaxed);
}

void PictureRing::WaitForWord(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const uint32_t s = shared_->worker_signal.load(std::memory_order_seq_cst);
  shared_->worker_sleeps.store(1, std::memory_order_seq_cst);
  if (!HasWord() && !done()) {
    // The controller may be sleeping for a slot while holding the next picture.
    shared_->starved.store(1, std::memory_order_seq_cst);
    // Raised even when the controller is not asleep yet: its futex call then finds another value
    // and returns.
    shared_->returns.fetch_add(1, std::memory_order_seq_cst);
    if (shared_->ctrl_sleeps.load(std::memory_order_seq_cst)) FutexWake(shared_->returns);
    FutexWait(shared_->worker_signal, s, limit);
  }
  shared_->worker_sleeps.store(0, std::memory_order_relaxed);
}

void PictureRing::Wake() {
  // Stops a worker that has just called done() from falling asleep. Whatever done() looks at must
  // be changed before this call.
  shared_->worker_signal.fetch_add(1, std::memory_order_seq_cst);
  FutexWake(shared_->worker_signal);
}

void PictureRing::LetGo(uint32_t slot) {
  // With slot 0 still in the mask, letting go of slot 3 gives 0b1001: two bits, so a sleeping
  // controller is woken. `slot` must be below 64.
  const uint64_t mask = shared_->let_go.fetch_or(uint64_t(1) << slot, std::memory_order_seq_cst) |
                        uint64_t(1) << slot;
  shared_->returns.fetch_add(1, std::memory_order_seq_cst);
  if (shared_->ctrl_sleeps.load(std::memory_order_seq_cst) && __builtin_popcountll(mask) >= kWakeAt)
    FutexWake(shared_->returns);
}

void PictureRing::Drop() {
  // Skips the posted words unread. It writes tail, so it belongs to the side that takes words.
  shared_->tail.store(shared_->head.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace qvgridenc::detail
