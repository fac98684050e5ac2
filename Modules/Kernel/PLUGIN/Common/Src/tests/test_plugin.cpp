// A plug-in module for the framework tests: a synthetic 25 fps + 48 kHz source (or, built
// with TPI_TEST_DESTINATION, a destination with two outputs). Every hook reports its name to
// the host, so the tests can see where each command went.
#include "test_plugin.h"

#include <cstring>
#include <string>

#include "qverror/exceptions.h"
#include "tpi/dst_instance.h"
#include "tpi/error_message.h"
#include "tpi/plugin.h"
#include "tpi/src_instance.h"
#include "tpi/text.h"

using namespace tpitest;

namespace {

// Passed to the exceptions instead of __FILE__, so the reported path does not depend on the build
// directory. The numbers beside it in ThrowKind() are fixed as well and differ from kind to kind.
const char kSrc[] = "Modules\\Kernel\\PLUGIN\\Common\\Src\\tests\\test_plugin.cpp";

// Sends the address of the name as an integer. Callers pass string literals, which live as long as
// this module stays loaded, so a receiver that keeps names longer has to copy the text. Without a
// current plug-in the call does nothing.
void Trace(const char* name) {
  if (CTPIPlugin* p = CTPIPlugin::Get()) p->Notify(kTraceNotify, reinterpret_cast<uintptr_t>(name));
}

// Adds no data to its base. It exists to have a type of its own, which is registered below under
// code 0x4000A.
class SequenceHeaderMissing : public qverror::InvalidStreamException {
 public:
  using InvalidStreamException::InvalidStreamException;
  QVUTIL_THREAD_THROWABLE(SequenceHeaderMissing, qverror::InvalidStreamException)
};

// Carries a numeric code besides the message. The function registered with the class turns that
// code into text for the error record.
class NetworkFailure : public qverror::RuntimeException {
 public:
  NetworkFailure(int code, const std::string& m) : RuntimeException(m, kSrc, 1), code_(code) {}
  int Code() const { return code_; }
  QVUTIL_THREAD_THROWABLE(NetworkFailure, qverror::RuntimeException)

