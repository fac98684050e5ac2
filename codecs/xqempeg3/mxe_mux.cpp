// Program-stream multiplexing: one PES packet per pack, the most urgent stream first among
// those whose decoder buffer has room, the clock reference advancing at the mux rate and
// jumping ahead only while every buffer waits for its next removal.
#include "mxe_mux.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

namespace xqempeg3::mxe {
namespace {

using qvmpeg::XqempegMuxParam;
using qvmpeg::XqempegMuxStream;
using qvmpeg::XqempegMuxUnit;

constexpr int64_t kClock = 27000000;
// Time from the first clock reference to the earliest decoding: the decoders fill their
// buffers meanwhile.
constexpr int64_t kStartDelay = kClock / 2;
// Packs handed out per encode call.
constexpr size_t kPacksPerBlock = 32;
// Bytes kept queued per stream ahead of packing, beyond the unit being packed.
constexpr size_t kQueueAhead = 4096;
// LPCM audio frames last 1/600 s.
constexpr int64_t kLpcmFramesPerSecond = 600;
// DVD-Video decoder buffers.
constexpr uint32_t kVideoBuffer = 232 * 1024;
constexpr uint32_t kMpegAudioBuffer = 4 * 1024;
constexpr uint32_t kPrivateBuffer = 58 * 1024;
constexpr uint32_t kDvdMuxRate = 25200;  // 10.08 Mbit/s in 50-byte units
constexpr uint32_t kPackHeaderBytes = 14;

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((value >> i) & 1));
      if (++count_ == 8) out_.push_back(acc_), acc_ = 0, count_ = 0;
    }
  }

 private:
  std::vector<uint8_t>& out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

void PutTime(std::vector<uint8_t>& out, int prefix, int64_t ticks27) {
  const uint64_t t = static_cast<uint64_t>(std::max<int64_t>(ticks27, 0) / 300) & 0x1FFFFFFFFull;
  out.push_back(static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1));
  out.push_back(static_cast<uint8_t>(t >> 22));
  out.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
  out.push_back(static_cast<uint8_t>(t >> 7));
  out.push_back(static_cast<uint8_t>(((t << 1) & 0xFE) | 1));
}

void PutStartCode(std::vector<uint8_t>& out, uint8_t id) {
  out.push_back(0), out.push_back(0), out.push_back(1), out.push_back(id);
}

void PutPadding(std::vector<uint8_t>& out, uint32_t total) {
  PutStartCode(out, 0xBE);
  const uint32_t length = total - 6;
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), length, 0xFF);
}

}  // namespace

