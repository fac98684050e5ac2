// Movies, tracks and media over the box reader: sample-table lookups in decode and display
// order, interesting times through the edit lists, sample reads and the timecode handler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "movie_impl.h"

namespace platform::quicktime {
namespace detail {

// The movie and its media share one File through shared_ptr, so the descriptor stays open until
// the last of them is gone. A negative fd means none was ever set.
File::~File() {
  if (fd >= 0) close(fd);
}

bool File::Read(uint64_t offset, void* buffer, size_t n) const {
  // Testing offset against size first keeps the subtraction from wrapping, and no sum is formed
  // that a huge offset could overflow.
  if (offset > size || n > size - offset) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  // pread may deliver fewer bytes than asked, so the loop goes on until n reaches 0. It takes its
  // own offset and leaves the descriptor's position alone, so reads through the shared File don't
  // disturb one another.
  while (n) {
    ssize_t got = pread(fd, p, n, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended here although size promised more, for instance after it was
    // shortened. The buffer may then be partly filled.
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
    offset += uint64_t(got);
  }
  return true;
}

// Binary search, so steps must be sorted by time. With steps at 0, 10 and 20 and t = 10, a forward
// search gives 20 and a backward one 0; with edgeOK both give 10. When nothing is found, duration
// is left untouched.
void FindStep(const std::vector<Step>& steps, int64_t t, double rate, bool edgeOK, int64_t& time,
              int64_t* duration) {
  time = -1;
  auto less = [](const Step& s, int64_t v) { return s.time < v; };
  if (rate >= 0) {
    auto it = std::lower_bound(steps.begin(), steps.end(), t, less);
    if (it != steps.end() && it->time == t && !edgeOK) ++it;
    if (it == steps.end()) return;
    time = it->time;
    if (duration) *duration = it->duration;
  } else {
    auto it = std::lower_bound(steps.begin(), steps.end(), t, less);
    // it: first step at or after t.
    if (it != steps.end() && it->time == t && edgeOK) {
      time = it->time;
      if (duration) *duration = it->duration;
      return;
    }
    // Nothing lies before t, so time keeps its -1.
    if (it == steps.begin()) return;
    --it;
    time = it->time;
    if (duration) *duration = it->duration;
  }
}

namespace {

// a * b / c in 64 bits through a 128-bit product, truncated toward minus infinity.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  // A zero divisor, such as an unset time scale, yields 0 instead of a trap.
  if (c == 0) return 0;
  __int128 p = __int128(a) * b;
  __int128 q = p / c;
  // C++ division truncates toward zero, so an inexact negative quotient is lowered by one: -7 / 2
  // gives -3 and becomes -4.
  if ((p % c != 0) && ((p < 0) != (c < 0))) --q;
  return int64_t(q);
}

// The same, rounded toward plus infinity (for c > 0).
int64_t MulDivUp(int64_t a, int64_t b, int64_t c) {
  // Negating before and after turns the floor into a ceiling: 7 / 2 becomes -7 / 2, floored to -4,
  // returned as 4.
  return -MulDiv(-a, b, c);
}

}  // namespace

// ---------------------------------------------------------------------------------- Media

MediaImpl::MediaImpl(const TrackBoxes& boxes, std::shared_ptr<File> file)
    : boxes_(boxes), file_(std::move(file)) {
  // prefix_[i] is the byte total of the samples before i, with one entry more than sizes: sizes 5,
  // 7, 9 give 0, 5, 12, 21. The total of a run of samples is then one subtraction. It stays empty
  // when there is no size table.
  if (!boxes_.sizes.empty()) {
    prefix_.resize(boxes_.sizes.size() + 1);
    for (size_t i = 0; i < boxes_.sizes.size(); ++i) prefix_[i + 1] = prefix_[i] + boxes_.sizes[i];
  }
}

uint32_t MediaImpl::GetMaxSampleSize() const {
  // A constant size can be set in a track without samples, whose largest sample is 0 bytes.
  if (boxes_.constantSize) return boxes_.sampleCount ? boxes_.constantSize : 0;
  uint32_t largest = 0;
  for (uint32_t size : boxes_.sizes) largest = std::max(largest, size);
  return largest;
}

// Indices are 1-based here; 0 and anything past the table give invalidMedia and leave out
// unchanged.
OSErr MediaImpl::GetSampleDescription(int32_t index, SampleDescription& out) const {
  if (index < 1 || size_t(index) > boxes_.descriptions.size()) return invalidMedia;
  out = boxes_.descriptions[size_t(index - 1)];
  return noErr;
}

// Finds the last run starting at or before sample i and counts on from there. With a run of value
// 50 starting at sample 10 and time 1000, sample 12 decodes at 1000 + 2 * 50 = 1100. An index past
// the last run is extrapolated with that run's value.
int64_t MediaImpl::Dts(uint64_t i) const {
  auto& runs = boxes_.stts;
  auto it = std::upper_bound(runs.begin(), runs.end(), i,
                             [](uint64_t v, const TimeRun& r) { return v < r.firstSample; });
  if (it == runs.begin()) return 0;
  --it;
  return it->firstTime + int64_t(i - it->firstSample) * it->value;
}

int64_t MediaImpl::Dur(uint64_t i) const {
  auto& runs = boxes_.stts;
  auto it = std::upper_bound(runs.begin(), runs.end(), i,
                             [](uint64_t v, const TimeRun& r) { return v < r.firstSample; });
  if (it == runs.begin()) return 0;
  return (it - 1)->value;
}

// Unlike Dts, this checks the run's count: a sample that no run covers gets offset 0, so its
// display time equals its decode time.
int64_t MediaImpl::Cts(uint64_t i) const {
  auto& runs = boxes_.ctts;
  auto it = std::upper_bound(runs.begin(), runs.end(), i,
                             [](uint64_t v, const TimeRun& r) { return v < r.firstSample; });
  if (it == runs.begin()) return 0;
  --it;
  return i < it->firstSample + it->count ? it->value : 0;
}

uint32_t MediaImpl::Size(uint64_t i) const {
  if (boxes_.constantSize) return boxes_.constantSize;
  return i < boxes_.sizes.size() ? boxes_.sizes[size_t(i)] : 0;
}

// Takes the last chunk whose first sample is at or before i, or the first chunk if i precedes them
// all. The chunk table must not be empty, since a reference is returned.
const Chunk& MediaImpl::ChunkOf(uint64_t i) const {
  auto& chunks = boxes_.chunks;
  auto it = std::upper_bound(chunks.begin(), chunks.end(), i,
                             [](uint64_t v, const Chunk& c) { return v < c.firstSample; });
  return *(it == chunks.begin() ? it : it - 1);
}

// Samples lie back to back in a chunk, so the offset is the chunk's own plus the bytes of its
// samples before i. With 4-byte samples and a chunk at 1000 that starts with sample 8, sample 10
// is at 1008.
uint64_t MediaImpl::Offset(uint64_t i) const {
  const Chunk& c = ChunkOf(i);
  if (boxes_.constantSize) return c.offset + (i - c.firstSample) * boxes_.constantSize;
  // Indices beyond the size table can't be looked up in prefix_, so they fall back to the start of
  // the chunk.
  if (i >= prefix_.size() || c.firstSample >= prefix_.size()) return c.offset;
  return c.offset + (prefix_[size_t(i)] - prefix_[size_t(c.firstSample)]);
}

uint32_t MediaImpl::Description(uint64_t i) const {
  return ChunkOf(i).description;
}

// syncSamples holds ascending 1-based numbers while i is 0-based, hence i + 1.
bool MediaImpl::IsSync(uint64_t i) const {
  return boxes_.allSync ||
         std::binary_search(boxes_.syncSamples.begin(), boxes_.syncSamples.end(), i + 1);
}

bool MediaImpl::SampleAtDecode(int64_t t, uint64_t& i) const {
  auto& runs = boxes_.stts;
  if (runs.empty() || boxes_.sampleCount == 0 || t < 0) return false;
  auto it = std::upper_bound(runs.begin(), runs.end(), t,
                             [](int64_t v, const TimeRun& r) { return v < r.firstTime; });
  if (it == runs.begin()) return false;
  --it;
  // Whole durations elapsed since the run began: t = 250 in a run from 0 with value 100 gives k =
  // 2. A run without a positive duration can't be divided, so its first sample is taken.
  uint64_t k = it->value > 0 ? uint64_t((t - it->firstTime) / it->value) : 0;
  // A time past the end of the run stays on its last sample, which is how times beyond the media
  // resolve to the final sample.
  if (k >= it->count) k = it->count - 1;
  i = it->firstSample + k;
  // The time runs may describe more samples than the track has; the index handed out must remain
  // below sampleCount.
  if (i >= boxes_.sampleCount) i = boxes_.sampleCount - 1;
  return true;
}

// Built on first use and kept. call_once lets const callers on several threads share the one
// table, which isn't changed afterwards.
const std::vector<std::pair<int64_t, uint64_t>>& MediaImpl::DisplayOrder() const {
  std::call_once(display_once_, [this] {
    display_.resize(size_t(boxes_.sampleCount));
    for (uint64_t i = 0; i < boxes_.sampleCount; ++i) display_[size_t(i)] = {Dts(i) + Cts(i), i};
    // Pairs compare by display time, then by sample index, so pictures with equal times stay in
    // decode order. Without offsets, decode order already serves as display order and the sort is
    // skipped.
    if (!boxes_.ctts.empty()) std::stable_sort(display_.begin(), display_.end());
  });
  return display_;
}

// A sample counts by where it starts. With samples 100 long, the range 50 to 250 leaves out sample
// 0, which began earlier, and adds up samples 1 and 2.
uint64_t MediaImpl::BytesBetween(int64_t from, int64_t to) const {
  uint64_t a, b;
  if (to <= from || !SampleAtDecode(std::max<int64_t>(from, 0), a)) return 0;
  if (Dts(a) < from) ++a;
  // The end is exclusive, so the last sample wanted is the one holding to - 1.
  if (!SampleAtDecode(to - 1, b)) return 0;
  // No sample starts inside the range: from 10 to 50 within sample 0, a has moved on to 1 while b
  // is 0.
  if (b < a) return 0;
  if (boxes_.constantSize) return (b - a + 1) * boxes_.constantSize;
  if (b + 1 >= prefix_.size()) return 0;
  return prefix_[size_t(b + 1)] - prefix_[size_t(a)];
}

// Accepts a time anywhere inside a sample, and one past the end gives the last sample. The number
// returned is 1-based, and sampleDecodeTime tells where the sample really starts.
OSErr MediaImpl::DecodeTimeToSampleNum(int64_t decodeTime, int64_t& sampleNum,
                                       int64_t* sampleDecodeTime, int64_t* duration) const {
  uint64_t i;
  if (!SampleAtDecode(decodeTime, i)) return paramErr;
  sampleNum = int64_t(i + 1);
  if (sampleDecodeTime) *sampleDecodeTime = Dts(i);
  if (duration) *duration = Dur(i);
  return noErr;
}

OSErr MediaImpl::SampleNumToDecodeTime(int64_t sampleNum, int64_t& decodeTime,
                                       int64_t* duration) const {
  // Sample numbers are refused when out of range, not clamped as times are.
  if (sampleNum < 1 || uint64_t(sampleNum) > boxes_.sampleCount) return paramErr;
  decodeTime = Dts(uint64_t(sampleNum - 1));
  if (duration) *duration = Dur(uint64_t(sampleNum - 1));
  return noErr;
}

namespace {
int64_t DisplayDuration(const MediaImpl& m, const std::vector<std::pair<int64_t, uint64_t>>& d,
                        size_t k) {
  // Decode durations follow decode order and needn't match how long a reordered picture is shown,
  // so the gap to the next picture is used. The last picture has no successor and falls back on
  // its decode duration.
  if (k + 1 < d.size()) return d[k + 1].first - d[k].first;
  return m.Dur(d[k].second);
}
}  // namespace

OSErr MediaImpl::DisplayTimeToSampleNum(int64_t displayTime, int64_t& sampleNum,
                                        int64_t* sampleDisplayTime, int64_t* duration) const {
  auto& d = DisplayOrder();
  if (d.empty()) return paramErr;
  // Lands just past the last picture at or before displayTime; among pictures with the same time,
  // the last one wins.
  auto it = std::upper_bound(
      d.begin(), d.end(), displayTime,
      [](int64_t v, const std::pair<int64_t, uint64_t>& e) { return v < e.first; });
  if (it == d.begin()) {
    // A negative time ahead of the first picture is an error, while one from 0 up to that picture
    // resolves to it. The + 1 below balances the - 1 that forms k.
    if (displayTime < 0) return paramErr;
    it = d.begin() + 1;  // before the first picture: the first one
  }
  size_t k = size_t(it - d.begin() - 1);
  sampleNum = int64_t(d[k].second + 1);
  if (sampleDisplayTime) *sampleDisplayTime = d[k].first;
  if (duration) *duration = DisplayDuration(*this, d, k);
  return noErr;
}

OSErr MediaImpl::SampleNumToDisplayTime(int64_t sampleNum, int64_t& displayTime,
                                        int64_t* duration) const {
  if (sampleNum < 1 || uint64_t(sampleNum) > boxes_.sampleCount) return paramErr;
  uint64_t i = uint64_t(sampleNum - 1);
  displayTime = Dts(i) + Cts(i);
  // The display table is built here just for callers that ask for a duration; the time itself
  // comes from the run tables.
  if (duration) {
    auto& d = DisplayOrder();
    // Pairing the time with sample 0 finds the first entry at that time. The loop then walks over
    // pictures sharing the time until it reaches sample i.
    auto it = std::lower_bound(d.begin(), d.end(), std::make_pair(displayTime, uint64_t(0)));
    while (it != d.end() && it->second != i) ++it;
    *duration = it == d.end() ? Dur(i) : DisplayDuration(*this, d, size_t(it - d.begin()));
  }
  return noErr;
}

void MediaImpl::NextInterestingDecodeTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                          int64_t* duration) const {
  time = -1;
  uint64_t n = boxes_.sampleCount;
  if (n == 0) return;
  bool edge = (flags & nextTimeEdgeOK) != 0;
  int64_t end = Dts(n - 1) + Dur(n - 1);
  // The candidate sample, in decode order, at or around t.
  int64_t found = -1;
  if (rate >= 0) {
    uint64_t i = 0;
    // Needed because SampleAtDecode clamps late times to the last sample, which doesn't lie ahead
    // of t.
    if (t >= end) return;
    // A negative t skips the lookup and leaves i at 0, so the first sample is the next one.
    if (t >= 0 && SampleAtDecode(t, i)) {
      // Moves on unless t is exactly a sample start and edges count. With samples 100 long, t =
      // 150 leads to 200; t = 200 leads to 200 with the edge flag and to 300 without.
      if (!(Dts(i) == t && edge) && Dts(i) <= t) ++i;
    }
    if (i >= n) return;
    if (flags & nextTimeSyncSample) {
      if (!boxes_.allSync) {
        // Finds the first sync sample at or after i. With i = 4 and sync numbers 1, 6, 11, the
        // search for 5 finds 6, which is index 5.
        auto it = std::lower_bound(boxes_.syncSamples.begin(), boxes_.syncSamples.end(), i + 1);
        if (it == boxes_.syncSamples.end()) return;
        i = *it - 1;
      }
    }
    found = int64_t(i);
  } else {
    uint64_t i;
    if (t < 0) return;
    // Going backward, a time past the end is pulled to the last tick, so the last sample is found.
    if (!SampleAtDecode(std::min(t, end - 1), i)) return;
    // Inside a sample, its own start already lies behind t and is the answer. Exactly on a start
    // without the edge flag, the answer is the sample before.
    if (t < end && Dts(i) == t && !edge) {
      if (i == 0) return;
      --i;
    }
    if (flags & nextTimeSyncSample) {
      if (!boxes_.allSync) {
        // The entry before the upper bound is the last sync sample at or before i; if there is
        // none, the search fails.
        auto it = std::upper_bound(boxes_.syncSamples.begin(), boxes_.syncSamples.end(), i + 1);
        if (it == boxes_.syncSamples.begin()) return;
        i = *(it - 1) - 1;
      }
    }
    found = int64_t(i);
  }
  time = Dts(uint64_t(found));
  if (duration) *duration = Dur(uint64_t(found));
}

// The same search as FindStep, made on the display table so that durations can come from
// DisplayDuration. Of the flags, nextTimeEdgeOK is the one consulted.
void MediaImpl::NextInterestingDisplayTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                           int64_t* duration) const {
  auto& d = DisplayOrder();
  time = -1;
  if (d.empty()) return;
  bool edge = (flags & nextTimeEdgeOK) != 0;
  auto less = [](const std::pair<int64_t, uint64_t>& e, int64_t v) { return e.first < v; };
  size_t k;
  if (rate >= 0) {
    auto it = std::lower_bound(d.begin(), d.end(), t, less);
    if (it != d.end() && it->first == t && !edge) ++it;
    if (it == d.end()) return;
    k = size_t(it - d.begin());
  } else {
    auto it = std::lower_bound(d.begin(), d.end(), t, less);
    if (!(it != d.end() && it->first == t && edge)) {
      if (it == d.begin()) return;
      --it;
    }
    k = size_t(it - d.begin());
  }
  time = d[k].first;
  if (duration) *duration = DisplayDuration(*this, d, k);
}

