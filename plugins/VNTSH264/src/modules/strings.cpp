// The H.264 import's texts: the default table and its Japanese counterpart.
#include "vntsh264/strings.h"

#include <mutex>

#include "platform/resources.h"

namespace vntsh264 {

namespace {

namespace res = platform::resources;

// Rows are not in id order: 1100 sits before 1001, and 6051 before 6020. Two texts are printf
// patterns whose arguments must match in number, type and order: 1100 takes two strings, 5031 four
// integers, the video pair before the pixel pair.
const res::StringEntry kDefault[] = {
    {900, "未知发生错误"},
    {901, "局部参数无效"},
    {905, "错误媒体路径"},
    {906, "文件I/O 错误 "},
    {1000, "Sample Size"},
    {1100, "%s (%s)"},
    {1001, "Bits per audio sample"},
    {1002, "Audio Tracks"},
    {1003, "Number of audio channels"},
    {1004, "Sample Rate"},
    {1005, "Audio samples per second"},
    {1020, "Framesize"},
    {1021, "Size of the decoded pictures"},
    {1022, "Field Mode"},
    {1023, "Field order of the pictures"},
    {1024, "Frame Rate"},
    {1025, "Frames per second of the video"},
    {1030, "Compression"},
    {1031, "Video compression"},
    {1032, "Compression"},
    {1033, "Audio compression"},
    {1040, "无场"},
    {1041, "下场优先"},
    {1042, "上场优先"},
    {1050, "Level"},
    {1051, "Level of the H.264 stream"},
    {1052, "Profile"},
    {1053, "Profile of the H.264 stream"},
    {1060, "基线配置"},
    {1061, "主配置"},
    {1062, "延长配置"},
    {1063, "高配置"},
    {1070, "Load Group of Files"},
    {1071, "Load Group of Files with consecutive filenames as one Stream"},
    {4103, "H264 源"},
    {4104, "H264 输入"},
    {5002, "视频基本"},
    {5027, "Pixel Aspect X"},
    {5028, "Pixel Aspect Y"},
    {5030, "长宽比"},
    {5031, "视频: [%d : %d], 像素: [%d : %d]"},
    {5046, "视频"},
    {5047, "音频"},
    {6051, "源视频长宽比:"},
    {6052, "预期视频长宽比:"},
    {6053, "源素材像素长宽比:"},
    {6054, "预期像素长宽比:"},
    {6020, "Horizontal part of the pixel aspect ratio"},
    {6021, "Vertical part of the pixel aspect ratio"},
    {6023, "Aspect ratio of the picture and its pixels"},
};

// Covers only part of the default table's ids: 900, 1040 and 5046, for example, have no row here,
// while 918 exists only here. A translated pattern must keep the default's placeholders, as 5031
// does with its four %d in the same order.
const res::StringEntry kJapanese[] = {
    {918, "MPEGエラー"},
    {1060, "ベースラインプロファイル"},
    {1061, "メインプロファイル"},
    {1062, "拡張プロファイル"},
    {1063, "ハイプロファイル"},
    {4103, "H264 ソース"},
    {4104, "H264 インポータ"},
    {5031, "ビデオ: [%d : %d], ピクセル: [%d : %d]"},
    {1000, "サンプル サイズ"},
    {1002, "オーディオ トラック"},
    {1004, "サンプル レート"},
    {1020, "フレーム サイズ"},
    {1022, "フィールド モード"},
    {1024, "フレーム レート"},
    {1030, "圧縮"},
    {1032, "圧縮"},
    {1050, "レベル"},
    {1052, "プロファイル"},
    {1070, "ファイル グループを読み込む"},
    {5027, "ピクセル アスペクト X"},
    {5028, "ピクセル アスペクト Y"},
    {1001, "オーディオ サンプルあたりのビット数"},
    {1003, "オーディオ チャンネル数"},
    {1005, "1 秒あたりのオーディオ サンプル数"},
    {1021, "デコードした画像のサイズ"},
    {1023, "画像のフィールド順"},
    {1025, "ビデオの 1 秒あたりのフレーム数"},
    {1031, "ビデオの圧縮"},
    {1033, "オーディオの圧縮"},
    {1051, "H.264 ストリームのレベル"},
    {1053, "H.264 ストリームのプロファイル"},
    {1071, "連番のファイル名を持つファイル グループを一つのストリームとして読み込む"},
    {6020, "ピクセル アスペクト比の横の値"},
    {6021, "ピクセル アスペクト比の縦の値"},
    {6023, "画像とピクセルのアスペクト比"},
};

// Finds the module by the address of this very function, so the handle belongs to the binary this
// code is linked into, whichever program loaded it.
res::ModuleHandle Module() {
  return res::ModuleOf(reinterpret_cast<const void*>(&Module));
}

}  // namespace

void RegisterStrings() {
  // Shared by all callers: the first one registers both tables while concurrent ones wait, and
  // later calls do nothing. If registration throws, the flag stays unset and the next call tries
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    res::RegisterStringTable(Module(), res::kLanguageDefault, kDefault, std::size(kDefault), false);
    res::RegisterStringTable(Module(), res::kLanguageJapanese, kJapanese, std::size(kJapanese),
                             false);
  });
}

std::string LoadText(uint32_t id) {
  // Registering here lets a caller ask for a text without any set-up call before it.
  RegisterStrings();
  // Looks in the same module the tables were registered under. An id without a text yields the
  // fallback, not an error.
  return res::LoadString(Module(), id).value_or("");
}

}  // namespace vntsh264
