// MPEG-1/2 video encoding (the mve family) over libavcodec's MPEG video encoders. The run pulls
// its pictures through the caller's frame supply while `_mve_encode@4` runs, hands out one coded
// picture per call and, after the input ends, the sequence end code. libavcodec codes neither
// repeat_first_field nor user data, so soft 3:2 pulldown and the user-data inserts are done
// here on the coded bytes (mve_bitstream.h).
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "mve_bitstream.h"
#include "qvmpeg/xqempeg_abi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

using qvmpeg::MVE_CONTEXT;
using qvmpeg::MVE_DISPLAY_EXTENSION;
using qvmpeg::MVE_EXTENSION;
using qvmpeg::MVE_MPEG2;
using qvmpeg::MVE_PULL_DOWN;
using qvmpeg::MVE_SETUP;
using qvmpeg::MVE_USER_DATA;
using qvmpeg::MVE_VBR;
using qvmpeg::MVE_VBV;

namespace {

// Frame rates by frame_rate_code.
constexpr AVRational kFrameRates[9] = {{0, 1},  {24000, 1001}, {24, 1},
                                       {25, 1}, {30000, 1001}, {30, 1},
                                       {50, 1}, {60000, 1001}, {60, 1}};

// Lines of the pictures handed to the encoder start 64 bytes apart, as those it allocates for
// itself do: it then encodes them where they are instead of copying each into a picture of
// its own (any other spacing is copied, as before).
constexpr int kFrameAlign = 64;

// A run given both ends of the decoder buffer (a segment of a longer stream) has to leave it as
// full as it found it, or the joined stream drifts past its rate and its buffer model breaks at
// every join. libavcodec only holds the average loosely (its correction is proportional, so a
// busy picture keeps a standing surplus), so the run steers it: a correction learned over the
// run, and over the last pictures, once the end is in sight, the surplus planned away.
struct Steering {
  bool on = false;
  double frame_bits = 0;  // what the rate brings in per coded picture
  double fullness = 0;    // the decoder buffer after the pictures coded so far
  double end = 0;         // where it has to be after the last one
  double learned = 0;     // log of the standing correction
  // The last pictures are coded to a budget instead: a picture of a kind costs about k / q^g
  // bits at quantiser q (k and g fitted to the last pictures of that kind: busy pictures lose
  // bits much faster than 1 / q), and the quantiser the budget asks for is a floor for each of
  // them. The kinds still to come follow from the GOP pattern.
  struct Seen {
    double log_q = 0, log_bits = 0;
  };
  std::vector<Seen> seen[3];  // I, P, B: the last few of each kind
  int gop = 1;
  int b_frames = 0;
  int base_qmin = 1;
  int forced_qmin = 0;       // the floor set for the picture being coded, 0 for none
  int64_t last_anchor = -1;  // display number of the last reference picture coded
  int64_t last_intra = -1;   // and of the last intra one
  int64_t pending_b = 0;     // B pictures the encoder still owes before the next anchor
};
// Pictures read ahead of the encoder while steering: the end of the input is known this many
// pictures before the last one is coded.
constexpr size_t kSteerAhead = 24;
// Pictures over which a surplus is paid back while the end is out of sight.
constexpr double kSteerHorizon = 12;
// How far short of the end (in pictures' worth of the rate) the last pictures aim.
constexpr double kSteerEndMargin = 1.0;
// The share of what the last pictures may spend that they keep back for a picture's size
// being foreseen only roughly; what they leave is stuffed.
constexpr double kTailReserve = 0.05;
// How many of its spreads a picture is taken to cost above what the size model says.
constexpr double kSizeSpreads = 1.5;
// Pictures of each kind the size model is fitted to.
constexpr size_t kSizeModelPictures = 8;

struct MveRun {
  MVE_CONTEXT ctx;  // first: the context address is the run's address
  qvmpeg::MveFrameSupply supply = nullptr;
  MVE_USER_DATA user_data;
  bool has_user_data = false;
  AVCodecContext* avctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int width = 0;
  int height = 0;
  bool chroma420 = true;
  bool field_chroma = false;  // interlaced 4:2:0: chroma lines come from one field each
  bool repeat_sequence_header = true;
  int64_t pictures_out = 0;
  bool pulldown = false;
  xqempeg3::PulldownTiming pulldown_timing;  // what the stream says when it shows film
  bool frame_taken = false;
  bool frame_refused = false;
  bool frame_short_of_memory = false;  // no buffer for the picture: the encode fails, none is lost
  bool input_ended = false;
  bool flushed = false;  // the end of the input was handed to the encoder
  // Pictures taken from the supply and not yet handed to the encoder (only while steering).
  std::deque<AVFrame*> ahead;
  size_t ahead_limit = 1;
  int64_t pictures_in = 0;
  Steering steer;
  // Pictures the encoder may still hold; each is taken again once it lets go of it.
  std::vector<AVFrame*> spare_frames;
  bool end_code_sent = false;
  int64_t next_pts = 0;
  std::vector<uint8_t> out;
};

MveRun* RunOf(void* context) {
  return reinterpret_cast<MveRun*>(context);
}

void Fail(MveRun& run, int32_t code) {
  run.ctx.error_code = code;
  run.ctx.status_flags |= qvmpeg::kMveFinished;
  run.ctx.data = nullptr;
  run.ctx.size = 0;
}

// Packed 4:2:2 (Y0 U Y1 V) into planes. For 4:2:0 each chroma line is the average of two lines
// of the same field (interlaced) or of two neighbouring lines (progressive).
void SplitLine(const uint8_t* src, uint8_t* y, int width) {
  int x = 0;
  const __m128i lo = _mm_set1_epi16(0x00FF);
  for (; x + 16 <= width; x += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x),
                     _mm_packus_epi16(_mm_and_si128(a, lo), _mm_and_si128(b, lo)));
  }
  for (; x < width; ++x) y[x] = src[2 * x];
}

