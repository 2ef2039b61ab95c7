#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/xml_document.h"

namespace kestrix {

// The options by number (1-based, the order of the option table and of "Option.xml").
enum class Option : int {
  kStartMinimize = 1,
  kErrorStop = 2,
  kAutoSaveList = 3,
  kSaveListTimer = 4,
  kSaveDataPerBytes = 5,
  kSaveDataPerBytesValue = 6,
  kAutoBackupDatabase = 7,
  kMinSegmentSize = 8,
  kDatabasePath = 9,
  kShutDownWhenDone = 10,
  kHungUpWhenDone = 11,
  kLinkTimeout = 12,
  kDataTimeout = 13,
  kRetryDelay = 14,
  kMaxJobs = 15,
  kMaxRetries = 16,
  kAlwaysRetry = 17,
  kStopRetry99 = 18,
  kNetworkType = 19,
  kNetworkBandwidth = 20,
  kBandLimitWidth = 21,
  kBandLimitShare = 22,
  kLimitSpeedType = 23,
  kSendReferrer = 24,
  kUserAgent = 25,
  kFtpAnonymousMail = 26,
  kScale = 27,
  kForecolour = 28,
  kBackcolour = 29,
  kServerBackColour = 30,
  kErrorBackColour = 31,
  kCommandBackColour = 32,
  kStateBackColour = 33,
  kServerTxtColour = 34,
  kErrorTxtColour = 35,
  kCommandTxtColour = 36,
  kStateTxtColour = 37,
  kBlockSize = 38,
  kMonitorClipboard = 39,
  kMonitorFileType = 40,
  kDefaultSplitCount = 41,
  kDefaultDownloadCanPlay = 42,
  kDefaultStartStyle = 43,
  kDefaultReferrerAdress = 44,
  kDefaultLoginToServer = 45,
  kDefaultUserName = 46,
  kDefaultPassWord = 47,
  kDefaultCategory = 48,
  kDefaultSavePath = 49,
  kDefaultLanguage = 50,
  kDropZoneDisplay = 51,
  kDisplayInKb = 52,
  kDisplayGrid = 53,
  kDeleteUncompleteFile = 54,
  kDeleteCompleteFile = 55,
  kDragWindowTransparent = 56,
  kMonitorDownloadConfirm = 57,
  kDefaultProxy = 58,
  kMaxUploadSpeed = 59,
  kListenPort = 60,
  kToBeTheDefaultBtTools = 61,
  kStartMaximize = 62,
  kDeleteNoRecycle = 63,
  kDeleteTaskOnFinish = 64,
  kBlockBackColor = 65,
  kBlockImageFileName = 66,
  // Seconds a running task may go without receiving a byte before it fails with the reason
  // of its last failure; 0 never.
  kNoProgressTimeout = 67,
};

inline constexpr int kOptionCount = 67;

enum class OptionKind : int32_t { kString = 0, kNumeric = 1 };

// One row of the constant option table. `defaultText` is the default of a string option,
// `defaultNumber` that of a numeric one. The default of "Database Path" depends on the profile
// directory and is filled in at run time (`defaultText` is then only the file name).
struct OptionInfo {
  const char* name;
  OptionKind kind;
  int32_t defaultNumber;
  const char* defaultText;
};

// The rows in option-number order: entry n-1 is option n.
std::span<const OptionInfo, kOptionCount> OptionTable();
// The number (1..kOptionCount) of the option with exactly this name, 0 when there is none.
int OptionNumber(std::string_view name);
// The row of option n, nullptr when n is outside 1..kOptionCount.
const OptionInfo* FindOption(int number);

// The anonymous FTP password offered when the user gave none.
inline constexpr const char* kDefaultFtpAnonymousMail = "kestrix@localhost";
// The file types caught by default: the old archive and media types and today's disk images,
// packages and video containers. The browser side reads a copy of it from the registry.
inline constexpr const char* kDefaultMonitorFileType =
    ".ZIP;.EXE;.BIN;.GZ;.Z;.TAR;.ARJ;.LZH;.MP3;.RAR;.RM;.WMA;.WMV;.AVI;.RMVB;.ASF;.ISO;.7Z;.XZ;"
    ".ZST;.DEB;.RPM;.APPIMAGE;.MP4;.MKV;.WEBM;";
// Name of the settings file in the profile directory.
inline constexpr const char* kOptionsFileName = "Option.xml";

// Line speeds of the "Network Type" list in bytes per second, types 0 to 9; any other type is
// "Other" and means the typed-in "Network Bandwidth".
inline constexpr int32_t kLineSpeeds[10] = {7000,   16000,  32000,  37500,  64000,
                                            128000, 256000, 512000, 187500, 1250000};

// Decimal atoi: optional blanks, an optional sign, the leading digits; 0 when there are none.
// Saturates instead of overflowing.
int32_t AtoiText(std::string_view text);

// The option table under one lock; the process-wide instance is Global(). Every accessor
// takes the lock for its whole duration, including the document update and the file rewrite
// inside a store, so worker threads may read while the user interface thread writes.
class Settings {
 public:
  // Holds the defaults; no file is read or written until LoadOptions names one.
  Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  static Settings& Global();

