/*
 * Checks how a category's download folder is derived and stored. CategoryDirFrom walks the
 * category tree below a base folder, which is the entry for category 2 or else a fallback.
 * CategoryDirs loads and saves the per-category folder entries as an XML file, and GetCategoryDir
 * reads that file. The fixture points XDG_DOWNLOAD_DIR into the sandbox, so the fallback becomes a
 * known path there. Further tests create, delete, rename and relabel categories and reload the
 * saved tree file to confirm each change, then check which files the current settings select.
 */
#include "app/category_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/category_commands.h"
#include "app/language_file.h"
#include "core/settings.h"
#include "core/task_id.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// The delivered tree with "Music" (1004) holding "Live" (5000) holding "Bootlegs" (5001):
// "Live" is two levels below "Downloaded".
CategoryTree TestTree() {
  CategoryTree tree = DefaultCategoryTree();
  const CategoryTree::Node live = tree.Insert("Live", 5000, tree.Find(1004));
  tree.Insert("Bootlegs", 5001, live);
  // The names "a/b" and ".." cannot serve as folder names as they stand; the folder cases below
  // expect "a_b" and "_" for them.
  tree.Insert("a/b", 5002, tree.Find(kCategoryDownloaded));
  tree.Insert("..", 5003, tree.Find(kCategoryDownloaded));
  return tree;
}

TEST(CategoryDirFrom, FoldersFollowTheTreeBelowTheBase) {
  const CategoryTree tree = TestTree();
  const std::string fallback = "/home/u/Downloads";
  using Entries = std::vector<CategoryDirEntry>;
  struct Case {
    const char* what;
    Entries entries;
    int32_t number;
    std::string folder;
  };
  // Cases list entries in file order. Category 2's folder is the base for categories below
  // Downloaded, a category's own entry overrides it, and an empty folder counts as no entry.
  // Example: for 5001 with base "/srv/files/", the trailing slash is dropped, then Music, Live and
  // Bootlegs are appended. Numbers at depth 1 and 2 get the base with its slash and no name. An
  // unknown number gets the bare fallback, even when it has an entry.
  const std::vector<Case> cases = {
      {"no entries", {}, 1004, "/home/u/Downloads/Music"},
      {"base of 2", {{2, "/srv/files"}}, 1004, "/srv/files/Music"},
      {"base with trailing slash", {{2, "/srv/files/"}}, 1004, "/srv/files/Music"},
      {"two levels below Downloaded", {{2, "/srv/files"}}, 5000, "/srv/files/Music/Live"},
      {"three levels", {{2, "/srv/files/"}}, 5001, "/srv/files/Music/Live/Bootlegs"},
      {"2 itself keeps its slash", {{2, "/srv/files/"}}, 2, "/srv/files/"},
      {"2 without entry", {}, 2, "/home/u/Downloads"},
      {"own folder wins", {{2, "/srv/files"}, {1004, "/music"}}, 1004, "/music"},
      {"own folder before the base", {{1004, "/music"}, {2, "/srv"}}, 1004, "/music"},
      {"children do not inherit own folders",
       {{1004, "/music"}},
       5000,
       "/home/u/Downloads/Music/Live"},
      {"first entry counts", {{2, "/first"}, {2, "/second"}}, 1001, "/first/Software"},
      {"empty folder is no folder", {{2, ""}, {1001, ""}}, 1001, "/home/u/Downloads/Software"},
      {"above depth 3 no name", {{2, "/srv"}}, 1, "/srv/"},
      {"the root", {{2, "/srv"}}, 0, "/srv/"},
      {"unknown number", {{2, "/srv"}, {777, "/x"}}, 777, "/home/u/Downloads"},
      {"slash in a name", {{2, "/srv"}}, 5002, "/srv/a_b"},
      {"dot-dot as a name", {{2, "/srv"}}, 5003, "/srv/_"},
      {"root base", {{2, "/"}}, 1002, "/Game"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CategoryDirFrom(tree, c.number, c.entries, fallback), c.folder) << c.what;
  }
}

