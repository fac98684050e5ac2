// Remote encoding: the packets byte by byte, the retry dam, and grid encodes over loopback
// with real remote encoder processes beside a worker process: the stream is byte for byte the
// in-process one, a remote that drops its segment has it run elsewhere with the stream
// unchanged, and a segment that fails on every run ends the encode after ten retries.
#include "qvgridenc/remote.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../gridagent/tests/agent_spawn.h"
#include "../../qvnet2/tests/memory_stream.h"
#include "grid_test_util.h"
#include "platform/registry.h"
#include "qvgridenc/grid_settings.h"
#include "qvgridenc/net_error.h"
#include "qvgridenc/outproc.h"
#include "qvgridenc/remote_listener.h"
#include "qvmpeg/mpeg_video.h"
#include "qvnet2/framing.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/video_doubles.h"

// Checks remote encoding in layers. Packets are serialized into memory streams and compared with
// bytes built by hand; the dam and the proxy are driven with fake sources and a connection that
// records what it is sent; whole encodes then run with this process as the pool and spawned
// programs or a fake peer as its encoders. The stream comparisons take a local encode of the same
// source as their reference, so both sides need equal parameters and segment lengths. Grid tests
// prepare the grid first to learn its port, let the encoders join, and only then activate.
extern char** environ;

using namespace qvgridenc::detail;
using qvnet2::test::MemoryStream;

namespace {

// One number as it travels: the value in the first four bytes, high byte first, then zeros up to
// 128 bytes. 720 gives 00 00 02 D0 and 124 zeros.
std::vector<uint8_t> Block(uint32_t value) {
  std::vector<uint8_t> b(128, 0);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (24 - 8 * i));
  return b;
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Has a size and a rate but no frame mode, which is the case that travels as -1.
class Info : public qvvideo::HasFrameSize, public qvvideo::HasFrameRate {
 public:
  qvvideo::FrameSize GetFrameSize() const override { return {720, 486}; }
  qvvideo::Rational GetFrameRate() const override { return {30000, 1001}; }
};

TEST(RemotePackets, VideoInformationCarriesSizeRateAndModeOrMinusOne) {
  struct Case {
    qvvideo::VideoInfoPtr info;
    int32_t mode;
  } cases[] = {{new Info, -1}, {new gridtest::SourceInfo({720, 486}, {30000, 1001}, 2), 2}};
  for (const Case& c : cases) {
    MemoryStream out;
    qvnet2::ErrorChecker l;
    VideoInfoPacket(c.info).Serialize(out, 1000, l);
    ASSERT_FALSE(l.HasError());
    std::vector<uint8_t> expected;
    // Five blocks, 640 bytes in all. The cast turns a mode of -1 into 0xFFFFFFFF, so its block
    // starts with four FF bytes.
    for (uint32_t v : {720u, 486u, 30000u, 1001u, uint32_t(c.mode)}) Append(expected, Block(v));
    EXPECT_EQ(out.Bytes(), expected) << c.mode;
    MemoryStream in(out.Bytes());
    const SourceVideoInfoRecord r = VideoInfoPacket::Deserialize(in, 1000, l);
    EXPECT_EQ(r.width, 720);
    EXPECT_EQ(r.height, 486);
    EXPECT_EQ(r.frame_rate_den, 1001);
    EXPECT_EQ(r.has_frame_mode, c.mode >= 0);
  }
  try {
    // A null info offers neither property and has to end in the same exception.
    VideoInfoPacket packet{qvvideo::VideoInfoPtr()};
    ADD_FAILURE() << "an info without size and rate was taken";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "[VideoInfoPacket::VideoInfoPacket] source info doesn't have required "
                 "properties.");
  }
}

TEST(RemotePackets, MpegParametersComeBackAsTheRecordTheWorkerUses) {
  boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
  p->frame_mode = 2;
  p->mode_flags = 0x18;
  const qvmpeg::MpegVideoEncoderParamPtr segment = MakeSegmentVideoParam(p, 27000000LL * 3);
  MemoryStream stream;
  qvnet2::ErrorChecker l;
  const MveParam packet(*segment);
  packet.Serialize(stream, 1000, l);
  // The packet object and the free function are two ways to the same bytes and must not drift
  // apart.
  EXPECT_EQ(stream.Bytes(), SerializeMveParam(*segment));
  MemoryStream in(stream.Bytes());
  const boost::intrusive_ptr<MveParam> read = MveParam::Deserialize(in, 1000, l);
  ASSERT_FALSE(l.HasError());
  ASSERT_TRUE(read);
  const MpegParamRecord got = read->GetRecord();
  const MpegParamRecord want = MakeMpegParamRecord(*segment);
  // memcmp also compares any padding inside the record, so both ways of filling one have to leave
  // the same bytes there.
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
  EXPECT_EQ(read->GetStartTime(), 27000000LL * 3);
  EXPECT_EQ(read->GetFrameMode(), 2);
  EXPECT_EQ(read->GetModeFlags(), 0x18);
  EXPECT_EQ(read->GetFrameSize().width, 720);
  // Parameters without a user-data part travel with three zero sizes.
  EXPECT_EQ(read->GetFirstUserDataSize(), 0);
  EXPECT_EQ(read->GetThirdUserDataSize(), 0);

  // A packet holding 60000/2002 before pull-down answers 30000/1001.
  MpegParamRecord doubled = want;
  // Both terms are twice the expected ones: 60000 / 2 is 30000 and 2002 / 2 is 1001.
  doubled.source_rate_num = 60000, doubled.source_rate_den = 2002;
  const MveParam rate(doubled);
  EXPECT_EQ(rate.GetEncodeFrameRate(), qvvideo::Rational(30000, 1001));
  EXPECT_EQ(rate.GetEncodeFrameRate().numerator(), 30000);
  // ... and travels in lowest terms.
  MemoryStream out;
  rate.Serialize(out, 1000, l);
  const std::vector<uint8_t> b = out.Bytes();
  auto row = [&](int r) {  // the 32-bit value of packet row r (row 1 the start string)
    // The start string takes two blocks, its length and its text, so row 2 begins at byte 256. Row
    // 21 is then at 256 + 19 * 128 = 2688.
    const uint8_t* x = &b[256 + size_t(r - 2) * 128];
    return int32_t(uint32_t(x[0]) << 24 | uint32_t(x[1]) << 16 | uint32_t(x[2]) << 8 | x[3]);
  };
  EXPECT_EQ(row(21), 30000);
  EXPECT_EQ(row(22), 1001);

  // Out of step: the end marker where the start belongs.
  std::vector<uint8_t> wrong = Block(128);
  std::vector<uint8_t> text(128, 0);
  std::memcpy(text.data(), "MveParamEnd", 11);
  Append(wrong, text);
  MemoryStream bad(wrong);
  EXPECT_THROW(DeserializeMveParamPacket(bad, 1000, l), qvgridenc::NetworkException);
}

