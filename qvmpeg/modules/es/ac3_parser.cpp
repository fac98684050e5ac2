// Cuts AC-3 syncframes out of a byte stream, in normal (0B 77) or byte-swapped (77 0B)
// order. Frames leave as found, byte order included; nothing is checked beyond the sync word
// and the rate and size codes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/bit_reader.h"
#include "qvmpeg/stream_deque.h"

namespace qvmpeg {
namespace {

const char kModule[] = "qvmpeg\\modules\\es\\ac3_parser.cpp";

// 16-bit words per syncframe by frmsizecod, for 48, 44.1 and 32 kHz.
const uint16_t kFrameWords[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},
    {96, 104, 144},     {96, 105, 144},     {112, 121, 168},    {112, 122, 168},
    {128, 139, 192},    {128, 140, 192},    {160, 174, 240},    {160, 175, 240},
    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},    {224, 244, 336},
    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},
    {512, 557, 768},    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},
    {768, 835, 1152},   {768, 836, 1152},   {896, 975, 1344},   {896, 976, 1344},
    {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728}, {1152, 1254, 1728},
    {1280, 1393, 1920}, {1280, 1394, 1920}};

// Bits per second, indexed by frmsizecod >> 1: two neighbouring size codes share a rate, so 19
// entries cover the 38 rows above.
const int kBitRates[19] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,
                           112000, 128000, 160000, 192000, 224000, 256000, 320000,
                           384000, 448000, 512000, 576000, 640000};

}  // namespace

// Frame size in bytes, sync word included, or 0 for a code pair outside the table. Code 20 at 48
// kHz (fscod 0) gives 384 words, so 768 bytes; at 44.1 kHz codes 20 and 21 give 834 and 836.
int GetAc3FrameSize(int frmsizecod, int fscod) {
  if (frmsizecod < 0 || frmsizecod >= 38 || fscod < 0 || fscod > 2) return 0;
  return 2 * kFrameWords[frmsizecod][fscod];
}

// Takes the halved size code, not frmsizecod itself: size code 20 becomes 10, which is 192000. Out
// of range gives 0.
int GetAc3BitRate(int code) {
  return code >= 0 && code < 19 ? kBitRates[code] : 0;
}

namespace detail {

// One frame's description. The bit stream information is read once, at construction, from the
// info's own copy of the first 16 bytes, so the info outlives its unit and is safe to share.
class ParsedAc3Info : public qvmpeg::Ac3Info {
 public:
  ParsedAc3Info(const uint8_t* frame, uint32_t size, int fscod, int bit_rate_code)
      : fscod_(fscod), bit_rate_code_(bit_rate_code) {
    size_ = std::min<uint32_t>(size, sizeof(head_));
    std::memcpy(head_, frame, size_);
    ParseHeader();
  }
  int GetStreamType() const override { return kStreamAc3; }
  int GetBitRate() const override { return GetAc3BitRate(bit_rate_code_); }
  int GetBufferSize() const override { return 4096; }
  int GetFscod() const override { return fscod_; }
  int GetBitRateCode() const override { return bit_rate_code_; }
  int GetBsmod() const override { return bsmod_; }
  int GetAcmod() const override { return acmod_; }
  int GetCmixlev() const override { return cmixlev_; }
  int GetSurmixlev() const override { return surmixlev_; }
  int GetDsurmod() const override { return dsurmod_; }
  bool GetLfeon() const override { return lfeon_; }
  int GetDialnorm() const override { return dialnorm_; }
  bool GetAudprodie() const override { return audprodie_; }
  int GetMixlevel() const override { return mixlevel_; }
  int GetRoomtyp() const override { return roomtyp_; }
  bool GetCopyrightb() const override { return copyrightb_; }
  bool GetOrigbs() const override { return origbs_; }
  bool Reserved14() const override { return false; }
  int Reserved15() const override { return 0; }
  int Reserved16() const override { return 0; }
  int Reserved17() const override { return 0; }
  int Reserved18() const override { return 0; }
  int Reserved19() const override { return 0; }

