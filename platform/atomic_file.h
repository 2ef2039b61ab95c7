#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrix {

// Replaces the file at `path` with `bytes` so that a reader (or a crash) sees either the old
// or the new contents, never a mix: the bytes go to "<name>_new" in the same folder, are
// flushed to disk, and the file is renamed over `path`; the folder is then flushed so that
// the rename itself survives a power cut. The new file gets exactly `mode`. On failure the
// old file stays untouched, no "_new" file is left behind, false is returned and *error (when
// given) says why.
// Writers of one path must be serialised by the caller (a mutex, or a lock between processes):
// two writers share the one "_new" name.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600, std::string* error = nullptr);

// The name of the temporary file WriteFileAtomically uses for `path`.
std::filesystem::path AtomicTempPath(const std::filesystem::path& path);

}  // namespace kestrix
