// Per-stream timestamp adjusters and the cross-stream reconciler, over small unit lists.
#include "qvmpegrd/ts_adjuster.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvstream/graph_manager.h"
#include "stream_info_doubles.h"
#include "tv3test/support.h"

using qvmpeg::CID;
using namespace qvmpegrd::detail;

namespace {

// Times throughout are in 27 MHz ticks, so a 90 kHz stamp counts 300 of them, a 25 fps picture
// lasts 1,080,000 and a 1152-sample frame at 48 kHz lasts 648,000.
constexpr int64_t kSec = 27000000;

// Adds settable stamps and bytes to any unit interface. In the flags, bit 0 announces a PTS and
// bit 1 a DTS; a video unit that also carries a PTT is given 7. The getters return the stored
// values whatever the flags say, so a test can give a unit a time that its flags do not announce.
template <class Base>
struct TimedUnit : Base {
  int flags = 1;
  int64_t pts = 0, dts = 0, ptt = 0;
  std::vector<uint8_t> bytes;
  // The const method sees a const vector, while the interface wants a writable pointer; the cast
  // bridges the two. The pointer lasts as long as the unit and its vector stay unchanged.
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes.size()); }
  int GetTimeFlags() const override { return flags; }
  int64_t GetPTS() const override { return pts; }
  int64_t GetDTS() const override { return dts; }
  int64_t GetPTT() const override { return ptt; }
};

// The rate is a field so that a test can set 0 and check that the duration code does not divide by
// it.
struct AudioInfo : qvmpeg::MpegAudioInfo {
  int rate = 48000;
  int GetStreamType() const override { return 3; }
  int GetBitRate() const override { return 192000; }
  int GetBufferSize() const override { return 0; }
  int GetSampleRate() const override { return rate; }
  bool GetProtectionBit() const override { return true; }
  int GetMode() const override { return 0; }
  bool GetCopyright() const override { return false; }
  bool GetOriginal() const override { return false; }
  int GetEmphasis() const override { return 0; }
};

// GetInfo returns null, so a duration computed for this unit has to take its sample rate from the
// info of the connected source.
struct AudioUnit : TimedUnit<qvmpeg::MpegAudioUnit> {
  int samples = 1152;
  boost::intrusive_ptr<qvmpeg::MpegAudioInfo> GetInfo() const override { return nullptr; }
  int GetSamplesPerFrame() const override { return samples; }
};

struct VideoInfo : qvmpegrdtest::VideoInfoDouble {
  VideoInfo() { size = {720, 576}; }
};

struct VideoUnit : qvmpegrdtest::PictureDouble<TimedUnit<qvmpeg::MpegVideoUnit>> {
  VideoUnit() { coding_type = 1; }
  // A one-field picture reports a field structure (1), and everything else a frame (3). A count of
  // 3 is still a frame picture, one that is shown for an extra field.
  int GetPictureStructure() const override { return fields == 1 ? 1 : 3; }
};

struct Ac3InfoT : qvmpegrdtest::Ac3InfoDouble {
  Ac3InfoT() { stream_type = 0x81; }
};
struct Ac3UnitT : TimedUnit<qvmpeg::Ac3Unit> {
  boost::intrusive_ptr<qvmpeg::Ac3Info> GetInfo() const override { return nullptr; }
};

