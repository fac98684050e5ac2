// The DV decoder of the QuickTime import: each compressed DV frame goes to the DV codec module
// (several threads inside the module on a machine with two processors or more), and the data
// DV carries beside the picture is queued for three followers: the subcode time code, the VAUX
// caption bytes and the frame's time stamps. Every pack is read only inside the frame's bytes,
// and at the end of the video every follower's queue gets its end mark, so no follower waits.
#include <boost/format.hpp>
#include <thread>
#include <utility>

#include "common/blocking_queue.h"
#include "platform/cpu.h"
#include "qt_video_decoder_common.h"
#include "qvdv/dv_parser.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_video_decoders.h"

namespace qvqt2 {
namespace detail {
namespace {

namespace qt = platform::quicktime;
// Decodes one DV frame per pull on the caller's thread and, for each follower switched on, queues
// one entry read from the same sample. Setters and the followers' SetSource come first; Activate
// then opens the queues and decodes the first frame, which fixes the format and is kept for the
// next pull. The two branch classes hold no data path of their own: their pulls wait on the
// decoder's queues. A null entry or a closed queue ends a follower's stream until the next
// activation.
constexpr const char* kModule = "qvqt2\\modules\\dv_stream_to_video_source";

// Holds the codec module for as long as the decoder lives. Construction fails with exception 1003
// if the module does not load or has no dv_decode; the mtdv entry points may be missing and are
// tested where they are used.
class DllAccess {
 public:
  explicit DllAccess(const std::string& path) {
    std::string error;
    module_ = qvdv::XqedvhModule::Load(path, &error);
    if (!module_ || !module_->dv_decode)
      throw QTRunTimeException(1003, (boost::format("failed to open DLL: %s") % path).str(),
                               "{73268030-CEE0-48f6-99A6-EA8D3C766630}",
                               "qvqt2\\modules\\common\\dll_access", 19);
  }
  virtual ~DllAccess() = default;
  const qvdv::XqedvhModule& Module() const { return *module_; }

 private:
  std::unique_ptr<qvdv::XqedvhModule> module_;
};

class TimeCodeUnit : public qvtimecode::TimeCodeUnit {
 public:
  TimeCodeUnit(int32_t h, int32_t m, int32_t s, int32_t f, bool drop)
      : h_(h), m_(m), s_(s), f_(f), drop_(drop) {}
  uint16_t GetHours() const override { return uint16_t(h_); }
  uint16_t GetMinutes() const override { return uint16_t(m_); }
  uint16_t GetSeconds() const override { return uint16_t(s_); }
  uint16_t GetFrames() const override { return uint16_t(f_); }
  bool IsDropFrame() const override { return drop_; }
  bool IsSecondField() const override { return true; }
  uint32_t GetBcd() const override { return qvtimecode::PackBcd(h_, m_, s_, f_, drop_); }

 private:
  int32_t h_, m_, s_, f_;
  bool drop_;
};

class EIA608Unit : public qveia608::EIA608Unit {
 public:
  EIA608Unit(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : bytes_{a, b, c, d} {}
  uint8_t GetField1Byte1() const override { return bytes_[0]; }
  uint8_t GetField1Byte2() const override { return bytes_[1]; }
  uint8_t GetField2Byte1() const override { return bytes_[2]; }
  uint8_t GetField2Byte2() const override { return bytes_[3]; }
  // No format object goes with the captions, so the caption branch's own GetInfo is null as well.
  boost::intrusive_ptr<qvstream::Object> GetInfo() const override { return nullptr; }

 private:
  uint8_t bytes_[4];
};

// The cores the process may run on, not the machine's: on a pinned run more threads than
// cores only take turns.
int32_t DecodeThreads() {
  const int n = platform::AllowedCores();
  // One core gives 1 thread, 2 to 5 cores give 2, and 6 or more give 4. A result of 1 also keeps
  // CreateVideoInfo from opening a threaded context.
  return n <= 1 ? 1 : n < 6 ? 2 : 4;
}

}  // namespace

class DVStreamToVideoSource : public qvqt2::DVStreamToVideoSource,
                              public qvvideo::PictureMemoryHint {
 public:
  explicit DVStreamToVideoSource(const std::string& path) : dll_(path), threads_(DecodeThreads()) {
    timeCodes_.Close();
    captions_.Close();
    stamps_.Close();
  }
  // Runs while dll_ still exists, as members are destroyed only after this body; the context has
  // to be closed by the module that made it.
  ~DVStreamToVideoSource() override { EndContext(); }

  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }
  void SetSource(const boost::intrusive_ptr<QtVmuSource>& source) override { upstream_ = source; }
  void EnableTimeStamps() override { stampsOn_ = true; }
  void SetOutputPixelFormat(uint32_t fourcc) override { fourcc_ = fourcc; }
  void EnableTimeCode(QtTimeCodeBranch*) override { timeCodeOn_ = true; }
  void EnableCaptions(QtEIA608Branch*) override { captionsOn_ = true; }
  void SetNextPictureMemory(uint8_t* data, int32_t stride, int32_t width, int32_t height) override {
    hint_ = {data, stride, width, height};
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }

