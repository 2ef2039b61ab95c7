// Any bytes as the category tree file: decoding stays inside them, and a tree that decoded is
// written back to bytes that decode to the same tree.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/category_tree.h"
#include "fuzz/fuzz_input.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CategoryTree tree;
  const std::string message = DecodeCategoryTree(bytes, "default.tre", tree);
  for (const CategoryTree::Node node : tree.PreOrder()) {
    tree.Depth(node);
    tree.Text(node);
    tree.Children(node);
  }
  if (!message.empty()) return 0;

  std::string error;
  const std::string written = EncodeCategoryTree(tree, &error);
  if (written.empty()) return 0;
  CategoryTree again;
  FUZZ_CHECK(DecodeCategoryTree(written, "default.tre", again).empty());
  FUZZ_CHECK(again.Count() == tree.Count());
  FUZZ_CHECK(EncodeCategoryTree(again) == written);
  return 0;
}
