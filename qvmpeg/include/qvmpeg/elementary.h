// The elementary-stream interface family: a source of byte units that also reports its
// stream's info, units with up to three times on the 27 MHz clock, and one typed trio per
// format. Parsers, timers, reorderers, decoders and the readers are all written against these.
// Pure interfaces; each reaches qvstream::Object only through virtual bases.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvmpeg {

// Time flag bits of MpegElmUnit::GetTimeFlags.
enum TimeFlag : int { kTimePTS = 1, kTimeDTS = 2, kTimePTT = 4 };

// Stream-type codes of MpegElmInfo::GetStreamType.
enum StreamTypeCode : int {
  kStreamMpeg1Video = 1,
  kStreamMpeg2Video = 2,
  kStreamMpegAudio = 3,
  kStreamPrivateData = 6,
  kStreamAacAdts = 0x0F,
  kStreamAc3 = 0x81,
  kStreamVela8ChPcm = 0x83,
  kStreamDvdLpcm = 0x801,
  kStreamDvdSubPicture = 0x802,
  kStreamAstraAn0073 = 0x803,
};

class MpegElmInfo : public virtual qvstream::Object {
 public:
  virtual int GetStreamType() const = 0;
  virtual int GetBitRate() const = 0;     // bit/s
  virtual int GetBufferSize() const = 0;  // decoder buffer in bytes
};
using MpegElmInfoPtr = boost::intrusive_ptr<MpegElmInfo>;

class MpegElmUnit : public virtual qvstream::ContinuousBufferUnit {
 public:
  virtual int GetTimeFlags() const = 0;
  virtual int64_t GetPTS() const = 0;
  virtual int64_t GetDTS() const = 0;
  virtual int64_t GetPTT() const = 0;
};
using MpegElmUnitPtr = boost::intrusive_ptr<MpegElmUnit>;

class MpegElmSource : public virtual qvstream::ContinuousBufferSource {
 public:
  // Null before activation has found the stream's format.
  virtual void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) = 0;
  boost::intrusive_ptr<MpegElmInfo> GetElmInfo() {
    boost::intrusive_ptr<MpegElmInfo> info;
    GetInfo(info);
    return info;
  }
  // Null at the end, when inactive, and for a unit of another class.
  boost::intrusive_ptr<MpegElmUnit> NextTypedUnit() { return PullAs<MpegElmUnit>(); }
};
using MpegElmSourcePtr = boost::intrusive_ptr<MpegElmSource>;

// Helper for the typed info getters: the source's info as the format's own info, or null.
template <class Info>
boost::intrusive_ptr<Info> InfoAs(MpegElmSource& source) {
  boost::intrusive_ptr<MpegElmInfo> info;
  source.GetInfo(info);
  return boost::intrusive_ptr<Info>(dynamic_cast<Info*>(info.get()));
}

// One coded picture (a frame or one field) with the headers in front of it. Offsets are byte
// offsets of start codes in the unit's buffer, -1 when the header is not in the unit.
class MpegVideoUnit : public virtual MpegElmUnit {
 public:
  virtual bool IsFrameStart() const = 0;
  virtual bool IsFrameEnd() const = 0;
  virtual bool HasSequenceEndCode() const = 0;
  virtual int GetSequenceHeaderOffset() const = 0;
  virtual int GetSequenceExtensionOffset() const = 0;
  virtual int GetGopHeaderOffset() const = 0;
  virtual int GetPictureHeaderOffset() const = 0;
  virtual int GetPictureCodingExtensionOffset() const = 0;
  virtual int GetPictureCodingType() const = 0;  // 1 I, 2 P, 3 B, 4 D
  virtual int GetDisplayFieldCount() const = 0;  // 1, 2, 3, 4 or 6
  virtual int GetPictureStructure() const = 0;   // 1 top, 2 bottom, 3 frame
  // The name the system layer's adjusters read the field count by.
  int GetFieldCount() const { return GetDisplayFieldCount(); }
};
using MpegVideoUnitPtr = boost::intrusive_ptr<MpegVideoUnit>;

// MPEG audio.
class MpegAudioInfo : public virtual MpegElmInfo {
 public:
  virtual int GetSampleRate() const = 0;
  virtual bool GetProtectionBit() const = 0;  // true: no CRC after the header
  virtual int GetMode() const = 0;            // 0 stereo, 1 joint, 2 dual, 3 single
  virtual bool GetCopyright() const = 0;
  virtual bool GetOriginal() const = 0;
  virtual int GetEmphasis() const = 0;
};
using MpegAudioInfoPtr = boost::intrusive_ptr<MpegAudioInfo>;

class MpegAudioUnit : public virtual MpegElmUnit {
 public:
  virtual boost::intrusive_ptr<MpegAudioInfo> GetInfo() const = 0;
  virtual int GetSamplesPerFrame() const = 0;  // 384, 576 or 1152
  int GetSampleCount() const { return GetSamplesPerFrame(); }
};
using MpegAudioUnitPtr = boost::intrusive_ptr<MpegAudioUnit>;

class MpegAudioSource : public virtual MpegElmSource {
 public:
  boost::intrusive_ptr<MpegAudioUnit> NextTypedUnit() {
    boost::intrusive_ptr<MpegElmUnit> u = MpegElmSource::NextTypedUnit();
    return boost::intrusive_ptr<MpegAudioUnit>(dynamic_cast<MpegAudioUnit*>(u.get()));
  }
};
using MpegAudioSourcePtr = boost::intrusive_ptr<MpegAudioSource>;