Multiplexer::Multiplexer(const XqempegMuxParam& param, qvmpeg::XqempegMuxInstance& instance)
    : instance_(instance) {
  if (param.format == 1 || param.format > 2) {
    Fail(qvmpeg::kXqempegMuxErrorFormat);
    return;
  }
  // One PES packet per pack: the pack must hold the headers and fit the 16-bit length.
  if (param.pack_size < 512 || param.pack_size > 65536 || param.pack_size % 4) {
    Fail(qvmpeg::kXqempegMuxErrorFormat);
    return;
  }
  if (param.stream_count > 0 && !param.streams) {
    Fail(qvmpeg::kXqempegMuxErrorParam);
    return;
  }
  if (param.stream_count > 32) {
    Fail(qvmpeg::kXqempegMuxErrorParam);
    return;
  }
  pack_size_ = param.pack_size;
  dvd_ = param.format == 0;
  uint64_t total_rate = 0;
  for (uint32_t i = 0; i < param.stream_count; ++i) {
    const XqempegMuxStream& r = param.streams[i];
    Stream s;
    s.record = r;
    if (!r.supply) {
      Fail(qvmpeg::kXqempegMuxErrorStream);
      return;
    }
    const uint16_t id = r.stream_id;
    if (id >= 0xE0 && id <= 0xEF) {
      s.kind = Kind::kVideo, s.pes_id = static_cast<uint8_t>(id);
      s.buffer =
          dvd_ ? kVideoBuffer : std::max(kVideoBuffer, std::min(r.buffer_size, 8191u * 1024));
    } else if (id >= 0xC0 && id <= 0xDF) {
      s.kind = Kind::kMpegAudio, s.pes_id = static_cast<uint8_t>(id), s.buffer = kMpegAudioBuffer;
    } else if (id >= 0x80 && id <= 0x87) {
      s.kind = Kind::kAc3, s.pes_id = 0xBD, s.sub_id = static_cast<uint8_t>(id);
      s.buffer = kPrivateBuffer;
    } else if (id >= 0xA0 && id <= 0xA7) {
      s.kind = Kind::kLpcm, s.pes_id = 0xBD, s.sub_id = static_cast<uint8_t>(id);
      s.buffer = kPrivateBuffer;
    } else {
      {
        Fail(qvmpeg::kXqempegMuxErrorStream);
        return;
      }
    }
    for (const Stream& other : streams_)
      if (other.pes_id == s.pes_id && other.sub_id == s.sub_id) {
        Fail(qvmpeg::kXqempegMuxErrorStream);
        return;
      }
    total_rate += r.bit_rate;
    streams_.push_back(std::move(s));
  }
  // DVD-Video's 10.08 Mbit/s, unless the streams add up to more (9.8 Mbit/s video with LPCM
  // does): their packs would then arrive after their decoding times. A fifth on top leaves
  // room for the headers.
  // Streams that fit DVD-Video's rate with the pack and PES headers (about one fiftieth) and
  // the navigation packs (two a second) keep it.
  const uint64_t wanted = total_rate + total_rate / 50 + 40000 <= uint64_t{kDvdMuxRate} * 400
                              ? kDvdMuxRate
                              : (total_rate + total_rate / 5) / 400 + 1;
  mux_rate_ = static_cast<uint32_t>(std::clamp<uint64_t>(wanted, kDvdMuxRate, (1u << 22) - 1));
}

void Multiplexer::Fail(int32_t code) {
  instance_.error_code = code;
  instance_.status_flags = qvmpeg::kXqempegMuxStatusEnded;
  finished_ = true;
}

void Multiplexer::Pull(Stream& s) {
  XqempegMuxUnit d{};
  s.record.supply(s.record.user_data, &d);
  if (d.size == 0) {
    s.ended = true;
    return;
  }
  if (!d.data) {
    s.ended = true;
    Fail(qvmpeg::kXqempegMuxErrorInput);
    return;
  }
  AccessUnit u;
  u.bytes.assign(d.data, d.data + d.size);
  u.start = s.stream_bytes;
  // A unit without times arrives with both words 0; only a stream's first unit may sit at 0.
  const bool timed = s.pulled == 0 || d.pts != 0 || d.dts != 0;
  if (s.kind == Kind::kLpcm && s.pulled == 0) {
    s.lpcm_format = d.lpcm_format;
    s.lpcm_drc = d.lpcm_drc;
    const int bits = (d.lpcm_format >> 6) == 0 ? 16 : (d.lpcm_format >> 6) == 1 ? 20 : 24;
    const int rate = (d.lpcm_format & 0x10) ? 96000 : 48000;
    const int channels = (d.lpcm_format & 7) + 1;
    s.lpcm_bytes_per_second = static_cast<int64_t>(rate) * channels * bits / 8;
    // Packets hold whole sample groups: two samples of every channel at 20 and 24 bits, and
    // the blocks decoders read mono, 2-, 4- and 8-channel streams in.
    if (bits == 16) {
      s.lpcm_group = static_cast<uint32_t>(channels * 2);
    } else {
      const uint32_t pair = static_cast<uint32_t>(channels * bits / 4);
      const uint32_t block = (channels == 1 || channels == 2 || channels == 4) ? 4u * bits / 8
                             : channels == 8                                   ? 8u * bits / 8
                                                                               : pair;
      s.lpcm_group = std::lcm(pair, block);
    }
  }
  if (timed) {
    // Times far outside any real stream are held to a range the clock arithmetic keeps.
    constexpr int64_t kTimeLimit = int64_t{1} << 42;  // some 45 hours
    u.timed = true;
    u.pts = std::clamp(d.pts, -kTimeLimit, kTimeLimit);
    u.dts = std::clamp(d.dts, -kTimeLimit, kTimeLimit);
    u.has_dts = s.kind == Kind::kVideo && u.dts != u.pts;
  } else if (!s.queue.empty() || s.any_time) {
    // Carry the time line on: LPCM by its byte rate, the others at the unit before.
    int64_t t = s.last_removal;
    if (s.kind == Kind::kLpcm && !s.queue.empty()) {
      const AccessUnit& p = s.queue.back();
      t = p.pts + static_cast<int64_t>(p.bytes.size()) * kClock / s.lpcm_bytes_per_second;
    }
    u.pts = u.dts = t;
  }
  s.last_removal = (s.kind == Kind::kVideo) ? u.dts : u.pts;
  s.any_time = true;
  s.stream_bytes += d.size;
  s.queued += d.size;
  ++s.pulled;
  s.queue.push_back(std::move(u));
}

