/*
 * Exercises the task record database against files that the tests write and read byte by byte,
 * independently of the code under test. Fixture helpers encode records with EncodeTaskRecord,
 * place them in the sandbox file, open a TaskDatabase on it, and compare the database's cursor,
 * buffer and return values with a plain scan of the file (ScanFile, IdsOf, FirstWithId,
 * FirstWithAddress). The groups cover opening, cursor moves, finding by id and address (indexed
 * and linear), engine operations, path naming and backups, and damaged or unreachable files.
 * Permission tests fork a child without privileges, so that file modes apply even when the suite
 * runs as root.
 */
#include "engine/task_database.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/record_seal.h"
#include "core/task.h"
#include "core/task_record_codec.h"
#include "engine/segment_planner.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
namespace off = task_offset;
// Records are fixed-size, so record n starts at byte n * kRec and a file length that is not a
// multiple of it leaves a fragment.
constexpr std::size_t kRec = kTaskRecordSize;

// Most fields are derived from the id, so each record's bytes are distinct. The nonzero
// sampleTick, shownConnection and secondsLeft let the load test check that loading clears them.
// segmentStart[0] = id lets it tell whose positions came back.
TaskRecord MakeTask(int32_t id, std::string_view url, int32_t category = -1,
                    int32_t state = kStateStopped) {
  TaskRecord t;
  t.id = id;
  t.url = url;
  t.category = category;
  t.state = state;
  t.saveDir = "/srv/downloads";
  t.fileName = "file" + std::to_string(id) + ".bin";
  t.comment = "comment " + std::to_string(id);
  // The size sits above every segment end used here: segmentEnd[1] equals it and segmentStart[0]
  // (the id) stays below it for these ids.
  t.totalSize = int64_t{1000000} + id;
  t.segmentCount = 2;
  t.segmentStart[0] = id;
  t.segmentEnd[1] = int64_t{1000000} + id;
  t.sampleTick = 7;
  t.shownConnection = 3;
  t.secondsLeft = 99;
  return t;
}

// The record as the database writes it after changing some of its bytes: sealed anew.
std::string Resealed(std::string record) {
  // Seals the copy in place through a span over its first kRec bytes, so the string must be
  // exactly one record long.
  SealRecord(std::span<uint8_t, kRec>(reinterpret_cast<uint8_t*>(record.data()), kRec));
  return record;
}

std::string Bytes(const TaskRecord& t) {
  // The encoded bytes exactly as the database is expected to store them, which the tests compare
  // with raw file slices.
  auto b = EncodeTaskRecord(t);
  return std::string(b.begin(), b.end());
}

