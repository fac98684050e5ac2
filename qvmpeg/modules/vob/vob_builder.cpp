// The VOB builder element: the last element of the DVD destination's VOB graph. It describes
// the encoded video and audio to the authoring module, feeds their bytes when the module asks
// for them (on the builder thread, from inside the module's build call) and hands the
// module's progress reports to the puller through a small bounded queue.
#include "qvmpeg/vob_builder.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/module_loader.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "qverror/exceptions.h"
#include "qvmpeg/orvex_access.h"

namespace qvmpeg {
namespace detail {

namespace {
// Wraps a dynamically loaded authoring library and runs its single long build call on a background
// thread. During that call the library calls back for video and audio bytes, which are pulled from
// the source elements, and for progress, which goes into a bounded queue read by NextUnit.
// Sources, duration and project folder must be set before Activate, which resets the queue and the
// error state and starts the thread. A failure on the builder thread is stored and the queue
// closed, so that the puller's next call throws it on its own thread. Closing the queue is also
// how the consumer side stops a build, since the callbacks then refuse to go on.
const char kModule[] = "qvmpeg\\modules\\NT\\vob_builder.cpp";

// What the authoring module's result codes mean, for the user's message.
const char* OrvexReason(uint32_t code) {
  switch (code) {
    case kOvxAccessDenied:
      return "access to the DVD folder was denied";
    case kOvxDiskFull:
      return "the disk is full";
    case kOvxBadArgument:
      return "the authoring module was called wrongly";
    case kOvxBadVideoObject:
      return "the stream description is incomplete";
    case kOvxBadFolder:
      return "the DVD folder is missing, not a folder or cannot be created";
    case kOvxBadVideo:
      return "the video is not DVD-Video MPEG video (size, rate or group of pictures)";
    case kOvxBadAudio:
      return "the sound is not DVD-Video sound (format, sample rate or channels)";
    case kOvxRateTooHigh:
      return "the multiplexed rate is above DVD-Video's 10.08 Mbit/s";
    case kOvxNoAudio:
      return "a DVD-Video set needs a sound track and there is none";
    case kOvxAc3RateTooHigh:
      return "the AC-3 rate is above 448 kbit/s";
    case kOvxCancelled:
      return "the build was stopped";
    case kOvxSupplyFailed:
      return "the encoders stopped delivering";
    case kOvxWriteFailed:
      return "a file of the set could not be written";
    case kOvxEmptyVideo:
      return "the video holds no picture";
    case kOvxNotReady:
      return "the authoring module was not set up";
    case kOvxTooLarge:
      return "the title is larger than nine VOB files";
    default:
      // Null tells NextUnit that there is no explanation to append, so an unknown code is reported
      // with its number and stored text alone.
      return nullptr;
  }
}
}  // namespace

OrvexAccess::OrvexAccess(const std::string& path) : path_(path) {
  std::string error;
  // Any load failure, missing file or missing dependency, reads the same to the user.
  module_ = platform::LoadedModule::Load(path, &error);
  // Throwing from the constructor means that a VobBuilder cannot exist without its library:
  // CreateInstance fails at once, not later at Activate.
  if (!module_)
    throw qverror::ModuleNotAvailableException(
        path,
        platform::Format("Orvex.dll or its dependent libraries are not found at %s", path.c_str()),
        kModule, __LINE__);
  // The lookups depend on the order of names in kOrvexExports; reordering that table would bind a
  // name to the wrong function type without a compile error.
  initialize_ = module_->Function<OvxInitializeFn>(kOrvexExports[0]);
  terminate_ = module_->Function<OvxTerminateFn>(kOrvexExports[1]);
  set_video_object_ = module_->Function<OvxSetVideoObjectFn>(kOrvexExports[2]);
  set_repeat_mode_ = module_->Function<OvxSetRepeatModeFn>(kOrvexExports[3]);
  build_ = module_->Function<OvxBuildFn>(kOrvexExports[4]);
  delete_build_files_ = module_->Function<OvxDeleteBuildFilesFn>(kOrvexExports[5]);
  // All six functions are required up front, so a library that lacks one is refused here and not
  // halfway through a build.
  if (!initialize_ || !terminate_ || !set_video_object_ || !set_repeat_mode_ || !build_ ||
      !delete_build_files_) {
    module_.reset();
    throw qverror::ModuleNotAvailableException(
        path,
        platform::Format("Orvex.dll doesn't have expected exported function: %s", path.c_str()),
        kModule, __LINE__);
  }
}

OrvexAccess::~OrvexAccess() = default;

class VobProgressUnit : public qvmpeg::VobProgressUnit {
 public:
  // Copies the record, because the unit waits in the queue and is read on another thread after the
  // library's callback has returned. The getters count from 1 and the array from 0.
  explicit VobProgressUnit(const OrvexProgressRecord& r) : record_(r) {}
  uint32_t GetWord1() const override { return record_.word[0]; }
  uint32_t GetWord2() const override { return record_.word[1]; }
  uint32_t GetWord3() const override { return record_.word[2]; }
  uint32_t GetWord4() const override { return record_.word[3]; }
  uint32_t GetWord5() const override { return record_.word[4]; }