void ChromaLine(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int width) {
  int x = 0;
  const __m128i lo = _mm_set1_epi16(0x00FF);
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= width; x += 16) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * x));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * x + 16));
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x + 16));
    __m128i c0 = _mm_srli_epi16(_mm_avg_epu8(a0, b0), 8);
    __m128i c1 = _mm_srli_epi16(_mm_avg_epu8(a1, b1), 8);
    __m128i uv = _mm_packus_epi16(c0, c1);  // U0 V0 U1 V1 ... U7 V7
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2),
                     _mm_packus_epi16(_mm_and_si128(uv, lo), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2),
                     _mm_packus_epi16(_mm_srli_epi16(uv, 8), zero));
  }
  for (; x + 1 < width; x += 2) {
    u[x / 2] = static_cast<uint8_t>((a[2 * x + 1] + b[2 * x + 1] + 1) >> 1);
    v[x / 2] = static_cast<uint8_t>((a[2 * x + 3] + b[2 * x + 3] + 1) >> 1);
  }
}

void ConvertPicture(MveRun& run, const uint8_t* src, ptrdiff_t stride) {
  AVFrame* f = run.frame;
  const int w = run.width, h = run.height;
  for (int row = 0; row < h; ++row)
    SplitLine(src + row * stride, f->data[0] + row * f->linesize[0], w);
  if (!run.chroma420) {
    for (int row = 0; row < h; ++row) {
      const uint8_t* line = src + row * stride;
      ChromaLine(line, line, f->data[1] + row * f->linesize[1], f->data[2] + row * f->linesize[2],
                 w);
    }
    return;
  }
  for (int c = 0; c < h / 2; ++c) {
    int first, second;
    if (run.field_chroma) {
      // Chroma line 2m belongs to the top field (luma 4m, 4m+2), 2m+1 to the bottom one.
      first = (c / 2) * 4 + (c & 1);
      second = std::min(first + 2, h - 1);
    } else {
      first = 2 * c;
      second = first + 1;
    }
    ChromaLine(src + first * stride, src + second * stride, f->data[1] + c * f->linesize[1],
               f->data[2] + c * f->linesize[2], w);
  }
}

int FrameRateCode(AVRational r) {
  for (int i = 1; i < 9; ++i)
    if (av_cmp_q(r, kFrameRates[i]) == 0) return i;
  return 0;
}

AVRational SampleAspect(int code, int w, int h) {
  AVRational dar;
  switch (code) {
    case 2:
      dar = {4, 3};
      break;
    case 3:
      dar = {16, 9};
      break;
    case 4:
      dar = {221, 100};
      break;
    default:
      return {1, 1};
  }
  AVRational sar = av_mul_q(dar, AVRational{h, w});
  av_reduce(&sar.num, &sar.den, sar.num, sar.den, 65535);
  return sar;
}

// Sets what the extension chain asks; false for an unknown record.
struct Chain {
  const MVE_MPEG2* mpeg2 = nullptr;
  const MVE_VBR* vbr = nullptr;
  const MVE_DISPLAY_EXTENSION* display = nullptr;
  const MVE_PULL_DOWN* pull_down = nullptr;
  const MVE_VBV* vbv = nullptr;
  const MVE_USER_DATA* user_data = nullptr;
};