void Multiplexer::Fill() {
  for (Stream& s : streams_) {
    while (!finished_ && !s.ended) {
      size_t ahead = s.queued;
      if (!s.queue.empty()) ahead -= s.queue.front().bytes.size() - s.queue.front().sent;
      // The unit after the one being packed is known, so its time is known too.
      if (!s.queue.empty() && ahead >= kQueueAhead && s.queue.size() >= 2) break;
      Pull(s);
    }
  }
}

bool Multiplexer::StartClock() {
  int64_t first = std::numeric_limits<int64_t>::max();
  for (const Stream& s : streams_)
    if (!s.queue.empty()) {
      const AccessUnit& u = s.queue.front();
      first = std::min(first, s.kind == Kind::kVideo ? u.dts : u.pts);
    }
  if (first == std::numeric_limits<int64_t>::max()) first = 0;
  offset_ = kStartDelay - first;
  clock_started_ = true;
  return true;
}

int64_t Multiplexer::Removal(const Stream& s, const AccessUnit& u) const {
  if (s.kind == Kind::kLpcm) {
    const int64_t pos = std::max(s.sent_bytes, u.start);
    return u.pts + (pos - u.start) * kClock / s.lpcm_bytes_per_second + offset_;
  }
  return (s.kind == Kind::kVideo ? u.dts : u.pts) + offset_;
}

void Multiplexer::Release() {
  for (Stream& s : streams_)
    while (!s.held.empty() && s.held.front().removal <= scr_) {
      s.held_bytes -= s.held.front().bytes;
      s.held.pop_front();
    }
}

uint32_t Multiplexer::HeaderBytes(const Stream& s, bool timed, bool dts) const {
  uint32_t n = 9;
  if (timed) n += dts ? 10 : 5;
  if (s.first_packet) n += 3;
  if (s.kind == Kind::kAc3) n += 4;
  if (s.kind == Kind::kLpcm) n += 7;
  return n;
}

bool Multiplexer::MakePack() {
  if (finished_) return false;
  Fill();
  if (finished_) return false;
  if (!clock_started_) StartClock();
  bool any = false;
  for (const Stream& s : streams_) any = any || s.queued > 0;
  if (!any) return false;
  for (;;) {
    Release();
    Stream* best = nullptr;
    int64_t best_time = 0;
    for (Stream& s : streams_) {
      if (s.queued == 0) continue;
      const uint32_t cap = pack_size_ - kPackHeaderBytes - HeaderBytes(s, true, true);
      const uint32_t need = static_cast<uint32_t>(std::min<uint64_t>({cap, s.queued, s.buffer}));
      if (s.buffer - s.held_bytes < need) continue;
      const int64_t t = Removal(s, s.queue.front());
      if (!best || t < best_time) best = &s, best_time = t;
    }
    if (best) {
      WritePack(*best, false);
      return !finished_;
    }
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const Stream& s : streams_)
      if (!s.held.empty()) next = std::min(next, s.held.front().removal);
    if (next != std::numeric_limits<int64_t>::max()) {
      scr_ = std::max(scr_, next);
      scr_rem_ = 0;
      continue;
    }
    // Every buffer is empty and still none takes a packet: it is smaller than one.
    for (Stream& s : streams_)
      if (s.queued > 0) {
        WritePack(s, true);
        return true;
      }
    return false;
  }
}