  // Reads by name; "" and 0 for unknown names. A string option's number and a numeric
  // option's text are whatever the last store of the other kind left (normally 0 and "").
  std::string GetOptionString(std::string_view name) const;
  int32_t GetOptionNumber(std::string_view name) const;
  // A string option holding a number, read with atoi semantics.
  int32_t GetOptionAtoi(std::string_view name) const;

  std::string GetOptionString(Option option) const;
  int32_t GetOptionNumber(Option option) const;
  int32_t GetOptionAtoi(Option option) const;

  // Stores the value, writes it into the settings document and rewrites the file (when a
  // path is known). False for an unknown name, or when the file could not be rewritten (the
  // value is kept in memory all the same).
  bool SetOptionString(std::string_view name, std::string_view value);
  bool SetOptionNumber(std::string_view name, int32_t value);
  bool SetOptionString(Option option, std::string_view value);
  bool SetOptionNumber(Option option, int32_t value);

  // Stores several values under one hold of the lock and rewrites the file once, as a dialog
  // that accepts many edits at once wants. False when an option number is out of range
  // (nothing is stored then) or the file could not be rewritten.
  struct Update {
    Option option;
    std::variant<std::string, int32_t> value;
  };
  bool SetOptions(std::span<const Update> updates);

  // Every option back to its default (the file is not touched).
  void SetDefaultOptions();

  // Reads `file` over the current values and remembers the path for later stores and saves.
  // False when the file is missing, empty or not well-formed: the values stay as they were
  // and the next store starts a fresh document.
  bool LoadOptions(const std::filesystem::path& file);
  // The same for "Option.xml" in the profile directory. False also when the profile
  // directory is refused.
  bool LoadOptions();
  // Why the last LoadOptions returned false (empty after a successful load). A file that
  // exists but does not parse is copied to "<file>.bad" before anything can replace it.
  std::string LoadError() const;

  // Options the last LoadOptions found out of range (Max Jobs below 1, a time-out below one
  // second, a negative retry delay or count) and set to the nearest sane value, which is
  // stored back so that the correction is made and reported once. One line per option.
  std::vector<std::string> Corrections() const;

  // Writes a fresh file with every option to the remembered path; false when there is none
  // or it cannot be written.
  bool SaveOptions();

  std::filesystem::path OptionsPath() const;
  // Names the file later stores and saves go to, without reading it.
  void SetOptionsPath(const std::filesystem::path& file);

  // The moment of the last store of option n (0 before any store through a setter).
  std::time_t ChangedAt(Option option) const;

  // The default of "Database Path": "default.tre" in the profile directory.
  static std::string DefaultDatabasePath();

 private:
  struct Value {
    int32_t isSet = 0;
    std::time_t changedAt = 0;
    OptionKind type = OptionKind::kNumeric;
    std::string text;
    int32_t number = 0;
  };

  void SetDefaultsLocked();
  void ClampLocked();
  void StoreStringLocked(int number, std::string_view value);
  void StoreNumberLocked(int number, int32_t value);
  // Writes one item into document_ the way a single store does.
  void WriteItemLocked(int number, OptionKind kind, std::string_view text);
  bool WriteFileLocked();
  bool SaveOptionsLocked();

  mutable std::mutex lock_;
  Value values_[kOptionCount];
  XmlDocument document_;
  std::filesystem::path path_;
  std::string loadError_;
  std::vector<std::string> corrections_;
};

}  // namespace kestrix
