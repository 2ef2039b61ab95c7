// Power cuts in the middle of saving: whatever part of the writes reached the disk, the next
// start finds every record whole, each one either as it was or as it was being saved.

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/record_seal.h"
#include "core/task.h"
#include "core/task_record_codec.h"
#include "engine/task_database.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kRec = kTaskRecordSize;
constexpr int64_t kSector = 512;

// The disk under the record file and its journal. Calls pass through to the real files until
// the cut, which lands inside one write: only a prefix of that write is issued and every later
// call fails, as nothing reaches a disk without power. What the disk then holds is what the
// last flush of each file made durable, plus, of every write issued since, any subset of its
// sectors (a disk may write back in any order), and truncations that may or may not have
// happened.
class PowerCutDisk : public RecordFileIo {
 public:
  // Cut inside write call number `call` (counted from 0) after `bytes` of it; -1: no cut.
  PowerCutDisk(int call, std::size_t bytes) : cutCall_(call), cutBytes_(bytes) {}

  ssize_t Pwrite(int fd, const void* buf, std::size_t len, int64_t at) override {
    if (dead_) return Fail();
    File& f = Track(fd);
    std::size_t issued = len;
    if (calls_++ == cutCall_) {
      issued = std::min(len, cutBytes_);
      dead_ = true;
    }
    f.pending.push_back({false, at, std::string(static_cast<const char*>(buf), issued)});
    if (dead_) return Fail();
    return pwrite(fd, buf, len, at);
  }

  int Datasync(int fd) override {
    if (dead_) return Fail();
    File& f = Track(fd);
    f.durable = ReadAll(fd);
    f.pending.clear();
    return 0;
  }

  int Truncate(int fd, int64_t length) override {
    if (dead_) return Fail();
    Track(fd).pending.push_back({true, length, {}});
    return ftruncate(fd, length);
  }

  int Calls() const { return calls_; }
  bool Cut() const { return dead_; }

  // Writes onto the real files what the disk holds after the power came back.
  void Reboot(std::mt19937& rng) {
    for (auto& [fd, f] : files_) {
      std::string image = f.durable;
      for (const Op& op : f.pending) {
        if (op.truncate) {
          if (rng() % 2) image.resize(static_cast<std::size_t>(op.at));
          continue;
        }
        for (int64_t s = op.at / kSector * kSector;
             s < op.at + static_cast<int64_t>(op.bytes.size()); s += kSector) {
          if (rng() % 2) continue;
          const int64_t from = std::max(s, op.at);
          const int64_t to = std::min<int64_t>(s + kSector, op.at + op.bytes.size());
          if (image.size() < static_cast<std::size_t>(to))
            image.resize(static_cast<std::size_t>(to));
          std::copy(op.bytes.begin() + (from - op.at), op.bytes.begin() + (to - op.at),
                    image.begin() + from);
        }
      }
      test::WriteFile(f.path, image);
    }
  }

 private:
  struct Op {
    bool truncate;
    int64_t at;  // offset of a write, length of a truncation
    std::string bytes;
  };
  struct File {
    fs::path path;
    std::string durable;
    std::vector<Op> pending;
  };

  static int Fail() {
    errno = EIO;
    return -1;
  }

  static std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    for (int64_t at = 0;;) {
      ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // A file first seen holds what an earlier flush put there.
  File& Track(int fd) {
    auto it = files_.find(fd);
    if (it != files_.end()) return it->second;
    File f;
    f.path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    f.durable = ReadAll(fd);
    return files_.emplace(fd, std::move(f)).first->second;
  }

  std::map<int, File> files_;
  int calls_ = 0;
  int cutCall_;
  std::size_t cutBytes_;
  bool dead_ = false;
};

TaskRecord Task(int32_t id, int64_t reached, std::string comment) {
  TaskRecord t;
  t.id = id;
  t.url = "http://127.0.0.1/f" + std::to_string(id);
  t.category = -1;
  t.state = kStateStopped;
  t.saveDir = "/srv/d";
  t.fileName = "f" + std::to_string(id);
  t.comment = comment;
  t.totalSize = int64_t{1} << 32;
  t.segmentCount = 8;
  for (int i = 0; i < 8; ++i) {
    t.segmentStart[i] = (int64_t{i} << 29) + reached;
    t.segmentEnd[i] = int64_t{i + 1} << 29;
  }
  return t;
}

std::string Bytes(const TaskRecord& t) {
  const auto b = EncodeTaskRecord(t);
  return {b.begin(), b.end()};
}

// Records as a program before the seal wrote them: zero in both of its words.
std::string Unsealed(std::string record) {
  std::fill_n(record.begin() + kSealMarkOffset, 4, '\0');
  std::fill_n(record.begin() + kSealCrcOffset, 4, '\0');
  return record;
}

class TaskDatabasePowerCut : public test::Sandbox {
 protected:
  static constexpr int kTasks = 5;