// Reads a little-endian 32-bit value, least significant byte first: bytes 64 00 00 00 give 100.
// Going through uint8_t keeps a char above 0x7f from sign-extending into the higher bits.
int32_t I32At(const std::string& record, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(record[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

// The inverse of I32At: writes the value's four bytes low first, with negative values in two's
// complement.
void PutI32(std::string& record, std::size_t at, int32_t value) {
  for (int i = 0; i < 4; ++i)
    record[at + i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
}

// A copy of the database's record buffer, comparable with a kRec slice of the file.
std::string CurrentBytes(const TaskDatabase& db) {
  return std::string(db.Current().begin(), db.Current().end());
}

// The record file as a plain reader of the format sees it: whole records, then a remainder.
struct FileScan {
  // Each element is exactly kRec bytes, in file order.
  std::vector<std::string> records;
  // Whatever follows the last whole record: empty unless the file length is not a multiple of
  // kRec.
  std::string tail;
};

// whole = size / kRec. For example, a file of 3 * kRec + 100 bytes gives three records and a
// 100-byte tail.
FileScan ScanFile(const fs::path& path) {
  std::string all = test::ReadFile(path);
  FileScan scan;
  std::size_t whole = all.size() / kRec;
  for (std::size_t i = 0; i < whole; ++i) scan.records.push_back(all.substr(i * kRec, kRec));
  scan.tail = all.substr(whole * kRec);
  return scan;
}

// Reads only the id word of each record, so records whose other bytes are odd still yield an id.
std::vector<int32_t> IdsOf(const FileScan& scan) {
  std::vector<int32_t> ids;
  for (const auto& r : scan.records) ids.push_back(I32At(r, off::kId));
  return ids;
}

// An address reduced the way a user would expect two addresses to be "the same": written here
// independently of the code under test.
std::string Reduce(std::string_view s) {
  std::string t(s.substr(0, std::min(s.find('\r'), s.find('\n'))));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char* blanks = " \t\v\f";
  std::size_t b = t.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return t.substr(b, t.find_last_not_of(blanks) - b + 1);
}

std::string StoredUrl(const std::string& record) {
  // The URL field is 512 bytes. Text ends at the first NUL; with no NUL, find returns npos and all
  // 512 bytes count.
  std::string field = record.substr(off::kUrl, 512);
  return field.substr(0, field.find('\0'));
}

// Brute force over the file bytes: the first record, in file order, that matches.
std::optional<std::size_t> FirstWithId(const FileScan& scan, int32_t id) {
  // Linear reference answer for FindById: the lowest record number with that id, or nullopt.
  for (std::size_t i = 0; i < scan.records.size(); ++i) {
    if (I32At(scan.records[i], off::kId) == id) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> FirstWithAddress(const FileScan& scan, std::string_view address) {
  // Linear reference answer for FindByAddress: both sides go through Reduce, so differences of
  // case, outer blanks or a line break count as the same address.
  for (std::size_t i = 0; i < scan.records.size(); ++i) {
    if (Reduce(StoredUrl(scan.records[i])) == Reduce(address)) return i;
  }
  return std::nullopt;
}

// Each test gets a sandbox directory, and the record file lives in it as default.kxd.
class TaskDatabaseTest : public test::Sandbox {
 protected:
  fs::path DbPath() const { return Path("default.kxd"); }

  // Writes encoded records back to back, then `tail` as raw bytes, which lets tests build a
  // trailing fragment.
  void WriteRecords(const std::vector<TaskRecord>& tasks, const std::string& tail = "") {
    std::string all;
    for (const auto& t : tasks) all += Bytes(t);
    test::WriteFile(DbPath(), all + tail);
  }

  // Records with ids 100, 101, ... and distinct addresses.
  void WriteNumbered(int n) {
    std::vector<TaskRecord> tasks;
    for (int i = 0; i < n; ++i) tasks.push_back(MakeTask(100 + i, "http://h/" + std::to_string(i)));
    WriteRecords(tasks);
  }

  // Lists only the sandbox directory itself. Tests expect "home" and "run" in it beside the files
  // they make.
  std::set<std::string> DirEntries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.insert(e.path().filename());
    return names;
  }
};

// ---------------------------------------------------------------------------------------------
// Opening and round trips

TEST_F(TaskDatabaseTest, MissingFileIsCreatedEmptyAndPrivate) {
  // Opening a path that does not exist creates it. Every read, find, update and delete on the
  // empty file then fails, and the cursor counts as both at first and at end.
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.Count(), 0);
  EXPECT_TRUE(db.AtEnd());
  EXPECT_TRUE(db.AtFirst());
  EXPECT_FALSE(db.FindById(0));
  EXPECT_FALSE(db.FindByAddress(""));
  EXPECT_FALSE(db.Update());
  EXPECT_FALSE(db.Delete());
  EXPECT_TRUE(db.LoadUnfinishedTasks().empty());
  struct stat st {};
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Masks away the file type bits so that only the permission bits are compared: the new file must
  // be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An empty file opens as zero records. Opening another file through the same object, then closing
// it, leaves that file's bytes unchanged.
TEST_F(TaskDatabaseTest, EmptyFileHasNoRecordsAndOpenNeverTruncates) {
  test::WriteFile(DbPath(), "");
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  EXPECT_EQ(db.Count(), 0);
  EXPECT_TRUE(db.LoadUnfinishedTasks().empty());

  WriteNumbered(3);
  std::string before = test::ReadFile(DbPath());
  // Open on an object that is already open re-reads the path: the count is three and the cursor is
  // back on the first record.
  ASSERT_TRUE(db.Open(DbPath()));
  EXPECT_EQ(db.Count(), 3);
  EXPECT_EQ(db.Cursor(), 0);
  EXPECT_EQ(db.CurrentId(), 100);
  db.Close();
  EXPECT_EQ(test::ReadFile(DbPath()), before);
}

TEST_F(TaskDatabaseTest, AddedTasksAreStoredVerbatimAndReadBack) {
  // The ids cover a negative value and INT32_MAX, and the categories cover positive and negative
  // values. All must come back byte for byte.
  std::vector<TaskRecord> tasks = {MakeTask(7, "http://a/x.zip"),
                                   MakeTask(-3, "ftp://b/y", 1000, kStateComplete),
                                   MakeTask(0x7fffffff, "mms://c/z", -2, kStateFailed)};
  tasks[1].comment = "注释 with UTF-8";
  tasks[2].fileName = std::string(600, 'n');  // longer than the field: cut, not overflowed
  {
    TaskDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      ASSERT_TRUE(db.AddTask(tasks[i]));
      // Each append leaves the cursor on the record just added and raises the count by one.
      EXPECT_EQ(db.Cursor(), static_cast<int64_t>(i));
      EXPECT_EQ(db.Count(), static_cast<int64_t>(i + 1));
    }
  }
  FileScan scan = ScanFile(DbPath());
  ASSERT_EQ(scan.records.size(), tasks.size());
  EXPECT_TRUE(scan.tail.empty());
  for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(scan.records[i], Bytes(tasks[i]));

  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  for (const auto& t : tasks) {
    TaskRecord stored;
    // ReadStoredTask looks the record up by id and decodes it. Re-encoding must reproduce the
    // stored bytes, and an unknown id returns false.
    ASSERT_TRUE(db.ReadStoredTask(t.id, stored));
    EXPECT_EQ(Bytes(stored), Bytes(t));
  }
  TaskRecord none;
  EXPECT_FALSE(db.ReadStoredTask(12345, none));
}

// SaveTask and RefreshTask write only over a record that already has the task's id. An unknown id
// returns false and the file is not touched.
TEST_F(TaskDatabaseTest, SaveAndRefreshWriteOnlyTasksAlreadyInTheFile) {
  WriteNumbered(3);
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  std::string before = test::ReadFile(DbPath());
  EXPECT_FALSE(db.SaveTask(MakeTask(999, "http://new")));
  EXPECT_FALSE(db.RefreshTask(MakeTask(998, "http://new")));
  EXPECT_EQ(test::ReadFile(DbPath()), before);

  TaskRecord running = MakeTask(101, "http://h/1", -1, kStateDownloading);
  running.doneSize = 4242;
  running.segmentStart[1] = 777;
  ASSERT_TRUE(db.SaveTask(running));
  // A successful save leaves the cursor on the record it overwrote, here record 1 for id 101.
  EXPECT_EQ(db.Cursor(), 1);
  running.totalSize = 5555;
  ASSERT_TRUE(db.RefreshTask(running));
  FileScan scan = ScanFile(DbPath());
  ASSERT_EQ(scan.records.size(), 3u);
  EXPECT_EQ(scan.records[1], Bytes(running));
  // Only the saved record changes; its neighbours keep their bytes.
  EXPECT_EQ(scan.records[0], before.substr(0, kRec));
  EXPECT_EQ(scan.records[2], before.substr(2 * kRec, kRec));
}

// ---------------------------------------------------------------------------------------------
// Cursor

enum class Op { kFirst, kLast, kNext, kPrevious, kMoveBy, kGoTo };
// One cursor command; arg is the distance for MoveBy and the record number for GoTo.
struct Step {
  Op op;
  int64_t arg = 0;
};

// Dispatches a Step to the matching cursor method of the database.
void Apply(TaskDatabase& db, const Step& s) {
  switch (s.op) {
    case Op::kFirst:
      db.First();
      break;
    case Op::kLast:
      db.Last();
      break;
    case Op::kNext:
      db.Next();
      break;
    case Op::kPrevious:
      db.Previous();
      break;
    case Op::kMoveBy:
      db.MoveBy(s.arg);
      break;
    case Op::kGoTo:
      db.GoTo(s.arg);
      break;
  }
}

// The cursor ranges over 0..Count, with Count meaning past the end. There the buffer keeps the
// record last read, so CurrentId after Next from the last record is still that record's id. GoTo
// with a negative number is ignored, and larger numbers clamp to Count.
TEST_F(TaskDatabaseTest, CursorMovesAsTable) {
  const Step F{Op::kFirst}, L{Op::kLast}, N{Op::kNext}, P{Op::kPrevious};
  auto M = [](int64_t d) { return Step{Op::kMoveBy, d}; };
  auto G = [](int64_t n) { return Step{Op::kGoTo, n}; };
  struct Case {
    const char* name;
    int records;
    std::vector<Step> steps;
    int64_t cursor;
    int32_t bufferId;  // id in the buffer afterwards (0: the empty buffer)
  };
  // In "huge moves", MoveBy(INT64_MAX) from record 2 must clamp to record 4 and MoveBy(INT64_MIN)
  // from 4 to record 0, with no signed overflow while adding.
  const std::vector<Case> cases = {
      {"open", 5, {}, 0, 100},
      {"last", 5, {L}, 4, 104},
      {"next past last keeps the last record", 5, {L, N}, 5, 104},
      {"next at end stays", 5, {L, N, N}, 5, 104},
      {"previous at first does nothing", 5, {P}, 0, 100},
      {"previous from end", 5, {L, N, P}, 4, 104},
      {"first after moves", 5, {G(3), F}, 0, 100},
      {"goto", 5, {G(2)}, 2, 102},
      {"goto negative ignored", 5, {G(2), G(-1)}, 2, 102},
      {"goto count stands past the end", 5, {G(2), G(5)}, 5, 102},
      {"goto far past the end is clamped", 5, {G(2), G(99)}, 5, 102},
      {"move by zero", 5, {G(2), M(0)}, 2, 102},
      {"move by two", 5, {G(1), M(2)}, 3, 103},
      {"move clamped to the last", 5, {G(1), M(100)}, 4, 104},
      {"move clamped to the first", 5, {G(3), M(-100)}, 0, 100},
      {"move forward from the end lands on the last", 5, {G(5), M(1)}, 4, 104},
      {"move back from the end", 5, {G(5), M(-2)}, 3, 103},
      {"huge moves do not overflow", 5, {G(2), M(INT64_MAX), M(INT64_MIN)}, 0, 100},
      {"last of one record", 1, {L}, 0, 100},
      {"next of one record", 1, {N}, 1, 100},
      {"last after end of one record", 1, {N, L}, 0, 100},
      {"previous from end of one record", 1, {N, P}, 0, 100},
      {"empty first", 0, {F}, 0, 0},
      {"empty last", 0, {L}, 0, 0},
      {"empty next", 0, {N}, 0, 0},
      {"empty previous", 0, {P}, 0, 0},
      {"empty move", 0, {M(3), M(-3)}, 0, 0},
      {"empty goto", 0, {G(0), G(2)}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteNumbered(c.records);
    TaskDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    for (const auto& s : c.steps) Apply(db, s);
    EXPECT_EQ(db.Cursor(), c.cursor);
    EXPECT_EQ(db.CurrentId(), c.bufferId);
    // AtEnd must hold exactly when the cursor equals the record count, and AtFirst exactly at
    // record 0, including for an empty file, where both hold.
    EXPECT_EQ(db.AtEnd(), c.cursor == c.records);
    EXPECT_EQ(db.AtFirst(), c.cursor == 0);
  }
}

// Update writes the buffer over the record under the cursor and fails at or past the end without
// writing. Append always adds at the end, wherever the cursor is.
TEST_F(TaskDatabaseTest, UpdateAndAppendFollowTheCursor) {
  WriteNumbered(3);
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  std::string before = test::ReadFile(DbPath());

  db.GoTo(3);
  db.SetCurrent(MakeTask(555, "http://x"));
  EXPECT_FALSE(db.Update()) << "no record past the end";
  db.GoTo(50);
  EXPECT_FALSE(db.Update());
  EXPECT_EQ(test::ReadFile(DbPath()), before);

  db.GoTo(1);
  db.SetCurrent(MakeTask(555, "http://x"));
  ASSERT_TRUE(db.Update());
  EXPECT_EQ(db.Cursor(), 1);
  EXPECT_EQ(IdsOf(ScanFile(DbPath())), (std::vector<int32_t>{100, 555, 102}));

  db.GoTo(0);
  db.SetCurrent(MakeTask(600, "http://y"));
  ASSERT_TRUE(db.Append());
  // After Append the cursor is on the new last record (3 of 4), so one Next reaches the end.
  EXPECT_EQ(db.Cursor(), 3);
  EXPECT_EQ(db.Count(), 4);
  db.Next();
  EXPECT_TRUE(db.AtEnd());
  EXPECT_EQ(IdsOf(ScanFile(DbPath())), (std::vector<int32_t>{100, 555, 102, 600}));
}

// Deleting shifts later records down one slot. The cursor keeps its number, now showing the record
// that followed, unless the deleted record was the last; then it moves to the new last. Each case
// runs with the id index unbuilt and built.
TEST_F(TaskDatabaseTest, DeleteClosesTheGapAndKeepsTheCursorIndex) {
  struct Case {
    int64_t at;
    std::vector<int32_t> left;
    int64_t cursor;
    int32_t bufferId;
  };
  const std::vector<Case> cases = {
      {0, {101, 102, 103, 104}, 0, 101},
      {2, {100, 101, 103, 104}, 2, 103},
      {4, {100, 101, 102, 103}, 3, 103},  // the last: cursor on the new last record
  };
  for (bool indexed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "at " << c.at << (indexed ? " indexed" : ""));
      WriteNumbered(5);
      // A mode other than the default, so the test can check that the rewritten file keeps it.
      fs::permissions(DbPath(), fs::perms(0640));
      TaskDatabase db;
      ASSERT_TRUE(db.Open(DbPath()));
      if (indexed) {
        // Finding by id builds the index. Afterwards IndexReady must equal whether it was built,
        // so a delete neither drops nor builds it.
        ASSERT_TRUE(db.FindById(100));
      }
      db.GoTo(c.at);
      ASSERT_TRUE(db.Delete());
      EXPECT_EQ(db.Count(), 4);
      EXPECT_EQ(db.Cursor(), c.cursor);
      EXPECT_EQ(db.CurrentId(), c.bufferId);
      EXPECT_EQ(IdsOf(ScanFile(DbPath())), c.left);
      EXPECT_EQ(db.IndexReady(), indexed);
      for (int32_t id : c.left) EXPECT_TRUE(db.FindById(id));
      // The deleted record's id (100 + at) must no longer be found, so a kept index has no stale
      // entry for it.
      EXPECT_FALSE(db.FindById(static_cast<int32_t>(100 + c.at)));
      EXPECT_EQ(fs::status(DbPath()).permissions(), fs::perms(0640));
      EXPECT_EQ(DirEntries(), (std::set<std::string>{"default.kxd", "home", "run"}))
          << "no temporary file is left behind";
      // The open descriptor is the renamed file: later writes reach the path.
      db.SetCurrent(MakeTask(900, "http://later"));
      ASSERT_TRUE(db.Append());
      EXPECT_EQ(IdsOf(ScanFile(DbPath())).back(), 900);
    }
  }
}

// Delete at the end fails and removes nothing. Deleting the only record leaves an empty file with
// the cursor at 0 and at end, and a further delete fails.
TEST_F(TaskDatabaseTest, DeleteAtTheEndOrOfTheOnlyRecord) {
  WriteNumbered(1);
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  db.Next();
  EXPECT_FALSE(db.Delete());
  EXPECT_EQ(db.Count(), 1);
  db.First();
  ASSERT_TRUE(db.Delete());
  EXPECT_EQ(db.Count(), 0);
  EXPECT_EQ(db.Cursor(), 0);
  EXPECT_TRUE(db.AtEnd());
  EXPECT_EQ(fs::file_size(DbPath()), 0u);
  EXPECT_FALSE(db.Delete());
}

// The path is a symbolic link. Deleting must rewrite the file it points to while the link stays a
// link.
TEST_F(TaskDatabaseTest, DeleteThroughALinkRewritesTheTargetAndKeepsTheLink) {
  fs::create_directories(Path("real"));
  WriteNumbered(3);
  fs::rename(DbPath(), Path("real/records.kxd"));
  fs::create_symlink(Path("real/records.kxd"), DbPath());
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  db.GoTo(1);
  ASSERT_TRUE(db.Delete());
  EXPECT_TRUE(fs::is_symlink(DbPath()));
  EXPECT_EQ(IdsOf(ScanFile(Path("real/records.kxd"))), (std::vector<int32_t>{100, 102}));
}

// ---------------------------------------------------------------------------------------------
// Finding

TEST_F(TaskDatabaseTest, FindByAddressComparesLikeAUser) {
  // Exactly 512 bytes, filling the URL field with no NUL, so a reader must stop at the field's end
  // rather than at a terminator.
  std::string unterminated(512, 'q');  // fills the field: no NUL inside it
  unterminated.replace(0, 9, "http://u/");
  // Task 2's address differs from task 3's only by case, outer blanks and text after CRLF, so both
  // reduce alike. The first, task 2 at record 1, must be the one found.
  std::vector<TaskRecord> tasks = {MakeTask(1, "http://other/"),
                                   MakeTask(2, "  HTTP://Example.COM/File.ZIP \r\nReferer: x"),
                                   MakeTask(3, "http://example.com/file.zip"), MakeTask(4, "")};
  WriteRecords(tasks);
  std::string all = test::ReadFile(DbPath());
  std::string fifth = Bytes(MakeTask(5, ""));
  // Overwrites record 4's whole URL field after encoding, because the encoder is not relied on to
  // store a field with no room for a NUL.
  std::memcpy(fifth.data() + off::kUrl, unterminated.data(), 512);
  test::WriteFile(DbPath(), all + fifth);

  struct Case {
    std::string search;
    std::optional<int64_t> at;
  };
  // "   " reduces to "", which matches task 4's empty address at record 3. The 511-character
  // prefix must miss, because the stored address is all 512 bytes.
  const std::vector<Case> cases = {
      {"http://example.com/file.zip", 1},
      {"\thttp://EXAMPLE.com/file.zip  ", 1},
      {"http://example.com/file.zip\nanything after", 1},
      {"http://example.com/file.zip\rX", 1},
      {"http://example.com/file.zi", std::nullopt},
      {"http://example.com/file.zip/", std::nullopt},
      {"http://OTHER/", 0},
      {"   ", 3},  // the empty address is an address too
      {unterminated, 4},
      {unterminated.substr(0, 511), std::nullopt},
  };
  // The same cases run through the linear search and through the indexed one. Each database is
  // opened fresh, so only the indexed pass builds an index.
  for (bool linear : {true, false}) {
    TaskDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "'" << c.search << "'" << (linear ? " linear" : ""));
      bool found = linear ? db.FindByAddressLinear(c.search) : db.FindByAddress(c.search);
      ASSERT_EQ(found, c.at.has_value());
      if (found) {
        EXPECT_EQ(db.Cursor(), *c.at);
        EXPECT_EQ(CurrentBytes(db), test::ReadFile(DbPath()).substr(*c.at * kRec, kRec));
      } else {
        EXPECT_TRUE(db.AtEnd());
        EXPECT_EQ(db.CurrentId(), 5) << "the buffer holds the last record, as after a scan";
      }
    }
    // Only FindByAddress builds the index; the linear search leaves it unbuilt.
    EXPECT_EQ(db.IndexReady(), !linear);
  }
  // Text after the LF is dropped and the ends are trimmed, but the inner tab stays: " A\tB \nC"
  // becomes "a\tb".
  EXPECT_EQ(NormalizeTaskAddress(" A\tB \nC"), "a\tb");
}

TEST_F(TaskDatabaseTest, FindReturnsTheFirstOfDuplicates) {
  WriteRecords({MakeTask(5, "http://a"), MakeTask(6, "http://dup"), MakeTask(5, "http://DUP"),
                MakeTask(6, "http://b")});
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  ASSERT_TRUE(db.FindById(6));
  EXPECT_EQ(db.Cursor(), 1);
  ASSERT_TRUE(db.FindById(5));
  EXPECT_EQ(db.Cursor(), 0);
  ASSERT_TRUE(db.FindByAddress("http://dup"));
  EXPECT_EQ(db.Cursor(), 1);
  // Changing the first copy's id uncovers the second one.
  db.GoTo(0);
  db.SetCurrent(MakeTask(50, "http://a"));
  ASSERT_TRUE(db.Update());
  ASSERT_TRUE(db.FindById(5));
  EXPECT_EQ(db.Cursor(), 2);
  // Deleting the first "dup" makes the other one (now at 1) the answer.
  db.GoTo(1);
  ASSERT_TRUE(db.Delete());
  ASSERT_TRUE(db.FindByAddress("http://dup"));
  EXPECT_EQ(db.Cursor(), 1);
  EXPECT_EQ(db.CurrentId(), 5);
  EXPECT_TRUE(db.IndexReady());
}

// Random appends, updates and deletes with ids and addresses drawn from small pools (so that
// duplicates are common); after each step every find agrees with a brute-force scan of the
// file bytes, in found flag, record number and buffer.
TEST_F(TaskDatabaseTest, IndexAgreesWithAScanOfTheFileThroughRandomChanges) {
  const std::vector<std::string> urls = {"http://a/1", "HTTP://A/1", " http://a/1\r\nx",
                                         "ftp://b/2",  "ftp://b/3",  "",
                                         "mms://c/4",  "MMS://C/4 ", "http://d/5\n"};
  std::mt19937 rng(20240611);
  // Uniform choice from 0..n-1; the fixed seed makes each run repeat the same sequence of steps.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto randomTask = [&] { return MakeTask(pick(12), urls[pick(static_cast<int>(urls.size()))]); };

  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  ASSERT_FALSE(db.FindById(1));  // builds the (empty) index, which must now be kept
  ASSERT_TRUE(db.IndexReady());
  for (int step = 0; step < 400; ++step) {
    int what = pick(10);
    // An empty file has nothing to update or delete, so it always gets an append.
    if (what < 4 || db.Count() == 0) {
      ASSERT_TRUE(db.AddTask(randomTask()));
    } else if (what < 7) {
      db.GoTo(pick(static_cast<int>(db.Count())));
      db.SetCurrent(randomTask());
      ASSERT_TRUE(db.Update());
    } else if (what < 9) {
      db.GoTo(pick(static_cast<int>(db.Count())));
      ASSERT_TRUE(db.Delete());
    } else {
      TaskRecord t = randomTask();
      // SaveTask writes only when the random id is already stored, so its result varies and is not
      // checked. Either way the index and the file must still agree.
      db.SaveTask(t);
    }
    ASSERT_TRUE(db.IndexReady()) << "step " << step;

    FileScan scan = ScanFile(DbPath());
    // The database's count must equal the number of whole records a plain reader sees.
    ASSERT_EQ(static_cast<int64_t>(scan.records.size()), db.Count());
    for (int32_t id = 0; id < 12; ++id) {
      auto expected = FirstWithId(scan, id);
      ASSERT_EQ(db.FindById(id), expected.has_value()) << "step " << step << " id " << id;
      // A stale entry sends a find to a wrong record, which then falls back to a scan and
      // drops the index: the answer would be right, the index not.
      ASSERT_TRUE(db.IndexReady()) << "step " << step << " id " << id;
      // A miss leaves the cursor at the end, Count. A hit leaves it on the first matching record
      // with that record's bytes in the buffer.
      EXPECT_EQ(db.Cursor(), expected ? static_cast<int64_t>(*expected) : db.Count());
      if (expected) {
        EXPECT_EQ(CurrentBytes(db), scan.records[*expected]);
      }
    }
    for (const auto& url : urls) {
      auto expected = FirstWithAddress(scan, url);
      ASSERT_EQ(db.FindByAddress(url), expected.has_value()) << "step " << step << " " << url;
      ASSERT_TRUE(db.IndexReady()) << "step " << step << " " << url;
      EXPECT_EQ(db.Cursor(), expected ? static_cast<int64_t>(*expected) : db.Count());
      if (expected) {
        EXPECT_EQ(CurrentBytes(db), scan.records[*expected]);
      }
    }
  }
  // A fresh index built from the file gives the same answers as the kept one.
  TaskDatabase fresh;
  ASSERT_TRUE(fresh.Open(DbPath()));
  for (int32_t id = 0; id < 12; ++id) {
    EXPECT_EQ(fresh.FindById(id), db.FindById(id));
    EXPECT_EQ(fresh.Cursor(), db.Cursor());
  }
}

TEST_F(TaskDatabaseTest, IndexedAndLinearFindsLeaveTheSameState) {
  WriteRecords({MakeTask(1, "http://a"), MakeTask(2, "http://b"), MakeTask(1, "http://c")});
  TaskDatabase a;
  TaskDatabase b;
  ASSERT_TRUE(a.Open(DbPath()));
  ASSERT_TRUE(b.Open(DbPath()));
  for (int32_t id : {1, 2, 3}) {
    EXPECT_EQ(a.FindById(id), b.FindByIdLinear(id));
    EXPECT_EQ(a.Cursor(), b.Cursor());
    EXPECT_EQ(CurrentBytes(a), CurrentBytes(b));
  }
  for (const char* url : {"http://c", "http://x"}) {
    EXPECT_EQ(a.FindByAddress(url), b.FindByAddressLinear(url));
    EXPECT_EQ(a.Cursor(), b.Cursor());
    EXPECT_EQ(CurrentBytes(a), CurrentBytes(b));
  }
}

// ---------------------------------------------------------------------------------------------
// Engine operations

TEST_F(TaskDatabaseTest, RecycleBinMarksTheRecordAndStopsActiveStates) {
  // Pairs of stored state and expected state after the move. Downloading and queued become
  // stopped, and every other state is kept.
  const std::vector<std::pair<int32_t, int32_t>> states = {
      {kStateDownloading, kStateStopped}, {kStateQueued, kStateStopped},
      {kStateComplete, kStateComplete},   {kStateFailed, kStateFailed},
      {kStateStopped, kStateStopped},     {kStateCompleting, kStateCompleting}};
  std::vector<TaskRecord> tasks;
  for (std::size_t i = 0; i < states.size(); ++i) {
    tasks.push_back(MakeTask(static_cast<int32_t>(i + 1), "http://r", -1, states[i].first));
  }
  WriteRecords(tasks);
  // A byte the record layout reserves, set by some other writer: it must survive.
  std::string raw = test::ReadFile(DbPath());
  // Puts a byte in the reserved area. The expected record later keeps it, so a rewrite must change
  // only the mark and the state words.
  raw[off::kReservedTail + 5] = 'Z';
  test::WriteFile(DbPath(), raw);

  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  // An unknown id fails, and the file stays exactly as written.
  EXPECT_FALSE(db.MoveToRecycleBin(77));
  EXPECT_EQ(test::ReadFile(DbPath()), raw);
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(db.MoveToRecycleBin(static_cast<int32_t>(i + 1)));
  }
  FileScan scan = ScanFile(DbPath());
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    std::string expected = raw.substr(i * kRec, kRec);
    // The expected bytes come from the original record, with the deleted mark and the mapped state
    // put in and the seal computed anew.
    PutI32(expected, off::kDeletedMark, kDeletedMark);
    PutI32(expected, off::kState, states[i].second);
    EXPECT_EQ(scan.records[i], Resealed(expected)) << "only the mark and the state change";
  }
  // Nothing from the recycle bin comes back at the next start.
  TaskDatabase next;
  ASSERT_TRUE(next.Open(DbPath()));
  // A fresh open sees every record in the recycle bin, and none of them loads at start.
  EXPECT_TRUE(next.LoadUnfinishedTasks().empty());
}

