// The settings exchange with the main program: the parameter block goes out through a block
// of named shared memory, the program runs with "/Plugin" and "/ParamExMMF", and the project
// text it writes back is kept for the job.
#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "loader_internal.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "win/window.h"

// Carries the export settings to a separate program and brings its answer back. The setters fill
// block_, and RunSettingsProgram copies it behind a header into a fresh shared-memory object,
// starts the program, pumps window messages until it ends, and keeps the returned text and two
// header words. FixNames supplies the names of the event and the memory, and without a memory name
// RunSettingsProgram gives up. While running_ is set, SetSharedValues also writes into the live
// object and posts the event.
extern char** environ;

namespace hostexport {

namespace {

constexpr const char* kCommonKey = "SOFTWARE\\Veltrane\\Transvue 3\\Common";

// Copies at most kBlockText - 1 bytes, so the field always ends in a zero. Clearing the whole
// field first keeps the tail of an earlier, longer text out of the block; a null text just empties
// it.
void CopyText(uint8_t* field, const char* text) {
  size_t n = text ? strnlen(text, kBlockText - 1) : 0;
  std::memset(field, 0, kBlockText);
  if (n) std::memcpy(field, text, n);
}

// A mapping of a shared-memory object, bounded by the object's real size.
class SharedView {
 public:
  // Any failure leaves data_ null, so callers test data() before they use Word or SetWord, which
  // check only the size. An object smaller than the header is refused, so size() - kSharedHeader
  // cannot wrap once data() is set.
  SharedView(int fd, bool writable) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < off_t(kSharedHeader)) return;
    size_ = size_t(st.st_size);
    void* p =
        mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
  }
  ~SharedView() {
    if (data_) munmap(data_, size_);
  }
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint32_t Word(size_t offset) const {
    uint32_t v = 0;
    // memcpy copes with any alignment; a word that would cross the end reads as 0.
    if (offset + 4 <= size_) std::memcpy(&v, data_ + offset, 4);
    return v;
  }
  void SetWord(size_t offset, uint32_t v) {
    if (offset + 4 <= size_) std::memcpy(data_ + offset, &v, 4);
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Each exchange makes its object anew; one left behind by a process that died is replaced.
int CreateExclusive(const std::string& object) {
  // O_EXCL makes the call fail rather than join an existing object. Unlinking removes only the
  // name, so the second attempt creates a separate object; it is tried once.
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    shm_unlink(object.c_str());
    fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  return fd;
}

void PumpMessages() {
  win::MSG msg;
  // Drains what is queued and returns without blocking when the queue is empty.
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
}

}  // namespace

std::string EventName(long process_id) {
  return "TVUExpPropEvent" + std::to_string(process_id);
}

int FormatGuid(const platform::Guid& guid, char* buffer, size_t size) {
  // The text form is 38 characters, so 39 bytes are needed with the closing zero. Returns 1 on
  // success and 0 otherwise, leaving the buffer untouched.
  if (!buffer || size < 39) return 0;
  const std::string text = platform::GuidToString(guid);
  if (text.size() != 38) return 0;
  std::memcpy(buffer, text.c_str(), 39);
  return 1;
}

std::string SystemObjectName(const std::string& name) {
  std::string safe;
  // POSIX object names take one leading slash and no others, so separators become underscores. For
  // user 1000, "a/b" becomes "/tv3-1000-a_b".
  for (char c : name) safe += (c == '/' || c == '\\' || c == 0) ? '_' : c;
  return "/tv3-" + std::to_string(getuid()) + "-" + safe;
}

bool GetProgramPath(std::string* path, int program_index) {
  if (program_index != 0 && program_index != 1) return false;
  std::optional<std::string> dir =
      platform::registry::GetString(platform::registry::Root::LocalMachine, kCommonKey, "DestDir");
  // Only a full path: a relative one would start whatever lies in the host's current folder.
  if (!dir || dir->empty() || (*dir)[0] != '/') return false;
  std::string p = *dir;
  if (p.back() != '/' && p.back() != '\\') p += '/';
  p += program_index == 0 ? "Transvue3" : "Transvue3Wizard";
  // The whole path must stay below 260 characters; *path is written only on success.
  if (p.size() >= 260) return false;
  *path = p;
  return true;
}

bool LaunchProgram(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // argv borrows the strings' own storage and must end in a null pointer; program and args outlive
  // the spawn call. When pid is given, the caller has to reap the child.
  argv.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  if (pid) {
    *pid = child;
  } else {
    // Nobody waits for the program: a thread of its own reaps it when it ends.
    std::thread([child] {
      int status;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return true;
}

void CVNTInternalLoader::FixNames() {
  const std::string event = EventName(long(getpid()));
  CopyText(block_.bytes + kBlockEventName, event.c_str());
  event_object_ = SystemObjectName(event);
  // The count starts at 0, so a waiter blocks until SetSharedValues posts.
  sem_t* s = sem_open(event_object_.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (s == SEM_FAILED && errno == EEXIST) {
    sem_unlink(event_object_.c_str());
    s = sem_open(event_object_.c_str(), O_CREAT | O_EXCL, 0600, 0);
  }
  // SEM_FAILED is stored as null, because CloseEvent and SetSharedValues test event_ against null.
  event_ = s == SEM_FAILED ? nullptr : s;

  platform::Guid guid;
  char text[39];
  if (platform::NewGuid(&guid) && FormatGuid(guid, text, sizeof text)) {
    const std::string name = std::string("VNTExpApp") + text;
    CopyText(block_.bytes + kBlockMemoryName, name.c_str());
  }
}

void CVNTInternalLoader::CloseEvent() {
  if (!event_) return;
  sem_close(static_cast<sem_t*>(event_));
  sem_unlink(event_object_.c_str());
  // Clearing the pointer makes a second call do nothing.
  event_ = nullptr;
}

int CVNTInternalLoader::SetStreamDesc(const TPIStreamFormat* desc) {
  if (!desc || (desc->kind != 0 && desc->kind != 1)) return 0;  // no slot for it
  // Kind 0 goes to the video slot and kind 1 to the audio slot; desc must offer 120 readable
  // bytes.
  std::memcpy(block_.bytes + (desc->kind == 0 ? kBlockVideo : kBlockAudio), desc, 120);
  return 1;
}

int CVNTInternalLoader::SetTitle(const char* text) {
  CopyText(block_.bytes + kBlockTitle, text);
  return 1;
}

int CVNTInternalLoader::SetSharedValues(uint32_t value1, uint32_t value2) {
  std::memcpy(block_.bytes + kBlockValue1, &value1, 4);
  std::memcpy(block_.bytes + kBlockValue2, &value2, 4);
  // With no program running the block alone is enough, since RunSettingsProgram copies it whole at
  // the start.
  if (!running_.load()) return 1;
  const char* name = reinterpret_cast<const char*>(block_.bytes + kBlockMemoryName);
  int fd = shm_open(SystemObjectName(name).c_str(), O_RDWR, 0);
  if (fd < 0) return 1;
  {
    SharedView view(fd, true);
    if (view.data() && view.size() >= 16) {
      view.SetWord(8, value1);
      view.SetWord(12, value2);
      // Posted after both words are written, so a woken reader finds the new values.
      if (event_) sem_post(static_cast<sem_t*>(event_));
    }
  }
  close(fd);
  return 1;
}

// Returns 0 when a text was taken, 2 when the program ended without setting the first word to 1,
// and 1 for other failures.
int CVNTInternalLoader::RunSettingsProgram(int program_index) {
  std::string program;
  if (!GetProgramPath(&program, program_index)) return 1;
  const std::string name(reinterpret_cast<const char*>(block_.bytes + kBlockMemoryName));
  if (name.empty()) return 1;
  const std::string object = SystemObjectName(name);
  int fd = CreateExclusive(object);
  if (fd < 0) return 1;
  int result = 1;
  // A new object has size 0, which SharedView would refuse, so it is sized before mapping.
  if (ftruncate(fd, off_t(kSharedMemorySize)) == 0) {
    bool ready = false;
    {
      SharedView out(fd, true);
      if (out.data() && out.size() >= kSharedHeader + sizeof block_.bytes) {
        // The first word goes out as the object's size and must come back as 1. A program that
        // quits without answering leaves the size there, which gives result 2.
        out.SetWord(0, kSharedMemorySize);
        std::memcpy(out.data() + kSharedHeader, block_.bytes, sizeof block_.bytes);
        ready = true;
      }
    }
    pid_t pid = -1;
    // The argument carries the block's name, not the form SystemObjectName makes of it.
    const std::vector<std::string> args = {std::string("/Plugin") + kHostTimelineClass,
                                           "/ParamExMMF:" + name};
    if (ready && LaunchProgram(program, args, &pid)) {
      running_.store(1);
      int status = 0;
      for (;;) {
        // Polling every 100 ms instead of blocking lets the host's windows handle messages
        // meanwhile. An interrupted wait is retried; any other error ends the loop.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        usleep(100 * 1000);
        PumpMessages();
      }
      running_.store(0);
      // Mapped anew, so the size is the one the object has after the program ended.
      SharedView in(fd, false);
      if (in.data()) {
        if (in.Word(0) != 1) {
          result = 2;
        } else {
          const char* text = reinterpret_cast<const char*>(in.data() + kSharedHeader);
          const size_t room = in.size() - kSharedHeader;
          const size_t n = strnlen(text, room);
          if (n < room) {  // a text without its zero inside the block is not taken
            burn_request_ = int(in.Word(24));
            start_argument_ = int(in.Word(28));
            // Allocated with malloc to match the free of result_text_; the old text is released
            // only once the new copy exists.
            char* copy = static_cast<char*>(malloc(n + 1));
            if (copy) {
              std::memcpy(copy, text, n);
              copy[n] = 0;
              free(result_text_);
              result_text_ = copy;
              result = 0;
            }
          }
        }
      }
    }
  }
  close(fd);
  shm_unlink(object.c_str());
  return result;
}

}  // namespace hostexport
