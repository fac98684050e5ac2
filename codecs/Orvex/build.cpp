// The build: checks the stream records, interleaves video and audio into 2048-byte packs
// (one VOBU per group of pictures, each behind a navigation pack), completes the navigation
// packs once every VOBU is known, and writes the title set's and the video manager's
// information files. The information files are written last and removed again on any
// failure, so a folder never holds a set that looks complete but is not.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "orvex_core.h"
#include "vob_files.h"

namespace orvex {

using qvmpeg::OrvexAudioRecord;
using qvmpeg::OrvexStreamBlock;
using qvmpeg::OrvexVideoRecord;

namespace {

constexpr uint32_t kMuxRate = 25200;  // 50-byte units per second: 10.08 Mbit/s
constexpr int64_t kMaxTotalRate = 10080000;
constexpr int64_t kPack27 = (int64_t{kSector} * 8 * 27000000 + 10080000 - 1) / 10080000;
constexpr int64_t kStartDelay90 = 27000;  // first decode 0.3 s after the first pack
// No data goes out more than half a second before it is decoded, so audio and video that play
// together lie close together on the disc even where the buffers would allow more.
constexpr int64_t kMaxLead90 = 45000;
constexpr size_t kVideoBuffer = 232 * 1024;
constexpr size_t kMpegAudioBuffer = 4 * 1024;
constexpr size_t kPrivateBuffer = 58 * 1024;
constexpr uint32_t kEndOfCell = 0x3FFFFFFF;

void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (v.size() < at + 2) v.resize(at + 2);
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
void Put8(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (v.size() < at + 1) v.resize(at + 1);
  v[at] = static_cast<uint8_t>(x);
}
void Put16(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 8);
  p[1] = static_cast<uint8_t>(x);
}
void Put32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

void PackHeader(uint8_t* p, int64_t scr27) {
  const uint64_t base = static_cast<uint64_t>(scr27 / 300),
                 ext = static_cast<uint64_t>(scr27 % 300);
  p[0] = 0;
  p[1] = 0;
  p[2] = 1;
  p[3] = 0xBA;
  p[4] = static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3));
  p[5] = static_cast<uint8_t>(base >> 20);
  p[6] = static_cast<uint8_t>(0x04 | ((base >> 12) & 0xF8) | ((base >> 13) & 3));
  p[7] = static_cast<uint8_t>(base >> 5);
  p[8] = static_cast<uint8_t>(0x04 | ((base << 3) & 0xF8) | ((ext >> 7) & 3));
  p[9] = static_cast<uint8_t>(((ext << 1) & 0xFE) | 1);
  p[10] = static_cast<uint8_t>(kMuxRate >> 14);
  p[11] = static_cast<uint8_t>(kMuxRate >> 6);
  p[12] = static_cast<uint8_t>(((kMuxRate << 2) & 0xFC) | 3);
  p[13] = 0xF8;
}

void PutTimestamp(uint8_t* p, int prefix, int64_t ts) {
  const uint64_t t = static_cast<uint64_t>(ts) & 0x1FFFFFFFFull;
  p[0] = static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(t >> 22);
  p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(t >> 7);
  p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

// One pack with one PES packet: header, optional times, the stream's own prefix bytes, the
// payload; the rest of the sector is header stuffing (under 6 bytes) or a padding packet.
// `pstd` non-zero: the packet also carries the decoder buffer size (scale and size bits), as
// the first packet of each stream must.
void BuildPack(uint8_t* s, int64_t scr27, uint8_t stream_id, bool pts, int64_t pts90, bool dts,
               int64_t dts90, const uint8_t* prefix, size_t prefix_len, const uint8_t* payload,
               size_t n, uint16_t pstd = 0) {
  std::memset(s, 0, kSector);
  PackHeader(s, scr27);
  const size_t ts_len = (pts ? (dts ? 10 : 5) : 0) + (pstd ? 3 : 0);
  size_t used = 14 + 9 + ts_len + prefix_len + n;
  size_t stuffing = 0, padding = kSector - used;
  if (padding > 0 && padding < 6) {
    stuffing = padding;
    padding = 0;
  }
  uint8_t* p = s + 14;
  p[0] = 0;
  p[1] = 0;
  p[2] = 1;
  p[3] = stream_id;
  Put16(p + 4, static_cast<uint32_t>(3 + ts_len + stuffing + prefix_len + n));
  p[6] = 0x81;
  p[7] = static_cast<uint8_t>((pts ? (dts ? 0xC0 : 0x80) : 0) | (pstd ? 0x01 : 0));
  p[8] = static_cast<uint8_t>(ts_len + stuffing);
  p += 9;
  if (pts) {
    PutTimestamp(p, dts ? 3 : 2, pts90);
    p += 5;
    if (dts) {
      PutTimestamp(p, 1, dts90);
      p += 5;
    }
  }
  if (pstd) {
    p[0] = 0x1E;  // P-STD buffer fields only
    Put16(p + 1, 0x4000u | pstd);
    p += 3;
  }
  std::memset(p, 0xFF, stuffing);
  p += stuffing;
  if (prefix_len) std::memcpy(p, prefix, prefix_len);
  p += prefix_len;
  if (n) std::memcpy(p, payload, n);
  p += n;
  if (padding >= 6) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBE;
    Put16(p + 4, static_cast<uint32_t>(padding - 6));
    std::memset(p + 6, 0xFF, padding - 6);
  }
}

// A cut of a stream waiting to be packed: a picture or an audio frame.
struct Unit {
  std::vector<uint8_t> bytes;
  int64_t pts = 0, dts = 0;  // 90 kHz
  int ref_index = -1;        // 0..2 for the first three reference pictures of a VOBU
};

