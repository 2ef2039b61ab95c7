/*
 * Reads and edits kxdir.xml, which maps category numbers to download folders, and works out each
 * category's folder from it. CategoryDirs holds the parsed XmlDocument, whose read position moves
 * as it is searched: every walk starts with ResetPosition and a FindNextElement of the root, then
 * steps through INDEX2DIR children with EnterChild and LeaveElement. CategoryDirFrom combines the
 * entries with the tree: a category's own folder wins, otherwise the base folder of category 2 is
 * extended by the node texts below it.
 */
#include "app/category_dirs.h"

#include "core/settings.h"
#include "platform/atomic_file.h"
#include "platform/profile_dir.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Element names of the file format, shared by the reader and by SetFolder.
constexpr const char* kRoot = "Kestrix_DATABASE";
constexpr const char* kEntry = "INDEX2DIR";
constexpr const char* kNumber = "CTGINDEX";
constexpr const char* kFolder = "CTGDIR";

// A node text as one folder name: a "/" would add a level and "." or ".." would leave the
// category's folder, so they are replaced.
std::string FolderName(const std::string& text) {
  // An empty text becomes "_" as well, so no empty level appears in the joined path; "a/b" becomes
  // "a_b".
  if (text.empty() || text == "." || text == "..") return "_";
  std::string name = text;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace

CategoryDirs::CategoryDirs() {
  // Starting from the empty document gives a default-constructed object a root for SetFolder to
  // find.
  document_.ParseText(kEmptyDocument);
}

CategoryDirs CategoryDirs::Load(const fs::path& file) {
  CategoryDirs dirs;
  dirs.file_ = file;
  XmlDocument document;
  // Parsed into a local first, so dirs keeps the empty document when the file is missing or
  // rejected.
  const bool parsed = document.LoadFile(file);
  bool hasRoot = false;
  if (parsed) {
    document.ResetPosition();
    hasRoot = document.FindNextElement(kRoot);
  }
  if (parsed && hasRoot) {
    dirs.document_ = std::move(document);
    return dirs;
  }
  if (!document.Text().empty()) {
    WriteFileAtomically(fs::path(file.native() + ".bad"), document.Text(), 0600);
  }
  dirs.Save();
  return dirs;
}

std::vector<CategoryDirEntry> CategoryDirs::Entries() const {
  std::vector<CategoryDirEntry> entries;
  // Walks a copy because searching moves the position and the method is const.
  XmlDocument document = document_;
  document.ResetPosition();
  if (!document.FindNextElement(kRoot)) return entries;
  while (document.FindNextChild(kEntry)) {
    // Into the entry, read both children from its start, and back out to go on.
    document.EnterChild();
    CategoryDirEntry entry;
    if (document.FindNextChild(kNumber)) entry.number = AtoiText(document.GetChildText());
    document.LeaveElement();
    document.EnterChild();
    if (document.FindNextChild(kFolder)) entry.folder = document.GetChildText();
    document.LeaveElement();
    // An entry missing either child is still listed, with number 0 or an empty folder.
    entries.push_back(std::move(entry));
  }
  return entries;
}

void CategoryDirs::SetFolder(int32_t number, std::string_view folder) {
  XmlDocument& document = document_;
  document.ResetPosition();
  // A document without the root is replaced by the empty one, and its contents are dropped.
  if (!document.FindNextElement(kRoot)) {
    document.ParseText(kEmptyDocument);
    document.ResetPosition();
    document.FindNextElement(kRoot);
  }
  while (document.FindNextChild(kEntry)) {
    document.EnterChild();
    // Only the first entry with this number is changed, which is also the entry CategoryDirFrom
    // reads.
    if (document.FindNextChild(kNumber) && AtoiText(document.GetChildText()) == number) {
      document.LeaveElement();
      document.EnterChild();
      // Re-enters the entry from its start, since the number search may have moved past CTGDIR.
      if (document.FindNextChild(kFolder))
        document.SetChildText(folder);
      else
        document.AddChildElement(kFolder, folder);
      return;
    }
    document.LeaveElement();
  }
  document.ResetPosition();
  document.FindNextElement(kRoot);
  // Steps over all existing children, so the new entry is appended after the last one and file
  // order is kept.
  while (document.FindNextChild()) {
  }
  document.AddChildElement(kEntry);
  // The new entry's two children go inside it.
  document.EnterChild();
  document.AddChildElement(kNumber, std::to_string(number));
  document.AddChildElement(kFolder, folder);
}

bool CategoryDirs::Save() const {
  return SaveAs(file_);
}

bool CategoryDirs::SaveAs(const fs::path& file) const {
  // An object that was never loaded has no file, so Save returns false for it.
  if (file.empty()) return false;
  return document_.SaveFile(file);
}

std::string CategoryDirFrom(const CategoryTree& tree, int32_t number,
                            std::span<const CategoryDirEntry> entries,
                            const std::string& fallback) {
  const CategoryTree::Node node = tree.Find(number);
  if (node == CategoryTree::kNone) return fallback;

  // The first entry of a number counts; an entry with an empty folder is no folder.
  const std::string* base = nullptr;
  const std::string* own = nullptr;
  // Stops once it has what it needs: for category 2 just the base, otherwise both the base and the
  // number's own entry.
  for (const CategoryDirEntry& entry : entries) {
    if (entry.number == kCategoryDownloaded && !base) base = &entry.folder;
    if (entry.number == number && !own) own = &entry.folder;
    if (number == kCategoryDownloaded ? base != nullptr : base && own) break;
  }
  const bool hasBase = base && !base->empty();
  // Category 2's folder is the base itself.
  if (number == kCategoryDownloaded) return hasBase ? *base : fallback;
  if (own && !own->empty()) return *own;

  // Example: base "/dl/" and a node "Music" at depth 3 under Downloaded give "/dl/Music"; its
  // child "Rock" gives "/dl/Music/Rock".
  std::string folder = hasBase ? *base : fallback;
  if (!folder.empty() && folder.back() == '/') folder.pop_back();

  std::vector<CategoryTree::Node> path;
  // Collects the node and its ancestors down to depth 3, so the root (depth 1) and its children
  // (depth 2) add nothing; for a depth-2 node the result ends in "/".
  for (CategoryTree::Node n = node; tree.Depth(n) >= 3; n = tree.Parent(n)) path.push_back(n);
  std::string name;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!name.empty()) name += '/';
    name += FolderName(tree.Text(*it));
  }
  return folder + "/" + name;
}

std::string GetCategoryDir(const CategoryTree& tree, int32_t number, const fs::path& dirsFile) {
  // A number not in the tree returns the fallback without reading kxdir.xml; otherwise Load may
  // create or rewrite the file.
  const std::string fallback = DownloadDirectory().string();
  if (tree.Find(number) == CategoryTree::kNone) return fallback;
  const CategoryDirs dirs = CategoryDirs::Load(dirsFile);
  const std::vector<CategoryDirEntry> entries = dirs.Entries();
  return CategoryDirFrom(tree, number, entries, fallback);
}

}  // namespace kestrix
