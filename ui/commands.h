#pragma once

// The commands of the main window by id, and the tables from which the menu bar, the tool
// bar and their texts are built. The ids are the keys of the language sections "MenuInfo"
// (status-bar prompts) and "ToolBtnName" (tool-bar texts); menu texts come from "Menu".

#include <span>
#include <vector>

#include "app/language_keys.h"

namespace kestrix {

namespace command {
inline constexpr int kNewTask = 32773;
inline constexpr int kStart = 32774;
inline constexpr int kStop = 32775;
inline constexpr int kDelete = 32776;
inline constexpr int kProperties = 32777;
inline constexpr int kComment = 32778;
inline constexpr int kMoveUp = 32780;
inline constexpr int kMoveDown = 32781;
inline constexpr int kMoveTop = 32782;
inline constexpr int kMoveBottom = 32783;
inline constexpr int kSelectAll = 32784;
inline constexpr int kInvertSelection = 32785;
inline constexpr int kGridLines = 32786;
inline constexpr int kMonitorClipboard = 32790;
inline constexpr int kMonitorBrowser = 32791;
inline constexpr int kShutDownWhenDone = 32792;
inline constexpr int kHangUpWhenDone = 32793;
inline constexpr int kProxyManager = 32795;
inline constexpr int kNewCategoryBelow = 32796;
inline constexpr int kNewCategoryBeside = 32797;
inline constexpr int kDeleteCategory = 32798;
inline constexpr int kCategoryProperties = 32799;
inline constexpr int kCheckUpdate = 32800;
inline constexpr int kOpenFolder = 32804;
inline constexpr int kOptions = 32808;
inline constexpr int kStartAll = 32809;
inline constexpr int kDropZone = 32810;
inline constexpr int kLimitNone = 32812;
inline constexpr int kLimitFixed = 32813;
inline constexpr int kLimitShare = 32814;
inline constexpr int kStopAll = 32820;
inline constexpr int kBatch = 32822;
inline constexpr int kOpenDatabase = 32823;
inline constexpr int kSaveDatabaseAs = 32824;
inline constexpr int kOpenFile = 32825;
inline constexpr int kCopyAddress = 32826;
inline constexpr int kDownloadAgain = 52803;
inline constexpr int kAbout = 57664;
inline constexpr int kExit = 57665;
inline constexpr int kHelp = 57670;
inline constexpr int kViewToolBar = 59392;
inline constexpr int kViewStatusBar = 59393;
}  // namespace command

// One entry of the menu bar: a popup (commandId 0, children follow up to the matching
// kEnd), a command, a separator or the end of a popup. `key` is its "Menu" key.
struct MenuEntry {
  enum Kind { kPopup, kCommand, kSeparator, kEnd, kLanguagePopup, kMoveToPopup };
  Kind kind;
  const char* key;  // "M1000"..., null for separators and ends
  int commandId;
  const char* text;         // built-in text
  const char* accelerator;  // appended as "\t..." after the looked-up text, or null
  const char* shortcut;     // the key sequence the accelerator stands for, or null
};
std::span<const MenuEntry> MainMenuTable();

// Built-in status-bar prompt and tool-bar text of a command; null when it has none.
const char* CommandPrompt(int commandId);
const char* CommandButtonText(int commandId);
// The tool bar's buttons in order; 0 stands for a separator.
std::span<const int> ToolBarCommands();

// Tabs of the lower pane and the log list's columns ("TabCtrl").
namespace lang {
inline constexpr LanguageKey kTabThreads{"TabCtrl", "T1001", "Threads"};
inline constexpr LanguageKey kTabBlockMap{"TabCtrl", "T1002", "Block Map"};
inline constexpr LanguageKey kTabGraph{"TabCtrl", "T1003", "Speed Graph"};
inline constexpr LanguageKey kConnectionsHeader{"TabCtrl", "T1004", "Connection"};
inline constexpr LanguageKey kLogTime{"TabCtrl", "H1001", "Time"};
inline constexpr LanguageKey kLogInformation{"TabCtrl", "H1002", "Information"};
// Words of the tray text.
inline constexpr LanguageKey kQueueWord{"Tray", "Queue", "file(s) in queue"};
inline constexpr LanguageKey kDownloadingWord{"Tray", "Downloading", "file(s) downloading"};
// Texts of the drop zone and tray menus, the connection rows and the speed graph.
inline constexpr LanguageKey kShowMainWindow{"Tray", "Show", "&Show Kestrix"};
inline constexpr LanguageKey kHideDropZone{"Tray", "HideDropZone", "&Hide Drop Zone"};
inline constexpr LanguageKey kThreadRow{"TabCtrl", "ThreadRow", "Thread %d"};
inline constexpr LanguageKey kGraphRange{"TabCtrl", "GraphRange", "%s/s"};
inline constexpr LanguageKey kStopConnection{"TabCtrl", "StopThread", "&Stop This Connection"};
}  // namespace lang

// Header key of a task list column: "T1001".."T1011" and the two variants of columns 5 to 7
// ("T10050"/"T10051" ...); columns 0 and 12 to 19 use "T1012".."T1019"-style keys of their own
// number. The built-in text is the column's header.
LanguageKey TaskColumnKey(int column, bool finishedView);

// Every language key the main window looks up (menus, prompts, tool bar, columns, tabs).
std::vector<LanguageKey> MainWindowLanguageKeys();

}  // namespace kestrix
