// The indexer interface around the scans: factories by stream kind, registration, the calls
// before Start and after Stop, analysis failures with their texts, the bit-rate indexers and
// the video elementary indexer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "media.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/indexer_base.h"
#include "saf_maker.h"
#include "tv3test/support.h"

namespace {

using qvmpeg::CID;
using qvmpegrd::Indexer;
using qvmpegrd::IndexerPtr;

// One second in ticks of a 27 MHz clock. That is 300 ticks for each tick of a 90 kHz PTS, since
// 90000 * 300 = 27000000.
constexpr int64_t kSecond = 27000000;

// Layer II audio with no container around it, a stream kind for which the factory throws.
std::string Mp3() {
  return tv3test::EnsureMedia("idx_audio.mp2",
                              {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "mp2", "-f", "mp2"});
}

TEST(IndexerFactory, KindPicksTheFamily) {
  // The temporary IndexerPtr lives until the end of the full expression, so the raw pointer from
  // get() is still valid while the cast result is tested.
  EXPECT_TRUE(dynamic_cast<qvmpegrd::detail::IndexerPS*>(
      Indexer::CreateInstanceForFile(qvmpegrd_test::ProgramStream()).get()));
  EXPECT_TRUE(dynamic_cast<qvmpegrd::detail::IndexerTS*>(
      Indexer::CreateInstanceForFile(qvmpegrd_test::TransportStream()).get()));
  EXPECT_TRUE(dynamic_cast<qvmpegrd::detail::IndexerVS*>(
      Indexer::CreateInstanceForFile(qvmpegrd_test::VideoElementary()).get()));
  EXPECT_TRUE(dynamic_cast<qvmpegrd::detail::BitrateIndexerTS*>(
      Indexer::CreateBitrateInstanceForFile(qvmpegrd_test::TransportStream(), 1).get()));
  EXPECT_TRUE(dynamic_cast<qvmpegrd::detail::BitrateIndexerPS*>(
      Indexer::CreateBitrateInstanceForFile(qvmpegrd_test::ProgramStream(), 0).get()));
  // An unsupported kind surfaces as std::logic_error. FAIL() returns from the test body, so a call
  // that throws nothing cannot slip past the text check in the handler.
  try {
    Indexer::CreateInstanceForFile(Mp3());
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[Indexer::CreateInstance] Not supported yet.");
  }
  try {
    // The file itself is a readable program stream, so what is refused here is the format: this
    // factory takes SAF only.
    Indexer::CreateSeachangeInstanceForFile(qvmpegrd_test::ProgramStream());
    FAIL();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(), "only support SAF 1.0 and SAF 0.1");
  }
  // A file that cannot be opened and a null stream have exception types of their own, apart from
  // the unsupported kind above.
  EXPECT_THROW(Indexer::CreateInstanceForFile("/nonexistent/file.mpg"), qverror::FileIOException);
  EXPECT_THROW(Indexer::CreateInstance(nullptr), qverror::InvalidParameterException);
  EXPECT_THROW(Indexer::CreateSeachangeInstance(nullptr), qverror::InvalidParameterException);
}

TEST(IndexerBeforeStart, AnswersAtOnceAndRefusesToStartEmpty) {
  IndexerPtr indexer = Indexer::CreateInstanceForFile(qvmpegrd_test::TransportStream());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(indexer->GetIndex(kSecond));  // no thread to answer: empty, not a hang
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(indexer->HasIndex());
  try {
    // Unlike GetIndex, which answers with an empty pointer, GetLastIndex throws while no point
    // exists. Callers have to ask HasIndex first.
    indexer->GetLastIndex();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(
        e.what(),
        "[IndexerBase::GetLastIndex] No index has been inserted. It is programer's error.");
  }
  // With no AddIndex before it, Start has no stream to analyse and must refuse with a
  // LogicException.
  try {
    indexer->Start();
    FAIL();
  } catch (const qverror::LogicException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[IndexerBase::Start] No index stream is registered. Call AddIndex before start.");
  }
  // The return value is the interval now in force. 135000000 is 5 s (5 * 27000000), taken
  // unchanged, and the refused Start before it does not prevent the setting.
  EXPECT_EQ(indexer->SetIndexInterval(135000000), 135000000);
}