struct Stream {
  std::deque<Unit> units;
  size_t front_offset = 0;  // bytes of the front unit already packed
  size_t queued = 0;        // bytes not yet packed
  size_t capacity = 0;
  // Decoder buffer: bytes of each unit delivered and not yet decoded, by decode time.
  std::deque<std::pair<int64_t, size_t>> buffer;
  size_t occupancy = 0;
  const Unit* last_buffered = nullptr;
  uint16_t pstd = 0;  // buffer scale and size bits, sent with the stream's first packet
  bool started = false;

  void Push(Unit u) {
    queued += u.bytes.size();
    units.push_back(std::move(u));
  }
  void Drain(int64_t t27) {
    while (!buffer.empty() && buffer.front().first * 300 <= t27) {
      occupancy -= buffer.front().second;
      buffer.pop_front();
    }
  }
  // Earliest time (27 MHz) at or after `now` when n more bytes fit the buffer and the front
  // unit is no more than the lead ahead of its decode time.
  int64_t FitTime(int64_t now, size_t n) {
    const int64_t not_before =
        units.empty() ? now : std::max(now, (units.front().dts - kMaxLead90) * 300);
    Drain(now);
    size_t occ = occupancy;
    if (occ + n <= capacity) return not_before;
    for (const auto& [dts, bytes] : buffer) {
      occ -= bytes;
      if (occ + n <= capacity) return std::max(not_before, dts * 300);
    }
    return not_before;
  }
};

struct Vobu {
  uint32_t start = 0, last = 0;  // sectors
  int64_t scr27 = 0;
  int64_t display_start = 0;  // fields since the start of the title
  int64_t display_fields = 0;
  uint32_t ref_end[3] = {0, 0, 0};
  uint32_t first_audio = 0;  // sectors after the navigation pack, 0 none
  bool sequence_end = false;
  int cell = 0;
};

struct Layout {
  int fps = 30;            // 25 or 30 for the time codes
  int64_t frame90 = 3003;  // frame duration
  int64_t Ticks(int64_t fields) const { return fields * frame90 / 2; }
};

// BCD time of a 90 kHz duration, with the frame-rate bits the information files use.
void PutTime(uint8_t* p, int64_t ticks, const Layout& l) {
  auto bcd = [](int64_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); };
  const int64_t secs = ticks / 90000, rem = ticks % 90000;
  const int64_t frames = l.fps == 25 ? rem * 25 / 90000 : rem * 30000 / (90000 * 1001);
  p[0] = bcd(std::min<int64_t>(secs / 3600, 99));
  p[1] = bcd(secs / 60 % 60);
  p[2] = bcd(secs % 60);
  p[3] = static_cast<uint8_t>((l.fps == 25 ? 0x40 : 0xC0) | bcd(frames));
}

class Builder {
 public:
  Builder(const OrvexStreamBlock& s, const BuildOptions& o) : s_(s), o_(o) {}
  void Run();

 private:
  void CheckRecords();
  void PrepareFolder();
  void Multiplex();
  void PackVobu(std::vector<Picture>& gop, bool last);
  void SendPacket(Stream& st, bool video, Vobu& vobu, uint32_t nav_sector);
  void TopUpAudio(int64_t until90);
  void DropRestOfAudio();
  void AssignCells();
  void WriteNavPacks();
  void WriteInfoFiles();
  std::vector<uint8_t> VtsIfo();
  std::vector<uint8_t> VmgIfo();
  void Progress(uint32_t phase);
  std::vector<uint8_t> VideoAttributes() const;
  std::vector<uint8_t> AudioAttributes() const;
  void RemoveInfoFiles();

  const OrvexStreamBlock& s_;
  const BuildOptions& o_;
  Layout layout_;
  std::string dir_;  // <folder>/VIDEO_TS
  std::unique_ptr<VobFiles> vob_;
  std::unique_ptr<VideoReader> video_reader_;
  std::unique_ptr<AudioReader> audio_reader_;
  SequenceInfo seq_;
  Stream video_, audio_;
  bool audio_end_ = false;
  int64_t audio_samples_ = 0;
  int64_t coded_fields_ = 0, display_fields_ = 0;
  int64_t scr27_ = 0;
  int64_t base90_ = 0;
  uint64_t pictures_ = 0;
  std::vector<Vobu> vobus_;
  std::vector<size_t> cell_first_;  // first VOBU of each cell
  std::vector<std::string> written_;
};

void Builder::CheckRecords() {
  const OrvexVideoRecord& v = s_.video;
  const OrvexAudioRecord& a = s_.audio;
  if (!s_.video_supply || !s_.audio_supply)
    throw BuildError(qvmpeg::kOvxBadVideoObject, "supply callback missing");
  // 25 and 29.97 frames per second, or film (23.976, 24) carried at one of them by pulldown.
  static const uint32_t kDurations[] = {3600, 3003, 3753, 3754, 3750};
  if ((v.format != 1 && v.format != 2) || std::find(std::begin(kDurations), std::end(kDurations),
                                                    v.frame_duration_90k) == std::end(kDurations))
    throw BuildError(qvmpeg::kOvxBadVideo, "video is not DVD-Video MPEG video");
  switch (a.format) {
    case qvmpeg::kOrvexMpegAudio:
      if (a.sample_rate != 48000 || a.channels < 1 || a.channels > 2)
        throw BuildError(qvmpeg::kOvxBadAudio, "MPEG audio must be 48 kHz mono or stereo");
      break;
    case qvmpeg::kOrvexAc3:
      if (a.sample_rate != 48000 || a.channels < 1 || a.channels > 6)
        throw BuildError(qvmpeg::kOvxBadAudio, "AC-3 must be 48 kHz, up to 6 channels");
      if (a.bit_rate > 448000)
        throw BuildError(qvmpeg::kOvxAc3RateTooHigh, "AC-3 above 448 kbit/s");
      break;
    case qvmpeg::kOrvexLpcm:
      if ((a.sample_rate != 48000 && a.sample_rate != 96000) || a.channels < 1 || a.channels > 8 ||
          (a.bits_per_sample != 16 && a.bits_per_sample != 20 && a.bits_per_sample != 24) ||
          int64_t{a.sample_rate} * a.channels * a.bits_per_sample > 6144000)
        throw BuildError(qvmpeg::kOvxBadAudio, "LPCM outside DVD-Video's formats");
      break;
    default:
      throw BuildError(qvmpeg::kOvxBadAudio, "unknown audio format");
  }
  if (int64_t{v.bit_rate} + int64_t{a.bit_rate} > kMaxTotalRate)
    throw BuildError(qvmpeg::kOvxRateTooHigh, "total rate above 10.08 Mbit/s");
}

