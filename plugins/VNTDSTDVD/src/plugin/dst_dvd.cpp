// The DVD destination plug-in object and instance: identity, format negotiation, settings and
// outputs, the job thread's start and stop, and the texts of this destination's error codes.
#include "dst_dvd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "platform/resources.h"
#include "platform/strings.h"
#include "platform/syserror.h"
#include "platform/text.h"
#include "tpi/text.h"

namespace {

using vntdstdvd::kErrCodecFolder;
using vntdstdvd::kErrInitialize;
using vntdstdvd::kErrOutputName;
using vntdstdvd::PluginException;

// The error texts serve as printf formats in OnGetErrorInfo, which passes eight strings. A text
// may therefore hold no conversion but %s, at most eight of them, and a literal percent sign has
// to be doubled.
const platform::resources::StringEntry kEnglish[] = {
    {1100, "DVD target for preview"},
    {1101,
     "Builds a DVD for preview quickly with grid encoding. Some quality settings, such as "
     "two-pass encoding, are not offered."},
    {3000, "An application error occurred. Please contact support. %s"},
    {3001, "Initializing the DVD output failed. System components may be missing. %s"},
    {3004,
     "The output file name could not be generated: the file may exist or the name may be too "
     "long. Please choose another name."},
    {3005, "These DVD settings cannot be converted: %s"},
    {3006,
     "The output %s is in use by another conversion into the same folder. Choose another base "
     "name or target folder, or wait for the other conversion to end."},
    {3007,
     "The source has no sound, and a DVD-Video set needs a sound track. Choose the program "
     "stream or elementary-stream output to convert the pictures alone."},
    {3008, "The DVD output failed: %s"},
};
// Needs the same ids and placeholders as the English table. The umlauts are written as UTF-8
// bytes. A hex escape takes in any hex digits that follow it, so a letter from a to f right after
// one needs a break in the literal.
const platform::resources::StringEntry kGerman[] = {
    {1100, "DVD-Ziel f\xc3\xbcr die Vorschau"},
    {1101,
     "Erstellt schnell eine DVD f\xc3\xbcr die Vorschau mit Grid-Kodierung. Einige "
     "Qualit\xc3\xa4tseinstellungen, etwa die Kodierung in zwei Durchg\xc3\xa4ngen, werden "
     "nicht angeboten."},
    {3000, "Ein Anwendungsfehler ist aufgetreten. Bitte wenden Sie sich an den Support. %s"},
    {3001,
     "Die DVD-Ausgabe konnte nicht initialisiert werden. M\xc3\xb6glicherweise fehlen "
     "Systemkomponenten. %s"},
    {3004,
     "Der Name der Ausgabedatei konnte nicht erzeugt werden: Die Datei existiert eventuell "
     "schon, oder der Name ist zu lang. Bitte w\xc3\xa4hlen Sie einen anderen Namen."},
    {3005, "Diese DVD-Einstellungen k\xc3\xb6nnen nicht umgewandelt werden: %s"},
    {3006,
     "Die Ausgabe %s wird von einer anderen Umwandlung in denselben Ordner benutzt. W\xc3\xa4hlen "
     "Sie einen anderen Namen oder Zielordner, oder warten Sie, bis die andere Umwandlung "
     "endet."},
    {3007,
     "Die Quelle hat keinen Ton, und ein DVD-Video-Satz braucht eine Tonspur. W\xc3\xa4hlen Sie "
     "den Programmstrom oder die Elementarstr\xc3\xb6me, um nur die Bilder umzuwandeln."},
    {3008, "Die DVD-Ausgabe ist fehlgeschlagen: %s"},
};

// Has no work to do: its address tells the string functions which module the tables belong to.
void ThisModule() {}

// The function-local statics register each table once, on the first call, however many
// constructors and LoadText calls come through here. 1033 and 1031 are the Windows language ids of
// English (United States) and German.
void RegisterStrings() {
  static const platform::resources::StringTableRegistrar english(
      reinterpret_cast<const void*>(&ThisModule), 1033, kEnglish);
  static const platform::resources::StringTableRegistrar german(
      reinterpret_cast<const void*>(&ThisModule), 1031, kGerman);
}

// Registers the tables itself, so it does not depend on an object having been built before. An id
// without text gives an empty string, which OnGetErrorInfo tests for.
std::string LoadText(uint32_t id) {
  RegisterStrings();
  const auto s = platform::resources::LoadString(
      platform::resources::ModuleOf(reinterpret_cast<const void*>(&ThisModule)), id);
  return s ? *s : std::string();
}

// "x.dll" joined to a folder the host gave, with either separator accepted.
std::string AppendPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

int64_t Gcd64(int64_t a, int64_t b) {
  return std::gcd(a, b);
}

// Compares the fields that both sides flag as set, so a field the offer leaves open does not count
// against it. The frame duration is the exception: if it is wanted, the offer has to state it.
bool SameVideo(const TPIVideoFormat& wanted, const TPIVideoFormat& offer) {
  const uint32_t both = wanted.flags & offer.flags;
  if ((both & TPI_VF_PIXEL_TYPE) && wanted.pixel_type != offer.pixel_type &&
      wanted.bits_per_pixel != offer.bits_per_pixel)
    return false;
  if ((both & TPI_VF_FIELD_ORDER) && wanted.field_order != offer.field_order) return false;
  if ((both & TPI_VF_SIZE) && (wanted.width != offer.width || wanted.height != offer.height))
    return false;
  // Cross-multiplying compares the ratios without reducing them: 16/15 and 32/30 match because 16
  // * 30 and 32 * 15 are both 480. The 64-bit operands keep the products from overflowing.
  if ((both & TPI_VF_PIXEL_ASPECT) && (int64_t{wanted.aspect_num} * offer.aspect_den !=
                                       int64_t{offer.aspect_num} * wanted.aspect_den))
    return false;
  if (wanted.flags & TPI_VF_FRAME_DURATION) {
    // An offer without a frame duration of its own does not match.
    if (!(offer.flags & TPI_VF_FRAME_DURATION) || !offer.duration.IsSet()) return false;
    FrameDuration w = wanted.duration;
    if (!w.Equals(offer.duration)) return false;
  }
  return true;
}

// Works like SameVideo but has no mandatory field: an offer without any flags matches.
bool SameAudio(const TPIAudioFormat& wanted, const TPIAudioFormat& offer) {
  const uint32_t both = wanted.flags & offer.flags;
  if ((both & TPI_AF_SAMPLE_TYPE) && wanted.sample_type != offer.sample_type) return false;
  if ((both & TPI_AF_CHANNELS) &&
      (wanted.channels != offer.channels || wanted.speaker_mask != offer.speaker_mask))
    return false;
  if ((both & TPI_AF_SAMPLE_RATE) && wanted.sample_rate != offer.sample_rate) return false;
  if ((both & TPI_AF_BITS) && wanted.bits_per_sample != offer.bits_per_sample) return false;
  if ((both & TPI_AF_SAMPLE_COUNT) && wanted.sample_count != offer.sample_count) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Instance

CDstDVD::CDstDVD() : CTPIBaseDstInstance(false), global_(CTPIPlugin::Get()) {
  RegisterStrings();
}

CDstDVD::~CDstDVD() {
  // The engine stops the instance before it destroys it; a job still running is ended here
  // all the same, since it calls into this object.
  cancel_ = true;
  // The flag has to be set before the join. RequestFrame then answers kSourceStopped and the job
  // runs out of input, while a join alone would wait for the whole conversion.
  JoinJob();
}

void CDstDVD::BeforeDestroy() {
  cancel_ = true;
  // Joined before the base tears down its part, since the job may still be calling into this
  // object.
  JoinJob();
  CTPIBaseDstInstance::BeforeDestroy();
}

// No standard exception leaves this method; failures become return codes. The configs and the user
// interface share one DVDParams object, so a setting changed in a widget is seen by the getters at
// once.
int CDstDVD::OnInitialize() {
  try {
    params_ = std::make_shared<DVDParams>();
    video_config_ = std::make_unique<DVDVideoConfig>(params_);
    audio_config_ = std::make_unique<DVDAudioConfig>(params_);
    pcm_config_ = std::make_unique<DVDPcmConfig>(params_);
    ac3_config_ = std::make_shared<DVDAc3Config>(params_);
    mux_config_ = std::make_unique<DVDMuxConfig>(params_);
    ui_ = std::make_unique<DstDVDUIManager>(params_, global_, config_);
    naming_ = std::make_unique<CDestFileNaming>(files_);
    naming_->RegisterSettings(config_);
    files_.SetBaseFileName("%s_DVD");
    ui_->CreateWidgets();
    // Runs last because it needs both naming_ and mux_config_.
    UpdateOutputs();
    return 0;
  } catch (const PluginException& e) {
    return static_cast<int>(e.GetCode());
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    // Fills the %s of text 3001 when OnGetErrorInfo is asked about kErrInitialize.
    error_params_[0] = platform::Format("Win32: %d", platform::LastError());
    return static_cast<int>(kErrInitialize);
  }
}

// Rebuilds the list of outputs from nothing. video_output_ and audio_output_ are positions in the
// order of adding, so a new output placed before these would shift them. -1 means that the stream
// has no output of its own, and GetOutputName throws for it.
void CDstDVD::UpdateOutputs() {
  naming_->RemoveAllOutputs();
  video_output_ = audio_output_ = -1;
  switch (mux_config_->GetFormat()) {
    case 0:
      naming_->AddFolderOutput();
      video_output_ = 0;
      break;
    case 1:
      naming_->AddFileOutput("mpg");
      video_output_ = 0;
      break;
    case 2: {
      naming_->AddFileOutput("m2v");
      video_output_ = 0;
      static const char* const kAudio[] = {"m2a", "wav", "ac3"};
      const int type = mux_config_->GetAudioType();
      // The type indexes kAudio, so a value outside the table adds no sound file and leaves
      // audio_output_ at -1.
      if (type >= 0 && type <= 2) {
        naming_->AddFileOutput(kAudio[type]);
        audio_output_ = 1;
      }
      break;
    }
  }
}

int CDstDVD::OnConfigChanged(TPIConfigItem* item) {
  // ui_ is null until OnInitialize has created it.
  if (!item || !ui_) return TPI_CONFIG_UNCHANGED;
  const int32_t status = ui_->OnValueChanged(static_cast<int32_t*>(item->value));
  // Follows the widget update, because a changed value can alter other settings, among them the
  // format and audio type that decide the outputs.
  UpdateOutputs();
  return status ? status : TPI_CONFIG_UNCHANGED;
}

// Serves both OnGetInputFormat and OnSetInputFormat, so an offer is judged by the same format that
// was asked for. A field counts in SameVideo only if its flag is set here. The config getters can
// throw, and both callers catch that.
void CDstDVD::BuildWantedVideoFormat(TPIVideoFormat& f) const {
  f = TPIVideoFormat{};
  f.duration.Clear();
  f.pixel_type = TPI_PIXEL_YUY2;
  f.bits_per_pixel = 16;
  f.flags |= TPI_VF_PIXEL_TYPE;
  const DVDFrameSize size = video_config_->GetFrameSize();
  f.width = size.width;
  f.height = size.height;
  f.flags |= TPI_VF_SIZE;
  // The area uses the host's size and can be taller than the frame: 486 lines against a height of
  // 480 for 525-line material.
  const DVDFrameSize host = video_config_->GetHostFrameSize();
  f.area[0] = 0, f.area[1] = 0, f.area[2] = host.width, f.area[3] = host.height;
  f.flags |= TPI_VF_AREA;
  const DVDFraction aspect = video_config_->GetPixelAspectRatio();
  f.SetPixelAspect(aspect.num, aspect.den);
  f.field_order = 2;
  f.flags |= TPI_VF_FIELD_ORDER;
  // The host's frame rate: the encode rate where the frames come at another rate than the
  // stream's (2-3 pulldown), else the stream's own.
  DVDFraction rate = video_config_->GetEncodeFrameRate();
  if (rate.num == 1 && rate.den == 1) rate = video_config_->GetFrameRate();
  // The duration of a frame in units of 1/27000000 second, the inverse of the rate. 24000/1001
  // gives 1001 * 27000000 / 24000 = 1126125, and 25/1 gives 1080000. The first product,
  // 27027000000, does not fit in 32 bits.
  int64_t num = int64_t{rate.den} * 27000000, den = rate.num;
  const int64_t g = Gcd64(num, den);
  if (g > 0) num /= g, den /= g;
  f.duration.Set(num, den);
  f.flags |= TPI_VF_FRAME_DURATION;
}

// Fills in what the chosen audio type fixes and flags just those fields; SameAudio skips the
// others. An unknown type leaves the sample type as the one demand.
void CDstDVD::BuildWantedAudioFormat(TPIAudioFormat& f) const {
  f = TPIAudioFormat{};
  f.sample_type = 1;
  f.flags |= TPI_AF_SAMPLE_TYPE;
  switch (mux_config_->GetAudioType()) {
    case 0: {
      f.sample_rate = static_cast<uint32_t>(audio_config_->GetSampleRate());
      f.flags |= TPI_AF_SAMPLE_RATE;
      const int mode = audio_config_->GetMode();
      // A mode other than 0, 1 or 3 leaves the channel flag clear, so the channels of an offer are
      // then not compared.
      if (mode == 0 || mode == 1) f.channels = 2, f.speaker_mask = 3, f.flags |= TPI_AF_CHANNELS;
      // Single channel: the encoder codes one channel, so one is asked for.
      if (mode == 3) f.channels = 1, f.speaker_mask = 4, f.flags |= TPI_AF_CHANNELS;
      f.bits_per_sample = 16;
      f.flags |= TPI_AF_BITS;
      break;
    }
    case 1:
      f.sample_rate = static_cast<uint32_t>(pcm_config_->GetSampleRate());
      f.flags |= TPI_AF_SAMPLE_RATE;
      f.channels = static_cast<uint32_t>(pcm_config_->GetChannels());
      f.speaker_mask = 0;
      f.flags |= TPI_AF_CHANNELS;
      // The container size is in bytes: 3 bytes give 24 bits.
      f.bits_per_sample = static_cast<uint32_t>(8 * pcm_config_->GetContainerSize());
      f.flags |= TPI_AF_BITS;
      break;
    case 2: {
      // Indexed by the AC-3 sample rate code, so the order of the entries matters.
      static const uint32_t kRates[] = {48000, 44100, 32000};
      const int code = ac3_config_->GetSampleRateCode();
      if (code >= 0 && code <= 2) f.sample_rate = kRates[code], f.flags |= TPI_AF_SAMPLE_RATE;
      struct Layout {
        uint32_t channels, mask;
      };
      // Indexed by the AC-3 coding mode. Mode 0 carries two independent channels and so has no
      // speaker positions. In the other entries the number of bits in the mask equals the channel
      // count: 0x607 has five bits.
      static const Layout kLayouts[] = {{2, 0},     {1, 0x4},   {2, 0x3},  {3, 0x7},
                                        {3, 0x103}, {4, 0x107}, {4, 0x33}, {5, 0x607}};
      const int acmod = ac3_config_->GetAudioCodingMode();
      if (acmod >= 0 && acmod <= 7) {
        Layout l = kLayouts[acmod];
        // The LFE channel replaces the whole layout instead of adding one bit, because 0x3F also
        // names other surround positions than 0x607.
        if (acmod == 7 && ac3_config_->HasLfe()) l = {6, 0x3F};
        f.channels = l.channels, f.speaker_mask = l.mask, f.flags |= TPI_AF_CHANNELS;
      }
      f.bits_per_sample = 16;
      f.flags |= TPI_AF_BITS;
      break;
    }
  }
}

int CDstDVD::OnGetInputFormat(int kind, int index, TPIStreamFormat* format) {
  // There is one format for each stream, so index 1 already ends an enumeration.
  if (!format || index != 0) return 2;
  try {
    if (kind == 0) {
      TPIVideoFormat f;
      BuildWantedVideoFormat(f);
      format->Init(0);
      format->SetVideo(f);
      return 0;
    }
    if (kind == 1) {
      TPIAudioFormat f;
      BuildWantedAudioFormat(f);
      format->Init(1);
      format->SetAudio(f);
      return 0;
    }
  } catch (const std::exception&) {
    return 2;
  }
  return 2;
}

// An offer that does not match is refused, so the engine converts to the wanted format
// instead of feeding the encoders something they were not set up for.
int CDstDVD::OnSetInputFormat(TPIStreamFormat* format) {
  if (!format) return 2;
  try {
    if (format->kind == 0) {
      TPIVideoFormat wanted;
      // Built afresh from the current settings, so an offer accepted earlier can be refused after
      // a setting has changed.
      BuildWantedVideoFormat(wanted);
      if (!SameVideo(wanted, format->video)) return 2;
      video_format_ = format->video;
      video_accepted_ = true;
      return 0;
    }
    if (format->kind == 1) {
      TPIAudioFormat wanted;
      BuildWantedAudioFormat(wanted);
      if (!SameAudio(wanted, format->audio)) return 2;
      audio_format_ = format->audio;
      audio_flag_ = format->audio_flag;
      return 0;
    }
  } catch (const std::exception&) {
    return 2;
  }
  return 2;
}

// Returns the format last accepted by OnSetInputFormat, not the wanted one.
int CDstDVD::OnGetCurrentInputFormat(int kind, TPIStreamFormat* format) {
  if (!format) return 2;
  if (kind == 0) {
    format->kind = 0;
    format->video = video_format_;
    return 0;
  }
  if (kind == 1) {
    format->kind = 1;
    format->audio = audio_format_;
    format->audio_flag = audio_flag_;
    return 0;
  }
  return 2;
}

// Both streams stay wanted; a stream the source lacks is remembered so the job leaves it out.
int CDstDVD::OnSetInputStream(int index, void* descriptor) {
  CTPIBaseDstInstance::OnSetInputStream(index, descriptor);
  // Success is returned whatever the base answers, so a missing stream is not refused at this
  // point.
  return 0;
}

int CDstDVD::GetIcon(void**) {
  return 2;
}  // no icon resources on this platform

int CDstDVD::OnGetTargetInfo(TPITargetInfo* record) {
  if (!record) return 2;
  record->flags = 0x100000;
  record->words[0] = record->words[1] = record->words[2] = 0;
  record->split_limit = 0;
  record->segment_count = 1;
  record->word44 = 0;
  return 0;
}

// An index other than 0 and 1 leaves the record as it came and still returns 0.
int CDstDVD::OnGetTargetStreamInfo(int index, TPITargetStreamInfo* record) {
  if (!record) return 0;
  if (index == 0 || index == 1) {
    record->flags |= 2;
    StrCopyN(record->name, index == 0 ? "Video" : "Audio", sizeof record->name);
    record->valid = 1;
  }
  return 0;
}

// The context is kept beside the function and handed back unchanged with each call. Without a
// callback, ReportError does nothing.
int CDstDVD::OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  status_fn_ = fn;
  status_ctx_ = context;
  return 0;
}

int CDstDVD::OnSetSampleCallback(TPIDstSampleFn fn, uintptr_t context) {
  frame_fn_ = fn;
  frame_ctx_ = context;
  return 0;
}

// Kind 0 is video and kind 1 is sound. The cancel test comes before the callback test, so a
// stopped job sees a regular end of its source and not the failure code 2.
int CDstDVD::RequestFrame(int kind, TPISample** sample) {
  if (kind != 0 && kind != 1) return 2;
  // A cancelled job takes no more samples: its sources end as after a user's stop.
  if (cancel_) return qvtransvue::kSourceStopped;
  if (!frame_fn_ || !sample) return 2;
  // The engine hands on sound that already starts with the first picture.
  return frame_fn_(kind, sample, frame_ctx_);
}

void CDstDVD::ReleaseSample(TPISample** sample) {
  if (sample && *sample)
    if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(sample);
}

// The host's folder is taken as ANSI text and returned as UTF-8. If the conversion fails, the
// unconverted path is returned.
std::string CDstDVD::GetCodecPath(const std::string& file_name) {
  char folder[TPI_MAX_PATH] = {};
  CTPIPlugin* p = CTPIPlugin::Get();
  if (!p || !p->GetConfigString(TPI_CFGCHAR_PLUGINDIR, folder, sizeof folder) || !folder[0]) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    // OnGetErrorInfo has no case for kErrCodecFolder, so there this string ends up in the %s of
    // the general text 3000.
    error_params_[0] = "Failed to access TPI_CFGCHAR_PLUGINDIR config string";
    throw PluginException(kErrCodecFolder);
  }
  // Ends the string even if the folder name filled the whole buffer.
  folder[sizeof folder - 1] = 0;
  const std::string path = AppendPath(folder, file_name);
  const auto utf8 = platform::text::AnsiToUtf8(path);
  return utf8 ? *utf8 : path;
}

