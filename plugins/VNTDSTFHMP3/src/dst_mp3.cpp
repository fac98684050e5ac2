// The MP3 target plug-in and instance: identity, the one PCM input, the worker that encodes
// and writes the file, and the texts of this target's result codes.
#include "dst_mp3.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/resources.h"
#include "qverror/exceptions.h"
#include "qvmp3/mp3_kit.h"
#include "qvstream/file_writer.h"
#include "qvstream/graph_manager.h"
#include "qvutil/exception.h"
#include "tpi/text.h"
#include "vbr_header.h"

namespace {

using namespace vntdstfhmp3;

// Texts by message id. Result codes reach the 900s through MessageIdOf, so a new code needs an
// entry there and a text here. Id 200 is the base name pattern and exists in this table alone;
// OnInitialize fails if it can't be loaded.
const platform::resources::StringEntry kEnglish[] = {
    {200, "%s_MP3"},
    {201, "MP3 audio exporter"},
    {202, "MP3 target"},
    {900, "MP3 Exporter Error: unknown error."},
    {901, "MP3 Exporter Error: a string resource was not found."},
    {902, "MP3 Exporter Error: unknown parameter."},
    {903, "MP3 Exporter Error: the writing thread could not be created."},
    {904, "MP3 Exporter Error: error in the stream graph."},
    {905, "MP3 Exporter Error: file input/output error."},
    {908, "MP3 Exporter Error: error in a general library."},
    {909, "MP3 Exporter Error: error in the MP3 library."},
    {912, "MP3 Exporter Error: error in the stream library."},
    {913, "MP3 Exporter Error: error in the writing thread."},
    {914, "MP3 Exporter Error: a required codec DLL was not found."},
    {915, "MP3 Exporter Error: unsupported format."},
    {916, "MP3 Exporter Error: unsupported settings."},
    {920, "MP3 Exporter Error: error in the utility library."},
    {921, "MP3 Exporter Error: the file name contains invalid characters."},
    {922, "MP3 Exporter Error: the file name is too long."},
    {923,
     "MP3 Exporter Error: the output is being written by another conversion. Choose another "
     "name or folder, or wait for the other conversion to end."},
    {5003, "Audio\\Basic"},
    {5005, "Audio\\Advanced"},
    {5006, "Channels"},
    {6002, "Number of audio channels of the output."},
    {4112, "Quality / Speed"},
    {4113, "Optimizes for the best quality, for speed, or a balance of both."},
    {5001, "Sample rate (kHz)"},
    {6001, "Audio samples per second of the output."},
    {5058, "Audio bit rate (kbit/s)"},
    {6070, "Audio bit rate of the output stream."},
    {4122, "Maximum bit rate (kbit/s)"},
    {4123, "Sets the maximum bit rate."},
    {4118, "Bit rate type"},
    {4119, "CBR: constant bit rate control. VBR: variable bit rate control."},
    {4120, "Audio quality"},
    {4121, "Sets the encoding quality level; a higher level encodes more slowly."},
    {5012, "Copyright"},
    {6007, "Copyright information of the output file."},
    {4124, "Original"},
    {4125, "Sets whether the bit stream is an original."},
};
// Holds fewer ids than the English table; 904 and 905, for example, have no Japanese text.
const platform::resources::StringEntry kJapanese[] = {
    {201, "MP3 オーディオ エクスポータ"},
    {202, "MP3 ターゲット"},
    {900, "MP3 Exporter Error: 不明なエラーです。"},
    {901, "MP3 Exporter Error: 文字列リソースが見つかりません。"},
    {902, "MP3 Exporter Error: 不明なパラメータです。"},
    {903, "MP3 Exporter Error: 書き込みスレッドを作成できません。"},
    {913, "MP3 Exporter Error: 書き込みスレッドでエラーが発生しました。"},
    {915, "MP3 Exporter Error: サポートされていないフォーマットです。"},
    {916, "MP3 Exporter Error: サポートされていない設定です。"},
    {920, "MP3 Exporter Error: ユーティリティ ライブラリでエラーが発生しました。"},
    {921, "MP3 Exporter Error: ファイル名に無効な文字が含まれています。"},
    {922, "MP3 Exporter Error: ファイル名が長すぎます。"},
    {5005, "オーディオ\\詳細"},
    {4112, "品質 / 速度"},
    {5012, "著作権"},
    {4124, "オリジナル"},
    {6002, "出力のオーディオ チャンネル数です。"},
    {4113, "最高の品質、速度、またはその両方のバランスに最適化します。"},
    {6001, "出力の 1 秒あたりのオーディオ サンプル数です。"},
    {6070, "出力ストリームのオーディオ ビット レートです。"},
    {4123, "最大ビット レートを設定します。"},
    {4119, "CBR: 固定ビット レート制御。VBR: 可変ビット レート制御。"},
    {4121, "エンコードの品質レベルを設定します。レベルが高いほどエンコードに時間がかかります。"},
    {6007, "出力ファイルの著作権情報です。"},
    {4125, "ビット ストリームがオリジナルかどうかを設定します。"},
};

// Does nothing when called. Its address identifies this module to the resource functions, so
// registration and lookup must both use it.
void ThisModule() {}

// Function-local statics are built once, on the first call, even with several threads. Every path
// that needs a text can therefore call this, and no lookup depends on the order in which global
// objects are constructed. 1033 and 1041 are the language ids for US English and Japanese.
void RegisterStrings() {
  static const platform::resources::StringTableRegistrar english(
      reinterpret_cast<const void*>(&ThisModule), 1033, kEnglish);
  static const platform::resources::StringTableRegistrar japanese(
      reinterpret_cast<const void*>(&ThisModule), 1041, kJapanese);
}

// Registers before it resolves the handle, so a lookup through it can't come ahead of the tables.
platform::resources::ModuleHandle Module() {
  RegisterStrings();
  return platform::resources::ModuleOf(reinterpret_cast<const void*>(&ThisModule));
}

// Fields whose validity flag is set in both formats are equal.
bool CompareAudioFormat(const TPIAudioFormat& a, const TPIAudioFormat& b) {
  // A field that only one side declares is not compared, so a format with no flags set matches
  // everything.
  const uint32_t both = a.flags & b.flags;
  if ((both & TPI_AF_SAMPLE_TYPE) && a.sample_type != b.sample_type) return false;
  if ((both & TPI_AF_SAMPLE_COUNT) && a.sample_count != b.sample_count) return false;
  if ((both & TPI_AF_BITS) && a.bits_per_sample != b.bits_per_sample) return false;
  // One flag covers both count and speaker mask: two channels with mask 3 don't match two channels
  // with mask 0.
  if ((both & TPI_AF_CHANNELS) && (a.channels != b.channels || a.speaker_mask != b.speaker_mask))
    return false;
  if ((both & TPI_AF_SAMPLE_RATE) && a.sample_rate != b.sample_rate) return false;
  return true;
}

// Where a run writes its file until it is whole: a hidden name beside the final one, so a run
// that fails or is stopped never leaves a file that looks finished, nor spoils an earlier one.
std::string PartialName(const std::string& final) {
  // For "/out/a.mp3" this gives "/out/.a.mp3.partial". Staying in the same folder matters: rename
  // can't move a file across file systems.
  const std::filesystem::path f(final);
  return (f.parent_path() / ("." + f.filename().string() + ".partial")).string();
}

}  // namespace

