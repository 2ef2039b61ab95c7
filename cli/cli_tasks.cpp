/*
 * Builds the --list rows by reading the profile's task record file directly, and removes tasks
 * through an open engine. ListTasks relies on ReadStoredTaskRows, which loads the settings only to
 * find the database path. It then reads the record file one fixed-size record at a time, fills in
 * long texts from the companion store and names each category from the tree file or the fixed
 * categories. RemoveTasks instead takes the engine's stored tasks, checks the requested ids
 * against them, adds failed unfinished tasks when asked, and deletes each chosen task.
 */
#include "cli/cli_tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "app/category_tree.h"
#include "app/language_keys.h"
#include "cli/cli_run.h"
#include "core/settings.h"
#include "core/task_record.h"
#include "core/task_record_codec.h"
#include "core/xml_document.h"
#include "engine/companion_store.h"
#include "engine/engine.h"
#include "engine/task_database.h"

namespace kestrix {

bool ReadStoredTaskRows(const std::filesystem::path& profileDir, std::vector<TaskTableRow>* rows,
                        std::string* error) {
  rows->clear();
  Settings settings;
  const std::filesystem::path optionsFile = profileDir / kOptionsFileName;
  std::error_code ec;
  // Only read: the owner of the profile may be writing it right now.
  if (std::filesystem::exists(optionsFile, ec)) {
    XmlDocument probe;
    // An options file that does not parse is not loaded, so the settings keep their defaults, and
    // so does the database path.
    if (probe.LoadFile(optionsFile)) settings.LoadOptions(optionsFile);
  }
  const std::string treePath =
      ResolveDatabasePath(settings.GetOptionString(Option::kDatabasePath), profileDir.string());
  const std::string recordPath = RecordFilePathFor(treePath);

  int fd = open(recordPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No record file means no task was ever stored: an empty list, not an error.
    if (errno == ENOENT) return true;
    *error = "cannot read " + recordPath + ": " + std::strerror(errno);
    return false;
  }
  // The whole texts of long addresses and names, read only like the records.
  CompanionStore companion;
  companion.OpenReadOnly(CompanionStore::PathFor(recordPath));
  std::array<uint8_t, kTaskRecordSize> bytes;
  off_t at = 0;
  for (;;) {
    std::size_t got = 0;
    while (got < bytes.size()) {
      // Each record is read at its own offset, and a short read loops until the record is full or
      // the file ends; records sit at 0, kTaskRecordSize, 2 × kTaskRecordSize and so on.
      ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A trailing piece shorter than a record is no record.
    if (got < bytes.size()) break;
    TaskRecord task;
    DecodeTaskRecord(bytes, task);
    ApplyCompanionValues(companion.Values(task.id), task);
    rows->push_back(RowOf(task));
    at += static_cast<off_t>(bytes.size());
  }
  close(fd);
  // The categories by name where the tree knows them; the fixed ones have their names even
  // before the desktop program wrote a tree.
  CategoryTree tree;
  // An empty returned text means the tree loaded; otherwise every row falls back to the fixed
  // category names below.
  const bool haveTree = LoadCategoryTree(tree, treePath).empty();
  for (TaskTableRow& row : *rows) {
    const CategoryTree::Node node = haveTree ? tree.Find(row.category) : CategoryTree::kNone;
    if (node != CategoryTree::kNone) {
      row.categoryName = tree.Text(node);
    } else if (row.category == kCategoryDownloadList) {
      row.categoryName = GetLangString(lang::kTreeDownloadList);
    } else if (row.category == kCategoryDownloaded) {
      row.categoryName = GetLangString(lang::kTreeDownloaded);
    } else if (row.category == kCategoryDeleted) {
      row.categoryName = GetLangString(lang::kTreeDeleted);
    }
  }
  return true;
}

int ListTasks(const std::filesystem::path& profileDir, bool json, std::FILE* out, std::FILE* err) {
  std::vector<TaskTableRow> rows;
  std::string error;
  if (!ReadStoredTaskRows(profileDir, &rows, &error)) {
    std::fprintf(err, "kestrix-cli: %s\n", error.c_str());
    return kExitCannotRun;
  }
  const std::string text = json ? FormatTaskJson(rows) : FormatTaskTable(rows);
  std::fwrite(text.data(), 1, text.size(), out);
  return kExitAllCompleted;
}

int RemoveTasks(Engine& engine, const std::vector<int32_t>& ids, bool purgeFailed, std::FILE* out,
                std::FILE* err) {
  std::set<int32_t> stored;
  std::vector<int32_t> failed;
  for (const TaskRecord& task : engine.StoredTasks()) {
    stored.insert(task.id);
    // A category of 0 or below with no deleted mark counts as unfinished; only such failed tasks
    // are purged.
    const bool unfinished = task.category <= 0 && task.deletedMark != kDeletedMark;
    if (purgeFailed && unfinished && task.state == kStateFailed) failed.push_back(task.id);
  }
  std::vector<int32_t> chosen;
  int status = kExitAllCompleted;
  // An unknown id is reported and makes the status 2, but the known ids are still removed.
  for (int32_t id : ids) {
    if (!stored.count(id)) {
      std::fprintf(err, "kestrix-cli: no task has the id %d (see --list)\n", id);
      status = kExitCannotRun;
      continue;
    }
    chosen.push_back(id);
  }
  for (int32_t id : failed) {
    // A failed task that was also named by id is removed only once.
    if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
  }
  for (int32_t id : chosen) {
    TaskRecord task;
    // Read before deletion so that the removed task's file name can still be printed.
    engine.ReadStoredTask(id, task);
    engine.DeleteTask(id, true, kDeleteDataFiles);
    if (out) {
      std::fprintf(out, "Removed [%d] %s\n", id, TerminalSafe(task.fileName.view()).c_str());
    }
  }
  return status;
}

}  // namespace kestrix