// AC-3 (ATSC A/52 syncframes).
class Ac3Info : public virtual MpegElmInfo {
 public:
  virtual int GetFscod() const = 0;        // 0 48 kHz, 1 44.1 kHz, 2 32 kHz
  virtual int GetBitRateCode() const = 0;  // frmsizecod >> 1, 0 to 18
  virtual int GetBsmod() const = 0;
  virtual int GetAcmod() const = 0;
  virtual int GetCmixlev() const = 0;
  virtual int GetSurmixlev() const = 0;
  virtual int GetDsurmod() const = 0;
  virtual bool GetLfeon() const = 0;
  virtual int GetDialnorm() const = 0;
  virtual bool GetAudprodie() const = 0;
  virtual int GetMixlevel() const = 0;
  virtual int GetRoomtyp() const = 0;
  virtual bool GetCopyrightb() const = 0;
  virtual bool GetOrigbs() const = 0;
  virtual bool Reserved14() const = 0;
  virtual int Reserved15() const = 0;
  virtual int Reserved16() const = 0;
  virtual int Reserved17() const = 0;
  virtual int Reserved18() const = 0;
  virtual int Reserved19() const = 0;
  int GetSampleRateCode() const { return GetFscod(); }
};
using Ac3InfoPtr = boost::intrusive_ptr<Ac3Info>;

class Ac3Unit : public virtual MpegElmUnit {
 public:
  virtual boost::intrusive_ptr<Ac3Info> GetInfo() const = 0;
};
using Ac3UnitPtr = boost::intrusive_ptr<Ac3Unit>;

class Ac3Source : public virtual MpegElmSource {
 public:
  boost::intrusive_ptr<Ac3Unit> NextTypedUnit() {
    boost::intrusive_ptr<MpegElmUnit> u = MpegElmSource::NextTypedUnit();
    return boost::intrusive_ptr<Ac3Unit>(dynamic_cast<Ac3Unit*>(u.get()));
  }
};
using Ac3SourcePtr = boost::intrusive_ptr<Ac3Source>;

// DVD LPCM.
class VobPcmInfo : public virtual MpegElmInfo {
 public:
  virtual int GetSampleRate() const = 0;     // 48000 or 96000
  virtual int GetChannels() const = 0;       // 1 to 8
  virtual int GetBitsPerSample() const = 0;  // 16, 20 or 24
};
using VobPcmInfoPtr = boost::intrusive_ptr<VobPcmInfo>;

class VobPcmUnit : public virtual MpegElmUnit {
 public:
  virtual boost::intrusive_ptr<VobPcmInfo> GetInfo() const = 0;
};
using VobPcmUnitPtr = boost::intrusive_ptr<VobPcmUnit>;

class VobPcmSource : public virtual MpegElmSource {
 public:
  boost::intrusive_ptr<VobPcmUnit> NextTypedUnit() {
    boost::intrusive_ptr<MpegElmUnit> u = MpegElmSource::NextTypedUnit();
    return boost::intrusive_ptr<VobPcmUnit>(dynamic_cast<VobPcmUnit*>(u.get()));
  }
};
using VobPcmSourcePtr = boost::intrusive_ptr<VobPcmSource>;

// Vela 8-channel PCM (plain MpegElmInfo / MpegElmUnit bases: the own slots extend theirs).
class Vela8ChPcmInfo : public MpegElmInfo {
 public:
  virtual int GetSampleRate() const = 0;  // 48000
};
using Vela8ChPcmInfoPtr = boost::intrusive_ptr<Vela8ChPcmInfo>;

class Vela8ChPcmUnit : public MpegElmUnit {
 public:
  virtual boost::intrusive_ptr<Vela8ChPcmInfo> GetInfo() const = 0;
  virtual uint32_t GetSampleCount() const = 0;  // samples per channel
};
using Vela8ChPcmUnitPtr = boost::intrusive_ptr<Vela8ChPcmUnit>;

class Vela8ChPcmSource : public virtual MpegElmSource {
 public:
  boost::intrusive_ptr<Vela8ChPcmUnit> NextTypedUnit() { return PullAs<Vela8ChPcmUnit>(); }
};
using Vela8ChPcmSourcePtr = boost::intrusive_ptr<Vela8ChPcmSource>;

// ASTRA AN-0073 ancillary data.
class AstraAn0073Info : public MpegElmInfo {};
using AstraAn0073InfoPtr = boost::intrusive_ptr<AstraAn0073Info>;

class AstraAn0073Unit : public MpegElmUnit {
 public:
  virtual boost::intrusive_ptr<AstraAn0073Info> GetInfo() const = 0;
};
using AstraAn0073UnitPtr = boost::intrusive_ptr<AstraAn0073Unit>;

class AstraAn0073Source : public virtual MpegElmSource {
 public:
  boost::intrusive_ptr<AstraAn0073Unit> NextTypedUnit() { return PullAs<AstraAn0073Unit>(); }
};
using AstraAn0073SourcePtr = boost::intrusive_ptr<AstraAn0073Source>;

}  // namespace qvmpeg
