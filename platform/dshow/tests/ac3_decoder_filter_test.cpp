/*
 * Runs the installed AC-3 decoder in a real filter graph and compares its PCM, sample by sample,
 * with a reference decode of the same generated media. The media file is cut into frames, a source
 * pin pushes one frame per sample from its own thread, and a sink appends the decoder's output to
 * a vector and fulfils a promise at end of stream. Frames, channel count and rate must be set on
 * the source pin before the pins connect and the graph runs. The collected PCM has no lock, so it
 * is read only after the promise is ready and the graph has stopped.
 */
#include "dshow/ac3_decoder_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "dshow/filter_registry.h"
#include "dshow/filters.h"
#include "tv3test/support.h"

namespace {

using namespace dshow;

// AC-3 frame length in bytes from its sync info; 0 when it is not a frame start.
size_t FrameBytes(const std::vector<uint8_t>& b, size_t pos) {
  // Frame sizes in 16-bit words. Size codes come in pairs that share an entry here, so the index
  // is code / 2: code 20 at 48 kHz gives k48[10] = 384 words, or 768 bytes.
  static const int k48[19] = {64,  80,  96,  112, 128, 160, 192,  224,  256, 320,
                              384, 448, 512, 640, 768, 896, 1024, 1152, 1280};
  // At 44.1 kHz the two codes of a pair differ by one word, so this table takes the whole code: 20
  // gives 417 words (834 bytes), 21 gives 418 (836 bytes).
  static const int k44[38] = {69,  70,  87,  88,  104, 105, 121,  122,  139,  140,  174,  175, 208,
                              209, 243, 244, 278, 279, 348, 349,  417,  418,  487,  488,  557, 558,
                              696, 697, 835, 836, 975, 976, 1114, 1115, 1253, 1254, 1393, 1394};
  // The length test comes first so that the reads up to pos + 4 stay inside the buffer.
  if (pos + 5 > b.size() || b[pos] != 0x0B || b[pos + 1] != 0x77) return 0;
  int fscod = b[pos + 4] >> 6, code = b[pos + 4] & 0x3F;
  // Codes run from 0 to 37, which keeps both indexes in range: k44[37] and k48[18] are the last
  // entries.
  if (code >= 38) return 0;
  switch (fscod) {
    case 0:
      return 2u * k48[code / 2];
    case 1:
      return 2u * k44[code];
    case 2:
      // A 32 kHz frame is half as long again as a 48 kHz one, hence three bytes per table entry
      // instead of two: code 20 gives 1152.
      return 3u * k48[code / 2];
    default:
      return 0;
  }
}

// Walks from frame to frame by length and stops at the first position that is no frame start or
// whose frame is cut short. It does not search for the next sync word, so the rest is dropped.
// Stopping on 0 also keeps the loop from standing still.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos < b.size();) {
    size_t n = FrameBytes(b, pos);
    if (n == 0 || pos + n > b.size()) break;
    out.emplace_back(b.begin() + pos, b.begin() + pos + n);
    pos += n;
  }
  return out;
}

class FrameSource;

