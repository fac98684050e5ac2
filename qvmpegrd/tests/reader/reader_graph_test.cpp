// The reader factory, the reader base's contract with its indexer and callers, and the graphs
// the program- and transport-stream readers build per branch kind.
#include <gtest/gtest.h>

#include <functional>

#include "platform/strings.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/pes_audio.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvmpegrd/ancillary_timer.h"
#include "qvmpegrd/broken_packet_skipper.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_base.h"
#include "qvmpegrd/reader_branch.h"
#include "qvmpegrd/timed_parser.h"
#include "qvvob/vob.h"
#include "reader_test_support.h"

namespace {

using readertest::Attach;
using readertest::MakeIndexer;

// A call that does not throw gives the text "no exception", so a comparison with the expected
// message fails with something readable. Exceptions not derived from std::exception pass through.
std::string Message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// compare() clips the range to the end of the string, so a string shorter than the prefix simply
// compares unequal and does not throw.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// One second at 25 pictures a second gives the 25 video units that the tests below count on. The
// video is stream 0xE0 and the MP2 sound stream 0xC0; changing the length or the codecs changes
// those expectations.
std::string PsFile() {
  return tv3test::EnsureMedia(
      "rd_small_ps.mpg",
      {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-f", "lavfi", "-i",
       "sine=f=440:r=48000", "-t", "1", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"});
}

// The transport counterpart, also 25 pictures long. ffmpeg's muxer numbers the streams from PID
// 0x100, so the video is 0x100 and the AC-3 sound 0x101, the latter under private stream id 0xBD.
std::string TsFile() {
  return tv3test::EnsureMedia(
      "rd_small_ts.ts",
      {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-f", "lavfi", "-i",
       "sine=f=440:r=48000", "-t", "1", "-c:v", "mpeg2video", "-c:a", "ac3", "-f", "mpegts"});
}

// Only the kind of the created reader is checked here. No branch is connected and nothing is
// activated, so a failure points at the factory's probing and not at graph building.
TEST(ReaderFactory, ReaderByStreamKind) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The lambdas return the dynamic_cast result, which turns into false when the reader is of
    // another class.
    std::function<bool(qvmpegrd::MpegReader*)> is;
  };
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25",
                                          "-t", "0.5"};
  // The shared video arguments are copied before the extra ones are appended, so each case starts
  // from the same list.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = video;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {"rd_kind_mpeg1.mpg", with({"-c:v", "mpeg1video", "-f", "mpeg"}),
       [](qvmpegrd::MpegReader* r) { return dynamic_cast<qvmpegrd::detail::MpegPSReader*>(r); }},
      {"rd_kind_ps.mpg", with({"-c:v", "mpeg2video", "-f", "vob"}),
       [](qvmpegrd::MpegReader* r) { return dynamic_cast<qvmpegrd::detail::MpegPSReader*>(r); }},
      {"rd_kind_ts.ts", with({"-c:v", "mpeg2video", "-f", "mpegts"}),
       [](qvmpegrd::MpegReader* r) { return dynamic_cast<qvmpegrd::detail::MpegTSReader*>(r); }},
      {"rd_kind.m1v", with({"-c:v", "mpeg1video", "-f", "mpeg1video"}),
       [](qvmpegrd::MpegReader* r) { return dynamic_cast<qvmpegrd::detail::MpegVSReader*>(r); }},
      {"rd_kind.m2v", with({"-c:v", "mpeg2video", "-f", "mpeg2video"}),
       [](qvmpegrd::MpegReader* r) { return dynamic_cast<qvmpegrd::detail::MpegVSReader*>(r); }},
      {"rd_kind.mp2",
       {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "0.5", "-c:a", "mp2", "-f", "mp2"},
       [](qvmpegrd::MpegReader* r) { return dynamic_cast<qvmpegrd::detail::MpegASReader*>(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tv3test::EnsureMedia(c.name, c.args);
    ASSERT_FALSE(path.empty());
    auto indexer = MakeIndexer(path);
    qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(c.is(reader.get()));
    // The probe leaves the file closed.
    EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
    // No activation has measured the file yet, and -1 is how the reader says that the duration is
    // unknown.
    EXPECT_EQ(reader->GetDuration(), -1);
  }
}

// Three kinds of refusal are told apart by exception: a recognisable stream without a reader, a
// file too short to probe, and a file that cannot be opened.
TEST(ReaderFactory, RefusesWhatHasNoReader) {
  const std::string ac3 = tv3test::EnsureMedia(
      "rd_refuse.ac3",
      {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "0.5", "-c:a", "ac3", "-f", "ac3"});
  const std::string h264 =
      tv3test::EnsureMedia("rd_refuse.264", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25",
                                             "-t", "0.5", "-c:v", "libx264", "-f", "h264"});
  for (const std::string& path : {ac3, h264}) {
    SCOPED_TRACE(path);
    auto indexer = MakeIndexer(path);
    EXPECT_TRUE(StartsWith(Message([&] { qvmpegrd::MpegReader::CreateInstance(indexer); }),
                           "[MpegReader::CreateInstance] invalid or not supported stream"));
    // The probe has opened the source by the time it refuses the stream, so the error path must
    // close it as well.
    EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
  }
  tv3test::TempDir dir;
  const std::string tiny = dir.File("tiny.mpg");
  // Eight bytes begin like a program stream but end before the probe has enough to decide, which
  // has to be reported as too short and not as unsupported.
  const uint8_t bytes[8] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0};
  ASSERT_TRUE(tv3test::WriteFile(tiny, bytes, sizeof bytes));
  auto indexer = MakeIndexer(tiny);
  EXPECT_THROW(qvmpegrd::MpegReader::CreateInstance(indexer), qverror::StreamTooShortException);
  EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
  // The indexer is made inside the checked expression, so the test holds whether the missing file
  // is noticed there or by the factory.
  EXPECT_THROW(qvmpegrd::MpegReader::CreateInstance(MakeIndexer(dir.File("missing.mpg"))),
               qverror::FileIOException);
}

