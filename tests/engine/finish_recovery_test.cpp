// A task whose record and files disagree at its finish: a file renamed by a process that was
// killed before it saved the record is recognised as finished, and a task whose file is not
// where its record says fails and says why instead of counting as complete.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/task.h"
#include "core/task_record.h"
#include "engine/engine.h"
#include "engine/task_database.h"
#include "support/engine_fixture.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kId = 4242;

class FinishRecoveryTest : public test::EngineFixture<test::ConnectionLogObserver> {
 protected:
  FinishRecoveryTest() : EngineFixture(1, "0") {}

  // An unfinished record of f.bin (5 bytes) as an earlier run left it, with `saved` bytes of
  // its one segment saved.
  void Store(int64_t saved, int32_t sizeUnknown = 0) {
    TaskRecord task;
    task.id = kId;
    task.url = "http://127.0.0.1:9/f.bin";
    task.fileName = "f.bin";
    task.saveDir = downloads_.string();
    task.category = -kCategoryDownloadList;
    task.state = kStateDownloading;
    task.totalSize = 5;
    task.sizeUnknown = sizeUnknown;
    task.splitCount = 1;
    task.segmentCount = 1;
    task.segmentStart[0] = saved;
    task.segmentEnd[0] = 5;
    fs::create_directories(Profile());
    TaskDatabase database;
    ASSERT_TRUE(database.Open(RecordFilePathFor((Profile() / "default.tre").string())));
    ASSERT_TRUE(database.AddTask(task));
    database.Close();
  }

  TaskRecord Stored() {
    TaskRecord stored;
    EXPECT_TRUE(engine_->ReadStoredTask(kId, stored));
    return stored;
  }
};

// What a start finds on disk.
struct FoundCase {
  const char* what;
  const char* finalBytes;  // f.bin holds these (null: none)
  bool dataFile;           // f.bin.ks! is there too
  int32_t sizeUnknown;
  bool finished;  // the task is recognised as finished
};

class FoundOnLoadTest : public FinishRecoveryTest,
                        public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundOnLoadTest, AFileRenamedBeforeTheRecordWasSavedCompletesTheTask) {
  const FoundCase& c = GetParam();
  // Killed between the final rename and the save: the last save had two bytes left to fetch.
  Store(3, c.sizeUnknown);
  test::WriteFile(downloads_ / "f.bin", c.finalBytes);
  if (c.dataFile) test::WriteFile(downloads_ / "f.bin.ks!", "12345");
  Make();
  std::shared_ptr<Task> task = engine_->FindTask(kId);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state.load(), c.finished ? kStateComplete : kStateStopped);

  // The first pass finishes it without fetching anything.
  clock_ += 1001;
  engine_->Tick();
  EXPECT_EQ(Finished(*task), c.finished);
  EXPECT_EQ(test::ReadFile(downloads_ / "f.bin"), c.finalBytes);
  EXPECT_FALSE(fs::exists(downloads_ / "f(0).bin"));
  const TaskRecord stored = Stored();
  if (c.finished) {
    EXPECT_EQ(observer_.finished[kId], (downloads_ / "f.bin").string());
    EXPECT_FALSE(engine_->FindTask(kId));
    EXPECT_EQ(stored.state, kStateComplete);
    EXPECT_GT(stored.category, 0);
    EXPECT_EQ(stored.fileName.str(), "f.bin");
  } else {
    EXPECT_EQ(engine_->FindTask(kId), task);
    EXPECT_LT(stored.category, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Load, FoundOnLoadTest,
    ::testing::Values(FoundCase{"FinalFileOfTheSize", "12345", false, 0, true},
                      FoundCase{"FinalFileOfAnotherSize", "1234", false, 0, false},
                      FoundCase{"DataFileStillThere", "12345", true, 0, false},
                      FoundCase{"SizeNotKnownForSure", "12345", false, 1, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(FinishRecoveryTest, StartingARecognisedTaskFinishesItAtOnce) {
  Store(0);
  test::WriteFile(downloads_ / "f.bin", "12345");
  Make();
  ASSERT_EQ(engine_->StartTask(kId), 1);
  EXPECT_EQ(observer_.finished[kId], (downloads_ / "f.bin").string());
  EXPECT_FALSE(engine_->FindTask(kId));
  EXPECT_EQ(Stored().state, kStateComplete);
}

TEST_F(FinishRecoveryTest, ACompleteTaskWhoseDataFileIsGoneFailsWithTheReason) {
  // Every byte was saved, but the data file went away before the finish.
  Store(5);
  Make();
  std::shared_ptr<Task> task = engine_->FindTask(kId);
  ASSERT_TRUE(task);
  ASSERT_EQ(engine_->StartTask(kId), 1);

  EXPECT_FALSE(Finished(*task));
  EXPECT_EQ(task->state.load(), kStateFailed);
  EXPECT_EQ(engine_->FindTask(kId), task);
  const std::string reason =
      "Cannot write the file. " + (downloads_ / "f.bin.ks!").string() + ": " + std::strerror(ENOENT);
  EXPECT_NE(observer_.AllLogs().find(reason), std::string::npos) << observer_.AllLogs();
  EXPECT_FALSE(fs::exists(downloads_ / "f.bin"));
  // The record says so, and names nothing that is not there: a restart fetches it again.
  const TaskRecord stored = Stored();
  EXPECT_EQ(stored.state, kStateFailed);
  EXPECT_LT(stored.category, 0);
  EXPECT_EQ(stored.segmentStart[0], 0);
  EXPECT_EQ(stored.doneSize, 0);
}

}  // namespace
}  // namespace kestrix