class CategoryDirsFile : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    // GetCategoryDir and ReadCategoryProperties fall back to this folder, so pointing it into the
    // sandbox makes their results predictable; the 1 overwrites any value already set.
    setenv("XDG_DOWNLOAD_DIR", Path("downloads").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DOWNLOAD_DIR");
    // Drops the language that RelabellingSetsTheFixedNodes installs, so later tests see the
    // built-in labels again.
    SetCurrentLanguage(nullptr);
    test::Sandbox::TearDown();
  }
  fs::path DirsFile() const { return Path("home/kxdir.xml"); }
};

TEST_F(CategoryDirsFile, LayoutOfEntries) {
  // Loading a file that does not exist creates it with the empty document, as the next check
  // shows.
  CategoryDirs dirs = CategoryDirs::Load(DirsFile());
  EXPECT_EQ(test::ReadFile(DirsFile()), CategoryDirs::kEmptyDocument);
  dirs.SetFolder(2, "/srv/files");
  dirs.SetFolder(1004, "/m & <n>");
  // Setting 2 again replaces its folder in place instead of adding an entry, so the saved order
  // stays 2 then 1004.
  dirs.SetFolder(2, "/srv/other");
  ASSERT_TRUE(dirs.Save());
  // Lines end in CR LF, and &, < and > in a folder are written as entities; the reload below turns
  // them back into the original text.
  EXPECT_EQ(test::ReadFile(DirsFile()),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
            "<Kestrix_DATABASE>\r\n"
            "<INDEX2DIR>\r\n"
            "<CTGINDEX>2</CTGINDEX>\r\n"
            "<CTGDIR>/srv/other</CTGDIR>\r\n"
            "</INDEX2DIR>\r\n"
            "<INDEX2DIR>\r\n"
            "<CTGINDEX>1004</CTGINDEX>\r\n"
            "<CTGDIR>/m &amp; &lt;n&gt;</CTGDIR>\r\n"
            "</INDEX2DIR>\r\n"
            "</Kestrix_DATABASE>\r\n");
  const CategoryDirs back = CategoryDirs::Load(DirsFile());
  EXPECT_EQ(back.Entries(), (std::vector<CategoryDirEntry>{{2, "/srv/other"}, {1004, "/m & <n>"}}));
}

TEST_F(CategoryDirsFile, ReadsEntriesWrittenByHand) {
  // A hand-written file may put the two tags in either order, pad the index with spaces, use LF
  // line ends and leave out the folder, which then loads as an empty string.
  test::WriteFile(DirsFile(),
                  "<?xml version=\"1.0\"?>\n<Kestrix_DATABASE>\n"
                  "  <INDEX2DIR><CTGDIR>/d</CTGDIR><CTGINDEX> 7</CTGINDEX></INDEX2DIR>\n"
                  "  <INDEX2DIR><CTGINDEX>8</CTGINDEX></INDEX2DIR>\n"
                  "</Kestrix_DATABASE>\n");
  EXPECT_EQ(CategoryDirs::Load(DirsFile()).Entries(),
            (std::vector<CategoryDirEntry>{{7, "/d"}, {8, ""}}));
  CategoryDirs dirs = CategoryDirs::Load(DirsFile());
  // The entry for 8 with its empty folder is filled in place, not appended.
  dirs.SetFolder(8, "/e");
  EXPECT_EQ(dirs.Entries(), (std::vector<CategoryDirEntry>{{7, "/d"}, {8, "/e"}}));
}

TEST_F(CategoryDirsFile, MalformedFileIsKeptAsideAndRecreated) {
  // The document stops inside an element, so it does not parse.
  const std::string broken = "<Kestrix_DATABASE><INDEX2DIR><CTGINDEX>2</CTGINDEX>";
  test::WriteFile(DirsFile(), broken);
  // The broken file is moved aside as ".bad" with its bytes unchanged, and the empty document
  // takes its place.
  const CategoryDirs dirs = CategoryDirs::Load(DirsFile());
  EXPECT_TRUE(dirs.Entries().empty());
  EXPECT_EQ(test::ReadFile(DirsFile()), CategoryDirs::kEmptyDocument);
  EXPECT_EQ(test::ReadFile(Path("home/kxdir.xml.bad")), broken);

  // A well-formed file whose root is some other element is replaced the same way.
  test::WriteFile(DirsFile(), "<Other/>");
  CategoryDirs::Load(DirsFile());
  EXPECT_EQ(test::ReadFile(DirsFile()), CategoryDirs::kEmptyDocument);
}

