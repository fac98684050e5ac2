// Professional AC-3 encoder element and the adaptor of the DVD AC-3 settings.
#include "qvdolby/pro_ac3_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/module_loader.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvac3professional {
namespace detail {

namespace {
const char kSourceFile[] = "qvac3professional\\modules\\ac3_encoder";

// The parameter exceptions also carry the values they allow.
class ParamError : public qverror::InvalidParameterException {
 public:
  // Passes the value to the base as decimal text, then sets the texts again through SetTexts so
  // that the exception also names the allowed values.
  ParamError(const std::string& parameter, int value, const std::string& allowed,
             const std::string& message, int line)
      : InvalidParameterException(parameter, platform::Format("%d", value), message, kSourceFile,
                                  line) {
    SetTexts(parameter, platform::Format("%d", value), allowed);
  }
};

// Copies the ParamError into a plain InvalidParameterException, so the object in flight has the
// base type and handlers never meet the file-local class. The line argument is only a number to
// report; callers pass fixed values.
[[noreturn]] void Throw(const std::string& parameter, int value, const std::string& allowed,
                        const std::string& message, int line) {
  throw qverror::InvalidParameterException(ParamError(parameter, value, allowed, message, line));
}

const char kUnitSizeText[] =
    "AC3Encoder::NextUnit: source must give us units of AC3_NBLOCKS * AC3_SAMPLES_PER_BLOCK "
    "samples";
}  // namespace

// Only stores the paths and allocates the zeroed frame buffer; the encoder library is not loaded
// until Activate.
AC3Encoder::AC3Encoder(const std::string& encoder_path, const std::string& sub_encoder_path)
    : frame_(new double[kProFrameSamples * kProFrameSlots]()),
      encoder_path_(encoder_path),
      sub_encoder_path_(sub_encoder_path) {}

AC3Encoder::~AC3Encoder() {
  Unload();
}

// Appends to the caller's list without clearing it, and adds nothing while no source is connected.
void AC3Encoder::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

// Returns the element to its unloaded state from any stage of activation, and may be called
// repeatedly. A handle of -1 means that there is no encoder instance to release. The parameters,
// the source and ended_ are left alone.
void AC3Encoder::Unload() {
  if (module_ && handle_ != -1) {
    // Encoding is ended before the handle is released, and only if BeginEncoding succeeded. Both
    // calls run code inside the library, so they must come before module_.reset().
    if (begun_ && end_) end_(handle_);
    if (release_) release_(handle_);
  }
  begun_ = false;
  handle_ = -1;
  // These pointers lead into the library and would dangle once it is unloaded. NextUnit also
  // relies on a null encode_frame_ to tell that the element is inactive.
  set_value_ = nullptr;
  set_channel_loc_ = nullptr;
  begin_ = nullptr;
  end_ = nullptr;
  init_ = nullptr;
  release_ = nullptr;
  encode_frame_ = nullptr;
  module_.reset();
  channels_ = bits_per_sample_ = container_size_ = sample_rate_ = 0;
}

// Loads the library, creates an encoder instance, checks the source format, sends the settings and
// starts encoding, in that order. SetParam and Connect must come first. A repeated call drops the
// previous instance and starts afresh.
void AC3Encoder::Activate() {
  if (!param_) throw std::logic_error("AC3Encoder::Activate: SetParam not called?");
  if (!source_) throw std::logic_error("AC3Encoder::Activate: Connect not called?");
  Unload();
  ended_ = false;
  std::string error;
  module_ = platform::LoadedModule::Load(encoder_path_, &error);
  if (!module_)
    throw qverror::ModuleNotAvailableException(encoder_path_, "ac3 encoder load failed",
                                               kSourceFile, 465);
  set_value_ = module_->Function<ProSetValueFn>("SetValue");
  set_channel_loc_ = module_->Function<ProSetChannelLocFn>("SetChannelLoc");
  begin_ = module_->Function<ProBeginEncodingFn>("BeginEncoding");
  end_ = module_->Function<ProEndEncodingFn>("EndEncoding");
  init_ = module_->Function<ProInitFn>("Init");
  release_ = module_->Function<ProReleaseFn>("Release");
  encode_frame_ = module_->Function<ProEncodeFrameFn>("EncodeFrame");
  // All entry points are required, so later code calls them without checking each one. On failure
  // handle_ is still -1, and Unload therefore calls nothing in the library.
  if (!set_value_ || !set_channel_loc_ || !begin_ || !end_ || !init_ || !release_ ||
      !encode_frame_) {
    Unload();
    throw qverror::ModuleNotAvailableException(
        encoder_path_,
        "AC3Encoder::Activate: some functions of the ac3 encoder dll could not be loaded",
        kSourceFile, 478);
  }
  handle_ = init_(sub_encoder_path_.c_str());
  // From here on an encoder instance exists, so any exception, including those from Configure,
  // must release it before travelling on.
  try {
    qvpcm::PcmInfoPtr info;
    source_->GetInfo(info);
    if (!info) throw std::logic_error("AC3Encoder::Activate: the source has no PCM format");
    // The format is kept because Encode compares each unit with it and uses it to step through the
    // samples.
    channels_ = info->GetChannels();
    bits_per_sample_ = info->GetBitsPerSample();
    container_size_ = info->GetContainerSize();
    sample_rate_ = info->GetSampleRate();
    if (sample_rate_ != 32000 && sample_rate_ != 44100 && sample_rate_ != 48000)
      Throw("Audio Sample Rate", sample_rate_, "32000, 44100, 48000",
            "AC3 encoder does not support this sample rate", 384);
    if (channels_ != 1 && channels_ != 2 && channels_ != 6)
      Throw("Audio Channels", channels_, "1, 2, 6",
            "AC3 encoder does not support this number of channels", 387);
    if (container_size_ != 2 && container_size_ != 4)
      throw std::logic_error(
          "AC3Encoder::Activate: 2 and 4 byte container sizes are supported at the moment (but "
          "if need be, we can support other sizes)");
    // Tag 1 is integer PCM in WAVE formats; Encode reads samples as signed integers, so floating
    // point data would be misread.
    if (info->GetFormatTag() != 1)
      throw std::logic_error(
          "AC3Encoder::Activate: floating point audio source support not implemented (but if "
          "need be, we can implement it)");
    Configure();
    if (begin_(handle_) == 0)
      throw std::logic_error("AC3Encoder::Activate: could not start encoding");
    // Set only after a successful start, so that a failure above releases the handle without
    // ending an encoding that never began.
    begun_ = true;
  } catch (...) {
    Unload();
    throw;
  }
}

// Sends the settings to the new instance; must run after Init and before BeginEncoding. A value
// out of range throws midway, and Activate then discards the half-configured instance.
void AC3Encoder::Configure() {
  const int h = handle_;
  AC3EncoderParam& p = *param_;
  for (int i = 0; i < 6; ++i) set_channel_loc_(h, i, i);
  // The values follow the AC-3 sample rate codes: 0 for 48000, 1 for 44100, 2 for 32000. Activate
  // has already refused other rates.
  set_value_(h, 23, sample_rate_ == 48000 ? 0 : sample_rate_ == 44100 ? 1 : 2);
  // The values 1, 2 and 7 equal the AC-3 channel mode codes for 1/0, 2/0 and 3/2. The location
  // calls override the identity mapping set above.
  switch (channels_) {
    case 1:
      set_value_(h, 0, 1);
      set_value_(h, 8, 0);
      set_channel_loc_(h, 1, 0);
      break;
    case 2:
      set_value_(h, 0, 2);
      set_value_(h, 8, 0);
      set_channel_loc_(h, 1, 0);
      set_channel_loc_(h, 2, 1);
      break;
    default:
      set_value_(h, 0, 7);
      set_value_(h, 8, 1);
      // The pairs agree with taking WAVE order (L, R, C, LFE, Ls, Rs) to AC-3 order (L, C, R, Ls,
      // Rs, LFE): for example, 5 is paired with input channel 3, the LFE.
      set_channel_loc_(h, 0, 0);
      set_channel_loc_(h, 2, 1);
      set_channel_loc_(h, 1, 2);
      set_channel_loc_(h, 5, 3);
      set_channel_loc_(h, 3, 4);
      set_channel_loc_(h, 4, 5);
      break;
  }
  set_value_(h, 2, channels_);
  set_value_(h, 22, p.GetDataRateCode());
  set_value_(h, 10, p.GetParam10() ? 1 : 0);
  set_value_(h, 5, p.GetParam5() ? 1 : 0);
  set_value_(h, 6, p.GetParam6() ? 1 : 0);
  set_value_(h, 11, p.GetParam11() ? 1 : 0);
  set_value_(h, 9, p.GetParam9() ? 1 : 0);
  set_value_(h, 12, p.GetParam12() ? 1 : 0);
  const int dialnorm = p.GetDialogNormalization();
  if (dialnorm < 1 || dialnorm > 31)
    Throw("dialnorm", dialnorm, "[1, 31]",
          "AC3Encoder: GetDialogNormalization must be in the [1,31] range", 545);
  set_value_(h, 3, dialnorm);
  set_value_(h, 24, p.GetParam24() ? 1 : 0);
  const int loro = p.GetLoRoSurroundMixLevel();
  if (loro < 3)
    Throw("GetLoRoSurroundMixLevel", loro, "negative number",
          "AC3Encoder: GetLoRoSurroundMixLevel() has to be a negative number of dB", 629);
  const int ltrt = p.GetLtRtSurroundMixLevel();
  if (ltrt < 3)
    Throw("GetLtRtSurroundMixLevel", ltrt, "negative number",
          "AC3Encoder: GetLtRtSurroundMixLevel() has to be a negative number of dB", 634);
  set_value_(h, 15, p.GetParam15());
  set_value_(h, 16, loro);
  set_value_(h, 17, p.GetParam17());
  set_value_(h, 18, ltrt);
  set_value_(h, 20, p.GetParam20());
  set_value_(h, 19, p.GetParam19());
  const bool p37 = p.GetParam37();
  set_value_(h, 37, p37 ? 1 : 0);
  // Setting 7 and the pair 30 and 31 exclude each other: whichever side is not chosen is sent as
  // 0, and its getters are not called.
  if (p37) {
    set_value_(h, 7, 0);
    set_value_(h, 30, p.GetParam30());
    set_value_(h, 31, p.GetParam31());
  } else {
    set_value_(h, 7, p.GetParam7());
    set_value_(h, 30, 0);
    set_value_(h, 31, 0);
  }
  const int center = p.GetCenterMix();
  if (center < 4 || center > 6)
    Throw("CenterMix", center, "-3, -4.5, -6, -infinite",
          "AC3Encoder: GetCenterMix must be -3, -4.5 or -6db", 582);
  // Shifts 4, 5 and 6 to the codes 0, 1 and 2.
  set_value_(h, 26, center - 4);
  const int surround = p.GetSurroundMix();
  if (surround != 4 && surround != 6 && surround != 7)
    Throw("SurroundMix", surround, "-3, -4.5, -6, -infinite",
          "AC3Encoder: GetSurroundMix must be -3, -4.5 or -6db", 590);
  // Maps 4, 6 and 7 to 0, 1 and 2; 5 has been refused above, so the codes cannot come from a
  // subtraction as for the center.
  set_value_(h, 27, surround == 4 ? 0 : surround == 6 ? 1 : 2);
  set_value_(h, 36, p.GetParam36());
  set_value_(h, 28, p.GetParam28() ? 1 : 0);
  set_value_(h, 29, p.GetParam29() ? 1 : 0);
  set_value_(h, 32, p.GetParam32());
  set_value_(h, 33, p.GetParam33() ? 1 : 0);
  const int mix = p.GetMixLevel();
  if (mix < 80 || mix > 111)
    Throw("MixLevel", mix, "[80, 111]", "AC3Encoder: GetMixLevel must be between 80 and 111 (dB)",
          603);
  // Sent as an offset from 80, giving 0 to 31; a level of 105 becomes 25.
  set_value_(h, 34, mix - 80);
  set_value_(h, 35, p.GetParam35());
  set_value_(h, 25, 0);
}

// Turns one PCM unit into one encoded frame. NextUnit guarantees between 1 and kProFrameSamples
// samples, which keeps the writes within frame_.
boost::intrusive_ptr<qvstream::MediaUnit> AC3Encoder::Encode(const qvpcm::IlvPcmUnit& unit) {
  qvpcm::PcmInfoPtr info;
  unit.GetInfo(info);
  // The format was fixed at activation; a unit of another shape would be read past its end.
  if (!info || info->GetChannels() != channels_ || info->GetContainerSize() != container_size_)
    throw qverror::InvalidStreamParamException(
        "PCM format",
        platform::Format("%d channels, %d bytes", info ? info->GetChannels() : 0,
                         info ? info->GetContainerSize() : 0),
        platform::Format("%d channels, %d bytes", channels_, container_size_),
        "AC3Encoder::NextUnit: the PCM format is changed in the middle of sequence.", kSourceFile,
        __LINE__);
  const int count = unit.GetSampleCount();
  const size_t frame_bytes = static_cast<size_t>(channels_) * container_size_;
  const uint8_t* in = unit.GetBuffer();
  if (!in || unit.GetSize() < frame_bytes * count)
    throw qverror::InvalidStreamException(
        "AC3Encoder::NextUnit: the PCM unit holds fewer bytes than its samples need.", kSourceFile,
        __LINE__);
  double* out = frame_.get();
  // frame_ is reused between calls, so old samples must be cleared.
  std::fill(out, out + frame_length_, 0.0);
  // A short last unit is padded with silence rather than dropped.
  for (int i = 0; i < count; ++i) {
    // Each sample instant takes kProFrameSlots doubles whatever the channel count, so slots from
    // channels_ upwards stay zero.
    double* slots = out + static_cast<ptrdiff_t>(i) * kProFrameSlots;
    for (int c = 0; c < channels_; ++c, in += container_size_) {
      if (container_size_ == 2) {
        int16_t v;
        std::memcpy(&v, in, 2);
        // Scales to [-1, 1): -32768 gives -1.0 and 16384 gives 0.5.
        slots[c] = v * (1.0 / 32768.0);
      } else {
        int32_t v;
        std::memcpy(&v, in, 4);
        slots[c] = v * (1.0 / 2147483648.0);
      }
    }
  }
  // A new block for every frame, so that units handed out earlier are not overwritten.
  std::shared_ptr<uint8_t[]> block(new uint8_t[kProOutputSize]());
  int words = encode_frame_(handle_, out, block.get());
  // The result counts 16-bit words, hence the doubling below. A negative result becomes an empty
  // unit, and the upper bound keeps the reported size within the block.
  words = std::clamp(words, 0, kProOutputSize / 2);
  return new AC3ContinuousBufferUnit(block, static_cast<uint32_t>(words) * 2);
}

// Delivers one encoded unit per call and leaves unit null at the end of the stream, or when the
// element is not active. Two and a half frames of input give two full units, a padded one, then
// null.
void AC3Encoder::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (ended_ || !encode_frame_) return;
  qvpcm::IlvPcmUnitPtr in = source_->IlvPcmSource::NextTypedUnit();
  if (!in) {
    ended_ = true;
    return;
  }
  const int count = in->GetSampleCount();
  if (count > kProFrameSamples) throw std::logic_error(kUnitSizeText);
  if (count < kProFrameSamples) {
    // Only the last unit may be short.
    qvpcm::IlvPcmUnitPtr more = source_->IlvPcmSource::NextTypedUnit();
    // Set before the check, so that calls after the exception return null instead of reading on.
    ended_ = true;
    if (more) throw std::logic_error(kUnitSizeText);
    if (count <= 0) return;
  }
  unit = Encode(*in);
}

// Keeps the source and parameters, so Activate can be called again.
void AC3Encoder::Inactivate() {
  Unload();
  ended_ = false;
}

}  // namespace detail

boost::intrusive_ptr<AC3Encoder> AC3Encoder::CreateInstance(const std::string& encoder_path,
                                                            const std::string& sub_encoder_path) {
  return new detail::AC3Encoder(encoder_path, sub_encoder_path);
}

}  // namespace qvac3professional

int ProAc3ParamAdaptor::GetDataRateCode() {
  const int code = settings_->GetDataRateCode();
  // Codes 0 to 18 match the 19 nominal bit rates of AC-3.
  if (code < 0 || code > 18) throw std::logic_error("invalid data rate.");
  return code;
}
