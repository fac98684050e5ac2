// The cell-joint and packet elements on hand-made pictures and packets.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "dvd_media.h"
#include "qverror/exceptions.h"
#include "qvstream/graph_manager.h"
#include "tpi/config_list.h"
#include "vntsvob/config.h"
#include "vntsvob/fake_audio.h"
#include "vntsvob/gop_elements.h"
#include "vntsvob/packet_elements.h"

namespace {

// A coded picture: coding type, display fields, and, with a GOP header, its closed bit.
class Picture : public qvmpeg::MpegVideoUnit {
 public:
  Picture(int type, int fields, int gop, int id) : type_(type), fields_(fields), id_(id) {
    if (gop >= 0) bytes_ = {0, 0, 1, 0xB8, 0, 0, 0, uint8_t(gop ? 0x40 : 0)};
    bytes_.push_back(uint8_t(id));
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return uint32_t(bytes_.size()); }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  bool IsFrameStart() const override { return true; }
  bool IsFrameEnd() const override { return true; }
  bool HasSequenceEndCode() const override { return false; }
  int GetSequenceHeaderOffset() const override { return -1; }
  int GetSequenceExtensionOffset() const override { return -1; }
  int GetGopHeaderOffset() const override { return bytes_.size() > 1 ? 0 : -1; }
  int GetPictureHeaderOffset() const override { return -1; }
  int GetPictureCodingExtensionOffset() const override { return -1; }
  int GetPictureCodingType() const override { return type_; }
  int GetDisplayFieldCount() const override { return fields_; }
  int GetPictureStructure() const override { return fields_ == 1 ? 1 : 3; }
  int Id() const { return id_; }

 private:
  std::vector<uint8_t> bytes_;
  int type_, fields_, id_;
};

// "I" opens an open GOP, "C" a closed one; "i", "P", "B" follow; an optional digit after a
// letter gives its fields (default 2).
std::vector<boost::intrusive_ptr<Picture>> Pictures(const std::string& s, int first_id = 0) {
  std::vector<boost::intrusive_ptr<Picture>> out;
  int id = first_id;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    int fields = 2;
    if (i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '9') fields = s[++i] - '0';
    const int type = c == 'B' ? 3 : c == 'P' ? 2 : 1;
    const int gop = c == 'I' ? 0 : c == 'C' ? 1 : -1;
    out.push_back(new Picture(type, fields, gop, id++));
  }
  return out;
}

template <class Interface, class Unit>
class Queue : public Interface {
 public:
  explicit Queue(std::vector<boost::intrusive_ptr<Unit>> units) : units_(std::move(units)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (next_ < units_.size()) unit = units_[next_++];
    ++pulls_;
  }
  size_t Pulls() const { return pulls_; }

 private:
  std::vector<boost::intrusive_ptr<Unit>> units_;
  size_t next_ = 0, pulls_ = 0;
};

class VideoQueue : public Queue<qvmpeg::MpegVideoSource, Picture> {
 public:
  using Queue::Queue;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info.reset(); }
};

