// Inputs for the fuzz targets of the further elementary formats: the fuzzer's bytes as a
// byte stream cut at sizes taken from the first byte, or as a run of PES packets/payloads
// whose lengths come from two-byte prefixes, so packet boundaries fall everywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "fuzzsupport/fuzz_source.h"
#include "qvmpeg/system_units.h"

namespace elmfuzz {

// The byte stream: units of 1 + first byte * 7 bytes.
inline boost::intrusive_ptr<fuzzsupport::Source> MakeByteSource(const uint8_t* data, size_t size) {
  return fuzzsupport::MakeSource(data, size, 7);
}

// A PES packet in its own exact-size buffer; the header fields are read from its bytes
// through the system layer's bounded readers.
class Packet : public qvmpeg::MpegPacketUnit {
 public:
  Packet(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  qvmpeg::CID GetCID() const override { return qvmpeg::CID(0, 0xBD); }
  int32_t GetHeaderLength() const override {
    return qvmpeg::pes::HeaderLength(bytes_.data(), GetSize());
  }
  int32_t GetPtsDtsFlags() const override {
    return qvmpeg::pes::PtsDtsFlags(bytes_.data(), GetSize());
  }
  int64_t GetPTS() const override { return qvmpeg::pes::Pts(bytes_.data(), GetSize()); }
  int64_t GetDTS() const override { return qvmpeg::pes::Dts(bytes_.data(), GetSize()); }

 private:
  std::vector<uint8_t> bytes_;
};

class Payload : public qvmpeg::MpegPayloadUnit {
 public:
  explicit Payload(boost::intrusive_ptr<Packet> packet) : packet_(std::move(packet)) {
    const int32_t h = std::clamp<int32_t>(packet_->GetHeaderLength(), 0, packet_->GetSize());
    offset_ = static_cast<uint32_t>(h);
  }
  uint8_t* GetBuffer() const override { return packet_->GetBuffer() + offset_; }
  uint32_t GetSize() const override { return packet_->GetSize() - offset_; }
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> GetPacket() const override { return packet_; }

 private:
  boost::intrusive_ptr<Packet> packet_;
  uint32_t offset_ = 0;
};

// Splits the input into packets: two bytes of length, then that many bytes (cut at the end).
inline std::deque<boost::intrusive_ptr<Packet>> SplitPackets(const uint8_t* data, size_t size) {
  std::deque<boost::intrusive_ptr<Packet>> out;
  size_t i = 0;
  while (i + 2 <= size) {
    const size_t n = std::min<size_t>(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
    out.push_back(new Packet(data + i + 2, n));
    i += 2 + n;
  }
  return out;
}

template <class Base, class U>
class ListSource : public Base {
 public:
  explicit ListSource(std::deque<boost::intrusive_ptr<U>> units) : units_(std::move(units)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (units_.empty()) return;
    out = units_.front();
    units_.pop_front();
  }

 private:
  std::deque<boost::intrusive_ptr<U>> units_;
};
using PacketSource = ListSource<qvmpeg::MpegPacketSource, Packet>;
using PayloadSource = ListSource<qvmpeg::MpegPayloadSource, Payload>;

template <class S, class U>
boost::intrusive_ptr<S> Activated(std::deque<boost::intrusive_ptr<U>> units) {
  boost::intrusive_ptr<S> s(new S(std::move(units)));
  s->SafeActivate();
  return s;
}

inline std::deque<boost::intrusive_ptr<Payload>> SplitPayloads(const uint8_t* data, size_t size) {
  std::deque<boost::intrusive_ptr<Payload>> out;
  for (auto& p : SplitPackets(data, size)) out.push_back(new Payload(p));
  return out;
}

// Reads every byte of a unit so the sanitizers see any read outside it.
inline void Touch(const uint8_t* p, size_t n) {
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; ++i) sink = sink + p[i];
  (void)sink;
}

}  // namespace elmfuzz