// An audio elementary file gets its reader, which refuses to activate.
TEST(ReaderFactory, AudioOnlyReaderRefusesToActivate) {
  const std::string path = tv3test::EnsureMedia(
      "rd_kind.mp2",
      {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "0.5", "-c:a", "mp2", "-f", "mp2"});
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(MakeIndexer(path));
  // A connected branch is needed to get as far as graph building, since activation without one is
  // refused earlier with another error.
  auto branch = qvmpegrd::MpegReaderAudioBranch::CreateInstance(qvmpeg::CID(0, 0xC0, 0));
  branch->Connect(reader);
  try {
    reader->SafeActivate();
    ADD_FAILURE() << "activated";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[MpegASReader::BuildGraph] Not Implemented");
  }
  EXPECT_FALSE(reader->IsActive());
}

// Walks one program stream through the reader's life: the two refusals, a first activation, the
// queries it permits, inactivation, a second activation and a late branch. The order matters,
// because the later checks count what the earlier steps did to the same indexer.
TEST(ReaderBase, ActivationContract) {
  const std::string path = PsFile();
  const qvmpeg::CID video(0, 0xE0, 0), audio(0, 0xC0, 0);
  {
    qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(MakeIndexer(path));
    try {
      reader->SafeActivate();
      ADD_FAILURE();
    } catch (const qverror::LogicException& e) {
      // The text names MpegTSReader although the file is a program stream, so the prefix in these
      // messages does not tell which reader raised them.
      EXPECT_TRUE(StartsWith(e.what(), "[MpegTSReader::Activate] No branch has been connected"));
    }
  }
  {
    auto indexer = MakeIndexer(path);
    // Makes the test indexer come back without an in point index. The branch is connected first so
    // that the check for missing branches does not throw before this one is reached.
    indexer->no_index = true;
    qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
    auto b = qvmpegrd::MpegReaderVideoBranch::CreateInstance(video);
    b->Connect(reader);
    try {
      reader->SafeActivate();
      ADD_FAILURE();
    } catch (const qverror::InvalidStreamException& e) {
      EXPECT_TRUE(StartsWith(e.what(), "[MpegTSReader::Activate] failed to get in point index."));
    }
    EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
  }
  auto indexer = MakeIndexer(path);
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  // Times are in 27 MHz units, so this is one second, the nominal length of the file. It must be
  // set before activation to take part in the index request.
  reader->SetInPoint(27000000);
  auto vb = Attach<qvmpegrd::MpegReaderVideoBranch>(reader, video);
  auto ab = Attach<qvmpegrd::MpegReaderAudioBranch>(reader, audio);
  EXPECT_FALSE(ab->GetElmInfo());  // nothing before activation
  EXPECT_FALSE(reader->GetStreamInfo(audio));
  reader->SafeActivate();
  // The streams are indexed in branch order, once; the in point is what is asked for.
  ASSERT_EQ(indexer->cids.size(), 2u);
  EXPECT_EQ(indexer->cids[0], video);
  EXPECT_EQ(indexer->cids[1], audio);
  EXPECT_EQ(indexer->starts, 1);
  // More than one position may have been asked for along the way, so the last request is the one
  // compared with the in point.
  ASSERT_FALSE(indexer->requested.empty());
  EXPECT_EQ(indexer->requested.back(), 27000000);
  EXPECT_GT(reader->GetDuration(), 0);
  EXPECT_TRUE(reader->GetStreamInfo(audio));
  // The printed CID leaves out a PID of zero: (0, 0xC1, 0) becomes 0xc1:0x00, while the next
  // check, with PID 0x100, gets 0x0100 in front.
  EXPECT_EQ(Message([&] { reader->PullUnit(qvmpeg::CID(0, 0xC1, 0)); }),
            "[MpegTSReader::FindBranch] failed to find a branch for CID: 0xc1:0x00");
  EXPECT_EQ(Message([&] { reader->GetStreamInfo(qvmpeg::CID(0x100, 0xBD, 0x80)); }),
            "[MpegTSReader::FindBranch] failed to find a branch for CID: 0x0100:0xbd:0x80");
  reader->SafeInactivate();
  // Stream information lives only as long as the activation, so callers must read it before they
  // inactivate the reader.
  EXPECT_FALSE(reader->GetStreamInfo(audio));
  EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
  // Again: no second index start; a new branch asks for a new duration.
  reader->SafeActivate();
  EXPECT_EQ(indexer->starts, 1);
  reader->SafeInactivate();
  // Connecting a branch drops the duration measured earlier, even though its stream is one the
  // reader already served. The value returns to -1 until the next activation.
  auto extra = qvmpegrd::MpegReaderAudioBranch::CreateInstance(audio);
  extra->Connect(reader);
  EXPECT_EQ(reader->GetDuration(), -1);
}

