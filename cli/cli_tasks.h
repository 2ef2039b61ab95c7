#pragma once

// kestrix-cli's commands on the stored tasks: listing them and removing them.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/progress_view.h"

namespace kestrix {

class Engine;

// The --list rows of every record in the profile's task record file, in file order, with the
// names of their categories from the tree file. Reads the settings, the tree and the record
// file without writing anything, so it may run while another process owns the profile. A
// missing record file is an empty list (true). Records no task can have, and bytes after the
// last whole record, are not listed; `warning` (when given) then says so.
bool ReadStoredTaskRows(const std::filesystem::path& profileDir, std::vector<TaskTableRow>* rows,
                        std::string* error, std::string* warning = nullptr);

// --list: the table (or JSON) on `out`; a failure on `err`. Returns the exit status.
int ListTasks(const std::filesystem::path& profileDir, bool json, std::FILE* out, std::FILE* err);

// --remove and --purge-failed on an open engine: each task named by id, and with
// `purgeFailed` every failed one, leaves the task list and the database with its unfinished
// data files; a finished file stays where it is. A line per removed task goes to `out` (unless
// null), an unknown id is said on `err`. Returns the exit status: 2 when an id was unknown.
int RemoveTasks(Engine& engine, const std::vector<int32_t>& ids, bool purgeFailed, std::FILE* out,
                std::FILE* err);

}  // namespace kestrix