 private:
  OrvexProgressRecord record_;
};

// Bounded queue between the builder thread (producer) and the puller (consumer). A null unit
// is the end of the output. Closing drops what is queued and wakes every waiter.
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  // Empties and reopens the queue for a new run. It wakes nobody, so it may run only when no
  // builder thread is left from the previous activation.
  void Clear() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    units_.clear();
    open_ = true;
  }
  void Close() {
    // The units are swapped out under the lock but released after it, when this local goes out of
    // scope, so no unit's destructor runs while the mutex is held.
    std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> dropped;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      open_ = false;
      dropped.swap(units_);
    }
    // Both sides must wake: a producer may be waiting for room and a consumer for a unit, and each
    // returns false once it sees the queue closed.
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool IsOpen() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return open_;
  }
  // Waits while full; false (unit dropped) when the queue is or becomes closed.
  bool Push(boost::intrusive_ptr<qvstream::MediaUnit> unit) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    while (open_ && units_.size() >= capacity_) not_full_.wait(lock);
    // The wait also ends when the queue closes, so the state is tested again before the unit is
    // stored.
    if (!open_) return false;
    units_.push_back(std::move(unit));
    not_empty_.notify_one();
    return true;
  }
  // Waits while open and empty; false when closed.
  bool Pop(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    while (open_ && units_.empty()) not_empty_.wait(lock);
    // Close has already emptied the queue, so a closed queue has nothing to hand out. A true
    // result may still carry a null unit, which is the end marker.
    if (!open_) return false;
    unit = std::move(units_.front());
    units_.pop_front();
    not_full_.notify_one();
    return true;
  }

 private:
  mutable boost::mutex mutex_;
  boost::condition_variable not_full_, not_empty_;
  // The queue starts closed, so pulling before the first Activate returns a null unit at once and
  // does not block.
  bool open_ = false;
  size_t capacity_;
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units_;
};

class VobBuilder : public qvmpeg::VobBuilder {
 public:
  explicit VobBuilder(const std::string& path) : access_(path) {}
  // The queue is closed before the join because the builder may be waiting in Push for room that
  // nobody will make. The join has to happen in the body, while the members the thread uses still
  // exist.
  ~VobBuilder() override {
    queue_.Close();
    if (thread_) thread_->join();
  }

