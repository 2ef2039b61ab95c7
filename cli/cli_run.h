#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_tasks.h"
#include "cli/progress_view.h"

namespace kestrix {

// Exit statuses of kestrix-cli.
inline constexpr int kExitAllCompleted = 0;
inline constexpr int kExitTaskFailed = 1;
// Nothing was started: bad arguments, the profile is in use or cannot be used.
inline constexpr int kExitCannotRun = 2;
// Stopped by a signal: 128 + its number (130 for Ctrl-C, 143 for SIGTERM).
inline constexpr int kExitSignalBase = 128;

// kestrix-cli itself: parses the arguments, claims the profile, runs the engine until every
// task has completed or failed (or a signal stops them) and returns the exit status.
int RunCli(int argc, const char* const* argv);

}  // namespace kestrix
