#include "convert_stage.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "area_reduce.h"
#include "engine_internal.h"
#include "platform/cpu.h"
#include "platform/strings.h"
#include "primaries.h"
#include "yuyv_rgb.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace vntkrnl::detail {

namespace {

constexpr int64_t kTicks = 27000000;

int64_t Gcd(int64_t a, int64_t b) {
  a = a < 0 ? -a : a;
  b = b < 0 ? -b : b;
  while (b) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// A frame duration as a reduced fraction of ticks; 0/1 when it has none.
void Duration(const TPIVideoFormat& v, int64_t* num, int64_t* den) {
  *num = 0, *den = 1;
  if (!(v.flags & TPI_VF_FRAME_DURATION) || !v.duration.IsSet()) return;
  int64_t n = v.duration.Num(), d = v.duration.Den();
  if (n <= 0 || d <= 0) return;
  int64_t g = Gcd(n, d);
  *num = n / g, *den = d / g;
}

// Display aspect of a format: its active raster (or frame) times its pixel aspect. A format
// without a pixel aspect gets the raster's usual one.
double DisplayAspect(const TPIVideoFormat& v) {
  int32_t area[4] = {0, 0, v.width, v.height};
  int32_t par[2] = {1, 1};
  GetPixelAspectRatio(v.width, v.height, v.duration, area, par);
  if ((v.flags & TPI_VF_AREA) && v.area[2] > 0 && v.area[3] > 0) {
    area[2] = v.area[2];
    area[3] = v.area[3];
  }
  if ((v.flags & TPI_VF_PIXEL_ASPECT) && v.aspect_num > 0 && v.aspect_den > 0) {
    par[0] = v.aspect_num;
    par[1] = v.aspect_den;
  }
  if (area[3] <= 0 || par[1] <= 0) return 0;
  return double(area[2]) * par[0] / (double(area[3]) * par[1]);
}

// Planar forms, which only sources hand in.
bool PlanarIn(uint32_t pixel_type) {
  return pixel_type == TPI_PIXEL_I422 || pixel_type == TPI_PIXEL_I420;
}

bool Interlaced(uint32_t field_order) {
  return field_order == 1 || field_order == 2;
}

AVPixelFormat PixelFormat(uint32_t type) {
  switch (type) {
    case TPI_PIXEL_YUY2:
      return AV_PIX_FMT_YUYV422;
    case TPI_PIXEL_BGRA32:
      return AV_PIX_FMT_BGRA;
    case TPI_PIXEL_YUVA32:
      return AV_PIX_FMT_YUVA444P;  // split into planes around the scaler
    case TPI_PIXEL_BGR24:
      return AV_PIX_FMT_BGR24;
    case TPI_PIXEL_I422:
      return AV_PIX_FMT_YUV422P;
    case TPI_PIXEL_I420:  // as decoded: read by our own reduction only
      return AV_PIX_FMT_YUV420P;
    default:
      return AV_PIX_FMT_NONE;
  }
}

// Packed Y, U, V, A <-> four planes of width x height.
void Unpack(const uint8_t* data, int32_t width, int32_t height, int32_t stride, uint8_t* planes) {
  const size_t n = size_t(width) * height;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* p = data + size_t(y) * stride;
    for (int32_t x = 0; x < width; ++x, p += 4)
      for (int c = 0; c < 4; ++c) planes[c * n + size_t(y) * width + x] = p[c];
  }
}
void Pack(const uint8_t* planes, int32_t width, int32_t height, uint8_t* data, int32_t stride) {
  const size_t n = size_t(width) * height;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* p = data + size_t(y) * stride;
    for (int32_t x = 0; x < width; ++x, p += 4)
      for (int c = 0; c < 4; ++c) p[c] = planes[c * n + size_t(y) * width + x];
  }
}

// libswscale's AVX2 horizontal scaler fetches its samples with gathers, which AMD's cores run
// in microcode: there its SSSE3 form, with the same arithmetic and the same samples, takes a
// third less time. The slow-gather hint only steers code that has a form without gathers.
void AvoidSlowGathers() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_is("amd")) av_force_cpu_flags(av_get_cpu_flags() | AV_CPU_FLAG_SLOW_GATHER);
#endif
  });
}

// Black in a pixel type (studio range for the YUV ones): the first line pixel by pixel, the
// others copied from it.
void FillBlack(uint8_t* data, int32_t width, int32_t height, int32_t stride, uint32_t type) {
  if (width <= 0 || height <= 0) return;
  uint8_t* first = data;
  size_t bytes = size_t(width) * 3;
  switch (type) {
    case TPI_PIXEL_YUY2: {  // an odd last pixel has only its Y and U
      const uint8_t pair[4] = {16, 128, 16, 128};
      bytes = size_t(width) * 2;
      for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(first + i, pair, 4);
      if (width % 2) first[bytes - 2] = 16, first[bytes - 1] = 128;
      break;
    }
    case TPI_PIXEL_YUVA32:
    case TPI_PIXEL_BGRA32: {
      const uint8_t yuva[4] = {16, 128, 128, 255}, bgra[4] = {0, 0, 0, 255};
      const uint8_t* pixel = type == TPI_PIXEL_YUVA32 ? yuva : bgra;
      bytes = size_t(width) * 4;
      for (size_t i = 0; i < bytes; i += 4) std::memcpy(first + i, pixel, 4);
      break;
    }
    default:
      std::memset(first, 0, bytes);
  }
  for (int32_t y = 1; y < height; ++y) std::memcpy(data + size_t(y) * stride, first, bytes);
}

