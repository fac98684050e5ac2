// Files without a movie box (DV streams, MP3, AIFF, WAVE ...) are opened through libavformat:
// its packets become the sample tables of our own tracks, so everything above reads them the
// same way. Only streams whose packets are plain byte ranges of the file are offered, and
// nothing of a Flash file but its embedded streams. The sound of a DV stream lives inside its
// frames: it becomes a DV sound track whose samples are the frames themselves.
#include <algorithm>
#include <cstring>

#include "box_reader.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/avcodec_library.h"
#include "platform/avformat_library.h"

namespace platform::quicktime::detail {
namespace {

void Put16(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  d[at] = uint8_t(v >> 8);
  d[at + 1] = uint8_t(v);
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

OSType MovTag(const AVCodecTag* table, AVCodecID id) {
  const AVCodecTag* const tags[] = {table, nullptr};
  unsigned tag = platform::Avformat()->codec_get_tag(tags, id);
  return OSType(tag & 0xFF) << 24 | OSType((tag >> 8) & 0xFF) << 16 |
         OSType((tag >> 16) & 0xFF) << 8 | OSType(tag >> 24);
}

struct Packet {
  int64_t pos, dts, pts, duration;
  uint32_t size;
  bool key;
};

SampleDescription VideoDescription(const AVCodecParameters* p) {
  SampleDescription d(86, 0);
  Put32(d, 0, 86);
  Put32(d, 4, MovTag(platform::Avformat()->get_mov_video_tags(), p->codec_id));
  Put16(d, 14, 1);
  Put16(d, 32, uint32_t(p->width));
  Put16(d, 34, uint32_t(p->height));
  Put32(d, 36, 72u << 16);
  Put32(d, 40, 72u << 16);
  Put16(d, 48, 1);
  Put16(d, 82, 24);
  Put16(d, 84, 0xFFFF);
  return d;
}

// A sound description for the stream; PCM as one-frame samples.
bool SoundDescription(const AVCodecParameters* p, SampleDescription& d, uint32_t& bytesPerFrame) {
  OSType format = 0;
  int bits = 16;
  bool little = false;
  bool pcm = true;
  switch (p->codec_id) {
    case AV_CODEC_ID_PCM_S16LE:
      format = FourCC("sowt");
      break;
    case AV_CODEC_ID_PCM_S16BE:
      format = FourCC("twos");
      break;
    case AV_CODEC_ID_PCM_S24BE:
      format = FourCC("in24"), bits = 24;
      break;
    case AV_CODEC_ID_PCM_S24LE:
      format = FourCC("in24"), bits = 24, little = true;
      break;
    case AV_CODEC_ID_PCM_S32BE:
      format = FourCC("in32"), bits = 32;
      break;
    case AV_CODEC_ID_PCM_S32LE:
      format = FourCC("in32"), bits = 32, little = true;
      break;
    case AV_CODEC_ID_PCM_U8:
      format = FourCC("raw "), bits = 8;
      break;
    case AV_CODEC_ID_PCM_S8:
      format = FourCC("twos"), bits = 8;
      break;
    default:
      format = MovTag(platform::Avformat()->get_mov_audio_tags(), p->codec_id);
      pcm = false;
      break;
  }
  int channels = p->ch_layout.nb_channels;
  if (!format || channels <= 0 || p->sample_rate <= 0 || p->sample_rate > 65535) return false;
  size_t size = little ? 36 + 10 : 36;
  d.assign(size, 0);
  Put32(d, 0, uint32_t(size));
  Put32(d, 4, format);
  Put16(d, 14, 1);
  Put16(d, 24, uint32_t(channels));
  Put16(d, 26, uint32_t(bits));
  Put32(d, 32, uint32_t(p->sample_rate) << 16);
  if (little) {
    Put32(d, 36, 10);
    std::memcpy(&d[40], "enda", 4);
    Put16(d, 44, 1);
  }
  bytesPerFrame = pcm ? uint32_t(channels * bits / 8) : 0;
  return true;
}

// The DV sound track over the frames of the video track: one sample per frame, lasting as many
// sound samples as the demuxer took out of that frame (the frame's nominal share when it took
// none), at the sound's own rate. False when the stream has no sound.
bool DvSoundTrack(const AVFormatContext* ctx, const std::vector<std::vector<Packet>>& packets,
                  const TrackBoxes& video, TrackBoxes& t) {
  int rate = 0, channels = 0;
  std::vector<std::pair<int64_t, int64_t>> lengths;  // frame position, sound samples
  for (unsigned s = 0; s < ctx->nb_streams; ++s) {
    const AVCodecParameters* p = ctx->streams[s]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_AUDIO || packets[s].empty() || p->sample_rate <= 0 ||
        p->ch_layout.nb_channels <= 0)
      continue;
    if (rate == 0) {
      rate = p->sample_rate;
      for (const Packet& k : packets[s])
        lengths.emplace_back(k.pos, int64_t(k.size) / (2 * p->ch_layout.nb_channels));
    }
    if (p->sample_rate == rate) channels += p->ch_layout.nb_channels;
  }
  if (rate == 0 || rate > 65535 || channels > 8 || video.chunks.empty()) return false;
  std::sort(lengths.begin(), lengths.end());
  const int64_t frameTime = video.stts.empty() ? 0 : video.stts[0].value;
  const int64_t nominal =
      video.mediaTimeScale > 0 ? std::max<int64_t>(1, frameTime * rate / video.mediaTimeScale) : 1;
  SampleDescription d(36, 0);
  Put32(d, 0, 36);
  Put32(d, 4, FourCC("dvca"));
  Put16(d, 14, 1);
  Put16(d, 24, uint32_t(channels));
  Put16(d, 26, 16);
  Put32(d, 32, uint32_t(rate) << 16);
  t.id = int32_t(ctx->nb_streams) + 1;
  t.flags = 0xF;
  t.handler = SoundMediaType;
  t.mediaTimeScale = rate;
  t.descriptions.push_back(d);
  t.allSync = true;
  t.sizes = video.sizes;
  t.chunks = video.chunks;
  t.sampleCount = video.sampleCount;
  int64_t time = 0;
  for (uint64_t i = 0; i < video.chunks.size(); ++i) {
    const int64_t pos = int64_t(video.chunks[i].offset);
    auto it = std::lower_bound(lengths.begin(), lengths.end(), std::make_pair(pos, int64_t(0)));
    const int64_t length =
        it != lengths.end() && it->first == pos && it->second > 0 ? it->second : nominal;
    if (!t.stts.empty() && t.stts.back().value == length) {
      ++t.stts.back().count;
    } else {
      TimeRun run;
      run.firstSample = i;
      run.count = 1;
      run.value = length;
      run.firstTime = time;
      t.stts.push_back(run);
    }
    time += length;
  }
  t.mediaDuration = time;
  return true;
}

}  // namespace

OSErr ReadWithLibavformat(const std::string& path, uint64_t fileSize, MovieBoxes& out,
                          std::string& why) {
  const platform::AvformatLibrary* avf = platform::Avformat();
  if (!avf) {
    why = platform::AvformatError();
    return invalidMovie;
  }
  AVFormatContext* ctx = nullptr;
  if (avf->open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
    why = "not a movie";
    return invalidMovie;
  }
  struct Closer {
    const platform::AvformatLibrary* avf;
    AVFormatContext** c;
    ~Closer() { avf->close_input(c); }
  } closer{avf, &ctx};
  if (avf->find_stream_info(ctx, nullptr) < 0) {
    why = "no streams";
    return invalidMovie;
  }
  // A transport stream is no movie whatever its name; the transport-stream sources read it.
  if (std::strncmp(ctx->iformat->name, "mpegts", 6) == 0) {
    why = "a transport stream";
    return invalidMovie;
  }
  const bool dv = std::strcmp(ctx->iformat->name, "dv") == 0;
  std::vector<std::vector<Packet>> packets(ctx->nb_streams);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return memFullErr;
  while (avf->read_frame(ctx, pkt) >= 0) {
    if (pkt->stream_index >= 0 && unsigned(pkt->stream_index) < ctx->nb_streams)
      packets[size_t(pkt->stream_index)].push_back({pkt->pos, pkt->dts, pkt->pts, pkt->duration,
                                                    uint32_t(pkt->size),
                                                    (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);

  out.timeScale = 600;
  out.duration = 0;
  for (unsigned s = 0; s < ctx->nb_streams; ++s) {
    AVStream* st = ctx->streams[s];
    const AVCodecParameters* p = st->codecpar;
    auto& list = packets[s];
    bool video = p->codec_type == AVMEDIA_TYPE_VIDEO;
    bool audio = p->codec_type == AVMEDIA_TYPE_AUDIO && !dv;
    if ((!video && !audio) || list.empty()) continue;
    // Only packets that are byte ranges of the file can be read back from it.
    bool addressable = std::all_of(list.begin(), list.end(), [&](const Packet& k) {
      return k.pos >= 0 && uint64_t(k.pos) <= fileSize && k.size <= fileSize - uint64_t(k.pos);
    });
    if (!addressable) continue;
    TrackBoxes t;
    t.id = int32_t(s + 1);
    t.flags = 0xF;
    t.allSync = true;
    uint32_t bytesPerFrame = 0;
    SampleDescription desc;
    if (video) {
      t.handler = VideoMediaType;
      desc = VideoDescription(p);
      t.width = uint32_t(p->width) << 16;
      t.height = uint32_t(p->height) << 16;
    } else {
      t.handler = SoundMediaType;
      if (!SoundDescription(p, desc, bytesPerFrame)) continue;
    }
    t.descriptions.push_back(desc);
    if (bytesPerFrame) {
      // Plain PCM: one sample per frame at the sample rate, one chunk per packet.
      t.mediaTimeScale = p->sample_rate;
      t.constantSize = bytesPerFrame;
      uint64_t frames = 0;
      for (auto& k : list) {
        uint32_t n = k.size / bytesPerFrame;
        if (!n) continue;
        t.chunks.push_back({uint64_t(k.pos), frames, n, 1});
        frames += n;
      }
      t.sampleCount = frames;
      t.stts.push_back({0, uint32_t(std::min<uint64_t>(frames, UINT32_MAX)), 1, 0});
      t.mediaDuration = int64_t(frames);
    } else {
      if (st->time_base.num <= 0 || st->time_base.den <= 0) continue;
      t.mediaTimeScale = st->time_base.den;
      int64_t unit = st->time_base.num;
      int64_t first = list[0].dts == AV_NOPTS_VALUE ? 0 : list[0].dts;
      int64_t previous = first, lastDelta = list[0].duration > 0 ? list[0].duration : 1;
      for (size_t i = 0; i < list.size(); ++i) {
        const Packet& k = list[i];
        int64_t dts = k.dts == AV_NOPTS_VALUE ? previous + lastDelta : k.dts;
        int64_t next = i + 1 < list.size() && list[i + 1].dts != AV_NOPTS_VALUE
                           ? list[i + 1].dts
                           : dts + (k.duration > 0 ? k.duration : lastDelta);
        int64_t delta = std::max<int64_t>(0, next - dts) * unit;
        if (!t.stts.empty() && t.stts.back().value == delta) {
          ++t.stts.back().count;
        } else {
          TimeRun run;
          run.firstSample = i;
          run.count = 1;
          run.value = delta;
          run.firstTime = (dts - first) * unit;
          t.stts.push_back(run);
        }
        int64_t offset = k.pts != AV_NOPTS_VALUE ? (k.pts - dts) * unit : 0;
        if (offset != 0 || !t.ctts.empty()) {
          if (t.ctts.empty() && i > 0) t.ctts.push_back({0, uint32_t(i), 0, 0});
          if (!t.ctts.empty() && t.ctts.back().value == offset)
            ++t.ctts.back().count;
          else
            t.ctts.push_back({i, 1, offset, 0});
        }
        t.sizes.push_back(k.size);
        t.chunks.push_back({uint64_t(k.pos), i, 1, 1});
        if (!k.key) t.allSync = false;
        lastDelta = std::max<int64_t>(1, next - dts);
        previous = dts;
      }
      if (!t.allSync)
        for (size_t i = 0; i < list.size(); ++i)
          if (list[i].key) t.syncSamples.push_back(i + 1);
      t.sampleCount = list.size();
      t.mediaDuration = t.stts.back().firstTime + t.stts.back().value * t.stts.back().count;
    }
    t.tkhdDuration = t.mediaDuration * out.timeScale / t.mediaTimeScale;
    out.duration = std::max(out.duration, t.tkhdDuration);
    out.tracks.push_back(std::move(t));
  }
  if (dv && !out.tracks.empty() && out.tracks[0].handler == VideoMediaType) {
    TrackBoxes sound;
    if (DvSoundTrack(ctx, packets, out.tracks[0], sound)) {
      sound.tkhdDuration = sound.mediaDuration * out.timeScale / sound.mediaTimeScale;
      out.duration = std::max(out.duration, sound.tkhdDuration);
      out.tracks.push_back(std::move(sound));
    }
  }
  if (out.tracks.empty()) {
    why = "no stream that can be read";
    return invalidMovie;
  }
  return noErr;
}

}  // namespace platform::quicktime::detail

namespace platform::quicktime {

// The demultiplexing and the codec libraries are loaded on first use, so asking whether they
// are there does not load them into every run of the program.
bool MediaServicesAvailable() {
  return platform::AvformatInstalled() && platform::AvcodecInstalled();
}

}  // namespace platform::quicktime
