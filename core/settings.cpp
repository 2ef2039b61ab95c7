/*
 * Holds the program's options in a fixed table of names, kinds and defaults, and keeps their
 * current values in memory, in an XML document and in a settings file. Every setter stores the
 * value, updates or adds the matching Item element in the document, and then rewrites the whole
 * file. Loading parses the file, copies each known item over the current values, raises a few
 * values to a floor, and writes the file back only when that changed its text. Every public method
 * that touches shared state holds one mutex; the helpers whose names end in Locked expect the
 * caller to hold it already.
 */
#include "core/settings.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/profile_dir.h"

namespace kestrix {
namespace {

constexpr OptionKind S = OptionKind::kString;
constexpr OptionKind N = OptionKind::kNumeric;

// Row i describes option i+1, so this order must match the Option enum exactly. A numeric row uses
// its third field as the default, and a string row uses its fourth.
constexpr OptionInfo kOptions[kOptionCount] = {
    // A window that does not appear at start is taken for a program that did not start.
    {"Start Minimize", N, 0, ""},
    {"Error Stop", N, 1, ""},
    {"Auto Save List", N, 1, ""},
    {"Save List Timer", S, 0, "20"},
    {"Save Data Per Bytes", N, 1, ""},
    {"Save Data Per Bytes Value", S, 0, "64"},
    {"Auto Backup Database", N, 1, ""},
    {"Min Segment Size", N, 200, ""},
    {"Database Path", S, 0, "default.tre"},
    {"Shut Down When Done", N, 0, ""},
    {"Hung Up When Done", N, 0, ""},
    {"Link Timeout", S, 0, "90"},
    {"Data Timeout", S, 0, "90"},
    {"Retry Delay", S, 0, "5"},
    {"Max Jobs", S, 0, "3"},
    {"Max Retries", S, 0, "99"},
    {"Always Retry", N, 1, ""},
    {"Stop Retry99", N, 1, ""},
    {"Network Type", N, 7, ""},
    {"Network Bandwidth", N, 2480000, ""},
    {"Band Limit Width", N, 50000, ""},
    {"Band Limit Share", N, 8000, ""},
    {"Limit Speed Type", N, 0, ""},
    {"Send Referrer", N, 1, ""},
    {"User Agent", N, 0, ""},
    {"Ftp Anonymous Mail", S, 0, kDefaultFtpAnonymousMail},
    {"Scale", N, 100, ""},
    {"Forecolour", N, 0x00FF00, ""},
    {"Backcolour", N, 0, ""},
    {"server back colour", N, 0xFFE7E7, ""},
    {"error back colour", N, 0xCEC3FF, ""},
    {"command back colour", N, 0xEFEFAD, ""},
    {"state back colour", N, 0x9CFB9C, ""},
    {"server txt colour", N, 0, ""},
    {"error txt colour", N, 0x00008C, ""},
    {"command txt colour", N, 0x8C0000, ""},
    {"state txt colour", N, 0x009200, ""},
    {"Block Size", N, 4, ""},
    {"Monitor Clipboard", N, 1, ""},
    {"Monitor File Type", S, 0, kDefaultMonitorFileType},
    {"Default split count", N, 5, ""},
    {"Default download can play", N, 1, ""},
    {"Default start style", N, 1, ""},
    {"Default Referrer adress", S, 0, ""},
    {"Default login to server", N, 0, ""},
    {"Default user name", S, 0, ""},
    {"Default pass word", S, 0, ""},
    {"Default category", N, 2, ""},
    {"Default save path", S, 0, ""},
    {"Default Language", S, 0, ""},  // empty: the language of the locale
    {"Drop Zone Display", N, 1, ""},
    {"Display in KB", N, 0, ""},
    {"Display Grid", N, 0, ""},
    {"Delete uncomplete file", N, 1, ""},
    {"Delete complete file", N, 0, ""},
    {"Drag Window Transparent", N, 1, ""},
    {"Monitor download Confirm", N, 1, ""},
    {"Default Proxy", N, 0, ""},
    {"Max Upload Speed", N, 0, ""},
    {"Listen Port", N, 19540, ""},
    {"To be the default bt tools", N, 0, ""},
    {"Start Maximize", N, 0, ""},
    {"Delete no recycle", N, 0, ""},
    {"Delete task on finish", N, 0, ""},
    {"Block back color", N, 0xC6C3C6, ""},
    {"Block Image File Name", S, 0, ""},
    {"No Progress Time-out", S, 0, "300"},
};

// Gives the word written to and compared against the type attribute; LoadOptions accepts only
// "numeric" as a number and treats any other word as "string".
const char* KindWord(OptionKind kind) {
  return kind == S ? "string" : "numeric";
}

}  // namespace

std::span<const OptionInfo, kOptionCount> OptionTable() {
  return std::span<const OptionInfo, kOptionCount>(kOptions);
}

// Searches the table in order with an exact, case-sensitive comparison; the result is the 1-based
// option number.
int OptionNumber(std::string_view name) {
  for (int i = 0; i < kOptionCount; ++i) {
    if (name == kOptions[i].name) return i + 1;
  }
  return 0;
}

const OptionInfo* FindOption(int number) {
  if (number < 1 || number > kOptionCount) return nullptr;
  return &kOptions[number - 1];
}

int32_t AtoiText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  // The value saturates at 2^31, one above INT32_MAX, so that "-2147483648" still fits when
  // negated.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) value = kLimit;
  }
  // Example: "-99999999999" saturates at 2^31 and returns INT32_MIN; "3000000000" returns
  // INT32_MAX; "12abc" returns 12; "abc" returns 0.
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(value >= kLimit ? kLimit - 1 : value);
}