struct LpcmInfo : qvmpeg::VobPcmInfo {
  int rate = 48000, channels = 2, bits = 16;
  int GetStreamType() const override { return 0x801; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  int GetSampleRate() const override { return rate; }
  int GetChannels() const override { return channels; }
  int GetBitsPerSample() const override { return bits; }
};
// Has no sample count of its own: the length must follow from the byte count together with the
// channels, bits and rate in the source's info.
struct LpcmUnit : TimedUnit<qvmpeg::VobPcmUnit> {
  boost::intrusive_ptr<qvmpeg::VobPcmInfo> GetInfo() const override { return nullptr; }
};

struct AacInfoT : qvaac::AACInfo {
  int rate = 48000;
  int GetStreamType() const override { return 0x0F; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  int GetId() const override { return 1; }
  int GetProtectionAbsent() const override { return 1; }
  int GetProfile() const override { return 1; }
  int GetChannels() const override { return 2; }
  int GetSampleRate() const override { return rate; }
};
struct AacUnitT : TimedUnit<qvaac::AACUnit> {
  // Read through GetSampleCount, which the adjusted wrapper has to forward for the duration to
  // come out right.
  int samples = 1024;
  int GetBufferFullness() const override { return 0x7FF; }
  int GetRawDataBlockCount() const override { return 1; }
  int GetSampleCount() const override { return samples; }
  boost::intrusive_ptr<qvaac::AACInfo> GetInfo() const override { return nullptr; }
};

struct AncInfo : qvmediastream::AncillaryAudioElmInfo {
  int rate = 48000;
  int GetStreamType() const override { return 6; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  int GetSampleRate() const override { return rate; }
  int GetBitsPerSample() const override { return 16; }
  int GetChannels() const override { return 2; }
};
struct AncUnit : TimedUnit<qvmediastream::AncillaryAudioUnit> {};

struct AesInfo : qvaes3::Smpte302mInfo {
  int channels = 2, bits = 16;
  int GetStreamType() const override { return 6; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  int GetChannels() const override { return channels; }
  int GetBitsPerSample() const override { return bits; }
  int GetVideoFrameMode() const override { return 1; }
};
// Sample count from the format's own rule (size and its info).
struct AesUnit : TimedUnit<qvaes3::Smpte302mUnit> {
  // Unlike the other audio units here, this one hands out its own info, so a test must set it as
  // well as the source's.
  boost::intrusive_ptr<qvaes3::Smpte302mInfo> info;
  boost::intrusive_ptr<qvaes3::Smpte302mInfo> GetInfo() const override { return info; }
};

// A stream's timed parser: hands out its units, then null; may fail at one pull.
template <class SourceIface>
class ListSource : public SourceIface {
 public:
  // Units are handed out from the front and removed, so a test that needs the input times
  // afterwards must copy them before pulling.
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> units;
  boost::intrusive_ptr<qvmpeg::MpegElmInfo> info;
  int pulls = 0;
  // Zero-based number of the pull that fails. The default of -1 matches no pull, since the count
  // starts at 0; a test that sets this must also set the failure function.
  int fail_at = -1;
  std::function<void()> failure;
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& i) override { i = info; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    // Clearing first makes null the answer at the end of the list, and leaves no stale unit in the
    // caller's pointer if the failure throws.
    u.reset();
    // The count rises before the throw, so the failure happens once; a later pull would carry on
    // with the units still in the list.
    if (pulls++ == fail_at) failure();
    if (units.empty()) return;
    u = units.front();
    units.pop_front();
  }
};

using VideoList = ListSource<qvmpeg::MpegVideoSource>;
using AudioList = ListSource<qvmpeg::MpegAudioSource>;

// Video at 25 fps from DTS `first`, `count` pictures 40 ms apart.
void AddVideo(VideoList& s, int64_t first, int count) {
  // Units are appended, so calling this again with a later or earlier start puts a clock jump into
  // the same stream.
  for (int i = 0; i < count; ++i) {
    boost::intrusive_ptr<VideoUnit> u(new VideoUnit);
    u->flags = 7;
    // The LL suffix matters: in 32-bit arithmetic the product would overflow from picture 1989 on,
    // and one test asks for 2500 pictures.
    u->dts = first + i * 1080000LL;
    // Presentation trails decoding by two pictures (80 ms), so a test would notice if the adjuster
    // followed PTS where it should follow DTS.
    u->pts = u->dts + 2160000;
    u->ptt = u->dts;
    s.units.push_back(u);
  }
}
// MPEG audio frames of 1152 samples at 48 kHz (24 ms) from PTS `first`.
void AddAudio(AudioList& s, int64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    boost::intrusive_ptr<AudioUnit> u(new AudioUnit);
    // Only the PTS is announced. The DTS field stays 0, so code that measured audio by it would
    // see a clock standing still.
    u->flags = 1;
    u->pts = first + i * 648000LL;
    s.units.push_back(u);
  }
}

// Each format's length is checked against a hand-computed tick count, including inputs with a zero
// rate, a reserved code or no channels, which must give 0 instead of dividing by zero.
TEST(StreamTSAdjuster, Durations) {
  struct VideoCase {
    int num, den, fields;
    int64_t ticks;
  };
  // At 30000/1001 one field lasts 27,000,000 * 1001 / 60000 = 450,450 ticks, so two fields give
  // 900,900 and three give 1,351,350. At 25 fps two fields give 1,080,000.
  for (const VideoCase& c : std::vector<VideoCase>{{30000, 1001, 2, 900900},
                                                   {30000, 1001, 3, 1351350},
                                                   {30000, 1001, 1, 450450},
                                                   {25, 1, 2, 1080000},
                                                   {0, 1, 2, 0}}) {
    boost::intrusive_ptr<VideoList> src(new VideoList);
    boost::intrusive_ptr<VideoInfo> info(new VideoInfo);
    info->rate = c.num ? qvvideo::Rational(c.num, c.den) : qvvideo::Rational(0);
    src->info = info;
    boost::intrusive_ptr<MpegVideoStreamTSAdjuster> a(
        new MpegVideoStreamTSAdjuster(CID(0x100, 0xE0)));
    a->Connect(src);
    boost::intrusive_ptr<VideoUnit> u(new VideoUnit);
    u->fields = c.fields;
    // The length is asked of the adjusted unit, not the raw one, so the wrapper has to pass the
    // field count through.
    EXPECT_EQ(a->GetUnitDuration(a->CreateAdjustedUnit(u, 0)), c.ticks) << c.num << " " << c.fields;
  }
  struct AudioCase {
    int rate, samples;
    int64_t ticks;
  };
  // At 44.1 kHz, 1152 samples come to 705,306.12 ticks, and the fraction is dropped. Adding up
  // such lengths therefore runs slightly short of real time.
  for (const AudioCase& c :
       std::vector<AudioCase>{{48000, 1152, 648000}, {44100, 1152, 705306}, {0, 1152, 0}}) {
    boost::intrusive_ptr<AudioList> src(new AudioList);
    boost::intrusive_ptr<AudioInfo> info(new AudioInfo);
    info->rate = c.rate;
    src->info = info;
    MpegAudioStreamTSAdjuster a(CID(0x101, 0xC0));
    a.Connect(src);
    boost::intrusive_ptr<AudioUnit> u(new AudioUnit);
    u->samples = c.samples;
    EXPECT_EQ(a.GetUnitDuration(u), c.ticks) << c.rate;
  }
  // An AC-3 frame holds 1536 samples: 864,000 ticks at 48 kHz (code 0), 940,408 after truncation
  // at 44.1 kHz (code 1) and 1,296,000 at 32 kHz (code 2). Code 3 is reserved and has no rate,
  // hence 0.
  for (auto [fscod, ticks] :
       std::vector<std::pair<int, int64_t>>{{0, 864000}, {1, 940408}, {2, 1296000}, {3, 0}}) {
    boost::intrusive_ptr<ListSource<qvmpeg::Ac3Source>> src(new ListSource<qvmpeg::Ac3Source>);
    boost::intrusive_ptr<Ac3InfoT> info(new Ac3InfoT);
    info->fscod = fscod;
    src->info = info;
    Ac3AudioStreamTSAdjuster a(CID(0, 0xBD, 0x80));
    a.Connect(src);
    EXPECT_EQ(a.GetUnitDuration(new Ac3UnitT), ticks) << fscod;
  }
  struct LpcmCase {
    int rate, channels, bits;
    size_t bytes;
    int64_t ticks;
  };
  // 1920 bytes of 16-bit stereo are 480 samples a channel, or 10 ms at 48 kHz: 270,000 ticks. At
  // 24 bits they are 320 samples, which at 96 kHz last 90,000 ticks. No channels means a sample
  // size of zero bytes, so the length must be 0.
  for (const LpcmCase& c : std::vector<LpcmCase>{
           {48000, 2, 16, 1920, 270000}, {96000, 2, 24, 1920, 90000}, {48000, 0, 16, 1920, 0}}) {
    boost::intrusive_ptr<ListSource<qvmpeg::VobPcmSource>> src(
        new ListSource<qvmpeg::VobPcmSource>);
    boost::intrusive_ptr<LpcmInfo> info(new LpcmInfo);
    info->rate = c.rate;
    info->channels = c.channels;
    info->bits = c.bits;
    src->info = info;
    VobPcmAudioStreamTSAdjuster a(CID(0, 0xBD, 0xA0));
    a.Connect(src);
    boost::intrusive_ptr<LpcmUnit> u(new LpcmUnit);
    u->bytes.resize(c.bytes);
    EXPECT_EQ(a.GetUnitDuration(u), c.ticks) << c.bits;
  }
  // No info at all: no length, and no division.
  MpegAudioStreamTSAdjuster bare(CID(0, 0xC0));
  EXPECT_EQ(bare.GetUnitDuration(new AudioUnit), 0);
}

TEST(StreamTSAdjuster, DurationsOfFurtherFormats) {
  // 1024 samples at 48 kHz are 1024 * 27,000,000 / 48,000 = 576,000 ticks.
  for (auto [rate, ticks] : std::vector<std::pair<int, int64_t>>{{48000, 576000}, {0, 0}}) {
    boost::intrusive_ptr<ListSource<qvaac::AACSource>> src(new ListSource<qvaac::AACSource>);
    boost::intrusive_ptr<AacInfoT> info(new AacInfoT);
    info->rate = rate;
    src->info = info;
    AacAudioStreamTSAdjuster a(CID(0x102, 0xC0));
    a.Connect(src);
    boost::intrusive_ptr<AacUnitT> u(new AacUnitT);
    auto adjusted = a.CreateAdjustedUnit(u, 7);
    // The cast to a reference throws if the wrapper is not itself an AAC unit, so this also checks
    // that adjusting a unit keeps its type.
    EXPECT_EQ(dynamic_cast<qvaac::AACUnit&>(*adjusted).GetSampleCount(), 1024);
    EXPECT_EQ(a.GetUnitDuration(adjusted), ticks) << rate;
  }
  // An unrecognised rate code reads as 0 Hz: no length, no division.
  for (auto [rate, ticks] :
       std::vector<std::pair<int, int64_t>>{{48000, 648000}, {44100, 705306}, {0, 0}}) {
    boost::intrusive_ptr<ListSource<qvmediastream::AncillaryAudioSource>> src(
        new ListSource<qvmediastream::AncillaryAudioSource>);
    boost::intrusive_ptr<AncInfo> info(new AncInfo);
    info->rate = rate;
    src->info = info;
    MSAncillaryAudioStreamTSAdjuster a(CID(0, 0xBD, 0x00));
    a.Connect(src);
    // The unit has no bytes, yet its length is that of 1152 samples, so the count is fixed by the
    // format and does not come from the size.
    EXPECT_EQ(a.GetUnitDuration(a.CreateAdjustedUnit(new AncUnit, 0)), ticks) << rate;
  }
  struct AesCase {
    int channels, bits;
    // Samples are packed in pairs with 4 extra bits each: a pair takes 5 bytes at 16 bits, 6 at 20
    // and 7 at 24. Six channels are three pairs, which gives 1920 * 6 * 3.
    size_t bytes;
    int64_t ticks;
  };
  // 1920 samples a channel (one 25 Hz frame at 48 kHz) is 1,080,000 ticks.
  for (const AesCase& c : std::vector<AesCase>{{2, 16, 1920 * 5, 1080000},
                                               {2, 24, 1920 * 7, 1080000},
                                               {6, 20, 1920 * 6 * 3, 1080000}}) {
    boost::intrusive_ptr<ListSource<qvaes3::Smpte302mSource>> src(
        new ListSource<qvaes3::Smpte302mSource>);
    boost::intrusive_ptr<AesInfo> info(new AesInfo);
    info->channels = c.channels;
    info->bits = c.bits;
    src->info = info;
    Smpte302mAudioStreamTSAdjuster a(CID(0x103, 0xBD));
    a.Connect(src);
    boost::intrusive_ptr<AesUnit> u(new AesUnit);
    // The sample count is worked out from the unit's own info and size, so the info must be in
    // place before the unit is measured.
    u->info = info;
    u->bytes.resize(c.bytes);
    EXPECT_EQ(a.GetUnitDuration(a.CreateAdjustedUnit(u, 0)), c.ticks)
        << c.channels << " " << c.bits;
  }
}

// The time passed to CreateAdjustedUnit becomes the DTS for video and both PTS and DTS for audio.
// What happens to the other stamps differs between the two, and is checked for each.
TEST(StreamTSAdjuster, AdjustedUnitTimes) {
  MpegVideoStreamTSAdjuster v(CID(0x100, 0xE0));
  boost::intrusive_ptr<VideoUnit> u(new VideoUnit);
  u->flags = 3;
  u->dts = 5 * kSec;
  u->pts = u->dts + 1801800;
  u->ptt = u->dts + 900900;
  u->fields = 3;
  // The new DTS is 1000, and PTS and PTT keep their distances from the old DTS: 1000 + 1,801,800
  // and 1000 + 900,900. The flags go from 3 to 7 because the result carries all three times.
  auto a = v.CreateAdjustedUnit(u, 1000);
  EXPECT_EQ(a->GetTimeFlags(), 7);
  EXPECT_EQ(a->GetDTS(), 1000);
  EXPECT_EQ(a->GetPTS(), 1000 + 1801800);
  EXPECT_EQ(a->GetPTT(), 1000 + 900900);
  EXPECT_EQ(dynamic_cast<qvmpeg::MpegVideoUnit&>(*a).GetFieldCount(), 3);

  MpegAudioStreamTSAdjuster au(CID(0x101, 0xC0));
  // An audio unit without a stamp (flags 0) must leave with a PTS like any other. Its old PTS of
  // 77 is replaced outright, while the PTT of 5 passes through unshifted.
  for (int flags : {0, 1}) {
    boost::intrusive_ptr<AudioUnit> x(new AudioUnit);
    x->flags = flags;
    x->pts = 77;
    x->ptt = 5;
    auto b = au.CreateAdjustedUnit(x, 42);
    EXPECT_EQ(b->GetTimeFlags(), 1);
    EXPECT_EQ(b->GetPTS(), 42);
    EXPECT_EQ(b->GetDTS(), 42);
    EXPECT_EQ(b->GetPTT(), 5);
  }
}

TEST(StreamTSAdjuster, ConnectionsAndActivation) {
  // This adjuster has neither a reconciler nor a source. The message expected below shows that the
  // missing reconciler is reported first.
  MpegAudioStreamTSAdjuster lone(CID(0, 0xC0));
  try {
    lone.SafeActivate();
    FAIL();
  } catch (const qverror::LogicException& e) {
    EXPECT_EQ(e.GetMessage(), "[StreamTSAdjuster::Activate] A PTS Adjuster has not been connected");
  }
  // A reconciler needs at least one registered stream before it can be activated.
  auto rec = TSAdjuster::CreateInstance();
  try {
    rec->SafeActivate();
    FAIL();
  } catch (const qverror::LogicException& e) {
    EXPECT_EQ(e.GetMessage(), "[TSAdjuster::Activate] No streams have been connected");
  }
  // With the reconciler connected, the first check passes and the missing source is what stops
  // activation.
  boost::intrusive_ptr<MpegAudioStreamTSAdjuster> a(new MpegAudioStreamTSAdjuster(CID(0, 0xC0)));
  EXPECT_TRUE(a->ConnectTSAdjuster(rec));
  try {
    a->SafeActivate();
    FAIL();
  } catch (const qverror::LogicException& e) {
    EXPECT_EQ(e.GetMessage(), "[StreamTSAdjuster::Activate] A Source has not been connected");
  }
  // The reconciler tells its streams apart by CID, so a second adjuster with the same one is
  // refused, and reports this by returning false instead of throwing.
  boost::intrusive_ptr<MpegAudioStreamTSAdjuster> twin(new MpegAudioStreamTSAdjuster(CID(0, 0xC0)));
  EXPECT_FALSE(twin->ConnectTSAdjuster(rec));

  boost::intrusive_ptr<AudioList> src(new AudioList);
  boost::intrusive_ptr<MpegAudioStreamTSAdjuster> only_source(
      new MpegAudioStreamTSAdjuster(CID(0, 0xC1)));
  only_source->Connect(src);
  std::vector<qvstream::ElementPtr> s;
  only_source->GetSources(s);
  ASSERT_EQ(s.size(), 1u);
  // The cast goes to the Element base, so that both sides of the comparison are pointers to the
  // same subobject.
  EXPECT_EQ(s[0].get(), static_cast<qvstream::Element*>(src.get()));
  a->Connect(src);
  s.clear();
  a->GetSources(s);
  // With both connections made, the reconciler is listed ahead of the stream's own source.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].get(), static_cast<qvstream::Element*>(rec.get()));
  // A pull for a stream never registered is an end, not an error.
  EXPECT_FALSE(rec->PullAdjustedUnit(CID(9, 9)));
}

// Two streams on one reconciler, activated through a graph manager as a reader would.
struct Pair {
  boost::intrusive_ptr<VideoList> vsrc{new VideoList};
  boost::intrusive_ptr<AudioList> asrc{new AudioList};
  boost::intrusive_ptr<TSAdjuster> rec = TSAdjuster::CreateInstance();
  boost::intrusive_ptr<MpegVideoStreamTSAdjuster> v{
      new MpegVideoStreamTSAdjuster(CID(0x100, 0xE0))};
  boost::intrusive_ptr<MpegAudioStreamTSAdjuster> a{
      new MpegAudioStreamTSAdjuster(CID(0x101, 0xC0))};
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  // Output times and the matching input times, filled side by side in Drain: vout[i] came from
  // vin[i], and aout[i] from ain[i]. Video is recorded by DTS and audio by PTS.
  std::vector<int64_t> vout, aout, vin, ain;

