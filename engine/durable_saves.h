#pragma once

// Saves of task records that keep what a saved position promises: the bytes of the data file
// below it are on the disk before the record that names them is. The record file itself is
// made durable by the task database; this adds the data files and gathers the saves of one
// pass so that the flushes are paid once per pass, not once per task.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/task_record.h"

namespace kestrix {

class TaskDatabase;

// The positions a record saves, summed: when this has not moved since the data file was last
// flushed, flushing it again cannot make anything the record names more durable.
int64_t SavedReach(const TaskRecord& task);

// The file that holds a task's downloaded bytes: the data file while it is unfinished, the
// file under its final name once its category says it is finished.
std::string TaskBytesPath(const TaskRecord& task);

// Flushes the data of `path` to the disk (any descriptor of a file flushes the file). False
// when it is not a plain file or the flush failed.
bool FlushFileData(const std::string& path);
// Flushes the folder holding `path`, so that a rename into it survives a power cut.
void FlushFolderOf(const std::string& path);

class DurableSaves {
 public:
  explicit DurableSaves(TaskDatabase& database) : database_(database) {}

  // From here until the matching Flush, saves are gathered (the last one of a task wins).
  void Hold();
  // Saves a copy of the task now (its record reaches the disk at the next Flush), or at
  // Flush while held.
  void Save(const TaskRecord& task);
  // Flushes the data files whose saved positions moved, then writes the gathered records and
  // flushes the record file.
  void Flush();

 private:
  void Write(std::vector<std::unique_ptr<TaskRecord>>& records, bool durable);

  TaskDatabase& database_;
  int holds_ = 0;
  std::vector<std::unique_ptr<TaskRecord>> pending_;
  struct Flushed {
    int64_t reach = 0;
    bool finished = false;
  };
  std::unordered_map<int32_t, Flushed> flushed_;
};

}  // namespace kestrix
