// Video end of the import graphs: one decoded picture per host sample, copied line by line,
// with the optional time code and caption bytes of the picture.
#include "qvtransvue/transvue_video_target.h"

#include <cstring>

#include "platform/strings.h"
#include "qveia608/eia608.h"
#include "qverror/exceptions.h"
#include "tpi/plugin.h"

namespace qvtransvue {
namespace detail {

namespace {
// Pulls one decoded picture per host sample and gets it into the sample with as little copying as
// possible. The source may decode straight into the sample's memory, or into another host sample
// of the store, which then replaces the given one; otherwise the lines are copied. Layout and
// frame size are checked before any picture bytes are copied here, and a mismatch throws. Time
// code and captions are then pulled once per picture, which keeps them in step with the video, and
// each is dropped for good when its source runs out.
constexpr const char* kSource = "src\\transvue_video_target";

std::string SizeText(int32_t w, int32_t h) {
  return platform::Format("%d x %d", w, h);
}

// A host sample of planar 4:2:0 whose planes lie as a decoder writes them.
bool PlanarSample(const TPISampleBuffer& b) {
  // The stride has to be a multiple of 128 and cover the width: a width of 720 passes with a
  // stride of 768, but not with 720.
  return b.pixel_type == TPI_PIXEL_I420 && b.stride >= b.width && b.stride % 128 == 0;
}
}  // namespace

class TransvueVideoTarget : public qvtransvue::TransvueVideoTarget {
 public:
  void Connect(const qvvideo::VideoSourcePtr& source) override { video_ = source; }
  void ConnectTimeCode(const boost::intrusive_ptr<qvtimecode::TimeCodeSource>& source) override {
    time_code_ = source;
  }
  void ConnectCaption(const qvstream::MediaSourcePtr& source) override { caption_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (video_) sources.push_back(video_);
    if (time_code_) sources.push_back(time_code_);
    if (caption_) sources.push_back(caption_);
  }
  void Activate() override {}
  void Inactivate() override {}

  // With no store the sample is never exchanged, so passing the address of the local parameter is
  // enough and the caller's pointer stays valid.
  bool NextSample(TPISample* sample) override { return NextSample(&sample, nullptr); }