TEST_F(TaskDatabaseTest, ChangeCommentTouchesOnlyTheComment) {
  WriteNumbered(2);
  std::string before = test::ReadFile(DbPath());
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  EXPECT_FALSE(db.ChangeComment(5, "x"));
  ASSERT_TRUE(db.ChangeComment(101, "new words"));
  std::string expected = before;
  // The comment field is expected zero-filled before the new text, so no bytes of the old comment
  // survive after it.
  std::memset(expected.data() + kRec + off::kComment, 0, 512);
  std::memcpy(expected.data() + kRec + off::kComment, "new words", 9);
  // Only the second record is expected resealed; the first keeps its original bytes.
  expected = expected.substr(0, kRec) + Resealed(expected.substr(kRec, kRec));
  EXPECT_EQ(test::ReadFile(DbPath()), expected);

  // A comment longer than the field is cut there on a character boundary, NUL-terminated,
  // and kept whole beside the record.
  std::string longText;
  while (longText.size() < 600) longText += "é";
  // "é" is two bytes in UTF-8, so longText is 600 bytes. With a 512-byte field and room for a NUL,
  // 511 bytes would split a character, so the stored text is expected to stop at 510 bytes, which
  // is 255 whole characters.
  ASSERT_TRUE(db.ChangeComment(100, longText));
  TaskRecord stored;
  ASSERT_TRUE(db.ReadStoredTask(100, stored));
  EXPECT_EQ(stored.comment.str(), longText);
  const std::string record = test::ReadFile(DbPath()).substr(0, kRec);
  EXPECT_EQ(record.substr(off::kComment, 511), longText.substr(0, 510) + '\0');
}

