// Cuts an MPEG-1/2 video elementary stream into one unit per coded picture, each with the
// sequence, GOP, picture and extension headers in front of it, and describes the stream once
// at activation. Only header fields are read; slices are passed over by the start-code search.
#include <algorithm>
#include <atomic>
#include <boost/rational.hpp>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/bit_reader.h"
#include "qvmpeg/mpeg_video_headers.h"
#include "qvmpeg/start_code.h"
#include "qvmpeg/stream_deque.h"
#include "qvmpeg/system_units.h"

namespace qvmpeg {
namespace {

const char kModule[] = "qvmpeg\\modules\\es\\mpeg_video_parser.cpp";
// Shared by all parsers in the process. Relaxed access is enough because the flag publishes no
// other data.
std::atomic<bool> g_plain_scan{false};

struct PLEntry {
  uint8_t indication;
  int code;
};
const PLEntry kProfileLevels[] = {{0x58, 0},  {0x44, 1},  {0x46, 2}, {0x48, 3}, {0x4A, 4},
                                  {0x38, 5},  {0x3A, 6},  {0x26, 7}, {0x14, 8}, {0x16, 9},
                                  {0x18, 10}, {0x85, 11}, {0x82, 12}};

}  // namespace

void MpegVideoParser::UsePlainScanForTesting(bool plain) {
  g_plain_scan.store(plain, std::memory_order_relaxed);
}

int ProfileAndLevelCode(uint8_t indication) {
  for (const PLEntry& e : kProfileLevels)
    if (e.indication == indication) return e.code;
  // Codes 0 to 12 come from the table. 14 means an unlisted indication, while Activate uses 13 for
  // a stream without a sequence extension; the reverse lookup returns 0 for both.
  return 14;
}

uint8_t ProfileAndLevelIndication(int code) {
  for (const PLEntry& e : kProfileLevels)
    if (e.code == code) return e.indication;
  return 0;
}

namespace detail {

// A byte unit owning a heap copy, for headers handed in by the caller.
class CBUnit : public qvstream::ContinuousBufferUnit {
 public:
  // Copying lets the caller free its buffer as soon as the call returns, although the queue still
  // refers to this unit.
  CBUnit(const uint8_t* data, uint32_t size) : bytes_(data, data + size) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

class MpegVideoParser : public qvmpeg::MpegVideoParser {
 public:
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    // A null source passes this test, since dynamic_cast of null yields null, and is reported
    // later by Activate.
    if (dynamic_cast<MpegMuxSource*>(source.get()))
      throw std::logic_error(
          "[MpegVideoParser::Connect] a multiplexed system stream cannot be parsed as video; "
          "connect an elementary stream.");
    source_ = source;
  }

  // Parses the caller's bytes with the same queue and readers as the stream and keeps the result
  // in supplied_ for Activate. If no sequence header is found, supplied_ stays as it was; a
  // truncated one throws from VerifyDataLength.
  void SetSequenceHeader(const uint8_t* data, uint32_t size) override {
    Erase(pos_);
    // Stops FillBuffer from pulling the connected source, so the header has to be complete within
    // the bytes handed in. Activate clears the flag again.
    end_of_source_ = true;
    pending_.clear();
    queue_.AddUnit(new CBUnit(data, size));
    uint32_t code;
    do {
      code = NextStartCode();
      if (code == 0) return;
    } while (code != 0x1B3);
    Erase(pos_ - 4);
    code = ReadSequenceHeader();
    while (code != 0) {
      if (code == 0x1B5) {
        VerifyDataLength(1, "extension");
        if ((PeekByte() >> 4) == 1) {
          ReadSequenceExtension();
          break;
        }
      }
      // Other extensions are passed over; the search ends at the sequence extension or when the
      // bytes run out, which leaves a header without extension fields.
      code = NextStartCode();
    }
    supplied_ = sequence_;
    sequence_.reset();
  }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  // Null until an Activate has succeeded; Inactivate leaves the last description in place.
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }
  void Inactivate() override {
    // Queue and position are reset together because pos_ counts from the queue's first byte.
    queue_.Clear();
    pos_ = 0;
  }