TEST(IndexerRegistration, EqualCidsCountOnce) {
  IndexerPtr indexer = Indexer::CreateInstanceForFile(qvmpegrd_test::VideoElementary());
  indexer->AddIndex(CID(0, 0xE0));
  indexer->AddIndex(CID(0, 0xE0));  // the same stream: the video indexer still has one
  indexer->Start();
  boost::shared_array<uint8_t> header;
  const uint32_t length = indexer->FindStream(CID(0, 0xE0), header);
  // 12 bytes is the shortest MPEG video sequence header: a 4-byte start code and 8 bytes of fields
  // without quantiser matrices. The 0xB3 checked next is the last byte of the start code 00 00 01
  // B3.
  ASSERT_GE(length, 12u);
  EXPECT_EQ(header[3], 0xB3);
  // header still holds the bytes of the call before, so this also shows that a miss clears the
  // caller's array as well as returning 0.
  EXPECT_EQ(indexer->FindStream(CID(0, 0xE1), header), 0u);
  EXPECT_FALSE(header);
  indexer->Stop();
  // After Stop a request returns empty, just as it does before Start.
  EXPECT_FALSE(indexer->GetIndex(kSecond));

  IndexerPtr two = Indexer::CreateInstanceForFile(qvmpegrd_test::VideoElementary());
  two->AddIndex(CID(0, 0xE0));
  two->AddIndex(CID(0, 0xE0, 1));  // differs in sub_stream_id only: a second stream
  // The video indexer works with exactly one stream, so the second registration is not refused by
  // AddIndex but makes Start throw.
  try {
    two->Start();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[IndexerVS::AnalyzeStream] AddIndex is not called?");
  }
  // A failed Start must leave the indexer answering with an empty pointer, not waiting for a
  // thread that never ran.
  EXPECT_FALSE(two->GetIndex(0));
}

// One failing Start: the streams to register and the exact text expected. file is a function
// pointer, so the media is made when the case runs and not when the parameter list is built.
struct StartFailure {
  const char* name;
  std::string (*file)();
  std::vector<CID> streams;
  const char* message;
};

class IndexerStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(IndexerStartFailure, TextOfTheAnalysis) {
  IndexerPtr indexer = Indexer::CreateInstanceForFile(GetParam().file());
  // AddIndex takes the streams without complaint even when the file lacks them. The mismatch shows
  // only when Start analyses the file.
  for (const CID& c : GetParam().streams) indexer->AddIndex(c);
  try {
    indexer->Start();
    FAIL();
  } catch (const qverror::RuntimeException& e) {
    EXPECT_EQ(e.GetMessage(), GetParam().message);
  }
  EXPECT_FALSE(indexer->GetIndex(0));
}

