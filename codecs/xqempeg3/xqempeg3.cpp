// Our MPEG codec module, loaded by path where the media library expects "xqempeg3.dll". The
// video (mvd) and audio (mad) decoder families run over libavcodec; libavcodec only supplies
// pixels and samples, while the picture flags the callers read (field order, repeat, progressive
// frame, aspect code) come from the stream's own headers, so they are exactly what was coded.
// The encoder families (mve, mae, pae) and the multiplexer (mxe) live in their own files.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/lent_frames.h"
#include "qvmpeg/start_code.h"
#include "qvmpeg/xqempeg_abi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
}

using qvmpeg::XqempegAudioContext;
using qvmpeg::XqempegCallback;
using qvmpeg::XqempegContext;
using qvmpeg::XqempegInitParam;
using qvmpeg::XqempegVideoContext;

namespace {

constexpr uint32_t kFinished = qvmpeg::kXqempegRunFinished;

// Header flags of one coded picture, read from its start codes.
struct PictureFlags {
  uint8_t progressive_sequence = 1;
  uint8_t progressive_frame = 1;
  uint8_t aspect = 1;
  uint8_t top_field_first = 1;
  int32_t display_field_count = 2;
};

// The parsers read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the data they are given, so
// the caller's bytes are parsed from a copy with zeroed padding, never from the caller's buffer.
const uint8_t* PaddedCopy(std::vector<uint8_t>& padded, const uint8_t* data, uint32_t size) {
  // Only the padding is cleared: the data bytes are written over at once.
  if (padded.size() < size_t{size} + AV_INPUT_BUFFER_PADDING_SIZE)
    padded.resize(size_t{size} + AV_INPUT_BUFFER_PADDING_SIZE);
  if (size) std::memcpy(padded.data(), data, size);
  std::memset(padded.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return padded.data();
}

struct MvdRun {
  XqempegVideoContext ctx;  // first: the context address is the run's address
  XqempegCallback callback = nullptr;
  platform::LentFrames lent;  // the caller's frame store, if it gave one
  AVCodecParserContext* parser = nullptr;
  AVCodecContext* avctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int64_t next_id = 0;
  std::map<int64_t, PictureFlags> pending;
  std::vector<uint8_t> padded;  // the current input, padded for the parser
  // Sequence state carried from header to header.
  bool mpeg2 = false;
  uint8_t progressive_sequence = 1;
  uint8_t aspect = 1;
  bool flushed = false;
};

struct MvdPicture {
  const AVFrame* frame;
};

// Reads the sequence and picture headers of one packet (one coded frame, possibly two fields).
PictureFlags ReadPictureFlags(MvdRun& run, const uint8_t* b, int size) {
  PictureFlags f;
  bool have_picture_ext = false;
  for (int i = 0; i + 9 <= size; ++i) {
    i += static_cast<int>(qvmpeg::FindStartCodePrefix(b + i, size_t(size - i)));
    if (i + 9 > size) break;
    const uint8_t code = b[i + 3];
    if (code == 0xB3 && i + 8 <= size) {
      run.aspect = static_cast<uint8_t>(b[i + 7] >> 4);
      run.mpeg2 = false;
      run.progressive_sequence = 1;
    } else if (code == 0xB5) {
      const int id = b[i + 4] >> 4;
      if (id == 1) {
        run.mpeg2 = true;
        run.progressive_sequence = (b[i + 5] >> 3) & 1;
      } else if (id == 8 && !have_picture_ext) {
        have_picture_ext = true;
        const int structure = b[i + 6] & 3;
        const bool tff = (b[i + 7] & 0x80) != 0;
        const bool rff = (b[i + 7] & 0x02) != 0;
        f.progressive_frame = (b[i + 8] >> 7) & 1;
        if (run.progressive_sequence) {
          f.top_field_first = 1;
          f.display_field_count = rff ? (tff ? 6 : 4) : 2;
        } else if (structure != 3) {
          // Field pictures: the first coded field is displayed first.
          f.top_field_first = structure == 1;
          f.display_field_count = 2;
        } else {
          f.top_field_first = tff;
          f.display_field_count = rff ? 3 : 2;
        }
      }
    }
  }
  f.progressive_sequence = run.progressive_sequence;
  f.aspect = run.aspect;
  if (!have_picture_ext) {  // MPEG-1: progressive frames
    f.progressive_frame = 1;
    f.top_field_first = 1;
    f.display_field_count = 2;
  }
  return f;
}

// Decodes 4:2:0 pictures straight into the caller's frame store where its memory fits what the
// decoder needs (the coded size, aligned planes and strides); anything else in its own.
int StoreGetBuffer(AVCodecContext* avctx, AVFrame* frame, int flags) {
  MvdRun* run = static_cast<MvdRun*>(avctx->opaque);
  return run ? run->lent.GetBuffer(avctx, frame, flags, 0)
             : avcodec_default_get_buffer2(avctx, frame, flags);
}

// Hands every frame the decoder has ready to the callback; false once the caller stopped.
bool DeliverFrames(MvdRun& run) {
  while (avcodec_receive_frame(run.avctx, run.frame) == 0) {
    PictureFlags flags;
    auto it = run.pending.find(run.frame->pts);
    if (it == run.pending.end()) it = run.pending.begin();
    if (it != run.pending.end()) {
      flags = it->second;
      const int64_t id = it->first;
      run.pending.erase(it);
      // Pictures the decoder dropped would otherwise stay behind for ever.
      while (!run.pending.empty() && run.pending.begin()->first < id - 64)
        run.pending.erase(run.pending.begin());
    }
    XqempegVideoContext& c = run.ctx;
    c.progressive_sequence = flags.progressive_sequence;
    c.progressive_frame = flags.progressive_frame;
    c.aspect_ratio_information = flags.aspect;
    c.picture_structure = 3;
    c.top_field_first = flags.top_field_first;
    c.display_field_count = flags.display_field_count;
    c.width = run.frame->width;
    c.height = run.frame->height;
    AVRational rate = run.avctx->framerate;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    c.frame_rate_numerator = rate.num;
    c.frame_rate_denominator = rate.den;
    c.frame_token = nullptr;
    c.frame_data = nullptr;
    c.frame_stride = 0;
    c.concealed = run.frame->decode_error_flags != 0 || (run.frame->flags & AV_FRAME_FLAG_CORRUPT);
    if (void* token = run.lent.Lending() ? run.lent.Find(run.frame->data[0]) : nullptr) {
      c.frame_token = token;
      c.frame_data = run.frame->data[0];
      c.frame_stride = run.frame->linesize[0];
    }
    MvdPicture picture{run.frame};
    const int32_t result = run.callback(&run.ctx, &picture);
    av_frame_unref(run.frame);
    if (result != 0) {
      c.status_flags |= kFinished;
      return false;
    }
  }
  return true;
}

bool DecodePacket(MvdRun& run, const uint8_t* data, int size) {
  if (data) {
    const int64_t id = run.next_id++;
    run.pending[id] = ReadPictureFlags(run, data, size);
    if (av_new_packet(run.packet, size) < 0) return true;
    std::memcpy(run.packet->data, data, size);
    run.packet->pts = id;
    run.packet->dts = AV_NOPTS_VALUE;
    // A broken picture is concealed by the decoder; its refusal of a packet is not fatal.
    avcodec_send_packet(run.avctx, run.packet);
    av_packet_unref(run.packet);
  } else {
    avcodec_send_packet(run.avctx, nullptr);
  }
  return DeliverFrames(run);
}

void MvdFree(MvdRun* run) {
  av_parser_close(run->parser);
  avcodec_free_context(&run->avctx);
  av_packet_free(&run->packet);
  av_frame_free(&run->frame);
  delete run;
}

// One output line of packed 4:2:2 (Y0 U Y1 V) from a luma and two chroma lines.
void PackLine(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x + 16));
    const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m128i uv0 = _mm_unpacklo_epi8(uu, vv);
    const __m128i uv1 = _mm_unpackhi_epi8(uu, vv);
    __m128i* d = reinterpret_cast<__m128i*>(dst + 2 * x);
    _mm_storeu_si128(d + 0, _mm_unpacklo_epi8(y0, uv0));
    _mm_storeu_si128(d + 1, _mm_unpackhi_epi8(y0, uv0));
    _mm_storeu_si128(d + 2, _mm_unpacklo_epi8(y1, uv1));
    _mm_storeu_si128(d + 3, _mm_unpackhi_epi8(y1, uv1));
  }
  for (; x + 2 <= width; x += 2) {
    dst[2 * x] = y[x];
    dst[2 * x + 1] = u[x / 2];
    dst[2 * x + 2] = y[x + 1];
    dst[2 * x + 3] = v[x / 2];
  }
  if (x < width) {  // odd width: the last pixel keeps its own chroma
    dst[2 * x] = y[x];
    dst[2 * x + 1] = u[x / 2];
  }
}

