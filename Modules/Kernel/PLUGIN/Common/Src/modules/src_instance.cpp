// The source base: open file, in and out points, per-stream pending samples, clipping and
// the delivery thread that pulls frames and PCM through FillSample in time order.
#include "tpi/src_instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qverror/exceptions.h"
#include "tpi/plugin.h"
#include "tpi/text.h"

namespace {

// Two seconds of stream time, which makes one second 27,000,000 ticks.
constexpr int64_t kTwoSeconds = 54000000;

// Drops one reference. The pointer comes by value, so the caller's variable keeps its old value
// and must be cleared or left unused afterwards.
void Release(TPISample* s) {
  if (!s) return;
  if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(&s);
}

// Copies at most max - 1 characters into malloc memory that the caller frees with free. Null is
// returned both for a null name and when memory runs out.
char* CopyName(const char* name, size_t max) {
  if (!name) return nullptr;
  size_t n = strnlen(name, max - 1);
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (!c) return nullptr;
  std::memcpy(c, name, n);
  c[n] = 0;
  return c;
}

}  // namespace

CTPIBaseSrcInstance::CTPIBaseSrcInstance(bool threaded_delivery) : threaded_(threaded_delivery) {
  video_duration_.Clear();
}

CTPIBaseSrcInstance::~CTPIBaseSrcInstance() {
  // The thread is joined first, because it still feeds pending_ and reads the members released
  // below.
  JoinDelivery();
  for (TPISample*& p : pending_) {
    // A pending sample holds two references: the one to deliver and its own.
    Release(p);
    Release(p);
    p = nullptr;
  }
  CloseFile();
  std::lock_guard<std::mutex> lock(marker_mutex_);
  markers_.RemoveAll();
}

void CTPIBaseSrcInstance::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 marks the descriptor as closed, so a second call does nothing.
  fd_ = -1;
}

// Closes the previous file, copies the path, lets the derived hook open the source and then opens
// a read-only descriptor of its own. When the hook fails, the path is emptied and the hook's code
// is returned. Only the hook decides success: if the final ::open fails, fd_ is -1 and the call
// still returns 0.
int CTPIBaseSrcInstance::OpenSource(const char* path, const int64_t* value) {
  CloseFile();
  base_error_code_ = 0;
  if (!path) {
    path_[0] = 0;
    return 2;
  }
  // A path longer than the field is refused: a cut path would name another file.
  if (!StrCopyExact(path_, path, sizeof path_)) {
    path_[0] = 0;
    std::string shown(path, strnlen(path, 4096));
    // The exception is converted into a code and kept in base_error_, so GetErrorInfo can answer
    // for this code without asking the hook.
    base_error_code_ = base_error_.SetFromException(qverror::FileIOException(
        shown, "The path is too long.", "Modules\\Kernel\\PLUGIN\\Common\\Src\\src_instance.cpp",
        __LINE__));
    return base_error_code_;
  }
  open_value_ = value;
  int r = OnOpenSource(path_);
  // The pointer belongs to the caller and is available just while the hook runs; clearing it keeps
  // later code from reading it.
  open_value_ = nullptr;
  if (r != 0) {
    path_[0] = 0;
    return r;
  }
  fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);  // no handle when the open fails
  return 0;
}

int CTPIBaseSrcInstance::GetSourceInfo(TPISourceInfo* info) {
  if (!info) return 2;
  // Set before the hook, so a derived class can replace it with its own value.
  info->valid = 0xFFFF;
  int r = OnGetSourceInfo(info);
  if (r == 0 && path_[0]) {
    // The path fills in only where the hook left a name empty.
    if (!info->file_name[0]) StrCopyN(info->file_name, path_, sizeof info->file_name);
    if (!info->second_file_name[0])
      StrCopyN(info->second_file_name, path_, sizeof info->second_file_name);
  }
  if (threaded_) info->flags |= TPISourceInfo::kThreaded;
  // SetInPoint moved the effective start one frame ahead of the requested one, and that extra
  // frame is clipped off again. The reported time code is therefore moved one frame forward, to
  // match the first picture the host receives.
  if (r == 0 && preroll_ && !info->start_time_code.IsZero() && video_format_known_ &&
      !video_rate_not_set_ && video_duration_.IsSet()) {
    const TPITimeCode tc = info->start_time_code;
    // The drop-frame state is read before the conversion and written back after it, so the rebuilt
    // time code keeps the source's counting mode.
    const bool drop = tc.IsDropFrame();
    const int64_t d = video_duration_.Num() / video_duration_.Den();
    info->start_time_code.SetFromTime(tc.ToTime(video_duration_) + d, video_duration_, drop);
    if (drop)
      info->start_time_code.flags |= TPITimeCode::kDropFrame;
    else
      info->start_time_code.flags &= ~TPITimeCode::kDropFrame;
  }
  return r;
}

