// The framework's own texts (error messages, the common settings, the destination summary),
// in the default table and the Japanese one. Every plug-in module carries them; a plug-in may
// register its own wording for the same ids after these.
#include "framework_strings.h"

#include <mutex>

namespace {

using platform::resources::StringEntry;

// Holds the texts by id in two languages and registers them with the platform's string resources
// under the handle of the module that contains this code. Nothing is registered until
// TPIEnsureFrameworkStrings runs, so it has to be called before a text is loaded;
// TPIErrorMessage::Format does so ahead of each load. The %s marks in an error text are filled
// from left to right, and their number must agree with the arguments that the matching row of the
// error table supplies: 8040 takes one, 8045 three and 8044 four.
const StringEntry kDefault[] = {
    {5001, "Sample rate (kHz)"},
    {5002, "Video\\Basic"},
    {5003, "Audio\\Basic"},
    {5006, "Channels"},
    {5021, "Width"},
    {5022, "Height"},
    {6001, "Number of audio samples per second."},
    {6002, "Number of output audio channels."},
    {6015, "Horizontal size of the picture in pixels."},
    {6016, "Vertical size of the picture in pixels."},
    {7512, "The file name template cannot be used. Please check the folder and the base name."},
    {8039,
     "The requested operation failed and the application could not find the cause.\nPlease "
     "contact technical support with the product version, your project settings and sample "
     "files."},
    {8040,
     "Access to the file was refused by the system (the file may be write protected or you may "
     "not have the rights to use it).\nFile name: %s"},
    {8041, "The target disk is full.\nFile name: %s"},
    {8042, "A required component (module) is missing or not installed.\nModule name: %s"},
    {8043, "Failed to perform a requested operation due to File I/O error. File name: %s"},
    {8044,
     "Failed to perform an operation because a component does not expose the expected "
     "interface. \nTypically, it happens when you have a 3rd party component (eg. DirectShow) "
     "with an incompatible version. \nInterface name: %s\nObject name: %s\nObject management "
     "system name: %s\nError from the system: %s"},
    {8045,
     "A parameter is invalid or not supported.\nParameter name: %s\nGiven value: %s\nExpected "
     "value: %s"},
    {8046,
     "The stream has invalid or not supported parameters and the application failed to handle "
     "it. \nParameter name: %s\nParameter Value: %s\nExpected value: %s."},
    {8047, "The stream type is invalid or not supported.\nStream type: %s"},
    {8048,
     "Some required stream components are missing and the application failed to handle it. "
     "\nIt happens, for example, when a video processor receives an audio only stream. "
     "\nPlease make sure your project settings are correct. \nExpected component name: %s"},
    {8049,
     "The application failed to handle the project because incoming stream is too short to "
     "start the conversion. \nIt happens, for example, when the specified source file is too "
     "short or a user stop happens before the pipeline correctly initializes the system."},
    {8050,
     "The application failed to read the MPEG file because sequence headers are not found in "
     "the expected locations.\nPlease make sure the stream has a sequence header before every "
     "GOP header."},
    {8051, "The application failed to handle the stream because it's invalid or not supported."},
    {8052,
     "The GRID encoder failed due to remote agents' error. It happens when you have an agent of "
     "incompatible version or the agent cannot respond due to network failure. Problem Agent IP "
     "Address: %s"},
    {8053,
     "The GRID encoder failed due to a network problem. It happens, for example, when the "
     "connection is disconnected by timeout. \nApplication Error Code: %s"},
    {8054,
     "The GRID encoder failed because the inter-process encoder has been terminated. \nIt "
     "happens, for example, when the inter-process encoder has a fatal error due to invalid "
     "parameters."},
    {8055, "The AIFF stream is broken or not supported."},
    {8056, "Compressed AIFF streams are not supported."},
    {8057, "An error occurred while multiplexing with the FFmpeg multiplexer."},
    {8058, "The Flash encoder could not be configured."},
    {8059, "An error occurred while encoding Flash video."},
    {8060, "An error occurred after encoding Flash video."},
    {8061, "An error occurred while decoding H.264 video."},
    {8062, "An error occurred while encoding H.264 video."},
    {8063, "An error occurred while decoding AAC audio."},
    {8064, "An error occurred while encoding AAC audio."},
    {8065, "AAC stream read error: the sync header was not found."},
    {8066, "An error occurred while decoding JPEG 2000 pictures."},
    {8067, "An error occurred while encoding JPEG 2000 pictures."},
    {8068, "An error occurred while multiplexing with the MainConcept multiplexer."},
    {8069, "Omneon file: an error occurred while adding a track."},
    {8070, "An error occurred while analyzing VC-1 video."},
    {8071, "An error occurred while encoding VC-1 video."},
    {8072, "The VC-1 encoder could not be configured."},
    {8073, "The picture or sound quality of the stream is not acceptable."},
    {5097, "An error occurred while encoding DV video."},
    {5098, "An error occurred while encoding DV audio."},
};

// Carries the same ids as the default table, so a text added there needs its counterpart here. The
// %s marks must also keep the same order, because FormatWide hands out arguments purely by
// position: in 8044 they are interface, object, management system and system error in both
// languages. Numbered marks cannot be used to reorder a sentence: in "%1$s" the $ would be taken
// as the conversion letter and the s would be printed. A literal percent sign in an error text has
// to be written as "%%".
const StringEntry kJapanese[] = {
    {5001, "サンプルレート (kHz)"},
    {5002, "ビデオ\\基本"},
    {5003, "オーディオ\\基本"},
    {5006, "チャンネル数"},
    {5021, "幅"},
    {5022, "高さ"},
    {6001, "1 秒あたりのオーディオサンプル数です。"},
    {6002, "出力オーディオのチャンネル数です。"},
    {6015, "画像の水平サイズ (ピクセル) です。"},
    {6016, "画像の垂直サイズ (ピクセル) です。"},
    {7512, "ファイル名のテンプレートを使用できません。フォルダとベース名を確認してください。"},
    {8039,
     "要求された処理に失敗しましたが、原因を特定できませんでした。\n製品のバージョン、"
     "プロジェクトの設定とサンプルファイルを添えてテクニカルサポートにお問い合わせください。"},
    {8040,
     "システムによりファイルへのアクセスが拒否されました "
     "(書き込み保護または権限不足)。\nファイル名: %s"},
    {8041, "出力先のディスクがいっぱいです。\nファイル名: %s"},
    {8042,
     "必要なコンポーネント (モジュール) "
     "が見つからないか、インストールされていません。\nモジュール名: %s"},
    {8043, "ファイル I/O エラーのため、要求された処理を実行できませんでした。ファイル名: %s"},
    {8044,
     "コンポーネントが必要なインターフェイスを公開していないため、処理を実行できませんでした。"
     "\n互換性のないバージョンのサードパーティ製コンポーネント (DirectShow など) がある場合に"
     "発生します。\nインターフェイス名: %s\nオブジェクト名: %s\nオブジェクト管理システム名: "
     "%s\nシステムからのエラー: %s"},
    {8045,
     "パラメータが無効か、サポートされていません。\nパラメータ名: %s\n指定値: %s\n期待値: %s"},
    {8046,
     "ストリームに無効またはサポートされていないパラメータがあり、処理できませんでした。"
     "\nパラメータ名: %s\nパラメータ値: %s\n期待値: %s。"},
    {8047, "ストリームの種類が無効か、サポートされていません。\nストリームの種類: %s"},
    {8048,
     "必要なストリーム要素が見つからず、処理できませんでした。\n例えば、ビデオ処理に"
     "オーディオのみのストリームが渡された場合に発生します。\nプロジェクトの設定を確認して"
     "ください。\n必要な要素名: %s"},
    {8049,
     "入力ストリームが短すぎるため、変換を開始できませんでした。\n例えば、ソースファイルが"
     "短すぎる場合や、初期化が終わる前にユーザーが停止した場合に発生します。"},
    {8050,
     "シーケンスヘッダが期待される位置に見つからないため、MPEG ファイルを読み込めませんでした。"
     "\nすべての GOP ヘッダの前にシーケンスヘッダがあることを確認してください。"},
    {8051, "ストリームが無効か、サポートされていないため、処理できませんでした。"},
    {8052,
     "リモートエージェントのエラーにより GRID エンコーダが失敗しました。互換性のない"
     "エージェントか、ネットワーク障害で応答できない場合に発生します。問題のエージェントの IP "
     "アドレス: %s"},
    {8053,
     "ネットワークの問題により GRID エンコーダが失敗しました。例えば、タイムアウトで接続が"
     "切断された場合に発生します。\nアプリケーションエラーコード: %s"},
    {8054,
     "プロセス間エンコーダが終了したため、GRID エンコーダが失敗しました。\n例えば、無効な"
     "パラメータによりプロセス間エンコーダで致命的なエラーが起きた場合に発生します。"},
    {8055, "AIFF ストリームが壊れているか、サポートされていません。"},
    {8056, "圧縮された AIFF ストリームはサポートされていません。"},
    {8057, "FFmpeg マルチプレクサでの多重化中にエラーが発生しました。"},
    {8058, "Flash エンコーダを設定できませんでした。"},
    {8059, "Flash ビデオのエンコード中にエラーが発生しました。"},
    {8060, "Flash ビデオのエンコード後の処理でエラーが発生しました。"},
    {8061, "H.264 ビデオのデコード中にエラーが発生しました。"},
    {8062, "H.264 ビデオのエンコード中にエラーが発生しました。"},
    {8063, "AAC オーディオのデコード中にエラーが発生しました。"},
    {8064, "AAC オーディオのエンコード中にエラーが発生しました。"},
    {8065, "AAC ストリームの読み込みエラー: 同期ヘッダが見つかりません。"},
    {8066, "JPEG 2000 のデコード中にエラーが発生しました。"},
    {8067, "JPEG 2000 のエンコード中にエラーが発生しました。"},
    {8068, "MainConcept マルチプレクサでの多重化中にエラーが発生しました。"},
    {8069, "Omneon ファイル: トラックの追加中にエラーが発生しました。"},
    {8070, "VC-1 ビデオの解析中にエラーが発生しました。"},
    {8071, "VC-1 ビデオのエンコード中にエラーが発生しました。"},
    {8072, "VC-1 エンコーダを設定できませんでした。"},
    {8073, "ストリームの画質または音質が許容範囲外です。"},
    {5097, "DV ビデオのエンコード中にエラーが発生しました。"},
    {5098, "DV オーディオのエンコード中にエラーが発生しました。"},
};

}  // namespace