Settings::Settings() {
  SetDefaultsLocked();
}

// A function-local static is built on the first call, and the language makes that construction
// thread-safe.
Settings& Settings::Global() {
  static Settings settings;
  return settings;
}

std::string Settings::DefaultDatabasePath() {
  return (ProfileDirectoryPath() / "default.tre").string();
}

void Settings::SetDefaultsLocked() {
  // Clears every slot first, so an option of either kind holds 0 as its number and "" as its text
  // unless the table supplies a default.
  for (Value& value : values_) {
    value.isSet = 1;
    value.type = OptionKind::kNumeric;
    value.number = 0;
    value.text.clear();
  }
  for (int i = 0; i < kOptionCount; ++i) {
    Value& value = values_[i];
    if (kOptions[i].kind == S) {
      value.type = S;
      value.text = kOptions[i].defaultText;
    } else {
      value.number = kOptions[i].defaultNumber;
    }
  }
  // The profile-dependent path replaces the table's bare file name.
  values_[static_cast<int>(Option::kDatabasePath) - 1].text = DefaultDatabasePath();
}

void Settings::SetDefaultOptions() {
  std::lock_guard guard(lock_);
  SetDefaultsLocked();
}

std::string Settings::GetOptionString(std::string_view name) const {
  int n = OptionNumber(name);
  return n ? GetOptionString(static_cast<Option>(n)) : std::string();
}

int32_t Settings::GetOptionNumber(std::string_view name) const {
  int n = OptionNumber(name);
  return n ? GetOptionNumber(static_cast<Option>(n)) : 0;
}

int32_t Settings::GetOptionAtoi(std::string_view name) const {
  return AtoiText(GetOptionString(name));
}

std::string Settings::GetOptionString(Option option) const {
  int n = static_cast<int>(option);
  // The number is checked against the table before the lock is taken, so a cast outside
  // 1..kOptionCount never indexes values_.
  if (!FindOption(n)) return {};
  std::lock_guard guard(lock_);
  return values_[n - 1].text;
}

int32_t Settings::GetOptionNumber(Option option) const {
  int n = static_cast<int>(option);
  if (!FindOption(n)) return 0;
  std::lock_guard guard(lock_);
  return values_[n - 1].number;
}

int32_t Settings::GetOptionAtoi(Option option) const {
  return AtoiText(GetOptionString(option));
}

std::time_t Settings::ChangedAt(Option option) const {
  int n = static_cast<int>(option);
  if (!FindOption(n)) return 0;
  std::lock_guard guard(lock_);
  return values_[n - 1].changedAt;
}

bool Settings::SetOptionString(std::string_view name, std::string_view value) {
  int n = OptionNumber(name);
  return n && SetOptionString(static_cast<Option>(n), value);
}

bool Settings::SetOptionNumber(std::string_view name, int32_t value) {
  int n = OptionNumber(name);
  return n && SetOptionNumber(static_cast<Option>(n), value);
}

bool Settings::SetOptionString(Option option, std::string_view value) {
  int n = static_cast<int>(option);
  if (!FindOption(n)) return false;
  std::lock_guard guard(lock_);
  StoreStringLocked(n, value);
  return WriteFileLocked();
}