 private:
  // Works on a copy in normal byte order and walks the fields bit by bit. Several are present only
  // under conditions, so the reads must stay in stream order: one read too many or too few shifts
  // everything after it. On an early return the fields keep their zero defaults.
  void ParseHeader() {
    if (size_ < 16) return;
    uint8_t b[16];
    if (head_[0] == 0x0B && head_[1] == 0x77) {
      std::memcpy(b, head_, 16);
    } else if (head_[0] == 0x77 && head_[1] == 0x0B) {
      for (int i = 0; i < 16; i += 2) {
        b[i] = head_[i + 1];
        b[i + 1] = head_[i];
      }
    } else {
      return;
    }
    // Starts after the sync word, the CRC word and the byte with the rate and size codes. The
    // longest path, acmod 0 with all optional fields, reads 76 bits of the 88 given here.
    FlatBitReader r(b + 5, b + 16);
    r.Skip(5);  // bsid
    bsmod_ = r.Read8(3);
    acmod_ = r.Read8(3);
    // Present only for modes with a centre channel among three or more: acmod 3, 5 and 7.
    if ((acmod_ & 1) && acmod_ != 1) cmixlev_ = r.Read8(2);
    if (acmod_ & 4) surmixlev_ = r.Read8(2);
    if (acmod_ == 2) dsurmod_ = r.Read8(2);
    lfeon_ = r.Read8(1) != 0;
    dialnorm_ = r.Read8(5);
    if (r.Read8(1)) r.Skip(8);  // compre, compr
    if (r.Read8(1)) r.Skip(8);  // langcode, langcod
    audprodie_ = r.Read8(1) != 0;
    if (audprodie_) {
      mixlevel_ = r.Read8(5);
      roomtyp_ = r.Read8(2);
    }
    // acmod 0 is two independent mono channels, and the second carries its own set of these
    // fields. They are not kept, but must be read past to reach the two bits below.
    if (acmod_ == 0) {
      r.Skip(5);                  // dialnorm2
      if (r.Read8(1)) r.Skip(8);  // compr2
      if (r.Read8(1)) r.Skip(8);  // langcod2
      if (r.Read8(1)) r.Skip(7);  // mixlevel2, roomtyp2
    }
    copyrightb_ = r.Read8(1) != 0;
    origbs_ = r.Read8(1) != 0;
    parsed_ = true;
  }

  int fscod_, bit_rate_code_;
  int bsmod_ = 0, acmod_ = 0, cmixlev_ = 0, surmixlev_ = 0, dsurmod_ = 0;
  bool lfeon_ = false;
  int dialnorm_ = 0;
  bool audprodie_ = false;
  int mixlevel_ = 0, roomtyp_ = 0;
  bool copyrightb_ = false, origbs_ = false;
  uint8_t head_[16] = {};
  uint32_t size_ = 0;
  bool parsed_ = false;
};

class ParsedAc3Unit : public qvmpeg::Ac3Unit {
 public:
  // info_ is built from data_.get(), since the data parameter is already moved from. This relies
  // on data_ being declared before info_, as members are initialised in declaration order.
  ParsedAc3Unit(std::unique_ptr<uint8_t[]> data, uint32_t size, int fscod, int bit_rate_code)
      : data_(std::move(data)),
        size_(size),
        info_(new ParsedAc3Info(data_.get(), size, fscod, bit_rate_code)) {}
  uint8_t* GetBuffer() const override { return data_.get(); }
  uint32_t GetSize() const override { return size_; }
  // Flags of 0 declare no times, so the zeros below carry no meaning; TimedAc3Unit wraps the unit
  // to add a PTS.
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<Ac3Info> GetInfo() const override { return info_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t size_;
  boost::intrusive_ptr<ParsedAc3Info> info_;
};

// Activate reads one frame ahead so that GetInfo has an answer before the first NextUnit; that
// frame waits in pending_. FindFrame does the searching and leaves the codes of the frame it found
// in fscod_ and bit_rate_code_, from which NextUnit builds the unit.
class Ac3Parser : public qvmpeg::Ac3Parser {
 public:
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }
  void Inactivate() override { queue_.Clear(); }

  void Activate() override {
    queue_.Clear();
    if (!source_) throw std::logic_error("Source is not connected");
    swapped_ = false;
    // Must precede the NextUnit call below, which would otherwise return a frame left from an
    // earlier run.
    pending_.reset();
    boost::intrusive_ptr<qvstream::MediaUnit> u;
    NextUnit(u);
    boost::intrusive_ptr<qvmpeg::Ac3Unit> first(dynamic_cast<qvmpeg::Ac3Unit*>(u.get()));
    if (!first) throw qverror::StreamTooShortException("not enough AC3 data", kModule, __LINE__);
    pending_ = first;
    info_ = first->GetInfo();
  }

