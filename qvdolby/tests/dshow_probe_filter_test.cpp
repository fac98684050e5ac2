// The push source and the PCM sink seen from a decoder filter of our own: the type the
// source offers, the frame times and flags, the formats the sink takes.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "dshow/filter_registry.h"
#include "dshow/filters.h"
#include "qvdolby/dshow_ac3_decoder.h"
#include "test_util.h"

namespace {

using namespace dshow;
using dolbytest::MakeSource;

// The graph's push thread writes here while the test thread reads, so access goes through the
// mutex. The lower fields run the other way: the test sets them before activation, and the probe's
// output pin reads them.
struct ProbeLog {
  std::mutex m;
  WAVEFORMATEX input{};
  std::vector<std::pair<int64_t, int64_t>> times;
  std::vector<bool> discontinuity;
  // What the probe offers downstream.
  uint16_t tag = WAVE_FORMAT_PCM;
  uint16_t bits = 16;
  GUID subformat = KSDATAFORMAT_SUBTYPE_PCM;
};
// The registry creates the probe through a function without arguments, so the test has no pointer
// to it. A global is how the two sides exchange data.
ProbeLog g_log;

class Probe;

class ProbeIn : public BaseInputPin {
 public:
  ProbeIn(BaseFilter* f, std::recursive_mutex* l, Probe* p) : BaseInputPin(f, l, u"In"), p_(p) {}
  HRESULT CheckMediaType(const MediaType* mt) override {
    return mt && mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3) ? S_OK : S_FALSE;
  }
  // By now both pins have agreed on a type, so what is recorded is what the source really offered.
  // The size check keeps the copy from reading past a short format block.
  HRESULT CompleteConnect(BasePin*) override {
    MediaType mt;
    ConnectionMediaType(&mt);
    std::lock_guard lock(g_log.m);
    if (mt.formattype == FORMAT_WaveFormatEx && mt.format.size() >= sizeof(WAVEFORMATEX))
      std::memcpy(&g_log.input, mt.format.data(), sizeof(WAVEFORMATEX));
    return S_OK;
  }
  HRESULT Receive(MediaSample* s) override;
  HRESULT EndOfStream() override;

 private:
  // This is a plain pointer because the probe owns its pins; a counted reference back would form a
  // cycle and neither would be freed.
  Probe* p_;
};

class ProbeOut : public BaseOutputPin {
 public:
  ProbeOut(BaseFilter* f, std::recursive_mutex* l) : BaseOutputPin(f, l, u"Out") {}
  HRESULT CheckMediaType(const MediaType* mt) override {
    return mt && mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_PCM) ? S_OK : S_FALSE;
  }
  // Exactly one type is offered, at position 0. It is built from the log on each call, which is
  // how a test changes the offer without a new pin class.
  HRESULT GetMediaType(int pos, MediaType* mt) override {
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    std::lock_guard lock(g_log.m);
    WAVEFORMATEXTENSIBLE w{};
    // The extended structure is sent even with the plain PCM tag, and 22 is the size of its extra
    // part: 2 + 4 + 16 bytes. Rate, block size and channels stay those of 16-bit stereo while tag,
    // bits and subformat vary.
    w.Format = {g_log.tag, 2, 48000, 48000 * 4, 4, g_log.bits, 22};
    w.Samples.wValidBitsPerSample = g_log.bits;
    w.dwChannelMask = 0x3;
    w.SubFormat = g_log.subformat;
    *mt = MediaType();
    mt->majortype = MEDIATYPE_Audio;
    mt->subtype = MEDIASUBTYPE_PCM;
    mt->formattype = FORMAT_WaveFormatEx;
    mt->format.resize(sizeof w);
    std::memcpy(mt->format.data(), &w, sizeof w);
    return S_OK;
  }
  // Each of the two buffers holds one block: 1536 samples * 2 channels * 2 bytes = 6144 bytes.
  // Receive fills exactly that much, so the two sizes must change together.
  HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    *req = {2, 1536 * 4, 1, 0};
    ALLOCATOR_PROPERTIES actual;
    return a->SetProperties(*req, &actual);
  }
};

