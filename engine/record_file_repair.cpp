/*
 * Checks the task record file against its backup at start and rewrites it when damaged. Sound
 * records of the file are kept in their order. Backup records whose ids the file lacks are
 * appended after them. The damaged file is copied aside before the atomic rewrite, and the journal
 * is then removed. DescribeRepair turns the resulting counts into one message for the user.
 */
#include "engine/record_file_repair.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <unordered_set>
#include <vector>

#include "core/record_seal.h"
#include "core/stored_record_check.h"
#include "core/task_record_codec.h"
#include "engine/database_files.h"
#include "engine/record_file_calls.h"
#include "engine/task_database.h"
#include "platform/atomic_file.h"

namespace kestrix {
namespace {

using namespace record_file;
namespace off = task_offset;

constexpr std::size_t kRecordBytes = kTaskRecordSize;

// The whole file; nothing when it is missing or not a plain file.
std::vector<uint8_t> ReadAll(const std::string& path, bool* exists = nullptr) {
  std::vector<uint8_t> bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Success of the open alone sets this, so a directory or an empty file counts as existing even
  // though no bytes come back.
  if (exists) *exists = fd >= 0;
  if (fd < 0) return bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    // A short read shrinks the vector, so the caller sees the lost tail as partial bytes.
    bytes.resize(PreadFull(fd, bytes.data(), bytes.size(), 0));
  }
  close(fd);
  return bytes;
}

std::span<const uint8_t, kTaskRecordSize> RecordAt(const std::vector<uint8_t>& bytes,
                                                   std::size_t n) {
  // The caller must keep n below bytes.size() / kRecordBytes; nothing here checks it.
  return RecordSpan(bytes.data() + n * kRecordBytes);
}

int32_t IdOf(std::span<const uint8_t, kTaskRecordSize> record) {
  return LoadI32(record.data() + off::kId);
}

// The records of a backup that may be taken back: all of them when the backup is whole (a
// whole number of records, each one sound), none otherwise.
std::vector<std::size_t> UsableBackupRecords(const std::vector<uint8_t>& backup) {
  std::vector<std::size_t> records;
  // A single odd length or bad record rejects the whole backup, so a repair never mixes in part of
  // a broken one.
  if (backup.size() % kRecordBytes != 0) return {};
  for (std::size_t n = 0; n < backup.size() / kRecordBytes; ++n) {
    const auto record = RecordAt(backup, n);
    if (!StoredRecordDamage(record).empty() || CheckRecordSeal(record) == RecordSeal::kTorn) {
      return {};
    }
    records.push_back(n);
  }
  return records;
}

// The record file's own permissions survive its rewrite.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Keeps the permission bits including setuid, setgid and sticky; falls back to 0600 when stat
  // fails.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
}

std::string Count(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RecordFileRepair RepairRecordFile(const std::string& recordPath) {
  RecordFileRepair repair;
  char resolved[PATH_MAX];
  // Resolving links makes the atomic rewrite replace the real file rather than the link; when that
  // fails, the given path is used.
  const std::string path = realpath(recordPath.c_str(), resolved) ? resolved : recordPath;
  const std::vector<uint8_t> file = ReadAll(path);
  const std::vector<uint8_t> backup = ReadAll(BackupPathFor(recordPath));

  // Example: a file of 3 records plus 100 bytes gives partialBytes 100, and the loop below visits
  // the 3 whole records.
  repair.partialBytes = static_cast<int64_t>(file.size() % kRecordBytes);
  std::vector<uint8_t> kept;
  std::unordered_set<int32_t> ids;
  for (std::size_t n = 0; n < file.size() / kRecordBytes; ++n) {
    const auto record = RecordAt(file, n);
    const std::string damage = StoredRecordDamage(record);
    if (!damage.empty()) {
      // The post-increment keeps only the first record's damage text.
      if (repair.damagedRecords++ == 0) repair.damageExample = damage;
      continue;
    }
    kept.insert(kept.end(), record.begin(), record.end());
    ids.insert(IdOf(record));
    ++repair.keptRecords;
  }
  std::vector<uint8_t> restored;
  const std::vector<std::size_t> usable = UsableBackupRecords(backup);
  repair.backupUnusable = !backup.empty() && usable.empty();
  for (std::size_t n : usable) {
    const auto record = RecordAt(backup, n);
    // A damaged record's id never enters ids, so its backup copy returns. Example: sound ids 5 and
    // 7 plus one damaged record, with backup ids 5, 7 and 9. Record 9 is restored, lostRecords
    // becomes 1, and the file becomes 5, 7, 9.
    if (ids.count(IdOf(record))) continue;
    restored.insert(restored.end(), record.begin(), record.end());
    ++repair.lostRecords;
  }
  // A sound file is left untouched, though backupUnusable may still be set.
  if (!repair.Damaged()) return repair;

  // The damaged bytes are kept before anything replaces them; a file that cannot be kept
  // aside stays as it is.
  const bool emptyBefore = file.empty();
  // An emptied file has no bytes to keep aside, so it is rewritten straight from the backup.
  if (!emptyBefore) {
    repair.keptAs = KeepDamagedCopy(recordPath);
    if (repair.keptAs.empty()) return repair;
  }
  kept.insert(kept.end(), restored.begin(), restored.end());
  if (!WriteFileAtomically(
          path, std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size()),
          ModeOf(path))) {
    // On a failed write, rewritten stays false and fromBackup stays 0, so MayBackUp refuses the
    // damaged file.
    return repair;
  }
  // Its copies name records by their numbers in the file as it was.
  unlink(JournalPathFor(path).c_str());
  // Set only after the rewrite succeeded, so the message never claims records that were not
  // written.
  repair.fromBackup = repair.lostRecords;
  repair.rewritten = true;
  return repair;
}

std::string DescribeRepair(const RecordFileRepair& repair, const std::string& recordPath) {
  std::vector<std::string> faults;
  if (repair.partialBytes > 0) {
    faults.push_back("cut short, " + Count(repair.partialBytes, "byte", "bytes") +
                     " after its last whole record");
  }
  if (repair.damagedRecords > 0) {
    faults.push_back(Count(repair.damagedRecords, "record that is", "records that are") +
                     " no task (" + repair.damageExample + ")");
  }
  if (repair.lostRecords > 0) {
    faults.push_back(Count(repair.lostRecords, "task", "tasks") + " of its backup missing");
  }
  std::string text = recordPath + " is damaged (";
  // Faults are joined with "; ", as in "X is damaged (cut short, 100 bytes after its last whole
  // record; 1 task of its backup missing)."
  for (std::size_t i = 0; i < faults.size(); ++i) text += (i ? "; " : "") + faults[i];
  text += ").";
  if (!repair.rewritten) {
    return text + " It could not be repaired and is left as it is: only its sound records are " +
           "loaded, and its backup is not replaced.";
  }
  if (!repair.keptAs.empty()) text += " It is kept as " + repair.keptAs + ".";
  text += " " + Count(repair.keptRecords, "record was", "records were") + " kept from it";
  if (repair.fromBackup > 0) {
    text += " and " + Count(repair.fromBackup, "record was", "records were") +
            " taken back from its backup " + BackupPathFor(recordPath);
  }
  return text + ".";
}

}  // namespace kestrix
