// Movie audio extraction: the enabled sound tracks, followed through their edit lists, mixed
// (or kept side by side as discrete channels) into interleaved linear PCM. Plain PCM formats
// are read straight from the file; compressed sound is decoded with libavcodec. The output
// runs at the tracks' own sample rate; other rates are refused at the first fill.
#include <algorithm>
#include <cstring>

#include "dv_audio.h"
#include "movie_impl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/avformat_library.h"

namespace platform::quicktime::detail {
namespace {

// Computes a * b / c rounded towards minus infinity, with a 128-bit product so that large times do
// not overflow. Plain division rounds towards zero, so a remainder with differing signs takes one
// off: -1 * 1 / 2 gives -1, not 0. ReadTrack relies on this to round up by negating twice. A zero
// divisor gives 0.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  __int128 p = __int128(a) * b;
  __int128 q = p / c;
  if ((p % c != 0) && ((p < 0) != (c < 0))) --q;
  return int64_t(q);
}

// Maps -1.0..1.0 onto the full 32-bit range, so 0.5 becomes 1073741824. The limits are tested
// first because converting a double that does not fit into int32_t is undefined.
int32_t ClipToInt32(double v) {
  if (v >= 1.0) return INT32_MAX;
  if (v <= -1.0) return INT32_MIN;
  return int32_t(v * 2147483648.0);
}

// One sound track as a source of 32-bit frames at its own rate, by media frame number.
class TrackSource {
 public:
  // Keeps references to the track and its media, so the movie must outlive the source, and the
  // track must have media.
  TrackSource(const TrackImpl& track, const AudioStreamBasicDescription& asbd)
      : track_(track), media_(*track.Impl()), asbd_(asbd) {}
  virtual ~TrackSource() = default;
  int32_t Channels() const { return int32_t(asbd_.mChannelsPerFrame); }
  double Rate() const { return asbd_.mSampleRate; }
  const TrackImpl& Track() const { return track_; }
  // Frames from media frame k; zeros past the end. False on a read or decode failure.
  virtual bool Read(int64_t k, uint32_t n, int32_t* out) = 0;
  // Media time of a media frame and back.
  int64_t FrameOf(int64_t mediaTime) const {
    // Rounds down: in a time scale of 600 at 48000 Hz, media time 1 is frame 80. The rate is cut
    // to a whole number first.
    return MulDiv(mediaTime, int64_t(Rate()), media_.GetTimeScale());
  }

 protected:
  const TrackImpl& track_;
  const MediaImpl& media_;
  AudioStreamBasicDescription asbd_;
};

// Reads uncompressed frames by computing their file position, so no state carries over between
// calls and a read may jump anywhere at no extra cost.
class PcmSource : public TrackSource {
 public:
  using TrackSource::TrackSource;
  bool Read(int64_t k, uint32_t n, int32_t* out) override {
    int32_t ch = Channels();
    // Everything starts as silence, so a read that runs past the last sample needs no further
    // filling.
    std::fill(out, out + size_t(n) * size_t(ch), 0);
    uint32_t bpf = asbd_.mBytesPerFrame;
    uint32_t bytes = asbd_.mBitsPerChannel / 8;
    // A frame too small for its channels yields silence, as does a negative position, but a frame
    // size of zero is a failure. Passing this test also keeps the padding computed in Convert from
    // going below zero.
    if (bpf < bytes * uint32_t(ch) || k < 0) return bpf != 0;
    // One sample per frame: sample k sits in its chunk at k frames from the chunk's first.
    uint64_t i = uint64_t(k);
    while (n && i < media_.Count()) {
      const Chunk& c = media_.ChunkOf(i);
      // Frames are contiguous only within a chunk, so each read stops at the chunk's end. With a
      // first sample of 1000, a count of 500 and i at 1200, 300 frames are left.
      uint64_t inChunk = c.firstSample + c.count - i;
      uint32_t run = uint32_t(std::min<uint64_t>(n, inChunk));
      if (run == 0) break;
      buffer_.resize(size_t(run) * bpf);
      if (!media_.GetFile().Read(c.offset + (i - c.firstSample) * bpf, buffer_.data(),
                                 buffer_.size()))
        return false;
      Convert(buffer_.data(), run, out);
      out += size_t(run) * size_t(ch);
      n -= run;
      i += run;
    }
    return true;
  }

