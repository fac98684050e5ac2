// Decoded frames of the movie's video: a thread of its own steps the extractor's movie
// instance frame by frame into a pixel-buffer context; each image becomes a frame unit, and
// on request one time stamp per frame. Two bounded queues hand both to the puller.
#include <boost/format.hpp>
#include <boost/integer/common_factor.hpp>
#include <chrono>

#include "qt_extractors.h"
#include "qvqt2/exceptions.h"

namespace qvqt2::detail {
namespace {

constexpr const char* kModule = "qvqt2\\modules\\qt_video_extractor";

void Sleep100ms() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

QtVideoExtractor::~QtVideoExtractor() {
  Stop();
}

// Keeps info as a bare pointer that Start, BuildVideoInfo and the extraction thread read later, so
// the caller must keep it alive until Stop has returned.
void QtVideoExtractor::Init(bool dontAskUnresolved, const std::string& path,
                            const QtMovieInfo* info) {
  dontAskUnresolved_ = dontAskUnresolved;
  path_ = path;
  info_ = info;
}

void QtVideoExtractor::Configure(Configuration configuration) {
  config_ = std::move(configuration);
}

// Sets up one run: fresh state, then context, movie, tracks and queues, with the thread last
// because it uses all of them. An exception on the way leaves no thread started.
void QtVideoExtractor::Start() {
  error_.Reset();
  context_.reset();
  failed_ = false;
  frameCount_ = 0;
  bufferGamma_ = -1.0;

  qt::VisualContext::Attributes attributes;
  attributes.pixelFormat = config_.pixelFormat;
  attributes.width = config_.width;
  attributes.height = config_.height;
  attributes.gamma = config_.requestedGamma;
  if (config_.pixelFormat != qt::FourCC("yuvs") && config_.pixelFormat != qt::FourCC("2vuy") &&
      config_.pixelFormat != qt::FourCC("BGRA"))
    throw QTNotSupportException("video extractor only support yuy2 and rgba format", kModule,
                                __LINE__, "{68517A8E-0932-4cd5-BF23-3385E395D6CF}");
  if (qt::VisualContext::Create(attributes, context_))
    throw QTRunTimeException(1016, "There is an error when create pixel buffer context",
                             "{2004552C-7BE4-4344-B68C-E07254888A2D}", kModule, __LINE__);
  // The movie is opened on the context, so the context has to exist first.
  qt::MovieProperties properties;
  properties.path = path_;
  properties.context = context_;
  properties.dontAskUnresolved = dontAskUnresolved_;
  if (qt::Movie::Open(properties, movie_))
    throw QTOpenFileException("Can not open movie", kModule, __LINE__, path_,
                              "{26B04647-C7B4-41d0-AFC8-C39914F7CAD1}");
  movie_->SetPlayHints(0, 0x100);
  // Registered before the thread starts, so the first step already finds its receiver.
  context_->SetImageAvailableCallback([this](int64_t time) { OnImageAvailable(time); });

  for (const QtVideoTrackInfo& entry : info_->videoTracks) {
    qt::Track* track = movie_->GetIndTrack(entry.trackNumber);
    if (!track)
      throw QTInvalidTrackException(
          (boost::format("movie does not contain the streamIndex(%d)") % entry.trackNumber).str(),
          kModule, __LINE__, "{8E148862-21D4-47f9-ABFF-512FE0789346}");
    // Each listed video track is switched explicitly, so one missing from config_.tracks is turned
    // off, whatever its state in the movie.
    track->SetEnabled(std::find(config_.tracks.begin(), config_.tracks.end(), entry.trackNumber) !=
                      config_.tracks.end());
  }
  // Stop and the error paths close the queues, so a further run has to open them again.
  frames_.Reopen();
  if (timeStampsWanted_) {
    timeStamps_.Reopen();
    endOfTimeStamps_ = false;
  } else {
    // Nothing will be stamped in this run, so NextTimeStamp answers null at once instead of
    // waiting on the queue.
    endOfTimeStamps_ = true;
  }
  endOfFrames_ = false;
  if (!videoInfo_) BuildVideoInfo();
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier run
  // must have gone through Stop before Start is called again.
  thread_ = std::thread([this] { ExtractLoop(); });
}

void QtVideoExtractor::BuildVideoInfo() {
  int32_t an = config_.aspectNumerator, ad = config_.aspectDenominator;
  // Reduces the aspect ratio: 16:12 has the divisor 4 and becomes 4:3. For 0:0 the divisor is 0,
  // and the test below skips the division.
  int32_t g = boost::integer::gcd(an, ad);
  if (g > 1) an /= g, ad /= g;
  int32_t mode = config_.fieldMode == 2 ? 1 : config_.fieldMode == 3 ? 0 : 2;
  const QtVideoTrackInfo* chosen = nullptr;
  if (!info_->videoTracks.empty()) {
    // With video tracks present the configuration must name at least one track, as at() throws on
    // an empty list. A number that matches none falls back to the first video track.
    int32_t first = config_.tracks.at(0);
    chosen = &info_->videoTracks[0];
    for (auto& e : info_->videoTracks)
      if (e.trackNumber == first) {
        chosen = &e;
        break;
      }
  }
  // The rate stays 0/1 when there is neither a video nor a flash track; ExtractLoop then takes one
  // second as the frame duration.
  Rational32 rate(0, 1);
  if (chosen)
    rate = chosen->frameRate;
  else if (!info_->flashTracks.empty())
    rate = info_->flashTracks[0].frameRate;
  videoInfo_ = new VideoInfo_1({config_.width, config_.height},
                               {config_.width, config_.height, an, ad}, rate, mode);

  if (config_.pixelFormat == qt::FourCC("BGRA")) {
    unitColour_ = qvvideo::kColorBgra32;
    return;
  }
  sourceColour_ = qvvideo::kColorBt601;
  bool same = true;
  const int16_t* colour = nullptr;
  for (auto& e : info_->videoTracks) {
    if (std::find(config_.tracks.begin(), config_.tracks.end(), e.trackNumber) ==
            config_.tracks.end() ||
        e.descriptions.empty())
      continue;
    // Comparing each selected track with the one before is enough: if all neighbours agree, all
    // tracks agree.
    if (colour && std::memcmp(colour, e.descriptions[0].colour, sizeof(e.descriptions[0].colour)))
      same = false;
    colour = e.descriptions[0].colour;
  }
  // BT.709 is taken only when the selected tracks agree and the chosen one carries 1, 1, 1;
  // otherwise BT.601 stays.
  if (same && chosen && !chosen->descriptions.empty()) {
    const int16_t* c = chosen->descriptions[0].colour;
    if (c[0] == 1 && c[1] == 1 && c[2] == 1) sourceColour_ = qvvideo::kColorBt709;
  }
  if (config_.pixelFormat == qt::FourCC("yuvs"))
    unitColour_ = sourceColour_;
  else
    unitColour_.values[3] = 5;
}

void QtVideoExtractor::ExtractLoop() {
  try {
    int32_t last = frameCount_;
    const int64_t ts = movie_->GetTimeScale();
    qvvideo::Rational rate = qvvideo::VideoInfoAccess(videoInfo_).GetFrameRate();
    // Frame duration in movie time units: a time scale of 600 at 25/1 gives 24.
    const int64_t frameDuration =
        rate.numerator() ? ts * rate.denominator() / rate.numerator() : ts;
    int64_t endLimit = movie_->GetDuration();
    if (rangeEnd_ != -1 && rangeEnd_ < endLimit) endLimit = rangeEnd_;
    const int64_t start = rangeStart_ != -1 ? rangeStart_ : 0;
    const bool synthesise = config_.variableFrameRate || !info_->flashTracks.empty();
    int64_t first = -1, dur = 0;
    // Searches backwards first, so a start inside a frame begins with that frame; only when
    // nothing lies there does the search go forwards.
    movie_->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, qt::VideoMediaType, start,
                                -1.0, first, &dur);
    if (first == -1)
      movie_->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, qt::VideoMediaType, start,
                                  1.0, first, &dur);
    if (first == -1 && synthesise) first = start;
    int64_t cur = first;
    int64_t prevStart = cur, prevEnd = cur + dur;
    while (cur != -1 && !failed_) {
      // Back pressure: the puller is more than 16 frames behind.
      while (frames_.Size() >= frames_.Capacity() && !failed_) Sleep100ms();
      // One pause, not a loop: beyond 16 queued frames the thread merely slows down, while a full
      // queue holds it in the loop above.
      if (frames_.Size() > 16 && !failed_) Sleep100ms();
      if (failed_) break;
      movie_->SetTimeValue(cur);
      movie_->Task();
      // No image at all after 100 frame durations, 2400 units at 24 each, ends the stream normally
      // rather than as an error.
      if (frameCount_ == 0 && cur - first > 100 * frameDuration) break;
      int64_t prev = cur;
      movie_->NextInterestingTime(qt::nextTimeStep, qt::VideoMediaType, cur, 1.0, cur, &dur);
      // A step at or past the range end finishes the run; one reaching over it is shortened. With
      // the end at 100, a frame at 96 lasting 24 gets 4.
      if (rangeEnd_ != -1) {
        if (cur >= rangeEnd_)
          cur = -1;
        else if (cur != -1 && cur + dur >= rangeEnd_)
          dur = rangeEnd_ - cur;
      }
      // When no further sample is found, steps of fixed length go on up to the limit: from 48 with
      // duration 24 and limit 100 they are 72 and 96.
      if (synthesise && cur == -1 && prev + frameDuration < endLimit) {
        cur = prev + frameDuration;
        dur = frameDuration;
      }
      // A stamp is pushed only if this step delivered an image. Otherwise prevStart stays, and the
      // next stamp also covers the empty step, so the stamps leave no gap.
      if (timeStampsWanted_ && frameCount_ == last + 1) {
        if (cur != -1) {
          timeStamps_.Push(qvtimestamp::TimeStampUnit::CreateInstance(
              std::max<int64_t>(0, prevStart - first), std::max<int64_t>(0, cur - first), ts));
          prevStart = cur;
          prevEnd = cur + dur;
        } else {
          // The last frame has no successor to supply its end, so the end remembered from its own
          // duration is used.
          timeStamps_.Push(qvtimestamp::TimeStampUnit::CreateInstance(
              std::max<int64_t>(0, prevStart - first), std::max<int64_t>(0, prevEnd - first), ts));
        }
        ++last;
      }
    }
    std::this_thread::yield();
    // A null unit marks the regular end of each stream for NextFrame and NextTimeStamp.
    frames_.Push(nullptr);
    timeStamps_.Push(nullptr);
  } catch (const qvutil::ThreadThrowable& e) {
    frames_.Close();
    timeStamps_.Close();
    error_.SetException(e.Clone());
  } catch (const std::exception& e) {
    frames_.Close();
    timeStamps_.Close();
    error_.SetException(std::string(e.what()));
  }
}