// decodeTime may fall anywhere within the sample. A null buffer asks for the facts alone, without
// reading the data. info is filled before the range check, so it is set even when eofErr comes
// back.
OSErr MediaImpl::GetSample(int64_t decodeTime, std::vector<uint8_t>* buffer,
                           SampleInfo& info) const {
  uint64_t i;
  if (!SampleAtDecode(decodeTime, i)) return paramErr;
  info.decodeTime = Dts(i);
  info.decodeDuration = Dur(i);
  info.displayOffset = Cts(i);
  info.descriptionIndex = int32_t(Description(i));
  info.flags = IsSync(i) ? 0 : mediaSampleNotSync;
  info.size = Size(i);
  uint64_t offset = Offset(i);
  // A size from the table is only trusted as far as the file reaches.
  if (offset > file_->size || info.size > file_->size - offset) return eofErr;
  if (buffer) {
    buffer->resize(info.size);
    if (info.size && !file_->Read(offset, buffer->data(), info.size)) return eofErr;
  }
  return noErr;
}

OSErr MediaImpl::TCGetTimeCodeAtTime(int64_t mediaTime, TimeCodeDef& def,
                                     TimeCodeRecord& record) const {
  if (boxes_.handler != TimeCodeMediaType || boxes_.descriptions.empty()) return invalidMedia;
  const SampleDescription& d = boxes_.descriptions[0];
  ByteReader r(d.data(), d.size());
  r.Skip(20);
  def.flags = int32_t(r.U32());
  def.fTimeScale = int32_t(r.U32());
  def.frameDuration = int32_t(r.U32());
  def.numFrames = r.U8();
  // ok() is tested once after the last field instead of after each read. numFrames is later a
  // divisor, so 0 is refused.
  if (!r.ok() || def.numFrames == 0) return invalidMedia;
  std::vector<uint8_t> bytes;
  SampleInfo info;
  OSErr err = GetSample(mediaTime, &bytes, info);
  if (err) return err;
  if (bytes.size() < 4) return invalidMedia;
  // The sample's first four bytes are a signed big-endian frame number, belonging to the sample's
  // start.
  int64_t frame = int32_t(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 |
                          uint32_t(bytes[2]) << 8 | bytes[3]);
  // One timecode sample can span many frames, so the time elapsed within it is converted to whole
  // frames. At media scale 600 with fTimeScale 30000 and frameDuration 1001, 600 units give
  // 18000000 / 600600, so 29 frames are added.
  if (mediaTime > info.decodeTime && def.frameDuration > 0)
    frame += MulDiv(mediaTime - info.decodeTime, def.fTimeScale,
                    int64_t(boxes_.mediaTimeScale) * def.frameDuration);
  return TCFrameNumberToTimeCode(def, frame, record);
}

