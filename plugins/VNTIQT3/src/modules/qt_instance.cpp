// The QuickTime source instance: open and the movie's facts, formats, information, settings,
// and the graph whose targets fill the samples of the framework's delivery thread.
#include "vntiqt3/qt_instance.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>

#include "platform/quicktime/movie.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "qvdv/dv_parser.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "qvqt2/qt_video_decoders.h"
#include "qvutil/exception.h"
#include "tpi/plugin.h"
#include "tpi/preview.h"
#include "vntiqt3/error_codes.h"
#include "vntiqt3/grid_elements.h"
#include "vntiqt3/grid_protocol.h"
#include "vntiqt3/movie_properties.h"

namespace vntiqt3 {

namespace {

namespace qt = platform::quicktime;

// Codec classes of the demuxer: DV, DVCPRO50, DVCPRO HD; IMX, HDV, XDCAM HD.
constexpr int32_t kDvClasses[] = {0, 1, 2};
constexpr int32_t kMpegClasses[] = {5, 6, 7};

// Durations count ticks of 1/27000000 second as a fraction, Num over Den. Container rates are
// often slightly off, so a duration close to a standard one is replaced by the exact fraction, and
// one close to none is left alone. The host format, the rate text and the fixed-rate default all
// depend on this same snapping.
void SnapToStandardFrameRate(FrameDuration& d) {
  if (d.Den() == 0) return;
  const long double v = static_cast<long double>(d.Num()) / static_cast<long double>(d.Den());
  auto in = [v](long double lo, long double hi) { return v > lo && v < hi; };
  auto set = [&d](int64_t n, int64_t m) {
    d.Clear();
    d.Set(n, m);
  };
  // The window is 900541.35 to 901261.35 ticks around 900900, which is 29.97 frames a second. The
  // following lines do the same for 25, 24, 59.94, 14.985 and 23.976. The windows for 24 and
  // 23.976 end at 1125562.5 and start at 1125676.7, so they do not overlap and the order of the
  // tests does not matter.
  if (in(270162405.0L / 300, 270378405.0L / 300)) return set(2702700, 3);
  if (in(1074600.0L, 1085400.0L)) return set(27000000, 25);
  if (in(269865000.0L / 240, 270135000.0L / 240)) return set(27000000, 24);
  if (in(270162405.0L / 600, 270378405.0L / 600)) return set(2702700, 6);
  if (in(540324810.0L / 300, 540756810.0L / 300)) return set(5405400, 3);
  if (in(270162405.0L / 240, 270378405.0L / 240)) return set(27027000, 24);
  for (int rate : {12, 15, 24, 25, 30, 50, 60}) {
    // Whole rates get a much tighter window of 24 ticks either way, on the truncated quotient. For
    // 30 it lies around 900000, well clear of the 29.97 window above.
    const int64_t diff = d.Num() / d.Den() - 27000000 / rate;
    if (diff >= -24 && diff <= 24) return set(27000000, rate);
  }
}

constexpr const char* kClassIdText = "{22F62074-03BF-4E71-A6B8-1B68A128E4D4}";

// Codecs the synchronous decoder handles (they decode one sample per call).
bool SynchronousCodec(uint32_t code) {
  for (const char* c : {"AV1x", "AVDJ", "AVeI", "AVd1", "AVdn", "AVdv", "AVup"})
    if (code == qt::FourCC({c[0], c[1], c[2], c[3], 0})) return true;
  return false;
}

// The field code of a branch from the format's field order.
int32_t BranchFieldCode(uint32_t order) {
  // Three codings of field order meet in this file. A frame mode of 0, 1 or 2 (progressive, bottom
  // first, top first) becomes format order 3, 1 or 2 in FieldOrderOfMode, and that becomes branch
  // code 1, 2 or 3 here. ModeOfFieldCode leads from the branch code back to the frame mode.
  return order == 1 ? 2 : order == 2 ? 3 : 1;
}

int32_t FieldOrderOfMode(int32_t mode) {
  return mode == 1 ? 1 : mode == 2 ? 2 : 3;
}

// Reduces a pair, then halves both until each fits 28 bits.
void ReducePair(int64_t x, int64_t y, int32_t out[2]) {
  // The pair 0, 0 stands for "no aspect"; DeriveVideoFacts tests for positive values before it
  // uses a result.
  if (x <= 0 || y <= 0) {
    out[0] = out[1] = 0;
    return;
  }
  const int64_t g = std::gcd(x, y);
  x /= g, y /= g;
  while (x > 0x0FFFFFFF || y > 0x0FFFFFFF) x /= 2, y /= 2;
  // Halving can bring the smaller number down to 0 when the two are far apart; it is held at 1 so
  // that the pair stays a valid ratio.
  out[0] = int32_t(x > 0 ? x : 1), out[1] = int32_t(y > 0 ? y : 1);
}

// The lines a standard-definition raster shows: 720 x 480 and 512 stand for 486, 608 for 576.
int64_t ShownLines(int32_t w, int32_t h) {
  // Such frames are stored with fewer or more lines than the picture's nominal raster. Aspect
  // arithmetic has to use the nominal count, or 720 x 480 and 720 x 512 would come out with
  // different pixel shapes for the same display.
  if (w == 720 && (h == 480 || h == 512)) return 486;
  if (w == 720 && h == 608) return 576;
  return h;
}

// The pixel aspect that makes an aperture of aw x ah in a w x h frame fill the frame's display.
void ApertureAspect(int32_t aw, int32_t ah, int32_t px, int32_t py, int32_t w, int32_t h,
                    int32_t out[2]) {
  // An aperture of 704 x 480 with pixels 10:11 in a 720 x 480 frame gives 704 * 486 * 10 over 480
  // * 11 * 720, which reduces to 9:10. The full 720 columns over 486 lines then show at 4:3, as
  // the aperture did. The products are 64-bit because three factors can pass 32 bits.
  const int64_t x = int64_t(aw) * ShownLines(w, h) * px, y = int64_t(ah) * py * w;
  ReducePair(x, y, out);
}

// The pixel aspect of a w x h frame shown at 4:3, or at 16:9 when wide.
void DisplayPixelAspect(int32_t w, int32_t h, bool wide, int32_t out[2]) {
  if (w <= 0 || h <= 0) {
    out[0] = out[1] = 1;
    return;
  }
  // For 720 x 480 at 4:3 this is 4 * 486 over 3 * 720, or 1944 over 2160, which reduces to 9:10.
  // For 720 x 576 at 16:9 it is 9216 over 6480, or 64:45.
  ReducePair(int64_t(wide ? 16 : 4) * ShownLines(w, h), int64_t(wide ? 9 : 3) * w, out);
}

int32_t ModeOfFieldCode(int32_t code) {
  // A track's field code: 1 progressive, 2 bottom first, 3 top first (as the branches take it).
  return code == 2 ? 1 : code == 3 ? 2 : 0;
}

std::string Text(uint32_t id) {
  // Registering comes before the lookup on each call, so callers need no setup of their own. A
  // missing string gives an empty result, for which TextOr puts in an English fallback.
  RegisterStrings();
  return platform::resources::LoadString(CTPIPlugin::ModuleHandle(), id).value_or("");
}

}  // namespace

// A codec's four characters in reading order as one registry sub-key: printable bytes stay
// as they are; the key separators and NUL or control bytes become %XX so a file's codec code
// can never name another key.
std::string CodecSubKey(uint32_t code) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned char c = static_cast<unsigned char>(code >> shift);
    // The percent sign is escaped too, so that a code holding a literal "%2F" cannot produce the
    // same key as one holding a slash. A code "ab/c" becomes "ab%2Fc", and the space in "raw "
    // stays.
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

CQTInstance::CQTInstance() : CTPIBaseSrcInstance(true) {
  RegisterStrings();
  // 5046 is the group under which AddItems lists the video items, so the pixel aspect items join
  // them.
  pixelAspect_.SetGroupOverride(5046);
}

CQTInstance::~CQTInstance() {
  // The delivery thread pulls from the targets of the graph, so it is joined before anything is
  // released. The graph goes next, because the demuxer is registered in it.
  JoinDelivery();
  ReleaseGraph();
  demuxer_.reset();
}

void CQTInstance::BeforeDestroy() {
  JoinDelivery();
  CTPIBaseSrcInstance::BeforeDestroy();
}

int CQTInstance::Translate(const std::exception& e) {
  // The order goes from the most specific kind of failure to the general one: movie exceptions,
  // then grid exceptions, then failures carried over from another thread, then the shared error_
  // record. Code 2 is the plain failure code, so a grid exception that maps to it goes on to the
  // later tests in search of a better answer.
  if (const int code = QtExceptionCode(e)) return code;
  if (auto* grid = dynamic_cast<const qvipcapp::Exception*>(&e)) {
    const int code = IpcErrorCode(grid->GetCode(), grid->GetDetail());
    if (code != 2) return code;
  }
  // A failure carried over from a worker thread of the grid (a worker that crashed, a broken
  // queue): an IPC error whose own text is what the user is shown.
  if (dynamic_cast<const qvutil::AnotherThreadException*>(&e)) {
    // The text is kept because the code alone cannot carry it; OnGetErrorInfo returns it when the
    // host asks about kThreadErrorCode.
    threadText_ = e.what();
    return kThreadErrorCode;
  }
  return error_.SetFromException(e);
}

// Builds the path of a decoder or worker in the plug-in directory and throws when the host gives
// no directory. Whether the file exists is not checked here. ProbeDvTrack swallows the exception,
// BuildGridChain rewords it, and the other chains let it reach Translate.
std::string CQTInstance::CodecPath(const char* name) const {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  char dir[260] = {};
  if (!plugin || !plugin->GetConfigString(TPI_CFGCHAR_PLUGINDIR, dir, sizeof dir) || !dir[0])
    throw std::runtime_error(std::string(name) + " not located");
  // The host filled this buffer, so its last byte is forced to NUL before it is read as a string.
  dir[sizeof dir - 1] = 0;
  std::string path(dir);
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + name;
}

// HKCU\<plug-in key>\<class identifier>\<codec> of the chosen track, while host value 4103
// asks for the per-codec memory; empty otherwise.
std::string CQTInstance::CodecMemoryKey() const {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  int32_t remember = 0;
  if (!plugin || !plugin->GetConfigValue(TPI_CFGVAL_4103, &remember) || !remember) return "";
  // Values are kept per codec, which has a meaning only when one track is taken by itself.
  // ChosenVideoTrack does not look at the combined mode, hence the separate test for it.
  if (settings_.videoCombinedMode != 1 || ChosenVideoTrack() < 0) return "";
  const qvqt2::QtStreamInfo* v = CurrentVideo();
  if (!v) return "";
  char host[520] = {};
  std::string key = "Transvue 3";
  if (plugin->GetConfigString(TPI_CFGCHAR_PLUGINREGKEY, host, sizeof host) && host[0]) {
    host[sizeof host - 1] = 0;
    key = host;
  }
  return key + "\\" + kClassIdText + "\\" + CodecSubKey(v->video.codecType);
}

void CQTInstance::RememberCodecValue(const char* name, int32_t value) const {
  // Revalidation replays the items; it is not the user's choice.
  if (revalidating_) return;
  // An empty key means that the host does not want the memory or that no single track is chosen;
  // then nothing is stored.
  const std::string key = CodecMemoryKey();
  if (key.empty()) return;
  // Failed writes are ignored: the setting still holds for this run.
  platform::registry::SetDword(platform::registry::Root::CurrentUser, key, name,
                               static_cast<uint32_t>(value));
}

bool CQTInstance::DontAsk() const {
  return EngineValue(2) == 6;
}

// HKCU\<plug-in key>\<class identifier>\Importer holds a DWORD per codec; 6 refuses it.
bool CQTInstance::ImporterRefuses(int32_t index) const {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  char host[520] = {};
  std::string key = "Transvue 3";
  if (plugin && plugin->GetConfigString(TPI_CFGCHAR_PLUGINREGKEY, host, sizeof host) && host[0]) {
    host[sizeof host - 1] = 0;
    key = host;
  }
  key += std::string("\\") + kClassIdText + "\\Importer";
  int32_t count = 0;
  const qvqt2::QtVideoDataBlockProperties* blocks =
      demuxer_ ? demuxer_->GetVideoDataBlocks(index, count) : nullptr;
  // A track may hold data blocks of several codecs, and one refused codec is enough to refuse the
  // track. Unlike the per-codec memory, this lookup does not depend on host value 4103. Without a
  // demuxer or blocks the loop does not run and the answer is no.
  for (int32_t i = 0; blocks && i < count; ++i) {
    const auto v = platform::registry::GetDword(platform::registry::Root::CurrentUser, key,
                                                CodecSubKey(blocks[i].codecType));
    if (v && *v == 6) return true;
  }
  return false;
}

std::optional<int32_t> CQTInstance::RecallCodecValue(const char* name) const {
  const std::string key = CodecMemoryKey();
  if (key.empty()) return std::nullopt;
  const auto v = platform::registry::GetDword(platform::registry::Root::CurrentUser, key, name);
  if (!v) return std::nullopt;
  // The store holds unsigned DWORDs, so a large one turns negative here. DeriveVideoFacts checks
  // the range of what it recalls before using it.
  return static_cast<int32_t>(*v);
}

// Used for clean-up, from the destructor and on failure paths, so errors while stopping the graph
// are swallowed. OnStop does its own stopping instead because it has to report such an error. The
// graph is inactivated before the targets are let go.
void CQTInstance::ReleaseGraph() {
  if (graph_) {
    try {
      graph_->Inactivate();
    } catch (...) {
    }
  }
  graph_.reset();
  videoTarget_.reset();
  audioTarget_.reset();
  timeStamps_.reset();
}

// --- open

int CQTInstance::OnOpenSource(const char* path) {
  try {
    if (!path) return kBadParameter;
    // The old graph still has the old demuxer registered, so it is released before demuxer_ is
    // replaced below.
    ReleaseGraph();
    path_ = path;
    videoTrackNumbers_.clear();
    audioTrackNumbers_.clear();
    videoInfos_.clear();
    audioInfos_.clear();
    dvTracks_.clear();
    mpegTracks_.clear();
    // Everything learnt from an earlier movie is dropped, the settings included; the probes and
    // defaults below fill them again.
    settings_ = QTImportSettings{};
    int32_t restricted = 0;
    if (CTPIPlugin* plugin = CTPIPlugin::Get())
      plugin->GetConfigValue(TPI_CFGVAL_4171, &restricted);
    demuxer_ = qvqt2::QtDemuxer::CreateInstance();
    // The host asks for no questions about unresolved references with value 6 in entry 2.
    demuxer_->Open(path_, DontAsk());

    const int32_t videoCount = demuxer_->GetStreamCount(1);
    for (int32_t i = 0; i < videoCount; ++i) {
      qvqt2::QtStreamInfo info;
      if (!demuxer_->GetStreamInfoAt(1, i, info)) return kBadParameter;
      if (info.video.codecType == qt::FourCC("raw ") || info.video.codecType == qt::FourCC("AVUI"))
        settings_.rawVideo = true;
      // The numbers and the records grow in step. The video track setting is an index into both,
      // so an entry added to one alone would pair a track with another track's facts.
      videoTrackNumbers_.push_back(info.trackNumber);
      videoInfos_.push_back(info);
    }
    // A codec the user's Importer key gives the value 6 is left to another import.
    for (int32_t i = 0; i < videoCount; ++i)
      if (ImporterRefuses(i)) return 2;
    // DV and MPEG-family tracks take their own decoders; their picture facts come from the
    // track's description.
    auto note = [this](const int32_t* classes, size_t n, std::map<int32_t, DvTrackFormat>& out) {
      // The demuxer gives track numbers for each codec class, and these are matched against the
      // records read above. Each hit gets a record that starts with the description's size, field
      // order and pixel aspect. Membership in these maps later decides which decoder chain
      // BuildVideoChain makes.
      for (size_t k = 0; k < n; ++k) {
        std::vector<int32_t> tracks;
        demuxer_->GetVideoTracksOfCodecClass(classes[k], tracks);
        for (int32_t t : tracks)
          for (const qvqt2::QtStreamInfo& info : videoInfos_)
            if (info.trackNumber == t) {
              const qvqt2::QtVideoStreamFields& v = info.video;
              const int32_t fo = ModeOfFieldCode(v.fieldMode);
              out[t] = DvTrackFormat{v.width, v.height, fo, v.pixelAspectH, v.pixelAspectV, {}};
            }
      }
    };
    note(kMpegClasses, std::size(kMpegClasses), mpegTracks_);
    note(kDvClasses, std::size(kDvClasses), dvTracks_);
    // The probes need the maps filled, because they correct the records in place. They run before
    // DeriveVideoFacts, which prefers the probed size to the description's.
    for (auto& [track, record] : mpegTracks_) ProbeMpegTrack(track, record);
    for (auto& [track, record] : dvTracks_) ProbeDvTrack(track, record);

    const int32_t audioCount = demuxer_->GetStreamCount(0);
    for (int32_t i = 0; i < audioCount; ++i) {
      qvqt2::QtStreamInfo info;
      if (!demuxer_->GetStreamInfoAt(0, i, info)) return kBadParameter;
      audioTrackNumbers_.push_back(info.trackNumber);
      audioInfos_.push_back(info);
    }
    // With host value 4171 at 1 only movies that need this import are taken: many-channel
    // sound, reordered pictures or an MPEG-family track.
    if (restricted == 1) {
      bool needed = !mpegTracks_.empty();
      for (const qvqt2::QtStreamInfo& a : audioInfos_) needed = needed || a.audio.channels > 2;
      for (const qvqt2::QtStreamInfo& v : videoInfos_) needed = needed || v.video.hasDisplayOffsets;
      if (!needed) return 2;
    }
    settings_.hasVideo = !videoTrackNumbers_.empty();
    settings_.hasAudio = !audioTrackNumbers_.empty();
    settings_.hasFlash = demuxer_->HasFlashTrack();
    haveMovieVideo_ = demuxer_->GetMovieStreamInfo(1, movieVideo_, true);
    // The last argument separates the two sound records: the mixed one serves Mix mode, the
    // discrete one all tracks in Non-Mix mode. CurrentAudio chooses between them.
    haveMixedAudio_ = demuxer_->GetMovieStreamInfo(0, mixedAudio_, true);
    haveDiscreteAudio_ = demuxer_->GetMovieStreamInfo(0, discreteAudio_, false);

    // Defaults: one track's own samples where the demuxer can hand them out, which keeps the
    // movie's own frames; the mixed rendering otherwise.
    const bool nonMix = settings_.hasVideo && demuxer_->CanConnectCompressedVideo();
    settings_.videoCombinedMode = nonMix ? 1 : 0;
    // Index 0 is the first video track. A movie with only a Flash track has no such index and
    // takes the all-tracks value.
    settings_.videoTrackMode = settings_.hasVideo ? 0 : kAllVideo;
    settings_.audioCombinedMode = 1;
    settings_.audioTrackMode = audioTrackNumbers_.size() >= 2 ? kAllAudio : 0;
    // A single sound track is taken by itself, while two or more are mixed by default. The track
    // setting above is then kAllAudio, the one entry the list offers in Mix mode.
    if (audioTrackNumbers_.size() >= 2) settings_.audioCombinedMode = 0;
    settings_.useFixedFrameRate = 1;
    // The facts come first because AddItems writes the size, aspect and frame mode into its items
    // as their starting values.
    DeriveVideoFacts();
    AddItems();

    if (settings_.hasVideo && demuxer_->HasChapters(ChosenVideoTrack())) {
      std::vector<qvqt2::QtChapterMarker> chapters;
      demuxer_->GetChapters(ChosenVideoTrack(), chapters);
      for (const qvqt2::QtChapterMarker& c : chapters) {
        if (c.timeScale <= 0) continue;
        // The stored sample begins with its 16-bit length.
        std::string name;
        // The two length bytes are skipped and the name ends at the first NUL or at the end of the
        // data. A sample of two bytes or fewer gives a marker without a name.
        if (c.text.size() > 2)
          name.assign(c.text.data() + 2, strnlen(c.text.data() + 2, c.text.size() - 2));
        // Chapter times are in the track's own scale: time 600 at scale 600 becomes 27000000, one
        // second.
        AddMarker(c.time * 27000000 / c.timeScale, name.c_str());
      }
    }
    return 0;
  } catch (const std::exception& e) {
    return Translate(e);
  } catch (...) {
    return 2;
  }
}

// The DV frames themselves say their size, field order and whether they are wide.
void CQTInstance::ProbeDvTrack(int32_t track, DvTrackFormat& record) {
  std::string library;
  try {
    library = CodecPath("xqedvh.dll");
  } catch (const std::runtime_error&) {
    return;  // the decoder's own absence is said when the conversion starts
  }
  // A graph for the probe alone: demuxer, compressed branch and parser. The aspect 1:1, field code
  // 1 and gamma -1.0 are neutral values, since only the parser's findings are wanted. The elements
  // are registered, then connected, and the graph is activated last; the chains for a real run
  // follow the same order.
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(track, 1, 1, 1, -1.0);
  auto parser = qvdv::DvParser::CreateInstance(library);
  g->Register(demuxer_);
  g->Register(branch);
  g->Register(parser);
  branch->SetDemuxer(demuxer_);
  parser->SetSource(branch);
  // The probe reads from the start of the movie. It uses the instance's own demuxer, whose range
  // OnStart sets anew for the conversion.
  demuxer_->SetRange(0, -1);
  try {
    g->Activate();
    if (qvdv::DvUnitInfoPtr info = parser->GetInfo())
      if (qvdv::DvVmuInfoPtr v = info->GetVmuInfo()) {
        record.width = v->GetWidth();
        record.height = v->GetHeight();
        const int32_t f = v->GetFieldStructure();
        // Codes 0 to 2 are already frame modes and pass through. Another code becomes 3, which
        // FieldOrderOfMode turns into the same order as progressive.
        record.fieldOrder = f >= 0 && f <= 2 ? f : 3;
        int32_t aspect[2];
        DisplayPixelAspect(record.width, record.height, v->IsWide(), aspect);
        record.aspectX = aspect[0];
        record.aspectY = aspect[1];
        // The first frame's subcode time code, read as the pictures' own (drop frame on
        // 525/60).
        int32_t tc[4];
        if (qvdv::DvUnitPtr first = parser->NextTypedUnit();
            first && qvdv::ReadSubcodeTimeCode(
                         first->GetBuffer(), first->GetSize(),
                         qvdv::FrameSequences(v->GetDvClass(), v->IsSystem525()), tc)) {
          record.timeCode.hours = uint16_t(tc[0]);
          record.timeCode.minutes = uint16_t(tc[1]);
          record.timeCode.seconds = uint16_t(tc[2]);
          record.timeCode.frames = uint16_t(tc[3]);
          record.timeCode.flags = v->IsSystem525() ? TPITimeCode::kDropFrame : 0;
          // A separate flag is needed because 00:00:00:00 is a valid time code and cannot be told
          // from an unset record.
          record.hasTimeCode = true;
        }
      }
  } catch (const std::exception&) {
    // A track the parser cannot read keeps its description's facts.
  }
  try {
    // Done whether the parsing worked or not, so that the shared demuxer does not stay active in a
    // graph about to go. An error here must not keep the movie from opening.
    g->Inactivate();
  } catch (...) {
  }
}

// The MPEG stream says its own frame size (an IMX record is larger than its description),
// field order, display aspect and first time code.
void CQTInstance::ProbeMpegTrack(int32_t track, DvTrackFormat& record) {
  // Works like the DV probe, with one more element: the pre-parser stands between the branch and
  // the MPEG parser. No decoder library is needed to read the headers, so there is no early
  // return.
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(track, 1, 1, 1, -1.0);
  auto pre = qvqt2::QtVideoInternalMpegPreParser::CreateInstance();
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  g->Register(demuxer_);
  g->Register(branch);
  g->Register(pre);
  g->Register(parser);
  branch->SetDemuxer(demuxer_);
  pre->SetSource(branch);
  parser->Connect(pre);
  demuxer_->SetRange(0, -1);
  try {
    g->Activate();
    if (qvmpeg::MpegVideoInfoPtr info = parser->GetVideoInfo()) {
      const qvvideo::FrameSize size = info->GetFrameSize();
      // Both sizes must be positive, or the description's pair is kept whole.
      if (size.width > 0 && size.height > 0) record.width = size.width, record.height = size.height;
      const int32_t mode = info->GetFrameMode();
      record.fieldOrder = mode >= 0 && mode <= 2 ? mode : 3;
      const int code = info->GetAspectRatioCode();
      int32_t aspect[2] = {1, 1};
      // In MPEG-2 these codes mean a display of 4:3 and 16:9, from which the pixel shape is worked
      // out. Other codes leave square pixels.
      if (code == 2 || code == 3)
        DisplayPixelAspect(record.width, record.height, code == 3, aspect);
      record.aspectX = aspect[0];
      record.aspectY = aspect[1];
    }
    if (qvmpeg::MpegVideoUnitPtr unit = parser->NextTypedUnit()) {
      const int at = unit->GetGopHeaderOffset();
      // The four-byte start code and the four bytes of time code after it must lie inside the
      // unit. A negative offset means there is no group header. The sum is made in 64 bits so that
      // it cannot wrap.
      if (at >= 0 && uint64_t(at) + 8 <= unit->GetSize()) {
        const uint8_t* p = unit->GetBuffer() + at + 4;
        const uint32_t bits =
            uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        // From the top the word holds the drop-frame flag, 5 bits of hours, 6 of minutes, a marker
        // bit, 6 of seconds and 6 of pictures. The bytes 04 28 62 00 give 01:02:03:04 without drop
        // frame. The shifts step over the marker at bit 19.
        record.timeCode.hours = uint16_t((bits >> 26) & 0x1F);
        record.timeCode.minutes = uint16_t((bits >> 20) & 0x3F);
        record.timeCode.seconds = uint16_t((bits >> 13) & 0x3F);
        record.timeCode.frames = uint16_t((bits >> 7) & 0x3F);
        record.timeCode.flags = (bits >> 31) ? TPITimeCode::kDropFrame : 0;
      }
    }
  } catch (const std::exception&) {
    // A stream the parser cannot read keeps its description's facts.
  }
  try {
    g->Inactivate();
  } catch (...) {
  }
}

// Frame size, pixel aspect and frame mode of the current video record.
void CQTInstance::DeriveVideoFacts() {
  // Fills the size, pixel aspect, frame mode and rate text for the present choice of mode and
  // track; without a record the settings stay as they are. It overwrites frame mode and aspect, so
  // OnApplyConfig has to save and restore the user's own values around it.
  if (const qvqt2::QtStreamInfo* v = CurrentVideo()) {
    settings_.width = v->video.width;
    settings_.height = v->video.height;
    const int32_t track = ChosenVideoTrack();
    auto dv = dvTracks_.find(track);
    auto mpeg = mpegTracks_.find(track);
    const bool probed = dv != dvTracks_.end() || mpeg != mpegTracks_.end();
    // A probe's record describes one track and says nothing of the movie's combined rendering. In
    // Mix mode the description's aspect is therefore used alone, or 1:1 when it has none.
    const bool oneTrack = settings_.videoCombinedMode != 0 && track >= 0;
    int32_t aspect[2] = {v->video.pixelAspectH, v->video.pixelAspectV};
    const bool described = aspect[0] > 0 && aspect[1] > 0;
    if (!oneTrack) {
      if (!described) aspect[0] = aspect[1] = 1;
    } else {
      // Sources for the aspect, in order: the track's description, the probed stream, the pair
      // remembered for this codec, and the usual shape for the raster. A remembered pair is not
      // used for a probed track.
      if (!described) {
        aspect[0] = aspect[1] = 0;
        if (probed) {
          const DvTrackFormat& r = (dv != dvTracks_.end() ? dv : mpeg)->second;
          aspect[0] = r.aspectX, aspect[1] = r.aspectY;
        }
        if (!(aspect[0] > 0 && aspect[1] > 0)) {
          // A pair of zeros would make a picture of no width: only a whole pair is taken.
          const auto x = RecallCodecValue("PixelAspect_X"), y = RecallCodecValue("PixelAspect_Y");
          if (!probed && x && y && *x > 0 && *y > 0) {
            aspect[0] = *x, aspect[1] = *y;
          } else {
            // The raster's usual shape.
            int32_t area[4];
            GetPixelAspectRatio(v->video.width, v->video.height, SnappedDuration(), area, aspect);
          }
        }
      }
      // A clean aperture narrower than the frame: the whole frame takes the aperture's shape.
      const int32_t* c = v->video.cleanAperture;
      // The aperture is two fractions, width then height. All four numbers must be non-zero before
      // the divisions below; otherwise the full described frame stands in for it.
      const bool clean = c[0] && c[1] && c[2] && c[3];
      const int32_t aw = clean ? c[0] / c[1] : v->video.width;
      const int32_t ah = clean ? c[2] / c[3] : v->video.height;
      if (probed) {
        const DvTrackFormat& r = (dv != dvTracks_.end() ? dv : mpeg)->second;
        // The described picture and the stream's frame can differ in size, and the pixel shape has
        // to be refitted to the stream's. A 720 x 486 description at 9:10 over a 720 x 512 stream
        // keeps 9:10, as ShownLines counts the 512 lines as 486.
        if ((aw != r.width || ah != r.height) && described && r.width > 0 && r.height > 0)
          ApertureAspect(aw, ah, aspect[0], aspect[1], r.width, r.height, aspect);
        // The decoder delivers the stream's own frame, so the output size follows the stream and
        // not the description.
        if (r.width > 0 && r.height > 0) settings_.width = r.width, settings_.height = r.height;
      } else if (clean && aw > 0 && ah > 0) {
        // The frame is not cropped to the aperture: the size stays that of the full frame and only
        // the pixel shape changes.
        ApertureAspect(aw, ah, aspect[0], aspect[1], v->video.width, v->video.height, aspect);
      }
      // Last resort after the aperture arithmetic, which can give 0, 0. The pair that leaves here
      // is positive in both parts.
      if (!(aspect[0] > 0 && aspect[1] > 0)) aspect[0] = aspect[1] = 1;
    }
    settings_.pixelAspect[0] = aspect[0];
    settings_.pixelAspect[1] = aspect[1];
    settings_.frameMode = 0;
    // The description's field code comes first, then the probed stream, then the mode remembered
    // for the codec. With none of them the mode stays 0, progressive.
    if (v->video.fieldMode >= 1 && v->video.fieldMode <= 3) {
      settings_.frameMode = ModeOfFieldCode(v->video.fieldMode);
    } else if (probed) {
      settings_.frameMode = (dv != dvTracks_.end() ? dv : mpeg)->second.fieldOrder;
    } else if (const auto stored = RecallCodecValue("FrameMode")) {
      // Only the three modes of the list are taken from the store.
      if (*stored >= 0 && *stored <= 2) settings_.frameMode = *stored;
    }
    UpdateFrameRateText();
    // A progressive mark is not trusted for the standard interlaced sizes and rates.
    if (settings_.frameMode == 0 && v->video.frameRateNum > 0) {
      // The duration is passed as a fraction, rate denominator * 27000000 over rate numerator. A
      // guess of 1 or 2 is itself a frame mode; another answer leaves the picture progressive.
      const int32_t guess =
          GuessFieldOrder(v->video.width, v->video.height,
                          int64_t(v->video.frameRateDen) * 27000000, v->video.frameRateNum);
      settings_.frameMode = guess == 1 ? 1 : guess == 2 ? 2 : 0;
    }
  }
}

// The record that the present settings speak of: the movie's own for Mix mode or all tracks,
// otherwise that of the chosen track. The cast to size_t makes a negative index huge, so one
// comparison catches both ends. Callers have to expect null.
const qvqt2::QtStreamInfo* CQTInstance::CurrentVideo() const {
  if (settings_.videoTrackMode == kAllVideo || settings_.videoCombinedMode == 0)
    return haveMovieVideo_ ? &movieVideo_ : nullptr;
  const size_t i = size_t(settings_.videoTrackMode);
  return i < videoInfos_.size() ? &videoInfos_[i] : nullptr;
}

// Mix mode has its own record whatever the track setting says. In Non-Mix mode, all tracks give
// the discrete record and an index gives that track's.
const qvqt2::QtStreamInfo* CQTInstance::CurrentAudio() const {
  if (settings_.audioTrackMode == kAllAudio || settings_.audioCombinedMode == 0)
    return settings_.audioCombinedMode == 0 ? (haveMixedAudio_ ? &mixedAudio_ : nullptr)
                                            : (haveDiscreteAudio_ ? &discreteAudio_ : nullptr);
  const size_t i = size_t(settings_.audioTrackMode);
  return i < audioInfos_.size() ? &audioInfos_[i] : nullptr;
}

// Gives a track number, not an index, or -1 for all tracks and for an index out of range. The
// combined mode is not considered here, so callers that need a single track must test it
// themselves. ChosenAudioTrack differs: it gives -1 in Mix mode too.
int32_t CQTInstance::ChosenVideoTrack() const {
  const size_t i = size_t(settings_.videoTrackMode);
  if (settings_.videoTrackMode == kAllVideo || i >= videoTrackNumbers_.size()) return -1;
  return videoTrackNumbers_[i];
}

int32_t CQTInstance::ChosenAudioTrack() const {
  const size_t i = size_t(settings_.audioTrackMode);
  if (settings_.audioCombinedMode == 0 || settings_.audioTrackMode == kAllAudio ||
      i >= audioTrackNumbers_.size())
    return -1;
  return audioTrackNumbers_[i];
}

// --- settings

namespace {

std::string TextOr(uint32_t id, const char* fallback) {
  std::string t = Text(id);
  return t.empty() ? fallback : t;
}

// Keeps `value` when the list offers it, else the list's default.
int32_t Offered(const std::vector<int32_t>& values, int32_t value, int32_t def) {
  return std::find(values.begin(), values.end(), value) != values.end() ? value : def;
}

// Whether a list's variable holds one of the values the list offers now.
bool HoldsOfferedValue(const TPIConfigItem& item) {
  // Items that are not complete lists pass, since there is nothing to compare their value with.
  if (!item.list_values || !item.list_texts || !item.value) return true;
  const int32_t *first = item.list_values, *end = first + item.ListCount();
  return std::find(first, end, *static_cast<const int32_t*>(item.value)) != end;
}

}  // namespace

int32_t CQTInstance::VideoTrackEntries(std::string& texts, std::vector<int32_t>& values) const {
  std::vector<std::string> lines;
  values.clear();
  const size_t n = videoTrackNumbers_.size();
  // The entry for all tracks exists only in Mix mode, and only when there is more than one thing
  // to mix or a Flash track. Non-Mix mode lists the single tracks.
  const bool all = settings_.videoCombinedMode == 0 && (n >= 2 || settings_.hasFlash);
  if (all) {
    lines.push_back(TextOr(3604, "Use all Video/Flash/Text Tracks"));
    values.push_back(kAllVideo);
  }
  const std::string one = TextOr(3605, "Use Video Track");
  for (size_t i = 0; i < n; ++i) {
    lines.push_back(one + " " + std::to_string(i + 1));
    values.push_back(int32_t(i));
  }
  texts = JoinLines(lines);
  // The return value is the default for the list: the entry for all tracks when there is no video
  // track, otherwise the first track.
  return all && n == 0 ? kAllVideo : 0;
}

int32_t CQTInstance::AudioTrackEntries(std::string& texts, std::vector<int32_t>& values) const {
  std::vector<std::string> lines;
  values.clear();
  const size_t n = audioTrackNumbers_.size();
  const std::string all = TextOr(3609, "Use all Audio Tracks");
  // In Mix mode the tracks cannot be chosen one by one, so the list has a single entry. In Non-Mix
  // mode a movie with two or more tracks offers all of them first, and that is also the default;
  // with one track the default is index 0.
  if (settings_.audioCombinedMode == 0) {
    texts = all;
    values.push_back(kAllAudio);
    return kAllAudio;
  }
  if (n >= 2) {
    lines.push_back(all);
    values.push_back(kAllAudio);
  }
  const std::string one = TextOr(3610, "Use Audio Track");
  for (size_t i = 0; i < n; ++i) {
    lines.push_back(one + " " + std::to_string(i + 1));
    values.push_back(int32_t(i));
  }
  texts = JoinLines(lines);
  return n >= 2 ? kAllAudio : 0;
}

void CQTInstance::AddItems() {
  // Builds the whole settings list anew. The items refer to the member variables by address, and
  // OnConfigChanged recognises an item by comparing that address. The variables and text buffers
  // must therefore stay members of the instance and cannot be locals.
  TPIConfigList& list = Config();
  list.Clear();
  std::snprintf(fileText_, sizeof fileText_, "%s", path_.c_str());
  list.AddStaticText(5024, 5042, 6057, "VNT_P_FileName", fileText_, 260, 1, 0x1000001);
  {
    // Hundredths of a second in the last field.
    int64_t length = 0;
    if ((settings_.hasVideo || settings_.hasFlash) && haveMovieVideo_)
      length = movieVideo_.end - movieVideo_.start;
    else if (settings_.hasAudio && haveMixedAudio_)
      length = mixedAudio_.end - mixedAudio_.start;
    FrameDuration hundredth;
    hundredth.Clear();
    hundredth.Set(27000000, 100);
    // One hundredth is 270000 ticks, far below the shortest standard duration of about 450000, so
    // the snapping leaves it as it is.
    SnapToStandardFrameRate(hundredth);
    int32_t drop = 0;
    if (CTPIPlugin* plugin = CTPIPlugin::Get())
      plugin->GetConfigValue(TPI_CFGBOOL_DROPFRAMEDISPLAY, &drop);
    char text[64] = {};
    FormatTimeCode(text, length, hundredth, drop != 0);
    std::snprintf(durationText_, sizeof durationText_, "%s", text);
  }
  list.AddStaticText(5024, 5049, 6062, "VNT_P_Duration", durationText_, 32, 1, 0x1000001);
  std::snprintf(propertiesButton_, sizeof propertiesButton_, "%s",
                TextOr(3702, "Movie properties").c_str());
  viewProperties_ = 0;
  // The variable only signals a press; OnConfigChanged opens the dialog and sets it back to 0.
  if (TPIConfigItem* view = list.AddDialogTrigger(5024, 3703, 3704, "ViewProperties",
                                                  &viewProperties_, 4, propertiesButton_, 1))
    view->state |= TPI_STATE_READ_ONLY;
  if (settings_.hasVideo || settings_.hasFlash) {
    std::vector<std::string> texts;
    int count = 0;
    if (settings_.hasVideo && demuxer_->CanConnectCompressedVideo()) {
      texts.push_back(Text(3614).empty() ? "Non-Mix Mode" : Text(3614));
      // Only modes the demuxer can connect are listed, so texts and values are added together to
      // stay in step. With neither mode there is no list box at all.
      modeValues_[count++] = 1;
    }
    if (demuxer_->CanConnectUncompressedVideo()) {
      texts.push_back(Text(3613).empty() ? "Mix Mode" : Text(3613));
      modeValues_[count++] = 0;
    }
    const std::string joined = JoinLines(texts);
    if (count)
      list.AddListBox(5046, 3404, 3502, "VideoCombinedMode_7", &settings_.videoCombinedMode,
                      joined.c_str(), modeValues_, count, settings_.videoCombinedMode, 1, 0);
    {
      std::string texts;
      const int32_t def = VideoTrackEntries(texts, videoTrackValues_);
      // The track list depends on the mode set above. A track setting that this list does not
      // offer falls back to its default before the item is made.
      settings_.videoTrackMode = Offered(videoTrackValues_, settings_.videoTrackMode, def);
      list.AddListBox(5046, 3706, 3707, "VideoTrackMode_7", &settings_.videoTrackMode,
                      texts.c_str(), videoTrackValues_.data(), int(videoTrackValues_.size()),
                      settings_.videoTrackMode, 1, 0);
    }
    std::snprintf(frameSizeText_, sizeof frameSizeText_, "%d x %d", settings_.width,
                  settings_.height);
    list.AddStaticText(5046, 5043, 6058, "VideoFrameSize_7", frameSizeText_, 32, 1, 0);
    const qvqt2::QtStreamInfo* v = CurrentVideo();
    UpdateFrameRateText();
    list.AddStaticText(5046, 5000, 6074, "FrameRate_7", frameRateText_, 32, 1, 0);
    std::snprintf(videoCodecText_, sizeof videoCodecText_, "%s", v ? v->video.compressorName : "");
    list.AddStaticText(5046, 5044, 6059, "VNT_V_Codec", videoCodecText_, 260, 1, 0);
    static const int32_t kModes[] = {0, 1, 2};
    std::string modes = Text(3600);
    // The three lines must keep the order of kModes, since a line's position selects the value.
    if (modes.empty()) modes = "Progressive\nBottom field first\nTop field first";
    list.AddListBox(5046, 5050, 6063, "FrameMode_7", &settings_.frameMode, modes.c_str(), kModes, 3,
                    settings_.frameMode, 1, 0);
    pixelAspect_.AddItems(list, settings_.pixelAspect, settings_.width, settings_.height);
    {
      static const int32_t kColours[] = {kColourDefault, kColourYuyv, kColourUyvy, kColourRgba};
      const std::string colours = JoinLines({TextOr(3317, "Default"), TextOr(3319, "YUYV"),
                                             TextOr(3318, "UYVY"), TextOr(3320, "RGBA")});
      list.AddListBox(5046, 3747, 3748, "OutputColorSpace_7", &settings_.outputColorSpace,
                      colours.c_str(), kColours, 4, kColourDefault, 1, 0);
    }
    const int32_t cpus = ProcessorCount();
    // The worker count starts at the processors available to the process, and the item is given 1
    // and twice that number as its limits.
    settings_.processCount = cpus;
    list.AddCheckBox(5046, 3405, 3503, "UseGridDecoding_7", &settings_.useGridDecoding, 0, 1, 0);
    list.AddNumber(5046, 3504, 3505, "SpecifyNrOfProcess_7", &settings_.processCount, cpus, 1,
                   2 * cpus, 1, 0);
    // The box starts from the rate itself. When the demuxer's HasFixedFrameRate is false the
    // default is 1 and the box is disabled, so the rate stays fixed.
    settings_.useFixedFrameRate = DefaultFixedFrameRate();
    if (TPIConfigItem* fixed =
            list.AddCheckBox(5046, 3749, 3750, "UseFixedFrameRate_7", &settings_.useFixedFrameRate,
                             settings_.useFixedFrameRate, 1, 0))
      if (!demuxer_->HasFixedFrameRate()) fixed->state |= TPI_STATE_DISABLED;
    list.AddStaticText(5046, 3406, 3407, "FileGammaInfo_7", gammaText_, 260, 1, 0);
    const double gamma = TrackGamma();
    // Correction starts switched on only for a track with a known gamma more than 0.01 away from
    // 2.2. For example, a track at 1.8 has it on.
    settings_.useGamma = gamma != -1.0 && std::fabs(gamma - 2.2) > 0.01;
    list.AddCheckBox(5046, 3408, 3409, "UseGamma_7", &settings_.useGamma, settings_.useGamma, 1, 0);
    settings_.specifyGamma = 2.2;
    list.AddSpinDouble(5046, 3410, 3411, "SpecifyGamma_7", &settings_.specifyGamma, 2.2, 0, 2.5, 1,
                       1, 0);
    // Both updates look their items up in the list, so they come after the items have been added.
    // They grey out what the present track cannot use.
    UpdateGridItems();
    UpdateColourAndGammaItems();
  }
  if (settings_.hasAudio) {
    const qvqt2::QtStreamInfo* a = CurrentAudio();
    // Without a record the texts and the sample size keep what they held before.
    if (a) {
      std::snprintf(channelsText_, sizeof channelsText_, "%s",
                    ChannelText(a->audio.channels, a->audio.channelMask).c_str());
      std::snprintf(sampleRateText_, sizeof sampleRateText_, "%0.3f", a->audio.sampleRate * 0.001);
      std::snprintf(audioCodecText_, sizeof audioCodecText_, "%s", a->audio.compressorName);
      bitsPerSample_ = a->audio.bitsPerSample;
    }
    {
      std::vector<std::string> modes;
      // Mixing is offered only where there are two or more tracks to mix. With one track the list
      // holds Non-Mix alone, and Offered corrects the setting to 1 if needed.
      audioModeValues_.clear();
      if (audioTrackNumbers_.size() >= 2) {
        modes.push_back(TextOr(3613, "Mix Mode"));
        audioModeValues_.push_back(0);
      }
      modes.push_back(TextOr(3614, "Non-Mix Mode"));
      audioModeValues_.push_back(1);
      settings_.audioCombinedMode = Offered(audioModeValues_, settings_.audioCombinedMode, 1);
      const std::string joined = JoinLines(modes);
      list.AddListBox(5047, 3404, 3502, "AudioCombinedMode_7", &settings_.audioCombinedMode,
                      joined.c_str(), audioModeValues_.data(), int(audioModeValues_.size()),
                      settings_.audioCombinedMode, 1, 1);
      std::string texts;
      const int32_t def = AudioTrackEntries(texts, audioTrackValues_);
      settings_.audioTrackMode = Offered(audioTrackValues_, settings_.audioTrackMode, def);
      list.AddListBox(5047, 3706, 3707, "AudioTrackMode_7", &settings_.audioTrackMode,
                      texts.c_str(), audioTrackValues_.data(), int(audioTrackValues_.size()),
                      settings_.audioTrackMode, 1, 1);
    }
    list.AddStaticText(5047, 5006, 6076, "AudioChannels_7", channelsText_, 32, 1, 1);
    list.AddStaticText(5047, 5001, 6075, "AudioSRate_7", sampleRateText_, 32, 1, 1);
    list.AddStaticNumber(5047, 5017, 6011, "VNT_A_SampleSize", &bitsPerSample_, 1, 1);
    list.AddStaticText(5047, 5045, 6060, "VNT_A_Codec", audioCodecText_, 260, 1, 1);
  }
}

int CQTInstance::OnConfigChanged(TPIConfigItem* item) {
  // The pixel aspect option sees each item first. On a replay it gets the replay call instead, so
  // that its rules can tell a repeated value from a new one.
  const int r = revalidating_ ? pixelAspect_.OnReplay(item, settings_.width, settings_.height)
                              : pixelAspect_.OnChange(item, settings_.width, settings_.height);
  if (item && item->value == &settings_.frameMode)
    RememberCodecValue("FrameMode", settings_.frameMode);
  // A changed aspect is stored as a pair for the codec, and its code goes straight back to the
  // caller. RememberCodecValue does nothing during a replay or when the memory is off.
  if (r == PixelAspectOption::kChanged) {
    RememberCodecValue("PixelAspect_X", settings_.pixelAspect[0]);
    RememberCodecValue("PixelAspect_Y", settings_.pixelAspect[1]);
  }
  if (r == PixelAspectOption::kChanged) return r;
  TPIConfigList& list = Config();
  // A value the lists do not offer (Mix mode for a movie QuickTime cannot render whole, a
  // track the movie lacks) is refused here rather than failing the run.
  const void* const lists[] = {&settings_.videoCombinedMode, &settings_.videoTrackMode,
                               &settings_.audioCombinedMode, &settings_.audioTrackMode,
                               &settings_.frameMode,         &settings_.outputColorSpace};
  if (item && !revalidating_ &&
      std::find(std::begin(lists), std::end(lists), item->value) != std::end(lists) &&
      !HoldsOfferedValue(*item))
    return kBadParameter;
  if (item && item->value == &viewProperties_) {
    // A press, not a setting: shown once, and never from a replay of the items.
    const bool pressed =
        viewProperties_ != 0 && !revalidating_ && demuxer_ && !(item->state & TPI_STATE_DISABLED);
    // Reset at once, so that the next press is seen as a change again.
    viewProperties_ = 0;
    if (pressed) {
      std::string details;
      demuxer_->GetDetailsText(details);
      CTPIPlugin* plugin = CTPIPlugin::Get();
      const auto parent =
          plugin ? reinterpret_cast<win::HWND>(plugin->Notify(TPI_HOST_PARENT_WINDOW, 0)) : nullptr;
      ShowMovieProperties(reinterpret_cast<win::HINSTANCE>(CTPIPlugin::ModuleHandle()), parent,
                          details);
    }
    return 0;
  }
  if (item && item->value == &settings_.videoCombinedMode) {
    // The track entries differ between the modes, so they are rebuilt before the facts below are
    // derived from the track setting.
    if (TPIConfigItem* tracks = list.FindItem(&settings_.videoTrackMode)) {
      std::string texts;
      const int32_t def = VideoTrackEntries(texts, videoTrackValues_);
      tracks->SetListItems(texts.c_str(), videoTrackValues_.data(), int(videoTrackValues_.size()),
                           Offered(videoTrackValues_, settings_.videoTrackMode, def));
    }
  }
  if (item &&
      (item->value == &settings_.videoCombinedMode || item->value == &settings_.videoTrackMode)) {
    // Size, aspect and frame mode belong to the chosen track, so a new choice derives them again.
    // The texts are rewritten next, and the host is asked to show the list anew last, when the
    // values are ready.
    DeriveVideoFacts();
    RefreshVideoTexts();
    if (CTPIPlugin* plugin = CTPIPlugin::Get()) plugin->Notify(TPI_HOST_REFRESH_CONFIG, 0);
  }
  if (item && item->value == &settings_.audioCombinedMode) {
    if (TPIConfigItem* tracks = list.FindItem(&settings_.audioTrackMode)) {
      std::string texts;
      const int32_t def = AudioTrackEntries(texts, audioTrackValues_);
      tracks->SetListItems(texts.c_str(), audioTrackValues_.data(), int(audioTrackValues_.size()),
                           Offered(audioTrackValues_, settings_.audioTrackMode, def));
    }
  }
  if (item &&
      (item->value == &settings_.audioCombinedMode || item->value == &settings_.audioTrackMode)) {
    // A choice without a record behind it is refused, as there would be no sound format to give.
    if (!CurrentAudio()) return kBadParameter;
    RefreshAudioTexts();
  }
  // Run for items of many kinds, because mode, track and gamma switch all decide which of these
  // items can be used.
  UpdateGridItems();
  UpdateColourAndGammaItems();
  return 0;
}

// Apply: the lists are rebuilt for the current state and every item is run through the change
// rules, with the user's frame mode and pixel aspect kept across the re-derivation.
int CQTInstance::OnApplyConfig() {
  // Taken before the replay: the mode and track items go through DeriveVideoFacts, which writes
  // both again.
  const int32_t frameMode = settings_.frameMode;
  const int32_t px = settings_.pixelAspect[0], py = settings_.pixelAspect[1];
  TPIConfigList& list = Config();
  // The lists are rebuilt before the replay so that the track settings fit the present modes when
  // their items are run.
  if (TPIConfigItem* tracks = list.FindItem(&settings_.videoTrackMode)) {
    std::string texts;
    const int32_t def = VideoTrackEntries(texts, videoTrackValues_);
    tracks->SetListItems(texts.c_str(), videoTrackValues_.data(), int(videoTrackValues_.size()),
                         Offered(videoTrackValues_, settings_.videoTrackMode, def));
  }
  if (TPIConfigItem* tracks = list.FindItem(&settings_.audioTrackMode)) {
    std::string texts;
    const int32_t def = AudioTrackEntries(texts, audioTrackValues_);
    tracks->SetListItems(texts.c_str(), audioTrackValues_.data(), int(audioTrackValues_.size()),
                         Offered(audioTrackValues_, settings_.audioTrackMode, def));
  }
  // While this is set, nothing is written to the codec memory, values are not refused and the
  // properties dialog does not open. The flag has to cover the aspect item below as well.
  revalidating_ = true;
  for (int i = 0; i < list.Count(); ++i)
    if (TPIConfigItem* item = list.Item(i)) OnConfigChanged(item);
  settings_.frameMode = frameMode;
  settings_.pixelAspect[0] = px;
  settings_.pixelAspect[1] = py;
  // The restored pair goes through the change rules once more, so that the aspect items agree with
  // it and not with the derived one.
  if (TPIConfigItem* aspect = list.FindKey("AspectRatio")) CTPIInstance::ConfigChanged(aspect);
  revalidating_ = false;
  return 0;
}

void CQTInstance::RefreshVideoTexts() {
  std::snprintf(frameSizeText_, sizeof frameSizeText_, "%d x %d", settings_.width,
                settings_.height);
  const qvqt2::QtStreamInfo* v = CurrentVideo();
  std::snprintf(videoCodecText_, sizeof videoCodecText_, "%s", v ? v->video.compressorName : "");
}

void CQTInstance::RefreshAudioTexts() {
  if (const qvqt2::QtStreamInfo* a = CurrentAudio()) {
    std::snprintf(channelsText_, sizeof channelsText_, "%s",
                  ChannelText(a->audio.channels, a->audio.channelMask).c_str());
    std::snprintf(sampleRateText_, sizeof sampleRateText_, "%0.3f", a->audio.sampleRate * 0.001);
    std::snprintf(audioCodecText_, sizeof audioCodecText_, "%s", a->audio.compressorName);
    bitsPerSample_ = a->audio.bitsPerSample;
  }
}

// The processors this process may run on: a run confined to some of the machine's cores
// starts no more workers than it has cores.
int32_t CQTInstance::ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    // The count is capped at 64. If the affinity call fails, the number of online processors is
    // used, and 1 if that is unknown too.
    if (n > 0) return std::min(n, 64);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int32_t(std::min<long>(n, 64)) : 1;
}

