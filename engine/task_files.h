#pragma once

// The files of a task on disk (the finished file, its ".tmp" and its ".ks!" data file) when
// the user gives the task another folder or name: the names stay unique among the tasks and
// on disk, so that a task's row and its file always agree and deleting one task's files never
// touches another's.

#include <string>
#include <vector>

namespace kestrix {

// A task's file: its folder and its name.
struct TaskFileName {
  std::string folder;
  std::string name;
};

// Renames the files of `from` to `to`. Refused, with the reason, when the new name is not a
// plain file name, names the file of a task in `others`, or names a file that exists on disk
// (in any of the three forms). A rename that fails half-way is undone. Empty on success, and
// when there was nothing to rename.
std::string RenameTaskFiles(const TaskFileName& from, const TaskFileName& to,
                            const std::vector<TaskFileName>& others);

// Moves a finished file into `folder` (created when missing) without replacing a file there;
// true when the file is in the folder afterwards (or there was no file to move).
bool MoveFinishedFile(const std::string& oldFolder, const std::string& name,
                      const std::string& folder);

}  // namespace kestrix
