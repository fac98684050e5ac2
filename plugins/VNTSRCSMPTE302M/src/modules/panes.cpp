// The import's property panes.
#include "vntsrc302/panes.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/strings.h"
#include "qvaac/aac.h"
#include "qvaes3/smpte302m.h"
#include "qvmpeg/mpeg_audio.h"
#include "tpi/plugin.h"
#include "tpi/timecode.h"
#include "vntsrc302/config.h"
#include "vntsrc302/strings.h"

namespace vntsrc302 {

namespace {

using tpiimport::kUpdateCancel;
using tpiimport::kUpdateValueChanged;

// Text that is too long is cut to fit and still ends in a null. A size of 0 writes nothing.
void Put(char* buffer, uint32_t size, const std::string& text) {
  if (size) std::snprintf(buffer, size, "%s", text.c_str());
}

// The loaded text is itself the format string, so it must hold one conversion that takes a long
// long.
std::string Fmt(uint32_t id, long long value) {
  return platform::Format(LoadText(id).c_str(), value);
}

// A widget's value with the ids of its label and help texts.
struct ItemTexts {
  // The address of the storage a widget is bound to. It serves as an identity and is compared, not
  // read.
  const void* value;
  uint32_t label, help;
};

// The texts of `v` from a pane's table, under the pane's category and flags; not known when
// the table does not name it.
void FindItem(std::initializer_list<ItemTexts> items, const void* v, uint32_t category,
              uint32_t flags, tpiimport::SUIPane::ItemInfo& info) {
  // Category and flags are filled in even when the value is not found; known tells the two cases
  // apart.
  info.category = category;
  info.flags = flags;
  info.known = false;
  for (const ItemTexts& item : items) {
    if (item.value != v) continue;
    info.label = item.label;
    info.help = item.help;
    info.known = true;
    return;
  }
}

// The stream-number format of the container; empty when it has none.
std::string StreamFormat(int32_t container) {
  if (container == 0 || container == 1) return LoadText(4203);
  if (container == 2) return LoadText(4204);
  return "";
}

// Fills a list with one entry per stream, with texts and values matching by position. A container
// without a stream-number format gets a disabled list.
void StreamChoices(CConfig& config, const std::vector<qvmpeg::CID>& cids,
                   tpiimport::SUIPane::Choices& c, bool subpic) {
  // Sub-pictures use the same format whatever the container is.
  const std::string format = subpic ? LoadText(4203) : StreamFormat(config.GetStreamType());
  if (format.empty()) {
    c.enabled = false;
    return;
  }
  std::vector<int32_t> numbers;
  // A sub-picture number packs the stream id above the sub-stream id: 0xBD and 0x20 give 0xBD20,
  // shown from the value 48416. Other streams use the number that the config stores as its
  // setting.
  for (const qvmpeg::CID& cid : cids)
    numbers.push_back(subpic ? (cid.GetStreamId() << 8 | cid.GetSubStreamId())
                             : config.CIDToSettingValue(cid));
  for (int32_t n : numbers) {
    c.texts.push_back(platform::Format(format.c_str(), n));
    c.values.push_back(n);
  }
  // The lowest number is proposed, not the first one found. Without streams, selected keeps the
  // value it came with.
  if (!numbers.empty()) c.selected = *std::min_element(numbers.begin(), numbers.end());
  c.enabled = true;
}

// Appends the default mark to the entry that has this value and selects it. If no entry has it,
// the earlier selection stands, so callers set a fallback first.
void AddDefaultMark(tpiimport::SUIPane::Choices& c, int32_t value) {
  for (size_t i = 0; i < c.values.size(); ++i)
    if (c.values[i] == value) {
      c.texts[i] += LoadText(4201);
      c.selected = value;
    }
}

// Translates the stream's frame mode into the value of the setting: 0 stays 0, 1 becomes 2 and
// anything else becomes 1. Without video info the result is 2.
int32_t FrameModeOfInfo(const qvmpeg::MpegVideoInfoPtr& info) {
  if (!info) return 2;
  const int m = info->GetFrameMode();
  return m == 0 ? 0 : m == 1 ? 2 : 1;
}

}  // namespace

ImportPane::ImportPane(CConfig* config) : tpiimport::SUIPane(config), config_(config) {}

// --- basic

void SUIBasicPane::CreateWidgets() {
  // Each widget is bound to the address of a config field or of a text buffer in the pane. The
  // same address is the key in GetItemInfo, GetText and GetChoices, so a new widget needs its
  // branch there as well. The 260 must agree with the size of the config's file name buffer.
  Add<tpiimport::CStaticText>(config_->FileNameRef(), 260u, this, "basic_filename");
  Add<tpiimport::CStaticText>(length_, uint32_t(sizeof length_), this, "basic_stream_length");
  Add<tpiimport::CStaticText>(type_, uint32_t(sizeof type_), this, "basic_stream_type");
  Add<tpiimport::CDropdownListBox>(&config_->ProgramNumberRef(), this, "transport_program_number");
  Add<tpiimport::CDropdownListBox>(&config_->TimingModeRef(), this, "basic_timing_mode");
  Add<tpiimport::CSpinLong>(&config_->TimingOffsetRef(), this, "basic_timing_offset");
}

void SUIBasicPane::GetItemInfo(const void* v, ItemInfo& info) {
  FindItem({{config_->FileNameRef(), 5042, 6057},
            {length_, 5049, 6062},
            {type_, 1203, 1403},
            {&config_->ProgramNumberRef(), 1204, 1404},
            {&config_->TimingModeRef(), 1216, 1416},
            {&config_->TimingOffsetRef(), 1217, 1417}},
           v, 5034, 0x1000001, info);
}

// Formats the duration as a time code; -1 stands for an unknown length and gives dashes.
std::string SUIBasicPane::GetStreamLengthText() const {
  const int64_t length = config_->GetDuration();
  if (length == -1) return "--:--:--;--";
  const FrameDuration fd = config_->GetFrameDuration();
  // Drop-frame counting needs both a frame duration that allows it and the display setting.
  const bool drop = fd.IsNtscDrop() && config_->IsDropFrameDisplay();
  char text[64] = {};
  FormatTimeCode(text, length, fd, drop);
  return text;
}

void SUIBasicPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled, uint32_t) {
  enabled = true;
  if (v == config_->FileNameRef()) return;  // the buffer is the file name itself
  if (v == length_) {
    Put(buffer, size, GetStreamLengthText());
  } else if (v == type_) {
    static const std::pair<int, uint32_t> kTypes[] = {{0, 4306}, {1, 4307}, {2, 4308}, {3, 4311},
                                                      {4, 4312}, {5, 4316}, {16, 4202}};
    // A type that is not in the table leaves the text empty and the field disabled.
    Put(buffer, size, "");
    enabled = false;
    for (auto& t : kTypes)
      if (t.first == config_->GetStreamType()) {
        Put(buffer, size, LoadText(t.second));
        enabled = true;
      }
  }
}

