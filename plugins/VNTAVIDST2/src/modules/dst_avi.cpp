// The AVI target plug-in and instance: identity, the settings widgets, the input formats, the
// frame server and source adaptor the private filters pull through, and the start and stop of
// the graph.
#include "avidst/dst_avi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "platform/avcodec_library.h"
#include "platform/resources.h"
#include "platform/strings.h"
#include "tpi/text.h"

namespace avidst {

using dshow::FAILED;
using dshow::SUCCEEDED;

namespace {

// Two ways to leave with an error. INSTANCE_THROW carries an HRESULT, which OnInitialize and
// OnStart turn into a target code with CodeOfHresult. INSTANCE_THROW_CODE carries a target code
// that they return as it stands, so MessageIdOf can find its text.
#define INSTANCE_THROW(hr) throw Exception((hr), "VNTAVIDST2\\DstAVI.cpp", __LINE__)
#define INSTANCE_THROW_CODE(c) throw PLException((c), "VNTAVIDST2\\DstAVI.cpp", __LINE__)

// Ids are grouped by use: a settings row's help text often sits 1000 above its label, as 1004 and
// 2004 do. The frame-rate texts must stay at 3010 plus the rate code, because the frame-rate list
// computes the id: code 13 gives 3023, "25.000". Errors need a matching case in MessageIdOf. Text
// 5031 has four %d fields, and a translation must keep their number and order.
const platform::resources::StringEntry kEnglish[] = {
    {1004, "Frame rate (fps)"},
    {1005, "Video compressor"},
    {1006, "Compressor settings"},
    {1007, "Colour format"},
    {1008, "Quality"},
    {1009, "Audio encoder"},
    {1010, "ACM codec"},
    {1011, "ACM format tag"},
    {1012, "ACM format"},
    {1013, "Interleave"},
    {1014, "Index type"},
    {1015, "DirectShow audio encoder"},
    {1016, "Audio encoder settings"},
    {1017, "PCM format"},
    {1037, "Key frame every (frames)"},
    {1039, "Use the default quality"},
    {1040, "Use the default key-frame rate"},
    {1041, "P frames per key frame"},
    {1042, "Use the default P frames"},
    {1045, "MP3 channels"},
    {1046, "MP3 sample rate (kHz)"},
    {1047, "MP3 bit rate (kbit/s)"},
    {1048, "MP3 quality"},
    {1800,
     "AVI Exporter Error: the encoding graph could not be built. The codec may not handle "
     "the input video or audio format."},
    {1801,
     "AVI Exporter Error: an AVI file cannot be made with the selected codec. Check that "
     "the codec supports AVI."},
    {1802,
     "AVI Exporter Error: the video codec does not support this colour format and frame "
     "size. Try another colour format."},
    {1803,
     "AVI Exporter Error: a needed module is missing or cannot be loaded. Check the "
     "installation."},
    {1804, "AVI Exporter Error: a temporary file could not be created."},
    {1805, "AVI Exporter Error: an AVI file cannot be made with the selected audio codec."},
    {1806,
     "AVI Exporter Error: an unspecified error occurred in the ACM codec. Use another "
     "codec."},
    {1807,
     "AVI Exporter Error: the ACM codec could not perform the requested operation. Use "
     "another codec."},
    {1808,
     "AVI Exporter Error: the audio codec does not support this audio format. Change the "
     "sample rate or sample size."},
    {1809, "AVI Exporter Error: the codec's subtype could not be determined. Use another codec."},
    {1810, "AVI Exporter Error: the profile does not support the resolution or frame rate."},
    {1811, "AVI Exporter Error: the disk is full."},
    {1812,
     "AVI Exporter Error: the MP3 encoder could not be initialised; its library is "
     "missing. Reinstall the application."},
    {1813,
     "AVI Exporter Error: the DirectShow graph could not be started. Change the bit rate, "
     "frame size, frame rate, sample rate or channels, or use another codec."},
    {2004, "Frame rate of the output video."},
    {2005, "Compressor that codes the video; uncompressed RGB writes the pictures as they are."},
    {2006, "Opens the compressor's own settings dialog."},
    {2007, "Colour format handed to the compressor."},
    {2008, "Quality the compressor aims at, from 0 to 100."},
    {2009, "How the sound is coded: PCM, MP3, an ACM codec or a DirectShow encoder."},
    {2010, "ACM codec that codes the sound."},
    {2011, "Format tag of the ACM codec's output."},
    {2012, "Sound format the ACM codec writes."},
    {2013, "How often sound is interleaved with the pictures."},
    {2014, "Index written at the end of the file: compatible with AVI 1 and AVI 2, or AVI 2 only."},
    {2015, "DirectShow audio encoder that codes the sound."},
    {2016, "Opens the audio encoder's own settings."},
    {2017, "Sample rate, size and channels of the uncompressed sound."},
    {2037, "Distance between key frames, in frames."},
    {2039, "Lets the compressor choose its own quality."},
    {2040, "Lets the compressor choose its own key-frame rate."},
    {2041, "Number of P frames between key frames."},
    {2042, "Lets the compressor choose its own number of P frames."},
    {2045, "Channel mode of the MP3 sound."},
    {2046, "Sample rate of the MP3 sound."},
    {2047, "Bit rate of the MP3 sound."},
    {2048, "Quality of the MP3 encoder: higher is better and slower."},
    {2500, "Multiplexer"},
    {3001, "Every video frame"},
    {3002, "0.5 s"},
    {3003, "1.0 s"},
    {3004, "2.0 s"},
    {3010, "1.000"},
    {3011, "2.000"},
    {3012, "3.000"},
    {3013, "4.000"},
    {3014, "5.000"},
    {3015, "6.000"},
    {3016, "10.000"},
    {3017, "12.000"},
    {3018, "12.500"},
    {3019, "14.985"},
    {3020, "15.000"},
    {3021, "23.976"},
    {3022, "24.000"},
    {3023, "25.000"},
    {3024, "29.970"},
    {3025, "30.000"},
    {3030, "Click to open the codec's own settings"},
    {3035, "YCbCr 4:2:2"},
    {3036, "RGB24"},
    {3037, "Automatic"},
    {3039, "MP3"},
    {3040, "ACM codec"},
    {3041, "DirectShow encoder"},
    {3042, "PCM (uncompressed)"},
    {3044, "N/A"},
    {3045, "PCM"},
    {3046, "Uncompressed RGB"},
    {3050, "Compatible (AVI 1 and AVI 2)"},
    {3051, "AVI 2 only"},
    {3055, "Click for the encoder's settings"},
    {3110, "Stereo"},
    {3111, "Joint stereo"},
    {3112, "Dual channel"},
    {3113, "Single channel"},
    {4000, "AVI file output"},
    {4001, "Creates AVI files"},
    {5002, "Video\\Basic"},
    {5003, "Audio\\Basic"},
    {5004, "Video\\Advanced"},
    {5021, "Width"},
    {5022, "Height"},
    {5027, "Pixel aspect X"},
    {5028, "Pixel aspect Y"},
    {5030, "Aspect ratio"},
    {5031, "Video: [%d : %d], Pixel: [%d : %d]"},
    {5050, "Field order"},
    {5051, "No split\nSplit by time"},
    {5053, "Split time (minutes)"},
    {5055, "Split"},
    {5056, "Output\\Split"},
    {5059, "Video bit rate (kbit/s)"},
    {5063, "Video stream"},
    {5064, "Audio stream"},
    {6015, "Width of the output picture."},
    {6016, "Height of the output picture."},
    {6020, "Width of one pixel of the output, against its height."},
    {6021, "Height of one pixel of the output, against its width."},
    {6023, "Shape of the picture and of its pixels; click to choose from the usual ratios."},
    {6052, "Output display aspect ratio:"},
    {6054, "Output pixel aspect ratio:"},
    {6063, "Field order of the output."},
    {6064, "Splits the output into several files."},
    {6067, "Length of each output file."},
    {6071, "Data rate the compressor aims at."},
    {6078, "Whether the target writes a video stream."},
    {6079, "Whether the target writes an audio stream."},
    {7000, "Progressive (no fields)"},
    {7001, "Bottom field first"},
    {7002, "Top field first"},
    {7005, "Always use"},
    {7006, "Use when present"},
    {7007, "Do not use"},
    {8006,
     "AVI Exporter Error: the file could not be read or written. Check the free space and "
     "that the file is not in use."},
    {1814,
     "AVI Exporter Error: the output is being written by another conversion. Choose another "
     "name or folder, or wait for the other conversion to end."},
    {1815,
     "AVI Exporter Error: neither the video nor the audio stream is used. Set at least one of "
     "them to be used."},
};

// Holds a subset of the English ids; the frame-rate texts 3010 to 3025 and error 1801, for
// example, have no entry here. Text 5031 keeps the same four %d fields as the English one.
const platform::resources::StringEntry kJapanese[] = {
    {1004, "フレーム レート (fps)"},
    {1005, "ビデオ圧縮"},
    {1006, "圧縮の設定"},
    {1007, "カラー フォーマット"},
    {1008, "品質"},
    {1009, "オーディオ エンコーダ"},
    {1010, "ACM コーデック"},
    {1011, "ACM フォーマット タグ"},
    {1012, "ACM フォーマット"},
    {1013, "インターリーブ"},
    {1014, "インデックスの種類"},
    {1015, "DirectShow オーディオ エンコーダ"},
    {1016, "オーディオ エンコーダの設定"},
    {1017, "PCM フォーマット"},
    {1037, "キー フレーム間隔 (フレーム)"},
    {1039, "既定の品質を使う"},
    {1040, "既定のキー フレーム レートを使う"},
    {1041, "キー フレームあたりの P フレーム"},
    {1042, "既定の P フレーム数を使う"},
    {1045, "MP3 チャンネル"},
    {1046, "MP3 サンプル レート (kHz)"},
    {1047, "MP3 ビット レート (kbit/s)"},
    {1048, "MP3 品質"},
    {2500, "マルチプレクサ"},
    {5002, "ビデオ\\基本"},
    {5003, "オーディオ\\基本"},
    {5004, "ビデオ\\詳細"},
    {5021, "幅"},
    {5022, "高さ"},
    {5027, "ピクセル アスペクト X"},
    {5028, "ピクセル アスペクト Y"},
    {5030, "アスペクト比"},
    {5031, "ビデオ: [%d : %d], ピクセル: [%d : %d]"},
    {6052, "出力の表示アスペクト比:"},
    {6054, "出力のピクセル アスペクト比:"},
    {5050, "フィールド順"},
    {5053, "分割時間 (分)"},
    {5055, "分割"},
    {5056, "出力\\分割"},
    {5059, "ビデオ ビット レート (kbit/s)"},
    {5063, "ビデオ ストリーム"},
    {5064, "オーディオ ストリーム"},
    {1800,
     "AVI Exporter Error: エンコード グラフを構築できません。コーデックが入力のビデオまたは"
     "オーディオ形式に対応していない可能性があります。"},
    {1803,
     "AVI Exporter Error: 必要なモジュールが見つからないか、読み込めません。インストールを"
     "確認してください。"},
    {1811, "AVI Exporter Error: ディスクがいっぱいです。"},
    {1812,
     "AVI Exporter Error: MP3 エンコーダを初期化できません。ライブラリがありません。"
     "再インストールしてください。"},
    {1813,
     "AVI Exporter Error: DirectShow グラフを開始できません。ビット レート、フレーム サイズ、"
     "フレーム レート、サンプル レートまたはチャンネルを変えるか、別のコーデックを使って"
     "ください。"},
    {4000, "AVI ファイル出力"},
    {4001, "AVI ファイルを作成します"},
    {2004, "出力ビデオのフレーム レートです。"},
    {2005, "ビデオを圧縮するコーデックです。非圧縮 RGB は画像をそのまま書き出します。"},
    {2006, "コーデック独自の設定ダイアログを開きます。"},
    {2007, "コーデックに渡すカラー フォーマットです。"},
    {2008, "コーデックが目指す品質です (0 から 100)。"},
    {2009, "音声の符号化方法です: PCM、MP3、ACM コーデック、または DirectShow エンコーダ。"},
    {2010, "音声を符号化する ACM コーデックです。"},
    {2011, "ACM コーデックの出力のフォーマット タグです。"},
    {2012, "ACM コーデックが書き出す音声フォーマットです。"},
    {2013, "音声を画像とインターリーブする間隔です。"},
    {2014, "ファイルの最後に書き出すインデックスです: AVI 1 と AVI 2 の互換、または AVI 2 のみ。"},
    {2015, "音声を符号化する DirectShow オーディオ エンコーダです。"},
    {2016, "オーディオ エンコーダ独自の設定を開きます。"},
    {2017, "非圧縮音声のサンプル レート、サンプル サイズ、チャンネルです。"},
    {2037, "キー フレームの間隔 (フレーム数) です。"},
    {2039, "品質をコーデックに任せます。"},
    {2040, "キー フレーム レートをコーデックに任せます。"},
    {2041, "キー フレーム間の P フレームの数です。"},
    {2042, "P フレームの数をコーデックに任せます。"},
    {2045, "MP3 音声のチャンネル モードです。"},
    {2046, "MP3 音声のサンプル レートです。"},
    {2047, "MP3 音声のビット レートです。"},
    {2048, "MP3 エンコーダの品質です。高いほど良く、遅くなります。"},
    {6015, "出力画像の幅です。"},
    {6016, "出力画像の高さです。"},
    {6020, "出力の 1 ピクセルの高さに対する幅です。"},
    {6021, "出力の 1 ピクセルの幅に対する高さです。"},
    {6023, "画像とピクセルの形です。クリックすると一般的な比率から選べます。"},
    {6063, "出力のフィールド順です。"},
    {6064, "出力を複数のファイルに分割します。"},
    {6067, "各出力ファイルの長さです。"},
    {6071, "コーデックが目指すデータ レートです。"},
    {6078, "ターゲットがビデオ ストリームを書き出すかどうかです。"},
    {6079, "ターゲットがオーディオ ストリームを書き出すかどうかです。"},
    {8006,
     "AVI Exporter Error: ファイルを読み書きできません。空き容量と、ファイルが使用中で"
     "ないことを確認してください。"},
};

// Only the address of this function matters: it is the key under which the string tables are
// registered and the module handle is looked up.
void ThisModule() {}

// The registrars are function-local statics, so the tables are registered once, at the first call,
// whoever makes it. That matters because g_plugin is a global whose constructor already runs while
// the module is being initialised.
void RegisterStrings() {
  static const platform::resources::StringTableRegistrar english(
      reinterpret_cast<const void*>(&ThisModule), 1033, kEnglish);
  static const platform::resources::StringTableRegistrar japanese(
      reinterpret_cast<const void*>(&ThisModule), 1041, kJapanese);
}

// Registers the tables before it asks for the handle, so a text can be loaded whichever caller
// comes first.
platform::resources::ModuleHandle Module() {
  RegisterStrings();
  return platform::resources::ModuleOf(reinterpret_cast<const void*>(&ThisModule));
}

// The buffer starts zeroed, so a load that writes nothing yields an empty string; OnGetErrorInfo
// relies on that to tell that a text is absent. A text has 512 bytes at most, its terminator
// included.
std::string Text(uint32_t id) {
  char t[512] = {};
  platform::resources::LoadStringA(Module(), id, t, sizeof t);
  return t;
}

// Compares a property only when both formats flag it as set; one that either side leaves open
// matches anything. A format flagging just 48000 Hz therefore matches 48000 Hz stereo 16-bit, and
// two formats without flags match each other.
bool CompareAudio(const TPIAudioFormat& a, const TPIAudioFormat& b) {
  const uint32_t both = a.flags & b.flags;
  if ((both & TPI_AF_SAMPLE_TYPE) && a.sample_type != b.sample_type) return false;
  if ((both & TPI_AF_SAMPLE_COUNT) && a.sample_count != b.sample_count) return false;
  if ((both & TPI_AF_BITS) && a.bits_per_sample != b.bits_per_sample) return false;
  // Channel count and speaker layout share one flag, so both have to agree.
  if ((both & TPI_AF_CHANNELS) && (a.channels != b.channels || a.speaker_mask != b.speaker_mask))
    return false;
  if ((both & TPI_AF_SAMPLE_RATE) && a.sample_rate != b.sample_rate) return false;
  return true;
}

// Follows the rule of CompareAudio: only properties flagged on both sides can make the formats
// differ.
bool CompareVideo(const TPIVideoFormat& a, const TPIVideoFormat& b) {
  const uint32_t both = a.flags & b.flags;
  if ((both & TPI_VF_PIXEL_TYPE) && a.pixel_type != b.pixel_type) return false;
  if ((both & TPI_VF_SIZE) && (a.width != b.width || a.height != b.height)) return false;
  // Ratios are compared by cross-multiplication, so unreduced forms agree: 10:11 and 20:22 both
  // give 220. The 64-bit widening keeps the products from overflowing 32 bits.
  if ((both & TPI_VF_PIXEL_ASPECT) &&
      int64_t(a.aspect_num) * b.aspect_den != int64_t(b.aspect_num) * a.aspect_den)
    return false;
  if ((both & TPI_VF_FIELD_ORDER) && a.field_order != b.field_order) return false;
  // Durations are fractions too and are compared the same way, without the rounding a division
  // would bring: 1080000/1 equals 2160000/2.
  if ((both & TPI_VF_FRAME_DURATION) &&
      a.duration.Num() * b.duration.Den() != b.duration.Num() * a.duration.Den())
    return false;
  return true;
}

}  // namespace

// Maps a target error code to the id of its message. A new code needs a case here and a string in
// the tables; without a case the result is 0 and OnGetErrorInfo refuses the code.
uint32_t MessageIdOf(uint32_t code) {
  switch (code) {
    case kErrGraphBuild:
      return 1800;
    case kErrMp3Missing:
      return 1812;
    case kErrVideoCodecAvi:
      return 1801;
    case kErrAudioCodecAvi:
      return 1805;
    case kErrVideoFormat:
      return 1802;
    case kErrAudioFormat:
      return 1808;
    case kErrSubtype:
      return 1809;
    case kErrModule:
      return 1803;
    case kErrTempFile:
      return 1804;
    case kErrAcmUnspecified:
      return 1806;
    case kErrAcmUnsupported:
      return 1807;
    case kErrProfile:
      return 1810;
    case kErrDiskFull:
      return 1811;
    case kErrGraphStart:
      return 1813;
    case kErrFileAccess:
      return 8006;
    case kErrInUse:
      return 1814;
    case kErrNoStream:
      return 1815;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Settings widgets

struct Answer {
  // Pairs of the text shown and the value stored in the parameter block. The values need not be
  // contiguous or in order.
  std::vector<std::pair<std::string, int32_t>> list;
  // The meaning depends on the widget kind. Numbers use these as they are, sliders read them as
  // hundredths (75 stands for 0.75), and for a button def is the string id of its caption.
  int32_t min = 0, max = 0, step = 1, def = 0;
  float fdef = 0;
  bool enabled = true, shown = true;
};

class DstAVI;

// Keeps the settings rows in step with one another. Each row has a hook that works out its
// choices, range, default and visibility from the current parameter block. Add registers a row and
// gives it its default; Refresh runs the hooks again in the order of registration, so a row can
// depend on values settled by the rows before it.
class DstAviUIManager {
 public:
  // The kind also fixes what the value pointer refers to: int32_t for lists, numbers and checks,
  // float for sliders, and a buffer of 260 characters for buttons.
  enum Kind { kList, kNumber, kCheck, kSlider, kButton };
  struct Widget {
    Kind kind;
    const char* key;
    // Points into the parameter block. The address doubles as the row's identity: Refresh, Report
    // and NoteSize compare it with the addresses of block fields.
    void* value;
    uint32_t cat, label, help;
    int32_t group;
    uint32_t flags;
    // Evaluated anew at each update, so it must read the current settings and not values captured
    // when the row was made.
    std::function<Answer()> hook;
    TPIConfigItem* item = nullptr;
    // Visibility at the last update; Update compares it with the new answer to detect a change in
    // layout.
    bool shown = true;
  };

  explicit DstAviUIManager(DstAVI* owner) : owner_(owner) {}
  void CreateWidgets();
  // Re-evaluates every widget in order; `changed` forces its dependents to their defaults.
  int Refresh(const void* changed);
  // The status only ever rises while rows are reported, so it has to be cleared before a new
  // Refresh or an earlier change would be reported again.
  void ClearStatus() { status_ = 0; }
  int Status() const { return status_; }
  // What the log is told when the frame size written is not the one set (a size off the
  // steps the compressor takes goes down onto them); "" when it is the one set.
  std::string SizeNote(int32_t width, int32_t height) const;

 private:
  // A frame size moved down onto its steps: the value set, the one kept and the step.
  struct SizeSnap {
    int32_t asked = 0, kept = 0, step = 0;
  };
  void NoteSize(const void* value, int32_t asked, int32_t kept, int32_t step, bool snapped);
  // Index 0 is the width, index 1 the height. A step of 0 means that no move has been noted.
  SizeSnap snaps_[2];
  void Add(Kind kind, const char* key, void* value, uint32_t cat, uint32_t label, uint32_t help,
           std::function<Answer()> hook, int32_t group = -1, uint32_t flags = 0);
  void Update(Widget& w, bool force, bool first);
  void Report(const void* value, bool shown_changed);
  DstAVI* owner_;
  std::vector<Widget> widgets_;
  int status_ = 0;
};

// ---------------------------------------------------------------------------------------
// Source adaptor: the frame-server interfaces the private source filters pull through.

class FrameServer {
 public:
  virtual ~FrameServer() = default;
  // Called once per serving period by the adaptor, before the first pull, and matched by End.
  virtual int Begin() = 0;
  virtual int Reserved() { return 0; }
  virtual int End() = 0;
  // On S_OK the caller owns the sample and must end its use in one of two ways: hand it to
  // ReleaseVideoFrame, or keep it, release it later itself and call VideoFrameTaken.
  virtual HRESULT GetVideoFrame(TPISample** sample) = 0;
  virtual HRESULT ReleaseVideoFrame(TPISample** sample) = 0;
  // A frame passed on without being released here (its holder releases it).
  virtual HRESULT VideoFrameTaken() = 0;
  virtual HRESULT GetAudioBlock(TPISample** sample) = 0;
  virtual HRESULT ReleaseAudioBlock(TPISample** sample) = 0;
};

// One object serves both source filters. The video and the audio side share serving_, so the first
// Start call opens the server and the first Stop call closes it. Video frames go through
// NextFrame, which checks them against the negotiated format, and Rows, which describes their row
// order.
class DSSrcAdaptor : public dshow::CUnknown, public IVideoFrameServer, public IAudioFrameServer {
 public:
  explicit DSSrcAdaptor(FrameServer* server) : server_(server) {}

  HRESULT StartVideoFrameServer(const uint32_t* f) override {
    // The array must hold four words: width, height, stride and colour.
    if (!f) return dshow::E_POINTER;
    {
      // The lock ends with this block because Begin takes the same mutex, which is not recursive;
      // calling it with the lock held would deadlock.
      std::lock_guard lock(m_);
      width_ = f[0], height_ = f[1], stride_ = f[2], colour_ = f[3];
      // Bytes per pixel: colour 0 has two, colour 1 three and any other value four. Colour 0 is
      // also the one format that Rows leaves top-down.
      bpp_ = colour_ == 0 ? 2 : colour_ == 1 ? 3 : 4;
    }
    return Begin();
  }
  HRESULT DeliverFrame(uint8_t* dest, uint32_t size) override {
    TPISample* s = nullptr;
    const TPISampleBuffer* b = nullptr;
    if (HRESULT hr = NextFrame(dest != nullptr, size, &s, &b); hr != dshow::S_OK) return hr;
    const dshow::LentRows rows = Rows(b);
    rows.CopyTo(dest);
    // The release also counts the frame and may return the disk-full error, so this call can fail
    // although the picture has already been copied.
    return server_->ReleaseVideoFrame(&s);
  }
  // The host's picture itself becomes the sample's bytes (turned over where the file keeps
  // RGB bottom-up): a receiver that writes it out reads it where it is, without a copy.
  HRESULT DeliverFrameTo(dshow::MediaSample* sample) override {
    const uint32_t size = uint32_t(sample->GetSize());
    // Lending works only when the sample has exactly the negotiated size; otherwise the
    // interface's default delivery takes over. The product is formed in 64 bits so that a large
    // frame cannot wrap round and match by accident.
    if (uint64_t(stride_) * height_ != size) return IVideoFrameServer::DeliverFrameTo(sample);
    TPISample* s = nullptr;
    const TPISampleBuffer* b = nullptr;
    if (HRESULT hr = NextFrame(true, size, &s, &b); hr != dshow::S_OK) return hr;
    dshow::LentRows rows = Rows(b);
    // The shared pointer takes over the host's sample: its deleter gives the sample back when the
    // last holder of the rows lets go. From here on nothing in this method may release the sample
    // itself, or it would be given back twice.
    rows.hold = std::shared_ptr<const void>(s, [](const void* held) {
      auto* frame = static_cast<TPISample*>(const_cast<void*>(held));
      if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(&frame);
    });
    if (!sample->Lend(std::move(rows))) return VFW_E_TYPE_NOT_ACCEPTED_;
    // The frame is counted, and the disk checked when due, just as for a copied frame, but it is
    // not released.
    return server_->VideoFrameTaken();
  }
  HRESULT StopVideoFrameServer() override {
    End();
    return dshow::S_OK;
  }

  HRESULT StartAudioFrameServer(const uint32_t* f) override {
    if (!f) return dshow::E_POINTER;
    {
      std::lock_guard lock(m_);
      // Word 0 of the array is not read here; the bits and channels come from words 1 and 2.
      bits_ = f[1], channels_ = f[2];
      // Bytes per sample frame at the filter, with bits rounded up to whole bytes: 16-bit stereo
      // gives 2 * 2 = 4 and 24-bit stereo 3 * 2 = 6.
      align_ = (bits_ + 7) / 8 * channels_;
    }
    return Begin();
  }
  HRESULT DeliverSamples(uint8_t* dest, uint32_t size, int32_t* count) override {
    // Cleared first, so the caller sees zero samples on each early return.
    if (count) *count = 0;
    TPISample* s = nullptr;
    HRESULT hr = server_->GetAudioBlock(&s);
    const TPISampleBuffer* b = s ? s->GetBuffer() : nullptr;
    // A block without sound data counts as the end of the stream (S_FALSE) unless the server
    // reported an error, which is passed on. A sample that came along is released either way.
    if (hr != dshow::S_OK || !b || !b->audio_data) {
      if (s) server_->ReleaseAudioBlock(&s);
      return hr == dshow::S_OK ? dshow::S_FALSE : hr;
    }
    uint32_t frames = b->sample_count;
    // The host's frame size can differ from align_: samples above 16 bits lie in four bytes at the
    // host and in three at the filter, so each side's limit is worked out with its own size.
    const uint32_t in_align = b->GetBlockAlign();
    // The copy never runs past the filter's buffer nor past the host's.
    if (align_ > 0) frames = std::min<uint32_t>(frames, size / align_);
    if (in_align > 0) frames = std::min<uint64_t>(frames, b->audio_bytes / in_align);
    // Without a destination the block is still taken from the host and released, and the count
    // reported is zero.
    if (!dest) frames = 0;
    if (b->bits_per_sample <= 16) {
      std::memcpy(dest, b->audio_data, size_t(frames) * std::min(align_, in_align));
    } else {
      const size_t n = size_t(frames) * channels_;
      // Packs four-byte samples into three by dropping the first byte, which is the lowest in
      // little-endian order. The bytes 00 56 34 12 become 56 34 12, so the 24 most significant
      // bits survive.
      for (size_t i = 0; i < n; ++i) std::memcpy(dest + i * 3, b->audio_data + i * 4 + 1, 3);
    }
    if (count) *count = static_cast<int32_t>(frames);
    return server_->ReleaseAudioBlock(&s);
  }
  HRESULT StopAudioFrameServer() override {
    End();
    return dshow::S_OK;
  }

  // These three forward to CUnknown so that a caller holding either frame-server interface works
  // on the same object and the same reference count.
  HRESULT QueryInterface(const dshow::IID& iid, void** out) override {
    return dshow::CUnknown::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return dshow::CUnknown::AddRef(); }
  uint32_t Release() override { return dshow::CUnknown::Release(); }

 protected:
  // Each interface is a separate base with its own address, so the casts must name the interface;
  // a plain this would hand out the wrong pointer. As COM requires, a successful query adds a
  // reference for the caller.
  HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override {
    if (iid == IID_IVideoFrameServer) {
      *out = static_cast<IVideoFrameServer*>(this);
    } else if (iid == IID_IAudioFrameServer) {
      *out = static_cast<IAudioFrameServer*>(this);
    } else {
      return dshow::CUnknown::NonDelegatingQueryInterface(iid, out);
    }
    AddRef();
    return dshow::S_OK;
  }

 private:
  static constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED_ = dshow::VFW_E_TYPE_NOT_ACCEPTED;
  // The next frame of the host and its buffer, where it fits a destination of `size` bytes;
  // S_FALSE at the end.
  HRESULT NextFrame(bool dest, uint32_t size, TPISample** s, const TPISampleBuffer** b) {
    // On any result other than S_OK the server has dealt with the sample already, so there is
    // nothing for this method to release.
    HRESULT hr = server_->GetVideoFrame(s);
    if (hr != dshow::S_OK) return hr;
    *b = *s ? (*s)->GetBuffer() : nullptr;
    // A sample without a buffer or pixels is given back and treated as the end of the video.
    if (!*b || !(*b)->data) {
      server_->ReleaseVideoFrame(s);
      return dshow::S_FALSE;
    }
    // Only a frame of the negotiated size fits the buffer the filter gave.
    const uint32_t row = bpp_ * width_;
    // The source stride has to cover a full row, and since the comparison is signed a negative
    // stride fails too. For 720x480 with three bytes per pixel a row is 2160 bytes; with a
    // destination stride of 2160 the buffer must hold at least 1036800 bytes.
    if ((*b)->width != int32_t(width_) || (*b)->height != int32_t(height_) || !dest ||
        uint64_t(stride_) * height_ > size || (*b)->stride < int32_t(row)) {
      // A refused frame still goes through ReleaseVideoFrame and so counts towards the disk
      // checks.
      server_->ReleaseVideoFrame(s);
      return VFW_E_TYPE_NOT_ACCEPTED_;
    }
    return dshow::S_OK;
  }
  // The frame's rows in the order the file keeps them: RGB bottom-up, the first source row
  // going to the last destination row.
  dshow::LentRows Rows(const TPISampleBuffer* b) const {
    dshow::LentRows rows;
    // Signed, because the step is negated below for bottom-up formats and the offset must not be
    // formed in unsigned arithmetic.
    const ptrdiff_t step = b->stride;
    // For RGB the walk starts at the last source row and goes backwards. With 480 rows of 2160
    // bytes, first is data + 479 * 2160 = data + 1034640 and the step is -2160.
    rows.first = colour_ == 0 ? b->data : b->data + (ptrdiff_t(height_) - 1) * step;
    rows.step = colour_ == 0 ? step : -step;
    rows.rows = int32_t(height_);
    rows.row_bytes = int32_t(bpp_ * width_);
    rows.stride = int32_t(stride_);
    return rows;
  }
  HRESULT Begin() {
    std::lock_guard lock(m_);
    // The second stream to start finds the server open and leaves it alone. Beginning again would
    // reset the frame counter and the end-of-stream marks of a run already under way.
    if (serving_) return dshow::S_OK;
    serving_ = true;
    // The server is called with the mutex held, so its Begin and End must not call the adaptor's
    // Start or Stop methods.
    return server_->Begin();
  }
  void End() {
    std::lock_guard lock(m_);
    // Makes stopping repeatable: both streams stop, but the server is ended only once per Begin.
    if (!serving_) return;
    serving_ = false;
    server_->End();
  }
  // Not owned. The server is the DstAVI instance, which lets go of the graph and then of the
  // adaptor in its destructor.
  FrameServer* server_;
  // Guards serving_ and the writing of the format fields. The Deliver methods read those fields
  // without it, so a stream's Start call must have finished before its first delivery.
  std::mutex m_;
  bool serving_ = false;
  uint32_t width_ = 0, height_ = 0, stride_ = 0, colour_ = 0, bpp_ = 3;
  uint32_t bits_ = 16, channels_ = 2, align_ = 4;
};

// ---------------------------------------------------------------------------------------
// Instance

class DstAVI : public CTPIBaseDstInstance, public FrameServer, public AppNotifiee {
 public:
  // Sets up only what needs no other object; the parameter block, the managers and the widgets
  // come in OnInitialize, where a failure can be returned as a code. In used_, index 0 is the
  // video stream and index 1 the audio stream.
  DstAVI()
      : CTPIBaseDstInstance(false),
        used_{CDestUsedStreamHandler(0), CDestUsedStreamHandler(1)},
        aspect_(0) {
    RegisterStrings();
  }
  ~DstAVI() override;

  int OnInitialize() override;
  int OnGetInputFormat(int kind, int index, TPIStreamFormat* format) override;
  int OnSetInputFormat(TPIStreamFormat* format) override;
  int OnGetCurrentInputFormat(int kind, TPIStreamFormat* format) override;
  int OnGetErrorInfo(int code, TPIErrorInfo* record) override;
  // The value 2 is this class's general refusal; here it says that there is no icon to give.
  int GetIcon(void**) override { return 2; }
  int OnConfigChanged(TPIConfigItem* item) override;
  int OnApplyConfig() override;
  int OnCancelConfig() override { return 0; }
  int OnStart(uint32_t* start_record) override;
  int OnStop(int mode) override;
  int OnSetCallback(int, uintptr_t) override { return 0; }
  int OnReset() override {
    // A kind of -1 marks a format as not set. BuildGraph leaves such a stream out, and
    // OnGetCurrentInputFormat refuses to report it.
    video_.kind = audio_.kind = -1;
    return 0;
  }
  int OnGetTargetInfo(TPITargetInfo* record) override;
  int OnGetTargetStreamInfo(int stream, TPITargetStreamInfo* record) override;
  int OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) override {
    // Kept for OnStop, which has no other way to report that the finished files could not be put
    // in place.
    status_fn_ = fn, status_ctx_ = context;
    return 0;
  }
  int OnSetSampleCallback(TPIDstSampleFn fn, uintptr_t context) override {
    sample_fn_ = fn, sample_ctx_ = context;
    return 0;
  }
  void BeforeDestroy() override;

  // FrameServer
  int Begin() override {
    // The counter returns to zero so that the first frame of each run triggers a disk check. The
    // end marks are cleared because a run that reached its end would otherwise make the next one
    // look empty.
    released_ = 0;
    video_ended_ = audio_ended_ = false;
    return 0;
  }
  int End() override { return 0; }
  HRESULT GetVideoFrame(TPISample** sample) override;
  HRESULT ReleaseVideoFrame(TPISample** sample) override;
  HRESULT VideoFrameTaken() override;
  HRESULT GetAudioBlock(TPISample** sample) override;
  HRESULT ReleaseAudioBlock(TPISample** sample) override;
  // AppNotifiee
  void Notify(int type, int value) override {
    // Passes events on to the host through the base class, with this instance as the context that
    // tells it whose events they are.
    CTPIBaseDstInstance::StatusWrapper(type, value, reinterpret_cast<uintptr_t>(this));
  }

  bool MakeVideoFormat(TPIVideoFormat* f);
  bool MakeAudioFormat(TPIAudioFormat* f, uint8_t* flag);

  // Settings the widgets read.
  AviParamBlock* block_ = nullptr;
  Param param_;
  std::unique_ptr<DSManager> ds_;
  std::unique_ptr<FilterManager> fmv_, fma_;
  std::unique_ptr<DstAviUIManager> ui_;
  CDestSplitterHandler splitter_;
  CDestUsedStreamHandler used_[2];
  PixelAspectOption aspect_;
  // Null means that no compressor is in use, because index 0 stands for uncompressed RGB or
  // because the index is not found. Callers treat null as RGB output with the general limits.
  FilterInfo* VideoEncoderEntry() {
    return block_ && fmv_ && block_->video_encoder != 0 ? fmv_->FindByIndex(block_->video_encoder)
                                                        : nullptr;
  }

 private:
  void BuildGraph();
  void ConfigureVideoCodec();
  void FillCompressFramesInfo(ICCOMPRESSFRAMES* info, BITMAPINFOHEADER* out,
                              BITMAPINFOHEADER* in) const;
  void RunGraph();
  void StopGraph();
  void UpdateUseFlags();
  void UpdateNameTemplate();
  std::string OutputName(int split);

  // The formats the host has set, with kind -1 until then. They are copies: a later change of the
  // settings does not alter them until the host sets a format again.
  TPIStreamFormat video_{}, audio_{};
  std::unique_ptr<CDestFileNaming> naming_;
  dshow::ComPtr<DSSrcAdaptor> adaptor_;
  std::unique_ptr<DSEventListener> listener_;
  OutputVolumeGuard guard_;
  // Atomic because video and sound may be pulled on different threads.
  std::atomic<int64_t> released_{0};
  std::atomic<bool> video_ended_{false}, audio_ended_{false};
  TPIHostStatusFn status_fn_ = nullptr;
  uintptr_t status_ctx_ = 0;
  TPIDstSampleFn sample_fn_ = nullptr;
  uintptr_t sample_ctx_ = 0;
  TPIErrorMessage error_message_;
  // Whether the name template is meant to carry the split number. BuildGraph also uses it to
  // choose between number 1 and number 0 for the first file.
  bool splitting_ = false;
};

DstAVI::~DstAVI() {
  // The graph stops before the listener, and both before any member goes, since they call back
  // into this instance.
  if (ds_) ds_->Stop();
  if (listener_) listener_->Stop();
  // The source filters may hold the adaptor: they go first.
  ds_.reset();
  // The adaptor holds a plain pointer to this object, so the instance drops its own reference as
  // well before the rest is destroyed.
  adaptor_.Reset();
  delete block_;
}

void DstAVI::BeforeDestroy() {
  // Stops the pulls and events while the object is still whole and the base class can still serve
  // them. The destructor repeats both calls, so stopping twice has to remain possible.
  if (ds_) ds_->Stop();
  if (listener_) listener_->Stop();
  CTPIBaseDstInstance::BeforeDestroy();
}

// The order matters: the block comes before param_ and the widgets, which point into it, and the
// filter managers come before the widgets, whose hooks list their filters. Exceptions do not leave
// this method; they become result codes.
int DstAVI::OnInitialize() {
  try {
    // Set before the first item is registered, since the items name their labels and help by
    // string id.
    config_.SetModule(Module());
    block_ = new AviParamBlock{};
    video_.kind = audio_.kind = -1;
    ds_ = std::make_unique<DSManager>();
    fmv_ = std::make_unique<FilterManager>(ds_.get(), 1);
    fma_ = std::make_unique<FilterManager>(ds_.get(), 0);
    ui_ = std::make_unique<DstAviUIManager>(this);
    param_.Attach(block_, true);
    adaptor_ = new DSSrcAdaptor(this);
    listener_ = std::make_unique<DSEventListener>(this);
    naming_ = std::make_unique<CDestFileNaming>(files_);
    naming_->RegisterSettings(config_);
    // This literal must stay the same as the one in UpdateNameTemplate, which recognises the
    // target's own template by comparing it.
    files_.SetBaseFileName("%s_AVI");
    naming_->AddFileOutput("avi");
    splitter_.Register(config_);
    ui_->CreateWidgets();
    // Runs after CreateWidgets, which registers the two stream-use settings this call reads.
    UpdateUseFlags();
    return 0;
  } catch (const PLException& e) {
    return static_cast<int>(e.Code());
  } catch (const Exception& e) {
    return static_cast<int>(CodeOfHresult(e.Result()));
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

// Mode 2 is "do not use"; modes 0 and 1 leave the stream on. The flags are copies for the widget
// hooks and BuildGraph, so this must run after each change of a mode.
void DstAVI::UpdateUseFlags() {
  block_->use_video_stream = used_[0].GetMode() == 2 ? 0 : 1;
  block_->use_audio_stream = used_[1].GetMode() == 2 ? 0 : 1;
}

// Several files need several names: the split number joins the template while the target cuts
// its own output. A run no longer than the split length is one file: the engine hands a longer
// source over in runs of that length, each already named after its part.
void DstAVI::UpdateNameTemplate() {
  // Lengths are in units of 1/27000000 s. A 10-minute split is 16200000000: a total of 25 minutes
  // (40500000000) is split, one of 8 minutes is not. A total of zero is not taken as short, so a
  // split length alone then turns splitting on.
  const int64_t length = splitter_.SplitLength();
  const int64_t total = TotalDuration();
  const bool split = length > 0 && !(total > 0 && total <= length);
  if (split == splitting_) return;
  // Recorded even when the user has written a name of their own, because BuildGraph needs to know
  // about the split whatever the template is.
  splitting_ = split;
  // Only the target's own templates change; a name the user wrote stays as it is.
  const std::string now = files_.BaseName();
  // Compares with the template of the other state; any other text was not set by this method and
  // is left alone.
  if (now == (split ? "%s_AVI" : "%s_AVI_%n")) {
    files_.SetBaseFileName(split ? "%s_AVI_%n" : "%s_AVI");
    files_.UpdateFileNames();
  }
}

bool DstAVI::MakeVideoFormat(TPIVideoFormat* f) {
  *f = TPIVideoFormat{};
  // Builds the picture format the target asks the host for, wholly from the settings. The result
  // is false only when the chosen compressor's filter cannot be obtained.
  f->width = block_->size_x, f->height = block_->size_y;
  f->flags |= TPI_VF_SIZE;
  FilterInfo* enc = VideoEncoderEntry();
  // Without a compressor the pictures are written as BGR24 and the colour setting is not
  // consulted.
  uint32_t type = TPI_PIXEL_BGR24;
  if (enc) {
    if (!enc->GetFilter()) return false;
    switch (block_->video_color_format) {
      case 0:
        type = TPI_PIXEL_BGR24;
        break;
      case 1:
        type = TPI_PIXEL_YUY2;
        break;
      // Automatic: the compressor's own preference decides, 0 for BGR24 and 1 for YUY2. Any other
      // answer raises an exception, which OnGetInputFormat turns into a refusal.
      case 2: {
        const int32_t c = enc->GetPreferredColour();
        if (c != 0 && c != 1) INSTANCE_THROW(dshow::E_UNEXPECTED);
        type = c == 0 ? TPI_PIXEL_BGR24 : TPI_PIXEL_YUY2;
        break;
      }
      default:
        type = TPI_PIXEL_BGR24;
    }
  }
  f->SetPixelType(type);
  f->duration.Clear();
  // One frame lasts this many units of 1/27000000 s, over a denominator of 1: 25 frames per second
  // is 1080000.
  f->duration.Set(Param::FrameTicksOf(block_->video_frame_rate_code), 1);
  f->flags |= TPI_VF_FRAME_DURATION;
  // The list stores the field order in the form used here: 1 is bottom field first, 2 top field
  // first, 3 progressive.
  f->field_order = static_cast<uint32_t>(block_->video_interlace_mode);
  f->flags |= TPI_VF_FIELD_ORDER;
  f->SetPixelAspect(block_->pixel_aspect[0], block_->pixel_aspect[1]);
  return true;
}

bool DstAVI::MakeAudioFormat(TPIAudioFormat* f, uint8_t* flag) {
  // Resets the format and flags each property it sets, so CompareAudio later checks all of them
  // against what the host offers.
  auto fill = [&](uint32_t rate, uint32_t channels, uint32_t bits) {
    *f = TPIAudioFormat{};
    if (flag) *flag = 0;
    f->sample_type = 1;
    f->flags |= TPI_AF_SAMPLE_TYPE;
    f->channels = channels;
    // Speaker bits in the usual Windows layout: 4 is the front centre for mono, 3 the front left
    // and right.
    f->speaker_mask = channels == 1 ? 4 : 3;
    f->flags |= TPI_AF_CHANNELS;
    f->sample_rate = rate;
    f->flags |= TPI_AF_SAMPLE_RATE;
    f->bits_per_sample = bits;
    f->flags |= TPI_AF_BITS;
    // Asks for blocks of an eighth of a second: 6000 samples at 48000 Hz, and 5512 at 44100 Hz
    // because the division drops the remainder.
    f->sample_count = rate / 8;
    f->flags |= TPI_AF_SAMPLE_COUNT;
  };
  switch (block_->audio_encoder_type) {
    case 0:
    // A DirectShow encoder is fed uncompressed sound, so it takes its input format from the same
    // table as PCM output.
    case 2: {
      const auto& table = Param::PcmTable();
      // The cast turns a negative index into a huge one, so the single bound check covers both
      // ends.
      const size_t i = static_cast<size_t>(block_->audio_uc_format);
      if (i >= table.size()) return false;
      fill(table[i].rate, table[i].channels, table[i].bits);
      return true;
    }
    case 3: {
      const auto& drivers = AcmDrivers();
      const size_t d = static_cast<size_t>(block_->audio_acm_driver);
      // Formats are numbered from 1 and 0 means "N/A", hence the n - 1 below and the upper limit
      // that includes the size of the list.
      const int32_t n = block_->audio_acm_format;
      if (n == 0 || d >= drivers.size() || n < 0 || size_t(n) > drivers[d].formats.size()) {
        f->flags = 0;
        f->sample_type = static_cast<uint32_t>(-2);
        return false;
      }
      const AcmFormat& af = drivers[d].formats[size_t(n - 1)];
      // The ACM codec is given 16-bit sound at the rate and channel count of the format it is to
      // write.
      fill(af.rate, af.channels, 16);
      return true;
    }
    case 1:
      // Channel mode 3 is the single channel; the three other modes take two-channel input.
      fill(static_cast<uint32_t>(block_->audio_mp3_sample_rate),
           block_->audio_mp3_channels == 3 ? 1 : 2, 16);
      return true;
  }
  return true;
}

int DstAVI::OnGetInputFormat(int kind, int index, TPIStreamFormat* format) {
  // There is one format per stream, so index 0 gets an answer and any higher index ends the host's
  // enumeration.
  if (!format || index > 0) return 2;
  try {
    if (kind == 0) {
      format->kind = 0;
      return MakeVideoFormat(&format->video) ? 0 : 2;
    }
    if (kind == 1) {
      format->kind = 1;
      return MakeAudioFormat(&format->audio, &format->audio_flag) ? 0 : 2;
    }
  } catch (const Exception&) {
  }
  return 2;
}

int DstAVI::OnSetInputFormat(TPIStreamFormat* format) {
  if (!format) return 2;
  TPIStreamFormat own{};
  own.kind = format->kind;
  // The target's own format is made afresh from the settings, so an offer is judged by what they
  // say now.
  if (OnGetInputFormat(format->kind, 0, &own) != 0 || own.kind != format->kind) return 2;
  if (format->kind == 0 && CompareVideo(own.video, format->video)) {
    // The host's version is stored and not the target's own, since it can carry properties that
    // were not compared.
    video_ = *format;
    return 0;
  }
  if (format->kind == 1 && CompareAudio(own.audio, format->audio)) {
    audio_ = *format;
    return 0;
  }
  return 2;
}

int DstAVI::OnGetCurrentInputFormat(int kind, TPIStreamFormat* format) {
  if (!format) return 2;
  // A format is reported only for a stream that is in use and has been set; a stored format of a
  // stream switched off later stays hidden.
  if (kind == 0 && block_->use_video_stream && video_.kind == 0) {
    *format = video_;
    return 0;
  }
  if (kind == 1 && block_->use_audio_stream && audio_.kind == 1) {
    *format = audio_;
    return 0;
  }
  return 2;
}

int DstAVI::OnGetErrorInfo(int code, TPIErrorInfo* record) {
  if (!record) return 2;
  const uint32_t id = MessageIdOf(static_cast<uint32_t>(code));
  // Zero marks a code that is not one of the target's own.
  if (id == 0) return 2;
  const std::string text = Text(id);
  if (text.empty()) return 2;
  TPIErrorMessage::CopyText(record, text.c_str());
  return 0;
}

int DstAVI::OnConfigChanged(TPIConfigItem* item) {
  // The splitter and the aspect settings look at the item first. A non-zero answer means it was
  // theirs, and the other widgets are not refreshed.
  if (int r = splitter_.OnChange(item); r != 0) {
    UpdateNameTemplate();
    return r;
  }
  // Gets the current frame size because the pixel aspect and the display aspect are linked through
  // it.
  if (int r = aspect_.OnChange(item, block_->size_x, block_->size_y); r != 0) return r;
  const void* changed = item ? item->value : nullptr;
  // A button has no value of its own, so the address of its caption buffer tells that it was
  // clicked.
  if (item && item->value == block_->video_encoder_option) ConfigureVideoCodec();
  if (item && (item->value == used_[0].ModeAddress() || item->value == used_[1].ModeAddress())) {
    UpdateUseFlags();
    // The stream modes live outside the parameter block. The matching flag in the block is
    // reported as changed instead, as it is the one the hooks read.
    changed = item->value == used_[0].ModeAddress() ? &block_->use_video_stream
                                                    : &block_->use_audio_stream;
  }
  ui_->ClearStatus();
  return ui_->Refresh(changed);
}

int DstAVI::OnApplyConfig() {
  // A restored codec state claims at most the 4096 bytes its block holds; a larger or negative
  // size is not taken (the state is dropped, nothing reads past the block).
  EncoderState& state = block_->video_encoder_state;
  if (state.size < 0 || state.size > static_cast<int32_t>(sizeof state.data)) state.size = 0;
  // The stored compressor is looked up by output subtype and name and not by its index, which is
  // merely its place among the filters found now.
  const GUID stored = block_->video_encoder_type;
  const std::string name(block_->video_encoder_name,
                         strnlen(block_->video_encoder_name, sizeof block_->video_encoder_name));
  FilterInfo* found = fmv_->Find(stored, name);
  // Two stored types are accepted without a filter: the empty GUID, meaning that nothing was
  // stored, and uncompressed RGB. Any other type that is not found stops the restore with the
  // module error.
  if (!found && !(stored == GUID{}) && !(stored == kUncompressedSubtype))
    return static_cast<int>(kErrModule);
  // Makes the compressor list's hook look up the stored choice during the Refresh below, so it
  // must be set before that call.
  block_->video_encoder = -1;
  UpdateUseFlags();
  // Restored settings keep their pixel aspect; the display aspect follows the frame size.
  aspect_.OnChange(nullptr, block_->size_x, block_->size_y);
  // Must come before Refresh. Reporting a size row computes the pixel aspect from the display
  // aspect, so the display aspect has to match the restored pixel aspect first.
  aspect_.PixelAspectToAspect();
  aspect_.UpdateText();
  UpdateNameTemplate();
  ui_->ClearStatus();
  // With no changed address no row is forced to its default; restored values stay unless they are
  // outside the range or list that now applies.
  ui_->Refresh(nullptr);
  return 0;
}

int DstAVI::OnGetTargetInfo(TPITargetInfo* record) {
  if (!record) return 2;
  // Asked once the run's duration is known, before its outputs are listed.
  UpdateNameTemplate();
  // Three seconds at 27000000 units per second. The record keeps it in general words, so the bytes
  // are copied and not stored through a cast pointer.
  const int64_t three_seconds = 81000000;
  std::memcpy(&record->words[0], &three_seconds, sizeof three_seconds);
  record->segment_count = 1;
  // The same unit as above; zero or less means that no split is set.
  record->split_limit = splitter_.SplitLength();
  record->flags |= 0x100000;
  return 0;
}

int DstAVI::OnGetTargetStreamInfo(int stream, TPITargetStreamInfo* record) {
  if (!record || (stream != 0 && stream != 1)) return 2;
  const int32_t mode = used_[stream].GetMode();
  // Mode 0 sets an extra flag, mode 1 is accepted without it, and any other mode marks the record
  // as filled in but refuses the stream.
  if (mode == 0) {
    record->flags |= 2;
  } else if (mode != 1) {
    record->valid = 1;
    return 2;
  }
  record->valid = 1;
  return 0;
}

// ---- frame server

HRESULT DstAVI::GetVideoFrame(TPISample** sample) {
  *sample = nullptr;
  // Once the end has been seen the host is not asked again, however often the graph pulls.
  if (video_ended_) return dshow::S_FALSE;
  const int r = SampleWrapper(0, sample, reinterpret_cast<uintptr_t>(this));
  // Three results end the stream, but a picture that comes with the first two is still delivered;
  // the next call then answers S_FALSE. A picture that comes with 0x10F09 is released below.
  if (r == TPI_NO_MORE_SAMPLES || r == 0x10F08 || r == 0x10F09) video_ended_ = true;
  if (*sample && (r == 0 || r == TPI_NO_MORE_SAMPLES || r == 0x10F08)) return dshow::S_OK;
  if (*sample)
    if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(sample);
  // An error from the host reaches the graph as an ordinary end of stream, not as a failure.
  return dshow::S_FALSE;
}

HRESULT DstAVI::ReleaseVideoFrame(TPISample** sample) {
  if (*sample)
    if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(sample);
  // Each release counts the frame, so the caller's result can be the disk-full error.
  return VideoFrameTaken();
}

HRESULT DstAVI::VideoFrameTaken() {
  // The value before the increment is tested, so frame 0 is checked, then frames 30, 60 and so on.
  // Any answer other than enough space fails the delivery with the disk-full error.
  const int64_t before = released_++;
  if (before % 30 == 0 && guard_.Check() != OutputVolumeGuard::kEnough) return HRESULT_DISK_FULL;
  return dshow::S_OK;
}

// The engine hands on sound that already starts with the first picture.
HRESULT DstAVI::GetAudioBlock(TPISample** sample) {
  *sample = nullptr;
  if (audio_ended_) return dshow::S_FALSE;
  CTPIPlugin* p = CTPIPlugin::Get();
  // Unlike for video, the sample is allocated here in the format the host has set, and the host
  // fills it.
  if (!p || !p->AllocateSample(&audio_, sample) || !*sample) return dshow::E_OUTOFMEMORY;
  const int r = SampleWrapper(1, sample, reinterpret_cast<uintptr_t>(this));
  if (r == TPI_NO_MORE_SAMPLES || r == 0x10F08 || r == 0x10F09) audio_ended_ = true;
  TPISampleBuffer* b = *sample ? (*sample)->GetBuffer() : nullptr;
  if (!b) {
    if (*sample) p->ReleaseSample(sample);
    return dshow::E_FAIL;
  }
  // An empty block ends the stream only if the host also gave a non-zero result. A last block that
  // holds samples is still delivered, and the end follows at the next call.
  if (b->sample_count == 0 && r != 0) {
    p->ReleaseSample(sample);
    return dshow::S_FALSE;
  }
  return dshow::S_OK;
}

HRESULT DstAVI::ReleaseAudioBlock(TPISample** sample) {
  if (*sample)
    if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(sample);
  // Sound blocks do not advance the counter that paces the disk checks.
  return dshow::S_OK;
}

// ---- start and stop

std::string DstAVI::OutputName(int split) {
  // The number must be set before the name is asked for, because the template's %n takes it from
  // the manager. An empty result means that no name could be made, and the callers turn it into an
  // error.
  naming_->Manager().SetSplitNumber(split);
  char name[260] = {};
  if (naming_->GetOutputFileName(name, 0) != 0 || !name[0]) return {};
  return name;
}

// Sets up the whole graph from the current settings: encoders first, then sources, multiplexer and
// output file, and the connection last. Old filters and encoders are cleared at the start, so a
// stream left out of this run keeps nothing from the one before.
void DstAVI::BuildGraph() {
  ds_->RemoveAllFilters();
  ds_->SetAudioEncoder({});
  // A stream takes part only if the host has set its format, the settings use it and the host has
  // enabled it.
  const bool audio = audio_.kind == 1 && block_->use_audio_stream && StreamEnabled(1);
  const bool video = video_.kind == 0 && block_->use_video_stream && StreamEnabled(0);
  if (audio) {
    switch (block_->audio_encoder_type) {
      case 2:
        if (FilterInfo* e = fma_->FindByIndex(block_->audio_ds_encoder))
          ds_->SetAudioEncoder(e->GetFilter());
        break;
      case 3: {
        // The ACM codec runs inside a private filter, which is configured here before it joins the
        // graph.
        dshow::ComPtr<dshow::BaseFilter> w = LoadPrivateFilter("audcompwrap.ax", CLSID_AcmWrapper);
        if (!w) INSTANCE_THROW_CODE(kErrModule);
        dshow::ComPtr<IAcmWrapperConfig> c;
        if (HRESULT hr = dshow::QueryInterfaceAs(w.get(), IID_IAcmWrapperConfig, &c); FAILED(hr))
          INSTANCE_THROW(hr);
        const auto& drivers = AcmDrivers();
        const size_t d = static_cast<size_t>(block_->audio_acm_driver);
        if (d >= drivers.size()) INSTANCE_THROW(dshow::E_INVALIDARG);
        if (HRESULT hr =
                c->SetAcmFormat(drivers[d].id, static_cast<uint32_t>(block_->audio_acm_format_tag),
                                static_cast<uint32_t>(block_->audio_acm_format - 1));
            FAILED(hr))
          INSTANCE_THROW(hr);
        ds_->SetAudioEncoder(w);
        break;
      }
      case 1: {
        dshow::ComPtr<dshow::BaseFilter> m = LoadPrivateFilter("dsqmp3enc.ax", CLSID_FhMP3Flt);
        // Has its own code and not the general module error, so the user is told that the MP3
        // library is missing.
        if (!m) INSTANCE_THROW_CODE(kErrMp3Missing);
        dshow::ComPtr<IConfigFhMP3Encoder> c;
        // The result is not checked here because the pointer is tested on the next line.
        dshow::QueryInterfaceAs(m.get(), IID_IConfigFhMP3Encoder, &c);
        if (!c) INSTANCE_THROW(dshow::E_POINTER);
        FhMP3Param p{};
        p.quality = param_.Mp3QualityCode();
        p.paddingMode = 0;
        p.bitRate = param_.Mp3BitRate();
        if (HRESULT hr = c->SetParam(&p); FAILED(hr)) INSTANCE_THROW(hr);
        ds_->SetAudioEncoder(m);
        break;
      }
      // PCM needs no encoder; the sound goes on as the source delivers it.
      default:
        break;
    }
  }
  ds_->SetVideoEncoder({});
  FilterInfo* venc = video ? VideoEncoderEntry() : nullptr;
  if (venc) ds_->SetVideoEncoder(venc->GetFilter());
  dshow::ComPtr<IAMVfwCompressDialogs> dialogs;
  // A compressor without this interface leaves dialogs null, and the stored state and frame
  // information are then not sent.
  if (venc) dshow::QueryInterfaceAs(ds_->VideoEncoder(), IID_IAMVfwCompressDialogs, &dialogs);
  if (dialogs) {
    // The codec's own settings as the user left them in its dialog.
    const EncoderState& state = block_->video_encoder_state;
    // An empty state is passed as null with size 0, by which a Video for Windows driver returns to
    // its defaults.
    const int size = std::clamp<int32_t>(state.size, 0, int32_t(sizeof state.data));
    if (HRESULT hr = dialogs->SetState(size ? state.data : nullptr, size); FAILED(hr))
      INSTANCE_THROW_CODE(kErrGraphBuild);
    // The structure points at the two local headers, so all three must live until the driver
    // message below has returned.
    ICCOMPRESSFRAMES info;
    BITMAPINFOHEADER out, in;
    FillCompressFramesInfo(&info, &out, &in);
    dialogs->SendDriverMessage(int(ICM_COMPRESS_FRAMES_INFO), reinterpret_cast<intptr_t>(&info),
                               intptr_t(sizeof info));
  }
  if (video) {
    const TPIVideoFormat& v = video_.video;
    // The source's numbering, 2 for YUY2 and 1 for BGR24, differs from that of the colour setting,
    // where 1 is YUY2 and 0 is BGR24.
    int colour;
    if (v.pixel_type == TPI_PIXEL_YUY2)
      colour = 2;
    else if (v.pixel_type == TPI_PIXEL_BGR24)
      colour = 1;
    else
      INSTANCE_THROW(dshow::E_UNEXPECTED);
    // A zero denominator gives 0 instead of a division by zero; a fraction is cut to whole units.
    const int64_t ticks = v.duration.Den() ? v.duration.Num() / v.duration.Den() : 0;
    ds_->ConfigureVideoSource(v.width, v.height, ticks, colour, adaptor_.get());
    ds_->ConfigureVideoCompression(param_.KeyFrameRate(), param_.PFramesPerKey(), param_.Quality(),
                                   param_.WindowSize(), block_->video_bitrate);
    ds_->Mux()->SetPixelAspect(v.aspect_num, v.aspect_den);
  }
  if (audio) {
    const TPIAudioFormat& a = audio_.audio;
    ds_->SetAudioSourceFormat(a.sample_rate, static_cast<uint16_t>(a.bits_per_sample),
                              static_cast<uint16_t>(a.channels));
    dshow::ComPtr<IAudioSourceConfig> c;
    if (HRESULT hr = dshow::QueryInterfaceAs(ds_->AudioSource(), IID_IAudioSourceConfig, &c);
        FAILED(hr))
      INSTANCE_THROW(hr);
    // The audio source gets its frame server through its own interface, while the video source
    // received the same adaptor with its format above.
    if (HRESULT hr = c->SetFrameServer(adaptor_.get()); FAILED(hr)) INSTANCE_THROW(hr);
  }
  // The template has to be settled before the first name is made from it. Split files count from
  // 1, and a single file uses number 0.
  UpdateNameTemplate();
  const std::string first = OutputName(splitting_ ? 1 : 0);
  if (first.empty()) INSTANCE_THROW(HRESULT_NO_OUTPUT_NAME);
  // The guard follows the output file, so the disk checks look at the volume being written.
  guard_.SetPath(first);
  ds_->SetOutputFile(first);
  ds_->ConfigureMux(param_.CompatibleIndex(), 7500000, param_.InterleaveTime());
  const int64_t split = splitter_.SplitLength();
  // Multiplying by 10/27 turns units of 1/27000000 s into the 100 ns units of DirectShow: 10
  // minutes, 16200000000, become 6000000000. Key frames are asked for at the split distance so
  // that a new file can start on one.
  ds_->SetVideoKeyFrameEvery(split * 10 / 27);
  // Called for a further file with its number. It moves the disk guard and the writer to the new
  // name, announces the file only once it is open, and hands a failure back as an HRESULT. It
  // captures this, so the instance must outlive the multiplexer's use of it.
  ds_->Mux()->SetSplit(split * 10 / 27, [this](int n) {
    const std::string name = OutputName(n);
    if (name.empty()) return HRESULT_NO_OUTPUT_NAME;
    guard_.SetPath(name);
    HRESULT hr = ds_->Writer()->OpenFile(name);
    if (SUCCEEDED(hr)) AnnounceOutputFile(name);
    return hr;
  });
  if (const uint32_t code = ds_->BuildGraph(video, audio, true); code != 0)
    INSTANCE_THROW_CODE(code);
}

void DstAVI::FillCompressFramesInfo(ICCOMPRESSFRAMES* info, BITMAPINFOHEADER* out,
                                    BITMAPINFOHEADER* in) const {
  *info = ICCOMPRESSFRAMES{};
  // Input and output carry the same frame size; only the size fields are filled in, and the rest
  // stays zero.
  for (BITMAPINFOHEADER* h : {out, in}) {
    *h = BITMAPINFOHEADER{};
    // 40 is the byte size of BITMAPINFOHEADER, by which a reader recognises the structure.
    h->biSize = 40;
    h->biWidth = video_.video.width;
    h->biHeight = video_.video.height;
  }
  info->lpbiOutput = out;
  info->lpbiInput = in;
  const FrameDuration& d = video_.video.duration;
  const int64_t ticks = d.Den() ? d.Num() / d.Den() : 0;
  // The number of frames is the total length over the length of one frame: 60 s at 25 frames per
  // second is 1620000000 / 1080000 = 1500. It is capped to fit 32 bits, and stays 0 when the frame
  // length is unknown.
  if (ticks > 0)
    info->lFrameCount = static_cast<int32_t>(std::min<int64_t>(TotalDuration() / ticks, INT32_MAX));
  d.ToFrameRate(&info->dwRate, &info->dwScale);
}

// The selected compressor's own dialog, on the state the project keeps; OK keeps the state
// the dialog leaves.
void DstAVI::ConfigureVideoCodec() {
  FilterInfo* enc = VideoEncoderEntry();
  if (!enc) return;
  uint32_t fourcc = FourccOf(enc->GetOutputSubtype());
  // Video coded as DX50 is looked up under the DIVX handler name.
  if (fourcc == MakeFourcc('D', 'X', '5', '0')) fourcc = MakeFourcc('D', 'I', 'V', 'X');
  // Opened for queries only, which is enough to show the dialog and to move the state. The wrapper
  // closes the driver on each return path.
  UniqueHIC ic(ICOpen(MakeFourcc('V', 'I', 'D', 'C'), fourcc, ICMODE_QUERY));
  if (!ic) return;
  EncoderState& state = block_->video_encoder_state;
  const int32_t size = std::clamp<int32_t>(state.size, 0, int32_t(sizeof state.data));
  // Sent before the dialog opens, so it starts from the project's settings and not from the
  // driver's own.
  ICSendMessage(ic.get(), ICM_SETSTATE, size ? uintptr_t(state.data) : 0, uintptr_t(size));
  CTPIPlugin* plugin = CTPIPlugin::Get();
  const uintptr_t parent = plugin ? uintptr_t(plugin->Notify(TPI_HOST_PARENT_WINDOW, 0)) : 0;
  // Anything but OK, a cancelled dialog for instance, leaves the stored state as it was.
  if (ICSendMessage(ic.get(), ICM_CONFIGURE, parent, 0) != ICERR_OK) return;
  // With a null buffer the driver answers with the number of bytes its state needs.
  const intptr_t need = ICSendMessage(ic.get(), ICM_GETSTATE, 0, 0);
  // A state larger than the block holds is not kept; the one before stays.
  if (need < 0 || need > intptr_t(sizeof state.data)) return;
  if (ICSendMessage(ic.get(), ICM_GETSTATE, uintptr_t(state.data), uintptr_t(need)) == ICERR_OK)
    state.size = static_cast<int32_t>(need);
}

void DstAVI::RunGraph() {
  // Started before the graph runs, so that early events are not missed.
  listener_->Start();
  const HRESULT hr = ds_->Run(listener_.get());
  // A path or file not found and an access refusal (0x80070005) all mean that the output could not
  // be opened, and they share the file error. A full disk and other start failures are told apart
  // below.
  if (hr == HRESULT_PATH_NOT_FOUND || hr == HRESULT_FILE_NOT_FOUND ||
      hr == static_cast<HRESULT>(0x80070005u))
    INSTANCE_THROW_CODE(kErrFileAccess);
  if (FAILED(hr)) INSTANCE_THROW_CODE(hr == HRESULT_DISK_FULL ? kErrDiskFull : kErrGraphStart);
}

void DstAVI::StopGraph() {
  // With no running graph this does nothing, which lets OnStart call it as a precaution and OnStop
  // call it after a failed start.
  if (!ds_->Running()) return;
  AviMux* mux = ds_->Mux();
  // Lets the data under way reach the file before the graph is stopped; the callback lets the wait
  // follow how far the multiplexer has written.
  listener_->WaitForCompletion([mux] { return mux->Written(); }, 120);
  ds_->Stop();
  // The listener goes last, so that it still receives the events of the graph stopping.
  listener_->Stop();
}

int DstAVI::OnStart(uint32_t* start_record) {
  if (start_record) start_record[1] = 2;
  // With neither stream there is nothing to write; the engine would wait for pulls that
  // never come.
  if (used_[0].GetMode() == 2 && used_[1].GetMode() == 2) return static_cast<int>(kErrNoStream);
  try {
    // Ends a run that is still going before its filters are taken away.
    StopGraph();
    BuildGraph();
    ds_->RemoveAllFilters();
    BuildGraph();
    // A second run into the same name would write the same files.
    if (!ds_->Writer()->Lock(ds_->Writer()->FileName())) return static_cast<int>(kErrInUse);
    // From here the writer's name is locked until OnStop unlocks it, so that call has to follow a
    // start, even a failed one.
    RunGraph();
    if (video_.kind == 0 && block_->use_video_stream && StreamEnabled(0)) {
      const std::string note = ui_->SizeNote(video_.video.width, video_.video.height);
      // The host gets a pointer into a local string, so it must be done with the text when Notify
      // returns.
      if (CTPIPlugin* plugin = CTPIPlugin::Get(); plugin && !note.empty())
        plugin->Notify(TPI_HOST_WARNING, reinterpret_cast<uintptr_t>(note.c_str()));
    }
    return 0;
  } catch (const PLException& e) {
    return static_cast<int>(e.Code());
  } catch (const Exception& e) {
    return static_cast<int>(CodeOfHresult(e.Result()));
  }
}

int DstAVI::OnStop(int mode) {
  // Modes 0 and 1 end a whole run, and only these may keep the files. Any other mode, or an
  // exception while stopping, has them discarded.
  bool whole = mode == 0 || mode == 1;
  try {
    StopGraph();
  } catch (const Exception&) {
    whole = false;
  }
  if (ds_) {
    // The files take their names only after a whole run; a stopped or failed one removes
    // them and keeps what was there before.
    FileWriter* writer = ds_->Writer();
    if (whole && !Failed()) {
      // The method returns 0 in any case, so a failure to put the files in place is reported
      // through the status callback.
      if (FAILED(writer->Commit()) && status_fn_)
        status_fn_(TPI_STATUS_ERROR, static_cast<int>(kErrFileAccess), status_ctx_);
    } else {
      writer->Discard();
    }
    // Follows Commit or Discard, so no other run can claim the name while the files are still
    // being settled.
    writer->Unlock();
    ds_->RemoveAllFilters();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Widgets

void DstAviUIManager::Add(Kind kind, const char* key, void* value, uint32_t cat, uint32_t label,
                          uint32_t help, std::function<Answer()> hook, int32_t group,
                          uint32_t flags) {
  TPIConfigList& list = owner_->Config();
  Widget w{kind, key, value, cat, label, help, group, flags, std::move(hook)};
  // The hook runs once here, so that the item is registered with its proper list, range and
  // default.
  const Answer a = w.hook();
  switch (kind) {
    case kList: {
      std::string texts;
      std::vector<int32_t> values;
      // Builds the texts as one string with line breaks between entries, and the stored values in
      // a parallel array; entry i of one belongs to entry i of the other.
      for (size_t i = 0; i < a.list.size(); ++i)
        texts += (i ? "\n" : "") + a.list[i].first, values.push_back(a.list[i].second);
      w.item = list.AddListBox(cat, label, help, key, static_cast<int32_t*>(value), texts.c_str(),
                               values.data(), static_cast<int>(values.size()), a.def, group, flags);
      break;
    }
    case kNumber:
      w.item = list.AddNumber(cat, label, help, key, static_cast<int32_t*>(value), a.def, a.min,
                              a.max, group, flags);
      break;
    case kCheck:
      w.item = list.AddCheckBox(cat, label, help, key, static_cast<int32_t*>(value), a.def, group,
                                flags);
      break;
    case kSlider:
      // The hook answers in hundredths while the item works in fractions: a default of 75 becomes
      // 0.75.
      w.item = list.AddFloat(cat, label, help, key, static_cast<float*>(value), a.def * 0.01f,
                             a.min * 0.01f, a.max * 0.01f, group, flags);
      if (w.item) w.item->step = 10;
      break;
    case kButton: {
      const std::string text = Text(static_cast<uint32_t>(a.def));
      // The caption is written into the setting's own buffer, which must therefore hold 260 bytes.
      std::snprintf(static_cast<char*>(value), 260, "%s", text.c_str());
      // The text is what the row shows on its button.
      w.item = list.AddDialogTrigger(cat, label, help, key, value, 260, value, group, flags);
      break;
    }
  }
  widgets_.push_back(std::move(w));
  // Forces the default into the parameter block at registration; the first flag keeps this from
  // counting as a change in layout.
  Update(widgets_.back(), true, true);
}

void DstAviUIManager::Update(Widget& w, bool force, bool first) {
  // Asks the hook again, because its answer can depend on rows updated just before this one.
  const Answer a = w.hook();
  if (w.item) {
    switch (w.kind) {
      case kList: {
        auto* v = static_cast<int32_t*>(w.value);
        bool in = false;
        std::string texts;
        std::vector<int32_t> values;
        for (size_t i = 0; i < a.list.size(); ++i) {
          texts += (i ? "\n" : "") + a.list[i].first, values.push_back(a.list[i].second);
          in = in || a.list[i].second == *v;
        }
        // A value that is no longer in the list falls back to the default, for example a colour
        // format the new choice does not offer.
        const int32_t keep = (!force && in) ? *v : a.def;
        w.item->SetListItems(texts.c_str(), values.data(), static_cast<int>(values.size()), a.def);
        *v = keep;
        break;
      }
      case kNumber: {
        auto* v = static_cast<int32_t*>(w.value);
        w.item->min.i = a.min, w.item->max.i = a.max, w.item->def.i = a.def;
        w.item->step = a.step;
        const int32_t asked = *v;
        // Out-of-range values go to the default and not to the nearest limit. Values in range move
        // down onto the steps counted from the minimum: with minimum 16 and step 2, 321 becomes 16
        // + 305 / 2 * 2 = 320.
        const bool reset = force || *v < a.min || *v > a.max;
        if (reset)
          *v = a.def;
        else if (a.step > 1)
          *v = a.min + (*v - a.min) / a.step * a.step;
        // Only a move onto a step is noted for the user; a reset to the default is not.
        NoteSize(w.value, asked, *v, a.step, !reset && asked != *v);
        break;
      }
      case kCheck: {
        auto* v = static_cast<int32_t*>(w.value);
        w.item->def.i = a.def;
        // A disabled box returns to its default, so rows further down that read it do not act on a
        // choice the user can no longer see.
        if (force || !a.enabled) *v = a.def;
        break;
      }
      case kSlider: {
        auto* v = static_cast<float*>(w.value);
        // Rounding to whole hundredths keeps float noise from failing the range test: 0.7499 is
        // read as 75 and stored as 0.75.
        const int32_t hundredths = static_cast<int32_t>(std::lround(*v * 100.0f));
        w.item->min.f = a.min * 0.01f, w.item->max.f = a.max * 0.01f, w.item->def.f = a.def * 0.01f;
        *v = (force || hundredths < a.min || hundredths > a.max) ? a.def * 0.01f
                                                                 : hundredths * 0.01f;
        break;
      }
      case kButton: {
        const std::string text = Text(static_cast<uint32_t>(a.def));
        std::snprintf(static_cast<char*>(w.value), 260, "%s", text.c_str());
        break;
      }
    }
    // Disabled items carry 0x1, hidden ones 0x4.
    w.item->state =
        a.enabled ? (w.item->state & ~TPI_STATE_DISABLED) : (w.item->state | TPI_STATE_DISABLED);
    w.item->state =
        a.shown ? (w.item->state & ~TPI_STATE_LIST_PANE) : (w.item->state | TPI_STATE_LIST_PANE);
  }
  const bool changed = !first && w.shown != a.shown;
  w.shown = a.shown;
  // Runs even when no item was created, since the settings derived from a value must follow it all
  // the same.
  Report(w.value, changed);
}

void DstAviUIManager::NoteSize(const void* value, int32_t asked, int32_t kept, int32_t step,
                               bool snapped) {
  const AviParamBlock* b = owner_->block_;
  // Other number rows pass through here as well and are ignored.
  if (value != &b->size_x && value != &b->size_y) return;
  // With steps of 4 from 16, a width of 723 becomes 720 and is kept as {723, 720, 4}. A later
  // refresh finds 720 already on its step and keeps the note; setting 640 clears it.
  SizeSnap& snap = snaps_[value == &b->size_x ? 0 : 1];
  // The value moved earlier is refreshed as it stands; another one set ends the note.
  if (snapped)
    snap = {asked, kept, step};
  else if (kept != snap.kept)
    snap = {};
}

std::string DstAviUIManager::SizeNote(int32_t width, int32_t height) const {
  const int32_t now[2] = {width, height};
  int32_t asked[2] = {width, height};
  std::string steps;
  for (int i = 0; i < 2; ++i) {
    const SizeSnap& snap = snaps_[i];
    // Skips a side that was never moved, and one whose noted result is not the size written, so an
    // old note cannot describe another frame.
    if (snap.step <= 1 || snap.kept != now[i]) continue;
    asked[i] = snap.asked;
    // Each part starts with a space, so the parts join up with "takes" in the sentence below. For
    // width 723 kept as 720, the text ends in "takes the width in steps of 4."
    steps += platform::Format("%s the %s in steps of %d", steps.empty() ? "" : " and",
                              i == 0 ? "width" : "height", static_cast<int>(snap.step));
  }
  if (steps.empty()) return "";
  return platform::Format(
      "The frame size %dx%d was written as %dx%d: the chosen video compressor takes%s.",
      static_cast<int>(asked[0]), static_cast<int>(asked[1]), static_cast<int>(width),
      static_cast<int>(height), steps.c_str());
}

// Carries a row's value over into what depends on it outside the row, then works out how much of
// the dialog the host has to redraw.
void DstAviUIManager::Report(const void* value, bool shown_changed) {
  AviParamBlock* b = owner_->block_;
  if (value == &b->video_encoder) {
    if (FilterInfo* e = owner_->VideoEncoderEntry()) {
      // The subtype and the name are what a project is restored by; OnApplyConfig finds the
      // compressor again from them and not from the index.
      b->video_encoder_type = e->GetOutputSubtype();
      std::snprintf(b->video_encoder_name, sizeof b->video_encoder_name, "%s", e->Name().c_str());
    } else {
      b->video_encoder_type = kUncompressedSubtype;
    }
  }
  if (value == &b->size_x || value == &b->size_y) {
    // A new frame size keeps the display aspect: the pixel aspect follows it.
    owner_->aspect_.OnChange(nullptr, b->size_x, b->size_y);
    owner_->aspect_.AspectToPixelAspect();
    owner_->aspect_.UpdateText();
  }
  int status = TPI_CONFIG_UNCHANGED;
  if (shown_changed)
    status = TPI_CONFIG_CHANGED;
  else if (value == &b->video_quality || value == &b->audio_mp3_quality)
    status = 0;
  // The strongest answer of a refresh wins, so this relies on the numerical order of the status
  // constants.
  status_ = std::max(status_, status);
}

int DstAviUIManager::Refresh(const void* changed) {
  AviParamBlock* b = owner_->block_;
  // Goes through the rows in the order they were added: the compressor is settled before the size,
  // rate and quality rows ask for its limits.
  for (Widget& w : widgets_) {
    bool force = false;
    // A new compressor brings its own colour preference, so the old choice is dropped. Below,
    // toggling the default-quality box likewise sets the slider to the default its hook gives.
    if (changed == &b->video_encoder && w.value == &b->video_color_format) force = true;
    if (changed == &b->video_is_default_quality_used && w.value == &b->video_quality) force = true;
    Update(w, force, false);
  }
  return status_;
}

// The order of the calls is the order in which Refresh updates the rows, so a row must come after
// those whose values its hook reads.
void DstAviUIManager::CreateWidgets() {
  DstAVI* o = owner_;
  AviParamBlock* b = o->block_;
  TPIConfigList& list = o->Config();
  // The two flags are saved without a visible row; the size given is that of the 32-bit field.
  list.AddHiddenData("use_video_stream", &b->use_video_stream, 4);
  list.AddHiddenData("use_audio_stream", &b->use_audio_stream, 4);
  o->used_[0].Register(list);
  // These helpers keep the block's address, not its contents, so they see the current settings
  // whenever a hook calls them.
  auto video = [b] { return b->use_video_stream != 0; };
  auto audio = [b] { return b->use_audio_stream != 0; };
  auto enc = [o] { return o->VideoEncoderEntry(); };
  // Ties both states together: a row that does not apply is disabled and hidden at once.
  auto shown = [](Answer a, bool on) {
    a.enabled = a.shown = on;
    return a;
  };

  Add(kList, "video_encoder", &b->video_encoder, 5002, 1005, 2005, [o, b, video] {
    Answer a;
    // Value 0 is reserved for uncompressed RGB, which is why VideoEncoderEntry treats 0 as no
    // compressor. Filters that cannot be created are left out of the list.
    a.list.push_back({Text(3046), 0});
    for (auto& f : o->fmv_->GetList())
      if (f->GetFilter()) a.list.push_back({f->Name(), f->Index()});
    // The stored name may fill its buffer without a terminator, so its length is bounded by the
    // buffer.
    const std::string name(b->video_encoder_name,
                           strnlen(b->video_encoder_name, sizeof b->video_encoder_name));
    FilterInfo* found = o->fmv_->Find(b->video_encoder_type, name);
    a.def = found ? found->Index() : 0;
    // A value of -1 asks for the stored choice again.
    if (b->video_encoder == -1) b->video_encoder = a.def;
    a.enabled = a.shown = video();
    return a;
  });
  // Makes the hook for one side of the frame: the width for true, the height for false. The
  // compressor's own limits apply when one is chosen, otherwise 16 to 2048 in steps of 2.
  auto size_hook = [enc, video, shown](bool x) {
    return [enc, video, shown, x] {
      Answer a;
      if (FilterInfo* e = enc()) {
        const NameRules& r = e->GetNameRules();
        a.min = x ? r.width_min : r.height_min, a.max = x ? r.width_max : r.height_max;
        a.def = x ? r.width_def : r.height_def, a.step = x ? r.width_step : r.height_step;
      } else {
        a.min = 16, a.max = 2048, a.def = x ? 320 : 240, a.step = 2;
      }
      return shown(a, video());
    };
  };
  Add(kNumber, "VNT_V_SizeX", &b->size_x, 5002, 5021, 6015, size_hook(true));
  Add(kNumber, "VNT_V_SizeY", &b->size_y, 5002, 5022, 6016, size_hook(false));
  Add(kNumber, "video_bitrate", &b->video_bitrate, 5002, 5059, 6071, [enc, video, shown] {
    Answer a;
    FilterInfo* e = enc();
    // Only a compressor that can aim at a data rate shows this row.
    const bool crunch = e && (e->GetCompressionCaps() & CompressionCaps_CanCrunch);
    // Hidden, the rate keeps the usual range: a project's rate read before its compressor is
    // found again is then not put out of range by finding it.
    const NameRules& r = crunch ? e->GetNameRules() : NameRules{};
    a.min = r.rate_min, a.max = r.rate_max, a.def = r.rate_def, a.step = r.rate_step;
    return shown(a, crunch && video());
  });
  Add(kList, "video_frame_rate_code", &b->video_frame_rate_code, 5002, 1004, 2004,
      [enc, video, shown] {
        Answer a;
        FilterInfo* e = enc();
        // Each bit admits a group of rates: 0x2 is 25, 0x1 is 29.970, 0x4 is 24, and 0x8 the
        // remaining ones. The last group admitted sets the default, so all four bits give code 10,
        // which is 15 frames per second, while 0x1 with 0x2 gives 29.970.
        const int32_t flags = e ? e->GetNameRules().rate_flags : 0xF;
        std::vector<int32_t> codes;
        if (flags & 0x2) codes.push_back(13), a.def = 13;
        if (flags & 0x1) codes.push_back(14), a.def = 14;
        if (flags & 0x4) codes.push_back(12), a.def = 12;
        if ((flags & 0x8) || !e) {
          for (int32_t c = 0; c <= 11; ++c) codes.push_back(c);
          codes.push_back(15);
          a.def = 10;
        }
        // The groups were added out of order; sorting by code also sorts by rate, since the codes
        // rise with it.
        std::sort(codes.begin(), codes.end());
        for (int32_t c : codes) a.list.push_back({Text(3010 + uint32_t(c)), c});
        return shown(a, video());
      });
  Add(kList, "video_interlace_mode", &b->video_interlace_mode, 5002, 5050, 6063,
      [enc, video, shown] {
        Answer a;
        if (FilterInfo* e = enc()) {
          // The flag bits differ from the values stored: 0x2 admits 2 (top first), 0x4 admits 1
          // (bottom first) and 0x1 admits 3 (progressive). Progressive is tested last and so
          // becomes the default wherever it is allowed.
          const int32_t f = e->GetNameRules().field_flags;
          if (f & 0x2) a.list.push_back({Text(7002), 2}), a.def = 2;
          if (f & 0x4) a.list.push_back({Text(7001), 1}), a.def = 1;
          if (f & 0x1) a.list.push_back({Text(7000), 3}), a.def = 3;
        } else {
          a.list = {{Text(7000), 3}, {Text(7001), 1}, {Text(7002), 2}};
          a.def = 3;
        }
        return shown(a, video());
      });
  // Placed after the size rows because the aspect settings are given the frame size.
  o->aspect_.AddItems(list, b->pixel_aspect, b->size_x, b->size_y);
  Add(kButton, "video_encoder_option", b->video_encoder_option, 5002, 1006, 2006, [enc, video] {
    Answer a;
    a.def = 3030;
    a.shown = video();
    // The row stays visible but disabled for a compressor that has no dialog.
    a.enabled = a.shown && enc() && enc()->HasConfigDialog();
    return a;
  });
  Add(
      kList, "video_color_format", &b->video_color_format, 5004, 1007, 2007,
      [enc, video, shown] {
        Answer a;
        if (enc()) {
          // Automatic is the default and leaves the choice to MakeVideoFormat, which asks the
          // compressor. Without a compressor RGB24 is the only entry.
          a.list = {{Text(3037), 2}, {Text(3036), 0}, {Text(3035), 1}};
          a.def = 2;
        } else {
          a.list = {{Text(3036), 0}};
          a.def = 0;
        }
        return shown(a, video());
      },
      2);
  // False without a compressor as well, so a hook that has seen a true answer may call enc()
  // without a null test.
  auto caps = [enc](int32_t bit) { return enc() && (enc()->GetCompressionCaps() & bit); };
  Add(
      kCheck, "video_is_default_quality_used", &b->video_is_default_quality_used, 5004, 1039, 2039,
      [caps, video, shown] {
        Answer a;
        a.def = 1;
        return shown(a, caps(CompressionCaps_CanQuality) && video());
      },
      2);
  Add(
      kSlider, "video_quality", &b->video_quality, 5004, 1008, 2008,
      [b, enc, caps, video, shown] {
        Answer a;
        // Reads the check box of the row above, which has been refreshed by then. The slider shows
        // only when the box is off and the compressor takes a quality.
        const bool on = !b->video_is_default_quality_used && caps(CompressionCaps_CanQuality);
        a.min = 0, a.max = 100;
        // The compressor gives its default as a fraction, which becomes whole hundredths: 0.85
        // turns into 85.
        a.def = on ? static_cast<int32_t>(std::lround(enc()->GetDefaultQuality() * 100)) : 0;
        return shown(a, on && video());
      },
      2);
  Add(
      kCheck, "video_is_default_keyframe_used", &b->video_is_default_keyframe_used, 5004, 1040,
      2040,
      [caps, video, shown] {
        Answer a;
        a.def = 1;
        return shown(a, caps(CompressionCaps_CanKeyFrame) && video());
      },
      2);
  Add(
      kNumber, "video_keyframe_interval", &b->video_keyframe_interval, 5004, 1037, 2037,
      [b, enc, caps, video, shown] {
        Answer a;
        // Follows the quality pair: the box above has to be off and the compressor must have the
        // capability. Hidden, the default is 1, the lower end of the range.
        const bool on = !b->video_is_default_keyframe_used && caps(CompressionCaps_CanKeyFrame);
        a.min = 1, a.max = 5000, a.def = on ? enc()->GetDefaultKeyFrameRate() : 1;
        return shown(a, on && video());
      },
      2);
  Add(
      kCheck, "video_is_default_pframe_used", &b->video_is_default_pframe_used, 5004, 1042, 2042,
      [caps, video, shown] {
        Answer a;
        a.def = 1;
        return shown(a, caps(CompressionCaps_CanBFrame) && video());
      },
      2);
  Add(
      kNumber, "video_pframe_rate", &b->video_pframe_rate, 5004, 1041, 2041,
      [b, enc, caps, video, shown] {
        Answer a;
        // The P-frame rows depend on the CanBFrame capability bit, for the box above and for this
        // number alike.
        const bool on = !b->video_is_default_pframe_used && caps(CompressionCaps_CanBFrame);
        a.min = 1, a.max = 5000, a.def = on ? enc()->GetDefaultPFramesPerKey() : 1;
        return shown(a, on && video());
      },
      2);

  o->used_[1].Register(list);
  // An ACM or DirectShow entry is offered as an encoder type only if at least one codec of that
  // sort has an acceptable name; otherwise its own list would have nothing to choose.
  auto acceptable_acm = [] {
    for (const AcmDriver& d : AcmDrivers())
      if (IsAcceptableName(d.short_name)) return true;
    return false;
  };
  auto acceptable_ds = [o] {
    for (auto& f : o->fma_->GetList())
      if (IsAcceptableName(f->Name())) return true;
    return false;
  };
  Add(
      kList, "audio_encoder_type", &b->audio_encoder_type, 5003, 1009, 2009,
      [audio, shown, acceptable_acm, acceptable_ds] {
        Answer a;
        // The stored values are the cases of MakeAudioFormat and BuildGraph: 0 PCM, 1 MP3, 2
        // DirectShow, 3 ACM.
        a.list = {{Text(3042), 0}, {Text(3039), 1}};
        if (acceptable_acm()) a.list.push_back({Text(3040), 3});
        if (acceptable_ds()) a.list.push_back({Text(3041), 2});
        a.def = 1;
        return shown(a, audio());
      },
      -1, 1);
  Add(
      kList, "audio_acm_driver", &b->audio_acm_driver, 5003, 1010, 2010,
      [b, audio, shown] {
        Answer a;
        if (b->audio_encoder_type == 3) {
          const auto& drivers = AcmDrivers();
          // The value stored is the place in the unfiltered driver list, so skipped drivers leave
          // gaps in the values and the index can be used directly elsewhere.
          for (size_t i = 0; i < drivers.size(); ++i)
            if (IsAcceptableName(drivers[i].short_name))
              a.list.push_back({drivers[i].short_name, static_cast<int32_t>(i)});
        }
        a.def = 0;
        return shown(a, audio() && b->audio_encoder_type == 3);
      },
      -1, 1);
  Add(
      kList, "audio_acm_format_tag", &b->audio_acm_format_tag, 5003, 1011, 2011,
      [b, audio, shown] {
        Answer a;
        const auto& drivers = AcmDrivers();
        const size_t d = static_cast<size_t>(b->audio_acm_driver);
        if (b->audio_encoder_type == 3 && d < drivers.size())
          for (const AcmFormatTag& t : drivers[d].tags)
            if (t.tag != kTagPcm) a.list.push_back({t.name, t.tag}), a.def = t.tag;
        // Keeps the list from being empty when there is no driver or it has no tag besides PCM. In
        // the loop above the default is overwritten each time, so the last tag listed becomes the
        // default.
        if (a.list.empty()) a.list = {{Text(3045), 1}}, a.def = 1;
        return shown(a, audio() && b->audio_encoder_type == 3);
      },
      -1, 1);
  Add(
      kList, "audio_acm_format", &b->audio_acm_format, 5003, 1012, 2012,
      [b, audio, shown] {
        Answer a;
        const auto& drivers = AcmDrivers();
        const size_t d = static_cast<size_t>(b->audio_acm_driver);
        if (b->audio_encoder_type == 3 && d < drivers.size()) {
          const auto& formats = drivers[d].formats;
          // Stores the place in the driver's whole format list plus 1, leaving 0 free for "N/A".
          // Only formats of the chosen tag are listed, so the values may have gaps;
          // MakeAudioFormat and BuildGraph take the 1 off again.
          for (size_t i = 0; i < formats.size(); ++i)
            if (formats[i].tag == b->audio_acm_format_tag)
              a.list.push_back({formats[i].name, static_cast<int32_t>(i + 1)}),
                  a.def = static_cast<int32_t>(i + 1);
        }
        if (a.list.empty()) a.list = {{Text(3044), 0}}, a.def = 0;
        return shown(a, audio() && b->audio_encoder_type == 3);
      },
      -1, 1);
  Add(
      kList, "audio_ds_encoder", &b->audio_ds_encoder, 5003, 1015, 2015,
      [o, b, audio, shown] {
        Answer a;
        if (b->audio_encoder_type == 2)
          for (auto& f : o->fma_->GetList())
            if (IsAcceptableName(f->Name()))
              a.list.push_back({f->Name(), f->Index()}), a.def = f->Index();
        return shown(a, audio() && b->audio_encoder_type == 2);
      },
      -1, TPI_ATTR_DEFAULT);
  Add(
      kButton, "audio_ds_encoder_option", b->audio_ds_encoder_option, 5003, 1016, 2016,
      [b, audio] {
        Answer a;
        a.def = 3055;
        // Our DirectShow audio encoders have no property pages.
        a.enabled = a.shown = false;
        (void)b, (void)audio;
        return a;
      },
      -1, TPI_ATTR_DEFAULT);
  Add(
      kList, "mux_interleave", &b->mux_interleave, 2500, 1013, 2013,
      [video, audio, shown] {
        Answer a;
        a.list = {{Text(3001), 1}, {Text(3002), 2}, {Text(3003), 3}, {Text(3004), 4}};
        a.def = 2;
        // Interleaving has a meaning only when the file gets both streams.
        return shown(a, video() && audio());
      },
      -1, TPI_ATTR_DEFAULT);
  Add(
      kList, "mux_index_type", &b->mux_index_type, 2500, 1014, 2014,
      [] {
        Answer a;
        a.list = {{Text(3050), 0}, {Text(3051), 1}};
        a.def = 1;
        return a;
      },
      -1, TPI_ATTR_DEFAULT);
  Add(
      kList, "audio_uc_format", &b->audio_uc_format, 5003, 1017, 2017,
      [b, audio, shown] {
        Answer a;
        // Also shown for a DirectShow encoder, whose input format is taken from this table.
        if (b->audio_encoder_type == 0 || b->audio_encoder_type == 2) {
          const auto& t = Param::PcmTable();
          for (size_t i = 0; i < t.size(); ++i) a.list.push_back({t[i].text, int32_t(i)});
        }
        a.def = 0;
        return shown(a, audio() && (b->audio_encoder_type == 0 || b->audio_encoder_type == 2));
      },
      -1, TPI_ATTR_DEFAULT);
  // Shared condition of the four MP3 rows: sound is in use and MP3 is the chosen encoder.
  auto mp3 = [b, audio] { return audio() && b->audio_encoder_type == 1; };
  Add(
      kList, "audio_mp3_channels", &b->audio_mp3_channels, 5003, 1045, 2045,
      [mp3, shown] {
        Answer a;
        // The value 3 is what MakeAudioFormat tests for to ask the host for a single channel.
        a.list = {{Text(3110), 0}, {Text(3111), 1}, {Text(3112), 2}, {Text(3113), 3}};
        a.def = 0;
        return shown(a, mp3());
      },
      -1, 1);
  Add(
      kList, "audio_mp3_sample_rate", &b->audio_mp3_sample_rate, 5003, 1046, 2046,
      [mp3, shown] {
        Answer a;
        // Shown in kHz but stored in Hz, since MakeAudioFormat uses the value as the sample rate.
        a.list = {{"32.000", 32000}, {"44.100", 44100}, {"48.000", 48000}};
        a.def = 48000;
        return shown(a, mp3());
      },
      -1, 1);
  Add(
      kList, "audio_mp3_bitrate", &b->audio_mp3_bitrate, 5003, 1047, 2047,
      [mp3, shown] {
        Answer a;
        for (int k : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320})
          a.list.push_back({std::to_string(k), k});
        a.def = 128;
        return shown(a, mp3());
      },
      -1, 1);
  Add(
      kSlider, "audio_mp3_quality", &b->audio_mp3_quality, 5003, 1048, 2048,
      [mp3, shown] {
        Answer a;
        // In hundredths, so the stored float runs from 0.01 to 1.00 and starts at 0.75.
        a.min = 1, a.max = 100, a.def = 75;
        return shown(a, mp3());
      },
      -1, 1);
  // The sizes must match the block's fields: 16 bytes for the GUID, 4100 for the 4-byte size with
  // its 4096 bytes of state, and 260 for the name. A field that changes size has to change here
  // too.
  list.AddHiddenData("video_encoder_type", &b->video_encoder_type, 16);
  list.AddHiddenData("video_encoder_state", &b->video_encoder_state, 4100);
  list.AddHiddenData("video_encoder_name", b->video_encoder_name, 260);
}

// ---------------------------------------------------------------------------------------
// Plug-in object

class CMyPlugin : public CTPIPlugin {
 public:
  CMyPlugin() { RegisterStrings(); }
  // The target encodes through libavcodec, loaded at the first file: without it the target
  // cannot work, and the query says so as the scan loads the plug-in.
  int Query(TPIQuery* query) override {
    // The answer 2 refuses the query, so the target is not offered when the library is not
    // installed.
    if (!platform::AvcodecInstalled()) return 2;
    return CTPIPlugin::Query(query);
  }
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    // The plug-in holds one target, numbered from 1; any other index is refused here and in the
    // two methods below.
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_DESTINATION;
    info->version = 0x202;
    info->reserved = 0x00010000;  // the third word
    info->flags = 0;
    info->guid = {0x4247D9B0, 0x5E89, 0x4397, {0xB2, 0xC3, 0x6B, 0x2E, 0x47, 0x71, 0xBC, 0x4C}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    // Each text is optional: a null pointer skips it, and the copy is bounded by the size the host
    // gives.
    if (names->name) StrCopyN(names->name, Text(4000).c_str(), names->name_size);
    if (names->description)
      StrCopyN(names->description, Text(4001).c_str(), names->description_size);
    if (names->extensions) StrCopyN(names->extensions, "avi", names->extensions_size);
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new (std::nothrow) DstAVI();
    return 0;
  }
};

// The single plug-in object, constructed while the module is being initialised; its constructor
// must not rely on other globals being ready.
CMyPlugin g_plugin;

}  // namespace avidst