bool IsSetFile(const char* name) {
  static const char* kFixed[] = {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VIDEO_TS.VOB"};
  for (const char* f : kFixed)
    if (strcasecmp(name, f) == 0) return true;
  // VTS_01_0.IFO/.BUP and VTS_01_0..9.VOB
  if (std::strlen(name) != 12 || strncasecmp(name, "VTS_01_", 7) != 0) return false;
  if (name[7] < '0' || name[7] > '9' || name[8] != '.') return false;
  return strcasecmp(name + 9, "VOB") == 0 || strcasecmp(name + 9, "IFO") == 0 ||
         strcasecmp(name + 9, "BUP") == 0;
}

// The VIDEO_TS folder in any letter case, made when missing.
std::string SetFolder(const std::string& folder, bool create) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    throw BuildError(CodeForErrno(errno), "project folder missing: " + folder);
  if (!S_ISDIR(st.st_mode)) throw BuildError(qvmpeg::kOvxBadFolder, "not a folder: " + folder);
  if (DIR* d = ::opendir(folder.c_str())) {
    std::string found;
    while (dirent* e = ::readdir(d))
      if (strcasecmp(e->d_name, "VIDEO_TS") == 0) found = e->d_name;
    ::closedir(d);
    if (!found.empty()) return folder + "/" + found;
  }
  const std::string dir = folder + "/VIDEO_TS";
  if (create && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw BuildError(CodeForErrno(errno), "cannot create " + dir);
  return dir;
}

void Builder::PrepareFolder() {
  std::string folder = o_.folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) throw BuildError(qvmpeg::kOvxBadFolder, "no project folder");
  dir_ = SetFolder(folder, true);
  // A set left from an earlier build must not survive next to this one's files.
  if (DIR* d = ::opendir(dir_.c_str())) {
    std::vector<std::string> old;
    while (dirent* e = ::readdir(d))
      if (IsSetFile(e->d_name) && strcasecmp(e->d_name, "VTS_01_1.VOB") != 0)
        old.push_back(e->d_name);
    ::closedir(d);
    for (const auto& n : old) ::unlink((dir_ + "/" + n).c_str());
  } else {
    throw BuildError(CodeForErrno(errno), "cannot read " + dir_);
  }
  if (::access(dir_.c_str(), W_OK) != 0)
    throw BuildError(CodeForErrno(errno), "cannot write " + dir_);
}

void Builder::Progress(uint32_t phase) {
  if (!o_.progress) return;
  qvmpeg::OrvexProgressRecord r;
  r.word[0] = phase;
  r.word[1] = static_cast<uint32_t>(pictures_);
  r.word[2] = vob_ ? vob_->Sectors() : 0;
  r.word[3] = static_cast<uint32_t>(layout_.Ticks(display_fields_) / 90);
  r.word[4] =
      static_cast<uint32_t>(cell_first_.empty() ? (vobus_.empty() ? 0 : 1) : cell_first_.size());
  if (!o_.progress(r)) throw BuildError(qvmpeg::kOvxCancelled, "build stopped");
}

void Builder::TopUpAudio(int64_t until90) {
  while (!audio_end_ && (audio_.units.empty() || audio_.units.back().pts < until90)) {
    AudioFrame f;
    if (!audio_reader_->Next(f)) {
      audio_end_ = true;
      break;
    }
    Unit u;
    u.pts = u.dts = base90_ + audio_samples_ * 90000 / audio_reader_->SampleRate();
    audio_samples_ += f.samples;
    u.bytes = std::move(f.bytes);
    audio_.Push(std::move(u));
  }
}

// Sound the set does not carry is still read to its end: the stream's supplier finishes only
// once its input is taken, and a supplier held on its last blocks would hold the build for ever.
void Builder::DropRestOfAudio() {
  for (AudioFrame f; !audio_end_;) audio_end_ = !audio_reader_->Next(f);
}

