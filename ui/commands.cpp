/*
 * Static tables that describe the main window's menu bar, tool bar and status-bar prompts, plus
 * the lookups over them. Menu and tool-bar builders read the tables in order. CommandPrompt and
 * CommandButtonText find a command's built-in texts by id. MainWindowLanguageKeys walks the same
 * tables to list every language key the window looks up, with the built-in text as its default, so
 * a key and its default text come from one place.
 */
#include "ui/commands.h"

#include <map>
#include <mutex>
#include <string>

#include "ui/task_texts.h"

namespace kestrix {

namespace {

// A flat list read from top to bottom: each kPopup opens a submenu that the next kEnd at the same
// depth closes. For example, "Speed &Limit" nests inside Tools; its own kEnd closes it, and the
// separator and "Fi&x Streaming Media File..." that follow still belong to Tools until Tools'
// kEnd. kLanguagePopup and kMoveToPopup entries have no children and no kEnd of their own in the
// table. Where a command has a shortcut, the shown accelerator and the key sequence can differ, as
// "Enter" shown for "Return".
constexpr MenuEntry kMenu[] = {
    {MenuEntry::kPopup, "M1000", 0, "&File", nullptr, nullptr},
    {MenuEntry::kCommand, "M1001", command::kNewTask, "&New Download...", nullptr, nullptr},
    {MenuEntry::kCommand, "M1002", command::kBatch, "New &Batch Download...", nullptr, nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1047", command::kOpenDatabase, "&Open Database...", nullptr, nullptr},
    {MenuEntry::kCommand, "M1048", command::kSaveDatabaseAs, "Save Database &As...", nullptr,
     nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1003", command::kExit, "E&xit", nullptr, nullptr},
    {MenuEntry::kEnd, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kPopup, "M1004", 0, "&Download", nullptr, nullptr},
    {MenuEntry::kCommand, "M1005", command::kStart, "&Start", nullptr, nullptr},
    {MenuEntry::kCommand, "M1006", command::kStop, "S&top", nullptr, nullptr},
    {MenuEntry::kCommand, "M1007", command::kStartAll, "Start &All", "Ctrl+F", "Ctrl+F"},
    {MenuEntry::kCommand, "M1008", command::kStopAll, "Stop A&ll", "Ctrl+Del", "Ctrl+Del"},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1009", command::kDelete, "&Delete", "Del", "Del"},
    {MenuEntry::kCommand, "M1010", command::kDownloadAgain, "Download A&gain", nullptr, nullptr},
    {MenuEntry::kCommand, "M1011", command::kProperties, "&Properties", "Enter", "Return"},
    {MenuEntry::kCommand, "M1012", command::kComment, "&Comment...", "F2", "F2"},
    {MenuEntry::kCommand, "M1013", command::kOpenFolder, "&Open Folder", "Ctrl+Enter",
     "Ctrl+Return"},
    {MenuEntry::kCommand, "M1049", command::kOpenFile, "Open &File", nullptr, nullptr},
    {MenuEntry::kCommand, "M1050", command::kCopyAddress, "Copy Add&ress", nullptr, nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1014", command::kMoveTop, "&Move to Top", nullptr, nullptr},
    {MenuEntry::kCommand, "M1015", command::kMoveUp, "Move &Up", nullptr, nullptr},
    {MenuEntry::kCommand, "M1016", command::kMoveDown, "Move Do&wn", nullptr, nullptr},
    {MenuEntry::kCommand, "M1017", command::kMoveBottom, "Move to &Bottom", nullptr, nullptr},
    {MenuEntry::kMoveToPopup, "M1018", 0, "Move to &Category", nullptr, nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1019", command::kSelectAll, "Select &All", nullptr, nullptr},
    {MenuEntry::kCommand, "M1020", command::kInvertSelection, "&Invert Selection", nullptr,
     nullptr},
    {MenuEntry::kEnd, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kPopup, "M1021", 0, "&View", nullptr, nullptr},
    {MenuEntry::kCommand, "M1022", command::kViewToolBar, "&Tool Bar", nullptr, nullptr},
    {MenuEntry::kCommand, "M1023", command::kViewStatusBar, "&Status Bar", nullptr, nullptr},
    {MenuEntry::kCommand, "M1024", command::kDropZone, "&Drop Zone", nullptr, nullptr},
    {MenuEntry::kCommand, "M1025", command::kGridLines, "&Grid Lines", nullptr, nullptr},
    {MenuEntry::kEnd, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kPopup, "M1026", 0, "&Tools", nullptr, nullptr},
    {MenuEntry::kCommand, "M1027", command::kOptions, "&Options...", "Alt+Ctrl+O", "Alt+Ctrl+O"},
    {MenuEntry::kCommand, "M1028", command::kProxyManager, "&Proxy Manager...", nullptr, nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1029", command::kMonitorClipboard, "Monitor &Clipboard", nullptr,
     nullptr},
    {MenuEntry::kCommand, "M1030", command::kMonitorBrowser, "Monitor &Browser", nullptr, nullptr},
    {MenuEntry::kCommand, "M1031", command::kShutDownWhenDone, "Shut &Down When Done", nullptr,
     nullptr},
    {MenuEntry::kCommand, "M1032", command::kHangUpWhenDone, "&Hang Up When Done", nullptr,
     nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kLanguagePopup, "M1033", 0, "&Language", nullptr, nullptr},
    {MenuEntry::kPopup, "M1034", 0, "Speed &Limit", nullptr, nullptr},
    {MenuEntry::kCommand, "M1035", command::kLimitNone, "&No Limit", nullptr, nullptr},
    {MenuEntry::kCommand, "M1036", command::kLimitFixed, "&Fixed Limit", nullptr, nullptr},
    {MenuEntry::kCommand, "M1037", command::kLimitShare, "&Share the Line", nullptr, nullptr},
    {MenuEntry::kEnd, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1051", command::kFixMedia, "Fi&x Streaming Media File...", nullptr,
     nullptr},
    {MenuEntry::kEnd, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kPopup, "M1038", 0, "&Category", nullptr, nullptr},
    {MenuEntry::kCommand, "M1039", command::kNewCategoryBelow, "&New Category", nullptr, nullptr},
    {MenuEntry::kCommand, "M1040", command::kNewCategoryBeside, "New Category &Beside", nullptr,
     nullptr},
    {MenuEntry::kCommand, "M1041", command::kDeleteCategory, "&Delete Category", nullptr, nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1042", command::kCategoryProperties, "&Properties...", nullptr,
     nullptr},
    {MenuEntry::kEnd, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kPopup, "M1043", 0, "&Help", nullptr, nullptr},
    {MenuEntry::kCommand, "M1044", command::kHelp, "&Command Line Help", nullptr, nullptr},
    {MenuEntry::kCommand, "M1045", command::kCheckUpdate, "Check for &Update", nullptr, nullptr},
    {MenuEntry::kSeparator, nullptr, 0, nullptr, nullptr, nullptr},
    {MenuEntry::kCommand, "M1046", command::kAbout, "&About Kestrix...", nullptr, nullptr},
    {MenuEntry::kEnd, nullptr, 0, nullptr, nullptr, nullptr},
};

// Pairs a command id with its built-in status-bar prompt and its optional tool-bar caption.
struct CommandTexts {
  int id;
  const char* prompt;
  const char* button;  // null: not on the tool bar
};

// Searched one entry at a time by FindTexts, so lookups do not depend on the order; the order only
// fixes the sequence of "MenuInfo" and "ToolBtnName" keys in MainWindowLanguageKeys. Every command
// listed in kToolBar has a button text here.
constexpr CommandTexts kCommandTexts[] = {
    {command::kNewTask, "Add a new download", "New"},
    {command::kBatch, "Add numbered downloads from an address pattern", "Batch"},
    {command::kExit, "Quit Kestrix", "Exit"},
    {command::kStart, "Start the selected downloads", "Start"},
    {command::kStop, "Stop the selected downloads", "Stop"},
    {command::kStartAll, "Start every stopped download", "Start All"},
    {command::kStopAll, "Stop every running download", "Stop All"},
    {command::kDelete, "Delete the selected downloads", "Delete"},
    {command::kDownloadAgain, "Download the selected file again", "Again"},
    {command::kProperties, "Edit the selected download", "Properties"},
    {command::kComment, "Edit the comment of the selected download", nullptr},
    {command::kOpenFolder, "Open the folder of the selected download", "Folder"},
    {command::kOpenFile, "Open the finished file with its program", nullptr},
    {command::kCopyAddress, "Copy the address of the selected download", nullptr},
    {command::kOpenDatabase, "Use another task database from the next start", nullptr},
    {command::kSaveDatabaseAs, "Save the task database under another name", nullptr},
    {command::kMoveTop, "Move the selected download to the top of the queue", nullptr},
    {command::kMoveUp, "Move the selected download up one row", "Up"},
    {command::kMoveDown, "Move the selected download down one row", "Down"},
    {command::kMoveBottom, "Move the selected download to the end of the queue", nullptr},
    {command::kSelectAll, "Select every row", nullptr},
    {command::kInvertSelection, "Select the rows that are not selected", nullptr},
    {command::kViewToolBar, "Show or hide the tool bar", nullptr},
    {command::kViewStatusBar, "Show or hide the status bar", nullptr},
    {command::kDropZone, "Show or hide the drop zone", "Drop Zone"},
    {command::kGridLines, "Show or hide the grid lines of the list", nullptr},
    {command::kOptions, "Change the options", "Options"},
    {command::kProxyManager, "Edit and test the proxy list", nullptr},
    {command::kFixMedia, "Repair a broken RealMedia or ASF file into a new one", nullptr},
    {command::kMonitorClipboard, "Catch addresses copied to the clipboard", nullptr},
    {command::kMonitorBrowser, "Catch links clicked in the web browser", nullptr},
    {command::kShutDownWhenDone, "Switch the computer off when all downloads are done", nullptr},
    {command::kHangUpWhenDone, "Hang up the dial-up line when all downloads are done", nullptr},
    {command::kLimitNone, "No speed limit", "No Limit"},
    {command::kLimitFixed, "Limit the speed to the slider's value", "Limit"},
    {command::kLimitShare, "Leave part of the line to other programs", "Share"},
    {command::kNewCategoryBelow, "Add a category below the selected one", nullptr},
    {command::kNewCategoryBeside, "Add a category beside the selected one", nullptr},
    {command::kDeleteCategory, "Delete the selected category", nullptr},
    {command::kCategoryProperties, "Edit the name and folder of the selected category", nullptr},
    {command::kHelp, "Show the command line switches", "Help"},
    {command::kCheckUpdate, "Look for a newer version", nullptr},
    {command::kAbout, "Show the program version", "About"},
};

// A 0 marks a separator; none of the command constants is 0, so a 0 can never be mistaken for a
// command.
constexpr int kToolBar[] = {
    command::kNewTask,
    command::kBatch,
    0,
    command::kStart,
    command::kStop,
    command::kStartAll,
    command::kStopAll,
    0,
    command::kDelete,
    command::kProperties,
    command::kOpenFolder,
    command::kDownloadAgain,
    0,
    command::kMoveUp,
    command::kMoveDown,
    0,
    command::kLimitNone,
    command::kLimitFixed,
    command::kLimitShare,
    0,
    command::kDropZone,
    command::kOptions,
    0,
    command::kHelp,
    command::kAbout,
    command::kExit,
};

// Linear search over the small table; returns the first entry with this id, or null when the
// command has no texts.
const CommandTexts* FindTexts(int id) {
  for (const CommandTexts& t : kCommandTexts) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Keys of the task list's headers: the download list's and the finished views' variants.
struct ColumnKeys {
  const char* key;
  const char* finishedKey;
};
// Indexed by column number and sized by kTaskColumnCount. Only indices 5 to 7 have a different key
// for the finished view; for every other column both fields hold the same key.
constexpr ColumnKeys kColumnKeys[kTaskColumnCount] = {
    {"T1000", "T1000"}, {"T1001", "T1001"},   {"T1002", "T1002"},   {"T1003", "T1003"},
    {"T1004", "T1004"}, {"T10050", "T10051"}, {"T10060", "T10061"}, {"T10070", "T10071"},
    {"T1008", "T1008"}, {"T1009", "T1009"},   {"T1010", "T1010"},   {"T1011", "T1011"},
    {"T1012", "T1012"}, {"T1013", "T1013"},   {"T1014", "T1014"},   {"T1015", "T1015"},
    {"T1016", "T1016"}, {"T1017", "T1017"},   {"T1018", "T1018"},   {"T1019", "T1019"},
};

// The "MenuInfo" and "ToolBtnName" keys are the decimal ids; they need storage that lives as
// long as the program.
const std::string& IdKey(int id) {
  // The mutex keeps concurrent callers from racing on the map.
  static std::mutex lock;
  static std::map<int, std::string> keys;  // nodes never move: the texts stay where they are
  std::lock_guard hold(lock);
  // try_emplace inserts an empty string only for a new id, and the text is filled in just that
  // once; a repeated id returns the same string object, so earlier c_str() pointers stay valid.
  // Example: 32773 gives "32773".
  auto [it, added] = keys.try_emplace(id);
  if (added) it->second = std::to_string(id);
  return it->second;
}

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const MenuEntry> MainMenuTable() {
  return kMenu;
}

// Null when the id is not in kCommandTexts.
const char* CommandPrompt(int commandId) {
  const CommandTexts* t = FindTexts(commandId);
  return t ? t->prompt : nullptr;
}

// Null both for an unknown id and for a command without a tool-bar caption.
const char* CommandButtonText(int commandId) {
  const CommandTexts* t = FindTexts(commandId);
  return t ? t->button : nullptr;
}

std::span<const int> ToolBarCommands() {
  return kToolBar;
}

LanguageKey TaskColumnKey(int column, bool finishedView) {
  // A column outside 0..kTaskColumnCount-1 gets a "TaskList" key with an empty name and empty
  // text, so the table is never indexed out of bounds.
  if (column < 0 || column >= kTaskColumnCount) return {"TaskList", "", ""};
  return {"TaskList", finishedView ? kColumnKeys[column].finishedKey : kColumnKeys[column].key,
          TaskColumnHeader(column, finishedView)};
}

// Keys come out in this order: menu entries, prompts and button texts per command, column headers,
// then the tab, tray and graph texts.
std::vector<LanguageKey> MainWindowLanguageKeys() {
  std::vector<LanguageKey> keys;
  for (const MenuEntry& e : kMenu) {
    // Separators and ends have a null key and are skipped, so only popups and commands give "Menu"
    // keys, including the language and move-to popups.
    if (e.key) keys.push_back({"Menu", e.key, e.text});
  }
  for (const CommandTexts& t : kCommandTexts) {
    // IdKey supplies the name because the decimal text has to outlive this call as a C string.
    keys.push_back({"MenuInfo", IdKey(t.id).c_str(), t.prompt});
    if (t.button) keys.push_back({"ToolBtnName", IdKey(t.id).c_str(), t.button});
  }
  // Column 0 is not listed; each other column adds its download-list key, and columns from
  // kColumnElapsed to kColumnSpeed also add their finished-view key.
  for (int column = 1; column < kTaskColumnCount; ++column) {
    keys.push_back(TaskColumnKey(column, false));
    if (column >= kColumnElapsed && column <= kColumnSpeed) {
      keys.push_back(TaskColumnKey(column, true));
    }
  }
  for (const LanguageKey& key :
       {lang::kTabThreads, lang::kTabBlockMap, lang::kTabGraph, lang::kConnectionsHeader,
        lang::kLogTime, lang::kLogInformation, lang::kQueueWord, lang::kDownloadingWord,
        lang::kShowMainWindow, lang::kHideDropZone, lang::kThreadRow, lang::kGraphRange,
        lang::kStopConnection}) {
    keys.push_back(key);
  }
  return keys;
}

}  // namespace kestrix
