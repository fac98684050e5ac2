// The MP3 encoder filter in a small graph: a PCM tone source, the filter and a sink that keeps
// what arrives. The frames are checked by time stamp and format block, and decoded by two
// independent decoders.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "dshow/filter_registry.h"
#include "dsqmp3enc/fhmp3.h"
#include "tv3test/support.h"

namespace {

using namespace dshow;
using namespace dsqmp3enc;

MediaType PcmType(uint16_t channels, uint32_t rate, uint16_t bits, size_t block = 18) {
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = bits;
  wf.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  wf.nAvgBytesPerSec = rate * wf.nBlockAlign;
  const auto* b = reinterpret_cast<const uint8_t*>(&wf);
  mt.format.assign(b, b + std::min(block, sizeof wf));
  return mt;
}

// Pushes its bytes in samples of 4608 bytes from a thread of its own, then end of stream.
class PcmSource : public BaseFilter {
 public:
  class Pin : public BaseOutputPin {
   public:
    Pin(PcmSource* f, std::recursive_mutex* lock) : BaseOutputPin(f, lock, u"out"), src(f) {}
    HRESULT CheckMediaType(const MediaType* mt) override {
      return mt && mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_PCM) ? S_OK : S_FALSE;
    }
    HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      *req = {4, 4608, 1, 0};
      ALLOCATOR_PROPERTIES actual;
      return a->SetProperties(*req, &actual);
    }
    HRESULT Active() override {
      HRESULT hr = BaseOutputPin::Active();
      if (SUCCEEDED(hr) && src->autorun) thread = std::thread([this] { Loop(); });
      return hr;
    }
    HRESULT Inactive() override {
      HRESULT hr = BaseOutputPin::Inactive();
      if (thread.joinable()) thread.join();
      return hr;
    }
    void Loop() {
      for (size_t at = 0; at < src->bytes.size();) {
        MediaSample* s = nullptr;
        if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0))) return;
        uint8_t* p = nullptr;
        s->GetPointer(&p);
        const size_t n = std::min<size_t>(s->GetSize(), src->bytes.size() - at);
        std::memcpy(p, src->bytes.data() + at, n);
        s->SetActualDataLength(static_cast<int32_t>(n));
        at += n;
        HRESULT hr = Deliver(s);
        s->Release();
        if (FAILED(hr)) {
          delivery_result = hr;
          return;
        }
      }
      DeliverEndOfStream();
    }
    PcmSource* src;
    std::thread thread;
    std::atomic<HRESULT> delivery_result{S_OK};
  };
  PcmSource() : pin_(new Pin(this, &lock_)) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? pin_.get() : nullptr; }
  Pin* OutPin() { return pin_.get(); }
  std::vector<uint8_t> bytes;
  bool autorun = true;  // false: the test feeds the filter itself

 private:
  ComPtr<Pin> pin_;
};

struct Frame {
  std::vector<uint8_t> bytes;
  int64_t start = -1, stop = -1;
  bool flushed = false;        // arrived while the sink was flushing, and was dropped
  bool lock_was_free = false;  // the filter lock of `watched` was free on arrival
};

// Keeps every frame with its times; answers `refuse` to every delivery when it is set.
class DumpSink : public BaseFilter {
 public:
  class Pin : public BaseInputPin {
   public:
    Pin(DumpSink* f, std::recursive_mutex* lock) : BaseInputPin(f, lock, u"in"), sink(f) {}
    HRESULT CheckMediaType(const MediaType* mt) override {
      return mt && mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload) ? S_OK
                                                                                    : S_FALSE;
    }
    HRESULT Receive(MediaSample* s) override {
      if (FAILED(sink->refuse)) return sink->refuse;
      Frame f;
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      f.bytes.assign(p, p + s->GetActualDataLength());
      s->GetTime(&f.start, &f.stop);
      if (sink->watched) {
        f.lock_was_free = sink->watched->try_lock();
        if (f.lock_was_free) sink->watched->unlock();
      }
      std::unique_lock lock(sink->m);
      ++sink->arrived;
      sink->cv.notify_all();
      // A held delivery waits for the test, a flush or a stop, as a renderer waits for its
      // presentation time.
      sink->cv.wait(lock, [&] { return !sink->hold || IsFlushing() || sink->stopped; });
      if (sink->stopped) return VFW_E_WRONG_STATE;
      f.flushed = IsFlushing();
      sink->frames.push_back(std::move(f));
      return sink->frames.back().flushed ? S_FALSE : S_OK;
    }
    HRESULT EndOfStream() override {
      std::lock_guard lock(sink->m);
      sink->ended = true;
      sink->cv.notify_all();
      return S_OK;
    }
    HRESULT BeginFlush() override {
      HRESULT hr = BaseInputPin::BeginFlush();
      std::lock_guard lock(sink->m);
      sink->cv.notify_all();
      return hr;
    }
    HRESULT NewSegment(int64_t start, int64_t stop, double rate) override {
      ++sink->new_segments;
      return BaseInputPin::NewSegment(start, stop, rate);
    }
    HRESULT Active() override {
      std::lock_guard lock(sink->m);
      sink->stopped = false;
      return BaseInputPin::Active();
    }
    HRESULT Inactive() override {
      {
        std::lock_guard lock(sink->m);
        sink->stopped = true;
        sink->cv.notify_all();
      }
      return BaseInputPin::Inactive();
    }
    DumpSink* sink;
  };
  DumpSink() : pin_(new Pin(this, &lock_)) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? pin_.get() : nullptr; }
  Pin* InPin() { return pin_.get(); }
  bool WaitEnd() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::minutes(2), [&] { return ended; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::minutes(2), [&] { return arrived >= n; });
  }
  void Unhold() {
    std::lock_guard lock(m);
    hold = false;
    cv.notify_all();
  }
  std::vector<uint8_t> Stream() {
    std::lock_guard lock(m);
    std::vector<uint8_t> all;
    for (const Frame& f : frames) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
    return all;
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Frame> frames;
  bool ended = false;
  std::atomic<HRESULT> refuse{S_OK};
  bool hold = false;     // deliveries wait until released
  bool stopped = false;  // the pin is inactive
  int arrived = 0;
  std::atomic<int> new_segments{0};
  std::recursive_mutex* watched = nullptr;

 private:
  ComPtr<Pin> pin_;
};

