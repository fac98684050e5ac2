// The settings of one DVD destination instance (22 values) and the views that present them
// to the encoders, the multiplexer and the instance. Every answer is computed from the current
// values, so a changed setting is seen by the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

// Keeps a DVD target's settings as one flat run of int32 values and translates them for their
// consumers. The settings manager binds its widgets to the addresses of these fields, while five
// view classes hold a shared_ptr to the same block, so an edit shows in the next getter call and
// the block lives as long as its last holder. The getters pass a field through, convert it, or
// return a constant that the settings cannot change. They do not check ranges: the permitted
// choices come from the settings manager.
struct DVDParams {
  int32_t frame_size = 0;         // 0 720x480, 1 720x576
  int32_t frame_rate = 2;         // 0 23.976 with pulldown, 1 25, 2 29.97
  int32_t aspect_ratio_code = 2;  // 2 4:3, 3 16:9
  int32_t video_bitrate = 6000;   // kbit/s
  int32_t quality_code = 0;
  int32_t max_gop_size = 15;
  int32_t max_ip_distance = 3;
  int32_t is_closed_gop = 0;
  int32_t is_stable_ip_distance = 0;
  int32_t is_constant_gop_rate = 0;
  int32_t dc_prevision = 9;
  // 0 stereo, 1 joint stereo, 3 single channel; the settings list does not offer 2.
  int32_t mpeg_audio_acm = 0;
  int32_t has_mpeg_audio_copyright_bit = 0;
  int32_t has_mpeg_audio_original_bit = 0;
  int32_t mpeg_audio_bitrate = 224;
  int32_t pcm_channels = 2;
  // The one value without a settings widget, which is why there are 22 values but 21 config items.
  int32_t pcm_sample_rate = 48000;
  int32_t pcm_sample_bits = 16;
  // 0 mono, 2 stereo, 4 5.1 channels.
  int32_t ac3_acm = 2;
  int32_t ac3_data_rate = 384;
  int32_t format = 0;      // 0 VOB set, 1 program stream, 2 elementary streams
  int32_t audio_type = 0;  // 0 MPEG audio, 1 VOB-PCM, 2 AC-3

  // The index follows declaration order: 0 is frame_size, 5 is max_gop_size, 21 is audio_type.
  // Moving a field changes what an index means, and i must stay within 0 to 21.
  int32_t& operator[](int i) { return (&frame_size)[i]; }
};
// Indexing needs 22 equal slots without padding, 88 bytes in total. Adding a field or changing a
// type stops the build here until the count is revised.
static_assert(sizeof(DVDParams) == 22 * 4);

using DVDParamsPtr = std::shared_ptr<DVDParams>;

// Equality compares the members and does not reduce the fraction, so 30/1 and 60/2 are different.
struct DVDFraction {
  int32_t num, den;
  bool operator==(const DVDFraction&) const = default;
};
struct DVDFrameSize {
  int32_t width, height;
  bool operator==(const DVDFrameSize&) const = default;
};

class DVDVideoConfig {
 public:
  explicit DVDVideoConfig(DVDParamsPtr p) : p_(std::move(p)) {}
  int32_t GetStreamType() const { return 2; }
  // The setting is in kbit/s and the result in bit/s: the default 6000 becomes 6,000,000.
  int32_t GetBitRate() const { return p_->video_bitrate * 1000; }
  // Follows the VBV size plus a fixed margin: 229376 + 6144 = 235520.
  int32_t GetBufferSize() const { return GetVbvBufferSize() + 6144; }
  DVDFrameSize GetFrameSize() const;
  DVDFraction GetFrameRate() const;
  int32_t GetAspectRatioInformation() const { return p_->aspect_ratio_code; }
  int32_t GetVbvBufferSize() const { return 229376; }
  bool GetStreamFlag() const { return false; }
  int32_t GetProfileLevel() const { return 3; }
  int32_t GetFieldOrder() const { return 2; }
  int32_t GetChromaFormat() const { return 0; }
  int32_t GetEncodeBitRate() const { return GetBitRate(); }
  int32_t GetMinBitRate() const { return 0; }
  bool RepeatsSequenceHeader() const { return true; }
  int32_t GetMaxGopFrames() const { return p_->max_gop_size; }
  int32_t GetMaxIPDistance() const { return p_->max_ip_distance; }
  int32_t GetQualityCode() const { return p_->quality_code; }
  uint32_t GetModeFlags() const;
  DVDFraction GetEncodeFrameRate() const;
  int32_t GetIntraDcBits() const { return p_->dc_prevision; }
  int32_t GetRateControlMode() const { return 2; }
  int32_t GetVbrMode() const { return 1; }
  int32_t GetVbrQuality() const { return 80; }
  int32_t GetReservoirBufferSize() const { return 0; }
  int32_t GetExpenseBufferSize() const { return 0; }
  int32_t GetPictureStructure() const { return 1; }
  int32_t GetVbvStartOccupancy() const { return -1; }
  int32_t GetVbvEndOccupancy() const { return -1; }
  int32_t GetTimeCode() const { return 0; }
  int64_t GetStartTime() const { return -1; }
  DVDFrameSize GetHostFrameSize() const;
  DVDFraction GetPixelAspectRatio() const;

