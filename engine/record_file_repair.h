#pragma once

// The check of the task record file at start, against its backup: a file cut short (a length
// that is not a whole number of records, an emptied file, one that lost records its backup
// still holds) or holding records no task can have is damaged. It is kept aside and rewritten
// from what is sound in it, with the backup's records it lost, so that no task goes missing
// without a word and a reduced file never becomes the backup.

#include <cstdint>
#include <string>

namespace kestrix {

struct RecordFileRepair {
  int64_t partialBytes = 0;     // bytes after the last whole record
  int64_t damagedRecords = 0;   // records no task can have (core/stored_record_check.h)
  int64_t lostRecords = 0;      // records of the backup whose task the file no longer holds
  int64_t keptRecords = 0;      // the file's own sound records, kept in place
  int64_t fromBackup = 0;       // records taken back from the backup
  std::string damageExample;    // why the first damaged record is one
  std::string keptAs;           // the copy of the damaged file; empty when none was made
  bool rewritten = false;       // the file now holds the repaired records
  bool backupUnusable = false;  // there is a backup, but it is not whole itself

  bool Damaged() const { return partialBytes > 0 || damagedRecords > 0 || lostRecords > 0; }
  // The file may replace its backup: it is sound, or repaired from a backup that was whole
  // (or absent), so that it holds every task the backup holds.
  bool MayBackUp() const { return !Damaged() || (rewritten && !backupUnusable); }
};

// Looks at the record file and its ".bak2" backup. When the file is damaged it is copied
// aside (KeepDamagedCopy) and replaced by its sound records in their order followed by the
// records of the backup whose ids it lacks; a backup that is not whole itself is not used.
// Without a copy aside nothing is rewritten. Nothing happens to a sound file.
RecordFileRepair RepairRecordFile(const std::string& recordPath);

// What the start says about a repair, for the user: what was wrong, where the damaged file
// is kept and where the tasks came from.
std::string DescribeRepair(const RecordFileRepair& repair, const std::string& recordPath);

}  // namespace kestrix
