#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy_record.h"

namespace kestrix {

// The proxy list lives in the profile directory under this name: consecutive 736-byte
// records, no header. It holds passwords in plain text, so it is only ever written 0600.
inline constexpr char kProxyFileName[] = "proxy.dat";

std::filesystem::path ProxyFilePath(const std::filesystem::path& profileDir);

// The records of a proxy file in file order. A missing file is an empty list (true); a file
// that exists but cannot be read gives false and the reason. Bytes after the last whole
// record are ignored.
bool ReadProxyFile(const std::filesystem::path& file, std::vector<ProxyRecord>* records,
                   std::string* error = nullptr);
// Replaces the proxy file with `records` in the given order (atomically, mode 0600).
bool WriteProxyFile(const std::filesystem::path& file, const std::vector<ProxyRecord>& records,
                    std::string* error = nullptr);

// The rows of the proxy manager, top to bottom: every record read is put at the top, so the
// rows show the file in reverse order.
std::vector<ProxyRecord> LoadProxyList(const std::filesystem::path& profileDir);
// Writes the manager's rows from the bottom row up, so that a load followed by a save keeps
// the file order.
bool SaveProxyList(const std::filesystem::path& profileDir, const std::vector<ProxyRecord>& rows,
                   std::string* error = nullptr);

// 1 and the n-th record (1-based, file order) when the proxy file holds one; 0 otherwise,
// also when the file is missing or n is below 1. A caller that gets 0 connects directly.
int FindProxy(const std::filesystem::path& profileDir, int n, ProxyRecord* record);

// ---- Text import and export --------------------------------------------------------------
//
// One proxy per line. The first three fields are Server (1), Port (2) and Type (3), in the
// order that "Export Sort" names (123, 132, 213, 231, 312 or 321); then, in this fixed order,
// Title, Auth, User, Password and Protocol. Fields are separated by the "Export Flag" text.
// Export always writes all eight fields; import also takes lines of only the first three.
// Type is written as HTTP, CONNECT, SOCKS4, SOCKS4A or SOCKS5 (import also takes 0..4, any
// case). In Server, Title, User and Password the bytes '%', control bytes and every byte of
// the separator are written as %XX (two hex digits). Blank lines and lines that start with
// '#' are skipped on import.

inline constexpr int32_t kDefaultExportSort = 123;
inline constexpr char kDefaultExportFlag[] = ":";

struct ProxyTextFormat {
  std::string separator = kDefaultExportFlag;  // registry value "Export Flag"
  int32_t order = kDefaultExportSort;          // registry value "Export Sort"
};

// Empty when the format can be used; otherwise why not. The separator must not be empty and
// must not hold letters, digits, '-', '%', CR or LF (they would be ambiguous in the numeric
// fields or in the escapes).
std::string CheckProxyTextFormat(const ProxyTextFormat& format);

// The text export of `records` (in the given order), one line per record, each ending in LF.
// False with the reason when the format cannot be used.
bool ExportProxyText(const std::vector<ProxyRecord>& records, const ProxyTextFormat& format,
                     std::string* text, std::string* error = nullptr);

struct ProxyImportResult {
  std::vector<ProxyRecord> records;  // in line order; empty when the import was refused
  int errorLine = 0;                 // 1-based line of the first malformed line; 0 otherwise
  std::string error;                 // empty when every line was read

  bool ok() const { return error.empty(); }
};

// Reads a text export. The first malformed line refuses the whole import: the result holds
// no records, its line number and a message that starts "line N: ".
ProxyImportResult ImportProxyText(std::string_view text, const ProxyTextFormat& format);

}  // namespace kestrix