// Each flag combination must delete the record and only the files chosen: the data flag takes
// song.mp3.tmp and song.mp3.ks!, the target flag takes song.mp3, and "other" always stays.
TEST_F(TaskDatabaseTest, DeleteForGoodRemovesTheRecordAndTheChosenFiles) {
  struct Case {
    int32_t flags;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {0, {"song.mp3", "song.mp3.tmp", "song.mp3.ks!", "other"}},
      {kDeleteDataFiles, {"song.mp3", "other"}},
      {kDeleteTargetFile, {"song.mp3.tmp", "song.mp3.ks!", "other"}},
      {kDeleteDataFiles | kDeleteTargetFile, {"other"}},
  };
  fs::path files = Path("files");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    fs::remove_all(files);
    fs::create_directories(files);
    for (const char* n : {"song.mp3", "song.mp3.tmp", "song.mp3.ks!", "other"}) {
      test::WriteFile(files / n, "data");
    }
    TaskRecord t = MakeTask(42, "http://s/song.mp3");
    t.saveDir = files.string();
    t.fileName = "song.mp3";
    WriteRecords({MakeTask(41, "http://a"), t, MakeTask(43, "http://b")});
    TaskDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    // An unknown id fails. The next line's success for id 42 shows that this failure changed
    // nothing.
    EXPECT_FALSE(db.DeleteForGood(99, c.flags));
    ASSERT_TRUE(db.DeleteForGood(42, c.flags));
    EXPECT_EQ(IdsOf(ScanFile(DbPath())), (std::vector<int32_t>{41, 43}));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(files)) left.insert(e.path().filename());
    EXPECT_EQ(left, c.left);
  }
}