// One thread kept for a converter's second field: a thread started for every picture cost
// more than a tenth of a millisecond each time, on the source's own thread.
class FieldHelper {
 public:
  ~FieldHelper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Runs `work` on the helper; false (nothing runs) where no thread can be had.
  bool Start(std::function<void()> work) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = std::move(work);
      busy_ = true;
    }
    cv_.notify_all();
    return true;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !busy_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || (busy_ && work_); });
      if (quit_) return;
      std::function<void()> work = std::move(work_);
      work_ = nullptr;
      lock.unlock();
      work();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool busy_ = false, quit_ = false;
  std::thread thread_;
};

class VideoConverter : public StreamConverter {
 public:
  VideoConverter(const TPIStreamFormat& from, const TPIStreamFormat& to) : from_(from), to_(to) {}
  ~VideoConverter() override {
    for (SwsContext* c : sws_) sws_freeContext(c);
  }

  bool Init(std::string* why) {
    const TPIVideoFormat& s = from_.video;
    const TPIVideoFormat& d = to_.video;
    if (PixelFormat(s.pixel_type) == AV_PIX_FMT_NONE ||
        PixelFormat(d.pixel_type) == AV_PIX_FMT_NONE) {
      *why = platform::Format("pictures of pixel type %u cannot be converted to pixel type %u",
                              s.pixel_type, d.pixel_type);
      return false;
    }
    if (s.width <= 0 || s.height <= 0 || d.width <= 0 || d.height <= 0) {
      *why = "a picture size is missing";
      return false;
    }
    // Where the picture goes: the whole frame, or a box with bars when the aspects differ.
    rect_[0] = 0, rect_[1] = 0, rect_[2] = d.width, rect_[3] = d.height;
    const double sa = DisplayAspect(s), da = DisplayAspect(d);
    if (sa > 0 && da > 0 && std::fabs(sa / da - 1.0) > 0.02) {
      if (sa > da) {  // letterbox: bars above and below
        int32_t h = static_cast<int32_t>(std::lround(d.height * da / sa));
        h &= interlaced_out() ? ~3 : ~1;
        int32_t top = ((d.height - h) / 2) & (interlaced_out() ? ~1 : ~0);
        rect_[1] = top, rect_[3] = h;
      } else {  // pillarbox: bars left and right
        int32_t w = static_cast<int32_t>(std::lround(d.width * sa / da)) & ~1;
        int32_t left = ((d.width - w) / 2) & ~1;
        rect_[0] = left, rect_[2] = w;
      }
      boxed_ = true;
    }
    cores_ = platform::AllowedCores();
    // Interlaced material is scaled field by field so the fields stay apart.
    by_field_ = Interlaced(s.field_order) && s.height != rect_[3] && s.height >= 2 && rect_[3] >= 2;
    // Planar 4:2:2 and 4:2:0 are read in from sources only, for interlaced pictures scaled by
    // field.
    const bool planar_in = PlanarIn(s.pixel_type);
    if (PlanarIn(d.pixel_type) || (planar_in && !by_field_)) {
      *why = platform::Format("pictures of pixel type %u cannot be converted to pixel type %u",
                              s.pixel_type, d.pixel_type);
      return false;
    }
    const int fields = by_field_ ? 2 : 1;
    const int sh = s.height / fields, dh = rect_[3] / fields;
    // Exact rounding and full chroma interpolation matter where RGB is made or read; between
    // Y'CbCr rasters they only cost time (several times the scale itself).
    const auto rgb = [](uint32_t t) { return t == TPI_PIXEL_BGRA32 || t == TPI_PIXEL_BGR24; };
    // The fast path writes a little past the end of its lines, so it scales into a padded
    // scratch picture of its own that is then copied into the box.
    fast_ = !rgb(s.pixel_type) && !rgb(d.pixel_type) && d.pixel_type != TPI_PIXEL_YUVA32;
    // Reducing, area averaging keeps the detail bicubic keeps at a fraction of its cost (the
    // 1080-line into 480-line case is the common one); enlarging stays bicubic.
    const bool reducing = rect_[2] <= s.width && dh <= sh;
    const int fast_flags = reducing ? SWS_AREA : SWS_BICUBIC;
    const int flags = fast_ ? fast_flags : SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
    // High definition in BT.709, standard definition in BT.601, both in studio range.
    const int src_space = s.height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    const int dst_space = d.height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    // Between Y'CbCr rasters libswscale changes primaries through a full 8-bit RGB picture
    // (twice the time, and rounded and clipped there); the fast path changes them on the
    // scaled lines instead.
    if (fast_ && src_space != dst_space)
      matrix_ = src_space == SWS_CS_ITU709
                    ? std::make_unique<MatrixChange>(0.2126, 0.0722, 0.299, 0.114)
                    : std::make_unique<MatrixChange>(0.299, 0.114, 0.2126, 0.0722);
    // Reducing 4:2:2 into packed 4:2:2, our own reduction combines each output line's input
    // lines before going across, where libswscale goes across every input line first.
    if (fast_ && reducing && d.pixel_type == TPI_PIXEL_YUY2 &&
        (planar_in || s.pixel_type == TPI_PIXEL_YUY2)) {
      auto reducer = std::make_unique<AreaReducer>();
      if (reducer->Init(s.width, sh, rect_[2], dh, planar_in)) reducer_ = std::move(reducer);
    }
    // Only our reduction reads 4:2:0 as it was decoded.
    if (s.pixel_type == TPI_PIXEL_I420 && (!reducer_ || s.height % 4 != 0)) {
      *why = "planar 4:2:0 pictures are only reduced field by field";
      return false;
    }
    AvoidSlowGathers();
    // Between pictures of the same height the exact conversion makes each line from its own
    // line alone: two bands of lines converted at once give the bytes of the whole picture.
    if (fields == 1 && !reducer_ && !fast_ && sh == dh && sh >= 4 && cores_ > 1)
      band_ = (sh / 2) & ~1;
    // Packed 4:2:2 into BGR of the same size, our own lines give libswscale's bytes at a
    // fraction of its time.
    if (fields == 1 && s.pixel_type == TPI_PIXEL_YUY2 && d.pixel_type == TPI_PIXEL_BGR24 &&
        rect_[2] == s.width && sh == dh) {
      auto rgb = std::make_unique<YuyvToBgr24>();
      if (rgb->Init(s.width, src_space)) rgb_ = std::move(rgb);
    }
    const int scalers = reducer_ || rgb_ ? 0 : band_ ? 2 : fields;
    for (int f = 0; f < scalers; ++f) {
      const int lines = band_ ? (f == 0 ? band_ : sh - band_) : sh;
      const int out_lines = band_ ? lines : dh;
      SwsContext* c = sws_getContext(s.width, lines, PixelFormat(s.pixel_type), rect_[2], out_lines,
                                     PixelFormat(d.pixel_type), flags, nullptr, nullptr, nullptr);
      if (!c) {
        *why = "the picture scaler could not be set up";
        return false;
      }
      const int scaler_space = fast_ ? dst_space : src_space;
      sws_setColorspaceDetails(c, sws_getCoefficients(scaler_space), 0,
                               sws_getCoefficients(dst_space), 0, 0, 1 << 16, 1 << 16);
      sws_.push_back(c);
    }
    // Bottom-first into top-first (or back): the picture moves down one line.
    shift_ =
        Interlaced(s.field_order) && Interlaced(d.field_order) && s.field_order != d.field_order;
    // Scaled by field, the line is added before scaling, so both fields move by one source
    // line; moved after, the moved field lands a whole scaled line off and the fields part by
    // a fraction of a line. (A 4:2:0 field's moved lines keep the chroma lines they had, as
    // its packed 4:2:2 lines would.)
    shift_first_ = shift_ && by_field_;
    // Our reduction reads the moved picture where it lies, with a black line of its own
    // before the first field, instead of a moved copy of that field.
    if (shift_first_ && reducer_) {
      const size_t luma = planar_in ? size_t(s.width) : size_t(s.width) * 2;
      const size_t chroma = planar_in ? size_t(s.width / 2) : 0;
      lead_.resize(luma + 2 * chroma);
      if (planar_in) {
        std::memset(lead_.data(), 16, luma);
        std::memset(lead_.data() + luma, 128, 2 * chroma);
      } else {
        FillBlack(lead_.data(), s.width, 1, int32_t(luma), s.pixel_type);
      }
      lead_lines_[0] = lead_.data();
      lead_lines_[1] = lead_lines_[0] + luma;
      lead_lines_[2] = lead_lines_[1] + chroma;
    }
    Duration(s, &src_num_, &src_den_);
    Duration(d, &dst_num_, &dst_den_);
    // A source of variable rate (duration 0/1) is placed by its pictures' own times.
    const bool variable =
        (s.flags & TPI_VF_FRAME_DURATION) && s.duration.f[0].num == 0 && s.duration.f[0].den == 1;
    retime_ =
        dst_num_ > 0 && (src_num_ > 0 ? src_num_ * dst_den_ != dst_num_ * src_den_ : variable);
    const uint32_t t = d.pixel_type;
    hold_second_field_ = retime_ && Interlaced(s.field_order) && interlaced_out() &&
                         (t == TPI_PIXEL_YUY2 || t == TPI_PIXEL_BGR24 || t == TPI_PIXEL_BGRA32);
    return true;
  }