namespace vntdstfhmp3 {

// The ids don't run parallel to the codes: 0x2F00000 gives 913 while 0x2F00003 gives 901. A code
// not listed gets 900, the unknown error.
uint32_t MessageIdOf(uint32_t code) {
  switch (code) {
    case 0x2F00000:
      return 913;
    case 0x2F00001:
      return 903;
    case 0x2F00002:
      return 902;
    case 0x2F00003:
      return 901;
    case 0x2F00004:
      return 904;
    case 0x2F00005:
      return 905;
    case 0x2F00006:
      return 908;
    case 0x2F00007:
      return 909;
    case 0x2F00008:
      return 920;
    case 0x2F00009:
      return 912;
    case 0x2F0000A:
      return 914;
    case 0x2F0000B:
      return 915;
    case 0x2F0000C:
      return 916;
    case 0x2F0000D:
      return 921;
    case 0x2F0000E:
      return 922;
    case 0x2F0000F:
      return 923;
  }
  return 900;
}

}  // namespace vntdstfhmp3

// ---------------------------------------------------------------------------------------
// Instance

CDstMP3::CDstMP3() : CTPIBaseDstInstance(false), config_mp3_(new CDstMP3Config) {
  RegisterStrings();
}

// With stop_ set, the worker's next RequestFrame ends the stream, so the join doesn't wait for the
// whole encode. FinishOutput comes after the join because the worker may be writing the file until
// then; with stop_ set it deletes a partial file.
CDstMP3::~CDstMP3() {
  // The engine stops the instance first; a worker still running calls into this object.
  stop_ = true;
  JoinWorker();
  FinishOutput();
}

