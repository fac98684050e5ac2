// Server-archive indexers: the plain analysis and scans over the archive's MPEG data, with
// requests answered through the archive's VIX frame index where it has one.
#include "qvmpegrd/indexer_base.h"
#include "qvmpegrd/saf.h"

namespace qvmpegrd {
namespace detail {

namespace {
// Adapts the program, transport and video stream indexers to archives by confining their work to
// the MPEG data range and adding a faster search. The constructor parses the archive through the
// same graph and source that the plain indexer uses. PrepareIndex must run before FindIndex: it
// makes the first index points and sets frame_duration_, without which the frame index is not
// used. FindIndex then narrows in on a clock, by frame lookups if the archive has an index and by
// halving byte distances otherwise.
const char kModule[] = "qvmpegrd\\modules\\seachange_indexer_base.cpp";
}

template <class Plain>
SeaChangeIndexer<Plain>::SeaChangeIndexer(const qvstream::SeekableCBSourcePtr& source)
    : Plain(source) {
  archive_ = qvstream::AdoptNew(
      new detail::SeaChangeAnalyser(this->GetGraphSource()->graph, this->GetGraphSource()->source));
}

namespace {
int32_t ArchiveAudioCount(qvmpegrd::SeaChangeAnalyser& archive) {
  int32_t n = 0;
  archive.GetAudioStreamCount(n);
  return n;
}
IndexerPS::PsOptions ArchivePsOptions(qvmpegrd::SeaChangeAnalyser& archive) {
  IndexerPS::PsOptions o;
  o.skip_broken_packs = false;
  o.raw_analysis = false;
  o.fixed_raw_count = ArchiveAudioCount(archive);
  uint64_t size = 0;
  // Analysis has to start at the MPEG data, since the archive's own headers come before it.
  o.seek_to = static_cast<int64_t>(archive.GetMpegDataRange(size));
  o.type_message =
      "[SeaChangeIndexerPS::AnalyzeStream] the specified stream id does not have valid type. "
      "CID: %s, elmType: %d";
  return o;
}
}  // namespace

template <>
void SeaChangeIndexer<IndexerPS>::AnalyzeStream(IndexerBase::Streams& streams) {
  AnalyzePS(streams, ArchivePsOptions(*archive_), nullptr);
}
template <>
void SeaChangeIndexer<IndexerPS>::BuildGraph(IndexerBase::Streams& streams) {
  // The count is stored before BuildPS runs, so that it is already set while the graph is built.
  raw_audio_count_ = ArchiveAudioCount(*archive_);
  BuildPS(streams, ArchivePsOptions(*archive_));
}

template <>
void SeaChangeIndexer<IndexerTS>::AnalyzeStream(IndexerBase::Streams& streams) {
  TsOptions o;
  o.archive = true;
  uint64_t size = 0;
  o.seek_to = static_cast<int64_t>(archive_->GetMpegDataRange(size));
  AnalyzeTS(streams, o, nullptr);
}
template <>
void SeaChangeIndexer<IndexerTS>::BuildGraph(IndexerBase::Streams& streams) {
  TsOptions o;
  o.archive = true;
  BuildTS(streams, o);
}

template <>
void SeaChangeIndexer<IndexerVS>::AnalyzeStream(IndexerBase::Streams& streams) {
  AnalyzeVS(streams, "[SeaChangeIndexerVS::AnalyzeStream] AddIndex is not called?", nullptr);
}
template <>
void SeaChangeIndexer<IndexerVS>::BuildGraph(IndexerBase::Streams& streams) {
  BuildVS(streams, "[SeaChangeIndexerVS::BuildGraph] AddIndex is not called?");
}

template <class Plain>
void SeaChangeIndexer<Plain>::PrepareIndex() {
  uint64_t size = 0;
  const uint64_t start = archive_->GetMpegDataRange(size);
  this->ScanIndex(static_cast<int64_t>(start), -1, true);
  if (!archive_->HasIndex()) {
    // Halving needs a point at each end of the data, so the last one is added here; the frame
    // index path does without it.
    this->InsertLastIndex(static_cast<int64_t>(start), static_cast<int64_t>(size));
    return;
  }
  const float rate = archive_->GetFrameRate();
  if (rate == 0.0f)
    throw qverror::InvalidStreamException("seachange archive file do not contain frame rate info",
                                          kModule, __LINE__);
  // Durations are in 27 MHz ticks. The two fractional rates need their own values because the cast
  // below drops the fraction: 23.976 would become 23. A rate of 25 gives 1080000.
  if (rate == 23.976f)
    frame_duration_ = 1126125;
  else if (rate == 29.97f)
    frame_duration_ = 900900;
  else
    frame_duration_ = static_cast<int64_t>(27000000u / static_cast<uint32_t>(rate));
}

template <class Plain>
IndexInfoPtr SeaChangeIndexer<Plain>::FindIndex(int64_t clock) {
  this->scans_ = 0;
  IndexInfoPtr first = this->FirstIndex();
  // A clock at or before the first point needs no search, and an empty index returns null.
  if (!first || !first->IsBefore(clock)) return first;
  const bool vix = archive_->HasIndex() && frame_duration_ > 0;
  uint32_t frame = 0;
  if (vix)
    frame = static_cast<uint32_t>(static_cast<uint64_t>(clock) /
                                  static_cast<uint64_t>(frame_duration_));
  IndexInfoPtr lo, hi;
  int64_t last_position = -1;
  while (true) {
    this->Bracket(clock, lo, hi);
    if (clock - lo->GetMaxClock() < kTolerance) return lo;
    int64_t position;
    if (vix) {
      uint64_t at = 0;
      // FindFrame moves frame back to the one it used, so if the scan gave no point close enough,
      // the next round starts from there and steps back further.
      if (!archive_->FindFrame(frame, at))
        throw qverror::InvalidStreamException("can not get data position from seachange file ",
                                              kModule, __LINE__);
      position = static_cast<int64_t>(at);
      // The same GOP start again would make the same point again.
      if (position == last_position) return lo;
      this->ScanIndex(position, -1, false);
    } else {
      // If lo is the last point there is no gap to halve, so this comes before hi is read.
      if (this->IsLast(lo)) return lo;
      const int64_t gap = hi->GetPosition() - lo->GetPosition();
      const int64_t half = static_cast<int64_t>(static_cast<double>(gap) / 2);
      position = lo->GetPosition() + half;
      if (position == last_position) return lo;
      // For lo at 0 and hi at 1001, half is 500; the scan starts at 500 and is given the remaining
      // 501 bytes plus 1 MiB.
      this->ScanIndex(position, gap - half + 0x100000, false);
    }
    last_position = position;
    // Bounds the work for one request even when the scans keep giving new positions but none
    // within kTolerance.
    if (++this->scans_ >= IndexerBase::kMaxScans) return lo;
  }
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here.
template class SeaChangeIndexer<IndexerPS>;
template class SeaChangeIndexer<IndexerVS>;
template class SeaChangeIndexer<IndexerTS>;

}  // namespace detail
}  // namespace qvmpegrd
