// Cuts an MPEG audio byte stream into frames. The first frame is confirmed by three
// following headers; every later header by the one its frame length leads to, so that after
// damage a chance sync word in the audio data is passed over instead of being taken for a
// frame (or for a change of sample rate). Units carry no times: the audio timer stamps them.
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/stream_deque.h"

namespace qvmpeg {
namespace {

const char kModule[] = "qvmpeg\\modules\\es\\mpeg_audio_parser.cpp";
constexpr int kMaxScan = 65536;  // last candidate position tried

// kbit/s by [lsf][layer index][bitrate_index].
const int kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

int SampleRateOf(int version, int sf) {
  static const int kRates[3][3] = {
      {11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const int row = version == 3 ? 2 : version == 2 ? 1 : 0;
  return kRates[row][sf];
}

}  // namespace

bool ParseMpegAudioHeader(const uint8_t* p, MpegAudioHeader& h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int version = (p[1] >> 3) & 3;
  const int layer = (p[1] >> 1) & 3;
  const int bri = p[2] >> 4;
  const int sf = (p[2] >> 2) & 3;
  if (version == 1 || layer == 0 || bri == 0 || bri == 15 || sf == 3) return false;
  h.version = version;
  h.layer_index = 3 - layer;
  h.sample_rate = SampleRateOf(version, sf);
  h.bit_rate = kBitRates[version == 3 ? 0 : 1][h.layer_index][bri] * 1000;
  const int padding = (p[2] >> 1) & 1;
  int slots = (h.layer_index == 0 ? 12 : 144) * h.bit_rate / h.sample_rate;
  if (h.layer_index == 2 && h.sample_rate < 32000) slots /= 2;
  h.frame_length = (slots + padding) * (h.layer_index == 0 ? 4 : 1);
  h.samples_per_frame = h.layer_index == 0                              ? 384
                        : (h.layer_index == 2 && h.sample_rate < 32000) ? 576
                                                                        : 1152;
  return true;
}

namespace detail {

class ParsedMpegAudioParam : public qvmpeg::MpegAudioInfo {
 public:
  ParsedMpegAudioParam(int bit_rate, int sample_rate, bool protection, int mode, bool copyright,
                       bool original, int emphasis)
      : bit_rate_(bit_rate),
        sample_rate_(sample_rate),
        protection_(protection),
        mode_(mode),
        copyright_(copyright),
        original_(original),
        emphasis_(emphasis) {}
  int GetStreamType() const override { return kStreamMpegAudio; }
  int GetBitRate() const override { return bit_rate_; }
  int GetBufferSize() const override { return 4096; }
  int GetSampleRate() const override { return sample_rate_; }
  bool GetProtectionBit() const override { return protection_; }
  int GetMode() const override { return mode_; }
  bool GetCopyright() const override { return copyright_; }
  bool GetOriginal() const override { return original_; }
  int GetEmphasis() const override { return emphasis_; }

 private:
  int bit_rate_, sample_rate_;
  bool protection_;
  int mode_;
  bool copyright_, original_;
  int emphasis_;
};

class ParsedMpegAudioUnit : public qvmpeg::MpegAudioUnit {
 public:
  ParsedMpegAudioUnit(uint32_t size, int samples_per_frame)
      : size_(size), data_(new uint8_t[size ? size : 1]), samples_(samples_per_frame) {}
  uint8_t* GetBuffer() const override { return data_.get(); }
  uint32_t GetSize() const override { return size_; }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<MpegAudioInfo> GetInfo() const override { return info_; }
  int GetSamplesPerFrame() const override { return samples_; }
  void SetInfo(const boost::intrusive_ptr<MpegAudioInfo>& info) { info_ = info; }

 private:
  boost::intrusive_ptr<MpegAudioInfo> info_;
  uint32_t size_;
  std::unique_ptr<uint8_t[]> data_;
  int samples_;
};

class MpegAudioParser : public qvmpeg::MpegAudioParser {
 public:
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }
  void Inactivate() override { ClearQueue(); }

  void Activate() override {
    layer_index_ = sample_rate_ = bit_rate_ = mode_ = -1;
    end_of_source_ = false;
    ClearQueue();
    pending_.clear();
    if (!source_) throw std::logic_error("MpegAudioParser: no source is connected");
    FindSyncCode();
    std::vector<boost::intrusive_ptr<qvstream::MediaUnit>> kept;
    int32_t sum = 0;
    int count = 0;
    for (int i = 0; i < 12; ++i) {
      boost::intrusive_ptr<qvstream::MediaUnit> u;
      NextUnit(u);
      kept.push_back(u);
      if (!u) break;
      sum += bit_rate_;
      ++count;
    }
    if (!kept.front())
      throw qverror::StreamTooShortException(
          "[MpegAudioParser::Activate] failed to activate MpegAudioParser because the first "
          "unit is null.",
          kModule, __LINE__);
    info_ = new ParsedMpegAudioParam(sum / count, sample_rate_, protection_, mode_, copyright_,
                                     original_, emphasis_);
    for (auto& u : kept) {
      if (auto* p = dynamic_cast<ParsedMpegAudioUnit*>(u.get())) p->SetInfo(info_);
      pending_.push_back(boost::intrusive_ptr<qvmpeg::MpegAudioUnit>(
          dynamic_cast<qvmpeg::MpegAudioUnit*>(u.get())));
    }
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!pending_.empty()) {
      out = pending_.front();
      pending_.pop_front();
      return;
    }
    int32_t offset = 0, length = 0;
    ParseFrame(offset, length);
    while (length == 0) {
      if (end_of_source_) return;  // an incomplete last frame is dropped
      Pull();                      // at the end, the last frame needs no confirming header
      ParseFrame(offset, length);
    }
    if (length < 0) return;
    boost::intrusive_ptr<ParsedMpegAudioUnit> unit(
        new ParsedMpegAudioUnit(static_cast<uint32_t>(length), SamplesPerFrame()));
    const StreamDeque::Iterator first = queue_.Begin() + offset;
    queue_.CopyBytes(first, first + length, unit->GetBuffer());
    unit->SetInfo(info_);
    peek_valid_ = false;
    queue_.EraseUntil(first + length);
    scan_ = 0;
    out = unit;
  }

 private:
  void ClearQueue() {
    peek_valid_ = false;
    queue_.Clear();
    scan_ = 0;
  }

  int SamplesPerFrame() const {
    if (layer_index_ == 0) return 384;
    if (layer_index_ == 2 && sample_rate_ < 32000) return 576;
    return 1152;
  }

  bool Pull() {
    boost::intrusive_ptr<qvstream::ContinuousBufferUnit> u = source_->NextTypedUnit();
    if (!u) {
      end_of_source_ = true;
      return false;
    }
    queue_.AddUnit(u);
    return true;
  }

  int32_t Available(int32_t offset) const { return queue_.GetSize() - offset; }

  void Peek4(int32_t offset, uint8_t* b) {
    // One iterator walks the scans, keeping the unit it points into; it is dropped whenever
    // the queue is erased, since its cached unit may then be gone.
    if (!peek_valid_ || offset < peek_offset_) {
      peek_ = queue_.Begin() + offset;
      peek_valid_ = true;
    } else {
      peek_ += offset - peek_offset_;
    }
    peek_offset_ = offset;
    if (peek_.ContiguousBytes() >= 4) {
      std::memcpy(b, peek_[0], 4);
      return;
    }
    StreamDeque::Iterator it = peek_;
    for (int i = 0; i < 4; ++i, ++it) b[i] = *it;
  }

  // Stores the fields every synced header carries, valid or not.
  void NoteHeaderFields(const uint8_t* b) {
    layer_index_ = 3 - ((b[1] >> 1) & 3);
    protection_ = (b[1] & 1) != 0;
    mode_ = b[3] >> 6;
    copyright_ = (b[3] & 0x08) != 0;
    original_ = (b[3] & 0x04) != 0;
    emphasis_ = b[3] & 3;
  }

  // Whether the header at pos, of frame length `length` and sample rate `rate`, is borne out
  // by the bytes after its frame: 1 yes, 0 no, -1 more bytes are needed. A frame is confirmed
  // by any valid header after it, a new sample rate only by a header of that rate; the last
  // frame of the stream, with no header after it, is taken when it keeps the rate.
  int Confirmed(int32_t pos, int32_t length, int rate) {
    const int32_t next = pos + length;
    if (Available(next) < 4) {
      if (!end_of_source_) return -1;
      return sample_rate_ == -1 || rate == sample_rate_ ? 1 : 0;
    }
    uint8_t b[4];
    Peek4(next, b);
    MpegAudioHeader h;
    if (!ParseMpegAudioHeader(b, h)) return 0;
    return rate == sample_rate_ || h.sample_rate == rate ? 1 : 0;
  }

  // Offset and length of the next frame: length 0 when more bytes are needed, -1 when no
  // header turned up in the scan window. Positions already found wanting are not re-read
  // after a pull, so a stream of junk is scanned once, not once per source unit.
  void ParseFrame(int32_t& offset, int32_t& length) {
    for (int32_t pos = scan_;; ++pos) {
      if (pos > kMaxScan) {
        offset = pos;
        length = -1;
        return;
      }
      scan_ = pos;
      offset = pos;
      if (Available(pos) < 4) {
        length = 0;
        return;
      }
      uint8_t b[4];
      Peek4(pos, b);
      if (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) NoteHeaderFields(b);
      MpegAudioHeader h;
      if (!ParseMpegAudioHeader(b, h)) continue;
      const int confirmed = Confirmed(pos, h.frame_length, h.sample_rate);
      if (confirmed < 0) {
        length = 0;
        return;
      }
      if (confirmed == 0) continue;
      if (sample_rate_ != -1 && sample_rate_ != h.sample_rate)
        throw qverror::InvalidStreamParamException(
            "sample rate", platform::Format("%d", sample_rate_),
            platform::Format("%d", h.sample_rate),
            platform::Format("[MpegAudioParser::ParseFrame] sample rate is changed from %d to "
                             "%d. Invalid Stream.",
                             sample_rate_, h.sample_rate),
            kModule, __LINE__);
      sample_rate_ = h.sample_rate;
      bit_rate_ = h.bit_rate;
      length = Available(pos) >= h.frame_length ? h.frame_length : 0;
      return;
    }
  }

  // Makes sure at least n bytes lie from offset on; false when the source ends first.
  bool Ensure(int32_t offset, int32_t n) {
    while (Available(offset) < n)
      if (end_of_source_ || !Pull()) return false;
    return true;
  }

  void FindSyncCode() {
    for (int32_t i = 0;; ++i) {
      if (i > kMaxScan)
        throw qverror::InvalidStreamException(
            "[MpegAudioParser::FindSyncCode] unable to find initial synchronization code. "
            "Invalid Stream.",
            kModule, __LINE__);
      while (Available(i) <= 4) {
        if (end_of_source_ || !Pull()) return;  // unconfirmed: parse from the start
      }
      uint8_t b[4];
      Peek4(i, b);
      MpegAudioHeader h;
      if (!ParseMpegAudioHeader(b, h)) continue;
      int32_t next = i + h.frame_length;
      int matched = 0;
      while (matched < 3) {
        if (!Ensure(next, 4)) break;
        uint8_t n[4];
        Peek4(next, n);
        MpegAudioHeader nh;
        const bool same = n[0] == 0xFF && (n[1] & 0xE0) == 0xE0 &&
                          ((n[1] >> 3) & 3) == ((b[1] >> 3) & 3) &&
                          ((n[1] >> 1) & 3) == ((b[1] >> 1) & 3) &&
                          ((n[2] >> 2) & 3) == ((b[2] >> 2) & 3) && ParseMpegAudioHeader(n, nh);
        if (!same) break;
        ++matched;
        next += nh.frame_length;
      }
      if (matched == 3) {
        peek_valid_ = false;
        queue_.EraseUntil(queue_.Begin() + i);
        return;
      }
    }
  }

  StreamDeque queue_;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegAudioUnit>> pending_;
  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  boost::intrusive_ptr<ParsedMpegAudioParam> info_;
  int layer_index_ = -1;
  int sample_rate_ = -1;
  int bit_rate_ = -1;
  int mode_ = -1;
  int emphasis_ = 0;
  bool original_ = false;
  bool protection_ = false;
  bool copyright_ = false;
  bool end_of_source_ = false;
  int32_t scan_ = 0;
  StreamDeque::Iterator peek_;
  int32_t peek_offset_ = 0;
  bool peek_valid_ = false;
};

}  // namespace detail

boost::intrusive_ptr<MpegAudioParser> MpegAudioParser::CreateInstance() {
  return new detail::MpegAudioParser();
}

}  // namespace qvmpeg
