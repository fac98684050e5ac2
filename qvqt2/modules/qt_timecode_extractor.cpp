// Time code and chapter points of a movie, for the demuxer's one-off questions: the time code
// shown at the range start, the movie time of a given time code, and the chapter texts of the
// chapter tracks the selected video tracks refer to.
#include <algorithm>
#include <boost/format.hpp>
#include <boost/rational.hpp>
#include <cstring>
#include <new>

#include "qt_extractors.h"
#include "qvqt2/exceptions.h"

namespace qvqt2::detail {
namespace {

// Reads a movie's time-code and chapter tracks through the QuickTime media calls and turns their
// samples into plain values. Init must run before any query, since it resolves track numbers into
// the track pointers that the queries walk and keeps the movie whose time scale the time-code
// arithmetic needs. The time-code queries work on the first collected track, in one direction from
// movie time to time code and in the other from time code to movie time. The chapter query goes
// through all collected tracks and copies out one marker per non-empty sample.
constexpr const char* kTimeCodeModule = "qvqt2\\modules\\qt_timecode_extractor";
constexpr const char* kChapterModule = "qvqt2\\modules\\qt_chapterpoint_extractor";

// Appends to out without clearing it, so callers empty the list first. The result follows the
// order of info->videoTracks, not that of tracks, and a track referred to twice appears twice.
void CollectReferences(qt::Movie* movie, const QtMovieInfo* info,
                       const std::vector<int32_t>& tracks, qt::OSType type, const char* module,
                       std::vector<qt::Track*>& out) {
  for (const QtVideoTrackInfo& entry : info->videoTracks) {
    if (std::find(tracks.begin(), tracks.end(), entry.trackNumber) == tracks.end()) continue;
    int32_t count = type == qt::kTrackReferenceTimeCode ? entry.timecodeReferenceCount
                                                        : entry.chapterReferenceCount;
    if (count <= 0) continue;
    qt::Track* track = movie->GetIndTrack(entry.trackNumber);
    if (!track)
      throw QTInvalidTrackException(
          (boost::format("movie does not contain the streamIndex(%d)") % entry.trackNumber).str(),
          module, __LINE__, "{91F21C85-3895-4736-B783-E2B788C5BE53}");
    // Track references are numbered from 1; one that does not resolve is skipped.
    for (int32_t k = 1; k <= count; ++k)
      if (qt::Track* ref = track->GetReference(type, k)) out.push_back(ref);
  }
}

[[noreturn]] void NoTimeCode() {
  throw QTRunTimeException(1022, "[QtTimeCodeExtractor::GetStartTimeCode]Can not get time code",
                           "{7B2272EF-2030-441c-A67A-8CD0DC655CF1}", kTimeCodeModule, __LINE__);
}

}  // namespace

void QtTimeCodeExtractor::Init(qt::Movie* movie, const QtMovieInfo* info,
                               const std::vector<int32_t>& tracks) {
  tracks_.clear();
  movie_ = movie;
  info_ = info;
  CollectReferences(movie, info, tracks, qt::kTrackReferenceTimeCode, kTimeCodeModule, tracks_);
  // The movie's own time-code tracks come after the referenced ones. The queries read tracks_[0],
  // so these serve only when no selected video track has a usable reference.
  for (int32_t n : info->timecodeTracks)
    if (qt::Track* t = movie->GetIndTrack(n)) tracks_.push_back(t);
}

// Finds the time-code sample at or before the range start and counts frames on from it. A missing
// track or a failed call yields a default value instead of an exception, unlike GetStartTimeCode.
QtTimeCodeValue QtTimeCodeExtractor::GetTimeCodeAtStart() {
  QtTimeCodeValue result;
  if (tracks_.empty()) return result;
  qt::Track* track = tracks_[0];
  qt::Media* media = track->GetMedia();
  if (!media) return result;
  int64_t t0 = rangeStart_ != -1 ? int64_t(uint32_t(rangeStart_)) : 0;
  int64_t t = -1;
  // The rate of -1.0 searches backwards, and nextTimeEdgeOK lets a sample that starts exactly at
  // t0 count. t keeps its -1 when there is none.
  track->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, t0, -1.0, t, nullptr);
  if (t == -1) return result;
  qt::Media::TimeCodeDef def;
  qt::Media::TimeCodeRecord record;
  if (media->TCGetTimeCodeAtTime(track->TrackTimeToMediaTime(t), def, record)) return result;
  // The record belongs to time t, so the frames between t and t0 must be added. With a movie scale
  // of 600, fTimeScale 30 and frameDuration 1, a gap of 119 gives 119 * 30 / 600 = 5 whole frames;
  // the rest is dropped.
  if (t < t0) {
    int64_t frame = 0;
    if (qt::Media::TCTimeCodeToFrameNumber(def, record, frame)) return result;
    int64_t denominator = int64_t(movie_->GetTimeScale()) * def.frameDuration;
    int64_t n = denominator ? (t0 - t) * def.fTimeScale / denominator : 0;
    if (n < 0) n = 0;
    if (qt::Media::TCFrameNumberToTimeCode(def, frame + n, record)) return result;
  }
  result.hours = record.hours;
  result.minutes = record.minutes;
  result.seconds = record.seconds;
  result.frames = record.frames;
  result.dropFrame = def.flags & 1;
  result.frameRate = def.fTimeScale == 0
                         ? boost::rational<int32_t>(0, 1)
                         : boost::rational<int32_t>(def.fTimeScale, def.frameDuration);
  return result;
}