  void Push(TPISample* in, std::vector<TPISample*>* out) override {
    TPISample* frame = Convert(*in);
    const int64_t start = in->start, end = in->end;
    PluginRegistry::Get().Release(in);
    if (!frame) return;
    if (!retime_) {
      out->push_back(frame);
      return;
    }
    // Target frame k starts at first + k x duration; each takes the source frame showing then.
    if (!started_) {
      first_ = start;
      started_ = true;
    }
    const int64_t span_end =
        end > start ? end : start + (src_num_ > 0 ? src_num_ / src_den_ : dst_num_ / dst_den_);
    bool used = false;
    for (;;) {
      const int64_t t = first_ + next_ * dst_num_ / dst_den_;
      if (t >= span_end) break;
      TPISample* copy = used ? PluginRegistry::Get().Clone(frame) : frame;
      if (!copy) break;
      // The frame again would show its first field after its second, the motion stepping
      // back; the repeat holds the second field in both instead.
      if (used && hold_second_field_) SecondFieldInBoth(copy);
      used = true;
      copy->start = t;
      copy->end = first_ + (next_ + 1) * dst_num_ / dst_den_;
      out->push_back(copy);
      ++next_;
    }
    if (!used) PluginRegistry::Get().Release(frame);
  }

  void Flush(std::vector<TPISample*>*) override {}

