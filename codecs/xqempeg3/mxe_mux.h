// The program-stream multiplexer behind the `_mxe_` exports: pulls elementary units through
// each stream's supply callback and writes MPEG-2 packs of a fixed size, one PES packet per
// pack, paced by a decoder buffer model so that no input buffer overflows and the clock
// reference jumps ahead only while every buffer is full.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "qvmpeg/xqempeg_abi.h"

namespace xqempeg3::mxe {

class Multiplexer {
 public:
  // Checks the record; a refused record leaves error() non-zero.
  Multiplexer(const qvmpeg::XqempegMuxParam& param, qvmpeg::XqempegMuxInstance& instance);

  qvmpeg::XqempegMuxInstance& instance() { return instance_; }
  int32_t error() const { return instance_.error_code; }

  // Fills the instance's output words with the next block of packs (0 bytes at the end).
  void Encode();

  // Mux rate in units of 50 bytes/s.
  uint32_t mux_rate() const { return mux_rate_; }

 private:
  enum class Kind { kVideo, kMpegAudio, kAc3, kLpcm };

  struct AccessUnit {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    int64_t pts = 0, dts = 0;  // input clock
    bool timed = false;
    bool has_dts = false;
    int64_t start = 0;  // stream byte position of the first byte
  };
  struct Held {
    int64_t removal = 0;  // output clock
    uint32_t bytes = 0;
    int64_t unit = 0;  // index of the access unit
  };
  struct Stream {
    qvmpeg::XqempegMuxStream record;
    Kind kind = Kind::kVideo;
    uint8_t pes_id = 0;  // stream_id of the PES packets
    uint8_t sub_id = 0;  // first payload byte of private_stream_1 packets
    uint32_t buffer = 0;
    bool ended = false;
    bool first_packet = true;
    std::deque<AccessUnit> queue;
    size_t queued = 0;         // unsent bytes in queue
    int64_t front_index = 0;   // index of queue.front()
    int64_t pulled = 0;        // units pulled so far
    int64_t stream_bytes = 0;  // bytes of all units pulled so far
    int64_t last_removal = 0;  // input clock of the last timed unit
    bool any_time = false;
    std::deque<Held> held;
    uint32_t held_bytes = 0;
    // LPCM
    uint8_t lpcm_format = 0;
    uint8_t lpcm_drc = 0x80;
    int64_t lpcm_bytes_per_second = 0;
    uint32_t lpcm_group = 1;
    int64_t sent_bytes = 0;  // stream position of the next byte to send
  };

  void Pull(Stream& s);
  void Fill();
  bool StartClock();
  int64_t Removal(const Stream& s, const AccessUnit& u) const;
  void Release();
  bool MakePack();
  void WritePack(Stream& s, bool forced);
  void WritePackHeader(std::vector<uint8_t>& out) const;
  void WriteSystemHeader(std::vector<uint8_t>& out) const;
  void WriteEndPack();
  uint32_t HeaderBytes(const Stream& s, bool timed, bool dts) const;
  void Fail(int32_t code);

  qvmpeg::XqempegMuxInstance& instance_;
  std::vector<Stream> streams_;
  uint32_t pack_size_ = 2048;
  bool dvd_ = true;
  uint32_t mux_rate_ = 25200;
  int64_t scr_ = 0;      // 27 MHz
  int64_t scr_rem_ = 0;  // remainder of the per-pack advance
  int64_t offset_ = 0;   // output clock = input clock + offset
  bool clock_started_ = false;
  bool system_header_written_ = false;
  bool finished_ = false;
  std::vector<uint8_t> out_;
};

}  // namespace xqempeg3::mxe