  void Activate() override {
    if (!source_)
      throw std::logic_error("[MpegVideoParser::Activate] call Connect() before activation!");
    end_of_source_ = false;
    Erase(pos_);
    pending_.clear();
    if (supplied_) {
      extension_seen_ = supplied_->HasSequenceExtension();
      bool gop_seen = false;
      int32_t gop_pos = 0;
      for (;;) {
        const uint32_t code = NextStartCode();
        if (code == 0) ThrowNoSequenceHeader();
        if (code == 0x1B3) break;
        if (code == 0x1B8) {
          // This offset stays valid while the picture header is examined: finding a code clears
          // droppable_, so the search drops no bytes in between.
          gop_pos = pos_;
          gop_seen = true;
        } else if (code == 0x100) {
          VerifyDataLength(4, "picture header");
          DequeBitReader r(queue_.Begin() + pos_, queue_.End());
          r.Skip(10);
          const uint32_t type = r.Read8(3);
          if (type == 1 || type == 0) {
            if (gop_seen) pos_ = gop_pos;
            break;
          }
          gop_seen = false;
        }
      }
    } else {
      // droppable_ has to be set again in each round because NextStartCode clears it on every code
      // it returns.
      extension_seen_ = false;
      for (;;) {
        droppable_ = true;  // nothing before the first sequence header is kept
        const uint32_t code = NextStartCode();
        if (code == 0) ThrowNoSequenceHeader();
        if (code == 0x1B3) break;
      }
    }
    // Steps back onto the start code just found, so that NextUnit erases what lies before it and
    // meets this code first.
    pos_ -= 4;

    // Units read ahead are held here rather than in pending_, because NextUnit serves pending_
    // first and would hand the first picture back instead of parsing the second.
    std::vector<boost::intrusive_ptr<qvmpeg::MpegVideoUnit>> local;
    boost::intrusive_ptr<qvstream::MediaUnit> u;
    NextUnit(u);
    boost::intrusive_ptr<ParsedMpegVideoUnit> first(dynamic_cast<ParsedMpegVideoUnit*>(u.get()));
    if (!first)
      throw qverror::StreamTooShortException(
          "[MpegVideoParser::Activate] failed to activate(no picture found.)", kModule, __LINE__);
    local.push_back(first);
    // NextUnit leaves sequence_ null when the unit had no header of its own; only then does the
    // supplied one describe the stream.
    if (first->GetSequenceHeaderOffset() == -1) sequence_ = supplied_;
    const boost::intrusive_ptr<SequenceHeaderInfo> seq = sequence_;
    if (!seq)
      throw qverror::StreamTooShortException(
          "[MpegVideoParser::Activate] failed to activate(no sequence header.)", kModule, __LINE__);
    const int width = seq->GetHorizontalSize();
    const int height = seq->GetVerticalSize();
    const int aspect = seq->GetAspectRatioInformation();
    // The stream info holds 32 bits: a larger coded rate saturates rather than wraps.
    const int bit_rate =
        static_cast<int>(std::min<int64_t>(seq->GetBitRate(), std::numeric_limits<int32_t>::max()));
    const int vbv = seq->GetVbvBufferSize();
    const int pl =
        seq->HasSequenceExtension()
            ? ProfileAndLevelCode(static_cast<uint8_t>(seq->GetProfileAndLevelIndication()))
            : 13;
    // Maps chroma_format 2 (4:2:2) to 1 and 3 (4:4:4) to 2; any other value gives 0.
    int chroma = 0;
    switch (seq->GetChromaFormat()) {
      case 2:
        chroma = 1;
        break;
      case 3:
        chroma = 2;
        break;
      default:
        chroma = 0;
        break;
    }
    // An all-ones vbv_delay is how MPEG video marks variable bit rate.
    const bool vbr = first->GetPictureHeader()->GetVbvDelay() == 0xFFFF;

    // Indexed by frame_rate_code and scaled by (n + 1) / (d + 1) from the extension. Code 5 with n
    // = 1 and d = 2 gives 30 * 2 / 3 = 20 frames per second. Code 0 and codes from 9 up fall back
    // to a base of 1/1.
    static const int kRates[9][2] = {{1, 1},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                     {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
    const int c = seq->GetFrameRateCode();
    if (c < 9) {
      frame_rate_ = boost::rational<int32_t>(kRates[c][0], kRates[c][1]) *
                    boost::rational<int32_t>(seq->GetFrameRateExtensionN() + 1,
                                             seq->GetFrameRateExtensionD() + 1);
    } else {
      frame_rate_ = boost::rational<int32_t>(1, 1);
    }

    // 0 stands for a progressive sequence, 1 for bottom field first and 2 for top field first. If
    // the second coded picture is a B picture, its field order replaces that of the first.
    int frame_mode = 0;
    if (!seq->IsProgressiveSequence()) {
      frame_mode = FrameModeOf(*first->GetPictureHeader());
      boost::intrusive_ptr<qvstream::MediaUnit> second;
      NextUnit(second);
      boost::intrusive_ptr<ParsedMpegVideoUnit> next(
          dynamic_cast<ParsedMpegVideoUnit*>(second.get()));
      // In a stream of one picture this entry is null, so the caller receives the picture and then
      // the end.
      local.push_back(next);
      if (next && next->GetPictureCodingType() == 3)
        frame_mode = FrameModeOf(*next->GetPictureHeader());
    }
    info_ = new detail::MpegVideoInfo(bit_rate, frame_rate_.numerator(), frame_rate_.denominator(),
                                      width, height, aspect, vbv, pl, frame_mode, chroma, vbr);
    pending_.insert(pending_.end(), local.begin(), local.end());
  }

  // Collects headers until the picture is complete, then runs to the next start code that begins
  // something new. In a stream without sequence extensions the picture header completes the
  // picture; otherwise the picture coding extension does.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!pending_.empty()) {
      out = pending_.front();
      pending_.pop_front();
      return;
    }
    sequence_end_ = false;
    unit_done_ = false;
    // Drops the previous unit, so the queue's front becomes the start of this one and the offsets
    // recorded below count from there.
    Erase(pos_);
    sequence_.reset();
    gop_.reset();
    picture_.reset();
    offsets_ = ParsedMpegVideoUnit::Offsets();

    // Permits dropping junk until the first code is found. After that the search must not erase,
    // or the recorded offsets would shift.
    droppable_ = true;
    uint32_t code = NextStartCode();
    while (!unit_done_) {
      switch (code) {
        case 0x1B3:
          // The unit restarts here: whatever was read before belongs to no picture.
          Erase(pos_ - 4);
          gop_.reset();
          picture_.reset();
          offsets_ = ParsedMpegVideoUnit::Offsets();
          // After the erase the header's start code sits at the front: with 10 bytes ahead of it,
          // pos_ goes from 14 to 4 and the offset is 0.
          offsets_.sequence_header = 0;
          code = ReadSequenceHeader();
          break;
        case 0x1B8:
          offsets_.gop_header = pos_ - 4;
          VerifyDataLength(4, "gop header");
          // No GOP field is read; the object records that a header was present, and its four bytes
          // are stepped over.
          gop_ = new GOPHeaderInfo();
          pos_ += 4;
          code = NextStartCode();
          break;
        case 0x100:
          offsets_.picture_header = pos_ - 4;
          code = ReadPictureHeader();
          break;
        // A sequence end code ahead of the picture is passed over but stays in the unit's bytes.
        // Without sequence extensions, the code closing the previous sequence arrives here.
        case 0x1B7:
          code = NextStartCode();
          break;
        case 0x1B5: {
          VerifyDataLength(1, "extension");
          const int id = PeekByte() >> 4;
          if (id == 1) {
            offsets_.sequence_extension = pos_ - 4;
            ReadSequenceExtension();
            code = NextStartCode();
          } else if (id == 8) {
            offsets_.picture_coding_extension = pos_ - 4;
            ReadPictureCodingExtension();
            // Further extensions belong to this picture and are passed over. A sequence end code
            // is kept as the unit's last four bytes, while a picture, sequence or GOP code belongs
            // to the next unit.
            for (;;) {
              code = NextStartCode();
              if (code == 0x100 || code == 0x1B3 || code == 0x1B8 || code == 0) break;
              if (code == 0x1B7) {
                sequence_end_ = true;
                break;
              }
            }
            unit_done_ = true;
          } else {
            code = NextStartCode();
          }
          break;
        }
        default:
          // Reached on 0, when the source has run out, and on 0x1B4, the sequence error code. Both
          // close the unit without stepping back.
          sequence_end_ = true;
          unit_done_ = true;
          break;
      }
    }
    // Gives the start code that ended this unit back to the next one. At the end of the source
    // there is none to return, and a sequence end code stays here.
    if (!sequence_end_ && code != 0) pos_ -= 4;
    if (!picture_) {
      // Lets a later call ask the source again instead of remembering that it had run out.
      end_of_source_ = false;
      return;
    }
    const StreamDeque::Iterator first = queue_.Begin();
    const StreamDeque::Iterator last = first + pos_;
    const StreamDeque* q = &queue_;
    // The copy function refers to locals and to queued bytes that the next call erases, so it may
    // be run only before NextUnit returns.
    out = new ParsedMpegVideoUnit(gop_, picture_, sequence_end_, progressive_, offsets_,
                                  static_cast<uint32_t>(pos_),
                                  [&](uint8_t* dest) { q->CopyBytes(first, last, dest); });
  }

