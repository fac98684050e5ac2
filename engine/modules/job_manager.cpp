// The job manager: the job's sources, targets and filter chains, presets, previews, error
// records and notification routing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "job_manager_impl.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "presets.h"
#include "preview.h"
#include "win/gdi.h"
#include "win/window.h"

namespace vntkrnl::detail {

namespace {

// A dot before the last slash belongs to a folder name, so "/a.b/clip" has no extension.
// "CLIP.MP4" gives "mp4"; the lower case matters because the result is used to look up the import
// plug-ins.
std::string Extension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return platform::ToLowerAscii(path.substr(dot + 1));
}

void CopyText(char* out, size_t size, const std::string& text) {
  platform::text::CopyToField(out, size, text);
}

}  // namespace

// Empty when there is no instance or the plug-in does not know the code; callers then use a text
// of their own. The instance is tested first, so a source without a plug-in may pass null for p.
// The length is bounded in case the text fills its field without a terminator.
std::string PluginErrorText(const Plugin* p, uintptr_t instance, int code) {
  TPIErrorInfo info{};
  if (!instance || p->Execute(instance, TPI_CMD_GET_ERROR_INFO, static_cast<uintptr_t>(code),
                              reinterpret_cast<uintptr_t>(&info)) != 0)
    return {};
  return std::string(info.text, strnlen(info.text, sizeof info.text));
}

// Gives the plug-in a pointer to the module that holds the instance, then the label. The label's
// characters belong to the caller's string, which lives only for the length of this call.
void IntroduceInstance(const Plugin* p, uintptr_t instance, const void* holder,
                       const std::string& label) {
  if (!p || !instance) return;
  p->Execute(instance, TPI_CMD_SET_USER_DATA, 0, reinterpret_cast<uintptr_t>(holder));
  p->Execute(instance, TPI_CMD_SET_LABEL, 0, reinterpret_cast<uintptr_t>(label.c_str()));
}

// Asks twice: first for the length, then for the text into a buffer of that size. A length below 2
// or above 4096 counts as no label, which also bounds the allocation. The result is cut at the
// first zero byte.
std::string InstanceLabel(const Plugin* p, uintptr_t instance) {
  if (!p || !instance) return {};
  uint32_t length = 0;
  if (p->Execute(instance, TPI_CMD_GET_LABEL, reinterpret_cast<uintptr_t>(&length), 0) != 0 ||
      length < 2 || length > 4096)
    return {};
  std::string label(length, '\0');
  if (p->Execute(instance, TPI_CMD_GET_LABEL, 0, reinterpret_cast<uintptr_t>(label.data())) != 0)
    return {};
  label.resize(strnlen(label.data(), label.size()));
  return label;
}

// Close must come before destroy, because the instance is gone afterwards. Sources made by the
// engine itself have neither plug-in nor instance and pass through here without effect.
void EndInstance(const Plugin* p, uintptr_t instance) {
  if (!p || !instance) return;
  p->Execute(instance, TPI_CMD_CLOSE);
  p->Execute(instance, TPI_CMD_DESTROY_INSTANCE);
}

// Remembers the last answer to applied settings. A refusal stays until a later apply is accepted,
// and StartConversion reports it again instead of running the job.
void PendingRefusal::Set(int result, const std::string& why) {
  // The change answers (settings re-read or not) are acceptance.
  if (result == 0 || result == TPI_CONFIG_CHANGED || result == TPI_CONFIG_UNCHANGED) {
    status = 0;
    text.clear();
    return;
  }
  status = result;
  text = why.empty() ? platform::Format("The settings were turned down (code 0x%X).",
                                        static_cast<unsigned>(result))
                     : why;
}

// ---- sources

SourceModule::SourceModule(const Plugin* plugin, uintptr_t instance, std::string path)
    : plugin_(plugin), instance_(instance), path_(std::move(path)) {
  // When the settings change, the source may have another length or other streams, so its
  // description is read again and the in and out points are checked against it.
  properties_.OnChange([this] { RefreshInfo(); });
  // Known by its file's name (a source of its own, a device, by its import's).
  std::string label = path_.substr(path_.find_last_of("/\\") + 1);
  // Without a slash the search gives npos, and adding 1 wraps to 0, so the whole path becomes the
  // label.
  IntroduceInstance(plugin_, instance_, this, label.empty() && plugin_ ? plugin_->name : label);
}

SourceModule::~SourceModule() {
  // The player works on the same plug-in instance, so it has to go before the instance is closed
  // and destroyed below.
  player_.reset();
  // Changes never applied (the source goes while its settings were edited) are cancelled.
  if (instance_ && plugin_ && properties_.Edited())
    plugin_->Execute(instance_, TPI_CMD_CANCEL_CONFIG);
  EndInstance(plugin_, instance_);
  if (still_) PluginRegistry::Get().Release(still_);
}

// Makes a source of one picture out of 0xRRGGBB pixels, without a plug-in. The pixels are first
// written as a BGRA sample and then converted to YUY2. Null is returned for a picture under 2 x 2
// or when a step fails.
std::shared_ptr<SourceModule> SourceModule::Still(int width, int height, const uint32_t* pixels) {
  if (width < 2 || height < 2 || !pixels) return nullptr;
  TPIStreamFormat rgb;
  rgb.Init(0);
  rgb.video.width = width;
  rgb.video.height = height;
  rgb.video.SetPixelType(TPI_PIXEL_BGRA32);
  rgb.video.SetPixelAspect(1, 1);
  rgb.video.aspect_num = rgb.video.aspect_den = 1;
  rgb.video.field_order = 3;
  // One frame lasts 1080000 ticks of 27,000,000 per second, which is 25 frames per second.
  // GetSample rounds its times to the same length.
  rgb.video.duration.Set(1080000, 1);
  rgb.video.flags |= TPI_VF_SIZE | TPI_VF_FIELD_ORDER | TPI_VF_FRAME_DURATION;
  TPISample* picture = PluginRegistry::Get().Allocate(&rgb);
  if (!picture) return nullptr;
  TPISampleBuffer* b = picture->GetBuffer();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[size_t(y) * width + x];
      uint8_t* d = b->data + size_t(y) * b->stride + size_t(x) * 4;
      // The lowest byte goes first: 0xFF8000 is stored as 00 80 FF, followed by 255 for full
      // opacity.
      d[0] = p & 0xFF, d[1] = (p >> 8) & 0xFF, d[2] = (p >> 16) & 0xFF, d[3] = 255;
    }
  // Shown as the imports deliver pictures, so every filter takes it.
  TPIStreamFormat yuv = rgb;
  // YUY2 stores pixels in pairs, so an odd width loses its last column: 721 becomes 720.
  yuv.video.width = width & ~1;
  yuv.video.SetPixelType(TPI_PIXEL_YUY2);
  std::string why;
  std::unique_ptr<StreamConverter> to_yuv = StreamConverter::Create(rgb, yuv, &why);
  std::vector<TPISample*> made;
  if (to_yuv)
    to_yuv->Push(picture, &made);
  else
    PluginRegistry::Get().Release(picture);
  // Push has taken the picture over by now. Exactly one converted picture is expected; with
  // another number, all that were made are released before giving up.
  if (made.size() != 1) {
    for (TPISample* m : made) PluginRegistry::Get().Release(m);
    return nullptr;
  }
  auto s = std::make_shared<SourceModule>(nullptr, 0, std::string("Sample picture"));
  s->still_ = made[0];
  s->formats_[0] = yuv;
  s->has_[0] = true;
  s->formats_[1].Init(1);
  s->info_.duration = 10 * 27000000LL;
  s->info_.flags = TPISourceInfo::kHasVideo;
  // The source holds a reference to itself, so it lives on after this function's pointer is gone,
  // until the caller calls Release. Without that call it would never be freed.
  s->self_ = s;
  return s;
}

// A sound-only source of two seconds, 16-bit stereo at 48000 Hz, described by its format alone.
// Like the still picture, it has no plug-in and keeps itself alive until Release.
std::shared_ptr<SourceModule> SourceModule::Tone() {
  auto s = std::make_shared<SourceModule>(nullptr, 0, std::string("Sample sound"));
  s->formats_[0].Init(0);
  TPIStreamFormat& f = s->formats_[1];
  f.Init(1);
  f.audio.size = 37;
  f.audio.sample_type = 1;
  f.audio.sample_rate = 48000;
  f.audio.bits_per_sample = 16;
  f.audio.SetChannels(DefaultSpeakerMask(2), 2);
  f.audio.flags |= TPI_AF_SAMPLE_TYPE | TPI_AF_SAMPLE_RATE | TPI_AF_BITS | TPI_AF_CHANNELS;
  s->has_[1] = true;
  s->info_.duration = 2 * 27000000LL;
  s->info_.flags = TPISourceInfo::kHasAudio;
  s->self_ = s;
  return s;
}

std::unique_ptr<SourceModule> SourceModule::HostTimeline(const VNTHostSourceParams& params) {
  // Layout of the block: video and audio stream formats (kind -1 when absent), the duration in
  // ticks as two 32-bit halves, then the title, event and shared-memory names.
  const uint8_t* b = params.bytes;
  // One byte longer than the copied field, so the title is terminated even when it fills all 260
  // bytes.
  char title[261] = {};
  std::memcpy(title, b + 248, 260);
  auto s = std::make_unique<SourceModule>(nullptr, 0, std::string(title));
  s->host_ = true;
  for (int kind : {0, 1}) {
    // The two formats lie 120 bytes apart, video at 0 and audio at 120. Everything is copied with
    // memcpy, so the block needs no alignment.
    std::memcpy(&s->formats_[kind], b + 120 * kind, sizeof(TPIStreamFormat));
    int32_t k;
    std::memcpy(&k, b + 120 * kind, sizeof k);
    // The first four bytes of each format name its kind. A stream exists only when they match its
    // place, so -1 leaves it out.
    s->has_[kind] = k == kind;
  }
  uint32_t low, high;
  std::memcpy(&low, b + 240, 4);
  std::memcpy(&high, b + 244, 4);
  // The halves are joined as unsigned values, so a low half with its top bit set does not disturb
  // the high one. High 1 and low 0 give 4294967296 ticks, about 159 seconds.
  s->info_.duration = static_cast<int64_t>(uint64_t{high} << 32 | low);
  s->info_.flags =
      (s->has_[0] ? TPISourceInfo::kHasVideo : 0u) | (s->has_[1] ? TPISourceInfo::kHasAudio : 0u);
  return s;
}

// Passes the plug-in's own code back unchanged, because OpenSource treats answer 2 differently
// from other failures. A source without a plug-in has nothing to open.
int SourceModule::Open() {
  if (!plugin_) return VNT_FAILED;
  int r =
      plugin_->Execute(instance_, TPI_CMD_OPEN_SOURCE, reinterpret_cast<uintptr_t>(path_.c_str()));
  if (r != 0) return r;
  return ReadInfo();
}