TEST(RemotePackets, ResultUnitsByLength) {
  struct Case {
    const char* what;
    uint32_t length;
    uint32_t sent;  // payload bytes that follow
    bool unit;
    bool mapped;
    int32_t code;
  } cases[] = {
      {"end of results", 0, 0, false, false, 0},
      {"4 KiB on the heap", 4096, 4096, true, false, 0},
      {"2 MiB mapped", 2u << 20, 2u << 20, true, true, 0},
      {"4 GiB refused before allocating", 0xFFFFFFFFu, 0, false, false, qvnet2::kErrorLimit},
      {"cut short", 100, 10, true, false, qvnet2::kErrorInterrupted},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Block(c.length);
    // The pattern lets the last byte be checked below: for 4096 bytes it is 4095 * 7 modulo 256,
    // which is 249.
    for (uint32_t i = 0; i < c.sent; ++i) bytes.push_back(uint8_t(i * 7));
    bytes.push_back(0xEE);  // must stay unread
    MemoryStream in(bytes);
    qvnet2::ErrorChecker l;
    CBUnitPtr unit = DeserializeResultUnit(in, 1000, l);
    // A payload that is cut short still yields a unit, so a caller has to look at the listener and
    // not just at the pointer.
    EXPECT_EQ(bool(unit), c.unit) << c.what;
    EXPECT_EQ(l.GetLastErrorCode(), c.code) << c.what;
    if (c.code == qvnet2::kErrorLimit) {
      EXPECT_NE(l.GetMessage().find("over the limit"), std::string::npos) << l.GetMessage();
    }
    // Leaves out the unit that was cut short, whose last bytes never arrived.
    if (unit && !c.code) {
      EXPECT_EQ(unit->GetSize(), c.length);
      EXPECT_EQ(unit->IsMapped(), c.mapped) << c.what;
      EXPECT_EQ(unit->GetBuffer()[c.length - 1], uint8_t((c.length - 1) * 7));
    }
    // Reading the marker next proves that exactly the announced bytes were consumed. With length 0
    // it follows the length block directly.
    uint8_t next = 0;
    if (!c.code) {
      EXPECT_EQ(in.Read(&next, 1, 0, l), 1) << c.what;
      EXPECT_EQ(next, 0xEE) << c.what;
    }
  }
}

// A segment as a controller sends it, with the content of the caller's choice.
std::vector<uint8_t> SegmentHead(int32_t type) {
  boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
  MemoryStream s;
  qvnet2::ErrorChecker l;
  // The order is that of the wire: parameter type name, parameters, video information, extra data,
  // and the source type last. Whatever a test appends after this is read as the segment's content.
  qvnet2::SerializeString(s, "MveParam", 1000, l);
  SerializeMveParamPacket(s, *p, 1000, l);
  VideoInfoPacket(new gridtest::SourceInfo({720, 480}, {30000, 1001}, 0)).Serialize(s, 1000, l);
  ExtraEncodeData().Serialize(s, 1000, l);
  qvnet2::SerializeInt(s, type, 1000, l);
  return s.Bytes();
}

