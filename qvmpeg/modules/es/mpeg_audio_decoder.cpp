// MPEG audio decoding through the codec module: a decode thread feeds the byte stream to the
// module, which finds the frames itself and hands each decoded frame to the callback; frames
// become planar 16-bit PCM units in a bounded queue for the pulling thread.
#include "qvmpeg/mpeg_audio_decoder.h"

#include <algorithm>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/system_units.h"
#include "qvmpeg/xqempeg.h"
#include "qvutil/exception_store.h"

namespace qvmpeg {
namespace detail {

// Copies the codec context by value, so the description stays valid after the module's instance is
// released.
class XqempegMPAParam : public qvmpeg::MpegAudioInfo {
 public:
  explicit XqempegMPAParam(const XqempegAudioContext& c) : c_(c) {}
  int GetStreamType() const override { return kStreamMpegAudio; }
  int GetBitRate() const override { return c_.bit_rate * 1000; }
  int GetBufferSize() const override { return 4096; }
  int GetSampleRate() const override { return c_.sample_rate; }
  bool GetProtectionBit() const override { return c_.protection != 0; }
  int GetMode() const override { return c_.mode <= 2 ? c_.mode : 3; }
  bool GetCopyright() const override { return c_.copyright != 0; }
  bool GetOriginal() const override { return c_.original != 0; }
  int GetEmphasis() const override { return c_.emphasis <= 1 ? c_.emphasis : 3; }
  virtual boost::intrusive_ptr<XqempegMPAParam> Clone() const { return new XqempegMPAParam(c_); }

 private:
  XqempegAudioContext c_;
};

// Planar layout: the samples of one channel, then those of the next. For 1152 stereo samples,
// channel 1 starts at byte 2304 of 4608. info_ must be declared before data_, whose size is
// computed from it.
class MadecPcmUnit : public qvmpeg::SepPcmUnit {
 public:
  MadecPcmUnit(qvpcm::PcmInfoPtr info, int32_t samples)
      : info_(std::move(info)),
        samples_(samples),
        data_(new uint8_t[static_cast<size_t>(info_->GetChannels()) * samples * 2]) {}
  uint8_t* GetChannelData(int32_t j) const override {
    return data_.get() + static_cast<size_t>(j) * GetBytesPerSample() * samples_;
  }
  int32_t GetChannelStep(int32_t) const override { return 1; }
  int32_t GetSampleCount() const override { return samples_; }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }
  uint8_t* GetBuffer() const override { return data_.get(); }
  uint32_t GetSize() const override {
    return static_cast<uint32_t>(info_->GetChannels() * samples_ * 2);
  }
  uint8_t* GetData() const override { return data_.get(); }
  int32_t GetBytesPerSample() const override { return 2; }

 private:
  qvpcm::PcmInfoPtr info_;
  int32_t samples_;
  std::unique_ptr<uint8_t[]> data_;
};

// Two threads share this object. The decode thread runs Run and fills units_ through Push; the
// pulling thread empties it in NextUnit. mutex_ guards units_ and open_, info_mutex_ the two
// infos, and error_ carries a failure across.
class MpegAudioDecoder : public qvmpeg::MpegAudioDecoder {
 public:
  explicit MpegAudioDecoder(std::string path) : path_(std::move(path)) {}
  ~MpegAudioDecoder() override {
    // Closing first wakes a decode thread that waits in Push on a full queue; joining without that
    // could wait forever.
    CloseQueue();
    if (thread_.joinable()) thread_.join();
  }