int SourceModule::ReadInfo() {
  TPISourceInfo info{};
  const int r =
      plugin_->Execute(instance_, TPI_CMD_GET_SOURCE_INFO, 0, reinterpret_cast<uintptr_t>(&info));
  // A failed query keeps the earlier description, while the streams below are asked for again in
  // either case.
  if (r == 0) info_ = info;
  for (int kind : {0, 1}) {
    TPIStreamFormat f;
    // The format is initialised for its kind before the call, as this is how the plug-in learns
    // which stream is meant. An answer other than 0 means that the source has no such stream.
    f.Init(kind);
    has_[kind] = plugin_->Execute(instance_, TPI_CMD_GET_OUTPUT_FORMAT, 0,
                                  reinterpret_cast<uintptr_t>(&f)) == 0;
    formats_[kind] = f;
  }
  // Each stream as the import describes it; a source that gives no length of its own is as
  // long as its longest stream.
  int64_t longest = 0;
  for (int kind : {0, 1}) {
    TPIStreamInfo stream{};
    if (has_[kind] &&
        plugin_->Execute(instance_, TPI_CMD_GET_STREAM_INFO, static_cast<uintptr_t>(kind),
                         reinterpret_cast<uintptr_t>(&stream)) == 0)
      longest = std::max(longest, int64_t{stream.duration});  // a packed field: copied
  }
  // With a video stream of 270000000 ticks and an audio stream of 269460000, a source without a
  // length of its own counts as 270000000, ten seconds.
  if (r == 0 && info_.duration <= 0) info_.duration = longest;
  return r;
}

void SourceModule::RefreshInfo() {
  if (!plugin_ || !instance_) return;
  ReadInfo();
  // A point past the new end no longer lies in the source: the selection runs to the end.
  if (info_.duration > 0) {
    // Only points beyond the end are cleared; one exactly at the end stays. When a source shrinks
    // from 10 to 5 seconds, a segment from 2 to 8 becomes 2 to the end. A segment from 6 to 8
    // loses both points and is then passed over by Ranges.
    auto clear_past_end = [this](Range& r) {
      if (r.first > info_.duration) r.first = -1;
      if (r.second > info_.duration) r.second = -1;
    };
    clear_past_end(working_);
    for (Range& r : segments_) clear_past_end(r);
  }
}

