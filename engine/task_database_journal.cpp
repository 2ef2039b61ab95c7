// The journal of the task database: the records of the last save, each with its number in
// the file and a CRC-32, written before the records themselves so that a record a power cut
// tore can be put back at the next start.

#include "engine/task_database.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/record_seal.h"
#include "core/task_record_codec.h"
#include "engine/record_file_calls.h"

namespace kestrix {
namespace {

using namespace record_file;
namespace off = task_offset;

constexpr int64_t kRecordBytes = static_cast<int64_t>(kTaskRecordSize);
// A journal entry: the record number (8 bytes), the record, and a CRC-32 of both.
constexpr std::size_t kJournalIndexBytes = 8;
constexpr std::size_t kJournalEntryBytes = kJournalIndexBytes + kTaskRecordSize + 4;
// More than any save writes at once (every record of a large list); a longer file is not ours.
constexpr int64_t kMaxJournalBytes = int64_t{64} << 20;

uint32_t JournalEntryCrc(const uint8_t* entry) {
  return Crc32(std::span<const uint8_t>(entry, kJournalIndexBytes + kTaskRecordSize));
}

}  // namespace

std::string JournalPathFor(std::string_view recordPath) {
  return std::string(recordPath) + ".journal";
}

// ---------------------------------------------------------------------------------------------
// Journal

bool TaskDatabase::PwriteAll(int fd, const void* buf, std::size_t len, int64_t at) {
  if (!io_) return PwriteFull(fd, buf, len, at);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = io_->Pwrite(fd, static_cast<const char*>(buf) + done, len - done,
                            at + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int TaskDatabase::Datasync(int fd) {
  return io_ ? io_->Datasync(fd) : fdatasync(fd);
}

int TaskDatabase::Truncate(int fd, int64_t length) {
  return io_ ? io_->Truncate(fd, length) : ftruncate(fd, length);
}

bool TaskDatabase::WriteJournal(std::span<const RecordWrite> writes, bool durable) {
  if (journalFd_ < 0) {
    const std::string name = JournalPathFor(realPath_);
    journalFd_ = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (journalFd_ < 0) return false;
    // A journal whose name is not on the disk is no journal after a power loss.
    SyncDirectory(name);
  }
  std::vector<uint8_t> all(writes.size() * kJournalEntryBytes);
  uint8_t* entry = all.data();
  for (const RecordWrite& w : writes) {
    StoreI64(entry, w.record);
    std::copy(w.bytes.begin(), w.bytes.end(), entry + kJournalIndexBytes);
    const uint32_t crc = JournalEntryCrc(entry);
    StoreI32(entry + kJournalIndexBytes + kTaskRecordSize, static_cast<int32_t>(crc));
    entry += kJournalEntryBytes;
  }
  journalHeld_ = true;
  return PwriteAll(journalFd_, all.data(), all.size(), 0) &&
         Truncate(journalFd_, static_cast<int64_t>(all.size())) == 0 &&
         (!durable || Datasync(journalFd_) == 0);
}

void TaskDatabase::ClearJournal(bool durably) {
  if (journalFd_ < 0 || !journalHeld_) return;
  // Not flushed when the file's records are: a stale copy is put back only over a record
  // that is not whole, and after a flush of the file none is.
  if (Truncate(journalFd_, 0) == 0 && (!durably || Datasync(journalFd_) == 0)) {
    journalHeld_ = false;
  }
}

// Puts back each whole journal copy over its record when that record did not reach the disk
// whole: torn, or still unsealed where the cut write would have sealed it, or missing at the
// end of the file (an append cut short). A record that is whole is never replaced, and a
// copy is never written over another task's record.
void TaskDatabase::RecoverFromJournal() {
  restoredRecords_ = 0;
  const std::string name = JournalPathFor(realPath_);
  int jfd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (jfd < 0) return;
  struct stat js {};
  struct stat ms {};
  if (fstat(jfd, &js) != 0 || !S_ISREG(js.st_mode) || js.st_size > kMaxJournalBytes ||
      fstat(fd_, &ms) != 0) {
    close(jfd);
    return;
  }
  std::vector<uint8_t> all(static_cast<std::size_t>(js.st_size));
  const std::size_t got = PreadFull(jfd, all.data(), all.size(), 0);
  close(jfd);
  int64_t size = ms.st_size;
  bool failed = false;
  for (std::size_t at = 0; at + kJournalEntryBytes <= got; at += kJournalEntryBytes) {
    const uint8_t* entry = all.data() + at;
    // A cut entry ends the journal: what follows it was never written whole either.
    if (static_cast<uint32_t>(LoadI32(entry + kJournalIndexBytes + kTaskRecordSize)) !=
        JournalEntryCrc(entry)) {
      break;
    }
    const int64_t n = LoadI64(entry);
    const uint8_t* copy = entry + kJournalIndexBytes;
    if (n < 0 || CheckRecordSeal(RecordSpan(copy)) != RecordSeal::kSound) continue;
    const int64_t whole = size / kRecordBytes;
    if (n < whole) {
      TaskRecordBytes stored{};
      if (PreadFull(fd_, stored.data(), kTaskRecordSize, n * kRecordBytes) != kTaskRecordSize) {
        continue;
      }
      const RecordSeal seal = CheckRecordSeal(RecordSpan(stored.data()));
      const int32_t storedId = LoadI32(stored.data() + off::kId);
      // An unsealed record is put back only over its own task (an old record whose first
      // sealed write was cut), or over the hole of zeros that a cut append may leave.
      const bool ours = seal == RecordSeal::kTorn || storedId == LoadI32(copy + off::kId) ||
                        (n == whole - 1 && storedId == 0);
      if (seal == RecordSeal::kSound || !ours) continue;
    } else if (n != whole) {
      continue;
    }
    if (!PwriteAll(fd_, copy, kTaskRecordSize, n * kRecordBytes)) {
      failed = true;
      continue;
    }
    size = std::max(size, (n + 1) * kRecordBytes);
    ++restoredRecords_;
  }
  // The journal goes only once what it put back is on the disk.
  if (!failed && (restoredRecords_ == 0 || Datasync(fd_) == 0)) unlink(name.c_str());
}

}  // namespace kestrix
