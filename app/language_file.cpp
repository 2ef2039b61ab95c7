/*
 * Reads an INI-style language file into ordered sections of key/value entries, and keeps one
 * process-wide current language behind a mutex. LoadLanguage parses a whole file into a new object
 * and swaps it in only on success, so a failed load keeps the previous language. Readers take a
 * shared_ptr copy through CurrentLanguage, so a language being read stays alive even if another
 * thread replaces it. A lookup uses the first section with the given name and the first matching
 * key in it, and GetLangString returns the fallback while no language is loaded.
 */
#include "app/language_file.h"

#include <fstream>
#include <iterator>
#include <mutex>

namespace kestrix {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::mutex& LanguageMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const LanguageFile>& LanguageSlot() {
  static std::shared_ptr<const LanguageFile> current;
  return current;
}

}  // namespace

LanguageFile::LanguageFile() {
  // Section 0 has an empty name and holds the entries before any header; Find reaches it with an
  // empty section name, since headers with empty names are refused.
  sections_.emplace_back();
}

bool LanguageFile::Load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > kMaxFileBytes) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // Read one byte past the limit, so a file that grew meanwhile is still refused.
  std::string bytes(kMaxFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return false;
  // gcount is the number of bytes actually read. A file that grew past kMaxFileBytes then fails in
  // LoadText.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return LoadText(bytes);
}

bool LanguageFile::LoadText(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxFileBytes) return false;
  Parse(bytes);
  return true;
}

void LanguageFile::Parse(std::string_view bytes) {
  sections_.assign(1, Section{});
  // Bytes from the first NUL onward are ignored.
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);

  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', pos);
    // A last line without its line feed is not read.
    if (lf == std::string_view::npos) break;
    std::string_view line = bytes.substr(pos, lf - pos);
    pos = lf + 1;
    // An overlong line ends the whole parse, not just that line; the entries read before it are
    // kept.
    if (line.size() >= kMaxLineChars) break;

    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty()) continue;

    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without "]" is skipped, so the entries after it land in the previous section. Any
      // text after "]" is ignored.
      if (close == std::string_view::npos) continue;
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty() || name.size() > kMaxNameChars) continue;
      sections_.push_back(Section{std::string(name), {}});
      continue;
    }
    // ";" starts a comment line, and a line starting with "=" has no key.
    if (line.front() == ';' || line.front() == '=') continue;

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = TrimRight(line.substr(0, equals));
    if (key.empty() || key.size() > kMaxNameChars) continue;
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    // ";" starts a comment even inside a value.
    const std::size_t end = value.find_first_of("\r\n;");
    if (end != std::string_view::npos) value = value.substr(0, end);
    value = TrimRight(value);
    // Duplicate keys are all stored, but Find returns only the first.
    sections_.back().entries.push_back(Entry{std::string(key), std::string(value)});
  }
}

std::optional<std::string> LanguageFile::Find(std::string_view section,
                                              std::string_view key) const {
  for (const Section& s : sections_) {
    if (s.name != section) continue;
    for (const Entry& entry : s.entries) {
      if (entry.key == key) return entry.value;
    }
    // A key that is missing from the first section with this name is not looked for in later
    // sections with the same name.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string LanguageFile::Get(std::string_view section, std::string_view key,
                              std::string_view fallback) const {
  std::optional<std::string> value = Find(section, key);
  return value ? std::move(*value) : std::string(fallback);
}

std::shared_ptr<const LanguageFile> CurrentLanguage() {
  std::lock_guard lock(LanguageMutex());
  return LanguageSlot();
}

void SetCurrentLanguage(std::shared_ptr<const LanguageFile> language) {
  std::lock_guard lock(LanguageMutex());
  LanguageSlot() = std::move(language);
}

bool LanguageLoaded() {
  return CurrentLanguage() != nullptr;
}

bool LoadLanguage(const std::filesystem::path& file) {
  auto language = std::make_shared<LanguageFile>();
  if (!language->Load(file)) return false;
  SetCurrentLanguage(std::move(language));
  return true;
}

std::string GetLangString(std::string_view section, std::string_view key,
                          std::string_view fallback) {
  // The local copy keeps the file alive for the lookup, even if SetCurrentLanguage replaces it
  // meanwhile.
  const std::shared_ptr<const LanguageFile> language = CurrentLanguage();
  if (!language) return std::string(fallback);
  return language->Get(section, key, fallback);
}

}  // namespace kestrix
