// The registry store. A tree is kept as one text file of sections:
//   [SOFTWARE\Debug\qvstream]
//   "graphviz"=sz:"/tmp/dumps"
//   "level"=dword:00000003
//   "Setup"=hex:01,02,ff
// Every operation takes the tree's lock file (shared to read, exclusive to write), reads the
// file, and a write replaces it through a temporary file and rename, so a reader never sees
// half a file and concurrent writers from several processes do not lose each other's keys.
// Reads keep the last tree parsed from each file while the file stays the same one: the graph
// manager alone reads a setting at every activation, thousands of times in a job.
#include "platform/registry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/strings.h"

namespace platform::registry {
namespace {

struct Entry {
  std::string name;  // as written
  Value value;
};
struct KeyData {
  std::string path;                     // as first written
  std::map<std::string, Entry> values;  // by lower-case name
};
using Tree = std::map<std::string, KeyData>;  // by lower-case normalised path

std::string Normalize(const std::string& key) {
  std::string out, part;
  auto flush = [&] {
    if (!part.empty()) {
      if (!out.empty()) out += '\\';
      out += part;
      part.clear();
    }
  };
  for (char c : key) {
    if (c == '\\' || c == '/')
      flush();
    else
      part += c;
  }
  flush();
  return out;
}

bool MakeDirs(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (i < dir.size()) cur += dir[i];
  }
  return true;
}

std::string Dirname(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == std::string::npos ? std::string(".") : p.substr(0, pos);
}

std::string Escape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c < 0x20) {
      o += Format("\\x%02x", c);
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

// Reads a quoted text starting at s[i] == '"'; leaves i after the closing quote.
bool Unquote(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    if (e == 'n')
      out += '\n';
    else if (e == 'r')
      out += '\r';
    else if (e == 'x' && i + 2 <= s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i, 2).c_str(), nullptr, 16));
      i += 2;
    } else
      out += e;
  }
  return false;
}

Tree Parse(const std::string& text) {
  Tree tree;
  std::istringstream in(text);
  std::string line;
  KeyData* cur = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[' && line.back() == ']') {
      std::string path = Normalize(line.substr(1, line.size() - 2));
      KeyData& k = tree[ToLowerAscii(path)];
      if (k.path.empty()) k.path = path;
      cur = &k;
      continue;
    }
    if (!cur || line[0] != '"') continue;  // unreadable lines are dropped, not fatal
    size_t i = 0;
    std::string name;
    if (!Unquote(line, i, name) || i >= line.size() || line[i] != '=') continue;
    std::string rest = line.substr(i + 1);
    Entry e;
    e.name = name;
    if (rest.rfind("sz:", 0) == 0) {
      size_t j = 3;
      std::string v;
      if (!Unquote(rest, j, v)) continue;
      e.value.type = Type::String;
      e.value.data.assign(v.begin(), v.end());
    } else if (rest.rfind("dword:", 0) == 0) {
      uint32_t v = static_cast<uint32_t>(std::strtoul(rest.c_str() + 6, nullptr, 16));
      e.value.type = Type::Dword;
      e.value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    } else if (rest.rfind("hex:", 0) == 0) {
      e.value.type = Type::Binary;
      for (size_t j = 4; j + 1 < rest.size() + 1;) {
        if (j + 2 > rest.size()) break;
        int hi = platform::HexDigit(rest[j]), lo = platform::HexDigit(rest[j + 1]);
        if (hi < 0 || lo < 0) break;
        e.value.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
        j += 3;
      }
    } else {
      continue;
    }
    cur->values[ToLowerAscii(name)] = std::move(e);
  }
  return tree;
}