// The chroma line that luma line y of a field takes: in 4:2:0 each chroma line serves two
// lines of its own field (of the frame when progressive).
int ChromaRow(const AVFrame* f, bool chroma420, int parity, bool progressive, int y) {
  if (!chroma420) return y;
  const int cy = progressive ? y / 2 : (((y - parity) / 2) / 2) * 2 + parity;
  return std::min(cy, (f->height + 1) / 2 - 1);
}

// The lines one call writes: those of one field, or (`both`) every line, each of its own field.
struct FieldLines {
  int first, step;
  bool both;
  int Parity(int y) const { return both ? y & 1 : first; }
};

FieldLines LinesOf(uintptr_t options) {
  if ((options & qvmpeg::kXqempegBothFields) == qvmpeg::kXqempegBothFields) return {0, 1, true};
  return {(options & qvmpeg::kXqempegBottomField) ? 1 : 0, 2, false};
}

// Fields of the picture into a planar 4:2:2 buffer of `lines` lines: the samples the packed
// form holds, each chroma line as the packed line of the same row takes it.
void ConvertPlanar(const AVFrame* f, bool chroma420, FieldLines field, bool progressive,
                   uint8_t* dst, size_t stride, int w, int h, size_t lines) {
  const size_t cstride = stride / 2;
  const size_t cw = static_cast<size_t>(w + 1) / 2;
  uint8_t* u = dst + stride * lines;
  uint8_t* v = u + cstride * lines;
  for (int y = field.first; y < h; y += field.step) {
    const int cy = ChromaRow(f, chroma420, field.Parity(y), progressive, y);
    const size_t row = static_cast<size_t>(y);
    std::memcpy(dst + row * stride, f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0],
                static_cast<size_t>(w));
    std::memcpy(u + row * cstride, f->data[1] + static_cast<ptrdiff_t>(cy) * f->linesize[1], cw);
    std::memcpy(v + row * cstride, f->data[2] + static_cast<ptrdiff_t>(cy) * f->linesize[2], cw);
  }
}