// The channel text of the audio facts.
std::string CQTInstance::ChannelText(int32_t channels, int32_t mask) {
  // The masks are the usual speaker bits: 3 is front left and right, 4 is centre, 51 adds the back
  // pair to the front pair, 63 is 5.1, and 1599 adds the side pair to that. Mask and count must
  // both match, otherwise the plain number is shown.
  if (mask == 3 && channels == 2) return TextOr(3603, "Stereo");
  if (mask == 4 && channels == 1) return TextOr(3601, "Mono");
  if (mask == 51 && channels == 4) return TextOr(3615, "Quadraphonic");
  if (mask == 63 && channels == 6) return TextOr(3616, "5.1");
  if (mask == 1599 && channels == 8) return TextOr(3617, "7.1");
  char text[32];
  std::snprintf(text, sizeof text, "%d channel(s)", channels);
  return text;
}

// Grid decoding hands every sample to any worker, so it needs a track of key frames shown in
// decode order, decoded by the generic decoders.
bool CQTInstance::GridEligible() const {
  if (settings_.videoCombinedMode != 1) return false;
  const int32_t track = ChosenVideoTrack();
  if (track < 0 || dvTracks_.count(track) || mpegTracks_.count(track)) return false;
  const qvqt2::QtStreamInfo* info = CurrentVideo();
  return info && !info->video.hasDisplayOffsets && info->video.allSyncSamples;
}

