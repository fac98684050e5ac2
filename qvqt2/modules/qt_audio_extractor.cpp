// The movie's sound as interleaved PCM, one second per unit, through the movie audio
// extraction of the extractor's own movie instance.
#include <boost/format.hpp>
#include <cstring>

#include "qt_extractors.h"
#include "qvqt2/exceptions.h"

namespace qvqt2::detail {
namespace {

// Delivers the selected sound tracks of a movie as LPCM blocks of one second, up to an optional
// end time. Init must run first, because the other steps rely on the movie it opens and on the
// borrowed track table. DescribeOutput probes the format with a short-lived session of its own,
// while Configure selects tracks and stores the wanted format. The next NextUnit without a session
// opens the lasting one, applies format and range, and later calls read on from it. DescribeOutput
// and Configure switch tracks on the same movie, so Configure has to follow the last probe.
constexpr const char* kModule = "qvqt2\\modules\\qt_audio_extractor";

qt::MoviePtr OpenMovie(const std::string& path, bool dontAsk, const char* message, const char* id) {
  qt::MovieProperties properties;
  properties.path = path;
  properties.dontAskUnresolved = dontAsk;
  qt::MoviePtr movie;
  qt::OSErr err = qt::Movie::Open(properties, movie);
  if (err)
    throw QTOpenFileException((boost::format(message) % err).str(), kModule, __LINE__, path, id);
  movie->SetPlayHints(0, 0x100);
  movie->SetActive(true);
  return movie;
}

// mChannelsPerFrame must already be filled in, since the frame size is derived from it: 2 channels
// at 16 bits give 2 * 16 / 8 = 4 bytes. Packet and frame get the same size, so a packet is one
// frame.
void SetLpcm(qt::AudioStreamBasicDescription& asbd, uint32_t bits) {
  asbd.mFormatID = qt::kAudioFormatLinearPCM;
  asbd.mBitsPerChannel = bits;
  asbd.mFormatFlags = bits > 8 ? 12 : 8;
  asbd.mBytesPerFrame = asbd.mBytesPerPacket = asbd.mChannelsPerFrame * bits / 8;
}

}  // namespace

QtAudioExtractor::~QtAudioExtractor() = default;

void QtAudioExtractor::Init(bool dontAskUnresolved, const std::string& path,
                            const QtMovieInfo* info) {
  movie_ = OpenMovie(path, dontAskUnresolved, "failed to open movie file. (err = %d)",
                     "{EEE50F55-52A8-4277-843A-E8605F31E58F}");
  info_ = info;
}

// Enables the listed tracks and disables the other sound tracks in the table, so an earlier
// selection leaves nothing behind. The numbers are movie-wide track indexes, not positions in
// soundTracks.
void QtAudioExtractor::SelectTracks(const std::vector<int32_t>& tracks) {
  for (const QtAudioTrackInfo& entry : info_->soundTracks) {
    qt::Track* track = movie_->GetIndTrack(entry.trackNumber);
    if (!track)
      throw QTInvalidTrackException(
          (boost::format("movie does not contain the streamIndex(%d)") % entry.trackNumber).str(),
          kModule, __LINE__, "{8E148862-21D4-47f9-ABFF-512FE0789346}");
    track->SetEnabled(std::find(tracks.begin(), tracks.end(), entry.trackNumber) != tracks.end());
  }
}

void QtAudioExtractor::DescribeOutput(const std::vector<int32_t>& tracks, bool keepLayout,
                                      int32_t& sampleRate, int32_t& bits, int32_t& channels,
                                      int32_t& mask) {
  SelectTracks(tracks);
  std::unique_ptr<qt::Movie::AudioExtraction> extraction;
  sampleRate = bits = channels = mask = 0;
  // Failure to open a session is reported as four zeros rather than as an exception.
  if (movie_->BeginAudioExtraction(extraction)) return;
  if (!keepLayout) extraction->SetDiscrete(true);
  qt::AudioStreamBasicDescription asbd;
  extraction->GetASBD(asbd);
  SetLpcm(asbd, asbd.mBitsPerChannel);
  bool written = extraction->SetASBD(asbd) == qt::noErr;
  channels = int32_t(asbd.mChannelsPerFrame);
  sampleRate = int32_t(asbd.mSampleRate);
  bits = int32_t(asbd.mBitsPerChannel);
  mask = 0;
  if (keepLayout && written) {
    uint32_t size = 0;
    std::vector<uint8_t> layout;
    // Both the announced size and the returned buffer must cover the fixed record, or the copy
    // would read past the end; otherwise mask stays 0.
    if (extraction->GetChannelLayoutSize(size) == qt::noErr &&
        size >= sizeof(qt::AudioChannelLayout) &&
        extraction->GetChannelLayout(layout) == qt::noErr && layout.size() >= size) {
      qt::AudioChannelLayout record;
      std::memcpy(&record, layout.data(), sizeof(record));
      mask = ChannelLayoutToMask(record);
    }
  }
}

void QtAudioExtractor::Configure(const std::vector<int32_t>& tracks, bool keepLayout,
                                 int32_t channels, int32_t bitsPerSample, int32_t sampleRate,
                                 int32_t channelMask) {
  SelectTracks(tracks);
  keepLayout_ = keepLayout;
  channels_ = channels;
  bitsPerSample_ = bitsPerSample;
  sampleRate_ = sampleRate;
  channelMask_ = channelMask;
}

void QtAudioExtractor::Reset() {
  extraction_.reset();
  // Clearing this lets NextUnit open a new session after the end was reached; Stop leaves it as it
  // is.
  finished_ = false;
}

void QtAudioExtractor::Stop() {
  extraction_.reset();
}

qvstream::MediaUnitPtr QtAudioExtractor::NextUnit() {
  if (finished_) return nullptr;
  if (!extraction_) {
    if (movie_->BeginAudioExtraction(extraction_))
      throw QTRunTimeException(1015, "There is an error when extract audio samples",
                               "{5220AECC-9C68-400a-92A0-E4B04CF48E11}", kModule, __LINE__);
    if (!keepLayout_) extraction_->SetDiscrete(true);
    qt::AudioStreamBasicDescription asbd;
    extraction_->GetASBD(asbd);
    asbd.mSampleRate = sampleRate_;
    SetLpcm(asbd, uint32_t(bitsPerSample_));
    extraction_->SetASBD(asbd);
    uint32_t layoutSize = 0;
    extraction_->GetChannelLayoutSize(layoutSize);
    uint64_t rate = uint64_t(asbd.mSampleRate);
    uint64_t scale = uint64_t(movie_->GetTimeScale());
    // Movie time becomes a frame position: at 48000 Hz and time scale 600, a start of 1200 is
    // 48000 * 1200 / 600 = frame 96000. Without a start, the length below counts from 0.
    if (rangeStart_ != -1)
      extraction_->SetCurrentTime(int64_t(rate * uint64_t(rangeStart_) / scale), int32_t(rate));
    if (rangeEnd_ != -1)
      totalFrames_ =
          int64_t((rangeStart_ != -1 ? uint64_t(rangeEnd_ - rangeStart_) : uint64_t(rangeEnd_)) *
                  rate / scale);
    deliveredFrames_ = 0;
    framesPerUnit_ = int32_t(rate);
    channelsPerFrame_ = asbd.mChannelsPerFrame;
    pcmInfo_ = new PcmInfo(int32_t(rate), int32_t(channelsPerFrame_), bitsPerSample_, channelMask_);
  }
  if (framesPerUnit_ <= 0 || channelsPerFrame_ == 0)
    throw QTRunTimeException(1015, "There is an error when extract audio samples",
                             "{5220AECC-9C68-400a-92A0-E4B04CF48E11}", kModule, __LINE__);
  boost::intrusive_ptr<IlvPcmUnit> unit(new IlvPcmUnit(pcmInfo_, uint32_t(framesPerUnit_)));
  uint32_t frames = uint32_t(framesPerUnit_);
  // The last unit is cut to the range: with 120000 frames in total and 96000 delivered, 24000
  // remain. At zero, Fill is skipped.
  if (rangeEnd_ != -1 && totalFrames_ - deliveredFrames_ < int64_t(frames))
    frames = uint32_t(std::max<int64_t>(0, totalFrames_ - deliveredFrames_));
  bool complete = false;
  qt::OSErr err = frames
                      ? extraction_->Fill(unit->GetBuffer(), unit->GetCapacity(), frames, complete)
                      : qt::noErr;
  if (err)
    throw QTRunTimeException(1015, "There is an error when extract audio samples",
                             "{5220AECC-9C68-400a-92A0-E4B04CF48E11}", kModule, __LINE__);
  bool done = false;
  if (rangeEnd_ != -1) {
    deliveredFrames_ += frames;
    done = deliveredFrames_ >= totalFrames_;
  }
  if (complete || done) {
    finished_ = true;
    extraction_.reset();
    // A closing unit that holds frames is still returned, and the next call answers null through
    // finished_.
    if (frames == 0) return nullptr;
  }
  unit->SetSize(frames * channelsPerFrame_ * uint32_t(pcmInfo_->GetContainerSize()));
  return unit;
}

}  // namespace qvqt2::detail
