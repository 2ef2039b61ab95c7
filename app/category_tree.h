#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// kCategoryDownloadList, kCategoryDownloaded and kCategoryDeleted (1, 2, 3).
#include "core/task_record.h"

namespace kestrix {

// Category numbers with a fixed meaning; user categories are 1000 and above.
inline constexpr int32_t kCategoryRoot = 0;
inline constexpr int32_t kCategorySpecialFolder = 10;
inline constexpr int32_t kFirstUserCategory = 1000;

// Image-list indexes of a node's icon, closed and open.
struct CategoryIcon {
  int closed;
  int open;
  bool operator==(const CategoryIcon&) const = default;
};
CategoryIcon CategoryIconFor(int32_t number);

// Only user categories may be deleted.
inline bool IsUserCategory(int32_t number) {
  return number >= kFirstUserCategory;
}

// The category tree: nodes with a display text and a category number. Node handles stay valid
// until their node is removed, so a view may keep them as item data. Node kTop is the
// invisible top; its children are the top-level nodes.
class CategoryTree {
 public:
  using Node = std::size_t;
  static constexpr Node kTop = 0;
  static constexpr Node kNone = static_cast<Node>(-1);

  CategoryTree();

  // Removes every node.
  void Clear();

  // Appends a node under `parent` (kTop for a top-level node) and returns it; kNone when the
  // parent is not a node of the tree. The first nodes numbered 1, 2 and 3 are remembered.
  Node Insert(std::string_view text, int32_t number, Node parent = kTop);
  // Removes the node with all its descendants; false for kTop or a node that is not there.
  bool Remove(Node node);

  // Depth-first search from the first top-level node; kNone when no node has the number.
  Node Find(int32_t number) const;
  bool Contains(Node node) const;

  const std::string& Text(Node node) const;
  void SetText(Node node, std::string_view text);
  int32_t Number(Node node) const;
  Node Parent(Node node) const;
  std::span<const Node> Children(Node node) const;
  // A top-level node has depth 1, its children 2, and so on; kTop has 0.
  int Depth(Node node) const;
  std::size_t CountDescendants(Node node) const;
  // Number of nodes, the invisible top not counted.
  std::size_t Count() const { return count_; }
  // Every node in depth-first pre-order (a node, its children in order, then its next sibling).
  std::vector<Node> PreOrder() const;

  // The nodes 1, 2 and 3 of the tree, kNone when absent.
  Node DownloadListNode() const { return special_[0]; }
  Node DownloadedNode() const { return special_[1]; }
  Node DeletedNode() const { return special_[2]; }

 private:
  struct Entry {
    bool used = false;
    std::string text;
    int32_t number = 0;
    Node parent = kNone;
    std::vector<Node> children;
  };

  const Entry& At(Node node) const;
  void RememberSpecial(Node node);

  std::vector<Entry> entries_;
  std::vector<Node> free_;
  std::size_t count_ = 0;
  Node special_[3] = {kNone, kNone, kNone};
};

// The tree delivered with the program: the product name on top; under it the download list
// "Task", "Downloaded" with "Software", "Game", "Driver", "Music" and "Other", and "Deleted".
CategoryTree DefaultCategoryTree();
// Numbers of the delivered sub-categories of "Downloaded", in their order.
inline constexpr int32_t kDefaultSubCategories[5] = {1001, 1002, 1003, 1004, 1005};
inline constexpr const char* kProductName = "Kestrix";

// Error texts of the tree file; %s is the file path (and the system's error text), %d counts.
namespace tree_error {
inline constexpr const char* kOpenInput = "Cannot open input file %s: %s";
inline constexpr const char* kRead = "Cannot read from file %s: %s";
inline constexpr const char* kCloseInput = "Cannot close input file %s: %s";
inline constexpr const char* kOpenOutput = "Cannot open output file %s: %s";
inline constexpr const char* kWrite = "Cannot write to file %s: %s";
inline constexpr const char* kCloseOutput = "Cannot close output file %s: %s";
inline constexpr const char* kInvalid = "Invalid Input File %s";
inline constexpr const char* kEmpty = "Input file %s is empty";
inline constexpr const char* kOutOfMemory = "Out of memory";
inline constexpr const char* kCountMismatch =
    "Nb of items found(%d) is different from GetCount(%d)";
}  // namespace tree_error

// The bytes of the category tree file for `tree`: N, then N + 1 records (the invisible top,
// then the nodes in pre-order), little-endian. A tree of more than 65535 nodes does not fit
// the count field: empty bytes and the count message in *error.
std::string EncodeCategoryTree(const CategoryTree& tree, std::string* error = nullptr);
// Clears `tree` and rebuilds it from `bytes`. On a fault the tree keeps what was built so far
// and the message (naming `pathForMessages`) is returned; empty on success.
std::string DecodeCategoryTree(std::string_view bytes, const std::string& pathForMessages,
                               CategoryTree& tree);

// Writes the tree file (replacing it atomically, so a failed save keeps the old file). Returns
// the message shown to the user, empty on success.
std::string SaveCategoryTree(const CategoryTree& tree, const std::filesystem::path& file);
// Clears the tree and reads it from the file; returns the message, empty on success.
std::string LoadCategoryTree(CategoryTree& tree, const std::filesystem::path& file);

// True when `file` is missing (nothing to lose) or loads without a fault: only then may it
// replace its backup.
bool CategoryTreeFileIsSound(const std::string& file);

// On first start the tree file does not exist yet: the delivered "default.tre" of the
// resources is copied to `treeFile` (the built-in default tree is written when the resource
// is missing or unreadable). Nothing happens when the file exists. Returns the message,
// empty on success.
std::string InstallDefaultCategoryTree(const std::filesystem::path& treeFile,
                                       const std::filesystem::path& resourceDir);
inline constexpr const char* kDefaultTreeFileName = "default.tre";

}  // namespace kestrix
