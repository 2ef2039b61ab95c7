#pragma once

// kestrix-cli next to the windowed program: handing addresses to the program that owns the
// profile (--hand-over), and the update check (--check-update).

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/cli_options.h"

namespace kestrix {

// The instance socket of the profile: where its owner takes addresses, if it does.
std::filesystem::path OwnerSocketPath(const std::filesystem::path& profileDir);

// True when the program that owns the profile listens for addresses (the windowed program
// does; another kestrix-cli does not).
bool OwnerTakesAddresses(const std::filesystem::path& profileDir);

// Hands every address of `options` to the owner of the profile, one after the other, as a
// later start of the windowed program would: through the hand-over file, taken only while
// browser catching ("Monitor IE") is on, and never twice. Waits for the owner's answer to
// each (it may show its new-task dialog first). Prints a line per address to `out` and
// reasons to `err`. Returns 0 when every address was taken, 1 when one was not, 2 when the
// owner could not be reached.
int HandOverAddresses(const std::filesystem::path& profileDir, const CliOptions& options,
                      std::FILE* out, std::FILE* err);

// Asks the update site (registry value "Update Address", else the built-in site) and prints
// the answer. Returns 0 for an answer about the versions, 2 when none was had.
int CheckUpdateCommand(const std::filesystem::path& profileDir, std::FILE* out);

}  // namespace kestrix