// A connection that replies with fixed bytes and records what is written to it.
class Recorder : public qvnet2::Connection {
 public:
  explicit Recorder(std::vector<uint8_t> reply = {}) : in_(std::move(reply)) {}
  int32_t Read(void* b, uint32_t n, int32_t t, qvnet2::ErrorListener& l) override {
    return in_.Read(b, n, t, l);
  }
  // Takes everything at once and reports the full count, so partial writes do not occur in these
  // tests.
  int32_t Write(const void* b, uint32_t n, int32_t, qvnet2::ErrorListener&) override {
    const auto* p = static_cast<const uint8_t*>(b);
    written.insert(written.end(), p, p + n);
    return int32_t(n);
  }
  void ShutdownReceive() override {}
  void ShutdownSend() override {}
  void ScatterRead(const std::vector<qvnet2::ScatterBuffer>&, int32_t,
                   qvnet2::ErrorListener&) override {}
  // Counted apart from Write, so a test can tell that the frames went out in one gathered call.
  void GatherWrite(const std::vector<qvstream::ContinuousBufferUnitPtr>& units, int32_t,
                   qvnet2::ErrorListener&) override {
    ++gather_writes;
    for (const auto& u : units)
      written.insert(written.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  }
  void Close() override {}
  std::string GetPeerAddress() override { return "127.0.0.1"; }
  std::vector<uint8_t> written;
  int gather_writes = 0;

 private:
  MemoryStream in_;
};

TEST(RemotePackets, TheEncoderRefusesCountsAndSizesOverItsCaps) {
  struct Case {
    const char* what;
    int32_t type;
    // The numbers sent after the head, one block each. For MPEG these are the buffer count and
    // then a buffer's size, so the second case passes the count of 1 and fails on the size. For
    // uncompressed video it is a line count: the head announces 480 lines a frame, and 481 is one
    // frame and a line over.
    std::vector<uint32_t> blocks;
    int32_t code;
  } cases[] = {
      {"buffer count", kRemoteMpeg, {kMaxSourceBuffers + 1}, qvnet2::kErrorLimit},
      {"4 GiB buffer", kRemoteMpeg, {1, 0xFFFFFFFFu}, qvnet2::kErrorLimit},
      {"lines of no whole frame", kRemoteUncompressed, {481}, qvnet2::kErrorOther},
      {"DV", kRemoteDv, {0}, qvnet2::kErrorOther},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = SegmentHead(c.type);
    for (uint32_t b : c.blocks) Append(bytes, Block(b));
    Recorder connection(bytes);
    RemoteSegment segment;
    qvnet2::ErrorChecker l;
    try {
      ReadRemoteSegment(connection, segment, l);
      ADD_FAILURE() << c.what << " was taken";
    } catch (const qvgridenc::NetworkException& e) {
      EXPECT_EQ(e.GetErrorCode(), c.code) << c.what << ": " << e.what();
    }
  }
}

// Three units of a segment the test made.
class Units : public SegmentSource {
 public:
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { ++activations; }
  void Inactivate() override {}
  bool IsEmpty() const override { return false; }
  int32_t GetFramesToSkip() const override { return 2; }
  // A null unit marks the end. The position is not set back by Activate, so a dam that read the
  // source a second time would get nothing, and the replay test would notice.
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (next < 3) unit = units[next++];
  }
  qvstream::MediaUnitPtr units[3] = {new SECUnit, new SECUnit, new SECUnit};
  int next = 0, activations = 0;
};

TEST(RetrySourceDam, EveryRunReplaysTheSameUnitsWithoutReadingAgain) {
  boost::intrusive_ptr<Units> units(new Units);
  SegmentGraph segment{qvstream::GraphManager::CreateNamedInstance("untitled", ""), units};
  // The source is registered with the graph that travels beside it in the segment, as the fixture
  // for the proxy does too.
  segment.graph->Register(units);
  RetrySourceDamPtr dam = RetrySourceDam::CreateInstance(segment);
  for (int run = 0; run < 3; ++run) {
    dam->SafeActivate();
    EXPECT_EQ(dam->GetFramesToSkip(), 2);
    // The last unit is an end code, not a frame.
    EXPECT_EQ(dam->GetUnitCount(), 2) << run;
    for (const auto& u : units->units) EXPECT_EQ(dam->GetNextUnit(), u) << run;
    // Asked twice because the end has to last: a further call must not start the units over.
    EXPECT_FALSE(dam->GetNextUnit());
    EXPECT_FALSE(dam->GetNextUnit());
    dam->SafeInactivate();
    // The count drops to zero between runs although the units are kept, as the next run shows.
    EXPECT_EQ(dam->GetUnitCount(), 0);
  }
  // One activation for three runs: the later ones were served from what the dam kept.
  EXPECT_EQ(units->activations, 1);
  // Another kind of dam reads the kept units as its segment.
  SegmentGraph replay = dam->Replay();
  auto simple = SimpleSourceDam::CreateInstance(replay);
  simple->SafeActivate();
  EXPECT_EQ(simple->GetUnitCount(), 2);
  for (const auto& u : units->units) EXPECT_EQ(simple->GetNextUnit(), u);
  EXPECT_FALSE(simple->GetNextUnit());
}

// Ten 720 x 486 frames whose lines are padded to 1536 bytes; byte (line, x) = line + x.
class PaddedFrames : public SegmentSource {
 public:
  explicit PaddedFrames(qvvideo::VideoInfoPtr info) : info_(std::move(info)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  bool IsEmpty() const override { return false; }
  int32_t GetFramesToSkip() const override { return 0; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    // Ten frames, then the null unit that ends the segment.
    if (next_ == 10) return;
    // A line holds 720 * 2 = 1440 bytes of picture and 96 of padding. The padding is 0xAA, so it
    // would disturb the pattern if it were sent along.
    std::vector<uint8_t> bytes(size_t(1536) * 486, 0xAA);
    for (int y = 0; y < 486; ++y)
      for (int x = 0; x < 1440; ++x) bytes[size_t(y) * 1536 + x] = uint8_t(y + x + next_);
    // The row length of 1536 goes with the picture, since the info alone tells nothing of the
    // padding.
    unit = new tv3test::BytesPicture(std::move(bytes), 486, 1536, info_);
    ++next_;
  }

 private:
  qvvideo::VideoInfoPtr info_;
  int next_ = 0;
};

// Reports whatever type it is given and always hands out the MPEG parameters, so a test can claim
// a type that the sender does not know.
class FixedParam : public qvgridenc::GridParam {
 public:
  FixedParam(int32_t type, qvmpeg::MpegVideoEncoderParamPtr p) : type_(type), p_(std::move(p)) {}
  int32_t GetType() const override { return type_; }
  qvmpeg::MpegVideoEncoderParamPtr GetMpegParam() const override { return p_; }
  qvh264::H264EncoderParamPtr GetH264Param() const override { return {}; }
  qvmpeg::D10VideoEncoderParamPtr GetD10Param() const override { return {}; }
  qvflash::FLVEncoderParam2Ptr GetFlvParam() const override { return {}; }