// Two branches of one stream: the reader serves the stream once, through the first record.
TEST(ReaderBase, SecondBranchOfAStreamSharesTheFirst) {
  // Both branches carry the same CID on purpose, so that the reader meets a duplicate when it
  // builds its graph.
  auto indexer = MakeIndexer(PsFile());
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  auto first = Attach<qvmpegrd::MpegReaderAudioBranch>(reader, qvmpeg::CID(0, 0xC0, 0));
  auto second = Attach<qvmpegrd::MpegReaderAudioBranch>(reader, qvmpeg::CID(0, 0xC0, 0));
  reader->SafeActivate();
  first->SafeActivate();
  second->SafeActivate();
  auto* base = dynamic_cast<qvmpegrd::detail::MpegReaderBase*>(reader.get());
  ASSERT_EQ(base->GetBranches().size(), 2u);
  // Both branches keep a record, but the second has no graph of its own; its pulls are served by
  // the first record's chain.
  EXPECT_FALSE(base->GetBranches()[1].graph);
  // Every frame once, whichever branch pulls it.
  const size_t a = readertest::PullAll(*first).size();
  // ffprobe's id for program stream 0xC0 is 0x1c0, hence the different key.
  EXPECT_EQ(a, readertest::ProbePackets(PsFile())[0x1c0].size());
  EXPECT_EQ(readertest::PullAll(*second).size(), 0u);
  reader->SafeInactivate();
}

// A failure on a duration worker reaches the activating thread after every worker ended.
TEST(ReaderBase, DurationWorkerFailureIsRaisedAfterTheJoins) {
  auto indexer = MakeIndexer(PsFile());
  // The last index knows the video stream only: the audio worker's first unit cannot be timed.
  indexer->last.reset(new readertest::Point(0, {{qvmpeg::CID(0, 0xE0, 0), 0}}));
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  auto vb = Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
  auto ab = Attach<qvmpegrd::MpegReaderAudioBranch>(reader, qvmpeg::CID(0, 0xC0, 0));
  try {
    reader->SafeActivate();
    ADD_FAILURE() << "activated";
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_NE(std::string(e.what()).find("The requested CID: 0xc0:0x00 is not found"),
              std::string::npos);
  }
  // A failed activation must leave the reader as if it had never run: no duration, in point 0 and
  // a closed source. The second activation below depends on that.
  EXPECT_EQ(reader->GetDuration(), -1);
  EXPECT_EQ(reader->GetInPoint(), 0);
  EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
  // The next activation with a good index works.
  indexer->last.reset();
  reader->SafeActivate();
  EXPECT_GT(reader->GetDuration(), 0);
  reader->SafeInactivate();
}

TEST(ReaderBase, StreamWithoutDataAfterThePositionJustEnds) {
  // A VBI stream the file does not have: its branch ends, the others and the duration stay.
  auto indexer = MakeIndexer(PsFile());
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  auto vb = Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
  // The file's only audio stream is 0xC0, so no packet for 0xC5 ever turns up.
  auto absent = Attach<qvmpegrd::MpegReaderAudioBranch>(reader, qvmpeg::CID(0, 0xC5, 0));
  reader->SafeActivate();
  vb->SafeActivate();
  absent->SafeActivate();
  EXPECT_GT(reader->GetDuration(), 0);
  // An empty unit means the end of the stream. It is returned without an exception, so a missing
  // stream looks like one that has run out.
  EXPECT_FALSE(absent->GetNextUnit());
  EXPECT_EQ(readertest::PullAll(*vb).size(), 25u);
  reader->SafeInactivate();
}

