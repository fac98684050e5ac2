// The scene detector in front of the grid encoder's segment splitter: the marks it leaves are
// the places the splitter prefers for a new segment. It holds at most two frames, compares
// the newer with the older, and hands on the older.
#include "qvvfilter/scene_detector.h"

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvvfilter {
namespace detail {

namespace {
const char kModule[] = "qvvfilter\\modules\\scene_detector.cpp";
const char kNewScene[] = "new_scene";
const char kYes[] = "yes";
}  // namespace

class SceneDetector;

// One byte per 16 x 16 block: the block's luma on every other line, divided by 128.
class SDASimpleSign {
 public:
  SDASimpleSign(boost::shared_array<uint8_t> bytes, int32_t count)
      : bytes_(std::move(bytes)), count_(count) {}
  const uint8_t* GetBytes() const { return bytes_.get(); }
  int32_t GetCount() const { return count_; }

 private:
  boost::shared_array<uint8_t> bytes_;
  int32_t count_;
};

class SceneDetectorAlgorithm {
 public:
  virtual ~SceneDetectorAlgorithm() = default;
  // Adds at least one entry to the detector's output queue.
  virtual void Process() = 0;
};

class SDASimple : public SceneDetectorAlgorithm {
 public:
  explicit SDASimple(SceneDetector* detector) : detector_(detector) {}
  void Process() override;

 private:
  struct Entry {
    AnnotatedVideoUnitPtr unit;
    boost::shared_ptr<SDASimpleSign> sign;
  };
  static boost::shared_ptr<SDASimpleSign> Sign(const qvvideo::VideoUnit& frame);

  SceneDetector* detector_;  // owns this algorithm
  std::deque<Entry> window_;
};

class SceneDetector : public qvvfilter::SceneDetector {
 public:
  SceneDetector() : algorithm_(new SDASimple(this)) {}

  void Connect(const qvvideo::VideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override {
    if (!upstream_)
      throw std::logic_error("[SceneDetector::GetInfo] Source element has not been connected.");
    upstream_->GetInfo(info);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (!upstream_)
      throw std::logic_error("[SceneDetector::NextUnit] Source element has not been connected.");
    while (output_.empty()) algorithm_->Process();
    unit = std::move(output_.front());
    output_.pop_front();
  }

  qvvideo::VideoUnitPtr PullSource() { return upstream_->NextTypedUnit(); }
  void Push(AnnotatedVideoUnitPtr unit) { output_.push_back(std::move(unit)); }

 private:
  qvvideo::VideoSourcePtr upstream_;
  std::deque<AnnotatedVideoUnitPtr> output_;  // a null entry is the end of the stream
  boost::shared_ptr<SceneDetectorAlgorithm> algorithm_;
};

namespace {

// The luma of 16 packed 4:2:2 pixels (every other byte of 32) added up.
inline uint32_t BlockLumaSum(const uint8_t* p) {
#ifdef __SSE2__
  // Chroma bytes masked out, then each half's eight bytes summed at once.
  const __m128i luma = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128();
  const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), luma);
  const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), luma);
  const __m128i s = _mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8))));
#else
  uint32_t s = 0;
  for (int x = 0; x < 16; ++x) s += p[2 * x];
  return s;
#endif
}

}  // namespace

boost::shared_ptr<SDASimpleSign> SDASimple::Sign(const qvvideo::VideoUnit& frame) {
  qvvideo::VideoInfoPtr info;
  frame.GetInfo(info);
  const qvvideo::FrameSize size = qvvideo::VideoInfoAccess(info).GetFrameSize();
  const int32_t columns = size.width > 0 ? size.width / 16 : 0;
  const int32_t rows = size.height > 0 ? size.height / 16 : 0;
  if (columns == 0 || rows == 0) return boost::shared_ptr<SDASimpleSign>(new SDASimpleSign({}, 0));
  // Every line the signature reads must lie in the frame's buffer, before anything is read or
  // sized from the frame's own account of itself.
  const int32_t offset = frame.GetLineOffset(), lines = frame.GetLineCount();
  if (offset < 0 || lines < offset || int64_t(lines) - offset < int64_t(rows) * 16 - 1 ||
      frame.GetStride() < int64_t(columns) * 32 || !frame.GetData() ||
      int64_t(columns) * rows > INT32_MAX)
    throw qverror::InvalidStreamException(
        platform::Format("[SDASimple::Process] frame of %d x %d does not fit its buffer of %d "
                         "lines from line %d, %d bytes each.",
                         size.width, size.height, lines, offset, frame.GetStride()),
        kModule, __LINE__);
  const int32_t count = columns * rows;
  boost::shared_array<uint8_t> bytes(new uint8_t[size_t(count)]);
  const uint8_t* data = frame.GetData();
  const ptrdiff_t stride = frame.GetStride();
  std::vector<uint32_t> sums(size_t(columns), 0);
  for (int32_t r = 0; r < rows; ++r) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (int32_t l = 0; l < 16; l += 2) {
      const uint8_t* line = data + (ptrdiff_t(r) * 16 + l) * stride;
      for (int32_t c = 0; c < columns; ++c) sums[size_t(c)] += BlockLumaSum(line + c * 32);
    }
    for (int32_t c = 0; c < columns; ++c)
      bytes[size_t(r) * columns + c] = static_cast<uint8_t>(sums[size_t(c)] / 128);
  }
  return boost::shared_ptr<SDASimpleSign>(new SDASimpleSign(bytes, count));
}

void SDASimple::Process() {
  while (window_.size() < 2) {
    qvvideo::VideoUnitPtr frame = detector_->PullSource();
    if (!frame) {
      for (Entry& e : window_) detector_->Push(std::move(e.unit));
      window_.clear();
      detector_->Push(AnnotatedVideoUnitPtr());
      return;
    }
    AnnotatedVideoUnitPtr base(new AnnotatedVideoUnit(frame, std::string(), std::string()));
    // The signature is made as the frame comes in, so a frame that cannot be read fails here
    // and never takes a place in the window.
    window_.push_back({base, Sign(*frame)});
  }
  Entry& front = window_.front();
  Entry& back = window_.back();
  const int32_t n = front.sign->GetCount();
  if (back.sign->GetCount() != n) {
    // A size change inside one stream: the signatures cannot be compared, and the stream is
    // no longer one the splitter can cut.
    throw qverror::InvalidStreamException(
        platform::Format("[SDASimple::Process] frame of %d blocks follows a frame of %d blocks.",
                         back.sign->GetCount(), n),
        kModule, __LINE__);
  }
  uint64_t sum = 0;
  const uint8_t* a = front.sign->GetBytes();
  const uint8_t* b = back.sign->GetBytes();
  for (int32_t i = 0; i < n; ++i) sum += uint32_t(std::abs(int(a[i]) - int(b[i])));
  // A frame with no whole block carries nothing to compare, so it never starts a scene.
  if (n > 0 && sum >= 30ull * uint64_t(n))
    back.unit = new AnnotatedVideoUnit(back.unit, std::string(kNewScene), std::string(kYes));
  detector_->Push(std::move(front.unit));
  window_.pop_front();
}

}  // namespace detail

boost::intrusive_ptr<SceneDetector> SceneDetector::CreateInstance() {
  return qvstream::AdoptNew<SceneDetector>(new detail::SceneDetector());
}

}  // namespace qvvfilter