// Ends the run before the base class is told, while the callbacks the worker uses are still in
// place. The destructor repeats these steps, which then find no thread to join and no partial
// name.
void CDstMP3::BeforeDestroy() {
  stop_ = true;
  JoinWorker();
  FinishOutput();
  CTPIBaseDstInstance::BeforeDestroy();
}

int CDstMP3::OnInitialize() {
  char text[260] = {};
  // Fails before naming_ is created, which leaves it null; OnStart and EncodeThread test for that.
  if (platform::resources::LoadStringA(Module(), 200, text, sizeof text) <= 0)
    return static_cast<int>(kErrString);
  naming_ = std::make_unique<CDestFileNaming>(files_);
  naming_->RegisterSettings(config_);
  files_.SetBaseFileName(text);
  naming_->AddFileOutput("mp3");
  return config_mp3_->Attach(&options_, &config_);
}

// Describes the one input that fits the current settings: sample type 1, 16 bits, and the chosen
// rate and channels. An unknown channel mode returns 2 with the channel flag still clear, so f
// must not be used then.
int CDstMP3::FillInputFormat(TPIAudioFormat& f, uint8_t& flag) const {
  f = TPIAudioFormat{};
  flag = 0;
  f.sample_type = 1;
  f.flags |= TPI_AF_SAMPLE_TYPE;
  f.sample_rate = static_cast<uint32_t>(options_.sample_rate.value);
  f.flags |= TPI_AF_SAMPLE_RATE;
  f.bits_per_sample = 16;
  f.flags |= TPI_AF_BITS;
  switch (options_.channel_mode.value) {
    case 2:
      f.channels = 2, f.speaker_mask = 3;
      break;
    case 1:
      f.channels = 1, f.speaker_mask = 4;
      break;
    // Two channels without speaker positions. The mask is compared as well, so an offer that
    // declares ordinary stereo with mask 3 is refused in this mode.
    case 0:
      f.channels = 2, f.speaker_mask = 0;
      break;
    default:
      return 2;
  }
  f.flags |= TPI_AF_CHANNELS;
  return 0;
}

// Checks the offer against the settings as they are now. The offer itself is stored, not our own
// description, so that details we leave open, such as the sample count, are kept. A refused offer
// leaves the earlier format in place.
int CDstMP3::AcceptInputFormat(const TPIAudioFormat& offer, uint8_t flag) {
  TPIAudioFormat own;
  uint8_t own_flag;
  if (const int r = FillInputFormat(own, own_flag); r != 0) return r;
  if (!CompareAudioFormat(own, offer)) return 2;
  format_ = offer;
  format_flag_ = flag;
  return 0;
}