double CQTInstance::TrackGamma() const {
  const qvqt2::QtStreamInfo* v = CurrentVideo();
  // The value -1.0 means that no gamma is known. It is tested by equality elsewhere, so it must be
  // passed on unchanged.
  return v ? v->video.gamma : -1.0;
}

// The MPEG-family decoders give 4:2:2 only and take no gamma; the user gamma is shown as the
// track's until the user asks to change it.
void CQTInstance::UpdateColourAndGammaItems() {
  if (!(settings_.hasVideo || settings_.hasFlash)) return;
  TPIConfigList& list = Config();
  const bool mpeg = settings_.videoCombinedMode == 1 && mpegTracks_.count(ChosenVideoTrack());
  auto enable = [](TPIConfigItem* item, bool on) {
    if (!item) return;
    if (on)
      item->state &= ~TPI_STATE_DISABLED;
    else
      item->state |= TPI_STATE_DISABLED;
  };
  if (mpeg) {
    // The settings are forced and not only greyed out, because the format and the gamma exponent
    // are taken from them. useGamma is cleared before it decides below whether the gamma number
    // can be edited.
    settings_.outputColorSpace = kColourYuyv;
    settings_.useGamma = 0;
  }
  enable(list.FindItem(&settings_.outputColorSpace), !mpeg);
  enable(list.FindItem(&settings_.useGamma), !mpeg);
  const double gamma = TrackGamma();
  // While correction is off the number follows the track, with 2.2 where the track has none. Once
  // the user switches it on, the last number shown is the starting point.
  if (!settings_.useGamma) settings_.specifyGamma = gamma == -1.0 ? 2.2 : gamma;
  enable(list.FindItem(&settings_.specifyGamma), settings_.useGamma != 0);
  if (gamma == -1.0)
    std::snprintf(gammaText_, sizeof gammaText_, "%s", TextOr(3751, "N/A").c_str());
  else
    std::snprintf(gammaText_, sizeof gammaText_,
                  settings_.videoCombinedMode == 0 || ChosenVideoTrack() < 0 ? "%.1f" : "%.2f",
                  gamma);
}