void Builder::SendPacket(Stream& st, bool video, Vobu& vobu, uint32_t nav_sector) {
  const OrvexAudioRecord& a = s_.audio;
  const bool lpcm = !video && a.format == qvmpeg::kOrvexLpcm;
  const bool ac3 = !video && a.format == qvmpeg::kOrvexAc3;
  const size_t prefix_len = video || a.format == qvmpeg::kOrvexMpegAudio ? 0 : (lpcm ? 7 : 4);
  const Unit& front = st.units.front();
  // Times go with the first unit that starts in the packet.
  const uint16_t pstd = st.started ? 0 : st.pstd;
  st.started = true;
  size_t max_payload = kSector - 14 - 9 - 10 - prefix_len - (pstd ? 3 : 0);
  const Unit* timed = nullptr;
  {
    size_t pos = st.units.front().bytes.size() - st.front_offset;
    if (st.front_offset == 0) timed = &front;
    for (size_t i = 1; !timed && i < st.units.size() && pos < max_payload; ++i) {
      timed = &st.units[i];
      pos += st.units[i].bytes.size();
    }
  }
  const bool dts = timed && video && timed->dts != timed->pts;
  // The unit may be packed whole and dropped below: keep its times.
  const bool has_pts = timed != nullptr;
  const int64_t pts90 = timed ? timed->pts : 0, dts90 = timed ? timed->dts : 0;
  if (!timed)
    max_payload += 10;
  else if (!dts)
    max_payload += 5;
  size_t n = std::min(max_payload, st.queued);
  const size_t group = lpcm ? static_cast<size_t>(a.channels * a.bits_per_sample * 2 / 8) : 1;
  n -= n % group;
  // Gather the payload and account for it in the decoder buffer.
  std::vector<uint8_t> payload;
  payload.reserve(n);
  int frames = 0;
  size_t first_start = std::string::npos;
  while (payload.size() < n) {
    Unit& u = st.units.front();
    if (st.front_offset == 0) {
      ++frames;
      if (first_start == std::string::npos) first_start = payload.size();
    }
    const size_t take = std::min(n - payload.size(), u.bytes.size() - st.front_offset);
    payload.insert(payload.end(), u.bytes.begin() + static_cast<std::ptrdiff_t>(st.front_offset),
                   u.bytes.begin() + static_cast<std::ptrdiff_t>(st.front_offset + take));
    if (st.last_buffered == &u && !st.buffer.empty())
      st.buffer.back().second += take;
    else
      st.buffer.emplace_back(u.dts, take);
    st.last_buffered = &u;
    st.occupancy += take;
    st.front_offset += take;
    st.queued -= take;
    // Late data means the streams need more than the multiplex rate can carry.
    if (scr27_ + kPack27 > u.dts * 300)
      throw BuildError(qvmpeg::kOvxRateTooHigh, "multiplexed rate above 10.08 Mbit/s");
    if (st.front_offset == u.bytes.size()) {
      if (video && u.ref_index >= 0 && u.ref_index < 3)
        vobu.ref_end[u.ref_index] = vob_->Sectors() - nav_sector;
      st.units.pop_front();
      st.front_offset = 0;
      st.last_buffered = nullptr;
    }
  }
  uint8_t prefix[7] = {};
  if (ac3 || lpcm) {
    prefix[0] = static_cast<uint8_t>(a.substream_id ? a.substream_id : (ac3 ? 0x80 : 0xA0));
    prefix[1] = static_cast<uint8_t>(frames);
    Put16(prefix + 2,
          first_start == std::string::npos ? 0 : static_cast<uint32_t>(first_start + 1));
    if (lpcm) {
      prefix[4] = 0;  // no emphasis, not muted, frame number 0
      const int quant = a.bits_per_sample == 16 ? 0 : (a.bits_per_sample == 20 ? 1 : 2);
      prefix[5] = static_cast<uint8_t>((quant << 6) | ((a.sample_rate == 96000 ? 1 : 0) << 4) |
                                       (a.channels - 1));
      prefix[6] = 0x80;  // no dynamic range control
    }
  }
  if (!video && vobu.first_audio == 0) vobu.first_audio = vob_->Sectors() - nav_sector;
  uint8_t sector[kSector];
  const uint8_t sid = video ? 0xE0 : (a.format == qvmpeg::kOrvexMpegAudio ? 0xC0 : 0xBD);
  BuildPack(sector, scr27_, sid, has_pts, pts90, dts, dts90, prefix, prefix_len, payload.data(),
            payload.size(), pstd);
  vob_->Write(sector);
  scr27_ += kPack27;
}

void Builder::PackVobu(std::vector<Picture>& gop, bool last) {
  Vobu vobu;
  vobu.start = vob_->Sectors();
  vobu.display_start = display_fields_;
  vobu.scr27 = scr27_;
  // Times of the pictures: display order from the temporal references inside the GOP, decode
  // order one frame ahead of the first display.
  std::vector<int> order(gop.size());
  for (size_t i = 0; i < gop.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return gop[x].tref < gop[y].tref; });
  std::vector<int64_t> before(gop.size());
  int64_t acc = 0;
  for (int i : order) {
    before[i] = acc;
    acc += gop[i].fields;
  }
  if (last && !gop.back().sequence_end) {
    static const uint8_t kEnd[4] = {0, 0, 1, 0xB7};
    gop.back().bytes.insert(gop.back().bytes.end(), kEnd, kEnd + 4);
    gop.back().sequence_end = true;
  }
  int refs = 0;
  for (size_t i = 0; i < gop.size(); ++i) {
    Unit u;
    u.pts = base90_ + layout_.Ticks(display_fields_ + before[i]);
    u.dts = std::min(u.pts, base90_ - layout_.frame90 + layout_.Ticks(coded_fields_));
    if (gop[i].type == 1 || gop[i].type == 2) u.ref_index = refs < 3 ? refs++ : -1;
    coded_fields_ += gop[i].fields;
    vobu.sequence_end = vobu.sequence_end || gop[i].sequence_end;
    u.bytes = std::move(gop[i].bytes);
    video_.Push(std::move(u));
  }
  vobu.display_fields = acc;
  display_fields_ += acc;
  pictures_ += gop.size();

  // The navigation pack opens the VOBU; it is completed once every VOBU is known.
  uint8_t nav[kSector];
  std::memset(nav, 0, kSector);
  BuildPack(nav, scr27_, 0xBE, false, 0, false, 0, nullptr, 0, nullptr, 0);
  vob_->Write(nav);
  scr27_ += kPack27;
  const uint32_t nav_sector = vobu.start;

  const int64_t video_end = base90_ + layout_.Ticks(display_fields_);
  for (;;) {
    // After the last picture, audio runs on for at most a second past the video's end.
    const int64_t horizon =
        video_.units.empty() ? video_end + 90000 : video_.units.front().dts + 90000;
    TopUpAudio(horizon);
    while (last && video_.units.empty() && !audio_.units.empty() &&
           (audio_.units.size() > 1 || audio_.front_offset == 0) &&
           audio_.units.back().pts >= horizon) {
      audio_.queued -= audio_.units.back().bytes.size();
      audio_.units.pop_back();
      DropRestOfAudio();
    }
    if (video_.units.empty() && (!last || audio_.units.empty())) break;
    const bool have_v = !video_.units.empty(), have_a = !audio_.units.empty();
    if (!have_v && !have_a) break;
    const size_t nv = std::min<size_t>(kSector - 33, video_.queued);
    const size_t na = std::min<size_t>(kSector - 37, audio_.queued);
    const int64_t inf = std::numeric_limits<int64_t>::max();
    const int64_t tv = have_v ? video_.FitTime(scr27_, nv) : inf;
    const int64_t ta = have_a ? audio_.FitTime(scr27_, na) : inf;
    const bool can_v = tv <= scr27_, can_a = ta <= scr27_;
    if (!can_v && !can_a) {
      scr27_ = std::min(tv, ta);  // both buffers full: the clock moves on to the next decode
      continue;
    }
    bool send_video = can_v;
    if (can_v && can_a) send_video = video_.units.front().dts <= audio_.units.front().pts;
    SendPacket(send_video ? video_ : audio_, send_video, vobu, nav_sector);
  }
  vobu.last = vob_->Sectors() - 1;
  vobus_.push_back(vobu);
}