// Builds the lists for the program number and the timing mode. With kUpdateValueChanged in the
// code it also has side effects: the preview graph is released, and a new timing mode is reported
// to the host.
void SUIBasicPane::GetChoices(const void* v, Choices& c, uint32_t code) {
  ProgramStreamPtr scan = config_->GetScan();
  if (v == &config_->ProgramNumberRef()) {
    // Only stream type 2 offers a choice of programs. Otherwise the list holds a single locked 0.
    if (config_->GetStreamType() == 2 && scan) {
      std::vector<uint16_t> numbers = scan->GetProgramNumbers();
      for (uint16_t n : numbers) {
        c.texts.push_back(std::to_string(n));
        c.values.push_back(n);
      }
      if (!numbers.empty()) c.selected = *std::min_element(numbers.begin(), numbers.end());
      c.enabled = true;
    } else {
      c.texts = {"0"};
      c.values = {0};
      c.selected = 0;
      c.enabled = false;
    }
    if (code & kUpdateValueChanged)
      if (ConfigOwner* o = config_->GetOwner()) o->ReleasePreviewGraph();
    return;
  }
  if (v == &config_->TimingModeRef()) {
    // Mode 2 is offered only when there is both video and audio.
    const bool free_run = config_->HasVideo() && config_->HasAudio();
    int32_t proposal = scan ? scan->GetTimingMode() : 0;
    // A scan may propose mode 2 for a file with one kind of stream. Mode 1 takes its place, as 2
    // would not be in the list.
    if (proposal == 2 && !free_run) proposal = 1;
    // The proposal also limits what is listed. Proposal 0 gives modes 0 and 1, plus 2 with video
    // and audio; proposal 1 leaves out mode 0; proposal 2 leaves mode 2 alone.
    if (proposal == 0) {
      c.texts.push_back(LoadText(4386));
      c.values.push_back(0);
    }
    if (proposal == 0 || proposal == 1) {
      c.texts.push_back(LoadText(4387));
      c.values.push_back(1);
    }
    if (free_run) {
      c.texts.push_back(LoadText(4388));
      c.values.push_back(2);
    }
    c.selected = proposal;
    c.enabled = true;
    // A server archive overrides the proposal: the mode is fixed at 0 and the user cannot change
    // it.
    if (scan && scan->IsServerArchive()) {
      c.enabled = false;
      c.selected = 0;
    }
    // The graph is released before the host is told to refresh, so the old graph is already gone
    // when the host reacts.
    if (code & kUpdateValueChanged) {
      if (ConfigOwner* o = config_->GetOwner()) o->ReleasePreviewGraph();
      config_->RaiseResult(TPI_CONFIG_CHANGED);
      if (CTPIPlugin* p = CTPIPlugin::Get()) p->Notify(TPI_HOST_REFRESH_CONFIG, 0);
    }
  }
}

