#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/category_tree.h"

namespace kestrix {

class Settings;
class TaskIdGenerator;

// The two files of the categories: the tree file ("Database Path") and "kxdir.xml".
struct CategoryFiles {
  std::filesystem::path tree;
  std::filesystem::path dirs;
};
// "Database Path" of the settings and "kxdir.xml" in the profile directory.
CategoryFiles CurrentCategoryFiles(const Settings& settings);

// Result of a command that changes the tree: the node it made or changed, and the message for
// the user when the tree file could not be written (empty otherwise).
struct CategoryChange {
  CategoryTree::Node node = CategoryTree::kNone;
  std::string error;
};

inline constexpr const char* kNewCategoryText = "New Folder";

// A fresh number for a new category from the shared identifier generator with the factor 30;
// numbers already in the tree or below 1000 are skipped.
int32_t NewCategoryNumber(const CategoryTree& tree, TaskIdGenerator& ids);

// "New Folder" with a new number below `selected` (kTop or kNone: at the top level), then the
// tree file is saved. Editing the label and selecting the node is the view's part.
CategoryChange NewCategoryBelow(CategoryTree& tree, CategoryTree::Node selected,
                                const std::filesystem::path& treeFile, TaskIdGenerator& ids);
// The same beside `selected`, under its parent.
CategoryChange NewCategoryBeside(CategoryTree& tree, CategoryTree::Node selected,
                                 const std::filesystem::path& treeFile, TaskIdGenerator& ids);

// The question asked before a delete, in the current language.
std::string DeleteCategoryQuestion();
// Removes a user category with all its descendants and saves the tree file. Categories below
// 1000 are refused without a word (node kNone, no error).
CategoryChange DeleteCategory(CategoryTree& tree, CategoryTree::Node node,
                              const std::filesystem::path& treeFile);

// What the properties dialog shows.
struct CategoryProperties {
  std::string name;
  std::string folder;
  std::string descendants;  // the number of descendants after one blank: " 5"
};
CategoryProperties ReadCategoryProperties(const CategoryTree& tree, CategoryTree::Node node,
                                          const std::filesystem::path& dirsFile);
// The dialog's OK: renames the node, creates the folder (one level; a failure is ignored),
// saves the tree file, and records the folder for the node's number in "kxdir.xml".
CategoryChange ApplyCategoryProperties(CategoryTree& tree, CategoryTree::Node node,
                                       std::string_view name, std::string_view folder,
                                       const CategoryFiles& files);

// On a language change: the texts of the nodes 1, 2 and 3 from "TreeText" (a missing key
// keeps the node's text).
void RelabelCategoryTree(CategoryTree& tree);

}  // namespace kestrix
