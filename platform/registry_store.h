#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The per-user registry key of the program, HKEY_CURRENT_USER\Software\Kestrix, and its
// sub-keys ("Software\\Kestrix\\Virus Scan"). Values are typed (DWORD or string) and live
// under key paths; key paths and value names compare without regard to ASCII case, as in the
// registry. The empty name is the key's default value.
//
// Everything is kept in one text file (normally "registry.txt" in the profile directory) so
// that other processes, such as the browser host, can read it:
//
//   ; comment
//   [Software\Kestrix]
//   @=sz:/usr/bin
//   Monitor IE=dword:0x00000001
//   File Type=sz:.zip;.exe
//   [Software\Kestrix\Virus Scan]
//   Virus Scan Enable=dword:0x0000000a
//
// A line "[key path]" opens a key; "name=dword:0x<hex>" and "name=sz:<text>" hold values.
// In names and texts "\\" is a backslash, "\n" a line feed and "\r" a carriage return, and a
// backslash before any other character stands for that character; names escape "=" and a
// leading "@", "[", ";" or "#" that way. The default value has the name "@". Hex digits may be
// of either case. Lines end in LF; a CR before it is ignored. Lines that do not parse (and
// values before the first key) are skipped.
//
// Every change is written at once, atomically (WriteFileAtomically, mode 0600). Before a
// change the file is read again under a lock file ("<file>.lock", flock), so that two
// processes writing different values keep both. A read notices when another process replaced
// the file and reloads it. All members are safe to call from several threads.
class RegistryStore {
 public:
  enum class Type { Dword, String };

  // The store kept in `file`. The file need not exist yet; it is read at once. An empty path
  // is a store that cannot be opened: every read gives its default and every write fails.
  explicit RegistryStore(std::filesystem::path file);
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The store of the current profile ("registry.txt" in ProfileDirectory()). When the profile
  // directory is refused the store cannot be opened (see Usable) and *error says why.
  static std::unique_ptr<RegistryStore> Default(std::string* error = nullptr);
  static constexpr const char* kFileName = "registry.txt";
  // The program's own key and its sub-key for the virus scanner.
  static constexpr const char* kProgramKey = "Software\\Kestrix";
  static constexpr const char* kVirusScanKey = "Software\\Kestrix\\Virus Scan";

  bool Usable() const { return !file_.empty(); }
  const std::filesystem::path& File() const { return file_; }

  // Reads the file again, replacing what is in memory. A missing file is an empty store.
  // False when the file exists but cannot be read (the values in memory are then kept).
  bool Load();

  // A missing value, or one of the other type, gives the default.
  uint32_t GetDword(std::string_view key, std::string_view name, uint32_t defaultValue) const;
  std::string GetString(std::string_view key, std::string_view name,
                        std::string_view defaultValue) const;
  std::optional<uint32_t> FindDword(std::string_view key, std::string_view name) const;
  std::optional<std::string> FindString(std::string_view key, std::string_view name) const;
  bool Has(std::string_view key, std::string_view name) const;
  std::optional<Type> TypeOf(std::string_view key, std::string_view name) const;

  // Store a value (replacing one of either type under that name) and rewrite the file. When
  // the file cannot be written, false; the value is then still read back from memory until
  // the store next reads the file (the next change, Load, or another process's write). A key path
  // with a line break or a NUL in it is refused (false, nothing stored).
  bool SetDword(std::string_view key, std::string_view name, uint32_t value);
  bool SetString(std::string_view key, std::string_view name, std::string_view value);
  // Removes a value; true when it existed and the file was rewritten.
  bool DeleteValue(std::string_view key, std::string_view name);

  // The file's text for the given contents (exposed for tests and tools).
  struct Value {
    std::string name;
    Type type = Type::Dword;
    uint32_t dword = 0;
    std::string text;
  };
  struct Key {
    std::string path;
    std::vector<Value> values;
  };
  static std::string Serialize(const std::vector<Key>& keys);
  static std::vector<Key> Parse(std::string_view text);

 private:
  struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const;
  };

  FileStamp StampOfFile() const;
  bool LoadLocked() const;
  void RefreshLocked() const;
  const Value* FindLocked(std::string_view key, std::string_view name) const;
  template <class Change>
  bool ModifyLocked(Change&& change);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  // Reads refresh the cache when another process replaced the file, hence mutable.
  mutable std::vector<Key> keys_;
  mutable FileStamp stamp_;
};

}  // namespace kestrix