// Called through the context's callback for a step of ExtractLoop. Failures are recorded here
// instead of leaving the callback as exceptions, and failed_ makes the loop stop.
void QtVideoExtractor::OnImageAvailable(int64_t time) {
  try {
    std::shared_ptr<qt::VisualContext::Image> image;
    if (context_->CopyImageForTime(time, image) || !image) {
      QTRunTimeException e(1016,
                           "[MyQTVisualContextImageAvailableCallback]Error happened when "
                           "QTVisualContextCopyImageForTime()",
                           "{0F429095-47D3-4dbb-8B73-47E43A46DB17}", kModule, __LINE__);
      failed_ = true;
      frames_.Close();
      timeStamps_.Close();
      error_.SetException(e.Clone());
      return;
    }
    // Keeps the gamma of the first image that reports one; -1.0 means none has so far.
    if (bufferGamma_ == -1.0 && image->gamma >= 0) bufferGamma_ = image->gamma;
    qvvideo::VideoUnitPtr unit(new VideoUnitCopyData(*image, videoInfo_, unitColour_));
    if (config_.pixelFormat == qt::FourCC("2vuy"))
      unit = qvvideo::ConvertColorFormat(unit, sourceColour_);
    frames_.Push(unit);
    // Counted only after the push, so an image that failed on the way gets no time stamp.
    ++frameCount_;
  } catch (const qvutil::ThreadThrowable& e) {
    failed_ = true;
    frames_.Close();
    timeStamps_.Close();
    error_.SetException(e.Clone());
  } catch (const std::exception& e) {
    failed_ = true;
    frames_.Close();
    timeStamps_.Close();
    error_.SetException(std::string(e.what()));
  }
}

