// The movie services the QuickTime import reads movies through: movies opened from a property
// list, their tracks, media and sample tables, sample descriptions with their extensions,
// interesting-time queries, sample reads, the timecode handler, audio extraction and a
// pixel-buffer context that receives decoded images while the movie is stepped.
//
// MOV, MP4 and 3GP files are read by our own box reader; every count and size that comes from
// the file is checked against the box that holds it (and the file size) before anything is
// allocated for it. Decoding goes through libavcodec, scaling through libswscale.
//
// Times: movie time in the movie's time scale; media decode and display times in the media's
// time scale. -1 stands for "no such time" as the callers expect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::quicktime {

using OSErr = int32_t;
using OSType = uint32_t;

constexpr OSType FourCC(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) |
         (OSType(uint8_t(s[2])) << 8) | OSType(uint8_t(s[3]));
}
// The four characters of a code, most significant byte first.
std::string FourCCText(OSType code);

// Error codes as the callers report them.
constexpr OSErr noErr = 0;
constexpr OSErr fnfErr = -43;          // file not found
constexpr OSErr invalidMovie = -2010;  // not a movie we can read
constexpr OSErr invalidTrack = -2009;
constexpr OSErr invalidMedia = -2008;
constexpr OSErr badDataRefIndex = -2050;
constexpr OSErr paramErr = -50;
constexpr OSErr memFullErr = -108;
constexpr OSErr codecErr = -8960;
constexpr OSErr noCodecErr = -8961;
constexpr OSErr couldNotResolveDataRef = -2000;
constexpr OSErr eofErr = -39;
constexpr OSErr kPropertyNotSupported = -2195;

// Interesting-time flags.
constexpr int32_t nextTimeMediaSample = 0x1;
constexpr int32_t nextTimeMediaEdit = 0x2;
constexpr int32_t nextTimeTrackEdit = 0x4;
constexpr int32_t nextTimeSyncSample = 0x8;
constexpr int32_t nextTimeStep = 0x10;
constexpr int32_t nextTimeEdgeOK = 0x4000;

// Track usage flags.
constexpr int32_t trackUsageInMovie = 0x2;
constexpr int32_t trackUsageInPreview = 0x4;
constexpr int32_t trackUsageInPoster = 0x8;

// Media sample flags.
constexpr uint32_t mediaSampleNotSync = 0x1;

// Track lookup by media type (GetMovieIndTrackType flags).
constexpr int32_t movieTrackMediaType = 0x1;
constexpr int32_t movieTrackCharacteristic = 0x2;
constexpr int32_t movieTrackEnabledOnly = 0x4;

constexpr OSType VideoMediaType = FourCC("vide");
constexpr OSType SoundMediaType = FourCC("soun");
constexpr OSType TextMediaType = FourCC("text");
constexpr OSType TimeCodeMediaType = FourCC("tmcd");
constexpr OSType FlashMediaType = FourCC("flsh");
constexpr OSType MPEGMediaType = FourCC("MPEG");
constexpr OSType VisualMediaCharacteristic = FourCC("eyes");
constexpr OSType kTrackReferenceChapterList = FourCC("chap");
constexpr OSType kTrackReferenceTimeCode = FourCC("tmcd");

struct Rect {
  int16_t top = 0, left = 0, bottom = 0, right = 0;
};

// 3x3 matrix in 16.16 (and 2.30 for the last column), as stored in the file.
struct MatrixRecord {
  int32_t m[3][3] = {{0x10000, 0, 0}, {0, 0x10000, 0}, {0, 0, 0x40000000}};
};
// 0 identity, 1 translate, 2 scale, 3 scale and translate, 4 and above anything else.
int32_t GetMatrixType(const MatrixRecord& m);

// One sample description as the file stores it (the stsd entry, its size and type first,
// big-endian throughout).
using SampleDescription = std::vector<uint8_t>;