struct Event {
  int32_t code;
  intptr_t p1, p2;
};

// Source -> filter -> sink, connected; events of the filter collected.
struct Chain {
  Chain(int channels, int rate, double seconds = 0.5, int bit_rate = 128000, int16_t dual = 0) {
    graph = new FilterGraph;
    src = new PcmSource;
    HRESULT hr = S_OK;
    flt = new FhMP3Flt(nullptr, &hr);
    sink = new DumpSink;
    flt->SetEventSink([this](int32_t c, intptr_t a, intptr_t b) {
      std::lock_guard lock(em);
      events.push_back({c, a, b});
      ecv.notify_all();
    });
    FhMP3Param p;
    flt->GetParam(&p);
    p.bitRate = bit_rate;
    p.dualMono = dual;
    flt->SetParam(&p);
    graph->AddFilter(src.get(), u"src");
    graph->AddFilter(flt.get(), u"mp3");
    graph->AddFilter(sink.get(), u"sink");
    const std::string name = "dsqmp3_tone_" + std::to_string(rate) + "_" +
                             std::to_string(channels) + "_" + std::to_string(seconds) + ".raw";
    const std::string path = tv3test::EnsureMedia(
        name, {"-f", "lavfi", "-i",
               "sine=frequency=1000:sample_rate=" + std::to_string(rate) +
                   ":duration=" + std::to_string(seconds),
               "-ac", std::to_string(channels), "-threads", "1", "-f", "s16le"});
    src->bytes = tv3test::ReadFile(path);
    MediaType in = PcmType(static_cast<uint16_t>(channels), static_cast<uint32_t>(rate), 16);
    connect_in = graph->ConnectDirect(src->OutPin(), flt->InPin(), &in);
    connect_out = graph->ConnectDirect(flt->OutPin(), sink->InPin(), nullptr);
  }
  ~Chain() { graph->Stop(); }
  bool WaitEvent() {
    std::unique_lock lock(em);
    return ecv.wait_for(lock, std::chrono::seconds(20), [&] { return !events.empty(); });
  }
  ComPtr<FilterGraph> graph;
  ComPtr<PcmSource> src;
  ComPtr<FhMP3Flt> flt;
  ComPtr<DumpSink> sink;
  HRESULT connect_in, connect_out;
  std::mutex em;
  std::condition_variable ecv;
  std::vector<Event> events;
};

// Interleaved 16-bit samples of a decoder's output on stdout.
std::vector<int16_t> Decode(const std::vector<std::string>& argv) {
  std::string out;
  EXPECT_EQ(tv3test::Run(argv, &out), 0) << argv[0];
  std::vector<int16_t> pcm(out.size() / 2);
  std::memcpy(pcm.data(), out.data(), pcm.size() * 2);
  return pcm;
}

// The tone's frequency from the sign changes of channel 0 over the middle half.
double ToneFrequency(const std::vector<int16_t>& pcm, int channels, int rate) {
  const size_t n = pcm.size() / channels;
  size_t crossings = 0;
  for (size_t i = n / 4 + 1; i < 3 * n / 4; ++i)
    if ((pcm[(i - 1) * channels] < 0) != (pcm[i * channels] < 0)) ++crossings;
  return crossings / 2.0 / (double(n / 2) / rate);
}