 private:
  [[noreturn]] void ThrowNoSequenceHeader() {
    throw qverror::StreamTooShortException(
        "[MpegVideoParser::Activate] failed to activate(no sequence header.)", kModule, __LINE__);
  }

  // A single field settles the order by its own parity, 1 being top and 2 bottom; a frame picture
  // goes by its top_field_first flag.
  static int FrameModeOf(const PictureHeaderInfo& p) {
    const int s = p.GetPictureStructure();
    if (s == 1) return 2;
    if (s == 2) return 1;
    return p.IsTopFieldFirst() ? 2 : 1;
  }

  // Drops the bytes before offset n of the queue; positions move down with them.
  void Erase(int32_t n) {
    if (n <= 0) return;
    queue_.EraseUntil(queue_.Begin() + n);
    pos_ -= n;
  }

  int32_t Remaining() const { return queue_.GetSize() - pos_; }
  uint8_t PeekByte() const { return *(queue_.Begin() + pos_); }

  // Appends whole source units until at least n bytes were added, so it may overshoot. Returns the
  // number of bytes added; 0 means the source has nothing more. A request of 0, as made for an
  // empty queue, counts as 1.
  int32_t FillBuffer(int32_t n) {
    if (end_of_source_ || !source_) return 0;
    if (n <= 0) n = 1;
    int32_t added = 0;
    while (added < n) {
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> u = source_->NextTypedUnit();
      if (!u) {
        end_of_source_ = true;
        break;
      }
      queue_.AddUnit(u);
      added += static_cast<int32_t>(u->GetSize());
    }
    return added;
  }

