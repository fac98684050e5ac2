/*
 * Implements the sample pool, pin connections and the running of filters and graphs. Connect on an
 * output pin agrees on a type, creates a pool and tells the input pin of it. While running, a
 * sample taken from the pool goes to the peer's Receive by direct call, and its last Release puts
 * it back. Connected pins hold counted references to each other, so both sides must be
 * disconnected before they can go. The graph runs and stops filters downstream first, and Run on a
 * filter commits the pools of its connected output pins.
 */
#include "dshow/filters.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace dshow {

const IID IID_IBaseFilter{
    0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

// ---- samples and allocator

void LentRows::CopyTo(uint8_t* out) const {
  // The output must have room for Size() bytes. With 6 row bytes and a stride of 8, each row is 6
  // copied bytes and 2 zeros. A negative step walks up through memory, so first then points at the
  // row stored last.
  const uint8_t* row = first;
  for (int32_t y = 0; y < rows; ++y, row += step, out += stride) {
    std::memcpy(out, row, size_t(row_bytes));
    std::memset(out + row_bytes, 0, size_t(stride - row_bytes));
  }
}

uint32_t MediaSample::Release() {
  // Once Return has run, the sample may already be in another thread's hands or gone with its
  // pool, so the result comes from this local and no member is read afterwards.
  uint32_t left = --count_;
  if (left == 0) {
    lent_ = LentRows();  // the producer's memory goes back now, not when the sample is reused
    owner_->Return(this);
  }
  return left;
}

HRESULT MediaSample::GetPointer(uint8_t** out) {
  if (!out) return E_POINTER;
  // Lent rows are turned into real bytes here, so the caller can read or write the buffer and the
  // producer's memory is let go.
  CopyLentIn();
  *out = data_.data();
  return S_OK;
}

bool MediaSample::ExchangeBuffer(std::vector<uint8_t>* other) {
  // Equal sizes keep every buffer of the pool at the size the allocator promised.
  if (!other || other->size() != data_.size()) return false;
  CopyLentIn();
  data_.swap(*other);
  return true;
}

bool MediaSample::Lend(LentRows rows) {
  // The signs are tested before Size(), which converts to size_t, where a negative count would
  // become a huge one. The exact size match means CopyTo later fills the buffer and no more.
  if (!rows.first || rows.rows <= 0 || rows.row_bytes <= 0 || rows.stride < rows.row_bytes ||
      rows.Size() != data_.size())
    return false;
  lent_ = std::move(rows);
  actual_ = static_cast<int32_t>(data_.size());
  return true;
}

LentRows MediaSample::TakeLent() {
  LentRows rows = std::move(lent_);
  // Moving empties only the hold; the plain pointer and numbers are merely copied. Without this
  // reset IsLent would stay true for memory the sample no longer keeps alive.
  lent_ = LentRows();
  return rows;
}

void MediaSample::CopyLentIn() {
  if (!IsLent()) return;
  lent_.CopyTo(data_.data());
  lent_ = LentRows();
}

HRESULT MediaSample::SetActualDataLength(int32_t n) {
  if (n < 0 || static_cast<size_t>(n) > data_.size()) return E_INVALIDARG;
  actual_ = n;
  return S_OK;
}

bool MediaSample::GetTime(int64_t* start, int64_t* stop) const {
  if (!has_time_) return false;
  *start = start_;
  *stop = stop_;
  return true;
}

// Run each time a sample is handed out, so no time stamp or flag of its previous use shows
// through. The buffer's bytes are left as they were.
void MediaSample::ResetFlags() {
  lent_ = LentRows();
  actual_ = 0;
  has_time_ = sync_ = preroll_ = discontinuity_ = false;
  start_ = stop_ = media_start_ = media_stop_ = 0;
}

MemAllocator::~MemAllocator() = default;

HRESULT MemAllocator::SetProperties(const ALLOCATOR_PROPERTIES& request,
                                    ALLOCATOR_PROPERTIES* actual) {
  if (!actual) return E_POINTER;
  std::lock_guard lock(mutex_);
  // The settings are fixed while the pool is committed; Decommit comes first.
  if (committed_) return VFW_E_WRONG_STATE;
  if (request.cBuffers <= 0 || request.cbBuffer <= 0 || request.cbAlign <= 0 ||
      request.cbPrefix < 0)
    return E_INVALIDARG;
  props_ = request;
  *actual = props_;
  return S_OK;
}

HRESULT MemAllocator::Commit() {
  std::lock_guard lock(mutex_);
  // The count is 0 until SetProperties has succeeded, so a pool that was never set up cannot be
  // committed.
  if (props_.cBuffers <= 0) return VFW_E_NO_ALLOCATOR;
  if (committed_) return S_OK;
  // Samples still out from an earlier run come back to the pool by themselves.
  if (all_.empty()) {
    for (int i = 0; i < props_.cBuffers; ++i) {
      all_.emplace_back(new MediaSample(this, static_cast<size_t>(props_.cbBuffer)));
      free_.push_back(all_.back().get());
    }
  }
  committed_ = true;
  return S_OK;
}

HRESULT MemAllocator::Decommit() {
  std::lock_guard lock(mutex_);
  // Waiters in GetBuffer wake and return VFW_E_NOT_COMMITTED. Samples still held outside stay
  // valid and return through their own Release.
  committed_ = false;
  free_cv_.notify_all();
  return S_OK;
}

HRESULT MemAllocator::GetBuffer(MediaSample** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::unique_lock lock(mutex_);
  free_cv_.wait(lock, [&] { return !committed_ || !free_.empty(); });
  // Tested after the wait, so a decommitted pool refuses even when samples are free.
  if (!committed_) return VFW_E_NOT_COMMITTED;
  MediaSample* s = free_.back();
  free_.pop_back();
  s->ResetFlags();
  s->AddRef();
  AddRef();  // an outstanding sample keeps its pool alive
  *out = s;
  return S_OK;
}

void MemAllocator::Return(MediaSample* s) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(s);
    free_cv_.notify_one();
  }
  // Matches the AddRef in GetBuffer. It may be the last reference and destroy the allocator with
  // its mutex, so it has to come after the lock's scope has ended.
  Release();
}

