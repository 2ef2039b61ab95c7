/*
 * Renames or moves a task's files on disk without replacing any file already there.
 * RenameTaskFiles checks the new name, the other tasks' files and the disk first, then moves the
 * finished file, its ".tmp" and its ".ks!" in that order, and moves back what it already moved
 * when one of them fails. MoveFinishedFile moves only the finished file into another folder. Both
 * go through RenameNoReplace, which copies and removes across file systems.
 */
#include "engine/task_files.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace kestrix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSuffixes[] = {"", ".tmp", ".ks!"};

fs::path PathOf(const TaskFileName& file, const char* suffix = "") {
  // Normalised so that the same path written two ways, such as "dir/./f" and "dir/f", compares
  // equal in the checks of RenameTaskFiles.
  return (fs::path(file.folder) / (file.name + suffix)).lexically_normal();
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as existing; on error the status is "not found".
  return fs::exists(fs::symlink_status(path, ec));
}

// Renames without replacing anything; across file systems by copying. 0 or an errno value.
int RenameNoReplace(const fs::path& from, const fs::path& to) {
  // fs::rename would replace an existing target, so the target is checked first.
  if (Exists(to)) return EEXIST;
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return 0;
  if (ec != std::errc::cross_device_link) return ec.value();
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(to, ignored);
    return ec.value();
  }
  fs::remove(from, ec);
  return 0;
}

}  // namespace

std::string RenameTaskFiles(const TaskFileName& from, const TaskFileName& to,
                            const std::vector<TaskFileName>& others) {
  if (PathOf(from) == PathOf(to)) return {};
  if (to.name.empty() || to.name == "." || to.name == ".." ||
      to.name.find('/') != std::string::npos) {
    return "\"" + to.name + "\" is not a file name.";
  }
  for (const TaskFileName& other : others) {
    if (PathOf(other) == PathOf(to)) {
      return PathOf(to).string() + " is the file of another task.";
    }
  }
  for (const char* suffix : kSuffixes) {
    if (Exists(PathOf(to, suffix))) return PathOf(to, suffix).string() + " already exists.";
  }
  std::vector<const char*> moved;
  for (const char* suffix : kSuffixes) {
    // A missing form is skipped, so a task with no ".tmp" still renames.
    if (!Exists(PathOf(from, suffix))) continue;
    const int error = RenameNoReplace(PathOf(from, suffix), PathOf(to, suffix));
    if (error == 0) {
      moved.push_back(suffix);
      continue;
    }
    for (const char* back : moved) RenameNoReplace(PathOf(to, back), PathOf(from, back));
    return "Cannot rename " + PathOf(from, suffix).string() + ": " + std::strerror(error);
  }
  return {};
}

bool MoveFinishedFile(const std::string& oldFolder, const std::string& name,
                      const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // When either folder does not exist, equivalent yields false and the move goes ahead.
  if (fs::equivalent(fs::path(oldFolder), fs::path(folder), ec)) return true;
  const fs::path from = fs::path(oldFolder) / name;
  if (!Exists(from)) return true;
  return RenameNoReplace(from, fs::path(folder) / name) == 0;
}

}  // namespace kestrix