void Multiplexer::WritePackHeader(std::vector<uint8_t>& out) const {
  PutStartCode(out, 0xBA);
  const uint64_t base = static_cast<uint64_t>(scr_ / 300) & 0x1FFFFFFFFull;
  const uint64_t ext = static_cast<uint64_t>(scr_ % 300);
  BitWriter w(out);
  w.Put(1, 2);
  w.Put(base >> 30, 3), w.Put(1, 1);
  w.Put(base >> 15, 15), w.Put(1, 1);
  w.Put(base, 15), w.Put(1, 1);
  w.Put(ext, 9), w.Put(1, 1);
  w.Put(mux_rate_, 22), w.Put(3, 2);
  w.Put(0x1F, 5), w.Put(0, 3);
}

void Multiplexer::WriteSystemHeader(std::vector<uint8_t>& out) const {
  std::vector<std::pair<uint8_t, uint32_t>> ids;  // PES id, buffer bound
  int audio = 0, video = 0;
  for (const Stream& s : streams_) {
    (s.kind == Kind::kVideo ? video : audio)++;
    auto it = std::find_if(ids.begin(), ids.end(), [&](auto& e) { return e.first == s.pes_id; });
    if (it == ids.end()) ids.emplace_back(s.pes_id, s.buffer);
  }
  PutStartCode(out, 0xBB);
  const uint32_t length = 6 + 3 * static_cast<uint32_t>(ids.size());
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  BitWriter w(out);
  w.Put(1, 1), w.Put(mux_rate_, 22), w.Put(1, 1);
  w.Put(std::min(audio, 32), 6), w.Put(0, 1), w.Put(0, 1);
  w.Put(1, 1), w.Put(1, 1), w.Put(1, 1), w.Put(std::min(video, 16), 5);
  w.Put(0, 1), w.Put(0x7F, 7);
  for (auto& [id, size] : ids) {
    const bool audio_scale = id >= 0xC0 && id <= 0xDF;
    w.Put(id, 8), w.Put(3, 2), w.Put(audio_scale ? 0 : 1, 1);
    w.Put(std::min<uint32_t>(audio_scale ? size / 128 : size / 1024, 8191), 13);
  }
}