class FramePin : public BaseOutputPin {
 public:
  FramePin(BaseFilter* f, std::recursive_mutex* lock) : BaseOutputPin(f, lock, u"out") {}
  HRESULT CheckMediaType(const MediaType* mt) override {
    return mt && mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3) ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int pos, MediaType* mt) override {
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    // Only channels, rate and the 16 bits are filled in; the tag, byte rate, block alignment and
    // extra size stay zero.
    WAVEFORMATEX wf{0, static_cast<uint16_t>(channels), static_cast<uint32_t>(rate), 0, 0, 16, 0};
    *mt = MediaType();
    mt->majortype = MEDIATYPE_Audio;
    mt->subtype = MEDIASUBTYPE_DOLBY_AC3;
    mt->formattype = FORMAT_WaveFormatEx;
    mt->format.resize(sizeof wf);
    std::memcpy(mt->format.data(), &wf, sizeof wf);
    return S_OK;
  }
  // Asks for eight buffers of 3840 bytes. That is the longest frame FrameBytes can return (3 *
  // 1280 at 32 kHz), so the copy in Loop fits whatever the frame.
  HRESULT DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    *req = {8, 3840, 1, 0};
    ALLOCATOR_PROPERTIES actual;
    return a->SetProperties(*req, &actual);
  }
  HRESULT Active() override {
    HRESULT hr = BaseOutputPin::Active();
    if (SUCCEEDED(hr)) thread_ = std::thread([this] { Loop(); });
    return hr;
  }
  // The base class goes first because the thread may be waiting for a buffer, and joining before
  // that wait is broken could hang. The thread must be joined before the pin dies, since
  // destroying a joinable std::thread ends the process.
  HRESULT Inactive() override {
    HRESULT hr = BaseOutputPin::Inactive();
    if (thread_.joinable()) thread_.join();
    return hr;
  }
  void Loop() {
    for (const auto& f : frames) {
      MediaSample* s = nullptr;
      // No buffer is how a stop reaches this thread, so it leaves without recording an error.
      if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0))) return;
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      std::memcpy(p, f.data(), f.size());
      s->SetActualDataLength(static_cast<int32_t>(f.size()));
      HRESULT hr = Deliver(s);
      // Released before the result is looked at, so a failed delivery gives its buffer back too.
      s->Release();
      if (FAILED(hr)) {
        error = hr;
        return;
      }
    }
    DeliverEndOfStream();
  }
  std::vector<std::vector<uint8_t>> frames;
  int channels = 2, rate = 48000;
  // Atomic because the streaming thread writes it and the test thread reads it.
  std::atomic<HRESULT> error{S_OK};
  std::thread thread_;
};

class FrameSource : public BaseFilter {
 public:
  FrameSource() : pin(new FramePin(this, &lock_)) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? pin.get() : nullptr; }
  ComPtr<FramePin> pin;
};

class PcmSink : public BaseFilter {
 public:
  class Pin : public BaseInputPin {
   public:
    Pin(PcmSink* f, std::recursive_mutex* lock) : BaseInputPin(f, lock, u"In"), sink(f) {}
    // Asking for the full extensible size here is what lets CompleteConnect copy that many bytes
    // unchecked.
    HRESULT CheckMediaType(const MediaType* mt) override {
      return mt && mt->MatchesPair(MEDIATYPE_Audio, MEDIASUBTYPE_PCM) &&
                     mt->format.size() >= sizeof(WAVEFORMATEXTENSIBLE)
                 ? S_OK
                 : S_FALSE;
    }
    HRESULT CompleteConnect(BasePin*) override {
      MediaType mt;
      ConnectionMediaType(&mt);
      std::memcpy(&sink->format, mt.format.data(), sizeof sink->format);
      return S_OK;
    }
    HRESULT Receive(MediaSample* s) override {
      uint8_t* p = nullptr;
      s->GetPointer(&p);
      const auto* v = reinterpret_cast<const int16_t*>(p);
      sink->pcm.insert(sink->pcm.end(), v, v + s->GetActualDataLength() / 2);
      return S_OK;
    }
    // A promise can be fulfilled once only; a second end of stream would throw.
    HRESULT EndOfStream() override {
      sink->ended.set_value();
      return S_OK;
    }
    PcmSink* sink;
  };
  PcmSink() : pin(new Pin(this, &lock_)) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? pin.get() : nullptr; }
  ComPtr<Pin> pin;
  WAVEFORMATEXTENSIBLE format{};
  std::vector<int16_t> pcm;
  std::promise<void> ended;
};

// Raw s16le has no header, so the file's bytes are the samples themselves, interleaved by channel.
std::vector<int16_t> ReferenceDecode(const std::string& media, const std::string& name) {
  const std::vector<uint8_t> s = tv3test::ReadFile(
      tv3test::EnsureMedia(name, {"-i", media, "-f", "s16le", "-c:a", "pcm_s16le"}));
  std::vector<int16_t> v(s.size() / 2);
  std::memcpy(v.data(), s.data(), v.size() * 2);
  return v;
}