  Pair() {
    vsrc->info = new VideoInfo;
    asrc->info = new AudioInfo;
  }
  // The sources must be filled and any failure set before the units are pulled. Each element is
  // connected first and then registered, so the graph is complete when it is activated.
  void Start() {
    v->Connect(vsrc);
    a->Connect(asrc);
    v->ConnectTSAdjuster(rec);
    a->ConnectTSAdjuster(rec);
    for (qvstream::ElementPtr e : std::vector<qvstream::ElementPtr>{vsrc, asrc, rec, v, a})
      graph->Register(e);
    graph->Activate();
  }
  // Pulls both streams to their ends, always the one that is behind on the output timeline.
  void Drain() {
    bool vend = false, aend = false;
    while (!vend || !aend) {
      // A stream with no output yet counts as -1, which puts it behind one that stands at 0. On
      // the first turn both are -1 and the tie goes to video; the second turn then goes to audio.
      const int64_t vt = vout.empty() ? -1 : vout.back(), at = aout.empty() ? -1 : aout.back();
      // Once one stream has ended, the other is pulled alone until it ends too.
      if (!vend && (aend || vt <= at)) {
        auto u = v->NextTypedUnit();
        if (!u)
          vend = true;
        else {
          vout.push_back(u->GetDTS());
          // The adjusted unit still holds the unit it was made from, and that one keeps its input
          // time. This is how a test gets the input time of each output.
          vin.push_back(
              dynamic_cast<const MpegVideoKind::AdjustedUnit&>(*u).GetWrappedUnit()->GetDTS());
        }
      } else {
        auto u = a->NextTypedUnit();
        if (!u)
          aend = true;
        else {
          aout.push_back(u->GetPTS());
          ain.push_back(
              dynamic_cast<const MpegAudioKind::AdjustedUnit&>(*u).GetWrappedUnit()->GetPTS());
        }
      }
    }
    // Not reached when a pull throws, so tests that expect an exception inactivate the graph
    // themselves.
    graph->Inactivate();
  }
};

// Indexes where consecutive output times differ from the unit duration.
std::vector<size_t> Breaks(const std::vector<int64_t>& out, int64_t d) {
  std::vector<size_t> b;
  // A break is reported at the later unit of the pair, so index 117 means that unit 117 is the
  // first one out of step. Lists of zero or one entry have no breaks.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] - out[i - 1] != d) b.push_back(i);
  return b;
}

TEST(TSAdjuster, FirstUnitsStartAtZeroAndJitterIsAbsorbed) {
  Pair p;
  AddVideo(*p.vsrc, 1 * kSec, 10);
  // The audio starts 200 ms after the video, yet both outputs must start at 0: each stream's first
  // unit is mapped to zero on its own.
  AddAudio(*p.asrc, kSec + kSec / 5, 10);
  // 150 ms late: within the window, so the output ignores it.
  dynamic_cast<AudioUnit&>(*p.asrc->units[4]).pts += 4050000;
  p.Start();
  p.Drain();
  ASSERT_EQ(p.vout.size(), 10u);
  ASSERT_EQ(p.aout.size(), 10u);
  EXPECT_EQ(p.vout[0], 0);
  EXPECT_EQ(p.aout[0], 0);
  // The late unit must neither open a hole in the output nor cause a second correction when the
  // next unit is back on schedule.
  EXPECT_TRUE(Breaks(p.vout, 1080000).empty());
  EXPECT_TRUE(Breaks(p.aout, 648000).empty());
}

// Video measured by its decoding times, which lead its presentation (and the sound) by one
// picture, as multiplexers write them. When every stream jumps by the same amount, forward or
// back by any size, both run on without a hole: the video does not land a picture late.
TEST(TSAdjuster, EqualJumpsOfAllStreamsLeaveNoHole) {
  for (const int64_t jump : {1000 * kSec, -2 * kSec, -70 * kSec, -12 * 3600 * kSec}) {
    SCOPED_TRACE(jump / kSec);
    Pair p;
    // Starting at 13 hours keeps the times positive even after the jump back by 12 hours, and
    // below the 33-bit wrap at about 26.5 hours. The sound starts one picture (40 ms) after the
    // first DTS.
    const int64_t v0 = 13 * 3600 * kSec, a0 = v0 + 1080000;
    // 75 pictures of 40 ms and 125 frames of 24 ms both last exactly 3 s. The second halves start
    // at that end plus the jump, so removing the jump leaves no remainder in either stream.
    AddVideo(*p.vsrc, v0, 75);   // 3 s
    AddAudio(*p.asrc, a0, 125);  // 3 s
    AddVideo(*p.vsrc, v0 + 3 * kSec + jump, 50);
    AddAudio(*p.asrc, a0 + 3 * kSec + jump, 80);
    p.Start();
    p.Drain();
    ASSERT_EQ(p.vout.size(), 125u);
    ASSERT_EQ(p.aout.size(), 205u);
    // Comparing with an empty list makes a failure print the indexes that broke.
    EXPECT_EQ(Breaks(p.vout, 1080000), std::vector<size_t>{});
    EXPECT_EQ(Breaks(p.aout, 648000), std::vector<size_t>{});
  }
}

struct JumpCase {
  const char* name;
  int64_t vjump, ajump;  // input times where each stream resumes after 3 s of data
};

// Both streams jump together (a splice, or the 33-bit clock wrapping backwards): one
// whole-source discontinuity; each output runs on within one unit plus the pre-splice end
// offset, and both streams' input-to-output mappings shift by the same amount.
TEST(TSAdjuster, WholeSourceDiscontinuity) {
  // The 90 kHz stamp wraps after 2^33 counts, and each count is 300 ticks here.
  const int64_t wrap = (int64_t(1) << 33) * 300;
  // In the splice, video resumes at 500 s and audio 100 ms later. In the wrap case they resume at
  // 0.5 s and 0.54 s on the restarted clock.
  for (const JumpCase& c :
       std::vector<JumpCase>{{"splice", 500 * kSec, 500 * kSec + kSec / 10},
                             {"wrap", wrap - wrap + kSec / 2, kSec / 2 + kSec / 25}}) {
    Pair p;
    // A resume time below one second marks the wrap case. Its video starts 4 s before the wrap and
    // ends 1 s before it, so the clock is seen to fall back to near zero.
    const int64_t v0 = c.vjump < kSec ? wrap - 4 * kSec : kSec;
    const int64_t a0 = v0 + kSec / 5;
    AddVideo(*p.vsrc, v0, 75);   // 3 s
    AddAudio(*p.asrc, a0, 117);  // 2.808 s
    AddVideo(*p.vsrc, c.vjump, 50);
    AddAudio(*p.asrc, c.ajump, 80);
    p.Start();
    p.Drain();
    ASSERT_EQ(p.vout.size(), 125u) << c.name;
    ASSERT_EQ(p.aout.size(), 197u) << c.name;
    const auto vb = Breaks(p.vout, 1080000), ab = Breaks(p.aout, 648000);
    // The video may run on without any break, but the audio must show exactly one, at its first
    // unit after the 117 that precede the jump.
    ASSERT_LE(vb.size(), 1u) << c.name;
    ASSERT_EQ(ab.size(), 1u) << c.name;
    EXPECT_EQ(ab[0], 117u);
    // Pre-splice ends: video at v0 + 3 s, audio at a0 + 2.808 s; the later one is the mark.
    const int64_t vend = v0 + 75 * 1080000LL, aend = a0 + 117 * 648000LL;
    // Video ends at v0 + 3 s and audio at v0 + 0.2 + 2.808 = v0 + 3.008 s, so the audio end is the
    // mark, 216,000 ticks past the video's.
    const int64_t latest = std::max(vend, aend);
    const int64_t vstep = p.vout[75] - p.vout[74], astep = p.aout[117] - p.aout[116];
    EXPECT_GE(vstep, 1080000) << c.name;
    // This allows the video one picture plus those 8 ms: a step of at most 1,296,000 ticks.
    EXPECT_LE(vstep, 1080000 + (latest - vend)) << c.name;
    EXPECT_GE(astep, 648000) << c.name;
    // The audio itself ends at the mark, so its slack is the distance by which it resumes after
    // the video. For the splice that is 100 ms, which gives at most 648,000 + 2,700,000 ticks.
    EXPECT_LE(astep, 648000 + (latest - aend) + (c.ajump - c.vjump)) << c.name;
    // One common shift of the input-to-output mapping for both streams.
    EXPECT_EQ((p.aout[117] - p.ain[117]) - (p.aout[0] - p.ain[0]),
              (p.vout[75] - p.vin[75]) - (p.vout[0] - p.vin[0]))
        << c.name;
    // Every output time is non-negative and rising.
    for (size_t i = 1; i < p.vout.size(); ++i) EXPECT_GT(p.vout[i], p.vout[i - 1]);
  }
}

// Three seconds cut out of the audio only: its clock skips 3 s, the video is untouched.
TEST(TSAdjuster, GapInOneStreamMovesOnlyThatClock) {
  Pair p;
  // The video runs to 20 s, well past the 13 s at which the audio resumes. It has no jump to match
  // the audio's, which makes this a gap in one stream and not a new clock.
  AddVideo(*p.vsrc, 0, 500);  // 20 s
  AddAudio(*p.asrc, 0, 416);  // to 9.984 s
  AddAudio(*p.asrc, 13 * kSec, 200);
  p.Start();
  p.Drain();
  ASSERT_EQ(p.vout.size(), 500u);
  EXPECT_TRUE(Breaks(p.vout, 1080000).empty());
  // Both streams begin at time 0, so with no clock shifted the output equals the input unit for
  // unit.
  for (size_t i = 0; i < p.vout.size(); ++i) EXPECT_EQ(p.vout[i], p.vin[i]);
  const auto ab = Breaks(p.aout, 648000);
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0], 416u);
  // The hole from 9.984 s to 13 s stays in the output, which keeps the later sound in step with
  // the picture.
  EXPECT_EQ(p.aout[416], 13 * kSec);
  for (size_t i = 0; i < p.aout.size(); ++i) EXPECT_EQ(p.aout[i], p.ain[i]);
}