  void SetVideoSource(const boost::intrusive_ptr<MpegVideoSource>& s) override { video_ = s; }
  void SetMpegAudioSource(const boost::intrusive_ptr<MpegAudioSource>& s) override {
    mpeg_audio_ = s;
  }
  void SetVobPcmSource(const boost::intrusive_ptr<VobPcmSource>& s) override { pcm_ = s; }
  void SetAc3Source(const boost::intrusive_ptr<Ac3Source>& s) override { ac3_ = s; }
  void SetDuration(int64_t d) override { duration_ = d; }
  void SetRepeatMode(int32_t m) override { repeat_mode_ = m; }
  // Locked because the builder thread reads this path and also writes its resolved form back.
  void SetProjectDir(const std::string& f) override {
    boost::lock_guard<boost::mutex> lock(error_mutex_);
    project_dir_ = f;
  }
  void SetBaseDir(const std::string& f) override {
    boost::lock_guard<boost::mutex> lock(error_mutex_);
    base_dir_ = f;
  }
  std::string GetProjectDir() const override {
    boost::lock_guard<boost::mutex> lock(error_mutex_);
    return project_dir_;
  }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (video_) sources.push_back(video_);
    if (mpeg_audio_) sources.push_back(mpeg_audio_);
    if (pcm_) sources.push_back(pcm_);
    if (ac3_) sources.push_back(ac3_);
  }

  void Activate() override;
  // The kept units are released only after the join, since until then the library may still be
  // reading their buffers.
  void Inactivate() override {
    queue_.Close();
    if (thread_) {
      thread_->join();
      thread_.reset();
    }
    current_video_.reset();
    current_audio_.reset();
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  void BuildProc();
  void Build();
  // The order matters: the error is stored before the queue closes. Closing wakes the puller,
  // which reads the code right away; the other way round it could find 0 and take the failure for
  // a normal end.
  void RecordError(uint32_t code, const std::string& text) {
    {
      boost::lock_guard<boost::mutex> lock(error_mutex_);
      error_code_ = code;
      error_text_ = text;
    }
    queue_.Close();
  }
  void SetError(uint32_t code, const std::string& text) { RecordError(code, text); }
  bool FillAudioRecord(OrvexAudioRecord& a);
  bool ResolveProjectDir(std::string& folder);
  // The order of preference, MPEG audio, then PCM, then AC-3, must match FillAudioRecord;
  // otherwise the library would be told one format and fed another.
  MpegElmSource* AudioInput() const {
    if (mpeg_audio_) return mpeg_audio_.get();
    if (pcm_) return pcm_.get();
    if (ac3_) return ac3_.get();
    return nullptr;
  }
  // Shared body of both supply callbacks. `keep` holds the reference that keeps the handed-out
  // buffer alive until the next request for the same stream.
  template <class Pull>
  uint8_t Supply(OrvexSupplyRecord* r, boost::intrusive_ptr<qvstream::ContinuousBufferUnit>& keep,
                 Pull pull);
  // The callbacks are static because the library takes plain function pointers; the object comes
  // back through the record's context field.
  static uint8_t SupplyVideo(OrvexSupplyRecord* r);
  static uint8_t SupplyAudio(OrvexSupplyRecord* r);
  static uint8_t OnProgress(OrvexProgressRecord* r);

  OrvexAccess access_;
  boost::intrusive_ptr<MpegVideoSource> video_;
  boost::intrusive_ptr<MpegAudioSource> mpeg_audio_;
  boost::intrusive_ptr<VobPcmSource> pcm_;
  boost::intrusive_ptr<Ac3Source> ac3_;
  int64_t duration_ = -1;
  int32_t repeat_mode_ = 0;
  std::string project_dir_;  // guarded by error_mutex_ once the thread runs
  std::string base_dir_;
  // One slot per stream, so that a request for audio does not release the video buffer handed out
  // before it, or the reverse.
  boost::intrusive_ptr<qvstream::ContinuousBufferUnit> current_video_, current_audio_;
  std::unique_ptr<boost::thread> thread_;
  mutable boost::mutex error_mutex_;
  uint32_t error_code_ = 0;
  std::string error_text_;
  // At most four reports wait. When the puller falls behind, the progress callback blocks and the
  // build with it.
  BlockingQueue queue_{4};
};

