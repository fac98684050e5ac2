// Readers of the supplied elementary streams: MPEG video cut into pictures and groups of
// pictures, MPEG audio and AC-3 cut into their frames, DVD LPCM cut into 1/600 s frames.
#include <cstring>

#include "orvex_core.h"
#include "qvmpeg/start_code.h"

namespace orvex {

using qvmpeg::OrvexAudioRecord;

bool ByteFeed::Need(size_t n) {
  while (Available() < n) {
    if (end_) return false;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!supply_(&data, &size)) throw BuildError(qvmpeg::kOvxSupplyFailed, "supply stopped");
    if (size == 0 || data == nullptr) {
      end_ = true;
      return false;
    }
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {  // drop what was consumed before growing
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + size);
  }
  return true;
}

void ByteFeed::Consume(size_t n) {
  pos_ += std::min(n, Available());
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
}

namespace {

// Bounds on what one picture and one group of pictures may hold: far above anything a DVD
// decoder buffer allows, they only keep a broken stream from filling the memory.
constexpr size_t kMaxPictureBytes = 8u << 20;
constexpr size_t kMaxGopPictures = 600;

// Offset of the next start code prefix at or after `from`, or npos.
size_t FindStartCode(const uint8_t* p, size_t n, size_t from) {
  if (from >= n) return std::string::npos;
  const size_t at = from + qvmpeg::FindStartCodePrefix(p + from, n - from);
  return at < n ? at : std::string::npos;
}

}  // namespace

// One picture: headers (sequence, GOP, user data) in front of its picture header, its slices,
// and for a first field the second field too.
bool VideoReader::NextPicture(Picture& pic) {
  pic = Picture();
  size_t scan = 0;
  // Skip anything before the first start code.
  for (;;) {
    if (!feed_.Need(4)) return false;
    size_t sc = FindStartCode(feed_.Data(), feed_.Available(), 0);
    if (sc == std::string::npos) {
      feed_.Consume(feed_.Available() > 2 ? feed_.Available() - 2 : 0);
      if (!feed_.Need(feed_.Available() + 1)) return false;
      continue;
    }
    feed_.Consume(sc);
    break;
  }
  bool has_picture = false, expect_second_field = false, in_sequence_header = false;
  int field_count = 0;
  bool at_end = false;
  size_t seq_start = 0;
  size_t end = 0;
  for (;;) {
    size_t sc = FindStartCode(feed_.Data(), feed_.Available(), scan);
    if (sc == std::string::npos && feed_.Available() > kMaxPictureBytes)
      throw BuildError(qvmpeg::kOvxBadVideo, "picture larger than any decoder buffer");
    if (!at_end && (sc == std::string::npos || sc + 12 > feed_.Available())) {
      if (sc == std::string::npos && feed_.Available() > scan + 3) scan = feed_.Available() - 3;
      // The last pull may have brought bytes short of the amount asked: scan them first.
      if (!feed_.Need(feed_.Available() + 4096)) at_end = true;
      continue;
    }
    if (sc == std::string::npos || sc + 4 > feed_.Available()) {
      end = feed_.Available();
      break;
    }
    const uint8_t* d = feed_.Data();
    const size_t avail = feed_.Available();
    const uint8_t code = d[sc + 3];
    const uint8_t* b = d + sc + 4;
    const size_t left = avail - sc - 4;
    if (in_sequence_header && code != 0xB5 && code != 0xB2) {
      seq_bytes_.assign(d + seq_start, d + sc);
      in_sequence_header = false;
    }
    if (code == 0xB3 || code == 0xB8) {
      if (has_picture) {
        end = sc;
        break;
      }
      if (code == 0xB3 && left >= 8) {
        seq_.width = (b[0] << 4) | (b[1] >> 4);
        seq_.height = ((b[1] & 15) << 8) | b[2];
        seq_.aspect_code = b[3] >> 4;
        seq_.frame_rate_code = b[3] & 15;
        seq_.bit_rate = static_cast<int64_t>((b[4] << 10) | (b[5] << 2) | (b[6] >> 6)) * 400;
        saw_seq_ = true;
        pic.sequence_header = true;
        in_sequence_header = true;
        seq_start = sc;
      }
      pic.gop_start = true;
    } else if (code == 0x00) {
      if (has_picture && !expect_second_field) {
        end = sc;
        break;
      }
      // An intra picture opens a VOBU even where the encoder wrote no GOP header.
      if (!has_picture && left >= 2 && ((b[1] >> 3) & 7) == 1) pic.gop_start = true;
      if (has_picture) {
        expect_second_field = false;  // second field of the pair: same picture
        field_count = 2;
      } else if (left >= 2) {
        pic.tref = (b[0] << 2) | (b[1] >> 6);
        pic.type = (b[1] >> 3) & 7;
        has_picture = true;
        field_count = 1;
      }
    } else if (code == 0xB5 && left >= 5) {
      const int id = b[0] >> 4;
      if (id == 1) seq_.mpeg_version = 2;
      if (id == 8 && has_picture) {
        const int structure = b[2] & 3;
        const bool rff = (b[3] >> 1) & 1;
        if (structure != 3) {
          // A field picture: the first one waits for its partner.
          pic.fields = 2;
          if (field_count == 1) expect_second_field = true;
        } else {
          pic.fields = rff ? 3 : 2;
        }
      }
    } else if (code == 0xB7) {
      pic.sequence_end = true;
      end = sc + 4;
      break;
    }
    scan = sc + 4;
  }
  if (in_sequence_header) seq_bytes_.assign(feed_.Data() + seq_start, feed_.Data() + end);
  pic.bytes.assign(feed_.Data(), feed_.Data() + end);
  feed_.Consume(end);
  if (!has_picture) return NextPicture(pic);  // headers without a picture: nothing to show
  return true;
}