// Each name or folder points at something outside the task's own files: a parent path, "..", an
// empty name, a subfolder, or an empty folder with an absolute or a relative name. The record must
// still go, while the victims and the subfolder survive.
TEST_F(TaskDatabaseTest, DeleteForGoodNeverDeletesOutsideTheTaskFolder) {
  fs::create_directories(Path("files/sub"));
  test::WriteFile(Path("victim"), "keep");
  test::WriteFile(Path("victim.ks!"), "keep");
  test::WriteFile(Path("files/.tmp"), "keep");
  struct Case {
    std::string dir;
    std::string name;
  };
  const std::vector<Case> cases = {
      {Path("files").string(), "../victim"}, {Path("files").string(), ".."},
      {Path("files").string(), ""},          {Path("files").string(), "sub"},
      {"", Path("victim").string()},         {"", "victim"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " | " + c.name);
    TaskRecord t = MakeTask(1, "http://x");
    t.saveDir = c.dir;
    t.fileName = c.name;
    WriteRecords({t});
    TaskDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    ASSERT_TRUE(db.DeleteForGood(1, kDeleteDataFiles | kDeleteTargetFile));
    EXPECT_EQ(db.Count(), 0);
    EXPECT_TRUE(fs::exists(Path("victim")));
    EXPECT_TRUE(fs::exists(Path("victim.ks!")));
    EXPECT_TRUE(fs::exists(Path("files/.tmp")));
    EXPECT_TRUE(fs::is_directory(Path("files/sub")));
  }
}

