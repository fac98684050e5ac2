// The export loader: the host export module's bridge to the engine and to the main program.
// It loads the engine module, builds a job from the project text the main program handed back
// plus the engine's host-timeline source, relays the engine's notifications and the source's
// requests to its client, and allocates and delivers the host's samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/guid.h"
#include "tpi/formats.h"
#include "vntkrnl/vntkrnl.h"
#include "win/types.h"

namespace hostexport {

// The loader's client (the compile's executer). Types: 0 finished (arg non-zero: the job
// ended on an error, arg its status), 1 stream arg needed in this pass, 2 pass started,
// 3 a message (arg: the text, or the warning status). The argument is pointer-sized.
class CVNTMsgHandler {
 public:
  virtual ~CVNTMsgHandler() = default;
  virtual int OnMessage(int type, intptr_t arg) = 0;
};

class CVNTLoader {
 public:
  virtual ~CVNTLoader() = default;
  virtual int SetMsgHandler(CVNTMsgHandler* handler) = 0;
  virtual void SetOwnerWindow(win::HWND window) = 0;
  virtual int SetStreamDesc(const TPIStreamFormat* desc) = 0;
  virtual int SetTitle(const char* text) = 0;
  virtual int SetSharedValues(uint32_t value1, uint32_t value2) = 0;
  // 0 settings kept, 1 the program or the exchange could not be set up, 2 no settings came back.
  virtual int RunSettingsProgram(int program_index) = 0;
  virtual win::BOOL CreateJob(int* pass_count) = 0;
  virtual win::BOOL CollectBurnItems() = 0;
  virtual win::BOOL StopJob() = 0;
  virtual win::BOOL AllocateSample(TPISample** out, const TPIStreamFormat* format) = 0;
  virtual win::BOOL SetSourceParam(void* value) = 0;
  virtual win::BOOL BuildBurnArguments() = 0;
  virtual win::BOOL GetRequiredFormats(int kind, TPIStreamFormat* out) = 0;
  // Gives back a sample that was allocated and never delivered (a delivered one, even a
  // refused one, belongs to the engine).
  virtual win::BOOL ReleaseSample(TPISample* sample) = 0;
};

// 1 and the loader when the engine loaded and gave a job manager; 0 otherwise.
int CreateVNTLoader(CVNTLoader** out, int client_code);

// The exchange with the main program.
inline constexpr uint32_t kSharedMemorySize = 0x100000;
inline constexpr size_t kSharedHeader = 32;
inline constexpr const char* kHostTimelineClass = "{1ACACAB9-8A75-474d-AC00-097C2814E1C1}";

// Offsets of the parameter block (VNTHostSourceParams, 1028 bytes).
inline constexpr size_t kBlockVideo = 0;
inline constexpr size_t kBlockAudio = 120;
inline constexpr size_t kBlockValue1 = 240;
inline constexpr size_t kBlockValue2 = 244;
inline constexpr size_t kBlockTitle = 248;
inline constexpr size_t kBlockEventName = 508;
inline constexpr size_t kBlockMemoryName = 768;
inline constexpr size_t kBlockText = 260;

// "TVUExpPropEvent<pid>": the event's name as it travels in the block.
std::string EventName(long process_id);
// The braced registry form of a GUID into buffer; 0 when it does not fit (39 bytes needed).
int FormatGuid(const platform::Guid& guid, char* buffer, size_t size);
// The system objects behind a name: private to the user, never a path.
std::string SystemObjectName(const std::string& name);
// The settings program of an index beside the "DestDir" folder; false for another index or
// without the setting.
bool GetProgramPath(std::string* path, int program_index);

}  // namespace hostexport