TEST(TSAdjuster, OneMinuteGapIsRefused) {
  Pair p;
  AddVideo(*p.vsrc, 0, 2500);  // 100 s of continuous video
  // The audio stops at 417 * 24 ms = 10.008 s and resumes at 80 s. That leaves about 70 s, over
  // the limit of one minute, during which the video shows no jump.
  AddAudio(*p.asrc, 0, 417);
  AddAudio(*p.asrc, 80 * kSec, 10);
  p.Start();
  try {
    p.Drain();
    FAIL();
  } catch (const qverror::InvalidStreamException& e) {
    // The stream that jumped is named first, then the one in which no matching jump was found.
    EXPECT_EQ(e.GetMessage(),
              "There is at least a 1 minute gap in time stamp values between a jump in one stream "
              "(CID=0x0101, 0xC0, 0x00) and a corresponding jump in another stream (CID=0x0100, "
              "0xE0, 0x00).");
  }
  p.graph->Inactivate();
}

// A read error is never an early end: it reaches the puller, like an invalid stream does.
TEST(TSAdjuster, UpstreamFailuresReachThePuller) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"read error", [] { throw qverror::FileIOException("a.ts", "read failed", "test", 1); }},
      {"invalid stream", [] { throw qverror::InvalidStreamException("bad", "test", 1); }},
      {"plain", [] { throw std::runtime_error("boom"); }},
  };
  for (const Case& c : cases) {
    Pair p;
    AddVideo(*p.vsrc, 0, 20);
    AddAudio(*p.asrc, 0, 30);
    // The sixth audio pull fails, with units still waiting in both lists. If the error were taken
    // for an end of stream, Drain would finish normally and the check for a throw would fail.
    p.asrc->fail_at = 5;
    p.asrc->failure = c.fail;
    p.Start();
    EXPECT_ANY_THROW(p.Drain()) << c.name;
    p.graph->Inactivate();
  }
}