bool ReadChain(const MVE_SETUP& setup, Chain& chain) {
  int guard = 0;
  for (const void* p = setup.ext_param; p; ++guard) {
    if (guard > 16) return false;  // a loop in the chain
    const auto* ext = static_cast<const MVE_EXTENSION*>(p);
    switch (ext->id_code) {
      case qvmpeg::kMveMpeg2Id:
        chain.mpeg2 = static_cast<const MVE_MPEG2*>(p);
        break;
      case qvmpeg::kMveVbrId:
        chain.vbr = static_cast<const MVE_VBR*>(p);
        break;
      case qvmpeg::kMveDisplayExtensionId:
        chain.display = static_cast<const MVE_DISPLAY_EXTENSION*>(p);
        break;
      case qvmpeg::kMvePullDownId:
        chain.pull_down = static_cast<const MVE_PULL_DOWN*>(p);
        break;
      case qvmpeg::kMveVbvId:
        chain.vbv = static_cast<const MVE_VBV*>(p);
        break;
      case qvmpeg::kMveUserDataId:
        chain.user_data = static_cast<const MVE_USER_DATA*>(p);
        break;
      default:
        return false;
    }
    p = ext->ext_param;
  }
  return true;
}

// Opens the encoder for the set-up; answers an error code.
int32_t Open(MveRun& run, const MVE_SETUP& setup) {
  if (setup.oem_code != qvmpeg::kMveOemCode) return qvmpeg::kMveErrorRecord;
  Chain chain;
  if (!ReadChain(setup, chain)) return qvmpeg::kMveErrorRecord;
  if (!setup.get_video_frame) return qvmpeg::kMveErrorRecord;
  run.supply = setup.get_video_frame;
  run.repeat_sequence_header = setup.sequence_header_interval != 0;
  if (chain.user_data) {
    run.user_data = *chain.user_data;
    run.has_user_data = true;
  }

  const bool mpeg2 = chain.mpeg2 != nullptr;
  if (setup.frame_xs <= 0 || setup.frame_ys <= 0 || setup.frame_xs > 4096 ||
      setup.frame_ys > 4096 || (setup.frame_xs & 1))
    return qvmpeg::kMveErrorUnsupported;
  if (setup.frame_rate_code < 1 || setup.frame_rate_code > 8) return qvmpeg::kMveErrorUnsupported;
  run.width = setup.frame_xs;
  run.height = setup.frame_ys;

  AVRational rate = kFrameRates[setup.frame_rate_code];
  if (chain.pull_down && chain.pull_down->original_frame_clock > 0) {
    AVRational encode_rate;
    av_reduce(&encode_rate.num, &encode_rate.den, 27000000, chain.pull_down->original_frame_clock,
              1 << 30);
    if (av_cmp_q(encode_rate, rate) != 0) {
      // Only film to video: four coded frames fill five display frames.
      if (av_cmp_q(av_mul_q(encode_rate, AVRational{5, 4}), rate) != 0 ||
          FrameRateCode(encode_rate) == 0)
        return qvmpeg::kMveErrorUnsupported;
      run.pulldown = true;
      run.pulldown_timing.frame_rate_code = setup.frame_rate_code;
      run.pulldown_timing.coded_fps = (encode_rate.num + encode_rate.den - 1) / encode_rate.den;
      run.pulldown_timing.display_fps = (rate.num + rate.den - 1) / rate.den;
      run.pulldown_timing.time_code_start = std::max(setup.time_code, 0);
      rate = encode_rate;
    }
  }

  int chroma = 1;
  if (mpeg2) {
    chroma = chain.mpeg2->chrom_format;
    if (chroma != 1 && chroma != 2) return qvmpeg::kMveErrorUnsupported;
  }
  run.chroma420 = chroma == 1;
  const bool interlaced = mpeg2 && !chain.mpeg2->progressive_seq && !run.pulldown;
  run.field_chroma = interlaced && run.chroma420;

  const AVCodec* codec =
      avcodec_find_encoder(mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_MPEG1VIDEO);
  if (!codec) return qvmpeg::kMveErrorEncoder;
  run.avctx = avcodec_alloc_context3(codec);
  run.frame = av_frame_alloc();
  run.packet = av_packet_alloc();
  if (!run.avctx || !run.frame || !run.packet) return qvmpeg::kMveErrorMemory;
  AVCodecContext* c = run.avctx;
  c->width = run.width;
  c->height = run.height;
  c->pix_fmt = run.chroma420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P;
  c->time_base = av_inv_q(rate);
  c->framerate = rate;
  c->sample_aspect_ratio = SampleAspect(setup.aspect_ratio_code, run.width, run.height);
  // Rate control per GOP is not something this encoder does; it says so rather than
  // ignore it.
  if (setup.mode_flags & qvmpeg::kMveModeGopRateControl) return qvmpeg::kMveErrorUnsupported;
  int gop = setup.max_gop_frames > 0 ? setup.max_gop_frames : 15;
  if (setup.mode_flags & qvmpeg::kMveModeDvdGopLimit) {
    // DVD-Video counts a GOP in displayed fields: 36 at 29.97 Hz, 30 at 25 Hz; film carried by
    // pulldown shows five fields for every two coded frames.
    const int fields = setup.frame_rate_code == 3 ? 30 : 36;
    gop = std::min(gop, run.pulldown ? fields * 2 / 5 : fields / 2);
  }
  // An anchor distance of 0 asks for intra pictures only.
  if (setup.max_ip_distance <= 0) gop = 1;
  c->gop_size = gop;
  c->max_b_frames = gop > 1 ? std::clamp(setup.max_ip_distance - 1, 0, 7) : 0;
  if (setup.mode_flags & qvmpeg::kMveModeClosedGop) {
    // libavcodec closes GOPs only at the fixed GOP length, without scene-change cuts.
    c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    av_opt_set_int(c, "sc_threshold", 1000000000, AV_OPT_SEARCH_CHILDREN);
  }
  // B pictures always follow the fixed pattern of the anchor distance, which is what
  // kMveModeStableIpDistance asks for and a valid choice without it.
  // Slice threads keep pictures in order and add no delay.
  if (setup.thread_count < 0) return qvmpeg::kMveErrorUnsupported;
  c->thread_count = std::min(setup.thread_count, 16);
  c->thread_type = FF_THREAD_SLICE;

  // Rate control: the VBV size bounds every mode; constant rate unless a variable-rate record
  // asks otherwise, and then the quantiser of the record is the finest the encoder spends.
  const int64_t vbv_bits = int64_t{std::max(setup.vbv_buffer_size, 0)} * 8;
  const int64_t rate_bits = setup.bit_rate;
  if (rate_bits <= 0 || vbv_bits <= 0) return qvmpeg::kMveErrorUnsupported;
  c->rc_buffer_size = static_cast<int>(std::min<int64_t>(vbv_bits, INT32_MAX));
  if (chain.vbr && chain.vbr->vbr_mode >= 1) {
    const int64_t max_rate = chain.vbr->max_bit_rate ? chain.vbr->max_bit_rate : rate_bits;
    // The quantiser floor decides how much is spent; the average only has to stay below the
    // maximum for libavcodec to treat the rate as variable.
    c->bit_rate = max_rate - max_rate / 16;
    c->rc_max_rate = max_rate;
    c->rc_min_rate = std::min<int64_t>(chain.vbr->min_bit_rate, max_rate);
    // ip_quant counts half quantiser steps: 4 (best) is quantiser_scale 2.
    c->qmin = std::clamp(chain.vbr->ip_quant / 2, 1, 31);
    c->qmax = 31;
  } else {
    c->bit_rate = rate_bits;
    c->rc_max_rate = rate_bits;
    c->rc_min_rate = rate_bits;
  }
  if (chain.vbv && chain.vbv->start_occupancy)
    c->rc_initial_buffer_occupancy =
        static_cast<int>(std::min<int64_t>(chain.vbv->start_occupancy, c->rc_buffer_size));
  // Steered at a constant rate only: a variable rate spends by its quantiser floor.
  if (chain.vbv && chain.vbv->start_occupancy && chain.vbv->end_occupancy &&
      c->rc_min_rate == c->rc_max_rate) {
    c->rc_override = static_cast<RcOverride*>(av_mallocz(sizeof(RcOverride)));
    if (!c->rc_override) return qvmpeg::kMveErrorMemory;
    c->rc_override_count = 1;
    c->rc_override[0].start_frame = 0;
    c->rc_override[0].end_frame = INT32_MAX;
    c->rc_override[0].quality_factor = 1.0f;
    run.steer.on = true;
    run.steer.frame_bits = double(rate_bits) * rate.den / rate.num;
    run.steer.fullness = c->rc_initial_buffer_occupancy;
    run.steer.end = std::min<double>(chain.vbv->end_occupancy, c->rc_buffer_size);
    run.ahead_limit = kSteerAhead;
  }
  if (setup.quality_code >= 4)
    c->mb_decision = FF_MB_DECISION_RD;
  else if (setup.quality_code >= 2)
    c->mb_decision = FF_MB_DECISION_BITS;

  if (mpeg2) {
    const int profile = chain.mpeg2->profile;
    if (profile == 6) {  // the 4:2:2 profile: libavcodec writes its own indication
      c->profile = FF_PROFILE_MPEG2_422;
    } else {
      c->profile = profile;
      c->level = chain.mpeg2->level;
    }
    if (profile == 5) c->max_b_frames = 0;  // Simple profile has no B pictures
    // Field motion search doubles the search for every macroblock (half the encode time), so
    // the fast quality leaves it to the higher ones; field DCT costs little and stays.
    if (interlaced) c->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
    if (interlaced && setup.quality_code >= 2) c->flags |= AV_CODEC_FLAG_INTERLACED_ME;
    const int dc = chain.mpeg2->intra_dc_bits;
    if (dc >= 8 && dc <= 11) c->intra_dc_precision = dc - 8;
    if (chain.display) {
      av_opt_set_int(c->priv_data, "seq_disp_ext", 1, 0);
      av_opt_set_int(c->priv_data, "video_format", chain.display->video_format, 0);
      c->color_primaries = static_cast<AVColorPrimaries>(chain.display->color_primaries);
      c->color_trc =
          static_cast<AVColorTransferCharacteristic>(chain.display->transfer_characteristics);
      c->colorspace = static_cast<AVColorSpace>(chain.display->matrix_coefficients);
    } else {
      av_opt_set_int(c->priv_data, "seq_disp_ext", 0, 0);
    }
  }
  // With pulldown the GOP time codes are counted again in display frames (mve_bitstream).
  if (setup.time_code > 0 && !run.pulldown) {
    // libavcodec takes the start only as text; a frame count at the coded rate's nominal
    // frames per second (non-drop).
    const int fps = (rate.num + rate.den - 1) / rate.den;
    const int f = setup.time_code % fps, total = setup.time_code / fps;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", (total / 3600) % 24, (total / 60) % 60,
                  total % 60, f);
    av_opt_set(c->priv_data, "gop_timecode", text, 0);
  }

  const int open = avcodec_open2(c, codec, nullptr);
  if (open == AVERROR(ENOMEM)) return qvmpeg::kMveErrorMemory;
  if (open < 0) return qvmpeg::kMveErrorEncoder;
  run.steer.gop = std::max(c->gop_size, 1);
  run.steer.b_frames = c->gop_size > 1 ? c->max_b_frames : 0;
  run.steer.base_qmin = c->qmin;
  // The picture stays cut into the same slices, so the bytes do not change; on a single core
  // they are coded one after the other here instead of handed to threads that take turns.
  if (c->thread_count > 1 && av_cpu_count() <= 1) {
    c->execute = avcodec_default_execute;
    c->execute2 = avcodec_default_execute2;
  }

  run.frame->format = c->pix_fmt;
  run.frame->width = run.width;
  run.frame->height = run.height;
  if (av_frame_get_buffer(run.frame, kFrameAlign) < 0) return qvmpeg::kMveErrorMemory;
  if (interlaced) {
    run.frame->interlaced_frame = 1;
    run.frame->top_field_first = chain.mpeg2->top_field_first ? 1 : 0;
  }
  return qvmpeg::kMveErrorNone;
}

