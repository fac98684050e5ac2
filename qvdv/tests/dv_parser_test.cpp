// The DV parser and the DV codec module on DV streams that ffmpeg made: frame cutting in any
// upstream cutting, stream facts against ffprobe, pictures against ffmpeg's decode, and the
// refusals of short, foreign and missing input.
#include "qvdv/dv_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "qverror/exceptions.h"
#include "tv3test/support.h"

namespace {

// Writes a clip of 0.2 seconds under a file name built from name alone and returns its path, so
// one name must keep standing for the same size, rate and pixel format. At 25 frames a second that
// is 5 frames, enough for the tests below, which take up to three whole frames from a file.
std::string MakeDv(const std::string& name, const std::string& size, const std::string& rate,
                   const std::string& pixfmt) {
  return tv3test::EnsureMedia("dvparser_" + name + ".dv",
                              {"-threads", "1",
                               "-f",       "lavfi",
                               "-i",       "testsrc=size=" + size + ":rate=" + rate,
                               "-f",       "lavfi",
                               "-i",       "sine=sample_rate=48000",
                               "-t",       "0.2",
                               "-c:v",     "dvvideo",
                               "-pix_fmt", pixfmt,
                               "-c:a",     "pcm_s16le",
                               "-ac",      "2",
                               "-f",       "dv"});
}

// Hands out a byte string in pieces of a fixed size.
class ChunkSource : public qvstream::ContinuousBufferSource {
 public:
  // chunk must not be 0: NextUnit would then hand out empty pieces forever without moving on.
  ChunkSource(std::vector<uint8_t> bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Starts again at the first byte, so a source that is activated anew replays the whole string.
  void Activate() override { at_ = 0; }
  void Inactivate() override {}
  // A null unit means the end of the bytes. The last piece is shorter when the size is no multiple
  // of the chunk: 293000 bytes in chunks of 10000 give 29 full pieces and one of 3000.
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (at_ >= bytes_.size()) return;
    const size_t n = std::min(chunk_, bytes_.size() - at_);
    // The piece copies its bytes, so it stays valid for whoever holds it after the source has
    // moved on or gone.
    unit =
        new Piece(std::vector<uint8_t>(bytes_.begin() + long(at_), bytes_.begin() + long(at_ + n)));
    at_ += n;
  }

 private:
  struct Piece : qvstream::ContinuousBufferUnit {
    explicit Piece(std::vector<uint8_t> b) : b_(std::move(b)) {}
    // The interface wants a writable pointer from a const method, hence the cast. The bytes are
    // the piece's own copy, so a write would not reach the source.
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b_.data()); }
    uint32_t GetSize() const override { return uint32_t(b_.size()); }
    std::vector<uint8_t> b_;
  };
  std::vector<uint8_t> bytes_;
  size_t chunk_, at_ = 0;
};

// Ties a source and a parser together for one test. The parser is set up but left inactive,
// because activation is the step at which several tests expect a refusal.
struct Parsing {
  boost::intrusive_ptr<ChunkSource> source;
  qvdv::DvParserPtr parser;
  Parsing(std::vector<uint8_t> bytes, size_t chunk, const std::string& module = TV3_XQEDVH_PATH)
      : source(new ChunkSource(std::move(bytes), chunk)),
        parser(qvdv::DvParser::CreateInstance(module)) {
    parser->SetSource(source);
    // The source has to be running before the parser is activated, since the parser already judges
    // the first frame then and needs bytes for it.
    source->SafeActivate();
  }
  // Stops the parser before the source it reads from. This also runs when an ASSERT leaves the
  // test early or when the parser's activation has thrown.
  ~Parsing() {
    parser->SafeInactivate();
    source->SafeInactivate();
  }
};

// One encoding to make and the facts the parser must report for it. The first four members go to
// MakeDv, the others are compared with the parser's answers.
struct StreamCase {
  const char* name;
  const char* size;
  const char* rate;
  const char* pixfmt;
  int32_t dvClass;
  bool system525;
  // Bytes of one whole frame. A DIF sequence is 150 blocks of 80 bytes, or 12000 bytes, so 12
  // sequences make 144000 and 10 make 120000.
  int32_t frameSize;
  int32_t fieldStructure;
  int32_t channels;  // as the parser counts them: the first DIF channel's pairs
};

class DvStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Facts of the first frame against ffprobe; every frame handed out byte for byte as the file
// holds it, whatever the upstream cutting.
TEST_P(DvStreamTest, DescribesAndCutsTheStream) {
  const StreamCase& c = GetParam();
  const std::string path = MakeDv(c.name, c.size, c.rate, c.pixfmt);
  const std::vector<uint8_t> file = tv3test::ReadFile(path);
  std::string probe;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=width,height,r_frame_rate,sample_rate,channels", "-of", "default=nw=1", path},
      &probe);
  // 7001 divides none of the frame sizes, so pieces end in the middle of frames. 65536 is still
  // less than a frame, and the whole file in one piece makes the parser cut several frames out of
  // a single unit.
  for (size_t chunk : {size_t(7001), size_t(65536), file.size()}) {
    SCOPED_TRACE(chunk);
    Parsing run(file, chunk);
    run.parser->SafeActivate();
    // The facts are there right after activation, before any unit has been pulled.
    qvdv::DvUnitInfoPtr info = run.parser->GetInfo();
    ASSERT_TRUE(info);
    qvdv::DvVmuInfoPtr v = info->GetVmuInfo();
    EXPECT_EQ(info->GetFrameSize(), c.frameSize);
    EXPECT_EQ(v->GetDvClass(), c.dvClass);
    EXPECT_EQ(v->IsSystem525(), c.system525);
    EXPECT_EQ(v->GetFieldStructure(), c.fieldStructure);
    // The newline in the searched text closes the number, so that a width of 72 would not pass as
    // the beginning of 720.
    EXPECT_NE(probe.find("width=" + std::to_string(v->GetWidth()) + "\n"), std::string::npos)
        << probe;
    EXPECT_NE(probe.find("height=" + std::to_string(v->GetHeight()) + "\n"), std::string::npos);
    // The rate is compared as text, so numerator and denominator must come in the form ffprobe
    // prints, such as 30000/1001, and not merely have the same quotient.
    EXPECT_NE(probe.find("r_frame_rate=" + std::to_string(v->GetRateNumerator()) + "/" +
                         std::to_string(v->GetRateDenominator())),
              std::string::npos)
        << probe;
    ASSERT_TRUE(info->HasAudio());
    EXPECT_NE(probe.find("sample_rate=" + std::to_string(info->GetAmuInfo()->GetSampleRate())),
              std::string::npos);
    // The expected count comes from the case and not from ffprobe: hd1080 must report 4 channels
    // although its sound is encoded from two.
    EXPECT_EQ(info->GetAmuInfo()->GetChannels(), c.channels);
    EXPECT_EQ(info->GetAmuInfo()->GetBitsPerSample(), 16);
    size_t frames = 0;
    while (qvdv::DvUnitPtr u = run.parser->NextTypedUnit()) {
      ASSERT_EQ(u->GetSize(), uint32_t(c.frameSize));
      // Stops the test before the comparison below could read past the end of the file, should the
      // parser hand out one frame too many.
      ASSERT_LE((frames + 1) * size_t(c.frameSize), file.size());
      EXPECT_EQ(std::memcmp(u->GetBuffer(), file.data() + frames * size_t(c.frameSize),
                            size_t(c.frameSize)),
                0)
          << frames;
      // Every unit must carry the very object GetInfo returned, not an equal copy, as the pointers
      // are compared.
      EXPECT_EQ(u->GetInfo(), info);
      ++frames;
    }
    // The division rounds down, so only whole frames are expected. One more pull after the end
    // must still give null.
    EXPECT_EQ(frames, file.size() / size_t(c.frameSize));
    EXPECT_FALSE(run.parser->NextTypedUnit());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DvStreamTest,
    ::testing::Values(StreamCase{"pal", "720x576", "25", "yuv420p", 0, false, 144000, 1, 2},
                      StreamCase{"ntsc", "720x480", "30000/1001", "yuv411p", 0, true, 120000, 1, 2},
                      StreamCase{"dv50", "720x576", "25", "yuv422p", 1, false, 288000, 1, 2},
                      StreamCase{"hd1080", "1440x1080", "25", "yuv422p", 2, false, 576000, 2, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DvParserTest, APartialLastFrameIsNeverHandedOut) {
  std::vector<uint8_t> file = tv3test::ReadFile(MakeDv("pal", "720x576", "25", "yuv420p"));
  // Two whole frames and 5000 bytes of a third, 293000 bytes in all. The clip is longer than that,
  // so resize cuts it and adds no zeros.
  file.resize(144000 * 2 + 5000);
  Parsing run(file, 10000);
  run.parser->SafeActivate();
  int frames = 0;
  while (run.parser->NextTypedUnit()) ++frames;
  EXPECT_EQ(frames, 2);
}

// A first frame cut short, bytes that are no DV, an empty stream and a missing module are
// refused at activation with the parser's own errors.
TEST(DvParserTest, RefusesWhatItCannotDescribe) {
  std::vector<uint8_t> file = tv3test::ReadFile(MakeDv("pal", "720x576", "25", "yuv420p"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // 100000 bytes are less than the 144000 of a PAL frame. The foreign bytes number 200000, more
  // than such a frame, so their refusal cannot be put down to a lack of length.
  for (const Case& c : {Case{"short", std::vector<uint8_t>(file.begin(), file.begin() + 100000)},
                        Case{"foreign", std::vector<uint8_t>(200000, 0x47)}}) {
    SCOPED_TRACE(c.name);
    Parsing run(c.bytes, 4096);
    EXPECT_THROW(run.parser->SafeActivate(), qverror::InvalidStreamException);
    // A refused activation must leave no half-filled facts behind.
    EXPECT_FALSE(run.parser->GetInfo());
  }
  {
    Parsing run({}, 4096);
    try {
      run.parser->SafeActivate();
      FAIL() << "an empty stream was accepted";
    } catch (const std::runtime_error& e) {
      // The catch takes any runtime_error, so the exact text is what tells this refusal from other
      // errors.
      EXPECT_STREQ(e.what(), "Activate failed.");
    }
  }
  {
    // The stream is a good one here, which leaves the module path as the only reason to fail.
    // Creating the parser lies outside the try block, so the error has to come from activation and
    // not from CreateInstance.
    Parsing run(file, 4096, tv3test::MediaDir() + "/no_such_dir/xqedvh.dll");
    try {
      run.parser->SafeActivate();
      FAIL() << "a missing module was accepted";
    } catch (const qverror::ModuleNotAvailableException& e) {
      // The exception names the module by its file name alone, without the directories of the
      // path.
      EXPECT_EQ(e.GetModuleName(), "xqedvh.dll");
      EXPECT_NE(std::string(e.what()).find("could not load dv DLL"), std::string::npos);
    }
  }
}

// The module's decode writes exactly the picture ffmpeg decodes, and refuses frames shorter
// than their format and destinations of another size instead of reading or writing past them.
TEST(XqedvhModuleTest, DecodesWithinTheBytesAndBufferGiven) {
  const std::string path = MakeDv("pal", "720x576", "25", "yuv420p");
  const std::vector<uint8_t> file = tv3test::ReadFile(path);
  std::string error;
  auto module = qvdv::XqedvhModule::Load(TV3_XQEDVH_PATH, &error);
  ASSERT_TRUE(module) << error;
  ASSERT_TRUE(module->dv_decode && module->mtdv_init_decode && module->mtdv_decode &&
              module->mtdv_deinit_decode);
  // The encode entry is expected to be empty, so callers must test it before use.
  EXPECT_FALSE(module->dv_encode);
  tv3test::TempDir dir;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "yuyv422", dir.File("f.yuv")}),
            0);
  const std::vector<uint8_t> theirs = tv3test::ReadFile(dir.File("f.yuv"));
  // Packed 4:2:2 takes 2 bytes a pixel: a row is 1440 bytes and the picture 1440 * 576 = 829440.
  const uintptr_t row = 720 * 2, size = row * 576;
  ASSERT_EQ(theirs.size(), size);
  // The 16 bytes behind the picture are a guard. They start as 0xEE and must still be so after all
  // the decodes below.
  std::vector<uint8_t> out(size + 16, 0xEE);
  // Varies only the two sizes the module is told. The real buffers stay large enough, and
  // addresses travel as plain integers.
  auto decode = [&](uintptr_t frameBytes, uintptr_t destinationSize) {
    return module->dv_decode(0, reinterpret_cast<uintptr_t>(file.data()),
                             reinterpret_cast<uintptr_t>(out.data()), row, 2, qvdv::kXqedvhYuv422,
                             frameBytes, destinationSize);
  };
  // One byte short of a frame is enough for a refusal.
  EXPECT_EQ(decode(144000 - 1, size), qvdv::kXqedvhShortFrame);
  // The destination size must fit the picture exactly: one row less and one row more are both
  // refused.
  EXPECT_EQ(decode(144000, size - row), qvdv::kXqedvhBadDestination);
  EXPECT_EQ(decode(144000, size + row), qvdv::kXqedvhBadDestination);
  // The format and the bytes per pixel must agree; 4 bytes a pixel do not go with the 4:2:2
  // output.
  EXPECT_EQ(module->dv_decode(0, reinterpret_cast<uintptr_t>(file.data()),
                              reinterpret_cast<uintptr_t>(out.data()), row, 4, qvdv::kXqedvhYuv422,
                              144000, size),
            qvdv::kXqedvhBadFormat);
  ASSERT_EQ(decode(144000, size), qvdv::kXqedvhOk);
  EXPECT_EQ(std::memcmp(out.data(), theirs.data(), size), 0);
  for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the end";

  // The multi-threaded interface decodes the same picture.
  std::vector<uint8_t> again(size, 0);
  uintptr_t context = module->mtdv_init_decode(2);
  ASSERT_NE(context, 0u);
  // The handle is the address of the context itself, through which the arguments are passed.
  auto* c = reinterpret_cast<qvdv::XqedvhContext*>(context);
  // The same eight values in the same order as the arguments of dv_decode. They must be in place
  // before mtdv_decode, which receives nothing but the handle.
  const uintptr_t words[8] = {0,
                              reinterpret_cast<uintptr_t>(file.data()),
                              reinterpret_cast<uintptr_t>(again.data()),
                              row,
                              2,
                              qvdv::kXqedvhYuv422,
                              144000,
                              size};
  std::memcpy(c->words, words, sizeof(words));
  EXPECT_EQ(module->mtdv_decode(context), qvdv::kXqedvhOk);
  module->mtdv_deinit_decode(context);
  EXPECT_EQ(again, std::vector<uint8_t>(theirs.begin(), theirs.end()));
}

// The single-frame decode reuses its decoders across calls: frames of every size and kind,
// interleaved, in both output formats, from several threads at once and after a corrupt frame,
// come out exactly as a decoder opened for that one frame writes them.
TEST(XqedvhModuleTest, ManyFramesDecodeAsWithAFreshDecoderEach) {
  std::string error;
  auto module = qvdv::XqedvhModule::Load(TV3_XQEDVH_PATH, &error);
  ASSERT_TRUE(module) << error;
  struct Frame {
    std::vector<uint8_t> bytes;
    uintptr_t width, height;
  };
  struct Source {
    const char *name, *size, *rate, *pixfmt;
    size_t frame_size;
    uintptr_t width, height;
  };
  const Source sources[] = {{"pal", "720x576", "25", "yuv420p", 144000, 720, 576},
                            {"ntsc", "720x480", "30000/1001", "yuv411p", 120000, 720, 480},
                            {"dv50", "720x576", "25", "yuv422p", 288000, 720, 576},
                            {"hd1080", "1440x1080", "25", "yuv422p", 576000, 1440, 1080}};
  // Walks the sources inside the frame number, so neighbours in this list of 12 differ in size or
  // kind: pal, ntsc, dv50, hd1080, then pal again.
  std::vector<Frame> frames;
  for (int f = 0; f < 3; ++f)
    for (const Source& s : sources) {
      const std::vector<uint8_t> file = tv3test::ReadFile(MakeDv(s.name, s.size, s.rate, s.pixfmt));
      ASSERT_GE(file.size(), (size_t(f) + 1) * s.frame_size) << s.name;
      frames.push_back({std::vector<uint8_t>(file.begin() + long(f * s.frame_size),
                                             file.begin() + long((f + 1) * s.frame_size)),
                        s.width, s.height});
    }
  struct Output {
    uintptr_t format, bpp;
  };
  const Output outputs[] = {{qvdv::kXqedvhYuv422, 2}, {qvdv::kXqedvhBgra, 4}};
  // Clears the output before each call, so that a picture left from an earlier call cannot pass
  // for this one.
  auto single = [&](const Frame& f, const Output& o, std::vector<uint8_t>& out) {
    out.assign(f.width * o.bpp * f.height, 0);
    return module->dv_decode(0, reinterpret_cast<uintptr_t>(f.bytes.data()),
                             reinterpret_cast<uintptr_t>(out.data()), f.width * o.bpp, o.bpp,
                             o.format, f.bytes.size(), out.size());
  };
  // The reference: a context of its own for every frame.
  std::vector<std::vector<uint8_t>> reference;
  // Results are stored frame by frame with both outputs side by side, so entry i belongs to frame
  // i / 2 and output i % 2. The pass below relies on this order.
  for (const Frame& f : frames)
    for (const Output& o : outputs) {
      std::vector<uint8_t> out(f.width * o.bpp * f.height, 0);
      const uintptr_t context = module->mtdv_init_decode(1);
      ASSERT_NE(context, 0u);
      auto* c = reinterpret_cast<qvdv::XqedvhContext*>(context);
      const uintptr_t words[8] = {0,
                                  reinterpret_cast<uintptr_t>(f.bytes.data()),
                                  reinterpret_cast<uintptr_t>(out.data()),
                                  f.width * o.bpp,
                                  o.bpp,
                                  o.format,
                                  f.bytes.size(),
                                  out.size()};
      std::memcpy(c->words, words, sizeof(words));
      EXPECT_EQ(module->mtdv_decode(context), qvdv::kXqedvhOk);
      module->mtdv_deinit_decode(context);
      reference.push_back(std::move(out));
    }
  // A frame whose headers stand but some of whose picture blocks are noise.
  Frame corrupt = frames[0];
  // Blocks 7 to 11 are the first picture blocks of the frame. The 3 identification bytes of each
  // are kept: block 7 starts at byte 560 and is overwritten from 563 to 639.
  for (size_t block = 7; block < 12; ++block)
    for (size_t i = 80 * block + 3; i < 80 * (block + 1); ++i)
      corrupt.bytes[i] = uint8_t(i * 131 + 7);
  // Each pass walks the frames forwards then backwards, switching size, kind and output format
  // on every call, with the corrupt frame between the two walks.
  auto pass = [&](int& mismatches) {
    std::vector<uint8_t> out;
    auto check = [&](size_t i) {
      // For example, i = 5 is frame 2, the first dv50 frame, in output 1, BGRA.
      const size_t frame = i / 2;
      if (single(frames[frame], outputs[i % 2], out) != qvdv::kXqedvhOk || out != reference[i])
        ++mismatches;
    };
    for (size_t i = 0; i < reference.size(); ++i) check(i);
    single(corrupt, outputs[0], out);  // whatever it makes of it, the next frames are unharmed
    // The index is unsigned, so it is tested before it is lowered; the walk runs from the last
    // entry down to 0 and stops there.
    for (size_t i = reference.size(); i-- > 0;) check(i);
  };
  // A pass on one thread comes first, so a fault in the reuse itself shows apart from one that
  // needs several threads.
  int alone = 0;
  pass(alone);
  EXPECT_EQ(alone, 0);
  int together[3] = {};
  std::vector<std::thread> threads;
  // Each thread gets a counter of its own, so none needs a lock. The counters are read only after
  // every thread has been joined.
  for (int& m : together) threads.emplace_back([&pass, &m] { pass(m); });
  for (std::thread& t : threads) t.join();
  for (int m : together) EXPECT_EQ(m, 0);
}

}  // namespace