// Exactly 200 ms off is a jump for the stream being pulled, yet continuous for a stream
// drained during the look-ahead.
TEST(TSAdjuster, ToleranceBoundIsAJumpOnlyForTheRequester) {
  Pair p;
  AddVideo(*p.vsrc, 0, 3);  // ends before the audio's jump, so it cannot make it a gap
  AddAudio(*p.asrc, 0, 5);
  // Five frames end at 3,240,000 ticks (120 ms), so the sixth is late by exactly the tolerance.
  // The three pictures cover the same 120 ms and end there.
  AddAudio(*p.asrc, 5 * 648000LL + TSAdjuster::kJumpTolerance, 5);
  p.Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.a->NextTypedUnit());
  // The audio's sixth unit jumps; draining the audio itself takes it as continuous, so its
  // clock is not moved and its units come out back to back.
  std::vector<int64_t> out;
  while (auto u = p.a->NextTypedUnit()) out.push_back(u->GetPTS());
  ASSERT_EQ(out.size(), 5u);
  // The first unit after the jump lands where the fifth frame ended, so the 200 ms have vanished
  // from the output.
  EXPECT_EQ(out[0], 5 * 648000LL);
  EXPECT_TRUE(Breaks(out, 648000).empty());
  size_t video = 0;
  while (p.v->NextTypedUnit()) ++video;
  // The look-ahead made for the audio must not lose any video unit.
  EXPECT_EQ(video, 3u);
  p.graph->Inactivate();
}

