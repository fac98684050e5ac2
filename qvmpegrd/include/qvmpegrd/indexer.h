// An indexer maps presentation time to byte positions of one MPEG file. Readers ask it for the
// index point at or before a wanted time before they seek; the stream scan uses it for last
// time stamps and durations. Indexers are made by the factories below, by the kind of stream
// the file holds, and shared by shared pointer.
#pragma once

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvmpeg/cid.h"
#include "qvmpegrd/index_info.h"
#include "qvstream/graph_manager.h"
#include "qvstream/media_source.h"

namespace qvmpegrd {

class Indexer;
using IndexerPtr = boost::shared_ptr<Indexer>;

class Indexer {
 public:
  // The file source every graph of the indexer reads, registered in its own graph manager
  // (activated before every read, inactivated after it). Readers share both.
  struct UT_GRAPH_SOURCE {
    boost::intrusive_ptr<qvstream::GraphManager> graph;
    boost::intrusive_ptr<qvstream::SeekableCBSource> source;
    ~UT_GRAPH_SOURCE() {
      source.reset();
      graph.reset();
    }
  };
  using GraphSourcePtr = boost::shared_ptr<UT_GRAPH_SOURCE>;

  // Default index interval: 2 s of 27 MHz ticks.
  static constexpr int64_t kDefaultIndexInterval = 54000000;

  virtual GraphSourcePtr GetGraphSource() = 0;
  // Set before Start to reach the clock getters too. Returns the interval just set.
  virtual int64_t SetIndexInterval(int64_t interval) = 0;
  // A CID equal in all three fields to a registered one is ignored.
  virtual void AddIndex(const qvmpeg::CID& cid) = 0;
  // Analysis, first and last index points, then the indexer thread. Throws on a bad stream.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool HasIndex() = 0;
  // The sequence-header bytes kept for a video stream and their length (0, empty: none).
  virtual uint32_t FindStream(const qvmpeg::CID& cid, boost::shared_array<uint8_t>& header) = 0;
  // The point to start reading at for the clock: at or before it, within the index interval
  // where such a point can be found. Empty after Stop and before Start.
  virtual IndexInfoPtr GetIndex(int64_t clock) = 0;
  // The point found near the end of the file.
  virtual IndexInfoPtr GetLastIndex() = 0;
  virtual ~Indexer() = default;

  // By stream kind: program stream, transport stream or video elementary stream indexer.
  // Another kind throws std::logic_error "[Indexer::CreateInstance] Not supported yet.".
  static IndexerPtr CreateInstance(const boost::intrusive_ptr<qvstream::SeekableCBSource>& source);
  // The bit-rate indexers; use_stream_clocks 0 derives clocks from positions only.
  static IndexerPtr CreateInstance(const boost::intrusive_ptr<qvstream::SeekableCBSource>& source,
                                   int32_t use_stream_clocks);
  // Server archive indexers, by the archive's container type.
  static IndexerPtr CreateSeachangeInstance(
      const boost::intrusive_ptr<qvstream::SeekableCBSource>& source);
  // The same on a file reader for the path (the file opens at the first read).
  static IndexerPtr CreateInstanceForFile(const std::string& path);
  static IndexerPtr CreateBitrateInstanceForFile(const std::string& path,
                                                 int32_t use_stream_clocks);
  // A bit-rate indexer of the same file as `sharing` (another one made here) that takes the
  // rate of the file's start from it instead of reading the file to measure it again.
  static IndexerPtr CreateBitrateInstanceForFile(const std::string& path, int32_t use_stream_clocks,
                                                 const IndexerPtr& sharing);
  static IndexerPtr CreateSeachangeInstanceForFile(const std::string& path);

  // Frame number of a GOP header's time code; gop points at its 00 00 01 B8 start code.
  // Rates other than 23.976, 24, 25, 29.97, 30, 50, 59.94 and 60 throw std::logic_error.
  static int GetGOPTimeCode(const uint8_t* gop, int rate_numerator, int rate_denominator);
};

namespace detail {
// Stream kind by the MPEG stream analyser: 0 MPEG-1 system, 1 MPEG-2 program, 2 transport,
// 3/4 MPEG-1/2 video elementary; anything else is not indexable.
int GetStreamKind(const boost::intrusive_ptr<qvstream::SeekableCBSource>& source);
}  // namespace detail

}  // namespace qvmpegrd