std::vector<int> Ids(qvmpeg::MpegVideoSource& source) {
  std::vector<int> ids;
  while (qvmpeg::MpegVideoUnitPtr u = source.NextTypedUnit())
    ids.push_back(static_cast<Picture*>(u.get())->Id());
  return ids;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(FirstIPDistance, MeasuresTheBPicturesAfterTheFirstFrameAndDeliversEverything) {
  struct Case {
    const char* pictures;
    int distance;
    size_t read_ahead;  // pulls the activation made
  } cases[] = {
      {"IBBPBBP", 4, 4},  // two B frames
      {"IPBBP", 0, 2},    // P right after the I
      {"I1P1BBP", 4, 5},  // a frame of two field pictures, then the B count
      {"IiiiP", 0, 2},    // only I pictures: one read beyond the first frame
      {"I", 0, 2},        // ends after the first frame: the end marker is queued
      {"IB3B3P", 6, 4},   // repeated fields count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pictures);
    const auto pictures = Pictures(c.pictures);
    boost::intrusive_ptr<VideoQueue> source(new VideoQueue(pictures));
    auto first = vntsvob::FirstIPDistance::CreateInstance();
    first->Connect(source);
    auto graph = qvstream::GraphManager::CreateInstance();
    graph->Register(source);
    graph->Register(first);
    graph->Activate();
    EXPECT_EQ(first->GetDistance(), c.distance);
    EXPECT_FALSE(first->StartsClosedGop());
    EXPECT_EQ(source->Pulls(), c.read_ahead);
    EXPECT_EQ(Ids(*first), Range(0, int(pictures.size())));
    graph->Inactivate();
  }
}

TEST(FirstIPDistance, ACellOpeningWithABPictureFailsItsActivation) {
  boost::intrusive_ptr<VideoQueue> source(new VideoQueue(Pictures("BBIP")));
  auto first = vntsvob::FirstIPDistance::CreateInstance();
  first->Connect(source);
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(first);
  try {
    graph->Activate();
    FAIL() << "activated";
  } catch (const qverror::InvalidStreamParamException& e) {
    EXPECT_EQ(e.GetParameterName(), "PictureType");
    EXPECT_EQ(e.GetValue(), "3");
    EXPECT_NE(std::string(e.what()).find("not starting with I-Pic or P-Pic"), std::string::npos);
  }
  graph->Inactivate();
}

// Runs `pictures` through a GOP store given `store`; returns the ids it delivered.
std::vector<int> ThroughStore(const vntsvob::GopStorePtr& gop, const std::string& pictures,
                              int first_id, vntsvob::GopUnitsPtr store) {
  boost::intrusive_ptr<VideoQueue> source(new VideoQueue(Pictures(pictures, first_id)));
  gop->Connect(source);
  gop->SetStore(std::move(store));
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(gop);
  graph->Activate();
  std::vector<int> ids = Ids(*gop);
  graph->Inactivate();
  return ids;
}

TEST(GopStore, HandsTheLastGopToTheNextCellsStoreWhichReplaysItFirst) {
  // Two GOPs of 15 pictures; the store keeps the second.
  auto one = vntsvob::GopStore::CreateInstance();
  EXPECT_EQ(ThroughStore(one,
                         "CPBBPBBPBBPBBPB"
                         "IBBPBBPBBPBBPBB",
                         0, nullptr),
            Range(0, 30));
  EXPECT_EQ(one->GetStoredFrameCount(), 15);
  // The open GOP's two opening B pictures refer to the GOP before the store.
  EXPECT_EQ(one->GetDecodableFrameCount(), 13);
  vntsvob::GopUnitsPtr store = one->GetStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 15u);
  EXPECT_EQ(one->GetStoredFrameCount(), 0);
  EXPECT_EQ(one->GetDecodableFrameCount(), 0);

  // The next cell: the 15 stored pictures first, then its own; its GOP header empties the
  // store before its first picture is stored.
  auto two = vntsvob::GopStore::CreateInstance();
  std::vector<int> want = Range(15, 30);
  for (int id : Range(100, 106)) want.push_back(id);
  EXPECT_EQ(ThroughStore(two, "IBBPBB", 100, store), want);
  EXPECT_EQ(two->GetStoredFrameCount(), 6);

  // After GetStore a new activation replays nothing.
  auto three = vntsvob::GopStore::CreateInstance();
  three->GetStore();
  EXPECT_EQ(ThroughStore(three, "IP", 200, three->GetStore()), (std::vector<int>{200, 201}));
}