 private:
  int code_;
};

// The lambda runs while the module's statics are being initialized, so both classes are registered
// before an instance can throw them. The bool only gives the initializer something to set.
const bool kRegistered = [] {
  TPIRegisterErrorClass<SequenceHeaderMissing>(0x4000A);
  // The optional function supplies four detail strings. A NetworkFailure with code 10054 gives
  // "10054" and three empty ones.
  TPIRegisterErrorClass<NetworkFailure>(0x4000E, [](const NetworkFailure& e) {
    return std::array<std::string, 4>{std::to_string(e.Code()), "", "", ""};
  });
  return true;
}();

// Throws one exception for each kind and does not return, so the cases need no break.
// OnGetProperty() calls it with the property id less kThrowBase.
[[noreturn]] void ThrowKind(uint32_t kind) {
  using namespace qverror;
  switch (kind) {
    case kAccessDenied:
      throw AccessDeniedException("C:\\in.mpg", "denied", kSrc, 10);
    case kDiskFull:
      throw DiskFullException("C:\\out.mpg", "full", kSrc, 11);
    case kModuleNotAvailable:
      throw ModuleNotAvailableException("xqempeg3.dll", "missing", kSrc, 12);
    case kFileIO:
      throw FileIOException("C:\\io.mpg", "io", kSrc, 13);
    case kSharingViolation:
      throw FileSharingViolationException("C:\\shared.mpg", "shared", kSrc, 14);
    case kInterfaceNotAvailable:
      throw InterfaceNotAvailableException("IMediaControl", "Graph", "COM", "No such interface",
                                           "iface", kSrc, 15);
    case kInvalidParameter:
      throw InvalidParameterException("Bitrate", "99", "bad", kSrc, 16);
    case kInvalidStreamParam:
      throw InvalidStreamParamException("frame_rate", "7", "1..8", "bad", kSrc, 17);
    case kInvalidStreamType:
      throw InvalidStreamTypeException("AC-4", "type", kSrc, 18);
    case kComponentNotFound:
      throw StreamComponentNotFoundException("video", "missing", kSrc, 19);
    case kTooShort:
      throw StreamTooShortException("short", kSrc, 20);
    case kMultiPass:
      throw MultiPassNotSupportedException("multipass", kSrc, 21);
    case kInvalidStream:
      throw InvalidStreamException("invalid", kSrc, 22);
    case kRuntime:
      throw RuntimeException("runtime", kSrc, 23);
    case kLogic:
      throw LogicException("logic", kSrc, 24);
    // A plain standard exception, outside the qverror family, with neither source path nor number.
    case kStdRuntime:
      throw std::runtime_error("plain");
    case kRegisteredInvalidStream:
      throw SequenceHeaderMissing("no sequence header", kSrc, 25);
    case kRegisteredNetwork:
      throw NetworkFailure(10054, "reset");
    // An int is not derived from std::exception, so only a catch (...) handler sees it. This
    // covers the conversion of an unknown exception.
    default:
      throw 42;
  }
}

// Hooks every kind of instance shares.
#define TRACED_COMMON_HOOKS                                          \
  int OnGetInputFormat(int, int, TPIStreamFormat*) override {        \
    return Trace("OnGetInputFormat"), 2;                             \
  }                                                                  \
  int OnSetInputFormat(TPIStreamFormat*) override {                  \
    return Trace("OnSetInputFormat"), 2;                             \
  }                                                                  \
  int OnGetCurrentInputFormat(int, TPIStreamFormat*) override {      \
    return Trace("OnGetCurrentInputFormat"), 2;                      \
  }                                                                  \
  int OnGetInputStream(int, void*) override {                        \
    return Trace("OnGetInputStream"), 2;                             \
  }                                                                  \
  int OnSetInputStream(int, void*) override {                        \
    return Trace("OnSetInputStream"), 0;                             \
  }                                                                  \
  int OnConfigChanged(TPIConfigItem*) override {                     \
    return Trace("OnConfigChanged"), TPI_CONFIG_UNCHANGED;           \
  }                                                                  \
  int OnCancelConfig() override {                                    \
    return Trace("OnCancelConfig"), 2;                               \
  }                                                                  \
  int OnReserved15() override {                                      \
    return Trace("OnReserved15"), 0;                                 \
  }                                                                  \
  int OnReserved18() override {                                      \
    return Trace("OnReserved18"), 0;                                 \
  }                                                                  \
  int Reserved19() override {                                        \
    return Trace("Reserved19"), 0;                                   \
  }                                                                  \
  int Reserved1F() override {                                        \
    return Trace("Reserved1F"), 0;                                   \
  }                                                                  \
  int OnStop(int) override {                                         \
    return Trace("OnStop"), 0;                                       \
  }                                                                  \
  int OnReserved24() override {                                      \
    return Trace("OnReserved24"), 0;                                 \
  }                                                                  \
  int OnClose() override {                                           \
    return Trace("OnClose"), 0;                                      \
  }                                                                  \
  int OnSetCallback(int, uintptr_t) override {                       \
    return Trace("OnSetCallback"), 0;                                \
  }                                                                  \
  int OnReset() override {                                           \
    return Trace("OnReset"), 0;                                      \
  }                                                                  \
  int Reserved14(uintptr_t) override {                               \
    return Trace("Reserved14"), 0;                                   \
  }                                                                  \
  int GetIcon(void**) override {                                     \
    return Trace("GetIcon"), 2;                                      \
  }                                                                  \
  int OnGetErrorInfo(int code, TPIErrorInfo* record) override {      \
    Trace("OnGetErrorInfo");                                         \
    return error_.GetErrorInfo(code, record);                        \
  }                                                                  \
  int OnGetProperty(uint32_t id, void*) override {                   \
    Trace("OnGetProperty");                                          \
    if (id < kThrowBase || id >= kThrowBase + kThrowCount) return 0; \
    try {                                                            \
      ThrowKind(id - kThrowBase);                                    \
    } catch (...) {                                                  \
      return error_.SetFromCurrentException();                       \
    }                                                                \
  }                                                                  \
  TPIErrorMessage error_;

#ifndef TPI_TEST_DESTINATION

// A source whose output is fully predictable. Words in the opened path set switches, Describe()
// reports formats according to them, and FillSample() produces numbered frames and a PCM ramp up
// to kDuration.
class TestSource : public CTPIBaseSrcInstance {
 public:
  // The base reads these values through pointers, so they are aimed at members of this object. The
  // members have their initial values before the constructor body runs.
  TestSource() : CTPIBaseSrcInstance(true) {
    width_ = &width_value_;
    height_ = &height_value_;
    channels_ = &channels_value_;
    sample_rate_ = &rate_value_;
  }
  // Delivery has to end here and not in the base destructor. By then this class's members are gone
  // and a virtual call to FillSample() would no longer reach this override.
  ~TestSource() override { JoinDelivery(); }