 private:
  DVDParamsPtr p_;
};

class DVDAudioConfig {
 public:
  explicit DVDAudioConfig(DVDParamsPtr p) : p_(std::move(p)) {}
  int32_t GetStreamType() const { return 3; }
  int32_t GetBitRate() const { return p_->mpeg_audio_bitrate * 1000; }
  int32_t GetBufferSize() const { return 4096; }
  // Fixed for MPEG audio; pcm_sample_rate has no effect here.
  int32_t GetSampleRate() const { return 48000; }
  bool HasErrorProtection() const { return true; }
  int32_t GetMode() const { return p_->mpeg_audio_acm; }
  bool HasCopyright() const { return p_->has_mpeg_audio_copyright_bit != 0; }
  bool IsOriginal() const { return p_->has_mpeg_audio_original_bit != 0; }
  int32_t GetEmphasis() const { return 0; }

 private:
  DVDParamsPtr p_;
};

class DVDPcmConfig {
 public:
  explicit DVDPcmConfig(DVDParamsPtr p) : p_(std::move(p)) {}
  int32_t GetSampleRate() const { return p_->pcm_sample_rate; }
  int32_t GetChannels() const { return p_->pcm_channels; }
  int32_t GetBitsPerSample() const { return p_->pcm_sample_bits; }
  // Bytes per stored sample: 16 bits take 2, while 20 and 24 bits both take a 4-byte container.
  int32_t GetContainerSize() const { return p_->pcm_sample_bits == 16 ? 2 : 4; }
  uint32_t GetChannelMask() const { return 0; }
  int32_t GetFormatTag() const { return 1; }

 private:
  DVDParamsPtr p_;
};

class DVDAc3Config {
 public:
  explicit DVDAc3Config(DVDParamsPtr p) : p_(std::move(p)) {}
  int32_t GetSampleRateCode() const { return 0; }
  int32_t GetAudioCodingMode() const;
  int32_t GetDataRateCode() const;
  // True for the 5.1 choice only, so mono and stereo report no LFE channel.
  bool HasLfe() const { return p_->ac3_acm == 4; }
  bool GetOptionFlag1() const { return false; }
  bool GetOptionFlag2() const { return false; }
  bool GetOptionFlag3() const { return false; }

 private:
  DVDParamsPtr p_;
};

// Exposes format and audio_type as raw codes, so their meaning must stay in step with the choice
// lists of the settings manager.
class DVDMuxConfig {
 public:
  explicit DVDMuxConfig(DVDParamsPtr p) : p_(std::move(p)) {}
  int32_t GetStreamFormat() const { return 2; }
  bool GetOption1() const { return true; }
  bool GetOption2() const { return true; }
  bool GetOption3() const { return false; }
  bool GetOption4() const { return false; }
  bool GetOption5() const { return false; }
  bool GetOption6() const { return false; }
  bool GetOption7() const { return true; }
  int32_t GetPackSize() const { return 2048; }
  int32_t GetFormat() const { return p_->format; }
  int32_t GetAudioType() const { return p_->audio_type; }

 private:
  DVDParamsPtr p_;
};