TEST(TSAdjuster, StreamEndingWhileAnotherIsServed) {
  Pair p;
  AddVideo(*p.vsrc, 0, 100);
  AddAudio(*p.asrc, 0, 10);
  // The video jumps from 4 s to 300 s, long after the audio has ended at 240 ms. The look-ahead
  // for a matching jump meets the end of the audio, which must not be refused as a gap of over a
  // minute.
  AddVideo(*p.vsrc, 300 * kSec, 5);
  p.Start();
  // All the video is pulled before any audio, so the jump has to be settled while the audio has
  // not yet been asked for.
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(p.v->NextTypedUnit()) << i;
  EXPECT_FALSE(p.v->NextTypedUnit());
  // The ten audio units must still come out, even though the reconciler may have had to read ahead
  // through them to serve the video.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.a->NextTypedUnit()) << i;
  EXPECT_FALSE(p.a->NextTypedUnit());
  // Pulling again after the end gives null once more.
  EXPECT_FALSE(p.a->NextTypedUnit());
  p.graph->Inactivate();
}

// ---------------------------------------------------------------------------------------
// Streams ffmpeg wrote. The timed parsers are stood in for by units cut from the PES
// packets: one video picture per PES packet, and MPEG audio frames of 576 bytes (192 kbit/s
// at 48 kHz) counted out of each audio PES payload.

