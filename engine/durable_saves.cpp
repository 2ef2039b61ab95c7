#include "engine/durable_saves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/finish_task.h"
#include "engine/task_database.h"

namespace kestrix {

int64_t SavedReach(const TaskRecord& task) {
  const int count = std::clamp<int32_t>(task.segmentCount, 0, kMaxSegments);
  uint64_t sum = 0;  // wraps instead of overflowing on a damaged record
  for (int i = 0; i < count; ++i) sum += static_cast<uint64_t>(task.segmentStart[i]);
  return static_cast<int64_t>(sum);
}

std::string TaskBytesPath(const TaskRecord& task) {
  const std::string folder = task.saveDir.str();
  if (task.category > 0) return folder + "/" + task.fileName.str();
  return DataFilePath(folder, task.fileName.view());
}

bool FlushFileData(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fdatasync(fd) == 0;
  close(fd);
  return ok;
}

void FlushFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void DurableSaves::Hold() {
  ++holds_;
}

void DurableSaves::Save(const TaskRecord& task) {
  auto copy = std::make_unique<TaskRecord>();
  *copy = task;
  if (holds_ > 0) {
    auto same = std::find_if(pending_.begin(), pending_.end(),
                             [&](const auto& p) { return p->id == task.id; });
    if (same != pending_.end()) {
      *same = std::move(copy);
    } else {
      pending_.push_back(std::move(copy));
    }
    return;
  }
  std::vector<std::unique_ptr<TaskRecord>> one;
  one.push_back(std::move(copy));
  Write(one, false);
}

void DurableSaves::Flush() {
  if (holds_ > 0) --holds_;
  if (holds_ > 0) return;
  if (!pending_.empty()) {
    std::vector<std::unique_ptr<TaskRecord>> records;
    records.swap(pending_);
    Write(records, true);
  }
  // Single saves since the last flush (a stop, an added task) reach the disk here.
  database_.Sync();
}

void DurableSaves::Write(std::vector<std::unique_ptr<TaskRecord>>& records, bool durable) {
  // The copies were taken before this flush: every byte their positions name was written
  // before it, so the flush covers them.
  for (const auto& task : records) {
    const Flushed now{SavedReach(*task), task->category > 0};
    auto it = flushed_.find(task->id);
    const Flushed before = it != flushed_.end() ? it->second : Flushed{};
    if (now.reach == before.reach && now.finished == before.finished) continue;
    // A file that cannot be flushed (gone, or never made) holds nothing to protect.
    const std::string path = TaskBytesPath(*task);
    if (now.reach != 0 || now.finished) FlushFileData(path);
    // A finished record names the file under its final name: the rename must be on the
    // disk before the record is.
    if (now.finished && !before.finished) FlushFolderOf(path);
    flushed_[task->id] = now;
  }
  std::vector<const TaskRecord*> batch;
  batch.reserve(records.size());
  for (const auto& task : records) batch.push_back(task.get());
  database_.SaveTasks(batch, durable);
}

}  // namespace kestrix
