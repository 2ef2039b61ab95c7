#pragma once

// The batch form of kestrix-cli:
//
//   kestrix-cli --batch PATTERN --from X --to Y [--width N] [-s:folder] [-t:n] ...
//
// PATTERN holds "(*)"; X and Y are both numbers (0 to 9999, written zero-padded to N digits,
// 2 by default) or both single letters. The series runs from the lower to the higher value;
// the first address takes the new-task settings of the command line and every further
// address gets the same ones.

#include <optional>
#include <string>

#include "net/batch_pattern.h"

namespace kestrix {

// The batch switches as given.
struct CliBatchArguments {
  std::string pattern;
  std::string from;
  std::string to;
  std::optional<std::string> width;
};

struct CliBatchResult {
  BatchPattern batch;
  // Empty when the arguments make a series; otherwise one line saying what is wrong.
  std::string error;
  bool ok() const { return error.empty(); }
};

// Checks the switches and the pattern (the pattern's refusal is kMessageBadAddress, as the
// batch dialog shows it) and makes the dialog's fields from them.
CliBatchResult MakeCliBatch(const CliBatchArguments& args);

}  // namespace kestrix