class ByteSource : public qvstream::ContinuousBufferSource {
 public:
  explicit ByteSource(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override;

 private:
  // Owns a copy of its part of the file, so it stays valid however far the source has moved on.
  struct Chunk : qvstream::ContinuousBufferUnit {
    std::vector<uint8_t> b;
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b.data()); }
    uint32_t GetSize() const override { return static_cast<uint32_t>(b.size()); }
  };
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

void ByteSource::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) {
  u.reset();
  if (pos_ >= bytes_.size()) return;
  boost::intrusive_ptr<Chunk> c(new Chunk);
  // 65,536 is not a multiple of the 188-byte transport packet, so packets straddle the chunk
  // borders and the parser has to join them. The last chunk is whatever remains.
  const size_t n = std::min<size_t>(65536, bytes_.size() - pos_);
  c->b.assign(bytes_.begin() + long(pos_), bytes_.begin() + long(pos_ + n));
  pos_ += n;
  u = c;
}

// Makes 3 s of test picture and tone with its stamps moved by the given number of seconds. The two
// B-frames between reference pictures make DTS and PTS differ. The result is the file's path.
std::string MakeTs(const std::string& name, const std::string& offset) {
  return tv3test::EnsureMedia(name, {"-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=160x120:rate=25:duration=3",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=600:duration=3:sample_rate=48000",
                                     "-c:v",
                                     "mpeg2video",
                                     "-g",
                                     "12",
                                     "-bf",
                                     "2",
                                     "-c:a",
                                     "mp2",
                                     "-b:a",
                                     "192k",
                                     "-output_ts_offset",
                                     offset,
                                     "-f",
                                     "mpegts"});
}

// Fills the pair's sources with the file's units.
void LoadTs(const std::vector<uint8_t>& ts, Pair& p) {
  boost::intrusive_ptr<ByteSource> bytes(new ByteSource(ts));
  // Each element is activated after its upstream has been connected and activated, as no graph
  // manager does it here.
  bytes->SafeActivate();
  auto parser = qvmpeg::MpegTSParser::CreateInstance();
  parser->Connect(bytes);
  parser->SafeActivate();
  auto splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
  splitter->Connect(parser);
  // ffmpeg's transport stream muxer gives its first two streams the PIDs 0x100 and 0x101 by
  // default, here video and then audio in the order of the inputs.
  auto vb = qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(0x100);
  auto ab = qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(0x101);
  vb->Connect(splitter);
  ab->Connect(splitter);
  splitter->SafeActivate();
  vb->SafeActivate();
  ab->SafeActivate();
  auto vpes = qvmpeg::MpegTStoPES::CreateInstance();
  vpes->Connect(vb);
  vpes->SafeActivate();
  // The video is drained to the end of the file before the audio is touched, so the audio packets
  // passed on the way have to be kept for the second loop.
  while (auto pkt = vpes->NextTypedUnit()) {
    const int f = pkt->GetPtsDtsFlags();
    // In the PES header flags, the value 2 announces a PTS and 1 an accompanying DTS. A packet
    // without a PTS gives no unit.
    if (!(f & 2)) continue;
    boost::intrusive_ptr<VideoUnit> u(new VideoUnit);
    u->pts = pkt->GetPTS();
    // MPEG omits the DTS when it equals the PTS, so the PTS stands in for it.
    u->dts = (f & 1) ? pkt->GetDTS() : u->pts;
    // The bits are the other way round here: in a unit's time flags PTS is 1 and DTS is 2.
    u->flags = (f & 1) ? 3 : 1;
    p.vsrc->units.push_back(u);
  }
  auto apes = qvmpeg::MpegTStoPES::CreateInstance();
  apes->Connect(ab);
  apes->SafeActivate();
  while (auto pkt = apes->NextTypedUnit()) {
    if (!(pkt->GetPtsDtsFlags() & 2)) continue;
    boost::intrusive_ptr<AudioUnit> u(new AudioUnit);
    u->pts = pkt->GetPTS();
    // One unit stands for all the whole frames in the payload: 2880 bytes are 5 frames of 576, or
    // 5760 samples. The division drops a partial frame, so this relies on frames being aligned
    // with packets.
    u->samples = int((pkt->GetSize() - uint32_t(pkt->GetHeaderLength())) / 576 * 1152);
    p.asrc->units.push_back(u);
  }
  splitter->SafeInactivate();
}