// ---------------------------------------------------------------------------------- Track

TrackImpl::TrackImpl(const MovieImpl& movie, const TrackBoxes& boxes, std::shared_ptr<File> file,
                     int32_t movieTimeScale)
    : movie_(movie), boxes_(boxes), movie_scale_(movieTimeScale), enabled_(boxes.flags & 1) {
  // Without a positive time scale no media time can be converted, so the track has no media, and
  // methods that need it test media_ first.
  if (boxes_.mediaTimeScale > 0) media_ = std::make_unique<MediaImpl>(boxes_, file);
  if (boxes_.hasElst) {
    edits_ = boxes_.edits;
  } else {
    // A track without an edit list gets one edit for its whole length, so the other methods need
    // handle nothing but edits. If the header gives no duration, the media's is rescaled: 90000
    // units at 90000 become 600 at movie scale 600.
    Edit e;
    e.duration = boxes_.tkhdDuration;
    if (e.duration == 0 && boxes_.mediaTimeScale > 0)
      e.duration = MulDiv(boxes_.mediaDuration, movie_scale_, boxes_.mediaTimeScale);
    if (e.duration > 0) edits_.push_back(e);
  }
}

// Adds up the empty edits (media time -1) that precede the first edit with media: an empty 300
// followed by a real edit gives 300. Empty edits further on don't count.
int64_t TrackImpl::GetOffset() const {
  int64_t offset = 0;
  for (auto& e : edits_) {
    if (e.mediaTime != -1) break;
    offset += e.duration;
  }
  return offset;
}