// Reads the duration of one picture, in ticks, from the derived class's first video output format.
// At 25 pictures a second this is 1080000/1. On false the in and out points stay as given, without
// rounding to a frame.
bool CTPIBaseSrcInstance::QueryFrameDuration(int64_t* num, int64_t* den) {
  TPIStreamFormat f;
  f.Init(0);
  if (OnGetOutputFormat(0, 0, &f) != 0) return false;
  const TPIFraction d = f.video.duration.f[0];
  if (d.num <= 0 || d.den <= 0) return false;  // 0/1 (stills) or nonsense
  *num = d.num;
  *den = d.den;
  return true;
}

// Rounds the in point to the nearest frame and starts the source one frame earlier. With 1080000
// ticks a frame, t = 3000000 gives index 3: the requested point becomes 3240000, the effective one
// 2160000, and preroll_ is set. Index 0 has no earlier frame, so both points are 0. Values of 0 or
// below are stored unchanged, and -1 means no in point.
int CTPIBaseSrcInstance::SetInPoint(int64_t t) {
  in_requested_ = in_effective_ = t;
  preroll_ = false;
  if (t <= 0) return 0;
  int64_t num, den;
  if (!QueryFrameDuration(&num, &den)) return 0;
  const int64_t index = (t * den + num / 2) / num;
  const int64_t snapped = index * num / den;
  in_requested_ = in_effective_ = snapped;
  const int64_t pre = index >= 1 ? snapped - (index - 1) * num / den : 0;
  in_effective_ = snapped - pre < 0 ? 0 : snapped - pre;
  preroll_ = pre != 0;
  return 0;
}

// Rounds to the nearest frame like SetInPoint, but lets the source run one frame further. With
// 1080000 ticks a frame, t = 5400000 stays the requested point and 6480000 becomes the effective
// one. Negative values are stored unchanged.
int CTPIBaseSrcInstance::SetOutPoint(int64_t t) {
  out_requested_ = out_effective_ = t;
  if (t < 0) return 0;
  int64_t num, den;
  if (!QueryFrameDuration(&num, &den)) return 0;
  const int64_t index = (t * den + num / 2) / num;
  out_requested_ = out_effective_ = index * num / den;
  out_effective_ = (index + 1) * num / den;
  return 0;
}

int CTPIBaseSrcInstance::SetOutputFormat(TPIStreamFormat* format) {
  if (!format) return 2;
  if (format->kind == 0) {
    // The old values are reset first, so a video format without a duration does not leave the
    // previous one in force.
    video_format_known_ = false;
    video_rate_not_set_ = false;
    if (format->video.flags & TPI_VF_FRAME_DURATION) {
      video_format_known_ = true;
      video_duration_ = format->video.duration;
      // A still format has a duration field but no steady rate; clipping, splitting and the last
      // picture's length all branch on this flag.
      video_rate_not_set_ = video_duration_.IsStill();
    }
  }
  return OnSetOutputFormat(format);
}

// Stream 0 is video and stream 1 is audio. The descriptor pointer is kept without a copy, so it
// must outlive its use here; a null descriptor turns the stream off.
int CTPIBaseSrcInstance::OnSetOutputStream(int index, void* descriptor) {
  if (index != 0 && index != 1) return 2;
  if (descriptor) {
    TPIStreamInfo record{};
    if (OnGetStreamInfo(index, &record) != 0) {
      descriptors_[index] = nullptr;
      return 2;
    }
  }
  descriptors_[index] = descriptor;
  enabled_[index] = descriptor != nullptr;
  return 0;
}

int CTPIBaseSrcInstance::OnGetOutputStream(int index, void** out) {
  if ((index != 0 && index != 1) || !out) return 2;
  *out = descriptors_[index];
  return 0;
}

// The host's function is kept aside and StatusWrapper takes its place, so pending samples can be
// sent before an end is reported. Each context is stored before its function, so a reader that
// loads the new function also finds its context. A source without the delivery thread gets the
// wrapper through its hook.
int CTPIBaseSrcInstance::SetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  host_status_ctx_.store(context);
  host_status_.store(fn);
  status_ctx_.store(reinterpret_cast<uintptr_t>(this));
  status_fn_.store(&StatusWrapper);
  if (!threaded_) return OnSetStatusCallback(&StatusWrapper, reinterpret_cast<uintptr_t>(this));
  return 0;
}