// The texts print a CID as PID, stream_id and sub_stream_id in hex, so CID(0x100, 0xE0) reads
// 0x0100:0xe0:0x00. In the second case both CIDs share PID 0x100: the first one gets its type and
// the message names the second. In the program stream case 0xE0 passes and 0xBD with sub id 1 is
// reported with type 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexerStartFailure,
    ::testing::Values(
        StartFailure{
            "ts_unknown_pid",
            &qvmpegrd_test::TransportStream,
            {CID(0x100, 0), CID(0x333, 0)},
            "[IndexerTS::AnalyzeStream] failed to get stream type for cid: 0x0333:0x00:0x00"},
        StartFailure{
            "ts_twice_same_pid",
            &qvmpegrd_test::TransportStream,
            {CID(0x100, 0), CID(0x100, 0xE0)},
            "[IndexerTS::AnalyzeStream] failed to get stream type for cid: 0x0100:0xe0:0x00"},
        StartFailure{"ps_unknown_kind",
                     &qvmpegrd_test::ProgramStream,
                     {CID(0, 0xE0), CID(0, 0xBD, 1)},
                     "[IndexerPS::AnalyzeStream] the specified stream id does not have valid type. "
                     "CID: 0xbd:0x01, elmType: 255"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
TEST(BitrateIndexer, ConstantRateTransportStreamMatchesProbe) {
  const std::string path = qvmpegrd_test::ConstantRateTransportStream();
  IndexerPtr indexer = Indexer::CreateBitrateInstanceForFile(path, 0);
  indexer->AddIndex(CID(0x100, 0));
  indexer->Start();
  auto* bitrate = dynamic_cast<qvmpegrd::detail::BitrateIndexerTS*>(indexer.get());
  ASSERT_TRUE(bitrate);
  const int64_t probed = qvmpegrd_test::ProbeBitRate(path);
  ASSERT_GT(probed, 0);
  // The measured rate may differ from ffprobe's by 3 percent: for a probed 4000000 bit/s, by
  // 120000.
  EXPECT_NEAR(double(bitrate->GetBitRate()), double(probed), 0.03 * probed);

  // Positions only: the first point is all zero, the last one step before the end, every clock
  // a multiple of its position.
  auto first = indexer->GetIndex(0);
  EXPECT_EQ(first->GetPosition(), 0);
  EXPECT_EQ(first->GetClock(CID(0x100, 0)), 0);
  auto last = indexer->GetLastIndex();
  const int64_t size = static_cast<int64_t>(tv3test::ReadFile(path).size());
  // The step is 1/128 of the file in integer division. For 1280000 bytes it is 10000, which puts
  // the last point at 1270000.
  EXPECT_EQ(last->GetPosition(), size - size / 128);
  for (int64_t t : {kSecond, 3 * kSecond, 7 * kSecond}) {
    auto p = indexer->GetIndex(t);
    ASSERT_TRUE(p);
    // Together with the next check this puts the answer in a half-open window: at or before t, and
    // less than one default interval behind it.
    EXPECT_LE(p->GetMaxClock(), t);
    EXPECT_LT(t - p->GetMaxClock(), Indexer::kDefaultIndexInterval);
    // 216000000 is 8 bits times 27000000 ticks, so bytes * 216000000 / (bits per second) gives
    // ticks. Position 1000000 at 8000000 bit/s is 27000000, one second. The expected value must
    // keep this order, multiplication before division, to round as the indexer does.
    EXPECT_EQ(p->GetClock(CID(0x100, 0)), p->GetPosition() * 216000000 / bitrate->GetBitRate());
  }
}

TEST(BitrateIndexer, StreamClocksShiftedByTheirStart) {
  const std::string path = qvmpegrd_test::ConstantRateTransportStream();
  IndexerPtr indexer = Indexer::CreateBitrateInstanceForFile(path, 1);
  indexer->AddIndex(CID(0x100, 0));
  indexer->AddIndex(CID(0x101, 0));
  indexer->Start();
  auto* bitrate = dynamic_cast<qvmpegrd::detail::BitrateIndexerTS*>(indexer.get());
  auto p = indexer->GetIndex(6 * kSecond);
  // Position 0 would make t zero and the comparison below would prove nothing about the rate.
  ASSERT_TRUE(p && p->GetPosition() > 0);
  const int64_t t = p->GetPosition() * 216000000 / bitrate->GetBitRate();
  // The earlier stream at this position carries exactly the position's time.
  EXPECT_EQ(p->GetMinClock(), t);
  // Point clocks count from a base held apart from them. Here it is above zero because the
  // streams' own time stamps do not begin at zero.
  EXPECT_GT(p->GetBaseClock(), 0);
}

// Two indexers of one transport stream measure its rate once between them, whichever starts
// first and however they overlap, and both index as an indexer that measured alone does.
TEST(BitrateIndexer, IndexersOfOneTransportStreamShareOneMeasurement) {
  enum Order { kFirstThenSecond, kSecondThenFirst, kTogether };
  for (const std::string& path :
       {qvmpegrd_test::ConstantRateTransportStream(), qvmpegrd_test::TransportStream()}) {
    // Builds an indexer with both streams registered but not started. A null sharing picks the
    // overload without a partner, otherwise the new indexer is tied to the one given.
    auto make = [&](int32_t use, const IndexerPtr& sharing) {
      IndexerPtr ix = sharing ? Indexer::CreateBitrateInstanceForFile(path, use, sharing)
                              : Indexer::CreateBitrateInstanceForFile(path, use);
      ix->AddIndex(CID(0x100, 0));
      ix->AddIndex(CID(0x101, 0));
      return ix;
    };
    auto of = [](const IndexerPtr& ix) {
      return dynamic_cast<qvmpegrd::detail::BitrateIndexerTS*>(ix.get());
    };
    // The reference: an indexer with no partner has to measure by itself, and its rate and points
    // are what the pairs below are compared with.
    IndexerPtr alone = make(0, nullptr);
    alone->Start();
    ASSERT_TRUE(of(alone) && of(alone)->MeasuredItself());
    const int64_t rate = of(alone)->GetBitRate();
    ASSERT_GT(rate, 0);
    for (Order order : {kFirstThenSecond, kSecondThenFirst, kTogether}) {
      SCOPED_TRACE(path + " order " + std::to_string(order));
      IndexerPtr first = make(1, nullptr);
      // second is created from first, so first must exist already, but neither has started. The
      // order of the Start calls is left to the cases below.
      IndexerPtr second = make(0, first);
      if (order == kFirstThenSecond) first->Start(), second->Start();
      if (order == kSecondThenFirst) second->Start(), first->Start();
      // Both Start calls may overlap here. The join comes before the checks, so both indexers have
      // finished starting when their results are read.
      if (order == kTogether) {
        std::thread other([&] { first->Start(); });
        second->Start();
        other.join();
      }
      // Two unequal bools mean exactly one of the pair measured. Which one is left open, since
      // with kTogether either may get there first.
      EXPECT_NE(of(first)->MeasuredItself(), of(second)->MeasuredItself());
      EXPECT_EQ(of(first)->GetBitRate(), rate);
      EXPECT_EQ(of(second)->GetBitRate(), rate);
      for (int64_t t : {int64_t(0), 2 * kSecond, 5 * kSecond}) {
        auto mine = second->GetIndex(t), theirs = alone->GetIndex(t);
        ASSERT_TRUE(mine && theirs);
        EXPECT_EQ(mine->GetPosition(), theirs->GetPosition());
        EXPECT_EQ(mine->GetClock(CID(0x100, 0)), theirs->GetClock(CID(0x100, 0)));
      }
    }
  }
  // A program stream's indexers measure their own rate within the analysis.
  IndexerPtr ps = Indexer::CreateBitrateInstanceForFile(qvmpegrd_test::ProgramStream(), 1);
  IndexerPtr ps_shared =
      Indexer::CreateBitrateInstanceForFile(qvmpegrd_test::ProgramStream(), 0, ps);
  // The partner passed to ps_shared changes nothing here: both indexers report a measurement of
  // their own.
  for (const IndexerPtr& ix : {ps, ps_shared}) {
    ix->AddIndex(CID(0, 0xE0));
    ix->Start();
    auto* b = dynamic_cast<qvmpegrd::detail::BitrateIndexerPS*>(ix.get());
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->MeasuredItself());
  }
}

TEST(BitrateIndexer, VideoElementaryRateFromPictureSizes) {
  const std::string path = qvmpegrd_test::VideoElementary();
  IndexerPtr indexer = Indexer::CreateBitrateInstanceForFile(path, 0);
  indexer->AddIndex(CID(0, 0xE0));
  indexer->Start();
  auto* bitrate = dynamic_cast<qvmpegrd::detail::BitrateIndexerVS*>(indexer.get());
  ASSERT_TRUE(bitrate);
  // Bytes of the first 75 pictures (150 fields) over their 3 seconds, from ffprobe's packets.
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", path},
               &out);
  std::istringstream in(out);
  int64_t bytes = 0;
  int pictures = 0;
  // The picture count is tested before getline, so reading ends after the 75th size and no later
  // picture is added.
  for (std::string line; pictures < 75 && std::getline(in, line);) {
    if (line.empty()) continue;
    bytes += std::atoll(line.c_str());
    ++pictures;
  }
  // Fewer than 75 sizes would cover less than 3 seconds and make the expected rate below wrong.
  ASSERT_EQ(pictures, 75);
  // bytes * 8 / 3 is bits per second over 3 seconds: 1500000 bytes give 4000000 bit/s, with 80000
  // allowed either way.
  EXPECT_NEAR(double(bitrate->GetBitRate()), double(bytes * 8 / 3), 0.02 * double(bytes * 8 / 3));
}