void FreeSpareFrames(MveRun& run) {
  for (AVFrame*& f : run.spare_frames) av_frame_free(&f);
  run.spare_frames.clear();
}

// Makes run.frame a picture the encoder no longer holds, without copying the bytes it holds
// (every byte is written next): a spare it has let go of, else a new one. False when memory
// is short.
bool TakeWritableFrame(MveRun& run) {
  if (av_frame_is_writable(run.frame)) return true;
  for (AVFrame*& spare : run.spare_frames)
    if (av_frame_is_writable(spare)) {
      std::swap(spare, run.frame);
      return true;
    }
  // The encoder holds at most its reordering delay; past a few dozen something keeps them.
  constexpr size_t kMaxSpares = 32;
  AVFrame* f = av_frame_alloc();
  if (!f) return false;
  f->format = run.frame->format;
  f->width = run.frame->width;
  f->height = run.frame->height;
  f->interlaced_frame = run.frame->interlaced_frame;
  f->top_field_first = run.frame->top_field_first;
  if (av_frame_get_buffer(f, kFrameAlign) < 0) {
    av_frame_free(&f);
    return false;
  }
  if (run.spare_frames.size() < kMaxSpares)
    run.spare_frames.push_back(run.frame);
  else
    av_frame_free(&run.frame);  // the encoder's own reference keeps its bytes alive
  run.frame = f;
  return true;
}

