/*
 * Exercises the graph, pin and allocator classes with small filters in place of real codecs. A
 * source pin pushes numbered one-byte samples from its own thread through a direct connection to a
 * sink that stores them, and settings on the two filters choose the type, the connection result
 * and the point of failure. Those settings must be made before connecting or running, and the
 * stored bytes are read after Stop, which joins the thread. The allocator tests use no graph: they
 * take samples straight from a pool of one, so that reuse, blocking and ownership can be told from
 * a single sample.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "dshow/filters.h"

namespace {

using namespace dshow;

// Both subtypes share the major type, so a sink set to kSubB differs from the source in subtype
// alone.
const GUID kMajor{0xAAAA0001, 1, 1, {}};
const GUID kSubA{0xAAAA0002, 1, 1, {}};
const GUID kSubB{0xAAAA0003, 1, 1, {}};

MediaType Type(const GUID& sub) {
  MediaType t;
  t.majortype = kMajor;
  t.subtype = sub;
  return t;
}

// A source that pushes bytes 0..n-1, one per sample, from a thread; fails with `fail` when set.
class TestSource;

class SourcePin : public BaseOutputPin {
 public:
  // Defined further down, because turning a TestSource* into a base filter pointer needs the
  // complete class.
  SourcePin(TestSource* f, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const MediaType* mt) override {
    return mt && mt->MatchesPair(kMajor, kSubA) ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int pos, MediaType* mt) override {
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = Type(kSubA);
    return S_OK;
  }
  // Two buffers serve up to five samples in these tests, so the loop runs to its end only if
  // delivered samples return to the pool.
  HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    *req = {2, 16, 1, 0};
    ALLOCATOR_PROPERTIES actual;
    return a->SetProperties(*req, &actual);
  }
  HRESULT Active() override {
    HRESULT hr = BaseOutputPin::Active();
    // The thread starts only when the base class has gone active; otherwise Loop would ask for
    // buffers on a pin that is not ready.
    if (SUCCEEDED(hr)) thread_ = std::thread([this] { Loop(); });
    return hr;
  }
  HRESULT Inactive() override {
    HRESULT hr = BaseOutputPin::Inactive();  // releases a thread waiting for a buffer
    if (thread_.joinable()) thread_.join();
    // Read after the join, when the thread can no longer change it. The streaming error wins over
    // the base result, and that is how it comes out of the graph's Stop.
    HRESULT err = error_;
    return FAILED(err) ? err : hr;
  }
  void Loop() {
    for (int i = 0; i < count; ++i) {
      // The failure ends the loop before sample i is sent and without an end of stream, so the
      // sink's promise stays unfulfilled.
      if (i == fail_at) {
        error_ = E_OUTOFMEMORY;
        return;
      }
      MediaSample* s = nullptr;
      // Also the way out when the pin goes inactive during a run; not counted as an error.
      if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0))) return;
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      p[0] = static_cast<uint8_t>(i);
      s->SetActualDataLength(1);
      HRESULT hr = Deliver(s);
      // Given back whether or not the delivery worked, so no failure can drain the pool.
      s->Release();
      if (FAILED(hr)) return;
    }
    DeliverEndOfStream();
  }
  int count = 0;
  // The loop index starts at 0, so -1 means no failure.
  int fail_at = -1;
  std::atomic<HRESULT> error_{S_OK};
  std::thread thread_;
};

class TestSource : public BaseFilter {
 public:
  // The pin gets the filter's own lock, so filter and pin are guarded by one mutex.
  TestSource() : pin_(new SourcePin(this, &lock_)) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? pin_.get() : nullptr; }
  SourcePin* Pin() { return pin_.get(); }

 private:
  ComPtr<SourcePin> pin_;
};

SourcePin::SourcePin(TestSource* f, std::recursive_mutex* lock) : BaseOutputPin(f, lock, u"out") {}

// Accepts `accept` only; collects what arrives.
class TestSink : public BaseFilter {
 public:
  class Pin : public BaseInputPin {
   public:
    Pin(TestSink* f, std::recursive_mutex* lock) : BaseInputPin(f, lock, u"In"), sink(f) {}
    HRESULT CheckMediaType(const MediaType* mt) override {
      return mt && mt->MatchesPair(kMajor, sink->accept) ? S_OK : S_FALSE;
    }
    // Lets a test refuse the connection after both pins have already agreed on the type.
    HRESULT CompleteConnect(BasePin*) override { return sink->complete_result; }
    HRESULT Receive(MediaSample* s) override {
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      // Receive runs on the source's thread, so the vector is guarded while it grows.
      std::lock_guard lock(sink->m);
      sink->got.push_back(p[0]);
      return S_OK;
    }
    HRESULT EndOfStream() override {
      std::lock_guard lock(sink->m);
      sink->ended.set_value();
      return S_OK;
    }
    TestSink* sink;
  };
  TestSink() : pin_(new Pin(this, &lock_)) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? pin_.get() : nullptr; }

  GUID accept = kSubA;
  HRESULT complete_result = S_OK;
  std::mutex m;
  std::vector<int> got;
  std::promise<void> ended;

 private:
  ComPtr<Pin> pin_;
};

// Without a given type the pins look for one themselves, and finding none is
// VFW_E_NO_ACCEPTABLE_TYPES; a given type that the sink refuses is VFW_E_TYPE_NOT_ACCEPTED. An
// error from CompleteConnect comes back unchanged. After any failure both pins must be unconnected
// again.
TEST(FilterGraphTest, ConnectsOnlyOnAnAgreedType) {
  struct Case {
    GUID sink_accepts;
    HRESULT complete;
    bool given_type;
    HRESULT want;
  } cases[] = {
      {kSubA, S_OK, false, S_OK},
      {kSubB, S_OK, false, VFW_E_NO_ACCEPTABLE_TYPES},
      {kSubA, E_UNEXPECTED, false, E_UNEXPECTED},
      {kSubA, S_OK, true, S_OK},
      {kSubB, S_OK, true, VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const Case& c : cases) {
    ComPtr<FilterGraph> g(new FilterGraph);
    ComPtr<TestSource> src(new TestSource);
    ComPtr<TestSink> sink(new TestSink);
    sink->accept = c.sink_accepts;
    sink->complete_result = c.complete;
    ASSERT_EQ(g->AddFilter(src.get(), u"Source"), S_OK);
    ASSERT_EQ(g->AddFilter(sink.get(), u"Sink"), S_OK);
    // The refusal must not disturb the first entry, since the connection below still uses this
    // filter.
    EXPECT_EQ(g->AddFilter(sink.get(), u"Sink"), VFW_E_DUPLICATE_NAME);
    MediaType given = Type(kSubA);
    BasePin* out = FindPin(src.get(), PinDirection::Output);
    BasePin* in = FindPin(sink.get(), PinDirection::Input);
    ASSERT_TRUE(out && in);
    EXPECT_EQ(FindPin(sink.get(), PinDirection::Output), nullptr);
    EXPECT_EQ(g->ConnectDirect(out, in, c.given_type ? &given : nullptr), c.want);
    EXPECT_EQ(out->IsConnected(), c.want == S_OK);
    EXPECT_EQ(in->IsConnected(), c.want == S_OK);
    MediaType mt;
    if (c.want == S_OK) {
      EXPECT_EQ(in->ConnectionMediaType(&mt), S_OK);
      EXPECT_TRUE(mt.MatchesPair(kMajor, kSubA));
    }
  }
}

// A run of no samples still has to deliver the end of stream. With five samples and a failure at
// 3, the sink gets 0, 1 and 2, and Stop returns the pin's error.
TEST(FilterGraphTest, RunsStopsAndReportsThePinError) {
  struct Case {
    int count;
    int fail_at;
    std::vector<int> want;
    HRESULT stop;
  } cases[] = {
      {5, -1, {0, 1, 2, 3, 4}, S_OK},
      {0, -1, {}, S_OK},
      {5, 3, {0, 1, 2}, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    ComPtr<FilterGraph> g(new FilterGraph);
    ComPtr<TestSource> src(new TestSource);
    ComPtr<TestSink> sink(new TestSink);
    src->Pin()->count = c.count;
    src->Pin()->fail_at = c.fail_at;
    g->AddFilter(src.get(), u"Source");
    g->AddFilter(sink.get(), u"Sink");
    ASSERT_EQ(g->ConnectDirect(FindPin(src.get(), PinDirection::Output),
                               FindPin(sink.get(), PinDirection::Input), nullptr),
              S_OK);
    auto ended = sink->ended.get_future();
    ASSERT_EQ(g->Run(), S_OK);
    EXPECT_EQ(sink->State(), FilterState::Running);
    // A failing run never signals its end, so the test polls the error instead. Stopping earlier
    // could interrupt the loop before sample 2 was delivered or the error was set.
    if (c.fail_at < 0) {
      ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    } else {
      while (src->Pin()->error_ == S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(g->Stop(), c.stop);
    EXPECT_EQ(sink->State(), FilterState::Stopped);
    // No lock is needed here: Stop has joined the only thread that writes.
    EXPECT_EQ(sink->got, c.want);
  }
}

// The graph's clock reaches every filter, those added after it was set too; none clears it.
TEST(FilterGraphTest, TheSyncSourceReachesEveryFilter) {
  // Has two bases, so the three IUnknown methods are forwarded to CUnknown; a call through either
  // base then works on the same reference count.
  class Clock : public CUnknown, public IReferenceClock {
   public:
    HRESULT GetTime(int64_t* t) override { return *t = 0, S_OK; }
    HRESULT QueryInterface(const IID& iid, void** out) override {
      return CUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CUnknown::AddRef(); }
    uint32_t Release() override { return CUnknown::Release(); }
  };
  ComPtr<Clock> clock(new Clock);
  ComPtr<FilterGraph> g(new FilterGraph);
  ComPtr<TestSource> src(new TestSource);
  ComPtr<TestSink> sink(new TestSink);
  ASSERT_EQ(g->AddFilter(src.get(), u"src"), S_OK);
  ASSERT_EQ(g->SetSyncSource(clock.get()), S_OK);
  ASSERT_EQ(g->AddFilter(sink.get(), u"sink"), S_OK);
  EXPECT_EQ(src->SyncSource(), clock.get());
  EXPECT_EQ(sink->SyncSource(), clock.get());
  ASSERT_EQ(g->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(g->SyncSource(), nullptr);
  EXPECT_EQ(src->SyncSource(), nullptr);
  EXPECT_EQ(sink->SyncSource(), nullptr);
}

TEST(FilterGraphTest, FlushAndNewSegmentPassDownstream) {
  ComPtr<TestSource> src(new TestSource);
  // FindPin returns the general pin type; the cast holds because SourcePin derives from
  // BaseOutputPin.
  auto* out = static_cast<BaseOutputPin*>(FindPin(src.get(), PinDirection::Output));
  EXPECT_EQ(out->DeliverBeginFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(out->DeliverEndFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(out->DeliverNewSegment(0, 1, 1.0), VFW_E_NOT_CONNECTED);

  ComPtr<FilterGraph> g(new FilterGraph);
  ComPtr<TestSink> sink(new TestSink);
  g->AddFilter(src.get(), u"Source");
  g->AddFilter(sink.get(), u"Sink");
  auto* in = static_cast<BaseInputPin*>(FindPin(sink.get(), PinDirection::Input));
  ASSERT_EQ(g->ConnectDirect(out, in, nullptr), S_OK);
  // Before any segment arrives the pin stands at the whole stream at normal speed: from 0 to the
  // largest time, rate 1.
  EXPECT_EQ(in->CurrentStartTime(), 0);
  EXPECT_EQ(in->CurrentStopTime(), INT64_MAX);
  EXPECT_EQ(in->CurrentRate(), 1.0);
  EXPECT_FALSE(in->IsFlushing());
  EXPECT_EQ(out->DeliverBeginFlush(), S_OK);
  EXPECT_TRUE(in->IsFlushing());
  EXPECT_EQ(out->DeliverEndFlush(), S_OK);
  EXPECT_FALSE(in->IsFlushing());
  // Times are in units of 100 ns, so this segment runs from 0.9 s to 2.7 s at half speed.
  EXPECT_EQ(out->DeliverNewSegment(9000000, 27000000, 0.5), S_OK);
  EXPECT_EQ(in->CurrentStartTime(), 9000000);
  EXPECT_EQ(in->CurrentStopTime(), 27000000);
  EXPECT_EQ(in->CurrentRate(), 0.5);
}

// Stop holds the filter lock while the pins go inactive.
TEST(FilterGraphTest, StopHoldsTheFilterLock) {
  class Watched : public BaseFilter {
   public:
    class Pin : public BaseInputPin {
     public:
      Pin(Watched* f, std::recursive_mutex* lock) : BaseInputPin(f, lock, u"In") {}
      HRESULT CheckMediaType(const MediaType*) override { return S_OK; }
      HRESULT Receive(MediaSample*) override { return S_OK; }
      // The mutex is recursive, so the stopping thread could take it again and learn nothing; only
      // a try from another thread tells whether it is held. Waiting for that thread makes its
      // write to held visible here.
      HRESULT Inactive() override {
        // Another thread finds the lock taken.
        std::async(std::launch::async, [this] {
          held = !lock_->try_lock();
          // A lock that was taken has to be given up on the thread that took it.
          if (!held) lock_->unlock();
        }).wait();
        return S_OK;
      }
      bool held = false;
    };
    Watched() : pin(new Pin(this, &lock_)) {}
    int GetPinCount() override { return 1; }
    BasePin* GetPin(int i) override { return i == 0 ? pin.get() : nullptr; }
    ComPtr<Pin> pin;
  };
  ComPtr<FilterGraph> g(new FilterGraph);
  ComPtr<TestSource> src(new TestSource);
  ComPtr<Watched> w(new Watched);
  g->AddFilter(src.get(), u"Source");
  g->AddFilter(w.get(), u"Watched");
  ASSERT_EQ(g->ConnectDirect(FindPin(src.get(), PinDirection::Output), w->pin.get(), nullptr),
            S_OK);
  // Only this filter is run, not the graph, so the source starts no streaming thread.
  ASSERT_EQ(w->Run(), S_OK);
  EXPECT_EQ(w->Stop(), S_OK);
  EXPECT_TRUE(w->pin->held);
}

TEST(AllocatorTest, PoolWaitsAndDecommitReleasesTheWaiter) {
  ComPtr<MemAllocator> a(new MemAllocator);
  ALLOCATOR_PROPERTIES actual;
  // A pool without buffers is refused, since GetBuffer on it could never succeed.
  EXPECT_EQ(a->SetProperties({0, 16, 1, 0}, &actual), E_INVALIDARG);
  ASSERT_EQ(a->SetProperties({1, 16, 1, 0}, &actual), S_OK);
  EXPECT_EQ(actual, (ALLOCATOR_PROPERTIES{1, 16, 1, 0}));
  MediaSample* s = nullptr;
  // Setting the properties is not enough: buffers are handed out only between Commit and Decommit.
  EXPECT_EQ(a->GetBuffer(&s), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(a->Commit(), S_OK);
  ASSERT_EQ(a->GetBuffer(&s), S_OK);
  EXPECT_EQ(s->GetSize(), 16);
  // The data length may not pass the buffer's 16 bytes.
  EXPECT_EQ(s->SetActualDataLength(17), E_INVALIDARG);
  // The pool's only sample is held by s, so this call has to block. The wait of 50 ms below
  // running out shows that it does.
  auto waiter = std::async(std::launch::async, [&] {
    MediaSample* t = nullptr;
    return a->GetBuffer(&t);
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Called while s is still out: the waiter must wake with an error rather than wait for a sample
  // to return.
  a->Decommit();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), VFW_E_NOT_COMMITTED);
  s->Release();
  // The sample went back: a new commit hands it out again.
  ASSERT_EQ(a->Commit(), S_OK);
  ASSERT_EQ(a->GetBuffer(&s), S_OK);
  s->Release();
}

// A receiver that keeps a sample's bytes gives the sample a buffer of the same size in their
// place; the pool hands that buffer out next, and a buffer of another size is refused.
TEST(AllocatorTest, AReceiverKeepsTheBytesAndTheSampleTakesItsBuffer) {
  ComPtr<MemAllocator> a(new MemAllocator);
  ALLOCATOR_PROPERTIES actual;
  ASSERT_EQ(a->SetProperties({1, 4, 1, 0}, &actual), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  MediaSample* s = nullptr;
  ASSERT_EQ(a->GetBuffer(&s), S_OK);
  uint8_t* p = nullptr;
  s->GetPointer(&p);
  std::copy_n("abcd", 4, p);
  // Five bytes against the sample's four: the exchange is refused, and the vector must come back
  // untouched.
  std::vector<uint8_t> other(5, 'x');
  EXPECT_FALSE(s->ExchangeBuffer(&other));
  EXPECT_FALSE(s->ExchangeBuffer(nullptr));
  EXPECT_EQ(other, std::vector<uint8_t>(5, 'x'));
  other.assign(4, 'x');
  // The address is kept to prove later that the storage itself changed hands and no bytes were
  // copied.
  const uint8_t* given = other.data();
  ASSERT_TRUE(s->ExchangeBuffer(&other));
  EXPECT_EQ(other, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(s->GetSize(), 4);
  s->Release();
  // With one sample in the pool this is the same one again, now carrying the exchanged buffer.
  ASSERT_EQ(a->GetBuffer(&s), S_OK);
  s->GetPointer(&p);
  EXPECT_EQ(p, given);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(4, 'x'));
  s->Release();
}

// A picture lent to a sample: a holder that asks for the bytes gets the rows in the order
// lent (here turned over) with their zeros, one that takes the rows gets them uncopied, and
// the producer has its memory back when the last of them lets go.
TEST(AllocatorTest, LentRowsAreTheSamplesBytesUntilTheLastHolderLetsGo) {
  // Three rows of three bytes in the producer's memory, four apart.
  const std::vector<uint8_t> picture = {'a', 'b', 'c', '.', 'd', 'e', 'f', '.', 'g', 'h', 'i'};
  const std::vector<uint8_t> turned = {'g', 'h', 'i', 0, 'd', 'e', 'f', 0, 'a', 'b', 'c', 0};
  ComPtr<MemAllocator> a(new MemAllocator);
  ALLOCATOR_PROPERTIES actual;
  ASSERT_EQ(a->SetProperties({1, 12, 1, 0}, &actual), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  // Starts at offset 8 ('g') and steps back by four, so the rows are read at 8, 4 and 0. Three
  // rows with a stride of four give the twelve bytes of the sample, the fourth byte of each row
  // being zero. The picture ends right after 'i', so only three bytes of a row may be read from
  // it.
  const auto rows = [&](std::shared_ptr<const void> hold, int32_t stride = 4) {
    return LentRows{picture.data() + 8, -4, 3, 3, stride, std::move(hold)};
  };
  enum Use { kPointer, kExchange, kTake, kNothing };
  for (Use use : {kPointer, kExchange, kTake, kNothing}) {
    SCOPED_TRACE(int(use));
    auto hold = std::make_shared<int>(0);
    // Watches the hold without keeping it alive, so expired() tells when the last holder has let
    // go.
    const std::weak_ptr<int> held = hold;
    MediaSample* s = nullptr;
    ASSERT_EQ(a->GetBuffer(&s), S_OK);
    EXPECT_FALSE(s->Lend(rows(hold, 3)));  // nine bytes do not fill twelve
    EXPECT_FALSE(s->Lend(LentRows{}));
    EXPECT_FALSE(s->IsLent());
    // The hold is moved in, which leaves the sample as its only owner. A copy kept by one of the
    // refused calls above would show as a hold that never expires.
    ASSERT_TRUE(s->Lend(rows(std::move(hold))));
    EXPECT_TRUE(s->IsLent());
    EXPECT_EQ(s->GetActualDataLength(), 12);
    std::vector<uint8_t> bytes;
    if (use == kPointer) {
      uint8_t* p = nullptr;
      // Asking for a pointer puts the turned rows into the sample's own buffer and ends the loan.
      s->GetPointer(&p);
      bytes.assign(p, p + 12);
    } else if (use == kExchange) {
      // The vector needs the sample's twelve bytes, as in any exchange; it comes back with the
      // picture in it.
      bytes.assign(12, 'x');
      ASSERT_TRUE(s->ExchangeBuffer(&bytes));
    } else if (use == kTake) {
      // Only the description of the rows moves out, first still pointing into the picture. The
      // memory stays held until taken leaves this block.
      const LentRows taken = s->TakeLent();
      EXPECT_FALSE(s->IsLent());
      EXPECT_EQ(taken.first, picture.data() + 8);
      // Size() counts the padded rows, 3 * 4 = 12, not the nine picture bytes.
      bytes.resize(taken.Size());
      taken.CopyTo(bytes.data());
      EXPECT_FALSE(held.expired());  // the taker holds the memory now
    }
    if (use != kNothing) {
      EXPECT_EQ(bytes, turned);
      EXPECT_FALSE(s->IsLent());
    }
    if (use != kTake) {
      // Reading or exchanging the bytes has already let the picture go; a sample nobody touched
      // keeps it until its release.
      EXPECT_EQ(held.expired(), use != kNothing);
    }
    // Going back to the pool has to end an open loan, or the idle sample would hold the producer's
    // memory. It also frees the one sample for the next round.
    s->Release();
    EXPECT_TRUE(held.expired());
  }
}

}  // namespace
