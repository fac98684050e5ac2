// The pop-up help of the pages' controls: the Help entry of a page's context menu tells, in a
// small window at the pointer, what the control under it does. The texts are strings of the
// program, by topic, in both of its languages.
#include "tv3pages/popup_help.h"

#include "platform/resources.h"
#include "tv3app/message_output.h"
#include "tv3farm/shell_utils.h"
#include "tv3pages/main_pages.h"
#include "win/window.h"

namespace tv3pages {

namespace {

using platform::resources::StringEntry;

// Finds the help text for a control by its id and opens it at a given point. A page passes its own
// table, from one of the three accessors, to ShowControlPopupHelp, which turns the window into a
// dialog id, the id into a topic number and hands the number to the popup. The numbers are the
// keys of two string tables, English and Japanese, that register themselves during static
// initialization. ShowPageHelp is a separate route that takes a topic number directly and uses the
// installed help folder.
const HelpTopic kSourcePage[] = {
    {CMainSrc::IDC_ADD, 1001},  {CMainSrc::IDC_REMOVE, 1002},     {CMainSrc::IDC_REMOVE_ALL, 1003},
    {CMainSrc::IDC_UP, 1004},   {CMainSrc::IDC_DOWN, 1005},       {CMainSrc::IDC_STITCH, 1006},
    {CMainSrc::IDC_LIST, 1007}, {CMainSrc::IDC_PROPERTIES, 1008}, {CMainSrc::IDC_ADVANCED, 1009},
};

// A control added here needs a text under the same number in kTexts and in kTextsJapanese; without
// a row here its lookup ends in 0 and no popup opens.
const HelpTopic kTargetPage[] = {
    {CMainDst::IDC_ADD, 2001},        {CMainDst::IDC_REMOVE, 2002},
    {CMainDst::IDC_REMOVE_ALL, 2003}, {CMainDst::IDC_SAVE_TEMPLATE, 2004},
    {CMainDst::IDC_LIST, 2005},       {CMainDst::IDC_ADVANCED, 2006},
    {CMainDst::IDC_PROPERTIES, 2007},
};

// IDC_PREVIEW and IDC_PICTURE share topic 3008, so both controls give the same text.
const HelpTopic kConversionPage[] = {
    {CMainConvert::IDC_CONVERT, 3001}, {CMainConvert::IDC_PAUSE, 3002},
    {CMainConvert::IDC_STOP, 3003},    {CMainConvert::IDC_POWER_OFF, 3004},
    {CMainConvert::IDC_PLAY, 3005},    {CMainConvert::IDC_OPEN_FOLDER, 3006},
    {CMainConvert::IDC_OUTPUTS, 3007}, {CMainConvert::IDC_PREVIEW, 3008},
    {CMainConvert::IDC_BAR, 3009},     {CMainConvert::IDC_MESSAGE, 3010},
    {CMainConvert::IDC_PICTURE, 3008},
};

// Where a text spans two literals the language joins them with nothing between, so the blank at
// the break has to stand inside one of them.
const StringEntry kTexts[] = {
    {1001, "Add: adds media files to the job as sources."},
    {1002, "Remove: takes the selected source out of the job."},
    {1003, "Remove all: takes every source out of the job."},
    {1004, "Up: moves the selected source one place earlier."},
    {1005, "Down: moves the selected source one place later."},
    {1006, "Stitch: joins the sources into one, so each target writes a single file."},
    {1007,
     "The job's sources, in the order they are converted. Drag a row to move it; drop files "
     "here to add them."},
    {1008, "The selected source's properties. Click a row to change its value."},
    {1009,
     "Advanced...: opens the settings, filters and in and out points of the selected "
     "source."},
    {2001, "Add: adds the targets of a target template to the job."},
    {2002, "Remove: takes the selected target out of the job."},
    {2003, "Remove all: takes every target out of the job."},
    {2004, "Save configuration...: keeps all targets of the job as a new target template."},
    {2005, "The job's targets: each source is converted to every one of them."},
    {2006, "Advanced...: opens the settings and filters of the selected target."},
    {2007, "The selected target's properties. Click a row to change its value."},
    {3001, "Start: converts every source to every target."},
    {3002, "Pause: holds the conversion; press it again to go on."},
    {3003, "Stop: ends the conversion; the outputs under way are not written."},
    {3004,
     "Power off when finished: shuts the computer down once the conversion has ended "
     "normally."},
    {3005, "Play: opens the selected output file in the system's player."},
    {3006, "Open folder: opens the folder of the selected output file."},
    {3007, "The files the conversion writes, with the state of each."},
    {3008, "Preview: shows the pictures of the selected target while it converts."},
    {3009, "The progress of the whole conversion."},
    {3010, "The conversion engine's messages."},
};

// Carries the same topic numbers as kTexts; a number added to one table belongs in the other too,
// as the page tables know nothing of languages.
const StringEntry kTextsJapanese[] = {
    {1001, "追加: メディア ファイルをソースとしてジョブに追加します。"},
    {1002, "削除: 選択したソースをジョブから取り除きます。"},
    {1003, "すべて削除: すべてのソースをジョブから取り除きます。"},
    {1004, "上へ: 選択したソースを一つ前に移動します。"},
    {1005, "下へ: 選択したソースを一つ後ろに移動します。"},
    {1006, "連結: ソースを一つにつなぎ、各ターゲットが一つのファイルを書き出します。"},
    {1007,
     "ジョブのソースを変換する順に表示します。行をドラッグして移動し、ファイルをここにドロップ"
     "して追加します。"},
    {1008, "選択したソースのプロパティです。行をクリックして値を変更します。"},
    {1009, "詳細...: 選択したソースの設定、フィルタ、イン点とアウト点を開きます。"},
    {2001, "追加: ターゲット テンプレートのターゲットをジョブに追加します。"},
    {2002, "削除: 選択したターゲットをジョブから取り除きます。"},
    {2003, "すべて削除: すべてのターゲットをジョブから取り除きます。"},
    {2004,
     "構成を保存...: ジョブのすべてのターゲットを新しいターゲット テンプレートとして保存します。"},
    {2005, "ジョブのターゲットです。各ソースがそれぞれのターゲットに変換されます。"},
    {2006, "詳細...: 選択したターゲットの設定とフィルタを開きます。"},
    {2007, "選択したターゲットのプロパティです。行をクリックして値を変更します。"},
    {3001, "開始: すべてのソースをすべてのターゲットに変換します。"},
    {3002, "一時停止: 変換を止めます。もう一度押すと続けます。"},
    {3003, "停止: 変換を終了します。書き出し中の出力は書き込まれません。"},
    {3004, "終了後に電源を切る: 変換が正常に終わるとコンピュータをシャットダウンします。"},
    {3005, "再生: 選択した出力ファイルをシステムのプレーヤーで開きます。"},
    {3006, "フォルダを開く: 選択した出力ファイルのフォルダを開きます。"},
    {3007, "変換が書き出すファイルとそれぞれの状態です。"},
    {3008, "プレビュー: 選択したターゲットの変換中の画像を表示します。"},
    {3009, "変換全体の進み具合です。"},
    {3010, "変換エンジンのメッセージです。"},
};

const platform::resources::StringTableRegistrar kRegistrar(&kTexts,
                                                           platform::resources::kLanguageDefault,
                                                           kTexts);
// Takes the address of kTexts as its first argument although it registers the Japanese texts: the
// two tables share that key and differ in language.
const platform::resources::StringTableRegistrar kRegistrarJapanese(
    &kTexts, platform::resources::kLanguageJapanese, kTextsJapanese);

}  // namespace

// The span views a static array, so it stays valid for the whole run and callers need not copy it.
std::span<const HelpTopic> SourcePageHelp() {
  return kSourcePage;
}

std::span<const HelpTopic> TargetPageHelp() {
  return kTargetPage;
}

std::span<const HelpTopic> ConversionPageHelp() {
  return kConversionPage;
}

// Searches from the front and returns the first match, so IDC_STITCH in the source page's table
// gives 1006. 0 serves as the answer for an unlisted control because no row uses it as a topic.
unsigned HelpTopicOf(std::span<const HelpTopic> table, int control) {
  for (const HelpTopic& t : table)
    if (t.control == control) return t.topic;
  return 0;
}

win::HWND ShowControlPopupHelp(win::HWND page, win::HWND control, win::POINT at,
                               std::span<const HelpTopic> table) {
  // A pointer over the page's bare surface yields the page itself or no control, and neither has a
  // topic.
  if (!control || control == page) return nullptr;
  const unsigned topic = HelpTopicOf(table, win::GetDlgCtrlID(control));
  if (!topic) return nullptr;
  return tv3farm::ShowHelpPopup(page, kPopupHelpFile, topic, at.x, at.y);
}

void ShowPageHelp(win::HWND page, int topic) {
  std::string error;
  // A failure is reported with the text ShowHelpTopic left in error, in a box owned by the page.
  if (!tv3farm::ShowHelpTopic(tv3farm::InstalledHelpFolder(), topic, &error))
    tv3app::Messages().ShowMessage(error, MB_OK | MB_ICONEXCLAMATION, page);
}

}  // namespace tv3pages