TEST(FhMP3Filter, NewFilterAnswersItsDefaultsPinsAndPages) {
  HRESULT hr = S_OK;
  ComPtr<FhMP3Flt> flt(new FhMP3Flt(nullptr, &hr));
  FhMP3Param p;
  std::memset(&p, 0x55, sizeof p);
  ASSERT_EQ(flt->GetParam(&p), S_OK);
  const uint8_t want[28] = {2, 0, 0, 0, 1, 0, 0,    0,    0x00, 0xF4, 1, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0,    0,    0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&p, want, 28), 0);
  EXPECT_EQ(flt->GetPinCount(), 2);
  EXPECT_EQ(flt->GetPin(0), flt->InPin());
  EXPECT_EQ(flt->GetPin(1), flt->OutPin());
  EXPECT_EQ(flt->GetPin(2), nullptr);
  EXPECT_EQ(flt->GetPin(-1), nullptr);
  EXPECT_EQ(flt->InPin()->Name(), u"in");
  EXPECT_EQ(flt->OutPin()->Name(), u"out");

  ComPtr<IConfigFhMP3Encoder> cfg;
  ASSERT_EQ(QueryInterfaceAs(flt.get(), IID_IConfigFhMP3Encoder, &cfg), S_OK);
  p.bitRate = 144000;  // not offered by the coder, still stored as written
  p.copyrightFlag = 1;
  EXPECT_EQ(cfg->SetParam(&p), S_OK);
  FhMP3Param back;
  cfg->GetParam(&back);
  EXPECT_EQ(std::memcmp(&p, &back, 28), 0);
  EXPECT_EQ(cfg->GetParam(nullptr), E_POINTER);
  EXPECT_EQ(cfg->SetParam(nullptr), E_POINTER);

  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(QueryInterfaceAs(flt.get(), IID_ISpecifyPropertyPages, &pages), S_OK);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
  CAUUID list;
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  EXPECT_EQ(list.pElems[0], CLSID_FhMP3Prop);
  std::free(list.pElems);

  // Only -1 sets a flag; quality and padding never reach the coder.
  Param param(nullptr, back);
  EXPECT_FALSE(param.HasCopyrightBit());
  EXPECT_TRUE(param.HasPrivateBit());
  EXPECT_EQ(param.GetQuality(), 1);
  EXPECT_EQ(param.GetPaddingMode(), 1);
}

TEST(FhMP3Filter, RegistrationAndClassFactoryMakeTheFilter) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  FilterQuery q;
  q.input_types = {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
  q.output_types = {{MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload}};
  std::vector<Moniker> found = EnumMatchingFilters(q);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Registration().merit, 0x00200000u);
  std::u16string name;
  ASSERT_EQ(found[0].ReadFriendlyName(&name), S_OK);
  EXPECT_EQ(name, u"Quorvik MP3 Encoder with Fraunhofer");
  void* p = nullptr;
  ASSERT_EQ(found[0].BindToObject(IID_IConfigFhMP3Encoder, &p), S_OK);
  ComPtr<IConfigFhMP3Encoder> cfg =
      ComPtr<IConfigFhMP3Encoder>::Attach(static_cast<IConfigFhMP3Encoder*>(p));
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_TRUE(EnumMatchingFilters(q).empty());

  void* f = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_FhMP3Flt, IID_IClassFactory, &f), S_OK);
  ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(f));
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  void* made = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &made), S_OK);
  ComPtr<BaseFilter> flt = ComPtr<BaseFilter>::Attach(static_cast<BaseFilter*>(made));
  EXPECT_EQ(flt->GetPinCount(), 2);
  void* none = nullptr;
  EXPECT_EQ(DllGetClassObject(GUID_NULL, IID_IClassFactory, &none), REGDB_E_CLASSNOTREG);
  factory.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(FhMP3Filter, RefusesInputOutsideItsRules) {
  struct Case {
    const char* what;
    MediaType mt;
  } cases[] = {
      {"8-bit", PcmType(2, 44100, 8)},
      {"24-bit", PcmType(2, 44100, 24)},
      {"22050 Hz", PcmType(2, 22050, 16)},
      {"96000 Hz", PcmType(1, 96000, 16)},
      {"three channels", PcmType(3, 48000, 16)},
      {"no channels", PcmType(0, 48000, 16)},
      {"format block cut short", PcmType(2, 44100, 16, 15)},
  };
  for (Case& c : cases) {
    HRESULT hr = S_OK;
    ComPtr<FhMP3Flt> flt(new FhMP3Flt(nullptr, &hr));
    EXPECT_EQ(flt->InPin()->CheckMediaType(&c.mt), S_FALSE) << c.what;
  }
  HRESULT hr = S_OK;
  ComPtr<FhMP3Flt> flt(new FhMP3Flt(nullptr, &hr));
  MediaType wrong = PcmType(2, 44100, 16);
  wrong.subtype = MEDIASUBTYPE_DOLBY_AC3;
  EXPECT_EQ(flt->InPin()->CheckMediaType(&wrong), S_FALSE);
  wrong = PcmType(2, 44100, 16);
  wrong.formattype = FORMAT_None;
  EXPECT_EQ(flt->InPin()->CheckMediaType(&wrong), S_FALSE);
  for (auto [ch, rate] : {std::pair{1, 32000}, {2, 44100}, {2, 48000}}) {
    MediaType ok = PcmType(static_cast<uint16_t>(ch), static_cast<uint32_t>(rate), 16, 16);
    EXPECT_EQ(flt->InPin()->CheckMediaType(&ok), S_OK) << rate;
  }
  MediaType out;
  EXPECT_EQ(flt->InPin()->GetMediaType(1, &out), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(flt->OutPin()->GetMediaType(1, &out), VFW_S_NO_MORE_ITEMS);
  // Unconnected: the output type carries no format block.
  ASSERT_EQ(flt->OutPin()->GetMediaType(0, &out), S_OK);
  EXPECT_EQ(out.formattype, FORMAT_None);
  EXPECT_TRUE(out.format.empty());

  // In a graph the refusal is the connection's answer.
  ComPtr<FilterGraph> graph(new FilterGraph);
  ComPtr<PcmSource> src(new PcmSource);
  graph->AddFilter(src.get(), u"src");
  graph->AddFilter(flt.get(), u"mp3");
  MediaType bad = PcmType(2, 22050, 16);
  EXPECT_EQ(graph->ConnectDirect(src->OutPin(), flt->InPin(), &bad), VFW_E_TYPE_NOT_ACCEPTED);
}

TEST(FhMP3Filter, OutputFormatBlockAndTimeStampsAt44100) {
  Chain c(2, 44100);
  ASSERT_EQ(c.connect_in, S_OK);
  ASSERT_EQ(c.connect_out, S_OK);
  MediaType mt;
  ASSERT_EQ(c.sink->InPin()->ConnectionMediaType(&mt), S_OK);
  ASSERT_EQ(mt.formattype, FORMAT_WaveFormatEx);
  ASSERT_EQ(mt.format.size(), 30u);
  const uint8_t want[30] = {0x55, 0,  2, 0, 0x44, 0xAC, 0, 0, 0x80, 0x3E, 0, 0, 1, 0,    0,
                            0,    12, 0, 1, 0,    2,    0, 0, 0,    0xA1, 1, 1, 0, 0x71, 5};
  EXPECT_EQ(std::memcmp(mt.format.data(), want, 30), 0);

  ASSERT_EQ(c.graph->Run(), S_OK);
  ASSERT_TRUE(c.sink->WaitEnd());
  std::lock_guard lock(c.sink->m);
  ASSERT_GE(c.sink->frames.size(), 4u);
  const int64_t starts[] = {0, 261224, 522448, 783673};
  const int64_t stops[] = {261224, 522448, 783672, 1044897};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c.sink->frames[i].start, starts[i]) << i;
    EXPECT_EQ(c.sink->frames[i].stop, stops[i]) << i;
  }
  EXPECT_TRUE(c.events.empty());
}