void VobBuilder::Activate() {
  // -1 is the "not set" value, so a duration of 0 passes this test.
  if (duration_ == -1)
    throw std::logic_error("[VobBuilder::Activate] SetDuration has not been called.");
  if (GetProjectDir().empty())
    throw std::logic_error("[VobBuilder::Activate] SetProjectDir has not been called.");
  int64_t total = 0;
  auto add = [&total](MpegElmSource* s) {
    if (!s) return;
    // A source without stream info adds nothing to the sum, so the limit is checked only against
    // the rates that are known.
    if (auto info = s->GetElmInfo()) total += info->GetBitRate();
  };
  add(video_.get());
  add(mpeg_audio_.get());
  add(pcm_.get());
  add(ac3_.get());
  // The rates are in bits per second. Video at 10,500,000 plus audio at 384,000 gives 10,884,000,
  // which is refused and reported as "10.9 Mbps"; a sum of exactly 10,800,000 passes.
  if (total > 10800000)
    throw qverror::InvalidParameterException(
        "total bitrate", platform::Format("%4.1f Mbps", static_cast<double>(total) / 1000000.0),
        "total bitrate exceeds the limit(10.8)", kModule, __LINE__);
  if (thread_) {  // an earlier activation's thread, already told to stop
    queue_.Close();
    thread_->join();
    thread_.reset();
  }
  // Reopening must follow the join above: an old thread still running could otherwise push its
  // reports into the new run. The same holds for clearing the error fields.
  queue_.Clear();
  {
    boost::lock_guard<boost::mutex> lock(error_mutex_);
    error_code_ = 0;
    error_text_.clear();
  }
  // Started last, because the thread may use the queue and the error fields immediately.
  thread_ = std::make_unique<boost::thread>([this] { BuildProc(); });
}

// Returns a progress unit, returns null at the end of a finished build, or throws the stored
// error. The error is not cleared here, so further pulls throw again until the next Activate.
void VobBuilder::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (queue_.Pop(unit)) {
    // The end marker: later pulls find the queue closed and end at once instead of waiting.
    if (!unit) queue_.Close();
    return;
  }
  uint32_t code;
  std::string text, folder;
  {
    // Copies everything under the lock so that the exceptions are built and thrown without holding
    // it.
    boost::lock_guard<boost::mutex> lock(error_mutex_);
    code = error_code_;
    text = error_text_;
    folder = project_dir_;
  }
  // Disk full and access denied get their own exception types, which carry the folder; the other
  // codes share the general stream exception below.
  if (code == 112)
    throw qverror::DiskFullException(folder, "[VobBuilder::NextUnit] diskfull", kModule, __LINE__);
  if (code == 5)
    throw qverror::AccessDeniedException(
        folder, platform::Format("[VobBuilder::NextUnit] access denied: %s", folder.c_str()),
        kModule, __LINE__);
  if (code != 0) {
    // The module's reason where the code has one; an exception's own text says more.
    const char* reason = OrvexReason(code);
    // Code 1 marks an exception caught on the builder thread, whose text already explains the
    // failure.
    if (reason && code != 1) text = text + ": " + reason;
    throw qverror::InvalidStreamException(
        platform::Format("[VobBuilder::NextUnit] detect Orvex error: 0x%08x, %s", code,
                         text.c_str()),
        kModule, __LINE__);
  }
}