 private:
  bool interlaced_out() const { return Interlaced(to_.video.field_order); }

  // The first field's lines made from the second field's lines around them, so the picture
  // shows the second field's moment in both fields and keeps its place.
  void SecondFieldInBoth(TPISample* sample) const {
    const TPISampleBuffer* b = sample->GetBuffer();
    if (!b || !b->data || b->height < 2) return;
    const size_t bytes = size_t(b->width) * (PixelTypeBits(b->pixel_type) / 8);
    const int32_t first = to_.video.field_order == 1 ? 1 : 0;  // bottom first: the odd lines
    for (int32_t y = first; y < b->height; y += 2) {
      uint8_t* line = b->data + size_t(y) * b->stride;
      const uint8_t* above = y > 0 ? line - b->stride : nullptr;
      const uint8_t* below = y + 1 < b->height ? line + b->stride : nullptr;
      if (!above) above = below;
      if (!below) below = above;
      for (size_t i = 0; i < bytes; ++i) line[i] = uint8_t((above[i] + below[i] + 1) / 2);
    }
  }

  // Black around the box; the scaler writes every pixel inside it.
  void FillBars(const TPISampleBuffer* db, uint32_t bpp) const {
    const int32_t x = rect_[0], y = rect_[1], w = rect_[2], h = rect_[3];
    const uint32_t type = db->pixel_type;
    FillBlack(db->data, db->width, y, db->stride, type);
    uint8_t* below = db->data + size_t(y + h) * db->stride;
    FillBlack(below, db->width, db->height - y - h, db->stride, type);
    uint8_t* rows = db->data + size_t(y) * db->stride;
    if (x > 0) FillBlack(rows, x, h, db->stride, type);
    const int32_t right = db->width - x - w;
    if (right > 0) FillBlack(rows + size_t(x + w) * bpp, right, h, db->stride, type);
  }

