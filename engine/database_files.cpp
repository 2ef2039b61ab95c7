/*
 * Handles the database files as whole files: it names the record file and the backups, makes
 * copies and chooses paths. Every copy goes through CopyFileSafely, which writes a temporary file
 * beside the target and flushes it. It then either renames it over the target or hard-links it to
 * a name that must not exist yet.
 */
#include "engine/database_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/task_record.h"
#include "engine/record_file_calls.h"

namespace kestrix {
namespace {

using namespace record_file;

// Copies `from` to `to` through a temporary file beside `to`, so that `to` is either the old
// file or the whole copy. With `keepExisting`, an existing `to` is never replaced.
bool CopyFileSafely(const std::string& from, const std::string& to, bool keepExisting) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  std::string temp;
  int out = MakeTempBeside(to, temp);
  if (out < 0) {
    close(in);
    return false;
  }
  // The copy keeps the source's permission bits and is flushed before it takes the target name.
  bool ok = CopyBytes(in, 0, out, 0, st.st_size) && fchmod(out, st.st_mode & 07777) == 0 &&
            fsync(out) == 0;
  close(in);
  close(out);
  if (ok)
    ok = keepExisting ? link(temp.c_str(), to.c_str()) == 0 : rename(temp.c_str(), to.c_str()) == 0;
  if (!ok || keepExisting) unlink(temp.c_str());
  if (ok) SyncDirectory(to);
  return ok;
}

}  // namespace

std::string RecordFilePathFor(std::string_view treePath) {
  std::size_t nameStart = treePath.rfind('/');
  nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
  std::string out(treePath.substr(0, nameStart));
  std::string_view name = treePath.substr(nameStart);
  for (std::size_t i = 0; i < name.size();) {
    // Every ".tre" in the file name is replaced, not only a suffix: "a.tre.old" becomes
    // "a.kxd.old", and a name without ".tre" comes back unchanged.
    if (name.substr(i, 4) == ".tre") {
      out += ".kxd";
      i += 4;
    } else {
      out += name[i++];
    }
  }
  return out;
}

std::string BackupPathFor(std::string_view path) {
  return std::string(path) + ".bak2";
}

DatabaseBackupResult BackupDatabaseFiles(const std::string& treePath) {
  return BackupDatabaseFiles(treePath, true, true);
}

DatabaseBackupResult BackupDatabaseFiles(const std::string& treePath, bool treeSound,
                                         bool recordsSound, bool recordsDeleted) {
  DatabaseBackupResult result;
  if (treeSound) result.treeCopied = CopyFileSafely(treePath, BackupPathFor(treePath), false);
  const std::string records = RecordFilePathFor(treePath);
  const std::string backup = BackupPathFor(records);
  struct stat now {};
  struct stat before {};
  // Cut short or emptied behind our back: the backup holds what is missing.
  const bool haveBoth = stat(records.c_str(), &now) == 0 && stat(backup.c_str(), &before) == 0;
  // When either the record file or its backup is missing, both checks are skipped, so the record
  // backup is attempted whenever recordsSound holds.
  const bool reduced = haveBoth && (now.st_size % static_cast<off_t>(kTaskRecordSize) != 0 ||
                                    (now.st_size < before.st_size && !recordsDeleted));
  // Only the record backup is held back by this check; the tree backup above does not depend on
  // it.
  if (recordsSound && !reduced) result.recordsCopied = CopyFileSafely(records, backup, false);
  return result;
}

std::string KeepDamagedCopy(const std::string& path) {
  struct stat st {};
  // A missing, empty or non-regular file gives no copy.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  // Tries "name.damaged" first, then "-1" up to "-999". lstat counts even a dangling link as
  // taken, and the link in CopyFileSafely still refuses a name created in between.
  for (int n = 0; n < 1000; ++n) {
    const std::string copy = path + ".damaged" + (n == 0 ? "" : "-" + std::to_string(n));
    struct stat taken {};
    if (lstat(copy.c_str(), &taken) == 0) continue;
    return CopyFileSafely(path, copy, true) ? copy : std::string();
  }
  return {};
}

std::string ResolveDatabasePath(const std::string& configured, const std::string& profileDir,
                                std::string* refusal) {
  struct stat st {};
  if (!configured.empty() && stat(configured.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // Without ".tre" in its name the tree file would be its own record file: records would
    // be written into whatever file the user named (a text, a picture).
    if (RecordFilePathFor(configured) != configured) return configured;
    if (refusal) *refusal = configured + " is not a task database; it is left as it is.";
  }
  // Reached when the configured path is empty, missing, a folder or refused; only a refusal sets
  // the message.
  if (profileDir.empty()) return "default.tre";
  if (profileDir.back() == '/') return profileDir + "default.tre";
  return profileDir + "/default.tre";
}

std::string TreePathForSaveAs(std::string_view chosen) {
  std::string out(chosen);
  if (!out.ends_with(".tre")) out += ".tre";
  return out;
}

bool CopyRecordFileForSaveAs(const std::string& currentTreePath, const std::string& newTreePath) {
  std::string from = RecordFilePathFor(currentTreePath);
  std::string to = RecordFilePathFor(newTreePath);
  // Copying a record file onto its own name is refused before any file is touched.
  if (from == to) return false;
  return CopyFileSafely(from, to, true);
}

}  // namespace kestrix