std::string CDstDVD::GetOutputName(int which) {
  const int index = which == 0 ? video_output_ : audio_output_;
  char name[TPI_MAX_PATH] = {};
  // The index is tested first: -1 cast to size_t would become a huge position. An empty name
  // counts as a failure too.
  if (index < 0 || naming_->GetOutputFileName(name, static_cast<size_t>(index)) != 0 || !name[0])
    throw PluginException(kErrOutputName);
  const auto utf8 = platform::text::AnsiToUtf8(name);
  return utf8 ? *utf8 : std::string(name);
}

std::string CDstDVD::GetMainOutputName() {
  return GetOutputName(0);
}

int CDstDVD::OnStart(uint32_t* start_record) {
  if (start_record) start_record[1] = 2;
  // A job that still runs is ended and joined first: two jobs would write the same files.
  cancel_ = true;
  JoinJob();
  cancel_ = false;
  try {
    // Runs before the thread exists, so a failure goes back as the result of the start and no job
    // has to be ended.
    CheckOutputFolders();
  } catch (const vntdstdvd::PluginException& e) {
    return static_cast<int>(e.GetCode());
  } catch (const std::exception& e) {
    return static_cast<int>(ErrorCodeOf(e));
  }
  // Taken only after JoinJob has returned: that locks the same mutex, and std::mutex cannot be
  // locked twice by one thread.
  std::lock_guard<std::mutex> lock(job_mutex_);
  // Set before the thread starts. Set afterwards, it could overwrite the false of a job that had
  // already finished and stay true.
  running_ = true;
  try {
    job_ = std::thread([this] {
      // An exception that left the thread function would end the process, so EncodeJobProc has to
      // handle its own.
      EncodeJobProc();
      running_ = false;
    });
  } catch (const std::system_error&) {
    running_ = false;
    return 2;
  }
  return 0;
}