  qvtimestamp::TimeStampUnitPtr NextTimeStampUnit() override { return Take(stamps_, stampsEnded_); }
  qvtimecode::TimeCodeUnitPtr NextTimeCodeUnit() override {
    return Take(timeCodes_, timeCodesEnded_);
  }
  qveia608::EIA608UnitPtr NextCaptionUnit() override { return Take(captions_, captionsEnded_); }

  // Clears what an earlier run left and decodes the first frame, so that GetInfo has an answer
  // before the first pull. The format stays null if the source delivers no sample. Errors in the
  // DV header or the chosen pixel format therefore surface here.
  void Activate() override {
    EndContext();
    info_.reset();
    pending_.reset();
    videoEnded_ = false;
    // The queues must be open before the first pull below, since a closed queue refuses the
    // entries that belong to the first frame.
    Open(timeCodes_, timeCodeOn_, timeCodesEnded_);
    Open(captions_, captionsOn_, captionsEnded_);
    Open(stamps_, stampsOn_, stampsEnded_);
    timeCodeAbsent_ = false;
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    // The frame is already decoded and its side entries are queued; the next NextUnit only hands
    // it over.
    pending_ = first;
  }

  // Followers waiting in their queues with an element held are woken first.
  void OnInactivate() override {
    timeCodes_.Close();
    captions_.Close();
    stamps_.Close();
  }

  void Inactivate() override {
    timeCodes_.Close();
    captions_.Close();
    stamps_.Close();
    // The switches last for one activation. Followers have to be enabled again before the next
    // Activate, or their streams end at once.
    timeCodeOn_ = captionsOn_ = stampsOn_ = false;
    EndContext();
  }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    // Taken out before anything else, so a hint serves one pull even if that pull returns the kept
    // first frame and leaves the hinted memory untouched. The consumer has to look at the unit's
    // data pointer to know where the picture is.
    const Hint hint = std::exchange(hint_, Hint{});
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    if (videoEnded_ || !upstream_) return;
    QtVideoMediaUnitPtr sample = upstream_->PullAs<QtVideoMediaUnit>();
    if (!sample) {
      EndContext();
      // Later pulls return null from here on without asking the source again, and the end marks
      // are queued just once.
      videoEnded_ = true;
      // The followers take one unit per frame: the end mark tells them there are no more.
      if (timeCodeOn_ && !timeCodeAbsent_) timeCodes_.Push(nullptr);
      if (captionsOn_) captions_.Push(nullptr);
      if (stampsOn_) stamps_.Push(nullptr);
      return;
    }
    const uint8_t* bytes = sample->GetBuffer();
    const uint32_t size = sample->GetSize();
    // The format is read from the first sample only; later samples are decoded with the same size,
    // class and output format.
    if (!info_) CreateVideoInfo(*sample);
    // The consumer's memory takes the picture where it has the picture's own shape; the codec
    // writes the same bytes at any line pitch.
    qvstream::MediaUnitPtr frame;
    uint8_t* to = nullptr;
    int32_t pitch = rowBytes_;
    // Only the two-byte format goes into the consumer's memory, and only at the exact size: a
    // picture 720 wide has rows of 1440 bytes, so the hint needs width 720, the same height and a
    // stride of at least 1440. Otherwise the frame gets memory of its own.
    if (hint.data && formatCode_ == qvdv::kXqedvhYuv422 && hint.width * 2 == rowBytes_ &&
        hint.height == height_ && hint.stride >= rowBytes_) {
      to = hint.data, pitch = hint.stride;
      frame = new LentPictureUnit(to, pitch, height_, info_, colour_);
    } else {
      boost::intrusive_ptr<VideoUnitCopyData> own(
          new VideoUnitCopyData(rowBytes_, height_, info_, colour_));
      to = own->GetData();
      frame = own;
    }
    // The same eight arguments serve both decode calls below, so they are built once. The last one
    // is the output size with the pitch in use, which is larger than the picture when the
    // consumer's rows are padded.
    const uintptr_t words[8] = {dvClass_ == 3 ? 0u : uintptr_t(status_),
                                reinterpret_cast<uintptr_t>(bytes),
                                reinterpret_cast<uintptr_t>(to),
                                uintptr_t(pitch),
                                uintptr_t(formatCode_ == qvdv::kXqedvhYuv422 ? 2 : 4),
                                formatCode_,
                                size,
                                uintptr_t(pitch) * uintptr_t(height_)};
    uint32_t result;
    const qvdv::XqedvhModule& m = dll_.Module();
    // The threaded call takes its arguments from the context's words, so they must be written
    // before each call; without a context they are passed directly.
    if (context_) {
      auto* c = reinterpret_cast<qvdv::XqedvhContext*>(context_);
      for (int i = 0; i < 8; ++i) c->words[i] = words[i];
      result = uint32_t(m.mtdv_decode(context_));
    } else {
      result = m.dv_decode(words[0], words[1], words[2], words[3], words[4], words[5], words[6],
                           words[7]);
    }
    // Thrown before the side queues are touched, so a frame that failed leaves no time code,
    // caption or time stamp behind.
    if (result != qvdv::kXqedvhOk)
      throw QTRunTimeException(1016, "[DVStreamToVideoSource::NextUnit]Can not decode DV frame",
                               "{DD17DDDF-CF11-43a2-A4AA-BE5CF7D966EE}", kModule, __LINE__);
    // If the frame has no time code, ReadTimeCode returns null and sets timeCodeAbsent_: that null
    // is queued as the end mark, and nothing follows it, not even at the end of the video.
    if (timeCodeOn_ && !timeCodeAbsent_) timeCodes_.Push(ReadTimeCode(bytes, size));
    if (captionsOn_) captions_.Push(ReadCaptions(bytes, size));
    // The end is start plus duration: a frame at 2002 lasting 1001 gets the stamp 2002 to 3003, in
    // the sample's own time scale.
    if (stampsOn_)
      stamps_.Push(qvtimestamp::TimeStampUnit::CreateInstance(
          sample->GetDisplayTime(), sample->GetDisplayTime() + sample->GetDisplayDuration(),
          int64_t(sample->GetTimeScale())));
    unit = frame;
  }

