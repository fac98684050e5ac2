// The worker's end of the command protocol, driven word by word as the controller drives it.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <memory>

#include "peer_process.h"
#include "qvipc/outproc_channel.h"
#include "qvipc/outproc_protocol.h"
#include "qvipc/outproc_records.h"
#include "qvipc/process.h"

using namespace qvgridenc::detail;
using namespace qvipctest;

namespace {

const std::string kFolder = "/opt/tv3/codecs";

class WorkerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = CreateOutprocChannel(name_);
    ASSERT_EQ(worker_.Ask("worker " + name_ + " " + std::to_string(getpid()) + " " +
                          std::to_string(module_) + " " + kFolder),
              "serving");
  }
  void TearDown() override {
    if (!quit_) return;
    EXPECT_EQ(Exchange({QUIT}), 0);
    EXPECT_EQ(worker_.Read(), "worker-ended 1");
    EXPECT_EQ(worker_.Ask("exit"), "bye");
    EXPECT_EQ(worker_.Wait(), 0);
    channel_.reset();
    EXPECT_TRUE(ObjectsNamed(name_).empty());
    EXPECT_TRUE(ObjectsNamed(ModuleHex()).empty());
  }
  // The part of this test's source unit names that no other test program shares.
  std::string ModuleHex() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "_0x%08x", module_);
    return buf;
  }

  // Sends the words, then reads the one answer; -1000 when the channel failed.
  int64_t Exchange(std::initializer_list<int64_t> words) {
    bool ok = false;
    for (int64_t w : words)
      if (!channel_->Send(w, ok)) return -1000;
    const int64_t answer = channel_->Receive(ok);
    return ok ? answer : -1000;
  }

  boost::shared_ptr<qvipc::SharedSection> Unit(uint32_t id, const std::string& payload) {
    SourceUnitHeader head{kBufferUnit, 0, 0};
    return WriteSourceUnit(id, uint32_t(getpid()), module_, &head, sizeof head, payload.data(),
                           payload.size());
  }

  // RESULT_UNIT until the end of the results, acknowledging each; the ids go to `ids`.
  std::vector<std::string> Results(std::vector<int64_t>* ids = nullptr) {
    std::vector<std::string> got;
    for (;;) {
      const int64_t id = Exchange({RESULT_UNIT});
      if (id == kNoMoreResults || id == -1000) break;
      auto unit = OpenResultUnit(name_, uint32_t(id), uint32_t(uint64_t(id) >> 32));
      got.emplace_back(reinterpret_cast<const char*>(unit->GetPt()), unit->GetSize());
      if (ids) ids->push_back(id);
      EXPECT_EQ(Exchange({ACK_RESULT_UNIT, id}), 0);
    }
    return got;
  }

  std::string name_ = UniqueName("chan");
  uint32_t module_ = 0x7e570000u + uint32_t(getpid() & 0xffff);
  boost::shared_ptr<OutprocChannel> channel_;
  Peer worker_;
  bool quit_ = true;
};

}  // namespace

TEST_F(WorkerProtocolTest, ServesWholeSegmentsInTheControllersOrder) {
  ASSERT_EQ(Exchange({START_SEGMENT}), 0);
  {
    MpegParamRecord param{};
    param.duration = 12345;
    auto section = WriteGridParamRecord(name_, param);
    ASSERT_EQ(Exchange({ENCODE_PARAM}), 0);
  }
  {
    SourceVideoInfoRecord info{};
    info.has_frame_size = 1;
    info.width = 720;
    info.height = 576;
    auto section = WriteSourceVideoInfoRecord(name_, info);
    ASSERT_EQ(Exchange({SOURCE_INFO}), 0);
  }
  {
    const std::string extra = "skip_frames=2";
    auto section = WriteExtraDataRecord(name_, std::vector<uint8_t>(extra.begin(), extra.end()));
    ASSERT_EQ(Exchange({EXTRA_DATA}), 0);
  }
  {
    std::array<std::string, kDllLocationCount> paths;
    paths[0] = kFolder + "/xqempeg3.so";
    auto section = WriteDllLocationRecord(name_, MakeDllLocationRecord(paths, kFolder));
    ASSERT_EQ(Exchange({DLL_LOCATION}), 0);
  }
  ASSERT_EQ(Exchange({SOURCE_TYPE, kBufferUnit}), 0);
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("unit " + std::to_string(i));
    const uint32_t id = NextSourceUnitId();
    auto unit = Unit(id, sent.back());
    ASSERT_EQ(Exchange({SOURCE_UNIT, int64_t(int32_t(id))}), 0);
  }
  ASSERT_EQ(Exchange({END_UNIT}), 0);
  std::vector<int64_t> ids;
  std::vector<std::string> results = Results(&ids);
  ASSERT_EQ(results.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(results.begin(), results.begin() + 10), sent);
  EXPECT_EQ(results[10], "start param=0/12345 info=720x576 extra=skip_frames=2 dll0=" + kFolder +
                             "/xqempeg3.so type=4 units=10");
  // Eleven results, and none of them answered with the end-of-results word.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}));
  ASSERT_EQ(Exchange({END_SEGMENT}), 0);

  // The next segment on the same worker, this one without source units.
  ASSERT_EQ(Exchange({START_SEGMENT}), 0);
  ASSERT_EQ(Exchange({END_UNIT}), 0);
  EXPECT_EQ(Results(), std::vector<std::string>{"start units=0"});
  ASSERT_EQ(Exchange({END_SEGMENT}), 0);
}