// A branch that cannot parse its stream fails the activation: nothing is delivered silently.
TEST(ReaderBase, BranchThatCannotParseItsStreamFailsTheActivation) {
  auto indexer = MakeIndexer(TsFile());
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  auto vb = Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0x100, 0xE0, 0));
  // The file's AC-3 stream read as SMPTE 302M.
  auto wrong = Attach<qvmpegrd::MpegReaderSmpte302mBranch>(reader, qvmpeg::CID(0x101, 0xBD, 0));
  // The error has to come from activation itself. If it appeared only while pulling, a caller
  // could take the branch for an empty stream.
  EXPECT_THROW(reader->SafeActivate(), qverror::InvalidStreamException);
  EXPECT_FALSE(reader->IsActive());
  EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
}

// After the last index point the file has only a short tail without the start of any PES
// packet: the branches end there, and the duration is 0.
TEST(ReaderBase, NoPayloadStartAfterTheLastIndexEndsTheBranches) {
  const std::string path = TsFile();
  auto indexer = MakeIndexer(path);
  // The test finds its index position by scanning the packets itself, so it does not depend on how
  // long a file ffmpeg happens to write.
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  // Just past the last packet that starts a PES packet of either stream.
  int64_t after = 0;
  // Transport packets are 188 bytes long, and the bound leaves out an incomplete one at the end of
  // the file.
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    // The PID is 13 bits wide: the low five bits of the second byte and the whole third byte. With
    // 0x41 and 0x01 this gives (0x01 << 8) | 0x01 = 0x101.
    const int pid = ((bytes[at + 1] & 0x1F) << 8) | bytes[at + 2];
    // Bit 0x40 marks a packet in which a PES packet starts. Each hit moves the position to the
    // byte after that packet, so the last hit wins.
    if ((bytes[at + 1] & 0x40) && (pid == 0x100 || pid == 0x101)) after = int64_t(at) + 188;
  }
  // Guards the test's own setup: if the last payload start were in the final packet, there would
  // be no tail left to read.
  ASSERT_LT(after, int64_t(bytes.size()));
  const qvmpeg::CID video(0x100, 0xE0, 0), ac3(0x101, 0xBD, 0);
  // Both streams have clock 0 at this point and no unit follows to be measured, so the duration
  // comes out as 0.
  indexer->last.reset(new readertest::Point(after, {{video, 0}, {ac3, 0}}));
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  auto vb = Attach<qvmpegrd::MpegReaderVideoBranch>(reader, video);
  auto ab = Attach<qvmpegrd::MpegReaderAc3Branch>(reader, ac3);
  reader->SafeActivate();
  EXPECT_EQ(reader->GetDuration(), 0);
  vb->SafeActivate();
  ab->SafeActivate();
  // The override touches only the last index. Delivery still starts at the in point, so all 25
  // pictures come out although the duration is 0.
  EXPECT_EQ(readertest::PullAll(*vb).size(), 25u);
  // One second at 48 kHz holds about 31 AC-3 frames of 1536 samples. The loose lower bound leaves
  // room for the encoder's and muxer's handling of the ends.
  EXPECT_GT(readertest::PullAll(*ab).size(), 20u);
  reader->SafeInactivate();
}

// A PID the file does not carry never shows a payload start: that branch ends, the others
// and the duration stay.
TEST(ReaderBase, AbsentTransportStreamEndsItsBranch) {
  auto indexer = MakeIndexer(TsFile());
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  auto vb = Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0x100, 0xE0, 0));
  auto absent = Attach<qvmpegrd::MpegReaderAudioBranch>(reader, qvmpeg::CID(0x1FF, 0xC0, 0));
  reader->SafeActivate();
  // One second is 27,000,000 units and the tolerance of 1,080,000 is one picture at 25 per second.
  // The absent stream must not pull the result down to zero.
  EXPECT_NEAR(double(reader->GetDuration()), 27e6, 1080000.0);
  vb->SafeActivate();
  absent->SafeActivate();
  EXPECT_FALSE(absent->GetNextUnit());
  EXPECT_EQ(readertest::PullAll(*vb).size(), 25u);
  reader->SafeInactivate();
}

// The reader counts its branches' reader, not the branches: dropping both frees both.
TEST(ReaderBase, ReaderAndBranchesDoNotKeepEachOtherAlive) {
  auto indexer = MakeIndexer(PsFile());
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  // A plain pointer adds no reference of its own, so the counts below belong to the reader pointer
  // and the branch alone.
  qvmpegrd::MpegReader* raw = reader.get();
  {
    auto vb = qvmpegrd::MpegReaderVideoBranch::CreateInstance(qvmpeg::CID(0, 0xE0, 0));
    vb->Connect(reader);
    // One reference is the local pointer's, the other the connected branch's. The reader holds
    // none on the branch, so leaving the scope destroys it and the count falls back to 1.
    EXPECT_EQ(raw->RefCountForTesting(), 2);
  }
  EXPECT_EQ(raw->RefCountForTesting(), 1);
  reader.reset();
  // Only the local pointer still holds the indexer, which shows that the reader was really
  // destroyed and let go of it.
  EXPECT_EQ(indexer.use_count(), 1);
}

