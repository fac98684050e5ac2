// Shared sections: a u32 size word, then the data, in one named object.
#include "qvipc/shared_section.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "named_object.h"
#include "qvipc/exception.h"

namespace qvipc {

namespace detail {

namespace {

// Without a text the format may take only the number; with one it takes the text first, then the
// number. Longer results are cut to 511 characters.
std::string Format(const char* format, const char* text, int value) {
  char buf[512];
  if (text)
    std::snprintf(buf, sizeof buf, format, text, value);
  else
    std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// `kind` is 0 when the object cannot be created or opened and 1 when it cannot be read or mapped.
// Callers pass errno as an argument, so it is read before the formatting can change it.
[[noreturn]] void Fail(const char* format, int kind, int error, const char* text = nullptr) {
  throw Exception(Format(format, text, error), kind, error);
}

constexpr const char* kCreateFailed =
    "[SharedSection::SharedSection] failed to CreateFileMapping(). Win32: %d";
constexpr const char* kOpenFailed =
    "[SharedSection::SharedSection] failed to OpenFileMappingA(). %s, Win32: %d";
constexpr const char* kMapFailed =
    "[SharedSection::SharedSection] failed to MapViewOfFile(). Win32: %d";

}  // namespace

// Holds one named object and maps it only when GetPt is first called. Nothing here locks view_, so
// threads that share a section must order their GetPt and ReleasePt calls themselves.
class SharedSection : public ::qvipc::SharedSection {
 public:
  enum class How { CreateOrJoin, Fresh, Reusable };

  SharedSection(How how, const std::string& name, const void* data, size_t size,
                const std::function<void(uint8_t*)>* fill = nullptr)
      : access_flags_(READ | WRITE), data_size_(size) {
    // The size word has 32 bits and the whole block, word included, must fit them too: 0xFFFFFFFB
    // bytes of data pass, 0xFFFFFFFC do not.
    if (size > std::numeric_limits<uint32_t>::max() - 4) Fail(kCreateFailed, 0, EINVAL);
    // Lays out the block: the size word at 0, the data from 4. `fill` goes first, so `data` would
    // overwrite it if both were given; with neither, only the size word is written.
    auto init = [&](uint8_t* p) {
      const uint32_t word = uint32_t(size);
      std::memcpy(p, &word, 4);
      if (fill) (*fill)(p + 4);
      if (data && size) std::memcpy(p + 4, data, size);
    };
    bool created = false;
    switch (how) {
      case How::Fresh:
        object_ = NamedObject::CreateFresh(name, size + 4, init);
        break;
      case How::Reusable:
        object_ = NamedObject::CreateFreshReusable(name, size + 4, init);
        break;
      case How::CreateOrJoin:
        object_ = NamedObject::CreateOrJoin(name, size + 4, init, &created);
        break;
    }
    if (!object_) Fail(kCreateFailed, 0, errno);
  }

  SharedSection(const std::string& name, uint32_t access_flags)
      : access_flags_(access_flags), opened_(true) {
    object_ = NamedObject::Open(name, (access_flags & WRITE) != 0, 4);
    if (!object_) Fail(kOpenFailed, 0, errno, name.c_str());
    // Read, not mapped: a mapping taken only for the size word cost a page fault and, in a
    // process of several threads, the unmapping's flush on every core it ran on.
    uint32_t word;
    if (!object_->Read(0, &word, 4)) Fail(kMapFailed, 1, errno);
    // The size word must describe the block exactly, or the data would reach past it.
    if (size_t(word) + 4 != object_->size()) Fail(kOpenFailed, 0, EINVAL, name.c_str());
    data_size_ = word;
  }

  // The destructor's body runs before object_ is destroyed, and ReleasePt still needs its size.
  ~SharedSection() override { ReleasePt(); }

  // Gives the same pointer until ReleasePt, after which it must not be used. The data starts 4
  // bytes past the start of the mapping, so a user that needs more than 4-byte alignment has to
  // round up itself.
  uint8_t* GetPt() override {
    if (view_) return view_ + 4;
    bool writable;
    // The flags are compared whole: WRITE alone gets through the opening constructor but throws
    // here.
    if (access_flags_ == (READ | WRITE))
      writable = true;
    else if (access_flags_ == READ)
      writable = false;
    else
      throw std::invalid_argument(
          Format("[SharedSection::GetPt] accessFlags must be READ|WRITE or READ. The specified "
                 "flags are: 0x%08x",
                 nullptr, int(access_flags_)));
    // What another process wrote is there already: its pages are mapped in one step.
    view_ = object_->Map(writable, opened_);
    if (!view_) Fail("[SharedSection::GetPt] failed to MapViewOfFile(). Win32: %d", 1, errno);
    return view_ + 4;
  }

  size_t GetSize() const override { return data_size_; }

  void ReleasePt() override {
    // The length is the whole object's, size word included, not GetSize(). The view is cleared
    // afterwards, so a second call does nothing and a later GetPt maps again.
    if (view_) munmap(view_, object_->size());
    view_ = nullptr;
  }

 private:
  std::unique_ptr<NamedObject> object_;
  uint32_t access_flags_;
  bool opened_ = false;
  uint8_t* view_ = nullptr;
  size_t data_size_ = 0;
};

}  // namespace detail

boost::shared_ptr<SharedSection> SharedSection::CreateInstance(const std::string& name,
                                                               size_t size) {
  return boost::shared_ptr<SharedSection>(
      new detail::SharedSection(detail::SharedSection::How::CreateOrJoin, name, nullptr, size));
}

boost::shared_ptr<SharedSection> SharedSection::CreateInstanceWithData(const std::string& name,
                                                                       const void* data,
                                                                       size_t size) {
  return boost::shared_ptr<SharedSection>(
      new detail::SharedSection(detail::SharedSection::How::CreateOrJoin, name, data, size));
}

boost::shared_ptr<SharedSection> SharedSection::CreateFreshInstance(const std::string& name,
                                                                    const void* data, size_t size) {
  return boost::shared_ptr<SharedSection>(
      new detail::SharedSection(detail::SharedSection::How::Fresh, name, data, size));
}

boost::shared_ptr<SharedSection> SharedSection::CreateReusableInstance(
    const std::string& name, size_t size, const std::function<void(uint8_t* data)>& fill) {
  // `fill` gets a pointer to the data, past the size word, and may write `size` bytes there.
  return boost::shared_ptr<SharedSection>(
      new detail::SharedSection(detail::SharedSection::How::Reusable, name, nullptr, size, &fill));
}

KeepReusableSections::KeepReusableSections() {
  // Paired with the destructor's call, so the user is counted for as long as this object lives.
  detail::AddKeptBlockUser();
}

KeepReusableSections::~KeepReusableSections() {
  detail::RemoveKeptBlockUser();
}

boost::shared_ptr<SharedSection> SharedSection::OpenInstance(const std::string& name,
                                                             uint32_t access_flags) {
  // The constructor throws when the object cannot be opened or its size word does not match, so a
  // returned pointer is not null.
  return boost::shared_ptr<SharedSection>(new detail::SharedSection(name, access_flags));
}

}  // namespace qvipc