void CQTInstance::UpdateGridItems() {
  TPIConfigList& list = Config();
  if (TPIConfigItem* grid = list.FindItem(&settings_.useGridDecoding)) {
    if (GridEligible()) {
      grid->state &= ~TPI_STATE_DISABLED;
    } else {
      // The switch is turned off as well as disabled, since BuildVideoChain goes by the setting
      // alone. The worker count comes after it because it depends on the result.
      settings_.useGridDecoding = 0;
      grid->state |= TPI_STATE_DISABLED;
    }
  }
  if (TPIConfigItem* count = list.FindItem(&settings_.processCount)) {
    if (settings_.useGridDecoding)
      count->state &= ~TPI_STATE_DISABLED;
    else
      count->state |= TPI_STATE_DISABLED;
  }
}

// The snapped frame duration of the current video record; unset when it gives no rate.
FrameDuration CQTInstance::SnappedDuration() const {
  FrameDuration f;
  f.Clear();
  const qvqt2::QtStreamInfo* v = CurrentVideo();
  const int64_t n = v ? v->video.frameRateNum : 0, d = v ? v->video.frameRateDen : 0;
  if (n <= 0 || d <= 0) return f;
  // A rate of 30000/1001 gives 27027000000 over 30000, reduced to 900900 over 1 and then snapped
  // to 2702700 over 3, the same value.
  const int64_t g = std::gcd(d * 27000000, n);
  f.Set(d * 27000000 / g, n / g);
  SnapToStandardFrameRate(f);
  return f;
}