  // In these hooks a property id from kThrowBase up to, but not including, kThrowBase +
  // kThrowCount throws the matching kind. The exception is caught at once, so it does not leave
  // the hook. SetFromCurrentException() must run inside the handler, and its code is returned.
  // OnGetErrorInfo() answers from the same error_ object. Other ids return 0.
  TRACED_COMMON_HOOKS

  int OnOpenSource(const char* path) override {
    // Words are matched anywhere in the path, directories included, and can be combined:
    // "noaudio_late.mpg" gives video only, starting late. A path with "fail" returns before any
    // switch changes; otherwise each open sets them all afresh.
    Trace("OnOpenSource");
    std::string p = path;
    if (p.find("fail") != std::string::npos) return 2;
    video_ = p.find("novideo") == std::string::npos;
    audio_ = p.find("noaudio") == std::string::npos;
    // Counts from 0, so the sixth frame is the one that fails. The value -1 matches no frame,
    // because frame_ starts at 0 and only grows.
    error_frame_ = p.find("err") != std::string::npos ? 5 : -1;
    late_ = p.find("late") != std::string::npos;
    // Changes only the rate that Describe() reports. FillSample() goes on computing with kRate.
    rate_ = p.find("rate0") != std::string::npos ? 0 : kRate;
    return 0;
  }
  // The flags follow the switches from OnOpenSource(), so a source must be opened before they
  // describe the requested streams.
  int OnGetSourceInfo(TPISourceInfo* info) override {
    info->duration = kDuration;
    info->start_time_code.hours = 10;
    info->flags = (video_ ? TPISourceInfo::kHasVideo : 0) | (audio_ ? TPISourceInfo::kHasAudio : 0);
    return 0;
  }
  // Index 0 is video and 1 is audio. The duration is filled in even when the answer is 2 for a
  // stream that is absent.
  int OnGetStreamInfo(int index, TPIStreamInfo* info) override {
    info->duration = kDuration;
    return (index == 0 && video_) || (index == 1 && audio_) ? 0 : 2;
  }
  // The comma expression first reports the hook and then yields the result. The one-line hooks
  // below use the same form.
  int OnGetFrame(TPISample**, int64_t) override { return Trace("OnGetFrame"), 2; }
  // There is one format per kind, so a caller stepping through the indexes gets 2 from index 1 on.
  int OnGetOutputFormat(int kind, int index, TPIStreamFormat* f) override {
    if (index != 0) return 2;
    return Describe(kind, f);
  }
  int OnGetCurrentOutputFormat(int kind, TPIStreamFormat* f) override { return Describe(kind, f); }
  // Accepts any format without storing it. Describe() keeps answering with the same fixed one.
  int OnSetOutputFormat(TPIStreamFormat*) override { return Trace("OnSetOutputFormat"), 0; }
  // Only adds the trace; the base's own handling still decides the result.
  int OnGetOutputStream(int index, void** out) override {
    Trace("OnGetOutputStream");
    return CTPIBaseSrcInstance::OnGetOutputStream(index, out);
  }
  int OnSetOutputStream(int index, void* d) override {
    Trace("OnSetOutputStream");
    return CTPIBaseSrcInstance::OnSetOutputStream(index, d);
  }
  // The counters are cleared before the base starts, so that delivery begun there, also on a
  // second start, finds frame 0 and sample 0.
  int OnStart(uint32_t* record) override {
    Trace("OnStart");
    frame_ = 0;
    audio_done_ = 0;
    return CTPIBaseSrcInstance::OnStart(record);
  }
  // Reports the call but does not keep the function or its argument. The same holds for the sample
  // callback below.
  int OnSetStatusCallback(TPIHostStatusFn, uintptr_t) override {
    return Trace("OnSetStatusCallback"), 0;
  }
  int OnSetSampleCallback(TPIHostSampleFn, uintptr_t) override {
    return Trace("OnSetSampleCallback"), 0;
  }
  int PreviewOpen(uintptr_t, void*) override { return Trace("PreviewOpen"), 2; }
  int PreviewSetWindow(uintptr_t) override { return Trace("PreviewSetWindow"), 2; }
  int PreviewShowFrame(const int64_t*) override { return Trace("PreviewShowFrame"), 2; }
  int PreviewStop(int64_t*) override { return Trace("PreviewStop"), 2; }
  int PreviewSeek(const int64_t*) override { return Trace("PreviewSeek"), 2; }
  int PreviewGetPosition(int64_t*) override { return Trace("PreviewGetPosition"), 2; }
  int Reserved21014(uintptr_t) override { return Trace("Reserved21014"), 2; }
  int Reserved21011(uintptr_t) override { return Trace("Reserved21011"), 2; }
  int PreviewClose() override { return Trace("PreviewClose"), 2; }
  int Reserved21012() override { return Trace("Reserved21012"), 2; }
  int Reserved21013() override { return Trace("Reserved21013"), 2; }

