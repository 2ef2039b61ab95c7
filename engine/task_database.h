#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_record.h"
#include "engine/companion_store.h"
#include "engine/database_files.h"

namespace kestrix {

struct Task;

// File flags of a delete for good: which files of the task go with its record.
inline constexpr int32_t kDeleteDataFiles = 4;   // the "<name>.tmp" and "<name>.ks!" files
inline constexpr int32_t kDeleteTargetFile = 8;  // the finished file "<name>" itself

using TaskRecordBytes = std::array<uint8_t, kTaskRecordSize>;

// The calls through which the record file and its journal are changed. Tests put a layer here
// that cuts writes short, as a power loss does.
class RecordFileIo {
 public:
  virtual ~RecordFileIo() = default;
  virtual ssize_t Pwrite(int fd, const void* buf, std::size_t len, int64_t at) = 0;
  virtual int Datasync(int fd) = 0;
  virtual int Truncate(int fd, int64_t length) = 0;
};

// The journal beside a record file: "<record file>.journal".
std::string JournalPathFor(std::string_view recordPath);

// The form in which addresses are compared: cut before the first CR or LF, ASCII letters
// lower-cased, white space trimmed at both ends.
std::string NormalizeTaskAddress(std::string_view address);

// The open task record file: a plain sequence of 6128-byte records with no header. A cursor
// and one current-record buffer serve every read and write; only the main thread uses it.
//
// Beside the file an in-memory index maps each `id` and each normalised address to the record
// numbers holding it (in file order), so finds cost a hash look-up instead of a scan. It is
// built on the first find and kept through Append, Update and Delete; every find returns what
// a scan from the first record would return.
//
// A file whose length is not a whole number of records: the trailing bytes are not a record
// and are never read as one. Reading, updating and deleting keep them where they are; the
// first Append moves them to "<record file>.partial" (appended there) and cuts the record file
// to whole records before writing, so the new record lands on a record boundary and no byte
// of the fragment is lost.
//
// Every record is written sealed (core/record_seal.h), and written twice: first into the
// journal, then into its place in the file. SaveTasks flushes the journal to the disk before
// the file and the file before the next journal write, so a power loss can cut only one of
// the two copies short. Open puts back each journal copy whose record in the file is not
// whole; a sealed record that is torn and has no whole copy is loaded with its positions
// dropped (the task starts over), never as it is. Single writes (Append, Update and the
// operations on them) are not flushed one by one, so that adding a hundred tasks costs no
// hundred flushes: the next SaveTasks or Sync flushes them (the engine does every tick), and
// a power cut before that can only tear them into records that show it.
class TaskDatabase {
 public:
  TaskDatabase();
  ~TaskDatabase();
  TaskDatabase(const TaskDatabase&) = delete;
  TaskDatabase& operator=(const TaskDatabase&) = delete;

  // Opens the file for reading and writing, creating it (0600) when missing, never truncating
  // it. On success `count` is set and, when there are records, the cursor is on record 0 and
  // the buffer holds it. On failure nothing is open, `Count()` is 0 and `OpenError()` holds
  // the errno.
  bool Open(const std::string& path);
  // Removes the journal when nothing in it is still needed.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int OpenError() const { return openError_; }
  const std::string& Path() const { return path_; }

  int64_t Cursor() const { return cursor_; }
  int64_t Count() const { return count_; }
  // Bytes after the last whole record (0 for a sound file).
  int64_t PartialTailBytes() const { return partialTail_; }
  // Records the last Open put back from the journal: their write had been cut short.
  int64_t RestoredRecords() const { return restoredRecords_; }
  // null: the system calls. Not owned; set before Open.
  void SetFileIo(RecordFileIo* io) { io_ = io; }
  // The index is built and current (it is built by the first find).
  bool IndexReady() const { return indexed_; }
  // The companion store beside the file: the whole texts that do not fit their fields and
  // the tasks' extras. The engine operations below keep it; entries of tasks that are no
  // longer in the file are dropped when the file is opened.
  CompanionStore& Companion() { return companion_; }

  // ---- cursor ----
  void First();
  void Last();
  void Next();
  void Previous();
  void MoveBy(int64_t delta);
  // n < 0 does nothing; n at or past `count` puts the cursor past the last record (no read).
  void GoTo(int64_t n);
  bool AtEnd() const { return cursor_ == count_; }
  bool AtFirst() const { return cursor_ == 0; }

  // Writes the buffer as a new last record; the cursor moves onto it. False when the file is
  // not open or the write failed (the file is then left as it was).
  bool Append();
  // Writes the buffer over the record at the cursor. False when there is no record there or
  // the write failed.
  bool Update();
  // Removes the record at the cursor and closes the gap; the cursor stays at the same index
  // or moves onto the new last record. False when there is no record at the cursor or the
  // file could not be rewritten (then it is unchanged).
  bool Delete();

  // First record in file order whose `id` equals `id` / whose normalised address equals the
  // normalised `address`: the cursor moves onto it and the buffer holds it. When none
  // matches the cursor stands past the last record and the buffer holds the last record, as
  // after a scan.
  bool FindById(int32_t id);
  bool FindByAddress(std::string_view address);
  // The same answers by a scan from the first record, without the index (benchmarks, checks).
  bool FindByIdLinear(int32_t id);
  bool FindByAddressLinear(std::string_view address);

