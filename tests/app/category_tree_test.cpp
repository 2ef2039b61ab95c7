/*
 * Checks the category tree model and its binary file format. Nodes are inserted, found by number,
 * measured and removed through handles. EncodeCategoryTree and DecodeCategoryTree write a 16-bit
 * node count followed by one record per node in pre-order, led by a record for the invisible top.
 * Save and Load wrap that format in files and report failures as message strings. The delivered
 * default tree must match the resource file kept with the sources. Helpers build records byte by
 * byte so that truncated and inconsistent files can be made exactly.
 */
#include "app/category_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// The resources folder two levels above the fixture folder.
fs::path SourceResources() {
  return fs::path(KESTRIX_TEST_FIXTURES).parent_path().parent_path() / "resources";
}

// Little-endian record bytes as the tree file holds them.
std::string Record(uint16_t children, const std::string& text, int32_t number) {
  // A record holds the child count and the text length as 16-bit little-endian values, then the
  // text bytes, then the number as 32 bits, so -7 is written in two's complement.
  std::string out;
  out += static_cast<char>(children & 0xFF);
  out += static_cast<char>(children >> 8);
  out += static_cast<char>(text.size() & 0xFF);
  out += static_cast<char>(text.size() >> 8);
  out += text;
  const auto n = static_cast<uint32_t>(number);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out;
}

// The node count that heads the file, in the same 16-bit little-endian form.
std::string Count(uint16_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
}

// The tree as (depth, text, number) in pre-order, for comparisons.
struct Row {
  int depth;
  std::string text;
  int32_t number;
  bool operator==(const Row&) const = default;
};

std::vector<Row> Rows(const CategoryTree& tree) {
  std::vector<Row> rows;
  for (CategoryTree::Node node : tree.PreOrder())
    rows.push_back({tree.Depth(node), tree.Text(node), tree.Number(node)});
  return rows;
}

// Lets gtest print Rows in failure messages.
void PrintTo(const Row& row, std::ostream* os) {
  *os << "{" << row.depth << ", " << row.text << ", " << row.number << "}";
}

// Two top-level nodes, the first with one child: N = 3.
CategoryTree ThreeNodes() {
  CategoryTree tree;
  const CategoryTree::Node a = tree.Insert("Alpha", 1000);
  tree.Insert("Beta", -7, a);
  tree.Insert("Gamma", 2);
  return tree;
}

// The top record has no text and number 0, and it lists the two top-level nodes as its children;
// then come Alpha with its one child Beta, and Gamma.
const std::string kThreeNodeBytes = Count(3) + Record(2, "", 0) + Record(1, "Alpha", 1000) +
                                    Record(0, "Beta", -7) + Record(0, "Gamma", 2);

TEST(CategoryIcon, FixedNumbersHaveTheirOwnIcons) {
  EXPECT_EQ(CategoryIconFor(0), (CategoryIcon{0, 0}));
  EXPECT_EQ(CategoryIconFor(1), (CategoryIcon{1, 1}));
  EXPECT_EQ(CategoryIconFor(10), (CategoryIcon{2, 2}));
  EXPECT_EQ(CategoryIconFor(3), (CategoryIcon{5, 6}));
  // Only 0, 1, 10 and 3 have their own icon pairs; every other number tried, negative ones
  // included, gets the folder pair.
  for (int32_t folder : {2, 4, 9, 11, 1000, 2592001, -1})
    EXPECT_EQ(CategoryIconFor(folder), (CategoryIcon{3, 4})) << folder;
}

TEST(CategoryTreeModel, InsertFindDepthAndRemove) {
  CategoryTree tree = DefaultCategoryTree();
  // The delivered tree has 9 nodes; Downloaded sits at depth 2 with the five delivered categories
  // below it.
  EXPECT_EQ(tree.Count(), 9u);
  const CategoryTree::Node downloaded = tree.Find(kCategoryDownloaded);
  ASSERT_NE(downloaded, CategoryTree::kNone);
  EXPECT_EQ(tree.DownloadedNode(), downloaded);
  EXPECT_EQ(tree.Text(tree.DownloadListNode()), "Task");
  EXPECT_EQ(tree.Text(tree.DeletedNode()), "Deleted");
  EXPECT_EQ(tree.Depth(downloaded), 2);
  EXPECT_EQ(tree.CountDescendants(downloaded), 5u);

  const CategoryTree::Node music = tree.Find(1004);
  const CategoryTree::Node inner = tree.Insert("Live", 5000, music);
  EXPECT_EQ(tree.Depth(inner), 4);
  EXPECT_EQ(tree.Parent(inner), music);
  // A parent handle that names no node makes the insert fail with kNone.
  EXPECT_EQ(tree.Insert("x", 1, 12345), CategoryTree::kNone);

  // Removing a node takes its whole subtree, which is 7 of the 10 nodes here, leaving 3, and
  // clears the remembered Downloaded node.
  EXPECT_TRUE(tree.Remove(downloaded));
  EXPECT_EQ(tree.Count(), 3u);
  EXPECT_EQ(tree.Find(5000), CategoryTree::kNone);
  EXPECT_EQ(tree.Find(1001), CategoryTree::kNone);
  EXPECT_EQ(tree.DownloadedNode(), CategoryTree::kNone);
  EXPECT_FALSE(tree.Contains(inner));
  // Neither the top handle nor an already removed handle can be removed.
  EXPECT_FALSE(tree.Remove(CategoryTree::kTop));
  EXPECT_FALSE(tree.Remove(downloaded));

  // A freed handle may be reused, and the remembered node follows the new one.
  const CategoryTree::Node again = tree.Insert("Done", kCategoryDownloaded, tree.Find(0));
  // A node inserted with the Downloaded number becomes the remembered Downloaded node.
  EXPECT_EQ(tree.DownloadedNode(), again);
}

