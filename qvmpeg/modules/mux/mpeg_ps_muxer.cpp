// The program-stream multiplexer element. It packs nothing itself: it fills the codec
// module's multiplexer record from its parameters and inputs, serves the codec's requests for
// elementary units from inside each encode call, and hands every block of packs on as a unit.
// All of it runs on the thread that pulls the element.
#include "qvmpeg/mpeg_ps_muxer.h"

#include <boost/format.hpp>
#include <boost/shared_ptr.hpp>
#include <cstring>
#include <list>
#include <stdexcept>
#include <vector>

#include "qverror/exceptions.h"
#include "qvmpeg/xqempeg.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\NT\\mpeg_ps_muxer.cpp";
}

// One block of packs, copied out of the codec's buffer, which the next encode call reuses.
class MpegSystemUnit : public qvmpeg::MpegSystemUnit {
 public:
  MpegSystemUnit(const uint8_t* bytes, uint32_t size) : bytes_(bytes, bytes + size) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

class MpegPSMuxer : public qvmpeg::MpegPSMuxer {
 public:
  // State of one input as seen by the codec's callback. The codec holds its raw address, so it
  // must stay in place while a multiplexer instance exists.
  struct EncoderInst {
    MpegPSMuxer* muxer;
    boost::intrusive_ptr<MpegElmSource> source;
    // The unit last supplied. Holding it keeps the buffer valid that the codec was pointed to,
    // until the same input is asked again.
    boost::intrusive_ptr<MpegElmUnit> unit;
    int stream_type = 0;
    // Pulls the next unit of this input; the one before is released.
    void Next() {
      unit.reset();
      unit = source->NextTypedUnit();
    }
  };

  // Binding the codec happens here, so a module that cannot be loaded throws at creation and not
  // at activation.
  MpegPSMuxer(const MpegPSParamPtr& param, const std::string& codec_path)
      : param_(param), codec_(codec_path) {}
  // Runs before the members are destroyed, so the codec instance is closed while codec_, the
  // stream records and the inputs are still there.
  ~MpegPSMuxer() override { Release(); }

  // Only notes the input. Records are built in Activate, so a stream added later has no effect
  // until the next activation.
  void AddStream(const StreamSpec& spec,
                 const boost::intrusive_ptr<MpegElmSource>& source) override {
    if (!source) throw std::logic_error("[MpegPSMuxer::AddStream] source is null.");
    inputs_.push_back({spec, source});
  }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    for (const Input& in : inputs_) sources.push_back(in.source);
  }

  // Builds the records from the current inputs and opens the codec instance. The sources must
  // already be able to report their stream info, because the records take their buffer size and
  // bit rate from it.
  void Activate() override {
    InitParam();
    instance_ = static_cast<XqempegMuxInstance*>(codec_.mxe_initialize(&param_record_));
    if (!instance_ || instance_->error_code != 0) {
      // Code and flags are copied before Release, which closes the instance they are read from. A
      // null instance is reported as code -1 with flags 0.
      const int32_t code = instance_ ? instance_->error_code : -1;
      const uint32_t flags = instance_ ? static_cast<uint32_t>(instance_->status_flags) : 0;
      Release();
      throw qverror::InvalidParameterException(
          "PS Parameter", "N/A",
          (boost::format("xqempeg3 failed to initialize muxer with error_code: %d, "
                         "status_flags: 0x%08x.") %
           code % flags)
              .str(),
          kModule, __LINE__);
    }
    instance_->user_data = reinterpret_cast<uintptr_t>(this);
  }

