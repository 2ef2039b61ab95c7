#pragma once

// The categories a dialog offers, taken from the category tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrix {

class CategoryTree;

struct CategoryChoice {
  int32_t number = 0;
  std::string text;
  int depth = 1;  // 1 for a top-level node: the box indents deeper ones
  bool operator==(const CategoryChoice&) const = default;
};

// The nodes a new task can be filed under, in tree order: every node but the root, the
// download list and the recycle bin (a new task is unfinished and not deleted).
std::vector<CategoryChoice> CategoryChoices(const CategoryTree& tree);

// The download folder of a category as the tree and "kxdir.xml" in `profileDir` give it; ""
// for a number that is not in the tree. The tree is copied, so the function outlives the
// caller's tree.
std::function<std::string(int category)> CategoryFolderLookup(
    const CategoryTree& tree, const std::filesystem::path& profileDir);

}  // namespace kestrix
