// Test doubles of the import library: an in-process plug-in over the test host, interleaved
// PCM units and frames in memory, frames in a picture store's memory, and list sources over
// them.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "qvmpeg/mpeg_video_decoder.h"
#include "qvpcm/pcm.h"
#include "qvvideo/video.h"
#include "tpi/plugin.h"
#include "tpiimport/target.h"

namespace importtest {

// Gives tests a plug-in object with nothing behind it: each entry point answers 2 and leaves its
// output untouched.
class InProcessPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t, TPIPluginInfo*) override { return 2; }
  int GetPluginNames(uintptr_t, TPIPluginNames*) override { return 2; }
  int CreateInstance(uintptr_t, CTPIInstance**) override { return 2; }
};

class Pcm : public qvpcm::IlvPcmUnit {
 public:
  Pcm(qvpcm::PcmInfoPtr info, int32_t count, std::vector<uint8_t> bytes)
      : info_(std::move(info)), count_(count), bytes_(std::move(bytes)) {}
  uint8_t* GetChannelData(int32_t c) const override {
    // The interface hands out writable memory even from a const unit, hence the cast.
    return const_cast<uint8_t*>(bytes_.data()) + c * info_->GetContainerSize();
  }
  // Counted in samples, not bytes: in interleaved stereo the next sample of a channel is 2 further
  // on, whatever the container size.
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  int32_t GetSampleCount() const override { return count_; }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = info_; }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  qvpcm::PcmInfoPtr info_;
  int32_t count_;
  std::vector<uint8_t> bytes_;
};

// `count` frames whose sample of channel c in frame f holds the value f * 16 + c (each byte of
// the container gets a distinct value, so halves are told apart).
inline boost::intrusive_ptr<Pcm> MakePcm(int rate, int channels, int container, int bits,
                                         int32_t count, int32_t first_frame = 0) {
  qvpcm::PcmInfoPtr info(new qvpcm::BasicPcmInfo(rate, bits, container, channels, 0, 1));
  std::vector<uint8_t> b(size_t(count) * channels * container);
  // Frame 1, channel 1, byte 2 holds 16 + 4 + 2 = 22. Values wrap at 256, so frame 16 repeats
  // frame 0, and the bytes of a frame stay distinct for up to 4 channels of up to 4 bytes.
  // first_frame lets a second unit carry on the pattern of the first.
  for (int32_t f = 0; f < count; ++f)
    for (int c = 0; c < channels; ++c)
      for (int k = 0; k < container; ++k)
        b[(size_t(f) * channels + c) * container + k] =
            static_cast<uint8_t>((first_frame + f) * 16 + c * 4 + k);
  return new Pcm(info, count, std::move(b));
}

class PcmList : public qvpcm::IlvPcmSource {
 public:
  explicit PcmList(std::deque<qvpcm::IlvPcmUnitPtr> units) : units_(std::move(units)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // Answers from the unit waiting at the front, so the format is gone once the list is drained.
  void GetInfo(qvpcm::PcmInfoPtr& info) override {
    info.reset();
    if (!units_.empty()) units_.front()->GetInfo(info);
  }
  // Each entry is handed out once; activation does not refill the list.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (units_.empty()) return;
    out = units_.front();
    units_.pop_front();
  }

 private:
  std::deque<qvpcm::IlvPcmUnitPtr> units_;
};

template <class T>
boost::intrusive_ptr<T> Active(T* fresh) {
  boost::intrusive_ptr<T> p(fresh);
  p->SafeActivate();
  return p;
}

// The defaults mean time stamps without an offset. For AudioTarget the offset counts only with
// mode 2 and a positive value.
struct Timing : tpiimport::ImportTiming {
  int32_t mode = 0, offset = 0;
  int32_t GetTimingMode() const override { return mode; }
  int32_t GetTimingOffset() const override { return offset; }
};

struct LeadIn : tpiimport::AudioLeadIn {
  int64_t value = 0;
  int64_t GetLeadIn() const override { return value; }
};

// A 4 x 2 frame decoded into a picture store's memory, every byte `value`, holding the memory
// until it is gone; `info` is what it says of itself.
class StoredFrame : public qvvideo::VideoUnit, public qvmpeg::StoredPicture {
 public:
  StoredFrame(std::shared_ptr<qvmpeg::PictureStore> store, int value, qvvideo::VideoInfoPtr info)
      : store_(std::move(store)),
        info_(std::move(info)),
        token_(store_->Acquire(4, 2, &data_, &stride_)) {
    // Fills both lines over the full stride, padding included. If the store gives no memory, this
    // fill and the later release are both skipped.
    if (token_) std::memset(data_, value, size_t(stride_) * 2);
  }
  ~StoredFrame() override {
    // store_ is shared and still alive in this body, so a frame may outlast the source that made
    // it.
    if (token_) store_->Release(token_);
  }
  int32_t GetLineCount() const override { return 2; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return data_; }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return qvvideo::kMpegDecodedRegion; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }
  const qvmpeg::PictureStore* GetStore() const override { return store_.get(); }
  void* GetStoreToken() const override { return token_; }

 private:
  std::shared_ptr<qvmpeg::PictureStore> store_;
  qvvideo::VideoInfoPtr info_;
  uint8_t* data_ = nullptr;
  int32_t stride_ = 0;
  // Declared after data_ and stride_ because members are initialised in declaration order: Acquire
  // writes both during this member's initialisation, and their default values would overwrite its
  // results if they came later.
  void* token_;
};

// `count` stored frames, the n-th of value n.
class StoredFrames : public qvvideo::VideoSource {
 public:
  StoredFrames(int count, std::shared_ptr<qvmpeg::PictureStore> store,
               qvvideo::VideoInfoPtr info = nullptr)
      : count_(count), store_(std::move(store)), info_(std::move(info)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // The source itself reports no format; only its frames carry info_. A VideoFieldAdjuster
  // connected to it therefore passes the frames through.
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info.reset(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    // The counter is also the fill value: a count of 3 gives frames of 0, 1 and 2, then null.
    // Activation does not rewind it.
    if (next_ < count_) out = new StoredFrame(store_, next_++, info_);
  }

 private:
  int count_, next_ = 0;
  std::shared_ptr<qvmpeg::PictureStore> store_;
  qvvideo::VideoInfoPtr info_;
};

}  // namespace importtest