// Set up like the status callback: samples go to SampleWrapper first, which works out their end
// times before the host sees them.
int CTPIBaseSrcInstance::SetSampleCallback(TPIHostSampleFn fn, uintptr_t context) {
  host_sample_ctx_.store(context);
  host_sample_.store(fn);
  sample_ctx_.store(reinterpret_cast<uintptr_t>(this));
  sample_fn_.store(&SampleWrapper);
  if (!threaded_) return OnSetSampleCallback(&SampleWrapper, reinterpret_cast<uintptr_t>(this));
  return 0;
}

int CTPIBaseSrcInstance::GetProperty(uint32_t id, void* out) {
  // The record serves both ways: the caller supplies the time code and gets the offset back in it.
  // Other ids go to the hook.
  if (id == TPI_PROP_TIMECODE_OFFSET) {
    if (!out) return 2;
    auto* q = static_cast<TPITimeCodeOffset*>(out);
    int64_t v = 0;
    if (GetTimecodeOffset(&v, &q->time_code) != 0) return 2;
    q->offset = v;
    return 0;
  }
  return OnGetProperty(id, out);
}

// Gives the distance in ticks from the source's first time code to tc. At 25 pictures a second,
// 00:00:10:00 in a source starting at 00:00:02:00 gives 216000000, or eight seconds. The hook is
// asked directly, so the pre-roll correction of GetSourceInfo does not enter the result. If the
// hook fails, the start counts as zero.
int CTPIBaseSrcInstance::GetTimecodeOffset(int64_t* out, const TPITimeCode* tc) {
  if (!out || !tc || !video_format_known_ || !video_duration_.IsSet()) return 2;
  TPISourceInfo info{};
  TPITimeCode start{};
  if (OnGetSourceInfo(&info) == 0) start = info.start_time_code;
  *out = tc->ToTime(video_duration_) - start.ToTime(video_duration_);
  return 0;
}

int CTPIBaseSrcInstance::GetErrorInfo(int code, TPIErrorInfo* record) {
  if (!record) return 2;
  int r;
  // A code produced by OpenSource itself is explained from base_error_; all others belong to the
  // derived class.
  if (base_error_code_ != 0 && code == base_error_code_)
    r = base_error_.GetErrorInfo(code, record);
  else
    r = OnGetErrorInfo(code, record);
  // The path goes into the record's own field, never past it; a failure of the hook stays a
  // failure.
  if (path_[0]) StrCopyN(record->path, path_, sizeof record->path);
  return r;
}

// ---- markers ---------------------------------------------------------------------------

int CTPIBaseSrcInstance::AddMarker(int64_t time, const char* name) {
  auto* m = new (std::nothrow) CMarkerContainer;
  if (!m) return 2;
  m->time = time;
  // A null name, or a copy that ran out of memory, leaves a marker with a time but no name.
  m->name = CopyName(name, kMaxName);
  std::lock_guard<std::mutex> lock(marker_mutex_);
  // The list did not take the marker, so the name and the container are still owned here and must
  // be freed.
  if (!markers_.Add(m)) {
    std::free(m->name);
    delete m;
    return 2;
  }
  return 0;
}

int CTPIBaseSrcInstance::GetMarker(intptr_t index, int64_t* out) const {
  std::lock_guard<std::mutex> lock(marker_mutex_);
  if (!out || index < 0 || index >= markers_.GetCount()) return 2;
  *out = markers_.GetAt(static_cast<int>(index))->time;
  return 0;
}

// The buffer must hold kMaxName bytes, since no size is passed. A marker without a name gives an
// empty string.
int CTPIBaseSrcInstance::GetMarkerName(intptr_t index, char* buffer) const {
  std::lock_guard<std::mutex> lock(marker_mutex_);
  if (!buffer || index < 0 || index >= markers_.GetCount()) return 2;
  const CMarkerContainer* m = markers_.GetAt(static_cast<int>(index));
  const char* name = m->name ? m->name : "";
  std::memcpy(buffer, name, std::strlen(name) + 1);  // names are kept within kMaxName
  return 0;
}

