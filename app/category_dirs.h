#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/category_tree.h"
#include "core/xml_document.h"

namespace kestrix {

inline constexpr const char* kCategoryDirsFileName = "kxdir.xml";

// One INDEX2DIR entry of "kxdir.xml": a category with a folder of its own.
struct CategoryDirEntry {
  int32_t number = 0;
  std::string folder;
  bool operator==(const CategoryDirEntry&) const = default;
};

// "kxdir.xml": the declaration line, the root Kestrix_DATABASE and per category with its own
// folder an INDEX2DIR with CTGINDEX (decimal number) and CTGDIR, every element on its own
// line, CR LF, no indentation.
class CategoryDirs {
 public:
  // Reads the file. A missing file, or one that does not parse or has no Kestrix_DATABASE
  // root, is replaced by an empty document that is written at once; a file that exists but
  // is malformed is first kept as "<file>.bad", so a typing slip does not cost the folders.
  static CategoryDirs Load(const std::filesystem::path& file);
  // The empty document (declaration and root), not tied to a file until Save names one.
  CategoryDirs();

  // The entries in file order.
  std::vector<CategoryDirEntry> Entries() const;
  // Sets CTGDIR of the first entry with this number, or appends a new entry.
  void SetFolder(int32_t number, std::string_view folder);

  bool Save() const;
  bool SaveAs(const std::filesystem::path& file) const;
  const std::filesystem::path& File() const { return file_; }
  const std::string& Text() const { return document_.Text(); }

  static constexpr const char* kEmptyDocument =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<Kestrix_DATABASE>\r\n"
      "</Kestrix_DATABASE>\r\n";

 private:
  std::filesystem::path file_;
  XmlDocument document_;
};

// The download folder of category `number` as the entries and the tree give it ("/"
// separators). `fallback` stands where no folder is known: the base when category 2 has no
// folder, and the answer for a number that is not in the tree. The base loses one trailing
// "/"; a category without its own folder gets base + "/" + the texts of its ancestors from
// depth 3 down to itself, joined by "/" (nothing for nodes above depth 3).
std::string CategoryDirFrom(const CategoryTree& tree, int32_t number,
                            std::span<const CategoryDirEntry> entries, const std::string& fallback);
// The same with "kxdir.xml" read from `dirsFile` and the user's download folder as fallback.
std::string GetCategoryDir(const CategoryTree& tree, int32_t number,
                           const std::filesystem::path& dirsFile);

}  // namespace kestrix