std::string Serialize(const Tree& tree) {
  std::ostringstream o;
  o << "; Transvue 3 registry store\n";
  for (const auto& [lk, k] : tree) {
    o << '[' << k.path << "]\n";
    for (const auto& [ln, e] : k.values) {
      o << '"' << Escape(e.name) << "\"=";
      const auto& d = e.value.data;
      switch (e.value.type) {
        case Type::String:
          o << "sz:\"" << Escape(std::string(d.begin(), d.end())) << '"';
          break;
        case Type::Dword: {
          uint32_t v = 0;
          for (size_t i = 0; i < 4 && i < d.size(); ++i)
            v |= static_cast<uint32_t>(d[i]) << (8 * i);
          o << Format("dword:%08x", v);
          break;
        }
        case Type::Binary:
        default:
          o << "hex:";
          for (size_t i = 0; i < d.size(); ++i) o << (i ? "," : "") << Format("%02x", d[i]);
          break;
      }
      o << '\n';
    }
  }
  return o.str();
}

// The identity of a store file as read: a write renames a new file over it.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp StampOf(const struct stat& st) {
  FileStamp f;
  f.dev = st.st_dev, f.ino = st.st_ino, f.size = st.st_size;
  f.mtime = st.st_mtim, f.ctime = st.st_ctim;
  return f;
}

void ForgetSnapshot(const std::string& path);

class Locked {
 public:
  // `same` names a tree already parsed from some bytes: read bytes equal to those are not
  // parsed again, the tree is left empty and `reused` set.
  Locked(const std::string& path, bool write, const std::string* same = nullptr)
      : path_(path), write_(write) {
    if (write_) MakeDirs(Dirname(path_));
    std::string lock = path_ + ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 && !write_) fd_ = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, write_ ? LOCK_EX : LOCK_SH);
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      struct stat st;
      const bool stamped = ::fstat(in, &st) == 0;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(in, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
      ::close(in);
      reused = same && n == 0 && *same == text;
      if (!reused) tree = Parse(text);
      if (stamped && n == 0) stamp = StampOf(st);  // only a file read to its end is kept
    }
  }
  ~Locked() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  bool Commit() {
    if (!write_ || fd_ < 0) return false;
    std::string tmp = path_ + Format(".tmp%d", static_cast<int>(::getpid()));
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return false;
      out << Serialize(tree);
      out.flush();
      if (!out) {
        ::unlink(tmp.c_str());
        return false;
      }
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    ForgetSnapshot(path_);
    return true;
  }
  Tree tree;
  std::string text;                // the bytes the tree was parsed from
  std::optional<FileStamp> stamp;  // of the file read whole; none when there was none
  bool reused = false;

 private:
  std::string path_;
  bool write_;
  int fd_ = -1;
};

const KeyData* Find(const Tree& t, const std::string& key) {
  auto it = t.find(ToLowerAscii(Normalize(key)));
  return it == t.end() ? nullptr : &it->second;
}

KeyData& Ensure(Tree& t, const std::string& key) {
  std::string path = Normalize(key);
  // Create every parent too, as RegCreateKeyEx does.
  std::string prefix;
  size_t start = 0;
  while (true) {
    size_t pos = path.find('\\', start);
    prefix = path.substr(0, pos);
    KeyData& k = t[ToLowerAscii(prefix)];
    if (k.path.empty()) k.path = prefix;
    if (pos == std::string::npos) return k;
    start = pos + 1;
  }
}

// The last tree read from each store file, with the file's stamp then and its bytes. A stamp
// that cannot be trusted yet (a file changed just now) still spares parsing the same bytes.
struct Snapshot {
  std::optional<FileStamp> stamp;  // none: read the file again before every use
  std::shared_ptr<const Tree> tree;
  std::shared_ptr<const std::string> text;
};
// Built on first use: settings are read by other modules' static initialisers too.
struct Snapshots {
  std::mutex mutex;
  std::map<std::string, Snapshot> by_path;
};
Snapshots& TheSnapshots() {
  static Snapshots* const all = new Snapshots;  // never destroyed: read until the process ends
  return *all;
}

void ForgetSnapshot(const std::string& path) {
  Snapshots& all = TheSnapshots();
  std::lock_guard<std::mutex> hold(all.mutex);
  all.by_path.erase(path);
}