// The rows show that loading is decided by category and deleted mark, not by state. Category -1
// and -1000 load, categories 0, 2 and 1000 do not, and row 10 loads although complete. Only a mark
// equal to kDeletedMark excludes a record; 729 does not.
TEST_F(TaskDatabaseTest, LoadAtStartTakesUnfinishedTasksInFileOrder) {
  struct Row {
    int32_t id;
    int32_t category;
    int32_t state;
    int32_t deletedMark;
    std::optional<int32_t> loadedState;  // nullopt: not loaded
  };
  const std::vector<Row> rows = {
      {1, -1, kStateDownloading, 0, kStateStopped},
      {2, 2, kStateComplete, 0, std::nullopt},  // finished: in its category
      {3, -1000, kStateQueued, 0, kStateStopped},
      {4, -1, kStateDownloading, kDeletedMark, std::nullopt},  // recycle bin
      {5, 0, kStateStopped, 0, std::nullopt},
      {6, -1, kStateFailed, 0, kStateFailed},
      {7, -1, kStateStopped, 729, kStateStopped},
      {8, -1, kStateCompleting, 0, kStateCompleting},
      {9, 1000, kStateStopped, 0, std::nullopt},
      {10, -1, kStateComplete, 0, kStateComplete},
  };
  std::vector<TaskRecord> tasks;
  for (const auto& r : rows) {
    TaskRecord t = MakeTask(r.id, "http://t/" + std::to_string(r.id), r.category, r.state);
    t.deletedMark = r.deletedMark;
    tasks.push_back(t);
  }
  WriteRecords(tasks);
  std::string before = test::ReadFile(DbPath());

  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  auto loaded = db.LoadUnfinishedTasks();
  std::vector<int32_t> expectedIds;
  for (const auto& r : rows) {
    if (r.loadedState) expectedIds.push_back(r.id);
  }
  ASSERT_EQ(loaded.size(), expectedIds.size());
  std::size_t k = 0;
  for (const auto& r : rows) {
    if (!r.loadedState) continue;
    SCOPED_TRACE(r.id);
    const Task& live = *loaded[k++];
    // A loaded task starts with no connections; every slot is null.
    for (const auto& c : live.connections) EXPECT_EQ(c, nullptr);
    const TaskRecord t = live.Record();
    EXPECT_EQ(t.id, r.id);
    EXPECT_EQ(t.state, *r.loadedState);
    // Per-run values (sample tick, shown connection, seconds left) start from zero after loading,
    // although MakeTask stored nonzero values.
    EXPECT_EQ(t.sampleTick, 0);
    EXPECT_EQ(t.shownConnection, 0);
    EXPECT_EQ(t.secondsLeft, 0);
    EXPECT_EQ(t.category, r.category);
    EXPECT_EQ(t.segmentStart[0], r.id);
    EXPECT_EQ(t.url.str(), "http://t/" + std::to_string(r.id));
  }
  // Loading maps states in memory only: the file keeps the stored states until a save writes them.
  EXPECT_EQ(test::ReadFile(DbPath()), before) << "the file keeps the old state until a save";
}