// ---------------------------------------------------------------------------------------
// Graphs.

template <class T>
int Count(const qvstream::GraphManagerPtr& g) {
  // The cast also matches derived classes, so counting with a base such as StreamTSAdjuster finds
  // every kind of stream adjuster in the graph.
  std::vector<qvstream::ElementPtr> v;
  g->GetElements(v);
  int n = 0;
  for (auto& e : v)
    if (dynamic_cast<T*>(e.get())) ++n;
  return n;
}

// Finds elements by name where the test has no type to cast to, such as the timed parser
// templates. The prefix must include the escaped angle brackets exactly as the element's name has
// them.
int CountNamed(const qvstream::GraphManagerPtr& g, const std::string& prefix) {
  std::vector<qvstream::ElementPtr> v;
  g->GetElements(v);
  int n = 0;
  for (auto& e : v)
    if (StartsWith(e->GetName(), prefix)) ++n;
  return n;
}

using Branches = qvmpegrd::detail::MpegReaderBase::BranchList;

// Only the CID and the branch are filled in; graph, output and wrap are for BuildGraph to set. The
// record keeps a plain pointer and the argument's references end with this call, so the caller
// must hold the branches for as long as it uses the list.
Branches MakeList(std::vector<std::pair<qvmpeg::CID, qvmpeg::MpegElmSourcePtr>> b) {
  Branches list;
  for (auto& p : b) {
    qvmpegrd::detail::MpegReaderBase::ST_BRANCH r;
    r.cid = p.first;
    r.branch = p.second.get();
    list.push_back(r);
  }
  return list;
}