  TPISample* Convert(const TPISample& in) {
    const TPISampleBuffer* sb = in.GetBuffer();
    const TPIVideoFormat& s = from_.video;
    // A source asked for planar pictures that sends some in another form (packed, or planar
    // 4:2:2 where its decoder could not hand over 4:2:0) is served as it sends.
    const bool planar_in = PlanarIn(s.pixel_type);
    if (sb && planar_in && sb->pixel_type != s.pixel_type &&
        (sb->pixel_type == TPI_PIXEL_YUY2 || sb->pixel_type == TPI_PIXEL_I422)) {
      if (!other_ || other_type_ != sb->pixel_type) {
        TPIStreamFormat f = from_;
        f.video.SetPixelType(sb->pixel_type);
        std::string why;
        other_ = std::make_unique<VideoConverter>(f, to_);
        other_type_ = sb->pixel_type;
        if (!other_->Init(&why)) other_.reset();
      }
      return other_ ? other_->Convert(in) : nullptr;
    }
    if (!sb || !sb->data || sb->width != s.width || sb->height != s.height ||
        sb->pixel_type != s.pixel_type || sb->stride <= 0)
      return nullptr;
    TPISample* o = PluginRegistry::Get().Allocate(&to_);
    if (!o) return nullptr;
    o->CopyAttributes(in);
    TPISampleBuffer* db = o->GetBuffer();
    db->caption = sb->caption;
    db->time_code = sb->time_code;
    db->flags = sb->flags & ~TPISampleBuffer::kProgressiveChroma;
    db->field_order = to_.video.field_order & 3;
    const uint32_t bpp = PixelTypeBits(db->pixel_type) / 8;
    const int32_t rw = rect_[2], rh = rect_[3];
    uint8_t* box = db->data + size_t(rect_[1]) * db->stride + size_t(rect_[0]) * bpp;
    if (boxed_) FillBars(db, bpp);
    const uint8_t* sp[4] = {sb->data, nullptr, nullptr, nullptr};
    int ss[4] = {sb->stride, 0, 0, 0};
    const bool planar420 = s.pixel_type == TPI_PIXEL_I420;
    const bool progressive_chroma =
        planar420 && (sb->flags & TPISampleBuffer::kProgressiveChroma) != 0;
    if (planar_in) {
      if (sb->stride % 2) return nullptr;
      if (planar420) {
        TPIPlanar420Planes<const uint8_t>(sb->data, sb->stride, sb->height, sp);
      } else {
        sp[1] = sb->data + size_t(sb->stride) * sb->height;
        sp[2] = sp[1] + size_t(sb->stride / 2) * sb->height;
      }
      ss[1] = ss[2] = sb->stride / 2;
    }
    if (s.pixel_type == TPI_PIXEL_YUVA32) {
      const size_t n = size_t(sb->width) * sb->height;
      src_planes_.resize(4 * n);
      Unpack(sb->data, sb->width, sb->height, sb->stride, src_planes_.data());
      for (int c = 0; c < 4; ++c) sp[c] = src_planes_.data() + c * n, ss[c] = sb->width;
    }
    uint8_t* dp[4] = {box, nullptr, nullptr, nullptr};
    int ds[4] = {db->stride, 0, 0, 0};
    const size_t scratch_stride = (size_t(rw) * bpp + 256) & ~size_t(63);
    if (fast_ && !reducer_) {
      scratch_.resize(scratch_stride * (size_t(rh) + 2));
      dp[0] = scratch_.data();
      ds[0] = static_cast<int>(scratch_stride);
    }
    if (db->pixel_type == TPI_PIXEL_YUVA32) {
      const size_t n = size_t(rw) * rh;
      dst_planes_.resize(4 * n);
      for (int c = 0; c < 4; ++c) dp[c] = dst_planes_.data() + c * n, ds[c] = rw;
    }
    const int fields = by_field_ ? 2 : 1;
    // Each field's first line and line step in the source.
    const uint8_t* field_sp[2][4];
    int field_ss[2][4];
    for (int f = 0; f < 2; ++f)
      for (int c = 0; c < 4; ++c) {
        field_sp[f][c] = sp[c] ? sp[c] + size_t(f) * ss[c] : nullptr;
        field_ss[f][c] = ss[c] * fields;
      }
    const bool lead = shift_first_ && reducer_;
    if (lead)  // the source's second field, after the black line, is the first
      for (int c = 0; c < 4; ++c) std::swap(field_sp[0][c], field_sp[1][c]);
    else if (shift_first_)
      ShiftFirst(s, sp, ss, field_sp, field_ss);
    // Ours reads each field's lines from the source and writes the box's lines itself.
    auto reduce_field = [&](int f, int32_t from, int32_t to, AreaReducer::Work* work) {
      const uint8_t* fsp[3];
      ptrdiff_t fss[3];
      for (int c = 0; c < 3; ++c) fsp[c] = field_sp[f][c], fss[c] = field_ss[f][c];
      // 4:2:0: field line i takes chroma line i >> 1 of its own field, or of the frame (line
      // 2i + f of the frame takes frame chroma line i) when the frame is progressive.
      if (progressive_chroma)
        for (int c = 1; c < 3; ++c) fsp[c] = sp[c], fss[c] = ss[c];
      reducer_->RunLines(fsp, fss, box + size_t(f) * db->stride, ptrdiff_t(db->stride) * fields,
                         matrix_.get(), work, BestAreaForm(),
                         planar420 && !progressive_chroma ? 1 : 0,
                         lead && f == 0 ? lead_lines_ : nullptr, from, to);
    };
    auto scale_field = [&](int f) {
      if (reducer_) return reduce_field(f, 0, reducer_->OutLines(), &work_[0]);
      const uint8_t* fsp[4];
      uint8_t* fdp[4];
      int fss[4], fds[4];
      for (int c = 0; c < 4; ++c) {
        fsp[c] = field_sp[f][c];
        fss[c] = field_ss[f][c];
        fdp[c] = dp[c] ? dp[c] + size_t(f) * ds[c] : nullptr;
        fds[c] = ds[c] * fields;
      }
      sws_scale(sws_[f], fsp, fss, 0, s.height / fields, fdp, fds);
    };
    auto scale_band = [&](int b) {
      const int top = b ? band_ : 0, lines = b ? s.height - band_ : band_;
      if (rgb_)
        return rgb_->Lines(sb->data + size_t(top) * sb->stride, sb->stride,
                           box + size_t(top) * db->stride, db->stride, lines, &rgb_work_[b]);
      const uint8_t* bsp[4];
      uint8_t* bdp[4];
      for (int c = 0; c < 4; ++c) {
        bsp[c] = sp[c] ? sp[c] + size_t(top) * ss[c] : nullptr;
        bdp[c] = dp[c] ? dp[c] + size_t(top) * ds[c] : nullptr;
      }
      sws_scale(sws_[b], bsp, ss, 0, lines, bdp, ds);
    };
    if (band_) {
      const bool beside = helper_.Start([&] { scale_band(1); });
      scale_band(0);
      if (beside)
        helper_.Wait();
      else
        scale_band(1);
    } else if (fields == 2 && reducer_) {
      // The fields take turns, an output line each. Their lines lie interleaved: a field
      // reduced after the other (or beside it on another core) has much of the picture read
      // from memory twice, the other field's lines brought in with its own gone by the time
      // they are wanted. Where the process has several cores, the lower half of the box is
      // reduced beside the upper, each with scratch lines of its own.
      const int32_t lines = reducer_->OutLines();
      auto turns = [&](int32_t from, int32_t to, AreaReducer::Work* work) {
        for (int32_t j = from; j < to; ++j) {
          reduce_field(0, j, j + 1, work);
          reduce_field(1, j, j + 1, work);
        }
      };
      const int32_t half = lines / 2;
      const bool beside = cores_ > 1 && helper_.Start([&] { turns(half, lines, &work_[1]); });
      turns(0, beside ? half : lines, &work_[0]);
      if (beside) helper_.Wait();
    } else if (fields == 2) {
      // The fields share no lines and each has its own scaler: the second is scaled beside
      // the first, which halves the time the source's thread spends here. On one core the
      // helper would only take turns with this thread, so it is not started there.
      const bool beside = cores_ > 1 && helper_.Start([&] { scale_field(1); });
      scale_field(0);
      if (beside)
        helper_.Wait();
      else
        scale_field(1);
    } else if (rgb_) {
      rgb_->Lines(sb->data, sb->stride, box, db->stride, s.height, &rgb_work_[0]);
    } else {
      scale_field(0);
    }
    if (db->pixel_type == TPI_PIXEL_YUVA32) Pack(dst_planes_.data(), rw, rh, box, db->stride);
    if (fast_ && !reducer_)
      for (int32_t y = 0; y < rh; ++y) {
        uint8_t* line = box + size_t(y) * db->stride;
        const uint8_t* scaled = scratch_.data() + size_t(y) * scratch_stride;
        if (matrix_)
          matrix_->Yuy2Line(scaled, line, rw);
        else
          std::memcpy(line, scaled, size_t(rw) * bpp);
      }
    if (shift_ && !shift_first_) {  // one line down; the last line falls off, the first is black
      for (int32_t y = rh - 1; y > 0; --y)
        std::memcpy(box + size_t(y) * db->stride, box + size_t(y - 1) * db->stride,
                    size_t(rw) * bpp);
      FillBlack(box, rw, 1, db->stride, db->pixel_type);
    }
    return o;
  }