void Builder::Multiplex() {
  const OrvexStreamBlock* s = &s_;
  auto video_supply = [s](const uint8_t** d, uint32_t* n) {
    qvmpeg::OrvexSupplyRecord r;
    r.context = s->video_context;
    if (!s->video_supply(&r)) return false;
    *d = r.data;
    *n = r.data ? r.size : 0;
    return true;
  };
  auto audio_supply = [s](const uint8_t** d, uint32_t* n) {
    qvmpeg::OrvexSupplyRecord r;
    r.context = s->audio_context;
    if (!s->audio_supply(&r)) return false;
    *d = r.data;
    *n = r.data ? r.size : 0;
    return true;
  };
  video_reader_ = std::make_unique<VideoReader>(video_supply);
  audio_reader_ = std::make_unique<AudioReader>(audio_supply, s_.audio);
  video_.capacity = kVideoBuffer;
  video_.pstd = 0x2000 | (kVideoBuffer / 1024);  // in 1024-byte units
  if (s_.audio.format == qvmpeg::kOrvexMpegAudio) {
    audio_.capacity = kMpegAudioBuffer;
    audio_.pstd = kMpegAudioBuffer / 128;  // in 128-byte units
  } else {
    audio_.capacity = kPrivateBuffer;
    audio_.pstd = 0x2000 | (kPrivateBuffer / 1024);
  }
  std::vector<Picture> gop, next;
  bool have = video_reader_->NextGop(gop);
  if (!have) throw BuildError(qvmpeg::kOvxEmptyVideo, "no picture in the video stream");
  seq_ = video_reader_->Sequence();
  // The coded frame rate of the stream times it (film arrives at 29.97 with pulldown); the
  // record must describe the same television system.
  const bool pal = seq_.frame_rate_code == 3;
  const uint32_t record = s_.video.frame_duration_90k;
  const bool record_pal = record == 3600 || record == 3750;
  const bool size_ok =
      (seq_.width == 720 || seq_.width == 704 || seq_.width == 352) &&
      (seq_.height == (pal ? 576 : 480) || (seq_.width == 352 && seq_.height == (pal ? 288 : 240)));
  if (!video_reader_->SawSequence() || (seq_.frame_rate_code != 3 && seq_.frame_rate_code != 4) ||
      record_pal != pal || !size_ok)
    throw BuildError(qvmpeg::kOvxBadVideo, "video is not DVD-Video MPEG video");
  layout_.frame90 = pal ? 3600 : 3003;
  layout_.fps = pal ? 25 : 30;
  base90_ = kStartDelay90 + layout_.frame90;
  vob_ = std::make_unique<VobFiles>(dir_, o_.max_vob_sectors);
  vob_->Open();
  while (have) {
    const bool more = video_reader_->NextGop(next);
    PackVobu(gop, !more);
    Progress(1);
    gop.swap(next);
    have = more;
  }
}

void Builder::AssignCells() {
  const int64_t interval = static_cast<int64_t>(o_.chapter_interval * 90000);
  int64_t cell_start = 0;
  for (size_t i = 0; i < vobus_.size(); ++i) {
    const int64_t t = layout_.Ticks(vobus_[i].display_start);
    // A title holds at most 99 chapters: past that the last one runs on.
    if (i == 0 || (interval > 0 && t - cell_start >= interval && cell_first_.size() < 99)) {
      cell_first_.push_back(i);
      cell_start = t;
    }
    vobus_[i].cell = static_cast<int>(cell_first_.size());
  }
}

