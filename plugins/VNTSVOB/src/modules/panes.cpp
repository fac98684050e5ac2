// The panes of the DVD-Video source's settings and the wrappers of their items.
#include "vntsvob/panes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "tpi/plugin.h"
#include "tpi/timecode.h"
#include "vntsvob/config.h"
#include "vntsvob/strings.h"

namespace vntsvob {

namespace {

// Cuts the text to fit and always terminates it; a size of 0 leaves the buffer untouched.
void Put(char* buffer, uint32_t size, const std::string& text) {
  if (size) std::snprintf(buffer, size, "%s", text.c_str());
}

// A widget's value with the numbers of its label and help texts.
struct ItemNumbers {
  const void* value;
  uint32_t label, help;
};

// Items are recognised by the address of their value, not by its content. Category, flags and
// group are set even when no address matches, while label and help then keep what the caller's
// structure held.
void FindTexts(std::initializer_list<ItemNumbers> items, const void* v, uint32_t category,
               uint32_t flags, SUIPane::ItemTexts& texts) {
  texts.category = category;
  texts.flags = flags;
  texts.group = 1;
  for (const ItemNumbers& item : items)
    if (item.value == v) {
      texts.label = item.label;
      texts.help = item.help;
      return;
    }
}

// The selected title's frame grid, as the time codes count it.
FrameDuration TitleRate(const CConfig& config) {
  // Num over Den is the length of a frame in 27 MHz ticks. For NTSC, 2702700 / 3 = 900900 ticks,
  // which is 29.97 frames a second; the fraction is fixed and does not follow GetFrameDuration().
  FrameDuration d{};
  if (config.IsNtsc())
    d.Set(2702700, 3);
  else
    d.Set(config.GetFrameDuration(), 1);
  return d;
}

std::string TimeCode(const CConfig& config, int64_t length) {
  char text[32] = {};
  FormatTimeCode(text, length, TitleRate(config), config.IsDropFrameDisplay());
  return text;
}

// Compares just the first two characters, in lower case, so code must have two readable ones. An
// unknown code gives an empty string, never null, and the result is static text the caller must
// not free.
const char* LanguageName(const char* code) {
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

}  // namespace

// --- SUIPane

SUIPane::SUIPane(CConfig* config) : tpiimport::SUIPane(config), config_(config) {}

// The defaults leave their arguments as they came, so a pane overrides just the calls its own
// widgets make.
void SUIPane::FillList(const void*, Choices&, uint32_t) {}
void SUIPane::OnTrigger(const void*, char*, uint32_t, bool&, bool) {}

void SUIPane::UpdateWidgets(const void* item, uint32_t mode) {
  tpiimport::SUIPane::UpdateWidgets(item, mode);
}

// --- wrappers

CWidget::CWidget(void* value, SUIPane* pane, const char* key)
    : tpiimport::CWidget(value, pane, key), dvd_pane_(pane) {}

// The address of the value is the key, so each value a pane adds in CreateWidgets needs an entry
// under the same address in that pane's GetItemTexts.
SUIPane::ItemTexts CWidget::Texts() const {
  SUIPane::ItemTexts t;
  dvd_pane_->GetItemTexts(value_, t);
  return t;
}

CStaticText::CStaticText(char* buffer, uint32_t size, SUIPane* pane, const char* key)
    : CStaticText(buffer, size, pane, key, false) {}

// The caller's buffer is at once the key of the item and the storage of its text, so it has to
// outlive the widget. Without a configuration list the widget exists but nothing is registered
// with the host.
CStaticText::CStaticText(char* buffer, uint32_t size, SUIPane* pane, const char* key, bool edit)
    : CWidget(buffer, pane, key), size_(size) {
  // The text comes with the first refresh.
  const SUIPane::ItemTexts t = Texts();
  TPIConfigList* list = List();
  if (!list) return;
  if (edit)
    list->AddEditText(t.category, t.label, t.help, key_.c_str(), buffer, "", size, t.group,
                      t.flags);
  else
    list->AddStaticText(t.category, t.label, t.help, key_.c_str(), buffer, size, t.group, t.flags);
}

// The buffer is passed twice, as the key that tells the pane which item is asked for and as the
// place to write. A pane that writes nothing keeps the present text; the last byte is forced to
// zero in either case.
void CStaticText::Update(const void*, uint32_t mode) {
  bool enabled = true;
  dvd_pane_->GetText(value_, static_cast<char*>(value_), size_, enabled, mode);
  if (size_) static_cast<char*>(value_)[size_ - 1] = 0;
  SetEnabled(enabled);
}

CEditText::CEditText(char* buffer, uint32_t size, SUIPane* pane, const char* key)
    : CStaticText(buffer, size, pane, key, true) {}

// The list is filled before it is registered, because the host gets texts, values and default in
// one call. Since the default is also written to the value, lists created later in the same pane
// already see this choice in the configuration.
CDropdownListBox::CDropdownListBox(int32_t* value, SUIPane* pane, const char* key)
    : CWidget(value, pane, key) {
  const SUIPane::ItemTexts t = Texts();
  SUIPane::Choices c;
  pane->FillList(value, c, kRefreshFirst);
  const std::string joined = tpiimport::JoinListTexts(c.texts);
  // The default becomes the value at once.
  if (TPIConfigList* list = List())
    list->AddListBox(t.category, t.label, t.help, key_.c_str(), value, joined.c_str(),
                     c.values.data(), int(c.values.size()), c.selected, t.group, t.flags);
  *value = c.selected;
  SetEnabled(c.enabled);
}

void CDropdownListBox::Update(const void*, uint32_t mode) {
  int32_t* value = static_cast<int32_t*>(value_);
  SUIPane::Choices c;
  dvd_pane_->FillList(value_, c, mode);
  // The value stays while the new items carry it; else the list's default is shown, and
  // taken, so what the host shows is what the source reads.
  const bool carried = std::find(c.values.begin(), c.values.end(), *value) != c.values.end();
  // Say the last part is 9 (shown as 10) and the new title has 5 parts, with the first part at 0.
  // The list then carries 0 to 4, 9 is not among them, and the selection becomes the default, 4.
  const int32_t selection = carried ? *value : c.selected;
  const std::string joined = tpiimport::JoinListTexts(c.texts);
  if (TPIConfigItem* item = FindProperty()) {
    // The comparison has to come before SetListItems, which replaces what it compares with. An
    // empty list is expected to count as one item, hence the max with 1, and null texts compare as
    // an empty string.
    const bool same = std::strcmp(item->list_texts ? item->list_texts : "", joined.c_str()) == 0 &&
                      item->ListCount() == std::max<int>(1, int(c.values.size())) &&
                      (c.values.empty() || !item->list_values ||
                       std::equal(c.values.begin(), c.values.end(), item->list_values));
    // The host is told of a change only when the items themselves differ; a new selection within
    // the same items raises nothing here.
    if (!same && pane_->GetHost()) pane_->GetHost()->RaiseResult(TPI_CONFIG_CHANGED);
    item->SetListItems(joined.c_str(), c.values.data(), int(c.values.size()), selection);
  }
  *value = selection;
  SetEnabled(c.enabled);
}

// As with the lists, the pane's default state becomes the value at creation, whether or not there
// is a list to register it in.
CCheckBox::CCheckBox(int32_t* value, SUIPane* pane, const char* key) : CWidget(value, pane, key) {
  const SUIPane::ItemTexts t = Texts();
  int32_t state = 0;
  bool enabled = true;
  pane->GetCheck(value, state, enabled, kRefreshFirst);
  if (TPIConfigList* list = List())
    list->AddCheckBox(t.category, t.label, t.help, key_.c_str(), value, state, t.group, t.flags);
  *value = state;
  SetEnabled(enabled);
}

void CCheckBox::Update(const void*, uint32_t mode) {
  int32_t state = 0;
  bool enabled = true;
  dvd_pane_->GetCheck(value_, state, enabled, mode);
  // While the box is enabled, the user's tick stands and the pane's state is ignored. Only a
  // disabled box takes it: the 24p box, for example, is cleared when the title is not NTSC,
  // because GetCheck then gives disabled and 0.
  if (!enabled) *static_cast<int32_t*>(value_) = state;
  SetEnabled(enabled);
}

// OnTrigger is called with pressed false, which only asks for the caption and the enabled state
// and opens no dialog. It must run before registration so that the buffer already holds the
// caption.
CDialogTrigger::CDialogTrigger(char* buffer, uint32_t size, SUIPane* pane, const char* key)
    : CWidget(buffer, pane, key), size_(size) {
  const SUIPane::ItemTexts t = Texts();
  bool enabled = true;
  pane->OnTrigger(buffer, buffer, size, enabled, false);
  if (size) buffer[size - 1] = 0;
  if (TPIConfigList* list = List())
    list->AddDialogTrigger(t.category, t.label, t.help, key_.c_str(), buffer, size, buffer, t.group,
                           t.flags);
  SetEnabled(enabled);
}

// The refresh reaches each trigger, but only the one whose own value is the item that caused it
// counts as pressed. Any other refresh merely renews the caption and the enabled state.
void CDialogTrigger::Update(const void* item, uint32_t) {
  bool enabled = true;
  dvd_pane_->OnTrigger(value_, static_cast<char*>(value_), size_, enabled, item == value_);
  if (size_) static_cast<char*>(value_)[size_ - 1] = 0;
  SetEnabled(enabled);
}

// --- basic

void SUIBasicPane::CreateWidgets() {
  // The titles whose title set is there, the first of the longest the default. A title whose
  // files are gone stays listed: choosing it fails with the missing file's name, where leaving
  // it out would have another title converted instead.
  titles_.clear();
  // Starting at -1 lets a title of length 0 still become the default, and the strict comparison
  // below keeps the first of several equally long titles.
  int64_t longest = -1;
  size_t longest_at = 0;
  auto tt = config_->vmg_ ? config_->vmg_->GetTT_SRPT() : nullptr;
  for (int t = 0; tt && t < tt->GetCount(); ++t) {
    auto e = tt->GetItem(t);
    if (!e) continue;
    auto vts = config_->vmg_->GetTitleSet(e->GetTitleSetNumber());
    if (!vts || !vts->IsValid()) continue;
    TitleEntry entry;
    entry.index = t;
    entry.parts = e->GetPartCount();
    // Parts are counted from 0 and the range includes its end, so the last one is parts - 1.
    entry.length = config_->GetPartRangeDuration(t, 0, entry.parts - 1);
    if (entry.length > longest) {
      longest = entry.length;
      // This is a position in titles_, not a title number. If title 0 is skipped and title 1 is
      // the longest, longest_at is 0 while the entry's index is 1.
      longest_at = titles_.size();
    }
    titles_.push_back(entry);
  }
  if (!titles_.empty()) titles_[longest_at].longest = true;
  Add<CStaticText>(config_->FileNameRef(), 260u, this, "basic_filename");
  Add<CStaticText>(length_, uint32_t(sizeof length_), this, "basic_stream_length");
  // The title list comes before the part lists: its constructor stores the default title, and the
  // part lists take their number of parts from the configuration's title entry.
  Add<CDropdownListBox>(config_->TitleNumberRef(), this, "dvd_title_number");
  Add<CDropdownListBox>(config_->FirstPartRef(), this, "dvd_first_part_of_title_number");
  Add<CDropdownListBox>(config_->LastPartRef(), this, "dvd_last_part_of_title_number");
  Add<CCheckBox>(&config_->use_timestamp_, this, "basic_use_timestamp");
  Add<CCheckBox>(config_->IgnoreMissingFilesRef(), this, "basic_ignore_missing_files");
}

void SUIBasicPane::GetItemTexts(const void* v, ItemTexts& texts) {
  FindTexts({{config_->FileNameRef(), 5042, 6057},
             {length_, 5049, 6062},
             {config_->TitleNumberRef(), 5511, 6511},
             {config_->FirstPartRef(), 5512, 6512},
             {config_->LastPartRef(), 5513, 6513},
             {&config_->use_timestamp_, 5521, 6521},
             {config_->IgnoreMissingFilesRef(), 5522, 6522}},
            v, 5034, 0x1000001, texts);
}

void SUIBasicPane::FillTitleList(Choices& c) const {
  c.selected = 0;
  // The loaded text is used as a format string, so it must take exactly two integers and a string
  // in this order: title number, number of parts, time code.
  const std::string format = LoadText(4112);
  for (const TitleEntry& t : titles_) {
    char text[256] = {};
    std::snprintf(text, sizeof text, format.c_str(), t.index + 1, t.parts,
                  TimeCode(*config_, t.length).c_str());
    std::string item = text;
    if (t.longest) {
      item += LoadText(4111);
      // The list's values are positions in the disc's title table, counted from 0, while the text
      // shows them from 1. With no titles listed the default stays 0.
      c.selected = t.index;
    }
    c.texts.push_back(item);
    c.values.push_back(t.index);
  }
}

void SUIBasicPane::FillList(const void* v, Choices& c, uint32_t) {
  if (v == config_->TitleNumberRef()) return FillTitleList(c);
  auto e = config_->TitleEntry();
  // Without a title entry there are no parts, both part lists come out empty and their default is
  // 0.
  const int parts = e ? e->GetPartCount() : 0;
  c.selected = 0;
  // The two lists limit each other so that the range can't be reversed. With 10 parts, first 2 and
  // last 6, the first list offers 0 to 6 (shown 1 to 7) and the last list 2 to 9 (shown 3 to 10).
  if (v == config_->FirstPartRef()) {
    // Never past the last part chosen.
    for (int p = 0; p <= std::min(config_->last_part_, parts - 1); ++p) {
      c.texts.push_back(std::to_string(p + 1));
      c.values.push_back(p);
    }
  } else if (v == config_->LastPartRef()) {
    for (int p = std::max(config_->first_part_, 0); p < parts; ++p) {
      c.texts.push_back(std::to_string(p + 1));
      c.values.push_back(p);
    }
    // Defaulting to the final part selects the title through to its end.
    if (parts > 0) c.selected = parts - 1;
  }
}

void SUIBasicPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled, uint32_t) {
  enabled = true;
  // Only the length is written here. The file name's buffer is the configuration's own string, and
  // leaving it alone keeps it as it is.
  if (v == length_) Put(buffer, size, TimeCode(*config_, config_->GetSelectionDuration()));
}

void SUIBasicPane::GetCheck(const void* v, int32_t& state, bool& enabled, uint32_t) {
  enabled = true;
  // Time stamps start ticked and ignoring missing files starts unticked. As both boxes are always
  // enabled, CCheckBox::Update never puts these defaults over a later choice.
  state = v == &config_->use_timestamp_ ? 1 : 0;
}

// --- video

void SUIVideoPane::CreateWidgets() {
  Add<CDropdownListBox>(&config_->angle_, this, "dvd_angle_number");
  // The text buffers are members of the pane, and their addresses identify the items in
  // GetItemTexts and GetText, so the pane must not be moved or copied while its widgets live.
  Add<CStaticText>(rate_, uint32_t(sizeof rate_), this, "video_frame_rate");
  Add<CStaticText>(size_, uint32_t(sizeof size_), this, "video_frame_size");
  Add<CDropdownListBox>(&config_->frame_mode_, this, "video_frame_mode");
  Add<CStaticText>(aspect_, uint32_t(sizeof aspect_), this, "video_aspect_ratio");
  Add<CCheckBox>(&config_->force_24p_, this, "video_use_force_24p");
}

void SUIVideoPane::GetItemTexts(const void* v, ItemTexts& texts) {
  FindTexts({{&config_->angle_, 5514, 6514},
             {rate_, 5000, 6074},
             {size_, 5043, 5043},
             {&config_->frame_mode_, 5050, 6063},
             {aspect_, 5030, 6023},
             {&config_->force_24p_, 5519, 6519}},
            v, 5046, 0, texts);
}

// Value 3 appears only in the forced 24p list and 1 and 2 only in the other, so switching the
// option always drops the old value. On, the mode becomes 3; off again, 3 is no longer carried and
// the detected order is taken.
void SUIVideoPane::FillFrameModeList(Choices& c) const {
  if (config_->UseForce24p()) {
    // Film pictures are whole frames: no field order to choose.
    c.texts = {LoadText(7000)};
    c.values = {3};
    c.selected = 3;
    c.enabled = false;
    return;
  }
  // Bottom or top field first, the detected order marked; a progressive sequence is a
  // default that no item carries.
  c.selected = config_->GetDetectedFrameMode();
  for (int32_t v = 1; v <= 2; ++v) {
    c.texts.push_back(LoadText(7000 + uint32_t(v)) + (v == c.selected ? LoadText(4111) : ""));
    c.values.push_back(v);
  }
  c.enabled = true;
}

void SUIVideoPane::FillList(const void* v, Choices& c, uint32_t) {
  if (v == &config_->frame_mode_) return FillFrameModeList(c);
  auto e = config_->TitleEntry();
  // A missing title entry or an angle count of 0 still gives one angle, so this list is never
  // empty. Angles are both stored and shown from 1, unlike titles and parts.
  const int angles = e && e->GetAngleCount() > 0 ? e->GetAngleCount() : 1;
  for (int a = 1; a <= angles; ++a) {
    c.texts.push_back(std::to_string(a));
    c.values.push_back(a);
  }
  c.selected = 1;
}

void SUIVideoPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled, uint32_t) {
  enabled = true;
  char text[128] = {};
  if (v == rate_) {
    // The title's own rate: film delivered as its pictures is still a 29.97 title.
    const FrameDuration d = TitleRate(*config_);
    // The duration is ticks per frame, so the rate is the clock divided by it: 27000000 x 3 /
    // 2702700 prints as 29.970.
    std::snprintf(text, sizeof text, "%.3f", 27000000.0 * double(d.Den()) / double(d.Num()));
  } else if (v == size_) {
    int32_t w = 0, h = 0;
    config_->GetFrameSize(&w, &h);
    std::snprintf(text, sizeof text, "%d x %d", w, h);
  } else if (v == aspect_) {
    int32_t num = 0, den = 0;
    config_->GetDisplayAspect(&num, &den);
    // Only the first number of the ratio is looked at; anything other than 4 or 16 leaves the text
    // empty.
    std::snprintf(text, sizeof text, "%s",
                  num == 4    ? LoadText(4122).c_str()
                  : num == 16 ? LoadText(4121).c_str()
                              : "");
  } else {
    // Returning before Put keeps the buffer of an item that has no text here.
    return;
  }
  Put(buffer, size, text);
}

