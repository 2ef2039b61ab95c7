/*
 * Keeps the category tree in memory and stores it in a compact binary file. CategoryTree keeps its
 * nodes in a vector indexed by Node, with slot kTop as the invisible root; removed slots go to a
 * free list and are reused. A small table remembers the first node found for each fixed number
 * from kCategoryDownloadList to kCategoryDeleted. The file holds a 16-bit count of the nodes below
 * the top, one record for the top, then one record per node in pre-order giving its child count,
 * text and number. DecodeCategoryTree rebuilds the tree from those child counts, and
 * SaveCategoryTree writes through a temporary file and a rename.
 */
#include "app/category_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/fixed_text.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// A tree file is a few kilobytes; anything this large is not one and is not read into memory.
constexpr off_t kMaxTreeFileBytes = 64 * 1024 * 1024;
// Both the node count and each text length are stored in 16 bits.
constexpr std::size_t kMaxNodes = 0xFFFF;
constexpr std::size_t kMaxTextBytes = 0xFFFF;
constexpr const char* kEndOfFile = "unexpected end of file";

// Fills in the two strings for successive %s; any further %s and other % sequences are copied as
// they stand, so a % inside a path is never read as a format.
std::string Format(const char* format, const std::string& a, const std::string& b = {}) {
  // The formats hold at most two %s.
  std::string out;
  const char* args[2] = {a.c_str(), b.c_str()};
  int used = 0;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && used < 2) {
      out += args[used++];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// snprintf cuts the message at 127 characters.
std::string CountMismatch(std::size_t found, std::size_t count) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, tree_error::kCountMismatch, static_cast<int>(found),
                static_cast<int>(count));
  return buffer;
}

