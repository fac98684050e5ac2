// Server archive files: a chain of blocks, one holding an MPEG program or transport stream and
// one a VIX frame index (one fixed-size record per video frame with the byte position of the
// frame's data). The analyser parses the block chain and the VIX header at construction and
// afterwards reads single frame records on demand; it never reads the MPEG data itself.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvmpeg/cid.h"
#include "qvstream/graph_manager.h"
#include "qvstream/media_source.h"
#include "qvutil/size_arranger.h"

namespace qvmpegrd {

class SeaChangeAnalyser : public virtual qvstream::Object {
 public:
  ~SeaChangeAnalyser() override = default;
  // Container type: 0 MPEG-1 system, 1 MPEG-2 program, 2 transport, 16 not available.
  virtual int32_t GetStreamType() = 0;
  virtual bool HasIndex() = 0;
  virtual bool GetAudioStreamCount(int32_t& count) = 0;
  virtual qvmpeg::CID GetCID() = 0;
  // Start of the MPEG data; size receives its size.
  virtual uint64_t GetMpegDataRange(uint64_t& size) = 0;
  // Position of the GOP start that holds the frame; frame becomes the frame of that record.
  virtual bool FindFrame(uint32_t& frame, uint64_t& position) = 0;
  float GetFrameRate() const { return frame_rate_; }

 protected:
  float frame_rate_ = 0.0f;
};
using SeaChangeAnalyserPtr = boost::intrusive_ptr<SeaChangeAnalyser>;

namespace detail {

// Sizes of the on-disk records.
constexpr uint32_t kSafHeaderSize = 32;
constexpr uint32_t kSaf10DataOffset = 288;
constexpr uint32_t kVixHeaderSize = 24;
constexpr uint32_t kVixRecordRead = 64;
constexpr uint64_t kSaf01Magic = 0xCEFABEBACEFABEBAULL;
constexpr uint64_t kSaf10Magic = 0x8765ABCD8765ABCDULL;
constexpr uint64_t kVixMagic = 0x766978004BABDAEDULL;
// Blocks a SAF 1.0 walk visits at most; a longer chain can only be a loop.
constexpr int kMaxSafBlocks = 4096;

class SeaChangeAnalyser : public qvmpegrd::SeaChangeAnalyser {
 public:
  // Parses the archive at once; every failure is a qverror::InvalidStreamException.
  SeaChangeAnalyser(const qvstream::GraphManagerPtr& graph,
                    const qvstream::SeekableCBSourcePtr& source);
  ~SeaChangeAnalyser() override;
  static boost::intrusive_ptr<qvmpegrd::SeaChangeAnalyser> CreateInstanceForFile(
      const std::string& file_name);

  int32_t GetStreamType() override { return container_type_; }
  bool HasIndex() override { return vix_size_ != 0 && index_valid_; }
  bool GetAudioStreamCount(int32_t& count) override {
    count = audio_count_;
    return audio_count_ != 0;
  }
  qvmpeg::CID GetCID() override { return cid_; }
  uint64_t GetMpegDataRange(uint64_t& size) override {
    size = mpeg_size_;
    return mpeg_start_;
  }
  bool FindFrame(uint32_t& frame, uint64_t& position) override;
  uint16_t GetMinorVersion() const { return minor_version_; }
  uint64_t GetVixStart() const { return vix_start_; }
  uint64_t GetVixSize() const { return vix_size_; }

 private:
  struct Header {
    uint64_t magic;
    uint16_t major, minor;
    uint8_t type;
    uint64_t next, size;
  };
  void Parse();
  void ParseVix();
  Header ReadHeader(uint64_t offset);
  // Exactly n bytes at the absolute offset into out, else "file too short".
  void Read(uint64_t offset, uint32_t n, uint8_t* out);
  void EndOperation();
  [[noreturn]] void Fail(const char* message);

  qvstream::GraphManagerPtr graph_;
  qvstream::SeekableCBSourcePtr source_;
  qvstream::GraphManagerPtr own_graph_;
  qvutil::ContinuousBufferSourceSizeArrangerPtr arranger_;
  uint16_t minor_version_ = 0;
  qvmpeg::CID cid_;
  int32_t container_type_ = 16;
  bool index_valid_ = false;
  int32_t audio_count_ = 0;
  uint64_t mpeg_start_ = 0, mpeg_size_ = 0, vix_start_ = 0, vix_size_ = 0;
  uint32_t record_size_ = 0, frame_table_offset_ = 0, base_offset_ = 0;
};

}  // namespace detail
}  // namespace qvmpegrd