// Finds the module by asking which one contains this very function, so no handle has to be passed
// in from the module's entry point. Where several modules each carry a copy of this code, each
// copy looks itself up by its own address. Registration and loading must both use this handle, or
// the ids would be sought under a different module from the one they were stored under.
platform::resources::ModuleHandle TPIModuleHandle() {
  // Looked up on the first call and kept. Initialising a local static is thread-safe, so callers
  // need no lock of their own.
  static const platform::resources::ModuleHandle handle =
      platform::resources::ModuleOf(reinterpret_cast<const void*>(&TPIModuleHandle));
  return handle;
}

// Can be called as often as needed and from several threads. The first call does the work, callers
// that arrive meanwhile wait for it, and later ones return at once; when it returns, both
// registration calls have been made. A plug-in that wants its own wording for these ids should
// call this first and register its table afterwards, so that its entries come later than these.
void TPIEnsureFrameworkStrings() {
  static std::once_flag once;
  // If a registration throws, call_once leaves the flag unset and passes the exception on, so the
  // next caller tries again from the default table.
  std::call_once(once, [] {
    // Fetched once so that both languages are filed under the same handle.
    const auto module = TPIModuleHandle();
    // The count is worked out from the array itself, so adding or removing an entry needs no
    // change here. The table has static storage, which keeps the pointer valid for as long as the
    // module stays loaded.
    platform::resources::RegisterStringTable(module, platform::resources::kLanguageDefault,
                                             kDefault, sizeof kDefault / sizeof kDefault[0], false);
    // Registered under its own language with the same ids, so these texts stand beside the default
    // ones as a second table for the module.
    platform::resources::RegisterStringTable(module, platform::resources::kLanguageJapanese,
                                             kJapanese, sizeof kJapanese / sizeof kJapanese[0],
                                             false);
  });
}
