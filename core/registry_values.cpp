/*
 * Typed reads and writes of the program's registry values over a RegistryStore. A constant table
 * gives each known value its key, name, type and default. GetDword and GetString look the name up
 * in that table without regard to case and hand its default to the store's read, so a missing
 * value reads as the table's default. The setters write straight to the store; those that write
 * several values try every write even after one fails, and return false when any failed. A few
 * readers use FindDword instead, so that a value never written is not taken for 0.
 */
#include "core/registry_values.h"

#include <algorithm>
#include <cctype>

#include "core/settings.h"

namespace kestrix {
namespace {

using Type = RegistryStore::Type;
// Short names for the two keys that every row and accessor uses.
constexpr const char* kKey = RegistryStore::kProgramKey;
constexpr const char* kScanKey = RegistryStore::kVirusScanKey;

// Rows with hasDefault false read as 0 or "" when missing, whatever their default columns hold;
// names not listed here, such as kResumeAtStart, fall back the same way, because FindRegistryValue
// returns nullptr for them.
constexpr RegistryValueInfo kValues[] = {
    {kKey, registry::kProgramDirectory, Type::String, false, 0, ""},
    {kKey, registry::kMonitorIe, Type::Dword, true, 0, ""},
    {kKey, registry::kFileType, Type::String, true, 0, kDefaultMonitorFileType},
    {kKey, registry::kLeftViewWidth, Type::Dword, true, 150, ""},
    {kKey, registry::kLeftViewHeight, Type::Dword, true, 300, ""},
    {kKey, registry::kTopViewWidth, Type::Dword, true, 400, ""},
    {kKey, registry::kTopViewHeight, Type::Dword, true, 200, ""},
    {kKey, registry::kBottomViewWidth, Type::Dword, true, 400, ""},
    {kKey, registry::kBottomViewHeight, Type::Dword, true, 300, ""},
    {kKey, registry::kMainFormLeft, Type::Dword, true, 50, ""},
    {kKey, registry::kMainFormTop, Type::Dword, true, 50, ""},
    {kKey, registry::kMainFormWidth, Type::Dword, true, 700, ""},
    {kKey, registry::kMainFormHeight, Type::Dword, true, 500, ""},
    {kKey, registry::kDropZoneLeft, Type::Dword, true, 10, ""},
    {kKey, registry::kDropZoneTop, Type::Dword, true, 10, ""},
    {kKey, registry::kSiteExploreLeft, Type::Dword, false, 0, ""},
    {kKey, registry::kSiteExploreTop, Type::Dword, false, 0, ""},
    {kKey, registry::kSiteExploreRight, Type::Dword, false, 0, ""},
    {kKey, registry::kSiteExploreBottom, Type::Dword, false, 0, ""},
    {kKey, registry::kExportFlag, Type::String, true, 0, ":"},
    {kKey, registry::kExportSort, Type::Dword, false, 0, ""},
    {kKey, registry::kGetFileDate, Type::Dword, true, 1, ""},
    {kKey, registry::kExtraCaFile, Type::String, false, 0, ""},
    {kScanKey, registry::kVirusToolsPath, Type::String, false, 0, ""},
    {kScanKey, registry::kVirusScanArgs, Type::String, false, 0, ""},
    {kScanKey, registry::kVirusScanExtName, Type::String, false, 0, ""},
    {kScanKey, registry::kVirusScanEnable, Type::Dword, true, 0, ""},
};

// Lengths are compared first, so std::equal never reads past b. Each char goes through unsigned
// char because a negative char passed to std::tolower is undefined.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::span<const RegistryValueInfo> RegistryValueTable() {
  return kValues;
}

// A linear search in which the first match wins. "monitor ie" under kKey finds the "Monitor IE"
// row, and the empty name under kKey finds the program directory row.
const RegistryValueInfo* FindRegistryValue(std::string_view key, std::string_view name) {
  for (const RegistryValueInfo& info : kValues) {
    if (EqualNoCase(info.key, key) && EqualNoCase(info.name, name)) return &info;
  }
  return nullptr;
}

uint32_t RegistryValues::GetDword(std::string_view key, std::string_view name) const {
  const RegistryValueInfo* info = FindRegistryValue(key, name);
  // The table default is used only for a listed row with hasDefault set: a missing "LeftViewWidth"
  // reads 150, while a missing "Export Sort" or an unlisted name reads 0.
  return store_.GetDword(key, name, info && info->hasDefault ? info->defaultDword : 0);
}

std::string RegistryValues::GetString(std::string_view key, std::string_view name) const {
  const RegistryValueInfo* info = FindRegistryValue(key, name);
  // A missing "File Type" reads as kDefaultMonitorFileType, and a missing "Export Flag" reads as
  // ":".
  return store_.GetString(key, name, info && info->hasDefault ? info->defaultText : "");
}

// Reinterprets the stored word as signed, so 0xFFFFFFF6 reads as -10. This is how SetGeometry's
// negative values come back.
int32_t RegistryValues::Signed(std::string_view name) const {
  return static_cast<int32_t>(GetDword(kKey, name));
}

std::string RegistryValues::ProgramDirectory() const {
  return GetString(kKey, registry::kProgramDirectory);
}

bool RegistryValues::SetProgramDirectory(const std::filesystem::path& dir) {
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return store_.SetString(kKey, registry::kProgramDirectory, text);
}

bool RegistryValues::MonitorIe() const {
  return GetDword(kKey, registry::kMonitorIe) != 0;
}

bool RegistryValues::SetMonitorIe(bool on) {
  return store_.SetDword(kKey, registry::kMonitorIe, on ? 1 : 0);
}

// Returns the state it asked for; the result of the write itself is not passed on.
bool RegistryValues::ToggleMonitorIe() {
  const bool on = !MonitorIe();
  SetMonitorIe(on);
  return on;
}

std::string RegistryValues::FileType() const {
  return GetString(kKey, registry::kFileType);
}

bool RegistryValues::SetFileType(std::string_view extensions) {
  return store_.SetString(kKey, registry::kFileType, extensions);
}

bool RegistryValues::WriteMissingBrowserValues(std::string_view monitorFileType) {
  bool ok = true;
  // Each value is written only when the store reports it absent. The call comes before "&& ok", so
  // the second write is still tried after the first fails.
  if (!store_.FindDword(kKey, registry::kMonitorIe)) ok = SetMonitorIe(false) && ok;
  if (!store_.FindString(kKey, registry::kFileType)) ok = SetFileType(monitorFileType) && ok;
  return ok;
}

WindowGeometry RegistryValues::Geometry() const {
  WindowGeometry geometry;
  // When the store is not usable, the struct keeps its member defaults; these are the same numbers
  // as the table's defaults.
  geometry.fromStore = store_.Usable();
  if (!geometry.fromStore) return geometry;
  PaneSizes& panes = geometry.panes;
  panes.leftWidth = Signed(registry::kLeftViewWidth);
  panes.leftHeight = Signed(registry::kLeftViewHeight);
  panes.topWidth = Signed(registry::kTopViewWidth);
  panes.topHeight = Signed(registry::kTopViewHeight);
  panes.bottomWidth = Signed(registry::kBottomViewWidth);
  panes.bottomHeight = Signed(registry::kBottomViewHeight);
  WindowPlacement& window = geometry.window;
  // Only left and top are clamped: a stored -10 becomes 0, while a negative width or height passes
  // through unchanged.
  window.left = std::max(0, Signed(registry::kMainFormLeft));
  window.top = std::max(0, Signed(registry::kMainFormTop));
  window.width = Signed(registry::kMainFormWidth);
  window.height = Signed(registry::kMainFormHeight);
  return geometry;
}

bool RegistryValues::SetGeometry(const PaneSizes& panes, const WindowPlacement& window) {
  // The names and values are written in this order, one SetDword each.
  const std::pair<const char*, int32_t> values[] = {
      {registry::kLeftViewWidth, panes.leftWidth},
      {registry::kLeftViewHeight, panes.leftHeight},
      {registry::kTopViewWidth, panes.topWidth},
      {registry::kTopViewHeight, panes.topHeight},
      {registry::kBottomViewWidth, panes.bottomWidth},
      {registry::kBottomViewHeight, panes.bottomHeight},
      {registry::kMainFormLeft, window.left},
      {registry::kMainFormTop, window.top},
      {registry::kMainFormWidth, window.width},
      {registry::kMainFormHeight, window.height},
  };
  bool ok = true;
  for (const auto& [name, value] : values) {
    // A negative value is stored as its two's complement word, which Signed reads back unchanged.
    // The call sits before "&& ok", so every write is attempted.
    ok = store_.SetDword(kKey, name, static_cast<uint32_t>(value)) && ok;
  }
  return ok;
}

ScreenPoint RegistryValues::DropZonePosition() const {
  // Compared as the unsigned words they are stored as, so a negative position is "above".
  const uint32_t left = GetDword(kKey, registry::kDropZoneLeft);
  const uint32_t top = GetDword(kKey, registry::kDropZoneTop);
  ScreenPoint point;
  // Out-of-range words fall back to 10: a stored 1200 gives 10, a stored -5 (0xFFFFFFFB) gives 10,
  // 0 gives 10 and 500 gives 500.
  point.x = (left == 0 || left > 1010) ? 10 : static_cast<int32_t>(left);
  point.y = (top == 0 || top > 750) ? 10 : static_cast<int32_t>(top);
  return point;
}

bool RegistryValues::SetDropZonePosition(ScreenPoint point) {
  // Both writes are made before their results are combined.
  const bool left = store_.SetDword(kKey, registry::kDropZoneLeft, static_cast<uint32_t>(point.x));
  const bool top = store_.SetDword(kKey, registry::kDropZoneTop, static_cast<uint32_t>(point.y));
  return left && top;
}

std::optional<WindowRect> RegistryValues::SiteExploreRect() const {
  auto left = store_.FindDword(kKey, registry::kSiteExploreLeft);
  auto top = store_.FindDword(kKey, registry::kSiteExploreTop);
  auto right = store_.FindDword(kKey, registry::kSiteExploreRight);
  auto bottom = store_.FindDword(kKey, registry::kSiteExploreBottom);
  // Each of the four must have been written; one missing value makes the whole rectangle nullopt.
  if (!left || !top || !right || !bottom) return std::nullopt;
  return WindowRect{static_cast<int32_t>(*left), static_cast<int32_t>(*top),
                    static_cast<int32_t>(*right), static_cast<int32_t>(*bottom)};
}

bool RegistryValues::SetSiteExploreRect(const WindowRect& rect) {
  // All four writes are attempted, whatever the earlier ones returned.
  bool ok = store_.SetDword(kKey, registry::kSiteExploreLeft, static_cast<uint32_t>(rect.left));
  ok = store_.SetDword(kKey, registry::kSiteExploreTop, static_cast<uint32_t>(rect.top)) && ok;
  ok = store_.SetDword(kKey, registry::kSiteExploreRight, static_cast<uint32_t>(rect.right)) && ok;
  ok =
      store_.SetDword(kKey, registry::kSiteExploreBottom, static_cast<uint32_t>(rect.bottom)) && ok;
  return ok;
}

std::string RegistryValues::ExportFlag() const {
  return GetString(kKey, registry::kExportFlag);
}

bool RegistryValues::SetExportFlag(std::string_view separator) {
  return store_.SetString(kKey, registry::kExportFlag, separator);
}

namespace {
// The six permutations of the digits 1, 2 and 3, one digit for each export field.
bool IsExportOrder(uint32_t order) {
  return order == 123 || order == 132 || order == 213 || order == 231 || order == 312 ||
         order == 321;
}
}  // namespace

std::optional<int> RegistryValues::ExportSort() const {
  auto order = store_.FindDword(kKey, registry::kExportSort);
  // A missing value, or a stored word such as 0 or 124, gives nullopt.
  if (!order || !IsExportOrder(*order)) return std::nullopt;
  return static_cast<int>(*order);
}

bool RegistryValues::SetExportSort(int order) {
  // A refused order writes nothing and returns false.
  if (order < 0 || !IsExportOrder(static_cast<uint32_t>(order))) return false;
  return store_.SetDword(kKey, registry::kExportSort, static_cast<uint32_t>(order));
}

bool RegistryValues::GetFileDate() const {
  // The table default is 1, so a missing value reads as on.
  return GetDword(kKey, registry::kGetFileDate) != 0;
}

bool RegistryValues::SetGetFileDate(bool on) {
  return store_.SetDword(kKey, registry::kGetFileDate, on ? 1 : 0);
}

VirusScanSettings RegistryValues::VirusScan() const {
  VirusScanSettings settings;
  settings.enabled = GetDword(kScanKey, registry::kVirusScanEnable) != 0;
  // When the switch is off, the three texts are never read and stay empty in the result.
  if (!settings.enabled) return settings;
  settings.toolsPath = GetString(kScanKey, registry::kVirusToolsPath);
  settings.args = GetString(kScanKey, registry::kVirusScanArgs);
  settings.extNames = GetString(kScanKey, registry::kVirusScanExtName);
  return settings;
}

bool RegistryValues::SetVirusScan(const VirusScanSettings& settings) {
  // The texts are written before the switch, and all four writes are attempted even after a
  // failure.
  bool ok = store_.SetString(kScanKey, registry::kVirusToolsPath, settings.toolsPath);
  ok = store_.SetString(kScanKey, registry::kVirusScanArgs, settings.args) && ok;
  ok = store_.SetString(kScanKey, registry::kVirusScanExtName, settings.extNames) && ok;
  ok = store_.SetDword(kScanKey, registry::kVirusScanEnable, settings.enabled ? 1 : 0) && ok;
  return ok;
}

}  // namespace kestrix