// A track lasts as long as its edits: the header's figure may be a writer's rounding of them,
// and a time past the last edit shows nothing of the track.
int64_t TrackImpl::GetDuration() const {
  const int64_t edited = edits_.empty() ? 0 : edits_.back().start + edits_.back().duration;
  return edited > 0 ? edited : boxes_.tkhdDuration;
}

int32_t TrackImpl::GetEditRate(int64_t t) const {
  for (auto& e : edits_)
    if (t >= e.start && t < e.start + e.duration) return e.rate;
  // A time outside the edits takes the last edit's rate. With no edits it is 0x10000, which is 1.0
  // in 16.16 fixed point.
  return edits_.empty() ? 0x10000 : edits_.back().rate;
}

int32_t TrackImpl::GetReferenceCount(OSType type) const {
  for (auto& [t, ids] : boxes_.references)
    if (t == type) return int32_t(ids.size());
  return 0;
}

// index is 1-based. The result is also null when the referenced ID names no track in this movie.
Track* TrackImpl::GetReference(OSType type, int32_t index) const {
  for (auto& [t, ids] : boxes_.references)
    if (t == type && index >= 1 && size_t(index) <= ids.size())
      return movie_.GetTrackByID(ids[size_t(index - 1)]);
  return nullptr;
}

// Lists when each edit's pictures appear, in movie time. Built once on first use like
// DisplayOrder, and empty for a track without media.
const std::vector<Step>& TrackImpl::Steps() const {
  std::call_once(steps_once_, [this] {
    if (!media_) return;
    auto& d = media_->DisplayOrder();
    int32_t ms = boxes_.mediaTimeScale;
    for (auto& e : edits_) {
      // Empty edits show no picture, and edits without length have no room for one.
      if (e.mediaTime < 0 || e.duration <= 0) continue;
      int64_t mediaEnd = e.mediaTime + MulDiv(e.duration, ms, movie_scale_);
      auto it = std::upper_bound(
          d.begin(), d.end(), e.mediaTime,
          [](int64_t v, const std::pair<int64_t, uint64_t>& x) { return v < x.first; });
      // Steps back to the picture already on screen when the edit begins. If an edit enters at
      // 1500 with pictures at 1001 and 2002, the one at 1001 comes first; its negative distance is
      // clamped to 0, so it starts with the edit.
      if (it != d.begin()) --it;
      size_t first = steps_.size();
      // At media scale 30000 and movie scale 600, a picture at 1001 falls at 20.02 and is put at
      // 21, which maps back to 1050. Tick 20 would map to 1000, inside the previous picture.
      for (; it != d.end() && it->first < mediaEnd; ++it) {
        // Rounded up, so that the movie time of a step maps back into its own picture and
        // not the one before it (movie time scales are coarser than media ones).
        int64_t at =
            e.start + MulDivUp(std::max<int64_t>(0, it->first - e.mediaTime), movie_scale_, ms);
        // Rounding up can push a late picture onto the edit's end, where the next edit takes over.
        if (at >= e.start + e.duration) break;
        // Several pictures can land on one movie tick; the first is kept so that step times
        // strictly increase within the edit. Steps of earlier edits aren't compared.
        if (steps_.size() > first && at <= steps_.back().time) continue;
        steps_.push_back({at, 0});
      }
      // Durations wait until the edit's steps are settled, because dropped pictures lengthen the
      // step before them. The last step runs to the end of the edit.
      for (size_t k = first; k < steps_.size(); ++k)
        steps_[k].duration =
            (k + 1 < steps_.size() ? steps_[k + 1].time : e.start + e.duration) - steps_[k].time;
    }
  });
  return steps_;
}

