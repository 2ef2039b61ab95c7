/*
 * Carries out the two database-wide menu commands on top of Settings, the category tree file and
 * the task database's record file. Both commands return a message for the user instead of showing
 * it.
 */
#include "app/database_commands.h"

#include <filesystem>

#include "app/category_tree.h"
#include "core/settings.h"
#include "engine/task_database.h"

namespace kestrix {

std::string OpenOtherDatabase(Settings& settings, const std::string& chosenTree) {
  settings.SetOptionString(Option::kDatabasePath, chosenTree);
  if (!settings.SaveOptions()) {
    return "The settings file " + settings.OptionsPath().string() + " cannot be written.";
  }
  return kRestartMessage;
}

DatabaseSaveAs SaveDatabaseAs(const CategoryTree& tree, const std::string& currentTree,
                              const std::string& chosen) {
  DatabaseSaveAs result;
  result.treePath = TreePathForSaveAs(chosen);
  // The paths are compared only after lexical normalisation. "db/./a.tre" matches "db/a.tre", but
  // a symlink or a relative spelling of the same file does not.
  if (std::filesystem::path(result.treePath).lexically_normal() ==
      std::filesystem::path(currentTree).lexically_normal()) {
    result.error = "The database is already saved as " + result.treePath + ".";
    return result;
  }
  result.error = SaveCategoryTree(tree, result.treePath);
  if (!result.error.empty()) return result;
  // The tree is written before the records are copied. When the copy fails, the new tree file
  // stays where it is and recordsCopied stays false.
  result.recordsCopied = CopyRecordFileForSaveAs(currentTree, result.treePath);
  if (!result.recordsCopied) {
    result.error = "The tasks could not be copied to " + RecordFilePathFor(result.treePath) +
                   " (a file of that name is kept as it is).";
  }
  return result;
}

}  // namespace kestrix