// A file changed within the last seconds may be replaced again within the same tick of the
// file system's clock by a file of the same size on a reused inode: it is not kept.
bool SettledLongEnough(const FileStamp& f) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - std::max(f.mtime.tv_sec, f.ctime.tv_sec) >= 2;
}

std::shared_ptr<const Tree> ReadTree(Root root) {
  const std::string path = StorePath(root);
  Snapshots& all = TheSnapshots();
  Snapshot last;
  {
    struct stat st;
    const bool stamped = ::stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> hold(all.mutex);
    auto it = all.by_path.find(path);
    if (it != all.by_path.end()) {
      if (stamped && it->second.stamp && *it->second.stamp == StampOf(st)) return it->second.tree;
      last = it->second;
    }
  }
  Locked l(path, false, last.text.get());
  std::shared_ptr<const Tree> tree =
      l.reused ? last.tree : std::make_shared<const Tree>(std::move(l.tree));
  std::lock_guard<std::mutex> hold(all.mutex);
  if (!l.stamp) {
    all.by_path.erase(path);
    return tree;
  }
  Snapshot& kept = all.by_path[path];
  kept.stamp = SettledLongEnough(*l.stamp) ? l.stamp : std::nullopt;
  kept.tree = tree;
  kept.text = l.reused ? last.text : std::make_shared<const std::string>(std::move(l.text));
  return tree;
}

}  // namespace

std::string MachineStoreFolder() {
  const char* sys = std::getenv("TRANSVUE_SYSTEM_DIR");
  if (sys && *sys) return sys;
  // The program's tree: <tree>/bin/<program> keeps its machine store in <tree>/etc/transvue3,
  // in the build tree and in an installed prefix alike. The program and this module stay where
  // they are for the process's life, so they are looked up once: every graph activation asks.
  static const std::string own = [] {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string tree = "/usr/local";
    if (n > 0) tree = Dirname(Dirname(std::string(exe, static_cast<size_t>(n))));
    return tree + "/etc/transvue3";
  }();
  struct stat st;
  if (::stat((own + "/registry-machine.reg").c_str(), &st) == 0) return own;
  // A module of ours loaded by another program (a host editing application loads the export
  // modules) keeps to the tree it lies in: the first folder above it with a machine store.
  static const std::string module = [] {
    Dl_info info;
    return dladdr(reinterpret_cast<void*>(&MachineStoreFolder), &info) && info.dli_fname &&
                   info.dli_fname[0] == '/'
               ? std::string(info.dli_fname)
               : std::string();
  }();
  if (!module.empty()) {
    for (std::string dir = Dirname(module); dir.size() > 1; dir = Dirname(dir)) {
      const std::string store = dir + "/etc/transvue3";
      if (::stat((store + "/registry-machine.reg").c_str(), &st) == 0) return store;
    }
  }
  return own;
}