  void VerifyDataLength(int32_t n, const char* what) {
    // A short fill at the end of the source can still return a positive count; the next round then
    // gets 0 and throws.
    while (Remaining() < n) {
      if (FillBuffer(n) == 0)
        throw qverror::InvalidStreamException(
            platform::Format("[MpegVideoParser::VerifyDataLength] detect invalid video stream. "
                             "Not enough data(%s).",
                             what),
            kModule, __LINE__);
    }
  }

  // Returns 0x100 plus the code byte with pos_ just behind it, or 0 at the end of the source.
  // Slices and other codes outside the wanted set are passed over.
  uint32_t NextStartCode() {
    for (;;) {
      // Bytes searched before a unit's first header hold nothing of it: drop them so junk
      // is never queued whole. A unit itself may not grow past the bound either.
      if (droppable_ && pos_ > kDropThreshold) Erase(pos_);
      if (queue_.GetSize() > kMaxUnitBytes)
        throw qverror::InvalidStreamException(
            "[MpegVideoParser::NextStartCode] detect invalid video stream. A picture is larger "
            "than 64 MiB.",
            kModule, __LINE__);
      // Each refill asks for as much as is already queued, so 1000 bytes held leads to a request
      // for 1000 more, and long pictures need few rounds.
      if (Remaining() < 4) {
        // Units may be shorter than a start code: fill until one fits or the source ends.
        while (Remaining() < 4 && FillBuffer(queue_.GetSize()) > 0) {
        }
        if (Remaining() < 4) {
          // The last bytes cannot hold a code, so they are counted into the current unit.
          pos_ = queue_.GetSize();
          return 0;
        }
      }
      // ScanQueued returns 0 only with fewer than four bytes left, so the next round refills the
      // queue or ends the search.
      if (!droppable_ && !g_plain_scan.load(std::memory_order_relaxed)) {
        if (const uint32_t code = ScanQueued()) return code;
        continue;
      }
      // Where junk may be dropped, the byte steps stay as they are: how far one round gets
      // decides where the drop happens, and so what of the junk a unit keeps.
      int32_t k = Remaining() / 4;
      StreamDeque::Iterator it = queue_.Begin() + pos_;
      // A step covers at most 4 bytes, so k = Remaining() / 4 rounds cannot read past the queued
      // end.
      while (k-- > 0) {
        uint8_t b0, b1, b2, b3;
        if (it.ContiguousBytes() >= 4) {
          const uint8_t* p = it[0];
          b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
        } else {
          // The window crosses a unit boundary here, so each byte is reached through the iterator.
          b0 = *it, b1 = *(it + 1), b2 = *(it + 2), b3 = *(it + 3);
        }
        // Advances as far as possible without skipping a prefix. AA 00 00 01 moves by 1, onto the
        // prefix; AA BB 00 00 by 2 and AA BB CC 00 by 3, since the trailing zeros may begin one;
        // AA BB CC DD by 4.
        int step;
        if (b0 == 0 && b1 == 0 && b2 == 1) {
          step = 4;
          if (b3 == 0x00 || b3 == 0xB3 || b3 == 0xB4 || b3 == 0xB5 || b3 == 0xB7 || b3 == 0xB8) {
            pos_ += 4;
            droppable_ = false;
            return 0x100u + b3;
          }
        } else if (b3 == 0) {
          step = b2 == 0 ? 2 : 3;
        } else if (b3 == 1 && b2 == 0 && b1 == 0) {
          step = 1;
        } else {
          step = 4;
        }
        pos_ += step;
        it += step;
      }
    }
  }