// Describes the first audio source that is set and returns false if there is none. A source
// without info still yields its format and stream ids, and the other fields keep the record's
// defaults.
bool VobBuilder::FillAudioRecord(OrvexAudioRecord& a) {
  static const int kAc3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  static const int kAc3Rates[19] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                    112000, 128000, 160000, 192000, 224000, 256000, 320000,
                                    384000, 448000, 512000, 576000, 640000};
  if (mpeg_audio_) {
    auto info = InfoAs<MpegAudioInfo>(*mpeg_audio_);
    a.format = kOrvexMpegAudio;
    a.stream_id = 0xC0;
    if (info) {
      a.sample_rate = info->GetSampleRate();
      // Mode 3 is MPEG audio's single-channel mode; the three others carry two channels.
      a.channels = info->GetMode() == 3 ? 1 : 2;
      a.bit_rate = info->GetBitRate();
      // The sense is inverted: in an MPEG audio header a protection bit of 0 means that a CRC is
      // present.
      a.error_protection = info->GetProtectionBit() ? 0 : 1;
      a.mode = info->GetMode();
      a.copyright = info->GetCopyright() ? 1 : 0;
      a.original = info->GetOriginal() ? 1 : 0;
      a.emphasis = info->GetEmphasis();
    }
    a.constant20 = 1;
    a.constant24 = 2;
    return true;
  }
  if (pcm_) {
    auto info = InfoAs<VobPcmInfo>(*pcm_);
    a.format = kOrvexLpcm;
    // PCM and AC-3 both travel in private stream 1, id 0xBD, so only the substream id tells them
    // apart.
    a.stream_id = 0xBD;
    a.substream_id = 0xA0;
    if (info) {
      a.sample_rate = info->GetSampleRate();
      a.channels = info->GetChannels();
      a.bit_rate = info->GetBitRate();
      a.bits_per_sample = info->GetBitsPerSample();
    }
    return true;
  }
  if (ac3_) {
    auto info = InfoAs<Ac3Info>(*ac3_);
    a.format = kOrvexAc3;
    a.stream_id = 0xBD;
    a.substream_id = 0x80;
    if (info) {
      const int fscod = info->GetFscod();
      a.sample_rate = fscod == 0 ? 48000 : fscod == 1 ? 44100 : fscod == 2 ? 32000 : 0;
      const int acmod = info->GetAcmod();
      // The table counts full-range channels and the LFE flag adds one: acmod 7 with LFE gives 5 +
      // 1 = 6. An acmod outside the table counts as 0 channels.
      a.channels = (acmod >= 0 && acmod < 8 ? kAc3Channels[acmod] : 0) + (info->GetLfeon() ? 1 : 0);
      const int code = info->GetBitRateCode();
      // The code is an index into the rate table, so 10 gives 192000 and 14 gives 384000. A code
      // outside 0 to 18 yields 0 and no read past the table.
      a.bit_rate = code >= 0 && code < 19 ? kAc3Rates[code] : 0;
      a.acmod = static_cast<uint8_t>(acmod);
    }
    return true;
  }
  return false;
}

// A relative folder is taken under the base folder the engine gave, never under the process's
// current directory; the result is made canonical and stored back.
bool VobBuilder::ResolveProjectDir(std::string& folder) {
  namespace fs = std::filesystem;
  std::string base;
  {
    boost::lock_guard<boost::mutex> lock(error_mutex_);
    folder = project_dir_;
    base = base_dir_;
  }
  std::error_code ec;
  fs::path p = fs::path(folder);
  if (!p.is_absolute()) {
    const fs::path b = fs::path(base);
    // Without an absolute base there is no defined place for a relative folder, so the build
    // fails.
    if (base.empty() || !b.is_absolute()) return false;
    p = b / p;
  }
  // The weak form accepts a folder that does not exist yet: it resolves the part that does and
  // normalizes the rest, so "out/../a" under /srv/dvd can become /srv/dvd/a.
  p = fs::weakly_canonical(p, ec);
  if (ec) return false;
  folder = p.string();
  boost::lock_guard<boost::mutex> lock(error_mutex_);
  // Storing the result lets NextUnit's exceptions name the full path. It also makes the folder
  // absolute for a later activation, so changing only the base folder then has no effect.
  project_dir_ = folder;
  return true;
}

