// The engine's operations on a task's life, as the task list's commands and kestrix-cli call
// them: the list, the record file and the files on disk must agree afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_record.h"
#include "engine/engine.h"
#include "engine/task_database.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

class TaskLifeTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    downloads = Dir() / "downloads";
    fs::create_directories(downloads);
    settings.SetOptionString(Option::kDefaultSavePath, downloads.string());
    settings.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
    settings.SetOptionNumber(Option::kDefaultDownloadCanPlay, 0);
    // New tasks wait stopped: nothing here needs a connection.
    settings.SetOptionNumber(Option::kDefaultStartStyle, 0);
  }

  void TearDown() override {
    if (engine) engine->Close();
    engine.reset();
    Sandbox::TearDown();
  }

  fs::path Home() const { return Dir() / "home"; }

  // A record as an earlier run left it in the file the next Make opens.
  void Store(const TaskRecord& task) {
    fs::create_directories(Home());
    TaskDatabase database;
    ASSERT_TRUE(database.Open(RecordFilePathFor((Home() / "default.tre").string())));
    ASSERT_TRUE(database.AddTask(task));
    database.Close();
  }

  TaskRecord Finished(int32_t id, const std::string& name, int32_t category = kCategoryDownloaded) {
    TaskRecord task;
    task.id = id;
    task.url = "http://127.0.0.1:9/" + name;
    task.fileName = name;
    task.saveDir = downloads.string();
    task.category = category;
    task.state = kStateComplete;
    return task;
  }

  Engine& Make() {
    EngineConfig config;
    config.profileDir = Home();
    config.startTimer = false;
    engine = std::make_unique<Engine>(loop, settings, std::move(config));
    EXPECT_TRUE(engine->Open());
    EXPECT_EQ(engine->DatabasePath(), (Home() / "default.tre").string());
    return *engine;
  }

  std::shared_ptr<Task> Add(const std::string& name) {
    NewTaskResult r = engine->AddTaskFromDefaults("http://127.0.0.1:9/" + name);
    EXPECT_TRUE(r.ok()) << r.message;
    return engine->AddedTask();
  }

  bool Stored(int32_t id, TaskRecord* out = nullptr) {
    TaskRecord task;
    const bool found = engine->ReadStoredTask(id, task);
    if (out) *out = task;
    return found;
  }

  PlainMainLoop loop;
  Settings settings;
  std::unique_ptr<Engine> engine;
  fs::path downloads;
};

// Deleting: a listed task leaves the list before its record is marked or removed; for good,
// the files named by the flags go with it and others stay.
TEST_F(TaskLifeTest, DeleteToTheBinOrForGood) {
  struct Case {
    const char* what;
    bool listed;
    bool forGood;
    int flags;
    bool dataGone;
    bool targetGone;
  };
  const Case cases[] = {
      {"listed to the bin", true, false, 1, false, false},
      {"listed for good with its data", true, true, 1 + kDeleteDataFiles, true, false},
      {"stored to the bin", false, false, 1, false, false},
      {"stored for good, file and data", false, true, 1 + kDeleteDataFiles + kDeleteTargetFile,
       true, true},
      {"stored for good, the record only", false, true, 1, false, false},
  };
  int32_t storedId = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("file") + std::to_string(storedId) + ".bin";
    if (!c.listed) Store(Finished(storedId, name));
    Make();
    int32_t id = storedId;
    if (c.listed) id = Add(name)->id;
    test::WriteFile(downloads / name, "target");
    test::WriteFile(downloads / (name + ".ks!"), "data");

    EXPECT_TRUE(engine->DeleteTask(id, c.forGood, c.flags));
    EXPECT_EQ(engine->FindTask(id), nullptr);
    TaskRecord stored;
    EXPECT_EQ(Stored(id, &stored), !c.forGood);
    if (!c.forGood) {
      EXPECT_EQ(stored.deletedMark, kDeletedMark);
    }
    EXPECT_EQ(fs::exists(downloads / (name + ".ks!")), !c.dataGone);
    EXPECT_EQ(fs::exists(downloads / name), !c.targetGone);
    EXPECT_FALSE(engine->DeleteTask(9999, c.forGood, c.flags)) << "no such task";

    // A new engine over the same file sees the same: a binned task is not listed again.
    engine->Close();
    Make();
    EXPECT_EQ(engine->FindTask(id), nullptr);
    EXPECT_EQ(Stored(id), !c.forGood);
    engine->Close();
    engine.reset();
    ++storedId;
  }
}

