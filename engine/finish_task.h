#pragma once

// The file work of a completed task: the data file takes its final name, gets the server's
// modification time, and a playlist file yields the addresses it lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The data file of an unfinished task: folder + "/" + name + ".ks!".
std::string DataFilePath(std::string_view folder, std::string_view fileName);

// `name` with "(n)" inserted before its last "." (appended when it has none).
std::string NumberedName(std::string_view name, int n);

struct FinishedFile {
  bool placed = false;   // the finished file is at `path`
  bool renamed = false;  // the data file was renamed to it just now
  std::string fileName;  // the name it has (the task's name, or a numbered one)
  std::string path;      // folder + "/" + fileName
  int error = 0;         // when not placed: why (an errno value) ...
  std::string failed;    // ... and the file that reason is about
};

// Renames folder/name.ks! to folder/name. An existing file is never replaced: when the name
// is taken the first free "name(0).ext", "name(1).ext", ... is used. Without a data file the
// task is finished only when folder/name is already a plain file of `size` bytes (a process
// that ended between the rename and the save of its record left it so; a negative size
// accepts none). Anything else leaves the files as they are and says why in `error`.
FinishedFile RenameDataFile(std::string_view folder, std::string_view fileName, int64_t size = -1);

// Whether a task whose record is unfinished was in fact renamed already: no data file, and
// folder/name is a plain file of exactly `size` bytes (above 0).
bool FinishedFileInPlace(std::string_view folder, std::string_view fileName, int64_t size);

// Sets the file's modification time to `utcSeconds` (seconds since 1970, UTC); false on
// failure.
bool SetModificationTime(const std::string& path, int64_t utcSeconds);

// The addresses a finished playlist lists, by the lower-cased name: ".asx" (root "asx": the
// "href" of every "ref" of every "entry") and ".smil" (root "smil", element "body": the "src"
// of every "video" below it that holds "://" after its first character). Anything else, or a
// file that is not such a document, lists nothing.
std::vector<std::string> PlaylistAddresses(const std::string& path, std::string_view fileName);

}  // namespace kestrix
