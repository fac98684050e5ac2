// The program's texts, by number.
#include "tv3app/strings.h"

#include "platform/resources.h"

namespace tv3app {

namespace {

using platform::resources::StringEntry;

// Holds the program's texts in two languages and hands them out by number. Both tables are
// registered with platform::resources during static initialisation, and LoadText then looks an id
// up there instead of searching the arrays itself. Texts with % fields come back unformatted, so
// the caller must supply arguments of the right types in the right order: IDS_FORMAT_FULL with the
// longs 1920 and 1080, the double 25.0 and the long 1500 gives "1920x1080, 25.00 fps, 1500
// frames". Changing a field here means changing its callers and the other table too.
const StringEntry kStrings[] = {
    {IDS_APP_TITLE, "Veltrane Transvue 3"},
    {IDS_IDLE, "Ready"},
    {IDS_OLE_INIT_FAILED, "The system libraries could not be initialised."},
    {IDS_PAGE_SOURCES, "Sources"},
    {IDS_PAGE_TARGETS, "Targets"},
    {IDS_PAGE_CONVERT, "Conversion"},
    {IDS_CANNOT_OPEN_FILE, "The file cannot be opened."},
    {IDS_VERSION, "Version %s"},
    {IDS_QUEUE, "Queue"},
    {IDS_ENGINE_MISSING,
     "Transvue 3 cannot start: the conversion engine is missing or its installation failed, or "
     "software the engine needs is missing or too old."},
    {IDS_PRESS_START, "Press Start to convert."},
    {IDS_LENGTH, "Length"},
    {IDS_OPEN_FOLDER_FAILED, "The folder cannot be opened."},
    {IDS_CANNOT_START_APP, "The application cannot be started."},
    {IDS_NO_MEMORY, "Not enough memory."},
    {IDS_PAUSE_FAILED, "The conversion could not be paused or resumed."},
    {IDS_UNKNOWN_ERROR, "An error of no known cause occurred."},
    {IDS_CONVERTING, "Converting"},
    {IDS_CANNOT_READ_FILE, "The file cannot be read."},
    {IDS_PLUGIN_FAILED, "The plug-in cannot be opened."},
    {IDS_DROPLET_FAILED, "The droplet cannot be read."},
    {IDS_PROJECT_FILE, "Transvue 3 Project"},
    {IDS_SAVE_PROJECT, "Do you want to save the current project?"},
    {IDS_SOURCE_COUNT, "Sources: %d"},
    {IDS_TARGET_COUNT, "Targets: %d"},
    {IDS_STITCHED_LENGTH, "Length: %s"},
    {IDS_SAVE_ON_EXIT, "Do you want to save this project?"},
    {IDS_ACKNOWLEDGEMENTS, "Transvue 3 uses FFmpeg, LAME, libdvdread, libxml2, zlib and Cairo."},
    {IDS_FORMAT_RATE, "%3.2f fps, %ld frames"},
    {IDS_FORMAT_FULL, "%ldx%ld, %3.2f fps, %ld frames"},
    {IDS_FORMAT_SIZE, "%ldx%ld"},
    {IDS_WIZARD_ONE_SOURCE,
     "The wizard can take only one source. Do you want to open the full program instead?"},
    {IDS_LOADING_PROGRAM, "Initialising %s"},
    {IDS_LOADING_LIBRARIES, "Loading the libraries"},
    {IDS_LOADING_PLUGINS, "Loading the plug-ins"},
    {IDS_TARGET_FILE_FAILED, "Creating the target file failed."},
    {IDS_MODULE, "Module"},
    {IDS_MODULE_INFO, "Module information"},
    {IDS_SETTINGS_BACK, "Use settings"},
    {IDS_STOPPING, "Stopping after the current file ..."},
    {IDS_FARM_MONITOR, "Farm monitor"},
    {IDS_FARM_WATCH_FOLDER, "Watch folders"},
    {IDS_NOT_AVAILABLE_YET, "%s is not available yet."},
    {IDS_TARGETDIR_UNUSABLE, "The target folder %s cannot be used: %s."},
    {IDS_LOG_UNUSABLE, "The log file %s cannot be written: %s."},
    {IDS_NAME_NOT_UTF8, "The name %s cannot be used: it is not UTF-8 text."},
    {IDS_ENDED_EARLY, "The conversion ended before the end; this output was not written: %s"},
    {IDS_STOPPED_BY_SIGNAL, "Stopped: the program was asked to end (%s)."},
    {IDS_STOP_TO_CLOSE,
     "A conversion is running. Do you want to stop it and close Transvue 3?\n\nThe files "
     "being written will not be complete."},
    {IDS_WIZARD_NEEDS_USER, "The wizard needs a user at a display, and %s."},
    // The buttons of the wizard's sheet.
    {61245, "Next >>"},
    {61246, "<< Back"},
    {61247, "Cancel"},
};

// The second language's texts; the same ids, the same format fields in the same order.
const StringEntry kStringsJapanese[] = {
    {IDS_IDLE, "準備完了"},
    {IDS_OLE_INIT_FAILED, "システム ライブラリを初期化できません。"},
    {IDS_PAGE_SOURCES, "ソース"},
    {IDS_PAGE_TARGETS, "ターゲット"},
    {IDS_PAGE_CONVERT, "変換"},
    {IDS_CANNOT_OPEN_FILE, "ファイルを開けません。"},
    {IDS_VERSION, "バージョン %s"},
    {IDS_QUEUE, "キュー"},
    {IDS_ENGINE_MISSING,
     "Transvue 3 を開始できません: 変換エンジンが見つからないかインストールに失敗したか、"
     "エンジンに必要なソフトウェアがないか古すぎます。"},
    {IDS_PRESS_START, "開始を押すと変換します。"},
    {IDS_LENGTH, "長さ"},
    {IDS_OPEN_FOLDER_FAILED, "フォルダを開けません。"},
    {IDS_CANNOT_START_APP, "アプリケーションを開始できません。"},
    {IDS_NO_MEMORY, "メモリが足りません。"},
    {IDS_PAUSE_FAILED, "変換を一時停止または再開できませんでした。"},
    {IDS_UNKNOWN_ERROR, "原因不明のエラーが発生しました。"},
    {IDS_CONVERTING, "変換中"},
    {IDS_CANNOT_READ_FILE, "ファイルを読み込めません。"},
    {IDS_PLUGIN_FAILED, "プラグインを開けません。"},
    {IDS_DROPLET_FAILED, "ドロップレットを読み込めません。"},
    {IDS_PROJECT_FILE, "Transvue 3 プロジェクト"},
    {IDS_SAVE_PROJECT, "現在のプロジェクトを保存しますか?"},
    {IDS_SOURCE_COUNT, "ソース: %d"},
    {IDS_TARGET_COUNT, "ターゲット: %d"},
    {IDS_STITCHED_LENGTH, "長さ: %s"},
    {IDS_SAVE_ON_EXIT, "このプロジェクトを保存しますか?"},
    {IDS_ACKNOWLEDGEMENTS,
     "Transvue 3 は FFmpeg、LAME、libdvdread、libxml2、zlib、Cairo を使用しています。"},
    {IDS_FORMAT_RATE, "%3.2f fps, %ld フレーム"},
    {IDS_FORMAT_FULL, "%ldx%ld, %3.2f fps, %ld フレーム"},
    {IDS_WIZARD_ONE_SOURCE,
     "ウィザードで扱えるソースは一つだけです。代わりにプログラム全体を開きますか?"},
    {IDS_LOADING_PROGRAM, "%s を初期化しています"},
    {IDS_LOADING_LIBRARIES, "ライブラリを読み込んでいます"},
    {IDS_LOADING_PLUGINS, "プラグインを読み込んでいます"},
    {IDS_TARGET_FILE_FAILED, "ターゲット ファイルを作成できませんでした。"},
    {IDS_MODULE, "モジュール"},
    {IDS_MODULE_INFO, "モジュール情報"},
    {IDS_SETTINGS_BACK, "設定を使う"},
    {IDS_STOPPING, "現在のファイルの後で停止しています ..."},
    {IDS_FARM_MONITOR, "ファーム モニタ"},
    {IDS_FARM_WATCH_FOLDER, "監視フォルダ"},
    {IDS_NOT_AVAILABLE_YET, "%s はまだ使用できません。"},
    {IDS_TARGETDIR_UNUSABLE, "ターゲット フォルダ %s は使用できません: %s。"},
    {IDS_LOG_UNUSABLE, "ログ ファイル %s に書き込めません: %s。"},
    {IDS_NAME_NOT_UTF8, "名前 %s は使用できません: UTF-8 のテキストではありません。"},
    {IDS_ENDED_EARLY, "変換が最後まで終わらなかったため、この出力は書き込まれませんでした: %s"},
    {IDS_STOPPED_BY_SIGNAL, "停止しました: プログラムに終了が求められました (%s)。"},
    {IDS_STOP_TO_CLOSE,
     "変換を実行中です。変換を停止して Transvue 3 を閉じますか?\n\n書き出し中のファイルは"
     "完全になりません。"},
    {IDS_WIZARD_NEEDS_USER, "ウィザードにはディスプレイの前のユーザーが必要です。%s。"},
    {61245, "次へ >>"},
    {61246, "<< 戻る"},
    {61247, "キャンセル"},
};

// The address of kStrings serves as the key for the registration, and LoadText passes the same
// address to ModuleOf, so the two must stay in step. No entry count is given here, so a text added
// to the table needs no change on this line. Since this object is set up during static
// initialisation, a LoadText call from another source file's static initialiser may come before
// the table is registered.
const platform::resources::StringTableRegistrar kRegistrar(&kStrings,
                                                           platform::resources::kLanguageDefault,
                                                           kStrings);
// Registered under the address of kStrings as well, not that of its own table, so that both
// languages belong to the key LoadText uses. The Japanese table has no entries for IDS_APP_TITLE
// and IDS_FORMAT_SIZE, a product name and a pattern without words; every other id of the default
// table is there, including the three numeric button ids.
const platform::resources::StringTableRegistrar kRegistrarJapanese(
    &kStrings, platform::resources::kLanguageJapanese, kStringsJapanese);

}  // namespace

// An id that the lookup does not find gives an empty string, with no error raised, so a caller
// that has to tell a missing text from a blank one cannot do so from the result.
std::string LoadText(uint32_t id) {
  return platform::resources::LoadString(platform::resources::ModuleOf(&kStrings), id)
      .value_or(std::string());
}

// Lists the ids of the default table in table order, the three wizard button numbers included. The
// ids come from the array and not from the registry, so the result does not depend on the current
// language, and an id entered twice would appear twice.
std::vector<uint32_t> TextIds() {
  std::vector<uint32_t> ids;
  for (const StringEntry& e : kStrings) ids.push_back(e.id);
  return ids;
}

}  // namespace tv3app