  void Inactivate() override { Release(); }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    // Negative status_flags, meaning the top bit is set, end the output: the result stays empty
    // and the codec is not called again.
    if (!instance_ || instance_->status_flags < 0) return;
    // During this call the codec calls back into SupplyUnit, which pulls from the sources, so one
    // output block may consume several units or none.
    codec_.mxe_encode(instance_);
    // A codec that stops on an input it cannot place must not look like a finished stream.
    if (instance_->error_code != 0)
      throw qverror::InvalidStreamException(
          (boost::format("[MpegPSMuxer::NextUnit] xqempeg3 failed to multiplex with "
                         "error_code: %d.") %
           instance_->error_code)
              .str(),
          kModule, __LINE__);
    if (instance_->output_size == 0 || !instance_->output) return;
    unit = new detail::MpegSystemUnit(instance_->output, instance_->output_size);
  }

  static void SupplyUnit(uintptr_t user_data, XqempegMuxUnit* d);

 private:
  struct Input {
    StreamSpec spec;
    boost::intrusive_ptr<MpegElmSource> source;
  };

  void InitParam();
  void BuildStreamRecords();
  // Can be called repeatedly, since the pointer is nulled after closing. Failed activation,
  // Inactivate and the destructor all come through here.
  void Release() {
    if (instance_) codec_.mxe_deinitialize(instance_);
    instance_ = nullptr;
  }

  // The parameter record points to extension_ and to the data of records_. They are members so
  // that these addresses hold while the instance is open, and records_ must not grow during that
  // time.
  XqempegMuxParam param_record_;
  XqempegMuxExtension extension_;
  XqempegMuxInstance* instance_ = nullptr;
  std::vector<XqempegMuxStream> records_;
  std::vector<Input> inputs_;
  // Each entry is allocated separately, so the addresses stored in the stream records do not shift
  // as the list grows.
  std::list<boost::shared_ptr<EncoderInst>> encoders_;
  MpegPSParamPtr param_;
  XqempegLoader codec_;
};

void MpegPSMuxer::InitParam() {
  // The records must be complete first, because FillParam stores the address of the vector's data
  // and a later push could move it.
  BuildStreamRecords();
  qvmpeg::MpegPSMuxer::FillParam(*param_, &extension_, records_.data(),
                                 static_cast<uint32_t>(records_.size()), param_record_);
}

// Starts afresh at each activation and keeps one EncoderInst and one codec record per input, in
// the order of AddStream.
void MpegPSMuxer::BuildStreamRecords() {
  records_.clear();
  encoders_.clear();
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const Input& in = inputs_[i];
    MpegElmInfoPtr info = in.source->GetElmInfo();
    if (!info)
      throw std::logic_error(
          (boost::format("[MpegPSMuxer::BuildStreamRecords] input %d has no stream info.") % i)
              .str());
    auto inst = boost::shared_ptr<EncoderInst>(new EncoderInst{this, in.source, nullptr});
    inst->stream_type = info->GetStreamType();
    encoders_.push_back(inst);
    XqempegMuxStream r;
    // A sub-stream id other than 0 takes the place of the stream id.
    r.stream_id = in.spec.sub_stream_id != 0 ? in.spec.sub_stream_id : in.spec.stream_id;
    r.tag = in.spec.tag;
    r.buffer_size = static_cast<uint32_t>(info->GetBufferSize());
    r.bit_rate = static_cast<uint32_t>(info->GetBitRate());
    r.user_data = reinterpret_cast<uintptr_t>(inst.get());
    r.supply = &MpegPSMuxer::SupplyUnit;
    records_.push_back(r);
  }
}