 private:
  template <class T>
  static void Open(BlockingQueue<T>& q, bool on, bool& ended) {
    // A queue that is off stays marked as ended, so a pull from it returns null at once instead of
    // waiting for entries that do not come.
    ended = true;
    if (!on) return;
    ended = false;
    // Closing drops entries left from an earlier run, which would otherwise be paired with the new
    // run's frames.
    q.Close();
    q.Reopen();
  }

  template <class T>
  static T Take(BlockingQueue<T>& q, bool& ended) {
    if (ended) return nullptr;
    std::optional<T> item = q.Take();
    // Both ends are treated alike: no item means the queue was closed, a null item is the end
    // mark. The flag makes later pulls return at once rather than wait on an empty queue.
    if (!item || !*item) {
      ended = true;
      return nullptr;
    }
    return *item;
  }

  // May be called repeatedly, as the handle is zeroed after the first call. Activate, Inactivate,
  // the end of the video and the destructor all rely on that.
  void EndContext() {
    if (context_ && dll_.Module().mtdv_deinit_decode) dll_.Module().mtdv_deinit_decode(context_);
    context_ = 0;
  }

  // Reads the stream's properties from one sample, sets the decode parameters and opens the
  // threaded context if possible. info_ is assigned only after the checks, so it stays null if one
  // of them throws.
  void CreateVideoInfo(const QtVideoMediaUnit& sample) {
    const qvdv::XqedvhModule& m = dll_.Module();
    int32_t w = 0, h = 0, frameSize = 0;
    uint32_t status = m.Information(sample.GetBuffer(), sample.GetSize(), w, h, frameSize);
    const uint32_t code = status & qvdv::kXqedvhFormatMask;
    int32_t dvClass = -1;
    // Sorts the format codes into four classes; a code outside the list, such as 40, leaves -1 and
    // is refused below together with an empty picture size.
    if (status != qvdv::kXqedvhNotRecognised) {
      if (code == 17 || code == 18)
        dvClass = 0;
      else if (code == 32)
        dvClass = 1;
      else if (code == 50 || code == 51)
        dvClass = 2;
      else if (code >= 52 && code <= 54)
        dvClass = 3;
    }
    if (dvClass < 0 || w <= 0 || h <= 0)
      throw QTRunTimeException(1016, "[DVStreamToVideoSource::CreateVideoInfo]Can not get DV info",
                               "{DD17DDDF-CF11-43a2-A4AA-BE5CF7D966EE}", kModule, 346);
    QtVmuInfoPtr vmu = sample.GetVmuInfo();
    // For this codec type the format bits of the status become 2. dvClass was worked out from the
    // original code before, so it stays 0, and only the status passed to the codec changes.
    if (code == 17 && vmu && vmu->GetCodecType() == qt::FourCC("dvpp"))
      status = (status & ~qvdv::kXqedvhFormatMask) | 2;
    dvClass_ = dvClass;
    status_ = status;
    system525_ = (status & qvdv::kXqedvhSystem525) != 0;
    const bool wide = (status & qvdv::kXqedvhWide) != 0;
    const int32_t an = wide ? 16 : 4, ad = wide ? 9 : 3;
    // Class 3 gets mode 2 whatever its field flag says; for the others the flag chooses between 0
    // and 1.
    const int32_t mode = dvClass == 3 ? 2 : (status & qvdv::kXqedvhTopFieldFirst) ? 0 : 1;
    qvqt2::QtVmuInfo::FrameRate rate = vmu ? vmu->GetFrameRate() : qvqt2::QtVmuInfo::FrameRate{};
    if (fourcc_ == qt::FourCC("BGRA")) {
      colour_ = qvvideo::kColorBgra32;
      formatCode_ = qvdv::kXqedvhBgra;
    } else if (fourcc_ == qt::FourCC("yuvs") || fourcc_ == qt::FourCC("2vuy")) {
      formatCode_ = qvdv::kXqedvhYuv422;
      colour_ = qvvideo::kColorBt601;
      // BT.601 is the default; BT.709 is taken only if the track has colour parameters and all
      // three are 1.
      if (const int16_t* c = vmu ? vmu->GetColorParameters() : nullptr)
        if (c[0] == 1 && c[1] == 1 && c[2] == 1) colour_ = qvvideo::kColorBt709;
    } else {
      throw QTInvalidParameterException(
          "dv decoder only output YUY2 and RGBA format", kModule, 434, "pixel format",
          (boost::format("%d") % int32_t(fourcc_)).str(), "{782CA419-454D-4eee-B79D-046516EE7EBD}");
    }
    // A rate with denominator 0 is given 1 instead, and a sample without a description yields 0/1,
    // so the rational is not built on a zero denominator.
    info_ = new VideoInfo_1(
        {w, h}, {w, h, an, ad},
        qvvideo::Rational(rate.numerator, rate.denominator ? rate.denominator : 1), mode);
    height_ = h;
    // Two bytes per pixel, doubled for BGRA: a width of 720 gives 1440 or 2880.
    rowBytes_ = 2 * w * (formatCode_ == qvdv::kXqedvhBgra ? 2 : 1);
    // All three entry points are needed, since a context that could not be used or closed would be
    // no help. If none is opened, context_ stays 0 and NextUnit uses dv_decode.
    if (threads_ > 1 && m.mtdv_init_decode && m.mtdv_decode && m.mtdv_deinit_decode)
      context_ = m.mtdv_init_decode(uintptr_t(threads_));
  }

