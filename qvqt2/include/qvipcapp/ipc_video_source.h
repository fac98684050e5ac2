// The result source of grid decoding: decoded frames reassembled in order from the worker
// processes, with an optional side stream of their time stamps. Only the interface lives here;
// the QuickTime import's time-stamp source links to it.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvstream/media_source.h"
#include "qvtimestamp/time_stamp.h"
#include "qvvideo/video.h"

namespace qvipcapp {

class IpcRawSource;

class IpcVideoSource : public virtual qvvideo::VideoSource {
 public:
  // Units holding a result payload without an id.
  virtual void ConnectRawSource(const qvstream::ContinuousBufferSourcePtr& source) = 0;
  virtual void ConnectIpcRawSource(const boost::intrusive_ptr<IpcRawSource>& source) = 0;
  virtual void EnableTimeStamps() = 0;
  // Waits for the next time stamp; null once the side stream has ended.
  virtual qvtimestamp::TimeStampUnitPtr NextTimeStamp() = 0;
};
using IpcVideoSourcePtr = boost::intrusive_ptr<IpcVideoSource>;

}  // namespace qvipcapp