bool Settings::SetOptionNumber(Option option, int32_t value) {
  int n = static_cast<int>(option);
  if (!FindOption(n)) return false;
  std::lock_guard guard(lock_);
  StoreNumberLocked(n, value);
  return WriteFileLocked();
}

bool Settings::SetOptions(std::span<const Update> updates) {
  // Every number is checked before anything is stored, so one bad entry leaves all values and the
  // file unchanged.
  for (const Update& update : updates) {
    if (!FindOption(static_cast<int>(update.option))) return false;
  }
  std::lock_guard guard(lock_);
  for (const Update& update : updates) {
    const int n = static_cast<int>(update.option);
    if (const auto* text = std::get_if<std::string>(&update.value)) {
      StoreStringLocked(n, *text);
    } else {
      StoreNumberLocked(n, std::get<int32_t>(update.value));
    }
  }
  return WriteFileLocked();
}

// Updates only memory and the document; the callers decide when the file is rewritten.
void Settings::StoreStringLocked(int number, std::string_view text) {
  Value& value = values_[number - 1];
  value.isSet = 1;
  value.changedAt = std::time(nullptr);
  value.text = std::string(text);
  value.type = S;
  WriteItemLocked(number, S, text);
}

void Settings::StoreNumberLocked(int number, int32_t numberValue) {
  Value& value = values_[number - 1];
  value.isSet = 1;
  value.changedAt = std::time(nullptr);
  value.number = numberValue;
  value.type = N;
  // A numeric value is written to the document in its canonical decimal form, whatever text it was
  // loaded from.
  WriteItemLocked(number, N, std::to_string(numberValue));
}

void Settings::WriteItemLocked(int number, OptionKind kind, std::string_view text) {
  const char* name = kOptions[number - 1].name;
  XmlDocument& doc = document_;
  // Finds or creates the Kestrix root and its Settings child, then scans the items under it for
  // one whose name attribute matches.
  doc.ResetPosition();
  if (!doc.FindNextElement("Kestrix")) doc.AddElement("Kestrix");
  if (!doc.FindNextChild("Settings")) doc.AddChildElement("Settings");
  doc.EnterChild();
  bool found = false;
  while (doc.FindNextChild()) {
    if (doc.GetChildAttribute("name") == name) {
      found = true;
      break;
    }
  }
  if (found) {
    // An existing item keeps its position in the document, and its type and text are replaced in
    // place.
    doc.SetChildAttribute("name", name);
    doc.SetChildAttribute("type", KindWord(kind));
    doc.SetChildText(text);
  } else {
    // An option that is not in the document yet is appended as a new Item.
    doc.AddChildElement("Item", text);
    doc.SetChildAttribute("name", name);
    doc.SetChildAttribute("type", KindWord(kind));
  }
}

bool Settings::WriteFileLocked() {
  // With no path, a store counts as a success because nothing has to be written.
  if (path_.empty()) return true;
  // Mode 0600 lets only the owning user read or write the file.
  return WriteFileAtomically(path_, document_.Text(), 0600);
}

bool Settings::SaveOptions() {
  std::lock_guard guard(lock_);
  return SaveOptionsLocked();
}

// Builds a new document holding all options in table order and replaces document_ with it, which
// drops items with unknown names.
bool Settings::SaveOptionsLocked() {
  XmlDocument doc;
  doc.AddElement("Kestrix");
  doc.AddChildElement("Settings");
  doc.EnterChild();
  for (int i = 0; i < kOptionCount; ++i) {
    const Value& value = values_[i];
    OptionKind kind = kOptions[i].kind;
    doc.AddChildElement("Item", kind == S ? value.text : std::to_string(value.number));
    doc.SetChildAttribute("name", kOptions[i].name);
    doc.SetChildAttribute("type", KindWord(kind));
  }
  document_ = std::move(doc);
  if (path_.empty()) return false;
  return WriteFileAtomically(path_, document_.Text(), 0600);
}

bool Settings::LoadOptions() {
  DirResult dir = ProfileDirectory();
  if (!dir) {
    std::lock_guard guard(lock_);
    loadError_ = dir.error;
    return false;
  }
  return LoadOptions(dir.path / kOptionsFileName);
}

