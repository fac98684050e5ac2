// Answers of the DVD settings and the edges between them.
#include "vntdstdvd/dst_dvd_ui.h"

#include <cstdio>

#include "platform/resources.h"
#include "tpi/plugin.h"
#include "tpi/protocol.h"
#include "vntdstdvd/list_maker.h"

namespace {

// Supplies the texts, choices, ranges, defaults and enabled states of the DVD settings. The
// constructor registers the string tables, fills maps keyed by the address of each DVDParams
// field, and adds the dependency edges; CreateWidgets then binds widgets to the same addresses. A
// query hook looks up the address and runs the stored function, which reads the other settings as
// they are at that moment. When a value changes, OnValueChanged refreshes its dependents, their
// reports collect in the manager's status, and that status is the answer. The address is thus the
// one key that joins texts, rules, edges and widgets.
const platform::resources::StringEntry kStrings[] = {
    {1200, "Stream"},
    {5002, "Video\\Basic"},
    {5003, "Audio\\Basic"},
    {2000, "VOB"},
    {2001, "Program stream"},
    {2002, "Elementary streams"},
    {2020, "525/60 system (720 x 480)"},
    {2021, "625/50 system (720 x 576)"},
    {2041, "23.97 to 29.97 (2-3 pulldown)"},
    {2042, "25.00"},
    {2043, "29.97"},
    {2060, "4 x 3"},
    {2061, "16 x 9"},
    {2080, "Fast"},
    {2081, "High quality"},
    {2082, "Highest quality"},
    {2083, "For mastering"},
    {2100, "I frames only"},
    {2101, "One frame (IPPP...)"},
    {2102, "Two frames (IBPBPBP...)"},
    {2103, "Three frames (IBBPBBP...)"},
    {2120, "Stereo"},
    {2121, "Joint stereo"},
    {2122, "Single channel"},
    {2130, "Mono"},
    {2131, "Stereo"},
    {2132, "5.1"},
    // The rows' labels and help texts.
    {1500, "Output format"},
    {1501, "A DVD VOB set, an MPEG-2 program stream, or separate video and audio streams."},
    {1502, "Frame size"},
    {1503, "The television system and picture size of the output."},
    {5000, "Frame rate (fps)"},
    {6000, "Frames per second of the output."},
    {5030, "Aspect ratio"},
    {6023, "The display aspect ratio written into the video stream."},
    {5059, "Video bit rate (kbit/s)"},
    {6071, "Average bit rate of the video stream."},
    {1504, "Encoding quality"},
    {1505, "Higher quality encodes more slowly."},
    {1506, "Maximum GOP size"},
    {1507, "The largest number of pictures in a group of pictures."},
    {1508, "I/P picture distance"},
    {1509, "The number of B pictures between reference pictures, plus one."},
    {1510, "Closed GOP"},
    {1511, "Every group of pictures can be decoded without the one before it."},
    {1512, "Fixed I/P distance"},
    {1513, "Keeps the distance between reference pictures the same throughout."},
    {1514, "Constant GOP length"},
    {1515, "Every group of pictures has the maximum size."},
    {1516, "DC precision (bits)"},
    {1517, "The precision of the intra DC coefficients."},
    {1522, "Audio format"},
    {1523, "MPEG audio, linear PCM or Dolby Digital (AC-3) audio."},
    {5006, "Channels"},
    {6002, "Number of audio channels of the output."},
    {1518, "Copyright bit"},
    {1519, "Marks the MPEG audio stream as copyrighted."},
    {1520, "Original bit"},
    {1521, "Marks the MPEG audio stream as an original."},
    {5058, "Audio bit rate (kbit/s)"},
    {6070, "Audio bit rate of the output stream."},
    {5017, "Bits per sample"},
    {6011, "The sample size of the PCM audio."},
    // The output file rows every target has are named by the common target code.
};

// Unlike the English table, this one has no entries for the choice texts from 2000 to 2132, but it
// does name the output file rows. Non-ASCII letters are UTF-8 escapes. A literal is split after
// \x9f where an "e" follows, because "e" is a hex digit and would be read as part of the escape.
const platform::resources::StringEntry kGerman[] = {
    {1200, "Stream"},
    {5002, "Video\\Grundeinstellungen"},
    {5003, "Audio\\Grundeinstellungen"},
    {1500, "Ausgabeformat"},
    {1501, "Ein DVD-VOB-Satz, ein MPEG-2-Programmstream oder getrennte Video- und Audiostreams."},
    {1502,
     "Bildgr\xc3\xb6\xc3\x9f"
     "e"},
    {1503,
     "Fernsehnorm und Bildgr\xc3\xb6\xc3\x9f"
     "e der Ausgabe."},
    {5000, "Bildrate (fps)"},
    {6000, "Bilder pro Sekunde der Ausgabe."},
    {5030, "Seitenverh\xc3\xa4ltnis"},
    {6023, "Das im Videostream vermerkte Seitenverh\xc3\xa4ltnis."},
    {5059, "Videobitrate (kbit/s)"},
    {6071, "Mittlere Bitrate des Videostreams."},
    {1504, "Kodierqualit\xc3\xa4t"},
    {1505, "H\xc3\xb6here Qualit\xc3\xa4t kodiert langsamer."},
    {1506, "Maximale GOP-L\xc3\xa4nge"},
    {1507,
     "Die gr\xc3\xb6\xc3\x9f"
     "te Zahl von Bildern einer Bildgruppe."},
    {1508, "I/P-Abstand"},
    {1509, "Die Zahl der B-Bilder zwischen Referenzbildern plus eins."},
    {1510, "Geschlossene GOP"},
    {1511, "Jede Bildgruppe ist ohne die vorige dekodierbar."},
    {1512, "Fester I/P-Abstand"},
    {1513, "H\xc3\xa4lt den Abstand der Referenzbilder gleich."},
    {1514, "Konstante GOP-L\xc3\xa4nge"},
    {1515, "Jede Bildgruppe hat die maximale L\xc3\xa4nge."},
    {1516, "DC-Genauigkeit (Bit)"},
    {1517, "Die Genauigkeit der DC-Koeffizienten."},
    {1522, "Audioformat"},
    {1523, "MPEG-Audio, lineares PCM oder Dolby Digital (AC-3)."},
    {5006, "Kan\xc3\xa4le"},
    {6002, "Zahl der Audiokan\xc3\xa4le der Ausgabe."},
    {1518, "Copyright-Bit"},
    {1519, "Kennzeichnet den MPEG-Audiostream als gesch\xc3\xbctzt."},
    {1520, "Original-Bit"},
    {1521, "Kennzeichnet den MPEG-Audiostream als Original."},
    {5058, "Audiobitrate (kbit/s)"},
    {6070, "Audiobitrate des Ausgabestreams."},
    {5017, "Bits pro Sample"},
    {6011,
     "Die Samplegr\xc3\xb6\xc3\x9f"
     "e des PCM-Audios."},
    {5008, "Ausgabe"},
    {5009, "Dateiname"},
    {6004, "Der Name der Ausgabedatei; %s steht f\xc3\xbcr den Namen der Quelle."},
    {5032, "Ordner"},
    {6055, "Der Ordner, in den die Ausgabe geschrieben wird."},
    {5088, "Nach der Quelle benennen"},
    {6080, "Die Ausgabedatei wird nach der Quelldatei benannt."},
    {5033, "Ausgabedatei"},
    {6056, "Die Datei, die das Ziel schreibt."},
};

// The second language of the program.
const platform::resources::StringEntry kJapanese[] = {
    {1200, "ストリーム"},
    {5002, "ビデオ\\基本"},
    {5003, "オーディオ\\基本"},
    {2000, "VOB"},
    {2001, "プログラム ストリーム"},
    {2002, "エレメンタリ ストリーム"},
    {2020, "525/60 方式 (720 x 480)"},
    {2021, "625/50 方式 (720 x 576)"},
    {2041, "23.97 から 29.97 (2-3 プルダウン)"},
    {2080, "高速"},
    {2081, "高品質"},
    {2082, "最高品質"},
    {2083, "マスタリング用"},
    {2100, "I フレームのみ"},
    {2101, "1 フレーム (IPPP...)"},
    {2102, "2 フレーム (IBPBPBP...)"},
    {2103, "3 フレーム (IBBPBBP...)"},
    {2120, "ステレオ"},
    {2121, "ジョイント ステレオ"},
    {2122, "シングル チャンネル"},
    {2130, "モノラル"},
    {2131, "ステレオ"},
    {1500, "出力形式"},
    {1501,
     "DVD の VOB セット、MPEG-2 プログラム "
     "ストリーム、または別々のビデオとオーディオのストリーム。"},
    {1502, "フレーム サイズ"},
    {1503, "出力のテレビ方式と画像サイズ。"},
    {5000, "フレーム レート (fps)"},
    {6000, "出力の 1 秒あたりのフレーム数。"},
    {5030, "アスペクト比"},
    {6023, "ビデオ ストリームに記録する表示アスペクト比。"},
    {5059, "ビデオ ビット レート (kbit/s)"},
    {6071, "ビデオ ストリームの平均ビット レート。"},
    {1504, "エンコード品質"},
    {1505, "品質が高いほどエンコードに時間がかかります。"},
    {1506, "最大 GOP サイズ"},
    {1507, "1 つの GOP に含まれる最大のピクチャ数。"},
    {1508, "I/P ピクチャ間隔"},
    {1509, "参照ピクチャ間の B ピクチャの数に 1 を足したもの。"},
    {1510, "クローズド GOP"},
    {1511, "各 GOP を前の GOP なしで復号できます。"},
    {1512, "I/P 間隔を固定"},
    {1513, "参照ピクチャの間隔を全体で同じに保ちます。"},
    {1514, "GOP 長を固定"},
    {1515, "すべての GOP を最大サイズにします。"},
    {1516, "DC 精度 (ビット)"},
    {1517, "イントラ DC 係数の精度。"},
    {1522, "オーディオ形式"},
    {1523, "MPEG オーディオ、リニア PCM、またはドルビー デジタル (AC-3) オーディオ。"},
    {5006, "チャンネル"},
    {6002, "出力のオーディオ チャンネル数。"},
    {1518, "著作権ビット"},
    {1519, "MPEG オーディオ ストリームに著作権ありと記録します。"},
    {1520, "オリジナル ビット"},
    {1521, "MPEG オーディオ ストリームにオリジナルと記録します。"},
    {5058, "オーディオ ビット レート (kbit/s)"},
    {6070, "出力ストリームのオーディオ ビット レート。"},
    {5017, "サンプルあたりのビット数"},
    {6011, "PCM オーディオのサンプル サイズ。"},
};

// The function passes its own address, so the module found is the one holding this code, whichever
// program loaded it. The string tables are registered under the same address, which ties the
// lookups by id to them.
platform::resources::ModuleHandle ThisModule() {
  return platform::resources::ModuleOf(reinterpret_cast<const void*>(&ThisModule));
}

// Copies a finished choice list into the query. A setting that does not apply stays visible and is
// merely disabled, so its row does not disappear when another setting changes.
void Fill(ListBoxQuery& q, const ListMaker& m, int32_t def, bool enabled) {
  m.FillList(q.texts);
  m.GetValues(q.values);
  q.def = def;
  q.visible = true;
  q.enabled = enabled;
}

}  // namespace