TEST(GopStore, CountsFramesByFieldsAndOpensOnlyOpenGops) {
  struct Case {
    const char* pictures;
    int64_t stored, decodable;
  } cases[] = {
      {"IP3P3P3", 5, 5},  // (2 + 3 + 3 + 3) / 2
      {"CBBPBB", 6, 6},   // a closed GOP's B pictures need nothing before it
      {"IBBPBB", 6, 4},
      {"PBBP", 4, 2},  // no GOP header: the first B pictures lack what came before too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pictures);
    auto gop = vntsvob::GopStore::CreateInstance();
    ThroughStore(gop, c.pictures, 0, nullptr);
    EXPECT_EQ(gop->GetStoredFrameCount(), c.stored);
    EXPECT_EQ(gop->GetDecodableFrameCount(), c.decodable);
  }
}

// --- packets

class Packet : public qvmpeg::MpegPacketUnit {
 public:
  Packet(qvmpeg::CID cid, int flags, int64_t pts, int64_t dts, int id)
      : cid_(cid), flags_(flags), pts_(pts), dts_(dts), id_(uint8_t(id)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(&id_); }
  uint32_t GetSize() const override { return 1; }
  qvmpeg::CID GetCID() const override { return cid_; }
  int32_t GetHeaderLength() const override { return 0; }
  int32_t GetPtsDtsFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return dts_; }

 private:
  qvmpeg::CID cid_;
  int flags_;
  int64_t pts_, dts_;
  uint8_t id_;
};

using PacketQueue = Queue<qvmpeg::MpegPacketSource, Packet>;
constexpr int64_t kSecond = 27000000;
const qvmpeg::CID kVideo(0, 0xE0, 0), kAudio(0, 0xBD, 0x80), kSub(0, 0xBD, 0x20);

TEST(PacketCIDChecker, BringsALaggingSubPictureStreamForwardWithEmptyPackets) {
  // The sub-picture stream's last packet at 1 s, then video alone up to 4.5 s.
  std::vector<boost::intrusive_ptr<Packet>> in = {
      new Packet(kSub, 2, kSecond, 0, 1), new Packet(kVideo, 2, kSecond + kSecond / 2, 0, 2),
      new Packet(kVideo, 3, 5 * kSecond, 4 * kSecond + kSecond / 2, 3),  // DTS 4.5 s counts
  };
  boost::intrusive_ptr<PacketQueue> source(new PacketQueue(in));
  auto checker = vntsvob::PacketCIDChecker::CreateInstance();
  checker->Connect(source);
  checker->AddStream(kVideo);
  checker->AddStream(kSub);
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(checker);
  graph->Activate();
  std::vector<std::string> out;
  while (qvmpeg::MpegPacketUnitPtr p = checker->NextTypedUnit()) {
    if (dynamic_cast<vntsvob::PacketCIDChecker::FakeSubPicUnit*>(p.get())) {
      EXPECT_EQ(p->GetCID(), kSub);
      EXPECT_EQ(p->GetPtsDtsFlags(), 3);
      EXPECT_EQ(p->GetPTS(), p->GetDTS());
      ASSERT_EQ(p->GetSize(), 1u);
      EXPECT_EQ(p->GetBuffer()[0], 0);
      out.push_back("fake " + std::to_string(p->GetPTS() / kSecond));
    } else {
      out.push_back("packet " + std::to_string(p->GetBuffer()[0]));
    }
  }
  graph->Inactivate();
  // One fake a call at 2, 3 and 4 s (1, 2 and 3 s after its last time), then the held packet.
  EXPECT_EQ(out, (std::vector<std::string>{"packet 1", "packet 2", "fake 2", "fake 3", "fake 4",
                                           "packet 3"}));
}

