/*
 * Cuts a stream of media units into segments at places where a cut is allowed. The prefetcher
 * pulls units from its source into a read-ahead buffer, and SplitRule holds one further unit back,
 * so a decision can weigh what follows the unit just handed out. Start must come first, as it
 * fetches that held unit; after it, TakeUnit advances the counters that IsSplitPoint judges, and a
 * true answer begins a new count. The memory helpers read the system's figures and answer whether
 * little is available, the kind of test the rule takes as memory_short.
 */
#include "qvgridenc/splitting.h"

#include <boost/rational.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qvgridenc/exceptions.h"

namespace qvgridenc {
namespace detail {

namespace {
const char kModule[] = "qvgridenc\\modules\\ctrl\\splitting.cpp";
constexpr size_t kReadAhead = 16;
constexpr int32_t kShortSegment = 60;
constexpr int32_t kLongSegment = 180;
constexpr int32_t kAnyUnit = 200;
constexpr int32_t kNoCut = 300;
constexpr int32_t kShortSegmentsFirst = 8;
constexpr int32_t kSceneDistance = 8;

// The splitter looks ahead from the grid's slot threads, which may still be cutting segments
// while the graph inactivates this element (sources go first): the looks take the element
// mutex, as pulls, Activate and Inactivate do.
class PrefetcherImpl : public Prefetcher {
 public:
  void Connect(const AnnotatedMediaSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    // Without this reset a second activation would skip the fill loop in NextUnit and report the
    // end at once.
    end_ = false;
    buffer_.clear();
  }
  void Inactivate() override { buffer_.clear(); }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (!upstream_) throw std::logic_error("[Prefetcher::NextUnit] source is not connected.");
    while (!end_ && buffer_.size() < kReadAhead) {
      AnnotatedMediaUnitPtr next = upstream_->NextTypedUnit();
      if (!next) end_ = true;
      buffer_.push_back(std::move(next));  // the end travels through the buffer in order
    }
    if (buffer_.empty()) {
      unit.reset();
      return;
    }
    unit = std::move(buffer_.front());
    buffer_.pop_front();
  }
  // Turns false as soon as the end has been read ahead, while units may still wait in the buffer.
  bool HasMoreInput() const override {
    qvstream::ElementLock::scoped_lock lock(ElementMutex());
    return !end_;
  }
  // Sees only what is buffered: at most 15 units once a pull has taken one of the 16.
  int32_t UnitsBeforeNextScene() const override {
    qvstream::ElementLock::scoped_lock lock(ElementMutex());
    int32_t n = 0;
    for (const auto& u : buffer_) {
      if (!u || IsNewScene(u.get())) break;
      ++n;
    }
    return n;
  }

 private:
  AnnotatedMediaSourcePtr upstream_;
  bool end_ = false;
  std::deque<AnnotatedMediaUnitPtr> buffer_;
};

}  // namespace

bool IsNewScene(const AnnotatedMediaUnit* unit) {
  return unit && unit->GetAnnotation("new_scene") == "yes";
}

boost::intrusive_ptr<Prefetcher> Prefetcher::CreateInstance() {
  return new PrefetcherImpl;
}

int32_t ComputeSplitUnit(uint32_t mode_flags, const qvvideo::Rational& encode_rate,
                         const qvvideo::Rational& video_rate, int32_t max_gop) {
  int32_t unit = 1;
  if (mode_flags & 0x40) {
    using R = boost::rational<int64_t>;
    const R video(video_rate.numerator(), video_rate.denominator());
    const R encode = encode_rate == qvvideo::Rational(1, 1)
                         ? video
                         : R(encode_rate.numerator(), encode_rate.denominator());
    // 24000/1001 over 30000/1001 with a max_gop of 15 gives exactly 12; 24/1 over 25/1 gives 72/5,
    // which the integer division below cuts to 14.
    const R scaled = encode / video * R(max_gop);  // a rate of 0 throws boost::bad_rational
    unit = static_cast<int32_t>(scaled.numerator() / scaled.denominator());
    if (unit == 6) unit = 12;
  }
  return unit < 1 ? 1 : unit;
}

MemoryFigures ReadMemoryFigures() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  MemoryFigures memory;
  bool total = false, available = false;
  while (std::getline(in, line) && !(total && available)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") memory.total = kib * 1024, total = true;
    if (key == "MemAvailable:") memory.available = kib * 1024, available = true;
  }
  memory.known = total && available && memory.total > 0;
  return memory;
}

// The limit itself is not short: of a total of 1000, 200 available is enough and 199 is not.
bool IsMemoryShortFor(const MemoryFigures& memory) {
  // Unknown figures count as ample: the segments then keep their normal length.
  return memory.known && memory.available < memory.total / 5;
}

bool IsMemoryShort() {
  return IsMemoryShortFor(ReadMemoryFigures());
}

// A fixed_length of -1 selects the adaptive lengths, the one case that calls memory_short, so it
// must then hold a function. An empty splittable allows every unit. split_unit is a divisor, hence
// at least 1.
SplitRule::SplitRule(int32_t fixed_length, int32_t split_unit, Splittable splittable,
                     std::function<bool()> memory_short)
    : fixed_length_(fixed_length),
      split_unit_(split_unit < 1 ? 1 : split_unit),
      splittable_(std::move(splittable)),
      memory_short_(std::move(memory_short)) {}

void SplitRule::Start(const PrefetcherPtr& prefetcher) {
  prefetcher_ = prefetcher;
  units_ = scene_ = segments_ = 0;
  look_ahead_ = prefetcher_->NextTypedUnit();
}

// Afterwards look_ahead_ is the unit that a cut would put first in the next segment. At the end
// the result is null, though the counters still advance.
qvstream::MediaUnitPtr SplitRule::TakeUnit() {
  qvstream::MediaUnitPtr unit;
  if (look_ahead_ && (unit = look_ahead_->GetUnit())) {
    look_ahead_ = prefetcher_->NextTypedUnit();
    if (IsNewScene(look_ahead_.get())) scene_ = 0;
  }
  ++units_;
  ++scene_;
  return unit;
}

bool SplitRule::IsSplitCandidate() const {
  // While the end is unread the last fill reached 16 units, so a cut here leaves at least 16 for
  // what follows: the look-ahead and 15 in the buffer.
  if (!look_ahead_ || !prefetcher_->HasMoreInput()) return false;
  if (units_ % split_unit_ != 0) return false;
  if (splittable_ && !splittable_(*look_ahead_)) return false;
  // A scene start may be cut at directly; elsewhere the cut keeps its distance from scene changes
  // on both sides, until 200 units waive that.
  return IsNewScene(look_ahead_.get()) || units_ >= kAnyUnit ||
         (prefetcher_->UnitsBeforeNextScene() >= kSceneDistance && scene_ >= kSceneDistance);
}

bool SplitRule::IsSplitPoint() {
  if (IsSplitCandidate()) {
    bool split;
    if (fixed_length_ != -1)
      split = units_ > fixed_length_;
    else
      split = units_ > kLongSegment ||
              (units_ > kShortSegment && (segments_ < kShortSegmentsFirst || memory_short_()));
    if (split) {
      ++segments_;
      units_ = 0;
      return true;
    }
  }
  if (units_ > kNoCut) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "[Splitter::IsSplitPoint] failed to find split point. splitUnit: %d, current "
                  "counter: %d",
                  split_unit_, units_);
    throw SplitPointException(split_unit_, message, kModule, __LINE__);
  }
  return false;
}

}  // namespace detail
}  // namespace qvgridenc
