// Reader branches: the source elements through which a graph takes one stream out of a
// reader. Each is bound to one reader under the stream's CID, pulls that stream's timed
// units and shows the stream's info to the elements below. The video branch also finds
// where decoding must start for the reader's in point.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_array.hpp>
#include <cstdint>

#include "qvaac/aac.h"
#include "qvaes3/smpte302m.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/reader.h"
#include "qvvob/vob.h"

namespace qvmpegrd {

#define QVMPEGRD_THIN_BRANCH(Name, Source)                                    \
  class Name : public Source {                                                \
   public:                                                                    \
    virtual void Connect(const MpegReaderPtr& reader) = 0;                    \
    static boost::intrusive_ptr<Name> CreateInstance(const qvmpeg::CID& cid); \
  };                                                                          \
  using Name##Ptr = boost::intrusive_ptr<Name>;

QVMPEGRD_THIN_BRANCH(MpegReaderSmpte302mBranch, qvaes3::Smpte302mSource)
QVMPEGRD_THIN_BRANCH(MpegReaderAncillaryAudioBranch, qvmediastream::AncillaryAudioSource)
QVMPEGRD_THIN_BRANCH(MpegReaderAudioBranch, qvmpeg::MpegAudioSource)
QVMPEGRD_THIN_BRANCH(MpegReaderAc3Branch, qvmpeg::Ac3Source)
QVMPEGRD_THIN_BRANCH(MpegReaderPcmAudioBranch, qvmpeg::VobPcmSource)
QVMPEGRD_THIN_BRANCH(MpegReaderVela8ChPcmBranch, qvmpeg::Vela8ChPcmSource)
QVMPEGRD_THIN_BRANCH(MpegReaderAacBranch, qvaac::AACSource)

#undef QVMPEGRD_THIN_BRANCH

class MpegReaderSubPicBranch : public qvvob::SubPicSource {
 public:
  virtual void Connect(const MpegReaderPtr& reader) = 0;
  static boost::intrusive_ptr<MpegReaderSubPicBranch> CreateInstance(const qvmpeg::CID& cid);
};
using MpegReaderSubPicBranchPtr = boost::intrusive_ptr<MpegReaderSubPicBranch>;

class MpegReaderVideoBranch : public qvmpeg::MpegVideoSource {
 public:
  virtual void Connect(const MpegReaderPtr& reader) = 0;
  // The stream's sequence header as the reader's indexer keeps it; returns its length.
  virtual int32_t GetSequenceHeader(boost::shared_array<uint8_t>& header) = 0;
  static boost::intrusive_ptr<MpegReaderVideoBranch> CreateInstance(const qvmpeg::CID& cid);
};
using MpegReaderVideoBranchPtr = boost::intrusive_ptr<MpegReaderVideoBranch>;

}  // namespace qvmpegrd