TEST_F(WorkerProtocolTest, RefusesWhatItCannotDoAndKeepsServing) {
  ASSERT_EQ(Exchange({START_SEGMENT}), 0);
  // A record of codec paths outside the codec folder, written by something else.
  DllLocationRecord outside{};
  const std::string evil = "/tmp/evil.so";
  std::memcpy(outside.entries[0], evil.data(), evil.size());
  {
    auto section = WriteDllLocationRecord(name_, outside);
    EXPECT_NE(Exchange({DLL_LOCATION}), 0);
  }
  // A section that is not there.
  EXPECT_NE(Exchange({ENCODE_PARAM}), 0);
  EXPECT_NE(Exchange({SOURCE_UNIT, 424242}), 0);
  EXPECT_NE(Exchange({SOURCE_TYPE, 5}), 0);
  EXPECT_NE(Exchange({ACK_RESULT_UNIT, 77}), 0);
  EXPECT_NE(Exchange({99}), 0);
  // An id with its top bit set travels sign-extended and still names its unit.
  auto unit = Unit(0x80000005u, "high");
  EXPECT_EQ(Exchange({SOURCE_UNIT, int64_t(int32_t(0x80000005u))}), 0);
  EXPECT_EQ(Exchange({END_UNIT}), 0);
  EXPECT_EQ(Results().front(), "high");
  EXPECT_EQ(Exchange({END_SEGMENT}), 0);
}