// The fixed part of a video sample description.
struct ImageDescription {
  OSType cType = 0;
  OSType vendor = 0;
  int32_t temporalQuality = 0;
  int32_t spatialQuality = 0;
  int16_t width = 0, height = 0;
  int32_t dataSize = 0;
  int16_t frameCount = 0;
  uint8_t name[32] = {};  // length-prefixed
  int16_t depth = 0;
  int16_t clutID = 0;
};
// False when the bytes are too short for a video description.
bool ParseImageDescription(const SampleDescription& desc, ImageDescription& out);

// An extension box of a video description: the `index`-th (1-based) box of that type after
// the fixed part, without its own size and type. 'colr' comes back in native byte order (its
// type word and the three 16-bit values), every other type as stored. paramErr when absent.
OSErr GetImageDescriptionExtension(const SampleDescription& desc, OSType type, int32_t index,
                                   std::vector<uint8_t>& out);

// The published stream basic description (40 bytes).
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);
constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 0x2;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
constexpr OSType kAudioFormatLinearPCM = FourCC("lpcm");

// The head of a channel layout record (tag, bitmap, description count); descriptions follow.
struct AudioChannelLayout {
  uint32_t mChannelLayoutTag = 0;
  uint32_t mChannelBitmap = 0;
  uint32_t mNumberChannelDescriptions = 0;
};
constexpr uint32_t kAudioChannelLayoutTag_UseChannelBitmap = 0x10000;

// The data format of a sound description (its type word).
OSType GetSoundDescriptionFormat(const SampleDescription& desc);
// The stream basic description of a sound description; paramErr when it is not one we know.
OSErr GetSoundDescriptionASBD(const SampleDescription& desc, AudioStreamBasicDescription& out);
// The channel layout of a sound description ('chan' box): bytes of the record. paramErr when
// the description has none.
OSErr GetSoundDescriptionChannelLayout(const SampleDescription& desc, std::vector<uint8_t>& out);

// Whether the movie services can work in this process (their media libraries are there with
// their entry points).
bool MediaServicesAvailable();

class Movie;
class Track;
class Media;
class VisualContext;
using MoviePtr = std::shared_ptr<Movie>;

// Reading one sample.
struct SampleInfo {
  int64_t decodeTime = 0;
  int64_t decodeDuration = 0;
  int64_t displayOffset = 0;
  int32_t descriptionIndex = 1;
  uint32_t flags = 0;
  uint32_t size = 0;
};

class Media {
 public:
  virtual ~Media() = default;
  virtual OSType GetType() const = 0;  // handler type: 'vide', 'soun', 'tmcd', 'text' ...
  virtual int32_t GetTimeScale() const = 0;
  virtual int64_t GetDuration() const = 0;
  virtual int32_t GetSampleDescriptionCount() const = 0;
  // 1-based; invalidMedia when out of range.
  virtual OSErr GetSampleDescription(int32_t index, SampleDescription& out) const = 0;
  virtual int64_t GetSampleCount() const = 0;
  virtual int64_t GetSyncSampleCount() const = 0;
  // The size of the largest sample, in bytes.
  virtual uint32_t GetMaxSampleSize() const { return 0; }
  // 1 when the samples carry display offsets, else 0.
  virtual int32_t HasDisplayOffsets() const = 0;

  // Sample numbers are 1-based.
  virtual OSErr DecodeTimeToSampleNum(int64_t decodeTime, int64_t& sampleNum,
                                      int64_t* sampleDecodeTime, int64_t* duration) const = 0;
  virtual OSErr SampleNumToDecodeTime(int64_t sampleNum, int64_t& decodeTime,
                                      int64_t* duration) const = 0;
  virtual OSErr DisplayTimeToSampleNum(int64_t displayTime, int64_t& sampleNum,
                                       int64_t* sampleDisplayTime, int64_t* duration) const = 0;
  virtual OSErr SampleNumToDisplayTime(int64_t sampleNum, int64_t& displayTime,
                                       int64_t* duration) const = 0;
  // Next interesting decode or display time from t in the direction of rate's sign; time -1
  // when there is none. Flags: media sample, sync sample, edge OK.
  virtual void NextInterestingDecodeTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                         int64_t* duration) const = 0;
  virtual void NextInterestingDisplayTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                          int64_t* duration) const = 0;
  // Reads the one sample whose decode span holds decodeTime into buffer (resized to fit);
  // with buffer null only the info is filled.
  virtual OSErr GetSample(int64_t decodeTime, std::vector<uint8_t>* buffer,
                          SampleInfo& info) const = 0;

  // Timecode handler (tmcd media only): the definition and the record shown at media time t.
  struct TimeCodeDef {
    int32_t flags = 0;  // 0x1 drop frame, 0x2 24 hours max, 0x4 negative ok, 0x8 counter
    int32_t fTimeScale = 0;
    int32_t frameDuration = 0;
    uint8_t numFrames = 0;
  };
  struct TimeCodeRecord {
    uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  };
  virtual OSErr TCGetTimeCodeAtTime(int64_t mediaTime, TimeCodeDef& def,
                                    TimeCodeRecord& record) const = 0;
  static OSErr TCTimeCodeToFrameNumber(const TimeCodeDef& def, const TimeCodeRecord& record,
                                       int64_t& frameNumber);
  static OSErr TCFrameNumberToTimeCode(const TimeCodeDef& def, int64_t frameNumber,
                                       TimeCodeRecord& record);
};

