// Import configuration: scan questions, stream choices, format answers and graph builders.
#include "vntsrc302/config.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dshow/ac3_decoder_filter.h"
#include "dshow/filter_registry.h"
#include "platform/registry.h"
#include "qveia708/cc_data.h"
#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_timecode_source.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_program_follower.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvmpegrd/reader_branch.h"
#include "qvmpegrd/vbi_correction_filter.h"
#include "qvpcm/pcm_to_ilv_pcm.h"
#include "qvstream/file_reader.h"
#include "qvutil/tee.h"
#include "qvvob/vob.h"
#include "tpi/plugin.h"
#include "tpiimport/video_field_adjuster.h"
#include "vntsrc302/audio_in_out_filter.h"
#include "vntsrc302/panes.h"

namespace vntsrc302 {

namespace {
using VideoTee = qvutil::Tee<qvmpeg::MpegVideoSource, qvmpeg::MpegElmInfo>;
using VideoTeeBranch = qvutil::TeeBranch<qvmpeg::MpegVideoSource, qvmpeg::MpegElmInfo>;

// Hands back the element it registers, so creating, registering and naming it fit in one
// expression.
template <class T>
boost::intrusive_ptr<T> Reg(qvstream::GraphManager& g, boost::intrusive_ptr<T> e) {
  g.Register(e);
  return e;
}

// The chosen video out of the reader, counted between the in and out points, with the tee
// that the decoder and caption branches hang on.
struct CountedVideo {
  // The graph builders unpack this struct by position, so the order branch, counter, tee has to
  // stay as it is.
  qvmpegrd::MpegReaderVideoBranchPtr branch;
  VideoInOutCounterPtr counter;
  decltype(VideoTee::CreateInstance()) tee;
};

// The in and out points and the origin are set before the counter is connected. Everything behind
// the tee, from decoder to captions and timecode, therefore sees the same counted pictures.
CountedVideo CountVideo(qvstream::GraphManager& graph, const tpiimport::ImportTiming* timing,
                        const qvmpeg::CID& cid, const qvmpegrd::MpegReaderPtr& reader, int64_t in,
                        int64_t out, int64_t origin) {
  CountedVideo v;
  v.branch = qvmpegrd::MpegReaderVideoBranch::CreateInstance(cid);
  v.branch->Connect(reader);
  graph.Register(v.branch);
  v.counter.reset(new VideoInOutCounter(timing));
  v.counter->SetInPoint(in);
  v.counter->SetOutPoint(out);
  v.counter->SetFirstPictureClock(origin);
  v.counter->Connect(v.branch);
  graph.Register(v.counter);
  v.tee = Reg(graph, VideoTee::CreateInstance());
  v.tee->Connect(v.counter);
  return v;
}
// The program's own AC-3 decoder filter, from the codec folder, is listed with the filters
// the machine has: without it a machine with none would drop AC-3 sound. The listing may live
// in the program that loaded this module, so the filter is listed only while the decoder list
// is read; the list's entries keep the filter's code for as long as they are used. A folder
// without the module leaves the list as the machine has it.
class OwnAc3DecoderFilter {
 public:
  // The filter is looked for in the folder part of the codec path: codecs/ac3.dll gives codecs. A
  // path without any slash names no folder, and nothing is listed.
  explicit OwnAc3DecoderFilter(const std::string& ac3_codec_path) {
    const size_t slash = ac3_codec_path.find_last_of("/\\");
    if (slash == std::string::npos) return;
    std::string error;
    // A failed installation is not an error here; listed_ stays false and the error text is
    // dropped.
    listed_ = dshow::InstallAc3DecoderFilter(ac3_codec_path.substr(0, slash), &error);
  }
  ~OwnAc3DecoderFilter() {
    // Removes the listing just when this object made it, so an entry from elsewhere is left in
    // place.
    if (listed_) dshow::UnregisterFilter(dshow::CLSID_Ac3DecoderFilter);
  }

