/*
 * Runs the decoder that works through a DirectShow filter graph and holds it against the decoder
 * library and ffmpeg. Most tests take a decoder from ChosenDecoder, which installs the filter and
 * selects it, then connect a source and activate; the selection has to come before activation.
 * Inside the graph a push thread feeds the filter, and decoded units wait in a queue until the
 * test pulls them. The later tests cover what that thread makes hard: carrying an error to the
 * puller and to the stop, and stopping while the queue is full. Calls that could hang run in a
 * separate task with a time limit.
 */
#include "qvdolby/dshow_ac3_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "dshow/ac3_decoder_filter.h"
#include "dshow/filter_registry.h"
#include "test_util.h"

namespace {

using dolbytest::CodecPath;
using dolbytest::MakeSource;

// The filter is picked by its friendly name because the list may also hold other registered
// filters. If no name matches, nothing is selected and activation later fails with a logic_error.
// Failures use EXPECT because ASSERT cannot be used in a function that returns a value.
boost::intrusive_ptr<qvdolby::Ac3Decoder> ChosenDecoder() {
  std::string error;
  EXPECT_TRUE(dshow::InstallAc3DecoderFilter(TV3_TEST_CODEC_DIR, &error)) << error;
  boost::intrusive_ptr<qvdolby::Ac3Decoder> dec = qvdolby::DShowAc3Decoder::CreateInstance();
  // Selection is a separate interface on the same object, reached by a cast. The pointer owns
  // nothing and is valid only while dec holds the decoder.
  auto* sel = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(dec.get());
  EXPECT_TRUE(sel);
  std::vector<qvdolby::DShowFilterPtr> list;
  sel->GetAc3DecoderList(list);
  for (const auto& f : list)
    if (f->GetFriendlyName() == "AC-3 Audio Decoder") sel->SetAc3Decoder(f);
  return dec;
}

// The decoder reading the file in chunks of the given size, started.
qvdolby::Ac3DecoderPtr StartedOn(qvdolby::Ac3DecoderPtr dec, const std::string& media,
                                 size_t chunk) {
  // The source must be connected first, because activation already reads the stream to learn its
  // format.
  dec->Connect(MakeSource(dolbytest::ReadBytes(media), chunk));
  dec->SafeActivate();
  return dec;
}

struct Case {
  const char* name;
  int rate;
  const char* layout;
  int channels;
  int mask;
};

// Every coding mode, with and without the LFE channel (ffmpeg makes no 2/2 mode with LFE):
// the installed filter and the decoder
// library announce the same speakers, those of the mode, whatever the channel count alone
// would suggest.
TEST(DShowAc3Decoder, EveryCodingModeHasTheLibrarysSpeakers) {
  // The LFE cases show why the mask cannot come from the channel count. FC+LFE has two channels
  // but mask 0x4 | 0x8 = 0xC, not the 0x3 of stereo. Four channels occur as 0xF, 0x1B, 0x17 and
  // 0x33. A single surround channel is announced with bit 0x10.
  const Case cases[] = {
      {"acmod1", 48000, "mono", 1, 0x4},       {"acmod1_lfe", 48000, "FC+LFE", 2, 0xC},
      {"acmod2", 48000, "stereo", 2, 0x3},     {"acmod2_lfe", 48000, "2.1", 3, 0xB},
      {"acmod3", 48000, "3.0", 3, 0x7},        {"acmod3_lfe", 48000, "3.1", 4, 0xF},
      {"acmod4", 48000, "3.0(back)", 3, 0x13}, {"acmod4_lfe", 48000, "FL+FR+LFE+BC", 4, 0x1B},
      {"acmod5", 48000, "4.0", 4, 0x17},       {"acmod5_lfe", 48000, "4.1", 5, 0x1F},
      {"acmod6", 48000, "quad", 4, 0x33},      {"acmod7", 48000, "5.0", 5, 0x37},
      {"acmod7_lfe", 48000, "5.1", 6, 0x3F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string media =
        dolbytest::MakeAc3(std::string(c.name) + ".ac3", c.rate, c.layout, c.channels);
    ASSERT_FALSE(media.empty());
    qvdolby::Ac3DecoderPtr lib =
        StartedOn(qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll")), media, 100000);
    qvpcm::PcmInfoPtr lib_info = lib->GetPcmInfo();
    ASSERT_TRUE(lib_info);
    EXPECT_EQ(lib_info->GetChannels(), c.channels);
    EXPECT_EQ(lib_info->GetChannelMask(), c.mask);
    const std::vector<int16_t> from_lib = dolbytest::PullAll(*lib);
    lib->SafeInactivate();

    // The filter reads in chunks of 777 bytes and the library in chunks of 100000, so agreement
    // also shows that the unit size does not matter.
    qvdolby::Ac3DecoderPtr dec = StartedOn(ChosenDecoder(), media, 777);
    qvpcm::PcmInfoPtr info = dec->GetPcmInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetChannelMask(), c.mask);
    const std::vector<int16_t> got = dolbytest::PullAll(*dec);
    // Only the lengths are compared here; sample values are checked in the next test for the more
    // common layouts.
    EXPECT_EQ(got.size(), from_lib.size());
    dec->SafeInactivate();
  }
}

TEST(DShowAc3Decoder, AgreesWithTheLibraryAndFfmpeg) {
  const Case cases[] = {
      {"ac3_20_48k", 48000, "stereo", 2, 0x3},     {"ac3_20_44k", 44100, "stereo", 2, 0x3},
      {"ac3_20_32k", 32000, "stereo", 2, 0x3},     {"ac3_51_48k", 48000, "5.1(side)", 6, 0x3F},
      {"ac3_51_44k", 44100, "5.1(side)", 6, 0x3F}, {"ac3_51_32k", 32000, "5.1(side)", 6, 0x3F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string media =
        dolbytest::MakeAc3(std::string(c.name) + ".ac3", c.rate, c.layout, c.channels);
    const std::vector<int16_t> expected =
        dolbytest::ReferenceDecode(media, std::string(c.name) + ".ac3.s16");

    qvdolby::Ac3DecoderPtr lib =
        StartedOn(qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll")), media, 100000);
    const std::vector<int16_t> from_lib = dolbytest::PullAll(*lib);
    // The format is fetched after the whole stream has been pulled, so it must stay available past
    // the end, up to the stop.
    qvpcm::PcmInfoPtr lib_info = lib->GetPcmInfo();
    lib->SafeInactivate();

    qvdolby::Ac3DecoderPtr dec = StartedOn(ChosenDecoder(), media, 777);
    qvpcm::PcmInfoPtr info = dec->GetPcmInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetSampleRate(), c.rate);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetChannelMask(), c.mask);
    EXPECT_EQ(info->GetBitsPerSample(), 16);
    EXPECT_EQ(info->GetContainerSize(), 2);
    ASSERT_TRUE(lib_info);
    EXPECT_EQ(info->GetChannelMask(), lib_info->GetChannelMask());
    EXPECT_EQ(dec->GetBitRate(), 192000);
    const std::vector<int16_t> got = dolbytest::PullAll(*dec);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_LE(dolbytest::MaxDifference(got, expected), 1);
    // This is not implied by the check against ffmpeg: two results each within 1 of a third could
    // still differ by 2.
    EXPECT_LE(dolbytest::MaxDifference(got, from_lib), 1);
    // After the end the stream stays ended instead of waiting.
    EXPECT_FALSE(dec->GetNextUnit());
    // A stop after a normal end must not raise anything, unlike the stop after a failed read
    // tested below.
    EXPECT_NO_THROW(dec->Inactivate());
  }
}

// Gives its bytes, then fails the next pull.
class FailingSource : public dolbytest::BytesSource {
 public:
  FailingSource(std::vector<uint8_t> b, size_t chunk, size_t good_units)
      : BytesSource(std::move(b), chunk), left_(good_units) {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // The test for zero comes before the decrement, so the unsigned counter cannot wrap, and each
    // later pull fails in the same way.
    if (left_ == 0) throw qvdolby::InvalidStreamException(0, "injected read failure");
    --left_;
    BytesSource::NextUnit(out);
  }

 private:
  size_t left_;
};

TEST(DShowAc3Decoder, PushThreadErrorReachesThePullerAndTheStop) {
  const std::string media = dolbytest::MakeAc3("ac3_20_48k.ac3", 48000, "stereo", 2);
  qvdolby::Ac3DecoderPtr dec = ChosenDecoder();
  // Five units of 1000 bytes hold six whole frames of 768 bytes, the frame size at 192 kbit/s and
  // 48 kHz. Activation therefore succeeds and the failure arrives in mid-stream.
  boost::intrusive_ptr<FailingSource> src(new FailingSource(dolbytest::ReadBytes(media), 1000, 5));
  src->SafeActivate();
  dec->Connect(src);
  dec->SafeActivate();
  // The puller raises the push thread's error instead of waiting for ever.
  auto pulled = std::async(std::launch::async, [&]() -> std::string {
    try {
      // The loop is bounded, and each way out gives a different text. The final comparison thus
      // tells a lost error from an early end or an endless stream.
      for (int i = 0; i < 100000; ++i) {
        boost::intrusive_ptr<qvstream::MediaUnit> u;
        dec->NextUnit(u);
        if (!u) return "end of stream";
      }
      return "no end";
    } catch (const qvdolby::InvalidStreamException& e) {
      return e.what();
    }
  });
  // The future made by std::async waits for its task when destroyed. Leaving the test with the
  // puller still blocked would hang here, so the queue is closed first.
  if (pulled.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Stopping closes the queue, so the stuck puller ends and the test can report.
    try {
      dec->Inactivate();
    } catch (...) {
    }
    FAIL() << "the puller was left waiting";
  }
  EXPECT_EQ(pulled.get(), "injected read failure");
  // Stopping the graph reports it too.
  try {
    // Handing the error to the puller must not use it up: the stop raises the same exception type
    // with the same text.
    dec->Inactivate();
    ADD_FAILURE() << "no error from the stop";
  } catch (const qvdolby::InvalidStreamException& e) {
    EXPECT_STREQ(e.what(), "injected read failure");
  }
}

TEST(DShowAc3Decoder, ChoiceAndStopErrors) {
  qvdolby::Ac3DecoderPtr dec = qvdolby::DShowAc3Decoder::CreateInstance();
  auto* sel = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(dec.get());
  ASSERT_TRUE(sel);
  // Activation without a choice, and a foreign object dropping the choice.
  try {
    dec->Activate();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    // The whole text is compared, so it must match the decoder's message letter for letter,
    // including the spelling of the method name.
    EXPECT_STREQ(e.what(),
                 "[DShowAc3Decoder::Activate] You have to call SetAc3Decoer before activation");
  }
  // This class fulfils the filter interface but does not come from the decoder's list. The
  // selector must recognise that and refuse it, and activation afterwards still finds no
  // selection.
  class Foreign : public qvdolby::DShowFilter {
   public:
    std::string GetFriendlyName() override { return "x"; }
    bool HasPropertyPage() override { return false; }
    void ShowPropertyPage(uintptr_t) override {}
  };
  EXPECT_THROW(sel->SetAc3Decoder(new Foreign), std::logic_error);
  EXPECT_THROW(dec->Activate(), std::logic_error);
  // Stopping with no graph.
  try {
    dec->Inactivate();
    ADD_FAILURE();
  } catch (const qvdolby::COMException& e) {
    EXPECT_EQ(e.GetHResult(), dshow::E_POINTER);
  }
  // The listed filter has a name and no property page.
  std::string error;
  ASSERT_TRUE(dshow::InstallAc3DecoderFilter(TV3_TEST_CODEC_DIR, &error)) << error;
  std::vector<qvdolby::DShowFilterPtr> list;
  sel->GetAc3DecoderList(list);
  ASSERT_FALSE(list.empty());
  qvdolby::DShowFilterPtr ours;
  for (const auto& f : list)
    if (f->GetFriendlyName() == "AC-3 Audio Decoder") ours = f;
  ASSERT_TRUE(ours);
  EXPECT_FALSE(ours->HasPropertyPage());
  // The second call passes the filled list again, so n entries become 2 * n. Callers who want a
  // fresh list have to clear it themselves.
  const size_t n = list.size();
  sel->GetAc3DecoderList(list);
  EXPECT_EQ(list.size(), 2 * n);  // appended to, never cleared
}

// The first pass stops explicitly, and the second just lets the decoder be destroyed after one
// unit. Both must release a push thread that is waiting for room in the queue; the 20 second limit
// turns a deadlock into a failure.
TEST(DShowAc3Decoder, StoppingMidStreamIsNoErrorAndNoHang) {
  const std::string media = dolbytest::MakeAc3("ac3_51_48k.ac3", 48000, "5.1(side)", 6);
  for (bool inactivate : {true, false}) {
    auto done = std::async(std::launch::async, [&] {
      qvdolby::Ac3DecoderPtr dec = ChosenDecoder();
      dec->Connect(MakeSource(dolbytest::ReadBytes(media), 777));
      dec->SafeActivate();
      EXPECT_TRUE(dec->GetNextUnit());
      // The push thread is now held by the full queue.
      if (inactivate) {
        EXPECT_NO_THROW(dec->Inactivate());
      }
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << inactivate;
  }
}

}  // namespace
