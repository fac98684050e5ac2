// Stand-ins for the engine's source, preview, filter and job manager that record what the
// pages ask of them.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "stub_job_manager.h"
#include "vntkrnl/objects.h"

namespace tv3pages::testing {

using namespace win;

// Records what is asked of it, in order.
struct Log {
  std::vector<std::string> calls;
  // Puts single spaces between the calls, so a test can compare the whole order with one string
  // such as "a.play a.close".
  std::string Joined() const {
    std::string s;
    for (const auto& c : calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }
};

// A source whose answers are plain public fields: a test sets them before the call and reads the
// recorded arguments after it. Only the audio calls and Release go to the shared log, each
// prefixed with the source's name, so the order across several objects can be checked. The log is
// borrowed and must outlive the source.
class FakeSource : public CVNTSrcModule {
 public:
  FakeSource(Log* log, std::string name) : log_(log), name_(std::move(name)) {}
  bool has_duration = true, has_video = true, has_audio = true, can_play = true;
  // Four seconds at 27000000 ticks a second; an in or out point of -1 means none is set.
  int64_t duration = 27000000 * int64_t{4}, in = -1, out = -1;
  int64_t num = 900900, den = 1;  // 29.97 frames a second
  int play_status = 0, open_status = 0;
  int64_t played_start = -1, played_length = -1;
  std::vector<int64_t> seeks;
  int frames = -1;  // the frame count when set, else from the duration

  uint32_t info_flags = 0, info_controls = 0;
  int thumbnail_status = 0;
  // The player: its position, whether it plays, the speeds and in and out points it was given.
  int64_t position = 0, set_in = -2, set_out = -2;
  bool playing = false;
  int plays = 0, speed = 1;
  std::vector<int> speeds;
  int GetInfo(VNTModuleInfo* o, int) override {
    *o = VNTModuleInfo{};
    o->flags = info_flags;
    o->controls = info_controls;
    return 0;
  }
  int ValidateSettings(int*) override { return 0; }
  int GetName(char* b, int size) override {
    // The engine-style name has a folder in front, while log entries use the bare name.
    std::snprintf(b, size_t(size), "/media/%s", name_.c_str());
    return 0;
  }
  BOOL HasStream(int kind) override { return kind == 0 ? has_video : has_audio; }
  BOOL HasDuration() override { return has_duration; }
  int64_t GetDuration() override { return duration; }
  // The division truncates: the default 108000000 / 900900 is 119.88 and gives 119. It uses a
  // fixed frame length and not num and den, so a test that changes those sets frames itself.
  int GetFrameCount() override { return frames >= 0 ? frames : int(duration / 900900); }
  VNTTimeBase* GetTimeBase(VNTTimeBase* o) override {
    o->duration.f[0].num = num;
    o->duration.f[0].den = den;
    return o;
  }
  int GetVideoFormat(int, VNTVideoFormat* f) override {
    f->width = 720;
    f->height = 480;
    return 0;
  }
  // The times of the thumbnails asked for.
  std::vector<int64_t> thumbnails;
  // Hands out no bitmap even when the status is 0; a null time is recorded as -1.
  int GetThumbnail(int, int, HBITMAP* out, const int64_t* at) override {
    *out = nullptr;
    thumbnails.push_back(at ? *at : -1);
    return thumbnail_status;
  }
  BOOL CanPlay() override { return can_play; }
  int OpenPlayer(HWND, VNTPlayerHook*, void**) override { return 0; }
  int SetPlayerWindow(HWND) override { return 0; }
  int ClosePlayer() override { return 0; }
  // The start time is ignored and position does not advance, so a test moves it by hand or through
  // Seek.
  int Play(int64_t*) override {
    playing = true;
    ++plays;
    return 0;
  }
  int Stop(int64_t* t) override {
    playing = false;
    if (t) *t = position;
    return 0;
  }
  int Seek(const int64_t* t) override {
    seeks.push_back(*t);
    position = *t;
    return 0;
  }
  int GetPosition(int64_t* t) override {
    *t = position;
    return 0;
  }
  int GetPlaySpeed(int* mode) override {
    *mode = speed;
    return 0;
  }
  // Records the request but leaves speed alone, so GetPlaySpeed keeps answering what the test put
  // there.
  int SetPlaySpeed(int mode) override {
    speeds.push_back(mode);
    return 0;
  }
  int StepForward() override { return 0; }
  int StepBackward() override { return 0; }
  // The working pair is in and out; the segments are the engine's list.
  std::vector<std::pair<int64_t, int64_t>> segments;
  int selected = -1;
  // Returns a reference so that getters and setters share one rule: with a segment selected they
  // work on that segment, otherwise on the working pair.
  int64_t& In() { return selected >= 0 ? segments[size_t(selected)].first : in; }
  int64_t& Out() { return selected >= 0 ? segments[size_t(selected)].second : out; }
  int64_t GetInPoint() override { return In(); }
  int64_t GetOutPoint() override { return Out(); }
  int SetInPoint(int64_t t) override {
    // Kept apart from the stored point, so the last value asked for can be read whichever segment
    // was selected.
    set_in = t;
    In() = t;
    return 0;
  }
  int SetOutPoint(int64_t t) override {
    set_out = t;
    Out() = t;
    return 0;
  }
  // Zero is a real point, the very start; only negative values count as unset.
  BOOL HasInPoint() override { return In() >= 0; }
  BOOL HasOutPoint() override { return Out() >= 0; }
  int GetSegmentCount() override { return int(segments.size()); }
  int SelectSegment(int index) override {
    // Selecting the index just past the end appends an empty segment first. With two segments, 2
    // creates and selects the third, 3 is refused with status 2, and -1 goes back to the working
    // pair.
    if (index == int(segments.size())) segments.push_back({-1, -1});
    if (index < -1 || index >= int(segments.size())) return 2;
    selected = index;
    return 0;
  }
  int GetSelectedSegment() override { return selected; }
  int DeleteSegment(int index) override {
    if (index < 0 || index >= int(segments.size())) return 2;
    segments.erase(segments.begin() + index);
    // Later segments have moved down by one, so the old index could name another segment or none;
    // selection returns to the working pair.
    selected = -1;
    return 0;
  }
  int MoveSegment(int from, int to) override {
    if (from < 0 || to < 0 || from >= int(segments.size()) || to >= int(segments.size())) return 2;
    // Exchanges the two and does not shift those between: A B C moved from 0 to 2 becomes C B A.
    // The selected index stays as it was.
    std::swap(segments[size_t(from)], segments[size_t(to)]);
    return 0;
  }
  int GetPropertyList(CVNTPropertyList**) override { return 2; }
  int ReleasePropertyList(CVNTPropertyList*) override { return 0; }
  int GetErrorInfo(int, VNTErrorInfo*) override { return 2; }
  int OpenAudio() override {
    // Logged before the status is returned, so a failed open still shows in the call order.
    log_->calls.push_back(name_ + ".open");
    return open_status;
  }
  int CloseAudio() override {
    log_->calls.push_back(name_ + ".close");
    return 0;
  }
  int PlayAudio(const int64_t* start, const int64_t* length) override {
    log_->calls.push_back(name_ + ".play");
    // Both times are read through their pointers, so callers may not pass null here.
    played_start = *start;
    played_length = *length;
    return play_status;
  }
  int GetSample(int64_t, TPISample** o) override {
    *o = nullptr;
    return 2;
  }
  int Release() override {
    // Only logs: the test owns the object, which can still be inspected after its release.
    log_->calls.push_back(name_ + ".release");
    return 0;
  }
  int SetParam(int, void*) override { return 0; }