int CDstDVD::OnStop(int mode) {
  // A stop that comes while the job still runs (a user's stop or an engine failure) ends the
  // job: the sources end, the encoders flush and the files are closed, but they are not done.
  if (mode != 0 && running_) {
    cancel_ = true;
    MarkFailed();
  }
  JoinJob();
  return 0;
}

// The exception is given just the code, so the text travels through error_params_[0], where
// OnGetErrorInfo picks it up. The inner block releases the mutex before the throw.
void CDstDVD::Fail(uint32_t code, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_params_[0] = text;
  }
  throw PluginException(code);
}

// The mutex lets two callers join one after the other; the second finds the thread no longer
// joinable and returns. The job thread must not call this, as it would be waiting for itself.
void CDstDVD::JoinJob() {
  std::lock_guard<std::mutex> lock(job_mutex_);
  if (job_.joinable()) job_.join();
}

void CDstDVD::ReportError(uint32_t code) {
  // The base's status wrapper marks the job failed, so its files are not announced as done.
  if (status_fn_) status_fn_(TPI_STATUS_ERROR, static_cast<int>(code), status_ctx_);
}

int CDstDVD::OnGetErrorInfo(int code, TPIErrorInfo* record) {
  if (!record) return 2;
  const uint32_t c = static_cast<uint32_t>(code);
  // Codes below 0x40000 are not answered here, those up to 0x7FFFE go to the shared
  // error_message_, and the codes above get the texts of this destination.
  if (c < 0x40000) return 2;
  if (c <= 0x7FFFE) {
    error_message_.GetErrorInfo(code, record);
    return 0;
  }
  record->flags |= 2;
  // Stays in place for a code without a case below, which then gets the general text.
  uint32_t id = 3000;
  switch (c) {
    case kErrInitialize:
      id = 3001;
      break;
    case kErrOutputName:
      id = 3004;
      break;
    case vntdstdvd::kErrSettings:
      id = 3005;
      break;
    case vntdstdvd::kErrInUse:
      id = 3006;
      break;
    case vntdstdvd::kErrNoSound:
      id = 3007;
      break;
    case vntdstdvd::kErrJob:
      id = 3008;
      break;
  }
  const std::string templ = LoadText(id);
  std::string text;
  if (templ.empty()) {
    text = platform::Format(
        "[DstDVD] Failed to load the error message string resource. Error Code: %d, Win32: %d",
        code, platform::LastError());
  } else {
    std::string p[8];
    {
      // The strings are copied under the lock because another thread may be storing a new text;
      // the formatting then works on the copies.
      std::lock_guard<std::mutex> lock(error_mutex_);
      for (int i = 0; i < 8; ++i) p[i] = error_params_[i];
    }
    char buffer[2048];
    // All eight strings are passed whatever the text uses, since printf ignores surplus arguments.
    // A longer message is cut to 2047 bytes and the terminator.
    std::snprintf(buffer, sizeof buffer, templ.c_str(), p[0].c_str(), p[1].c_str(), p[2].c_str(),
                  p[3].c_str(), p[4].c_str(), p[5].c_str(), p[6].c_str(), p[7].c_str());
    text = buffer;
  }
  // The texts are UTF-8 up to here, and the record receives them as ANSI.
  TPIErrorMessage::CopyText(record, platform::text::Utf8ToAnsi(text).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------
// Plug-in object

CMyPlugin::CMyPlugin() {
  RegisterStrings();
}

int CMyPlugin::Query(TPIQuery* query) {
  if (!query) return 2;
  query->words[1] = -1;
  query->words[3] = 0;
  return 0;
}

int CMyPlugin::GetPluginInfo(uintptr_t index, TPIPluginInfo* info) {
  // Indexes count from 1, and this module holds a single plug-in. GetPluginNames and
  // CreateInstance apply the same rule.
  if (index != 1 || !info) return 2;
  *info = TPIPluginInfo{};
  info->kind = TPI_KIND_DESTINATION;
  info->version = 0x202;
  info->reserved = 1u << 16;  // the word at 10 is the flags word: 1
  info->flags = 0;
  info->guid = {0x26BAAA01, 0x8093, 0x4D3C, {0xA0, 0x7F, 0x60, 0x8D, 0x23, 0x16, 0x24, 0x57}};
  return 0;
}

int CMyPlugin::GetPluginNames(uintptr_t index, TPIPluginNames* names) {
  if (index != 1 || !names) return 2;
  // The caller may leave any of the three buffers null to skip that text.
  if (names->name) StrCopyN(names->name, LoadText(1100).c_str(), names->name_size);
  if (names->description)
    StrCopyN(names->description, LoadText(1101).c_str(), names->description_size);
  if (names->extensions) StrCopyN(names->extensions, "mpeg", names->extensions_size);
  return 0;
}

int CMyPlugin::CreateInstance(uintptr_t index, CTPIInstance** out) {
  // Builds the bare object: the settings, naming_ and ui_ do not exist until OnInitialize has run.
  if (index != 1 || !out) return 2;
  *out = new (std::nothrow) CDstDVD();
  return 0;
}

namespace {
// Constructed during the static initialization of the module. Its constructor already registers
// the strings, which works in any initialization order because the registrars are function-local
// statics.
CMyPlugin g_plugin;
}