  // Frames carry their number in every byte; PCM is a ramp of the sample index per channel.
  int FillSample(TPISample* s, int64_t time) override {
    // The stream kind selects the branch, and each branch moves its own counter. The time argument
    // is not used: position comes from frame_ and audio_done_ alone, so samples are produced
    // strictly in sequence.
    TPISampleBuffer* b = s->GetBuffer();
    if (!b) return 2;
    if (s->stream_kind == 0) {
      // A late source begins with picture 5 at 5 x kFrameTicks. Its end stays at kDuration, so it
      // delivers five frames fewer.
      const int64_t first = late_ ? 5 : 0;
      const int64_t n = frame_ + first;
      // The end is signalled without a frame: the sample's times and data are left as they were.
      if (n * kFrameTicks >= kDuration) return TPI_STREAM_END;
      // frame_ is not advanced, so another call fails in the same way. The test uses the count of
      // delivered frames, so in a late source the failing picture is number 10.
      if (frame_ == error_frame_) return 0x40005;
      // Fills whole rows including any padding. The number is taken modulo 256, so frame 256 looks
      // like frame 0. A buffer without data still gets its times.
      if (b->data) std::memset(b->data, static_cast<int>(n & 0xFF), size_t(b->stride) * b->height);
      s->start = n * kFrameTicks;
      s->end = s->start + kFrameTicks;
      (void)time;
      ++frame_;
      return 0;
    }
    // Samples per channel in the whole stream, worked out with kRate even if the reported rate is
    // 0.
    const int64_t total = kDuration * kRate / kTicksPerSecond;
    // The smallest of the block size, the buffer's capacity and what remains, so the last block
    // can be shorter.
    int64_t n = std::min<int64_t>({int64_t{kBlock}, int64_t{b->capacity}, total - audio_done_});
    // Reached when a call follows the final block. A buffer with a capacity of 0 gets the same
    // answer.
    if (n <= 0) {
      b->sample_count = 0;
      return TPI_STREAM_END;
    }
    auto* pcm = reinterpret_cast<int16_t*>(b->audio_data);
    for (int64_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < b->channels; ++c)
        pcm[i * b->channels + c] = static_cast<int16_t>((audio_done_ + i) & 0x7FFF);
    // The count is per channel, while the loop above wrote n times the number of channels. The
    // mask there keeps the ramp within 0 to 32767, so sample 32768 is 0 again.
    b->sample_count = static_cast<uint32_t>(n);
    // Both times come from the running total and not from adding up block lengths. Rounding
    // therefore does not build up, and each block ends exactly where the next one starts.
    s->start = audio_done_ * kTicksPerSecond / kRate;
    s->end = (audio_done_ + n) * kTicksPerSecond / kRate;
    audio_done_ += n;
    // Unlike video, the last audio block carries both data and the end code. A caller must deliver
    // the sample before it acts on TPI_STREAM_END.
    return audio_done_ >= total ? TPI_STREAM_END : 0;
  }

