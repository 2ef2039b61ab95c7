#pragma once

// The companion store beside the task record file ("<record file>.texts"): for each task id,
// named text values that its 6128-byte record has no room for. The whole address, referrer,
// name and comment of a task whose texts are longer than their fields live here, and so do
// values the record has no field for (the validators of the file's first answer, ...).
//
// The file is a log of entries, each the complete set of one task's values after a change
// (or none: the task is gone); the last entry of an id wins. Every entry carries its length
// and a CRC-32, so an entry cut short by a crash or a power loss is recognised and cut off
// when the store is opened: what a reader gets is always a set that was written whole. An
// entry is flushed to the disk before Put returns. When most of the file is superseded
// entries, it is rewritten beside itself and renamed over the old one.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/task_record.h"

namespace kestrix {

class CompanionStore {
 public:
  // "<record file>.texts".
  static std::string PathFor(std::string_view recordPath);

  CompanionStore() = default;
  ~CompanionStore();
  CompanionStore(const CompanionStore&) = delete;
  CompanionStore& operator=(const CompanionStore&) = delete;

  // Loads the store at `path`; a missing file is an empty store (the file is made by the first
  // Put). A torn last entry is cut off; a file that is not a store is kept aside as
  // "<path>.damaged" and the store starts empty. False only when the file exists but cannot
  // be read.
  bool Open(const std::string& path);
  // Loads the store for reading only, as a process that does not own the profile may: the
  // file is never changed (a torn last entry is left to the owner), and every change fails.
  bool OpenReadOnly(const std::string& path);
  void Close();
  bool IsOpen() const { return open_; }
  // Bytes cut off at the end by the last Open (an entry whose write was cut short).
  int64_t CutBytes() const { return cutBytes_; }

  // The values of task `id` (empty when it has none).
  const TaskExtras& Values(int32_t id) const;
  // One value; empty when there is none.
  std::string_view Get(int32_t id, std::string_view name) const;
  std::size_t TaskCount() const { return values_.size(); }

  // Makes `values` (empty values left out) the set of task `id`. Written and flushed before
  // it returns when it differs from what is stored. False when it could not be written: the
  // store then still holds the old set.
  bool Put(int32_t id, TaskExtras values);
  // Sets one value of task `id` ("" removes it); the others stay.
  bool Set(int32_t id, std::string_view name, std::string_view value);
  // Forgets task `id`.
  bool Drop(int32_t id);
  // Forgets every task for which `keep` says false.
  void Retain(const std::function<bool(int32_t id)>& keep);

 private:
  bool Append(int32_t id, const TaskExtras& values);
  bool EnsureFile();
  void MaybeCompact();
  bool Load(const std::string& bytes);

  bool OpenFile(const std::string& path, bool readOnly);

  bool open_ = false;
  bool readOnly_ = false;
  std::string path_;
  int fd_ = -1;
  int64_t fileBytes_ = 0;
  int64_t liveBytes_ = 0;
  int64_t cutBytes_ = 0;
  std::map<int32_t, TaskExtras> values_;
};

// What of `task` goes to the companion store: its extras and each long text (address,
// address after redirects, referrer, file name, comment) that does not fit its field.
TaskExtras CompanionValuesOf(const TaskRecord& task);
// Completes a task decoded from its record with its companion values: each whole text whose
// cut its field holds (a text that was changed since keeps its field's text), and the other
// values as extras.
void ApplyCompanionValues(const TaskExtras& values, TaskRecord& task);

}  // namespace kestrix
