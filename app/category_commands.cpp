/*
 * Carries out the category commands of the tree view: creating, deleting, renaming and assigning a
 * folder, and relabelling the fixed nodes after a language change. Each command first edits the
 * in-memory CategoryTree and then saves the whole tree file. A failed save is reported in
 * CategoryChange::error while the edit stays in memory. The properties command also updates the
 * separate kxdir.xml through CategoryDirs.
 */
#include "app/category_commands.h"

#include <sys/stat.h>

#include "app/category_dirs.h"
#include "app/language_file.h"
#include "app/language_keys.h"
#include "core/settings.h"
#include "core/task_id.h"
#include "platform/profile_dir.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Shared by both new-category commands, with kNone meaning the top level. The file is saved only
// when Insert succeeded; for a parent that is not in the tree, the change comes back with node
// kNone and no error.
CategoryChange InsertNew(CategoryTree& tree, CategoryTree::Node parent, const fs::path& treeFile,
                         TaskIdGenerator& ids) {
  if (parent == CategoryTree::kNone) parent = CategoryTree::kTop;
  CategoryChange change;
  change.node = tree.Insert(kNewCategoryText, NewCategoryNumber(tree, ids), parent);
  if (change.node != CategoryTree::kNone) change.error = SaveCategoryTree(tree, treeFile);
  return change;
}

}  // namespace

CategoryFiles CurrentCategoryFiles(const Settings& settings) {
  CategoryFiles files;
  files.tree = settings.GetOptionString(Option::kDatabasePath);
  if (files.tree.empty()) files.tree = Settings::DefaultDatabasePath();
  files.dirs = ProfileDirectoryPath() / kCategoryDirsFileName;
  return files;
}

// Draws numbers until one is at least kFirstUserCategory and not yet in the tree; there is no
// retry limit, so it returns only when such a number comes.
int32_t NewCategoryNumber(const CategoryTree& tree, TaskIdGenerator& ids) {
  for (;;) {
    const int32_t number = ids.NextWithFactor(kCategoryNumberFactor);
    if (number >= kFirstUserCategory && tree.Find(number) == CategoryTree::kNone) return number;
  }
}

CategoryChange NewCategoryBelow(CategoryTree& tree, CategoryTree::Node selected,
                                const fs::path& treeFile, TaskIdGenerator& ids) {
  return InsertNew(tree, selected, treeFile, ids);
}

// A selected node that is not in the tree (kNone or kTop included) puts the new category at the
// top level; for a top-level node the parent is kTop, so its sibling also goes to the top.
CategoryChange NewCategoryBeside(CategoryTree& tree, CategoryTree::Node selected,
                                 const fs::path& treeFile, TaskIdGenerator& ids) {
  return InsertNew(tree, tree.Contains(selected) ? tree.Parent(selected) : CategoryTree::kTop,
                   treeFile, ids);
}

std::string DeleteCategoryQuestion() {
  return GetLangString(lang::kMsgDeleteCategory);
}

CategoryChange DeleteCategory(CategoryTree& tree, CategoryTree::Node node,
                              const fs::path& treeFile) {
  CategoryChange change;
  // Fixed categories and nodes not in the tree return node kNone with no error, and neither the
  // tree nor the file is touched.
  if (!tree.Contains(node) || !IsUserCategory(tree.Number(node))) return change;
  tree.Remove(node);
  change.node = node;
  change.error = SaveCategoryTree(tree, treeFile);
  return change;
}

CategoryProperties ReadCategoryProperties(const CategoryTree& tree, CategoryTree::Node node,
                                          const fs::path& dirsFile) {
  CategoryProperties properties;
  if (!tree.Contains(node)) return properties;
  properties.name = tree.Text(node);
  properties.folder = GetCategoryDir(tree, tree.Number(node), dirsFile);
  // CountDescendants counts every level below the node, not just its children.
  properties.descendants = " " + std::to_string(tree.CountDescendants(node));
  return properties;
}

CategoryChange ApplyCategoryProperties(CategoryTree& tree, CategoryTree::Node node,
                                       std::string_view name, std::string_view folder,
                                       const CategoryFiles& files) {
  CategoryChange change;
  if (!tree.Contains(node)) return change;
  change.node = node;
  tree.SetText(node, name);
  // Only the last path component is created and mkdir's result is not checked, so the folder is
  // recorded in kxdir.xml either way.
  if (!folder.empty()) mkdir(std::string(folder).c_str(), 0777);
  // The tree file's save error is returned, but the kxdir.xml update below still runs, and
  // dirs.Save's result does not reach the change.
  change.error = SaveCategoryTree(tree, files.tree);
  CategoryDirs dirs = CategoryDirs::Load(files.dirs);
  // An empty folder is stored as well, which CategoryDirFrom treats as no folder of its own.
  dirs.SetFolder(tree.Number(node), folder);
  dirs.Save();
  return change;
}

void RelabelCategoryTree(CategoryTree& tree) {
  // The three fixed nodes found by number; one missing from the tree is kNone and skipped. The
  // node's current text is the default, so a missing language key keeps it.
  const std::pair<CategoryTree::Node, const LanguageKey*> fixed[] = {
      {tree.DownloadListNode(), &lang::kTreeDownloadList},
      {tree.DownloadedNode(), &lang::kTreeDownloaded},
      {tree.DeletedNode(), &lang::kTreeDeleted},
  };
  for (const auto& [node, key] : fixed) {
    if (node != CategoryTree::kNone)
      tree.SetText(node, GetLangString(key->section, key->key, tree.Text(node)));
  }
}

}  // namespace kestrix