TEST_F(TaskDatabaseTest, LoadedPositionsOutOfRangeRestartTheTaskFromZero) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t total, start1, end1, done;
    int32_t count;
    bool reset;
  };
  const Case cases[] = {
      {"sound", 1000, 400, 1000, 700, 2, false},
      {"start near the lowest", 1000, kMin + 1, 1000, 700, 2, true},
      {"end near the highest", 1000, 400, kMax - 1, 700, 2, true},
      {"beyond the size", 1000, 400, 1001, 700, 2, true},
      {"size near the highest", kMax, 400, 1000, 700, 2, true},
      {"negative size", -5, 0, 0, 0, 1, true},
      {"segment count negative", 1000, 400, 1000, 700, -3, true},
      {"segment count past the slots", 1000, 400, 1000, 700, 100000, true},
      {"done size only", 1000, 400, 1000, kMin, 2, false},
  };
  std::vector<TaskRecord> tasks;
  int32_t id = 1;
  for (const Case& c : cases) {
    TaskRecord t = MakeTask(id++, "http://t/" + std::string(c.name));
    t.totalSize = c.total;
    t.segmentCount = c.count;
    // Segment 0 stays a sound 100..400 in every case, so only segment 1, the size, the count or
    // the done size is out of range.
    t.segmentStart[0] = 100;
    t.segmentEnd[0] = 400;
    t.segmentStart[1] = c.start1;
    t.segmentEnd[1] = c.end1;
    t.doneSize = c.done;
    tasks.push_back(t);
  }
  WriteRecords(tasks);
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  auto loaded = db.LoadUnfinishedTasks();
  ASSERT_EQ(loaded.size(), std::size(cases));
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Task& live = *loaded[i];
    const TaskRecord t = live.Record();
    const int64_t total = t.totalSize;
    // Even for a stored size of -5, the loaded size must not be negative, and the done size must
    // lie within 0..size.
    EXPECT_GE(total, 0);
    EXPECT_GE(t.doneSize, 0);
    EXPECT_LE(t.doneSize, total);
    if (c.reset) {
      EXPECT_EQ(t.segmentCount, 1);
      EXPECT_EQ(t.segmentStart[0], 0);
      EXPECT_EQ(t.segmentEnd[0], total);
      EXPECT_EQ(t.doneSize, 0);
    } else {
      EXPECT_EQ(t.segmentCount, 2);
      EXPECT_EQ(t.segmentStart[1], c.start1);
      EXPECT_EQ(t.segmentEnd[1], c.end1);
    }
    // The planner works on whatever the load left, without overflowing (the sanitizer build
    // aborts on that): every slot asks for more work in turn.
    for (int slot = 0; slot < 2; ++slot) {
      // Asks the planner for the next range after each slot completes. It must return from <= to
      // and from >= 0 whatever the load left.
      const SegmentGrant grant = OnSegmentDone(live, slot, ClientResult::kComplete);
      EXPECT_LE(grant.from, grant.to);
      EXPECT_GE(grant.from, 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Names and backups

TEST(TaskDatabaseNames, RecordFileAndBackupNames) {
  // In the last path component, each ".tre" becomes ".kxd" wherever it stands, even inside
  // ".treasure", and the match is case-sensitive. Folder names are left alone, and a name without
  // ".tre" is returned as is.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"/p/default.tre", "/p/default.kxd"},
      {"default.tre", "default.kxd"},
      {"/p/a.tre.tre", "/p/a.kxd.kxd"},
      {"/p/x.tre/db.tre", "/p/x.tre/db.kxd"},
      {"/p/db.treasure", "/p/db.kxdasure"},
      {"/p/db.TRE", "/p/db.TRE"},
      {"/p/db", "/p/db"},
  };
  for (const auto& [tree, record] : records) EXPECT_EQ(RecordFilePathFor(tree), record) << tree;
  // A backup name is the given path with ".bak2" appended, for tree and record files alike.
  EXPECT_EQ(BackupPathFor("/p/default.tre"), "/p/default.tre.bak2");
  EXPECT_EQ(BackupPathFor("/p/default.kxd"), "/p/default.kxd.bak2");

  // ".tre" is appended unless the chosen name already ends in lowercase ".tre"; ".TRE" gets it
  // appended.
  const std::vector<std::pair<std::string, std::string>> saveAs = {
      {"/p/mine", "/p/mine.tre"},
      {"/p/mine.tre", "/p/mine.tre"},
      {"/p/mine.TRE", "/p/mine.TRE.tre"}};
  for (const auto& [chosen, path] : saveAs) EXPECT_EQ(TreePathForSaveAs(chosen), path) << chosen;
}

// An existing tree file is kept. A missing path, a folder or an empty path falls back to
// default.tre in the profile folder, and a trailing slash on the profile does not double.
TEST_F(TaskDatabaseTest, DatabasePathFallsBackToTheProfileDefault) {
  test::WriteFile(Path("mine.tre"), "tree");
  fs::create_directories(Path("folder.tre"));
  const std::string profile = Path("home").string();
  EXPECT_EQ(ResolveDatabasePath(Path("mine.tre").string(), profile), Path("mine.tre").string());
  EXPECT_EQ(ResolveDatabasePath(Path("gone.tre").string(), profile), profile + "/default.tre");
  EXPECT_EQ(ResolveDatabasePath(Path("folder.tre").string(), profile), profile + "/default.tre");
  EXPECT_EQ(ResolveDatabasePath("", profile + "/"), profile + "/default.tre");
}

TEST_F(TaskDatabaseTest, BackupCopiesTreeAndRecordsOverOlderBackups) {
  const std::string tree = Path("default.tre").string();
  test::WriteFile(tree, "tree v1");
  test::WriteFile(Path("default.tre.bak2"), "old tree backup");
  test::WriteFile(Path("default.kxd.bak2"), "old record backup");
  TaskDatabase db;
  // The database is opened on the record path derived from the tree path, so the backup finds
  // default.kxd beside default.tre.
  ASSERT_TRUE(db.Open(RecordFilePathFor(tree)));
  ASSERT_TRUE(db.AddTask(MakeTask(1, "http://a")));

  // Both backups overwrite the older ones; the record backup is an exact copy and is readable by
  // the owner only.
  DatabaseBackupResult r = BackupDatabaseFiles(tree);
  EXPECT_TRUE(r.treeCopied);
  EXPECT_TRUE(r.recordsCopied);
  EXPECT_EQ(test::ReadFile(Path("default.tre.bak2")), "tree v1");
  EXPECT_EQ(test::ReadFile(Path("default.kxd.bak2")), test::ReadFile(DbPath()));
  EXPECT_EQ(fs::file_size(Path("default.kxd.bak2")), kRec);
  EXPECT_EQ(fs::status(Path("default.kxd.bak2")).permissions(), fs::perms(0600));

  // Without a tree file the records are still backed up; the old tree backup stays whole.
  fs::remove(tree);
  ASSERT_TRUE(db.AddTask(MakeTask(2, "http://b")));
  // With the tree file gone, treeCopied is false and the old tree backup is left as it was. The
  // record backup grows to the current two records.
  r = BackupDatabaseFiles(tree);
  EXPECT_FALSE(r.treeCopied);
  EXPECT_TRUE(r.recordsCopied);
  EXPECT_EQ(test::ReadFile(Path("default.tre.bak2")), "tree v1");
  EXPECT_EQ(fs::file_size(Path("default.kxd.bak2")), 2 * kRec);
  // The journal stays beside the record file while it is open; backups leave it out.
  EXPECT_EQ(DirEntries(),
            (std::set<std::string>{"default.kxd", "default.kxd.journal", "default.tre.bak2",
                                   "default.kxd.bak2", "home", "run"}));
}

// Copies the record file to the name derived from the new tree path. It refuses a target that
// already exists, or the same path, and returns false leaving both files as they were.
TEST_F(TaskDatabaseTest, SaveAsCopiesTheRecordsWithoutReplacingAFile) {
  WriteNumbered(2);
  std::string records = test::ReadFile(DbPath());
  EXPECT_TRUE(CopyRecordFileForSaveAs(Path("default.tre").string(), Path("copy.tre").string()));
  EXPECT_EQ(test::ReadFile(Path("copy.kxd")), records);

  test::WriteFile(Path("taken.kxd"), "someone's data");
  EXPECT_FALSE(CopyRecordFileForSaveAs(Path("default.tre").string(), Path("taken.tre").string()));
  EXPECT_EQ(test::ReadFile(Path("taken.kxd")), "someone's data");
  EXPECT_FALSE(CopyRecordFileForSaveAs(Path("default.tre").string(), Path("default.tre").string()));
  EXPECT_EQ(test::ReadFile(DbPath()), records);
}

// ---------------------------------------------------------------------------------------------
// Bad files

TEST_F(TaskDatabaseTest, PartialTrailingRecordIsNeverReadAndNeverLost) {
  // A 100-byte fragment follows three whole records. It must never be read as a record nor lost by
  // updates and deletes.
  WriteNumbered(3);
  std::string whole = test::ReadFile(DbPath());
  const std::string fragment = Bytes(MakeTask(77, "http://half")).substr(0, 100);
  test::WriteFile(DbPath(), whole + fragment);

  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  EXPECT_EQ(db.Count(), 3);
  // The fragment is counted apart: Count sees only whole records.
  EXPECT_EQ(db.PartialTailBytes(), 100);
  db.Last();
  EXPECT_EQ(db.Cursor(), 2);
  EXPECT_EQ(CurrentBytes(db), whole.substr(2 * kRec)) << "Last reads a whole record, aligned";
  // The fragment holds the start of id 77's record, yet no find may reach it.
  EXPECT_FALSE(db.FindById(77));
  EXPECT_EQ(db.LoadUnfinishedTasks().size(), 3u);

  // Updates and deletes keep the fragment at the end.
  ASSERT_TRUE(db.SaveTask(MakeTask(102, "http://h/2", -1, kStateFailed)));
  db.GoTo(0);
  ASSERT_TRUE(db.Delete());
  FileScan scan = ScanFile(DbPath());
  EXPECT_EQ(IdsOf(scan), (std::vector<int32_t>{101, 102}));
  EXPECT_EQ(scan.tail, fragment);

  // An append lands on a record boundary; the fragment moves aside, whole.
  ASSERT_TRUE(db.AddTask(MakeTask(200, "http://new")));
  scan = ScanFile(DbPath());
  EXPECT_EQ(IdsOf(scan), (std::vector<int32_t>{101, 102, 200}));
  EXPECT_TRUE(scan.tail.empty());
  EXPECT_EQ(db.PartialTailBytes(), 0);
  // An append must start at a record boundary. The fragment is moved whole into a ".partial" file
  // beside the record file, and the record file then ends with whole records.
  EXPECT_EQ(test::ReadFile(Path("default.kxd.partial")), fragment);
  ASSERT_TRUE(db.FindById(200));
  EXPECT_EQ(db.Cursor(), 2);
}

// 6127 bytes is less than one record, so the file has no records. An existing ".partial" file is
// appended to, not replaced, when the fragment is moved aside.
TEST_F(TaskDatabaseTest, FileShorterThanOneRecord) {
  const std::string fragment(6127, 'x');
  test::WriteFile(DbPath(), fragment);
  test::WriteFile(Path("default.kxd.partial"), "earlier;");
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  EXPECT_EQ(db.Count(), 0);
  EXPECT_TRUE(db.LoadUnfinishedTasks().empty());
  db.Last();
  EXPECT_EQ(db.CurrentId(), 0) << "nothing of the fragment is read as a record";
  ASSERT_TRUE(db.AddTask(MakeTask(1, "http://a")));
  EXPECT_EQ(fs::file_size(DbPath()), kRec);
  EXPECT_EQ(test::ReadFile(Path("default.kxd.partial")), "earlier;" + fragment);
}

TEST_F(TaskDatabaseTest, UnterminatedTextFieldsAreReadToTheirEndOnly) {
  std::string record = Bytes(MakeTask(1, "x"));
  std::memset(record.data() + off::kUrl, 'u', 512);
  std::memset(record.data() + off::kComment, 'c', 512);
  std::memset(record.data() + off::kFileName, 'f', 512);
  // Category -1 makes the record load at start, so the load can show how the unterminated fields
  // are read.
  PutI32(record, off::kCategory, -1);
  test::WriteFile(DbPath(), record);
  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  auto loaded = db.LoadUnfinishedTasks();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->url.str(), std::string(512, 'u'));
  EXPECT_EQ(loaded[0]->comment.str(), std::string(512, 'c'));
  // The uppercase search lowercases to the stored 512 'u' bytes, so the match must use the whole
  // unterminated field.
  EXPECT_TRUE(db.FindByAddress(std::string(512, 'U')));
}