TEST(Ac3DecoderFilterTest, InstalledDecoderMatchesFfmpeg) {
  std::string error;
  ASSERT_TRUE(InstallAc3DecoderFilter(TV3_TEST_CODEC_DIR, &error)) << error;
  // The lookup below still has to find the decoder, so a failed install must leave the earlier
  // registration in place.
  EXPECT_FALSE(InstallAc3DecoderFilter("/nonexistent", &error));

  const TypePair ac3{MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3};
  const TypePair pes{MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3};
  auto found = EnumMatchingFilters({0x200001, {ac3, pes}, {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}}});
  ASSERT_FALSE(found.empty());
  // Points into found, which therefore has to stay alive and unchanged while the cases run.
  const Moniker* m = nullptr;
  for (const Moniker& x : found)
    if (x.Registration().clsid == CLSID_Ac3DecoderFilter) m = &x;
  ASSERT_TRUE(m);
  std::u16string name;
  EXPECT_EQ(m->ReadFriendlyName(&name), S_OK);
  EXPECT_EQ(name, kAc3DecoderFilterName);

  struct Case {
    int rate;
    const char* layout;
    int channels;
    uint32_t mask;
  } cases[] = {
      {48000, "stereo", 2, 0x3}, {44100, "stereo", 2, 0x3}, {32000, "stereo", 2, 0x3},
      {48000, "5.1", 6, 0x3F},   {44100, "5.1", 6, 0x3F},   {32000, "5.1", 6, 0x3F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + c.layout);
    std::string expr;
    // Each channel gets its own tone, 220 Hz for the first and 110 Hz more for each next one, up
    // to 770 Hz in 5.1. Swapped channels would then show as a large difference.
    for (int k = 0; k < c.channels; ++k)
      expr += (k ? "|" : "") + std::string("0.3*sin(") + std::to_string(220 + 110 * k) + "*2*PI*t)";
    const std::string base = "dshow_ac3_" + std::to_string(c.rate) + "_" + c.layout;
    const std::string media = tv3test::EnsureMedia(
        base + ".ac3",
        {"-f", "lavfi", "-i",
         "aevalsrc=" + expr + ":s=" + std::to_string(c.rate) + ":c=" + c.layout + ":d=0.5", "-c:a",
         "ac3", "-b:a", "192k", "-f", "ac3"});
    const std::vector<int16_t> want = ReferenceDecode(media, base + ".s16");

    ComPtr<FilterGraph> g(new FilterGraph);
    ComPtr<FrameSource> src(new FrameSource);
    src->pin->frames = Frames(tv3test::ReadFile(media));
    ASSERT_FALSE(src->pin->frames.empty());
    src->pin->channels = c.channels;
    src->pin->rate = c.rate;
    ComPtr<PcmSink> sink(new PcmSink);
    void* p = nullptr;
    ASSERT_EQ(m->BindToObject(IID_IBaseFilter, &p), S_OK);
    // The bind returns a reference that is already counted; Attach takes it over instead of adding
    // another, which would leak the filter.
    ComPtr<BaseFilter> dec = ComPtr<BaseFilter>::Attach(static_cast<BaseFilter*>(p));
    ASSERT_EQ(g->AddFilter(src.get(), u"Source Filter"), S_OK);
    ASSERT_EQ(g->AddFilter(dec.get(), u"Decoder"), S_OK);
    ASSERT_EQ(g->AddFilter(sink.get(), u"Sink"), S_OK);
    ASSERT_EQ(g->ConnectDirect(FindPin(src.get(), PinDirection::Output),
                               FindPin(dec.get(), PinDirection::Input), nullptr),
              S_OK);
    ASSERT_EQ(g->ConnectDirect(FindPin(dec.get(), PinDirection::Output),
                               FindPin(sink.get(), PinDirection::Input), nullptr),
              S_OK);
    EXPECT_EQ(sink->format.Format.nChannels, c.channels);
    EXPECT_EQ(sink->format.Format.nSamplesPerSec, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(sink->format.Format.wBitsPerSample, 16);
    EXPECT_EQ(sink->format.dwChannelMask, c.mask);
    auto ended = sink->ended.get_future();
    ASSERT_EQ(g->Run(), S_OK);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(g->Stop(), S_OK);
    EXPECT_EQ(src->pin->error, S_OK);
    // The sizes must agree before the loop indexes both vectors; a lost or extra frame fails here.
    ASSERT_EQ(sink->pcm.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i)
      worst = std::max(worst, std::abs(int{want[i]} - int{sink->pcm[i]}));
    // Rounding may differ by one step of the 16-bit scale, no more.
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
