/*
 * Builds a server archive in memory: a multiplex, a frame index over it, and the chain of blocks
 * that holds both. MakeSaf cuts the elementary stream into pictures, works out their display
 * order, muxes them with two audio streams and notes where each GOP starts; Wrap then writes the
 * index and the file around the result. WrapTransportStream skips the muxing and gives Wrap a
 * finished multiplex with the caller's GOP tables. Wrap needs mpeg, gop_position and gop_frame
 * filled in first, and it must run once per archive because it shifts gop_position from multiplex
 * offsets to file offsets.
 */
#include "saf_maker.h"

#include <algorithm>

#include "tv3test/support.h"

namespace qvmpegrd_test {

namespace {

constexpr int64_t kFrame90k = 3600;   // 25 fps
constexpr int64_t kStart90k = 90000;  // first DTS
// One 25 fps frame of 48 kHz sound: 48000 / 25 = 1920.
constexpr uint32_t kSamplesPerFrame = 1920;
constexpr uint32_t kVideoPayload = 2000;

// Writes the low n bytes of v, lowest first, over bytes that must already exist; it never grows
// the vector. Le(out, 12, 24, 4) stores 18 00 00 00 in hex.
void Le(std::vector<uint8_t>& out, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Spreads a 33-bit time stamp over five bytes in groups of 3, 15 and 15 bits, each followed by a
// marker bit of 1. With prefix 2, t = 90000 becomes 21 00 05 BF 21 in hex.
void TimeField(std::vector<uint8_t>& b, int prefix, int64_t t) {
  b.push_back(static_cast<uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
  b.push_back(static_cast<uint8_t>(t >> 22));
  b.push_back(static_cast<uint8_t>(((t >> 15) & 0x7F) << 1 | 1));
  b.push_back(static_cast<uint8_t>(t >> 7));
  b.push_back(static_cast<uint8_t>((t & 0x7F) << 1 | 1));
}

// MPEG-2 pack header with the SCR and a mux rate of 10 Mbit/s.
void Pack(std::vector<uint8_t>& out, int64_t scr90k) {
  // The 33 SCR bits are split around marker bits, and the 27 MHz extension stays 0. An SCR of
  // 83400 gives the bytes 44 00 16 2E 44 in hex.
  const uint64_t base = static_cast<uint64_t>(scr90k);
  const uint8_t b[14] = {0,
                         0,
                         1,
                         0xBA,
                         static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3)),
                         static_cast<uint8_t>(base >> 20),
                         static_cast<uint8_t>(((base >> 12) & 0xF8) | 4 | ((base >> 13) & 3)),
                         static_cast<uint8_t>(base >> 5),
                         static_cast<uint8_t>(((base & 0x1F) << 3) | 4),
                         1,
                         0x61,
                         0xA8,
                         0xFF,
                         0xF8};
  out.insert(out.end(), b, b + 14);
}

// A negative pts means no time stamps at all. When dts is negative or equals pts, only the PTS is
// written.
void Pes(std::vector<uint8_t>& out, uint8_t stream_id, const uint8_t* payload, size_t size,
         int64_t pts, int64_t dts) {
  std::vector<uint8_t> h;
  if (pts >= 0 && dts >= 0 && dts != pts) {
    h = {0x81, 0xC0, 10};
    TimeField(h, 3, pts);
    TimeField(h, 1, dts);
  } else if (pts >= 0) {
    h = {0x81, 0x80, 5};
    TimeField(h, 2, pts);
  } else {
    h = {0x81, 0x00, 0};
  }
  // Counts what follows the length field, so the PES header bytes are included. The field has 16
  // bits: header and payload together must stay below 65536, as an audio packet does with 8 + 9604
  // = 9612.
  const size_t length = h.size() + size;
  const uint8_t start[6] = {
      0, 0, 1, stream_id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), start, start + 6);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload, payload + size);
}