// The offset runs from -60000 to 60000 in steps of 1 and defaults to 0. It can be edited only in
// timing mode 2 with video and audio present, and not for a server archive.
void SUIBasicPane::GetSpinRange(const void*, int32_t& lo, int32_t& hi, int32_t& v, int32_t& step,
                                bool& enabled, uint32_t) {
  lo = -60000;
  hi = 60000;
  v = 0;
  step = 1;
  ProgramStreamPtr scan = config_->GetScan();
  enabled = config_->GetTimingMode() == 2 && config_->HasVideo() && config_->HasAudio() &&
            !(scan && scan->IsServerArchive());
}

void SUIBasicPane::Update(const void* item, uint32_t code) {
  UpdateWidgets(item, code);
}

// --- video

void SUIVideoPane::CreateWidgets() {
  Add<tpiimport::CDropdownListBox>(&config_->VideoStreamIdRef(), this, "video_stream_id");
  Add<tpiimport::CStaticText>(type_, uint32_t(sizeof type_), this, "video_stream_type");
  Add<tpiimport::CStaticText>(rate_, uint32_t(sizeof rate_), this, "video_frame_rate");
  Add<tpiimport::CStaticText>(size_, uint32_t(sizeof size_), this, "video_frame_size");
  Add<tpiimport::CCheckBox>(&config_->UseForce24pRef(), this, "video_use_force_24p");
  Add<tpiimport::CDropdownListBox>(&config_->FrameModeRef(), this, "video_frame_mode");
  Add<tpiimport::CDropdownListBox>(&config_->AspectRatioInfoRef(), this,
                                   "video_aspect_ratio_information");
  Add<tpiimport::CStaticText>(bitrate_, uint32_t(sizeof bitrate_), this, "video_bitrate");
  Add<tpiimport::CStaticText>(vbv_, uint32_t(sizeof vbv_), this, "video_vbv_buffer_size");
  Add<tpiimport::CStaticText>(profile_, uint32_t(sizeof profile_), this, "video_profile_level");
  Add<tpiimport::CStaticText>(chroma_, uint32_t(sizeof chroma_), this, "video_chroma_format");
}

void SUIVideoPane::GetItemInfo(const void* v, ItemInfo& info) {
  FindItem({{&config_->VideoStreamIdRef(), 1201, 1401},
            {type_, 1203, 1403},
            {rate_, 5000, 6074},
            {size_, 5043, 6058},
            {&config_->UseForce24pRef(), 1206, 1406},
            {&config_->FrameModeRef(), 5050, 6063},
            {&config_->AspectRatioInfoRef(), 1205, 1405},
            {bitrate_, 5059, 1601},
            {vbv_, 1207, 1407},
            {profile_, 1208, 1408},
            {chroma_, 1209, 1409}},
           v, 5046, 0, info);
}

// The frame duration is in 27 MHz ticks, so 900900/1 gives 27000000 / 900900, shown as 29.970. A
// zero numerator means that no rate is known and avoids the division.
std::string SUIVideoPane::GetFrameRateText() const {
  const FrameDuration fd = config_->GetFrameDuration();
  if (!fd.Num()) return LoadText(4202);
  return platform::Format("%.3f", 27000000.0 * double(fd.Den()) / double(fd.Num()));
}

