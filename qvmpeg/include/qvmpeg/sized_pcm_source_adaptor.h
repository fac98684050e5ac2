// The reader between a planar PCM source and an encoder in the codec module: it hands out
// interleaved blocks of exactly the number of sample frames the encoder asks for, across unit
// boundaries, and the PCM supply the audio encoders call back through.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/xqempeg_abi.h"
#include "qvpcm/pcm.h"

namespace qvmpeg {
namespace detail {

class SizedPcmSourceAdaptor {
 public:
  static constexpr int32_t kMaxChannels = 64;

  // Takes the stream's format from the source now; more than 64 channels, no channels or no
  // container size are refused (qverror::InvalidStreamParamException).
  explicit SizedPcmSourceAdaptor(const boost::intrusive_ptr<qvpcm::PcmSource>& source);
  virtual ~SizedPcmSourceAdaptor();
  SizedPcmSourceAdaptor(const SizedPcmSourceAdaptor&) = delete;
  SizedPcmSourceAdaptor& operator=(const SizedPcmSourceAdaptor&) = delete;

  // Writes up to `frames` interleaved sample frames (channel 0 first, container-size samples)
  // to `destination`; fewer only at the end of the source, 0 once the end was reached. A unit
  // whose format differs from the stream's is refused rather than read past its channels.
  uint32_t Read(void* destination, uint32_t frames);

  bool AtEnd() const { return end_; }
  // Sample frames handed out so far.
  uint64_t FramesRead() const { return frames_read_; }
  int32_t GetChannels() const { return channels_; }
  int32_t GetContainerSize() const { return container_; }

 private:
  bool NextUnit();

  boost::intrusive_ptr<qvpcm::PcmSource> source_;
  boost::intrusive_ptr<qvpcm::PcmUnit> unit_;
  bool end_ = false;
  int32_t consumed_ = 0;
  const uint8_t* data_[kMaxChannels] = {};
  int32_t step_[kMaxChannels] = {};
  int32_t channels_ = 0;
  int32_t container_ = 0;
  uint64_t frames_read_ = 0;
};

// What an audio encoder element keeps behind the instance's user word.
struct PcmSupplyState {
  SizedPcmSourceAdaptor* reader = nullptr;
};

// The PCM supply of the audio encoders: reads instance->frames_per_call frames from the
// reader found through the user word; a count of 0 also sets the finished bit.
int32_t SupplyPcm(XqempegEncoderInstance* instance, void* destination);

}  // namespace detail
}  // namespace qvmpeg