TEST(CategoryTreeFile, ThreeNodesMakeFourRecords) {
  const CategoryTree tree = ThreeNodes();
  std::string error = "unset";
  EXPECT_EQ(EncodeCategoryTree(tree, &error), kThreeNodeBytes);
  EXPECT_EQ(error, "");

  CategoryTree back;
  // Decoding replaces whatever the tree held, so the stale node must be gone afterwards.
  back.Insert("stale", 99);
  EXPECT_EQ(DecodeCategoryTree(kThreeNodeBytes, "t.tre", back), "");
  EXPECT_EQ(Rows(back), Rows(tree));
}

class CategoryTreeFiles : public test::Sandbox {};

TEST_F(CategoryTreeFiles, SaveAndLoadRoundTrip) {
  CategoryTree tree = DefaultCategoryTree();
  tree.Insert("Ünïcode 下载", 2592001, tree.Find(1004));
  const fs::path file = Path("home/db.tre");
  ASSERT_EQ(SaveCategoryTree(tree, file), "");
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  CategoryTree back;
  EXPECT_EQ(LoadCategoryTree(back, file), "");
  EXPECT_EQ(Rows(back), Rows(tree));
  // No "_new" file is left beside the saved one.
  EXPECT_FALSE(fs::exists(Path("home/db.tre_new")));
}

TEST_F(CategoryTreeFiles, SaveFollowsALinkedTreeFile) {
  const fs::path real = Path("real.tre");
  const fs::path link = Path("home/default.tre");
  test::WriteFile(real, "old");
  fs::create_symlink(real, link);
  // Saving through a symbolic link writes the target's content and leaves the link itself in
  // place.
  ASSERT_EQ(SaveCategoryTree(ThreeNodes(), link), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::ReadFile(real), kThreeNodeBytes);
}

TEST_F(CategoryTreeFiles, TruncatedFilesGiveTheirMessages) {
  const fs::path file = Path("cut.tre");
  const std::string p = file.string();
  const std::string readError = "Cannot read from file " + p + ": unexpected end of file";
  // Byte offsets just past the top record and just past Alpha's record, counting the 2-byte node
  // count.
  const std::size_t afterTop = 2 + Record(2, "", 0).size();
  const std::size_t afterAlpha = afterTop + Record(1, "Alpha", 1000).size();
  struct Case {
    std::size_t length;
    std::string message;
    std::size_t nodesKept;
  };
  // A node is kept once its record has been read completely: a cut inside Alpha keeps none, a cut
  // right after it keeps Alpha, and one byte short of the end keeps Alpha and Beta. Zero bytes
  // count as an empty file, and one byte, too short for the count, as an invalid file. Every other
  // short read is an unexpected end.
  const std::vector<Case> cases = {
      {0, "Input file " + p + " is empty", 0},
      {1, "Invalid Input File " + p, 0},
      {2, readError, 0},
      {afterTop - 1, readError, 0},
      {afterTop, readError, 0},
      {afterTop + 3, readError, 0},
      {afterAlpha - 1, readError, 0},
      {afterAlpha, readError, 1},
      {afterAlpha + 5, readError, 1},
      {kThreeNodeBytes.size() - 1, readError, 2},
      {kThreeNodeBytes.size(), "", 3},
  };
  for (const Case& c : cases) {
    test::WriteFile(file, kThreeNodeBytes.substr(0, c.length));
    CategoryTree tree;
    EXPECT_EQ(LoadCategoryTree(tree, file), c.message) << c.length;
    EXPECT_EQ(tree.Count(), c.nodesKept) << c.length;
  }
}