bool Settings::LoadOptions(const std::filesystem::path& file) {
  std::lock_guard guard(lock_);
  // The path is kept even when loading fails, so later stores write to this file.
  path_ = file;
  XmlDocument doc;
  if (!doc.LoadFile(file)) {
    loadError_ = doc.ErrorText();
    // A missing or empty file leaves nothing to keep, so only a file that has content but fails to
    // parse is copied aside.
    if (!doc.Text().empty()) {
      // The next store replaces the file with a fresh document; keep what the user had.
      std::filesystem::path copy = file;
      copy += ".bad";
      WriteFileAtomically(copy, doc.Text(), 0600);
      loadError_ =
          file.string() + " is not well-formed (" + doc.ErrorText() + "); kept as " + copy.string();
    }
    // The first store starts a fresh document rather than appending to a broken one.
    document_ = XmlDocument();
    return false;
  }
  loadError_.clear();
  document_ = std::move(doc);
  // A snapshot of the parsed text, used below to tell whether storing the loaded values changed
  // it.
  const std::string loaded = document_.Text();

  struct Item {
    std::string name, type, text;
  };
  // All items are collected before any is stored, because each store resets the document's
  // position to search for its item and would disturb this walk.
  std::vector<Item> items;
  document_.ResetPosition();
  if (!document_.FindNextElement("Kestrix")) {
    // A document without a Kestrix root returns here, with values, corrections and file untouched.
    document_.AddElement("Kestrix");
    return true;
  }
  if (!document_.FindNextChild("Settings")) document_.AddChildElement("Settings");
  document_.EnterChild();
  while (document_.FindNextChild()) {
    items.push_back({document_.GetChildAttribute("name"), document_.GetChildAttribute("type"),
                     document_.GetChildText()});
  }
  for (const Item& item : items) {
    int n = OptionNumber(item.name);
    // Items whose names are not in the table are skipped; they stay in the document until a
    // SaveOptions rebuilds it.
    if (!n) continue;
    if (item.type == "numeric") {
      // Example: a numeric item with text " 12x" is stored as 12 and written back to the document
      // as "12".
      StoreNumberLocked(n, AtoiText(item.text));
    } else {
      if (item.type != "string") {
        std::fprintf(stderr, "Unknown option type '%s' for item '%s', assuming string\n",
                     item.type.c_str(), item.name.c_str());
      }
      StoreStringLocked(n, item.text);
    }
  }
  ClampLocked();
  // Each store rewrites the file; doing it once after all of them leaves the same bytes.
  if (!items.empty() && document_.Text() != loaded) WriteFileLocked();
  return true;
}

void Settings::ClampLocked() {
  // Values below these leave the program idle (no job may start, every wait ends at once).
  struct Floor {
    Option option;
    int32_t least;
  };
  // All these options are string options, so their text is read with AtoiText; text with no digits
  // reads as 0.
  static constexpr Floor kFloors[] = {
      {Option::kMaxJobs, 1},    {Option::kLinkTimeout, 1}, {Option::kDataTimeout, 1},
      {Option::kRetryDelay, 0}, {Option::kMaxRetries, 0},  {Option::kNoProgressTimeout, 0},
  };
  // Cleared on every run, so the list reports only what this load changed.
  corrections_.clear();
  for (const Floor& floor : kFloors) {
    const int n = static_cast<int>(floor.option);
    const Value& value = values_[n - 1];
    const int32_t was = AtoiText(value.text);
    // Example: Max Jobs "0" reads as 0, is below 1, and is stored as "1"; a Retry Delay of "abc"
    // reads as 0 and is left as it is.
    if (was >= floor.least) continue;
    const std::string text = std::to_string(floor.least);
    std::string note = "Option \"" + std::string(kOptions[n - 1].name) + "\" was \"" + value.text +
                       "\"; it is now " + text + ".";
    // The corrected value goes through the normal string store, so its document item is updated
    // and the file rewrite above picks it up.
    StoreStringLocked(n, text);
    std::fprintf(stderr, "%s\n", note.c_str());
    corrections_.push_back(std::move(note));
  }
}

std::vector<std::string> Settings::Corrections() const {
  std::lock_guard guard(lock_);
  return corrections_;
}

std::string Settings::LoadError() const {
  std::lock_guard guard(lock_);
  return loadError_;
}

std::filesystem::path Settings::OptionsPath() const {
  std::lock_guard guard(lock_);
  return path_;
}

void Settings::SetOptionsPath(const std::filesystem::path& file) {
  std::lock_guard guard(lock_);
  path_ = file;
}

}  // namespace kestrix
