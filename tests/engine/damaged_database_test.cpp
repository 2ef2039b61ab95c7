// Task record files found damaged at start: cut short, emptied, shorter than their backup,
// random bytes, records no task can have. What loads, what is kept aside, what the backup
// holds afterwards and what the start says; and sound files of every kind load exactly.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/task_record_codec.h"
#include "engine/database_files.h"
#include "support/engine_fixture.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kNegativeId = -1845095135;  // ids made from October to December

TaskRecord Record(int32_t id, std::string_view name) {
  TaskRecord t;
  t.id = id;
  t.url = "http://127.0.0.1/" + std::string(name);
  t.category = -1;
  t.state = kStateStopped;
  t.saveDir = "/srv/files";
  t.fileName = name;
  t.startTime = "2026-12-13 10:00:00";
  t.totalSize = 4000;
  t.doneSize = 1000;
  t.segmentCount = 1;
  t.segmentStart[0] = 1000;
  t.segmentEnd[0] = 4000;
  return t;
}

std::string Bytes(const TaskRecord& t) {
  const auto b = EncodeTaskRecord(t);
  return std::string(b.begin(), b.end());
}

// A record as written before records were sealed: zero in both seal words.
std::string Unsealed(const TaskRecord& t) {
  std::string b = Bytes(t);
  std::fill_n(b.begin() + 5952, 4, '\0');
  std::fill_n(b.begin() + 6124, 4, '\0');
  return b;
}

std::string Random(std::size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

const TaskRecord kA = Record(101, "a.bin");
const TaskRecord kB = [] {
  TaskRecord t = Record(kNegativeId, "b é.bin");
  t.state = kStateFailed;
  t.comment = "tab\there";
  return t;
}();
const TaskRecord kC = [] {
  TaskRecord t = Record(103, "c.bin");
  t.category = kCategoryDownloaded;  // finished
  t.state = kStateComplete;
  t.completeTime = "13/12/2026 11:00:00";
  return t;
}();
const TaskRecord kDeleted = [] {
  TaskRecord t = Record(104, "d.bin");
  t.deletedMark = kDeletedMark;
  return t;
}();
const TaskRecord kUnknownSize = [] {
  TaskRecord t = Record(105, "live.asf");
  t.totalSize = 0;
  t.sizeUnknown = 1;
  t.doneSize = -592000;  // a count an older version could leave
  t.segmentStart[0] = 70000;
  t.segmentEnd[0] = 0;
  return t;
}();
// kA as saved later: further on.
const TaskRecord kANewer = [] {
  TaskRecord t = kA;
  t.doneSize = 3000;
  t.segmentStart[0] = 3000;
  return t;
}();

TaskRecord WithState(TaskRecord t, int32_t state) {
  t.state = state;
  return t;
}

TaskRecord WithName(TaskRecord t, std::string_view name) {
  t.fileName = name;
  return t;
}

struct Case {
  const char* name;
  std::string file;             // default.kxd as found
  std::string backup;           // default.kxd.bak2 ("" : none)
  std::vector<TaskRecord> now;  // the records after the start, in file order
  bool keptAside;               // default.kxd.damaged holds the file as found
  std::string said;             // part of the start's message; "" : it says nothing
  std::string backupAfter;      // default.kxd.bak2 after the first tick
};

class DamagedDatabaseTest : public test::EngineFixture<test::FinishObserver> {
 protected:
  DamagedDatabaseTest() : EngineFixture(200, "1") {}

  fs::path File(const std::string& suffix = "") const {
    return Profile() / ("default.kxd" + suffix);
  }
};

TEST_F(DamagedDatabaseTest, AtStartWhatLoadsWhatIsKeptAsideAndWhatTheBackupHolds) {
  const std::string a = Bytes(kA), b = Bytes(kB), c = Bytes(kC);
  const std::string newer = Bytes(kANewer);
  const std::string sound = Unsealed(kA) + b + c + Bytes(kDeleted) + Bytes(kUnknownSize);
  const std::string junk = Random(3 * kTaskRecordSize + 17, 5);
  const std::string junkRecords = Random(2 * kTaskRecordSize, 6);
  const std::string badState = Bytes(WithState(Record(200, "x.bin"), 7));
  const std::string escape = Bytes(WithName(Record(201, "y.bin"), "\x1b[2Jy.bin"));
  const std::string latin1 = Bytes(WithName(Record(202, "z.bin"), "caf\xe9.bin"));
  const std::vector<Case> cases = {
      {"sound: old and new records, finished, deleted, unknown size, negative id",
       sound,
       a + b,
       {kA, kB, kC, kDeleted, kUnknownSize},
       false,
       "",
       sound},
      {"cut short in a record",
       newer + b + c.substr(0, 1000),
       a + b + c,
       {kANewer, kB, kC},
       true,
       "cut short, 1000 bytes",
       newer + b + c},
      {"emptied", "", a + b, {kA, kB}, false, "2 tasks of its backup missing", a + b},
      {"shorter than its backup",
       newer,
       a + b,
       {kANewer, kB},
       true,
       "1 task of its backup",
       newer + b},
      {"random bytes", junk, a, {kA}, true, "no task", a},
      {"random whole records, no backup", junkRecords, "", {}, true, "2 records that are", ""},
      {"a state no task has", a + badState + b, "", {kA, kB}, true, "(state 7)", a + b},
      {"a name with control bytes", a + escape, "", {kA}, true, "file name not text", a},
      {"a name that is not UTF-8", latin1 + b, "", {kB}, true, "file name not text", b},
      // A backup that is not whole itself is neither used nor replaced.
      {"cut short, its backup damaged too",
       newer + c.substr(0, 10),
       a + badState,
       {kANewer},
       true,
       "cut short",
       a + badState},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(Profile());
    fs::create_directories(Profile());
    test::WriteFile(File(), k.file);
    if (!k.backup.empty()) test::WriteFile(File(".bak2"), k.backup);
    Make();

    const std::vector<TaskRecord> stored = engine_->StoredTasks();
    ASSERT_EQ(stored.size(), k.now.size());
    std::string expected;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(Bytes(stored[i]), Bytes(k.now[i])) << "record " << i;
      expected += Bytes(k.now[i]);
      const bool listed = k.now[i].category < 0 && k.now[i].deletedMark != kDeletedMark;
      EXPECT_EQ(engine_->FindTask(k.now[i].id) != nullptr, listed) << "record " << i;
    }
    EXPECT_EQ(engine_->Tasks().Size(),
              static_cast<std::size_t>(std::count_if(k.now.begin(), k.now.end(), [](auto& t) {
                return t.category < 0 && t.deletedMark != kDeletedMark;
              })));
    // A sound file is not rewritten (its old records stay unsealed); a repaired one holds
    // exactly the records that loaded.
    EXPECT_EQ(test::ReadFile(File()), k.said.empty() ? k.file : expected);
    EXPECT_EQ(fs::exists(File(".damaged")), k.keptAside);
    if (k.keptAside) EXPECT_TRUE(test::ReadFile(File(".damaged")) == k.file);
    std::string said;
    for (const std::string& m : engine_->OpenMessages()) said += m + "\n";
    if (k.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(k.said), std::string::npos) << said;
      if (k.keptAside) EXPECT_NE(said.find(File(".damaged").string()), std::string::npos) << said;
    }

    engine_->Tick();  // the first tick backs up
    EXPECT_TRUE(test::ReadFile(File(".bak2")) == k.backupAfter);
    engine_.reset();

    // The next start finds nothing more to say.
    Make();
    EXPECT_EQ(engine_->OpenMessages().size(), 0u) << engine_->OpenMessages().front();
    EXPECT_EQ(engine_->StoredTasks().size(), k.now.size());
    engine_.reset();
  }
}

