// What the AVI target and its private filters share: the class and interface ids, the frame
// server interfaces the source filters pull through, the configuration interfaces of the
// source and ACM-wrapper filters, the graph-event sink, and the video format record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dshow/filters.h"

namespace avidst {

using dshow::GUID;
using dshow::HRESULT;
using dshow::IID;

extern const GUID CLSID_VideoSource;  // in "vntdssrc.ax"
extern const GUID CLSID_AudioSource;  // in "vntdssrc.ax"
extern const GUID CLSID_AcmWrapper;   // in "audcompwrap.ax"
extern const GUID CLSID_FhMP3Flt;     // in "dsqmp3enc.ax"
extern const IID IID_IVideoFrameServer;
extern const IID IID_IAudioFrameServer;
extern const IID IID_IVideoSourceConfig;
extern const IID IID_IAudioSourceConfig;
extern const IID IID_IAcmWrapperConfig;
extern const IID IID_IAMStreamConfig;
extern const IID IID_IGraphEventsTarget;
extern const IID IID_IClassFactory;
extern const IID IID_IConfigFhMP3Encoder;

extern const GUID MEDIATYPE_Video;
extern const GUID MEDIATYPE_Stream;
extern const GUID MEDIASUBTYPE_Avi;
extern const GUID MEDIASUBTYPE_RGB24;
extern const GUID MEDIASUBTYPE_RGB32;
extern const GUID MEDIASUBTYPE_YUY2;
extern const GUID MEDIASUBTYPE_UYVY;
extern const GUID MEDIASUBTYPE_MPEG1AudioPayload;
extern const GUID FORMAT_VideoInfo;
// The uncompressed subtype that stands for "no compressor" in the settings.
extern const GUID kUncompressedSubtype;

constexpr HRESULT HRESULT_DISK_FULL = static_cast<HRESULT>(0x80070070u);
constexpr HRESULT HRESULT_PATH_NOT_FOUND = static_cast<HRESULT>(0x80070003u);
constexpr HRESULT HRESULT_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT HRESULT_NO_OUTPUT_NAME = static_cast<HRESULT>(0x80070052u);
constexpr HRESULT HRESULT_MOD_NOT_FOUND = static_cast<HRESULT>(0x8007007Eu);
constexpr HRESULT HRESULT_WRITE_FAULT = static_cast<HRESULT>(0x8007001Du);

// Graph events.
constexpr int32_t EC_COMPLETE = 1;
constexpr int32_t EC_USERABORT = 2;
constexpr int32_t EC_ERRORABORT = 3;

// The subtype of a four-character code: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr GUID FourccSubtype(uint32_t fourcc) {
  return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
// The four-character code of a subtype made by FourccSubtype; 0 for any other GUID.
uint32_t FourccOf(const GUID& subtype);

#pragma pack(push, 1)
struct RECT {
  int32_t left, top, right, bottom;
};
struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  uint32_t dwBitRate;
  uint32_t dwBitErrorRate;
  int64_t AvgTimePerFrame;  // 100 ns units
  BITMAPINFOHEADER bmiHeader;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);

// The video header of a media type; null when it carries none.
const VIDEOINFOHEADER* VideoHeaderOf(const dshow::MediaType& mt);
const dshow::WAVEFORMATEX* WaveFormatOf(const dshow::MediaType& mt);

// Receives the events a filter raises while the graph runs (any thread).
class IGraphEvents {
 public:
  virtual ~IGraphEvents() = default;
  virtual void NotifyEvent(int32_t code, intptr_t param1, intptr_t param2) = 0;
};

// Lets a filter raise graph events; the graph's owner sets the sink before running it.
class IGraphEventsTarget : public virtual dshow::IUnknown {
 public:
  virtual HRESULT SetEventSink(IGraphEvents* sink) = 0;
};

// The media type of a source filter's output pin.
class IAMStreamConfig : public virtual dshow::IUnknown {
 public:
  virtual HRESULT SetFormat(const dshow::MediaType* mt) = 0;
  virtual HRESULT GetFormat(dshow::MediaType* mt) = 0;
};

// Served by the target instance: the video source filter pulls one frame per media sample.
class IVideoFrameServer : public virtual dshow::IUnknown {
 public:
  // Four words: width, height, destination stride in bytes, colour kind (0 YUY2, 1 RGB24,
  // 2 RGB32).
  virtual HRESULT StartVideoFrameServer(const uint32_t* format) = 0;
  // Fills the destination of `size` bytes with the next frame; S_FALSE at the end.
  virtual HRESULT DeliverFrame(uint8_t* destination, uint32_t size) = 0;
  // The next frame as the sample's bytes: filled in, or lent where the server can.
  virtual HRESULT DeliverFrameTo(dshow::MediaSample* sample) {
    uint8_t* p = nullptr;
    sample->GetPointer(&p);
    return DeliverFrame(p, static_cast<uint32_t>(sample->GetSize()));
  }
  virtual HRESULT StopVideoFrameServer() = 0;
};

class IAudioFrameServer : public virtual dshow::IUnknown {
 public:
  // Four words: sample rate, bits per sample, channels, block alignment.
  virtual HRESULT StartAudioFrameServer(const uint32_t* format) = 0;
  // Fills at most `size` bytes; the sample frames written go to *count; S_FALSE at the end.
  virtual HRESULT DeliverSamples(uint8_t* destination, uint32_t size, int32_t* count) = 0;
  virtual HRESULT StopAudioFrameServer() = 0;
};

class IVideoSourceConfig : public virtual dshow::IUnknown {
 public:
  virtual HRESULT SetFrameServer(IVideoFrameServer* server) = 0;
};
class IAudioSourceConfig : public virtual dshow::IUnknown {
 public:
  virtual HRESULT SetFrameServer(IAudioFrameServer* server) = 0;
};

// The ACM-wrapper encoder: driver identifier, format tag and zero-based format position.
class IAcmWrapperConfig : public virtual dshow::IUnknown {
 public:
  virtual HRESULT SetAcmFormat(uint32_t driver_id, uint32_t format_tag, uint32_t format_index) = 0;
};

// The 28-byte block of the MP3 encoder filter, exchanged by value, and its configuration
// interface (declared with external linkage: the filter lives in another module).
struct FhMP3Param {
  int32_t quality;
  int32_t paddingMode;
  int32_t bitRate;
  int16_t dualMono;
  uint8_t reserved1[2];
  int32_t vbrQuality;
  int16_t privateFlag;
  int16_t copyrightFlag;
  int16_t originalFlag;
  uint8_t reserved2[2];
};
static_assert(sizeof(FhMP3Param) == 28);
class IConfigFhMP3Encoder : public virtual dshow::IUnknown {
 public:
  virtual HRESULT GetParam(FhMP3Param* out) = 0;
  virtual HRESULT SetParam(const FhMP3Param* in) = 0;
};

class IClassFactory : public virtual dshow::IUnknown {
 public:
  virtual HRESULT CreateInstance(dshow::IUnknown* outer, const dshow::IID& iid, void** out) = 0;
};

}  // namespace avidst