void SUIVideoPane::GetCheck(const void*, int32_t& state, bool& enabled, uint32_t) {
  // Offered for NTSC titles, checked where the title is film carried with soft pulldown.
  enabled = config_->IsNtsc();
  // This state matters at creation and while the box is disabled; for an NTSC title, later
  // refreshes keep the user's choice even if the pulldown result differs.
  state = enabled && config_->HasSoftPulldown() ? 1 : 0;
}

// --- audio

void SUIAudioPane::CreateWidgets() {
  Add<CDropdownListBox>(&config_->audio_, this, "audio_stream_id");
  Add<CStaticText>(type_, uint32_t(sizeof type_), this, "audio_stream_type");
  Add<CStaticText>(rate_, uint32_t(sizeof rate_), this, "audio_sample_rate");
  Add<CStaticText>(bits_, uint32_t(sizeof bits_), this, "audio_sample_size");
  Add<CStaticText>(channels_, uint32_t(sizeof channels_), this, "audio_channels");
}

void SUIAudioPane::GetItemTexts(const void* v, ItemTexts& texts) {
  FindTexts({{&config_->audio_, 5515, 6515},
             {type_, 5517, 6517},
             {rate_, 5001, 6075},
             {bits_, 5017, 6011},
             {channels_, 5006, 6076}},
            v, 5047, 1, texts);
}