// Deleting a task for good leaves the file shorter than its last backup: the backup follows
// at once, so that the next start neither calls the file damaged nor brings the task back.
TEST_F(DamagedDatabaseTest, ATaskDeletedForGoodStaysDeleted) {
  fs::create_directories(Profile());
  test::WriteFile(File(), Bytes(kA) + Bytes(kB));
  Make();
  engine_->Tick();
  ASSERT_EQ(fs::file_size(File(".bak2")), 2 * kTaskRecordSize);
  ASSERT_TRUE(engine_->DeleteTask(kB.id, true, 0));
  EXPECT_EQ(test::ReadFile(File(".bak2")), Bytes(kA));
  engine_.reset();

  Make();
  EXPECT_TRUE(engine_->OpenMessages().empty());
  EXPECT_FALSE(engine_->FindTask(kB.id));
  EXPECT_EQ(engine_->StoredTasks().size(), 1u);
}

// A record file cut short while the program runs never replaces its backup.
TEST_F(DamagedDatabaseTest, AFileCutShortBehindOurBackIsNotBackedUp) {
  fs::create_directories(Profile());
  const std::string tree = (Profile() / "default.tre").string();
  test::WriteFile(File(), Bytes(kA) + Bytes(kB));
  test::WriteFile(File(".bak2"), Bytes(kA) + Bytes(kB));
  for (const std::string& now : {Bytes(kA) + "xyz", Bytes(kA), std::string()}) {
    test::WriteFile(File(), now);
    EXPECT_FALSE(BackupDatabaseFiles(tree, true, true).recordsCopied) << now.size();
    EXPECT_EQ(fs::file_size(File(".bak2")), 2 * kTaskRecordSize);
  }
  // Unless tasks were deleted for good since the last backup.
  EXPECT_TRUE(BackupDatabaseFiles(tree, true, true, true).recordsCopied);
  EXPECT_EQ(fs::file_size(File(".bak2")), 0u);
}

}  // namespace
}  // namespace kestrix