// MPEG audio: frames found by the parser, decoded by the layer's own decoder.
struct MadRun {
  XqempegAudioContext ctx;
  XqempegCallback callback = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVCodecContext* avctx = nullptr;
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  uint8_t header[4] = {0, 0, 0, 0};
  std::vector<int16_t> pcm;
  std::vector<uint8_t> padded;  // the current input, padded for the parser
};

void MadFree(MadRun* run) {
  av_parser_close(run->parser);
  avcodec_free_context(&run->avctx);
  av_packet_free(&run->packet);
  av_frame_free(&run->frame);
  delete run;
}

inline int16_t FloatToS16(float x) {
  const long v = lrintf(x * 32768.0f);
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Copies a decoded frame into the callback's block layout.
void FillBlocks(MadRun& run, int channels) {
  const AVFrame* f = run.frame;
  const int n = f->nb_samples;
  const int blocks = (n + qvmpeg::kXqempegPcmBlock - 1) / qvmpeg::kXqempegPcmBlock;
  run.pcm.assign(static_cast<size_t>(blocks) * channels * qvmpeg::kXqempegPcmBlock, 0);
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  for (int j = 0; j < channels; ++j) {
    for (int s = 0; s < n; ++s) {
      int16_t value = 0;
      switch (f->format) {
        case AV_SAMPLE_FMT_S16P:
          value = reinterpret_cast<const int16_t*>(f->extended_data[j])[s];
          break;
        case AV_SAMPLE_FMT_S16:
          value = reinterpret_cast<const int16_t*>(f->extended_data[0])[s * channels + j];
          break;
        case AV_SAMPLE_FMT_FLTP:
          value = FloatToS16(reinterpret_cast<const float*>(f->extended_data[j])[s]);
          break;
        case AV_SAMPLE_FMT_FLT:
          value = FloatToS16(reinterpret_cast<const float*>(f->extended_data[0])[s * channels + j]);
          break;
        default:
          break;
      }
      (void)planar;
      const int k = s / qvmpeg::kXqempegPcmBlock, r = s % qvmpeg::kXqempegPcmBlock;
      run.pcm[(static_cast<size_t>(k) * channels + j) * qvmpeg::kXqempegPcmBlock + r] = value;
    }
  }
}

// Bit rate in kbit/s of the header at h and, through length, its frame length in bytes; 0 for
// both when the header is not valid or the frame is free format.
int32_t MpegAudioHeaderRate(const uint8_t* h, int* length) {
  static const int16_t kRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2, I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2, II/III
  };
  static const int32_t kSampleRates[3] = {44100, 48000, 32000};
  *length = 0;
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = 4 - ((h[1] >> 1) & 3);
  const int rate_index = h[2] >> 4, sr_index = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  if (version == 1 || layer == 4 || rate_index == 0 || rate_index == 15 || sr_index == 3) return 0;
  const bool mpeg1 = version == 3;
  const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const int32_t bit_rate = kRates[table][rate_index] * 1000;
  const int32_t sample_rate = kSampleRates[sr_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  if (layer == 1)
    *length = (12 * bit_rate / sample_rate + pad) * 4;
  else if (layer == 3 && !mpeg1)
    *length = 72 * bit_rate / sample_rate + pad;
  else
    *length = 144 * bit_rate / sample_rate + pad;
  return bit_rate / 1000;
}

int MpegAudioFrameLength(const uint8_t* h) {
  int length = 0;
  MpegAudioHeaderRate(h, &length);
  return length;
}

int32_t MpegAudioBitRate(const uint8_t* h) {
  int length = 0;
  return MpegAudioHeaderRate(h, &length);
}

bool MadDeliver(MadRun& run) {
  while (avcodec_receive_frame(run.avctx, run.frame) == 0) {
    XqempegAudioContext& c = run.ctx;
    const int channels = run.frame->ch_layout.nb_channels;
    const uint8_t* h = run.header;
    // The frame's own header (the codec context keeps one rate for the whole run); only a
    // free-format frame, whose header names no rate, takes the context's.
    const int32_t header_rate = MpegAudioBitRate(h);
    c.bit_rate = header_rate ? header_rate : static_cast<int32_t>(run.avctx->bit_rate / 1000);
    c.sample_rate = run.frame->sample_rate;
    c.sample_count = run.frame->nb_samples;
    c.channels = channels;
    c.protection = h[1] & 1;
    c.mode = static_cast<uint8_t>(h[3] >> 6);
    c.copyright = (h[3] >> 3) & 1;
    c.original = (h[3] >> 2) & 1;
    c.emphasis = h[3] & 3;
    FillBlocks(run, channels);
    const int32_t result = run.callback(&run.ctx, run.pcm.data());
    av_frame_unref(run.frame);
    if (result != 0) {
      c.status_flags |= kFinished;
      return false;
    }
  }
  return true;
}

// The parser hands bytes before the first frame (a tag at the start of a file, a cut frame)
// over together with that frame: the frame is the header whose frame ends the packet, else
// the first valid header.
int FrameStart(const uint8_t* data, int size) {
  if (size >= 4 && MpegAudioFrameLength(data) > 0) return 0;
  int first = -1;
  for (int i = 1; i + 4 <= size; ++i) {
    const int length = MpegAudioFrameLength(data + i);
    if (length <= 0) continue;
    if (i + length == size) return i;
    if (first < 0 && i + length < size) first = i;
  }
  return first;
}

bool MadPacket(MadRun& run, const uint8_t* data, int size) {
  const int start = FrameStart(data, size);
  if (start < 0) {
    // No header of known length: only a free-format frame that starts the packet is decoded.
    if (size < 4 || data[0] != 0xFF || (data[1] & 0xE0) != 0xE0) return true;
  } else {
    data += start;
    size -= start;
  }
  const int layer = (data[1] >> 1) & 3;  // 3 Layer I, 2 Layer II, 1 Layer III
  const AVCodecID id = layer == 3   ? AV_CODEC_ID_MP1
                       : layer == 2 ? AV_CODEC_ID_MP2
                       : layer == 1 ? AV_CODEC_ID_MP3
                                    : AV_CODEC_ID_NONE;
  if (id == AV_CODEC_ID_NONE) return true;
  if (id != run.codec_id) {
    avcodec_free_context(&run.avctx);
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return true;
    run.avctx = avcodec_alloc_context3(codec);
    if (!run.avctx || avcodec_open2(run.avctx, codec, nullptr) < 0) {
      avcodec_free_context(&run.avctx);
      return true;
    }
    run.codec_id = id;
  }
  std::memcpy(run.header, data, 4);
  if (av_new_packet(run.packet, size) < 0) return true;
  std::memcpy(run.packet->data, data, size);
  avcodec_send_packet(run.avctx, run.packet);
  av_packet_unref(run.packet);
  return MadDeliver(run);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* xqempeg_mvd_initialize(void* argument) {
  const XqempegInitParam* param = static_cast<const XqempegInitParam*>(argument);
  if (!param || !param->callback) return nullptr;
  MvdRun* run = new (std::nothrow) MvdRun;
  if (!run) return nullptr;
  run->callback = param->callback;
  if (const auto* store = reinterpret_cast<const qvmpeg::XqempegFrameStore*>(param->frame_store);
      store && store->acquire && store->release)
    run->lent.Lend(store->user, store->acquire, store->release);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
  run->parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  run->avctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  run->packet = av_packet_alloc();
  run->frame = av_frame_alloc();
  if (!codec || !run->parser || !run->avctx || !run->packet || !run->frame) {
    MvdFree(run);
    return nullptr;
  }
  // Slice threads keep pictures in order and add no delay. On two cores or fewer the job's
  // other stages keep the second core busy, and handing each picture's slices over costs more
  // than it brings.
  run->avctx->thread_count = av_cpu_count() <= 2 ? 1 : 0;
  run->avctx->thread_type = FF_THREAD_SLICE;
  if (run->lent.Lending()) {
    run->avctx->opaque = run;
    run->avctx->get_buffer2 = StoreGetBuffer;
  }
  if (avcodec_open2(run->avctx, codec, nullptr) < 0) {
    MvdFree(run);
    return nullptr;
  }
  return &run->ctx;
}

__attribute__((visibility("default"))) void* xqempeg_mvd_decode(void* argument) {
  MvdRun* run = reinterpret_cast<MvdRun*>(argument);
  if (!run || (run->ctx.status_flags & kFinished)) return nullptr;
  XqempegContext& c = run->ctx;
  if (!c.input_data && c.input_size == 0) {
    // Flush: the parser's last picture, then the decoder's delayed ones.
    if (!run->flushed) {
      run->flushed = true;
      uint8_t* out = nullptr;
      int out_size = 0;
      av_parser_parse2(run->parser, run->avctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE,
                       AV_NOPTS_VALUE, 0);
      if (out_size > 0 && !DecodePacket(*run, out, out_size)) return nullptr;
      if (!DecodePacket(*run, nullptr, 0)) return nullptr;
    }
    c.status_flags |= kFinished;
    return nullptr;
  }
  const uint8_t* in = PaddedCopy(run->padded, c.input_data, c.input_size);
  while (c.input_size > 0) {
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used =
        av_parser_parse2(run->parser, run->avctx, &out, &out_size, in,
                         static_cast<int>(c.input_size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {
      c.input_size = 0;
      break;
    }
    c.input_data += used;
    in += used;
    c.input_size -= static_cast<uint32_t>(used);
    if (out_size > 0 && !DecodePacket(*run, out, out_size)) return nullptr;
  }
  return nullptr;
}

__attribute__((visibility("default"))) void* xqempeg_mvd_deinitialize(void* argument) {
  if (argument) MvdFree(reinterpret_cast<MvdRun*>(argument));
  return nullptr;
}

// Writes one field or both (or, with the progressive option, the field lines of a progressive
// frame) of the picture into a packed 4:2:2 frame buffer.
__attribute__((visibility("default"))) void xqempeg_mvd_convert(uintptr_t, uintptr_t picture,
                                                                uintptr_t options,
                                                                uintptr_t destination,
                                                                uintptr_t stride, uintptr_t width,
                                                                uintptr_t height, uintptr_t lines) {
  const MvdPicture* p = reinterpret_cast<const MvdPicture*>(picture);
  if (!p || !p->frame || !destination) return;
  const AVFrame* f = p->frame;
  const FieldLines field = LinesOf(options);
  const bool progressive = (options & qvmpeg::kXqempegProgressiveFrame) != 0;
  const int w = std::min<int>(static_cast<int>(width), f->width);
  const int h = std::min<int>(static_cast<int>(height), f->height);
  const bool chroma420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
  const bool chroma422 = f->format == AV_PIX_FMT_YUV422P || f->format == AV_PIX_FMT_YUVJ422P;
  if (!chroma420 && !chroma422) return;
  uint8_t* dst = reinterpret_cast<uint8_t*>(destination);
  if (options & qvmpeg::kXqempegPlanar422) {
    if (lines < static_cast<uintptr_t>(h)) return;
    ConvertPlanar(f, chroma420, field, progressive, dst, stride, w, h, lines);
    return;
  }
  for (int y = field.first; y < h; y += field.step) {
    const int cy = ChromaRow(f, chroma420, field.Parity(y), progressive, y);
    PackLine(dst + static_cast<size_t>(y) * stride,
             f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0],
             f->data[1] + static_cast<ptrdiff_t>(cy) * f->linesize[1],
             f->data[2] + static_cast<ptrdiff_t>(cy) * f->linesize[2], w);
  }
}

__attribute__((visibility("default"))) void* xqempeg_mad_initialize(void* argument) {
  const XqempegInitParam* param = static_cast<const XqempegInitParam*>(argument);
  if (!param || !param->callback) return nullptr;
  MadRun* run = new (std::nothrow) MadRun;
  if (!run) return nullptr;
  run->callback = param->callback;
  run->parser = av_parser_init(AV_CODEC_ID_MP3);
  run->packet = av_packet_alloc();
  run->frame = av_frame_alloc();
  // The parser needs a context of its own kind before the first frame tells the layer.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  run->avctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!run->parser || !run->packet || !run->frame || !run->avctx) {
    MadFree(run);
    return nullptr;
  }
  return &run->ctx;
}

__attribute__((visibility("default"))) void* xqempeg_mad_decode(void* argument) {
  MadRun* run = reinterpret_cast<MadRun*>(argument);
  if (!run || (run->ctx.status_flags & kFinished)) return nullptr;
  XqempegContext& c = run->ctx;
  const bool flush = !c.input_data && c.input_size == 0;
  const uint8_t* in = flush ? nullptr : PaddedCopy(run->padded, c.input_data, c.input_size);
  do {
    if (!run->avctx) break;
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(run->parser, run->avctx, &out, &out_size, in,
                                      flush ? 0 : static_cast<int>(c.input_size), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (!flush) {
      const uint32_t n = used < 0 ? c.input_size : static_cast<uint32_t>(used);
      c.input_data += n;
      in += n;
      c.input_size -= n;
    }
    if (out_size > 0 && !MadPacket(*run, out, out_size)) return nullptr;
    if (flush) {
      if (out_size > 0) continue;  // the parser may still hold a frame
      if (run->codec_id != AV_CODEC_ID_NONE) {
        avcodec_send_packet(run->avctx, nullptr);
        if (!MadDeliver(*run)) return nullptr;
      }
      break;
    }
  } while (c.input_size > 0 || flush);
  if (flush) c.status_flags |= kFinished;
  return nullptr;
}

__attribute__((visibility("default"))) void* xqempeg_mad_deinitialize(void* argument) {
  if (argument) MadFree(reinterpret_cast<MadRun*>(argument));
  return nullptr;
}

}  // extern "C"