 private:
  int32_t type_;
  qvmpeg::MpegVideoEncoderParamPtr p_;
};

// A proxy encoder wired to an active dam with ten padded frames and to a recording connection. The
// proxy is connected but not activated, so a test can still choose which call comes first.
struct ProxyFixture {
  explicit ProxyFixture(int32_t type, std::vector<uint8_t> reply = {})
      : raw(new gridtest::RawSource(&nothing, {720, 486}, {30000, 1001})),
        connection(new Recorder(std::move(reply))) {
    info = SourceVideoInfo::CreateInstance(raw);
    boost::intrusive_ptr<PaddedFrames> frames(new PaddedFrames(info));
    SegmentGraph segment{qvstream::GraphManager::CreateNamedInstance("untitled", ""), frames};
    segment.graph->Register(frames);
    dam = RetrySourceDam::CreateInstance(segment);
    dam->SafeActivate();
    boost::intrusive_ptr<venctest::Param> p(new venctest::Param);
    // The same parameters are passed twice, inside the grid parameters and as the proxy's own.
    proxy = new ProxyEncoder(new FixedParam(type, p), info, ExtraEncodeDataPtr(new ExtraEncodeData),
                             connection, p);
    proxy->Connect(dam);
  }
  // Has to stay above raw: members are built in this order, and raw is given the address of this
  // vector.
  std::vector<uint8_t> nothing;
  qvvideo::VideoSourcePtr raw;
  std::shared_ptr<Recorder> connection;
  SourceVideoInfoPtr info;
  RetrySourceDamPtr dam;
  boost::intrusive_ptr<ProxyEncoder> proxy;
};

TEST(ProxyEncoder, AnUncompressedSegmentGoesLineByLineWithoutThePadding) {
  ProxyFixture f(qvgridenc::GridParam::kMpeg);
  f.proxy->SafeActivate();
  const std::vector<uint8_t>& w = f.connection->written;
  // Ten frames of 486 lines make 4860 lines, and at 1440 bytes each that is 6998400 bytes without
  // padding.
  const size_t payload = size_t(4860) * 1440;
  ASSERT_GT(w.size(), payload + 256);
  EXPECT_EQ(f.connection->gather_writes, 1);
  // The lines come last, so counting back from the end finds where they start whatever the length
  // of the head. The source type and the line count are the two blocks just before.
  const size_t content = w.size() - payload;
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + content - 256, w.begin() + content - 128),
            Block(kRemoteUncompressed));
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + content - 128, w.begin() + content), Block(4860));
  // Collected in one flag that also stops the loops, so a mismatch gives one message and not
  // millions. Every 97th byte is looked at, 15 in each line, and lines are 1440 bytes apart here,
  // not 1536.
  bool same = true;
  for (int frame = 0; frame < 10 && same; ++frame)
    for (int y = 0; y < 486 && same; ++y)
      for (int x = 0; x < 1440 && same; x += 97)
        same = w[content + (size_t(frame) * 486 + y) * 1440 + x] == uint8_t(y + x + frame);
  EXPECT_TRUE(same) << "the lines are not sent as they are in the frames";
  // The parameter type name and the skip count lead the segment.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data()) + 128), "MveParam");
}