// Calls BuildGraph directly, without connecting or activating anything, and inspects what it
// leaves behind: the part shared by all streams in the internal graph, and one chain for each
// entry in the list.
TEST(ReaderGraph, TransportStreamGraphs) {
  auto indexer = MakeIndexer(TsFile());
  const qvmpeg::CID video(0x100, 0xE0, 0), ac3(0x101, 0xBD, 0);
  auto vb = qvmpegrd::MpegReaderVideoBranch::CreateInstance(video);
  auto ab = qvmpegrd::MpegReaderAc3Branch::CreateInstance(ac3);
  for (bool adjust : {true, false}) {
    SCOPED_TRACE(adjust ? "adjusted" : "not adjusted");
    qvmpegrd::detail::MpegTSReader reader(indexer);
    reader.SetUseTSAdjuster(adjust);
    reader.SetProgramNumber(7);
    Branches list = MakeList({{video, vb}, {ac3, ab}});
    reader.BuildGraph(indexer->GetGraphSource(), list);
    const qvstream::GraphManagerPtr& internal = reader.GetInternalGraph();
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->GetName(), "MpegTSReader Graph");
    EXPECT_EQ(internal->GetDescription(), "MpegTSReader internal graph");
    // The adjuster has two halves that must come and go together: one element in the shared graph
    // and one in each branch's chain.
    EXPECT_EQ(Count<qvmpegrd::detail::TSAdjuster>(internal), adjust ? 1 : 0);
    EXPECT_EQ(Count<qvmpeg::MpegTSParser>(internal), 1);
    EXPECT_EQ(Count<qvmpeg::MpegTSPacketSplitter>(internal), 1);
    EXPECT_EQ(bool(reader.GetTSAdjuster()), adjust);
    const auto& v = list[0];
    EXPECT_EQ(Count<qvmpeg::MpegTSPacketSplitterBranch>(v.graph), 1);
    EXPECT_EQ(Count<qvmpeg::MpegTStoPES>(v.graph), 1);
    EXPECT_EQ(Count<qvmpegrd::detail::MpegVideoTimedParser>(v.graph), 1);
    EXPECT_EQ(Count<qvmpeg::MpegVideoPLPatcher>(v.graph), 1);
    EXPECT_EQ(Count<qvmpegrd::detail::MpegVideoStreamTSAdjuster>(v.graph), adjust ? 1 : 0);
    // Being in the graph is not enough: the adjuster must be the chain's output, or units would
    // leave without passing through it. When it is switched off, another element is the output.
    EXPECT_EQ(bool(dynamic_cast<qvmpegrd::detail::MpegVideoStreamTSAdjuster*>(v.output.get())),
              adjust);
    // The wrap function has to match the chain's kind, since it is chosen along with the parser
    // for that stream.
    EXPECT_EQ(v.wrap, qvmpegrd::detail::kWrapVideo);
    const auto& a = list[1];
    EXPECT_EQ(Count<qvmpeg::MpegTStoPES>(a.graph), 1);
    // The element's name has a backslash before each angle bracket, so the literal doubles it.
    EXPECT_EQ(CountNamed(a.graph, "MpegTimedParser\\< class qvmpeg::Ac3Source , ...\\>"), 1);
    EXPECT_EQ(Count<qvmpegrd::detail::Ac3AudioStreamTSAdjuster>(a.graph), adjust ? 1 : 0);
    EXPECT_EQ(a.wrap, qvmpegrd::detail::kWrapAc3);
    EXPECT_EQ(reader.GetProgramNumber(), 7);
  }
  // The other kinds, one chain each.
  struct Kind {
    // Owns the branch, which keeps the plain pointer in the list valid while the case runs.
    qvmpeg::MpegElmSourcePtr element;
    std::function<bool(const qvstream::GraphManagerPtr&)> has;
    qvmpegrd::detail::WrapFunction wrap;
  };
  // All four kinds use this one CID, SMPTE 302M and AAC included. The transport reader thus picks
  // its chain by the class of the branch and not by the stream id.
  const qvmpeg::CID cid(0x105, 0xC0, 0);
  const Kind kinds[] = {
      {qvmpegrd::MpegReaderAudioBranch::CreateInstance(cid),
       [](auto& g) {
         return CountNamed(g, "MpegTimedParser\\< class qvmpeg::MpegAudioSource , ...\\>") == 1 &&
                Count<qvmpegrd::detail::MpegAudioStreamTSAdjuster>(g) == 1;
       },
       qvmpegrd::detail::kWrapMpegAudio},
      {qvmpegrd::MpegReaderVela8ChPcmBranch::CreateInstance(cid),
       [](auto& g) {
         return Count<qvmpeg::Vela8ChPcmParser>(g) == 1 &&
                Count<qvmpeg::MpegPacketToPayload>(g) == 1 &&
                Count<qvmpegrd::detail::Vela8ChPcmStreamTSAdjuster>(g) == 1;
       },
       qvmpegrd::detail::kWrapVela8ChPcm},
      {qvmpegrd::MpegReaderSmpte302mBranch::CreateInstance(cid),
       [](auto& g) {
         // Timed like the other sound kinds, so it shares their time line.
         return CountNamed(g, "MpegTimedParser\\< class qvaes3::Smpte302mSource , ...\\>") == 1 &&
                Count<qvmpegrd::detail::Smpte302mAudioStreamTSAdjuster>(g) == 1;
       },
       qvmpegrd::detail::kWrapSmpte302m},
      {qvmpegrd::MpegReaderAacBranch::CreateInstance(cid),
       [](auto& g) {
         return CountNamed(g, "MpegTimedParser\\< class qvaac::AACSource , ...\\>") == 1 &&
                Count<qvmpegrd::detail::AacAudioStreamTSAdjuster>(g) == 1;
       },
       qvmpegrd::detail::kWrapAac},
  };
  for (const Kind& k : kinds) {
    // SetUseTSAdjuster is not called here, yet each case expects an adjuster in its chain, so this
    // also pins down that adjusting is on by default.
    qvmpegrd::detail::MpegTSReader reader(indexer);
    Branches list = MakeList({{cid, k.element}});
    reader.BuildGraph(indexer->GetGraphSource(), list);
    // A reference to the object makes typeid report the concrete branch class, so a failure names
    // the kind that went wrong.
    const auto& element = *k.element;
    EXPECT_TRUE(k.has(list[0].graph)) << platform::TypeName(typeid(element));
    EXPECT_EQ(list[0].wrap, k.wrap);
  }

  // Kinds the transport reader has no chain for.
  auto pcm = qvmpegrd::MpegReaderPcmAudioBranch::CreateInstance(qvmpeg::CID(0x101, 0xBD, 0xA0));
  auto sub = qvmpegrd::MpegReaderSubPicBranch::CreateInstance(qvmpeg::CID(0x102, 0xBD, 0x20));
  for (auto& [cid, element, text] :
       std::vector<std::tuple<qvmpeg::CID, qvmpeg::MpegElmSourcePtr, std::string>>{
           {qvmpeg::CID(0x101, 0xBD, 0xA0), pcm, "0x0101:0xbd:0xa0"},
           {qvmpeg::CID(0x102, 0xBD, 0x20), sub, "0x0102:0xbd:0x20"}}) {
    // The exception reports the concrete class of the branch, with the word class and the detail
    // namespace in front, because that class is what the transport reader chose by.
    const std::string type = text == "0x0101:0xbd:0xa0"
                                 ? "class qvmpegrd::detail::MpegReaderPcmAudioBranch"
                                 : "class qvmpegrd::detail::MpegReaderSubPicBranch";
    qvmpegrd::detail::MpegTSReader reader(indexer);
    Branches list = MakeList({{cid, element}});
    try {
      reader.BuildGraph(indexer->GetGraphSource(), list);
      ADD_FAILURE() << text;
    } catch (const qverror::InvalidStreamTypeException& e) {
      EXPECT_TRUE(StartsWith(e.what(), "The specified stream type is not supported. CID: " + text));
      EXPECT_EQ(e.GetStreamType(), type);
    }
    // A refused list must not leave a half-built graph in the reader.
    EXPECT_FALSE(reader.GetInternalGraph());
  }
}