// ---------------------------------------------------------------------------------------
TEST(VideoElementaryIndexer, ClocksFromGopTimeCodes) {
  const std::string path = qvmpegrd_test::VideoElementary();
  IndexerPtr indexer = Indexer::CreateInstanceForFile(path);
  indexer->AddIndex(CID(0, 0xE0));
  indexer->Start();
  auto first = indexer->GetIndex(0);
  auto last = indexer->GetLastIndex();
  EXPECT_GT(last->GetMaxClock(), 15 * kSecond);
  // Shown frame numbers of the key frames, as ffprobe decodes them.
  std::string out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path}, &out);
  std::vector<int64_t> keys;
  std::istringstream in(out);
  int64_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // n is the number of the frame in ffprobe's output, counted from 0, so keys collects the
    // numbers of the key frames.
    if (line[0] == '1') keys.push_back(n);
    ++n;
  }
  for (int64_t t = 0; t < 19 * kSecond; t += kSecond) {
    SCOPED_TRACE(t);
    auto p = indexer->GetIndex(t);
    ASSERT_TRUE(p);
    // The clock plus its base is the absolute time, and 1080000 ticks are one frame at 25 per
    // second (27000000 / 25). An absolute time of 54000000 is therefore frame 50, which has to be
    // a key frame.
    const int64_t frames = (p->GetClock(CID(0, 0xE0)) + p->GetBaseClock()) / 1080000;
    EXPECT_NE(std::find(keys.begin(), keys.end(), frames), keys.end()) << frames;
    // The first point also serves requests earlier than its own clock, so the two bounds do not
    // apply to it. The comparison is by address and relies on GetIndex handing out the same object
    // each time.
    if (p != first) {
      EXPECT_TRUE(p->IsBefore(t));
      EXPECT_LT(t - p->GetMaxClock(), Indexer::kDefaultIndexInterval);
    }
  }
}

}  // namespace

