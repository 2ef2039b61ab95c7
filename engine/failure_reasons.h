#pragma once

// Why the failed tasks failed, kept beside the task record file ("<record file>.reasons") so
// that a later run, and kestrix-cli --list while another program owns the profile, can still
// say it. The record has no field for it and keeps its layout. One line per task,
// "<id>\t<reason>", the whole file replaced atomically at each change; failures are rare, so
// the file stays small and is seldom written.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrix {

class FailureReasons {
 public:
  // "<record file>.reasons".
  static std::string PathFor(std::string_view recordPath);
  // The reasons stored at `path`; none when the file is missing or unreadable. Lines that are
  // not "<id>\t<reason>" are skipped.
  static std::map<int32_t, std::string> Read(const std::string& path);

  // Reads the file at `path` and writes there from now on.
  void Open(const std::string& path);
  void Close();

  // The reason of task `id`; empty when it has none.
  std::string Get(int32_t id) const;
  // Sets the reason of task `id` ("" forgets it; line breaks and tabs become blanks) and
  // rewrites the file when that changed anything. False when the file could not be written
  // (the reason is kept for this run all the same).
  bool Set(int32_t id, std::string_view reason);
  // Forgets the reasons of the tasks for which `keep` says false.
  bool Retain(const std::function<bool(int32_t id)>& keep);

 private:
  bool Write() const;

  std::string path_;
  std::map<int32_t, std::string> reasons_;
};

}  // namespace kestrix