int SourceModule::GetInfo(VNTModuleInfo* out, int) {
  if (!out) return VNT_FAILED;
  static_assert(sizeof(VNTModuleInfo) == sizeof(TPISourceInfo));
  // The two structures are copied as one block, which the size check above guards. The file name
  // is written afterwards because the copy would overwrite it.
  std::memcpy(out, &info_, sizeof *out);
  CopyText(out->file_name, sizeof out->file_name, path_);
  return 0;
}
// Applies the pending edits and reads the source again, since applied settings can change its
// length and formats. The edit is ended even when the plug-in refuses, and the refusal is kept for
// StartConversion. A source without a plug-in has nothing to apply and succeeds.
int SourceModule::ValidateSettings(int* value) {
  if (value) *value = 0;
  if (!plugin_) return 0;
  // Leaving the source's settings ends their edit: the plug-in applies them.
  int r = plugin_->Execute(instance_, TPI_CMD_APPLY_CONFIG);
  properties_.EndEdit();
  refusal_.Set(r, PluginErrorText(plugin_, instance_, r));
  RefreshInfo();
  if (refusal_.status != 0)
    return SetError(refusal_.status, path_ + ": " + refusal_.text, plugin_->name);
  return 0;
}
int SourceModule::GetName(char* buffer, int size) {
  if (!buffer || size <= 0) return VNT_FAILED;
  CopyText(buffer, static_cast<size_t>(size), path_);
  return 0;
}
win::BOOL SourceModule::HasStream(int kind) {
  // The range check comes first, so an unknown kind answers false and does not index outside the
  // array.
  return (kind == 0 || kind == 1) && has_[kind];
}
win::BOOL SourceModule::HasDuration() {
  return info_.duration > 0;
}
int64_t SourceModule::GetDuration() {
  return info_.duration;
}
// Length divided by frame duration, cut to whole frames. Ten seconds are 270000000 ticks: at
// 1080000 per frame that is 250 frames, at 900900 it is 299.7 and so 299. Without video or a
// usable frame duration the answer is 0.
int SourceModule::GetFrameCount() {
  const FrameDuration& d = formats_[0].video.duration;
  if (!has_[0] || !d.IsSet() || d.Num() <= 0) return 0;
  return static_cast<int>(info_.duration * d.Den() / d.Num());
}
VNTTimeBase* SourceModule::GetTimeBase(VNTTimeBase* out) {
  if (!out) return out;
  if (has_[0]) {
    out->duration = formats_[0].video.duration;
  } else {
    out->duration.Clear();
    out->duration.Set(1080000, 1);  // 25 frames per second for sound-only sources
  }
  return out;
}
int SourceModule::GetVideoFormat(int stream, VNTVideoFormat* out) {
  if (!out) return VNT_FAILED;
  if (stream > 0 || !has_[0]) return SetError(VNT_FAILED, path_ + " has no video stream.");
  const TPIVideoFormat& v = formats_[0].video;
  out->flags = v.flags;
  out->width = v.width;
  out->height = v.height;
  out->aspect_num = v.aspect_num;
  out->aspect_den = v.aspect_den;
  out->field_order = v.field_order;
  out->pixel_type = v.pixel_type;
  out->frame_num = v.duration.Num();
  out->frame_den = v.duration.Den();
  return 0;
}
// Reads one picture, scales it to the wanted size and returns it as a bitmap. A null time stands
// for the start of the source. The output is cleared before the work begins, so it is null after a
// later failure.
int SourceModule::GetThumbnail(int width, int height, win::HBITMAP* out, const int64_t* time) {
  if (!out || width < 2 || height < 2 || width > 4096 || height > 4096)
    return SetError(VNT_E_BAD_ARGUMENT, "The thumbnail's size or place is not valid.");
  *out = nullptr;
  TPISample* picture = nullptr;
  if (int r = GetSample(time ? *time : 0, &picture); r != 0) return r;
  TPIStreamFormat from = formats_[0];
  const TPISampleBuffer* b = picture->GetBuffer();
  // The converter is set up from the picture as it was delivered, whose size or pixel type may
  // differ from the announced stream format.
  from.video.width = b->width, from.video.height = b->height;
  from.video.SetPixelType(b->pixel_type);
  TPIStreamFormat to = from;
  to.video.width = width, to.video.height = height;
  to.video.SetPixelType(TPI_PIXEL_BGRA32);
  // The thumbnail is the whole picture squeezed into the size, without bars.
  to.video.flags &= ~(TPI_VF_PIXEL_ASPECT | TPI_VF_AREA | TPI_VF_FRAME_DURATION);
  from.video.flags &= ~TPI_VF_FRAME_DURATION;
  const double da = DisplayAspectOf(from.video);
  // Gives the thumbnail pixels of such a shape that both sides have the same display aspect, which
  // leaves no room for bars. A 4:3 picture in 160 x 90 gets 120000:160000, that is 3:4, and 160 x
  // 3/4 over 90 is 4:3 again.
  to.video.SetPixelAspect(std::max(1, static_cast<int>(std::lround(da * height * 1000))),
                          width * 1000);
  std::string why;
  std::unique_ptr<StreamConverter> c = StreamConverter::Create(from, to, &why);
  std::vector<TPISample*> made;
  if (c)
    c->Push(picture, &made);
  else
    PluginRegistry::Get().Release(picture);
  // Push took the picture over and the other branch released it, so only the converted samples
  // remain to be given back from here on.
  if (made.empty())
    return SetError(VNT_FAILED, "No thumbnail of " + path_ + " could be made: " + why + ".");
  const TPISampleBuffer* tb = made[0]->GetBuffer();
  std::vector<uint32_t> pixels(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = tb->data + size_t(y) * tb->stride + size_t(x) * 4;
      // Rebuilds 0xRRGGBB from the bytes in B, G, R order; the alpha byte is left out.
      pixels[size_t(y) * width + x] = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
  for (TPISample* m : made) PluginRegistry::Get().Release(m);
  *out = win::CreateBitmap32(width, height, pixels.data());
  return *out ? 0 : SetError(VNT_FAILED, "No thumbnail bitmap could be made.");
}
// Asked of the plug-in once and then remembered: a negative can_play_ means not asked yet. The
// host's timeline and sources without a plug-in never have a player.
win::BOOL SourceModule::CanPlay() {
  // A plug-in with a player of its own answers the close of one that is not open.
  if (can_play_ < 0)
    can_play_ =
        plugin_ && instance_ && !host_ && plugin_->Execute(instance_, TPI_CMD_PREVIEW_CLOSE) == 0;
  return can_play_ ? TRUE : FALSE;
}
// Without one the pages show the source's pictures through GetSample.
int SourceModule::OpenPlayer(win::HWND window, VNTPlayerHook* hook, void** context) {
  if (!CanPlay()) return NoPlayer();
  // The old player is closed before a new one opens on the same instance. The new one is stored
  // only after it has opened, so a failed open leaves the source without a player and the other
  // player calls answer through NoPlayer.
  player_.reset();
  auto player = std::make_unique<SourcePlayer>(plugin_, instance_);
  if (int r = player->Open(window, hook, context); r != 0)
    return SetError(VNT_FAILED, PluginErrorText(plugin_, instance_, r).empty()
                                    ? path_ + ": the player could not be opened."
                                    : PluginErrorText(plugin_, instance_, r));
  player_ = std::move(player);
  return 0;
}
int SourceModule::SetPlayerWindow(win::HWND window) {
  if (!player_) return NoPlayer();
  return player_->SetWindow(window) == 0 ? 0 : NoPlayer();
}
int SourceModule::ClosePlayer() {
  player_.reset();
  return 0;
}
// Without a time, playing goes on from the present position, or from 0 if the player cannot tell
// it.
int SourceModule::Play(int64_t* time) {
  if (!player_) return NoPlayer();
  int64_t at = 0;
  if (!time) player_->GetPosition(&at);
  return player_->Play(time ? *time : at) == 0 ? 0 : NoPlayer();
}
int SourceModule::Stop(int64_t* time) {
  if (!player_) return NoPlayer();
  return player_->Stop(time) == 0 ? 0 : NoPlayer();
}
// A null time is answered like a missing player, since there is no place to go to.
int SourceModule::Seek(const int64_t* time) {
  if (!player_ || !time) return NoPlayer();
  return player_->Seek(*time) == 0 ? 0 : NoPlayer();
}
int SourceModule::GetPosition(int64_t* time) {
  if (!player_ || !time) return NoPlayer();
  return player_->GetPosition(time) == 0 ? 0 : NoPlayer();
}
// The plug-in's player plays at normal speed or stands.
int SourceModule::GetPlaySpeed(int* mode) {
  if (!player_ || !mode) return NoPlayer();
  *mode = player_->Playing() ? 0 : 1;
  return 0;
}
// Uses the modes that GetPlaySpeed reports, 0 for normal speed and 1 for standing. Both go through
// Play and Stop with a null time, so switching keeps the position.
int SourceModule::SetPlaySpeed(int mode) {
  if (!player_) return NoPlayer();
  if (mode == 1) return Stop(nullptr);
  if (mode == 0) return Play(nullptr);
  return SetError(VNT_FAILED, path_ + ": the player plays at normal speed only.");
}
int SourceModule::StepForward() {
  return Step(1);
}
int SourceModule::StepBackward() {
  return Step(-1);
}
// Moves by whole frames from where the player stands. A playing player is stopped first, because
// its position would run on while the new one is worked out. With 1080000 ticks per frame, one
// step back from 2160000 goes to 1080000, and from 500000 to 0. Without a known frame duration,
// 900900 ticks are used, about a thirtieth of a second.
int SourceModule::Step(int frames) {
  if (!player_) return NoPlayer();
  const int64_t frame = formats_[0].video.duration.Num() > 0 && formats_[0].video.duration.Den() > 0
                            ? formats_[0].video.duration.Num() / formats_[0].video.duration.Den()
                            : 900900;
  int64_t at = 0;
  if (player_->Playing()) player_->Stop(&at);
  player_->GetPosition(&at);
  at = std::max<int64_t>(0, at + frames * frame);
  return player_->Seek(at) == 0 ? 0 : NoPlayer();
}
// The common failure answer of the player calls. It tells a source whose player is merely closed
// from one that has none, for which it may have to ask the plug-in through CanPlay.
int SourceModule::NoPlayer() {
  return SetError(VNT_FAILED,
                  player_ || CanPlay()
                      ? path_ + ": its player is not open."
                      : path_ + " has no player: its pictures are shown one at a time.");
}
// The in/out operations act on the selection: the working pair (-1) or one segment.
std::pair<int64_t, int64_t>& SourceModule::Selected() {
  // Returned by reference, so SetInPoint and SetOutPoint write straight into the selected pair. An
  // index outside the list falls back to the working pair.
  if (selected_ >= 0 && selected_ < static_cast<int>(segments_.size()))
    return segments_[static_cast<size_t>(selected_)];
  return working_;
}
// Gives the parts to convert and is never empty. Segments with neither point set are left out; if
// none remains, the working pair is used, and with both its points unset that means the whole
// source. Segments (-1, -1) and (5 s, -1) yield only the second.
std::vector<SourceModule::Range> SourceModule::Ranges() const {
  if (host_) return {Range{-1, -1}};  // the host decides what it exports
  std::vector<Range> out;
  for (const Range& r : segments_)
    if (r.first >= 0 || r.second >= 0) out.push_back(r);
  if (out.empty()) out.push_back(working_);
  return out;
}
// An unset in point counts as 0 and an unset out point as the source's end. For (-1, 54000000) the
// length is 54000000 ticks, two seconds. A range that would come out negative has length 0.
int64_t SourceModule::RangeLength(const Range& range) const {
  const int64_t end = range.second >= 0 ? range.second : info_.duration;
  return std::max<int64_t>(0, end - std::max<int64_t>(0, range.first));
}
int64_t SourceModule::GetInPoint() {
  return Selected().first;
}
int64_t SourceModule::GetOutPoint() {
  return Selected().second;
}
// A time of -1 clears the point and passes both checks. The upper limit holds only when the
// source's length is known. The in point must lie strictly before a set out point, so that the
// range has a length.
int SourceModule::SetInPoint(int64_t time) {
  if (time < -1 || (time > info_.duration && info_.duration > 0))
    return SetError(VNT_E_BAD_ARGUMENT, "The in point lies outside the source.");
  const int64_t out = Selected().second;
  if (time >= 0 && out >= 0 && time >= out)
    return SetError(VNT_E_BAD_ARGUMENT, "The in point must lie before the out point.");
  Selected().first = time;
  return 0;
}
// Mirrors SetInPoint: -1 removes the point, so the range runs to the end, and a set in point must
// lie strictly before the new time.
int SourceModule::SetOutPoint(int64_t time) {
  if (time < -1 || (time > info_.duration && info_.duration > 0))
    return SetError(VNT_E_BAD_ARGUMENT, "The out point lies outside the source.");
  const int64_t in = Selected().first;
  if (time >= 0 && in >= 0 && time <= in)
    return SetError(VNT_E_BAD_ARGUMENT, "The out point must lie after the in point.");
  Selected().second = time;
  return 0;
}
win::BOOL SourceModule::HasInPoint() {
  return Selected().first >= 0;
}
win::BOOL SourceModule::HasOutPoint() {
  return Selected().second >= 0;
}
int SourceModule::GetSegmentCount() {
  return static_cast<int>(segments_.size());
}
// Selects the working pair with -1 and a segment with its index. The index just past the end adds
// an empty segment and selects it: with two segments, 2 creates the third and 3 is refused.
int SourceModule::SelectSegment(int index) {
  const int count = static_cast<int>(segments_.size());
  if (index < -1 || index > count)
    return SetError(VNT_E_BAD_ARGUMENT, platform::Format("There is no segment %d.", index));
  if (index == count) segments_.emplace_back(-1, -1);  // a new empty segment
  selected_ = index;
  return 0;
}
int SourceModule::GetSelectedSegment() {
  return selected_;
}
// The selection stays on the same segment although the later ones move down: deleting 1 while 3 is
// selected leaves 2 selected. Deleting the selected segment goes back to the working pair.
int SourceModule::DeleteSegment(int index) {
  if (index < 0 || index >= static_cast<int>(segments_.size()))
    return SetError(VNT_E_BAD_ARGUMENT, platform::Format("There is no segment %d.", index));
  segments_.erase(segments_.begin() + index);
  if (selected_ == index)
    selected_ = -1;
  else if (selected_ > index)
    --selected_;
  return 0;
}
// The new index is the place the segment has after the move. The selection follows its segment:
// moving 0 to 2 takes a selected 1 to 0, and moving 2 to 0 takes a selected 0 to 1. The working
// pair, -1, matches none of the cases and stays.
int SourceModule::MoveSegment(int from, int to) {
  const int count = static_cast<int>(segments_.size());
  if (from < 0 || from >= count || to < 0 || to >= count)
    return SetError(VNT_E_BAD_ARGUMENT, "The segment cannot be moved there.");
  auto seg = segments_[static_cast<size_t>(from)];
  segments_.erase(segments_.begin() + from);
  segments_.insert(segments_.begin() + to, seg);
  if (selected_ == from)
    selected_ = to;
  else if (from < selected_ && selected_ <= to)
    --selected_;
  else if (to <= selected_ && selected_ < from)
    ++selected_;
  return 0;
}
// Builds the list from the plug-in before handing it out, and each list handed out is to be
// returned through ReleasePropertyList. Sources made by the engine have no settings and fail here.
int SourceModule::GetPropertyList(CVNTPropertyList** out) {
  if (!out) return VNT_FAILED;
  *out = nullptr;
  if (!plugin_) return SetError(VNT_FAILED, path_ + " has no settings.");
  if (properties_.Build() != 0)
    return SetError(VNT_FAILED, path_ + " has no settings.", plugin_->name);
  *out = properties_.HandOut();
  return 0;
}
int SourceModule::ReleasePropertyList(CVNTPropertyList* list) {
  if (list == properties_.List()) properties_.GiveBack();
  return 0;
}
// Asks the plug-in itself what its code means and does not look into the engine's own records.
// When the plug-in has no text, the caller's structure is left untouched.
int SourceModule::GetErrorInfo(int status, VNTErrorInfo* out) {
  if (!plugin_) return VNT_FAILED;
  std::string text = PluginErrorText(plugin_, instance_, status);
  if (text.empty() || !out) return VNT_FAILED;
  *out = VNTErrorInfo{};
  CopyText(out->message, sizeof out->message, text);
  CopyText(out->module, sizeof out->module, plugin_->name);
  return 0;
}
// Fails in either case, but tells a source without sound from a system without sound output.
int SourceModule::OpenAudio() {
  if (!has_[1]) return SetError(VNT_FAILED, path_ + " has no sound.");
  return PlayAudio(nullptr, nullptr);
}
int SourceModule::CloseAudio() {
  return 0;
}
int SourceModule::PlayAudio(const int64_t*, const int64_t*) {
  return SetError(VNT_FAILED,
                  "Sound cannot be played: this system gives the engine no sound output.");
}
// Hands the caller a sample of its own. The picture comes from a copy of the still or from the
// plug-in; a source with neither can only refuse.
int SourceModule::GetSample(int64_t time, TPISample** out) {
  if (!out) return SetError(VNT_E_BAD_ARGUMENT, "No place for the picture was given.");
  *out = nullptr;
  if (!has_[0]) return SetError(VNT_FAILED, path_ + " has no video stream.");
  if (still_) {
    // A copy, because the caller releases what it gets while the still has to serve further calls.
    TPISample* copy = PluginRegistry::Get().Clone(still_);
    if (!copy) return SetError(VNT_FAILED, "No memory for the sample picture.");
    const int64_t frame = 1080000;
    // Rounds down to the start of a frame: time 2500000 gives 2160000, the third frame at 1080000
    // ticks each. Negative times count as 0.
    copy->start = std::max<int64_t>(0, time) / frame * frame;
    copy->end = copy->start + frame;
    *out = copy;
    return 0;
  }
  if (!plugin_)
    return SetError(VNT_FAILED,
                    "The host's timeline gives its pictures only while it is exported.");
  int64_t t = time;
  TPISample* sample = nullptr;
  int r = plugin_->Execute(instance_, TPI_CMD_GET_FRAME, reinterpret_cast<uintptr_t>(&t),
                           reinterpret_cast<uintptr_t>(&sample));
  // A sample that came along with a failure code is not passed on, so it has to be released here.
  if (r != 0 || !sample) {
    if (sample) PluginRegistry::Get().Release(sample);
    std::string why = PluginErrorText(plugin_, instance_, r);
    return SetError(VNT_FAILED,
                    platform::Format("No picture of %s could be read at that time%s%s",
                                     path_.c_str(), why.empty() ? "." : ": ", why.c_str()),
                    plugin_->name);
  }
  *out = sample;  // the caller gives it back with ReleaseSampleMFC
  return 0;
}
int SourceModule::Release() {
  // Sources of the job belong to the job manager; a sample source goes once its caller and
  // every preview over it are done with it.
  std::shared_ptr<SourceModule> last;
  // Moving the reference into a local keeps the object alive until the function ends; clearing the
  // member directly could destroy the object from inside its own member. For sources of the job
  // the reference is empty and nothing happens.
  last.swap(self_);
  return 0;
}
int SourceModule::SetParam(int id, void* value) {
  // A delivered sample belongs to this call from the moment it arrives, so it is released even by
  // a source that takes no deliveries. Otherwise each refused sample would leak.
  if (!IsHostTimeline()) {
    if (id == VNT_PARAM_DELIVER_SAMPLE && value)
      PluginRegistry::Get().Release(static_cast<TPISample*>(value));
    return SetError(VNT_E_BAD_ARGUMENT, path_ + " takes no parameters.");
  }
  switch (id) {
    case VNT_PARAM_REQUEST_SINK:
      sink_ = static_cast<CVNTLoaderMsgHandler*>(value);
      return 0;
    case VNT_PARAM_STREAM_WANTED: {
      const intptr_t n = reinterpret_cast<intptr_t>(value);
      std::lock_guard<std::mutex> lock(delivery_mutex_);
      // Answers 0 when a pass is running and wants this stream. The index is checked before the
      // array is read.
      return (n == 0 || n == 1) && delivery_ && wanted_[n] ? 0 : VNT_FAILED;
    }
    case VNT_PARAM_DELIVER_SAMPLE: {
      auto* sample = static_cast<TPISample*>(value);
      Conversion* c;
      {
        // The conversion pointer is read and the delivery counted under one lock. DetachDelivery
        // therefore either sees this delivery and waits for it, or has already cleared the pointer
        // and the sample is turned away.
        std::lock_guard<std::mutex> lock(delivery_mutex_);
        c = delivery_;
        if (c) ++in_flight_;
      }
      if (!c) {
        if (sample) PluginRegistry::Get().Release(sample);
        return SetError(VNT_FAILED,
                        "No pass of the host's timeline is running: the sample is "
                        "turned away.");
      }
      // The loader learns here whether its user asked to stop.
      if (CVNTLoaderMsgHandler* sink = sink_) sink->OnMessage(1, 0);
      // Called without the lock, so that other threads can still ask which streams are wanted or
      // begin to detach while this delivery is under way.
      const int r = c->HostDeliver(this, sample);
      std::lock_guard<std::mutex> lock(delivery_mutex_);
      --in_flight_;
      // Wakes DetachDelivery, which may be waiting for the last delivery to finish.
      delivery_cv_.notify_all();
      return r;
    }
    default:
      if (id == VNT_PARAM_DELIVER_SAMPLE && value)
        PluginRegistry::Get().Release(static_cast<TPISample*>(value));
      return SetError(
          VNT_E_BAD_ARGUMENT,
          platform::Format("The host's timeline has no parameter 0x%08X.", unsigned(id)));
  }
}
// Opens the source for deliveries. Pointer and wanted streams are set under one lock, so a
// delivering thread never sees one without the other.
void SourceModule::AttachDelivery(Conversion* conversion, const bool wanted[2]) {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  delivery_ = conversion;
  wanted_[0] = wanted[0];
  wanted_[1] = wanted[1];
}
void SourceModule::DetachDelivery() {
  std::unique_lock<std::mutex> lock(delivery_mutex_);
  // Clearing the pointer first turns new samples away, so the count can only fall while waiting.
  // Once this returns, no delivery still uses the conversion.
  delivery_ = nullptr;
  delivery_cv_.wait(lock, [&] { return in_flight_ == 0; });
}
// Tells the sink that a pass starts, with message 0 where a delivery sends 1. Without a sink the
// answer is 1.
int SourceModule::PassBegins() {
  CVNTLoaderMsgHandler* sink = sink_;
  return sink ? sink->OnMessage(0, 0) : 1;
}

// ---- targets

TargetModule::TargetModule(const Plugin* plugin, uintptr_t instance)
    : plugin_(plugin), instance_(instance) {
  IntroduceInstance(plugin_, instance_, this, plugin_ ? plugin_->name : std::string());
}

// Settings still being edited are cancelled before the instance is closed, as there is no instance
// to send the command to afterwards.
TargetModule::~TargetModule() {
  if (instance_ && properties_.Edited()) plugin_->Execute(instance_, TPI_CMD_CANCEL_CONFIG);
  EndInstance(plugin_, instance_);
}

// Init sets the kind before the plug-in is asked for a format and rejects one it does not know.
// Each failure of the plug-in becomes VNT_FAILED here, while GetStreamFormat passes its code on.
int TargetModule::QueryStream(int kind, int index, TPIStreamFormat* out) {
  if (!out || out->Init(kind) != 0) return VNT_FAILED;
  return plugin_->Execute(instance_, TPI_CMD_GET_INPUT_FORMAT, static_cast<uintptr_t>(index),
                          reinterpret_cast<uintptr_t>(out)) == 0
             ? 0
             : VNT_FAILED;
}
int TargetModule::GetStreamFormat(int kind, TPITargetStreamInfo* out) {
  if (!out) return VNT_FAILED;
  return plugin_->Execute(instance_, TPI_CMD_GET_TARGET_STREAM_INFO, static_cast<uintptr_t>(kind),
                          reinterpret_cast<uintptr_t>(out));
}
int TargetModule::GetDescription(VNTPresetInfo* out) {
  if (!out) return VNT_FAILED;
  CopyText(out->name, sizeof out->name, plugin_->name);
  CopyText(out->description, sizeof out->description, plugin_->description);
  out->target_class = plugin_->info.guid;
  // The plug-in's class doubles as the template id, the same id that Factory gives the target's
  // shipped template.
  out->template_id = plugin_->info.guid;
  return 0;
}
// The edit is ended whether or not the plug-in accepts the settings. The refusal text is fetched
// at once and stored, so StartConversion can repeat it later without asking the plug-in again.
int TargetModule::ValidateSettings(int* out) {
  if (out) *out = 0;
  // Leaving the target's settings ends their edit: the plug-in applies them, and a refusal
  // keeps the user on the target.
  int r = plugin_->Execute(instance_, TPI_CMD_APPLY_CONFIG);
  properties_.EndEdit();
  refusal_.Set(r, PluginErrorText(plugin_, instance_, r));
  if (refusal_.status != 0) return SetError(refusal_.status, refusal_.text, plugin_->name);
  return 0;
}
int TargetModule::GetErrorInfo(int status, VNTErrorInfo* out) {
  std::string text = PluginErrorText(plugin_, instance_, status);
  if (text.empty() || !out) return VNT_FAILED;
  *out = VNTErrorInfo{};
  CopyText(out->message, sizeof out->message, text);
  CopyText(out->module, sizeof out->module, plugin_->name);
  return 0;
}
int TargetModule::GetIcon(win::HICON* out) {
  if (!out) return VNT_FAILED;
  *out = nullptr;
  // The plug-in's own icon when it has one; the page draws its default otherwise.
  void* icon = nullptr;
  if (plugin_->Execute(instance_, TPI_CMD_GET_ICON, 0, reinterpret_cast<uintptr_t>(&icon)) == 0)
    *out = static_cast<win::HICON>(icon);
  // Having no icon is not an error: the call succeeds and leaves null.
  return 0;
}
// Builds the list and returns it without handing it out, which suits the preset code that reads or
// writes it at once. Null, with the error recorded, when the target has no settings.
CVNTPropertyList* TargetModule::Settings() {
  if (properties_.Build() != 0) {
    SetError(VNT_FAILED, "The target has no settings.", plugin_->name);
    return nullptr;
  }
  return properties_.List();
}
int TargetModule::GetUpdatedPropertyList(CVNTPropertyList** out) {
  if (!out) return VNT_FAILED;
  *out = Settings();
  if (!*out) return VNT_FAILED;
  // Counted as handed out only after the list was built, so a failed call needs no
  // ReleasePropertyList.
  properties_.HandOut();
  return 0;
}
int TargetModule::ReleasePropertyList(CVNTPropertyList* list) {
  if (list == properties_.List()) properties_.GiveBack();
  return 0;
}
// The buffer comes without a size and must hold TPI_MAX_PATH bytes.
int TargetModule::GetOutputPath(char* buffer) {
  if (!buffer) return VNT_FAILED;
  CopyText(buffer, TPI_MAX_PATH, output_path_);
  return 0;
}
// Paths have to be shorter than TPI_MAX_PATH, which leaves room for the terminator when
// GetOutputPath copies them. An empty path is accepted and means that no folder is chosen, so the
// job's default can be filled in.
int TargetModule::SetOutputPath(const char* path) {
  if (!path || std::strlen(path) >= TPI_MAX_PATH)
    return SetError(VNT_E_BAD_ARGUMENT, "The output folder is missing or too long.");
  output_path_ = path;
  return 0;
}

// ---- job manager

JobManagerImpl::JobManagerImpl(int client_code) : client_code_(client_code) {}

JobManagerImpl::~JobManagerImpl() {
  conversion_.reset();  // its thread uses the sources and targets
  sources_.clear();
  targets_.clear();
}

// The records are shared by the whole engine and not kept per job manager, so this also finds
// errors set outside this job.
int JobManagerImpl::GetErrorInfo(int status, VNTErrorInfo* out) {
  return GetError(status, out) ? 0 : VNT_FAILED;
}
int JobManagerImpl::SetErrorInfo(int status, const VNTErrorInfo* info) {
  if (!info) return VNT_FAILED;
  StoreError(status, *info);
  return 0;
}
// The running check and the change happen under one lock. StartConversion takes the same lock, so
// no conversion can start between the two.
int JobManagerImpl::ClearProject() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  sources_.clear();
  targets_.clear();
  return 0;
}
// A drop box takes the job's source files: a job without one, one holding the host's timeline
// (it exists only inside the host's export) or one being converted cannot be handed over.
win::BOOL JobManagerImpl::IsDropBoxSubmitBlocked() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (sources_.empty() || (conversion_ && conversion_->Running())) return TRUE;
  for (const auto& s : sources_)
    if (s->IsHostTimeline()) return TRUE;
  return FALSE;
}
// Jobs can be queued when the farm's job server is there to take them: its socket of this user
// exists, or "OrbiqServer" under the Common key names a program the main program can start
// (machines and their drop boxes are listed through the same server).
win::BOOL JobManagerImpl::CanQueueJobs() {
  // The runtime folder counts only as an absolute path. Otherwise a folder with the user's number
  // is used, for user 1000 /tmp/transvue3-1000/jobserver.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string socket_path = runtime && *runtime == '/'
                                      ? std::string(runtime) + "/transvue3-jobserver"
                                      : "/tmp/transvue3-" + std::to_string(getuid()) + "/jobserver";
  struct stat st {};
  // lstat does not follow a symbolic link, so only a real socket that belongs to this user counts
  // as a running server.
  if (lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid())
    return TRUE;
  auto server = platform::registry::GetString(platform::registry::Root::LocalMachine, kCommonKey,
                                              "OrbiqServer");
  // The configured program must be an absolute path shorter than 260 bytes; the checks below then
  // require a regular file that this user may execute.
  if (!server || server->empty() || server->size() >= 260 || (*server)[0] != '/') return FALSE;
  return stat(server->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 access(server->c_str(), X_OK) == 0
             ? TRUE
             : FALSE;
}
int JobManagerImpl::GetMacroGridInfo(void*) {
  return FALSE;  // no render farm offers grid rendering to this engine
}
int JobManagerImpl::EndSourceSetup() {
  return 0;
}
int JobManagerImpl::SetNotifyWindow(win::HWND window, const char* message_name) {
  notifier_.SetWindow(window, message_name);
  // The notified window serves as parent for the plug-ins' windows only while no owner window is
  // set. SetOwnerWindow takes over that role, and a later change of the notified window does not
  // take it back.
  if (window && !owner_) SetPluginParentWindow(window);
  return 0;
}
int JobManagerImpl::SetMessageHandler(CBaseClass* handler) {
  notifier_.SetHandler(handler);
  return 0;
}
int JobManagerImpl::SetOwnerWindow(win::HWND window) {
  owner_ = window;
  SetPluginParentWindow(window);
  return 0;
}
int JobManagerImpl::SetSilent(win::BOOL silent) {
  notifier_.SetSilent(silent != FALSE);
  return 0;
}
int JobManagerImpl::GetSourceCount() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return static_cast<int>(sources_.size());
}
// Counts the shipped templates and then the stored ones, the same two lists that GetTemplate
// joins.
int JobManagerImpl::GetTemplateCount() {
  return static_cast<int>(Factory(VNT_PRESET_KIND_TEMPLATE).size() +
                          PresetStore::List(VNT_PRESET_KIND_TEMPLATE).size());
}
int JobManagerImpl::GetTargetCount() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return static_cast<int>(targets_.size());
}
// The shipped templates come first: with three export plug-ins and two stored templates, indices 3
// and 4 are the stored ones. The lists are read anew on each call, so an index holds only until a
// template is added or deleted.
int JobManagerImpl::GetTemplate(int index, VNTPresetInfo* out) {
  std::vector<VNTPresetInfo> all = Factory(VNT_PRESET_KIND_TEMPLATE);
  for (const Preset& p : PresetStore::List(VNT_PRESET_KIND_TEMPLATE)) all.push_back(p.info);
  if (!out || index < 0 || index >= static_cast<int>(all.size()))
    return SetError(VNT_E_BAD_ARGUMENT, platform::Format("There is no template %d.", index));
  *out = all[static_cast<size_t>(index)];
  return 0;
}
// Collects one part per target, in the job's order, with its class, folder and settings. The texts
// are checked before the targets are read. The lock covers only the reading of the targets and is
// released before the template is written.
int JobManagerImpl::SaveTemplate(const char* category, const char* name, const char* description,
                                 win::BOOL overwrite, int) {
  if (int r = PresetStore::CheckTexts(category, name, description); r != 0) return r;
  Preset p;
  {
    std::lock_guard<std::recursive_mutex> lock(job_mutex_);
    if (targets_.empty())
      return SetError(VNT_FAILED, "The job has no target to keep as a template.");
    bool folders = true;
    for (const auto& t : targets_) {
      PresetPart part;
      part.cls = t->GetPlugin()->info.guid;
      char out[TPI_MAX_PATH] = {};
      t->GetOutputPath(out);
      part.output_path = out;
      // Folders are kept all or none: a single target without one clears them for the whole
      // template. On loading, the job's default folder then applies to each of its targets.
      folders = folders && out[0];
      // A target without settings is still saved, by its class alone.
      if (CVNTPropertyList* list = t->Settings()) part.settings = ReadSettings(list);
      p.parts.push_back(std::move(part));
    }
    if (!folders)
      for (PresetPart& part : p.parts) part.output_path.clear();
    p.info.flags = folders ? VNT_PRESET_OWN_FOLDER : 0;
    // The first target's class stands for the whole template; there is one, since an empty job was
    // refused above.
    p.info.target_class = p.parts.front().cls;
  }
  p.info.kind = VNT_PRESET_KIND_TEMPLATE;
  FillTexts(&p.info, category, name, description);
  return PresetStore::Save(&p, overwrite != FALSE, Factory(VNT_PRESET_KIND_TEMPLATE));
}
int JobManagerImpl::GetFilterPresetCount(int kind) {
  if (kind != 0 && kind != 1) return 0;
  return static_cast<int>(FilterPresets(kind).size());
}
int JobManagerImpl::GetFilterPreset(int kind, int index, VNTPresetInfo* out) {
  // An unknown kind gives an empty list, so it ends in the same refusal as an index out of range.
  std::vector<VNTPresetInfo> all =
      (kind == 0 || kind == 1) ? FilterPresets(kind) : std::vector<VNTPresetInfo>{};
  if (!out || index < 0 || index >= static_cast<int>(all.size()))
    return SetError(VNT_E_BAD_ARGUMENT, platform::Format("There is no filter preset %d.", index));
  *out = all[static_cast<size_t>(index)];
  return 0;
}
int JobManagerImpl::GetTargetPresetCount(const TPIGuid* target_class) {
  if (!target_class) return 0;
  int n = 0;
  // The comparison counts as 1 or 0, so the sum is the number of presets of this class.
  for (const Preset& p : PresetStore::List(VNT_PRESET_KIND_TARGET))
    n += SameGuid(p.info.target_class, *target_class);
  return n;
}
int JobManagerImpl::GetTargetPreset(const TPIGuid* target_class, int index, VNTPresetInfo* out) {
  if (target_class && out && index >= 0)
    for (const Preset& p : PresetStore::List(VNT_PRESET_KIND_TARGET))
      if (SameGuid(p.info.target_class, *target_class) && index-- == 0) {
        *out = p.info;
        return 0;
      }
  return SetError(VNT_E_BAD_ARGUMENT, platform::Format("There is no target preset %d.", index));
}
// Looks the preset up again by its id and uses the stored settings, not what the caller's
// structure says. It must hold exactly one part, and that part must be of the target's own class,
// since another plug-in would not know the keys.
int JobManagerImpl::ApplyTargetPreset(CVNTDstModule* target, const VNTPresetInfo* preset) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  TargetModule* t = FindTarget(target);
  if (!t || !preset) return SetError(VNT_E_BAD_ARGUMENT, "The target or the preset is missing.");
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  Preset p;
  if (!PresetStore::Find(preset->template_id, &p) || p.info.kind != VNT_PRESET_KIND_TARGET ||
      p.parts.size() != 1)
    return SetError(VNT_E_BAD_ARGUMENT,
                    platform::Format("The target preset \"%.259s\" does not exist.", preset->name));
  if (!SameGuid(p.parts[0].cls, t->GetPlugin()->info.guid))
    return SetError(
        VNT_E_BAD_ARGUMENT,
        platform::Format("The preset \"%s\" belongs to another kind of target.", p.info.name));
  // ApplySettings gets a function that fetches the list instead of the list itself, because each
  // call of Settings builds it from the plug-in again.
  return ApplySettings([t] { return t->Settings(); }, p.parts[0].settings,
                       platform::Format("The preset \"%s\"", p.info.name));
}
int JobManagerImpl::SaveFilterPreset(CVNTFltModule* filter, const char* category, const char* name,
                                     const char* description, win::BOOL overwrite, int) {
  if (int r = PresetStore::CheckTexts(category, name, description); r != 0) return r;
  FilterModule* f = FindFilter(filter);
  if (!f) return SetError(VNT_E_BAD_ARGUMENT, "The filter is not in the job.");
  Preset p;
  p.info.kind = VNT_PRESET_KIND_FILTER;
  p.info.target_class = f->Class();
  // The kind is stored with the preset, as FilterPresets later picks the presets of one kind by
  // this word.
  p.info.engine[0] = static_cast<uint32_t>(f->Kind());
  FillTexts(&p.info, category, name, description);
  PresetPart part;
  part.cls = f->Class();
  part.settings = ReadSettings(f->Properties());
  p.parts.push_back(std::move(part));
  return PresetStore::Save(&p, overwrite != FALSE, FactoryFilterPresets(f->Kind()));
}
// Works like SaveTemplate for a single target, but leaves the output folder out. The target is
// read under the lock and the preset is written after it is released. No target presets are
// shipped, so the list of protected ones is empty.
int JobManagerImpl::SaveTargetPreset(CVNTDstModule* target, const char* category, const char* name,
                                     const char* description, win::BOOL overwrite) {
  if (int r = PresetStore::CheckTexts(category, name, description); r != 0) return r;
  Preset p;
  {
    std::lock_guard<std::recursive_mutex> lock(job_mutex_);
    TargetModule* t = FindTarget(target);
    if (!t) return SetError(VNT_E_BAD_ARGUMENT, "The target is not in the job.");
    PresetPart part;
    part.cls = t->GetPlugin()->info.guid;
    if (CVNTPropertyList* list = t->Settings()) part.settings = ReadSettings(list);
    p.parts.push_back(std::move(part));
  }
  p.info.kind = VNT_PRESET_KIND_TARGET;
  p.info.target_class = p.parts[0].cls;
  FillTexts(&p.info, category, name, description);
  return PresetStore::Save(&p, overwrite != FALSE, {});
}
int JobManagerImpl::DeletePreset(const VNTPresetInfo* preset) {
  if (!preset) return SetError(VNT_E_BAD_ARGUMENT, "No preset was given.");
  // Shipped presets are looked for first, so they are refused with a reason of their own and never
  // reach the store.
  if (const VNTPresetInfo* f = FindFactory(preset->template_id))
    return SetError(VNT_E_PRESET_READ_ONLY,
                    platform::Format("The preset \"%s\" is protected: it cannot be changed, "
                                     "replaced or deleted.",
                                     f->name));
  return PresetStore::Delete(preset->template_id);
}
// Refuses only a stored preset of another kind. Shipped and unknown ids go on to DeletePreset,
// which has the fitting answer for each.
int JobManagerImpl::DeleteFilterPreset(const VNTPresetInfo* preset) {
  if (!preset) return SetError(VNT_E_BAD_ARGUMENT, "No preset was given.");
  Preset p;
  if (!FindFactory(preset->template_id) && PresetStore::Find(preset->template_id, &p) &&
      p.info.kind != VNT_PRESET_KIND_FILTER)
    return SetError(VNT_E_BAD_ARGUMENT, "The preset is not a filter preset.");
  return DeletePreset(preset);
}
int JobManagerImpl::UpdatePresetCategory(const VNTPresetInfo* preset) {
  if (!preset) return SetError(VNT_E_BAD_ARGUMENT, "No preset was given.");
  if (FindFactory(preset->template_id)) return DeletePreset(preset);  // the protected answer
  return PresetStore::UpdateCategory(*preset);
}
int JobManagerImpl::UpdatePresetInfo(const VNTPresetInfo* preset) {
  if (!preset) return SetError(VNT_E_BAD_ARGUMENT, "No preset was given.");
  if (FindFactory(preset->template_id)) return DeletePreset(preset);
  Preset p;
  if (!PresetStore::Find(preset->template_id, &p))
    return SetError(VNT_E_BAD_ARGUMENT, "The preset does not exist.");
  // The kind comes from the stored preset and not from the caller. It decides which shipped
  // presets are passed along: those of the same filter kind, or those of the preset's own kind.
  return PresetStore::UpdateNames(*preset,
                                  p.info.kind == VNT_PRESET_KIND_FILTER
                                      ? FactoryFilterPresets(static_cast<int>(p.info.engine[0]))
                                      : Factory(p.info.kind));
}
int JobManagerImpl::GetDefaultPresetCategory(char* out, int size) {
  if (!out || size <= 0) return VNT_FAILED;
  CopyText(out, static_cast<size_t>(size), "Standard");
  return 0;
}

