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
#include "tpi/timecode.h"

namespace vntsvob {

namespace {

constexpr const char* kSource = "src\\config";

template <class T>
boost::intrusive_ptr<T> Reg(qvstream::GraphManager& graph, boost::intrusive_ptr<T> e) {
  graph.Register(e);
  return e;
}

// The texts joined by "\n" and their values 1..n (or from `first`).
void FillList(TPIConfigItem* item, const std::vector<std::string>& texts,
              const std::vector<int32_t>& values, int32_t value) {
  if (!item) return;
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  item->SetListItems(joined.c_str(), values.data(), int(values.size()), value);
}

}  // namespace

qvvob::detail::TT_SRPPtr CConfig::TitleEntry() const {
  auto tt = vmg_ ? vmg_->GetTT_SRPT() : nullptr;
  return tt ? tt->GetItem(title_) : nullptr;
}

qvvob::VTSPtr CConfig::TitleSet() const {
  auto e = TitleEntry();
  return e ? vmg_->GetTitleSet(e->GetTitleSetNumber()) : nullptr;
}

qvvob::detail::PGCIPtr CConfig::ProgramChain(int number) const {
  auto vts = TitleSet();
  auto pgcit = vts ? vts->GetPGCIT() : nullptr;
  auto srp = pgcit ? pgcit->GetItem(number - 1) : nullptr;
  return srp ? srp->GetPGCI() : nullptr;
}

int CConfig::GetTitleCount() const {
  auto tt = vmg_ ? vmg_->GetTT_SRPT() : nullptr;
  return tt ? tt->GetCount() : 0;
}

void CConfig::Initialize(TPIConfigList* list, std::string audio_language) {
  list_ = list;
  language_ = std::move(audio_language);
  if (!vmg_ || !vmg_->IsValid() || GetTitleCount() == 0)
    throw qverror::InvalidStreamException("The DVD-Video folder holds no title.", kSource, 60);
  // Each title whose title set is there, with its parts and length; the first of the longest
  // is the default. A title whose files are gone stays listed: choosing it fails with the
  // missing file's name, where leaving it out would have another title converted instead.
  std::vector<std::string> texts;
  std::vector<int32_t> values;
  int32_t longest = -1;
  int64_t longest_length = -1;
  for (int t = 0; t < GetTitleCount(); ++t) {
    title_ = t;
    auto e = TitleEntry();
    const int parts = e ? e->GetPartCount() : 0;
    int64_t length = 0;
    for (const auto& c : CellsOf(0, parts - 1)) length += c.duration;
    auto vts = e ? vmg_->GetTitleSet(e->GetTitleSetNumber()) : nullptr;
    if (!vts || !vts->IsValid()) continue;
    if (length > longest_length) {
      longest = t;
      longest_length = length;
    }
    FrameDuration d{};
    d.Set(GetFrameDuration(), 1);
    char time[32], text[128];
    FormatTimeCode(time, length, d, false);
    std::snprintf(text, sizeof text, "%d (%d 章节, 总长度 %s)", t + 1, parts, time);
    texts.push_back(text);
    values.push_back(t);
  }
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == longest) texts[i] += " (默认) ";
  title_ = longest < 0 ? 0 : longest;
  first_part_ = 0;
  last_part_ = [&] {
    auto e = TitleEntry();
    return e && e->GetPartCount() > 0 ? e->GetPartCount() - 1 : 0;
  }();
  SetUpAc3Decoders();
  if (list_) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    // The basic, video and sound panes, in the order the operator sees them.
    constexpr uint32_t kBasic = 5034, kVideo = 5046, kAudio = 5047;
    list_->AddStaticText(kBasic, 5042, 6057, "basic_filename", file_name_, sizeof file_name_, 0);
    list_->AddStaticText(kBasic, 5049, 6062, "basic_stream_length", length_text_,
                         sizeof length_text_, 0);
    title_item_ = list_->AddListBox(kBasic, 5511, 6511, "dvd_title_number", &title_, joined.c_str(),
                                    values.data(), int(values.size()), title_, 0);
    const int32_t one = 1;
    first_item_ = list_->AddListBox(kBasic, 5512, 6512, "dvd_first_part_of_title_number",
                                    &first_part_, "1", &one, 1, 0, 0);
    last_item_ = list_->AddListBox(kBasic, 5513, 6513, "dvd_last_part_of_title_number", &last_part_,
                                   "1", &one, 1, 0, 0);
    list_->AddCheckBox(kBasic, 5521, 6521, "basic_use_timestamp", &use_timestamp_, 1, 0);
    list_->AddCheckBox(kBasic, 5522, 6522, "basic_ignore_missing_files", &ignore_missing_, 0, 0);
    angle_item_ =
        list_->AddListBox(kVideo, 5514, 6514, "dvd_angle_number", &angle_, "1", &one, 1, 1, 0);
    list_->AddStaticText(kVideo, 5000, 6074, "video_frame_rate", rate_text_, sizeof rate_text_, 0);
    list_->AddStaticText(kVideo, 5043, 5043, "video_frame_size", size_text_, sizeof size_text_, 0);
    const int32_t two = 2;
    mode_item_ =
        list_->AddListBox(kVideo, 5050, 6063, "video_frame_mode", &frame_mode_, "2", &two, 1, 2, 0);
    list_->AddStaticText(kVideo, 5030, 6023, "video_aspect_ratio", aspect_text_,
                         sizeof aspect_text_, 0);
    force_item_ = list_->AddCheckBox(kVideo, 5519, 6519, "video_use_force_24p", &force_24p_, 0, 0);
    audio_item_ =
        list_->AddListBox(kAudio, 5515, 6515, "audio_stream_id", &audio_, "1", &one, 1, 0, 0);
    list_->AddStaticText(kAudio, 5517, 6517, "audio_stream_type", type_text_, sizeof type_text_, 0);
    list_->AddStaticText(kAudio, 5001, 6075, "audio_sample_rate", sample_rate_text_,
                         sizeof sample_rate_text_, 0);
    list_->AddStaticText(kAudio, 5017, 6011, "audio_sample_size", sample_size_text_,
                         sizeof sample_size_text_, 0);
    list_->AddStaticText(kAudio, 5006, 6076, "audio_channels", channels_text_,
                         sizeof channels_text_, 0);
    // The AC-3 decoder: its name (typed names choose too), the list, its settings page.
    ac3_name_item_ =
        list_->AddEditText(kAudio, 5518, 6518, "ac3dec_name", ac3_name_, "", sizeof ac3_name_, 0);
    const int32_t own = kOwnAc3Decoder;
    ac3_item_ = list_->AddListBox(kAudio, 5518, 6518, "ac3dec_index", &ac3_index_, "-", &own, 1,
                                  ac3_index_, 0);
    if (platform::resources::LoadStringA(list_->Module(), 6520, ac3_trigger_,
                                         sizeof ac3_trigger_) == 0)
      std::snprintf(ac3_trigger_, sizeof ac3_trigger_, "%s", "解码器性能");
    ac3_trigger_item_ = list_->AddDialogTrigger(kAudio, 5520, 6520, "ac3dec_property_page",
                                                ac3_trigger_, sizeof ac3_trigger_, ac3_trigger_, 0);
  }
  BuildPartLists();
  BuildForce24pItem();
  BuildFrameModeList();
  BuildAudioList();
  BuildAc3DecoderList();
  RefreshTexts();
}