 private:
  // Builds each sample from its bytes, most significant first, and aligns it to the top of 32
  // bits, so that all widths share one full scale when mixed.
  void Convert(const uint8_t* p, uint32_t frames, int32_t* out) const {
    uint32_t bytes = asbd_.mBitsPerChannel / 8;
    bool big = asbd_.mFormatFlags & kAudioFormatFlagIsBigEndian;
    bool isFloat = asbd_.mFormatFlags & kAudioFormatFlagIsFloat;
    bool isSigned = asbd_.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    size_t count = size_t(frames) * asbd_.mChannelsPerFrame;
    // Padding bytes at the end of each frame: 24-bit stereo stored in 8-byte frames has 8 - 3 * 2
    // = 2.
    size_t skip = asbd_.mBytesPerFrame - bytes * asbd_.mChannelsPerFrame;
    for (size_t s = 0; s < count; ++s) {
      uint64_t v = 0;
      for (uint32_t b = 0; b < bytes; ++b) {
        // Little-endian samples are walked from their last byte back, so v comes out the same for
        // either byte order.
        uint32_t at = big ? b : bytes - 1 - b;
        v = v << 8 | p[at];
      }
      p += bytes;
      if (skip && (s + 1) % asbd_.mChannelsPerFrame == 0) p += skip;
      if (isFloat) {
        double d;
        if (bytes == 4) {
          uint32_t u = uint32_t(v);
          float f;
          std::memcpy(&f, &u, 4);
          d = f;
        } else {
          std::memcpy(&d, &v, 8);
        }
        out[s] = ClipToInt32(d);
      } else if (bytes == 1) {
        // Unsigned 8-bit sound rests at 0x80; flipping the top bit moves that to 0 and makes the
        // value signed.
        out[s] = int32_t(uint32_t(isSigned ? uint8_t(v) : uint8_t(v ^ 0x80)) << 24);
      } else {
        // Up to four bytes are shifted up, so 16-bit 0x1234 becomes 0x12340000; wider samples keep
        // their top 32 bits instead.
        uint32_t left = uint32_t(v << (32 - 8 * std::min<uint32_t>(bytes, 4)));
        if (bytes > 4) left = uint32_t(v >> (8 * bytes - 32));
        out[s] = int32_t(left);
      }
    }
  }
  std::vector<uint8_t> buffer_;
};

// Runs the track's packets through a decoder into buf_, a window of frames that begins at media
// frame buf_start_. Reads that move forward continue decoding where the last one stopped; a jump
// goes through Seek, which flushes the decoder.
class DecodedSource : public TrackSource {
 public:
  DecodedSource(const TrackImpl& track, const AudioStreamBasicDescription& asbd)
      : TrackSource(track, asbd) {}
  // These calls accept null pointers, so a source whose Open stopped halfway is released the same
  // way.
  ~DecodedSource() override {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  // Has to succeed before Read, which uses the decoder context without testing it. On false the
  // caller drops the source, and the destructor frees what was allocated.
  bool Open(const SampleDescription& desc) {
    OSType format = GetSoundDescriptionFormat(desc);
    std::vector<uint8_t> extradata;
    AVCodecID id = AV_CODEC_ID_NONE;
    std::vector<uint8_t> esds;
    int32_t index = 1;
    if (format == FourCC("mp4a")) {
      // The 'esds' box sits after the fixed part, possibly inside 'wave'.
      size_t fixed = 36;
      // The version word follows the 16 bytes of size, type, reserved bytes and data reference
      // index. Version 1 adds 16 bytes to the fixed part and version 2 adds 36, so the search for
      // boxes starts at 36, 52 or 72.
      uint16_t version = desc.size() > 17 ? uint16_t(desc[16] << 8 | desc[17]) : 0;
      fixed += version == 1 ? 16 : version == 2 ? 36 : 0;
      if (fixed < desc.size() && FindBox(desc.data() + fixed, desc.size() - fixed, index, esds)) {
        int objectType = 0;
        extradata = EsdsExtradata(esds, objectType);
        // The container's 'mp4a' type also covers MPEG audio layers, told apart by the object type
        // inside 'esds'; other values are taken as AAC.
        id = objectType == 0x6B || objectType == 0x69 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_AAC;
      } else {
        id = AV_CODEC_ID_AAC;
      }
    } else {
      id = platform::MovAudioCodecId(format);
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return false;
    ctx_->sample_rate = int(Rate());
    av_channel_layout_default(&ctx_->ch_layout, Channels());
    ctx_->thread_count = 1;
    if (!extradata.empty()) {
      // The context frees this block with libav's own allocator, so it must come from there. The
      // 64 extra zero bytes are the padding that bit readers may run into, and are not counted in
      // extradata_size.
      ctx_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + 64));
      if (!ctx_->extradata) return false;
      std::memcpy(ctx_->extradata, extradata.data(), extradata.size());
      ctx_->extradata_size = int(extradata.size());
    }
    return avcodec_open2(ctx_, codec, nullptr) == 0;
  }