 private:
  // Serves both the offered and the current format. For a stream switched off by the path, or an
  // unknown kind, it returns 2 and leaves the record untouched.
  int Describe(int kind, TPIStreamFormat* f) {
    if (kind == 0 && video_) {
      f->Init(0);
      f->video.width = kWidth;
      f->video.height = kHeight;
      f->video.SetPixelType(TPI_PIXEL_YUY2);
      f->video.duration.Set(kFrameTicks, 1);
      // Adds the bits instead of assigning them, so flags set by the calls above survive.
      f->video.flags |= TPI_VF_SIZE | TPI_VF_FRAME_DURATION;
      return 0;
    }
    if (kind == 1 && audio_) {
      f->Init(1);
      f->audio.size = 37;
      f->audio.sample_type = 1;
      // Is 0 for a path containing "rate0", which presents the caller with PCM that has no usable
      // rate.
      f->audio.sample_rate = rate_;
      f->audio.bits_per_sample = 16;
      f->audio.SetChannels(DefaultSpeakerMask(2), 2);
      f->audio.flags |= TPI_AF_SAMPLE_TYPE | TPI_AF_SAMPLE_RATE | TPI_AF_BITS;
      return 0;
    }
    return 2;
  }

  // Storage behind the base's pointers. rate_value_ is separate from rate_ and stays at kRate when
  // the reported rate is 0.
  int32_t width_value_ = kWidth, height_value_ = kHeight, channels_value_ = 2, rate_value_ = kRate;
  bool video_ = true, audio_ = true, late_ = false;
  int64_t error_frame_ = -1;
  uint32_t rate_ = kRate;
  // Frames and samples per channel delivered since the last OnStart(). Frame 3 of a normal source
  // is picture 3, and of a late one picture 8.
  int64_t frame_ = 0, audio_done_ = 0;
};

#else

// An output whose file type comes from its default name.
class TestOutput : public CDestOutput {
 public:
  // The default name is fixed for the life of the object. path_ stays empty until a template is
  // set.
  explicit TestOutput(const char* def) : def_(def) {}
  int GetDefaultFileName(std::string* name) override { return *name = def_, 0; }
  int GetCurrentFileName(std::string* name) override {
    // An empty path means none has been set yet. The caller's string is then left alone.
    if (path_.empty()) return 2;
    *name = path_;
    return 0;
  }
  // Stores the text as it is, without expanding anything, and GetCurrentFileName() returns the
  // same text.
  int SetPathTemplate(const std::string& path) override { return path_ = path, 0; }

