// The VOB-PCM encoder element over the codec module: format refusals and the stream info, and
// the packed blocks read back bit-exact twice: by the library's LPCM decoder, and by ffmpeg
// from a program stream a small muxer below wraps them in.
#include "qvmpeg/vob_pcm_encoder.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "aenc_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/pes_audio.h"

namespace {

using aenctest::Format;

// The outcome of one activation as plain values, so a table can hold accepted and refused formats
// side by side. Success is the message "ok" with three empty texts.
struct Refusal {
  std::string message, texts[3];
};

// Connects a source of the given format with no samples, so the outcome depends on the format and
// not on data. RuntimeException alone is turned into a value; another exception type would escape
// and fail the test.
Refusal Activation(const qvpcm::PcmInfoPtr& format) {
  auto encoder = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_PATH);
  encoder->Connect(aenctest::Source(format, {}));
  try {
    encoder->Activate();
  } catch (const qverror::RuntimeException& e) {
    return {e.GetMessage(), {e.GetText1(), e.GetText2(), e.GetText3()}};
  }
  encoder->Inactivate();
  return {"ok", {}};
}

TEST(VobPcmEncoder, RefusesFormatsInOrder) {
  struct Case {
    qvpcm::PcmInfoPtr format;
    Refusal want;
  } cases[] = {
      {Format(48000, 2, 16, 2), {"ok", {}}},
      {Format(48000, 2, 24, 4), {"ok", {}}},
      {Format(48000, 8, 20, 4), {"ok", {}}},
      {Format(44100, 2, 16, 2),
       {"[VobPcmEncoder::Activate] VOB-PCM must use 48khz PCM. Current PCM source: 44100 Hz.",
        {"sample rate", "44100", "48000"}}},
      // The rate comes first, then the container, then the bits.
      {Format(96000, 2, 18, 3),
       {"[VobPcmEncoder::Activate] VOB-PCM must use 48khz PCM. Current PCM source: 96000 Hz.",
        {"sample rate", "96000", "48000"}}},
      {Format(48000, 2, 24, 3),
       {"[VobPcmEncoder::Activate] Not supported container size: 3 bytes.",
        {"container size", "3", "2 or 4"}}},
      {Format(48000, 2, 18, 4),
       {"[VobPcmEncoder::Activate] Not supported sample bits: 18 bits.",
        {"sample bits", "18", "16/20/24"}}},
      // The codec reads 16 bits from 2 bytes and 20 or 24 from the top of 4: other pairings
      // would be packed from the wrong bytes.
      {Format(48000, 2, 16, 4),
       {"[VobPcmEncoder::Activate] Not supported container size: 4 bytes.",
        {"container size", "4", "2 or 4"}}},
      {Format(48000, 2, 24, 2),
       {"[VobPcmEncoder::Activate] Not supported container size: 2 bytes.",
        {"container size", "2", "2 or 4"}}},
      // Channel counts DVD LPCM cannot carry: the codec refuses.
      {Format(48000, 9, 16, 2),
       {"[VobPcmEncoder::Activate] Failed to initialize. inst::status_flag: 0x80000000",
        {"VOB-PCM Parameter", "N/A", ""}}},
  };
  // Message and texts are compared in full, so a format with two faults also pins which check runs
  // first: 96000 Hz in 3 bytes must name the rate, not the container.
  for (const Case& c : cases) {
    const Refusal got = Activation(c.format);
    EXPECT_EQ(got.message, c.want.message);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got.texts[i], c.want.texts[i]) << c.want.message;
  }
  // A missing source is a misuse of the element rather than a bad format, so it surfaces as
  // std::logic_error and is tested apart from the table.
  auto loose = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_PATH);
  try {
    loose->Activate();
    ADD_FAILURE() << "activated without a source";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[VobPcmEncoder::Activate] source element has not been connected.");
  }
  // After the failed activation a pull must still be harmless and give null.
  EXPECT_FALSE(loose->NextTypedUnit());
}