void CConfig::RefreshTexts() {
  std::snprintf(file_name_, sizeof file_name_, "%s", file_path_.c_str());
  FrameDuration d{};
  d.Set(GetFrameDuration(), 1);
  FormatTimeCode(length_text_, GetSelectionDuration(), d, false);
  // The title's own rate: film delivered as its pictures is still a 29.97 title.
  std::snprintf(rate_text_, sizeof rate_text_, "%.3f", 27000000.0 / double(GetFrameDuration()));
  int32_t w = 0, h = 0;
  GetFrameSize(&w, &h);
  std::snprintf(size_text_, sizeof size_text_, "%d x %d", w, h);
  int32_t num = 0, den = 0;
  GetDisplayAspect(&num, &den);
  std::snprintf(aspect_text_, sizeof aspect_text_, "%s",
                num == 16  ? "16 x 9"
                : num == 4 ? "4 x 3"
                           : "");
  const int coding = GetAudioCoding();
  std::snprintf(type_text_, sizeof type_text_, "%s",
                coding == kAc3                         ? "AC3"
                : coding == kMpeg1 || coding == kMpeg2 ? "MPEG"
                : coding == kLpcm                      ? "PCM"
                                                       : "");
  // The AC-3 decoder's items only for AC-3 sound; the list alone when it offers nothing, the
  // settings page only for an installed decoder that has one.
  const bool ac3 = coding == kAc3;
  const bool listed = ac3_index_ >= 0 && size_t(ac3_index_) < ac3_decoders_.size();
  auto enable = [](TPIConfigItem* item, bool on) {
    if (!item) return;
    if (on)
      item->state &= ~1u;
    else
      item->state |= 1u;
  };
  enable(ac3_name_item_, ac3);
  enable(ac3_item_, ac3 && ac3_index_ != kNoAc3Decoder);
  enable(ac3_trigger_item_, ac3 && listed && ac3_decoders_[size_t(ac3_index_)]->HasPropertyPage());
  const bool audio = HasAudio();
  std::snprintf(sample_rate_text_, sizeof sample_rate_text_, "%s", "");
  std::snprintf(sample_size_text_, sizeof sample_size_text_, "%s", "");
  std::snprintf(channels_text_, sizeof channels_text_, "%s", "");
  if (!audio) return;
  std::snprintf(sample_rate_text_, sizeof sample_rate_text_, "%2.3f", GetAudioSampleRate() * 0.001);
  std::snprintf(sample_size_text_, sizeof sample_size_text_, "%d", GetAudioBitsPerSample());
  const int channels = GetAudioChannels();
  if (channels == 1)
    std::snprintf(channels_text_, sizeof channels_text_, "%s", "单声道");
  else if (channels == 2)
    std::snprintf(channels_text_, sizeof channels_text_, "%s", "立体声");
  else if (const int lfe = GetAudioLfeChannels())
    std::snprintf(channels_text_, sizeof channels_text_, "%d.%d", channels - lfe, lfe);
  else
    std::snprintf(channels_text_, sizeof channels_text_, "%d", channels);
}

