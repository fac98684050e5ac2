// The program-stream multiplexer element: joins MPEG video, MPEG audio and DVD LPCM
// elementary streams into one program stream by driving the codec module's multiplexer, and
// hands each block of packs it returns downstream as one unit. The encode job pulls it into a
// file writer.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/system_units.h"
#include "qvmpeg/xqempeg_abi.h"

namespace qvmpeg {

// What the multiplexer is set up from.
class MpegPSParam : public virtual qvstream::Object {
 public:
  virtual int GetStreamFormat() const = 0;  // 0, 1 or 2
  virtual bool GetOption1() const = 0;
  virtual bool GetOption2() const = 0;
  virtual bool GetOption3() const = 0;
  virtual bool GetOption4() const = 0;
  virtual bool GetOption5() const = 0;
  virtual bool GetOption6() const = 0;
  virtual bool GetOption7() const = 0;
  virtual int32_t GetPackSize() const = 0;
};
using MpegPSParamPtr = boost::intrusive_ptr<MpegPSParam>;

class MpegPSMuxer : public MpegMuxSource {
 public:
  struct StreamSpec {
    uint16_t tag = 0;
    uint16_t stream_id = 0;
    uint16_t sub_stream_id = 0;
  };

  // Called before activation, once per elementary stream, in the order of the streams.
  virtual void AddStream(const StreamSpec& spec,
                         const boost::intrusive_ptr<MpegElmSource>& source) = 0;

  // Binds the codec module at once: qverror::ModuleNotAvailableException when it is missing
  // or incomplete.
  static boost::intrusive_ptr<MpegPSMuxer> CreateInstance(const MpegPSParamPtr& param,
                                                          const std::string& codec_path);

  // The multiplexer record the element hands the codec (streams and extension are the
  // caller's arrays); std::invalid_argument for a stream format outside 0 to 2.
  static void FillParam(const MpegPSParam& param, XqempegMuxExtension* extension,
                        XqempegMuxStream* streams, uint32_t stream_count, XqempegMuxParam& out);
  // The flag byte of a video unit and the format byte of LPCM audio, as the codec reads them.
  static uint8_t VideoFlags(const MpegVideoUnit& unit);
  static uint8_t LpcmFormat(int sample_rate, int bits_per_sample, int channels);
};
using MpegPSMuxerPtr = boost::intrusive_ptr<MpegPSMuxer>;

}  // namespace qvmpeg
