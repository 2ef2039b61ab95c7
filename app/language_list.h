#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

class Settings;

// Command ids of the "Language" menu: 11000 + the file's position in the list.
inline constexpr int kFirstLanguageCommand = 11000;
// The selection before the files are known; it stays when "Default Language" names none.
inline constexpr int kInitialLanguageCommand = 11001;
inline constexpr std::size_t kMaxLanguageNameChars = 259;

struct LanguageChoice {
  std::string fileName;     // "kxeng.ini"
  std::string displayName;  // from "Info"/"Language", "Not found" when missing
  int commandId = 0;
};

// A value as the platform's profile-string reader gives it: section and key compared without
// case, blanks around key and value removed, one pair of enclosing quotes removed, at most
// `maxChars` bytes (cut on a character boundary); `fallback` when missing.
std::string ReadProfileString(const std::filesystem::path& file, std::string_view section,
                              std::string_view key, std::string_view fallback,
                              std::size_t maxChars = kMaxLanguageNameChars);

// The "*.ini" files of `languageDir` (normally ResourceDirectory() / "language"), sorted by
// file name so the ids do not depend on the order the file system lists them in.
std::vector<LanguageChoice> ListLanguageFiles(const std::filesystem::path& languageDir);

// The language file a locale name ("zh_CN.UTF-8", "en_GB", "C") stands for while the user has
// picked none: Chinese locales get the Chinese file, every other one the English file.
std::string LanguageFileForLocale(std::string_view locale);
// The locale the messages follow: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
std::string MessagesLocale();

// The command id selected at start: the file named exactly `defaultLanguage` (an empty name:
// the file of MessagesLocale()); otherwise the second file (11001), or the first when there is
// only one. -1 for an empty list.
int InitialLanguageCommand(const std::vector<LanguageChoice>& choices,
                           std::string_view defaultLanguage);

// The "Language" menu's state without the menu: the files found, the current selection, and
// the selection command that loads a language into the process-wide model.
class LanguageMenu {
 public:
  // Enumerates `languageDir` and picks the current selection.
  void Build(const std::filesystem::path& languageDir, std::string_view defaultLanguage);

  bool Empty() const { return choices_.empty(); }
  const std::vector<LanguageChoice>& Choices() const { return choices_; }
  int CurrentId() const { return current_; }
  // The current file, null when there is none.
  const LanguageChoice* Current() const;

  struct Outcome {
    bool acted = false;    // false: no files, or an id that is not in the menu
    bool changed = false;  // another file became current and "Default Language" was stored
    bool loaded = false;   // the file of the current selection was loaded
  };
  // The menu command `commandId` (start-up issues the current one): a different id takes the
  // old browser menu entries away, becomes current and is stored as "Default Language"; in
  // every case the current file is loaded and the browser menu entries are registered again
  // under the new names. Relabelling the windows is the caller's part.
  Outcome Select(int commandId, Settings& settings);

 private:
  std::filesystem::path dir_;
  std::vector<LanguageChoice> choices_;
  int current_ = kInitialLanguageCommand;
};

}  // namespace kestrix
