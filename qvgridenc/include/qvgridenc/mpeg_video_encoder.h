// The grid MPEG-2 video encoder element. Seen from outside it is an MPEG video source like the
// in-process encoder: connected to one video source, it hands out coded pictures. Inside, at
// activation, it builds its own chain
//   scene detector -> prefetcher -> splitter -> scheduler -> graph processor -> parser ->
//   time-code stamper
// that cuts the source into segments, encodes them on the processors of its pool and joins
// them again in order. Processors are started through the encoder control that
// PrepareActivation hands back.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvgridenc/encoder_ctrl.h"
#include "qvgridenc/grid_param.h"
#include "qvgridenc/grid_settings.h"
#include "qvgridenc/processor_pool.h"
#include "qvgridenc/segment_listener.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_encoder.h"

namespace qvgridenc {

class MpegVideoEncoder : public qvmpeg::MpegVideoSource {
 public:
  virtual void SetDllLocation(const DllLocationPtr& location) = 0;
  virtual void SetParam(const qvmpeg::MpegVideoEncoderParamPtr& param) = 0;
  virtual void SetEventListener(const boost::shared_ptr<detail::PoolListener>& listener) = 0;
  // Told when each segment starts and finishes (may be none); set before activation.
  virtual void SetSegmentListener(const SegmentListenerPtr& listener) = 0;
  // In place of the machine's settings (read at PrepareActivation otherwise).
  virtual void SetNetworkSettings(const detail::GridNetworkSettings& settings) = 0;
  // Starts the pool and makes the encoder control once per activation; with a shared secret
  // the pool also accepts remote encoders.
  virtual EncoderCtrlPtr PrepareActivation() = 0;
  // The port remote encoders join the pool on, 0 while none are accepted.
  virtual uint16_t GetRemoteEncoderPort() const = 0;
  // Why remote encoders are not accepted; empty while they are, or before PrepareActivation.
  virtual std::string GetRemoteEncoderProblem() const = 0;
  // Segments of n units instead of automatic lengths (-1).
  virtual void SetFixedSegmentLength(int32_t units) = 0;
  // Worker slots of the next activation (16 unless set). A caller that starts only a known
  // number of in-process encoders gives that number: idle slots would each take jobs in turn,
  // and every thread that runs an encoder keeps memory of its own.
  virtual void SetSlotCount(int32_t slots) = 0;
  // Pictures the segments may hold between the input and their encoders, all together, for
  // the next activation; 0 (the default) reads each segment whole before it is encoded.
  virtual void SetReadAhead(int32_t units) = 0;
  // Instead, at each activation, the read-ahead that keeps that many encoders busy on that
  // many processors as far as the free memory allows, for the source's picture size.
  virtual void SetReadAheadForEncoders(int32_t encoders, int32_t processors) = 0;
  // Uncompressed, DV, Yx or MPEG video; anything else is a std::logic_error and keeps the old
  // source.
  virtual void Connect(const qvstream::MediaSourcePtr& source) = 0;
  static boost::intrusive_ptr<MpegVideoEncoder> CreateInstance();
};
using MpegVideoEncoderPtr = boost::intrusive_ptr<MpegVideoEncoder>;

}  // namespace qvgridenc