TEST(VobPcmEncoder, InfoDescribesTheStream) {
  struct Case {
    // The bit rate counts the packed bits, not the container: 48000 * 6 * 24 = 6912000, although
    // those samples arrive in 4 bytes. Likewise 48000 * 1 * 20 = 960000.
    int channels, bits, container, bit_rate;
  } cases[] = {{6, 24, 4, 6912000}, {2, 16, 2, 1536000}, {1, 20, 4, 960000}};
  for (const Case& c : cases) {
    auto encoder = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_PATH);
    EXPECT_FALSE(encoder->GetElmInfo()) << "no info before activation";
    encoder->Connect(aenctest::Source(Format(48000, c.channels, c.bits, c.container), {}));
    encoder->SafeActivate();
    const qvmpeg::VobPcmInfoPtr info = qvmpeg::InfoAs<qvmpeg::VobPcmInfo>(*encoder);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetStreamType(), 0x801);
    EXPECT_EQ(info->GetBitRate(), c.bit_rate);
    EXPECT_EQ(info->GetBufferSize(), 4096);
    EXPECT_EQ(info->GetSampleRate(), 48000);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetBitsPerSample(), c.bits);
    // An empty source: no blocks at all.
    EXPECT_FALSE(encoder->NextTypedUnit());
    encoder->SafeInactivate();
  }
}

// ffmpeg's tone as 4-byte samples with only the top `bits` bits kept, or 16-bit samples.
std::vector<uint8_t> Input(int channels, int bits, double seconds) {
  // Eight different frequencies, enough for the widest case in the tables, which has 8 channels.
  const std::string freqs = "1000,440,660,880,550,330,770,990";
  // The made file is kept by name: the length is part of it.
  const std::string length = "_" + std::to_string(static_cast<int>(seconds * 1000)) + "ms";
  if (bits == 16)
    return aenctest::Tone("aenc_lpcm_" + std::to_string(channels) + "ch" + length + ".s16", 48000,
                          freqs, channels, seconds, "s16le");
  std::vector<uint8_t> s =
      aenctest::Tone("aenc_lpcm_" + std::to_string(channels) + "ch" + length + ".s32", 48000, freqs,
                     channels, seconds, "s32le");
  // Bits below the sample width cannot survive the packing, so they are cleared here to make a
  // bit-exact comparison possible. 20 bits give the mask 0xFFFFF000, 24 bits 0xFFFFFF00. The mask
  // is applied after reading, so one .s32 file serves both widths.
  const uint32_t mask = ~0u << (32 - bits);
  for (size_t i = 0; i + 3 < s.size(); i += 4) {
    // The bytes are little-endian. The top one is widened to unsigned before the shift by 24,
    // which keeps it out of an int's sign bit.
    uint32_t v = s[i] | s[i + 1] << 8 | s[i + 2] << 16 | uint32_t(s[i + 3]) << 24;
    v &= mask;
    for (int k = 0; k < 4; ++k) s[i + k] = uint8_t(v >> (8 * k));
  }
  return s;
}

// Parallel lists: pts[i], in 27 MHz ticks, belongs to the bytes in data[i].
struct Blocks {
  std::vector<std::vector<uint8_t>> data;
  std::vector<int64_t> pts;
};

// Runs the encoder alone over the PCM and copies its blocks out, so they outlive the units and the
// encoder. The time and info checks sit here and so cover each test that calls it.
Blocks EncodeAll(const std::vector<uint8_t>& pcm, const qvpcm::PcmInfoPtr& format) {
  auto encoder = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_PATH);
  encoder->Connect(aenctest::PlanarSource(pcm, format, 1001));
  encoder->SafeActivate();
  Blocks b;
  while (qvmpeg::VobPcmUnitPtr u = encoder->NextTypedUnit()) {
    // The blocks carry a presentation time and nothing else; the decoding time stays 0.
    EXPECT_EQ(u->GetTimeFlags(), qvmpeg::kTimePTS);
    EXPECT_EQ(u->GetDTS(), 0);
    EXPECT_EQ(u->GetInfo()->GetBitsPerSample(), format->GetBitsPerSample());
    b.data.emplace_back(u->GetBuffer(), u->GetBuffer() + u->GetSize());
    b.pts.push_back(u->GetPTS());
    // Stops an encoder that does not end. The pull after the loop then gets another unit and
    // reports it.
    if (b.data.size() > 100000) break;
  }
  // The end must hold: one more pull after the first null still gives null.
  EXPECT_FALSE(encoder->NextTypedUnit());
  encoder->SafeInactivate();
  return b;
}