CConfig::VideoProbe CConfig::ProbeVideo() const {
  // The field order the first selected cell's sequence gives (top field first when it cannot
  // be read), and whether its first pictures repeat fields as soft 3:2 pulldown does: plain
  // two-field frames beside three-field ones.
  VideoProbe probe;
  try {
    const std::vector<CellEntry> cells = GetCellList();
    if (cells.empty()) return probe;
    const auto key = std::make_tuple(title_, cells.front().selection.program_chain,
                                     cells.front().selection.cell, angle_);
    auto known = video_probes_.find(key);
    if (known != video_probes_.end()) return known->second;
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    qvvob::VOBFileReaderPtr reader = CreateReader(*graph, cells.front().selection);
    if (!reader) return probe;
    auto splitter = BuildUncheckedSplitter(*graph, reader);
    auto branch =
        Reg(*graph, qvmpeg::MpegPacketSplitterBranch::CreateInstance(qvmpeg::CID(0, 0xE0, 0)));
    branch->Connect(splitter);
    auto payload = Reg(*graph, qvmpeg::MpegPacketToPayload::CreateInstance());
    payload->Connect(branch);
    auto parser = Reg(*graph, qvmpeg::MpegVideoParser::CreateInstance());
    parser->Connect(payload);
    try {
      graph->Activate();
      if (qvmpeg::MpegVideoInfoPtr info = parser->GetVideoInfo())
        probe.mode = info->GetFrameMode() == 0 ? 3 : info->GetFrameMode() == 1 ? 1 : 2;
      bool two = false, three = false;
      for (int i = 0; i < 4; ++i) {
        qvmpeg::MpegVideoUnitPtr u = parser->NextTypedUnit();
        if (!u) break;
        two = two || (u->GetPictureStructure() == 3 && u->GetDisplayFieldCount() == 2);
        three = three || u->GetDisplayFieldCount() == 3;
      }
      probe.soft_pulldown = two && three;
    } catch (...) {
    }
    graph->Inactivate();
    video_probes_[key] = probe;
    return probe;
  } catch (...) {
    return probe;
  }
}

int32_t CConfig::GetDetectedFrameMode() const {
  return ProbeVideo().mode;
}

bool CConfig::HasSoftPulldown() const {
  return ProbeVideo().soft_pulldown;
}

bool CConfig::IsNtsc() const {
  auto vts = TitleSet();
  return vts && vts->IsNtsc();
}

int64_t CConfig::GetOutputFrameDuration() const {
  return UseForce24p() ? 1126125 : GetFrameDuration();
}

void CConfig::BuildForce24pItem() {
  // Offered for NTSC titles, checked where the title is film carried with soft pulldown.
  force_24p_ = IsNtsc() && HasSoftPulldown() ? 1 : 0;
  if (force_item_) {
    if (IsNtsc())
      force_item_->state &= ~1u;
    else
      force_item_->state |= 1u;
  }
}

void CConfig::BuildFrameModeList() {
  if (UseForce24p()) {
    // Film pictures are whole frames: no field order to choose.
    const std::vector<std::string> texts = {"无场"};
    const std::vector<int32_t> values = {3};
    frame_mode_ = 3;
    FillList(mode_item_, texts, values, frame_mode_);
    if (mode_item_) mode_item_->state |= 1u;
    return;
  }
  if (mode_item_) mode_item_->state &= ~1u;
  // Bottom or top field first, the detected order marked as the default.
  const int32_t detected = GetDetectedFrameMode();
  const char* names[] = {"下场优先", "上场优先"};
  std::vector<std::string> texts;
  std::vector<int32_t> values;
  for (int32_t v = 1; v <= 2; ++v) {
    texts.push_back(std::string(names[v - 1]) + (v == detected ? " (默认) " : ""));
    values.push_back(v);
  }
  frame_mode_ = detected;
  FillList(mode_item_, texts, values, frame_mode_);
}

