// What every scaler checks of an upstream frame before it reads it.
#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

// Holds one frame against the width and height the scaler fixed at activation and throws at the
// first mismatch, so that the scaler's loop can read its lines without testing each one.
void CheckScaleSource(const char* name, const qvvideo::VideoUnit& unit, int32_t width,
                      int32_t height) {
  auto fail = [&](const std::string& what) {
    throw qverror::InvalidStreamException(platform::Format("[%s::NextUnit] %s", name, what.c_str()),
                                          kScaleModule, __LINE__);
  };
  if (unit.GetRegion().values[3] != 0) fail("only 8-bit YCbCr 4:2:2 frames are supported.");
  qvvideo::VideoInfoPtr info;
  unit.GetInfo(info);
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  if (info) info->QueryFrameSize(size);
  // A frame that announces no size is judged by its buffer alone.
  if (size) {
    const qvvideo::FrameSize s = size->GetFrameSize();
    if (s.width != width || s.height != height)
      fail(platform::Format("frame size %d x %d differs from the stream's %d x %d.", s.width,
                            s.height, width, height));
  }
  const int32_t offset = unit.GetLineOffset(), count = unit.GetLineCount();
  if (offset < 0 || count < offset || count - offset < height)
    fail(platform::Format("frame holds %d lines from line %d, the stream needs %d.", count, offset,
                          height));
  // With height 0 no line is read, so stride and data do not matter; otherwise a width of 1280
  // needs at least 2560 bytes a line, and padding is allowed.
  if (height > 0 && (unit.GetStride() < width * 2 || !unit.GetData()))
    fail(platform::Format("frame lines of %d bytes are shorter than %d pixels.", unit.GetStride(),
                          width));
}

}  // namespace detail
}  // namespace qvvfilter
