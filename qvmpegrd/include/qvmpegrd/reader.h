// The MPEG file reader: opens one program, transport or video elementary file through the
// file's indexer and serves each selected stream, addressed by its CID, as a separately
// pulled stream of timed units between an in point and an out point. Streams are taken out
// through reader branches (reader_branch.h), which add themselves with AddBranch.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "qvmpeg/cid.h"
#include "qvmpeg/elementary.h"
#include "qvstream/element.h"

namespace qvmpegrd {

class Indexer;
class MpegReader;
using MpegReaderPtr = boost::intrusive_ptr<MpegReader>;

class MpegReader : public virtual qvstream::Element {
 public:
  // -1 means from the start and is kept as 0.
  virtual void SetInPoint(int64_t t) = 0;
  // -1 means no out point.
  virtual void SetOutPoint(int64_t t) = 0;
  // Whether the cross-stream time stamp adjuster is put in (default true); read when the
  // graphs are built, at the first activation.
  virtual void SetUseTSAdjuster(bool use) = 0;
  virtual void AddBranch(const qvmpeg::CID& cid,
                         const boost::intrusive_ptr<qvmpeg::MpegElmSource>& branch) = 0;
  // 27 MHz ticks, known after the first activation (-1 before).
  virtual int64_t GetDuration() = 0;
  // Next unit of the stream, null at its end.
  virtual boost::intrusive_ptr<qvmpeg::MpegElmUnit> PullUnit(const qvmpeg::CID& cid) = 0;
  // The sequence-header bytes the indexer keeps for the stream, and their length.
  virtual int32_t FindIndexedStream(const qvmpeg::CID& cid,
                                    boost::shared_array<uint8_t>& header) = 0;
  // Null while the stream's branch graph is inactive.
  virtual boost::intrusive_ptr<qvmpeg::MpegElmInfo> GetStreamInfo(const qvmpeg::CID& cid) = 0;
  virtual int64_t GetInPoint() = 0;
  virtual int64_t GetOutPoint() = 0;
  // A branch element going away: the reader keeps its stream but no longer the element. The
  // reader holds its branches uncounted (each branch counts the reader), so the two never
  // keep each other alive.
  virtual void ForgetBranchElement(const qvmpeg::MpegElmSource* branch) = 0;

  // Probes the file behind the indexer and creates the reader for its kind; a kind without
  // reader raises qverror::InvalidStreamException.
  static MpegReaderPtr CreateInstance(const boost::shared_ptr<Indexer>& indexer);
};

}  // namespace qvmpegrd
