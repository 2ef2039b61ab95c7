#include "engine/companion_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/task.h"
#include "core/task_record_codec.h"
#include "engine/task_database.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// A presigned-style address of about 2 KB: longer than any record field.
std::string LongAddress(char fill = 'a', std::size_t query = 2000) {
  return "http://127.0.0.1:8080/bucket/object.bin?X-Amz-Signature=" + std::string(query, fill);
}

class CompanionStoreTest : public test::Sandbox {
 protected:
  std::string StorePath() const { return Path("default.kxd.texts").string(); }
  std::string RecordPath() const { return Path("default.kxd").string(); }
};

TEST_F(CompanionStoreTest, ValuesSurviveReopenAndTheLastSetWins) {
  {
    CompanionStore store;
    ASSERT_TRUE(store.Open(StorePath()));
    EXPECT_FALSE(fs::exists(StorePath()));  // made by the first write, not by opening
    ASSERT_TRUE(store.Set(7, "etag", "\"v1\""));
    ASSERT_TRUE(store.Set(7, "url", LongAddress()));
    ASSERT_TRUE(store.Set(9, "comment", "nine"));
    ASSERT_TRUE(store.Set(7, "etag", "\"v2\""));
    ASSERT_TRUE(store.Set(9, "comment", ""));  // the only value gone: the task is gone
  }
  CompanionStore store;
  ASSERT_TRUE(store.Open(StorePath()));
  EXPECT_EQ(store.Get(7, "etag"), "\"v2\"");
  EXPECT_EQ(store.Get(7, "url"), LongAddress());
  EXPECT_EQ(store.TaskCount(), 1u);
  EXPECT_TRUE(store.Values(9).empty());
  EXPECT_EQ(store.CutBytes(), 0);
}

TEST_F(CompanionStoreTest, AnEntryCutShortIsDroppedAndTheOneBeforeItHolds) {
  {
    CompanionStore store;
    ASSERT_TRUE(store.Open(StorePath()));
    ASSERT_TRUE(store.Set(1, "etag", "first"));
    ASSERT_TRUE(store.Set(1, "etag", "second"));
  }
  const std::string whole = ReadFile(StorePath());
  // Every cut inside the last entry, as a crash in the middle of its write leaves it.
  // Its length and CRC, the id, the count, then the name and the value with their lengths.
  const std::size_t lastEntry = whole.rfind("second") - (4 + 4 + 4 + 4 + 4 + 4 + 4);
  for (std::size_t cut = lastEntry + 1; cut < whole.size(); ++cut) {
    WriteFile(StorePath(), whole.substr(0, cut));
    CompanionStore store;
    ASSERT_TRUE(store.Open(StorePath()));
    EXPECT_EQ(store.Get(1, "etag"), "first") << "cut at " << cut;
    EXPECT_EQ(store.CutBytes(), static_cast<int64_t>(cut - lastEntry));
    // The cut part is gone from the file, so the next entry follows the last whole one.
    ASSERT_TRUE(store.Set(1, "etag", "third"));
    store.Close();
    ASSERT_TRUE(store.Open(StorePath()));
    EXPECT_EQ(store.Get(1, "etag"), "third") << "cut at " << cut;
  }
  // A flipped byte in the last entry: its CRC no longer matches.
  std::string flipped = whole;
  flipped[whole.rfind("second")] = 'S';
  WriteFile(StorePath(), flipped);
  CompanionStore store;
  ASSERT_TRUE(store.Open(StorePath()));
  EXPECT_EQ(store.Get(1, "etag"), "first");
}

TEST_F(CompanionStoreTest, AFileThatIsNoStoreIsKeptAsideAndTheStoreStartsEmpty) {
  WriteFile(StorePath(), "random bytes that no store wrote");
  CompanionStore store;
  ASSERT_TRUE(store.Open(StorePath()));
  EXPECT_EQ(store.TaskCount(), 0u);
  EXPECT_EQ(ReadFile(StorePath() + ".damaged"), "random bytes that no store wrote");
  ASSERT_TRUE(store.Set(3, "mdtm", "20260101120000"));
  store.Close();
  ASSERT_TRUE(store.Open(StorePath()));
  EXPECT_EQ(store.Get(3, "mdtm"), "20260101120000");
}

TEST_F(CompanionStoreTest, SupersededEntriesAreCompactedAway) {
  CompanionStore store;
  ASSERT_TRUE(store.Open(StorePath()));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(store.Set(5, "url", LongAddress('a' + i % 26)));
  // 400 entries of 2 KB each would be 800 KB; only the live one and some slack remain.
  EXPECT_LT(fs::file_size(StorePath()), 200u * 1024);
  store.Close();
  ASSERT_TRUE(store.Open(StorePath()));
  EXPECT_EQ(store.Get(5, "url"), LongAddress('a' + 399 % 26));
}

