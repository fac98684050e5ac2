// The video compression manager of the AVI target: installed compressor drivers, found by
// type and four-character code, opened for a purpose and sent messages; and the dialogs
// interface through which a compressor filter hands its driver's dialog and state on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "avidst/interfaces.h"

namespace avidst {

constexpr uint32_t ICTYPE_VIDEO = MakeFourcc('v', 'i', 'd', 'c');
constexpr uint32_t ICMODE_COMPRESS = 1;
constexpr uint32_t ICMODE_DECOMPRESS = 2;
constexpr uint32_t ICMODE_QUERY = 4;

constexpr uint32_t ICM_USER = 0x4000;
constexpr uint32_t ICM_RESERVED = 0x5000;
constexpr uint32_t ICM_GETSTATE = ICM_RESERVED + 0;
constexpr uint32_t ICM_SETSTATE = ICM_RESERVED + 1;
constexpr uint32_t ICM_CONFIGURE = ICM_RESERVED + 10;
constexpr uint32_t ICM_COMPRESS_FRAMES_INFO = ICM_USER + 70;
// The configure message's second word asks only whether there is a dialog.
constexpr uintptr_t ICMF_CONFIGURE_QUERY = 1;

constexpr intptr_t ICERR_OK = 0;
constexpr intptr_t ICERR_UNSUPPORTED = -1;
constexpr intptr_t ICERR_BADFORMAT = -2;
constexpr intptr_t ICERR_BADPARAM = -6;
constexpr intptr_t ICERR_BADSIZE = -7;
constexpr intptr_t ICERR_BADHANDLE = -8;
constexpr intptr_t ICERR_ABORT = -10;

// What a compressor is told before a run: the frame size, count and rate.
struct ICCOMPRESSFRAMES {
  uint32_t dwFlags;
  BITMAPINFOHEADER* lpbiOutput;
  intptr_t lOutput;
  BITMAPINFOHEADER* lpbiInput;
  intptr_t lInput;
  int32_t lStartFrame;
  int32_t lFrameCount;
  int32_t lQuality;
  int32_t lDataRate;
  int32_t lKeyRate;
  uint32_t dwRate;
  uint32_t dwScale;
  uint32_t dwOverheadPerFrame;
  uint32_t dwReserved2;
  void* GetData;
  void* PutData;
};

// One open compressor driver; it answers the messages it knows with ICERR_OK or a value, the
// others with ICERR_UNSUPPORTED.
class ICDriver {
 public:
  virtual ~ICDriver() = default;
  virtual intptr_t Message(uint32_t msg, uintptr_t p1, uintptr_t p2) = 0;
};
using ICDriverFactory = std::function<std::unique_ptr<ICDriver>(uint32_t mode)>;

// Installs a driver for a type and handler code (a later install of the same pair is ignored).
void ICInstall(uint32_t type, uint32_t handler, ICDriverFactory make);

struct ICInstance;
using HIC = ICInstance*;
// Type and handler match regardless of case; null when no driver of that code is installed.
HIC ICOpen(uint32_t type, uint32_t handler, uint32_t mode);
intptr_t ICSendMessage(HIC ic, uint32_t msg, uintptr_t p1, uintptr_t p2);
intptr_t ICClose(HIC ic);

inline bool ICQueryConfigure(HIC ic) {
  return ICSendMessage(ic, ICM_CONFIGURE, uintptr_t(-1), ICMF_CONFIGURE_QUERY) == ICERR_OK;
}

// Owns an open driver.
struct ICCloser {
  void operator()(ICInstance* ic) const { ICClose(ic); }
};
using UniqueHIC = std::unique_ptr<ICInstance, ICCloser>;

// A compressor filter over a compression-manager driver hands the driver's dialog, state and
// messages on through this interface of the filter.
extern const IID IID_IAMVfwCompressDialogs;
constexpr int VfwCompressDialog_Config = 0x01;
constexpr int VfwCompressDialog_About = 0x02;
constexpr int VfwCompressDialog_QueryConfig = 0x04;
constexpr int VfwCompressDialog_QueryAbout = 0x08;

class IAMVfwCompressDialogs : public virtual dshow::IUnknown {
 public:
  // A query dialog answers S_OK when the driver has that dialog; a shown one S_OK after OK.
  virtual HRESULT ShowDialog(int dialog, uintptr_t window) = 0;
  // With a null state, *size receives the size the state needs.
  virtual HRESULT GetState(void* state, int* size) = 0;
  virtual HRESULT SetState(const void* state, int size) = 0;
  virtual HRESULT SendDriverMessage(int msg, intptr_t p1, intptr_t p2) = 0;
};

}  // namespace avidst