// Two passes over the same input: first the encoder feeds the decoder directly and the PCM is
// compared, then the encoder runs alone so that the count, times and sizes of its blocks can be
// checked.
TEST(VobPcmEncoder, LibraryDecoderGivesBackTheInputBitExact) {
  struct Case {
    int channels, bits;
  } cases[] = {{2, 16}, {2, 20}, {2, 24}, {1, 16}, {6, 24}, {8, 20}, {5, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits");
    const int container = c.bits == 16 ? 2 : 4;
    const qvpcm::PcmInfoPtr format = Format(48000, c.channels, c.bits, container);
    // 0.1 s is 4800 sample frames: 60 LPCM frames of 80.
    const std::vector<uint8_t> pcm = Input(c.channels, c.bits, 0.1);
    // Guards the counts below, which assume exactly 4800 frames; for 6 channels in 4 bytes that is
    // 115200 bytes.
    ASSERT_EQ(pcm.size(), 4800u * c.channels * container);

    auto encoder = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_PATH);
    encoder->Connect(aenctest::PlanarSource(pcm, format, 333));
    auto decoder = qvmpeg::VobPcmDecoder::CreateInstance();
    decoder->Connect(encoder);
    // Activation goes from the source end to the sink end, and inactivation below in reverse.
    encoder->SafeActivate();
    decoder->SafeActivate();
    std::vector<uint8_t> out;
    int units = 0;
    while (qvpcm::IlvPcmUnitPtr u = decoder->NextTypedUnit()) {
      out.insert(out.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
      if (++units > 10000) break;
    }
    // Compared as a bool so that a mismatch prints the two sizes rather than the contents of both
    // vectors.
    EXPECT_TRUE(out == pcm) << out.size() << " bytes back of " << pcm.size();
    decoder->SafeInactivate();
    encoder->SafeInactivate();

    const Blocks b = EncodeAll(pcm, format);
    ASSERT_EQ(b.data.size(), 60u);
    for (size_t i = 0; i < b.pts.size(); ++i) {
      // One sample frame lasts 562.5 ticks, so the product is formed before the division: block 1
      // is at 80 * 562500 / 1000 = 45000 and block 59 at 2655000.
      EXPECT_EQ(b.pts[i], int64_t(i) * 80 * 562'500 / 1000) << i;  // 1/600 s in 27 MHz ticks
      // Packed size without container padding: 6 channels of 24 bits give 80 * 6 * 24 / 8 = 1440
      // bytes, 8 channels of 20 bits give 1600.
      EXPECT_EQ(b.data[i].size(), 80u * c.channels * c.bits / 8) << i;
    }
  }
}

TEST(VobPcmEncoder, ShortLastBlockKeepsEverySample) {
  // 1001 frames: twelve whole blocks and 41 frames; 20 and 24 bits go in pairs, so the last
  // frame there gets a silent partner.
  struct Case {
    int bits;
    // 164, 252 and 210 bytes. At 20 bits a sample takes 5/2 bytes, which comes out whole because
    // the frame count was rounded up to 42.
    size_t last_bytes;
  } cases[] = {{16, 41 * 2 * 2}, {24, 42 * 2 * 3}, {20, 42 * 2 * 5 / 2}};
  for (const Case& c : cases) {
    const int container = c.bits == 16 ? 2 : 4;
    std::vector<uint8_t> pcm = Input(2, c.bits, 1.0);
    // Cuts the one-second tone to 1001 frames, since 1001 is no multiple of 80: 12 * 80 = 960
    // leaves 41.
    pcm.resize(1001u * 2 * container);
    const Blocks b = EncodeAll(pcm, Format(48000, 2, c.bits, container));
    ASSERT_EQ(b.data.size(), 13u) << c.bits;
    EXPECT_EQ(b.data.back().size(), c.last_bytes) << c.bits;
  }
}

// A minimal MPEG-2 program stream: one pack and one private-stream-1 packet per block, with
// the LPCM header in front of the samples.
void Put(std::vector<uint8_t>& s, std::initializer_list<int> bytes) {
  // The bytes come in as int so that callers can pass shifted and masked expressions; the cast
  // keeps the low 8 bits.
  for (int b : bytes) s.push_back(static_cast<uint8_t>(b));
}

std::vector<uint8_t> ProgramStream(const Blocks& blocks, int channels, int bits) {
  std::vector<uint8_t> s;
  // The quantization code of the LPCM header: 0 for 16 bits, 1 for 20, 2 for the rest, here 24.
  const int quant = bits == 16 ? 0 : bits == 20 ? 1 : 2;
  for (size_t i = 0; i < blocks.data.size(); ++i) {
    // 27 MHz ticks divided by 300 give 90 kHz ticks, so block 1 at 45000 becomes 150 + 45000 =
    // 45150.
    const uint64_t pts = uint64_t(blocks.pts[i]) / 300 + 45000;  // 90 kHz, half a second in
    // The pack's clock runs 0.1 s ahead of the presentation time. The half-second offset above
    // keeps this unsigned subtraction from wrapping at block 0.
    const uint64_t scr = pts - 9000;
    Put(s, {0x00, 0x00, 0x01, 0xBA});
    // The 33 clock bits are split 3, 15 and 15 with a marker bit after each part, and the
    // extension is 0. Block 0 has scr 36000 and gives 44 00 0C 65 04 01.
    Put(s, {int(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)), int((scr >> 20) & 0xFF),
            int(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)), int((scr >> 5) & 0xFF),
            int(0x04 | ((scr << 3) & 0xF8)), 0x01});
    Put(s, {0x01, 0x89, 0xC3, 0xF8});  // 10.08 Mbit/s, no stuffing
    const std::vector<uint8_t>& d = blocks.data[i];
    // The packet length counts what follows the length field: 3 bytes of flags and header length,
    // 5 of PTS, 7 of private header, then the samples. A stereo 16-bit block gives 15 + 320 = 335.
    // The sum has to fit in 16 bits.
    const size_t length = 3 + 5 + 7 + d.size();
    Put(s, {0x00, 0x00, 0x01, 0xBD, int(length >> 8), int(length & 0xFF), 0x81, 0x80, 0x05});
    // The 33 PTS bits are split 3, 15 and 15 as well, each part closed by a marker in the lowest
    // bit. For 45000 the bytes are 21 00 03 5F 91.
    Put(s, {int(0x21 | ((pts >> 29) & 0x0E)), int((pts >> 22) & 0xFF),
            int(0x01 | ((pts >> 14) & 0xFE)), int((pts >> 7) & 0xFF),
            int(0x01 | ((pts << 1) & 0xFE))});
    // The frame number runs from 0 to 19 and starts over. The format byte has the quantization
    // code in its top two bits and channels minus one at the bottom: 24-bit stereo is 0x81.
    Put(s, {0xA0, 0x01, 0x00, 0x04, int(i % 20), quant << 6 | (channels - 1), 0x80});
    s.insert(s.end(), d.begin(), d.end());
  }
  // The program end code closes the stream.
  Put(s, {0x00, 0x00, 0x01, 0xB9});
  return s;
}

