// The routine tables of every (table set, level). Levels 1 to 3 have no kernels of their own
// here and run the portable ones; level 4 runs the SSE2 kernels where there are any.
#include "kernels.h"

namespace kvt::detail {
namespace {

namespace p = portable;

constexpr KvtRoutines kPortable = {
    p::Copy,          p::Bgra32ToYuy2,  p::Yuy2ToBgra32,   p::Bgr24ToYuy2,    p::Yuy2ToBgr24,
    p::Bgr24ToBgra32, p::Bgra32ToBgr24, p::Bgra32ToYuva32, p::Yuva32ToBgra32, p::Bgr24ToYuva32,
    p::Yuva32ToBgr24, p::Yuy2ToYuva32,  p::Yuva32ToYuy2,   p::Fill32,         p::Fill32,
    p::FillYuy2,      p::Fill24,        p::Resize32,       p::Resize32,       p::ResizeYuy2,
    p::Resize24,      p::Mix,           p::MixAlpha,       p::Blend,
};

#if defined(__SSE2__)
constexpr KvtRoutines Sse2(bool floatResize) {
  KvtRoutines t = kPortable;
  t.copy = sse2::Copy;
  t.bgra32ToYuy2 = sse2::Bgra32ToYuy2;
  t.yuy2ToBgra32 = sse2::Yuy2ToBgra32;
  t.bgr24ToYuy2 = sse2::Bgr24ToYuy2;
  t.yuy2ToBgr24 = sse2::Yuy2ToBgr24;
  t.bgr24ToBgra32 = sse2::Bgr24ToBgra32;
  t.bgra32ToBgr24 = sse2::Bgra32ToBgr24;
  t.bgra32ToYuva32 = sse2::Bgra32ToYuva32;
  t.yuva32ToBgra32 = sse2::Yuva32ToBgra32;
  t.mix = sse2::Mix;
  if (floatResize) {
    t.resizeYuva32 = sse2::ResizeFloat32;
    t.resizeBgra32 = sse2::ResizeFloat32;
    t.resizeYuy2 = sse2::ResizeFloatYuy2;
    t.resizeBgr24 = sse2::ResizeFloat24;
  }
  return t;
}
constexpr KvtRoutines kSse2 = Sse2(false);
constexpr KvtRoutines kSse2Float = Sse2(true);
#else
constexpr KvtRoutines kSse2 = kPortable;
constexpr KvtRoutines kSse2Float = kPortable;
#endif

// [table set][level]; sets 0 and 2 are the same, set 1 resizes in floating point at level 4.
constexpr const KvtRoutines* kTables[kKvtTableSets][kKvtLevels] = {
    {&kPortable, &kPortable, &kPortable, &kPortable, &kSse2},
    {&kPortable, &kPortable, &kPortable, &kPortable, &kSse2Float},
    {&kPortable, &kPortable, &kPortable, &kPortable, &kSse2},
};

}  // namespace

}  // namespace kvt::detail

const KvtRoutines* KvtGetRoutines(int tableSet, int level) {
  if (tableSet < 0 || tableSet >= kKvtTableSets || level < 0 || level >= kKvtLevels) return nullptr;
  return kvt::detail::kTables[tableSet][level];
}
