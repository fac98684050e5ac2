// Implementation classes of the movie services, shared by the movie, the audio extraction
// and the decoding of stepped movies. Private to the layer.
#pragma once

#include <mutex>

#include "box_reader.h"

namespace platform::quicktime::detail {

struct File {
  int fd = -1;
  uint64_t size = 0;
  ~File();
  // Reads exactly n bytes at offset; false when the file ends first.
  bool Read(uint64_t offset, void* buffer, size_t n) const;
};

// A (time, duration) step of a track or media in one time scale, sorted by time.
struct Step {
  int64_t time = 0;
  int64_t duration = 0;
};
// Forward or backward search in sorted steps; time -1 when none.
void FindStep(const std::vector<Step>& steps, int64_t t, double rate, bool edgeOK, int64_t& time,
              int64_t* duration);

class MediaImpl : public Media {
 public:
  MediaImpl(const TrackBoxes& boxes, std::shared_ptr<File> file);

  OSType GetType() const override { return boxes_.handler; }
  int32_t GetTimeScale() const override { return boxes_.mediaTimeScale; }
  int64_t GetDuration() const override { return boxes_.mediaDuration; }
  int32_t GetSampleDescriptionCount() const override { return int32_t(boxes_.descriptions.size()); }
  OSErr GetSampleDescription(int32_t index, SampleDescription& out) const override;
  int64_t GetSampleCount() const override { return int64_t(boxes_.sampleCount); }
  int64_t GetSyncSampleCount() const override {
    return boxes_.allSync ? int64_t(boxes_.sampleCount) : int64_t(boxes_.syncSamples.size());
  }
  uint32_t GetMaxSampleSize() const override;
  int32_t HasDisplayOffsets() const override { return boxes_.ctts.empty() ? 0 : 1; }
  OSErr DecodeTimeToSampleNum(int64_t decodeTime, int64_t& sampleNum, int64_t* sampleDecodeTime,
                              int64_t* duration) const override;
  OSErr SampleNumToDecodeTime(int64_t sampleNum, int64_t& decodeTime,
                              int64_t* duration) const override;
  OSErr DisplayTimeToSampleNum(int64_t displayTime, int64_t& sampleNum, int64_t* sampleDisplayTime,
                               int64_t* duration) const override;
  OSErr SampleNumToDisplayTime(int64_t sampleNum, int64_t& displayTime,
                               int64_t* duration) const override;
  void NextInterestingDecodeTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                 int64_t* duration) const override;
  void NextInterestingDisplayTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                  int64_t* duration) const override;
  OSErr GetSample(int64_t decodeTime, std::vector<uint8_t>* buffer,
                  SampleInfo& info) const override;
  OSErr TCGetTimeCodeAtTime(int64_t mediaTime, TimeCodeDef& def,
                            TimeCodeRecord& record) const override;

  // 0-based sample helpers.
  uint64_t Count() const { return boxes_.sampleCount; }
  int64_t Dts(uint64_t i) const;
  int64_t Dur(uint64_t i) const;
  int64_t Cts(uint64_t i) const;
  uint32_t Size(uint64_t i) const;
  uint64_t Offset(uint64_t i) const;
  uint32_t Description(uint64_t i) const;
  bool IsSync(uint64_t i) const;
  // The sample whose decode span holds t (the last one past the end); false when none.
  bool SampleAtDecode(int64_t t, uint64_t& i) const;
  // Display-ordered (display time, sample) pairs.
  const std::vector<std::pair<int64_t, uint64_t>>& DisplayOrder() const;
  // Bytes of the samples whose decode times lie in [from, to).
  uint64_t BytesBetween(int64_t from, int64_t to) const;
  // The chunk holding sample i.
  const Chunk& ChunkOf(uint64_t i) const;
  const TrackBoxes& Boxes() const { return boxes_; }
  const File& GetFile() const { return *file_; }

 private:
  const TrackBoxes& boxes_;
  std::shared_ptr<File> file_;
  std::vector<uint64_t> prefix_;  // byte prefix sums of variable sizes
  mutable std::once_flag display_once_;
  mutable std::vector<std::pair<int64_t, uint64_t>> display_;
};

class MovieImpl;