// Fills the read-only fields from the video info of the selected stream. Without info, version is
// 0 and the type, bit rate, buffer, profile and chroma fields show text 4202.
void SUIVideoPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled, uint32_t) {
  enabled = true;
  qvmpeg::MpegVideoInfoPtr info = config_->GetVideoInfo();
  const int version = info ? info->GetStreamType() : 0;
  const std::string na = LoadText(4202);
  if (v == type_) {
    Put(buffer, size, version == 1 ? LoadText(4311) : version == 2 ? LoadText(4312) : na);
  } else if (v == rate_) {
    Put(buffer, size, GetFrameRateText());
  } else if (v == size_) {
    int32_t w, h;
    config_->GetFrameSize(&w, &h);
    Put(buffer, size, platform::Format("%d x %d", w, h));
  } else if (v == bitrate_) {
    if (!info || (version != 1 && version != 2)) {
      Put(buffer, size, na);
    } else {
      const bool vbr = info->IsVariableBitRate();
      // The text depends on both the version and whether the bit rate varies: version 1 uses 4368
      // or 4369, version 2 uses 4366 or 4367.
      const uint32_t id = version == 1 ? (vbr ? 4368 : 4369) : (vbr ? 4366 : 4367);
      // The rate is shown in thousands, so 15000000 becomes 15000.
      Put(buffer, size, Fmt(id, info->GetBitRate() / 1000));
    }
  } else if (v == vbv_) {
    Put(buffer, size, info ? std::to_string(info->GetVbvBufferSize() / 1024) : na);
  } else if (v == profile_) {
    const int code = info ? info->GetProfileAndLevel() : -1;
    // Codes 0 to 12 map straight onto the texts 4351 to 4363, which must therefore stay
    // consecutive and in code order.
    if (code >= 0 && code <= 12)
      Put(buffer, size, LoadText(4351 + uint32_t(code)));
    else
      Put(buffer, size, na);
    // Code 13 shows the same text as an unknown profile, but also disables the field.
    if (code == 13) enabled = false;
  } else if (v == chroma_) {
    const int cf = info ? info->GetChromaFormat() : -1;
    Put(buffer, size, cf == 0 ? "4:2:0" : cf == 1 ? "4:2:2" : cf == 2 ? "4:4:4" : na);
  }
}

// Proposes forced 24p, and lets the user change it, only when the scan found pulldown in the
// selected stream and the frame rate is 30000/1001, 50 or 60000/1001.
void SUIVideoPane::GetCheck(const void* v, int32_t& state, bool& enabled, uint32_t code) {
  if (v != &config_->UseForce24pRef()) return;
  ProgramStreamPtr scan = config_->GetScan();
  qvmpeg::MpegVideoInfoPtr info = config_->GetVideoInfo();
  // Without info the rate is 0, which matches none of the rates below.
  const qvvideo::Rational r = info ? info->GetFrameRate() : qvvideo::Rational(0, 1);
  const bool film =
      scan && info &&
      scan->IsPulldown(uint16_t(config_->GetProgramNumber()), config_->GetVideoCID()) &&
      (r == qvvideo::Rational(30000, 1001) || r == qvvideo::Rational(50, 1) ||
       r == qvvideo::Rational(60000, 1001));
  state = film ? 1 : 0;
  enabled = film;
  if (code & kUpdateValueChanged) {
    if (ConfigOwner* o = config_->GetOwner()) o->ReleasePreviewGraph();
    // Once 24p is no longer forced, the frame mode returns to the one the stream itself reports.
    // GetChoices allows only mode 0 while 24p is forced.
    if (!config_->IsForce24p()) config_->FrameModeRef() = FrameModeOfInfo(info);
  }
}

// Builds the lists for the stream, the frame mode and the aspect ratio. The frame mode list
// depends on the 24p setting, and the aspect ratio list on the MPEG version of the stream.
void SUIVideoPane::GetChoices(const void* v, Choices& c, uint32_t code) {
  ProgramStreamPtr scan = config_->GetScan();
  const uint16_t program = uint16_t(config_->GetProgramNumber());
  qvmpeg::MpegVideoInfoPtr info = config_->GetVideoInfo();
  if (v == &config_->VideoStreamIdRef()) {
    std::vector<qvmpeg::CID> cids;
    if (scan)
      for (int i = 0; i < scan->GetVideoStreamCount(program); ++i)
        cids.push_back(scan->GetVideoStreamCID(program, i));
    StreamChoices(*config_, cids, c, false);
    if (code & kUpdateValueChanged)
      if (ConfigOwner* o = config_->GetOwner()) o->ReleasePreviewGraph();
  } else if (v == &config_->FrameModeRef()) {
    // Forced 24p leaves mode 0 as the single, locked entry.
    if (config_->IsForce24p()) {
      c.texts = {LoadText(7000)};
      c.values = {0};
      c.selected = 0;
      c.enabled = false;
      return;
    }
    c.texts = {LoadText(7001), LoadText(7002), LoadText(7000)};
    c.values = {2, 1, 0};
    c.selected = 2;
    c.enabled = true;
    // FrameModeOfInfo returns 0, 1 or 2, and each of them is listed, so the mark always finds its
    // entry and decides the selection.
    AddDefaultMark(c, FrameModeOfInfo(info));
  } else if (v == &config_->AspectRatioInfoRef()) {
    const int version = info ? info->GetStreamType() : 0;
    if (version == 1) {
      c.texts.push_back(LoadText(4331));
      c.values.push_back(1);
      // Version 1 has the codes 1 to 14 with the consecutive texts 4331 to 4344, code 14 being
      // 4330 + 14. Version 2 has four codes, and just the first shares its text with version 1.
      for (int i = 2; i <= 14; ++i) {
        c.texts.push_back(LoadText(4330 + uint32_t(i)));
        c.values.push_back(i);
      }
    } else if (version == 2) {
      c.texts = {LoadText(4331), LoadText(4345), LoadText(4346), LoadText(4347)};
      c.values = {1, 2, 3, 4};
    } else {
      c.texts = {LoadText(4202)};
      c.values = {0};
      c.selected = 0;
      // Leaving here matters: past this point the version is 1 or 2, so info is known not to be
      // null.
      return;
    }
    // The first entry is the fallback for a stream whose aspect code is not in the list.
    c.selected = c.values.front();
    AddDefaultMark(c, info->GetAspectRatioCode());
  }
}

