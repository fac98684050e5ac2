// The MPEG Layer III encoder element: pulls interleaved 16-bit PCM from its upstream and hands
// out one parsed MPEG audio frame per pull. The output holds as many samples as the input, to
// the frame: the coder's start delay is skipped at the front and frames past the input's end
// are dropped. Settings come from an MP3EncoderParam, read when the element is activated.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <vector>

#include "qvmp3/mp3_kit.h"
#include "qvmpeg/elementary.h"
#include "qvpcm/pcm.h"
#include "qvstream/object.h"

namespace qvmp3 {

class MP3EncoderParam : public virtual qvstream::Object {
 public:
  virtual int32_t GetQuality() const = 0;     // 0 fast, 1 high, 2 best
  virtual uint32_t GetBitRate() const = 0;    // bit/s
  virtual int32_t GetSampleRate() const = 0;  // output, Hz
  virtual int32_t GetChannels() const = 0;    // output, 1 or 2
  virtual bool IsDualMono() const = 0;
  virtual int32_t GetPaddingMode() const = 0;  // 0, 1 or 2
  virtual int32_t GetVbrQuality() const = 0;   // 1..100; 0 constant bit rate
  virtual bool HasPrivateBit() const = 0;
  virtual bool HasCopyrightBit() const = 0;
  virtual bool HasOriginalBit() const = 0;
};
using MP3EncoderParamPtr = boost::intrusive_ptr<MP3EncoderParam>;

// Opens a kit encoder for the input and sets its output format and options as `param` asks,
// holding the kit's lock only meanwhile. Null when the kit refuses the input; else *delay gets
// the samples per channel the coder delays, which its users skip at the start.
kit::Handle OpenConfiguredEncoder(const MP3EncoderParam& param, int32_t rate, int32_t channels,
                                  int32_t* delay);

class MP3AudioEncoder;
using MP3AudioEncoderPtr = boost::intrusive_ptr<MP3AudioEncoder>;

class MP3AudioEncoder : public qvmpeg::MpegAudioSource {
 public:
  virtual void Connect(const qvpcm::IlvPcmSourcePtr& source) = 0;
  // Checks the bit rate against GetAllowedBitrates (qverror::InvalidParameterException).
  virtual void SetParam(const MP3EncoderParamPtr& param) = 0;
  // The bit rates (bit/s) offered for the input; empty when the coder refuses it.
  virtual std::vector<uint32_t> GetAllowedBitrates(int32_t sample_rate, int32_t channels,
                                                   int32_t quality) = 0;
  // Set before activation: the kit's start delay stays in front of the frames, for a file whose
  // header frame tells its readers to skip it, so no input sample is lost; the frames then run
  // on until they cover the input and the delay. Off: the delay's samples are never coded.
  virtual void KeepCoderDelay(bool keep) = 0;
  // After activation: the kit's start delay in samples per channel (the coder's and a Layer III
  // decoder's).
  virtual int32_t GetCoderDelay() const = 0;
  static MP3AudioEncoderPtr CreateInstance();
};

}  // namespace qvmp3
