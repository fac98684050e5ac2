// The multiplexer over arbitrary units: the first byte picks the streams, then every five
// bytes give one unit (stream, size, time step). Whatever the sizes and times, it must end
// with whole packs, never crash, hang or read past a unit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mxe_mux.h"

namespace {

struct Input {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int64_t> times;
  size_t next = 0;
  uint8_t format = 0;
  int64_t time = 0;
};

void Supply(uintptr_t user, qvmpeg::XqempegMuxUnit* d) {
  *d = qvmpeg::XqempegMuxUnit{};
  auto* in = reinterpret_cast<Input*>(user);
  if (in->next >= in->units.size()) return;
  const std::vector<uint8_t>& u = in->units[in->next];
  d->data = u.data();
  d->size = static_cast<uint32_t>(u.size());
  d->pts = in->times[in->next];
  d->dts = d->pts - ((in->next & 3) == 1 ? 3003 * 300 : 0);
  d->lpcm_format = in->format;
  d->lpcm_drc = 0x80;
  ++in->next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint16_t kIds[] = {0xE0, 0xC0, 0x80, 0xA0};
  const int count = 1 + (data[0] & 3);
  Input inputs[4];
  qvmpeg::XqempegMuxStream streams[4];
  for (int i = 0; i < count; ++i) {
    streams[i].stream_id = kIds[(data[0] >> 2 >> i) & 3 ? (i + (data[0] >> 4)) & 3 : i];
    streams[i].bit_rate = 1000000u * (1 + (data[1] & 15));
    streams[i].user_data = reinterpret_cast<uintptr_t>(&inputs[i]);
    streams[i].supply = &Supply;
    inputs[i].format = data[1];
  }
  // Two streams with one id are refused by the multiplexer itself: that path is fuzzed too.
  size_t pos = 2;
  while (pos + 5 <= size) {
    Input& in = inputs[data[pos] % count];
    const size_t n = (size_t{data[pos + 1]} << 8 | data[pos + 2]) % 40000;
    const int16_t step = static_cast<int16_t>(data[pos + 3] << 8 | data[pos + 4]);
    in.time += int64_t{step} * 300;
    in.units.emplace_back(n, data[pos]);
    in.times.push_back(in.time);
    pos += 5;
  }
  qvmpeg::XqempegMuxParam param;
  param.format = (data[1] >> 4) & 1 ? 2 : 0;
  param.pack_size = 2048;
  param.stream_count = static_cast<uint32_t>(count);
  param.streams = streams;
  qvmpeg::XqempegMuxInstance instance;
  xqempeg3::mxe::Multiplexer mux(param, instance);
  size_t total = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    if (instance.status_flags < 0) break;
    mux.Encode();
    if (instance.output_size == 0) break;
    if (instance.output_size % 2048) __builtin_trap();
    for (uint32_t i = 0; i < instance.output_size; i += 2048)
      if (std::memcmp(instance.output + i, "\0\0\1\xBA", 4) != 0) __builtin_trap();
    total += instance.output_size;
  }
  return total > (size_t{1} << 40) ? 1 : 0;
}