namespace {

TEST(BitrateIndexer, TransportStreamWithoutProgramTables) {
  // Every PAT packet taken out: the rate analyser finds no program and says so.
  std::vector<uint8_t> ts = tv3test::ReadFile(qvmpegrd_test::TransportStream());
  std::vector<uint8_t> kept;
  // Walks in whole 188-byte packets from offset 0 and drops an incomplete one at the end.
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    // The PID has 13 bits: the low 5 of byte 1 and all 8 of byte 2. Bytes 0x41 0x00 give 0x100,
    // and the PAT is on PID 0.
    const int pid = ((ts[i + 1] & 0x1F) << 8) | ts[i + 2];
    if (pid != 0) kept.insert(kept.end(), ts.begin() + i, ts.begin() + i + 188);
  }
  tv3test::TempDir dir;
  const std::string path = dir.File("nopat.ts");
  ASSERT_TRUE(tv3test::WriteFile(path, kept.data(), kept.size()));
  IndexerPtr indexer = Indexer::CreateBitrateInstanceForFile(path, 1);
  indexer->AddIndex(CID(0x100, 0));
  try {
    indexer->Start();
    FAIL();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[MpegTSRateAnalyzer::Activate] no program is found, so PCR_PID is not available.");
  }
}

}  // namespace