  bool Read(int64_t k, uint32_t n, int32_t* out) override {
    int32_t ch = Channels();
    std::fill(out, out + size_t(n) * size_t(ch), 0);
    if (k < 0) return true;
    int64_t want_end = k + n;
    // Seeks when nothing is buffered yet, when k lies before the window, or when it is more than
    // 4096 frames past the window's end. A smaller gap is simply decoded through, which keeps the
    // decoder's state continuous.
    if (buf_start_ < 0 || k < buf_start_ ||
        k > buf_start_ + int64_t(buf_.size() / size_t(ch)) + 4096)
      Seek(k);
    // Decodes packet by packet until the window covers the request or the samples run out;
    // whatever is still not covered then stays silent.
    while (buf_start_ + int64_t(buf_.size() / size_t(ch)) < want_end && !ended_)
      if (!DecodeNext()) return false;
    int64_t have = int64_t(buf_.size() / size_t(ch));
    for (int64_t f = k; f < want_end && f - buf_start_ < have; ++f)
      if (f >= buf_start_)
        std::memcpy(out + size_t(f - k) * size_t(ch), &buf_[size_t(f - buf_start_) * size_t(ch)],
                    size_t(ch) * 4);
    // Keep only a little history behind the read position.
    int64_t drop = std::max<int64_t>(0, want_end - buf_start_ - 8192);
    if (drop > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + drop * ch);
      buf_start_ += drop;
    }
    return true;
  }

 private:
  // Walks sibling boxes and descends into 'wave'. The index is shared by reference and counts down
  // across both levels, so the index-th 'esds' is found wherever it sits. The result is the
  // payload without its 8-byte header.
  static bool FindBox(const uint8_t* p, size_t n, int32_t& index, std::vector<uint8_t>& out) {
    ByteReader r(p, n);
    while (r.Left() >= 8) {
      const uint8_t* start = r.Here();
      uint32_t size = r.U32();
      OSType t = r.U32();
      // The size includes the header, so less than 8 could not move the walk forward, and more
      // than what is left would read past the buffer; both end the search.
      if (size < 8 || size - 8 > r.Left()) return false;
      if (t == FourCC("esds") && --index == 0) {
        out.assign(start + 8, start + size);
        return true;
      }
      if (t == FourCC("wave") && FindBox(start + 8, size - 8, index, out)) return true;
      r.Skip(size - 8);
    }
    return false;
  }

  // Restarts decoding near frame k. The buffer, the decoder's state and ended_ are reset together,
  // as old output would not join up with the new position.
  void Seek(int64_t k) {
    avcodec_flush_buffers(ctx_);
    buf_.clear();
    ended_ = false;
    uint64_t i = 0;
    int64_t mediaTime = MulDiv(k, media_.GetTimeScale(), int64_t(Rate()));
    // When no sample is found for the time, decoding starts again from the first one.
    if (!media_.SampleAtDecode(mediaTime, i)) i = 0;
    // One packet before, so the decoder's overlap is filled when k's packet comes out.
    warmup_ = i > 0 ? 1 : 0;
    next_ = i - uint64_t(warmup_);
    // The window starts at the packet after the warm-up one, since Append discards the warm-up
    // output. For sample 5, next_ is 4 and buf_start_ is the first frame of sample 5.
    buf_start_ = FrameOf(media_.Dts(next_ + uint64_t(warmup_)));
    if (next_ >= media_.Count()) ended_ = true;
  }

