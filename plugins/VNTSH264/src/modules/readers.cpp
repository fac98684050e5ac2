// The buffered first block and the joined continuation files.
#include "vntsh264/readers.h"

#include "qverror/exceptions.h"
#include "qvutil/size_arranger.h"

namespace vntsh264 {

// Feeds the analysis and delivery graphs with file bytes. BufferedFileReader reads one block while
// it is constructed and then hands out that same unit once, so several probes can share a single
// disk read. MultiSourceFileReader presents files as one run of bytes: AddFile fills readers_ and
// sizes_ in step, NextUnit moves from file to file, and Seek maps a joined position onto one of
// them.
BufferedFileReader::BufferedFileReader(uint32_t block, const std::string& path) : path_(path) {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
  reader->SetFilename(path);
  qvutil::ContinuousBufferSourceSizeArrangerPtr arranger =
      qvutil::ContinuousBufferSourceSizeArranger::CreateInstance();
  arranger->SetUnitSize(block);
  arranger->Connect(reader);
  graph->Register(reader);
  graph->Register(arranger);
  graph->Activate();
  try {
    held_ = arranger->NextTypedUnit();
  } catch (...) {
    graph->Inactivate();
    throw;
  }
  graph->Inactivate();
}

void BufferedFileReader::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  // The note that more was wanted lets HeadHoldsOtherTransportStream tell a finished table scan
  // from one that ran out of data.
  if (handed_out_ || !held_) {
    asked_past_ = true;
    return;
  }
  handed_out_ = true;
  unit = held_;
}

void MultiSourceFileReader::AddFile(const std::string& path) {
  if (!graph_) graph_ = qvstream::GraphManager::CreateInstance();
  qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
  reader->SetFilename(path);
  graph_->Register(reader);
  readers_.push_back(reader);
  try {
    graph_->Activate();
    // The size is asked for while the reader is active. If that fails, the reader is taken out
    // again, so readers_ and sizes_ keep matching by index.
    sizes_.push_back(reader->GetFileSize());
  } catch (...) {
    graph_->Inactivate();
    graph_->Unregister(reader);
    readers_.pop_back();
    throw;
  }
  graph_->Inactivate();
}

void MultiSourceFileReader::Activate() {
  if (graph_) graph_->Activate();
  current_ = 0;
  for (auto& r : readers_) r->Seek(qvstream::kSeekBegin, 0);
}

void MultiSourceFileReader::Inactivate() {
  if (graph_) graph_->Inactivate();
}

void MultiSourceFileReader::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  while (current_ < readers_.size()) {
    unit = readers_[current_]->GetNextUnit();
    if (unit) return;
    ++current_;
  }
}

uint64_t MultiSourceFileReader::Seek(int32_t origin, int64_t offset) {
  if (origin != qvstream::kSeekBegin)
    throw qverror::LogicException("H.264 MultiSourceReader: can only seek with SEEK_MODE_SET",
                                  "src\\CSrcH264", 411);
  current_ = 0;
  for (auto& r : readers_) r->Seek(qvstream::kSeekBegin, 0);
  if (offset < 0) offset = 0;
  uint64_t rest = uint64_t(offset);
  uint64_t before = 0;
  for (size_t i = 0; i < readers_.size(); ++i) {
    // With sizes 100 and 50, offset 120 leaves rest 20 after the first file, so the second is
    // sought to 20 and 120 is returned.
    if (rest < sizes_[i]) {
      current_ = i;
      readers_[i]->Seek(qvstream::kSeekBegin, int64_t(rest));
      return before + rest;
    }
    rest -= sizes_[i];
    before += sizes_[i];
  }
  // Past the joined end there is no file to land in: a seek there is an error of the caller.
  current_ = readers_.size();
  throw qverror::InvalidParameterException(
      "offset", std::to_string(offset),
      "H.264 MultiSourceReader: seek position beyond the end of the files", "src\\CSrcH264", 430);
}

uint64_t MultiSourceFileReader::GetSize() {
  uint64_t total = 0;
  for (uint64_t s : sizes_) total += s;
  return total;
}

}  // namespace vntsh264