TEST_F(CategoryDirsFile, GetCategoryDirReadsTheFile) {
  const CategoryTree tree = TestTree();
  const std::string downloads = Path("downloads").string();
  // With no entries the fallback folder plus the category name is returned, and the call creates
  // the folders file; an unknown number gets the fallback alone.
  EXPECT_EQ(GetCategoryDir(tree, 1001, DirsFile()), downloads + "/Software");
  EXPECT_TRUE(fs::exists(DirsFile()));
  EXPECT_EQ(GetCategoryDir(tree, 424242, DirsFile()), downloads);

  CategoryDirs dirs = CategoryDirs::Load(DirsFile());
  dirs.SetFolder(2, "/data/files/");
  dirs.Save();
  EXPECT_EQ(GetCategoryDir(tree, 5000, DirsFile()), "/data/files/Music/Live");
  EXPECT_EQ(GetCategoryDir(tree, 2, DirsFile()), "/data/files/");
}

TEST_F(CategoryDirsFile, NewCategoriesTakeNumbersWithFactorThirty) {
  CategoryTree tree = DefaultCategoryTree();
  const fs::path treeFile = Path("home/default.tre");
  // January 1st, 00:00:00: 24 hours of seconds.
  TaskIdGenerator ids([] {
    std::tm tm{};
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    return tm;
  });
  // The day part is fixed by the pinned clock, and the count after it is shared between task and
  // category numbers: the task takes 1 here, so the two categories below get 2 and 3.
  EXPECT_EQ(ids.Next(), 80 * 86400 + 1);  // a task takes the first count

  const CategoryTree::Node music = tree.Find(1004);
  const CategoryChange below = NewCategoryBelow(tree, music, treeFile, ids);
  EXPECT_EQ(below.error, "");
  ASSERT_NE(below.node, CategoryTree::kNone);
  EXPECT_EQ(tree.Text(below.node), "New Folder");
  EXPECT_EQ(tree.Number(below.node), 30 * 86400 + 2);
  EXPECT_EQ(tree.Parent(below.node), music);

  const CategoryChange beside = NewCategoryBeside(tree, music, treeFile, ids);
  EXPECT_EQ(tree.Number(beside.node), 30 * 86400 + 3);
  EXPECT_EQ(tree.Parent(beside.node), tree.DownloadedNode());

  // Both were saved at once.
  CategoryTree saved;
  ASSERT_EQ(LoadCategoryTree(saved, treeFile), "");
  // The default tree's 9 nodes plus the two just added.
  EXPECT_EQ(saved.Count(), 11u);
  EXPECT_NE(saved.Find(30 * 86400 + 3), CategoryTree::kNone);

  // A number already in the tree is not handed out twice.
  tree.Insert("taken", 30 * 86400 + 4, CategoryTree::kTop);
  // The count skips 4 because the tree already holds that number, so 5 is handed out.
  EXPECT_EQ(NewCategoryNumber(tree, ids), 30 * 86400 + 5);
}

