// Title configuration: the folder's titles, the chosen parts, angle and audio stream, the
// cells they make and the graph that decodes one cell.
#include "vntsvob/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "platform/registry.h"
#include "qvdolby/ac3_decoder.h"
#include "qvdolby/dshow_ac3_decoder.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_audio_decoder.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"
#include "qvpcm/pcm_to_ilv_pcm.h"
#include "qvvob/vob_elements.h"
#include "tpi/plugin.h"

namespace vntsvob {

namespace {

constexpr const char* kSource = "src\\config";

// Puts an element into the graph and hands the same pointer back, so an element can be created,
// registered and kept for connecting in one expression.
template <class T>
boost::intrusive_ptr<T> Reg(qvstream::GraphManager& graph, boost::intrusive_ptr<T> e) {
  graph.Register(e);
  return e;
}

}  // namespace

// The entry of the selected title, or null when no folder is open or the table is missing. Nearly
// all questions below start here or at `TitleSet`, so they follow `title_` and have to allow for
// null.
qvvob::detail::TT_SRPPtr CConfig::TitleEntry() const {
  auto tt = vmg_ ? vmg_->GetTT_SRPT() : nullptr;
  return tt ? tt->GetItem(title_) : nullptr;
}

// An entry implies that `vmg_` is set, which is why it is used here without a test of its own.
qvvob::VTSPtr CConfig::TitleSet() const {
  auto e = TitleEntry();
  return e ? vmg_->GetTitleSet(e->GetTitleSetNumber()) : nullptr;
}

// Program chains are numbered from 1 while the table is read from 0, so chain 1 is item 0. The
// number counts within the title set of the selected title and means another chain once `title_`
// points to a different set.
qvvob::detail::PGCIPtr CConfig::ProgramChain(int number) const {
  auto vts = TitleSet();
  auto pgcit = vts ? vts->GetPGCIT() : nullptr;
  auto srp = pgcit ? pgcit->GetItem(number - 1) : nullptr;
  return srp ? srp->GetPGCI() : nullptr;
}

// Gives 0 without an open folder, which makes `GetTitleInfo` refuse any title number.
int CConfig::GetTitleCount() const {
  auto tt = vmg_ ? vmg_->GetTT_SRPT() : nullptr;
  return tt ? tt->GetCount() : 0;
}

CConfig::~CConfig() = default;

// Sets the starting selection in a fixed order: the title and its parts, then the AC-3 decoders,
// then the panes. `vmg_` must already hold the opened folder; a folder without titles raises
// before any selection is made.
void CConfig::Initialize(TPIConfigList* list, std::string audio_language) {
  list_ = list;
  language_ = std::move(audio_language);
  if (!vmg_ || !vmg_->IsValid() || GetTitleCount() == 0)
    throw qverror::InvalidStreamException("The DVD-Video folder holds no title.", kSource, 60);
  // The decoder test reads the longest title.
  int64_t longest = -1;
  // Starting from -1 lets a title of length 0 still be chosen, and skipping equal lengths keeps
  // the first of them: lengths 10, 30, 30 select title 1. `GetPartRangeDuration` puts `title_`
  // back before it returns, so the assignment below holds.
  for (int t = 0; t < GetTitleCount(); ++t) {
    auto e = vmg_->GetTT_SRPT()->GetItem(t);
    const int parts = e ? e->GetPartCount() : 0;
    const int64_t length = GetPartRangeDuration(t, 0, parts - 1);
    if (length <= longest) continue;
    longest = length;
    title_ = t;
    first_part_ = 0;
    // A title without parts gives 0 here rather than -1, so the last part stays usable as an
    // index.
    last_part_ = parts > 0 ? parts - 1 : 0;
  }
  // Needs the title and parts chosen above, because the test reads cells of the selection. It also
  // settles `ac3_index_`, which must be done before the AC-3 pane is built.
  SetUpAc3Decoders();
  // Each list and check box writes its default into its value as it is created, so the order
  // of the panes decides the starting selection.
  panes_.clear();
  panes_.push_back(new SUIBasicPane(this));
  panes_.push_back(new SUIVideoPane(this));
  panes_.push_back(new SUIAudioPane(this));
  panes_.push_back(new SUIAC3AudioPane(this));
  for (const auto& pane : panes_) pane->CreateWidgets();
  // With no item there is no single changed value, so the host is told to refresh its list and the
  // panes update for the first time.
  OnOptionChanged(nullptr, kRefreshFirst);
}

// The result is set back to "unchanged" first and read again after the panes have run, so whatever
// is stored in `result_` during the update is what the host receives.
int CConfig::OnOptionChanged(TPIConfigItem* item, uint32_t mode) {
  result_ = TPI_CONFIG_UNCHANGED;
  // An option is recognised by the address of the value it is bound to, not by a key. The
  // comparisons below therefore depend on the widgets being bound to these very fields.
  const void* value = item ? item->value : nullptr;
  // The lists change shape with the title and its parts.
  if (!item || value == &title_ || value == &first_part_ || value == &last_part_)
    if (CTPIPlugin* plugin = CTPIPlugin::Get()) plugin->Notify(TPI_HOST_REFRESH_CONFIG, 0);
  // The next format question asks the decoder now chosen.
  if (value == &ac3_index_ || mode == kRefreshApply) ResetAc3AudioInfo();
  // Must follow the reset above: a pane that asks for the channel count would otherwise be given
  // the format cached for the previous decoder.
  for (const auto& pane : panes_) pane->Update(value, mode);
  return result_;
}

// The cache of what has been read from a title's streams. The vector is sized once to the title
// count and an entry is made when it is first asked for; a number out of range gives null.
std::shared_ptr<CConfig::ST_TITLE_INFO> CConfig::GetTitleInfo(int title) const {
  if (title < 0 || title >= GetTitleCount()) return nullptr;
  if (title_infos_.size() < size_t(GetTitleCount())) title_infos_.resize(size_t(GetTitleCount()));
  auto& info = title_infos_[size_t(title)];
  if (!info) info = std::make_shared<ST_TITLE_INFO>();
  return info;
}

// Reads a part's pictures once and remembers the answer. Null means there is no such part, no
// cell, or no program chain to read. A read error is passed on to the caller, and since `probed`
// is still false then, the next call tries again.
std::shared_ptr<CConfig::ST_VIDEO_INFO> CConfig::GetVideoInfo(int part) const {
  auto e = TitleEntry();
  const int parts = e ? e->GetPartCount() : 0;
  std::shared_ptr<ST_TITLE_INFO> title = GetTitleInfo(title_);
  if (!title || part < 0 || part >= parts) return nullptr;
  // The list is filled up to the full number of parts, so that any valid part can be used as an
  // index even when a later part is asked for first.
  while (title->video.size() < size_t(parts))
    title->video.push_back(std::make_shared<ST_VIDEO_INFO>());
  std::shared_ptr<ST_VIDEO_INFO> info = title->video[size_t(part)];
  if (info->probed) return info;
  // The field order the part's sequence gives, and whether its first pictures repeat fields
  // as soft 3:2 pulldown does: plain two-field frames beside three-field ones. The part's
  // first cell of the chosen angle is read.
  const std::vector<CellEntry> cells = CellsOf(part, part);
  if (cells.empty()) return nullptr;
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  qvvob::VOBFileReaderPtr reader = CreateReader(*graph, cells.front().selection);
  if (!reader) return nullptr;
  auto splitter = BuildUncheckedSplitter(*graph, reader);
  // Stream id 0xE0 is the first MPEG video stream of a program stream. Sound and subpictures are
  // not needed for this probe.
  auto branch =
      Reg(*graph, qvmpeg::MpegPacketSplitterBranch::CreateInstance(qvmpeg::CID(0, 0xE0, 0)));
  branch->Connect(splitter);
  auto payload = Reg(*graph, qvmpeg::MpegPacketToPayload::CreateInstance());
  payload->Connect(branch);
  auto parser = Reg(*graph, qvmpeg::MpegVideoParser::CreateInstance());
  parser->Connect(payload);
  try {
    graph->Activate();
    // The parser and the configuration number the field orders differently: 0 becomes 3, 1 stays 1
    // and anything else becomes 2. Without sequence information the entry keeps its initial order.
    if (qvmpeg::MpegVideoInfoPtr v = parser->GetVideoInfo())
      info->field_order = v->GetFrameMode() == 0 ? 3 : v->GetFrameMode() == 1 ? 1 : 2;
    bool two = false, three = false;
    // Soft pulldown alternates three and two displayed fields, so four pictures are enough to meet
    // both. Counts of 3, 2, 3, 2 set both flags by the second picture; 2, 2, 2, 2 leave `three`
    // false. Picture structure 3 is a whole frame, so a picture coded as a single field does not
    // count towards `two`.
    for (int i = 0; i < 4; ++i) {
      qvmpeg::MpegVideoUnitPtr u = parser->NextTypedUnit();
      if (!u) break;
      two = two || (u->GetPictureStructure() == 3 && u->GetDisplayFieldCount() == 2);
      three = three || u->GetDisplayFieldCount() == 3;
    }
    info->soft_pulldown = two && three;
  } catch (...) {
    // The graph is stopped before the error travels on, so the elements do not remain active when
    // they are released.
    graph->Inactivate();
    throw;
  }
  graph->Inactivate();
  info->probed = true;
  return info;
}

// Turns a failure to read into "not known". The panes and the format questions need an answer even
// when the VOB files cannot be read, so the callers choose a fallback instead of handling
// exceptions.
std::shared_ptr<CConfig::ST_VIDEO_INFO> CConfig::FirstPartVideo() const {
  try {
    return GetSelectionDuration() > 0 ? GetVideoInfo(first_part_) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

int32_t CConfig::GetDetectedFrameMode() const {
  // Top field first when the pictures cannot be read.
  std::shared_ptr<ST_VIDEO_INFO> info = FirstPartVideo();
  return info ? info->field_order : 2;
}

bool CConfig::HasSoftPulldown() const {
  std::shared_ptr<ST_VIDEO_INFO> info = FirstPartVideo();
  return info && info->soft_pulldown;
}

// False without a title set, whereas `GetFrameDuration` falls back to the NTSC value in that case.
// The two cannot stand in for each other when no title is selected.
bool CConfig::IsNtsc() const {
  auto vts = TitleSet();
  return vts && vts->IsNtsc();
}

// In 27 MHz ticks, 1126125 is 1001/24000 of a second. Four film pictures last exactly as long as
// five NTSC frames: 4 x 1126125 = 5 x 900900 = 4504500, so the length of the title is the same
// with and without film decoding.
int64_t CConfig::GetOutputFrameDuration() const {
  return UseForce24p() ? 1126125 : GetFrameDuration();
}

// Turns a range of parts, counted from 0 and both ends included, into cells in play order: part to
// program, program to its cells, and from an angle block the cell of the chosen angle. A range
// past the last part is cut there; parts whose tables are missing are passed over, so the result
// may be empty and callers have to test for that.
std::vector<CellEntry> CConfig::CellsOf(int first_part, int last_part) const {
  std::vector<CellEntry> cells;
  auto e = TitleEntry();
  auto vts = TitleSet();
  auto ptt = vts ? vts->GetPTT_SRPT() : nullptr;
  auto ttu = ptt && e ? ptt->GetItem(e->GetTitleSetTitleNumber() - 1) : nullptr;
  if (!ttu) return cells;
  for (int p = first_part; p <= last_part && p < ttu->GetCount(); ++p) {
    auto part = ttu->GetItem(p);
    if (!part) continue;
    auto pgc = ProgramChain(part->GetProgramChainNumber());
    auto map = pgc ? pgc->GetProgramMap() : nullptr;
    auto pbit = pgc ? pgc->GetCellPlaybackTable() : nullptr;
    if (!map || !pbit) continue;
    const int program = part->GetProgramNumber();
    const int first = map->GetEntryCell(program);
    // A program ends before the entry cell of the next one, and the last program ends with the
    // chain. With entry cells 1, 4, 6 and eight cells, program 2 covers cells 4 to 5 and program 3
    // covers 6 to 8.
    const int last =
        program < pgc->GetProgramCount() ? map->GetEntryCell(program + 1) - 1 : pgc->GetCellCount();
    int block_start = first;
    // Cells are numbered from 1, so an entry cell of 0 yields nothing.
    for (int c = first; c >= 1 && c <= last; ++c) {
      auto pbi = pbit->GetItem(c);
      if (!pbi) continue;
      const int mode = pbi->GetAngleBlockPosition();
      // Position 1 opens a new angle block, and the start has to be noted before the test below
      // uses it.
      if (mode == 1) block_start = c;
      // Within a block the distance from its start gives the angle. For a block of cells 4, 5, 6
      // and angle 2 the values are 1, 2, 3, so cell 5 is taken. Cells outside a block are taken
      // whatever the angle is.
      if (pbi->IsAngleBlock() && c - block_start + 1 != angle_) continue;
      CellEntry cell;
      cell.selection.kind = 3;
      cell.selection.title_set = e->GetTitleSetNumber();
      cell.selection.program_chain = part->GetProgramChainNumber();
      cell.selection.cell = c;
      cell.selection.angle = angle_ - 1;
      // Converted to 27 MHz ticks, the unit of the frame durations, so that lengths can be added
      // and compared directly.
      cell.duration = qvvob::PlaybackTicks(pbi->GetPlaybackTime());
      cells.push_back(cell);
    }
  }
  return cells;
}

// Finds the cell that plays after the given one and directly continues its data. The search covers
// the whole title, not the chosen parts, so the last cell of a selection can still have a
// follower. There is none for the title's last cell, across program chains, at an angle block, or
// where the sectors leave a gap.
std::optional<CellEntry> CConfig::CellAfter(const CellEntry& cell) const {
  auto e = TitleEntry();
  if (!e) return std::nullopt;
  const std::vector<CellEntry> all = CellsOf(0, e->GetPartCount() - 1);
  for (size_t k = 0; k + 1 < all.size(); ++k) {
    const qvvob::CellSelection& here = all[k].selection;
    if (here.program_chain != cell.selection.program_chain || here.cell != cell.selection.cell)
      continue;
    const qvvob::CellSelection& next = all[k + 1].selection;
    auto pgc = ProgramChain(here.program_chain);
    auto pbit =
        pgc && next.program_chain == here.program_chain ? pgc->GetCellPlaybackTable() : nullptr;
    auto a = pbit ? pbit->GetItem(here.cell) : nullptr;
    auto b = pbit ? pbit->GetItem(next.cell) : nullptr;
    // A cell ending at sector 999 is continued by one starting at 1000. The sum is made in 64
    // bits, so a last sector at the top of the 32-bit range does not wrap to 0.
    if (!a || !b || a->IsAngleBlock() || b->IsAngleBlock() ||
        uint64_t{b->GetFirstSector()} != uint64_t{a->GetLastSector()} + 1)
      return std::nullopt;
    return all[k + 1];
  }
  return std::nullopt;
}

// The cells of the chosen angle, so the length is that of the frames delivered whichever
// angle is chosen (a block's angles are of one length on a well-made disc).
int64_t CConfig::GetSelectionDuration() const {
  int64_t d = 0;
  for (const auto& c : GetCellList()) d += c.duration;
  return d;
}

// `CellsOf` works on the selected title, so the title asked about is put into `title_` for the
// time of the walk and the old one restored afterwards. Another thread must not read the
// configuration meanwhile. An empty range, such as 0 to -1, gives 0.
int64_t CConfig::GetPartRangeDuration(int title, int first, int last) {
  const int32_t selected = title_;
  title_ = title;
  int64_t d = 0;
  for (const auto& c : CellsOf(first, last)) d += c.duration;
  title_ = selected;
  return d;
}

// Without a running plugin, or when the host does not answer, the display counts as
// non-drop-frame.
bool CConfig::IsDropFrameDisplay() const {
  int32_t drop = 0;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  return plugin && plugin->GetConfigValue(TPI_CFGBOOL_DROPFRAMEDISPLAY, &drop) && drop != 0;
}

int64_t CConfig::GetPartDuration(int part) const {
  int64_t d = 0;
  for (const auto& c : CellsOf(part, part)) d += c.duration;
  return d;
}

// In 27 MHz ticks: 1080000 is 1/25 second for PAL, 900900 is 1001/30000 second for NTSC. NTSC is
// also the answer when there is no title set, so the value is never 0 for code that divides by it.
int64_t CConfig::GetFrameDuration() const {
  auto vts = TitleSet();
  return vts && !vts->IsNtsc() ? 1080000 : 900900;
}

void CConfig::GetFrameSize(int32_t* w, int32_t* h) const {
  auto vts = TitleSet();
  const qvvob::detail::Resolution r = vts ? vts->GetResolution() : qvvob::detail::Resolution{};
  *w = r.width;
  *h = r.height;
}

void CConfig::GetDisplayRect(int32_t rect[4]) const {
  int32_t w = 0, h = 0;
  GetFrameSize(&w, &h);
  rect[0] = 0, rect[1] = 0, rect[2] = w, rect[3] = h;
  // The 480 lines are placed inside the 486-line NTSC raster, beginning two lines below its top.
  // The 240-line case has the same values halved.
  if (h == 480) rect[1] = -2, rect[3] = 486;
  if (h == 240) rect[1] = -1, rect[3] = 243;
  if (w == 704) rect[0] = 8, rect[2] = 720;
}

// Gives 0:0 without a title set, so the denominator needs a test before it is divided by.
void CConfig::GetDisplayAspect(int32_t* num, int32_t* den) const {
  auto vts = TitleSet();
  *num = !vts ? 0 : vts->IsWide() ? 16 : 4;
  *den = !vts ? 0 : vts->IsWide() ? 9 : 3;
}

// Gives -1 when no stream is chosen, when the number is out of range or when there is no title
// set. Any other coding therefore proves that the title set exists and that `audio_` is a valid
// index, and the methods below rely on it.
int CConfig::GetAudioCoding() const {
  auto vts = TitleSet();
  return vts && audio_ >= 0 && audio_ < vts->GetAudioCount() ? vts->GetAudioCoding(audio_) : -1;
}

// True implies that there is a title set. `GetAudioChannels` and `GetAudioSampleRate` use theirs
// on the strength of this answer without testing the pointer.
bool CConfig::HasAudio() const {
  // A title whose sound this import cannot decode at all (DTS only) still has its sound track,
  // delivered as silence; "-" chosen among offered streams means no sound.
  if (HasDecodableAudio()) return true;
  auto vts = TitleSet();
  return !audio_offered_ && vts && vts->GetAudioCount() > 0;
}

bool CConfig::HasDecodableAudio() const {
  const int coding = GetAudioCoding();
  return coding == kAc3 || coding == kLpcm || coding == kMpeg1 || coding == kMpeg2;
}

// `HasAudio` can be true while `audio_` is negative, namely when no stream could be offered. The
// silence delivered then takes its attributes from stream 0.
int CConfig::DescribedAudio() const {
  return audio_ >= 0 ? audio_ : 0;
}

int CConfig::GetAudioChannels() const {
  auto vts = TitleSet();
  if (!HasAudio()) return 0;
  // The title set stores the channel count less one: 5 stands for six channels.
  const int attributes = vts->GetAudioChannels(DescribedAudio()) + 1;
  const int coding = GetAudioCoding();
  // LPCM and undecodable streams are answered from the attributes alone. The other kinds may have
  // to run a decoding graph on the first question, so this call can read from the disc.
  if (coding != kAc3 && coding != kMpeg1 && coding != kMpeg2) return attributes;
  // The decoder gives the stream's own channels, LFE included; the title set's attributes when
  // it cannot be read. Some authoring tools mark every MPEG sound track stereo.
  qvpcm::PcmInfoPtr pcm = DecodedAudioFormat();
  return pcm && pcm->GetChannels() > 0 ? pcm->GetChannels() : attributes;
}

int CConfig::GetAudioLfeChannels() const {
  // The low-frequency channel the AC-3 decoder reports in its speaker mask.
  if (!HasAudio() || GetAudioCoding() != kAc3) return 0;
  qvpcm::PcmInfoPtr pcm = DecodedAudioFormat();
  return pcm && pcm->GetChannels() > 0 && (pcm->GetChannelMask() & 8) ? 1 : 0;
}

// The stream number is taken from the chain of the first selected cell, since chains may number
// the same stream differently.
qvpcm::PcmInfoPtr CConfig::DecodedAudioFormat() const {
  const std::vector<CellEntry> cells = GetCellList();
  if (cells.empty()) return nullptr;
  return GetAudioPcmInfo(GetAudioStreamId(cells.front().selection.program_chain));
}

qvpcm::PcmInfoPtr CConfig::GetAudioPcmInfo(const qvmpeg::CID& cid) const {
  std::shared_ptr<ST_AUDIO_INFO> info = GetAudioInfo(cid);
  return info ? info->pcm : nullptr;
}

// Finds the cached entry of a stream and, if its decoded format is not yet known, runs a graph
// over the selected cells until one of them can be read. Null means the stream is not listed. An
// entry with an empty `pcm` means no cell gave a format, and the next call tries again.
std::shared_ptr<CConfig::ST_AUDIO_INFO> CConfig::GetAudioInfo(const qvmpeg::CID& cid) const {
  auto vts = TitleSet();
  auto e = TitleEntry();
  auto ptt = vts ? vts->GetPTT_SRPT() : nullptr;
  auto ttu = ptt && e ? ptt->GetItem(e->GetTitleSetTitleNumber() - 1) : nullptr;
  auto part = ttu ? ttu->GetItem(0) : nullptr;
  auto pgc = part ? ProgramChain(part->GetProgramChainNumber()) : nullptr;
  std::shared_ptr<ST_TITLE_INFO> title = GetTitleInfo(title_);
  if (!pgc || !title) return nullptr;
  // One entry per stream of the title set, named as part 0's program chain numbers it.
  for (int k = int(title->audio.size()); k < vts->GetAudioCount(); ++k) {
    auto entry = std::make_shared<ST_AUDIO_INFO>();
    const int n = pgc->IsAudioStreamAvailable(k) ? pgc->GetAudioStreamNumber(k) : 0;
    switch (vts->GetAudioCoding(k)) {
      case kAc3:
        entry->cid = qvmpeg::CID(0, 0xBD, uint16_t(0x80 + n));
        break;
      case kLpcm:
        entry->cid = qvmpeg::CID(0, 0xBD, uint16_t(0xA0 + n));
        break;
      case kMpeg1:
      case kMpeg2:
        entry->cid = qvmpeg::CID(0, uint16_t(0xC0 + n), 0);
        break;
      default:
        // The entry keeps the list in step with the title set's stream numbers. The search below
        // passes over stream id 0, so it is never found as a stream.
        entry->cid = qvmpeg::CID(0, 0, 0);
        break;
    }
    title->audio.push_back(entry);
  }
  std::shared_ptr<ST_AUDIO_INFO> found;
  for (const auto& a : title->audio)
    if (a->cid == cid && cid.GetStreamId() != 0) {
      found = a;
      break;
    }
  if (!found || found->pcm) return found;
  for (const CellEntry& cell : GetCellList()) {
    try {
      qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
      qvvob::VOBFileReaderPtr reader = CreateReader(*graph, cell.selection);
      if (!reader) continue;
      auto splitter = BuildUncheckedSplitter(*graph, reader);
      auto branch = BuildStreamBranch(*graph, splitter, cid);
      qvpcm::IlvPcmSourcePtr audio = BuildAudioSource(*graph, branch, cid);
      // Of the listed streams, only AC-3 without a usable decoder arrives here. The substitute
      // format is cached like a decoded one and stays until `ResetAc3AudioInfo` clears it.
      if (!audio) {
        // No decoder: 16 bits of the title set's channels.
        const int a = DescribedAudio();
        const bool inside = a < vts->GetAudioCount();
        found->pcm =
            new qvpcm::BasicPcmInfo(inside && vts->GetAudioSampleRate(a) != 0 ? 96000 : 48000, 16,
                                    2, inside ? vts->GetAudioChannels(a) + 1 : 2, 0, 1);
        return found;
      }
      try {
        // The format is asked for while the graph is active, because the decoder learns it from
        // the stream's data.
        graph->Activate();
        audio->GetInfo(found->pcm);
      } catch (...) {
        graph->Inactivate();
        throw;
      }
      graph->Inactivate();
      return found;
    } catch (...) {
      // The next cell may read.
    }
  }
  return found;
}

// Forgets the decoded format of the AC-3 streams in all titles asked about so far. Sub-streams
// 0x80 to 0x8F of stream 0xBD are the ones that depend on the chosen decoder; LPCM and MPEG
// formats remain valid and need not be read again.
void CConfig::ResetAc3AudioInfo() {
  for (const auto& title : title_infos_)
    if (title)
      for (const auto& a : title->audio)
        if (a->cid.GetStreamId() == 0xBD && a->cid.GetSubStreamId() >= 0x80 &&
            a->cid.GetSubStreamId() <= 0x8F)
          a->pcm.reset();
}

int CConfig::GetAudioSampleRate() const {
  auto vts = TitleSet();
  return HasAudio() && vts->GetAudioSampleRate(DescribedAudio()) == 1 ? 96000 : 48000;
}

// LPCM has its own word length: quantization 1 is 20 bits, 2 is 24 bits, anything else 16. Decoded
// sound is offered with 16 bits. The test for LPCM also ensures that `vts` is set.
int CConfig::GetAudioBitsPerSample() const {
  auto vts = TitleSet();
  if (GetAudioCoding() != kLpcm) return 16;
  const int q = vts->GetAudioQuantization(audio_);
  return q == 1 ? 20 : q == 2 ? 24 : 16;
}

// Names the chosen stream as the given program chain numbers it, so it has to be asked again for
// each chain. Number 1 becomes 0xBD/0x81 for AC-3, 0xBD/0xA1 for LPCM and 0xC1 for MPEG. An
// all-zero id means the chain has no such sound, and `BuildAudioSource` answers it with silence.
qvmpeg::CID CConfig::GetAudioStreamId(int program_chain) const {
  auto pgc = ProgramChain(program_chain);
  if (!HasDecodableAudio() || !pgc || !pgc->IsAudioStreamAvailable(audio_))
    return qvmpeg::CID(0, 0, 0);
  const int n = pgc->GetAudioStreamNumber(audio_);
  switch (GetAudioCoding()) {
    case kAc3:
      return qvmpeg::CID(0, 0xBD, uint16_t(0x80 + n));
    case kLpcm:
      return qvmpeg::CID(0, 0xBD, uint16_t(0xA0 + n));
    case kMpeg1:
    case kMpeg2:
      return qvmpeg::CID(0, uint16_t(0xC0 + n), 0);
    default:
      return qvmpeg::CID(0, 0, 0);
  }
}

// These three tests select the decoding path. Each accepts eight stream numbers, their ranges do
// not overlap, and the all-zero id fails all of them.
bool CConfig::IsMpegAudio(const qvmpeg::CID& c) {
  return c.GetPID() == 0 && c.GetStreamId() >= 0xC0 && c.GetStreamId() <= 0xC7 &&
         c.GetSubStreamId() == 0;
}

bool CConfig::IsAc3Audio(const qvmpeg::CID& c) {
  return c.GetPID() == 0 && c.GetStreamId() == 0xBD && c.GetSubStreamId() >= 0x80 &&
         c.GetSubStreamId() <= 0x87;
}

bool CConfig::IsLpcmAudio(const qvmpeg::CID& c) {
  return c.GetPID() == 0 && c.GetStreamId() == 0xBD && c.GetSubStreamId() >= 0xA0 &&
         c.GetSubStreamId() <= 0xA7;
}

// The head of a graph for one cell. A reader joins the graph only after it has opened, and null
// tells the caller that the selection names no program chain. A VOB file that cannot be opened
// raises, unless the operator chose to ignore missing files.
qvvob::VOBFileReaderPtr CConfig::CreateReader(qvstream::GraphManager& graph,
                                              const qvvob::CellSelection& cell) const {
  qvvob::VOBFileReaderPtr reader = qvvob::VOBFileReader::CreateInstance(vmg_);
  if (!reader->Open(cell, IgnoreMissingFiles())) return nullptr;
  return Reg(graph, reader);
}

// Reads which streams a cell really carries, as opposed to those its tables announce. Any failure
// gives an empty list, which the caller treats as "stream not present".
std::vector<qvmpeg::CID> CConfig::ListCellStreams(const qvvob::CellSelection& cell) const {
  try {
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    qvvob::VOBFileReaderPtr reader = CreateReader(*graph, cell);
    if (!reader) return {};
    auto parser = Reg(*graph, qvmpeg::MpegProgramParser::CreateInstance());
    parser->Connect(reader);
    auto analyzer = Reg(*graph, qvmpeg::MpegProgramAnalyzer::CreateInstance());
    analyzer->Connect(parser);
    graph->Activate();
    std::vector<qvmpeg::CID> streams = analyzer->GetStreams();
    graph->Inactivate();
    return streams;
  } catch (...) {
    return {};
  }
}

// Builds the front of a cell's graph up to the checker: reader, program parser, packs to packets,
// checker. `BuildSplitter` can then be connected to the result.
PacketCIDCheckerPtr CConfig::BuildPacketChecker(qvstream::GraphManager& graph,
                                                const qvvob::VOBFileReaderPtr& reader) const {
  auto parser = Reg(graph, qvmpeg::MpegProgramParser::CreateInstance());
  parser->Connect(reader);
  auto packets = Reg(graph, qvmpeg::MpegPackToPacket::CreateInstance());
  packets->Connect(parser);
  PacketCIDCheckerPtr checker = PacketCIDChecker::CreateInstance();
  checker->Connect(packets);
  return Reg(graph, checker);
}

qvmpeg::MpegPacketSplitterPtr CConfig::BuildSplitter(
    qvstream::GraphManager& graph, const qvmpeg::MpegPacketSourcePtr& packets) const {
  auto splitter = Reg(graph, qvmpeg::MpegPacketSplitter::CreateInstance());
  splitter->Connect(packets);
  return splitter;
}

// The same front without the checker, used by the short probes for field order, sound format and
// decoder tests.
qvmpeg::MpegPacketSplitterPtr CConfig::BuildUncheckedSplitter(
    qvstream::GraphManager& graph, const qvvob::VOBFileReaderPtr& reader) const {
  auto parser = Reg(graph, qvmpeg::MpegProgramParser::CreateInstance());
  parser->Connect(reader);
  auto packets = Reg(graph, qvmpeg::MpegPackToPacket::CreateInstance());
  packets->Connect(parser);
  return BuildSplitter(graph, packets);
}

// One stream out of the splitter, passed through an element that reads time stamps. The packets
// still carry their headers here; the payload is taken out further down.
PacketPTSGetterPtr CConfig::BuildStreamBranch(qvstream::GraphManager& graph,
                                              const qvmpeg::MpegPacketSplitterPtr& splitter,
                                              const qvmpeg::CID& cid) const {
  auto branch = Reg(graph, qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid));
  branch->Connect(splitter);
  PacketPTSGetterPtr getter = PacketPTSGetter::CreateInstance();
  getter->Connect(branch);
  return Reg(graph, getter);
}

// The tee lets several readers share one parsed picture stream, so the decoder, the captions and
// the I/P distance do not each need a parser of their own.
VideoTeePtr CConfig::BuildVideoParser(qvstream::GraphManager& graph,
                                      const qvmpeg::MpegPacketSourcePtr& packets) const {
  auto payload = Reg(graph, qvmpeg::MpegPacketToPayload::CreateInstance());
  payload->Connect(packets);
  auto parser = Reg(graph, qvmpeg::MpegVideoParser::CreateInstance());
  parser->Connect(payload);
  auto tee = Reg(graph, VideoTee::CreateInstance());
  tee->Connect(parser);
  return tee;
}

FirstIPDistancePtr CConfig::BuildFirstIPDistance(qvstream::GraphManager& graph,
                                                 const VideoTeePtr& tee) const {
  using VideoTeeBranch = qvutil::TeeBranch<qvmpeg::MpegVideoSource, qvmpeg::MpegElmInfo>;
  auto branch = Reg(graph, VideoTeeBranch::CreateInstance());
  branch->Connect(tee);
  FirstIPDistancePtr first = FirstIPDistance::CreateInstance();
  first->Connect(branch);
  return Reg(graph, first);
}

// Builds one of two chains: film pictures through the inverse telecine, or plain decoding followed
// by the field adjuster. The film chain leaves `place` and `decoder_out` untouched, so a caller
// has to initialise both and accept that they stay null.
qvvideo::VideoSourcePtr CConfig::BuildVideoDecoder(qvstream::GraphManager& graph,
                                                   const qvmpeg::MpegVideoSourcePtr& source,
                                                   VideoFieldAdjusterPtr* place,
                                                   qvmpeg::MpegVideoDecoderPtr* decoder_out) const {
  if (UseForce24p()) {
    // The film pictures themselves: the fields the pulldown repeats are dropped again.
    auto pulldown = Reg(graph, qvmpeg::PulldownMpegVideoDecoder::CreateInstance(mpeg_path_));
    pulldown->Connect(source);
    auto film = qvmpeg::InverseTelecineFilter::CreateInstance();
    film->Connect(pulldown);
    // 24000/1001 pictures a second agrees with the 1126125 ticks of `GetOutputFrameDuration`; the
    // two must be changed together.
    film->SetCodedFrameRate(qvvideo::Rational(24000, 1001));
    return Reg(graph, film);
  }
  auto decoder = Reg(graph, qvmpeg::MpegVideoDecoder::CreateInstance(mpeg_path_));
  decoder->Connect(source);
  if (decoder_out) *decoder_out = decoder;
  // The order the operator chose, which starts as the detected one: the frames must be in
  // the order the output format reports.
  // The last frame as it is: woven with itself it would show one of its fields twice.
  VideoFieldAdjusterPtr adjuster =
      VideoFieldAdjuster::CreateInstance(VideoFieldAdjuster::LastFrame::kAsIs);
  adjuster->Connect(decoder);
  // The adjuster has its own numbering: 1 stays 1, 2 becomes 0 and any other choice becomes 2.
  adjuster->SetFrameMode(frame_mode_ == 1 ? 1 : frame_mode_ == 2 ? 0 : 2);
  Reg(graph, adjuster);
  if (place) *place = adjuster;
  return adjuster;
}

CaptionSourcePtr CConfig::BuildCaptionBranch(qvstream::GraphManager& graph,
                                             const VideoTeePtr& tee) const {
  auto branch = Reg(graph, VideoTeeBranch::CreateInstance());
  branch->Connect(tee);
  auto pairs = Reg(graph, qveia608::VobCCToEIA608Source::CreateInstance());
  pairs->Connect(branch);
  CaptionSourcePtr captions = CaptionSource::CreateInstance();
  // The branch is passed along as well as the reader on it, because the caption source hands it
  // back to the tee when the captions end.
  captions->Connect(branch, pairs);
  return Reg(graph, captions);
}

qvvob::SubPicSourcePtr CConfig::BuildSubPicBranch(qvstream::GraphManager& graph,
                                                  const qvmpeg::MpegPacketSplitterPtr& splitter,
                                                  const qvmpeg::CID& cid,
                                                  const qvvob::CellSelection& cell) const {
  auto branch = Reg(graph, qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid));
  branch->Connect(splitter);
  auto payload = Reg(graph, qvmpeg::MpegPacketToPayload::CreateInstance());
  payload->Connect(branch);
  qvvob::VOBSubPicSourcePtr source = qvvob::VOBSubPicSource::CreateInstance(vmg_);
  source->Connect(payload);
  // The source is told which chain the packets belong to, as the packets alone do not say so. The
  // cell number is not passed on.
  qvvob::ST_TITLE_INFO title{};
  title.domain = cell.kind;
  title.title_set = cell.title_set;
  title.program_chain = cell.program_chain;
  title.program = cell.program;
  title.angle = cell.angle;
  source->SetTitle(title);
  return Reg(graph, source);
}

// Turns the packets of one stream into interleaved PCM, choosing the chain by the stream id. Null
// is returned when AC-3 has no usable decoder, and callers must test for it; a stream of no known
// kind gives silence instead. `duration` matters for that silence alone.
qvpcm::IlvPcmSourcePtr CConfig::BuildAudioSource(qvstream::GraphManager& graph,
                                                 const qvmpeg::MpegPacketSourcePtr& packets,
                                                 const qvmpeg::CID& cid, uint64_t duration) const {
  if (!IsMpegAudio(cid) && !IsAc3Audio(cid) && !IsLpcmAudio(cid)) {
    // A stream this import does not decode, or none: silence of the offered format.
    FakeAudioPtr fake = Reg(graph, FakeAudio::CreateInstance());
    fake->SetDuration(duration);
    fake->SetFormat(GetAudioSampleRate(), GetAudioChannels(), GetAudioBitsPerSample());
    return fake;
  }
  auto payload = Reg(graph, qvmpeg::MpegPacketToPayload::CreateInstance());
  payload->Connect(packets);
  if (IsMpegAudio(cid)) {
    auto parser = Reg(graph, qvmpeg::MpegAudioParser::CreateInstance());
    parser->Connect(payload);
    auto decoder = Reg(graph, qvmpeg::MpegAudioDecoder::CreateInstance(mpeg_path_));
    decoder->Connect(parser);
    auto ilv = Reg(graph, qvpcm::PcmToIlvPcm::CreateInstance());
    ilv->Connect(decoder);
    return ilv;
  }
  if (IsAc3Audio(cid)) {
    // The built-in decoder, or the chosen installed one; none leaves the cell silent.
    qvdolby::Ac3DecoderPtr decoder;
    if (ac3_index_ == kOwnAc3Decoder) {
      decoder = qvdolby::Ac3Decoder::CreateInstance(ac3_path_);
    } else if (ac3_index_ >= 0 && size_t(ac3_index_) < ac3_decoders_.size()) {
      decoder = qvdolby::DShowAc3Decoder::CreateInstance();
      // The installed decoder is picked through a separate interface, and that must happen before
      // the element is connected. Without the interface there is no way to choose, so the result
      // is the same as having no decoder.
      auto* selector = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(decoder.get());
      if (!selector) return nullptr;
      selector->SetAc3Decoder(ac3_decoders_[size_t(ac3_index_)]);
    } else {
      return nullptr;
    }
    auto ac3 = Reg(graph, qvvob::VOBPayloadToAc3::CreateInstance());
    ac3->Connect(payload);
    decoder->Connect(ac3);
    return Reg(graph, decoder);
  }
  if (IsLpcmAudio(cid)) {
    auto pcm = Reg(graph, qvvob::VOBPayloadToPcm::CreateInstance());
    pcm->Connect(payload);
    auto ilv = Reg(graph, qvpcm::PcmToIlvPcm::CreateInstance());
    ilv->Connect(pcm);
    return ilv;
  }
  return nullptr;  // not reached: the kinds are tested above
}

}  // namespace vntsvob