// Units through the ring: each slot is mapped once and named again by its word; the answers
// say which slots the worker has let go of, a slot it still holds is not the controller's to
// fill, and a worker whose every slot is held says so instead of waiting for ever.
TEST_F(WorkerProtocolTest, RingSlotsComeBackAsTheWorkerLetsGoOfThem) {
  ASSERT_EQ(Exchange({START_SEGMENT}), 0);
  ASSERT_EQ(Exchange({SOURCE_TYPE, kBufferUnit}), 0);
  std::map<std::pair<uint32_t, uint64_t>, boost::shared_ptr<qvipc::SharedSection>> ring;
  // Writes `payload` into slot `slot` of generation `generation` (made, larger than the unit,
  // on first use) and hands it over; the worker's answer.
  auto send = [&](uint32_t slot, uint64_t generation, const std::string& payload) {
    auto& section = ring[{slot, generation}];
    if (!section)
      section = qvipc::SharedSection::CreateFreshInstance(
          RingSlotSectionName(name_, slot, generation), nullptr, payload.size() + 64);
    SourceUnitHeader head{kBufferUnit, 0, 0};
    WriteSourceUnitInto(section->GetPt(), section->GetSize(), &head, sizeof head, payload.size(),
                        [&](uint8_t* p) { std::memcpy(p, payload.data(), payload.size()); });
    return Exchange({SourceSlotWord(slot, generation)});
  };
  struct Step {
    const char* what;
    uint32_t slot;
    uint64_t generation;
    const char* payload;
    int64_t answer;
  } steps[] = {
      {"copied at once: let go of", 0, 1, "first", 1},
      {"the same slot again, mapped already", 0, 1, "second", 1},
      {"held by the encode", 1, 1, "hold one", 0},
      {"a slot made afresh", 0, 2, "third", 1},
      {"a held slot is refused", 1, 1, "again", -1},
      {"held too", 2, 1, "hold two", 0},
      {"past the largest ring", uint32_t(kMostRingSlots), 1, "far", -1},
      {"larger than a result section", 3, 1, "", 0b1000},
  };
  const std::string large(600000, 'x');  // more than a result section holds at first
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(send(s.slot, s.generation, *s.payload ? s.payload : large), s.answer);
  }
  // Slots 1 and 2 are held and the encode takes every unit: only a further slot helps.
  EXPECT_EQ(Exchange({WAIT_SLOT}), kRingStarved);
  // The end of the units lets go of them; the next answer names both.
  ASSERT_EQ(Exchange({END_UNIT}), 0);
  EXPECT_EQ(Exchange({WAIT_SLOT}), 0b110);
  // The results, each copied out of the worker's result section before the next command; a
  // result larger than the section comes in one made afresh.
  std::vector<std::string> results;
  std::vector<uint32_t> generations;
  for (int64_t word; (word = Exchange({RESULT_COPY})) > 0;) {
    if (generations.empty() || generations.back() != GenerationOfResult(word))
      generations.push_back(GenerationOfResult(word));
    auto section = qvipc::SharedSection::OpenInstance(
        ResultSectionName(name_, GenerationOfResult(word)), qvipc::SharedSection::READ);
    ASSERT_LE(SizeOfResult(word), section->GetSize());
    // Each result as its length and its bytes; this handler codes none ahead, so one each.
    uint32_t n = 0;
    ASSERT_GE(SizeOfResult(word), kResultLengthBytes);
    std::memcpy(&n, section->GetPt(), kResultLengthBytes);
    ASSERT_EQ(n + kResultLengthBytes, SizeOfResult(word));
    results.emplace_back(reinterpret_cast<const char*>(section->GetPt()) + kResultLengthBytes, n);
  }
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(results.begin(), results.begin() + 6),
            (std::vector<std::string>{"first", "second", "hold one", "third", "hold two", large}));
  EXPECT_EQ(generations, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(Exchange({END_SEGMENT}), 0);
  // Nothing is held between segments: a WAIT_SLOT then is out of step and refused.
  ASSERT_EQ(Exchange({START_SEGMENT}), 0);
  EXPECT_LT(Exchange({WAIT_SLOT}), 0);
  ASSERT_EQ(Exchange({END_SEGMENT}), 0);
}

TEST_F(WorkerProtocolTest, KilledWorkerEndsTheControllersWaitAndLeavesNothing) {
  quit_ = false;
  ASSERT_EQ(Exchange({START_SEGMENT}), 0);
  MpegParamRecord param{};
  auto held = WriteGridParamRecord(name_, param);
  auto unit = Unit(NextSourceUnitId(), "pending");
  // The controller watches its worker; the worker's end ends every wait on the channel.
  boost::shared_ptr<OutprocChannel> watched = channel_;
  auto watch =
      std::make_unique<qvipc::ProcessWatch>(worker_.pid(), [watched] { watched->Deactivate(); });
  auto waiting = std::async(std::launch::async, [this] {
    bool ok = true;
    channel_->Receive(ok);
    return ok;
  });
  worker_.Kill();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  bool ok = true;
  EXPECT_FALSE(channel_->Send(ENCODE_PARAM, ok));
  // The wait may end while the watch is still deactivating the channel: as the controller does,
  // drop the watch first, which waits for it.
  watch.reset();
  watched.reset();
  held.reset();
  unit.reset();
  channel_.reset();
  EXPECT_TRUE(ObjectsNamed(name_).empty());
  EXPECT_TRUE(ObjectsNamed(ModuleHex()).empty());
}

TEST(OutprocWorkerTest, WorkerStopsWhenItsControllerEnds) {
  const std::string name = UniqueName("chan");
  Peer controller, worker;
  ASSERT_EQ(worker.Ask("worker " + name + " " + std::to_string(controller.pid()) + " 1 " + kFolder),
            "serving");
  controller.Kill();
  EXPECT_EQ(worker.Read(), "worker-ended 0");
  EXPECT_EQ(worker.Ask("exit"), "bye");
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_TRUE(ObjectsNamed(name).empty());
}