  // The source moved down one line: its first field becomes a black line over the second
  // field's lines (kept apart here, the last one falling off), its second field is its first.
  void ShiftFirst(const TPIVideoFormat& s, const uint8_t* const sp[4], const int ss[4],
                  const uint8_t* field_sp[2][4], int field_ss[2][4]) {
    const int32_t lines = s.height / 2;
    size_t at[4] = {}, total = 0;
    for (int c = 0; c < 4; ++c)
      if (sp[c]) at[c] = total, total += size_t(ss[c]) * size_t(lines);
    moved_.resize(total);
    const bool planes = s.pixel_type == TPI_PIXEL_I422 || s.pixel_type == TPI_PIXEL_YUVA32;
    for (int c = 0; c < 4; ++c) {
      if (!sp[c]) continue;
      uint8_t* field = moved_.data() + at[c];
      if (planes)
        std::memset(field, c == 0 ? 16 : c == 3 ? 255 : 128, size_t(ss[c]));
      else
        FillBlack(field, s.width, 1, ss[c], s.pixel_type);
      for (int32_t k = 1; k < lines; ++k)
        std::memcpy(field + size_t(k) * ss[c], sp[c] + size_t(2 * k - 1) * ss[c], size_t(ss[c]));
      field_sp[0][c] = field, field_ss[0][c] = ss[c];
      field_sp[1][c] = sp[c], field_ss[1][c] = 2 * ss[c];
    }
  }

  TPIStreamFormat from_, to_;
  std::vector<SwsContext*> sws_;
  int32_t rect_[4] = {};  // x, y, width, height of the picture in the target
  bool boxed_ = false, by_field_ = false, shift_ = false, shift_first_ = false, retime_ = false;
  bool hold_second_field_ = false;  // interlaced pictures repeated into interlaced ones
  int band_ = 0;   // the lines of the upper band where a picture is converted in two, else 0
  int cores_ = 1;  // that this process may run on
  int64_t src_num_ = 0, src_den_ = 1, dst_num_ = 0, dst_den_ = 1;
  bool started_ = false;
  int64_t first_ = 0, next_ = 0;
  std::vector<uint8_t> src_planes_, dst_planes_, scratch_, moved_;
  std::vector<uint8_t> lead_;  // the black line before a moved first field, of each plane
  const uint8_t* lead_lines_[3] = {};
  bool fast_ = false;
  std::unique_ptr<MatrixChange> matrix_;  // primaries changed after scaling
  std::unique_ptr<AreaReducer> reducer_;  // in place of libswscale where it covers the case
  AreaReducer::Work work_[2];             // of each thread reducing
  std::unique_ptr<YuyvToBgr24> rgb_;      // in place of libswscale for 4:2:2 into BGR
  YuyvToBgr24::Work rgb_work_[2];         // of each band
  FieldHelper helper_;                    // declared last: stopped before the rest goes
  // For pictures in another form than the planar one asked for.
  std::unique_ptr<VideoConverter> other_;
  uint32_t other_type_ = 0;
};