  // Feeds one media sample to the decoder and appends whatever comes out, which may be nothing
  // yet, so Read calls it in a loop. Running out of samples is a success that sets ended_; false
  // means a failed read or allocation, or an implausible duration.
  bool DecodeNext() {
    if (next_ >= media_.Count()) {
      ended_ = true;
      return true;
    }
    std::vector<uint8_t> bytes;
    SampleInfo info;
    if (media_.GetSample(media_.Dts(next_), &bytes, info) != noErr) return false;
    ++next_;
    if (av_new_packet(packet_, int(bytes.size())) < 0) return false;
    std::memcpy(packet_->data, bytes.data(), bytes.size());
    int err = avcodec_send_packet(ctx_, packet_);
    // The decoder holds its own reference to the data by now, so the packet can be reused for the
    // next sample.
    av_packet_unref(packet_);
    if (err < 0 && err != AVERROR(EAGAIN)) {
      // A damaged packet decodes as silence of its own length, as a player would; a length
      // past any codec's packet is a damaged sample table, not sound to make up.
      const int64_t silence = FrameOf(info.decodeDuration);
      // The duration comes from the file, and this check keeps it from growing the buffer without
      // bound: more than 1048576 frames of silence is refused.
      if (silence < 0 || silence > kMostPacketSamples) return false;
      Append(nullptr, int(silence));
      return true;
    }
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      Append(frame_, frame_->nb_samples);
      av_frame_unref(frame_);
    }
    return true;
  }

  // Far more than the longest packet of any sound codec the movies carry.
  static constexpr int64_t kMostPacketSamples = int64_t{1} << 20;

  // Adds decoded frames to the window, or silence when f is null. The resize zero-fills, so
  // silence needs no more work, and neither do track channels that the decoder did not deliver.
  void Append(const AVFrame* f, int samples) {
    if (warmup_ > 0) {
      // Each warm-up output is thrown away whole; it only served to prime the decoder and lies
      // before buf_start_.
      --warmup_;
      return;
    }
    if (samples <= 0) return;
    int32_t ch = Channels();
    size_t base = buf_.size();
    buf_.resize(base + size_t(samples) * size_t(ch), 0);
    if (!f) return;
    // The decoder may report another channel count than the sound description; only channels that
    // both have are copied.
    int fch = std::min<int>(f->ch_layout.nb_channels, ch);
    auto fmt = AVSampleFormat(f->format);
    bool planar = av_sample_fmt_is_planar(fmt);
    for (int s = 0; s < samples; ++s)
      for (int c = 0; c < fch; ++c) {
        const uint8_t* p = planar ? f->extended_data[c] : f->extended_data[0];
        // Planar formats keep one array per channel, while packed ones interleave: in stereo,
        // channel 1 of sample 3 is at 3 * 2 + 1 = 7.
        size_t at = planar ? size_t(s) : size_t(s) * size_t(f->ch_layout.nb_channels) + size_t(c);
        int32_t v = 0;
        // Switching on the packed form lets one case serve both layouts, as the index already
        // accounts for the difference.
        switch (av_get_packed_sample_fmt(fmt)) {
          case AV_SAMPLE_FMT_FLT:
            v = ClipToInt32(reinterpret_cast<const float*>(p)[at]);
            break;
          case AV_SAMPLE_FMT_DBL:
            v = ClipToInt32(reinterpret_cast<const double*>(p)[at]);
            break;
          case AV_SAMPLE_FMT_S16:
            v = int32_t(reinterpret_cast<const int16_t*>(p)[at]) << 16;
            break;
          case AV_SAMPLE_FMT_S32:
            v = reinterpret_cast<const int32_t*>(p)[at];
            break;
          case AV_SAMPLE_FMT_U8:
            v = int32_t(uint32_t(p[at] ^ 0x80) << 24);
            break;
          default:
            break;
        }
        buf_[base + size_t(s) * size_t(ch) + size_t(c)] = v;
      }
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Interleaved 32-bit frames; the size is kept a multiple of the channel count, as frame counts
  // are derived by dividing by it.
  std::vector<int32_t> buf_;
  // Media frame number of the first frame in buf_; -1 until the first Seek, which makes the first
  // Read seek.
  int64_t buf_start_ = -1;
  // The next media sample to send to the decoder, counted from 0.
  uint64_t next_ = 0;
  int warmup_ = 0;
  bool ended_ = false;
};