// Fixed when the movie cannot give per-frame times, or its rate is one of the standard ones;
// a rate that snaps to none is taken for a variable one.
int32_t CQTInstance::DefaultFixedFrameRate() const {
  // HasFixedFrameRate false leads to a fixed rate here and in BuildVideoFormat, so the two must be
  // changed together.
  if (!demuxer_ || !demuxer_->HasFixedFrameRate()) return 1;
  const FrameDuration f = SnappedDuration();
  if (!f.IsSet()) return 0;
  const std::pair<int64_t, int64_t> standard[] = {{2702700, 3},   {27027000, 24}, {2702700, 6},
                                                  {27000000, 25}, {27000000, 24}, {27000000, 30}};
  // Durations are compared by cross-multiplying, so 900900/1 equals 2702700/3. The list holds
  // 29.97, 23.976, 59.94, 25, 24 and 30; other rates, 50 and 60 among them, start as variable.
  for (const auto& [num, den] : standard)
    if (f.Num() * den == num * f.Den()) return 1;
  return 0;
}

void CQTInstance::UpdateFrameRateText() {
  const FrameDuration f = SnappedDuration();
  const qvqt2::QtStreamInfo* v = CurrentVideo();
  // A zero rate on the movie's combined record means that the tracks have no common one, so words
  // are shown instead of 0.00.
  if (v && v->video.frameRateNum == 0 && settings_.videoTrackMode == kAllVideo) {
    std::snprintf(frameRateText_, sizeof frameRateText_, "%s",
                  TextOr(3612, "mixed tracks").c_str());
    return;
  }
  // The duration is turned back into a rate: 2702700 over 3 gives 27000000 * 3 / 2702700, shown as
  // 29.97.
  const double fps = f.IsSet() && f.Num() > 0 ? 27000000.0 * double(f.Den()) / double(f.Num()) : 0;
  std::snprintf(frameRateText_, sizeof frameRateText_, "%0.2f", fps);
}

// --- formats

bool CQTInstance::BuildVideoFormat(TPIVideoFormat* v, uint32_t* fourcc) {
  // The one place where the video format is made. The offer to the host, the check of the host's
  // answer, the start of a run and the frame grab all use it, so they agree. It returns false when
  // the record gives no rate, and the duration, field order and aspect are then not set.
  std::memset(v, 0, sizeof *v);
  v->duration.Clear();
  // The host's packed 4:2:2 is Y0 U Y1 V, the order the decoders deliver; it has no other
  // 4:2:2 order, so UYVY is delivered in it too. RGBA pictures are converted on delivery.
  v->SetPixelType(settings_.outputColorSpace == kColourRgba ? TPI_PIXEL_BGRA32 : TPI_PIXEL_YUY2);
  if (fourcc) *fourcc = qt::FourCC("yuvs");
  v->width = settings_.width;
  v->height = settings_.height;
  v->flags |= TPI_VF_SIZE;
  const qvqt2::QtStreamInfo* info = CurrentVideo();
  const int64_t n = info ? info->video.frameRateNum : 0, d = info ? info->video.frameRateDen : 0;
  if (n <= 0 || d <= 0) return false;
  if (settings_.useFixedFrameRate || !demuxer_ || !demuxer_->HasFixedFrameRate()) {
    const int64_t g = std::gcd(d * 27000000, n);
    v->duration.Set(d * 27000000 / g, n / g);
    SnapToStandardFrameRate(v->duration);
  } else {
    // A variable rate: no duration of its own, the whole-tick average beside it.
    v->duration.f[0] = {0, 1};
    v->duration.f[3] = {d * 27000000 / n, 1};
  }
  v->flags |= TPI_VF_FRAME_DURATION;
  v->field_order = uint32_t(FieldOrderOfMode(settings_.frameMode));
  v->flags |= TPI_VF_FIELD_ORDER;
  v->SetPixelAspect(settings_.pixelAspect[0], settings_.pixelAspect[1]);
  return true;
}

