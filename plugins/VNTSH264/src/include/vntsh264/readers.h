// The byte sources of the H.264 import: the first block of a file held in memory for the
// analysis graphs, and a file with its continuation files read as one seekable stream.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>
#include <vector>

#include "qvstream/file_reader.h"
#include "qvstream/graph_manager.h"
#include "qvstream/media_source.h"

namespace vntsh264 {

class BufferedFileReader : public qvstream::ContinuousBufferSource {
 public:
  // Reads the first `block` bytes of the file (fewer for a shorter file, none for an empty one).
  BufferedFileReader(uint32_t block, const std::string& path);
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Each activation hands the block out once more.
  void Activate() override { handed_out_ = asked_past_ = false; }
  void Inactivate() override { handed_out_ = false; }
  uint32_t HeldSize() const { return held_ ? held_->GetSize() : 0; }
  // Whether, since the last activation, a reader asked for bytes after the block: what it made
  // of the block may then differ from what it would make of the longer file.
  bool AskedPastBlock() const { return asked_past_; }

 private:
  std::string path_;
  boost::intrusive_ptr<qvstream::ContinuousBufferUnit> held_;
  bool handed_out_ = false;
  bool asked_past_ = false;
};
using BufferedFileReaderPtr = boost::intrusive_ptr<BufferedFileReader>;

class MultiSourceFileReader : public qvstream::SeekableCBSource {
 public:
  MultiSourceFileReader() = default;
  // Opens the file once for its size; raises the file reader's error when it cannot.
  void AddFile(const std::string& path);
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override;
  void Inactivate() override;
  // Only kSeekBegin; an offset at or past the joined end is refused.
  uint64_t Seek(int32_t origin, int64_t offset) override;
  uint64_t GetSize() override;

 private:
  std::vector<qvstream::FileReaderPtr> readers_;
  std::vector<uint64_t> sizes_;
  size_t current_ = 0;
  qvstream::GraphManagerPtr graph_;
};
using MultiSourceFileReaderPtr = boost::intrusive_ptr<MultiSourceFileReader>;

}  // namespace vntsh264
