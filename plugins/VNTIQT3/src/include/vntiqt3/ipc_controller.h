// The import side of grid decoding: the controller element that starts N worker processes,
// hands each the next compressed sample as soon as it takes one, and gives the decoded results
// back in job order; with the units it exchanges with its neighbours.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvipcapp/ipc_video_source.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"
#include "qvutil/thread_throwable.h"

namespace qvipcapp {

// A failure of the grid with its number and detail text.
class Exception : public std::runtime_error, public qvutil::ThreadThrowable {
 public:
  Exception(int32_t code, const std::string& message, const std::string& detail)
      : std::runtime_error(message), code_(code), detail_(detail) {}
  int32_t GetCode() const { return code_; }
  const std::string& GetDetail() const { return detail_; }
  QVUTIL_THREAD_THROWABLE(Exception, ::qvutil::ThreadThrowable)

 private:
  int32_t code_;
  std::string detail_;
};

class IpcUnit : public virtual qvstream::MediaUnit {
 public:
  virtual int64_t GetId() const = 0;
};

// A decoded result: the payload copied out of shared memory.
class IpcRawUnit : public virtual IpcUnit, public virtual qvstream::ContinuousBufferUnit {};
using IpcRawUnitPtr = boost::intrusive_ptr<IpcRawUnit>;

class IpcRawSource : public virtual qvstream::ContinuousBufferSource {};

// A job: the sample descriptor and the compressed sample.
class IpcDCBRawUnit : public virtual IpcUnit {
 public:
  virtual const uint8_t* GetDcbBuffer() const = 0;
  virtual const uint8_t* GetRawBuffer() const = 0;
  virtual uint32_t GetDcbSize() const = 0;
  virtual uint32_t GetRawSize() const = 0;
};
using IpcDCBRawUnitPtr = boost::intrusive_ptr<IpcDCBRawUnit>;

class IpcDCBRawSource : public virtual qvstream::MediaSource {};
using IpcDCBRawSourcePtr = boost::intrusive_ptr<IpcDCBRawSource>;

class IpcController : public virtual IpcRawSource {
 public:
  virtual void Connect(const IpcDCBRawSourcePtr& upstream) = 0;
  // The bytes of the parameter section, written at activation.
  virtual void SetParameter(const uint8_t* data, uint32_t length) = 0;
  // S is the size of every job and result section; the workers run `workerPath`.
  static boost::intrusive_ptr<IpcController> CreateInstance(uint32_t sectionSize,
                                                            const std::string& prefix,
                                                            int32_t workers,
                                                            const std::string& workerPath);
};
using IpcControllerPtr = boost::intrusive_ptr<IpcController>;

}  // namespace qvipcapp