// The registrars are function-local statics: the first call constructs them, later calls do
// nothing, and they last until the program or module ends. Each new settings manager can therefore
// call this freely.
void RegisterDVDSettingsStrings() {
  // 1033 and, below, 1031 are the Windows language ids of US English and German.
  static const platform::resources::StringTableRegistrar table(
      reinterpret_cast<const void*>(&ThisModule), 1033, kStrings);
  static const platform::resources::StringTableRegistrar german(
      reinterpret_cast<const void*>(&ThisModule), 1031, kGerman);
  static const platform::resources::StringTableRegistrar japanese(
      reinterpret_cast<const void*>(&ThisModule), platform::resources::kLanguageJapanese,
      kJapanese);
}

// True only if there is a plug-in, the host answers the query, and the value is nonzero. A null
// plug-in or a failed query therefore reads as "not available".
bool GlobalConfig::IsAc3EncoderAvailable() const {
  int32_t v = 0;
  return plugin_ && plugin_->GetConfigValue(TPI_CFGBOOL_4136, &v) && v != 0;
}

// Same rule with a different host value. The audio list needs just one of the two answers to be
// true to offer AC-3.
bool GlobalConfig::IsProAc3EncoderAvailable() const {
  int32_t v = 0;
  return plugin_ && plugin_->GetConfigValue(TPI_CFGBOOL_4137, &v) && v != 0;
}