// Both audio entries name the same stream_id, so the map gives their types and number but cannot
// say which 0xBD packet belongs to which stream; MakeSaf keeps to a strict alternation instead.
void ProgramStreamMap(std::vector<uint8_t>& out) {
  // Video 0x02 on 0xE0, two uncompressed audio streams (0x90, 0x91) on 0xBD.
  const uint8_t entries[] = {0x02, 0xE0, 0, 0, 0x90, 0xBD, 0, 0, 0x91, 0xBD, 0, 0};
  std::vector<uint8_t> body = {0x80, 0x01, 0, 0, 0, sizeof(entries)};
  body.insert(body.end(), entries, entries + sizeof(entries));
  body.insert(body.end(), {0, 0, 0, 0});  // CRC, not checked
  const uint8_t start[6] = {0, 0, 1, 0xBC, 0, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), start, start + 6);
  out.insert(out.end(), body.begin(), body.end());
}

struct Pic {
  size_t begin = 0, end = 0;
  int tr = 0, type = 0;
  bool gop = false;
};

// Lists the start codes first, then walks back from each picture header over the headers that
// belong to it, so a GOP's first picture begins at its sequence or GOP header.
std::vector<Pic> SplitPictures(const std::vector<uint8_t>& es) {
  struct Code {
    size_t at;
    uint32_t code;
  };
  std::vector<Code> codes;
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) codes.push_back({i, 0x100u | es[i + 3]});
  std::vector<Pic> pics;
  for (size_t k = 0; k < codes.size(); ++k) {
    if (codes[k].code != 0x100) continue;
    Pic p;
    size_t first = k;
    while (first > 0) {
      const uint32_t c = codes[first - 1].code;
      // An extension counts only directly behind a sequence header. For the codes B3 B5 B8 00 the
      // walk goes back three steps; a slice code stops it.
      if (c == 0x1B3 || c == 0x1B8 || c == 0x1B2 ||
          (c == 0x1B5 && first >= 2 && codes[first - 2].code == 0x1B3)) {
        if (c == 0x1B8) p.gop = true;
        --first;
      } else {
        break;
      }
    }
    p.begin = codes[first].at;
    const size_t h = codes[k].at;
    // The temporal reference has 10 bits, 8 in the first byte and 2 at the top of the next: bytes
    // 00 8F in hex give 2.
    p.tr = (es[h + 4] << 2) | (es[h + 5] >> 6);
    p.type = (es[h + 5] >> 3) & 7;
    if (!pics.empty()) pics.back().end = p.begin;
    pics.push_back(p);
  }
  if (!pics.empty()) pics.back().end = es.size();
  return pics;
}

}  // namespace

