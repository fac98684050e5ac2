// The QuickTime demuxer: opens the movie, describes it, and serves the branches.
#include "qvqt2/qt_demuxer.h"

#include <boost/format.hpp>
#include <cstring>

#include "qt_extractors.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer_branch.h"

namespace qvqt2 {

// Opens a QuickTime movie, describes its streams as records and text, and serves units to the
// connected branches. Open does the groundwork: it reads the track table, prepares the extractors,
// and works out which kinds of connection the movie allows. The Connect calls check those flags,
// configure one extractor each and note the connection in a bit mask. Activate then passes the
// stored time range to the connected extractors and starts them, after which the Pull calls
// forward to them. The range is held in movie time units, while callers see 27 MHz ticks, and -1
// means an open end or all tracks.
QtStreamInfo::QtStreamInfo() {
  // Clearing raw bytes is valid only while the record holds plain data; a member such as
  // std::string would be destroyed by it. The cast to void* keeps compilers from warning about the
  // non-trivial type.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

namespace detail {
namespace {

constexpr const char* kModule = "qvqt2\\modules\\qt_demuxer";

// Converts movie time to 27 MHz ticks, rounding down: 300 units at scale 600 are 300 * 27000000 /
// 600 = 13500000. The division is unsigned, so t must not be negative; callers that use -1 as a
// marker test for it first.
int64_t ToTicks(int64_t t, int64_t scale) {
  if (scale <= 0) return 0;
  return int64_t(uint64_t(t * 27000000) / uint64_t(scale));
}

// Sorts codecs into the classes on which ComputeFlags bases its decisions; an unknown code gives
// -1, which restricts nothing there. A new class number therefore has to be weighed in
// ComputeFlags too.
int32_t CodecClass(uint32_t code) {
  using qt::FourCC;
  switch (code) {
    case FourCC("AVdv"):
    case FourCC("dvc "):
    case FourCC("dvcp"):
    case FourCC("dvpp"):
      return 0;
    case FourCC("dv5n"):
    case FourCC("dv5p"):
      return 1;
    case FourCC("dv1n"):
    case FourCC("dv1p"):
    case FourCC("dvh3"):
    case FourCC("dvh5"):
    case FourCC("dvh6"):
    case FourCC("dvhp"):
    case FourCC("dvhq"):
      return 2;
    case FourCC("avc1"):
      return 4;
    case FourCC("mx3n"):
    case FourCC("mx3p"):
    case FourCC("mx4n"):
    case FourCC("mx4p"):
    case FourCC("mx5n"):
    case FourCC("mx5p"):
      return 5;
    case FourCC("hdv1"):
    case FourCC("hdv2"):
    case FourCC("hdv3"):
    case FourCC("hdv4"):
    case FourCC("hdv5"):
    case FourCC("hdv6"):
    case FourCC("hdv7"):
      return 6;
    case FourCC("xdv2"):
    case FourCC("xdv3"):
    case FourCC("xdv6"):
    case FourCC("xdv7"):
    case FourCC("xdv8"):
      return 7;
    default:
      return -1;
  }
}

// The target must have 260 bytes. At most 259 are copied and the rest is zeroed, so the result is
// terminated even when a long list of names is cut.
void CopyName(char* out, const char* text) {
  size_t n = strnlen(text, 259);
  std::memcpy(out, text, n);
  std::memset(out + n, 0, 260 - n);
}

// The limits compare whole quotients, so 1024 is still printed in Byte and 1536 becomes 1.5 KByte.
// In the two upper ranges an integer division comes first and drops the remainder below 1 KByte or
// 1 MByte.
std::string ByteText(uint64_t v) {
  if (v <= 1024) return (boost::format("%f %s") % double(v) % "Byte").str();
  if (v / 1024 <= 1024) return (boost::format("%f %s") % (double(v) / 1024.0) % "KByte").str();
  if (v / (1u << 20) <= 1024)
    return (boost::format("%f %s") % (double(v / 1024) / 1024.0) % "MByte").str();
  return (boost::format("%f %s") % (double(v / (1u << 20)) / 1024.0) % "GByte").str();
}

// Uses the same limits as ByteText but prints three decimals and no space before the unit: 1536
// ends up as 1.500KByte per Sec.
std::string RateText(uint64_t v) {
  const char* unit;
  double value;
  if (v <= 1024) {
    value = double(v), unit = "Byte";
  } else if (v / 1024 <= 1024) {
    value = double(v) / 1024.0, unit = "KByte";
  } else if (v / (1u << 20) <= 1024) {
    value = double(v / 1024) / 1024.0, unit = "MByte";
  } else {
    value = double(v / (1u << 20)) / 1024.0, unit = "GByte";
  }
  return "Average Data Rate: " + (boost::format("%.3f") % value).str() + unit + " per Sec";
}

}  // namespace

// Splits t, counted in units of 1/s second, into hours, minutes and seconds with a fraction. For t
// = 2196900 and s = 600, h is 1, m is (36900 / 600) / 60 = 1, and 900 / 600 leaves 1.5 seconds.
std::string DurationText(int64_t t, int64_t s) {
  // A missing time scale would divide by zero, so t is then taken as whole seconds.
  if (s <= 0) s = 1;
  int64_t h = t / s / 3600;
  int64_t m = ((t - h * 3600 * s) / s) / 60;
  double seconds = double(t - (h * 60 + m) * 60 * s) / double(s);
  std::string text = h ? (boost::format("%.2i :") % h).str() : std::string("00: ");
  text += m ? (boost::format("%.2i :") % m).str() : std::string("00: ");
  text += (boost::format("%05.2f") % seconds).str();
  return text;
}

// Implements the public interface of the same name on one movie instance. The extractors do the
// reading, while this class keeps what they share: the track table, the range and the connections.
class QtDemuxer : public qvqt2::QtDemuxer {
 public:
  // The extractors exist from the start, but audio_ and video_ are usable only after Open has run
  // their Init. compressed_ has no such step and receives its movie, track and media when its
  // branch is connected.
  QtDemuxer()
      : audio_(new QtAudioExtractor()),
        video_(new QtVideoExtractor()),
        compressed_(new QtVideoCompressedContentExtractor()) {}
  ~QtDemuxer() override {
    // The video extractor is stopped before any reference is dropped. movie_ and info_ are
    // destroyed only after this body, so they still exist while the extractors are being released.
    video_->Stop();
    audio_.reset();
    video_.reset();
    compressed_.reset();
  }

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}

  void Open(const std::string& path, bool dontAsk) override {
    qt::MovieProperties properties;
    properties.path = path;
    properties.dontAskUnresolved = dontAsk;
    qt::OSErr err = qt::Movie::Open(properties, movie_);
    // A file that is there but no movie (or a movie with damaged tables) is said as such,
    // not as a missing file.
    if (err == qt::invalidMovie)
      throw QTInvalidMovieException(
          (boost::format("Failed to open movie file. (err = %d)") % err).str(), kModule, __LINE__,
          "{39B5BB5B-C56E-4ee4-876A-7679BAB5FAD2}");
    if (err)
      throw QTOpenFileException(
          (boost::format("Failed to open movie file. (err = %d)") % err).str(), kModule, __LINE__,
          path, "{39B5BB5B-C56E-4ee4-876A-7679BAB5FAD2}");
    movie_->SetPlayHints(0, 0x100);
    movie_->SetActive(true);
    // The order from here on matters: the extractors are given a pointer into info_, so the table
    // has to be filled first, and FillMovieRecords and CorrectSpeakerMasks both probe through
    // audio_, which needs its Init.
    info_.Init(movie_.get());
    const QtMovieInfo& mi = info_.GetMovieInfo();
    audio_->Init(dontAsk, path, &mi);
    video_->Init(dontAsk, path, &mi);
    // BuildDetails starts its text with the path, so it is stored before that call.
    path_ = path;
    FillMovieRecords();
    ComputeFlags();
    CorrectSpeakerMasks();
    BuildDetails();
  }

  // Time stamps come from video_, the same extractor that delivers uncompressed frames. The bit
  // set here starts nothing by itself, since Activate starts video_ on the strength of 0x10.
  void ConnectTimeStampBranch(QtDemuxerBranch* branch) override {
    if (!fixedRate_)
      throw QTNotSupportException("qt library do not support flexiable frame rate", kModule,
                                  __LINE__, "{2C1D07F6-CF43-484e-90A1-13F72FA1F0BC}");
    (void)branch;
    video_->EnableTimeStamps();
    connections_ |= 0x1000;
  }

  void ConnectAudioBranch(QtDemuxerBranch* branch) override {
    if (branch->GetStreamKind() != 0)
      throw QTNotSupportException("set branch mixed up", kModule, __LINE__,
                                  "{97101A29-5124-4d30-837F-3E9E619A6CF9}");
    auto* audio = dynamic_cast<QtUncompressedAudioBranch*>(branch);
    if (!audio)
      throw QTNotSupportException("set branch mixed up", kModule, __LINE__,
                                  "{97101A29-5124-4d30-837F-3E9E619A6CF9}");
    // A stream index of -1 selects all sound tracks, to be extracted together. Configure also
    // replaces the track selection that the probes during Open left behind in the audio
    // extractor's movie.
    audio_->Configure(Tracks(0, branch->GetStreamIndex()), branch->GetMixFlag(),
                      audio->GetChannels(), audio->GetBitsPerSample(), audio->GetSampleRate(),
                      audio->GetChannelMask());
    connections_ |= 0x100;
  }

  void ConnectUncompressedVideoBranch(QtDemuxerBranch* branch) override {
    if (!canUncompressed_)
      throw QTNotSupportException("qt library do not support to connect uncompressed video branch",
                                  kModule, __LINE__, "{0D7483ED-FA90-4f8f-BF7C-1715DDCB1C80}");
    auto* video = dynamic_cast<QtUncompressedVideoBranch*>(branch);
    if (branch->GetStreamKind() != 1 || !video)
      throw QTNotSupportException("current we do not support", kModule, __LINE__,
                                  "{97101A29-5124-4d30-837F-3E9E619A6CF9}");
    QtVideoExtractor::Configuration c;
    c.tracks = Tracks(1, branch->GetStreamIndex());
    c.width = video->GetWidth();
    c.height = video->GetHeight();
    c.pixelFormat = video->GetPixelFormat();
    c.aspectNumerator = video->GetAspectNumerator();
    c.aspectDenominator = video->GetAspectDenominator();
    c.fieldMode = video->GetFieldCode();
    c.requestedGamma = video->GetGamma();
    // Tells the extractor about movies for which ComputeFlags found no fixed rate, such as one
    // with a flash track.
    c.variableFrameRate = !fixedRate_;
    video_->Configure(std::move(c));
    // The two video connections exclude each other: setting 0x10 clears 0x1, and the compressed
    // branch does the reverse, so the branch connected last is the one that Activate starts.
    connections_ = (connections_ | 0x10) & ~0x1u;
  }

  void ConnectCompressedVideoBranch(QtDemuxerBranch* branch) override {
    if (!canCompressed_)
      throw QTNotSupportException("qt library do not support to connect compressed video branch",
                                  kModule, __LINE__, "{32BD35AC-ED9B-4f66-B48C-8CBC9AFEA278}");
    // This has to be the number of one real track; -1 is not expanded to all tracks here, because
    // the samples are taken from the media of a single track.
    int32_t number = branch->GetStreamIndex();
    qt::Track* track = movie_->GetIndTrack(number);
    if (!track)
      throw QTInvalidTrackException(
          (boost::format("movie does not contain the streamIndex(%d)") % number).str(), kModule,
          __LINE__, "{8E148862-21D4-47f9-ABFF-512FE0789346}");
    qt::Media* media = track->GetMedia();
    if (!media)
      throw QTInvalidMediaException("could not get media data", kModule, __LINE__,
                                    "{DC78CD42-BE14-4fcb-B9B3-298F19548CDF}");
    const QtMovieInfo& mi = info_.GetMovieInfo();
    // The extractor needs the position in videoTracks, which differs from the track number: in a
    // movie with sound as track 1 and video as track 2, number 2 has position 0. A track that
    // exists but is not in the video table keeps -1 and is refused.
    int32_t index = -1;
    for (size_t i = 0; i < mi.videoTracks.size(); ++i)
      if (mi.videoTracks[i].trackNumber == number) index = int32_t(i);
    if (index < 0)
      throw QTInvalidParameterException("Failed to find stream index", kModule, __LINE__,
                                        "streamIndex", (boost::format("%d") % number).str(),
                                        "{B5344C0D-F593-4c26-AC23-C0FEF33ACD6B}");
    // The cast may give null for another branch type. That is accepted, and aspect and field mode
    // then keep the defaults of the configuration.
    auto* compressed = dynamic_cast<QtCompressedVideoBranch*>(branch);
    QtVideoCompressedContentExtractor::Configuration c;
    // Movie, table, track and media are handed over as plain pointers that belong to this object's
    // movie_ and info_.
    c.movie = movie_.get();
    c.info = &mi;
    if (compressed) {
      auto aspect = compressed->GetAspectRatio();
      c.aspectNumerator = aspect.first;
      c.aspectDenominator = aspect.second;
      c.fieldMode = compressed->GetFieldCode();
    }
    c.videoIndex = index;
    c.track = track;
    c.media = media;
    c.hasDisplayNumbers = mi.videoTracks[size_t(index)].hasDisplayOffsets;
    compressed_->Configure(c);
    connections_ = (connections_ | 0x1) & ~0x10u;
  }

  qvstream::MediaUnitPtr PullAudioUnit() override {
    // An inactive demuxer answers null, which is also what the audio extractor returns at its end,
    // so callers cannot tell the two apart from the unit alone.
    if (!IsActive()) return nullptr;
    return audio_->NextUnit();
  }
  qvstream::MediaUnitPtr PullCompressedVideoUnit(int32_t) override {
    if (!IsActive()) return nullptr;
    return compressed_->NextUnit();
  }
  qvstream::MediaUnitPtr PullVideoUnit(int32_t) override {
    if (!IsActive()) return nullptr;
    return video_->NextFrame();
  }
  qvstream::MediaUnitPtr PullTimeStampUnit(int32_t) override {
    if (!IsActive()) return nullptr;
    return video_->NextTimeStamp();
  }
  double GetDecodedGamma() override { return video_->GetBufferGamma(); }

  // Sound is reported with offset 0 at scale 1. The video offset is known only to the extractor in
  // use, so a video branch must be connected first, or the call throws.
  void GetStreamOffset(int32_t kind, int64_t& offset, int64_t& timeScale) override {
    if (kind == 0) {
      offset = 0;
      timeScale = 1;
    } else if (kind == 1) {
      if (connections_ & 0x10)
        video_->GetStartOffset(offset, timeScale);
      else if (connections_ & 0x1)
        compressed_->GetStartOffset(offset, timeScale);
      else
        throw qverror::LogicException(
            "before get video stream offset, user need connect vidoe bracnh to demuxer", kModule,
            __LINE__);
    } else {
      throw QTNotSupportException("[QtDemuxer::GetStreamOffset]Onlu support video or audio stream",
                                  kModule, __LINE__, "{9405A65A-33B6-4094-A975-DFA5ADF8341B}");
    }
  }

  int32_t GetStreamCount(int32_t kind) override {
    if (!movie_) return 0;
    const QtMovieInfo& mi = info_.GetMovieInfo();
    return kind == 0 ? mi.soundTrackCount : kind == 1 ? mi.videoTrackCount : 0;
  }

  // The index counts from 0 within the table of the given kind, unlike GetStreamInfo, which looks
  // for a track number. On false, out is left untouched.
  bool GetStreamInfoAt(int32_t kind, int32_t index, QtStreamInfo& out) override {
    if (!movie_ || index < 0) return false;
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (kind == 1 && size_t(index) < mi.videoTracks.size()) {
      out = VideoRecord(mi.videoTracks[size_t(index)]);
      return true;
    }
    if (kind == 0 && size_t(index) < mi.soundTracks.size()) {
      out = AudioRecord(mi.soundTracks[size_t(index)]);
      return true;
    }
    return false;
  }

  // Describes the whole movie as if it were one stream, from the records made during Open. Video
  // exists in mixed form only; for sound, mixed selects the probe that kept the channel layout and
  // otherwise the discrete one.
  bool GetMovieStreamInfo(int32_t kind, QtStreamInfo& out, bool mixed) override {
    if (!movie_) return false;
    if (kind == 1) {
      if (!mixed) return false;
      out = movieVideo_;
      return true;
    }
    if (kind == 0 && info_.GetMovieInfo().soundTrackCount > 0) {
      out = mixed ? mixedAudio_ : discreteAudio_;
      return true;
    }
    return false;
  }

  bool HasFlashTrack() override { return movie_ && info_.GetMovieInfo().flashTrackCount > 0; }

  // The result points into info_ and is not a copy, so it must not be freed or kept beyond the
  // demuxer. count is written only when the index is valid.
  const QtVideoDataBlockProperties* GetVideoDataBlocks(int32_t index, int32_t& count) override {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (index < 0 || size_t(index) >= mi.videoTracks.size()) return nullptr;
    count = mi.videoTracks[size_t(index)].descriptionCount;
    return mi.videoTracks[size_t(index)].descriptions.data();
  }
  const QtAudioDataBlockProperties* GetAudioDataBlocks(int32_t index, int32_t& count) override {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (index < 0 || size_t(index) >= mi.soundTracks.size()) return nullptr;
    count = mi.soundTracks[size_t(index)].descriptionCount;
    return mi.soundTracks[size_t(index)].descriptions.data();
  }

  // Records are appended without clearing out first. If a later track turns out to lack its media,
  // the call returns false although earlier records have already been added.
  bool GetAllStreamInfo(int32_t kind, std::vector<QtStreamInfo>& out) override {
    if (!movie_) return false;
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (kind == 1) {
      if (mi.videoTracks.empty()) return false;
      for (auto& e : mi.videoTracks) {
        qt::Track* t = movie_->GetIndTrack(e.trackNumber);
        if (!t || !t->GetMedia()) return false;
        out.push_back(VideoRecord(e));
      }
      return true;
    }
    if (kind == 0) {
      if (mi.soundTracks.empty()) return false;
      for (auto& e : mi.soundTracks) {
        qt::Track* t = movie_->GetIndTrack(e.trackNumber);
        if (!t || !t->GetMedia()) return false;
        out.push_back(AudioRecord(e));
      }
      return true;
    }
    return false;
  }

  bool GetStreamInfo(int32_t kind, int32_t track, QtStreamInfo& out) override {
    if (!movie_) return false;
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (kind == 1)
      for (auto& e : mi.videoTracks)
        if (e.trackNumber == track) {
          out = VideoRecord(e);
          return true;
        }
    if (kind == 0)
      for (auto& e : mi.soundTracks)
        if (e.trackNumber == track) {
          out = AudioRecord(e);
          return true;
        }
    return false;
  }

  // Judges a track by its first sample description only. Class 3 is turned down explicitly, and
  // CodecClass yields no such value either.
  bool GetVideoTracksOfCodecClass(int32_t codecClass, std::vector<int32_t>& out) override {
    bool any = false;
    for (auto& e : info_.GetMovieInfo().videoTracks)
      if (!e.descriptions.empty() && codecClass != 3 &&
          CodecClass(e.descriptions[0].codecType) == codecClass) {
        out.push_back(e.trackNumber);
        any = true;
      }
    return any;
  }

  bool GetAudioTracksOfCodec(int32_t codecClass, std::vector<int32_t>& out) override {
    // Only 0 and 1 have a code here; other values leave it 0, and the search ends before it could
    // match a description whose format is 0.
    uint32_t code = codecClass == 0 ? qt::FourCC("aac ") : codecClass == 1 ? qt::FourCC("samr") : 0;
    bool any = false;
    if (!code) return false;
    for (auto& e : info_.GetMovieInfo().soundTracks)
      if (!e.descriptions.empty() && uint32_t(e.descriptions[0].formatId) == code) {
        out.push_back(e.trackNumber);
        any = true;
      }
    return any;
  }

  // Answers only for a movie whose picture is a single video track with one sample description and
  // whose movie and track matrices are both below type 4. A second visual track of whatever type
  // rules it out, since the picture would then be composed of several sources.
  bool GetMovieYuvFormat(int32_t& flags) override {
    if (!movie_ || qt::GetMatrixType(movie_->GetMatrix()) >= 4) return false;
    qt::Track* video = movie_->GetIndTrackType(1, qt::VideoMediaType, qt::movieTrackMediaType);
    if (!video ||
        movie_->GetIndTrackType(2, qt::VisualMediaCharacteristic, qt::movieTrackCharacteristic))
      return false;
    if (qt::GetMatrixType(video->GetMatrix()) >= 4) return false;
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (mi.videoTracks.empty() || mi.videoTracks[0].descriptionCount > 1) return false;
    return GetTrackYuvFormat(mi.videoTracks[0].trackNumber, flags);
  }

  bool GetTrackYuvFormat(int32_t track, int32_t& flags) override {
    for (auto& e : info_.GetMovieInfo().videoTracks)
      if (e.trackNumber == track) {
        // Several descriptions could differ in their formats, so one answer for the track requires
        // exactly one. flags is written only on success.
        if (e.descriptionCount != 1 || e.descriptions.empty() || !e.descriptions[0].canOutputYuv)
          return false;
        flags = int32_t(e.descriptions[0].outputPixelFormats);
        return true;
      }
    return false;
  }

  bool CanConnectCompressedVideo() override { return canCompressed_; }
  bool CanConnectUncompressedVideo() override { return canUncompressed_; }
  bool HasFixedFrameRate() override { return fixedRate_; }

  // With track -1, a chapter reference on one video track is enough.
  bool HasChapters(int32_t track) override {
    for (auto& e : info_.GetMovieInfo().videoTracks)
      if ((track == -1 || e.trackNumber == track) && e.chapterReferenceCount > 0) return true;
    return false;
  }

  void GetChapters(int32_t track, std::vector<QtChapterMarker>& out) override {
    boost::intrusive_ptr<QtChapterPointExtractor> chapters(new QtChapterPointExtractor());
    chapters->Init(movie_.get(), &info_.GetMovieInfo(), Tracks(1, track));
    // Chapters are limited to the range currently stored, so an earlier SetRange or
    // SetRangeByTimeCode influences the result.
    chapters->SetRange(in_, out_);
    chapters->GetChapters(out);
  }

  bool HasTimeCode(int32_t track) override {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    // A time code track anywhere in the movie counts for all tracks, even without a reference from
    // them. VideoRecord falls back to the same count, which keeps both answers consistent.
    if (mi.timecodeTrackCount > 0) return true;
    for (auto& e : mi.videoTracks)
      if ((track == -1 || e.trackNumber == track) && e.timecodeReferenceCount > 0) return true;
    return false;
  }

  void GetRangeStartTimeCode(int32_t track, QtTimeCodeValue& out) override {
    boost::intrusive_ptr<QtTimeCodeExtractor> tc(new QtTimeCodeExtractor());
    tc->Init(movie_.get(), &info_.GetMovieInfo(), Tracks(1, track));
    // The range has to be set before the query, because the time code wanted is the one at its
    // start.
    tc->SetRange(in_, out_);
    out = tc->GetTimeCodeAtStart();
  }

  void SetRangeByTimeCode(int32_t track, QtTimeCodeValue in, QtTimeCodeValue out, int64_t& in27,
                          int64_t& out27) override {
    boost::intrusive_ptr<QtTimeCodeExtractor> tc(new QtTimeCodeExtractor());
    tc->Init(movie_.get(), &info_.GetMovieInfo(), Tracks(1, track));
    // The old range is dropped first. A time code with a component of -1 counts as not given and
    // leaves its side open.
    in_ = out_ = -1;
    auto given = [](const QtTimeCodeValue& v) {
      return v.hours != -1 && v.minutes != -1 && v.seconds != -1 && v.frames != -1;
    };
    if (given(in)) tc->GetStartTimeCode(in, in_);
    if (given(out)) tc->GetStartTimeCode(out, out_);
    int64_t s = movie_->GetTimeScale();
    // The marker -1 must bypass ToTicks, whose unsigned division would turn it into a huge time.
    in27 = in_ == -1 ? -1 : ToTicks(in_, s);
    out27 = out_ == -1 ? -1 : ToTicks(out_, s);
  }

  // Rounds inwards, so that the range in movie units does not exceed the requested one. At scale
  // 600 a unit is 45000 ticks: a start of 45001 becomes unit 2, and an end of 89999 becomes unit
  // 1. The result is only stored here and reaches the extractors at the next Activate.
  void SetRange(int64_t in, int64_t out) override {
    int64_t s = movie_ ? movie_->GetTimeScale() : 1;
    in_ = in == -1 ? -1 : int64_t((uint64_t(in) * uint64_t(s) + 26999999) / 27000000);
    out_ = out == -1 ? -1 : int64_t(uint64_t(out) * uint64_t(s) / 27000000);
  }

  // Looks a time code up without touching the stored range, in contrast to SetRangeByTimeCode.
  void TimeCodeToTime(int32_t track, QtTimeCodeValue tc, int64_t& time) override {
    boost::intrusive_ptr<QtTimeCodeExtractor> x(new QtTimeCodeExtractor());
    x->Init(movie_.get(), &info_.GetMovieInfo(), Tracks(1, track));
    int64_t t = 0;
    x->GetStartTimeCode(tc, t);
    time = t == -1 ? -1 : ToTicks(t, movie_->GetTimeScale());
  }

  void GetDetailsText(std::string& out) override { out = details_; }

  void Activate() override {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (mi.soundTrackCount > 0 && (connections_ & 0x100)) {
      // The range goes in before Reset, because the audio extractor turns it into frame positions
      // when the following NextUnit opens its session.
      audio_->SetRange(in_, out_);
      audio_->Reset();
    }
    if (mi.videoTrackCount > 0 || mi.flashTrackCount > 0) {
      // Only one of the two video extractors runs, matching the exclusive bits set by the Connect
      // calls.
      if (connections_ & 0x10) {
        video_->SetRange(in_, out_);
        video_->Start();
      } else if (connections_ & 0x1) {
        compressed_->SetRange(in_, out_);
        compressed_->Start();
      }
    }
  }

  // Uses the same conditions as Activate, so that exactly the extractors chosen by the connection
  // bits are stopped.
  void Inactivate() override {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (mi.soundTrackCount > 0 && (connections_ & 0x100)) audio_->Stop();
    if (mi.videoTrackCount > 0 || mi.flashTrackCount > 0) {
      if (connections_ & 0x10)
        video_->Stop();
      else if (connections_ & 0x1)
        compressed_->Stop();
    }
  }

  // Test access to the movie details.
  const QtMovieInfo& Info() const { return info_.GetMovieInfo(); }

 private:
  // Turns the -1 of the interface into the numbers of all tracks of the kind. An explicit number
  // is passed on unchecked, so it is up to the receiver to reject one that does not exist.
  std::vector<int32_t> Tracks(int32_t kind, int32_t track) const {
    std::vector<int32_t> out;
    const QtMovieInfo& mi = info_.GetMovieInfo();
    if (track != -1) {
      out.push_back(track);
    } else if (kind == 1) {
      for (auto& e : mi.videoTracks) out.push_back(e.trackNumber);
    } else {
      for (auto& e : mi.soundTracks) out.push_back(e.trackNumber);
    }
    return out;
  }

  QtStreamInfo VideoRecord(const QtVideoTrackInfo& e) const {
    QtStreamInfo r;
    int64_t s = movie_->GetTimeScale();
    r.kind = 1;
    r.trackNumber = e.trackNumber;
    r.start = ToTicks(e.offset, s);
    r.end = ToTicks(e.duration, s);
    QtVideoStreamFields& v = r.video;
    if (!e.descriptions.empty()) {
      // The first description stands for the whole track, even if the track has more of them.
      const QtVideoDataBlockProperties& b = e.descriptions[0];
      v.width = b.width;
      v.height = b.height;
      v.pixelAspectH = b.pixelAspect.numerator();
      // A zero boost::rational has denominator 1, so an unknown aspect would read 0:1; this makes
      // it 0:0.
      v.pixelAspectV = b.pixelAspect.numerator() ? b.pixelAspect.denominator() : 0;
      v.fieldMode = b.fieldMode;
      v.colorPrimaries = b.colour[0];
      v.transferFunction = b.colour[1];
      v.colorMatrix = b.colour[2];
      v.cleanAperture[0] = b.cleanAperture[0].numerator();
      v.cleanAperture[1] = b.cleanAperture[0].denominator();
      v.cleanAperture[2] = b.cleanAperture[1].numerator();
      v.cleanAperture[3] = b.cleanAperture[1].denominator();
      CopyName(v.compressorName, b.codecName);
      v.codecType = b.codecType;
      v.gamma = b.gamma;
    } else {
      // Without a description the remaining fields stay at the zeros of the constructor, but gamma
      // needs -1 as its marker for unknown.
      v.gamma = -1.0;
    }
    v.frameRateNum = e.frameRate.numerator();
    v.frameRateDen = e.frameRate.denominator();
    v.chapterRefCount = e.chapterReferenceCount;
    v.timeCodeRefCount = e.timecodeReferenceCount ? e.timecodeReferenceCount
                                                  : info_.GetMovieInfo().timecodeTrackCount;
    v.hasDisplayOffsets = e.hasDisplayOffsets;
    v.allSyncSamples = e.allSyncSamples;
    v.maxSampleSize = e.maxSampleSize;
    return r;
  }

  QtStreamInfo AudioRecord(const QtAudioTrackInfo& e) const {
    QtStreamInfo r;
    int64_t s = movie_->GetTimeScale();
    r.kind = 0;
    r.trackNumber = e.trackNumber;
    r.start = ToTicks(e.offset, s);
    r.end = ToTicks(e.duration, s);
    if (!e.descriptions.empty()) {
      const QtAudioDataBlockProperties& b = e.descriptions[0];
      r.audio.bitsPerSample = b.bitsPerChannel;
      r.audio.sampleRate = int32_t(b.sampleRate);
      r.audio.channels = b.channelsPerFrame;
      // This mask is the one settled by CorrectSpeakerMasks, which runs during Open before callers
      // can ask for the record.
      r.audio.channelMask = b.channelMask;
      CopyName(r.audio.compressorName, b.codecName);
      r.audio.codecType = uint32_t(b.formatId);
    }
    return r;
  }

  void FillMovieRecords() {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    int64_t s = movie_->GetTimeScale();
    // Fresh records keep values of a previous Open from surviving where the new movie has no video
    // or no sound.
    movieVideo_ = QtStreamInfo();
    mixedAudio_ = QtStreamInfo();
    discreteAudio_ = QtStreamInfo();
    if (mi.videoTrackCount > 0 || mi.flashTrackCount > 0) {
      QtVideoStreamFields& v = movieVideo_.video;
      movieVideo_.kind = 1;
      // The same -1 selects all tracks when it comes back as a stream index, so the record can be
      // used to connect the whole movie as sound or uncompressed video.
      movieVideo_.trackNumber = -1;
      movieVideo_.end = ToTicks(mi.duration, s);
      v.width = mi.width;
      v.height = mi.height;
      // These are the fallbacks for properties on which the tracks disagree; with tracks of 25 and
      // 30 frames per second, the rate stays 0/1.
      v.pixelAspectH = v.pixelAspectV = 1;
      v.fieldMode = 1;
      v.frameRateNum = 0;
      v.frameRateDen = 1;
      v.gamma = -1.0;
      std::string names;
      if (!mi.videoTracks.empty()) {
        bool sameAspect = true, sameField = true, sameRate = true, sameGamma = true;
        const QtVideoTrackInfo& first = mi.videoTracks[0];
        // A track without descriptions is compared through a default record, which avoids reading
        // an empty vector.
        QtVideoDataBlockProperties b0 =
            first.descriptions.empty() ? QtVideoDataBlockProperties() : first.descriptions[0];
        int32_t chapters = 0, timecodes = 0;
        for (auto& e : mi.videoTracks) {
          QtVideoDataBlockProperties b =
              e.descriptions.empty() ? QtVideoDataBlockProperties() : e.descriptions[0];
          sameAspect &= b.pixelAspect == b0.pixelAspect;
          sameField &= b.fieldMode == b0.fieldMode;
          sameRate &= e.frameRate == first.frameRate;
          sameGamma &= b.gamma == b0.gamma;
          chapters += e.chapterReferenceCount;
          timecodes += e.timecodeReferenceCount;
          if (!names.empty()) names += " + ";
          names += b.codecName;
        }
        // An aspect shared by all tracks but equal to zero is no usable ratio, so 1:1 is kept.
        if (sameAspect && b0.pixelAspect.numerator()) {
          v.pixelAspectH = b0.pixelAspect.numerator();
          v.pixelAspectV = b0.pixelAspect.denominator();
        }
        if (sameField) v.fieldMode = b0.fieldMode;
        if (sameRate) {
          v.frameRateNum = first.frameRate.numerator();
          v.frameRateDen = first.frameRate.denominator();
        }
        if (sameGamma) v.gamma = b0.gamma;
        v.chapterRefCount = chapters;
        v.timeCodeRefCount = timecodes ? timecodes : mi.timecodeTrackCount;
      } else if (!mi.flashTracks.empty()) {
        // A movie with flash but no video takes its rate from the first flash track.
        v.frameRateNum = mi.flashTracks[0].frameRate.numerator();
        v.frameRateDen = mi.flashTracks[0].frameRate.denominator();
        v.timeCodeRefCount = mi.timecodeTrackCount;
      }
      CopyName(v.compressorName, names.c_str());
    }
    if (mi.soundTrackCount > 0) {
      std::string names;
      std::vector<int32_t> all;
      for (auto& e : mi.soundTracks) {
        if (!names.empty()) names += " + ";
        if (!e.descriptions.empty()) names += e.descriptions[0].codecName;
        all.push_back(e.trackNumber);
      }
      // Probes the sound of all tracks twice, once keeping the channel layout and once discrete.
      // The mask can be set only in the first pass, and a failed session leaves the format fields
      // at 0.
      for (QtStreamInfo* r : {&mixedAudio_, &discreteAudio_}) {
        r->kind = 0;
        r->trackNumber = -1;
        r->end = ToTicks(mi.duration, s);
        CopyName(r->audio.compressorName, names.c_str());
        bool keep = r == &mixedAudio_;
        audio_->DescribeOutput(all, keep, r->audio.sampleRate, r->audio.bitsPerSample,
                               r->audio.channels, r->audio.channelMask);
      }
    }
  }

  // Decides which connections are allowed. visual keeps -1 if no visual sample is found, which
  // rules out compressed output and a fixed rate but not uncompressed output.
  void ComputeFlags() {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    int64_t visual = -1;
    // A picture at time 0 counts too, so a movie of one still image still has a visual sample.
    movie_->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK,
                                qt::VisualMediaCharacteristic, 0, 1.0, visual, nullptr);
    canCompressed_ = mi.videoTrackCount > 0 && visual != -1;
    canUncompressed_ = true;
    fixedRate_ = visual != -1 && mi.flashTrackCount == 0;
    for (auto& e : mi.videoTracks) {
      // An edit that plays the track at another speed rules out compressed output for the whole
      // movie.
      if (e.editRate != 1.0f) canCompressed_ = false;
      int32_t c = e.descriptions.empty() ? -1 : CodecClass(e.descriptions[0].codecType);
      // One such track is enough to block the movie. An hdv2 track is class 6 and loses both
      // uncompressed output and the fixed rate, dv5n is class 1 and loses only the former, and
      // avc1 is class 4 and loses neither.
      if (c == 1 || c == 2 || c == 5 || c == 6 || c == 7) canUncompressed_ = false;
      if (c == 5 || c == 6 || c == 7) fixedRate_ = false;
    }
  }

  // Probes each sound track alone and writes the mask found into its first description. This goes
  // through the mutable table, so the extractors' pointer to it sees the change. Each probe also
  // switches the audio extractor's tracks, which is why Configure selects them anew.
  void CorrectSpeakerMasks() {
    QtMovieInfo& mi = info_.GetMutableMovieInfo();
    for (auto& e : mi.soundTracks) {
      if (e.descriptions.empty()) continue;
      QtAudioDataBlockProperties& b = e.descriptions[0];
      b.channelMask = 0;
      int32_t rate = 0, bits = 0, channels = 0, mask = 0;
      audio_->DescribeOutput({e.trackNumber}, true, rate, bits, channels, mask);
      // A mask is valid only for the channel count it was read with. If the description has 6
      // channels and the extraction offers 2, the mask stays 0.
      if (channels == b.channelsPerFrame) b.channelMask = mask;
    }
  }

  // Builds the whole report once during Open; GetDetailsText merely copies it.
  void BuildDetails() {
    const QtMovieInfo& mi = info_.GetMovieInfo();
    int64_t s = movie_->GetTimeScale();
    int64_t size = 0;
    // The size covers the movie's data from time 0 to its duration, so it need not equal the size
    // of the file on disk.
    movie_->GetDataSize64(0, mi.duration, size);
    std::string t = path_ + "\r\n";
    t += "File Size" + (boost::format("%s \r\n") % ByteText(uint64_t(size))).str();
    t += "Total Duration" + DurationText(mi.duration, s) + "\r\n";
    t += "Image Size: " + (boost::format("%d X %d \r\n\r\n") % mi.width % mi.height).str();
    t += "QuickTime Details\r\n";
    t += "Movie contains : \r\n" +
         (boost::format("\t%d video track(s)\r\n\t%d audio track(s)\r\n\t%d flash track(s)\r\n") %
          mi.videoTrackCount % mi.soundTrackCount % mi.flashTrackCount)
             .str();
    // Tracks are numbered by their position from 1 within their kind, not by their track number,
    // and the count starts again for sound.
    int i = 1;
    for (auto& e : mi.videoTracks) {
      t += "\r\n" + (boost::format("video track %i: \r\n") % i).str();
      t += (boost::format("\tstart time: %s\r\n") % DurationText(e.offset, s)).str();
      t += (boost::format("\tend time  : %s\r\n") % DurationText(e.duration, s)).str();
      // A rate with denominator 0 is printed as 0.000 instead of dividing by it.
      double fps = e.frameRate.denominator()
                       ? double(e.frameRate.numerator()) / e.frameRate.denominator()
                       : 0.0;
      t += "\tAverage Frame Rate: " + (boost::format("%.3f") % fps).str() + "\r\n";
      t += "\t" + RateText(uint64_t(e.dataRate)) + "\r\n\r\n";
      t += (boost::format("\tVideo track %i contains %i type(s) of video data \r\n") % i %
            e.descriptionCount)
               .str();
      int j = 1;
      for (auto& b : e.descriptions) {
        t += "\r\n" + (boost::format("\tVideo Data Block #%i: \r\n") % j++).str();
        t += (boost::format("\tFrame Size: %i X %i\r\n") % b.width % b.height).str();
        t +=
            (boost::format("\tCompressor: %s (%s)\r\n") % b.codecName % qt::FourCCText(b.codecType))
                .str();
      }
      ++i;
    }
    i = 1;
    for (auto& e : mi.soundTracks) {
      t += "\r\n" + (boost::format("Audio Track %i: \r\n") % i).str();
      t += (boost::format("\tstart time: %s\r\n") % DurationText(e.offset, s)).str();
      t += (boost::format("\tend time  : %s\r\n") % DurationText(e.duration, s)).str();
      t += "\t" + RateText(uint64_t(e.dataRate)) + "\r\n\r\n";
      t += (boost::format("\tAudio track %i contains %i type(s) of audio data \r\n") % i %
            e.descriptionCount)
               .str();
      int j = 1;
      for (auto& b : e.descriptions) {
        t += "\r\n" + (boost::format("\tAudio Data Block #%i: \r\n") % j++).str();
        t += (boost::format("\tFormat: %i bit - %i channel\r\n") % b.bitsPerChannel %
              b.channelsPerFrame)
                 .str();
        t += (boost::format("\tRate: %f Hz\r\n") % b.sampleRate).str();
        t += (boost::format("\tCompressor: %s (%s)\r\n") % b.codecName %
              qt::FourCCText(uint32_t(b.formatId)))
                 .str();
      }
      ++i;
    }
    details_ = t;
  }

  // Members are destroyed in reverse order, so the movie, declared first, outlives info_ and the
  // extractor references below.
  qt::MoviePtr movie_;
  QtInternalInfo info_;
  boost::intrusive_ptr<QtAudioExtractor> audio_;
  boost::intrusive_ptr<QtVideoExtractor> video_;
  boost::intrusive_ptr<QtVideoCompressedContentExtractor> compressed_;
  // Range in movie time units, with -1 for an open side.
  int64_t in_ = -1, out_ = -1;
  QtStreamInfo mixedAudio_, discreteAudio_, movieVideo_;
  // All false until Open has run ComputeFlags, so connecting video or time stamps before that
  // throws.
  bool canCompressed_ = false, canUncompressed_ = false, fixedRate_ = false;
  // Bits: 0x1 compressed video, 0x10 uncompressed video, 0x100 sound, 0x1000 time stamps. They are
  // never cleared as a whole, so connections last across Inactivate and Activate.
  uint32_t connections_ = 0;
  std::string details_;
  std::string path_;
};

}  // namespace detail

boost::intrusive_ptr<QtDemuxer> QtDemuxer::CreateInstance() {
  // The raw pointer converts to an intrusive_ptr, which takes the first reference and so owns the
  // new object.
  return new detail::QtDemuxer();
}

}  // namespace qvqt2
