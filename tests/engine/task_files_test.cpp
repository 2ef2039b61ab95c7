/*
 * Checks that RenameTaskFiles renames a task's file a.bin together with its data file a.bin.ks!.
 * It must refuse any name another task or a file on disk already holds. Each case rebuilds the
 * folder, tries a new name, and compares the refusal and the folder's contents afterwards.
 */
#include "engine/task_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

class TaskFilesTest : public test::Sandbox {
 protected:
  // Each entry is "name=content", so a single set comparison catches files that were moved, lost
  // or overwritten.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(Path("dl"))) {
      out.insert(entry.path().filename().string() + "=" + test::ReadFile(entry.path()));
    }
    return out;
  }
};

TEST_F(TaskFilesTest, ARenameNeverTakesANameInUseAndLeavesNothingHalfDone) {
  struct Case {
    const char* name;
    std::vector<std::string> onDisk;  // besides a.bin and a.bin.ks!
    std::string newName;
    bool refused;
    std::set<std::string> after;
  };
  // The folder as set up, which every refused rename must leave intact.
  const std::set<std::string> untouched = {"a.bin=A", "a.bin.ks!=AK", "b.bin=B"};
  const std::vector<Case> cases = {
      {"free name", {}, "c.bin", false, {"c.bin=A", "c.bin.ks!=AK", "b.bin=B"}},
      {"another task's file", {}, "b.bin", true, untouched},
      {"another task's file not on disk", {}, "gone.bin", true, untouched},
      {"a file on disk",
       {"d.bin"},
       "d.bin",
       true,
       {"a.bin=A", "a.bin.ks!=AK", "b.bin=B", "d.bin=D"}},
      {"a data file on disk",
       {"e.bin.ks!"},
       "e.bin",
       true,
       {"a.bin=A", "a.bin.ks!=AK", "b.bin=B", "e.bin.ks!=D"}},
      {"a path", {}, "../x.bin", true, untouched},
      {"empty", {}, "", true, untouched},
      {"the same name", {}, "a.bin", false, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files so each case starts from the same three.
    fs::remove_all(Path("dl"));
    fs::create_directories(Path("dl"));
    test::WriteFile(Path("dl/a.bin"), "A");
    test::WriteFile(Path("dl/a.bin.ks!"), "AK");
    test::WriteFile(Path("dl/b.bin"), "B");
    // For example, e.bin.ks! on disk blocks the name e.bin, because the data file a.bin.ks! would
    // land on it.
    for (const std::string& name : c.onDisk) test::WriteFile(Path("dl") / name, "D");
    const std::string folder = Path("dl").string();
    // The gone.bin case expects a refusal even though its folder carries a trailing slash and no
    // such file exists.
    const std::vector<TaskFileName> others = {{folder, "b.bin"}, {folder + "/", "gone.bin"}};
    const std::string refusal = RenameTaskFiles({folder, "a.bin"}, {folder, c.newName}, others);
    // A refusal is a non-empty message, which is printed when the check fails.
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
    EXPECT_EQ(Files(), c.after);
  }
}

}  // namespace
}  // namespace kestrix