qvvideo::VideoUnitPtr QtVideoExtractor::NextFrame() {
  error_.RethrowIfSet();
  if (endOfFrames_) return nullptr;
  std::optional<qvvideo::VideoUnitPtr> item = frames_.Take();
  if (item) {
    if (!*item) endOfFrames_ = true;
    return *item;
  }
  // The second check covers an error recorded while Take was waiting.
  error_.RethrowIfSet();
  endOfFrames_ = true;
  return nullptr;
}

// Reports no errors itself: a closed queue looks like the end here, and the error is raised by
// NextFrame.
qvtimestamp::TimeStampUnitPtr QtVideoExtractor::NextTimeStamp() {
  if (endOfTimeStamps_) return nullptr;
  std::optional<qvtimestamp::TimeStampUnitPtr> item = timeStamps_.Take();
  if (item) {
    if (!*item) endOfTimeStamps_ = true;
    return *item;
  }
  endOfTimeStamps_ = true;
  return nullptr;
}

// The flag and the closed queues come before the join, as the thread may be pausing for the
// puller. The context and video info go after it, since the loop and the callback use them.
void QtVideoExtractor::Stop() {
  failed_ = true;
  frames_.Close();
  timeStamps_.Close();
  if (thread_.joinable()) thread_.join();
  context_.reset();
  videoInfo_.reset();
  if (!error_.IsSet()) movie_.reset();
  movie_.reset();
  // The wish for time stamps lasts for one run and must be made again before the next Start.
  timeStampsWanted_ = false;
  error_.Reset();
}

// Tells how far after the range start the first frame begins, using the running movie or one
// opened just for this. A frame already showing at the start gives 0; with start 0 and a first
// frame at 48 the offset is 48. A movie that cannot be opened gives 0 at scale 1.
void QtVideoExtractor::GetStartOffset(int64_t& offset, int64_t& scale) {
  qt::MoviePtr movie = movie_;
  if (!movie) {
    qt::MovieProperties properties;
    properties.path = path_;
    if (qt::Movie::Open(properties, movie)) {
      offset = 0;
      scale = 1;
      return;
    }
  }
  int64_t s = rangeStart_ != -1 ? rangeStart_ : 0;
  int64_t t = -1;
  movie->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, qt::VideoMediaType, s, -1.0, t,
                             nullptr);
  if (t == -1)
    movie->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, qt::VideoMediaType, s, 1.0, t,
                               nullptr);
  offset = (t != -1 && t > s) ? t - s : 0;
  scale = movie->GetTimeScale();
}

}  // namespace qvqt2::detail