void CConfig::FillPartLists(int parts) {
  std::vector<std::string> texts;
  std::vector<int32_t> values;
  for (int p = 0; p < parts && p <= last_part_; ++p) {
    texts.push_back(std::to_string(p + 1));
    values.push_back(p);
  }
  FillList(first_item_, texts, values, first_part_);
  texts.clear();
  values.clear();
  for (int p = first_part_; p < parts; ++p) {
    texts.push_back(std::to_string(p + 1));
    values.push_back(p);
  }
  FillList(last_item_, texts, values, last_part_);
}

void CConfig::BuildPartLists() {
  auto e = TitleEntry();
  const int parts = e ? e->GetPartCount() : 0;
  first_part_ = 0;
  last_part_ = parts > 0 ? parts - 1 : 0;
  FillPartLists(parts);
  std::vector<std::string> texts;
  std::vector<int32_t> values;
  const int angles = e && e->GetAngleCount() > 0 ? e->GetAngleCount() : 1;
  texts.clear();
  values.clear();
  for (int a = 1; a <= angles; ++a) {
    texts.push_back(std::to_string(a));
    values.push_back(a);
  }
  angle_ = 1;
  FillList(angle_item_, texts, values, angle_);
}

static const char* LanguageName(const char* code) {
  static const char* const kTable[][2] = {{"aa", "Afar"},          {"ab", "Abkhazian"},
                                          {"af", "Afrikaans"},     {"am", "Amharic"},
                                          {"ar", "Arabic"},        {"as", "Assamese"},
                                          {"ay", "Aymara"},        {"az", "Azerbaijani"},
                                          {"ba", "Bashkir"},       {"be", "Byelorussian"},
                                          {"bg", "Bulgarian"},     {"bh", "Bihari"},
                                          {"bi", "Bislama"},       {"bn", "Bengali;Bangla"},
                                          {"bo", "Tibetan"},       {"br", "Breton"},
                                          {"ca", "Catalan"},       {"co", "Corsican"},
                                          {"cs", "Czech"},         {"cy", "Welsh"},
                                          {"da", "Danish"},        {"de", "German"},
                                          {"dz", "Bhutani"},       {"el", "Greek"},
                                          {"en", "English"},       {"eo", "Esperanto"},
                                          {"es", "Spanish"},       {"et", "Estonian"},
                                          {"eu", "Basque"},        {"fa", "Persian"},
                                          {"fi", "Finnish"},       {"fj", "Fiji"},
                                          {"fo", "Faroese"},       {"fr", "French"},
                                          {"fy", "Frisian"},       {"ga", "Irish"},
                                          {"gd", "ScotsGaelic"},   {"gl", "Galician"},
                                          {"gn", "Guarani"},       {"gu", "Gujarati"},
                                          {"ha", "Hausa"},         {"he", "Hebrew"},
                                          {"hi", "Hindi"},         {"hr", "Croatian"},
                                          {"hu", "Hungarian"},     {"hy", "Armenian"},
                                          {"ia", "Interlingua"},   {"id", "Indonesian"},
                                          {"ie", "Interlingue"},   {"ik", "Inupiak"},
                                          {"is", "Icelandic"},     {"it", "Italian"},
                                          {"iu", "Inuktitut"},     {"ja", "Japanese"},
                                          {"jw", "Javanese"},      {"ka", "Georgian"},
                                          {"kk", "Kazakh"},        {"kl", "Greenlandic"},
                                          {"km", "Cambodian"},     {"kn", "Kannada"},
                                          {"ko", "Korean"},        {"ks", "Kashmiri"},
                                          {"ku", "Kurdish"},       {"ky", "Kirghiz"},
                                          {"la", "Latin"},         {"ln", "Lingala"},
                                          {"lo", "Laothian"},      {"lt", "Lithuanian"},
                                          {"lv", "Latvian"},       {"mg", "Malagasy"},
                                          {"mi", "Maori"},         {"mk", "Macedonian"},
                                          {"ml", "Malayalam"},     {"mn", "Mongolian"},
                                          {"mo", "Moldavian"},     {"mr", "Marathi"},
                                          {"ms", "Malay"},         {"mt", "Maltese"},
                                          {"my", "Burmese"},       {"na", "Nauru"},
                                          {"ne", "Nepali"},        {"nl", "Dutch"},
                                          {"no", "Norwegian"},     {"oc", "Occitan"},
                                          {"om", "(Afan)Oromo"},   {"or", "Oriya"},
                                          {"pa", "Punjabi"},       {"pl", "Polish"},
                                          {"ps", "Pashto,Pushto"}, {"pt", "Portuguese"},
                                          {"qu", "Quechua"},       {"rm", "Rhaeto-Romance"},
                                          {"rn", "Kirundi"},       {"ro", "Romanian"},
                                          {"ru", "Russian"},       {"rw", "Kinyarwanda"},
                                          {"sa", "Sanskrit"},      {"sd", "Sindhi"},
                                          {"sg", "Sangho"},        {"sh", "Serbo-Croatian"},
                                          {"si", "Sinhalese"},     {"sk", "Slovak"},
                                          {"sl", "Slovenian"},     {"sm", "Samoan"},
                                          {"sn", "Shona"},         {"so", "Somali"},
                                          {"sq", "Albanian"},      {"sr", "Serbian"},
                                          {"ss", "Siswati"},       {"st", "Sesotho"},
                                          {"su", "Sundanese"},     {"sv", "Swedish"},
                                          {"sw", "Swahili"},       {"ta", "Tamil"},
                                          {"te", "Telugu"},        {"tg", "Tajik"},
                                          {"th", "Thai"},          {"ti", "Tigrinya"},
                                          {"tk", "Turkmen"},       {"tl", "Tagalog"},
                                          {"tn", "Setswana"},      {"to", "Tonga"},
                                          {"tr", "Turkish"},       {"ts", "Tsonga"},
                                          {"tt", "Tatar"},         {"tw", "Twi"},
                                          {"ug", "Uighur"},        {"uk", "Ukrainian"},
                                          {"ur", "Urdu"},          {"uz", "Uzbek"},
                                          {"vi", "Vietnamese"},    {"vo", "Volapuk"},
                                          {"wo", "Wolof"},         {"xh", "Xhosa"},
                                          {"yi", "Yiddish"},       {"yo", "Yoruba"},
                                          {"za", "Zhuang"},        {"zh", "Chinese"},
                                          {"zu", "Zulu"}};
  for (const auto& e : kTable)
    if (e[0][0] == code[0] && e[0][1] == code[1]) return e[1];
  return "";
}

