#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace kestrix {

// Names of the values under the program's key (RegistryStore::kProgramKey) and its
// "Virus Scan" sub-key (RegistryStore::kVirusScanKey). The empty name is the key's default
// value, which holds the program directory.
namespace registry {
inline constexpr const char* kProgramDirectory = "";
inline constexpr const char* kMonitorIe = "Monitor IE";
inline constexpr const char* kResumeAtStart = "Resume At Start";
inline constexpr const char* kDesktopNotifications = "Desktop Notifications";
inline constexpr const char* kFileType = "File Type";
inline constexpr const char* kLeftViewWidth = "LeftViewWidth";
inline constexpr const char* kLeftViewHeight = "LeftViewHeight";
inline constexpr const char* kTopViewWidth = "TopViewWidth";
inline constexpr const char* kTopViewHeight = "TopViewHeight";
inline constexpr const char* kBottomViewWidth = "BottomViewWidth";
inline constexpr const char* kBottomViewHeight = "BottomViewHeight";
inline constexpr const char* kMainFormLeft = "MainFormLeft";
inline constexpr const char* kMainFormTop = "MainFormTop";
inline constexpr const char* kMainFormWidth = "MainFormWidth";
inline constexpr const char* kMainFormHeight = "MainFormHeight";
inline constexpr const char* kDropZoneLeft = "DropZone Left";
inline constexpr const char* kDropZoneTop = "DropZone Top";
inline constexpr const char* kSiteExploreLeft = "SiteExplore Left";
inline constexpr const char* kSiteExploreTop = "SiteExplore Top";
inline constexpr const char* kSiteExploreRight = "SiteExplore Right";
inline constexpr const char* kSiteExploreBottom = "SiteExplore Bottom";
inline constexpr const char* kExportFlag = "Export Flag";
inline constexpr const char* kExportSort = "Export Sort";
inline constexpr const char* kGetFileDate = "Get File Date";
// A PEM file of certificate authorities that TLS connections trust besides the system's.
inline constexpr const char* kExtraCaFile = "Extra CA File";
inline constexpr const char* kVirusToolsPath = "Virus Tools Path";
inline constexpr const char* kVirusScanArgs = "Virus Scan Args";
inline constexpr const char* kVirusScanExtName = "Virus Scan ExtName";
inline constexpr const char* kVirusScanEnable = "Virus Scan Enable";
}  // namespace registry

// One row of the table of registry values the program knows. A value without a default is
// absent until someone writes it (reads then give 0 or "").
struct RegistryValueInfo {
  const char* key;
  const char* name;
  RegistryStore::Type type;
  bool hasDefault;
  uint32_t defaultDword;
  const char* defaultText;
};

std::span<const RegistryValueInfo> RegistryValueTable();
// The row of (key, name), compared without regard to ASCII case as the store does; nullptr
// for a value the program does not know.
const RegistryValueInfo* FindRegistryValue(std::string_view key, std::string_view name);

// Client sizes of the three panes of the main window.
struct PaneSizes {
  int32_t leftWidth = 150;
  int32_t leftHeight = 300;
  int32_t topWidth = 400;
  int32_t topHeight = 200;
  int32_t bottomWidth = 400;
  int32_t bottomHeight = 300;
};

// The restored (normal) rectangle of the main window.
struct WindowPlacement {
  int32_t left = 50;
  int32_t top = 50;
  int32_t width = 700;
  int32_t height = 500;
};

struct WindowGeometry {
  // False when the store cannot be opened: the panes take their defaults and the window
  // keeps the position the window system gives it.
  bool fromStore = false;
  PaneSizes panes;
  WindowPlacement window;
};

struct ScreenPoint {
  int32_t x = 10;
  int32_t y = 10;
};

struct WindowRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct VirusScanSettings {
  bool enabled = false;
  std::string toolsPath;
  std::string args;
  std::string extNames;
};

// Typed access to the program's registry values on top of a RegistryStore. Missing values
// read as the defaults of the table; failed writes return false and change nothing else.
// Like the store, safe to use from several threads.
class RegistryValues {
 public:
  explicit RegistryValues(RegistryStore& store) : store_(store) {}

  RegistryStore& Store() const { return store_; }

  // Reads any value of the table, falling back to its default (0 or "" when it has none).
  uint32_t GetDword(std::string_view key, std::string_view name) const;
  std::string GetString(std::string_view key, std::string_view name) const;

  // The folder of the program, without a trailing "/"; the browser side starts the program
  // from it. Empty when it was never written.
  std::string ProgramDirectory() const;
  bool SetProgramDirectory(const std::filesystem::path& dir);

  // Browser link catching; a missing value is off.
  bool MonitorIe() const;
  bool SetMonitorIe(bool on);
  // Writes the negation of the stored switch and returns the new state.
  bool ToggleMonitorIe();

  // Copy of the option "Monitor File Type" for the browser side; the default list when
  // missing.
  std::string FileType() const;
  bool SetFileType(std::string_view extensions);
  // Writes the values that the browser side reads ("Monitor IE", and "File Type" as the copy
  // of `monitorFileType`) where they are missing; stored values stay. False when a write
  // failed.
  bool WriteMissingBrowserValues(std::string_view monitorFileType);

  // Pane sizes and window rectangle; a negative left or top reads as 0.
  WindowGeometry Geometry() const;
  bool SetGeometry(const PaneSizes& panes, const WindowPlacement& window);

  // The drop zone's position; a left of 0 or above 1010 and a top of 0 or above 750 read
  // as 10.
  ScreenPoint DropZonePosition() const;
  bool SetDropZonePosition(ScreenPoint point);

  // The FTP site explorer's window rectangle; nullopt until all four values were written.
  std::optional<WindowRect> SiteExploreRect() const;
  bool SetSiteExploreRect(const WindowRect& rect);

  // Field separator and field order of the proxy list export. The order is one of 123, 132,
  // 213, 231, 312, 321; anything else (or nothing stored) is nullopt, and is refused on write.
  std::string ExportFlag() const;
  bool SetExportFlag(std::string_view separator);
  std::optional<int> ExportSort() const;
  bool SetExportSort(int order);

  bool GetFileDate() const;
  bool SetGetFileDate(bool on);

  // The "Virus Scan" sub-key. The switch is read first; the three texts only when it is on.
  VirusScanSettings VirusScan() const;
  bool SetVirusScan(const VirusScanSettings& settings);

 private:
  int32_t Signed(std::string_view name) const;

  RegistryStore& store_;
};

}  // namespace kestrix
