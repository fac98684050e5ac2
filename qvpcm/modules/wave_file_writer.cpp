// WAVE writer: sample bytes go straight to the file behind reserved header room; the header is
// written once the data size is known.
#include "qvpcm/wave_file_writer.h"

#include <algorithm>
#include <stdexcept>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvpcm {
namespace detail {

namespace {
const char kSourceFile[] = "qvpcm\\modules\\wave_file_writer";
// The plain header is 12 bytes of RIFF and WAVE tags, 24 of format chunk and 8 of data chunk head,
// 44 in all. The extensible format chunk is 24 bytes longer, which gives 68. Both must match what
// WriteHeaderAndClose writes, or the header would run into the samples or leave a gap.
constexpr long kPlainHeaderSize = 44;
constexpr long kExtensibleHeaderSize = 68;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// Readers take 0xFFFFFFFF as "to the end of the file", which beats a size that wrapped.
uint32_t Clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min(v, kMax32));
}
}  // namespace

WaveFileWriter::~WaveFileWriter() {
  if (file_) {
    // An exception that left a destructor would end the program, so a failed header write is
    // dropped here. Call Inactivate first to learn of it.
    try {
      WriteHeaderAndClose();
    } catch (...) {
    }
    if (file_) std::fclose(file_);
  }
}

void WaveFileWriter::GetInfo(boost::intrusive_ptr<PcmInfo>& info) {
  if (source_)
    source_->GetInfo(info);
  else
    info.reset();
}

void WaveFileWriter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void WaveFileWriter::Activate() {
  if (file_name_.empty())
    throw std::logic_error("Forget to call WaveFileWriter::SetFilename before Activate() ?");
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // Mode "wb" empties a file that already exists.
  file_ = std::fopen(file_name_.c_str(), "wb");
  if (!file_)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("[WaveFileWriter] failed to open file: %s", file_name_.c_str()),
        kSourceFile, 71);
  data_bytes_ = 0;
  container_size_ = 0;
  // The room depends on header_kind_, so that value must stay the same until the header is
  // written.
  if (std::fseek(file_, header_kind_ == 0 ? kPlainHeaderSize : kExtensibleHeaderSize, SEEK_SET) !=
      0) {
    std::fclose(file_);
    file_ = nullptr;
    throw qverror::FileIOException(
        file_name_, platform::Format("[WaveFileWriter] failed to write: %s", file_name_.c_str()),
        kSourceFile, 78);
  }
}

// After a pull has met the end of the stream the file is already closed, and this call does
// nothing.
void WaveFileWriter::Inactivate() {
  WriteHeaderAndClose();
}

// Works as a tap: the bytes go to the file and the same unit goes on to the caller. The first null
// from upstream completes the file.
void WaveFileWriter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  IlvPcmUnitPtr in = source_ ? source_->IlvPcmSource::NextTypedUnit() : IlvPcmUnitPtr();
  if (!in) {
    WriteHeaderAndClose();
    return;
  }
  if (!file_) {
    // Pulled past the end of the file's life: hand the unit on, there is nowhere to write it.
    unit = in;
    return;
  }
  const uint32_t size = in->GetSize();
  const uint8_t* buffer = in->GetBuffer();
  size_t written = 0;
  if (size > 0 && buffer) written = std::fwrite(buffer, 1, size, file_);
  // Counting what was really written, before the error check, keeps the data size in the header
  // true to the file even after a short write.
  data_bytes_ += written;
  // A full disk must not pass for a complete file.
  if (size > 0 && buffer && written != size)
    throw qverror::FileIOException(
        file_name_, platform::Format("[WaveFileWriter] failed to write: %s", file_name_.c_str()),
        kSourceFile, 99);
  PcmInfoPtr info;
  in->GetInfo(info);
  const int container = info ? info->GetContainerSize() : 0;
  // The first non-zero container size becomes the reference for later units. The check follows the
  // write, so the bytes of a unit that fails it are already in the file and in data_bytes_.
  if (container_size_ == 0) {
    container_size_ = container;
  } else if (container != container_size_) {
    throw qverror::InvalidStreamParamException(
        "container size", platform::Format("%d bytes", container),
        platform::Format("%d bytes", container_size_),
        platform::Format("[WaveFileWriter] the PCM format is changed in the middle of sequence. "
                         "Old container size: %d, New Container size: %d",
                         container_size_, container),
        kSourceFile, 111);
  }
  unit = in;
}

void WaveFileWriter::WriteTag(const char* tag, size_t size) {
  if (std::fwrite(tag, 1, size, file_) != size)
    throw qverror::FileIOException(
        file_name_, platform::Format("[WaveFileWriter] failed to write: %s", file_name_.c_str()),
        kSourceFile, 207);
}