// A folder, a path whose folder is missing, and a FIFO are refused. Open returns false, the
// database stays closed and empty, and OpenError gives the matching errno.
TEST_F(TaskDatabaseTest, PathsThatAreNotRecordFilesAreRefused) {
  fs::create_directories(Path("adir"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    int error;
  };
  const std::vector<Case> cases = {
      {Path("adir"), EISDIR}, {Path("no/such/folder/default.kxd"), ENOENT}, {Path("fifo"), EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TaskDatabase db;
    EXPECT_FALSE(db.Open(c.path));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.OpenError(), c.error);
    EXPECT_EQ(db.Count(), 0);
  }
}

// A database that was never opened fails every write and find, loads nothing, and keeps the cursor
// at 0 with AtEnd true after any move.
TEST_F(TaskDatabaseTest, ADatabaseThatIsNotOpenDoesNothing) {
  TaskDatabase db;
  db.SetCurrent(MakeTask(1, "http://a"));
  EXPECT_FALSE(db.Append());
  EXPECT_FALSE(db.Update());
  EXPECT_FALSE(db.Delete());
  EXPECT_FALSE(db.FindById(1));
  EXPECT_FALSE(db.FindByAddress("http://a"));
  EXPECT_FALSE(db.SaveTask(MakeTask(1, "http://a")));
  EXPECT_FALSE(db.DeleteForGood(1, kDeleteTargetFile));
  EXPECT_TRUE(db.LoadUnfinishedTasks().empty());
  // Calls each argument-free cursor method through a member pointer, so every one of them gets the
  // closed database.
  for (auto f :
       {&TaskDatabase::First, &TaskDatabase::Last, &TaskDatabase::Next, &TaskDatabase::Previous}) {
    (db.*f)();
  }
  db.MoveBy(3);
  db.GoTo(4);
  EXPECT_EQ(db.Cursor(), 0);
  EXPECT_TRUE(db.AtEnd());
}

// Runs `body` in a child process that file permissions apply to (as "nobody" when the tests
// run as root); returns its exit code.
int RunWithoutPrivileges(const std::function<int()>& body) {
  // The child runs the body and exits with its result; the parent waits for it and turns the
  // status into a code.
  pid_t pid = fork();
  if (pid == 0) {
    // Uid and gid 65534 are used only when running as root. If either call fails the child exits
    // with 90, which no body returns.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit gives the body's code; a death by signal gives 100 plus the signal number, so a
  // crash never reads as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The folder is opened to others so the unprivileged child can reach the file, while the file
// itself allows no access. Open must fail with EACCES, and every later call must fail without
// writing.
TEST_F(TaskDatabaseTest, UnreadableFileIsNotOpenedAndNotTouched) {
  fs::permissions(Dir(), fs::perms(0755));
  WriteNumbered(2);
  std::string before = test::ReadFile(DbPath());
  fs::permissions(DbPath(), fs::perms::none);
  const std::string path = DbPath();
  int code = RunWithoutPrivileges([&] {
    TaskDatabase db;
    if (db.Open(path)) return 1;
    if (db.OpenError() != EACCES) return 2;
    if (db.Count() != 0 || db.IsOpen()) return 3;
    if (db.FindById(100) || !db.LoadUnfinishedTasks().empty()) return 4;
    if (db.AddTask(MakeTask(5, "http://a"))) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // Restores the mode so the parent can read the file and confirm its bytes are unchanged.
  fs::permissions(DbPath(), fs::perms(0600));
  EXPECT_EQ(test::ReadFile(DbPath()), before);
}

// The folder is read-only for the child and the file is writable, so no file can be created beside
// it. Delete must still succeed, with the cursor and the index right afterwards.
TEST_F(TaskDatabaseTest, DeleteWorksInAFolderWhereNoTemporaryFileCanBeMade) {
  fs::permissions(Dir(), fs::perms(0755));
  fs::create_directories(Path("locked"));
  const fs::path path = Path("locked/default.kxd");
  std::string all;
  for (int i = 0; i < 4; ++i) all += Bytes(MakeTask(100 + i, "http://h/" + std::to_string(i)));
  test::WriteFile(path, all + "tail");
  fs::permissions(path, fs::perms(0666));
  fs::permissions(Path("locked"), fs::perms(0555));
  int code = RunWithoutPrivileges([&] {
    TaskDatabase db;
    if (!db.Open(path)) return 1;
    if (!db.FindById(101)) return 2;
    if (!db.Delete()) return 3;
    if (db.Count() != 3 || db.Cursor() != 1 || db.CurrentId() != 102) return 4;
    if (!db.FindById(103) || db.Cursor() != 2) return 5;
    return 0;
  });
  fs::permissions(Path("locked"), fs::perms(0755));
  EXPECT_EQ(code, 0);
  FileScan scan = ScanFile(path);
  EXPECT_EQ(IdsOf(scan), (std::vector<int32_t>{100, 102, 103}));
  // The four-byte fragment after the records survives the delete.
  EXPECT_EQ(scan.tail, "tail");
  // The record file must be the only entry left in the locked folder.
  EXPECT_EQ(fs::directory_iterator(Path("locked"))->path().filename(), "default.kxd");
}

}  // namespace
}  // namespace kestrix