// Marks a picture with the first marker in list order that falls on it; further markers on the
// same picture are not attached. It compares unclipped source times, so it has to run before
// ClipToRange shifts them.
void CTPIBaseSrcInstance::AttachMarkerName(TPISample* sample) const {
  if (!sample || sample->stream_kind != 0) return;
  std::lock_guard<std::mutex> lock(marker_mutex_);
  for (int i = 0; i < markers_.GetCount(); ++i) {
    const CMarkerContainer* m = markers_.GetAt(i);
    // Adding half a frame picks the nearest picture. With 1080000 ticks a frame, a marker at
    // 2700000 becomes 3240000 and lands on the picture that starts there.
    const int64_t t = m->time + half_frame_;
    if (t < sample->start || t >= sample->end) continue;
    sample->flags |= TPISample::kMarker;
    if (m->name) sample->annotations.SetText("vntMarkerName", m->name);
    return;
  }
}

// ---- clipping --------------------------------------------------------------------------

int CTPIBaseSrcInstance::ClipToRange(TPISample** ps) {
  TPISample* s = ps ? *ps : nullptr;
  if (!s) return kDrop;
  // The value -1 means that the point is not set; with neither point set, the sample passes
  // untouched.
  const bool in_set = in_requested_ != -1, out_set = out_requested_ != -1;
  if (!in_set && !out_set) return kPass;
  // Sample times count from the effective in point, so both limits are moved to that base. A
  // requested in point of 3240000 with an effective one of 2160000 gives in = 1080000, which
  // places the extra leading frame before the range.
  const int64_t base = in_effective_ > 0 ? in_effective_ : 0;
  const int64_t in = in_set ? in_requested_ - base : 0;
  const int64_t out = out_set ? out_requested_ - base : INT64_MAX;
  if (s->stream_kind == 0) return ClipVideoToRange(s, in, out, in_set, out_set);
  if (s->stream_kind == 1) return ClipAudioToRange(ps, in, out, in_set, out_set);
  return kDrop;
}

int CTPIBaseSrcInstance::ClipVideoToRange(TPISample* s, int64_t in, int64_t out, bool in_set,
                                          bool out_set) {
  // The midpoint is built from halves so that the sum cannot overflow, and the remainders restore
  // what the halving lost: 3 and 5 give 1 + 2 + 1 = 4.
  const int64_t m = s->start / 2 + s->end / 2 + (s->start % 2 + s->end % 2) / 2;
  // A picture belongs to the range by its midpoint, so small rounding differences at its edges do
  // not matter. With in = 1080000 the picture from 0 to 1080000 has its midpoint at 540000 and is
  // left out.
  if (in_set && m < in) return kBeforeIn;
  // A still can last far beyond the out point, so one that spans it is shortened instead of being
  // judged by its midpoint.
  if (out_set && s->start < out && s->end > out && video_rate_not_set_) {
    s->end = out;
  } else if (out_set && m > out) {
    return kPastOut;
  }
  // Times are shifted so that the in point becomes 0 for the host.
  s->start -= in;
  s->end -= in;
  return kPass;
}

