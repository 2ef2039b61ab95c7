/*
 * Stores the proxy list as a flat file of fixed-size records and converts lists to and from a
 * line-based text format. File reads go through ReadAt and DecodeProxyRecord one whole record at a
 * time, and writes encode every record into one buffer that WriteFileAtomically puts in place. The
 * manager's rows are the file reversed, so LoadProxyList and SaveProxyList each reverse the order
 * and a load followed by a save keeps the file unchanged. Export and import both run
 * CheckProxyTextFormat before LeadOrder's places are used, and Escape and Unescape are paired so
 * that every exported text field reads back byte for byte.
 */
#include "net/proxy_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/atomic_file.h"

namespace kestrix {
namespace {

// Reads up to `n` bytes at `offset`, retrying short reads; the count read, or -1.
ssize_t ReadAt(int fd, uint8_t* buffer, std::size_t n, off_t offset) {
  std::size_t done = 0;
  // Loops because pread may return fewer bytes than asked; EINTR is retried, and end of file stops
  // early with a short count that callers take as "no whole record here".
  while (done < n) {
    ssize_t got = pread(fd, buffer + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Which of the three leading fields sits at each place of a line.
enum LeadField { kServerField = 1, kPortField = 2, kTypeField = 3 };
constexpr std::size_t kLeadFields = 3;
constexpr std::size_t kAllFields = 8;

// Accepts only the six permutations of 1, 2 and 3, so each lead field sits at exactly one place;
// 231 gives places {2, 3, 1}, which is a line like "8080:HTTP:host", and 112 is refused.
bool LeadOrder(int32_t order, int (&places)[kLeadFields]) {
  switch (order) {
    case 123:
    case 132:
    case 213:
    case 231:
    case 312:
    case 321:
      places[0] = order / 100;
      places[1] = order / 10 % 10;
      places[2] = order % 10;
      return true;
    default:
      return false;
  }
}

// Any byte that occurs anywhere in the separator is escaped, not only the whole separator; with
// "::" every ':' in a field is escaped, so a field can never contain a partial match. Control
// bytes include CR and LF, so a field cannot break its line.
bool NeedsEscape(unsigned char c, std::string_view separator) {
  return c == '%' || c < 0x20 || c == 0x7F ||
         separator.find(static_cast<char>(c)) != separator.npos;
}

// With separator ":", the text "a:b%" becomes "a%3Ab%25": the high and low nibbles index kHex.
std::string Escape(std::string_view text, std::string_view separator) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c, separator)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Accepts both cases, although Escape writes only upper case; -1 marks a byte that is not a hex
// digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a broken escape or an escaped NUL (which a record field
// could not hold).
bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Two characters must follow '%': "ab%4" (size 4, i = 2) is refused, while "ab%41" decodes to
    // "abA".
    if (i + 2 >= text.size()) return false;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    // Refuses "%00", the escaped NUL.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Always returns at least one field, and n separators give n + 1 fields with empty ones kept:
// "a::b" split on ":" gives "a", "", "b". The separator must not be empty, which
// CheckProxyTextFormat ensures before any caller gets here.
std::vector<std::string_view> SplitFields(std::string_view line, std::string_view separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t at = line.find(separator, start);
    if (at == line.npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + separator.size();
  }
}

template <typename Int>
bool ParseInt(std::string_view text, Int* value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, *value);
  return ec == std::errc() && end == last;
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Decodes one text field into `out`, checking that it fits a record field of `capacity`.
template <std::size_t N>
std::string ReadTextField(std::string_view raw, const char* name, bool required,
                          FixedText<N>* out) {
  // N counts a terminating byte, so at most N - 1 text bytes fit; `out` is set only when the
  // returned error is empty.
  std::string text;
  if (!Unescape(raw, &text))
    return std::string(name) + " " + Quoted(raw) + " has a broken %XX escape";
  // A field in proxy.dat ends at its first NUL: what follows one would be lost, and a server
  // of NULs would come back empty, which the next import of the export refuses.
  if (text.find('\0') != std::string::npos) return std::string(name) + " holds a NUL byte";
  if (required && text.empty()) return std::string(name) + " is empty";
  if (text.size() > N - 1) {
    return std::string(name) + " is longer than " + std::to_string(N - 1) + " bytes";
  }
  out->set(text);
  return {};
}

std::string ParseLine(std::string_view line, const ProxyTextFormat& format,
                      const int (&places)[kLeadFields], ProxyRecord* record) {
  // Returns an empty string on success or the reason the line is refused. The record is reset
  // first so that fields of an earlier line cannot remain in it.
  std::vector<std::string_view> fields = SplitFields(line, format.separator);
  if (fields.size() != kLeadFields && fields.size() != kAllFields) {
    return "expected 3 or 8 fields separated by " + Quoted(format.separator) + ", found " +
           std::to_string(fields.size());
  }
  *record = ProxyRecord{};
  std::string serverError;
  for (std::size_t place = 0; place < kLeadFields; ++place) {
    std::string_view raw = fields[place];
    switch (places[place]) {
      case kServerField: {
        std::string error = ReadTextField(raw, "server", true, &record->server);
        if (!error.empty()) return error;
        break;
      }
      case kPortField: {
        int32_t port = 0;
        if (!ParseInt(raw, &port) || port < 1 || port > 65535) {
          return "port " + Quoted(raw) + " is not a number from 1 to 65535";
        }
        record->port = port;
        break;
      }
      case kTypeField: {
        // ProxyKindFromName is negative for any name or number it does not know.
        int32_t kind = ProxyKindFromName(raw);
        if (kind < 0) {
          return "type " + Quoted(raw) + " is not one of HTTP, CONNECT, SOCKS4, SOCKS4A, SOCKS5";
        }
        record->type = kind;
        break;
      }
    }
  }
  // A three-field line takes the server as its title; auth, user, password and protocol keep
  // ProxyRecord's defaults.
  if (fields.size() == kLeadFields) {
    record->title = record->server;
    return {};
  }
  if (std::string error = ReadTextField(fields[3], "title", false, &record->title);
      !error.empty()) {
    return error;
  }
  // Only the exact texts "0" and "1" pass, so subtracting '0' from the first byte gives 0 or 1.
  if (fields[4] != "0" && fields[4] != "1") return "auth " + Quoted(fields[4]) + " is not 0 or 1";
  record->auth = fields[4][0] - '0';
  if (std::string error = ReadTextField(fields[5], "user", false, &record->user); !error.empty()) {
    return error;
  }
  if (std::string error = ReadTextField(fields[6], "password", false, &record->password);
      !error.empty()) {
    return error;
  }
  // Unlike the port, the protocol may be any int32, negative ones included.
  if (!ParseInt(fields[7], &record->protocol)) {
    return "protocol " + Quoted(fields[7]) + " is not a number";
  }
  return {};
}

// An empty line also counts as blank, since the loop does not run.
bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

}  // namespace

std::filesystem::path ProxyFilePath(const std::filesystem::path& profileDir) {
  return profileDir / kProxyFileName;
}

bool ReadProxyFile(const std::filesystem::path& file, std::vector<ProxyRecord>* records,
                   std::string* error) {
  // The output is cleared first, so a missing file (ENOENT, true) yields an empty list and a read
  // error never leaves a partial list behind.
  records->clear();
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (error) *error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  std::array<uint8_t, kProxyRecordSize> bytes;
  // The record at index k is read at offset k times the record size; the first short read ends the
  // loop, so a file of two and a half records yields two.
  for (off_t offset = 0;; offset += kProxyRecordSize) {
    ssize_t got = ReadAt(fd, bytes.data(), bytes.size(), offset);
    if (got < 0) {
      if (error) *error = file.string() + ": " + std::strerror(errno);
      close(fd);
      records->clear();
      return false;
    }
    if (static_cast<std::size_t>(got) < kProxyRecordSize) break;
    records->push_back(DecodeProxyRecord(bytes));
  }
  close(fd);
  return true;
}

bool WriteProxyFile(const std::filesystem::path& file, const std::vector<ProxyRecord>& records,
                    std::string* error) {
  // The buffer holds exactly one record slot per entry; an empty list writes an empty file, which
  // still replaces the old one.
  std::string bytes(records.size() * kProxyRecordSize, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto* at = reinterpret_cast<uint8_t*>(bytes.data()) + i * kProxyRecordSize;
    EncodeProxyRecord(records[i], std::span<uint8_t, kProxyRecordSize>(at, kProxyRecordSize));
  }
  return WriteFileAtomically(file, bytes, 0600, error);
}

std::vector<ProxyRecord> LoadProxyList(const std::filesystem::path& profileDir) {
  std::vector<ProxyRecord> records;
  // The result is ignored: ReadProxyFile clears the list on failure, so an unreadable file shows
  // as no rows.
  ReadProxyFile(ProxyFilePath(profileDir), &records);
  return {records.rbegin(), records.rend()};
}

bool SaveProxyList(const std::filesystem::path& profileDir, const std::vector<ProxyRecord>& rows,
                   std::string* error) {
  // Reverses the rows back into file order, undoing LoadProxyList's reversal.
  std::vector<ProxyRecord> fileOrder(rows.rbegin(), rows.rend());
  return WriteProxyFile(ProxyFilePath(profileDir), fileOrder, error);
}

// Reads only the n-th record at offset (n - 1) times the record size, computed in off_t so a large
// n cannot overflow int. Because the rows are the file reversed, with five records n = 1 is the
// manager's bottom row.
int FindProxy(const std::filesystem::path& profileDir, int n, ProxyRecord* record) {
  if (n < 1) return 0;
  int fd = open(ProxyFilePath(profileDir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<uint8_t, kProxyRecordSize> bytes;
  off_t offset = static_cast<off_t>(n - 1) * static_cast<off_t>(kProxyRecordSize);
  ssize_t got = ReadAt(fd, bytes.data(), bytes.size(), offset);
  close(fd);
  if (got != static_cast<ssize_t>(kProxyRecordSize)) return 0;
  *record = DecodeProxyRecord(bytes);
  return 1;
}

// Both ExportProxyText and ImportProxyText call this first, so their later LeadOrder calls always
// succeed. Separators such as " ", "\t" or ";" pass.
std::string CheckProxyTextFormat(const ProxyTextFormat& format) {
  int places[kLeadFields];
  if (!LeadOrder(format.order, places)) {
    return "the field order " + std::to_string(format.order) +
           " is not one of 123, 132, 213, 231, 312, 321";
  }
  if (format.separator.empty()) return "the field separator is empty";
  for (char c : format.separator) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '%' || c == '\r' || c == '\n') {
      return "the field separator " + Quoted(format.separator) +
             " must not hold letters, digits, '-', '%' or line breaks";
    }
  }
  return {};
}

bool ExportProxyText(const std::vector<ProxyRecord>& records, const ProxyTextFormat& format,
                     std::string* text, std::string* error) {
  text->clear();
  if (std::string problem = CheckProxyTextFormat(format); !problem.empty()) {
    if (error) *error = problem;
    return false;
  }
  int places[kLeadFields];
  LeadOrder(format.order, places);
  const std::string& sep = format.separator;
  for (const ProxyRecord& r : records) {
    const std::size_t lineStart = text->size();
    for (std::size_t place = 0; place < kLeadFields; ++place) {
      // The separator goes only between fields, so a line holds no leading or trailing separator.
      if (place > 0) *text += sep;
      switch (places[place]) {
        case kServerField:
          *text += Escape(r.server.view(), sep);
          break;
        case kPortField:
          *text += std::to_string(r.port);
          break;
        case kTypeField: {
          std::string_view name = ProxyKindName(r.type);
          // A kind this program does not know is kept as its number so that nothing is lost.
          *text += name.empty() ? std::to_string(r.type) : std::string(name);
          break;
        }
      }
    }
    *text += sep + Escape(r.title.view(), sep);
    *text += sep + std::to_string(r.auth != 0 ? 1 : 0);
    *text += sep + Escape(r.user.view(), sep);
    *text += sep + Escape(r.password.view(), sep);
    *text += sep + std::to_string(r.protocol);
    // A line that starts with "#" is a comment on import: a server there keeps it escaped.
    if ((*text)[lineStart] == '#') text->replace(lineStart, 1, "%23");
    *text += '\n';
  }
  return true;
}

// Lines end at LF and a trailing CR is dropped, so CRLF text reads too. lineNumber counts every
// line, skipped ones included, so errorLine matches the line as an editor shows it. Text ending in
// "\n" gives no extra empty line, because the loop stops once start reaches the end.
ProxyImportResult ImportProxyText(std::string_view text, const ProxyTextFormat& format) {
  ProxyImportResult result;
  if (std::string problem = CheckProxyTextFormat(format); !problem.empty()) {
    result.error = problem;
    return result;
  }
  int places[kLeadFields];
  LeadOrder(format.order, places);
  int lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? text.npos : end - start);
    start = end == text.npos ? text.size() : end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // IsBlank catches empty lines first, so front() is only called on a line that has a byte; a
    // line holding only "\r" is empty once the CR is removed.
    if (IsBlank(line) || line.front() == '#') continue;
    ProxyRecord record;
    std::string error = ParseLine(line, format, places, &record);
    if (!error.empty()) {
      // Records read before the bad line are dropped: one malformed line refuses the whole import.
      result.records.clear();
      result.errorLine = lineNumber;
      result.error = "line " + std::to_string(lineNumber) + ": " + error;
      return result;
    }
    result.records.push_back(record);
  }
  return result;
}

}  // namespace kestrix