void CQTInstance::BuildAudioFormat(TPIAudioFormat* a, uint8_t* flag) {
  std::memset(a, 0, sizeof *a);
  if (flag) *flag = 0;
  const qvqt2::QtStreamInfo* info = CurrentAudio();
  if (!info) return;
  a->sample_type = 1;
  a->flags |= TPI_AF_SAMPLE_TYPE;
  a->sample_rate = uint32_t(info->audio.sampleRate);
  a->flags |= TPI_AF_SAMPLE_RATE;
  a->bits_per_sample = uint32_t(info->audio.bitsPerSample);
  a->flags |= TPI_AF_BITS;
  uint32_t mask = uint32_t(info->audio.channelMask);
  // The mask needs one bit per channel. Mask 3 with six channels has only two bits, so the default
  // layout for six is taken instead.
  if (!mask || uint32_t(__builtin_popcount(mask)) != uint32_t(info->audio.channels))
    mask = DefaultSpeakerMask(uint32_t(info->audio.channels));
  // More than two channels of DV are stereo pairs (the second often a dub or a commentary),
  // not speakers around the listener: they go out without a layout, in their order, so a
  // stereo target takes the first pair as it is.
  if (!dvTracks_.empty() && info->audio.channels > 2) mask = 0;
  a->SetChannels(mask, uint32_t(info->audio.channels));
  // One second of sound is the buffer size proposed to the host.
  a->sample_count = uint32_t(info->audio.sampleRate);
  a->flags |= TPI_AF_SAMPLE_COUNT;
}

int CQTInstance::OnGetOutputFormat(int kind, int index, TPIStreamFormat* f) {
  // Each kind has exactly one format, decided by the settings, so only index 0 exists.
  if (!f || index != 0) return 2;
  if (kind == 0 && (settings_.hasVideo || settings_.hasFlash)) {
    f->Init(0);
    return BuildVideoFormat(&f->video, &outputFourcc_) ? 0 : 2;
  }
  if (kind == 1 && settings_.hasAudio) {
    f->Init(1);
    BuildAudioFormat(&f->audio, &f->audio_flag);
    // Flags of 0 mean that there was no sound record to build a format from.
    return f->audio.flags ? 0 : 2;
  }
  return 2;
}

int CQTInstance::OnSetOutputFormat(TPIStreamFormat* f) {
  if (!f) return 2;
  if (f->kind == 0 && (settings_.hasVideo || settings_.hasFlash)) {
    TPIVideoFormat mine;
    if (!BuildVideoFormat(&mine, &outputFourcc_)) return 2;
    const TPIVideoFormat& a = f->video;
    // Only fields that both sides have filled in are compared, so a host may pass a partial
    // format. A mismatch is refused, because the format can be changed only through the settings.
    const uint32_t flags = a.flags & mine.flags;
    if ((flags & TPI_VF_PIXEL_TYPE) && a.pixel_type != mine.pixel_type) return 2;
    if ((flags & TPI_VF_SIZE) && (a.width != mine.width || a.height != mine.height)) return 2;
    if ((flags & TPI_VF_FIELD_ORDER) && a.field_order != mine.field_order) return 2;
    if ((flags & TPI_VF_PIXEL_ASPECT) &&
        int64_t(a.aspect_num) * mine.aspect_den != int64_t(mine.aspect_num) * a.aspect_den)
      return 2;
    if (flags & TPI_VF_FRAME_DURATION) {
      FrameDuration x = a.duration, y = mine.duration;
      if (!x.Equals(y)) return 2;
    }
    // The host's version is kept, gaps included. OnStart replaces it with the instance's own when
    // the duration is missing.
    acceptedVideo_ = a;
    return 0;
  }
  if (f->kind == 1 && settings_.hasAudio) {
    TPIAudioFormat mine;
    BuildAudioFormat(&mine, nullptr);
    const TPIAudioFormat& a = f->audio;
    const uint32_t flags = a.flags & mine.flags;
    if ((flags & TPI_AF_SAMPLE_TYPE) && a.sample_type != mine.sample_type) return 2;
    if ((flags & TPI_AF_CHANNELS) && a.channels != mine.channels) return 2;
    if ((flags & TPI_AF_SAMPLE_RATE) && a.sample_rate != mine.sample_rate) return 2;
    if ((flags & TPI_AF_BITS) && a.bits_per_sample != mine.bits_per_sample) return 2;
    acceptedAudio_ = a;
    acceptedAudioFlag_ = f->audio_flag;
    return 0;
  }
  return 2;
}

int CQTInstance::OnGetCurrentOutputFormat(int kind, TPIStreamFormat* f) {
  if (!f) return 2;
  // The size flag tells whether a video format has been accepted; the sample type flag does so for
  // sound. Before that, the present offer is returned.
  if (kind == 0 && (acceptedVideo_.flags & TPI_VF_SIZE)) {
    f->Init(0);
    f->video = acceptedVideo_;
    return 0;
  }
  if (kind == 1 && (acceptedAudio_.flags & TPI_AF_SAMPLE_TYPE)) {
    f->Init(1);
    f->audio = acceptedAudio_;
    f->audio_flag = acceptedAudioFlag_;
    return 0;
  }
  return OnGetOutputFormat(kind, 0, f);
}

// --- information

int CQTInstance::OnGetErrorInfo(int code, TPIErrorInfo* record) {
  if (!record) return 2;
  // The general error record answers first, then the plug-in's own codes. These must lie in its
  // range and be found by LookupCode, which gives the string number and the flags.
  if (error_.GetErrorInfo(code, record) == 0) return 0;
  if (code < kCodeFirst || code > 0x0A2FFFFF) return 2;
  uint32_t id = 0, flags = 0;
  if (!LookupCode(code, &id, &flags)) return 2;
  // This code has the worker's own message when one was kept; without it the stored string for the
  // code is used.
  if (code == kThreadErrorCode && !threadText_.empty()) {
    record->flags |= flags;
    TPIErrorMessage::CopyText(record, threadText_.c_str());
    return 0;
  }
  RegisterStrings();
  char text[512] = {};
  if (!platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(), id, text, sizeof text))
    return 2;
  record->flags |= flags;
  TPIErrorMessage::CopyText(record, text);
  return 0;
}

int CQTInstance::OnGetSourceInfo(TPISourceInfo* info) {
  if (!info) return 2;
  TPISourceInfo mine;
  // The record is built in a zeroed local and copied out as a whole at the end, so fields not set
  // here reach the host as 0.
  std::memset(&mine, 0, sizeof mine);
  std::snprintf(mine.file_name, sizeof mine.file_name, "%s", path_.c_str());
  std::snprintf(mine.second_file_name, sizeof mine.second_file_name, "%s", path_.c_str());
  if ((settings_.hasVideo || settings_.hasFlash) && haveMovieVideo_)
    mine.duration = movieVideo_.end - movieVideo_.start;
  else if (settings_.hasAudio && haveMixedAudio_)
    mine.duration = mixedAudio_.end - mixedAudio_.start;
  mine.flags = (settings_.hasVideo || settings_.hasFlash ? TPISourceInfo::kHasVideo : 0) |
               (settings_.hasAudio ? TPISourceInfo::kHasAudio : 0);
  // These bits are set by byte offset, not by field name, so a change to the layout of
  // TPISourceInfo would hit other fields.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&mine);
  bytes[548] |= 0x80;
  bytes[548] &= uint8_t(~0x40);
  bytes[549] &= uint8_t(~0x02);
  bytes[550] = uint8_t((bytes[550] | 0x07) & ~0x18);
  if (settings_.hasVideo && demuxer_ && demuxer_->HasTimeCode(ChosenVideoTrack())) {
    // The range is set first because the time code asked for is that of the range's start: with an
    // in point set, the host gets the in point's time code and not the movie's.
    demuxer_->SetRange(InPoint() > 0 ? InPoint() : 0, OutPoint());
    qvqt2::QtTimeCodeValue tc;
    demuxer_->GetRangeStartTimeCode(ChosenVideoTrack(), tc);
    // A negative part means that no time code was found; the zeroed field then stays.
    if (tc.hours >= 0 && tc.minutes >= 0 && tc.seconds >= 0 && tc.frames >= 0) {
      TPITimeCode record{};
      record.hours = uint16_t(tc.hours);
      record.minutes = uint16_t(tc.minutes);
      record.seconds = uint16_t(tc.seconds);
      record.frames = uint16_t(tc.frames);
      record.flags = tc.dropFrame ? TPITimeCode::kDropFrame : 0;
      std::memcpy(&mine.start_time_code, &record, sizeof record);
    }
  } else if (settings_.hasVideo && settings_.videoCombinedMode != 0 && ChosenVideoTrack() >= 0) {
    // Without a time-code track an MPEG-family stream's first group of pictures says it, and
    // a DV stream's first frame.
    const auto mpeg = mpegTracks_.find(ChosenVideoTrack());
    const auto dv = dvTracks_.find(ChosenVideoTrack());
    // The MPEG record is copied as it is, all zeros if no group header was found. The DV one is
    // copied only when its flag says that it was read.
    if (mpeg != mpegTracks_.end())
      std::memcpy(&mine.start_time_code, &mpeg->second.timeCode, sizeof(TPITimeCode));
    else if (dv != dvTracks_.end() && dv->second.hasTimeCode)
      std::memcpy(&mine.start_time_code, &dv->second.timeCode, sizeof(TPITimeCode));
  }
  std::memcpy(info, &mine, sizeof mine);
  return 0;
}

int CQTInstance::OnGetStreamInfo(int stream, TPIStreamInfo* info) {
  if (!info) return 2;
  const qvqt2::QtStreamInfo* s = nullptr;
  if (stream == 0 && (settings_.hasVideo || settings_.hasFlash)) s = CurrentVideo();
  if (stream == 1 && settings_.hasAudio) s = CurrentAudio();
  if (!s) return 2;
  std::memset(info, 0, sizeof *info);
  std::snprintf(info->name, sizeof info->name, "%.63s",
                stream == 0 ? s->video.compressorName : s->audio.compressorName);
  const int64_t start = s->start, length = s->end - s->start;
  // Offset 132 is not a multiple of 8, so the 64-bit values are copied bytewise instead of being
  // stored through a pointer.
  std::memcpy(reinterpret_cast<uint8_t*>(info) + 132, &start, sizeof start);
  std::memcpy(reinterpret_cast<uint8_t*>(info) + 140, &length, sizeof length);
  return 0;
}

// The time of a time code of the chosen video track's time-code track.
int CQTInstance::GetTimecodeOffset(int64_t* out, const TPITimeCode* tc) {
  if (!out || !tc) return 2;
  *out = -1;
  const int32_t track = ChosenVideoTrack();
  if (!demuxer_ || !demuxer_->HasTimeCode(track)) return 2;
  qvqt2::QtTimeCodeValue value;
  value.hours = int16_t(tc->hours);
  value.minutes = int16_t(tc->minutes);
  value.seconds = int16_t(tc->seconds);
  value.frames = int16_t(tc->frames);
  value.dropFrame = (tc->flags & TPITimeCode::kDropFrame) != 0;
  // The result goes to a local first, so a time code that cannot be converted leaves the caller's
  // value at -1.
  int64_t time = -1;
  try {
    demuxer_->TimeCodeToTime(track, value, time);
  } catch (const std::exception&) {
    return 2;
  }
  *out = time;
  return 0;
}

int CQTInstance::OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  // The pair is only checked and nothing is kept here; both the function and its context must be
  // given.
  return fn && context ? 0 : 0x21002;
}

int CQTInstance::OnSetSampleCallback(TPIHostSampleFn fn, uintptr_t context) {
  return fn && context ? 0 : 0x21002;
}