  // ---- current record buffer ----
  const TaskRecordBytes& Current() const { return buffer_; }
  void SetCurrentBytes(std::span<const uint8_t, kTaskRecordSize> bytes);
  void SetCurrent(const TaskRecord& task);
  // Decodes the buffer and completes it from the companion store.
  void GetCurrent(TaskRecord& task) const;
  int32_t CurrentId() const;

  // ---- operations of the engine ----
  // Appends a copy of the task.
  bool AddTask(const TaskRecord& task);
  // Writes the task over its stored copy; a task that is not in the file is not written.
  bool SaveTask(const TaskRecord& task);
  // The same for several tasks with one journal write; durable: flushed to the disk before
  // it returns (two flushes for all of them), else like single writes. Returns how many
  // were written.
  int SaveTasks(std::span<const TaskRecord* const> tasks, bool durable = true);
  // Flushes the single writes made since the last flush.
  void Sync();
  // The write made when a task's file information arrives: the same as SaveTask.
  bool RefreshTask(const TaskRecord& task) { return SaveTask(task); }
  // Decodes the stored copy of the task into `task`; false when it is not in the file.
  bool ReadStoredTask(int32_t id, TaskRecord& task);
  // Marks the stored copy deleted (the recycle bin); a state of downloading or queued becomes
  // stopped. Stopping the task and taking it out of the task list is the caller's part.
  bool MoveToRecycleBin(int32_t id);
  // Removes the task's record. With kDeleteDataFiles its "<name>.tmp" and "<name>.ks!"
  // files in its folder are deleted, with kDeleteTargetFile the file "<name>". A stored name
  // that is empty, "." or "..", or holds a "/", or an empty folder, deletes no file.
  bool DeleteForGood(int32_t id, int32_t fileFlags);
  // Writes a new comment into the stored copy (cut to the field on a character boundary).
  bool ChangeComment(int32_t id, std::string_view comment);
  // The tasks of the download list, as loaded at program start: in file order, every record
  // not in the recycle bin whose category is negative, with the run-time fields cleared, a
  // state of downloading or queued turned into stopped and no time left. The file itself is
  // not changed.
  std::vector<std::shared_ptr<Task>> LoadUnfinishedTasks();
  // Records the last LoadUnfinishedTasks found damaged (a state, a count or a size no task
  // can have, or a torn seal): such a file is not what this program wrote.
  int64_t DamagedRecords() const { return damagedRecords_; }

 private:
  struct RecordWrite {
    int64_t record;
    TaskRecordBytes bytes;
  };

  bool ReadRecord(int64_t n);
  bool WriteRecord(int64_t n);
  // Seals each record, writes them all to the journal, then into the file. Writes that
  // failed are reported in `written` (one flag per write).
  void WriteRecords(std::span<RecordWrite> writes, std::vector<bool>& written, bool durable);
  bool WriteJournal(std::span<const RecordWrite> writes, bool durable);
  bool MayDefer(int64_t n) const;
  void ClearJournal(bool durably);
  void RecoverFromJournal();
  bool PwriteAll(int fd, const void* buf, std::size_t len, int64_t at);
  int Datasync(int fd);
  int Truncate(int fd, int64_t length);
  void ResetState();
  bool MovePartialTailAside();
  bool RewriteWithout(int64_t n);
  bool ShiftTailDown(int64_t n);
  void FinishNotFound();
  // The address a stored record stands for: its field, or the whole text of which the field
  // holds the cut.
  std::string_view StoredAddress(const uint8_t* record) const;
  // Writes the task's long texts and extras to the companion store, ahead of its record, so
  // that no record names a text the store does not hold yet.
  void PutCompanion(const TaskRecord& task);
  void DropOrphanCompanions();

  bool EnsureIndex();
  void DropIndex();
  void IndexAppend(int64_t n);
  void IndexUpdate(int64_t n);
  void IndexErase(int64_t n);

  int fd_ = -1;
  int journalFd_ = -1;
  // The journal may hold copies that the file's own records do not have on disk yet.
  bool journalHeld_ = false;
  // Records were written that are not flushed to the disk yet.
  bool unsynced_ = false;
  RecordFileIo* io_ = nullptr;
  int64_t restoredRecords_ = 0;
  int openError_ = 0;
  std::string path_;
  // Where the file really lives (links resolved), for rewrites that replace it.
  std::string realPath_;
  int64_t cursor_ = 0;
  int64_t count_ = 0;
  int64_t partialTail_ = 0;
  int64_t damagedRecords_ = 0;
  TaskRecordBytes buffer_{};
  CompanionStore companion_;

  // The index: per record its id and address key, and per kind a vector of (key, record)
  // pairs kept sorted, so that the first pair of a key names its first record in the file.
  struct IndexEntry {
    uint64_t key;
    int64_t record;
    auto operator<=>(const IndexEntry&) const = default;
  };
  bool indexed_ = false;
  std::vector<uint64_t> idKeyOf_;
  std::vector<uint64_t> addressKeyOf_;
  std::vector<IndexEntry> byId_;
  std::vector<IndexEntry> byAddress_;
};

}  // namespace kestrix