// ---- preset helpers

std::vector<VNTPresetInfo> JobManagerImpl::Factory(uint32_t kind) {
  // Built anew on each call, so templates follow the plug-ins present. A template's id is its
  // plug-in's class, so it stays the same from one call to the next. Other kinds, such as target
  // presets, have no shipped ones and give an empty list.
  std::vector<VNTPresetInfo> out;
  if (kind == VNT_PRESET_KIND_TEMPLATE) {
    // One shipped template per installed target, named by the target.
    for (const Plugin* p : PluginRegistry::Get().Destinations()) {
      VNTPresetInfo info{};
      CopyText(info.name, sizeof info.name, p->name);
      CopyText(info.category, sizeof info.category, "Standard");
      CopyText(info.description, sizeof info.description, p->description);
      info.target_class = p->info.guid;
      info.template_id = p->info.guid;
      info.flags = VNT_PRESET_FACTORY;
      info.kind = VNT_PRESET_KIND_TEMPLATE;
      out.push_back(info);
    }
  } else if (kind == VNT_PRESET_KIND_FILTER) {
    for (int k : {0, 1})
      for (const VNTPresetInfo& f : FactoryFilterPresets(k)) out.push_back(f);
  }
  return out;
}
// The result points into factory_scratch_, which each call fills again. It must be used or copied
// before the next call.
const VNTPresetInfo* JobManagerImpl::FindFactory(const TPIGuid& id) {
  factory_scratch_ = Factory(VNT_PRESET_KIND_TEMPLATE);
  for (const VNTPresetInfo& f : Factory(VNT_PRESET_KIND_FILTER)) factory_scratch_.push_back(f);
  for (const VNTPresetInfo& f : factory_scratch_)
    if (SameGuid(f.template_id, id)) return &f;
  return nullptr;
}
// Shipped presets come first and stored ones after them; GetFilterPreset counts its index over
// this joined list.
std::vector<VNTPresetInfo> JobManagerImpl::FilterPresets(int kind) {
  std::vector<VNTPresetInfo> all = FactoryFilterPresets(kind);
  for (const Preset& p : PresetStore::List(VNT_PRESET_KIND_FILTER))
    if (p.info.engine[0] == static_cast<uint32_t>(kind)) all.push_back(p.info);
  return all;
}
void JobManagerImpl::FillTexts(VNTPresetInfo* info, const char* category, const char* name,
                               const char* description) {
  CopyText(info->name, sizeof info->name, name ? name : "");
  CopyText(info->category, sizeof info->category, category ? category : "");
  CopyText(info->description, sizeof info->description, description ? description : "");
}
// Compares addresses only and never follows the caller's pointer, so one to a target already
// removed is answered with null. The mutex is recursive, so callers that already hold the lock can
// use this.
TargetModule* JobManagerImpl::FindTarget(CVNTDstModule* target) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  for (const auto& t : targets_)
    if (t.get() == target) return t.get();
  return nullptr;
}
SourceModule* JobManagerImpl::FindSource(CVNTSrcModule* source) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  for (const auto& s : sources_)
    if (s.get() == source) return s.get();
  return nullptr;
}
// Builds the targets into a separate list and does not touch the job. If the third of three parts
// fails, the two made before are dropped by the caller and the job stays as it was.
int JobManagerImpl::TemplateTargets(const VNTPresetInfo& info,
                                    std::vector<std::unique_ptr<TargetModule>>* out) {
  Preset p;
  // An id that the store does not know as a template falls through to the shipped case, which
  // needs only the target class.
  if (!PresetStore::Find(info.template_id, &p) || p.info.kind != VNT_PRESET_KIND_TEMPLATE) {
    // A shipped template: one target of its class with the target's own settings.
    std::unique_ptr<TargetModule> target;
    if (int r = MakeTarget(info.target_class, &target); r != 0) return r;
    out->push_back(std::move(target));
    return 0;
  }
  for (const PresetPart& part : p.parts) {
    std::unique_ptr<TargetModule> target;
    if (int r = MakeTarget(part.cls, &target); r != 0) return r;
    TargetModule* t = target.get();
    // Parts without a folder are left empty here, so the callers can fill in the job's default.
    if (!part.output_path.empty()) t->SetOutputPath(part.output_path.c_str());
    int r = ApplySettings([t] { return t->Settings(); }, part.settings,
                          platform::Format("The template \"%s\"", p.info.name));
    if (r != 0) return r;
    out->push_back(std::move(target));
  }
  return 0;
}
// Adds up the ranges to be converted: a source with segments from 1 to 3 and from 5 to 6 seconds
// counts three seconds, 81000000 ticks. One source of unknown length makes the whole answer -1; an
// empty job gives 0.
int64_t JobManagerImpl::GetJobLength() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (sources_.empty()) return 0;
  int64_t total = 0;
  for (const auto& s : sources_) {
    if (!s->HasDuration()) return -1;
    for (const SourceModule::Range& r : s->Ranges()) total += s->RangeLength(r);
  }
  return total;
}
int JobManagerImpl::GetProgressStepCount() {
  // A pass reports its progress as 0 to 255, one notification for each step it moves.
  return 255;
}
int JobManagerImpl::RemoveSource(CVNTSrcModule* source) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [&](const auto& s) { return s.get() == source; });
  if (it == sources_.end()) return SetError(VNT_E_BAD_ARGUMENT, "The source is not in the job.");
  sources_.erase(it);
  return 0;
}
int JobManagerImpl::AddSourceModule(TPIGuid class_id, const void* parameters, win::HWND,
                                    win::UINT) {
  // The block is copied before anything else: the caller unmaps it right after the call.
  if (parameters && SameGuid(class_id, CLSID_HostTimelineSource)) {
    std::memcpy(&host_params_, parameters, sizeof host_params_);
    std::lock_guard<std::recursive_mutex> lock(job_mutex_);
    if (conversion_ && conversion_->Running())
      return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
    sources_.push_back(SourceModule::HostTimeline(host_params_));
    return 0;
  }
  const Plugin* plugin = PluginRegistry::Get().ByClass(class_id);
  if (!plugin || !plugin->IsSource())
    return SetError(VNT_E_NO_PLUGIN,
                    platform::Format("No installed import plug-in has the class %s.",
                                     GuidText(class_id).c_str()));
  CTPIInstance* inst = nullptr;
  if (plugin->Execute(0, TPI_CMD_CREATE_SOURCE_INSTANCE, 1, reinterpret_cast<uintptr_t>(&inst)) !=
          0 ||
      !inst)
    return SetError(
        VNT_E_SOURCE,
        platform::Format("The import plug-in %s could not be started.", plugin->name.c_str()),
        plugin->name);
  // A source of its own (a capture device): opened without a file.
  auto source = std::make_unique<SourceModule>(plugin, reinterpret_cast<uintptr_t>(inst), "");
  // The plug-in's reason must be fetched before source goes out of scope, since its destructor
  // closes and destroys the instance.
  if (int r = source->Open(); r != 0) {
    std::string why = PluginErrorText(plugin, reinterpret_cast<uintptr_t>(inst), r);
    return SetError(VNT_E_SOURCE,
                    platform::Format("The import plug-in %s gave no source%s%s",
                                     plugin->name.c_str(), why.empty() ? "." : ": ", why.c_str()),
                    plugin->name);
  }
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  // Opening ran without the lock, as it can take long, so a conversion may have started meanwhile.
  // The new source is then dropped and its instance ended.
  if (Busy()) return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  sources_.push_back(std::move(source));
  return 0;
}
// The new index is the place after removal: moving A to 2 in A, B, C gives B, C, A. Index 2 is
// still a valid place for the insert, because it is then the end of the shortened list.
int JobManagerImpl::MoveSource(CVNTSrcModule* source, int new_index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [&](const auto& s) { return s.get() == source; });
  if (it == sources_.end() || new_index < 0 || new_index >= static_cast<int>(sources_.size()))
    return SetError(VNT_E_BAD_ARGUMENT, "The source cannot be moved there.");
  std::unique_ptr<SourceModule> s = std::move(*it);
  sources_.erase(it);
  sources_.insert(sources_.begin() + new_index, std::move(s));
  return 0;
}
// Tries the imports for the file's extension in turn and gives the first source that opens. It
// does not touch the job, so AddSourceFile can call it without the lock.
int JobManagerImpl::OpenSource(const std::string& path, std::unique_ptr<SourceModule>* out) {
  const std::vector<const Plugin*> plugins =
      PluginRegistry::Get().SourcesForExtension(Extension(path));
  if (plugins.empty()) {
    // A plug-in that could not be loaded may be the one that reads them.
    std::string unusable;
    for (const std::string& problem : PluginRegistry::Get().Problems()) unusable += " " + problem;
    return SetError(
        VNT_E_NO_PLUGIN,
        platform::Format("No installed import plug-in reads files like %s.", path.c_str()) +
            unusable);
  }
  // A file that is not there is no import's failure: a refusal then names none.
  auto missing = [&path] {
    struct stat st {};
    // Only a missing file or a missing folder on its path counts. Other failures, such as a lack
    // of permission, leave the import's own reason in place.
    if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return 0;
    return SetError(
        VNT_E_SOURCE,
        platform::Format("The file %s could not be opened: there is no such file.", path.c_str()));
  };
  // Several imports may take one extension: a plug-in that answers 2 does not read this kind
  // of file, and the next one is asked. Another failure is the file's, and ends the search.
  std::string reasons;  // what the imports that answered 2 said of the file
  for (const Plugin* plugin : plugins) {
    CTPIInstance* inst = nullptr;
    if (plugin->Execute(0, TPI_CMD_CREATE_SOURCE_INSTANCE, 1, reinterpret_cast<uintptr_t>(&inst)) !=
            0 ||
        !inst)
      return SetError(
          VNT_E_SOURCE,
          platform::Format("The import plug-in %s could not be started.", plugin->name.c_str()),
          plugin->name);
    auto source = std::make_unique<SourceModule>(plugin, reinterpret_cast<uintptr_t>(inst),
                                                 std::string(path));
    if (int r = source->Open(); r != 0) {
      std::string why = PluginErrorText(plugin, reinterpret_cast<uintptr_t>(inst), r);
      if (r == 2) {
        // The reasons are collected because they matter only if no other import takes the file. On
        // leaving this round, the source's destructor ends the instance that declined.
        if (!why.empty()) reasons += " " + plugin->name + ": " + why;
        continue;
      }
      if (int gone = missing(); gone != 0) return gone;
      return SetError(VNT_E_SOURCE,
                      platform::Format("The file %s could not be opened%s%s", path.c_str(),
                                       why.empty() ? "." : ": ", why.c_str()),
                      plugin->name);
    }
    *out = std::move(source);
    return 0;
  }
  // All imports declined. A file that does not exist is reported as such before anything is said
  // about missing plug-ins.
  if (int gone = missing(); gone != 0) return gone;
  return SetError(
      VNT_E_NO_PLUGIN,
      platform::Format("No installed import plug-in reads files like %s.", path.c_str()) + reasons);
}

