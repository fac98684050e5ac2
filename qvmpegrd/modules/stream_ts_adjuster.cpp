// Per-stream timestamp adjuster: stands where the stream's timed parser stood, hands every
// pull to the file's reconciler and tells it how long each unit of its kind lasts.
#include "qverror/exceptions.h"
#include "qvmpegrd/ts_adjuster.h"

namespace qvmpegrd {
namespace detail {
namespace {
const char kModule[] = "qvmpegrd\\modules\\stream_ts_adjuster";
constexpr int64_t kClock = 27000000;
}  // namespace

int64_t GetUnitTime(const qvmpeg::MpegElmUnit& unit) {
  return (unit.GetTimeFlags() & qvmpeg::kTimeDTS) ? unit.GetDTS() : unit.GetPTS();
}

StreamTSAdjuster::~StreamTSAdjuster() {
  if (reconciler_) reconciler_->ForgetAdjuster(this);
}

bool StreamTSAdjuster::ConnectTSAdjuster(const boost::intrusive_ptr<TSAdjuster>& reconciler) {
  reconciler_ = reconciler;
  return reconciler_ ? reconciler_->RegisterStream(this) : false;
}

void StreamTSAdjuster::PullSourceUnit(boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit) {
  unit.reset();
  if (source_) unit = source_->NextTypedUnit();
}

void StreamTSAdjuster::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (reconciler_) sources.push_back(reconciler_);
  if (source_) sources.push_back(source_);
}

void StreamTSAdjuster::Activate() {
  if (!reconciler_)
    throw qverror::LogicException(
        "[StreamTSAdjuster::Activate] A PTS Adjuster has not been connected", kModule, __LINE__);
  if (!source_)
    throw qverror::LogicException("[StreamTSAdjuster::Activate] A Source has not been connected",
                                  kModule, __LINE__);
  reconciler_->SetStreamActive(cid_, true);
}

void StreamTSAdjuster::Inactivate() {
  if (reconciler_) reconciler_->SetStreamActive(cid_, false);
}

void StreamTSAdjuster::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (reconciler_) unit = reconciler_->PullAdjustedUnit(cid_);
}

void StreamTSAdjuster::GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  info.reset();
  if (source_) source_->GetInfo(info);
}

// Durations. A stream whose info is missing or gives a rate of 0 has units of no length
// rather than a division by zero; the reconciler then keeps their own times' spacing only
// through its jump handling.

int64_t MpegVideoKind::Duration(const Unit& u, const Info* info) {
  if (!info) return 0;
  const qvvideo::Rational rate = info->GetFrameRate();
  if (rate.numerator() <= 0 || rate.denominator() <= 0) return 0;
  return int64_t(u.GetFieldCount()) * rate.denominator() * kClock / 2 / rate.numerator();
}

int64_t MpegAudioKind::Duration(const Unit& u, const Info* info) {
  if (!info || info->GetSampleRate() <= 0) return 0;
  return int64_t(u.GetSampleCount()) * kClock / info->GetSampleRate();
}

int64_t Ac3Kind::Duration(const Unit&, const Info* info) {
  if (!info) return 0;
  static const int64_t kRates[] = {48000, 44100, 32000};
  const int code = info->GetSampleRateCode();
  if (code < 0 || code > 2) return 0;
  return 41472000000LL / kRates[code];
}

int64_t VobPcmKind::Duration(const Unit& u, const Info* info) {
  if (!info) return 0;
  const int bits = info->GetBitsPerSample(), channels = info->GetChannels();
  const int rate = info->GetSampleRate();
  if (bits <= 0 || channels <= 0 || rate <= 0) return 0;
  const uint32_t samples = ((u.GetSize() * 8u) / uint32_t(bits)) / uint32_t(channels);
  return int64_t(samples) * kClock / rate;
}

int64_t Vela8ChPcmKind::Duration(const Unit& u, const Info* info) {
  if (!info || info->GetSampleRate() <= 0) return 0;
  return int64_t(u.GetSampleCount()) * kClock / info->GetSampleRate();
}

int64_t Smpte302mKind::Duration(const Unit& u, const Info* info) {
  if (!info || info->GetSampleRate() <= 0) return 0;
  return int64_t(u.GetSampleCount()) * kClock / info->GetSampleRate();
}

int64_t AacKind::Duration(const Unit& u, const Info* info) {
  if (!info || info->GetSampleRate() <= 0) return 0;
  return int64_t(u.GetSampleCount()) * kClock / info->GetSampleRate();
}

int64_t AncillaryAudioKind::Duration(const Unit&, const Info* info) {
  // An unrecognised sample-rate code reads as 0 Hz.
  if (!info || info->GetSampleRate() <= 0) return 0;
  return 31104000000LL / info->GetSampleRate();
}

}  // namespace detail
}  // namespace qvmpegrd