  // The codes the cutter stops at: picture, sequence header, sequence error, extension,
  // sequence end and GOP.
  static bool Wanted(uint8_t code) {
    // Must list the same codes as the byte steps in NextStartCode, or the two searches would cut
    // units at different places.
    return code == 0x00 || code == 0xB3 || code == 0xB4 || code == 0xB5 || code == 0xB7 ||
           code == 0xB8;
  }

  // NextStartCode over the queued bytes, a unit's run at a time: finds each 00 00 01 whose code
  // byte is queued and stops at the first wanted one (pos_ then after its code byte, as the
  // byte steps leave it); 0 with pos_ past every position that could still start one.
  uint32_t ScanQueued() {
    const int32_t last = queue_.GetSize() - 4;  // last start whose code byte is queued
    while (pos_ <= last) {
      StreamDeque::Iterator it = queue_.Begin() + pos_;
      const int32_t run = it.ContiguousBytes();
      const uint8_t* p = it[0];
      int32_t found = -1;  // position of the next prefix
      const size_t at = FindStartCodePrefix(p, static_cast<size_t>(run));
      if (at < static_cast<size_t>(run)) {
        found = pos_ + static_cast<int32_t>(at);
      } else {
        // A prefix may begin in the run's last two bytes and end in the next unit.
        for (int32_t q = std::max(pos_, pos_ + run - 2); q < pos_ + run && q <= last; ++q) {
          // With a run of 10 bytes ending in 00 00 and the next unit starting with 01 B3, the
          // prefix is found at offset 8 and pos_ ends at 12.
          StreamDeque::Iterator b = queue_.Begin() + q;
          if (*b == 0 && *(b + 1) == 0 && *(b + 2) == 1) {
            found = q;
            break;
          }
        }
        if (found < 0) {
          // Goes on to the next run, but not past the first position whose code byte is not queued
          // yet.
          pos_ = std::min(pos_ + run, last + 1);
          continue;
        }
      }
      // The prefix is complete but its code byte has not arrived. Such a prefix begins three bytes
      // before the end, exactly where pos_ is set below, so the next search finds it again.
      if (found > last) break;
      const uint8_t code = *(queue_.Begin() + found + 3);
      pos_ = found + 4;
      if (Wanted(code)) {
        droppable_ = false;
        return 0x100u + code;
      }
    }
    pos_ = std::max(pos_, last + 1);
    return 0;
  }