// Posts 0 before the file is opened and 255 once it is open; after a failure the second value is
// not sent. The job is locked only to add the finished source, not while a plug-in reads the file.
int JobManagerImpl::AddSourceFile(const char* path, CVNTSrcModule** out, win::HWND progress_window,
                                  win::UINT progress_message) {
  if (out) *out = nullptr;
  if (!path || !*path) return SetError(VNT_E_BAD_ARGUMENT, "No source file was given.");
  std::string p = path;
  auto progress = [&](int value) {
    if (progress_window)
      win::PostMessage(progress_window, progress_message, 0, static_cast<win::LPARAM>(value));
  };
  progress(0);
  std::unique_ptr<SourceModule> source;
  if (int r = OpenSource(p, &source); r != 0) return r;
  progress(255);
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  // The pointer stays good after the move below, since only the ownership changes hands and not
  // the object. The job owns the source, so the caller must not use the pointer once the source is
  // removed.
  if (out) *out = source.get();
  sources_.push_back(std::move(source));
  return 0;
}
CVNTSrcModule* JobManagerImpl::GetSource(int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (index < 0 || index >= static_cast<int>(sources_.size())) return nullptr;
  return sources_[static_cast<size_t>(index)].get();
}
// Each extension appears once, at the place of the first import that names it.
std::vector<std::string> JobManagerImpl::GetSourceFileTypes() {
  std::vector<std::string> out;
  for (const auto& p : PluginRegistry::Get().Plugins())
    if (p->IsSource())
      for (const std::string& e : p->extensions)
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  return out;
}
// Starts an instance of the export plug-in and wraps it, so that TargetModule's destructor ends it
// from here on. The target is not yet part of the job.
int JobManagerImpl::MakeTarget(const TPIGuid& target_class, std::unique_ptr<TargetModule>* out) {
  const Plugin* plugin = PluginRegistry::Get().ByClass(target_class);
  if (!plugin || !plugin->IsDestination())
    return SetError(VNT_E_NO_PLUGIN, "The export plug-in of this template is not installed.");
  CTPIInstance* inst = nullptr;
  if (plugin->Execute(0, TPI_CMD_CREATE_TARGET_INSTANCE, 1, reinterpret_cast<uintptr_t>(&inst)) !=
          0 ||
      !inst)
    return SetError(
        VNT_E_NO_PLUGIN,
        platform::Format("The export plug-in %s could not be started.", plugin->name.c_str()),
        plugin->name);
  auto target = std::make_unique<TargetModule>(plugin, reinterpret_cast<uintptr_t>(inst));
  *out = std::move(target);
  return 0;
}

