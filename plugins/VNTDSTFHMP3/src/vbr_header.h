// What a variable-bit-rate MP3 file needs so that players know its length: a first frame that
// carries no sound but the frame count, the byte count, a seek table and the start and end
// padding. Decoders that read it also take a fixed decoder delay off the front, so the sound
// that goes into the encoder is led by that many silent samples, and the frame says so.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "qvpcm/pcm.h"
#include "qvstream/media_source.h"

namespace vntdstfhmp3 {

// Samples per channel a reader of the header frame skips beyond the padding it states.
constexpr int32_t kReaderSkip = 529;

// The upstream's PCM led by kReaderSkip silent samples; counts the upstream's own samples.
class LeadInSource : public qvpcm::IlvPcmSource {
 public:
  explicit LeadInSource(qvpcm::IlvPcmSourcePtr upstream) : upstream_(std::move(upstream)) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  uint64_t Samples() const { return samples_; }

 private:
  qvpcm::IlvPcmSourcePtr upstream_;
  bool led_ = false;
  uint64_t samples_ = 0;
};

// Passes the encoder's frames on after a first frame of zeros that holds the header's place;
// keeps every frame's size for the seek table.
class HeaderFrameStage : public qvstream::ContinuousBufferSource {
 public:
  explicit HeaderFrameStage(qvstream::ContinuousBufferSourcePtr upstream)
      : upstream_(std::move(upstream)) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

  // The header frame for `samples` samples per channel of sound; empty when no frame passed.
  std::vector<uint8_t> BuildHeader(uint64_t samples, const std::string& coder) const;

 private:
  qvstream::ContinuousBufferSourcePtr upstream_;
  boost::intrusive_ptr<qvstream::ContinuousBufferUnit> first_;
  bool reserved_ = false;
  uint32_t header_ = 0;       // the first sound frame's header
  uint32_t header_size_ = 0;  // bytes of the place held
  std::vector<uint32_t> sizes_;
};

// Writes the header frame over the place held at the start of the file (an I/O failure throws
// the file writer's exception).
void WriteHeaderFrame(const std::string& path, const std::vector<uint8_t>& frame);

}  // namespace vntdstfhmp3