// DV sound: each sample of the track is a whole DV frame, lasting as many sound samples as the
// frame carries; its samples are taken out of the frame's audio blocks.
class DvSource : public TrackSource {
 public:
  using TrackSource::TrackSource;
  bool Read(int64_t k, uint32_t n, int32_t* out) override {
    const int32_t ch = Channels();
    std::fill(out, out + size_t(n) * size_t(ch), 0);
    while (n && k >= 0) {
      uint64_t i = 0;
      const int64_t mediaTime = MulDiv(k, media_.GetTimeScale(), int64_t(Rate()));
      if (!media_.SampleAtDecode(mediaTime, i) || i >= media_.Count()) break;
      const int64_t first = FrameOf(media_.Dts(i)),
                    length = FrameOf(media_.Dts(i) + media_.Dur(i)) - first;
      if (k >= first + length) break;  // past the last frame
      // Successive reads often fall within the same DV frame, so the last decoded one is kept and
      // reused.
      if (i != decoded_ && !Decode(i)) return false;
      const int64_t have = int64_t(samples_.size() / size_t(ch));
      // One turn stays within one DV frame; the loop then looks up the next.
      const uint32_t run = uint32_t(std::min<int64_t>(n, first + length - k));
      for (uint32_t f = 0; f < run; ++f) {
        const int64_t at = k - first + f;
        // The frame may carry fewer samples than its duration calls for; the missing ones stay
        // silent.
        if (at >= 0 && at < have)
          std::copy_n(&samples_[size_t(at) * size_t(ch)], size_t(ch), out + size_t(f) * size_t(ch));
      }
      out += size_t(run) * size_t(ch);
      n -= run;
      k += run;
    }
    return true;
  }

 private:
  // Replaces samples_ with the sound of media sample i, interleaved in the track's channel count.
  bool Decode(uint64_t i) {
    frame_.resize(media_.Size(i));
    if (!media_.GetFile().Read(media_.Offset(i), frame_.data(), frame_.size())) return false;
    DvAudioFormat format;
    if (!DecodeDvAudio(frame_.data(), frame_.size(), Channels(), format, samples_)) return false;
    // A frame recorded at another rate than the track's is heard as silence.
    if (format.sampleRate != 0 && format.sampleRate != int32_t(Rate())) samples_.clear();
    decoded_ = i;
    return true;
  }

  std::vector<uint8_t> frame_;
  std::vector<int32_t> samples_;
  // Index of the last sample decoded; the initial value matches no sample, so the first read
  // decodes.
  uint64_t decoded_ = UINT64_MAX;
};

// Pulls the same stretch of movie time from every source, adds the results up and writes them in
// the output format. It holds a reference to the movie, which must outlive it, and position_
// carries the place from one Fill to the next.
class AudioExtractionImpl : public Movie::AudioExtraction {
 public:
  AudioExtractionImpl(const MovieImpl& movie) : movie_(movie) {}