TEST_F(TaskLifeTest, DownloadAgainReplacesAFinishedTaskByANewListedOne) {
  Store(Finished(4242, "done.bin"));
  Make();
  test::WriteFile(downloads / "done.bin", "old bytes");
  const auto listed = Add("listed.bin");
  EXPECT_EQ(engine->DownloadAgain(listed->id), nullptr) << "a listed task is not finished";
  EXPECT_EQ(engine->DownloadAgain(9999), nullptr);

  const std::shared_ptr<Task> again = engine->DownloadAgain(4242);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->id, 4242);
  EXPECT_EQ(again->url.str(), "http://127.0.0.1:9/done.bin");
  EXPECT_EQ(again->category, -kCategoryDownloaded);
  EXPECT_EQ(again->deletedMark, 0);
  EXPECT_EQ(engine->FindTask(again->id), again);
  EXPECT_FALSE(Stored(4242));
  EXPECT_TRUE(Stored(again->id));
  EXPECT_FALSE(fs::exists(downloads / "done.bin"));
}

// The properties of a listed and of a stored task: the files follow a new name, the record
// takes the dialog's fields, and a refused name changes neither the files nor the record.
TEST_F(TaskLifeTest, PropertiesMoveTheFilesWithTheRecordOrChangeNothing) {
  Store(Finished(4242, "done.bin"));
  Make();
  test::WriteFile(downloads / "done.bin", "finished");
  const auto listed = Add("part.bin");
  test::WriteFile(downloads / "part.bin.ks!", "partial");

  Task edited = *listed;
  edited.category = std::abs(edited.category);
  edited.fileName = "renamed.bin";
  edited.comment = "a comment";
  edited.splitCount = 7;
  ASSERT_EQ(engine->ChangeProperties(listed->id, edited), "");
  EXPECT_EQ(listed->fileName.str(), "renamed.bin");
  EXPECT_EQ(listed->comment.str(), "a comment");
  EXPECT_EQ(listed->splitCount.load(), 7);
  EXPECT_LT(listed->category, 0) << "an unfinished task keeps its category negated";
  EXPECT_TRUE(fs::exists(downloads / "renamed.bin.ks!"));
  EXPECT_FALSE(fs::exists(downloads / "part.bin.ks!"));
  TaskRecord stored;
  ASSERT_TRUE(Stored(listed->id, &stored));
  EXPECT_EQ(stored.fileName.str(), "renamed.bin");
  EXPECT_EQ(stored.comment.str(), "a comment");

  // The finished task may not take the listed one's name: nothing moves, nothing is saved.
  TaskRecord finished;
  ASSERT_TRUE(Stored(4242, &finished));
  finished.fileName = "renamed.bin";
  finished.comment = "never saved";
  EXPECT_NE(engine->ChangeProperties(4242, Task(finished)), "");
  ASSERT_TRUE(Stored(4242, &stored));
  EXPECT_EQ(stored.fileName.str(), "done.bin");
  EXPECT_EQ(stored.comment.str(), "");
  EXPECT_TRUE(fs::exists(downloads / "done.bin"));

  finished.fileName = "kept.bin";
  EXPECT_EQ(engine->ChangeProperties(4242, Task(finished)), "");
  ASSERT_TRUE(Stored(4242, &stored));
  EXPECT_EQ(stored.fileName.str(), "kept.bin");
  EXPECT_EQ(stored.category, kCategoryDownloaded);
  EXPECT_EQ(test::ReadFile(downloads / "kept.bin"), "finished");
  EXPECT_EQ(engine->FindTask(4242), nullptr) << "a finished task stays out of the list";

  EXPECT_NE(engine->ChangeProperties(9999, Task(finished)), "");
}

