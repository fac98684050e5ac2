// AC-3 encoder element over the encoder library's two entry points.
#include "qvdolby/ac3_encoder.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/module_loader.h"
#include "qverror/exceptions.h"

namespace qvdolby {
namespace detail {

namespace {
// Encodes PCM units to AC-3 through a library's xEncode and xUpdateEncoder, which share context_
// with this element. Activate loads both, copies the parameters into the context and gives it an
// output buffer. NextUnit first asks the library for output left from earlier input, then pulls,
// checks and feeds PCM until output_count is no longer zero, and copies that output into a unit of
// its own. The end of the source is passed on once, as a feed without samples, to draw out what
// the library still holds.
const char kSourceFile[] = "qvdolby\\modules\\ac3_encoder";
constexpr int kMaxChannels = 64;

// An unknown code gives 0, a rate that no real PCM format has, so CheckUnit refuses the input.
int RateOfCode(int code) {
  switch (code) {
    case 0:
      return 48000;
    case 1:
      return 44100;
    case 2:
      return 32000;
    default:
      return 0;
  }
}

// The LFE channel is not counted here; CheckUnit adds it.
int CodedChannels(int acmod) {
  static const int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  return acmod >= 0 && acmod < 8 ? kChannels[acmod] : 0;
}
}  // namespace

Ac3Encoder::Ac3Encoder(const std::string& path) : path_(path) {}

Ac3Encoder::~Ac3Encoder() = default;

void Ac3Encoder::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

// Each failure after loading releases the library before it throws, so a failed activation leaves
// no usable entry points behind.
void Ac3Encoder::Activate() {
  std::string error;
  module_ = platform::LoadedModule::Load(path_, &error);
  if (!module_)
    throw qverror::ModuleNotAvailableException(path_, "Ac3Encoder Activate Failed. DLL not found.",
                                               kSourceFile, 84);
  encode_ = module_->Function<Ac3EncodeFn>("xEncode");
  if (!encode_) {
    module_.reset();
    throw qverror::ModuleNotAvailableException(
        path_, "Ac3Encoder Activate Failed. Export function xEncode is not found.", kSourceFile,
        91);
  }
  update_ = module_->Function<Ac3UpdateEncoderFn>("xUpdateEncoder");
  if (!update_) {
    module_.reset();
    // Would otherwise point into the library just released, and NextUnit tests this pointer to see
    // whether it may run.
    encode_ = nullptr;
    throw qverror::ModuleNotAvailableException(
        path_, "Ac3Encoder Activate Failed. Export function xUpdateEncoder is not found.",
        kSourceFile, 98);
  }
  if (!source_) {
    Inactivate();
    throw std::logic_error("Ac3Encoder Activate Failed. Connect to PcmSource.");
  }
  if (!param_) {
    Inactivate();
    throw std::logic_error("Ac3Encoder Activate Failed. Encoder Parameters not set.");
  }
  output_.reset(new (std::nothrow) uint8_t[kAc3EncoderOutputSize]);
  if (!output_) {
    Inactivate();
    throw std::bad_alloc();
  }
  // The parameters are read once here; later changes to the parameter object wait for the next
  // activation.
  context_.sample_rate_code = param_->GetSampleRateCode();
  context_.audio_coding_mode = param_->GetAudioCodingMode();
  context_.data_rate_code = param_->GetDataRateCode();
  context_.lfe_on = param_->HasLfe() ? 1 : 0;
  context_.option_flag[0] = param_->GetOptionFlag1() ? 1 : 0;
  context_.option_flag[1] = param_->GetOptionFlag2() ? 1 : 0;
  context_.option_flag[2] = param_->GetOptionFlag3() ? 1 : 0;
  context_.output = output_.get();
  // A fresh library instance must not take up the state of an earlier activation.
  context_.library_session = 0;
  std::memset(context_.library_reserved, 0, sizeof context_.library_reserved);
  context_.output_count = 0;
  flushed_ = false;
}

// Serves as the clean-up of a failed Activate too. With the entry points null, NextUnit returns no
// unit.
void Ac3Encoder::Inactivate() {
  encode_ = nullptr;
  update_ = nullptr;
  module_.reset();
  output_.reset();
  context_.output = nullptr;
}

bool Ac3Encoder::CheckUnit(const qvpcm::PcmUnit& unit) const {
  qvpcm::PcmInfoPtr info;
  unit.GetInfo(info);
  if (!info || info->GetFormatTag() != 1) return false;
  if (info->GetSampleRate() != RateOfCode(context_.sample_rate_code)) return false;
  const int acmod = context_.audio_coding_mode;
  const bool lfe = context_.lfe_on != 0;
  const int channels = info->GetChannels();
  // Pointer arrays past this size are not a PCM stream we can take.
  if (channels > kMaxChannels) return false;
  // More channels than coded are accepted: mode 2 takes a six-channel unit and uses its first two.
  if (channels < CodedChannels(acmod) + (lfe ? 1 : 0)) return false;
  // The coded speakers must all be named in the mask, so a unit with mask 0 is refused. Mode 7
  // with LFE needs 0x3F. Modes 3 to 6 end in the default branch, in step with Feed, which has no
  // layout for them.
  const int mask = info->GetChannelMask();
  int need;
  switch (acmod) {
    case 0:
    case 2:
      need = 0x1 | 0x2;
      break;
    case 1:
      need = 0x4;
      break;
    case 7:
      need = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | (lfe ? 0x8 : 0);
      break;
    default:
      return false;
  }
  if ((mask & need) != need) return false;
  if (unit.GetSampleCount() < 0) return false;
  const int container = info->GetContainerSize();
  return container >= 1 && container <= 4;
}

// A null unit is the flush at the end of the input. Any other unit must have passed CheckUnit,
// because its format is used here without a test.
void Ac3Encoder::Feed(const qvpcm::PcmUnit* unit) {
  context_.reserved2 = 0;
  nothing_fed_ = false;
  if (!unit) {
    context_.sample_count = 0;
    flushed_ = true;
    encode_(&context_);
    return;
  }
  qvpcm::PcmInfoPtr info;
  unit->GetInfo(info);
  const int channels = info->GetChannels();
  // Hands over pointers into the unit instead of copies, so the unit has to outlive the encode
  // call.
  auto set = [&](int coded, int position) {
    context_.channel_in[coded] = unit->GetChannelData(position);
    context_.channel_step[coded] = static_cast<uint16_t>(unit->GetChannelStep(position));
  };
  switch (context_.audio_coding_mode) {
    case 0:
    case 2:
      set(kAc3EncL, 0);
      set(kAc3EncR, 1);
      break;
    case 1:
      // A mono source has its one channel at position 0, not at the centre's usual place.
      set(kAc3EncC, channels > 2 ? 2 : 0);
      break;
    case 7:
      set(kAc3EncL, 0);
      set(kAc3EncR, 1);
      set(kAc3EncC, 2);
      // Without LFE in the output, a six-channel source still has its own LFE at position 3; that
      // position is passed over and the surrounds are taken from 4 and 5.
      if (context_.lfe_on) {
        set(kAc3EncLfe, 3);
        set(kAc3EncLs, 4);
        set(kAc3EncRs, 5);
      } else if (channels >= 6) {
        set(kAc3EncLs, 4);
        set(kAc3EncRs, 5);
      } else {
        // Five channels without LFE: the surrounds follow the centre directly.
        set(kAc3EncLs, 3);
        set(kAc3EncRs, 4);
      }
      break;
    default:
      throw std::runtime_error("Ac3Encoder Failure. Invalid Mode");
  }
  context_.bytes_per_sample = info->GetContainerSize();
  context_.sample_count = unit->GetSampleCount();
  encode_(&context_);
}

void Ac3Encoder::ThrowIfFailed() const {
  // One particular count signals a library failure and is raised as an error; NextUnit lets other
  // negative counts end the stream quietly.
  if (context_.output_count == kAc3EncoderOutputFailed)
    throw qverror::InvalidStreamException("Ac3 Encoder Failure. The encoder library failed.",
                                          kSourceFile, __LINE__);
}

void Ac3Encoder::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!encode_ || !update_) return;
  if (!nothing_fed_) {
    // One feed may yield several frames, so the library is asked for the next one before more PCM
    // is pulled.
    update_(&context_);
    ThrowIfFailed();
    // A library that has nothing more after the flush ends the stream as well.
    if (context_.output_count < 0 || (flushed_ && context_.output_count == 0)) return;
  }
  while (context_.output_count == 0) {
    if (flushed_) return;
    qvpcm::PcmUnitPtr in = source_->NextTypedUnit();
    if (!in) {
      // The flush may itself produce a frame; further ones come through xUpdateEncoder on later
      // calls.
      Feed(nullptr);
      if (context_.output_count == 0) return;
      break;
    }
    if (!CheckUnit(*in))
      throw qverror::InvalidStreamException("Ac3 Encoder Failure. Invalid Input Pcm Unit.",
                                            kSourceFile, 70);
    Feed(in.get());
  }
  ThrowIfFailed();
  if (!context_.output) throw std::runtime_error("Ac3 Encoder Failure. Invalid Output Buffer.");
  if (context_.output_count < 0) return;
  // Limits the copy to the size of the output buffer. The count is at least 1 here, since zero and
  // negative values have returned already.
  const int32_t count =
      context_.output_count > kAc3EncoderOutputSize ? kAc3EncoderOutputSize : context_.output_count;
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[count]);
  if (!frame) throw std::runtime_error("Ac3 Encoder Failure. Memory error.");
  std::memcpy(frame.get(), context_.output, static_cast<size_t>(count));
  unit = new Ac3Unit(std::move(frame), static_cast<uint32_t>(count));
}

}  // namespace detail

boost::intrusive_ptr<Ac3Encoder> Ac3Encoder::CreateInstance(const std::string& path) {
  return new detail::Ac3Encoder(path);
}

}  // namespace qvdolby