// Here the choice is made by stream id, and for 0xBD and 0xBF by the substream id as well. Under
// 0xBF, 0x15 is ancillary audio while 0x25 and 0x3A are VBI; under 0xBD, 0x81 is AC-3, 0xA2 PCM
// and 0x21 a subpicture.
TEST(ReaderGraph, ProgramStreamChainsByStreamId) {
  auto indexer = MakeIndexer(PsFile());
  // One audio branch with a default CID stands in every list, even for video and subpictures. The
  // chains still come out right because the CID in the list decides, not the class of this branch.
  auto any = qvmpegrd::MpegReaderAudioBranch::CreateInstance(qvmpeg::CID());
  struct Case {
    qvmpeg::CID cid;
    std::function<bool(const qvstream::GraphManagerPtr&)> has;
    qvmpegrd::detail::WrapFunction wrap;
    // Tells whether the kind ends in a stream adjuster when adjusting is on. VBI and subpictures
    // do not, so their chains end the same way in both passes.
    bool adjusted;
  };
  const Case cases[] = {
      {{0, 0xE3, 0},
       [](auto& g) { return Count<qvmpegrd::detail::MpegVideoTimedParser>(g) == 1; },
       qvmpegrd::detail::kWrapVideo,
       true},
      {{0, 0xC7, 0},
       [](auto& g) {
         return CountNamed(g, "MpegTimedParser\\< class qvmpeg::MpegAudioSource , ...\\>") == 1;
       },
       qvmpegrd::detail::kWrapMpegAudio,
       true},
      {{0, 0xBF, 0x15},
       [](auto& g) { return Count<qvmediastream::AncillaryAudioParser>(g) == 1; },
       qvmpegrd::detail::kWrapAncillaryAudio,
       true},
      {{0, 0xBF, 0x25},
       [](auto& g) {
         // For 0x25 the timer is checked too, since a VBI parser alone would not show that the
         // units get their times.
         return Count<qvmediastream::AncillaryVBIParser>(g) == 1 &&
                Count<qvmediastream::AncillaryTimer<qvmediastream::VBISource,
                                                    qvmediastream::VBIUnit>>(g) == 1;
       },
       qvmpegrd::detail::kWrapVBI,
       false},
      {{0, 0xBF, 0x3A},
       [](auto& g) { return Count<qvmediastream::AncillaryVBIParser>(g) == 1; },
       qvmpegrd::detail::kWrapVBI,
       false},
      {{0, 0xBD, 0x81},
       [](auto& g) {
         return CountNamed(g, "MpegTimedParser\\< class qvmpeg::Ac3Source , ...\\>") == 1;
       },
       qvmpegrd::detail::kWrapAc3,
       true},
      {{0, 0xBD, 0xA2}, [](auto&) { return true; }, qvmpegrd::detail::kWrapVobPcm, true},
      {{0, 0xBD, 0x21},
       [](auto& g) { return Count<qvvob::SubPicParser>(g) == 1; },
       qvmpegrd::detail::kWrapSubPic,
       false},
  };
  for (bool adjust : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.cid.ToString() + (adjust ? " adjusted" : ""));
      qvmpegrd::detail::MpegPSReader reader(indexer);
      reader.SetUseTSAdjuster(adjust);
      Branches list = MakeList({{c.cid, any}});
      reader.BuildGraph(indexer->GetGraphSource(), list);
      ASSERT_TRUE(reader.GetInternalGraph());
      EXPECT_EQ(reader.GetInternalGraph()->GetName(), "MpegPSReader internal Graph");
      // The broken packet skipper follows the same switch as the adjuster: with adjusting off,
      // neither is in the shared graph.
      EXPECT_EQ(Count<qvmpegrd::detail::BrokenPacketSkipper>(reader.GetInternalGraph()),
                adjust ? 1 : 0);
      EXPECT_EQ(Count<qvmpegrd::detail::TSAdjuster>(reader.GetInternalGraph()), adjust ? 1 : 0);
      EXPECT_TRUE(c.has(list[0].graph));
      EXPECT_EQ(list[0].wrap, c.wrap);
      // Both conditions must hold. With adjusting on, 0xC7 gives true and 0x25 gives false; with
      // it off, every case gives false.
      EXPECT_EQ(bool(dynamic_cast<qvmpegrd::detail::StreamTSAdjuster*>(list[0].output.get())),
                adjust && c.adjusted);
    }
  }
  // A known stream id is not enough: 0xBF with 0x45 and 0xBD with 0x01 are refused for their
  // substream, 0xBC for the stream id itself.
  for (const qvmpeg::CID& cid :
       {qvmpeg::CID(0, 0xBF, 0x45), qvmpeg::CID(0, 0xBD, 0x01), qvmpeg::CID(0, 0xBC, 0)}) {
    qvmpegrd::detail::MpegPSReader reader(indexer);
    Branches list = MakeList({{cid, any}});
    try {
      reader.BuildGraph(indexer->GetGraphSource(), list);
      ADD_FAILURE() << cid.ToString();
    } catch (const qverror::InvalidStreamTypeException& e) {
      EXPECT_TRUE(StartsWith(e.what(), "The specified stream type is not supported"));
      // The choice went by id, so there is no class to report and the type is "unknown", unlike
      // the transport reader's class name.
      EXPECT_EQ(e.GetStreamType(), "unknown");
    }
    EXPECT_FALSE(reader.GetInternalGraph());
  }
}