namespace {

struct Damaged {
  const char* name;
  std::vector<uint8_t> (*make)();
  bool starts;  // Start succeeds (the damage lies between usable parts)
};

// 64 KiB is 348 whole packets (65424 bytes) and 112 bytes of the next, so the file ends inside a
// packet.
std::vector<uint8_t> Truncated() {
  auto b = tv3test::ReadFile(qvmpegrd_test::TransportStream());
  b.resize(64 * 1024);
  return b;
}
// Twelve whole packets, 2256 bytes: the packets are intact but too few for Start to succeed.
std::vector<uint8_t> Tiny() {
  auto b = tv3test::ReadFile(qvmpegrd_test::TransportStream());
  b.resize(188 * 12);
  return b;
}
// Blanks 512 KiB from one third of the file on, with usable packets on both sides. The range fits
// only when the file has at least 786432 bytes, so shorter test media would make the fill run past
// the end.
std::vector<uint8_t> ZerosInside() {
  auto b = tv3test::ReadFile(qvmpegrd_test::TransportStream());
  std::fill(b.begin() + b.size() / 3, b.begin() + b.size() / 3 + (1 << 19), 0);
  return b;
}
// Overwrites 256 KiB from the middle with a generator of fixed seed, so the garbage is the same in
// each run. The bytes come from bits 16 to 23 because the lowest bits of such a generator repeat
// after short periods. The file needs at least 512 KiB.
std::vector<uint8_t> GarbageInside() {
  auto b = tv3test::ReadFile(qvmpegrd_test::ProgramStream());
  uint32_t x = 12345;
  for (size_t i = b.size() / 2; i < b.size() / 2 + (1 << 18); ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

class DamagedStream : public ::testing::TestWithParam<Damaged> {};

TEST_P(DamagedStream, ClearFailureOrUsableAnswers) {
  tv3test::TempDir dir;
  const auto bytes = GetParam().make();
  const std::string path = dir.File("d.bin");
  ASSERT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
  IndexerPtr indexer = Indexer::CreateInstanceForFile(path);
  // The file is called d.bin, so its name says nothing about its kind. The family the factory
  // chose decides which form of CID names the video.
  const bool ts = dynamic_cast<qvmpegrd::detail::IndexerTS*>(indexer.get()) != nullptr;
  indexer->AddIndex(ts ? CID(0x100, 0) : CID(0, 0xE0));
  try {
    // InvalidStreamException is the one failure accepted, and only in a case with starts false.
    // Another exception type escapes the handler and fails the test.
    indexer->Start();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_FALSE(GetParam().starts) << e.what();
    return;
  }
  EXPECT_TRUE(GetParam().starts);
  auto last = indexer->GetLastIndex();
  // Requests up to the last point's clock cross the damaged stretch too. Each must return a point
  // inside the file, while how close it lies to t is not checked.
  for (int64_t t = 0; t <= last->GetMaxClock(); t += kSecond) {
    auto p = indexer->GetIndex(t);
    ASSERT_TRUE(p);
    EXPECT_LE(p->GetPosition(), static_cast<int64_t>(bytes.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedStream,
                         ::testing::Values(Damaged{"truncated", &Truncated, true},
                                           Damaged{"tiny", &Tiny, false},
                                           Damaged{"zeros_inside", &ZerosInside, true},
                                           Damaged{"garbage_inside", &GarbageInside, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(IndexInterval, LongerIntervalServesMoreClocksPerPoint) {
  const std::string path = qvmpegrd_test::H264TransportStream();
  size_t points[2] = {0, 0};
  const int64_t intervals[2] = {Indexer::kDefaultIndexInterval, 135000000};
  for (int k = 0; k < 2; ++k) {
    IndexerPtr indexer = Indexer::CreateInstanceForFile(path);
    // The interval is set before Start, which builds the points from it.
    EXPECT_EQ(indexer->SetIndexInterval(intervals[k]), intervals[k]);
    indexer->AddIndex(CID(0x100, 0));
    indexer->Start();
    auto first = indexer->GetIndex(0);
    auto last = indexer->GetLastIndex();
    for (int64_t t = 0; t < 19 * kSecond; t += kSecond / 2) {
      auto p = indexer->GetIndex(t);
      ASSERT_TRUE(p);
      // The interval bound holds only between the first and the last point. Before the first there
      // is nothing earlier to return, and after the last the distance grows with t.
      if (t >= first->GetMaxClock() && t <= last->GetMaxClock()) {
        EXPECT_TRUE(p->IsBefore(t));
        EXPECT_LT(t - p->GetMaxClock(), intervals[k]);
      }
    }
    points[k] =
        dynamic_cast<qvmpegrd::IndexerBase*>(indexer.get())->GetIndexListForTesting().size();
  }
  // The same file with 5 s between points must need fewer of them than with the default interval,
  // otherwise the setting had no effect.
  EXPECT_LT(points[1], points[0]);
}

// With one IDR picture no candidate after the start has a video clock, so every one reads to
// the end of the file, and only one with an interval (5 s) of sound after it gives a point,
// 33 steps of 1/128 of the file before its end: a walk over every step would read the file's
// last quarter 33 times. The search takes few candidates and lands on that one.
TEST(LastPoint, OneIdrPictureTakesFewCandidates) {
  const std::string path = qvmpegrd_test::H264OneIdrTransportStream();
  const int64_t size = int64_t(tv3test::ReadFile(path).size());
  IndexerPtr indexer = Indexer::CreateInstanceForFile(path);
  indexer->SetIndexInterval(5 * kSecond);
  indexer->AddIndex(CID(0x100, 0));
  indexer->AddIndex(CID(0x101, 0));
  indexer->Start();
  auto* base = dynamic_cast<qvmpegrd::IndexerBase*>(indexer.get());
  ASSERT_TRUE(base);
  auto last = indexer->GetLastIndex();
  ASSERT_TRUE(last);
  // Far below the 33 candidates that a step-by-step walk back from the end would take.
  EXPECT_LE(base->GetLastPointProbeCountForTesting(), 16);
  // 33 steps before the end is 95/128 of the file, about 74 percent, so a search that fell back to
  // the start would fail here.
  EXPECT_GT(last->GetPosition(), size / 2);
  // No IDR picture follows this position, so the video has no clock and the point rests on the
  // audio alone. Users of a point must expect kUnsetClock for single streams.
  EXPECT_EQ(last->GetClock(CID(0x100, 0)), qvmpegrd::kUnsetClock);
  EXPECT_GT(last->GetClock(CID(0x101, 0)), 10 * kSecond);
  indexer->Stop();
}

}  // namespace