void Release(MveRun* run) {
  if (!run) return;
  for (AVFrame*& f : run->ahead) av_frame_free(&f);
  av_packet_free(&run->packet);
  FreeSpareFrames(*run);
  av_frame_free(&run->frame);
  avcodec_free_context(&run->avctx);
  delete run;
}

void SteerTail(MveRun& run);

// Sets the correction for the next picture libavcodec codes: the standing one, times what pays
// the surplus back over the pictures left (when the end is known) or over a few.
void Steer(MveRun& run) {
  Steering& st = run.steer;
  if (!st.on) return;
  double surplus = st.end - st.fullness;
  double horizon = kSteerHorizon;
  if (run.input_ended) {
    const double left = double(run.pictures_in - run.pictures_out);
    horizon = std::clamp(left, 1.0, kSteerHorizon);
    // A picture's size is only foreseen roughly: the last ones aim a little short of the end,
    // and what they leave is stuffed (StuffingToEnd).
    surplus += kSteerEndMargin * st.frame_bits;
  }
  const double pay = std::clamp(1.0 - surplus / (st.frame_bits * horizon), 0.25, 2.0);
  const double factor = std::clamp(std::exp(st.learned) * pay, 0.05, 4.0);
  run.avctx->rc_override[0].quality_factor = static_cast<float>(factor);
  SteerTail(run);
}