TEST(FhMP3Filter, ToneComesOutWholeThroughBothDecoders) {
  struct Case {
    int channels, rate, bit_rate;
  } cases[] = {{2, 44100, 128000}, {1, 48000, 64000}, {2, 32000, 320000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.channels) + " ch");
    Chain c(k.channels, k.rate, 0.5, k.bit_rate);
    ASSERT_EQ(c.connect_out, S_OK);
    ASSERT_EQ(c.graph->Run(), S_OK);
    ASSERT_TRUE(c.sink->WaitEnd());
    ASSERT_TRUE(c.events.empty());
    const size_t input = c.src->bytes.size() / (2 * k.channels);
    size_t frames = 0;
    {
      std::lock_guard lock(c.sink->m);
      frames = c.sink->frames.size();
      for (const Frame& f : c.sink->frames) EXPECT_LE(f.bytes.size(), 1440u);
    }
    // Every frame is 1152 samples; the coder's start delay and flush come on top of the input.
    EXPECT_GE(frames * 1152, input);
    EXPECT_LE(frames * 1152, input + 4 * 1152);

    tv3test::TempDir dir;
    const std::string mp3 = dir.path() + "/out.mp3";
    std::vector<uint8_t> stream = c.sink->Stream();
    ASSERT_TRUE(tv3test::WriteFile(mp3, stream.data(), stream.size()));
    std::vector<int16_t> a = Decode({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads",
                                     "1", "-i", mp3, "-f", "s16le", "-"});
    std::vector<int16_t> b = Decode({"mpg123", "-q", "-s", mp3});
    for (const auto* pcm : {&a, &b}) {
      const size_t decoded = pcm->size() / k.channels;
      EXPECT_GE(decoded, input);
      EXPECT_LE(decoded, frames * 1152);
      EXPECT_NEAR(ToneFrequency(*pcm, k.channels, k.rate), 1000.0, 20.0);
    }
  }
}