void TrackImpl::NextInterestingTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                    int64_t* duration) const {
  bool edge = (flags & nextTimeEdgeOK) != 0;
  // Edit boundaries are searched in the edit list itself, which includes the empty edits that
  // Steps leaves out.
  if (flags & nextTimeTrackEdit) {
    // Edit starts, and the end of the last edit as the track's closing boundary.
    std::vector<Step> edits;
    for (auto& e : edits_) edits.push_back({e.start, e.duration});
    if (!edits_.empty()) edits.push_back({edits_.back().start + edits_.back().duration, 0});
    FindStep(edits, t, rate, edge, time, duration);
    return;
  }
  FindStep(Steps(), t, rate, edge, time, duration);
}

// Returns -1 in an empty edit, outside the edits or without media. For an edit starting at 300
// with media time 1000, at movie scale 600 and media scale 30000, t = 301 gives 1050.
int64_t TrackImpl::TrackTimeToMediaTime(int64_t t) const {
  for (auto& e : edits_)
    if (t >= e.start && t < e.start + e.duration) {
      if (e.mediaTime < 0 || !media_) return -1;
      return e.mediaTime + MulDiv(t - e.start, boxes_.mediaTimeScale, movie_scale_);
    }
  return -1;
}

OSErr TrackImpl::GetDataSize64(int64_t start, int64_t duration, int64_t& size) const {
  size = 0;
  if (!media_ || duration < 0) return invalidTrack;
  int64_t end = start + duration;
  int32_t ms = boxes_.mediaTimeScale;
  uint64_t total = 0;
  for (auto& e : edits_) {
    if (e.mediaTime < 0) continue;
    // Clips the requested range to the edit. Media shown by two edits is counted for each. Both
    // ends are rounded down alike, so adjoining ranges within an edit meet at the same media time
    // and don't count a sample twice.
    int64_t a = std::max(start, e.start), b = std::min(end, e.start + e.duration);
    if (b <= a) continue;
    total += media_->BytesBetween(e.mediaTime + MulDiv(a - e.start, ms, movie_scale_),
                                  e.mediaTime + MulDiv(b - e.start, ms, movie_scale_));
  }
  size = int64_t(total);
  return noErr;
}