int CDstMP3::OnGetInputFormat(int kind, int index, TPIStreamFormat* format) {
  if (!format || kind != 1 || index != 0) return 2;
  format->kind = 1;
  return FillInputFormat(format->audio, format->audio_flag);
}

int CDstMP3::OnSetInputFormat(TPIStreamFormat* format) {
  if (!format || format->kind != 1) return 2;
  return AcceptInputFormat(format->audio, format->audio_flag);
}

int CDstMP3::OnGetCurrentInputFormat(int kind, TPIStreamFormat* format) {
  if (!format) return 2;
  format->kind = kind;
  // Sample type 1 in format_ doubles as the sign that a format was accepted; EncodeThread uses the
  // same test.
  if (kind != 1 || format_.sample_type != 1) return 2;
  format->audio = format_;
  format->audio_flag = format_flag_;
  return 0;
}

int CDstMP3::OnSetInputStream(int, void*) {
  return 0;
}

int CDstMP3::GetIcon(void**) {
  return 2;  // no icon resources on this platform
}

int CDstMP3::OnConfigChanged(TPIConfigItem* item) {
  return config_mp3_->OnConfigChanged(item);
}

int CDstMP3::OnApplyConfig() {
  return config_mp3_->Refresh();
}

int CDstMP3::OnGetTargetInfo(TPITargetInfo* record) {
  if (!record) return 2;
  record->flags = 0;
  record->words[0] = record->words[1] = record->words[2] = 0;
  record->split_limit = 0;
  record->segment_count = 1;
  record->word44 = 0;
  return 0;
}

// The single stream is number 1 here, whereas OnGetInputFormat takes index 0 for it.
int CDstMP3::OnGetTargetStreamInfo(int index, TPITargetStreamInfo* record) {
  if (!record || index != 1) return 2;
  record->flags |= 2;
  StrCopyN(record->name, "MP3 Audio Stream", sizeof record->name);
  StrCopyN(record->description, "MPEG Layer 3 Audio Stream", sizeof record->description);
  record->valid = 1;
  return 0;
}

// The base hands over its own wrapper; what must be there is the host's function and context
// behind it.
int CDstMP3::OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  if (!fn || !context || !host_status_ || !host_status_ctx_) return static_cast<int>(kErrParameter);
  // The worker reads this pointer and the sample callback without a lock, so both have to be set
  // before OnStart.
  status_fn_ = fn;
  status_ctx_ = context;
  return 0;
}

int CDstMP3::OnSetSampleCallback(TPIDstSampleFn fn, uintptr_t context) {
  if (!fn || !context || !host_sample_ || !host_sample_ctx_) return static_cast<int>(kErrParameter);
  sample_fn_ = fn;
  sample_ctx_ = context;
  return 0;
}

// Hands the audio source its samples during encoding. The stop test precedes the host call, so no
// further sample is requested once stop_ is set.
int CDstMP3::RequestFrame(int kind, TPISample** sample) {
  if (kind != 1) return 2;
  // A stopped run takes no more samples: the stream ends as after a user's stop.
  if (stop_) return qvtransvue::kSourceStopped;
  if (!sample_fn_) return 2;
  return sample_fn_(1, sample, sample_ctx_);
}

void CDstMP3::ReleaseSample(TPISample** sample) {
  if (sample && *sample)
    if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(sample);
}

// Settles the previous run completely before beginning a new one. FinishOutput gives the name lock
// back, so it must run before Take; after it, it would drop the lock just taken.
int CDstMP3::OnStart(uint32_t* start_record) {
  if (start_record) start_record[1] = 2;
  JoinWorker();
  FinishOutput();
  // A second run into the same name would write the same file.
  char name[260] = {};
  // Only a name held elsewhere refuses the start. A missing name passes here and is reported by
  // EncodeThread.
  if (naming_ && naming_->GetOutputFileName(name, 0) == 0 && name[0] &&
      lock_.Take(name) == platform::OutputLock::kHeld)
    return static_cast<int>(kErrInUse);
  // Cleared only now: the old worker had to see the stop to end, and FinishOutput needed it to
  // decide whether to keep the old file.
  stop_ = false;
  std::lock_guard<std::mutex> lock(worker_mutex_);
  try {
    // Assigning to a thread object that is still joinable would terminate the program; the
    // JoinWorker call above rules that out.
    worker_ = std::thread([this] { EncodeThread(); });
  } catch (const std::system_error&) {
    return static_cast<int>(kErrThreadCreate);
  }
  return 0;
}

