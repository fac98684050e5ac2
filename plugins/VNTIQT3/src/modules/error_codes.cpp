// Result codes of the QuickTime import and the texts behind them.
#include "vntiqt3/error_codes.h"

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <numeric>

#include "platform/resources.h"
#include "qvqt2/exceptions.h"

namespace vntiqt3 {

namespace {

namespace res = platform::resources;

// Turns failures into numeric result codes and links the codes listed in kCodes to string ids,
// whose texts it registers in two languages. An exception caught in this process goes through
// QtExceptionCode, a grid failure through IpcErrorCode; both pass the library's numbers from 1000
// upwards to QtRunTimeErrorCode, so one mapping serves local and worker errors alike. LookupCode
// then takes the code to its string id and flags, and the text behind that id is registered by
// RegisterStrings. A new code therefore needs a row in kCodes, a text in kDefault and a branch in
// one of the mappers. JoinLines and GuessFieldOrder are independent helpers that keep no state.
struct CodeEntry {
  int code;
  uint32_t string_id;
};

// Codes up to 0x0A200007 carry the flags value 1, the others 2.
const CodeEntry kCodes[] = {
    {0x0A200001, 3310}, {0x0A200002, 3311}, {0x0A200003, 3312}, {0x0A200004, 3313},
    {0x0A200005, 3314}, {0x0A200006, 3316}, {0x0A200007, 3315}, {0x0A200008, 3321},
    {0x0A200009, 3360}, {0x0A20000A, 3367}, {0x0A20000B, 3352}, {0x0A20000C, 3368},
    {0x0A20000D, 3327}, {0x0A20000E, 3326}, {0x0A20000F, 3322}, {0x0A200010, 3323},
    {0x0A200011, 3356}, {0x0A200012, 3361}, {0x0A200013, 3369}, {0x0A200014, 3370},
    {0x0A200015, 3371}, {0x0A200016, 3372}, {0x0A200017, 3373}, {0x0A200018, 3374},
    {0x0A200019, 3375}, {0x0A20001A, 3376}, {0x0A20001B, 3377}, {0x0A20001C, 3378},
    {0x0A20001D, 3379}, {0x0A20001E, 3380}, {0x0A20001F, 3381}, {0x0A200020, 3382},
    {0x0A200021, 3383}, {0x0A200022, 3384}, {0x0A200023, 3385}, {0x0A200024, 3386},
    {0x0A200025, 3387}, {0x0A200026, 3388}, {0x0A200027, 3389}, {0x0A200028, 3330},
    {0x0A200029, 3390}, {0x0A20002A, 3391}, {0x0A20002B, 3392}, {0x0A20002D, 3393},
    {0x0A20002E, 3394}, {0x0A20002F, 3395},
};

// Every string id used in kCodes has its text here, so a row added there needs one added here too.
// The rows are not sorted by id: 3700 comes first, and 3316 stands before 3315. Some texts have a
// structure that must survive editing: 3600 is a list with one entry per line, in the order of the
// frame mode values 0, 1 and 2, and 5031 is a format string that takes four integers, the video
// ratio first and the pixel ratio second.
const res::StringEntry kDefault[] = {
    {3700, "QuickTime Source"},
    {3701, "Reads QuickTime movie files"},
    {3310, "QT Reader : The player could not be opened."},
    {3311, "QT Reader : The player could not be started."},
    {3312, "QT Reader : An error occurred while stopping the player."},
    {3313, "QT Reader : The play position could not be set."},
    {3314, "QT Reader : The play position could not be read."},
    {3316, "QT Reader : The player could not update its picture."},
    {3315, "QT Reader : An error occurred while closing the player."},
    {3321, "QT Reader : A resource string was not found."},
    {3360, "QT Reader : A parameter does not match."},
    {3367, "A fatal error occurred."},
    {3352, "QT Reader : The requested file or folder does not exist."},
    {3368, "The output file could not be created. Check that the target path is valid."},
    {3327, "QT Reader : The movie contains damaged video or audio media."},
    {3326, "QT Reader : The movie contains damaged video or audio tracks."},
    {3322, "QT Reader : The file is not a valid movie file."},
    {3323, "QT Reader : Memory could not be allocated."},
    {3356, "QT Reader : Video or audio samples cannot be taken from the source file."},
    {3361, "QT Reader : A QuickTime component cannot be found."},
    {3369,
     "A required DLL could not be loaded. Check that xqedvh.dll and xqempeg3.dll are "
     "installed in the plug-in folder."},
    {3370, "The decoder or encoder settings could not be obtained."},
    {3371,
     "Too little media arrived to make a sound file (cancelled by the user or a fault of "
     "the source). The output may be damaged."},
    {3372, "An error occurred while creating a video or audio track. Check the frame size."},
    {3373,
     "An error occurred while creating video or audio media. Check the frame rate and the "
     "audio sample rate."},
    {3374, "An error occurred at the start of media editing or after it."},
    {3375, "An error occurred while placing the movie resource in the data fork."},
    {3376, "An error occurred while creating a streaming movie. Check the streaming settings."},
    {3377,
     "There is an error when store movie resource as the first atom in the data fork.(Fast "
     "start)."},
    {3378, "There is an error when add meta data in quick time format."},
    {3379, "There is a video encoding error."},
    {3380, "There is a audio encoding error."},
    {3381, "There is a video decoding error."},
    {3382, "There is a audio decoding error."},
    {3383, "There is an error when create a media handler."},
    {3384, "There is an error when add a reference track to movie."},
    {3385, "There is an mis-match between display time and decoding time."},
    {3386, "There is an mis-match between video sample and time stamp."},
    {3387, "There is an error when try to get chapter marker."},
    {3388, "There is an error when try to get time code."},
    {3389, "Currently we do not support file whose edit rate is not 1."},
    {3330, "QT Reader : Initialisation failed."},
    {3390, "The parameter is not allowed by interface definition."},
    {3391,
     "There is an error when create a process. Reinstall Mirellcoder maay solve the "
     "problem."},
    {3392, "There is an inter-process communication error."},
    {3393, "There is no video codec to decode the movie file, please download the codec."},
    {3394, "The source file contains corrupted data, conversion can not complete."},
    {3395, "Due to Copyright issues, file cannot be converted."},
    {3404, "Mix / Non-Mix mode"},
    {3502, "Whether QuickTime renders the tracks together or one track is read on its own"},
    {3405, "Grid decoding"},
    {3503, "Decode the video in several worker processes"},
    {3600, "Progressive\nBottom field first\nTop field first"},
    {3613, "Mix Mode"},
    {3614, "Non-Mix Mode"},
    {5024, "Input"},
    {5046, "Video"},
    {5047, "Audio"},
    {5042, "Input file"},
    {6057, "The movie being read"},
    {5043, "Video frame size"},
    {6058, "Size of the delivered pictures"},
    {5044, "Video codec"},
    {6059, "Compression of the video track"},
    {5045, "Audio codec"},
    {6060, "Compression of the audio track"},
    {5050, "Interlace"},
    {6063, "Field order of the pictures"},
    {5006, "Channels"},
    {6076, "Number of audio channels"},
    {5001, "Sample rate (kHz)"},
    {6075, "Audio samples per second"},
    {3317, "Default"},
    {3318, "UYVY"},
    {3319, "YUYV"},
    {3320, "RGBA"},
    {3747, "Colour format"},
    {3748, "Pixel format of the delivered pictures"},
    {3406, "Gamma information"},
    {3407, "The gamma the movie states for its pictures"},
    {3408, "Change the gamma value"},
    {3409, "Correct the pictures from the movie's gamma to the gamma below"},
    {3410, "Gamma value"},
    {3411, "The gamma the pictures are corrected to"},
    {3751, "N/A"},
    {3702, "Movie properties"},
    {3703, "Movie properties"},
    {3704, "Shows the details of the movie and its tracks"},
    {3601, "Mono"},
    {3603, "Stereo"},
    {3615, "Quadraphonic"},
    {3616, "5.1"},
    {3617, "7.1"},
    {3604, "Use all Video/Flash/Text Tracks"},
    {3605, "Use Video Track"},
    {3609, "Use all Audio Tracks"},
    {3610, "Use Audio Track"},
    {3612, "mixed tracks"},
    {3706, "Track mode"},
    {3707, "Which tracks are read"},
    {3749, "Fixed frame rate"},
    {3750, "Deliver the pictures at one fixed rate instead of the movie's own times"},
    {3504, "Number of processes"},
    {3505, "Worker processes that decode the video"},
    {5000, "Frame rate (fps)"},
    {6074, "Pictures per second of the video track"},
    {5049, "Length"},
    {6062, "Duration of the movie"},
    {5017, "Bits per sample"},
    {6011, "Size of one audio sample"},
    // The pixel-aspect rows and their dialog.
    {5027, "Pixel aspect X"},
    {5028, "Pixel aspect Y"},
    {5030, "Aspect ratio"},
    {5031, "Video: [%d : %d], Pixel: [%d : %d]"},
    {6020, "Width of one pixel of the movie, against its height"},
    {6021, "Height of one pixel of the movie, against its width"},
    {6023, "Shape of the picture and of its pixels; click to choose from the usual ratios"},
    {6051, "Source display aspect ratio:"},
    {6053, "Source pixel aspect ratio:"},
};

// Holds only part of the ids in kDefault; 3311 and 3702, for example, exist in the default table
// alone. A translated text has to keep the structure of its counterpart: the three lines of 3600
// stay in the same order, and 5031 keeps its four %d with the video pair before the pixel pair,
// because the arguments are matched by position.
const res::StringEntry kJapanese[] = {
    {3700, "QuickTime ソース"},
    {3701, "QuickTime ムービーファイルを読み込みます"},
    {3367, "致命的なエラーが発生しました。"},
    {3392, "プロセス間通信エラーが発生しました。"},
    {3613, "ミックスモード"},
    {3614, "非ミックスモード"},
    {3310, "QT Reader : プレーヤーを開けませんでした。"},
    {3322, "QT Reader : 有効なムービーファイルではありません。"},
    {3326, "QT Reader : ムービーに破損したビデオまたはオーディオトラックがあります。"},
    {3327, "QT Reader : ムービーに破損したビデオまたはオーディオメディアがあります。"},
    {3352, "QT Reader : 指定されたファイルまたはフォルダーが存在しません。"},
    {3381, "ビデオのデコードでエラーが発生しました。"},
    {3382, "オーディオのデコードでエラーが発生しました。"},
    {3394, "ソースファイルに破損したデータがあるため、変換を完了できません。"},
    {3600, "プログレッシブ\nボトムフィールドファースト\nトップフィールドファースト"},
    {3601, "モノラル"},
    {3603, "ステレオ"},
    {3615, "4チャンネル"},
    {3616, "5.1"},
    {3617, "7.1"},
    {3612, "複数トラック"},
    {3749, "固定フレームレート"},
    {5024, "入力"},
    {5046, "ビデオ"},
    {5047, "オーディオ"},
    {5042, "入力ファイル"},
    {5049, "長さ"},
    {5000, "フレームレート (fps)"},
    {5043, "ビデオフレームサイズ"},
    {5044, "ビデオコーデック"},
    {5045, "オーディオコーデック"},
    {5050, "インターレース"},
    {5006, "チャンネル"},
    {5001, "サンプルレート (kHz)"},
    {5027, "ピクセル アスペクト X"},
    {5028, "ピクセル アスペクト Y"},
    {5030, "アスペクト比"},
    {5031, "ビデオ: [%d : %d], ピクセル: [%d : %d]"},
    {6051, "ソースの表示アスペクト比:"},
    {6053, "ソースのピクセル アスペクト比:"},
    // The rows' help.
    {3502, "QuickTime がトラックをまとめて再生するか、一つのトラックだけを読むかです"},
    {3503, "ビデオを複数のワーカー プロセスでデコードします"},
    {6057, "読み込むムービーです"},
    {6058, "渡す画像のサイズです"},
    {6059, "ビデオ トラックの圧縮です"},
    {6060, "オーディオ トラックの圧縮です"},
    {6063, "画像のフィールド順です"},
    {6076, "オーディオ チャンネル数です"},
    {6075, "1 秒あたりのオーディオ サンプル数です"},
    {3748, "渡す画像のピクセル形式です"},
    {3407, "ムービーが画像について示すガンマです"},
    {3409, "画像をムービーのガンマから下のガンマに補正します"},
    {3411, "画像を補正する先のガンマです"},
    {3704, "ムービーとそのトラックの詳細を表示します"},
    {3707, "読み込むトラックです"},
    {3750, "画像をムービー自身の時刻ではなく一定のレートで渡します"},
    {3505, "ビデオをデコードするワーカー プロセスです"},
    {6074, "ビデオ トラックの 1 秒あたりの画像数です"},
    {6062, "ムービーの長さです"},
    {6011, "オーディオ サンプル一つのサイズです"},
    {6020, "ムービーの 1 ピクセルの高さに対する幅です"},
    {6021, "ムービーの 1 ピクセルの幅に対する高さです"},
    {6023, "画像とピクセルの形です。クリックすると一般的な比率から選べます"},
};

// Passes the function's own address, so the lookup starts from code that lies in this module and
// needs neither a file name nor a handle stored at load time.
res::ModuleHandle Module() {
  return res::ModuleOf(reinterpret_cast<const void*>(&Module));
}

}  // namespace

// May be called repeatedly and from several threads: the first call registers both tables, and
// callers that arrive meanwhile wait until it has finished. If a registration throws, the flag
// stays unset and the next call starts again with the default table. The tables have static
// storage, so the pointers handed over here do not dangle when the function returns.
void RegisterStrings() {
  static std::once_flag once;
  std::call_once(once, [] {
    res::RegisterStringTable(Module(), res::kLanguageDefault, kDefault, std::size(kDefault), false);
    res::RegisterStringTable(Module(), res::kLanguageJapanese, kJapanese, std::size(kJapanese),
                             false);
  });
}

// Maps the library's run-time error numbers by offset within contiguous blocks. 1001 gives
// 0x0A200011 and 1014 gives 0x0A20001E, since 13 is added to the base; 1017 gives 0x0A200021 and
// 1024 gives 0x0A200028. Because the offsets are computed, inserting a code in the middle of a
// block would shift the meaning of those after it.
int QtRunTimeErrorCode(int32_t number) {
  if (number == 1000) return 0x0A200010;
  if (number >= 1001 && number <= 1014) return 0x0A200011 + (number - 1001);
  // The two decoding texts are in the other order than their numbers.
  if (number == 1015) return 0x0A200020;
  // 1016 has to reach the video decoding text (3381) and 1015 the audio one (3382), which is why
  // this pair cannot be folded into the ranges around it.
  if (number == 1016) return 0x0A20001F;
  if (number >= 1017 && number <= 1024) return 0x0A200021 + (number - 1017);
  // The last three numbers skip 0x0A200029 to 0x0A20002C; the first three of those codes are given
  // out by IpcErrorCode and QtExceptionCode for other failures.
  if (number == 1025) return 0x0A20002D;
  if (number == 1026) return 0x0A20002E;
  if (number == 1027) return 0x0A20002F;
  // The general failure value for numbers outside the mapping. It has no row in kCodes, so
  // LookupCode returns false for it.
  return 2;
}

// Most grid failures are decided by the code alone, and the detail text is then ignored. Only 1006
// leaves the switch and goes on to read the detail, which carries the number of the error raised
// in the worker. An unknown code returns 2 at once, whatever the detail says.
int IpcErrorCode(int32_t code, const std::string& detail) {
  switch (code) {
    case 1000:
      return 0x0A200027;
    case 1001:
      return 0x0A200010;
    case 1002:
    case 1004:
      // Both numbers end in the inter-process communication text, so the difference between them
      // is lost to the caller from here on.
      return 0x0A20002B;
    case 1003:
      return 0x0A20002A;
    case 1005:
      return 0x0A200009;
    case 1006:
      break;
    default:
      return 2;
  }
  // strtol reads the leading digits and stops at the first other character, so text after the
  // number does no harm. An empty or non-numeric detail yields 0, which neither range below
  // accepts, and the result is 2.
  const long worker = std::strtol(detail.c_str(), nullptr, 10);
  // Indexed directly by the worker's number; slot 0 is padding that the range check keeps from
  // being read. Slots 2 to 8 hold the same codes, in the same order, as the first seven tests of
  // QtExceptionCode, so a failure gets the same code whether it arose here or in a worker. A
  // detail of "3" gives 0x0A20000C. Change the two places together.
  static const int kWorker[] = {0,          0x0A20002B, 0x0A20000B, 0x0A20000C, 0x0A200009,
                                0x0A200029, 0x0A20000D, 0x0A20000E, 0x0A20000F, 0x0A20000A};
  if (worker >= 1 && worker <= 9) return kWorker[worker];
  // Larger numbers are run-time errors and share the local mapping: a detail of "1016" gives
  // 0x0A20001F. The range check comes before the cast, so the value fits 32 bits.
  if (worker >= 1000 && worker <= 1024) return QtRunTimeErrorCode(int32_t(worker));
  return 2;
}

// Tests the exception's dynamic type from top to bottom and the first match wins, so a type
// derived from another one listed here must be tested before its base. Run-time errors are the
// only ones whose own number is consulted.
int QtExceptionCode(const std::exception& e) {
  if (dynamic_cast<const qvqt2::QTOpenFileException*>(&e)) return 0x0A20000B;
  if (dynamic_cast<const qvqt2::QTCreateFileException*>(&e)) return 0x0A20000C;
  if (dynamic_cast<const qvqt2::QTInvalidParameterException*>(&e)) return 0x0A200009;
  if (dynamic_cast<const qvqt2::QTNotSupportException*>(&e)) return 0x0A200029;
  if (dynamic_cast<const qvqt2::QTInvalidMediaException*>(&e)) return 0x0A20000D;
  if (dynamic_cast<const qvqt2::QTInvalidTrackException*>(&e)) return 0x0A20000E;
  if (dynamic_cast<const qvqt2::QTInvalidMovieException*>(&e)) return 0x0A20000F;
  if (auto* r = dynamic_cast<const qvqt2::QTRunTimeException*>(&e))
    return QtRunTimeErrorCode(r->GetNumber());
  // 0 means that the exception is none of the library types above. That differs from 2, which
  // stands for a run-time exception whose number is not mapped.
  return 0;
}

// Searches kCodes from the front. Either output pointer may be null when the caller does not need
// that value. When the code has no row, as with 0, 2 or 0x0A20002C, the function returns false and
// leaves both outputs untouched, so the caller must check the result before using them.
bool LookupCode(int code, uint32_t* string_id, uint32_t* flags) {
  for (const CodeEntry& c : kCodes) {
    if (c.code != code) continue;
    if (string_id) *string_id = c.string_id;
    if (flags) *flags = code <= 0x0A200007 ? 1 : 2;
    return true;
  }
  return false;
}

// Puts a newline between entries but none after the last: "a" and "b" become "a\nb", and an empty
// list gives an empty string. Empty entries keep their line, so positions still match the input;
// an entry that itself contains a newline would count as two.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Guesses from the picture size and the fraction num/den alone, without looking at a picture. 3 is
// the answer whenever nothing more specific applies, including a zero or negative fraction. With
// 900900/1, 720x480 gives 1, 1920x1080 gives 2 and 1280x720 gives 3.
int32_t GuessFieldOrder(int32_t w, int32_t h, int64_t num, int64_t den) {
  if (den <= 0 || num <= 0) return 3;
  // Reducing first lets equal fractions compare equal: 1801800/2 becomes 900900/1 and is
  // recognised. Both terms are positive here, so the divisor is at least 1.
  const int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  const bool ntsc = num == 900900 && den == 1;
  const bool pal = num == 1080000 && den == 1;
  if (!ntsc && !pal) return 3;
  // Odd heights are sorted out before the widths are looked at, so 720x487 gives 3 although width
  // 720 otherwise gives 1.
  if (h % 2) return 3;
  switch (w) {
    case 352:
      return h > 288 ? 1 : 3;
    case 704:
    case 720:
    case 856:
    case 1024:
      return 1;
    case 480:
      return h == 480 ? 1 : 3;
    case 640:
      // At this width 480 lines, or 400 and fewer, give 3, and other even heights give 1: 640x360
      // yields 3, 640x512 yields 1.
      return h == 480 || h <= 400 ? 3 : 1;
    case 1440:
    case 1920:
      return h == 1080 ? 2 : 3;
    default:
      return 3;
  }
}

}  // namespace vntiqt3