void SUIAudioPane::FillList(const void*, Choices& c, uint32_t) {
  // The streams the first selected part's program chain carries that this import decodes,
  // each named by its identifier and language; the default is a stream in the host's
  // preferred language (the one with most channels among several), else the stream with
  // most channels; with no preferred language, the first.
  CConfig& cfg = *config_;
  auto vts = cfg.TitleSet();
  auto e = cfg.TitleEntry();
  auto ptt = vts ? vts->GetPTT_SRPT() : nullptr;
  // Title numbers within a title set count from 1 and the table from 0, hence the - 1. Each lookup
  // passes a null on to the next, and a null title set or program chain ends in n = 0 and an empty
  // list.
  auto ttu = ptt && e ? ptt->GetItem(e->GetTitleSetTitleNumber() - 1) : nullptr;
  auto part = ttu ? ttu->GetItem(cfg.first_part_) : nullptr;
  auto pgc = part ? cfg.ProgramChain(part->GetProgramChainNumber()) : nullptr;
  // -1 stands for no stream. With an empty list it stays, and the dropdown box stores it in
  // audio_, which SUIAC3AudioPane::UpdateWidgets checks for.
  c.selected = -1;
  int32_t best_channels = 0;
  std::string best_language;
  const std::string format = LoadText(4113);
  const int32_t chosen = cfg.audio_;
  const int n = vts && pgc ? vts->GetAudioCount() : 0;
  try {
    for (int k = 0; k < n; ++k) {
      const int coding = vts->GetAudioCoding(k);
      // The number of streams belongs to the title set, but whether one is present depends on the
      // program chain, so gaps in k are normal and the value stored is k, not the row in the list.
      if (!pgc->IsAudioStreamAvailable(k)) continue;
      if (coding != CConfig::kAc3 && coding != CConfig::kMpeg1 && coding != CConfig::kMpeg2 &&
          coding != CConfig::kLpcm)
        continue;
      // The stream's questions are asked of it as the chosen one.
      cfg.audio_ = k;
      const qvmpeg::CID cid = cfg.GetAudioStreamId(part->GetProgramChainNumber());
      char code[3] = {};
      const bool has_language = vts->HasAudioLanguage(k) && vts->GetAudioLanguage(k, code);
      const bool preferred = has_language && cfg.language_.size() >= 2 &&
                             code[0] == cfg.language_[0] && code[1] == cfg.language_[1];
      char text[128];
      // Stream and sub-stream identifiers are joined into one number: 0xBD and 0x80 give 189 x 256
      // + 128 = 48512, or 0xBD80.
      std::snprintf(text, sizeof text, format.c_str(),
                    unsigned(cid.GetStreamId()) * 256 + cid.GetSubStreamId(),
                    has_language ? LanguageName(code) : LoadText(4126).c_str());
      std::string item = text;
      const int channels = cfg.GetAudioChannels();
      if (channels > 0) {
        const int lfe = cfg.GetAudioLfeChannels();
        // The low-frequency channel is part of the total and is split off for display: 6 channels
        // with 1 of them low-frequency show as (5.1), plain stereo as (2).
        item += lfe ? " (" + std::to_string(channels - lfe) + "." + std::to_string(lfe) + ")"
                    : " (" + std::to_string(channels) + ")";
        // With no preferred language both strings start empty, so this is true at once and neither
        // case below applies; the first stream listed then stays the default.
        const bool best_is_preferred = best_language == cfg.language_;
        // A preferred stream beats any other regardless of channels, and is never displaced by one
        // that is not. With "de" preferred, English with 6 channels is taken first, then German
        // with 2 replaces it.
        if ((preferred && (!best_is_preferred || channels > best_channels)) ||
            (!preferred && !best_is_preferred && channels > best_channels)) {
          c.selected = k;
          // Storing the configured string rather than the stream's code keeps the equality test
          // above true even if that string is longer than two characters.
          best_language = preferred ? cfg.language_ : std::string(code);
          best_channels = channels;
        }
      }
      // Covers a first stream whose channel count is 0 as well as the case without a preferred
      // language: some listed stream is always the default.
      if (c.selected < 0) c.selected = k;
      c.texts.push_back(item);
      c.values.push_back(k);
    }
  } catch (...) {
    // The streams listed so far are offered.
  }
  // Placed after the catch so that the user's stream comes back even when a query threw halfway
  // through the loop.
  cfg.audio_ = chosen;
  // Nothing to choose when no stream is offered (a title with DTS sound only, say): its sound
  // is silence of the title set's format.
  cfg.audio_offered_ = !c.values.empty();
  c.enabled = !c.values.empty();
  // This switches the pane as a whole, while c.enabled concerns only the list.
  SetEnabled(c.enabled);
}

void SUIAudioPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled, uint32_t) {
  enabled = true;
  const CConfig& cfg = *config_;
  char text[128] = {};
  if (v == type_) {
    // The type is handled ahead of the HasAudio() test; a coding not listed here gives number 0
    // and an empty text.
    const int coding = cfg.GetAudioCoding();
    const uint32_t id = coding == CConfig::kAc3                                  ? 4131
                        : coding == CConfig::kMpeg1 || coding == CConfig::kMpeg2 ? 4132
                        : coding == CConfig::kLpcm                               ? 4133
                                                                                 : 0;
    std::snprintf(text, sizeof text, "%s", id ? LoadText(id).c_str() : "");
  } else if (!cfg.HasAudio()) {
    // No stream chosen: nothing to describe.
  } else if (v == rate_) {
    std::snprintf(text, sizeof text, "%2.3f", cfg.GetAudioSampleRate() * 0.001);
  } else if (v == bits_) {
    std::snprintf(text, sizeof text, "%d", cfg.GetAudioBitsPerSample());
  } else if (v == channels_) {
    const int n = cfg.GetAudioChannels();
    const int lfe = cfg.GetAudioLfeChannels();
    // One and two channels have names of their own. Above that, the low-frequency part is shown
    // after the point, so 6 with 1 of them low-frequency reads 5.1.
    if (n == 1)
      std::snprintf(text, sizeof text, "%s", LoadText(4136).c_str());
    else if (n == 2)
      std::snprintf(text, sizeof text, "%s", LoadText(4137).c_str());
    else if (lfe)
      std::snprintf(text, sizeof text, "%d.%d", n - lfe, lfe);
    else
      std::snprintf(text, sizeof text, "%d", n);
  }
  // Reached with an empty text when there is no stream, which clears what described the previous
  // one.
  Put(buffer, size, text);
}