  fs::path DbPath() const { return Path("default.kxd"); }

  // Five stored tasks. The save under test moves three of them on in one durable batch (the
  // longer comments cross sector boundaries with the change), then, with single writes that
  // are flushed only at the end, moves the second on and appends a sixth.
  void Prepare(bool sealed) {
    sealed_ = sealed;
    before_.clear();
    after_.clear();
    std::string file;
    for (int32_t id = 1; id <= kTasks; ++id) {
      const TaskRecord old = Task(id, 1000, "first");
      before_.push_back(sealed ? Bytes(old) : Unsealed(Bytes(old)));
      after_.push_back(id % 2 || id == 2 ? Bytes(Next(id)) : before_.back());
      file += before_.back();
    }
    test::WriteFile(DbPath(), file);
    fs::remove(Path("default.kxd.journal"));
  }

  static TaskRecord Next(int32_t id) { return Task(id, 9000 + id, std::string(300, 'x')); }

  void Save(RecordFileIo* io) {
    TaskDatabase db;
    db.SetFileIo(io);
    ASSERT_TRUE(db.Open(DbPath()));
    std::vector<TaskRecord> moved;
    for (int32_t id = 1; id <= kTasks; id += 2) moved.push_back(Next(id));
    std::vector<const TaskRecord*> batch;
    for (const auto& t : moved) batch.push_back(&t);
    db.SaveTasks(batch);
    db.SaveTask(Next(2));
    TaskRecord fresh = Task(kTasks + 1, 0, "new");
    for (int i = 0; i < kMaxSegments; ++i) fresh.segmentStart[i] = fresh.segmentEnd[i] = 0;
    appended_ = Bytes(fresh);
    db.AddTask(fresh);
    db.Sync();
  }

  // Each record is the old or the new version, whole. Only a single write that was not
  // flushed yet may have torn, and only where that shows: a sealed record that fails its seal
  // and loads with its positions dropped, or a fresh record (no positions to get wrong). The
  // durable batch never tears, nor does the first write over a record without a seal.
  // Returns how many records the journal put back.
  int64_t ExpectWholeRecords(const std::string& trace) {
    TaskDatabase db;
    EXPECT_TRUE(db.Open(DbPath())) << trace;
    EXPECT_TRUE(db.Count() == kTasks || db.Count() == kTasks + 1) << trace;
    std::map<int32_t, RecordSeal> torn;
    for (int64_t n = 0; n < db.Count(); ++n) {
      db.GoTo(n);
      const std::string got(db.Current().begin(), db.Current().end());
      const bool whole = n == kTasks ? got == appended_ : got == before_[n] || got == after_[n];
      if (whole) continue;
      const bool mayTear = n == kTasks || (n == 1 && sealed_);
      EXPECT_TRUE(mayTear) << trace << " record " << n << " is neither version";
      torn[n == kTasks ? kTasks + 1 : static_cast<int32_t>(n + 1)] = CheckRecordSeal(db.Current());
    }
    // A torn record counts as damaged whether or not it still loads (its category may be
    // from the part that was not written).
    const auto tornSeals = std::count_if(torn.begin(), torn.end(),
                                         [](auto& t) { return t.second == RecordSeal::kTorn; });
    for (const auto& task : db.LoadUnfinishedTasks()) {
      const TaskRecord t = task->Record();
      auto it = torn.find(t.id);
      if (it == torn.end()) continue;
      if (it->second == RecordSeal::kTorn) {
        EXPECT_EQ(t.segmentCount, 1) << trace;
        EXPECT_EQ(t.segmentStart[0], 0) << trace << " a torn record keeps no position";
        continue;
      }
      EXPECT_EQ(t.id, kTasks + 1) << trace << " only a fresh record may tear unseen";
      for (int i = 0; i < kMaxSegments; ++i) {
        EXPECT_EQ(t.segmentStart[i], 0) << trace;
        EXPECT_EQ(t.segmentEnd[i], 0) << trace;
      }
    }
    EXPECT_EQ(db.DamagedRecords(), tornSeals) << trace;
    return db.RestoredRecords();
  }