class Track {
 public:
  virtual ~Track() = default;
  virtual int32_t GetID() const = 0;
  virtual Media* GetMedia() const = 0;  // null when the track has none
  virtual bool IsEnabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual int32_t GetUsage() const = 0;
  virtual int64_t GetOffset() const = 0;    // movie time of the first non-empty edit
  virtual int64_t GetDuration() const = 0;  // movie time
  virtual MatrixRecord GetMatrix() const = 0;
  // Edit rate (16.16) of the edit at movie time t.
  virtual int32_t GetEditRate(int64_t t) const = 0;
  virtual int32_t GetReferenceCount(OSType type) const = 0;
  // 1-based; null when absent.
  virtual Track* GetReference(OSType type, int32_t index) const = 0;
  virtual void NextInterestingTime(int32_t flags, int64_t t, double rate, int64_t& time,
                                   int64_t* duration) const = 0;
  // Media display time of movie time t; -1 in an empty edit or outside the track.
  virtual int64_t TrackTimeToMediaTime(int64_t t) const = 0;
  // Bytes of the media samples shown from movie time start over duration.
  virtual OSErr GetDataSize64(int64_t start, int64_t duration, int64_t& size) const = 0;
};

// Receives the images decoded while the movie is stepped.
class VisualContext {
 public:
  // Pixel formats '2vuy', 'yuvs' or 'BGRA', at the given size; gamma < 0: as decoded.
  struct Attributes {
    OSType pixelFormat = 0;
    int32_t width = 0, height = 0;
    double gamma = -1.0;
    // A session may hand out images that still hold the decoder's own picture (see
    // Image::write), so the one conversion writes straight into the consumer's memory.
    bool keepDecoded = false;
  };
  struct Image {
    OSType pixelFormat = 0;
    int32_t width = 0, height = 0;
    int32_t bytesPerRow = 0;
    std::vector<uint8_t> pixels;
    double gamma = -1.0;  // the gamma level attachment; < 0 when none
    int64_t time = 0;     // movie time the image was shown for
    // Set on a kept image, whose `pixels` are empty: writes the picture in the image's format
    // and size at `to`, lines `stride` bytes apart; false when it cannot. Called by one thread
    // at a time.
    std::function<bool(uint8_t* to, int32_t stride)> write;
  };
  using ImageAvailable = std::function<void(int64_t time)>;

  static OSErr Create(const Attributes& attributes, std::shared_ptr<VisualContext>& out);
  virtual ~VisualContext() = default;
  virtual void SetImageAvailableCallback(ImageAvailable callback) = 0;
  // The image for a time the callback announced; paramErr when there is none.
  virtual OSErr CopyImageForTime(int64_t time, std::shared_ptr<Image>& image) = 0;
};

// Decoding of compressed samples one by one: the samples go in in decode order, the images
// come out through the callback in display order, in the attributes' format and size.
class DecompressionSession {
 public:
  struct Frame {
    int64_t displayTime = 0;  // as given with the sample
    int64_t duration = 0;
    std::shared_ptr<VisualContext::Image> image;
  };
  // status is noErr with an image, or the decoder's failure for a damaged sample.
  using FrameCallback = std::function<void(OSErr status, const Frame& frame)>;

