// Bit-rate indexers: the plain indexers' analysis plus one measured rate, from which every
// point after the first takes its clocks (optionally shifted by the streams' own clocks).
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

template <>
void BitrateIndexer<IndexerPS>::AnalyzeStream(IndexerBase::Streams& streams) {
  PsOptions options;
  options.rate_window = 135000000;
  bitrate_ = 0;
  AnalyzePS(streams, options, &bitrate_);
  CheckRate(bitrate_);
}

template <>
void BitrateIndexer<IndexerTS>::AnalyzeStream(IndexerBase::Streams& streams) {
  TsOptions options;
  options.measure_rate = true;
  bitrate_ = 0;
  AnalyzeTS(streams, options, &bitrate_);
  CheckRate(bitrate_);
}

template <>
void BitrateIndexer<IndexerVS>::AnalyzeStream(IndexerBase::Streams& streams) {
  bitrate_ = 0;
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
  this->SearchLastIndex(position, size, [this](int64_t at) {
    return MakeBitrateIndexInfo(at, bitrate_, this->GetStreams(), use_clocks_);
  });
}

template class BitrateIndexer<IndexerPS>;
template class BitrateIndexer<IndexerVS>;
template class BitrateIndexer<IndexerTS>;

}  // namespace detail
}  // namespace qvmpegrd