// The enabled state is set first, and the widgets are updated only if the pane is on. The audio
// panes follow the same order with their own conditions.
void SUIVideoPane::Update(const void* item, uint32_t code) {
  SetEnabled(config_->HasVideo());
  if (IsEnabled()) UpdateWidgets(item, code);
}

// --- sub-pictures

void SUISubPicPane::CreateWidgets() {
  Add<tpiimport::CDropdownListBox>(&config_->SubPicStreamIdRef(), this, "subpic_stream_id");
}

// Any other value leaves info untouched, unlike the panes that use FindItem.
void SUISubPicPane::GetItemInfo(const void* v, ItemInfo& info) {
  if (v != &config_->SubPicStreamIdRef()) return;
  info.category = 1602;
  info.label = 1215;
  info.help = 1415;
  info.known = true;
  info.flags = 0;
}

// Lists the sub-picture streams of the selected program. A missing scan counts as no streams and
// leaves the list empty.
void SUISubPicPane::GetChoices(const void*, Choices& c, uint32_t) {
  try {
    ProgramStreamPtr scan = config_->GetScan();
    const uint16_t program = uint16_t(config_->GetProgramNumber());
    std::vector<qvmpeg::CID> cids;
    if (scan)
      for (int i = 0; i < scan->GetSubPicStreamCount(program); ++i)
        cids.push_back(scan->GetSubPicStreamCID(program, i));
    StreamChoices(*config_, cids, c, true);
  } catch (...) {
    // A list that cannot be built stays empty; the pane then switches off.
  }
}

// Builds the list into a local object just to learn whether there is anything to choose. The pane
// is off when there is not.
void SUISubPicPane::Update(const void* item, uint32_t code) {
  Choices c;
  GetChoices(&config_->SubPicStreamIdRef(), c, code);
  SetEnabled(!c.values.empty());
  if (IsEnabled()) UpdateWidgets(item, code);
}

// --- audio

void SUIAudioPane::CreateWidgets() {
  Add<tpiimport::CCheckBox>(&config_->CombineAudioRef(), this, "audio_combine_streams");
  Add<tpiimport::CDropdownListBox>(&config_->AudioStreamIdRef(), this, "audio_stream_id");
  Add<tpiimport::CStaticText>(type_, uint32_t(sizeof type_), this, "audio_stream_type");
  Add<tpiimport::CStaticText>(bitrate_, uint32_t(sizeof bitrate_), this, "audio_bitrate");
  Add<tpiimport::CStaticText>(rate_, uint32_t(sizeof rate_), this, "audio_sample_rate");
  Add<tpiimport::CStaticText>(bits_, uint32_t(sizeof bits_), this, "audio_sample_size");
  Add<tpiimport::CStaticText>(channels_, uint32_t(sizeof channels_), this, "audio_channels");
}

void SUIAudioPane::GetItemInfo(const void* v, ItemInfo& info) {
  FindItem({{&config_->CombineAudioRef(), 1214, 1414},
            {&config_->AudioStreamIdRef(), 1202, 1402},
            {type_, 1203, 1403},
            {bitrate_, 5058, 6077},
            {rate_, 5001, 6075},
            {bits_, 5017, 6011},
            {channels_, 5006, 6076}},
           v, 5047, 1, info);
}