static void Wrap(SafArchive& a, const SafOptions& o) {
  const std::vector<uint8_t>& ps = a.mpeg;
  const size_t frames = a.gop_position.size();
  // VIX: header, stream record, frame table.
  const uint32_t stream_record = 24, table = 24 + 64;
  // With 64-byte records, frame f has its record at 88 + 64 * f. The record size must be at least
  // 13, since byte 12 is written below.
  std::vector<uint8_t> vix(table + frames * o.record_size, 0);
  Le(vix, 0, 0x766978004BABDAEDULL, 8);
  Le(vix, 8, 1, 2);
  Le(vix, 10, 2, 2);
  Le(vix, 12, stream_record, 4);
  Le(vix, 16, table, 4);
  Le(vix, 20, o.record_size, 4);
  vix[stream_record + 0] = o.container_code;
  vix[stream_record + 1] = o.frame_rate_code;
  Le(vix, stream_record + 20, o.stream_id, 2);
  vix[stream_record + 22] = o.index_valid ? 1 : 0;
  for (size_t i = 0; i < 4 && i < o.audio_types.size(); ++i)
    vix[stream_record + 32 + i] = o.audio_types[i];
  Le(vix, stream_record + 60, o.base_offset, 4);
  for (size_t f = 0; f < frames; ++f) {
    const size_t r = table + f * o.record_size;
    // The stored position is the offset in the multiplex plus base_offset, which the stream record
    // also carries; a GOP at offset 0 is stored as 4096 with the default options.
    Le(vix, r, a.gop_position[f] + o.base_offset, 8);
    vix[r + 10] = f == a.gop_frame[f] ? 1 : 3;
    vix[r + 12] = static_cast<uint8_t>(f - a.gop_frame[f]);
  }
  a.frame_table_offset = table;

  // The block chain.
  std::vector<uint8_t>& out = a.file;
  // Grows the file to hold the 32 header bytes when needed, filling any gap with zeros. A next
  // value of 0 ends the chain.
  auto header = [&](size_t at, uint64_t magic, uint16_t major, uint16_t minor, uint8_t type,
                    uint64_t next, uint64_t size) {
    if (out.size() < at + 32) out.resize(at + 32, 0);
    Le(out, at, magic, 8);
    Le(out, at + 8, major, 2);
    Le(out, at + 10, minor, 2);
    out[at + 12] = type;
    Le(out, at + 16, next, 8);
    Le(out, at + 24, size, 8);
  };
  if (o.saf10) {
    const uint64_t magic = 0x8765ABCD8765ABCDULL;
    const size_t mpeg_at = 288;
    // Rounds the end of the multiplex up to a multiple of 512. For 1000 bytes, mid is 1536, the
    // index block starts at 2048 and its data at 2336.
    const size_t mid = (mpeg_at + ps.size() + 511) / 512 * 512;
    const size_t vix_hdr = mid + 512;
    header(0, magic, 1, 0, 0, mid, ps.size());
    // Pads the header to 288 bytes before appending, because the insert goes to the end of the
    // vector and would otherwise miss mpeg_at.
    out.resize(mpeg_at);
    out.insert(out.end(), ps.begin(), ps.end());
    header(mid, 0, 0, 0, 7, vix_hdr, 0);  // a block of another type, skipped
    out.resize(vix_hdr);
    header(vix_hdr, 0, 0, 0, 2, 0, vix.size());
    out.resize(vix_hdr + 288);
    out.insert(out.end(), vix.begin(), vix.end());
    a.mpeg_start = mpeg_at;
    a.vix_start = vix_hdr + 288;
  } else {
    const uint64_t magic = 0xCEFABEBACEFABEBAULL;
    // Leaves 16 spare bytes after the multiplex, so the next block is found through the link and
    // not by adding up sizes. For 1000 bytes, second is 1048 and third is 1112.
    const size_t second = 32 + ps.size() + 16;
    const size_t third = second + 64;
    header(0, magic, 0, 1, 0, second, ps.size());
    out.resize(32);
    out.insert(out.end(), ps.begin(), ps.end());
    header(second, 0, 0, 0, 1, third, 0);
    header(third, 0, 0, 0, 2, 0, vix.size());
    out.resize(third + 32);
    out.insert(out.end(), vix.begin(), vix.end());
    a.mpeg_start = 32;
    a.vix_start = third + 32;
  }
  // Comes after the index is written; shifting earlier would put the file's header length into the
  // stored positions too.
  for (auto& p : a.gop_position) p += a.mpeg_start;
}

// MakeSaf's display numbering relies on closed GOPs, and the huge scene-change threshold keeps
// cuts from starting extra ones.
std::vector<uint8_t> SafVideo() {
  const std::string path = tv3test::EnsureMedia(
      "idx_saf.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:v",
                      "mpeg2video", "-g", "12", "-bf", "2", "-flags", "+cgop", "-sc_threshold",
                      "1000000000", "-b:v", "400k", "-f", "mpeg2video"});
  return tv3test::ReadFile(path);
}

