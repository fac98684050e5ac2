// The plug-in object of the DVD-Video import: identity, names, extensions and instances; the
// module's string tables.
#include <cstdio>
#include <string>

#include "platform/resources.h"
#include "tpi/plugin.h"
#include "tpiimport/list_maker.h"
#include "vntsvob/vob_instance.h"

namespace {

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
    if (names->extensions && names->extensions_size)
      std::snprintf(names->extensions, names->extensions_size, "%s", joined.c_str());
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new vntsvob::CSrcVOBInstance;
    return 0;
  }
};

CMyPlugin g_plugin;

const platform::resources::StringEntry kNames[] = {
    {4101, "DVD VOB 输入"},
    {4102, "DVD VOB 文件输入"},
    {4114, "章节%d"},
    {4131, "AC3"},
    {4132, "MPEG"},
    {4133, "PCM"},
    {4141, "Quorvik AC3 解码器"},
    {5000, "帧速率(fps)"},
    {5001, "采样率(kHz)"},
    {5006, "通道"},
    {5017, "比特 / 采样"},
    {5030, "长宽比"},
    {5034, "基本设置"},
    {5042, "源文件"},
    {5043, "视频帧尺寸"},
    {5046, "视频"},
    {5047, "音频"},
    {5049, "长度"},
    {5050, "隔行扫描"},
    {5511, "字幕"},
    {5512, "第一章节"},
    {5513, "最后章节"},
    {5514, "角"},
    {5515, "流 ID"},
    {5517, "流类型"},
    {5521, "使用时标"},
    {5522, "忽略遗失文件"},
    {5518, "解码器"},
    {5519, "使用电影解码器"},
    {5520, "解码器性能"},
    {6011, "音频每个采样的比特数。"},
    {6023, "视频的显示长宽比。"},
    {6057, "源的 VIDEO_TS.IFO 文件路径。"},
    {6062, "所选部分的长度。"},
    {6063, "视频的隔行扫描方式。"},
    {6074, "视频每秒的帧数。"},
    {6075, "音频的采样率。"},
    {6076, "音频的通道。"},
    {6511, "要转换的标题。"},
    {6512, "转换开始的章节。"},
    {6513, "转换结束的章节。"},
    {6514, "要转换的视角。"},
    {6515, "要转换的音频流。"},
    {6517, "所选音频流的编码方式。"},
    {6518, "解码 AC3 音频的解码器。"},
    {6519, "以电影帧率 24p 解码软下拉的 NTSC 视频。"},
    {6520, "解码器性能"},
    {6521, "按流的时标排列视频和音频。"},
    {6522, "缺少的 VOB 文件被跳过，转换继续。"},
    {5101, "DVD VOB 输入: 加载文件错误"},
    {8006, "文件读取错误。请检查文件名是否正确或者该文件不在使用中。"},
    {8008, "没有找到所需的MPEG解码器.请重新安装."},
    {8012, "无效 MPEG 流"},
    {8014, "内存分配错误."},
    {1100, "%s (%s)"}};
const platform::resources::StringEntry kNamesJa[] = {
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
const platform::resources::StringTableRegistrar kTable(&g_plugin, 1033, kNames);
const platform::resources::StringTableRegistrar kTableJa(&g_plugin, 1041, kNamesJa);

}  // namespace