// --- graphs

qvtransvue::TransvueVideoTargetPtr CQTInstance::BuildVideoChain(
    qvstream::GraphManager& g, const qvqt2::QtDemuxerPtr& demuxer) {
  // Builds the way from demuxer to target for one run or one grab. There are five forms: the
  // movie's mixed rendering, grid decoding, DV, MPEG family, and the generic decoders. The caller
  // registers the demuxer beforehand, and sets the range and activates the graph afterwards. The
  // elements are registered here before they are connected.
  TPIVideoFormat format;
  uint32_t fourcc = 0;
  // Without a rate there is no duration to give the pictures, so the run fails here with a message
  // of its own.
  if (!BuildVideoFormat(&format, &fourcc))
    throw qvqt2::QTRunTimeException(1019, "[CQTInstance] the movie gives no frame rate",
                                    "{2AD13C1E-C115-4db6-930D-450DA29A9167}", "src\\QTInstances",
                                    __LINE__);
  const int32_t track = ChosenVideoTrack();
  const qvqt2::QtStreamInfo* info = CurrentVideo();
  const double gamma = info ? info->video.gamma : -1.0;
  const int32_t px = settings_.pixelAspect[0], py = settings_.pixelAspect[1];
  auto target = qvtransvue::TransvueVideoTarget::CreateInstance();
  if (settings_.videoCombinedMode == 0 || track < 0) {
    // The rendered picture gets field code 0 for either interlaced order and 2 for progressive;
    // this coding differs from the one of the compressed branches.
    const int32_t mixField = format.field_order == 1 || format.field_order == 2 ? 0 : 2;
    auto branch = qvqt2::QtUncompressedVideoBranch::CreateInstance(
        track, settings_.width, settings_.height, fourcc, px, py, mixField, gamma);
    g.Register(branch);
    g.Register(target);
    branch->SetDemuxer(demuxer);
    target->Connect(branch);
    // A grab pulls one picture and no stamps. It must also leave timeStamps_ alone, since that
    // member belongs to a conversion that may be running. The rendered form has no decoder to take
    // times from, so a branch reads them from the demuxer.
    if (perFrameTimeStamps_ && !grabbing_) {
      auto stamps = qvqt2::QtTimeStampBranch::CreateInstance(track);
      g.Register(stamps);
      stamps->SetDemuxer(demuxer);
      ConnectTimeStamps(g, stamps);
    }
    return target;
  }
  // Grid workers have no decoder for these streams. UpdateGridItems normally switches the setting
  // off for such tracks, and this stops a run if it is still on.
  if (settings_.useGridDecoding && (dvTracks_.count(track) || mpegTracks_.count(track)))
    throw qvqt2::QTRunTimeException(1023, "Grid dv/IMX/HDV/XDCam decoding is not support yet",
                                    "{2AD13C1E-C115-4db6-930D-450DA29A9167}", "src\\QTInstances",
                                    __LINE__);
  const int32_t fieldCode = BranchFieldCode(format.field_order);
  if (settings_.useGridDecoding) return BuildGridChain(g, demuxer, track, gamma, fourcc, fieldCode);
  if (dvTracks_.count(track)) {
    auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(track, px, py, fieldCode, gamma);
    auto dv = qvqt2::DVStreamToVideoSource::CreateInstance(CodecPath("xqedvh.dll"));
    dv->SetOutputPixelFormat(fourcc);
    g.Register(branch);
    g.Register(dv);
    g.Register(target);
    // The DV frames' own captions, and their time code where the movie has no time-code
    // track, ride on the pictures; a frame grab takes the picture alone.
    boost::intrusive_ptr<qvqt2::QtEIA608Branch> captions;
    boost::intrusive_ptr<qvqt2::QtTimeCodeBranch> timeCode;
    if (!grabbing_) {
      captions = qvqt2::QtEIA608Branch::CreateInstance();
      g.Register(captions);
      // A time-code track in the movie takes precedence; only without one are the time codes read
      // from the DV frames.
      if (!demuxer->HasTimeCode(track)) {
        timeCode = qvqt2::QtTimeCodeBranch::CreateInstance();
        g.Register(timeCode);
      }
    }
    branch->SetDemuxer(demuxer);
    dv->SetSource(branch);
    target->Connect(dv);
    if (captions) {
      captions->SetSource(dv);
      target->ConnectCaption(captions);
    }
    if (timeCode) {
      timeCode->SetSource(dv);
      target->ConnectTimeCode(timeCode);
    }
    if (perFrameTimeStamps_ && !grabbing_) {
      auto stamps = qvqt2::QtTimeStampSource::CreateInstance(track);
      g.Register(stamps);
      stamps->SetDecoder(dv);
      ConnectTimeStamps(g, stamps);
    }
    return target;
  }
  if (mpegTracks_.count(track)) {
    // Gamma is passed as -1.0, none, because the gamma items are switched off for these tracks.
    auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(track, px, py, fieldCode, -1.0);
    auto pre = qvqt2::QtVideoInternalMpegPreParser::CreateInstance();
    auto decoder = qvmpeg::PulldownMpegVideoDecoder::CreateInstance(CodecPath("xqempeg3.dll"));
    // The step after the decoder is created with the pre-parser of the same chain, so the
    // pre-parser must exist first.
    auto after = qvqt2::QtVideoInternalMpegAfterDecoder::CreateInstance(pre);
    g.Register(branch);
    g.Register(pre);
    g.Register(decoder);
    g.Register(after);
    g.Register(target);
    branch->SetDemuxer(demuxer);
    pre->SetSource(branch);
    decoder->Connect(pre);
    after->SetSource(decoder);
    target->Connect(after);
    // Kept for the count of concealed pictures. A grab must not replace it, or the report would
    // speak of the wrong decoder.
    if (!grabbing_) mpegDecoder_ = decoder;
    return target;
  }
  auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(track, px, py, fieldCode, gamma);
  qvqt2::QtVideoDecoderPtr decoder;
  // Codecs in the list above get the decoder that answers one sample per call; the others get the
  // asynchronous one. Both take the same size and pixel format, so the rest of the chain does not
  // differ.
  if (info && SynchronousCodec(info->video.codecType))
    decoder = qvqt2::QtVideoDecoderSync::CreateInstance(settings_.width, settings_.height, fourcc);
  else
    decoder = qvqt2::QtVideoDecoderAsync::CreateInstance(settings_.width, settings_.height, fourcc);
  g.Register(branch);
  g.Register(decoder);
  g.Register(target);
  branch->SetDemuxer(demuxer);
  decoder->SetSource(branch);
  target->Connect(decoder);
  if (perFrameTimeStamps_ && !grabbing_) {
    auto stamps = qvqt2::QtTimeStampSource::CreateInstance(track);
    g.Register(stamps);
    stamps->SetDecoder(decoder);
    ConnectTimeStamps(g, stamps);
  }
  return target;
}

// The movie's frame times, moved to start at the first, pulled beside each picture.
void CQTInstance::ConnectTimeStamps(qvstream::GraphManager& g,
                                    const qvtimestamp::TimeStampSourcePtr& source) {
  auto modify = qvqt2::QtTimeStampModifySource::CreateInstance();
  g.Register(modify);
  modify->SetSource(source);
  // FillVideo reads one stamp from here for each picture. A null member means that times are
  // counted from the frame number.
  timeStamps_ = modify;
}

// Samples go to worker processes, each decoding one at a time; the frames come back in order.
qvtransvue::TransvueVideoTargetPtr CQTInstance::BuildGridChain(qvstream::GraphManager& g,
                                                               const qvqt2::QtDemuxerPtr& demuxer,
                                                               int32_t track, double gamma,
                                                               uint32_t fourcc, int32_t fieldCode) {
  const int32_t workers = settings_.processCount > 0 ? settings_.processCount : 1;
  const qvqt2::QtStreamInfo* info = CurrentVideo();
  // The shared section is sized from the frame, the pixel format and the largest compressed
  // sample. No value means that the size cannot be had, and the run fails before any worker is
  // named.
  const std::optional<uint32_t> size = grid::SectionSize(settings_.width, settings_.height, fourcc,
                                                         info ? info->video.maxSampleSize : 0);
  if (!size)
    throw qvqt2::QTRunTimeException(1019, "[CQTInstance] the frame is too large for grid decoding",
                                    "{2AD13C1E-C115-4db6-930D-450DA29A9167}", "src\\QTInstances",
                                    __LINE__);
  std::string worker;
  try {
    worker = CodecPath("BridgeWorker");
  } catch (const std::runtime_error&) {
    throw std::runtime_error("BridgeWorker is not located");
  }
  // What the workers need to know of the track is packed into one block and handed to the
  // controller below, before the graph is activated.
  grid::DecodeParameters p;
  p.width = settings_.width;
  p.height = settings_.height;
  p.pixelFormat = fourcc;
  p.decoderKind = info && grid::IsSequenceCodec(info->video.codecType) ? 0 : 1;
  p.gamma = gamma;
  const std::vector<uint8_t> parameters = grid::WriteParameters(p);

  const int32_t px = settings_.pixelAspect[0], py = settings_.pixelAspect[1];
  auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(track, px, py, fieldCode, gamma);
  auto numbered = qvqt2::GridQtCompressedVideoBranch::CreateInstance();
  auto jobs = qvqt2::GridQtVmuToIpcDCBRawSource::CreateInstance();
  auto controller =
      qvipcapp::IpcController::CreateInstance(*size, grid::NewCommonPrefix(), workers, worker);
  auto translate = qvqt2::TranslateRawToIpcVideoUnitTSSource::CreateInstance(false);
  auto target = qvtransvue::TransvueVideoTarget::CreateInstance();
  for (const qvstream::ElementPtr& e : std::initializer_list<qvstream::ElementPtr>{
           branch, numbered, jobs, controller, translate, target})
    g.Register(e);
  branch->SetDemuxer(demuxer);
  numbered->SetBranch(branch);
  jobs->Connect(numbered);
  controller->Connect(jobs);
  controller->SetParameter(parameters.data() + 4, uint32_t(parameters.size() - 4));
  translate->ConnectIpcRawSource(controller);
  target->Connect(translate);
  // No test for a grab is needed here, because OnGetFrame switches grid decoding off before it
  // builds its chain.
  if (perFrameTimeStamps_) {
    auto stamps = qvqt2::QtTimeStampSource::CreateInstance(track);
    g.Register(stamps);
    stamps->SetGridSource(translate);
    ConnectTimeStamps(g, stamps);
  }
  return target;
}

int CQTInstance::OnStart(uint32_t*) {
  try {
    // A graph left from an earlier run is released first, as the demuxer is about to be registered
    // in a new one.
    ReleaseGraph();
    if (!demuxer_) return 2;
    frameCount_ = 0;
    // Settled once for the whole run; 0 means no correction. FillVideo makes the table from it at
    // the first picture.
    gammaExponent_ = GammaExponent(settings_.useGamma != 0, settings_.specifyGamma, TrackGamma());
    // A host that never set a format, or set one without a duration, gets the instance's own offer
    // as the accepted one.
    if (!(acceptedVideo_.flags & TPI_VF_FRAME_DURATION)) BuildVideoFormat(&acceptedVideo_, nullptr);
    if (!(acceptedAudio_.flags & TPI_AF_SAMPLE_TYPE))
      BuildAudioFormat(&acceptedAudio_, &acceptedAudioFlag_);
    // This is the mark that BuildVideoFormat writes for a variable rate. It must be settled before
    // the chain is built, since the chain adds the time stamp elements only when it is set.
    perFrameTimeStamps_ =
        acceptedVideo_.duration.f[0].num == 0 && acceptedVideo_.duration.f[0].den == 1;
    timeStamps_.reset();
    mpegDecoder_.reset();
    concealedReported_ = false;
    graph_ = qvstream::GraphManager::CreateInstance();
    graph_->Register(demuxer_);
    const bool video = (settings_.hasVideo || settings_.hasFlash) && StreamEnabled(0);
    if (video) videoTarget_ = BuildVideoChain(*graph_, demuxer_);
    if (settings_.hasAudio && StreamEnabled(1)) {
      const TPIAudioFormat& a = acceptedAudio_;
      // In Mix mode the track is -1 and the second argument asks for the mixed rendering.
      // Channels, bits and rate come from the accepted format, so the branch delivers what the
      // host agreed to.
      auto branch = qvqt2::QtUncompressedAudioBranch::CreateInstance(
          ChosenAudioTrack(), settings_.audioCombinedMode == 0, int32_t(a.channels),
          int32_t(a.bits_per_sample), int32_t(a.sample_rate), int32_t(a.speaker_mask));
      audioTarget_ = qvtransvue::TransvueAudioTarget::CreateInstance();
      graph_->Register(branch);
      graph_->Register(audioTarget_);
      branch->SetDemuxer(demuxer_);
      audioTarget_->Connect(branch);
    }
    // Here -1 stands for the end of the movie, so an out point that is not set, 0 or less, is
    // turned into it.
    demuxer_->SetRange(InPoint() > 0 ? InPoint() : 0, OutPoint() > 0 ? OutPoint() : -1);
    graph_->Activate();
    videoStartOffset_ = 0;
    if (video) {
      int64_t v = 0, s = 1;
      demuxer_->GetStreamOffset(1, v, s);
      // The offset is given as a value over a scale: 300 over 600 becomes 13500000 ticks, half a
      // second. It is added to the time of each picture in FillVideo.
      if (v && s > 0) videoStartOffset_ = v * 27000000 / s;
    }
    return 0;
  } catch (const std::exception& e) {
    const int code = Translate(e);
    // A chain that failed halfway leaves registered elements behind, so the graph is dropped
    // before the code goes back.
    ReleaseGraph();
    return code;
  } catch (...) {
    ReleaseGraph();
    return 2;
  }
}