TEST_F(CompanionStoreTest, RecordCodecCutsLongTextsAndTheStoreGivesThemBack) {
  TaskRecord task;
  task.id = 42;
  task.url = LongAddress();
  task.referrer = "http://127.0.0.1/page?" + std::string(900, 'r');
  task.comment = std::string(600, 'c');
  task.fileName = "short.bin";
  task.extras[extra_name::kEtag] = "\"abc\"";
  TaskRecord decoded;
  DecodeTaskRecord(EncodeTaskRecord(task), decoded);
  EXPECT_EQ(decoded.url.size(), 511u);
  EXPECT_EQ(decoded.url.view(), task.url.view().substr(0, 511));
  ApplyCompanionValues(CompanionValuesOf(task), decoded);
  EXPECT_EQ(decoded.url, task.url);
  EXPECT_EQ(decoded.referrer, task.referrer);
  EXPECT_EQ(decoded.comment, task.comment);
  EXPECT_EQ(decoded.fileName.view(), "short.bin");
  EXPECT_EQ(decoded.extras, task.extras);
  EXPECT_FALSE(CompanionValuesOf(task).contains("fileName"));  // fits its field

  // A field changed since the whole text was stored keeps its own text.
  TaskRecord changed = decoded;
  changed.url = "http://127.0.0.1/other";
  TaskRecord again;
  DecodeTaskRecord(EncodeTaskRecord(changed), again);
  ApplyCompanionValues(CompanionValuesOf(task), again);
  EXPECT_EQ(again.url.view(), "http://127.0.0.1/other");
}

TaskRecord LongTask(int32_t id, char fill) {
  TaskRecord t;
  t.id = id;
  t.category = -1;
  t.url = LongAddress(fill);
  t.referrer = LongAddress(fill, 700);
  t.comment = std::string(800, fill);
  t.saveDir = "/srv/downloads";
  t.fileName = "object.bin";
  t.extras[extra_name::kLastModified] = "Tue, 01 Dec 2026 10:00:00 GMT";
  return t;
}

TEST_F(CompanionStoreTest, DatabaseKeepsLongTextsWholeAcrossReopenAndDropsThemWithTheTask) {
  {
    TaskDatabase db;
    ASSERT_TRUE(db.Open(RecordPath()));
    ASSERT_TRUE(db.AddTask(LongTask(1, 'a')));
    ASSERT_TRUE(db.AddTask(LongTask(2, 'b')));
    TaskRecord edited = LongTask(2, 'b');
    edited.url = LongAddress('z');
    ASSERT_TRUE(db.SaveTask(edited));
    ASSERT_TRUE(db.ChangeComment(1, std::string(3000, 'k')));
  }
  // The record file keeps its layout: two records of 6128 bytes.
  EXPECT_EQ(fs::file_size(RecordPath()), 2 * kTaskRecordSize);
  {
    TaskDatabase db;
    ASSERT_TRUE(db.Open(RecordPath()));
    auto tasks = db.LoadUnfinishedTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]->url.view(), LongAddress('a'));
    EXPECT_EQ(tasks[0]->referrer.view(), LongAddress('a', 700));
    EXPECT_EQ(tasks[0]->comment.view(), std::string(3000, 'k'));
    EXPECT_EQ(tasks[0]->extras.at(extra_name::kLastModified), "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(tasks[1]->url.view(), LongAddress('z'));
    // Two addresses that share their first 511 bytes are told apart by the whole text.
    EXPECT_TRUE(db.FindByAddress(LongAddress('z')));
    EXPECT_EQ(db.CurrentId(), 2);
    EXPECT_FALSE(db.FindByAddress(LongAddress('z', 1999)));
    EXPECT_TRUE(db.FindByAddressLinear(LongAddress('a')));
    EXPECT_EQ(db.CurrentId(), 1);
    ASSERT_TRUE(db.DeleteForGood(1, 0));
    EXPECT_TRUE(db.Companion().Values(1).empty());
  }
  CompanionStore store;
  ASSERT_TRUE(store.Open(CompanionStore::PathFor(RecordPath())));
  EXPECT_TRUE(store.Values(1).empty());
  EXPECT_EQ(store.Get(2, "url"), LongAddress('z'));
}

TEST_F(CompanionStoreTest, EntriesOfTasksNotInTheFileAreDroppedOnOpen) {
  {
    CompanionStore store;
    ASSERT_TRUE(store.Open(CompanionStore::PathFor(RecordPath())));
    // Written ahead of a record that never reached the file (a crash in between).
    ASSERT_TRUE(store.Set(99, "url", LongAddress()));
  }
  {
    TaskDatabase db;
    ASSERT_TRUE(db.Open(RecordPath()));
    ASSERT_TRUE(db.AddTask(LongTask(1, 'a')));
  }
  TaskDatabase db;
  ASSERT_TRUE(db.Open(RecordPath()));
  EXPECT_TRUE(db.Companion().Values(99).empty());
  EXPECT_FALSE(db.Companion().Values(1).empty());
}

}  // namespace
}  // namespace kestrix