AVSampleFormat SampleFormat(uint32_t bits) {
  if (bits == 8) return AV_SAMPLE_FMT_U8;
  if (bits == 16) return AV_SAMPLE_FMT_S16;
  if (bits >= 17 && bits <= 32) return AV_SAMPLE_FMT_S32;  // high-justified in 32-bit words
  return AV_SAMPLE_FMT_NONE;
}

void Layout(const TPIAudioFormat& a, AVChannelLayout* l) {
  const uint32_t mask = a.speaker_mask;
  if (mask && static_cast<uint32_t>(__builtin_popcount(mask)) == a.channels)
    av_channel_layout_from_mask(l, mask);
  else
    av_channel_layout_default(l, static_cast<int>(a.channels));
}

// The mixing matrix (target rows of source columns) for channels without a layout, such as the
// pairs of a DV recording: they are no speakers to mix, so each goes to the target's channel of
// its place; a mono target takes the first two together.
std::vector<double> InOrder(uint32_t from, uint32_t to) {
  std::vector<double> m(size_t(from) * to, 0.0);
  if (to == 1) {
    m[0] = m[1] = 0.5;
    return m;
  }
  for (uint32_t c = 0; c < std::min(from, to); ++c) m[size_t(c) * from + c] = 1.0;
  return m;
}

class AudioConverter : public StreamConverter {
 public:
  AudioConverter(const TPIStreamFormat& from, const TPIStreamFormat& to) : from_(from), to_(to) {}
  ~AudioConverter() override { swr_free(&swr_); }

  bool Init(std::string* why) {
    const TPIAudioFormat& s = from_.audio;
    const TPIAudioFormat& d = to_.audio;
    const AVSampleFormat sf = SampleFormat(s.bits_per_sample), df = SampleFormat(d.bits_per_sample);
    if (s.sample_type != 1 || d.sample_type != 1 || sf == AV_SAMPLE_FMT_NONE ||
        df == AV_SAMPLE_FMT_NONE || !s.sample_rate || !d.sample_rate || !s.channels ||
        !d.channels || s.channels > 32 || d.channels > 32) {
      *why = platform::Format(
          "sound of %u channels, %u bits at %u Hz cannot be converted to %u "
          "channels, %u bits at %u Hz",
          uint32_t(s.channels), uint32_t(s.bits_per_sample), uint32_t(s.sample_rate),
          uint32_t(d.channels), uint32_t(d.bits_per_sample), uint32_t(d.sample_rate));
      return false;
    }
    AVChannelLayout in{}, out{};
    Layout(s, &in);
    Layout(d, &out);
    int r = swr_alloc_set_opts2(&swr_, &out, df, static_cast<int>(d.sample_rate), &in, sf,
                                static_cast<int>(s.sample_rate), 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (r >= 0 && swr_ && !s.speaker_mask && s.channels > 2 && s.channels != d.channels)
      r = swr_set_matrix(swr_, InOrder(s.channels, d.channels).data(),
                         static_cast<int>(s.channels));
    if (r < 0 || !swr_ || swr_init(swr_) < 0) {
      *why = "the sound resampler could not be set up";
      return false;
    }
    return true;
  }

  void Push(TPISample* in, std::vector<TPISample*>* out) override {
    const TPISampleBuffer* sb = in->GetBuffer();
    if (!started_) {
      first_ = in->start;
      started_ = true;
    }
    if (sb && sb->audio_data && sb->sample_rate == from_.audio.sample_rate &&
        sb->channels == from_.audio.channels) {
      const uint32_t frames = std::min<uint64_t>(
          sb->sample_count, sb->GetBlockAlign() ? sb->audio_bytes / sb->GetBlockAlign() : 0);
      Run(sb->audio_data, static_cast<int>(frames), in, out);
    }
    PluginRegistry::Get().Release(in);
  }

  void Flush(std::vector<TPISample*>* out) override {
    if (started_) Run(nullptr, 0, nullptr, out);
  }

 private:
  // A block goes through in one call (what the resampler holds back comes with the next);
  // the flush (no data) drains it.
  void Run(const uint8_t* data, int frames, const TPISample* attrs, std::vector<TPISample*>* out) {
    const uint32_t rate = to_.audio.sample_rate;
    for (bool first = true;; first = false) {
      if (data && !first) return;
      const int room = swr_get_out_samples(swr_, first ? frames : 0);
      if (room <= 0) return;
      TPIStreamFormat f = to_;
      f.audio.sample_count = static_cast<uint32_t>(std::min<int64_t>(room, rate));
      TPISample* o = PluginRegistry::Get().Allocate(&f);
      if (!o) return;
      if (attrs) o->CopyAttributes(*attrs);
      TPISampleBuffer* db = o->GetBuffer();
      uint8_t* dp[1] = {db->audio_data};
      const uint8_t* sp[1] = {data};
      const int got = swr_convert(swr_, dp, static_cast<int>(db->capacity),
                                  first && data ? sp : nullptr, first ? frames : 0);
      if (got <= 0) {
        PluginRegistry::Get().Release(o);
        if (data) continue;  // all held back: nothing to hand on for this block
        return;
      }
      db->sample_count = static_cast<uint32_t>(got);
      o->start = first_ + done_ * kTicks / rate;
      done_ += got;
      o->end = first_ + done_ * kTicks / rate;
      out->push_back(o);
    }
  }

  TPIStreamFormat from_, to_;
  SwrContext* swr_ = nullptr;
  bool started_ = false;
  int64_t first_ = 0, done_ = 0;
};

}  // namespace