TEST(PacketCIDChecker, ALaggingStreamOfAnotherKindGetsNoFakePacket) {
  std::vector<boost::intrusive_ptr<Packet>> in = {
      new Packet(kAudio, 2, 0, 0, 1),
      new Packet(kVideo, 2, 3 * kSecond, 0, 2),
      new Packet(kVideo, 0, 0, 0, 3),
  };
  boost::intrusive_ptr<PacketQueue> source(new PacketQueue(in));
  auto checker = vntsvob::PacketCIDChecker::CreateInstance();
  checker->Connect(source);
  checker->AddStream(kVideo);
  checker->AddStream(kAudio);
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(checker);
  graph->Activate();
  std::vector<int> ids;
  while (qvmpeg::MpegPacketUnitPtr p = checker->NextTypedUnit()) {
    EXPECT_EQ(dynamic_cast<vntsvob::PacketCIDChecker::FakeSubPicUnit*>(p.get()), nullptr);
    ids.push_back(p->GetBuffer()[0]);
  }
  graph->Inactivate();
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
}

// A stream nobody watches (here a second sound track) seen first while a watched one lags:
// its packet is queued under a new entry, and every packet still comes out once, in order.
TEST(PacketCIDChecker, AnUnwatchedStreamSeenWhileAWatchedOneLagsKeepsEveryPacket) {
  const qvmpeg::CID other(0, 0xBD, 0x81);
  std::vector<boost::intrusive_ptr<Packet>> in = {
      new Packet(kSub, 2, 0, 0, 1),
      new Packet(kVideo, 2, kSecond / 2, 0, 2),
      new Packet(other, 2, 3 * kSecond, 0, 3),
      new Packet(kVideo, 2, 3 * kSecond, 0, 4),
  };
  boost::intrusive_ptr<PacketQueue> source(new PacketQueue(in));
  auto checker = vntsvob::PacketCIDChecker::CreateInstance();
  checker->Connect(source);
  checker->AddStream(kVideo);
  checker->AddStream(kSub);
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(checker);
  graph->Activate();
  std::vector<std::string> out;
  while (qvmpeg::MpegPacketUnitPtr p = checker->NextTypedUnit()) {
    if (dynamic_cast<vntsvob::PacketCIDChecker::FakeSubPicUnit*>(p.get()))
      out.push_back("fake " + std::to_string(p->GetPTS() / kSecond));
    else
      out.push_back("packet " + std::to_string(p->GetBuffer()[0]));
  }
  graph->Inactivate();
  // The lagging video is let on with the new stream's packet; the sub-picture gets fakes.
  EXPECT_EQ(out, (std::vector<std::string>{"packet 1", "packet 2", "packet 3", "fake 1", "fake 2",
                                           "packet 4"}));
}

// Without a lead time the untimed packets before the first timed one cannot be placed and
// are dropped; with one they are kept and start at it.
TEST(PacketPTSGetter, SkipsPacketsBeforeTheFirstPresentationTime) {
  struct Case {
    std::vector<boost::intrusive_ptr<Packet>> in;
    int64_t lead;
    int64_t pts;
    bool used_lead;
    std::vector<int> ids;
  } cases[] = {
      {{new Packet(kVideo, 0, 0, 0, 1), new Packet(kVideo, 3, 700, 400, 2),
        new Packet(kVideo, 0, 0, 0, 3)},
       -1,
       700,  // the PTS, not the DTS
       false,
       {2, 3}},
      {{new Packet(kVideo, 0, 0, 0, 1), new Packet(kVideo, 0, 0, 0, 2)}, -1, 0, false, {}},
      {{new Packet(kVideo, 0, 0, 0, 1), new Packet(kVideo, 3, 700, 400, 2),
        new Packet(kVideo, 0, 0, 0, 3)},
       500,
       500,
       true,
       {1, 2, 3}},
      // A timed first packet keeps its own time.
      {{new Packet(kVideo, 2, 700, 0, 1), new Packet(kVideo, 0, 0, 0, 2)}, 500, 700, false, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lead);
    boost::intrusive_ptr<PacketQueue> source(new PacketQueue(c.in));
    auto getter = vntsvob::PacketPTSGetter::CreateInstance();
    getter->SetLeadTime(c.lead);
    getter->Connect(source);
    auto graph = qvstream::GraphManager::CreateInstance();
    graph->Register(source);
    graph->Register(getter);
    graph->Activate();
    EXPECT_EQ(getter->GetPTS(), c.pts);
    EXPECT_EQ(getter->UsedLeadTime(), c.used_lead);
    std::vector<int> ids;
    while (qvmpeg::MpegPacketUnitPtr p = getter->NextTypedUnit()) ids.push_back(p->GetBuffer()[0]);
    EXPECT_EQ(ids, c.ids);
    graph->Inactivate();
  }
}