  uint32_t ReadSequenceHeader() {
    VerifyDataLength(8, "sequence header");
    // A new object for each header leaves one already kept in supplied_ unchanged.
    sequence_ = new SequenceHeaderInfo();
    DequeBitReader r(queue_.Begin() + pos_, queue_.End());
    SequenceHeaderInfo& s = *sequence_;
    s.horizontal_size_value = static_cast<uint16_t>(r.Read16(12));
    s.vertical_size_value = static_cast<uint16_t>(r.Read16(12));
    s.aspect_ratio_code = static_cast<uint8_t>(r.Read8(4));
    s.frame_rate_code = static_cast<uint8_t>(r.Read8(4));
    s.bit_rate_value = r.Read32(18);
    r.Skip(1);
    s.vbv_buffer_size_value = static_cast<uint16_t>(r.Read16(10));
    s.constrained_parameters_flag = static_cast<uint8_t>(r.Read8(1));
    frame_rate_code_ = s.frame_rate_code;
    // The fields above use 62 of these 64 bits; quantiser matrices that may follow are passed over
    // by the search.
    pos_ += 8;
    return NextStartCode();
  }

  void ReadSequenceExtension() {
    if (!sequence_)
      throw qverror::InvalidStreamException(
          "[MpegVideoParser::ParseSequenceExt] Sequence Header is not found before Sequence "
          "Extension.",
          kModule, __LINE__);
    VerifyDataLength(6, "sequence extension");
    DequeBitReader r(queue_.Begin() + pos_, queue_.End());
    r.Skip(4);
    // From here until the next Activate, a picture header alone no longer completes a unit; the
    // picture coding extension is awaited.
    extension_seen_ = true;
    SequenceHeaderInfo& s = *sequence_;
    s.has_extension = true;
    s.profile_and_level_indication = static_cast<uint8_t>(r.Read8(8));
    s.progressive_sequence = r.Read8(1) != 0;
    s.chroma_format = static_cast<uint8_t>(r.Read8(2));
    s.horizontal_size_extension = static_cast<uint8_t>(r.Read8(2));
    s.vertical_size_extension = static_cast<uint8_t>(r.Read8(2));
    s.bit_rate_extension = static_cast<uint16_t>(r.Read16(12));
    // The marker bit must be 1; a 0 means the fields around it cannot be relied on.
    if (r.Read8(1) != 1)
      throw qverror::InvalidStreamException(
          "[MpegVideoParser::ParseSequenceExt] detect invalid video stream in "
          "MpegVideoParser::ParseSequenceHeader.",
          kModule, __LINE__);
    s.vbv_buffer_size_extension = static_cast<uint8_t>(r.Read8(8));
    s.low_delay = r.Read8(1) != 0;
    s.frame_rate_extension_n = static_cast<uint8_t>(r.Read8(2));
    s.frame_rate_extension_d = static_cast<uint8_t>(r.Read8(5));
    progressive_ = s.IsProgressiveSequence();
    // The fields fill exactly 48 bits. Unlike the two header readers, this one leaves the search
    // for the next code to its caller.
    pos_ += 6;
  }