// Without a time-code track, time is left as the caller set it; later failures throw through
// NoTimeCode. The result is in the movie's time scale.
void QtTimeCodeExtractor::GetStartTimeCode(const QtTimeCodeValue& value, int64_t& time) {
  if (tracks_.empty()) return;
  qt::Track* track = tracks_[0];
  qt::Media* media = track->GetMedia();
  if (!media) NoTimeCode();
  int64_t t = -1;
  track->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, 0, -1.0, t, nullptr);
  // No time-code sample at or before 0: the first one after it.
  if (t == -1)
    track->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, 0, 1.0, t, nullptr);
  if (t == -1) NoTimeCode();
  qt::Media::TimeCodeDef def;
  qt::Media::TimeCodeRecord record;
  if (media->TCGetTimeCodeAtTime(track->TrackTimeToMediaTime(t), def, record)) NoTimeCode();
  int64_t startFrame = 0, requestedFrame = 0;
  if (qt::Media::TCTimeCodeToFrameNumber(def, record, startFrame)) NoTimeCode();
  qt::Media::TimeCodeRecord wanted;
  wanted.hours = uint8_t(value.hours);
  wanted.minutes = uint8_t(value.minutes);
  wanted.seconds = uint8_t(value.seconds);
  wanted.frames = uint8_t(value.frames);
  if (qt::Media::TCTimeCodeToFrameNumber(def, wanted, requestedFrame)) NoTimeCode();
  // A time code earlier than the first sample's is taken as that sample's, so the result never
  // lies before t.
  int64_t d = std::max<int64_t>(0, requestedFrame - startFrame);
  if (def.fTimeScale == 0) NoTimeCode();
  // Multiplying before dividing keeps the fraction until the end: scale 600, frameDuration 1,
  // fTimeScale 30 and d = 45 give t + 900.
  time = t + int64_t(movie_->GetTimeScale()) * def.frameDuration * d / def.fTimeScale;
}

// Has no movie-wide fallback as the time-code Init does: chapter tracks that no selected video
// track refers to are not collected.
void QtChapterPointExtractor::Init(qt::Movie* movie, const QtMovieInfo* info,
                                   const std::vector<int32_t>& tracks) {
  tracks_.clear();
  movie_ = movie;
  info_ = info;
  CollectReferences(movie, info, tracks, qt::kTrackReferenceChapterList, kChapterModule, tracks_);
}

void QtChapterPointExtractor::GetChapters(std::vector<QtChapterMarker>& out) {
  for (qt::Track* track : tracks_) {
    qt::Media* media = track->GetMedia();
    if (!media) continue;
    int64_t s = rangeStart_ != -1 ? rangeStart_ : 0;
    int64_t d = track->TrackTimeToMediaTime(s);
    if (d < 0) d = 0;
    int64_t t = -1;
    media->NextInterestingDecodeTime(qt::nextTimeMediaSample | qt::nextTimeEdgeOK, d, 1.0, t,
                                     nullptr);
    // Each further search leaves out nextTimeEdgeOK so that it moves past t; with the flag the
    // same sample would be found again without end.
    while (t != -1) {
      QtChapterMarker marker;
      GetChapterMarker(media, t, marker);
      if (!marker.text.empty()) out.push_back(std::move(marker));
      media->NextInterestingDecodeTime(qt::nextTimeMediaSample, t, 1.0, t, nullptr);
    }
  }
}

void QtChapterPointExtractor::GetChapterMarker(qt::Media* media, int64_t time,
                                               QtChapterMarker& marker) {
  qt::SampleInfo info;
  // This call has no buffer and serves to learn the size; the second one below fetches the bytes.
  if (media->GetSample(time, nullptr, info))
    throw QTRunTimeException(
        1021, "[QtChapterPointExtractor::GetChapterMarker]Can not get chapter content size",
        "{69051D69-B5E4-45e8-A5E7-D50FCEA3DC3F}", kChapterModule, __LINE__);
  // The marker's text stays empty, which makes GetChapters drop it.
  if (info.size == 0) return;
  std::vector<uint8_t> bytes;
  try {
    bytes.reserve(size_t(info.size) + 1);
  } catch (const std::bad_alloc&) {
    throw QTRunTimeException(1000,
                             "[QtChapterPointExtractor::GetChapterMarker]Can not allocate memory",
                             "{620F0951-144F-45f4-A16F-8A4E23C024CA}", kChapterModule, __LINE__);
  }
  if (media->GetSample(time, &bytes, info))
    throw QTRunTimeException(
        1021, "[QtChapterPointExtractor::GetChapterMarker]Can not get chapter content",
        "{393AF592-A988-477e-BCDB-6A186AD01393}", kChapterModule, __LINE__);
  // The text's own length prefix must fit the sample; a longer claim is cut to what is there.
  if (bytes.size() >= 2) {
    // The prefix is a big-endian 16-bit count. If it claims 300 in a sample of 202 bytes, it is
    // rewritten as 200, bytes 0x00 0xC8.
    size_t claimed = size_t(bytes[0]) << 8 | bytes[1];
    if (claimed > bytes.size() - 2) {
      claimed = bytes.size() - 2;
      bytes[0] = uint8_t(claimed >> 8);
      bytes[1] = uint8_t(claimed);
    }
  }
  marker.time = info.decodeTime;
  marker.timeScale = media->GetTimeScale();
  // The text keeps its two-byte length prefix, and a zero byte is added after the sample's last
  // byte.
  marker.text.assign(bytes.begin(), bytes.end());
  marker.text.push_back(0);
}

}  // namespace qvqt2::detail
