// Droplet files: the settings trailer, the launcher's icon slot and the writer.
#include "droplet/droplet_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "droplet/resource_section.h"

namespace droplet {

namespace {

// Unsigned addition wraps modulo 2^32, and the order of the bytes does not matter: 01 02 FF gives
// 258. Writer and reader both sum only the record, not the trailer.
uint32_t ByteSum(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += p[i];
  return sum;
}

// Every read of the image goes through here, so a short or odd image is never over-read.
template <typename T>
bool ReadAt(std::span<const uint8_t> bytes, uint64_t offset, T* out) {
  // The offset is tested first so that the subtraction cannot wrap. With 10 bytes, offset 8 and a
  // 4-byte T, 2 bytes remain and the read is refused, leaving *out untouched.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// Group icons by module and id, shared by the whole process; `lock` must be held for every use of
// `groups`.
struct IconTable {
  std::mutex lock;
  std::map<std::pair<platform::resources::ModuleHandle, uint32_t>, std::vector<IconImage>> groups;
};

// Built on the first call, so icons can be registered even while other files' static objects are
// still being set up.
IconTable& Icons() {
  static IconTable table;
  return table;
}

bool IsSlotImage(const std::vector<uint8_t>& data) {
  IconBitmapHeader h;
  return data.size() == kIconSlotSize && ReadAt(std::span<const uint8_t>(data), 0, &h) &&
         IsSlotIconHeader(h);
}

// The first 32x32 image of kIconSlotSize bytes in a group icon of the module.
bool GroupIconImage(platform::resources::ModuleHandle module, uint32_t id,
                    std::vector<uint8_t>* out) {
  // Held until the pixels are copied out, because a registration on another thread may replace the
  // vector being walked.
  IconTable& t = Icons();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.groups.find({module, id});
  if (it == t.groups.end()) return false;
  for (const IconImage& image : it->second) {
    if (image.width == 32 && image.height == 32 && image.data.size() == kIconSlotSize) {
      // The first image of the right dimensions and length decides: if its header does not fit,
      // later images are not tried.
      if (!IsSlotImage(image.data)) return false;
      *out = image.data;
      return true;
    }
  }
  return false;
}

// The first 32x32 entry of kIconSlotSize bytes of an .ico file.
bool IcoFileImage(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  bool found = false;
  uint8_t dir[6];
  if (fread(dir, 1, 6, f) == 6) {
    const uint16_t reserved = uint16_t(dir[0] | dir[1] << 8);
    const uint16_t type = uint16_t(dir[2] | dir[3] << 8);
    const uint16_t count = uint16_t(dir[4] | dir[5] << 8);
    if (reserved == 0 && type == 1 && count != 0) {
      for (uint16_t i = 0; i < count && !found; ++i) {
        uint8_t e[16];
        if (fseek(f, long(6 + 16 * i), SEEK_SET) != 0 || fread(e, 1, 16, f) != 16) break;
        // The top byte is widened before the shift, since a value of 128 or more shifted by 24
        // would not fit a signed int.
        const uint32_t bytes = uint32_t(e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24);
        const uint32_t offset = uint32_t(e[12] | e[13] << 8 | e[14] << 16 | uint32_t(e[15]) << 24);
        // Entries of another size are passed over, but a matching entry whose data cannot be read
        // or has the wrong header ends the search.
        if (e[0] != 32 || e[1] != 32 || bytes != kIconSlotSize) continue;
        std::vector<uint8_t> data(kIconSlotSize);
        if (fseek(f, long(offset), SEEK_SET) != 0 ||
            fread(data.data(), 1, data.size(), f) != data.size() || !IsSlotImage(data))
          break;
        *out = std::move(data);
        found = true;
      }
    }
  }
  fclose(f);
  return found;
}

bool WriteAll(FILE* f, const void* data, size_t size) {
  return fwrite(data, 1, size, f) == size;
}

// Copies at most size - 1 bytes and always terminates, so a longer text is cut silently. The
// launcher refuses a record with an unterminated field.
void CopyField(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

void RegisterGroupIcon(platform::resources::ModuleHandle module, uint32_t id,
                       std::vector<IconImage> images) {
  IconTable& t = Icons();
  std::lock_guard<std::mutex> hold(t.lock);
  // A second registration under the same module and id replaces the earlier images.
  t.groups[{module, id}] = std::move(images);
}

// Writes at the file's current position, record first, because the reader finds the trailer by
// counting back from the end. Success may only mean the bytes are buffered; the caller must still
// check fclose.
int AppendSettingsTrailer(FILE* file, uint32_t kind, const void* record, int length) {
  if (length <= 0 || !record) return -4;
  DropletTrailer trailer;
  std::memcpy(trailer.magic, kTrailerMagic, 4);
  trailer.kind = kind;
  trailer.length = uint32_t(length);
  trailer.checksum = ByteSum(record, size_t(length));
  if (!file || !WriteAll(file, record, size_t(length)) || !WriteAll(file, &trailer, sizeof trailer))
    return -5;
  return 0;
}

int ReadSettingsTrailer(const char* path, uint32_t kind, void* record, int length) {
  if (!path || length < 0) return -5;
  FILE* f = fopen(path, "rb");
  if (!f) return -5;
  // Stands for a file shorter than a trailer, a failed seek or read, and a wrong magic or kind. A
  // stored kind of 0 matches whatever kind is asked for.
  int result = -3;
  DropletTrailer trailer;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && st.st_size >= off_t(sizeof trailer) &&
      fseeko(f, st.st_size - off_t(sizeof trailer), SEEK_SET) == 0 &&
      fread(&trailer, sizeof trailer, 1, f) == 1 &&
      std::memcmp(trailer.magic, kTrailerMagic, 4) == 0 &&
      (trailer.kind == 0 || trailer.kind == kind)) {
    // A length of 0 only asks for the stored size: neither the record nor the checksum is looked
    // at, and a size too big for an int gives -4.
    if (length == 0) {
      result = trailer.length <= 0x7FFFFFFF ? int(trailer.length) : -4;
    } else if (trailer.length != uint32_t(length)) {
      result = -4;
    } else if (st.st_size < off_t(sizeof trailer) + length || !record) {
      result = -4;  // a truncated file cannot hold the record it announces
    } else if (fseeko(f, st.st_size - off_t(sizeof trailer) - length, SEEK_SET) != 0 ||
               fread(record, 1, size_t(length), f) != size_t(length)) {
      result = -5;
    } else {
      // The record is already filled when the sums differ, so callers may use it only if the
      // result equals the length they asked for.
      result = ByteSum(record, size_t(length)) == trailer.checksum ? length : -1;
    }
  }
  fclose(f);
  return result;
}

long FindIconSlot(std::span<const uint8_t> image) {
  Elf64_Ehdr eh;
  // Section headers are read below as an array of Elf64_Shdr, so the stored entry size must match.
  // The index test also refuses an image without sections.
  if (!ReadAt(image, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return -1;
  Elf64_Shdr names;
  if (!ReadAt(image, eh.e_shoff + uint64_t(eh.e_shstrndx) * sizeof(Elf64_Shdr), &names)) return -1;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!ReadAt(image, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), &sh)) return -1;
    if (sh.sh_type != SHT_PROGBITS || sh.sh_name >= names.sh_size) continue;
    // The array has room for the closing zero, and comparing all six bytes keeps a longer name
    // such as ".rsrc2" from matching.
    char name[sizeof kResourceSectionName] = {};
    const uint64_t at = names.sh_offset + sh.sh_name;
    if (at > image.size() || image.size() - at < sizeof name) continue;
    std::memcpy(name, image.data() + at, sizeof name);
    if (std::memcmp(name, kResourceSectionName, sizeof name) != 0) continue;
    // Must come before subspan, which does not check its range. From here on, the first section of
    // that name decides and any defect gives -1.
    if (sh.sh_offset > image.size() || image.size() - sh.sh_offset < sh.sh_size) return -1;
    std::span<const uint8_t> section = image.subspan(sh.sh_offset, sh.sh_size);
    char magic[4];
    uint32_t count = 0;
    if (!ReadAt(section, 0, &magic) || std::memcmp(magic, kResourceMagic, 4) != 0 ||
        !ReadAt(section, 4, &count) || count > 64)
      return -1;
    // The first icon image: lowest name, then lowest language.
    const ResourceEntry* best = nullptr;
    // Declared outside the loop because `best` points into it; the limit of 64 on `count` keeps
    // the index in range.
    ResourceEntry entries[64];
    for (uint32_t k = 0; k < count; ++k) {
      if (!ReadAt(section, 8 + uint64_t(k) * sizeof(ResourceEntry), &entries[k])) return -1;
      const ResourceEntry& e = entries[k];
      if (e.type != kResourceTypeIcon) continue;
      if (!best || e.name < best->name || (e.name == best->name && e.language < best->language))
        best = &e;
    }
    if (!best || best->size != kIconSlotSize) return -1;
    IconBitmapHeader h;
    // A successful ReadAt proves the offset lies inside the section, so the subtraction after it
    // cannot wrap.
    if (!ReadAt(section, best->offset, &h) || !IsSlotIconHeader(h) ||
        section.size() - best->offset < kIconSlotSize)
      return -1;
    // Turned from a section offset into an image offset: a section at 4096 with its icon at 48
    // gives 4144.
    return long(sh.sh_offset + best->offset);
  }
  return -1;
}

int WriteDropletImage(const char* path, const DropletSettings* settings,
                      std::span<const uint8_t> image) {
  if (!path || !*path || !settings || !(settings->flags & DS_VALID) || image.empty())
    return DROPLET_INVALID_ARGUMENTS;
  std::vector<uint8_t> buffer;
  try {
    // Room for the pad byte is included, so the assign and push_back below need no further
    // allocation and this is the one place that catches a failure.
    buffer.reserve(image.size() + 1);
  } catch (const std::bad_alloc&) {
    return DROPLET_NO_MEMORY;
  }
  buffer.assign(image.begin(), image.end());
  // The finished file is the image plus 1 + 2572 + 16 bytes, so a 100000-byte launcher gives
  // 102589.
  buffer.push_back(kPadByte);

  if (settings->flags & DS_ICON_FILE) {
    const long slot = FindIconSlot(image);
    if (slot < 0) return DROPLET_NO_ICON_SLOT;
    std::vector<uint8_t> icon;
    if (!IcoFileImage(settings->icon_file, &icon)) return DROPLET_ICON_FILE_UNUSABLE;
    std::memcpy(buffer.data() + slot, icon.data(), kIconSlotSize);
  }
  // Runs after the icon file, so with both flags set both icons must be usable and this one stays.
  // The slot offset fits `buffer` because it starts with the same bytes as `image`.
  if (settings->flags & DS_ICON_RESOURCE) {
    const long slot = FindIconSlot(image);
    if (slot < 0) return DROPLET_NO_ICON_SLOT;
    std::vector<uint8_t> icon;
    if (!GroupIconImage(settings->module, settings->icon_resource, &icon))
      return DROPLET_ICON_RESOURCE_MISSING;
    std::memcpy(buffer.data() + slot, icon.data(), kIconSlotSize);
  }

  DropletRecord record;
  // Fields whose flag is not set stay empty strings, and no leftover stack bytes reach the file or
  // the checksum.
  std::memset(&record, 0, sizeof record);
  record.options = (settings->flags & DS_OPTIONS) ? settings->options : 0;
  if (settings->flags & DS_APPLICATION)
    CopyField(record.application, sizeof record.application, settings->application);
  // Copied whatever the flags say, unlike the application and the working folder.
  CopyField(record.command_line, sizeof record.command_line, settings->command_line);
  if (settings->flags & DS_WORKING_FOLDER)
    CopyField(record.working_folder, sizeof record.working_folder, settings->working_folder);

  // Written beside the target and renamed over it, so a failure never leaves a partial droplet
  // and a link of that name is replaced, not followed.
  std::string temp = std::string(path) + ".XXXXXX";
  // mkstemp fills in the X's in place, so `temp` then names the real file. Being in the target's
  // folder, it can be renamed without crossing file systems.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return DROPLET_WRITE_FAILED;
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    // Without a stream the descriptor is still ours to close; once fdopen succeeds, fclose does
    // it.
    close(fd);
    unlink(temp.c_str());
    return DROPLET_WRITE_FAILED;
  }
  bool ok = WriteAll(f, buffer.data(), buffer.size()) &&
            AppendSettingsTrailer(f, kDropletRecordKind, &record, sizeof record) == 0;
  // mkstemp creates the file for its owner only, hence the explicit mode. The call stands before
  // `ok` so that it runs even after a failed write.
  ok = fchmod(fileno(f), 0755) == 0 && ok;
  // Closing flushes the buffered bytes, so a full disk may show only here; that is why it comes
  // before the rename.
  ok = fclose(f) == 0 && ok;
  // Until the rename succeeds an existing droplet at `path` is unchanged, and on failure only the
  // temporary file is removed.
  if (!ok || rename(temp.c_str(), path) != 0) {
    unlink(temp.c_str());
    return DROPLET_WRITE_FAILED;
  }
  return DROPLET_OK;
}

}  // namespace droplet