int CTPIBaseSrcInstance::ClipAudioToRange(TPISample** ps, int64_t in, int64_t out, bool, bool) {
  TPISample* s = *ps;
  TPISampleBuffer* b = s->buffer;
  // A block without a rate cannot be cut by time; it is dropped, never divided by.
  if (!b || b->sample_rate == 0) return kDrop;
  const int64_t rate = b->sample_rate;
  const int64_t start = s->start, end = s->end, count = b->sample_count;
  int64_t keep = -1, first = 0, new_start = 0;
  if (start <= in && end > in) {
    // The remaining time is converted to samples, rounded to nearest: half a second, 13500000
    // ticks, at 48000 Hz keeps 24000. Rounding can exceed the block, hence the limit to count.
    keep = ((end - in) * rate + kTicksPerSecond / 2) / kTicksPerSecond;
    if (keep > count) keep = count;
    if (keep <= 0) return kBeforeIn;
    // The samples to drop are at the front here: 1000 kept out of 1024 means copying from sample
    // 24.
    first = count - keep;
    new_start = 0;
  } else if (start < out && end >= out) {
    keep = ((out - start) * rate + kTicksPerSecond / 2) / kTicksPerSecond;
    if (keep > count) keep = count;
    if (keep <= 0) return kPastOut;
    first = 0;
    new_start = start - in;
  } else if (start >= in && end <= out) {
    s->start -= in;
    s->end -= in;
    return kPass;
  } else if (end <= in) {
    return kBeforeIn;
  } else if (start >= out) {
    return kPastOut;
  } else {
    return kDrop;
  }
  // The end follows from the samples kept, not from the old end, so the length in time agrees with
  // the content.
  const int64_t new_end = new_start + keep * kTicksPerSecond / rate;
  if (keep == count) {  // nothing cut: the block itself moves
    s->start = new_start;
    s->end = new_end;
    return kPass;
  }
  CTPIPlugin* plugin = CTPIPlugin::Get();
  TPIStreamFormat f;
  f.Init(1);
  f.SetFromSample(*s);
  TPISample* n = nullptr;
  if (!plugin || !plugin->AllocateSample(&f, &n) || !n->buffer) {
    // A non-null n implies that plugin is non-null, so the call through it is valid.
    if (n) plugin->ReleaseSample(&n);
    return kDrop;
  }
  const size_t align = b->GetBlockAlign();
  const size_t bytes = static_cast<size_t>(keep) * align;
  const size_t offset = static_cast<size_t>(first) * align;
  // When a buffer gives no byte size, its capacity times the block size stands in. Both sizes are
  // checked before the copy.
  const size_t src_size = b->audio_bytes ? b->audio_bytes : size_t{b->capacity} * align;
  const size_t dst_size =
      n->buffer->audio_bytes ? n->buffer->audio_bytes : size_t{n->buffer->capacity} * align;
  if (!b->audio_data || !n->buffer->audio_data || offset + bytes > src_size || bytes > dst_size) {
    plugin->ReleaseSample(&n);
    return kDrop;
  }
  // Attributes are copied before the count and times are written, so the clipped values are the
  // ones that remain.
  n->CopyAttributes(*s);
  std::memcpy(n->buffer->audio_data, b->audio_data + offset, bytes);
  n->buffer->sample_count = static_cast<uint32_t>(keep);
  n->start = new_start;
  n->end = new_end;
  // The caller's reference to the old block is released and its pointer now names the new one, so
  // the caller goes on with a single reference as before.
  plugin->ReleaseSample(ps);
  *ps = n;
  return kPass;
}

// ---- delivery --------------------------------------------------------------------------

int CTPIBaseSrcInstance::SendSample(TPISample* sample, bool* past_out) {
  // One reference to the sample is used up on each path: it goes to the host function or is
  // released here. A clipped sample returns 0, so that leaving the range does not look like a
  // delivery failure.
  AttachMarkerName(sample);
  if (sample->stream_kind == 0) tc_counter_.Stamp(sample->buffer);
  // Clipping may replace the sample by a shorter copy, so its address is passed and the old
  // pointer must not be used after this.
  int r = ClipToRange(&sample);
  if (r == kPass) {
    TPIHostSampleFn fn = host_sample_.load();
    if (fn) return fn(sample, host_sample_ctx_.load());
    Release(sample);
    return 2;
  }
  if (r == kPastOut && past_out) *past_out = true;
  Release(sample);
  return 0;
}

// Sends the reference of a pending sample that is meant for the engine.
int CTPIBaseSrcInstance::DeliverPending(TPISample* p) {
  const int k = p->stream_kind;
  // A disabled stream has its reference dropped and reports success, so the source can keep
  // running.
  if (!enabled_[k]) {
    Release(p);
    return 0;
  }
  bool past = false;
  if (k == 1 || !(video_rate_not_set_ && p->end - p->start > kTwoSeconds))
    return SendSample(p, &past) != 0 ? 2 : 0;
  // A still picture lasting more than two seconds goes as two-second pieces.
  int result = 0;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  int64_t t = p->start;
  const int64_t end = p->end;
  // A still from 0 to 135000000 is sent as clones for 0 to 54000000 and 54000000 to 108000000, and
  // the original carries the rest. If a clone fails, the original takes all the remaining time.
  while (end - t > kTwoSeconds) {
    TPISample* c = nullptr;
    if (!plugin || !plugin->CloneSample(p, &c)) break;
    c->start = t;
    c->end = t + kTwoSeconds;
    if (SendSample(c, &past) != 0) result = 2;
    t += kTwoSeconds;
  }
  p->start = t;
  p->end = end;
  if (SendSample(p, &past) != 0) result = 2;
  return result;
}