  // noCodecErr when no installed decoder handles the description's codec.
  static OSErr Create(const SampleDescription& description,
                      const VisualContext::Attributes& attributes, FrameCallback callback,
                      std::unique_ptr<DecompressionSession>& out);
  virtual ~DecompressionSession() = default;
  virtual OSErr DecodeFrame(const uint8_t* data, size_t size, int64_t displayTime, int64_t duration,
                            uint32_t sampleFlags) = 0;
  // Delivers the images the decoder still holds.
  virtual OSErr Flush() = 0;
  // True when the images come out kept (Image::write), each as soon as its sample went in:
  // a caller then bounds how many it holds, as each keeps a decoded picture.
  virtual bool KeepsDecoded() const { return false; }
};

struct MovieProperties {
  std::string path;  // the data location
  bool active = true;
  bool dontInteract = true;
  bool dontAskUnresolved = false;
  std::shared_ptr<VisualContext> context;  // images of the stepped movie go here
};

class Movie {
 public:
  static OSErr Open(const MovieProperties& properties, MoviePtr& out);
  virtual ~Movie() = default;

  virtual void SetActive(bool active) = 0;
  virtual void SetPlayHints(int32_t flags, int32_t mask) = 0;
  virtual int32_t GetTimeScale() const = 0;
  virtual int64_t GetDuration() const = 0;
  virtual Rect GetBox() const = 0;
  virtual MatrixRecord GetMatrix() const = 0;
  virtual int32_t GetTrackCount() const = 0;
  // 1-based position; null when out of range.
  virtual Track* GetIndTrack(int32_t index) const = 0;
  virtual Track* GetTrackByID(int32_t id) const = 0;
  // The index-th track of a media type or characteristic ('eyes': visual tracks).
  virtual Track* GetIndTrackType(int32_t index, OSType type, int32_t flags) const = 0;
  virtual OSErr GetDataSize64(int64_t start, int64_t duration, int64_t& size) const = 0;
  // Over the enabled tracks of a media type or characteristic ('vide', 'eyes'); flags step,
  // media sample, edge OK.
  virtual void NextInterestingTime(int32_t flags, OSType type, int64_t t, double rate,
                                   int64_t& time, int64_t* duration) const = 0;
  // Stepping: the current time, and a service call that delivers the image of the current
  // time to the visual context when it changed.
  virtual void SetTimeValue(int64_t t) = 0;
  virtual OSErr Task() = 0;

  // Movie audio extraction.
  struct AudioExtraction {
    virtual ~AudioExtraction() = default;
    // Properties: keep every channel discrete (before the first fill), the output
    // description, the channel layout, the start time (sample frames at the output rate).
    virtual OSErr SetDiscrete(bool discrete) = 0;
    virtual OSErr GetASBD(AudioStreamBasicDescription& out) = 0;
    virtual OSErr SetASBD(const AudioStreamBasicDescription& in) = 0;
    virtual OSErr GetChannelLayoutSize(uint32_t& size) = 0;
    virtual OSErr GetChannelLayout(std::vector<uint8_t>& out) = 0;
    virtual OSErr SetCurrentTime(int64_t frame, int32_t scale) = 0;
    // Fills up to `frames` frames into buffer; frames gets the number delivered, complete is
    // set at the end of the audio.
    virtual OSErr Fill(uint8_t* buffer, uint32_t bufferBytes, uint32_t& frames, bool& complete) = 0;
  };
  virtual OSErr BeginAudioExtraction(std::unique_ptr<AudioExtraction>& out) = 0;
};

// The name of a video codec type from the installed decoders; false when unknown.
bool GetCodecTypeName(OSType codecType, std::string& name);
// Output pixel formats an installed decoder offers for a codec type (empty when none).
std::vector<OSType> GetDecompressorPixelFormats(OSType codecType);
// The name of an installed sound decompressor for a data format; false when none is.
bool GetSoundCompressorName(OSType format, std::string& name);

}  // namespace platform::quicktime