class Probe : public BaseFilter {
 public:
  // Both pins share the filter's lock and point back to the filter, which holds them for its whole
  // life.
  Probe() : in_(new ProbeIn(this, &lock_, this)), out_(new ProbeOut(this, &lock_)) {}
  int GetPinCount() override { return 2; }
  BasePin* GetPin(int i) override {
    return i == 0 ? static_cast<BasePin*>(in_.get()) : i == 1 ? out_.get() : nullptr;
  }
  ProbeOut* Out() { return out_.get(); }

 private:
  ComPtr<ProbeIn> in_;
  ComPtr<ProbeOut> out_;
};

// Each frame becomes one block of silence.
HRESULT ProbeIn::Receive(MediaSample* s) {
  // The -1 values show up in the log if the sample carries no times, and then fail the comparison
  // with the expected times.
  int64_t start = -1, stop = -1;
  s->GetTime(&start, &stop);
  {
    // The lock covers only the logging. Getting a buffer and delivering it can both block while
    // downstream is busy, and the log must not stay locked for that long.
    std::lock_guard lock(g_log.m);
    g_log.times.emplace_back(start, stop);
    g_log.discontinuity.push_back(s->IsDiscontinuity());
  }
  MediaSample* o = nullptr;
  HRESULT hr = p_->Out()->GetDeliveryBuffer(&o, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  uint8_t* d = nullptr;
  o->GetPointer(&d);
  std::memset(d, 0, 1536 * 4);
  o->SetActualDataLength(1536 * 4);
  hr = p_->Out()->Deliver(o);
  // The reference from GetDeliveryBuffer is given back whether or not delivery worked. A kept
  // sample would not return to the pool, and with two buffers the graph would soon stall.
  o->Release();
  return hr;
}
HRESULT ProbeIn::EndOfStream() {
  // Without passing this on, the sink would never learn of the end and the puller would go on
  // waiting.
  return p_->Out()->DeliverEndOfStream();
}

const CLSID kProbeClsid{0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// The probe is registered under a fixed class ID and then chosen by name, as the installed filter
// is elsewhere. Tests must set up the log before they activate the returned decoder, since the
// pins connect at that point.
boost::intrusive_ptr<qvdolby::Ac3Decoder> WithProbe() {
  FilterRegistration reg;
  reg.clsid = kProbeClsid;
  reg.friendly_name = u"Probe decoder";
  reg.merit = MERIT_NORMAL;
  reg.input_types = {{MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3}};
  reg.output_types = {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
  reg.create = []() -> IUnknown* {
    auto* p = new Probe;
    // A new object is handed out with one reference, which then belongs to the caller, as COM
    // expects of a creating function.
    p->AddRef();
    return static_cast<BaseFilter*>(p);
  };
  RegisterFilter(std::move(reg));
  boost::intrusive_ptr<qvdolby::Ac3Decoder> dec = qvdolby::DShowAc3Decoder::CreateInstance();
  auto* sel = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(dec.get());
  std::vector<qvdolby::DShowFilterPtr> list;
  sel->GetAc3DecoderList(list);
  for (const auto& f : list)
    if (f->GetFriendlyName() == "Probe decoder") sel->SetAc3Decoder(f);
  return dec;
}

TEST(DShowFrameSource, OffersTheStreamTypeAndTimesEachFrame) {
  struct Case {
    const char* name;
    int rate;
    const char* layout;
    int channels;
  } cases[] = {
      {"ac3_20_48k", 48000, "stereo", 2},
      {"ac3_51_44k", 44100, "5.1(side)", 6},
      {"ac3_20_32k", 32000, "stereo", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string media =
        dolbytest::MakeAc3(std::string(c.name) + ".ac3", c.rate, c.layout, c.channels);
    {
      std::lock_guard lock(g_log.m);
      g_log.times.clear();
      g_log.discontinuity.clear();
      g_log.tag = WAVE_FORMAT_PCM;
      g_log.bits = 16;
    }
    auto dec = WithProbe();
    dec->Connect(MakeSource(dolbytest::ReadBytes(media), 4096));
    dec->SafeActivate();
    int units = 0;
    dolbytest::PullAll(*dec, &units);
    // The graph is stopped before the log is examined, so the push thread adds no more entries.
    EXPECT_NO_THROW(dec->Inactivate());
    std::lock_guard lock(g_log.m);
    EXPECT_EQ(g_log.input.nChannels, c.channels);
    EXPECT_EQ(g_log.input.nSamplesPerSec, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(g_log.input.wBitsPerSample, 16);
    // The size is asserted because times[1] is read below.
    ASSERT_GT(g_log.times.size(), 2u);
    // There is one unit per frame and no empty unit at the end, unlike with the library decoder.
    EXPECT_EQ(units, static_cast<int>(g_log.times.size()));
    for (size_t i = 0; i < g_log.times.size(); ++i) {
      // Times are in units of 100 ns and derived from the frame index, not by adding a rounded
      // length. At 44100 Hz a frame lasts 348299.32 units: frame 4 starts at 1393197, while four
      // times 348299 would give 1393196.
      EXPECT_EQ(g_log.times[i].first, static_cast<int64_t>(i) * 1536 * 10000000 / c.rate) << i;
      EXPECT_EQ(g_log.times[i].second, static_cast<int64_t>(i + 1) * 1536 * 10000000 / c.rate) << i;
      // Only the first frame starts after a gap; a flag on a later one would announce a break in
      // continuous audio.
      EXPECT_EQ(g_log.discontinuity[i], i == 0) << i;
    }
    if (c.rate == 48000) {
      EXPECT_EQ(g_log.times[1], (std::pair<int64_t, int64_t>{320000, 640000}));
    }
  }
}

// The subformat counts only under the extensible tag. Tag 3 is refused even though its subformat
// says PCM, and 24 bits are refused under the plain tag.
TEST(DShowAudioDst, TakesOnly16BitPcm) {
  const GUID other{0x12345678, 1, 2, {}};
  struct Case {
    uint16_t tag;
    uint16_t bits;
    GUID sub;
    bool ok;
  } cases[] = {
      {WAVE_FORMAT_PCM, 16, KSDATAFORMAT_SUBTYPE_PCM, true},
      {WAVE_FORMAT_PCM, 24, KSDATAFORMAT_SUBTYPE_PCM, false},
      {WAVE_FORMAT_EXTENSIBLE, 16, KSDATAFORMAT_SUBTYPE_PCM, true},
      {WAVE_FORMAT_EXTENSIBLE, 16, other, false},
      {3, 16, KSDATAFORMAT_SUBTYPE_PCM, false},
  };
  const std::string media = dolbytest::MakeAc3("ac3_20_48k.ac3", 48000, "stereo", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.bits));
    {
      std::lock_guard lock(g_log.m);
      g_log.tag = c.tag;
      g_log.bits = c.bits;
      g_log.subformat = c.sub;
    }
    auto dec = WithProbe();
    dec->Connect(MakeSource(dolbytest::ReadBytes(media), 4096));
    if (c.ok) {
      dec->SafeActivate();
      qvpcm::PcmInfoPtr info = dec->GetPcmInfo();
      ASSERT_TRUE(info);
      // The probe puts mask 0x3 into the block in both accepted cases. With the plain tag the
      // extra part is not read, so the mask is reported as 0.
      EXPECT_EQ(info->GetChannelMask(), c.tag == WAVE_FORMAT_EXTENSIBLE ? 0x3 : 0);
      EXPECT_EQ(info->GetBitsPerSample(), 16);
      dolbytest::PullAll(*dec);
      EXPECT_NO_THROW(dec->Inactivate());
    } else {
      try {
        // The formats are negotiated during activation, so a refused type shows up here as a
        // failed connection between the named decoder and sink.
        dec->Activate();
        ADD_FAILURE() << "connected";
      } catch (const qvdolby::ConnectionException& e) {
        EXPECT_EQ(e.GetOutputName(), "decoder");
        EXPECT_EQ(e.GetInputName(), "audio_dest");
        EXPECT_STREQ(e.what(), "[DShowAc3Decoder::BuildDShowGraph] failed to connect");
      }
      // The graph was never complete: stopping has none.
      EXPECT_THROW(dec->Inactivate(), qvdolby::COMException);
    }
  }
  // The registry outlives a single test, so the probe is removed or it would keep appearing in
  // decoder lists built later in the same process.
  UnregisterFilter(kProbeClsid);
}

}  // namespace