// The maps filled here are keyed by addresses inside *params_, so the block must not be replaced
// while the manager lives; the shared_ptr keeps it alive. The config list and the GlobalConfig are
// held by reference and must outlive the manager. No widgets are made yet, since their queries
// need these tables first.
DstDVDUIManager::DstDVDUIManager(DVDParamsPtr params, const GlobalConfig& global,
                                 TPIConfigList& list)
    : params_(std::move(params)), global_(global), list_(list) {
  RegisterDVDSettingsStrings();
  DVDParams& p = *params_;
  struct T {
    int32_t* v;
    uint32_t cat, label, help;
    int32_t flags;
  };
  // One row per widget, 21 in all. Rows may share text ids: the three channel settings use 5006
  // and 6002, and both audio bit rates use 5058 and 6070, so editing one of those texts changes
  // several rows.
  const T texts[] = {
      {&p.format, 1200, 1500, 1501, 0x1000001},
      {&p.frame_size, 5002, 1502, 1503, 0},
      {&p.frame_rate, 5002, 5000, 6000, 0},
      {&p.aspect_ratio_code, 5002, 5030, 6023, 0},
      {&p.video_bitrate, 5002, 5059, 6071, 0},
      {&p.quality_code, 5002, 1504, 1505, 0},
      {&p.max_gop_size, 5002, 1506, 1507, 0},
      {&p.max_ip_distance, 5002, 1508, 1509, 0},
      {&p.is_closed_gop, 5002, 1510, 1511, 0},
      {&p.is_stable_ip_distance, 5002, 1512, 1513, 0},
      {&p.is_constant_gop_rate, 5002, 1514, 1515, 0},
      {&p.dc_prevision, 5002, 1516, 1517, 0},
      {&p.audio_type, 5003, 1522, 1523, 0x1000001},
      {&p.mpeg_audio_acm, 5003, 5006, 6002, 1},
      {&p.has_mpeg_audio_copyright_bit, 5003, 1518, 1519, 1},
      {&p.has_mpeg_audio_original_bit, 5003, 1520, 1521, 1},
      {&p.mpeg_audio_bitrate, 5003, 5058, 6070, 1},
      {&p.pcm_channels, 5003, 5006, 6002, 1},
      {&p.pcm_sample_bits, 5003, 5017, 6011, 1},
      {&p.ac3_acm, 5003, 5006, 6002, 1},
      {&p.ac3_data_rate, 5003, 5058, 6070, 1},
  };
  for (const T& t : texts) texts_[t.v] = {t.cat, t.label, t.help, -1, t.flags};
  Lists();

  // on(a, b) means that a is re-evaluated when b changes. Each edge should match a value that a's
  // function in Lists reads; a rule that reads a new setting needs a new edge, or its row keeps
  // stale choices.
  const auto on = [this](int32_t* a, int32_t* b) { AddDependency(a, b, false); };
  on(&p.frame_rate, &p.frame_size);
  // Completes a chain: choosing 720x576 leaves 25 fps as the only rate, and that rate lowers the
  // GOP limit from 18 to 15.
  on(&p.max_gop_size, &p.frame_rate);
  on(&p.audio_type, &p.format);
  on(&p.mpeg_audio_acm, &p.audio_type);
  on(&p.has_mpeg_audio_copyright_bit, &p.audio_type);
  on(&p.has_mpeg_audio_original_bit, &p.audio_type);
  // The bit rate choices depend on the channel mode and the enabled state on audio_type. The link
  // to audio_type runs through mpeg_audio_acm, which has its own edge to it.
  on(&p.mpeg_audio_bitrate, &p.mpeg_audio_acm);
  on(&p.pcm_channels, &p.audio_type);
  // Two edges because the rule reads two settings: the channel count limits the sample sizes, and
  // audio_type decides whether the row is enabled.
  on(&p.pcm_sample_bits, &p.pcm_channels);
  on(&p.pcm_sample_bits, &p.audio_type);
  on(&p.ac3_acm, &p.audio_type);
  on(&p.ac3_data_rate, &p.audio_type);
  on(&p.ac3_data_rate, &p.ac3_acm);
}