  void Connect(const qvstream::ContinuousBufferSourcePtr& source) override {
    if (dynamic_cast<MpegMuxSource*>(source.get()))
      throw std::logic_error(
          "[MpegAudioDecoder::Connect] MpegAudioDecoder cannot connect to multiplexed stream "
          "source. Maybe you need MpegPacketToPayload?");
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override {
    boost::mutex::scoped_lock lock(info_mutex_);
    info = pcm_info_;
  }
  boost::intrusive_ptr<MpegAudioInfo> GetMpegAudioInfo() override {
    boost::mutex::scoped_lock lock(info_mutex_);
    return mpa_info_;
  }

  void Activate() override {
    if (!source_)
      throw std::logic_error("[MpegAudioDecoder::Activate] source element is not registered.");
    // The run of an earlier activation is stopped and joined before a new one starts.
    CloseQueue();
    if (thread_.joinable()) thread_.join();
    first_.reset();
    ended_ = false;
    error_.Reset();
    {
      boost::mutex::scoped_lock lock(mutex_);
      units_.clear();
      // Must be set before the thread starts, or its first Push would find the queue closed and
      // stop the run.
      open_ = true;
    }
    thread_ = boost::thread([this] { Run(); });
    qvstream::MediaUnitPtr first;
    // Waits for the first frame, so that both infos are known when activation returns: OnFrame
    // stores them before it pushes. The unit is kept in first_ and handed out by the next
    // NextUnit.
    NextUnit(first);
    first_ = first;
    if (!first_) ended_ = true;
    error_.RethrowIfSet();
  }

  void Inactivate() override {
    CloseQueue();
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until a unit arrives or the queue is closed. A stored error is thrown ahead of units
  // still queued; a null result means the end or a stopped decoder.
  void NextUnit(qvstream::MediaUnitPtr& out) override {
    out.reset();
    if (first_) {
      out = std::move(first_);
      return;
    }
    error_.RethrowIfSet();
    if (ended_) return;
    boost::mutex::scoped_lock lock(mutex_);
    while (open_ && units_.empty()) not_empty_.wait(lock);
    if (!open_) {
      lock.unlock();
      error_.RethrowIfSet();
      return;
    }
    qvpcm::PcmUnitPtr unit = units_.front();
    units_.pop_front();
    not_full_.notify_one();
    // The end mark is queued once per run, so ended_ must remember it; a further wait on the queue
    // would not be woken by the decoder.
    if (!unit) {
      ended_ = true;
      return;
    }
    out = unit;
  }

 private:
  static constexpr size_t kCapacity = 16;

  // Wakes both sides, since either may be waiting, and drops what is queued. On a closed queue it
  // changes nothing further.
  void CloseQueue() {
    boost::mutex::scoped_lock lock(mutex_);
    open_ = false;
    not_full_.notify_all();
    not_empty_.notify_all();
    units_.clear();
  }

  // False when the queue is closed: the unit is dropped and the run should stop.
  bool Push(const qvpcm::PcmUnitPtr& unit) {
    boost::mutex::scoped_lock lock(mutex_);
    while (open_ && units_.size() >= kCapacity) not_full_.wait(lock);
    if (!open_) return false;
    units_.push_back(unit);
    not_empty_.notify_one();
    return true;
  }

  // Called by the module from within mad_decode, on the decode thread. Exceptions are caught here
  // because they must not unwind through the module's code; 0 lets it go on, 1 goes with a stop.
  static int32_t Callback(XqempegContext* context, void* pcm) {
    auto* self = reinterpret_cast<MpegAudioDecoder*>(context->user_data);
    auto& c = *static_cast<XqempegAudioContext*>(context);
    try {
      if (self->OnFrame(c, static_cast<const int16_t*>(pcm))) return 0;
    } catch (const qvutil::ThreadThrowable& e) {
      // The error is stored before the queue closes, so the pulling thread that wakes up finds it.
      // Clone hands over the exception itself; the other handler keeps just the message.
      self->error_.SetException(e.Clone());
      self->CloseQueue();
    } catch (const std::exception& e) {
      self->error_.SetException(std::string(e.what()));
      self->CloseQueue();
    }
    // Stop the module at once instead of decoding the rest of the input.
    c.status_flags |= kXqempegRunFinished;
    return 1;
  }

  // The first frame fixes the output format for the units that follow; later frames are fitted to
  // its channel count.
  bool OnFrame(const XqempegAudioContext& c, const int16_t* pcm) {
    qvpcm::PcmInfoPtr info;
    {
      boost::mutex::scoped_lock lock(info_mutex_);
      if (!pcm_info_) {
        const bool mono = c.mode == 3;
        pcm_info_ = new qvpcm::BasicPcmInfo(c.sample_rate, 16, 2, mono ? 1 : 2, mono ? 4 : 3, 1);
      }
      if (!mpa_info_) mpa_info_ = new XqempegMPAParam(c);
      info = pcm_info_;
    }
    const int32_t n = c.sample_count;
    boost::intrusive_ptr<MadecPcmUnit> unit(new MadecPcmUnit(info, n));
    const int channels = info->GetChannels();
    // The frame's own channel count bounds what is read: a mono frame in a stereo stream fills
    // both channels from its one block, a stereo frame in a mono stream gives its first.
    const int frame_channels = c.channels > 0 ? c.channels : channels;
    for (int32_t k = 0; k * kXqempegPcmBlock < n; ++k) {
      const int32_t count = std::min(kXqempegPcmBlock, n - k * kXqempegPcmBlock);
      for (int j = 0; j < channels; ++j) {
        const int from = std::min(j, frame_channels - 1);
        // Blocks are laid out by block number, then channel. In a stereo frame the second block of
        // the second channel (k 1, from 1) is block 3 of the input, counted from 0, and goes to
        // the second block of its own plane.
        const int16_t* src =
            pcm + (static_cast<size_t>(k) * frame_channels + from) * kXqempegPcmBlock;
        std::memcpy(unit->GetChannelData(j) + static_cast<size_t>(k) * kXqempegPcmBlock * 2, src,
                    static_cast<size_t>(count) * 2);
      }
    }
    return Push(unit);
  }

  // Thread body. When decoding fails, no end mark is queued, so the queue is closed to wake the
  // pulling thread.
  void Run() {
    if (!error_.Capture([&] { RunDecode(); }, "unknown exception in the audio decoder"))
      CloseQueue();
  }

  void RunDecode() {
    // The module is bound once for the decoder's life, not on every start of the thread.
    if (!loader_.IsLoaded()) loader_.Load(path_);
    XqempegInitParam param;
    param.callback = &Callback;
    auto* c = static_cast<XqempegContext*>(loader_.mad_initialize(&param));
    if (!c)
      throw qverror::ModuleNotAvailableException(
          path_, "[MpegAudioDecoder] the MPEG audio decoder of xqempeg3 could not be started.",
          "qvmpeg\\modules\\mpeg_audio_decoder.cpp", __LINE__);
    // Must be set before the first mad_decode, since Callback finds the decoder through it.
    c->user_data = reinterpret_cast<uintptr_t>(this);
    static const uint8_t kEmpty = 0;
    // Declared outside the loop to hold the unit while the module still reads input_data from it,
    // which may take several mad_decode calls.
    qvstream::ContinuousBufferUnitPtr input;
    bool end_of_source = false;
    try {
      while (!(c->status_flags & kXqempegRunFinished)) {
        if (c->input_size == 0 && !end_of_source) {
          input = source_->NextTypedUnit();
          if (!input) {
            c->input_data = nullptr;
            c->input_size = 0;
            end_of_source = true;
            loader_.mad_decode(c);
            continue;
          }
          // An empty unit is passed on; only a null address means the end.
          c->input_data = input->GetBuffer() ? input->GetBuffer() : &kEmpty;
          c->input_size = input->GetSize();
        } else if (end_of_source) {
          // The end is signalled again on each pass until the run is flagged as finished.
          c->input_data = nullptr;
          c->input_size = 0;
        }
        loader_.mad_decode(c);
      }
    } catch (...) {
      // A failure in the source must still release the module's instance; Run stores the rethrown
      // error.
      input.reset();
      loader_.mad_deinitialize(c);
      throw;
    }
    // The null is the end mark for NextUnit. If the queue was closed, by a stop or by Callback,
    // Push drops it, and the result needs no check as the run is over.
    Push(qvpcm::PcmUnitPtr());
    input.reset();
    loader_.mad_deinitialize(c);
  }

  std::string path_;
  qvstream::ContinuousBufferSourcePtr source_;
  XqempegLoader loader_;
  boost::thread thread_;
  qvutil::ExceptionStore error_;
  boost::mutex info_mutex_;
  qvpcm::PcmInfoPtr pcm_info_;
  boost::intrusive_ptr<XqempegMPAParam> mpa_info_;
  qvstream::MediaUnitPtr first_;
  bool ended_ = false;  // pulling thread only
  boost::mutex mutex_;
  boost::condition_variable not_full_, not_empty_;
  bool open_ = false;
  std::deque<qvpcm::PcmUnitPtr> units_;
};

}  // namespace detail

boost::intrusive_ptr<MpegAudioDecoder> MpegAudioDecoder::CreateInstance(
    const std::string& codec_path) {
  // The path is just stored; the module is bound by the decode thread of the first activation.
  return new detail::MpegAudioDecoder(codec_path);
}

}  // namespace qvmpeg