// The two lists run in parallel: durations[i] is the length of the unit that starts at times[i].
struct StreamInput {
  std::vector<int64_t> times;
  std::vector<int64_t> durations;
};

TEST(TSAdjusterMedia, JoinedFilesAndClockWrapContinue) {
  const std::string a = MakeTs("tsadj_a.ts", "0");
  const std::string b = MakeTs("tsadj_b.ts", "100");
  // 2^33 / 90 kHz is 95443.7 s: this one wraps about 0.8 s in.
  const std::string w = MakeTs("tsadj_wrap.ts", "95441.5");
  ASSERT_FALSE(a.empty() || b.empty() || w.empty());
  std::vector<uint8_t> joined = tv3test::ReadFile(a);
  const std::vector<uint8_t> second = tv3test::ReadFile(b);
  // The second file's stamps start 100 s after the first's, so plain joining of the bytes gives a
  // forward jump of about 97 s in both streams.
  joined.insert(joined.end(), second.begin(), second.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  for (const Case& c : std::vector<Case>{{"joined", joined}, {"wrap", tv3test::ReadFile(w)}}) {
    Pair p;
    LoadTs(c.bytes, p);
    // A 3 s clip at 25 fps has about 75 pictures; these lower bounds stop the test early if the
    // parsing chain delivered next to nothing.
    ASSERT_GT(p.vsrc->units.size(), 50u) << c.name;
    ASSERT_GT(p.asrc->units.size(), 20u) << c.name;
    // Where each input jumps backwards or by more than a second, and its end before that.
    auto input = [](auto& units, auto duration) {
      StreamInput in;
      for (auto& u : units) {
        auto& e = dynamic_cast<qvmpeg::MpegElmUnit&>(*u);
        in.times.push_back(GetUnitTime(e));
        in.durations.push_back(duration(e));
      }
      return in;
    };
    // The input is recorded before Start because the pulls empty the lists. Each picture is taken
    // as 40 ms, the clip's frame rate.
    const StreamInput vin = input(p.vsrc->units, [](qvmpeg::MpegElmUnit&) { return 1080000LL; });
    const StreamInput ain = input(p.asrc->units, [](qvmpeg::MpegElmUnit& e) {
      // The cast widens the product before it is formed: even 1152 * 27,000,000 is far beyond 32
      // bits.
      return int64_t(dynamic_cast<AudioUnit&>(e).samples) * 27000000 / 48000;
    });
    auto jump_at = [](const StreamInput& in) {
      // Video DTS and audio PTS rise steadily except at the one jump.
      for (size_t i = 1; i < in.times.size(); ++i) {
        const int64_t d = in.times[i] - in.times[i - 1];
        // A wrap shows as a negative step and the join as one of well over a second, while
        // ordinary steps stay well below that.
        if (d < 0 || d > kSec) return i;
      }
      // 0 stands for no jump found. It cannot be a real answer, as the search starts at 1, and the
      // assertions below reject it.
      return size_t(0);
    };
    const size_t vj = jump_at(vin), aj = jump_at(ain);
    ASSERT_GT(vj, 0u) << c.name;
    ASSERT_GT(aj, 0u) << c.name;
    const int64_t vend = vin.times[vj - 1] + vin.durations[vj - 1];
    const int64_t aend = ain.times[aj - 1] + ain.durations[aj - 1];
    const int64_t latest = std::max(vend, aend);
    // The earlier of the two resume times is the common reference after the jump. The stream that
    // resumes later is allowed its distance from it as extra room in the bounds below.
    const int64_t earliest = std::min(vin.times[vj], ain.times[aj]);

    p.Start();
    p.Drain();
    ASSERT_EQ(p.vout.size(), vin.times.size()) << c.name;
    ASSERT_EQ(p.aout.size(), ain.times.size()) << c.name;
    // Handled once: apart from the jump, every unit follows the one before by its length.
    for (size_t i = 1; i < p.vout.size(); ++i) {
      if (i != vj) {
        ASSERT_EQ(p.vout[i] - p.vout[i - 1], vin.durations[i - 1]) << c.name << " " << i;
      }
    }
    for (size_t i = 1; i < p.aout.size(); ++i) {
      if (i != aj) {
        ASSERT_EQ(p.aout[i] - p.aout[i - 1], ain.durations[i - 1]) << c.name << " " << i;
      }
    }
    // Across it, within one unit plus the pre-splice end offset (and the stream's own
    // distance from the earliest post-splice time).
    const int64_t vstep = p.vout[vj] - p.vout[vj - 1];
    const int64_t astep = p.aout[aj] - p.aout[aj - 1];
    EXPECT_GE(vstep, 0) << c.name;
    EXPECT_LE(vstep, vin.durations[vj - 1] + (latest - vend) + (vin.times[vj] - earliest))
        << c.name;
    EXPECT_GE(astep, 0) << c.name;
    EXPECT_LE(astep, ain.durations[aj - 1] + (latest - aend) + (ain.times[aj] - earliest))
        << c.name;
    // One shift for the whole source.
    EXPECT_EQ((p.vout[vj] - vin.times[vj]) - (p.vout[0] - vin.times[0]),
              (p.aout[aj] - ain.times[aj]) - (p.aout[0] - ain.times[0]))
        << c.name;
  }
}

}  // namespace
