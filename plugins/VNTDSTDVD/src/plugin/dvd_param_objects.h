// The DVD settings as the parameter interfaces of the elements the encode job builds: video
// encoder, MPEG audio encoder, AC-3 encoder and program-stream multiplexer. Each answer is read
// from the shared settings when it is asked, like the settings views they wrap.
#pragma once

#include "qvdolby/ac3_encoder.h"
#include "qvmpeg/mpeg_ps_muxer.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "vntdstdvd/dvd_params.h"

namespace vntdstdvd {

// Handed to the encoder selector by BuildVideoBranch, which keeps no pointer to it. Nothing is
// cached here, so a setting changed while a job runs shows in the next answer: two calls are equal
// only as long as the settings are left alone.
class DVDVideoParam : public qvmpeg::MpegVideoEncoderParam {
 public:
  explicit DVDVideoParam(DVDParamsPtr p) : c_(std::move(p)) {}
  int GetStreamType() const override { return c_.GetStreamType(); }
  // In bit/s. CheckRateBudget adds the same DVDVideoConfig value to the sound's rate and refuses a
  // sum above kMaxStreamRate; GetEncodeBitRate below is a separate setting which that check does
  // not read.
  int GetBitRate() const override { return c_.GetBitRate(); }
  int GetBufferSize() const override { return c_.GetBufferSize(); }
  qvvideo::FrameSize GetFrameSize() const override {
    const DVDFrameSize s = c_.GetFrameSize();
    return {s.width, s.height};
  }
  // Frames per second as a fraction, passed on without reducing it or checking for a zero
  // denominator. WarnOfVideoOverRate computes with the same setting: 1800 fields at 30000/1001
  // last 1800 * 1001 / (2 * 30000) = 30.03 seconds.
  qvvideo::Rational GetFrameRate() const override {
    const DVDFraction r = c_.GetFrameRate();
    return {r.num, r.den};
  }
  int GetAspectRatioCode() const override { return c_.GetAspectRatioInformation(); }
  // In bytes, unlike the bit rates: WarnOfVideoOverRate multiplies this setting by 8 before it
  // compares it with coded bits.
  int GetVbvBufferSize() const override { return c_.GetVbvBufferSize(); }
  bool IsVariableBitRate() const override { return c_.GetStreamFlag(); }
  int GetProfileAndLevel() const override { return c_.GetProfileLevel(); }
  int GetFrameMode() const override { return c_.GetFieldOrder(); }
  int GetChromaFormat() const override { return c_.GetChromaFormat(); }
  int32_t GetEncodeBitRate() const override { return c_.GetEncodeBitRate(); }
  int32_t GetMinBitRate() const override { return c_.GetMinBitRate(); }
  bool RepeatsSequenceHeader() const override { return c_.RepeatsSequenceHeader(); }
  int32_t GetMaxGopFrames() const override { return c_.GetMaxGopFrames(); }
  int32_t GetMaxIPDistance() const override { return c_.GetMaxIPDistance(); }
  int32_t GetQualityCode() const override { return c_.GetQualityCode(); }
  // A set of bits, so the cast matters only for the type. The job tests the kMveModeGopRateControl
  // bit before it builds any branch and refuses the run when it is set.
  int32_t GetModeFlags() const override { return static_cast<int32_t>(c_.GetModeFlags()); }
  qvvideo::Rational GetEncodeFrameRate() const override {
    const DVDFraction r = c_.GetEncodeFrameRate();
    return {r.num, r.den};
  }
  int32_t GetIntraDcBits() const override { return c_.GetIntraDcBits(); }
  int32_t GetRateControlMode() const override { return c_.GetRateControlMode(); }
  int32_t GetVbrMode() const override { return c_.GetVbrMode(); }
  int32_t GetVbrQuality() const override { return c_.GetVbrQuality(); }
  int32_t GetReservoirBufferSize() const override { return c_.GetReservoirBufferSize(); }
  int32_t GetExpenseBufferSize() const override { return c_.GetExpenseBufferSize(); }
  int32_t GetPictureStructure() const override { return c_.GetPictureStructure(); }
  int32_t GetVbvStartOccupancy() const override { return c_.GetVbvStartOccupancy(); }
  int32_t GetVbvEndOccupancy() const override { return c_.GetVbvEndOccupancy(); }
  int32_t GetTimeCode() const override { return c_.GetTimeCode(); }
  int64_t GetStartTime() const override { return c_.GetStartTime(); }

 private:
  DVDVideoConfig c_;
};

// Set on the MPEG layer 2 encoder by BuildMpegAudioBranch, for the program stream and the
// elementary stream as well as the VOB set.
class DVDAudioParam : public qvmpeg::MpegAudioInfo {
 public:
  explicit DVDAudioParam(DVDParamsPtr p) : c_(std::move(p)) {}
  int GetStreamType() const override { return c_.GetStreamType(); }
  int GetBitRate() const override { return c_.GetBitRate(); }
  int GetBufferSize() const override { return c_.GetBufferSize(); }
  int GetSampleRate() const override { return c_.GetSampleRate(); }
  // The bit is set when the frames carry no CRC.
  bool GetProtectionBit() const override { return !c_.HasErrorProtection(); }
  int GetMode() const override { return c_.GetMode(); }
  bool GetCopyright() const override { return c_.HasCopyright(); }
  bool GetOriginal() const override { return c_.IsOriginal(); }
  int GetEmphasis() const override { return c_.GetEmphasis(); }

 private:
  DVDAudioConfig c_;
};

// Serves both AC-3 encoders: BuildAc3Branch wraps it in ProAc3ParamAdaptor for the professional
// one and passes it directly to the other.
class DVDAc3Param : public qvdolby::Ac3EncoderParam {
 public:
  explicit DVDAc3Param(DVDParamsPtr p) : c_(std::move(p)) {}
  int GetSampleRateCode() override { return c_.GetSampleRateCode(); }
  int GetAudioCodingMode() override { return c_.GetAudioCodingMode(); }
  // An index into the AC-3 rate table, not a rate. By the table in CheckRateBudget, code 15 is 448
  // kbit/s, the highest a VOB set may use, and 16 is 512; a code outside 0 to 18 counts there as
  // no sound rate.
  int GetDataRateCode() override { return c_.GetDataRateCode(); }
  bool HasLfe() override { return c_.HasLfe(); }
  bool GetOptionFlag1() override { return c_.GetOptionFlag1(); }
  bool GetOptionFlag2() override { return c_.GetOptionFlag2(); }
  bool GetOptionFlag3() override { return c_.GetOptionFlag3(); }

 private:
  DVDAc3Config c_;
};

// Used for the program stream alone, where the job creates the MpegPSMuxer; the VOB set goes
// through its builder, and elementary streams are written without a multiplexer.
class DVDMuxParam : public qvmpeg::MpegPSParam {
 public:
  explicit DVDMuxParam(DVDParamsPtr p) : c_(std::move(p)) {}
  int GetStreamFormat() const override { return c_.GetStreamFormat(); }
  bool GetOption1() const override { return c_.GetOption1(); }
  bool GetOption2() const override { return c_.GetOption2(); }
  bool GetOption3() const override { return c_.GetOption3(); }
  bool GetOption4() const override { return c_.GetOption4(); }
  bool GetOption5() const override { return c_.GetOption5(); }
  bool GetOption6() const override { return c_.GetOption6(); }
  bool GetOption7() const override { return c_.GetOption7(); }
  int32_t GetPackSize() const override { return c_.GetPackSize(); }

 private:
  DVDMuxConfig c_;
};

}  // namespace vntdstdvd