// ---------------------------------------------------------------------------------- Movie

MovieImpl::~MovieImpl() = default;

OSErr MovieImpl::Load(const MovieProperties& properties) {
  int fd = open(properties.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? fnfErr : couldNotResolveDataRef;
  file_ = std::make_shared<File>();
  // Handing the descriptor to File right away means the error returns below need no close of their
  // own.
  file_->fd = fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return invalidMovie;
  file_->size = uint64_t(st.st_size);
  std::string why;
  OSErr err = ReadMovieBoxes(fd, file_->size, boxes_, why);
  // A file without a movie box at all may still be a stream libavformat knows.
  if (err == badDataRefIndex) {
    // Drops whatever the failed attempt may have left before the second reader fills the boxes.
    boxes_ = MovieBoxes();
    err = ReadWithLibavformat(properties.path, file_->size, boxes_, why);
  }
  if (err) return err;
  // Tracks and their media keep references into boxes_.tracks, so t must be a reference and that
  // vector must not be changed or reallocated once the tracks exist.
  for (auto& t : boxes_.tracks)
    tracks_.push_back(std::make_unique<TrackImpl>(*this, t, file_, boxes_.timeScale));
  context_ = properties.context;
  return noErr;
}

// Grows the right and bottom edges to take in each enabled track with a visible size. Sizes and
// the matrix's translation are 16.16, so the shifts keep whole pixels: width 640 at x = 100
// reaches 740.
Rect MovieImpl::GetBox() const {
  Rect r;
  for (auto& t : tracks_) {
    if (!t->IsEnabled()) continue;
    auto& b = t->Boxes();
    int32_t w = int32_t(b.width >> 16), h = int32_t(b.height >> 16);
    if (w <= 0 || h <= 0) continue;
    const MatrixRecord& m = b.matrix;
    int32_t x = m.m[2][0] >> 16, y = m.m[2][1] >> 16;
    r.right = int16_t(std::max<int32_t>(r.right, x + w));
    r.bottom = int16_t(std::max<int32_t>(r.bottom, y + h));
  }
  return r;
}

Track* MovieImpl::GetIndTrack(int32_t index) const {
  if (index < 1 || size_t(index) > tracks_.size()) return nullptr;
  return tracks_[size_t(index - 1)].get();
}

Track* MovieImpl::GetTrackByID(int32_t id) const {
  for (auto& t : tracks_)
    if (t->GetID() == id) return t.get();
  return nullptr;
}

namespace {
// With the characteristic flag, the visual type covers three handlers. Any other type is compared
// with the handler directly, flag or not.
bool OfType(const TrackImpl& t, OSType type, bool characteristic) {
  OSType h = t.Boxes().handler;
  if (characteristic && type == VisualMediaCharacteristic)
    return h == VideoMediaType || h == MPEGMediaType || h == FlashMediaType;
  return h == type;
}
}  // namespace

// index is 1-based and counts just the tracks that pass the filters, so it differs from the index
// GetIndTrack takes.
Track* MovieImpl::GetIndTrackType(int32_t index, OSType type, int32_t flags) const {
  int32_t n = 0;
  for (auto& t : tracks_) {
    if ((flags & movieTrackEnabledOnly) && !t->IsEnabled()) continue;
    if (!OfType(*t, type, flags & movieTrackCharacteristic)) continue;
    if (++n == index) return t.get();
  }
  return nullptr;
}

OSErr MovieImpl::GetDataSize64(int64_t start, int64_t duration, int64_t& size) const {
  size = 0;
  for (auto& t : tracks_) {
    int64_t s = 0;
    // Tracks without media, or whose own sum fails, add nothing and don't fail the movie's total.
    if (t->GetMedia() && t->GetDataSize64(start, duration, s) == noErr) size += s;
  }
  return noErr;
}

void MovieImpl::NextInterestingTime(int32_t flags, OSType type, int64_t t, double rate,
                                    int64_t& time, int64_t* duration) const {
  time = -1;
  for (auto& track : tracks_) {
    if (!track->IsEnabled() || !OfType(*track, type, true)) continue;
    int64_t found, d = 0;
    track->NextInterestingTime(flags, t, rate, found, &d);
    if (found < 0) continue;
    // Keeps the hit nearest to t: the smallest going forward, the largest going backward. On a tie
    // the earlier track's duration stands.
    if (time < 0 || (rate >= 0 ? found < time : found > time)) {
      time = found;
      if (duration) *duration = d;
    }
  }
}

OSErr MovieImpl::Task() {
  // Without a visual context there is nowhere to show a picture, which counts as success.
  if (!context_) return noErr;
  // The decoder is made at the first call that needs it and kept for later ones; a failed creation
  // is tried again next time.
  if (!decoder_) decoder_ = CreateStepDecoder(*this, context_);
  if (!decoder_) return noCodecErr;
  return StepDecoderShow(*decoder_, current_time_);
}

OSErr MovieImpl::BeginAudioExtraction(std::unique_ptr<AudioExtraction>& out) {
  OSErr err = noErr;
  out = CreateAudioExtraction(*this, err);
  return err;
}

}  // namespace detail