double DisplayAspectOf(const TPIVideoFormat& v) {
  return DisplayAspect(v);
}

TPIStreamFormat ResolveWanted(const TPIStreamFormat& source, const TPIStreamFormat& wanted) {
  TPIStreamFormat r = source;
  if (source.kind == 0) {
    TPIVideoFormat& v = r.video;
    const TPIVideoFormat& w = wanted.video;
    if (w.flags & TPI_VF_PIXEL_TYPE) v.SetPixelType(w.pixel_type);
    if (w.flags & TPI_VF_SIZE) v.width = w.width, v.height = w.height, v.flags |= TPI_VF_SIZE;
    if (w.flags & TPI_VF_PIXEL_ASPECT) {
      v.aspect_num = w.aspect_num, v.aspect_den = w.aspect_den;
      v.flags |= TPI_VF_PIXEL_ASPECT;
    } else if (w.flags & TPI_VF_SIZE) {
      v.flags &= ~TPI_VF_PIXEL_ASPECT;  // the target's raster has its own
    }
    if (w.flags & TPI_VF_FIELD_ORDER) v.field_order = w.field_order, v.flags |= TPI_VF_FIELD_ORDER;
    if (w.flags & TPI_VF_FRAME_DURATION) v.duration = w.duration, v.flags |= TPI_VF_FRAME_DURATION;
    if (w.flags & TPI_VF_AREA) {
      std::memcpy(v.area, w.area, sizeof v.area);
      v.flags |= TPI_VF_AREA;
    } else if (w.flags & TPI_VF_SIZE) {
      v.area[0] = 0, v.area[1] = 0, v.area[2] = v.width, v.area[3] = v.height;
    }
  } else if (source.kind == 1) {
    TPIAudioFormat& a = r.audio;
    const TPIAudioFormat& w = wanted.audio;
    const uint32_t flags = w.flags;
    if (flags & TPI_AF_SAMPLE_TYPE) a.sample_type = w.sample_type;
    if (flags & TPI_AF_SAMPLE_RATE) a.sample_rate = w.sample_rate;
    if (flags & TPI_AF_CHANNELS) {
      a.channels = w.channels;
      a.speaker_mask = w.speaker_mask;
    }
    if (flags & TPI_AF_BITS) a.bits_per_sample = w.bits_per_sample;
    if (flags & TPI_AF_SAMPLE_COUNT) a.sample_count = w.sample_count;
    a.flags = a.flags | flags;
    r.audio_flag = wanted.audio_flag;
  }
  return r;
}

bool SameFormat(const TPIStreamFormat& a, const TPIStreamFormat& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == 0) {
    const TPIVideoFormat &x = a.video, &y = b.video;
    int64_t xn, xd, yn, yd;
    Duration(x, &xn, &xd);
    Duration(y, &yn, &yd);
    const bool field_same =
        x.field_order == y.field_order || !Interlaced(x.field_order) || !Interlaced(y.field_order);
    return x.pixel_type == y.pixel_type && x.width == y.width && x.height == y.height &&
           field_same && (xn == 0 || yn == 0 || xn * yd == yn * xd) &&
           std::fabs(DisplayAspect(x) - DisplayAspect(y)) <= 0.02 * DisplayAspect(y);
  }
  const TPIAudioFormat &x = a.audio, &y = b.audio;
  return x.sample_type == y.sample_type && x.sample_rate == y.sample_rate &&
         x.channels == y.channels && x.bits_per_sample == y.bits_per_sample;
}

std::unique_ptr<StreamConverter> StreamConverter::Create(const TPIStreamFormat& from,
                                                         const TPIStreamFormat& to,
                                                         std::string* why) {
  std::string dummy;
  if (!why) why = &dummy;
  if (from.kind != to.kind || (from.kind != 0 && from.kind != 1)) {
    *why = "the streams are of different kinds";
    return nullptr;
  }
  if (from.kind == 0) {
    auto c = std::make_unique<VideoConverter>(from, to);
    if (!c->Init(why)) return nullptr;
    return c;
  }
  auto c = std::make_unique<AudioConverter>(from, to);
  if (!c->Init(why)) return nullptr;
  return c;
}

}  // namespace vntkrnl::detail