// Every bit rate the AVI target offers, at every sample rate and channel mode it offers, is
// coded at that rate, also those the kit's own list lacks.
TEST(FhMP3Filter, EveryOfferedRateAndModeIsCoded) {
  static const int kRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  for (int rate : {32000, 44100, 48000}) {
    for (int mode = 0; mode < 3; ++mode) {  // single, stereo, dual
      for (int kbps : kRates) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, mode " + std::to_string(mode) + ", " +
                     std::to_string(kbps) + " kbit/s");
        Chain c(mode == 0 ? 1 : 2, rate, 0.1, kbps * 1000, mode == 2 ? -1 : 0);
        ASSERT_EQ(c.connect_out, S_OK);
        ASSERT_EQ(c.graph->Run(), S_OK);
        ASSERT_TRUE(c.sink->WaitEnd());
        EXPECT_TRUE(c.events.empty()) << c.flt->InPin()->ErrorText();
        std::lock_guard lock(c.sink->m);
        ASSERT_FALSE(c.sink->frames.empty());
        const std::vector<uint8_t>& f = c.sink->frames.back().bytes;
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(kRates[(f[2] >> 4) - 1], kbps);
        EXPECT_EQ(f[3] >> 6, mode == 0 ? 3 : mode == 2 ? 2 : 1);  // channel mode of the header
      }
    }
  }
}

TEST(FhMP3Filter, RefusedDeliveryAbortsAndIsAnsweredUntilTheNextRun) {
  Chain c(2, 44100, 1.0);
  ASSERT_EQ(c.connect_out, S_OK);
  const HRESULT refused = static_cast<HRESULT>(0x80040250u);
  c.sink->refuse = refused;
  ASSERT_EQ(c.graph->Run(), S_OK);
  ASSERT_TRUE(c.WaitEvent());
  {
    std::lock_guard lock(c.em);
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].code, EC_ERRORABORT);
    EXPECT_EQ(static_cast<HRESULT>(c.events[0].p1), refused);
    EXPECT_EQ(c.events[0].p2, 0);
  }
  // The upstream filter hears the stored result on its next delivery.
  ComPtr<MemAllocator> pool(new MemAllocator);
  ALLOCATOR_PROPERTIES props;
  ASSERT_EQ(pool->SetProperties({1, 16, 1, 0}, &props), S_OK);
  ASSERT_EQ(pool->Commit(), S_OK);
  MediaSample* s = nullptr;
  ASSERT_EQ(pool->GetBuffer(&s), S_OK);
  EXPECT_EQ(c.flt->InPin()->Receive(s), refused);
  EXPECT_EQ(c.flt->InPin()->Receive(s), refused);
  ASSERT_EQ(c.graph->Stop(), S_OK);
  // Stopped, the stored result still comes first; end of stream only sees the closed queue.
  EXPECT_EQ(c.flt->InPin()->Receive(s), refused);
  EXPECT_EQ(c.flt->InPin()->EndOfStream(), VFW_E_WRONG_STATE);
  s->Release();
  pool->Decommit();

  // A new run starts clean.
  c.sink->refuse = S_OK;
  ASSERT_EQ(c.graph->Run(), S_OK);
  ASSERT_TRUE(c.sink->WaitEnd());
  std::lock_guard lock(c.em);
  EXPECT_EQ(c.events.size(), 1u);
}

// Settings and input the coder cannot take end the stream with the abort event and a stored
// error that names the fault; nothing is delivered as if it had worked.
TEST(FhMP3Filter, UncodableStreamsAbortWithAClearError) {
  struct Case {
    const char* what;
    int bit_rate;
    double seconds;
    const char* text;
  } cases[] = {
      {"bit rate not offered", 144000, 0.2, "bit rate not offered"},
      {"bit rate far too high", 640000, 0.2, "bit rate not offered"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Chain c(2, 44100, k.seconds, k.bit_rate);
    ASSERT_EQ(c.connect_out, S_OK);
    ASSERT_EQ(c.graph->Run(), S_OK);
    ASSERT_TRUE(c.WaitEvent());
    {
      std::lock_guard lock(c.em);
      EXPECT_EQ(c.events[0].code, EC_ERRORABORT);
      EXPECT_EQ(static_cast<HRESULT>(c.events[0].p1), E_FAIL);
    }
    const std::string text = c.flt->InPin()->ErrorText();
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.find(k.text), std::string::npos) << text;
    std::lock_guard lock(c.sink->m);
    EXPECT_TRUE(c.sink->frames.empty());
    EXPECT_FALSE(c.sink->ended);
  }
}

// No input at all: the coder's flush still makes whole frames, and the stream ends cleanly.
TEST(FhMP3Filter, EmptyInputEndsTheStream) {
  Chain c(1, 32000, 0.2);
  c.src->bytes.clear();
  ASSERT_EQ(c.connect_out, S_OK);
  ASSERT_EQ(c.graph->Run(), S_OK);
  ASSERT_TRUE(c.sink->WaitEnd());
  EXPECT_TRUE(c.flt->InPin()->ErrorText().empty());
  std::lock_guard lock(c.sink->m);
  EXPECT_LE(c.sink->frames.size(), 3u);
}