  bool NextSample(TPISample** given, const qvvideo::PictureStore* store) override {
    if (!video_ || !given) return false;
    TPISample* sample = *given;
    TPISampleBuffer* b = sample ? sample->GetBuffer() : nullptr;
    // A source that can decode into the host's sample is offered it: no copy is made then.
    auto* hint = dynamic_cast<qvvideo::PictureMemoryHint*>(video_.get());
    if (hint && b && b->data &&
        ((b->pixel_type == TPI_PIXEL_YUY2 && b->stride > 0) || PlanarSample(*b)))
      hint->SetNextPictureMemory(b->data, b->stride, b->width, b->height);
    qvvideo::VideoUnitPtr unit = video_->NextTypedUnit();
    if (!unit) return false;
    if (!b || !b->data)
      throw qverror::InvalidStreamParamException("sample buffer", "none", "a video buffer",
                                                 "[transvue_video_target] no buffer", kSource, 80);
    // Decoded into a host sample of the store: that sample goes on, uncopied.
    const auto* stored = dynamic_cast<const qvvideo::StoredPicture*>(unit.get());
    // A token is an untyped pointer. Comparing the store first makes sure it is one of this
    // store's host samples before it is cast.
    if (store && stored && stored->GetStore() == store && stored->GetStoreToken()) {
      auto* held = static_cast<TPISample*>(stored->GetStoreToken());
      TPISampleBuffer* hb = held->GetBuffer();
      CTPIPlugin* plugin = CTPIPlugin::Get();
      // A stored sample of another format or size cannot stand in for the given one; in that case
      // b stays and the picture goes through the checks and the copy below.
      if (plugin && hb && hb->pixel_type == b->pixel_type && hb->width == b->width &&
          hb->height == b->height) {
        // The host receives its own reference to the held sample. The times are copied before the
        // release, because the old sample may be gone afterwards.
        held->AddRef();
        held->start = sample->start, held->end = sample->end;
        plugin->ReleaseSample(given);
        *given = sample = held;
        // From here on the checks, flags, time code and caption all have to apply to the sample
        // the host will receive.
        b = hb;
      }
    }
    qvvideo::VideoInfoPtr info;
    unit->GetInfo(info);
    // Decoded pictures of this system are packed 4:2:2, or planar 4:2:0 as decoded where the
    // source was set up for it.
    const qvvideo::VideoUnit::Layout layout = unit->GetLayout();
    const bool as_decoded = layout != qvvideo::VideoUnit::kAsConfigured;
    // Planar pictures go only into planar samples and packed ones only into others. No conversion
    // between the two is made.
    if (as_decoded != (b->pixel_type == TPI_PIXEL_I420) || (as_decoded && !PlanarSample(*b)))
      throw qverror::InvalidStreamParamException(
          "color coding type", as_decoded ? "I420" : "YUYV_SIG_8", "N/A",
          "[transvue_video_target] picture and sample differ in layout", kSource, 90);
    // A packed picture gets past the check above for any sample that is not I420, so the RGB
    // formats are refused here.
    switch (b->pixel_type) {
      case TPI_PIXEL_YUY2:
      case TPI_PIXEL_I420:
        break;
      case TPI_PIXEL_BGRA32:
        throw qverror::InvalidStreamParamException("color coding type", "YUYV_SIG_8", "RGB0_SIG_8",
                                                   "Color format_RGBA", kSource, 118);
      case TPI_PIXEL_BGR24:
        throw qverror::InvalidStreamParamException("color coding type", "YUYV_SIG_8", "RGB_SIG_8",
                                                   "Color format_RGB", kSource, 104);
      default:
        throw qverror::InvalidStreamParamException(
            "color coding type", "YUYV_SIG_8", "N/A",
            "[transvue_video_target] unrecognized color format", kSource, 128);
    }
    qvvideo::VideoInfoAccess access(info);
    int32_t rows = b->height;
    int32_t width = b->width;
    if (access.IsFrameSizeKnown()) {
      const qvvideo::FrameSize size = access.GetFrameSize();
      // A known size has to match exactly, as pictures are neither scaled nor cropped. When it is
      // unknown, the buffer's own size is used.
      if (size.width != b->width || size.height != b->height)
        throw qverror::InvalidStreamParamException("frame size", SizeText(size.width, size.height),
                                                   SizeText(b->width, b->height),
                                                   "Framesize mismatch", kSource, 140);
      rows = size.height;
    }
    // Never more lines than the unit holds, whatever its info claims.
    if (unit->GetLineCount() < rows) rows = unit->GetLineCount();
    const uint8_t* from = unit->GetData();
    uint8_t* to = b->data;
    // Only the copy is skipped; flags, time code and caption are still written.
    if (from == to) rows = 0;  // decoded in place
    if (as_decoded) {
      // The flag is set or cleared for every planar picture, so a value left in the buffer by an
      // earlier picture does not survive.
      if (layout == qvvideo::VideoUnit::kPlanar420Progressive)
        b->flags |= TPISampleBuffer::kProgressiveChroma;
      else
        b->flags &= ~TPISampleBuffer::kProgressiveChroma;
      if (rows > 0 && from) {
        const uint8_t* in[3];
        uint8_t* out[3];
        // The unit's planes lie as the sample's do, at its own stride.
        TPIPlanar420Planes(from, unit->GetStride(), unit->GetLineCount(), in);
        // Each side's planes are located by its own stride and line count, which may differ
        // between unit and sample.
        TPIPlanar420Planes(b->data, b->stride, b->height, out);
        for (int c = 0; c < 3; ++c) {
          // Chroma has half the lines and half the bytes, rounded up: 720 x 480 gives 360 bytes on
          // 240 lines, and 5 rows give 3.
          const int32_t lines = c ? (rows + 1) / 2 : rows, bytes = c ? (width + 1) / 2 : width;
          const int32_t in_stride = c ? unit->GetStride() / 2 : unit->GetStride();
          const int32_t out_stride = c ? b->stride / 2 : b->stride;
          for (int32_t y = 0; y < lines; ++y)
            std::memcpy(out[c] + ptrdiff_t(y) * out_stride, in[c] + ptrdiff_t(y) * in_stride,
                        size_t(bytes));
        }
      }
      // Keeps the packed copy below from running on a planar picture.
      rows = 0;
    }
    for (int32_t y = 0; y < rows && from; ++y) {
      // Packed 4:2:2 takes two bytes per pixel, so 720 pixels copy 1440 bytes; any padding up to
      // the stride is left alone.
      std::memcpy(to, from, size_t(width) * 2);
      from += unit->GetStride();
      to += b->stride;
    }
    if (time_code_) {
      boost::intrusive_ptr<qvtimecode::TimeCodeUnit> tc =
          time_code_->PullAs<qvtimecode::TimeCodeUnit>();
      if (tc) {
        uint8_t record[18] = {};
        const uint16_t values[4] = {tc->GetHours(), tc->GetMinutes(), tc->GetSeconds(),
                                    tc->GetFrames()};
        // The four 16-bit values fill bytes 6 to 13 of the 18-byte record, and the rest stays
        // zero. The assertion ties the record to the size of TPITimeCode, which is overwritten
        // whole.
        std::memcpy(record + 6, values, sizeof values);
        static_assert(sizeof(TPITimeCode) == 18);
        std::memcpy(&b->time_code, record, sizeof record);
        b->flags |= TPISampleBuffer::kTimeCodePresent;
      } else {
        // Once dropped, the source is not pulled again and GetSources no longer lists it; later
        // pictures get no time code.
        time_code_.reset();
      }
    }
    if (caption_) {
      uint8_t bytes[4] = {0x80, 0x80, 0x80, 0x80};
      boost::intrusive_ptr<qveia608::EIA608Unit> cc = caption_->PullAs<qveia608::EIA608Unit>();
      // The byte order depends on which field comes first, so a picture with an unknown frame mode
      // ends the captions just as a missing unit does.
      if (cc && access.IsFrameModeKnown()) {
        const uint8_t f1[2] = {cc->GetField1Byte1(), cc->GetField1Byte2()};
        const uint8_t f2[2] = {cc->GetField2Byte1(), cc->GetField2Byte2()};
        const bool second_first = access.GetFrameMode() == 1;
        // The field shown first goes first: in frame mode 1 the bytes of field 2 come before those
        // of field 1.
        std::memcpy(bytes, second_first ? f2 : f1, 2);
        std::memcpy(bytes + 2, second_first ? f1 : f2, 2);
        std::memcpy(&b->caption, bytes, 4);
        b->flags |= TPISampleBuffer::kCaptionValid;
      } else {
        caption_.reset();
      }
    }
    return true;
  }

 private:
  qvvideo::VideoSourcePtr video_;
  boost::intrusive_ptr<qvtimecode::TimeCodeSource> time_code_;
  qvstream::MediaSourcePtr caption_;
};

}  // namespace detail

boost::intrusive_ptr<TransvueVideoTarget> TransvueVideoTarget::CreateInstance() {
  return new detail::TransvueVideoTarget;
}

}  // namespace qvtransvue