// Books a coded picture of `bits` against the decoder buffer and learns from the surplus, and
// from its kind and quantiser what such a picture costs.
void BookPicture(MveRun& run, double bits) {
  Steering& st = run.steer;
  if (!st.on) return;
  st.fullness += st.frame_bits - bits;
  const double surplus = st.end - st.fullness;
  st.learned = std::clamp(st.learned - 0.02 * surplus / st.frame_bits, -3.0, 1.5);

  size_t size = 0;
  const uint8_t* stats = av_packet_get_side_data(run.packet, AV_PKT_DATA_QUALITY_STATS, &size);
  if (!stats || size < 5) return;
  const uint32_t quality = uint32_t{stats[0]} | uint32_t{stats[1]} << 8 | uint32_t{stats[2]} << 16 |
                           uint32_t{stats[3]} << 24;
  const int kind = stats[4] == AV_PICTURE_TYPE_I   ? 0
                   : stats[4] == AV_PICTURE_TYPE_P ? 1
                   : stats[4] == AV_PICTURE_TYPE_B ? 2
                                                   : -1;
  if (kind < 0) return;
  // The floor set for the picture may have coded it more coarsely than its lambda says.
  const double q = std::max(double(quality) / FF_QP2LAMBDA, double(st.forced_qmin));
  // Zero bytes libavcodec stuffs after a picture when the buffer is full say nothing of what
  // the picture costs.
  int size_bytes = run.packet->size;
  while (size_bytes > 0 && run.packet->data[size_bytes - 1] == 0) --size_bytes;
  const double coded = 8.0 * size_bytes;
  std::vector<Steering::Seen>& seen = st.seen[kind];
  if (seen.size() >= kSizeModelPictures) seen.erase(seen.begin());
  seen.push_back({std::log(std::max(q, 1.0)), std::log(std::max(coded, 1.0))});
  const int64_t shown = run.packet->pts;
  if (kind == 2) {
    st.pending_b = std::max<int64_t>(st.pending_b - 1, 0);
  } else {
    st.pending_b = st.last_anchor >= 0 ? std::max<int64_t>(shown - st.last_anchor - 1, 0) : 0;
    st.last_anchor = shown;
    if (kind == 0) st.last_intra = shown;
  }
}

struct SizeModel {
  bool known = false;
  double log_k = 0, g = 1;
  double spread = 0;  // of the pictures' log bits about the fit
};

// Fits log bits = log k - g log q to the pictures seen; g stays 1 where their quantisers are
// too alike to tell it, and within what coded pictures do.
SizeModel FitSizeModel(const std::vector<Steering::Seen>& seen) {
  SizeModel m;
  if (seen.empty()) return m;
  double mq = 0, mb = 0;
  for (const auto& s : seen) {
    mq += s.log_q;
    mb += s.log_bits;
  }
  mq /= double(seen.size());
  mb /= double(seen.size());
  double sqq = 0, sqb = 0;
  for (const auto& s : seen) {
    sqq += (s.log_q - mq) * (s.log_q - mq);
    sqb += (s.log_q - mq) * (s.log_bits - mb);
  }
  if (sqq > 0.01 * double(seen.size())) m.g = std::clamp(-sqb / sqq, 0.7, 3.0);
  m.log_k = mb + m.g * mq;
  double residual = 0;
  for (const auto& s : seen) {
    const double r = s.log_bits - (m.log_k - m.g * s.log_q);
    residual += r * r;
  }
  m.spread = std::sqrt(residual / double(seen.size()));
  m.known = true;
  return m;
}