void VobBuilder::Build() {
  // Lives on this stack frame for the whole build, so the callback pointers and stream
  // descriptions in it outlast every use of the handle.
  OrvexStreamBlock block;
  // These throws happen on the builder thread. BuildProc turns them into code 1, and the puller
  // sees them as an InvalidStreamException.
  if (!video_) throw std::logic_error("[VobBuilder::BuildProc] the video input has not been set.");
  auto vinfo = video_->GetVideoInfo();
  if (!vinfo) throw std::logic_error("[VobBuilder::BuildProc] the video input has no stream info.");
  OrvexVideoRecord& v = block.video;
  const int type = vinfo->GetStreamType();
  v.format = type == 2 ? 2 : 1;
  v.stream_id = 0xE0;
  const qvvideo::FrameSize size = vinfo->GetFrameSize();
  v.width = size.width;
  v.height = size.height;
  v.bit_rate = vinfo->GetBitRate();
  const qvvideo::Rational rate = vinfo->GetFrameRate();
  // Guards the divisions; with a zero numerator the durations keep their defaults. At 30000/1001
  // the results are 333666 units of 100 ns, rounded down, and 3003 ticks of the 90 kHz clock.
  if (rate.numerator() != 0) {
    v.frame_duration_100ns = int64_t{rate.denominator()} * 10000000 / rate.numerator();
    v.frame_duration_90k =
        static_cast<uint32_t>(int64_t{rate.denominator()} * 90000 / rate.numerator());
  }
  const int code = vinfo->GetAspectRatioCode();
  // The aspect code is read according to the stream type: 2 means 4:3 for type 2, while 8 and 12
  // do for the other types. Every other code is described as 16:9.
  const bool four_three = type == 2 ? code == 2 : (code == 8 || code == 12);
  v.aspect_x = four_three ? 4 : 16;
  v.aspect_y = four_three ? 3 : 9;
  v.constant56 = 2;
  v.constant60 = 2;
  const int order = vinfo->GetFrameMode();
  v.field_order = order == 1 ? 3 : order == 2 ? 2 : 1;
  v.aspect_code = static_cast<uint8_t>(code);

  if (!FillAudioRecord(block.audio)) {
    RecordError(0xA0000007, "OVX Error.");
    return;
  }
  block.video_supply = &VobBuilder::SupplyVideo;
  block.video_context = this;
  block.audio_supply = &VobBuilder::SupplyAudio;
  block.audio_context = this;

  OrvexHandle handle = nullptr;
  // A nonzero result is a failure. No handle is terminated on this path, but each return after
  // this point has called Terminate.
  if (uint32_t r = access_.Initialize(&handle)) {
    RecordError(r, "OVX Error.");
    return;
  }
  OrvexVideoObject object;
  object.streams = &block;
  if (uint32_t r = access_.SetVideoObject(handle, &object)) {
    access_.Terminate(handle);
    RecordError(r, "OVX Error");
    return;
  }
  if (uint32_t r = access_.SetRepeatMode(handle, static_cast<uint8_t>(repeat_mode_ & 0xFF))) {
    access_.Terminate(handle);
    RecordError(r, "OVX Error");
    return;
  }
  std::string folder;
  if (!ResolveProjectDir(folder)) {
    RecordError(0xA0000003, "OVX Error");
    access_.Terminate(handle);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder), ec);
  // An error from the creation is tolerated if the folder is there anyway; only a path that is
  // still not a directory ends the build.
  if (ec && !std::filesystem::is_directory(std::filesystem::path(folder))) {
    RecordError(0xA0000003, "OVX Error");
    access_.Terminate(handle);
    return;
  }
  // The module takes the single-byte code page; a folder that does not survive the round
  // trip would be built somewhere else, so it is refused.
  const std::string ansi = platform::text::Utf8ToAnsi(folder);
  const auto back = platform::text::AnsiToUtf8(ansi);
  if (!back || *back != folder) {
    RecordError(0xA0000003, "OVX Error");
    access_.Terminate(handle);
    return;
  }
  // Blocks for the whole build; the supply and progress callbacks run inside this call. A nonzero
  // result also covers a build ended by a callback that returned 0, if the library reports it so.
  if (uint32_t r = access_.Build(handle, ansi.c_str(), &VobBuilder::OnProgress, this)) {
    access_.Terminate(handle);
    RecordError(r, "OVX Error");
    return;
  }
  // A failing Terminate counts as a failed build, so the end marker is sent only after a clean
  // shutdown.
  if (uint32_t r = access_.Terminate(handle)) {
    RecordError(r, "OVX Error");
    return;
  }
  // The marker queues behind the remaining progress reports, so the puller reads those first. A
  // false result needs no handling, since it means that the puller has already closed the queue.
  queue_.Push(boost::intrusive_ptr<qvstream::MediaUnit>());
}

