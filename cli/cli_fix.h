#pragma once

// kestrix-cli --fix SOURCE [DEST]: repairs a RealMedia or ASF file with a progress bar; Ctrl-C
// ends the repair early with a consistent, shorter file.

namespace kestrix {

// The arguments ask for a repair (their first one is --fix).
bool IsFixCommand(int argc, const char* const* argv);

// Runs the repair; 0 when the file was repaired, 1 when the repair failed, 2 for bad arguments,
// 128 + the signal's number when a signal cancelled it.
int RunFixCommand(int argc, const char* const* argv);

}  // namespace kestrix
