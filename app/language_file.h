#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// One language file in memory: an ordered list of sections, each an ordered list of entries.
// The first section has no name and takes the entries before the first header. Look-ups
// compare exactly and take the first match in file order: a later section or key of the same
// name is never found.
class LanguageFile {
 public:
  static constexpr std::size_t kMaxFileBytes = 102400;
  static constexpr std::size_t kMaxLineChars = 1024;  // a line this long ends the reading
  static constexpr std::size_t kMaxNameChars = 39;    // section names and keys

  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  LanguageFile();

  // Replaces the content by the file's. A file that cannot be read, is empty or is larger
  // than kMaxFileBytes is refused (false) and the previous content stays.
  bool Load(const std::filesystem::path& file);
  // The same rules on bytes already in memory.
  bool LoadText(std::string_view bytes);

  // The value of `key` in the first section named `section`; nullopt when either is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // Find, or `fallback`.
  std::string Get(std::string_view section, std::string_view key, std::string_view fallback) const;

  const std::vector<Section>& Sections() const { return sections_; }

 private:
  void Parse(std::string_view bytes);

  std::vector<Section> sections_;
};

// The process-wide language. Until a file was loaded every look-up gives its default.
// Safe to call from any thread; a load replaces the model whole.
std::string GetLangString(std::string_view section, std::string_view key,
                          std::string_view fallback);
// Loads the file into the process-wide model; on failure the previous model stays (false).
bool LoadLanguage(const std::filesystem::path& file);
// True once a language file has been loaded.
bool LanguageLoaded();
// The current model, or null before the first load.
std::shared_ptr<const LanguageFile> CurrentLanguage();
// Replaces the process-wide model (null: no language, every look-up gives its default).
void SetCurrentLanguage(std::shared_ptr<const LanguageFile> language);

}  // namespace kestrix