TEST_F(TaskLifeTest, CommentsOfListedAndStoredTasks) {
  Store(Finished(4242, "done.bin"));
  Make();
  const auto listed = Add("part.bin");
  ASSERT_TRUE(engine->ChangeComment(listed->id, "listed note"));
  ASSERT_TRUE(engine->ChangeComment(4242, "stored note"));
  EXPECT_EQ(listed->comment.str(), "listed note");
  TaskRecord stored;
  ASSERT_TRUE(Stored(listed->id, &stored));
  EXPECT_EQ(stored.comment.str(), "listed note");
  ASSERT_TRUE(Stored(4242, &stored));
  EXPECT_EQ(stored.comment.str(), "stored note");
}

// The recycle bin gives back only unfinished tasks, stopped, into the download list; finished
// tasks go to categories, their files with them when the folder has room.
TEST_F(TaskLifeTest, RestoreFromTheBinAndMoveToACategory) {
  TaskRecord unfinished = Finished(301, "half.bin", -kCategoryDownloadList);
  unfinished.state = kStateDownloading;
  unfinished.deletedMark = kDeletedMark;
  Store(unfinished);
  Store(Finished(302, "whole.bin"));
  Store(Finished(303, "clash.bin"));
  Make();
  EXPECT_EQ(engine->FindTask(301), nullptr);

  EXPECT_EQ(engine->RestoreTask(302), nullptr) << "a finished task has no place in the list";
  const std::shared_ptr<Task> back = engine->RestoreTask(301);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(engine->FindTask(301), back);
  EXPECT_EQ(back->state.load(), kStateStopped);
  EXPECT_EQ(back->deletedMark, 0);
  TaskRecord stored;
  ASSERT_TRUE(Stored(301, &stored));
  EXPECT_EQ(stored.deletedMark, 0);
  EXPECT_EQ(engine->RestoreTask(301), nullptr) << "already listed";

  const fs::path music = Dir() / "music";
  fs::create_directories(music);
  test::WriteFile(downloads / "whole.bin", "whole");
  test::WriteFile(downloads / "clash.bin", "mine");
  test::WriteFile(music / "clash.bin", "theirs");
  EXPECT_FALSE(engine->MoveToCategory(301, 1000, music.string())) << "unfinished";
  ASSERT_TRUE(engine->MoveToCategory(302, 1000, music.string()));
  ASSERT_TRUE(Stored(302, &stored));
  EXPECT_EQ(stored.category, 1000);
  EXPECT_EQ(stored.saveDir.str(), music.string());
  EXPECT_EQ(test::ReadFile(music / "whole.bin"), "whole");
  EXPECT_FALSE(fs::exists(downloads / "whole.bin"));

  // A file of that name is there already: nothing is replaced and the record keeps naming
  // the folder its file is in.
  ASSERT_TRUE(engine->MoveToCategory(303, 1000, music.string()));
  ASSERT_TRUE(Stored(303, &stored));
  EXPECT_EQ(stored.category, 1000);
  EXPECT_EQ(stored.saveDir.str(), downloads.string());
  EXPECT_EQ(test::ReadFile(music / "clash.bin"), "theirs");
  EXPECT_EQ(test::ReadFile(downloads / "clash.bin"), "mine");
}

TEST_F(TaskLifeTest, QueueMovesSaveTheNewOrder) {
  Make();
  std::vector<int32_t> ids;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) ids.push_back(Add(name)->id);
  const auto changed = engine->MoveInQueue(3, 1);
  EXPECT_EQ(changed.size(), 3u) << "rows 1 to 3 changed";
  const std::vector<int32_t> order = {ids[0], ids[3], ids[1], ids[2]};
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(engine->Tasks().At(row)->id, order[static_cast<std::size_t>(row)]);
    TaskRecord stored;
    ASSERT_TRUE(Stored(order[static_cast<std::size_t>(row)], &stored));
    EXPECT_EQ(stored.item, row);
  }
  EXPECT_TRUE(engine->MoveInQueue(0, 9).empty()) << "no such row";

  // The next start reads them back in that order.
  engine->Close();
  Make();
  engine->OrderQueueByItem();
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(engine->Tasks().At(row)->id, order[static_cast<std::size_t>(row)]);
  }
}

}  // namespace
}  // namespace kestrix
