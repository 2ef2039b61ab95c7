/*
 * Turns the category tree into the list of categories a dialog offers and into a lookup of a
 * category's download folder.
 */
#include "ui/dialogs/category_choices.h"

#include <memory>
#include <utility>

#include "app/category_dirs.h"
#include "app/category_tree.h"

namespace kestrix {

std::vector<CategoryChoice> CategoryChoices(const CategoryTree& tree) {
  std::vector<CategoryChoice> out;
  // Pre-order puts each parent before its children, which the depth-indented list relies on.
  for (CategoryTree::Node node : tree.PreOrder()) {
    const int32_t number = tree.Number(node);
    if (number == kCategoryRoot || number == kCategoryDownloadList || number == kCategoryDeleted) {
      continue;
    }
    out.push_back({number, tree.Text(node), tree.Depth(node)});
  }
  return out;
}

std::function<std::string(int category)> CategoryFolderLookup(
    const CategoryTree& tree, const std::filesystem::path& profileDir) {
  // Lambda copies share one immutable copy of the tree through the shared pointer.
  auto copy = std::make_shared<const CategoryTree>(tree);
  std::filesystem::path dirsFile = profileDir / kCategoryDirsFileName;
  return [copy, dirsFile](int category) -> std::string {
    // Unknown numbers return "" without calling GetCategoryDir.
    if (copy->Find(category) == CategoryTree::kNone) return {};
    return GetCategoryDir(*copy, category, dirsFile);
  };
}

}  // namespace kestrix
