// Base filter, pins, samples, allocator and a filter graph: just the parts a push source, a
// transform and a sink need to be connected, run and stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/com.h"
#include "dshow/media_type.h"

namespace dshow {

constexpr HRESULT VFW_E_NOT_COMMITTED = static_cast<HRESULT>(0x80040211u);
constexpr HRESULT VFW_E_DUPLICATE_NAME = static_cast<HRESULT>(0x8004023Eu);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227u);

extern const IID IID_IBaseFilter;

enum class PinDirection { Input, Output };
enum class FilterState { Stopped, Running };

struct ALLOCATOR_PROPERTIES {
  int32_t cBuffers = 0;
  int32_t cbBuffer = 0;
  int32_t cbAlign = 0;
  int32_t cbPrefix = 0;
  friend bool operator==(const ALLOCATOR_PROPERTIES&, const ALLOCATOR_PROPERTIES&) = default;
};

class MemAllocator;

// A picture's rows in its producer's memory, standing for a sample's bytes without being
// copied into them: `rows` rows of `row_bytes`, the first at `first` and each next one `step`
// bytes on (negative to turn the picture over), each made up to `stride` bytes with zeros.
// `hold` keeps the memory alive until the last holder lets go.
struct LentRows {
  const uint8_t* first = nullptr;
  ptrdiff_t step = 0;
  int32_t rows = 0, row_bytes = 0, stride = 0;
  std::shared_ptr<const void> hold;
  size_t Size() const { return size_t(stride) * size_t(rows); }
  void CopyTo(uint8_t* out) const;
};

// One buffer of an allocator; the last Release hands it back to the pool.
class MediaSample {
 public:
  uint32_t AddRef() { return ++count_; }
  uint32_t Release();
  HRESULT GetPointer(uint8_t** out);
  int32_t GetSize() const { return static_cast<int32_t>(data_.size()); }
  int32_t GetActualDataLength() const { return actual_; }
  HRESULT SetActualDataLength(int32_t n);
  void SetTime(int64_t start, int64_t stop) { start_ = start, stop_ = stop, has_time_ = true; }
  bool GetTime(int64_t* start, int64_t* stop) const;
  void SetMediaTime(int64_t start, int64_t stop) { media_start_ = start, media_stop_ = stop; }
  void SetSyncPoint(bool v) { sync_ = v; }
  bool IsSyncPoint() const { return sync_; }
  void SetPreroll(bool v) { preroll_ = v; }
  bool IsPreroll() const { return preroll_; }
  void SetDiscontinuity(bool v) { discontinuity_ = v; }
  bool IsDiscontinuity() const { return discontinuity_; }
  // For the receiver that keeps the bytes: the sample's buffer and `other` (of the same size)
  // change places, so the bytes are not copied. False, and nothing changes, where the sizes
  // differ. The pointer GetPointer gave before no longer belongs to the sample.
  bool ExchangeBuffer(std::vector<uint8_t>* other);
  // The sample's whole bytes are `rows` (of its size exactly, else false and nothing
  // changes), until a holder asks for them: GetPointer and ExchangeBuffer copy them in first,
  // a receiver that knows lent rows takes them with TakeLent instead.
  bool Lend(LentRows rows);
  bool IsLent() const { return lent_.first != nullptr; }
  LentRows TakeLent();

 private:
  friend class MemAllocator;
  MediaSample(MemAllocator* owner, size_t size) : owner_(owner), data_(size) {}
  void ResetFlags();
  void CopyLentIn();

  std::atomic<uint32_t> count_{0};
  MemAllocator* owner_;
  std::vector<uint8_t> data_;
  LentRows lent_;
  int32_t actual_ = 0;
  int64_t start_ = 0, stop_ = 0, media_start_ = 0, media_stop_ = 0;
  bool has_time_ = false, sync_ = false, preroll_ = false, discontinuity_ = false;
};

// A fixed pool of samples. GetBuffer waits for a free one; Decommit releases the waiters.
class MemAllocator : public CUnknown {
 public:
  HRESULT SetProperties(const ALLOCATOR_PROPERTIES& request, ALLOCATOR_PROPERTIES* actual);
  HRESULT Commit();
  HRESULT Decommit();
  // One counted reference in *out.
  HRESULT GetBuffer(MediaSample** out);
  ~MemAllocator() override;

 private:
  friend class MediaSample;
  void Return(MediaSample* s);

  std::mutex mutex_;
  std::condition_variable free_cv_;
  ALLOCATOR_PROPERTIES props_;
  bool committed_ = false;
  std::vector<std::unique_ptr<MediaSample>> all_;
  std::vector<MediaSample*> free_;
};

class BaseFilter;

class BasePin : public CUnknown {
 public:
  BasePin(BaseFilter* filter, std::recursive_mutex* lock, std::u16string name, PinDirection dir)
      : filter_(filter), lock_(lock), name_(std::move(name)), dir_(dir) {}
  PinDirection QueryDirection() const { return dir_; }
  const std::u16string& Name() const { return name_; }
  BaseFilter* Filter() const { return filter_; }
  bool IsConnected() const { return static_cast<bool>(peer_); }
  BasePin* ConnectedTo() const { return peer_.get(); }
  // The type of the connection (majortype GUID_NULL while unconnected).
  HRESULT ConnectionMediaType(MediaType* out) const;
  virtual HRESULT Disconnect();

