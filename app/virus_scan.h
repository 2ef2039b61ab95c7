#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry_values.h"

namespace kestrix {

class RegistryStore;

// The scanner's program and its argument vector (argv[0] is the program as configured).
struct ScanCommand {
  std::string program;
  std::vector<std::string> argv;
  bool operator==(const ScanCommand&) const = default;
};

// The extension of a file name: from its last "." to the end, dot included; "" when there is
// no ".".
std::string LastExtension(std::string_view fileName);

// True when one of the ";"-separated pieces of `extNames` equals `extension` without regard
// to case (blanks around a piece do not count). An empty piece never matches.
bool ExtensionListed(std::string_view extNames, std::string_view extension);

// The command that scans `folder`/`fileName`, or nullopt when no scan applies (switched off,
// no scanner, no extension, extension not listed). The configured arguments are split on
// blanks; the file's path follows as one argument, whatever characters it holds.
std::optional<ScanCommand> BuildScanCommand(const VirusScanSettings& settings,
                                            std::string_view folder, std::string_view fileName);

// Starts the program with posix_spawnp (a program without "/" is looked up in PATH), standard
// input from /dev/null, a clean signal mask, never through a shell. Returns the child's pid,
// or -1 when it could not be started. The caller waits for the child.
pid_t StartProgram(const ScanCommand& command);

// After a download completes: hands the file to the scanner configured under the "Virus
// Scan" key, without waiting for it; a background thread reaps the child when it ends.
// Returns the scanner's pid, or -1 when no scan was started. Every failure is silent.
pid_t ScanFinishedFile(const RegistryStore& store, std::string_view folder,
                       std::string_view fileName);

}  // namespace kestrix