DstDVDUIManager::~DstDVDUIManager() = default;

// Stores functions rather than finished lists, so each query builds its choices from the current
// settings. Capturing p by reference binds to the DVDParams object itself, not to the local name,
// so the functions stay valid after this method returns for as long as params_ holds the block.
void DstDVDUIManager::Lists() {
  DVDParams& p = *params_;
  const auto mod = ThisModule();
  lists_[&p.format] = [mod](ListBoxQuery& q) {
    ListMaker m(mod);
    m.AddString(2000, 0);
    m.AddString(2001, 1);
    m.AddString(2002, 2);
    Fill(q, m, 0, true);
  };
  // VOB sets and elementary streams can offer AC-3, and it is the default when available, with PCM
  // next. A program stream offers MPEG audio and PCM only, with MPEG audio as the default. With
  // AC-3 chosen, going from format 0 to 1 thus removes value 2 from the list.
  lists_[&p.audio_type] = [this, mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    int32_t def = 0;
    if (p.format == 0 || p.format == 2) {
      m.Add("MPEG Audio", 0);
      m.Add("VOB-PCM", 1);
      // Asked anew on each query, so a change in the host's answer shows at the next refresh. The
      // second question is skipped when the first already says yes.
      const bool ac3 = global_.IsAc3EncoderAvailable() || global_.IsProAc3EncoderAvailable();
      if (ac3) m.Add("Dolby AC-3", 2);
      def = ac3 ? 2 : 1;
    } else if (p.format == 1) {
      m.Add("MPEG Audio", 0);
      m.Add("VOB-PCM", 1);
    }
    // Any other format offers nothing; the value falls back to MPEG audio.
    Fill(q, m, def, true);
  };
  lists_[&p.frame_size] = [mod](ListBoxQuery& q) {
    ListMaker m(mod);
    m.AddString(2020, 0);
    m.AddString(2021, 1);
    Fill(q, m, 0, true);
  };
  // Each frame size has its own rates: size 0 offers codes 0 and 2 with 2 as the default, and any
  // other size offers code 1 alone. The two sets share no code, so a change of size always makes
  // the old rate invalid.
  lists_[&p.frame_rate] = [mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    if (p.frame_size == 0) {
      m.AddString(2041, 0);
      m.AddString(2043, 2);
      Fill(q, m, 2, true);
    } else {
      m.AddString(2042, 1);
      Fill(q, m, 1, true);
    }
  };
  lists_[&p.aspect_ratio_code] = [mod](ListBoxQuery& q) {
    ListMaker m(mod);
    m.AddString(2060, 2);
    m.AddString(2061, 3);
    Fill(q, m, 2, true);
  };
  // The stored codes are 0, 2, 7 and 8, not list positions, so code that reads quality_code must
  // not treat it as an index from 0 to 3.
  lists_[&p.quality_code] = [mod](ListBoxQuery& q) {
    ListMaker m(mod);
    m.AddString(2080, 0);
    m.AddString(2081, 2);
    m.AddString(2082, 7);
    m.AddString(2083, 8);
    Fill(q, m, 0, true);
  };
  lists_[&p.max_ip_distance] = [mod](ListBoxQuery& q) {
    ListMaker m(mod);
    for (int i = 0; i < 4; ++i) m.AddString(2100 + static_cast<uint32_t>(i), i);
    Fill(q, m, 3, true);
  };
  lists_[&p.dc_prevision] = [mod](ListBoxQuery& q) {
    ListMaker m(mod);
    m.Add("8", 8);
    m.Add("9", 9);
    m.Add("10", 10);
    Fill(q, m, 9, true);
  };
  lists_[&p.mpeg_audio_acm] = [mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    m.AddString(2120, 0);
    m.AddString(2121, 1);
    m.AddString(2122, 3);
    Fill(q, m, 0, p.audio_type == 0);
  };
  // Single channel stops at 192 kbps and defaults to 128; the other modes go on to 384 and default
  // to 224. A rate of 256 set under stereo is therefore no longer among the choices once the mode
  // becomes 3.
  lists_[&p.mpeg_audio_bitrate] = [mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    for (int r : {64, 96, 112, 128, 160, 192}) m.Add(std::to_string(r) + " kbps", r);
    const bool single = p.mpeg_audio_acm == 3;
    if (!single)
      for (int r : {224, 256, 320, 384}) m.Add(std::to_string(r) + " kbps", r);
    Fill(q, m, single ? 128 : 224, p.audio_type == 0);
  };
  lists_[&p.pcm_channels] = [mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    for (int n = 1; n <= 8; ++n) {
      char text[16];
      std::snprintf(text, sizeof text, "%d ch", n);
      m.Add(text, n);
    }
    Fill(q, m, 2, p.audio_type == 1);
  };
  lists_[&p.pcm_sample_bits] = [mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    const uint32_t ch = static_cast<uint32_t>(p.pcm_channels);  // negative counts as many
    m.Add("16 bits", 16);
    // These limits hold 48 kHz PCM to 6,144,000 bit/s. Six channels at 20 bits need 5,760,000, but
    // at 24 bits 6,912,000; eight channels fit exactly at 16 bits. So up to 5 channels get three
    // sizes, 6 get two, and 7 or 8 get 16 bits only.
    if (ch <= 6) m.Add("20 bits", 20);
    if (ch < 6) m.Add("24 bits", 24);
    Fill(q, m, 16, p.audio_type == 1);
  };
  lists_[&p.ac3_acm] = [mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    m.AddString(2130, 0);
    m.AddString(2131, 2);
    m.AddString(2132, 4);
    Fill(q, m, 2, p.audio_type == 2);
  };
  lists_[&p.ac3_data_rate] = [mod, &p](ListBoxQuery& q) {
    ListMaker m(mod);
    int32_t def = 384;  // an unknown mode offers nothing; the stereo default stays
    // Modes 1 and 3 are not in the ac3_acm list, but a stored value may hold them; they take the
    // rates of modes 2 and 4. Each default is one of the rates offered beside it: 128 for mono,
    // 384 for stereo, 448 for 5.1.
    switch (p.ac3_acm) {
      case 0:
        // The leading space pads two-digit rates to the width of the three-digit ones.
        m.Add(" 64 kbps", 64);
        m.Add(" 96 kbps", 96);
        m.Add("128 kbps", 128);
        def = 128;
        break;
      case 1:
      case 2:
        for (int r : {128, 192, 256, 384}) m.Add(std::to_string(r) + " kbps", r);
        def = 384;
        break;
      case 3:
      case 4:
        for (int r : {384, 448, 640}) m.Add(std::to_string(r) + " kbps", r);
        def = 448;
        break;
    }
    Fill(q, m, def, p.audio_type == 2);
  };
  // The range in kbit/s depends on no other setting, so nothing is captured and no edge leads to
  // this row. The visible and enabled states keep the defaults of the query.
  edits_[&p.video_bitrate] = [](EditBoxQuery& q) {
    q.minimum = 500;
    q.maximum = 9800;
    q.step = 1;
    q.def = 6000;
  };
  edits_[&p.max_gop_size] = [&p](EditBoxQuery& q) {
    q.minimum = 1;
    // Both limits are about 0.6 seconds of video: 15 pictures at 25 fps and 18 at 29.97. The
    // default of 15 fits either one, so it never needs adjusting to the rate.
    q.maximum = p.frame_rate == 1 ? 15 : 18;
    q.step = 1;
    q.def = 15;
  };
  // These video options start off and stay enabled whatever the other settings are.
  for (int32_t* v : {&p.is_closed_gop, &p.is_stable_ip_distance, &p.is_constant_gop_rate})
    checks_[v] = [](CheckBoxQuery& q) { q = CheckBoxQuery{}; };
  for (int32_t* v : {&p.has_mpeg_audio_copyright_bit, &p.has_mpeg_audio_original_bit})
    checks_[v] = [&p](CheckBoxQuery& q) {
      // Starts from a fresh query so that no earlier state remains; then the two header bits are
      // enabled for MPEG audio only.
      q = CheckBoxQuery{};
      q.enabled = p.audio_type == 0;
    };
}