// Called by the codec when it wants the next unit of an input; user_data is the address of that
// input's EncoderInst. A record left zeroed tells the codec that the input has nothing more. The
// data pointer is borrowed from the unit, not copied.
void MpegPSMuxer::SupplyUnit(uintptr_t user_data, XqempegMuxUnit* d) {
  *d = XqempegMuxUnit{};
  auto* inst = reinterpret_cast<EncoderInst*>(user_data);
  inst->Next();
  const MpegElmUnit* u = inst->unit.get();
  if (!u) return;
  d->data = u->GetBuffer();
  d->size = u->GetSize();
  const int flags = u->GetTimeFlags();
  d->pts = (flags & kTimePTS) ? u->GetPTS() : 0;
  // Without a DTS the PTS is used for both, and without either both are 0.
  d->dts = (flags & kTimeDTS) ? u->GetDTS() : d->pts;
  d->ptt = (flags & kTimePTT) ? u->GetPTT() : 0;
  if (inst->stream_type == kStreamMpeg1Video || inst->stream_type == kStreamMpeg2Video) {
    if (auto* v = dynamic_cast<const MpegVideoUnit*>(u)) d->video_flags = VideoFlags(*v);
  } else if (inst->stream_type == kStreamDvdLpcm) {
    // The unit's own format comes first, with the source's format as the fallback. It has to be
    // passed separately because LPCM units arrive with their 7-byte header already stripped.
    VobPcmInfoPtr info;
    if (auto* p = dynamic_cast<const VobPcmUnit*>(u)) info = p->GetInfo();
    if (!info) info = InfoAs<VobPcmInfo>(*inst->source);
    if (info) {
      d->lpcm_first = 0;
      d->lpcm_format =
          LpcmFormat(info->GetSampleRate(), info->GetBitsPerSample(), info->GetChannels());
      d->lpcm_drc = 0x80;
    }
  }
}

}  // namespace detail

// Writes every setting into a freshly zeroed record. Only addresses of the extension and the
// streams are stored, so the caller must keep both alive while the record is in use.
void MpegPSMuxer::FillParam(const MpegPSParam& param, XqempegMuxExtension* extension,
                            XqempegMuxStream* streams, uint32_t stream_count,
                            XqempegMuxParam& out) {
  out = XqempegMuxParam{};
  const int format = param.GetStreamFormat();
  static const uint32_t kCodes[] = {1, 2, 0};
  // Checked before the table is indexed. Formats 0, 1 and 2 become codec codes 1, 2 and 0.
  if (format < 0 || format > 2)
    throw std::invalid_argument(
        "[MpegPSMuxer::InitParam] MpegPSParam::GetStreamFormat() returns invalid stream format.");
  out.format = kCodes[format];
  out.pack_size = static_cast<uint32_t>(param.GetPackSize());
  out.constant20 = 1;
  out.option2 = param.GetOption2() ? 1 : 0;
  out.option3 = param.GetOption3() ? 1 : 0;
  out.option4 = param.GetOption4() ? 1 : 0;
  out.constant30 = 1;
  out.constant31 = 1;
  out.stream_count = stream_count;
  if (param.GetOption1() && extension) {
    *extension = XqempegMuxExtension{{100, 0, 0, 0, 1}};
    out.extension = extension;
  }
  out.streams = stream_count ? streams : nullptr;
}

uint8_t MpegPSMuxer::VideoFlags(const MpegVideoUnit& unit) {
  uint8_t f = kXqempegMuxVideo;
  if (unit.GetGopHeaderOffset() != -1) f |= kXqempegMuxGopStart;
  if (unit.HasSequenceEndCode()) f |= kXqempegMuxSequenceEnd;
  if (unit.IsFrameEnd()) f |= kXqempegMuxFrameEnd;
  // Picture coding type 3 is a B picture in MPEG video; other types are marked as reference
  // pictures.
  if (unit.GetPictureCodingType() != 3) f |= kXqempegMuxReference;
  return f;
}

// Packs the format into the layout the LPCM parser reads from header byte 5. 96000 Hz, 20 bits and
// 6 channels give 0x10 | 0x40 | 5 = 0x55. Sizes other than 16 and 20 are coded as 24 bits.
uint8_t MpegPSMuxer::LpcmFormat(int sample_rate, int bits_per_sample, int channels) {
  uint8_t f = bits_per_sample == 16 ? 0x00 : bits_per_sample == 20 ? 0x40 : 0x80;
  if (sample_rate == 96000) f |= 0x10;
  f |= static_cast<uint8_t>((channels - 1) & 7);
  return f;
}

boost::intrusive_ptr<MpegPSMuxer> MpegPSMuxer::CreateInstance(const MpegPSParamPtr& param,
                                                              const std::string& codec_path) {
  if (!param) throw std::logic_error("[MpegPSMuxer::CreateInstance] param is null.");
  return new detail::MpegPSMuxer(param, codec_path);
}

}  // namespace qvmpeg