// Modes 2 to 4 break the run off. With any other mode stop_ stays as it is and the join waits
// until the worker has read its input to the end, so the call can take as long as the remaining
// encode.
int CDstMP3::OnStop(int mode) {
  if (mode >= 2 && mode <= 4) stop_ = true;
  JoinWorker();
  // The file gets its name only here, when the engine says how the run ended: a stop that
  // comes after the last sound was written still keeps the earlier file.
  FinishOutput();
  return 0;
}

// Decides what becomes of the partial file: renamed to its final name or deleted. The worker must
// have been joined. Taking the names out of the members makes a second call harmless, as it finds
// them empty and only releases the lock.
void CDstMP3::FinishOutput() {
  std::lock_guard<std::mutex> lock(output_mutex_);
  if (partial_.empty()) {
    // A run that failed before it recorded its names still holds the lock, so it is released on
    // this path too.
    lock_.Release();
    return;
  }
  const std::string partial = std::move(partial_), final = std::move(final_);
  partial_.clear(), final_.clear();
  // All three must hold: the worker reached the end, no stop came since, and no failure is
  // recorded. whole_ alone is not enough, because a stop can arrive after the worker set it.
  const bool keep = whole_ && !stop_ && !Failed();
  whole_ = false;
  // On POSIX systems rename replaces an existing file in one step, so the earlier file stays until
  // the new one takes its place.
  if (keep && ::rename(partial.c_str(), final.c_str()) == 0) {
    lock_.Release();
    return;
  }
  // Saved at once, because the removal below may overwrite errno. It has a meaning only if the
  // rename was tried and failed.
  const int error = errno;
  std::error_code ec;
  std::filesystem::remove(partial, ec);
  // Released after the removal: another run with the same name uses the same partial name, and its
  // new file could otherwise be deleted here.
  lock_.Release();
  if (!keep) return;
  // Thrown and caught on the spot so that error_message_ turns it into a result code and keeps the
  // text that OnGetErrorInfo returns later.
  try {
    qvstream::ThrowFileWriteError(final, "MoveFile", error);
  } catch (const std::exception& e) {
    Report(static_cast<uint32_t>(error_message_.SetFromException(e)));
  }
}

// Can be called repeatedly, since a joined thread is no longer joinable. It must not be called
// from the worker itself, which can't wait for its own end.
void CDstMP3::JoinWorker() {
  std::lock_guard<std::mutex> lock(worker_mutex_);
  if (worker_.joinable()) worker_.join();
}

void CDstMP3::Report(uint32_t code) {
  if (status_fn_) status_fn_(TPI_STATUS_ERROR, static_cast<int>(code), status_ctx_);
}