// Holds each sample back until the next one of its stream arrives, because the next start supplies
// the held sample's end. The first call therefore delivers nothing, and SendPending sends the last
// sample. A valid sample's reference is taken over here, whether it is kept, delivered or dropped.
int CTPIBaseSrcInstance::SampleWrapper(TPISample* sample, uintptr_t instance) {
  auto* self = reinterpret_cast<CTPIBaseSrcInstance*>(instance);
  if (!self || !sample) return 2;
  const int k = sample->stream_kind;
  if (k != 0 && k != 1) {
    Release(sample);
    return 0;
  }
  // The lock stays held while the host's sample function runs, so that function must not call back
  // into the wrappers or Start on the same thread.
  std::lock_guard<std::mutex> lock(self->send_mutex_);
  self->counters_[k]++;
  TPISample* pending = self->pending_[k];
  if (!pending) {
    // Delivery uses up one reference; the second keeps the object valid until the wrapper has
    // finished with it.
    sample->AddRef();
    self->pending_[k] = sample;
    return 0;
  }
  // A picture with the same start as the held one would give that one a length of zero, so the
  // newcomer is dropped.
  if (k == 0 && sample->start == pending->start) {
    Release(sample);
    return 0;
  }
  pending->end = sample->start;
  if (k == 0) self->last_video_end_ = pending->end;
  int r = self->DeliverPending(pending);
  Release(pending);  // its own reference
  sample->AddRef();
  self->pending_[k] = sample;
  // The result concerns the sample delivered just now, which is the previous one, not the one
  // passed in.
  return r;
}

// Sends the last sample of a stream, whose end no successor can supply. The caller must hold
// send_mutex_. The slot is emptied first, so a stream end followed by the finished status sends it
// once.
int CTPIBaseSrcInstance::SendPending(int stream, bool) {
  TPISample* p = pending_[stream];
  if (!p) return 0;
  pending_[stream] = nullptr;
  const int64_t n = counters_[stream];
  // With a single sample there is no spacing to go by, so its own end is kept unless the length
  // would be zero or negative.
  if (n < 2) {
    if (p->end <= p->start) p->end = p->start + 1;
  } else if (stream == 1) {
    // The sample count gives the exact length: 1024 samples at 48000 Hz last 576000 ticks.
    if (p->buffer && p->buffer->sample_rate)
      p->end =
          p->start + int64_t{p->buffer->sample_count} * kTicksPerSecond / p->buffer->sample_rate;
  } else if (video_rate_not_set_) {
    // A last still without a length gets the average spacing so far. Four pictures with the last
    // one at 81000000 give 81000000 / 3, which is 27000000 ticks.
    if (p->end <= p->start) p->end = p->start + p->start / (n - 1);
  } else if (video_format_known_ && video_duration_.IsSet()) {
    p->end = p->start + video_duration_.Num() / video_duration_.Den();
  } else if (p->end <= p->start) {
    p->end = p->start + 1;
  }
  int r = DeliverPending(p);
  Release(p);
  return r;
}

int CTPIBaseSrcInstance::StatusWrapper(int type, int index, uintptr_t instance) {
  auto* self = reinterpret_cast<CTPIBaseSrcInstance*>(instance);
  if (!self) return 2;
  TPIHostStatusFn fn = self->host_status_.load();
  if (!fn) return 2;
  {
    // Held samples go out before the status is passed on, so the host has received them when it
    // learns of the end. The block ends the lock before fn is called, which lets the host call
    // back.
    std::lock_guard<std::mutex> lock(self->send_mutex_);
    if (type == TPI_STATUS_STREAM_END && (index == 0 || index == 1)) {
      self->SendPending(index, true);
    } else if (type == TPI_STATUS_FINISHED) {
      self->SendPending(0, true);
      self->SendPending(1, true);
    }
  }
  // The end of a stream the host did not enable is not reported to it.
  if (type == TPI_STATUS_STREAM_END && (index == 0 || index == 1) && !self->enabled_[index])
    return 0;
  return fn(type, index, self->host_status_ctx_.load());
}

