/*
 * Tests the durable-save helpers. SavedReach sums the start positions of a record's segments, and
 * TaskBytesPath picks a task's bytes file by its category. FlushFileData accepts plain files only.
 * DurableSaves writes a save to the TaskDatabase at once unless it is held. Each Hold needs its
 * own Flush before the gathered saves reach the database, and a task's latest save replaces its
 * earlier ones.
 */
#include "engine/durable_saves.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/task_database.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Builds a 3000-byte record of three 1000-byte segments, each advanced by reached past its start;
// reached 10 gives starts 10, 1010 and 2010.
TaskRecord Task(int32_t id, int64_t reached) {
  TaskRecord t;
  t.id = id;
  t.url = "http://127.0.0.1/f";
  t.category = -1;
  t.saveDir = "/srv/d";
  t.fileName = "f.bin";
  t.totalSize = 3000;
  t.segmentCount = 3;
  for (int i = 0; i < 3; ++i) {
    t.segmentStart[i] = i * 1000 + reached;
    t.segmentEnd[i] = (i + 1) * 1000;
  }
  return t;
}

TEST(DurableSaves, ReachAndBytesPathFollowTheRecord) {
  TaskRecord t = Task(1, 10);
  // 10 + 1010 + 2010 = 3030.
  EXPECT_EQ(SavedReach(t), 0 + 1000 + 2000 + 30);
  t.segmentCount = 1;
  EXPECT_EQ(SavedReach(t), 10) << "slots past the count are not the task's";
  // A damaged record: a count past the slots, positions that overflow when summed.
  t.segmentCount = 9999;
  t.segmentStart[5] = INT64_MAX;
  t.segmentStart[6] = INT64_MAX;
  uint64_t wrapped = 0;
  // Summed as unsigned so the wrap is defined; the expected value reads only kMaxSegments slots,
  // so a count past them is cut to that number.
  for (int i = 0; i < kMaxSegments; ++i) wrapped += static_cast<uint64_t>(t.segmentStart[i]);
  EXPECT_EQ(SavedReach(t), static_cast<int64_t>(wrapped));

  // Category -1 keeps the bytes under the name with ".ks!" appended.
  EXPECT_EQ(TaskBytesPath(t), "/srv/d/f.bin.ks!");
  t.category = 2;
  EXPECT_EQ(TaskBytesPath(t), "/srv/d/f.bin") << "a finished task's bytes are under its name";
}

class DurableSavesTest : public test::Sandbox {};

TEST_F(DurableSavesTest, FlushFileDataTakesPlainFilesOnly) {
  test::WriteFile(Path("data"), "bytes");
  fs::create_directory(Path("folder"));
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  fs::create_symlink(Path("data"), Path("link"));
  EXPECT_TRUE(FlushFileData(Path("data")));
  EXPECT_FALSE(FlushFileData(Path("missing")));
  EXPECT_FALSE(FlushFileData(Path("folder")));
  EXPECT_FALSE(FlushFileData(Path("pipe"))) << "opening a pipe must not block either";
  EXPECT_FALSE(FlushFileData(Path("link"))) << "a stored name never leads elsewhere";
}

TEST_F(DurableSavesTest, HeldSavesReachTheFileAtTheLastFlushAndTheLatestWins) {
  const std::string path = Path("default.kxd");
  TaskDatabase db;
  ASSERT_TRUE(db.Open(path));
  ASSERT_TRUE(db.AddTask(Task(1, 0)));
  ASSERT_TRUE(db.AddTask(Task(2, 0)));
  DurableSaves saves(db);
  const auto storedReach = [&](int32_t id) {
    TaskRecord back;
    EXPECT_TRUE(db.ReadStoredTask(id, back));
    return back.segmentStart[0];
  };

  saves.Save(Task(1, 5));
  EXPECT_EQ(storedReach(1), 5) << "not held: written at once";

  saves.Hold();
  saves.Hold();  // a pass inside a held close, say
  saves.Save(Task(1, 6));
  saves.Save(Task(2, 7));
  saves.Save(Task(1, 8));
  // Held: the database still has the 5 from the save made before Hold.
  EXPECT_EQ(storedReach(1), 5);
  saves.Flush();
  EXPECT_EQ(storedReach(1), 5) << "the outer hold still gathers";
  saves.Flush();
  EXPECT_EQ(storedReach(1), 8) << "the later save of a task replaces the earlier";
  EXPECT_EQ(storedReach(2), 7);

  // Flush with no hold open must not leave the counter below zero, or the next Hold would not
  // gather.
  saves.Flush();  // an extra flush writes nothing and does not break the next hold
  saves.Hold();
  saves.Save(Task(2, 9));
  EXPECT_EQ(storedReach(2), 7);
  saves.Flush();
  EXPECT_EQ(storedReach(2), 9);
}

}  // namespace
}  // namespace kestrix