// Runs on the worker thread. The stages form a chain that is pulled from its end: the writer asks
// the header stage, which asks the encoder, the counting source and finally the host's source,
// which calls RequestFrame. When the sound has ended, the header frame is filled in with the
// totals, the file is marked whole and the host's remaining samples are drained. Renaming is left
// to FinishOutput.
void CDstMP3::EncodeThread() {
  try {
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    char name[260] = {};
    if (!naming_ || naming_->GetOutputFileName(name, 0) != 0 || !name[0])
      throw qverror::RuntimeException("[CDstMP3::EncodeThread] the output has no file name",
                                      "VNTDSTFHMP3\\DstMP3", __LINE__);
    const std::string final = name;  // already UTF-8 here

    // Without an accepted format the source has no channels, which the encoder refuses by
    // name; the settings' rate only keeps the bridge from refusing it first.
    TPIAudioFormat format = format_;
    if (format.sample_type != 1) {
      format = TPIAudioFormat{};
      format.sample_rate = static_cast<uint32_t>(options_.sample_rate.value);
    }
    auto source = qvtransvue::TransvueAudioSource::CreateInstance(this, format, format_flag_);
    graph->Register(source);
    // The file's header frame states its length and the coder's delay, which its readers
    // take off the front: the coder gets every sample, none is lost to its delay.
    const bool vbr = config_mp3_->GetVbrQuality() > 0;
    boost::intrusive_ptr<CountingSource> counted = new CountingSource(source);
    graph->Register(counted);
    qvmp3::MP3AudioEncoderPtr encoder = qvmp3::MP3AudioEncoder::CreateInstance();
    encoder->Connect(counted);
    graph->Register(encoder);
    encoder->SetParam(config_mp3_);
    encoder->KeepCoderDelay(true);
    boost::intrusive_ptr<HeaderFrameStage> header = new HeaderFrameStage(encoder);
    graph->Register(header);
    qvstream::ContinuousBufferSourcePtr coded = header;
    qvstream::FileWriterPtr writer = qvstream::FileWriter::CreateInstance();
    writer->Connect(coded);
    const std::string partial = PartialName(final);
    {
      // The names are recorded before the writer gets its file name, so that FinishOutput can
      // remove whatever a failed run leaves behind.
      std::lock_guard<std::mutex> lock(output_mutex_);
      partial_ = partial, final_ = final, whole_ = false;
    }
    writer->SetFilename(partial);
    graph->Register(writer);

    graph->Activate();
    // Each call draws one unit through the whole chain and writes it; the loop needs no body.
    while (writer->GetNextUnit()) {
    }
    graph->Inactivate();
    // The loop above ends the same way after a full run, a stop or an engine error. Only this
    // result tells them apart.
    const int end = source->EndResult();
    // A stream the engine ended with an error is cut short: the file is not whole.
    if (!qvtransvue::IsQuietEnd(end))
      throw qverror::RuntimeException(
          "[CDstMP3::EncodeThread] the engine ended the sound with error " + std::to_string(end) +
              "; the output is incomplete.",
          "VNTDSTFHMP3\\DstMP3", __LINE__);
    // A stopped stream ends the run as stopped, whether or not the stop reached this instance
    // yet.
    if (end == qvtransvue::kSourceStopped) stop_ = true;
    if (!stop_ && header) {
      // Readers skip kReaderSkip samples by themselves, so only the rest of the delay is stated.
      // Without the lower limit of 0, a difference of -1 would become 4294967295 in the unsigned
      // cast below.
      const int32_t delay = std::max(encoder->GetCoderDelay() - kReaderSkip, 0);
      // Can't be built earlier, because the sample count is known only after the last unit has
      // passed the counting source.
      const std::vector<uint8_t> frame = header->BuildHeader(
          counted->Samples(), static_cast<uint32_t>(delay), !vbr, qvmp3::kit::CoderName());
      // Patches the finished file by name, so it has to follow Inactivate. An empty frame means
      // there is nothing to write.
      if (!frame.empty()) WriteHeaderFrame(partial, frame);
    }
    {
      std::lock_guard<std::mutex> lock(output_mutex_);
      // Set only after the header is in place: an exception before this point leaves it false, and
      // FinishOutput then deletes the file.
      whole_ = !stop_;
    }
    // After a stop the engine has nothing more to hand over.
    if (!stop_) DrainHostSamples();
    return;
  } catch (const qvutil::Exception&) {
    Report(kErrUtility);
  } catch (const std::exception& e) {
    Report(static_cast<uint32_t>(error_message_.SetFromException(e)));
  } catch (...) {
    // Catches whatever is left, because an exception that escapes a thread function terminates the
    // process.
    Report(static_cast<uint32_t>(error_message_.SetFromCurrentException()));
  }
  // The failure is reported; its file goes when the instance is stopped.
}

