// Byte-stream interfaces that connections and in-memory adaptors implement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qvnet2/error_listener.h"
#include "qvstream/media_unit.h"

namespace qvnet2 {

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Bytes read (0 when the peer has closed) or -1 with the failure in the listener.
  virtual int32_t Read(void* buffer, uint32_t length, int32_t timeout_ms,
                       ErrorListener& listener) = 0;
  virtual void ShutdownReceive() = 0;
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual int32_t Write(const void* buffer, uint32_t length, int32_t timeout_ms,
                        ErrorListener& listener) = 0;
  virtual void ShutdownSend() = 0;
};

using ScatterBuffer = std::pair<void*, uint32_t>;

class ScatterReader {
 public:
  virtual ~ScatterReader() = default;
  // Fills all buffers in order, or stops early when the peer closes or a failure is recorded.
  virtual void ScatterRead(const std::vector<ScatterBuffer>& buffers, int32_t timeout_ms,
                           ErrorListener& listener) = 0;
};

class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  virtual void GatherWrite(const std::vector<qvstream::ContinuousBufferUnitPtr>& units,
                           int32_t timeout_ms, ErrorListener& listener) = 0;
};

}  // namespace qvnet2
