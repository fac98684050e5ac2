// The sound a DV frame carries in its audio DIF blocks: the source pack of each half of the
// frame's DIF sequences, and the samples shuffled over those blocks. Private to the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::quicktime::detail {

// The sound facts of one DV frame, from its first audio source pack.
struct DvAudioFormat {
  int32_t sampleRate = 0;    // 48000, 44100 or 32000
  int32_t samples = 0;       // samples per channel in this frame
  int32_t channels = 0;      // 2 per DIF channel at 16 bits, 4 per DIF channel at 12 bits
  bool nonlinear12 = false;  // 12-bit nonlinear samples
};

// False when the bytes are not a whole DV frame or it holds no source pack.
bool ReadDvAudioFormat(const uint8_t* frame, size_t size, DvAudioFormat& out);

// The frame's samples, interleaved, as 32-bit values with the sample in the top bits: `channels`
// per sample frame, `format.samples` sample frames. Channels the frame does not carry, and
// samples the recorder marked as errors, are silence. False when the frame is not DV.
bool DecodeDvAudio(const uint8_t* frame, size_t size, int32_t channels, DvAudioFormat& format,
                   std::vector<int32_t>& out);

}  // namespace platform::quicktime::detail