// Gives the default for combining the audio streams. The box can be used whenever the program has
// combinable audio. The host setting affects only whether it starts ticked, and without a global
// config combining counts as allowed.
void SUIAudioPane::GetCheck(const void* v, int32_t& state, bool& enabled, uint32_t code) {
  if (v != &config_->CombineAudioRef()) return;
  ProgramStreamPtr scan = config_->GetScan();
  const bool possible = scan && scan->HasCombinedAudio(uint16_t(config_->GetProgramNumber()));
  const GlobalConfig* global =
      config_->GetOwner() ? config_->GetOwner()->GetGlobalConfig() : nullptr;
  const bool allowed = !global || global->IsCombineAllowed();
  enabled = possible;
  // The low four bits of the code hold the kind of update; a cancel unticks the box even when
  // combining is possible.
  state = allowed && possible && (code & 0xF) != kUpdateCancel ? 1 : 0;
}

// Lists the audio streams of the selected program, or one entry when they are combined.
void SUIAudioPane::GetChoices(const void* v, Choices& c, uint32_t code) {
  if (v != &config_->AudioStreamIdRef()) return;
  ProgramStreamPtr scan = config_->GetScan();
  const uint16_t program = uint16_t(config_->GetProgramNumber());
  // Combined streams act as one, so the list shrinks to a single entry numbered 0. If the program
  // has nothing to combine, the setting is ignored and the streams are listed one by one.
  if (config_->IsCombineAudio() && scan && scan->HasCombinedAudio(program)) {
    const std::string format = StreamFormat(config_->GetStreamType());
    c.texts = {platform::Format(format.c_str(), 0)};
    c.values = {0};
    c.selected = 0;
    c.enabled = true;
  } else {
    std::vector<qvmpeg::CID> cids;
    if (scan)
      for (int i = 0; i < scan->GetAudioStreamCount(program); ++i)
        cids.push_back(scan->GetAudioStreamCID(program, i));
    StreamChoices(*config_, cids, c, false);
  }
  // A changed stream or program releases the preview graph, whichever of the two lists was built.
  if (code & kUpdateValueChanged)
    if (ConfigOwner* o = config_->GetOwner()) o->ReleasePreviewGraph();
}

void SUIAudioPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled, uint32_t) {
  enabled = true;
  ProgramStreamPtr scan = config_->GetScan();
  const uint16_t program = uint16_t(config_->GetProgramNumber());
  std::vector<qvmpeg::CID> cids;
  config_->GetAudioCIDs(cids);
  // When the config names several streams, the first one stands for the group in the type text. If
  // it names none, the single selected stream is used.
  const qvmpeg::CID cid = cids.empty() ? config_->GetAudioCID() : cids.front();
  qvmpeg::MpegElmInfoPtr info = scan ? scan->GetAudioInfo(program, cid) : nullptr;
  const int type = info ? info->GetStreamType() : -1;
  if (v == type_) {
    uint32_t id = 4202;
    switch (type) {
      case 3:
        id = 4316;
        break;
      case 4:
        id = 4317;
        break;
      case 6:
        // The text for type 6 depends on the container: stream type 2 shows the same text as
        // 0x804, others show 4319.
        id = config_->GetStreamType() == 2 ? 4318 : 4319;
        break;
      case 15:
        id = 4323;
        break;
      case 0x81:
        id = 4320;
        break;
      case 0x83:
        id = 4322;
        break;
      case 0x801:
        id = 4321;
        break;
      case 0x804:
        id = 4318;
        break;
      default:
        break;
    }
    Put(buffer, size, LoadText(id));
  } else if (v == bitrate_) {
    int64_t rate = 0;
    if (scan) {
      // The bit rate of combined audio is the sum over its streams; a stream without info adds
      // nothing. Two streams of 1920000 show as 3840.
      if (config_->IsCombineAudio() && cids.size() > 1) {
        for (const qvmpeg::CID& c : cids)
          if (auto i = scan->GetAudioInfo(program, c)) rate += i->GetBitRate();
      } else if (info) {
        rate = info->GetBitRate();
      }
    }
    Put(buffer, size, std::to_string(rate / 1000));
  } else if (v == rate_) {
    // The rate is shown in kHz with three decimals, so 48000 becomes 48.000.
    Put(buffer, size, platform::Format("%2.3f", config_->GetAudioSampleRate() * 0.001));
  } else if (v == bits_) {
    Put(buffer, size, std::to_string(config_->GetAudioBitsPerSample()));
  } else if (v == channels_) {
    const int32_t ch = config_->GetAudioChannels();
    qvpcm::PcmInfoPtr pcm = config_->GetAudioPcmInfo();
    // Bit 0x8 of the channel mask is the low-frequency channel. Six channels with it show as 5.1,
    // without it as 6. One and two channels have texts of their own and are tested first.
    const bool lfe = pcm && (pcm->GetChannelMask() & 0x8);
    if (ch == 1)
      Put(buffer, size, LoadText(4301));
    else if (ch == 2)
      Put(buffer, size, LoadText(4302));
    else if (lfe)
      Put(buffer, size, platform::Format("%d.%d", ch - 1, 1));
    else
      Put(buffer, size, std::to_string(ch));
    // The channel field is disabled for the types 3 and 4, though its text is still filled in.
    enabled = type != 3 && type != 4;
  }
}