int CTPIBaseSrcInstance::Start(uint32_t* start_record) {
  JoinDelivery();  // a thread that outlived the last Stop's wait ends here
  {
    // Samples held over from an earlier run are dropped with both references, and the counters
    // restart because SendPending relies on them.
    std::lock_guard<std::mutex> lock(send_mutex_);
    for (int k = 0; k < 2; ++k) {
      if (pending_[k]) {
        Release(pending_[k]);
        Release(pending_[k]);
        pending_[k] = nullptr;
      }
      counters_[k] = 0;
    }
  }
  // This value stays in use when the frame duration is unknown or the stream information cannot be
  // read.
  half_frame_ = 225225;
  if (video_format_known_ && !video_rate_not_set_ && video_duration_.IsSet()) {
    TPISourceInfo info{};
    TPITimeCode start{};
    if (OnGetSourceInfo(&info) == 0) start = info.start_time_code;
    tc_counter_.Reset(video_duration_, start);
    TPIStreamInfo record{};
    if (OnGetStreamInfo(0, &record) == 0)
      half_frame_ = video_duration_.Num() / video_duration_.Den() / 2;
  } else {
    FrameDuration none;
    none.Clear();
    tc_counter_.Reset(none, TPITimeCode{});
  }
  if (start_record) start_record[1] = 1;
  // The hook runs before the thread exists, so the derived class is prepared when the first fill
  // call arrives; a failure here starts no thread.
  int r = OnStart(start_record);
  if (r != 0) return r;
  if (threaded_) {
    // A stop request left from the previous run would end the new loop at once.
    stop_ = false;
    // The lock is held while thread_ is assigned. Even a thread that ends immediately cannot
    // report its end until the assignment is complete.
    std::lock_guard<std::mutex> lock(thread_mutex_);
    thread_done_ = false;
    try {
      thread_ = std::thread([this] { DeliveryThread(); });
    } catch (...) {
      thread_done_ = true;
      return 2;
    }
  }
  return 0;
}

// Asks the delivery thread to end and waits at most one second for it, so a slow fill call cannot
// block the host for longer in this wait. OnStop runs whether or not the thread ended in time.
int CTPIBaseSrcInstance::Stop(int mode) {
  bool joinable;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    joinable = thread_.joinable();
  }
  if (joinable) {
    stop_ = true;
    std::unique_lock<std::mutex> lock(thread_mutex_);
    // The predicate covers a thread that ended before the wait began, whose notification would
    // otherwise be missed.
    bool done = thread_done_cv_.wait_for(lock, std::chrono::milliseconds(1000),
                                         [this] { return thread_done_; });
    // A thread that ended is joined now; one that did not keeps its stop request and is
    // joined by the next Start or by the instance's end, never left running past it.
    if (done && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      // The handle is moved out under the lock, so no other caller can join the same thread a
      // second time.
      std::thread t = std::move(thread_);
      lock.unlock();
      t.join();
    }
  }
  return OnStop(mode);
}

bool CTPIBaseSrcInstance::DeliveryRunning() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // A finished thread stays joinable until it is joined, so the done flag has to be checked as
  // well.
  return thread_.joinable() && !thread_done_;
}

// Waits without a time limit. A call from the delivery thread itself returns at once, since a
// thread cannot join itself.
void CTPIBaseSrcInstance::JoinDelivery() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) return;
    stop_ = true;
    t = std::move(thread_);
  }
  // The join happens outside the lock, because the ending thread needs thread_mutex_ to set its
  // done flag and would otherwise wait for this caller forever.
  t.join();
}

