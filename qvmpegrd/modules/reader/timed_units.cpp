// Presentation end of one unit of a reader branch: the unit's PTS plus its duration, the
// duration told by the kind of the stream's info.
#include <stdexcept>
#include <string>

#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/timed_parser_unit.h"
#include "qvvideo/video.h"

namespace qvmpegrd {
namespace detail {
namespace {

const char kModule[] = "qvmpegrd\\modules\\reader\\timed_units.cpp";

// Never returns, so code after a failed check may rely on the value being valid. The caller passes
// its own line, so the exception points at the check that failed and not at this helper.
[[noreturn]] void BadParam(const char* name, const std::string& value, const char* allowed,
                           const char* message, int line) {
  throw qverror::InvalidStreamParamException(name, value, allowed, message, kModule, line);
}

// Hands the rate back unchanged once it is known to be positive, so callers can divide by the
// result directly.
int64_t Rate(int64_t rate, const char* what, int line) {
  if (rate <= 0)
    BadParam("sample rate", std::to_string(rate) + " Hz", "a positive rate", what, line);
  return rate;
}

}  // namespace

// Times are in 27 MHz ticks. The info's type picks the duration rule, so a null info matches no
// cast on it, and only a unit with its own end time or a VBI unit still gets an answer. The unit
// itself must not be null.
int64_t FindPTT(const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit,
                const boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  const int flags = unit->GetTimeFlags();
  // An end time already stored in the unit wins, and the info is not consulted.
  if (flags & qvmpeg::kTimePTT) return unit->GetPTT();
  if (!(flags & qvmpeg::kTimePTS))
    throw std::logic_error("[qvmpegrd::detail::FindPTT] pUnit must have PTS.");
  const int64_t pts = unit->GetPTS();
  qvmpeg::MpegElmInfo* i = info.get();
  qvmpeg::MpegElmUnit* u = unit.get();

  if (auto* v = dynamic_cast<qvmpeg::MpegVideoInfo*>(i)) {
    auto* vu = dynamic_cast<qvmpeg::MpegVideoUnit*>(u);
    const qvvideo::Rational rate = v->GetFrameRate();
    // A unit that is not video is refused here too, whereas the audio branches count such a unit
    // as zero samples.
    if (!vu || rate.numerator() <= 0 || rate.denominator() <= 0)
      BadParam("frame rate",
               std::to_string(rate.numerator()) + "/" + std::to_string(rate.denominator()),
               "a positive rate", "[qvmpegrd::detail::FindPTT] invalid video stream", __LINE__);
    // Ticks per field, half a frame: 25/1 gives 540000, 30000/1001 gives 450450. The division
    // truncates before the field count is applied, so 24000/1001 gives 563062 per field.
    const int64_t q = int64_t{13500000} * rate.denominator() / rate.numerator();
    return pts + vu->GetFieldCount() * q;
  }
  if (auto* a = dynamic_cast<qvmpeg::MpegAudioInfo*>(i)) {
    auto* au = dynamic_cast<qvmpeg::MpegAudioUnit*>(u);
    const int64_t rate =
        Rate(a->GetSampleRate(), "[qvmpegrd::detail::FindPTT] invalid sample rate", __LINE__);
    // Multiplying before dividing keeps the precision: 1152 samples at 48000 Hz last 648000 ticks.
    return pts + (au ? au->GetSampleCount() : 0) * int64_t{27000000} / rate;
  }
  if (auto* s = dynamic_cast<qvaes3::Smpte302mInfo*>(i)) {
    const int bits = s->GetBitsPerSample();
    // Bytes taken by one sample for a pair of channels, each sample carrying 4 extra bits: 2 x (16
    // + 4) bits are 5 bytes.
    uint32_t per = 0;
    if (bits == 16)
      per = 5;
    else if (bits == 20)
      per = 6;
    else if (bits == 24)
      per = 7;
    else
      BadParam("sample bits", std::to_string(bits) + " bits", "16/20/24 bits",
               "SMPTE302M supports only 16/20/24 bits", __LINE__);
    // Halving drops an odd channel, so 0 or 1 channels give 0 and must be caught before the
    // division below.
    const uint32_t b = static_cast<uint32_t>(s->GetChannels() / 2) * per;
    if (b == 0)
      BadParam("channels", std::to_string(s->GetChannels()), "2/4/6/8",
               "[qvmpegrd::detail::FindPTT] invalid channel count", __LINE__);
    // A trailing partial sample group is not counted. With 16-bit stereo, 9600 bytes are 1920
    // samples, or 1080000 ticks.
    const int64_t samples = u->GetSize() / b;
    return pts + samples * 27000000 / 48000;
  }
  if (auto* c = dynamic_cast<qvmpeg::Ac3Info*>(i)) {
    static const int64_t kRates[3] = {48000, 44100, 32000};
    const int code = c->GetSampleRateCode();
    // The code indexes the three-entry table, so it is checked first.
    if (code < 0 || code > 2)
      BadParam("fscod", std::to_string(code), "0/1/2",
               "[qvmpegrd::detail::FindPTT] reserved AC-3 sample rate code", __LINE__);
    // The constant is 1536 samples x 27000000: 864000 ticks at 48000 Hz.
    return pts + int64_t{41472000000} / kRates[code];
  }
  if (auto* p = dynamic_cast<qvmpeg::Vela8ChPcmInfo*>(i)) {
    auto* pu = dynamic_cast<qvmpeg::Vela8ChPcmUnit*>(u);
    const int64_t rate =
        Rate(p->GetSampleRate(), "[qvmpegrd::detail::FindPTT] invalid sample rate", __LINE__);
    return pts + int64_t{pu ? pu->GetSampleCount() : 0u} * 27000000 / rate;
  }
  if (auto* m = dynamic_cast<qvmediastream::AncillaryAudioElmInfo*>(i)) {
    const int64_t rate =
        Rate(m->GetSampleRate(), "[qvmpegrd::detail::FindPTT] invalid sample rate", __LINE__);
    // Here the constant is 1152 samples x 27000000.
    return pts + int64_t{31104000000} / rate;
  }
  if (auto* l = dynamic_cast<qvmpeg::VobPcmInfo*>(i)) {
    const uint32_t bits = static_cast<uint32_t>(l->GetBitsPerSample());
    const uint32_t channels = static_cast<uint32_t>(l->GetChannels());
    const int64_t rate =
        Rate(l->GetSampleRate(), "[qvmpegrd::detail::FindPTT] invalid sample rate", __LINE__);
    if (bits == 0 || channels == 0)
      BadParam("sample format", std::to_string(bits) + " bits, " + std::to_string(channels),
               "non-zero bits and channels", "[qvmpegrd::detail::FindPTT] invalid LPCM format",
               __LINE__);
    // Widened to 64 bits so that the size in bits cannot overflow. With 16-bit stereo, 1920 bytes
    // are 480 samples.
    const uint64_t samples = (static_cast<uint64_t>(u->GetSize()) * 8 / bits) / channels;
    return pts + static_cast<int64_t>(samples) * 27000000 / rate;
  }
  // Subpictures get no duration: the end equals the start.
  if (dynamic_cast<qvvob::SubPicInfo*>(i)) return pts;
  // Tested on the unit, not the info, so it also works without an info.
  if (dynamic_cast<qvmediastream::VBIUnit*>(u)) return pts;
  if (auto* aac = dynamic_cast<qvaac::AACInfo*>(i)) {
    auto* au = dynamic_cast<qvaac::AACUnit*>(u);
    const int64_t rate =
        Rate(aac->GetSampleRate(), "[qvmpegrd::detail::FindPTT] invalid sample rate", __LINE__);
    return pts + int64_t{au ? au->GetSampleCount() : 0} * 27000000 / rate;
  }
  throw std::logic_error("[qvmpegrd::detail::FindPTT] Sorry, not supported yet.");
}

}  // namespace detail
}  // namespace qvmpegrd