TEST_F(CategoryDirsFile, OnlyUserCategoriesAreDeleted) {
  CategoryTree tree = TestTree();
  const fs::path treeFile = Path("home/default.tre");
  // The root, the task list, Downloaded and Deleted are fixed: each delete is refused without an
  // error message, and nothing is saved.
  for (int32_t fixed : {0, 1, 2, 3}) {
    const CategoryChange change = DeleteCategory(tree, tree.Find(fixed), treeFile);
    EXPECT_EQ(change.node, CategoryTree::kNone) << fixed;
    EXPECT_EQ(change.error, "") << fixed;
  }
  EXPECT_FALSE(fs::exists(treeFile));
  // 9 default nodes plus the 4 that TestTree adds.
  EXPECT_EQ(tree.Count(), 13u);

  // Music goes together with Live and Bootlegs below it, so 10 of the 13 nodes remain in the saved
  // tree.
  const CategoryChange change = DeleteCategory(tree, tree.Find(1004), treeFile);
  EXPECT_EQ(change.error, "");
  EXPECT_EQ(tree.Find(5001), CategoryTree::kNone);
  CategoryTree saved;
  ASSERT_EQ(LoadCategoryTree(saved, treeFile), "");
  EXPECT_EQ(saved.Count(), 10u);
  EXPECT_EQ(DeleteCategoryQuestion(), "Delete the category and all its sub-categories?");
}

TEST_F(CategoryDirsFile, PropertiesShowAndStoreTheFolder) {
  CategoryTree tree = TestTree();
  const CategoryFiles files{Path("home/default.tre"), DirsFile()};
  const CategoryTree::Node music = tree.Find(1004);

  // The descendant count is text with a leading space; Music has Live and Bootlegs below it.
  const CategoryProperties shown = ReadCategoryProperties(tree, music, DirsFile());
  EXPECT_EQ(shown.name, "Music");
  EXPECT_EQ(shown.folder, Path("downloads").string() + "/Music");
  EXPECT_EQ(shown.descendants, " 2");

  const fs::path folder = Path("songs");
  // The name and the folder are applied together: the folder is created and its entry stored, so
  // GetCategoryDir returns it.
  const CategoryChange change =
      ApplyCategoryProperties(tree, music, "Songs", folder.string(), files);
  EXPECT_EQ(change.error, "");
  EXPECT_EQ(tree.Text(music), "Songs");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(GetCategoryDir(tree, 1004, DirsFile()), folder.string());

  // Again with another folder: the entry is changed, not added; a folder that cannot be
  // made is no error.
  ApplyCategoryProperties(tree, music, "Songs", "/proc/no/such", files);
  EXPECT_EQ(CategoryDirs::Load(DirsFile()).Entries(),
            (std::vector<CategoryDirEntry>{{1004, "/proc/no/such"}}));
  CategoryTree saved;
  ASSERT_EQ(LoadCategoryTree(saved, files.tree), "");
  EXPECT_EQ(saved.Text(saved.Find(1004)), "Songs");
}

TEST_F(CategoryDirsFile, RelabellingSetsTheFixedNodes) {
  CategoryTree tree = DefaultCategoryTree();
  // Without a language file the fixed nodes get their built-in labels.
  RelabelCategoryTree(tree);
  EXPECT_EQ(tree.Text(tree.DownloadListNode()), "Task");

  auto language = std::make_shared<LanguageFile>();
  // The language names only nodes 1 and 2, so Deleted keeps its built-in label and user categories
  // such as Software stay unchanged.
  ASSERT_TRUE(language->LoadText("[TreeText]\n1=Queue\n2=Finished\n"));
  SetCurrentLanguage(language);
  RelabelCategoryTree(tree);
  EXPECT_EQ(tree.Text(tree.DownloadListNode()), "Queue");
  EXPECT_EQ(tree.Text(tree.DownloadedNode()), "Finished");
  EXPECT_EQ(tree.Text(tree.DeletedNode()), "Deleted");
  EXPECT_EQ(tree.Text(tree.Find(1001)), "Software");
}

TEST_F(CategoryDirsFile, FilesOfTheCurrentProfile) {
  Settings settings;
  // With no database path set, both files lie in the home folder; an explicit path replaces the
  // tree file.
  const CategoryFiles files = CurrentCategoryFiles(settings);
  EXPECT_EQ(files.tree, Path("home/default.tre"));
  EXPECT_EQ(files.dirs, Path("home/kxdir.xml"));
  settings.SetOptionString(Option::kDatabasePath, "/elsewhere/my.tre");
  EXPECT_EQ(CurrentCategoryFiles(settings).tree, "/elsewhere/my.tre");
}

}  // namespace
}  // namespace kestrix