void CTPIBaseSrcInstance::DeliveryThread() {
  // The destructor reports the end on every way out of the function, early returns included, so
  // Stop does not wait its full second for a thread that has already left.
  struct Done {
    CTPIBaseSrcInstance* self;
    ~Done() {
      std::lock_guard<std::mutex> lock(self->thread_mutex_);
      self->thread_done_ = true;
      self->thread_done_cv_.notify_all();
    }
  } done{this};

  auto status = [this](int type, int index) {
    if (TPIHostStatusFn fn = status_fn_.load()) fn(type, index, status_ctx_.load());
  };

  TPISourceInfo info{};
  if (GetSourceInfo(&info) != 0) return;
  const bool want_audio = (info.flags & TPISourceInfo::kHasAudio) && enabled_[1];
  const bool want_video = (info.flags & TPISourceInfo::kHasVideo) && enabled_[0];
  TPIStreamFormat af, vf;
  af.Init(1);
  vf.Init(0);
  if (want_audio && GetCurrentOutputFormat(1, &af) != 0) return;
  if (want_video && GetCurrentOutputFormat(0, &vf) != 0) return;
  af.audio.flags |= TPI_AF_SAMPLE_COUNT;
  // Audio is requested in blocks of one second: 48000 samples at 48000 Hz.
  af.audio.sample_count = af.audio.sample_rate;

  const TPIFraction vd = vf.video.duration.f[0];
  // The step is how far the streams may run apart. A duration of 0/1 marks stills, which use half
  // a second; otherwise it is one frame, and 0 if there is no valid duration.
  const int64_t step = (vd.num == 0 && vd.den == 1) ? 13500000 : (vd.den ? vd.num / vd.den : 0);
  const int64_t rate = af.audio.sample_rate;

  // A stream that is not wanted counts as finished from the start, so the loop depends on the
  // other one alone.
  bool audio_done = !want_audio, video_done = !want_video;
  bool audio_end_sent = false, video_end_sent = false;
  int64_t audio_time = 0, video_time = 0, audio_count = 0, video_frames = 0;
  bool ten_rule = false;
  int result = 0;
  CTPIPlugin* plugin = CTPIPlugin::Get();

  auto end_stream = [&](int stream) {
    bool& sent = stream == 0 ? video_end_sent : audio_end_sent;
    // A stream can end through both its fill result and a refusal by the receiver; the flag keeps
    // the status to one report.
    if (!sent) status(TPI_STATUS_STREAM_END, stream);
    sent = true;
  };

  // PCM without a rate has no times; the stream is refused rather than divided by zero.
  if (want_audio && rate <= 0) {
    result = 2;
    audio_done = video_done = true;
  }

  while (!(audio_done && video_done) && status_fn_.load() && sample_fn_.load() && threaded_ &&
         !stop_.load()) {
    // Audio has its turn while it is less than one step ahead of video. At 25 pictures a second,
    // the first one-second block moves audio to 27000000, and 25 pictures follow before the next
    // block.
    if (!audio_done && (audio_time < video_time + step || video_done)) {
      TPISample* s = nullptr;
      if (!plugin || !plugin->AllocateSample(&af, &s)) {
        result = 2;
        break;
      }
      s->start = audio_time;
      int r = FillSample(s, audio_time);
      const int64_t n = s->buffer ? s->buffer->sample_count : 0;
      bool passed = false;
      // The last block may arrive together with the end code, so its samples are still passed on
      // before the stream is closed.
      if (n > 0 && (r == 0 || r == TPI_STREAM_END)) {
        passed = true;
        TPIHostSampleFn fn = sample_fn_.load();
        // The receiver can disappear after the loop test, and then the sample is still owned here.
        // Once fn is called, the reference belongs to it.
        if (!fn) Release(s);
        if (!fn || fn(s, sample_ctx_.load()) != 0) {
          audio_done = true;
          end_stream(1);
        }
      }
      if (!passed) Release(s);
      if (r != 0) {
        audio_done = true;
        if (r != TPI_STREAM_END) {
          // Any code other than the stream end is an error and stops both streams, not just audio.
          result = r;
          break;
        }
        end_stream(1);
      }
      if (passed) {
        audio_count += n;
        // The time comes from the total count, so rounding does not add up. At 44100 Hz, three
        // blocks of 1000 samples reach 1836734 ticks, while adding 612244 three times would give
        // 1836732.
        audio_time = audio_count * kTicksPerSecond / rate;
      }
      if (video_done) continue;
    }
    const bool video_turn = !video_done && (video_time + step <= audio_time || audio_done ||
                                            (ten_rule && video_frames < 10));
    if (!video_turn) continue;
    TPISample* s = nullptr;
    if (!plugin || !plugin->AllocateSample(&vf, &s)) {
      result = 2;
      break;
    }
    s->start = video_time;
    // The address is passed because the call may put another sample in place of the allocated one;
    // s is used from here on whichever it is.
    int r = FillOrReplacePicture(&s, video_time);
    if (r != 0) {
      Release(s);
      video_done = true;
      if (r == TPI_STREAM_END) {
        end_stream(0);
        // Only video is finished here; remaining audio is still delivered.
        continue;
      }
      result = r;
      break;
    }
    ++video_frames;
    // When the first picture does not start at 0, pictures up to the tenth get their turn without
    // waiting for audio to move ahead.
    if (video_frames == 1 && s->start != 0) ten_rule = true;
    if (vd.num == 0 && vd.den == 1)
      video_time = s->end;
    else
      video_time = vd.den ? video_frames * vd.num / vd.den : 0;
    AttachMarkerName(s);
    TPIHostSampleFn fn = sample_fn_.load();
    if (!fn) Release(s);
    if (!fn || fn(s, sample_ctx_.load()) != 0) {
      video_done = true;
      end_stream(0);
    }
  }
  // An error is reported before the finished status, which goes out on each exit from the loop, a
  // stop included. Through StatusWrapper it also sends the samples still held for both streams.
  if (result != 0 && result != TPI_STREAM_END) status(TPI_STATUS_ERROR, result);
  status(TPI_STATUS_FINISHED, 0);
}