OSErr Movie::Open(const MovieProperties& properties, MoviePtr& out) {
  auto movie = std::make_shared<detail::MovieImpl>();
  OSErr err = movie->Load(properties);
  // On failure out stays untouched and the half-loaded movie is released here, closing its file.
  if (err) return err;
  out = movie;
  return noErr;
}

// ---------------------------------------------------------------------------- Time codes

namespace {
int32_t DropCount(const Media::TimeCodeDef& def) {
  // Frame labels skipped per minute when flag bit 0 is set: 2 at 30 frames, 4 at 60, and at least
  // 2 for lower counts.
  return (def.flags & 1) ? std::max(2, def.numFrames / 15) : 0;
}
}  // namespace

OSErr Media::TCTimeCodeToFrameNumber(const TimeCodeDef& def, const TimeCodeRecord& record,
                                     int64_t& frameNumber) {
  if (def.numFrames == 0) return paramErr;
  int64_t n = def.numFrames;
  int64_t minutes = int64_t(record.hours) * 60 + record.minutes;
  frameNumber = (minutes * 60 + record.seconds) * n + record.frames;
  int32_t drop = DropCount(def);
  // Labels are skipped every minute except each tenth. At 30 frames, 00:01:00 frame 2 is 1802 - 2
  // = 1800, and 00:10:00 frame 0 is 18000 - 2 * 9 = 17982.
  if (drop) frameNumber -= drop * (minutes - minutes / 10);
  return noErr;
}