void CConfig::BuildAudioList() {
  // The streams the first selected part's program chain carries that this import decodes,
  // each named by its identifier and language; the default is a stream in the host's
  // preferred language (the one with most channels among several), else the stream with
  // most channels, else the first.
  auto vts = TitleSet();
  auto e = TitleEntry();
  auto ptt = vts ? vts->GetPTT_SRPT() : nullptr;
  auto ttu = ptt && e ? ptt->GetItem(e->GetTitleSetTitleNumber() - 1) : nullptr;
  auto part = ttu ? ttu->GetItem(first_part_) : nullptr;
  auto pgc = part ? ProgramChain(part->GetProgramChainNumber()) : nullptr;
  std::vector<std::string> texts;
  std::vector<int32_t> values;
  int32_t best = -1, best_channels = 0;
  std::string best_language;
  const int n = vts && pgc ? vts->GetAudioCount() : 0;
  for (int k = 0; k < n; ++k) {
    const int coding = vts->GetAudioCoding(k);
    if (!pgc->IsAudioStreamAvailable(k)) continue;
    if (coding != kAc3 && coding != kMpeg1 && coding != kMpeg2 && coding != kLpcm) continue;
    audio_ = k;
    const qvmpeg::CID cid = GetAudioStreamId(part->GetProgramChainNumber());
    char code[3] = {};
    const bool has_language = vts->HasAudioLanguage(k) && vts->GetAudioLanguage(k, code);
    const bool preferred = has_language && !language_.empty() && language_.size() >= 2 &&
                           code[0] == language_[0] && code[1] == language_[1];
    char text[128];
    std::snprintf(text, sizeof text, "流ID: 0x%04X (%s)",
                  unsigned(cid.GetStreamId()) * 256 + cid.GetSubStreamId(),
                  has_language ? LanguageName(code) : "无语言");
    const int channels = GetAudioChannels();
    const int lfe = GetAudioLfeChannels();
    std::string item = text;
    item += lfe ? " (" + std::to_string(channels - lfe) + "." + std::to_string(lfe) + ")"
                : " (" + std::to_string(channels) + ")";
    const bool best_is_preferred = !language_.empty() && best_language == language_;
    if ((preferred && (!best_is_preferred || channels > best_channels)) ||
        (!preferred && !best_is_preferred && channels > best_channels)) {
      best = k;
      best_language = preferred ? language_ : std::string(code);
      best_channels = channels;
    }
    if (best < 0) best = k;
    texts.push_back(item);
    values.push_back(k);
  }
  // Nothing to choose when no stream is offered (a title with DTS sound only, say).
  const bool offered = !values.empty();
  audio_offered_ = offered;
  texts.push_back("-");
  values.push_back(-1);
  audio_ = best;
  FillList(audio_item_, texts, values, audio_);
  if (audio_item_) {
    if (offered)
      audio_item_->state &= ~1u;
    else
      audio_item_->state |= 1u;
  }
}

