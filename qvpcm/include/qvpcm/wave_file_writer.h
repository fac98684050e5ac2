// Pass-through PCM element that also writes what it pulls into a RIFF/WAVE file. The header
// goes in at the end of the stream (or at Inactivate), when the data size is known.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qvpcm/pcm.h"

namespace qvpcm {

class WaveFileWriter : public virtual PcmSource {
 public:
  static boost::intrusive_ptr<WaveFileWriter> CreateInstance();
  virtual void Connect(const IlvPcmSourcePtr& source) = 0;
  // UTF-8.
  virtual void SetFilename(const std::string& file_name) = 0;
  // 1: extensible header (the default), 0: plain PCM header.
  virtual void SetExtensible(int extensible) = 0;
};
using WaveFileWriterPtr = boost::intrusive_ptr<WaveFileWriter>;

namespace detail {

class WaveFileWriter : public qvpcm::WaveFileWriter {
 public:
  WaveFileWriter() = default;
  ~WaveFileWriter() override;

  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) override;
  void Connect(const IlvPcmSourcePtr& source) override { source_ = source; }
  void SetFilename(const std::string& file_name) override { file_name_ = file_name; }
  void SetExtensible(int extensible) override { header_kind_ = extensible; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  void WriteHeaderAndClose();
  void Write32(uint32_t value, int line);
  void Write16(uint16_t value, int line);
  void WriteTag(const char* tag, size_t size);

  int header_kind_ = 1;
  IlvPcmSourcePtr source_;
  std::string file_name_;
  std::FILE* file_ = nullptr;
  // 64 bits so a stream past 4 GiB is counted right; the header fields are clamped.
  uint64_t data_bytes_ = 0;
  int container_size_ = 0;
};

}  // namespace detail
}  // namespace qvpcm