TEST(VobPcmEncoder, FfmpegDecodesTheBlocksBitExact) {
  struct Case {
    int channels, bits;
  } cases[] = {{2, 16}, {2, 20}, {2, 24}, {1, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits");
    const int container = c.bits == 16 ? 2 : 4;
    const std::vector<uint8_t> pcm = Input(c.channels, c.bits, 0.1);
    const Blocks b = EncodeAll(pcm, Format(48000, c.channels, c.bits, container));
    tv3test::TempDir tmp;
    const std::string vob = tmp.File("lpcm.mpg"), raw = tmp.File("lpcm.raw");
    const std::vector<uint8_t> ps = ProgramStream(b, c.channels, c.bits);
    ASSERT_TRUE(tv3test::WriteFile(vob, ps.data(), ps.size()));
    std::string out, err;
    // ffprobe goes first, so a wrong header shows as a wrong stream description and not just as
    // differing samples.
    ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name,sample_rate,channels,bits_per_raw_sample", "-of",
                            "default=nw=1", vob},
                           &out, &err),
              0)
        << err;
    EXPECT_EQ(out, "codec_name=pcm_dvd\nsample_rate=48000\nchannels=" + std::to_string(c.channels) +
                       "\nbits_per_raw_sample=" + std::to_string(c.bits) + "\n");
    // 20- and 24-bit samples are asked for as 32-bit ones, which puts them at the top of 4 bytes
    // with zeros below, the layout Input produces.
    const std::string fmt = c.bits == 16 ? "s16le" : "s32le";
    ASSERT_EQ(
        tv3test::Run({"ffmpeg", "-v", "error", "-i", vob, "-f", fmt, "-c:a", "pcm_" + fmt, raw},
                     &out, &err),
        0)
        << err;
    // ffmpeg can report a decoding error and still exit with 0, so its error output has to be
    // empty too.
    EXPECT_EQ(err, "");
    const std::vector<uint8_t> decoded = tv3test::ReadFile(raw);
    EXPECT_TRUE(decoded == pcm) << decoded.size() << " bytes back of " << pcm.size();
  }
}

}  // namespace
