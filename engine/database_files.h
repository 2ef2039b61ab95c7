#pragma once

// The files of the task database seen from outside: the record file's name beside the tree
// file, the backups, the copy kept of a damaged file, the path used at start and the copies
// of "save the database as".

#include <string>
#include <string_view>

namespace kestrix {

// The task record file that sits beside a category tree file: every ".tre" in the file's own
// name becomes ".kxd" ("/p/default.tre" -> "/p/default.kxd"). Folders above it keep their
// names, so a folder called "x.tre" does not send the records into a folder that is not there.
std::string RecordFilePathFor(std::string_view treePath);

// The name of a file's backup copy: the name + ".bak2".
std::string BackupPathFor(std::string_view path);

struct DatabaseBackupResult {
  bool treeCopied = false;
  bool recordsCopied = false;
};

// Copies the tree file and then its record file to their ".bak2" names, replacing older
// backups. Each copy is written beside its target and renamed over it, so a failed copy
// leaves the previous backup whole. Failures are not errors to the caller (the result says
// what was copied, for logs and tests).
DatabaseBackupResult BackupDatabaseFiles(const std::string& treePath);
// The same for the files that loaded cleanly only: a damaged file never replaces a backup,
// and neither does a record file that is not a whole number of records, nor one with fewer
// records than the backup unless `recordsDeleted` (tasks were deleted for good since).
DatabaseBackupResult BackupDatabaseFiles(const std::string& treePath, bool treeSound,
                                         bool recordsSound, bool recordsDeleted = false);

// Copies a file that failed to load to a name of its own beside it ("<name>.damaged", then
// "<name>.damaged-1", ...), never replacing anything, before anything can overwrite it. The
// name of the copy; empty when there was nothing to copy or the copy failed.
std::string KeepDamagedCopy(const std::string& path);

// The tree file to use at start: `configured` when that file exists, otherwise
// `profileDir` + "default.tre" (the caller stores the answer as "Database Path").
// An existing file whose name holds no ".tre" is refused (it would be its own record file):
// the default is used and *refusal (when given) says why.
std::string ResolveDatabasePath(const std::string& configured, const std::string& profileDir,
                                std::string* refusal = nullptr);

// A name chosen for "save the database as": ".tre" is appended unless it already ends so.
std::string TreePathForSaveAs(std::string_view chosen);

// Copies the record file of `currentTreePath` to the record name of `newTreePath`; never
// replaces an existing file. True when the copy was made.
bool CopyRecordFileForSaveAs(const std::string& currentTreePath, const std::string& newTreePath);

}  // namespace kestrix