void Builder::WriteNavPacks() {
  static const int kHalfSeconds[19] = {240, 120, 60, 20, 15, 14, 13, 12, 11, 10,
                                       9,   8,   7,  6,  5,  4,  3,  2,  1};
  for (size_t i = 0; i < vobus_.size(); ++i) {
    const Vobu& v = vobus_[i];
    const size_t cell_first = cell_first_[v.cell - 1];
    const size_t cell_end =
        v.cell < static_cast<int>(cell_first_.size()) ? cell_first_[v.cell] : vobus_.size();
    const int64_t cell_t0 = layout_.Ticks(vobus_[cell_first].display_start);
    const int64_t t = layout_.Ticks(v.display_start);
    const int64_t s_ptm = base90_ + t;
    const int64_t e_ptm = base90_ + layout_.Ticks(v.display_start + v.display_fields);
    uint8_t nav[kSector];
    std::memset(nav, 0, kSector);
    PackHeader(nav, v.scr27);
    // System header: rate bound, one audio and one video stream, the four buffer bounds.
    static const uint8_t kSystem[24] = {0,    0,    1,    0xBB, 0,    0x12, 0x80, 0xC4,
                                        0xE1, 0x04, 0xE1, 0x7F, 0xB9, 0xE0, 0xE8, 0xB8,
                                        0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
    std::memcpy(nav + 14, kSystem, 24);
    uint8_t* p = nav + 38;
    static const uint8_t kPci[7] = {0, 0, 1, 0xBF, 0x03, 0xD4, 0x00};
    std::memcpy(p, kPci, 7);
    uint8_t* pci = p + 7;
    Put32(pci + 0, v.start);
    Put32(pci + 12, static_cast<uint32_t>(s_ptm));
    Put32(pci + 16, static_cast<uint32_t>(e_ptm));
    if (v.sequence_end) Put32(pci + 20, static_cast<uint32_t>(e_ptm));
    PutTime(pci + 24, t - cell_t0, layout_);
    p = nav + 38 + 6 + 980;
    static const uint8_t kDsi[7] = {0, 0, 1, 0xBF, 0x03, 0xFA, 0x01};
    std::memcpy(p, kDsi, 7);
    uint8_t* dsi = p + 7;
    Put32(dsi + 0, static_cast<uint32_t>(v.scr27 / 300));
    Put32(dsi + 4, v.start);
    Put32(dsi + 8, v.last - v.start);
    for (int k = 0; k < 3; ++k) Put32(dsi + 12 + 4 * k, v.ref_end[k]);
    Put16(dsi + 24, 1);
    dsi[27] = static_cast<uint8_t>(v.cell);
    PutTime(dsi + 28, t - cell_t0, layout_);
    // Search information, within the cell: forward 120 s down to 0.5 s, next, previous,
    // backward 0.5 s up to 120 s.
    uint8_t* sri = dsi + 234;
    auto rel = [&](size_t j) {
      const uint32_t d = j > i ? vobus_[j].start - v.start : v.start - vobus_[j].start;
      return 0x80000000u | d;
    };
    const bool has_next = i + 1 < cell_end, has_prev = i > cell_first;
    Put32(sri, has_next ? rel(i + 1) : kEndOfCell);
    for (int k = 0; k < 19; ++k) {
      const int64_t target = t + int64_t{kHalfSeconds[k]} * 45000;
      uint32_t value = kEndOfCell;
      const int64_t cell_last_end =
          layout_.Ticks(vobus_[cell_end - 1].display_start + vobus_[cell_end - 1].display_fields);
      if (target < cell_last_end) {
        size_t j = i;
        while (j + 1 < cell_end && layout_.Ticks(vobus_[j + 1].display_start) <= target) ++j;
        if (j > i) value = rel(j);
      }
      Put32(sri + 4 + 4 * k, value);
    }
    Put32(sri + 80, has_next ? rel(i + 1) : kEndOfCell);
    Put32(sri + 84, has_prev ? rel(i - 1) : kEndOfCell);
    for (int k = 0; k < 19; ++k) {
      const int64_t target = t - int64_t{kHalfSeconds[18 - k]} * 45000;
      uint32_t value = kEndOfCell;
      if (target >= cell_t0) {
        size_t j = i;
        while (j > cell_first && layout_.Ticks(vobus_[j].display_start) > target) --j;
        if (j < i) value = rel(j);
      }
      Put32(sri + 88 + 4 * k, value);
    }
    Put32(sri + 164, has_prev ? rel(i - 1) : kEndOfCell);
    Put16(dsi + 402, v.first_audio);
    vob_->Rewrite(v.start, nav);
  }
}

std::vector<uint8_t> Builder::VideoAttributes() const {
  const bool pal = layout_.fps == 25;
  const bool wide = !(seq_.mpeg_version == 2 ? seq_.aspect_code == 2
                                             : seq_.aspect_code == 8 || seq_.aspect_code == 12);
  int size = 0;
  if (seq_.width == 704)
    size = 1;
  else if (seq_.width == 352)
    size = seq_.height >= 480 ? 2 : 3;
  std::vector<uint8_t> a(2);
  a[0] = static_cast<uint8_t>(((seq_.mpeg_version == 2 ? 1 : 0) << 6) | ((pal ? 1 : 0) << 4) |
                              ((wide ? 3 : 0) << 2) | (wide ? 2 : 3));
  a[1] = static_cast<uint8_t>(size << 2);
  return a;
}

std::vector<uint8_t> Builder::AudioAttributes() const {
  const OrvexAudioRecord& r = s_.audio;
  std::vector<uint8_t> a(8);
  int format = 0, quant = 0;
  if (r.format == qvmpeg::kOrvexMpegAudio) format = 2;
  if (r.format == qvmpeg::kOrvexLpcm) {
    format = 4;
    quant = r.bits_per_sample == 16 ? 0 : (r.bits_per_sample == 20 ? 1 : 2);
  }
  a[0] = static_cast<uint8_t>(format << 5);
  a[1] = static_cast<uint8_t>((quant << 6) | ((r.sample_rate == 96000 ? 1 : 0) << 4) |
                              ((std::clamp(r.channels, 1, 8) - 1) & 7));
  return a;
}

size_t SectorsOf(size_t bytes) {
  return (bytes + kSector - 1) / kSector;
}
void PadToSector(std::vector<uint8_t>& v) {
  v.resize(SectorsOf(std::max<size_t>(v.size(), 1)) * kSector);
}

std::vector<uint8_t> Builder::VtsIfo() {
  const size_t cells = cell_first_.size();
  const int64_t total_fields = display_fields_;
  // Tables, each starting on a sector of its own.
  std::vector<uint8_t> ptt;  // VTS_PTT_SRPT
  Put16(ptt, 0, 1);
  Put32(ptt, 8, 12);
  for (size_t c = 0; c < cells; ++c) {
    Put16(ptt, 12 + 4 * c, 1);
    Put16(ptt, 14 + 4 * c, static_cast<uint32_t>(c + 1));
  }
  Put32(ptt, 4, static_cast<uint32_t>(ptt.size() - 1));

  std::vector<uint8_t> pgc;
  Put8(pgc, 2, static_cast<uint32_t>(cells));
  Put8(pgc, 3, static_cast<uint32_t>(cells));
  pgc.resize(236);
  PutTime(pgc.data() + 4, layout_.Ticks(total_fields), layout_);
  Put16(pgc, 12, 0x8000);  // audio stream 0 present
  // Palette left black; no sub-pictures.
  size_t at = 236;
  if (o_.repeat_mode == 1) {
    // Post command: link back to the title's program chain.
    Put16(pgc, 228, static_cast<uint32_t>(at));
    Put16(pgc, at + 2, 1);  // one post command
    Put16(pgc, at + 6, 8 + 8 - 1);
    static const uint8_t kLinkPg1[8] = {0x20, 0x04, 0, 0, 0, 0, 0, 0x01};
    pgc.resize(at + 16);
    std::memcpy(pgc.data() + at + 8, kLinkPg1, 8);
    at += 16;
  }
  Put16(pgc, 230, static_cast<uint32_t>(at));
  for (size_t c = 0; c < cells; ++c) Put8(pgc, at + c, static_cast<uint32_t>(c + 1));
  at += cells;
  at = (at + 3) & ~size_t{3};
  Put16(pgc, 232, static_cast<uint32_t>(at));
  for (size_t c = 0; c < cells; ++c) {
    const size_t first = cell_first_[c];
    const size_t end = c + 1 < cells ? cell_first_[c + 1] : vobus_.size();
    int64_t fields = 0;
    for (size_t i = first; i < end; ++i) fields += vobus_[i].display_fields;
    const size_t e = at + 24 * c;
    pgc.resize(e + 24);
    PutTime(pgc.data() + e + 4, layout_.Ticks(fields), layout_);
    Put32(pgc, e + 8, vobus_[first].start);
    Put32(pgc, e + 16, vobus_[end - 1].start);
    Put32(pgc, e + 20, vobus_[end - 1].last);
  }
  at += 24 * cells;
  Put16(pgc, 234, static_cast<uint32_t>(at));
  for (size_t c = 0; c < cells; ++c) {
    Put16(pgc, at + 4 * c, 1);
    Put8(pgc, at + 4 * c + 3, static_cast<uint32_t>(c + 1));
  }
  std::vector<uint8_t> pgcit;  // VTS_PGCIT with the title's one program chain
  Put16(pgcit, 0, 1);
  Put8(pgcit, 8, 0x81);
  Put32(pgcit, 12, 16);
  pgcit.insert(pgcit.end(), pgc.begin(), pgc.end());
  Put32(pgcit, 4, static_cast<uint32_t>(pgcit.size() - 1));

  // Time map: the VOBU playing at every whole time unit.
  const int64_t total_secs = layout_.Ticks(total_fields) / 90000;
  const int tmu = static_cast<int>(std::max<int64_t>(1, (total_secs + 2047) / 2048));
  std::vector<uint8_t> tmapt;
  Put16(tmapt, 0, 1);
  Put32(tmapt, 8, 12);
  Put8(tmapt, 12, static_cast<uint32_t>(tmu));
  uint32_t entries = 0;
  for (size_t i = 0;; ++entries) {
    const int64_t target = int64_t{tmu} * 90000 * (entries + 1);
    if (target >= layout_.Ticks(total_fields)) break;
    while (i + 1 < vobus_.size() && layout_.Ticks(vobus_[i + 1].display_start) <= target) ++i;
    Put32(tmapt, 16 + 4 * entries, vobus_[i].start);
  }
  Put16(tmapt, 14, entries);
  tmapt.resize(16 + 4 * size_t{entries});
  Put32(tmapt, 4, static_cast<uint32_t>(tmapt.size() - 1));

  std::vector<uint8_t> cadt;  // VTS_C_ADT
  Put16(cadt, 0, 1);
  for (size_t c = 0; c < cells; ++c) {
    const size_t end = c + 1 < cells ? cell_first_[c + 1] : vobus_.size();
    Put16(cadt, 8 + 12 * c, 1);
    Put8(cadt, 10 + 12 * c, static_cast<uint32_t>(c + 1));
    Put32(cadt, 12 + 12 * c, vobus_[cell_first_[c]].start);
    Put32(cadt, 16 + 12 * c, vobus_[end - 1].last);
  }
  cadt.resize(8 + 12 * cells);
  Put32(cadt, 4, static_cast<uint32_t>(cadt.size() - 1));

  std::vector<uint8_t> admap;  // VTS_VOBU_ADMAP
  for (size_t i = 0; i < vobus_.size(); ++i) Put32(admap, 4 + 4 * i, vobus_[i].start);
  admap.resize(4 + 4 * vobus_.size());
  Put32(admap, 0, static_cast<uint32_t>(admap.size() - 1));

  std::vector<uint8_t>* tables[] = {&ptt, &pgcit, &tmapt, &cadt, &admap};
  uint32_t sector = 1;
  uint32_t starts[5];
  for (int k = 0; k < 5; ++k) {
    starts[k] = sector;
    sector += static_cast<uint32_t>(SectorsOf(tables[k]->size()));
  }
  const uint32_t ifo_sectors = sector;
  std::vector<uint8_t> mat(kSector);
  std::memcpy(mat.data(), "DVDVIDEO-VTS", 12);
  Put32(mat, 12, 2 * ifo_sectors + vob_->Sectors() - 1);
  Put32(mat, 28, ifo_sectors - 1);
  Put8(mat, 33, 0x11);
  Put32(mat, 128, 0x3D7);
  Put32(mat, 196, ifo_sectors);  // title VOBs follow the information file
  Put32(mat, 200, starts[0]);
  Put32(mat, 204, starts[1]);
  Put32(mat, 212, starts[2]);
  Put32(mat, 224, starts[3]);
  Put32(mat, 228, starts[4]);
  const auto va = VideoAttributes();
  const auto aa = AudioAttributes();
  std::memcpy(mat.data() + 256, va.data(), 2);  // menu attributes as the title's
  std::memcpy(mat.data() + 512, va.data(), 2);
  Put8(mat, 515, 1);
  std::memcpy(mat.data() + 516, aa.data(), 8);
  std::vector<uint8_t> ifo = mat;
  for (auto* t : tables) {
    PadToSector(*t);
    ifo.insert(ifo.end(), t->begin(), t->end());
  }
  return ifo;
}

std::vector<uint8_t> Builder::VmgIfo() {
  std::vector<uint8_t> mat(kSector);
  std::memcpy(mat.data(), "DVDVIDEO-VMG", 12);
  const uint32_t ifo_sectors = 3;
  Put32(mat, 12, 2 * ifo_sectors - 1);
  Put32(mat, 28, ifo_sectors - 1);
  Put8(mat, 33, 0x11);
  Put16(mat, 38, 1);
  Put16(mat, 40, 1);
  Put8(mat, 42, 1);
  Put16(mat, 62, 1);
  std::memcpy(mat.data() + 64, "TRANSVUE3", 9);
  // First-play program chain at 0x400: one pre-command, jump to title 1.
  const size_t fp = 0x400;
  Put16(mat, fp + 228, 236);
  Put16(mat, fp + 236, 1);
  Put16(mat, fp + 242, 8 + 8 - 1);
  static const uint8_t kJumpTt1[8] = {0x30, 0x02, 0, 0, 0, 0x01, 0, 0};
  std::memcpy(mat.data() + fp + 244, kJumpTt1, 8);
  Put32(mat, 128, static_cast<uint32_t>(fp + 252 - 1));
  Put32(mat, 132, static_cast<uint32_t>(fp));
  Put32(mat, 196, 1);  // TT_SRPT
  Put32(mat, 208, 2);  // VTS_ATRT
  const auto va = VideoAttributes();
  std::memcpy(mat.data() + 256, va.data(), 2);

  std::vector<uint8_t> tt(kSector);
  Put16(tt, 0, 1);
  Put32(tt, 4, 8 + 12 - 1);
  Put8(tt, 8, 0);  // one sequential program chain, every operation allowed
  Put8(tt, 9, 1);
  Put16(tt, 10, static_cast<uint32_t>(cell_first_.size()));
  Put8(tt, 14, 1);
  Put8(tt, 15, 1);
  Put32(tt, 16, 2 * ifo_sectors);  // the title set follows the manager's IFO and BUP

  std::vector<uint8_t> atrt(kSector);
  Put16(atrt, 0, 1);
  Put32(atrt, 8, 12);
  const size_t a0 = 12;
  Put32(atrt, a0, 542 - 1);
  std::memcpy(atrt.data() + a0 + 8, va.data(), 2);
  std::memcpy(atrt.data() + a0 + 264, va.data(), 2);
  Put8(atrt, a0 + 267, 1);
  const auto aa = AudioAttributes();
  std::memcpy(atrt.data() + a0 + 268, aa.data(), 8);
  Put32(atrt, 4, static_cast<uint32_t>(a0 + 542 - 1));

  std::vector<uint8_t> ifo = mat;
  ifo.insert(ifo.end(), tt.begin(), tt.end());
  ifo.insert(ifo.end(), atrt.begin(), atrt.end());
  return ifo;
}

void Builder::RemoveInfoFiles() {
  for (const auto& path : written_) ::unlink(path.c_str());
  written_.clear();
}

void Builder::WriteInfoFiles() {
  const auto vts = VtsIfo();
  const auto vmg = VmgIfo();
  // The manager's IFO last: it is what makes the folder a DVD-Video set.
  const std::pair<const char*, const std::vector<uint8_t>*> files[] = {{"VTS_01_0.IFO", &vts},
                                                                       {"VTS_01_0.BUP", &vts},
                                                                       {"VIDEO_TS.BUP", &vmg},
                                                                       {"VIDEO_TS.IFO", &vmg}};
  for (const auto& [name, bytes] : files) {
    const std::string path = dir_ + "/" + name;
    written_.push_back(path);
    WriteWholeFile(path, *bytes);
  }
}

void Builder::Run() {
  CheckRecords();
  PrepareFolder();
  try {
    Multiplex();
    AssignCells();
    WriteNavPacks();
    vob_->Close();
    Progress(2);
    WriteInfoFiles();
    Progress(3);
  } catch (...) {
    RemoveInfoFiles();
    throw;
  }
}

}  // namespace

void BuildSet(const OrvexStreamBlock& streams, const BuildOptions& options) {
  Builder(streams, options).Run();
}

int DeleteSetFiles(const std::string& folder) {
  std::string dir;
  try {
    dir = SetFolder(folder, false);
  } catch (const BuildError&) {
    return 0;
  }
  int removed = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (IsSetFile(e->d_name)) names.push_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names)
      if (::unlink((dir + "/" + n).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace orvex