// Writes the bytes lowest first by shifting, so the file is little-endian on any host: 0x01020304
// becomes 04 03 02 01.
void WaveFileWriter::Write32(uint32_t value, int line) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  if (std::fwrite(b, 1, 4, file_) != 4)
    throw qverror::FileIOException(
        file_name_, platform::Format("[WaveFileWriter] failed to write: %s", file_name_.c_str()),
        kSourceFile, line);
}

void WaveFileWriter::Write16(uint16_t value, int line) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  if (std::fwrite(b, 1, 2, file_) != 2)
    throw qverror::FileIOException(
        file_name_, platform::Format("[WaveFileWriter] failed to write: %s", file_name_.c_str()),
        kSourceFile, line);
}

void WaveFileWriter::WriteHeaderAndClose() {
  if (!file_) return;
  // Whatever happens below, the file is let go once: a second attempt could only repeat it.
  std::FILE* f = file_;
  // Closes the file and clears file_ on each way out, a throw included. file_ has to stay set
  // until then, because WriteTag, Write32 and Write16 write through it.
  struct Closer {
    WaveFileWriter* self;
    std::FILE* f;
    bool closed = false;
    ~Closer() {
      if (!closed) std::fclose(f);
      self->file_ = nullptr;
    }
  } closer{this, f};

  PcmInfoPtr info;
  // Channels and rate are asked of the source at this late point, so it must still be connected
  // and know its format.
  if (source_) source_->GetInfo(info);
  const uint32_t channels = info ? static_cast<uint32_t>(info->GetChannels()) : 0;
  const uint32_t rate = info ? static_cast<uint32_t>(info->GetSampleRate()) : 0;
  // No unit came: the source's format still makes a header that readers accept.
  const int stored = container_size_ != 0 ? container_size_ : (info ? info->GetContainerSize() : 0);
  const uint32_t container = static_cast<uint32_t>(std::max(0, stored));
  const bool extensible = header_kind_ != 0;
  const uint64_t data = data_bytes_;

  if (std::fseek(f, 0, SEEK_SET) != 0)
    throw qverror::FileIOException(
        file_name_, platform::Format("[WaveFileWriter] failed to write: %s", file_name_.c_str()),
        kSourceFile, 207);
  WriteTag("RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 for the plain header and 68 - 8
  // = 60 for the extensible one.
  Write32(Clamp32(data + (extensible ? 60 : 36)), 207);
  WriteTag("WAVEfmt ", 8);
  Write32(extensible ? 40 : 16, 207);
  Write16(extensible ? 0xFFFE : 1, 220);
  Write16(static_cast<uint16_t>(channels), 220);
  Write32(rate, 207);
  Write32(rate * channels * container, 207);
  Write16(static_cast<uint16_t>(channels * container), 220);
  // This field holds the container width, so 24-bit samples in 4 bytes are written as 32. The true
  // precision follows in the extensible part.
  Write16(static_cast<uint16_t>(container * 8), 220);
  if (extensible) {
    // The extension has 2 bytes of valid bits, 4 of channel mask and 16 of sub-format, which makes
    // 22. With its own 2-byte size and the 16 basic bytes the chunk reaches 40.
    Write16(22, 220);
    Write16(static_cast<uint16_t>(info ? info->GetBitsPerSample() : 0), 220);
    Write32(static_cast<uint32_t>(info ? info->GetChannelMask() : 0), 207);
    // Format tag 0 gives sub-format 3, IEEE float; other tags give 1, integer PCM.
    const bool integer = info && info->GetFormatTag() != 0;
    Write32(integer ? 1 : 3, 207);
    Write16(0x0000, 220);
    Write16(0x0010, 220);
    static const char kGuidTail[8] = {'\x80', '\x00', '\x00', '\xAA',
                                      '\x00', '\x38', '\x9B', '\x71'};
    WriteTag(kGuidTail, 8);
  }
  WriteTag("data", 4);
  Write32(Clamp32(data), 207);
  // Set before the call, since fclose gives up the stream even when it fails and a second close
  // would be invalid. Its result matters because buffered bytes may reach the disk only now.
  closer.closed = true;
  if (std::fclose(f) != 0)
    throw qverror::FileIOException(
        file_name_, platform::Format("[WaveFileWriter] failed to write: %s", file_name_.c_str()),
        kSourceFile, 207);
}

}  // namespace detail

boost::intrusive_ptr<WaveFileWriter> WaveFileWriter::CreateInstance() {
  return new detail::WaveFileWriter;
}

}  // namespace qvpcm