// Makes one widget for each row of the texts table, with the field's address as the binding and
// the field's name as the key. The three helpers pick the widget kind, which must agree with the
// map that holds the field's rule: a list box asks lists_, an edit box edits_ and a check box
// checks_. A mismatch would leave the query at its defaults.
void DstDVDUIManager::CreateWidgets() {
  DVDParams& p = *params_;
  auto list = [&](int32_t* v, const char* key) {
    AddWidget(std::make_unique<ListBoxInt>(this, v, key, &list_));
  };
  auto edit = [&](int32_t* v, const char* key) {
    AddWidget(std::make_unique<EditBoxInt>(this, v, key, &list_));
  };
  auto check = [&](int32_t* v, const char* key) {
    AddWidget(std::make_unique<CheckBox>(this, v, key, &list_));
  };
  list(&p.format, "format");
  list(&p.frame_size, "frame_size");
  list(&p.frame_rate, "frame_rate");
  list(&p.aspect_ratio_code, "aspect_ratio_code");
  edit(&p.video_bitrate, "video_bitrate");
  list(&p.quality_code, "quality_code");
  edit(&p.max_gop_size, "max_gop_size");
  list(&p.max_ip_distance, "max_ip_distance");
  check(&p.is_closed_gop, "is_closed_gop");
  check(&p.is_stable_ip_distance, "is_stable_ip_distance");
  check(&p.is_constant_gop_rate, "is_constant_gop_rate");
  list(&p.dc_prevision, "dc_prevision");
  list(&p.audio_type, "audio_type");
  list(&p.mpeg_audio_acm, "mpeg_audio_acm");
  check(&p.has_mpeg_audio_copyright_bit, "has_mpeg_audio_copyright_bit");
  check(&p.has_mpeg_audio_original_bit, "has_mpeg_audio_original_bit");
  list(&p.mpeg_audio_bitrate, "mpeg_audio_bitrate");
  list(&p.pcm_channels, "pcm_channels");
  list(&p.pcm_sample_bits, "pcm_sample_bits");
  list(&p.ac3_acm, "ac3_acm");
  list(&p.ac3_data_rate, "ac3_data_rate");
}

