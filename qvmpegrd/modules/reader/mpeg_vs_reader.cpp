// Readers of single-stream files: the video elementary reader reads the file through the
// video parser directly; the audio elementary reader exists so the factory can name the
// kind, but cannot be activated.
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/broken_packet_skipper.h"
#include "qvmpegrd/reader_base.h"

namespace qvmpegrd {
namespace detail {
namespace {
const char kModule[] = "qvmpegrd\\modules\\mpeg_vs_reader.cpp";
}  // namespace

// The file has one stream: a second, different one has nothing to read from.
void MpegVSReader::AddBranch(const qvmpeg::CID& cid,
                             const boost::intrusive_ptr<qvmpeg::MpegElmSource>& branch) {
  if (!GetBranches().empty() && !(GetBranches().front().cid == cid))
    throw qverror::InvalidParameterException(
        "CID", cid.ToString(),
        "[MpegVSReader::AddBranch] a video elementary stream has only one stream", kModule,
        __LINE__);
  MpegReaderBase::AddBranch(cid, branch);
}

void MpegVSReader::BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) {
  if (branches.empty()) return;
  ST_BRANCH& b = branches.front();
  b.wrap = kWrapVideo;
  b.graph = qvstream::GraphManager::CreateInstance();
  qvmpeg::MpegVideoParserPtr parser = qvmpeg::MpegVideoParser::CreateInstance();
  b.graph->Register(parser);
  parser->Connect(source->source);
  boost::intrusive_ptr<SequenceEndCodeTrimmer> trimmer(new SequenceEndCodeTrimmer());
  b.graph->Register(trimmer);
  trimmer->Connect(parser);
  qvmpeg::MpegVideoTimerPtr timer = qvmpeg::MpegVideoTimer::CreateInstance();
  b.graph->Register(timer);
  timer->Connect(trimmer);
  b.output = timer;
}

void MpegASReader::BuildGraph(const Indexer::GraphSourcePtr&, BranchList&) {
  throw std::logic_error("[MpegASReader::BuildGraph] Not Implemented");
}

}  // namespace detail
}  // namespace qvmpegrd