// Damage the decoder hid is no failure, but the log and the program say it.
void CQTInstance::ReportConcealedPictures() {
  // Called at the end of the pictures and again from OnStop, so a stop in the middle also reports.
  // The flag lets the first call count and is cleared by OnStart.
  if (concealedReported_ || !mpegDecoder_) return;
  concealedReported_ = true;
  const uint64_t n = mpegDecoder_->GetConcealedCount();
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (n == 0 || !plugin) return;
  char text[128];
  if (n == 1)
    std::snprintf(text, sizeof text, "1 damaged picture was concealed by the video decoder.");
  else
    std::snprintf(text, sizeof text, "%llu damaged pictures were concealed by the video decoder.",
                  static_cast<unsigned long long>(n));
  plugin->Notify(TPI_HOST_WARNING, reinterpret_cast<uintptr_t>(text));
}

int CQTInstance::OnStop(int) {
  int code = 0;
  // Comes before the decoder is released below, because the count is read from it.
  ReportConcealedPictures();
  if (graph_) {
    try {
      graph_->Inactivate();
    } catch (const std::exception& e) {
      // An error while the graph stops becomes the result of the stop, but the elements are still
      // released afterwards.
      code = Translate(e);
    }
  }
  graph_.reset();
  videoTarget_.reset();
  audioTarget_.reset();
  timeStamps_.reset();
  mpegDecoder_.reset();
  return code;
}

int CQTInstance::FillSample(TPISample* sample, int64_t time) {
  if (!sample) return 2;
  // The given time is the start for sound, and FillAudio works out the end from it. FillVideo
  // replaces it with the picture's own time.
  sample->start = time;
  if (sample->stream_kind == 0) return FillVideo(sample, time);
  if (sample->stream_kind == 1) return FillAudio(sample, time);
  return 2;
}

int CQTInstance::FillVideo(TPISample* sample, int64_t) {
  try {
    if (!videoTarget_) return TPI_STREAM_END;
    // The table is made once, before the first picture is pulled, because PullPicture already uses
    // it.
    if (frameCount_ == 0 && gammaExponent_ != 0) gammaTable_ = GammaTable(gammaExponent_);
    if (!PullPicture(*videoTarget_, sample, true)) {
      ReportConcealedPictures();
      return TPI_STREAM_END;
    }
    if (timeStamps_) {
      // One stamp is pulled for each picture, so the two streams stay in step. A missing stamp
      // ends the run with an error, as later pictures would otherwise get the wrong times.
      const qvtimestamp::TimeStampUnitPtr stamp = timeStamps_->NextTypedUnit();
      if (!stamp || stamp->GetTimeScale() <= 0)
        throw qvqt2::QTRunTimeException(1020, "[CQTInstance] a picture came without its time stamp",
                                        "{2AD13C1E-C115-4db6-930D-450DA29A9167}",
                                        "src\\QTInstances", __LINE__);
      const int64_t scale = stamp->GetTimeScale();
      ++frameCount_;
      // Stamp times are turned from their own scale into ticks and moved by the start offset. A
      // negative offset could lead to a time before 0, which is held at 0.
      sample->start =
          std::max<int64_t>(0, stamp->GetStartTime() * 27000000 / scale + videoStartOffset_);
      sample->end =
          std::max<int64_t>(0, stamp->GetEndTime() * 27000000 / scale + videoStartOffset_);
      return 0;
    }
  } catch (const std::exception& e) {
    const int code = Translate(e);
    return code ? code : 2;
  }
  const int64_t n = frameCount_++;
  const FrameDuration& d = acceptedVideo_.duration;
  if (d.Den() > 0) {
    // Both ends are worked out from the frame number and not by adding durations, so rounding does
    // not build up and one frame ends where the next begins. At 2702700 over 3, frame 1 runs from
    // 900900 to 1801800, before the offset.
    sample->start = n * d.Num() / d.Den() + videoStartOffset_;
    sample->end = (n + 1) * d.Num() / d.Den() + videoStartOffset_;
  } else {
    sample->start = sample->end = videoStartOffset_;
  }
  return 0;
}

bool CQTInstance::PullPicture(qvtransvue::TransvueVideoTarget& target, TPISample* sample,
                              bool correct) {
  // Gets the next picture into the sample's buffer, false at the end of the stream. The chains
  // deliver 4:2:2, so a BGRA buffer takes a detour through scratch_ and other buffers are filled
  // directly. The gamma correction is applied only when the caller asks for it.
  TPISampleBuffer* b = sample ? sample->GetBuffer() : nullptr;
  if (!b || !b->data || b->pixel_type != TPI_PIXEL_BGRA32) {
    if (!target.NextSample(sample)) return false;
    if (correct && gammaExponent_ != 0 && b && b->data && b->pixel_type == TPI_PIXEL_YUY2 &&
        !converter_.ApplyToYuy2(gammaTable_, b->data, b->stride, b->width, b->height))
      throw qvqt2::QTRunTimeException(1000, "[CQTInstance] the gamma correction failed",
                                      "{2AD13C1E-C115-4db6-930D-450DA29A9167}", "src\\QTInstances",
                                      __LINE__);
    return true;
  }
  // The 4:2:2 picture lands in a scratch frame the sample's size, then is converted into it;
  // a conversion that cannot be set up is the import's out-of-memory failure.
  const TPISampleBuffer kept = *b;
  const int32_t w = b->width, h = b->height;
  // A stride too small for four bytes a pixel, or a size that is not positive, cannot take the
  // converted picture, so the target is given the buffer as it is.
  if (w <= 0 || h <= 0 || b->stride < w * 4) return target.NextSample(sample);
  scratch_.resize(size_t(w) * 2 * size_t(h));
  // The target writes wherever the sample's buffer points, so the buffer is made to describe the
  // scratch frame for one call. The four fields must be put back on each way out, exceptions
  // included, or the host would be left with a pointer into scratch_.
  b->pixel_type = TPI_PIXEL_YUY2;
  b->bits_per_pixel = 16;
  b->stride = w * 2;
  b->data = scratch_.data();
  bool ok = false;
  try {
    ok = target.NextSample(sample);
  } catch (...) {
    b->pixel_type = kept.pixel_type, b->bits_per_pixel = kept.bits_per_pixel;
    b->stride = kept.stride, b->data = kept.data;
    throw;
  }
  b->pixel_type = kept.pixel_type, b->bits_per_pixel = kept.bits_per_pixel;
  b->stride = kept.stride, b->data = kept.data;
  if (!ok) return false;
  if (!converter_.Yuy2ToBgra(scratch_.data(), w * 2, b->data, b->stride, w, h))
    throw qvqt2::QTRunTimeException(1000, "[CQTInstance] the picture could not be converted",
                                    "{2AD13C1E-C115-4db6-930D-450DA29A9167}", "src\\QTInstances",
                                    __LINE__);
  // The correction works on the colour values, so it follows the conversion. In the 4:2:2 case
  // ApplyToYuy2 has to convert there and back for it.
  if (correct && gammaExponent_ != 0)
    PictureConverter::ApplyToBgra(gammaTable_, b->data, b->stride, w, h);
  return true;
}

int CQTInstance::FillAudio(TPISample* sample, int64_t) {
  try {
    if (!audioTarget_ || !audioTarget_->NextSample(sample)) return TPI_STREAM_END;
  } catch (const std::exception& e) {
    const int code = Translate(e);
    return code ? code : 2;
  }
  const TPISampleBuffer* b = sample->GetBuffer();
  const int64_t rate = acceptedAudio_.sample_rate;
  // The end follows from the samples delivered: 1920 samples at 48000 a second last 1080000 ticks,
  // 1/25 second. Without a rate or a buffer the sample has no length.
  sample->end =
      rate > 0 && b ? sample->start + int64_t(b->sample_count) * 27000000 / rate : sample->start;
  return 0;
}

int CQTInstance::OnGetFrame(TPISample** out, int64_t time) {
  if (!out) return 2;
  *out = nullptr;
  if (!(settings_.hasVideo || settings_.hasFlash) || path_.empty()) return 2;
  TPIStreamFormat f;
  f.Init(0);
  if (!BuildVideoFormat(&f.video, nullptr)) return 2;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  TPISample* s = nullptr;
  // From here on the sample belongs to this method. It is released on the failure paths below and
  // passes to the caller only on success.
  if (!plugin || !plugin->AllocateSample(&f, &s) || !s) return kNoMemory;
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  try {
    // A demuxer of its own, so that a grab never disturbs a running conversion.
    qvqt2::QtDemuxerPtr grab = qvqt2::QtDemuxer::CreateInstance();
    grab->Open(path_, DontAsk());
    g->Register(grab);
    // One picture is not worth a set of worker processes, so the grid is off while the chain is
    // built. The user's setting and grabbing_ are put back on both ways out, since a later run
    // reads them.
    const int32_t grid = settings_.useGridDecoding;
    settings_.useGridDecoding = 0;
    grabbing_ = true;
    qvtransvue::TransvueVideoTargetPtr target;
    try {
      target = BuildVideoChain(*g, grab);
    } catch (...) {
      grabbing_ = false;
      settings_.useGridDecoding = grid;
      throw;
    }
    grabbing_ = false;
    settings_.useGridDecoding = grid;
    const int64_t length = haveMovieVideo_ ? movieVideo_.end - movieVideo_.start : 0;
    // One second from the wanted time is enough for a single picture. When that would reach the
    // end of the movie, or its length is unknown, the range runs to the end.
    grab->SetRange(time, time + 27000000 >= length ? -1 : time + 27000000);
    g->Activate();
    s->start = time;
    // The picture comes without gamma correction: the table and exponent belong to a conversion
    // and may not be set.
    const bool ok = PullPicture(*target, s, false);
    g->Inactivate();
    if (!ok) {
      plugin->ReleaseSample(&s);
      return 2;
    }
    *out = s;
    return 0;
  } catch (const std::exception& e) {
    try {
      // The graph may already be in a failed state, so a second error is swallowed and the first
      // one is reported.
      g->Inactivate();
    } catch (...) {
    }
    plugin->ReleaseSample(&s);
    return Translate(e);
  }
}

// --- preview: no player; the position is only kept.

namespace {
// Paint and timer messages: nothing to draw.
intptr_t PreviewWindowProc(uint32_t, uintptr_t, intptr_t, uintptr_t) {
  return 1;
}
}  // namespace

int CQTInstance::PreviewOpen(uintptr_t, void* record) {
  if (record) {
    auto* hook = static_cast<TPIPreviewHook*>(record);
    hook->proc = &PreviewWindowProc;
    // The window procedure gets this instance as its context, although it does not use it at
    // present.
    hook->context = reinterpret_cast<uintptr_t>(this);
  }
  previewPosition_ = 0;
  return 0;
}

int CQTInstance::PreviewSeek(const int64_t* time) {
  // Kept only so that PreviewGetPosition can give it back; opening the preview sets it to 0.
  if (time) previewPosition_ = *time;
  return 0;
}

int CQTInstance::PreviewGetPosition(int64_t* position) {
  if (position) *position = previewPosition_;
  return 0;
}

}  // namespace vntiqt3