void SUIAudioPane::Update(const void* item, uint32_t code) {
  SetEnabled(config_->HasAudio());
  if (IsEnabled()) UpdateWidgets(item, code);
}

// --- MPEG audio

void SUIMpegAudioPane::CreateWidgets() {
  Add<tpiimport::CStaticText>(flags_, uint32_t(sizeof flags_), this, "audio_flags");
  Add<tpiimport::CStaticText>(mode_, uint32_t(sizeof mode_), this, "audio_mode");
}

void SUIMpegAudioPane::GetItemInfo(const void* v, ItemInfo& info) {
  FindItem({{flags_, 1210, 1410}, {mode_, 1211, 1411}}, v, 5047, 1, info);
}

// Describes the header of the selected stream. The cast gives null for audio of another kind, and
// then the flags text is empty and the mode shows 4202.
void SUIMpegAudioPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled,
                               uint32_t) {
  enabled = true;
  ProgramStreamPtr scan = config_->GetScan();
  auto info = scan ? boost::dynamic_pointer_cast<qvmpeg::MpegAudioInfo>(scan->GetAudioInfo(
                         uint16_t(config_->GetProgramNumber()), config_->GetAudioCID()))
                   : nullptr;
  if (v == flags_) {
    std::string text;
    // The protection bit is inverted in the MPEG audio header: 0 means that a checksum is present.
    if (info && !info->GetProtectionBit()) text += LoadText(4371) + ", ";
    if (info && info->GetCopyright()) text += LoadText(4372) + ", ";
    if (info && info->GetOriginal()) text += LoadText(4373);
    Put(buffer, size, text);
  } else if (v == mode_) {
    const int mode = info ? info->GetMode() : -1;
    // The modes 0 to 3 map onto the texts 4376 to 4379, which must keep that order.
    Put(buffer, size, LoadText(mode >= 0 && mode <= 3 ? 4376 + uint32_t(mode) : 4202));
  }
}

void SUIMpegAudioPane::Update(const void* item, uint32_t code) {
  SetEnabled(config_->IsMpegAudio());
  if (IsEnabled()) UpdateWidgets(item, code);
}

// --- AC-3 audio

void SUIAC3AudioPane::CreateWidgets() {
  // The index and the name are two views of one choice: GetText turns a name into an index and
  // back, working on the same config field that the list is bound to.
  Add<tpiimport::CDropdownListBox>(&config_->Ac3DecoderIndexRef(), this, "ac3dec_index");
  Add<tpiimport::CEditText>(name_, uint32_t(sizeof name_), this, "ac3dec_name");
  Add<tpiimport::CDialogTrigger>(trigger_, uint32_t(sizeof trigger_), this, "ac3dec_property_page");
}

void SUIAC3AudioPane::GetItemInfo(const void* v, ItemInfo& info) {
  FindItem(
      {{&config_->Ac3DecoderIndexRef(), 1212, 1412}, {name_, 1212, 1412}, {trigger_, 1213, 1413}},
      v, 5047, 1, info);
}

// Lists the plug-in's own decoder first, if it is available, then the decoders held by the config.
// The selection is the own decoder, else the first of the others, else kNoAc3Decoder in a locked
// list.
void SUIAC3AudioPane::FillDecoderList(Choices& c) const {
  const GlobalConfig* global =
      config_->GetOwner() ? config_->GetOwner()->GetGlobalConfig() : nullptr;
  // A file without AC-3 audio keeps "no decoder": nothing was listed or tested for it.
  bool ac3 = false;
  // Looks through the programs of the file, not just the selected one, so changing the program
  // does not change the list.
  if (ProgramStreamPtr scan = config_->GetScan())
    for (uint16_t p : scan->GetProgramNumbers()) ac3 = ac3 || scan->HasAudioType(p, kAudioAc3);
  // A missing global config means that the own decoder is not offered, whereas the combine box
  // treats it as permission.
  const bool own = ac3 && global && global->IsOwnAc3DecoderAvailable();
  if (own) {
    c.texts.push_back(LoadText(4381));
    c.values.push_back(kOwnAc3Decoder);
    c.selected = kOwnAc3Decoder;
  }
  const auto& list = config_->GetAc3DecoderList();
  for (size_t i = 0; i < list.size(); ++i) {
    c.texts.push_back(list[i]->GetFriendlyName());
    // The stored value is the position in the config's list, so it holds only as long as that list
    // keeps its order.
    c.values.push_back(int32_t(i));
    if (!own && i == 0) c.selected = 0;
  }
  c.enabled = true;
  if (c.values.empty()) {
    c.texts = {LoadText(4382)};
    c.values = {kNoAc3Decoder};
    c.selected = kNoAc3Decoder;
    c.enabled = false;
  }
}