void Multiplexer::WritePack(Stream& s, bool forced) {
  const size_t pack_start = out_.size();
  WritePackHeader(out_);
  if (!system_header_written_) {
    WriteSystemHeader(out_);
    system_header_written_ = true;
  }
  const uint32_t room = pack_size_ - static_cast<uint32_t>(out_.size() - pack_start);

  // Where the first access unit (an LPCM frame for LPCM) starts in the unsent bytes.
  int64_t first_start = -1;
  size_t first_unit = 0;
  int64_t lpcm_frame = 0;
  const int64_t lpcm_frame_bytes =
      s.kind == Kind::kLpcm ? std::max<int64_t>(s.lpcm_bytes_per_second / kLpcmFramesPerSecond, 1)
                            : 0;
  if (s.kind == Kind::kLpcm) {
    lpcm_frame = (s.sent_bytes + lpcm_frame_bytes - 1) / lpcm_frame_bytes;
    first_start = lpcm_frame * lpcm_frame_bytes - s.sent_bytes;
  } else {
    int64_t off = 0;
    for (size_t i = 0; i < s.queue.size(); ++i) {
      const AccessUnit& u = s.queue[i];
      if (u.sent == 0) {
        first_start = off, first_unit = i;
        break;
      }
      off += static_cast<int64_t>(u.bytes.size() - u.sent);
    }
  }
  if (first_start >= static_cast<int64_t>(s.queued)) first_start = -1;

  // Time of the first access unit starting in the packet.
  int64_t pts = 0, dts = 0;
  bool timed = false, with_dts = false;
  if (first_start >= 0) {
    if (s.kind == Kind::kLpcm) {
      const int64_t pos = lpcm_frame * lpcm_frame_bytes;
      for (const AccessUnit& u : s.queue)
        if (pos >= u.start && pos < u.start + static_cast<int64_t>(u.bytes.size())) {
          pts = u.pts + (pos - u.start) * kClock / s.lpcm_bytes_per_second + offset_;
          timed = true;
          break;
        }
    } else {
      const AccessUnit& u = s.queue[first_unit];
      timed = u.timed;
      pts = u.pts + offset_;
      dts = u.dts + offset_;
      with_dts = u.has_dts;
    }
  }
  uint32_t header = HeaderBytes(s, timed, with_dts);
  uint64_t cap = room - header;
  if (timed && first_start >= static_cast<int64_t>(cap)) {
    // The unit starts only past the room the time fields leave: this packet carries none, and
    // stops short of that unit so that its start gets its time in the next packet.
    timed = with_dts = false;
    header = HeaderBytes(s, false, false);
    cap = std::min<uint64_t>(room - header, static_cast<uint64_t>(first_start));
  }
  uint64_t payload = std::min<uint64_t>(cap, s.queued);
  if (!forced) payload = std::min<uint64_t>(payload, s.buffer - s.held_bytes);
  if (s.kind == Kind::kLpcm && payload < s.queued) payload -= payload % s.lpcm_group;
  if (payload == 0) payload = std::min<uint64_t>(cap, s.queued);

  // Access units that start in the payload (AC-3 and LPCM count them in their header).
  uint32_t starts = 0;
  if (s.kind == Kind::kLpcm) {
    if (first_start >= 0 && static_cast<uint64_t>(first_start) < payload)
      starts =
          static_cast<uint32_t>((payload - first_start + lpcm_frame_bytes - 1) / lpcm_frame_bytes);
  } else {
    int64_t off = 0;
    for (const AccessUnit& u : s.queue) {
      if (off >= static_cast<int64_t>(payload)) break;
      if (u.sent == 0) ++starts;
      off += static_cast<int64_t>(u.bytes.size() - u.sent);
    }
  }

  uint32_t deficit = room - header - static_cast<uint32_t>(payload);
  const uint32_t stuffing = deficit <= 7 ? deficit : 0;
  const uint32_t padding = deficit - stuffing;

  // PES header.
  PutStartCode(out_, s.pes_id);
  const uint32_t length = header - 6 + stuffing + static_cast<uint32_t>(payload);
  out_.push_back(static_cast<uint8_t>(length >> 8));
  out_.push_back(static_cast<uint8_t>(length));
  out_.push_back(0x81);
  out_.push_back(
      static_cast<uint8_t>((timed ? (with_dts ? 0xC0 : 0x80) : 0) | (s.first_packet ? 0x01 : 0)));
  uint32_t data_length = (timed ? (with_dts ? 10 : 5) : 0) + (s.first_packet ? 3 : 0) + stuffing;
  out_.push_back(static_cast<uint8_t>(data_length));
  if (timed) {
    PutTime(out_, with_dts ? 3 : 2, pts);
    if (with_dts) PutTime(out_, 1, dts);
  }
  if (s.first_packet) {
    out_.push_back(0x1E);  // P-STD buffer field only
    const bool audio_scale = s.pes_id >= 0xC0 && s.pes_id <= 0xDF;
    const uint32_t size = std::min<uint32_t>(audio_scale ? s.buffer / 128 : s.buffer / 1024, 8191);
    out_.push_back(static_cast<uint8_t>(0x40 | (audio_scale ? 0 : 0x20) | (size >> 8)));
    out_.push_back(static_cast<uint8_t>(size));
    s.first_packet = false;
  }
  out_.insert(out_.end(), stuffing, 0xFF);
  if (s.kind == Kind::kAc3 || s.kind == Kind::kLpcm) {
    out_.push_back(s.sub_id);
    out_.push_back(static_cast<uint8_t>(std::min<uint32_t>(starts, 255)));
    // Offset of the first access unit, counted from the byte after this field (1 = next).
    uint32_t pointer = 0;
    if (starts > 0)
      pointer = static_cast<uint32_t>(first_start) + 1 + (s.kind == Kind::kLpcm ? 3 : 0);
    out_.push_back(static_cast<uint8_t>(pointer >> 8));
    out_.push_back(static_cast<uint8_t>(pointer));
    if (s.kind == Kind::kLpcm) {
      out_.push_back(static_cast<uint8_t>(lpcm_frame % 20));
      out_.push_back(s.lpcm_format);
      out_.push_back(s.lpcm_drc);
    }
  }

  // Payload, and the decoder buffer that holds it until each unit's removal.
  uint64_t left = payload;
  while (left > 0) {
    AccessUnit& u = s.queue.front();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, u.bytes.size() - u.sent));
    out_.insert(out_.end(), u.bytes.begin() + static_cast<std::ptrdiff_t>(u.sent),
                u.bytes.begin() + static_cast<std::ptrdiff_t>(u.sent + take));
    if (s.kind == Kind::kLpcm) {
      // Each LPCM frame leaves the buffer when it is presented.
      int64_t pos = s.sent_bytes;
      const int64_t end = s.sent_bytes + static_cast<int64_t>(take);
      while (pos < end) {
        const int64_t frame = pos / lpcm_frame_bytes;
        const int64_t frame_end = std::min(end, (frame + 1) * lpcm_frame_bytes);
        const uint32_t n = static_cast<uint32_t>(frame_end - pos);
        if (!s.held.empty() && s.held.back().unit == frame) {
          s.held.back().bytes += n;
        } else {
          const int64_t t = u.pts + (pos - u.start) * kClock / s.lpcm_bytes_per_second + offset_;
          s.held.push_back({t, n, frame});
        }
        s.held_bytes += n;
        pos = frame_end;
      }
    } else {
      const int64_t index = s.front_index;
      if (!s.held.empty() && s.held.back().unit == index) {
        s.held.back().bytes += static_cast<uint32_t>(take);
      } else {
        s.held.push_back({Removal(s, u), static_cast<uint32_t>(take), index});
      }
      s.held_bytes += static_cast<uint32_t>(take);
    }
    u.sent += take;
    s.sent_bytes += static_cast<int64_t>(take);
    s.queued -= take;
    left -= take;
    if (u.sent == u.bytes.size()) s.queue.pop_front(), ++s.front_index;
  }
  if (padding) PutPadding(out_, padding);

  // Advance the clock by one pack at the mux rate.
  const int64_t num = static_cast<int64_t>(pack_size_) * kClock + scr_rem_;
  const int64_t den = static_cast<int64_t>(mux_rate_) * 50;
  scr_ += num / den;
  scr_rem_ = num % den;
}

void Multiplexer::WriteEndPack() {
  // The end code sits inside a last pack, so every pack boundary keeps its pack header.
  const size_t start = out_.size();
  WritePackHeader(out_);
  if (!system_header_written_) {
    WriteSystemHeader(out_);
    system_header_written_ = true;
  }
  const uint32_t used = static_cast<uint32_t>(out_.size() - start);
  PutPadding(out_, pack_size_ - used - 4);
  PutStartCode(out_, 0xB9);
}

void Multiplexer::Encode() {
  out_.clear();
  instance_.output = nullptr;
  instance_.output_size = 0;
  if (finished_) {
    instance_.status_flags = qvmpeg::kXqempegMuxStatusEnded;
    return;
  }
  while (out_.size() < kPacksPerBlock * pack_size_ && MakePack()) {
  }
  if (instance_.error_code != 0) {
    out_.clear();
    return;
  }
  if (out_.size() < kPacksPerBlock * pack_size_) {
    WriteEndPack();
    finished_ = true;
    instance_.status_flags = qvmpeg::kXqempegMuxStatusEnded;
  }
  instance_.output = out_.data();
  instance_.output_size = static_cast<uint32_t>(out_.size());
}

}  // namespace xqempeg3::mxe
