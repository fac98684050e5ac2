// The plug-in object of the DVD-Video import: identity, names, extensions and instances; the
// module's string tables.
#include <cstdio>
#include <string>

#include "platform/resources.h"
#include "tpi/plugin.h"
#include "tpiimport/list_maker.h"
#include "vntsvob/strings.h"
#include "vntsvob/vob_instance.h"

namespace {

// Answers a host that asks by index what the module offers, and index 1 is the one entry it knows.
// The three methods share one contract: a wrong index or a null output pointer gives 2 with
// nothing written, otherwise the result goes through the pointer and 0 comes back. They keep no
// state between calls, so they can be called in any order. The display names come from the string
// tables registered at the end, and those registrars are tied to the single plug-in object.
class CMyPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->flags = 0x20B80000;
    info->guid = {0x8AED2A92, 0x72DB, 0x4754, {0xB9, 0xD9, 0x1C, 0x68, 0xCD, 0x2F, 0x6F, 0x68}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    // Each text is optional: a null buffer or a zero size skips that field, and the call still
    // returns 0.
    if (names->name && names->name_size)
      platform::resources::LoadStringA(ModuleHandle(), 4101, names->name, names->name_size);
    if (names->description && names->description_size)
      platform::resources::LoadStringA(ModuleHandle(), 4102, names->description,
                                       names->description_size);
    ListMaker list;
    list.SetSeparator("|");
    for (const char* ext : {"ifo", "vob", "bup"}) list.Add(ext, 0);
    std::string joined;
    list.Join(joined);
    // The size bounds the copy, terminator included, and a cut list is not reported: if the joined
    // text is ifo|vob|bup, a size of 8 leaves ifo|vob.
    if (names->extensions && names->extensions_size)
      std::snprintf(names->extensions, names->extensions_size, "%s", joined.c_str());
    return 0;
  }
  // Every successful call makes a separate instance and hands it over as a raw pointer; the
  // plug-in keeps no reference to it.
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new vntsvob::CSrcVOBInstance;
    return 0;
  }
};

// Defined ahead of the registrars because objects in one source file are constructed in order of
// definition, so the plug-in exists before they receive its address.
CMyPlugin g_plugin;

// Entries are not sorted by id (7002 is followed by 4101), so a lookup cannot rely on order.
// Translations must keep the printf placeholders in type and order: 4112 takes two integers, then
// a string.
const platform::resources::StringEntry kNamesJa[] = {
    {4111, " (既定) "},
    {4112, "%d (%d チャプター, 全長 %s)"},
    {4113, "ストリームID: 0x%04X (%s)"},
    {4121, "16 x 9"},
    {4122, "4 x 3"},
    {4126, "言語なし"},
    {4136, "モノラル"},
    {4137, "ステレオ"},
    {4142, "なし"},
    {7000, "フィールドなし"},
    {7001, "ボトムフィールドファースト"},
    {7002, "トップフィールドファースト"},
    {4101, "DVD VOB インポータ"},
    {4102, "DVD VOB ファイルインポータ"},
    {4114, "チャプター%d"},
    {4131, "AC3"},
    {4132, "MPEG"},
    {4133, "PCM"},
    {4141, "Quorvik AC3 デコーダ"},
    {5000, "フレームレート(fps)"},
    {5001, "サンプリングレート(kHz)"},
    {5006, "チャンネル"},
    {5017, "ビット / サンプル"},
    {5030, "アスペクト比"},
    {5034, "基本設定"},
    {5042, "ソースファイル"},
    {5043, "フレームサイズ"},
    {5046, "ビデオ"},
    {5047, "オーディオ"},
    {5049, "長さ"},
    {5050, "インターレース"},
    {5511, "タイトル"},
    {5512, "最初のチャプター"},
    {5513, "最後のチャプター"},
    {5514, "アングル"},
    {5515, "ストリーム ID"},
    {5517, "ストリームタイプ"},
    {5521, "タイムスタンプを使用"},
    {5522, "見つからないファイルを無視"},
    {5518, "デコーダ"},
    {5519, "フィルム デコーダを使用"},
    {5520, "デコーダのプロパティ"},
    {6011, "オーディオの 1 サンプルあたりのビット数。"},
    {6023, "ビデオの表示アスペクト比。"},
    {6057, "ソースの VIDEO_TS.IFO ファイルのパス。"},
    {6062, "選んだ範囲の長さ。"},
    {6063, "ビデオのインターレース方式。"},
    {6074, "ビデオの 1 秒あたりのフレーム数。"},
    {6075, "オーディオのサンプリングレート。"},
    {6076, "オーディオのチャンネル。"},
    {6511, "変換するタイトル。"},
    {6512, "変換を始めるチャプター。"},
    {6513, "変換を終えるチャプター。"},
    {6514, "変換するアングル。"},
    {6515, "変換するオーディオ ストリーム。"},
    {6517, "選んだオーディオ ストリームの符号化方式。"},
    {6518, "AC3 オーディオを復号するデコーダ。"},
    {6519, "ソフト プルダウンの NTSC ビデオを 24p のフィルムとして復号します。"},
    {6520, "デコーダのプロパティ"},
    {6521, "ストリームのタイムスタンプでビデオとオーディオを並べます。"},
    {6522, "見つからない VOB ファイルを飛ばして変換を続けます。"},
    {5101, "DVD VOB インポータ: ファイルの読み込みエラー"},
    {8006,
     "ファイルの読み込みエラー。ファイル名が正しいか、ファイルが使用中でないか確認してください。"},
    {8008, "必要な MPEG デコーダが見つかりません。再インストールしてください。"},
    {8012, "無効な MPEG ストリーム"},
    {8014, "メモリの割り当てエラー。"},
    {1100, "%s (%s)"}};
const platform::resources::StringTableRegistrar kTable(&g_plugin, 1033, vntsvob::kStrings,
                                                       vntsvob::kStringsCount);
// 1041 is the Windows language id for Japanese, as 1033 above is for US English.
const platform::resources::StringTableRegistrar kTableJa(&g_plugin, 1041, kNamesJa);

}  // namespace