 private:
  Log* log_;
  std::string name_;
};

// Logs under the fixed name "preview" and always succeeds, so the failures in a test come from the
// source or the job manager. Like the source, it is not freed by Release.
class FakePreview : public CVNTPreview {
 public:
  explicit FakePreview(Log* log) : log_(log) {}
  VNTTimeBase* GetTimeBase(VNTTimeBase* o) override { return o; }
  int OpenAudio() override {
    log_->calls.push_back("preview.open");
    return 0;
  }
  int CloseAudio() override {
    log_->calls.push_back("preview.close");
    return 0;
  }
  int PlayAudio(const int64_t* start, const int64_t* length) override {
    log_->calls.push_back("preview.play");
    played_start = *start;
    played_length = *length;
    return 0;
  }
  int GetSample(int64_t, TPISample**) override { return 2; }
  int Release() override {
    log_->calls.push_back("preview.release");
    return 0;
  }
  int64_t played_start = -1, played_length = -1;

 private:
  Log* log_;
};

class FakeFilter : public CVNTFltModule {
 public:
  CVNTPropertyList none;
  int GetPropertyList(CVNTPropertyList** out) override {
    *out = &none;
    return 0;
  }
  int ReleasePropertyList(CVNTPropertyList*) override { return 0; }
  int GetDescription(VNTPresetInfo* o) override {
    std::snprintf(o->name, sizeof o->name, "Gain");
    return 0;
  }
};

class FakeJobs : public tv3farm::testing::StubJobManager {
 public:
  explicit FakeJobs(Log* log) : preview(log) {}
  CVNTPreview* OpenFilterAudioPreview(CVNTSrcModule*) override {
    ++audio_previews;
    // Every open returns the same preview, owned by this manager; audio_previews tells how often a
    // page asked for one.
    return &preview;
  }
  int RemoveSourceFilter(CVNTSrcModule*, CVNTFltModule*) override { return remove_status; }
  int GetProgressStepCount() override { return steps; }
  int StartConversion(win::BOOL) override {
    // Counted before the status is returned, so an attempt that fails through start_status is
    // counted too.
    ++starts;
    return start_status;
  }
  int StopConversion(int) override {
    ++stops;
    return 0;
  }
  int SetNotifyWindow(win::HWND window, const char*) override {
    notify_window = window;
    return 0;
  }
  FakePreview preview;
  int audio_previews = 0;
  int remove_status = 0;
  int steps = 0, start_status = 0, starts = 0, stops = 0;
  win::HWND notify_window = nullptr;
};

}  // namespace tv3pages::testing