// ---- pins

HRESULT BasePin::ConnectionMediaType(MediaType* out) const {
  if (!out) return E_POINTER;
  if (!peer_) {
    *out = MediaType();
    return VFW_E_NOT_CONNECTED;
  }
  *out = mt_;
  return S_OK;
}

HRESULT BasePin::Disconnect() {
  if (!peer_) return S_FALSE;
  // Drops this side only; the peer keeps its reference until it is disconnected itself.
  peer_.Reset();
  mt_ = MediaType();
  return S_OK;
}

HRESULT BaseInputPin::ReceiveConnection(BasePin* from, const MediaType& mt) {
  if (!from) return E_POINTER;
  if (peer_) return VFW_E_ALREADY_CONNECTED;
  if (CheckMediaType(&mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  // Peer and type are set before CompleteConnect so that an override can use them, and taken back
  // if it fails.
  peer_ = from;
  mt_ = mt;
  HRESULT hr = CompleteConnect(from);
  if (FAILED(hr)) {
    Disconnect();
    return hr;
  }
  return S_OK;
}

HRESULT BaseInputPin::NotifyAllocator(MemAllocator* a) {
  allocator_ = a;
  return S_OK;
}

HRESULT BaseInputPin::BeginFlush() {
  std::lock_guard lock(*lock_);
  // Only the mark is set here; throwing away pending data is left to the derived pin.
  flushing_ = true;
  return S_OK;
}

HRESULT BaseInputPin::EndFlush() {
  std::lock_guard lock(*lock_);
  flushing_ = false;
  runtime_error_ = false;
  return S_OK;
}

HRESULT BaseInputPin::NewSegment(int64_t start, int64_t stop, double rate) {
  std::lock_guard lock(*lock_);
  segment_start_ = start;
  segment_stop_ = stop;
  segment_rate_ = rate;
  return S_OK;
}

HRESULT BaseInputPin::Inactive() {
  runtime_error_ = false;
  if (!allocator_) return VFW_E_NO_ALLOCATOR;
  flushing_ = false;
  // This is the pool the output pin allocates from, so an upstream thread waiting for a buffer is
  // released. Both ends may decommit it; the second call changes nothing.
  return allocator_->Decommit();
}

HRESULT BaseInputPin::Disconnect() {
  allocator_.Reset();
  return BasePin::Disconnect();
}

HRESULT BaseOutputPin::TryType(BaseInputPin* to, const MediaType& mt) {
  // This pin's own check comes first, so the peer is asked only about types this side can send. If
  // the peer refuses, this side is cleared again and another type can be tried.
  if (CheckMediaType(&mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  peer_ = to;
  mt_ = mt;
  HRESULT hr = to->ReceiveConnection(this, mt);
  if (FAILED(hr)) {
    BasePin::Disconnect();
    return hr;
  }
  return S_OK;
}

HRESULT BaseOutputPin::Connect(BaseInputPin* to, const MediaType* mt) {
  if (!to) return E_POINTER;
  if (peer_ || to->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  HRESULT hr = VFW_E_NO_ACCEPTABLE_TYPES;
  if (mt) {
    hr = TryType(to, *mt);
  } else {
    bool done = false;
    // This pin's proposals are tried before the peer's, and the first one both accept wins. Any
    // GetMediaType result other than S_OK ends that pin's list. Plain refusals leave the answer at
    // VFW_E_NO_ACCEPTABLE_TYPES.
    for (BasePin* proposer : {static_cast<BasePin*>(this), static_cast<BasePin*>(to)}) {
      for (int i = 0; !done; ++i) {
        MediaType t;
        if (proposer->GetMediaType(i, &t) != S_OK) break;
        HRESULT r = TryType(to, t);
        if (SUCCEEDED(r)) {
          done = true;
          hr = S_OK;
        } else if (r != VFW_E_TYPE_NOT_ACCEPTED) {
          hr = r;  // a refusal after the type was agreed is the connection's answer
        }
      }
      if (done) break;
    }
    if (!done) return hr;
  }
  if (FAILED(hr)) return hr;

  // Our own pool: the output pin decides the buffers, the input pin is told.
  ComPtr<MemAllocator> a(new MemAllocator);
  ALLOCATOR_PROPERTIES request;
  hr = DecideBufferSize(a.get(), &request);
  if (SUCCEEDED(hr)) hr = to->NotifyAllocator(a.get());
  if (SUCCEEDED(hr)) hr = CompleteConnect(to);
  // The type was already agreed, so both sides have to be undone; disconnecting the input pin also
  // drops the pool it was just told of. Our own allocator_ is set only after every step has
  // succeeded.
  if (FAILED(hr)) {
    to->Disconnect();
    BasePin::Disconnect();
    return hr;
  }
  allocator_ = a;
  return S_OK;
}

HRESULT BaseOutputPin::GetDeliveryBuffer(MediaSample** out, int64_t* start, int64_t* stop,
                                         uint32_t flags) {
  (void)flags;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!allocator_) return VFW_E_NO_ALLOCATOR;
  // May wait until a sample comes back or the pool is decommitted, so do not call it holding a
  // lock that Stop needs.
  HRESULT hr = allocator_->GetBuffer(out);
  if (SUCCEEDED(hr) && start && stop) (*out)->SetTime(*start, *stop);
  return hr;
}

HRESULT BaseOutputPin::Deliver(MediaSample* s) {
  // The cast gives null both without a peer and for a peer that is no input pin, so one test
  // covers the two.
  auto* in = dynamic_cast<BaseInputPin*>(peer_.get());
  if (!in) return VFW_E_NOT_CONNECTED;
  // Runs on the caller's thread; the receiver's result goes straight back to the sender. The
  // caller keeps its own reference to the sample.
  return in->Receive(s);
}

HRESULT BaseOutputPin::DeliverEndOfStream() {
  auto* in = dynamic_cast<BaseInputPin*>(peer_.get());
  if (!in) return VFW_E_NOT_CONNECTED;
  return in->EndOfStream();
}

HRESULT BaseOutputPin::DeliverBeginFlush() {
  auto* in = dynamic_cast<BaseInputPin*>(peer_.get());
  if (!in) return VFW_E_NOT_CONNECTED;
  return in->BeginFlush();
}

HRESULT BaseOutputPin::DeliverEndFlush() {
  auto* in = dynamic_cast<BaseInputPin*>(peer_.get());
  if (!in) return VFW_E_NOT_CONNECTED;
  return in->EndFlush();
}

HRESULT BaseOutputPin::DeliverNewSegment(int64_t start, int64_t stop, double rate) {
  auto* in = dynamic_cast<BaseInputPin*>(peer_.get());
  if (!in) return VFW_E_NOT_CONNECTED;
  return in->NewSegment(start, stop, rate);
}

HRESULT BaseOutputPin::Active() {
  if (!allocator_) return VFW_E_NO_ALLOCATOR;
  return allocator_->Commit();
}

HRESULT BaseOutputPin::Inactive() {
  if (!allocator_) return VFW_E_NO_ALLOCATOR;
  return allocator_->Decommit();
}

HRESULT BaseOutputPin::Disconnect() {
  allocator_.Reset();
  return BasePin::Disconnect();
}

// ---- filters and graph

HRESULT BaseFilter::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (iid == IID_IBaseFilter) {
    *out = static_cast<BaseFilter*>(this);
    AddRef();
    return S_OK;
  }
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT BaseFilter::Run() {
  std::lock_guard lock(lock_);
  if (state_ == FilterState::Running) return S_OK;
  for (int i = 0; i < GetPinCount(); ++i) {
    BasePin* p = GetPin(i);
    // An unconnected pin has no pool, and activating it would fail the whole filter with
    // VFW_E_NO_ALLOCATOR.
    if (!p || !p->IsConnected()) continue;
    HRESULT hr = p->Active();
    if (FAILED(hr)) return hr;
  }
  state_ = FilterState::Running;
  return S_OK;
}

HRESULT BaseFilter::Stop() {
  // Held while the pins go inactive: nothing else changes the filter's state or its pins'
  // settings meanwhile. A pin that waits for a thread of its own here must not let that
  // thread need the lock.
  std::lock_guard lock(lock_);
  if (state_ == FilterState::Stopped) return S_OK;
  HRESULT result = S_OK;
  for (int i = 0; i < GetPinCount(); ++i) {
    BasePin* p = GetPin(i);
    if (!p || !p->IsConnected()) continue;
    HRESULT hr = p->Inactive();
    // A failing pin does not end the loop: the remaining pins are still made inactive and the
    // filter still ends up Stopped.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  state_ = FilterState::Stopped;
  return result;
}

BasePin* FindPin(BaseFilter* f, PinDirection dir) {
  if (!f) return nullptr;
  for (int i = 0; i < f->GetPinCount(); ++i) {
    BasePin* p = f->GetPin(i);
    if (p && p->QueryDirection() == dir) return p;
  }
  return nullptr;
}

FilterGraph::~FilterGraph() {
  // Break the pin-to-pin references so every filter can go.
  for (Entry& e : filters_)
    for (int i = 0; i < e.filter->GetPinCount(); ++i)
      if (BasePin* p = e.filter->GetPin(i)) p->Disconnect();
}

HRESULT FilterGraph::AddFilter(BaseFilter* f, const std::u16string& name) {
  if (!f) return E_POINTER;
  for (const Entry& e : filters_)
    if (e.name == name) return VFW_E_DUPLICATE_NAME;
  filters_.push_back({ComPtr<BaseFilter>(f), name});
  return f->SetSyncSource(clock_.get());
}

HRESULT FilterGraph::SetSyncSource(IReferenceClock* clock) {
  clock_ = ComPtr<IReferenceClock>(clock);
  for (Entry& e : filters_)
    if (HRESULT hr = e.filter->SetSyncSource(clock); FAILED(hr)) return hr;
  return S_OK;
}

HRESULT FilterGraph::ConnectDirect(BasePin* out, BasePin* in, const MediaType* mt) {
  // A null pin and one of the wrong direction both come out of the casts as null and give
  // E_POINTER.
  auto* o = dynamic_cast<BaseOutputPin*>(out);
  auto* i = dynamic_cast<BaseInputPin*>(in);
  if (!o || !i) return E_POINTER;
  return o->Connect(i, mt);
}

std::vector<BaseFilter*> FilterGraph::DownstreamFirst() {
  // A filter goes once every filter its outputs feed has gone.
  std::vector<BaseFilter*> order;
  std::set<BaseFilter*> placed;
  // Each pass places the filters whose downstream filters are all placed. Source, transform and
  // sink added in that order take three passes: the sink is placed first, then the transform, then
  // the source.
  while (order.size() < filters_.size()) {
    bool progress = false;
    for (Entry& e : filters_) {
      BaseFilter* f = e.filter.get();
      if (placed.count(f)) continue;
      bool ready = true;
      for (int i = 0; i < f->GetPinCount(); ++i) {
        BasePin* p = f->GetPin(i);
        if (p && p->QueryDirection() == PinDirection::Output && p->ConnectedTo()) {
          BaseFilter* down = p->ConnectedTo()->Filter();
          // A peer outside this graph is not waited for, as it would never be placed; nor does a
          // filter wait for itself.
          if (down != f && !placed.count(down) &&
              std::any_of(filters_.begin(), filters_.end(),
                          [&](const Entry& x) { return x.filter.get() == down; }))
            ready = false;
        }
      }
      if (ready) {
        order.push_back(f);
        placed.insert(f);
        progress = true;
      }
    }
    if (!progress) {  // a loop: take the rest as added
      for (Entry& e : filters_)
        if (!placed.count(e.filter.get())) order.push_back(e.filter.get());
      break;
    }
  }
  return order;
}

HRESULT FilterGraph::Run() {
  std::vector<BaseFilter*> order = DownstreamFirst();
  for (BaseFilter* f : order) {
    HRESULT hr = f->Run();
    if (FAILED(hr)) {
      // Stops the filters already started too, while the caller still gets the error that caused
      // it.
      Stop();
      return hr;
    }
  }
  return S_OK;
}

HRESULT FilterGraph::Stop() {
  HRESULT result = S_OK;
  // Stopping a receiver first decommits the pool its sender may be waiting on, so the sender's
  // thread is let go before the sender itself is stopped.
  for (BaseFilter* f : DownstreamFirst()) {
    HRESULT hr = f->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

}  // namespace dshow