OSErr Media::TCFrameNumberToTimeCode(const TimeCodeDef& def, int64_t frameNumber,
                                     TimeCodeRecord& record) {
  if (def.numFrames == 0) return paramErr;
  int64_t n = def.numFrames;
  int64_t f = frameNumber;
  if (f < 0) {
    // Negative numbers need flag bit 2; the record is then filled from the magnitude.
    if (!(def.flags & 4)) return paramErr;
    f = -f;
  }
  int32_t drop = DropCount(def);
  // Puts the skipped labels back so that plain division works below. At 30 frames perMinute is
  // 1798 and perTen 17982. Frame 1800 gives (1800 - 2) / 1798 = 1 and becomes 1802, or 00:01:00
  // frame 2. Taking drop off rest first accounts for the opening minute of each ten, which keeps
  // its full 1800 frames: 1799 stays as it is.
  if (drop) {
    int64_t perMinute = n * 60 - drop;
    int64_t perTen = n * 600 - 9 * drop;
    int64_t tens = f / perTen, rest = f % perTen;
    f += 9 * drop * tens;
    if (rest > drop) f += drop * ((rest - drop) / perMinute);
  }
  int64_t day = n * 86400;
  // Flag bit 1 wraps at 24 hours. This comes after the drop correction, because day counts labels
  // and not real frames.
  if (def.flags & 2) f %= day;
  record.frames = uint8_t(f % n);
  record.seconds = uint8_t((f / n) % 60);
  record.minutes = uint8_t((f / (n * 60)) % 60);
  // Without the wrap the hours can outgrow their byte, so they stop at 255.
  record.hours = uint8_t(std::min<int64_t>(f / (n * 3600), 255));
  return noErr;
}

}  // namespace platform::quicktime