// --- AC-3 decoder

void SUIAC3AudioPane::CreateWidgets() {
  // The name and the index are two views of one choice, kept in step by GetDecoderNameText; that
  // is why both use the same label and help numbers in GetItemTexts.
  Add<CEditText>(name_, uint32_t(sizeof name_), this, "ac3dec_name");
  Add<CDropdownListBox>(&config_->ac3_index_, this, "ac3dec_index");
  Add<CDialogTrigger>(trigger_, uint32_t(sizeof trigger_), this, "ac3dec_property_page");
}

void SUIAC3AudioPane::GetItemTexts(const void* v, ItemTexts& texts) {
  FindTexts({{name_, 5518, 6518}, {&config_->ac3_index_, 5518, 6518}, {trigger_, 5520, 6520}}, v,
            5047, 1, texts);
}

void SUIAC3AudioPane::FillList(const void*, Choices& c, uint32_t) {
  const CConfig& cfg = *config_;
  if (cfg.own_ac3_) {
    c.texts.push_back(LoadText(4141));
    c.values.push_back(CConfig::kOwnAc3Decoder);
  }
  for (size_t i = 0; i < cfg.ac3_decoders_.size(); ++i) {
    c.texts.push_back(cfg.ac3_decoders_[i]->GetFriendlyName());
    // An installed decoder's value is its position in ac3_decoders_, so that list must keep its
    // order as long as ac3_index_ refers to it. The built-in decoder has a constant of its own.
    c.values.push_back(int32_t(i));
  }
  // Has to be settled before the placeholder is added below, otherwise a list holding only that
  // entry would look like a real choice.
  c.enabled = !c.values.empty();
  c.selected = cfg.own_ac3_ ? CConfig::kOwnAc3Decoder : 0;
  if (c.values.empty()) {
    c.texts.push_back(LoadText(4142));
    c.values.push_back(CConfig::kNoAc3Decoder);
    c.selected = CConfig::kNoAc3Decoder;
  }
}

