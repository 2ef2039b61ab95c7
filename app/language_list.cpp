/*
 * Finds the language files in a directory, reads each one's display name with a small
 * profile-string reader, and keeps a menu selection over that sorted list. Build lists the files
 * and picks the start selection from the stored default or the messages locale. Select stores a
 * new default, reloads the process-wide language and registers the browser menu entries again. A
 * command id minus kFirstLanguageCommand is the index into the list, so ids are only meaningful
 * after Build.
 */
#include "app/language_list.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/language_file.h"
#include "app/language_keys.h"
#include "app/url_catching.h"
#include "core/fixed_text.h"
#include "core/settings.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Each byte is lowered through std::tolower as unsigned char, so "Info" matches "INFO" but
// multi-byte characters only match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasIniExtension(const fs::path& file) {
  return EqualNoCase(file.extension().string(), ".ini");
}

}  // namespace

std::string ReadProfileString(const fs::path& file, std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t maxChars) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string(fallback);
  // Only the first part of a huge file is looked at; a language file is far smaller.
  std::string bytes(LanguageFile::kMaxFileBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount gives the bytes actually read, so a short file shrinks the buffer to its real size.
  bytes.resize(static_cast<std::size_t>(in.gcount()));

  std::string_view text = bytes;
  bool inSection = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = Trim(text.substr(0, lf));
    // A last line without a newline is still handled: npos makes it the whole rest and empties the
    // text, which ends the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without a closing bracket leaves the following entries outside any section until
      // the next good header; a later header of the same name enters the section again, so its
      // keys are searched too.
      inSection =
          close != std::string_view::npos && EqualNoCase(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !EqualNoCase(Trim(line.substr(0, equals)), key))
      continue;
    std::string_view value = Trim(line.substr(equals + 1));
    // Quotes go only when both ends hold the same mark: 'abc' becomes abc, while "abc' stays as it
    // is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value.substr(0, Utf8SafePrefix(value, maxChars)));
  }
  return std::string(fallback);
}

std::vector<LanguageChoice> ListLanguageFiles(const fs::path& languageDir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // Any error, from the walk or from a file's type check, ends the loop quietly, so a missing
  // directory gives an empty list.
  for (fs::directory_iterator it(languageDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (HasIniExtension(it->path()) && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<LanguageChoice> choices;
  for (const fs::path& file : files) {
    LanguageChoice choice;
    choice.fileName = file.filename().string();
    choice.displayName = ReadProfileString(file, lang::kLanguageName.section,
                                           lang::kLanguageName.key, lang::kNotFound);
    choice.commandId = kFirstLanguageCommand + static_cast<int>(choices.size());
    choices.push_back(std::move(choice));
  }
  return choices;
}

std::string LanguageFileForLocale(std::string_view locale) {
  // Only the first two bytes count, so "zh_TW" also gets the Chinese file and an empty locale the
  // English one.
  return locale.substr(0, 2) == "zh" ? "kxchs.ini" : "kxeng.ini";
}

std::string MessagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

int InitialLanguageCommand(const std::vector<LanguageChoice>& choices,
                           std::string_view defaultLanguage) {
  if (choices.empty()) return -1;
  std::string chosen;
  if (defaultLanguage.empty()) {
    chosen = LanguageFileForLocale(MessagesLocale());
    defaultLanguage = chosen;
  }
  for (const LanguageChoice& choice : choices) {
    if (choice.fileName == defaultLanguage) return choice.commandId;
  }
  // A lone file is the only choice there is.
  return choices.size() > 1 ? kInitialLanguageCommand : kFirstLanguageCommand;
}

void LanguageMenu::Build(const fs::path& languageDir, std::string_view defaultLanguage) {
  dir_ = languageDir;
  choices_ = ListLanguageFiles(languageDir);
  // With no files current_ is 11001, which Current maps to null because index 1 is outside an
  // empty list.
  current_ = choices_.empty() ? kInitialLanguageCommand
                              : InitialLanguageCommand(choices_, defaultLanguage);
}

const LanguageChoice* LanguageMenu::Current() const {
  const int index = current_ - kFirstLanguageCommand;
  if (index < 0 || index >= static_cast<int>(choices_.size())) return nullptr;
  return &choices_[static_cast<std::size_t>(index)];
}

LanguageMenu::Outcome LanguageMenu::Select(int commandId, Settings& settings) {
  Outcome outcome;
  const int index = commandId - kFirstLanguageCommand;
  if (choices_.empty() || index < 0 || index >= static_cast<int>(choices_.size())) return outcome;
  outcome.acted = true;
  // Re-selecting the current id skips removal and saving; a new id removes the old browser entries
  // before current_ changes, and is saved whether or not the load that follows succeeds.
  if (commandId != current_) {
    RemoveBrowserMenuEntries(CurrentBrowserMenuNames());
    current_ = commandId;
    settings.SetOptionString(Option::kDefaultLanguage, Current()->fileName);
    settings.SaveOptions();
    outcome.changed = true;
  }
  // A failed load keeps the previous language model while the menu already shows the new file;
  // loaded reports that.
  outcome.loaded = LoadLanguage(dir_ / Current()->fileName);
  RegisterBrowserMenuEntries();
  return outcome;
}

}  // namespace kestrix