  uint32_t ReadPictureHeader() {
    VerifyDataLength(4, "picture header");
    boost::intrusive_ptr<PictureHeaderInfo> p(new PictureHeaderInfo());
    DequeBitReader r(queue_.Begin() + pos_, queue_.End());
    p->temporal_reference = static_cast<uint16_t>(r.Read16(10));
    const uint32_t type = r.Read8(3);
    p->picture_coding_type = static_cast<uint8_t>(type == 0 ? 1 : type);
    p->vbv_delay = static_cast<uint16_t>(r.Read16(16));
    // Without a sequence extension no coding extension is awaited; the search below then finds
    // where the unit ends.
    if (!extension_seen_) unit_done_ = true;
    picture_ = p;
    return NextStartCode();
  }

  void ReadPictureCodingExtension() {
    if (!picture_)
      throw qverror::InvalidStreamException(
          "[MpegVideoParser::ParsePictureCodingExt] Picture Header is not found before Picture "
          "Coding Header Extension.",
          kModule, __LINE__);
    VerifyDataLength(5, "picture coding extension");
    DequeBitReader r(queue_.Begin() + pos_, queue_.End());
    r.Skip(4);
    PictureHeaderInfo& p = *picture_;
    p.has_coding_extension = true;
    // Passes the four 4-bit f_code values, which are not needed for cutting or describing the
    // stream.
    r.Skip(16);
    p.intra_dc_precision = static_cast<uint8_t>(r.Read8(2));
    p.picture_structure = static_cast<uint8_t>(r.Read8(2));
    // 0 is reserved; 1 and 2 are single fields and 3 is a frame, which the field pairing and
    // FrameModeOf depend on.
    if (p.picture_structure == 0)
      throw qverror::InvalidStreamException(
          "[MpegVideoParser::ParsePictureCodingExt] picture structure value is zero?.", kModule,
          __LINE__);
    p.top_field_first = r.Read8(1) != 0;
    r.Skip(5);
    p.repeat_first_field = r.Read8(1) != 0;
    r.Skip(1);
    p.progressive_frame = r.Read8(1) != 0;
    pos_ += 5;
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  // Outlives Activate and Inactivate, unlike sequence_, which belongs to the unit being cut and is
  // null if that unit has no header.
  boost::intrusive_ptr<SequenceHeaderInfo> supplied_;
  boost::intrusive_ptr<SequenceHeaderInfo> sequence_;
  boost::intrusive_ptr<GOPHeaderInfo> gop_;
  boost::intrusive_ptr<PictureHeaderInfo> picture_;
  boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info_;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegVideoUnit>> pending_;
  StreamDeque queue_;
  boost::rational<int32_t> frame_rate_{0, 1};
  int32_t pos_ = 0;  // read position, counted from the queue's first byte
  bool sequence_end_ = false;
  bool unit_done_ = false;
  // Value of the latest sequence extension, carried on to units that have none of their own.
  bool progressive_ = false;
  bool extension_seen_ = false;
  bool end_of_source_ = false;
  uint8_t frame_rate_code_ = 0;
  ParsedMpegVideoUnit::Offsets offsets_;
  bool droppable_ = false;  // nothing of the unit being cut has been found yet
  static constexpr int32_t kDropThreshold = 65536;
  static constexpr int32_t kMaxUnitBytes = 64 << 20;
};

}  // namespace detail

boost::intrusive_ptr<MpegVideoParser> MpegVideoParser::CreateInstance() {
  return new detail::MpegVideoParser();
}

}  // namespace qvmpeg