class TrackImpl : public Track {
 public:
  TrackImpl(const MovieImpl& movie, const TrackBoxes& boxes, std::shared_ptr<File> file,
            int32_t movieTimeScale);
  int32_t GetID() const override { return boxes_.id; }
  Media* GetMedia() const override { return media_.get(); }
  bool IsEnabled() const override { return enabled_; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  int32_t GetUsage() const override { return int32_t(boxes_.flags & 0xE); }
  int64_t GetOffset() const override;
  int64_t GetDuration() const override;
  MatrixRecord GetMatrix() const override { return boxes_.matrix; }
  int32_t GetEditRate(int64_t t) const override;
  int32_t GetReferenceCount(OSType type) const override;
  Track* GetReference(OSType type, int32_t index) const override;
  void NextInterestingTime(int32_t flags, int64_t t, double rate, int64_t& time,
                           int64_t* duration) const override;
  int64_t TrackTimeToMediaTime(int64_t t) const override;
  OSErr GetDataSize64(int64_t start, int64_t duration, int64_t& size) const override;

  const std::vector<Edit>& Edits() const { return edits_; }
  MediaImpl* Impl() const { return media_.get(); }
  const TrackBoxes& Boxes() const { return boxes_; }
  int32_t MovieTimeScale() const { return movie_scale_; }
  // Media display time to movie time through the edit holding it (-1 when none).
  const std::vector<Step>& Steps() const;

 private:
  const MovieImpl& movie_;
  const TrackBoxes& boxes_;
  std::unique_ptr<MediaImpl> media_;
  int32_t movie_scale_;
  std::vector<Edit> edits_;
  bool enabled_;
  mutable std::once_flag steps_once_;
  mutable std::vector<Step> steps_;
};

class StepDecoder;
struct StepDecoderDeleter {
  void operator()(StepDecoder* decoder) const;
};
using StepDecoderPtr = std::unique_ptr<StepDecoder, StepDecoderDeleter>;

class MovieImpl : public Movie {
 public:
  MovieImpl() = default;
  ~MovieImpl() override;
  OSErr Load(const MovieProperties& properties);

  void SetActive(bool) override {}
  void SetPlayHints(int32_t, int32_t) override {}
  int32_t GetTimeScale() const override { return boxes_.timeScale; }
  int64_t GetDuration() const override { return boxes_.duration; }
  Rect GetBox() const override;
  MatrixRecord GetMatrix() const override { return boxes_.matrix; }
  int32_t GetTrackCount() const override { return int32_t(tracks_.size()); }
  Track* GetIndTrack(int32_t index) const override;
  Track* GetTrackByID(int32_t id) const override;
  Track* GetIndTrackType(int32_t index, OSType type, int32_t flags) const override;
  OSErr GetDataSize64(int64_t start, int64_t duration, int64_t& size) const override;
  void NextInterestingTime(int32_t flags, OSType type, int64_t t, double rate, int64_t& time,
                           int64_t* duration) const override;
  void SetTimeValue(int64_t t) override { current_time_ = t; }
  OSErr Task() override;
  OSErr BeginAudioExtraction(std::unique_ptr<AudioExtraction>& out) override;

  const std::vector<std::unique_ptr<TrackImpl>>& Tracks() const { return tracks_; }
  const std::shared_ptr<File>& GetFile() const { return file_; }

 private:
  MovieBoxes boxes_;
  std::shared_ptr<File> file_;
  std::vector<std::unique_ptr<TrackImpl>> tracks_;
  std::shared_ptr<VisualContext> context_;
  StepDecoderPtr decoder_;
  int64_t current_time_ = 0;
};

// Decodes the enabled video track of a movie for the frame shown at a movie time and hands
// the image to the movie's visual context.
StepDecoderPtr CreateStepDecoder(const MovieImpl& movie, std::shared_ptr<VisualContext> context);
OSErr StepDecoderShow(StepDecoder& decoder, int64_t movieTime);

// Audio extraction over the enabled sound tracks of a movie.
std::unique_ptr<Movie::AudioExtraction> CreateAudioExtraction(const MovieImpl& movie, OSErr& error);

}  // namespace platform::quicktime::detail