// Keeps the name text and ac3_index_ together. On the first refresh the default's name is written,
// on apply the text sets the index, and on a change the index sets the text; any other mode blanks
// it.
void SUIAC3AudioPane::GetDecoderNameText(char* buffer, uint32_t size, uint32_t mode) {
  CConfig& cfg = *config_;
  const auto& list = cfg.ac3_decoders_;
  // An empty name is not a choice, so applying one leaves the index alone and writes the current
  // decoder's name back.
  if (mode == kRefreshApply && (size == 0 || buffer[0] == 0)) mode = kRefreshChanged;
  if (mode == kRefreshFirst) {
    Put(buffer, size,
        cfg.own_ac3_    ? LoadText(4141)
        : !list.empty() ? list.front()->GetFriendlyName()
                        : std::string());
  } else if (mode == kRefreshApply) {
    // A typed name chooses the decoder of that name; an unknown one the first offered.
    const std::string typed(buffer, strnlen(buffer, size));
    if (cfg.own_ac3_ && typed == LoadText(4141)) {
      cfg.ac3_index_ = CConfig::kOwnAc3Decoder;
      return;
    }
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->GetFriendlyName() == typed) {
        cfg.ac3_index_ = int32_t(i);
        return;
      }
    cfg.ac3_index_ = cfg.own_ac3_ ? CConfig::kOwnAc3Decoder : 0;
    Put(buffer, size, !list.empty() ? list.front()->GetFriendlyName() : std::string());
    // The notice carries kRefreshChanged, the mode in which this method writes the name from the
    // index instead of reading it as typed.
    cfg.OnOptionChanged(nullptr, kRefreshChanged);
  } else if (mode == kRefreshChanged) {
    // An index outside the list, such as the one for no decoder, gives an empty name.
    const int32_t i = cfg.ac3_index_;
    Put(buffer, size,
        i == CConfig::kOwnAc3Decoder        ? LoadText(4141)
        : i >= 0 && size_t(i) < list.size() ? list[size_t(i)]->GetFriendlyName()
                                            : std::string());
  } else {
    Put(buffer, size, std::string());
  }
}