// The start time of a VOB unit from the navigation pack that opens it; anything else, also a
// pack cut short, gives none.
TEST(NavigationStartTime, ReadsThePresentationStartOfTheUnit) {
  std::vector<uint8_t> nav(2048, 0);
  const uint8_t pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
  std::copy(std::begin(pack), std::end(pack), nav.begin());
  const uint8_t system[] = {0, 0, 1, 0xBB, 0, 2, 0x80, 0x01};
  std::copy(std::begin(system), std::end(system), nav.begin() + 14);
  const uint8_t pci[] = {0, 0, 1, 0xBF, 0x03, 0xD4, 0x00};
  std::copy(std::begin(pci), std::end(pci), nav.begin() + 22);
  // Start time 90 kHz 0x0001C2D6 (115414) after the pack number, category and masks.
  const uint8_t start[] = {0x00, 0x01, 0xC2, 0xD6};
  std::copy(std::begin(start), std::end(start), nav.begin() + 29 + 12);
  struct Case {
    size_t size;
    int patch_at;  // -1 none
    uint8_t value;
    int64_t want;
  } cases[] = {
      {2048, -1, 0, 115414 * 300}, {40, -1, 0, -1},  // cut inside the presentation control packet
      {2048, 3, 0xE0, -1},                           // not a pack
      {2048, 28, 0x01, -1},  // the search information, not the presentation control
      {2048, 17, 0xE0, -1},  // a video packet where the navigation should be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch_at);
    std::vector<uint8_t> d(nav.begin(), nav.begin() + long(c.size));
    if (c.patch_at >= 0) d[size_t(c.patch_at)] = c.value;
    EXPECT_EQ(vntsvob::NavigationStartTime(d.data(), d.size()), c.want);
  }
}

}  // namespace

namespace {

TEST(PacketCarry, GivesTheCarriedPacketFirstAndKeepsTheLastItPassed) {
  std::vector<boost::intrusive_ptr<Packet>> in = {new Packet(kAudio, 2, 10, 0, 2),
                                                  new Packet(kAudio, 2, 20, 0, 3)};
  boost::intrusive_ptr<PacketQueue> source(new PacketQueue(in));
  auto carry = vntsvob::PacketCarry::CreateInstance();
  carry->Connect(source);
  carry->SetCarried(new Packet(kAudio, 2, 0, 0, 1));
  auto graph = qvstream::GraphManager::CreateInstance();
  graph->Register(source);
  graph->Register(carry);
  graph->Activate();
  std::vector<int> ids;
  while (qvmpeg::MpegPacketUnitPtr p = carry->NextTypedUnit()) ids.push_back(p->GetBuffer()[0]);
  graph->Inactivate();
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(carry->GetLast());
  EXPECT_EQ(carry->GetLast()->GetBuffer()[0], 3);
}

}  // namespace