bool VideoReader::NextGop(std::vector<Picture>& gop) {
  gop.clear();
  if (!have_pending_) {
    if (ended_ || !NextPicture(pending_)) {
      ended_ = true;
      return false;
    }
    have_pending_ = true;
  }
  gop.push_back(std::move(pending_));
  have_pending_ = false;
  // Each VOBU starts with a sequence header: repeat the last one where the encoder did not.
  if (!gop.front().sequence_header && !seq_bytes_.empty()) {
    gop.front().bytes.insert(gop.front().bytes.begin(), seq_bytes_.begin(), seq_bytes_.end());
    gop.front().sequence_header = true;
  }
  for (;;) {
    if (gop.back().sequence_end) break;
    Picture next;
    if (!NextPicture(next)) {
      ended_ = true;
      break;
    }
    if (next.gop_start) {
      pending_ = std::move(next);
      have_pending_ = true;
      break;
    }
    gop.push_back(std::move(next));
    if (gop.size() > kMaxGopPictures)
      throw BuildError(qvmpeg::kOvxBadVideo, "group of pictures too long for a VOBU");
  }
  return true;
}

namespace {

const int kMpegBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
const int kMpegRates[4] = {44100, 48000, 32000, 0};
const int kAc3Rates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                           192, 224, 256, 320, 384, 448, 512, 576, 640};

// Frame length of an MPEG audio header at p, 0 when it is not one.
size_t MpegFrameLength(const uint8_t* p, int* samples, int* rate) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  const int version = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = 4 - ((p[1] >> 1) & 3);
  const int bri = p[2] >> 4, sri = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
  if (version == 1 || layer == 4 || bri == 0 || bri == 15 || sri == 3) return 0;
  const int lsf = version == 3 ? 0 : 1;
  int sr = kMpegRates[sri] >> lsf;
  if (version == 0) sr >>= 1;
  const int kbps = kMpegBitRates[lsf][layer - 1][bri];
  *rate = sr;
  if (layer == 1) {
    *samples = 384;
    return static_cast<size_t>((12 * kbps * 1000 / sr + pad) * 4);
  }
  *samples = (layer == 3 && lsf) ? 576 : 1152;
  const int coeff = (layer == 3 && lsf) ? 72 : 144;
  return static_cast<size_t>(coeff * kbps * 1000 / sr + pad);
}

}  // namespace

AudioReader::AudioReader(Supply supply, const OrvexAudioRecord& record)
    : feed_(std::move(supply)), rec_(record) {
  rate_ = record.sample_rate > 0 ? record.sample_rate : 48000;
  if (rec_.format == qvmpeg::kOrvexLpcm) {
    // 80 samples per frame; 20- and 24-bit samples travel in pairs, so 80 keeps them whole.
    lpcm_frame_bytes_ = static_cast<size_t>(80 * rec_.channels * rec_.bits_per_sample / 8);
  }
}

bool AudioReader::Next(AudioFrame& frame) {
  frame.bytes.clear();
  if (rec_.format == qvmpeg::kOrvexLpcm) {
    if (!feed_.Need(1)) return false;
    feed_.Need(lpcm_frame_bytes_);
    size_t n = std::min(lpcm_frame_bytes_, feed_.Available());
    const size_t group = static_cast<size_t>(rec_.channels * rec_.bits_per_sample * 2 / 8);
    n -= n % group;  // a trailing partial sample is dropped
    if (n == 0) return false;
    frame.bytes.assign(feed_.Data(), feed_.Data() + n);
    frame.samples = static_cast<int>(n / group * 2);
    feed_.Consume(n);
    return true;
  }
  // Framed formats: find the next sync word; bytes between frames are skipped, bounded.
  size_t skipped = 0;
  for (;;) {
    if (!feed_.Need(8)) return false;
    const uint8_t* p = feed_.Data();
    size_t len = 0;
    int samples = 0, rate = 0;
    if (rec_.format == qvmpeg::kOrvexAc3) {
      if (p[0] == 0x0B && p[1] == 0x77) {
        const int fscod = p[4] >> 6, frmsizecod = p[4] & 63;
        if (fscod == 0 && frmsizecod < 38) {
          const int kbps = kAc3Rates[frmsizecod >> 1];
          if (kbps > 448) throw BuildError(qvmpeg::kOvxAc3RateTooHigh, "AC-3 above 448 kbit/s");
          len = static_cast<size_t>(kbps) * 4;
          samples = 1536;
          rate = 48000;
        } else if (fscod != 0 && fscod != 3) {
          throw BuildError(qvmpeg::kOvxBadAudio, "AC-3 not at 48 kHz");
        }
      }
    } else {
      len = MpegFrameLength(p, &samples, &rate);
      if (len && rate != 48000) throw BuildError(qvmpeg::kOvxBadAudio, "MPEG audio not at 48 kHz");
    }
    if (len >= 8) {
      feed_.Need(len);
      const size_t n = std::min(len, feed_.Available());
      p = feed_.Data();
      frame.bytes.assign(p, p + n);
      frame.samples = n == len ? samples : 0;  // a cut-off last frame plays as silence
      feed_.Consume(n);
      if (frame.samples == 0) return false;
      return true;
    }
    feed_.Consume(1);
    if (++skipped > (1u << 20))
      throw BuildError(qvmpeg::kOvxBadAudio, "no audio frame found in 1 MiB");
  }
}

}  // namespace orvex