 private:
  bool listed_ = false;
};
}  // namespace

CConfig::~CConfig() {
  // The panes' widgets point into this object and into the host list.
  panes_.clear();
}

std::string CConfig::GetMpegCodecPath() const {
  return owner_ ? owner_->GetMpegCodecPath() : "";
}
std::string CConfig::GetAc3CodecPath() const {
  return owner_ ? owner_->GetAc3CodecPath() : "";
}
std::string CConfig::GetAacCodecPath() const {
  return owner_ ? owner_->GetAacCodecPath() : "";
}

// The order counts: the scan comes first because all later steps ask it, the AC-3 choice and the
// 24p default follow, and the panes are built last, since they take their first answers from these
// values.
void CConfig::Initialize(TPIConfigList* list, const char* path) {
  auto progress = [this](int v) {
    if (owner_) owner_->SendProgress(v);
  };
  progress(12);
  list_ = list;
  // Always terminated, however long the path.
  std::snprintf(file_name_, sizeof file_name_, "%s", path ? path : "");
  const GlobalConfig* global = owner_ ? owner_->GetGlobalConfig() : nullptr;
  // The refusal is decided as soon as the streams are listed, so a file left to the other
  // importer is not read whole first (and a fault further in cannot hide the refusal).
  auto check = [this, global](const ProgramStream& listed) {
    // refused_ is set before the throw, so it still tells a refusal from a broken file once the
    // exception has passed.
    refused_ = !(global && global->IsFullMpegImporter()) && IsNotSmpte302mMaterial(listed);
    if (refused_)
      throw qverror::InvalidStreamException(
          "[CConfig::Initialize] The SMPTE302M importer is not configured to be a full MPEG "
          "importer. Since old importer can handle the file, throw an exception to let the old "
          "importer load it.",
          "src\\config", 677);
  };
  scan_ = new ProgramStream(global, file_name_, check);
  stream_kind_ = scan_->GetStreamKind();
  progress(75);
  SelectAc3Decoders();
  progress(112);
  // The first program that has video decides the default, judged by its first video stream; later
  // programs are not looked at.
  force_24p_ = 0;
  for (uint16_t p : scan_->GetProgramNumbers())
    if (scan_->HasVideo(p)) {
      force_24p_ = scan_->IsPulldown(p, scan_->GetVideoStreamCID(p, 0)) ? 1 : 0;
      break;
    }
  progress(153);
  AddSettings();
  progress(204);
  // The first round comes after all panes exist. A null item stands for no particular change.
  NotifyPanes(nullptr, 1);
  progress(242);
}

// True means the file can be left to the other importer. Stream kind 2, the one read through the
// transport stream parser, is accepted whatever it carries; other kinds need one program with one
// of the three listed audio types.
bool CConfig::IsNotSmpte302mMaterial(const ProgramStream& scan) const {
  bool answer = scan.GetStreamKind() != 2;
  for (uint16_t p : scan.GetProgramNumbers())
    if (scan.HasAudioType(p, kAudioVela8Ch) || scan.HasAudioType(p, kAudioArchive302m) ||
        scan.HasAudioType(p, kAudioTs302m)) {
      answer = false;
      break;
    }
  return answer;
}

// The panes, in their order; each creates its items and takes its first answers.
void CConfig::AddSettings() {
  auto add = [this](tpiimport::SUIPane* pane) {
    // The smart pointer takes the pane before Start runs, so a pane whose Start throws is released
    // and does not enter the list.
    tpiimport::SUIPanePtr p(pane);
    p->Start();
    panes_.push_back(p);
  };
  add(new SUIBasicPane(this));
  add(new SUIVideoPane(this));
  // The sub-picture pane exists just for programs that have sub-pictures, so a pane's position in
  // panes_ is not fixed.
  if (HasSubPic()) add(new SUISubPicPane(this));
  add(new SUIAudioPane(this));
  add(new SUIMpegAudioPane(this));
  add(new SUIAC3AudioPane(this));
}

void CConfig::NotifyPanes(TPIConfigItem* item, int what) {
  // Reset before the round, so an answer left by an earlier change is not reported again.
  result_ = TPI_CONFIG_UNCHANGED;
  // Panes are given the address of the item's value, not the item, and null when no single item
  // changed.
  const void* address = item ? item->value : nullptr;
  for (auto& pane : panes_) pane->Update(address, uint32_t(what));
}

// When streams are combined, the first one's type speaks for all of them. An empty list is looked
// up with a default CID.
bool CConfig::IsMpegAudio() const {
  if (!HasAudio()) return false;
  std::vector<qvmpeg::CID> cids;
  GetAudioCIDs(cids);
  const qvmpeg::CID cid =
      IsCombineAudio() ? (cids.empty() ? qvmpeg::CID() : cids.front()) : GetAudioCID();
  const int32_t type = scan_->GetAudioType(Program(), cid);
  return type == kAudioMpeg1 || type == kAudioMpeg2;
}

bool CConfig::IsAc3Audio() const {
  if (!HasAudio()) return false;
  std::vector<qvmpeg::CID> cids;
  GetAudioCIDs(cids);
  const qvmpeg::CID cid =
      IsCombineAudio() ? (cids.empty() ? qvmpeg::CID() : cids.front()) : GetAudioCID();
  return scan_->GetAudioType(Program(), cid) == kAudioAc3;
}

// --- scan questions

bool CConfig::HasVideo() const {
  return scan_ && scan_->HasVideo(Program());
}
bool CConfig::HasAudio() const {
  return scan_ && scan_->HasAudio(Program());
}
bool CConfig::HasSubPic() const {
  return scan_ && scan_->HasSubPic(Program());
}

qvmpeg::MpegVideoInfoPtr CConfig::GetVideoInfo() const {
  return scan_ ? scan_->GetVideoInfo(Program(), GetVideoCID()) : nullptr;
}

qvpcm::PcmInfoPtr CConfig::GetAudioPcmInfo() const {
  if (!scan_) return nullptr;
  if (IsCombineAudio()) {
    if (auto combined = scan_->GetCombinedAudioInfo(Program())) return combined;
    // One stream (or streams that cannot be combined): the selected stream alone.
  }
  return scan_->GetAudioPcmInfo(Program(), GetAudioCID());
}

// Gives 0 when the format is unknown. The audio counters fall back on this value, where 0 turns
// their gap detection off.
int32_t CConfig::GetAudioSampleRate() const {
  auto i = GetAudioPcmInfo();
  return i ? i->GetSampleRate() : 0;
}
int32_t CConfig::GetAudioChannels() const {
  auto i = GetAudioPcmInfo();
  return i ? i->GetChannels() : 0;
}
int32_t CConfig::GetAudioBitsPerSample() const {
  auto i = GetAudioPcmInfo();
  return i ? i->GetBitsPerSample() : 0;
}

// The order of this list becomes the channel order, because BuildAudioGraph adds its sources in
// the same sequence. If the streams cannot be combined, the selected one is returned alone;
// without a scan or audio the list stays empty.
void CConfig::GetAudioCIDs(std::vector<qvmpeg::CID>& cids) const {
  cids.clear();
  if (!scan_) return;
  if (IsCombineAudio() && scan_->HasCombinedAudio(Program())) {
    for (int i = 0; i < scan_->GetAudioStreamCount(Program()); ++i)
      cids.push_back(scan_->GetAudioStreamCID(Program(), i));
  } else if (HasAudio()) {
    cids.push_back(GetAudioCID());
  }
}

// The setting holds a PID for stream kind 2, where the stream id is fixed at 0xE0. For other kinds
// it holds the stream id itself in its low byte, and the PID is 0.
qvmpeg::CID CConfig::GetVideoCID() const {
  if (stream_kind_ == 2) return qvmpeg::CID(uint16_t(video_stream_id_), 0xE0, 0);
  return qvmpeg::CID(0, uint16_t(video_stream_id_ & 0xFF), 0);
}

qvmpeg::CID CConfig::GetAudioCID() const {
  if (stream_kind_ == 2) {
    if (!scan_ || !scan_->HasAudio(Program())) return qvmpeg::CID();
    const uint16_t pid = uint16_t(audio_stream_id_);
    // For stream kind 2 the third CID value marks the audio type, and BuildAudioCounter picks the
    // decoder by it: 0 for 302M, 1 for Vela, 2 for AAC, 0x80 for AC-3. Change both places
    // together.
    switch (scan_->GetAudioTypeByPid(Program(), pid)) {
      case kAudioAncillary:
      case kAudioTs302m:
        return qvmpeg::CID(pid, 0xBD, 0);
      case kAudioAac:
        return qvmpeg::CID(pid, 0xBD, 2);
      case kAudioAc3:
        return qvmpeg::CID(pid, 0xBD, 0x80);
      case kAudioVela8Ch:
        return qvmpeg::CID(pid, 0xBD, 1);
      default:
        return qvmpeg::CID(pid, 0xC0, 0);
    }
  }
  // A value up to 0xFF is a plain stream id. A larger one packs the stream id above the sub-stream
  // id, so 0xBD80 becomes stream 0xBD, sub-stream 0x80.
  if (audio_stream_id_ <= 0xFF) return qvmpeg::CID(0, uint16_t(audio_stream_id_), 0);
  return qvmpeg::CID(0, uint16_t((audio_stream_id_ >> 8) & 0xFF),
                     uint16_t(audio_stream_id_ & 0xFF));
}

qvmpeg::CID CConfig::GetSubPicCID() const {
  return qvmpeg::CID(0, uint16_t((subpic_stream_id_ >> 8) & 0xFF),
                     uint16_t(subpic_stream_id_ & 0xFF));
}

// The reverse of the CID getters above. For kinds other than 2, video and MPEG audio ids from 0xC0
// to 0xEF stay a single byte, so 0xC0 gives 0xC0; others are packed, so 0xBD with 0x80 gives
// 0xBD80.
int32_t CConfig::CIDToSettingValue(const qvmpeg::CID& cid) const {
  if (stream_kind_ == 2) return cid.GetPID();
  const uint32_t packed = uint32_t(cid.GetStreamId()) << 16 | cid.GetPID();
  if ((packed >= 0xE00000 && packed <= 0xEFFFFF) || (packed >= 0xC00000 && packed <= 0xDFFFFF))
    return cid.GetStreamId();
  return cid.GetStreamId() << 8 | cid.GetSubStreamId();
}

FrameDuration CConfig::GetFrameDuration() const {
  FrameDuration fd;
  fd.Clear();
  auto info = GetVideoInfo();
  if (!info || info->GetFrameRate().numerator() <= 0) {
    // Without usable video info the duration is 2702700 / 3 = 900900 ticks of 27 MHz, one frame at
    // 29.97 per second.
    fd.Set(2702700, 3);
    return fd;
  }
  const int64_t d = int64_t(qvvideo::FrameCountToTime(1, info->GetFrameRate()));
  fd.Set(d, 1);
  // Only durations that pulldown can produce are replaced. In frame mode 0, 540000 ticks (50 per
  // second) become 1080000 (25), and 450450 (59.94) become 27027000 / 24 = 1126125 (23.976). In
  // other modes 900900 becomes 1126125 as well. Anything else keeps its own duration.
  if (IsForce24p()) {
    const int m = info->GetFrameMode();
    if (m == 0 && d == 27000000 / 50)
      fd.Set(27000000, 25);
    else if ((m == 0 && d == 2702700 / 6 && 2702700 % 6 == 0) || (m == 0 && d == 450450) ||
             (m != 0 && d == 900900))
      fd.Set(27027000, 24);
  }
  return fd;
}

// With no video info the size is 1 by 1, so the ratios built on it have no zero side.
void CConfig::GetFrameSize(int32_t* w, int32_t* h) const {
  auto info = GetVideoInfo();
  *w = info ? info->GetFrameSize().width : 1;
  *h = info ? info->GetFrameSize().height : 1;
}

// Swaps certain coded sizes for the raster they are shown in, for the aspect sums below: 720 by
// 480 counts as 720 by 486. The first two numbers of a row are the coded size, the last two the
// raster, and sizes not in the table pass unchanged.
void CConfig::GetDisplayRaster(int32_t* w, int32_t* h) const {
  GetFrameSize(w, h);
  struct Map {
    int32_t w, h, rw, rh;
  } maps[] = {{720, 480, 720, 486},
              {720, 608, 720, 576},
              {720, 512, 720, 486},
              {352, 240, 360, 243},
              {704, 576, 720, 576}};
  for (const Map& m : maps)
    if (*w == m.w && *h == m.h) {
      *w = m.rw;
      *h = m.rh;
      return;
    }
}

void CConfig::GetDisplayAspect(int32_t* w, int32_t* h) const {
  // The raster's own proportions are the starting value, so a code that neither table knows ends
  // up as square pixels.
  GetDisplayRaster(w, h);
  auto info = GetVideoInfo();
  const int code = aspect_ratio_info_;
  // The same code means different shapes in the two stream types: 3 is 16:9 in both, but 2 and 4
  // have a meaning just for type 2, and 6, 8 and 12 just for the other. Missing video info uses
  // the second table.
  if (info && info->GetStreamType() == 2) {
    if (code == 2)
      *w = 4, *h = 3;
    else if (code == 3)
      *w = 16, *h = 9;
    else if (code == 4)
      *w = 221, *h = 100;
  } else {
    if (code == 3 || code == 6)
      *w = 16, *h = 9;
    else if (code == 8 || code == 12)
      *w = 4, *h = 3;
  }
}

void CConfig::GetPixelAspect(int32_t out[2]) const {
  int32_t aw, ah, rw, rh;
  GetDisplayAspect(&aw, &ah);
  GetDisplayRaster(&rw, &rh);
  // Pixel shape is display shape divided by raster shape. For 4:3 on 720 by 486 that is 4 * 486 =
  // 1944 to 3 * 720 = 2160, a ratio of 0.9.
  RatioToFraction(float(aw) * float(rh), float(ah) * float(rw), out);
}

void CConfig::GetActiveRect(int32_t out[4]) const {
  int32_t w, h, aspect[2];
  GetFrameSize(&w, &h);
  // The call yields the rectangle and a pixel aspect together; the aspect is not used here.
  GetPixelAspectRatio(w, h, GetFrameDuration(), out, aspect);
}

int64_t CConfig::GetDuration() const {
  if (!scan_) return 0;
  // This follows the same choice as TimingIndexer. The two must agree, or the reported length
  // would belong to another index than the one the reader runs on.
  switch (timing_mode_) {
    case 1:
      return HasVideo() && HasAudio() ? scan_->avBitrateDuration : scan_->BitrateDuration();
    case 2:
      return scan_->BitrateDuration();
    default:
      return scan_->duration;
  }
}

bool CConfig::IsDropFrameDisplay() const {
  // Drop-frame is the default when there is no host plug-in to ask.
  int32_t v = 1;
  if (CTPIPlugin* p = CTPIPlugin::Get()) p->GetConfigValue(TPI_CFGBOOL_DROPFRAMEDISPLAY, &v);
  return v != 0;
}

// --- graph builders

qvmpegrd::IndexerPtr CConfig::TimingIndexer() const {
  // Callers check scan_ first. An unknown timing mode leaves the result null, which BuildReader
  // turns into an exception and VideoOrigin into a start of 0.
  qvmpegrd::IndexerPtr ix;
  switch (timing_mode_) {
    case 0:
      ix = scan_->GetIndexer();
      break;
    case 1:
      // The audio and video bitrate index is used when the program has both; with one of them
      // missing, the plain bitrate index takes its place.
      ix = HasVideo() && HasAudio() ? scan_->GetAvBitrateIndexer() : scan_->GetBitrateIndexer();
      break;
    case 2:
      ix = scan_->GetBitrateIndexer();
      break;
    default:
      break;
  }
  return ix;
}

// Clock of the first index entry for this stream, given to the video counter as the origin of its
// pictures. No index, an empty entry or an unset clock all give 0.
int64_t CConfig::VideoOrigin(const qvmpeg::CID& cid) const {
  const qvmpegrd::IndexerPtr ix = scan_ ? TimingIndexer() : nullptr;
  try {
    const qvmpegrd::IndexInfoPtr head = ix ? ix->GetIndex(0) : nullptr;
    const int64_t clock = head ? head->GetClock(cid) : 0;
    return clock == qvmpegrd::kUnsetClock ? 0 : clock;
  } catch (const std::exception&) {
    return 0;  // a stream the index does not time: its pictures count from the file's start
  }
}

qvmpegrd::MpegReaderPtr CConfig::BuildReader(qvstream::GraphManager& graph, int64_t in,
                                             int64_t out) {
  if (!scan_)
    throw qverror::LogicException("[CConfig::BuildReader] no file is open.", "src\\config", 0);
  const qvmpegrd::IndexerPtr ix = TimingIndexer();
  if (!ix)
    throw qverror::InvalidParameterException("basic_timing_mode", std::to_string(timing_mode_),
                                             "[CConfig::BuildReader] no index for the timing mode.",
                                             "src\\config", 0);
  auto reader = qvmpegrd::MpegReader::CreateInstance(ix);
  reader->SetInPoint(in);
  reader->SetOutPoint(out);
  // The adjuster is switched off for mode 2, whose index is built from the bitrate.
  reader->SetUseTSAdjuster(timing_mode_ != 2);
  graph.Register(reader);
  return reader;
}

// Chains tee branch, sequence header inserter, decoder and a last filter, and returns that filter
// for the caller to connect to. Each call hangs its own branch on the tee, so captions and
// timecode can read the same pictures beside it.
qvvideo::VideoSourcePtr CConfig::BuildVideoDecodeChain(
    qvstream::GraphManager& graph, const qvmpegrd::MpegReaderVideoBranchPtr& branch,
    const qvstream::ElementPtr& tee_element, bool* swap,
    std::shared_ptr<qvmpeg::PictureStore> store) {
  auto tee = boost::dynamic_pointer_cast<VideoTee>(tee_element);
  auto tb = Reg(graph, VideoTeeBranch::CreateInstance());
  tb->Connect(tee);
  auto inserter = Reg(graph, qvmpeg::SequenceHeaderInserter::CreateInstance());
  inserter->Connect(tb);
  // Activated ahead of the rest of the graph, because the sequence header is asked of the branch
  // right below.
  graph.Activate(branch);
  boost::shared_array<uint8_t> header;
  const int32_t length = branch->GetSequenceHeader(header);
  // With the header in hand, the inserter can supply one even when the in point lies between two
  // headers in the stream.
  if (length > 0 && header) inserter->SetSequenceHeader(header.get(), uint32_t(length));
  // The 24p path ends here with inverse telecine. It does not use the picture store and leaves
  // swap as the caller set it.
  if (IsForce24p()) {
    auto dec = qvmpeg::PulldownMpegVideoDecoder::CreateInstance(GetMpegCodecPath());
    dec->Connect(inserter);
    graph.Register(dec);
    auto ivtc = qvmpeg::InverseTelecineFilter::CreateInstance();
    ivtc->Connect(dec);
    ivtc->SetCodedFrameRate(scan_->GetVideoFrameRate(Program(), GetVideoCID()));
    graph.Register(ivtc);
    return ivtc;
  }
  auto dec = qvmpeg::MpegVideoDecoder::CreateInstance(GetMpegCodecPath());
  dec->Connect(inserter);
  // Has to be read before the store is moved into the decoder, since the pointer is empty
  // afterwards.
  const bool planar = store && (store->Planar() || store->Planar420());
  dec->SetPictureStore(std::move(store));
  graph.Register(dec);
  auto info = GetVideoInfo();
  const int m = info ? info->GetFrameMode() : 0;
  // Frame mode 0 asks the adjuster for 2, mode 1 for 1, and any other mode for 0.
  const int requested = m == 0 ? 2 : m == 1 ? 1 : 0;
  auto adjuster = tpiimport::VideoFieldAdjuster::CreateInstance();
  adjuster->Connect(dec);
  adjuster->SetFrameMode(requested);
  adjuster->SetPlanar422(planar);
  graph.Register(adjuster);
  if (swap) {
    // The decoder is activated early so that its real output format can be read. The swap flag is
    // set when its frame mode differs from the requested one; if the mode cannot be had, it is
    // false.
    graph.Activate(dec);
    boost::intrusive_ptr<qvvideo::HasFrameMode> fm;
    if (auto di = dec->GetVideoInfo()) di->QueryFrameMode(fm);
    *swap = fm && fm->GetFrameMode() != requested;
  }
  return adjuster;
}

qvvideo::VideoSourcePtr CConfig::BuildPreviewVideo(qvstream::GraphManager& graph,
                                                   const qvmpegrd::MpegReaderPtr& reader,
                                                   int64_t in, int64_t out,
                                                   VideoInOutCounterPtr* counter_out) {
  const auto& [branch, counter, tee] =
      CountVideo(graph, this, GetVideoCID(), reader, in, out, VideoOrigin(GetVideoCID()));
  auto chain = BuildVideoDecodeChain(graph, branch, tee, nullptr);
  // The filter gets the same counter that sits before the decoder, so coded and decoded pictures
  // are measured by one count.
  VideoInOutFilterPtr filter(new VideoInOutFilter(counter));
  filter->Connect(chain);
  graph.Register(filter);
  if (counter_out) *counter_out = counter;
  return filter;
}

// Builds the full output: captions, sub-pictures and timecode each join the target on a path of
// their own, then the decoded pictures. The target is made early because it supplies the picture
// store that the decoder writes to.
VideoTargetPtr CConfig::BuildVideoGraph(qvstream::GraphManager& graph,
                                        const qvmpegrd::MpegReaderPtr& reader,
                                        TPIStreamFormat* format, int64_t in, int64_t out) {
  const auto& [branch, counter, tee] =
      CountVideo(graph, this, GetVideoCID(), reader, in, out, VideoOrigin(GetVideoCID()));
  VideoTargetPtr target(new VideoTarget(this, counter));
  target->SetFormat(format);
  graph.Register(target);
  // Captions ride on their own tee branch; DVD-style ones win when a stream has both.
  if (scan_->HasVobCaptions(Program(), GetVideoCID())) {
    auto tb = Reg(graph, VideoTeeBranch::CreateInstance());
    tb->Connect(tee);
    auto vob = Reg(graph, qveia608::VobCCToEIA608Source::CreateInstance());
    vob->Connect(tb);
    target->ConnectCaptions(vob);
  } else if (scan_->HasCcDataCaptions(Program(), GetVideoCID())) {
    auto tb = Reg(graph, VideoTeeBranch::CreateInstance());
    tb->Connect(tee);
    // Coded pictures arrive in coding order while captions run in display order, so the pictures
    // are reordered before the caption data is taken out.
    auto display = Reg(graph, qvmpeg::MpegEncodeToDisplayOrder::CreateInstance());
    display->Connect(tb);
    auto cc = Reg(graph, qveia708::MpegVideoCCDataSource::CreateInstance());
    cc->Connect(display);
    auto eia = Reg(graph, qveia708::CCDataToEIA608Source::CreateInstance());
    eia->Connect(cc);
    target->ConnectCaptions(eia);
  }
  if (HasSubPic()) {
    auto sp = qvmpegrd::MpegReaderSubPicBranch::CreateInstance(GetSubPicCID());
    sp->Connect(reader);
    graph.Register(sp);
    target->ConnectSubPic(sp, in);
  }
  const FrameDuration fd = GetFrameDuration();
  // Frame duration in whole 27 MHz ticks: 2702700 / 3 gives 900900. A zero denominator gives 0,
  // which matches no entry below, so no timecode is connected.
  const int64_t d = fd.Den() ? fd.Num() / fd.Den() : 0;
  static const int64_t kTimecodeRates[] = {1126125, 1125000, 1080000, 900900,
                                           900000,  540000,  450450,  450000};
  // The comparison is exact, so a duration one tick off gets no timecode. Forced 24p is left out
  // too, as its output frames no longer match the coded ones one to one.
  if (!IsForce24p() && std::find(std::begin(kTimecodeRates), std::end(kTimecodeRates), d) !=
                           std::end(kTimecodeRates)) {
    auto tb = Reg(graph, VideoTeeBranch::CreateInstance());
    tb->Connect(tee);
    auto tc = Reg(graph, qvmpeg::MpegTimecodeSource::CreateInstance());
    tc->Connect(tb);
    target->ConnectTimecode(tc);
  }
  bool swap = false;
  // The swap flag is known once the decoder has been activated inside this call, so the target can
  // be told about the caption fields just afterwards.
  auto chain = BuildVideoDecodeChain(graph, branch, tee, &swap, target->MakePictureStore());
  target->SetCaptionFieldSwap(swap);
  VideoInOutFilterPtr filter(new VideoInOutFilter(counter));
  filter->Connect(chain);
  graph.Register(filter);
  // Server-archive pictures carry their VBI lines off by two; the correction sits right
  // before the target so the counter and the in/out filter still see the decoded frames.
  if (scan_->IsServerArchive()) {
    auto correction = qvmpegrd::SeaChangeVbiCorrectionFilter::CreateInstance();
    graph.Register(correction);
    correction->Connect(filter);
    target->Connect(correction);
  } else {
    target->Connect(filter);
  }
  return target;
}

AudioInOutCounterPtr CConfig::BuildAudioCounter(qvstream::GraphManager& graph,
                                                const qvmpegrd::MpegReaderPtr& reader,
                                                const qvmpeg::CID& cid, int64_t in, int64_t out) {
  // Shared wiring for all stream types: the branch joins the reader, and the new counter gets its
  // in and out points before it is connected. Branch types differ, hence the generic parameter.
  auto build = [&](auto branch, AudioInOutCounter* counter) {
    branch->Connect(reader);
    graph.Register(branch);
    AudioInOutCounterPtr c(counter);
    c->SetInPoint(in);
    c->SetOutPoint(out);
    c->Connect(branch);
    graph.Register(c);
    return c;
  };
  const int s = cid.GetStreamId(), u = cid.GetSubStreamId();
  if (s >= 0xC0 && s <= 0xDF)
    return build(qvmpegrd::MpegReaderAudioBranch::CreateInstance(cid),
                 new MpegAudioInOutCounter(this));
  // This test must stay ahead of the plain 0xBD test below, which would otherwise take AC-3
  // sub-streams for 302M. With no decoder chosen the result is null and the whole audio graph is
  // given up.
  if (s == 0xBD && u >= 0x80 && u <= 0x87) {
    if (ac3_index_ == kNoAc3Decoder) return nullptr;
    return build(qvmpegrd::MpegReaderAc3Branch::CreateInstance(cid),
                 new Ac3AudioInOutCounter(this));
  }
  if (stream_kind_ == 0 || stream_kind_ == 1) {
    if (s == 0xBF && (u & 0xF0) == 0x10)
      return build(qvmpegrd::MpegReaderAncillaryAudioBranch::CreateInstance(cid),
                   new MSAncillaryAudioInOutCounter(this));
    // Sub-streams 0xA0 to 0xA7 are PCM and have to be picked out first, because the next test
    // takes any remaining 0xBD sub-stream as 302M.
    if (s == 0xBD && u >= 0xA0 && u <= 0xA7)
      return build(qvmpegrd::MpegReaderPcmAudioBranch::CreateInstance(cid),
                   new PcmAudioInOutCounter(this));
    if (s == 0xBD)
      return build(qvmpegrd::MpegReaderSmpte302mBranch::CreateInstance(cid),
                   new Smpte302mAudioInOutCounter(this));
    return nullptr;
  }
  // Here the sub-stream values are the type marks set by GetAudioCID, not ids read from the
  // stream.
  if (stream_kind_ == 2 && s == 0xBD) {
    if (u == 0)
      return build(qvmpegrd::MpegReaderSmpte302mBranch::CreateInstance(cid),
                   new Smpte302mAudioInOutCounter(this));
    if (u == 1)
      return build(qvmpegrd::MpegReaderVela8ChPcmBranch::CreateInstance(cid),
                   new VelaAudioInOutCounter(this));
    if (u == 2)
      return build(qvmpegrd::MpegReaderAacBranch::CreateInstance(cid),
                   new AacAudioInOutCounter(this));
  }
  return nullptr;
}

// Gives each chosen stream a counter and a trimming filter, then lays them side by side in the
// combiner. Trimming is done per stream because each may begin at a different time. Without a
// usable stream the result is null.
tpiimport::AudioTargetPtr CConfig::BuildAudioGraph(qvstream::GraphManager& graph,
                                                   const qvmpegrd::MpegReaderPtr& reader,
                                                   TPIStreamFormat* format, int64_t in, int64_t out,
                                                   std::vector<AudioInOutCounterPtr>* counters,
                                                   bool first_only) {
  std::vector<qvmpeg::CID> cids;
  GetAudioCIDs(cids);
  AudioStreamCombinerPtr combiner(new AudioStreamCombiner);
  graph.Register(combiner);
  AudioInOutCounterPtr lead;
  for (const qvmpeg::CID& cid : cids) {
    AudioInOutCounterPtr counter = BuildAudioCounter(graph, reader, cid, in, out);
    // One stream that cannot be decoded ends the whole build, as leaving it out would shift the
    // channels after it.
    if (!counter) return nullptr;
    if (counters) counters->push_back(counter);
    // The first stream's counter stands for all of them in the target.
    if (!lead) lead = counter;
    AudioInOutFilterPtr filter(new AudioInOutFilter);
    filter->Connect(counter);
    graph.Register(filter);
    combiner->AddSource(filter);
    if (first_only) break;
  }
  if (!lead) return nullptr;
  // The combiner's units point into the separate source units, each channel with its own step, so
  // they are gathered into one interleaved block here.
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  graph.Register(ilv);
  ilv->Connect(combiner);
  auto target = tpiimport::AudioTarget::CreateInstance(this, lead);
  target->SetFormat(format);
  target->Connect(ilv);
  graph.Register(target);
  return target;
}

// --- AC-3 decoders

void CConfig::SelectAc3Decoders() {
  // Settles which decoders to offer. The first AC-3 stream found in any program serves as the test
  // stream, and without one the search for decoders is left out altogether.
  ac3_decoders_.clear();
  qvmpeg::CID cid;
  bool found = false;
  for (uint16_t p : scan_->GetProgramNumbers()) {
    if (!scan_->HasAudioType(p, kAudioAc3)) continue;
    for (int i = 0; i < scan_->GetAudioStreamCount(p); ++i)
      if (scan_->GetAudioTypeByIndex(p, i) == kAudioAc3) {
        cid = scan_->GetAudioStreamCID(p, i);
        found = true;
        break;
      }
    if (found) break;
  }
  if (!found) {
    ac3_index_ = kNoAc3Decoder;
    return;
  }
  {
    // Has to live until the list has been read, because its destructor takes the filter off the
    // listing again.
    const OwnAc3DecoderFilter own(GetAc3CodecPath());
    auto dec = qvdolby::DShowAc3Decoder::CreateInstance();
    if (auto* selector = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(dec.get()))
      selector->GetAc3DecoderList(ac3_decoders_);
  }
  char key[TPI_REGKEY_SIZE] = {};
  CTPIPlugin* plugin = CTPIPlugin::Get();
  const bool have_key =
      plugin && plugin->GetConfigString(TPI_CFGCHAR_SETTINGSREGKEY, key, sizeof key) && key[0] != 0;
  key[sizeof key - 1] = 0;
  using platform::registry::Root;
  std::vector<size_t> known_good;
  if (have_key && platform::registry::KeyExists(Root::CurrentUser, key)) {
    size_t pos = 0;
    for (auto it = ac3_decoders_.begin(); it != ac3_decoders_.end();) {
      // The registry keeps earlier test results by decoder name: 0 drops the entry, any other
      // value marks it as good, and a missing value means it still has to be tried.
      auto v = platform::registry::GetDword(Root::CurrentUser, key, (*it)->GetFriendlyName());
      if (v && *v == 0) {
        it = ac3_decoders_.erase(it);
        continue;
      }
      // pos counts entries that stay, so these are positions in the list as it stands after the
      // removals.
      if (v) known_good.push_back(pos);
      ++pos;
      ++it;
    }
  }
  // The test graph reads the actual file, so it is built just when at least one decoder has no
  // stored result.
  if (!ac3_decoders_.empty() && known_good.size() < ac3_decoders_.size()) {
    auto graph = qvstream::GraphManager::CreateInstance();
    auto reader = qvstream::FileReader::CreateInstance();
    reader->SetFilename(file_name_);
    graph->Register(reader);
    qvmpeg::Ac3ParserPtr parser = qvmpeg::Ac3Parser::CreateInstance();
    // Both paths end in the same AC-3 parser. Stream kind 2 selects the test stream by PID after
    // following the program, the others by the full CID after unpacking the packs.
    if (stream_kind_ == 2) {
      auto ts = Reg(*graph, qvmpeg::MpegTSParser::CreateInstance());
      ts->Connect(reader);
      auto follow = Reg(*graph, qvmpeg::MpegTSProgramFollower::CreateInstance());
      follow->Connect(ts);
      auto split = Reg(*graph, qvmpeg::MpegTSPacketSplitter::CreateInstance());
      split->Connect(follow);
      auto br = Reg(*graph, qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(cid.GetPID()));
      br->Connect(split);
      auto pes = Reg(*graph, qvmpeg::MpegTStoPES::CreateInstance());
      pes->Connect(br);
      auto payload = Reg(*graph, qvmpeg::MpegPacketToPayload::CreateInstance());
      payload->Connect(pes);
      parser->Connect(payload);
    } else {
      auto ps = Reg(*graph, qvmpeg::MpegProgramParser::CreateInstance());
      ps->Connect(reader);
      auto p2p = Reg(*graph, qvmpeg::MpegPackToPacket::CreateInstance());
      p2p->Connect(ps);
      auto split = Reg(*graph, qvmpeg::MpegPacketSplitter::CreateInstance());
      split->Connect(p2p);
      auto br = Reg(*graph, qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid));
      br->Connect(split);
      auto payload = Reg(*graph, qvmpeg::MpegPacketToPayload::CreateInstance());
      payload->Connect(br);
      auto vob = Reg(*graph, qvvob::VOBPayloadToAc3::CreateInstance());
      vob->Connect(payload);
      parser->Connect(vob);
    }
    graph->Register(parser);
    // ac3_index_ serves as the loop position here; the final choice is made at the end.
    ac3_index_ = 0;
    size_t pos_known = 0;
    while (size_t(ac3_index_) < ac3_decoders_.size()) {
      const size_t i = size_t(ac3_index_);
      // Adding the number of removals turns the present index back into the earlier position. With
      // A, B, C and B known good at 1, a failing A is erased; B then sits at 0, and 0 + 1 finds it
      // again.
      if (std::find(known_good.begin(), known_good.end(), i + pos_known) != known_good.end()) {
        ++ac3_index_;
        continue;
      }
      uint32_t result = 1;
      qvdolby::Ac3DecoderPtr dec;
      try {
        dec = qvdolby::DShowAc3Decoder::CreateInstance();
        if (auto* selector = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(dec.get()))
          selector->SetAc3Decoder(ac3_decoders_[i]);
        dec->Connect(parser);
        graph->Register(dec);
        graph->Activate();
        // The returned format is not looked at. The test is whether the decoder can be activated
        // and asked for it without throwing.
        dec->GetPcmInfo();
        graph->Inactivate();
      } catch (...) {
        graph->Inactivate();
        result = 0;
      }
      const std::string name = ac3_decoders_[i]->GetFriendlyName();
      // Stored in both cases, so the next file skips this test for the same decoder.
      if (have_key) platform::registry::SetDword(Root::CurrentUser, key, name, result);
      // The parser has to be free of this decoder before the next one is connected to it.
      if (dec) graph->Unregister(dec);
      if (result) {
        ++ac3_index_;
      } else {
        // The following entry slides into this index, so the index itself does not move on.
        ac3_decoders_.erase(ac3_decoders_.begin() + long(i));
        ++pos_known;  // positions of the known entries were counted before the removal
      }
    }
    graph->Inactivate();
    graph->Clear();
  }
  const GlobalConfig* global = owner_ ? owner_->GetGlobalConfig() : nullptr;
  // The program's own decoder goes before anything in the list; next comes the first remaining
  // entry, and an empty list means no AC-3 sound.
  if (global && global->IsOwnAc3DecoderAvailable())
    ac3_index_ = kOwnAc3Decoder;
  else
    ac3_index_ = ac3_decoders_.empty() ? kNoAc3Decoder : 0;
}

}  // namespace vntsrc302