// A SMPTE 302M branch asks for the server-archive front end; a program stream whose map
// lists no uncompressed audio is refused.
TEST(ReaderGraph, ArchiveFrontEndNeedsUncompressedAudio) {
  auto indexer = MakeIndexer(PsFile());
  auto aes3 = qvmpegrd::MpegReaderSmpte302mBranch::CreateInstance(qvmpeg::CID(0, 0xBD, 0x01));
  auto video = qvmpegrd::MpegReaderVideoBranch::CreateInstance(qvmpeg::CID(0, 0xE0, 0));
  qvmpegrd::detail::MpegPSReader reader(indexer);
  // The video entry would be fine by itself, so the refusal is due to the SMPTE 302M branch. The
  // same CID with an audio branch fails above with an unsupported type; here the branch's class
  // selects the front end first, and the error is a different one.
  Branches list = MakeList({{qvmpeg::CID(0, 0xE0, 0), video}, {qvmpeg::CID(0, 0xBD, 0x01), aes3}});
  try {
    reader.BuildGraph(indexer->GetGraphSource(), list);
    ADD_FAILURE();
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_TRUE(StartsWith(e.what(),
                           "seachange raw data analyser shows that no uncompressed audio streams"));
    EXPECT_EQ(e.GetParameterName(), "ET_SEACHANGE_AES3");
    EXPECT_EQ(e.GetValue(), "enum mpeg elementary type");
  }
  EXPECT_FALSE(reader.GetInternalGraph());
  // The source must be closed again after the refusal, as it is when the factory refuses a file.
  EXPECT_FALSE(indexer->GetGraphSource()->source->IsActive());
}

TEST(ReaderGraph, VideoStreamReaderServesOneStreamWithoutAdjuster) {
  const std::string path =
      tv3test::EnsureMedia("rd_kind.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25",
                                           "-t", "0.5", "-c:v", "mpeg2video", "-f", "mpeg2video"});
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(MakeIndexer(path));
  // Asked for on purpose: the checks below show that this reader builds its chain without an
  // adjuster all the same.
  reader->SetUseTSAdjuster(true);
  auto vb = qvmpegrd::MpegReaderVideoBranch::CreateInstance(qvmpeg::CID(0, 0xE0, 0));
  vb->Connect(reader);
  auto second = qvmpegrd::MpegReaderVideoBranch::CreateInstance(qvmpeg::CID(0, 0xE1, 0));
  // The limit of one stream is enforced when the branch connects, before any activation, and a
  // different stream id does not get around it.
  EXPECT_THROW(second->Connect(reader), qverror::InvalidParameterException);
  reader->SafeActivate();
  auto* base = dynamic_cast<qvmpegrd::detail::MpegReaderBase*>(reader.get());
  // An elementary stream has nothing to split, so there is no shared graph and the single branch's
  // chain holds everything.
  EXPECT_FALSE(base->GetInternalGraph());
  EXPECT_EQ(Count<qvmpegrd::detail::StreamTSAdjuster>(base->GetBranches()[0].graph), 0);
  // Without an adjuster at the end, the video timer itself is the chain's output.
  EXPECT_TRUE(dynamic_cast<qvmpeg::MpegVideoTimer*>(base->GetBranches()[0].output.get()));
  reader->SafeInactivate();
}

}  // namespace