TEST(FhMP3Filter, NewSettingsReachTheNextRunNotTheConnectedFormat) {
  Chain c(2, 48000, 0.3, 128000);
  ASSERT_EQ(c.connect_out, S_OK);
  FhMP3Param p;
  c.flt->GetParam(&p);
  p.bitRate = 256000;
  c.flt->SetParam(&p);
  MediaType mt;
  c.sink->InPin()->ConnectionMediaType(&mt);
  WAVEFORMATEX wf;
  std::memcpy(&wf, mt.format.data(), sizeof wf);
  EXPECT_EQ(wf.nAvgBytesPerSec, 16000u);  // as connected
  ASSERT_EQ(c.graph->Run(), S_OK);
  ASSERT_TRUE(c.sink->WaitEnd());
  std::lock_guard lock(c.sink->m);
  ASSERT_FALSE(c.sink->frames.empty());
  // 256 kbit/s at 48 kHz: 768 bytes a frame; the header's rate index says so too.
  const Frame& f = c.sink->frames.back();
  ASSERT_GE(f.bytes.size(), 4u);
  EXPECT_EQ(f.bytes[2] >> 4, 13);
  EXPECT_EQ(f.bytes.size(), 768u);
}

TEST(FhMP3Filter, StopRightAfterStartEndsTheEncodeThread) {
  for (int i = 0; i < 3; ++i) {
    Chain c(1, 32000, 0.5);
    ASSERT_EQ(c.connect_out, S_OK);
    // The filter alone: no input arrives, so the thread waits for data when the stop comes.
    ASSERT_EQ(c.flt->Run(), S_OK);
    std::lock_guard lock(c.flt->Lock());  // a stop holds the filter lock while it joins
    EXPECT_EQ(c.flt->Stop(), S_OK);
  }
}