bool CConfig::OnOptionChanged(TPIConfigItem* item) {
  const bool rebuilt = ChangeAc3Option(item) || ChangeOption(item);
  RefreshTexts();
  return rebuilt;
}

bool CConfig::ChangeOption(TPIConfigItem* item) {
  if (item && item == title_item_) {
    if (title_ < 0 || title_ >= GetTitleCount()) title_ = 0;
    BuildPartLists();
    BuildForce24pItem();
    BuildFrameModeList();
    BuildAudioList();
    return true;
  }
  if (item && item == force_item_) {
    if (!IsNtsc()) force_24p_ = 0;
    BuildFrameModeList();
    return true;
  }
  auto e = TitleEntry();
  const int parts = e ? e->GetPartCount() : 0;
  if (first_part_ < 0 || first_part_ >= parts) first_part_ = 0;
  if (last_part_ < first_part_ || last_part_ >= parts) last_part_ = parts > 0 ? parts - 1 : 0;
  if (item && (item == first_item_ || item == last_item_)) {
    // Neither list lets the first part pass the last; the sound streams are the first part's.
    FillPartLists(parts);
    if (item == first_item_) BuildAudioList();
    return true;
  }
  return false;
}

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
    const int last =
        program < pgc->GetProgramCount() ? map->GetEntryCell(program + 1) - 1 : pgc->GetCellCount();
    int block_start = first;
    for (int c = first; c >= 1 && c <= last; ++c) {
      auto pbi = pbit->GetItem(c);
      if (!pbi) continue;
      const int mode = pbi->GetAngleBlockPosition();
      if (mode == 1) block_start = c;
      if (pbi->IsAngleBlock() && c - block_start + 1 != angle_) continue;
      CellEntry cell;
      cell.selection.kind = 3;
      cell.selection.title_set = e->GetTitleSetNumber();
      cell.selection.program_chain = part->GetProgramChainNumber();
      cell.selection.cell = c;
      cell.selection.angle = angle_ - 1;
      cell.duration = qvvob::PlaybackTicks(pbi->GetPlaybackTime());
      cells.push_back(cell);
    }
  }
  return cells;
}

// The cells of the chosen angle, so the length is that of the frames delivered whichever
// angle is chosen (a block's angles are of one length on a well-made disc).
int64_t CConfig::GetSelectionDuration() const {
  int64_t d = 0;
  for (const auto& c : GetCellList()) d += c.duration;
  return d;
}

int64_t CConfig::GetPartDuration(int part) const {
  int64_t d = 0;
  for (const auto& c : CellsOf(part, part)) d += c.duration;
  return d;
}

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
  if (h == 480) rect[1] = -2, rect[3] = 486;
  if (h == 240) rect[1] = -1, rect[3] = 243;
  if (w == 704) rect[0] = 8, rect[2] = 720;
}

void CConfig::GetDisplayAspect(int32_t* num, int32_t* den) const {
  auto vts = TitleSet();
  *num = !vts ? 0 : vts->IsWide() ? 16 : 4;
  *den = !vts ? 0 : vts->IsWide() ? 9 : 3;
}

int CConfig::GetAudioCoding() const {
  auto vts = TitleSet();
  return vts && audio_ >= 0 && audio_ < vts->GetAudioCount() ? vts->GetAudioCoding(audio_) : -1;
}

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

int CConfig::DescribedAudio() const {
  return audio_ >= 0 ? audio_ : 0;
}

int CConfig::GetAudioChannels() const {
  auto vts = TitleSet();
  if (!HasAudio()) return 0;
  const int attributes = vts->GetAudioChannels(DescribedAudio()) + 1;
  if (GetAudioCoding() != kAc3) return attributes;
  // The AC-3 decoder gives the stream's own channels, LFE included: read once from the
  // decoder on the title's first cell; the title set's attributes when that fails.
  return ProbeAc3Channels(attributes).first;
}

int CConfig::GetAudioLfeChannels() const {
  // The low-frequency channel the AC-3 decoder reports in its speaker mask.
  if (!HasAudio() || GetAudioCoding() != kAc3) return 0;
  return (ProbeAc3Channels(TitleSet()->GetAudioChannels(audio_) + 1).second & 8) ? 1 : 0;
}

