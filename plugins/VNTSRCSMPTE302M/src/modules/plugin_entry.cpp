// The plug-in object of the MPEG transport / SMPTE 302M import: identity, names, extensions
// and instances; the module's string table.
#include "platform/resources.h"
#include "tpi/plugin.h"
#include "tpiimport/list_maker.h"
#include "vntsrc302/src302_instance.h"
#include "vntsrc302/strings.h"

namespace {

// Describes the import to its host and hands out instances of it. The host asks by index, and
// index 1 is the sole one served; a different index or a null output pointer gets 2 back with
// nothing written, while success returns 0. The object keeps no state between calls. Its display
// texts come from string tables that are registered under the address of the one global object
// when the module's static objects are constructed.
class CMyPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->reserved = 0;
    info->flags = 0x20680000;
    info->guid = {0xB18F7037, 0xDC98, 0x4676, {0x94, 0x01, 0x72, 0xC0, 0x14, 0xC8, 0x7A, 0x10}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    // Each destination is optional: a null pointer or a zero size skips that text without failing
    // the call.
    if (names->name && names->name_size)
      platform::resources::LoadStringA(ModuleHandle(), 4101, names->name, names->name_size);
    if (names->description && names->description_size)
      platform::resources::LoadStringA(ModuleHandle(), 4102, names->description,
                                       names->description_size);
    ListMaker list;
    list.SetSeparator("|");
    for (const char* ext : {"mpe", "mpg", "mpeg", "tp", "ts", "m2t", "saf"}) list.Add(ext, 0);
    std::string joined;
    list.Join(joined);
    // snprintf cuts a list that is too long and still terminates it: a size of 8 leaves at most 7
    // characters.
    if (names->extensions && names->extensions_size)
      std::snprintf(names->extensions, names->extensions_size, "%s", joined.c_str());
    return 0;
  }
  // Every successful call allocates a new instance and keeps no pointer to it, so its release is
  // up to the receiver.
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new vntsrc302::CSrc302Instance;
    return 0;
  }
};

// Stays above the registrars: statics in one source file are constructed in order, so the object
// exists before its address is handed to them.
CMyPlugin g_plugin;

// Help ids for the 12xx rows are the row id plus 200, so 1204 is explained by 1404. 1413 holds a
// short caption instead, and 1215 has no 1415 entry. The 50xx rows follow no fixed offset.
const platform::resources::StringEntry kNamesJa[] = {
    {4101, "SMPTE 302m インポータ"},
    {4102, "SMPTE 302m ファイルインポータ"},
    // The settings rows and their groups.
    {1201, "ビデオ ストリーム"},
    {1202, "オーディオ ストリーム"},
    {1203, "ストリームの種類"},
    {1204, "プログラム番号"},
    {1205, "MPEG アスペクト比"},
    {1206, "フィルム デコードを強制"},
    {1207, "VBV バッファ サイズ (KB)"},
    {1208, "プロファイルとレベル"},
    {1209, "カラー フォーマット"},
    {1210, "フラグ"},
    {1211, "ステレオ/モノラル モード"},
    {1212, "AC-3 デコーダ"},
    {1213, "AC-3 デコーダの設定"},
    {1214, "オーディオ ストリームを結合"},
    {1215, "サブピクチャ ストリーム"},
    {1216, "タイムスタンプ モード"},
    {1217, "時間オフセット (ms)"},
    {5000, "フレーム レート"},
    {5001, "サンプル レート (kHz)"},
    {5006, "チャンネル"},
    {5017, "サンプルあたりのビット数"},
    {5034, "基本"},
    {5042, "入力ファイル"},
    {5043, "フレーム サイズ"},
    {5046, "ビデオ"},
    {5047, "オーディオ"},
    {5049, "長さ"},
    {5050, "インターレース"},
    {5058, "オーディオ ビット レート (kbps)"},
    {5059, "ビデオ ビット レート"},
    // The rows' help.
    {1401, "読み込むビデオ ストリームです。"},
    {1402, "読み込むオーディオ ストリームです。"},
    {1403, "ストリームの種類です。"},
    {1404, "トランスポート ストリームのプログラムです。"},
    {1405, "画像を表示するアスペクト比のコードです。"},
    {1406, "フィルム素材を元のフレーム レートで渡します。"},
    {1407, "ストリームが求めるデコーダ バッファです。"},
    {1408, "ビデオ ストリームのプロファイルとレベルです。"},
    {1409, "ビデオ ストリームのカラー フォーマットです。"},
    {1410, "オーディオ ストリームのフラグです。"},
    {1411, "オーディオ ストリームのチャンネル モードです。"},
    {1412, "AC-3 オーディオのデコーダです。"},
    {1413, "設定..."},
    {1414, "すべてのオーディオ ストリームを一つのマルチチャンネル ストリームとして渡します。"},
    {1416, "オーディオとビデオの同期の取り方です。"},
    {1417, "フリー ランでのオーディオとビデオのずれです。"},
    {1601, "ビデオのビット レートです。"},
    {6011, "オーディオのサンプルあたりのビット数です。"},
    {6057, "読み込むファイルです。"},
    {6058, "ビデオのフレーム サイズです。"},
    {6062, "ストリームの長さです。"},
    {6063, "フレームを渡すフィールド順です。"},
    {6074, "ビデオのフレーム レートです。"},
    {6075, "オーディオのサンプル レートです。"},
    {6076, "オーディオのチャンネルです。"},
    {6077, "オーディオのビット レートです。"},
};
// 1033 is the Windows language id for US English, and 1041 below is Japanese.
const platform::resources::StringTableRegistrar kTable(&g_plugin, 1033, vntsrc302::kStringsEnglish,
                                                       vntsrc302::kStringsEnglishCount);
const platform::resources::StringTableRegistrar kTableJa(&g_plugin, 1041, kNamesJa);

}  // namespace
