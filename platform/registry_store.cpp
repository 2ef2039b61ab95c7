/*
 * Keeps typed values under case-insensitive key paths in memory (keys_) and mirrors them to one
 * text file, which Serialize writes whole and Parse reads back. Each read takes mutex_, then
 * RefreshLocked compares the file's stat stamp with stamp_ and reloads through LoadLocked when
 * they differ, and FindLocked searches the cache. Each change goes through ModifyLocked, which
 * locks a side lock file, reloads, applies the change to keys_, rewrites the file and records the
 * new stamp. The helpers ending in Locked assume mutex_ is already held.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/atomic_file.h"
#include "platform/profile_dir.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z; every other byte, UTF-8 included, compares as it is.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The three-byte view makes NUL count. Serialize writes key paths unescaped between brackets, so a
// line break would split the header line.
bool ValidKeyPath(std::string_view key) {
  return key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void AppendEscaped(std::string& out, char c) {
  switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
  }
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendEscaped(out, c);
  return out;
}

// An empty name is written as the bare "@" that Parse reads as the default value. "=" is escaped
// because Parse splits each line at its first unescaped "=".
std::string EscapeName(std::string_view name) {
  if (name.empty()) return "@";
  std::string out;
  out.reserve(name.size() + 1);
  // A leading character that would read as the default value, a key or a comment.
  const char first = name.front();
  if (first == '@' || first == '[' || first == ';' || first == '#') out += '\\';
  for (char c : name) {
    if (c == '=')
      out += "\\=";
    else
      AppendEscaped(out, c);
  }
  return out;
}

// Undoes the escapes; nullopt for a dangling backslash at the end.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A lone backslash at the end has nothing to escape, so the whole text is refused.
    if (++i == text.size()) return std::nullopt;
    c = text[i];
    // Any other escaped character stands for itself: "a\=b" gives "a=b", and "\@" gives "@".
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Takes 1 to 8 hex digits after an optional 0x, so the value fits 32 bits without an overflow
// check. "0x0000000a" gives 10, and a bare "0x" fails on the "x".
std::optional<uint32_t> ParseDword(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// Holds the lock file of a store between reading the file again and replacing it.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    fd_ = open((file.native() + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Blocks until other holders release the lock. An interrupted wait is retried, and any other
    // error leaves the file unlocked.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// Two missing-file stamps are equal whatever else they hold. Otherwise device, inode, size and
// nanosecond mtime must all match, so a replaced or rewritten file reads as changed.
bool RegistryStore::FileStamp::operator==(const FileStamp& o) const {
  if (exists != o.exists) return false;
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

// Dwords always take eight hex digits, so 10 is written "dword:0x0000000a". Key paths go out
// unescaped, which is why the setters check them.
std::string RegistryStore::Serialize(const std::vector<Key>& keys) {
  std::string out =
      "; Kestrix per-user registry. [key path] opens a key; a value is name=dword:0x<hex> or\n"
      "; name=sz:<text>. In names and texts \\\\ is a backslash, \\n a line feed and \\r a\n"
      "; carriage return; \\ before any other character is that character. @ is the default "
      "value.\n";
  char number[16];
  for (const Key& key : keys) {
    out += '[';
    out += key.path;
    out += "]\n";
    for (const Value& value : key.values) {
      out += EscapeName(value.name);
      if (value.type == Type::Dword) {
        std::snprintf(number, sizeof number, "%08x", static_cast<unsigned>(value.dword));
        out += "=dword:0x";
        out += number;
      } else {
        out += "=sz:";
        out += EscapeText(value.text);
      }
      out += '\n';
    }
  }
  return out;
}

// Later lines win: a repeated header (in any case) reopens its key, and a repeated name replaces
// the value, so keys_ never holds duplicates. current points into keys, which only grows at a new
// header, and current is re-pointed to the new back element right after that.
std::vector<RegistryStore::Key> RegistryStore::Parse(std::string_view text) {
  std::vector<Key> keys;
  Key* current = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // Cleared first so that values under a malformed header are dropped, not added to the
      // previous key.
      current = nullptr;
      if (line.size() < 2 || line.back() != ']') continue;  // a broken header: skip its values
      const std::string_view path = line.substr(1, line.size() - 2);
      for (Key& key : keys)
        if (EqualsNoCase(key.path, path)) current = &key;
      if (!current) {
        keys.push_back(Key{std::string(path), {}});
        current = &keys.back();
      }
      continue;
    }
    if (!current) continue;
    // The loop steps over each backslash pair to find the first unescaped "=". A trailing
    // backslash pushes eq past the end, and the line is skipped.
    size_t eq = 0;
    while (eq < line.size() && line[eq] != '=') eq += line[eq] == '\\' ? 2 : 1;
    if (eq >= line.size()) continue;
    const std::string_view rawName = line.substr(0, eq);
    const std::string_view data = line.substr(eq + 1);
    // Only the raw "@" is the default value; "\@" unescapes to a value literally named "@".
    std::optional<std::string> name =
        rawName == "@" ? std::optional<std::string>(std::string()) : Unescape(rawName);
    if (!name || rawName.empty()) continue;
    Value value;
    value.name = std::move(*name);
    if (data.substr(0, 6) == "dword:") {
      const std::optional<uint32_t> number = ParseDword(data.substr(6));
      if (!number) continue;
      value.type = Type::Dword;
      value.dword = *number;
    } else if (data.substr(0, 3) == "sz:") {
      std::optional<std::string> unescaped = Unescape(data.substr(3));
      if (!unescaped) continue;
      value.type = Type::String;
      value.text = std::move(*unescaped);
    } else {
      continue;
    }
    bool replaced = false;
    for (Value& old : current->values) {
      if (EqualsNoCase(old.name, value.name)) {
        old = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) current->values.push_back(std::move(value));
  }
  return keys;
}

// LoadLocked expects mutex_ to be held. If it fails, the store starts empty with a missing-file
// stamp, so the next read sees a different stamp and retries.
RegistryStore::RegistryStore(fs::path file) : file_(std::move(file)) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
}

// An unavailable profile still yields a store, with an empty path that Usable rejects, so reads
// give defaults and writes fail.
std::unique_ptr<RegistryStore> RegistryStore::Default(std::string* error) {
  const DirResult profile = ProfileDirectory();
  if (!profile) {
    if (error) *error = profile.error;
    return std::make_unique<RegistryStore>(fs::path());
  }
  return std::make_unique<RegistryStore>(profile.path / kFileName);
}

RegistryStore::FileStamp RegistryStore::StampOfFile() const {
  FileStamp stamp;
  struct stat st {};
  if (stat(file_.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  return stamp;
}

bool RegistryStore::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  return LoadLocked();
}

// A missing file empties the store. Any other open failure, a non-regular file or a read error
// returns false and leaves keys_ and stamp_ untouched.
bool RegistryStore::LoadLocked() const {
  if (!Usable()) return false;
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    keys_.clear();
    stamp_ = FileStamp{};
    return true;
  }
  // The stamp comes from the descriptor that is read, so that a replacement racing with the
  // read is noticed on the next look.
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!ok) return false;
  keys_ = Parse(text);
  stamp_.exists = true;
  stamp_.dev = st.st_dev;
  stamp_.ino = st.st_ino;
  stamp_.size = st.st_size;
  stamp_.mtime = st.st_mtim;
  return true;
}

// Costs one stat per read when nothing changed. A failed reload keeps the old stamp, so the next
// read tries again.
void RegistryStore::RefreshLocked() const {
  if (!Usable()) return;
  if (!(StampOfFile() == stamp_)) LoadLocked();
}

// Returns at the first matching key; Parse and FindOrAdd never create a second key with the same
// path.
const RegistryStore::Value* RegistryStore::FindLocked(std::string_view key,
                                                      std::string_view name) const {
  for (const Key& k : keys_) {
    if (!EqualsNoCase(k.path, key)) continue;
    for (const Value& v : k.values)
      if (EqualsNoCase(v.name, name)) return &v;
    return nullptr;
  }
  return nullptr;
}

std::optional<uint32_t> RegistryStore::FindDword(std::string_view key,
                                                 std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  const Value* v = FindLocked(key, name);
  if (!v || v->type != Type::Dword) return std::nullopt;
  return v->dword;
}

std::optional<std::string> RegistryStore::FindString(std::string_view key,
                                                     std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  const Value* v = FindLocked(key, name);
  if (!v || v->type != Type::String) return std::nullopt;
  return v->text;
}

std::optional<RegistryStore::Type> RegistryStore::TypeOf(std::string_view key,
                                                         std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  const Value* v = FindLocked(key, name);
  if (!v) return std::nullopt;
  return v->type;
}

bool RegistryStore::Has(std::string_view key, std::string_view name) const {
  return TypeOf(key, name).has_value();
}

uint32_t RegistryStore::GetDword(std::string_view key, std::string_view name,
                                 uint32_t defaultValue) const {
  return FindDword(key, name).value_or(defaultValue);
}

std::string RegistryStore::GetString(std::string_view key, std::string_view name,
                                     std::string_view defaultValue) const {
  std::optional<std::string> text = FindString(key, name);
  return text ? std::move(*text) : std::string(defaultValue);
}

template <class Change>
bool RegistryStore::ModifyLocked(Change&& change) {
  if (!Usable()) return false;
  FileLock fileLock(file_);
  // Another process may have written since we last looked; start from its values so that
  // neither side loses the other's. An unreadable file keeps what is in memory.
  LoadLocked();
  if (!change(keys_)) return false;
  if (!WriteFileAtomically(file_, Serialize(keys_), 0600)) return false;
  // Recording the stamp of this store's own write keeps the next RefreshLocked from reloading it.
  stamp_ = StampOfFile();
  return true;
}

namespace {

// A new value keeps Value's defaults until the caller sets its type and data. The returned pointer
// must be used before keys or values grow again.
RegistryStore::Value* FindOrAdd(std::vector<RegistryStore::Key>& keys, std::string_view key,
                                std::string_view name) {
  RegistryStore::Key* target = nullptr;
  for (auto& k : keys)
    if (EqualsNoCase(k.path, key)) target = &k;
  if (!target) {
    keys.push_back(RegistryStore::Key{std::string(key), {}});
    target = &keys.back();
  }
  for (auto& v : target->values)
    if (EqualsNoCase(v.name, name)) return &v;
  RegistryStore::Value& added = target->values.emplace_back();
  added.name.assign(name);
  return &added;
}

}  // namespace

bool RegistryStore::SetDword(std::string_view key, std::string_view name, uint32_t value) {
  if (!ValidKeyPath(key)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return ModifyLocked([&](std::vector<Key>& keys) {
    Value* v = FindOrAdd(keys, key, name);
    v->type = Type::Dword;
    v->dword = value;
    v->text.clear();
    return true;
  });
}

bool RegistryStore::SetString(std::string_view key, std::string_view name, std::string_view value) {
  if (!ValidKeyPath(key)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return ModifyLocked([&](std::vector<Key>& keys) {
    Value* v = FindOrAdd(keys, key, name);
    v->type = Type::String;
    v->dword = 0;
    v->text.assign(value);
    return true;
  });
}

// No matching value means no rewrite and a result of false. A key left without values is still
// written as a bare header.
bool RegistryStore::DeleteValue(std::string_view key, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ModifyLocked([&](std::vector<Key>& keys) {
    for (auto& k : keys) {
      if (!EqualsNoCase(k.path, key)) continue;
      for (auto it = k.values.begin(); it != k.values.end(); ++it) {
        if (EqualsNoCase(it->name, name)) {
          k.values.erase(it);
          return true;
        }
      }
    }
    return false;
  });
}

}  // namespace kestrix