// The kinds of the pictures the run has still to code, as the GOP pattern makes them: the B
// pictures owed before the last anchor, then anchors at the B spacing (the last input picture
// being one), an intra one where the GOP is full.
void TailKinds(const MveRun& run, int counts[3]) {
  const Steering& st = run.steer;
  counts[0] = counts[1] = 0;
  counts[2] = static_cast<int>(st.pending_b);
  const int64_t last = run.pictures_in - 1;
  int64_t anchor = st.last_anchor, intra = st.last_intra;
  while (anchor < last) {
    const int64_t next = std::min<int64_t>(anchor + st.b_frames + 1, last);
    counts[2] += static_cast<int>(next - anchor - 1);
    if (intra < 0 || next - intra >= st.gop) {
      ++counts[0];
      intra = next;
    } else {
      ++counts[1];
    }
    anchor = next;
  }
}

// Over the last pictures, a floor on the quantiser that lets them all fit what the buffer can
// give before the end: the finest one at which the sizes the model foresees for all of them
// (a little on the large side) add up to no more than that budget. One floor for all of them
// holds whichever the encoder codes next; none is set where the encoder's own floor will do.
void SteerTail(MveRun& run) {
  Steering& st = run.steer;
  int floor = 0;
  const int64_t left = run.pictures_in - run.pictures_out;
  if (run.input_ended && left > 0 && left <= 2 * (st.b_frames + 1)) {
    int counts[3];
    TailKinds(run, counts);
    SizeModel models[3];
    for (int k = 0; k < 3; ++k) models[k] = FitSizeModel(st.seen[k]);
    // A kind not seen yet costs as a P picture does, or else as an I picture.
    if (!models[1].known) models[1] = models[0];
    for (int k : {0, 2})
      if (!models[k].known) models[k] = models[1];
    auto cost = [&](double q) {
      double bits = 0;
      for (int k = 0; k < 3; ++k)
        if (counts[k] && models[k].known)
          bits += counts[k] * std::exp(models[k].log_k - models[k].g * std::log(q) +
                                       kSizeSpreads * models[k].spread);
      return bits;
    };
    const double budget =
        (1.0 - kTailReserve) * (st.fullness + double(left) * st.frame_bits - st.end);
    // The finest quantiser whose cost fits (the cost falls as the quantiser grows).
    int q = 1;
    while (q < 31 && cost(q) > budget) ++q;
    if (q > st.base_qmin) floor = q;
  }
  st.forced_qmin = floor;
  run.avctx->qmin = floor ? floor : st.base_qmin;
}

// Zero bytes that bring the decoder buffer down to where the run has to leave it; they go
// before the sequence end code, where the stream may carry any number of them.
size_t StuffingToEnd(const MveRun& run) {
  const Steering& st = run.steer;
  if (!st.on || st.fullness <= st.end) return 0;
  return static_cast<size_t>((st.fullness - st.end) / 8);
}

// Turns the packet into the bytes handed out: pulldown flags, user data.
void Publish(MveRun& run) {
  BookPicture(run, 8.0 * run.packet->size);
  run.out.assign(run.packet->data, run.packet->data + run.packet->size);
  // libavcodec heads every GOP with a sequence header; a stream asked to carry it once keeps
  // only the first.
  if (!run.repeat_sequence_header && run.pictures_out > 0) xqempeg3::DropSequenceHeader(run.out);
  ++run.pictures_out;
  if (run.pulldown) xqempeg3::ApplyPulldown(run.out, run.packet->pts, run.pulldown_timing);
  if (run.has_user_data) {
    xqempeg3::UserDataSupplier supplier = [&run](int which) {
      qvmpeg::MveUserDataSupply fn = which == 0   ? run.user_data.first
                                     : which == 1 ? run.user_data.second
                                                  : run.user_data.third;
      std::vector<uint8_t> bytes;
      if (!fn) return bytes;
      run.ctx.data = nullptr;
      run.ctx.size = 0;
      fn(&run.ctx);
      if (run.ctx.data && run.ctx.size) bytes.assign(run.ctx.data, run.ctx.data + run.ctx.size);
      return bytes;
    };
    xqempeg3::InsertUserData(run.out, supplier);
  }
  run.ctx.data = run.out.data();
  run.ctx.size = static_cast<uint32_t>(run.out.size());
}