  // Adds source units to the queue until FindFrame reports a size, which takes none if the queue
  // already holds the next frame. `out` stays null when the source ends first.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (pending_) {
      out = pending_;
      pending_.reset();
      return;
    }
    int32_t offset = 0;
    int32_t size = FindFrame(offset);
    while (size == 0) {
      if (!source_) return;
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> u = source_->NextTypedUnit();
      if (!u) return;  // end of stream; a partial frame is not delivered
      queue_.AddUnit(u);
      size = FindFrame(offset);
    }
    const StreamDeque::Iterator first = queue_.Begin() + offset;
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    queue_.CopyBytes(first, first + size, data.get());
    queue_.EraseUntil(first + size);
    out = new ParsedAc3Unit(std::move(data), static_cast<uint32_t>(size), fscod_, bit_rate_code_);
  }

 private:
  // Size of the complete frame at `offset`, or 0 when none is held yet. Bytes that cannot
  // begin a frame are dropped as soon as they are searched, so a stream without sync words
  // keeps at most two bytes queued and is never scanned twice.
  int32_t FindFrame(int32_t& offset) {
    int32_t pos = 0;
    const int32_t total = queue_.GetSize();
    StreamDeque::Iterator it = queue_.Begin();
    for (;;) {
      // Sync search: positions with at least three bytes from them.
      int32_t sync = -1;
      if (total - pos >= 2) {
        StreamDeque::Iterator p = it + pos;
        uint8_t a = *p;
        for (int32_t q = pos; total - q >= 3; ++q) {
          ++p;
          const uint8_t b = *p;
          if (a == 0x0B && b == 0x77) {
            swapped_ = false;
            sync = q;
            break;
          }
          if (a == 0x77 && b == 0x0B) {
            swapped_ = true;
            sync = q;
            break;
          }
          a = b;
        }
      }
      if (sync < 0) {
        // The last two positions were not tested, so their bytes stay and a sync word split
        // between two source units is still found. With 10 bytes queued, positions 0 to 7 were
        // tested and bytes 8 and 9 remain.
        if (total > 2) queue_.EraseUntil(queue_.Begin() + (total - 2));
        return 0;
      }
      // The rate and size byte is byte 4, or byte 5 in swapped order, so six bytes serve both
      // cases.
      if (total - sync < 6) {
        queue_.EraseUntil(queue_.Begin() + sync);
        return 0;
      }
      offset = sync;
      const uint8_t header = *(queue_.Begin() + sync + (swapped_ ? 5 : 4));
      // Two bits of rate code, then six of size code: 0x14 is 48 kHz with size code 20, a frame of
      // 768 bytes.
      fscod_ = header >> 6;
      const int frmsizecod = header & 0x3F;
      // No frame size exists for these codes, so the match was chance data. The search resumes one
      // byte later, because a real sync word may start inside the bytes just rejected.
      if (fscod_ == 3 || frmsizecod >= 38) {
        pos = sync + 1;
        continue;
      }
      bit_rate_code_ = frmsizecod >> 1;
      const int32_t size = GetAc3FrameSize(frmsizecod, fscod_);
      if (total - sync < size) {
        // Bringing the sync word to the queue's front makes its offset 0; the next call finds it
        // there again and reads the header anew.
        queue_.EraseUntil(queue_.Begin() + sync);
        offset = 0;
        return 0;
      }
      return size;
    }
  }

  boost::intrusive_ptr<qvmpeg::Ac3Unit> pending_;
  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  // Describes the first frame after activation and is not updated by later ones; their own GetInfo
  // tells of changes.
  boost::intrusive_ptr<Ac3Info> info_;
  int bit_rate_code_ = 0;
  int fscod_ = 0;
  StreamDeque queue_;
  bool swapped_ = false;
};

}  // namespace detail

boost::intrusive_ptr<Ac3Parser> Ac3Parser::CreateInstance() {
  return new detail::Ac3Parser();
}

}  // namespace qvmpeg