// Feeds the filter's input pin as an upstream filter would: samples of 1152 stereo sample
// frames cut from the tone, from a thread of its own until a delivery is not taken.
class Feeder {
 public:
  static constexpr int32_t kChunk = 1152 * 4;
  Feeder(FhMP3InPin* in, const std::vector<uint8_t>& tone) : in_(in), tone_(tone) {
    ALLOCATOR_PROPERTIES props;
    pool_->SetProperties({2, kChunk, 1, 0}, &props);
    pool_->Commit();
  }
  ~Feeder() {
    // A test that ended early may leave the thread waiting for room: a flush lets it go.
    if (thread_.joinable()) in_->BeginFlush();
    Join();
    pool_->Decommit();
  }
  // One sample; the pin's answer.
  HRESULT Push() {
    MediaSample* s = nullptr;
    if (FAILED(pool_->GetBuffer(&s))) return E_FAIL;
    uint8_t* p = nullptr;
    s->GetPointer(&p);
    const size_t at = (size_t(pushed_) * kChunk) % (tone_.size() - kChunk);
    std::memcpy(p, tone_.data() + at, kChunk);
    s->SetActualDataLength(kChunk);
    HRESULT hr = in_->Receive(s);
    s->Release();
    if (hr == S_OK) ++pushed_;
    return hr;
  }
  void Start() {
    thread_ = std::thread([this] {
      HRESULT hr;
      while ((hr = Push()) == S_OK) {
      }
      last_ = hr;
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Pushed() const { return pushed_; }
  HRESULT Last() const { return last_; }

 private:
  FhMP3InPin* in_;
  const std::vector<uint8_t>& tone_;
  ComPtr<MemAllocator> pool_{new MemAllocator};
  std::thread thread_;
  std::atomic<int> pushed_{0};
  std::atomic<HRESULT> last_{S_OK};
};

// A generous wait on a condition another thread brings about.
template <class F>
bool WaitFor(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The start time of frame n of 1152 samples at 44.1 kHz.
int64_t FrameStart(int64_t n) {
  return n * 1152 * 10000000 / 44100;
}

// A flush while the encode thread is held in a delivery and the queue is full: the queued
// input is dropped, the flush reaches the sink, and after it the stream goes on where it was.
TEST(FhMP3Filter, FlushDropsTheQueuedInputAndTheTimeStampsGoOn) {
  {
    HRESULT hr = S_OK;
    ComPtr<FhMP3Flt> lone(new FhMP3Flt(nullptr, &hr));
    EXPECT_EQ(lone->InPin()->BeginFlush(), VFW_E_NOT_CONNECTED);  // nothing to pass it to
  }
  Chain c(2, 44100, 0.5);
  ASSERT_EQ(c.connect_out, S_OK);
  c.src->autorun = false;
  c.sink->hold = true;
  ASSERT_EQ(c.graph->Run(), S_OK);
  FhMP3InPin* in = c.flt->InPin();
  Feeder feed(in, c.src->bytes);
  feed.Start();
  ASSERT_TRUE(c.sink->WaitArrived(1));  // the encode thread waits in its first delivery
  ASSERT_TRUE(WaitFor([&] { return in->QueuedSamples() == BlockingQueue::kCapacity; }));

  ASSERT_EQ(in->BeginFlush(), S_OK);
  EXPECT_EQ(in->QueuedSamples(), 0u);
  EXPECT_TRUE(c.sink->InPin()->IsFlushing());
  // The held delivery was let go by the flush, and dropped.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(c.sink->m);
    return !c.sink->frames.empty();
  }));
  feed.Join();  // its waiting delivery was let go, and not taken
  EXPECT_EQ(feed.Last(), S_FALSE);
  const int before = feed.Pushed();
  EXPECT_EQ(feed.Push(), S_FALSE);
  EXPECT_EQ(in->EndOfStream(), S_FALSE);
  EXPECT_EQ(in->QueuedSamples(), 0u);
  c.sink->Unhold();
  ASSERT_EQ(in->EndFlush(), S_OK);
  EXPECT_FALSE(c.sink->InPin()->IsFlushing());
  // The new segment stays with the input pin.
  EXPECT_EQ(in->NewSegment(20000000, 40000000, 1.0), S_OK);
  EXPECT_EQ(in->CurrentStartTime(), 20000000);
  EXPECT_EQ(c.sink->new_segments, 0);

  const int after = 24;
  for (int i = 0; i < after; ++i) ASSERT_EQ(feed.Push(), S_OK) << i;
  ASSERT_EQ(in->EndOfStream(), S_OK);
  ASSERT_TRUE(c.sink->WaitEnd());
  EXPECT_TRUE(c.events.empty());

  std::lock_guard lock(c.sink->m);
  const std::vector<Frame>& frames = c.sink->frames;
  // One frame per sample that was encoded: the 16 queued at the flush were not.
  const size_t encoded = size_t(before) - BlockingQueue::kCapacity + after;
  EXPECT_GE(frames.size(), encoded);
  EXPECT_LE(frames.size(), encoded + 4);
  size_t kept = 0;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The count of frames handed on sets every time stamp, across the flush.
    EXPECT_EQ(frames[i].start, FrameStart(int64_t(i))) << i;
    EXPECT_EQ(frames[i].stop, frames[i].start + 261224) << i;
    if (!frames[i].flushed) {
      ++kept;
      stream.insert(stream.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    }
  }
  EXPECT_TRUE(frames[0].flushed);  // the held one
  EXPECT_GE(kept, size_t(after));
  // What the sink kept is a stream other decoders read whole.
  tv3test::TempDir dir;
  const std::string mp3 = dir.path() + "/flushed.mp3";
  ASSERT_TRUE(tv3test::WriteFile(mp3, stream.data(), stream.size()));
  const std::vector<int16_t> pcm = Decode({"ffmpeg", "-hide_banner", "-loglevel", "error",
                                           "-threads", "1", "-i", mp3, "-f", "s16le", "-"});
  EXPECT_GE(pcm.size() / 2, size_t(after) * 1152);
}

// Stopping while the encode thread delivers. The filter lock is held all through the stop, and
// the stop ends whether the thread delivers the coder's last frames to a running sink or waits
// in a delivery to a sink that stops first.
TEST(FhMP3Filter, StopWhileDeliveringIsSafe) {
  {
    // Too little input for a first frame: the frames leave only when the stop ends the input,
    // while the stop holds the lock.
    Chain c(2, 44100, 0.5);
    ASSERT_EQ(c.connect_out, S_OK);
    c.src->autorun = false;
    c.sink->watched = &c.flt->Lock();
    ASSERT_EQ(c.graph->Run(), S_OK);
    Feeder feed(c.flt->InPin(), c.src->bytes);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(feed.Push(), S_OK);
    // Taken by the coder: a stop drops what still waits in the queue.
    ASSERT_TRUE(WaitFor([&] { return c.flt->InPin()->QueuedSamples() == 0; }));
    EXPECT_EQ(c.flt->Stop(), S_OK);
    std::lock_guard lock(c.sink->m);
    EXPECT_TRUE(c.sink->ended);
    ASSERT_GE(c.sink->frames.size(), 4u);
    for (const Frame& f : c.sink->frames) EXPECT_FALSE(f.lock_was_free);
    EXPECT_EQ(c.sink->frames.back().start, FrameStart(int64_t(c.sink->frames.size()) - 1));
    EXPECT_TRUE(c.events.empty());
  }
  {
    // The thread waits in a delivery, the upstream filter waits for room.
    Chain c(2, 44100, 0.5);
    ASSERT_EQ(c.connect_out, S_OK);
    c.src->autorun = false;
    c.sink->hold = true;
    ASSERT_EQ(c.graph->Run(), S_OK);
    FhMP3InPin* in = c.flt->InPin();
    Feeder feed(in, c.src->bytes);
    feed.Start();
    ASSERT_TRUE(c.sink->WaitArrived(1));
    ASSERT_TRUE(WaitFor([&] { return in->QueuedSamples() == BlockingQueue::kCapacity; }));
    EXPECT_EQ(c.graph->Stop(), S_OK);
    feed.Join();
    EXPECT_EQ(feed.Last(), VFW_E_WRONG_STATE);
    EXPECT_EQ(in->QueuedSamples(), 0u);
    // The refused delivery ends the thread through its error path.
    ASSERT_TRUE(c.WaitEvent());
    std::lock_guard lock(c.em);
    EXPECT_EQ(c.events[0].code, EC_ERRORABORT);
    EXPECT_EQ(static_cast<HRESULT>(c.events[0].p1), VFW_E_WRONG_STATE);
  }
}

const IID IID_OuterMarker{0x5A5A5A5A, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// An object that aggregates the filter made by the class factory, as a graph's wrapper would.
class Outer : public CUnknown {
 public:
  explicit Outer(IClassFactory* factory) {
    made = factory->CreateInstance(this, IID_IUnknown, (void**)&inner);
  }
  ~Outer() override {
    if (inner) inner->Release();
  }
  HRESULT made;
  IUnknown* inner = nullptr;

 protected:
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IID_OuterMarker) {
      *out = this;
      AddRef();
      return S_OK;
    }
    if (iid == IID_IConfigFhMP3Encoder || iid == IID_IBaseFilter ||
        iid == IID_ISpecifyPropertyPages)
      return inner->QueryInterface(iid, out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
};

TEST(FhMP3Filter, AnAggregatedFilterAnswersThroughItsOuterObject) {
  void* f = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_FhMP3Flt, IID_IClassFactory, &f), S_OK);
  ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(f));
  ComPtr<Outer> probe(new Outer(factory.get()));
  void* none = nullptr;
  // An outer object can only take the filter's own identity.
  EXPECT_EQ(factory->CreateInstance(probe.get(), IID_IConfigFhMP3Encoder, &none),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(none, nullptr);

  ComPtr<Outer> outer(new Outer(factory.get()));
  ASSERT_EQ(outer->made, S_OK);
  ASSERT_NE(outer->inner, nullptr);
  ComPtr<IConfigFhMP3Encoder> cfg;
  ASSERT_EQ(QueryInterfaceAs(outer.get(), IID_IConfigFhMP3Encoder, &cfg), S_OK);
  FhMP3Param p;
  ASSERT_EQ(cfg->GetParam(&p), S_OK);
  EXPECT_EQ(p.bitRate, 128000);
  // Counting and asking through the filter's interfaces reach the outer object.
  const uint32_t by_filter = cfg->AddRef();
  const uint32_t by_outer = outer->AddRef();
  EXPECT_EQ(by_outer, by_filter + 1);
  outer->Release();
  cfg->Release();
  ComPtr<Outer> back;
  ASSERT_EQ(QueryInterfaceAs(cfg.get(), IID_OuterMarker, &back), S_OK);
  EXPECT_EQ(back.get(), outer.get());
  ComPtr<IUnknown> id1, id2;
  ASSERT_EQ(QueryInterfaceAs(cfg.get(), IID_IUnknown, &id1), S_OK);
  ASSERT_EQ(QueryInterfaceAs(outer.get(), IID_IUnknown, &id2), S_OK);
  EXPECT_EQ(id1.get(), id2.get());
  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(QueryInterfaceAs(cfg.get(), IID_ISpecifyPropertyPages, &pages), S_OK);
  // The filter's own face answers for the filter alone.
  void* own = nullptr;
  EXPECT_EQ(outer->inner->QueryInterface(IID_OuterMarker, &own), E_NOINTERFACE);

  // The aggregated filter works in a graph: the graph's reference is the outer object's.
  ComPtr<BaseFilter> flt;
  ASSERT_EQ(QueryInterfaceAs(outer.get(), IID_IBaseFilter, &flt), S_OK);
  EXPECT_EQ(flt->GetPinCount(), 2);
  back.Reset();
  pages.Reset();
  id1.Reset();
  id2.Reset();
  cfg.Reset();
  outer.Reset();
  // flt alone keeps the outer object, and with it the filter, alive.
  EXPECT_EQ(flt->GetPin(0)->Name(), u"in");
}

// The module in the codec folder, bound by its class factory entry without registration.
TEST(FhMP3Filter, ModuleInTheCodecFolderMakesTheFilter) {
  const std::string path = std::string(TV3_TEST_CODEC_DIR) + "/dsqmp3enc.ax";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using GetClassObject = HRESULT (*)(const GUID&, const GUID&, void**);
  auto get = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(dlsym(module, "DllRegisterServer"), nullptr);
  {
    void* f = nullptr;
    ASSERT_EQ(get(CLSID_FhMP3Flt, IID_IClassFactory, &f), S_OK);
    ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(f));
    void* made = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IConfigFhMP3Encoder, &made), S_OK);
    ComPtr<IConfigFhMP3Encoder> cfg =
        ComPtr<IConfigFhMP3Encoder>::Attach(static_cast<IConfigFhMP3Encoder*>(made));
    FhMP3Param p;
    ASSERT_EQ(cfg->GetParam(&p), S_OK);
    EXPECT_EQ(p.bitRate, 128000);
  }
  dlclose(module);
}

}  // namespace