 private:
  std::string def_, path_;
};

// The other build of this module. Its hooks mostly just report and answer with a fixed result;
// samples are accepted with 0, while output formats and streams are refused with 2.
class TestDestination : public CTPIBaseDstInstance {
 public:
  TestDestination() : CTPIBaseDstInstance(true) {
    // The two outputs differ in index and default extension, so a test can tell which one a file
    // name belongs to.
    files_.AddOutput(0, std::make_unique<TestOutput>("video.mpg"));
    files_.AddOutput(1, std::make_unique<TestOutput>("audio.ac3"));
  }
  TRACED_COMMON_HOOKS
  int OnGetTargetInfo(TPITargetInfo* record) override {
    Trace("OnGetTargetInfo");
    // A fixed answer of three segments, independent of duration or outputs.
    record->segment_count = 3;
    return 0;
  }
  int OnGetTargetStreamInfo(int, TPITargetStreamInfo*) override {
    return Trace("OnGetTargetStreamInfo"), 0;
  }
  int OnSetDuration(int64_t) override { return Trace("OnSetDuration"), 0; }
  int OnSetStatusCallback(TPIHostStatusFn, uintptr_t) override {
    return Trace("OnSetStatusCallback"), 0;
  }
  int OnSetSampleCallback(TPIDstSampleFn, uintptr_t) override {
    return Trace("OnSetSampleCallback"), 0;
  }
  // Reports success without touching either argument, so nothing is written.
  int OnWriteSample(uintptr_t, uintptr_t) override { return Trace("OnWriteSample"), 0; }
  int Reserved66(uintptr_t) override { return Trace("Reserved66"), 0; }
  int Reserved22013(uintptr_t) override { return Trace("Reserved22013"), 0; }
  int Reserved22014(uintptr_t) override { return Trace("Reserved22014"), 0; }
  int OnGetOutputFormat(int, int, TPIStreamFormat*) override {
    return Trace("OnGetOutputFormat"), 2;
  }
  int OnSetOutputFormat(TPIStreamFormat*) override { return Trace("OnSetOutputFormat"), 2; }
  int OnGetCurrentOutputFormat(int, TPIStreamFormat*) override {
    return Trace("OnGetCurrentOutputFormat"), 2;
  }
  int OnSetOutputStream(int, void*) override { return Trace("OnSetOutputStream"), 2; }
  int OnGetOutputStream(int, void**) override { return Trace("OnGetOutputStream"), 2; }
  // One of the few hooks that goes on to the base, whose start work is still needed.
  int OnStart(uint32_t* r) override {
    Trace("OnStart");
    return CTPIBaseDstInstance::OnStart(r);
  }
};

#endif

// Offers exactly one plug-in, at index 1. Index 0, index 2 and a null output pointer all give 2,
// in all three methods.
class CMyPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
#ifndef TPI_TEST_DESTINATION
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->flags = 0x20680000;
    info->guid = {0x5A1C0DE5, 0x1234, 0x4321, { 0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB }};
#else
    info->kind = TPI_KIND_DESTINATION;
    info->version = 0x202;
    info->flags = 0x1;
    // Differs from the source build's identifier in the first word and the last byte, so a host
    // with both modules loaded can tell them apart.
    info->guid = {0x5A1C0DE6, 0x1234, 0x4321, {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAC}};
#endif
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    // The ids 4101 and 4102 must match the entries in the string tables at the end. The size
    // limits the copy to the caller's buffer.
    platform::resources::LoadStringA(ModuleHandle(), 4101, names->name, names->name_size);
    platform::resources::LoadStringA(ModuleHandle(), 4102, names->description,
                                     names->description_size);
    // One list of extensions separated by bars, bounded by the size the caller gives.
    StrCopyN(names->extensions, "mpe|mpg|mpeg|tp|ts|m2t|saf", names->extensions_size);
    return 0;
  }
  // Each call makes a new instance on the heap. The plug-in keeps no pointer to it, so its release
  // is up to the receiver.
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
#ifndef TPI_TEST_DESTINATION
    *out = new TestSource;
#else
    *out = new TestDestination;
#endif
    return 0;
  }
};

// Statics in one file are built in order of definition, so this object exists before the
// registrars below take its address.
CMyPlugin g_plugin;

const platform::resources::StringEntry kNames[] = {{4101, "SMPTE 302m Importer"},
                                                   {4102, "SMPTE 302m File Importer"}};
// Uses the same ids as the English table, so GetPluginNames() needs no knowledge of the language.
const platform::resources::StringEntry kNamesJa[] = {{4101, "SMPTE 302m インポータ"},
                                                     {4102, "SMPTE 302m ファイルインポータ"}};
// 1033 is the Windows language id for US English; 1041 on the next line is Japanese.
const platform::resources::StringTableRegistrar kTable(&g_plugin, 1033, kNames);
const platform::resources::StringTableRegistrar kTableJa(&g_plugin, 1041, kNamesJa);

}  // namespace