TEST_F(CategoryTreeFiles, InconsistentFilesAreRefused) {
  const fs::path file = Path("bad.tre");
  const std::string invalid = "Invalid Input File " + file.string();
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // A count of 0 is empty even with a record after it. Otherwise the child counts must account for
  // exactly N nodes: the first bad case implies 2 nodes for N = 1, the second only 1 for N = 3.
  const std::vector<Case> cases = {
      {"no nodes", Count(0) + Record(0, "", 0), "Input file " + file.string() + " is empty"},
      {"children beyond N", Count(1) + Record(1, "", 0) + Record(1, "A", 5) + Record(0, "B", 6),
       invalid},
      {"fewer nodes than N", Count(3) + Record(1, "", 0) + Record(0, "A", 5) + Record(0, "B", 6),
       invalid},
  };
  for (const Case& c : cases) {
    test::WriteFile(file, c.bytes);
    CategoryTree tree;
    EXPECT_EQ(LoadCategoryTree(tree, file), c.message) << c.what;
  }
}

TEST_F(CategoryTreeFiles, OpenFailuresNameTheFileAndTheSystemError) {
  CategoryTree tree;
  const fs::path missing = Path("none.tre");
  // Messages name the path and add the system's error text.
  EXPECT_EQ(LoadCategoryTree(tree, missing),
            "Cannot open input file " + missing.string() + ": No such file or directory");
  const fs::path nowhere = Path("no/such/dir/x.tre");
  EXPECT_EQ(SaveCategoryTree(ThreeNodes(), nowhere),
            "Cannot open output file " + nowhere.string() + ": No such file or directory");
}

TEST(CategoryTreeFile, DeepAndWideTrees) {
  // 65535 nested nodes: the reader must not recurse once per level.
  CategoryTree chain;
  CategoryTree::Node parent = CategoryTree::kTop;
  // Each node goes below the previous one, giving 65535 levels, the most that the 16-bit count
  // holds.
  for (int i = 0; i < 65535; ++i) parent = chain.Insert("n", 1000 + i, parent);
  std::string error;
  const std::string bytes = EncodeCategoryTree(chain, &error);
  ASSERT_EQ(error, "");
  CategoryTree back;
  EXPECT_EQ(DecodeCategoryTree(bytes, "chain.tre", back), "");
  EXPECT_EQ(back.Count(), 65535u);
  EXPECT_EQ(back.Depth(back.Find(1000 + 65534)), 65535);

  // One node more does not fit the count field.
  chain.Insert("over", 1, CategoryTree::kTop);
  // At 65536 nodes the encoder returns an empty string and reports the true count in the error.
  EXPECT_EQ(EncodeCategoryTree(chain, &error), "");
  EXPECT_EQ(error, "Nb of items found(65536) is different from GetCount(0)");
}

TEST(CategoryTreeFile, OverlongTextIsCutOnACharacterBoundary) {
  CategoryTree tree;
  const std::string text = std::string(65534, 'a') + "\xC3\xA9";  // 65536 bytes, ends in "é"
  tree.Insert(text, 1000);
  CategoryTree back;
  ASSERT_EQ(DecodeCategoryTree(EncodeCategoryTree(tree), "x", back), "");
  // The length field holds at most 65535 bytes, which would split the two-byte é, so the cut falls
  // before it and leaves 65534 bytes.
  EXPECT_EQ(back.Text(back.Find(1000)), std::string(65534, 'a'));
}

TEST(DefaultTree, ShippedFileHoldsTheDeliveredTree) {
  const fs::path shipped = SourceResources() / kDefaultTreeFileName;
  // The shipped resource must be, byte for byte, the encoding of the built-in tree.
  EXPECT_EQ(test::ReadFile(shipped), EncodeCategoryTree(DefaultCategoryTree()));

  CategoryTree tree;
  ASSERT_EQ(LoadCategoryTree(tree, shipped), "");
  const std::vector<Row> expected = {
      {1, "Kestrix", 0},     {2, "Task", 1},     {2, "Downloaded", 2},
      {3, "Software", 1001}, {3, "Game", 1002},  {3, "Driver", 1003},
      {3, "Music", 1004},    {3, "Other", 1005}, {2, "Deleted", 3},
  };
  EXPECT_EQ(Rows(tree), expected);
}

TEST_F(CategoryTreeFiles, FirstStartCopiesTheDeliveredTree) {
  const fs::path treeFile = Path("home/default.tre");
  // A missing tree file gets a copy of the resource.
  EXPECT_EQ(InstallDefaultCategoryTree(treeFile, SourceResources()), "");
  EXPECT_EQ(test::ReadFile(treeFile), test::ReadFile(SourceResources() / kDefaultTreeFileName));

  // A tree the user already has is never replaced.
  ASSERT_EQ(SaveCategoryTree(ThreeNodes(), treeFile), "");
  EXPECT_EQ(InstallDefaultCategoryTree(treeFile, SourceResources()), "");
  EXPECT_EQ(test::ReadFile(treeFile), kThreeNodeBytes);

  // Without the resource the built-in tree is written.
  const fs::path other = Path("home/other.tre");
  // This resource folder does not exist, so the encoded built-in tree is written instead.
  EXPECT_EQ(InstallDefaultCategoryTree(other, Path("no-resources")), "");
  EXPECT_EQ(test::ReadFile(other), EncodeCategoryTree(DefaultCategoryTree()));
}

}  // namespace
}  // namespace kestrix