  qvtimecode::TimeCodeUnitPtr ReadTimeCode(const uint8_t* f, uint32_t size) {
    int32_t tc[4];
    if (!qvdv::ReadSubcodeTimeCode(f, size, qvdv::FrameSequences(dvClass_, system525_), tc))
      return Absent();
    return new TimeCodeUnit(tc[0], tc[1], tc[2], tc[3], system525_);
  }

  // One frame without a time code ends the time-code stream for this activation; Activate clears
  // the flag.
  qvtimecode::TimeCodeUnitPtr Absent() {
    timeCodeAbsent_ = true;
    return nullptr;
  }

  // Looks through blocks 3 to 5 of each sequence for the first pack with the id 0x65 and returns
  // its four data bytes. A frame without one still gives a unit of four 0x80 bytes, which keeps
  // the captions at one per frame.
  qveia608::EIA608UnitPtr ReadCaptions(const uint8_t* f, uint32_t size) const {
    const int32_t sequences = system525_ ? 10 : 12;
    for (int32_t s = 0; s < sequences; ++s)
      for (int32_t b = 3; b <= 5; ++b)
        for (int32_t k = 0; k < 15; ++k) {
          // A sequence takes 12000 bytes and a block 80, with 3 bytes before its fifteen packs of
          // 5. Sequence 1, block 4, pack 2 lies at 12000 + 320 + 3 + 10 = 12333.
          const size_t at = size_t(12000) * size_t(s) + size_t(80 * b + 3 + 5 * k);
          // The offsets only grow, so once a pack does not fit in the sample no later one can.
          if (at + 5 > size) return new EIA608Unit(0x80, 0x80, 0x80, 0x80);
          if (f[at] == 0x65) return new EIA608Unit(f[at + 1], f[at + 2], f[at + 3], f[at + 4]);
        }
    return new EIA608Unit(0x80, 0x80, 0x80, 0x80);
  }