std::pair<int, int32_t> CConfig::ProbeAc3Channels(int attributes) const {
  const auto key = std::make_pair(title_, audio_);
  auto known = ac3_channels_.find(key);
  if (known != ac3_channels_.end()) return known->second;
  int channels = attributes;
  int32_t mask = 0;
  const std::vector<CellEntry> cells = CellsOf(0, 0);
  if (!cells.empty()) {
    try {
      qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
      if (qvvob::VOBFileReaderPtr reader = CreateReader(*graph, cells.front().selection)) {
        auto splitter = BuildUncheckedSplitter(*graph, reader);
        const qvmpeg::CID cid = GetAudioStreamId(cells.front().selection.program_chain);
        auto branch = BuildStreamBranch(*graph, splitter, cid);
        if (qvpcm::IlvPcmSourcePtr audio = BuildAudioSource(*graph, branch, cid)) {
          try {
            graph->Activate();
            qvpcm::PcmInfoPtr info;
            audio->GetInfo(info);
            if (info && info->GetChannels() > 0) {
              channels = info->GetChannels();
              mask = info->GetChannelMask();
            }
          } catch (...) {
          }
          graph->Inactivate();
        }
      }
    } catch (...) {
    }
  }
  ac3_channels_[key] = {channels, mask};
  return {channels, mask};
}

int CConfig::GetAudioSampleRate() const {
  auto vts = TitleSet();
  return HasAudio() && vts->GetAudioSampleRate(DescribedAudio()) == 1 ? 96000 : 48000;
}

int CConfig::GetAudioBitsPerSample() const {
  auto vts = TitleSet();
  if (GetAudioCoding() != kLpcm) return 16;
  const int q = vts->GetAudioQuantization(audio_);
  return q == 1 ? 20 : q == 2 ? 24 : 16;
}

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

qvvob::VOBFileReaderPtr CConfig::CreateReader(qvstream::GraphManager& graph,
                                              const qvvob::CellSelection& cell) const {
  qvvob::VOBFileReaderPtr reader = qvvob::VOBFileReader::CreateInstance(vmg_);
  if (!reader->Open(cell, IgnoreMissingFiles())) return nullptr;
  return Reg(graph, reader);
}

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

qvmpeg::MpegPacketSplitterPtr CConfig::BuildUncheckedSplitter(
    qvstream::GraphManager& graph, const qvvob::VOBFileReaderPtr& reader) const {
  auto parser = Reg(graph, qvmpeg::MpegProgramParser::CreateInstance());
  parser->Connect(reader);
  auto packets = Reg(graph, qvmpeg::MpegPackToPacket::CreateInstance());
  packets->Connect(parser);
  return BuildSplitter(graph, packets);
}

PacketPTSGetterPtr CConfig::BuildStreamBranch(qvstream::GraphManager& graph,
                                              const qvmpeg::MpegPacketSplitterPtr& splitter,
                                              const qvmpeg::CID& cid) const {
  auto branch = Reg(graph, qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid));
  branch->Connect(splitter);
  PacketPTSGetterPtr getter = PacketPTSGetter::CreateInstance();
  getter->Connect(branch);
  return Reg(graph, getter);
}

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
  qvvob::ST_TITLE_INFO title{};
  title.domain = cell.kind;
  title.title_set = cell.title_set;
  title.program_chain = cell.program_chain;
  title.program = cell.program;
  title.angle = cell.angle;
  source->SetTitle(title);
  return Reg(graph, source);
}

qvpcm::IlvPcmSourcePtr CConfig::BuildAudioSource(qvstream::GraphManager& graph,
                                                 const qvmpeg::MpegPacketSourcePtr& packets,
                                                 const qvmpeg::CID& cid) const {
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
  return nullptr;
}

}  // namespace vntsvob