// Nothing may escape this function: an exception leaving a thread's entry function would end the
// process.
void VobBuilder::BuildProc() {
  try {
    Build();
  } catch (const std::exception& e) {
    RecordError(1, e.what());
  } catch (...) {
    SetError(1, "other than std::exception error.");
  }
}

template <class Pull>
uint8_t VobBuilder::Supply(OrvexSupplyRecord* r,
                           boost::intrusive_ptr<qvstream::ContinuousBufferUnit>& keep, Pull pull) {
  try {
    // Nobody reads the output any more: stop feeding.
    if (!queue_.IsOpen()) return 0;
    // An empty unit would read as the end of the stream to the module: skip it.
    do {
      // Assigning here releases the previous buffer of this stream, so the library must have
      // finished with it before it asks again.
      keep = pull();
    } while (keep && keep->GetSize() == 0);
    // A null unit from the source becomes null data with size 0 and a return of 1, which is the
    // end of the stream. A return of 0 means stop.
    r->data = keep ? keep->GetBuffer() : nullptr;
    r->size = keep ? keep->GetSize() : 0;
    // The handlers below keep exceptions from unwinding through the library's frames; the error is
    // recorded for the puller and 0 is returned.
    return 1;
  } catch (const std::exception& e) {
    RecordError(1, e.what());
  } catch (...) {
    RecordError(1, "Non std::exception error.");
  }
  return 0;
}

uint8_t VobBuilder::SupplyVideo(OrvexSupplyRecord* r) {
  auto* self = static_cast<VobBuilder*>(r->context);
  return self->Supply(r, self->current_video_, [self] {
    return boost::intrusive_ptr<qvstream::ContinuousBufferUnit>(self->video_->NextTypedUnit());
  });
}

uint8_t VobBuilder::SupplyAudio(OrvexSupplyRecord* r) {
  auto* self = static_cast<VobBuilder*>(r->context);
  return self->Supply(r, self->current_audio_, [self] {
    MpegElmSource* s = self->AudioInput();
    boost::intrusive_ptr<qvstream::ContinuousBufferUnit> u;
    // With no audio source the unit stays null, which Supply reports as the end of the stream.
    if (s) u = s->NextTypedUnit();
    return u;
  });
}

// Runs inside the library's build call and may block in Push until the puller makes room. An
// exception, such as a failed allocation, becomes 0 and does not cross into the library.
uint8_t VobBuilder::OnProgress(OrvexProgressRecord* r) {
  auto* self = static_cast<VobBuilder*>(r->context);
  try {
    // A closed queue means the output is no longer read: the build stops.
    return self->queue_.Push(new VobProgressUnit(*r)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace detail

// The new object goes straight into an intrusive pointer, which owns it from then on. A library
// that cannot be loaded makes this throw ModuleNotAvailableException.
boost::intrusive_ptr<VobBuilder> VobBuilder::CreateInstance(const std::string& library_path) {
  return new detail::VobBuilder(library_path);
}

}  // namespace qvmpeg