// The targets are made before the lock is taken and are added together at the end, so a template
// that fails halfway or meets a running conversion leaves the job unchanged.
int JobManagerImpl::AddTargetsFromTemplate(const VNTPresetInfo* info, CVNTDstModule** out) {
  if (out) *out = nullptr;
  if (!info) return SetError(VNT_E_BAD_ARGUMENT, "No template was given.");
  std::vector<std::unique_ptr<TargetModule>> made;
  if (int r = TemplateTargets(*info, &made); r != 0) return r;
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  for (auto& target : made) {
    char folder[TPI_MAX_PATH] = {};
    target->GetOutputPath(folder);
    // The default folder fills only a gap: a folder that the template brought along is kept.
    if (!folder[0] && !default_dir_.empty()) target->SetOutputPath(default_dir_.c_str());
  }
  // The caller takes a single new target as it is; several make it read the job again.
  if (out && made.size() == 1) *out = made.front().get();
  // Only ownership moves into the job, so the pointer given to the caller above stays valid.
  for (auto& target : made) targets_.push_back(std::move(target));
  return 0;
}
int JobManagerImpl::RemoveTarget(CVNTDstModule* target) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  auto it = std::find_if(targets_.begin(), targets_.end(),
                         [&](const auto& t) { return t.get() == target; });
  if (it == targets_.end()) return SetError(VNT_E_BAD_ARGUMENT, "The target is not in the job.");
  targets_.erase(it);
  return 0;
}
CVNTDstModule* JobManagerImpl::GetTarget(int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (index < 0 || index >= static_cast<int>(targets_.size())) return nullptr;
  return targets_[static_cast<size_t>(index)].get();
}
// Also answers after a conversion has ended, because the finished one is kept until the next
// start.
VNTConvertItem* JobManagerImpl::GetConvertItem(int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return conversion_ ? conversion_->Item(index) : nullptr;
}
int JobManagerImpl::SetDefaultTargetDir(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!path || std::strlen(path) >= TPI_MAX_PATH)
    return SetError(VNT_E_BAD_ARGUMENT, "The output folder is missing or too long.");
  // Unlike adding from a template, this replaces the folder of each target in the job, also one
  // that a template had named.
  default_dir_ = path;
  for (const auto& t : targets_) t->SetOutputPath(path);  // also targets already in the job
  return 0;
}
// Looks for a stored template first and then for a shipped one, and fails if the id names neither.
int JobManagerImpl::LoadDroplet(TPIGuid droplet_id) {
  // A droplet names its template by the template's id; its targets replace the job's.
  VNTPresetInfo info{};
  Preset p;
  if (PresetStore::Find(droplet_id, &p) && p.info.kind == VNT_PRESET_KIND_TEMPLATE) {
    info = p.info;
  } else if (const VNTPresetInfo* f = FindFactory(droplet_id);
             f && f->kind == VNT_PRESET_KIND_TEMPLATE) {
    info = *f;
  } else {
    return SetError(VNT_FAILED, platform::Format("The droplet's template %s no longer exists.",
                                                 GuidText(droplet_id).c_str()));
  }
  std::vector<std::unique_ptr<TargetModule>> made;
  if (int r = TemplateTargets(info, &made); r != 0) return r;
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  for (auto& target : made) {
    char folder[TPI_MAX_PATH] = {};
    target->GetOutputPath(folder);
    if (!folder[0] && !default_dir_.empty()) target->SetOutputPath(default_dir_.c_str());
  }
  // Replaced only after all new targets were made and no conversion was found running, so a
  // failure before this point keeps the old targets. The old ones are destroyed here, which ends
  // their plug-in instances.
  targets_ = std::move(made);
  return 0;
}
bool JobManagerImpl::Busy() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return conversion_ && conversion_->Running();
}
// A shipped preset gives a filter with its default settings. A stored one creates the filter by
// class and then writes the saved settings into it. The result belongs to the caller and is not
// yet in a chain.
int JobManagerImpl::MakeFilter(const VNTPresetInfo* preset, std::unique_ptr<FilterModule>* out) {
  if (!preset) return SetError(VNT_E_BAD_ARGUMENT, "No filter preset was given.");
  TPIGuid cls;
  if (IsFactoryFilterPreset(preset->template_id, &cls)) {
    *out = FilterModule::Create(cls);
    for (int k : {0, 1})
      for (const VNTPresetInfo& f : FactoryFilterPresets(k))
        if (SameGuid(f.template_id, preset->template_id)) (*out)->SetTexts(f.name, f.description);
    return 0;
  }
  Preset p;
  if (!PresetStore::Find(preset->template_id, &p) || p.info.kind != VNT_PRESET_KIND_FILTER ||
      p.parts.size() != 1)
    return SetError(VNT_E_BAD_ARGUMENT,
                    platform::Format("The filter preset \"%.259s\" does not exist.", preset->name));
  // Null when the stored class is not among this engine's filters, which has to be checked before
  // settings are applied.
  std::unique_ptr<FilterModule> f = FilterModule::Create(p.parts[0].cls);
  if (!f)
    return SetError(VNT_E_BAD_ARGUMENT,
                    platform::Format("The preset \"%s\" is of a filter this engine does not have.",
                                     p.info.name));
  FilterModule* raw = f.get();
  if (int r = ApplySettings([raw] { return raw->Properties(); }, p.parts[0].settings,
                            platform::Format("The filter preset \"%s\"", p.info.name));
      r != 0)
    return r;
  // The stored texts replace the shipped ones set by the constructor, so the filter shows the name
  // of its preset.
  f->SetTexts(p.info.name, p.info.description);
  *out = std::move(f);
  return 0;
}
// Searches the chains of all sources and targets by address, so a pointer to a filter that has
// been removed is not followed and gives null.
FilterModule* JobManagerImpl::FindFilter(CVNTFltModule* filter) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!filter) return nullptr;
  for (const auto& s : sources_)
    for (const auto& f : s->Filters())
      if (f.get() == filter) return f.get();
  for (const auto& t : targets_)
    for (const auto& f : t->Filters())
      if (f.get() == filter) return f.get();
  return nullptr;
}
// The filter is complete, settings included, before it joins the end of the chain; a failed preset
// leaves the chain as it was.
int JobManagerImpl::AddFilter(std::vector<std::unique_ptr<FilterModule>>* chain,
                              const VNTPresetInfo* preset, CVNTFltModule** out) {
  std::unique_ptr<FilterModule> f;
  if (int r = MakeFilter(preset, &f); r != 0) return r;
  if (out) *out = f.get();
  chain->push_back(std::move(f));
  return 0;
}
int JobManagerImpl::RemoveFilter(std::vector<std::unique_ptr<FilterModule>>* chain,
                                 CVNTFltModule* filter) {
  auto it =
      std::find_if(chain->begin(), chain->end(), [&](const auto& f) { return f.get() == filter; });
  if (it == chain->end()) return SetError(VNT_E_BAD_ARGUMENT, "The filter is not in that chain.");
  chain->erase(it);
  return 0;
}
// One chain holds picture and sound filters, but positions count only those of the moved filter's
// kind. In P1 S1 P2 S2 P3, moving P3 to 1 gives P1 P3 S1 P2 S2.
int JobManagerImpl::MoveFilter(std::vector<std::unique_ptr<FilterModule>>* chain,
                               CVNTFltModule* filter, int new_index) {
  // As the document does: 0 puts it at the head, n right after the n-th other filter of its
  // kind.
  auto it =
      std::find_if(chain->begin(), chain->end(), [&](const auto& f) { return f.get() == filter; });
  if (it == chain->end()) return SetError(VNT_E_BAD_ARGUMENT, "The filter is not in that chain.");
  const int kind = (*it)->Kind();
  int others = 0;
  for (const auto& f : *chain) others += f.get() != filter && f->Kind() == kind;
  // This limit also protects the loop below: as many filters of the kind remain as it has to
  // count, so it cannot run past the end of the chain.
  if (new_index < 0 || new_index > others)
    return SetError(VNT_E_BAD_ARGUMENT, "The filter cannot be moved there.");
  std::unique_ptr<FilterModule> moving = std::move(*it);
  chain->erase(it);
  auto at = chain->begin();
  for (int seen = 0; seen < new_index; ++at)
    if ((*at)->Kind() == kind) ++seen;
  chain->insert(at, std::move(moving));
  return 0;
}
template <class Edit>
int JobManagerImpl::EditSourceFilters(CVNTSrcModule* source, Edit edit) {
  // Finds the source, refuses while converting and runs the edit, all under one lock, so that the
  // chain cannot change or start to be converted in between. FindSource and Busy take the lock
  // again, which the recursive mutex allows.
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  SourceModule* s = FindSource(source);
  if (!s) return SetError(VNT_E_BAD_ARGUMENT, "The source is not in the job.");
  if (Busy()) return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  return edit(&s->Filters());
}
template <class Edit>
int JobManagerImpl::EditTargetFilters(CVNTDstModule* target, Edit edit) {
  // The same steps as for a source, on the target's chain.
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  TargetModule* t = FindTarget(target);
  if (!t) return SetError(VNT_E_BAD_ARGUMENT, "The target is not in the job.");
  if (Busy()) return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  return edit(&t->Filters());
}
int JobManagerImpl::ApplySourceFilterPreset(CVNTSrcModule* source, const VNTPresetInfo* preset,
                                            CVNTFltModule** out) {
  if (out) *out = nullptr;
  return EditSourceFilters(source, [&](auto* chain) { return AddFilter(chain, preset, out); });
}
// The index runs over the whole chain, picture and sound filters together. The filter stays owned
// by the source.
CVNTFltModule* JobManagerImpl::GetSourceFilter(CVNTSrcModule* source, int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  SourceModule* s = FindSource(source);
  if (!s || index < 0 || index >= static_cast<int>(s->Filters().size())) return nullptr;
  return s->Filters()[static_cast<size_t>(index)].get();
}
int JobManagerImpl::ApplyTargetFilterPreset(CVNTDstModule* target, const VNTPresetInfo* preset,
                                            CVNTFltModule** out) {
  if (out) *out = nullptr;
  return EditTargetFilters(target, [&](auto* chain) { return AddFilter(chain, preset, out); });
}
CVNTFltModule* JobManagerImpl::GetTargetFilter(CVNTDstModule* target, int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  TargetModule* t = FindTarget(target);
  if (!t || index < 0 || index >= static_cast<int>(t->Filters().size())) return nullptr;
  return t->Filters()[static_cast<size_t>(index)].get();
}
int JobManagerImpl::RemoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter) {
  return EditSourceFilters(source, [&](auto* chain) { return RemoveFilter(chain, filter); });
}
int JobManagerImpl::MoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter, int new_index) {
  return EditSourceFilters(source,
                           [&](auto* chain) { return MoveFilter(chain, filter, new_index); });
}
int JobManagerImpl::RemoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter) {
  return EditTargetFilters(target, [&](auto* chain) { return RemoveFilter(chain, filter); });
}
int JobManagerImpl::MoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter, int new_index) {
  return EditTargetFilters(target,
                           [&](auto* chain) { return MoveFilter(chain, filter, new_index); });
}
CVNTPreview* JobManagerImpl::OpenFilterVideoPreview(CVNTSrcModule* source) {
  return OpenTargetVideoPreview(source, nullptr);
}
CVNTPreview* JobManagerImpl::OpenFilterAudioPreview(CVNTSrcModule* source) {
  return OpenTargetAudioPreview(source, nullptr);
}
// A null target is allowed and previews the source without one, but a pointer that is not in the
// job is an error. A source without video gives null and records no error.
CVNTPreview* JobManagerImpl::OpenTargetVideoPreview(CVNTSrcModule* source, CVNTDstModule* target) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  SourceModule* s = FindSource(source);
  TargetModule* t = target ? FindTarget(target) : nullptr;
  if (!s || (target && !t)) {
    SetError(VNT_E_BAD_ARGUMENT, "The source or target of the preview is not in the job.");
    return nullptr;
  }
  if (!s->HasStream(0)) return nullptr;
  return new Preview(this, s, t, 0, nullptr);
}
CVNTPreview* JobManagerImpl::OpenTargetAudioPreview(CVNTSrcModule* source, CVNTDstModule* target) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  SourceModule* s = FindSource(source);
  TargetModule* t = target ? FindTarget(target) : nullptr;
  if (!s || (target && !t)) {
    SetError(VNT_E_BAD_ARGUMENT, "The source or target of the preview is not in the job.");
    return nullptr;
  }
  if (!s->HasStream(1)) return nullptr;
  return new Preview(this, s, t, 1, nullptr);
}
// Previews a target without a source of the job: the caller's bitmap, or colour bars if there is
// none or it is under 2 x 2, becomes a temporary source that is also handed back.
CVNTPreview* JobManagerImpl::OpenTargetVideoPreviewNew(CVNTSrcModule** out, CVNTDstModule* target,
                                                       win::HBITMAP picture) {
  if (out) *out = nullptr;
  TargetModule* t = FindTarget(target);
  if (!out || !t) {
    SetError(VNT_E_BAD_ARGUMENT, "The target of the preview is not in the job.");
    return nullptr;
  }
  int w = 0, h = 0;
  std::basic_string<uint32_t> pixels;
  if (!picture || !win::GetBitmapPixels(picture, &w, &h, &pixels) || w < 2 || h < 2) {
    // Without a picture of the caller's: colour bars.
    static constexpr uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                          0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    // With 720 pixels each of the eight bars is 90 wide: x 89 still falls into bar 0, x 90 into
    // bar 1 and x 719 into bar 7.
    w = 720, h = 480;
    pixels.assign(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels[size_t(y) * w + x] = kBars[x * 8 / w];
  }
  std::shared_ptr<SourceModule> still = SourceModule::Still(w, h, pixels.data());
  if (!still) {
    SetError(VNT_FAILED, "No sample picture could be made.");
    return nullptr;
  }
  *out = still.get();
  // The preview receives a shared reference besides the one the source holds to itself. The caller
  // may therefore release the source and close the preview in either order.
  return new Preview(this, still.get(), t, 0, still);
}
CVNTPreview* JobManagerImpl::OpenTargetAudioPreviewNew(CVNTSrcModule** out, CVNTDstModule* target) {
  if (out) *out = nullptr;
  TargetModule* t = FindTarget(target);
  if (!out || !t) {
    SetError(VNT_E_BAD_ARGUMENT, "The target of the preview is not in the job.");
    return nullptr;
  }
  std::shared_ptr<SourceModule> tone = SourceModule::Tone();
  *out = tone.get();
  // As with the sample picture, the shared reference lets the preview and the caller finish with
  // the source in either order.
  return new Preview(this, tone.get(), t, 1, tone);
}
int JobManagerImpl::SetTargetPreviewWindow(CVNTDstModule* target, win::HWND window, win::BOOL) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  TargetModule* t = FindTarget(target);
  if (!t) return SetError(VNT_E_BAD_ARGUMENT, "The target is not in the job.");
  if (window && !win::IsWindow(window))
    return SetError(VNT_E_BAD_ARGUMENT, "The preview window does not exist.");
  // Called on the window's thread, which alone draws into it.
  t->PicturePreview().SetWindow(window);
  return 0;
}
int JobManagerImpl::MatchTargetToSource(CVNTDstModule* target, CVNTSrcModule* source) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  TargetModule* t = FindTarget(target);
  SourceModule* s = FindSource(source);
  if (!t || !s) return SetError(VNT_E_BAD_ARGUMENT, "The target or source is not in the job.");
  if (Busy()) return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  // The shared settings keys of picture size and sound take the source's values.
  Settings wanted;
  if (s->HasStream(0)) {
    wanted.emplace_back("VNT_V_SizeX", std::to_string(s->Format(0).video.width));
    wanted.emplace_back("VNT_V_SizeY", std::to_string(s->Format(0).video.height));
  }
  if (s->HasStream(1)) {
    wanted.emplace_back("VNT_A_Channels", std::to_string(s->Format(1).audio.channels));
    wanted.emplace_back("VNT_A_SampleRate", std::to_string(s->Format(1).audio.sample_rate));
  }
  return ApplySettings([t] { return t->Settings(); }, wanted, "The source");
}
// Checks the job, drops the finished conversion and starts a new one over all pairs of source and
// target. The lock is held throughout, so the lists cannot change between the checks and the
// start.
int JobManagerImpl::StartConversion(win::BOOL) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "A conversion is already running.");
  if (sources_.empty()) return SetError(VNT_FAILED, "The job has no source to convert.");
  if (targets_.empty()) return SetError(VNT_FAILED, "The job has no target to convert to.");
  // A plug-in that turned its applied settings down (a stored codec that is gone) is not run.
  for (const auto& s : sources_)
    if (s->Refusal().status != 0)
      return SetError(s->Refusal().status, s->Refusal().text, s->GetPlugin()->name);
  for (const auto& t : targets_)
    if (t->Refusal().status != 0)
      return SetError(t->Refusal().status, t->Refusal().text, t->GetPlugin()->name);
  // The last conversion is destroyed before the new one is built, so the two never exist together.
  conversion_.reset();
  std::vector<Conversion::Pair> work;
  for (const auto& s : sources_)
    for (const auto& t : targets_) work.emplace_back(s.get(), t.get());
  // Kept so that GetPassCount gives the same number for as long as this conversion runs.
  passes_ = Conversion::PassCount(work, GetJobLength());
  conversion_ = std::make_unique<Conversion>(&notifier_, std::move(work), GetJobLength(), stitch_,
                                             stitched_name_);
  conversion_->Start();
  return 0;
}
// Mode 1 returns at once and lets the present output finish; other modes stop now and wait for the
// thread to end. With no conversion there is nothing to stop, and that counts as success.
int JobManagerImpl::StopConversion(int mode) {
  Conversion* c;
  {
    std::lock_guard<std::recursive_mutex> lock(job_mutex_);
    c = conversion_.get();
  }
  if (!c) return 0;
  if (mode == 1) {
    // After the output under way: the job ends as stopped when that output is written.
    c->RequestStopAfterItem();
    return 0;
  }
  // Joined without the job's lock: a handler may be stopping it from the conversion's thread.
  c->RequestUserStop();
  c->Join();  // ends promptly: every pull and push answers at once
  return 0;
}
int JobManagerImpl::PauseConversion() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!conversion_ || !conversion_->Running())
    return SetError(VNT_FAILED, "No conversion is running.");
  conversion_->SetPaused(true);
  return 0;
}
int JobManagerImpl::ResumeConversion() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!conversion_) return SetError(VNT_FAILED, "No conversion is running.");
  conversion_->SetPaused(false);
  return 0;
}
int JobManagerImpl::GetPassCount() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running()) return passes_;
  std::vector<Conversion::Pair> work;
  // Before a start the count is asked for the targets alone, one pair each with no source. While a
  // job runs, the stored number is used instead.
  for (const auto& t : targets_) work.emplace_back(nullptr, t.get());
  return Conversion::PassCount(work, GetJobLength());
}
// StartConversion passes this and the stitched name on when it builds the conversion, so both are
// to be set before the start.
int JobManagerImpl::SetStitchSources(win::BOOL stitch) {
  stitch_ = stitch != FALSE;
  return 0;
}
win::BOOL JobManagerImpl::GetStitchSources() {
  return stitch_ ? TRUE : FALSE;
}
int JobManagerImpl::SetStitchedName(const char* name) {
  stitched_name_ = name ? name : "";
  return 0;
}
int JobManagerImpl::GetStitchedName(char* out, int size) {
  if (!out || size <= 0) return VNT_FAILED;
  CopyText(out, static_cast<size_t>(size), stitched_name_);
  return 0;
}
// An id that the engine does not know gives 0, which cannot be told from a setting whose value is
// 0.
int JobManagerImpl::GetOption(int id) {
  // The engine's settings, as the plug-ins are told them.
  int32_t value = 0;
  return HostConfigValue(id, &value) ? value : 0;
}

}  // namespace vntkrnl::detail