namespace vntsvob {

// --- AC-3 decoders

std::string CConfig::GetAc3DecoderName() const {
  if (ac3_index_ == kOwnAc3Decoder) return "Quorvik AC3 解码器";
  if (ac3_index_ >= 0 && size_t(ac3_index_) < ac3_decoders_.size())
    return ac3_decoders_[size_t(ac3_index_)]->GetFriendlyName();
  return std::string();
}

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
  std::vector<bool> known;
  if (have_key && platform::registry::KeyExists(Root::CurrentUser, settings_key_)) {
    for (auto it = ac3_decoders_.begin(); it != ac3_decoders_.end();) {
      auto v =
          platform::registry::GetDword(Root::CurrentUser, settings_key_, (*it)->GetFriendlyName());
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
  if (std::find(known.begin(), known.end(), false) != known.end()) {
    // The first cell of the selection that carries an AC-3 stream.
    const CellEntry* with = nullptr;
    qvmpeg::CID cid;
    const std::vector<CellEntry> cells = GetCellList();
    auto vts = TitleSet();
    const int streams = vts ? vts->GetAudioCount() : 0;
    for (const CellEntry& cell : cells) {
      for (int k = 0; k < streams && !with; ++k) {
        audio_ = k;
        const qvmpeg::CID id = GetAudioStreamId(cell.selection.program_chain);
        if (!IsAc3Audio(id)) continue;
        const std::vector<qvmpeg::CID> present = ListCellStreams(cell.selection);
        if (std::find(present.begin(), present.end(), id) == present.end()) break;
        with = &cell;
        cid = id;
      }
      if (with) break;
    }
    if (with) {
      if (have_key) platform::registry::CreateKey(Root::CurrentUser, settings_key_);
      for (size_t i = 0; i < ac3_decoders_.size();) {
        if (known[i]) {
          ++i;
          continue;
        }
        ac3_index_ = int32_t(i);
        const std::string name = ac3_decoders_[i]->GetFriendlyName();
        const bool works = TestAc3Decoder(*with, cid);
        if (have_key)
          platform::registry::SetDword(Root::CurrentUser, settings_key_, name, works ? 1 : 0);
        if (works) {
          ++i;
        } else {
          ac3_decoders_.erase(ac3_decoders_.begin() + long(i));
          known.erase(known.begin() + long(i));
        }
      }
    }
  }
  audio_ = audio;
  ac3_index_ = own_ac3_ ? kOwnAc3Decoder : !ac3_decoders_.empty() ? 0 : kNoAc3Decoder;
}

void CConfig::BuildAc3DecoderList() {
  std::vector<std::string> texts;
  std::vector<int32_t> values;
  if (own_ac3_) {
    texts.push_back("Quorvik AC3 解码器");
    values.push_back(kOwnAc3Decoder);
  }
  for (size_t i = 0; i < ac3_decoders_.size(); ++i) {
    texts.push_back(ac3_decoders_[i]->GetFriendlyName());
    values.push_back(int32_t(i));
  }
  const bool none = values.empty();
  if (none) {
    texts.push_back("无可用");
    values.push_back(kNoAc3Decoder);
  }
  FillList(ac3_item_, texts, values, ac3_index_);
  std::snprintf(ac3_name_, sizeof ac3_name_, "%s", GetAc3DecoderName().c_str());
}

bool CConfig::ChangeAc3Option(TPIConfigItem* item) {
  if (!item) return false;
  if (item == ac3_item_) {
    const bool listed = ac3_index_ >= 0 && size_t(ac3_index_) < ac3_decoders_.size();
    if (!(ac3_index_ == kOwnAc3Decoder && own_ac3_) && !listed &&
        !(ac3_index_ == kNoAc3Decoder && ac3_decoders_.empty() && !own_ac3_))
      ac3_index_ = own_ac3_ ? kOwnAc3Decoder : !ac3_decoders_.empty() ? 0 : kNoAc3Decoder;
    // The next channel question asks the decoder now chosen.
    ResetAc3AudioInfo();
    std::snprintf(ac3_name_, sizeof ac3_name_, "%s", GetAc3DecoderName().c_str());
    return true;
  }
  if (item == ac3_name_item_) {
    // A typed name chooses the decoder of that name; an unknown one the first offered.
    const std::string typed(ac3_name_, strnlen(ac3_name_, sizeof ac3_name_));
    int32_t index = -1;
    if (own_ac3_ && typed == "Quorvik AC3 解码器") index = kOwnAc3Decoder;
    for (size_t i = 0; index < 0 && i < ac3_decoders_.size(); ++i)
      if (ac3_decoders_[i]->GetFriendlyName() == typed) index = int32_t(i);
    if (index < 0) index = own_ac3_ ? kOwnAc3Decoder : !ac3_decoders_.empty() ? 0 : kNoAc3Decoder;
    if (index != ac3_index_) ResetAc3AudioInfo();
    ac3_index_ = index;
    std::snprintf(ac3_name_, sizeof ac3_name_, "%s", GetAc3DecoderName().c_str());
    return true;
  }
  if (item == ac3_trigger_item_) {
    if (ac3_index_ >= 0 && size_t(ac3_index_) < ac3_decoders_.size() &&
        ac3_decoders_[size_t(ac3_index_)]->HasPropertyPage()) {
      CTPIPlugin* plugin = CTPIPlugin::Get();
      const uintptr_t parent = plugin ? uintptr_t(plugin->Notify(TPI_HOST_PARENT_WINDOW, 0)) : 0;
      ac3_decoders_[size_t(ac3_index_)]->ShowPropertyPage(parent);
      ResetAc3AudioInfo();
    }
    return true;
  }
  return false;
}

}  // namespace vntsvob
