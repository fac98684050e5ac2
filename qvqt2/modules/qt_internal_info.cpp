// Movie and track information: one pass over the movie's tracks after it is opened.
#include "qvqt2/qt_internal_info.h"

#include <boost/rational.hpp>
#include <cstring>
#include <numeric>
#include <string>

#include "qvqt2/exceptions.h"

namespace qvqt2 {
namespace {

namespace qt = platform::quicktime;

// Fills info_ from an opened movie: overall size and duration, then the tracks sorted by media
// type, then the details of each video, sound and flash track. Init drives this and its order
// matters: the time scale is read first because data rates and flash frame rates use it, and
// GetMovieTrackInfo sizes the vectors that GetMovieProperties fills. Frame rates are reduced and,
// where too large, scaled down to fit Rational32. A movie without tracks or a track without media
// raises an exception, while absent optional extensions leave defaults in place.
constexpr const char* kModule = "qvqt2\\modules\\qt_internal_info";

// Euclid's algorithm on absolute values: -48 and 18 run through 48, 18, 12, 6, 0 and give 6. If
// one argument is 0 the result is the size of the other, and two zeros give 0, so a caller must
// check before dividing by it.
int64_t Gcd64(int64_t a, int64_t b) {
  a = a < 0 ? -a : a;
  b = b < 0 ? -b : b;
  while (b) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// num/den reduced, the sign carried by the numerator; den 0 raises bad_rational.
void Reduce(int64_t& num, int64_t& den) {
  if (den == 0) throw boost::bad_rational();
  // 30000/-1200 becomes -30000/1200 here, then -25/1 after the division by 1200 below.
  if (den < 0) {
    num = -num;
    den = -den;
  }
  // With a numerator of 0 the divisor is den itself, so 0/5 turns into 0/1.
  int64_t g = Gcd64(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
}

// Narrows both values to 32 bits without a check, so callers must bring them into range first.
// Zero comes back as 0/1 whatever the denominator.
Rational32 ToRational(int64_t num, int64_t den) {
  if (num == 0) return Rational32(0, 1);
  return Rational32(int32_t(num), int32_t(den));
}

void CopyText(char* out, size_t capacity, const std::string& text) {
  // One byte is kept for the terminator, so capacity must be at least 1; with 0 the subtraction
  // would wrap. Longer text is cut at a byte, which need not be the end of a character.
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

uint32_t BigEndian32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t would be promoted to int, where a first
  // byte of 0x80 or more shifted by 24 does not fit. Bytes 00 01 00 00 give 65536.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t Native32(const uint8_t* p) {
  uint32_t v;
  // Copied bytewise because p points into a byte buffer and need not be aligned for a 32-bit read.
  std::memcpy(&v, p, 4);
  return v;
}

// Links a pixel format to its bit in outputPixelFormats. The bits are ORed together, so each entry
// needs one of its own. Entries with yuv set, here the first two, also turn on canOutputYuv.
struct PixelFormatBit {
  qt::OSType format;
  uint32_t bit;
  bool yuv;
};
constexpr PixelFormatBit kPixelFormats[] = {
    {qt::FourCC("2vuy"), 0x1, true},    {qt::FourCC("yuvs"), 0x2, true},
    {qt::FourCC("YVYU"), 0x4, false},   {qt::FourCC("yuvu"), 0x8, false},
    {qt::FourCC("myuv"), 0x20, false},  {qt::FourCC("syv9"), 0x40, false},
    {qt::FourCC("YVU9"), 0x80, false},  {qt::FourCC("IF09"), 0x100, false},
    {qt::FourCC("v308"), 0x200, false}, {qt::FourCC("v408"), 0x400, false},
    {qt::FourCC("v216"), 0x800, false}, {qt::FourCC("v410"), 0x1000, false},
};

}  // namespace

// Samples times time scale over duration: 300 samples at scale 30000 lasting 300300 give
// 9000000/300300, reduced to 30000/1001. A duration of 0 raises bad_rational through Reduce.
Rational32 QtInternalInfo::VideoFrameRate(int32_t mediaTimeScale, int64_t sampleCount,
                                          int64_t mediaDuration) {
  int64_t num = int64_t(mediaTimeScale) * sampleCount;
  int64_t den = mediaDuration;
  Reduce(num, den);
  // Both parts are divided by 10 with rounding until they fit 32 bits: 3000000007/1001 becomes
  // 300000001/100, close but no longer exact. A denominator below 5 rounds to 0, and Reduce then
  // raises bad_rational.
  while (num > 2147483647 || den > 2147483647) {
    num = (num + 5) / 10;
    den = (den + 5) / 10;
    Reduce(num, den);
  }
  return ToRational(num, den);
}

void QtInternalInfo::Init(qt::Movie* movie) {
  movie_ = movie;
  movieTimeScale_ = movie->GetTimeScale();
  info_.duration = movie->GetDuration();
  qt::Rect box = movie->GetBox();
  // The absolute difference keeps the size positive whichever way round the box edges come.
  info_.width = std::abs(box.right - box.left);
  info_.height = std::abs(box.bottom - box.top);
  GetMovieTrackInfo();
  GetMovieProperties();
}

void QtInternalInfo::GetMovieTrackInfo() {
  info_.trackCount = movie_->GetTrackCount();
  if (info_.trackCount == 0)
    throw QTInvalidMovieException(
        "[QtInternalInfo::GetMovieTrackInfo] There is no track inside the movie file", kModule,
        __LINE__, "{04A9A482-5194-401d-AA11-E06ABFA3EB02}");
  std::vector<int32_t> video, sound, flash, candidates;
  // QuickTime numbers tracks from 1, so the loop runs up to and including trackCount.
  for (int32_t n = 1; n <= info_.trackCount; ++n) {
    qt::Track* track = movie_->GetIndTrack(n);
    if (!track)
      throw QTInvalidTrackException("[QtInternalInfo::GetMovieTrackInfo] Can not get mvoie track",
                                    kModule, __LINE__, "{7F131BF9-E0A2-432f-95DC-E67A860D00C7}");
    qt::Media* media = track->GetMedia();
    if (!media)
      throw QTInvalidMediaException("[QtInternalInfo::GetMovieTrackInfo] Can not get track media",
                                    kModule, __LINE__, "{53E688EC-34B6-4ff9-A48A-38735F852FC8}");
    bool enabled = track->IsEnabled();
    // Tracks not used in the movie itself are left out, enabled or not. The media check above has
    // already run, so even an unused track must have media.
    if (!(track->GetUsage() & qt::trackUsageInMovie)) continue;
    qt::OSType type = media->GetType();
    if (type == 0)
      throw QTInvalidMediaException(
          "[QtInternalInfo::GetMovieTrackInfo] Can not get media handle description", kModule,
          __LINE__, "{1DAF561B-B0A8-40ca-B65C-A9272540031B}");
    if (type == qt::VideoMediaType) {
      if (enabled) video.push_back(n);
    } else if (type == qt::SoundMediaType) {
      if (enabled) sound.push_back(n);
    } else if (type == qt::FlashMediaType) {
      if (enabled) flash.push_back(n);
    } else if (type == qt::TextMediaType) {
      if (enabled) ++info_.textTrackCount;
    } else if (type == qt::MPEGMediaType) {
      if (enabled) ++info_.mpegTrackCount;
    } else if (type == qt::TimeCodeMediaType) {
      // Gathered without looking at enabled, unlike the other types.
      candidates.push_back(n);
    }
  }
  info_.videoTrackCount = int32_t(video.size());
  info_.soundTrackCount = int32_t(sound.size());
  info_.flashTrackCount = int32_t(flash.size());
  info_.videoTracks.resize(video.size());
  info_.soundTracks.resize(sound.size());
  info_.flashTracks.resize(flash.size());
  for (size_t i = 0; i < video.size(); ++i) info_.videoTracks[i].trackNumber = video[i];
  for (size_t i = 0; i < sound.size(); ++i) info_.soundTracks[i].trackNumber = sound[i];
  for (size_t i = 0; i < flash.size(); ++i) info_.flashTracks[i].trackNumber = flash[i];

  // Timecode tracks that no track refers to stand for the whole movie.
  for (int32_t candidate : candidates) {
    qt::Track* tc = movie_->GetTrackByID(candidate);
    if (!tc) continue;
    bool referenced = false;
    for (int32_t n = 1; n <= info_.trackCount && !referenced; ++n) {
      qt::Track* track = movie_->GetIndTrack(n);
      if (!track) break;
      int32_t refs = track->GetReferenceCount(qt::kTrackReferenceTimeCode);
      for (int32_t k = 1; k <= refs; ++k)
        if (track->GetReference(qt::kTrackReferenceTimeCode, k) == tc) referenced = true;
    }
    if (!referenced) info_.timecodeTracks.push_back(candidate);
  }
  // Counts just the tracks kept above; the time code references of a video track are counted in
  // its own timecodeReferenceCount.
  info_.timecodeTrackCount = int32_t(info_.timecodeTracks.size());
}

namespace {

// Bytes per second of a track over its whole span; 0 when unknown.
int64_t DataRate(qt::Track* track, int64_t offset, int64_t duration, int32_t movieTimeScale) {
  int64_t size = 0;
  // An empty span is turned away together with a failed call, because the span is the divisor
  // below.
  if (track->GetDataSize64(int64_t(uint32_t(offset)), int64_t(uint32_t(duration)), size) !=
          qt::noErr ||
      duration == offset)
    return 0;
  // The span is duration minus offset in movie time units. With 3000000 bytes, offset 600,
  // duration 6600 and scale 600 it is 10 seconds, giving 300000 bytes per second. Multiplying
  // first avoids rounding the span to whole seconds.
  return int64_t(uint64_t(size) * uint64_t(movieTimeScale) / uint64_t(duration - offset));
}

}  // namespace

void QtInternalInfo::GetMovieProperties() {
  // Limits the lookups below to enabled tracks, so i counts enabled tracks of one type, not all
  // tracks.
  const int32_t flags = qt::movieTrackMediaType | qt::movieTrackEnabledOnly;
  for (int32_t i = 1; i <= info_.videoTrackCount; ++i) {
    QtVideoTrackInfo& entry = info_.videoTracks[size_t(i - 1)];
    qt::Track* track = movie_->GetIndTrackType(i, qt::VideoMediaType, flags);
    if (!track) continue;
    qt::Media* media = track->GetMedia();
    if (media) {
      entry.descriptionCount = media->GetSampleDescriptionCount();
      // Must come before GetVideoDataBlockProperties, which writes by index and does not grow the
      // vector.
      entry.descriptions.assign(size_t(entry.descriptionCount), QtVideoDataBlockProperties());
      GetVideoDataBlockProperties(media, entry);
      entry.hasDisplayOffsets = media->HasDisplayOffsets() == 1;
      // Equal counts mean that every sample is a sync sample.
      entry.allSyncSamples = media->GetSyncSampleCount() == media->GetSampleCount();
      entry.maxSampleSize = media->GetMaxSampleSize();
      entry.frameRate =
          VideoFrameRate(media->GetTimeScale(), media->GetSampleCount(), media->GetDuration());
    }
    entry.duration = track->GetDuration();
    entry.offset = track->GetOffset();
    entry.dataRate = DataRate(track, entry.offset, entry.duration, movieTimeScale_);
    entry.chapterReferenceCount = track->GetReferenceCount(qt::kTrackReferenceChapterList);
    entry.timecodeReferenceCount = track->GetReferenceCount(qt::kTrackReferenceTimeCode);

    // The edit list, as the track's edit boundaries report it.
    int64_t first = -1, d = 0;
    // nextTimeEdgeOK lets an edit that begins exactly at the offset be found; without it the
    // search would go on to the next one.
    track->NextInterestingTime(qt::nextTimeTrackEdit | qt::nextTimeEdgeOK, entry.offset, 1.0, first,
                               &d);
    // With no edit found, the rate and the edit list keep their defaults.
    if (first < 0) continue;
    // Edit rates are 16.16 fixed point: 65536 is normal speed, 32768 half speed.
    entry.editRate = float(track->GetEditRate(first) / 65536.0);
    int32_t count = 0;
    // Counts the boundaries after the first, each of which closes an edit: boundaries at 0, 300
    // and 900 give 2. nextTimeEdgeOK is left out here, as it would let the search return t itself
    // again and the loop would not end.
    for (int64_t t = first;;) {
      int64_t next = -1;
      track->NextInterestingTime(qt::nextTimeTrackEdit, t, 1.0, next, &d);
      if (next == -1) break;
      ++count;
      t = next;
    }
    entry.editCount = count;
    entry.hasSeveralEdits = count >= 2;
    entry.edits.assign(size_t(count), QtEditInfo());
    int64_t t = 0;
    for (int32_t k = 0; k < count; ++k) {
      int64_t found = -1, duration = 0;
      // The first search alone may match its own start time; later ones must step past the
      // boundary just stored.
      track->NextInterestingTime(
          k == 0 ? qt::nextTimeTrackEdit | qt::nextTimeEdgeOK : qt::nextTimeTrackEdit, t, 1.0,
          found, &duration);
      QtEditInfo& edit = entry.edits[size_t(k)];
      edit.start = found;
      edit.duration = duration;
      // A track time with no media behind it maps to -1, which marks an empty edit.
      edit.isEmpty = track->TrackTimeToMediaTime(found) == -1;
      t = found;
    }
  }
  for (int32_t i = 1; i <= info_.soundTrackCount; ++i) {
    QtAudioTrackInfo& entry = info_.soundTracks[size_t(i - 1)];
    qt::Track* track = movie_->GetIndTrackType(i, qt::SoundMediaType, flags);
    if (!track) continue;
    // A sound track without media keeps its default descriptions but still gets duration, offset
    // and data rate.
    if (qt::Media* media = track->GetMedia()) {
      entry.descriptionCount = media->GetSampleDescriptionCount();
      entry.descriptions.assign(size_t(entry.descriptionCount), QtAudioDataBlockProperties());
      GetAudioDataBlockProperties(media, entry);
    }
    entry.duration = track->GetDuration();
    entry.offset = track->GetOffset();
    entry.dataRate = DataRate(track, entry.offset, entry.duration, movieTimeScale_);
  }
  for (int32_t i = 1; i <= info_.flashTrackCount; ++i) {
    QtFlashTrackInfo& entry = info_.flashTracks[size_t(i - 1)];
    qt::Track* track = movie_->GetIndTrackType(i, qt::FlashMediaType, flags);
    if (!track) continue;
    if (qt::Media* media = track->GetMedia()) {
      entry.descriptionCount = media->GetSampleDescriptionCount();
      // The rate is measured by walking the media's frames, and this raises if there are none.
      GetFlashMediaFrameRate(media, entry.frameRate);
    }
    entry.duration = track->GetDuration();
    entry.offset = track->GetOffset();
    entry.dataRate = DataRate(track, entry.offset, entry.duration, movieTimeScale_);
  }
}

// Reads each description, numbered from 1, into slot n - 1. One that cannot be read or parsed
// raises an exception, but a missing extension is normal and leaves that field at its default.
void QtInternalInfo::GetVideoDataBlockProperties(qt::Media* media, QtVideoTrackInfo& entry) {
  for (int32_t n = 1; n <= entry.descriptionCount; ++n) {
    qt::SampleDescription desc;
    qt::ImageDescription image;
    if (media->GetSampleDescription(n, desc) != qt::noErr ||
        !qt::ParseImageDescription(desc, image))
      throw QTInvalidMediaException(
          "[QtInternalInfo::GetVideoDataBlockProperties] Can not get media sample description",
          kModule, __LINE__, "{10F53762-B31D-4584-B12C-8EC969A8E963}");
    QtVideoDataBlockProperties& block = entry.descriptions[size_t(n - 1)];
    block.width = image.width;
    block.height = image.height;
    block.depth = image.depth;
    block.spatialQuality = image.spatialQuality;
    block.temporalQuality = image.temporalQuality;
    block.codecType = image.cType;

    // The name is a Pascal string: its first byte is the length and the text starts one byte
    // later.
    std::string name(reinterpret_cast<const char*>(image.name + 1), image.name[0]);
    // Drops anything after a NUL. Without a NUL, find returns npos and substr keeps the whole
    // name.
    name = name.substr(0, name.find('\0'));
    // An empty name falls back to N/A for codec type 0, else to the registered name of the type,
    // else to its four characters.
    if (name.empty()) {
      if (block.codecType == 0)
        name = "N/A";
      else if (!qt::GetCodecTypeName(block.codecType, name))
        name = qt::FourCCText(block.codecType);
    }
    CopyText(block.codecName, sizeof(block.codecName), name);

    std::vector<uint8_t> ext;
    if (qt::GetImageDescriptionExtension(desc, qt::FourCC("pasp"), 1, ext) == qt::noErr &&
        ext.size() >= 8) {
      // Taken as the words lie in memory unless that gives an implausible spacing.
      int64_t h = Native32(ext.data()), v = Native32(ext.data() + 4);
      // On a little-endian machine a spacing of 1 stored as 00 00 00 01 first reads as 16777216,
      // well above 0xEFFF (61439). Both words are then read again, even if just one looked wrong,
      // since they share a byte order.
      if (h > 0xEFFF || v > 0xEFFF) {
        h = BigEndian32(ext.data());
        v = BigEndian32(ext.data() + 4);
      }
      Reduce(h, v);
      // A zero h leaves the default pixelAspect. The INT32_MAX tests guard the narrowing in
      // ToRational.
      if (h != 0 && h <= INT32_MAX && v <= INT32_MAX) block.pixelAspect = ToRational(h, v);
    }
    if (qt::GetImageDescriptionExtension(desc, qt::FourCC("clap"), 1, ext) == qt::noErr &&
        ext.size() >= 32) {
      // Four fractions of 8 bytes each, hence the 32-byte minimum. The int32_t casts keep the
      // sign: FF FF FF FF over 2 is -1/2, not a huge ratio.
      for (int k = 0; k < 4; ++k) {
        int64_t num = int32_t(BigEndian32(ext.data() + 8 * k));
        int64_t den = int32_t(BigEndian32(ext.data() + 8 * k + 4));
        Reduce(num, den);
        block.cleanAperture[k] = ToRational(num, den);
      }
    }
    if (qt::GetImageDescriptionExtension(desc, qt::FourCC("fiel"), 1, ext) == qt::noErr &&
        ext.size() >= 2) {
      // A first byte of 1 decides alone; with 2 the second byte picks between modes 2 and 3. Other
      // combinations keep the default mode.
      if (ext[0] == 1)
        block.fieldMode = 1;
      else if (ext[0] == 2 && ext[1] == 14)
        block.fieldMode = 2;
      else if (ext[0] == 2 && ext[1] == 9)
        block.fieldMode = 3;
    }
    if (qt::GetImageDescriptionExtension(desc, qt::FourCC("colr"), 1, ext) == qt::noErr &&
        ext.size() >= 10 && Native32(ext.data()) == 0x6E636C63) {
      // Takes six bytes after the four-byte tag, which is why the extension must hold at least
      // ten.
      std::memcpy(block.colour, ext.data() + 4, 6);
    }
    // Stays -1.0 without a gama extension. The stored value is 16.16 fixed point: 0x00023333 is
    // 144179, and 144179/65536 is about 2.2.
    block.gamma = -1.0;
    if (qt::GetImageDescriptionExtension(desc, qt::FourCC("gama"), 1, ext) == qt::noErr &&
        ext.size() >= 4)
      block.gamma = BigEndian32(ext.data()) / 65536.0;

    // Formats that kPixelFormats does not list are ignored, so outputPixelFormats covers just the
    // formats in the table.
    for (qt::OSType format : qt::GetDecompressorPixelFormats(block.codecType))
      for (auto& f : kPixelFormats)
        if (f.format == format) {
          block.outputPixelFormats |= f.bit;
          if (f.yuv) block.canOutputYuv = true;
        }
    // Placed after the loop so that it overrides it: v210 reports no output formats, whatever the
    // decompressor lists.
    if (block.codecType == qt::FourCC("v210")) {
      block.outputPixelFormats = 0;
      block.canOutputYuv = false;
    }
  }
}

// Needs entry.descriptions sized beforehand, like its video counterpart. A description without
// stream data raises code 1004, while a missing channel layout just leaves the mask at 0.
void QtInternalInfo::GetAudioDataBlockProperties(qt::Media* media, QtAudioTrackInfo& entry) {
  for (int32_t n = 1; n <= entry.descriptionCount; ++n) {
    qt::SampleDescription desc;
    if (media->GetSampleDescription(n, desc) != qt::noErr)
      throw QTInvalidMediaException(
          "[QtInternalInfo::GetAudioDataBlockProperties] Can not get track media", kModule,
          __LINE__, "{19660D30-A254-4f3e-8F81-35E60E5FDFE4}");
    qt::AudioStreamBasicDescription asbd;
    if (qt::GetSoundDescriptionASBD(desc, asbd) != qt::noErr)
      throw QTRunTimeException(
          1004,
          "[QtInternalInfo::GetAudioDataBlockProperties] Can not get auido stream basic "
          "description",
          "{BD7F10A9-83EA-4423-B852-334B656B90A1}", kModule, __LINE__);
    QtAudioDataBlockProperties& block = entry.descriptions[size_t(n - 1)];
    block.sampleRate = asbd.mSampleRate;
    block.bytesPerPacket = int32_t(asbd.mBytesPerPacket);
    block.framesPerPacket = int32_t(asbd.mFramesPerPacket);
    block.bytesPerFrame = int32_t(asbd.mBytesPerFrame);
    block.channelsPerFrame = int32_t(asbd.mChannelsPerFrame);
    // Compressed formats report 0 bits per channel, and 16 is used for them.
    block.bitsPerChannel = asbd.mBitsPerChannel ? int32_t(asbd.mBitsPerChannel) : 16;
    block.formatId = int32_t(asbd.mFormatID);
    block.formatFlags = int32_t(asbd.mFormatFlags);
    block.channelMask = 0;
    std::vector<uint8_t> layout;
    if (qt::GetSoundDescriptionChannelLayout(desc, layout) == qt::noErr &&
        layout.size() >= sizeof(qt::AudioChannelLayout)) {
      // Takes the fixed-size record out of the byte buffer and ignores bytes past it.
      // ChannelLayoutToMask may rewrite the tag, which then changes this copy alone.
      qt::AudioChannelLayout record;
      std::memcpy(&record, layout.data(), sizeof(record));
      block.channelMask = ChannelLayoutToMask(record);
    }
    uint32_t format = qt::GetSoundDescriptionFormat(desc);
    QTGetAudioCodecName(&format, block.codecName);
  }
}

// out must have room for sizeof codecName bytes, terminator included; a plain char pointer does
// not carry its size.
void QtInternalInfo::QTGetAudioCodecName(const uint32_t* format, char* out) {
  std::string name;
  if (!qt::GetSoundCompressorName(*format, name)) name = qt::FourCCText(*format);
  CopyText(out, sizeof(QtAudioDataBlockProperties::codecName), name);
}

// Averages over the steps that have a duration: scale 600 and three steps of 50 give 1800/150, so
// 12/1.
void QtInternalInfo::GetFlashMediaFrameRate(qt::Media* media, Rational32& out) {
  int64_t t = -1, d = 0;
  media->NextInterestingDisplayTime(qt::nextTimeStep | qt::nextTimeEdgeOK, 0, 1.0, t, &d);
  if (t == -1)
    throw QTInvalidMediaException(
        "[QtInternalInfo::GetFlashMediaFrameRate] flash media duration is invalid", kModule,
        __LINE__, "{69C55312-6C7A-4085-878A-39212D508E7B}");
  // The search above already found the first step, so it is counted before the loop. Steps of
  // duration 0 are left out of the count as well as the total, or they would inflate the rate.
  uint64_t steps = d ? 1 : 0, total = d ? uint64_t(d) : 0;
  while (true) {
    media->NextInterestingDisplayTime(qt::nextTimeStep, t, 1.0, t, &d);
    if (t == -1) break;
    if (d) {
      ++steps;
      total += uint64_t(d);
    }
  }
  uint64_t num = uint64_t(movieTimeScale_) * steps, den = total;
  // Reached when every step had duration 0.
  if (den == 0) throw boost::bad_rational();
  uint64_t g = std::gcd(num, den);
  if (g > 1) num /= g, den /= g;
  // Rounds as VideoFrameRate does, but on unsigned values. A numerator that rounds to 0 is settled
  // as 0/1, which ends the loop.
  while (num > 2147483647 || den > 2147483647) {
    num = (num + 5) / 10;
    den = (den + 5) / 10;
    if (den == 0) throw boost::bad_rational();
    if (num == 0) {
      den = 1;
    } else {
      g = std::gcd(num, den);
      num /= g, den /= g;
    }
  }
  out = ToRational(int64_t(num), int64_t(den));
}

// Returns the speaker mask and may also change the caller's layout: for tag 0x7A0006 it returns
// 0x3F and sets the tag to 0x790006.
int32_t ChannelLayoutToMask(qt::AudioChannelLayout& layout) {
  struct Entry {
    // The low 16 bits of a tag are its channel count, and the mask has that many bits set:
    // 0x790006 goes with 0x3F, six bits. New entries should keep to this.
    uint32_t tag;
    int32_t mask;
    // 0 keeps the tag; otherwise this one replaces it, and the mask is the same for both.
    uint32_t rewrite;
  };
  // MPEG 7.1 C (L R C LFE Ls Rs Rls Rrs) holds side and back pairs, the other eight-channel
  // MPEG layouts the front-centre pair.
  static constexpr Entry kTable[] = {
      {0x640001, 0x4, 0},          {0x650002, 0x3, 0},          {0x660002, 0x3, 0},
      {0x670002, 0x3, 0},          {0x6A0002, 0x3, 0},          {0x6C0004, 0x33, 0},
      {0x6D0005, 0x133, 0},        {0x6E0006, 0x10133, 0},      {0x700008, 0x2D033, 0},
      {0x710003, 0x7, 0},          {0x720003, 0x7, 0x710003},   {0x730004, 0x107, 0},
      {0x740004, 0x107, 0x730004}, {0x750005, 0x37, 0},         {0x760005, 0x37, 0x750005},
      {0x770005, 0x37, 0x750005},  {0x780005, 0x37, 0x750005},  {0x790006, 0x3F, 0},
      {0x7A0006, 0x3F, 0x790006},  {0x7B0006, 0x3F, 0x790006},  {0x7C0006, 0x3F, 0x790006},
      {0x7D0007, 0x13F, 0},        {0x8E0007, 0x13F, 0x7D0007}, {0x7E0008, 0xFF, 0},
      {0x7F0008, 0xFF, 0x7E0008},  {0x800008, 0x63F, 0},        {0x810008, 0xFF, 0x7E0008},
      {0x830003, 0x103, 0},        {0x840004, 0x33, 0},         {0x850003, 0xB, 0},
      {0x860004, 0x10B, 0},        {0x870005, 0x3B, 0},         {0x8A0005, 0x3B, 0x870005},
      {0x880004, 0xF, 0},          {0x890005, 0x10F, 0},
  };
  // Here the layout carries the mask itself; its low 18 bits are kept and the rest dropped.
  if (layout.mChannelLayoutTag == qt::kAudioChannelLayoutTag_UseChannelBitmap)
    return int32_t(layout.mChannelBitmap & 0x3FFFF);
  for (auto& e : kTable)
    if (e.tag == layout.mChannelLayoutTag) {
      if (e.rewrite) layout.mChannelLayoutTag = e.rewrite;
      return e.mask;
    }
  // An unlisted tag gives 0, the same value a description without a layout gets.
  return 0;
}

}  // namespace qvqt2