// Little-endian, low byte first: 300 (0x012C) is written as 0x2C, 0x01.
void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Little-endian through the unsigned value, so -1 is written as four 0xFF bytes.
void PutI32(std::string& out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The text is cut by Utf8SafePrefix to at most kMaxTextBytes, and the written length is the cut
// length, so the length and the bytes agree; the child count is truncated to 16 bits.
void PutRecord(std::string& out, std::size_t childCount, std::string_view text, int32_t number) {
  const std::size_t length = Utf8SafePrefix(text, kMaxTextBytes);
  PutU16(out, static_cast<uint16_t>(childCount));
  PutU16(out, static_cast<uint16_t>(length));
  out.append(text.data(), length);
  PutI32(out, number);
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  // Each read first checks the bytes left and does not move on failure; pos_ never passes the end,
  // so the subtraction cannot wrap.
  bool U16(uint16_t& v) {
    if (bytes_.size() - pos_ < 2) return false;
    v = static_cast<uint16_t>(Byte(0) | (Byte(1) << 8));
    pos_ += 2;
    return true;
  }
  bool I32(int32_t& v) {
    if (bytes_.size() - pos_ < 4) return false;
    const uint32_t u = Byte(0) | (Byte(1) << 8) | (Byte(2) << 16) | (Byte(3) << 24);
    v = static_cast<int32_t>(u);
    pos_ += 4;
    return true;
  }
  bool Text(std::size_t n, std::string& text) {
    if (bytes_.size() - pos_ < n) return false;
    text.assign(bytes_.substr(pos_, n));
    pos_ += n;
    return true;
  }

 private:
  uint32_t Byte(std::size_t i) const { return static_cast<unsigned char>(bytes_[pos_ + i]); }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Record {
  uint16_t childCount = 0;
  std::string text;
  int32_t number = 0;
};

// Reads child count, length, text and number in file order and stops at the first field that runs
// past the end, leaving the record partly filled.
bool ReadRecord(ByteReader& reader, Record& record) {
  uint16_t length = 0;
  return reader.U16(record.childCount) && reader.U16(length) && reader.Text(length, record.text) &&
         reader.I32(record.number);
}

// A symbolic link named as the tree file is followed, so the save replaces the file it points
// to and keeps the link.
fs::path WriteTarget(const fs::path& file) {
  std::error_code ec;
  // weakly_canonical resolves the whole chain of links; on failure the name is used as given, and
  // the rename then replaces the link itself.
  if (fs::is_symlink(file, ec)) {
    fs::path target = fs::weakly_canonical(file, ec);
    if (!ec && !target.empty()) return target;
  }
  return file;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops over short writes and retries after EINTR.
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// One icon pair for each of four fixed numbers, and one shared pair for every other number.
CategoryIcon CategoryIconFor(int32_t number) {
  switch (number) {
    case kCategoryRoot:
      return {0, 0};
    case kCategoryDownloadList:
      return {1, 1};
    case kCategorySpecialFolder:
      return {2, 2};
    case kCategoryDeleted:
      return {5, 6};
    default:
      return {3, 4};
  }
}

// ---- CategoryTree ----

CategoryTree::CategoryTree() {
  Clear();
}

void CategoryTree::Clear() {
  // Slot kTop is the permanent root: always used, never counted and never on the free list.
  entries_.assign(1, Entry{});
  entries_[kTop].used = true;
  free_.clear();
  count_ = 0;
  for (Node& node : special_) node = kNone;
}

const CategoryTree::Entry& CategoryTree::At(Node node) const {
  static const Entry kMissing;
  // Unknown nodes read as one shared empty entry, so Text, Number and Children of a removed node
  // give "", 0 and no children.
  return Contains(node) || node == kTop ? entries_[node] : kMissing;
}

bool CategoryTree::Contains(Node node) const {
  // kTop is not contained, so Remove, SetText and Parent ignore it.
  return node != kTop && node < entries_.size() && entries_[node].used;
}

CategoryTree::Node CategoryTree::Insert(std::string_view text, int32_t number, Node parent) {
  // The parent must be kTop or a live node; otherwise nothing is inserted.
  if (parent != kTop && !Contains(parent)) return kNone;
  Node node;
  // Reuses the most recently freed slot, so the Node values of removed nodes come back.
  if (!free_.empty()) {
    node = free_.back();
    free_.pop_back();
  } else {
    node = entries_.size();
    entries_.emplace_back();
  }
  Entry& entry = entries_[node];
  entry.used = true;
  entry.text.assign(text);
  entry.number = number;
  entry.parent = parent;
  entry.children.clear();
  entries_[parent].children.push_back(node);
  ++count_;
  // Only the first node with a fixed number is remembered; a duplicate inserted later is not.
  RememberSpecial(node);
  return node;
}

void CategoryTree::RememberSpecial(Node node) {
  const int32_t number = entries_[node].number;
  // The fixed numbers index the table as number - 1.
  if (number >= kCategoryDownloadList && number <= kCategoryDeleted &&
      special_[number - 1] == kNone) {
    special_[number - 1] = node;
  }
}

bool CategoryTree::Remove(Node node) {
  if (!Contains(node)) return false;
  // Detaches the node from its parent first, then frees the whole subtree with an explicit stack.
  std::vector<Node>& siblings = entries_[entries_[node].parent].children;
  std::erase(siblings, node);
  std::vector<Node> pending{node};
  while (!pending.empty()) {
    const Node n = pending.back();
    pending.pop_back();
    Entry& entry = entries_[n];
    pending.insert(pending.end(), entry.children.begin(), entry.children.end());
    for (Node& special : special_) {
      if (special == n) special = kNone;
    }
    // The slot is reset and put on the free list; its old Node value may later name a different
    // node.
    entry = Entry{};
    free_.push_back(n);
    --count_;
  }
  // Another node with the same fixed number takes over, as a fresh load would find it.
  for (Node n : PreOrder()) RememberSpecial(n);
  return true;
}

// Linear search in pre-order, so when numbers repeat, the first match in display order wins.
CategoryTree::Node CategoryTree::Find(int32_t number) const {
  for (Node node : PreOrder()) {
    if (entries_[node].number == number) return node;
  }
  return kNone;
}

const std::string& CategoryTree::Text(Node node) const {
  return At(node).text;
}

void CategoryTree::SetText(Node node, std::string_view text) {
  if (Contains(node)) entries_[node].text.assign(text);
}

int32_t CategoryTree::Number(Node node) const {
  return At(node).number;
}

CategoryTree::Node CategoryTree::Parent(Node node) const {
  return Contains(node) ? entries_[node].parent : kNone;
}

std::span<const CategoryTree::Node> CategoryTree::Children(Node node) const {
  return At(node).children;
}

// Top-level nodes have depth 1; kTop and unknown nodes have 0.
int CategoryTree::Depth(Node node) const {
  int depth = 0;
  while (Contains(node)) {
    ++depth;
    node = entries_[node].parent;
  }
  return depth;
}

// Counts the nodes at every level below, but not the node itself.
std::size_t CategoryTree::CountDescendants(Node node) const {
  std::size_t count = 0;
  std::vector<Node> pending(At(node).children.begin(), At(node).children.end());
  while (!pending.empty()) {
    const Node n = pending.back();
    pending.pop_back();
    ++count;
    pending.insert(pending.end(), entries_[n].children.begin(), entries_[n].children.end());
  }
  return count;
}

std::vector<CategoryTree::Node> CategoryTree::PreOrder() const {
  std::vector<Node> order;
  order.reserve(count_);
  // Children are pushed in reverse so they pop in order; the result is the same pre-order the file
  // uses.
  std::vector<Node> pending(entries_[kTop].children.rbegin(), entries_[kTop].children.rend());
  while (!pending.empty()) {
    const Node n = pending.back();
    pending.pop_back();
    order.push_back(n);
    const std::vector<Node>& children = entries_[n].children;
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return order;
}

CategoryTree DefaultCategoryTree() {
  CategoryTree tree;
  const CategoryTree::Node root = tree.Insert(kProductName, kCategoryRoot);
  tree.Insert("Task", kCategoryDownloadList, root);
  const CategoryTree::Node downloaded = tree.Insert("Downloaded", kCategoryDownloaded, root);
  const char* names[5] = {"Software", "Game", "Driver", "Music", "Other"};
  // kDefaultSubCategories gives the numbers of the five folders under Downloaded.
  for (int i = 0; i < 5; ++i) tree.Insert(names[i], kDefaultSubCategories[i], downloaded);
  tree.Insert("Deleted", kCategoryDeleted, root);
  return tree;
}

// ---- tree file ----

std::string EncodeCategoryTree(const CategoryTree& tree, std::string* error) {
  const std::vector<CategoryTree::Node> order = tree.PreOrder();
  // Fails when the tree is too large for the 16-bit count, or when pre-order does not reach every
  // counted node.
  if (order.size() > kMaxNodes || order.size() != tree.Count()) {
    if (error) *error = CountMismatch(order.size(), static_cast<uint16_t>(tree.Count()));
    return {};
  }
  std::string out;
  PutU16(out, static_cast<uint16_t>(order.size()));
  // The top's record carries only its child count, with empty text and number 0.
  PutRecord(out, tree.Children(CategoryTree::kTop).size(), {}, 0);
  for (CategoryTree::Node node : order) {
    PutRecord(out, tree.Children(node).size(), tree.Text(node), tree.Number(node));
  }
  if (error) error->clear();
  return out;
}

std::string DecodeCategoryTree(std::string_view bytes, const std::string& pathForMessages,
                               CategoryTree& tree) {
  // Cleared first; after an error the tree keeps whatever was read up to that point.
  tree.Clear();
  if (bytes.empty()) return Format(tree_error::kEmpty, pathForMessages);
  ByteReader reader(bytes);
  uint16_t count = 0;
  if (!reader.U16(count)) return Format(tree_error::kInvalid, pathForMessages);
  // The count excludes the top's record.
  if (count == 0) return Format(tree_error::kEmpty, pathForMessages);

  Record record;
  if (!ReadRecord(reader, record)) return Format(tree_error::kRead, pathForMessages, kEndOfFile);
  std::size_t read = 0;
  // Each open node with the number of children still to come; an explicit stack, so a file
  // of 65535 nested nodes cannot exhaust the call stack.
  std::vector<std::pair<CategoryTree::Node, std::size_t>> open{
      {CategoryTree::kTop, record.childCount}};
  // Each record goes under the node on top of the stack. Example: top with 2 children, first
  // record A with 1 child: A is read and pushed, its child C is read and pushed with 0, C and A
  // pop, then the second top child is read.
  while (!open.empty()) {
    auto& [parent, remaining] = open.back();
    if (remaining == 0) {
      open.pop_back();
      continue;
    }
    // More records than the header's count is invalid.
    if (read == count) return Format(tree_error::kInvalid, pathForMessages);
    if (!ReadRecord(reader, record)) return Format(tree_error::kRead, pathForMessages, kEndOfFile);
    --remaining;
    ++read;
    // The parent is kTop or a node just inserted, so Insert succeeds here.
    const CategoryTree::Node node = tree.Insert(record.text, record.number, parent);
    open.emplace_back(node, record.childCount);
  }
  // Fewer records than the count is invalid; bytes after the last record are ignored.
  if (read != count) return Format(tree_error::kInvalid, pathForMessages);
  return {};
}

std::string SaveCategoryTree(const CategoryTree& tree, const fs::path& file) {
  const std::string shown = file.string();
  std::string error;
  const std::string bytes = EncodeCategoryTree(tree, &error);
  if (!error.empty()) return error;

  // Written beside the file and renamed over it: a failed save never leaves half a tree.
  const fs::path target = WriteTarget(file);
  // The temporary name is the target plus "_new"; a leftover from an earlier run is removed first,
  // because O_EXCL requires that the name not exist.
  const fs::path temp = fs::path(target.native() + "_new");
  if (unlink(temp.c_str()) != 0 && errno != ENOENT)
    return Format(tree_error::kOpenOutput, shown, std::strerror(errno));
  // O_NOFOLLOW refuses a link under the temporary name; 0600 gives the new file owner-only access,
  // and the rename carries that mode over to the target.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Format(tree_error::kOpenOutput, shown, std::strerror(errno));
  // fsync before the rename, so the new contents are on disk before they replace the old file.
  if (!WriteAll(fd, bytes) || fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    unlink(temp.c_str());
    return Format(tree_error::kWrite, shown, std::strerror(err));
  }
  // rename replaces the target in one step, so a reader sees either the old tree or the new one.
  if (close(fd) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return Format(tree_error::kCloseOutput, shown, std::strerror(err));
  }
  return {};
}

std::string LoadCategoryTree(CategoryTree& tree, const fs::path& file) {
  tree.Clear();
  const std::string shown = file.string();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Format(tree_error::kOpenInput, shown, std::strerror(errno));
  struct stat st {};
  // When fstat fails, st stays zeroed, S_ISDIR is false, and errno is reported.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    return Format(tree_error::kRead, shown, std::strerror(err));
  }
  // The size is checked before reading and again while reading, since the file may grow in
  // between.
  if (st.st_size > kMaxTreeFileBytes) {
    close(fd);
    return tree_error::kOutOfMemory;
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Format(tree_error::kRead, shown, std::strerror(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(bytes.size()) > kMaxTreeFileBytes) {
      close(fd);
      return tree_error::kOutOfMemory;
    }
  }
  if (close(fd) != 0) return Format(tree_error::kCloseInput, shown, std::strerror(errno));
  return DecodeCategoryTree(bytes, shown, tree);
}

// A missing file (no entry, not even a dangling link) counts as sound; any present file must load
// without error.
bool CategoryTreeFileIsSound(const std::string& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return true;
  CategoryTree tree;
  return LoadCategoryTree(tree, file).empty();
}

std::string InstallDefaultCategoryTree(const fs::path& treeFile, const fs::path& resourceDir) {
  std::error_code ec;
  // Leaves any existing file or link, even a dangling one, as it is.
  if (fs::exists(fs::symlink_status(treeFile, ec)) || fs::exists(treeFile, ec)) return {};
  CategoryTree tree;
  if (!resourceDir.empty()) {
    const fs::path delivered = resourceDir / kDefaultTreeFileName;
    // A delivered tree file that loads is re-encoded into place; otherwise the built-in default
    // tree is saved.
    if (fs::is_regular_file(delivered, ec) && LoadCategoryTree(tree, delivered).empty())
      return SaveCategoryTree(tree, treeFile);
  }
  return SaveCategoryTree(DefaultCategoryTree(), treeFile);
}

}  // namespace kestrix
