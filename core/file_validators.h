#pragma once

// What tells one version of a remote file from another: the validators of the first answer a
// task got for its file. A task keeps them (in its extras, so they outlive a kill and a
// restart of the program), and every later answer is held against them: bytes of two versions
// must never end up in one file.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/task_record.h"

namespace kestrix {

struct FileValidators {
  std::string etag;          // HTTP ETag as the server wrote it (W/ for a weak one)
  std::string lastModified;  // HTTP Last-Modified as the server wrote it
  std::string mdtm;          // FTP MDTM answer, YYYYMMDDhhmmss[.fff]
  int64_t size = -1;         // the file's size; -1 when not known

  bool empty() const { return etag.empty() && lastModified.empty() && mdtm.empty() && size < 0; }
  bool operator==(const FileValidators&) const = default;
};

// The validators kept in a task's extras (a size that is not a number is none).
FileValidators ReadValidators(const TaskExtras& extras);
// Replaces the four validator values of `extras` by `validators` (missing ones removed).
void WriteValidators(const FileValidators& validators, TaskExtras& extras);

// What makes `now` another version than `kept`, for the log ("ETag \"a\" -> \"b\""); empty when
// nothing contradicts. Only what both answers carry is compared: an ETag when both have one
// (then the dates do not count: the server's own name of the version wins; a weak and a strong
// form of one tag are the same), otherwise Last-Modified; and always the MDTM and the size.
std::string ValidatorChange(const FileValidators& kept, const FileValidators& now);

// "The file changed on the server (<change>), the download starts over from zero!"
std::string VersionChangedText(std::string_view change);

// The ETag that may go into If-Range: a strong one only (a weak tag never matches there).
std::string IfRangeTag(const FileValidators& validators);

}  // namespace kestrix
