#pragma once

// The two menu commands on the database as a whole: switching to another task database (from
// the next start) and saving the current one under a new name.

#include <string>

namespace kestrix {

class CategoryTree;
class Settings;

inline constexpr const char* kRestartMessage = "Please restart the application";

// Stores `chosenTree` (a ".tre" file) as "Database Path" and saves the settings. Returns the
// message for the user: kRestartMessage, or why the settings could not be saved.
std::string OpenOtherDatabase(Settings& settings, const std::string& chosenTree);

struct DatabaseSaveAs {
  std::string treePath;  // the name the tree was written to (".tre" appended when missing)
  bool recordsCopied = false;
  std::string error;  // empty on success
};
// The tree writes itself to the chosen name and the record file of `currentTree` is copied
// beside it; an existing record file there is never overwritten (that is an error).
DatabaseSaveAs SaveDatabaseAs(const CategoryTree& tree, const std::string& currentTree,
                              const std::string& chosen);

}  // namespace kestrix