std::string StorePath(Root root) {
  if (root == Root::LocalMachine) return MachineStoreFolder() + "/registry-machine.reg";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  if (xdg && *xdg) {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return dir + "/transvue3/registry-user.reg";
}

bool KeyExists(Root root, const std::string& key) {
  return Find(*ReadTree(root), key) != nullptr;
}

bool CreateKey(Root root, const std::string& key) {
  if (Normalize(key).empty()) return false;
  Locked l(StorePath(root), true);
  if (Find(l.tree, key)) return true;
  Ensure(l.tree, key);
  return l.Commit();
}

bool DeleteKey(Root root, const std::string& key) {
  std::string lk = ToLowerAscii(Normalize(key));
  if (lk.empty()) return false;
  Locked l(StorePath(root), true);
  bool any = false;
  for (auto it = l.tree.begin(); it != l.tree.end();) {
    if (it->first == lk || it->first.rfind(lk + "\\", 0) == 0) {
      it = l.tree.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any ? l.Commit() : false;
}

std::optional<Value> QueryValue(Root root, const std::string& key, const std::string& name) {
  const auto tree = ReadTree(root);
  const KeyData* k = Find(*tree, key);
  if (!k) return std::nullopt;
  auto it = k->values.find(ToLowerAscii(name));
  if (it == k->values.end()) return std::nullopt;
  return it->second.value;
}

bool SetValue(Root root, const std::string& key, const std::string& name, const Value& value) {
  if (Normalize(key).empty()) return false;
  Locked l(StorePath(root), true);
  KeyData& k = Ensure(l.tree, key);
  const std::string lname = ToLowerAscii(name);
  // The same value again leaves the store as it is: the modules set their settings on every
  // start, and each rewrite of the file costs a sync of the disk's freed blocks.
  auto found = k.values.find(lname);
  if (found != k.values.end() && found->second.value.type == value.type &&
      found->second.value.data == value.data)
    return true;
  Entry& e = k.values[lname];
  if (e.name.empty()) e.name = name;
  e.value = value;
  return l.Commit();
}

bool DeleteValue(Root root, const std::string& key, const std::string& name) {
  Locked l(StorePath(root), true);
  auto it = l.tree.find(ToLowerAscii(Normalize(key)));
  if (it == l.tree.end()) return false;
  if (it->second.values.erase(ToLowerAscii(name)) == 0) return false;
  return l.Commit();
}

std::vector<std::string> EnumValueNames(Root root, const std::string& key) {
  const auto tree = ReadTree(root);
  std::vector<std::string> out;
  if (const KeyData* k = Find(*tree, key))
    for (const auto& [ln, e] : k->values) out.push_back(e.name);
  return out;
}

std::vector<std::string> EnumSubKeys(Root root, const std::string& key) {
  const auto tree = ReadTree(root);
  std::string lk = ToLowerAscii(Normalize(key));
  std::vector<std::string> out;
  for (const auto& [path, k] : *tree) {
    if (lk.empty() ? path.find('\\') == std::string::npos
                   : (path.rfind(lk + "\\", 0) == 0 &&
                      path.find('\\', lk.size() + 1) == std::string::npos)) {
      auto pos = k.path.rfind('\\');
      out.push_back(pos == std::string::npos ? k.path : k.path.substr(pos + 1));
    }
  }
  return out;
}

std::optional<uint32_t> GetDword(Root root, const std::string& key, const std::string& name) {
  auto v = QueryValue(root, key, name);
  if (!v || v->type != Type::Dword || v->data.size() < 4) return std::nullopt;
  return static_cast<uint32_t>(v->data[0]) | (static_cast<uint32_t>(v->data[1]) << 8) |
         (static_cast<uint32_t>(v->data[2]) << 16) | (static_cast<uint32_t>(v->data[3]) << 24);
}

std::optional<std::string> GetString(Root root, const std::string& key, const std::string& name) {
  auto v = QueryValue(root, key, name);
  if (!v || v->type != Type::String) return std::nullopt;
  return std::string(v->data.begin(), v->data.end());
}

std::optional<std::vector<uint8_t>> GetBinary(Root root, const std::string& key,
                                              const std::string& name) {
  auto v = QueryValue(root, key, name);
  if (!v || v->type != Type::Binary) return std::nullopt;
  return v->data;
}

bool SetDword(Root root, const std::string& key, const std::string& name, uint32_t v) {
  return SetValue(root, key, name,
                  Value{Type::Dword,
                        {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}});
}

bool SetString(Root root, const std::string& key, const std::string& name, const std::string& v) {
  return SetValue(root, key, name, Value{Type::String, std::vector<uint8_t>(v.begin(), v.end())});
}

bool SetBinary(Root root, const std::string& key, const std::string& name,
               const std::vector<uint8_t>& v) {
  return SetValue(root, key, name, Value{Type::Binary, v});
}

}  // namespace platform::registry
