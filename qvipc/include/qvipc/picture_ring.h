// The words of a worker's picture ring in shared memory: the controller posts the word naming
// each filled slot, the worker's encode takes them as it needs pictures and marks each slot it
// lets go of. Neither side makes a system call while the other has something for it; a side
// sleeps on a futex only when it has nothing to do, and is woken only when it sleeps.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qvipc/shared_section.h"

namespace qvgridenc::detail {

// The section of channel `channel`'s picture ring words.
std::string PictureRingSectionName(const std::string& channel);

class PictureRing {
 public:
  // Words posted and not yet taken, at most.
  static constexpr uint32_t kWords = 64;

  // The controller makes the section afresh; the worker opens it (std::runtime_error when it
  // is not there or not of this layout).
  static std::unique_ptr<PictureRing> Create(const std::string& channel);
  static std::unique_ptr<PictureRing> Open(const std::string& channel);

  // Controller: posts one word; false when kWords are already waiting (never, while the ring
  // of slots is smaller).
  bool Post(int64_t word);
  // The slots let go of since the last call (one bit each); the worker takes them only to
  // answer the controller's question about them.
  uint64_t TakeLetGo();
  bool HasLetGo() const;
  // Controller: sleeps until a slot is let go of, the worker waits for a picture, or `limit`
  // has passed; false on the limit. Call only after TakeLetGo found nothing.
  bool WaitForLetGo(std::chrono::milliseconds limit);
  // Controller: whether the worker has had to wait for a picture since the last call.
  bool TakeWorkerStarved();

  // Worker: the next word posted, without waiting; false when none is.
  bool TakeWord(int64_t& word);
  // Worker: whether a word is waiting.
  bool HasWord() const;
  // Worker: sleeps until a word is posted, Wake is called, or `limit` has passed, unless
  // `done` (asked once the wait is set up, so that a Wake before it is not missed) is true.
  // Wakes a controller that sleeps, since it may have a picture to give.
  void WaitForWord(std::chrono::milliseconds limit, const std::function<bool()>& done);
  // Worker: releases a WaitForWord of this process (the segment closed or was given up).
  void Wake();
  // Worker: slot `slot` may be filled again.
  void LetGo(uint32_t slot);
  // Worker: forgets the words of a segment that was given up.
  void Drop();

 private:
  struct Shared;
  static size_t SectionSize();
  static Shared* Layout(qvipc::SharedSection& section);
  PictureRing(boost::shared_ptr<qvipc::SharedSection> section, Shared* shared)
      : section_(std::move(section)), shared_(shared) {}
  boost::shared_ptr<qvipc::SharedSection> section_;
  Shared* shared_;
};

}  // namespace qvgridenc::detail