// Reads streams 1 and 0 from the host until both have ended, and discards the samples. stop_ is
// tested before each round, so a stop ends the loop early.
void CDstMP3::DrainHostSamples() {
  bool active[2] = {true, true};
  bool timed[2] = {false, false};
  int64_t time[2] = {0, 0};
  CTPIPlugin* plugin = CTPIPlugin::Get();
  while ((active[0] || active[1]) && sample_fn_ && !stop_) {
    for (int stream : {1, 0}) {
      if (!active[stream]) continue;
      // Used to keep the streams in step by their end times. With stream 1 at 50000000 and stream
      // 0 at 9000000 the gap is 41000000, above the limit, so stream 1 is passed over this round.
      // Only one of the two can be ahead, so the other is still read and the loop moves on.
      const int other = 1 - stream;
      // A stream well ahead of the other waits for it.
      if (timed[stream] && active[other] && timed[other] && time[stream] - time[other] >= 40500000)
        continue;
      TPISample* sample = nullptr;
      const int r = sample_fn_(stream, &sample, sample_ctx_);
      // Any result other than 0 ends this stream for good. A sample that came with it is still
      // released.
      if (r != 0) {
        active[stream] = false;
        if (sample && plugin) plugin->ReleaseSample(&sample);
        continue;
      }
      // Success without a sample leaves the stream active, and it is asked again in the next
      // round.
      if (sample) {
        time[stream] = sample->end;
        timed[stream] = true;
        if (sample->stream_kind == 0) last_video_time_ = sample->end;
        if (plugin) plugin->ReleaseSample(&sample);
      }
    }
  }
}

// Splits the codes by range. Below 0x40000 they are not ours; from 0x40000 to 0x7FFFE the text
// comes from error_message_, which recorded the exception; above that it comes from the string
// tables, so 0x2F00005 gives text 905.
int CDstMP3::OnGetErrorInfo(int code, TPIErrorInfo* record) {
  if (!record) return 2;
  const uint32_t c = static_cast<uint32_t>(code);
  if (c < 0x40000) return 2;
  if (c <= 0x7FFFE) return error_message_.GetErrorInfo(code, record) == 0 ? 0 : 2;
  record->flags |= 2;
  char text[1024] = {};
  if (platform::resources::LoadStringA(Module(), MessageIdOf(c), text, sizeof text) <= 0) return 2;
  TPIErrorMessage::CopyText(record, text);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Plug-in object

CMyPlugin::CMyPlugin() {
  RegisterStrings();
}

// The module offers one plug-in, numbered 1; the other methods that take an index check for the
// same number.
int CMyPlugin::GetPluginInfo(uintptr_t index, TPIPluginInfo* info) {
  if (index != 1 || !info) return 2;
  info->kind = TPI_KIND_DESTINATION;
  info->version = 0x204;
  info->flags = 0x20000000;
  info->guid = {0xAA679FC9, 0x17FF, 0x438F, {0xA7, 0x15, 0xF9, 0xE0, 0x45, 0x1F, 0xC3, 0xB8}};
  return 0;
}

int CMyPlugin::GetPluginNames(uintptr_t index, TPIPluginNames* names) {
  if (index != 1 || !names) return 2;
  const auto module = Module();
  // Each text is optional: a null buffer is skipped, and a given one is filled up to its stated
  // size.
  if (names->name) platform::resources::LoadStringA(module, 201, names->name, names->name_size);
  if (names->description)
    platform::resources::LoadStringA(module, 202, names->description, names->description_size);
  if (names->extensions) StrCopyN(names->extensions, "mp3", names->extensions_size);
  return 0;
}

int CMyPlugin::CreateInstance(uintptr_t index, CTPIInstance** out) {
  if (index != 1 || !out) return 2;
  *out = new (std::nothrow) CDstMP3();
  return 0;
}

namespace {
// Constructed when the module is loaded, which also registers the strings before the host can ask
// for names.
CMyPlugin g_plugin;
}