// Asks the supply for the next picture and queues it for the encoder, or notes the end of
// the input. False when the run failed.
bool TakeFromSupply(MveRun& run) {
  for (int idle = 0;;) {
    run.frame_taken = run.frame_refused = run.frame_short_of_memory = false;
    const int32_t more = run.supply(&run.ctx, reinterpret_cast<uintptr_t>(run.frame));
    if (more && run.frame_taken) {
      // The queue holds its own reference, so the picture is not written over before the
      // encoder has it.
      AVFrame* queued = av_frame_clone(run.frame);
      if (!queued) {
        Fail(run, qvmpeg::kMveErrorMemory);
        return false;
      }
      queued->pts = run.next_pts++;
      run.ahead.push_back(queued);
      ++run.pictures_in;
      return true;
    }
    if (more && run.frame_refused) {
      Fail(run, qvmpeg::kMveErrorUnsupported);
      return false;
    }
    if (more && run.frame_short_of_memory) {
      Fail(run, qvmpeg::kMveErrorMemory);
      return false;
    }
    if (!more) {
      run.input_ended = true;
      return true;
    }
    // A supply that claims a picture without handing one over: ask again, but not forever.
    if (++idle > 1000) {
      Fail(run, qvmpeg::kMveErrorRecord);
      return false;
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* xqempeg_mve_initialize(void* argument) {
  MveRun* run = new (std::nothrow) MveRun;
  if (!run) return nullptr;
  const auto* setup = static_cast<const MVE_SETUP*>(argument);
  const int32_t code = setup ? Open(*run, *setup) : qvmpeg::kMveErrorRecord;
  if (code != qvmpeg::kMveErrorNone) {
    // The context stays readable for the error code; its encoder is gone already.
    av_packet_free(&run->packet);
    av_frame_free(&run->frame);
    avcodec_free_context(&run->avctx);
    Fail(*run, code);
  }
  return &run->ctx;
}

__attribute__((visibility("default"))) void* xqempeg_mve_encode(void* argument) {
  MveRun* run = RunOf(argument);
  if (!run) return nullptr;
  run->ctx.data = nullptr;
  run->ctx.size = 0;
  if ((run->ctx.status_flags & qvmpeg::kMveFinished) || !run->avctx) return argument;
  for (;;) {
    Steer(*run);
    const int got = avcodec_receive_packet(run->avctx, run->packet);
    if (got == 0) {
      Publish(*run);
      av_packet_unref(run->packet);
      return argument;
    }
    if (got == AVERROR_EOF) {
      if (!run->end_code_sent) {
        run->end_code_sent = true;
        run->out.assign(StuffingToEnd(*run), 0);
        run->out.insert(run->out.end(), {0x00, 0x00, 0x01, 0xB7});
        run->ctx.data = run->out.data();
        run->ctx.size = static_cast<uint32_t>(run->out.size());
      } else {
        run->ctx.status_flags |= qvmpeg::kMveFinished;
      }
      return argument;
    }
    if (got != AVERROR(EAGAIN)) {
      Fail(*run, qvmpeg::kMveErrorEncoder);
      return argument;
    }
    if (run->flushed) {  // drained without EOF: nothing more can come
      run->ctx.status_flags |= qvmpeg::kMveFinished;
      return argument;
    }
    while (!run->input_ended && run->ahead.size() < run->ahead_limit)
      if (!TakeFromSupply(*run)) return argument;
    int sent;
    Steer(*run);
    if (!run->ahead.empty()) {
      AVFrame* next = run->ahead.front();
      run->ahead.pop_front();
      sent = avcodec_send_frame(run->avctx, next);
      av_frame_free(&next);
    } else {
      run->flushed = true;
      sent = avcodec_send_frame(run->avctx, nullptr);
    }
    if (sent < 0 && sent != AVERROR_EOF) {
      Fail(*run, sent == AVERROR(ENOMEM) ? qvmpeg::kMveErrorMemory : qvmpeg::kMveErrorEncoder);
      return argument;
    }
  }
}

__attribute__((visibility("default"))) void* xqempeg_mve_deinitialize(void* argument) {
  Release(RunOf(argument));
  return nullptr;
}

// (context, frame argument, 0, first active line, bytes per line, width, height, 0)
__attribute__((visibility("default"))) void xqempeg_mve_convert(uintptr_t context, uintptr_t frame,
                                                                uintptr_t, uintptr_t data,
                                                                uintptr_t stride, uintptr_t width,
                                                                uintptr_t height, uintptr_t) {
  MveRun* run = RunOf(reinterpret_cast<void*>(context));
  if (!run || !run->avctx || reinterpret_cast<AVFrame*>(frame) != run->frame || !data) return;
  // A picture of another size is refused: its lines would be read past their end.
  const auto line = static_cast<intptr_t>(stride);
  if (width != static_cast<uintptr_t>(run->width) ||
      height != static_cast<uintptr_t>(run->height) || line < intptr_t{run->width} * 2) {
    run->frame_refused = true;
    return;
  }
  if (!TakeWritableFrame(*run)) {
    run->frame_short_of_memory = true;
    return;
  }
  ConvertPicture(*run, reinterpret_cast<const uint8_t*>(data), line);
  run->frame_taken = true;
}

}  // extern "C"
