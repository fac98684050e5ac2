// The first frame of an MP3 file that carries no sound but the frame count, the byte count, a
// seek table and the start and end padding: players learn a variable-bit-rate file's length,
// and decoders that read it take the coder's delay off the front and the padding off the end,
// so the sound decodes from its first sample to its last, at any bit rate.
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

// The upstream's PCM as it is; counts its samples.
class CountingSource : public qvpcm::IlvPcmSource {
 public:
  explicit CountingSource(qvpcm::IlvPcmSourcePtr upstream) : upstream_(std::move(upstream)) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  uint64_t Samples() const { return samples_; }

 private:
  qvpcm::IlvPcmSourcePtr upstream_;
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

  // The header frame for `samples` samples per channel of sound that the frames hold after
  // `start_pad` samples of the coder's delay (the readers' own skip not counted); "Info" for a
  // constant bit rate, "Xing" otherwise. Empty when no frame passed.
  std::vector<uint8_t> BuildHeader(uint64_t samples, uint32_t start_pad, bool constant,
                                   const std::string& coder) const;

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