// Which setting reported does not matter. UpdateStatus keeps the highest code seen, so for one
// changed widget to outweigh unchanged ones, TPI_CONFIG_CHANGED must be the larger value.
void DstDVDUIManager::ReportStatus(int32_t*, bool changed) {
  UpdateStatus(changed ? TPI_CONFIG_CHANGED : TPI_CONFIG_UNCHANGED);
}

// An address without an entry leaves the query as the caller filled it; the other three hooks
// below do the same.
void DstDVDUIManager::QueryTexts(int32_t* value, WidgetTextsQuery& q) {
  auto it = texts_.find(value);
  if (it != texts_.end()) q = it->second;
}

// The stored function may read other settings, so the answer is right only if those already hold
// their new values. Dependents must be refreshed after the settings they depend on.
void DstDVDUIManager::QueryListBox(int32_t* value, ListBoxQuery& q) {
  auto it = lists_.find(value);
  if (it != lists_.end()) it->second(q);
}

void DstDVDUIManager::QueryEditBox(int32_t* value, EditBoxQuery& q) {
  auto it = edits_.find(value);
  if (it != edits_.end()) it->second(q);
}

void DstDVDUIManager::QueryCheckBox(int32_t* value, CheckBoxQuery& q) {
  auto it = checks_.find(value);
  if (it != checks_.end()) it->second(q);
}

int32_t DstDVDUIManager::OnValueChanged(int32_t* value) {
  // UpdateStatus can only raise the status, so without this reset a change reported for an earlier
  // setting would be returned again here.
  ClearStatus();
  // A null value would re-evaluate every widget instead of the dependents of one setting.
  Refresh(value);
  // Still 0 if no widget reported during the refresh.
  return GetStatus();
}
