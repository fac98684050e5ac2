// Bit-rate indexers: the plain indexers' analysis plus one measured rate, from which every
// point after the first takes its clocks (optionally shifted by the streams' own clocks).
#include <algorithm>
#include <type_traits>
#include <vector>

#include "qvmpegrd/indexer_base.h"

namespace qvmpegrd {
namespace detail {

namespace {
const char kModule[] = "qvmpegrd\\modules\\bitrate_indexer_base.cpp";

void CheckRate(int64_t rate) {
  // A rate of 0 would divide every position by zero.
  if (rate <= 0)
    throw qverror::InvalidStreamException(
        "[BitrateIndexerBase::AnalyzeStream] the bit rate of the stream cannot be measured",
        kModule, __LINE__);
}
}  // namespace

enum class Layout { kProgram, kTransport, kVideo };
constexpr int64_t kTransportSyncBytes = 204 * 16;

template <class Plain>
constexpr Layout LayoutOf() {
  if constexpr (std::is_same_v<Plain, IndexerTS>)
    return Layout::kTransport;
  else if constexpr (std::is_same_v<Plain, IndexerVS>)
    return Layout::kVideo;
  else
    return Layout::kProgram;
}

// Whether the bytes hold the start of a PES packet (a picture or sequence header in a video
// elementary stream) of one of the streams. A reader positioned after the last such start
// finds nothing to time, so a positions-only last point must lie before one.
bool HoldsStart(Layout layout, const std::vector<uint8_t>& b, const IndexerBase::Streams& streams) {
  const size_t n = b.size();
  if (layout == Layout::kTransport) {
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (b[i] != 0x47 || (i + 188 < n && b[i + 188] != 0x47)) continue;
      if (!(b[i + 1] & 0x40)) continue;
      const uint16_t pid = uint16_t(((b[i + 1] & 0x1F) << 8) | b[i + 2]);
      for (const auto& s : streams)
        if (s.cid.GetPID() == pid) return true;
    }
    return false;
  }
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t code = b[i + 3];
    if (layout == Layout::kVideo) {
      if (code == 0x00 || code == 0xB3) return true;
      continue;
    }
    for (const auto& s : streams)
      if (s.cid.GetStreamId() == code) return true;
  }
  return false;
}

// Reads [from, to) of the source, bounded by the end of the file.
std::vector<uint8_t> ReadRange(qvstream::SeekableCBSource& source, int64_t from, int64_t to) {
  std::vector<uint8_t> bytes;
  source.Seek(qvstream::kSeekBegin, from);
  while (int64_t(bytes.size()) < to - from) {
    boost::intrusive_ptr<qvstream::ContinuousBufferUnit> unit = source.NextTypedUnit();
    if (!unit || unit->GetSize() == 0) break;
    const size_t take = std::min<size_t>(unit->GetSize(), size_t(to - from) - bytes.size());
    bytes.insert(bytes.end(), unit->GetBuffer(), unit->GetBuffer() + take);
  }
  return bytes;
}

template <>
void BitrateIndexer<IndexerPS>::AnalyzeStream(IndexerBase::Streams& streams) {
  PsOptions options;
  options.rate_window = 135000000;
  bitrate_ = 0;
  measured_itself_ = true;
  AnalyzePS(streams, options, &bitrate_);
  CheckRate(bitrate_);
}

template <>
void BitrateIndexer<IndexerTS>::AnalyzeStream(IndexerBase::Streams& streams) {
  TsOptions options;
  bitrate_ = 0;
  MeasuredRate& shared = *measured_;
  {
    std::unique_lock lock(shared.m);
    shared.cv.wait(lock, [&] { return !shared.measuring; });
    if (shared.done)
      bitrate_ = shared.rate;
    else
      shared.measuring = true;
  }
  measured_itself_ = bitrate_ == 0;
  if (!measured_itself_) {
    AnalyzeTS(streams, options, nullptr);
    return;
  }
  options.measure_rate = true;
  const auto finish = [&](bool measured) {
    std::lock_guard lock(shared.m);
    shared.measuring = false;
    shared.done = measured;
    if (measured) shared.rate = bitrate_;
    shared.cv.notify_all();
  };
  try {
    AnalyzeTS(streams, options, &bitrate_);
  } catch (...) {
    finish(false);
    throw;
  }
  finish(bitrate_ > 0);
  CheckRate(bitrate_);
}

template <>
void BitrateIndexer<IndexerVS>::AnalyzeStream(IndexerBase::Streams& streams) {
  bitrate_ = 0;
  measured_itself_ = true;
  AnalyzeVS(streams, "[IndexerVS::AnalyzeStream] AddIndex is not called?", &bitrate_);
  CheckRate(bitrate_);
}

template <class Plain>
void BitrateIndexer<Plain>::BuildGraph(IndexerBase::Streams& streams) {
  if (!use_clocks_) return;
  Plain::BuildGraph(streams);
}

template <class Plain>
void BitrateIndexer<Plain>::ScanIndex(int64_t position, int64_t size, bool first) {
  IndexInfoPtr point;
  try {
    this->PositionGraphs(position, size);
    if (first)
      point = use_clocks_ ? FirstPSIndex::GetClock(this->GetStreams())
                          : MakeZeroIndexInfo(this->GetStreams());
    else
      point = MakeBitrateIndexInfo(position, bitrate_, this->GetStreams(), use_clocks_);
    this->InactivateGraphs();
  } catch (const qverror::StreamTooShortException&) {
    // A file that ends before every stream showed its first clock is too short, not broken.
    this->InactivateGraphs();
    if (first)
      throw qverror::StreamTooShortException(
          "[IndexerBase::ScanIndex] unable to create first index", kModule, __LINE__);
    return;
  } catch (const std::exception&) {
    this->InactivateGraphs();
    if (first)
      throw qverror::InvalidStreamException("[IndexerBase::ScanIndex] unable to create first index",
                                            kModule, __LINE__);
    return;
  }
  if (point) this->InsertSorted(point);
}

template <class Plain>
void BitrateIndexer<Plain>::InsertLastIndex(int64_t position, int64_t size) {
  // With stream clocks the getters prove data after a candidate. Positions alone prove
  // nothing: a short file's last step can hold no packet start at all, and a reader there
  // would measure a duration of 0. Each candidate scans only the bytes the one after it did
  // not (plus a packet's overlap), so the search reads the tail once, taking the candidates
  // in turn.
  int64_t scanned_from = -1;
  const auto make = [this, &scanned_from](int64_t at) -> IndexInfoPtr {
    if (!use_clocks_) {
      qvstream::SeekableCBSourcePtr source = this->GetSource();
      // Padding after the data holds no packet start: the search reads up to the data's end.
      const int64_t file_end = std::min(int64_t(source->GetSize()), this->SearchEnd());
      // The transport parser locks on only with 204 x 16 bytes before it.
      if (LayoutOf<Plain>() == Layout::kTransport && file_end - at < kTransportSyncBytes)
        return nullptr;
      const int64_t end = scanned_from < 0 ? file_end : scanned_from + 188;
      const bool found =
          HoldsStart(LayoutOf<Plain>(), ReadRange(*source, at, end), this->GetStreams());
      scanned_from = at;
      if (!found) return nullptr;
    }
    return MakeBitrateIndexInfo(at, bitrate_, this->GetStreams(), use_clocks_);
  };
  this->SearchLastIndex(position, size, make, !use_clocks_);
}

template class BitrateIndexer<IndexerPS>;
template class BitrateIndexer<IndexerVS>;
template class BitrateIndexer<IndexerTS>;

}  // namespace detail
}  // namespace qvmpegrd