namespace vntsvob {

// --- AC-3 decoders

std::string CConfig::GetAc3DecoderName() const {
  // An index outside the list, as with no decoder chosen, gives an empty name.
  if (ac3_index_ == kOwnAc3Decoder) return "Quorvik AC3 解码器";
  if (ac3_index_ >= 0 && size_t(ac3_index_) < ac3_decoders_.size())
    return ac3_decoders_[size_t(ac3_index_)]->GetFriendlyName();
  return std::string();
}

// A decoder passes when it delivers at least one unit from the cell. The one tested is whatever
// `ac3_index_` names at the time, because `BuildAudioSource` reads it; the caller has to set it
// first. An error counts as a failed test and is not passed on.
bool CConfig::TestAc3Decoder(const CellEntry& cell, const qvmpeg::CID& cid) const {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  try {
    qvvob::VOBFileReaderPtr reader = CreateReader(*graph, cell.selection);
    if (!reader) return false;
    auto splitter = BuildUncheckedSplitter(*graph, reader);
    auto branch = BuildStreamBranch(*graph, splitter, cid);
    qvpcm::IlvPcmSourcePtr audio = BuildAudioSource(*graph, branch, cid);
    if (!audio) return false;
    graph->Activate();
    const bool decoded = static_cast<bool>(audio->NextTypedUnit());
    graph->Inactivate();
    return decoded;
  } catch (...) {
    graph->Inactivate();
    return false;
  }
}

// Uses `audio_` and `ac3_index_` as working variables while searching and testing, and gives both
// their final values at the end. It therefore has to run before the panes show these values.
void CConfig::SetUpAc3Decoders() {
  // The installed decoders; a decoder the settings remember as failed is left out, and the
  // others not yet tried are tried once on the first AC-3 sound of the selected title, the
  // result kept for the next open.
  ac3_decoders_.clear();
  {
    auto dec = qvdolby::DShowAc3Decoder::CreateInstance();
    if (auto* selector = dynamic_cast<qvdolby::DShowAc3DecoderSelector*>(dec.get()))
      selector->GetAc3DecoderList(ac3_decoders_);
  }
  using platform::registry::Root;
  const bool have_key = !settings_key_.empty();
  // Runs parallel to `ac3_decoders_`: entry i says whether decoder i already has a stored result.
  // Whatever is removed from one list must be removed from the other.
  std::vector<bool> known;
  if (have_key && platform::registry::KeyExists(Root::CurrentUser, settings_key_)) {
    for (auto it = ac3_decoders_.begin(); it != ac3_decoders_.end();) {
      auto v =
          platform::registry::GetDword(Root::CurrentUser, settings_key_, (*it)->GetFriendlyName());
      // Three decoders stored as 1, 0 and nothing leave the first and third in the list, with
      // `known` holding true and false.
      if (v && *v == 0) {
        it = ac3_decoders_.erase(it);
        continue;
      }
      known.push_back(v.has_value());
      ++it;
    }
  } else {
    known.assign(ac3_decoders_.size(), false);
  }
  const int32_t audio = audio_;
  // With no untested decoder left, including an empty list, no VOB file is opened at all.
  if (std::find(known.begin(), known.end(), false) != known.end()) {
    // The first cell of the selection that carries an AC-3 stream.
    const CellEntry* with = nullptr;
    qvmpeg::CID cid;
    // Has to live until the tests are done, since `with` points into it.
    const std::vector<CellEntry> cells = GetCellList();
    auto vts = TitleSet();
    const int streams = vts ? vts->GetAudioCount() : 0;
    for (const CellEntry& cell : cells) {
      for (int k = 0; k < streams && !with; ++k) {
        // `GetAudioStreamId` answers for the selected stream, so each candidate is selected in
        // turn; the operator's value is put back below.
        audio_ = k;
        const qvmpeg::CID id = GetAudioStreamId(cell.selection.program_chain);
        if (!IsAc3Audio(id)) continue;
        // The tables may announce a stream that the cell does not contain. Testing on such a cell
        // would fail any decoder and store that result, so the cell itself is asked.
        const std::vector<qvmpeg::CID> present = ListCellStreams(cell.selection);
        if (std::find(present.begin(), present.end(), id) == present.end()) break;
        with = &cell;
        cid = id;
      }
      if (with) break;
    }
    // Without AC-3 sound in the selection nothing can be tested: the decoders stay in the list,
    // and no result is stored, so a later title can still test them.
    if (with) {
      if (have_key) platform::registry::CreateKey(Root::CurrentUser, settings_key_);
      for (size_t i = 0; i < ac3_decoders_.size();) {
        if (known[i]) {
          ++i;
          continue;
        }
        // Makes `TestAc3Decoder` build its graph with this decoder.
        ac3_index_ = int32_t(i);
        const std::string name = ac3_decoders_[i]->GetFriendlyName();
        const bool works = TestAc3Decoder(*with, cid);
        if (have_key)
          platform::registry::SetDword(Root::CurrentUser, settings_key_, name, works ? 1 : 0);
        if (works) {
          ++i;
        } else {
          // The next decoder moves into position i, so the index is not advanced.
          ac3_decoders_.erase(ac3_decoders_.begin() + long(i));
          known.erase(known.begin() + long(i));
        }
      }
    }
  }
  audio_ = audio;
  // The tests leave `ac3_index_` at the last decoder tried, so it is set anew: the built-in
  // decoder if there is one, else the first remaining installed one, else none.
  ac3_index_ = own_ac3_ ? kOwnAc3Decoder : !ac3_decoders_.empty() ? 0 : kNoAc3Decoder;
}

}  // namespace vntsvob