void SUIAC3AudioPane::GetText(const void* v, char* buffer, uint32_t size, bool& enabled,
                              uint32_t mode) {
  enabled = true;
  if (v == name_) GetDecoderNameText(buffer, size, mode);
}

void SUIAC3AudioPane::OnTrigger(const void*, char* buffer, uint32_t size, bool& enabled,
                                bool pressed) {
  const CConfig& cfg = *config_;
  Put(buffer, size, LoadText(6520));
  const int32_t i = cfg.ac3_index_;
  // The range is tested before the decoder is looked up, and the order of the conditions matters:
  // with a special or stale index the element access is never reached.
  enabled = i != CConfig::kOwnAc3Decoder && i != CConfig::kNoAc3Decoder && i >= 0 &&
            size_t(i) < cfg.ac3_decoders_.size() && cfg.ac3_decoders_[size_t(i)]->HasPropertyPage();
  if (enabled && pressed) ShowDecoderProperties();
}

// Relies on ac3_index_ pointing into ac3_decoders_ and does not check it; OnTrigger calls it only
// after establishing that.
void SUIAC3AudioPane::ShowDecoderProperties() {
  CConfig& cfg = *config_;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  // Without a plugin object the parent handle is 0.
  const uintptr_t parent = plugin ? uintptr_t(plugin->Notify(TPI_HOST_PARENT_WINDOW, 0)) : 0;
  cfg.ac3_decoders_[size_t(cfg.ac3_index_)]->ShowPropertyPage(parent);
  // The page may have changed what the decoder gives.
  cfg.ResetAc3AudioInfo();
  // Sent after the reset, so that whatever is refreshed by it no longer meets the old audio
  // information.
  cfg.OnOptionChanged(nullptr, kRefreshChanged);
}

// When the chosen stream is not AC-3, or there is none, the pane is switched off and its widgets
// are not refreshed. Name and index therefore keep their values and are there again when an AC-3
// stream is chosen.
void SUIAC3AudioPane::UpdateWidgets(const void* item, uint32_t mode) {
  const int coding = config_->GetAudioCoding();
  if (config_->audio_ < 0 || coding != CConfig::kAc3) {
    SetEnabled(false);
    return;
  }
  SetEnabled(true);
  SUIPane::UpdateWidgets(item, mode);
}

}  // namespace vntsvob