  struct Hint {
    uint8_t* data = nullptr;
    int32_t stride = 0, width = 0, height = 0;
  };
  Hint hint_;  // for the next pull only
  DllAccess dll_;
  int32_t threads_;
  boost::intrusive_ptr<QtVmuSource> upstream_;
  qvvideo::VideoInfoPtr info_;
  qvstream::MediaUnitPtr pending_;
  bool timeCodeOn_ = false, captionsOn_ = false, stampsOn_ = false;
  bool videoEnded_ = false;
  // True from the start, so a follower pulled before the first activation gets null instead of
  // waiting.
  bool timeCodesEnded_ = true, captionsEnded_ = true, stampsEnded_ = true;
  bool timeCodeAbsent_ = false;
  int32_t dvClass_ = 0;
  uintptr_t formatCode_ = 0;
  qvvideo::ColorFormat colour_{};
  bool system525_ = false;
  uintptr_t context_ = 0;
  int32_t rowBytes_ = 0, height_ = 0;
  uint32_t status_ = 0;
  uint32_t fourcc_ = 0;
  // Capacity 0 means no limit, so decoding does not wait for a slow follower. A follower does wait
  // for the video: one pulled on the video's own thread must not get ahead of it.
  BlockingQueue<qvtimecode::TimeCodeUnitPtr> timeCodes_{0};
  BlockingQueue<qveia608::EIA608UnitPtr> captions_{0};
  BlockingQueue<qvtimestamp::TimeStampUnitPtr> stamps_{0};
};

class QtTimeCodeBranch : public qvqt2::QtTimeCodeBranch {
 public:
  void SetSource(const DVStreamToVideoSourcePtr& source) override {
    provider_ = source;
    // Switches the queue on for the next activation, so the source has to be set before the
    // decoder's Activate runs.
    if (provider_) provider_->EnableTimeCode(this);
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (provider_) sources.push_back(provider_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = provider_ ? provider_->NextTimeCodeUnit() : nullptr;
  }

 private:
  DVStreamToVideoSourcePtr provider_;
};

// Unlike the time-code branch, this one pulls its first unit in Activate and keeps it for the next
// pull. The decoder has to be activated before it; otherwise its queue still counts as ended and
// there is no first unit.
class QtEIA608Branch : public qvqt2::QtEIA608Branch {
 public:
  void SetSource(const DVStreamToVideoSourcePtr& source) override {
    provider_ = source;
    if (provider_) provider_->EnableCaptions(this);
  }
  boost::intrusive_ptr<qvstream::Object> GetInfo() override { return info_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (provider_) sources.push_back(provider_);
  }
  void Activate() override {
    pending_.reset();
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    pending_ = boost::dynamic_pointer_cast<qveia608::EIA608Unit>(first);
    info_ = pending_ ? pending_->GetInfo() : nullptr;
  }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    unit = provider_ ? provider_->NextCaptionUnit() : nullptr;
  }

 private:
  DVStreamToVideoSourcePtr provider_;
  qveia608::EIA608UnitPtr pending_;
  boost::intrusive_ptr<qvstream::Object> info_;
};

}  // namespace detail

// The module is loaded during construction, so a bad path throws here and not at the first frame.
boost::intrusive_ptr<DVStreamToVideoSource> DVStreamToVideoSource::CreateInstance(
    const std::string& dllPath) {
  return new detail::DVStreamToVideoSource(dllPath);
}
boost::intrusive_ptr<QtTimeCodeBranch> QtTimeCodeBranch::CreateInstance() {
  return new detail::QtTimeCodeBranch();
}
boost::intrusive_ptr<QtEIA608Branch> QtEIA608Branch::CreateInstance() {
  return new detail::QtEIA608Branch();
}

}  // namespace qvqt2