void SUIAC3AudioPane::GetChoices(const void* v, Choices& c, uint32_t code) {
  if (v != &config_->Ac3DecoderIndexRef()) return;
  FillDecoderList(c);
  if (code & kUpdateValueChanged)
    if (ConfigOwner* o = config_->GetOwner()) o->ReleasePreviewGraph();
}

// The low four bits of the code choose the direction. 1 writes the default name, and 2 reads a
// name from the buffer and stores its index. 8, or 2 with an empty buffer, writes the name of the
// current index. Other codes clear the text.
void SUIAC3AudioPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled,
                              uint32_t code) {
  if (v != name_) return;
  enabled = true;
  const GlobalConfig* global =
      config_->GetOwner() ? config_->GetOwner()->GetGlobalConfig() : nullptr;
  const bool own = global && global->IsOwnAc3DecoderAvailable();
  const auto& list = config_->GetAc3DecoderList();
  const std::string own_name = LoadText(4381);
  // This is a reference, so an assignment below changes the config itself.
  int32_t& index = config_->Ac3DecoderIndexRef();
  const uint32_t c = code & 0xF;
  auto name_of_index = [&]() -> std::string {
    // An index that is neither the own decoder nor a position in the list gives an empty name.
    if (index == kOwnAc3Decoder) return own_name;
    if (index >= 0 && size_t(index) < list.size()) return list[size_t(index)]->GetFriendlyName();
    return "";
  };
  if (c == 1) {
    Put(buffer, size, own ? own_name : list.empty() ? "" : list.front()->GetFriendlyName());
  } else if (c == 2 && buffer[0]) {
    const std::string text = buffer;
    // The own decoder is compared first, so it wins over a listed decoder of the same name.
    if (own && text == own_name) {
      index = kOwnAc3Decoder;
      return;
    }
    // Among listed decoders that share a name, the first one is taken.
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->GetFriendlyName() == text) {
        index = int32_t(i);
        return;
      }
    // For a name that matches nothing, the first decoder is chosen and its name replaces the text,
    // so buffer and index agree. With an empty list the text is cleared and the index is left
    // alone.
    if (list.empty()) {
      Put(buffer, size, "");
    } else {
      index = 0;
      Put(buffer, size, list.front()->GetFriendlyName());
    }
  } else if (c == 8 || c == 2) {
    Put(buffer, size, name_of_index());
  } else {
    Put(buffer, size, "");
  }
}

void SUIAC3AudioPane::GetTrigger(const void* v, char* buffer, uint32_t size, bool& enabled,
                                 bool triggered, uint32_t) {
  if (v != trigger_) return;
  Put(buffer, size, LoadText(1413));
  const int32_t index = config_->GetAc3DecoderIndex();
  const auto& list = config_->GetAc3DecoderList();
  // The button works only for a decoder from the list that has a property page. An index outside
  // the list disables it.
  enabled = index >= 0 && size_t(index) < list.size() && list[size_t(index)]->HasPropertyPage();
  // Testing enabled here is what guarantees a valid index to ShowDecoderProperties.
  if (triggered && enabled) ShowDecoderProperties();
}

// Opens the page of the selected decoder. The index is not checked here, so the caller must have
// made sure that it lies within the list.
void SUIAC3AudioPane::ShowDecoderProperties() {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  // Without a plugin the page gets 0 as its parent window.
  const uintptr_t parent = plugin ? uintptr_t(plugin->Notify(TPI_HOST_PARENT_WINDOW, 0)) : 0;
  const int32_t index = config_->GetAc3DecoderIndex();
  config_->GetAc3DecoderList()[size_t(index)]->ShowPropertyPage(parent);
  // The change is reported after the call returns, whether or not a setting was altered in the
  // page.
  config_->RaiseResult(TPI_CONFIG_CHANGED);
}

// The pane is on when an audio stream is selected, -1 meaning none, and that stream is AC-3.
void SUIAC3AudioPane::Update(const void* item, uint32_t code) {
  SetEnabled(config_->GetAudioStreamId() != -1 && config_->IsAc3Audio());
  if (IsEnabled()) UpdateWidgets(item, code);
}

}  // namespace vntsrc302