  bool sealed_ = true;
  std::vector<std::string> before_;
  std::vector<std::string> after_;
  std::string appended_;
};

TEST_F(TaskDatabasePowerCut, EveryCutLeavesEachRecordOldOrNewOrVisiblyTorn) {
  Prepare(true);
  PowerCutDisk dry(-1, 0);
  Save(&dry);
  ASSERT_FALSE(dry.Cut());
  const int calls = dry.Calls();
  ASSERT_GE(calls, 8) << "a journal write and three records, then two of one record each";

  std::mt19937 rng(20261213);
  int cuts = 0;
  int restored = 0;
  for (int call = 0; call < calls; ++call) {
    for (int round = 0; round < 40; ++round) {
      // Old files (no seal yet) must come through a cut as well as sealed ones.
      const bool sealed = round % 4 != 3;
      Prepare(sealed);
      const std::size_t bytes = round == 0 ? 0 : round == 1 ? SIZE_MAX : rng() % (3 * kRec);
      PowerCutDisk disk(call, bytes);
      Save(&disk);
      ASSERT_TRUE(disk.Cut());
      disk.Reboot(rng);
      const std::string trace = "call " + std::to_string(call) + " byte " + std::to_string(bytes) +
                                (sealed ? "" : " unsealed");
      restored += ExpectWholeRecords(trace) > 0;
      ++cuts;
      if (HasFailure()) return;
    }
  }
  // The journal did its part: some cuts left records that only it could put back.
  EXPECT_GT(restored, 0);
  RecordProperty("cuts", cuts);
}

TEST_F(TaskDatabasePowerCut, ATornRecordWithoutAJournalCopyStartsItsTaskOver) {
  Prepare(true);
  // Half of a later version over the stored one, and no journal: nothing whole to go back to.
  std::string file = test::ReadFile(DbPath());
  const std::string later = Bytes(Task(2, 500000, "later"));
  std::copy(later.begin(), later.begin() + 4096, file.begin() + kRec);
  test::WriteFile(DbPath(), file);

  TaskDatabase db;
  ASSERT_TRUE(db.Open(DbPath()));
  EXPECT_EQ(db.RestoredRecords(), 0);
  auto tasks = db.LoadUnfinishedTasks();
  EXPECT_EQ(db.DamagedRecords(), 1);
  ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kTasks));
  const TaskRecord torn = tasks[1]->Record();
  EXPECT_EQ(torn.id, 2);
  EXPECT_EQ(torn.segmentCount, 1);
  EXPECT_EQ(torn.segmentStart[0], 0) << "no position of a torn record is believed";
  EXPECT_EQ(torn.segmentEnd[0], torn.totalSize);
  EXPECT_EQ(torn.doneSize, 0);
  // The others keep their positions.
  EXPECT_EQ(tasks[0]->Record().segmentStart[3], (int64_t{3} << 29) + 1000);
}

TEST_F(TaskDatabasePowerCut, AJournalCopyNeverReplacesAWholeRecordOrAnotherTask) {
  enum Stored { kSound, kTorn, kOldOfItsTask, kOldOfAnother };
  struct Case {
    const char* name;
    Stored stored;   // what the file holds where the copy belongs
    int64_t record;  // where the copy says it belongs
    bool expectRestored;
  };
  const Case cases[] = {
      {"torn record", kTorn, 1, true},
      {"whole record stays", kSound, 1, false},
      {"unsealed record of the same task", kOldOfItsTask, 1, true},
      {"unsealed record of another task", kOldOfAnother, 1, false},
      {"copy past the end", kSound, kTasks + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(true);
    std::string file = test::ReadFile(DbPath());
    const std::size_t at = static_cast<std::size_t>(c.record) * kRec;
    if (c.stored == kTorn) file[at + 100] ^= 0x55;
    if (c.stored == kOldOfItsTask) file.replace(at, kRec, Unsealed(Bytes(Task(2, 1, "old"))));
    if (c.stored == kOldOfAnother) file.replace(at, kRec, Unsealed(Bytes(Task(9, 1, "old"))));
    test::WriteFile(DbPath(), file);
    const std::string copy = Bytes(Task(2, 7777, "journal"));
    std::string entry(8, '\0');
    for (int i = 0; i < 8; ++i)
      entry[i] = static_cast<char>(static_cast<uint64_t>(c.record) >> (8 * i));
    entry += copy;
    const uint32_t crc = Crc32({reinterpret_cast<const uint8_t*>(entry.data()), entry.size()});
    for (int i = 0; i < 4; ++i) entry += static_cast<char>(crc >> (8 * i));
    test::WriteFile(JournalPathFor(DbPath().string()), entry);

    TaskDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    EXPECT_EQ(db.RestoredRecords(), c.expectRestored ? 1 : 0);
    const std::string now = test::ReadFile(DbPath());
    ASSERT_EQ(now.size(), kTasks * kRec);
    EXPECT_TRUE(now == (c.expectRestored ? file.replace(at, kRec, copy) : file));
    EXPECT_FALSE(fs::exists(JournalPathFor(DbPath().string()))) << "the journal is used once";
  }
}

}  // namespace
}  // namespace kestrix