  // Builds one source for each enabled sound track with media, and must succeed before the other
  // calls. A track that cannot be described or decoded fails the whole extraction instead of being
  // left out of the mix. The format comes from the track's first sample description.
  OSErr Init() {
    for (auto& t : movie_.Tracks()) {
      if (!t->IsEnabled() || t->Boxes().handler != SoundMediaType || !t->Impl()) continue;
      SampleDescription desc;
      AudioStreamBasicDescription asbd;
      if (t->Impl()->GetSampleDescription(1, desc) || GetSoundDescriptionASBD(desc, asbd))
        return invalidMedia;
      std::unique_ptr<TrackSource> source;
      if (asbd.mFormatID == kAudioFormatLinearPCM) {
        source = std::make_unique<PcmSource>(*t, asbd);
      } else if (asbd.mFormatID == FourCC("dvca")) {
        source = std::make_unique<DvSource>(*t, asbd);
      } else {
        auto decoded = std::make_unique<DecodedSource>(*t, asbd);
        if (!decoded->Open(desc)) return noCodecErr;
        source = std::move(decoded);
      }
      // Added for every source, even when the track has no layout and the entry stays empty, so
      // that layouts_ and sources_ share their indices.
      layouts_.emplace_back();
      GetSoundDescriptionChannelLayout(desc, layouts_.back());
      sources_.push_back(std::move(source));
    }
    if (sources_.empty()) return invalidTrack;
    // The first track sets the output rate; Fill refuses to run if another track differs.
    rate_ = sources_[0]->Rate();
    UpdateOutput();
    return noErr;
  }