namespace {

// The placeholder sound: units of at most 1000 sample frames of zeros in the format set, the
// channel mask by the channel count, nothing at all for a duration of 0.
TEST(FakeAudio, SilenceOfTheFormatSet) {
  struct Case {
    int32_t rate, channels, bits;
    uint64_t duration;
    int32_t frames, container, mask;
  } cases[] = {
      {48000, 2, 16, 27000000, 1000, 2, 0x3},   {48000, 6, 24, 27000000, 1000, 4, 0x3F},
      {96000, 4, 20, 27000000, 1000, 4, 0},     {48000, 1, 16, 270000, 480, 2, 0x4},
      {48000, 5, 16, 27000000, 1000, 2, 0x607}, {48000, 2, 16, 0, 0, 2, 0x3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, duration " + std::to_string(c.duration));
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    vntsvob::FakeAudioPtr fake = vntsvob::FakeAudio::CreateInstance();
    fake->SetDuration(c.duration);
    fake->SetFormat(c.rate, c.channels, c.bits);
    graph->Register(fake);
    graph->Activate();
    qvpcm::PcmInfoPtr info;
    fake->GetInfo(info);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetContainerSize(), c.container);
    EXPECT_EQ(info->GetChannelMask(), c.mask);
    EXPECT_EQ(info->GetBitsPerSample(), c.bits);
    for (int i = 0; i < 3; ++i) {
      qvpcm::IlvPcmUnitPtr unit = fake->NextTypedUnit();
      if (c.frames == 0) {
        EXPECT_FALSE(unit);
        break;
      }
      ASSERT_TRUE(unit);
      EXPECT_EQ(unit->GetSampleCount(), c.frames);
      ASSERT_EQ(unit->GetSize(), uint32_t(c.frames * c.channels * c.container));
      EXPECT_EQ(unit->GetChannelStep(0), c.channels);
      EXPECT_EQ(unit->GetChannelData(1), unit->GetBuffer() + c.container);
      for (uint32_t b = 0; b < unit->GetSize(); ++b) ASSERT_EQ(unit->GetBuffer()[b], 0);
    }
    graph->Inactivate();
  }
}

}  // namespace

namespace {

// What the short reads of a title found is kept per title: the parts' field order and
// pulldown, the sound streams' identifiers and the format their decoder gives, read once.
TEST(TitleInfo, PartsAndStreamsAreReadOnceAndKept) {
  struct Case {
    std::string dir;
    int parts;
    int32_t field_order;
    bool soft_pulldown;
    qvmpeg::CID sound;
    int channels;
  } cases[] = {{vobtest::SurroundVideoTs(), 1, 3, false, qvmpeg::CID(0, 0xBD, 0x80), 6},
               {vobtest::FilmVideoTs(), 2, 2, true, qvmpeg::CID(0, 0xC0, 0), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_FALSE(c.dir.empty());
    TPIConfigList list;
    vntsvob::CConfig config(qvvob::VMG::CreateInstance(c.dir + "VIDEO_TS.IFO"));
    const std::string codecs = std::string(VNTSVOB_CODEC_DIR) + "/";
    config.SetCodecPaths(codecs + "xqempeg3.dll", codecs + "qvac3d.dll");
    config.SetAc3Options(true, "");
    config.Initialize(&list);
    auto video = config.GetVideoInfo(0);
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->probed);
    EXPECT_EQ(video->field_order, c.field_order);
    EXPECT_EQ(video->soft_pulldown, c.soft_pulldown);
    EXPECT_EQ(config.GetVideoInfo(0), video);
    EXPECT_FALSE(config.GetVideoInfo(c.parts));
    auto audio = config.GetAudioInfo(c.sound);
    ASSERT_TRUE(audio);
    ASSERT_TRUE(audio->pcm);
    EXPECT_EQ(audio->pcm->GetChannels(), c.channels);
    EXPECT_EQ(config.GetAudioChannels(), c.channels);
    auto title = config.GetTitleInfo(config.GetTitleNumber());
    ASSERT_TRUE(title);
    ASSERT_EQ(title->audio.size(), 1u);
    EXPECT_EQ(title->audio[0], audio);
    EXPECT_FALSE(config.GetAudioInfo(qvmpeg::CID(0, 0xBD, 0xA0)));
    EXPECT_FALSE(config.GetTitleInfo(config.GetTitleCount()));
  }
}

}  // namespace