SafArchive MakeSaf(const std::vector<uint8_t>& es, const SafOptions& o) {
  SafArchive a;
  const std::vector<Pic> pics = SplitPictures(es);
  // Display frame of each picture: its GOP's first display frame plus its temporal reference.
  std::vector<int64_t> display(pics.size());
  int64_t gop_first = 0, gop_count = 0;
  for (size_t i = 0; i < pics.size(); ++i) {
    // Moves the display base past the finished GOP. With GOPs of 12, a picture of the second GOP
    // with temporal reference 3 is display frame 15. Within a GOP the references must run from 0
    // without gaps or repeats, since the result indexes the per-frame vectors.
    if (pics[i].gop && i > 0) {
      gop_first += gop_count;
      gop_count = 0;
    }
    display[i] = gop_first + pics[i].tr;
    ++gop_count;
  }
  const size_t frames = pics.size();
  a.gop_position.assign(frames, 0);
  a.gop_frame.assign(frames, 0);
  a.frame_pts.assign(frames, 0);

  std::vector<uint8_t>& ps = a.mpeg;
  std::vector<uint8_t> audio(4 + kSamplesPerFrame * 5, 0);
  const uint32_t audio_size = kSamplesPerFrame * 5;
  // The header's first two bytes hold the payload size, high byte first: 1920 * 5 = 9600 is 25 80
  // in hex. The samples stay zero.
  audio[0] = static_cast<uint8_t>(audio_size >> 8);
  audio[1] = static_cast<uint8_t>(audio_size);
  uint64_t current_gop_pos = 0;
  for (size_t i = 0; i < pics.size(); ++i) {
    // Shown frame d at start + d frames, decoded one frame ahead; audio starts with frame 0.
    const int64_t dts = kStart90k + (int64_t(i) - 1) * kFrame90k;
    // Picture 0, shown first, gets PTS 90000 and DTS 86400.
    const int64_t pts = kStart90k + display[i] * kFrame90k;
    a.frame_pts[display[i]] = pts;
    if (pics[i].gop) {
      // Taken before the pack is written, so the index points at the pack header in front of the
      // GOP.
      current_gop_pos = ps.size();
    }
    a.gop_position[display[i]] = current_gop_pos;
    // Within a picture the SCR steps from 3000 to 2000 to 1000 ticks before the DTS, and the next
    // picture starts 600 after it, so the clock never runs back.
    Pack(ps, dts - 3000);
    if (i == 0) ProgramStreamMap(ps);
    size_t at = pics[i].begin;
    bool first = true;
    while (at < pics[i].end) {
      const size_t n = std::min<size_t>(kVideoPayload, pics[i].end - at);
      // The first packet already has its pack, written above so that the stream map can go between
      // them.
      if (!first) Pack(ps, dts - 3000);
      Pes(ps, 0xE0, es.data() + at, n, first ? pts : -1, first ? dts : -1);
      at += n;
      first = false;
    }
    // One packet of each raw audio stream per frame, in turn.
    Pack(ps, dts - 2000);
    Pes(ps, 0xBD, audio.data(), audio.size(), kStart90k + int64_t(i) * kFrame90k, -1);
    Pack(ps, dts - 1000);
    Pes(ps, 0xBD, audio.data(), audio.size(), kStart90k + int64_t(i) * kFrame90k, -1);
  }
  ps.insert(ps.end(), {0, 0, 1, 0xB9});
  // First shown frame of each GOP for every frame.
  {
    // No real offset equals this start value, so frame 0 opens a GOP. Later frames open one when
    // their position changes, which works because a GOP's frames are adjacent in display order.
    uint64_t pos = UINT64_MAX;
    uint32_t first = 0;
    for (size_t f = 0; f < frames; ++f) {
      if (a.gop_position[f] != pos) {
        pos = a.gop_position[f];
        first = static_cast<uint32_t>(f);
      }
      a.gop_frame[f] = first;
    }
  }

  Wrap(a, o);
  return a;
}

// The offsets count from the start of ts and come back as file offsets. gop_frames needs an entry
// for every offset; frame_pts stays empty. The container code and stream id are taken from the
// options as given.
SafArchive WrapTransportStream(std::vector<uint8_t> ts, const std::vector<uint64_t>& gop_offsets,
                               const std::vector<uint32_t>& gop_frames, SafOptions o) {
  SafArchive a;
  a.mpeg = std::move(ts);
  a.gop_position = gop_offsets;
  a.gop_frame = gop_frames;
  Wrap(a, o);
  return a;
}

}  // namespace qvmpegrd_test
