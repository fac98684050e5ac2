// The reader factory: classifies the first bytes of the indexer's file and creates the reader
// for that kind of stream.
#include "qverror/exceptions.h"
#include "qvmpeg/program_stream.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/reader_base.h"

namespace qvmpegrd {
namespace {
const char kModule[] = "qvmpegrd\\modules\\mpeg_reader.cpp";
}  // namespace

MpegReaderPtr MpegReader::CreateInstance(const boost::shared_ptr<Indexer>& indexer) {
  if (!indexer)
    throw qverror::InvalidParameterException(
        "indexer", "null", "[MpegReader::CreateInstance] no indexer", kModule, __LINE__);
  const Indexer::GraphSourcePtr record = indexer->GetGraphSource();
  int32_t kind = -1;
  {
    qvstream::GraphManagerPtr probe = qvstream::GraphManager::CreateInstance();
    qvmpeg::MpegStreamAnalyzerPtr analyzer = qvmpeg::MpegStreamAnalyzer::CreateInstance();
    probe->Register(analyzer);
    analyzer->Connect(record->source);
    try {
      record->graph->Activate();
      // The indexer may have left the source anywhere; the kind is that of the file's head.
      record->source->Seek(qvstream::kSeekBegin, 0);
      probe->Activate();
      kind = analyzer->GetStreamType();
    } catch (...) {
      probe->Inactivate();
      record->graph->Inactivate();
      throw;
    }
    probe->Inactivate();
    record->graph->Inactivate();
  }
  switch (kind) {
    case qvmpeg::MpegStreamAnalyzer::kMpeg1System:
    case qvmpeg::MpegStreamAnalyzer::kMpeg2Program:
      return new detail::MpegPSReader(indexer);
    case qvmpeg::MpegStreamAnalyzer::kTransport:
      return new detail::MpegTSReader(indexer);
    case qvmpeg::MpegStreamAnalyzer::kMpeg1Video:
    case qvmpeg::MpegStreamAnalyzer::kMpeg2Video:
      return new detail::MpegVSReader(indexer);
    case qvmpeg::MpegStreamAnalyzer::kMpegAudio:
      return new detail::MpegASReader(indexer);
    default:
      throw qverror::InvalidStreamException(
          "[MpegReader::CreateInstance] invalid or not supported stream", kModule, __LINE__);
  }
}

}  // namespace qvmpegrd
