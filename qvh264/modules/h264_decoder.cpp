// The H.264 decoding element. Its internal tee reads the upstream once: one branch feeds a
// byte-stream parser that looks for the first sequence parameter set (profile, level, sample
// aspect, MBAFF), the other feeds the decoder library from the start of the stream.
#include "qvh264/h264_decoder.h"

#include <boost/mpl/void.hpp>
#include <deque>
#include <numeric>
#include <utility>

#include "qvh264/mc_video_source.h"
#include "qvh264/nal.h"
#include "qvh264/parameter_sets.h"
#include "qvstream/graph_manager.h"
#include "qvutil/tee.h"

namespace qvh264 {
namespace detail {

namespace {

constexpr const char* kModule = "qvh264\\modules\\h264_decoder";

using ByteTee = qvutil::Tee<qvstream::ContinuousBufferSource, boost::mpl::void_>;
using ByteTeeBranch = qvutil::TeeBranch<qvstream::ContinuousBufferSource, boost::mpl::void_>;

// Brings a 64-bit fraction into 32-bit terms: first by the common divisor, then, if it is still
// too large, by halving both sides, which loses precision. 60000/2002 becomes 30000/1001 exactly.
// A zero denominator throws, even with a zero numerator, because that test comes first.
qvvideo::Rational Reduced(int64_t num, int64_t den) {
  if (den == 0) throw boost::bad_rational();
  if (num == 0) return qvvideo::Rational(0, 1);
  const int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // std::gcd is never negative, so the signs survive the division; a negative denominator hands
  // its sign to the numerator.
  if (den < 0) num = -num, den = -den;
  while (num > INT32_MAX || num < INT32_MIN || den > INT32_MAX) num /= 2, den /= 2;
  return qvvideo::Rational(int32_t(num), int32_t(den ? den : 1));
}

// Made once, from the first picture, and then shared unchanged by the units, so it must hold for
// the whole stream.
class H264VideoInfo : public qvvideo::HasFrameSize,
                      public qvvideo::HasAspectRatio,
                      public qvvideo::HasFrameRate,
                      public qvvideo::HasFrameMode {
 public:
  H264VideoInfo(int32_t width, int32_t height, qvvideo::Rational rate, int32_t mode,
                qvvideo::Rational aspect)
      : width_(width), height_(height), rate_(rate), mode_(mode), aspect_(aspect) {}
  qvvideo::FrameSize GetFrameSize() const override { return {width_, height_}; }
  qvvideo::Rational GetAspectRatio() const override { return aspect_; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  // 0 is interlaced with the top field first, 1 interlaced with the bottom field first, 2
  // progressive, as OnPicture sets it.
  int32_t GetFrameMode() const override { return mode_; }

 private:
  int32_t width_, height_;
  qvvideo::Rational rate_;
  int32_t mode_;
  qvvideo::Rational aspect_;
};

// One decoded picture under one of three ownerships: a buffer of its own, the consumer's memory,
// or a store's memory held through a token. The destructor tells them apart, so store_ and lent_
// must match where the buffer came from.
class H264VideoUnit : public qvvideo::VideoUnit, public qvvideo::StoredPicture {
 public:
  // `lent`: the buffer is the consumer's memory. `stride`: bytes from one line to the next.
  // With `store`, the buffer is that store's memory, held by `token` until the unit is gone.
  H264VideoUnit(uint8_t* buffer, boost::intrusive_ptr<H264VideoInfo> info, int32_t height,
                int32_t stride, bool lent, Layout layout = kAsConfigured,
                std::shared_ptr<qvvideo::PictureStore> store = {}, void* token = nullptr)
      : buffer_(buffer),
        info_(std::move(info)),
        height_(height),
        stride_(stride),
        lent_(lent),
        layout_(layout),
        store_(std::move(store)),
        token_(token) {}
  ~H264VideoUnit() override {
    // The token is given back once, here. The shared pointer keeps the store alive until then,
    // even if the decoder is already gone.
    if (store_) store_->Release(token_);
    if (!lent_ && !store_) delete[] buffer_;
  }
  const qvvideo::PictureStore* GetStore() const override { return store_.get(); }
  void* GetStoreToken() const override { return token_; }
  H264VideoUnit(const H264VideoUnit&) = delete;
  H264VideoUnit& operator=(const H264VideoUnit&) = delete;

  int32_t GetLineCount() const override { return height_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return buffer_; }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return qvvideo::Region{}; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) const override { info = info_; }
  Layout GetLayout() const override { return layout_; }

 private:
  uint8_t* buffer_;
  boost::intrusive_ptr<H264VideoInfo> info_;
  int32_t height_;
  int32_t stride_;
  bool lent_;
  Layout layout_;
  std::shared_ptr<qvvideo::PictureStore> store_;
  void* token_;
};

}  // namespace

qvvideo::Rational SampleAspectFromIdc(int idc, uint16_t sar_width, uint16_t sar_height) {
  // Table E-1 whole: 14 to 16 are the HD anamorphic shapes (1440 x 1080 at 4:3 among them).
  static constexpr int32_t kTable[17][2] = {
      {1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
      {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
  // Row 0 of the table only fills the place, so that the code indexes directly: 2 gives 12:11.
  // Code 0 (unspecified) and the reserved codes fall through to square samples.
  if (idc >= 1 && idc <= 16) return qvvideo::Rational(kTable[idc][0], kTable[idc][1]);
  // The explicit ratio is reduced, so 8 by 6 gives 4:3. A sar_height of 0 throws from Reduced.
  if (idc == 255) return Reduced(sar_width, sar_height);
  return qvvideo::Rational(1, 1);
}

// Known rasters come first because their exact arithmetic misses the intended shape: 720 x 576 at
// 12:11 works out as 15:11, while the table answers 4:3. Other sizes snap to 4:3 or 16:9 when
// close, and otherwise keep their exact ratio.
qvvideo::Rational DisplayAspectFromSar(int32_t width, int32_t height, int32_t n, int32_t d) {
  struct Raster {
    int32_t w, h, n, d;  // d 0: the numerator alone decides
    int32_t an, ad;
    int32_t not_n;
  };
  static constexpr Raster kRasters[] = {
      {640, 480, 1, 1, 4, 3, 0},    {720, 576, 12, 11, 4, 3, 0},  {720, 576, 16, 0, 16, 9, 0},
      {720, 480, 10, 11, 4, 3, 0},  {720, 480, 40, 0, 16, 9, 0},  {352, 288, 12, 11, 4, 3, 0},
      {352, 288, 10, 0, 16, 9, 16}, {352, 240, 10, 11, 4, 3, 0},  {352, 576, 24, 11, 4, 3, 0},
      {352, 576, 32, 0, 16, 9, 0},  {352, 480, 20, 11, 4, 3, 0},  {352, 480, 80, 0, 16, 9, 0},
      {528, 576, 16, 11, 4, 3, 0},  {528, 576, 64, 0, 16, 9, 0},  {528, 480, 160, 0, 16, 9, 0},
      {480, 576, 18, 11, 4, 3, 0},  {480, 576, 24, 0, 16, 9, 0},  {480, 480, 15, 11, 4, 3, 0},
      {480, 480, 20, 0, 16, 9, 0},  {1280, 720, 1, 0, 16, 9, 0},  {1280, 1080, 3, 0, 16, 9, 0},
      {1920, 1080, 1, 0, 16, 9, 0}, {1440, 1080, 4, 0, 16, 9, 0}, {960, 1080, 16, 0, 16, 9, 2},
  };
  // The numerator is compared as it stands, so n and d must come in lowest terms, and so must any
  // new row.
  for (const Raster& r : kRasters)
    if (r.w == width && r.h == height && r.n == n && (r.d == 0 || r.d == d))
      return qvvideo::Rational(r.an, r.ad);
  if (d != 0 && height != 0) {
    // 704 x 576 at 12:11 gives 1.3333 and becomes 4:3; 720 x 576 with square samples gives 1.25,
    // is outside both margins and stays 5:4.
    const double ratio = (double(n) * width) / (double(d) * height);
    if (std::abs(ratio - 1.33333) < 0.05) return qvvideo::Rational(4, 3);
    if (std::abs(ratio - 1.77778) < 0.05) return qvvideo::Rational(16, 9);
  }
  // The products are formed in 64 bits, so large sizes do not overflow before the reduction. A
  // zero height or denominator ends here and throws.
  return Reduced(int64_t{n} * width, int64_t{d} * height);
}

// Pull-driven: NextUnit feeds the library until a picture is queued. Pictures arrive through
// PictureCallback during Feed, on the same thread, so queue_ and the counters need no lock.
class H264Decoder : public qvh264::H264Decoder, public qvvideo::PictureMemoryHint {
 public:
  explicit H264Decoder(const std::string& path) : binding_(path) {
    settings_.callback = &H264Decoder::PictureCallback;
    // The callback finds its way back through this address, so the object must stay where it was
    // built.
    settings_.user = this;
    settings_.fourcc = MakeFourCC('Y', 'U', 'Y', 'V');
    settings_.deliver_every_picture = 1;
    SetName("H264Decoder");
  }
  ~H264Decoder() override {
    if (graph_) graph_->Inactivate();
    feed_.reset();
    graph_.reset();
    queue_.clear();
    info_.reset();
    // Closed here and not left to the member's destructor: settings_ and store_ are declared after
    // binding_ and would be destroyed before it, while the open decoder still refers to both.
    binding_.Close();
  }

  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }
  int32_t GetBitRate() override { return settings_.sequence.bit_rate; }
  // The library's value counts units of 16384, so 112 becomes 1835008.
  int32_t GetBufferSize() override { return settings_.sequence.buffer_size << 14; }
  int32_t GetProfile() override { return profile_; }
  int32_t GetLevel() override { return level_; }
  int64_t GetDamagedCount() override { return damaged_; }
  int64_t GetFirstDamagedPicture() override { return first_damaged_; }
  void SetFirstPicturesOnly() override { settings_.options |= kH264OptionFirstPictures; }
  bool DecodesEightBit420() override { return eight_bit_420_; }
  // The flag and the fourcc go together: the binding renders by the fourcc, while OnPicture picks
  // stride and layout by the flag.
  void SetPlanar420Output() override {
    settings_.fourcc = MakeFourCC('I', '4', '2', '0');
    planar420_ = true;
  }
  void SetPictureStore(std::shared_ptr<qvvideo::PictureStore> store) override {
    store_ = std::move(store);
    settings_.allocator = {};
    // Without a planar 4:2:0 store the allocator stays empty and pictures come as event 2 instead.
    if (!store_ || !store_->Planar420()) return;
    // Only the raw address is passed on; store_ keeps it valid, so the store must not be exchanged
    // while the decoder is open. Its methods are reached from the decoder's threads and must stand
    // concurrent calls.
    settings_.allocator.user = store_.get();
    settings_.allocator.acquire = [](void* user, int32_t width, int32_t height, uint8_t* planes[3],
                                     int32_t strides[3], int32_t* lines) {
      return static_cast<qvvideo::PictureStore*>(user)->Acquire420(width, height, planes, strides,
                                                                   lines);
    };
    settings_.allocator.retain = [](void* user, void* token) {
      static_cast<qvvideo::PictureStore*>(user)->Retain(token);
    };
    settings_.allocator.release = [](void* user, void* token) {
      static_cast<qvvideo::PictureStore*>(user)->Release(token);
    };
  }
  // Only noted here. The next NextUnit takes it, and a second call before that replaces the first.
  void SetNextPictureMemory(uint8_t* data, int32_t stride, int32_t width, int32_t height) override {
    hint_ = {data, stride, width, height};
  }

  // On return the first picture is decoded and info_ is set, so GetInfo answers before the first
  // pull. The order matters: the binding is opened, the parser reads the sequence parameter set,
  // and only then are bytes fed, because the first picture's info needs the aspect and MBAFF flag
  // found by the parser.
  void Activate() override {
    if (!source_) throw std::logic_error("H264Decoder::Activate: Connect not called?");
    hint_ = {};
    settings_.next_memory = lent_ = nullptr;
    pictures_ = 0;
    fed_ = fed_at_last_picture_ = 0;
    damaged_ = 0;
    first_damaged_ = -1;
    if (binding_.Open(&settings_) != 0)
      throw H264DecodeException("error decoding start of h264 stream", kModule, 210);
    graph_ = qvstream::GraphManager::CreateInstance();
    boost::intrusive_ptr<ByteTee> tee = ByteTee::CreateInstance();
    tee->SetName("Tee");
    tee->Connect(source_);
    boost::intrusive_ptr<ByteTeeBranch> parser_branch = ByteTeeBranch::CreateInstance();
    feed_ = ByteTeeBranch::CreateInstance();
    parser_branch->Connect(tee);
    feed_->Connect(tee);
    ByteStreamParserPtr parser = ByteStreamParser::CreateInstance();
    parser->Connect(parser_branch);
    graph_->Register(tee);
    graph_->Register(parser_branch);
    graph_->Register(feed_);
    graph_->Register(parser);
    graph_->Activate(parser);
    ReadSequenceParameters(parser);
    // The parser is finished after one parameter set; from here on feed_ alone pulls, beginning
    // with the bytes the parser has already seen.
    graph_->Inactivate(parser);
    parser_branch->Disconnect();
    graph_->Activate(feed_);
    // One step may give no picture, as the decoder holds some back, or several. Those decoded here
    // wait in queue_ in memory that was not lent.
    while (!info_ && DecodeStep()) {
    }
    if (!info_) throw H264DecodeException("error decoding start of h264 stream", kModule, 237);
  }

  void Inactivate() override {
    if (graph_) graph_->Inactivate();
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    // Taken out at once, so a hint serves a single pull, even one that throws or is answered from
    // the queue.
    const Hint hint = std::exchange(hint_, Hint{});
    // Only the first picture rendered while none waits is the one this pull hands out.
    if (queue_.empty() && hint.data) {
      settings_.next_memory = lent_ = hint.data;
      settings_.next_stride = hint.stride;
      settings_.next_width = hint.width;
      settings_.next_height = hint.height;
    }
    try {
      unit.reset();
      while (queue_.empty() && DecodeStep()) {
      }
      // An empty queue here means that the stream has ended, and the caller gets a null unit.
      if (!queue_.empty()) {
        unit = queue_.front();
        queue_.pop_front();
      }
    } catch (...) {
      // The consumer's memory is its own again once this pull is over.
      EndLending();
      throw;
    }
    // The unit handed out has already left the queue, so the clean-up does not touch it.
    EndLending();
  }

 private:
  void ReadSequenceParameters(const ByteStreamParserPtr& parser) {
    while (NalUnitPtr nal = parser->NextTypedUnit()) {
      // Type 7 is a sequence parameter set. Only the first one counts; if the stream has none, the
      // members keep their defaults: profile 0, level 10 and square samples.
      if (nal->GetNalUnitType() != 7) continue;
      SpsNalUnitPtr sps = SpsNalUnit::CreateInstance(nal);
      eight_bit_420_ = sps->chroma_format_idc == 1 && sps->bit_depth_luma_minus8 == 0 &&
                       sps->bit_depth_chroma_minus8 == 0;
      if (sps->mb_adaptive_frame_field_flag) mbaff_ = true;
      if (sps->vui_parameters_present_flag && sps->aspect_ratio_info_present_flag)
        sar_ = SampleAspectFromIdc(sps->aspect_ratio_idc, sps->sar_width, sps->sar_height);
      switch (sps->profile_idc) {
        case 66:
          profile_ = 0;
          break;
        case 77:
          profile_ = 1;
          break;
        case 88:
          profile_ = 2;
          break;
        case 100:
          profile_ = 3;
          break;
        // A profile_idc outside the four above, such as 110, leaves profile_ at 0.
        default:
          break;
      }
      level_ = sps->level_idc;
      return;
    }
  }

  // Feeds one upstream unit, or flushes the decoder once when there are no more. The flush still
  // returns true, since it may have queued pictures; false comes only on the call after it.
  bool DecodeStep() {
    if (ended_) return false;
    boost::intrusive_ptr<qvstream::ContinuousBufferUnit> unit = feed_->NextTypedUnit();
    if (unit) {
      const int64_t before = pictures_;
      if (binding_.Feed(unit->GetBuffer(), unit->GetSize()) != 0)
        throw H264DecodeException("error decoding h264 stream", kModule, 290);
      // OnPicture leaves its failure in error_, and it is raised here, once Feed has returned.
      if (error_) throw H264DecodeException(error_, kModule, 291);
      fed_ += unit->GetSize();
      // Compared after the unit is added, so the bytes that completed a picture count as spent on
      // it.
      if (pictures_ != before) fed_at_last_picture_ = fed_;
      return true;
    }
    ended_ = true;
    const int64_t before = pictures_;
    if (binding_.Feed(nullptr, 0) != 0)
      throw H264DecodeException("error decoding h264 stream", kModule, 296);
    if (error_) throw H264DecodeException(error_, kModule, 297);
    if (pictures_ != before) fed_at_last_picture_ = fed_;
    // Damage is concealed, but a stream whose whole rest gave no picture is not converted as
    // if it had ended there: more than a few pictures' worth of bytes after the last picture.
    const int64_t rest = fed_ - fed_at_last_picture_;
    // With 100 pictures out of 2,000,000 bytes the average is 20,000, so more than 160,000 bytes
    // after the last picture is an error. The first test guards the division. A picture that came
    // out in the flush has already brought the rest to 0.
    if (pictures_ > 0 && rest > kUndecodableRun * (fed_at_last_picture_ / pictures_))
      throw H264DecodeException("error decoding h264 stream", kModule, 307);
    return true;
  }

  static int32_t PictureCallback(DecoderSettings* settings, int32_t event, void* argument) {
    if (!settings || !settings->user) return 0;
    auto* self = static_cast<H264Decoder*>(settings->user);
    // Event 1 needs no action, because OnPicture reads the sequence description from settings_
    // each time.
    if (event == 2) self->OnPicture(static_cast<uint8_t*>(argument));
    if (event == 3) self->OnPicture(nullptr, static_cast<const H264HeldPicture*>(argument));
    return 0;
  }

  // Forgets the consumer's memory; a picture rendered there that this pull does not hand out
  // (it failed) is dropped.
  void EndLending() {
    settings_.next_memory = nullptr;
    if (!lent_) return;
    std::erase_if(queue_, [&](const auto& u) { return u->GetData() == lent_; });
    lent_ = nullptr;
  }

  // A picture in `buffer`, or in the store's memory (`held`, whose reference the unit takes).
  void OnPicture(uint8_t* buffer, const H264HeldPicture* held = nullptr) {
    if (held) buffer = held->data;
    // The binding clears next_memory when it uses it, so lent_ is what still identifies the
    // consumer's memory. Held pictures count as lent too, which keeps delete[] away from the
    // store's memory.
    const bool lent = buffer && (buffer == lent_ || held);
    const int32_t width = settings_.sequence.width;
    const int32_t height = settings_.sequence.height;
    if (!info_) {
      int32_t mode = 2;
      // MBAFF streams are treated as interlaced even when the library reports progressive
      // pictures.
      if (settings_.not_progressive || mbaff_) mode = settings_.top_field_first ? 0 : 1;
      const qvvideo::Rational aspect =
          DisplayAspectFromSar(width, height, sar_.numerator(), sar_.denominator());
      const qvvideo::Rational rate =
          Reduced(settings_.sequence.time_base, settings_.sequence.frame_duration);
      info_ = new H264VideoInfo(width, height, rate, mode, aspect);
    } else if (info_->GetFrameSize() != qvvideo::FrameSize{width, height}) {
      // The info and every consumer were set up for the first size.
      if (held) store_->Release(held->token);
      // No unit will be made to own this picture, so a token has to go back above and a buffer of
      // the binding's own is freed here.
      if (!lent) delete[] buffer;
      error_ = "h264 picture size changed within the stream";
      return;
    }
    if (settings_.damaged) {
      // Recorded before the count goes up, so it is an index from 0; -1 means no damage so far.
      if (first_damaged_ < 0) first_damaged_ = pictures_;
      ++damaged_;
    }
    ++pictures_;
    // A 4:2:0 picture's chroma lines belong to its fields unless the picture is progressive.
    const auto layout = !planar420_                 ? qvvideo::VideoUnit::kAsConfigured
                        : settings_.not_progressive ? qvvideo::VideoUnit::kPlanar420
                                                    : qvvideo::VideoUnit::kPlanar420Progressive;
    // Held is tested first because it also sets lent. In the binding's own memory, a width of 720
    // gives 768 bytes a line for planar pictures (rounded up to 128) and 1440 for packed ones.
    const int32_t stride = held         ? held->stride
                           : lent       ? settings_.next_stride
                           : planar420_ ? detail::Planar420Stride(width)
                                        : 2 * width;
    queue_.push_back(new H264VideoUnit(buffer, info_, height, stride, lent, layout,
                                       held ? store_ : nullptr, held ? held->token : nullptr));
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  mc_video_source binding_;
  DecoderSettings settings_;
  qvstream::GraphManagerPtr graph_;
  boost::intrusive_ptr<ByteTeeBranch> feed_;
  std::deque<boost::intrusive_ptr<H264VideoUnit>> queue_;
  struct Hint {
    uint8_t* data = nullptr;
    int32_t stride = 0, width = 0, height = 0;
  };
  Hint hint_;                // for the next pull
  uint8_t* lent_ = nullptr;  // the consumer's memory during this pull
  boost::intrusive_ptr<H264VideoInfo> info_;
  int32_t profile_ = 0;
  int32_t level_ = 10;
  qvvideo::Rational sar_{1, 1};
  bool mbaff_ = false;
  bool planar420_ = false;
  bool eight_bit_420_ = false;
  std::shared_ptr<qvvideo::PictureStore> store_;  // where planar pictures are decoded
  bool ended_ = false;
  // Points to a string literal, so nothing has to free it.
  const char* error_ = nullptr;
  int64_t pictures_ = 0, damaged_ = 0, first_damaged_ = -1;
  int64_t fed_ = 0, fed_at_last_picture_ = 0;    // bytes given to the library
  static constexpr int64_t kUndecodableRun = 8;  // average pictures' bytes
};

}  // namespace detail

boost::intrusive_ptr<H264Decoder> H264Decoder::CreateInstance(const std::string& library_path) {
  return new detail::H264Decoder(library_path);
}

}  // namespace qvh264