  virtual HRESULT CheckMediaType(const MediaType* mt) = 0;
  // Types this pin proposes; VFW_S_NO_MORE_ITEMS past the last.
  virtual HRESULT GetMediaType(int position, MediaType* mt) {
    (void)position, (void)mt;
    return VFW_S_NO_MORE_ITEMS;
  }
  virtual HRESULT CompleteConnect(BasePin* peer) {
    (void)peer;
    return S_OK;
  }
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }

 protected:
  BaseFilter* filter_;
  std::recursive_mutex* lock_;
  std::u16string name_;
  PinDirection dir_;
  ComPtr<BasePin> peer_;
  MediaType mt_;

  friend class BaseOutputPin;
  friend class BaseInputPin;
};

class BaseInputPin : public BasePin {
 public:
  BaseInputPin(BaseFilter* f, std::recursive_mutex* lock, std::u16string name)
      : BasePin(f, lock, std::move(name), PinDirection::Input) {}
  // Called by the upstream pin; accepts the type or refuses.
  HRESULT ReceiveConnection(BasePin* from, const MediaType& mt);
  HRESULT NotifyAllocator(MemAllocator* a);
  MemAllocator* Allocator() const { return allocator_.get(); }
  virtual HRESULT Receive(MediaSample* sample) = 0;
  virtual HRESULT EndOfStream() { return S_OK; }
  // Between the two the stream's pending data is thrown away; the base marks the pin flushing.
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  // The segment the samples that follow belong to; the base keeps it.
  virtual HRESULT NewSegment(int64_t start, int64_t stop, double rate);
  bool IsFlushing() const { return flushing_; }
  int64_t CurrentStartTime() const { return segment_start_; }
  int64_t CurrentStopTime() const { return segment_stop_; }
  double CurrentRate() const { return segment_rate_; }
  HRESULT Inactive() override;
  HRESULT Disconnect() override;

 protected:
  ComPtr<MemAllocator> allocator_;
  // Read on the streaming thread, set on the application's.
  std::atomic<bool> flushing_{false};
  bool runtime_error_ = false;
  int64_t segment_start_ = 0;
  int64_t segment_stop_ = INT64_MAX;
  double segment_rate_ = 1.0;
};

class BaseOutputPin : public BasePin {
 public:
  BaseOutputPin(BaseFilter* f, std::recursive_mutex* lock, std::u16string name)
      : BasePin(f, lock, std::move(name), PinDirection::Output) {}
  // mt null: try own types, then the peer's.
  HRESULT Connect(BaseInputPin* to, const MediaType* mt);
  virtual HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) = 0;
  HRESULT GetDeliveryBuffer(MediaSample** out, int64_t* start, int64_t* stop, uint32_t flags);
  HRESULT Deliver(MediaSample* s);
  HRESULT DeliverEndOfStream();
  // Passed on to the connected input pin; VFW_E_NOT_CONNECTED without one.
  HRESULT DeliverBeginFlush();
  HRESULT DeliverEndFlush();
  HRESULT DeliverNewSegment(int64_t start, int64_t stop, double rate);
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Disconnect() override;

 private:
  HRESULT TryType(BaseInputPin* to, const MediaType& mt);
  ComPtr<MemAllocator> allocator_;
};

// A graph's reference clock: the time, in 100 ns units, that presentation follows.
class IReferenceClock : public virtual IUnknown {
 public:
  virtual HRESULT GetTime(int64_t* time) = 0;
};

class BaseFilter : public CUnknown {
 public:
  explicit BaseFilter(IUnknown* outer = nullptr) : CUnknown(outer) {}
  virtual int GetPinCount() = 0;
  virtual BasePin* GetPin(int index) = 0;
  // Runs or stops every pin under the filter lock; Stop reports the first pin failure.
  virtual HRESULT Run();
  virtual HRESULT Stop();
  FilterState State() const { return state_; }
  std::recursive_mutex& Lock() { return lock_; }
  // The clock the filter presents by; none: samples go on as fast as they come.
  virtual HRESULT SetSyncSource(IReferenceClock* clock) {
    std::lock_guard lock(lock_);
    clock_ = ComPtr<IReferenceClock>(clock);
    return S_OK;
  }
  IReferenceClock* SyncSource() const { return clock_.get(); }

 protected:
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;
  std::recursive_mutex lock_;
  std::atomic<FilterState> state_{FilterState::Stopped};
  ComPtr<IReferenceClock> clock_;
};

// Holds filters by name, connects pins directly, runs and stops them downstream first.
class FilterGraph : public CUnknown {
 public:
  ~FilterGraph() override;
  HRESULT AddFilter(BaseFilter* f, const std::u16string& name);
  HRESULT ConnectDirect(BasePin* out, BasePin* in, const MediaType* mt);
  HRESULT Run();
  // Every filter is stopped; the first failure is the result.
  HRESULT Stop();
  // The clock of every filter in the graph, also of those added later; none by default.
  HRESULT SetSyncSource(IReferenceClock* clock);
  IReferenceClock* SyncSource() const { return clock_.get(); }

 private:
  std::vector<BaseFilter*> DownstreamFirst();
  struct Entry {
    ComPtr<BaseFilter> filter;
    std::u16string name;
  };
  std::vector<Entry> filters_;
  ComPtr<IReferenceClock> clock_;
};

// First pin of the wanted direction; null when there is none.
BasePin* FindPin(BaseFilter* f, PinDirection dir);

}  // namespace dshow