  // Call this before SetASBD: recomputing the channel count also puts the output back to the
  // default float format.
  OSErr SetDiscrete(bool discrete) override {
    discrete_ = discrete;
    UpdateOutput();
    return noErr;
  }
  OSErr GetASBD(AudioStreamBasicDescription& out) override {
    out = out_;
    return noErr;
  }
  // Takes little-endian PCM without padding, as 32-bit float or 8- to 32-bit integers, in the
  // current channel count. Stereo at 24 bits must thus have 6 bytes per frame. A differing rate is
  // accepted here and only noted for Fill.
  OSErr SetASBD(const AudioStreamBasicDescription& in) override {
    uint32_t bits = in.mBitsPerChannel;
    bool isFloat = in.mFormatFlags & kAudioFormatFlagIsFloat;
    if (in.mFormatID != kAudioFormatLinearPCM || in.mChannelsPerFrame != out_.mChannelsPerFrame ||
        (isFloat ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32)) ||
        in.mBytesPerFrame != in.mChannelsPerFrame * bits / 8 ||
        (in.mFormatFlags & kAudioFormatFlagIsBigEndian))
      return paramErr;
    out_ = in;
    // Resampling is not offered; a fill at another rate fails instead of playing wrongly.
    rate_ok_ = in.mSampleRate == rate_;
    return noErr;
  }
  OSErr GetChannelLayoutSize(uint32_t& size) override {
    size = uint32_t(Layout().size());
    return noErr;
  }
  OSErr GetChannelLayout(std::vector<uint8_t>& out) override {
    out = Layout();
    return noErr;
  }
  OSErr SetCurrentTime(int64_t frame, int32_t scale) override {
    if (scale <= 0 || frame < 0) return paramErr;
    // Converts to frames at the extraction's rate: frame 22050 in a scale of 44100 becomes
    // position 24000 at 48000 Hz.
    position_ = MulDiv(frame, int64_t(rate_), scale);
    return noErr;
  }

  OSErr Fill(uint8_t* buffer, uint32_t bufferBytes, uint32_t& frames, bool& complete) override {
    complete = false;
    if (!rate_ok_) return paramErr;
    for (auto& s : sources_)
      if (s->Rate() != rate_) return paramErr;
    uint32_t outCh = out_.mChannelsPerFrame;
    uint32_t bpf = out_.mBytesPerFrame;
    if (bpf == 0) return paramErr;
    // Cuts the request down to the whole frames that fit the buffer; 1000 bytes at 8 bytes per
    // frame allow 125.
    frames = std::min(frames, bufferBytes / bpf);
    int64_t end = EndFrame();
    if (position_ >= end) {
      frames = 0;
      complete = true;
      return noErr;
    }
    // The last delivery is shortened to the end of the audio, so a call can return frames and set
    // complete together.
    frames = uint32_t(std::min<int64_t>(frames, end - position_));
    // Sums are kept in 64 bits, so that several loud tracks cannot wrap around; Write clamps them
    // once all are added.
    std::vector<int64_t> mix(size_t(frames) * outCh, 0);
    uint32_t firstChannel = 0;
    for (auto& s : sources_) {
      std::vector<int32_t> got(size_t(frames) * size_t(s->Channels()));
      // position_ has not moved yet, so after a failure the next Fill asks for the same frames
      // again.
      if (!ReadTrack(*s, position_, frames, got.data())) return eofErr;
      for (uint32_t f = 0; f < frames; ++f)
        for (int32_t c = 0; c < s->Channels(); ++c) {
          // Discrete tracks are laid side by side: a stereo track followed by a mono one fills
          // channels 0, 1 and 2. Otherwise each track starts at channel 0, and the mono one is
          // added to the first channel alone.
          uint32_t oc = discrete_ ? firstChannel + uint32_t(c) : uint32_t(c);
          if (oc < outCh)
            mix[size_t(f) * outCh + oc] += got[size_t(f) * size_t(s->Channels()) + size_t(c)];
        }
      if (discrete_) firstChannel += uint32_t(s->Channels());
    }
    Write(mix, buffer);
    position_ += frames;
    complete = position_ >= end;
    return noErr;
  }

 private:
  // Derives the output description from the sources. Discrete output needs the sum of their
  // channels and mixed output the largest count, so stereo plus mono gives 3 or 2.
  void UpdateOutput() {
    uint32_t channels = 0;
    for (auto& s : sources_)
      channels = discrete_ ? channels + uint32_t(s->Channels())
                           : std::max(channels, uint32_t(s->Channels()));
    // By default: 32-bit float, interleaved, at the tracks' rate.
    out_.mSampleRate = rate_;
    out_.mFormatID = kAudioFormatLinearPCM;
    out_.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    out_.mChannelsPerFrame = channels;
    out_.mBitsPerChannel = 32;
    out_.mBytesPerFrame = out_.mBytesPerPacket = channels * 4;
    out_.mFramesPerPacket = 1;
  }

  // Picks the layout in order of preference: discrete when asked for, then the first track's own
  // record if that track has as many channels as the output, then a standard tag for the count.
  std::vector<uint8_t> Layout() const {
    std::vector<uint8_t> out(sizeof(AudioChannelLayout));
    AudioChannelLayout layout;
    uint32_t n = out_.mChannelsPerFrame;
    if (discrete_) {
      // The low 16 bits of a layout tag hold the channel count, so four channels give 0x930004.
      layout.mChannelLayoutTag = 0x930000 | n;  // discrete, in order
    } else if (sources_.size() >= 1 && !layouts_[0].empty() &&
               uint32_t(sources_[0]->Channels()) == n) {
      return layouts_[0];
    } else {
      switch (n) {
        case 1:
          layout.mChannelLayoutTag = 0x640001;
          break;
        case 2:
          layout.mChannelLayoutTag = 0x650002;
          break;
        case 6:
          layout.mChannelLayoutTag = 0x790006;
          break;
        case 8:
          layout.mChannelLayoutTag = 0x7E0008;
          break;
        default:
          layout.mChannelLayoutTag = 0x930000 | n;
          break;
      }
    }
    std::memcpy(out.data(), &layout, sizeof(layout));
    return out;
  }

  // The audio ends where the last edit of the longest track ends. Taking the back of the list
  // relies on edits being in time order. An end at 1800 in a movie scale of 600 is frame 144000 at
  // 48000 Hz.
  int64_t EndFrame() const {
    int64_t end = 0;
    int32_t ms = movie_.GetTimeScale();
    for (auto& s : sources_) {
      auto& edits = s->Track().Edits();
      int64_t t = edits.empty() ? 0 : edits.back().start + edits.back().duration;
      end = std::max(end, MulDiv(t, int64_t(rate_), ms));
    }
    return end;
  }

  // Frames of one track from output frame p on, through its edits; silence outside them.
  bool ReadTrack(TrackSource& s, int64_t p, uint32_t n, int32_t* out) {
    int32_t ch = s.Channels();
    int32_t ms = movie_.GetTimeScale();
    int64_t rate = int64_t(rate_);
    int32_t mediaScale = s.Track().Impl()->GetTimeScale();
    // Each turn handles one stretch, either a gap or a part of one edit, and moves out, n and p on
    // together.
    while (n) {
      const Edit* edit = nullptr;
      int64_t movieTime = MulDiv(p, ms, rate);
      for (auto& e : s.Track().Edits())
        if (movieTime >= e.start && movieTime < e.start + e.duration) edit = &e;
      uint32_t run = n;
      if (!edit) {
        // Silences the whole remainder, though only the part up to the next edit is consumed;
        // later turns overwrite the rest.
        std::fill(out, out + size_t(n) * size_t(ch), 0);
        int64_t next = INT64_MAX;
        for (auto& e : s.Track().Edits())
          if (e.start > movieTime) next = std::min(next, MulDiv(e.start, rate, ms));
        if (next != INT64_MAX && next > p) run = uint32_t(std::min<int64_t>(n, next - p));
      } else {
        // MulDiv rounds down, so negating before and after rounds up. An edit ending at 1001 in a
        // scale of 30000 ends at 1601.6 frames at 48000 Hz, thus 1602, and the frame it partly
        // covers still belongs to it.
        int64_t editEnd = -MulDiv(-(edit->start + edit->duration), rate, ms);  // rounded up
        // At least one frame is taken, so that rounding can never leave the loop standing still.
        run = uint32_t(std::max<int64_t>(1, std::min<int64_t>(n, editEnd - p)));
        // A negative media time marks an empty edit, which lasts its duration in silence.
        if (edit->mediaTime < 0) {
          std::fill(out, out + size_t(run) * size_t(ch), 0);
        } else {
          int64_t startFrame = MulDiv(edit->start, rate, ms);
          // The media time is converted with the media's scale and the distance into the edit is
          // added in frames. An edit at frame 48000 that shows media frame 1024 reads frame 1124
          // when p is 48100. This holds because Fill has checked that the track runs at the output
          // rate.
          int64_t mediaFrame = MulDiv(edit->mediaTime, rate, mediaScale) + (p - startFrame);
          if (!s.Read(mediaFrame, run, out)) return false;
        }
      }
      out += size_t(run) * size_t(ch);
      n -= run;
      p += run;
    }
    return true;
  }

  // Turns the mixed sums into the output format. The caller's buffer must hold all of mix, which
  // Fill ensures by limiting the frame count.
  void Write(const std::vector<int64_t>& mix, uint8_t* p) const {
    uint32_t bits = out_.mBitsPerChannel;
    bool isFloat = out_.mFormatFlags & kAudioFormatFlagIsFloat;
    bool isSigned = out_.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    for (int64_t v : mix) {
      // Sums beyond full scale are held at the limit, as wrapping would turn a loud peak into its
      // opposite.
      int32_t s = int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      if (isFloat) {
        float f = float(double(s) / 2147483648.0);
        std::memcpy(p, &f, 4);
        p += 4;
        continue;
      }
      if (bits == 8) {
        // The top byte is the 8-bit sample; unsigned output has its top bit flipped so that
        // silence becomes 0x80.
        uint8_t b = uint8_t(uint32_t(s) >> 24);
        *p++ = isSigned ? b : uint8_t(b ^ 0x80);
        continue;
      }
      // Keeps the top bits and stores them low byte first: 0x12345678 at 16 bits becomes 0x1234,
      // written as 34 12.
      uint32_t u = uint32_t(s) >> (32 - bits);
      for (uint32_t b = 0; b < bits / 8; ++b) *p++ = uint8_t(u >> (8 * b));
    }
  }

  const MovieImpl& movie_;
  std::vector<std::unique_ptr<TrackSource>> sources_;
  std::vector<std::vector<uint8_t>> layouts_;
  AudioStreamBasicDescription out_;
  double rate_ = 0;
  // Cleared by SetASBD when the requested rate differs from rate_; Fill then fails with paramErr.
  bool rate_ok_ = true;
  bool discrete_ = false;
  // The next output frame to deliver, counted from the start of the movie at rate_.
  int64_t position_ = 0;
};

}  // namespace

// Returns null with the reason in error when no extraction can be set up. The result refers to the
// movie and must not be used after it is gone.
std::unique_ptr<Movie::AudioExtraction> CreateAudioExtraction(const MovieImpl& movie,
                                                              OSErr& error) {
  auto extraction = std::make_unique<AudioExtractionImpl>(movie);
  error = extraction->Init();
  if (error) return nullptr;
  return extraction;
}

}  // namespace platform::quicktime::detail