TEST(ProxyEncoder, ResultsAreReadUntilTheEmptyUnitAndAWrongFirstReplyFails) {
  std::vector<uint8_t> reply = Block(128);
  std::vector<uint8_t> text(128, 0);
  std::memcpy(text.data(), "return_result", 13);
  Append(reply, text);
  // A result is a length block and then its bare bytes with no filling, so the block with the
  // closing zero starts right after the third byte.
  Append(reply, Block(3));
  Append(reply, {1, 2, 3});
  Append(reply, Block(0));
  ProxyFixture f(qvgridenc::GridParam::kMpeg, reply);
  f.proxy->SafeActivate();
  qvstream::ContinuousBufferUnitPtr unit = f.proxy->NextTypedUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(std::vector<uint8_t>(unit->GetBuffer(), unit->GetBuffer() + 3),
            (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(f.proxy->NextTypedUnit());

  // The wrong text has 12 characters, so copying 13 bytes brings its terminating zero along and
  // wipes out the last t of the text before.
  std::memcpy(text.data(), "return_reslt", 13);
  std::vector<uint8_t> wrong = Block(128);
  Append(wrong, text);
  ProxyFixture g(qvgridenc::GridParam::kMpeg, wrong);
  // Outside the try block on purpose: sending the segment succeeds, and the reply is not looked at
  // until the first unit is asked for.
  g.proxy->SafeActivate();
  try {
    g.proxy->NextTypedUnit();
    ADD_FAILURE() << "a wrong reply was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to return result");
  }
}

TEST(ProxyEncoder, AnUnknownParameterTypeIsRefusedBeforeAnythingIsWritten) {
  ProxyFixture f(2);
  try {
    // Called directly and without activation, so that the empty record below speaks for this step
    // alone.
    f.proxy->SendEncodeParam();
    ADD_FAILURE() << "type 2 was sent";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[ProxyEncoder::SendEncodeParam] unknown parameter type");
  }
  EXPECT_TRUE(f.connection->written.empty());
}

// ---- grid encodes over loopback ----

constexpr int kFrames = 90;
constexpr qvvideo::FrameSize kSize{720, 480};
const qvvideo::Rational kRate(30000, 1001);
const char kSecret[] = "remote-test-secret";

using gridtest::DvdParam;

qvgridenc::DllLocationPtr Locations() {
  // Of the five places, these tests fill the first with the MPEG codec and the last with the
  // program for worker processes.
  std::string paths[5] = {TV3_XQEMPEG_PATH, "", "", "", TV3_OUTPROC_PATH};
  return qvgridenc::DllLocation::CreateInstance(paths, 5);
}

// The remote program takes a folder where the grid takes the codec's own path, so the last part is
// cut off. A path without a slash would come back whole.
std::string CodecFolder() {
  const std::string codec = TV3_XQEMPEG_PATH;
  return codec.substr(0, codec.find_last_of('/'));
}

// The shared secret in a file only this user may read.
class SecretFile {
 public:
  SecretFile() {
    // A writable array, because mkstemp puts the chosen name in place of the X characters. It
    // creates the file for its owner alone, which the readers of the secret insist on.
    char name[] = "/tmp/tv3-remote-secret-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    // The line break is not part of the secret; the reader is expected to return the text without
    // it.
    const std::string line = std::string(kSecret) + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
    close(fd);
  }
  ~SecretFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The real remote encoder program, joined to the pool of this process.
class RemoteEncoderProcess {
 public:
  RemoteEncoderProcess(const std::string& name, uint16_t port, const std::string& secret_file) {
    std::vector<std::string> args = {TV3_REMOTE_ENCODER_PATH,
                                     "--controller",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "--name",
                                     name,
                                     "--secret-file",
                                     secret_file,
                                     "--codec-folder",
                                     CodecFolder()};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which therefore must not change or go away
    // before the spawn call. The null pointer after them ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  // Ends on its own once the pool closes its connection; killed if it does not.
  ~RemoteEncoderProcess() { Wait(); }
  // Its exit status, -1 when it was killed.
  int Wait() {
    // A child can be reaped only once, so the status is kept. The destructor calls this again
    // after a test that has already waited.
    if (reaped_) return status_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // With WNOHANG the call returns 0 for as long as the child runs, which allows the 60 s limit.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "a remote encoder did not end";
        kill(pid_, SIGKILL);
        // Waits without a limit, as SIGKILL cannot be ignored, and collects the child so that no
        // zombie stays behind.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Clock ticks of processor time a process has used.
long CpuTicks(pid_t pid) {
  const std::vector<std::string> fields = gridtest::StatFields(pid);
  long ticks = 0;
  // Fields 14 and 15 of the process status line are user and system time. The list starts at field
  // 3, so they are at index 11 and 12. A list too short to hold them adds nothing.
  for (size_t i = 14; i <= 15 && i - 3 < fields.size(); ++i)
    ticks += std::atol(fields[i - 3].c_str());
  return ticks;
}

// Remote encoders in the pool, waited for generously.
bool WaitForRemotes(const qvgridenc::EncoderCtrlPtr& ctrl, size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::vector<qvgridenc::EncoderInfoPtr> list;
    ctrl->GetAvailableEncoderList(list);
    size_t remotes = 0;
    for (const auto& info : list) remotes += info->kind == kRemoteProcessor;
    if (remotes >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class RemoteGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    // 90 frames of 480 lines with 2 bytes a pixel are 62208000 bytes. A clip of another length
    // would make the picture counts below meaningless.
    ASSERT_EQ(gridtest::TwoSceneClip().size(), size_t(kFrames) * 720 * 2 * 480);
    source_ = new gridtest::RawSource(&gridtest::TwoSceneClip(), kSize, kRate);
  }

  // The reference stream: one encoder inside this process, with the same parameters and the same
  // segment length of 20 as Prepare uses. A different length would cut the clip elsewhere, and the
  // streams could not be compared.
  std::vector<uint8_t> InProcess() {
    qvgridenc::MpegVideoEncoderPtr local = qvgridenc::MpegVideoEncoder::CreateInstance();
    local->SetDllLocation(Locations());
    local->SetParam(DvdParam());
    local->SetFixedSegmentLength(20);
    local->SetNetworkSettings(GridNetworkSettings());  // no secret: nothing listens
    auto ctrl = local->PrepareActivation();
    EXPECT_EQ(local->GetRemoteEncoderPort(), 0);
    ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo("Local-0")));
    source_->SafeActivate();
    local->Connect(source_);
    local->SafeActivate();
    std::vector<uint8_t> out = gridtest::Drain(*local);
    local->SafeInactivate();
    source_->SafeInactivate();
    return out;
  }

  // A grid that accepts remote encoders on a free loopback port.
  qvgridenc::EncoderCtrlPtr Prepare(uint16_t port = 0,
                                    const qvgridenc::AgentSettings* agents = nullptr) {
    grid_ = qvgridenc::MpegVideoEncoder::CreateInstance();
    grid_->SetDllLocation(Locations());
    grid_->SetParam(DvdParam());
    grid_->SetFixedSegmentLength(20);
    GridNetworkSettings settings;
    settings.secret = kSecret;
    settings.pool_port = port;
    if (agents) settings.agents = *agents;
    grid_->SetNetworkSettings(settings);
    auto ctrl = grid_->PrepareActivation();
    EXPECT_NE(grid_->GetRemoteEncoderPort(), 0);
    return ctrl;
  }

  // The source is active before the grid is connected to it and activated; End goes the other way.
  void Activate() {
    source_->SafeActivate();
    grid_->Connect(source_);
    grid_->SafeActivate();
  }

  // Has to run before a test's process objects go out of scope. A remote encoder ends when the
  // pool closes its connection, and their destructors wait for that.
  void End() {
    grid_->SafeInactivate();
    source_->SafeInactivate();
    grid_.reset();
  }

  SecretFile secret_;
  qvvideo::VideoSourcePtr source_;
  qvgridenc::MpegVideoEncoderPtr grid_;
};

TEST_F(RemoteGrid, AWorkerAndTwoRemoteEncodersGiveTheInProcessStream) {
  const std::vector<uint8_t> in_process = InProcess();
  auto ctrl = Prepare();
  RemoteEncoderProcess a("Remote-1", grid_->GetRemoteEncoderPort(), secret_.Path());
  RemoteEncoderProcess b("Remote-2", grid_->GetRemoteEncoderPort(), secret_.Path());
  ASSERT_TRUE(WaitForRemotes(ctrl, 2));
  ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::OutprocEncoderInfo("Outproc-0")));
  Activate();
  int pictures = 0;
  const std::vector<uint8_t> out = gridtest::Drain(*grid_, &pictures);
  End();
  EXPECT_EQ(pictures, kFrames);
  EXPECT_TRUE(out == in_process) << out.size() << " and " << in_process.size();
  // One end code in all, although the stream was joined from several segments.
  EXPECT_EQ(gridtest::Read(out, 30).end_codes.size(), 1u);
}

TEST_F(RemoteGrid, ARemoteEncoderKilledWhileItEncodesHasItsSegmentRunElsewhere) {
  const std::vector<uint8_t> in_process = InProcess();
  auto ctrl = Prepare();
  RemoteEncoderProcess a("Remote-1", grid_->GetRemoteEncoderPort(), secret_.Path());
  RemoteEncoderProcess b("Remote-2", grid_->GetRemoteEncoderPort(), secret_.Path());
  ASSERT_TRUE(WaitForRemotes(ctrl, 2));
  std::atomic<bool> killed{false}, done{false};
  // Killed as soon as it has started to work on its first segment.
  std::thread killer([&] {
    const long idle = CpuTicks(a.Pid());
    // More than one tick above the idle value is asked for, so a stray tick does not count as
    // encoding. The flag is set only when the signal could be sent. The process id cannot pass to
    // another process meanwhile, because the child is not reaped until a.Wait below.
    while (!done && !killed) {
      if (CpuTicks(a.Pid()) > idle + 1) killed = kill(a.Pid(), SIGKILL) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<uint8_t> out;
  // An exception must not leave the test here: destroying the killer thread while it is still
  // joinable would end the whole program.
  try {
    Activate();
    out = gridtest::Drain(*grid_);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  done = true;
  killer.join();
  End();
  EXPECT_TRUE(killed);
  // Ended by the signal and not by an exit of its own, which Wait reports as -1.
  EXPECT_EQ(a.Wait(), -1);
  EXPECT_TRUE(out == in_process) << out.size() << " and " << in_process.size();
}

TEST_F(RemoteGrid, ARemoteEncoderWithoutTheSecretIsRefusedAndSaysSo) {
  auto ctrl = Prepare();
  char name[] = "/tmp/tv3-remote-wrong-XXXXXX";
  // mkstemp leaves the file readable by its owner alone, so the first program gets past the check
  // of the file and fails on the secret, with status 1.
  const int fd = mkstemp(name);
  ASSERT_EQ(write(fd, "wrong-secret\n", 13), 13);
  close(fd);
  RemoteEncoderProcess wrong("Remote-1", grid_->GetRemoteEncoderPort(), name);
  EXPECT_EQ(wrong.Wait(), 1);
  // One that others may read is not used at all.
  chmod(name, 0644);
  RemoteEncoderProcess open_file("Remote-2", grid_->GetRemoteEncoderPort(), name);
  // Another status than for a wrong secret, so the two refusals can be told apart.
  EXPECT_EQ(open_file.Wait(), 2);
  unlink(name);
  std::vector<qvgridenc::EncoderInfoPtr> list;
  ctrl->GetAvailableEncoderList(list);
  for (const auto& info : list) EXPECT_NE(info->kind, kRemoteProcessor) << info->name;
  End();
}

// An MPEG-2 source: segments carry the pictures before their cut, the remote drops the frames
// decoded from them, and the joined stream is the in-process one.
TEST_F(RemoteGrid, MpegSegmentsOnRemoteEncodersGiveTheInProcessStream) {
  // Groups of 15 pictures with two B pictures between references. In an open group the first B
  // pictures also refer to the group before, so a segment that starts there cannot be decoded
  // without earlier pictures. Segments of 30 frames put each cut on a multiple of 15.
  const std::string path = tv3test::EnsureMedia(
      "remote_open_gop_720x480_90.m2v",
      {"-threads", "1", "-f", "lavfi", "-i",
       "testsrc2=size=720x480:rate=30000/1001,noise=alls=6:allf=t", "-frames:v", "90", "-c:v",
       "mpeg2video", "-b:v", "6M", "-g", "15", "-bf", "2", "-f", "mpeg2video"});
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> file = tv3test::ReadFile(path);
  // Runs a complete encode with a new parser, new parameters and a new grid each time, so the two
  // streams can differ only by where their segments were encoded.
  auto encode = [&](bool remote) {
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    qvstream::ContinuousBufferSourcePtr bytes(new tv3test::BytesSource(file, 65536));
    bytes->SafeActivate();
    parser->Connect(bytes);
    boost::intrusive_ptr<venctest::Param> param(new venctest::Param);
    param->frame_mode = 0;
    param->mode_flags = 0x10;
    grid_ = qvgridenc::MpegVideoEncoder::CreateInstance();
    grid_->SetDllLocation(Locations());
    grid_->SetParam(param);
    grid_->SetFixedSegmentLength(30);
    GridNetworkSettings settings;
    settings.secret = remote ? kSecret : "";
    settings.pool_port = 0;
    grid_->SetNetworkSettings(settings);
    auto ctrl = grid_->PrepareActivation();
    std::vector<std::unique_ptr<RemoteEncoderProcess>> encoders;
    // The remote run starts no local encoder, so its segments can go nowhere but to the two
    // programs.
    if (remote) {
      for (const char* name : {"Remote-1", "Remote-2"})
        encoders.emplace_back(
            new RemoteEncoderProcess(name, grid_->GetRemoteEncoderPort(), secret_.Path()));
      EXPECT_TRUE(WaitForRemotes(ctrl, 2));
    } else {
      ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo("Local-0")));
    }
    parser->SafeActivate();
    grid_->Connect(parser);
    grid_->SafeActivate();
    std::vector<uint8_t> out = gridtest::Drain(*grid_);
    grid_->SafeInactivate();
    parser->SafeInactivate();
    // Comes before the return, where the vector of encoders is destroyed and waits for the
    // programs to end.
    grid_.reset();
    return out;
  };
  const std::vector<uint8_t> local = encode(false);
  const std::vector<uint8_t> remote = encode(true);
  EXPECT_EQ(gridtest::Read(remote, 30).pictures, 90);
  EXPECT_TRUE(remote == local) << remote.size() << " and " << local.size();
}

// The real agent, told to start the real remote encoder for the pool of this process.
class AgentProcess {
 public:
  AgentProcess(const std::string& secret_file, uint16_t pool_port) {
    std::vector<std::string> args = {TV3_GRIDAGENT_PATH,
                                     "--secret-file",
                                     secret_file,
                                     "--control-port",
                                     "0",
                                     "--discovery-port",
                                     "0",
                                     "--encoder",
                                     TV3_REMOTE_ENCODER_PATH,
                                     "--pool-port",
                                     std::to_string(pool_port),
                                     "--max-encoders",
                                     "2"};
    // Port 0 on the command line lets the system choose. The call fills in the process id and the
    // two ports the agent really got.
    agenttest::SpawnAgent(std::move(args), pid_, settings.control_port, settings.discovery_port);
    settings.scan_address = "127.0.0.1";
    settings.reply_timeout_ms = 2000;
  }
  // Its encoders end with the pool's connections first; the agent reaps them.
  ~AgentProcess() {
    // Needed because kill with 0 would signal the test's whole process group, and with -1 nearly
    // every process of the user.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  qvgridenc::AgentSettings settings;

 private:
  pid_t pid_ = 0;
};

TEST_F(RemoteGrid, EncodersStartedThroughTheirAgentJoinAndGiveTheInProcessStream) {
  const std::vector<uint8_t> in_process = InProcess();
  // The pool's port first: the agent passes it to the encoders it starts.
  uint16_t port = 0;
  {
    // This grid exists only to find a free port. Both it and its controller are gone at the end of
    // the block, so the second Prepare can listen on the same number.
    auto probe = Prepare();
    port = grid_->GetRemoteEncoderPort();
    grid_.reset();
  }
  AgentProcess agent(secret_.Path(), port);
  // Still 0 if the agent did not come up, and then there would be nothing to ask for encoders.
  ASSERT_NE(agent.settings.control_port, 0);
  auto ctrl = Prepare(port, &agent.settings);
  std::vector<qvgridenc::EncoderInfoPtr> list;
  // This list holds encoders that can be started, those offered by the agent among them.
  // WaitForRemotes reads the other list, of encoders that are in the pool.
  ctrl->GetEncoderList(list);
  int remotes = 0;
  for (const auto& info : list)
    if (info->kind == kRemoteProcessor) {
      ctrl->StartEncoder(info);
      ++remotes;
    }
  // The agent was started with a maximum of 2 encoders and offers one entry for each.
  EXPECT_EQ(remotes, 2);
  ASSERT_TRUE(WaitForRemotes(ctrl, 2));
  Activate();
  const std::vector<uint8_t> out = gridtest::Drain(*grid_);
  End();
  EXPECT_TRUE(out == in_process) << out.size() << " and " << in_process.size();
}

// Joins the pool, takes one segment, and leaves without an answer; again and again when asked.
class Dropper {
 public:
  Dropper(uint16_t port, int times) {
    thread_ = std::thread([this, port, times] {
      for (int i = 0; i < times && !stop_; ++i) {
        qvnet2::ErrorChecker l;
        auto c = ConnectToProcessorPool("127.0.0.1", port, 0, kSecret, "Dropper", 10000, l);
        // Also the way out once the pool is gone, since then no new connection is made.
        if (!c) return;
        joined_ = true;
        RemoteSegment segment;
        qvnet2::ErrorChecker r;
        // No segment came, which ends the rounds without counting one.
        if (!ReadRemoteSegment(*c, segment, r)) return;
        // Counted only after the segment has been read in full, so the number is that of runs lost
        // after delivery.
        ++dropped_;
        c->Close();
      }
    });
  }
  // The flag is looked at only between rounds. A thread that is waiting for a segment gets free
  // when the pool closes its connection, so End has to run before this.
  ~Dropper() {
    stop_ = true;
    thread_.join();
  }
  bool Joined() const { return joined_; }
  int Dropped() const { return dropped_; }

 private:
  std::atomic<bool> stop_{false}, joined_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

TEST_F(RemoteGrid, ASegmentDroppedByARemoteRunsElsewhereAndTheStreamStaysTheSame) {
  const std::vector<uint8_t> in_process = InProcess();
  auto ctrl = Prepare();
  Dropper dropper(grid_->GetRemoteEncoderPort(), 1);
  // The dropper must be in the pool before the real encoder is started. Its single round is then
  // used up on one segment, and the real encoder remains for everything else.
  ASSERT_TRUE(WaitForRemotes(ctrl, 1));
  RemoteEncoderProcess encoder("Remote-1", grid_->GetRemoteEncoderPort(), secret_.Path());
  ASSERT_TRUE(WaitForRemotes(ctrl, 2));
  Activate();
  const std::vector<uint8_t> out = gridtest::Drain(*grid_);
  End();
  EXPECT_EQ(dropper.Dropped(), 1);
  EXPECT_TRUE(out == in_process) << out.size() << " and " << in_process.size();
}

TEST_F(RemoteGrid, ASegmentThatFailsOnEveryRunEndsTheEncodeAfterTenRetries) {
  // One short segment, sent eleven times.
  static const std::vector<uint8_t> few(gridtest::TwoSceneClip().begin(),
                                        gridtest::TwoSceneClip().begin() + 4 * 720 * 2 * 480);
  source_ = new gridtest::RawSource(&few, kSize, kRate);
  auto ctrl = Prepare();
  // The only encoder in this pool, so each run is lost. 1000 rounds are far more than needed,
  // which keeps it from running out before the grid gives up.
  Dropper dropper(grid_->GetRemoteEncoderPort(), 1000);
  ASSERT_TRUE(WaitForRemotes(ctrl, 1));
  try {
    // The failure may already come while the grid starts up.
    Activate();
    gridtest::Drain(*grid_);
    ADD_FAILURE() << "the encode went on";
  } catch (const qverror::RuntimeException& e) {
    EXPECT_EQ(e.GetMessage(), "Failed to encode the segment after 10 times.");
  }
  End();
  // The first run and ten retries make 11 deliveries.
  EXPECT_GE(dropper.Dropped(), 11);
}

TEST(GridSettings, TheMachineSettingsNameTheAddressPortsAndTheSecretFile) {
  namespace reg = platform::registry;
  char dir[] = "/tmp/tv3-grid-settings-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const char* before = std::getenv("TRANSVUE_SYSTEM_DIR");
  // Copied because setenv may invalidate the text that getenv returned. From here on the pointer
  // only tells whether the variable was set.
  const std::string saved = before ? before : "";
  // Points the settings store at an empty folder, so the test neither sees nor changes the
  // settings of the machine.
  setenv("TRANSVUE_SYSTEM_DIR", dir, 1);
  const reg::Root m = reg::Root::LocalMachine;
  std::string problem;
  // Nothing set: loopback, the fixed ports, no secret.
  GridNetworkSettings s = ReadGridNetworkSettings(&problem);
  EXPECT_EQ(s.bind_address, "127.0.0.1");
  EXPECT_EQ(s.pool_port, 34002);
  EXPECT_EQ(s.agents.control_port, 34000);
  EXPECT_TRUE(s.secret.empty());
  // The missing secret is reported in words as well, while the other settings are still usable.
  EXPECT_FALSE(problem.empty());

  SecretFile file;
  reg::SetString(m, kGridSettingsKey, "secret_file", file.Path());
  reg::SetString(m, kGridSettingsKey, "bind_address", "10.1.2.3");
  reg::SetDword(m, kGridSettingsKey, "pool_port", 35002);
  // Ports end at 65535, so 70000 is passed over and 34009 is expected below.
  reg::SetDword(m, kGridSettingsKey, "discovery_port", 70000);  // not a port: the default stays
  problem.clear();
  s = ReadGridNetworkSettings(&problem);
  EXPECT_EQ(s.secret, kSecret) << problem;
  // One secret file serves both the pool and the agents.
  EXPECT_EQ(s.agents.secret, kSecret);
  EXPECT_EQ(s.bind_address, "10.1.2.3");
  EXPECT_EQ(s.pool_port, 35002);
  EXPECT_EQ(s.agents.discovery_port, 34009);
  // The settings hold where the secret is, never the secret.
  std::ifstream store(reg::StorePath(m));
  const std::string text((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(kSecret), std::string::npos);

  // A variable that was not set is removed again and not left empty, so later tests find the
  // environment as it was.
  if (before)
    setenv("TRANSVUE_SYSTEM_DIR", saved.c_str(), 1);
  else
    unsetenv("TRANSVUE_SYSTEM_DIR");
  std::filesystem::remove_all(dir);
}

TEST(GridSettings, TheSecretFileMustBeThisUsersAlone) {
  SecretFile file;
  std::string problem;
  EXPECT_EQ(ReadSecretFile(file.Path(), &problem), kSecret) << problem;
  // Read permission for the group is already too much, though the content is the same as in the
  // accepted case.
  chmod(file.Path().c_str(), 0640);
  EXPECT_EQ(ReadSecretFile(file.Path(), &problem), "");
  EXPECT_NE(problem.find("read or written by others"), std::string::npos) << problem;
  // The refusal never shows the secret.
  EXPECT_EQ(problem.find(kSecret), std::string::npos);
  // A missing file gives the same empty result as a refused one; only the message tells them
  // apart.
  EXPECT_EQ(ReadSecretFile("/nonexistent/secret", &problem), "");
  EXPECT_NE(problem.find("cannot be opened"), std::string::npos);
}

}  // namespace
